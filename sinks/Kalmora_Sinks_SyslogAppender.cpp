/*
 * Turns each log record into one syslog message and sends it to a local socket or, over UDP or
 * TCP, to a network host. InternalDoAppend renders the record, BuildHeader puts priority, time and
 * tag into FHeader, and Deliver cuts the text to the limit, connects when needed and hands the
 * pieces to Send. The header has to be built first, because Deliver and Send count its bytes.
 * These steps share the socket, the text buffers and two back-off timers and take no lock
 * themselves, so they rely on the caller holding the appender's lock. A record that cannot be sent
 * is counted in FUnsent and dropped, not queued.
 */
#include "sinks/Kalmora_Sinks_SyslogAppender.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "platform/rtl/RtlEncoding.h"
#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlSysUtils.h"

namespace {

// By number, as rsyslog names them.
constexpr std::array<std::string_view, 24> kFacilityNames = {
    "kern",   "user",   "mail",     "daemon", "auth",   "syslog", "lpr",    "news",
    "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "audit",  "alert",  "clock",
    "local0", "local1", "local2",   "local3", "local4", "local5", "local6", "local7"};

// Fixed English names, so the process locale cannot change the month in a header.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// RFC 5424's limit for APP-NAME; the tag of the other form gets the same.
constexpr size_t kMaxTagLength = 48;

// The tag as both forms can carry it: printable ASCII without blanks, and none of the bytes
// that end a tag in the syslog(3) form.
std::string SafeTag(std::string_view Name) {
  // The length is cut in bytes before the replacement, and each replaced byte becomes one
  // underscore, so "my app:1" gives "my_app_1" and a two-byte UTF-8 letter gives "__". An empty
  // name stays empty; BuildHeader deals with that.
  std::string tag(Name.substr(0, kMaxTagLength));
  for (char& c : tag)
    if (c < 33 || c > 126 || c == ':' || c == '[' || c == ']') c = '_';
  return tag;
}

// Collects the digits from the last to the first, then appends them in reverse. Width is a minimum
// filled with zeros: 7 with width 2 gives "07", while 2027 with width 2 would still give all four
// digits. Value must not be negative and Width must not exceed the 12-byte buffer.
void AppendDigits(std::string& Text, int Value, int Width) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = char('0' + Value % 10);
    Value /= 10;
  } while (Value > 0 || n < Width);
  while (n > 0) Text += digits[--n];
}

// The largest 64-bit value has 20 digits, so the buffer holds it; zero gives "0" because the loop
// body runs before its test.
void AppendNumber(std::string& Text, uint64_t Value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = char('0' + Value % 10);
    Value /= 10;
  } while (Value > 0);
  while (n > 0) Text += digits[--n];
}

// Where a message may be cut: before Length, not inside a UTF-8 sequence when the text is UTF-8.
size_t CutPoint(std::string_view Text, size_t Length) {
  // In other code pages a byte of the form 10xxxxxx can be a character of its own, so stepping
  // back over it would be wrong. Length must be below the text's size, or 0, since the loop reads
  // the byte at Length. Example: in the bytes 61 C3 A9 a cut at 2 would split the letter; A9 is a
  // continuation byte, so the cut moves to 1.
  if (!SystemCodePageIsUtf8()) return Length;
  while (Length > 0 && (static_cast<unsigned char>(Text[Length]) & 0xC0) == 0x80) --Length;
  return Length;
}

bool IsNetwork(TSyslogTransport Transport) {
  return Transport != stLocal;
}

}  // namespace

const TTypeInfo* KMTypeInfo(TSyslogTransport*) {
  static const TTypeInfo info = MakeEnumTypeInfo("TSyslogTransport", {"stLocal", "stUDP", "stTCP"});
  return &info;
}

const TTypeInfo* KMTypeInfo(TSyslogFormat*) {
  static const TTypeInfo info =
      MakeEnumTypeInfo("TSyslogFormat", {"sfAuto", "sfRFC3164", "sfRFC5424"});
  return &info;
}

// The host name is read once here, so a later change of it does not reach the headers of this
// appender.
TSyslogAppender::TSyslogAppender()
    : FTag(SafeTag(ExtractFileName(ParamStr(0)))), FHostName(SafeTag(GetHostName())) {}

