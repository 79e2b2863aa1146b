#include "platform/host/kmhost/KMHost_Commands.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Check.h"
#include "platform/host/KMHost_Database.h"
#include "platform/host/KMHost_Embed.h"
#include "platform/host/KMHost_Secrets.h"
#include "platform/rtl/RtlOS.h"

namespace {

const char* const kBuiltInConfiguration = BuiltInConfiguration();

// The demonstration adds the two adapters: the host's own work and the database layer's.
std::string DemoConfiguration() {
  std::string text = kBuiltInConfiguration;
  const std::string adapters = R"(,
    { "id": "framework", "class": "TCoreLibLogAdapter",
      "properties": { "Logger": { "ref": "main" } } },
    { "id": "db", "class": "TDBLogAdapter",
      "properties": { "Logger": { "ref": "main" } } }
  ]
})";
  size_t end = text.rfind(']');  // closes the objects array
  end = text.find_last_not_of(" \n", end - 1) + 1;
  return text.substr(0, end) + adapters;
}

int ReportError(const EKMLogHostError& E) {
  if (E.Errors.empty()) std::fprintf(stderr, "kmhost: %s\n", MaskSecrets(E.what()).c_str());
  for (const std::string& line : E.Errors) std::fprintf(stderr, "%s\n", MaskSecrets(line).c_str());
  return kExitUsage;
}

// Prints the configuration's warnings on stderr (only the lossy ones when LossyOnly) and tells
// whether any of them was lossy.
bool PrintWarnings(TKMLogHost& Host, const std::string& Source, bool LossyOnly) {
  bool lossy = false;
  for (const TCheckWarning& w :
       ConfigurationWarnings(Host.Configuration(), Host.Host().Application()->GetBaseDirectory())) {
    lossy = lossy || w.Lossy;
    if (w.Lossy || !LossyOnly)
      std::fprintf(stderr, "%s: warning: %s\n", Source.c_str(), MaskSecrets(w.Text).c_str());
  }
  return lossy;
}

// Stops the host; a stop deadline that dropped accepted records says how many on stderr and
// gives kExitLost. After a signal the line is always written, and the signal's status stays.
int StopAndReport(TKMLogHost& Host, int Signal = 0) {
  const TDroppedRecords dropped = Host.Stop();
  const auto records = static_cast<unsigned long long>(dropped.Records);
  const auto pairs = static_cast<unsigned long long>(dropped.Pairs);
  if (Signal)
    std::fprintf(stderr,
                 "kmhost: SIG%s: stopped; %llu accepted record(s) dropped at the stop deadline "
                 "(%llu record-appender pair(s))\n",
                 sigabbrev_np(Signal), records, pairs);
  else if (records)
    std::fprintf(stderr,
                 "kmhost: stop deadline reached: %llu accepted record(s) dropped (%llu "
                 "record-appender pair(s) waiting)\n",
                 records, pairs);
  if (Signal) return kExitSignal + Signal;
  return records ? kExitLost : kExitOk;
}

const char* const kStdinName = "<stdin>";

// The configuration given as "--config -", read once to its end under the same size limit.
std::string ReadStandardInput(const TKMLogHostOptions& Options) {
  std::string text, error;
  if (!ReadConfigurationFile("/dev/stdin", Options.MaxConfigSize, text, error)) {
    error = kStdinName + error.substr(error.find(':'));
    throw EKMLogHostError(error, {error});
  }
  return text;
}

TKMLogHost StartFrom(const TCommandLine& C, const std::string& BuiltIn = kBuiltInConfiguration,
                     bool Initialize = true) {
  TKMLogHostOptions options;
  options.Modules = C.List("module");
  options.InitializeObjects = Initialize;
  // What logs (run and demo) keeps its queued records through a crash; check logs nothing.
  options.CrashFlush = Initialize;
  options.MaxConfigSize = size_t(C.Size("max-config-size", kDefaultMaxConfigSize));
  if (C.Has("stop-deadline")) {
    const std::string ms = C.Text("stop-deadline");
    if (ms.empty() || ms.size() > 12 || ms.find_first_not_of("0123456789") != std::string::npos)
      throw EKMLogHostError("option '--stop-deadline' needs a number of milliseconds");
    options.StopDeadlineMs = std::stoll(ms);
  }
  if (!C.Has("config")) return TKMLogHost::FromText(BuiltIn, options, "<built-in>");
  if (C.Text("config") == "-")
    return TKMLogHost::FromText(ReadStandardInput(options), options, kStdinName);
  return TKMLogHost::FromFile(C.Text("config"), options);
}

