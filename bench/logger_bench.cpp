// The logger's hot paths beside spdlog's and log4cxx's, each in the form an application
// writes: a call at a filtered level; a record rendered with the pattern layout and dropped;
// the caller's cost of an asynchronous call into the real file appender (median and p99.9);
// the time until every record of an asynchronous run is in its file; records per second
// through the file appender at 1, 2, 4 and 8 threads, synchronous and asynchronous; and the
// memory a queued record takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "bench/BenchNullAppender.h"
#include "bench/BenchPeers.h"
#include "log/Kalmora_Log_LoggerImpl.h"
#include "log/appenders/Kalmora_Log_FileAppender.h"
#include "log/layouts/Kalmora_Log_PatternLayout.h"
#include "platform/host/KMHost.h"

#ifdef KMBENCH_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#endif
#ifdef KMBENCH_HAVE_LOG4CXX
#include <log4cxx/asyncappender.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#endif

using namespace bench;

namespace {

class TBenchClass : public TClassOf<TBenchClass, TObject> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TBenchClass>("TBenchClass", TObject::StaticClass(), "LoggerBench").Build();
    return &info;
  }
};

TIntfPtr<ILayout> MakePatternLayout() {
  auto layout = MakeInterfaced<ILayout, TPatternLayout>();
  static_cast<TPatternLayout*>(layout->GetObject())->SetConversionPattern(kKMPattern);
  return layout;
}

TIntfPtr<ILogger> MakeLogger(TLogCategory Category, bool Async, TIntfPtr<IAppender> Appender) {
  auto logger = MakeInterfaced<ILogger, TLogger>();
  Appender->SetLayout(MakePatternLayout().Get());
  logger->AddAppender("out", Appender.Get());
  logger->SetLogCategory(Category);
  logger->SetOwnerClass(TBenchClass::StaticClass());
  static_cast<TLogger*>(logger->GetObject())->SetAsync(Async);
  return logger;
}

TIntfPtr<ILogger> MakeFileLogger(bool Async, const std::string& File) {
  std::remove(File.c_str());
  auto appender = MakeInterfaced<IAppender, TFileAppender>();
  static_cast<TFileAppender*>(appender->GetObject())->SetLogFile(File);
  return MakeLogger(kAllLevels, Async, appender);
}

// Shared by the benchmark threads; built in main before the runs, dropped after them.
struct TBenchLoggers {
  TIntfPtr<ILogger> Filtered =
      MakeLogger(TLogCategory{lgError, lgFatal}, false, MakeInterfaced<IAppender, TNullAppender>());
  TIntfPtr<ILogger> Rendered =
      MakeLogger(kAllLevels, false, MakeInterfaced<IAppender, TNullAppender>());
};
std::optional<TBenchLoggers> gLoggers;

// Runs Threads threads that log Total records between them, waits until the file holds
// them all, and reports the wall time of the whole run.
void TimeToDisk(benchmark::State& State, const std::string& File, int Threads, int Total,
                const std::function<void(int)>& Log, const std::function<void()>& Finish = {}) {
  for (auto _ : State) {
    TLineCounter lines(File);
    uint64_t before = lines.Count();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
      threads.emplace_back([&, t] {
        for (int i = t; i < Total; i += Threads) Log(i);
      });
    for (auto& th : threads) th.join();
    if (Finish) Finish();
    lines.WaitFor(before + uint64_t(Total));
    auto t1 = std::chrono::steady_clock::now();
    State.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  State.SetItemsProcessed(State.iterations() * Total);
}

constexpr int kDiskRecords = 1000000;
constexpr int kScalingRecords = 200000;

// ---------------------------------------------------------------------------------------------
// KMLog

// Holds the drain on its first record until released, so the rest of a burst waits queued.
class TGateAppender : public TClassOf<TGateAppender, TNullAppender> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TGateAppender>("TGateAppender", TNullAppender::StaticClass(), "Bench")
            .Creatable()
            .Build();
    return &info;
  }
  void Open() {
    std::lock_guard guard(FMutex);
    FOpen = true;
    FChanged.notify_all();
  }

 protected:
  void InternalDoAppend(ILogData* LogData) override {
    {
      std::unique_lock lock(FMutex);
      FChanged.wait(lock, [&] { return FOpen; });
    }
    TNullAppender::InternalDoAppend(LogData);
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FOpen = false;
};

