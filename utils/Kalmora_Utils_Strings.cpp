#include "utils/Kalmora_Utils_Strings.h"

#include <atomic>
#include <bit>
#include <climits>
#include <cstring>

// KM_STRINGS_PORTABLE builds the word-at-a-time code that other targets use.
#if defined(__x86_64__) && defined(__SSE2__) && !defined(KM_STRINGS_PORTABLE)
#include <immintrin.h>
#define KM_STRINGS_X86 1
#else
#define KM_STRINGS_X86 0
#endif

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

// Len bytes of A and B equal; up to 16 bytes with two overlapping loads and no call.
inline bool SameBytes(const unsigned char* A, const unsigned char* B, size_t Len) {
  if (Len >= 8) {
    if (Len > 16) return std::memcmp(A, B, Len) == 0;
    return LoadUnaligned<uint64_t>(A) == LoadUnaligned<uint64_t>(B) &&
           LoadUnaligned<uint64_t>(A + Len - 8) == LoadUnaligned<uint64_t>(B + Len - 8);
  }
  if (Len >= 4)
    return LoadUnaligned<uint32_t>(A) == LoadUnaligned<uint32_t>(B) &&
           LoadUnaligned<uint32_t>(A + Len - 4) == LoadUnaligned<uint32_t>(B + Len - 4);
  if (Len >= 2)
    return LoadUnaligned<uint16_t>(A) == LoadUnaligned<uint16_t>(B) &&
           LoadUnaligned<uint16_t>(A + Len - 2) == LoadUnaligned<uint16_t>(B + Len - 2);
  return Len == 0 || *A == *B;
}

// Compares the bytes between the first and the last of an M-byte needle (M >= 2).
inline bool MiddleMatches(const unsigned char* At, const unsigned char* Sub, size_t M) {
  return SameBytes(At + 1, Sub + 1, M - 2);
}

#if KM_STRINGS_X86
// The first candidate start (bit j: Base + j) at which the whole needle matches, or npos.
inline size_t FirstMatch(const unsigned char* S, const unsigned char* Sub, size_t M, size_t Base,
                         unsigned Candidates) {
  for (; Candidates; Candidates &= Candidates - 1) {
    size_t at = Base + size_t(std::countr_zero(Candidates));
    if (MiddleMatches(S + at, Sub, M)) return at;
  }
  return std::string_view::npos;
}

// Bit j set when the 16-byte window at P has the first byte of the needle at j and its last
// byte M - 1 further on (M <= 16), i.e. a candidate start inside the window.
inline unsigned WindowCandidates(const unsigned char* P, __m128i First, __m128i Last, size_t M) {
  __m128i v = _mm_loadu_si128((const __m128i*)P);
  unsigned atFirst = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, First)));
  unsigned atLast = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, Last)));
  return atFirst & (atLast >> (M - 1));
}
#endif

// 0-based start of the first occurrence of Sub (at least 2 bytes) in S at From or later, or
// npos. The caller guarantees From + Sub.size() <= S.size(). A candidate must match the
// first and the last byte of Sub before the bytes between are compared.
inline size_t FindFrom(std::string_view Sub, std::string_view S, size_t From) {
  const size_t m = Sub.size(), n = S.size();
  const auto* s = reinterpret_cast<const unsigned char*>(S.data());
  const auto* sub = reinterpret_cast<const unsigned char*>(Sub.data());
  const unsigned char first = sub[0], last = sub[m - 1];
  const size_t lastStart = n - m;
  size_t i = From;
#if KM_STRINGS_X86
  const __m128i vFirst = _mm_set1_epi8(char(first)), vLast = _mm_set1_epi8(char(last));
  // Long stretches: sixteen candidates per step, one load at them and one m - 1 bytes on.
  for (; i <= lastStart && lastStart - i >= 15; i += 16) {
    __m128i atFirst = _mm_cmpeq_epi8(vFirst, _mm_loadu_si128((const __m128i*)(s + i)));
    __m128i atLast = _mm_cmpeq_epi8(vLast, _mm_loadu_si128((const __m128i*)(s + i + m - 1)));
    if (unsigned c = unsigned(_mm_movemask_epi8(_mm_and_si128(atFirst, atLast)))) {
      if (size_t at = FirstMatch(s, sub, m, i, c); at != std::string_view::npos) return at;
    }
  }
  // The rest: one window that ends at the end of S, its candidates below i masked off.
  if (i <= lastStart) {
    if (n >= 16 && m <= 16 && n - 16 <= i) {
      size_t w = n - 16;
      return FirstMatch(s, sub, m, w, WindowCandidates(s + w, vFirst, vLast, m) & (~0u << (i - w)));
    }
  }
#endif
  for (; i <= lastStart; ++i)
    if (s[i] == first && s[i + m - 1] == last && MiddleMatches(s + i, sub, m)) return i;
  return std::string_view::npos;
}

