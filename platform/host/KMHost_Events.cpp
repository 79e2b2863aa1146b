/*
 * Keeps each event's handlers in a list under its own mutex and hands every raise a copy of it.
 * TEventRaise brackets a raise with BeginRaise and EndRaise, which record its epoch and thread;
 * Remove uses those records to decide which raises to wait for. Constructor and destructor link
 * the event into a process-wide list that RemoveHandlersIn walks.
 */
#include "platform/host/KMHost_Events.h"

#include <algorithm>

inline namespace kmhost {

namespace {

// Every live host event, for RemoveHandlersIn: an intrusive list whose head is a plain
// pointer, so that it stays usable while the process exits (a module unloaded late may still
// destroy host objects then).
std::mutex gRegistryMutex;
TKMEvent* gFirstEvent = nullptr;

}  // namespace

TKMEvent::TKMEvent() {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  FNextEvent = gFirstEvent;
  if (gFirstEvent) gFirstEvent->FPrevEvent = this;
  gFirstEvent = this;
}

TKMEvent::~TKMEvent() {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  if (FPrevEvent)
    FPrevEvent->FNextEvent = FNextEvent;
  else
    gFirstEvent = FNextEvent;
  if (FNextEvent) FNextEvent->FPrevEvent = FPrevEvent;
}

TClass TKMEvent::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMEvent>("TKMEvent", TKMInvokableInterfacedObject::StaticClass(),
                              "KMHost_Events")
          .Creatable()
          .Implements<IEvent>()
          .Build();
  return &info;
}

// Duplicates are kept: a handler added twice is listed twice, and one Remove takes out the first
// entry only.
void TKMEvent::Add(TMethod Handler) {
  if (!Handler) return;
  std::lock_guard<std::mutex> lock(FMutex);
  FHandlers.push_back(Handler);
}

void TKMEvent::Remove(TMethod Handler) {
  std::unique_lock<std::mutex> lock(FMutex);
  auto it = std::find(FHandlers.begin(), FHandlers.end(), Handler);
  if (it == FHandlers.end()) return;
  FHandlers.erase(it);
  // Raises that begin from now on cannot see the handler; wait for the older ones.
  const uint64_t removedAt = FNextEpoch;
  const uint32_t self = GetCurrentThreadId();
  FRaiseEnded.wait(lock, [&] { return !RaiseOfOtherThreadBefore(removedAt, self); });
}

bool TKMEvent::RaiseOfOtherThreadBefore(uint64_t Epoch, uint32_t Self) const {
  return std::any_of(FActiveRaises.begin(), FActiveRaises.end(),
                     [&](const TActiveRaise& r) { return r.Epoch < Epoch && r.ThreadId != Self; });
}

std::vector<TMethod> TKMEvent::BeginRaise(uint64_t& Epoch) {
  std::lock_guard<std::mutex> lock(FMutex);
  Epoch = FNextEpoch++;
  FActiveRaises.push_back({Epoch, GetCurrentThreadId()});
  return FHandlers;
}

void TKMEvent::EndRaise(uint64_t Epoch) {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    std::erase_if(FActiveRaises, [Epoch](const TActiveRaise& r) { return r.Epoch == Epoch; });
  }
  FRaiseEnded.notify_all();
}

// An IEvent that is not a host event leaves FEvent null, so no raise is recorded and none is
// ended. Otherwise the destructor ends the raise even when a handler throws, without which Remove
// on another thread would wait forever.
TEventRaise::TEventRaise(IEvent* Event) : FEventRef(Event), FEvent(TKMEvent::FromInterface(Event)) {
  if (FEvent) FHandlers = FEvent->BeginRaise(FEpoch);
}

TEventRaise::~TEventRaise() {
  if (FEvent) FEvent->EndRaise(FEpoch);
}

int32_t TKMEvent::GetCount() {
  std::lock_guard<std::mutex> lock(FMutex);
  return int32_t(FHandlers.size());
}

std::vector<TMethod> TKMEvent::Snapshot() {
  std::lock_guard<std::mutex> lock(FMutex);
  return FHandlers;
}

// The class must match exactly, which makes the static_cast valid; an object of a derived class
// gives null too.
TKMEvent* TKMEvent::FromInterface(IEvent* Event) {
  if (!Event) return nullptr;
  TObject* obj = Event->GetObject();
  if (!obj || obj->ClassType() != StaticClass()) return nullptr;
  return static_cast<TKMEvent*>(obj);
}

// Lock order is the registry first, then an event's FMutex; code holding an FMutex must not take
// the registry. Entries are matched by code address alone, whatever their data.
void TKMEvent::RemoveHandlersIn(TAddressRange Range) {
  std::lock_guard<std::mutex> registry(gRegistryMutex);
  for (TKMEvent* event = gFirstEvent; event; event = event->FNextEvent) {
    std::lock_guard<std::mutex> lock(event->FMutex);
    std::erase_if(event->FHandlers, [Range](const TMethod& m) { return Range.Contains(m.Code); });
  }
}

TIntfPtr<IEvent> NewEvent() {
  return MakeInterfaced<IEvent, TKMEvent>();
}

std::vector<TMethod> EventHandlers(IEvent* Event) {
  TKMEvent* event = TKMEvent::FromInterface(Event);
  return event ? event->Snapshot() : std::vector<TMethod>();
}

}  // namespace kmhost
