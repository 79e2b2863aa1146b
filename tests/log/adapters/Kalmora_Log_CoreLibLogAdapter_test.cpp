/*
 * Exercises the adapter that turns events of a host application into log messages, from
 * construction to destruction. The shared fixture installs a fake host, builds a new adapter, and
 * attaches a recording logger where a test needs one; Initialize then subscribes the adapter to
 * the host's events, a test raises some of them, and the recorded entries are compared with the
 * expected text, level, exception and sender class. Message tables store each raise as a closure,
 * so one test body serves many events. The host references are global to the process, so teardown
 * releases the adapter first, then finalizes the units, and clears the references last. The
 * closing tests raise events from two threads at once to check that senders are not mixed up.
 */
#include "log/adapters/Kalmora_Log_CoreLibLogAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "common/Kalmora_Common_HashList.h"
#include "log/Kalmora_Log_LoggerImpl.h"
#include "tests/support/AdapterFakeHost.h"
#include "tests/support/RecordingAppender.h"
#include "tests/support/RecordingLogger.h"
#include "tests/support/SlotCall.h"

namespace {

using namespace adaptertest;

using T = TCoreLibLogAdapter;

// A host object for the handlers' messages: a class of its own, with run-time type information.
class TProbeObject : public TClassOf<TProbeObject, TObject> {
 public:
  // The class info is a function-local static, so it is built on the first call and later calls
  // return the same address; tests compare classes by that pointer. The unit name given here shows
  // up in expected texts, as in "ProbeUnit.TProbeObject" for an injected object.
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TProbeObject>("TProbeObject", TObject::StaticClass(), "ProbeUnit")
            .Creatable()
            .Build();
    return &info;
  }
};

// A keyed collection whose key list keeps insertion order.
class TProbeKMCollection;
// An item that reports whatever collection and key it was given. The owner may be null, which is
// how the tables produce an item that belongs to no collection.
class TProbeKMItem : public TKMCollectionItem {
 public:
  // Owner is kept as a plain pointer and not owned, so the collection has to outlive the item.
  // KMCollection below ensures that by declaring the collection before the item.
  TProbeKMItem(TProbeKMCollection* Owner, std::string Key) : FOwner(Owner), FKey(std::move(Key)) {}
  TKMCollection* GetKMCollection() const override;
  std::string GetKey() const override { return FKey; }

 private:
  TProbeKMCollection* FOwner;
  std::string FKey;
};

class TProbeKMCollection : public TKMCollection {
 public:
  // KeepOrder is set before the first key is added because the message tables depend on positions:
  // with the keys alpha, beta and gamma, "alpha" is expected at index 0 and "gamma" at index 2.
  explicit TProbeKMCollection(std::vector<std::string> Keys) : FKeys(97) {
    FKeys.KeepOrder = true;
    for (const std::string& k : Keys) FKeys.AddString(k, nullptr, 0);
  }
  // The base class declares this method const yet wants a pointer to a modifiable list, which is
  // why FKeys is mutable. The list remains part of the collection, so callers must not free it.
  TStringKeyHashList* GetKeyList() const override { return &FKeys; }

 private:
  mutable TStringKeyHashList FKeys;
};

// Defined outside the class because converting the owner to TKMCollection* needs the complete
// TProbeKMCollection, which is only forward declared where the item is defined.
TKMCollection* TProbeKMItem::GetKMCollection() const {
  return FOwner;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own adapter,
// no logger and a full host. The adapter is created by a member initialiser and therefore exists
// before SetUp installs the host.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { UseHost(TFakeHostOptions{}); }
  // The order matters. The adapter is released while the host is still installed, so its
  // destructor can withdraw subscriptions from living events. The adapter unit's Finalization then
  // drops the service references and clear-event sinks it holds, and only after that are the host
  // references reset, so that the next test does not start with this one's host.
  void TearDown() override {
    Adapter = nullptr;
    Kalmora_Log_CoreLibLogAdapter::Finalization();
    Kalmora_Log_LoggerImpl::Finalization();
    SetHostReferencesForTesting(nullptr);
  }

  // Replaces the host for the rest of the test, with App holding the new fake alive. Tests call it
  // before Initialize, because subscriptions already made on an earlier host would not move over
  // to the new one.
  void UseHost(const TFakeHostOptions& Options) {
    App = TFakeApplication::Make(Options);
    SetHostReferencesForTesting(App.Get());
  }
  // Leaves App empty, so Host() has nothing to refer to afterwards. A test that still wants to
  // inspect a fake keeps its own reference, as InitializeWithoutApplicationSubscribesNothing does.
  void UseNoHost() {
    App = nullptr;
    SetHostReferencesForTesting(nullptr);
  }
  TFakeApplication& Host() { return TFakeApplication::Of(App); }
  // The downcast is valid because Adapter is created from T. It goes through the Adapter
  // reference, so it must not be used once a test has set Adapter to null.
  T& Obj() { return *static_cast<T*>(Adapter->GetObject()); }
  TRecordingLogger& Log() { return TRecordingLogger::Of(Logger); }
  // The fixture and the adapter both hold the logger afterwards, which lets a test read its
  // entries and owner class even when the adapter has been destroyed. The category says which
  // levels the logger accepts, not which event kinds the adapter reports.
  void AttachLogger(TLogCategory Category = kAllLevels) {
    Logger = TRecordingLogger::Make(Category);
    Obj().SetLogger(Logger);
  }

  TIntfPtr<IApplication> App;
  TIntfPtr<ILogger> Logger;
  TIntfPtr<IInitializable> Adapter = MakeInterfaced<IInitializable, T>();
  // Has to stay declared after Adapter: members are initialised in declaration order, and this
  // initialiser reads Adapter.
  const void* Self = Adapter->GetObject();  // the subscriptions' object, also once destroyed
};

// ---------------------------------------------------------------------------------------------
// Kinds, properties and defaults

TEST_F(AdapterTest, KindTypeInformationNamesAllKindsInOrder) {
  // Enumeration names are read by position, so the first, one middle and the last name together
  // detect an entry that was dropped, added or moved. The names are text that properties can be
  // set from, so their exact spelling counts.
  const TTypeInfo* kinds = TypeInfoOf<TCorelibLogType>();
  ASSERT_EQ(kinds->Kind, tkEnumeration);
  EXPECT_EQ(kinds->Name, "TCorelibLogType");
  ASSERT_EQ(kinds->EnumNames.size(), 22u);
  EXPECT_EQ(kinds->EnumNames.front(), "ccConfigFileLoadLog");
  EXPECT_EQ(kinds->EnumNames[14], "ccFactoryInJectPropertyLog");
  EXPECT_EQ(kinds->EnumNames.back(), "ccAsyncInvokerError");
  const TTypeInfo* set = TypeInfoOf<TCorelibLogCategorys>();
  EXPECT_EQ(set->Kind, tkSet);
  EXPECT_EQ(set->Name, "TCorelibLogCategorys");
  // Compares addresses, not contents: the set's element type must be the very descriptor that
  // TypeInfoOf returns for the enumeration.
  EXPECT_EQ(set->CompType, kinds);
  // Twenty-two kinds need 22 bits, more than two bytes can hold; the set is expected to take four
  // bytes.
  EXPECT_EQ(sizeof(TCorelibLogCategorys), 4u);
}

// One row per level property. The rows must stay in the order in which the class publishes its
// properties, since the test pairs them by index.
struct DefaultCase {
  const char* Property;
  TCorelibLogType Kind;
  TLogLevel Level;
};

