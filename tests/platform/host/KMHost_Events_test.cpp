/*
 * Tests the multicast events a host object hands out: the order of handlers, removal by equality,
 * changes made during a raise, exceptions, and removal from another thread. Handlers are plain
 * functions whose data pointer leads to a TRecorder, where they note their calls. The tests raise
 * the event themselves with RaiseEvent and compare the calls recorded. The last test uses a
 * handler that blocks, to hold a raise open while a second thread tries to remove it.
 */
#include "platform/host/KMHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SlotCall.h"

namespace {

struct TRecorder {
  std::vector<std::string> Calls;
  // Needed by RemovesItself alone; a test using that handler must set it before raising.
  IEvent* Event = nullptr;
};

void First(void* Self, IKMInterface*) {
  static_cast<TRecorder*>(Self)->Calls.push_back("first");
}
void Second(void* Self, IKMInterface*) {
  static_cast<TRecorder*>(Self)->Calls.push_back("second");
}
// Builds a new method from the same code and data instead of keeping the one that was added. That
// is enough, because subscriptions are matched by these two values.
void RemovesItself(void* Self, IKMInterface*) {
  auto* r = static_cast<TRecorder*>(Self);
  r->Calls.push_back("once");
  r->Event->Remove(MakeMethod<TNotifyEventProc>(&RemovesItself, Self));
}

// The event keeps the recorder's address, so the recorder has to live as long as the event may
// still be raised.
TMethod M(TNotifyEventProc Code, TRecorder& R) {
  return MakeMethod<TNotifyEventProc>(Code, &R);
}

// The host's events are reached through an IEvent that a host object hands out.
TIntfPtr<IEvent> NewHostEvent(TKMHost& Host) {
  // The factory raises this event with a class as argument, while the tests attach handlers of
  // another signature and raise it on their own. No class may be registered while such a handler
  // is attached.
  return Host.Factory()->GetOnRegisterClass();
}

TEST(HostEvents, HandlersRunInOrderAddedAndTwiceWhenAddedTwice) {
  TKMHost host;
  TIntfPtr<IEvent> event = NewHostEvent(host);
  TRecorder r;
  // Slots 7, 8 and 9 of an event are Add, Remove and GetCount.
  CallSlot<void>(event.Get(), 7, M(&Second, r));
  event->Add(M(&First, r));
  event->Add(M(&Second, r));
  EXPECT_EQ(CallSlot<int32_t>(event.Get(), 9), 3);
  RaiseEvent<TNotifyEventProc>(event, static_cast<IKMInterface*>(nullptr));
  EXPECT_EQ(r.Calls, (std::vector<std::string>{"second", "first", "second"}));
}

TEST(HostEvents, RemoveTakesTheFirstEqualSubscriptionByCodeAndData) {
  TKMHost host;
  TIntfPtr<IEvent> event = NewHostEvent(host);
  TRecorder a, b;
  event->Add(M(&First, a));
  event->Add(M(&First, b));
  event->Add(M(&Second, a));
  event->Add(M(&First, a));
  // The list is First/a, First/b, Second/a, First/a. Taking out the first entry leaves b's handler
  // and then Second before First for a; taking out the last one would leave them the other way
  // round.
  CallSlot<void>(event.Get(), 8, M(&First, a));  // the first of the two equal ones
  event->Remove(M(&Second, b));                  // same code, other data: none held
  event->Remove(MakeMethod<TNotifyEventProc>(&Second, nullptr));
  RaiseEvent<TNotifyEventProc>(event, static_cast<IKMInterface*>(nullptr));
  EXPECT_EQ(a.Calls, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(b.Calls, (std::vector<std::string>{"first"}));
  // Four were added and one was removed; the two removals that match nothing change nothing and
  // raise no error.
  EXPECT_EQ(EventHandlers(event.Get()).size(), 3u);
}

// The first raise must still reach Second although the handler before it has just left the list;
// stepping through the live list by index would skip it. The second raise then calls Second alone,
// which gives "once", "second", "second".
TEST(HostEvents, AHandlerMayRemoveItselfWhileRaised) {
  TKMHost host;
  TIntfPtr<IEvent> event = NewHostEvent(host);
  TRecorder r;
  r.Event = event.Get();
  event->Add(M(&RemovesItself, r));
  event->Add(M(&Second, r));
  RaiseEvent<TNotifyEventProc>(event, static_cast<IKMInterface*>(nullptr));
  RaiseEvent<TNotifyEventProc>(event, static_cast<IKMInterface*>(nullptr));
  EXPECT_EQ(r.Calls, (std::vector<std::string>{"once", "second", "second"}));
}

TEST(HostEvents, NilHandlersAreNotKept) {
  TKMHost host;
  TIntfPtr<IEvent> event = NewHostEvent(host);
  // A method counts as nil when its code is null, even if its data pointer is set.
  event->Add(TMethod{nullptr, &host});
  EXPECT_EQ(event->GetCount(), 0);
}

TEST(HostEvents, ForeignEventsHaveNoHandlersToRaise) {
  EXPECT_TRUE(EventHandlers(nullptr).empty());
  // Raising a null event has to return quietly, so callers need no check of their own.
  RaiseEvent<TNotifyEventProc>(static_cast<IEvent*>(nullptr), static_cast<IKMInterface*>(nullptr));
}

TEST(HostEvents, HandlerExceptionReachesTheRaiser) {
  TKMHost host;
  TIntfPtr<IEvent> event = NewHostEvent(host);
  // A lambda without captures converts to a plain function pointer, which is what a method's code
  // must be.
  event->Add(MakeMethod<TNotifyEventProc>(
      [](void*, IKMInterface*) { throw EInvalidOperation("handler failed"); }, nullptr));
  EXPECT_THROW(RaiseEvent<TNotifyEventProc>(event, static_cast<IKMInterface*>(nullptr)),
               EInvalidOperation);
}

TEST(HostEvents, EveryEventIsItsOwn) {
  TKMHost host;
  IFactory* f = host.Factory();
  // Plain pointers are kept after the counted references are gone, which relies on the factory
  // holding its events for as long as the host lives.
  std::vector<IEvent*> events;
  for (size_t slot = 8; slot <= 19; ++slot)
    events.push_back(CallSlot<TIntfPtr<IEvent>>(f, slot).Get());
  TRecorder r;
  // Index 3 is slot 11, as the list starts at slot 8. If two slots shared one event, a second
  // count of 1 would show up in the loop.
  events[3]->Add(M(&First, r));
  for (size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i]->GetCount(), i == 3 ? 1 : 0) << "slot " << i + 8;
}

}  // namespace

