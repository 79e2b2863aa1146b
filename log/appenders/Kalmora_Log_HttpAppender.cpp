#include "log/appenders/Kalmora_Log_HttpAppender.h"

#include <cxxabi.h>

#include <optional>
#include <utility>
#include <vector>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LoggerImpl.h"
#include "platform/rtl/RtlOS.h"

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

struct THttpAppender::TSettings {
  TEncodingType EncodingType = Kalmora_Log_HttpAppender::etUTF8;
  std::string URL;
  uint32_t Timeout = 1000;
  int32_t WaitSeconds = 1;
  std::string SuccessStatusCodes = "200";
  std::vector<TStatusRange> SuccessRanges{{200, 200}};
  uint32_t BatchSize = 1;
  uint32_t BatchWait = 200;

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
    : FSettings(std::make_shared<const TSettings>()),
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
  FRequestHeaders->Free();
  FRequest.reset();
}

TClass THttpAppender::StaticClass() {
  using T = THttpAppender;
  static const TClassInfo info =
      TClassBuilder<T>("THttpAppender", TAbstractAppender::StaticClass(),
                       "Kalmora_Log_HttpAppender")
          .Creatable()
          .Property("EncodingType", &T::GetEncodingType, &T::SetEncodingType)
          .Property("URL", &T::GetURL, &T::SetURL)
          .Property("Timeout", &T::GetTimeout, &T::SetTimeout)
          .Property("RequestHeaders", &T::GetRequestHeaders, nullptr)
          .Property("SuccessStatusCodes", &T::GetSuccessStatusCodes, &T::SetSuccessStatusCodes)
          .Property("BatchSize", &T::GetBatchSize, &T::SetBatchSize)
          .Property("BatchWait", &T::GetBatchWait, &T::SetBatchWait)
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

void THttpAppender::InternalDoAppend(ILogData* LogData) {
  TSettingsPtr s = Settings();
  // A batch left by a smaller BatchSize, or one whose time is up while no pool keeps time.
  if (FBatchCount > 0 && (FBatchCount >= s->BatchSize || BatchIsDue(*s))) SendBatch(s, false);
  if (FInFlight && (++FPolls & 31) == 0) FRequest->Poll();  // keeps its transfer moving
  if (IsPaused()) return;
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
  if (s->BatchSize <= 1) return Send(*s, text, contentType, false);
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
  FRequest->SetProxy(HTTPREQUEST_PROXYSETTING_DIRECT);
  FRequest->Open("POST", S.URL, true);
  if (!ContentType.empty()) FRequest->SetRequestHeader("Content-type", ContentType);
  FRequest->Send(Body);
  if (Deferred) FRequest->Start();
}

bool THttpAppender::AwaitPost(const TSettings& S) {
  if (!FRequest->WaitForResponse(S.WaitSeconds)) {
    FRequest->Abort();
    return false;
  }
  return S.IsSuccess(FRequest->Status());
}

template <class F>
void THttpAppender::CountOutcome(F&& Request) {
  bool succeeded = false;
  try {
    succeeded = Request();
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    // counted below and discarded: the records are lost, the caller learns nothing
  }
  if (succeeded)
    CountSuccess();
  else
    CountFailure();
}

void THttpAppender::Send(const TSettings& S, const std::string& Body,
                         const std::string& ContentType, bool Deferred) {
  FinishSend();
  if (Deferred) {
    try {
      StartPost(S, Body, ContentType, true);
      FInFlight = std::make_shared<const TSettings>(S);
      return;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return CountFailure();
    }
  }
  CountOutcome([&] {
    StartPost(S, Body, ContentType, false);
    return AwaitPost(S);
  });
}

void THttpAppender::FinishSend() {
  SettleHandOff();
  if (!FInFlight) return;
  TSettingsPtr s = std::move(FInFlight);
  CountOutcome([&] { return AwaitPost(*s); });
}

void THttpAppender::SendBatch(const TSettingsPtr& S, bool Deferred) {
  if (Deferred && HandOff(S)) return;
  FinishSend();  // its outcome may start a pause
  // Records that waited through the start of a pause, or for a URL since cleared, are dropped
  // as a record arriving then would be.
  if (!IsPaused() && !S->URL.empty()) Send(*S, FBatch, FBatchContentType, Deferred);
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
  {
    std::lock_guard guard(FHandOffMutex);
    if (FReady.Settings || FHandOffSending) return false;
    FReady.Body.swap(FBatch);
    FBatch.swap(FSpare);  // the buffer of the batch sent before, with its room
    FReady.ContentType = FBatchContentType;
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
  if (IsPaused() || s.URL.empty()) return;
  CountOutcome([&] {
    StartPost(s, Batch.Body, Batch.ContentType, false);
    return AwaitPost(s);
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
