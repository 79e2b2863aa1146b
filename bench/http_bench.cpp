// The HTTP appender on the wire: one record per request against a bare libcurl loop to a
// loopback nginx, and the ClickHouse example at scale: records per second from 1 and 8 kmhost
// processes, batched and unbatched, beside clickhouse-client inserting the same rows from a
// file in blocks of the same size. Every row is counted back by its unique message.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/appenders/Kalmora_Log_HttpAppender.h"
#include "log/layouts/Kalmora_Log_JSONLayout.h"
#include "tests/support/HttpTestServers.h"

namespace {

const std::string kMessage = "User \"alice\" logged in from 10.0.0.7\tsession=42 path=/home/alice";
const std::string kExampleDir = std::string(KMLOG_SOURCE_DIR) + "/examples/clickhouse/";

// The library may keep the message's pointer past the run, so every message is kept.
void Skip(benchmark::State& State, std::string Message) {
  static std::deque<std::string> messages;
  messages.push_back(std::move(Message));
  State.SkipWithError(messages.back().c_str());
}

// One server of kind T for the whole run, started on first use; without it every row that
// needs it is skipped with the reason.
template <class T>
T* StartedOnce(benchmark::State& State, const char* Name) {
  static std::unique_ptr<T> server;
  static std::string error;
  if (!server && error.empty()) {
    server = std::make_unique<T>();
    if (!server->Start(error)) server.reset();
  }
  if (!server) Skip(State, std::string(Name) + " unavailable: " + error);
  return server.get();
}

TNginxServer* Nginx(benchmark::State& State) {
  return StartedOnce<TNginxServer>(State, "nginx");
}

// The appender as the rows post with it: the JSON layout, to one URL.
TIntfPtr<IAppender> JsonAppenderTo(const std::string& Url) {
  TIntfPtr<IAppender> appender = MakeInterfaced<IAppender, THttpAppender>();
  static_cast<THttpAppender*>(appender->GetObject())->SetURL(Url);
  appender->SetLayout(MakeInterfaced<ILayout, TJSONLayout>().Get());
  return appender;
}

TIntfPtr<ILogData> BenchRecord() {
  return MakeInterfaced<ILogData, TLogData>(TJSONLayout::StaticClass(), lgInfo, kMessage);
}

void BM_HttpAppenderPost(benchmark::State& State) {
  TNginxServer* nginx = Nginx(State);
  if (!nginx) return;
  TIntfPtr<IAppender> appender = JsonAppenderTo(nginx->Url("/ok"));
  auto* http = static_cast<THttpAppender*>(appender->GetObject());
  TIntfPtr<ILogData> record = BenchRecord();
  for (auto _ : State) appender->DoAppend(record.Get());
  if (http->FailureCount() != 0 || http->PauseStart() != 0) State.SkipWithError("sends failed");
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_HttpAppenderPost)->UseRealTime();

size_t Discard(char*, size_t Size, size_t Count, void*) {
  return Size * Count;
}

// The floor: the same body over one libcurl handle set up once, nothing else per send.
class TBareCurl {
 public:
  TBareCurl(const std::string& Url, const std::string& Body) : FUrl(Url), FBody(Body) {
    FHeaders = curl_slist_append(nullptr, "Content-type: application/json");
    FHeaders = curl_slist_append(FHeaders, "Accept:");
    FHeaders = curl_slist_append(FHeaders, "Expect:");
    curl_easy_setopt(FHandle, CURLOPT_URL, FUrl.c_str());
    curl_easy_setopt(FHandle, CURLOPT_PROXY, "");
    curl_easy_setopt(FHandle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(FHandle, CURLOPT_TIMEOUT_MS, 1000L);
    curl_easy_setopt(FHandle, CURLOPT_HTTPHEADER, FHeaders);
    curl_easy_setopt(FHandle, CURLOPT_POSTFIELDS, FBody.data());
    curl_easy_setopt(FHandle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(FBody.size()));
    curl_easy_setopt(FHandle, CURLOPT_WRITEFUNCTION, &Discard);
  }
  ~TBareCurl() {
    curl_slist_free_all(FHeaders);
    curl_easy_cleanup(FHandle);
  }
  bool Send() {
    long status = 0;
    return curl_easy_perform(FHandle) == CURLE_OK &&
           curl_easy_getinfo(FHandle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

 private:
  std::string FUrl, FBody;
  CURL* FHandle = curl_easy_init();
  curl_slist* FHeaders = nullptr;
};

std::string BenchBody() {
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TJSONLayout>();
  return layout->Format(BenchRecord().Get());
}

void BM_BareCurlPost(benchmark::State& State) {
  TNginxServer* nginx = Nginx(State);
  if (!nginx) return;
  TBareCurl curl(nginx->Url("/ok"), BenchBody());
  long failures = 0;
  for (auto _ : State) failures += !curl.Send();
  if (failures) State.SkipWithError("sends failed");
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_BareCurlPost)->UseRealTime();

// The two loops in alternating rounds of 50 sends, so that the load of a shared machine
// falls on both alike; the counter is the appender's throughput over the bare loop's.
void BM_HttpAppenderOverBareCurl(benchmark::State& State) {
  TNginxServer* nginx = Nginx(State);
  if (!nginx) return;
  TIntfPtr<IAppender> appender = JsonAppenderTo(nginx->Url("/ok"));
  auto* http = static_cast<THttpAppender*>(appender->GetObject());
  TIntfPtr<ILogData> record = BenchRecord();
  TBareCurl curl(nginx->Url("/ok"), BenchBody());
  using TClock = std::chrono::steady_clock;
  constexpr int kRound = 50;
  std::vector<double> ratios, appenderTimes, curlTimes;
  long failures = 0;
  for (auto _ : State) {
    auto t0 = TClock::now();
    for (int i = 0; i < kRound; ++i) appender->DoAppend(record.Get());
    auto t1 = TClock::now();
    for (int i = 0; i < kRound; ++i) failures += !curl.Send();
    auto t2 = TClock::now();
    appenderTimes.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kRound);
    curlTimes.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / kRound);
    ratios.push_back(curlTimes.back() / appenderTimes.back());
  }
  if (failures || http->FailureCount() != 0 || http->PauseStart() != 0)
    State.SkipWithError("sends failed");
  auto median = [](std::vector<double>& V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
  };
  if (ratios.empty()) return;
  State.counters["throughput_ratio"] = median(ratios);
  // Per send, for the table: the two loops' medians over the same rounds.
  State.counters["appender_ns"] = median(appenderTimes);
  State.counters["curl_ns"] = median(curlTimes);
}
BENCHMARK(BM_HttpAppenderOverBareCurl)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// ClickHouse

std::string ReadText(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One server for the whole run, set up from the example's files as the tests do.
class TClickHouseBench {
 public:
  static TClickHouseBench* Get(benchmark::State& State) {
    return StartedOnce<TClickHouseBench>(State, "ClickHouse");
  }

  bool Start(std::string& Error) {
    FServer.AddUsersFile(kExampleDir + "users.d/kmlog_writer.xml");
    if (!FServer.Start(Error)) return false;
    std::string result;
    for (const std::string& statement : SqlStatements(kExampleDir + "kmlog.sql"))
      if (!FServer.Query(statement, result, Error)) return false;
    return true;
  }

  // A configuration of the example with this server's port, for one process: a spool
  // directory serves one process.
  std::string Configuration(bool Batched, int Process) {
    std::string config = ReadText(kExampleDir + (Batched ? "kmlog-batched.json" : "kmlog.json"));
    std::string shipped = "127.0.0.1:8123/";
    config.replace(config.find(shipped), shipped.size(),
                   "127.0.0.1:" + std::to_string(FServer.HttpPort()) + "/");
    const std::string spool = "kmlog-spool", own = spool + "-p" + std::to_string(Process);
    if (size_t at = config.find(spool); at != std::string::npos)
      config.replace(at, spool.size(), own);
    std::string path =
        FDir.Path() + (Batched ? "/batched-" : "/single-") + std::to_string(Process) + ".json";
    std::ofstream(path, std::ios::binary) << config;
    return path;
  }

  // Rows whose message starts with Prefix when each message arrived once, or -1. While the
  // buffer writes a block into the table, a query may see neither copy of it; the count is
  // asked again for a while until it reaches Expected.
  long long RowsOnce(const std::string& Prefix, long long Expected) {
    long long rows = -1;
    for (int attempt = 0; attempt < 50 && rows != Expected; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string result, error;
      if (!FServer.Query("SELECT count(), uniqExact(msg) FROM logs.kmlog_buffer WHERE "
                         "startsWith(msg, '" +
                             Prefix + "')",
                         result, error))
        continue;
      long long all = 0, unique = 0;
      std::istringstream(result) >> all >> unique;
      rows = all == unique ? all : -1;
    }
    return rows;
  }

  uint16_t TcpPort() const { return FServer.TcpPort(); }
  const std::string& Dir() const { return FDir.Path(); }

 private:
  TClickHouseServer FServer;
  TTempDir FDir{"kmlog-bench"};
};

// Lines as kmhost run reads them, and the same records as the JSON layout renders them.
void WriteInput(const std::string& Prefix, int Records, const std::string& LinesFile,
                const std::string& RowsFile) {
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TJSONLayout>();
  auto* json = static_cast<TJSONLayout*>(layout->GetObject());
  SetPropValue(json, "RecordIdPrototypeName", TVariant("id"));  // the example's key
  TCollectionItem* app = json->GetCustomizePrototypes()->Add();
  SetPropValue(app, "PrototypeName", TVariant("app"));
  SetPropValue(app, "PrototypeValue", TVariant("kmhost"));
  std::ofstream lines(LinesFile, std::ios::binary), rows(RowsFile, std::ios::binary);
  for (int i = 0; i < Records; ++i) {
    std::string msg = Prefix + std::to_string(i) + " " + kMessage;
    lines << msg << "\n";
    rows << layout->Format(MakeInterfaced<ILogData, TLogData>(nullptr, lgInfo, msg).Get()) << "\n";
  }
}

int gRun = 0;
// The batched example's BatchSize: ClickHouse asks for inserts of 10,000 rows or more.
constexpr int kBatchRows = 10000;

// Processes inserting Records rows each at once, through kmhost or clickhouse-client; the
// time from the first start to the last exit, checked against the rows that arrived.
void RunInserts(benchmark::State& State, bool Client) {
  TClickHouseBench* ch = TClickHouseBench::Get(State);
  if (!ch) return;
  const int processes = int(State.range(0));
  const bool batched = State.range(1) != 0;
  const int records = batched ? 100000 : 10000;
  std::string client = FindProgram("clickhouse-client");
  if (Client && client.empty()) return State.SkipWithError("clickhouse-client is not installed");
  for (auto _ : State) {
    std::string run = "r" + std::to_string(++gRun) + " ";
    std::vector<std::vector<std::string>> argv;
    std::vector<std::string> inputs;
    for (int p = 0; p < processes; ++p) {
      std::string base = ch->Dir() + "/p" + std::to_string(p);
      WriteInput(run + "p" + std::to_string(p) + " ", records, base + ".lines", base + ".rows");
      inputs.push_back(Client ? base + ".rows" : base + ".lines");
      if (Client)
        argv.push_back({client, "--host", "127.0.0.1", "--port", std::to_string(ch->TcpPort()),
                        "--user", "kmlog_writer", "--max_insert_block_size",
                        batched ? std::to_string(kBatchRows) : "1", "--query",
                        std::string("INSERT INTO logs.") + (batched ? "kmlog" : "kmlog_buffer") +
                            " FORMAT JSONEachRow"});
      else
        argv.push_back({std::string(KMLOG_BIN_DIR) + "/kmhost", "run", "--config",
                        ch->Configuration(batched, p)});
    }
    std::vector<std::unique_ptr<TServerProcess>> children;
    auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < processes; ++p) {
      children.push_back(std::make_unique<TServerProcess>());
      children.back()->Start(argv[p], ch->Dir() + "/out" + std::to_string(p) + ".log", ch->Dir(),
                             inputs[p]);
    }
    int failed = 0;
    for (auto& c : children) failed += c->Wait() != 0;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    State.SetIterationTime(seconds);
    long long arrived = ch->RowsOnce(run, (long long)processes * records);
    if (failed || arrived != (long long)processes * records)
      return Skip(State, std::to_string(failed) +
                             " process(es) failed; rows once: " + std::to_string(arrived) + " of " +
                             std::to_string(processes * records));
    State.SetItemsProcessed(int64_t(processes) *
                            records);  // items_per_second: over the manual time
  }
}

void BM_ClickHouseKmhost(benchmark::State& State) {
  RunInserts(State, false);
}
void BM_ClickHouseClient(benchmark::State& State) {
  RunInserts(State, true);
}
// Arguments: processes, batched.
BENCHMARK(BM_ClickHouseKmhost)
    ->ArgsProduct({{1, 8}, {1, 0}})
    ->Iterations(1)
    ->Repetitions(3)  // one run of each moves by a quarter on a shared machine
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClickHouseClient)
    ->ArgsProduct({{1, 8}, {1, 0}})
    ->Iterations(1)
    ->Repetitions(3)  // one run of each moves by a quarter on a shared machine
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// A cluster of two servers on this machine (the cluster example's ports): 8 kmhost processes,
// four posting to each server's Distributed table, every record counted back once by its id.

class TClusterBench {
 public:
  static TClusterBench* Get(benchmark::State& State) {
    return StartedOnce<TClusterBench>(State, "the ClickHouse cluster");
  }
  bool Start(std::string& Error) {
    const std::string dir = kExampleDir + "cluster/";
    const uint16_t ports[2][3] = {{21600, 21601, 21602}, {21610, 21611, 21612}};
    for (int s = 0; s < 2; ++s) {
      FServers[s].AddUsersFile(kExampleDir + "users.d/kmlog_writer.xml");
      FServers[s].AddConfigFile(dir + "config.d/kmlog_cluster.xml");
      FServers[s].UsePorts(ports[s][0], ports[s][1], ports[s][2]);
      std::string result;
      if (!FServers[s].Start(Error)) return false;
      for (const std::string& statement : SqlStatements(dir + "cluster.sql"))
        if (!FServers[s].Query(statement, result, Error)) return false;
    }
    return true;
  }
  // The cluster example's configuration for process P, posting to server P % 2.
  std::string Configuration(int P) {
    std::string config = ReadText(kExampleDir + "cluster/kmlog-cluster.json");
    const std::string shipped = "127.0.0.1:21600/", spool = "kmlog-spool";
    config.replace(config.find(shipped), shipped.size(),
                   "127.0.0.1:" + std::to_string(FServers[P % 2].HttpPort()) + "/");
    config.replace(config.find(spool), spool.size(), spool + "-cluster-p" + std::to_string(P));
    std::string path = FDir.Path() + "/cluster-" + std::to_string(P) + ".json";
    std::ofstream(path, std::ios::binary) << config;
    return path;
  }
  // Distinct ids of the records starting with Prefix once the Distributed tables have sent
  // them all (asked again for a while), or -1 when some came more than once.
  long long RecordsOnce(const std::string& Prefix, long long Expected) {
    long long ids = -1;
    for (int attempt = 0; attempt < 100 && ids != Expected; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string result, error;
      if (!FServers[0].Query("SELECT count(), uniqExact(id) FROM logs.kmlog_all WHERE "
                             "startsWith(msg, '" +
                                 Prefix + "')",
                             result, error))
        continue;
      long long all = 0;
      std::istringstream(result) >> all >> ids;
      if (all != ids) ids = -1;
    }
    return ids;
  }
  const std::string& Dir() const { return FDir.Path(); }

