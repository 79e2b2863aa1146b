/*
 * Reopens a spool whose file was cut short by one byte and checks that the whole entry before the
 * cut is still served while the cut one is dropped.
 */
#include "log/appenders/Kalmora_Log_HttpSpool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/HttpTestServers.h"

namespace {

class HttpSpoolTest : public ::testing::Test {
 protected:
  std::string Spool() const { return FDir.Path() + "/spool"; }
  TTempDir FDir{"kmlog-spool"};
};

TEST_F(HttpSpoolTest, ATornEntryAtTheEndIsIgnored) {
  std::string why;
  {
    auto spool = THttpSpool::Open(Spool(), why);
    ASSERT_TRUE(spool) << why;
    ASSERT_TRUE(spool->Append({"application/json", "one", 1}, 1 << 20));
    ASSERT_TRUE(spool->Append({"application/json", "two", 1}, 1 << 20));
  }
  // The block above has already destroyed the first spool. Cutting one byte leaves "two"
  // incomplete and "one", written before it, whole.
  for (const auto& entry : std::filesystem::directory_iterator(Spool()))
    if (entry.path().extension() == ".kms")
      std::filesystem::resize_file(entry.path(), entry.file_size() - 1);
  auto spool = THttpSpool::Open(Spool(), why);
  ASSERT_TRUE(spool) << why;
  THttpSpool::TEntry e;
  ASSERT_TRUE(spool->Front(e));
  EXPECT_EQ(e.Body, "one");
  spool->PopFront();
  EXPECT_FALSE(spool->Front(e));
  EXPECT_TRUE(spool->Empty());
}

}  // namespace
