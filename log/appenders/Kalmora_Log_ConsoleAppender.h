// Kalmora_Log_ConsoleAppender: shows records on the process's console (standard output),
// creating one when the process has none, optionally only those of one class or one module.
#pragma once
#include <string>

#include "log/appenders/Kalmora_Log_AbstractAppender.h"
#include "platform/rtl/RtlConsole.h"

// Threading: InternalDoAppend runs under the appender's lock, and so do the accessors of the
// published properties, so a record is filtered and shown under one set of settings. Nothing
// that goes wrong while showing a record reaches the caller. A console it created is never
// given back. The console is what descriptor 1 was when the module started (RtlConsole): text
// never goes to a file that has taken its place.
class TConsoleAppender : public TClassOf<TConsoleAppender, TAbstractAppender> {
 public:
  TConsoleAppender();  // takes the standard output handle of this moment
  ~TConsoleAppender() override;
  static TClass StaticClass();

  // Published properties, in declaration order.
  std::string GetConsoleTitle() const;
  void SetConsoleTitle(const std::string& Value);
  // The owner class's module file name; used when DisplayClass is empty.
  std::string GetDisplayModule() const;
  void SetDisplayModule(const std::string& Value);
  // The owner class's name; takes precedence.
  std::string GetDisplayClass() const;
  void SetDisplayClass(const std::string& Value);

  // Also the class's one published method of its own.
  void InternalDoAppend(ILogData* LogData) override;

 private:
  bool Shows(ILogData* LogData) const;
  void EnsureConsole();

  std::string FConsoleTitle;
  std::string FDisplayModule;
  std::string FDisplayClass;
  TConsoleHandle FConsoleHandle = 0;
};

namespace Kalmora_Log_ConsoleAppender {
void Initialization();  // registers TConsoleAppender
void Finalization();
}  // namespace Kalmora_Log_ConsoleAppender
