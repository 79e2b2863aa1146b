// Every way an application ends keeps what was accepted with both modules loaded: the same
// records through the logging module's file appender and the sinks module's rolling appender.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/HttpTestServers.h"

namespace {

namespace fs = std::filesystem;

// Whole lines in File and in its older files (File.1, File.2, ...).
long Lines(const fs::path& File) {
  long n = 0;
  for (int i = 0;; ++i) {
    const fs::path name = i == 0 ? File : fs::path(File.string() + "." + std::to_string(i));
    if (!fs::exists(name)) {
      if (i > 0) break;
      continue;
    }
    std::ifstream in(name, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      EXPECT_FALSE(line.empty() || line.back() != '\r') << "torn line in " << name;
      ++n;
    }
  }
  return n;
}

class SinksEndings : public ::testing::TestWithParam<const char*> {};

TEST_P(SinksEndings, KeepEveryAcceptedRecordInBothModulesFiles) {
  TTempDir dir("kmsinks-endings");
  TChildResult r = RunChildProcess(
      KMLOG_BIN_DIR "/KMLogEndings",
      {"--module=" KMLOG_MODULE_PATH, "--sinks=" KMLOG_SINKS_MODULE_PATH, "--dir=" + dir.Path(),
       std::string("--ending=") + GetParam(), "--threads=4", "--records=5000"});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  auto values = ParseKeyValues(r.Output);
  ASSERT_TRUE(values.count("accepted")) << r.Output;
  const long accepted = std::stol(values["accepted"]);
  EXPECT_EQ(Lines(fs::path(dir.Path()) / "endings.log"), accepted);
  EXPECT_EQ(Lines(fs::path(dir.Path()) / "endings-rolling.log"), accepted);
  EXPECT_TRUE(fs::exists(fs::path(dir.Path()) / "endings-rolling.log.1")) << "never rolled";
  if (values.count("deferred")) {
    EXPECT_EQ(values["deferred"], "0") << "a module never unloaded";
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, SinksEndings,
                         ::testing::Values("release", "stop_held", "unload_held", "exit", "static",
                                           "outlive"),
                         [](const auto& Info) { return std::string(Info.param); });

}  // namespace
