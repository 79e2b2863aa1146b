#include "log/appenders/Kalmora_Log_HttpAppender.h"

#include <cxxabi.h>

#include "application/Kalmora_Application_ModuleInitializer.h"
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

void Finalization() {}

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

THttpAppender::THttpAppender()
    : FRequestHeaders(NewObject<TCollection>(TRequestHeaderItem::StaticClass())) {}

THttpAppender::~THttpAppender() {
  FRequestHeaders->Free();
  FRequest.reset();
}

TClass THttpAppender::StaticClass() {
  using T = THttpAppender;
  static const TClassInfo info = TClassBuilder<T>("THttpAppender", TAbstractAppender::StaticClass(),
                                                  "Kalmora_Log_HttpAppender")
                                     .Creatable()
                                     .Property("EncodingType", &T::FEncodingType, &T::FEncodingType)
                                     .Property("URL", &T::FURL, &T::FURL)
                                     .Property("Timeout", &T::GetTimeout, &T::SetTimeout)
                                     .Property("RequestHeaders", &T::GetRequestHeaders, nullptr)
                                     .Build();
  return &info;
}

void THttpAppender::SetTimeout(uint32_t Value) {
  if (Value == FTimeout) return;
  FTimeout = Value;
  FWaitSeconds = WaitSecondsFor(Value);
}

void THttpAppender::InternalDoAppend(ILogData* LogData) {
  if (IsPaused()) return;
  bool succeeded = false;
  try {
    std::string text = RenderText(LogData);
    if (text.empty() || FURL.empty()) return;
    succeeded = Post(text);
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    // counted below and discarded: the record is lost, the caller learns nothing
  }
  if (succeeded)
    CountSuccess();
  else
    CountFailure();
}

bool THttpAppender::IsPaused() const {
  return FPauseStart != 0 && uint32_t(GetTickCount() - FPauseStart) <= kPauseMilliseconds;
}

bool THttpAppender::Post(const std::string& Text) {
  if (!FRequest) FRequest = CoWinHttpRequest::Create();
  FRequest->SetProxy(HTTPREQUEST_PROXYSETTING_DIRECT);
  FRequest->Open("POST", FURL, true);
  if (TIntfPtr<ILayout> layout = GetLayout()) {
    std::string contentType = layout->GetContentType();
    if (!contentType.empty()) FRequest->SetRequestHeader("Content-type", contentType);
  }
  FRequest->Send(Text);
  if (!FRequest->WaitForResponse(FWaitSeconds)) {
    FRequest->Abort();
    return false;
  }
  return FRequest->Status() == 200;
}

void THttpAppender::CountSuccess() {
  FFailureCount = 0;
  FPauseStart = 0;
}

void THttpAppender::CountFailure() {
  if (++FFailureCount > kFailuresBeforePause) {
    FFailureCount = 0;
    FPauseStart = GetTickCount();
  }
}