TEST_F(AdapterTest, PublishedPropertiesInOrderWithTheirDefaults) {
  const DefaultCase cases[] = {
      {"ConfigFileLoadLogLevel", ccConfigFileLoadLog, lgDebug},
      {"ConfigStreamLoadLogLevel", ccConfigStreamLoadLog, lgDebug},
      {"ConfigTextLoadLogLevel", ccConfigTextLoadLog, lgDebug},
      {"ModuleLoadLogLevel", ccModuleLoadLog, lgDebug},
      {"ModuleUnLoadLogLevel", ccModuleUnLoadLog, lgDebug},
      {"ContextValuesLogLevel", ccContextValuesLog, lgDebug},
      {"ContextObjectsLogLevel", ccContextObjectsLog, lgDebug},
      {"ContextInterfacesLogLevel", ccContextInterfacesLog, lgDebug},
      {"FactoryErrorLogLevel", ccFactoryErrorLog, lgError},
      {"FactoryRegisterClassLogLevel", ccFactoryRegisterClassLog, lgDebug},
      {"FactoryUnRegisterClassLogLevel", ccFactoryUnRegisterClassLog, lgDebug},
      {"FactoryCreateObjectLogLevel", ccFactoryCreateObjectLog, lgDebug},
      {"FactoryGetObjectLogLevel", ccFactoryGetObjectLog, lgDebug},
      {"FactoryGetInterfaceLogLevel", ccFactoryGetInterfaceLog, lgDebug},
      {"FactoryInJectPropertyLogLevel", ccFactoryInJectPropertyLog, lgDebug},
      {"FactoryInJectCollectionLogLevel", ccFactoryInJectCollectionLog, lgDebug},
      {"FactoryInJectKMCollectionLogLevel", ccFactoryInJectKMCollectionLog, lgDebug},
      {"FactoryInJectStringListLogLevel", ccFactoryInJectStringListLog, lgDebug},
      {"FactoryInJectObjectListLogLevel", ccFactoryInJectObjectListLog, lgDebug},
      {"FactoryInJectInterfaceListLogLevel", ccFactoryInJectInterfaceListLog, lgDebug},
      {"ThreadPoolErrorLogLevel", ccThreadPoolError, lgError},
      {"AsyncInvokerErrorLogLevel", ccAsyncInvokerError, lgError},
  };
  const std::vector<TPropInfo>& props = T::StaticClass()->Properties;
  // Logger and LogCategory come first, followed by one level property for each of the 22 kinds: 2
  // + 22 = 24.
  ASSERT_EQ(props.size(), 24u);
  EXPECT_EQ(props[0].Name, "Logger");
  EXPECT_EQ(props[0].PropType->Kind, tkInterface);
  EXPECT_EQ(props[0].WriteAccess, paMethod);
  EXPECT_EQ(props[1].Name, "LogCategory");
  EXPECT_EQ(props[1].PropType, TypeInfoOf<TCorelibLogCategorys>());
  // The mask 0x000FFFFF sets bits 0 to 19. Kinds 20 and 21, ccThreadPoolError and
  // ccAsyncInvokerError, are therefore off until someone switches them on, although their levels
  // default to lgError.
  EXPECT_EQ(GetPropValue(&Obj(), &props[1]).AsInt64(), 0x000FFFFF);
  EXPECT_TRUE(GetPropValue(&Obj(), &props[0]).AsInterface() == nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Property);
    // The first two properties are not in the table, so row 0 belongs to props[2] and row 21 to
    // props[23].
    const TPropInfo& p = props[2 + i];
    EXPECT_EQ(p.Name, cases[i].Property);
    EXPECT_EQ(p.PropType, TypeInfoOf<TLogLevel>());
    // Accessors, not the field: a handler may read the level while the host writes it.
    EXPECT_EQ(p.ReadAccess, paMethod);
    EXPECT_EQ(p.WriteAccess, paMethod);
    // The default is read twice, once through the property's getter and once through GetLevel with
    // the kind. A property wired to the wrong kind would show up where the two defaults differ,
    // such as lgError against lgDebug.
    EXPECT_EQ(GetPropValue(&Obj(), &p).AsInt64(), cases[i].Level);
    EXPECT_EQ(Obj().GetLevel(cases[i].Kind), cases[i].Level);
  }
}

TEST_F(AdapterTest, PropertiesAreSetByName) {
  // Enumeration and set properties accept their values as text, the way a configuration would
  // supply them. A set is written as names in square brackets separated by commas.
  SetPropValue(&Obj(), "ModuleLoadLogLevel", TVariant("lgWarn"));
  EXPECT_EQ(Obj().GetLevel(ccModuleLoadLog), lgWarn);
  SetPropValue(&Obj(), "LogCategory", TVariant("[ccThreadPoolError,ccAsyncInvokerError]"));
  // The two names stand for kinds 20 and 21, so the mask is 0x100000 + 0x200000 = 0x300000.
  // Assigning the property replaces the default set; the twenty default kinds are gone.
  EXPECT_EQ(Obj().GetLogCategory().Bits, 0x300000u);
  Logger = TRecordingLogger::Make();
  SetPropValue(&Obj(), "Logger", TVariant(TIntfPtr<IInterface>(Logger.Get())));
  EXPECT_EQ(Obj().GetLogger(), Logger);
}

TEST_F(AdapterTest, AnswersInitializableThroughItsSlots) {
  EXPECT_TRUE(Supports<IInitializable>(Adapter));
  EXPECT_TRUE(Supports<IKMInvokable>(Adapter));
  EXPECT_EQ(Adapter->GetClassName(), "TCoreLibLogAdapter");
  // Calls the methods by their position in the interface's method table instead of by name. Slot 7
  // has to act as Initialize, returning true and leaving 27 subscriptions, and slot 8 as Finalize,
  // leaving none. Inserting a virtual method ahead of them would shift the positions and break
  // this.
  EXPECT_TRUE(CallSlot<bool>(Adapter.Get(), 7));
  EXPECT_EQ(Host().SubscriptionCount(Self), 27);
  CallSlot<void>(Adapter.Get(), 8);
  EXPECT_EQ(Host().SubscriptionCount(Self), 0);
  // The unit name is more than metadata: factory messages print it before the class name, as in
  // "Kalmora_Log_CoreLibLogAdapter.TCoreLibLogAdapter".
  EXPECT_EQ(T::StaticClass()->UnitName, "Kalmora_Log_CoreLibLogAdapter");
  ASSERT_EQ(T::StaticClass()->Methods.size(), 2u);
  EXPECT_EQ(T::StaticClass()->Methods[0].Name, "Initialize");
  EXPECT_EQ(T::StaticClass()->Methods[1].Name, "Finalize");
}

// ---------------------------------------------------------------------------------------------
// CanLog

struct CanLogCase {
  const char* Name;
  bool HasLogger;
  // Bit mask of the kinds to switch on, or kDefaultKinds to leave the adapter's set as
  // constructed. Zero is a real value here and means that no kind is logged.
  uint32_t Kinds;
  // Has no effect in a row where HasLogger is false, because no logger is created then.
  TLogCategory LoggerLevels;
  TCorelibLogType Kind;
  // The level passed to CanLog. It need not be the level configured for the kind: LastDefaultKind
  // asks with lgInfo about a kind whose own level is lgDebug and expects true.
  TLogLevel Level;
  bool Expected;
  // GoogleTest finds this overload through the argument's type and prints the case name in its
  // output instead of the raw bytes of the struct.
  friend void PrintTo(const CanLogCase& C, std::ostream* Os) { *Os << C.Name; }
};

class AdapterCanLog : public AdapterTest, public ::testing::WithParamInterface<CanLogCase> {};

TEST_P(AdapterCanLog, TestsLoggerKindAndLevel) {
  const CanLogCase& c = GetParam();
  if (c.HasLogger) AttachLogger(c.LoggerLevels);
  // All ones can serve as the "leave it alone" marker because only 22 kinds exist, so no row needs
  // that value as a mask.
  if (c.Kinds != 0xFFFFFFFF) Obj().SetLogCategory(TCorelibLogCategorys::FromBits(c.Kinds));
  EXPECT_EQ(Obj().CanLog(c.Kind, c.Level), c.Expected);
}

constexpr uint32_t kDefaultKinds = 0xFFFFFFFF;  // keep the adapter's own default
// A logger limited to these levels drops lgDebug, which most kinds use by default, but still takes
// lgError.
const TLogCategory kErrorFatal{lgError, lgFatal};

