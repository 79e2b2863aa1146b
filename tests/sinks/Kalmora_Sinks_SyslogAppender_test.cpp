/*
 * Checks a syslog appender from its settings down to the bytes it sends and the lines a real
 * daemon stores. The first groups drive the appender object directly, with a stub record of fixed
 * time, against sockets the tests own, so whole messages can be compared. Later groups break or
 * hang the receiving end and check that each record either arrives or is added to the unsent
 * count. The last ones send through a running rsyslog and through the kmhost program. The expected
 * time stamps rely on one process-wide time zone, so a test that changes it has to put it back.
 */
#include "sinks/Kalmora_Sinks_SyslogAppender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "log/layouts/Kalmora_Log_PatternLayout.h"
#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlTypInfo.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StubLogData.h"
#include "tests/support/SyslogTestServer.h"

namespace {

using TClock = std::chrono::steady_clock;

// The stub record's time, 2026-12-22 18:52:32.123, in a zone with an offset.
class TZone : public ::testing::Environment {
 public:
  // The environment's SetUp runs before the first test, so expected stamps such as
  // 18:52:32.123+01:00 hold on a machine in whatever zone.
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    // Changing TZ alone is not enough for each of the C library's time functions; tzset makes it
    // read the variable again.
    tzset();
  }
};
// The initialiser runs before main, early enough for the environment to be registered when the
// tests start. GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* const gZone = ::testing::AddGlobalTestEnvironment(new TZone);

// Intf holds the reference that keeps the appender alive and Object is a plain pointer into it,
// good only as long as Intf. Members are initialised in the order of declaration, so Intf has to
// stay first.
struct TAppender {
  TIntfPtr<IAppender> Intf = MakeInterfaced<IAppender, TSyslogAppender>();
  TSyslogAppender* Object = static_cast<TSyslogAppender*>(Intf->GetObject());

  // A fixed AppName makes the tag predictable: the expected messages carry "kmtest" unless a test
  // sets another name.
  TAppender(TSyslogTransport Transport, const std::string& Address) {
    Object->SetTransport(Transport);
    Object->SetAddress(Address);
    Object->SetAppName("kmtest");
  }
  // The stub record is a temporary that lives until the end of the full expression, so the pointer
  // from Get stays valid for the whole DoAppend call.
  void Append(const std::string& Message, TLogLevel Level = lgInfo) {
    Intf->DoAppend(MakeStubRecord(Level, Message).Get());
  }
};

// A datagram socket of the test's own in a scratch directory: what the appender sends, byte
// for byte.
class TDatagramSink {
 public:
  // FDir is declared before FPath and FFd, so the directory exists before the body forms the
  // socket's path in it.
  TDatagramSink() : FDir("kmlog-syslog-sink") {
    FPath = FDir.Path() + "/sink.sock";
    FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and at most one byte less than the field is copied, so the path
    // always ends in a NUL. A longer path would be cut and name another socket.
    FPath.copy(a.sun_path, sizeof a.sun_path - 1);
    // A constructor cannot use the fatal ASSERT macros, which return from the function;
    // ADD_FAILURE records the failure and goes on.
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
  }
  ~TDatagramSink() { ::close(FFd); }
  const std::string& Path() const { return FPath; }
  // Returns the next datagram, or nullopt when none comes within TimeoutMs or the socket fails.
  // Polling first keeps a lost record from blocking the test for good.
  std::optional<std::string> Receive(int TimeoutMs = 5000) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, TimeoutMs) <= 0) return std::nullopt;
    // One recv takes one whole datagram and drops what does not fit, so the buffer is far larger
    // than the 8192 bytes that the tests with this sink allow a message. The resize afterwards
    // leaves exactly the bytes that came.
    std::string buf(70000, '\0');
    ssize_t n = ::recv(FFd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }

 private:
  TTempDir FDir;
  std::string FPath;
  int FFd = -1;
};

// A TCP listener on 127.0.0.1; Read collects what one accepted connection sent. One that never
// accepts nor reads stands for a daemon that hangs.
class TStreamSink {
 public:
  // Binding with port 0 lets the kernel pick a free port, and getsockname reads it back for
  // Address. Once listen has been called the kernel completes connections by itself, so an
  // appender can connect and send before, or without, an accept.
  TStreamSink() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FFd, 1) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "listen";
    FPort = ntohs(a.sin_port);
  }
  ~TStreamSink() {
    if (FConn >= 0) ::close(FConn);
    ::close(FFd);
  }
  // FPort was converted from network byte order in the constructor, so it can be printed as it is.
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
  // Reads until Bytes have come or nothing more comes for a while.
  std::string Read(size_t Bytes) {
    // The connection is accepted on the first Read and kept for later ones. After CloseConnection
    // the next Read accepts a new one, which is how a reconnect is seen.
    if (FConn < 0) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return FData;
      FConn = ::accept(FFd, nullptr, nullptr);
    }
    char buf[65536];
    // FData grows over the calls, and Bytes is a minimum for its total size, not for this call.
    // Read(1) therefore waits for the first byte only and returns whatever that recv brought; a
    // call whose Bytes are already there returns without polling.
    while (FData.size() < Bytes) {
      pollfd p{FConn, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(FConn, buf, sizeof buf, 0);
      // Zero means that the peer closed its end, a negative result an error; either way what has
      // come so far is returned.
      if (n <= 0) break;
      FData.append(buf, size_t(n));
    }
    return FData;
  }
  void CloseConnection() {
    ::close(FConn);
    FConn = -1;
    // Bytes of the old connection must go, or the next Read would find its minimum already met and
    // return them again.
    FData.clear();
  }

 private:
  int FFd = -1;
  int FConn = -1;
  uint16_t FPort = 0;
  std::string FData;
};

