#include "platform/host/KMHost_ThreadPool.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>

#include "platform/host/KMHost_CrashFlush.h"
#include "platform/host/KMHost_Events.h"

inline namespace kmhost {

namespace {
thread_local bool tPoolThread = false;
}  // namespace

// One wait registration. Mutex orders the end of the loop against a withdrawal, so that a
// withdrawal wakes the wait only while the loop may still be waiting on the event.
struct TKMThreadPool::TWait {
  TMethod Callback;
  THandle Event = nullptr;
  uint32_t Milliseconds = INFINITE;
  std::mutex Mutex;
  bool Withdrawn = false;
  bool Final = false;  // withdrawn by a stop: one last call delivers what the event announced
  bool Finished = false;
  std::thread Thread;

  // Under Mutex, once Withdrawn: true when the loop ends now, false for the last call.
  bool EndsNow() {
    if (Final) {
      Final = false;
      return false;
    }
    Finished = true;
    return true;
  }
};

TKMThreadPool::TKMThreadPool(int32_t ThreadCount)
    : FThreadCount(std::max<int32_t>(ThreadCount, 1)), FOnError(NewEvent()) {}

TKMThreadPool::~TKMThreadPool() {
  Stop();
}

TClass TKMThreadPool::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMThreadPool>("TKMThreadPool", TKMInvokableInterfacedObject::StaticClass(),
                                   "KMHost_ThreadPool")
          .Creatable()
          .Implements<IThreadPool>()
          .Build();
  return &info;
}

bool TKMThreadPool::IsPoolThread() {
  return tPoolThread;
}

void TKMThreadPool::ReportFailure(const TIntfPtr<IEvent>& Event, IKMInterface* Sender) {
  auto raise = [&](const std::string& Msg, Exception* E) {
    try {
      RaiseEvent<TServiceErrorProc>(Event, Sender, Msg, E);
    } catch (...) {
      // discarded on purpose: an error handler's own failure must not end the worker
    }
  };
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (Exception& e) {
    raise(e.Message(), &e);
  } catch (const std::exception& e) {
    raise(e.what(), nullptr);
  } catch (...) {
    raise("Unknown exception", nullptr);
  }
}

void TKMThreadPool::Start() {
  std::lock_guard<std::mutex> lock(FMutex);
  if (FRunning) return;
  FRunning = true;
  FStopping = false;
  for (int32_t i = 0; i < FThreadCount; ++i) FWorkers.emplace_back([this] { WorkerLoop(); });
}

bool TKMThreadPool::Running() {
  std::lock_guard<std::mutex> lock(FMutex);
  return FRunning;
}

void TKMThreadPool::Stop() {
  std::vector<std::shared_ptr<TWait>> waits;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FRunning) return;
    waits = FWaits;
  }
  // Each registration is called once more, so what its event announced is handled before the
  // pool goes; the registrations stay listed meanwhile, so an UnregisterWait still waits for
  // that call.
  for (auto& w : waits) {
    bool waiting;
    {
      std::lock_guard<std::mutex> lock(w->Mutex);
      waiting = !w->Finished && !w->Withdrawn;
      w->Withdrawn = true;
      w->Final = waiting;
    }
    if (waiting) w->Event->SetEvent();
  }
  for (auto& w : waits)
    while (w->Thread.get_id() != std::this_thread::get_id()) {
      {
        std::lock_guard<std::mutex> lock(w->Mutex);
        if (w->Finished) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  {
    std::lock_guard<std::mutex> lock(FMutex);
    waits.clear();
    waits.swap(FWaits);  // those no UnregisterWait took meanwhile, and any registered since
  }
  for (auto& w : waits) Withdraw(w);
  JoinRetired();
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FStopping = true;
    workers.swap(FWorkers);
  }
  FCond.notify_all();
  for (auto& t : workers)
    if (t.get_id() != std::this_thread::get_id())
      t.join();
    else
      t.detach();
  std::lock_guard<std::mutex> lock(FMutex);
  FRunning = false;
}

void TKMThreadPool::Queue(std::function<void()> Job) {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FRunning || FStopping) throw EInvalidOperation("The thread pool is not running");
    FJobs.push_back(std::move(Job));
  }
  FCond.notify_one();
}

void TKMThreadPool::QueueWork(TMethod Work) {
  if (!Work) return;
  Queue([this, Work] {
    try {
      reinterpret_cast<TWorkProc>(Work.Code)(Work.Data);
    } catch (...) {
      ReportFailure(FOnError, static_cast<IThreadPool*>(this));
    }
  });
}

void TKMThreadPool::WorkerLoop() {
  tPoolThread = true;
  TCrashFlushThread crashFlushThread;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(FMutex);
      FCond.wait(lock, [this] { return FStopping || !FJobs.empty(); });
      if (FJobs.empty()) return;  // stopping, and the queued work is done
      job = std::move(FJobs.front());
      FJobs.pop_front();
    }
    try {
      job();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // discarded on purpose: jobs report their own failures; nothing unwinds the worker
    }
  }
}