// CanLog says yes when three things hold together: a logger is attached, the kind is in the
// adapter's set, and the logger accepts the level. The negative rows each break one of these.
// ServiceErrorOnceSwitchedOn and LastDefaultKind probe the edges of the default mask, from kind 20
// just outside it to kind 19, the last one inside.
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterCanLog,
    ::testing::Values(
        CanLogCase{"DefaultKindAcceptedLevel", true, kDefaultKinds, kAllLevels, ccModuleLoadLog,
                   lgDebug, true},
        CanLogCase{"NoLogger", false, kDefaultKinds, kAllLevels, ccModuleLoadLog, lgDebug, false},
        CanLogCase{"ThreadPoolErrorNotInDefaultSet", true, kDefaultKinds, kAllLevels,
                   ccThreadPoolError, lgError, false},
        CanLogCase{"AsyncInvokerErrorNotInDefaultSet", true, kDefaultKinds, kAllLevels,
                   ccAsyncInvokerError, lgError, false},
        CanLogCase{"ServiceErrorOnceSwitchedOn", true, 0x300000, kAllLevels, ccThreadPoolError,
                   lgError, true},
        CanLogCase{"LevelTheLoggerDrops", true, kDefaultKinds, kErrorFatal, ccModuleLoadLog,
                   lgDebug, false},
        CanLogCase{"LevelTheLoggerTakes", true, kDefaultKinds, kErrorFatal, ccFactoryErrorLog,
                   lgError, true},
        CanLogCase{"EmptyCategory", true, 0, kAllLevels, ccFactoryErrorLog, lgError, false},
        CanLogCase{"LevelOutsideTheFive", true, kDefaultKinds, kAllLevels, ccModuleLoadLog,
                   TLogLevel(6), false},
        CanLogCase{"LastDefaultKind", true, kDefaultKinds, kAllLevels,
                   ccFactoryInJectInterfaceListLog, lgInfo, true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Subscribing and withdrawing

TEST_F(AdapterTest, InitializeSubscribesEveryHandlerOnceInWalkOrder) {
  // The walk visits 3 config events, 4 module events, 6 context events, 12 factory events, then
  // one event each for the thread pool and the async invoker, 27 in all. Indexes 3 to 6 are thus
  // the module events in the order load, unload, load, unload, which the handler comparisons at
  // the end depend on.
  EXPECT_TRUE(Adapter->Initialize());
  std::vector<TFakeEvent*> events = Host().AllEvents();
  ASSERT_EQ(events.size(), 27u);
  for (TFakeEvent* e : events) {
    SCOPED_TRACE(e->Name);
    ASSERT_EQ(e->CountFor(Self), 1);
  }
  // The adapter's own count has to agree with what the events report, because withdrawal works
  // from what the adapter remembers having subscribed.
  EXPECT_EQ(Obj().SubscriptionCount(), 27u);
  // The two load events share one handler, the two unload events another.
  EXPECT_EQ(events[3]->Handlers(), events[5]->Handlers());
  EXPECT_EQ(events[4]->Handlers(), events[6]->Handlers());
  EXPECT_NE(events[3]->Handlers(), events[4]->Handlers());
}

TEST_F(AdapterTest, InitializeWithoutApplicationSubscribesNothing) {
  // A complete host that is created but not installed. It must stay at zero subscriptions, which
  // shows that the adapter reaches its sources through the global host reference.
  TIntfPtr<IApplication> unused = TFakeApplication::Make();
  UseNoHost();
  AttachLogger();
  Logger->SetOwnerClass(TProbeObject::StaticClass());
  // A missing application is not a failure: Initialize still returns true. Finalize also still
  // clears the logger's owner class, although there is no subscription to withdraw.
  EXPECT_TRUE(Adapter->Initialize());
  EXPECT_EQ(TFakeApplication::Of(unused).SubscriptionCount(), 0);
  EXPECT_EQ(Obj().SubscriptionCount(), 0u);
  Adapter->Finalize();
  EXPECT_EQ(Logger->GetOwnerClass(), nullptr);
  EXPECT_EQ(GetAsyncInvoker(), nullptr);
}

struct SkipCase {
  const char* Name;
  TFakeHostOptions Options;
  // Subscriptions left when the source named by the row is absent: 27 minus the size of its group.
  int Expected;
  friend void PrintTo(const SkipCase& C, std::ostream* Os) { *Os << C.Name; }
};

class AdapterSkips : public AdapterTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(AdapterSkips, MissingSourceSkipsItsGroup) {
  // Replaces the full host from SetUp. This has to happen before Initialize, which is when the
  // adapter looks up its sources.
  UseHost(GetParam().Options);
  EXPECT_TRUE(Adapter->Initialize());
  // Checked from both sides, as the events see it and as the adapter remembers it; a difference
  // would mean that a subscription is leaked or counted twice.
  EXPECT_EQ(Host().SubscriptionCount(Self), GetParam().Expected);
  EXPECT_EQ(int(Obj().SubscriptionCount()), GetParam().Expected);
  Adapter->Finalize();
  EXPECT_EQ(Host().SubscriptionCount(Self), 0);
}

// A missing source costs its own group and the walk carries on with the next one: 27 - 3 = 24
// without the config manager, 27 - 4 = 23 without the module manager, 27 - 6 = 21 without the
// context. Without the factory its 12 events go and so do the two service events, giving 27 - 14 =
// 13.
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterSkips,
    ::testing::Values(SkipCase{"FullHost", {}, 27},
                      SkipCase{"NoConfigManager", {.ConfigManager = false}, 24},
                      SkipCase{"NoModuleManager", {.ModuleManager = false}, 23},
                      SkipCase{"NoContext", {.Context = false}, 21},
                      // Neither service can be fetched without a factory.
                      SkipCase{"NoFactory", {.Factory = false}, 13},
                      SkipCase{"NoThreadPool", {.ThreadPool = false}, 26},
                      SkipCase{"NoAsyncInvoker", {.AsyncInvoker = false}, 26}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(AdapterTest, SourceRaisingHalfWayKeepsTheSubscriptionsBeforeIt) {
  // The second load event is at index 5 of the walk, so the five subscriptions before it, indexes
  // 0 to 4, remain. Unlike a missing source, which skips its group, a source that raises ends the
  // whole walk, so the context, the factory and the services get no subscription either.
  // Initialize returns true all the same.
  FakeEvent(Host().Modules()->OnLoad2).FailAdd = true;
  EXPECT_TRUE(Adapter->Initialize());
  std::vector<TFakeEvent*> events = Host().AllEvents();
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i]->Name);
    EXPECT_EQ(events[i]->CountFor(Self), i < 5 ? 1 : 0);
  }
  EXPECT_EQ(Obj().SubscriptionCount(), 5u);
}

TEST_F(AdapterTest, FinalizeWithdrawsExactlyWhatInitializeAdded) {
  AttachLogger();
  // Sets an owner class by hand so that the check after Finalize can tell "cleared" from "was
  // never set".
  Logger->SetOwnerClass(TProbeObject::StaticClass());
  Adapter->Initialize();
  Adapter->Finalize();
  for (TFakeEvent* e : Host().AllEvents()) {
    SCOPED_TRACE(e->Name);
    EXPECT_EQ(e->CountFor(Self), 0);
    // The two service accessors' sinks subscribe to the interface store's clear event too.
    EXPECT_EQ(e->AddCalls, e->Name == "Interfaces.OnClear" ? 3 : 1);
    // One removal everywhere, Interfaces.OnClear included, even though three sinks were added
    // there. The two sinks of the service accessors do not belong to the adapter object; they stay
    // until the unit's Finalization.
    EXPECT_EQ(e->RemoveCalls, 1);
  }
  EXPECT_EQ(Logger->GetOwnerClass(), nullptr);
  EXPECT_EQ(Obj().SubscriptionCount(), 0u);
}

// Initialize has no guard against being called twice, and each Finalize withdraws one round: 54
// subscriptions after two calls, 27 after the first Finalize, 0 after the second. Calls must
// therefore be paired, or the adapter receives every event twice.
TEST_F(AdapterTest, SecondInitializeSubscribesAgain) {
  Adapter->Initialize();
  Adapter->Initialize();
  for (TFakeEvent* e : Host().AllEvents()) EXPECT_EQ(e->CountFor(Self), 2) << e->Name;
  Adapter->Finalize();
  EXPECT_EQ(Host().SubscriptionCount(Self), 27);
  Adapter->Finalize();
  EXPECT_EQ(Host().SubscriptionCount(Self), 0);
}

// ---------------------------------------------------------------------------------------------
// Destroyed without Finalize

TEST_F(AdapterTest, DestroyedWithoutFinalizeWithdrawsItsSubscriptions) {
  // Two rounds are made on purpose: the destructor has to withdraw all 54 subscriptions, whereas a
  // single Finalize would leave 27.
  Adapter->Initialize();
  Adapter->Initialize();
  Adapter = nullptr;
  EXPECT_EQ(Host().SubscriptionCount(Self), 0);
  // Raising every event afterwards reaches no adapter (ASan would report a use after free).
  FakeEvent(Host().Config()->OnLoadFile)
      .Raise<TConfigLoadFileProc>(Host().Config()->AsKMInterface(), std::string("a"), false);
  FakeEvent(Host().Factory()->Events[1])
      .Raise<TFactoryClassProc>(Host().Factory()->AsKMInterface(), T::StaticClass());
}

// The destructor must not repeat work that Finalize has done. RemoveCalls counts the attempts, so
// a second, fruitless removal would be noticed even though the subscription count is zero either
// way.
TEST_F(AdapterTest, DestroyedAfterFinalizeRemovesNothingMore) {
  Adapter->Initialize();
  Adapter->Finalize();
  Adapter = nullptr;
  for (TFakeEvent* e : Host().AllEvents()) EXPECT_EQ(e->RemoveCalls, 1) << e->Name;
}

TEST_F(AdapterTest, DestroyedAfterPartialInitializeWithdrawsWhatItMade) {
  // The failure is placed after 3 config events, 4 module events, the two events of the value
  // store and the object store's change event: 3 + 4 + 2 + 1 = 10 subscriptions exist when the
  // walk stops. The destructor has to withdraw just those ten.
  FakeEvent(Host().Context()->ObjectsObj()->OnClear).FailAdd = true;
  Adapter->Initialize();
  EXPECT_EQ(Host().SubscriptionCount(Self), 10);
  Adapter = nullptr;
  EXPECT_EQ(Host().SubscriptionCount(Self), 0);
}

TEST_F(AdapterTest, DestroyedWhileAnotherThreadKeepsRaisingEvents) {
  AttachLogger();
  Adapter->Initialize();
  // Fetched before the thread starts, so that the raising thread works with this pointer and does
  // not go through the fixture while the main thread changes it.
  TFakeModuleManager* modules = Host().Modules();
  FakeEvent(modules->OnLoad1).GuardRemoval = true;
  // The thread captures both atomics by reference, so they are declared before it and the thread
  // is joined before they go out of scope.
  std::atomic<bool> stop{false};
  std::atomic<int> raised{0};
  std::thread raiser([&] {
    while (!stop.load()) {
      FakeEvent(modules->OnLoad1)
          .Raise<TModuleEventProc>(modules->AsKMInterface(), std::string("m"), uintptr_t(1));
      ++raised;
      std::this_thread::yield();  // lets the destroying thread's Remove take the gate
    }
  });
  while (Log().Entries().empty()) std::this_thread::yield();
  // Reached once at least one entry has been recorded, so the raising thread is known to be
  // running and delivering events to the adapter at the moment it is destroyed.
  Adapter = nullptr;
  // Taken after the destruction has finished. Waiting for 100 further raises from this point gives
  // a leftover subscription the chance to call into the destroyed adapter; without the wait the
  // test could end before another event was raised.
  const int after = raised.load();
  while (raised.load() < after + 100) std::this_thread::yield();
  stop = true;
  raiser.join();
  EXPECT_EQ(Host().SubscriptionCount(Self), 0);
}