// What errors and check's output call a configuration: "--config -" is standard input.
std::string SourceName(const TCommandLine& C) {
  return C.Text("config") == "-" ? kStdinName : C.Text("config");
}

// Real host work that the framework adapter records: context entries added, modified, deleted.
void DemoHostEvents(TKMLogHost& Host) {
  TIntfPtr<IContextValues> values = Host.Host().Context()->GetValues();
  values->Put("demo.user", "alice");
  values->Put("demo.user", "bob");
  values->Remove("demo.user");
}

// The database layer on SQLite, reporting to the configuration's database adapter.
void DemoDatabase(TKMLogHost& Host) {
  TIntfPtr<IDBLog> log;
  for (const TConfigObject& o : Host.Configuration().Objects())
    if (!log) log = Supports<IDBLog>(o.Instance);
  if (!log) return;
  TKMDatabase db(log);
  db.Open(":memory:");
  db.Execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  db.BeginTransaction();
  db.Execute("INSERT INTO items (name) VALUES (?)", {TVariant("first")});
  db.Rollback();
  db.Execute("INSERT INTO items (name) VALUES (?)", {TVariant("kept")});
  try {
    db.Execute("INSERT INTO items (name) VALUES (NULL)");
  } catch (const EKMDatabaseError&) {
    // reported to the adapter with SQLite's code; the demonstration goes on
  }
  db.RegisterProcedure("count_items", "SELECT count(*) FROM items");
  db.ExecProcedure("count_items");
  db.Close();
}

// "warn: disk low" gives (lgWarn, "disk low"); a line without a known prefix is info. Text is
// the caller's, kept from line to line so that its buffer is reused.
void LogLine(ILogger* Logger, std::string_view Line, std::string& Text) {
  static constexpr struct {
    std::string_view Prefix;
    TLogLevel Level;
  } kPrefixes[] = {{"debug:", lgDebug},
                   {"info:", lgInfo},
                   {"warn:", lgWarn},
                   {"error:", lgError},
                   {"fatal:", lgFatal}};
  TLogLevel level = lgInfo;
  std::string_view text = Line;
  for (const auto& p : kPrefixes) {
    if (Line.size() >= p.Prefix.size() && SameText(Line.substr(0, p.Prefix.size()), p.Prefix)) {
      level = p.Level;
      text = Line.substr(p.Prefix.size());
      size_t first = text.find_first_not_of(' ');
      text = first == std::string_view::npos ? std::string_view() : text.substr(first);
      break;
    }
  }
  Text.assign(text);
  switch (level) {
    case lgDebug:
      Logger->Debug(Text);
      break;
    case lgInfo:
      Logger->Info(Text);
      break;
    case lgWarn:
      Logger->Warn(Text);
      break;
    case lgError:
      Logger->Error(Text);
      break;
    case lgFatal:
      Logger->Fatal(Text);
      break;
  }
}

std::string DescribeValue(const std::map<TObject*, std::string>& Ids, TObject* Obj,
                          const TPropInfo* P) {
  TVariant v = GetPropValue(Obj, P);
  switch (P->PropType->Kind) {
    case tkInterface: {
      TIntfPtr<IInterface> intf = v.IsEmpty() ? nullptr : v.AsInterface();
      if (!intf) return "none";
      TIntfPtr<IKMInterface> km = Supports<IKMInterface>(intf);
      auto it = km ? Ids.find(km->GetObject()) : Ids.end();
      if (it != Ids.end()) return "-> " + it->second;
      return km ? "a " + km->GetClassName() : "an interface";
    }
    case tkClass: {
      TObject* o = v.AsObject();
      if (o && o->InheritsFrom(TCollection::StaticClass()))
        return std::to_string(static_cast<TCollection*>(o)->Count()) + " item(s)";
      return o ? o->ClassName() : "none";
    }
    default:
      return PropertyValueText(Obj, P, '"');
  }
}

}  // namespace

