// Kalmora_Log_LogDataImpl: the log record a logger builds for each message. Immutable once
// built, so any thread may read it; it does not own its exception.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/Kalmora_Common_Object.h"
#include "log/Kalmora_Log_LogData.h"
#include "log/Kalmora_Log_Logger.h"

struct IAppender;

// One pair (appender, record) waiting in the asynchronous queue. A record carries one inside
// itself for the first appender it is queued for, so a record queued once costs no block of
// its own; further pairs are allocated apart (TLogDataItem).
struct TQueueLink {
  TQueueLink* Next = nullptr;
  // The link inside a record: the appender, one reference held while queued. None for a
  // pair allocated apart, which holds its appender itself.
  IAppender* Appender = nullptr;
};

// A record is one block of the memory manager (a pooled one, when small) with its message
// text behind the object, and its exception's capture behind the text when there is one:
// queued records are many, so they are kept small. Create builds them (and MakeInterfaced<ILogData,
// TLogData> calls it). The exception's class name and message are captured at construction together
// with its liveness token: a record formatted later on a pool thread never touches an exception
// that the logging code has already destroyed. For an ECapturedException (the front end's stand-in
// for a std::exception) the captured type name and message remain the exception's texts.
// The module's layouts read a record's text in place through OwnRecord; the record offers no
// ILogDataText, whose slot table would add 8 bytes to every queued record.
class TLogData final
    : public TKMImplements<TLogData, TKMInterfacedObject, ILogData, ILogDataException>,
      public TQueueLink {
 public:
  static TIntfPtr<ILogData> Create(TClass OwnerClass, TLogLevel Level, std::string_view Message,
                                   Exception* E = nullptr);
  // A record whose message is made from Message when first read, by whichever thread reads it
  // first; the others wait for it.
  static TIntfPtr<ILogData> Create(TClass OwnerClass, TLogLevel Level,
                                   const TDeferredMessage& Message, Exception* E = nullptr);
  ~TLogData() override;
  static TClass StaticClass();

  TClass GetOwnerClass() override;
  TLogLevel GetLogLevel() override;
  std::string GetLogLevelName() override;
  std::string GetMessage() override;
  TDateTime GetLogTime() override;
  Exception* GetException() override;  // none once the exception is gone
  uint32_t GetThreadID() override;
  TExceptionState GetExceptionInfo(std::string& ClassName, std::string& Message) override;

  std::string_view Text() const {
    return FDeferred ? DeferredText() : std::string_view(TextStart(), FLength);
  }
  TLogLevel Level() const { return FLevel; }
  // Given when the record is built, unique in this process (not in time order across threads):
  // with the process's random id it names the record in every rendering and every retry.
  uint64_t Sequence() const { return FSequence; }

  // The record behind LogData when this module built it, told by its slot table alone (no
  // call into a record of another's); none otherwise. Lets a layout read the fields in place.
  static TLogData* OwnRecord(ILogData* LogData);

  // The block's size is the record's to tell, so the record frees it.
  static void operator delete(TLogData* Record, std::destroying_delete_t) noexcept;

 private:
  struct TCapturedException {
    Exception* E;
    std::shared_ptr<const std::atomic<bool>> Alive;
    std::string ClassName;
    std::string Message;
    bool Kept;  // the texts stand for the exception: shown after it is gone
  };
  // Behind the object of a deferred record, then its packed arguments and its format's copy.
  struct TDeferredText;
  struct TRoom {
    size_t Bytes;  // behind the object
  };
  static void* operator new(size_t Size, TRoom Room);
  static void operator delete(void* P, TRoom Room) noexcept;
  static size_t CaptureOffset(size_t Length);
  TLogData(TClass OwnerClass, TLogLevel Level, size_t Length, Exception* E);
  void Capture(Exception* E);
  void CaptureOrAbandon(Exception* E, size_t Room);
  static size_t RoomFor(size_t Length, bool HasException);  // the bytes behind the object
  std::string_view DeferredText() const noexcept;
  TDeferredText& Deferred() const;

  char* TextStart() const { return reinterpret_cast<char*>(const_cast<TLogData*>(this) + 1); }
  const TCapturedException* Captured() const;  // none without an exception

  TClass FOwnerClass;
  TDateTime FLogTime;
  uint64_t FSequence;
  size_t FLength;
  uint32_t FThreadID;
  TLogLevel FLevel;
  bool FHasException;
  bool FDeferred = false;
};

// Records are built only through TLogData::Create, which sizes the block for the text.
template <class I, class T, class... A>
requires std::is_same_v<T, TLogData> TIntfPtr<I> MakeInterfaced(A&&... Args) {
  return TLogData::Create(std::forward<A>(Args)...);
}
