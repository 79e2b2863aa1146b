// Kalmora_Log_HttpAppender: posts every record to an HTTP endpoint, one request per record
// (or, when asked, per batch of records), through one request object that the appender owns;
// it pauses after repeated failures.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "application/Kalmora_Application_Interfaces.h"
#include "log/appenders/Kalmora_Log_AbstractAppender.h"
#include "net/Kalmora_Net_WinHttpRequest.h"
#include "platform/rtl/RtlClasses.h"
#include "platform/rtl/RtlOS.h"

namespace Kalmora_Log_HttpAppender {
// Same names and values as the file appender's encoding type; a namespace of its own lets
// both units live in one program. Its type information is named "TEncodingType".
enum TEncodingType : uint8_t { etAnsi, etUTF8, etUnicode };
const TTypeInfo* KMTypeInfo(TEncodingType*);

void Initialization();  // registers THttpAppender with the host factory
void Finalization();
}  // namespace Kalmora_Log_HttpAppender

// A request header as the host configures it; the appender stores these and sends none.
class TRequestHeaderItem : public TClassOf<TRequestHeaderItem, TCollectionItem> {
 public:
  TRequestHeaderItem() = default;
  ~TRequestHeaderItem() override;
  static TClass StaticClass();

  const std::string& Name() const { return FName; }
  const std::string& Value() const { return FValue; }
  void SetName(std::string Value) { FName = std::move(Value); }
  void SetValue(std::string Value) { FValue = std::move(Value); }

 private:
  std::string FName;
  std::string FValue;
};

