// Every way an application ends keeps what the module accepted: each ending runs as a real
// process that logs from several threads through an asynchronous logger into one file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;

// Name serves as the child's --ending value, as part of the directory name and as the test name,
// so it may hold nothing but letters, digits and underscores. Extra is one more argument for the
// child, or empty for none.
struct TEnding {
  const char* Name;
  const char* Extra;
};

class Endings : public ::testing::TestWithParam<TEnding> {
 protected:
  void SetUp() override {
    // Process id and ending together give each case its own directory, so cases run in parallel do
    // not write into the same log.
    FDir = fs::temp_directory_path() /
           ("kmlog-endings-" + std::to_string(getpid()) + "-" + GetParam().Name);
    // Lines are counted, so a log left by an earlier run would spoil the sum.
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }

  TChildResult Run(const std::string& Ending, const std::string& Extra = "") {
    std::vector<std::string> args = {"--module=" KMLOG_MODULE_PATH, "--dir=" + FDir.string(),
                                     "--ending=" + Ending, "--threads=4", "--records=20000"};
    if (!Extra.empty()) args.push_back(Extra);
    return RunChildProcess(KMLOG_BIN_DIR "/KMLogEndings", args);
  }
  // Counts the lines of the log. Binary mode keeps the '\r' of each "\r\n" while getline removes
  // the '\n', so a whole line arrives ending in '\r'. A line without it was cut or mixed with
  // another, and fails the test but is still counted.
  long Lines() {
    std::ifstream in(FDir / "endings.log", std::ios::binary);
    long n = 0;
    for (std::string line; std::getline(in, line);) {
      EXPECT_FALSE(line.empty() || line.back() != '\r') << "torn line: " << line;
      ++n;
    }
    return n;
  }
  fs::path FDir;
};

TEST_P(Endings, DeliverEveryAcceptedRecord) {
  TChildResult r = Run(GetParam().Name, GetParam().Extra);
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  auto values = ParseKeyValues(r.Output);
  ASSERT_TRUE(values.count("accepted")) << r.Output;
  // A child that prints no "dropped" value is taken to have dropped nothing.
  const long dropped = values.count("dropped") ? std::stol(values["dropped"]) : 0;
  // Accepted records must be either in the file or reported as dropped: with 100 accepted and 3
  // dropped, 97 lines are expected.
  EXPECT_EQ(Lines() + dropped, std::stol(values["accepted"]));
  if (values.count("deferred")) {
    EXPECT_EQ(values["deferred"], "0") << "module never unloaded";
  }
  // Losses are allowed just for a case with an extra argument, which here is the deadline of 0;
  // the other endings must write everything they accepted.
  if (std::string(GetParam().Extra).empty()) {
    EXPECT_EQ(dropped, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Host, Endings,
                         ::testing::Values(TEnding{"release", ""}, TEnding{"stop_held", ""},
                                           TEnding{"unload_held", ""}, TEnding{"exit", ""},
                                           TEnding{"static", ""}, TEnding{"outlive", ""},
                                           TEnding{"deadline", "--deadline=0"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
