// The application's form, kmlog::Logger over a host started from a configuration: a call at a
// level the logger does not take. The peers' rows of the same call are in bench_logger.
#include <benchmark/benchmark.h>
#include <kmlog/kmlog.h>

#include <cstdio>
#include <optional>

#include "bench/BenchPeers.h"

namespace {

constexpr const char* kConfig = R"({
  "objects": [
    { "id": "layout", "class": "TPatternLayout", "properties": { "ConversionPattern": "%p-5 %m" } },
    { "id": "file", "class": "TFileAppender",
      "properties": { "LogFile": "/dev/null", "Layout": { "ref": "layout" } } },
    { "id": "main", "class": "TLogger",
      "properties": { "LogCategory": ["lgError", "lgFatal"],
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } } ] })";

std::optional<kmlog::Host> gHost;
kmlog::Logger gLogger;

void BM_KMFrontEnd_FilteredCall(benchmark::State& State) {
  int i = 0;
  for (auto _ : State) {
    // As at a call site in real code: the level test is not hoisted out of the loop.
    benchmark::DoNotOptimize(gLogger);
    gLogger.debug("Request served for client 10.0.0.17, status ok, took {} us", i++);
  }
}
BENCHMARK(BM_KMFrontEnd_FilteredCall)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  try {
    gHost.emplace(kmlog::Host::fromText(kConfig));
    gLogger = gHost->logger();
  } catch (const kmlog::Error& e) {
    std::fprintf(stderr, "bench_frontend: %s\n", e.what());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gLogger = {};
  gHost->stop();
  return 0;
}
