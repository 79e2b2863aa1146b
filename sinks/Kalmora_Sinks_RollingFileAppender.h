// Kalmora_Sinks_RollingFileAppender: writes records to one file, the bytes TFileAppender would
// write for the same layout and encoding, and rolls it: when a record would take it past
// MaxFileSize, and (as an option) at each hour or day, the file becomes LogFile.1 and the older
// ones move up to LogFile.MaxBackupIndex; optionally the rolled files are gzip-compressed on
// the host's thread pool.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "application/Kalmora_Application_Interfaces.h"
#include "log/appenders/Kalmora_Log_AbstractAppender.h"
#include "platform/rtl/RtlClasses.h"
#include "platform/rtl/RtlOS.h"

namespace Kalmora_Sinks_RollingFileAppender {
// Same names and values as the file appender's encoding type. Its type information is named
// "TEncodingType".
enum TEncodingType : uint8_t { etAnsi, etUTF8, etUnicode };
const TTypeInfo* KMTypeInfo(TEncodingType*);

void Initialization();  // registers TRollingFileAppender
void Finalization();
}  // namespace Kalmora_Sinks_RollingFileAppender

enum TRollPeriod : uint8_t { rpNone, rpHourly, rpDaily };
const TTypeInfo* KMTypeInfo(TRollPeriod*);

// Threading: InternalDoAppend, the roll and the setters run under the appender's lock. The
// host's pool runs one wait per appender (registered on first need, when RollPeriod or Compress
// is set): every second it rolls at a due time boundary without waiting for a record, and it
// compresses rolled files outside the lock, so a caller never waits for gzip. Without a pool the
// boundary is noticed by the next record and files are compressed on the rolling thread.
//
// Rules: a record that would take a non-empty file past MaxFileSize starts a new file first, so
// a record larger than the limit is written whole, alone in a fresh file. A roll whose rename
// fails (read-only directory) keeps writing the current file and is tried again at a later
// roll, at most once a second. A file that someone else deleted or renamed is noticed within a
// second (the name is looked at at most once a second) and a new one is opened; the records of
// that second went to the old file. Files are opened close-on-exec: a child never holds one.
// One process rotates a file; several processes rotating the same file lose records.
class TRollingFileAppender : public TClassOf<TRollingFileAppender, TAbstractAppender> {
 public:
  using TEncodingType = Kalmora_Sinks_RollingFileAppender::TEncodingType;

  TRollingFileAppender();  // no file, ANSI, 10 MiB, 5 older files, no time roll, no gzip
  ~TRollingFileAppender() override;
  static TClass StaticClass();

  // Published properties, in declaration order.
  // A fixed name (no conversions), resolved below the host application's base directory.
  std::string GetLogFile() const;
  void SetLogFile(const std::string& Value);
  TEncodingType GetEncodingType() const;
  void SetEncodingType(TEncodingType Value);
  int64_t GetMaxFileSize() const;  // bytes; 0 or less: no roll by size
  void SetMaxFileSize(int64_t Value);
  int32_t GetMaxBackupIndex() const;  // older files kept; 0: a roll starts the file afresh
  void SetMaxBackupIndex(int32_t Value);
  TRollPeriod GetRollPeriod() const;
  void SetRollPeriod(TRollPeriod Value);
  bool GetCompress() const;  // rolled files become LogFile.N.gz
  void SetCompress(bool Value);

  static constexpr int64_t kDefaultMaxFileSize = int64_t(10) << 20;
  static constexpr int32_t kDefaultMaxBackupIndex = 5;

  // Rolls now when the file holds anything (what the time boundary does).
  void Roll();
  // Runs what the pool's wait would: a due time roll, the name check, waiting compressions.
  void Tick();

 protected:
  void InternalDoAppend(ILogData* LogData) override;

 private:
  struct TFreeObject {
    void operator()(TObject* Obj) const { Obj->Free(); }
  };
  using TStreamPtr = std::unique_ptr<TFileStream, TFreeObject>;
  // A rolled file waiting for gzip: where it is now in the row of older files (a later roll
  // moves it up), and a handle on it that follows it through renames.
  struct TPendingGzip {
    int32_t Index = 1;
    TStreamPtr Source;
    bool Running = false;
  };

  std::string BackupName(int32_t Index, bool Gz) const;
  bool EnsureOpen();
  void CloseFile();
  void NoticeMovedFile(uint32_t Tick);
  bool PeriodDue(TDateTime Time) const;
  void RollLocked(uint32_t Tick);
  bool ShiftBackups();
  void StartPoolWait();
  void CompressWaiting();
  bool CompressOne();
  void Encode(std::string& Text) const;
  static void PoolWait(void* Self, void* Param1, THandle Event, uint32_t Param3, bool& Stop);

  std::string FLogFile;
  TEncodingType FEncodingType = Kalmora_Sinks_RollingFileAppender::etAnsi;
  int64_t FMaxFileSize = kDefaultMaxFileSize;
  int32_t FMaxBackupIndex = kDefaultMaxBackupIndex;
  TRollPeriod FRollPeriod = rpNone;
  bool FCompress = false;

  std::string FFileName;  // resolved, of the open file
  TStreamPtr FStream;
  TFileId FFileId;
  int64_t FSize = 0;
  TDateTime FNextBoundary = 0;  // 0: none
  uint32_t FLastNameCheck = 0;
  bool FRenameFailed = false;
  uint32_t FRenameFailedAt = 0;
  std::list<TPendingGzip> FPending;

  TIntfPtr<IThreadPool> FPool;
  bool FPoolWaitTried = false;
  TRtlEvent FWake{false, false};
  std::atomic<bool> FStopping{false};
};
