/*
 * Checks the thread pool and async invoker of a started two-thread host: queued work, error events
 * and callbacks that wait on an event. Tests hand the pool a function with a pointer to a local
 * record, and a promise in that record wakes the test thread once the worker has got there. Since
 * the records live on the test's stack, a test has to wait for the worker before it returns. Some
 * calls go by slot number through CallSlot, others through the typed interface.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/KMHost.h"
#include "tests/support/SlotCall.h"

namespace {

class HostPool : public ::testing::Test {
 protected:
  // Runs while the fixture is being constructed, before Host exists, so it must not touch Host or
  // Pool.
  THostOptions Options() {
    THostOptions o;
    o.ThreadCount = 2;
    return o;
  }
  void SetUp() override { Host.Start(); }
  TKMHost Host{Options()};
  IThreadPool* Pool = Host.ThreadPool();
};

// Subscribes to an error event for its lifetime; the removal waits for a raise still running
// on a worker, so the handler never touches this object once the test's scope has ended.
struct TErrors {
  std::mutex Mutex;
  std::vector<std::string> Lines;
  std::promise<void> Reported;
  IKMInterface* Sender = nullptr;
  TIntfPtr<IEvent> Event;
  // Sender and Event are stored before the handler is added, because a worker may raise the event
  // as soon as Add has run, and Record compares against Sender.
  void Subscribe(IKMInterface* S, TIntfPtr<IEvent> E) {
    Sender = S;
    Event = std::move(E);
    Event->Add(Handler());
  }
  ~TErrors() {
    if (Event) Event->Remove(Handler());
  }
  // Gives the same function and object pair each time, so Remove in the destructor names the
  // handler that Subscribe added.
  TMethod Handler() { return MakeMethod<TServiceErrorProc>(&TErrors::Record, this); }
  // Turns a raise into one line, such as "bad value / EConvertError", or "plain / none" when no
  // Exception object comes with it. An unexpected sender adds a suffix that makes the test's
  // comparison fail.
  static void Record(void* Self, IKMInterface* S, const std::string& Msg, Exception* E) {
    auto* e = static_cast<TErrors*>(Self);
    std::lock_guard<std::mutex> lock(e->Mutex);
    e->Lines.push_back(Msg + (E ? " / " + E->ClassName() : " / none") +
                       (S == e->Sender ? "" : " / wrong sender"));
    // A second set_value on a promise throws, so only the first line sets it; that line is already
    // stored when the waiting test wakes.
    if (e->Lines.size() == 1) e->Reported.set_value();
  }
};

struct TWork {
  std::promise<uint32_t> Ran;
  static void Run(void* Self) { static_cast<TWork*>(Self)->Ran.set_value(GetCurrentThreadId()); }
};

TEST_F(HostPool, ThreadCountIsTheOption) {
  EXPECT_EQ(CallSlot<int32_t>(Pool, 7), 2);
}

TEST_F(HostPool, QueuedWorkRunsOnAWorker) {
  TWork work;
  auto ran = work.Ran.get_future();
  CallSlot<void>(Pool, 9, MakeMethod<TWorkProc>(&TWork::Run, &work));
  EXPECT_NE(ran.get(), GetCurrentThreadId());
}

struct TThrowCase {
  const char* Name;
  void (*Work)(void*);
  const char* Expected;
};

class HostPoolErrors : public HostPool, public ::testing::WithParamInterface<TThrowCase> {};

TEST_P(HostPoolErrors, FailingWorkIsReportedThroughOnError) {
  TErrors errors;
  errors.Subscribe(Pool, CallSlot<TIntfPtr<IEvent>>(Pool, 8));
  Pool->QueueWork(MakeMethod<TWorkProc>(GetParam().Work, nullptr));
  errors.Reported.get_future().wait();
  EXPECT_EQ(errors.Lines, (std::vector<std::string>{GetParam().Expected}));
}

TEST_P(HostPoolErrors, FailingInvocationIsReportedThroughTheInvokersOnError) {
  TErrors errors;
  IAsyncInvoker* invoker = Host.AsyncInvoker();
  errors.Subscribe(invoker, CallSlot<TIntfPtr<IEvent>>(invoker, 7));
  CallSlot<void>(invoker, 8, MakeMethod<TWorkProc>(GetParam().Work, nullptr));
  errors.Reported.get_future().wait();
  EXPECT_EQ(errors.Lines, (std::vector<std::string>{GetParam().Expected}));
}

// The cases differ in what reaches the handler: an EConvertError comes with its class name, a
// std::exception only with its text, and a thrown int with a fixed text and no object.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, HostPoolErrors,
    ::testing::Values(TThrowCase{"RunTime", [](void*) { throw EConvertError("bad value"); },
                                 "bad value / EConvertError"},
                      TThrowCase{"Standard", [](void*) { throw std::runtime_error("plain"); },
                                 "plain / none"},
                      TThrowCase{"Foreign", [](void*) { throw 42; }, "Unknown exception / none"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(HostPool, InvokerRunsWorkOnThePool) {
  TWork work;
  auto ran = work.Ran.get_future();
  Host.AsyncInvoker()->Invoke(MakeMethod<TWorkProc>(&TWork::Run, &work));
  EXPECT_NE(ran.get(), GetCurrentThreadId());
}

// A wait callback's record of its calls; StopAfter ends the registration from inside.
struct TWaiter {
  std::mutex Mutex;
  std::vector<std::string> Calls;
  std::vector<uint32_t> Threads;
  THandle Event = nullptr;
  int StopAfter = 1000;
  IThreadPool* Pool = nullptr;
  bool UnregisterInside = false;
  std::promise<void> Done;
  int DoneAfter = 1;
  std::promise<void> Entered;
  std::shared_future<void> Gate;

  TMethod Method() { return MakeMethod<TWaitCallbackProc>(&Call, this); }
  static void Call(void* Self, void* Param1, THandle Event, uint32_t Param3, bool& Stop) {
    auto* w = static_cast<TWaiter*>(Self);
    if (w->Gate.valid()) {
      w->Entered.set_value();
      w->Gate.wait();
    }
    // Comes before the lock and before the call is recorded, so Done is set only if UnregisterWait
    // has returned inside its own callback.
    if (w->UnregisterInside) w->Pool->UnregisterWait(w->Method());
    std::lock_guard<std::mutex> lock(w->Mutex);
    w->Calls.push_back(std::string(Param1 ? "param1 " : "") +
                       (Event == w->Event ? "event " : "? ") + std::to_string(Param3));
    w->Threads.push_back(GetCurrentThreadId());
    if (int(w->Calls.size()) >= w->StopAfter) Stop = true;
    // Compared with ==, since later calls must not set the promise again.
    if (int(w->Calls.size()) == w->DoneAfter) w->Done.set_value();
  }
};

TEST_F(HostPool, WaitCallbackRunsEachTimeTheEventIsSetUntilItStops) {
  TRtlEvent event;
  TWaiter waiter;
  waiter.Event = &event;
  waiter.StopAfter = 3;
  waiter.DoneAfter = 3;
  CallSlot<void>(Pool, 13, waiter.Method(), &event, INFINITE, uint32_t(0), uint32_t(0));
  auto done = waiter.Done.get_future();
  // Signals set before the wait has taken the last one can merge, so a fixed three might give
  // fewer than three calls; the thread keeps setting the event until the third call reports.
  std::thread setter([&] {
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      event.SetEvent();
  });
  setter.join();
  EXPECT_EQ(waiter.Calls, (std::vector<std::string>{"event 0", "event 0", "event 0"}));
  for (uint32_t id : waiter.Threads) EXPECT_NE(id, GetCurrentThreadId());
  // The registration has ended: a new signal stays for whoever waits next.
  event.SetEvent();
  EXPECT_EQ(event.WaitFor(10000), wrSignaled);
  CallSlot<void>(Pool, 21, waiter.Method());
}

TEST_F(HostPool, WaitCallbackIsCalledWhenTheTimeoutPasses) {
  TRtlEvent event;
  TWaiter waiter;
  waiter.Event = &event;
  waiter.StopAfter = 1;
  // The event is never set, so the call comes from the 5 ms timeout. Param3 is then 1, where a
  // signal gives 0, and StopAfter keeps the record to one line.
  Pool->RegisterWait(waiter.Method(), &event, 5, 0, 0);
  waiter.Done.get_future().wait();
  Pool->UnregisterWait(waiter.Method());  // waits for the call to be over
  EXPECT_EQ(waiter.Calls, (std::vector<std::string>{"event 1"}));
}

TEST_F(HostPool, UnregisterWaitWaitsForARunningCall) {
  TRtlEvent event;
  TWaiter waiter;
  waiter.Event = &event;
  std::promise<void> gate;
  waiter.Gate = gate.get_future().share();
  Pool->RegisterWait(waiter.Method(), &event, INFINITE, 0, 0);
  event.SetEvent();
  waiter.Entered.get_future().wait();
  std::atomic<bool> returned{false};
  std::thread unregister([&] {
    Pool->UnregisterWait(waiter.Method());
    returned = true;
  });
  // Gives UnregisterWait time to return too early. A thread that starts late only leaves the flag
  // false, so slowness cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);  // the call is still blocked on the gate
  gate.set_value();
  unregister.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(waiter.Calls.size(), 1u);  // finished before UnregisterWait returned
}

TEST_F(HostPool, UnregisterWaitFromInsideTheCallbackDoesNotDeadlock) {
  TRtlEvent event;
  TWaiter waiter;
  waiter.Event = &event;
  waiter.Pool = Pool;
  waiter.UnregisterInside = true;
  Pool->RegisterWait(waiter.Method(), &event, INFINITE, 0, 0);
  event.SetEvent();
  waiter.Done.get_future().wait();
  EXPECT_EQ(waiter.Calls.size(), 1u);
  event.SetEvent();
  EXPECT_EQ(event.WaitFor(10000), wrSignaled);
  Host.Stop();  // joins the wait thread that withdrew itself
}

TEST_F(HostPool, FailingWaitCallbackIsReportedAndKeepsItsRegistration) {
  TRtlEvent event;
  TErrors errors;
  errors.Subscribe(Pool, Pool->GetOnError());
  auto fails = [](void*, void*, THandle, uint32_t, bool&) { throw EConvertError("drain failed"); };
  // The plus turns the captureless lambda into a function pointer. The method is kept in m because
  // UnregisterWait has to be given the same one.
  TMethod m = MakeMethod<TWaitCallbackProc>(+fails, nullptr);
  Pool->RegisterWait(m, &event, INFINITE, 0, 0);
  event.SetEvent();
  errors.Reported.get_future().wait();
  Pool->UnregisterWait(m);
  EXPECT_EQ(errors.Lines.front(), "drain failed / EConvertError");
}

// The last call lets a drain deliver what its event announced before the pool goes.
TEST_F(HostPool, StoppingTheHostCallsEachWaitOnceMoreAndRunsQueuedWork) {
  // Never set in this test, so the single "event 0" expected below comes from Stop itself.
  TRtlEvent event;
  TWaiter waiter;
  waiter.Event = &event;
  Pool->RegisterWait(waiter.Method(), &event, INFINITE, 0, 0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i)
    Pool->QueueWork(
        MakeMethod<TWorkProc>([](void* C) { ++*static_cast<std::atomic<int>*>(C); }, &ran));
  Host.Stop();
  EXPECT_EQ(ran, 20);
  EXPECT_EQ(waiter.Calls, std::vector<std::string>{"event 0"});
  // The call is refused with an exception, so Run never gets to dereference its null argument.
  EXPECT_THROW(Pool->QueueWork(MakeMethod<TWorkProc>(&TWork::Run, nullptr)), EInvalidOperation);
}

}  // namespace
