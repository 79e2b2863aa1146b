/*
 * Turns database events (errors, connects, SQL, procedure calls, transactions) into one log
 * message each on a replaceable logger. Each handler first tests its kind against the category
 * mask and formats text only if the kind is on. Write then takes the logger, picks the owner class
 * and looks up the kind's level. Mask, level and logger are read separately, so a message raised
 * during reconfiguration may mix old and new settings.
 */
#include "log/adapters/Kalmora_Log_DBLogAdapter.h"

#include "application/Kalmora_Application_ModuleInitializer.h"

namespace {

using T = TDBLogAdapter;
constexpr char kDq = '"';

std::vector<TParamInfo> SenderParam() {
  return {{"Sender", MakeClassTypeInfo(TObject::StaticClass())}};
}

// Sender goes first because each handler declares it first; the rest must follow in the handler's
// own parameter order.
std::vector<TParamInfo> SenderAnd(std::vector<TParamInfo> More) {
  std::vector<TParamInfo> params = SenderParam();
  params.insert(params.end(), More.begin(), More.end());
  return params;
}

}  // namespace

TDBLogAdapter::TDBLogAdapter() = default;

TDBLogAdapter::~TDBLogAdapter() {
  SetLogger(nullptr);
}

// Hands out a counted copy made under the lock, so the caller's logger stays alive even if
// SetLogger replaces it straight afterwards.
TIntfPtr<ILogger> TDBLogAdapter::GetLogger() const {
  std::lock_guard lock(FLoggerLock);
  return FLogger;
}

// The logger replaced is released after the lock: it may be its last reference.
void TDBLogAdapter::SetLogger(TIntfPtr<ILogger> Value) {
  std::lock_guard lock(FLoggerLock);
  FLogger.Swap(Value);
}

TClass TDBLogAdapter::StaticClass() {
  // Built once, on the first call, and kept for the process, so the returned pointer stays valid.
  // The method names and parameter lists are written by hand: a changed handler signature must be
  // changed here too.
  static const TClassInfo info =
      TClassBuilder<T>("TDBLogAdapter", TKMInvokableInterfacedObject::StaticClass(),
                       "Kalmora_Log_DBLogAdapter")
          .Creatable()
          .Implements<IDBLog>()
          .Property("Logger", &T::GetLogger, &T::SetLogger)
          .Property("ErrorLogLevel", &T::GetLevel<&T::FErrorLogLevel>,
                    &T::SetLevel<&T::FErrorLogLevel>)
          .Property("SQLLogLevel", &T::GetLevel<&T::FSQLLogLevel>, &T::SetLevel<&T::FSQLLogLevel>)
          .Property("ProcLogLevel", &T::GetLevel<&T::FProcLogLevel>,
                    &T::SetLevel<&T::FProcLogLevel>)
          .Property("TransLogLevel", &T::GetLevel<&T::FTransLogLevel>,
                    &T::SetLevel<&T::FTransLogLevel>)
          .Property("ConnectLogLevel", &T::GetLevel<&T::FConnectLogLevel>,
                    &T::SetLevel<&T::FConnectLogLevel>)
          .Property("DisconnectLogLevel", &T::GetLevel<&T::FDisconnectLogLevel>,
                    &T::SetLevel<&T::FDisconnectLogLevel>)
          .Property("LogCategory", &T::GetCategoryValue, &T::SetLogCategory)
          .Method("DBError", SenderAnd({{"Code", TypeInfoInteger()},
                                        {"Msg", TypeInfoString()},
                                        {"SQL", TypeInfoString()}}))
          .Method("RecordConnect", SenderParam())
          .Method("RecordDisconnect", SenderParam())
          .Method("RecordSQL", SenderAnd({{"SQL", TypeInfoString()}}))
          .Method("RecordProc", SenderAnd({{"ProcName", TypeInfoString()}}))
          .Method("RecordTrans",
                  SenderAnd({{"TransType", KMTypeInfo(static_cast<TDBTransType*>(nullptr))}}))
          .Build();
  return &info;
}

