// Kalmora_Sinks_SyslogAppender: sends every record to a syslog daemon, on the local socket
// (/dev/log) as syslog(3) writes, or over UDP or TCP in the RFC 5424 form; the connection is
// the appender's own and is made again when the daemon comes back.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/appenders/Kalmora_Log_AbstractAppender.h"
#include "platform/rtl/RtlSocket.h"

enum TSyslogTransport : uint8_t { stLocal, stUDP, stTCP };
// sfAuto: the transport's own form, the syslog(3) one on the local socket, RFC 5424 over UDP
// and TCP. sfRFC3164: what syslog(3) writes, with the host name in front of the tag over the
// network, as RFC 3164 has it.
enum TSyslogFormat : uint8_t { sfAuto, sfRFC3164, sfRFC5424 };
const TTypeInfo* KMTypeInfo(TSyslogTransport*);
const TTypeInfo* KMTypeInfo(TSyslogFormat*);

// Threading: InternalDoAppend runs under the appender's lock, and so do the accessors of the
// published properties, so a record goes out whole under one set of settings and one
// connection. A caller waits at most SendTimeout for the connection and the send (0: no
// bound); a record that cannot go in that time, or at all, is counted in UnsentRecords and
// dropped. After a failed connection the appender tries again at most once a second, counting
// the records in between without waiting; after a send that ran out of time it does not wait
// for room again until a record has gone or a second has passed. A stream whose daemon went
// away is noticed before the next send and connected again, and a record refused by a socket
// that has gone is sent once more on a new one, so a daemon's restart loses nothing that can be
// seen. Nothing escapes InternalDoAppend.
class TSyslogAppender final : public TClassOf<TSyslogAppender, TAbstractAppender> {
 public:
  static constexpr std::string_view kDefaultLocalPath = "/dev/log";
  static constexpr uint16_t kDefaultPort = 514;
  static constexpr uint32_t kDefaultSendTimeout = 100;
  // rsyslog's default maxMessageSize; RFC 5424 receivers must take at least 480 octets.
  static constexpr uint32_t kDefaultMaxMessageLength = 8192;
  static constexpr uint32_t kMinMaxMessageLength = 480;
  // Ends a message that was cut to MaxMessageLength.
  static constexpr std::string_view kCutMarker = "[...]";
  static constexpr uint32_t kRetryIntervalMs = 1000;

  TSyslogAppender();
  ~TSyslogAppender() override;
  static TClass StaticClass();

  // Published properties, in declaration order.
  // A facility name as rsyslog spells it (kern, user, mail, daemon, auth, syslog, lpr, news,
  // uucp, cron, authpriv, ftp, ntp, audit, alert, clock, local0 ... local7; security for auth),
  // in any case and with "LOG_" in front or not, or its number 0 to 23; raises EConvertError
  // for anything else. Reads back the name.
  std::string GetFacility() const;
  void SetFacility(const std::string& Value);
  // The tag (RFC 5424's APP-NAME); empty: the program's file name. Bytes that the formats do not
  // allow there become "_", and it is cut to 48 bytes.
  std::string GetAppName() const;
  void SetAppName(const std::string& Value);
  TSyslogTransport GetTransport() const;
  void SetTransport(TSyslogTransport Value);
  // stLocal: the socket's path (empty: /dev/log); stUDP, stTCP: "host", "host:port",
  // "[v6-address]:port" (empty: 127.0.0.1; port 514).
  std::string GetAddress() const;
  void SetAddress(const std::string& Value);
  TSyslogFormat GetFormat() const;
  void SetFormat(TSyslogFormat Value);
  uint32_t GetSendTimeout() const;  // milliseconds; 0 waits without bound
  void SetSendTimeout(uint32_t Value);
  uint32_t GetMaxMessageLength() const;      // whole message, header included, framing not
  void SetMaxMessageLength(uint32_t Value);  // raises EConvertError below 480
  // Read only: the records that could not be sent since the appender was made.
  int64_t GetUnsentRecords() const { return FUnsent.load(std::memory_order_relaxed); }

  // Severity of a level: debug 7, info 6, warn 4, error 3, fatal 2.
  static int Severity(TLogLevel Level);
  // The facility's number, or -1 when Name is none.
  static int FacilityNumber(std::string_view Name);

 protected:
  void InternalDoAppend(ILogData* LogData) override;

 private:
  TSyslogFormat EffectiveFormat() const;
  void BuildHeader(ILogData* LogData, TSyslogFormat Format);
  void AppendTimestamp(TDateTime LogTime, TSyslogFormat Format);
  bool Connect(int32_t WaitMs);
  bool Send(std::string_view Message, bool Cut, int32_t WaitMs, bool& Retry);
  void Deliver(std::string_view Message);
  void Disconnect();
  int32_t WaitMs() const;

  // Settings, under the lock.
  int FFacility = 1;
  std::string FAppName;
  std::string FTag;  // what goes out: AppName or the program's name, made safe
  TSyslogTransport FTransport = stLocal;
  std::string FAddress;
  TSyslogFormat FFormat = sfAuto;
  uint32_t FSendTimeout = kDefaultSendTimeout;
  uint32_t FMaxMessageLength = kDefaultMaxMessageLength;
  std::atomic<int64_t> FUnsent{0};
  // The connection, under the lock.
  TRtlSocket FSocket;
  bool FRetryPending = false;   // a connection failed: the next try waits for FRetryAt
  uint32_t FRetryAt = 0;        // tick count
  bool FNoWaitPending = false;  // a send ran out of time: no waiting until FNoWaitUntil
  uint32_t FNoWaitUntil = 0;
  // Per-record texts kept for the next record.
  std::string FHostName;
  std::string FHeader;
  std::string FFrame;         // the octet count of a TCP frame
  int64_t FStampSecond = -1;  // the second FStamp was made for
  int FStampMSec = 0;
  std::string FStamp;  // its text; RFC 5424 with ".mmm" and the offset
  TSyslogFormat FStampFormat = sfAuto;
  uint32_t FPid = 0;
  std::string FPidText;
};

namespace Kalmora_Sinks_SyslogAppender {
void Initialization();  // registers TSyslogAppender
void Finalization();
}  // namespace Kalmora_Sinks_SyslogAppender
