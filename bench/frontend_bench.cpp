// The application's form, kmlog::Logger over a host started from a configuration: a call at a
// level the logger does not take, and calls on a queued logger into a file (the caller's
// latency, and a million records timed until the last is on disk). The peers' rows of the
// same calls are in bench_logger.
#include <benchmark/benchmark.h>
#include <kmlog/kmlog.h>

#include <cstdio>
#include <optional>
#include <string>

#include "bench/BenchPeers.h"

namespace {

// One host a process: "main" takes errors only; "queued" writes the benchmarks' pattern into
// a file through the queue.
std::string Config(const std::string& File) {
  return R"({ "logger": "main", "objects": [
    { "id": "layout", "class": "TPatternLayout",
      "properties": { "ConversionPattern": ")" +
         std::string(bench::kKMPattern) + R"(" } },
    { "id": "file", "class": "TFileAppender",
      "properties": { "LogFile": ")" +
         File + R"(", "Layout": { "ref": "layout" } } },
    { "id": "null", "class": "TFileAppender",
      "properties": { "LogFile": "/dev/null", "Layout": { "ref": "layout" } } },
    { "id": "main", "class": "TLogger",
      "properties": { "LogCategory": ["lgError", "lgFatal"],
                      "Appenders": [ { "Name": "null", "Appender": { "ref": "null" } } ] } },
    { "id": "queued", "class": "TLogger",
      "properties": { "Async": true, "LogCategory": ["lgInfo"],
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } } ] })";
}

const std::string gFile = bench::BenchFile("km_front_async");

std::optional<kmlog::Host> gHost;
kmlog::Logger gLogger;
kmlog::Logger gQueued;

void BM_KMFrontEnd_FilteredCall(benchmark::State& State) {
  int i = 0;
  for (auto _ : State) {
    // As at a call site in real code: the level test is not hoisted out of the loop.
    benchmark::DoNotOptimize(gLogger);
    gLogger.debug("Request served for client 10.0.0.17, status ok, took {} us", i++);
  }
}
BENCHMARK(BM_KMFrontEnd_FilteredCall)->Threads(1)->Threads(4);

void BM_KMFrontEnd_AsyncCaller(benchmark::State& State) {
  static uint64_t before = 0;
  if (State.thread_index() == 0) before = bench::TLineCounter(gFile).Count();
  bench::MeasureCalls(State, [&](int i) { gQueued.info(bench::kSpdFormat, i); });
  if (State.thread_index() == 0)  // every record on disk before the next run
    bench::TLineCounter(gFile).WaitFor(before + uint64_t(State.iterations()) *
                                                    uint64_t(State.threads()));
}
BENCHMARK(BM_KMFrontEnd_AsyncCaller)->Iterations(200000)->Threads(1)->Threads(4)->UseRealTime();

void BM_KMFrontEnd_ToDisk(benchmark::State& State) {
  constexpr int kRecords = 1000000;
  for (auto _ : State) {
    bench::TLineCounter lines(gFile);
    const uint64_t before = lines.Count();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRecords; ++i) gQueued.info(bench::kSpdFormat, i);
    lines.WaitFor(before + kRecords);
    State.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_KMFrontEnd_ToDisk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  try {
    std::remove(gFile.c_str());
    gHost.emplace(kmlog::Host::fromText(Config(gFile)));
    gLogger = gHost->logger();
    gQueued = gHost->logger("queued");
  } catch (const kmlog::Error& e) {
    std::fprintf(stderr, "bench_frontend: %s\n", e.what());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gLogger = {};
  gQueued = {};
  gHost->stop();
  std::remove(gFile.c_str());
  return 0;
}
