#include "utils/Kalmora_Utils_Strings.h"

#include <climits>
#include <cstring>

namespace {

// Lengths beyond the int range still compare with the right sign.
int LengthDifference(size_t A, size_t B) {
  if (A == B) return 0;
  if (A > B) return A - B > size_t(INT_MAX) ? INT_MAX : int(A - B);
  return B - A > size_t(INT_MAX) ? INT_MIN : -int(B - A);
}

int ClampPosition(size_t P) {
  return P > size_t(INT_MAX) ? INT_MAX : int(P);
}

template <class T>
T LoadUnaligned(const unsigned char* P) {
  T v;
  std::memcpy(&v, P, sizeof v);
  return v;
}

template <class T>
void StoreUnaligned(unsigned char* P, T V) {
  std::memcpy(P, &V, sizeof V);
}

// Up to 32 bytes: every load happens before the first store, so any overlap is safe.
void MoveSmall(const unsigned char* S, unsigned char* D, size_t N) {
  if (N >= 16) {
    auto a = LoadUnaligned<uint64_t>(S), b = LoadUnaligned<uint64_t>(S + 8);
    auto c = LoadUnaligned<uint64_t>(S + N - 16), e = LoadUnaligned<uint64_t>(S + N - 8);
    StoreUnaligned(D, a);
    StoreUnaligned(D + 8, b);
    StoreUnaligned(D + N - 16, c);
    StoreUnaligned(D + N - 8, e);
  } else if (N >= 8) {
    auto a = LoadUnaligned<uint64_t>(S), b = LoadUnaligned<uint64_t>(S + N - 8);
    StoreUnaligned(D, a);
    StoreUnaligned(D + N - 8, b);
  } else if (N >= 4) {
    auto a = LoadUnaligned<uint32_t>(S), b = LoadUnaligned<uint32_t>(S + N - 4);
    StoreUnaligned(D, a);
    StoreUnaligned(D + N - 4, b);
  } else if (N >= 2) {
    auto a = LoadUnaligned<uint16_t>(S), b = LoadUnaligned<uint16_t>(S + N - 2);
    StoreUnaligned(D, a);
    StoreUnaligned(D + N - 2, b);
  } else {
    *D = *S;
  }
}

// 0-based start of the first occurrence of Sub (not empty) in S at From or later, or npos.
// The caller guarantees From + Sub.size() <= S.size().
size_t FindFrom(std::string_view Sub, std::string_view S, size_t From) {
  const size_t m = Sub.size();
  const char* base = S.data();
  if (m == 1) {
    auto* hit = static_cast<const char*>(std::memchr(base + From, Sub[0], S.size() - From));
    return hit ? size_t(hit - base) : std::string_view::npos;
  }
  const char first = Sub[0];
  const char last = Sub[m - 1];
  const char* p = base + From;
  const char* lastStart = base + S.size() - m;
  while (p <= lastStart) {
    p = static_cast<const char*>(std::memchr(p, first, size_t(lastStart - p) + 1));
    if (!p) break;
    if (p[m - 1] == last && std::memcmp(p + 1, Sub.data() + 1, m - 2) == 0) return size_t(p - base);
    ++p;
  }
  return std::string_view::npos;
}

using TByteVector = uint8_t __attribute__((vector_size(16)));

TByteVector FoldVector(TByteVector V) {
  TByteVector lower = (V >= 'a') & (V <= 'z');
  return V - (lower & 0x20);
}

// Folds the ASCII lower-case letters of eight bytes at once; a byte from 0x80 up is never a
// letter, and no per-byte sum below carries into its neighbour.
uint64_t FoldWord(uint64_t W) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t low7 = W & ~kHigh;
  uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;
  uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * kOnes;
  uint64_t lower = atLeastA & ~aboveZ & ~W & kHigh;
  return W - (lower >> 2);
}

