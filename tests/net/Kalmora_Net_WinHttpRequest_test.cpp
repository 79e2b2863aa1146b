/*
 * Drives TWinHttpRequest against servers on the loopback address and compares both what the object
 * reports and what reached the server. The usual path is SetProxy, Open, SetRequestHeader, Send
 * and WaitForResponse, after which Status can be read; PostOnce() packs it up to the wait. Running
 * out of time shows as a false result, while failures and calls out of order raise
 * EWinHttpRequestError. The raw server records requests as they came, and nginx serves the
 * redirect and TLS tests, which are skipped when it cannot start. Proxy variables and the system
 * code page belong to the whole process, so helpers clear or reset them after use.
 */
#include "net/Kalmora_Net_WinHttpRequest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/rtl/RtlEncoding.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/HttpTestServers.h"

namespace {

// Proxy variables pointing at a port where nothing listens: a request that used them fails.
class TProxyEnvironment {
 public:
  TProxyEnvironment() {
    std::string dead = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    for (const char* name : kNames) SetEnvironmentVariable(name, dead);
  }
  // Runs on an early return from a failed ASSERT too. The variables are removed, not put back to
  // earlier values, so later tests in this process see none of them.
  ~TProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
  }

 private:
  // Both spellings of each name, since HTTP clients differ in which one they read.
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
};

// Header names do not depend on case, so they are compared in lower case. The set drops repeats,
// which is why the tests also use HeaderCount() where a header could be sent twice.
std::set<std::string> HeaderNames(const TRawRequest& Request) {
  std::set<std::string> names;
  for (const auto& h : Request.Headers) names.insert(LowerCase(h.first));
  return names;
}

// The order matters: a header can be set only after Open(). The request is opened as asynchronous
// so that Wait limits the time. A false result means the wait ran out; a failed connection or
// handshake raises instead.
bool PostOnce(TWinHttpRequest& Request, const std::string& Url, const std::string& Body,
              int32_t Wait = 5) {
  Request.SetProxy(HTTPREQUEST_PROXYSETTING_DIRECT);
  Request.Open("POST", Url, true);
  Request.SetRequestHeader("Content-type", "application/json");
  Request.Send(Body);
  return Request.WaitForResponse(Wait);
}

TEST(WinHttpRequest, SendsExactlyOneHeaderOfItsOwnAndTheBody) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  // Declared before the request, so the variables are set before it is made and stay until after
  // it is gone, whenever it might read them.
  TProxyEnvironment proxies;
  TWinHttpRequest request;
  ASSERT_TRUE(PostOnce(request, server.Url("/in?a=1&b=%20"), R"({"msg":"x"})"));
  EXPECT_EQ(request.Status(), 200);
  ASSERT_EQ(server.Requests().size(), 1u);
  TRawRequest got = server.Requests()[0];
  EXPECT_EQ(got.RequestLine, "POST /in?a=1&b=%20 HTTP/1.1");
  // The sets must be equal, so a header the client adds by itself, such as User-Agent, Accept or
  // Expect, fails the test.
  EXPECT_EQ(HeaderNames(got), (std::set<std::string>{"host", "content-length", "content-type"}));
  EXPECT_EQ(got.HeaderCount("Content-type"), 1);
  EXPECT_EQ(got.Header("Content-type"), "application/json");
  EXPECT_EQ(got.Body, R"({"msg":"x"})");
}

TEST(WinHttpRequest, WithoutContentTypeSendsNone) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  TWinHttpRequest request;
  request.SetProxy(HTTPREQUEST_PROXYSETTING_DIRECT);
  request.Open("POST", server.Url("/plain"), true);
  request.Send("text");
  ASSERT_TRUE(request.WaitForResponse(5));
  // at() throws when the server recorded nothing, which gtest reports as a failure, where indexing
  // would be undefined.
  TRawRequest got = server.Requests().at(0);
  EXPECT_EQ(got.HeaderCount("Content-type"), 0);
  EXPECT_EQ(HeaderNames(got), (std::set<std::string>{"host", "content-length"}));
  EXPECT_EQ(got.Body, "text");
}

