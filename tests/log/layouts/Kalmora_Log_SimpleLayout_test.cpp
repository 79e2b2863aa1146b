/*
 * Checks the fixed line of TSimpleLayout, made of level, time of day and message, and how the
 * class is reached: through Format, through numbered interface slots, through the appending writer
 * and through the host's class factory. Records get their time from a hooked clock, so whole lines
 * can be compared. Two descendants show that an overridden Format also decides what the interface
 * and the writer return.
 */
#include "log/layouts/Kalmora_Log_SimpleLayout.h"

#include <gtest/gtest.h>

#include "log/Kalmora_Log_LogDataImpl.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/AdapterFakeHost.h"
#include "tests/support/SlotCall.h"
#include "tests/support/StubLogData.h"

namespace {

// RecordAt sets this before each record it makes, so a value left by an earlier test has no
// effect.
TDateTime gNow = 0;
TDateTime FrozenNow() {
  return gNow;
}

// The clock is hooked only during construction; the record keeps that time however late it is
// formatted. The owner class is arbitrary, since the line doesn't show it.
TIntfPtr<ILogData> RecordAt(TDateTime When, TLogLevel Level, const std::string& Msg) {
  gNow = When;
  SetNowHook(&FrozenNow);
  auto r = MakeInterfaced<ILogData, TLogData>(TObject::StaticClass(), Level, Msg);
  SetNowHook(nullptr);
  return r;
}

struct LineCase {
  const char* Name;
  TDateTime When;
  TLogLevel Level;
  std::string Message;
  std::string Line;
};

class SimpleLayoutLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SimpleLayoutLine, Golden) {
  const LineCase& c = GetParam();
  auto layout = MakeInterfaced<ILayout, TSimpleLayout>();
  EXPECT_EQ(layout->Format(RecordAt(c.When, c.Level, c.Message).Get()), c.Line);
}

// The date never appears: 1999 and 2026 give the same text for the same time. Midnight is written
// in full as 00:00:00.000, unlike the pattern layout's plain date. The message is copied as it is,
// so its own breaks stay and one more follows, as in "b\n\r\n", and "%s" isn't treated as a
// format.
INSTANTIATE_TEST_SUITE_P(
    Records, SimpleLayoutLine,
    ::testing::Values(LineCase{"Warn", EncodeDateTime(2026, 12, 22, 9, 5, 3, 7), lgWarn, "disk low",
                               "[Warn#09:05:03.007]->disk low\r\n"},
                      LineCase{"EmptyMessage", EncodeDateTime(2026, 1, 2, 23, 59, 59, 999), lgDebug,
                               "", "[Debug#23:59:59.999]->\r\n"},
                      LineCase{"OtherDaySameTime", EncodeDateTime(1999, 7, 1, 9, 5, 3, 7), lgInfo,
                               "x", "[Info#09:05:03.007]->x\r\n"},
                      LineCase{"Midnight", EncodeDate(2026, 3, 1), lgError, "m",
                               "[Error#00:00:00.000]->m\r\n"},
                      LineCase{"LineBreaksKept", EncodeDateTime(2026, 12, 22, 12, 0, 0, 10),
                               lgFatal, "a\r\nb\n", "[Fatal#12:00:00.010]->a\r\nb\n\r\n"},
                      LineCase{"PercentKept", EncodeDateTime(2026, 12, 22, 1, 2, 3, 4), lgInfo,
                               "100% %s", "[Info#01:02:03.004]->100% %s\r\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SimpleLayout, TimeSeparatorFollowsFormatSettings) {
  auto layout = MakeInterfaced<ILayout, TSimpleLayout>();
  auto record = RecordAt(EncodeDateTime(2026, 12, 22, 9, 5, 3, 7), lgWarn, "m");
  char saved = FormatSettings.TimeSeparator;
  // Changed after the record exists, which shows that the separator is read during Format and not
  // stored with the record.
  FormatSettings.TimeSeparator = '.';
  std::string line = layout->Format(record.Get());
  // The settings are global, so the old value goes back before anything else runs.
  FormatSettings.TimeSeparator = saved;
  EXPECT_EQ(line, "[Warn#09.05.03.007]->m\r\n");
}

TEST(SimpleLayout, FixedAnswersAndNone) {
  auto layout = MakeInterfaced<ILayout, TSimpleLayout>();
  // No record gives no text at all, not even the line break.
  EXPECT_EQ(layout->Format(nullptr), "");
  EXPECT_EQ(layout->GetContentType(), "text/plain");
  EXPECT_EQ(layout->GetHeader(), "");
  EXPECT_EQ(layout->GetFooter(), "");
  EXPECT_FALSE(layout->IgnoresException());
}

TEST(SimpleLayout, InterfaceSlots) {
  auto layout = MakeInterfaced<ILayout, TSimpleLayout>();
  auto record = RecordAt(EncodeDateTime(2026, 12, 22, 9, 5, 3, 7), lgWarn, "slot");
  ILayout* p = layout.Get();
  // Callers that use the interface by slot number depend on this order, so moving or inserting a
  // method in ILayout would break them. Slots 7 to 11 are the five layout operations.
  EXPECT_EQ(CallSlot<std::string>(p, 7, record.Get()), "[Warn#09:05:03.007]->slot\r\n");
  EXPECT_EQ(CallSlot<std::string>(p, 8), "text/plain");
  EXPECT_EQ(CallSlot<std::string>(p, 9), "");
  EXPECT_EQ(CallSlot<std::string>(p, 10), "");
  EXPECT_FALSE(CallSlot<bool>(p, 11));
}

// A descendant that overrides one operation changes the interface's answer.
class TBracketLayout : public TClassOf<TBracketLayout, TSimpleLayout> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TBracketLayout>("TBracketLayout", TSimpleLayout::StaticClass(), "Test")
            .Creatable()
            .Build();
    return &info;
  }
  // Adds neither time nor line break, so a result of exactly "<m>" can't come from the base's
  // Format.
  std::string Format(ILogData* LogData) override { return "<" + LogData->GetMessage() + ">"; }
};

