/*
 * Checks that the numeric form of the log levels and of their set agrees with the names they
 * publish. A table of levels runs through one parameterized test, which compares display name,
 * enumeration value name and set bit; two plain tests then fix the size and masks of the set and
 * its conversion to and from comma-separated text.
 */
#include "log/Kalmora_Log_Category.h"

#include <gtest/gtest.h>

#include "platform/rtl/RtlSysUtils.h"
#include "platform/rtl/RtlTypInfo.h"

namespace {

struct LevelCase {
  TLogLevel Level;
  const char* Name;
  const char* ValueName;
};

class LogLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevels, NameValueNameAndBit) {
  const LevelCase& c = GetParam();
  EXPECT_EQ(LogLevelName(c.Level), c.Name);
  EXPECT_EQ(GetEnumName(TypeInfoOf<TLogLevel>(), c.Level), c.ValueName);
  EXPECT_EQ(GetEnumValue(TypeInfoOf<TLogLevel>(), c.ValueName), int64_t(c.Level));
  // A level's number is its bit position: lgWarn is 2, so its set is 1u << 2 = 0x04.
  EXPECT_EQ(TLogCategory{c.Level}.Bits, 1u << c.Level);
  EXPECT_TRUE(kAllLevels.Contains(c.Level));
  EXPECT_FALSE(TLogCategory{}.Contains(c.Level));
}

INSTANTIATE_TEST_SUITE_P(All, LogLevels,
                         ::testing::Values(LevelCase{lgDebug, "Debug", "lgDebug"},
                                           LevelCase{lgInfo, "Info", "lgInfo"},
                                           LevelCase{lgWarn, "Warn", "lgWarn"},
                                           LevelCase{lgError, "Error", "lgError"},
                                           LevelCase{lgFatal, "Fatal", "lgFatal"}),
                         [](const auto& Info) { return std::string(Info.param.ValueName); });

TEST(LogCategory, OneByteWithBitsFiveToSevenClear) {
  static_assert(sizeof(TLogLevel) == 1 && sizeof(TLogCategory) == 1);
  EXPECT_EQ(kAllLevels.Bits, 0x1F);
  EXPECT_EQ((TLogCategory{lgError, lgFatal}.Bits), 0x18);
  // The named levels are 0 to 4, so 5 is the first number without a name; it gives an empty text,
  // not an error.
  EXPECT_EQ(LogLevelName(TLogLevel(5)), "");
}

TEST(LogCategory, TypeInformationSetsByValueNames) {
  const TTypeInfo* set = TypeInfoOf<TLogCategory>();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Kind, tkSet);
  EXPECT_EQ(set->Name, "TLogCategory");
  EXPECT_EQ(set->CompType, TypeInfoOf<TLogLevel>());
  EXPECT_EQ(TypeInfoOf<TLogLevel>()->Kind, tkEnumeration);
  EXPECT_EQ(TypeInfoOf<TLogLevel>()->Name, "TLogLevel");
  // Bits 2 and 4: 0x04 + 0x10 = 0x14.
  EXPECT_EQ(StringToSet(set, "lgWarn,lgFatal"), 0x14);
  EXPECT_EQ(SetToString(set, 0x18), "lgError,lgFatal");
  EXPECT_THROW(StringToSet(set, "lgTrace"), EPropertyError);
}

}  // namespace
