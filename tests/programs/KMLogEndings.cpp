// An application that logs asynchronously from several threads into one file and then ends in
// one of the ways an application can end; the caller counts the file's lines against what it
// prints ("accepted=N" before it ends, "dropped=N" where a stop reports it).
//
//   KMLogEndings --module=PATH --dir=DIR --ending=NAME [--threads=N] [--records=N]
//     [--deadline=MS] [--sinks=PATH]
//   --sinks     also load the sinks module and write the same records through its rolling
//               appender too (endings-rolling.log and its older files); unload_held then
//               unloads both modules, the logging module first
//   release     release the logger, then Stop
//   stop_held   Stop while the logger is still held, log on through it, then release it
//   unload_held unload the module while the logger is held, log on, release, wait for the unload
//   exit        exit(0) with the host started and the logger held
//   static      the host is a function-local static, destroyed after main returns
//   outlive     Stop and destroy the host while the logger is held, which is never released
//   deadline    Stop with the logger released and the given stop deadline
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/KMHost_Embed.h"
#include "platform/host/KMHost_Modules.h"
#include "platform/rtl/RtlOS.h"

namespace {

struct TOptions {
  std::string Module, Dir, Ending, Sinks;
  int Threads = 8;
  long Records = 1000;
  int64_t Deadline = -1;
};

constexpr long kAfterStop = 1000;

const char* kConfig = R"({
  "objects": [
    { "id": "layout", "class": "TPatternLayout", "properties": { "ConversionPattern": "%m" } },
    { "id": "file", "class": "TFileAppender",
      "properties": { "LogFile": "endings.log", "Layout": { "ref": "layout" } } },
    { "id": "main", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo"], "Async": true,
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } } ] })";

TOptions Parse(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* Name) -> const char* {
      std::string prefix = std::string("--") + Name + "=";
      return a.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("module")) o.Module = v;
    if (const char* v = value("dir")) o.Dir = v;
    if (const char* v = value("ending")) o.Ending = v;
    if (const char* v = value("threads")) o.Threads = std::atoi(v);
    if (const char* v = value("records")) o.Records = std::atol(v);
    if (const char* v = value("deadline")) o.Deadline = std::atoll(v);
    if (const char* v = value("sinks")) o.Sinks = v;
  }
  return o;
}

// kConfig with a rolling appender of the sinks module beside the file appender.
std::string SinksConfig(const std::string& Sinks) {
  std::string text = kConfig;
  text.insert(text.find('{') + 1, " \"modules\": [\"" + Sinks + "\"],");
  const std::string rolling = R"({ "id": "rolling", "class": "TRollingFileAppender",
      "properties": { "LogFile": "endings-rolling.log", "MaxFileSize": 50000,
                      "MaxBackupIndex": 100, "Layout": { "ref": "layout" } } },
    )";
  text.insert(text.find("{ \"id\": \"main\""), rolling);
  const std::string item = R"({ "Name": "file", "Appender": { "ref": "file" } })";
  text.insert(text.find(item) + item.size(),
              R"(, { "Name": "rolling", "Appender": { "ref": "rolling" } })");
  return text;
}

TKMLogHost Start(const TOptions& O) {
  TKMLogHostOptions options;
  options.ModulePath = O.Module;
  options.BaseDirectory = O.Dir;
  options.StopDeadlineMs = O.Deadline;
  return TKMLogHost::FromText(O.Sinks.empty() ? kConfig : SinksConfig(O.Sinks), options);
}

void LogFromThreads(ILogger* Log, const TOptions& O) {
  std::vector<std::thread> threads;
  for (int t = 0; t < O.Threads; ++t)
    threads.emplace_back([Log, &O, t] {
      for (long i = 0; i < O.Records; ++i) Log->Info("t%d r%d", {t, int64_t(i)});
    });
  for (auto& th : threads) th.join();
}

void Accepted(long Count) {
  std::printf("accepted=%ld\n", Count);
  std::fflush(stdout);
}

int Run(const TOptions& O) {
  const long total = O.Threads * O.Records;
  if (O.Ending == "static") {
    static TKMLogHost host = Start(O);
    LogFromThreads(host.Logger().Get(), O);
    Accepted(total);
    return 0;
  }
  if (O.Ending == "outlive") {
    // Never released: the module then waits for it past the host's end and is finalized by
    // the loader at exit, after everything the host made is gone.
    static TIntfPtr<ILogger>* kept = new TIntfPtr<ILogger>();
    {
      TKMLogHost host = Start(O);
      *kept = host.Logger();
      LogFromThreads(kept->Get(), O);
      host.Stop();
    }
    Accepted(total);
    return 0;
  }
  if (O.Ending == "exit") {
    // Never destroyed: the process ends with the host started.
    static TKMLogHost* leaked = new TKMLogHost(Start(O));
    TIntfPtr<ILogger> log = leaked->Logger();
    LogFromThreads(log.Get(), O);
    Accepted(total);
    std::exit(0);
  }
  TKMLogHost host = Start(O);
  TIntfPtr<ILogger> log = host.Logger();
  LogFromThreads(log.Get(), O);
  if (O.Ending == "release" || O.Ending == "deadline") {
    log = nullptr;
    Accepted(total);
    std::printf("dropped=%llu\n", static_cast<unsigned long long>(host.Stop().Records));
    return 0;
  }
  if (O.Ending == "stop_held" || O.Ending == "unload_held") {
    if (O.Ending == "stop_held")
      host.Stop();
    else
      host.Host().UnloadModule(ModuleOfAddress(*reinterpret_cast<void**>(log.Get())));
    if (O.Ending == "unload_held" && !O.Sinks.empty()) {
      TIntfPtr<IKMInterface> rolling = host.Configuration().Find("rolling");
      host.Host().UnloadModule(ModuleOfAddress(*reinterpret_cast<void**>(rolling.Get())));
    }
    for (long i = 0; i < kAfterStop; ++i) log->Info("after %d", {int64_t(i)});
    log = nullptr;
    Accepted(total + kAfterStop);
    // The configuration still holds its objects until Stop: only then may the module go.
    host.Stop();
    for (int i = 0; i < 500 && DeferredUnloadCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("deferred=%zu\n", DeferredUnloadCount());
    return 0;
  }
  std::fprintf(stderr, "KMLogEndings: unknown ending '%s'\n", O.Ending.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(Parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KMLogEndings: %s\n", e.what());
    return 1;
  }
}
