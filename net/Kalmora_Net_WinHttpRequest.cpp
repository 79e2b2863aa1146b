/*
 * Carries HTTP requests, one at a time, over a libcurl easy handle that is kept between them.
 * FState holds the order Open, SetRequestHeader, Send: setting a header, sending, starting or
 * reading the status out of turn raises. A synchronous Send transfers at once through Perform; an
 * asynchronous one is transferred inside WaitForResponse, or by Start and Poll on a multi handle,
 * with AwaitRunning waiting for the rest. Both ways set up the handle through ApplyOptions and
 * leave the status code in FStatus.
 */
#include "net/Kalmora_Net_WinHttpRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>

#include "platform/rtl/RtlEncoding.h"
#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlSystem.h"
#include "platform/rtl/RtlTypInfo.h"

namespace {

[[noreturn]] void RaiseRequestError(const std::string& Msg) {
  throw EWinHttpRequestError(Msg);
}

void GlobalInit() {
  static std::once_flag once;
  // When the callable throws, the flag stays unset, so the next constructor tries the
  // initialisation again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      RaiseRequestError("The HTTP client library could not be initialised");
    // Initialised once and never cleaned up (that is not safe while other code may use it),
    // so it stays when the module goes; so do its libraries, whose thread-locals live threads
    // still point at.
    PinModuleOfAddress(reinterpret_cast<const void*>(&curl_global_init));
  });
}

bool IsTokenChar(char C) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  // Visible ASCII only, 33 to 126: a byte above 127 fails whether char is signed (negative) or
  // unsigned.
  return C > 32 && C < 127 && kSeparators.find(C) == std::string_view::npos;
}

