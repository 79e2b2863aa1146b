// The logger as the real host sees it: libKMLog.so loaded by a started TKMHost, the logger and
// the simple layout created by class name through the host factory and configured by property
// names, records delivered synchronously and through the host thread pool.
#include <gtest/gtest.h>

#include "log/Kalmora_Log_Logger.h"
#include "platform/host/KMHost.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/RecordingAppender.h"

namespace {

using coretest::AsRecording;
using Strings = std::vector<std::string>;

TDateTime FrozenNow() {
  return EncodeDateTime(2026, 12, 22, 9, 5, 3, 7);
}

// The message part of a simple-layout line: between "]->" and the line end.
std::string MessageOf(const std::string& Line) {
  size_t from = Line.find("]->") + 3;
  return Line.substr(from, Line.size() - 2 - from);
}

class LoggerInHost : public ::testing::Test {
 protected:
  void SetUp() override {
    THostOptions options;
    options.ThreadCount = 2;
    host = std::make_unique<TKMHost>(options);
    host->Start();
    module = host->LoadModule(KMLOG_MODULE_PATH);
  }
  void TearDown() override {
    // Objects made by the module go before the module does.
    logger = nullptr;
    appender = nullptr;
    host->Stop();
    SetNowHook(nullptr);
  }

  TObject* Create(const std::string& ClassName) { return host->Factory()->CreateObject(ClassName); }

  // A logger made and configured the way the host applies a configuration.
  void MakeLogger(const std::string& Category, bool Async) {
    TObject* obj = Create("TLogger");
    ASSERT_NE(obj, nullptr);
    logger = Supports<ILogger>(ObjectAsInterface(obj));
    ASSERT_TRUE(logger);
    IFactory* factory = host->Factory();
    factory->InjectProperty(obj, "LogCategory", TVariant(Category));
    factory->InjectProperty(obj, "Async", TVariant(Async));
    factory->InjectProperty(obj, "OwnerClassName", TVariant("TSimpleLayout"));
    auto* appenders = static_cast<TCollection*>(
        GetPropValue(obj, GetPropInfo(obj->ClassType(), "Appenders")).AsObject());
    ASSERT_NE(appenders, nullptr);
    TCollectionItem* item = factory->AddCollectionItem(appenders, -1);
    appender = coretest::NewRecordingAppender();
    TIntfPtr<ILayout> layout = Supports<ILayout>(ObjectAsInterface(Create("TSimpleLayout")));
    ASSERT_TRUE(layout);
    appender->SetLayout(layout.Get());
    factory->InjectProperty(item, "Name", TVariant("recorder"));
    factory->InjectProperty(item, "Appender", TVariant(TIntfPtr<IInterface>(appender.Get())));
  }

  std::unique_ptr<TKMHost> host;
  HMODULE module = nullptr;
  TIntfPtr<ILogger> logger;
  TIntfPtr<IAppender> appender;
};

TEST_F(LoggerInHost, ClassesRegisteredInUnitOrder) {
  IFactory* factory = host->Factory();
  TClass loggerClass = factory->FindRegisteredClass("TLogger", 0);
  TClass layoutClass = factory->FindRegisteredClass("TSimpleLayout", 0);
  ASSERT_NE(loggerClass, nullptr);
  ASSERT_NE(layoutClass, nullptr);
  EXPECT_EQ(loggerClass->UnitName, "Kalmora_Log_LoggerImpl");
  EXPECT_EQ(layoutClass->UnitName, "Kalmora_Log_SimpleLayout");
  int loggerAt = -1, layoutAt = -1;
  for (int32_t i = 0; i < factory->GetClassCount(); ++i) {
    if (factory->GetClassByIndex(i) == loggerClass) loggerAt = i;
    if (factory->GetClassByIndex(i) == layoutClass) layoutAt = i;
  }
  EXPECT_LT(loggerAt, layoutAt);
}

TEST_F(LoggerInHost, ConfiguredByPropertyNamesAndLogsSynchronously) {
  MakeLogger("lgInfo,lgError", false);
  SetNowHook(&FrozenNow);
  EXPECT_TRUE(logger->IsInfoEnabled());
  EXPECT_FALSE(logger->IsWarnEnabled());
  ASSERT_NE(logger->GetOwnerClass(), nullptr);
  EXPECT_EQ(logger->GetOwnerClass()->Name, "TSimpleLayout");
  logger->Info("served %d in %d us", {7, 12});
  logger->Warn("filtered");
  auto seen = AsRecording(appender)->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Message, "[Info#09:05:03.007]->served 7 in 12 us\r\n");
  EXPECT_EQ(seen[0].OwnerClass, logger->GetOwnerClass());
  EXPECT_EQ(seen[0].AppendThreadID, GetCurrentThreadId());
}

TEST_F(LoggerInHost, UnknownOwnerClassNameReachesTheSetter) {
  MakeLogger("lgError", false);
  EXPECT_ANY_THROW(host->Factory()->InjectProperty(logger->GetObject(), "OwnerClassName",
                                                   TVariant("TNoSuchClass")));
  EXPECT_EQ(logger->GetOwnerClass(), nullptr);
}

TEST_F(LoggerInHost, AsyncRunsOnPoolThreadsAndUnloadUnsubscribes) {
  MakeLogger("lgDebug,lgInfo,lgWarn,lgError,lgFatal", true);
  Strings expected;
  for (int i = 0; i < 50; ++i) {
    logger->Debug("async %d", {i});
    expected.push_back("async " + std::to_string(i));
  }
  ASSERT_TRUE(AsRecording(appender)->WaitFor(50));
  Strings got;
  for (const auto& s : AsRecording(appender)->Seen()) {
    EXPECT_EQ(s.ThreadID, GetCurrentThreadId());
    EXPECT_NE(s.AppendThreadID, GetCurrentThreadId());
    got.push_back(MessageOf(s.Message));
  }
  EXPECT_EQ(got, expected);
  // The module subscribed to the context's clear notification to drop its pool cache.
  TIntfPtr<IEvent> onClear = host->Context()->GetInterfaces()->GetOnClear();
  EXPECT_EQ(EventHandlers(onClear.Get()).size(), 1u);
  logger = nullptr;
  appender = nullptr;
  host->UnloadModule(module);
  EXPECT_EQ(EventHandlers(onClear.Get()).size(), 0u);
}

TEST_F(LoggerInHost, RecordsLoggedJustBeforeTheLoggerGoesAreDelivered) {
  MakeLogger("lgError", true);
  AsRecording(appender)->HoldMilliseconds = 1;
  for (int i = 0; i < 30; ++i) logger->Error("last %d", {i});
  logger = nullptr;  // the last logger: the queue goes with it
  EXPECT_EQ(AsRecording(appender)->Count(), 30u);
}

}  // namespace
