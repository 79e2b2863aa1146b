// The installed package as an application developer meets it: installed into a prefix that is
// then moved, and packed as .deb files that are unpacked into a scratch root. Each time
// examples/embed is built against it with CMake (the README's lines, nothing else) and with
// pkg-config under a later standard, run, and its log checked.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/Sanitizers.h"

namespace fs = std::filesystem;

namespace {

std::string Quote(const fs::path& P) {
  return "'" + P.string() + "'";
}

std::string ReadText(const fs::path& P) {
  std::stringstream text;
  text << std::ifstream(P).rdbuf();
  return text.str();
}

// A scratch folder with a log of every command run in it.
class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized)
      GTEST_SKIP()
          << "the installed libraries carry the sanitizer; a plain program cannot load them";
    FWork = fs::temp_directory_path() /
            ("kmlog_install_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FWork);
    fs::create_directories(FWork);
  }
  void TearDown() override {
    if (!FWork.empty() && !HasFailure()) fs::remove_all(FWork);
  }

  // Runs Cmd with its output in the log; on failure the log is part of the message.
  void Run(const std::string& Cmd) {
    const fs::path log = FWork / "steps.log";
    std::ofstream(log, std::ios::app) << "$ " << Cmd << "\n";
    int rc = std::system(("(" + Cmd + ") >>" + Quote(log) + " 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << ReadText(log);
  }
  std::string Output(const std::string& Cmd) {
    const fs::path out = FWork / "output.txt";
    Run(Cmd + " >" + Quote(out));
    std::string text = ReadText(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Builds examples/embed against the tree at Prefix both ways and runs each program.
  void BuildAndRunEmbed(const fs::path& Prefix) {
    const fs::path example = fs::path(KMLOG_SOURCE_DIR) / "examples/embed";
    const fs::path cmakeBuild = FWork / "cmake-build";
    ASSERT_NO_FATAL_FAILURE(Run("cmake -S " + Quote(example) + " -B " + Quote(cmakeBuild) +
                                " -DCMAKE_CXX_COMPILER=" + Quote(KMLOG_CXX_COMPILER) +
                                " -DCMAKE_PREFIX_PATH=" + Quote(Prefix) + " && cmake --build " +
                                Quote(cmakeBuild)));
    ASSERT_NO_FATAL_FAILURE(RunAndCheck(cmakeBuild / "embed_example", "cmake-run"));

    const std::string pc = "PKG_CONFIG_PATH=" + Quote(PkgConfigDir(Prefix)) + " pkg-config ";
    EXPECT_TRUE(fs::exists(Output(pc + "--variable=module kmlog")));
    // The standard is the consumer's choice: the flags carry none, and a later one builds.
    const std::string cflags = Output(pc + "--cflags kmlog");
    EXPECT_EQ(cflags.find("-std"), std::string::npos) << cflags;
    EXPECT_EQ(Output(pc + "--print-requires kmlog"), "fmt");
    ASSERT_NO_FATAL_FAILURE(Run(std::string(KMLOG_CXX_COMPILER) + " " + LatestStandard() + " -o " +
                                Quote(FWork / "embed_pc") + " " + Quote(example / "main.cpp") +
                                " $(" + pc + "--cflags --libs kmlog) -Wl,-rpath,$(" + pc +
                                "--variable=libdir kmlog)"));
    ASSERT_NO_FATAL_FAILURE(RunAndCheck(FWork / "embed_pc", "pc-run"));
  }

  // kmhost finds its libraries and the module inside the tree, wherever the tree is.
  void CheckKmhost(const fs::path& Prefix) {
    const std::string classes = Output(Quote(Prefix / "bin/kmhost") + " classes");
    EXPECT_NE(classes.find("TLogger\n  unit: Kalmora_Log_LoggerImpl"), std::string::npos)
        << classes;
  }

  void RunAndCheck(const fs::path& Program, const std::string& RunDir) {
    fs::create_directories(FWork / RunDir);
    ASSERT_NO_FATAL_FAILURE(Run(Quote(Program) + " " + Quote(FWork / RunDir)));
    EXPECT_EQ(ReadText(FWork / RunDir / "embed.log"),
              "Info  served request 1 in 100 us\r\nInfo  served request 2 in 200 us\r\n"
              "Info  served request 3 in 300 us\r\nError request 4 failed\r\n"
              "Warn  embedded and done\r\n");
    EXPECT_EQ(ReadText(FWork / RunDir / "errors.log"),
              "Error request 4 failed [std::runtime_error: disk full]\r\n");
  }

  // The two .deb files packed from the build tree as ./dev package packs them.
  void Pack(fs::path& Runtime, fs::path& Dev) {
    const fs::path out = FWork / "packages";
    ASSERT_NO_FATAL_FAILURE(
        Run("cpack --config " + Quote(FBuild / "CPackConfig.cmake") + " -B " + Quote(out)));
    const std::string arch = Output("dpkg --print-architecture");
    Runtime = out / ("kmlog_" KMLOG_VERSION "_" + arch + ".deb");
    Dev = out / ("kmlog-dev_" KMLOG_VERSION "_" + arch + ".deb");
  }

  // -std=c++23, or its earlier spelling where the compiler (clang 14) has only that.
  std::string LatestStandard() {
    const std::string probe = std::string(KMLOG_CXX_COMPILER) + " -std=c++23 -x c++ -E /dev/null";
    return std::system((probe + " >/dev/null 2>&1").c_str()) == 0 ? "-std=c++23" : "-std=c++2b";
  }

  static fs::path PkgConfigDir(const fs::path& Prefix) {
    for (const auto& entry : fs::recursive_directory_iterator(Prefix))
      if (entry.path().filename() == "kmlog.pc") return entry.path().parent_path();
    return Prefix;
  }

  const fs::path FBuild = fs::path(KMLOG_BIN_DIR).parent_path();
  fs::path FWork;
};

TEST_F(InstalledPackage, AMovedPrefixStillBuildsAndFindsTheModule) {
  ASSERT_NO_FATAL_FAILURE(
      Run("cmake --install " + Quote(FBuild) + " --prefix " + Quote(FWork / "prefix")));
  fs::rename(FWork / "prefix", FWork / "moved");
  BuildAndRunEmbed(FWork / "moved");
  CheckKmhost(FWork / "moved");
}

TEST_F(InstalledPackage, TheDebianPackagesUnpackedAnywhereBuildAndRun) {
  fs::path runtime, dev;
  ASSERT_NO_FATAL_FAILURE(Pack(runtime, dev));
  const std::string devDepends = Output("dpkg-deb -f " + Quote(dev) + " Depends");
  EXPECT_NE(devDepends.find("kmlog (= " KMLOG_VERSION ")"), std::string::npos) << devDepends;
  EXPECT_NE(devDepends.find("libfmt-dev (>= 9)"), std::string::npos) << devDepends;
  const std::string depends = Output("dpkg-deb -f " + Quote(runtime) + " Depends");
  for (const char* lib : {"libc6", "libstdc++6", "libcurl4", "libsqlite3-0"})
    EXPECT_NE(depends.find(lib), std::string::npos) << depends;
  EXPECT_EQ(depends.find("kmlog"), std::string::npos) << depends;

  const fs::path root = FWork / "root";
  ASSERT_NO_FATAL_FAILURE(Run("dpkg-deb -x " + Quote(runtime) + " " + Quote(root) +
                              " && dpkg-deb -x " + Quote(dev) + " " + Quote(root)));
  const std::string runtimeFiles = Output("dpkg-deb -c " + Quote(runtime));
  for (const char* file :
       {"/libKMrtl.so.1 -> ", "/libKMHost.so.1 -> ", "/kmlog/libKMLog.so", "/bin/kmhost"})
    EXPECT_NE(runtimeFiles.find(file), std::string::npos) << file;
  EXPECT_EQ(runtimeFiles.find("/libKMHost.so "), std::string::npos) << "link belongs in -dev";
  BuildAndRunEmbed(root / "usr");
  CheckKmhost(root / "usr");
}

// What an archive checks: lintian finds no error and no warning that the packages do not
// override with a reason; the library cache is left to dpkg's trigger.
TEST_F(InstalledPackage, LintianFindsNothingToFixInTheDebianPackages) {
  fs::path runtime, dev;
  ASSERT_NO_FATAL_FAILURE(Pack(runtime, dev));
  // This build tree installs under /usr/local, so its libraries and kmlog.pc go to lib/ where
  // ./dev package (prefix /usr) puts them in lib/<triplet>; only that layout makes lintian say
  // that kmlog.pc is not found when cross-compiling.
  const std::string report = "\n" + Output(
                                        "lintian --fail-on error,warning --suppress-tags "
                                        "pkg-config-unavailable-for-cross-compilation " +
                                        Quote(runtime) + " " + Quote(dev));
  EXPECT_EQ(report.find("\nE: "), std::string::npos) << report;
  EXPECT_EQ(report.find("\nW: "), std::string::npos) << report;
  const fs::path control = FWork / "control";
  ASSERT_NO_FATAL_FAILURE(Run("dpkg-deb -e " + Quote(runtime) + " " + Quote(control)));
  EXPECT_EQ(ReadText(control / "triggers"), "activate-noawait ldconfig\n");
  EXPECT_FALSE(fs::exists(control / "postinst"));
  EXPECT_FALSE(fs::exists(control / "postrm"));
  const std::string files = Output("dpkg-deb -c " + Quote(runtime));
  for (const char* file : {"/share/man/man1/kmhost.1.gz", "/share/doc/kmlog/copyright",
                           "/share/doc/kmlog/changelog.gz"})
    EXPECT_NE(files.find(file), std::string::npos) << file;
}

}  // namespace
