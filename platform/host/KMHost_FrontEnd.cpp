// The front end of kmlog/kmlog.h over the embedding API: hosts, loggers by id, and log calls
// that never throw. The caller's side has formatted the message already, or packed its
// arguments for the module's logger to have them formatted when the record is first read.
#include <kmlog/kmlog.h>

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>

#include "platform/host/KMHost_Embed.h"

namespace kmlog {
namespace detail {

// The one reference the front end holds to a logger. Log calls hold the lock shared while
// they use it; stop() takes it exclusively to drop the reference. The levels word is the
// module's mirror of the logger's category; a logger that keeps no mirror has every level in
// it, and its own Is...Enabled decides.
struct LoggerLink : LoggerLinkHead {
  std::shared_mutex Lock;
  TIntfPtr<ILogger> Logger;
  TIntfPtr<ILoggerCategoryMirror> Mirror;
  TIntfPtr<ILoggerDeferred> Deferred;  // none: calls format at once

  void Attach(TIntfPtr<ILogger> Value) {
    Logger = std::move(Value);
    Deferred = Supports<ILoggerDeferred>(Logger.Get());
    Deferring = Deferred != nullptr;
    Mirror = Supports<ILoggerCategoryMirror>(Logger.Get());
    if (Mirror)
      Mirror->AddCategoryMirror(&Levels);
    else
      Levels.store(0x1F, std::memory_order_relaxed);
  }
  // Under the lock held exclusively: no call reads the logger after this.
  void Detach() {
    if (Mirror) Mirror->RemoveCategoryMirror(&Levels);
    Levels.store(0, std::memory_order_relaxed);
    Mirror = nullptr;
    Deferred = nullptr;
    Logger = nullptr;
  }
};

LoggerLink& LinkOf(const std::shared_ptr<LoggerLinkHead>& Head) {
  return static_cast<LoggerLink&>(*Head);
}

}  // namespace detail
}  // namespace kmlog

