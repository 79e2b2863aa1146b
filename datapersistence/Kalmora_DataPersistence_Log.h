// Kalmora_DataPersistence_Log: what the database layer shares with whoever logs for it: the
// kinds of database event, the transaction kinds and the logging interface it calls.
// The interface is header only: the host's database layer includes it without linking.
#pragma once
#include <cstdint>
#include <string>

#include "common/Kalmora_Common_Interface.h"
#include "platform/rtl/RtlTypInfo.h"

enum TDBLogType : uint8_t { dtErr, dtSQL, dtProc, dtTrans, dtConnect, dtDisconnect };

// Bit n stands for the kind of ordinal n; all six kinds make 0x3F.
using TDBLogCategory = TSet<TDBLogType, uint8_t>;
inline constexpr TDBLogCategory kAllDBLogTypes = TDBLogCategory::FromBits(0x3F);

enum TDBTransType : uint8_t { dtBegin, dtCommit, dtRollback };

const TTypeInfo* KMTypeInfo(TDBLogType*);
const TTypeInfo* KMTypeInfo(TDBLogCategory*);
const TTypeInfo* KMTypeInfo(TDBTransType*);

// Sender is the database component that raised the event, or none.
struct IDBLog : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{460AA081-D68C-4350-BA56-B3058854BFBC}");
  static constexpr const char* InterfaceName = "IDBLog";
  virtual TDBLogCategory GetLogCategory() = 0;            // 7
  virtual void SetLogCategory(TDBLogCategory Value) = 0;  // 8
  virtual void DBError(TObject* Sender, int32_t Code, const std::string& Msg,
                       const std::string& SQL) = 0;                           // 9
  virtual void RecordConnect(TObject* Sender) = 0;                            // 10
  virtual void RecordDisconnect(TObject* Sender) = 0;                         // 11
  virtual void RecordSQL(TObject* Sender, const std::string& SQL) = 0;        // 12
  virtual void RecordProc(TObject* Sender, const std::string& ProcName) = 0;  // 13
  virtual void RecordTrans(TObject* Sender, TDBTransType TransType) = 0;      // 14
};
