#include "log/appenders/Kalmora_Log_HttpAppender.h"

#include <cxxabi.h>

#include <optional>
#include <utility>
#include <vector>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LoggerImpl.h"
#include "log/appenders/Kalmora_Log_HttpSpool.h"
#include "platform/rtl/RtlOS.h"
#include "utils/Kalmora_Utils_DebugTrace.h"
#include "utils/Kalmora_Utils_Path.h"

namespace {

// Whole seconds, halves to the even neighbour, at least 1.
int32_t WaitSecondsFor(uint32_t TimeoutMs) {
  if (TimeoutMs == 0) return -1;
  uint32_t seconds = TimeoutMs / 1000;
  uint32_t rest = TimeoutMs % 1000;
  if (rest > 500 || (rest == 500 && (seconds & 1))) ++seconds;
  return seconds < 1 ? 1 : int32_t(seconds);
}

using TStatusRange = std::pair<int32_t, int32_t>;

[[noreturn]] void RaiseNotStatusCodes(const std::string& List) {
  throw EConvertError("'" + List + "' is not a list of HTTP status codes (such as 200,204)");
}

int32_t StatusCode(std::string_view Text, const std::string& List) {
  std::string t = Trim(Text);
  bool digits = t.size() == 3;
  for (char c : t) digits = digits && c >= '0' && c <= '9';
  int32_t code = digits ? StrToInt(t) : 0;
  if (code < 100 || code > 599) RaiseNotStatusCodes(List);
  return code;
}

// "200", "200,202,204", "200-299": codes from 100 to 599, alone or as ranges.
std::vector<TStatusRange> ParseStatusCodes(const std::string& List) {
  std::vector<TStatusRange> ranges;
  size_t p = 0;
  for (;;) {
    size_t comma = List.find(',', p);
    std::string_view item =
        std::string_view(List).substr(p, comma == std::string::npos ? comma : comma - p);
    size_t dash = item.find('-');
    int32_t low = StatusCode(item.substr(0, dash), List);
    int32_t high = dash == std::string_view::npos ? low : StatusCode(item.substr(dash + 1), List);
    if (high < low) RaiseNotStatusCodes(List);
    ranges.emplace_back(low, high);
    if (comma == std::string::npos) return ranges;
    p = comma + 1;
  }
}

}  // namespace

namespace Kalmora_Log_HttpAppender {

const TTypeInfo* KMTypeInfo(TEncodingType*) {
  static const TTypeInfo info =
      MakeEnumTypeInfo("TEncodingType", {"etAnsi", "etUTF8", "etUnicode"});
  return &info;
}

void Initialization() {
  RegisterClass(THttpAppender::StaticClass(), THttpAppender::StaticClass()->Create);
}

void Finalization() {
  THttpAppender::FlushAll();
}

}  // namespace Kalmora_Log_HttpAppender

// ---------------------------------------------------------------------------------------------

TRequestHeaderItem::~TRequestHeaderItem() = default;

TClass TRequestHeaderItem::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TRequestHeaderItem>("TRequestHeaderItem", TCollectionItem::StaticClass(),
                                        "Kalmora_Log_HttpAppender")
          .Creatable()
          .Property("Name", &TRequestHeaderItem::FName, &TRequestHeaderItem::FName)
          .Property("Value", &TRequestHeaderItem::FValue, &TRequestHeaderItem::FValue)
          .Build();
  return &info;
}

// ---------------------------------------------------------------------------------------------

// The spool of one SpoolDirectory value, opened at its first use rather than when configured:
// a `kmhost check` of the configuration neither takes the directory's lock nor sends what it
// holds. A relative directory is taken from the host application's base directory.
struct THttpAppender::TSpoolSlot {
  std::string Directory;
  std::once_flag Once;
  std::unique_ptr<THttpSpool> Owned;
  std::atomic<THttpSpool*> Opened{nullptr};  // for the counters' readers, who open nothing

