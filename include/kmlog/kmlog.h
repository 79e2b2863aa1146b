// kmlog/kmlog.h: KMLog for C++ applications. A host loads the logging module and builds its
// objects from a configuration; its loggers take messages at five levels, and a format is
// checked against its arguments when the program compiles. Everything is in namespace kmlog;
// nothing of the run time or the host framework is declared here.
//
//   kmlog::Host host = kmlog::Host::fromFile("kmlog.json");
//   kmlog::Logger log = host.logger();
//   log.info("served %d in %.1f ms", id, millis);
//   log.error(e, "request %d failed", id);
//   log.warn(kmlog::here(), "retrying %s", url);   // "main.cpp:42: retrying ..."
//   host.stop();
//
// A log call never throws. A format known only at run time goes through runtimeFormat(); when
// it does not fit its arguments the record carries the format text followed by
// " [format error: <reason>]". After stop(), and on a default-constructed Logger, log calls do
// nothing.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kmlog {

enum class Level : std::uint8_t { debug, info, warn, error, fatal };

// Raised by Host and Host::logger (never by a log call): the host cannot start, the module
// cannot be loaded, the configuration is wrong, or no logger has the id. problems() holds one
// line per problem the configuration had.
class [[gnu::visibility("default")]] Error : public std::runtime_error {
 public:
  explicit Error(const std::string& Message, std::vector<std::string> Problems = {});
  ~Error() override;
  const std::vector<std::string>& problems() const noexcept {
    return FProblems;
  }

 private:
  std::vector<std::string> FProblems;
};

// A format given only at run time, for the log call to check when it runs.
struct RuntimeFormat {
  std::string_view text;
};
inline RuntimeFormat runtimeFormat(std::string_view Text) noexcept {
  return {Text};
}

// A call site, for a log call that puts "file:line: " in front of its message (the file's
// name without its folders). The defaults take the caller's file and line.
struct Where {
  const char* file;
  unsigned line;
};
inline Where here(const char* File = __builtin_FILE(), unsigned Line = __builtin_LINE()) noexcept {
  return {File, Line};
}

namespace detail {

// What a value is to the formatter, decided from its type.
enum class ArgKind : std::uint8_t {
  none,
  boolean,
  int32,
  int64,
  character,
  floating,
  cstring,
  stdstring,
  view,
  pointer
};

template <class T>
consteval ArgKind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return ArgKind::boolean;
  else if constexpr (std::is_same_v<U, char>)
    return ArgKind::character;
  else if constexpr (std::is_integral_v<U>)
    return sizeof(U) < 4 || (sizeof(U) == 4 && std::is_signed_v<U>) ? ArgKind::int32
                                                                    : ArgKind::int64;
  else if constexpr (std::is_floating_point_v<U>)
    return ArgKind::floating;
  else if constexpr (std::is_same_v<U, std::string>)
    return ArgKind::stdstring;
  else if constexpr (std::is_array_v<U> &&
                     std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>)
    return ArgKind::cstring;
  else if constexpr (std::is_pointer_v<U> &&
                     std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>)
    return ArgKind::cstring;
  else if constexpr (std::is_same_v<U, std::string_view>)
    return ArgKind::view;
  else if constexpr (std::is_null_pointer_v<U> ||
                     (std::is_pointer_v<U> && !std::is_function_v<std::remove_pointer_t<U>>))
    return ArgKind::pointer;
  else
    return ArgKind::none;
}

// What a conversion asks of its argument.
enum Need : unsigned { kInteger = 1, kWidth = 2, kFloating = 4, kString = 8, kPointer = 16 };

consteval bool Fits(ArgKind Kind, unsigned Needs) {
  const bool integer = Kind == ArgKind::int32 || Kind == ArgKind::int64;
  const bool text = Kind == ArgKind::cstring || Kind == ArgKind::stdstring ||
                    Kind == ArgKind::view || Kind == ArgKind::character;
  return (!(Needs & kInteger) || integer) && (!(Needs & kWidth) || Kind == ArgKind::int32) &&
         (!(Needs & kFloating) || Kind == ArgKind::floating) && (!(Needs & kString) || text) &&
         (!(Needs & kPointer) || Kind == ArgKind::pointer);
}

