// Kalmora_Utils_Strings: fast routines on byte strings and zero-terminated byte strings.
// Positions are 1-based; case folding touches only the ASCII letters a to z.
#pragma once
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Entry b is b, except that "a" to "z" map to "A" to "Z"; bytes from 0x80 up stay as they are.
inline constexpr std::array<uint8_t, 256> kAsciiUpperCase = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = uint8_t(b >= 'a' && b <= 'z' ? b - ('a' - 'A') : b);
  return t;
}();

inline constexpr uint8_t AsciiUpperByte(char C) {
  return kAsciiUpperCase[uint8_t(C)];
}

// The run time's Boolean texts: False "0", True "-1".
inline constexpr std::array<std::string_view, 2> kBoolText = {"0", "-1"};

// A set of byte values.
struct TByteSet {
  constexpr TByteSet() = default;
  // The set of the bytes of Members.
  constexpr explicit TByteSet(std::string_view Members) {
    for (char c : Members) Include(uint8_t(c));
  }
  constexpr void Include(uint8_t B) { FBits[B >> 6] |= uint64_t(1) << (B & 63); }
  constexpr void Exclude(uint8_t B) { FBits[B >> 6] &= ~(uint64_t(1) << (B & 63)); }
  constexpr bool Contains(uint8_t B) const { return (FBits[B >> 6] >> (B & 63)) & 1; }
  constexpr bool Contains(char C) const { return Contains(uint8_t(C)); }

 private:
  std::array<uint64_t, 4> FBits{};
};

// Copies Count bytes; overlapping ranges are copied correctly. Nothing when Count <= 0 or
// the two addresses are equal.
void MoveBytes(const void* Source, void* Destination, int64_t Count);

namespace strings_detail {
// Up to this many bytes from the offset the C++ library searches: its memchr and memcmp cost
// less there than setting up the vector search (measured in bench/strings_bench.cpp).
inline constexpr size_t kLibrarySearchMax = 64;
// The vector search; SubStr not empty and From (0-based) inside S.
int PosStrLong(std::string_view SubStr, std::string_view S, size_t From);
}  // namespace strings_detail

// As PosStr, for occurrences starting at Offset or later; 0 when Offset < 1 or fewer than
// Length(SubStr) bytes remain from Offset.
inline int PosStrFrom(std::string_view SubStr, std::string_view S, int Offset) {
  if (Offset < 1 || SubStr.empty() || S.empty()) return 0;
  size_t from = size_t(Offset) - 1;
  if (from > S.size() || S.size() - from < SubStr.size()) return 0;
  if (S.size() - from > strings_detail::kLibrarySearchMax)
    return strings_detail::PosStrLong(SubStr, S, from);
  size_t hit = S.find(SubStr, from);
  return hit == std::string_view::npos ? 0 : int(std::min<size_t>(hit + 1, INT_MAX));
}

// Position of the first occurrence of SubStr in S; 0 when none or either string is empty.
inline int PosStr(std::string_view SubStr, std::string_view S) {
  if (SubStr.empty()) return 0;
  if (S.size() > strings_detail::kLibrarySearchMax) return strings_detail::PosStrLong(SubStr, S, 0);
  size_t hit = S.find(SubStr);  // npos too for an empty S or a longer SubStr
  return hit == std::string_view::npos ? 0 : int(hit + 1);
}

// Position of the N-th occurrence of Ch counted from Offset on; 0 when S is empty, N < 1,
// Offset is outside S, or there are fewer than N occurrences.
// Inline: the work is the C library's memchr, and a call around it would cost as much as the
// search of a short string.
inline int NthCharPos(char Ch, std::string_view S, int N, int Offset) {
  if (S.empty() || N < 1 || Offset < 1 || size_t(Offset) > S.size()) return 0;
  const char* p = S.data() + (Offset - 1);
  const char* end = S.data() + S.size();
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, Ch, size_t(end - p)));
    if (!p) return 0;
    // Positions past the int range cannot be told apart by callers anyway.
    if (--N == 0) return int(std::min<size_t>(size_t(p - S.data()) + 1, INT_MAX));
    ++p;
  }
}
inline int CharPosFrom(char Ch, std::string_view S, int Offset) {
  return NthCharPos(Ch, S, 1, Offset);
}
inline int CharPos(char Ch, std::string_view S) {
  return NthCharPos(Ch, S, 1, 1);
}

// S without its leading and trailing bytes <= 0x20 (blank and all control bytes).
std::string TrimBlank(std::string_view S);
bool IsNotBlank(std::string_view S);

// At most Count bytes of S from Index on; an Index below 1 counts as 1.
std::string CopyStr(std::string_view S, int Index, int Count);

// Negative, 0 or positive as S1 sorts before, equal to or after S2 after ASCII folding; a
// string sorts before every longer string that it begins. The magnitude is the difference of
// the first folded pair that differs, or of the lengths when either string is empty.
int CompareTextAscii(std::string_view S1, std::string_view S2);
bool SameTextAscii(std::string_view S1, std::string_view S2);
// SameTextAscii of both strings, each trimmed as TrimBlank does.
bool SameTrimmedText(std::string_view S1, std::string_view S2);
// On zero-terminated strings (neither may be null): equal lengths and bytes equal after
// ASCII folding, or simply equal.
bool SameTextPChar(const char* P1, const char* P2);
bool SamePChar(const char* P1, const char* P2);

// "True"/"False" with UseWords, else "-1"/"0".
std::string BoolToText(bool Value, bool UseWords);

// The maximal runs of bytes of S that are not in Delimiters, in order; empty runs are dropped.
std::vector<std::string> SplitByChars(std::string_view S, const TByteSet& Delimiters);
