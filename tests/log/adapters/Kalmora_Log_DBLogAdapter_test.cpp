/*
 * Checks how database events raised on TDBLogAdapter turn into log entries, with a recording
 * logger standing at the receiving end. An event passes the adapter's own kind filter first, then
 * sets the logger's owner class from the sender, and then is written at the level configured for
 * that kind, where the logger may still drop it. Most tests share a fixture that builds a new
 * adapter per test with no logger, so a test that expects output must attach one before raising
 * events. The remaining tests cover the reflected properties, calls by slot number, concurrent
 * senders and class registration.
 */
#include "log/adapters/Kalmora_Log_DBLogAdapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "tests/support/AdapterFakeHost.h"
#include "tests/support/RecordingLogger.h"
#include "tests/support/SlotCall.h"

namespace {

using namespace adaptertest;

using T = TDBLogAdapter;

// A database component raising the events.
class TProbeConnection : public TClassOf<TProbeConnection, TObject> {
 public:
  // The static local is built on the first call and keeps one address, so the owner class checks
  // below can compare TClass values as plain pointers.
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TProbeConnection>("TProbeConnection", TObject::StaticClass(), "ProbeDB")
            .Creatable()
            .Build();
    return &info;
  }
};

// A second sender class, distinct from TProbeConnection, so the concurrency test can tell whose
// class an entry carries.
class TProbeQuery : public TClassOf<TProbeQuery, TObject> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TProbeQuery>("TProbeQuery", TObject::StaticClass(), "ProbeDB").Build();
    return &info;
  }
};

class DBAdapterTest : public ::testing::Test {
 protected:
  // Reaches the object behind the interface for members that IDBLog is not used for here, such as
  // SetLogger and the property calls. The cast holds because the fixture creates Adapter from T.
  T& Obj() { return *static_cast<T*>(Adapter->GetObject()); }
  // Logger starts out null, so call this only after AttachLogger or another assignment to Logger.
  TRecordingLogger& Log() { return TRecordingLogger::Of(Logger); }
  // The default accepts all levels, so an absent entry then points to the adapter's filtering and
  // not the logger's.
  void AttachLogger(TLogCategory Category = kAllLevels) {
    Logger = TRecordingLogger::Make(Category);
    Obj().SetLogger(Logger);
  }

  TIntfPtr<IDBLog> Adapter = MakeInterfaced<IDBLog, T>();
  TIntfPtr<ILogger> Logger;
  TProbeConnection Connection;
};

TEST_F(DBAdapterTest, TypesAndDefaults) {
  // The order matters as well as the names: an enumerator's ordinal is its bit in TDBLogCategory,
  // so dtErr is bit 0 and dtDisconnect is bit 5.
  EXPECT_EQ(TypeInfoOf<TDBLogType>()->EnumNames,
            (std::vector<std::string>{"dtErr", "dtSQL", "dtProc", "dtTrans", "dtConnect",
                                      "dtDisconnect"}));
  EXPECT_EQ(TypeInfoOf<TDBTransType>()->EnumNames,
            (std::vector<std::string>{"dtBegin", "dtCommit", "dtRollback"}));
  EXPECT_EQ(TypeInfoOf<TDBLogCategory>()->Kind, tkSet);
  EXPECT_EQ(sizeof(TDBLogCategory), 1u);

  // Default values in declaration order, leaving out Logger, which comes first and holds an
  // interface. The 0x3F for LogCategory is bits 0 to 5, meaning all six event kinds are enabled.
  const std::vector<std::pair<const char*, int64_t>> expected = {
      {"ErrorLogLevel", lgError}, {"SQLLogLevel", lgInfo},     {"ProcLogLevel", lgInfo},
      {"TransLogLevel", lgInfo},  {"ConnectLogLevel", lgInfo}, {"DisconnectLogLevel", lgInfo},
      {"LogCategory", 0x3F},
  };
  const std::vector<TPropInfo>& props = T::StaticClass()->Properties;
  // Must stop the test on failure, because the loop reads props[i + 1] up to index 7 without
  // another bounds check.
  ASSERT_EQ(props.size(), 8u);
  EXPECT_EQ(props[0].Name, "Logger");
  EXPECT_TRUE(GetPropValue(&Obj(), &props[0]).AsInterface() == nullptr);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(props[i + 1].Name, expected[i].first);
    EXPECT_EQ(GetPropValue(&Obj(), &props[i + 1]).AsInt64(), expected[i].second)
        << expected[i].first;
  }
  std::vector<std::string> methods;
  for (const TMethodInfo& m : T::StaticClass()->Methods) methods.push_back(m.Name);
  EXPECT_EQ(methods, (std::vector<std::string>{"DBError", "RecordConnect", "RecordDisconnect",
                                               "RecordSQL", "RecordProc", "RecordTrans"}));
  EXPECT_EQ(T::StaticClass()->UnitName, "Kalmora_Log_DBLogAdapter");
}

