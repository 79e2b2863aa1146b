// The framework adapter on the real host: host operations raise the host's own events and the
// adapter turns them into records on a real logger.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LoggerImpl.h"
#include "log/adapters/Kalmora_Log_CoreLibLogAdapter.h"
#include "log/adapters/Kalmora_Log_DBLogAdapter.h"
#include "log/appenders/Kalmora_Log_FileAppender.h"
#include "log/layouts/Kalmora_Log_PatternLayout.h"
#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Configuration.h"
#include "platform/host/KMHost_Database.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/RecordingAppender.h"

namespace {

// Every expected line, in this order, among the lines (others may lie between).
::testing::AssertionResult InOrder(const std::vector<std::string>& Lines,
                                   const std::vector<std::string>& Expected) {
  // The iterator moves past each match, so one logged line can satisfy only one expectation: with
  // lines a, b, a, expecting a, a passes, while expecting b, b fails. An empty expectation list
  // succeeds, and a match on the last line leaves the iterator at the end, where any further
  // search fails cleanly.
  auto at = Lines.begin();
  for (const std::string& e : Expected) {
    at = std::find(at, Lines.end(), e);
    if (at == Lines.end()) {
      // The failure text carries every logged line, so a wrong order can be told from a missing
      // line without rerunning the test.
      std::string all;
      for (const std::string& l : Lines) all += "\n  " + l;
      return ::testing::AssertionFailure() << "missing (in order): " << e << "\nlines:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

template <class I>
TIntfPtr<I> Create(IFactory* Factory, const std::string& ClassName) {
  TIntfPtr<I> r;
  if (!Factory->CreateInterface(ClassName, I::IID, reinterpret_cast<void**>(r.Put())))
    return nullptr;
  return r;
}

// Runs a started host, a real logger with a recording appender, and an adapter subscribed to that
// host. Each test gets a new set, so records never carry over from one test to another.
class AdapterOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the host must run and be published before the Initialization calls,
    // because those register the classes with its factory, and Create can find them by name only
    // after that.
    Host.Start();
    SetHostReferencesForTesting(Host.Application());
    Kalmora_Log_LoggerImpl::Initialization();
    Kalmora_Log_CoreLibLogAdapter::Initialization();
    IFactory* factory = Host.Factory();
    Logger = Create<ILogger>(factory, "TLogger");
    ASSERT_TRUE(Logger);
    // The logger is opened to all levels so that its own filter cannot hide a record the tests
    // expect.
    Logger->SetLogCategory(kAllLevels);
    Appender = coretest::NewRecordingAppender();
    Logger->AddAppender("recording", Appender.Get());
    Adapter = Create<IInitializable>(factory, "TCoreLibLogAdapter");
    ASSERT_TRUE(Adapter);
    // The logger and category are injected before Initialize, which does the subscribing; these
    // injections therefore leave no records of their own in the appender.
    factory->InjectProperty(Adapter->GetObject(), "Logger",
                            TVariant(TIntfPtr<IInterface>(Logger.Get())));
    factory->InjectProperty(Adapter->GetObject(), "LogCategory", TVariant(int64_t(0x3FFFFF)));
    ASSERT_TRUE(Adapter->Initialize());
  }
  void TearDown() override {
    // The adapter may already be null here, either because a test released it or because SetUp
    // stopped at a failed assertion. Otherwise it is finalized first, while the logger and the
    // host's events still exist; classes are unregistered and the host stopped only after the
    // objects are released.
    if (Adapter) Adapter->Finalize();
    Adapter = nullptr;
    Logger = nullptr;
    Appender = nullptr;
    Kalmora_Log_CoreLibLogAdapter::Finalization();
    Kalmora_Log_LoggerImpl::Finalization();
    SetHostReferencesForTesting(nullptr);
    Host.Stop();
  }
  // Returns a fresh copy of the messages recorded so far, so a test must call it again after
  // further host work.
  std::vector<std::string> Lines() { return coretest::AsRecording(Appender)->Messages(); }

  // Declared first so that it is destroyed last, after the interface pointers below it.
  TKMHost Host;
  TIntfPtr<ILogger> Logger;
  TIntfPtr<IAppender> Appender;
  TIntfPtr<IInitializable> Adapter;
};

TEST_F(AdapterOnHost, ContextChangesAreLogged) {
  TIntfPtr<IContextValues> values = Host.Context()->GetValues();
  values->Put("Region", "eu");
  // The second Put on the same key is a modification, not an addition, and the later deletion
  // record still reports the value us, the one being removed.
  values->Put("Region", "us");
  values->Remove("Region");
  values->Clear();
  EXPECT_TRUE(InOrder(
      Lines(), {"Context value added. Key: Region; Value: eu;",
                "Context value modified. Key: Region; Value: us;",
                "Context value deleting. Key: Region; Value: us;", "Context value cleared."}));
  // The record's owner is the class of the object that raised the event, not the adapter's class.
  // This loop covers every record, so it also shows that nothing else was logged.
  for (const coretest::TSeenRecord& r : coretest::AsRecording(Appender)->Seen())
    EXPECT_EQ(r.OwnerClass, values->GetObject()->ClassType());
}

TEST_F(AdapterOnHost, FactoryOperationsAreLogged) {
  IFactory* factory = Host.Factory();
  // Registration happens inside the test, after the adapter has subscribed, so that the class
  // registration itself is logged.
  Kalmora_Log_DBLogAdapter::Initialization();
  TObject* db = factory->CreateObject("TDBLogAdapter");
  factory->InjectProperty(db, "SQLLogLevel", TVariant("lgWarn"));
  ReleaseCreatedObject(db);
  // The failing creation comes last so that its error is the final record, which the checks on
  // seen.back() rely on.
  EXPECT_ANY_THROW(factory->CreateObject("TNoSuchClass"));
  EXPECT_TRUE(InOrder(
      Lines(),
      {"Register class into the factory, class name: Kalmora_Log_DBLogAdapter.TDBLogAdapter",
       "Factory create a object; Class name: Kalmora_Log_DBLogAdapter.TDBLogAdapter; Life "
       "cycle: ProtoType;",
       "Factory inject a property. Name: SQLLogLevel; Type: TLogLevel; Value: lgWarn."}));
  const std::vector<coretest::TSeenRecord> seen = coretest::AsRecording(Appender)->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Level, lgError);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // exception message that follows is left open.
  EXPECT_EQ(seen.back().Message.rfind("Factory error; Exception class: EFactoryError; Epception "
                                      "code: 1; Exception message: ",
                                      0),
            0u)
      << seen.back().Message;
}

TEST_F(AdapterOnHost, ModuleLoadAndUnloadAreLogged) {
  HMODULE module = Host.LoadModule(KMLOG_MODULE_PATH);
  ASSERT_NE(module, nullptr);
  Host.UnloadModule(module);
  // The handle differs from run to run, so the expected text is built from the pointer value
  // printed as an unsigned decimal.
  const std::string handle = UIntToStr(uintptr_t(module));
  const std::string load = "Load module \"" KMLOG_MODULE_PATH "\"; Handle: " + handle + ".";
  const std::string unload = "Unload module \"" KMLOG_MODULE_PATH "\"; Handle: " + handle + ".";
  // The loaded module registers its classes while it starts, inside the load.
  EXPECT_TRUE(InOrder(Lines(), {"Register class into the factory, class name: "
                                "Kalmora_Log_LoggerImpl.TLogger",
                                load, unload}));
  const std::vector<std::string> lines = Lines();
  // The adapter listens to two load events, GetOnLoad1 and GetOnLoad2; InOrder would accept a
  // repeated line, so the exact count is checked separately.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), load), 1) << "one line per load";
}

TEST_F(AdapterOnHost, ConfigurationTextIsLogged) {
  Host.ConfigManager()->LoadFromText(R"({"objects": []})", false);
  EXPECT_TRUE(InOrder(Lines(), {"Load config text; Encrypt: False."}));
}

TEST_F(AdapterOnHost, FinalizeLeavesTheHostsEventsQuiet) {
  Adapter->Finalize();
  // With the pointer cleared, TearDown does not finalize the adapter a second time.
  Adapter = nullptr;
  const size_t before = Lines().size();
  Host.Context()->GetValues()->Put("k", "v");
  EXPECT_EQ(Lines().size(), before);
}

// The host's events the adapter subscribes to.
std::vector<TIntfPtr<IEvent>> AdapterEvents(TKMHost& Host) {
  IConfigManager* c = Host.ConfigManager();
  IModuleManager* m = Host.ModuleManager();
  IFactory* f = Host.Factory();
  IApplicationContext* x = Host.Context();
  return {c->GetOnLoadFile(),
          c->GetOnLoadStream(),
          c->GetOnLoadText(),
          m->GetOnLoad1(),
          m->GetOnUnload1(),
          m->GetOnLoad2(),
          m->GetOnUnload2(),
          x->GetValues()->GetOnChange(),
          x->GetValues()->GetOnClear(),
          x->GetObjects()->GetOnChange(),
          x->GetObjects()->GetOnClear(),
          x->GetInterfaces()->GetOnChange(),
          x->GetInterfaces()->GetOnClear(),
          f->GetOnError(),
          f->GetOnRegisterClass(),
          f->GetOnUnRegisterClass(),
          f->GetOnCreateObject(),
          f->GetOnGetObject(),
          f->GetOnGetInterface(),
          f->GetOnInjectProperty(),
          f->GetOnInjectCollection(),
          f->GetOnInjectKMCollection(),
          f->GetOnInjectStringList(),
          f->GetOnInjectObjectList(),
          f->GetOnInjectInterfaceList(),
          Host.ThreadPool()->GetOnError(),
          Host.AsyncInvoker()->GetOnError()};
}

// Counts handlers bound to one adapter by comparing each handler's data pointer with the adapter's
// object address. The address is only compared, never dereferenced, so it may belong to an object
// already destroyed.
int SubscriptionsOf(TKMHost& Host, const void* Adapter) {
  int n = 0;
  for (const TIntfPtr<IEvent>& e : AdapterEvents(Host))
    for (const TMethod& m : EventHandlers(e.Get())) n += m.Data == Adapter ? 1 : 0;
  return n;
}

TEST_F(AdapterOnHost, InitializeSubscribesToEveryHostEvent) {
  // The total is 3 configuration, 4 module, 6 context, 12 factory and 2 error events. A new
  // subscription in the adapter needs an entry in AdapterEvents and a new total here.
  EXPECT_EQ(SubscriptionsOf(Host, Adapter->GetObject()), 27);
  for (const TIntfPtr<IEvent>& e : AdapterEvents(Host)) EXPECT_GE(e->GetCount(), 1);
}

TEST_F(AdapterOnHost, AdapterDestroyedWithoutFinalizeIsNotCalledAgain) {
  // The address is taken before the release, since it cannot be obtained from the pointer
  // afterwards.
  const void* self = Adapter->GetObject();
  Adapter = nullptr;  // destroyed while subscribed
  EXPECT_EQ(SubscriptionsOf(Host, self), 0);
  const size_t before = Lines().size();
  // Each of these would call a destroyed adapter (ASan reports it) had it stayed subscribed.
  Host.Context()->GetValues()->Put("k", "v");
  Host.ConfigManager()->LoadFromText(R"({"objects": []})", false);
  Kalmora_Log_DBLogAdapter::Initialization();
  EXPECT_EQ(Lines().size(), before);
}

// Throws out of the work item, so the exception reaches the code that runs it and is reported
// through that component's error event.
void FailingWork(void*) {
  throw Exception("disk full");
}

TEST_F(AdapterOnHost, ThreadPoolAndAsyncInvokerErrorsAreLogged) {
  Host.ThreadPool()->QueueWork(MakeMethod(&FailingWork, nullptr));
  Host.AsyncInvoker()->Invoke(MakeMethod(&FailingWork, nullptr));
  // The work may finish after the calls return, so the test waits for two records before reading
  // them.
  ASSERT_TRUE(coretest::AsRecording(Appender)->WaitFor(2));
  std::vector<coretest::TSeenRecord> errors;
  for (const coretest::TSeenRecord& r : coretest::AsRecording(Appender)->Seen())
    if (r.Message == "disk full") errors.push_back(r);
  ASSERT_EQ(errors.size(), 2u);
  std::vector<std::string> owners;
  for (const coretest::TSeenRecord& r : errors) {
    EXPECT_EQ(r.Level, lgError);
    // A record may have no owner class; an empty name then fails the comparison instead of
    // crashing the test.
    owners.push_back(r.OwnerClass ? r.OwnerClass->Name : "");
  }
  // The two failures can arrive in either order. Sorting the names makes the result stable, with
  // the invoker's class name expected before the pool's.
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners[0], Host.AsyncInvoker()->GetClassName());
  EXPECT_EQ(owners[1], Host.ThreadPool()->GetClassName());
}

