// What the logger benchmarks share: the record's pattern in each library's syntax, formats
// longer than the small-string buffer, a sink per peer that renders and drops the text, and
// a counter of the lines that have reached a file.
#pragma once
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef KMBENCH_HAVE_SPDLOG
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#endif
#ifdef KMBENCH_HAVE_LOG4CXX
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/layout.h>
#include <log4cxx/spi/loggingevent.h>
#endif

namespace bench {

// Date with milliseconds, level padded to 5, class, thread, message, line break.
inline constexpr const char* kKMPattern = "%d{yyyy-mm-dd hh:nn:ss.zzz} [%p-5] %c #%t: %m";
inline constexpr const char* kSpdPattern = "%Y-%m-%d %H:%M:%S.%e [%-5l] %n #%t: %v";
inline constexpr const char* kLog4cxxPattern = "%d{yyyy-MM-dd HH:mm:ss.SSS} [%-5p] %c #%t: %m%n";

// 58 bytes of format, one argument: what an application writes, beyond the SSO buffer.
inline constexpr const char* kKMFormat =
    "Request served for client 10.0.0.17, status ok, took %d us";
inline constexpr const char* kSpdFormat =
    "Request served for client 10.0.0.17, status ok, took {} us";
inline constexpr const char* kLog4cxxText = "Request served for client 10.0.0.17, status ok, took ";

inline std::string BenchFile(const std::string& Name) {
  return "/tmp/kmlog_bench_" + std::to_string(getpid()) + "_" + Name + ".log";
}

// Counts the line breaks written to a file so far, reading only what was added since the
// last look; a benchmark stops its clock once the last record is there.
class TLineCounter {
 public:
  explicit TLineCounter(const std::string& FileName) : FName(FileName) {}
  ~TLineCounter() {
    if (FFd >= 0) close(FFd);
  }
  uint64_t Count() {
    if (FFd < 0) FFd = open(FName.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0) return 0;
    char buf[1 << 16];
    for (ssize_t n; (n = read(FFd, buf, sizeof buf)) > 0;)
      for (const char* p = buf; (p = static_cast<const char*>(memchr(p, '\n', buf + n - p))); ++p)
        ++FLines;
    return FLines;
  }
  void WaitFor(uint64_t Lines) {
    while (Count() < Lines) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

 private:
  std::string FName;
  int FFd = -1;
  uint64_t FLines = 0;
};

// Per-call latency of the caller, reported as median and p99.9 in nanoseconds.
template <class F>
inline void MeasureCalls(benchmark::State& State, F&& Call) {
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
  State.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  State.counters["p999_ns"] = benchmark::Counter(at(0.999), benchmark::Counter::kAvgThreads);
  // What the pair of clock reads around each call costs by itself: part of every figure above.
  for (uint32_t& sample : samples) {
    auto t0 = std::chrono::steady_clock::now();
    auto t1 = std::chrono::steady_clock::now();
    sample = uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  State.counters["clock_pair_ns"] =
      benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
}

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
#endif

}  // namespace bench

#ifdef KMBENCH_HAVE_LOG4CXX
// log4cxx's counterpart: the layout renders each event, the text is dropped. Its object
// macros name log4cxx's helpers unqualified, hence the namespace.
namespace log4cxx {
class TLog4cxxNullAppender : public AppenderSkeleton {
 public:
  DECLARE_LOG4CXX_OBJECT(TLog4cxxNullAppender)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(TLog4cxxNullAppender)
  LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
  END_LOG4CXX_CAST_MAP()

  void append(const log4cxx::spi::LoggingEventPtr& Event, log4cxx::helpers::Pool& Pool) override {
    log4cxx::LogString out;
    getLayout()->format(out, Event, Pool);
    benchmark::DoNotOptimize(out.data());
  }
  void close() override {}
  bool requiresLayout() const override { return true; }
};
}  // namespace log4cxx
#endif