 private:
  TClickHouseServer FServers[2];
  TTempDir FDir{"kmlog-bench-cluster"};
};

void BM_ClickHouseClusterKmhost(benchmark::State& State) {
  TClusterBench* cluster = TClusterBench::Get(State);
  if (!cluster) return;
  constexpr int kProcesses = 8, kRecords = 100000;
  for (auto _ : State) {
    std::string run = "c" + std::to_string(++gRun) + " ";
    std::vector<std::unique_ptr<TServerProcess>> children;
    std::vector<std::string> configs, inputs;
    for (int p = 0; p < kProcesses; ++p) {
      std::string base = cluster->Dir() + "/p" + std::to_string(p);
      WriteInput(run + "p" + std::to_string(p) + " ", kRecords, base + ".lines", base + ".rows");
      inputs.push_back(base + ".lines");
      configs.push_back(cluster->Configuration(p));
    }
    auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < kProcesses; ++p) {
      children.push_back(std::make_unique<TServerProcess>());
      children.back()->Start(
          {std::string(KMLOG_BIN_DIR) + "/kmhost", "run", "--config", configs[p]},
          cluster->Dir() + "/out" + std::to_string(p) + ".log", cluster->Dir(), inputs[p]);
    }
    int failed = 0;
    for (auto& c : children) failed += c->Wait() != 0;
    State.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    long long once = cluster->RecordsOnce(run, (long long)kProcesses * kRecords);
    if (failed || once != (long long)kProcesses * kRecords)
      return Skip(State, std::to_string(failed) +
                             " process(es) failed; records once: " + std::to_string(once));
    State.SetItemsProcessed(int64_t(kProcesses) * kRecords);
  }
}
BENCHMARK(BM_ClickHouseClusterKmhost)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// ClickHouse killed with -9 at a random moment of 8 processes x 100,000 records, each process
// with its own spool, and started again 30 s later: every accepted record must arrive (distinct
// ids = records), and no process may grow by more than 32 MiB while the server is away.
// Processes that end during the outage leave their spools; a next process on each directory
// (one record of its own) sends what they left. About 40 s a run: KMLOG_BENCH_KILL=N sets the
// runs (default 10; 0 leaves the row out), KMLOG_BENCH_KILL_OUTAGE the outage (default 30 s).

