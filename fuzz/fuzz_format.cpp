// Format over a fixed list of mixed arguments: any format text either formats or raises
// EConvertError; nothing else may happen (sanitizers watch memory and undefined behaviour).
#include "fuzz/FuzzSupport.h"
#include "platform/rtl/RtlSysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzFields in(Data, Size);
  const std::string text = "text", empty;
  const TVariant variant(int32_t(7));
  const std::string fmt = in[0];
  try {
    switch (in.Choice(1, 3)) {
      case 0:
        Format(fmt, {42, int64_t(-1234567890123), 3.25, text, 'c', "pchar", -7});
        break;
      case 1:
        Format(fmt, {1e300, -0.0, empty, static_cast<const void*>(&text), true, variant});
        break;
      default:
        Format(fmt, {});
    }
  } catch (const EConvertError&) {
  }
  return 0;
}
