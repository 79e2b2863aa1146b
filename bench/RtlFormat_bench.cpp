// Costs of the run-time text routines on a logging path: Format, FormatDateTime, encodings.
#include <benchmark/benchmark.h>

#include "platform/rtl/RtlEncoding.h"
#include "platform/rtl/RtlSysUtils.h"

namespace {

void BM_FormatIntegersAndStrings(benchmark::State& State) {
  // The string is built before the loop, so its construction is not timed; the argument list is
  // built anew in each pass.
  const std::string name = "connection";
  for (auto _ : State) benchmark::DoNotOptimize(Format("%s %d of %d: %x", {name, 17, 200, 0xBEEF}));
}
BENCHMARK(BM_FormatIntegersAndStrings);

void BM_FormatFloat(benchmark::State& State) {
  double v = 1234.5678;
  for (auto _ : State) benchmark::DoNotOptimize(Format("%.2f %g", {v, v}));
}
BENCHMARK(BM_FormatFloat);

void BM_FormatDateTimeLogStamp(benchmark::State& State) {
  const TDateTime t = EncodeDateTime(2026, 12, 22, 16, 56, 32, 123);
  for (auto _ : State) benchmark::DoNotOptimize(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t));
}
BENCHMARK(BM_FormatDateTimeLogStamp);

void BM_AnsiToUtf8Latin(benchmark::State& State) {
  // Set outside the timed loop and put back to UTF-8 after it, so a benchmark that runs later
  // starts from UTF-8.
  SetSystemCodePage("CP1252");
  // The literal is split after \xE7 because the letters of "ade" are hex digits and would extend
  // the escape.
  const std::string text =
      "Caf\xE9 au lait, na\xEFve fa\xE7"
      "ade, 100 \x80";
  for (auto _ : State) benchmark::DoNotOptimize(AnsiToUtf8(text));
  SetSystemCodePage("UTF-8");
}
BENCHMARK(BM_AnsiToUtf8Latin);

}  // namespace
BENCHMARK_MAIN();