long ResidentKiB(pid_t Pid) {
  std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct TKillRun {
  int Running = 0;  // processes still logging when the server was killed
  long long Lost = 0;
  long GrowthKiB = 0;  // the most any process grew while the server was away
  bool Failed = false;
};

TKillRun KillRun(TClickHouseServer& Server, const std::string& Dir, int Run, int OutageSeconds,
                 std::mt19937& Random) {
  constexpr int kProcesses = 8, kRecords = 100000;
  TKillRun result;
  const std::string prefix = "k" + std::to_string(Run) + " ";
  std::string batched = ReadText(kExampleDir + "kmlog-batched.json");
  const std::string shipped = "127.0.0.1:8123/";
  batched.replace(batched.find(shipped), shipped.size(),
                  "127.0.0.1:" + std::to_string(Server.HttpPort()) + "/");
  std::vector<std::string> configs;
  std::vector<std::unique_ptr<TServerProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    std::string base = Dir + "/k" + std::to_string(Run) + "p" + std::to_string(p), config = batched;
    config.replace(config.find("kmlog-spool"), 11, base + ".spool");
    configs.push_back(base + ".json");
    std::ofstream(configs.back(), std::ios::binary) << config;
    WriteInput(prefix + "p" + std::to_string(p) + " ", kRecords, base + ".lines", base + ".rows");
  }
  for (int p = 0; p < kProcesses; ++p) {
    std::string base = Dir + "/k" + std::to_string(Run) + "p" + std::to_string(p);
    children.push_back(std::make_unique<TServerProcess>());
    children.back()->Start({std::string(KMLOG_BIN_DIR) + "/kmhost", "run", "--config", configs[p]},
                           base + ".out", Dir, base + ".lines");
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(Random)));
  std::vector<long> atKill(kProcesses);
  for (int p = 0; p < kProcesses; ++p) {
    atKill[p] = ResidentKiB(children[p]->Pid());
    result.Running += atKill[p] != 0;
  }
  Server.Kill();
  auto back = std::chrono::steady_clock::now() + std::chrono::seconds(OutageSeconds);
  while (std::chrono::steady_clock::now() < back) {
    for (int p = 0; p < kProcesses; ++p)
      if (long now = ResidentKiB(children[p]->Pid()); now && atKill[p])
        result.GrowthKiB = std::max(result.GrowthKiB, now - atKill[p]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string error;
  if (!Server.Restart(error)) {
    std::fprintf(stderr, "ClickHouse did not come back: %s\n", error.c_str());
    result.Failed = true;
    return result;
  }
  for (auto& c : children) result.Failed |= c->Wait() != 0;
  // The next process on each directory: one record of its own, and what the last one left.
  for (int p = 0; p < kProcesses; ++p) {
    std::string base = Dir + "/k" + std::to_string(Run) + "p" + std::to_string(p);
    std::ofstream(base + ".next") << prefix << "p" << p << " next\n";
    TServerProcess next;
    next.Start({std::string(KMLOG_BIN_DIR) + "/kmhost", "run", "--config", configs[p]},
               base + ".next.out", Dir, base + ".next");
    result.Failed |= next.Wait() != 0;
  }
  std::string answer;
  const long long expected = (long long)kProcesses * (kRecords + 1);
  if (!Server.Query("SELECT uniqExact(id) FROM logs.kmlog WHERE startsWith(msg, '" + prefix + "')",
                    answer, error)) {
    result.Failed = true;
    return result;
  }
  result.Lost = expected - std::atoll(answer.c_str());
  return result;
}

void BM_ClickHouseKilledAndBack(benchmark::State& State) {
  const char* runsText = std::getenv("KMLOG_BENCH_KILL");
  const int runs = runsText ? std::atoi(runsText) : 10;
  if (runs <= 0) return State.SkipWithError("left out: KMLOG_BENCH_KILL=0");
  const char* outageText = std::getenv("KMLOG_BENCH_KILL_OUTAGE");
  const int outage = outageText ? std::max(0, std::atoi(outageText)) : 30;
  TClickHouseServer server;
  TTempDir dir("kmlog-bench-kill");
  std::string error;
  server.AddUsersFile(kExampleDir + "users.d/kmlog_writer.xml");
  if (!server.Start(error)) return Skip(State, "ClickHouse unavailable: " + error);
  std::string result;
  for (const std::string& statement : SqlStatements(kExampleDir + "kmlog.sql"))
    if (!server.Query(statement, result, error)) return Skip(State, error);
  std::mt19937 random{std::random_device{}()};
  for (auto _ : State) {
    int lossless = 0, failed = 0;
    long long lost = 0;
    long growth = 0;
    for (int run = 0; run < runs; ++run) {
      TKillRun r = KillRun(server, dir.Path(), run, outage, random);
      failed += r.Failed;
      lost += r.Lost;
      lossless += !r.Failed && r.Lost == 0;
      growth = std::max(growth, r.GrowthKiB);
      std::fprintf(stderr,
                   "kill run %d: %d of 8 processes running at the kill, lost %lld, "
                   "resident growth %.1f MiB%s\n",
                   run + 1, r.Running, r.Lost, r.GrowthKiB / 1024.0,
                   r.Failed ? ", a process or the server failed" : "");
    }
    State.counters["runs"] = runs;
    State.counters["runs_lossless"] = lossless;
    State.counters["runs_failed"] = failed;
    State.counters["records_lost"] = double(lost);
    State.counters["rss_growth_mib"] = growth / 1024.0;
  }
}
BENCHMARK(BM_ClickHouseKilledAndBack)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------

// Console output plus the medians, kept for the ratio lines at the end.
class TMedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run& run : Runs) {
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type == Run::RT_Aggregate) continue;
      std::string name =
          run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      if (!median && Medians.count(name)) continue;  // a single run stands in for its median
      Medians[name] = run.GetAdjustedRealTime();
      for (const char* counter : {"items_per_second", "throughput_ratio"})
        if (auto c = run.counters.find(counter); c != run.counters.end()) Rates[name] = c->second;
      if (run.counters.count("runs_lossless"))
        for (const auto& [key, value] : run.counters) Counters[name][key] = value;
    }
  }
  std::map<std::string, double> Medians;
  std::map<std::string, double> Rates;
  std::map<std::string, std::map<std::string, double>> Counters;  // the kill row's
};

