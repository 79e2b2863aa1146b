/*
 * Tests the SQLite database layer together with the log adapter that reports its work.
 * DatabaseTest connects a TKMDatabase to a TDBLogAdapter and that to a recording logger, so a test
 * can check both the result of a statement and the exact messages it caused. Parameterised suites
 * cover how variants are bound and how failures are reported. The last tests run the layer without
 * a log, and with an adapter made by the host's factory that writes to a real logger.
 */
#include "platform/host/KMHost_Database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LoggerImpl.h"
#include "log/adapters/Kalmora_Log_DBLogAdapter.h"
#include "platform/host/KMHost.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/RecordingAppender.h"
#include "tests/support/RecordingLogger.h"

namespace {

using namespace adaptertest;

// The database layer with the module's database adapter writing to a recording logger.
class DatabaseTest : public ::testing::Test {
 protected:
  // The logger is set on the adapter class, which is reached through the interface's object. This
  // happens before a test calls Open, so the "Connect." message is recorded as well.
  void SetUp() override {
    Logger = TRecordingLogger::Make();
    TIntfPtr<IDBLog> log = MakeInterfaced<IDBLog, TDBLogAdapter>();
    static_cast<TDBLogAdapter*>(log->GetObject())->SetLogger(Logger);
    Db.SetLog(log);
  }
  std::vector<std::string> Lines() { return TRecordingLogger::Of(Logger).Messages(); }
  // Drops the messages of the setup statements, so that a test can compare the rest exactly.
  void ClearLines() { TRecordingLogger::Of(Logger).Clear(); }

  // Declared before Db and therefore destroyed after it: a database still open at the end of a
  // test reports its disconnect while the logger is still held.
  TIntfPtr<ILogger> Logger;
  TKMDatabase Db;
};

TEST_F(DatabaseTest, ConnectStatementsAndDisconnectAreReported) {
  Db.Open(":memory:");
  EXPECT_TRUE(Db.IsOpen());
  Db.Execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score REAL)");
  // A single row is inserted, and Execute is expected to return 1 for it.
  EXPECT_EQ(Db.Execute("INSERT INTO users (name, score) VALUES (?, ?)", {TVariant("ann"), 1.5}), 1);
  TKMQueryResult r = Db.Query("SELECT name, score FROM users WHERE name = ?", {TVariant("ann")});
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"name", "score"}));
  EXPECT_EQ(r.Rows[0][0].AsString(), "ann");
  EXPECT_DOUBLE_EQ(r.Rows[0][1].AsDouble(), 1.5);
  Db.Close();
  // The second Close does nothing, which is why "Disconnect." appears once in the lines below.
  Db.Close();
  EXPECT_FALSE(Db.IsOpen());
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "Connect.",
                "Execute SQL \"CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT UNIQUE, "
                "score REAL)\".",
                "Execute SQL \"INSERT INTO users (name, score) VALUES (?, ?)\".",
                "Execute SQL \"SELECT name, score FROM users WHERE name = ?\".", "Disconnect."}));
  // The records name the database class as their owner, not the adapter that passes them on.
  for (const TRecordedEntry& e : TRecordingLogger::Of(Logger).Entries())
    EXPECT_EQ(e.OwnerClass, TKMDatabase::StaticClass());
}

TEST_F(DatabaseTest, ValuesAreBoundNeverRunAsSQL) {
  Db.Open(":memory:");
  Db.Execute("CREATE TABLE t (v)");
  // The quote and the SQL inside this value would end the literal and drop the table if it were
  // pasted into the statement. As a bound parameter it is plain data to SQLite and comes back
  // character for character.
  const std::string hostile = "x'); DROP TABLE t; --";
  Db.Execute("INSERT INTO t (v) VALUES (?)", {TVariant(hostile)});
  TKMQueryResult r = Db.Query("SELECT v FROM t");
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(r.Rows[0][0].AsString(), hostile);
  // Parameter values never reach the log, only the statement with its placeholders.
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("DROP"), std::string::npos);
}

// Value is the parameter to bind, Type the storage class SQLite's typeof must give for it, and
// Text the value cast to text by SQLite.
struct BindCase {
  const char* Name;
  TVariant Value;
  const char* Type;
  std::string Text;
  // GoogleTest finds this function by argument type and prints the case name instead of the bytes
  // of the struct.
  friend void PrintTo(const BindCase& C, std::ostream* Os) { *Os << C.Name; }
};

