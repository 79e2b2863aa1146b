// JSON layout formatting against nlohmann-json (and log4cxx when installed), and the HTTP
// appender against a bare libcurl loop, both posting to a loopback nginx over one reused
// connection. Prints the median of each benchmark and the ratios between peers.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/appenders/Kalmora_Log_HttpAppender.h"
#include "log/layouts/Kalmora_Log_JSONLayout.h"
#include "platform/rtl/RtlSysUtils.h"
#include "tests/support/HttpTestServers.h"

#ifdef KMBENCH_HAVE_LOG4CXX
#include <log4cxx/helpers/pool.h>
#include <log4cxx/jsonlayout.h>
#include <log4cxx/level.h>
#include <log4cxx/spi/loggingevent.h>
#endif

namespace {

const std::string kMessage = "User \"alice\" logged in from 10.0.0.7\tsession=42 path=/home/alice";

TIntfPtr<ILogData> MakeBenchRecord(TClass Owner = TJSONLayout::StaticClass()) {
  return MakeInterfaced<ILogData, TLogData>(Owner, lgInfo, kMessage);
}

void BM_JsonLayoutFormat(benchmark::State& State) {
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TJSONLayout>();
  TIntfPtr<ILogData> record = MakeBenchRecord();
  for (auto _ : State) benchmark::DoNotOptimize(layout->Format(record.Get()));
}
BENCHMARK(BM_JsonLayoutFormat)->Repetitions(5)->ReportAggregatesOnly(true);

// Without an owner class: no module lookup, which isolates the layout's own work.
void BM_JsonLayoutFormatNoOwner(benchmark::State& State) {
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TJSONLayout>();
  TIntfPtr<ILogData> record = MakeBenchRecord(nullptr);
  for (auto _ : State) benchmark::DoNotOptimize(layout->Format(record.Get()));
}
BENCHMARK(BM_JsonLayoutFormatNoOwner)->Repetitions(5)->ReportAggregatesOnly(true);

// The same object built member by member and dumped, as an application would with nlohmann.
void BM_NlohmannBuildAndDump(benchmark::State& State) {
  TIntfPtr<ILogData> record = MakeBenchRecord();
  std::string module = "libKMLog.so";
  for (auto _ : State) {
    nlohmann::ordered_json j;
    j["module"] = module;
    j["classname"] = record->GetOwnerClass()->Name;
    j["threadid"] = record->GetThreadID();
    j["msg"] = record->GetMessage();
    j["recordtime"] = FormatDateTime("yyyy-mm-dd hh:mm:ss", record->GetLogTime());
    j["level"] = int(record->GetLogLevel());
    j["excp"] = nullptr;
    j["excpmsg"] = nullptr;
    benchmark::DoNotOptimize(j.dump());
  }
}
BENCHMARK(BM_NlohmannBuildAndDump)->Repetitions(5)->ReportAggregatesOnly(true);

#ifdef KMBENCH_HAVE_LOG4CXX
void BM_Log4cxxJsonLayout(benchmark::State& State) {
  log4cxx::JSONLayout layout;
  log4cxx::helpers::Pool pool;
  layout.activateOptions(pool);
  auto event = std::make_shared<log4cxx::spi::LoggingEvent>("bench", log4cxx::Level::getInfo(),
                                                            kMessage, log4cxx::spi::LocationInfo());
  for (auto _ : State) {
    log4cxx::LogString out;
    layout.format(out, event, pool);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Log4cxxJsonLayout)->Repetitions(5)->ReportAggregatesOnly(true);
#endif

// One nginx for the whole run, started on first use.
TNginxServer* Nginx(benchmark::State& State) {
  static std::unique_ptr<TNginxServer> server;
  static std::string error;
  if (!server && error.empty()) {
    server = std::make_unique<TNginxServer>();
    if (!server->Start(error)) server.reset();
  }
  if (!server) State.SkipWithError(("nginx unavailable: " + error).c_str());
  return server.get();
}

void BM_HttpAppenderToNginx(benchmark::State& State) {
  TNginxServer* nginx = Nginx(State);
  if (!nginx) return;
  TIntfPtr<IAppender> appender = MakeInterfaced<IAppender, THttpAppender>();
  auto* http = static_cast<THttpAppender*>(appender->GetObject());
  http->SetURL(nginx->Url("/ok"));
  appender->SetLayout(MakeInterfaced<ILayout, TJSONLayout>().Get());
  TIntfPtr<ILogData> record = MakeBenchRecord();
  for (auto _ : State) appender->DoAppend(record.Get());
  if (http->FailureCount() != 0 || http->PauseStart() != 0) State.SkipWithError("sends failed");
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_HttpAppenderToNginx)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

size_t Discard(char*, size_t Size, size_t Count, void*) {
  return Size * Count;
}

// The floor: the same bodies over one reused libcurl handle, nothing else.
void BM_BareCurlToNginx(benchmark::State& State) {
  TNginxServer* nginx = Nginx(State);
  if (!nginx) return;
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TJSONLayout>();
  std::string body = layout->Format(MakeBenchRecord().Get());
  std::string url = nginx->Url("/ok");
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-type: application/json");
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 1000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  long failures = 0;
  for (auto _ : State) {
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
      ++failures;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (failures) State.SkipWithError("sends failed");
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_BareCurlToNginx)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Console output plus the medians, kept for the ratio lines at the end.
class TMedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run& run : Runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        Medians[run.run_name.function_name] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> Medians;
};

void PrintRatio(const TMedianReporter& R, const char* A, const char* B) {
  auto a = R.Medians.find(A), b = R.Medians.find(B);
  if (a == R.Medians.end() || b == R.Medians.end() || b->second <= 0) return;
  std::printf("ratio %s / %s (median time): %.2f\n", A, B, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TMedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_JsonLayoutFormat", "BM_NlohmannBuildAndDump");
  PrintRatio(reporter, "BM_JsonLayoutFormatNoOwner", "BM_NlohmannBuildAndDump");
  PrintRatio(reporter, "BM_JsonLayoutFormat", "BM_Log4cxxJsonLayout");
  PrintRatio(reporter, "BM_HttpAppenderToNginx", "BM_BareCurlToNginx");
  benchmark::Shutdown();
  return 0;
}