// Folds the ASCII lower-case letters of eight bytes at once; a byte from 0x80 up is never a
// letter, and no per-byte sum below carries into its neighbour.
[[maybe_unused]] uint64_t FoldWord(uint64_t W) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t low7 = W & ~kHigh;
  uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;
  uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * kOnes;
  uint64_t lower = atLeastA & ~aboveZ & ~W & kHigh;
  return W - (lower >> 2);
}

// Byte index (0 to 7) of the first folded difference of two words that differ after folding.
[[maybe_unused]] size_t FirstDifferentByte(uint64_t FoldedA, uint64_t FoldedB) {
  if constexpr (std::endian::native == std::endian::little)
    return size_t(std::countr_zero(FoldedA ^ FoldedB)) / 8;
  else
    return size_t(std::countl_zero(FoldedA ^ FoldedB)) / 8;
}

#if KM_STRINGS_X86
// Lower-case letters of a vector turned upper case: 'a'..'z' shifted to the bottom of the
// signed range are the only bytes below -128 + 26.
inline __m128i Fold16(__m128i V) {
  __m128i lower = _mm_cmplt_epi8(_mm_add_epi8(V, _mm_set1_epi8(char(0x80 - 'a'))),
                                 _mm_set1_epi8(char(-128 + 26)));
  return _mm_xor_si128(V, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
}

// Bit i set when lane i of A and B differs after folding.
inline unsigned DiffersVector(__m128i A, __m128i B) {
  return ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(Fold16(A), Fold16(B)))) & 0xFFFFu;
}

inline unsigned Differs16(const unsigned char* A, const unsigned char* B) {
  return DiffersVector(_mm_loadu_si128((const __m128i*)A), _mm_loadu_si128((const __m128i*)B));
}

// 8 to 16 bytes in one vector: the first 8 bytes in the low lanes, the last 8 in the high.
inline size_t Mismatch8To16(const unsigned char* A, const unsigned char* B, size_t N) {
  __m128i a = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)A),
                                 _mm_loadl_epi64((const __m128i*)(A + N - 8)));
  __m128i b = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)B),
                                 _mm_loadl_epi64((const __m128i*)(B + N - 8)));
  unsigned d = DiffersVector(a, b);
  if (!d) return N;
  size_t lane = size_t(std::countr_zero(d));
  return lane < 8 ? lane : N - 16 + lane;
}

// 16 to 32 bytes: the first and the last block, overlapping.
inline size_t Mismatch16To32(const unsigned char* A, const unsigned char* B, size_t N) {
  if (unsigned d = Differs16(A, B)) return size_t(std::countr_zero(d));
  if (unsigned d = Differs16(A + N - 16, B + N - 16)) return N - 16 + size_t(std::countr_zero(d));
  return N;
}

// N > 16; beyond 32 two blocks per step, the last pair overlapping the one before it.
size_t MismatchSse2(const unsigned char* A, const unsigned char* B, size_t N) {
  if (N <= 32) return Mismatch16To32(A, B, N);
  for (size_t i = 0;; i += 32) {
    if (i + 32 > N) i = N - 32;
    unsigned d0 = Differs16(A + i, B + i), d1 = Differs16(A + i + 16, B + i + 16);
    if (d0 | d1) return i + size_t(std::countr_zero(d0 | d1 << 16));
    if (i + 32 == N) return N;
  }
}

__attribute__((target("avx2"))) inline __m256i Fold32(__m256i V) {
  __m256i lower = _mm256_cmpgt_epi8(_mm256_set1_epi8(char(-128 + 26)),
                                    _mm256_add_epi8(V, _mm256_set1_epi8(char(0x80 - 'a'))));
  return _mm256_xor_si256(V, _mm256_and_si256(lower, _mm256_set1_epi8(0x20)));
}