TEST_F(DBAdapterTest, CategorySlotsAndPropertiesByName) {
  // Slot numbers are positions in the interface, so inserting or reordering methods there breaks
  // these calls even when the names still match.
  EXPECT_EQ(CallSlot<TDBLogCategory>(Adapter.Get(), 7).Bits, 0x3F);
  CallSlot<void>(Adapter.Get(), 8, TDBLogCategory{dtErr, dtSQL});
  EXPECT_EQ(Adapter->GetLogCategory().Bits, 0x03);
  SetPropValue(&Obj(), "LogCategory", TVariant("[dtTrans]"));
  // The assigned set replaces the old one: dtTrans has ordinal 3, giving 1 << 3 = 0x08, with
  // nothing left of the earlier 0x03.
  EXPECT_EQ(Adapter->GetLogCategory().Bits, 0x08);
  SetPropValue(&Obj(), "SQLLogLevel", TVariant("lgDebug"));
  Logger = TRecordingLogger::Make();
  SetPropValue(&Obj(), "Logger", TVariant(TIntfPtr<IInterface>(Logger.Get())));
  EXPECT_EQ(Obj().GetLogger(), Logger);
}

// One row of the message table: Raise fires a single event, and an empty Expected means that
// nothing may be logged, in which case Level is not compared.
struct DBMessageCase {
  const char* Name;
  std::function<void(IDBLog*, TObject*)> Raise;
  std::optional<std::string> Expected;
  TLogLevel Level;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name in failure output
  // instead of its raw bytes.
  friend void PrintTo(const DBMessageCase& C, std::ostream* Os) { *Os << C.Name; }
};

class DBAdapterMessages : public DBAdapterTest,
                          public ::testing::WithParamInterface<DBMessageCase> {};

TEST_P(DBAdapterMessages, WritesTheEventsMessage) {
  AttachLogger();
  GetParam().Raise(Adapter.Get(), &Connection);
  std::vector<TRecordedEntry> entries = Log().Entries();
  if (!GetParam().Expected) {
    EXPECT_TRUE(entries.empty());
    return;
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Message, *GetParam().Expected);
  EXPECT_EQ(entries[0].Level, GetParam().Level);
  EXPECT_EQ(entries[0].OwnerClass, TProbeConnection::StaticClass());
  // Holds for the error rows too: DBError passes its code and message inside the text, not as an
  // exception object.
  EXPECT_EQ(entries[0].E, nullptr);
  // The owner class stays set on the logger after the write; it is not restored to its former
  // value.
  EXPECT_EQ(Logger->GetOwnerClass(), TProbeConnection::StaticClass());
}

