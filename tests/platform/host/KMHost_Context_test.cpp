/*
 * Exercises the host context's stores for values, objects and interfaces. Handlers subscribed to a
 * store's change and clear events write lines into a TLog, and look into the store while the event
 * is running to show what it holds at that moment. In the expected lines change code 0 is a new
 * key, 1 a key put again and 2 a removal. ExpectedSender and Store must be set before the first
 * change, since the handlers use both.
 */
#include "platform/host/KMHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/SlotCall.h"

namespace {

struct TLog {
  std::vector<std::string> Lines;
  IKMInterface* ExpectedSender = nullptr;
  IKMInterface* Store = nullptr;  // to look at the store from inside a handler
};

// A wrong sender adds a line of its own, so the comparison at the end of the test fails without
// the handler having to stop.
void Sender(TLog* L, IKMInterface* S) {
  if (S != L->ExpectedSender) L->Lines.push_back("wrong sender");
}

// Store must really be a value store here, as the cast is unchecked. The part after "now" is read
// back from the store: "2 a=2 now 2" for a removal means the entry is still there while the event
// runs.
void ValueChange(void* Self, IKMInterface* S, uint8_t Change, const std::string& Key,
                 const std::string& Value) {
  auto* l = static_cast<TLog*>(Self);
  Sender(l, S);
  auto* store = static_cast<IContextValues*>(l->Store);
  l->Lines.push_back(std::to_string(Change) + " " + Key + "=" + Value + " now " +
                     (store->Contains(Key) ? store->Get(Key) : "-"));
}
// A null object is printed as nil instead of being asked for its class name. "held" means the
// store returns this same pointer during the event.
void ObjectChange(void* Self, IKMInterface* S, uint8_t Change, const std::string& Key,
                  TObject* Obj) {
  auto* l = static_cast<TLog*>(Self);
  Sender(l, S);
  auto* store = static_cast<IContextObjects*>(l->Store);
  l->Lines.push_back(std::to_string(Change) + " " + Key + "=" + (Obj ? Obj->ClassName() : "nil") +
                     (store->Get(Key) == Obj ? " held" : " not held"));
}
// The reference returned by Get is a temporary that ends with the statement, so the look-up leaves
// no extra count for the reference count checks in the test.
void InterfaceChange(void* Self, IKMInterface* S, uint8_t Change, const std::string& Key,
                     IInterface* Intf) {
  auto* l = static_cast<TLog*>(Self);
  Sender(l, S);
  auto* store = static_cast<IContextInterfaces*>(l->Store);
  l->Lines.push_back(std::to_string(Change) + " " + Key + (Intf ? " intf" : " nil") +
                     (store->Get(Key).Get() == Intf ? " held" : " not held"));
}
void Cleared(void* Self, IKMInterface* S) {
  auto* l = static_cast<TLog*>(Self);
  Sender(l, S);
  l->Lines.push_back("clear");
}

TEST(HostContext, ValuesRaiseAddedModifiedDeletingAndClear) {
  TKMHost host;
  TIntfPtr<IContextValues> values = CallSlot<TIntfPtr<IContextValues>>(host.Context(), 7);
  TLog log;
  log.ExpectedSender = values.Get();
  log.Store = values.Get();
  values->GetOnChange()->Add(MakeMethod<TContextValueProc>(&ValueChange, &log));
  values->GetOnClear()->Add(MakeMethod<TNotifyEventProc>(&Cleared, &log));
  // The first Put of "a" gives change 0 and the second gives change 1, with the new value already
  // readable in both events.
  CallSlot<void>(values.Get(), 10, std::string("a"), std::string("1"));
  values->Put("a", "2");
  values->Put("b", "3");
  EXPECT_EQ(CallSlot<int32_t>(values.Get(), 7), 2);
  EXPECT_TRUE(CallSlot<bool>(values.Get(), 8, std::string("a")));
  // Keys are compared with regard to case: "a" is held, "A" is not.
  EXPECT_FALSE(values->Contains("A"));
  EXPECT_EQ(CallSlot<std::string>(values.Get(), 9, std::string("a")), "2");
  EXPECT_EQ(values->Get("missing"), "");
  CallSlot<void>(values.Get(), 11, std::string("a"));
  // Removing an absent key raises nothing, so no line for it appears below.
  values->Remove("missing");
  // "b" is still held here, yet the expected lines show a single clear and no change 2 for it.
  CallSlot<void>(values.Get(), 12);
  EXPECT_EQ(values->GetCount(), 0);
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"0 a=1 now 1", "1 a=2 now 2", "0 b=3 now 3",
                                                 "2 a=2 now 2", "clear"}));
}

TEST(HostContext, ObjectsAreHeldNotOwned) {
  TKMHost host;
  TIntfPtr<IContextObjects> objects = host.Context()->GetObjects();
  // Slot 8 and GetObjects must give the same store, not two separate ones.
  EXPECT_EQ(CallSlot<TIntfPtr<IContextObjects>>(host.Context(), 8).Get(), objects.Get());
  TLog log;
  log.ExpectedSender = objects.Get();
  log.Store = objects.Get();
  objects->GetOnChange()->Add(MakeMethod<TContextObjectProc>(&ObjectChange, &log));
  objects->GetOnClear()->Add(MakeMethod<TNotifyEventProc>(&Cleared, &log));
  TObject plain;
  objects->Put("o", &plain);
  // Putting the same pointer again still counts as a modification and reports change 1.
  objects->Put("o", &plain);
  EXPECT_EQ(objects->Get("o"), &plain);
  EXPECT_EQ(objects->Get("x"), nullptr);
  objects->Remove("o");
  objects->Put("p", &plain);
  objects->Clear();
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"0 o=TObject held", "1 o=TObject held",
                                                 "2 o=TObject held", "0 p=TObject held", "clear"}));
}  // plain outlives the store's entry: the store never frees it

TEST(HostContext, InterfacesAreCountedUntilRemovedOrCleared) {
  TKMHost host;
  TIntfPtr<IContextInterfaces> intfs = CallSlot<TIntfPtr<IContextInterfaces>>(host.Context(), 9);
  TLog log;
  log.ExpectedSender = intfs.Get();
  log.Store = intfs.Get();
  intfs->GetOnChange()->Add(MakeMethod<TContextInterfaceProc>(&InterfaceChange, &log));
  intfs->GetOnClear()->Add(MakeMethod<TNotifyEventProc>(&Cleared, &log));
  IKMInterface* config = host.ConfigManager();
  // The count is taken as a baseline because other references to the config manager may exist; the
  // checks below look at differences from it.
  int32_t before = config->GetRefCount();
  intfs->Put("cfg", config);
  EXPECT_EQ(config->GetRefCount(), before + 1);
  EXPECT_EQ(intfs->Get("cfg").Get(), static_cast<IInterface*>(config));
  // Replacing an entry by the same interface must release the old reference as it takes the new
  // one, so the count stays at one above the baseline.
  intfs->Put("cfg", config);
  EXPECT_EQ(config->GetRefCount(), before + 1);
  intfs->Remove("cfg");
  EXPECT_EQ(config->GetRefCount(), before);
  intfs->Put("again", config);
  // Clear has to give back the reference of an entry that was not removed one by one.
  intfs->Clear();
  EXPECT_EQ(config->GetRefCount(), before);
  EXPECT_FALSE(intfs->Get("again"));
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"0 cfg intf held", "1 cfg intf held",
                                                 "2 cfg intf held", "0 again intf held", "clear"}));
}

}  // namespace