TEST(WinHttpRequest, ARepeatedHeaderIsReplaced) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  TWinHttpRequest request;
  request.Open("POST", server.Url("/"), true);
  request.SetRequestHeader("Content-type", "text/plain");
  // The name differs only in case from the one before, so it counts as the same header and the
  // later value wins.
  request.SetRequestHeader("CONTENT-TYPE", "application/json");
  request.Send("{}");
  ASSERT_TRUE(request.WaitForResponse(5));
  TRawRequest got = server.Requests().at(0);
  EXPECT_EQ(got.HeaderCount("Content-type"), 1);
  EXPECT_EQ(got.Header("Content-type"), "application/json");
}

struct TBodyCase {
  const char* Name;
  const char* CodePage;
  // Bytes in the case's code page, as the caller hands them over; Wire holds the UTF-8 bytes the
  // server must receive.
  std::string Text;
  std::string Wire;
};

class WinHttpRequestBody : public ::testing::TestWithParam<TBodyCase> {
 protected:
  // The code page holds for the whole process. gtest calls this after a failed ASSERT as well, so
  // the CP1252 case cannot change how later tests encode their text.
  void TearDown() override { SetSystemCodePage("UTF-8"); }
};

TEST_P(WinHttpRequestBody, GoesOutAsUtf8) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  SetSystemCodePage(GetParam().CodePage);
  TWinHttpRequest request;
  ASSERT_TRUE(PostOnce(request, server.Url("/"), GetParam().Text));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Body, GetParam().Wire);
  // The length counts the converted bytes: in Cp1252Converted the text has 7 bytes, but two
  // letters grow to 2 bytes each and the euro sign to 3, so 11 go out.
  EXPECT_EQ(server.Requests()[0].Header("Content-Length"), std::to_string(GetParam().Wire.size()));
}

// The literals are split after some escapes because a hex escape takes in every hex digit that
// follows: "\x9F" directly before "e" would be read as one longer number. The lone 0xFF is not
// valid UTF-8 and becomes EF BF BD, the replacement character U+FFFD.
INSTANTIATE_TEST_SUITE_P(CodePages, WinHttpRequestBody,
                         ::testing::Values(TBodyCase{"Utf8Unchanged", "UTF-8",
                                                     "Gr\xC3\xBC\xC3\x9F"
                                                     "e \xE6\x97\xA5",
                                                     "Gr\xC3\xBC\xC3\x9F"
                                                     "e \xE6\x97\xA5"},
                                           TBodyCase{"InvalidUtf8Replaced", "UTF-8",
                                                     "a\xFF"
                                                     "b",
                                                     "a\xEF\xBF\xBD"
                                                     "b"},
                                           TBodyCase{"Cp1252Converted", "CP1252",
                                                     "Gr\xFC\xDF"
                                                     "e \x80",
                                                     "Gr\xC3\xBC\xC3\x9F"
                                                     "e \xE2\x82\xAC"},
                                           TBodyCase{"Empty", "UTF-8", "", ""}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(WinHttpRequest, ReusesItsConnectionAcrossSends) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  TWinHttpRequest request;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(PostOnce(request, server.Url("/"), std::to_string(i)));
    EXPECT_EQ(request.Status(), 200);
  }
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 10u);
  // All ten requests must carry the connection mark of the first, so a client that connected anew
  // for each send would fail here.
  for (const auto& r : got) EXPECT_EQ(r.Connection, got[0].Connection);
}

