// Reads the JSON results of the benchmark programs and prints one table: for each hot path
// KMLog's median and its ratio to each peer measured in the same run (below 1: KMLog is
// faster or smaller).
//   kmbench_table build/bench/*.json
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A benchmark's figure: its median real time in nanoseconds, or a counter of it.
struct TFigure {
  // Full run name as Google Benchmark writes it, arguments and suffixes such as
  // "/real_time/threads:4" included; Value looks it up by exact match.
  std::string Name;
  std::string Counter;  // empty: the time
};

struct TRow {
  std::string Label;
  TFigure KMLog;
  // The column text must equal an entry of the columns list in main, or the peer is never printed.
  // The list may be empty: the row then shows KMLog's figure alone.
  std::vector<std::pair<std::string, TFigure>> Peers;  // column, figure
  bool HigherIsBetter = false;                         // rates: the ratio is peer ÷ KMLog
};

// Keyed by run name, holding the whole JSON object of the benchmark so that times and counters can
// both be read later. Load fills it for every file before main asks Value for the first figure, so
// a row may combine results from different files.
std::map<std::string, nlohmann::json> gMedians;

// Factor that brings a time to nanoseconds; "ns" and any unit not listed give 1.
double NanosecondsPer(const std::string& Unit) {
  if (Unit == "us") return 1e3;
  if (Unit == "ms") return 1e6;
  if (Unit == "s") return 1e9;
  return 1;
}

// Google Benchmark writes a statistic it cannot compute (the deviation of a counter that is
// 0 in every run, say) as a bare NaN, which is no JSON: such values become null.
std::string WithoutNonNumbers(std::string Text) {
  // The colon ties the match to an object's value: `"x_stddev": -nan,` becomes `"x_stddev":
  // null,`. Static, so the expression is compiled once for all files.
  static const std::regex nonNumber(R"(:\s*-?(NaN|nan|Infinity|inf)\b)");
  return std::regex_replace(Text, nonNumber, ": null");
}

// A file that cannot be opened is passed over silently, one that does not parse is reported on
// stderr; either way the table is built from the rest.
void Load(const char* File) {
  std::ifstream in(File);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // The final false turns exceptions off: a syntax error yields a discarded value, which the next
  // lines test for.
  nlohmann::json doc = nlohmann::json::parse(WithoutNonNumbers(text.str()), nullptr, false);
  if (doc.is_discarded()) std::fprintf(stderr, "kmbench_table: %s is not JSON, left out\n", File);
  if (doc.is_discarded() || !doc.contains("benchmarks")) return;
  for (const auto& b : doc["benchmarks"]) {
    // Repetitions and their aggregates share run_name, while name carries a suffix such as
    // "_median". Keying by run_name lets the median replace the first repetition stored under the
    // same key. Of several medians with one name, the last loaded stays.
    const std::string name = b.value("run_name", b.value("name", ""));
    // Medians when the runs were repeated, the single run otherwise.
    if (b.value("aggregate_name", "") == "median" || !gMedians.count(name)) gMedians[name] = b;
  }
}

// Nothing is returned when the benchmark is not among the loaded results, or when its counter is
// absent or was turned into null by WithoutNonNumbers. Callers must test the result before using
// it.
std::optional<double> Value(const TFigure& F) {
  auto it = gMedians.find(F.Name);
  if (it == gMedians.end()) return std::nullopt;
  const nlohmann::json& b = it->second;
  if (!F.Counter.empty()) {
    if (!b.contains(F.Counter) || !b[F.Counter].is_number()) return std::nullopt;
    // A rate counter inverted: seconds per byte.
    return b[F.Counter].get<double>() * (F.Counter == "ns_per_byte" ? 1e9 : 1);
  }
  // Times leave here in nanoseconds whatever unit the benchmark reported: 12.5 with "ms" becomes
  // 1.25e7, which Show prints as "12.5 ms".
  return b["real_time"].get<double>() * NanosecondsPer(b.value("time_unit", "ns"));
}