// Relaxed order is enough because the mask is stored whole and publishes no other data; a handler
// that has already passed its test still writes its message.
void TDBLogAdapter::SetLogCategory(TDBLogCategory Value) {
  FLogCategory.store(Value.Bits, std::memory_order_relaxed);
}

TLogLevel TDBLogAdapter::LevelOf(TDBLogType Kind) const {
  switch (Kind) {
    case dtErr:
      return FErrorLogLevel;
    case dtSQL:
      return FSQLLogLevel;
    case dtProc:
      return FProcLogLevel;
    case dtTrans:
      return FTransLogLevel;
    case dtConnect:
      return FConnectLogLevel;
    case dtDisconnect:
      return FDisconnectLogLevel;
  }
  // Reached only by a value outside the six kinds, which gets the error level.
  return FErrorLogLevel;
}

// The owner class is left set on the logger, but the record is built with the sender's class
// directly: another thread may set the owner class between the two calls.
void TDBLogAdapter::Write(TObject* Sender, TDBLogType Kind, const std::string& Msg) {
  TIntfPtr<ILogger> logger = GetLogger();
  // Without a logger the message is dropped.
  if (!logger) return;
  // A null sender is logged under the adapter's own class.
  TClass owner = Sender ? Sender->ClassType() : StaticClass();
  LogAs(logger.Get(), owner, LevelOf(Kind), Msg, nullptr);
}

void TDBLogAdapter::DBError(TObject* Sender, int32_t Code, const std::string& Msg,
                            const std::string& SQL) {
  if (!GetLogCategory().Contains(dtErr)) return;
  // The parentheses after the first literal matter: without them, a literal plus the char kDq
  // would be pointer arithmetic, not concatenation. Code 7, message Busy and SQL X give: Raise
  // Error, code "7", message "Busy"; SQL: X;.
  Write(Sender, dtErr,
        "Raise Error, code " + (kDq + IntToStr(Code) + kDq) + ", message " + (kDq + Msg + kDq) +
            "; SQL: " + SQL + ";");
}

void TDBLogAdapter::RecordConnect(TObject* Sender) {
  if (GetLogCategory().Contains(dtConnect)) Write(Sender, dtConnect, "Connect.");
}

void TDBLogAdapter::RecordDisconnect(TObject* Sender) {
  if (GetLogCategory().Contains(dtDisconnect)) Write(Sender, dtDisconnect, "Disconnect.");
}

void TDBLogAdapter::RecordSQL(TObject* Sender, const std::string& SQL) {
  if (GetLogCategory().Contains(dtSQL))
    Write(Sender, dtSQL, "Execute SQL " + (kDq + SQL + kDq) + ".");
}

void TDBLogAdapter::RecordProc(TObject* Sender, const std::string& ProcName) {
  if (GetLogCategory().Contains(dtProc))
    Write(Sender, dtProc, "Execute procedure " + (kDq + ProcName + kDq) + ".");
}

void TDBLogAdapter::RecordTrans(TObject* Sender, TDBTransType TransType) {
  // Indexed by the ordinal of TransType, so the texts must keep the order of the enum.
  static const char* const kTexts[] = {"Begin transaction .", "Commit transaction .",
                                       "Rollback transaction ."};
  // Values above dtRollback are dropped before they can index past the table.
  if (!GetLogCategory().Contains(dtTrans) || TransType > dtRollback) return;
  Write(Sender, dtTrans, kTexts[TransType]);
}

namespace Kalmora_Log_DBLogAdapter {

void Initialization() {
  RegisterClass(TDBLogAdapter::StaticClass(), TDBLogAdapter::StaticClass()->Create);
}

void Finalization() {}

}  // namespace Kalmora_Log_DBLogAdapter