// Threading: InternalDoAppend runs under the appender's lock, so one request at a time goes
// through the request object, and the appending thread waits up to the wait seconds for it.
// The published settings live in an immutable snapshot that setters replace under a small
// lock of their own, so any property may be written while other threads log: a record is
// sent wholly under the old settings or wholly under the new ones, and a setter never waits
// for a request. Nothing escapes InternalDoAppend: every error is one failed send. The fourth
// failure in a row pauses sending for five minutes, during which records are dropped without
// a request; a status counts as success when SuccessStatusCodes lists it (200 by default).
//
// With BatchSize above 1 the rendered records are collected and sent together, each followed
// by a line feed, once BatchSize records (or kMaxBatchBytes) wait or the oldest has waited
// BatchWait milliseconds; the wait is kept by a callback on the host's thread pool. That
// callback also sends every batch, due or full, outside the appender's lock, so the next
// records are rendered meanwhile (without a pool a full batch's request is left running on
// the appending thread and polled); either way its outcome is counted before the next
// request goes. Destruction sends what still waits. A batch is one request: one success or one
// failure, its records lost with it.
//
// With a SpoolDirectory (opt-in; empty keeps the behaviour above) nothing is lost to a failed
// request or to the pause: the request goes to the spool (THttpSpool) instead, and so does
// every request after it while the spool holds anything, so the collector sees the records in
// the order they were accepted. The pool's wait (without a pool, the next record) probes the
// collector with the oldest spooled request, 1 s after the first failure and then at a
// doubling interval up to 60 s, and once one is taken sends the spool oldest first through a
// request object of its own. A 4xx answer other than 408 and 429 will not change on a retry:
// that request is dropped and its records counted in SpoolRefused. Past the host's stop
// deadline requests go to the spool without being tried. A spool that cannot be opened (a
// second appender on the directory holds its lock) leaves the appender without one, and the
// debug trace says why. Destruction tries once to send what the spool holds.
class THttpAppender final
    : public TKMImplements<THttpAppender, TAbstractAppender, IAppenderKeeper> {
 public:
  using TEncodingType = Kalmora_Log_HttpAppender::TEncodingType;
  static constexpr uint32_t kPauseMilliseconds = 300000;
  static constexpr int32_t kFailuresBeforePause = 3;
  // A batch goes out once its body reaches this size, whatever BatchSize says.
  static constexpr size_t kMaxBatchBytes = 8u << 20;
  static constexpr int64_t kDefaultSpoolLimit = 1073741824;
  static constexpr uint32_t kFirstProbeMilliseconds = 1000;
  static constexpr uint32_t kLastProbeMilliseconds = 60000;
  // Without a pool the next record sends at most this many spooled requests.
  static constexpr uint32_t kSpooledPerRecord = 64;

  THttpAppender();
  ~THttpAppender() override;
  static TClass StaticClass();

  // Published properties, in declaration order.
  TEncodingType GetEncodingType() const;  // stored only
  void SetEncodingType(TEncodingType Value);
  std::string GetURL() const;
  void SetURL(const std::string& Value);
  uint32_t GetTimeout() const;
  // Milliseconds; the wait is whole seconds (halves to even, at least 1), 0 waits forever.
  void SetTimeout(uint32_t Value);
  TCollection* GetRequestHeaders() const { return FRequestHeaders; }  // stored only
  std::string GetSuccessStatusCodes() const;
  // Codes and ranges, "200" or "200,202,204" or "200-299"; raises EConvertError otherwise.
  void SetSuccessStatusCodes(const std::string& Value);
  uint32_t GetBatchSize() const;
  void SetBatchSize(uint32_t Value);  // the most records per request, at least 1
  uint32_t GetBatchWait() const;
  void SetBatchWait(uint32_t Value);  // milliseconds a record may wait; 0: until full
  std::string GetSpoolDirectory() const;
  // Opens and locks the directory (made 0700 when missing); empty: no spool.
  void SetSpoolDirectory(const std::string& Value);
  int64_t GetSpoolLimit() const;
  void SetSpoolLimit(int64_t Value);  // bytes, at least 1
  int64_t GetSpoolDropped() const;    // records of segments dropped past the limit
  int64_t GetSpoolRefused() const;    // records of requests refused for good (4xx)

  // IAppenderKeeper: with a spool, records past the stop deadline go there unsent.
  bool KeepsPastDeadline() override;

  // Whether a spool is open and how much it holds, for inspection.
  bool HasSpool() const;
  uint64_t SpooledRequests() const;

  // State, for inspection; the counters change under the appender's lock.
  int32_t WaitSeconds() const;
  int32_t FailureCount() const { return FFailureCount.load(); }
  uint32_t PauseStart() const { return FPauseStart.load(); }  // tick count; 0: not paused
  uint32_t WaitingRecords() const { return FBatchCount; }
  // Sends the batch that waits and waits for a request still on its way, counting both.
  void Flush();
  static void FlushAll();  // every live appender's; the unit's end calls it

 protected:
  void InternalDoAppend(ILogData* LogData) override;

 private:
  struct TSettings;
  struct TSpoolSlot;
  using TSettingsPtr = std::shared_ptr<const TSettings>;
  TSettingsPtr Settings() const;
  template <class F>
  void ChangeSettings(F&& Change);

  bool IsPaused() const;
  // A request with Body; Deferred starts its transfer and returns, and the outcome is counted
  // by FinishSend, before the next request, by the pool's wait or at destruction.
  void StartPost(const TSettings& S, const std::string& Body, const std::string& ContentType,
                 bool Deferred);
  static void StartPostOn(TWinHttpRequest& Request, const TSettings& S, const std::string& Body,
                          const std::string& ContentType, bool Deferred);
  // The status of the answer, or 0 when none came within the wait.
  static int32_t AwaitStatus(TWinHttpRequest& Request, const TSettings& S);
  // A request's records, as the spool keeps them should it fail.
  struct TRequestBody {
    const std::string& Body;
    const std::string& ContentType;
    uint32_t Records;
  };
  template <class F>
  void CountOutcome(const TSettings& S, const TRequestBody& Request, F&& Post);
  // With a spool: Request goes behind what it holds, or in place of the pause's drop.
  bool Spooled(const TSettings& S, const TRequestBody& Request);
  void SpoolAppend(const TSettings& S, const TRequestBody& Request);
  static bool RefusedForGood(int32_t Status);
  // AtEnd: at destruction, going on until the stop deadline rather than stopping at once.
  void DrainSpool(const TSettingsPtr& S, uint32_t MaxRequests, bool AtEnd = false);
  // Destruction sends what the spool holds while the collector takes it, so that a process
  // stopping while it is there leaves nothing behind; one failed probe leaves the rest.
  void DrainAtEnd();
  void Send(const TSettings& S, const std::string& Body, const std::string& ContentType,
            uint32_t Records, bool Deferred);
  void FinishSend();
  void SendBatch(const TSettingsPtr& S, bool Deferred);
  // The pool wait's share of a full batch: handed over under the appender's lock, sent by
  // the wait without it. Settle (under the appender's lock) waits for a send that runs and
  // sends one not yet taken here, so that afterwards the request object is this thread's.
  bool HandOff(const TSettingsPtr& S);
  bool PassOn(const TSettingsPtr& S);  // HandOff without waiting: false while one is handed over
  void SettleHandOff();
  void SendHandedOff();
  struct TReadyBatch {
    std::string Body;
    std::string ContentType;
    uint32_t Records = 0;
    TSettingsPtr Settings;  // none: nothing handed over
  };
  void PostBatch(const TReadyBatch& Batch);
  bool BatchIsDue(const TSettings& S) const;
  void StartBatchTimer();
  static void BatchTimer(void* Self, void* Param1, THandle Event, uint32_t Param3, bool& Stop);
  void CountSuccess();
  void CountFailure();

  mutable std::mutex FSettingsMutex;  // guards the pointer only
  TSettingsPtr FSettings;
  TCollection* FRequestHeaders;
  std::unique_ptr<TWinHttpRequest> FRequest;  // created on the first send
  std::mutex FCountMutex;  // the pool's wait counts its requests outside the appender's lock
  std::atomic<int32_t> FFailureCount{0};
  std::atomic<uint32_t> FPauseStart{0};
  // The batch that waits: rendered records, each followed by a line feed.
  std::string FBatch;
  uint32_t FBatchCount = 0;
  std::string FBatchContentType;  // its first record's layout's
  uint32_t FBatchStart = 0;       // tick count of its first record
  TSettingsPtr FInFlight;         // the settings of a batch's request still on its way, or none
  std::string FInFlightBody;      // with a spool, that request's body, type and records
  std::string FInFlightContentType;
  uint32_t FInFlightRecords = 0;
  std::mutex FHandOffMutex;
  std::condition_variable FHandOffDone;
  TReadyBatch FReady;            // handed to the pool's wait and not yet taken
  std::string FSpare;            // the body the wait sent last, kept for its room
  bool FHandOffSending = false;  // the pool's wait is sending a batch it took
  uint32_t FPolls = 0;
  // The host pool's wait that sends a batch whose time is up; registered on first need.
  TIntfPtr<IThreadPool> FPool;
  TRtlEvent FBatchEvent{false, false};
  std::atomic<bool> FStopping{false};
  // The spool's sender: one at a time (the pool's wait or a record), on a request of its own.
  std::mutex FDrainMutex;
  std::unique_ptr<TWinHttpRequest> FSpoolRequest;
  std::atomic<uint32_t> FNextProbe{0};  // tick count
  std::atomic<uint32_t> FProbeInterval{kFirstProbeMilliseconds};
  std::atomic<int64_t> FSpoolDroppedBefore{0};  // by spools this appender has let go
  std::atomic<int64_t> FSpoolRefused{0};
  static std::mutex FLiveMutex;
  static THttpAppender* FLive;
  THttpAppender* FPrevLive = nullptr;
  THttpAppender* FNextLive = nullptr;
};
