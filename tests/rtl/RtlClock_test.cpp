// The record's clock against a simulated CLOCK_REALTIME and cycle counter: the millisecond is
// the clock's at every instant, over second edges and while the clock slews, and a step of the
// clock is followed within the anchor interval. No test touches the real clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlSysUtils.h"

namespace {

// Simulated time stands still during a call; the test moves it.
int64_t gRealtimeNs = 0;
uint64_t gTicks = 0;
int gRealtimeReads = 0;

int64_t gPreemptNs = 0;  // time that passes during the next clock read, then none

int64_t SimulatedRealtime() {
  ++gRealtimeReads;
  if (gPreemptNs) {
    gTicks += uint64_t(gPreemptNs * 5 / 2);
    gRealtimeNs += gPreemptNs;
    gPreemptNs = 0;
  }
  return gRealtimeNs;
}
uint64_t SimulatedTicks() {
  return gTicks;
}

class RecordClock : public ::testing::Test {
 protected:
  void SetUp() override {
    gRealtimeNs = kStart;
    gTicks = 1000;
    gRealtimeReads = 0;
    SetClockReadingsHook(&SimulatedRealtime, &SimulatedTicks);
  }
  void TearDown() override { SetClockReadingsHook(nullptr, nullptr); }

  // Moves both clocks on by Ns of the counter's time, the system clock at 1 + Slew of it.
  static void Advance(int64_t Ns, double Slew = 0) {
    gTicks += uint64_t(Ns * 5 / 2);  // 2.5 GHz
    gRealtimeNs += int64_t(double(Ns) * (1 + Slew));
  }
  // Whether RealNow gives the simulated clock's second and millisecond.
  static ::testing::AssertionResult Exact() {
    const TDateTime got = RealNow();
    const time_t secs = time_t(gRealtimeNs / 1000000000);
    tm local;
    localtime_r(&secs, &local);
    int h, m, s, ms;
    DecodeTime(got, h, m, s, ms);
    const int wantMs = int(gRealtimeNs % 1000000000 / 1000000);
    if (h == local.tm_hour && m == local.tm_min && s == local.tm_sec && ms == wantMs)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "at " << gRealtimeNs << " ns: " << h << ":" << m << ":" << s << "." << ms
           << ", the clock says " << local.tm_hour << ":" << local.tm_min << ":" << local.tm_sec
           << "." << wantMs;
  }
  static constexpr int64_t kStart = 1767225598'990'000'000;  // 10 ms before a second's end
};

struct TSlewCase {
  const char* Name;
  double Slew;  // the system clock's rate against the counter's, less 1
  int64_t StepNs;
};

class RecordClockSlew : public RecordClock, public ::testing::WithParamInterface<TSlewCase> {};

// Two seconds in small steps: every reading is the clock's millisecond, and most come from the
// counter alone.
TEST_P(RecordClockSlew, MillisecondIsTheClocksOverSecondEdges) {
  int calls = 0;
  for (int64_t t = 0; t < 2'000'000'000; t += GetParam().StepNs, ++calls) {
    ASSERT_TRUE(Exact());
    Advance(GetParam().StepNs, GetParam().Slew);
  }
  EXPECT_LT(gRealtimeReads, calls / 5);
}

INSTANTIATE_TEST_SUITE_P(Rates, RecordClockSlew,
                         ::testing::Values(TSlewCase{"Steady", 0, 3'001},
                                           TSlewCase{"SlewingFast", 500e-6, 3'001},
                                           TSlewCase{"SlewingSlow", -500e-6, 3'001},
                                           TSlewCase{"SparseCalls", 0, 997'003}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A step either way is followed within the anchor interval (10 ms), and exactly from then on.
TEST_F(RecordClock, StepIsFollowedWithinTheAnchorInterval) {
  for (int64_t step : {int64_t(-3600) * 1000000000, int64_t(86400) * 1000000000, int64_t(-7)}) {
    for (int i = 0; i < 20000; ++i) {  // 20 ms to settle the rate
      Advance(1'000);
      ASSERT_TRUE(Exact());
    }
    gRealtimeNs += step;
    int64_t sinceStep = 0;
    for (; sinceStep < 10'000'000; sinceStep += 1'000) Advance(1'000), RealNow();
    for (int i = 0; i < 20000; ++i) {
      Advance(1'000);
      ASSERT_TRUE(Exact()) << "step " << step;
    }
  }
}

// A thread preempted between its counter read and its clock read anchors nothing from that
// pair: the readings after it are still the clock's.
TEST_F(RecordClock, PreemptionInsideAnAnchorIsNotTrusted) {
  for (int64_t wait : {int64_t(3'000'000), int64_t(40'000), int64_t(9'999'000)}) {
    for (int i = 0; i < 20000; ++i) {  // 20 ms to settle the rate
      Advance(1'000);
      ASSERT_TRUE(Exact());
    }
    Advance(10'000'000);  // the next reading anchors
    gPreemptNs = wait;
    ASSERT_TRUE(Exact()) << "wait " << wait;
    for (int i = 0; i < 20000; ++i) {
      Advance(1'000);
      ASSERT_TRUE(Exact()) << "wait " << wait << ", " << i << " us after";
    }
  }
}

// Without a counter every reading is the clock's own.
TEST_F(RecordClock, WithoutACounterReadsTheClockEachTime) {
  SetClockReadingsHook(&SimulatedRealtime, nullptr);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(Exact());
    Advance(997);
  }
  EXPECT_EQ(gRealtimeReads, 3000);
}

// The system's clock: the millisecond lies between two CLOCK_REALTIME reads around the call.
TEST(RecordClockSystem, WithinTheClockReadsAroundTheCall) {
  for (int i = 0; i < 100000; ++i) {
    timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    const TDateTime got = RealNow();
    clock_gettime(CLOCK_REALTIME, &after);
    int h, m, s, ms;
    DecodeTime(got, h, m, s, ms);
    const int lo = int(before.tv_nsec / 1000000), hi = int(after.tv_nsec / 1000000);
    if (before.tv_sec != after.tv_sec || lo != hi) continue;  // an edge fell in between
    ASSERT_EQ(ms, lo);
  }
}

}  // namespace