  THttpSpool* Get(THttpAppender& Owner) {
    std::call_once(Once, [&] {
      TIntfPtr<IApplication> app = GetApplication();
      std::string dir = app ? ResolvePath(app->GetBaseDirectory(), Directory) : Directory;
      std::string why;
      Owned = THttpSpool::Open(dir, why);
      if (!Owned) return DebugTrace("THttpAppender: runs without a spool: " + why);
      Opened = Owned.get();
      // What an earlier process left goes first, probed at once.
      Owner.FProbeInterval = kFirstProbeMilliseconds;
      Owner.FNextProbe = GetTickCount();
    });
    return Owned.get();
  }
};

struct THttpAppender::TSettings {
  TEncodingType EncodingType = Kalmora_Log_HttpAppender::etUTF8;
  std::string URL;
  uint32_t Timeout = 1000;
  int32_t WaitSeconds = 1;
  std::string SuccessStatusCodes = "200";
  std::vector<TStatusRange> SuccessRanges{{200, 200}};
  uint32_t BatchSize = 1;
  uint32_t BatchWait = 200;
  std::string SpoolDirectory;
  int64_t SpoolLimit = kDefaultSpoolLimit;
  std::shared_ptr<TSpoolSlot> SpoolSlot;  // none without a directory
  THttpAppender* Owner;

  explicit TSettings(THttpAppender* Appender) : Owner(Appender) {}

  // None without a directory, or when it could not be opened (another appender holds it).
  THttpSpool* Spool() const { return SpoolSlot ? SpoolSlot->Get(*Owner) : nullptr; }

  bool IsSuccess(int32_t Status) const {
    for (const auto& [low, high] : SuccessRanges)
      if (Status >= low && Status <= high) return true;
    return false;
  }
};

// Every live appender, so that the unit's end (also at a process exit that stopped nothing)
// sends the batches that wait. Trivially destroyed, so they still work after the module's
// other statics are gone.
std::mutex THttpAppender::FLiveMutex;
THttpAppender* THttpAppender::FLive = nullptr;

THttpAppender::THttpAppender()
    : FSettings(std::make_shared<const TSettings>(this)),
      FRequestHeaders(NewObject<TCollection>(TRequestHeaderItem::StaticClass())) {
  std::lock_guard guard(FLiveMutex);
  FNextLive = FLive;
  if (FLive) FLive->FPrevLive = this;
  FLive = this;
}

void THttpAppender::FlushAll() {
  std::lock_guard guard(FLiveMutex);
  for (THttpAppender* a = FLive; a; a = a->FNextLive) {
    try {
      a->Flush();
    } catch (...) {
      // discarded on purpose: the module is ending
    }
  }
}

THttpAppender::~THttpAppender() {
  {
    std::lock_guard guard(FLiveMutex);
    (FPrevLive ? FPrevLive->FNextLive : FLive) = FNextLive;
    if (FNextLive) FNextLive->FPrevLive = FPrevLive;
  }
  // The pool's wait goes first, so no callback runs while the tail is sent here.
  FStopping = true;
  FBatchEvent.SetEvent();
  if (FPool) {
    try {
      FPool->UnregisterWait(MakeMethod<TWaitCallbackProc>(&BatchTimer, this));
    } catch (...) {
      // discarded on purpose: a stopping host may refuse; its stop withdrew the wait
    }
    FPool = nullptr;
  }
  if (FBatchCount > 0) SendBatch(Settings(), false);
  FinishSend();
  try {
    DrainAtEnd();
  } catch (...) {
    // discarded on purpose: what is left stays in the spool for the next process
  }
  FRequestHeaders->Free();
  FRequest.reset();
}