class DatabaseBinding : public DatabaseTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(DatabaseBinding, StoresEachValueKind) {
  Db.Open(":memory:");
  // Both places use ?1, so a single parameter fills them and type and text come from the same
  // binding.
  TKMQueryResult r = Db.Query("SELECT typeof(?1), CAST(?1 AS TEXT)", {GetParam().Value});
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(r.Rows[0][0].AsString(), GetParam().Type);
  EXPECT_EQ(r.Rows[0][1].AsString(), GetParam().Text);
}

// SQLite has no boolean storage class, so true is stored as integer 1. The Int64 case needs more
// than 32 bits: 1 shifted left by 40 is 1099511627776, and a narrower binding would lose it. An
// empty variant is bound just like an explicit null.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DatabaseBinding,
    ::testing::Values(BindCase{"Null", TVariant::Null(), "null", ""},
                      BindCase{"Empty", TVariant(), "null", ""},
                      BindCase{"True", TVariant(true), "integer", "1"},
                      BindCase{"Integer", TVariant(int32_t(-5)), "integer", "-5"},
                      BindCase{"Int64", TVariant(int64_t(1) << 40), "integer", "1099511627776"},
                      BindCase{"Double", TVariant(0.25), "real", "0.25"},
                      BindCase{"Text", TVariant("a\"b"), "text", "a\"b"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Code is SQLite's result code where SQLite rejects the statement, and -1 where the layer itself
// refuses the call.
struct FailureCase {
  const char* Name;
  const char* SQL;
  std::vector<TVariant> Params;
  int32_t Code;
  friend void PrintTo(const FailureCase& C, std::ostream* Os) { *Os << C.Name; }
};

class DatabaseFailure : public DatabaseTest, public ::testing::WithParamInterface<FailureCase> {};

// The setup leaves one row 'a' in a table with a unique, not null column, which the cases below
// run into. The error must carry the code and the statement, and the last log line must repeat
// both along with the message.
TEST_P(DatabaseFailure, ReportsTheCodeMessageAndStatement) {
  Db.Open(":memory:");
  Db.Execute("CREATE TABLE t (k TEXT UNIQUE NOT NULL)");
  Db.Execute("INSERT INTO t (k) VALUES ('a')");
  ClearLines();
  const FailureCase& c = GetParam();
  try {
    Db.Execute(c.SQL, c.Params);
    // Reached when no exception came; without it a statement that wrongly succeeds would pass the
    // test.
    FAIL() << "no error";
  } catch (const EKMDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode, c.Code);
    EXPECT_EQ(e.SQL, c.SQL);
    const std::vector<std::string> lines = Lines();
    // Stops here if nothing was logged, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    // The last line is compared, since the statement may have been logged before its error.
    EXPECT_EQ(lines.back(), "Raise Error, code \"" + IntToStr(c.Code) + "\", message \"" +
                                e.Message() + "\"; SQL: " + c.SQL + ";");
  }
}

// The constraint cases expect SQLite's extended codes, which add detail above the low byte: unique
// is 19 + 8 * 256 = 2067, not the plain constraint code 19. The -1 cases are a second statement
// after the first, a parameter count that does not fit the placeholders, and an object, which has
// no SQLite form.
INSTANTIATE_TEST_SUITE_P(
    Table, DatabaseFailure,
    ::testing::Values(
        FailureCase{
            "Unique", "INSERT INTO t (k) VALUES (?)", {TVariant("a")}, SQLITE_CONSTRAINT_UNIQUE},
        FailureCase{"NotNull",
                    "INSERT INTO t (k) VALUES (?)",
                    {TVariant::Null()},
                    SQLITE_CONSTRAINT_NOTNULL},
        FailureCase{"Syntax", "INSERT INTO", {}, SQLITE_ERROR},
        FailureCase{"NoSuchTable", "SELECT * FROM missing", {}, SQLITE_ERROR},
        FailureCase{"SecondStatementRefused", "SELECT 1; DELETE FROM t", {}, -1},
        FailureCase{"ParameterCountMismatch", "INSERT INTO t (k) VALUES (?)", {}, -1},
        FailureCase{"ObjectParameter", "SELECT ?", {TVariant(static_cast<TObject*>(nullptr))}, -1}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DatabaseTest, UnknownSQLiteMessageUsesSQLitesOwnText) {
  Db.Open(":memory:");
  try {
    Db.Execute("SELEC 1");
    FAIL();
  } catch (const EKMDatabaseError& e) {
    // SQLite's wording is passed on unchanged, including the quotes around the token it stopped
    // at.
    EXPECT_EQ(e.Message(), "near \"SELEC\": syntax error");
  }
}

// The same insert is run twice, once rolled back and once committed, and the row counts after them
// are 0 and 1. The log shows the transaction steps as messages of their own, not as executed SQL.
TEST_F(DatabaseTest, TransactionsRolledBackAndCommitted) {
  Db.Open(":memory:");
  Db.Execute("CREATE TABLE t (v)");
  ClearLines();
  Db.BeginTransaction();
  EXPECT_TRUE(Db.InTransaction());
  Db.Execute("INSERT INTO t VALUES (?)", {TVariant(int32_t(1))});
  Db.Rollback();
  EXPECT_FALSE(Db.InTransaction());
  EXPECT_TRUE(Db.Query("SELECT v FROM t").Rows.empty());
  Db.BeginTransaction();
  Db.Execute("INSERT INTO t VALUES (?)", {TVariant(int32_t(2))});
  Db.Commit();
  EXPECT_EQ(Db.Query("SELECT v FROM t").Rows.size(), 1u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Begin transaction .", "Execute SQL \"INSERT INTO t VALUES (?)\".",
                         "Rollback transaction .", "Execute SQL \"SELECT v FROM t\".",
                         "Begin transaction .", "Execute SQL \"INSERT INTO t VALUES (?)\".",
                         "Commit transaction .", "Execute SQL \"SELECT v FROM t\"."}));
}

