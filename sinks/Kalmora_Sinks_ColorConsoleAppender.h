// Kalmora_Sinks_ColorConsoleAppender: records on standard output, those at or above a level on
// standard error, with the level's text in ANSI colour on a terminal.
#pragma once
#include <string>

#include "log/appenders/Kalmora_Log_AbstractAppender.h"

// Threading: InternalDoAppend runs under the appender's lock; the level and the switch are
// atomic values. Whether each stream is a terminal, and NO_COLOR, are read when the appender is
// created: colour is on only for a terminal and while NO_COLOR is unset or empty
// (no-color.org). The colour wraps the first whole-word occurrence of the record's level name
// (any case) in the rendered text, so the layout decides where the level stands; a text
// without it is written unchanged. Standard output is the console as the run time keeps it (a
// file that took descriptor 1 is never written); nothing that fails reaches the caller.
class TColorConsoleAppender : public TClassOf<TColorConsoleAppender, TAbstractAppender> {
 public:
  TColorConsoleAppender();  // StdErrLevel lgError, Colored
  ~TColorConsoleAppender() override;
  static TClass StaticClass();

  // Published properties, in declaration order.
  TLogLevel GetStdErrLevel() const { return FStdErrLevel.load(std::memory_order_relaxed); }
  void SetStdErrLevel(TLogLevel Value) { FStdErrLevel.store(Value, std::memory_order_relaxed); }
  // False writes no colour even on a terminal.
  bool GetColored() const { return FColored.load(std::memory_order_relaxed); }
  void SetColored(bool Value) { FColored.store(Value, std::memory_order_relaxed); }

  void InternalDoAppend(ILogData* LogData) override;

  // The text with the level's name coloured (as a terminal would be given it).
  static std::string Colorize(const std::string& Text, TLogLevel Level);

 private:
  std::atomic<TLogLevel> FStdErrLevel{lgError};
  std::atomic<bool> FColored{true};
  bool FColorAllowed;  // NO_COLOR unset or empty
  bool FStdOutTerminal;
  bool FStdErrTerminal;
};

namespace Kalmora_Sinks_ColorConsoleAppender {
void Initialization();  // registers TColorConsoleAppender
void Finalization();
}  // namespace Kalmora_Sinks_ColorConsoleAppender