void TKMThreadPool::RegisterWait(TMethod Callback, THandle Event, uint32_t Milliseconds, uint32_t,
                                 uint32_t) {
  if (!Callback || !Event) throw EInvalidOperation("RegisterWait needs a callback and an event");
  ReapFinished();
  auto wait = std::make_shared<TWait>();
  wait->Callback = Callback;
  wait->Event = Event;
  wait->Milliseconds = Milliseconds;
  std::lock_guard<std::mutex> lock(FMutex);
  if (!FRunning || FStopping) throw EInvalidOperation("The thread pool is not running");
  // The thread holds its registration, so that one detached by a stop from inside its own
  // call still finds it.
  wait->Thread = std::thread([this, wait] { WaitLoop(wait.get()); });
  FWaits.push_back(wait);
}

void TKMThreadPool::WaitLoop(TWait* Wait) {
  tPoolThread = true;
  TCrashFlushThread crashFlushThread;
  for (;;) {
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(Wait->Mutex);
      if (Wait->Withdrawn) {
        if (Wait->EndsNow()) return;
        last = true;
      }
    }
    TWaitResult result = last ? wrSignaled : Wait->Event->WaitFor(Wait->Milliseconds);
    bool stop = false;
    if (!last) {
      std::lock_guard<std::mutex> lock(Wait->Mutex);
      if (Wait->Withdrawn && Wait->EndsNow()) return;
    }
    try {
      reinterpret_cast<TWaitCallbackProc>(Wait->Callback.Code)(
          Wait->Callback.Data, nullptr, Wait->Event, result == wrTimeout ? 1u : 0u, stop);
    } catch (...) {
      ReportFailure(FOnError, static_cast<IThreadPool*>(this));
    }
    if (stop) {
      std::lock_guard<std::mutex> lock(Wait->Mutex);
      Wait->Finished = true;
      return;
    }
  }
}

void TKMThreadPool::Withdraw(const std::shared_ptr<TWait>& Wait) {
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(Wait->Mutex);
    Wait->Withdrawn = true;
    waiting = !Wait->Finished;
  }
  if (Wait->Thread.get_id() == std::this_thread::get_id()) {
    // Withdrawn from inside its own call: the loop ends when the call returns.
    std::lock_guard<std::mutex> lock(FMutex);
    FRetired.push_back(Wait);
    return;
  }
  // Wakes a loop that waits on the event; it sees the withdrawal before calling again.
  if (waiting) Wait->Event->SetEvent();
  if (Wait->Thread.joinable()) Wait->Thread.join();
}

void TKMThreadPool::UnregisterWait(TMethod Callback) {
  std::shared_ptr<TWait> wait;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    auto it = std::find_if(FWaits.begin(), FWaits.end(), [&](const std::shared_ptr<TWait>& w) {
      return w->Callback == Callback;
    });
    if (it == FWaits.end()) return;
    wait = *it;
    FWaits.erase(it);
  }
  Withdraw(wait);
}

void TKMThreadPool::ReapFinished() {
  std::vector<std::shared_ptr<TWait>> done;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    auto finished = [](const std::shared_ptr<TWait>& w) {
      std::lock_guard<std::mutex> l(w->Mutex);
      return w->Finished && w->Thread.get_id() != std::this_thread::get_id();
    };
    for (auto* list : {&FRetired, &FWaits}) {
      auto mid = std::stable_partition(list->begin(), list->end(),
                                       [&](const auto& w) { return !finished(w); });
      done.insert(done.end(), mid, list->end());
      list->erase(mid, list->end());
    }
  }
  for (auto& w : done)
    if (w->Thread.joinable()) w->Thread.join();
}

void TKMThreadPool::JoinRetired() {
  std::vector<std::shared_ptr<TWait>> retired;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    retired.swap(FRetired);
  }
  for (auto& w : retired) {
    if (!w->Thread.joinable()) continue;
    // A call that stops the pool from inside itself cannot wait for its own end.
    if (w->Thread.get_id() == std::this_thread::get_id())
      w->Thread.detach();
    else
      w->Thread.join();
  }
}

TKMAsyncInvoker::TKMAsyncInvoker(TKMThreadPool* Pool)
    : FPool(Pool),
      FPoolRef(Pool ? static_cast<IThreadPool*>(Pool) : nullptr),
      FOnError(NewEvent()) {}

TKMAsyncInvoker::~TKMAsyncInvoker() = default;

TClass TKMAsyncInvoker::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMAsyncInvoker>("TKMAsyncInvoker", TKMInvokableInterfacedObject::StaticClass(),
                                     "KMHost_ThreadPool")
          .Creatable()
          .Implements<IAsyncInvoker>()
          .Build();
  return &info;
}

void TKMAsyncInvoker::Invoke(TMethod Work) {
  if (!Work) return;
  if (!FPool) throw EInvalidOperation("The async invoker has no thread pool");
  TIntfPtr<IAsyncInvoker> self(static_cast<IAsyncInvoker*>(this));
  FPool->Queue([self, Work, this] {
    try {
      reinterpret_cast<TWorkProc>(Work.Code)(Work.Data);
    } catch (...) {
      TKMThreadPool::ReportFailure(FOnError, static_cast<IAsyncInvoker*>(this));
    }
  });
}

}  // namespace kmhost