// The whole path as a host configures it: a configuration text builds the logger, its
// appender and the adapter by class name, initializes the adapter, and later host work is
// logged.
TEST(AdapterFromConfiguration, BuiltInitializedAndLogging) {
  TKMHost host;
  host.Start();
  SetHostReferencesForTesting(host.Application());
  Kalmora_Log_LoggerImpl::Initialization();
  Kalmora_Log_CoreLibLogAdapter::Initialization();
  // The configuration creates objects by class name, so the test's own appender must be registered
  // with the factory too.
  host.Factory()->RegisterClass(coretest::TRecordingAppender::StaticClass(),
                                coretest::TRecordingAppender::StaticClass()->Create);
  {
    // The inner scope destroys the configuration and the appender reference before the classes are
    // unregistered and the host stops.
    TKMConfiguration config(host.Factory());
    std::vector<std::string> errors;
    ASSERT_TRUE(config.Build(R"({
      "objects": [
        { "id": "rec", "class": "TRecordingAppender" },
        { "id": "main", "class": "TLogger",
          "properties": { "LogCategory": ["lgDebug", "lgInfo", "lgWarn", "lgError", "lgFatal"],
                          "Appenders": [ { "Name": "rec", "Appender": { "ref": "rec" } } ] } },
        { "id": "framework", "class": "TCoreLibLogAdapter",
          "properties": { "Logger": { "ref": "main" }, "ContextObjectsLogLevel": "lgWarn" } }
      ] })",
                             "inline.json", errors))
        << (errors.empty() ? "" : errors[0]);
    config.Initialize();
    TIntfPtr<IAppender> appender = Supports<IAppender>(config.Find("rec"));
    ASSERT_TRUE(appender);
    // The appender doubles as the stored object, which is why its own class name appears in the
    // expected message.
    host.Context()->GetObjects()->Put("Main", appender->GetObject());
    host.Context()->GetObjects()->Clear();
    const std::vector<coretest::TSeenRecord> seen = coretest::AsRecording(appender)->Seen();
    std::vector<std::string> lines;
    for (const auto& r : seen) lines.push_back(r.Message);
    EXPECT_TRUE(InOrder(lines, {"Context object added. Key: Main; object: TRecordingAppender;",
                                "Context object cleared."}));
    // The last record comes from Clear, and its level shows that the configured
    // ContextObjectsLogLevel reached the adapter.
    EXPECT_EQ(seen.back().Level, lgWarn);
    config.Finalize();
  }
  Kalmora_Log_CoreLibLogAdapter::Finalization();
  Kalmora_Log_LoggerImpl::Finalization();
  SetHostReferencesForTesting(nullptr);
  host.Stop();
}

