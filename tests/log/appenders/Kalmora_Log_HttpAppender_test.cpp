#include "log/appenders/Kalmora_Log_HttpAppender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Kalmora_Log_LoggerImpl.h"
#include "log/layouts/Kalmora_Log_JSONLayout.h"
#include "platform/host/KMHost_Embed.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/AdapterFakeHost.h"
#include "tests/support/HttpTestServers.h"
#include "tests/support/SlotCall.h"
#include "tests/support/StubLogData.h"

namespace {

std::atomic<uint32_t> gTicks{1000000};
uint32_t FakeTicks() {
  return gTicks.load();
}

struct TAppender {
  TIntfPtr<IAppender> Intf = MakeInterfaced<IAppender, THttpAppender>();
  THttpAppender* Object = static_cast<THttpAppender*>(Intf->GetObject());

  explicit TAppender(const std::string& Url = std::string(), bool WithLayout = true) {
    Object->SetURL(Url);
    if (WithLayout) Intf->SetLayout(MakeInterfaced<ILayout, TJSONLayout>().Get());
  }
  void Append(const std::string& Message, TLogLevel Level = lgInfo) {
    Intf->DoAppend(MakeStubRecord(Level, Message).Get());
  }
  // Read under the appender's lock: a pool thread may have been the last to send.
  std::pair<int32_t, uint32_t> Counters() {
    TKMLockGuard guard(*Object);
    return {Object->FailureCount(), Object->PauseStart()};
  }
};

// A layout whose answers the test sets; Format may raise.
class TScriptedLayout
    : public TKMImplements<TScriptedLayout, TKMInvokableInterfacedObject, ILayout> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TScriptedLayout>("TScriptedLayout",
                                       TKMInvokableInterfacedObject::StaticClass(), "")
            .Implements<ILayout>()
            .Build();
    return &info;
  }
  std::string Format(ILogData*) override {
    if (Raise) throw Exception("layout failed");
    return Text;
  }
  std::string GetContentType() override { return ContentType; }
  std::string GetHeader() override { return Header; }
  std::string GetFooter() override { return Footer; }
  bool IgnoresException() override { return false; }
  std::string Text, ContentType, Header, Footer;
  bool Raise = false;
};

TScriptedLayout* UseScriptedLayout(TAppender& A) {
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TScriptedLayout>();
  A.Intf->SetLayout(layout.Get());
  return static_cast<TScriptedLayout*>(layout->GetObject());
}

class HttpAppenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gTicks = 1000000;
    SetTickCountHook(&FakeTicks);
  }
  void TearDown() override { SetTickCountHook(nullptr); }

  // Starts nginx or skips the test.
  bool StartNginx() {
    std::string error;
    if (FNginx.Start(error)) return true;
    FSkipReason = error;
    return false;
  }
  // Every request that reached nginx so far, sentinels left out. nginx logs a request just
  // after answering it, so a sentinel request of our own, logged after them, marks the end.
  std::vector<nlohmann::json> CapturedBeforeSentinel() {
    std::string sentinel = "sentinel-" + std::to_string(++FSentinels);
    EXPECT_EQ(PlainPost(FNginx.Url("/capture"), sentinel), 200);
    std::vector<nlohmann::json> lines;
    for (int i = 0; i < 1000; ++i) {
      lines = FNginx.Captured();
      if (!lines.empty() && lines.back()["body"] == sentinel) break;
      Sleep(10);
    }
    std::vector<nlohmann::json> requests;
    bool seen = false;
    for (const auto& line : lines) {
      std::string body = line["body"].get<std::string>();
      seen = seen || body == sentinel;
      if (body.rfind("sentinel-", 0) != 0) requests.push_back(line);
    }
    EXPECT_TRUE(seen);
    return requests;
  }
  // Waits until nginx has logged a request for Uri.
  bool WaitForUri(const std::string& Uri) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& line : FNginx.Captured())
        if (line["uri"] == Uri) return true;
      Sleep(10);
    }
    return false;
  }

  TNginxServer FNginx;
  std::string FSkipReason;
  int FSentinels = 0;
};