std::string PropertyValueText(TObject* Instance, const TPropInfo* Prop, char Quote) {
  const TTypeInfo* type = Prop->PropType;
  TVariant value = GetPropValue(Instance, Prop);
  if (!type) return VarToStr(value);
  switch (type->Kind) {
    case tkEnumeration: {
      // A Boolean variant reads as -1 for True, as the run time's variants do.
      int64_t ordinal =
          value.VarType() == varBoolean ? int64_t(value.AsBoolean()) : value.AsInt64();
      return GetEnumName(type, ordinal);
    }
    case tkSet:
      return SetToString(type, value.AsInt64(), true);
    case tkString:
    case tkLString:
    case tkWString:
    case tkChar:
    case tkWChar:
      return Quote + MaskPropertyText(Instance, Prop, VarToStr(value)) + Quote;
    default:
      return VarToStr(value);
  }
}

namespace {

// Signals that end or reload a run. They are blocked in every thread (the host's pool threads
// inherit the mask) and read from a signalfd, so the reading loop sees them between lines and
// no handler runs in the middle of logging.
class TRunSignals {
 public:
  TRunSignals() {
    sigemptyset(&FSet);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&FSet, s);
    pthread_sigmask(SIG_BLOCK, &FSet, nullptr);
    FFd = signalfd(-1, &FSet, SFD_CLOEXEC);
    if (FFd < 0) throw EOSError(std::string("signalfd: ") + std::strerror(errno));
  }
  // The signals stay blocked: the process ends soon after, and a signal that came meanwhile
  // must not end it another way than the run decided.
  ~TRunSignals() { close(FFd); }
  TRunSignals(const TRunSignals&) = delete;
  TRunSignals& operator=(const TRunSignals&) = delete;

  int Fd() const { return FFd; }
  // The next signal waiting, or 0.
  int Take() const {
    signalfd_siginfo info{};
    ssize_t n = read(FFd, &info, sizeof info);
    return n == ssize_t(sizeof info) ? int(info.ssi_signo) : 0;
  }

 private:
  sigset_t FSet{};
  int FFd = -1;
};

// Lines of standard input, read with plain reads so that the loop can also wait for signals.
class TLineSource {
 public:
  // False at the end of the input; otherwise OnLine has been given each complete line read
  // now (a view into the buffer, valid for the call only).
  template <class F>
  bool Read(F&& OnLine) {
    ssize_t n;
    do n = read(STDIN_FILENO, FBuffer, sizeof FBuffer);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // a non-blocking input
    if (n <= 0) {
      if (!FPending.empty()) OnLine(Complete(FPending));
      FPending.clear();
      return false;
    }
    std::string_view rest(FBuffer, size_t(n));
    for (size_t end; (end = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(end + 1)) {
      if (FPending.empty()) {
        OnLine(Complete(rest.substr(0, end)));
        continue;
      }
      FPending.append(rest.substr(0, end));
      OnLine(Complete(FPending));
      FPending.clear();
    }
    FPending.append(rest);
    return true;
  }

 private:
  static std::string_view Complete(std::string_view Line) {
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    return Line;
  }

  char FBuffer[65536];
  std::string FPending;
};

// Watches the run's signals on a thread of its own, so that they are seen while the main thread
// waits for room in a bounded queue. SIGHUP is handed to the main thread. The first SIGINT or
// SIGTERM lifts the queue bounds (the lines being logged queue at once: nothing is dropped for
// waiting) and asks the main thread to stop; a second ends the process at once. A stop that is
// still running shortly after its deadline (an appender that blocks) ends the process too.
class TRunWatch {
 public:
  explicit TRunWatch(const TRunSignals& Signals)
      : FSignals(Signals),
        FWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        FControl(eventfd(0, EFD_CLOEXEC)) {
    if (FWake < 0 || FControl < 0) throw EOSError(std::string("eventfd: ") + std::strerror(errno));
    FThread = std::thread([this] { Watch(); });
  }
  ~TRunWatch() {
    FDone.store(true);
    Poke(FControl);
    FThread.join();
    close(FWake);
    close(FControl);
  }
  TRunWatch(const TRunWatch&) = delete;
  TRunWatch& operator=(const TRunWatch&) = delete;

