// KMHost_Database: the host's database layer, one SQLite connection (a file or ":memory:"),
// reporting what it does to an IDBLog: connects and disconnects, each statement it runs,
// transactions, named procedures and every error with SQLite's extended code.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "application/Kalmora_Application_Interfaces.h"
#include "datapersistence/Kalmora_DataPersistence_Log.h"
#include "platform/rtl/RtlSysUtils.h"

inline namespace kmhost {

#ifndef KM_HOST_API
#define KM_HOST_API __attribute__((visibility("default")))
#endif

struct sqlite3;
struct sqlite3_stmt;

// A failure of the database layer: SQLite's extended result code (or -1 for the layer's own
// refusals), its message, and the statement that failed (empty for connecting).
class KM_HOST_API EKMDatabaseError : public TExceptionClass<EKMDatabaseError, Exception> {
 public:
  EKMDatabaseError(int32_t Code, std::string Msg, std::string SQL);
  ~EKMDatabaseError() override;
  static TClass StaticClass();
  int32_t ErrorCode = 0;
  std::string SQL;
};

struct TKMQueryResult {
  std::vector<std::string> Columns;
  std::vector<std::vector<TVariant>> Rows;
};

// Statements are always prepared, one statement per text, with their values bound as
// parameters (Null, Boolean, integers, floating point, text); a text holding more than one
// statement is refused, so values never become SQL.
// Threads: one connection; calls from several threads are serialised by the object's lock.
// The IDBLog is called with this object as the sender, inside that lock.
class KM_HOST_API TKMDatabase : public TClassOf<TKMDatabase, TObject> {
 public:
  explicit TKMDatabase(TIntfPtr<IDBLog> Log = nullptr);
  ~TKMDatabase() override;  // rolls back an open transaction and closes
  TKMDatabase(const TKMDatabase&) = delete;
  TKMDatabase& operator=(const TKMDatabase&) = delete;
  static TClass StaticClass();

  // A database adapter created by the host factory under the class name "TDBLogAdapter";
  // none when the factory does not know that class.
  static TIntfPtr<IDBLog> LogFromFactory(IFactory* Factory);

  TIntfPtr<IDBLog> GetLog() const;
  void SetLog(TIntfPtr<IDBLog> Value);

  // Opens a file (created when missing) or ":memory:"; raises EKMDatabaseError.
  void Open(const std::string& FileName);
  // Rolls back an open transaction, then disconnects; nothing when closed.
  void Close();
  bool IsOpen() const;

  // Runs one statement; gives the number of rows it changed.
  int64_t Execute(const std::string& SQL, const std::vector<TVariant>& Params = {});
  // Runs one statement and gives its rows.
  TKMQueryResult Query(const std::string& SQL, const std::vector<TVariant>& Params = {});

  void BeginTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const;

  // A procedure is a statement kept under a name; running it reports the name, not the text.
  void RegisterProcedure(const std::string& Name, const std::string& SQL);
  TKMQueryResult ExecProcedure(const std::string& Name, const std::vector<TVariant>& Params = {});

 private:
  TKMQueryResult Run(const std::string& SQL, const std::vector<TVariant>& Params, int64_t* Changes);
  sqlite3_stmt* Prepare(const std::string& SQL);
  void Bind(sqlite3_stmt* Statement, const std::vector<TVariant>& Params, const std::string& SQL);
  void Transaction(const char* SQL, TDBTransType Kind);
  [[noreturn]] void Fail(int32_t Code, const std::string& Msg, const std::string& SQL);
  [[noreturn]] void FailFromConnection(const std::string& SQL);
  void RequireOpen(const std::string& SQL);

  mutable std::recursive_mutex FLock;
  TIntfPtr<IDBLog> FLog;
  sqlite3* FConnection = nullptr;
  std::map<std::string, std::string> FProcedures;
};

}  // namespace kmhost
