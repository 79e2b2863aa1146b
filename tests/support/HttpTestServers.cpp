/*
 * Runs real and simulated HTTP servers on loopback for tests and lets a test inspect what a client
 * sent them. A process wrapper spawns nginx, clickhouse-server or openssl with files from a
 * private temporary directory, and a small socket server answers from its own threads with a
 * chosen status and delay. The nginx fixture uses that socket server as its slow upstream and
 * reads requests back from a JSON access log. Startup follows one pattern: pick ports, write the
 * configuration, spawn, then poll until the server answers or a deadline passes. TLS, fixed ports
 * and extra configuration files have to be set up before the start, because that is when they are
 * read.
 */
#include "tests/support/HttpTestServers.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

using TClock = std::chrono::steady_clock;

void SleepMs(int Ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

// Compares header names without regard to case. The casts matter because tolower is undefined for
// negative char values other than EOF.
bool IEquals(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(A[i])) !=
        std::tolower(static_cast<unsigned char>(B[i])))
      return false;
  return true;
}

// Truncates an existing file, which is how a new nginx attempt empties the capture log.
void WriteFile(const std::string& Path, const std::string& Text) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out << Text;
}

// Loops because send may accept part of the data: if 60 of 100 bytes go out, the next call starts
// at offset 60 with 40 left. MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE
// would end the test program.
bool SendAll(int Fd, const std::string& Data) {
  size_t done = 0;
  while (done < Data.size()) {
    ssize_t n = ::send(Fd, Data.data() + done, Data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Waits for Fd to become readable for up to Ms, returning early when Stopping is set.
bool WaitReadable(int Fd, const std::atomic<bool>& Stopping, int Ms) {
  auto end = TClock::now() + std::chrono::milliseconds(Ms);
  while (!Stopping.load() && TClock::now() < end) {
    pollfd p{Fd, POLLIN, 0};
    // Polls in slices of 50 ms, so a stop request is noticed within about one slice even when Ms
    // is 10000.
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Strips spaces and tabs at both ends: for " 5 " b and e are both 1, so one character is kept.
// Text made of blanks alone gives an empty string.
std::string Trim(const std::string& S) {
  size_t b = S.find_first_not_of(" \t");
  size_t e = S.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : S.substr(b, e - b + 1);
}

// libcurl treats any return value other than the number of bytes offered as a write error and
// aborts the transfer. It is noexcept because an exception must not unwind through libcurl's C
// frames.
size_t CollectBody(char* Data, size_t Size, size_t Count, void* Target) noexcept {
  static_cast<std::string*>(Target)->append(Data, Size * Count);
  return Size * Count;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TTempDir::TTempDir(const std::string& Prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (Prefix + ".XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data())) FPath = buf.data();
}

// The error_code overload keeps a failed removal from throwing out of the destructor. An empty
// path means no directory was made, so there is nothing to remove.
TTempDir::~TTempDir() {
  std::error_code ec;
  if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
}

// Binds with port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed before returning so that the server under test can bind the
// port; 0 means failure.
uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Tries at least once, even with a timeout of 0, and uses a fresh socket for each attempt. Success
// means that something accepts connections on the port, not which process it is.
bool WaitForPort(uint16_t Port, int TimeoutMs) {
  auto end = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  do {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(Port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    SleepMs(20);
  } while (TClock::now() < end);
  return false;
}

std::string FindProgram(const std::string& Name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Servers such as nginx are often installed in system directories that an ordinary user's PATH
  // leaves out. They come last, so a match on PATH wins.
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + Name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

bool TServerProcess::Start(const std::vector<std::string>& Argv, const std::string& OutputFile,
                           const std::string& WorkDir, const std::string& InputFile) {
  // One object holds one child at a time, so a previous child is ended before FPid is overwritten.
  Stop();
  std::vector<char*> argv;
  // The pointers refer to the strings in Argv, which outlive the spawn call. The cast is there
  // because posix_spawn takes non-const pointers.
  for (const auto& a : Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, InputFile.empty() ? "/dev/null" : InputFile.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order they were added: stderr is duplicated after stdout has been
  // opened, so both reach OutputFile. The directory change comes last, so relative input and
  // output paths are resolved against the parent's directory.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, WorkDir.c_str());
  // posix_spawn does not search PATH, so argv[0] has to be a path such as FindProgram returns.
  int rc = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn the content of FPid is unspecified; -1 is the mark for no child that the
  // other methods test.
  if (rc != 0) FPid = -1;
  return FPid > 0;
}

// Also reaps a child that has ended. FPid is cleared then, because the system may give the number
// to another process that Stop would otherwise signal. The exit status is dropped, so a later Wait
// returns -1.
bool TServerProcess::Running() {
  if (FPid <= 0) return false;
  int status = 0;
  if (::waitpid(FPid, &status, WNOHANG) == FPid) {
    FPid = -1;
    return false;
  }
  return true;
}

// Blocks until the child ends and returns its exit code. The result is -1 when there is no child
// or when a signal ended it, as after SIGKILL.
int TServerProcess::Wait() {
  if (FPid <= 0) return -1;
  int status = 0;
  while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
  FPid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks with SIGTERM, checks every 10 ms for up to GraceMs, then sends SIGKILL and waits for the
// child to be reaped. With no child it does nothing, so repeated calls are harmless.
void TServerProcess::Stop(int GraceMs) {
  if (FPid <= 0) return;
  ::kill(FPid, SIGTERM);
  auto end = TClock::now() + std::chrono::milliseconds(GraceMs);
  int status = 0;
  while (TClock::now() < end) {
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      return;
    }
    SleepMs(10);
  }
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, &status, 0);
  FPid = -1;
}

// ---------------------------------------------------------------------------------------------

int TRawRequest::HeaderCount(const std::string& Name) const {
  int n = 0;
  for (const auto& h : Headers) n += IEquals(h.first, Name);
  return n;
}

// Returns the first match. A missing header and one with an empty value look the same here;
// HeaderCount tells them apart and also reveals duplicates.
std::string TRawRequest::Header(const std::string& Name) const {
  for (const auto& h : Headers)
    if (IEquals(h.first, Name)) return h.second;
  return {};
}

TRawHttpServer::TRawHttpServer(int Status, int DelayMs) : FStatus(Status), FDelayMs(DelayMs) {}

TRawHttpServer::~TRawHttpServer() {
  Stop();
}

// Port 0 lets the kernel choose, and getsockname supplies the real number for FPort. Resetting
// FStopping allows a new start after Stop; requests recorded earlier are kept.
bool TRawHttpServer::Start(uint16_t Port) {
  FStopping = false;
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Allows the same port to be bound again while connections from an earlier run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(FListenFd, 16) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(FListenFd);
    FListenFd = -1;
    return false;
  }
  FPort = ntohs(a.sin_port);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

// The order matters: once the accept thread is joined, no connection thread can be added, so the
// swapped list is complete. The joins happen outside the lock because Serve takes FMutex and could
// otherwise never finish. The listening socket is closed last, since the accept loop polls it, and
// FListenFd doubles as the running flag.
void TRawHttpServer::Stop() {
  if (FListenFd < 0) return;
  FStopping = true;
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    threads.swap(FConnectionThreads);
  }
  for (auto& t : threads) t.join();
  ::close(FListenFd);
  FListenFd = -1;
}

// Takes effect for requests whose body is read afterwards; one already being delayed keeps the
// values it loaded. A negative status makes the server drop the connection unanswered.
void TRawHttpServer::SetAnswer(int Status, int DelayMs) {
  FStatus = Status;
  FDelayMs = DelayMs;
}

std::string TRawHttpServer::Url(const std::string& Path) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + Path;
}

// Returns a copy taken under the lock, so the caller can examine it while connection threads keep
// recording.
std::vector<TRawRequest> TRawHttpServer::Requests() {
  std::lock_guard<std::mutex> lock(FMutex);
  return FRequests;
}

// Counts requests as soon as they are recorded, which is before any delay or answer. A true result
// therefore does not mean that the client has its response.
bool TRawHttpServer::WaitForRequests(size_t Count, int TimeoutMs) {
  auto end = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  do {
    if (Requests().size() >= Count) return true;
    SleepMs(10);
  } while (TClock::now() < end);
  return false;
}

void TRawHttpServer::AcceptLoop() {
  while (!FStopping.load()) {
    if (!WaitReadable(FListenFd, FStopping, 100)) continue;
    int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Guards both the connection counter and the thread list. A new thread may reach its own
    // FMutex lock while this one is held; it simply waits.
    std::lock_guard<std::mutex> lock(FMutex);
    int connection = ++FNextConnection;
    FConnectionThreads.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

// Serves one connection until the client closes it, an answer is refused or cannot be sent, or the
// server stops. Bytes beyond the current request stay in buffer, so keep-alive and pipelined
// requests work. This thread owns Fd and closes it on each way out.
void TRawHttpServer::Serve(int Fd, int Connection) {
  std::string buffer;
  char chunk[4096];
  // Returns false when the server stops, when nothing arrives for 10 seconds, or when the peer
  // closes or fails. The callers then close the connection, and a half-received request is not
  // recorded.
  auto readMore = [&]() {
    if (!WaitReadable(Fd, FStopping, 10000)) return false;
    ssize_t n = ::recv(Fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, size_t(n));
    return true;
  };
  while (!FStopping.load()) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!readMore()) {
        ::close(Fd);
        return;
      }
    TRawRequest request;
    request.Connection = Connection;
    std::stringstream head(buffer.substr(0, end));
    std::getline(head, request.RequestLine);
    // getline splits at the line feed and leaves the carriage return behind. The last header line
    // has none, because the head was cut before the blank line, hence the check.
    if (!request.RequestLine.empty() && request.RequestLine.back() == '\r')
      request.RequestLine.pop_back();
    std::string line;
    // Stays 0 without a Content-Length header, which gives an empty Body.
    size_t length = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.Headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
      if (IEquals(request.Headers.back().first, "Content-Length"))
        length = std::strtoul(request.Headers.back().second.c_str(), nullptr, 10);
    }
    // Drops the head and its four terminator bytes, so buffer now starts with the body. With
    // length 5 and "helloPOST" in buffer, Body becomes "hello" and "POST" stays for the next
    // round.
    buffer.erase(0, end + 4);
    while (buffer.size() < length)
      if (!readMore()) {
        ::close(Fd);
        return;
      }
    request.Body = buffer.substr(0, length);
    buffer.erase(0, length);
    const int status = FStatus.load(), delayMs = FDelayMs.load();
    size_t index;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      // Keeps an index, not a reference, because other connection threads may append and make the
      // vector reallocate. Recording comes before the delay, so requests whose client gives up are
      // visible too.
      index = FRequests.size();
      FRequests.push_back(request);
    }
    if (status < 0) break;  // refused: the connection closes without an answer
    if (delayMs > 0) {
      // Sleep, but wake when the client gives up or the server stops.
      auto wake = TClock::now() + std::chrono::milliseconds(delayMs);
      while (!FStopping.load() && TClock::now() < wake) {
        pollfd p{Fd, POLLIN, 0};
        // A readable socket means either more data or the end of the connection. MSG_PEEK
        // distinguishes them without consuming bytes: 0 or less means the client is gone, while a
        // positive count is a following request left for readMore.
        if (::poll(&p, 1, 20) > 0 && ::recv(Fd, chunk, sizeof chunk, MSG_PEEK) <= 0) {
          ::close(Fd);
          return;
        }
      }
    }
    std::string response = "HTTP/1.1 " + std::to_string(status) +
                           " Test\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
    // Marked before the answer goes: the client may act on it before this thread runs on.
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FRequests[index].Answered = status;
    }
    if (FStopping.load() || !SendAll(Fd, response)) {
      std::lock_guard<std::mutex> lock(FMutex);
      // Takes the early mark back, since the response was not sent in full.
      FRequests[index].Answered = 0;
      break;
    }
  }
  ::close(Fd);
}

// ---------------------------------------------------------------------------------------------

TNginxServer::TNginxServer(int SlowDelayMs) : FDir("kmlog-nginx"), FSlow(200, SlowDelayMs) {}

TNginxServer::~TNginxServer() {
  Stop();
}

// The slow upstream has to run first, because its port is written into the nginx configuration.
// Each of up to five attempts picks new ports; Error holds the text of the last failure.
bool TNginxServer::Start(std::string& Error) {
  std::string program = FindProgram("nginx");
  if (program.empty()) {
    Error = "nginx is not installed";
    return false;
  }
  if (FDir.Path().empty() || !FSlow.Start()) {
    Error = "no temporary directory or slow upstream";
    return false;
  }
  // A port picked here may be taken by another test process before nginx binds it.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (TryStart(program, Error)) return true;
  return false;
}

// Makes one attempt with fresh ports and a freshly written configuration. On a failure after the
// spawn it stops the child, so the next attempt starts clean.
bool TNginxServer::TryStart(const std::string& Program, std::string& Error) {
  const std::string& d = FDir.Path();
  FPort = FreeLoopbackPort();
  uint16_t backend = FreeLoopbackPort();
  FTlsPort = FTls ? FreeLoopbackPort() : 0;
  std::string conf;
  // A master running as root would hand its workers to an unprivileged account, which cannot enter
  // the directory that mkdtemp made for its owner alone.
  if (::geteuid() == 0) conf += "user root;\n";
  // With the daemon turned off nginx stays the direct child, so its pid file can be compared with
  // the spawned pid and Stop reaches the master.
  conf += "worker_processes 1;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d +
          "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n";
  // Moves the temporary paths away from the built-in locations, which an ordinary user may not be
  // able to write.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + t + "_temp_path " + d + "/" + t + ";\n";
  // nginx fills $request_body when a location such as proxy_pass reads the body into memory. That
  // is why /capture goes through the backend server and does not return directly, and why the body
  // buffer is as large as the 1 MB limit: a body spilled to disk would be missing from the log.
  conf +=
      "  access_log off;\n"
      "  log_format capture escape=json '{\"method\":\"$request_method\",\"uri\":\"$request_uri\","
      "\"content_type\":\"$http_content_type\",\"accept\":\"$http_accept\","
      "\"expect\":\"$http_expect\",\"authorization\":\"$http_authorization\",\"content_length\":\"$"
      "content_length\","
      "\"body\":\"$request_body\",\"connection\":\"$connection\","
      "\"requests\":\"$connection_requests\",\"status\":\"$status\"}';\n"
      "  server {\n    listen 127.0.0.1:" +
      std::to_string(FPort) +
      ";\n"
      "    keepalive_requests 100000;\n    keepalive_timeout 60s;\n"
      "    client_body_buffer_size 1m;\n    client_max_body_size 1m;\n"
      "    access_log " +
      d +
      "/capture.log capture;\n"
      "    location = /capture { proxy_pass http://127.0.0.1:" +
      std::to_string(backend) +
      "/ok; }\n"
      "    location = /ok { access_log off; return 200 \"ok\"; }\n"
      "    location = /status500 { return 500; }\n"
      "    location = /status204 { return 204; }\n"
      "    location = /redirect { return 302 /capture; }\n"
      "    location = /slow { proxy_pass http://127.0.0.1:" +
      std::to_string(FSlow.Port()) +
      "/slow; }\n"
      "  }\n" +
      (FTls ? "  server {\n    listen 127.0.0.1:" + std::to_string(FTlsPort) +
                  " ssl;\n    ssl_certificate " + d + "/tls.crt;\n    ssl_certificate_key " + d +
                  "/tls.key;\n    access_log " + d +
                  "/capture.log capture;\n    location / { return 200 \"ok\"; }\n  }\n"
            : std::string()) +
      "  server {\n    listen 127.0.0.1:" + std::to_string(backend) +
      ";\n    access_log off;\n    location / { return 200 \"ok\"; }\n  }\n}\n";
  WriteFile(d + "/nginx.conf", conf);
  // Creates the log or drops the lines of an earlier attempt, so counts start at zero.
  WriteFile(d + "/capture.log", "");
  std::error_code ignored;
  // A pid file left from an earlier run must not be read as the sign that this one is ready.
  std::filesystem::remove(d + "/nginx.pid", ignored);
  if (!FProcess.Start({Program, "-c", d + "/nginx.conf", "-p", d + "/", "-e", d + "/error.log"},
                      d + "/stdout.log", d)) {
    Error = "nginx could not be started";
    return false;
  }
  auto end = TClock::now() + std::chrono::seconds(10);
  while (TClock::now() < end) {
    // Leaves early when nginx has exited, for example because a port was taken, so the next
    // attempt need not wait out the 10 seconds.
    if (!FProcess.Running()) break;
    // The pid file appears only once every listener is bound, so a port that answers is
    // ours and not another test's server.
    std::ifstream pidFile(d + "/nginx.pid");
    long pid = 0;
    // Covers a file that is absent, still empty or written by another process; the loop then tries
    // again.
    if (!(pidFile >> pid) || pid != long(FProcess.Pid())) {
      SleepMs(20);
      continue;
    }
    if (WaitForPort(FPort, 50) && WaitForPort(backend, 50) && (!FTls || WaitForPort(FTlsPort, 50)))
      return true;
  }
  std::ifstream log(d + "/error.log");
  std::stringstream text;
  text << log.rdbuf();
  Error = "nginx did not come up: " + text.str();
  FProcess.Stop();
  return false;
}

// Has to run before Start, because TryStart adds the TLS server block and picks its port when FTls
// is set. The certificate is self-signed, so a client that verifies it needs tls.crt as its
// authority.
bool TNginxServer::EnableTls(std::string& Error) {
  std::string openssl = FindProgram("openssl");
  if (openssl.empty()) {
    Error = "openssl is not installed";
    return false;
  }
  const std::string& d = FDir.Path();
  TServerProcess p;
  // The -nodes option leaves the key unencrypted, so nginx can load it without asking for a
  // passphrase.
  if (!p.Start({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                "/CN=127.0.0.1", "-keyout", d + "/tls.key", "-out", d + "/tls.crt"},
               d + "/openssl.log", d)) {
    Error = "openssl could not be started";
    return false;
  }
  // Allows about 10 seconds, 1000 rounds of 10 ms. Running discards the exit status, so the
  // presence of both files decides the result.
  for (int i = 0; i < 1000 && p.Running(); ++i) SleepMs(10);
  FTls = std::filesystem::exists(d + "/tls.key") && std::filesystem::exists(d + "/tls.crt");
  if (!FTls) Error = "openssl made no certificate";
  return FTls;
}

std::string TNginxServer::TlsUrl(const std::string& Path) const {
  return "https://127.0.0.1:" + std::to_string(FTlsPort) + Path;
}

// nginx goes first, so it is no longer proxying to the slow upstream when that one shuts down.
void TNginxServer::Stop() {
  FProcess.Stop();
  FSlow.Stop();
}

std::string TNginxServer::Url(const std::string& Path) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + Path;
}

// Reads the whole log again on each call. The log format puts quotes around each value, so numbers
// arrive as strings, such as "200" for the status. A line that is not valid JSON makes parse
// throw.
std::vector<nlohmann::json> TNginxServer::Captured() {
  std::vector<nlohmann::json> lines;
  std::ifstream in(FDir.Path() + "/capture.log", std::ios::binary);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// nginx writes the log line when it finishes a request, which can be after the client has the
// answer, so tests wait here before they look at Captured.
bool TNginxServer::WaitForCaptured(size_t Count, int TimeoutMs) {
  auto end = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  do {
    if (Captured().size() >= Count) return true;
    SleepMs(10);
  } while (TClock::now() < end);
  return false;
}

// ---------------------------------------------------------------------------------------------

TClickHouseServer::TClickHouseServer() : FDir("kmlog-clickhouse") {}

TClickHouseServer::~TClickHouseServer() {
  Stop();
}

// Writes a complete configuration below the temporary directory, spawns the server and waits until
// it executes a query. Existing data is left in place, which lets Restart find it again. Error is
// meaningful when the result is false; failed probes may leave text in it before a success.
bool TClickHouseServer::Start(std::string& Error) {
  std::string program = FindProgram("clickhouse-server");
  if (program.empty()) {
    Error = "clickhouse-server is not installed";
    return false;
  }
  const std::string& d = FDir.Path();
  for (const char* sub : {"data", "tmp", "user_files", "format_schemas", "users.d", "config.d"})
    std::filesystem::create_directories(d + "/" + sub);
  WriteFile(d + "/users.xml",
            "<?xml version=\"1.0\"?>\n<yandex>\n  <profiles><default></default></profiles>\n"
            "  <users><default><password></password><networks><ip>127.0.0.1</ip></networks>"
            "<profile>default</profile><quota>default</quota></default></users>\n"
            "  <quotas><default></default></quotas>\n</yandex>\n");
  // Fixed ports get a single attempt, since a retry would not choose different ones. Otherwise
  // there are up to three, each with a new pair.
  for (int attempt = 0; attempt < (FFixedPorts ? 1 : 3); ++attempt) {
    if (!FFixedPorts) {
      FHttpPort = FreeLoopbackPort();
      FTcpPort = FreeLoopbackPort();
    }
    // Port 0 means that no interserver address is configured, and the elements are left out
    // altogether.
    const std::string interserver =
        FInterserverPort ? "  <interserver_http_host>127.0.0.1</interserver_http_host>\n"
                           "  <interserver_http_port>" +
                               std::to_string(FInterserverPort) + "</interserver_http_port>\n"
                         : std::string();
    // Written anew for each attempt because the ports are part of the text.
    WriteFile(d + "/config.xml",
              "<?xml version=\"1.0\"?>\n<yandex>\n  <logger><level>warning</level><log>" + d +
                  "/server.log</log><errorlog>" + d +
                  "/server.err.log</errorlog><console>0</console></logger>\n"
                  "  <listen_host>127.0.0.1</listen_host>\n  <http_port>" +
                  std::to_string(FHttpPort) + "</http_port>\n  <tcp_port>" +
                  std::to_string(FTcpPort) + "</tcp_port>\n" + interserver + "  <path>" + d +
                  "/data/</path>\n  <tmp_path>" + d + "/tmp/</tmp_path>\n  <user_files_path>" + d +
                  "/user_files/</user_files_path>\n  <format_schema_path>" + d +
                  "/format_schemas/</format_schema_path>\n  <users_config>" + d +
                  "/users.xml</users_config>\n  <default_profile>default</default_profile>\n"
                  "  <default_database>default</default_database>\n"
                  "  <timezone>UTC</timezone>\n  <mark_cache_size>67108864</mark_cache_size>\n"
                  "  <uncompressed_cache_size>67108864</uncompressed_cache_size>\n"
                  "  <mlock_executable>false</mlock_executable>\n</yandex>\n");
    if (!FProcess.Start({program, "--config-file=" + d + "/config.xml"}, d + "/stdout.log", d)) {
      Error = "clickhouse-server could not be started";
      return false;
    }
    auto end = TClock::now() + std::chrono::seconds(30);
    while (TClock::now() < end && FProcess.Running()) {
      std::string result;
      // An open port does not yet prove that queries work, so a successful SELECT 1 is required as
      // well. The loop ends early if the process exits.
      if (WaitForPort(FHttpPort, 100) && Query("SELECT 1", result, Error)) return true;
    }
    FProcess.Stop();
  }
  std::ifstream log(d + "/server.err.log");
  std::stringstream text;
  text << log.rdbuf();
  Error = "clickhouse-server did not come up: " + text.str();
  return false;
}

namespace {
// Keeps the file's own name, so adding another file of that name replaces the first. Copy errors
// are ignored, and the server then runs without the new content.
void CopyIntoDirectory(const std::string& Path, const std::string& Directory) {
  std::filesystem::create_directories(Directory);
  std::error_code ignored;
  std::filesystem::copy_file(Path,
                             Directory + "/" + std::filesystem::path(Path).filename().string(),
                             std::filesystem::copy_options::overwrite_existing, ignored);
}
}  // namespace

// ClickHouse merges the files in users.d into the users.xml beside it, so a test can add settings
// to the generated base. The file must be in place before the start to count from the beginning.
void TClickHouseServer::AddUsersFile(const std::string& Path) {
  CopyIntoDirectory(Path, FDir.Path() + "/users.d");
}

void TClickHouseServer::AddConfigFile(const std::string& Path) {
  CopyIntoDirectory(Path, FDir.Path() + "/config.d");
}

// Must be called before Start. It also turns off the choice of random ports, so several servers
// can be given each other's addresses in advance.
void TClickHouseServer::UsePorts(uint16_t Http, uint16_t Tcp, uint16_t Interserver) {
  FHttpPort = Http;
  FTcpPort = Tcp;
  FInterserverPort = Interserver;
  FFixedPorts = true;
}

void TClickHouseServer::Kill() {
  // The check is essential: FPid is -1 without a child, and kill with -1 would signal every
  // process the user may signal. Wait then reaps the child and clears FPid.
  if (FProcess.Pid() > 0) ::kill(FProcess.Pid(), SIGKILL);
  FProcess.Wait();
}

// Keeps the current ports and the data directory, so clients can reconnect to the same address and
// find the stored tables. Meant for use after a first Start or UsePorts, which set the ports.
bool TClickHouseServer::Restart(std::string& Error) {
  FFixedPorts = true;
  return Start(Error);
}

void TClickHouseServer::Stop() {
  // Grants 10 seconds before SIGKILL, time for the server to shut down in order.
  FProcess.Stop(10000);
}

// The query is percent-encoded, so "SELECT 1" ends up as "?query=SELECT%201".
std::string TClickHouseServer::Url(const std::string& Query) const {
  std::string url = "http://127.0.0.1:" + std::to_string(FHttpPort) + "/";
  if (Query.empty()) return url;
  CURL* h = curl_easy_init();
  char* escaped = curl_easy_escape(h, Query.c_str(), int(Query.size()));
  url += "?query=";
  url += escaped;
  curl_free(escaped);
  curl_easy_cleanup(h);
  return url;
}

// Sends the statement as the POST body. Result receives the server's text either way, and on
// failure Error repeats it with the status, which is -1 when no HTTP response was completed.
bool TClickHouseServer::Query(const std::string& Sql, std::string& Result, std::string& Error) {
  Result.clear();
  long status = PlainPost(Url(""), Sql, &Result);
  if (status == 200) return true;
  Error = "status " + std::to_string(status) + ": " + Result;
  return false;
}

// Cuts each line at "--", joins the lines and splits at semicolons, dropping blank pieces: "A; --
// x" followed by "B;" gives "A" and "B". The split knows nothing of quoting, so the files must not
// have "--" or ";" inside string literals.
std::vector<std::string> SqlStatements(const std::string& Path) {
  std::ifstream in(Path);
  std::string text, line;
  while (std::getline(in, line)) text += line.substr(0, line.find("--")) + "\n";
  std::vector<std::string> statements;
  std::stringstream all(text);
  std::string statement;
  while (std::getline(all, statement, ';')) {
    size_t start = statement.find_first_not_of(" \n");
    if (start != std::string::npos) statements.push_back(statement.substr(start));
  }
  return statements;
}

// Returns the HTTP status, including error codes such as 500, or -1 if the transfer fails. The
// body is appended to Response, so a caller that reuses a string has to clear it first, as Query
// does.
long PlainPost(const std::string& Url, const std::string& Body, std::string* Response) {
  CURL* h = curl_easy_init();
  if (!h) return -1;
  std::string sink;
  curl_easy_setopt(h, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  // libcurl does not copy this data; Body stays alive until the transfer is over. The explicit
  // size lets it contain null bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, Body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(Body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CollectBody);
  // Without a target libcurl's data would go to a FILE pointer, so an unwanted response is
  // collected in sink and dropped.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, Response ? Response : &sink);
  long status = -1;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status;
}
