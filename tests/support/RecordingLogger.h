// A logger for adapter tests: records every owner-class change and every record it is asked to
// build, filtered by its category as a real logger filters. Safe to call from several threads.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "common/Kalmora_Common_Object.h"
#include "log/Kalmora_Log_Logger.h"

namespace adaptertest {

// One accepted call. Record fills it by position, so the order of these fields must match the
// braces there.
struct TRecordedEntry {
  TClass OwnerClass = nullptr;
  TLogLevel Level = lgDebug;
  std::string Message;
  // The pointer as the caller passed it, or nullptr when there was none. The entry does not own
  // the exception, so once that is gone the pointer is good only for telling whether one was
  // given.
  Exception* E = nullptr;
  std::string Via;  // "LogFor" or the level operation's name
};

// Stands in for a real logger behind ILogger and ILoggerFor. It has no appenders: what passes the
// category ends in FEntries, and tests reach that through Of.
class TRecordingLogger final
    : public TKMImplements<TRecordingLogger, TKMInterfacedObject, ILogger, ILoggerFor> {
 public:
  TRecordingLogger();
  ~TRecordingLogger() override;
  static TClass StaticClass();
  // Returns the interface as code under test would hold it; Of leads back to the recorder.
  static TIntfPtr<ILogger> Make(TLogCategory Category = kAllLevels);
  static TRecordingLogger& Of(const TIntfPtr<ILogger>& Logger);

  // A snapshot: records logged later do not show up in it, so call again to see them.
  std::vector<TRecordedEntry> Entries() const;
  std::vector<std::string> Messages() const;
  // The number of SetOwnerClass calls since construction or the last Clear.
  size_t OwnerClassChanges() const;
  void Clear();

  TLogCategory GetLogCategory() override;
  void SetLogCategory(TLogCategory Value) override;
  // Reads the same category that Record filters by, so a level reported as off here is also
  // dropped when logged anyway. Each of these checks takes the lock through GetLogCategory.
  bool IsDebugEnabled() override { return GetLogCategory().Contains(lgDebug); }
  bool IsInfoEnabled() override { return GetLogCategory().Contains(lgInfo); }
  bool IsWarnEnabled() override { return GetLogCategory().Contains(lgWarn); }
  bool IsErrorEnabled() override { return GetLogCategory().Contains(lgError); }
  bool IsFatalEnabled() override { return GetLogCategory().Contains(lgFatal); }
  TClass GetOwnerClass() override;
  void SetOwnerClass(TClass Value) override;
  // The appender operations exist only to satisfy the interface: the count is 0, lookups give
  // nullptr, and setting, adding or removing does nothing.
  int32_t GetAppenderCount() override { return 0; }
  TIntfPtr<IAppender> GetAppender(int32_t) override { return nullptr; }
  void SetAppender(int32_t, IAppender*) override {}
  TIntfPtr<IAppender> GetAppenderByName(const std::string&) override { return nullptr; }
  void SetAppenderByName(const std::string&, IAppender*) override {}
  // Msg is recorded as it stands, without Format, so a text like "100%" needs no escaping. Only
  // the overloads with Args treat their text as a format.
  void Debug(const std::string& Msg) override { ByLevel(lgDebug, Msg, nullptr, "Debug"); }
  void Debug(const std::string& Msg, Exception* e) override { ByLevel(lgDebug, Msg, e, "Debug"); }
  void Debug(const std::string& Fmt, TVarRecs Args) override;
  void Debug(const std::string& Fmt, TVarRecs Args, Exception* e) override;
  void Info(const std::string& Msg) override { ByLevel(lgInfo, Msg, nullptr, "Info"); }
  void Info(const std::string& Msg, Exception* e) override { ByLevel(lgInfo, Msg, e, "Info"); }
  void Info(const std::string& Fmt, TVarRecs Args) override;
  void Info(const std::string& Fmt, TVarRecs Args, Exception* e) override;
  void Warn(const std::string& Msg) override { ByLevel(lgWarn, Msg, nullptr, "Warn"); }
  void Warn(const std::string& Msg, Exception* e) override { ByLevel(lgWarn, Msg, e, "Warn"); }
  void Warn(const std::string& Fmt, TVarRecs Args) override;
  void Warn(const std::string& Fmt, TVarRecs Args, Exception* e) override;
  void Error(const std::string& Msg) override { ByLevel(lgError, Msg, nullptr, "Error"); }
  void Error(const std::string& Msg, Exception* e) override { ByLevel(lgError, Msg, e, "Error"); }
  void Error(const std::string& Fmt, TVarRecs Args) override;
  void Error(const std::string& Fmt, TVarRecs Args, Exception* e) override;
  void Fatal(const std::string& Msg) override { ByLevel(lgFatal, Msg, nullptr, "Fatal"); }
  void Fatal(const std::string& Msg, Exception* e) override { ByLevel(lgFatal, Msg, e, "Fatal"); }
  void Fatal(const std::string& Fmt, TVarRecs Args) override;
  void Fatal(const std::string& Fmt, TVarRecs Args, Exception* e) override;
  void AddAppender(const std::string&, IAppender*) override {}
  void RemoveAppender(const std::string&) override {}
  void RemoveAllAppenders() override {}
  // Filtered by the category like the level calls, and marked "LogFor" in Via so that a test can
  // tell which route a record took.
  void LogFor(TClass OwnerClass, TLogLevel Level, const std::string& Msg, Exception* e) override;

 private:
  // Via is the operation's name; both the plain and the format overloads of a level pass the same
  // one.
  void ByLevel(TLogLevel Level, const std::string& Msg, Exception* e, const char* Via);
  void Record(TClass OwnerClass, TLogLevel Level, const std::string& Msg, Exception* e,
              const char* Via);

  // Mutable so that the const readers can lock it. A method that holds it must not call another
  // one that locks.
  mutable std::mutex FLock;
  // A logger made without Make starts with the same category as Make's default.
  TLogCategory FCategory = kAllLevels;
  TClass FOwnerClass = nullptr;
  size_t FOwnerClassChanges = 0;
  std::vector<TRecordedEntry> FEntries;
};

}  // namespace adaptertest
