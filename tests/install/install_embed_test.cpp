// Installs the build into a temporary prefix, builds examples/embed against the installed
// package with CMake, runs it, and checks what it logged.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// GCC says so with __SANITIZE_*__, clang 14 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

int Shell(const std::string& Cmd) {
  int rc = std::system(Cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(InstallAndEmbed, AnApplicationBuildsAgainstTheInstalledPackageAndLogs) {
  if (kSanitized)
    GTEST_SKIP()
        << "the installed libraries carry the sanitizer; the plain example cannot load them";
  fs::path work = fs::temp_directory_path() / ("kmlog_install_" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "run");
  fs::path build = fs::path(KMLOG_BIN_DIR).parent_path();
  std::string log = (work / "steps.log").string();
  ASSERT_EQ(Shell("cmake --install '" + build.string() + "' --prefix '" +
                  (work / "prefix").string() + "' >'" + log + "' 2>&1"),
            0);
  ASSERT_EQ(Shell("cmake -S '" + std::string(KMLOG_SOURCE_DIR) + "/examples/embed' -B '" +
                  (work / "b").string() + "' -DCMAKE_PREFIX_PATH='" + (work / "prefix").string() +
                  "' >>'" + log + "' 2>&1 && cmake --build '" + (work / "b").string() + "' >>'" +
                  log + "' 2>&1"),
            0)
      << std::ifstream(log).rdbuf();
  ASSERT_EQ(Shell("'" + (work / "b/embed_example").string() + "' '" + (work / "run").string() +
                  "' >>'" + log + "' 2>&1"),
            0)
      << std::ifstream(log).rdbuf();
  std::stringstream text;
  text << std::ifstream(work / "run/embed.log").rdbuf();
  EXPECT_EQ(text.str(),
            "Info  served request 1 in 100 us\r\nInfo  served request 2 in 200 us\r\n"
            "Info  served request 3 in 300 us\r\nWarn  embedded and done\r\n");
  fs::remove_all(work);
}

}  // namespace
