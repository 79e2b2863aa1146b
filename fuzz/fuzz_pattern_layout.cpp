// The pattern layout against the plain transcription of its passes: for every pattern,
// message, owner class and exception, both give the same text.
#include "fuzz/FuzzSupport.h"
#include "log/layouts/Kalmora_Log_PatternLayout.h"
#include "tests/support/PatternReference.h"

namespace {
uint32_t gTicks = 0;
uint32_t FrozenTicks() {
  return gTicks;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The elapsed time (%r) is fixed at 234 ms: start at 1000, format at 1234.
  SetTickCountHook(&FrozenTicks);
  gTicks = 1000;
  Kalmora_Log_PatternLayout::Initialization();
  gTicks = 1234;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 512) return 0;  // the transcription is quadratic
  TFuzzFields in(Data, Size);
  const std::string pattern = in[0];
  TClass owner = in.Choice(2, 3) == 0 ? nullptr : FuzzClass(in[3], in[4]);
  TIntfPtr<ILogData> record = FuzzRecord(owner, TLogLevel(in.Choice(2, 5)), in[1], in[5], in[6]);
  auto layout = MakeInterfaced<ILayout, TPatternLayout>();
  static_cast<TPatternLayout*>(layout->GetObject())->SetConversionPattern(pattern);
  const std::string got = layout->Format(record.Get());
  const std::string want = ReferenceFormat(pattern, record.Get(), 234);
  if (got != want) FuzzFailure("pattern layout gave\n" + got + "\nthe passes give\n" + want);
  return 0;
}
