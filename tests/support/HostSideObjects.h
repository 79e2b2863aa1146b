// Objects written the way a separately built host writes them: against the slot table only,
// with a table that ends at the last slot of the interface and traps behind it, so a call to
// any slot the table does not have stops the test program with a message.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "log/Kalmora_Log_Logger.h"
#include "tests/support/FakeHost.h"

// Gives an object a virtual table of its own: the first Slots entries of its real table,
// then traps. The object keeps the table for its lifetime.
class TTrappedTable {
 public:
  TTrappedTable(void* Obj, size_t Slots);

 private:
  std::vector<void*> FEntries;
};

// A record: the seven root slots and 7 to 13, nothing else.
class THostLogData final : public TFakeKM<ILogData> {
 public:
  THostLogData(TClass OwnerClass, TLogLevel Level, std::string Message, Exception* E = nullptr);

  TClass GetOwnerClass() override { return FOwnerClass; }
  TLogLevel GetLogLevel() override { return FLevel; }
  std::string GetLogLevelName() override { return LogLevelName(FLevel); }
  std::string GetMessage() override { return FMessage; }
  TDateTime GetLogTime() override { return 46000.5; }
  Exception* GetException() override { return FException; }
  uint32_t GetThreadID() override { return 77; }

 private:
  TClass FOwnerClass;
  TLogLevel FLevel;
  std::string FMessage;
  Exception* FException;
  TTrappedTable FTable{this, 14};
};

// A logger: slots 0 to 43. It records which operations were called, in order.
class THostLogger final : public TFakeKM<ILogger> {
 public:
  struct TCall {
    std::string Operation;  // "SetOwnerClass", "Info", "Error(e)", ...
    TClass OwnerClass = nullptr;
    std::string Message;
    Exception* E = nullptr;
  };

  THostLogger();
  std::vector<TCall> Calls();

  TLogCategory GetLogCategory() override { return kAllLevels; }
  void SetLogCategory(TLogCategory) override {}
  bool IsDebugEnabled() override { return true; }
  bool IsInfoEnabled() override { return true; }
  bool IsWarnEnabled() override { return true; }
  bool IsErrorEnabled() override { return true; }
  bool IsFatalEnabled() override { return true; }
  TClass GetOwnerClass() override;
  void SetOwnerClass(TClass Value) override;
  int32_t GetAppenderCount() override { return 0; }
  TIntfPtr<IAppender> GetAppender(int32_t) override { return nullptr; }
  void SetAppender(int32_t, IAppender*) override {}
  TIntfPtr<IAppender> GetAppenderByName(const std::string&) override { return nullptr; }
  void SetAppenderByName(const std::string&, IAppender*) override {}
  void Debug(const std::string& Msg) override { Add("Debug", Msg, nullptr); }
  void Debug(const std::string& Msg, Exception* e) override { Add("Debug(e)", Msg, e); }
  void Debug(const std::string& Fmt, TVarRecs) override { Add("Debug(args)", Fmt, nullptr); }
  void Debug(const std::string& Fmt, TVarRecs, Exception* e) override {
    Add("Debug(args, e)", Fmt, e);
  }
  void Info(const std::string& Msg) override { Add("Info", Msg, nullptr); }
  void Info(const std::string& Msg, Exception* e) override { Add("Info(e)", Msg, e); }
  void Info(const std::string& Fmt, TVarRecs) override { Add("Info(args)", Fmt, nullptr); }
  void Info(const std::string& Fmt, TVarRecs, Exception* e) override {
    Add("Info(args, e)", Fmt, e);
  }
  void Warn(const std::string& Msg) override { Add("Warn", Msg, nullptr); }
  void Warn(const std::string& Msg, Exception* e) override { Add("Warn(e)", Msg, e); }
  void Warn(const std::string& Fmt, TVarRecs) override { Add("Warn(args)", Fmt, nullptr); }
  void Warn(const std::string& Fmt, TVarRecs, Exception* e) override {
    Add("Warn(args, e)", Fmt, e);
  }
  void Error(const std::string& Msg) override { Add("Error", Msg, nullptr); }
  void Error(const std::string& Msg, Exception* e) override { Add("Error(e)", Msg, e); }
  void Error(const std::string& Fmt, TVarRecs) override { Add("Error(args)", Fmt, nullptr); }
  void Error(const std::string& Fmt, TVarRecs, Exception* e) override {
    Add("Error(args, e)", Fmt, e);
  }
  void Fatal(const std::string& Msg) override { Add("Fatal", Msg, nullptr); }
  void Fatal(const std::string& Msg, Exception* e) override { Add("Fatal(e)", Msg, e); }
  void Fatal(const std::string& Fmt, TVarRecs) override { Add("Fatal(args)", Fmt, nullptr); }
  void Fatal(const std::string& Fmt, TVarRecs, Exception* e) override {
    Add("Fatal(args, e)", Fmt, e);
  }
  void AddAppender(const std::string&, IAppender*) override {}
  void RemoveAppender(const std::string&) override {}
  void RemoveAllAppenders() override {}

 private:
  void Add(std::string Operation, const std::string& Msg, Exception* E);

  std::mutex FLock;
  TClass FOwnerClass = nullptr;
  std::vector<TCall> FCalls;
  TTrappedTable FTable{this, 44};
};