// Initialize is not called here, so clearing the owner class does not depend on having
// subscriptions. The logger survives its adapter because the fixture holds a reference of its own.
TEST_F(AdapterTest, DestroyingClearsTheLoggersOwnerClass) {
  AttachLogger();
  Logger->SetOwnerClass(TProbeObject::StaticClass());
  Adapter = nullptr;
  EXPECT_EQ(Logger->GetOwnerClass(), nullptr);
}

TEST_F(AdapterTest, LoggerSetter) {
  AttachLogger();
  const size_t refs = Logger->GetRefCount();
  // Assigning the logger that is already set must leave the reference count as it was.
  Obj().SetLogger(Logger);
  EXPECT_EQ(size_t(Logger->GetRefCount()), refs);
  Logger->SetOwnerClass(TProbeObject::StaticClass());
  // Setting null gives back the adapter's single reference. The logger's owner class is left
  // alone, in contrast to Finalize and destruction, which both clear it.
  Obj().SetLogger(nullptr);
  EXPECT_EQ(size_t(Logger->GetRefCount()), refs - 1);
  EXPECT_EQ(Logger->GetOwnerClass(), TProbeObject::StaticClass());
}

// ---------------------------------------------------------------------------------------------
// The async-invoker accessor

TEST_F(AdapterTest, AsyncInvokerIsCachedAndRefetchedAfterTheInterfaceStoreIsCleared) {
  // The identifier under which the accessor asks the factory for the service. The fake factory
  // counts requests by this text, so the counts below tell a cached answer from a fetched one.
  const std::string name = "{6EEB902F-D2EE-4816-BF03-21A56BF83A3C}";
  TFakeEvent& cleared = FakeEvent(Host().Context()->InterfacesObj()->OnClear);
  TIntfPtr<IAsyncInvoker> first = GetAsyncInvoker();
  ASSERT_TRUE(first);
  // Compares the objects behind the interfaces, since an interface pointer need not have the same
  // address as the object that implements it.
  EXPECT_EQ(first->GetObject(), static_cast<TObject*>(Host().Invoker()));
  EXPECT_EQ(GetAsyncInvoker(), first);
  EXPECT_EQ(Host().Factory()->ServiceRequests[name], 1);
  // Initialize has not been called in this test, so the single subscription on the clear event is
  // the accessor's own sink.
  EXPECT_EQ(cleared.GetCount(), 1);
  // Clearing the store makes the held service stale. The next call asks the factory again, raising
  // the requests from 1 to 2, while the existing sink is reused and the subscription count stays
  // at 1.
  Host().Context()->InterfacesObj()->Clear();
  EXPECT_EQ(GetAsyncInvoker(), first);
  EXPECT_EQ(Host().Factory()->ServiceRequests[name], 2);
  EXPECT_EQ(cleared.GetCount(), 1);
  Kalmora_Log_CoreLibLogAdapter::Finalization();
  EXPECT_EQ(cleared.GetCount(), 0);
  // Finalization dropped the hold too: the next use fetches again and subscribes a new sink.
  EXPECT_EQ(GetAsyncInvoker(), first);
  EXPECT_EQ(Host().Factory()->ServiceRequests[name], 3);
  EXPECT_EQ(cleared.GetCount(), 1);
}

TEST_F(AdapterTest, AsyncInvokerNeedsApplicationAndFactory) {
  // Without a factory the accessor gives up before it subscribes a sink, hence the count of 0 on
  // the clear event. Compare the next test, where a factory exists but lacks the service and the
  // sink is subscribed.
  UseHost({.Factory = false});
  EXPECT_EQ(GetAsyncInvoker(), nullptr);
  EXPECT_EQ(FakeEvent(Host().Context()->InterfacesObj()->OnClear).GetCount(), 0);
  UseNoHost();
  EXPECT_EQ(GetAsyncInvoker(), nullptr);
}

TEST_F(AdapterTest, AsyncInvokerNoneWhenTheFactoryHasNoSuchService) {
  UseHost({.AsyncInvoker = false});
  EXPECT_EQ(GetAsyncInvoker(), nullptr);
  EXPECT_EQ(GetAsyncInvoker(), nullptr);
  // An empty answer is not held: each use asks again.
  EXPECT_EQ(Host().Factory()->ServiceRequests["{6EEB902F-D2EE-4816-BF03-21A56BF83A3C}"], 2);
  // Two failed fetches still leave a single sink: subscribing happens once and does not depend on
  // the service being found.
  EXPECT_EQ(FakeEvent(Host().Context()->InterfacesObj()->OnClear).GetCount(), 1);
}

// Unit initialization hands the factory the class together with a function that creates instances.
// The test calls that function itself to show that the registered pair yields a usable adapter
// with the default set of kinds.
TEST_F(AdapterTest, UnitInitializationRegistersTheClass) {
  Kalmora_Log_CoreLibLogAdapter::Initialization();
  ASSERT_EQ(Host().Factory()->Registered.size(), 1u);
  EXPECT_EQ(Host().Factory()->Registered[0].first, T::StaticClass());
  TObject* made = Host().Factory()->Registered[0].second();
  EXPECT_EQ(made->ClassType(), T::StaticClass());
  EXPECT_EQ(static_cast<T*>(made)->GetLogCategory().Bits, 0x000FFFFFu);
  // The creation function returns a bare object with no interface reference holding it, so the
  // test has to free it explicitly.
  made->Free();
}

// ---------------------------------------------------------------------------------------------
// Messages, raised through the host's events

// What a raise needs: the host, and where to find each event.
struct TRaise {
  // A reference, so the object must not outlive the host it was built from. Each test that uses it
  // creates one on its stack.
  TFakeApplication& Host;
  // The sender argument of an event is an interface, not an object. The adapter derives the
  // record's owner class from this sender.
  IKMInterface* Config() { return Host.Config()->AsKMInterface(); }
  IKMInterface* Modules() { return Host.Modules()->AsKMInterface(); }
  IKMInterface* Factory() { return Host.Factory()->AsKMInterface(); }
  // 0 selects the file event and 1 the stream event; any other index gives the text event.
  TFakeEvent& ConfigEvent(int I) {
    TFakeConfigManager* c = Host.Config();
    return FakeEvent(I == 0 ? c->OnLoadFile : I == 1 ? c->OnLoadStream : c->OnLoadText);
  }
  // The indexes follow the adapter's walk order: load, unload, load, unload. Events 0 and 2 should
  // therefore produce the same kind of message, and so should 1 and 3.
  TFakeEvent& ModuleEvent(int I) {
    TFakeModuleManager* m = Host.Modules();
    return FakeEvent(I == 0   ? m->OnLoad1
                     : I == 1 ? m->OnUnload1
                     : I == 2 ? m->OnLoad2
                              : m->OnUnload2);
  }
  // Indexes as the tables use them: 0 error, 1 register class, 2 unregister class, 3 create
  // object, 4 get object, 5 get interface, 6 inject property, 7 collection, 8 keyed collection, 9
  // string list, 10 object list, 11 interface list. Each event has its own argument list, so the
  // procedure type named in Raise must match the index.
  TFakeEvent& FactoryEvent(int I) { return FakeEvent(Host.Factory()->Events[I]); }
};

struct MessageCase {
  const char* Name;
  // Runs inside the test body, after the adapter has subscribed. The helpers below capture their
  // arguments by copy because the table is built long before that and their parameters are gone by
  // then.
  std::function<void(TRaise&)> Raise;
  std::optional<std::string> Expected;  // none: nothing is written
  // Must be set whenever Expected has a value, because the test then calls it without a null
  // check.
  TClass (*SenderClass)() = nullptr;    // the owner class the record carries
  friend void PrintTo(const MessageCase& C, std::ostream* Os) { *Os << C.Name; }
};

// One object shared by all cases. It is created on first use and is not freed, so pointers to it
// stay valid for as long as the tests run.
TProbeObject* Probe() {
  static TProbeObject* probe = NewObject<TProbeObject>();
  return probe;
}

// This and the functions after it let a case store a plain function pointer and look up the class
// when the test runs, instead of while the tables are being built.
TClass ConfigClass() {
  return TFakeConfigManager::StaticClass();
}
TClass ModulesClass() {
  return TFakeModuleManager::StaticClass();
}
TClass ValuesClass() {
  return TFakeValues::StaticClass();
}
TClass ObjectsClass() {
  return TFakeObjects::StaticClass();
}
TClass InterfacesClass() {
  return TFakeInterfaces::StaticClass();
}
TClass FactoryClass() {
  return TFakeFactory::StaticClass();
}

MessageCase ConfigFile(const char* Name, std::string File, bool Encrypt, std::string Expected) {
  return {
      Name,
      [=](TRaise& R) { R.ConfigEvent(0).Raise<TConfigLoadFileProc>(R.Config(), File, Encrypt); },
      Expected, ConfigClass};
}

// Event is an index for ModuleEvent. The module name is fixed, so the rows differ in the event and
// in the handle, which the message prints as an unsigned decimal number.
MessageCase Module(const char* Name, int Event, uintptr_t Handle, std::string Expected) {
  return {Name,
          [=](TRaise& R) {
            R.ModuleEvent(Event).Raise<TModuleEventProc>(R.Modules(), std::string("libKMLog.so"),
                                                         Handle);
          },
          Expected, ModulesClass};
}