#define KM_START_NGINX_OR_SKIP() \
  if (!StartNginx()) GTEST_SKIP() << FSkipReason

TEST_F(HttpAppenderTest, DefaultsAndDescriptor) {
  TAppender a("", false);
  EXPECT_EQ(a.Object->GetEncodingType(), Kalmora_Log_HttpAppender::etUTF8);
  EXPECT_EQ(a.Object->GetURL(), "");
  EXPECT_EQ(a.Object->GetTimeout(), 1000u);
  EXPECT_EQ(a.Object->WaitSeconds(), 1);
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  EXPECT_EQ(a.Intf->GetLayout(), nullptr);
  EXPECT_EQ(a.Intf->GetLogCategory(), kAllLevels);
  EXPECT_FALSE(a.Intf->RequiresLayout());

  std::vector<std::string> names;
  for (const TPropInfo* p : GetPropList(THttpAppender::StaticClass())) names.push_back(p->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"LogCategory", "Layout", "EncodingType", "URL",
                                             "Timeout", "RequestHeaders"}));
  TClass cls = THttpAppender::StaticClass();
  EXPECT_EQ(cls->UnitName, "Kalmora_Log_HttpAppender");
  EXPECT_EQ(ClassPath(cls),
            "TObject>TKMObject>TKMInterfacedObject>TKMInvokableInterfacedObject>"
            "TKMThreadSafeInvokableInterfacedObject>TAbstractAppender>THttpAppender");
  const TPropInfo* encoding = GetPropInfo(cls, "EncodingType");
  EXPECT_EQ(encoding->PropType->Name, "TEncodingType");
  EXPECT_EQ(encoding->PropType->EnumNames,
            (std::vector<std::string>{"etAnsi", "etUTF8", "etUnicode"}));
  EXPECT_EQ(GetPropValue(a.Object, encoding).AsInt64(), 1);
  EXPECT_EQ(GetPropInfo(cls, "Timeout")->PropType->Name, "Cardinal");
  const TPropInfo* headers = GetPropInfo(cls, "RequestHeaders");
  EXPECT_EQ(headers->WriteAccess, paNone);
  auto* collection = static_cast<TCollection*>(GetPropValue(a.Object, headers).AsObject());
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(collection->Count(), 0);
  EXPECT_EQ(collection->ItemClass(), TRequestHeaderItem::StaticClass());
  EXPECT_EQ(CallSlot<std::string>(a.Intf.Get(), 5), "THttpAppender");
}

TEST_F(HttpAppenderTest, PropertiesAreSetByName) {
  TAppender a;
  SetPropValue(a.Object, "url", TVariant("http://127.0.0.1:1/x"));
  SetPropValue(a.Object, "EncodingType", TVariant("etUnicode"));
  SetPropValue(a.Object, "Timeout", TVariant(int32_t(2500)));
  EXPECT_EQ(a.Object->GetURL(), "http://127.0.0.1:1/x");
  EXPECT_EQ(a.Object->GetEncodingType(), Kalmora_Log_HttpAppender::etUnicode);
  EXPECT_EQ(a.Object->GetTimeout(), 2500u);
  EXPECT_EQ(a.Object->WaitSeconds(), 2);
}

struct TTimeoutCase {
  const char* Name;
  uint32_t Timeout;
  int32_t WaitSeconds;
};

class HttpAppenderTimeout : public ::testing::TestWithParam<TTimeoutCase> {};