TSyslogAppender::~TSyslogAppender() = default;

TClass TSyslogAppender::StaticClass() {
  // Built on the first call and kept for the life of the process, so the returned pointer stays
  // valid. UnsentRecords has no setter and is read-only.
  static const TClassInfo info =
      TClassBuilder<TSyslogAppender>("TSyslogAppender", TAbstractAppender::StaticClass(),
                                     "Kalmora_Sinks_SyslogAppender")
          .Creatable()
          .Property("Facility", &TSyslogAppender::GetFacility, &TSyslogAppender::SetFacility)
          .Property("AppName", &TSyslogAppender::GetAppName, &TSyslogAppender::SetAppName)
          .Property("Transport", &TSyslogAppender::GetTransport, &TSyslogAppender::SetTransport)
          .Property("Address", &TSyslogAppender::GetAddress, &TSyslogAppender::SetAddress)
          .Property("Format", &TSyslogAppender::GetFormat, &TSyslogAppender::SetFormat)
          .Property("SendTimeout", &TSyslogAppender::GetSendTimeout,
                    &TSyslogAppender::SetSendTimeout)
          .Property("MaxMessageLength", &TSyslogAppender::GetMaxMessageLength,
                    &TSyslogAppender::SetMaxMessageLength)
          .Property("UnsentRecords", &TSyslogAppender::GetUnsentRecords, nullptr)
          .Build();
  return &info;
}

// The table is indexed by level and skips severity 5. A level above lgFatal has no entry and goes
// out as 6, informational.
int TSyslogAppender::Severity(TLogLevel Level) {
  static constexpr int kSeverity[] = {7, 6, 4, 3, 2};
  return Level <= lgFatal ? kSeverity[Level] : 6;
}

// Returns 0 to 23, or -1 when the name is unknown. "LOG_LOCAL0" is lowered, loses its prefix and
// is found at index 16; "security" is an alias of auth, number 4.
int TSyslogAppender::FacilityNumber(std::string_view Name) {
  std::string name = LowerCase(Name);  // ASCII letters only
  if (name.rfind("log_", 0) == 0) name.erase(0, 4);
  if (name == "security") return 4;
  for (size_t i = 0; i < kFacilityNames.size(); ++i)
    if (name == kFacilityNames[i]) return int(i);
  int32_t number = -1;
  // The digits-only test comes first so that signs, blanks and other number notations are refused;
  // "16" passes and "24" fails the range check.
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
      TryStrToInt(name, number) && number >= 0 && number < int(kFacilityNames.size()))
    return number;
  return -1;
}

std::string TSyslogAppender::GetFacility() const {
  TKMLockGuard guard(Mutable());
  // Gives the table's name whatever spelling was set: after "16" or "LOG_LOCAL0" it reads
  // "local0".
  return std::string(kFacilityNames[FFacility]);
}

void TSyslogAppender::SetFacility(const std::string& Value) {
  // Parsed before the lock and the assignment, so a bad value raises and leaves the old facility
  // in place.
  int number = FacilityNumber(Value);
  if (number < 0)
    throw EConvertError("'" + Value +
                        "' is no syslog facility (user, daemon, local0 ... local7, "
                        "or 0 to 23)");
  TKMLockGuard guard(*this);
  FFacility = number;
}

std::string TSyslogAppender::GetAppName() const {
  TKMLockGuard guard(Mutable());
  return FAppName;
}

void TSyslogAppender::SetAppName(const std::string& Value) {
  TKMLockGuard guard(*this);
  FAppName = Value;
  // FAppName keeps the value as given for the getter, while the headers use the cleaned FTag. An
  // empty value brings back the program's file name.
  FTag = SafeTag(Value.empty() ? ExtractFileName(ParamStr(0)) : Value);
}

TSyslogTransport TSyslogAppender::GetTransport() const {
  TKMLockGuard guard(Mutable());
  return FTransport;
}

void TSyslogAppender::SetTransport(TSyslogTransport Value) {
  TKMLockGuard guard(*this);
  // Setting the same value again keeps the open connection; a real change drops it, and the next
  // record connects the new way.
  if (Value == FTransport) return;
  FTransport = Value;
  Disconnect();
}

