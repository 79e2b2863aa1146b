// Real HTTP servers on loopback ports for the HTTP tests and benchmarks: nginx with capture,
// error, redirect and slow locations; a small raw server that records the exact request bytes
// and can answer late; and ClickHouse. Every server lives in its own temporary directory,
// starts bounded in time and is stopped by its destructor.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A directory under the system temp directory, removed with its contents.
class TTempDir {
 public:
  explicit TTempDir(const std::string& Prefix);
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// A loopback port that nothing listens on at the moment of the call.
uint16_t FreeLoopbackPort();
// True once a TCP connection to 127.0.0.1:Port succeeds, false after TimeoutMs.
bool WaitForPort(uint16_t Port, int TimeoutMs);
// The full path of a program found in PATH or in the sbin directories, or empty.
std::string FindProgram(const std::string& Name);

// A child process with its output in a file; SIGTERM, then SIGKILL, when stopped.
class TServerProcess {
 public:
  TServerProcess() = default;
  ~TServerProcess() { Stop(); }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;
  // Standard input from InputFile (empty: /dev/null).
  bool Start(const std::vector<std::string>& Argv, const std::string& OutputFile,
             const std::string& WorkDir, const std::string& InputFile = std::string());
  bool Running();
  int Wait();  // until it exits: its exit code, or -1 when it did not exit normally
  void Stop(int GraceMs = 5000);
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
};

// One request as the raw server read it off the wire.
struct TRawRequest {
  std::string RequestLine;
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, as sent
  std::string Body;
  int Connection = 0;  // serial number of the connection it came on
  int Answered = 0;    // the status the server answered it with; 0: no answer went out
  int HeaderCount(const std::string& Name) const;
  std::string Header(const std::string& Name) const;  // first of that name, or empty
};

// An HTTP/1.1 server on a thread per connection: answers Status after DelayMs (cut short
// when the server stops) and records every request.
class TRawHttpServer {
 public:
  TRawHttpServer(int Status = 200, int DelayMs = 0);
  ~TRawHttpServer();
  TRawHttpServer(const TRawHttpServer&) = delete;
  TRawHttpServer& operator=(const TRawHttpServer&) = delete;
  // On Port (0: any free one); a server stopped before may start again on its old port.
  bool Start(uint16_t Port = 0);
  void Stop();
  // The answer to requests from now on; a negative Status closes the connection instead.
  void SetAnswer(int Status, int DelayMs = 0);
  uint16_t Port() const { return FPort; }
  std::string Url(const std::string& Path) const;
  std::vector<TRawRequest> Requests();
  bool WaitForRequests(size_t Count, int TimeoutMs = 10000);

 private:
  void AcceptLoop();
  void Serve(int Fd, int Connection);
  std::atomic<int> FStatus;
  std::atomic<int> FDelayMs;
  int FListenFd = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStopping{false};
  std::thread FAcceptThread;
  std::mutex FMutex;
  std::vector<std::thread> FConnectionThreads;
  std::vector<int> FConnectionFds;
  std::vector<TRawRequest> FRequests;
  int FNextConnection = 0;
};

// nginx with these locations, all written to the capture log as one JSON object per request
// (method, uri, content_type, accept, expect, authorization, content_length, body, connection,
// requests, status): /capture answers 200 (through a second server block, so the body is read),
// /ok answers 200 at once and logs nothing (for benchmarks),
// /status500, /status204, /redirect (302 to /capture), /slow (proxied to a raw server that
// answers after SlowDelayMs).
class TNginxServer {
 public:
  explicit TNginxServer(int SlowDelayMs = 3000);
  ~TNginxServer();
  TNginxServer(const TNginxServer&) = delete;
  TNginxServer& operator=(const TNginxServer&) = delete;
  // Adds a TLS listener with a fresh self-signed certificate for 127.0.0.1 (openssl must be
  // installed); call before Start.
  bool EnableTls(std::string& Error);
  // False with Error set when nginx is missing or does not come up.
  bool Start(std::string& Error);
  void Stop();
  std::string Url(const std::string& Path) const;
  std::string TlsUrl(const std::string& Path) const;
  std::vector<nlohmann::json> Captured();  // every logged request so far
  // Waits until at least Count requests are logged; false after TimeoutMs.
  bool WaitForCaptured(size_t Count, int TimeoutMs = 10000);

 private:
  bool TryStart(const std::string& Program, std::string& Error);
  TTempDir FDir;
  TRawHttpServer FSlow;
  TServerProcess FProcess;
  uint16_t FPort = 0;
  uint16_t FTlsPort = 0;
  bool FTls = false;
};

// A ClickHouse server (HTTP and native ports on 127.0.0.1, data in its temp dir, time zone
// UTC, one password-less user "default" that only loopback may use, and the users of the
// files added).
class TClickHouseServer {
 public:
  TClickHouseServer();
  ~TClickHouseServer();
  TClickHouseServer(const TClickHouseServer&) = delete;
  TClickHouseServer& operator=(const TClickHouseServer&) = delete;
  // Adds a users.d file (users, profiles, quotas), as a server's users.d directory holds them;
  // call before Start.
  void AddUsersFile(const std::string& Path);
  // Adds a config.d file (remote_servers and the like); call before Start.
  void AddConfigFile(const std::string& Path);
  // Listens on these ports (HTTP, native, interserver) instead of free ones: a cluster's
  // configuration names them. Call before Start.
  void UsePorts(uint16_t Http, uint16_t Tcp, uint16_t Interserver);
  bool Start(std::string& Error);
  void Stop();
  // SIGKILL, as a crash: nothing of its own ending runs. Restart brings it up again on the
  // same ports with the same data.
  void Kill();
  bool Restart(std::string& Error);
  uint16_t HttpPort() const { return FHttpPort; }
  uint16_t TcpPort() const { return FTcpPort; }
  std::string Url(const std::string& Query) const;  // the query URL-encoded
  // Runs Sql (sent as the body); false with Error set on a failure status.
  bool Query(const std::string& Sql, std::string& Result, std::string& Error);

 private:
  TTempDir FDir;
  TServerProcess FProcess;
  uint16_t FHttpPort = 0;
  uint16_t FTcpPort = 0;
  uint16_t FInterserverPort = 0;  // 0: none
  bool FFixedPorts = false;       // else free ones, chosen at each start
};

// The statements of a .sql file in order, "--" comments left out.
std::vector<std::string> SqlStatements(const std::string& Path);

// Posts Body to Url with libcurl, no proxy; the status, or -1 when the transfer failed.
long PlainPost(const std::string& Url, const std::string& Body, std::string* Response = nullptr);
