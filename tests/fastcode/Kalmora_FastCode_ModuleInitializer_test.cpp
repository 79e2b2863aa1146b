/*
 * The tests check how a module's table of string and memory routines is filled. The table starts
 * with the run-time's own functions, and Initialization replaces those for which a host record
 * offers a pointer. The record is found through a shared mapping that holds only its address,
 * which works because host and module share one process here. The table is global, so each test
 * that changes it must put it back.
 */
#include "fastcode/Kalmora_FastCode_ModuleInitializer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fastcode/Kalmora_FastCode_Common.h"
#include "tests/support/LooseMapping.h"

namespace {

int gHostPosCalls = 0;
int HostPos(std::string_view SubStr, std::string_view S) {
  ++gHostPosCalls;
  // Pos("c", "abc") is 3, so the host's version gives 1003.
  return ::Pos(SubStr, S) + 1000;  // recognisably the host's answer
}

std::string FastCodeName() {
  return SharedMappingName(kFastCodeSharedPrefix, GetCurrentProcessId());
}

// Calls each of the fifteen routines through the module's table and checks the answers.
void ExpectRuntimeAnswersExceptPos() {
  char a[8] = "abc", b[8] = {};
  // Four bytes include the terminator, which also leaves b[3] zero for the FillChar check below.
  FastCode::Move(a, b, 4);
  EXPECT_STREQ(b, "abc");
  EXPECT_EQ(FastCode::StringReplace("aXa", "a", "b", rfReplaceAll), "bXb");
  EXPECT_TRUE(FastCode::CompareMem(a, b, 4));
  EXPECT_EQ(FastCode::CompareStr("a", "a"), 0);
  EXPECT_EQ(FastCode::CompareText("ABC", "abc"), 0);
  FastCode::FillChar(b, 3, 'z');
  EXPECT_STREQ(b, "zzz");
  EXPECT_EQ(FastCode::LowerCase("AbC"), "abc");
  EXPECT_EQ(FastCode::UpperCase("AbC"), "ABC");
  // The search starts at position 3, so it passes over the "b" at 2 and finds the one at 4.
  EXPECT_EQ(FastCode::PosEx("b", "abcb", 3), 4);
  EXPECT_EQ(FastCode::StrComp("a", "a"), 0);
  EXPECT_STREQ(FastCode::StrCopy(b, "xy"), "xy");
  EXPECT_EQ(FastCode::StrIComp("Ab", "aB"), 0);
  EXPECT_EQ(FastCode::StrLen("four"), 4u);
  EXPECT_EQ(FastCode::StrToInt("42"), 42);
}

class FastCodeSharing : public ::testing::Test {
 protected:
  void TearDown() override {
    // Finalization leaves the taken routines in the table, so the reset is needed as well.
    Kalmora_FastCode_ModuleInitializer::Finalization();
    ResetFastCodeTable();
  }
};

TEST_F(FastCodeSharing, RoutinesStartAsTheRunTimesOwn) {
  EXPECT_EQ(FastCodeTable().Pos, &::Pos);
  EXPECT_EQ(FastCode::Pos("c", "abc"), 3);
  ExpectRuntimeAnswersExceptPos();
}

TEST_F(FastCodeSharing, OnlyTheOfferedRoutineReachesTheHost) {
  TKMFastCodeRecord record;
  record.Pos = &HostPos;
  const TKMFastCodeRecord* address = &record;
  TSharedMapping mapping;
  ASSERT_TRUE(mapping.Create(FastCodeName(), sizeof(void*)));
  // The mapping receives the record's address, not its contents, so the record must stay alive
  // while Initialization reads it.
  std::memcpy(mapping.Data(), &address, sizeof address);
  Kalmora_FastCode_ModuleInitializer::Initialization();
  gHostPosCalls = 0;
  EXPECT_EQ(FastCode::Pos("c", "abc"), 1003);
  EXPECT_EQ(gHostPosCalls, 1);
  ExpectRuntimeAnswersExceptPos();
  // Still 1, so none of the other routines went through the host's Pos.
  EXPECT_EQ(gHostPosCalls, 1);
  // The routines stay taken after the mapping is gone.
  Kalmora_FastCode_ModuleInitializer::Finalization();
  EXPECT_EQ(FastCode::Pos("c", "abc"), 1003);
}

TEST_F(FastCodeSharing, MappingWritableByOthersIsIgnored) {
  TKMFastCodeRecord record;
  record.Pos = &HostPos;
  // The record does offer HostPos, so accepting this mapping would show as a changed Pos.
  TLooseMapping loose(FastCodeName(), 0666, &record);
  ASSERT_TRUE(loose.Created());
  Kalmora_FastCode_ModuleInitializer::Initialization();
  EXPECT_EQ(FastCodeTable().Pos, &::Pos);
}

TEST_F(FastCodeSharing, NoMappingOrNilRecordKeepsEverything) {
  Kalmora_FastCode_ModuleInitializer::Initialization();
  EXPECT_EQ(FastCodeTable().Pos, &::Pos);
  TSharedMapping mapping;
  // Nothing is written after Create, so the stored address is null and there is no record to read.
  ASSERT_TRUE(mapping.Create(FastCodeName(), sizeof(void*)));  // holds nil
  Kalmora_FastCode_ModuleInitializer::Initialization();
  EXPECT_EQ(FastCodeTable().Pos, &::Pos);
}

TEST(FastCodeRecord, EveryFieldIsTakenWhenSet) {
  TKMFastCodeRecord all{};
  all.Move = [](const void*, void*, int64_t) {};
  all.StrLen = [](const char*) -> size_t { return 99; };
  all.StrToInt = [](std::string_view) -> int32_t { return -1; };
  // Only non-null fields are copied: StrLen now answers 99, while UpperCase, left null, keeps the
  // run-time's function.
  ApplyFastCodeRecord(all);
  EXPECT_EQ(FastCode::StrLen("x"), 99u);
  EXPECT_EQ(FastCode::StrToInt("5"), -1);
  EXPECT_EQ(FastCodeTable().Move, all.Move);
  EXPECT_EQ(FastCodeTable().UpperCase, &::UpperCase);
  // This test does not use the fixture, so it must reset the table itself or its stubs would stay
  // for later tests.
  ResetFastCodeTable();
  EXPECT_EQ(FastCode::StrLen("x"), 1u);
}

}  // namespace