TEST_P(HttpAppenderTimeout, GivesTheWaitSeconds) {
  TAppender a;
  a.Object->SetTimeout(GetParam().Timeout);
  EXPECT_EQ(a.Object->GetTimeout(), GetParam().Timeout);
  EXPECT_EQ(a.Object->WaitSeconds(), GetParam().WaitSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Rounding, HttpAppenderTimeout,
    ::testing::Values(TTimeoutCase{"Zero_NoLimit", 0, -1}, TTimeoutCase{"One", 1, 1},
                      TTimeoutCase{"Ms400", 400, 1}, TTimeoutCase{"Ms500", 500, 1},
                      TTimeoutCase{"Ms501", 501, 1}, TTimeoutCase{"Ms1000", 1000, 1},
                      TTimeoutCase{"Ms1499", 1499, 1}, TTimeoutCase{"Ms1500_HalfUpToEven", 1500, 2},
                      TTimeoutCase{"Ms1501", 1501, 2},
                      TTimeoutCase{"Ms2500_HalfDownToEven", 2500, 2},
                      TTimeoutCase{"Ms3500", 3500, 4}, TTimeoutCase{"Ms2501", 2501, 3},
                      TTimeoutCase{"Largest", 4294967295u, 4294967}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(HttpAppenderTest, TimeoutZeroAndBack) {
  TAppender a;
  a.Object->SetTimeout(0);
  EXPECT_EQ(a.Object->WaitSeconds(), -1);
  a.Object->SetTimeout(1000);
  EXPECT_EQ(a.Object->WaitSeconds(), 1);
}

TEST_F(HttpAppenderTest, PostsTheFormattedRecordToNginx) {
  KM_START_NGINX_OR_SKIP();
  TAppender a(FNginx.Url("/capture?src=test"));
  a.Append(
      "say \"hi\"\tto C:\\logs Gr\xC3\xBC\xC3\x9F"
      "e",
      lgError);
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  auto lines = CapturedBeforeSentinel();
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json& got = lines[0];
  EXPECT_EQ(got["method"], "POST");
  EXPECT_EQ(got["uri"], "/capture?src=test");
  EXPECT_EQ(got["content_type"], "application/json");
  EXPECT_EQ(got["accept"], "");
  EXPECT_EQ(got["expect"], "");
  EXPECT_EQ(got["status"], "200");
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TJSONLayout>();
  std::string expected = layout->Format(MakeStubRecord(lgError,
                                                       "say \"hi\"\tto C:\\logs Gr\xC3\xBC\xC3\x9F"
                                                       "e")
                                            .Get());
  EXPECT_EQ(got["body"].get<std::string>(), expected);
  EXPECT_EQ(got["content_length"], std::to_string(expected.size()));
  nlohmann::json body = nlohmann::json::parse(got["body"].get<std::string>());
  EXPECT_EQ(body["msg"],
            "say \"hi\"\tto C:\\logs Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(body["level"], 3);
}

TEST_F(HttpAppenderTest, TheRequestOnTheWireIgnoresProxiesOfTheEnvironment) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  std::string dead = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    SetEnvironmentVariable(name, dead);
  TAppender a(server.Url("/ingest"));
  a.Append("x\xFF");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  ASSERT_EQ(server.Requests().size(), 1u);
  TRawRequest got = server.Requests()[0];
  EXPECT_EQ(got.RequestLine, "POST /ingest HTTP/1.1");
  std::set<std::string> names;
  for (const auto& h : got.Headers) names.insert(LowerCase(h.first));
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-length", "content-type"}));
  EXPECT_EQ(got.HeaderCount("content-type"), 1);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // The invalid byte is sent as U+FFFD, so the body is valid UTF-8 JSON.
  EXPECT_EQ(nlohmann::json::parse(got.Body)["msg"], "x\xEF\xBF\xBD");
}

TEST_F(HttpAppenderTest, WithoutALayoutTheMessageIsTheBodyAndNoContentTypeIsSent) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  TAppender a(server.Url("/"), false);
  a.Append("plain text");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Body, "plain text");
  EXPECT_EQ(server.Requests()[0].HeaderCount("Content-type"), 0);
}

TEST_F(HttpAppenderTest, HeaderAndFooterOfTheLayoutAreSentAndAnEmptyContentTypeIsNot) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  TAppender a(server.Url("/"));
  TScriptedLayout* layout = UseScriptedLayout(a);
  layout->Header = "<";
  layout->Text = "body";
  layout->Footer = ">";
  a.Append("ignored");
  layout->ContentType = "text/x-kmlog";
  a.Append("ignored");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].Body, "<body>");
  EXPECT_EQ(server.Requests()[0].HeaderCount("Content-type"), 0);
  EXPECT_EQ(server.Requests()[1].Header("Content-type"), "text/x-kmlog");
}