size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

constexpr int kMemoryRecords = 1000000;

// Heap taken per queued record (and beyond its message text), then what of the burst's
// resident memory is still held once every record is delivered.
void BM_KMLog_QueuedMemory(benchmark::State& State) {
  for (auto _ : State) {
    auto gate = MakeInterfaced<IAppender, TGateAppender>();
    auto logger = MakeLogger(kAllLevels, true, gate);
    auto* counted = static_cast<TGateAppender*>(gate->GetObject());
    logger->Info(kKMFormat, {0});  // the drain now waits on the gate
    // Free memory that earlier rows left resident would hide what the burst keeps.
    malloc_trim(0);
    size_t rss0 = ResidentBytes();
    size_t heap0 = HeapInUse();
    for (int i = 1; i <= kMemoryRecords; ++i) logger->Info(kKMFormat, {i});
    size_t heap1 = HeapInUse();
    counted->Open();
    while (counted->Delivered() < uint64_t(kMemoryRecords) + 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t rss1 = ResidentBytes();
    double perRecord = double(heap1 - heap0) / kMemoryRecords;
    std::string text = Format(kKMFormat, {kMemoryRecords});
    State.counters["bytes_per_record"] = perRecord;
    State.counters["beyond_text"] = perRecord - double(text.size());
    State.counters["kept_MiB"] = double(rss1 > rss0 ? rss1 - rss0 : 0) / (1 << 20);
  }
}
BENCHMARK(BM_KMLog_QueuedMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_KMLog_FilteredCall(benchmark::State& State) {
  ILogger* logger = gLoggers->Filtered.Get();
  int i = 0;
  for (auto _ : State) logger->Debug(kKMFormat, {i++});
}
BENCHMARK(BM_KMLog_FilteredCall);

void BM_KMLog_Rendered(benchmark::State& State) {
  ILogger* logger = gLoggers->Rendered.Get();
  int i = 0;
  for (auto _ : State) logger->Info(kKMFormat, {i++});
}
BENCHMARK(BM_KMLog_Rendered);

TIntfPtr<ILogger> gAsyncFile;

void BM_KMLog_AsyncCaller(benchmark::State& State) {
  const std::string file = BenchFile("km_async_caller");
  if (State.thread_index() == 0) gAsyncFile = MakeFileLogger(true, file);
  MeasureCalls(State, [&](int i) { gAsyncFile->Info(kKMFormat, {i}); });
  if (State.thread_index() == 0) {
    // Outside the timed loop: every record reaches the file before the next run.
    TLineCounter(file).WaitFor(uint64_t(State.iterations()) * uint64_t(State.threads()));
    gAsyncFile = nullptr;
    std::remove(file.c_str());
  }
}
BENCHMARK(BM_KMLog_AsyncCaller)->Iterations(200000)->Threads(1)->Threads(4)->UseRealTime();

void BM_KMLog_ToDisk(benchmark::State& State, bool Async, int Total) {
  const std::string file = BenchFile(Async ? "km_async_disk" : "km_sync_disk");
  auto logger = MakeFileLogger(Async, file);
  TimeToDisk(State, file, int(State.range(0)), Total, [&](int i) { logger->Info(kKMFormat, {i}); });
  logger = nullptr;
  std::remove(file.c_str());
}
BENCHMARK_CAPTURE(BM_KMLog_ToDisk, async_1e6, true, kDiskRecords)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KMLog_ToDisk, async, true, kScalingRecords)
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KMLog_ToDisk, sync, false, kScalingRecords)
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// spdlog

