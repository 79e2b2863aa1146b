#include "platform/rtl/RtlEncoding.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/rtl/RtlSysUtils.h"

inline namespace kmrtl {

namespace {

constexpr std::string_view kUtf8 = "UTF-8";
constexpr std::string_view kUtf16LE = "UTF-16LE";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementUtf16LE = "\xFD\xFF";

std::mutex gCodePageLock;
std::string gCodePage(kUtf8);
// Bumped on every change, so that each thread's cached converters know they are stale.
std::atomic<uint64_t> gCodePageGeneration{0};

const iconv_t kNoConverter = iconv_t(-1);

struct TConverter {
  iconv_t Handle = kNoConverter;
  TConverter() = default;
  TConverter(const std::string& To, const std::string& From)
      : Handle(iconv_open(To.c_str(), From.c_str())) {}
  TConverter(const TConverter&) = delete;
  TConverter& operator=(const TConverter&) = delete;
  ~TConverter() {
    if (Handle != kNoConverter) iconv_close(Handle);
  }
  bool Valid() const { return Handle != kNoConverter; }
};

enum TDirection { dAnsiToUtf8, dAnsiToUtf16LE, dUtf8ToAnsi, dCount };

// One set of converters per thread: an iconv descriptor carries state and must not be
// shared between threads.
struct TThreadConverters {
  uint64_t Generation = ~uint64_t(0);
  std::string CodePage;
  std::unique_ptr<TConverter> Items[dCount];
};

thread_local TThreadConverters tConverters;

bool IsAscii(std::string_view S) {
  for (char c : S)
    if (uint8_t(c) >= 0x80) return false;
  return true;
}

std::string NormalizeName(const std::string& Name) {
  if (Name.empty() || Name.find_first_not_of("0123456789") != std::string::npos) return Name;
  return Name == "65001" ? std::string(kUtf8) : "CP" + Name;
}

bool IsUtf8Name(std::string_view Name) {
  return SameText(Name, "UTF-8") || SameText(Name, "UTF8");
}

TConverter& Converter(TDirection Direction) {
  TThreadConverters& t = tConverters;
  const uint64_t generation = gCodePageGeneration.load(std::memory_order_acquire);
  if (t.Generation != generation) {
    std::lock_guard<std::mutex> lock(gCodePageLock);
    for (auto& item : t.Items) item.reset();
    t.CodePage = gCodePage;
    t.Generation = generation;
  }
  std::unique_ptr<TConverter>& item = t.Items[Direction];
  if (!item) {
    switch (Direction) {
      case dAnsiToUtf8:
        item = std::make_unique<TConverter>(std::string(kUtf8), t.CodePage);
        break;
      case dAnsiToUtf16LE:
        item = std::make_unique<TConverter>(std::string(kUtf16LE), t.CodePage);
        break;
      default:
        item = std::make_unique<TConverter>(t.CodePage, std::string(kUtf8));
        break;
    }
  }
  if (!item->Valid()) throw EConvertError("Code page '" + t.CodePage + "' is not supported");
  return *item;
}

// Length of the well-formed UTF-8 character at the start of S (no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when there is none.
size_t Utf8CharLength(const char* S, size_t Left) {
  const uint8_t b = uint8_t(S[0]);
  if (b < 0x80) return 1;
  size_t n;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n > Left || uint8_t(S[1]) < low || uint8_t(S[1]) > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((uint8_t(S[i]) & 0xC0) != 0x80) return 0;
  return n;
}

// S with every byte that starts no well-formed character replaced by U+FFFD.
std::string ValidUtf8(std::string_view S) {
  std::string r;
  r.reserve(S.size());
  for (size_t i = 0; i < S.size();) {
    const size_t n = Utf8CharLength(S.data() + i, S.size() - i);
    if (n) {
      r.append(S.substr(i, n));
      i += n;
    } else {
      r += kReplacementUtf8;
      ++i;
    }
  }
  return r;
}

// Converts S; what iconv refuses (an invalid byte of the source, or a character the target
// lacks) is replaced by Replacement and skipped, one source character at a time.
std::string Convert(TConverter& C, std::string_view S, std::string_view Replacement,
                    bool SourceIsUtf8) {
  iconv(C.Handle, nullptr, nullptr, nullptr, nullptr);
  std::string r;
  char buf[4096];
  char* in = const_cast<char*>(S.data());
  size_t inLeft = S.size();
  while (inLeft) {
    char* out = buf;
    size_t outLeft = sizeof buf;
    const size_t rc = iconv(C.Handle, &in, &inLeft, &out, &outLeft);
    const int err = errno;
    r.append(buf, size_t(out - buf));
    if (rc != size_t(-1) || err == E2BIG) continue;
    if (err != EILSEQ && err != EINVAL) throw EConvertError("Text conversion failed");
    r += Replacement;
    const size_t skip = SourceIsUtf8 ? std::max<size_t>(Utf8CharLength(in, inLeft), 1) : 1;
    in += skip;
    inLeft -= skip;
    iconv(C.Handle, nullptr, nullptr, nullptr, nullptr);
  }
  char* out = buf;
  size_t outLeft = sizeof buf;
  iconv(C.Handle, nullptr, nullptr, &out, &outLeft);  // the closing shift sequence, if any
  r.append(buf, size_t(out - buf));
  return r;
}

// Whether this thread's code page is UTF-8, from its cached state.
bool CodePageIsUtf8() {
  Converter(dAnsiToUtf8);  // brings the thread's state up to date
  return IsUtf8Name(tConverters.CodePage);
}

}  // namespace

std::string SystemCodePage() {
  std::lock_guard<std::mutex> lock(gCodePageLock);
  return gCodePage;
}

void SetSystemCodePage(const std::string& Name) {
  const std::string name = NormalizeName(Name);
  TConverter probe(std::string(kUtf8), name);
  if (name.empty() || !probe.Valid() ||
      Convert(probe, "Az09 ~", kReplacementUtf8, false) != "Az09 ~")
    throw EConvertError("Code page '" + Name + "' is not supported");
  std::lock_guard<std::mutex> lock(gCodePageLock);
  gCodePage = name;
  gCodePageGeneration.fetch_add(1, std::memory_order_release);
}

bool SystemCodePageIsUtf8() {
  return CodePageIsUtf8();
}

std::string AnsiToUtf8(std::string_view S) {
  if (IsAscii(S)) return std::string(S);
  if (CodePageIsUtf8()) return ValidUtf8(S);
  return Convert(Converter(dAnsiToUtf8), S, kReplacementUtf8, false);
}

std::string AnsiToUtf16LE(std::string_view S) {
  if (IsAscii(S)) {
    std::string r(S.size() * 2, '\0');
    for (size_t i = 0; i < S.size(); ++i) r[2 * i] = S[i];
    return r;
  }
  if (CodePageIsUtf8())
    return Convert(Converter(dAnsiToUtf16LE), ValidUtf8(S), kReplacementUtf16LE, true);
  return Convert(Converter(dAnsiToUtf16LE), S, kReplacementUtf16LE, false);
}

std::string Utf8ToAnsi(std::string_view S) {
  if (IsAscii(S)) return std::string(S);
  if (CodePageIsUtf8()) return ValidUtf8(S);
  return Convert(Converter(dUtf8ToAnsi), S, "?", true);
}

}  // namespace kmrtl