struct TNothingCase {
  const char* Name;
  bool EmptyUrl;
  bool WithLayout;
  const char* Message;
  const char* LayoutText;  // a scripted layout's text, when not null
};

class HttpAppenderSendsNothing : public HttpAppenderTest,
                                 public ::testing::WithParamInterface<TNothingCase> {};

TEST_P(HttpAppenderSendsNothing, AndCountsNothing) {
  KM_START_NGINX_OR_SKIP();
  const TNothingCase& c = GetParam();
  TAppender a(c.EmptyUrl ? std::string() : FNginx.Url("/capture"), c.WithLayout);
  if (c.LayoutText) UseScriptedLayout(a)->Text = c.LayoutText;
  for (int i = 0; i < 5; ++i) a.Append(c.Message);
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  EXPECT_TRUE(CapturedBeforeSentinel().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAppenderSendsNothing,
    ::testing::Values(TNothingCase{"EmptyUrl", true, true, "text", nullptr},
                      TNothingCase{"EmptyUrlWithoutLayout", true, false, "text", nullptr},
                      TNothingCase{"EmptyMessageWithoutLayout", false, false, "", nullptr},
                      TNothingCase{"LayoutGivesEmptyText", false, true, "text", ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(HttpAppenderTest, NoRecordWithAJsonLayoutSendsNothing) {
  KM_START_NGINX_OR_SKIP();
  TAppender a(FNginx.Url("/capture"));
  a.Intf->DoAppend(nullptr);
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  EXPECT_TRUE(CapturedBeforeSentinel().empty());
}

TEST_F(HttpAppenderTest, FourFailuresInARowPauseForFiveMinutes) {
  KM_START_NGINX_OR_SKIP();
  TAppender a(FNginx.Url("/status500"));
  for (int32_t i = 1; i <= 3; ++i) {
    a.Append("fails");
    EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{i, 0}));
  }
  a.Append("fourth");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 1000000}));
  EXPECT_EQ(CapturedBeforeSentinel().size(), 4u);

  // Paused: dropped without a request, counters unchanged, up to and including 300000 ms.
  a.Object->SetURL(FNginx.Url("/capture"));
  for (uint32_t later : {0u, 1u, 150000u, 300000u}) {
    gTicks = 1000000 + later;
    a.Append("dropped");
    EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 1000000})) << later;
  }
  EXPECT_EQ(CapturedBeforeSentinel().size(), 4u);

  // Past five minutes sending resumes; a failure counts again but keeps the pause start.
  gTicks = 1000000 + 300001;
  a.Object->SetURL(FNginx.Url("/status500"));
  a.Append("resumed");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{1, 1000000}));
  // A success clears both.
  a.Object->SetURL(FNginx.Url("/capture"));
  a.Append("ok");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  auto lines = CapturedBeforeSentinel();
  ASSERT_EQ(lines.size(), 4u + 2u);
  EXPECT_EQ(lines[4]["uri"], "/status500");
  EXPECT_EQ(nlohmann::json::parse(lines[5]["body"].get<std::string>())["msg"], "ok");
}

TEST_F(HttpAppenderTest, TheWrappedTickCountStillEndsThePause) {
  KM_START_NGINX_OR_SKIP();
  gTicks = 0xFFFFFF00u;
  TAppender a(FNginx.Url("/status500"));
  for (int i = 0; i < 4; ++i) a.Append("fails");
  ASSERT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0xFFFFFF00u}));
  gTicks = 0xFFFFFF00u + 300000u;  // wraps past zero
  a.Append("dropped");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0xFFFFFF00u}));
  gTicks = 0xFFFFFF00u + 300001u;
  a.Append("sent");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{1, 0xFFFFFF00u}));
}