#ifdef KMBENCH_HAVE_SPDLOG
std::shared_ptr<spdlog::logger> SpdSync(std::shared_ptr<spdlog::sinks::sink> Sink) {
  auto logger = std::make_shared<spdlog::logger>("TBenchClass", std::move(Sink));
  logger->set_pattern(kSpdPattern);
  logger->set_level(spdlog::level::info);
  return logger;
}

// One write(2) per record, as the file appender does.
std::shared_ptr<spdlog::sinks::sink> SpdFileSink(const std::string& File) {
  std::remove(File.c_str());
  return std::make_shared<spdlog::sinks::basic_file_sink_mt>(File);
}

std::shared_ptr<spdlog::async_logger> SpdAsync(std::shared_ptr<spdlog::sinks::sink> Sink,
                                               std::shared_ptr<spdlog::details::thread_pool> Pool,
                                               bool FlushEach) {
  auto logger = std::make_shared<spdlog::async_logger>("TBenchClass", std::move(Sink), Pool,
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern(kSpdPattern);
  if (FlushEach) logger->flush_on(spdlog::level::trace);
  return logger;
}

void BM_Spdlog_FilteredCall(benchmark::State& State) {
  auto logger = SpdSync(std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::err);
  int i = 0;
  for (auto _ : State) logger->debug(kSpdFormat, i++);
}
BENCHMARK(BM_Spdlog_FilteredCall);

void BM_Spdlog_Rendered(benchmark::State& State) {
  auto logger = SpdSync(std::make_shared<TFormattingNullSink>());
  int i = 0;
  for (auto _ : State) logger->info(kSpdFormat, i++);
}
BENCHMARK(BM_Spdlog_Rendered);

std::shared_ptr<spdlog::details::thread_pool> gSpdPool;  // the loggers hold it weakly
std::shared_ptr<spdlog::async_logger> gSpdAsync;

void BM_Spdlog_AsyncCaller(benchmark::State& State) {
  const std::string file = BenchFile("spd_async_caller");
  if (State.thread_index() == 0) {
    gSpdPool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    gSpdAsync = SpdAsync(SpdFileSink(file), gSpdPool, true);
  }
  MeasureCalls(State, [&](int i) { gSpdAsync->info(kSpdFormat, i); });
  if (State.thread_index() == 0) {
    TLineCounter(file).WaitFor(uint64_t(State.iterations()) * uint64_t(State.threads()));
    gSpdAsync = nullptr;
    gSpdPool = nullptr;
    std::remove(file.c_str());
  }
}
BENCHMARK(BM_Spdlog_AsyncCaller)->Iterations(200000)->Threads(1)->Threads(4)->UseRealTime();

// FlushEach: one write(2) per record like the file appender; otherwise spdlog's own
// buffering, flushed once at the end.
void BM_Spdlog_ToDisk(benchmark::State& State, bool Async, int Total, bool FlushEach) {
  const std::string file = BenchFile(Async ? "spd_async_disk" : "spd_sync_disk");
  auto sink = SpdFileSink(file);
  std::shared_ptr<spdlog::logger> logger;
  auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  if (Async) {
    logger = SpdAsync(sink, pool, FlushEach);
  } else {
    logger = SpdSync(sink);
    if (FlushEach) logger->flush_on(spdlog::level::trace);
  }
  TimeToDisk(
      State, file, int(State.range(0)), Total, [&](int i) { logger->info(kSpdFormat, i); },
      [&] {
        if (!FlushEach) logger->flush();
      });
  logger = nullptr;
  std::remove(file.c_str());
}
BENCHMARK_CAPTURE(BM_Spdlog_ToDisk, async_1e6, true, kDiskRecords, true)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Spdlog_ToDisk, async_1e6_buffered, true, kDiskRecords, false)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Spdlog_ToDisk, async, true, kScalingRecords, true)
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Spdlog_ToDisk, sync, false, kScalingRecords, true)
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// spdlog's queue is bounded and allocated up front: the heap of a pool of kMemoryRecords
// slots, per slot.
void BM_Spdlog_QueuedMemory(benchmark::State& State) {
  for (auto _ : State) {
    size_t heap0 = HeapInUse();
    auto pool = std::make_shared<spdlog::details::thread_pool>(kMemoryRecords, 1);
    State.counters["bytes_per_record"] = double(HeapInUse() - heap0) / kMemoryRecords;
  }
}
BENCHMARK(BM_Spdlog_QueuedMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

// ---------------------------------------------------------------------------------------------
// log4cxx

#ifdef KMBENCH_HAVE_LOG4CXX
log4cxx::LoggerPtr Log4cxxLogger(const char* Name, log4cxx::AppenderPtr Appender) {
  log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(Name);
  logger->removeAllAppenders();
  logger->setAdditivity(false);
  logger->setLevel(log4cxx::Level::getInfo());
  logger->addAppender(Appender);
  return logger;
}

log4cxx::LayoutPtr Log4cxxLayout() {
  return std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR(kLog4cxxPattern));
}

