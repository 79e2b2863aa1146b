/*
 * Checks what the console appender really writes by running each scenario in a forked child whose
 * standard output is a pseudo-terminal, a file, a full device or closed. The child prepares its
 * descriptors, notes its starting standard output, runs the body and leaves with an exit code,
 * while the parent collects the bytes and the code and makes the assertions. The cases cover title
 * sequences, class and module filters, swallowed errors, and descriptor 1 being taken over by an
 * unrelated file.
 */
#include "log/appenders/Kalmora_Log_ConsoleAppender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/layouts/Kalmora_Log_PatternLayout.h"
#include "platform/rtl/RtlOS.h"

namespace {

struct TChildRun {
  // Stays -1 when no child could be started, and is also -1 when the child was killed by a signal.
  int ExitCode = -1;
  std::string Output;
};

// Each scenario runs in a child process, so standard output can be a terminal, a file or
// closed without touching the test runner's own. The child exits 0 unless the body raised.
enum TStdOut { soTerminal, soTerminalClosed, soFile, soClosedNoTerminal, soFull };

// The child's standard output is set up before the body: the module starts there.
[[noreturn]] void RunBody(const std::function<void()>& Body) {
  NoteStartStdOut();
  try {
    Body();
  } catch (...) {
    _exit(3);
  }
  _exit(0);
}

int WaitExit(pid_t Pid) {
  int status = 0;
  waitpid(Pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TChildRun RunOnTerminal(bool CloseStdOut, const std::function<void()>& Body) {
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, and as its
  // controlling terminal.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    termios t;
    tcgetattr(STDIN_FILENO, &t);
    cfmakeraw(&t);  // bytes exactly as written: no CR added to LF
    // Set through standard input, which stays open in both terminal scenarios.
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    if (CloseStdOut) close(STDOUT_FILENO);
    RunBody(Body);
  }
  TChildRun r;
  char buf[4096];
  // The output is drained before the child is waited for. In the other order, a child that filled
  // the terminal's buffer would block in write while the parent blocked in waitpid.
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0)
      r.Output.append(buf, size_t(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;  // EIO once the child's side is gone
  }
  close(master);
  r.ExitCode = WaitExit(pid);
  return r;
}

TChildRun RunRedirected(TStdOut Kind, const std::function<void()>& Body) {
  char path[] = "/tmp/kmlog_console_XXXXXX";
  int file = mkstemp(path);
  if (file < 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Without this, the child would keep the test runner's terminal and could still reach it with
    // its standard output closed.
    setsid();  // no controlling terminal
    if (Kind == soFile) dup2(file, STDOUT_FILENO);
    // Writes to /dev/full fail with ENOSPC. The temporary file is not touched here, so Output
    // stays empty.
    if (Kind == soFull) dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
    if (Kind == soClosedNoTerminal) close(STDOUT_FILENO);
    // Drops the spare descriptor; in the soFile case descriptor 1 still refers to the same file.
    close(file);
    RunBody(Body);
  }
  TChildRun r;
  // Waiting before reading works here, unlike on a terminal, because a regular file does not make
  // the writer wait for a reader.
  r.ExitCode = WaitExit(pid);
  char buf[4096];
  ssize_t n;
  // The child's descriptor shares its file position with this one, so after its writes the
  // position is at the end and has to be moved back.
  lseek(file, 0, SEEK_SET);
  while ((n = read(file, buf, sizeof buf)) > 0) r.Output.append(buf, size_t(n));
  close(file);
  unlink(path);
  return r;
}

TChildRun RunChild(TStdOut Kind, const std::function<void()>& Body) {
  if (Kind == soTerminal || Kind == soTerminalClosed)
    return RunOnTerminal(Kind == soTerminalClosed, Body);
  return RunRedirected(Kind, Body);
}

// The owner class is what the class and module filters look at; the default makes a record belong
// to the appender's own class and this executable.
TIntfPtr<ILogData> Record(const std::string& Msg, TClass Owner = TConsoleAppender::StaticClass()) {
  return MakeInterfaced<ILogData, TLogData>(Owner, lgInfo, Msg);
}

TConsoleAppender* Of(const TIntfPtr<IAppender>& A) {
  return static_cast<TConsoleAppender*>(A->GetObject());
}

struct ConsoleCase {
  const char* Name;
  TStdOut Kind;
  // Steps: "T:" sets the title, "M:" shows a message; the appender is created first.
  std::vector<std::string> Steps;
  std::string Output;
};

class ConsoleAppenderOutput : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleAppenderOutput, WritesTitleAndText) {
  const ConsoleCase& c = GetParam();
  TChildRun r = RunChild(c.Kind, [&] {
    auto a = MakeInterfaced<IAppender, TConsoleAppender>();
    for (const std::string& step : c.Steps) {
      // Each step is a two-character tag followed by its text, taken unchanged: "T:  " sets a
      // title of two spaces.
      if (step.rfind("T:", 0) == 0) Of(a)->SetConsoleTitle(step.substr(2));
      if (step.rfind("M:", 0) == 0) a->DoAppend(Record(step.substr(2)).Get());
    }
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, c.Output);
}

// A title is sent as ESC ]0; title BEL, and only when it differs from the current one, ignoring
// case and outer blanks: "Kalmora" then " KALMORA " gives one sequence. A blank title counts as
// equal to the initial empty one, so it sends nothing at first, but after "x" it is sent with its
// spaces kept. ESC and BEL are removed from a title because they would start or end a sequence: "a
// ESC ] BEL b" becomes "a]b". Files never receive a title sequence.
INSTANTIATE_TEST_SUITE_P(
    Consoles, ConsoleAppenderOutput,
    ::testing::Values(
        ConsoleCase{"TerminalTitleBySetter",
                    soTerminal,
                    {"T:Kalmora", "M:one", "M:two\n"},
                    "\x1b]0;Kalmora\aonetwo\n"},
        ConsoleCase{"TerminalSameTitleOtherCaseOnce",
                    soTerminal,
                    {"T:Kalmora", "T: KALMORA ", "M:x"},
                    "\x1b]0;Kalmora\ax"},
        ConsoleCase{
            "TerminalNewTitleAgain", soTerminal, {"T:a", "T:b", "M:x"}, "\x1b]0;a\a\x1b]0;b\ax"},
        ConsoleCase{"TerminalBlankTitleBySetter",
                    soTerminal,
                    {"T:x", "T:  ", "M:y"},
                    "\x1b]0;x\a\x1b]0;  \ay"},
        ConsoleCase{"TerminalBlankTitleSameAsEmpty", soTerminal, {"T:  ", "M:y"}, "y"},
        ConsoleCase{"TerminalTitleControlBytesLeftOut",
                    soTerminal,
                    {"T:a\x1b]\ab", "M:x"},
                    "\x1b]0;a]b\ax"},
        ConsoleCase{"AllocatedConsoleGetsTitleOnce",
                    soTerminalClosed,
                    {"T:Kalmora", "M:one", "M:two"},
                    "\x1b]0;Kalmora\aonetwo"},
        ConsoleCase{
            "AllocatedConsoleBlankTitleNotApplied", soTerminalClosed, {"T:   ", "M:x"}, "x"},
        ConsoleCase{"AllocatedConsoleWithoutTitle", soTerminalClosed, {"M:x"}, "x"},
        ConsoleCase{
            "FileNoTitleSequence", soFile, {"T:Kalmora", "M:line one\n", "M:two"}, "line one\ntwo"},
        ConsoleCase{"FileTitleBeforeAndAfter", soFile, {"M:a", "T:Kalmora", "M:b"}, "ab"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The pattern has no line break, and messages without a layout get none either, as "onetwo" above
// shows, so the CR LF here comes with the layout's rendering.
TEST(ConsoleAppender, LayoutTextAsIs) {
  TChildRun r = RunChild(soFile, [] {
    auto layout = MakeInterfaced<ILayout, TPatternLayout>();
    static_cast<TPatternLayout*>(layout->GetObject())->SetConversionPattern("[%p] %m");
    auto a = MakeInterfaced<IAppender, TConsoleAppender>();
    a->SetLayout(layout.Get());
    a->DoAppend(Record("hello").Get());
    // A null record must add nothing to the output and must not end the child with an error.
    a->DoAppend(nullptr);
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "[Info] hello\r\n");
}

struct FilterCase {
  const char* Name;
  std::string DisplayClass;
  std::string DisplayModule;
  std::string Shown;  // of records "a" (this appender's class), "b" (TPatternLayout), "c" (none)
};

class ConsoleAppenderFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ConsoleAppenderFilter, ShowsOnlyMatchingRecords) {
  const FilterCase& c = GetParam();
  // The classes are linked into the test program, so their module is the executable itself. Its
  // name is known only at run time, hence the "<this>" mark in the table.
  std::string module = ExtractFileName(ExecutablePath());
  TChildRun r = RunChild(soFile, [&] {
    auto a = MakeInterfaced<IAppender, TConsoleAppender>();
    Of(a)->SetDisplayClass(c.DisplayClass);
    Of(a)->SetDisplayModule(c.DisplayModule == "<this>" ? module : c.DisplayModule);
    a->DoAppend(Record("a").Get());
    a->DoAppend(Record("b", TPatternLayout::StaticClass()).Get());
    // A record with no class can match neither filter, which is why the module case shows "ab" and
    // not "abc".
    a->DoAppend(Record("c", nullptr).Get());
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, c.Shown);
}

// Once a class filter is set the module filter is not consulted: "a" is shown in the last case
// although libother.so matches no record.
INSTANTIATE_TEST_SUITE_P(
    Filters, ConsoleAppenderFilter,
    ::testing::Values(FilterCase{"None", "", "", "abc"},
                      FilterCase{"ClassIgnoringCase", "tpatternlayout", "", "b"},
                      FilterCase{"ClassNoMatch", "TNobody", "", ""},
                      FilterCase{"Module", "", "<this>", "ab"},
                      FilterCase{"OtherModule", "", "libother.so", ""},
                      FilterCase{"ClassWinsOverModule", "TConsoleAppender", "libother.so", "a"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ConsoleAppender, ErrorsAreSwallowed) {
  // An exception escaping the appender would turn into exit code 3 in RunBody, so 0 means that
  // both the title and the messages failed quietly.
  auto body = [] {
    auto a = MakeInterfaced<IAppender, TConsoleAppender>();
    Of(a)->SetConsoleTitle("T");
    a->DoAppend(Record("x").Get());
    a->DoAppend(Record("y").Get());
  };
  EXPECT_EQ(RunChild(soClosedNoTerminal, body).ExitCode, 0);  // no console can be made
  EXPECT_EQ(RunChild(soFull, body).ExitCode, 0);              // every write fails
}

// The low-level write does raise; it is the appender that hides it. Code 0 needs EInOutError
// carrying ENOSPC, another error code or no exception gives 4, and another exception type gives 3.
TEST(ConsoleAppender, WriteFailureRaisesInOutError) {
  TChildRun r = RunChild(soFull, [] {
    try {
      WriteStdOut("x");
    } catch (const EInOutError& e) {
      if (e.ErrorCode == ENOSPC) _exit(0);
    }
    _exit(4);
  });
  EXPECT_EQ(r.ExitCode, 0);
}

// A file that took the number of a closed standard output is not a console: nothing lands in
// it, whether the appender came before the file or after it, and with a terminal to attach.
TEST(ConsoleAppender, NeverWritesToAFileThatTookDescriptorOne) {
  for (TStdOut kind : {soClosedNoTerminal, soTerminalClosed}) {
    for (bool appenderFirst : {true, false}) {
      char path[] = "/tmp/kmlog_console_fd1_XXXXXX";
      int probe = mkstemp(path);
      ASSERT_GE(probe, 0);
      TChildRun r = RunChild(kind, [&] {
        TIntfPtr<IAppender> a;
        if (appenderFirst) a = MakeInterfaced<IAppender, TConsoleAppender>();
        int log = open(path, O_WRONLY | O_APPEND);
        // open returns the lowest free descriptor, which is 1 once standard output is closed. Code
        // 5 means the scenario was not reached, for instance because creating the appender had
        // already occupied that number.
        if (log != STDOUT_FILENO) _exit(5);
        if (!appenderFirst) a = MakeInterfaced<IAppender, TConsoleAppender>();
        Of(a)->SetConsoleTitle("T");
        a->DoAppend(Record("console text").Get());
        // Writing still succeeds after the appender has run, so the appender neither closed nor
        // replaced the file's descriptor.
        if (write(log, "log;", 4) != 4) _exit(6);
      });
      EXPECT_EQ(r.ExitCode, 0);
      // The terminal must stay empty as well, although with descriptor 1 left closed the same kind
      // of child does show its text there.
      EXPECT_EQ(r.Output, "");
      char buf[64];
      ssize_t n = pread(probe, buf, sizeof buf, 0);
      EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "log;") << kind << appenderFirst;
      close(probe);
      unlink(path);
    }
  }
}

// A standard output replaced after the start is no longer the console.
TEST(ConsoleAppender, StopsWhenDescriptorOneBecomesAnotherFile) {
  char path[] = "/tmp/kmlog_console_dup_XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  TChildRun r = RunChild(soTerminal, [&] {
    auto a = MakeInterfaced<IAppender, TConsoleAppender>();
    a->DoAppend(Record("before;").Get());
    // The appender already exists and has written once, so checking descriptor 1 only at creation
    // or first use would let "after;" into the file.
    dup2(file, STDOUT_FILENO);
    a->DoAppend(Record("after;").Get());
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "before;");
  char buf[64];
  // A read of zero bytes at offset 0 means the file is empty.
  EXPECT_EQ(pread(file, buf, sizeof buf, 0), 0);
  close(file);
  unlink(path);
}

TEST(ConsoleAppender, DefaultsAndDescriptor) {
  auto a = MakeInterfaced<IAppender, TConsoleAppender>();
  EXPECT_EQ(Of(a)->GetConsoleTitle(), "");
  EXPECT_EQ(Of(a)->GetDisplayClass(), "");
  EXPECT_EQ(Of(a)->GetDisplayModule(), "");
  EXPECT_FALSE(a->RequiresLayout());
  std::vector<std::string> names;
  for (const TPropInfo* p : GetPropList(TConsoleAppender::StaticClass())) names.push_back(p->Name);
  // The inherited properties come first, then the appender's own in published order, so the
  // comparison also fixes that order.
  EXPECT_EQ(names, (std::vector<std::string>{"LogCategory", "Layout", "ConsoleTitle",
                                             "DisplayModule", "DisplayClass"}));
  EXPECT_EQ(TConsoleAppender::StaticClass()->UnitName, "Kalmora_Log_ConsoleAppender");
  ASSERT_EQ(TConsoleAppender::StaticClass()->Methods.size(), 1u);
  EXPECT_EQ(TConsoleAppender::StaticClass()->Methods[0].Name, "InternalDoAppend");
  EXPECT_NO_THROW(Kalmora_Log_ConsoleAppender::Initialization());
}

}  // namespace