// The handle keeps its set-up between sends; each send still carries exactly what it set.
TEST(WinHttpRequest, EachSendCarriesWhatItSetWhateverCameBefore) {
  TRawHttpServer first, second;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  struct TStep {
    const char* Method;
    TRawHttpServer* Server;
    const char* Path;
    const char* ContentType;  // null: none set
    std::string Body;
    int32_t Wait;
  };
  // Neighbouring steps differ in what could be left over: a long body before a short one, a type
  // before none, a POST before a GET without body, one server before another. The last step
  // repeats the first to show that the changes in between left no mark.
  const TStep steps[] = {
      {"POST", &first, "/a", "application/json", "one", 5},
      {"POST", &first, "/a", "application/json", std::string(100000, 'x'), 5},
      {"POST", &first, "/a", "application/json", "short again", 3},
      {"POST", &first, "/a", nullptr, "no type", 3},
      {"POST", &second, "/b?q=1", "text/plain", "elsewhere", -1},
      {"GET", &second, "/c", nullptr, "", 5},
      {"PUT", &first, "/d", "text/plain", "put", 5},
      {"POST", &first, "/a", "application/json", "one", 5},
  };
  TWinHttpRequest request;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Path);
    // Each server keeps its requests over all steps, so the check is for one more than before on
    // the server this step uses.
    size_t before = step.Server->Requests().size();
    request.SetProxy(HTTPREQUEST_PROXYSETTING_DIRECT);
    request.Open(step.Method, step.Server->Url(step.Path), true);
    if (step.ContentType) request.SetRequestHeader("Content-type", step.ContentType);
    request.Send(step.Body);
    ASSERT_TRUE(request.WaitForResponse(step.Wait));
    ASSERT_EQ(step.Server->Requests().size(), before + 1);
    TRawRequest got = step.Server->Requests().back();
    EXPECT_EQ(got.RequestLine, std::string(step.Method) + " " + step.Path + " HTTP/1.1");
    EXPECT_EQ(got.Body, step.Body);
    EXPECT_EQ(got.HeaderCount("Content-type"), step.ContentType ? 1 : 0);
    EXPECT_EQ(got.Header("Content-type"), step.ContentType ? step.ContentType : "");
  }
}

TEST(WinHttpRequest, ReportsTheStatusAsAnswered) {
  // 204 is an answer without a body and 302 one that points elsewhere; both must complete the wait
  // and be reported like the others.
  for (int status : {200, 201, 204, 302, 404, 500}) {
    TRawHttpServer server(status);
    ASSERT_TRUE(server.Start());
    TWinHttpRequest request;
    ASSERT_TRUE(PostOnce(request, server.Url("/"), "x")) << status;
    EXPECT_EQ(request.Status(), status);
  }
}

TEST(WinHttpRequest, ARedirectIsNotFollowed) {
  std::string error;
  TNginxServer nginx;
  if (!nginx.Start(error)) GTEST_SKIP() << error;
  TWinHttpRequest request;
  ASSERT_TRUE(PostOnce(request, nginx.Url("/redirect"), "x"));
  EXPECT_EQ(request.Status(), 302);
  // Waits until the first request is recorded, so the order of the captured lines is certain
  // before the second one is sent.
  ASSERT_TRUE(nginx.WaitForCaptured(1));
  // A marker request: had the redirect been followed, the extra request would stand before this
  // one, and the count of 2 or the body of the second line would not match.
  ASSERT_TRUE(PostOnce(request, nginx.Url("/capture"), "sentinel"));
  ASSERT_TRUE(nginx.WaitForCaptured(2));
  auto lines = nginx.Captured();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["uri"], "/redirect");
  EXPECT_EQ(lines[1]["body"], "sentinel");
}

TEST(WinHttpRequest, ASlowAnswerRunsOutTheWaitAndIsAborted) {
  // The answer is held back far longer than the wait of 1 used below, so both waits run out.
  TRawHttpServer slow(200, 5000);
  ASSERT_TRUE(slow.Start());
  TWinHttpRequest request;
  EXPECT_FALSE(PostOnce(request, slow.Url("/"), "x", 1));
  EXPECT_FALSE(request.WaitForResponse(1));  // still not in time, and no second transfer
  EXPECT_THROW(request.Status(), EWinHttpRequestError);
  request.Abort();
  // Still one request after two waits and an abort: waiting again goes on with the same transfer
  // and does not send anew.
  EXPECT_EQ(slow.Requests().size(), 1u);
  // The object stays usable after an abort.
  TRawHttpServer fast;
  ASSERT_TRUE(fast.Start());
  ASSERT_TRUE(PostOnce(request, fast.Url("/"), "y"));
  EXPECT_EQ(request.Status(), 200);
}

TEST(WinHttpRequest, AnUntrustedCertificateFailsTheSend) {
  std::string error;
  TNginxServer nginx;
  // TLS has to be enabled before the server starts. A machine where either step fails skips the
  // test and shows the reason.
  if (!nginx.EnableTls(error) || !nginx.Start(error)) GTEST_SKIP() << error;
  TWinHttpRequest request;
  EXPECT_THROW(PostOnce(request, nginx.TlsUrl("/"), "x"), EWinHttpRequestError);
  // The handshake failed, so no request reached the server.
  ASSERT_TRUE(PostOnce(request, nginx.Url("/capture"), "sentinel"));
  ASSERT_TRUE(nginx.WaitForCaptured(1));
  auto lines = nginx.Captured();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["body"], "sentinel");
}

