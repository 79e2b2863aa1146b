#include "sinks/Kalmora_Sinks_ColorConsoleAppender.h"

#include <cxxabi.h>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "platform/rtl/RtlConsole.h"
#include "platform/rtl/RtlOS.h"

namespace {
constexpr const char* kLevelColors[] = {
    "\x1b[36m",    // Debug: cyan
    "\x1b[32m",    // Info: green
    "\x1b[33;1m",  // Warn: bold yellow
    "\x1b[31;1m",  // Error: bold red
    "\x1b[1;41m",  // Fatal: bold on red
};
constexpr const char* kReset = "\x1b[0m";

bool IsWordByte(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_';
}

char FoldAscii(char C) {
  return C >= 'A' && C <= 'Z' ? char(C - 'A' + 'a') : C;
}

// The first occurrence of Word in Text, in any case, with no word byte on either side.
size_t FindWord(const std::string& Text, const std::string& Word) {
  if (Word.empty() || Text.size() < Word.size()) return std::string::npos;
  for (size_t at = 0; at + Word.size() <= Text.size(); ++at) {
    size_t i = 0;
    while (i < Word.size() && FoldAscii(Text[at + i]) == FoldAscii(Word[i])) ++i;
    if (i < Word.size()) continue;
    bool before = at > 0 && IsWordByte(Text[at - 1]);
    bool after = at + i < Text.size() && IsWordByte(Text[at + i]);
    if (!before && !after) return at;
  }
  return std::string::npos;
}
}  // namespace

TColorConsoleAppender::TColorConsoleAppender()
    : FColorAllowed(GetEnvironmentVariable("NO_COLOR").empty()),
      FStdOutTerminal(StdOutIsTerminal()),
      FStdErrTerminal(StdErrIsTerminal()) {}

TColorConsoleAppender::~TColorConsoleAppender() = default;

TClass TColorConsoleAppender::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TColorConsoleAppender>("TColorConsoleAppender",
                                           TAbstractAppender::StaticClass(),
                                           "Kalmora_Sinks_ColorConsoleAppender")
          .Creatable()
          .Property("StdErrLevel", &TColorConsoleAppender::GetStdErrLevel,
                    &TColorConsoleAppender::SetStdErrLevel)
          .Property("Colored", &TColorConsoleAppender::GetColored,
                    &TColorConsoleAppender::SetColored)
          .Build();
  return &info;
}

std::string TColorConsoleAppender::Colorize(const std::string& Text, TLogLevel Level) {
  if (Level > lgFatal) return Text;
  size_t at = FindWord(Text, LogLevelName(Level));
  if (at == std::string::npos) return Text;
  const size_t length = LogLevelName(Level).size();
  std::string result;
  result.reserve(Text.size() + 16);
  result.append(Text, 0, at).append(kLevelColors[Level]).append(Text, at, length).append(kReset);
  return result.append(Text, at + length, std::string::npos);
}

void TColorConsoleAppender::InternalDoAppend(ILogData* LogData) {
  if (!LogData) return;
  try {
    const TLogLevel level = LogData->GetLogLevel();
    const bool toStdErr = level >= GetStdErrLevel();
    TRenderedText rendered(*this, LogData);
    const bool colour =
        GetColored() && FColorAllowed && (toStdErr ? FStdErrTerminal : FStdOutTerminal);
    const auto write = toStdErr ? &WriteStdErr : &WriteStdOut;
    if (colour)
      write(Colorize(rendered.Text(), level));
    else
      write(rendered.Text());
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    // discarded on purpose: a console that cannot be shown must not cost the other appenders
  }
}

namespace Kalmora_Sinks_ColorConsoleAppender {

void Initialization() {
  RegisterClass(TColorConsoleAppender::StaticClass(), TColorConsoleAppender::StaticClass()->Create);
}

void Finalization() {}

}  // namespace Kalmora_Sinks_ColorConsoleAppender
