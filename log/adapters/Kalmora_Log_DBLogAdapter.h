// Kalmora_Log_DBLogAdapter: turns the database layer's events (errors, statements, procedures,
// transactions, connects, disconnects) into one message each on a logger, with the database
// component that raised the event as the record's owner class.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "common/Kalmora_Common_Invokable.h"
#include "datapersistence/Kalmora_DataPersistence_Log.h"
#include "log/Kalmora_Log_Logger.h"

// Threads: the database layer may call it from any thread, while any thread writes the
// properties: each is read or written whole, and the logger reference is taken under a lock
// that is never held while logging.
class TDBLogAdapter final
    : public TKMImplements<TDBLogAdapter, TKMInvokableInterfacedObject, IDBLog> {
 public:
  TDBLogAdapter();  // sets the defaults
  ~TDBLogAdapter() override;
  static TClass StaticClass();

  TDBLogCategory GetLogCategory() override {
    return TDBLogCategory::FromBits(FLogCategory.load(std::memory_order_relaxed));
  }
  void SetLogCategory(TDBLogCategory Value) override;
  void DBError(TObject* Sender, int32_t Code, const std::string& Msg,
               const std::string& SQL) override;
  void RecordConnect(TObject* Sender) override;
  void RecordDisconnect(TObject* Sender) override;
  void RecordSQL(TObject* Sender, const std::string& SQL) override;
  void RecordProc(TObject* Sender, const std::string& ProcName) override;
  void RecordTrans(TObject* Sender, TDBTransType TransType) override;

  TIntfPtr<ILogger> GetLogger() const;
  void SetLogger(TIntfPtr<ILogger> Value);

 private:
  using TLevelField = std::atomic<TLogLevel> TDBLogAdapter::*;
  TLogLevel LevelOf(TDBLogType Kind) const;
  void Write(TObject* Sender, TDBLogType Kind, const std::string& Msg);
  TDBLogCategory GetCategoryValue() const {
    return const_cast<TDBLogAdapter*>(this)->GetLogCategory();
  }
  // The accessors of one level property, for the class descriptor.
  template <TLevelField Field>
  TLogLevel GetLevel() const {
    return (this->*Field).load(std::memory_order_relaxed);
  }
  template <TLevelField Field>
  void SetLevel(TLogLevel Value) {
    (this->*Field).store(Value, std::memory_order_relaxed);
  }

  mutable std::mutex FLoggerLock;
  TIntfPtr<ILogger> FLogger;
  std::atomic<TLogLevel> FErrorLogLevel = lgError;
  std::atomic<TLogLevel> FSQLLogLevel = lgInfo;
  std::atomic<TLogLevel> FProcLogLevel = lgInfo;
  std::atomic<TLogLevel> FTransLogLevel = lgInfo;
  std::atomic<TLogLevel> FConnectLogLevel = lgInfo;
  std::atomic<TLogLevel> FDisconnectLogLevel = lgInfo;
  std::atomic<uint8_t> FLogCategory = kAllDBLogTypes.Bits;
};

namespace Kalmora_Log_DBLogAdapter {
void Initialization();  // registers TDBLogAdapter with the host factory
void Finalization();
}  // namespace Kalmora_Log_DBLogAdapter