__attribute__((target("avx2"))) inline uint32_t Differs32(const unsigned char* A,
                                                          const unsigned char* B) {
  __m256i a = Fold32(_mm256_loadu_si256((const __m256i*)A));
  __m256i b = Fold32(_mm256_loadu_si256((const __m256i*)B));
  return ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
}

// N > 16: up to 64 bytes in overlapping blocks without a loop, longer ranges two blocks per
// step, the last block overlapping.
__attribute__((target("avx2"))) size_t MismatchAvx2(const unsigned char* A, const unsigned char* B,
                                                    size_t N) {
  if (N <= 32) return Mismatch16To32(A, B, N);
  if (N <= 64) {
    uint32_t d0 = Differs32(A, B), d1 = Differs32(A + N - 32, B + N - 32);
    if (d0) return size_t(std::countr_zero(d0));
    return d1 ? N - 32 + size_t(std::countr_zero(d1)) : N;
  }
  size_t i = 0;
  for (; i + 64 <= N; i += 64) {
    uint32_t d0 = Differs32(A + i, B + i), d1 = Differs32(A + i + 32, B + i + 32);
    if (d0 | d1)
      return d0 ? i + size_t(std::countr_zero(d0)) : i + 32 + size_t(std::countr_zero(d1));
  }
  for (;; i += 32) {
    if (i >= N) return N;
    if (i + 32 > N) i = N - 32;
    if (uint32_t d = Differs32(A + i, B + i)) return i + size_t(std::countr_zero(d));
    if (i + 32 == N) return N;
  }
}

using TMismatchProc = size_t (*)(const unsigned char*, const unsigned char*, size_t);

size_t ResolveLongMismatch(const unsigned char* A, const unsigned char* B, size_t N);

// The widest code this processor runs, for more than 16 bytes; the first call picks it. Every
// thread that races on the first call stores the same value.
constinit std::atomic<TMismatchProc> gLongMismatch{&ResolveLongMismatch};

size_t ResolveLongMismatch(const unsigned char* A, const unsigned char* B, size_t N) {
  __builtin_cpu_init();
  TMismatchProc proc = __builtin_cpu_supports("avx2") ? &MismatchAvx2 : &MismatchSse2;
  gLongMismatch.store(proc, std::memory_order_relaxed);
  return proc(A, B, N);
}

#else
// 8 bytes and more, a word at a time; the last word overlaps the one before it.
size_t MismatchWords(const unsigned char* A, const unsigned char* B, size_t N) {
  for (size_t i = 0;; i += 8) {
    if (i + 8 > N) i = N - 8;
    uint64_t a = LoadUnaligned<uint64_t>(A + i), b = LoadUnaligned<uint64_t>(B + i);
    if (a != b) {
      uint64_t fa = FoldWord(a), fb = FoldWord(b);
      if (fa != fb) return i + FirstDifferentByte(fa, fb);
    }
    if (i + 8 == N) return N;
  }
}
#endif

// Index of the first pair that differs after folding, or N.
inline size_t FirstFoldedMismatch(const unsigned char* A, const unsigned char* B, size_t N) {
  if (N < 8) {
    for (size_t i = 0; i < N; ++i)
      if (kAsciiUpperCase[A[i]] != kAsciiUpperCase[B[i]]) return i;
    return N;
  }
#if KM_STRINGS_X86
  if (N <= 16) return Mismatch8To16(A, B, N);
  return gLongMismatch.load(std::memory_order_relaxed)(A, B, N);
#else
  return MismatchWords(A, B, N);
#endif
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

namespace strings_detail {

int PosStrLong(std::string_view SubStr, std::string_view S, size_t From) {
  if (S.size() - From < SubStr.size()) return 0;
  if (SubStr.size() == 1) {
    auto* hit = static_cast<const char*>(std::memchr(S.data() + From, SubStr[0], S.size() - From));
    return hit ? ClampPosition(size_t(hit - S.data()) + 1) : 0;
  }
  size_t hit = FindFrom(SubStr, S, From);
  return hit == std::string_view::npos ? 0 : ClampPosition(hit + 1);
}

}  // namespace strings_detail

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
