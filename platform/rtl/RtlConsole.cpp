#include "platform/rtl/RtlConsole.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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

}  // namespace

bool StdOutIsOpen() {
  return fcntl(STDOUT_FILENO, F_GETFD) != -1;
}

TConsoleHandle StdOutHandle() {
  return StdOutIsOpen() ? TConsoleHandle(STDOUT_FILENO) + 1 : 0;
}

bool StdOutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool AllocConsole() {
  if (StdOutIsOpen()) return true;
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fd == STDOUT_FILENO || dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
  if (fd != STDOUT_FILENO) close(fd);
  // The duplicate must survive exec like a real standard output.
  if (ok) fcntl(STDOUT_FILENO, F_SETFD, 0);
  return ok && StdOutIsOpen();
}

bool SetConsoleTitle(std::string_view Title) {
  if (!StdOutIsTerminal()) return false;
  std::string sequence = "\x1b]0;";
  // Control bytes would end the sequence early and start another one.
  for (char c : Title)
    if (uint8_t(c) >= 0x20 && uint8_t(c) != 0x7F) sequence += c;
  sequence += '\a';
  std::lock_guard guard(StdOutMutex());
  fflush(stdout);
  return WriteAll(STDOUT_FILENO, sequence.data(), sequence.size()) == 0;
}

void WriteStdOut(std::string_view Text) {
  std::lock_guard guard(StdOutMutex());
  fflush(stdout);  // what the process printed through stdio goes out first
  if (int err = WriteAll(STDOUT_FILENO, Text.data(), Text.size())) throw EInOutError(err);
  // Writes are unbuffered here; a terminal or pipe has nothing more to flush. A regular file
  // is flushed to the kernel already by write(2).
}

}  // namespace kmrtl