TEST_F(HttpAppenderTest, ASuccessResetsTheRunOfFailures) {
  KM_START_NGINX_OR_SKIP();
  TAppender a(FNginx.Url("/status500"));
  for (int i = 0; i < 3; ++i) a.Append("fails");
  a.Object->SetURL(FNginx.Url("/capture"));
  a.Append("ok");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  a.Object->SetURL(FNginx.Url("/status500"));
  for (int i = 0; i < 3; ++i) a.Append("fails");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{3, 0}));
}

struct TFailureCase {
  const char* Name;
  const char* Path;
  const char* LoggedUri;  // what nginx saw, or null for no request
};

class HttpAppenderFailure : public HttpAppenderTest,
                            public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(HttpAppenderFailure, CountsOneFailedSend) {
  KM_START_NGINX_OR_SKIP();
  TAppender a(FNginx.Url(GetParam().Path));
  a.Append("record");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{1, 0}));
  // An aborted request is logged when nginx notices the closed connection.
  ASSERT_TRUE(WaitForUri(GetParam().LoggedUri));
  auto lines = CapturedBeforeSentinel();
  ASSERT_EQ(lines.size(), 1u);  // a redirect is not followed to /capture
  EXPECT_EQ(lines[0]["uri"], GetParam().LoggedUri);
}

INSTANTIATE_TEST_SUITE_P(Statuses, HttpAppenderFailure,
                         ::testing::Values(TFailureCase{"Status500", "/status500", "/status500"},
                                           TFailureCase{"Status204", "/status204", "/status204"},
                                           TFailureCase{"Redirect302", "/redirect", "/redirect"},
                                           TFailureCase{"SlowAnswerAborted", "/slow", "/slow"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(HttpAppenderTest, ASlowAnswerIsAbortedAndTheNextSendWorks) {
  TRawHttpServer slow(200, 5000);
  ASSERT_TRUE(slow.Start());
  TAppender a(slow.Url("/"));
  a.Append("late");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{1, 0}));
  EXPECT_EQ(slow.Requests().size(), 1u);
  TRawHttpServer fast;
  ASSERT_TRUE(fast.Start());
  a.Object->SetURL(fast.Url("/"));
  a.Append("in time");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
}

TEST_F(HttpAppenderTest, OtherFailuresAreCountedAndSwallowed) {
  struct TCase {
    const char* Name;
    std::string Url;
    bool LayoutRaises;
  };
  const TCase cases[] = {
      {"RefusedConnection", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/", false},
      {"FtpUrl", "ftp://127.0.0.1/x", false},
      {"FileUrl", "file:///etc/passwd", false},
      {"NoScheme", "127.0.0.1/x", false},
      {"LayoutRaises", "http://127.0.0.1:1/", true},
  };
  for (const TCase& c : cases) {
    TAppender a(c.Url);
    if (c.LayoutRaises) UseScriptedLayout(a)->Raise = true;
    EXPECT_NO_THROW(a.Append("x")) << c.Name;
    EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{1, 0})) << c.Name;
  }
}

TEST_F(HttpAppenderTest, RequestHeadersAndEncodingTypeChangeNothing) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  TAppender plain(server.Url("/same"));
  plain.Append("same");
  TAppender configured(server.Url("/same"));
  for (auto encoding : {"etAnsi", "etUnicode"}) {
    SetPropValue(configured.Object, "EncodingType", TVariant(encoding));
    auto* headers = configured.Object->GetRequestHeaders();
    TCollectionItem* item = headers->Add();
    SetPropValue(item, "Name", TVariant("X-Extra"));
    SetPropValue(item, "Value", TVariant("1"));
    configured.Append("same");
  }
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].RequestLine, got[0].RequestLine);
    EXPECT_EQ(got[i].Headers, got[0].Headers);
    EXPECT_EQ(got[i].Body, got[0].Body);
  }
}

