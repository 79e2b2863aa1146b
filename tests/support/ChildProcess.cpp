/*
 * Runs a program with its standard output and error redirected into two pipes, drains both until
 * end of file, and only then reaps the child and records its exit code or signal. Output therefore
 * also covers descendants that keep the pipes open. The parsers work on the collected text alone:
 * one maps "key=value" lines, the other cuts out one block and hands it to the first.
 */
#include "tests/support/ChildProcess.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace {
// Reads both pipes until both are closed, so that neither side blocks on a full pipe.
void Collect(int Out, int Err, TChildResult& Result) {
  pollfd fds[2] = {{Out, POLLIN, 0}, {Err, POLLIN, 0}};
  std::string* sinks[2] = {&Result.Output, &Result.Errors};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the closed pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}
}  // namespace

TChildResult RunChildProcess(const std::string& Program, const std::vector<std::string>& Args) {
  TChildResult result;
  int out[2], err[2];
  if (pipe(out) != 0) {
    result.Errors = "pipe failed: " + std::string(strerror(errno)) + "\n";
    return result;
  }
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  // Built before the fork, so the child allocates nothing before execv; the pointers borrow from
  // Program and Args.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(Program.c_str()));
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A loaded machine can refuse a fork for a moment (EAGAIN); try again before giving up.
  pid_t pid = -1;
  // At most 50 tries, 20 ms apart: about one second.
  for (int attempt = 0; attempt < 50 && pid < 0; ++attempt) {
    pid = fork();
    if (pid < 0 && errno != EAGAIN && errno != ENOMEM) break;
    if (pid < 0) usleep(20000);
  }
  if (pid < 0) result.Errors = "fork failed: " + std::string(strerror(errno)) + "\n";
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    execv(Program.c_str(), argv.data());
    // Reached only if execv fails; _exit avoids flushing stdio buffers copied from the parent.
    _exit(127);
  }
  // While the parent held a write end, Collect would never see end of file. After a failed fork
  // this ends Collect at once.
  close(out[1]);
  close(err[1]);
  Collect(out[0], err[0], result);
  int status = 0;
  pid_t waited = -1;
  if (pid > 0) {
    do waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
  }
  if (waited == pid && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (waited == pid && WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
    result.Errors += "killed by signal " + std::to_string(WTERMSIG(status)) + "\n";
  }
  return result;
}

std::map<std::string, std::string> ParseKeyValues(const std::string& Output) {
  std::map<std::string, std::string> values;
  std::istringstream in(Output);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Splits at the first '=': "a=b=c" gives "a" the value "b=c".
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::map<std::string, std::string> ParseBlock(const std::string& Output, const std::string& Key,
                                              const std::string& Value) {
  std::string start = Key + "=" + Value + "\n";
  size_t from = Output.find(start);
  if (from == std::string::npos) return {};
  // Starts at the newline ending the start line, so in "k=1\nk=2\n" the block for 1 is just "k=1".
  size_t to = Output.find("\n" + Key + "=", from + start.size() - 1);
  return ParseKeyValues(Output.substr(from, to == std::string::npos ? to : to - from));
}
