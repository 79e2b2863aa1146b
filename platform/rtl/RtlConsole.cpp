#include "platform/rtl/RtlConsole.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>

#include "platform/rtl/RtlSysUtils.h"

inline namespace kmrtl {

namespace {

// Serialises writes of one text against another, so two appenders never interleave bytes.
std::mutex& StdOutMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// All of Count bytes, across short writes and interruptions; errno on failure, else 0.
int WriteAll(int Fd, const char* Data, size_t Count) {
  while (Count > 0) {
    ssize_t n = ::write(Fd, Data, Count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    Data += n;
    Count -= size_t(n);
  }
  return 0;
}

// What descriptor 1 refers to.
struct TStdOutIdentity {
  bool Open = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const TStdOutIdentity&) const = default;
};

TStdOutIdentity CurrentStdOut() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return {};
  return {true, st.st_dev, st.st_ino};
}

// Guarded by StdOutMutex.
struct TConsoleState {
  bool Known = false;
  TStdOutIdentity Console;
};
TConsoleState gConsole;

// Under StdOutMutex.
bool IsConsoleLocked() {
  if (!gConsole.Known) gConsole = {true, CurrentStdOut()};
  return gConsole.Console.Open && CurrentStdOut() == gConsole.Console;
}

}  // namespace

void NoteStartStdOut() {
  std::lock_guard guard(StdOutMutex());
  gConsole = {true, CurrentStdOut()};
}

bool StdOutIsOpen() {
  return fcntl(STDOUT_FILENO, F_GETFD) != -1;
}

TConsoleHandle StdOutHandle() {
  std::lock_guard guard(StdOutMutex());
  return IsConsoleLocked() ? TConsoleHandle(STDOUT_FILENO) + 1 : 0;
}

bool StdOutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

// Another file on descriptor 1 is left alone: the console cannot be attached there.
bool AllocConsole() {
  std::lock_guard guard(StdOutMutex());
  if (IsConsoleLocked()) return true;
  if (StdOutIsOpen()) return false;
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fd == STDOUT_FILENO || dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
  if (fd != STDOUT_FILENO) close(fd);
  // The duplicate must survive exec like a real standard output.
  if (ok) fcntl(STDOUT_FILENO, F_SETFD, 0);
  if (ok) gConsole = {true, CurrentStdOut()};
  return ok && IsConsoleLocked();
}

bool SetConsoleTitle(std::string_view Title) {
  std::lock_guard guard(StdOutMutex());
  if (!IsConsoleLocked() || !StdOutIsTerminal()) return false;
  std::string sequence = "\x1b]0;";
  // Control bytes would end the sequence early and start another one.
  for (char c : Title)
    if (uint8_t(c) >= 0x20 && uint8_t(c) != 0x7F) sequence += c;
  sequence += '\a';
  fflush(stdout);
  return WriteAll(STDOUT_FILENO, sequence.data(), sequence.size()) == 0;
}

void WriteStdOut(std::string_view Text) {
  std::lock_guard guard(StdOutMutex());
  if (!IsConsoleLocked()) throw EInOutError(EBADF);
  fflush(stdout);  // what the process printed through stdio goes out first
  if (int err = WriteAll(STDOUT_FILENO, Text.data(), Text.size())) throw EInOutError(err);
  // Writes are unbuffered here; a terminal or pipe has nothing more to flush. A regular file
  // is flushed to the kernel already by write(2).
}

bool StdErrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

void WriteStdErr(std::string_view Text) {
  fflush(stderr);
  if (int err = WriteAll(STDERR_FILENO, Text.data(), Text.size())) throw EInOutError(err);
}

}  // namespace kmrtl
