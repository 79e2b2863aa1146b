// Placeholder Format: %s and %d only. The complete implementation replaces this file.
#include <cstdio>

#include "platform/rtl/RtlSysUtils.h"

std::string Format(std::string_view Fmt, TVarRecs Args, const TFormatSettings&) {
  std::string r;
  size_t arg = 0;
  for (size_t i = 0; i < Fmt.size(); ++i) {
    if (Fmt[i] != '%' || i + 1 >= Fmt.size()) {
      r += Fmt[i];
      continue;
    }
    char d = Fmt[++i];
    if (d == '%') {
      r += '%';
      continue;
    }
    if (arg >= Args.size()) throw EConvertError(std::string("Format '") + std::string(Fmt) + "' invalid or incompatible with argument");
    const TVarRec& v = Args[arg++];
    switch (v.VType) {
      case vtInteger: r += std::to_string(v.VInteger); break;
      case vtInt64: r += std::to_string(v.VInt64); break;
      case vtAnsiString: r += *v.VAnsiString; break;
      case vtPChar: r += v.VPChar ? v.VPChar : ""; break;
      case vtChar: r += v.VChar; break;
      default: r += "?";
    }
  }
  return r;
}

std::string Format(std::string_view Fmt, TVarRecs Args) { return Format(Fmt, Args, FormatSettings); }

std::string FloatToStr(double Value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", Value);
  return buf;
}

bool TryStrToFloat(std::string_view S, double& Value) {
  std::string s(S);
  char* end = nullptr;
  Value = std::strtod(s.c_str(), &end);
  return !s.empty() && end && *end == 0;
}

double StrToFloat(std::string_view S) {
  double v;
  if (!TryStrToFloat(S, v)) throw EConvertError(SInvalidFloat, {std::string(S)});
  return v;
}