TEST_F(HttpAppenderTest, OneConnectionServesManySends) {
  KM_START_NGINX_OR_SKIP();
  TAppender a(FNginx.Url("/capture"));
  constexpr int kSends = 25;
  for (int i = 0; i < kSends; ++i) a.Append("record " + std::to_string(i));
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  auto lines = CapturedBeforeSentinel();
  ASSERT_EQ(lines.size(), size_t(kSends));
  for (int i = 0; i < kSends; ++i) {
    EXPECT_EQ(lines[i]["connection"], lines[0]["connection"]) << i;
    EXPECT_EQ(lines[i]["requests"], std::to_string(i + 1)) << i;
    EXPECT_EQ(nlohmann::json::parse(lines[i]["body"].get<std::string>())["msg"],
              "record " + std::to_string(i));
  }
}

// The whole path: a logger's call, the record, the layout, the request, nginx.
TEST_F(HttpAppenderTest, ALoggerPostsThroughItSynchronouslyAndThroughTheQueue) {
  KM_START_NGINX_OR_SKIP();
  adaptertest::TFakeHostScope host;  // the queue drains on this host's pool
  TAppender a(FNginx.Url("/capture"));
  for (bool async : {false, true}) {
    TIntfPtr<ILogger> logger = MakeInterfaced<ILogger, TLogger>();
    static_cast<TLogger*>(logger->GetObject())->SetAsync(async);
    logger->SetOwnerClass(THttpAppender::StaticClass());
    logger->AddAppender("http", a.Intf.Get());
    std::vector<uint32_t> threadIds(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        threadIds[t] = GetCurrentThreadId();
        EConvertError error("bad value");
        for (int i = 0; i < 5; ++i)
          logger->Error("%s thread %d record %d", {async ? "async" : "sync", t, i}, &error);
      });
    for (auto& t : threads) t.join();
    size_t expected = async ? 20 : 10;
    std::vector<nlohmann::json> lines;
    for (int i = 0; i < 1000 && lines.size() < expected; ++i, Sleep(10)) lines = FNginx.Captured();
    ASSERT_EQ(lines.size(), expected);
    std::set<std::string> messages;
    for (size_t i = expected - 10; i < expected; ++i) {
      nlohmann::json body = nlohmann::json::parse(lines[i]["body"].get<std::string>());
      messages.insert(body["msg"].get<std::string>());
      EXPECT_EQ(body["classname"], "THttpAppender");
      EXPECT_EQ(body["level"], 3);
      // Through the queue the exception may be gone by the time the record is formatted.
      if (!async || body["excp"] == "EConvertError") {
        EXPECT_EQ(body["excp"], "EConvertError");
        EXPECT_EQ(body["excpmsg"], "bad value");
      } else {
        EXPECT_EQ(body["excp"], "Exception(Disposed)");
        EXPECT_EQ(body["excpmsg"], "Exception message(Disposed).");
      }
      uint32_t id = body["threadid"].get<uint32_t>();
      EXPECT_TRUE(id == threadIds[0] || id == threadIds[1]) << id;
      EXPECT_EQ(lines[i]["connection"], lines[0]["connection"]);
    }
    EXPECT_EQ(messages.size(), 10u);
    EXPECT_EQ(messages.count(std::string(async ? "async" : "sync") + " thread 1 record 4"), 1u);
    EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  }
}

TEST_F(HttpAppenderTest, StartUpRegistersItWithTheHostFactory) {
  adaptertest::TFakeHostScope host(false);
  Kalmora_Log_HttpAppender::Initialization();
  EXPECT_EQ(host.Factory().FindRegisteredClass("THTTPAPPENDER", 0), THttpAppender::StaticClass());
  EXPECT_EQ(host.Factory().FindRegisteredClass("TRequestHeaderItem", 0), nullptr);
  TIntfPtr<IAppender> made;
  ASSERT_TRUE(host.Factory().CreateInterface("THttpAppender", IAppender::IID,
                                             reinterpret_cast<void**>(made.Put())));
  EXPECT_EQ(static_cast<THttpAppender*>(made->GetObject())->GetTimeout(), 1000u);
  Kalmora_Log_HttpAppender::Finalization();
}

