// KMHost_ThreadPool: the host's worker threads (queued work), wait registrations (each with
// a wait thread of its own that calls its callback when the event is set or the timeout
// passes), and the async invoker that runs work on the pool.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Kalmora_Common_Invokable.h"
#include "platform/host/KMHost.h"

inline namespace kmhost {

// Threading: FMutex guards the job queue and the registration list; no callback or work runs
// under it. A registration's calls run one at a time on its own thread, so UnregisterWait can
// wait for a running call by joining that thread (or, from inside the call, just mark it).
class TKMThreadPool
    : public TKMImplements<TKMThreadPool, TKMInvokableInterfacedObject, IThreadPool> {
 public:
  explicit TKMThreadPool(int32_t ThreadCount = 4);
  ~TKMThreadPool() override;
  static TClass StaticClass();

  int32_t GetThreadCount() override { return FThreadCount; }
  TIntfPtr<IEvent> GetOnError() override { return FOnError; }
  void QueueWork(TMethod Work) override;
  void Reserved10() override {}
  void Reserved11() override {}
  void Reserved12() override {}
  void RegisterWait(TMethod Callback, THandle Event, uint32_t Milliseconds, uint32_t Flags,
                    uint32_t Reserved) override;
  void Reserved14() override {}
  void Reserved15() override {}
  void Reserved16() override {}
  void Reserved17() override {}
  void Reserved18() override {}
  void Reserved19() override {}
  void Reserved20() override {}
  void UnregisterWait(TMethod Callback) override;

  void Start();
  // Withdraws every registration, lets the workers finish the queued work, joins them.
  void Stop();
  bool Running();
  // Runs Job on a worker; Failed is called there with the failure's text and exception
  // object (none for a foreign exception) when Job throws.
  void Queue(std::function<void()> Job);
  // True on the pool's workers and wait threads.
  static bool IsPoolThread();
  // Reports a failure through Event as (Msg, E); used for work and callbacks.
  static void ReportFailure(const TIntfPtr<IEvent>& Event, IKMInterface* Sender);

 private:
  struct TWait;
  void WorkerLoop();
  void WaitLoop(TWait* Wait);
  void Withdraw(const std::shared_ptr<TWait>& Wait);
  void ReapFinished();
  void JoinRetired();

  int32_t FThreadCount;
  std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<std::function<void()>> FJobs;
  std::vector<std::thread> FWorkers;
  std::vector<std::shared_ptr<TWait>> FWaits;
  std::vector<std::shared_ptr<TWait>> FRetired;  // withdrawn from their own call: joined later
  bool FRunning = false;
  bool FStopping = false;
  TIntfPtr<IEvent> FOnError;
};

class TKMAsyncInvoker
    : public TKMImplements<TKMAsyncInvoker, TKMInvokableInterfacedObject, IAsyncInvoker> {
 public:
  explicit TKMAsyncInvoker(TKMThreadPool* Pool = nullptr);
  ~TKMAsyncInvoker() override;
  static TClass StaticClass();
  TIntfPtr<IEvent> GetOnError() override { return FOnError; }
  void Invoke(TMethod Work) override;

 private:
  TKMThreadPool* FPool;
  TIntfPtr<IThreadPool> FPoolRef;
  TIntfPtr<IEvent> FOnError;
};

}  // namespace kmhost
