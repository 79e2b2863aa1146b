// kmhost run as a pipeline uses it: 2e6 lines on standard input into an asynchronous logger
// whose file appender writes them, with the logger's QueueLimit at 8192 and without a bound.
// The time from start to exit (every line then in the file, checked) and the peak resident
// memory of the kmhost process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/BenchPeers.h"

namespace {

constexpr int kLines = 2000000;

std::string Dir() {
  static const std::string dir = [] {
    std::string d = "/tmp/kmlog_bench_run_" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

const std::string& Input() {
  static const std::string file = [] {
    std::string f = Dir() + "/input.lines";
    std::ofstream out(f, std::ios::binary);
    for (int i = 0; i < kLines; ++i) out << "request " << i << " served in 42 ms from cache\n";
    return f;
  }();
  return file;
}

std::string Configuration(int QueueLimit, const std::string& LogFile) {
  std::string file = Dir() + "/limit" + std::to_string(QueueLimit) + ".json";
  std::ofstream(file)
      << R"({ "objects": [
    { "id": "layout", "class": "TPatternLayout",
      "properties": { "ConversionPattern": "%d{yyyy-mm-dd hh:nn:ss.zzz} [%t] %p-5 %m" } },
    { "id": "file", "class": "TFileAppender",
      "properties": { "LogFile": ")" +
             LogFile + R"(", "Layout": { "ref": "layout" } } },
    { "id": "main", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo", "lgWarn", "lgError", "lgFatal"], "Async": true,
        "QueueLimit": )" +
             std::to_string(QueueLimit) +
             R"(, "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } }
  ] })";
  return file;
}

// The child's exit status, and its peak resident memory in KiB.
int RunKmhost(const std::string& Config, long& PeakKiB) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(Input().c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0) _exit(126);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    // KMBENCH_KMHOST: another build's kmhost, to set beside this one's.
    const char* other = getenv("KMBENCH_KMHOST");
    std::string kmhost = other ? other : std::string(KMLOG_BIN_DIR) + "/kmhost";
    execl(kmhost.c_str(), kmhost.c_str(), "run", "--config", Config.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  PeakKiB = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_KmhostRun(benchmark::State& State) {
  const int limit = int(State.range(0));
  const std::string log = Dir() + "/out" + std::to_string(limit) + ".log";
  const std::string config = Configuration(limit, log);
  Input();
  for (auto _ : State) {
    std::remove(log.c_str());
    long peak = 0;
    auto t0 = std::chrono::steady_clock::now();
    int code = RunKmhost(config, peak);
    auto t1 = std::chrono::steady_clock::now();
    State.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    uint64_t lines = bench::TLineCounter(log).Count();
    if (code != 0 || lines != uint64_t(kLines))
      return State.SkipWithError(("kmhost exit " + std::to_string(code) + ", " +
                                  std::to_string(lines) + " line(s) in the file")
                                     .c_str());
    State.counters["peak_MiB"] = double(peak) / 1024;
  }
  std::remove(log.c_str());
}
BENCHMARK(BM_KmhostRun)
    ->Arg(8192)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(Input().c_str());
  std::remove(Dir().c_str());
  return 0;
}
