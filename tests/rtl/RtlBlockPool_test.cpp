#include "platform/rtl/RtlBlockPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "platform/rtl/RtlSystem.h"

namespace {

std::vector<void*> Take(size_t Count, size_t Size) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < Count; ++i) blocks.push_back(PoolGetMem(Size));
  return blocks;
}

// What a drain frees comes back to the thread that builds: the same blocks, not new ones.
TEST(BlockPool, BlocksFreedByAGivingThreadAreReusedByTheBuildingOne) {
  constexpr size_t kSize = 200;
  std::vector<void*> built = Take(64, kSize);
  const std::set<void*> first(built.begin(), built.end());
  std::thread drain([&] {
    PoolGiveFreedBlocks(true);
    for (void* b : built) PoolFreeMem(b, kSize);
    PoolGiveFreedBlocks(false);
  });
  drain.join();
  // Any size of the same class takes them.
  std::vector<void*> again = Take(64, kSize - 4);
  for (void* b : again) EXPECT_TRUE(first.count(b)) << b;
  for (void* b : again) PoolFreeMem(b, kSize - 4);
}

TEST(BlockPool, ALargeBlockIsTheManagersOwnAndAThreadsCacheOutlivesNothing) {
  void* large = PoolGetMem(kPoolMaxSize + 1);
  static_cast<char*>(large)[kPoolMaxSize] = 'x';
  PoolFreeMem(large, kPoolMaxSize + 1);
  // Blocks left in a thread's cache go back when the thread ends (a leak checker sees any
  // that do not), and a trim frees the shared lists beyond their reserve.
  std::thread builder([] {
    for (void* b : Take(5000, 48)) PoolFreeMem(b, 48);
  });
  builder.join();
  PoolTrim();
  PoolFreeMem(nullptr, 48);
}

// A host's manager that counts the blocks it has out.
std::atomic<int> gCountedLive{0};
void* CountedGet(size_t Size) {
  ++gCountedLive;
  return std::malloc(Size);
}
int CountedFree(void* P) {
  --gCountedLive;
  std::free(P);
  return 0;
}
void* CountedRealloc(void* P, size_t Size) {
  return std::realloc(P, Size);
}

// Kept blocks belong to the manager that allocated them: once another is current they go back
// to it, and the pool hands out only the new one's.
TEST(BlockPool, AChangeOfMemoryManagerGivesTheKeptBlocksBack) {
  TMemoryManager saved;
  GetMemoryManager(saved);
  gCountedLive = 0;
  SetMemoryManager({&CountedGet, &CountedFree, &CountedRealloc});
  std::vector<void*> shared = Take(8, 100);
  std::vector<void*> cached = Take(8, 300);
  std::thread drain([&] {
    PoolGiveFreedBlocks(true);
    for (void* b : shared) PoolFreeMem(b, 100);
    PoolGiveFreedBlocks(false);
  });
  drain.join();
  for (void* b : cached) PoolFreeMem(b, 300);  // into this thread's cache
  EXPECT_EQ(gCountedLive, 16);
  SetMemoryManager(saved);
  EXPECT_EQ(gCountedLive, 8);  // the shared list's, at once
  void* fresh = PoolGetMem(300);
  EXPECT_EQ(gCountedLive, 0);  // the cache's, as it was met
  EXPECT_TRUE(IsCurrentManagersBlock(fresh));
  PoolFreeMem(fresh, 300);
}

}  // namespace