// Index of the first pair that differs after folding, or N.
size_t FirstFoldedMismatch(const unsigned char* A, const unsigned char* B, size_t N) {
  size_t i = 0;
  for (; i + 16 <= N; i += 16) {
    TByteVector a = LoadUnaligned<TByteVector>(A + i), b = LoadUnaligned<TByteVector>(B + i);
    TByteVector diff = FoldVector(a) ^ FoldVector(b);
    uint64_t halves[2];
    std::memcpy(halves, &diff, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  for (; i + 8 <= N; i += 8) {
    uint64_t a = LoadUnaligned<uint64_t>(A + i), b = LoadUnaligned<uint64_t>(B + i);
    if (a != b && FoldWord(a) != FoldWord(b)) break;
  }
  for (; i < N; ++i)
    if (kAsciiUpperCase[A[i]] != kAsciiUpperCase[B[i]]) return i;
  return N;
}

const unsigned char* Bytes(std::string_view S) {
  return reinterpret_cast<const unsigned char*>(S.data());
}

std::string_view TrimmedView(std::string_view S) {
  size_t first = 0, last = S.size();
  while (first < last && uint8_t(S[first]) <= 0x20) ++first;
  while (last > first && uint8_t(S[last - 1]) <= 0x20) --last;
  return S.substr(first, last - first);
}

}  // namespace

void MoveBytes(const void* Source, void* Destination, int64_t Count) {
  if (Count <= 0 || Source == Destination) return;
  auto* s = static_cast<const unsigned char*>(Source);
  auto* d = static_cast<unsigned char*>(Destination);
  if (Count <= 32)
    MoveSmall(s, d, size_t(Count));
  else
    std::memmove(d, s, size_t(Count));
}

int PosStr(std::string_view SubStr, std::string_view S) {
  return PosStrFrom(SubStr, S, 1);
}

int PosStrFrom(std::string_view SubStr, std::string_view S, int Offset) {
  if (Offset < 1 || SubStr.empty() || S.empty()) return 0;
  size_t from = size_t(Offset) - 1;
  if (from > S.size() || S.size() - from < SubStr.size()) return 0;
  size_t hit = FindFrom(SubStr, S, from);
  return hit == std::string_view::npos ? 0 : ClampPosition(hit + 1);
}

int NthCharPos(char Ch, std::string_view S, int N, int Offset) {
  if (S.empty() || N < 1 || Offset < 1 || size_t(Offset) > S.size()) return 0;
  const char* p = S.data() + (Offset - 1);
  const char* end = S.data() + S.size();
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, Ch, size_t(end - p)));
    if (!p) return 0;
    if (--N == 0) return ClampPosition(size_t(p - S.data()) + 1);
    ++p;
  }
}

int CharPosFrom(char Ch, std::string_view S, int Offset) {
  return NthCharPos(Ch, S, 1, Offset);
}

int CharPos(char Ch, std::string_view S) {
  return NthCharPos(Ch, S, 1, 1);
}

std::string TrimBlank(std::string_view S) {
  return std::string(TrimmedView(S));
}

bool IsNotBlank(std::string_view S) {
  return !TrimmedView(S).empty();
}

std::string CopyStr(std::string_view S, int Index, int Count) {
  if (S.empty() || Count < 1) return {};
  size_t from = Index < 1 ? 0 : size_t(Index) - 1;
  if (from >= S.size()) return {};
  return std::string(S.substr(from, size_t(Count)));
}

int CompareTextAscii(std::string_view S1, std::string_view S2) {
  if (S1.empty() || S2.empty()) return LengthDifference(S1.size(), S2.size());
  size_t n = std::min(S1.size(), S2.size());
  size_t i = FirstFoldedMismatch(Bytes(S1), Bytes(S2), n);
  if (i < n) return int(AsciiUpperByte(S1[i])) - int(AsciiUpperByte(S2[i]));
  return LengthDifference(S1.size(), S2.size());
}

bool SameTextAscii(std::string_view S1, std::string_view S2) {
  return S1.size() == S2.size() &&
         FirstFoldedMismatch(Bytes(S1), Bytes(S2), S1.size()) == S1.size();
}

bool SameTrimmedText(std::string_view S1, std::string_view S2) {
  return SameTextAscii(TrimmedView(S1), TrimmedView(S2));
}

bool SameTextPChar(const char* P1, const char* P2) {
  return SameTextAscii(std::string_view(P1), std::string_view(P2));
}

bool SamePChar(const char* P1, const char* P2) {
  return std::strcmp(P1, P2) == 0;
}

std::string BoolToText(bool Value, bool UseWords) {
  if (UseWords) return Value ? "True" : "False";
  return std::string(kBoolText[Value ? 1 : 0]);
}

std::vector<std::string> SplitByChars(std::string_view S, const TByteSet& Delimiters) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < S.size(); ++i) {
    if (!Delimiters.Contains(S[i])) continue;
    if (i > start) parts.emplace_back(S.substr(start, i - start));
    start = i + 1;
  }
  if (start < S.size()) parts.emplace_back(S.substr(start));
  return parts;
}