// Row names become part of the test names, so they must be unique and free of spaces. The error
// rows show that texts go in unquoted and untrimmed: SQL " x " yields "SQL:  x ;" with two spaces
// after the colon. TDBTransType(3) lies one past dtRollback, which is 2, and must produce no
// entry.
INSTANTIATE_TEST_SUITE_P(
    Table, DBAdapterMessages,
    ::testing::Values(
        DBMessageCase{"Error",
                      [](IDBLog* A, TObject* S) {
                        A->DBError(S, 19, "UNIQUE constraint failed", "INSERT INTO t VALUES (?)");
                      },
                      "Raise Error, code \"19\", message \"UNIQUE constraint failed\"; SQL: "
                      "INSERT INTO t VALUES (?);",
                      lgError},
        DBMessageCase{"ErrorNegativeCodeEmptySQL",
                      [](IDBLog* A, TObject* S) { A->DBError(S, -1, "M", ""); },
                      "Raise Error, code \"-1\", message \"M\"; SQL: ;", lgError},
        DBMessageCase{"ErrorTextsUnchanged",
                      [](IDBLog* A, TObject* S) { A->DBError(S, 0, " \"q\" ", " x "); },
                      "Raise Error, code \"0\", message \" \"q\" \"; SQL:  x ;", lgError},
        DBMessageCase{"Connect", [](IDBLog* A, TObject* S) { A->RecordConnect(S); }, "Connect.",
                      lgInfo},
        DBMessageCase{"Disconnect", [](IDBLog* A, TObject* S) { A->RecordDisconnect(S); },
                      "Disconnect.", lgInfo},
        DBMessageCase{"SQL", [](IDBLog* A, TObject* S) { A->RecordSQL(S, "SELECT 1"); },
                      "Execute SQL \"SELECT 1\".", lgInfo},
        DBMessageCase{"Proc", [](IDBLog* A, TObject* S) { A->RecordProc(S, "purge_old"); },
                      "Execute procedure \"purge_old\".", lgInfo},
        DBMessageCase{"Begin", [](IDBLog* A, TObject* S) { A->RecordTrans(S, dtBegin); },
                      "Begin transaction .", lgInfo},
        DBMessageCase{"Commit", [](IDBLog* A, TObject* S) { A->RecordTrans(S, dtCommit); },
                      "Commit transaction .", lgInfo},
        DBMessageCase{"Rollback", [](IDBLog* A, TObject* S) { A->RecordTrans(S, dtRollback); },
                      "Rollback transaction .", lgInfo},
        DBMessageCase{"TransOutOfRange",
                      [](IDBLog* A, TObject* S) { A->RecordTrans(S, TDBTransType(3)); },
                      std::nullopt, lgInfo}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Slots 9 to 14 follow the order of the published method list. The casts and std::string wrappers
// give each argument the type the method takes, such as TObject* instead of TProbeConnection*.
TEST_F(DBAdapterTest, EventsThroughTheSlots) {
  AttachLogger();
  CallSlot<void>(Adapter.Get(), 9, static_cast<TObject*>(&Connection), int32_t(5), std::string("m"),
                 std::string("s"));
  CallSlot<void>(Adapter.Get(), 10, static_cast<TObject*>(&Connection));
  CallSlot<void>(Adapter.Get(), 11, static_cast<TObject*>(&Connection));
  CallSlot<void>(Adapter.Get(), 12, static_cast<TObject*>(&Connection), std::string("q"));
  CallSlot<void>(Adapter.Get(), 13, static_cast<TObject*>(&Connection), std::string("p"));
  CallSlot<void>(Adapter.Get(), 14, static_cast<TObject*>(&Connection), dtCommit);
  EXPECT_EQ(Log().Messages(),
            (std::vector<std::string>{"Raise Error, code \"5\", message \"m\"; SQL: s;", "Connect.",
                                      "Disconnect.", "Execute SQL \"q\".",
                                      "Execute procedure \"p\".", "Commit transaction ."}));
}

TEST_F(DBAdapterTest, KindOutsideTheCategoryLeavesTheLoggerUntouched) {
  AttachLogger();
  TDBLogCategory kinds = Adapter->GetLogCategory();
  // Removing dtSQL, bit 1, turns the default 0x3F into 0x3D, so only SQL events are blocked.
  kinds.Exclude(dtSQL);
  Adapter->SetLogCategory(kinds);
  Adapter->RecordSQL(&Connection, "SELECT 1");
  EXPECT_TRUE(Log().Entries().empty());
  // Proves that the kind is tested before the logger is touched: a filtered event must not even
  // change the owner class.
  EXPECT_EQ(Log().OwnerClassChanges(), 0u);
  Adapter->RecordProc(&Connection, "p");
  EXPECT_EQ(Log().Entries().size(), 1u);
}

TEST_F(DBAdapterTest, LevelTheLoggerDropsStillSetsTheOwnerClass) {
  AttachLogger(TLogCategory{lgError, lgFatal});
  SetPropValue(&Obj(), "SQLLogLevel", TVariant("lgDebug"));
  Adapter->RecordSQL(&Connection, "SELECT 1");
  EXPECT_TRUE(Log().Entries().empty());
  // Unlike a kind excluded by the adapter, a level refused by the logger is dropped only after the
  // owner class has been set.
  EXPECT_EQ(Logger->GetOwnerClass(), TProbeConnection::StaticClass());
}

// Connect and SQL events default to lgInfo and are dropped by this logger, while DBError defaults
// to lgError and gets through.
TEST_F(DBAdapterTest, DefaultLoggerCategoryPassesOnlyErrors) {
  AttachLogger(TLogCategory{lgError, lgFatal});
  Adapter->RecordConnect(&Connection);
  Adapter->RecordSQL(&Connection, "SELECT 1");
  Adapter->DBError(&Connection, 1, "m", "s");
  EXPECT_EQ(Log().Messages(),
            std::vector<std::string>{"Raise Error, code \"1\", message \"m\"; SQL: s;"});
}

// With no sender to take a class from, the adapter falls back to its own class, so the entry still
// has an owner.
TEST_F(DBAdapterTest, NoneSenderMakesTheAdapterTheOwnerClass) {
  AttachLogger();
  Adapter->RecordConnect(nullptr);
  std::vector<TRecordedEntry> entries = Log().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].OwnerClass, T::StaticClass());
  EXPECT_EQ(Logger->GetOwnerClass(), T::StaticClass());
}