// Change is passed as a raw byte so that a row can use a value with no meaning. 0 reads as added,
// 1 as modified and 2 as deleting; for anything else no message is expected.
MessageCase Value(const char* Name, uint8_t Change, std::optional<std::string> Expected) {
  return {Name,
          [=](TRaise& R) {
            TFakeValues* v = R.Host.Context()->ValuesObj();
            FakeEvent(v->OnChange)
                .Raise<TContextValueProc>(v->AsKMInterface(), Change, std::string("Host"),
                                          std::string("db1"));
          },
          Expected, ValuesClass};
}

// With WithObject false the event carries a null object. The message is still written, with an
// empty class name: "object: ;".
MessageCase Object(const char* Name, uint8_t Change, bool WithObject,
                   std::optional<std::string> Expected) {
  return {Name,
          [=](TRaise& R) {
            TFakeObjects* o = R.Host.Context()->ObjectsObj();
            FakeEvent(o->OnChange)
                .Raise<TContextObjectProc>(o->AsKMInterface(), Change, std::string("Main"),
                                           WithObject ? static_cast<TObject*>(Probe()) : nullptr);
          },
          Expected, ObjectsClass};
}

// The store's own interface doubles as the value, because the message mentions the key and not the
// interface.
MessageCase Interface(const char* Name, uint8_t Change, std::optional<std::string> Expected) {
  return {Name,
          [=](TRaise& R) {
            TFakeInterfaces* i = R.Host.Context()->InterfacesObj();
            FakeEvent(i->OnChange)
                .Raise<TContextInterfaceProc>(i->AsKMInterface(), Change, std::string("Log"),
                                              static_cast<IInterface*>(i->AsKMInterface()));
          },
          Expected, InterfacesClass};
}

// Store picks a matching trio of expected class, sender and event: 0 for values, 1 for objects,
// anything else for interfaces. The three choices have to stay in step, or the record's owner
// class would not be the expected one.
MessageCase Cleared(const char* Name, int Store, std::string Expected) {
  TClass (*cls)() = Store == 0 ? ValuesClass : Store == 1 ? ObjectsClass : InterfacesClass;
  return {Name,
          [=](TRaise& R) {
            TFakeContext* c = R.Host.Context();
            TObject* store = Store == 0   ? static_cast<TObject*>(c->ValuesObj())
                             : Store == 1 ? static_cast<TObject*>(c->ObjectsObj())
                                          : static_cast<TObject*>(c->InterfacesObj());
            // The three stores share TObject as a common type for the selection above, but the
            // sender interface comes from TKMInterfacedObject, hence the cast across the
            // hierarchy.
            auto* km = dynamic_cast<TKMInterfacedObject*>(store);
            TIntfPtr<IEvent> e = Store == 0   ? c->ValuesObj()->OnClear
                                 : Store == 1 ? c->ObjectsObj()->OnClear
                                              : c->InterfacesObj()->OnClear;
            // Raises the clear event itself instead of calling Clear on the store, so the message
            // is tested apart from the store's own behaviour.
            FakeEvent(e).Raise<TNotifyEventProc>(km->AsKMInterface());
          },
          Expected, cls};
}

// Factory events 1 to 5 carry a class (and for 3 to 5 a life cycle).
MessageCase ClassEvent(const char* Name, int Event, TClass (*Class)(), uint8_t LifeCycle,
                       std::optional<std::string> Expected) {
  return {Name,
          [=](TRaise& R) {
            // Class may be null, which sends an event without a class. The adapter is expected to
            // write nothing then, as there is no name to report.
            TClass c = Class ? Class() : nullptr;
            // Events 1 and 2 take the class alone, so LifeCycle is ignored for them. Events 3 and
            // 4 add the life cycle and an object; event 5 takes an interface instead, and null is
            // enough because the message does not describe the instance.
            if (Event <= 2)
              R.FactoryEvent(Event).Raise<TFactoryClassProc>(R.Factory(), c);
            else if (Event <= 4)
              R.FactoryEvent(Event).Raise<TFactoryObjectProc>(R.Factory(), c, LifeCycle,
                                                              static_cast<TObject*>(Probe()));
            else
              R.FactoryEvent(Event).Raise<TFactoryInterfaceProc>(R.Factory(), c, LifeCycle,
                                                                 static_cast<IInterface*>(nullptr));
          },
          Expected, FactoryClass};
}

// Its info includes a unit name, so messages show it as unit and class joined by a dot.
TClass AdapterClass() {
  return T::StaticClass();
}
// The counterpart to AdapterClass: messages are expected to print the bare name "TKMObject",
// without a unit in front.
TClass NoRttiClass() {
  return TKMObject::StaticClass();
}

// Builds a type descriptor with just a kind and a name, for kinds that have no ready-made one
// here. The static map keeps the descriptors alive, and references to its elements stay valid
// while further ones are inserted, so the returned pointers can be stored in the tables. Asking
// for a known name again returns the same entry and overwrites its kind, so names should be unique
// per kind.
const TTypeInfo* KindType(TTypeKind Kind, const char* Name) {
  static std::map<std::string, TTypeInfo> types;
  TTypeInfo& t = types[Name];
  t.Kind = Kind;
  t.Name = Name;
  return &t;
}

MessageCase Inject(const char* Name, const TTypeInfo* Type, TVariant Value, bool WithObject,
                   std::string Expected) {
  return {Name,
          [=](TRaise& R) {
            // Lives just for the duration of the raise. The adapter has to finish its message
            // inside the handler and must not keep the pointer.
            TPropInfo prop;
            prop.Name = "Prop";
            prop.PropType = Type;
            // A null Type means that no property info is passed at all, and the message then
            // shrinks to "Factory inject a property." with neither name nor type.
            R.FactoryEvent(6).Raise<TFactoryInjectPropertyProc>(
                R.Factory(), static_cast<TObject*>(Probe()), Type ? &prop : nullptr, Value,
                WithObject ? static_cast<TObject*>(Probe()) : nullptr, static_cast<void*>(nullptr));
          },
          Expected, FactoryClass};
}

MessageCase Collection(const char* Name, int ItemIndex, uint8_t Action,
                       std::optional<std::string> Expected) {
  return {Name,
          [=](TRaise& R) {
            // Two items are added so that index 1 exists; with a single item the expected index
            // could be zero by accident.
            TCollection items(TCollectionItem::StaticClass());
            items.Add();
            items.Add();
            // An item outside any collection, used when ItemIndex is negative; the expected index
            // is then -1. It is created in every case and freed after the raise, since no
            // collection takes care of it.
            TCollectionItem* loose = NewObject<TCollectionItem>();
            TCollectionItem* item = ItemIndex < 0 ? loose : items.GetItem(ItemIndex);
            R.FactoryEvent(7).Raise<TFactoryInjectCollectionProc>(R.Factory(), item, Action);
            loose->Free();
          },
          Expected, FactoryClass};
}

MessageCase KMCollection(const char* Name, const char* Key, bool InCollection, uint8_t Action,
                         std::optional<std::string> Expected) {
  return {Name,
          [=](TRaise& R) {
            // The index in the message is not passed with the event. It is found by looking up the
            // item's key in its collection's key list: "gamma" gives 2, while the unknown key
            // "delta" gives -1, as does an item without a collection.
            TProbeKMCollection keys({"alpha", "beta", "gamma"});
            TProbeKMItem item(InCollection ? &keys : nullptr, Key);
            R.FactoryEvent(8).Raise<TFactoryInjectKMCollectionProc>(
                R.Factory(), static_cast<TKMCollectionItem*>(&item), Action);
          },
          Expected, FactoryClass};
}

// The action codes differ from those of the collection events: here 1 means add and 2 means
// insert, while 0 and 3 produce no message. For collections 0 is add and 1 is insert.
MessageCase List(const char* Name, int Event, uint8_t Action, int32_t Index,
                 std::optional<std::string> Expected) {
  return {Name,
          [=](TRaise& R) {
            // The probe takes the place of the list, since the message uses the index given with
            // the event and does not look into the list. That is also why an index of -1 is
            // printed as it stands.
            TObject* list = Probe();
            if (Event == 9)
              R.FactoryEvent(9).Raise<TFactoryInjectStringListProc>(R.Factory(), list, Action,
                                                                    Index, std::string("x=1"));
            else if (Event == 10)
              R.FactoryEvent(10).Raise<TFactoryInjectObjectListProc>(
                  R.Factory(), list, Action, Index, static_cast<TObject*>(Probe()));
            else
              R.FactoryEvent(11).Raise<TFactoryInjectInterfaceListProc>(
                  R.Factory(), list, Action, Index, static_cast<IInterface*>(nullptr));
          },
          Expected, FactoryClass};
}

// Supplies the common start of the property messages, so the rows spell out the part from the type
// name on. The closing period belongs to the tail, because some kinds end without one.
std::string Prop(const char* Tail) {
  return std::string("Factory inject a property. Name: Prop; Type: ") + Tail;
}

class AdapterMessages : public AdapterTest, public ::testing::WithParamInterface<MessageCase> {};

