// kmlog/kmlog.h: KMLog for C++ applications. A host loads the logging module and builds its
// objects from a configuration; its loggers take messages at five levels, formatted with fmt
// ({fmt} 9 or later), and a format is checked against its arguments when the program compiles.
// Everything is in namespace kmlog; nothing of the run time or the host framework is declared
// here, and no fmt type crosses into the library: the caller's code formats, a text is passed.
//
//   kmlog::Host host = kmlog::Host::fromFile("kmlog.json");
//   kmlog::Logger log = host.logger();
//   log.info("served {} in {:.1f} ms", id, millis);
//   log.error(e, "request {} failed", id);
//   log.warn(kmlog::here(), "retrying {}", url);   // "main.cpp:42: retrying ..."
//   host.stop();
//
// On an asynchronous logger a call copies its arguments into the record and the logger's drain
// formats them with this header's code when the record is first read (types that cannot be
// copied safely are formatted at the call): a shared object that logs must have its records
// delivered (Host::flush, Host::stop) before it is unloaded.
//
// A log call never throws. A format known only at run time goes through runtimeFormat(); when
// it does not fit its arguments the record carries the format text followed by
// " [format error: <reason>]". After stop(), and on a default-constructed Logger, log calls do
// nothing.
#pragma once
#if __cplusplus < 202002L
#error "kmlog/kmlog.h needs C++20 or later (-std=c++20)"
#endif
#include <fmt/format.h>
#if FMT_VERSION < 90000 || FMT_VERSION >= 110000
#error "kmlog/kmlog.h checks formats through fmt 9 or 10"
#endif

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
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

// A format that does not fit calls one of these while the compiler evaluates it; they are not
// constexpr, so the compiler stops and names them (and the argument's position and type).
inline void fmt_syntax_takes_braces_not_printf_percent() {}
inline void fmt_syntax_has_an_unmatched_brace() {}
inline void fmt_syntax_field_is_malformed() {}
inline void fmt_syntax_needs_more_arguments_than_given() {}
inline void fmt_syntax_index_is_past_the_last_argument() {}
inline void fmt_syntax_cannot_mix_automatic_and_manual_indexing() {}
inline void fmt_syntax_named_arguments_are_not_taken() {}
template <std::size_t Position, class T>
void fmt_syntax_argument_has_no_formatter() {}
template <std::size_t Position, class T>
void fmt_syntax_spec_does_not_fit_argument(const char* Reason) {
  (void)Reason;
}
template <std::size_t Position, class T>
void fmt_syntax_width_or_precision_argument_is_not_an_integer() {}
template <std::size_t Position, class T>
void fmt_syntax_argument_is_not_used() {}

using fmt::detail::type;
template <class T>
inline constexpr type kTypeOf =
    fmt::detail::mapped_type_constant<std::remove_cvref_t<T>, fmt::format_context>::value;

// Calls F<I, T_I>() for the argument at a run-time index (only ever evaluated by the compiler,
// so just the call taken is instantiated into an error).
template <class... A, class F, std::size_t... I>
constexpr void AtIndex(std::size_t Id, F Call, std::index_sequence<I...>) {
  ((Id == I ? Call.template operator()<I + 1, A>() : void()), ...);
}

// Where the walk stands in the argument list, shared with the formatters' parse calls of
// nested width and precision fields.
template <std::size_t N>
struct WalkState {
  int Next = 0;  // the next automatic index; -1 once an index is given
  bool Used[N == 0 ? 1 : N] = {};

  constexpr void Take(std::size_t Id) {
    if (Id >= N) {
      if (Next < 0)
        fmt_syntax_index_is_past_the_last_argument();
      else
        fmt_syntax_needs_more_arguments_than_given();
      return;
    }
    Used[Id] = true;
  }
  constexpr std::size_t Automatic() {
    if (Next < 0) fmt_syntax_cannot_mix_automatic_and_manual_indexing();
    const std::size_t id = std::size_t(Next++);
    Take(id);
    return id;
  }
  constexpr void Manual(std::size_t Id) {
    if (Next > 0) fmt_syntax_cannot_mix_automatic_and_manual_indexing();
    Next = -1;
    Take(Id);
  }
};

// Turns a formatter's complaint about the format spec of argument Position into a named error.
template <std::size_t Position, class T>
struct SpecErrors {
  constexpr void on_error(const char* Reason) {
    if (Reason) fmt_syntax_spec_does_not_fit_argument<Position, T>(Reason);
  }
};