TClass THttpAppender::StaticClass() {
  using T = THttpAppender;
  static const TClassInfo info =
      TClassBuilder<T>("THttpAppender", TAbstractAppender::StaticClass(),
                       "Kalmora_Log_HttpAppender")
          .Creatable()
          .Implements<IAppenderKeeper>()
          .Property("EncodingType", &T::GetEncodingType, &T::SetEncodingType)
          .Property("URL", &T::GetURL, &T::SetURL)
          .Property("Timeout", &T::GetTimeout, &T::SetTimeout)
          .Property("RequestHeaders", &T::GetRequestHeaders, nullptr)
          .Property("SuccessStatusCodes", &T::GetSuccessStatusCodes, &T::SetSuccessStatusCodes)
          .Property("BatchSize", &T::GetBatchSize, &T::SetBatchSize)
          .Property("BatchWait", &T::GetBatchWait, &T::SetBatchWait)
          .Property("SpoolDirectory", &T::GetSpoolDirectory, &T::SetSpoolDirectory)
          .Property("SpoolLimit", &T::GetSpoolLimit, &T::SetSpoolLimit)
          .Property("SpoolDropped", &T::GetSpoolDropped, nullptr)
          .Property("SpoolRefused", &T::GetSpoolRefused, nullptr)
          .Build();
  return &info;
}

THttpAppender::TSettingsPtr THttpAppender::Settings() const {
  std::lock_guard guard(FSettingsMutex);
  return FSettings;
}

template <class F>
void THttpAppender::ChangeSettings(F&& Change) {
  std::lock_guard guard(FSettingsMutex);
  auto next = std::make_shared<TSettings>(*FSettings);
  if (Change(*next)) FSettings = std::move(next);
}

THttpAppender::TEncodingType THttpAppender::GetEncodingType() const {
  return Settings()->EncodingType;
}

void THttpAppender::SetEncodingType(TEncodingType Value) {
  ChangeSettings([&](TSettings& S) { return std::exchange(S.EncodingType, Value) != Value; });
}

std::string THttpAppender::GetURL() const {
  return Settings()->URL;
}

void THttpAppender::SetURL(const std::string& Value) {
  ChangeSettings([&](TSettings& S) {
    S.URL = Value;
    return true;
  });
}

uint32_t THttpAppender::GetTimeout() const {
  return Settings()->Timeout;
}

void THttpAppender::SetTimeout(uint32_t Value) {
  ChangeSettings([&](TSettings& S) {
    if (Value == S.Timeout) return false;
    S.Timeout = Value;
    S.WaitSeconds = WaitSecondsFor(Value);
    return true;
  });
}

int32_t THttpAppender::WaitSeconds() const {
  return Settings()->WaitSeconds;
}

std::string THttpAppender::GetSuccessStatusCodes() const {
  return Settings()->SuccessStatusCodes;
}

void THttpAppender::SetSuccessStatusCodes(const std::string& Value) {
  std::vector<TStatusRange> ranges = ParseStatusCodes(Value);
  ChangeSettings([&](TSettings& S) {
    S.SuccessStatusCodes = Value;
    S.SuccessRanges = std::move(ranges);
    return true;
  });
}

uint32_t THttpAppender::GetBatchSize() const {
  return Settings()->BatchSize;
}

void THttpAppender::SetBatchSize(uint32_t Value) {
  if (Value < 1) throw EConvertError("BatchSize must be at least 1");
  ChangeSettings([&](TSettings& S) { return std::exchange(S.BatchSize, Value) != Value; });
}

uint32_t THttpAppender::GetBatchWait() const {
  return Settings()->BatchWait;
}

void THttpAppender::SetBatchWait(uint32_t Value) {
  ChangeSettings([&](TSettings& S) { return std::exchange(S.BatchWait, Value) != Value; });
  FBatchEvent.SetEvent();  // a waiting batch is measured against the new wait
}

std::string THttpAppender::GetSpoolDirectory() const {
  return Settings()->SpoolDirectory;
}