// Each row gets a new adapter and logger and raises a single event, so the log must hold one
// record or, when no text is expected, none.
TEST_P(AdapterMessages, WritesTheEventsMessage) {
  AttachLogger();
  Adapter->Initialize();
  TRaise raise{Host()};
  GetParam().Raise(raise);
  std::vector<TRecordedEntry> entries = Log().Entries();
  // A suppressed event must not touch the logger's owner class either. The record's text streamed
  // into the check is evaluated only if the check fails, so entries[0] is not read while the list
  // is empty.
  if (!GetParam().Expected) {
    EXPECT_TRUE(entries.empty()) << entries[0].Message;
    EXPECT_EQ(Log().OwnerClassChanges(), 0u);
    return;
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Message, *GetParam().Expected);
  // The kinds in these tables all default to lgDebug. The kinds that default to lgError have
  // suites of their own further down.
  EXPECT_EQ(entries[0].Level, lgDebug);
  // LogFor hands over the sender's class together with the message, which ties the class to the
  // record. The concurrency tests at the end depend on that.
  EXPECT_EQ(entries[0].Via, "LogFor");
  EXPECT_EQ(entries[0].E, nullptr);
  EXPECT_EQ(entries[0].OwnerClass, GetParam().SenderClass());
  // Besides the record, the logger itself is left with the sender's class as its owner class; it
  // stays there until the next event, Finalize or destruction.
  EXPECT_EQ(Logger->GetOwnerClass(), GetParam().SenderClass());
}