  // Readable when the main thread has something to do; Take resets it.
  int Fd() const { return FWake; }
  void Take() {
    uint64_t n;
    [[maybe_unused]] ssize_t r = read(FWake, &n, sizeof n);
  }
  bool TakeHangUp() { return FHangUps.exchange(0) > 0; }
  int StopSignal() const { return FStopSignal.load(); }
  // From now on a stop that outlasts Milliseconds (and a short grace) ends the process.
  void ArmStopDeadline(int64_t Milliseconds) {
    if (Milliseconds < 0) return;
    FStopEnd.store(NowMs() + Milliseconds + kGraceMs);
    Poke(FControl);
  }

 private:
  static constexpr int64_t kGraceMs = 900;
  static int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  static void Poke(int Fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(Fd, &one, sizeof one);
  }
  int ExitStatus() const { return StopSignal() ? kExitSignal + StopSignal() : kExitLost; }
  void Watch() {
    pollfd fds[2] = {{FSignals.Fd(), POLLIN, 0}, {FControl, POLLIN, 0}};
    while (!FDone.load()) {
      const int64_t end = FStopEnd.load();
      const int timeout = end ? int(std::max<int64_t>(0, end - NowMs())) : -1;
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] ssize_t r = read(FControl, &n, sizeof n);
      }
      if (end && NowMs() >= end && !FDone.load()) {
        const TDroppedRecords dropped = TakeDroppedRecords();
        std::fprintf(stderr,
                     "kmhost: the stop outlasted its deadline (an appender blocks): exiting with "
                     "%llu accepted record(s) dropped and what still waits lost\n",
                     static_cast<unsigned long long>(dropped.Records));
        _exit(ExitStatus());
      }
      if (fds[0].revents & POLLIN) OnSignal(FSignals.Take());
    }
  }
  void OnSignal(int Signo) {
    if (Signo == SIGHUP) {
      FHangUps.fetch_add(1);
      return Poke(FWake);
    }
    if (Signo != SIGINT && Signo != SIGTERM) return;
    int none = 0;
    if (FStopSignal.compare_exchange_strong(none, Signo)) {
      SetQueueBoundsLifted(true);
      return Poke(FWake);
    }
    std::fprintf(stderr, "kmhost: SIG%s again: exiting without waiting for the queue\n",
                 sigabbrev_np(Signo));
    _exit(kExitSignal + Signo);
  }

  const TRunSignals& FSignals;
  int FWake;
  int FControl;
  std::atomic<bool> FDone{false};
  std::atomic<int> FStopSignal{0};
  std::atomic<int> FHangUps{0};
  std::atomic<int64_t> FStopEnd{0};
  std::thread FThread;
};

// Builds the configuration again; a configuration that does not build (or lacks the logger)
// leaves the running one in place.
void Reload(TKMLogHost& Host, const TCommandLine& C, TIntfPtr<ILogger>& Logger) {
  const std::string source = C.Has("config") ? C.Text("config") : "the built-in configuration";
  try {
    Host.Reload([&](TKMConfiguration& Next) {
      const std::string& id = C.Has("logger") ? C.Text("logger") : Next.LoggerId();
      if (!Supports<ILogger>(Next.Find(id)))
        throw EKMLogHostError("no logger with id '" + id + "'");
    });
    Logger = Host.Logger(C.Text("logger"));
    std::fprintf(stderr, "kmhost: SIGHUP: reloaded %s\n", source.c_str());
  } catch (const EKMLogHostError& e) {
    ReportError(e);
    std::fprintf(stderr, "kmhost: SIGHUP: %s does not build; the running configuration stays\n",
                 source.c_str());
  }
}

}  // namespace

