// The logger's hot paths beside spdlog's: a call at a filtered level, a synchronous call
// rendered with the simple layout into an appender that discards the text, and the caller's
// cost of an asynchronous call (median and p99.9 of the per-call latency, 1 and 4 threads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "bench/BenchNullAppender.h"
#include "log/Kalmora_Log_LoggerImpl.h"
#include "log/appenders/Kalmora_Log_AbstractAppender.h"
#include "log/layouts/Kalmora_Log_SimpleLayout.h"
#include "platform/host/KMHost.h"

#ifdef KMBENCH_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

TIntfPtr<ILogger> MakeLogger(TLogCategory Category, bool Async) {
  auto logger = MakeInterfaced<ILogger, TLogger>();
  auto appender = MakeInterfaced<IAppender, TNullAppender>();
  appender->SetLayout(MakeInterfaced<ILayout, TSimpleLayout>().Get());
  logger->AddAppender("null", appender.Get());
  logger->SetLogCategory(Category);
  static_cast<TLogger*>(logger->GetObject())->SetAsync(Async);
  return logger;
}

// Shared by the benchmark threads; built in main before the runs, dropped after them.
struct TBenchLoggers {
  TIntfPtr<ILogger> Filtered = MakeLogger(TLogCategory{lgError, lgFatal}, false);
  TIntfPtr<ILogger> Sync = MakeLogger(kAllLevels, false);
  TIntfPtr<ILogger> Async = MakeLogger(kAllLevels, true);
};
std::optional<TBenchLoggers> gLoggers;

void WaitDelivered(uint64_t Target) {
  while (TNullAppender::Delivered().load(std::memory_order_relaxed) < Target)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Per-call latency of the caller, reported as median and p99.9 in nanoseconds.
template <class F>
void MeasureCalls(benchmark::State& State, F&& Call) {
  std::vector<uint32_t> samples;
  samples.reserve(size_t(State.max_iterations));
  int i = 0;
  for (auto _ : State) {
    auto t0 = std::chrono::steady_clock::now();
    Call(i++);
    auto t1 = std::chrono::steady_clock::now();
    samples.push_back(
        uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double Q) {
    return double(samples[std::min(samples.size() - 1, size_t(Q * double(samples.size())))]);
  };
  State.counters["median_ns"] = benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
  State.counters["p999_ns"] = benchmark::Counter(at(0.999), benchmark::Counter::kAvgThreads);
}

void BM_KMLog_FilteredCall(benchmark::State& State) {
  ILogger* logger = gLoggers->Filtered.Get();
  int i = 0;
  for (auto _ : State) logger->Debug("value %d", {i++});
}
BENCHMARK(BM_KMLog_FilteredCall);

void BM_KMLog_SyncSimpleLayout(benchmark::State& State) {
  ILogger* logger = gLoggers->Sync.Get();
  int i = 0;
  for (auto _ : State) logger->Info("value %d", {i++});
}
BENCHMARK(BM_KMLog_SyncSimpleLayout);

void BM_KMLog_AsyncCallerCost(benchmark::State& State) {
  ILogger* logger = gLoggers->Async.Get();
  uint64_t before = TNullAppender::Delivered().load();
  MeasureCalls(State, [&](int i) { logger->Info("value %d", {i}); });
  // Outside the timed loop: let the pool catch up so runs do not pile on each other.
  if (State.thread_index() == 0 && std::getenv("KMBENCH_NO_POOL") == nullptr)
    WaitDelivered(before + uint64_t(State.iterations()) * uint64_t(State.threads()));
}
BENCHMARK(BM_KMLog_AsyncCallerCost)->Iterations(200000)->Threads(1)->Threads(4)->UseRealTime();

#ifdef KMBENCH_HAVE_SPDLOG
// Formats with the logger's pattern, as a file or console sink would, and drops the text.
class TFormattingNullSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& Msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(Msg, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::logger> SpdSync(std::shared_ptr<spdlog::sinks::sink> Sink) {
  auto logger = std::make_shared<spdlog::logger>("bench", std::move(Sink));
  logger->set_level(spdlog::level::info);
  return logger;
}

void BM_Spdlog_FilteredCall(benchmark::State& State) {
  auto logger = SpdSync(std::make_shared<spdlog::sinks::null_sink_mt>());
  int i = 0;
  for (auto _ : State) logger->debug("value {}", i++);
}
BENCHMARK(BM_Spdlog_FilteredCall);

void BM_Spdlog_SyncNullSink(benchmark::State& State) {
  auto logger = SpdSync(std::make_shared<spdlog::sinks::null_sink_mt>());
  int i = 0;
  for (auto _ : State) logger->info("value {}", i++);
}
BENCHMARK(BM_Spdlog_SyncNullSink);

void BM_Spdlog_SyncFormattingSink(benchmark::State& State) {
  auto logger = SpdSync(std::make_shared<TFormattingNullSink>());
  int i = 0;
  for (auto _ : State) logger->info("value {}", i++);
}
BENCHMARK(BM_Spdlog_SyncFormattingSink);

std::shared_ptr<spdlog::async_logger> gSpdAsync;

void BM_Spdlog_AsyncCallerCost(benchmark::State& State) {
  spdlog::async_logger* logger = gSpdAsync.get();
  MeasureCalls(State, [&](int i) { logger->info("value {}", i); });
}
BENCHMARK(BM_Spdlog_AsyncCallerCost)->Iterations(200000)->Threads(1)->Threads(4)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    // The real host: its pool runs the asynchronous drain. KMBENCH_NO_POOL=1 offers no host
    // to the logging core, so nothing drains while the callers push: that isolates the
    // caller's own work from its contention with the drain.
    THostOptions options;
    options.ThreadCount = 2;
    TKMHost host(options);
    host.Start();
    if (std::getenv("KMBENCH_NO_POOL") == nullptr) SetHostReferencesForTesting(host.Application());
    gLoggers.emplace();  // one set for all benchmark threads
#ifdef KMBENCH_HAVE_SPDLOG
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    gSpdAsync =
        std::make_shared<spdlog::async_logger>("async", std::make_shared<TFormattingNullSink>(),
                                               pool, spdlog::async_overflow_policy::block);
#endif
    benchmark::RunSpecifiedBenchmarks();
#ifdef KMBENCH_HAVE_SPDLOG
    gSpdAsync.reset();
#endif
    gLoggers.reset();
    Kalmora_Log_LoggerImpl::Finalization();  // unsubscribes and drops the pool cache
    SetHostReferencesForTesting(nullptr);
    host.Stop();
  }
  benchmark::Shutdown();
  return 0;
}
