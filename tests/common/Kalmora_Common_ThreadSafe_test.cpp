#include "common/Kalmora_Common_ThreadSafe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A reader keeps the value it took, and may publish while it holds it.
TEST(Published, HeldValueOutlivesItsReplacement) {
  TPublished<std::string> value("first");
  auto held = value.Load();
  value.Store("second");
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(*value.Load(), "second");
}

// However many readers hold it at once (more than the slots, so some are counted), a replaced
// value lives until the last of them lets go, and goes then, not at the next publish.
TEST(Published, ReplacedValueGoesWithItsLastReader) {
  for (int readers : {1, 3, 20}) {
    auto first = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = first;
    TPublished<std::shared_ptr<int>> value(std::move(first));
    {
      std::vector<TPublished<std::shared_ptr<int>>::THold> held;
      for (int i = 0; i < readers; ++i) held.push_back(value.Load());
      value.Store(std::make_shared<int>(2));
      for (const auto& h : held) EXPECT_EQ(**h, 1) << readers;
      EXPECT_EQ(**value.Load(), 2);
    }
    EXPECT_TRUE(watch.expired()) << readers;
  }
}

TEST(Published, ReadersAndWritersAtOnce) {
  TPublished<std::vector<int>> value(std::vector<int>(64, 0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto held = value.Load();
        // Every value is published whole: all its elements are equal.
        for (int v : *held) ASSERT_EQ(v, held->front());
      }
    });
  }
  for (int round = 1; round <= 2000; ++round) value.Store(std::vector<int>(64, round));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(value.Load()->front(), 2000);
}

}  // namespace
