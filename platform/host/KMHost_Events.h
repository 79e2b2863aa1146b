// KMHost_Events: the host's multicast event. Subscriptions are (code, data) pairs compared by
// both; every host event is listed process-wide so that the handlers of a module being
// unloaded can be withdrawn before its code goes away.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/Kalmora_Common_Invokable.h"
#include "platform/host/KMHost.h"

inline namespace kmhost {

// The address span of an unloaded module's image.
struct TAddressRange {
  uintptr_t Low = 0;
  uintptr_t High = 0;
  bool Contains(const void* P) const { return uintptr_t(P) >= Low && uintptr_t(P) < High; }
};

// Threading: Add, Remove and Snapshot take the event's own mutex only; raising works on a
// snapshot, outside it, so a handler may add or remove subscriptions of the same event. Remove
// waits for the raises on other threads that began before it (their snapshot may hold the
// handler), never for one on its own thread, which may be the very handler removing itself.
class TKMEvent : public TKMImplements<TKMEvent, TKMInvokableInterfacedObject, IEvent> {
 public:
  TKMEvent();
  ~TKMEvent() override;
  static TClass StaticClass();

  void Add(TMethod Handler) override;
  void Remove(TMethod Handler) override;
  int32_t GetCount() override;

  std::vector<TMethod> Snapshot();
  // A raise begins with the snapshot it calls and ends when its last handler has returned.
  std::vector<TMethod> BeginRaise(uint64_t& Epoch);
  void EndRaise(uint64_t Epoch);
  // The host event behind an IEvent, or none when Event is somebody else's.
  static TKMEvent* FromInterface(IEvent* Event);
  // Withdraws, from every host event, the handlers whose code lies in Range.
  static void RemoveHandlersIn(TAddressRange Range);

 private:
  struct TActiveRaise {
    uint64_t Epoch;
    uint32_t ThreadId;
  };
  bool RaiseOfOtherThreadBefore(uint64_t Epoch, uint32_t Self) const;

  std::mutex FMutex;
  std::condition_variable FRaiseEnded;
  std::vector<TMethod> FHandlers;
  std::vector<TActiveRaise> FActiveRaises;
  uint64_t FNextEpoch = 0;
  TKMEvent* FPrevEvent = nullptr;  // the process-wide list of host events
  TKMEvent* FNextEvent = nullptr;
};

// A new host event, with its counted reference.
TIntfPtr<IEvent> NewEvent();

}  // namespace kmhost
