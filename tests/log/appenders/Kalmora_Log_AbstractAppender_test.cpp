#include "log/appenders/Kalmora_Log_AbstractAppender.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/layouts/Kalmora_Log_SimpleLayout.h"
#include "tests/support/RecordingAppender.h"
#include "tests/support/SlotCall.h"

namespace {

using coretest::AsRecording;
using coretest::NewRecordingAppender;

TIntfPtr<ILogData> Record(TLogLevel Level, const std::string& Msg) {
  return MakeInterfaced<ILogData, TLogData>(nullptr, Level, Msg);
}

class THeaderLayout : public TClassOf<THeaderLayout, TSimpleLayout> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<THeaderLayout>("THeaderLayout", TSimpleLayout::StaticClass(), "Test").Build();
    return &info;
  }
  std::string Format(ILogData* LogData) override { return "(" + LogData->GetMessage() + ")"; }
  std::string GetHeader() override { return "H:"; }
  std::string GetFooter() override { return ":F"; }
};

TEST(AbstractAppender, Defaults) {
  auto appender = MakeInterfaced<IAppender, TAbstractAppender>();
  EXPECT_EQ(appender->GetLogCategory(), kAllLevels);
  EXPECT_FALSE(appender->GetLayout());
  EXPECT_FALSE(appender->RequiresLayout());
  appender->DoAppend(Record(lgInfo, "ignored").Get());  // the base writes nothing
  EXPECT_EQ(TAbstractAppender::StaticClass()->UnitName, "Kalmora_Log_AbstractAppender");
}

TEST(AbstractAppender, SameLayoutTwiceKeepsOneReference) {
  auto appender = MakeInterfaced<IAppender, TAbstractAppender>();
  auto layout = MakeInterfaced<ILayout, TSimpleLayout>();
  appender->SetLayout(layout.Get());
  appender->SetLayout(layout.Get());
  EXPECT_EQ(layout->GetRefCount(), 2);
  appender->SetLayout(nullptr);
  EXPECT_EQ(layout->GetRefCount(), 1);
  appender->SetLayout(layout.Get());
  appender = nullptr;  // destruction drops the layout
  EXPECT_EQ(layout->GetRefCount(), 1);
}

TEST(AbstractAppender, DoAppendDoesNotFilter) {
  auto appender = NewRecordingAppender();
  appender->SetLogCategory(TLogCategory{lgFatal});
  appender->DoAppend(Record(lgDebug, "outside the category").Get());
  EXPECT_EQ(AsRecording(appender)->Messages(), std::vector<std::string>{"outside the category"});
}

struct RenderCase {
  const char* Name;
  bool WithLayout;
  std::string Text;
};

class AbstractAppenderRender : public ::testing::TestWithParam<RenderCase> {};

TEST_P(AbstractAppenderRender, SharedRule) {
  auto appender = NewRecordingAppender();
  if (GetParam().WithLayout) appender->SetLayout(MakeInterfaced<ILayout, THeaderLayout>().Get());
  appender->DoAppend(Record(lgInfo, "msg").Get());
  appender->DoAppend(Record(lgInfo, "msg").Get());
  EXPECT_EQ(AsRecording(appender)->Messages(),
            (std::vector<std::string>{GetParam().Text, GetParam().Text}));
}

INSTANTIATE_TEST_SUITE_P(Rule, AbstractAppenderRender,
                         ::testing::Values(RenderCase{"NoLayout", false, "msg"},
                                           RenderCase{"HeaderFormatFooterEachRecord", true,
                                                      "H:(msg):F"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(AbstractAppender, RaisingAppendReleasesTheLock) {
  auto appender = NewRecordingAppender();
  AsRecording(appender)->Raise = true;
  EXPECT_THROW(appender->DoAppend(Record(lgError, "one").Get()), Exception);
  // Another thread would block forever on a lock left held.
  std::thread([&] {
    EXPECT_THROW(appender->DoAppend(Record(lgError, "two").Get()), Exception);
  }).join();
  EXPECT_EQ(AsRecording(appender)->Count(), 2u);
}

TEST(AbstractAppender, ConcurrentAppendsRunOneAtATime) {
  auto appender = NewRecordingAppender();
  AsRecording(appender)->HoldMilliseconds = 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) appender->DoAppend(Record(lgInfo, "x").Get());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(AsRecording(appender)->Count(), 20u);
  EXPECT_EQ(AsRecording(appender)->MaxInFlight.load(), 1);
}

TEST(AbstractAppender, InterfaceSlots) {
  auto appender = NewRecordingAppender();
  auto layout = MakeInterfaced<ILayout, TSimpleLayout>();
  IAppender* p = appender.Get();
  EXPECT_EQ(CallSlot<TLogCategory>(p, 7), kAllLevels);
  CallSlot<void>(p, 8, TLogCategory{lgWarn});
  EXPECT_EQ(appender->GetLogCategory(), TLogCategory{lgWarn});
  CallSlot<void>(p, 10, static_cast<ILayout*>(layout.Get()));
  EXPECT_EQ(CallSlot<TIntfPtr<ILayout>>(p, 9), layout);
  CallSlot<void>(p, 11, static_cast<ILogData*>(Record(lgInfo, "via slot").Get()));
  EXPECT_EQ(AsRecording(appender)->Count(), 1u);
  EXPECT_FALSE(CallSlot<bool>(p, 12));
}

TEST(AbstractAppender, PublishedPropertiesByName) {
  auto appender = NewRecordingAppender();
  auto layout = MakeInterfaced<ILayout, TSimpleLayout>();
  TObject* obj = appender->GetObject();
  SetPropValue(obj, "LogCategory", TVariant("lgError,lgFatal"));
  EXPECT_EQ(appender->GetLogCategory().Bits, 0x18);
  SetPropValue(obj, "Layout", TVariant(TIntfPtr<IInterface>(layout.Get())));
  EXPECT_EQ(appender->GetLayout(), layout);
  const TPropInfo* prop = GetPropInfo(obj->ClassType(), "layout");
  ASSERT_NE(prop, nullptr);
  EXPECT_EQ(prop->PropType->Kind, tkInterface);
  EXPECT_EQ(GetPropValue(obj, prop).AsInterface().Get(), static_cast<IInterface*>(layout.Get()));
  const auto& methods = TAbstractAppender::StaticClass()->Methods;
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0].Name, "DoAppend");
  EXPECT_EQ(methods[0].Params.at(0).Name, "LogData");
  EXPECT_EQ(methods[1].Name, "RequiresLayout");
}

}  // namespace
