// Soak and loss programs: each mode is one application as users write it, printing what it
// measured as "key=value" lines for tests/soak/run, which checks the files they wrote.
//
//   KMLogSoak appends --module=PATH --dir=DIR --id=N --records=N      sync appends, one file
//   KMLogSoak forever --module=PATH --dir=DIR                         sync appends until killed
//   KMLogSoak cycles  --module=PATH --dir=DIR --cycles=N              load, log, stop, unload
//   KMLogSoak slow    --module=PATH --dir=DIR --records=N [--bound=N] async into a slow reader
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/KMHost_Embed.h"
#include "platform/rtl/RtlTypInfo.h"

namespace {

std::map<std::string, std::string> gArgs;

std::string Arg(const std::string& Name, const std::string& Default = "") {
  auto it = gArgs.find(Name);
  return it == gArgs.end() ? Default : it->second;
}
long Num(const std::string& Name, long Default) {
  std::string v = Arg(Name);
  return v.empty() ? Default : std::atol(v.c_str());
}

std::string Config(const std::string& File, bool Async) {
  return R"({ "objects": [
    { "id": "layout", "class": "TPatternLayout", "properties": { "ConversionPattern": "%m" } },
    { "id": "file", "class": "TFileAppender",
      "properties": { "LogFile": ")" +
         File + R"(", "Layout": { "ref": "layout" } } },
    { "id": "main", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo"], "Async": )" +
         (Async ? "true" : "false") + R"(,
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } } ] })";
}

TKMLogHost Start(const std::string& File, bool Async, int64_t Deadline = -1) {
  TKMLogHostOptions options;
  options.ModulePath = Arg("module");
  options.BaseDirectory = Arg("dir");
  options.StopDeadlineMs = Deadline;
  return TKMLogHost::FromText(Config(File, Async), options);
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long Descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int Appends() {
  TKMLogHost host = Start("appends.log", false);
  TIntfPtr<ILogger> log = host.Logger();
  const int id = int(Num("id", 0));
  const long records = Num("records", 1000);
  for (long i = 0; i < records; ++i) log->Info("p%d r%d", {id, int64_t(i)});
  log = nullptr;
  host.Stop();
  return 0;
}

int Forever() {
  TKMLogHost host = Start("forever.log", false);
  TIntfPtr<ILogger> log = host.Logger();
  const std::string pad(180, 'x');
  std::printf("started=1\n");
  std::fflush(stdout);
  for (int64_t i = 0;; ++i) log->Info("k %d %s", {i, pad});
}

int Cycles() {
  const long cycles = Num("cycles", 100);
  long rssFirst = 0, fdsFirst = 0;
  for (long c = 0; c < cycles; ++c) {
    {
      TKMLogHost host = Start("cycles.log", true);
      host.Logger()->Info("cycle %d", {int64_t(c)});
      host.Stop();
    }
    if (c == 0) {  // after the first cycle: what the process keeps anyway is loaded
      rssFirst = ResidentKiB();
      fdsFirst = Descriptors();
    }
  }
  std::printf("rss_first_kib=%ld\nrss_last_kib=%ld\nfds_first=%ld\nfds_last=%ld\n", rssFirst,
              ResidentKiB(), fdsFirst, Descriptors());
  return 0;
}

// A collector that takes 4 KiB every 10 ms from a pipe the file appender writes into.
int Slow() {
  const std::string fifo = Arg("dir") + "/slow.fifo";
  ::unlink(fifo.c_str());
  if (::mkfifo(fifo.c_str(), 0600) != 0) return std::perror("mkfifo"), 1;
  std::atomic<bool> done{false};
  std::atomic<long> bytes{0};
  // Opened at once, without waiting for the writer; read until the host has stopped.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::perror("open fifo"), 1;
  std::thread reader([&] {
    char buf[4096];
    while (!done) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) bytes += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
  });
  TKMLogHost host = Start("slow.fifo", true, 0);
  TIntfPtr<ILogger> log = host.Logger();
  const long bound = Num("bound", 0);
  if (bound > 0) {
    TObject* logger = log->GetObject();
    if (!GetPropInfo(logger->ClassType(), "QueueLimit")) {
      std::printf("skipped=no QueueLimit property\n");
      done = true;
      log = nullptr;
      host.Stop();
      reader.join();
      return 0;
    }
    SetPropValue(logger, "QueueLimit", TVariant(int32_t(bound)));
  }
  const long records = Num("records", 100000);
  const long before = ResidentKiB();
  long peak = before;
  std::atomic<bool> logging{true};
  std::thread sampler([&] {
    while (logging) {
      peak = std::max(peak, ResidentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Logging stops after the records or two seconds: with a bound, callers wait for the reader.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const std::string text(100, 'r');
  long logged = 0;
  for (; logged < records && std::chrono::steady_clock::now() < end; ++logged)
    log->Info("%d %s", {int64_t(logged), text});
  logging = false;
  sampler.join();
  log = nullptr;
  const uint64_t dropped = host.Stop().Records;
  done = true;
  reader.join();
  std::printf("logged=%ld\ngrowth_kib=%ld\ndropped=%llu\nread_bytes=%ld\n", logged, peak - before,
              static_cast<unsigned long long>(dropped), bytes.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: KMLogSoak appends|forever|cycles|slow --module=PATH --dir=DIR\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos)
      gArgs[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  const std::string mode = argv[1];
  try {
    if (mode == "appends") return Appends();
    if (mode == "forever") return Forever();
    if (mode == "cycles") return Cycles();
    if (mode == "slow") return Slow();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KMLogSoak: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "KMLogSoak: unknown mode %s\n", mode.c_str());
  return 2;
}
