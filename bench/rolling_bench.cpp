// The sinks module's rolling file beside the logging module's file appender and spdlog's
// rotating_file_sink flushed per record: one synchronous logger call per record, one thread,
// the same layout, files rolled at 4 MiB with three older ones kept. The modules are loaded by
// a host, as an application loads them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/BenchPeers.h"
#include "platform/host/KMHost_Embed.h"

#ifdef KMBENCH_HAVE_SPDLOG
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#endif

using namespace bench;

namespace {

constexpr int64_t kRollSize = 4 << 20;
constexpr int kKept = 3;

void RemoveRolled(const std::string& File) {
  std::remove(File.c_str());
  for (int i = 1; i <= kKept; ++i) {
    const std::string older = File.substr(0, File.size() - 4) + "." + std::to_string(i) + ".log";
    std::remove(older.c_str());
    std::remove((File + "." + std::to_string(i)).c_str());
  }
}

// A host with both modules and one synchronous logger onto the appender of Properties.
std::unique_ptr<TKMLogHost> StartHost(const std::string& Appender) {
  const std::string config = R"({ "modules": ["libKMLogSinks.so"], "logger": "main", "objects": [
    { "id": "layout", "class": "TPatternLayout", "properties": { "ConversionPattern": ")" +
                             std::string(kKMPattern) + R"(" } },
    )" + Appender + R"(,
    { "id": "main", "class": "TLogger", "properties": { "LogCategory": ["lgInfo"],
      "Appenders": [ { "Name": "out", "Appender": { "ref": "out" } } ] } } ] })";
  return std::make_unique<TKMLogHost>(TKMLogHost::FromText(config));
}

void LoggerRow(benchmark::State& State, const std::string& File, const std::string& Appender) {
  RemoveRolled(File);
  std::unique_ptr<TKMLogHost> host = StartHost(Appender);
  TIntfPtr<ILogger> logger = host->Logger();
  int i = 0;
  for (auto _ : State) logger->Info(kKMFormat, {i++});
  State.SetItemsProcessed(State.iterations());
  logger = nullptr;
  host.reset();
  RemoveRolled(File);
}

void BM_KMRollingFile(benchmark::State& State) {
  const std::string file = BenchFile("km_rolling");
  LoggerRow(State, file,
            R"({ "id": "out", "class": "TRollingFileAppender", "properties": { "LogFile": ")" +
                file + R"(", "MaxFileSize": )" + std::to_string(kRollSize) +
                R"(, "MaxBackupIndex": )" + std::to_string(kKept) +
                R"(, "Layout": { "ref": "layout" } } })");
}
BENCHMARK(BM_KMRollingFile)->UseRealTime();

void BM_KMFileAppenderLogger(benchmark::State& State) {
  const std::string file = BenchFile("km_file");
  LoggerRow(State, file,
            R"({ "id": "out", "class": "TFileAppender", "properties": { "LogFile": ")" + file +
                R"(", "Layout": { "ref": "layout" } } })");
}
BENCHMARK(BM_KMFileAppenderLogger)->UseRealTime();

#ifdef KMBENCH_HAVE_SPDLOG
void BM_SpdlogRotatingFlushEach(benchmark::State& State) {
  const std::string file = BenchFile("spd_rotating");
  RemoveRolled(file);
  auto sink =
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, size_t(kRollSize), kKept);
  auto logger = std::make_shared<spdlog::logger>("TBenchClass", sink);
  logger->set_pattern(kSpdPattern);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  int i = 0;
  for (auto _ : State) logger->info(kSpdFormat, i++);
  State.SetItemsProcessed(State.iterations());
  logger.reset();
  sink.reset();
  RemoveRolled(file);
}
BENCHMARK(BM_SpdlogRotatingFlushEach)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