bool IsToken(std::string_view S) {
  if (S.empty()) return false;
  for (char c : S)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool HasLineBreakOrNul(std::string_view S) {
  // The length 3 is given because a view made from the bare literal would end before its NUL. A
  // NUL matters since libcurl gets these texts as C strings and would cut them there.
  return S.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool HasHttpScheme(std::string_view Url) {
  size_t colon = Url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = Url.substr(0, colon);
  return SameText(scheme, "http") || SameText(scheme, "https");
}

// The response body is not wanted; it is read and dropped so the connection stays usable.
size_t DiscardBody(char*, size_t Size, size_t Count, void*) noexcept {
  // libcurl takes a result other than the full byte count as a write error and would fail the
  // transfer.
  return Size * Count;
}

}  // namespace

TClass EWinHttpRequestError::StaticClass() {
  static const TClassInfo info{
      "EWinHttpRequestError", Exception::StaticClass(), "", nullptr, {}, {}, {}};
  return &info;
}

struct TWinHttpRequest::TCurl {
  CURL* Handle = nullptr;
  curl_slist* Headers = nullptr;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
  // What the handle was last set up for; a send that matches sets only its body.
  bool Applied = false;
  bool Get = false;
  // -1 marks the timeout as not set: the callers pass 0 or more, so the next ApplyOptions always
  // finds a difference and sets it.
  long TimeoutMs = -1;
  std::string Method, Url, ProxyServer, BypassList;
  std::vector<std::pair<std::string, std::string>> RequestHeaders;
  // A transfer started ahead of its wait runs in a multi handle of its own.
  CURLM* Multi = nullptr;
  bool InMulti = false;
  ~TCurl() {
    // The easy handle must leave the multi handle before either is cleaned up, and the header list
    // must outlive the transfer that reads it.
    Detach();
    if (Multi) curl_multi_cleanup(Multi);
    curl_slist_free_all(Headers);
    if (Handle) curl_easy_cleanup(Handle);
  }
  void Detach() {  // cancels a running transfer; libcurl closes its connection
    if (InMulti) curl_multi_remove_handle(Multi, Handle);
    InMulti = false;
  }
  void FreeHeaders() {
    curl_slist_free_all(Headers);
    Headers = nullptr;
  }
  void AddHeader(const std::string& Line) {
    // On failure libcurl returns null and leaves the old list as it was; Headers still owns it, so
    // it is freed later.
    curl_slist* next = curl_slist_append(Headers, Line.c_str());
    if (!next) throw std::bad_alloc();
    Headers = next;
  }
};

TWinHttpRequest::TWinHttpRequest() : FCurl(std::make_unique<TCurl>()) {
  // Must come before curl_easy_init, which would otherwise run the global initialisation itself,
  // outside the once flag.
  GlobalInit();
  FCurl->Handle = curl_easy_init();
  if (!FCurl->Handle) RaiseRequestError("The HTTP request object could not be created");
}

// Defaulted here because the unique_ptr needs the complete TCurl to delete it.
TWinHttpRequest::~TWinHttpRequest() = default;

void TWinHttpRequest::SetProxy(int32_t ProxySetting, const std::string& ProxyServer,
                               const std::string& BypassList) {
  if (ProxySetting < HTTPREQUEST_PROXYSETTING_DEFAULT ||
      ProxySetting > HTTPREQUEST_PROXYSETTING_PROXY)
    RaiseRequestError("Invalid proxy setting");
  if (ProxySetting == HTTPREQUEST_PROXYSETTING_PROXY && ProxyServer.empty())
    RaiseRequestError("A proxy server is required");
  if (HasLineBreakOrNul(ProxyServer) || HasLineBreakOrNul(BypassList))
    RaiseRequestError("Invalid proxy server");
  // Assigned only after the checks, so a rejected call keeps the earlier settings. They outlast
  // Open, and the handle takes them up at the next send.
  FProxySetting = ProxySetting;
  FProxyServer = ProxySetting == HTTPREQUEST_PROXYSETTING_PROXY ? ProxyServer : std::string();
  FBypassList = ProxySetting == HTTPREQUEST_PROXYSETTING_PROXY ? BypassList : std::string();
}

void TWinHttpRequest::Open(const std::string& Method, const std::string& Url, bool Async) {
  // Comes before the checks, so a rejected method or URL leaves the object idle, not with the
  // previous request still running.
  Abort();
  if (!IsToken(Method)) RaiseRequestError("Invalid method: " + Method);
  if (!HasHttpScheme(Url) || HasLineBreakOrNul(Url))
    RaiseRequestError("Only http and https addresses are supported");
  FMethod = Method;
  if (Url != FOpenedUrl) {  // most sends go where the last one went
    FUrl = AnsiToUtf8(Url);
    // Set after the conversion: if that throws, the old pair still matches and the next Open
    // converts again.
    FOpenedUrl = Url;
  }
  FAsync = Async;
  FHeaders.clear();
  FBody.clear();
  FState = rsOpened;
}

void TWinHttpRequest::SetRequestHeader(const std::string& Header, const std::string& Value) {
  if (FState != rsOpened) RaiseRequestError("The request is not open");
  if (!IsToken(Header)) RaiseRequestError("Invalid header name: " + Header);
  if (HasLineBreakOrNul(Value)) RaiseRequestError("Invalid header value");
  for (auto& h : FHeaders)
    if (SameText(h.first, Header)) {
      h.second = Value;
      return;
    }
  FHeaders.emplace_back(Header, Value);
}

void TWinHttpRequest::Send(const std::string& Body) {
  if (FState != rsOpened) RaiseRequestError("The request is not open");
  FBody = AnsiToUtf8(Body);
  FState = rsSent;
  // 0 means no time limit for the transfer.
  if (!FAsync) Perform(0);
}

void TWinHttpRequest::Start() {
  if (FState != rsSent || !FAsync) RaiseRequestError("The request has not been sent");
  if (!FCurl->Multi && !(FCurl->Multi = curl_multi_init()))
    RaiseRequestError("The HTTP request object could not be created");
  FCurl->ErrorBuffer[0] = '\0';
  ApplyOptions(0);  // WaitForResponse keeps the wait
  if (curl_multi_add_handle(FCurl->Multi, FCurl->Handle) != CURLM_OK)
    RaiseRequestError("The HTTP request could not be started");
  FCurl->InMulti = true;
  FState = rsRunning;
  // The first step gets the transfer going. It may already finish or fail here; a failure is kept
  // in FError until WaitForResponse raises it.
  Poll();
}

bool TWinHttpRequest::Poll() {
  // With nothing running, an opened or sent request answers false, because its transfer is still
  // to come; the other states answer true.
  if (FState != rsRunning) return FState != rsSent && FState != rsOpened;
  int running = 0;
  curl_multi_perform(FCurl->Multi, &running);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(FCurl->Multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    // Copied before Detach, since removing the handle invalidates the message that m points at.
    CURLcode rc = m->data.result;
    FCurl->Detach();
    if (rc != CURLE_OK) {
      FError = FCurl->ErrorBuffer[0] ? FCurl->ErrorBuffer : curl_easy_strerror(rc);
      FState = rsFailed;
      return true;
    }
    long code = 0;
    curl_easy_getinfo(FCurl->Handle, CURLINFO_RESPONSE_CODE, &code);
    FStatus = int32_t(code);
    FState = rsDone;
    return true;
  }
  return false;
}

bool TWinHttpRequest::WaitForResponse(int32_t TimeoutSeconds) {
  if (TimeoutSeconds < -1) RaiseRequestError("Invalid wait");
  if (FState == rsRunning) AwaitRunning(TimeoutSeconds);
  if (FState == rsFailed) {
    // Back to idle first, so a failure is raised once and the request must be opened again.
    FState = rsIdle;
    RaiseRequestError("The HTTP request failed: " + FError);
  }
  if (FState == rsDone) return true;
  // Still running is possible only after a wait of 0, and the caller may wait again. A timed-out
  // request keeps answering false until Open or Abort.
  if (FState == rsTimedOut || FState == rsRunning) return false;
  if (FState != rsSent) RaiseRequestError("The request has not been sent");
  // The request stays sent, so a later, longer wait still carries it out.
  if (TimeoutSeconds == 0) return false;
  // -1 becomes 0, no limit; 5 becomes 5000 ms.
  Perform(TimeoutSeconds == -1 ? 0 : long(TimeoutSeconds) * 1000);
  return FState == rsDone;
}

void TWinHttpRequest::AwaitRunning(int32_t TimeoutSeconds) {
  using TClock = std::chrono::steady_clock;
  auto deadline = TClock::now() + std::chrono::seconds(TimeoutSeconds < 0 ? 0 : TimeoutSeconds);
  // Polls before looking at the clock, so a transfer that has finished counts even when the wait
  // is 0 or used up.
  while (!Poll()) {
    if (TimeoutSeconds == 0) return;  // still running
    long waitMs = 200;                // a stop deadline is seen this soon
    if (TimeoutSeconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
      if (left.count() <= 0) {
        FCurl->Detach();
        FState = rsTimedOut;
        return;
      }
      // With a wait of 1 second and 870 ms gone, this round sleeps at most 130 ms, not 200, and so
      // keeps to the deadline.
      waitMs = std::min<long>(waitMs, long(left.count()));
    }
    curl_multi_poll(FCurl->Multi, nullptr, 0, int(waitMs), nullptr);
  }
}

void TWinHttpRequest::Abort() {
  // A timed-out transfer was already cancelled, and libcurl closed its connection.
  FCurl->Detach();
  FState = rsIdle;
  FStatus = 0;
}

int32_t TWinHttpRequest::Status() const {
  if (FState != rsDone) RaiseRequestError("The response has not been received");
  return FStatus;
}

void TWinHttpRequest::ApplyOptions(long TimeoutMs) {
  TCurl& c = *FCurl;
  CURL* h = c.Handle;
  // A GET with a body takes the other branch: it is set up as a POST whose method word is replaced
  // by GET.
  bool get = SameText(FMethod, "GET") && FBody.empty();
  if (!c.Applied || get != c.Get || FMethod != c.Method || FUrl != c.Url ||
      FProxyServer != c.ProxyServer || FBypassList != c.BypassList ||
      FHeaders != c.RequestHeaders) {
    // Cleared first: if ApplyRequest throws halfway, the next send must not take the half-set
    // handle for a match.
    c.Applied = false;
    ApplyRequest(get);
    c.Get = get;
    c.Method = FMethod;
    c.Url = FUrl;
    c.ProxyServer = FProxyServer;
    c.BypassList = FBypassList;
    c.RequestHeaders = FHeaders;
    // The reset in ApplyRequest also wiped the timeout, so it has to be set again below.
    c.TimeoutMs = -1;
    c.Applied = true;
  }
  if (!get) {
    // The body's buffer may have moved since the last send.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, FBody.data());
    // The explicit size lets a body with a NUL inside go out whole. libcurl does not copy the
    // body, so FBody must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(FBody.size()));
  }
  if (TimeoutMs != c.TimeoutMs) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TimeoutMs);
    c.TimeoutMs = TimeoutMs;
  }
}