TEST_F(DatabaseTest, CommitWithoutTransactionFailsWithSQLitesCode) {
  Db.Open(":memory:");
  // The call is not stopped in advance but reaches SQLite, whose general error code 1 and message
  // end up in the log with COMMIT as the statement.
  EXPECT_THROW(Db.Commit(), EKMDatabaseError);
  EXPECT_EQ(Lines().back(),
            "Raise Error, code \"1\", message \"cannot commit - no transaction is active\"; SQL: "
            "COMMIT;");
}

TEST_F(DatabaseTest, ClosingInsideATransactionRollsItBack) {
  // A file is needed because a ":memory:" database disappears on closing, and the second Open
  // could not show what was kept. The process id keeps parallel runs apart.
  const std::string file = "/tmp/kmhost_db_" + IntToStr(GetCurrentProcessId()) + ".sqlite";
  // A file left behind under the same name would already contain the table and make CREATE TABLE
  // fail.
  DeleteFile(file);
  Db.Open(file);
  Db.Execute("CREATE TABLE t (v)");
  Db.BeginTransaction();
  Db.Execute("INSERT INTO t VALUES (1)");
  ClearLines();
  Db.Close();
  // The rollback has to be reported before the disconnect, in the order the steps are taken.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Rollback transaction .", "Disconnect."}));
  Db.Open(file);
  // The table was created before the transaction and is still there; the row inserted inside it is
  // not.
  EXPECT_TRUE(Db.Query("SELECT v FROM t").Rows.empty());
  Db.Close();
  DeleteFile(file);
}

TEST_F(DatabaseTest, ProceduresRunByName) {
  Db.Open(":memory:");
  Db.Execute("CREATE TABLE users (name TEXT)");
  Db.RegisterProcedure("add_user", "INSERT INTO users (name) VALUES (?)");
  Db.RegisterProcedure("user_count", "SELECT count(*) FROM users");
  // Table creation and registration are dropped from the log, leaving the messages of the
  // procedure calls.
  ClearLines();
  Db.ExecProcedure("add_user", {TVariant("bob")});
  TKMQueryResult r = Db.ExecProcedure("user_count");
  EXPECT_EQ(r.Rows[0][0].AsInt64(), 1);
  // An unknown name has no statement to show, so the error line below ends with an empty SQL part
  // and carries the layer's own code -1.
  EXPECT_THROW(Db.ExecProcedure("drop_all"), EKMDatabaseError);
  // A procedure is logged by its name alone; no "Execute SQL" line follows for the statement
  // behind it.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Execute procedure \"add_user\".", "Execute procedure \"user_count\".",
                         "Raise Error, code \"-1\", message \"Unknown procedure \"drop_all\"\"; "
                         "SQL: ;"}));
}

TEST_F(DatabaseTest, OpenFailureReportsSQLitesCode) {
  try {
    Db.Open("/nonexistent-dir/sub/db.sqlite");
    FAIL();
  } catch (const EKMDatabaseError& e) {
    // SQLite keeps the primary code in the low byte of an extended one, so the mask accepts either
    // form of "cannot open".
    EXPECT_EQ(e.ErrorCode & 0xFF, SQLITE_CANTOPEN);
    // One line means that the failed open reported its error and no "Connect." before it.
    EXPECT_EQ(Lines().size(), 1u);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test
    // that leaves SQLite's message open.
    EXPECT_EQ(Lines()[0].rfind("Raise Error, code \"" + IntToStr(e.ErrorCode) + "\"", 0), 0u);
  }
  EXPECT_FALSE(Db.IsOpen());
}