// The parse context a formatter reads one spec from. fmt's own compile-time context underneath
// (its parse calls look for that one); the argument indexes of nested fields go to the walk.
// A user type's formatter may take fmt::format_parse_context itself, so its errors keep fmt's
// own handler (the compiler then names fmt's error function, with this walk in the notes).
template <class Handler, class... A>
class SpecContext : public fmt::detail::compile_parse_context<char, Handler> {
  using Base = fmt::detail::compile_parse_context<char, Handler>;
  static constexpr type kTypes[sizeof...(A) + 1] = {kTypeOf<A>..., type::none_type};

 public:
  constexpr SpecContext(std::string_view Spec, WalkState<sizeof...(A)>& State)
      : Base(fmt::string_view(Spec.data(), Spec.size()), int(sizeof...(A)), kTypes, Handler(),
             State.Next),
        FState(State) {}

  constexpr int next_arg_id() { return int(FState.Automatic()); }
  constexpr void check_arg_id(int Id) { FState.Manual(std::size_t(Id)); }
  constexpr void check_arg_id(fmt::string_view) { fmt_syntax_named_arguments_are_not_taken(); }
  constexpr void check_dynamic_spec(int Id) {
    AtIndex<A...>(
        std::size_t(Id), []<std::size_t P, class T>() constexpr {
          if constexpr (!fmt::detail::is_integral_type(kTypeOf<T>))
            fmt_syntax_width_or_precision_argument_is_not_an_integer<P, T>();
        },
        std::index_sequence_for<A...>());
  }

 private:
  WalkState<sizeof...(A)>& FState;
};

// What fmt formats; of the pointers only void and char ones (a pointer to anything else is
// cast to const void* first, as fmt asks).
template <class T>
inline constexpr bool kFormattable =
    fmt::is_formattable<T>::value &&
    !(std::is_pointer_v<T> && !std::is_void_v<std::remove_pointer_t<T>> &&
      !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>);

template <std::size_t Position, class T>
constexpr void CheckFormattable() {
  if constexpr (!kFormattable<std::remove_cvref_t<T>>)
    fmt_syntax_argument_has_no_formatter<Position, T>();
}

// Parses the format spec of argument Position (of type T) starting at Pos; returns its end.
template <std::size_t Position, class T, class... A>
constexpr std::size_t ParseSpecOfArgument(std::string_view Text, std::size_t Pos,
                                          WalkState<sizeof...(A)>& State) {
  using U = std::remove_cvref_t<T>;
  if constexpr (!kFormattable<U>) {
    return Pos;  // CheckFormattable has said so
  } else {
    using Handler = std::conditional_t<kTypeOf<U> == type::custom_type, fmt::detail::error_handler,
                                       SpecErrors<Position, T>>;
    SpecContext<Handler, A...> context(Text.substr(Pos), State);
    // fmt's path to formatter<T>::parse, through the type fmt maps T to (char[N] to a C
    // string, std::string to a view, ...), as fmt's own check takes it.
    const char* end = fmt::detail::parse_format_specs<U>(context);
    return std::size_t(end - Text.data());
  }
}

// fmt's grammar: text, "{{" and "}}", and fields {[index][:spec]}; each spec is handed to the
// formatter of its argument. Evaluated only by the compiler, from FormatString's constructor.
template <class... A>
struct FmtWalk {
  static constexpr std::size_t N = sizeof...(A);

  constexpr explicit FmtWalk(std::string_view Text) : FText(Text) {
    while (FPos < FText.size()) {
      const char c = FText[FPos++];
      if (c == '{' && Peek() == '{')
        ++FPos;
      else if (c == '}' && Peek() == '}')
        ++FPos;
      else if (c == '{')
        Field();
      else if (c == '}')
        fmt_syntax_has_an_unmatched_brace();
    }
  }

  std::string_view FText;
  std::size_t FPos = 0;
  WalkState<N> FState;

 private:
  constexpr char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
  static constexpr bool IsDigit(char C) { return C >= '0' && C <= '9'; }

  constexpr std::size_t Index() {
    if (!IsDigit(Peek())) return FState.Automatic();
    std::size_t id = 0;
    while (IsDigit(Peek())) {
      id = id * 10 + std::size_t(FText[FPos++] - '0');
      if (id > N) break;  // past the last already
    }
    while (IsDigit(Peek())) ++FPos;
    FState.Manual(id);
    return id;
  }

