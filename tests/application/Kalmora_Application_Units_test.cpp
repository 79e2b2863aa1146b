/*
 * Checks the start counter that guards each module unit, and the order of the unit list. A start
 * lowers the counter and a stop raises it; the unit's start step runs when the counter reaches -1
 * and its stop step when it returns to 0. The first tests use local units, while the later ones
 * use the real list, whose counters are shared by the whole process. Each test on that list must
 * therefore balance its starts and stops.
 */
#include "application/Kalmora_Application_Units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/Kalmora_Application_SharedData.h"

namespace {

int gStarts = 0;
int gStops = 0;
void CountStart() {
  ++gStarts;
}
void CountStop() {
  ++gStops;
}
void Throw() {
  throw 1;
}

TEST(UnitCounter, StartTwiceRunsOnceAndTheSecondStopFinalizes) {
  gStarts = gStops = 0;
  TModuleUnit unit{"Probe", &CountStart, &CountStop};
  EXPECT_TRUE(StartUnit(unit));
  EXPECT_FALSE(StartUnit(unit));
  EXPECT_EQ(gStarts, 1);
  // Two starts take the counter from 0 to -1 to -2. The first stop brings it to -1 and runs
  // nothing; the second reaches 0 and runs the stop step.
  EXPECT_EQ(unit.StartCount, -2);
  EXPECT_FALSE(StopUnit(unit));
  EXPECT_EQ(gStops, 0);
  EXPECT_TRUE(StopUnit(unit));
  EXPECT_EQ(gStops, 1);
  EXPECT_EQ(unit.StartCount, 0);
}

TEST(UnitCounter, StopWithoutStartRunsNothing) {
  gStops = 0;
  TModuleUnit unit{"Probe", &CountStart, &CountStop};
  EXPECT_FALSE(StopUnit(unit));
  EXPECT_EQ(gStops, 0);
  // The counter moves even though nothing ran: it goes from 0 to 1, past the value at which the
  // stop step would run.
  EXPECT_EQ(unit.StartCount, 1);
}

TEST(UnitCounter, MissingStepsAreNothing) {
  TModuleUnit unit{"Empty", nullptr, nullptr};
  EXPECT_TRUE(StartUnit(unit));
  EXPECT_TRUE(StopUnit(unit));
}

TEST(UnitCounter, ExceptionOfTheBodyReachesTheCaller) {
  TModuleUnit unit{"Failing", &Throw, &Throw};
  EXPECT_THROW(StartUnit(unit), int);
  // The counter is changed before the body runs and is not rolled back when the body throws. The
  // unit thus counts as started, and the stop below still runs its step.
  EXPECT_EQ(unit.StartCount, -1);
  EXPECT_THROW(StopUnit(unit), int);
  EXPECT_EQ(unit.StartCount, 0);
}

TEST(UnitList, StartsInDependencyOrder) {
  std::vector<std::string> names;
  for (const TModuleUnit& unit : ModuleUnits()) names.push_back(unit.Name);
  const std::vector<std::string> first{
      "Kalmora_Application_SharedData", "Kalmora_Application_MemoryManagerInitializer",
      "Kalmora_FastCode_ModuleInitializer", "Kalmora_Utils_DebugTrace",
      "Kalmora_Application_ModuleInitializer"};
  // Guards the next line, which would step past the end of a shorter list.
  ASSERT_GE(names.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + first.size()), first);
  const std::vector<std::string> classes{
      "Kalmora_Log_LoggerImpl",    "Kalmora_Log_SimpleLayout",    "Kalmora_Log_FileAppender",
      "Kalmora_Log_PatternLayout", "Kalmora_Log_ConsoleAppender", "Kalmora_Log_CoreLibLogAdapter",
      "Kalmora_Log_HttpAppender",  "Kalmora_Log_JSONLayout",      "Kalmora_Log_DBLogAdapter"};
  size_t next = 0;
  // Units may be missing from the list, but those present must follow the order above, because
  // next only moves forward. If PatternLayout (3) came before SimpleLayout (1), the search would
  // go on from 4, reach the end at 9 and fail. A name not in the list fails the same way.
  for (size_t i = first.size(); i < names.size(); ++i) {
    while (next < classes.size() && classes[next] != names[i]) ++next;
    ASSERT_LT(next, classes.size()) << names[i] << " is out of order";
    ++next;
  }
}

// A real unit's step run twice: the module initializer reports its finalization to the host
// only on the shutdown call that brings its counter back to 0.
int gFinalized = 0;
TKMModuleStartupRecord gStartup{nullptr, [](HMODULE) { ++gFinalized; }};
TKMHostRecord gHost{
    [](uintptr_t Kind, uintptr_t, uintptr_t) -> void* { return Kind == 2 ? &gStartup : nullptr; }};

TEST(UnitList, RealUnitStartedTwiceFinalizesOnTheSecondStop) {
  SetHostRecordForTesting(&gHost);
  const char* name = "Kalmora_Application_ModuleInitializer";
  EXPECT_TRUE(StartModuleUnit(name));
  EXPECT_FALSE(StartModuleUnit(name));
  EXPECT_FALSE(StopModuleUnit(name));
  // The unit is still held by the other start, so the host must not be told yet.
  EXPECT_EQ(gFinalized, 0);
  EXPECT_TRUE(StopModuleUnit(name));
  EXPECT_EQ(gFinalized, 1);
  SetHostRecordForTesting(nullptr);
}

TEST(UnitList, UnknownNameRunsNothing) {
  EXPECT_FALSE(StartModuleUnit("Kalmora_Nothing"));
  EXPECT_FALSE(StopModuleUnit("Kalmora_Nothing"));
}

TEST(UnitList, WalksStartAndStopEveryUnit) {
  StartModuleUnits();
  // Expecting exactly -1 relies on the counters being 0 beforehand, so an unbalanced start in an
  // earlier test would show up here.
  for (const TModuleUnit& unit : ModuleUnits()) EXPECT_EQ(unit.StartCount, -1) << unit.Name;
  StopModuleUnits();
  for (const TModuleUnit& unit : ModuleUnits()) EXPECT_EQ(unit.StartCount, 0) << unit.Name;
}

}  // namespace