// A format that does not fit calls one of these while the compiler evaluates it; they are not
// constexpr, so the compiler stops and names them (and the argument's position and type).
inline void format_has_an_unknown_conversion() {}
inline void format_ends_inside_a_conversion() {}
inline void format_width_or_precision_too_large() {}
inline void format_index_must_be_digits_not_star() {}
inline void format_needs_more_arguments_than_given() {}
inline void format_index_is_past_the_last_argument() {}
template <std::size_t Position, class T>
void argument_does_not_fit_its_conversion() {}
template <std::size_t Position>
void argument_is_a_bool_which_no_conversion_takes() {}
template <std::size_t Position, class T>
void argument_type_cannot_be_formatted() {}
template <std::size_t Position>
void argument_is_not_used_by_the_format() {}

// Walks a format as the run time's Format does (only ever evaluated by the compiler, from the
// consteval FormatString constructor): %[index:][-][width][.precision]type, where
// width and precision may be "*" (an integer argument), and %% is a percent sign.
template <std::size_t N>
struct FormatScan {
  static constexpr int kMaxWidth = 1 << 20;

  constexpr explicit FormatScan(std::string_view Text) : FText(Text) {
    while (FPos < FText.size()) {
      if (FText[FPos++] == '%') Directive();
    }
  }

  std::string_view FText;
  std::size_t FPos = 0;
  std::size_t FArg = 0;
  bool FIndexed = false;
  unsigned FNeeds[N == 0 ? 1 : N] = {};

 private:
  constexpr char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
  static constexpr bool IsDigit(char C) { return C >= '0' && C <= '9'; }

  constexpr void Take(unsigned Need) {
    if (FArg >= N) {
      if (FIndexed)
        format_index_is_past_the_last_argument();
      else
        format_needs_more_arguments_than_given();
      return;
    }
    FNeeds[FArg++] |= Need;
  }

  constexpr int Digits() {
    int n = 0;
    while (IsDigit(Peek())) {
      n = n * 10 + (FText[FPos++] - '0');
      if (n > kMaxWidth) format_width_or_precision_too_large();
    }
    return n;
  }

  // Digits, or "*" taking an integer argument.
  constexpr void Number() {
    if (Peek() == '*') {
      ++FPos;
      Take(kWidth);
    } else {
      Digits();
    }
  }

  constexpr void Directive() {
    if (Peek() == '%') {
      ++FPos;
      return;
    }
    FIndexed = false;
    bool haveWidth = false;
    if (Peek() == '*') {
      ++FPos;
      if (Peek() == ':') format_index_must_be_digits_not_star();
      Take(kWidth);
      haveWidth = true;
    } else if (IsDigit(Peek())) {
      const int n = Digits();
      if (Peek() == ':') {
        ++FPos;
        FArg = std::size_t(n);
        FIndexed = true;
      } else {
        haveWidth = true;
      }
    }
    if (!haveWidth) {
      if (Peek() == '-') ++FPos;
      if (IsDigit(Peek()) || Peek() == '*') Number();
    }
    if (Peek() == '.') {
      ++FPos;
      if (IsDigit(Peek()) || Peek() == '*') Number();
    }
    if (FPos >= FText.size()) {
      format_ends_inside_a_conversion();
      return;
    }
    const char type = FText[FPos++];
    if (type == '%') return;
    switch (type | 0x20) {
      case 'd':
      case 'u':
      case 'x':
        return Take(kInteger);
      case 'e':
      case 'f':
      case 'g':
      case 'n':
      case 'm':
        return Take(kFloating);
      case 's':
        return Take(kString);
      case 'p':
        return Take(kPointer);
      default:
        format_has_an_unknown_conversion();
    }
  }
};

template <std::size_t Position, class T>
consteval void CheckArgument(unsigned Needs) {
  constexpr ArgKind kind = KindOf<T>();
  if constexpr (kind == ArgKind::boolean)
    argument_is_a_bool_which_no_conversion_takes<Position>();
  else if constexpr (kind == ArgKind::none)
    argument_type_cannot_be_formatted<Position, T>();
  else if (Needs == 0)
    argument_is_not_used_by_the_format<Position>();
  else if (!Fits(kind, Needs))
    argument_does_not_fit_its_conversion<Position, T>();
}