  constexpr void Field() {
    const char first = Peek();
    if (first == '_' || ((first | 0x20) >= 'a' && (first | 0x20) <= 'z')) {
      fmt_syntax_named_arguments_are_not_taken();
      return;
    }
    const std::size_t id = Index();
    if (Peek() == '}') {
      ++FPos;
      return;
    }
    if (Peek() != ':') {
      if (FPos >= FText.size())
        fmt_syntax_has_an_unmatched_brace();
      else
        fmt_syntax_field_is_malformed();
      return;
    }
    ++FPos;
    AtIndex<A...>(
        id,
        [&]<std::size_t P, class T>() constexpr {
          FPos = ParseSpecOfArgument<P, T, A...>(FText, FPos, FState);
        },
        std::index_sequence_for<A...>());
    if (Peek() != '}') {
      fmt_syntax_has_an_unmatched_brace();
      return;
    }
    ++FPos;
  }
};

// A printf or Object Pascal conversion: '%', flags, an index, width and precision, a letter.
constexpr bool LooksLikePrintf(std::string_view Text) {
  for (std::size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < Text.size() &&
           (std::string_view("-+ #0123456789.*:").find(Text[j]) != std::string_view::npos))
      ++j;
    if (j < Text.size() &&
        std::string_view("diouxXeEfFgGnmsScp").find(Text[j]) != std::string_view::npos)
      return true;
  }
  return false;
}

template <class... A, std::size_t... I>
consteval void CheckFormat(std::string_view Text, std::index_sequence<I...>) {
  (CheckFormattable<I + 1, A>(), ...);
  const FmtWalk<A...> walk(Text);
  if (((!walk.FState.Used[I]) || ...) && LooksLikePrintf(Text))
    fmt_syntax_takes_braces_not_printf_percent();
  ((walk.FState.Used[I] ? void() : fmt_syntax_argument_is_not_used<I + 1, A>()), ...);
}

// Deferred formatting. A call on an asynchronous logger packs its arguments by value into the
// record and the drain formats them, with the caller's fmt, when the record is first read.
// Packed are arithmetic values, enums, void pointers, strings (their bytes) and other
// trivially copyable types that fmt does not take as views or ranges; a call with any other
// argument is formatted at the call, as is one whose packed arguments would not fit.
inline constexpr std::size_t kPackRoom = 448;

// A 'p' presentation formats a char pointer as its address, which a copied string would
// change: such calls format at once. Any "p}" counts (a cheap, safe over-estimate).
constexpr bool MayAskForPointer(std::string_view Text) {
  return Text.find("p}") != std::string_view::npos;
}

template <class T>
struct IsStdString : std::false_type {};
template <class Traits, class Alloc>
struct IsStdString<std::basic_string<char, Traits, Alloc>> : std::true_type {};

template <class T>
concept HasBegin = requires(const T& V) { std::begin(V); };

template <class T>
inline constexpr bool kIsCharPointer =
    std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;
template <class T>
inline constexpr bool kIsText =
    IsStdString<T>::value || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, fmt::string_view> ||
    (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);
template <class T>
inline constexpr bool kIsCopiedValue =
    std::is_trivially_copyable_v<T> && !std::is_array_v<T> && sizeof(T) <= 64 &&
    (!std::is_pointer_v<T> || std::is_void_v<std::remove_pointer_t<T>>) &&
    !std::is_member_pointer_v<T> && !std::is_base_of_v<fmt::detail::view, T> && !HasBegin<T>;
template <class T>
inline constexpr bool kDeferrable =
    kFormattable<T> && (kIsText<T> || kIsCharPointer<T> || kIsCopiedValue<T>);