TEST(SimpleLayout, DescendantOverrideReachesTheInterface) {
  auto layout = MakeInterfaced<ILayout, TBracketLayout>();
  auto record = RecordAt(0, lgInfo, "m");
  EXPECT_EQ(CallSlot<std::string>(layout.Get(), 7, record.Get()), "<m>");
  // Not overridden, so the slot still leads to the base's answer.
  EXPECT_EQ(CallSlot<std::string>(layout.Get(), 8), "text/plain");
  // The name comes from the descendant's own descriptor, not from its parent's.
  EXPECT_EQ(layout->GetClassName(), "TBracketLayout");
}

// A descendant without a class type of its own, whose Format wraps the base's.
class TWrappedLayout : public TSimpleLayout {
 public:
  std::string Format(ILogData* LogData) override {
    // The base's line break falls inside the closing brace.
    return "{" + TSimpleLayout::Format(LogData) + "}";
  }
};

// Behind text already there, the bytes of Format: the simple layout's own, those of
// descendants that render through Format alone (or through the base's Format), and with a
// host record.
TEST(SimpleLayout, FormatIntoAppendsWhatFormatGives) {
  // A full record, one from a host's own class, and one with an empty message.
  const TIntfPtr<ILogData> records[] = {
      RecordAt(EncodeDateTime(2026, 12, 22, 9, 5, 3, 7), lgWarn, "disk low"),
      MakeStubRecord(lgError, "host's"), RecordAt(0, lgInfo, "")};
  for (const TIntfPtr<ILayout>& layout :
       {MakeInterfaced<ILayout, TSimpleLayout>(), MakeInterfaced<ILayout, TBracketLayout>(),
        MakeInterfaced<ILayout, TWrappedLayout>()}) {
    const TIntfPtr<ILayoutWriter> writer = Supports<ILayoutWriter>(layout);
    ASSERT_TRUE(writer);
    for (const TIntfPtr<ILogData>& record : records) {
      std::string text = "x";
      // Each layout must append behind the x exactly what its own Format returns.
      CallSlot<void>(writer.Get(), 7, record.Get(), text);
      EXPECT_EQ(text, "x" + layout->Format(record.Get()));
    }
  }
  std::string text;
  // The loop compares the two ways only with each other, so a mistake common to both would pass.
  // These literal lines fix the real bytes.
  Supports<ILayoutWriter>(MakeInterfaced<ILayout, TBracketLayout>())
      ->FormatInto(records[0].Get(), text);
  EXPECT_EQ(text, "<disk low>");
  // FormatInto only appends, so the earlier result has to be removed first.
  text.clear();
  Supports<ILayoutWriter>(MakeInterfaced<ILayout, TWrappedLayout>())
      ->FormatInto(records[0].Get(), text);
  EXPECT_EQ(text, "{[Warn#09:05:03.007]->disk low\r\n}");
}

TEST(SimpleLayout, DescriptorAndRegistration) {
  TClass cls = TSimpleLayout::StaticClass();
  EXPECT_EQ(cls->UnitName, "Kalmora_Log_SimpleLayout");
  EXPECT_TRUE(cls->Properties.empty());
  // The order is checked as well as the count, and the loop below relies on there being five
  // entries.
  ASSERT_EQ(cls->Methods.size(), 5u);
  const char* names[] = {"Format", "GetContentType", "GetHeader", "GetFooter", "IgnoresException"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(cls->Methods[i].Name, names[i]);
  ASSERT_EQ(cls->Methods[0].Params.size(), 1u);
  EXPECT_EQ(cls->Methods[0].Params[0].Name, "LogData");

  // The fake host must be in place before Initialization, which registers the class with the
  // host's factory.
  adaptertest::TFakeHostScope host(false);
  Kalmora_Log_SimpleLayout::Initialization();
  // Found under a lower-case name, so the lookup ignores case.
  EXPECT_EQ(host.Factory().FindRegisteredClass("tsimplelayout", 0), cls);
  TIntfPtr<ILayout> made;
  // The new reference is written straight into made, which releases it at the end of the test.
  ASSERT_TRUE(host.Factory().CreateInterface("TSimpleLayout", ILayout::IID,
                                             reinterpret_cast<void**>(made.Put())));
  EXPECT_EQ(made->GetContentType(), "text/plain");
  EXPECT_TRUE(Supports<IKMInvokable>(made));
}

}  // namespace