// ---------------------------------------------------------------------------------------------
// Into ClickHouse: the JSON layout's objects as rows of a table, read back field by field.

// The CREATE DATABASE and CREATE TABLE statements of examples/clickhouse/kmlog.sql.
std::vector<std::string> ExampleTableStatements() {
  std::ifstream in(std::string(KMLOG_SOURCE_DIR) + "/examples/clickhouse/kmlog.sql");
  std::string text, line;
  while (std::getline(in, line)) text += line.substr(0, line.find("--")) + "\n";
  std::vector<std::string> statements;
  std::stringstream all(text);
  std::string statement;
  while (std::getline(all, statement, ';')) {
    size_t start = statement.find_first_not_of(" \n");
    if (start == std::string::npos) continue;
    statement = statement.substr(start);
    if (statement.rfind("CREATE DATABASE", 0) == 0 || statement.rfind("CREATE TABLE", 0) == 0)
      statements.push_back(statement);
  }
  return statements;
}

struct TRowCase {
  TLogLevel Level;
  uint32_t ThreadID;
  std::string Message;
  TDateTime Time;
  TExceptionState Exception;
};

TEST(HttpAppenderClickHouse, RecordsBecomeRowsFieldByField) {
  TClickHouseServer server;
  std::string error;
  if (!server.Start(error)) GTEST_SKIP() << error;
  std::string result;
  // The table of the example set-up; its user statements need a newer server than Debian's.
  const std::vector<std::string> statements = ExampleTableStatements();
  ASSERT_EQ(statements.size(), 2u);
  for (const std::string& statement : statements)
    ASSERT_TRUE(server.Query(statement, result, error)) << statement << "\n" << error;

  TAppender a(server.Url("INSERT INTO logs.kmlog FORMAT JSONEachRow"));
  auto* layout = static_cast<TJSONLayout*>(a.Intf->GetLayout()->GetObject());
  TCollectionItem* item = layout->GetCustomizePrototypes()->Add();
  SetPropValue(item, "PrototypeName", TVariant("app"));
  SetPropValue(item, "PrototypeValue", TVariant("kmlog-test"));

  const std::vector<TRowCase> rows = {
      {lgDebug, 1, "say \"hi\" / bye", EncodeDateTime(2026, 1, 2, 3, 4, 5, 0), esNone},
      {lgInfo, 22, "C:\\logs\\app\\", EncodeDateTime(2026, 6, 30, 23, 59, 59, 999), esNone},
      {lgWarn, 333, "tab\there\r\nnext line", EncodeDateTime(2026, 12, 22, 18, 52, 32, 0), esNone},
      {lgError, 4444,
       "Gr\xC3\xBC\xC3\x9F"
       "e, \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x9C",
       EncodeDateTime(2027, 2, 28, 0, 0, 0, 0), esAvailable},
      {lgFatal, 4294967295u, "", EncodeDateTime(2030, 7, 4, 12, 0, 1, 500), esDisposed},
  };
  for (const TRowCase& row : rows) {
    TStubLogData* stub = nullptr;
    TIntfPtr<ILogData> record = MakeStubRecord(row.Level, row.Message, &stub);
    stub->ThreadID = row.ThreadID;
    stub->LogTime = row.Time;
    stub->ExceptionState = row.Exception;
    stub->ExceptionClassName = "EConvertError";
    stub->ExceptionMessage = "bad \"value\"\t1";
    if (row.Level == lgError) stub->OwnerClass = THttpAppender::StaticClass();
    a.Intf->DoAppend(record.Get());
    EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0})) << row.ThreadID;
  }

  ASSERT_TRUE(
      server.Query("SELECT * FROM logs.kmlog ORDER BY threadid FORMAT JSONEachRow", result, error))
      << error;
  std::vector<nlohmann::json> got;
  std::stringstream lines(result);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) got.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const TRowCase& row = rows[i];
    const nlohmann::json& r = got[i];
    SCOPED_TRACE(row.ThreadID);
    EXPECT_EQ(r["threadid"].get<uint32_t>(), row.ThreadID);
    EXPECT_EQ(r["msg"].get<std::string>(), row.Message);
    EXPECT_EQ(r["recordtime"].get<std::string>(), FormatDateTime("yyyy-mm-dd hh:nn:ss", row.Time));
    EXPECT_EQ(r["level"].get<int>(), int(row.Level));
    EXPECT_EQ(r["app"], "kmlog-test");
    if (row.Level == lgError) {
      EXPECT_EQ(r["classname"], "THttpAppender");
      EXPECT_EQ(r["module"], ExtractFileName(ExecutablePath()));
    } else {
      EXPECT_TRUE(r["classname"].is_null());
      EXPECT_TRUE(r["module"].is_null());
    }
    switch (row.Exception) {
      case esNone:
        EXPECT_TRUE(r["excp"].is_null());
        EXPECT_TRUE(r["excpmsg"].is_null());
        break;
      case esAvailable:
        EXPECT_EQ(r["excp"], "EConvertError");
        EXPECT_EQ(r["excpmsg"], "bad \"value\"\t1");
        break;
      case esDisposed:
        EXPECT_EQ(r["excp"], "Exception(Disposed)");
        EXPECT_EQ(r["excpmsg"], "Exception message(Disposed).");
        break;
    }
  }

  // A row the table rejects is a failed send, not an exception.
  a.Object->SetURL(server.Url("INSERT INTO missing_table FORMAT JSONEachRow"));
  a.Append("nowhere");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{1, 0}));
}

