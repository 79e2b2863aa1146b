// kill -9 of an asynchronous logger: a child logs from several threads into one file and
// counts each call that returned in a mapping it shares with this process, which kills it at
// a moment drawn uniformly between two fractions of the run and then counts what the file
// lacks of what was accepted. One "run=I accepted=A lost=L torn=T end=E" line per run (E:
// "killed", or how the child ended by itself). The kernel may stop a write at a page of the
// file when the kill arrives, so the file's last record may be cut short: that record counts
// as lost. Any other line not of the record's shape is torn.
//
//   KMLogCrashSoak kill --module=PATH --dir=DIR [--threads=4] [--records=1000000]
//     [--bound=8192] [--runs=10] [--from=0.2] [--to=0.8]
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/KMHost_Embed.h"
#include "tests/support/ProgramArgs.h"

namespace {

constexpr int kMaxThreads = 64;

struct TShared {
  std::atomic<uint64_t> Accepted[kMaxThreads];
};

std::string Config(long Bound) {
  return R"({ "objects": [
    { "id": "layout", "class": "TPatternLayout", "properties": { "ConversionPattern": "%m" } },
    { "id": "file", "class": "TFileAppender",
      "properties": { "LogFile": "kill.log", "Layout": { "ref": "layout" } } },
    { "id": "main", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo"], "Async": true, "QueueLimit": )" +
         std::to_string(Bound) + R"(,
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } } ] })";
}

[[noreturn]] void Child(const TProgramArgs& Args, TShared& Shared, const std::string& Dir) {
  try {
    TKMLogHostOptions options;
    options.ModulePath = Args.Text("module");
    options.BaseDirectory = Dir;
    TKMLogHost host = TKMLogHost::FromText(Config(long(Args.Number("bound", 8192))), options);
    TIntfPtr<ILogger> log = host.Logger();
    const int threads = int(Args.Number("threads", 4));
    const long records = long(Args.Number("records", 1000000));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        for (long i = 0; i < records; ++i) {
          log->Info("t%d r%d", {t, int64_t(i)});
          Shared.Accepted[t].store(uint64_t(i + 1), std::memory_order_release);
        }
      });
    for (auto& w : workers) w.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KMLogCrashSoak: %s\n", e.what());
  }
  for (;;) pause();  // the parent kills it; reaching here means its moment came too late
}

// Records of the file by thread: lost are the accepted ones (index below the thread's count)
// that are not there.
void Count(const std::string& File, const TShared& Shared, int Threads, long& Lost, long& Torn) {
  std::vector<std::vector<bool>> seen(static_cast<size_t>(Threads));
  for (int t = 0; t < Threads; ++t) seen[size_t(t)].resize(Shared.Accepted[t].load(), false);
  std::ifstream in(File, std::ios::binary);
  Lost = Torn = 0;
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;  // no line break behind it: the last record, cut by the kill
    int t = -1;
    long i = -1;
    char end = 0;
    if (std::sscanf(line.c_str(), "t%d r%ld%c", &t, &i, &end) != 3 || end != '\r' || t < 0 ||
        t >= Threads || i < 0) {
      ++Torn;
      continue;
    }
    if (size_t(i) < seen[size_t(t)].size()) seen[size_t(t)][size_t(i)] = true;
  }
  for (const auto& s : seen)
    for (bool b : s) Lost += b ? 0 : 1;
}

int Kill(const TProgramArgs& Args) {
  const int threads = int(Args.Number("threads", 4));
  const long records = long(Args.Number("records", 1000000));
  const int runs = int(Args.Number("runs", 10));
  const double from = std::stod(Args.Text("from", "0.2")), to = std::stod(Args.Text("to", "0.8"));
  if (threads < 1 || threads > kMaxThreads) return std::fprintf(stderr, "bad --threads\n"), 2;
  void* memory =
      mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return std::perror("mmap"), 1;
  auto* shared = new (memory) TShared{};
  std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> moment(from, to);
  const double total = double(threads) * double(records);
  int failed = 0;
  for (int run = 0; run < runs; ++run) {
    const std::string dir = Args.Text("dir") + "/run" + std::to_string(run);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    for (auto& a : shared->Accepted) a.store(0);
    const uint64_t target = uint64_t(moment(random) * total);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return std::perror("fork"), 1;
    if (pid == 0) Child(Args, *shared, dir);
    int status = 0;
    bool ended = false;  // by itself: it failed to start
    for (;;) {
      uint64_t sum = 0;
      for (int t = 0; t < threads; ++t) sum += shared->Accepted[t].load();
      if (sum >= target) break;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      usleep(50);
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    uint64_t accepted = 0;
    for (int t = 0; t < threads; ++t) accepted += shared->Accepted[t].load();
    long lost = 0, torn = 0;
    Count(dir + "/kill.log", *shared, threads, lost, torn);
    std::string end = "killed";
    if (ended || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      ++failed;
      end = WIFSIGNALED(status) ? "signal:" + std::to_string(WTERMSIG(status))
                                : "exit:" + std::to_string(WEXITSTATUS(status));
    }
    std::printf("run=%d accepted=%llu lost=%ld torn=%ld end=%s\n", run,
                static_cast<unsigned long long>(accepted), lost, torn, end.c_str());
    std::filesystem::remove_all(dir, ignored);
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "kill") {
    std::fprintf(stderr, "usage: KMLogCrashSoak kill --module=PATH --dir=DIR [options]\n");
    return 2;
  }
  return Kill(TProgramArgs(argc, argv, 2));
}
