/*
 * Filters records by owner class or module, renders those that pass and writes them to the
 * console. The base's DoAppend takes the appender's lock and calls InternalDoAppend, which runs
 * Shows, the rendering, EnsureConsole and the write in that order. Shows and EnsureConsole take no
 * lock themselves: they rely on the one already held, which the property accessors also take.
 */
#include "log/appenders/Kalmora_Log_ConsoleAppender.h"

#include <cxxabi.h>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "utils/Kalmora_Utils_DebugTrace.h"
#include "utils/Kalmora_Utils_Strings.h"

// The handle may be 0 here; EnsureConsole then looks again when a record is to be shown.
TConsoleAppender::TConsoleAppender() : FConsoleHandle(StdOutHandle()) {}

TConsoleAppender::~TConsoleAppender() = default;

TClass TConsoleAppender::StaticClass() {
  static const TParamInfo logData{"LogData", TypeInfoOf<TIntfPtr<ILogData>>()};
  static const TClassInfo info =
      TClassBuilder<TConsoleAppender>("TConsoleAppender", TAbstractAppender::StaticClass(),
                                      "Kalmora_Log_ConsoleAppender")
          .Creatable()
          .Property("ConsoleTitle", &TConsoleAppender::GetConsoleTitle,
                    &TConsoleAppender::SetConsoleTitle)
          .Property("DisplayModule", &TConsoleAppender::GetDisplayModule,
                    &TConsoleAppender::SetDisplayModule)
          .Property("DisplayClass", &TConsoleAppender::GetDisplayClass,
                    &TConsoleAppender::SetDisplayClass)
          .Method("InternalDoAppend", {logData})
          .Build();
  return &info;
}

std::string TConsoleAppender::GetConsoleTitle() const {
  TKMLockGuard guard(Mutable());
  return FConsoleTitle;
}

std::string TConsoleAppender::GetDisplayModule() const {
  TKMLockGuard guard(Mutable());
  return FDisplayModule;
}

void TConsoleAppender::SetDisplayModule(const std::string& Value) {
  TKMLockGuard guard(*this);
  FDisplayModule = Value;
}

std::string TConsoleAppender::GetDisplayClass() const {
  TKMLockGuard guard(Mutable());
  return FDisplayClass;
}

void TConsoleAppender::SetDisplayClass(const std::string& Value) {
  TKMLockGuard guard(*this);
  FDisplayClass = Value;
}

// With no handle yet, the title is only stored, and EnsureConsole applies it later. An empty title
// is stored but leaves the console's own unchanged.
void TConsoleAppender::SetConsoleTitle(const std::string& Value) {
  TKMLockGuard guard(*this);
  if (SameTrimmedText(FConsoleTitle, Value)) return;
  FConsoleTitle = Value;
  // A title of blanks counts here: the setter applies what it is given.
  if (FConsoleHandle != 0 && !Value.empty()) ::SetConsoleTitle(Value);
}

bool TConsoleAppender::Shows(ILogData* LogData) const {
  const TClass owner = LogData->GetOwnerClass();
  // Returns either way, so DisplayModule is not consulted once a class is set; a record without an
  // owner class is hidden.
  if (!FDisplayClass.empty()) return owner && SameTextAscii(FDisplayClass, owner->Name);
  if (!FDisplayModule.empty())
    return SameTextAscii(FDisplayModule, owner ? ClassModuleFileName(owner) : std::string());
  return true;
}

void TConsoleAppender::EnsureConsole() {
  // A handle once obtained is kept, so the title below is applied only when one has just been
  // found.
  if (FConsoleHandle != 0) return;
  FConsoleHandle = StdOutHandle();
  if (FConsoleHandle == 0) {
    AllocConsole();
    // If this is still 0, the next record shown tries again.
    FConsoleHandle = StdOutHandle();
  }
  // The :: is needed: the plain name would find the member setter.
  if (FConsoleHandle != 0 && IsNotBlank(FConsoleTitle)) ::SetConsoleTitle(FConsoleTitle);
}

void TConsoleAppender::InternalDoAppend(ILogData* LogData) {
  if (!LogData) return;
  try {
    if (!Shows(LogData)) return;
    // Rendering comes before EnsureConsole, so a layout that raises creates no console.
    TRenderedText rendered(*this, LogData);
    EnsureConsole();
    WriteStdOut(rendered.Text());
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    // discarded on purpose: a console that cannot be shown must not cost the other appenders
  }
}

namespace Kalmora_Log_ConsoleAppender {

void Initialization() {
  RegisterClass(TConsoleAppender::StaticClass(), TConsoleAppender::StaticClass()->Create);
}

void Finalization() {}

}  // namespace Kalmora_Log_ConsoleAppender
