/*
 * Keeps undelivered requests on disk as a first-in, first-out queue. Append writes to the newest
 * segment file, while Front and PopFront take entries from the oldest one through its in-memory
 * copy, FFront. Open comes first: it locks the directory, then lets Scan rebuild the segment list
 * and byte total from the files it finds. The helpers that Append, Front and PopFront call run
 * with FMutex held and must not lock it again, as std::mutex is not recursive. Scan runs without
 * it, before the spool is handed out.
 */
#include "log/appenders/Kalmora_Log_HttpSpool.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlSysUtils.h"

namespace {

constexpr std::string_view kSegmentPrefix = "segment-";
constexpr std::string_view kSegmentSuffix = ".kms";
constexpr std::string_view kEntryMagic = "KMS1 ";
constexpr size_t kSequenceDigits = 20;
// A header line is short; one longer than this is not ours.
constexpr size_t kMaxHeaderBytes = 80;

// Accepts a name of exactly 8 + 20 + 4 = 32 characters: "segment-00000000000000000007.kms" gives
// 7. Twenty digits can exceed 64 bits; from_chars reports that as an error, so such a file is
// passed over.
bool SequenceOf(const std::string& Name, uint64_t& Sequence) {
  if (Name.size() != kSegmentPrefix.size() + kSequenceDigits + kSegmentSuffix.size() ||
      Name.compare(0, kSegmentPrefix.size(), kSegmentPrefix) != 0 ||
      Name.compare(Name.size() - kSegmentSuffix.size(), kSegmentSuffix.size(), kSegmentSuffix) != 0)
    return false;
  const char* first = Name.data() + kSegmentPrefix.size();
  auto [end, error] = std::from_chars(first, first + kSequenceDigits, Sequence);
  return error == std::errc() && end == first + kSequenceDigits;
}

bool ReadWholeFile(const std::string& Path, std::string& Data) {
  int handle = FileOpenReadNoFollow(Path);
  if (handle < 0) return false;
  Data.clear();
  char buffer[65536];
  int64_t n;
  while ((n = FileRead(handle, buffer, sizeof buffer)) > 0) Data.append(buffer, size_t(n));
  FileClose(handle);
  // A negative n also ends the loop, and Data may then hold part of the file, so it must not be
  // used after false.
  return n == 0;
}

// Three records, a 16-byte content type and a 120-byte body give "KMS1 3 16 120" and a line feed,
// 14 bytes, so the whole entry takes 14 + 16 + 120 = 150.
std::string EntryHeader(const THttpSpool::TEntry& E) {
  return std::string(kEntryMagic) + std::to_string(E.Records) + ' ' +
         std::to_string(E.ContentType.size()) + ' ' + std::to_string(E.Body.size()) + '\n';
}

// Must agree with the size that ForEachEntry hands to its visitor: Scan adds that one to the
// totals and PopFront subtracts this one.
int64_t EntryBytes(const THttpSpool::TEntry& E) {
  return int64_t(EntryHeader(E).size() + E.ContentType.size() + E.Body.size());
}

// Takes a number off the front of Text together with one space behind it, so successive calls walk
// through the header's fields.
template <class T>
bool ParseNumber(std::string_view& Text, T& Value) {
  auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  if (error != std::errc() || end == Text.data()) return false;
  Text.remove_prefix(size_t(end - Text.data()));
  if (!Text.empty() && Text.front() == ' ') Text.remove_prefix(1);
  return true;
}

// The whole entries of a segment, in order; a short or foreign tail ends them.
template <class F>
void ForEachEntry(std::string_view Data, F&& Visit) {
  while (Data.size() > kEntryMagic.size() && Data.substr(0, kEntryMagic.size()) == kEntryMagic) {
    size_t eol = Data.find('\n');
    if (eol == std::string_view::npos || eol > kMaxHeaderBytes) return;
    std::string_view header = Data.substr(kEntryMagic.size(), eol - kEntryMagic.size());
    uint32_t records = 0;
    size_t typeBytes = 0, bodyBytes = 0;
    if (!ParseNumber(header, records) || !ParseNumber(header, typeBytes) ||
        !ParseNumber(header, bodyBytes) || !header.empty())
      return;
    std::string_view rest = Data.substr(eol + 1);
    // Subtracting avoids the sum of the two sizes, which could wrap around for huge numbers in a
    // damaged header and pass the test.
    if (typeBytes > rest.size() || bodyBytes > rest.size() - typeBytes) return;
    Visit(records, rest.substr(0, typeBytes), rest.substr(typeBytes, bodyBytes),
          int64_t(eol + 1 + typeBytes + bodyBytes));
    Data = rest.substr(typeBytes + bodyBytes);
  }
}

// An eighth of the limit, so dropping one segment loses a small part of the spool: 16 MiB gives 2
// MiB segments, 32 MiB and above the full 4 MiB, and a limit below 8 gives 1.
int64_t SegmentTarget(int64_t Limit) {
  return std::clamp<int64_t>(Limit / 8, 1, THttpSpool::kSegmentBytes);
}

}  // namespace