// A call site's file as it is shown: its name without the folders.
constexpr std::string_view FileName(const char* File) {
  std::string_view file = File ? File : "";
  if (const std::size_t slash = file.rfind('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  return file;
}

class Packer {
 public:
  template <class T>
  void Value(const T& V) {
    if (void* at = Take(sizeof(T), alignof(T))) std::memcpy(at, &V, sizeof(T));
  }
  // A length, then the bytes and a NUL; a null C string as the length -1.
  void Text(const char* Data, std::size_t Size) {
    Value(Size);
    if (Size == std::size_t(-1)) return;
    if (auto* at = static_cast<char*>(Take(Size + 1, 1))) {
      if (Size) std::memcpy(at, Data, Size);
      at[Size] = '\0';
    }
  }
  const void* data() const noexcept { return FData; }
  std::size_t size() const noexcept { return FSize; }
  bool full() const noexcept { return FFull; }

 private:
  void* Take(std::size_t Size, std::size_t Align) {
    const std::size_t at = (FSize + Align - 1) / Align * Align;
    if (FFull || at + Size > kPackRoom) {
      FFull = true;
      return nullptr;
    }
    FSize = at + Size;
    return FData + at;
  }
  alignas(16) std::byte FData[kPackRoom];
  std::size_t FSize = 0;
  bool FFull = false;
};

template <class T>
void Pack(Packer& To, const T& V) {
  using U = std::remove_cvref_t<T>;
  if constexpr (kIsCharPointer<U>) {
    To.Text(V, V ? std::char_traits<char>::length(V) : std::size_t(-1));
  } else if constexpr (kIsText<U>) {
    const std::string_view text(V);
    To.Text(text.data(), text.size());
  } else {
    To.Value(V);
  }
}

// Reads what Pack wrote, in the same order.
class Unpacker {
 public:
  explicit Unpacker(const void* Data) : FAt(static_cast<const std::byte*>(Data)) {}
  template <class T>
  T Value() {
    std::array<std::byte, sizeof(T)> bytes;
    std::memcpy(bytes.data(), Take(sizeof(T), alignof(T)), sizeof(T));
    return std::bit_cast<T>(bytes);
  }
  const char* CString(std::size_t& Size) {
    Size = Value<std::size_t>();
    if (Size == std::size_t(-1)) return nullptr;
    return reinterpret_cast<const char*>(Take(Size + 1, 1));
  }

 private:
  const std::byte* Take(std::size_t Size, std::size_t Align) {
    FOffset = (FOffset + Align - 1) / Align * Align;
    const std::byte* at = FAt + FOffset;
    FOffset += Size;
    return at;
  }
  const std::byte* FAt;
  std::size_t FOffset = 0;
};

template <class T>
auto Unpack(Unpacker& From) {
  using U = std::remove_cvref_t<T>;
  std::size_t size = 0;
  if constexpr (kIsCharPointer<U>) {
    return From.CString(size);
  } else if constexpr (kIsText<U>) {
    const char* text = From.CString(size);
    return fmt::string_view(text, size);
  } else {
    return From.Value<U>();
  }
}

using PutText = void (*)(void* Out, const char* Text, std::size_t Size) noexcept;

template <class... A>
void FormatPacked(fmt::memory_buffer& To, std::string_view Format, Unpacker& From) {
  // Braces evaluate in order: the values come out as they went in.
  std::tuple<decltype(Unpack<A>(From))...> values{Unpack<A>(From)...};
  std::apply(
      [&](const auto&... V) {
        fmt::vformat_to(fmt::appender(To), fmt::string_view(Format.data(), Format.size()),
                        fmt::make_format_args(V...));
      },
      values);
}

inline void AppendFormatError(fmt::memory_buffer& To, std::string_view Format,
                              std::string_view Reason) {
  for (std::string_view part :
       {Format, std::string_view(" [format error: "), Reason, std::string_view("]")})
    To.append(part.data(), part.data() + part.size());
}

// Runs on the thread that first reads the record; the text is the one a call formatting at
// once makes. Put is the last use of Packed and Format.
template <bool Where, class... A>
void RenderPacked(const void* Packed, std::string_view Format, void* Out, PutText Put) noexcept {
  try {
    fmt::memory_buffer text;
    Unpacker from(Packed);
    if constexpr (Where) {
      std::size_t size = 0;
      const char* file = from.CString(size);
      const auto line = from.Value<unsigned>();
      fmt::format_to(fmt::appender(text), "{}:{}: ", fmt::string_view(file, size), line);
    }
    const std::size_t prefix = text.size();
    try {
      FormatPacked<A...>(text, Format, from);
    } catch (const std::exception& Fault) {
      // a run-time format, a width beyond what fmt takes, or a user formatter that throws
      text.resize(prefix);
      AppendFormatError(text, Format, Fault.what());
    }
    Put(Out, text.data(), text.size());
  } catch (...) {
    Put(Out, Format.data(), Format.size());  // no memory for the text: its format at least
  }
}

// What a deferred call hands the library.
struct DeferredCall {
  void (*render)(const void* Packed, std::string_view Format, void* Out, PutText Put) noexcept;
  std::string_view format;
  bool formatStays;
  const void* packed;
  std::size_t packedSize;
};

// The part of a logger's link that a log call reads inline: the levels the logger takes, kept
// equal to its category while the host runs, none once it has stopped.
struct LoggerLinkHead {
  std::atomic<std::uint8_t> Levels{0};
  bool Deferring = false;  // the logger takes deferred calls; set before the link is shared
  bool Takes(Level L) const noexcept {
    return (Levels.load(std::memory_order_relaxed) >> unsigned(L)) & 1u;
  }
  bool Defers() const noexcept { return Deferring; }
};

}  // namespace detail

// A format in fmt's syntax checked against the argument types A when the program compiles; or
// a RuntimeFormat, checked when the call runs. Without arguments it is a plain message, taken
// as it is (braces stay), and may be any text.
template <class... A>
class FormatString {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& Text)
      : FText(Text), FStays(true), FPointerSpec(detail::MayAskForPointer(FText)) {
    detail::CheckFormat<A...>(FText, std::index_sequence_for<A...>());
  }
  FormatString(RuntimeFormat Format) noexcept
      : FText(Format.text), FStays(false), FPointerSpec(detail::MayAskForPointer(FText)) {}
  std::string_view text() const noexcept { return FText; }
  // A format checked when the program compiled is a literal, there for the program's life.
  bool stays() const noexcept { return FStays; }
  bool pointerSpec() const noexcept { return FPointerSpec; }

 private:
  std::string_view FText;
  bool FStays;
  bool FPointerSpec;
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
  // The logger takes Lowest and every level above it from now on, for every holder of it (its
  // category in the configuration). Nothing on a default Logger or after stop().
  void setLevel(Level Lowest) const noexcept;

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
    // A level the logger does not take costs one load here: no call, no formatting.
    if (!FLink || !FLink->Takes(L)) return;
    if constexpr (sizeof...(A) == 0) {
      Send(L, W, E, F.text());
    } else {
      if constexpr ((detail::kDeferrable<std::remove_cvref_t<A>> && ...)) {
        if (FLink->Defers() && TrySendDeferred(L, W, E, F, Args...)) return;
      }
      // Formatted here, in the caller's code: only the text crosses into the library.
      try {
        fmt::memory_buffer message;
        try {
          fmt::vformat_to(fmt::appender(message),
                          fmt::string_view(F.text().data(), F.text().size()),
                          fmt::make_format_args(Args...));
        } catch (const fmt::format_error& Fault) {
          // only a run-time format, or a width beyond what fmt takes, gets here
          message.clear();
          detail::AppendFormatError(message, F.text(), Fault.what());
        }
        Send(L, W, E, std::string_view(message.data(), message.size()));
      } catch (...) {
        // memory, or a user formatter that throws: the record is dropped, the caller goes on
      }
    }
  }
  // False when the call must format at once: a char pointer meeting a 'p' presentation, or
  // arguments that do not fit the pack.
  template <class... A>
  bool TrySendDeferred(Level L, const Where* W, const std::exception* E,
                       const FormatString<A...>& F, const A&... Args) const noexcept {
    if ((detail::kIsCharPointer<std::remove_cvref_t<A>> || ...) && F.pointerSpec()) return false;
    detail::Packer pack;
    if (W) {
      const std::string_view file = detail::FileName(W->file);
      pack.Text(file.data(), file.size());
      pack.Value(W->line);
    }
    (detail::Pack(pack, Args), ...);
    if (pack.full()) return false;
    const auto render = W ? &detail::RenderPacked<true, A...> : &detail::RenderPacked<false, A...>;
    return SendDeferred(L, E, {render, F.text(), F.stays(), pack.data(), pack.size()});
  }
  bool SendDeferred(Level L, const std::exception* E, const detail::DeferredCall& Call)
      const noexcept;
  void Send(Level L, const Where* W, const std::exception* E, std::string_view Message)
      const noexcept;

  std::shared_ptr<detail::LoggerLinkHead> FLink;
};

struct HostOptions {
  std::string modulePath;     // empty: the plug-in folder beside libKMHost.so (then the fallbacks)
  std::string baseDirectory;  // empty: the current directory; relative log files resolve here
  // On a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or std::terminate, first
  // deliver what was accepted, for at most crashFlushDeadlineMs, then end as without it.
  bool crashFlush = false;
  std::int64_t crashFlushDeadlineMs = 2000;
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
  // Without a configuration: what kmhost runs without one, the console plus a daily file
  // logs/kmhost-<date>.log (under baseDirectory), every level, through logger() ("main");
  // logger("async") is the same through the queue.
  static Host builtIn(const HostOptions& Options = {});
  Host(Host &&) noexcept;
  Host& operator=(Host&&) noexcept;
  ~Host();

  // The logger with that id, or the configuration's "logger" setting for an empty id.
  Logger logger(std::string_view Id = {}) const;
  // True once every record accepted before the call has been handed to its appenders (a
  // queued one included); false when the deadline passes first, and at once when called on
  // a thread that delivers queued records (from inside an appender: it would wait on itself).
  bool flush(std::chrono::milliseconds Deadline) const noexcept;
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
