// The fast string routines against the standard routine each one stands in for, on short
// (8-16 bytes) and long (1-4 KiB) inputs. Run with --benchmark_repetitions and compare medians.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "utils/Kalmora_Utils_Strings.h"

namespace {

// Log-like text: lower-case words and blanks, so the first byte of a needle turns up often.
std::string Text(size_t Size, uint32_t Seed) {
  std::mt19937 rng(Seed);
  std::uniform_int_distribution<int> pick(0, 26);
  std::string s(Size, ' ');
  for (char& c : s) {
    int v = pick(rng);
    c = v == 26 ? ' ' : char('a' + v);
  }
  return s;
}

// The needle sits at the very end, so every search scans the whole text.
struct SearchInput {
  std::string Haystack;
  std::string Needle;
};

SearchInput MakeSearch(size_t Size) {
  size_t needle = Size <= 16 ? 4 : 8;
  SearchInput in{Text(Size, 1), Text(needle, 2)};
  in.Needle[0] = 'e';
  in.Haystack.replace(Size - needle, needle, in.Needle);
  return in;
}

void BM_PosStr(benchmark::State& State) {
  SearchInput in = MakeSearch(size_t(State.range(0)));
  std::string_view hay(in.Haystack), needle(in.Needle);
  for (auto _ : State) {
    benchmark::DoNotOptimize(in.Haystack.data());
    benchmark::DoNotOptimize(PosStr(needle, hay));
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void BM_StdFind(benchmark::State& State) {
  SearchInput in = MakeSearch(size_t(State.range(0)));
  std::string_view hay(in.Haystack), needle(in.Needle);
  for (auto _ : State) {
    benchmark::DoNotOptimize(in.Haystack.data());
    benchmark::DoNotOptimize(hay.find(needle));
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

// The character is the last byte and occurs nowhere else.
std::string MakeCharInput(size_t Size) {
  std::string s = Text(Size, 3);
  for (char& c : s)
    if (c == 'q') c = 'p';
  s.back() = 'q';
  return s;
}

void BM_NthCharPos(benchmark::State& State) {
  std::string s = MakeCharInput(size_t(State.range(0)));
  for (auto _ : State) {
    benchmark::DoNotOptimize(s.data());
    benchmark::DoNotOptimize(NthCharPos('q', s, 1, 1));
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void BM_Memchr(benchmark::State& State) {
  std::string s = MakeCharInput(size_t(State.range(0)));
  for (auto _ : State) {
    benchmark::DoNotOptimize(s.data());
    benchmark::DoNotOptimize(std::memchr(s.data(), 'q', s.size()));
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

// Equal apart from letter case, so both comparisons fold every byte to the end.
struct CompareInput {
  std::string A;
  std::string B;
};

CompareInput MakeCompare(size_t Size) {
  CompareInput in{Text(Size, 4), {}};
  in.B = in.A;
  for (size_t i = 0; i < in.B.size(); i += 2) in.B[i] = char(AsciiUpperByte(in.B[i]));
  return in;
}

void BM_CompareTextAscii(benchmark::State& State) {
  CompareInput in = MakeCompare(size_t(State.range(0)));
  for (auto _ : State) {
    benchmark::DoNotOptimize(in.A.data());
    benchmark::DoNotOptimize(CompareTextAscii(in.A, in.B));
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void BM_Strncasecmp(benchmark::State& State) {
  CompareInput in = MakeCompare(size_t(State.range(0)));
  for (auto _ : State) {
    benchmark::DoNotOptimize(in.A.data());
    benchmark::DoNotOptimize(strncasecmp(in.A.c_str(), in.B.c_str(), in.A.size()));
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

// Moves a range one byte up inside its buffer: the overlapping case that needs care.
void BM_MoveBytes(benchmark::State& State) {
  size_t n = size_t(State.range(0));
  std::vector<char> buf(n + 64, 'x');
  for (auto _ : State) {
    MoveBytes(buf.data(), buf.data() + 1, int64_t(n));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void BM_Memmove(benchmark::State& State) {
  size_t n = size_t(State.range(0));
  std::vector<char> buf(n + 64, 'x');
  for (auto _ : State) {
    benchmark::DoNotOptimize(n);
    std::memmove(buf.data() + 1, buf.data(), n);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void Sizes(benchmark::internal::Benchmark* B) {
  for (int64_t size : {8, 16, 64, 1024, 4096}) B->Arg(size);
}

}  // namespace

BENCHMARK(BM_PosStr)->Apply(Sizes);
BENCHMARK(BM_StdFind)->Apply(Sizes);
BENCHMARK(BM_NthCharPos)->Apply(Sizes);
BENCHMARK(BM_Memchr)->Apply(Sizes);
BENCHMARK(BM_CompareTextAscii)->Apply(Sizes);
BENCHMARK(BM_Strncasecmp)->Apply(Sizes);
BENCHMARK(BM_MoveBytes)->Apply(Sizes);
BENCHMARK(BM_Memmove)->Apply(Sizes);

BENCHMARK_MAIN();