template <class... A, std::size_t... I>
consteval void CheckFormat(std::string_view Text, std::index_sequence<I...>) {
  const FormatScan<sizeof...(A)> scan(Text);
  (CheckArgument<I + 1, A>(scan.FNeeds[I]), ...);
}

// One argument as the host's side reads it.
struct Arg {
  ArgKind Kind;
  union {
    std::int64_t Integer;
    double Floating;
    char Character;
    const char* CString;
    const std::string* StdString;
    const void* Pointer;
  };
  std::string_view View;
};

template <class T>
Arg MakeArg(const T& Value) noexcept {
  constexpr ArgKind kind = KindOf<T>();
  static_assert(kind != ArgKind::boolean,
                "kmlog: no conversion formats a bool; pass a number or a text");
  static_assert(kind != ArgKind::none, "kmlog: this type cannot be a format argument");
  Arg a{kind, {}, {}};
  if constexpr (kind == ArgKind::int32 || kind == ArgKind::int64)
    a.Integer = std::int64_t(Value);
  else if constexpr (kind == ArgKind::floating)
    a.Floating = double(Value);
  else if constexpr (kind == ArgKind::character)
    a.Character = Value;
  else if constexpr (kind == ArgKind::cstring)
    a.CString = Value;
  else if constexpr (kind == ArgKind::stdstring)
    a.StdString = &Value;
  else if constexpr (kind == ArgKind::view)
    a.View = std::string_view(Value);
  else
    a.Pointer = static_cast<const void*>(Value);
  return a;
}

// The part of a logger's link that a log call reads inline: the levels the logger takes, kept
// equal to its category while the host runs, none once it has stopped.
struct LoggerLinkHead {
  std::atomic<std::uint8_t> Levels{0};
  bool Takes(Level L) const noexcept {
    return (Levels.load(std::memory_order_relaxed) >> unsigned(L)) & 1u;
  }
};

}  // namespace detail

// A format checked against the argument types A when the program compiles; or a RuntimeFormat,
// checked when the call runs. Without arguments it is a plain message, taken as it is (a
// percent sign stays), and may be any text.
template <class... A>
class FormatString {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& Text) : FText(Text) {
    detail::CheckFormat<A...>(FText, std::index_sequence_for<A...>());
  }
  FormatString(RuntimeFormat Format) noexcept : FText(Format.text) {}
  std::string_view text() const noexcept { return FText; }

 private:
  std::string_view FText;
};

template <>
class FormatString<> {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> FormatString(const S& Text)
  noexcept : FText(Text) {}
  FormatString(RuntimeFormat Format) noexcept : FText(Format.text) {}
  std::string_view text() const noexcept { return FText; }

 private:
  std::string_view FText;
};

template <class... A>
using Format = FormatString<std::type_identity_t<A>...>;

// A logger of a host's configuration, by id. Copies share it; any thread may log through it.
// Each level takes a message or a format with its arguments, optionally after the exception
// being reported and after a call site.
class [[gnu::visibility("default")]] Logger {
 public:
  Logger() noexcept = default;

  bool enabled(Level L) const noexcept;

