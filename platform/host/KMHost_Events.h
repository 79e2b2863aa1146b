// KMHost_Events: the host's multicast event. Subscriptions are (code, data) pairs compared by
// both; every host event is listed process-wide so that the handlers of a module being
// unloaded can be withdrawn before its code goes away.
#pragma once
#include <mutex>
#include <vector>

#include "common/Kalmora_Common_Invokable.h"
#include "platform/host/KMHost.h"

// The address span of an unloaded module's image.
struct TAddressRange {
  uintptr_t Low = 0;
  uintptr_t High = 0;
  bool Contains(const void* P) const { return uintptr_t(P) >= Low && uintptr_t(P) < High; }
};

// Threading: Add, Remove and Snapshot take the event's own mutex only; raising works on a
// snapshot, outside it, so a handler may add or remove subscriptions of the same event.
class TKMEvent : public TKMImplements<TKMEvent, TKMInvokableInterfacedObject, IEvent> {
 public:
  TKMEvent();
  ~TKMEvent() override;
  static TClass StaticClass();

  void Add(TMethod Handler) override;
  void Remove(TMethod Handler) override;
  int32_t GetCount() override;

  std::vector<TMethod> Snapshot();
  // The host event behind an IEvent, or none when Event is somebody else's.
  static TKMEvent* FromInterface(IEvent* Event);
  // Withdraws, from every host event, the handlers whose code lies in Range.
  static void RemoveHandlersIn(TAddressRange Range);

 private:
  std::mutex FMutex;
  std::vector<TMethod> FHandlers;
  TKMEvent* FPrevEvent = nullptr;  // the process-wide list of host events
  TKMEvent* FNextEvent = nullptr;
};

// A new host event, with its counted reference.
TIntfPtr<IEvent> NewEvent();