// Reads in binary mode so that the CR LF pairs survive, and splits on them. A file that cannot be
// opened gives no lines.
std::vector<std::string> FileLines(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> lines;
  std::string all = text.str();
  // Text after the last CR LF is dropped: "a\r\nb\r\nc" gives a and b, because the search from
  // position 6 finds no further break.
  for (size_t at = 0, next; (next = all.find("\r\n", at)) != std::string::npos; at = next + 2)
    lines.push_back(all.substr(at, next - at));
  return lines;
}

// A host configured from text: a pattern layout, a file appender, a logger and both adapters;
// the host's own work and the SQLite layer end up as lines in the file.
TEST(AdaptersIntoAFile, HostAndDatabaseWorkBecomeFileLines) {
  // The process id keeps simultaneous runs apart, and a file left by an earlier run is deleted
  // because its lines would upset the counts below.
  const std::string dir = "/tmp/kmlog_adapters_" + IntToStr(GetCurrentProcessId());
  const std::string file = dir + "/framework.log";
  ASSERT_TRUE(ForceDirectories(dir));
  DeleteFile(file);
  TKMHost host;
  host.Start();
  SetHostReferencesForTesting(host.Application());
  Kalmora_Log_LoggerImpl::Initialization();
  Kalmora_Log_FileAppender::Initialization();
  Kalmora_Log_PatternLayout::Initialization();
  Kalmora_Log_CoreLibLogAdapter::Initialization();
  Kalmora_Log_DBLogAdapter::Initialization();
  const std::string valuesClass = host.Context()->GetValues()->GetClassName();
  {
    TKMConfiguration config(host.Factory());
    std::vector<std::string> errors;
    // The raw string is broken once to splice in the log file path. The pattern puts level, owner
    // class and message on each line, as in "Info [TKMDatabase] Connect."
    ASSERT_TRUE(config.Build(R"({
      "objects": [
        { "id": "layout", "class": "TPatternLayout",
          "properties": { "ConversionPattern": "%p [%c] %m%n" } },
        { "id": "file", "class": "TFileAppender",
          "properties": { "LogFile": ")" +
                                 file + R"(", "Layout": { "ref": "layout" } } },
        { "id": "main", "class": "TLogger",
          "properties": { "LogCategory": ["lgDebug", "lgInfo", "lgWarn", "lgError", "lgFatal"],
                          "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } },
        { "id": "framework", "class": "TCoreLibLogAdapter",
          "properties": { "Logger": { "ref": "main" }, "ContextValuesLogLevel": "lgInfo" } },
        { "id": "db", "class": "TDBLogAdapter",
          "properties": { "Logger": { "ref": "main" }, "SQLLogLevel": "lgDebug" } }
      ] })",
                             "inline.json", errors))
        << (errors.empty() ? "" : errors[0]);
    config.Initialize();
    host.Context()->GetValues()->Put("Region", "eu");
    {
      // The database has its own scope so that its destruction logs the disconnect while the
      // adapter and file appender are still alive.
      TKMDatabase db(Supports<IDBLog>(config.Find("db")));
      db.Open(":memory:");
      db.Execute("CREATE TABLE t (k TEXT UNIQUE)");
      db.BeginTransaction();
      db.Execute("INSERT INTO t VALUES (?)", {TVariant("a")});
      // The rollback removes the first row, so the next insert of the same value succeeds and only
      // the third breaks the UNIQUE constraint, which SQLite reports as 2067.
      db.Rollback();
      db.Execute("INSERT INTO t VALUES (?)", {TVariant("a")});
      EXPECT_THROW(db.Execute("INSERT INTO t VALUES (?)", {TVariant("a")}), EKMDatabaseError);
    }
    HMODULE module = host.LoadModule(KMLOG_MODULE_PATH);
    host.UnloadModule(module);
    config.Finalize();
  }
  // The file is read only after the configuration has been finalized and destroyed, when the
  // logging objects have finished their work.
  std::vector<std::string> lines = FileLines(file);
  EXPECT_TRUE(InOrder(
      lines,
      {"Info [" + valuesClass + "] Context value added. Key: Region; Value: eu;",
       "Info [TKMDatabase] Connect.",
       "Debug [TKMDatabase] Execute SQL \"CREATE TABLE t (k TEXT UNIQUE)\".",
       "Info [TKMDatabase] Begin transaction .",
       "Debug [TKMDatabase] Execute SQL \"INSERT INTO t VALUES (?)\".",
       "Info [TKMDatabase] Rollback transaction .",
       "Error [TKMDatabase] Raise Error, code \"2067\", message \"UNIQUE constraint failed: t.k\"; "
       "SQL: INSERT INTO t VALUES (?);",
       "Info [TKMDatabase] Disconnect."}));
  size_t loads = 0, unloads = 0;
  for (const std::string& l : lines) {
    // Each comparison adds 0 or 1, and the prefix stops before the handle, whose value is not
    // known in advance.
    loads += l.rfind("Debug [TKMModuleManager] Load module \"" KMLOG_MODULE_PATH "\"", 0) == 0;
    unloads += l.rfind("Debug [TKMModuleManager] Unload module \"" KMLOG_MODULE_PATH "\"", 0) == 0;
  }
  EXPECT_EQ(loads, 1u) << "one line per load";
  EXPECT_EQ(unloads, 1u);
  Kalmora_Log_CoreLibLogAdapter::Finalization();
  Kalmora_Log_LoggerImpl::Finalization();
  SetHostReferencesForTesting(nullptr);
  host.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