std::string Pid() {
  return std::to_string(GetCurrentProcessId());
}

std::string Host() {
  return GetHostName();
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST(SyslogSettings, DefaultsAsPublished) {
  // The properties are read through the type information by name, the way a configuration reaches
  // them, and not through the getters.
  TIntfPtr<IAppender> a = MakeInterfaced<IAppender, TSyslogAppender>();
  TObject* o = a->GetObject();
  EXPECT_EQ(GetPropValue(o, GetPropInfo(o->ClassType(), "Facility")).AsString(), "user");
  EXPECT_EQ(GetPropValue(o, GetPropInfo(o->ClassType(), "AppName")).AsString(), "");
  EXPECT_EQ(GetPropValue(o, GetPropInfo(o->ClassType(), "Transport")).AsInt64(), stLocal);
  EXPECT_EQ(GetPropValue(o, GetPropInfo(o->ClassType(), "Address")).AsString(), "");
  EXPECT_EQ(GetPropValue(o, GetPropInfo(o->ClassType(), "Format")).AsInt64(), sfAuto);
  EXPECT_EQ(GetPropValue(o, GetPropInfo(o->ClassType(), "SendTimeout")).AsInt64(), 100);
  EXPECT_EQ(GetPropValue(o, GetPropInfo(o->ClassType(), "MaxMessageLength")).AsInt64(), 8192);
  EXPECT_EQ(GetPropValue(o, GetPropInfo(o->ClassType(), "UnsentRecords")).AsInt64(), 0);
  // UnsentRecords can be read but not set: it is a count that the appender keeps.
  EXPECT_THROW(SetPropValue(o, "UnsentRecords", TVariant(int64_t(5))), EPropertyError);
  // 479 and 480 are the two sides of the smallest permitted MaxMessageLength: the first is
  // refused, the second is taken and read back.
  EXPECT_THROW(SetPropValue(o, "MaxMessageLength", TVariant(int32_t(479))), EConvertError);
  SetPropValue(o, "MaxMessageLength", TVariant(int32_t(480)));
  EXPECT_EQ(GetPropValue(o, GetPropInfo(o->ClassType(), "MaxMessageLength")).AsInt64(), 480);
}

// Names match without regard to case and with or without the LOG_ prefix; plain decimal numbers
// run from 0 to 23. Everything else gives -1: an empty string, a trailing blank, hexadecimal, and
// a number too large for an int.
TEST(SyslogSettings, FacilityNamesAndNumbers) {
  struct TCase {
    const char* In;
    int Number;
  } cases[] = {{"kern", 0},    {"user", 1},     {"USER", 1},      {"LOG_DAEMON", 3},
               {"auth", 4},    {"security", 4}, {"authpriv", 10}, {"ftp", 11},
               {"clock", 15},  {"local0", 16},  {"Local7", 23},   {"0", 0},
               {"23", 23},     {"24", -1},      {"-1", -1},       {"", -1},
               {"local8", -1}, {"user ", -1},   {"0x10", -1},     {"99999999999", -1}};
  for (const TCase& c : cases) EXPECT_EQ(TSyslogAppender::FacilityNumber(c.In), c.Number) << c.In;

  TIntfPtr<IAppender> a = MakeInterfaced<IAppender, TSyslogAppender>();
  auto* o = static_cast<TSyslogAppender*>(a->GetObject());
  o->SetFacility("LOG_LOCAL3");
  // The getter gives the canonical name, not the text that was set: "LOG_LOCAL3" comes back as
  // "local3", and "4" as "auth", although "security" has the same number.
  EXPECT_EQ(o->GetFacility(), "local3");
  o->SetFacility("4");
  EXPECT_EQ(o->GetFacility(), "auth");
  EXPECT_THROW(o->SetFacility("nope"), EConvertError);
  EXPECT_EQ(o->GetFacility(), "auth");  // a refused name changes nothing
}

// Syslog severities fall as the level rises. The five levels map to 7, 6, 4, 3 and 2, so 5 is used
// by none of them.
TEST(SyslogSettings, LevelToSeverity) {
  EXPECT_EQ(TSyslogAppender::Severity(lgDebug), 7);
  EXPECT_EQ(TSyslogAppender::Severity(lgInfo), 6);
  EXPECT_EQ(TSyslogAppender::Severity(lgWarn), 4);
  EXPECT_EQ(TSyslogAppender::Severity(lgError), 3);
  EXPECT_EQ(TSyslogAppender::Severity(lgFatal), 2);
}

// A missing port gives the default passed in, 514. Text with several colons and no brackets is an
// IPv6 address as a whole, so "fe80::1:2" is a host on port 514 and not port 2; a port for IPv6
// needs brackets. Port 0, ports above 65535 and text that is no plain number are refused.
TEST(SyslogSettings, NetworkAddresses) {
  struct TCase {
    const char* In;
    bool Ok;
    const char* Host;
    uint16_t Port;
  } cases[] = {{"", true, "", 514},
               {"logs.example", true, "logs.example", 514},
               {"10.0.0.1:601", true, "10.0.0.1", 601},
               {":6514", true, "", 6514},
               {"[::1]:21000", true, "::1", 21000},
               {"[::1]", true, "::1", 514},
               {"::1", true, "::1", 514},
               {"fe80::1:2", true, "fe80::1:2", 514},
               {"host:65535", true, "host", 65535},
               {"host:0", false, "", 0},
               {"host:65536", false, "", 0},
               {"host:", false, "", 0},
               {"host:5x", false, "", 0},
               {"host:-1", false, "", 0},
               {"[::1", false, "", 0},
               {"[::1]x", false, "", 0}};
  for (const TCase& c : cases) {
    std::string host;
    uint16_t port = 0;
    ASSERT_EQ(SplitHostPort(c.In, 514, host, port), c.Ok) << c.In;
    // After a refusal host and port are not looked at, so the empty host and 0 in those rows are
    // only fillers.
    if (!c.Ok) continue;
    EXPECT_EQ(host, c.Host) << c.In;
    EXPECT_EQ(port, c.Port) << c.In;
  }
}

// ---------------------------------------------------------------------------------------------
// The bytes on the wire

TEST(SyslogBytes, LocalSocketWritesWhatSyslog3Writes) {
  TDatagramSink sink;
  TAppender a(stLocal, sink.Path());
  a.Object->SetFacility("local4");
  a.Append("hello world", lgWarn);
  // The number in angle brackets is facility times 8 plus severity: local4 is 20 and Warn is 4, so
  // 20 * 8 + 4 = 164. Below, Debug gives 160 + 7 = 167.
  EXPECT_EQ(sink.Receive(), "<164>Dec 22 18:52:32 kmtest[" + Pid() + "]: hello world");
  // The new format must apply to the next record on the same open appender, without a new object.
  a.Object->SetFormat(sfRFC5424);
  a.Append("again", lgDebug);
  EXPECT_EQ(sink.Receive(),
            "<167>1 2026-12-22T18:52:32.123+01:00 " + Host() + " kmtest " + Pid() + " - - again");
}

// RFC 5424's time stamp carries the zone's offset at the record's time, daylight saving time
// and half hours included.
TEST(SyslogBytes, TimestampOffsetFollowsTheZone) {
  struct TCase {
    const char* Zone;
    int Month;
    int Offset;
  } cases[] = {{"UTC", 1, 0},
               {"Europe/Berlin", 1, 60},
               {"Europe/Berlin", 7, 120},
               {"America/St_Johns", 1, -210},
               {"America/St_Johns", 7, -150}};
  for (const TCase& c : cases) {
    setenv("TZ", c.Zone, 1);
    tzset();
    // Offsets are minutes east of UTC, so St. John's has -210 in January, which is 3 hours 30
    // behind, and -150 in July under daylight saving time. The offset must belong to the date
    // passed in, not to the day the test runs.
    EXPECT_EQ(LocalUtcOffsetMinutes(EncodeDateTime(2026, c.Month, 15, 12, 0, 0, 0)), c.Offset)
        << c.Zone << " " << c.Month;
  }
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  TDatagramSink sink;
  TAppender a(stLocal, sink.Path());
  a.Object->SetFormat(sfRFC5424);
  a.Append("m");
  // -210 minutes must be written as -03:30: the sign stands once in front, and hours and minutes
  // are both taken from the absolute value.
  EXPECT_EQ(sink.Receive(),
            "<14>1 2026-12-22T18:52:32.123-03:30 " + Host() + " kmtest " + Pid() + " - - m");
  // Berlin goes back in force because the other tests' expected stamps carry +01:00.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
}

// The format is left at its default here, which over TCP gives the RFC 5424 form, while the local
// socket got the syslog(3) form. Each message is preceded by its length in bytes and a blank, so
// the line feed inside the second one does not end it.
TEST(SyslogBytes, TcpFramesRfc5424ByOctetCount) {
  TStreamSink sink;
  TAppender a(stTCP, sink.Address());
  a.Append("first", lgError);
  a.Append("two\nlines", lgFatal);
  const std::string one =
      "<11>1 2026-12-22T18:52:32.123+01:00 " + Host() + " kmtest " + Pid() + " - - first";
  const std::string two =
      "<10>1 2026-12-22T18:52:32.123+01:00 " + Host() + " kmtest " + Pid() + " - - two\nlines";
  // The length counts the message alone, without the digits and the blank in front of it. Nothing
  // separates the messages: the second length follows directly on "first".
  const std::string expected =
      std::to_string(one.size()) + " " + one + std::to_string(two.size()) + " " + two;
  EXPECT_EQ(sink.Read(expected.size()), expected);
}

// A local socket that is a stream socket gets the records that syslog(3) would write there:
// each ends in a NUL byte.
TEST(SyslogBytes, LocalStreamSocketEndsEachRecordInNul) {
  TTempDir dir("kmlog-syslog-stream");
  const std::string path = dir.Path() + "/stream.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  TAppender a(stLocal, path);
  // Both records are sent before accept is called; the kernel holds the connection and its bytes
  // until then.
  a.Append("one");
  a.Append("two", lgError);
  int conn = ::accept(listener, nullptr, nullptr);
  // The NUL is built as a string of one character, because a "\0" literal would be read as a C
  // string and add nothing.
  const std::string expected = "<14>Dec 22 18:52:32 kmtest[" + Pid() + "]: one" +
                               std::string(1, '\0') + "<11>Dec 22 18:52:32 kmtest[" + Pid() +
                               "]: two" + std::string(1, '\0');
  std::string got;
  char buf[4096];
  // A stream keeps no record boundaries, so the bytes are gathered until the expected length is
  // there, the peer closes, or five seconds pass without data.
  while (got.size() < expected.size()) {
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, expected);
  ::close(conn);
  ::close(listener);
}

// With a layout set, its output takes the place of the bare message behind the tag. The expected
// text has no line end, because on a datagram socket the end of the datagram already ends the
// record.
TEST(SyslogBytes, LayoutFormatsTheMessagePartWithoutItsLineEnd) {
  TDatagramSink sink;
  TAppender a(stLocal, sink.Path());
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TPatternLayout>();
  static_cast<TPatternLayout*>(layout->GetObject())->SetConversionPattern("%p: %m");
  a.Intf->SetLayout(layout.Get());
  a.Append("disk low", lgWarn);
  EXPECT_EQ(sink.Receive(), "<12>Dec 22 18:52:32 kmtest[" + Pid() + "]: Warn: disk low");
}

TEST(SyslogBytes, AppNameIsMadeSafeForTheTag) {
  TDatagramSink sink;
  TAppender a(stLocal, sink.Path());
  // The blank, the colon and both brackets become underscores, since the last three also delimit
  // the tag and its process id. The result is cut to 48 characters, the most RFC 5424 allows for
  // an application name: 10 from "my_app__x_" and 38 of the 60 letters.
  a.Object->SetAppName("my app:[x]" + std::string(60, 'a'));
  a.Append("m");
  EXPECT_EQ(sink.Receive(),
            "<14>Dec 22 18:52:32 my_app__x_" + std::string(38, 'a') + "[" + Pid() + "]: m");
}

// A message longer than MaxMessageLength is cut so that the whole message is that long and
// ends in the marker; a UTF-8 sequence is never split.
TEST(SyslogBytes, OverLongMessageIsCutWithMarker) {
  TDatagramSink sink;
  TAppender a(stLocal, sink.Path());
  // The limit covers the whole message, so the cases are built from this header's length, which
  // varies with the number of digits in the process id.
  const std::string header = "<14>Dec 22 18:52:32 kmtest[" + Pid() + "]: ";
  struct TCase {
    const char* Name;
    uint32_t Max;
    std::string Message;
    std::string Expected;
  } cases[] = {
      {"fits exactly", 600, std::string(600 - header.size(), 'x'),
       std::string(600 - header.size(), 'x')},
      {"one over", 600, std::string(601 - header.size(), 'x'),
       std::string(600 - header.size() - 5, 'x') + "[...]"},
      {"far over, default", 8192, std::string(100000, 'y'),
       std::string(8192 - header.size() - 5, 'y') + "[...]"},
      {"cut inside a character", 600,
       std::string(600 - header.size() - 6, 'z') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       std::string(600 - header.size() - 6, 'z') + "[...]"},
  };
  for (const TCase& c : cases) {
    a.Object->SetMaxMessageLength(c.Max);
    a.Append(c.Message);
    std::optional<std::string> got = sink.Receive();
    // The loop must not look into an empty optional, hence the fatal check when no datagram came.
    ASSERT_TRUE(got) << c.Name;
    EXPECT_EQ(*got, header + c.Expected) << c.Name;
    EXPECT_LE(got->size(), c.Max) << c.Name;
  }
  // A record that was cut has still been sent, so it does not count as unsent.
  EXPECT_EQ(a.Object->GetUnsentRecords(), 0);
}

// ---------------------------------------------------------------------------------------------
// A daemon that is down, hangs or comes back

// Nothing listens, or the address is unusable: every record is counted, none waits.
TEST(SyslogFailures, NoDaemonCountsEveryRecordAtOnce) {
  TTempDir dir("kmlog-syslog-none");
  const std::string closedPort = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  // The rows cover the different ways to fail: a missing path, a path that is no socket, a path
  // longer than a Unix socket address holds, a refused connection, ports outside 1 to 65535, and
  // an unclosed bracket. The last three never get as far as a socket address.
  struct TCase {
    TSyslogTransport Transport;
    std::string Address;
  } cases[] = {{stLocal, dir.Path() + "/missing.sock"},
               {stLocal, dir.Path()},  // a directory
               {stLocal, std::string(200, 'p')},
               {stTCP, closedPort},
               {stTCP, "127.0.0.1:0"},
               {stUDP, "127.0.0.1:99999"},
               {stUDP, "[::1"}};
  for (const TCase& c : cases) {
    TAppender a(c.Transport, c.Address);
    a.Object->SetSendTimeout(0);  // would wait forever if anything waited
    for (int i = 0; i < 50; ++i) a.Append("lost");
    // Exactly one count for each of the 50 calls: a record that fails must be neither skipped nor
    // counted again on a later attempt.
    EXPECT_EQ(a.Object->GetUnsentRecords(), 50) << c.Address;
  }
}

// A TCP daemon that accepts nothing and reads nothing: once the socket's buffers are full
// every record waits at most SendTimeout, the first that ran out keeps the rest from waiting
// for a second, and every record that did not go is counted.
TEST(SyslogFailures, HungDaemonBoundsTheWaitAndCounts) {
  TStreamSink sink;  // never accepts
  TAppender a(stTCP, sink.Address());
  a.Object->SetSendTimeout(50);
  const std::string big(60000, 'b');
  // Raised above the 60000 bytes of the message, so that each record goes out whole and the
  // socket's buffers fill quickly.
  a.Object->SetMaxMessageLength(65000);
  const auto start = TClock::now();
  int records = 0;
  // The first records succeed, since they fit into the kernel's buffers although nobody reads
  // them. The limit of 10000 ends the loop if lost records were never counted.
  while (a.Object->GetUnsentRecords() < 20 && records < 10000) {
    a.Append(big);
    ++records;
  }
  const auto spent = TClock::now() - start;
  // Equality holds because an Append adds at most one to the count and the loop stops as soon as
  // 20 is reached.
  EXPECT_EQ(a.Object->GetUnsentRecords(), 20);
  // Bounded: without the bound the loop would never end; with it, 20 lost records cost at most
  // a few waits of 50 ms. The limit is generous for a loaded machine.
  EXPECT_LT(spent, std::chrono::seconds(20));
}

TEST(SyslogFailures, StreamDaemonThatWentAwayIsConnectedAgain) {
  TStreamSink sink;
  TAppender a(stTCP, sink.Address());
  a.Append("one");
  std::string got = sink.Read(1);
  ASSERT_NE(got.find("- - one"), std::string::npos);
  sink.Read(got.size());
  sink.CloseConnection();  // the daemon restarts: its end of the connection is gone
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the FIN arrives
  // The record must go out on a new connection. One written into the old socket would vanish
  // without an error, and then neither the Read below nor the unsent count would show it.
  a.Append("two");
  // CloseConnection forgot the old descriptor, so this Read waits for and accepts the appender's
  // second connection.
  got = sink.Read(1);
  EXPECT_NE(got.find("- - two"), std::string::npos);
  EXPECT_EQ(a.Object->GetUnsentRecords(), 0);
}

// Settings written while threads log: every record arrives whole under one set of settings or
// is counted, never both, never neither.
TEST(SyslogLive, SettingsChangeWhileThreadsLog) {
  // Four threads log 500 records each while one thread keeps changing the settings and another
  // collects datagrams. At the end the arrived and the unsent records must add up to 2000: a
  // smaller sum means a record lost without being counted, a larger one a record both delivered
  // and counted.
  TDatagramSink sink;
  TTempDir dir("kmlog-syslog-live");
  TAppender a(stLocal, sink.Path());
  constexpr int kThreads = 4, kRecords = 500;
  std::atomic<bool> done{false};
  std::atomic<int> arrived{0}, malformed{0};
  std::thread reader([&] {
    for (;;) {
      std::optional<std::string> got = sink.Receive(200);
      if (!got) {
        // Silence alone does not end the reader, since the address may point elsewhere for a
        // while. It stops only when the loggers have finished and 200 ms brought nothing, so what
        // is still queued in the socket gets counted.
        if (done.load()) break;
        continue;
      }
      // A whole record starts with its priority and ends in the message's last word, or in the
      // marker if it was cut; settings mixed within one record could break either end.
      const bool whole = got->front() == '<' && got->size() > 4 &&
                         (got->ends_with("payload") || got->ends_with("[...]"));
      (whole ? arrived : malformed)++;
    }
  });
  std::thread changer([&] {
    for (int i = 0; !done.load(); ++i) {
      // The address changes in steps of three and the other settings in steps of two, so all six
      // combinations come round. Every third address has no listener, which makes records fail
      // while others succeed.
      a.Object->SetAddress(i % 3 == 2 ? dir.Path() + "/none.sock" : sink.Path());
      a.Object->SetFormat(i % 2 ? sfRFC5424 : sfAuto);
      a.Object->SetFacility(i % 2 ? "local1" : "user");
      a.Object->SetAppName(i % 2 ? "other" : "");
      a.Object->SetMaxMessageLength(i % 2 ? 480 : 8192);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t)
    loggers.emplace_back([&] {
      // Every seventh message is 607 bytes long: over the limit when MaxMessageLength is 480 and
      // under it at 8192, so both forms of the ending occur.
      for (int i = 0; i < kRecords; ++i)
        a.Append(std::string(i % 7 == 0 ? 600 : 10, 'x') + "payload");
    });
  for (auto& t : loggers) t.join();
  // Set only after the loggers are joined; any earlier, a pause of 200 ms could end the reader
  // while records were still to come.
  done = true;
  changer.join();
  reader.join();
  EXPECT_EQ(malformed.load(), 0);
  EXPECT_EQ(arrived.load() + a.Object->GetUnsentRecords(), kThreads * kRecords);
}

// ---------------------------------------------------------------------------------------------
// Against rsyslog

class RsyslogTest : public ::testing::Test {
 protected:
  // The daemon is started once for a suite and shared by its tests, which keep apart by using
  // their own tags. A failed start is only noted here.
  static void SetUpTestSuite() {
    FServer = new TRsyslogServer();
    std::string error;
    if (!FServer->Start(error)) FError = error;
  }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so each test reports why the
    // daemon did not start instead of using one that is not there.
    if (!FError.empty()) FAIL() << FError;
  }
  static std::string TcpAddress() { return "127.0.0.1:" + std::to_string(FServer->TcpPort()); }
  static std::string UdpAddress() { return "127.0.0.1:" + std::to_string(FServer->UdpPort()); }
  // rsyslog keeps the blank behind the syslog(3) form's colon in the message.
  static std::string Text(const TSyslogLine& L) {
    return !L.Message.empty() && L.Message.front() == ' ' ? L.Message.substr(1) : L.Message;
  }
  static inline TRsyslogServer* FServer = nullptr;
  static inline std::string FError;
};

// Facility is the name given to the appender and FacilityNumber what rsyslog must report for it;
// Input names the rsyslog input module through which the record has to arrive.
struct TTransportCase {
  const char* Name;
  TSyslogTransport Transport;
  TSyslogFormat Format;
  bool StandardSocket;  // the local socket read by the standard parsers
  const char* Input;
  const char* Facility;
  int FacilityNumber;
};

class RsyslogTransports : public RsyslogTest,
                          public ::testing::WithParamInterface<TTransportCase> {};

// Every record arrives once, with its severity, facility, tag and text.
TEST_P(RsyslogTransports, EveryRecordArrivesOnceWithSeverityFacilityAndText) {
  const TTransportCase& c = GetParam();
  std::string address = c.Transport == stTCP   ? TcpAddress()
                        : c.Transport == stUDP ? UdpAddress()
                        : c.StandardSocket     ? FServer->StandardLocalSocket()
                                               : FServer->LocalSocket();
  TAppender a(c.Transport, address);
  // A tag for each case lets Lines pick out its records alone, although the cases share one
  // daemon.
  const std::string tag = std::string("kmt-") + c.Name;
  a.Object->SetAppName(tag);
  a.Object->SetFormat(c.Format);
  a.Object->SetFacility(c.Facility);
  const TLogLevel levels[] = {lgDebug, lgInfo, lgWarn, lgError, lgFatal};
  const int perLevel = 20;
  for (int i = 0; i < perLevel; ++i)
    for (TLogLevel level : levels)
      a.Append("record " + std::to_string(i) + " at " + LogLevelName(level) + " äöü", level);
  // 20 rounds of 5 levels make 100 records, each with a text of its own.
  const size_t total = perLevel * std::size(levels);
  ASSERT_TRUE(FServer->WaitForLines(tag, total)) << FServer->Lines(tag).size() << " arrived";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // duplicates would show now
  std::vector<TSyslogLine> lines = FServer->Lines(tag);
  ASSERT_EQ(lines.size(), total);
  std::map<std::string, int> seen;
  // Severity and text together form the key, so a record that arrives with the wrong severity
  // shows up as a missing one.
  for (const TSyslogLine& l : lines) {
    EXPECT_EQ(l.Input, c.Input);
    EXPECT_EQ(l.Facility, c.FacilityNumber);
    EXPECT_EQ(l.AppName, tag);
    EXPECT_EQ(l.ProcId, Pid());
    ++seen[std::to_string(l.Severity) + "|" + Text(l)];
  }
  for (int i = 0; i < perLevel; ++i)
    for (TLogLevel level : levels) {
      std::string key = std::to_string(TSyslogAppender::Severity(level)) + "|record " +
                        std::to_string(i) + " at " + LogLevelName(level) + " äöü";
      // Looking up a key that never arrived inserts it with 0, so lost records (0) and repeated
      // ones (2 or more) both fail this check.
      EXPECT_EQ(seen[key], 1) << key;
    }
  EXPECT_EQ(a.Object->GetUnsentRecords(), 0);
}

// The rows together take in the three transports and the three formats. Only local5424 uses the
// socket read by the standard parsers; the other local row uses the server's own one.
INSTANTIATE_TEST_SUITE_P(
    Rsyslog, RsyslogTransports,
    ::testing::Values(TTransportCase{"local", stLocal, sfAuto, false, "imuxsock", "user", 1},
                      TTransportCase{"local5424", stLocal, sfRFC5424, true, "imuxsock", "local0",
                                     16},
                      TTransportCase{"tcp", stTCP, sfAuto, false, "imtcp", "daemon", 3},
                      TTransportCase{"tcp3164", stTCP, sfRFC3164, false, "imtcp", "local7", 23},
                      TTransportCase{"udp", stUDP, sfAuto, false, "imudp", "local5", 21}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The limit is left at its default of 8192 bytes for the whole message. The text that arrives is
// shorter by the header, hence more than 8000 and less than 8192.
TEST_F(RsyslogTest, OverLongMessageArrivesCutWithMarker) {
  for (TSyslogTransport transport : {stLocal, stTCP}) {
    TAppender a(transport, transport == stTCP ? TcpAddress() : FServer->LocalSocket());
    const std::string tag = transport == stTCP ? "kmt-cut-tcp" : "kmt-cut-local";
    a.Object->SetAppName(tag);
    a.Append(std::string(20000, 'x'));
    ASSERT_TRUE(FServer->WaitForLines(tag, 1)) << tag;
    const std::string text = Text(FServer->Lines(tag).front());
    EXPECT_GT(text.size(), 8000u) << tag;
    EXPECT_LT(text.size(), 8192u) << tag;
    EXPECT_EQ(text.substr(text.size() - 5), "[...]") << tag;
    // The first character that is no 'x' must be the marker's opening bracket, five from the end:
    // nothing else crept in and no part of the marker is doubled.
    EXPECT_EQ(text.find_first_not_of('x'), text.size() - 5) << tag;
  }
}

// The daemon stops and starts again: what is logged meanwhile is counted, and once it is back
// records arrive again on the same appender, over the local socket and over TCP.
TEST_F(RsyslogTest, DaemonRestartIsCountedAndRecovered) {
  TAppender local(stLocal, FServer->LocalSocket());
  local.Object->SetAppName("kmt-restart-local");
  TAppender tcp(stTCP, TcpAddress());
  tcp.Object->SetAppName("kmt-restart-tcp");
  local.Append("before");
  tcp.Append("before");
  // Both records must have arrived before the daemon stops; one still on its way would upset the
  // count that follows.
  ASSERT_TRUE(FServer->WaitForLines("kmt-restart-local", 1));
  ASSERT_TRUE(FServer->WaitForLines("kmt-restart-tcp", 1));

  FServer->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  local.Append("while down");
  tcp.Append("while down");
  // The stream connection was open when the daemon stopped, so this also shows that a record
  // written after the peer has gone is counted and not taken as sent.
  EXPECT_EQ(local.Object->GetUnsentRecords(), 1);
  EXPECT_EQ(tcp.Object->GetUnsentRecords(), 1);

  std::string error;
  ASSERT_TRUE(FServer->Start(error)) << error;
  // A failed connection is tried again after a second: log until a record gets through.
  for (TAppender* a : {&local, &tcp}) {
    const std::string tag = a->Object->GetAppName();
    int sent = 0;
    const auto end = TClock::now() + std::chrono::seconds(10);
    // Two lines are "before" and the first record that got through again. The deadline keeps the
    // loop finite if none does, and the checks below then fail.
    while (FServer->Lines(tag).size() < 2 && TClock::now() < end) {
      a->Append("after " + std::to_string(sent++));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Each record after the restart either arrived or was counted, never both.
    const int64_t delivered = sent - (a->Object->GetUnsentRecords() - 1);
    // One of the unsent records is "while down", so it is taken off before the rest is set against
    // sent. With 12 sent and a count of 10, 9 of the 12 were lost and 3 delivered, which makes 4
    // lines with "before".
    ASSERT_TRUE(FServer->WaitForLines(tag, size_t(1 + delivered))) << tag;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<TSyslogLine> lines = FServer->Lines(tag);
    ASSERT_EQ(int64_t(lines.size()), 1 + delivered) << tag;
    EXPECT_EQ(Text(lines.front()), "before") << tag;
    // Once the connection is back it has to stay: the last record sent must also be the last line
    // stored.
    EXPECT_EQ(Text(lines.back()), "after " + std::to_string(sent - 1)) << tag;
  }
}

// ---------------------------------------------------------------------------------------------
// Through kmhost, with the sinks module

std::string Kmhost() {
  return std::string(KMLOG_BIN_DIR) + "/kmhost";
}

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// before a child process reads it.
void WriteText(const std::string& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::trunc) << Text;
}

// A file that cannot be opened gives an empty string and no error.
std::string ReadText(const std::string& Path) {
  std::ifstream in(Path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TCheckCase {
  const char* Name;
  std::string Properties;  // JSON members; "@" stands for a scratch directory
  const char* Expected;    // part of the one warning; empty: no warning
};

class SyslogCheck : public ::testing::TestWithParam<TCheckCase> {};

TEST_P(SyslogCheck, WarnsOnStandardErrorWithStatusZero) {
  TTempDir dir("kmlog-syslog-check");
  std::string properties;
  // Each '@' becomes the scratch directory's path, which is not known when the table of cases is
  // built; other characters are copied as they are.
  for (char c : GetParam().Properties) properties += c == '@' ? dir.Path() : std::string(1, c);
  WriteText(dir.Path() + "/cfg.json",
            R"({"modules": ["libKMLogSinks.so"], "objects": [{"id": "s", "class": )"
            R"("TSyslogAppender", "properties": {)" +
                properties + "}}]}");
  TChildResult r = RunChildProcess(Kmhost(), {"check", "--config", dir.Path() + "/cfg.json"});
  EXPECT_EQ(r.ExitCode, 0) << r.Errors;
  if (!*GetParam().Expected) {
    EXPECT_EQ(r.Errors, "");
    return;
  }
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // output begins with the prefix, at the cost of one comparison.
  EXPECT_EQ(r.Errors.rfind(dir.Path() + "/cfg.json: warning: object 's': ", 0), 0u) << r.Errors;
  EXPECT_NE(r.Errors.find(GetParam().Expected), std::string::npos) << r.Errors;
}

// Each row but Clean has one doubtful setting and is otherwise sound, so the warning can be put
// down to that setting. UdpTooLong exceeds what the 16-bit length of UDP can express.
INSTANTIATE_TEST_SUITE_P(
    Table, SyslogCheck,
    ::testing::Values(
        TCheckCase{"Clean", R"("Transport": "stTCP", "Address": "127.0.0.1:514")", ""},
        TCheckCase{"MissingSocket", R"("Address": "@/none.sock")",
                   "until a syslog daemon listens there"},
        TCheckCase{"NotASocket", R"("Address": "@")", "is no socket"},
        TCheckCase{"BadPort", R"("Transport": "stTCP", "Address": "127.0.0.1:70000")",
                   "with a port of 1 to 65535"},
        TCheckCase{"UnboundedWait",
                   R"("Transport": "stTCP", "Address": "127.0.0.1", "SendTimeout": 0)",
                   "SendTimeout 0 waits without bound"},
        TCheckCase{"UdpTooLong",
                   R"("Transport": "stUDP", "Address": "[::1]", "MaxMessageLength": 70000)",
                   "more than a UDP datagram carries"},
        TCheckCase{"BeyondRsyslog",
                   R"("Transport": "stTCP", "Address": "::1", "MaxMessageLength": 16384)",
                   "more than rsyslog takes by default (8192)"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SyslogCheckErrors, UnknownFacilityIsAConfigurationError) {
  TTempDir dir("kmlog-syslog-check");
  WriteText(dir.Path() + "/cfg.json",
            R"({"modules": ["libKMLogSinks.so"], "objects": [{"id": "s", "class": )"
            R"("TSyslogAppender", "properties": {"Facility": "local9"}}]})");
  TChildResult r = RunChildProcess(Kmhost(), {"check", "--config", dir.Path() + "/cfg.json"});
  EXPECT_EQ(r.ExitCode, 2);
  // Column 114 is the opening quote of "local9", so the message points at the value and not at the
  // object. Unlike the doubtful settings above, a value the property refuses ends the check with
  // status 2.
  EXPECT_NE(r.Errors.find("cfg.json:1:114: object 's': property Facility: 'local9' is no syslog "
                          "facility"),
            std::string::npos)
      << r.Errors;
}

// The shipped examples build, and logged through kmhost they reach a real rsyslog once its
// address is put in.
TEST_F(RsyslogTest, ExamplesLogThroughKmhost) {
  struct TExample {
    const char* File;
    std::string Address;
    int Facility;
  } examples[] = {{"kmlog.json", FServer->LocalSocket(), 16}, {"kmlog-tcp.json", TcpAddress(), 3}};
  for (const TExample& e : examples) {
    const std::string shipped = std::string(KMLOG_SOURCE_DIR) + "/examples/syslog/" + e.File;
    // The shipped file is checked unchanged. Only the status is asserted, because warnings may
    // depend on whether this machine has a syslog daemon.
    TChildResult check = RunChildProcess(Kmhost(), {"check", "--config", shipped});
    EXPECT_EQ(check.ExitCode, 0) << check.Errors;
    // The shipped address (/dev/log, port 514 of this machine) becomes the test daemon's.
    nlohmann::json config = nlohmann::json::parse(ReadText(shipped));
    // Only the syslog appender's address is replaced; the rest of the shipped settings, such as
    // its name and facility, is what the test is about.
    for (auto& object : config["objects"])
      if (object["class"] == "TSyslogAppender") object["properties"]["Address"] = e.Address;
    TTempDir dir("kmlog-syslog-example");
    const std::string cfg = dir.Path() + "/cfg.json";
    WriteText(cfg, config.dump());
    WriteText(dir.Path() + "/in.txt", "warn: disk low\nplain line\n");
    TServerProcess run;
    const bool started = run.Start({Kmhost(), "run", "--config", cfg}, dir.Path() + "/out.txt",
                                   dir.Path(), dir.Path() + "/in.txt");
    ASSERT_TRUE(started);
    // Waiting for kmhost to end first means that no more records can come from it when the lines
    // are counted.
    ASSERT_EQ(run.Wait(), 0) << ReadText(dir.Path() + "/out.txt");
    ASSERT_TRUE(FServer->WaitForLines("kmhost-example", 2)) << e.File;
    std::vector<TSyslogLine> lines = FServer->Lines("kmhost-example");
    ASSERT_EQ(lines.size(), 2u) << e.File;
    // The prefix "warn: " makes the first record a Warn, severity 4; the plain line is logged as
    // Info, severity 6.
    EXPECT_EQ(lines[0].Severity, 4);
    EXPECT_EQ(lines[1].Severity, 6);
    for (const TSyslogLine& l : lines) EXPECT_EQ(l.Facility, e.Facility) << e.File;
    EXPECT_NE(lines[0].Message.find("disk low"), std::string::npos) << lines[0].Message;
    EXPECT_NE(lines[1].Message.find("plain line"), std::string::npos) << lines[1].Message;
    // Both examples log under the same name, so without this the second pass would find the first
    // one's lines and count 4 instead of 2.
    FServer->ForgetLines();
  }
}

}  // namespace
