/*
 * Checks the trace unit's helpers for class names, command-line switches, control bytes, freeing
 * and module names, then its trace when switched off. The table-driven tests feed rows of a case
 * struct through a parameterised fixture, and a row's Name becomes the test's suffix. The freeing
 * tests share two globals that a destructor reads and writes. The module tests load copies of a
 * small shared library and go through the process-wide name cache, so an answer kept by one test
 * can still be there in the next.
 */
#include "utils/Kalmora_Utils_DebugTrace.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlSysUtils.h"
#include "platform/rtl/RtlTypInfo.h"

namespace {

// Built by hand with static storage, so its address lies in the test executable's image; the
// module tests rely on that to get the executable's name for it.
const TClassInfo kWithUnit{
    "TLogger", TObject::StaticClass(), "Kalmora_Log_LoggerImpl", nullptr, {}, {}, {}};
const TClassInfo kWithoutUnit{"TPlain", TObject::StaticClass(), "", nullptr, {}, {}, {}};

struct TClassNameCase {
  const char* Name;
  TClass Class;
  const char* Unit;
  const char* Qualified;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
  // struct's raw bytes.
  friend void PrintTo(const TClassNameCase& C, std::ostream* Os) { *Os << C.Name; }
};

class DebugTraceClassNames : public ::testing::TestWithParam<TClassNameCase> {};

TEST_P(DebugTraceClassNames, UnitAndQualifiedName) {
  EXPECT_EQ(ClassUnitName(GetParam().Class), GetParam().Unit);
  EXPECT_EQ(QualifiedClassName(GetParam().Class), GetParam().Qualified);
}

// The null class must give empty texts rather than be dereferenced. The names passed on here must
// be unique within the suite and consist of letters, digits or underscores, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(
    Classes, DebugTraceClassNames,
    ::testing::Values(TClassNameCase{"WithUnit", &kWithUnit, "Kalmora_Log_LoggerImpl",
                                     "Kalmora_Log_LoggerImpl.TLogger"},
                      TClassNameCase{"WithoutUnit", &kWithoutUnit, "", "TPlain"},
                      TClassNameCase{"None", nullptr, "", ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct TSwitchCase {
  const char* Name;
  const char* Arg;
  const char* Switch;
  bool Matches;
  friend void PrintTo(const TSwitchCase& C, std::ostream* Os) { *Os << C.Name; }
};

class DebugTraceSwitch : public ::testing::TestWithParam<TSwitchCase> {};

TEST_P(DebugTraceSwitch, DashOrSlashThenTheNameInAnyCase) {
  EXPECT_EQ(IsCmdLineSwitch(GetParam().Arg, GetParam().Switch), GetParam().Matches);
}

// One leading character is dropped and the whole remainder compared: "--debug" leaves "-debug" and
// "-debug=1" leaves "debug=1", and neither equals "DEBUG". "-" and "" fail earlier, on the minimum
// length of two.
INSTANTIATE_TEST_SUITE_P(Arguments, DebugTraceSwitch,
                         ::testing::Values(TSwitchCase{"DashLower", "-debug", "DEBUG", true},
                                           TSwitchCase{"SlashUpper", "/DEBUG", "DEBUG", true},
                                           TSwitchCase{"DashMixed", "-Debug", "DEBUG", true},
                                           TSwitchCase{"SwitchGivenInLowerCase", "/DEBUG", "debug",
                                                       true},
                                           TSwitchCase{"BareWord", "DEBUG", "DEBUG", false},
                                           TSwitchCase{"DoubleDash", "--debug", "DEBUG", false},
                                           TSwitchCase{"Longer", "-debugger", "DEBUG", false},
                                           TSwitchCase{"Shorter", "-debu", "DEBUG", false},
                                           TSwitchCase{"WithValue", "-debug=1", "DEBUG", false},
                                           TSwitchCase{"DashAlone", "-", "DEBUG", false},
                                           TSwitchCase{"Empty", "", "DEBUG", false},
                                           TSwitchCase{"Backslash", "\\debug", "DEBUG", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(DebugTraceSwitchInProcess, ProgramNameIsNotAnArgument) {
  // The test program's own name never counts, nor do arguments it was not given.
  EXPECT_FALSE(HasCmdLineSwitch(ExtractFileName(ParamStr(0))));
  // Holds as long as the test program itself is run without -DEBUG or /DEBUG.
  EXPECT_FALSE(HasCmdLineSwitch("DEBUG"));
}

struct TEscapeCase {
  const char* Name;
  std::string In;
  std::string Out;
  friend void PrintTo(const TEscapeCase& C, std::ostream* Os) { *Os << C.Name; }
};

class DebugTraceEscape : public ::testing::TestWithParam<TEscapeCase> {};

TEST_P(DebugTraceEscape, ControlBytesOfTheCommandLine) {
  EXPECT_EQ(EscapedControls(GetParam().In), GetParam().Out);
}

// The control-byte row passes the length 4 because a plain C string would end at its zero byte.
// Other control bytes become two hex digits, high half first: 0x1B gives 1 and then B. Bytes from
// 0x80 up pass unchanged, which keeps UTF-8 text whole.
INSTANTIATE_TEST_SUITE_P(Bytes, DebugTraceEscape,
                         ::testing::Values(TEscapeCase{"Plain", "prog -debug /x", "prog -debug /x"},
                                           TEscapeCase{"CrLf", "a\r\nb", "a\\r\\nb"},
                                           TEscapeCase{"Tab", "a\tb", "a\\tb"},
                                           TEscapeCase{"OtherControls",
                                                       std::string("\x01\x1B\x7F\0", 4),
                                                       "\\x01\\x1B\\x7F\\x00"},
                                           TEscapeCase{"HighBytesKept", "\xC3\xA4", "\xC3\xA4"},
                                           TEscapeCase{"BackslashKept", "C:\\x", "C:\\x"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Must point at a live variable before a TWatched is freed, because the destructor dereferences
// it.
TObject** gWatched = nullptr;
bool gClearedBeforeFree = false;

class TWatched : public TObject {
 public:
  // Runs while the object is being freed, so it records what the watched variable held at that
  // very moment; a check after the call could not tell the order.
  ~TWatched() override { gClearedBeforeFree = *gWatched == nullptr; }
};

TEST(DebugTraceFreeObjectAndClear, ClearsTheVariableBeforeFreeing) {
  TObject* obj = NewObject<TWatched>();
  gWatched = &obj;
  FreeObjectAndClear(obj);
  EXPECT_EQ(obj, nullptr);
  EXPECT_TRUE(gClearedBeforeFree);
  FreeObjectAndClear(obj);  // none: nothing
  EXPECT_EQ(obj, nullptr);
}

// A TWatched* cannot bind to TObject*&, so this call picks the template, whereas the test above
// goes through the plain overload.
TEST(DebugTraceFreeObjectAndClear, TypedVariable) {
  TWatched* obj = NewObject<TWatched>();
  // Gives the destructor a valid null to read, since gWatched cannot hold the address of a
  // TWatched*.
  TObject* unwatched = nullptr;
  gWatched = &unwatched;
  FreeObjectAndClear(obj);
  EXPECT_EQ(obj, nullptr);
}

TEST(DebugTraceModules, NamesOfThisModuleAndOfClasses) {
  std::string path = ExecutablePath();
  EXPECT_EQ(ModulePath(ModuleHandle()), path);
  EXPECT_EQ(ModuleFileName(ModuleHandle()), "Kalmora_Utils_DebugTrace_test");
  EXPECT_EQ(ThisModuleFileName(), "Kalmora_Utils_DebugTrace_test");
  EXPECT_EQ(ThisModuleDirectory(), ExtractFilePath(path));
  EXPECT_EQ(ThisModuleDirectory().back(), '/');
  EXPECT_EQ(ClassModuleFileName(&kWithUnit), "Kalmora_Utils_DebugTrace_test");
  // rfind from position 0 is a prefix test, so a version suffix after ".so" is accepted.
  EXPECT_EQ(ClassModuleFileName(TObject::StaticClass()).rfind("libKMrtl.so", 0), 0u);
  EXPECT_EQ(ClassModuleFileName(nullptr), "");
}

// A backslash belongs to a module's file name here; only "/" separates directories.
TEST(DebugTraceModules, ModuleFileNameKeepsBackslashes) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir =
      fs::temp_directory_path() / ("kmlog_module_" + UIntToStr(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path copy = dir / "lib\\odd.so";
  fs::copy_file(KMHOST_TEST_MODULE_PATH, copy, fs::copy_options::overwrite_existing);
  void* module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  // Only the address of a class descriptor counts: any address inside the module serves.
  const void* inside = dlsym(module, "KMHostTestModuleFoundHost");
  // Has to come before dlclose, while the loader can still map the address to its module. The
  // answer may stay cached for that address after the unload.
  EXPECT_EQ(ClassModuleFileName(static_cast<TClass>(inside)), "lib\\odd.so");
  dlclose(module);
  fs::remove_all(dir);
}

// The answers are kept per class: a copy of a module loaded under another name after the first
// was unloaded (most often at the same address) soon gets its own name, and threads asking at
// once all get the right one.
TEST(DebugTraceModules, ModuleFileNameFollowsAModuleReloadedUnderAnotherName) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("kmlog_reload_" + UIntToStr(GetCurrentProcessId()));
  fs::create_directories(dir);
  for (const char* name : {"first.so", "second.so"}) {
    const fs::path copy = dir / name;
    fs::copy_file(KMHOST_TEST_MODULE_PATH, copy, fs::copy_options::overwrite_existing);
    void* module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto inside = static_cast<TClass>(dlsym(module, "KMHostTestModuleFoundHost"));
    std::string last;
    // A cached name is checked against the loader once in 256 cached answers of a thread. If the
    // address still has the previous module's name, early calls may return it; the check then
    // retires that slot and gives the fresh name, and the next call fills another slot. 600 calls
    // span at least two checks wherever the thread's counter stood.
    for (int i = 0; i < 600; ++i) last = ClassModuleFileName(inside);
    EXPECT_EQ(last, name);
    // Unloading inside the loop lets the next copy land at the same address, the case under test.
    dlclose(module);
  }
  fs::remove_all(dir);
}

TEST(DebugTraceModules, ModuleFileNameFromManyThreads) {
  const TClass classes[] = {&kWithUnit, TObject::StaticClass()};
  // Asking here first fills both cache slots, so the threads mainly read ready ones. With a
  // counter of its own starting at zero, each thread's 2000 answers include seven checks against
  // the loader.
  const std::string expected[] = {ClassModuleFileName(classes[0]), ClassModuleFileName(classes[1])};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (ClassModuleFileName(classes[i % 2]) != expected[i % 2]) ++wrong;
    });
  // Joining comes before the count is read and before the locals captured by reference go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DebugTraceFile, NamedAfterTheModuleAndTheProcess) {
  EXPECT_EQ(TraceFileName(), ThisModuleDirectory() + ThisModuleFileName() + "_" +
                                 UIntToStr(GetCurrentProcessId()) + ".log");
}

TEST(DebugTraceFile, NothingIsCreatedWhenOff) {
  // Removes a file left by an earlier process that had the same id, which would make the last
  // check fail.
  DeleteFile(TraceFileName());
  Kalmora_Utils_DebugTrace::Initialization();
  EXPECT_FALSE(TraceEnabled());
  EXPECT_EQ(UIThreadID(), MainThreadID);
  DebugTrace("a message");
  // Also drops the cached directory and file name, so the TraceFileName call below works them out
  // again.
  Kalmora_Utils_DebugTrace::Finalization();
  EXPECT_FALSE(FileExists(TraceFileName()));
}

}  // namespace