int CmdRun(const TCommandLine& Line) {
  if (Line.Text("config") == "-") {
    std::fprintf(stderr,
                 "kmhost run: --config - is not taken: run reads its lines from standard "
                 "input; see 'kmhost help run'\n");
    return kExitUsage;
  }
  TRunSignals signals;
  TRunWatch watch(signals);
  try {
    TKMLogHost host = StartFrom(Line);
    TIntfPtr<ILogger> logger = host.Logger(Line.Text("logger"));
    // What check would call lossy is said once, before any record is lost to it.
    PrintWarnings(host, Line.Has("config") ? Line.Text("config") : "<built-in>", true);
    auto input = std::make_unique<TLineSource>();
    std::string text;
    uint64_t count = 0;
    auto logLine = [&](std::string_view Line) {
      LogLine(logger.Get(), Line, text);
      ++count;
    };
    pollfd fds[2] = {{watch.Fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    while (!watch.StopSignal()) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) {
        watch.Take();
        if (watch.TakeHangUp() && !watch.StopSignal()) Reload(host, Line, logger);
        continue;
      }
      if (!fds[1].revents) continue;
      // A stop asked for meanwhile lets the rest of this read queue beyond any bound.
      if (!input->Read(logLine)) break;
    }
    logger = nullptr;
    const int stopSignal = watch.StopSignal();
    watch.ArmStopDeadline(host.Host().Options().StopDeadlineMs);
    if (!stopSignal) return StopAndReport(host);
    std::fprintf(stderr,
                 "kmhost: SIG%s: stopped reading after %llu line(s); delivering what was accepted "
                 "(SIG%s again ends at once)\n",
                 sigabbrev_np(stopSignal), static_cast<unsigned long long>(count),
                 sigabbrev_np(stopSignal));
    return StopAndReport(host, stopSignal);
  } catch (const EKMLogHostError& e) {
    return ReportError(e);
  }
}

int CmdCheck(const TCommandLine& Line) {
  if (!Line.Has("config")) {
    std::fprintf(stderr, "kmhost check: --config FILE is needed; see 'kmhost check --help'\n");
    return kExitUsage;
  }
  try {
    TKMLogHost host = StartFrom(Line, kBuiltInConfiguration, false);
    const TKMConfiguration& config = host.Configuration();
    const std::string file = SourceName(Line);
    std::map<TObject*, std::string> ids;
    for (const TConfigObject& o : config.Objects()) ids[o.Instance->GetObject()] = o.Id;
    std::string out = file + ": " + std::to_string(config.Objects().size()) + " object(s)";
    if (!config.LoggerId().empty()) out += ", logger '" + config.LoggerId() + "'";
    out += "\n";
    for (const TConfigObject& o : config.Objects()) {
      TObject* obj = o.Instance->GetObject();
      out += o.Id + ": " + o.ClassName + "\n";
      for (const TPropInfo* p : GetPropList(obj->ClassType()))
        out += "  " + p->Name + " = " + DescribeValue(ids, obj, p) + "\n";
    }
    const bool lossy = PrintWarnings(host, file, false);
    const int status = WriteOutput(out);
    return status == kExitOk && lossy ? kExitLost : status;
  } catch (const EKMLogHostError& e) {
    return ReportError(e);
  }
}

int CmdDemo(const TCommandLine& Line) {
  try {
    TKMLogHost host = StartFrom(Line, DemoConfiguration());
    TIntfPtr<ILogger> sync = host.Logger(Line.Text("logger"));
    TIntfPtr<ILogger> async = host.Configuration().Find("async") ? host.Logger("async") : sync;
    std::vector<std::thread> threads;
    for (int t = 1; t <= 3; ++t)
      threads.emplace_back([&, t] {
        for (ILogger* logger : {sync.Get(), async.Get()}) {
          const char* mode = logger == sync.Get() ? "sync" : "async";
          logger->Debug("demo thread %d (%s): debug detail", {t, mode});
          logger->Info("demo thread %d (%s): served request %d", {t, mode, 100 + t});
          logger->Warn("demo thread %d (%s): disk at %d%%", {t, mode, 80 + t});
          logger->Error("demo thread %d (%s): lost connection", {t, mode});
          logger->Fatal("demo thread %d (%s): giving up", {t, mode});
        }
      });
    for (std::thread& th : threads) th.join();
    DemoHostEvents(host);
    DemoDatabase(host);
    sync = nullptr;
    async = nullptr;
    return StopAndReport(host);
  } catch (const EKMLogHostError& e) {
    return ReportError(e);
  }
}
