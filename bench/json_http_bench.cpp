// JSON layout formatting against nlohmann-json (and log4cxx when installed); the HTTP appender
// is measured in http_bench.cpp. Prints the median of each benchmark and the ratios between
// peers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/layouts/Kalmora_Log_JSONLayout.h"
#include "platform/rtl/RtlSysUtils.h"

#ifdef KMBENCH_HAVE_LOG4CXX
#include <log4cxx/helpers/pool.h>
#include <log4cxx/jsonlayout.h>
#include <log4cxx/level.h>
#include <log4cxx/spi/loggingevent.h>
#endif

namespace {

// Times the rendering of one log record as JSON by competing formatters. Each benchmark builds its
// input before the timed loop, so the loop covers formatting alone, and DoNotOptimize keeps the
// unused result from being optimized away. The reporter collects medians while the benchmarks run,
// and main turns them into ratios afterwards, looking them up by benchmark function name.
const std::string kMessage = "User \"alice\" logged in from 10.0.0.7\tsession=42 path=/home/alice";

// Passing nullptr as Owner gives a record without an owner class; level and message stay the same,
// so the two layout benchmarks differ only in the owner.
TIntfPtr<ILogData> MakeBenchRecord(TClass Owner = TJSONLayout::StaticClass()) {
  return MakeInterfaced<ILogData, TLogData>(Owner, lgInfo, kMessage);
}

void BM_JsonLayoutFormat(benchmark::State& State) {
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TJSONLayout>();
  TIntfPtr<ILogData> record = MakeBenchRecord();
  for (auto _ : State) benchmark::DoNotOptimize(layout->Format(record.Get()));
}
// The five repetitions are what yield a median aggregate; TMedianReporter stores nothing for a
// benchmark without one.
BENCHMARK(BM_JsonLayoutFormat)->Repetitions(5)->ReportAggregatesOnly(true);

// Without an owner class: no module lookup, which isolates the layout's own work.
void BM_JsonLayoutFormatNoOwner(benchmark::State& State) {
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TJSONLayout>();
  TIntfPtr<ILogData> record = MakeBenchRecord(nullptr);
  for (auto _ : State) benchmark::DoNotOptimize(layout->Format(record.Get()));
}
BENCHMARK(BM_JsonLayoutFormatNoOwner)->Repetitions(5)->ReportAggregatesOnly(true);

// The same object built member by member and dumped, as an application would with nlohmann.
void BM_NlohmannBuildAndDump(benchmark::State& State) {
  TIntfPtr<ILogData> record = MakeBenchRecord();
  // A fixed name, so this side pays for copying the module string but not for finding it.
  std::string module = "libKMLog.so";
  for (auto _ : State) {
    // Built anew in each pass, so allocating the members is part of the measured time;
    // ordered_json keeps them in insertion order.
    nlohmann::ordered_json j;
    j["module"] = module;
    j["classname"] = record->GetOwnerClass()->Name;
    j["threadid"] = record->GetThreadID();
    j["msg"] = record->GetMessage();
    j["recordtime"] = FormatDateTime("yyyy-mm-dd hh:mm:ss", record->GetLogTime());
    j["level"] = int(record->GetLogLevel());
    j["excp"] = nullptr;
    j["excpmsg"] = nullptr;
    benchmark::DoNotOptimize(j.dump());
  }
}
BENCHMARK(BM_NlohmannBuildAndDump)->Repetitions(5)->ReportAggregatesOnly(true);

#ifdef KMBENCH_HAVE_LOG4CXX
void BM_Log4cxxJsonLayout(benchmark::State& State) {
  log4cxx::JSONLayout layout;
  log4cxx::helpers::Pool pool;
  layout.activateOptions(pool);
  auto event = std::make_shared<log4cxx::spi::LoggingEvent>("bench", log4cxx::Level::getInfo(),
                                                            kMessage, log4cxx::spi::LocationInfo());
  for (auto _ : State) {
    // A fresh string per pass charges the output's allocation to this layout too.
    log4cxx::LogString out;
    layout.format(out, event, pool);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Log4cxxJsonLayout)->Repetitions(5)->ReportAggregatesOnly(true);
#endif

// Console output plus the medians, kept for the ratio lines at the end.
class TMedianReporter : public benchmark::ConsoleReporter {
 public:
  // Mean and deviation arrive as aggregates as well, hence the test on the name. The key is the
  // bare function name, without the repetition suffix shown on the console, so PrintRatio can use
  // plain names.
  void ReportRuns(const std::vector<Run>& Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run& run : Runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        Medians[run.run_name.function_name] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> Medians;
};

// Prints nothing if either median is absent, as when a filter skips a benchmark or log4cxx is not
// compiled in. Medians of 1500 and 1000 print 1.50: A takes half as long again as B.
void PrintRatio(const TMedianReporter& R, const char* A, const char* B) {
  auto a = R.Medians.find(A), b = R.Medians.find(B);
  if (a == R.Medians.end() || b == R.Medians.end() || b->second <= 0) return;
  std::printf("ratio %s / %s (median time): %.2f\n", A, B, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TMedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_JsonLayoutFormat", "BM_NlohmannBuildAndDump");
  PrintRatio(reporter, "BM_JsonLayoutFormatNoOwner", "BM_NlohmannBuildAndDump");
  PrintRatio(reporter, "BM_JsonLayoutFormat", "BM_Log4cxxJsonLayout");
  benchmark::Shutdown();
  return 0;
}
