#include "platform/rtl/RtlBlockPool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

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

}  // namespace