std::string TSyslogAppender::GetAddress() const {
  TKMLockGuard guard(Mutable());
  return FAddress;
}

void TSyslogAppender::SetAddress(const std::string& Value) {
  TKMLockGuard guard(*this);
  if (Value == FAddress) return;
  FAddress = Value;
  Disconnect();
}

TSyslogFormat TSyslogAppender::GetFormat() const {
  TKMLockGuard guard(Mutable());
  return FFormat;
}

void TSyslogAppender::SetFormat(TSyslogFormat Value) {
  TKMLockGuard guard(*this);
  FFormat = Value;
}

uint32_t TSyslogAppender::GetSendTimeout() const {
  TKMLockGuard guard(Mutable());
  return FSendTimeout;
}

void TSyslogAppender::SetSendTimeout(uint32_t Value) {
  TKMLockGuard guard(*this);
  FSendTimeout = Value;
}

uint32_t TSyslogAppender::GetMaxMessageLength() const {
  TKMLockGuard guard(Mutable());
  return FMaxMessageLength;
}

void TSyslogAppender::SetMaxMessageLength(uint32_t Value) {
  if (Value < kMinMaxMessageLength)
    throw EConvertError("MaxMessageLength " + std::to_string(Value) + " is below " +
                        std::to_string(kMinMaxMessageLength) + ", which the header may take");
  TKMLockGuard guard(*this);
  FMaxMessageLength = Value;
}

// An explicit format wins. sfAuto is resolved for each record, so it follows a later change of
// Transport.
TSyslogFormat TSyslogAppender::EffectiveFormat() const {
  if (FFormat != sfAuto) return FFormat;
  return IsNetwork(FTransport) ? sfRFC5424 : sfRFC3164;
}

// Clears both back-off flags with the socket, so a new address or transport is tried at the next
// record instead of waiting out the failures of the old one.
void TSyslogAppender::Disconnect() {
  FSocket.Close();
  FRetryPending = false;
  FNoWaitPending = false;
}

// "Jan  3 21:26:12" as syslog(3) writes it (strftime's "%h %e %T" in the C locale), or RFC
// 5424's "2027-01-03T21:26:12.345+01:00"; a new second is decoded once, its milliseconds
// written into the text kept.
void TSyslogAppender::AppendTimestamp(TDateTime LogTime, TSyslogFormat Format) {
  // LogTime counts days, so this rounds to whole milliseconds; plain truncation could lose one to
  // floating-point error. For example, 45000345 ms splits into second 45000 and msec 345. Rounding
  // down keeps msec within 0 to 999 for times before day zero too.
  const double ms = std::floor(LogTime * 86400000.0 + 0.5);
  const int64_t second = int64_t(std::floor(ms / 1000.0));
  const int msec = int(int64_t(ms) - second * 1000);
  if (second != FStampSecond || Format != FStampFormat) {
    int year, month, day, hour, min, sec, unused;
    DecodeDate(LogTime, year, month, day);
    DecodeTime(LogTime, hour, min, sec, unused);
    FStamp.clear();
    if (Format == sfRFC5424) {
      AppendDigits(FStamp, year, 4);
      FStamp += '-';
      AppendDigits(FStamp, month, 2);
      FStamp += '-';
      AppendDigits(FStamp, day, 2);
      FStamp += 'T';
    } else {
      // The clamp keeps the index inside the table whatever month was decoded.
      FStamp += kMonths[std::clamp(month, 1, 12) - 1];
      FStamp += day < 10 ? "  " : " ";
      AppendDigits(FStamp, day, 1);
      FStamp += ' ';
    }
    AppendDigits(FStamp, hour, 2);
    FStamp += ':';
    AppendDigits(FStamp, min, 2);
    FStamp += ':';
    AppendDigits(FStamp, sec, 2);
    if (Format == sfRFC5424) {
      FStamp += ".000";
      const int offset = LocalUtcOffsetMinutes(LogTime);
      FStamp += offset < 0 ? '-' : '+';
      AppendDigits(FStamp, std::abs(offset) / 60, 2);
      FStamp += ':';
      AppendDigits(FStamp, std::abs(offset) % 60, 2);
    }
    FStampSecond = second;
    FStampFormat = Format;
    // No real millisecond value equals -1, so the ".000" placeholder is sure to be filled in
    // below.
    FStampMSec = -1;
  }
  if (Format == sfRFC5424 && msec != FStampMSec && FStamp.size() > 23) {
    constexpr size_t kMSecAt = 20;  // behind "yyyy-mm-ddThh:mm:ss."
    FStamp[kMSecAt] = char('0' + msec / 100);
    FStamp[kMSecAt + 1] = char('0' + msec / 10 % 10);
    FStamp[kMSecAt + 2] = char('0' + msec % 10);
    FStampMSec = msec;
  }
  FHeader += FStamp;
}