TEST(WinHttpRequest, ARefusedConnectionRaises) {
  TWinHttpRequest request;
  // Nothing listens on a port that was just found free, so the connection is refused at once and
  // the error does not come from the wait running out.
  std::string url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/";
  EXPECT_THROW(PostOnce(request, url, "x"), EWinHttpRequestError);
  EXPECT_THROW(request.Status(), EWinHttpRequestError);
}

TEST(WinHttpRequest, OnlyHttpAndHttpsAddressesOpen) {
  // One object serves for all addresses, so a rejected Open() must also leave it able to accept
  // the valid ones that follow.
  TWinHttpRequest request;
  for (const char* url :
       {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "127.0.0.1:80/x", "",
        "http://127.0.0.1/\r\nX-Injected: 1", "dict://127.0.0.1:11211/stat"})
    EXPECT_THROW(request.Open("POST", url, true), EWinHttpRequestError) << url;
  // The scheme is matched without regard to case. No server runs here and Open() still succeeds,
  // so it checks the address without connecting.
  for (const char* url : {"http://127.0.0.1/", "HTTPS://127.0.0.1/", "Http://localhost:1/x"})
    EXPECT_NO_THROW(request.Open("POST", url, true)) << url;
}

TEST(WinHttpRequest, HeadersAndMethodsThatWouldInjectAreRejected) {
  TWinHttpRequest request;
  // A blank in the method would shift the parts of the request line, which are separated by
  // blanks.
  EXPECT_THROW(request.Open("PO ST", "http://127.0.0.1/", true), EWinHttpRequestError);
  EXPECT_THROW(request.Open("", "http://127.0.0.1/", true), EWinHttpRequestError);
  // A valid Open() is needed first: without it SetRequestHeader() raises for being out of order,
  // and the checks below would pass whatever the header.
  request.Open("POST", "http://127.0.0.1/", true);
  EXPECT_THROW(request.SetRequestHeader("Content-type", "a\r\nX: y"), EWinHttpRequestError);
  EXPECT_THROW(request.SetRequestHeader("Bad Name", "v"), EWinHttpRequestError);
  EXPECT_THROW(request.SetRequestHeader("", "v"), EWinHttpRequestError);
}

TEST(WinHttpRequest, OperationsOutOfOrderRaise) {
  TWinHttpRequest request;
  EXPECT_THROW(request.Send("x"), EWinHttpRequestError);
  EXPECT_THROW(request.SetRequestHeader("A", "b"), EWinHttpRequestError);
  EXPECT_THROW(request.WaitForResponse(1), EWinHttpRequestError);
  EXPECT_THROW(request.Status(), EWinHttpRequestError);
  EXPECT_THROW(request.SetProxy(7), EWinHttpRequestError);
  // The setting itself is known, unlike 7 above, but it is given without naming a proxy server.
  EXPECT_THROW(request.SetProxy(HTTPREQUEST_PROXYSETTING_PROXY), EWinHttpRequestError);
  request.Open("POST", "http://127.0.0.1/", true);
  // -1 is accepted as a wait in the step table above; this value lies below it.
  EXPECT_THROW(request.WaitForResponse(-2), EWinHttpRequestError);
}

TEST(WinHttpRequest, ASynchronousSendCompletesAtOnce) {
  TRawHttpServer server(201);
  ASSERT_TRUE(server.Start());
  TWinHttpRequest request;
  request.Open("POST", server.Url("/"), false);
  // Opened with false, so Send() returns only when the answer is there: Status() works without a
  // wait, and a later WaitForResponse() just confirms it.
  request.Send("sync");
  EXPECT_EQ(request.Status(), 201);
  EXPECT_TRUE(request.WaitForResponse(1));
  EXPECT_EQ(server.Requests().at(0).Body, "sync");
}

TEST(WinHttpRequest, TheCreatorGivesAFreshObject) {
  auto request = CoWinHttpRequest::Create();
  ASSERT_NE(request, nullptr);
  // Status() raises as long as no answer was received, so this shows that the object carries
  // nothing over from an earlier request.
  EXPECT_THROW(request->Status(), EWinHttpRequestError);
}

}  // namespace