INSTANTIATE_TEST_SUITE_P(
    Config, AdapterMessages,
    ::testing::Values(ConfigFile("File", "/etc/app.json", true,
                                 "Load config file \"/etc/app.json\"; Encrypt: True."),
                      ConfigFile("FileNotEncrypted", "", false,
                                 "Load config file \"\"; Encrypt: False."),
                      MessageCase{"Stream",
                                  [](TRaise& R) {
                                    // A null stream is enough: the message reports that a stream
                                    // was loaded and whether it was encrypted, and does not read
                                    // the content.
                                    R.ConfigEvent(1).Raise<TConfigLoadStreamProc>(
                                        R.Config(), static_cast<std::istream*>(nullptr), false);
                                  },
                                  "Load config stream; Encrypt: False.", ConfigClass},
                      MessageCase{"Text",
                                  [](TRaise& R) {
                                    // The text that was loaded is not part of the expected
                                    // message, which keeps configuration content out of the log.
                                    R.ConfigEvent(2).Raise<TConfigLoadTextProc>(
                                        R.Config(), std::string("{}"), true);
                                  },
                                  "Load config text; Encrypt: True.", ConfigClass}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The highest handle, 4294967295 or 2^32 - 1, would come out as -1 if it were formatted as a
// signed 32-bit number.
INSTANTIATE_TEST_SUITE_P(
    Modules, AdapterMessages,
    ::testing::Values(Module("Load1", 0, 42, "Load module \"libKMLog.so\"; Handle: 42."),
                      Module("Unload1", 1, 0, "Unload module \"libKMLog.so\"; Handle: 0."),
                      Module("Load2HighestHandle", 2, 4294967295u,
                             "Load module \"libKMLog.so\"; Handle: 4294967295."),
                      Module("Unload2", 3, 7, "Unload module \"libKMLog.so\"; Handle: 7.")),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Each store is tried with the three known change codes, an unknown one and its clear event.
// InterfaceUnknownChange uses 255, the largest value a byte can hold, to show that any code from 3
// up is not just the next one in line.
INSTANTIATE_TEST_SUITE_P(
    Context, AdapterMessages,
    ::testing::Values(Value("ValueAdded", 0, "Context value added. Key: Host; Value: db1;"),
                      Value("ValueModified", 1, "Context value modified. Key: Host; Value: db1;"),
                      Value("ValueDeleting", 2, "Context value deleting. Key: Host; Value: db1;"),
                      Value("ValueUnknownChange", 3, std::nullopt),
                      Cleared("ValuesCleared", 0, "Context value cleared."),
                      Object("ObjectAdded", 0, true,
                             "Context object added. Key: Main; object: TProbeObject;"),
                      Object("ObjectModified", 1, true,
                             "Context object modified. Key: Main; object: TProbeObject;"),
                      Object("ObjectDeleting", 2, true,
                             "Context object deleting. Key: Main; object: TProbeObject;"),
                      Object("ObjectNone", 0, false, "Context object added. Key: Main; object: ;"),
                      Object("ObjectUnknownChange", 3, true, std::nullopt),
                      Cleared("ObjectsCleared", 1, "Context object cleared."),
                      Interface("InterfaceAdded", 0, "Context interface added. Key: Log;"),
                      Interface("InterfaceModified", 1, "Context interface modified. Key: Log;"),
                      Interface("InterfaceDeleting", 2, "Context interface deleting. Key: Log;"),
                      Interface("InterfaceUnknownChange", 255, std::nullopt),
                      Cleared("InterfacesCleared", 2, "Context interface cleared.")),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Texts are compared character by character, closing punctuation included: the register message
// ends without a period, the unregister message with one. Life cycles 0, 1 and 2 print as
// ProtoType, Singleton and SingletonByID; an unknown one leaves the place empty but does not
// suppress the message, unlike an event without a class.
INSTANTIATE_TEST_SUITE_P(
    FactoryClasses, AdapterMessages,
    ::testing::Values(
        ClassEvent("Register", 1, AdapterClass, 0,
                   "Register class into the factory, class name: "
                   "Kalmora_Log_CoreLibLogAdapter.TCoreLibLogAdapter"),
        ClassEvent("RegisterWithoutRtti", 1, NoRttiClass, 0,
                   "Register class into the factory, class name: TKMObject"),
        ClassEvent("RegisterNoClass", 1, nullptr, 0, std::nullopt),
        ClassEvent("Unregister", 2, AdapterClass, 0,
                   "Unregister class from the factory, class name: "
                   "Kalmora_Log_CoreLibLogAdapter.TCoreLibLogAdapter."),
        ClassEvent("UnregisterNoClass", 2, nullptr, 0, std::nullopt),
        ClassEvent("CreateProtoType", 3, AdapterClass, 0,
                   "Factory create a object; Class name: "
                   "Kalmora_Log_CoreLibLogAdapter.TCoreLibLogAdapter; Life cycle: ProtoType;"),
        ClassEvent("CreateUnknownLifeCycle", 3, NoRttiClass, 3,
                   "Factory create a object; Class name: TKMObject; Life cycle: ;"),
        ClassEvent("CreateNoClass", 3, nullptr, 1, std::nullopt),
        ClassEvent("GetObjectSingleton", 4, NoRttiClass, 1,
                   "Get a object from factory; Class name: TKMObject; Life cycle: Singleton."),
        ClassEvent("GetObjectUnknownLifeCycle", 4, NoRttiClass, 3,
                   "Get a object from factory; Class name: TKMObject; Life cycle: ."),
        ClassEvent("GetObjectNoClass", 4, nullptr, 0, std::nullopt),
        ClassEvent("GetInterfaceSingletonByID", 5, AdapterClass, 2,
                   "Get a interface from factory; Class name: "
                   "Kalmora_Log_CoreLibLogAdapter.TCoreLibLogAdapter; Life cycle: SingletonByID."),
        ClassEvent("GetInterfaceNoClass", 5, nullptr, 2, std::nullopt)),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Three patterns cover the rows. Simple kinds add "; Value: ..." and drop that part when the value
// is null, so "Integer; Value: -42." becomes "Integer.". A class property names the class of the
// injected object, or stops after the type when there is none. Interface, method, array, record,
// dynamic array and unknown kinds end with the type name and no period. The Int64 row uses
// -9000000000, which does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    FactoryInjectProperty, AdapterMessages,
    ::testing::Values(
        Inject("NoPropInfo", nullptr, TVariant(int32_t(1)), false, "Factory inject a property."),
        Inject("Integer", TypeInfoInteger(), TVariant(int32_t(-42)), false,
               Prop("Integer; Value: -42.")),
        Inject("IntegerNull", TypeInfoInteger(), TVariant::Null(), false, Prop("Integer.")),
        Inject("Char", KindType(tkChar, "Char"), TVariant("c"), false, Prop("Char; Value: c.")),
        Inject("Enumeration", TypeInfoOf<TLogLevel>(), TVariant("lgWarn"), false,
               Prop("TLogLevel; Value: lgWarn.")),
        Inject("Boolean", TypeInfoBoolean(), TVariant(true), false, Prop("Boolean; Value: True.")),
        Inject("Float", TypeInfoDouble(), TVariant(1.5), false, Prop("Double; Value: 1.5.")),
        Inject("ShortString", KindType(tkString, "ShortString"), TVariant("s"), false,
               Prop("ShortString; Value: s.")),
        Inject("Set", TypeInfoOf<TCorelibLogCategorys>(), TVariant("[ccModuleLoadLog]"), false,
               Prop("TCorelibLogCategorys; Value: [ccModuleLoadLog].")),
        Inject("SetNull", TypeInfoOf<TCorelibLogCategorys>(), TVariant::Null(), false,
               Prop("TCorelibLogCategorys.")),
        Inject("WideChar", KindType(tkWChar, "WideChar"), TVariant("w"), false,
               Prop("WideChar; Value: w.")),
        Inject("String", TypeInfoString(), TVariant("logs/app.log"), false,
               Prop("string; Value: logs/app.log.")),
        Inject("StringNull", TypeInfoString(), TVariant::Null(), false, Prop("string.")),
        Inject("WideString", KindType(tkWString, "WideString"), TVariant("ws"), false,
               Prop("WideString; Value: ws.")),
        Inject("Variant", TypeInfoVariant(), TVariant(int64_t(7)), false,
               Prop("Variant; Value: 7.")),
        Inject("VariantNull", TypeInfoVariant(), TVariant::Null(), false, Prop("Variant.")),
        Inject("Int64", TypeInfoInt64(), TVariant(int64_t(-9000000000)), false,
               Prop("Int64; Value: -9000000000.")),
        Inject("ClassWithObject", MakeClassTypeInfo(TProbeObject::StaticClass()), TVariant(), true,
               Prop("TProbeObject; Clasee: ProbeUnit.TProbeObject.")),
        Inject("ClassWithoutObject", MakeClassTypeInfo(TProbeObject::StaticClass()), TVariant(),
               false, Prop("TProbeObject.")),
        Inject("Interface", TypeInfoOf<TIntfPtr<ILogger>>(), TVariant(), true, Prop("ILogger")),
        Inject("Method", KindType(tkMethod, "TNotifyEvent"), TVariant(), false,
               Prop("TNotifyEvent")),
        Inject("Array", KindType(tkArray, "TArr"), TVariant(), false, Prop("TArr")),
        Inject("Record", KindType(tkRecord, "TRec"), TVariant(), false, Prop("TRec")),
        Inject("DynArray", KindType(tkDynArray, "TDyn"), TVariant(), false, Prop("TDyn")),
        Inject("UnknownKind", KindType(tkUnknown, "TNone"), TVariant(int32_t(1)), false,
               Prop("TNone"))),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Index -1 is not treated as an error: the message is still written for an item without a
// collection or with an unknown key. Only an unknown action suppresses it.
INSTANTIATE_TEST_SUITE_P(
    FactoryCollections, AdapterMessages,
    ::testing::Values(
        Collection("Add", 1, 0, "Factory add a item into Collection. Index: 1."),
        Collection("Insert", 0, 1, "Factory insert a item into Collection. Index: 0."),
        Collection("NoCollection", -1, 0, "Factory add a item into Collection. Index: -1."),
        Collection("UnknownAction", 0, 2, std::nullopt),
        KMCollection("KMAdd", "gamma", true, 0, "Factory add a item into KMCollection. Index: 2."),
        KMCollection("KMInsert", "alpha", true, 1,
                     "Factory insert a item into KMCollection. Index: 0."),
        KMCollection("KMKeyNotFound", "delta", true, 0,
                     "Factory add a item into KMCollection. Index: -1."),
        KMCollection("KMNoCollection", "alpha", false, 0,
                     "Factory add a item into KMCollection. Index: -1."),
        KMCollection("KMUnknownAction", "alpha", true, 2, std::nullopt)),
    [](const auto& Info) { return std::string(Info.param.Name); });

// For strings the value itself is printed, for objects the class name, and for interfaces just the
// index.
INSTANTIATE_TEST_SUITE_P(
    FactoryLists, AdapterMessages,
    ::testing::Values(
        List("StringAdd", 9, 1, 3, "Factory add a string item into list. Index: 3; Value: x=1."),
        List("StringInsertNegative", 9, 2, -1,
             "Factory insert a string item into list. Index: -1; Value: x=1."),
        List("StringActionZero", 9, 0, 0, std::nullopt),
        List("ObjectAdd", 10, 1, 0,
             "Factory add a object item into list. Index: 0; Class name: TProbeObject."),
        List("ObjectInsert", 10, 2, 5,
             "Factory insert a object item into list. Index: 5; Class name: TProbeObject."),
        List("ObjectActionThree", 10, 3, 0, std::nullopt),
        List("InterfaceAdd", 11, 1, 2, "Factory add a interface item into list. Index: 2."),
        List("InterfaceInsert", 11, 2, 0, "Factory insert a interface item into list. Index: 0."),
        List("InterfaceActionZero", 11, 0, 0, std::nullopt)),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Factory and service errors: levels and exceptions

struct ErrorCase {
  const char* Name;
  bool ThreadPool;  // else the async invoker; ignored for factory errors
  TLogLevel Level;
  // Read by the service error suite only, since a factory error event has no message argument. An
  // empty text makes the adapter look further, first at the exception and then at a fixed text.
  const char* Msg;
  const char* ExceptionMessage;  // none: no exception object
  const char* Expected;
  // Whether the record should hold the exception object itself. This is separate from the text,
  // which may quote the exception even when the object is not attached.
  bool CarriesException;
  friend void PrintTo(const ErrorCase& C, std::ostream* Os) { *Os << C.Name; }
};

class AdapterFactoryError : public AdapterTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(AdapterFactoryError, WritesTextAndAttachesTheExceptionFromError) {
  const ErrorCase& c = GetParam();
  AttachLogger();
  // The level configured for the kind decides both the level of the record and, for factory
  // errors, whether the exception is attached.
  Obj().SetLevel(ccFactoryErrorLog, c.Level);
  Adapter->Initialize();
  // Holds the exception for the whole test, so that its address can still be compared with the one
  // in the record after the raise.
  std::optional<EFactoryError> e;
  // The code -7 is fixed and turns up in the expected text; a negative number also shows that the
  // sign is kept.
  if (c.ExceptionMessage) e.emplace(c.ExceptionMessage, -7);
  FakeEvent(Host().Factory()->Events[0])
      .Raise<TFactoryErrorProc>(Host().Factory()->AsKMInterface(), e ? &*e : nullptr);
  std::vector<TRecordedEntry> entries = Log().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Message, c.Expected);
  EXPECT_EQ(entries[0].Level, c.Level);
  // Compares addresses: the adapter has to pass on the same exception object. It does so at
  // lgError and lgFatal; at lgWarn, lgInfo and lgDebug the record has the full text but no
  // exception.
  EXPECT_EQ(entries[0].E, c.CarriesException ? &*e : nullptr);
  EXPECT_EQ(entries[0].OwnerClass, TFakeFactory::StaticClass());
}

constexpr const char* kWithException =
    "Factory error; Exception class: EFactoryError; Epception code: -7; Exception message: "
    "no such class";

INSTANTIATE_TEST_SUITE_P(Table, AdapterFactoryError,
                         ::testing::Values(ErrorCase{"NoExceptionAtError", false, lgError, "",
                                                     nullptr, "Factory error;", false},
                                           ErrorCase{"ExceptionAtError", false, lgError, "",
                                                     "no such class", kWithException, true},
                                           ErrorCase{"ExceptionAtFatal", false, lgFatal, "",
                                                     "no such class", kWithException, true},
                                           ErrorCase{"ExceptionAtWarnOnlyText", false, lgWarn, "",
                                                     "no such class", kWithException, false},
                                           ErrorCase{"ExceptionAtInfoOnlyText", false, lgInfo, "",
                                                     "no such class", kWithException, false},
                                           ErrorCase{"ExceptionAtDebugOnlyText", false, lgDebug, "",
                                                     "no such class", kWithException, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

class AdapterServiceError : public AdapterTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(AdapterServiceError, WritesTextWithTheExceptionAtEveryLevel) {
  const ErrorCase& c = GetParam();
  AttachLogger();
  // Both kinds are outside the default set, so without this line no row would write anything.
  Obj().SetLogCategory(TCorelibLogCategorys{ccThreadPoolError, ccAsyncInvokerError});
  Obj().SetLevel(c.ThreadPool ? ccThreadPoolError : ccAsyncInvokerError, c.Level);
  Adapter->Initialize();
  std::optional<Exception> e;
  if (c.ExceptionMessage) e.emplace(c.ExceptionMessage);
  // The casts bring the two unrelated fakes to their common base class, because both branches of a
  // conditional expression need one type.
  TKMInterfacedObject* source = c.ThreadPool ? static_cast<TKMInterfacedObject*>(Host().Pool())
                                             : static_cast<TKMInterfacedObject*>(Host().Invoker());
  TIntfPtr<IEvent> event = c.ThreadPool ? Host().Pool()->OnError : Host().Invoker()->OnError;
  FakeEvent(event).Raise<TServiceErrorProc>(source->AsKMInterface(), std::string(c.Msg),
                                            e ? &*e : nullptr);
  std::vector<TRecordedEntry> entries = Log().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Message, c.Expected);
  EXPECT_EQ(entries[0].Level, c.Level);
  // Service errors attach the exception at whatever level is configured, even lgDebug, where a
  // factory error would write text alone.
  EXPECT_EQ(entries[0].E, c.CarriesException ? &*e : nullptr);
  EXPECT_EQ(entries[0].OwnerClass, source->ClassType());
}

// The text is chosen in order: the event's message if it is not empty, else the exception's
// message, else a fixed text naming the service. "worker died" thus wins over "inner". An
// exception whose message is empty still counts as present, so PoolEmptyExceptionMessage expects
// an empty text and not "ThreadPool error.".
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterServiceError,
    ::testing::Values(
        ErrorCase{"PoolMsgWins", true, lgError, "worker died", "inner", "worker died", true},
        ErrorCase{"PoolExceptionMessage", true, lgWarn, "", "inner", "inner", true},
        ErrorCase{"PoolEmptyExceptionMessage", true, lgDebug, "", "", "", true},
        ErrorCase{"PoolNothing", true, lgError, "", nullptr, "ThreadPool error.", false},
        ErrorCase{"InvokerMsgWithoutException", false, lgInfo, "late", nullptr, "late", false},
        ErrorCase{"InvokerExceptionMessage", false, lgFatal, "", "gone", "gone", true},
        ErrorCase{"InvokerNothing", false, lgError, "", nullptr, "AsyncInvoker error.", false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Switching and levels per kind

TEST_F(AdapterTest, ServiceErrorsSilentUntilSwitchedOn) {
  AttachLogger();
  Adapter->Initialize();
  FakeEvent(Host().Pool()->OnError)
      .Raise<TServiceErrorProc>(Host().Pool()->AsKMInterface(), std::string("x"),
                                static_cast<Exception*>(nullptr));
  FakeEvent(Host().Invoker()->OnError)
      .Raise<TServiceErrorProc>(Host().Invoker()->AsKMInterface(), std::string("y"),
                                static_cast<Exception*>(nullptr));
  EXPECT_TRUE(Log().Entries().empty());
  EXPECT_EQ(Log().OwnerClassChanges(), 0u);
}

TEST_F(AdapterTest, EachKindIsSwitchedAndLevelledByItself) {
  AttachLogger();
  // Raises the level of the file event alone. The stream event, raised first below, must still be
  // recorded at lgDebug.
  Obj().SetLevel(ccConfigFileLoadLog, lgInfo);
  Adapter->Initialize();
  TRaise r{Host()};
  r.ConfigEvent(1).Raise<TConfigLoadStreamProc>(r.Config(), static_cast<std::istream*>(nullptr),
                                                true);
  r.ConfigEvent(0).Raise<TConfigLoadFileProc>(r.Config(), std::string("a"), true);
  std::vector<TRecordedEntry> entries = Log().Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Level, lgDebug);
  EXPECT_EQ(entries[1].Level, lgInfo);
  // Works on a copy: Exclude changes the local set, and the adapter follows once SetLogCategory
  // stores it. No new Initialize is needed, because the set is consulted when an event arrives.
  TCorelibLogCategorys kinds = Obj().GetLogCategory();
  kinds.Exclude(ccConfigStreamLoadLog);
  Obj().SetLogCategory(kinds);
  // Empties the recording so that the final comparison sees the second round alone.
  Log().Clear();
  r.ConfigEvent(1).Raise<TConfigLoadStreamProc>(r.Config(), static_cast<std::istream*>(nullptr),
                                                true);
  r.ConfigEvent(0).Raise<TConfigLoadFileProc>(r.Config(), std::string("a"), true);
  EXPECT_EQ(Log().Messages(), std::vector<std::string>{"Load config file \"a\"; Encrypt: True."});
}

TEST_F(AdapterTest, LevelTheLoggerDropsWritesNothingAndKeepsTheOwnerClass) {
  AttachLogger(kErrorFatal);
  Logger->SetOwnerClass(TProbeObject::StaticClass());
  // Resets the recording after the owner class was set by hand, so that the change count checked
  // below covers the event alone.
  Log().Clear();
  Adapter->Initialize();
  TRaise r{Host()};
  r.ModuleEvent(0).Raise<TModuleEventProc>(r.Modules(), std::string("m"), uintptr_t(1));
  EXPECT_TRUE(Log().Entries().empty());
  EXPECT_EQ(Log().OwnerClassChanges(), 0u);
  EXPECT_EQ(Logger->GetOwnerClass(), TProbeObject::StaticClass());
}

TEST_F(AdapterTest, EmptyCategoryAndNoLoggerSilenceEveryHandler) {
  // Subscribes before any logger exists. The handlers look at the logger when an event arrives, so
  // one attached later takes effect without subscribing again.
  Adapter->Initialize();
  // Raises a sample from every group of the host except the services: all four module events, one
  // config event, two factory events and a real clearing of the interface store.
  auto raiseAll = [&] {
    TRaise r{Host()};
    for (int i = 0; i < 4; ++i)
      r.ModuleEvent(i).Raise<TModuleEventProc>(r.Modules(), std::string("m"), uintptr_t(1));
    r.ConfigEvent(0).Raise<TConfigLoadFileProc>(r.Config(), std::string("a"), true);
    r.FactoryEvent(0).Raise<TFactoryErrorProc>(r.Factory(), static_cast<EFactoryError*>(nullptr));
    r.FactoryEvent(1).Raise<TFactoryClassProc>(r.Factory(), T::StaticClass());
    Host().Context()->InterfacesObj()->Clear();
  };
  raiseAll();  // no logger: nothing happens, nothing raises
  AttachLogger();
  // An empty set silences the adapter although a logger that accepts every level is attached.
  Obj().SetLogCategory(TCorelibLogCategorys());
  raiseAll();
  EXPECT_TRUE(Log().Entries().empty());
  EXPECT_EQ(Log().OwnerClassChanges(), 0u);
}

TEST_F(AdapterTest, EventWithoutSenderWritesWithoutOwnerClass) {
  AttachLogger();
  Logger->SetOwnerClass(TProbeObject::StaticClass());
  // Calls the handler directly, since it is the null sender that matters here. The message is
  // still written, and the probe class set before is replaced by null, so a record is not credited
  // to an earlier sender.
  Obj().RecordContextValuesClear(nullptr);
  std::vector<TRecordedEntry> entries = Log().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].OwnerClass, nullptr);
  EXPECT_EQ(Logger->GetOwnerClass(), nullptr);
}

TEST_F(AdapterTest, LevelOutsideTheFiveWritesNothing) {
  AttachLogger();
  // LogMessage is called directly and so skips the CanLog check the handlers make. With an unknown
  // level nothing is written, yet the logger's owner class has already been set to the sender's
  // class.
  Obj().LogMessage(Probe(), TLogLevel(5), "x");
  EXPECT_TRUE(Log().Entries().empty());
  EXPECT_EQ(Logger->GetOwnerClass(), TProbeObject::StaticClass());
}

// Two hosts' sources raise at once through one logger: each record names its own sender, even
// though the two threads keep changing the logger's owner class under each other.
TEST_F(AdapterTest, ConcurrentSendersEachGetTheirOwnClass) {
  AttachLogger();
  Adapter->Initialize();
  constexpr int kRounds = 2000;
  // Shared by both threads; it holds just the host reference, and the two threads raise events of
  // different sources.
  TRaise r{Host()};
  std::thread config([&] {
    for (int i = 0; i < kRounds; ++i)
      r.ConfigEvent(0).Raise<TConfigLoadFileProc>(r.Config(), std::string("c"), false);
  });
  std::thread modules([&] {
    for (int i = 0; i < kRounds; ++i)
      r.ModuleEvent(0).Raise<TModuleEventProc>(r.Modules(), std::string("m"), uintptr_t(1));
  });
  config.join();
  modules.join();
  std::vector<TRecordedEntry> entries = Log().Entries();
  // All 2 * 2000 = 4000 records must arrive; a lost one would point to a race in the logging path.
  ASSERT_EQ(entries.size(), size_t(2 * kRounds));
  for (const TRecordedEntry& e : entries) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // text identifies the thread that raised the event, and the owner class must agree with it.
    const bool fromConfig = e.Message.rfind("Load config", 0) == 0;
    ASSERT_EQ(e.OwnerClass, fromConfig ? ConfigClass() : ModulesClass()) << e.Message;
  }
}

// The same through the real logger: the logger's owner class is one value shared by both
// threads, yet every record that reaches the appender names the class of its own sender.
TEST_F(AdapterTest, ConcurrentSendersThroughARealLogger) {
  TIntfPtr<ILogger> logger = MakeInterfaced<ILogger, TLogger>();
  // Opens the logger to every level, because the events raised here are logged at lgDebug.
  logger->SetLogCategory(kAllLevels);
  TIntfPtr<IAppender> appender = coretest::NewRecordingAppender();
  logger->AddAppender("all", appender.Get());
  Obj().SetLogger(logger);
  Adapter->Initialize();
  constexpr int kRounds = 2000;
  TRaise r{Host()};
  std::thread config([&] {
    for (int i = 0; i < kRounds; ++i)
      r.ConfigEvent(0).Raise<TConfigLoadFileProc>(r.Config(), std::string("c"), false);
  });
  std::thread modules([&] {
    for (int i = 0; i < kRounds; ++i)
      r.ModuleEvent(0).Raise<TModuleEventProc>(r.Modules(), std::string("m"), uintptr_t(1));
  });
  config.join();
  modules.join();
  // Read after both threads have been joined, so the recording no longer changes while it is
  // examined.
  const std::vector<coretest::TSeenRecord> seen = coretest::AsRecording(appender)->Seen();
  ASSERT_EQ(seen.size(), size_t(2 * kRounds));
  for (const coretest::TSeenRecord& e : seen) {
    const bool fromConfig = e.Message.rfind("Load config", 0) == 0;
    ASSERT_EQ(e.OwnerClass, fromConfig ? ConfigClass() : ModulesClass()) << e.Message;
  }
  // The logger keeps the owner class that was set last.
  TClass last = logger->GetOwnerClass();
  // Which thread writes last depends on scheduling, so either class is accepted; null or another
  // class is not.
  EXPECT_TRUE(last == ConfigClass() || last == ModulesClass());
  // Called explicitly so that clearing the owner class is also checked on the real logger, while
  // the local reference still holds it.
  Adapter->Finalize();
  EXPECT_EQ(logger->GetOwnerClass(), nullptr);
}

}  // namespace
