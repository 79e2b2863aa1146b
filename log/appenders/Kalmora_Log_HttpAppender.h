// Kalmora_Log_HttpAppender: posts every record to an HTTP endpoint, one request per record,
// through one request object that the appender owns; it pauses after repeated failures.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "log/appenders/Kalmora_Log_AbstractAppender.h"
#include "net/Kalmora_Net_WinHttpRequest.h"
#include "platform/rtl/RtlClasses.h"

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

// Threading: InternalDoAppend runs under the appender's lock, so one record at a time goes
// through the request object, and the appending thread waits up to the wait seconds for it.
// Nothing escapes InternalDoAppend: every error is one failed send. The fourth failure in a
// row pauses sending for five minutes, during which records are dropped without a request;
// only status 200 counts as success.
class THttpAppender final : public TClassOf<THttpAppender, TAbstractAppender> {
 public:
  using TEncodingType = Kalmora_Log_HttpAppender::TEncodingType;
  static constexpr uint32_t kPauseMilliseconds = 300000;
  static constexpr int32_t kFailuresBeforePause = 3;

  THttpAppender();
  ~THttpAppender() override;
  static TClass StaticClass();

  // Published properties, in declaration order.
  TEncodingType GetEncodingType() const { return FEncodingType; }  // stored only
  void SetEncodingType(TEncodingType Value) { FEncodingType = Value; }
  const std::string& GetURL() const { return FURL; }
  void SetURL(std::string Value) { FURL = std::move(Value); }
  uint32_t GetTimeout() const { return FTimeout; }
  // Milliseconds; the wait is whole seconds (halves to even, at least 1), 0 waits forever.
  void SetTimeout(uint32_t Value);
  TCollection* GetRequestHeaders() const { return FRequestHeaders; }  // stored only

  // State, for inspection.
  int32_t WaitSeconds() const { return FWaitSeconds; }
  int32_t FailureCount() const { return FFailureCount; }
  uint32_t PauseStart() const { return FPauseStart; }  // tick count; 0: not paused

 protected:
  void InternalDoAppend(ILogData* LogData) override;

 private:
  bool IsPaused() const;
  bool Post(const std::string& Text);  // true exactly on status 200
  void CountSuccess();
  void CountFailure();

  TEncodingType FEncodingType = Kalmora_Log_HttpAppender::etUTF8;
  std::string FURL;
  uint32_t FTimeout = 1000;
  TCollection* FRequestHeaders;
  std::unique_ptr<TWinHttpRequest> FRequest;  // created on the first send
  int32_t FWaitSeconds = 1;
  int32_t FFailureCount = 0;
  uint32_t FPauseStart = 0;
};
