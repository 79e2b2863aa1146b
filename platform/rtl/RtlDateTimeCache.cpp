#include "platform/rtl/RtlDateTimeCache.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>

inline namespace kmrtl {

namespace {

// The text of one second for one format. FormatDateTime decides every byte: the cache only
// compares its output for a few milliseconds of that second to learn where (and whether)
// the milliseconds appear.
struct TSecondText {
  // Fixed storage: the cache lives in thread-local storage, which must need no destructor
  // (a time formatted at exit, after those destructors ran, still finds it intact).
  static constexpr size_t kMaxFmt = 64, kMaxText = 128, kMaxMSec = 4;
  char Fmt[kMaxFmt];
  size_t FmtSize = 0;
  int64_t Second = -1;    // in milliseconds since 1899-12-30, divided by 1000
  bool Reusable = false;  // false: this format is formatted afresh for every time
  char Text[kMaxText];    // the second's text at millisecond 0
  size_t TextSize = 0;
  size_t MSec[kMaxMSec];  // where the three digits of the milliseconds go
  size_t MSecCount = 0;
  bool Plain = false;  // the text is of plain bytes (see AppendDateTimeCached)

  std::string_view Format() const { return {Fmt, FmtSize}; }
};

// A time's fields as FormatDateTime decodes them; the second is the cache's key.
struct TFields {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, MSec = 0;
  int64_t Second() const {
    return ((((int64_t(Year) * 13 + Month) * 32 + Day) * 24 + Hour) * 60 + Min) * 60 + Sec;
  }
  bool SameSecond(const TFields& O) const { return Second() == O.Second(); }
};

bool Fields(TDateTime Value, TFields& F) {
  if (!InCalendar(Value)) return false;
  DecodeDate(Value, F.Year, F.Month, F.Day);
  DecodeTime(Value, F.Hour, F.Min, F.Sec, F.MSec);
  return true;
}

// The libm form, trunc(V) * 86400000 + llround(frac(V) * 86400000), in conversions that are
// exact for the calendar's range: truncation toward zero is floor for these non-negative
// values, a value minus its whole part is exact, and llround rounds up from .5 (the ties
// themselves are refused).
int64_t MSecsOf(TDateTime Value) {
  if (!InCalendar(Value)) return -1;
  constexpr int64_t kMSecsPerDay = 86400000;
  const int64_t days = int64_t(Value);
  const double ms = (Value - double(days)) * double(kMSecsPerDay);
  const int64_t whole = int64_t(ms);
  const double rest = ms - double(whole);
  if (std::fabs(rest - 0.5) < 1e-6) return -1;
  return days * kMSecsPerDay + whole + (rest >= 0.5);
}

bool IsPlain(std::string_view Text) {
  for (char c : Text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 || c == '"' ||
        c == '\\')
      return false;
  return true;
}

void Digits3(char* Out, int Value) {
  Out[0] = char('0' + Value / 100);
  Out[1] = char('0' + Value / 10 % 10);
  Out[2] = char('0' + Value % 10);
}

// Formats the second at a few milliseconds and keeps the text when the outputs differ only
// in runs of three digits that spell the milliseconds.
void Learn(TSecondText& Entry, std::string_view Fmt, TDateTime Value) {
  const int64_t ms = MSecsOf(Value);
  Entry.Second = ms / 1000;
  Entry.MSecCount = 0;
  Entry.Reusable = false;
  TFields fields;
  if (!Fields(Value, fields) || fields.MSec != ms % 1000) return;
  constexpr std::array<int, 4> probes = {0, 111, 222, 987};
  std::array<std::string, 4> out;
  for (size_t i = 0; i < probes.size(); ++i) {
    TDateTime probe;
    TFields back;
    if (!TryEncodeDate(fields.Year, fields.Month, fields.Day, probe)) return;
    probe += EncodeTime(fields.Hour, fields.Min, fields.Sec, probes[i]);
    if (!Fields(probe, back) || !back.SameSecond(fields) || back.MSec != probes[i] ||
        MSecsOf(probe) != Entry.Second * 1000 + probes[i])
      return;
    out[i] = FormatDateTime(Fmt, probe);
  }
  for (const std::string& o : out)
    if (o.size() != out[0].size()) return;
  if (out[0].size() > TSecondText::kMaxText) return;
  const std::string& a = out[1];
  const std::string& b = out[2];
  for (size_t i = 0; i < a.size();) {
    if (a[i] == b[i]) {
      ++i;
      continue;
    }
    if (i + 3 > a.size() || a.compare(i, 3, b, i, 3) == 0) return;
    for (size_t p = 0; p < probes.size(); ++p) {
      char d[3];
      Digits3(d, probes[p]);
      if (out[p].compare(i, 3, d, 3) != 0) return;
    }
    // Beyond the run the outputs agree again, or the run was longer than three digits.
    if (i + 3 < a.size() && a[i + 3] != b[i + 3]) return;
    if (Entry.MSecCount == TSecondText::kMaxMSec) return;
    Entry.MSec[Entry.MSecCount++] = i;
    i += 3;
  }
  for (size_t p = 1; p < probes.size(); ++p) {
    std::string filled = out[0];
    for (size_t k = 0; k < Entry.MSecCount; ++k) Digits3(&filled[Entry.MSec[k]], probes[p]);
    if (filled != out[p]) return;
  }
  out[0].copy(Entry.Text, out[0].size());
  Entry.TextSize = out[0].size();
  Entry.Plain = IsPlain(out[0]);
  Entry.Reusable = true;
}

// A few formats per thread: a thread usually renders with one or two layouts.
struct TThreadCache {
  std::array<TSecondText, 4> Entries;
  size_t Next = 0;
};
static_assert(std::is_trivially_destructible_v<TThreadCache>);

thread_local TThreadCache tCache;

// Formatted afresh, for a time or format the cache does not keep.
bool AppendDateTime(std::string& Out, std::string_view Fmt, TDateTime Value) {
  const size_t start = Out.size();
  Out += FormatDateTime(Fmt, Value);
  return IsPlain(std::string_view(Out).substr(start));
}

}  // namespace

int64_t DateTimeMSecs(TDateTime Value) {
  return MSecsOf(Value);
}

bool AppendDateTimeCached(std::string& Out, std::string_view Fmt, TDateTime Value) {
  const int64_t ms = MSecsOf(Value);
  if (ms < 0 || Fmt.size() > TSecondText::kMaxFmt) return AppendDateTime(Out, Fmt, Value);
  const int64_t second = ms / 1000;
  TThreadCache& cache = ThreadLocalOnce(tCache);
  TSecondText* entry = nullptr;
  // A format has one entry at most: the first that matches is the one.
  for (TSecondText& e : cache.Entries)
    if (e.Second >= 0 && e.Format() == Fmt) {
      entry = &e;
      break;
    }
  if (!entry) {
    entry = &cache.Entries[cache.Next];
    cache.Next = (cache.Next + 1) % cache.Entries.size();
    Fmt.copy(entry->Fmt, Fmt.size());
    entry->FmtSize = Fmt.size();
    entry->Second = -1;
  }
  if (entry->Second != second) Learn(*entry, Fmt, Value);
  if (!entry->Reusable) return AppendDateTime(Out, Fmt, Value);
  const size_t start = Out.size();
  Out.append(entry->Text, entry->TextSize);
  for (size_t k = 0; k < entry->MSecCount; ++k)
    Digits3(&Out[start + entry->MSec[k]], int(ms % 1000));
  return entry->Plain;
}

std::string FormatDateTimeCached(std::string_view Fmt, TDateTime Value) {
  std::string text;
  AppendDateTimeCached(text, Fmt, Value);
  return text;
}

}  // namespace kmrtl
