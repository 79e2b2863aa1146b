// A real rsyslogd for the syslog appender's tests and benchmark: started in a scratch
// directory with its own configuration (no system socket, no kernel log), inputs on two local
// sockets (the syslog(3) parser and the standard parsers), TCP and UDP on 127.0.0.1, and every
// message written to one file, one line each: input|severity|facility|tag|app-name|procid|msg.
#pragma once
#include <cstdint>
#include <ios>
#include <string>
#include <vector>

#include "tests/support/HttpTestServers.h"

struct TSyslogLine {
  std::string Input;  // imuxsock, imtcp, imudp
  int Severity = -1;
  int Facility = -1;
  std::string Tag;  // syslogtag: "app[pid]:" for the syslog(3) form
  std::string AppName;
  std::string ProcId;
  std::string Message;
};

class TRsyslogServer {
 public:
  TRsyslogServer();
  ~TRsyslogServer();
  TRsyslogServer(const TRsyslogServer&) = delete;
  TRsyslogServer& operator=(const TRsyslogServer&) = delete;
  // False with Error set when rsyslogd is missing or does not come up. A second Start after
  // Stop uses the same sockets and ports.
  bool Start(std::string& Error);
  void Stop();
  // The socket read by rsyslog's own syslog(3) parser, and one read by the standard parsers
  // (RFC 5424 and RFC 3164 with a host name).
  std::string LocalSocket() const { return FDir.Path() + "/log.sock"; }
  std::string StandardLocalSocket() const { return FDir.Path() + "/std.sock"; }
  uint16_t TcpPort() const { return FTcpPort; }
  uint16_t UdpPort() const { return FUdpPort; }
  const std::string& Dir() const { return FDir.Path(); }
  // Every line written so far whose tag or app-name starts with Tag.
  std::vector<TSyslogLine> Lines(const std::string& Tag);
  // Lines written so far are not seen again by Lines.
  void ForgetLines();
  // Waits until Lines(Tag) has at least Count lines; false after TimeoutMs.
  bool WaitForLines(const std::string& Tag, size_t Count, int TimeoutMs = 10000);

 private:
  bool TryStart(std::string& Error);
  TTempDir FDir;
  TServerProcess FProcess;
  std::string FProgram;
  uint16_t FTcpPort = 0;
  uint16_t FUdpPort = 0;
  std::streamoff FSkip = 0;  // bytes of the output file that Lines passes over
};

// A port in 21000-21999 on 127.0.0.1 that is free for both TCP and UDP at the moment.
uint16_t FreeSyslogTestPort();
