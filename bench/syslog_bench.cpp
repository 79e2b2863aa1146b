// The syslog appender on a local datagram socket that a thread of the benchmark drains, beside
// a bare sendto loop of the same bytes to the same socket and, where the process may have a
// mount namespace of its own, spdlog's syslog_sink, whose syslog(3) can only write to /dev/log:
// the benchmark then binds its socket over /dev/log in a private mount namespace.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench/BenchPeers.h"
#include "log/Kalmora_Log_LogDataImpl.h"
#include "platform/rtl/RtlSysUtils.h"
#include "sinks/Kalmora_Sinks_SyslogAppender.h"

#ifdef KMBENCH_HAVE_SPDLOG
#include <spdlog/sinks/syslog_sink.h>
#endif

using namespace bench;

namespace {

const std::string kMessage = Format(kKMFormat, {4242});

class TBenchClass : public TClassOf<TBenchClass, TObject> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TBenchClass>("TBenchClass", TObject::StaticClass(), "SyslogBench").Build();
    return &info;
  }
};

// The daemon's side: a datagram socket in a scratch directory, drained by a thread in batches,
// so that the senders measure their own cost. The last datagram is kept for the bare loop.
class TDrainedSocket {
 public:
  TDrainedSocket() {
    char dir[] = "/tmp/kmlog-syslog-bench.XXXXXX";
    FDir = mkdtemp(dir) ? dir : "/tmp";
    FPath = FDir + "/log.sock";
    FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    FPath.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
    int size = 4 << 20;
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{0, 100000};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Apart from the constructor: a mount namespace of its own is only had while one thread runs.
  void Start() {
    FThread = std::thread([this] { Drain(); });
  }
  ~TDrainedSocket() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    ::close(FFd);
    // Never recursive: the directory held a bind of /dev for a moment.
    std::remove(FPath.c_str());
    ::rmdir((FDir + "/dev").c_str());
    ::rmdir(FDir.c_str());
  }
  const std::string& Path() const { return FPath; }
  std::string Last() {
    std::lock_guard<std::mutex> guard(FMutex);
    return FLast;
  }
  void ClearLast() {
    std::lock_guard<std::mutex> guard(FMutex);
    FLast.clear();
  }
  std::string WaitLast() {
    for (int i = 0; i < 1000; ++i) {
      std::string last = Last();
      if (!last.empty()) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::string();
  }

 private:
  void Drain() {
    constexpr int kBatch = 64;
    static char bufs[kBatch][2048];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (!FStop) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(FFd, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> guard(FMutex);
      if (FLast.empty()) FLast.assign(bufs[n - 1], msgs[n - 1].msg_len);
    }
  }
  std::string FDir;
  std::string FPath;
  int FFd = -1;
  std::atomic<bool> FStop{false};
  std::mutex FMutex;
  std::string FLast;
  std::thread FThread;
};

TDrainedSocket* gSocket = nullptr;
std::string gNamespaceProblem;  // empty: /dev/log is the drained socket in this process

TIntfPtr<IAppender> MakeAppender() {
  auto appender = MakeInterfaced<IAppender, TSyslogAppender>();
  auto* object = static_cast<TSyslogAppender*>(appender->GetObject());
  object->SetAddress(gSocket->Path());
  object->SetAppName("kmbench");
  return appender;
}

void BM_SyslogAppender(benchmark::State& State) {
  auto appender = MakeAppender();
  auto record = TLogData::Create(TBenchClass::StaticClass(), lgInfo, kMessage);
  for (auto _ : State) appender->DoAppend(record.Get());
  auto unsent = static_cast<TSyslogAppender*>(appender->GetObject())->GetUnsentRecords();
  if (unsent > 0) State.SkipWithError("records were not sent");
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_SyslogAppender)->UseRealTime();

// The bytes the appender sent for the bench record, with sendto on an unconnected socket.
void BM_BareSendto(benchmark::State& State) {
  gSocket->ClearLast();
  MakeAppender()->DoAppend(TLogData::Create(TBenchClass::StaticClass(), lgInfo, kMessage).Get());
  const std::string bytes = gSocket->WaitLast();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  gSocket->Path().copy(a.sun_path, sizeof a.sun_path - 1);
  for (auto _ : State)
    benchmark::DoNotOptimize(::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<sockaddr*>(&a), sizeof a));
  ::close(fd);
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_BareSendto)->UseRealTime();

#ifdef KMBENCH_HAVE_SPDLOG
// spdlog's syslog_sink without its own formatting: syslog(3) writes the same form of header.
void BM_SpdlogSyslogSink(benchmark::State& State) {
  if (!gNamespaceProblem.empty()) {
    State.SkipWithError(gNamespaceProblem.c_str());
    return;
  }
  auto logger = spdlog::syslog_logger_mt("kmbench-syslog", "kmbench", LOG_PID, LOG_USER, false);
  gSocket->ClearLast();
  for (auto _ : State) logger->info(std::string_view(kMessage));
  spdlog::drop("kmbench-syslog");
  closelog();
  // syslog(3) says nothing when it cannot reach the socket.
  if (gSocket->WaitLast().find("kmbench[") == std::string::npos)
    State.SkipWithError("syslog(3) did not reach the socket");
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_SpdlogSyslogSink)->UseRealTime();
#endif

bool Bind(const std::string& From, const std::string& To) {
  return ::mount(From.c_str(), To.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// This process gets a mount namespace of its own in which /dev/log is the drained socket. Where
// the system has no /dev/log to bind over, /dev becomes a fresh directory holding the devices
// a process may use and the socket.
std::string BindOverDevLog(const std::string& Socket) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts stay shared: ") + strerror(errno);
  struct stat st {};
  if (::lstat("/dev/log", &st) != 0) {
    const std::string old = std::filesystem::path(Socket).parent_path().string() + "/dev";
    std::filesystem::create_directories(old);
    if (!Bind("/dev", old) || ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
      return std::string("cannot cover /dev: ") + strerror(errno);
    for (const char* dev : {"null", "zero", "full", "random", "urandom", "tty"}) {
      const std::string node = std::string("/dev/") + dev;
      std::ofstream(node).close();
      if (!Bind(old + "/" + dev, node)) std::remove(node.c_str());
    }
    ::umount2(old.c_str(), MNT_DETACH);
    std::ofstream("/dev/log").close();
  } else if (!S_ISSOCK(st.st_mode) && !S_ISREG(st.st_mode)) {
    return "/dev/log is neither a socket nor a file";
  }
  if (!Bind(Socket, "/dev/log"))
    return std::string("cannot bind over /dev/log: ") + strerror(errno);
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  TDrainedSocket socket;
  gSocket = &socket;
  gNamespaceProblem = BindOverDevLog(socket.Path());
  socket.Start();
  if (!gNamespaceProblem.empty())
    std::fprintf(stderr, "bench_syslog: spdlog's syslog_sink left out (%s)\n",
                 gNamespaceProblem.c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