void TSyslogAppender::BuildHeader(ILogData* LogData, TSyslogFormat Format) {
  const uint32_t pid = GetCurrentProcessId();
  // The process id is compared for each record because a forked child inherits the cached text but
  // has an id of its own.
  if (pid != FPid || FPidText.empty()) {
    FPid = pid;
    FPidText.clear();
    AppendNumber(FPidText, pid);
  }
  FHeader.clear();
  FHeader += '<';
  // Facility and severity share one number: local0 (16) with severity 6 gives 16 * 8 + 6 = 134,
  // written "<134>".
  AppendNumber(FHeader, uint64_t(FFacility * 8 + Severity(LogData->GetLogLevel())));
  FHeader += '>';
  const std::string_view tag = FTag.empty() ? std::string_view("-") : std::string_view(FTag);
  if (Format == sfRFC5424) {
    FHeader += "1 ";
    AppendTimestamp(LogData->GetLogTime(), Format);
    FHeader += ' ';
    FHeader += FHostName.empty() ? std::string_view("-") : std::string_view(FHostName);
    FHeader += ' ';
    FHeader += tag;
    FHeader += ' ';
    FHeader += FPidText;
    FHeader += " - - ";  // no MSGID, no structured data
  } else {
    AppendTimestamp(LogData->GetLogTime(), Format);
    FHeader += ' ';
    if (IsNetwork(FTransport) && !FHostName.empty()) {
      FHeader += FHostName;
      FHeader += ' ';
    }
    FHeader += tag;
    FHeader += '[';
    FHeader += FPidText;
    FHeader += "]: ";
  }
}

// An address that cannot be split counts as a failed connection, so Deliver backs off and tries
// again later instead of raising.
bool TSyslogAppender::Connect(int32_t WaitMs) {
  if (!IsNetwork(FTransport))
    return FSocket.ConnectLocal(FAddress.empty() ? std::string(kDefaultLocalPath) : FAddress);
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(FAddress, kDefaultPort, host, port)) return false;
  return FSocket.ConnectInet(host.empty() ? "127.0.0.1" : host, port, FTransport == stTCP, WaitMs);
}

int32_t TSyslogAppender::WaitMs() const {
  // A timeout of 0 means no limit. Larger values are capped because the socket takes a signed
  // count, in which they would turn negative.
  if (FSendTimeout == 0) return TRtlSocket::kWaitForever;
  return int32_t(std::min<uint32_t>(FSendTimeout, INT32_MAX));
}

// Retry: nothing of the message went out and the socket is gone, so a new one may carry it.
bool TSyslogAppender::Send(std::string_view Message, bool Cut, int32_t WaitMs, bool& Retry) {
  Retry = false;
  // Has to match the bytes of header, text and marker exactly: a TCP receiver uses this number to
  // find where the next message starts.
  const size_t total = FHeader.size() + Message.size() + (Cut ? kCutMarker.size() : 0);
  std::string_view frame;
  std::string_view end;
  if (FSocket.IsStream() && IsNetwork(FTransport)) {
    FFrame.clear();
    AppendNumber(FFrame, total);  // octet counting (RFC 6587)
    FFrame += ' ';
    frame = FFrame;
  } else if (FSocket.IsStream()) {
    end = std::string_view("\0", 1);  // a local stream socket's records end in NUL (syslog(3))
  }
  const std::string_view pieces[] = {frame, FHeader, Message, Cut ? kCutMarker : "", end};
  size_t sent = 0;
  if (FSocket.Send(pieces, WaitMs, sent)) return true;
  const int error = FSocket.LastError();
  if (error == EMSGSIZE) return false;  // this record only; the socket is fine
  // The daemon is not reading, but nothing was written, so the socket stays usable. For
  // kRetryIntervalMs further records go without waiting, so one stalled daemon does not cost each
  // caller the full timeout.
  if (error == ETIMEDOUT && sent == 0) {
    FNoWaitPending = true;
    FNoWaitUntil = GetTickCount() + kRetryIntervalMs;
    return false;
  }
  // A stream cut inside a frame would run into the next one: it cannot be continued.
  Retry = sent == 0 && error != ETIMEDOUT;
  if (error == ETIMEDOUT) {
    FNoWaitPending = true;
    FNoWaitUntil = GetTickCount() + kRetryIntervalMs;
  }
  FSocket.Close();
  return false;
}

