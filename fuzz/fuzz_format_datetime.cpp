// FormatDateTime with any format text at any moment of the valid range (year 1 to 9999).
#include <cmath>
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "platform/rtl/RtlSysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzFields in(Data, Size);
  std::string when = in[1];
  double raw = 0;
  std::memcpy(&raw, when.data(), std::min(when.size(), sizeof raw));
  // 0001-01-01 .. 9999-12-31 23:59:59.999 as a TDateTime.
  constexpr double kFirst = -693593, kLast = 2958466;
  const double value = std::isfinite(raw) ? kFirst + std::fmod(std::fabs(raw), kLast - kFirst) : 0;
  try {
    FormatDateTime(in[0], value);
  } catch (const EConvertError&) {
  }
  return 0;
}