void PrintRatio(const std::map<std::string, double>& Values, const std::string& Label,
                const std::string& A, const std::string& B) {
  auto a = Values.find(A), b = Values.find(B);
  if (a == Values.end() || b == Values.end() || b->second <= 0) return;
  std::printf("%-58s %10.0f / %10.0f = %.2f\n", Label.c_str(), a->second, b->second,
              a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TMedianReporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  std::printf("\nHTTP appender, medians:\n");
  if (auto p = r.Rates.find("BM_HttpAppenderOverBareCurl"); p != r.Rates.end())
    std::printf("%-58s %.2f (goal >= 0.95)\n",
                "one record per request, throughput / bare libcurl, alternating", p->second);
  PrintRatio(r.Medians, "bare libcurl time / appender time, run one after the other",
             "BM_BareCurlPost", "BM_HttpAppenderPost");
  std::printf("ClickHouse, records per second (medians), ratio:\n");
  const std::string k = "BM_ClickHouseKmhost", c = "BM_ClickHouseClient";
  PrintRatio(r.Rates, "batched, 1 process: kmhost / clickhouse-client (>= 0.8)", k + "/1/1",
             c + "/1/1");
  PrintRatio(r.Rates, "batched, 8 processes: kmhost / clickhouse-client", k + "/8/1", c + "/8/1");
  PrintRatio(r.Rates, "batched, kmhost: 8 processes / 1 (>= 4)", k + "/8/1", k + "/1/1");
  PrintRatio(r.Rates, "batched, clickhouse-client: 8 processes / 1", c + "/8/1", c + "/1/1");
  PrintRatio(r.Rates, "unbatched, 1 process: kmhost / clickhouse-client", k + "/1/0", c + "/1/0");
  PrintRatio(r.Rates, "unbatched, 8 processes: kmhost / clickhouse-client", k + "/8/0", c + "/8/0");
  PrintRatio(r.Rates, "unbatched, kmhost: 8 processes / 1", k + "/8/0", k + "/1/0");
  PrintRatio(r.Rates, "1 process, kmhost: batched / unbatched", k + "/1/1", k + "/1/0");
  PrintRatio(r.Rates, "batched, 8 processes: 2-shard cluster / 1 server",
             "BM_ClickHouseClusterKmhost", k + "/8/1");
  for (const auto& [name, counters] : r.Counters)
    if (name.rfind("BM_ClickHouseKilledAndBack", 0) == 0)
      std::printf(
          "%-58s %.0f of %.0f runs lost nothing (%.0f records lost, %.0f failed); "
          "resident growth at most %.1f MiB (goal 10 of 10, <= 32)\n",
          "kill -9 of ClickHouse, back 30 s later, 8 x 100,000:", counters.at("runs_lossless"),
          counters.at("runs"), counters.at("records_lost"), counters.at("runs_failed"),
          counters.at("rss_growth_mib"));
  benchmark::Shutdown();
  return 0;
}
