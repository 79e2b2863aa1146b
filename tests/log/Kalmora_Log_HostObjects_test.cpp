// Records and loggers that the host built itself, knowing only the slot table: every layout,
// appender, the logger and both adapters use them through their numbered slots alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "log/Kalmora_Log_LoggerImpl.h"
#include "log/adapters/Kalmora_Log_CoreLibLogAdapter.h"
#include "log/adapters/Kalmora_Log_DBLogAdapter.h"
#include "log/appenders/Kalmora_Log_ConsoleAppender.h"
#include "log/appenders/Kalmora_Log_FileAppender.h"
#include "log/layouts/Kalmora_Log_JSONLayout.h"
#include "log/layouts/Kalmora_Log_PatternLayout.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/AdapterFakeHost.h"
#include "tests/support/HostSideObjects.h"
#include "tests/support/RecordingAppender.h"
#include "tests/support/SlotCall.h"

namespace fs = std::filesystem;

namespace {

// The binary stream keeps CR LF as written, so the checks can compare line ends. A file that can't
// be opened reads as an empty string.
std::string ReadAll(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pattern is set on the implementing class, reached through GetObject, while the returned
// interface pointer keeps the layout alive.
TIntfPtr<ILayout> PatternLayout(const std::string& Pattern) {
  auto layout = MakeInterfaced<ILayout, TPatternLayout>();
  static_cast<TPatternLayout*>(layout->GetObject())->SetConversionPattern(Pattern);
  return layout;
}

// The order of the members matters: failed holds the address of live, so live is built before it
// and destroyed after it.
struct HostObjects : ::testing::Test {
  EConvertError live{"bad number"};
  THostLogData plain{TLogger::StaticClass(), lgWarn, "plain"};
  THostLogData failed{TLogger::StaticClass(), lgError, "failed", &live};
};

// The fixture itself: the last slot answers, the one behind it traps.
TEST_F(HostObjects, TablesEndAtTheLastSlot) {
  // Slot 13 returns the record's thread id. The host's records report 77, a fixed number that the
  // %t and threadid checks below find again.
  EXPECT_EQ(CallSlot<uint32_t>(static_cast<ILogData*>(&plain), 13), 77u);
  // A death test runs the statement in a child process, so the trap ends that child and the test
  // goes on to the logger.
  EXPECT_DEATH(CallSlot<void>(static_cast<ILogData*>(&plain), 14), "beyond the object's table");
  THostLogger logger;
  CallSlot<void>(static_cast<ILogger*>(&logger), 43);
  EXPECT_DEATH(CallSlot<void>(static_cast<ILogger*>(&logger), 44), "beyond the object's table");
}

TEST_F(HostObjects, Layouts) {
  // The pattern asks in turn for level, owner class, exception class, exception message, message
  // and thread id. For plain the two exception fields are empty, which leaves three bars in a row.
  auto pattern = PatternLayout("%p|%c|%x|%e|%m|%t");
  EXPECT_EQ(pattern->Format(&plain), "Warn|TLogger|||plain|77\r\n");
  EXPECT_EQ(pattern->Format(&failed), "Error|TLogger|EConvertError|bad number|failed|77\r\n");
  // The same through the passes, which a '%' in the message forces.
  THostLogData percent{nullptr, lgInfo, "50%", &live};
  // This record has a null owner class, so %c gives nothing and two bars follow Info directly.
  EXPECT_EQ(pattern->Format(&percent), "Info||EConvertError|bad number|50%|77\r\n");

  auto simple = MakeInterfaced<ILayout, TSimpleLayout>();
  // The text before the arrow contains the record's time, so the check looks only at the end of
  // the bracket and the message.
  EXPECT_NE(simple->Format(&failed).find("]->failed"), std::string::npos);

  auto json = MakeInterfaced<ILayout, TJSONLayout>();
  auto none = nlohmann::json::parse(json->Format(&plain));
  EXPECT_EQ(none["msg"], "plain");
  EXPECT_TRUE(none["excp"].is_null());
  auto with = nlohmann::json::parse(json->Format(&failed));
  EXPECT_EQ(with["classname"], "TLogger");
  EXPECT_EQ(with["threadid"], 77);
  // JSON carries the level as its ordinal, 3 for lgError, where the pattern layout writes the name
  // Error.
  EXPECT_EQ(with["level"], 3);
  EXPECT_EQ(with["excp"], "EConvertError");
  EXPECT_EQ(with["excpmsg"], "bad number");
}

TEST_F(HostObjects, FileAndConsoleAppenders) {
  adaptertest::TFakeHostScope host;
  // The process id in the directory name keeps test runs going on at the same time out of each
  // other's files.
  const std::string dir = "kmlog_hostobjects_" + std::to_string(GetCurrentProcessId());
  fs::remove_all("/tmp/" + dir);
  auto file = MakeInterfaced<IAppender, TFileAppender>();
  // The file name is a pattern too, worked out for each record. The plain one has no exception and
  // goes to Warn.log, while the failed one goes to EConvertErrorError.log, so a single appender
  // fills two files.
  static_cast<TFileAppender*>(file->GetObject())->SetLogFile(dir + "/%x%p.log");
  file->SetLayout(PatternLayout("%m %e").Get());
  file->DoAppend(&plain);
  file->DoAppend(&failed);
  // The test gives up its appender before it reads the files back.
  file = nullptr;
  // The space before the line end comes from the pattern "%m %e", whose second field is empty for
  // this record.
  EXPECT_EQ(ReadAll("/tmp/" + dir + "/Warn.log"), "plain \r\n");
  EXPECT_EQ(ReadAll("/tmp/" + dir + "/EConvertErrorError.log"), "failed bad number\r\n");
  fs::remove_all("/tmp/" + dir);

  // Standard output goes to a file for the console appender's two records.
  const std::string out = "/tmp/" + dir + ".out";
  // Text already buffered has to leave before the descriptor is swapped, or it would land in the
  // captured file and spoil the comparison.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int target = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  // This check stands before dup2, so a failed open ends the test with standard output still in
  // its place.
  ASSERT_GE(target, 0);
  dup2(target, STDOUT_FILENO);
  {
    // The appender lives only inside this block, so it is gone before standard output is restored.
    auto console = MakeInterfaced<IAppender, TConsoleAppender>();
    console->SetLayout(PatternLayout("%x:%m").Get());
    // Both records have the owner class TLogger, the one named here, and both are expected in the
    // output.
    static_cast<TConsoleAppender*>(console->GetObject())->SetDisplayClass("TLogger");
    console->DoAppend(&plain);
    console->DoAppend(&failed);
  }
  // There is no flush here, so the comparison below also requires that the appender's text has
  // reached the descriptor by now.
  dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(target);
  EXPECT_EQ(ReadAll(out), ":plain\r\nEConvertError:failed\r\n");
  fs::remove(out);
}

TEST_F(HostObjects, LoggerDispatchesThemSyncAndAsync) {
  adaptertest::TFakeHostScope host;
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    auto logger = MakeInterfaced<ILogger, TLogger>();
    logger->SetLogCategory(kAllLevels);
    // The test holds its own reference to the recording appender, so the appender can still be
    // read after the logger is gone.
    auto recording = coretest::NewRecordingAppender();
    logger->AddAppender("r", recording.Get());
    auto* impl = static_cast<TLogger*>(logger->GetObject());
    impl->SetAsync(async);
    impl->Log(&plain);
    impl->Log(&failed);
    logger = nullptr;  // the last logger delivers what still waits
    auto seen = coretest::AsRecording(recording)->Seen();
    // An assertion, not an expectation, because the lines below index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Message, "plain");
    EXPECT_EQ(seen[1].Message, "failed");
  }
}

// Without ILoggerFor the adapters set the owner class and call the plain level operations.
TEST(HostLogger, AdaptersUseTheLevelSlots) {
  // Declared ahead of both adapter blocks because the core adapter still calls the logger from its
  // destructor.
  THostLogger logger;
  EConvertError e("pool failed");
  {
    auto adapter = MakeInterfaced<IInitializable, TCoreLibLogAdapter>();
    auto* core = static_cast<TCoreLibLogAdapter*>(adapter->GetObject());
    core->SetLogger(TIntfPtr<ILogger>(&logger));
    // 0x3FFFFF sets the 22 lowest bits of the category set, so the calls below aren't filtered
    // out.
    core->SetLogCategory(TCorelibLogCategorys::FromBits(0x3FFFFF));
    core->LogMessage(core, lgInfo, "info");
    core->ThreadPoolError(nullptr, "", &e);
    core->LogMessage(nullptr, TLogLevel(7), "out of range");
  }
  {
    auto adapter = MakeInterfaced<IDBLog, TDBLogAdapter>();
    static_cast<TDBLogAdapter*>(adapter->GetObject())->SetLogger(TIntfPtr<ILogger>(&logger));
    adapter->RecordConnect(nullptr);
    adapter->DBError(nullptr, 7, "m", "s");
  }
  std::vector<std::string> ops;
  // Each call becomes "operation:message", and a call without a message ends in the colon.
  // Comparing the whole list checks the order and also that nothing extra was called.
  for (const auto& c : logger.Calls()) ops.push_back(c.Operation + ":" + c.Message);
  EXPECT_EQ(ops, (std::vector<std::string>{
                     "SetOwnerClass:", "Info:info",             // LogMessage
                     "SetOwnerClass:", "Error(e):pool failed",  // with the exception
                     "SetOwnerClass:",                          // level 7 writes nothing
                     "SetOwnerClass:",                          // the destructor: none
                     "SetOwnerClass:", "Info:Connect.",         // the DB adapter
                     "SetOwnerClass:", "Error:Raise Error, code \"7\", message \"m\"; SQL: s;"}));
  auto calls = logger.Calls();
  // Each owner class call comes just before its write, so the writes sit at odd places: 1 for
  // info, 3 for the pool error. The destructor's call and that of level 7, which write nothing,
  // move Connect to 7.
  EXPECT_EQ(calls[1].OwnerClass, TCoreLibLogAdapter::StaticClass());
  EXPECT_EQ(calls[3].E, &e);
  EXPECT_EQ(calls[7].OwnerClass, TDBLogAdapter::StaticClass());
}

// Where the handlers attach an exception, the form with one is called even when none came:
// the factory's error from lgError up, the thread pool's and the invoker's at every level.
TEST(HostLogger, ErrorHandlersWithoutAnExceptionUseTheExceptionSlots) {
  struct TCase {
    TCorelibLogType Kind;
    TLogLevel Level;
    const char* Expected;
  };
  const TCase cases[] = {
      {ccFactoryErrorLog, lgWarn, "Warn:Factory error;"},
      {ccFactoryErrorLog, lgError, "Error(e):Factory error;"},
      {ccFactoryErrorLog, lgFatal, "Fatal(e):Factory error;"},
      {ccThreadPoolError, lgDebug, "Debug(e):ThreadPool error."},
      {ccThreadPoolError, lgError, "Error(e):ThreadPool error."},
      {ccAsyncInvokerError, lgInfo, "Info(e):AsyncInvoker error."},
      {ccAsyncInvokerError, lgError, "Error(e):AsyncInvoker error."},
  };
  for (const TCase& c : cases) {
    // A new logger for each case keeps the list of calls short: entry 0 sets the owner class and
    // entry 1 is the write under test.
    THostLogger logger;
    {
      auto adapter = MakeInterfaced<IInitializable, TCoreLibLogAdapter>();
      auto* core = static_cast<TCoreLibLogAdapter*>(adapter->GetObject());
      core->SetLogger(TIntfPtr<ILogger>(&logger));
      core->SetLogCategory(TCorelibLogCategorys::FromBits(0x3FFFFF));
      core->SetLevel(c.Kind, c.Level);
      // Only the handler that matches the kind runs, and each gets a null exception.
      if (c.Kind == ccFactoryErrorLog) core->FactoryError(nullptr, nullptr);
      if (c.Kind == ccThreadPoolError) core->ThreadPoolError(nullptr, "", nullptr);
      if (c.Kind == ccAsyncInvokerError) core->AsyncInvokerError(nullptr, "", nullptr);
    }
    const auto calls = logger.Calls();
    ASSERT_GE(calls.size(), 2u) << c.Expected;
    EXPECT_EQ(calls[1].Operation + ":" + calls[1].Message, c.Expected);
    // The "(e)" in the operation shows which form was called; this shows that the exception passed
    // to it was null.
    EXPECT_EQ(calls[1].E, nullptr) << c.Expected;
  }
}

}  // namespace