// The counter's name selects the unit. An empty name and counters such as median_ns or appender_ns
// fall through to the time branches, where V must be in nanoseconds. Microseconds begin at 1e4,
// not 1e3: 9999 prints as "9999.0 ns", 10000 as "10.0 us".
std::string Show(double V, const std::string& Counter) {
  char buf[64];
  if (Counter == "items_per_second")
    std::snprintf(buf, sizeof buf, "%.3g rec/s", V);
  else if (Counter == "bytes_per_record" || Counter == "beyond_text")
    std::snprintf(buf, sizeof buf, "%.0f B", V);
  else if (Counter == "kept_MiB" || Counter == "peak_MiB")
    std::snprintf(buf, sizeof buf, "%.1f MiB", V);
  else if (Counter == "ns_per_byte")
    std::snprintf(buf, sizeof buf, "%.2f ns/B", V);
  else if (V >= 1e6)
    std::snprintf(buf, sizeof buf, "%.1f ms", V / 1e6);
  else if (V >= 1e4)
    std::snprintf(buf, sizeof buf, "%.1f us", V / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.1f ns", V);
  return buf;
}

// Rows print in this order, and a label indented by two spaces refers to the row above it, so
// moving one changes its meaning. The names repeat the benchmarks' registrations: after a change
// of arguments, iterations or repetitions there, a stale name here drops the row or leaves "-" in
// the peer's cell, with no error.
std::vector<TRow> Rows() {
  const TFigure none{};
  auto t = [](std::string Name) { return TFigure{std::move(Name), ""}; };
  auto c = [](std::string Name, std::string Counter) {
    return TFigure{std::move(Name), std::move(Counter)};
  };
  std::vector<TRow> rows = {
      {"filtered call, 58-byte format",
       t("BM_KMLog_FilteredCall"),
       {{"spdlog", t("BM_Spdlog_FilteredCall")}, {"log4cxx", t("BM_Log4cxx_FilteredCall")}}},
      {"  same, kmlog::Logger (applications)",
       t("BM_KMFrontEnd_FilteredCall/threads:1"),
       {{"spdlog", t("BM_Spdlog_FilteredCall")}, {"log4cxx", t("BM_Log4cxx_FilteredCall")}}},
      {"record rendered and dropped",
       t("BM_KMLog_Rendered"),
       {{"spdlog", t("BM_Spdlog_Rendered")}, {"log4cxx", t("BM_Log4cxx_Rendered")}}},
      {"pattern layout alone",
       t("BM_KMPatternLayout"),
       {{"spdlog", t("BM_SpdlogPatternFormatter")}, {"log4cxx", t("BM_Log4cxxPatternLayout")}}},
      {"  same, through Format's returned string",
       t("BM_KMPatternLayoutFormat"),
       {{"spdlog", t("BM_SpdlogPatternFormatter")}, {"log4cxx", t("BM_Log4cxxPatternLayout")}}},
      {"JSON layout (peer: pattern layout)",
       t("BM_KMJsonLayout"),
       {{"pattern", t("BM_KMPatternLayout")}}},
      {"  same, through Format's returned string",
       t("BM_KMJsonLayoutFormat"),
       {{"pattern", t("BM_KMPatternLayoutFormat")}}},
  };
  for (const char* n : {"1", "4"}) {
    std::string s = std::string("/real_time/threads:") + n;
    rows.push_back({std::string("file, write(2) per record, ") + n + " thr",
                    t("BM_KMFileAppender" + s),
                    {{"spdlog", t("BM_SpdlogFileSinkFlushEach" + s)},
                     {"log4cxx", t("BM_Log4cxxFileAppender" + s)},
                     {"write(2)", t("BM_BareWrite" + s)}}});
    // The fixed-text benchmark has no thread suffix, so its row is added once, beside the
    // single-threaded bare write.
    if (n[0] == '1')
      rows.push_back({"  same, layout of fixed bytes",
                      t("BM_KMFileAppenderFixedText/real_time"),
                      {{"write(2)", t("BM_BareWrite" + s)}}});
  }
  for (const char* n : {"1", "4"}) {
    // The iteration count is part of the name because the benchmark fixes it; it must stay equal
    // to the Iterations(200000) of the registration.
    std::string s = std::string("/iterations:200000/real_time/threads:") + n;
    // These counters come from MeasureCalls. The first letter singles out the median, but "p99_ns"
    // and "p999_ns" differ only at the fourth character, hence the full comparison below.
    for (const char* q : {"median_ns", "p99_ns", "p999_ns"})
      rows.push_back({std::string("async caller ") +
                          (q[0] == 'm'                  ? "p50"
                           : std::string(q) == "p99_ns" ? "p99"
                                                        : "p99.9") +
                          ", " + n + " thr",
                      c("BM_KMLog_AsyncCaller" + s, q),
                      {{"spdlog", c("BM_Spdlog_AsyncCaller" + s, q)}}});
    for (const char* q : {"median_ns", "p99_ns"})
      rows.push_back({std::string("  same, kmlog::Logger, ") + (q[0] == 'm' ? "p50" : "p99"),
                      c("BM_KMFrontEnd_AsyncCaller" + s, q),
                      {{"spdlog", c("BM_Spdlog_AsyncCaller" + s, q)}}});
  }
  const std::string disk = "/1/iterations:1/manual_time";
  rows.push_back({"async, 1e6 records on disk, 1 thr",
                  t("BM_KMLog_ToDisk/async_1e6" + disk),
                  {{"spdlog", t("BM_Spdlog_ToDisk/async_1e6" + disk)},
                   {"log4cxx", t("BM_Log4cxx_AsyncToDisk/iterations:1/manual_time")}}});
  rows.push_back({"  same, spdlog buffering its file",
                  t("BM_KMLog_ToDisk/async_1e6" + disk),
                  {{"spdlog", t("BM_Spdlog_ToDisk/async_1e6_buffered" + disk)}}});
  rows.push_back({"  same, kmlog::Logger, spdlog buffering",
                  t("BM_KMFrontEnd_ToDisk/iterations:1/manual_time"),
                  {{"spdlog", t("BM_Spdlog_ToDisk/async_1e6_buffered" + disk)}}});
  const std::string run = "BM_KmhostRun/";
  const std::string once = "/iterations:1/manual_time";
  // Both figures are kmhost's own: the ratio shows what the queue limit costs or saves against a
  // run with argument 0.
  rows.push_back({"kmhost run, 2e6 lines, QueueLimit 8192",
                  t(run + "8192" + once),
                  {{"no bound", t(run + "0" + once)}}});
  rows.push_back({"  peak resident memory",
                  c(run + "8192" + once, "peak_MiB"),
                  {{"no bound", c(run + "0" + once, "peak_MiB")}}});
  rows.push_back({"heap per queued record",
                  c("BM_KMLog_QueuedMemory/iterations:1", "bytes_per_record"),
                  {{"spdlog", c("BM_Spdlog_QueuedMemory/iterations:1", "bytes_per_record")}}});
  rows.push_back(
      {"  beyond its message text", c("BM_KMLog_QueuedMemory/iterations:1", "beyond_text"), {}});
  rows.push_back(
      {"  resident kept after delivery", c("BM_KMLog_QueuedMemory/iterations:1", "kept_MiB"), {}});
  rows.push_back({"HTTP appender, local nginx",
                  t("BM_HttpAppenderPost/real_time"),
                  {{"libcurl", t("BM_BareCurlPost/real_time")}}});
  const std::string rounds = "BM_HttpAppenderOverBareCurl/real_time";
  // Both counters come from one benchmark, each a median per send over the same rounds. The ratio
  // is time over time, so it runs opposite to that benchmark's throughput_ratio.
  rows.push_back({"  same, alternating rounds of 50 sends",
                  c(rounds, "appender_ns"),
                  {{"libcurl", c(rounds, "curl_ns")}}});
  for (const char* batched : {"1", "0"})
    for (const char* n : {"1", "8"}) {
      // Processes come first in the name, then the batched flag: 8 processes batched give
      // "/8/1/iterations:1/repeats:3/manual_time".
      std::string s = std::string("/") + n + "/" + batched + "/iterations:1/repeats:3/manual_time";
      rows.push_back({std::string("ClickHouse, ") + (batched[0] == '1' ? "batched" : "unbatched") +
                          ", " + n + " proc",
                      c("BM_ClickHouseKmhost" + s, "items_per_second"),
                      {{"ch-client", c("BM_ClickHouseClient" + s, "items_per_second")}},
                      true});
    }
  rows.push_back(
      {"syslog, local datagram socket, 1 thr",
       t("BM_SyslogAppender/real_time"),
       {{"spdlog", t("BM_SpdlogSyslogSink/real_time")}, {"sendto", t("BM_BareSendto/real_time")}}});
  const std::string big = "BM_KMPatternThreadConversions/";
  // One benchmark at two message sizes: a ratio near 1 means the cost per byte does not grow with
  // the length.
  rows.push_back({"\"%t \" message, 2 MiB (peer: 64 KiB)",
                  c(big + "2097152", "ns_per_byte"),
                  {{"64 KiB", c(big + "65536", "ns_per_byte")}}});
  for (const char* mode : {"sync", "async"})
    for (const char* n : {"1", "2", "4", "8"}) {
      std::string s = std::string("/") + mode + "/" + n + "/iterations:1/manual_time";
      rows.push_back({std::string("scaling, ") + mode + " to file, " + n + " thr",
                      c("BM_KMLog_ToDisk" + s, "items_per_second"),
                      {{"spdlog", c("BM_Spdlog_ToDisk" + s, "items_per_second")}},
                      true});
    }
  rows.push_back({"rolling file, logger call per record, 1 thr",
                  t("BM_KMRollingFile/real_time"),
                  {{"spdlog", t("BM_SpdlogRotatingFlushEach/real_time")},
                   {"file", t("BM_KMFileAppenderLogger/real_time")}}});
  (void)none;
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) Load(argv[i]);
  // Fixes the order of the columns and also filters: main prints a peer only under a name found
  // here.
  const std::vector<std::string> columns = {"spdlog", "log4cxx",   "write(2)", "libcurl", "pattern",
                                            "64 KiB", "ch-client", "no bound", "file",    "sendto"};
  std::printf("\n%-40s %14s", "path (KMLog ÷ peer; below 1: KMLog ahead)", "KMLog");
  for (const auto& col : columns) std::printf(" %10s", col.c_str());
  std::printf("\n");
  for (const TRow& row : Rows()) {
    std::optional<double> km = Value(row.KMLog);
    // Without KMLog's own figure there is nothing to compare, so results of a program that was not
    // run leave no row.
    if (!km) continue;
    std::printf("%-40s %14s", row.Label.c_str(), Show(*km, row.KMLog.Counter).c_str());
    for (const auto& col : columns) {
      // A cell has three states: blank when the row names no such peer, "-" when the peer has no
      // usable figure, otherwise the ratio.
      std::string cell = "";
      for (const auto& [name, figure] : row.Peers) {
        if (name != col) continue;
        std::optional<double> peer = Value(figure);
        char buf[32];
        // Either figure can be the divisor, so both must be above zero.
        if (peer && *peer > 0 && *km > 0) {
          // Rates are turned over so that below 1 keeps its meaning: 50 ns against 100 ns gives
          // 0.50, and so do 2e6 rec/s against a peer's 1e6.
          std::snprintf(buf, sizeof buf, "%.2f", row.HigherIsBetter ? *peer / *km : *km / *peer);
          cell = buf;
        } else {
          cell = "-";
        }
      }
      // Printed for blank cells too, which keeps later columns aligned.
      std::printf(" %10s", cell.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