void THttpAppender::SetSpoolDirectory(const std::string& Value) {
  std::shared_ptr<TSpoolSlot> slot;
  if (!Value.empty()) {
    slot = std::make_shared<TSpoolSlot>();
    slot->Directory = Value;
  }
  std::shared_ptr<TSpoolSlot> old;
  ChangeSettings([&](TSettings& S) {
    if (S.SpoolDirectory == Value) return false;
    S.SpoolDirectory = Value;
    old = std::exchange(S.SpoolSlot, slot);
    return true;
  });
  // Records it dropped stay counted; what it holds waits there for the directory's next user.
  if (THttpSpool* spool = old ? old->Opened.load() : nullptr)
    FSpoolDroppedBefore += spool->Dropped();
}

int64_t THttpAppender::GetSpoolLimit() const {
  return Settings()->SpoolLimit;
}

void THttpAppender::SetSpoolLimit(int64_t Value) {
  if (Value < 1) throw EConvertError("SpoolLimit must be at least 1 byte");
  ChangeSettings([&](TSettings& S) { return std::exchange(S.SpoolLimit, Value) != Value; });
}

int64_t THttpAppender::GetSpoolDropped() const {
  TSettingsPtr s = Settings();
  THttpSpool* spool = s->SpoolSlot ? s->SpoolSlot->Opened.load() : nullptr;
  return FSpoolDroppedBefore.load() + (spool ? spool->Dropped() : 0);
}

int64_t THttpAppender::GetSpoolRefused() const {
  return FSpoolRefused.load();
}

bool THttpAppender::KeepsPastDeadline() {
  return HasSpool();
}

bool THttpAppender::HasSpool() const {
  return Settings()->Spool() != nullptr;
}

uint64_t THttpAppender::SpooledRequests() const {
  THttpSpool* spool = Settings()->Spool();
  return spool ? spool->Entries() : 0;
}

void THttpAppender::InternalDoAppend(ILogData* LogData) {
  TSettingsPtr s = Settings();
  // A batch left by a smaller BatchSize, or one whose time is up while no pool keeps time.
  if (FBatchCount > 0 && (FBatchCount >= s->BatchSize || BatchIsDue(*s))) SendBatch(s, false);
  if (FInFlight && (++FPolls & 31) == 0) FRequest->Poll();  // keeps its transfer moving
  THttpSpool* spool = s->Spool();
  if (spool && !FPool && !spool->Empty()) {
    StartBatchTimer();  // the pool's wait probes; without a pool, this record does
    if (!FPool) DrainSpool(s, kSpooledPerRecord);
  }
  if (IsPaused() && !spool) return;
  std::string contentType;
  std::optional<TRenderedText> rendered;
  try {
    // One look at the layout gives the text and its content type, whatever is set meanwhile.
    // A batch goes with its first record's content type.
    rendered.emplace(*this, LogData,
                     s->BatchSize <= 1 || FBatchCount == 0 ? &contentType : nullptr);
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    return CountFailure();  // the record is lost, the caller learns nothing
  }
  // Rendered apart from the batch: a layout that logs into this appender adds its record whole.
  const std::string& text = rendered->Text();
  if (text.empty() || s->URL.empty()) return;
  if (s->BatchSize <= 1) return Send(*s, text, contentType, 1, false);
  FBatch += text;
  if (text.back() != '\n') FBatch += '\n';  // a layout's record separator may end it already
  if (++FBatchCount == 1) {
    // Made now, not at a send from the unit's end: libcurl and its TLS library must start
    // while the process runs, or their own ends fail.
    if (!FRequest) FRequest = CoWinHttpRequest::Create();
    FBatchContentType = std::move(contentType);
    FBatchStart = GetTickCount();
    StartBatchTimer();
    FBatchEvent.SetEvent();  // the pool's wait starts counting from this record
  }
  // A full batch is sent while the next records are rendered.
  if (FBatchCount >= s->BatchSize || FBatch.size() >= kMaxBatchBytes) SendBatch(s, true);
}

