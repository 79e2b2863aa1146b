#include "platform/rtl/RtlOS.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// The holder re-enters; another thread neither enters nor counts as the holder until the
// last Leave.
TEST(CriticalSection, ReentrantForItsHolderAndClosedToOthers) {
  TRtlCriticalSection section;
  EXPECT_FALSE(section.HeldByCurrentThread());
  section.Enter();
  ASSERT_TRUE(section.TryEnter());
  EXPECT_TRUE(section.HeldByCurrentThread());
  bool otherEntered = true, otherHeld = true;
  std::thread([&] {
    otherEntered = section.TryEnter();
    otherHeld = section.HeldByCurrentThread();
  }).join();
  EXPECT_FALSE(otherEntered);
  EXPECT_FALSE(otherHeld);
  section.Leave();
  EXPECT_TRUE(section.HeldByCurrentThread());
  section.Leave();
  EXPECT_FALSE(section.HeldByCurrentThread());
  std::thread([&] {
    otherEntered = section.TryEnter();
    otherHeld = section.HeldByCurrentThread();
    if (otherEntered) section.Leave();
  }).join();
  EXPECT_TRUE(otherEntered);
  EXPECT_TRUE(otherHeld);
}

// Every thread waits its turn: the counter is written only under the section.
TEST(CriticalSection, SerialisesThreads) {
  TRtlCriticalSection section;
  int counter = 0;
  std::atomic<bool> inside{false}, overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        section.Enter();
        if (inside.exchange(true)) overlapped = true;
        ++counter;
        inside = false;
        section.Leave();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, 8000);
}

// Ids are the thread's own, stable, and never 0; record sequences never repeat across threads.
TEST(ThreadIds, OwnStableAndSequencesUnique) {
  const uint32_t mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  uint32_t other = 0;
  std::vector<uint64_t> theirs;
  std::thread([&] {
    other = GetCurrentThreadId();
    for (int i = 0; i < 3000; ++i) theirs.push_back(NextRecordSequence());
  }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
  std::vector<uint64_t> all = theirs;
  for (int i = 0; i < 3000; ++i) all.push_back(NextRecordSequence());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
