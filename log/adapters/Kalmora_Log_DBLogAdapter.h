// Kalmora_Log_DBLogAdapter: turns the database layer's events (errors, statements, procedures,
// transactions, connects, disconnects) into one message each on a logger, with the database
// component that raised the event as the record's owner class.
#pragma once
#include <string>

#include "common/Kalmora_Common_Invokable.h"
#include "datapersistence/Kalmora_DataPersistence_Log.h"
#include "log/Kalmora_Log_Logger.h"

// Threads: takes no lock; the database layer may call it from any thread. Properties are set
// by the host before use.
class TDBLogAdapter final
    : public TKMImplements<TDBLogAdapter, TKMInvokableInterfacedObject, IDBLog> {
 public:
  TDBLogAdapter();  // sets the defaults
  ~TDBLogAdapter() override;
  static TClass StaticClass();

  TDBLogCategory GetLogCategory() override { return FLogCategory; }
  void SetLogCategory(TDBLogCategory Value) override;
  void DBError(TObject* Sender, int32_t Code, const std::string& Msg,
               const std::string& SQL) override;
  void RecordConnect(TObject* Sender) override;
  void RecordDisconnect(TObject* Sender) override;
  void RecordSQL(TObject* Sender, const std::string& SQL) override;
  void RecordProc(TObject* Sender, const std::string& ProcName) override;
  void RecordTrans(TObject* Sender, TDBTransType TransType) override;

  TIntfPtr<ILogger> GetLogger() const { return FLogger; }
  void SetLogger(TIntfPtr<ILogger> Value) { FLogger = std::move(Value); }

 private:
  TLogLevel LevelOf(TDBLogType Kind) const;
  void Write(TObject* Sender, TDBLogType Kind, const std::string& Msg);

  TIntfPtr<ILogger> FLogger;
  TLogLevel FErrorLogLevel = lgError;
  TLogLevel FSQLLogLevel = lgInfo;
  TLogLevel FProcLogLevel = lgInfo;
  TLogLevel FTransLogLevel = lgInfo;
  TLogLevel FConnectLogLevel = lgInfo;
  TLogLevel FDisconnectLogLevel = lgInfo;
  TDBLogCategory FLogCategory = kAllDBLogTypes;
};

namespace Kalmora_Log_DBLogAdapter {
void Initialization();  // registers TDBLogAdapter with the host factory
void Finalization();
}  // namespace Kalmora_Log_DBLogAdapter