bool THttpAppender::IsPaused() const {
  uint32_t start = FPauseStart.load();
  return start != 0 && uint32_t(GetTickCount() - start) <= kPauseMilliseconds;
}

void THttpAppender::StartPost(const TSettings& S, const std::string& Body,
                              const std::string& ContentType, bool Deferred) {
  if (!FRequest) FRequest = CoWinHttpRequest::Create();
  StartPostOn(*FRequest, S, Body, ContentType, Deferred);
}

void THttpAppender::StartPostOn(TWinHttpRequest& Request, const TSettings& S,
                                const std::string& Body, const std::string& ContentType,
                                bool Deferred) {
  Request.SetProxy(HTTPREQUEST_PROXYSETTING_DIRECT);
  Request.Open("POST", S.URL, true);
  if (!ContentType.empty()) Request.SetRequestHeader("Content-type", ContentType);
  Request.Send(Body);
  if (Deferred) Request.Start();
}

int32_t THttpAppender::AwaitStatus(TWinHttpRequest& Request, const TSettings& S) {
  if (!Request.WaitForResponse(S.WaitSeconds)) {
    Request.Abort();
    return 0;
  }
  return Request.Status();
}

template <class F>
void THttpAppender::CountOutcome(const TSettings& S, const TRequestBody& Request, F&& Post) {
  int32_t status = 0;
  try {
    status = Post();
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    // counted below and discarded: the records are lost (or spooled), the caller learns nothing
  }
  if (S.IsSuccess(status)) return CountSuccess();
  if (S.Spool() && RefusedForGood(status)) {
    FSpoolRefused += Request.Records;
    return CountSuccess();  // the collector is there; a retry would be refused again
  }
  if (S.Spool()) SpoolAppend(S, Request);
  CountFailure();
}

bool THttpAppender::RefusedForGood(int32_t Status) {
  return Status >= 400 && Status <= 499 && Status != 408 && Status != 429;
}

bool THttpAppender::Spooled(const TSettings& S, const TRequestBody& Request) {
  if (!S.Spool() || S.URL.empty()) return false;
  if (!IsPaused() && !DrainDeadlinePassed() && S.Spool()->Empty()) return false;
  SpoolAppend(S, Request);
  return true;
}

void THttpAppender::SpoolAppend(const TSettings& S, const TRequestBody& Request) {
  bool first = S.Spool()->Empty();
  S.Spool()->Append({Request.ContentType, Request.Body, Request.Records}, S.SpoolLimit);
  if (!first) return;
  StartBatchTimer();  // the pool's wait probes
  FProbeInterval = kFirstProbeMilliseconds;
  FNextProbe = GetTickCount() + kFirstProbeMilliseconds;
}

// On the pool's wait, or on the appending thread without a pool.
// A spool that this appender opened (never one it would open now: a configuration that is only
// checked sends nothing), unless the host's stop deadline has passed.
void THttpAppender::DrainAtEnd() {
  TSettingsPtr s = Settings();
  if (!s->SpoolSlot || !s->SpoolSlot->Opened.load() || DrainDeadlinePassed()) return;
  FNextProbe = GetTickCount();
  DrainSpool(s, UINT32_MAX, true);
}

