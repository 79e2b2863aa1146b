/*
 * Drives the object model through two small classes that implement IProbe, covering reference
 * counts, destruction, interface queries, vtable slots, class names, properties by name and the
 * lock. Probes are held through TIntfPtr, whose copies and resets move the count, and GetObject
 * leads back to the object where a test needs its fields or class. The two destruction tests read
 * counters that the destructors raise, so they zero them first.
 */
#include "common/Kalmora_Common_Object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/Kalmora_Common_Invokable.h"
#include "common/Kalmora_Common_ThreadSafe.h"
#include "platform/rtl/RtlSysUtils.h"
#include "tests/support/SlotCall.h"

namespace {

struct IProbe : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{11111111-2222-3333-4444-555555555555}");
  static constexpr const char* InterfaceName = "IProbe";
  // The 7 is the vtable slot, not the result: RootSlotsAnswerThroughTheVtable calls slot 7 and
  // expects 42.
  virtual int32_t Answer() = 0;  // 7
};

// A plain int will do, since TProbe objects are released on the test's own thread; TSharedProbe
// hides this name with an atomic counter of its own.
int gDestroyed = 0;

class TProbe : public TKMImplements<TProbe, TKMThreadSafeInvokableInterfacedObject, IProbe> {
 public:
  ~TProbe() override {
    ++gDestroyed;
    // Handing out and dropping a reference while being destroyed must not destroy again.
    TIntfPtr<IProbe> self(static_cast<IProbe*>(this));
  }
  static TClass StaticClass() {
    // Built on the first call and kept, so the returned pointer stays valid. Name is read straight
    // from the field but written through SetName, and Count has no setter; the property test
    // relies on both.
    static const TClassInfo info =
        TClassBuilder<TProbe>("TProbe", TKMThreadSafeInvokableInterfacedObject::StaticClass(),
                              "ProbeUnit")
            .Creatable()
            .Implements<IProbe>()
            .Property("Name", &TProbe::FName, &TProbe::SetName)
            .Property("Count", &TProbe::GetCount, nullptr)
            .Build();
    return &info;
  }
  int32_t Answer() override { return 42; }
  // The prefix shows that a write went through the setter: "x" reads back as "set:x".
  void SetName(std::string Value) { FName = "set:" + Value; }
  int32_t GetCount() const { return 7; }
  std::string FName;
};

TEST(ObjectModel, LifeCycleCountsAndDestroysOnce) {
  gDestroyed = 0;
  TProbe* obj = NewObject<TProbe>();
  // A new object starts at zero, so the first TIntfPtr makes the count 1 and its end destroys the
  // object; obj dangles after the inner block.
  EXPECT_EQ(obj->GetRefCount(), 0);
  {
    TIntfPtr<IProbe> ref(static_cast<IProbe*>(obj));
    EXPECT_EQ(ref->GetRefCount(), 1);
  }
  EXPECT_EQ(gDestroyed, 1);
}

// Each holder writes its own field, then drops its reference at the same moment as the others:
// the object goes exactly once, after the last, and its destructor sees every holder's write.
class TSharedProbe : public TKMImplements<TSharedProbe, TKMInterfacedObject, IProbe> {
 public:
  static constexpr int kHolders = 8;
  ~TSharedProbe() override {
    // FSeen holds plain ints, so reading them here is free of a data race only if each holder's
    // release is ordered before the destruction.
    for (int seen : FSeen) gSum.fetch_add(seen);
    gDestroyed.fetch_add(1);
  }
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TSharedProbe>("TSharedProbe", TKMInterfacedObject::StaticClass(), "ProbeUnit")
            .Implements<IProbe>()
            .Build();
    return &info;
  }
  int32_t Answer() override { return 42; }
  int FSeen[kHolders] = {};
  static inline std::atomic<int> gDestroyed{0}, gSum{0};
};

TEST(ObjectModel, ReleasedOnManyThreadsGoesOnceAfterTheLast) {
  for (int round = 0; round < 50; ++round) {
    TSharedProbe::gDestroyed = 0;
    TSharedProbe::gSum = 0;
    TIntfPtr<IProbe> first = MakeInterfaced<IProbe, TSharedProbe>();
    // A raw pointer that holds no reference: each thread may use it only until it drops its own
    // ref.
    auto* obj = static_cast<TSharedProbe*>(first->GetObject());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < TSharedProbe::kHolders; ++t)
      threads.emplace_back([&, t, ref = first]() mutable {
        obj->FSeen[t] = 1;
        // Each thread spins until all 8 have arrived, so that the releases below fall close
        // together.
        ready.fetch_add(1);
        while (ready.load() < TSharedProbe::kHolders) std::this_thread::yield();
        ref = nullptr;
      });
    // Kept any longer, this reference would hold the object past the joins and gDestroyed would
    // still be 0.
    first = nullptr;
    for (auto& th : threads) th.join();
    ASSERT_EQ(TSharedProbe::gDestroyed.load(), 1);
    EXPECT_EQ(TSharedProbe::gSum.load(), TSharedProbe::kHolders);
  }
}