  template <class... A>
  void debug(Format<A...> F, const A&... Args) const noexcept {
    Write(Level::debug, nullptr, nullptr, F, Args...);
  }
  template <class... A>
  void debug(const std::exception& E, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::debug, nullptr, &E, F, Args...);
  }
  template <class... A>
  void debug(Where W, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::debug, &W, nullptr, F, Args...);
  }
  template <class... A>
  void debug(Where W, const std::exception& E, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::debug, &W, &E, F, Args...);
  }

  template <class... A>
  void info(Format<A...> F, const A&... Args) const noexcept {
    Write(Level::info, nullptr, nullptr, F, Args...);
  }
  template <class... A>
  void info(const std::exception& E, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::info, nullptr, &E, F, Args...);
  }
  template <class... A>
  void info(Where W, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::info, &W, nullptr, F, Args...);
  }
  template <class... A>
  void info(Where W, const std::exception& E, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::info, &W, &E, F, Args...);
  }

  template <class... A>
  void warn(Format<A...> F, const A&... Args) const noexcept {
    Write(Level::warn, nullptr, nullptr, F, Args...);
  }
  template <class... A>
  void warn(const std::exception& E, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::warn, nullptr, &E, F, Args...);
  }
  template <class... A>
  void warn(Where W, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::warn, &W, nullptr, F, Args...);
  }
  template <class... A>
  void warn(Where W, const std::exception& E, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::warn, &W, &E, F, Args...);
  }

  template <class... A>
  void error(Format<A...> F, const A&... Args) const noexcept {
    Write(Level::error, nullptr, nullptr, F, Args...);
  }
  template <class... A>
  void error(const std::exception& E, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::error, nullptr, &E, F, Args...);
  }
  template <class... A>
  void error(Where W, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::error, &W, nullptr, F, Args...);
  }
  template <class... A>
  void error(Where W, const std::exception& E, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::error, &W, &E, F, Args...);
  }

  template <class... A>
  void fatal(Format<A...> F, const A&... Args) const noexcept {
    Write(Level::fatal, nullptr, nullptr, F, Args...);
  }
  template <class... A>
  void fatal(const std::exception& E, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::fatal, nullptr, &E, F, Args...);
  }
  template <class... A>
  void fatal(Where W, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::fatal, &W, nullptr, F, Args...);
  }
  template <class... A>
  void fatal(Where W, const std::exception& E, Format<A...> F, const A&... Args) const noexcept {
    Write(Level::fatal, &W, &E, F, Args...);
  }

 private:
  friend class Host;
  explicit Logger(std::shared_ptr<detail::LoggerLinkHead> Link) noexcept : FLink(std::move(Link)) {}

  template <class... A>
  void Write(Level L, const Where* W, const std::exception* E, const FormatString<A...>& F,
             const A&... Args) const noexcept {
    // A level the logger does not take costs one load here: no call, no argument list.
    if (!FLink || !FLink->Takes(L)) return;
    if constexpr (sizeof...(A) == 0) {
      Send(L, W, E, F.text(), nullptr, 0);
    } else {
      const detail::Arg list[] = {detail::MakeArg(Args)...};
      Send(L, W, E, F.text(), list, sizeof...(A));
    }
  }
  void Send(Level L, const Where* W, const std::exception* E, std::string_view Text,
            const detail::Arg* Args, std::size_t Count) const noexcept;

  std::shared_ptr<detail::LoggerLinkHead> FLink;
};

struct HostOptions {
  std::string modulePath;     // empty: the plug-in folder beside libKMHost.so (then the fallbacks)
  std::string baseDirectory;  // empty: the current directory; relative log files resolve here
};

// What a stop with a deadline dropped: accepted records, and the record-appender pairs they
// waited as (a record waits once for each appender that takes it).
struct Dropped {
  std::uint64_t records = 0;
  std::uint64_t pairs = 0;
};

// A started host with the module loaded and a configuration built and initialized. Stopping
// (stop() or the destructor) delivers every record already accepted, asynchronous ones included,
// then unloads the module.
class [[gnu::visibility("default")]] Host {
 public:
  static Host fromFile(const std::string& FileName, const HostOptions& Options = {});
  static Host fromText(std::string_view Text, const HostOptions& Options = {});
  Host(Host &&) noexcept;
  Host& operator=(Host&&) noexcept;
  ~Host();

  // The logger with that id, or the configuration's "logger" setting for an empty id.
  Logger logger(std::string_view Id = {}) const;
  // Safe to call twice and while other threads log; their later calls do nothing.
  void stop() noexcept;
  // The same stop, bounded: what still waits after Deadline is dropped and counted. A host
  // already stopped drops nothing.
  Dropped stop(std::chrono::milliseconds Deadline) noexcept;

 private:
  struct State;
  explicit Host(std::unique_ptr<State> S) noexcept;
  std::unique_ptr<State> FState;
};

}  // namespace kmlog