namespace {

// A handler that blocks until released, to hold a raise open on another thread.
struct TBlockingHandler {
  std::atomic<bool> Entered{false};
  std::atomic<bool> Release{false};
  // Hands out 1, 2 and so on, to show which of two threads got to its point first.
  std::atomic<int> Sequence{0};
  int FinishedAt = 0;
};

// Signals that it is running, waits for the release, and takes its sequence number as the very
// last step, so the number marks the end of the handler.
void Blocks(void* Self, IKMInterface*) {
  auto* h = static_cast<TBlockingHandler*>(Self);
  h->Entered = true;
  while (!h->Release) std::this_thread::yield();
  h->FinishedAt = ++h->Sequence;
}

// Once Remove has returned, the caller may destroy the handler's data, so Remove must not return
// while another thread is still inside that handler.
TEST(HostEvents, RemoveOnAnotherThreadWaitsForTheRaiseThatHoldsTheHandler) {
  TKMHost host;
  TIntfPtr<IEvent> event = NewHostEvent(host);
  TBlockingHandler h;
  TMethod m = MakeMethod<TNotifyEventProc>(&Blocks, &h);
  event->Add(m);
  std::thread raiser([&] { RaiseEvent<TNotifyEventProc>(event, nullptr); });
  while (!h.Entered) std::this_thread::yield();
  int removedAt = 0;
  std::thread remover([&] {
    event->Remove(m);
    removedAt = ++h.Sequence;
  });
  // Gives the remover time to reach Remove while the handler is still blocked. A Remove that did
  // not wait would then take number 1 ahead of the handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.Release = true;
  raiser.join();
  remover.join();
  // Expected are 1 for the handler and 2 for the removal. Both are plain ints, and reading them
  // here is in order because the two threads have been joined.
  EXPECT_LT(h.FinishedAt, removedAt);
  EXPECT_EQ(event->GetCount(), 0);
}

}  // namespace