TEST(ObjectModel, QueryInterfaceAnswersDeclaredInterfacesOnly) {
  TIntfPtr<IProbe> probe = MakeInterfaced<IProbe, TProbe>();
  void* asUnknown = nullptr;
  void* asKM = nullptr;
  ASSERT_EQ(probe->QueryInterface(IInterface::IID, &asUnknown), S_OK);
  ASSERT_EQ(probe->QueryInterface(IKMInterface::IID, &asKM), S_OK);
  EXPECT_EQ(asUnknown, asKM);
  // Each successful query handed out a reference that a bare void* does not give back.
  static_cast<IInterface*>(asUnknown)->Release();
  static_cast<IInterface*>(asKM)->Release();
  EXPECT_TRUE(Supports<IKMInvokable>(probe));
  // Starts non-null, so the null check below proves that the failed query cleared it.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(probe->QueryInterface(MakeGUID("{00000000-0000-0000-0000-000000000001}"), &none),
            E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

TEST(ObjectModel, RootSlotsAnswerThroughTheVtable) {
  TIntfPtr<IProbe> probe = MakeInterfaced<IProbe, TProbe>();
  IProbe* p = probe.Get();
  // The probe pointer holds one reference, so AddRef answers 2 and Release 1; the pair must stay
  // balanced.
  EXPECT_EQ(CallSlot<int32_t>(p, 1), 2);  // AddRef
  EXPECT_EQ(CallSlot<int32_t>(p, 2), 1);  // Release
  EXPECT_EQ(CallSlot<std::string>(p, 3), "1.0.0.0");
  EXPECT_EQ(CallSlot<int32_t>(p, 4), 1);
  EXPECT_EQ(CallSlot<std::string>(p, 5), "TProbe");
  TObject* obj = CallSlot<TObject*>(p, 6);
  EXPECT_EQ(obj->ClassName(), "TProbe");
  EXPECT_EQ(CallSlot<int32_t>(p, 7), 42);
}

TEST(ObjectModel, ClassPathAndUnitName) {
  EXPECT_EQ(TKMInvokableInterfacedObject::GetClassPath(TKMInvokableInterfacedObject::StaticClass()),
            "TObject>TKMObject>TKMInterfacedObject>TKMInvokableInterfacedObject");
  EXPECT_EQ(TKMInvokableInterfacedObject::UnitName(TKMInvokableInterfacedObject::StaticClass()),
            "Kalmora_Common_Invokable");
  // UnitName answers for the class passed in, not for the one it is called on.
  EXPECT_EQ(
      TKMInvokableInterfacedObject::UnitName(TKMThreadSafeInvokableInterfacedObject::StaticClass()),
      "Kalmora_Common_ThreadSafe");
  TIntfPtr<IProbe> probe = MakeInterfaced<IProbe, TProbe>();
  auto* obj = static_cast<TProbe*>(probe->GetObject());
  EXPECT_EQ(obj->GetClassPath(), TKMInvokableInterfacedObject::GetClassPath(TProbe::StaticClass()));
  EXPECT_EQ(obj->UnitName(), "ProbeUnit");
}

TEST(ObjectModel, PropertiesByNameThroughTypeInformation) {
  TIntfPtr<IProbe> probe = MakeInterfaced<IProbe, TProbe>();
  TObject* obj = probe->GetObject();
  // The lower-case "name" must find Name, as "COUNT" finds Count below: lookup ignores case.
  SetPropValue(obj, "name", TVariant("x"));
  EXPECT_EQ(GetPropValue(obj, GetPropInfo(obj->ClassType(), "Name")).AsString(), "set:x");
  const TPropInfo* count = GetPropInfo(obj->ClassType(), "COUNT");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->PropType->Name, "Integer");
  EXPECT_EQ(count->WriteAccess, paNone);
  EXPECT_THROW(SetPropValue(obj, count, TVariant(int32_t(1))), EPropertyError);
  EXPECT_THROW(SetPropValue(obj, "Missing", TVariant(int32_t(1))), EPropertyError);
}

TEST(ObjectModel, LockIsReentrant) {
  TIntfPtr<IProbe> probe = MakeInterfaced<IProbe, TProbe>();
  auto* obj = static_cast<TProbe*>(probe->GetObject());
  obj->Lock();
  // With a lock that is not re-entrant, the test would not get past this second call on the same
  // thread.
  obj->Lock();
  obj->Unlock();
  obj->Unlock();
  SUCCEED();
}

}  // namespace