namespace {

bool IsEnabled(ILogger* L, kmlog::Level Lv) {
  switch (Lv) {
    case kmlog::Level::debug:
      return L->IsDebugEnabled();
    case kmlog::Level::info:
      return L->IsInfoEnabled();
    case kmlog::Level::warn:
      return L->IsWarnEnabled();
    case kmlog::Level::error:
      return L->IsErrorEnabled();
    case kmlog::Level::fatal:
      return L->IsFatalEnabled();
  }
  return false;
}

void LogMessage(ILogger* L, kmlog::Level Lv, const std::string& Msg, Exception* E) {
  switch (Lv) {
    case kmlog::Level::debug:
      return L->Debug(Msg, E);
    case kmlog::Level::info:
      return L->Info(Msg, E);
    case kmlog::Level::warn:
      return L->Warn(Msg, E);
    case kmlog::Level::error:
      return L->Error(Msg, E);
    case kmlog::Level::fatal:
      return L->Fatal(Msg, E);
  }
}

// The exception's dynamic type as the program spells it (std::runtime_error); the run time's
// own exceptions by their class name (EConvertError).
std::string TypeNameOf(const std::exception& E) {
  if (const auto* own = dynamic_cast<const Exception*>(&E)) return own->ClassName();
  const char* mangled = typeid(E).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

std::string WherePrefix(const kmlog::Where& W) {
  return std::string(kmlog::detail::FileName(W.file)) + ":" + std::to_string(W.line) + ": ";
}

// Calls Log with the exception the module can read in place of E: the run-time stand-in with
// its type and what(), taken now; none without one.
template <class F>
void WithStandIn(const std::exception* E, F&& Log) {
  if (!E) return Log(nullptr);
  ECapturedException reported(TypeNameOf(*E), E->what());
  Log(&reported);
}

}  // namespace

namespace kmlog {

Error::Error(const std::string& Message, std::vector<std::string> Problems)
    : std::runtime_error(Message), FProblems(std::move(Problems)) {}
Error::~Error() = default;

bool Logger::enabled(Level L) const noexcept {
  if (!FLink || !FLink->Takes(L)) return false;
  try {
    detail::LoggerLink& link = detail::LinkOf(FLink);
    std::shared_lock lock(link.Lock);
    return link.Logger && IsEnabled(link.Logger.Get(), L);
  } catch (...) {
    return false;
  }
}

void Logger::setLevel(Level Lowest) const noexcept {
  if (!FLink) return;
  try {
    detail::LoggerLink& link = detail::LinkOf(FLink);
    std::shared_lock lock(link.Lock);
    if (!link.Logger) return;
    const unsigned below = (1u << unsigned(Lowest)) - 1;
    link.Logger->SetLogCategory(TLogCategory::FromBits(uint8_t(kAllLevels.Bits & ~below)));
  } catch (...) {
  }
}

// Any failure (memory, a failing host) drops the record rather than reach the caller.
void Logger::Send(Level L, const Where* W, const std::exception* E,
                  std::string_view Message) const noexcept {
  if (!FLink) return;
  try {
    detail::LoggerLink& link = detail::LinkOf(FLink);
    std::shared_lock lock(link.Lock);
    ILogger* logger = link.Logger.Get();
    if (!logger || !IsEnabled(logger, L)) return;
    std::string msg = W ? WherePrefix(*W) : std::string();
    msg += Message;
    WithStandIn(E, [&](Exception* Reported) { LogMessage(logger, L, msg, Reported); });
  } catch (...) {
  }
}

bool Logger::SendDeferred(Level L, const std::exception* E,
                          const detail::DeferredCall& Call) const noexcept {
  try {
    detail::LoggerLink& link = detail::LinkOf(FLink);
    std::shared_lock lock(link.Lock);
    if (!link.Logger) return true;  // stopped: the call does nothing
    if (!link.Deferred) return false;
    TDeferredMessage message;
    message.Render = Call.render;
    message.Format = Call.format;
    message.FormatStays = Call.formatStays;
    message.Packed = Call.packed;
    message.PackedSize = Call.packedSize;
    static_assert(uint8_t(Level::debug) == lgDebug && uint8_t(Level::fatal) == lgFatal);
    const auto level = TLogLevel(uint8_t(L));
    WithStandIn(E,
                [&](Exception* Reported) { link.Deferred->LogDeferred(level, message, Reported); });
  } catch (...) {
  }
  return true;
}

struct Host::State {
  explicit State(TKMLogHost Started) : Embedded(std::move(Started)) {}
  TKMLogHost Embedded;
  std::mutex Lock;  // guards Links and Stopped
  std::map<std::string, std::shared_ptr<detail::LoggerLink>, std::less<>> Links;  // by id
  bool Stopped = false;
};

namespace {
TKMLogHostOptions EmbedOptions(const HostOptions& Options) {
  TKMLogHostOptions o;
  o.ModulePath = Options.modulePath;
  o.BaseDirectory = Options.baseDirectory;
  o.CrashFlush = Options.crashFlush;
  o.CrashFlushDeadlineMs = Options.crashFlushDeadlineMs;
  return o;
}

template <class F>
auto Translate(F Build) {
  try {
    return Build();
  } catch (const EKMLogHostError& e) {
    throw Error(e.what(), e.Errors);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}
}  // namespace

Host::Host(std::unique_ptr<State> S) noexcept : FState(std::move(S)) {}
Host::Host(Host&&) noexcept = default;
Host& Host::operator=(Host&& Other) noexcept {
  if (this != &Other) {
    stop();
    FState = std::move(Other.FState);
  }
  return *this;
}
Host::~Host() {
  stop();
}

Host Host::fromFile(const std::string& FileName, const HostOptions& Options) {
  return Translate([&] {
    return Host(std::make_unique<State>(TKMLogHost::FromFile(FileName, EmbedOptions(Options))));
  });
}

Host Host::fromText(std::string_view Text, const HostOptions& Options) {
  return Translate([&] {
    return Host(
        std::make_unique<State>(TKMLogHost::FromText(std::string(Text), EmbedOptions(Options))));
  });
}

Host Host::builtIn(const HostOptions& Options) {
  return Translate([&] {
    return Host(std::make_unique<State>(
        TKMLogHost::FromText(BuiltInConfiguration(), EmbedOptions(Options), "<built-in>")));
  });
}

bool Host::flush(std::chrono::milliseconds Deadline) const noexcept {
  if (!FState) return true;
  try {
    // The queue is the process's: any logger of the module answers for every record.
    TIntfPtr<ILogQueueFlush> flush;
    {
      std::lock_guard lock(FState->Lock);
      if (FState->Stopped) return true;  // stop delivered everything
      for (const auto& [id, link] : FState->Links) {
        std::shared_lock linkLock(link->Lock);
        if ((flush = Supports<ILogQueueFlush>(link->Logger.Get()))) break;
      }
      if (!flush && FState->Links.empty()) return true;  // nothing was accepted here
    }
    return !flush || flush->FlushQueued(std::max<int64_t>(Deadline.count(), 0));
  } catch (...) {
    return false;
  }
}

Logger Host::logger(std::string_view Id) const {
  if (!FState) throw Error("the host has been moved from");
  std::lock_guard lock(FState->Lock);
  if (FState->Stopped) throw Error("the host has stopped");
  if (auto found = FState->Links.find(Id); found != FState->Links.end())
    return Logger(found->second);
  auto link = std::make_shared<detail::LoggerLink>();
  link->Attach(Translate([&] { return FState->Embedded.Logger(std::string(Id)); }));
  FState->Links.emplace(std::string(Id), link);
  return Logger(std::move(link));
}

void Host::stop() noexcept {
  stop(std::chrono::milliseconds(-1));
}

Dropped Host::stop(std::chrono::milliseconds Deadline) noexcept {
  if (!FState) return {};
  std::map<std::string, std::shared_ptr<detail::LoggerLink>, std::less<>> links;
  {
    std::lock_guard lock(FState->Lock);
    if (FState->Stopped) return {};
    FState->Stopped = true;
    links.swap(FState->Links);
  }
  for (const auto& [id, link] : links) {
    std::unique_lock lock(link->Lock);
    link->Detach();
  }
  try {
    const TDroppedRecords dropped = FState->Embedded.Stop(Deadline.count());
    return {dropped.Records, dropped.Pairs};
  } catch (...) {
    // the embedded host stops what it can; nothing reaches the caller of a destructor
  }
  return {};
}

}  // namespace kmlog