TEST_F(DBAdapterTest, WithoutLoggerEventsDoNothing) {
  EXPECT_NO_THROW({
    Adapter->DBError(&Connection, 1, "m", "s");
    Adapter->RecordConnect(&Connection);
    Adapter->RecordDisconnect(nullptr);
    Adapter->RecordSQL(&Connection, "x");
    Adapter->RecordProc(&Connection, "x");
    Adapter->RecordTrans(&Connection, dtBegin);
  });
}

TEST_F(DBAdapterTest, EachKindHasItsOwnLevel) {
  AttachLogger();
  SetPropValue(&Obj(), "ConnectLogLevel", TVariant("lgWarn"));
  SetPropValue(&Obj(), "TransLogLevel", TVariant("lgFatal"));
  SetPropValue(&Obj(), "ErrorLogLevel", TVariant("lgDebug"));
  Adapter->RecordConnect(&Connection);
  Adapter->RecordTrans(&Connection, dtBegin);
  Adapter->DBError(&Connection, 1, "m", "s");
  // The disconnect level was left alone, so its lgInfo shows that changing the connect level does
  // not carry over.
  Adapter->RecordDisconnect(&Connection);
  std::vector<TRecordedEntry> entries = Log().Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Level, lgWarn);
  EXPECT_EQ(entries[1].Level, lgFatal);
  EXPECT_EQ(entries[2].Level, lgDebug);
  EXPECT_EQ(entries[3].Level, lgInfo);
}

// The owner class is state on the shared logger, so setting it and writing the entry must act as
// one step. Otherwise one thread could change the class between the other's two steps, and a
// "Connect." entry would carry TProbeQuery.
TEST_F(DBAdapterTest, ConcurrentSendersEachGetTheirOwnClass) {
  AttachLogger();
  TProbeQuery query;
  constexpr int kRounds = 2000;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) Adapter->RecordConnect(&Connection);
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) Adapter->RecordSQL(&query, "q");
  });
  // Both threads use locals by reference, and the entries are complete only once both have
  // finished, so the joins come before the read.
  a.join();
  b.join();
  std::vector<TRecordedEntry> entries = Log().Entries();
  ASSERT_EQ(entries.size(), size_t(2 * kRounds));
  // The message text identifies the sending thread, so the check works for any interleaving of the
  // 4000 entries.
  for (const TRecordedEntry& e : entries)
    ASSERT_EQ(e.OwnerClass, e.Message == "Connect." ? TProbeConnection::StaticClass()
                                                    : TProbeQuery::StaticClass());
}

TEST(DBAdapterUnit, InitializationRegistersTheClass) {
  TIntfPtr<IApplication> app = TFakeApplication::Make();
  // Registration goes to the host's factory, so the host must be in place before Initialization
  // and stay there until Finalization has run.
  SetHostReferencesForTesting(app.Get());
  Kalmora_Log_DBLogAdapter::Initialization();
  TFakeFactory* factory = TFakeApplication::Of(app).Factory();
  ASSERT_EQ(factory->Registered.size(), 1u);
  EXPECT_EQ(factory->Registered[0].first, T::StaticClass());
  TObject* made = factory->CreateObject("TDBLogAdapter");
  EXPECT_EQ(made->ClassName(), "TDBLogAdapter");
  // The factory hands back a plain object pointer with no interface reference holding it, so the
  // test frees it itself.
  made->Free();
  Kalmora_Log_DBLogAdapter::Finalization();
  // Clears the global host reference before app goes out of scope, so later tests do not see a
  // dangling pointer.
  SetHostReferencesForTesting(nullptr);
}

}  // namespace
