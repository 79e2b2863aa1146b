// Kalmora_Log_HttpSpool: the HTTP appender's spool, the rendered requests that could not be
// delivered yet, kept in segment files of one directory in the order they were accepted.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

// Threading: every operation takes the spool's own mutex, so the appender's thread may append
// while a pool thread sends the oldest request. The directory belongs to one open spool at a
// time: Open takes an exclusive flock on its lock file, held until destruction, so a second
// appender or process finds it locked and runs without one.
//
// A segment is a file "segment-<20 digits>.kms" (created 0600, never through a link) of
// entries, each a line "KMS1 <records> <content type bytes> <body bytes>" followed by the
// content type and the body. An entry is written with one write call; a process killed in the
// middle of one leaves a short tail that the next Open ignores. A segment is removed once
// every entry in it is delivered; a process that ends while one is half sent sends its
// delivered entries again (the record id lets the store tell them).
class THttpSpool {
 public:
  struct TEntry {
    std::string ContentType;
    std::string Body;
    uint32_t Records = 0;
  };
  // New segments start once the current one reaches this size (or a fraction of the limit).
  static constexpr int64_t kSegmentBytes = 4 << 20;
  static constexpr const char* kLockFileName = "spool.lock";

  // Opens (making it, 0700) and locks Directory, and reads what an earlier process left;
  // none with Why set when the directory is locked or unusable.
  static std::unique_ptr<THttpSpool> Open(const std::string& Directory, std::string& Why);
  explicit THttpSpool(std::string Directory) : FDirectory(std::move(Directory)) {}  // see Open
  ~THttpSpool();
  THttpSpool(const THttpSpool&) = delete;
  THttpSpool& operator=(const THttpSpool&) = delete;

  const std::string& Directory() const { return FDirectory; }
  bool Empty();
  // Appends E behind everything spooled; past Limit bytes the oldest whole segments go
  // (counted in Dropped). False when the write failed (the entry is then lost and counted).
  bool Append(const TEntry& E, int64_t Limit);
  // The oldest entry, or false when the spool is empty.
  bool Front(TEntry& E);
  void PopFront();  // the oldest entry is delivered (or refused for good)
  int64_t Dropped();
  int64_t Bytes();
  uint64_t Entries();

 private:
  struct TSegment {
    uint64_t Sequence = 0;
    int64_t Bytes = 0;
    uint64_t Entries = 0;
    uint64_t Records = 0;
  };
  std::string SegmentPath(uint64_t Sequence) const;
  bool Scan();
  bool LoadFront();
  void CloseWriter();
  void DropOldest();
  void RemoveFront();

  std::mutex FMutex;
  std::string FDirectory;
  int FLockHandle = -1;
  std::deque<TSegment> FSegments;  // oldest first; the last is written while FWriter is open
  int FWriter = -1;
  uint64_t FNextSequence = 1;
  int64_t FBytes = 0;
  int64_t FDropped = 0;
  // The oldest segment's entries not yet delivered, read at the first Front.
  std::deque<TEntry> FFront;
  bool FFrontLoaded = false;
};