log4cxx::AppenderPtr Log4cxxNull() {
  auto appender = std::make_shared<log4cxx::TLog4cxxNullAppender>();
  appender->setLayout(Log4cxxLayout());
  return appender;
}

void BM_Log4cxx_FilteredCall(benchmark::State& State) {
  auto logger = Log4cxxLogger("TBenchClass.filtered", Log4cxxNull());
  logger->setLevel(log4cxx::Level::getError());
  int i = 0;
  for (auto _ : State) {
    // As at a call site in real code: the level test is not hoisted out of the loop.
    benchmark::DoNotOptimize(logger);
    LOG4CXX_DEBUG(logger, kLog4cxxText << i++ << " us");
  }
}
BENCHMARK(BM_Log4cxx_FilteredCall);

void BM_Log4cxx_Rendered(benchmark::State& State) {
  auto logger = Log4cxxLogger("TBenchClass.rendered", Log4cxxNull());
  int i = 0;
  for (auto _ : State) LOG4CXX_INFO(logger, kLog4cxxText << i++ << " us");
}
BENCHMARK(BM_Log4cxx_Rendered);

void BM_Log4cxx_AsyncToDisk(benchmark::State& State) {
  const std::string file = BenchFile("l4_async_disk");
  std::remove(file.c_str());
  log4cxx::helpers::Pool pool;
  auto fileAppender = std::make_shared<log4cxx::FileAppender>(Log4cxxLayout(), file, true);
  auto async = std::make_shared<log4cxx::AsyncAppender>();
  async->addAppender(fileAppender);
  async->setBufferSize(8192);
  async->activateOptions(pool);
  auto logger = Log4cxxLogger("TBenchClass.async", async);
  TimeToDisk(State, file, 1, kDiskRecords,
             [&](int i) { LOG4CXX_INFO(logger, kLog4cxxText << i << " us"); });
  logger->removeAllAppenders();
  async->close();
  std::remove(file.c_str());
}
BENCHMARK(BM_Log4cxx_AsyncToDisk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

#ifdef KMBENCH_HAVE_LOG4CXX
namespace log4cxx {
IMPLEMENT_LOG4CXX_OBJECT(TLog4cxxNullAppender)
}
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    // The real host: its pool runs the asynchronous drain, its application the file names.
    THostOptions options;
    options.ThreadCount = 2;
    options.BaseDirectory = "/tmp/";
    TKMHost host(options);
    host.Start();
    SetHostReferencesForTesting(host.Application());
    gLoggers.emplace();  // one set for all benchmark threads
    benchmark::RunSpecifiedBenchmarks();
    gLoggers.reset();
    Kalmora_Log_LoggerImpl::Finalization();  // unsubscribes and drops the pool cache
    SetHostReferencesForTesting(nullptr);
    host.Stop();
  }
  benchmark::Shutdown();
  return 0;
}