void THttpAppender::DrainSpool(const TSettingsPtr& S, uint32_t MaxRequests, bool AtEnd) {
  std::unique_lock drain(FDrainMutex, std::try_to_lock);
  if (!drain || !S->Spool() || S->URL.empty()) return;
  if (S->Spool()->Empty() || int32_t(GetTickCount() - FNextProbe.load()) < 0) return;
  THttpSpool::TEntry entry;
  auto goOn = [&] { return AtEnd ? !DrainDeadlinePassed() : !FStopping; };
  for (uint32_t sent = 0; sent < MaxRequests && goOn() && S->Spool()->Front(entry); ++sent) {
    int32_t status = 0;
    try {
      if (!FSpoolRequest) FSpoolRequest = CoWinHttpRequest::Create();
      StartPostOn(*FSpoolRequest, *S, entry.Body, entry.ContentType, false);
      status = AwaitStatus(*FSpoolRequest, *S);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // a failed probe: tried again later
    }
    if (!S->IsSuccess(status) && !RefusedForGood(status)) {
      uint32_t interval = std::min(FProbeInterval.load() * 2, kLastProbeMilliseconds);
      FProbeInterval = interval;
      FNextProbe = GetTickCount() + interval;
      return;
    }
    if (!S->IsSuccess(status)) FSpoolRefused += entry.Records;
    S->Spool()->PopFront();
    FProbeInterval = kFirstProbeMilliseconds;
    CountSuccess();
  }
}

void THttpAppender::Send(const TSettings& S, const std::string& Body,
                         const std::string& ContentType, uint32_t Records, bool Deferred) {
  FinishSend();
  const TRequestBody request{Body, ContentType, Records};
  if (Spooled(S, request)) return;
  if (Deferred) {
    try {
      StartPost(S, Body, ContentType, true);
      FInFlight = std::make_shared<const TSettings>(S);
      if (S.Spool()) {
        FInFlightBody = Body;
        FInFlightContentType = ContentType;
        FInFlightRecords = Records;
      }
      return;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (S.Spool()) SpoolAppend(S, request);
      return CountFailure();
    }
  }
  CountOutcome(S, request, [&] {
    StartPost(S, Body, ContentType, false);
    return AwaitStatus(*FRequest, S);
  });
}

void THttpAppender::FinishSend() {
  SettleHandOff();
  if (!FInFlight) return;
  TSettingsPtr s = std::move(FInFlight);
  std::string body = std::move(FInFlightBody);
  FInFlightBody.clear();
  CountOutcome(*s, TRequestBody{body, FInFlightContentType, FInFlightRecords},
               [&] { return AwaitStatus(*FRequest, *s); });
}

void THttpAppender::SendBatch(const TSettingsPtr& S, bool Deferred) {
  if (Deferred && HandOff(S)) return;
  FinishSend();  // its outcome may start a pause
  // Records that waited through the start of a pause, or for a URL since cleared, are dropped
  // as a record arriving then would be (with a spool, the pause spools them).
  if ((S->Spool() || !IsPaused()) && !S->URL.empty())
    Send(*S, FBatch, FBatchContentType, FBatchCount, Deferred);
  FBatch.clear();
  FBatchCount = 0;
}

bool THttpAppender::HandOff(const TSettingsPtr& S) {
  if (!FPool) return false;
  FinishSend();  // also a request started before the pool's wait was there
  return PassOn(S);
}

bool THttpAppender::PassOn(const TSettingsPtr& S) {
  size_t size = FBatch.size();
  if (S->Spool()) {
    {
      std::lock_guard guard(FHandOffMutex);
      if (FReady.Settings || FHandOffSending) return false;
    }
    // Nothing is on its way now: behind what the spool holds, the batch keeps its order.
    if (Spooled(*S, TRequestBody{FBatch, FBatchContentType, FBatchCount})) {
      FBatch.clear();
      FBatchCount = 0;
      return true;
    }
  }
  {
    std::lock_guard guard(FHandOffMutex);
    if (FReady.Settings || FHandOffSending) return false;
    FReady.Body.swap(FBatch);
    FBatch.swap(FSpare);  // the buffer of the batch sent before, with its room
    FReady.ContentType = FBatchContentType;
    FReady.Records = FBatchCount;
    FReady.Settings = S;
  }
  FBatch.clear();
  FBatch.reserve(size);  // the next batch is about as long
  FBatchCount = 0;
  FBatchEvent.SetEvent();
  return true;
}

