/*
 * Runs a private rsyslogd in a temporary directory and reads back what it received. Start picks a
 * port, and TryStart writes a configuration with two local sockets, TCP and UDP inputs, whose
 * messages all go to one file as lines split by "|". Lines parses that file afresh at each call,
 * WaitForLines polls it, and ForgetLines moves the starting point past what is already there.
 */
#include "tests/support/SyslogTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

// The socket is closed again before returning, so the port is only known to be free at that
// moment; Start retries for that reason.
bool CanBind(int Type, uint16_t Port) {
  int fd = ::socket(AF_INET, Type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Makes at most Parts pieces, and the last keeps any further separators: "a|b|c|d" with Parts 3
// gives "a", "b" and "c|d". A line with fewer separators gives fewer pieces.
std::vector<std::string> Split(const std::string& Line, char Sep, size_t Parts) {
  std::vector<std::string> out;
  size_t from = 0;
  while (out.size() + 1 < Parts) {
    size_t at = Line.find(Sep, from);
    if (at == std::string::npos) break;
    out.push_back(Line.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(Line.substr(from));
  return out;
}

}  // namespace

uint16_t FreeSyslogTestPort() {
  static std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Ports 21000 to 21999. The number must be free for both TCP and UDP, because the server
    // listens on the same one for each.
    uint16_t port = uint16_t(21000 + random() % 1000);
    if (CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port)) return port;
  }
  // No port was found in 200 tries.
  return 0;
}

TRsyslogServer::TRsyslogServer() : FDir("kmlog-rsyslog") {}

TRsyslogServer::~TRsyslogServer() {
  Stop();
}

bool TRsyslogServer::Start(std::string& Error) {
  if (FProgram.empty()) FProgram = FindProgram("rsyslogd");
  if (FProgram.empty()) {
    Error = "rsyslogd is not installed (Debian package rsyslog)";
    return false;
  }
  // Another test may take the port between the look and rsyslog's bind: try others then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The first attempt of a later Start keeps the earlier port, so addresses handed out before
    // still hold; only a failed attempt moves to a new one.
    if (FTcpPort == 0 || attempt > 0) {
      FTcpPort = FreeSyslogTestPort();
      FUdpPort = FTcpPort;
    }
    if (TryStart(Error)) return true;
  }
  return false;
}

bool TRsyslogServer::TryStart(std::string& Error) {
  const std::string dir = FDir.Path();
  std::filesystem::create_directories(dir + "/work");
  std::ofstream(dir + "/rsyslog.conf", std::ios::trunc)
      << "global(workDirectory=\"" << dir << "/work\" maxMessageSize=\"8k\")\n"
      << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
      << "module(load=\"imtcp\")\n"
      << "module(load=\"imudp\")\n"
      << "input(type=\"imuxsock\" Socket=\"" << LocalSocket()
      << "\" RateLimit.Interval=\"0\" UseSysTimeStamp=\"off\")\n"
      << "input(type=\"imuxsock\" Socket=\"" << StandardLocalSocket()
      << "\" RateLimit.Interval=\"0\" UseSpecialParser=\"off\" ParseHostname=\"on\""
         " UseSysTimeStamp=\"off\")\n"
      << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << FTcpPort << "\")\n"
      << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << FUdpPort
      << "\" RateLimit.Interval=\"0\")\n"
      << "template(name=\"kmlines\" type=\"string\" string=\"%inputname%|%syslogseverity%|"
         "%syslogfacility%|%syslogtag%|%app-name%|%procid%|%msg%\\n\")\n"
      << "action(type=\"omfile\" file=\"" << dir << "/out.log\" template=\"kmlines\")\n";
  // A pid file left by an earlier run could make rsyslogd believe it is already running.
  std::filesystem::remove(dir + "/pid");
  // With -n rsyslogd stays in the foreground, so the child that FProcess watches and stops is the
  // daemon itself.
  if (!FProcess.Start({FProgram, "-n", "-f", dir + "/rsyslog.conf", "-i", dir + "/pid"},
                      dir + "/rsyslogd.out", dir)) {
    Error = "rsyslogd did not start";
    return false;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    // An early exit, for instance after a configuration error, ends the wait at once instead of
    // using up the 10 seconds.
    if (!FProcess.Running()) break;
    // Ready means both local sockets exist and TCP accepts a connection; a test that sent earlier
    // could lose its message.
    if (std::filesystem::exists(LocalSocket()) && std::filesystem::exists(StandardLocalSocket()) &&
        WaitForPort(FTcpPort, 50))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream out(dir + "/rsyslogd.out");
  std::stringstream text;
  text << out.rdbuf();
  // The daemon's own output goes into Error, which after several attempts describes the last one.
  Error = "rsyslogd did not come up: " + text.str();
  FProcess.Stop();
  return false;
}

void TRsyslogServer::Stop() {
  FProcess.Stop();
}

std::vector<TSyslogLine> TRsyslogServer::Lines(const std::string& Tag) {
  std::vector<TSyslogLine> lines;
  std::ifstream in(FDir.Path() + "/out.log");
  // Starts where ForgetLines left off. If the file does not exist yet, the reads fail and the
  // result is empty.
  in.seekg(FSkip);
  std::string line;
  while (std::getline(in, line)) {
    // Seven fields, as in the template; the message comes last, so a "|" inside it survives.
    std::vector<std::string> f = Split(line, '|', 7);
    // A line with too few fields, such as one still being written, is passed over.
    if (f.size() < 7) continue;
    // Tag is a prefix of either the syslog tag or the app name: "app" also matches "app[12]:", and
    // an empty Tag matches every line.
    if (f[3].rfind(Tag, 0) != 0 && f[4].rfind(Tag, 0) != 0) continue;
    TSyslogLine l;
    l.Input = f[0];
    l.Severity = std::atoi(f[1].c_str());
    l.Facility = std::atoi(f[2].c_str());
    l.Tag = f[3];
    l.AppName = f[4];
    l.ProcId = f[5];
    l.Message = f[6];
    lines.push_back(std::move(l));
  }
  return lines;
}

void TRsyslogServer::ForgetLines() {
  std::ifstream in(FDir.Path() + "/out.log", std::ios::ate);
  // Opened at its end, the file gives its present size. Lines that rsyslogd writes after this call
  // still show up, so wait for the expected ones first.
  if (in) FSkip = in.tellg();
}

bool TRsyslogServer::WaitForLines(const std::string& Tag, size_t Count, int TimeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  // Looks at least once, even with a timeout of 0. More than Count lines also satisfy it, so a
  // test for an exact number must check Lines itself.
  do {
    if (Lines(Tag).size() >= Count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}
