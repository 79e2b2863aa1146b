#include "platform/host/KMHost_Check.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>

#include "common/Kalmora_Common_Interface.h"
#include "log/layouts/Kalmora_Log_PatternUtils.h"
#include "platform/rtl/RtlClasses.h"
#include "platform/rtl/RtlSocket.h"
#include "platform/rtl/RtlSysUtils.h"
#include "platform/rtl/RtlTypInfo.h"
#include "utils/Kalmora_Utils_Strings.h"

inline namespace kmhost {

namespace {

// The record-dependent conversions of a file name, in the order the file appender expands
// them after the date, each with the value of a sample record (the longest level name, the
// largest thread id Linux hands out).
struct TTokenSample {
  std::string_view Token;
  std::string_view Sample;
};
constexpr TTokenSample kFileNameTokens[] = {{"%u", ""}, {"%c", ""},      {"%x", ""},
                                            {"%l", ""}, {"%p", "Debug"}, {"%t", "4194304"}};
// The pattern layout's passes after the date, in order; a message or an exception message may
// start with digits.
constexpr TTokenSample kPatternTokens[] = {
    {"%u", ""},  {"%c", ""},     {"%x", ""},      {"%e", "1"}, {"%l", ""},
    {"%m", "1"}, {"%n", "\r\n"}, {"%p", "Debug"}, {"%r", "1"}, {"%t", "4194304"}};

// Text as a warning can show it: a NUL would end the line early.
std::string Printable(const std::string& Text) {
  std::string out;
  for (char c : Text) out += c ? std::string(1, c) : std::string("\\u0000");
  return out;
}

// The width suffixes ("-" and digits) behind each occurrence of Token, in order.
std::vector<std::string> WidthsAfter(const std::string& Lower, std::string_view Token) {
  std::vector<std::string> widths;
  for (size_t at = Lower.find(Token); at != std::string::npos; at = Lower.find(Token, at + 1)) {
    size_t from = at + Token.size(), to = from;
    if (to < Lower.size() && Lower[to] == '-') ++to;
    while (to < Lower.size() && Lower[to] >= '0' && Lower[to] <= '9') ++to;
    widths.push_back(Lower.substr(from, to - from));
  }
  return widths;
}

// Expands Pattern through the date pass and then Tokens' passes, as the file appender (or the
// pattern layout) does for a record logged now; Warnings gets a line for every conversion that
// an earlier expansion gave a width it was not written with. Property names the text.
std::string ExpandSample(const std::string& Property, const std::string& Pattern,
                         std::span<const TTokenSample> Tokens, std::vector<TCheckWarning>& Warnings,
                         const TValueMarks& Marks = {}) {
  std::string name = TrimBlank(Pattern), lower = AsciiLowerCase(name);
  std::vector<std::vector<std::string>> written;
  for (const auto& t : Tokens) written.push_back(WidthsAfter(lower, t.Token));
  ExpandDateTime(name, lower, Now(), Marks);
  for (size_t i = 0; i < Tokens.size(); ++i) {
    std::string_view token = Tokens[i].Token;
    if (WidthsAfter(lower, token) > written[i])
      Warnings.push_back(Property + " '" + Printable(Pattern) + "': " + std::string(token) +
                         " is followed by digits that an earlier conversion may put there, which "
                         "are read as its width; put another character between them");
    ExpandToken(name, lower, token, Tokens[i].Sample, Marks);
  }
  return name;
}

std::string TextProperty(TObject* Instance, const char* Name) {
  const TPropInfo* p = GetPropInfo(Instance->ClassType(), Name);
  return p ? GetPropValue(Instance, p).AsString() : std::string();
}

TObject* ObjectProperty(TObject* Instance, const char* Name) {
  const TPropInfo* p = GetPropInfo(Instance->ClassType(), Name);
  if (!p || !p->PropType || p->PropType->Kind != tkInterface) return nullptr;
  TVariant v = GetPropValue(Instance, p);
  TIntfPtr<IKMInterface> km = v.IsEmpty() ? nullptr : Supports<IKMInterface>(v.AsInterface());
  return km ? km->GetObject() : nullptr;
}

// Settings that are legal but rarely what was meant; the records are written all the same.
// A descendant of the file appender may rotate by size: only the class itself is named.
void MaxFileSizeAdvice(TObject* Appender, std::vector<TCheckWarning>& Out) {
  const TPropInfo* size = GetPropInfo(Appender->ClassType(), "MaxFileSize");
  if (Appender->ClassType()->Name == "TFileAppender" && size &&
      GetPropValue(Appender, size).AsInt64() != 0)
    Out.push_back("MaxFileSize has no effect: TFileAppender does not rotate by size");
}

// Any appender that writes a LogFile, the size-rotating one of the sinks module included.
void RecordSeparatorAdvice(TObject* Appender, std::vector<TCheckWarning>& Out) {
  if (!GetPropInfo(Appender->ClassType(), "LogFile")) return;
  TObject* layout = ObjectProperty(Appender, "Layout");
  if (layout && ClassInheritsFrom(layout->ClassType(), "TJSONLayout") &&
      TextProperty(layout, "RecordSeparator").empty())
    Out.push_back(
        "its JSON layout has no RecordSeparator: the records run together on one "
        "line; \"RecordSeparator\": \"\\n\" writes one a line");
}

long NameLimit(const std::string& Directory) {
  errno = 0;
  long limit = pathconf(Directory.c_str(), _PC_NAME_MAX);
  return limit > 0 ? limit : NAME_MAX;
}

std::string Parent(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : Path.substr(0, slash);
}

bool HasNul(const std::string& Text) {
  return Text.find('\0') != std::string::npos;
}

// Every string property of Instance and of the items of its collections that holds a NUL.
void NulWarnings(TObject* Instance, const std::string& Prefix, std::vector<TCheckWarning>& Out) {
  for (const TPropInfo* p : GetPropList(Instance->ClassType())) {
    if (!p->PropType || !p->Getter) continue;
    switch (p->PropType->Kind) {
      case tkString:
      case tkLString:
      case tkWString:
        if (HasNul(GetPropValue(Instance, p).AsString()))
          Out.push_back({Prefix + "property " + p->Name +
                             " holds a NUL byte: the text ends there for the module",
                         true});
        break;
      case tkClass: {
        TObject* o = GetPropValue(Instance, p).AsObject();
        if (o && o->InheritsFrom(TCollection::StaticClass())) {
          auto* coll = static_cast<TCollection*>(o);
          for (int i = 0; i < coll->Count(); ++i)
            NulWarnings(coll->GetItem(i), Prefix + p->Name + " item " + std::to_string(i) + ": ",
                        Out);
        }
        break;
      }
      default:
        break;
    }
  }
}

// The HTTP request takes only these schemes; the URL itself is not repeated (it may carry a
// secret).
void UrlWarnings(const std::string& Url, std::vector<TCheckWarning>& Out) {
  if (Url.empty()) return Out.push_back({"URL is empty: every request would be refused", true});
  size_t colon = Url.find("://");
  std::string scheme = colon == std::string::npos ? "" : AsciiLowerCase(Url.substr(0, colon));
  if (scheme != "http" && scheme != "https")
    Out.push_back({"URL scheme '" + (colon == std::string::npos ? Url.substr(0, 0) : scheme) +
                       "' is refused: only http and https URLs are sent",
                   true});
}

// One spool directory serves one appender: the first to log takes its lock, the others run
// without a spool. Names are compared as paths, not as the files they reach.
void SpoolWarnings(const std::string& Directory, const std::string& BaseDirectory,
                   const std::string& Id, std::map<std::string, std::string>& Owners,
                   std::vector<TCheckWarning>& Out) {
  if (Directory.empty()) return;
  std::string dir = Directory.front() == '/'
                        ? Directory
                        : IncludeTrailingPathDelimiter(BaseDirectory) + Directory;
  dir = std::filesystem::path(dir).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto [owner, first] = Owners.emplace(dir, Id);
  if (!first)
    Out.push_back("SpoolDirectory '" + Printable(Directory) + "' is named by object '" +
                  Printable(owner->second) +
                  "' too: only the first appender to log keeps a spool there");
}

int64_t OrdinalProperty(TObject* Instance, const char* Name) {
  const TPropInfo* p = GetPropInfo(Instance->ClassType(), Name);
  return p ? GetPropValue(Instance, p).AsInt64() : 0;
}

std::string ResolvedBelow(std::string Name, const std::string& BaseDirectory) {
  std::replace(Name.begin(), Name.end(), '\\', '/');
  if (!Name.empty() && Name.front() != '/')
    Name = IncludeTrailingPathDelimiter(BaseDirectory) + Name;
  return Name;
}

// The sinks module's rolling appender, read through its published properties (the host
// links nothing of the module). Files is every rolled file name seen so far, for the next.
void RollingWarnings(TObject* Obj, const std::string& BaseDirectory,
                     std::vector<std::string>& Files, std::vector<TCheckWarning>& Out) {
  const std::string logFile = TrimBlank(TextProperty(Obj, "LogFile"));
  const std::string name = ResolvedBelow(logFile, BaseDirectory);
  for (TCheckWarning& w : FileNameWarnings(logFile.empty() ? "" : name))
    Out.push_back({"LogFile '" + Printable(logFile) + "': " + w.Text, w.Lossy});
  if (logFile.find_first_of("%[") != std::string::npos)
    Out.push_back("LogFile '" + Printable(logFile) +
                  "' is taken as it is: the rolling appender expands no conversions");
  if (!logFile.empty() && std::find(Files.begin(), Files.end(), name) != Files.end())
    Out.push_back("LogFile '" + Printable(logFile) +
                  "' is rolled by another appender too: each renames it under the other");
  Files.push_back(name);
  const int64_t maxSize = OrdinalProperty(Obj, "MaxFileSize");
  const int64_t keep = OrdinalProperty(Obj, "MaxBackupIndex");
  if (maxSize > 0 && maxSize < 4096)
    Out.push_back("MaxFileSize " + std::to_string(maxSize) +
                  " is so small that nearly every record starts a new file");
  if (maxSize <= 0 && OrdinalProperty(Obj, "RollPeriod") == 0)
    Out.push_back("neither MaxFileSize nor RollPeriod is set: the file never rolls");
  if (keep == 0) Out.push_back("MaxBackupIndex 0: each roll deletes what the file held");
  if (keep > 1000)
    Out.push_back("MaxBackupIndex " + std::to_string(keep) +
                  ": each roll renames every one of the older files");
  if (keep == 0 && OrdinalProperty(Obj, "Compress") != 0)
    Out.push_back("Compress has no effect: MaxBackupIndex 0 keeps no rolled file");
}

void ColorConsoleWarnings(TObject* Obj, std::vector<TCheckWarning>& Out) {
  if (OrdinalProperty(Obj, "StdErrLevel") == 0)
    Out.push_back("StdErrLevel lgDebug sends every record to standard error");
}

// The syslog appender's settings that would have its records counted as unsent, or cut by the
// daemon. Its Transport by ordinal: local socket, UDP, TCP.
void SyslogWarnings(TObject* Instance, std::vector<TCheckWarning>& Out) {
  const int64_t transport = OrdinalProperty(Instance, "Transport");
  const std::string address = TextProperty(Instance, "Address");
  if (transport == 0) {
    const std::string path = address.empty() ? "/dev/log" : address;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      Out.push_back("Address '" + Printable(path) + "': " + std::strerror(errno) +
                    ": records would be counted as unsent until a syslog daemon listens there");
    else if (!S_ISSOCK(st.st_mode))
      Out.push_back("Address '" + Printable(path) +
                    "' is no socket: every record would be counted as unsent");
  } else {
    std::string host;
    uint16_t port = 0;
    addrinfo hints{};
    hints.ai_socktype = transport == 2 ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (!SplitHostPort(address, 514, host, port))
      Out.push_back("Address '" + Printable(address) +
                    "' is not host, host:port or [address]:port with a port of 1 to 65535: every "
                    "record would be counted as unsent");
    else if (!host.empty() && ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
      Out.push_back("Address '" + Printable(address) + "': the host name does not resolve now");
    if (found) ::freeaddrinfo(found);
  }
  if (OrdinalProperty(Instance, "SendTimeout") == 0)
    Out.push_back(
        "SendTimeout 0 waits without bound: a daemon that hangs would stop every "
        "thread that logs to it");
  const int64_t maxLength = OrdinalProperty(Instance, "MaxMessageLength");
  if (transport == 1 && maxLength > 65507)
    Out.push_back("MaxMessageLength " + std::to_string(maxLength) +
                  " is more than a UDP datagram carries (65507): longer records would be counted "
                  "as unsent");
  else if (maxLength > 8192)
    Out.push_back("MaxMessageLength " + std::to_string(maxLength) +
                  " is more than rsyslog takes by default (8192): raise its maxMessageSize too, "
                  "or it cuts longer messages");
}

}  // namespace

std::vector<TCheckWarning> FileNameWarnings(const std::string& Path) {
  std::vector<TCheckWarning> out;
  auto lossy = [&](std::string Text) { out.push_back({std::move(Text), true}); };
  if (Path.empty() || Path.back() == '/')
    return {{"the file name is empty: every record would be lost", true}};
  if (Path.size() >= PATH_MAX)
    lossy("the file name is " + std::to_string(Path.size()) + " bytes long, more than " +
          std::to_string(PATH_MAX - 1));
  // The nearest directory that exists decides the limits and whether the rest can be made.
  std::string existing = Parent(Path);
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0 && existing != "/" && existing != ".")
    existing = Parent(existing);
  long limit = NameLimit(existing);
  for (size_t from = 0; from < Path.size();) {
    size_t to = std::min(Path.find('/', from), Path.size());
    if (long(to - from) > limit)
      lossy("the file name has a part of " + std::to_string(to - from) +
            " bytes, more than the file system's limit of " + std::to_string(limit) + ": '" +
            Path.substr(from, 40) + "...'");
    from = to + 1;
  }
  if (::stat(existing.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    lossy("the directory cannot be created: '" + existing + "' is not a directory");
  else if (::access(existing.c_str(), W_OK | X_OK) != 0 && Parent(Path) != existing)
    lossy("the directory cannot be created in '" + existing + "': " + std::strerror(errno));
  else if (::access(existing.c_str(), W_OK | X_OK) != 0)
    lossy("the file cannot be created in '" + existing + "': " + std::strerror(errno));
  return out;
}

std::vector<TCheckWarning> ConfigurationWarnings(const TKMConfiguration& Config,
                                                 const std::string& BaseDirectory) {
  std::vector<TCheckWarning> out;
  std::map<std::string, std::string> spoolOwners;  // directory, the first object naming it
  std::vector<std::string> rolledFiles;
  for (const TConfigObject& o : Config.Objects()) {
    TObject* obj = o.Instance->GetObject();
    const std::string prefix = "object '" + Printable(o.Id) + "': ";
    std::vector<TCheckWarning> found;
    if (ClassInheritsFrom(obj->ClassType(), "TFileAppender")) {
      std::string pattern = TextProperty(obj, "LogFile");
      const std::string name =
          ResolvedBelow(UnmarkFileName(ExpandSample("LogFile", pattern, kFileNameTokens, found,
                                                    kFileNameValueMarks)),
                        BaseDirectory);
      for (TCheckWarning& w : FileNameWarnings(pattern.empty() ? "" : name))
        found.push_back({"LogFile '" + Printable(pattern) + "': " + w.Text, w.Lossy});
      MaxFileSizeAdvice(obj, found);
    }
    RecordSeparatorAdvice(obj, found);
    if (ClassInheritsFrom(obj->ClassType(), "TPatternLayout"))
      ExpandSample("ConversionPattern", TextProperty(obj, "ConversionPattern"), kPatternTokens,
                   found);
    if (ClassInheritsFrom(obj->ClassType(), "THttpAppender")) {
      UrlWarnings(TextProperty(obj, "URL"), found);
      SpoolWarnings(TextProperty(obj, "SpoolDirectory"), BaseDirectory, o.Id, spoolOwners, found);
    }
    if (ClassInheritsFrom(obj->ClassType(), "TSyslogAppender")) SyslogWarnings(obj, found);
    if (ClassInheritsFrom(obj->ClassType(), "TRollingFileAppender"))
      RollingWarnings(obj, BaseDirectory, rolledFiles, found);
    if (ClassInheritsFrom(obj->ClassType(), "TColorConsoleAppender"))
      ColorConsoleWarnings(obj, found);
    if (HasNul(o.Id)) found.push_back("the id holds a NUL byte");  // no module reads the id
    NulWarnings(obj, "", found);
    for (const TCheckWarning& w : found) out.push_back({prefix + w.Text, w.Lossy});
  }
  return out;
}

}  // namespace kmhost
