// Kalmora_Log_FileAppender: writes each record to a file whose name is expanded from the
// record; the files it writes stay open in a table that the appender owns, up to a bound.
#pragma once
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "log/appenders/Kalmora_Log_AbstractAppender.h"
#include "platform/rtl/RtlClasses.h"

enum TEncodingType : uint8_t { etAnsi, etUTF8, etUnicode };
enum TWriteMode : uint8_t { wmOverwrite, wmAppend };

const TTypeInfo* KMTypeInfo(TEncodingType*);
const TTypeInfo* KMTypeInfo(TWriteMode*);

// A new log file, read-write and shared. Every write lands at the end of the file, whoever
// else writes to it. The appender creates it only when no file of the name exists; one that
// another writer created in the meantime is kept, not emptied, so its records survive.
class TLogFileStream : public TClassOf<TLogFileStream, TFileStream> {
 public:
  explicit TLogFileStream(const std::string& FileName);  // raises EFCreateError
  ~TLogFileStream() override;
  static TClass StaticClass();
};

// Threading: InternalDoAppend runs under the appender's lock (DoAppend), and so do the
// accessors of the published properties (the setters of LogFile and EncodingType close the
// files an append may be using). Files
// are opened for appending: two appenders or processes on one file never overwrite each
// other's records. At most MaxOpenFiles files are open at once (fewer when the process runs
// out of descriptors): the least recently written is closed, and reopened for appending when
// a record goes to it again, so the bytes in the files are those of one stream per file.
// A run handed over by the queue's drain (IAppenderBlock) is written in writes of at most
// kBlockBytes, each holding whole records of one file, so that appends from several writers
// never tear a record where the file system holds its lock for a whole write (local ones).
class TFileAppender : public TKMImplements<TFileAppender, TAbstractAppender, IAppenderBlock> {
 public:
  TFileAppender();  // no file, ANSI, no size limit, append mode
  ~TFileAppender() override;
  static TClass StaticClass();

  // Published properties, in declaration order.
  std::string GetLogFile() const;
  void SetLogFile(const std::string& Value);
  TEncodingType GetEncodingType() const;
  void SetEncodingType(TEncodingType Value);
  int32_t GetMaxFileSize() const;  // stored only
  void SetMaxFileSize(int32_t Value);
  TWriteMode GetWriteMode() const;  // takes effect at the next open
  void SetWriteMode(TWriteMode Value);

  // The bound on open files (not published; at least 1).
  static constexpr size_t kDefaultMaxOpenFiles = 64;
  size_t GetMaxOpenFiles() const { return FMaxOpenFiles; }
  void SetMaxOpenFiles(size_t Value);

  // The file a record goes to: LogFile expanded from the record and resolved below the host
  // application's base directory; empty when nothing is to be written. Raises when no host
  // application is known.
  std::string ResolveFileName(ILogData* LogData);

  // IAppenderBlock: the run in writes of at most kBlockBytes (a longer record alone); a write
  // that fails or comes back short ends the block, and the run's remaining records are then
  // written one per write. A descendant gets its records through InternalDoAppend.
  void DoAppendBlock(ILogData* const* Records, int32_t Count) override;
  static constexpr size_t kBlockBytes = 64 * 1024;

 protected:
  void InternalDoAppend(ILogData* LogData) override;

 private:
  struct TFreeObject {
    void operator()(TObject* Obj) const { Obj->Free(); }
  };
  struct TOpenFile {
    std::unique_ptr<TFileStream, TFreeObject> Stream;
    uint64_t LastWrite = 0;
  };
  // A name that uses no value of the record is resolved again only when its date text or the
  // base directory differs from the last record's.
  struct TNameCache {
    bool Valid = false;
    TDateTime Time = 0;
    std::string Expanded;  // LogFile with its dates expanded
    std::string Base;
    std::string Resolved;
  };
  const std::string& FileNameFor(ILogData* LogData);
  // LogFile (Name, and Lower, its ASCII lower-case copy) expanded from the record and resolved.
  std::string ExpandFileName(ILogData* LogData, std::string Name, std::string Lower);
  void SetNameConversions();
  TFileStream* StreamFor(const std::string& FileName);   // none: the record is dropped
  TFileStream* ReopenAfterRendering(ILogData* LogData);  // the record's stream, found again
  TFileStream* OpenFile(const std::string& FileName, bool Reopen);
  TFileStream* OpenWithinBound(const std::string& FileName, bool Reopen);
  bool CloseLeastRecent();
  void CloseFiles();
  void Encode(std::string& Text) const;  // in place, from ANSI

  // The records of a run gathered for one write to one file.
  struct TBlock {
    bool Active = false;  // a run is being appended
    bool Broken = false;  // a write of this run failed or came back short
    std::string FileName;
    TFileStream* Stream = nullptr;  // an entry of FFiles; none once a file may have closed
    std::string Bytes;
    std::vector<size_t> Ends;  // where each record's bytes end
    std::exception_ptr Error;  // the run's first failure
  };
  void AppendToBlock(ILogData* LogData);
  void WriteAlone(const std::string& Bytes);
  // Writes what is gathered, first as one write, and notes a record's failure; never raises.
  void WriteBlock();
  void NoteBlockFailure();  // in a handler: keeps the run's first failure

  std::string FLogFile;
  std::string FLogFileLower;
  bool FNameHasDate = false;
  bool FNameUsesRecord = false;  // a value of the record or a bracketed variable
  TNameCache FNameCache;
  std::string FRecordName;  // the last name expanded from the record's values
  TEncodingType FEncodingType = etAnsi;
  int32_t FMaxFileSize = 0;
  TWriteMode FWriteMode = wmAppend;
  // Keyed by the ASCII lower-case name: names differing in letter case share a stream.
  std::map<std::string, TOpenFile> FFiles;
  // Files closed under wmOverwrite to keep the bound: reopened without truncating.
  std::set<std::string> FClosedForBound;
  size_t FMaxOpenFiles = kDefaultMaxOpenFiles;
  uint64_t FWrites = 0;
  uint64_t FCloses = 0;  // files closed so far: a rendering that closed them is told
  std::string FLastFileName;
  TOpenFile* FLastFile = nullptr;  // an entry of FFiles
  TBlock FBlock;
};

namespace Kalmora_Log_FileAppender {
void Initialization();  // registers TFileAppender
void Finalization();
}  // namespace Kalmora_Log_FileAppender