// The example configuration, loaded by the real host into the real module, with only the
// server's address changed (Debian's ClickHouse predates the example's writer user).
TEST(HttpAppenderClickHouse, TheExampleConfigurationLogsThroughTheModule) {
  TClickHouseServer server;
  std::string error;
  if (!server.Start(error)) GTEST_SKIP() << error;
  std::string result;
  for (const std::string& statement : ExampleTableStatements())
    ASSERT_TRUE(server.Query(statement, result, error)) << error;

  std::ifstream in(std::string(KMLOG_SOURCE_DIR) + "/examples/clickhouse/kmlog.json");
  nlohmann::json config = nlohmann::json::parse(in);
  for (auto& object : config["objects"])
    if (object["id"] == "clickhouse")
      object["properties"]["URL"] = server.Url("INSERT INTO logs.kmlog FORMAT JSONEachRow");
  TKMLogHostOptions options;
  options.ModulePath = KMLOG_MODULE_PATH;
  TKMLogHost host = TKMLogHost::FromText(config.dump(), options, "kmlog.json");
  TIntfPtr<ILogger> logger = host.Logger();
  logger->Debug("filtered out by the logger's category");
  logger->Info("first \"quoted\" record");
  logger->Error("code %d at %s", {42, "C:\\data"});
  logger = nullptr;
  host.Stop();  // the queue delivers what it holds

  ASSERT_TRUE(server.Query(
      "SELECT msg, level, app, classname FROM logs.kmlog ORDER BY level FORMAT JSONEachRow", result,
      error))
      << error;
  std::vector<nlohmann::json> rows;
  std::stringstream lines(result);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) rows.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(rows.size(), 2u) << result;
  EXPECT_EQ(rows[0]["msg"], "first \"quoted\" record");
  EXPECT_EQ(rows[0]["level"], 1);
  EXPECT_EQ(rows[0]["app"], "kmhost");
  EXPECT_TRUE(rows[0]["classname"].is_null());
  EXPECT_EQ(rows[1]["msg"], "code 42 at C:\\data");
  EXPECT_EQ(rows[1]["level"], 3);
}

}  // namespace
