// The pattern layout's passes transcribed literally, for the tests and the fuzz target that
// compare the layout against them.
#pragma once
#include <cctype>
#include <string>

#include "log/Kalmora_Log_LogData.h"
#include "platform/rtl/RtlSysUtils.h"
#include "platform/rtl/RtlTypInfo.h"
#include "utils/Kalmora_Utils_DebugTrace.h"

// The rules transcribed literally, independent of the unit under test: remove, read the
// width at the same place, insert, search again behind the value, on a lower-case copy
// rebuilt after every change. Format must give exactly what these passes give.
namespace naive {

inline std::string Lower(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return S;
}
inline int ReadWidth(std::string& Text, size_t At) {  // 0-based
  if (At + 1 >= Text.size() || Text[At] != '-' || !isdigit(uint8_t(Text[At + 1]))) return 0;
  size_t end = At + 1;
  while (end < Text.size() && isdigit(uint8_t(Text[end]))) ++end;
  std::string digits = Text.substr(At + 1, end - At - 1);
  Text.erase(At, end - At);
  int w = StrToIntDef(digits, 0);
  return w > 4096 ? 4096 : w;
}
inline std::string Pad(std::string V, int W) {
  if (int(V.size()) < W) V.append(size_t(W) - V.size(), ' ');
  return V;
}
inline void Token(std::string& Text, std::string Tok, const std::string& Value) {
  if (Text.empty() || Tok.empty()) return;
  Tok = Lower(Tok);
  size_t p = Lower(Text).find(Tok);
  while (p != std::string::npos) {
    Text.erase(p, Tok.size());
    int w = ReadWidth(Text, p);
    std::string v = Value.empty() ? "" : Pad(Value, w);
    Text.insert(p, v);
    p = Lower(Text).find(Tok, p + v.size());
  }
}
inline void Date(std::string& Text, TDateTime Time) {
  size_t p = Lower(Text).find("%d");
  while (p != std::string::npos) {
    size_t close = std::string::npos;
    if (Text.size() > p + 3 && Text[p + 2] == '{') close = Text.find('}', p + 2);
    std::string v;
    if (close != std::string::npos) {
      std::string fmt = Text.substr(p + 3, close - p - 3);
      while (!fmt.empty() && uint8_t(fmt.back()) <= 32) fmt.pop_back();
      while (!fmt.empty() && uint8_t(fmt.front()) <= 32) fmt.erase(0, 1);
      int w = ReadWidth(Text, close + 1);
      v = Pad(FormatDateTime(fmt, Time), w);
      Text.replace(p, close - p + 1, v);
    } else {
      Text.erase(p, 2);
      int w = ReadWidth(Text, p);
      v = Pad(DateTimeToStr(Time), w);
      Text.insert(p, v);
    }
    p = Lower(Text).find("%d", p + v.size());
  }
}
}  // namespace naive

inline std::string ReferenceFormat(const std::string& Pattern, ILogData* R, uint32_t Elapsed) {
  std::string cls, msg, text = Pattern;
  if (GetExceptionInfo(R, cls, msg) == esDisposed) {
    cls = "Exception(Disposed)";
    msg = "Exception message(Disposed).";
  }
  TClass owner = R->GetOwnerClass();
  naive::Date(text, R->GetLogTime());
  naive::Token(text, "%u", ClassUnitName(owner));
  naive::Token(text, "%c", owner ? owner->Name : "");
  naive::Token(text, "%x", cls);
  naive::Token(text, "%e", msg);
  naive::Token(text, "%l", owner ? ClassModuleFileName(owner) : "");
  naive::Token(text, "%m", R->GetMessage());
  naive::Token(text, "%n", "\r\n");
  naive::Token(text, "%p", R->GetLogLevelName());
  naive::Token(text, "%r", UIntToStr(Elapsed));
  naive::Token(text, "%t", UIntToStr(R->GetThreadID()));
  return text + "\r\n";
}