TEST_F(DatabaseTest, UseWhileClosedIsRefused) {
  EXPECT_THROW(Db.Execute("SELECT 1"), EKMDatabaseError);
  EXPECT_THROW(Db.BeginTransaction(), EKMDatabaseError);
  Db.Open(":memory:");
  // Opening again without a Close in between is refused as well, rather than replacing the open
  // connection.
  EXPECT_THROW(Db.Open(":memory:"), EKMDatabaseError);
}

// No SetLog is called here: queries must still work and errors must still be thrown when there is
// nobody to report to.
TEST(DatabaseWithoutLog, WorksSilently) {
  TKMDatabase db;
  db.Open(":memory:");
  EXPECT_EQ(db.Query("SELECT 40 + 2").Rows[0][0].AsInt64(), 42);
  EXPECT_THROW(db.Execute("nonsense"), EKMDatabaseError);
}

// SQLite end to end into a real logger: the adapter comes from the factory by class name and
// the records reach an appender with the database layer as their owner class.
TEST(DatabaseEndToEnd, FromTheFactoryIntoARealLogger) {
  TKMHost host;
  host.Start();
  SetHostReferencesForTesting(host.Application());
  IFactory* factory = host.Factory();
  // The adapter's unit has not been initialised yet, so the factory does not know the class and
  // the result is null, not an exception.
  EXPECT_EQ(TKMDatabase::LogFromFactory(factory), nullptr);
  // Registers the adapter class with the host's factory, which needs the host references set
  // above; the same look-up then succeeds.
  Kalmora_Log_DBLogAdapter::Initialization();
  TIntfPtr<IDBLog> log = TKMDatabase::LogFromFactory(factory);
  ASSERT_TRUE(log);

  TIntfPtr<ILogger> logger = MakeInterfaced<ILogger, TLogger>();
  logger->SetLogCategory(kAllLevels);
  TIntfPtr<IAppender> appender = coretest::NewRecordingAppender();
  logger->AddAppender("db", appender.Get());
  // Sets the logger as a property by name, the way a configuration would, where the fixture calls
  // SetLogger directly.
  SetPropValue(log->GetObject(), "Logger", TVariant(TIntfPtr<IInterface>(logger.Get())));
  {
    // The inner scope destroys the database without a Close, so its "Disconnect." is recorded
    // before the records are read.
    TKMDatabase db(log);
    db.Open(":memory:");
    db.Execute("CREATE TABLE t (k TEXT UNIQUE)");
    db.BeginTransaction();
    db.Execute("INSERT INTO t VALUES (?)", {TVariant("a")});
    db.Rollback();
    // The rollback took the first 'a' away again, so this insert succeeds; the next one meets the
    // row it leaves and breaks the unique constraint.
    db.Execute("INSERT INTO t VALUES (?)", {TVariant("a")});
    EXPECT_THROW(db.Execute("INSERT INTO t VALUES (?)", {TVariant("a")}), EKMDatabaseError);
  }
  const std::vector<coretest::TSeenRecord> seen = coretest::AsRecording(appender)->Seen();
  std::vector<std::string> lines;
  for (const auto& s : seen) {
    lines.push_back(s.Message);
    EXPECT_EQ(s.OwnerClass, TKMDatabase::StaticClass());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Connect.", "Execute SQL \"CREATE TABLE t (k TEXT UNIQUE)\".",
                       "Begin transaction .", "Execute SQL \"INSERT INTO t VALUES (?)\".",
                       "Rollback transaction .", "Execute SQL \"INSERT INTO t VALUES (?)\".",
                       "Execute SQL \"INSERT INTO t VALUES (?)\".",
                       "Raise Error, code \"2067\", message \"UNIQUE constraint failed: t.k\"; "
                       "SQL: INSERT INTO t VALUES (?);",
                       "Disconnect."}));
  // Counting from 0, entry 7 is the "Raise Error" line in the list above and entry 0 is
  // "Connect.", so an error is logged at a higher level than normal work.
  EXPECT_EQ(seen[7].Level, lgError);
  EXPECT_EQ(seen[0].Level, lgInfo);
  // The adapter is let go while the host that made it is still running. The host references are
  // then cleared before Stop, the reverse of the order in which they were set up.
  log = nullptr;
  Kalmora_Log_LoggerImpl::Finalization();
  SetHostReferencesForTesting(nullptr);
  host.Stop();
}

}  // namespace
