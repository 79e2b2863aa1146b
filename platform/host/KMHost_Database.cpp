/*
 * Wraps one SQLite connection, running single statements with bound parameters and reporting to an
 * optional log. Execute, Query and ExecProcedure take FLock, check that the database is open, log
 * the call and pass the text to Run, which prepares, binds, steps and collects the rows. The
 * private helpers do not lock and expect the caller to hold FLock, so log calls from these
 * operations also happen under it. Errors go through Fail, which logs and then throws
 * EKMDatabaseError.
 */
#include "platform/host/KMHost_Database.h"

#include <sqlite3.h>

#include <cctype>
#include <memory>
#include <utility>

inline namespace kmhost {

namespace {

constexpr int32_t kLayerError = -1;  // the layer's own refusals carry no SQLite code

struct TStatementCloser {
  void operator()(sqlite3_stmt* S) const { sqlite3_finalize(S); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementCloser>;

// Decides whether the text after the first statement holds another one. "; -- done" passes, "
// SELECT 2" does not, and a null tail counts as empty.
bool OnlyBlanksAndComments(const char* Tail) {
  for (const char* p = Tail; p && *p; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') continue;
    if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
      // Stops at the terminator, which the loop's own increment would otherwise step over.
      if (!*p) return true;
      continue;
    }
    return false;
  }
  return true;
}

TVariant ColumnValue(sqlite3_stmt* S, int Column) {
  switch (sqlite3_column_type(S, Column)) {
    case SQLITE_INTEGER:
      return TVariant(int64_t(sqlite3_column_int64(S, Column)));
    case SQLITE_FLOAT:
      return TVariant(sqlite3_column_double(S, Column));
    case SQLITE_NULL:
      return TVariant::Null();
    default: {
      // The text is fetched before its length, because that call may convert the value and change
      // the byte count. Using the length keeps embedded zero bytes. Blobs take this path too.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(S, Column));
      return TVariant(std::string(text ? text : "", size_t(sqlite3_column_bytes(S, Column))));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

EKMDatabaseError::EKMDatabaseError(int32_t Code, std::string Msg, std::string Statement)
    : TExceptionClass<EKMDatabaseError, Exception>(std::move(Msg)),
      ErrorCode(Code),
      SQL(std::move(Statement)) {}

EKMDatabaseError::~EKMDatabaseError() = default;

TClass EKMDatabaseError::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<EKMDatabaseError>("EKMDatabaseError", Exception::StaticClass(),
                                      "KMHost_Database")
          .Build();
  return &info;
}

// ---------------------------------------------------------------------------------------------

TKMDatabase::TKMDatabase(TIntfPtr<IDBLog> Log) : FLog(std::move(Log)) {}

TKMDatabase::~TKMDatabase() {
  try {
    Close();
  } catch (...) {
    // closing never fails after a rollback; a logger that raises must not end the process
  }
}

TClass TKMDatabase::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMDatabase>("TKMDatabase", TObject::StaticClass(), "KMHost_Database").Build();
  return &info;
}

TIntfPtr<IDBLog> TKMDatabase::LogFromFactory(IFactory* Factory) {
  // The database works without a log, so an unregistered class gives null and not an error.
  if (!Factory || !Factory->FindRegisteredClass("TDBLogAdapter", 0)) return nullptr;
  TIntfPtr<IDBLog> log;
  if (!Factory->CreateInterface("TDBLogAdapter", IDBLog::IID, reinterpret_cast<void**>(log.Put())))
    return nullptr;
  return log;
}

TIntfPtr<IDBLog> TKMDatabase::GetLog() const {
  std::lock_guard lock(FLock);
  return FLog;
}

void TKMDatabase::SetLog(TIntfPtr<IDBLog> Value) {
  std::lock_guard lock(FLock);
  FLog = std::move(Value);
}

bool TKMDatabase::IsOpen() const {
  std::lock_guard lock(FLock);
  return FConnection != nullptr;
}

bool TKMDatabase::InTransaction() const {
  std::lock_guard lock(FLock);
  return FConnection && sqlite3_get_autocommit(FConnection) == 0;
}

void TKMDatabase::Open(const std::string& FileName) {
  // The connection is opened with SQLITE_OPEN_NOMUTEX, so SQLite does not serialize its use; this
  // lock has to.
  std::lock_guard lock(FLock);
  if (FConnection) Fail(kLayerError, "The database is already open", "");
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_URI: a file name stays a file name, whatever text it holds.
  const int rc =
      sqlite3_open_v2(FileName.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. Code and message are copied out
    // before the close, which frees them, and the handle has to be closed all the same.
    const int32_t code = db ? sqlite3_extended_errcode(db) : rc;
    const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    Fail(code, msg, "");
  }
  sqlite3_extended_result_codes(db, 1);
  FConnection = db;
  if (FLog) FLog->RecordConnect(this);
}

void TKMDatabase::Close() {
  std::lock_guard lock(FLock);
  if (!FConnection) return;
  // Autocommit is off exactly while a transaction is open, so one left unfinished is rolled back
  // and logged.
  if (sqlite3_get_autocommit(FConnection) == 0) {
    sqlite3_exec(FConnection, "ROLLBACK", nullptr, nullptr, nullptr);
    if (FLog) FLog->RecordTrans(this, dtRollback);
  }
  // FConnection is null before the disconnect is logged, so a second Close returns at once.
  sqlite3_close_v2(std::exchange(FConnection, nullptr));
  if (FLog) FLog->RecordDisconnect(this);
}

int64_t TKMDatabase::Execute(const std::string& SQL, const std::vector<TVariant>& Params) {
  std::lock_guard lock(FLock);
  RequireOpen(SQL);
  // Logged before the run, so a failing statement shows up here and again in DBError.
  if (FLog) FLog->RecordSQL(this, SQL);
  int64_t changes = 0;
  Run(SQL, Params, &changes);
  return changes;
}

TKMQueryResult TKMDatabase::Query(const std::string& SQL, const std::vector<TVariant>& Params) {
  std::lock_guard lock(FLock);
  RequireOpen(SQL);
  if (FLog) FLog->RecordSQL(this, SQL);
  return Run(SQL, Params, nullptr);
}

void TKMDatabase::BeginTransaction() {
  Transaction("BEGIN", dtBegin);
}
void TKMDatabase::Commit() {
  Transaction("COMMIT", dtCommit);
}
void TKMDatabase::Rollback() {
  Transaction("ROLLBACK", dtRollback);
}

void TKMDatabase::Transaction(const char* SQL, TDBTransType Kind) {
  std::lock_guard lock(FLock);
  RequireOpen(SQL);
  if (sqlite3_exec(FConnection, SQL, nullptr, nullptr, nullptr) != SQLITE_OK)
    FailFromConnection(SQL);
  // Reached only on success: a BEGIN inside an open transaction fails in SQLite and is logged as
  // an error instead.
  if (FLog) FLog->RecordTrans(this, Kind);
}

void TKMDatabase::RegisterProcedure(const std::string& Name, const std::string& SQL) {
  std::lock_guard lock(FLock);
  // A procedure is just a named SQL text, and a repeated name replaces the old one. The text is
  // first checked when ExecProcedure prepares it.
  FProcedures[Name] = SQL;
}

TKMQueryResult TKMDatabase::ExecProcedure(const std::string& Name,
                                          const std::vector<TVariant>& Params) {
  std::lock_guard lock(FLock);
  auto it = FProcedures.find(Name);
  if (it == FProcedures.end()) Fail(kLayerError, "Unknown procedure \"" + Name + "\"", "");
  RequireOpen(it->second);
  if (FLog) FLog->RecordProc(this, Name);
  return Run(it->second, Params, nullptr);
}

// ---------------------------------------------------------------------------------------------

TKMQueryResult TKMDatabase::Run(const std::string& SQL, const std::vector<TVariant>& Params,
                                int64_t* Changes) {
  TStatement statement(Prepare(SQL));
  Bind(statement.get(), Params, SQL);
  TKMQueryResult result;
  const int columns = sqlite3_column_count(statement.get());
  // Names are read before the first step, so a query without rows still tells its columns.
  for (int c = 0; c < columns; ++c)
    result.Columns.emplace_back(sqlite3_column_name(statement.get(), c));
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) FailFromConnection(SQL);
    std::vector<TVariant> row;
    row.reserve(size_t(columns));
    for (int c = 0; c < columns; ++c) row.push_back(ColumnValue(statement.get(), c));
    result.Rows.push_back(std::move(row));
  }
  if (Changes) *Changes = sqlite3_changes64(FConnection);
  return result;
}

sqlite3_stmt* TKMDatabase::Prepare(const std::string& SQL) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(FConnection, SQL.c_str(), int(SQL.size()), &raw, &tail) != SQLITE_OK)
    FailFromConnection(SQL);
  // Owned from here on, so that a refusal below also finalizes it; release hands it to the caller
  // at the end.
  TStatement statement(raw);
  // An empty or comment-only text prepares without an error but gives a null statement.
  if (!statement) Fail(kLayerError, "The text holds no statement", SQL);
  if (!OnlyBlanksAndComments(tail)) Fail(kLayerError, "Only one statement at a time", SQL);
  return statement.release();
}

