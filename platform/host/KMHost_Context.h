// KMHost_Context: the application context and its three stores (values, objects not owned,
// counted interfaces), each raising OnChange (0 added, 1 modified, 2 deleting, before the
// entry goes) and OnClear (after the store is emptied).
#pragma once
#include <map>
#include <mutex>
#include <string>

#include "common/Kalmora_Common_Invokable.h"
#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Events.h"

inline namespace kmhost {

// Threading: a store's mutex guards its map only; events are raised outside it, so a handler
// may read or change the store. Keys compare case-sensitively.
template <class Self, class IStore, class TStored, class TProc>
class TKMContextStore : public TKMImplements<Self, TKMInvokableInterfacedObject, IStore> {
 public:
  // Both events exist from the start and are not replaced here, so the getters and the raising
  // code read them without the lock.
  TKMContextStore() : FOnChange(NewEvent()), FOnClear(NewEvent()) {}

  int32_t GetCount() override {
    std::lock_guard<std::mutex> lock(FMutex);
    return int32_t(FItems.size());
  }
  bool Contains(const std::string& Key) override {
    std::lock_guard<std::mutex> lock(FMutex);
    return FItems.count(Key) != 0;
  }
  void Remove(const std::string& Key) override {
    // The copy keeps the value at hand for the event, and a counted interface alive, after the
    // lock is let go.
    TStored old;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      auto it = FItems.find(Key);
      if (it == FItems.end()) return;
      old = it->second;
    }
    // The entry is still in the map while handlers run, so they can look it up. A missing key has
    // returned earlier and raises nothing.
    RaiseChange(2, Key, old);
    std::lock_guard<std::mutex> lock(FMutex);
    // Erased by key, since a handler may have changed the map and made the iterator invalid. If a
    // handler has removed the key already, this does nothing.
    FItems.erase(Key);
  }
  void Clear() override {
    // Takes over the entries and is destroyed after the event, outside the lock. Interfaces
    // released then can call back into the store without a deadlock.
    std::map<std::string, TStored> old;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      old.swap(FItems);
    }
    RaiseEvent<TNotifyEventProc>(FOnClear, Sender());
  }
  TIntfPtr<IEvent> GetOnChange() override { return FOnChange; }
  TIntfPtr<IEvent> GetOnClear() override { return FOnClear; }

 protected:
  // A missing key gives an empty string or a null pointer, just as a stored empty value does;
  // Contains tells the two apart.
  TStored Lookup(const std::string& Key) {
    std::lock_guard<std::mutex> lock(FMutex);
    auto it = FItems.find(Key);
    return it == FItems.end() ? TStored() : it->second;
  }
  void Store(const std::string& Key, const TStored& Value) {
    bool existed;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      // The insertion and the test for an earlier entry are one step under the lock. A first Put
      // of a key reports 0, a second one 1, even if the value is the same.
      auto [it, added] = FItems.insert_or_assign(Key, Value);
      existed = !added;
    }
    RaiseChange(existed ? 1 : 0, Key, Value);
  }

 private:
  IKMInterface* Sender() { return static_cast<IStore*>(this); }
  // These overloads turn the stored form into what the event passes: interfaces go out as plain
  // pointers, which the caller's copy keeps alive during the call.
  static const std::string& Arg(const std::string& V) { return V; }
  static TObject* Arg(TObject* V) { return V; }
  static IInterface* Arg(const TIntfPtr<IInterface>& V) { return V.Get(); }
  void RaiseChange(uint8_t Change, const std::string& Key, const TStored& Value) {
    RaiseEvent<TProc>(FOnChange, Sender(), Change, Key, Arg(Value));
  }

  std::mutex FMutex;
  std::map<std::string, TStored> FItems;
  TIntfPtr<IEvent> FOnChange;
  TIntfPtr<IEvent> FOnClear;
};

class TKMContextValues
    : public TKMContextStore<TKMContextValues, IContextValues, std::string, TContextValueProc> {
 public:
  ~TKMContextValues() override;
  static TClass StaticClass();
  std::string Get(const std::string& Key) override { return Lookup(Key); }
  void Put(const std::string& Key, const std::string& Value) override { Store(Key, Value); }
};

// Stores bare pointers and deletes none of them, so an object has to be removed here before it is
// destroyed.
class TKMContextObjects
    : public TKMContextStore<TKMContextObjects, IContextObjects, TObject*, TContextObjectProc> {
 public:
  ~TKMContextObjects() override;
  static TClass StaticClass();
  TObject* Get(const std::string& Key) override { return Lookup(Key); }
  void Put(const std::string& Key, TObject* Obj) override { Store(Key, Obj); }
};

class TKMContextInterfaces : public TKMContextStore<TKMContextInterfaces, IContextInterfaces,
                                                    TIntfPtr<IInterface>, TContextInterfaceProc> {
 public:
  ~TKMContextInterfaces() override;
  static TClass StaticClass();
  TIntfPtr<IInterface> Get(const std::string& Key) override { return Lookup(Key); }
  void Put(const std::string& Key, IInterface* Intf) override {
    // The pointer is wrapped in a counted one before it is stored, so the store holds its own
    // reference until the entry is replaced, removed or cleared.
    Store(Key, TIntfPtr<IInterface>(Intf));
  }
};

class TKMApplicationContext
    : public TKMImplements<TKMApplicationContext, TKMInvokableInterfacedObject,
                           IApplicationContext> {
 public:
  TKMApplicationContext();
  ~TKMApplicationContext() override;
  static TClass StaticClass();
  TIntfPtr<IContextValues> GetValues() override { return FValues; }
  TIntfPtr<IContextObjects> GetObjects() override { return FObjects; }
  TIntfPtr<IContextInterfaces> GetInterfaces() override { return FInterfaces; }

 private:
  TIntfPtr<IContextValues> FValues;
  TIntfPtr<IContextObjects> FObjects;
  TIntfPtr<IContextInterfaces> FInterfaces;
};

}  // namespace kmhost