std::unique_ptr<THttpSpool> THttpSpool::Open(const std::string& Directory, std::string& Why) {
  std::string dir = ExcludeTrailingPathDelimiter(Directory);
  if (!ForceDirectories(dir, 0700)) {
    Why = "cannot make the directory " + dir + ": " + SysErrorMessage(GetLastError());
    return nullptr;
  }
  auto spool = std::make_unique<THttpSpool>(dir);
  spool->FLockHandle = FileOpenAppendOrCreate(dir + "/" + kLockFileName);
  if (spool->FLockHandle < 0) {
    Why = "cannot open " + dir + "/" + kLockFileName + ": " + SysErrorMessage(GetLastError());
    return nullptr;
  }
  // The lock must come before Scan, which deletes segments without a whole entry and could
  // otherwise delete a file that another appender has just created.
  if (!FileTryLockExclusive(spool->FLockHandle)) {
    Why = "the directory " + dir + " is locked by another appender";
    return nullptr;
  }
  if (!spool->Scan()) {
    Why = "cannot read the directory " + dir + ": " + SysErrorMessage(GetLastError());
    return nullptr;
  }
  return spool;
}

THttpSpool::~THttpSpool() {
  CloseWriter();
  FileClose(FLockHandle);  // releases the lock
}

std::string THttpSpool::SegmentPath(uint64_t Sequence) const {
  std::string digits = std::to_string(Sequence);
  return FDirectory + "/" + std::string(kSegmentPrefix) +
         std::string(kSequenceDigits - std::min(kSequenceDigits, digits.size()), '0') + digits +
         std::string(kSegmentSuffix);
}

// What an earlier process left: every segment with its whole entries, oldest first.
bool THttpSpool::Scan() {
  std::vector<std::string> names;
  if (!ListDirectory(FDirectory, names)) return false;
  std::vector<uint64_t> sequences;
  for (const std::string& name : names) {
    uint64_t sequence = 0;
    if (SequenceOf(name, sequence)) sequences.push_back(sequence);
  }
  std::sort(sequences.begin(), sequences.end());
  std::string data;
  for (uint64_t sequence : sequences) {
    // Moves past this number even if the segment is deleted below, so a new segment sorts after
    // everything found here.
    FNextSequence = sequence + 1;
    TSegment segment{sequence, 0, 0, 0};
    if (ReadWholeFile(SegmentPath(sequence), data))
      ForEachEntry(data, [&](uint32_t Records, std::string_view, std::string_view, int64_t Bytes) {
        segment.Bytes += Bytes;
        segment.Records += Records;
        ++segment.Entries;
      });
    if (segment.Entries == 0) {
      DeleteFile(SegmentPath(sequence));
      continue;
    }
    FBytes += segment.Bytes;
    FSegments.push_back(segment);
  }
  return true;
}

bool THttpSpool::Empty() {
  std::lock_guard guard(FMutex);
  return FSegments.empty();
}

