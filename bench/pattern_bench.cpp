// Pattern formatting and file appending against established loggers: KMLog's pattern layout
// (into a reused buffer, as the appenders render, and through the returned string) vs spdlog's
// pattern formatter and log4cxx's PatternLayout on the same pattern, each into its reused
// buffer; the JSON layout on the same record, both ways; the pattern layout on a message of "%t "
// conversions from 64 KiB to 2 MiB (time per byte); the file appender (one write(2) per record;
// also with a layout of ready-made bytes: the appender alone) vs spdlog's basic file sink flushed
// after every record, log4cxx's file appender and a bare loop of write(2) with the same bytes, on
// 1 and 4 threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "bench/BenchPeers.h"
#include "common/Kalmora_Common_Invokable.h"
#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/appenders/Kalmora_Log_FileAppender.h"
#include "log/layouts/Kalmora_Log_JSONLayout.h"
#include "log/layouts/Kalmora_Log_PatternLayout.h"
#include "platform/rtl/RtlSysUtils.h"

#ifdef KMBENCH_HAVE_SPDLOG
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif
#ifdef KMBENCH_HAVE_LOG4CXX
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/spi/loggingevent.h>
#endif

using namespace bench;

namespace {

// The formatted message of the logger benchmarks.
const std::string kMessage = Format(kKMFormat, {4242});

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

TIntfPtr<ILogData> MakeBenchRecord(const std::string& Message = kMessage) {
  return MakeInterfaced<ILogData, TLogData>(TBenchClass::StaticClass(), lgInfo, Message);
}

// As the appenders render: into one buffer, cleared and reused, through ILayoutWriter (the
// returned string when the layout does not offer it).
void FormatIntoBuffer(benchmark::State& State, ILayout* Layout) {
  auto record = MakeBenchRecord();
  TIntfPtr<ILayoutWriter> writer = Supports<ILayoutWriter>(Layout);
  std::string out;
  for (auto _ : State) {
    out.clear();
    if (writer)
      writer->FormatInto(record.Get(), out);
    else
      out += Layout->Format(record.Get());
    benchmark::DoNotOptimize(out.data());
  }
}

// Through the slot every host may call: a string returned per record.
void FormatReturned(benchmark::State& State, ILayout* Layout) {
  auto record = MakeBenchRecord();
  for (auto _ : State) benchmark::DoNotOptimize(Layout->Format(record.Get()));
}

void BM_KMPatternLayout(benchmark::State& State) {
  FormatIntoBuffer(State, MakePatternLayout().Get());
}
BENCHMARK(BM_KMPatternLayout);

void BM_KMPatternLayoutFormat(benchmark::State& State) {
  FormatReturned(State, MakePatternLayout().Get());
}
BENCHMARK(BM_KMPatternLayoutFormat);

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
  log4cxx::PatternLayout layout(LOG4CXX_STR(kLog4cxxPattern));
  layout.activateOptions(pool);
  auto event = std::make_shared<log4cxx::spi::LoggingEvent>(
      LOG4CXX_STR("TBenchClass"), log4cxx::Level::getInfo(), kMessage,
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

// The JSON layout's default members for the record of the pattern layout.
void BM_KMJsonLayout(benchmark::State& State) {
  FormatIntoBuffer(State, MakeInterfaced<ILayout, TJSONLayout>().Get());
}
BENCHMARK(BM_KMJsonLayout);

void BM_KMJsonLayoutFormat(benchmark::State& State) {
  FormatReturned(State, MakeInterfaced<ILayout, TJSONLayout>().Get());
}
BENCHMARK(BM_KMJsonLayoutFormat);

// A message of "%t " conversions that the later passes re-expand: the time per byte should
// not grow with the length.
void BM_KMPatternThreadConversions(benchmark::State& State) {
  auto layout = MakeInterfaced<ILayout, TPatternLayout>();
  static_cast<TPatternLayout*>(layout->GetObject())->SetConversionPattern("%m");
  std::string message;
  while (message.size() < size_t(State.range(0))) message += "%t ";
  auto record = MakeBenchRecord(message);
  for (auto _ : State) benchmark::DoNotOptimize(layout->Format(record.Get()));
  State.SetBytesProcessed(State.iterations() * int64_t(message.size()));
  State.counters["ns_per_byte"] =
      benchmark::Counter(double(State.iterations()) * double(message.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_KMPatternThreadConversions)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);

// One appender shared by every benchmark thread, as loggers share it.
TIntfPtr<IAppender> gFileAppender;

void FileAppenderRow(benchmark::State& State, TIntfPtr<ILayout> (*MakeLayout)()) {
  if (State.thread_index() == 0) {
    static TIntfPtr<IApplication> app = MakeInterfaced<IApplication, TBenchApplication>();
    SetHostReferencesForTesting(app.Get());
    std::remove(BenchFile("km").c_str());
    gFileAppender = MakeInterfaced<IAppender, TFileAppender>();
    static_cast<TFileAppender*>(gFileAppender->GetObject())->SetLogFile(BenchFile("km"));
    gFileAppender->SetLayout(MakeLayout().Get());
  }
  auto record = MakeBenchRecord();
  for (auto _ : State) gFileAppender->DoAppend(record.Get());
  if (State.thread_index() == 0) {
    gFileAppender = nullptr;
    std::remove(BenchFile("km").c_str());
  }
}

void BM_KMFileAppender(benchmark::State& State) {
  FileAppenderRow(State, MakePatternLayout);
}
BENCHMARK(BM_KMFileAppender)->Threads(1)->Threads(4)->UseRealTime();

// The pattern layout's bytes for the bench record, appended as they are: what the file appender
// costs beyond its layout.
class TFixedTextLayout
    : public TKMImplements<TFixedTextLayout, TKMInvokableInterfacedObject, ILayout, ILayoutWriter> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TFixedTextLayout>("TFixedTextLayout",
                                        TKMInvokableInterfacedObject::StaticClass(), "PatternBench")
            .Implements<ILayout>()
            .Implements<ILayoutWriter>()
            .Build();
    return &info;
  }
  std::string Format(ILogData*) override { return FText; }
  void FormatInto(ILogData*, std::string& Text) override { Text += FText; }
  std::string GetContentType() override { return "text/plain"; }
  std::string GetHeader() override { return ""; }
  std::string GetFooter() override { return ""; }
  bool IgnoresException() override { return false; }

 private:
  const std::string FText = MakePatternLayout()->Format(MakeBenchRecord().Get());
};

void BM_KMFileAppenderFixedText(benchmark::State& State) {
  FileAppenderRow(State, [] { return MakeInterfaced<ILayout, TFixedTextLayout>(); });
}
BENCHMARK(BM_KMFileAppenderFixedText)->UseRealTime();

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
  for (auto _ : State) gSpdLogger->info(std::string_view(kMessage));
  if (State.thread_index() == 0) {
    gSpdLogger = nullptr;
    std::remove(BenchFile("spd").c_str());
  }
}
BENCHMARK(BM_SpdlogFileSinkFlushEach)->Threads(1)->Threads(4)->UseRealTime();
#endif

#ifdef KMBENCH_HAVE_LOG4CXX
log4cxx::LoggerPtr gLog4cxxLogger;

// Flushed after each record (log4cxx's default).
void BM_Log4cxxFileAppender(benchmark::State& State) {
  if (State.thread_index() == 0) {
    std::remove(BenchFile("l4").c_str());
    auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR(kLog4cxxPattern));
    auto appender = std::make_shared<log4cxx::FileAppender>(layout, BenchFile("l4"), true);
    gLog4cxxLogger = log4cxx::Logger::getLogger("TBenchClass");
    gLog4cxxLogger->setAdditivity(false);
    gLog4cxxLogger->setLevel(log4cxx::Level::getInfo());
    gLog4cxxLogger->addAppender(appender);
  }
  for (auto _ : State) LOG4CXX_INFO(gLog4cxxLogger, kMessage);
  if (State.thread_index() == 0) {
    gLog4cxxLogger->removeAllAppenders();
    gLog4cxxLogger = nullptr;
    std::remove(BenchFile("l4").c_str());
  }
}
BENCHMARK(BM_Log4cxxFileAppender)->Threads(1)->Threads(4)->UseRealTime();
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
