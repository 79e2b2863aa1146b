// Kalmora_Net_WinHttpRequest: the HTTP request object that the HTTP appender drives, with the
// operations of the Windows scriptable request component, on libcurl. One object keeps one
// transfer handle, so its connection is reused from one send to the next.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/RtlSysUtils.h"

// Raised by every failing operation of the request object.
class EWinHttpRequestError : public TExceptionClass<EWinHttpRequestError, Exception> {
 public:
  using TExceptionClass<EWinHttpRequestError, Exception>::TExceptionClass;
  static TClass StaticClass();
};

// Proxy settings of SetProxy.
constexpr int32_t HTTPREQUEST_PROXYSETTING_DEFAULT = 0;
constexpr int32_t HTTPREQUEST_PROXYSETTING_PRECONFIG = 0;
constexpr int32_t HTTPREQUEST_PROXYSETTING_DIRECT = 1;
constexpr int32_t HTTPREQUEST_PROXYSETTING_PROXY = 2;

// Threading: one thread at a time per object (the appender's lock sees to it). An
// asynchronous Send only hands the body over; the transfer runs inside WaitForResponse on the
// waiting thread, bounded by its wait, so no thread of our own is started. Connecting counts
// against the wait too. Proxies, including those of the environment, are never used unless
// SetProxy names one; redirects are never followed; only http and https are spoken; server
// certificates are verified.
class TWinHttpRequest final {
 public:
  TWinHttpRequest();
  ~TWinHttpRequest();
  TWinHttpRequest(const TWinHttpRequest&) = delete;
  TWinHttpRequest& operator=(const TWinHttpRequest&) = delete;

  // DEFAULT/PRECONFIG and DIRECT connect directly; PROXY uses ProxyServer (host[:port]).
  void SetProxy(int32_t ProxySetting, const std::string& ProxyServer = std::string(),
                const std::string& BypassList = std::string());
  // Starts a new request; raises for a method that is not a token or a URL that is not
  // http or https.
  void Open(const std::string& Method, const std::string& Url, bool Async = false);
  // Replaces a header of the same name (ASCII case ignored); raises for line breaks.
  void SetRequestHeader(const std::string& Header, const std::string& Value);
  // Body: text in the system code page, sent as UTF-8 (invalid bytes become U+FFFD). A
  // synchronous request is carried out here, an asynchronous one in WaitForResponse.
  void Send(const std::string& Body = std::string());
  // Seconds, -1 for no limit. False when the response did not arrive in time (the transfer is
  // then already cancelled); raises when the transfer failed otherwise.
  bool WaitForResponse(int32_t TimeoutSeconds = -1);
  void Abort();
  // Beyond the component: starts an asynchronous request's transfer now, so that it proceeds
  // while the caller does other work (call Poll now and then); WaitForResponse then waits for
  // the rest. Its failures are raised by WaitForResponse.
  void Start();
  bool Poll();  // moves a started transfer on without waiting; true once it has finished
  // The status code of the response; raises when no response has arrived.
  int32_t Status() const;

 private:
  enum TState : uint8_t { rsIdle, rsOpened, rsSent, rsRunning, rsTimedOut, rsFailed, rsDone };
  void ApplyOptions(long TimeoutMs);  // sets up the handle only where the request changed
  void ApplyRequest(bool Get);
  void Perform(long TimeoutMs);
  void AwaitRunning(int32_t TimeoutSeconds);

  struct TCurl;
  std::unique_ptr<TCurl> FCurl;
  TState FState = rsIdle;
  bool FAsync = false;
  int32_t FProxySetting = HTTPREQUEST_PROXYSETTING_DEFAULT;
  std::string FProxyServer;
  std::string FBypassList;
  std::string FMethod;
  std::string FOpenedUrl;  // as given to Open
  std::string FUrl;        // as sent: UTF-8
  std::vector<std::pair<std::string, std::string>> FHeaders;
  std::string FBody;
  int32_t FStatus = 0;
  std::string FError;  // of a started transfer that failed
};

// The creator of request objects, as the component's class is named.
struct CoWinHttpRequest {
  static std::unique_ptr<TWinHttpRequest> Create();
};