void TKMDatabase::Bind(sqlite3_stmt* Statement, const std::vector<TVariant>& Params,
                       const std::string& SQL) {
  // SQLite treats an unbound parameter as NULL, so a missing value would pass unnoticed without
  // this test.
  if (int(Params.size()) != sqlite3_bind_parameter_count(Statement))
    Fail(kLayerError,
         "The statement takes " + IntToStr(sqlite3_bind_parameter_count(Statement)) +
             " parameters, " + IntToStr(int64_t(Params.size())) + " given",
         SQL);
  for (size_t i = 0; i < Params.size(); ++i) {
    const TVariant& v = Params[i];
    // SQLite numbers parameters from 1, so Params[0] goes to index 1.
    const int index = int(i) + 1;
    int rc;
    switch (v.VarType()) {
      case varEmpty:
      case varNull:
        rc = sqlite3_bind_null(Statement, index);
        break;
      case varBoolean:
        // SQLite has no boolean type: true is stored as 1 and is read back by ColumnValue as an
        // integer.
        rc = sqlite3_bind_int(Statement, index, v.AsBoolean() ? 1 : 0);
        break;
      case varInteger:
      case varInt64:
        rc = sqlite3_bind_int64(Statement, index, v.AsInt64());
        break;
      case varDouble:
      case varDate:
        rc = sqlite3_bind_double(Statement, index, v.AsDouble());
        break;
      case varString: {
        const std::string text = v.AsString();
        // The local string ends with this case, so SQLITE_TRANSIENT makes SQLite take its own
        // copy.
        rc = sqlite3_bind_text(Statement, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
        break;
      }
      default:
        Fail(kLayerError, "Parameter " + IntToStr(index) + " has a type that cannot be stored",
             SQL);
    }
    if (rc != SQLITE_OK) FailFromConnection(SQL);
  }
}

void TKMDatabase::RequireOpen(const std::string& SQL) {
  if (!FConnection) Fail(kLayerError, "The database is not open", SQL);
}

// Must come directly after the failed call, as SQLite keeps only the latest error. The extended
// code is finer: a UNIQUE violation gives 2067 (19 + 8 * 256) and not the plain 19.
void TKMDatabase::FailFromConnection(const std::string& SQL) {
  Fail(sqlite3_extended_errcode(FConnection), sqlite3_errmsg(FConnection), SQL);
}

// Does not return, and callers count on it: Bind leaves rc unset after refusing a type. The log
// hears of the error before the exception leaves.
void TKMDatabase::Fail(int32_t Code, const std::string& Msg, const std::string& SQL) {
  if (FLog) FLog->DBError(this, Code, Msg, SQL);
  throw EKMDatabaseError(Code, Msg, SQL);
}

}  // namespace kmhost
