/*
 * Keeps log records in memory so that a test can read them back. The level calls go through
 * ByLevel, which adds the owner class set at that moment, while LogFor brings its own class; both
 * end in Record, which drops levels outside the category and appends the rest. One mutex guards
 * the category, the owner class, its change count and the entries, so entries stand in the order
 * in which their calls took the lock.
 */
#include "tests/support/RecordingLogger.h"

#include "platform/rtl/RtlSysUtils.h"

namespace adaptertest {

TRecordingLogger::TRecordingLogger() = default;
TRecordingLogger::~TRecordingLogger() = default;

TClass TRecordingLogger::StaticClass() {
  // Built once, at the first call; being static, it keeps the returned address valid and the same
  // for later calls.
  static const TClassInfo info =
      TClassBuilder<TRecordingLogger>("TRecordingLogger", TKMInterfacedObject::StaticClass(),
                                      "RecordingLogger")
          .Creatable()
          .Implements<ILogger>()
          .Implements<ILoggerFor>()
          .Build();
  return &info;
}

TIntfPtr<ILogger> TRecordingLogger::Make(TLogCategory Category) {
  TIntfPtr<ILogger> logger = MakeInterfaced<ILogger, TRecordingLogger>();
  // Set before the logger is handed out, so its first record is already filtered by Category.
  logger->SetLogCategory(Category);
  return logger;
}

// The cast is unchecked: Logger must hold a TRecordingLogger, such as one from Make. The reference
// returned does not keep the object alive, so the caller must hold on to Logger.
TRecordingLogger& TRecordingLogger::Of(const TIntfPtr<ILogger>& Logger) {
  return *static_cast<TRecordingLogger*>(Logger->GetObject());
}

std::vector<TRecordedEntry> TRecordingLogger::Entries() const {
  std::lock_guard lock(FLock);
  // The copy is made while the lock is held, so a caller can walk it while other threads go on
  // logging.
  return FEntries;
}

std::vector<std::string> TRecordingLogger::Messages() const {
  std::vector<std::string> r;
  // Works on the copy from Entries and takes no lock of its own; FLock is not recursive, so
  // locking here as well would deadlock.
  for (const TRecordedEntry& e : Entries()) r.push_back(e.Message);
  return r;
}

size_t TRecordingLogger::OwnerClassChanges() const {
  std::lock_guard lock(FLock);
  return FOwnerClassChanges;
}

// Entries and change count restart together; the category and the owner class stay as they were.
void TRecordingLogger::Clear() {
  std::lock_guard lock(FLock);
  FEntries.clear();
  FOwnerClassChanges = 0;
}

TLogCategory TRecordingLogger::GetLogCategory() {
  std::lock_guard lock(FLock);
  return FCategory;
}

void TRecordingLogger::SetLogCategory(TLogCategory Value) {
  std::lock_guard lock(FLock);
  FCategory = Value;
}

TClass TRecordingLogger::GetOwnerClass() {
  std::lock_guard lock(FLock);
  return FOwnerClass;
}

void TRecordingLogger::SetOwnerClass(TClass Value) {
  std::lock_guard lock(FLock);
  FOwnerClass = Value;
  // Counts calls, not differences: setting the same class twice adds 2.
  ++FOwnerClassChanges;
}

void TRecordingLogger::LogFor(TClass OwnerClass, TLogLevel Level, const std::string& Msg,
                              Exception* e) {
  // The class goes into this entry only; FOwnerClass and its change count are left alone.
  Record(OwnerClass, Level, Msg, e, "LogFor");
}

void TRecordingLogger::ByLevel(TLogLevel Level, const std::string& Msg, Exception* e,
                               const char* Via) {
  // GetOwnerClass has released FLock before Record takes it again, so this must not be called with
  // the lock held.
  Record(GetOwnerClass(), Level, Msg, e, Via);
}

void TRecordingLogger::Record(TClass OwnerClass, TLogLevel Level, const std::string& Msg,
                              Exception* e, const char* Via) {
  std::lock_guard lock(FLock);
  // Checked under the same lock as the append, so a category change on another thread falls wholly
  // before or after a record.
  if (!FCategory.Contains(Level)) return;
  FEntries.push_back({OwnerClass, Level, Msg, e, Via});
}

void TRecordingLogger::Debug(const std::string& Fmt, TVarRecs Args) {
  // The text is formatted before Record looks at the category, so Format runs even for a level
  // that is switched off. The other format overloads work the same way.
  ByLevel(lgDebug, Format(Fmt, Args), nullptr, "Debug");
}
void TRecordingLogger::Debug(const std::string& Fmt, TVarRecs Args, Exception* e) {
  ByLevel(lgDebug, Format(Fmt, Args), e, "Debug");
}
void TRecordingLogger::Info(const std::string& Fmt, TVarRecs Args) {
  ByLevel(lgInfo, Format(Fmt, Args), nullptr, "Info");
}
void TRecordingLogger::Info(const std::string& Fmt, TVarRecs Args, Exception* e) {
  ByLevel(lgInfo, Format(Fmt, Args), e, "Info");
}
void TRecordingLogger::Warn(const std::string& Fmt, TVarRecs Args) {
  ByLevel(lgWarn, Format(Fmt, Args), nullptr, "Warn");
}
void TRecordingLogger::Warn(const std::string& Fmt, TVarRecs Args, Exception* e) {
  ByLevel(lgWarn, Format(Fmt, Args), e, "Warn");
}
void TRecordingLogger::Error(const std::string& Fmt, TVarRecs Args) {
  ByLevel(lgError, Format(Fmt, Args), nullptr, "Error");
}
void TRecordingLogger::Error(const std::string& Fmt, TVarRecs Args, Exception* e) {
  ByLevel(lgError, Format(Fmt, Args), e, "Error");
}
void TRecordingLogger::Fatal(const std::string& Fmt, TVarRecs Args) {
  ByLevel(lgFatal, Format(Fmt, Args), nullptr, "Fatal");
}
void TRecordingLogger::Fatal(const std::string& Fmt, TVarRecs Args, Exception* e) {
  ByLevel(lgFatal, Format(Fmt, Args), e, "Fatal");
}

}  // namespace adaptertest