bool THttpSpool::Append(const TEntry& E, int64_t Limit) {
  std::lock_guard guard(FMutex);
  std::string entry = EntryHeader(E);
  entry += E.ContentType;
  entry += E.Body;
  // The size is tested before the write, so a segment can pass its target by up to one entry.
  if (FWriter >= 0 && FSegments.back().Bytes >= SegmentTarget(Limit)) CloseWriter();
  if (FWriter < 0) {
    uint64_t sequence = FNextSequence++;
    FWriter = FileOpenAppendOrCreate(SegmentPath(sequence));
    if (FWriter < 0) {
      FDropped += E.Records;
      return false;
    }
    FSegments.push_back(TSegment{sequence, 0, 0, 0});
  }
  if (!FileWriteAll(FWriter, entry.data(), entry.size())) {
    // What the write left is a short tail that reading ignores; the next entry starts anew.
    CloseWriter();
    FDropped += E.Records;
    return false;
  }
  TSegment& last = FSegments.back();
  last.Bytes += int64_t(entry.size());
  last.Records += E.Records;
  ++last.Entries;
  // The segment just written is no exception: an entry larger than Limit goes again at once and is
  // counted in FDropped.
  FBytes += int64_t(entry.size());
  while (FBytes > Limit && !FSegments.empty()) DropOldest();
  return true;
}

bool THttpSpool::Front(TEntry& E) {
  std::lock_guard guard(FMutex);
  // The entry is copied and stays queued until PopFront, so the caller can send it without holding
  // the mutex. Segments that yield nothing are removed on the way.
  while (!FSegments.empty()) {
    if (!FFrontLoaded && !LoadFront()) continue;
    if (!FFront.empty()) {
      E = FFront.front();
      return true;
    }
    // Reached for a segment without a whole entry, such as one whose first write failed.
    RemoveFront();
  }
  return false;
}

void THttpSpool::PopFront() {
  std::lock_guard guard(FMutex);
  // Append may have dropped this segment since Front returned its entry; FFrontLoaded is then
  // false and nothing is left to take off.
  if (!FFrontLoaded || FFront.empty()) return;
  TSegment& front = FSegments.front();
  int64_t bytes = EntryBytes(FFront.front());
  // The file stays as it is; only the totals shrink to what is undelivered, so DropOldest and
  // RemoveFront later account for just the rest.
  front.Bytes -= bytes;
  front.Records -= FFront.front().Records;
  --front.Entries;
  FBytes -= bytes;
  FFront.pop_front();
  if (FFront.empty()) RemoveFront();
}

int64_t THttpSpool::Dropped() {
  std::lock_guard guard(FMutex);
  return FDropped;
}

int64_t THttpSpool::Bytes() {
  std::lock_guard guard(FMutex);
  return FBytes;
}

uint64_t THttpSpool::Entries() {
  std::lock_guard guard(FMutex);
  uint64_t n = 0;
  for (const TSegment& s : FSegments) n += s.Entries;
  return n;
}

// Reads the oldest segment's entries; the segment being written is closed first, so what is
// appended meanwhile goes to a new one. False when it could not be read (it is then dropped).
bool THttpSpool::LoadFront() {
  if (FSegments.size() == 1) CloseWriter();
  TSegment& front = FSegments.front();
  std::string data;
  FFront.clear();
  if (!ReadWholeFile(SegmentPath(front.Sequence), data)) {
    FDropped += int64_t(front.Records);
    RemoveFront();
    return false;
  }
  ForEachEntry(data, [&](uint32_t Records, std::string_view Type, std::string_view Body, int64_t) {
    // Type and Body are views into data, which ends with this call, so the queue needs copies.
    FFront.push_back(TEntry{std::string(Type), std::string(Body), Records});
  });
  FFrontLoaded = true;
  return true;
}

void THttpSpool::CloseWriter() {
  FileClose(FWriter);
  FWriter = -1;
}

void THttpSpool::DropOldest() {
  uint64_t records = FSegments.front().Records;
  FDropped += int64_t(records);
  RemoveFront();
}

void THttpSpool::RemoveFront() {
  // The last remaining segment may be the one being written. Closing it keeps the rule Append
  // relies on: an open FWriter belongs to FSegments.back().
  if (FSegments.size() == 1) CloseWriter();
  const TSegment& front = FSegments.front();
  DeleteFile(SegmentPath(front.Sequence));
  FBytes -= front.Bytes;
  FSegments.pop_front();
  FFront.clear();
  FFrontLoaded = false;
}