namespace {
// A host's stop deadline ends a transfer on its way, so that the drain behind it can drop and
// count what still waits.
int AbortPastStopDeadline(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl abort the transfer, which then ends as a failed request, not as
  // a timed-out one.
  return DrainDeadlinePassed() ? 1 : 0;
}
}  // namespace

void TWinHttpRequest::ApplyRequest(bool Get) {
  CURL* h = FCurl->Handle;
  // Reset keeps the handle's live connections, which is what reuse across sends needs.
  curl_easy_reset(h);
  // Only after the reset, when the handle no longer points at the old list.
  FCurl->FreeHeaders();
  bool hasContentType = false;
  for (const auto& [name, value] : FHeaders) {
    // libcurl reads "Name:" as an order to leave the header out; "Name;" sends it with an empty
    // value.
    FCurl->AddHeader(value.empty() ? name + ";" : name + ": " + value);
    hasContentType = hasContentType || SameText(name, "Content-type");
  }
  // libcurl's own headers: no Accept, no "Expect: 100-continue", and no form content type.
  FCurl->AddHeader("Accept:");
  FCurl->AddHeader("Expect:");
  if (!hasContentType) FCurl->AddHeader("Content-Type:");

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, FCurl->ErrorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Progress reports are off by default, and without them the callback below would never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortPastStopDeadline);
  curl_easy_setopt(h, CURLOPT_URL, FUrl.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (FProxyServer.empty()) {
    // An empty proxy also turns off the http_proxy/https_proxy/all_proxy variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, FProxyServer.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, FBypassList.c_str());
  }
  if (Get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Replaces only the method word, so PUT still sends its body the way POST does. The comparison
    // is exact: "post" goes out as written.
    if (FMethod != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, FMethod.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, FCurl->Headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
}

void TWinHttpRequest::Perform(long TimeoutMs) {
  FCurl->ErrorBuffer[0] = '\0';
  ApplyOptions(TimeoutMs);
  CURLcode rc = curl_easy_perform(FCurl->Handle);
  // Without a limit of ours, a timeout comes from libcurl's own limits, such as the one on
  // connecting, and is raised as a failure below.
  if (rc == CURLE_OPERATION_TIMEDOUT && TimeoutMs > 0) {
    FState = rsTimedOut;
    return;
  }
  if (rc != CURLE_OK) {
    FState = rsIdle;
    std::string detail = FCurl->ErrorBuffer[0] ? FCurl->ErrorBuffer : curl_easy_strerror(rc);
    RaiseRequestError("The HTTP request failed: " + detail);
  }
  long code = 0;
  curl_easy_getinfo(FCurl->Handle, CURLINFO_RESPONSE_CODE, &code);
  // An error status such as 404 is still a received response: the request is done, and the caller
  // judges the code.
  FStatus = int32_t(code);
  FState = rsDone;
}

std::unique_ptr<TWinHttpRequest> CoWinHttpRequest::Create() {
  return std::make_unique<TWinHttpRequest>();
}