void TSyslogAppender::Deliver(std::string_view Message) {
  const uint32_t start = GetTickCount();
  // The signed difference stays right when the tick counter wraps: with a deadline of 0x10 and a
  // start of 0xFFFFFFF0 it is -32, so the deadline is still ahead.
  if (FNoWaitPending && int32_t(start - FNoWaitUntil) >= 0) FNoWaitPending = false;
  // What is left of the wait: a retry after it has run out still goes without waiting.
  auto left = [&]() -> int32_t {
    if (FNoWaitPending) return TRtlSocket::kNoWait;
    const int32_t wait = WaitMs();
    if (wait == TRtlSocket::kWaitForever) return wait;
    return std::max<int32_t>(0, wait - int32_t(GetTickCount() - start));
  };
  const bool cut = FHeader.size() + Message.size() > FMaxMessageLength;
  if (cut) {
    // The limit covers header, text and marker: with a limit of 2048, a 60-byte header leaves 1988
    // bytes for the other two. When the header uses up the room, the text is dropped and header
    // and marker still go out.
    size_t keep = FMaxMessageLength > FHeader.size() + kCutMarker.size()
                      ? FMaxMessageLength - FHeader.size() - kCutMarker.size()
                      : 0;
    Message = Message.substr(0, CutPoint(Message, std::min(keep, Message.size())));
  }
  bool fresh = false;
  if (FSocket.PeerClosed()) FSocket.Close();  // the daemon went away: connect again at once
  if (!FSocket.IsOpen()) {
    // Within the back-off the record is counted and dropped without a connection attempt, which
    // keeps logging quick while the daemon is down.
    if (FRetryPending && int32_t(start - FRetryAt) < 0) {
      FUnsent.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    fresh = true;
    if (!Connect(left())) {
      FRetryPending = true;
      FRetryAt = start + kRetryIntervalMs;
      FUnsent.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    FRetryPending = false;
  }
  bool retry = false;
  bool sent = Send(Message, cut, left(), retry);
  // Only a connection that was already open earns a second try, since it may have gone stale
  // between records. A failure on a fresh one would most likely repeat.
  if (!sent && retry && !fresh) sent = Connect(left()) && Send(Message, cut, left(), retry);
  if (sent) {
    FNoWaitPending = false;
    return;
  }
  // Backs off when the connection is lost. An oversized record leaves the socket open and needs no
  // pause; after a timeout the next record may reconnect, but without waiting.
  if (!FSocket.IsOpen() && !FNoWaitPending) {
    FRetryPending = true;
    FRetryAt = start + kRetryIntervalMs;
  }
  FUnsent.fetch_add(1, std::memory_order_relaxed);
}

void TSyslogAppender::InternalDoAppend(ILogData* LogData) {
  if (!LogData) return;
  try {
    // The text below is a view into this object, which therefore has to live until Deliver
    // returns.
    TRenderedText rendered(*this, LogData);
    std::string_view text = rendered.Text();
    // Layouts end their lines; the daemon ends the record.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    BuildHeader(LogData, EffectiveFormat());
    Deliver(text);
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    // a layout or record that raised: this record is lost, the next one goes
    FUnsent.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace Kalmora_Sinks_SyslogAppender {

void Initialization() {
  RegisterClass(TSyslogAppender::StaticClass(), TSyslogAppender::StaticClass()->Create);
}

// Does nothing; the class registration is not withdrawn here.
void Finalization() {}

}  // namespace Kalmora_Sinks_SyslogAppender