void THttpAppender::SettleHandOff() {
  TReadyBatch batch;
  {
    std::unique_lock lock(FHandOffMutex);
    FHandOffDone.wait(lock, [this] { return !FHandOffSending; });
    if (!FReady.Settings) return;
    batch = std::exchange(FReady, TReadyBatch());
  }
  PostBatch(batch);  // the pool's wait did not take it in time: sent here, in its order
}

// On the pool's wait.
void THttpAppender::SendHandedOff() {
  TReadyBatch batch;
  {
    std::lock_guard guard(FHandOffMutex);
    if (!FReady.Settings) return;
    batch = std::exchange(FReady, TReadyBatch());
    FHandOffSending = true;
  }
  struct TDone {
    THttpAppender* Self;
    std::string& Body;
    ~TDone() {
      std::lock_guard guard(Self->FHandOffMutex);
      Self->FSpare = std::move(Body);
      Self->FHandOffSending = false;
      Self->FHandOffDone.notify_all();
    }
  } done{this, batch.Body};
  PostBatch(batch);
}

void THttpAppender::PostBatch(const TReadyBatch& Batch) {
  const TSettings& s = *Batch.Settings;
  const TRequestBody request{Batch.Body, Batch.ContentType, Batch.Records};
  if (s.URL.empty() || Spooled(s, request) || IsPaused()) return;
  CountOutcome(s, request, [&] {
    StartPost(s, Batch.Body, Batch.ContentType, false);
    return AwaitStatus(*FRequest, s);
  });
}

void THttpAppender::Flush() {
  TKMLockGuard guard(*this);
  if (FBatchCount > 0) SendBatch(Settings(), false);
  FinishSend();
}

bool THttpAppender::BatchIsDue(const TSettings& S) const {
  return S.BatchWait != 0 && uint32_t(GetTickCount() - FBatchStart) >= S.BatchWait;
}

void THttpAppender::StartBatchTimer() {
  if (FPool || FStopping) return;
  try {
    TIntfPtr<IThreadPool> pool = GetThreadPool();
    if (!pool) return;  // without a host, the next record or destruction sends a due batch
    pool->RegisterWait(MakeMethod<TWaitCallbackProc>(&BatchTimer, this), &FBatchEvent, 1000, 0, 0);
    FPool = std::move(pool);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // a refusing pool leaves the next batch to try again
  }
}

// On a pool thread: woken when a batch starts or is handed over (and every second); sends what
// was handed over, waits out the waiting batch's time, cut short by a new batch or by
// destruction, and sends it when due.
void THttpAppender::BatchTimer(void* Self, void*, THandle, uint32_t, bool& Stop) {
  auto* self = static_cast<THttpAppender*>(Self);
  for (;;) {
    self->SendHandedOff();
    Stop = self->FStopping.load();
    if (Stop) return;
    try {
      self->DrainSpool(self->Settings(), UINT32_MAX);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // nothing leaves a pool callback; the next call probes again
    }
    uint32_t remaining = 0;
    try {
      TKMLockGuard guard(*self);
      if (self->FBatchCount == 0) return;
      TSettingsPtr s = self->Settings();
      if (s->BatchWait == 0) return;  // sent when full, or at destruction
      uint32_t age = GetTickCount() - self->FBatchStart;
      // A due batch is sent at the top; one handed over meanwhile goes first, and one that
      // another call of this wait still sends is waited for without spinning.
      if (age >= s->BatchWait && self->PassOn(s)) continue;
      remaining = age >= s->BatchWait ? 1 : s->BatchWait - age;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return;  // nothing leaves a pool callback
    }
    self->FBatchEvent.WaitFor(remaining);
  }
}

void THttpAppender::CountSuccess() {
  std::lock_guard guard(FCountMutex);
  FFailureCount = 0;
  FPauseStart = 0;
}

void THttpAppender::CountFailure() {
  std::lock_guard guard(FCountMutex);
  if (++FFailureCount > kFailuresBeforePause) {
    FFailureCount = 0;
    FPauseStart = GetTickCount();
  }
}
