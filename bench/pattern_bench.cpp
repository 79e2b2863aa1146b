// Pattern formatting and file appending against established loggers: KMLog's pattern layout
// vs spdlog's pattern formatter (and log4cxx's PatternLayout when present) on the same
// pattern; the file appender (one write(2) per record) vs spdlog's basic file sink flushed
// after every record vs a bare loop of write(2) with the same bytes, on 1 and 4 threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/appenders/Kalmora_Log_FileAppender.h"
#include "log/layouts/Kalmora_Log_PatternLayout.h"

#ifdef KMBENCH_HAVE_SPDLOG
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif
#ifdef KMBENCH_HAVE_LOG4CXX
#include <log4cxx/helpers/pool.h>
#include <log4cxx/level.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/spi/loggingevent.h>
#endif

namespace {

constexpr const char* kMessage = "Hello logger: msg number 42";
// Date with milliseconds, level padded to 5, class, thread, message, line break.
constexpr const char* kKMPattern = "%d{yyyy-mm-dd hh:nn:ss.zzz} [%p-5] %c #%t: %m";
constexpr const char* kSpdPattern = "%Y-%m-%d %H:%M:%S.%e [%-5l] %n #%t: %v";

class TBenchClass : public TClassOf<TBenchClass, TObject> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TBenchClass>("TBenchClass", TObject::StaticClass(), "PatternBench").Build();
    return &info;
  }
};

class TBenchApplication
    : public TKMImplements<TBenchApplication, TKMInterfacedObject, IApplication> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TBenchApplication>("TBenchApplication", TKMInterfacedObject::StaticClass(),
                                         "PatternBench")
            .Implements<IApplication>()
            .Build();
    return &info;
  }
  std::string GetBaseDirectory() override { return "/tmp/"; }
  TIntfPtr<IFactory> GetFactory() override { return nullptr; }
  TIntfPtr<IApplicationContext> GetContext() override { return nullptr; }
  std::string GetTitle() override { return "bench"; }
  TIntfPtr<IModuleManager> GetModuleManager() override { return nullptr; }
  TIntfPtr<IConfigManager> GetConfigManager() override { return nullptr; }
  void SetBaseDirectory(const std::string&) override {}
};

TIntfPtr<ILayout> MakePatternLayout() {
  auto layout = MakeInterfaced<ILayout, TPatternLayout>();
  static_cast<TPatternLayout*>(layout->GetObject())->SetConversionPattern(kKMPattern);
  return layout;
}

TIntfPtr<ILogData> MakeBenchRecord() {
  return MakeInterfaced<ILogData, TLogData>(TBenchClass::StaticClass(), lgInfo, kMessage);
}

std::string BenchFile(const char* Name) {
  return "/tmp/kmlog_bench_" + std::to_string(getpid()) + "_" + Name + ".log";
}

void BM_KMPatternLayout(benchmark::State& State) {
  auto layout = MakePatternLayout();
  auto record = MakeBenchRecord();
  for (auto _ : State) benchmark::DoNotOptimize(layout->Format(record.Get()));
}
BENCHMARK(BM_KMPatternLayout);

#ifdef KMBENCH_HAVE_SPDLOG
void BM_SpdlogPatternFormatter(benchmark::State& State) {
  spdlog::pattern_formatter formatter(kSpdPattern);
  spdlog::details::log_msg msg("TBenchClass", spdlog::level::info, kMessage);
  spdlog::memory_buf_t out;
  for (auto _ : State) {
    out.clear();
    formatter.format(msg, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SpdlogPatternFormatter);
#endif

#ifdef KMBENCH_HAVE_LOG4CXX
void BM_Log4cxxPatternLayout(benchmark::State& State) {
  log4cxx::helpers::Pool pool;
  log4cxx::PatternLayout layout(LOG4CXX_STR("%d{yyyy-MM-dd HH:mm:ss.SSS} [%-5p] %c #%t: %m%n"));
  layout.activateOptions(pool);
  auto event = std::make_shared<log4cxx::spi::LoggingEvent>(
      LOG4CXX_STR("TBenchClass"), log4cxx::Level::getInfo(),
      LOG4CXX_STR("Hello logger: msg number 42"),
      log4cxx::spi::LocationInfo::getLocationUnavailable());
  log4cxx::LogString out;
  for (auto _ : State) {
    out.clear();
    layout.format(out, event, pool);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Log4cxxPatternLayout);
#endif

// One appender shared by every benchmark thread, as loggers share it.
TIntfPtr<IAppender> gFileAppender;

void BM_KMFileAppender(benchmark::State& State) {
  if (State.thread_index() == 0) {
    static TIntfPtr<IApplication> app = MakeInterfaced<IApplication, TBenchApplication>();
    SetHostReferencesForTesting(app.Get());
    std::remove(BenchFile("km").c_str());
    gFileAppender = MakeInterfaced<IAppender, TFileAppender>();
    static_cast<TFileAppender*>(gFileAppender->GetObject())->SetLogFile(BenchFile("km"));
    gFileAppender->SetLayout(MakePatternLayout().Get());
  }
  auto record = MakeBenchRecord();
  for (auto _ : State) gFileAppender->DoAppend(record.Get());
  if (State.thread_index() == 0) {
    gFileAppender = nullptr;
    std::remove(BenchFile("km").c_str());
  }
}
BENCHMARK(BM_KMFileAppender)->Threads(1)->Threads(4)->UseRealTime();

#ifdef KMBENCH_HAVE_SPDLOG
std::shared_ptr<spdlog::logger> gSpdLogger;

void BM_SpdlogFileSinkFlushEach(benchmark::State& State) {
  if (State.thread_index() == 0) {
    std::remove(BenchFile("spd").c_str());
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(BenchFile("spd"));
    gSpdLogger = std::make_shared<spdlog::logger>("TBenchClass", sink);
    gSpdLogger->set_pattern(kSpdPattern);
    gSpdLogger->flush_on(spdlog::level::trace);
  }
  for (auto _ : State) gSpdLogger->info(kMessage);
  if (State.thread_index() == 0) {
    gSpdLogger = nullptr;
    std::remove(BenchFile("spd").c_str());
  }
}
BENCHMARK(BM_SpdlogFileSinkFlushEach)->Threads(1)->Threads(4)->UseRealTime();
#endif

int gRawFd = -1;

void BM_BareWrite(benchmark::State& State) {
  if (State.thread_index() == 0) {
    std::remove(BenchFile("raw").c_str());
    gRawFd = open(BenchFile("raw").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  auto layout = MakePatternLayout();
  const std::string bytes = layout->Format(MakeBenchRecord().Get());
  for (auto _ : State) benchmark::DoNotOptimize(write(gRawFd, bytes.data(), bytes.size()));
  if (State.thread_index() == 0) {
    close(gRawFd);
    std::remove(BenchFile("raw").c_str());
  }
}
BENCHMARK(BM_BareWrite)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
