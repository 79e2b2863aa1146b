/*
 * Checks an HTTP log appender from the outside: records go in through DoAppend or a logger, and
 * the tests compare what a server received with the counters the appender keeps. A raw loopback
 * server, nginx and ClickHouse play the collector, and child processes cover exits and kills. Time
 * is a shared fake tick count, installed by the fixture and removed by tests whose waits must be
 * real. An unbatched send ends inside the append; a full batch is completed by a later send, a
 * flush or the pool. Without a spool four failures in a row start a pause; with one, failed
 * requests wait on disk.
 */
#include "log/appenders/Kalmora_Log_HttpAppender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/Kalmora_Log_LoggerImpl.h"
#include "log/layouts/Kalmora_Log_JSONLayout.h"
#include "platform/host/KMHost_Embed.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/AdapterFakeHost.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HttpTestServers.h"
#include "tests/support/SlotCall.h"
#include "tests/support/StubLogData.h"

namespace {

// Atomic, because a pool thread may ask for the time while the test moves it. It starts well above
// zero so that a pause begun at once, recorded as 1000000, differs from the 0 that stands for no
// pause.
std::atomic<uint32_t> gTicks{1000000};
uint32_t FakeTicks() {
  return gTicks.load();
}

// Holds one appender for a test. Intf owns the reference and Object is a plain pointer into the
// same instance, so Intf must stay declared first: Object's initializer reads it. When a TAppender
// leaves its scope the reference goes with it, and several tests use an inner scope just for that,
// to make the appender send what is left.
struct TAppender {
  TIntfPtr<IAppender> Intf = MakeInterfaced<IAppender, THttpAppender>();
  THttpAppender* Object = static_cast<THttpAppender*>(Intf->GetObject());

  // With the defaults this gives an appender with a JSON layout and an empty URL, which sends
  // nothing and counts nothing. Pass false to test the case where the bare message becomes the
  // body.
  explicit TAppender(const std::string& Url = std::string(), bool WithLayout = true) {
    Object->SetURL(Url);
    if (WithLayout) Intf->SetLayout(MakeInterfaced<ILayout, TJSONLayout>().Get());
  }
  // Calls DoAppend on the calling thread, with no logger or queue between. At batch size 1 the
  // request is over when this returns, so a test may read the counters on the next line.
  void Append(const std::string& Message, TLogLevel Level = lgInfo) {
    Intf->DoAppend(MakeStubRecord(Level, Message).Get());
  }
  // Read under the appender's lock: a pool thread may have been the last to send.
  std::pair<int32_t, uint32_t> Counters() {
    TKMLockGuard guard(*Object);
    // The pair is the current run of failures and then the tick at which the pause began: {3, 0}
    // is three failures and no pause, {0, 1000000} a pause that began at tick 1000000 with the run
    // reset.
    return {Object->FailureCount(), Object->PauseStart()};
  }
  // Counts records gathered in a batch that has not been sent yet. A full batch already under way
  // is no longer part of it: twelve records in batches of five leave 2.
  uint32_t Waiting() {
    TKMLockGuard guard(*Object);
    return Object->WaitingRecords();
  }
  // A size of 1 means one request for each record, whatever the wait. A wait of 0 sets no time
  // limit, so a batch then goes out when it is full, flushed or ended.
  void Batch(uint32_t Size, uint32_t WaitMs) {
    Object->SetBatchSize(Size);
    Object->SetBatchWait(WaitMs);
  }
};

// A layout whose answers the test sets; Format may raise.
class TScriptedLayout
    : public TKMImplements<TScriptedLayout, TKMInvokableInterfacedObject, ILayout> {
 public:
  // The class info is built once, on the first call, and lives until the process ends, so the
  // pointer returned may be kept. C++ makes the initialization of a local static safe against
  // concurrent first calls.
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TScriptedLayout>("TScriptedLayout",
                                       TKMInvokableInterfacedObject::StaticClass(), "")
            .Implements<ILayout>()
            .Build();
    return &info;
  }
  // The record is ignored, so what a test passes to Append has no effect on the body; Text alone
  // decides it. Raise is tested first and wins over any Text.
  std::string Format(ILogData*) override {
    if (Raise) throw Exception("layout failed");
    return Text;
  }
  std::string GetContentType() override { return ContentType; }
  std::string GetHeader() override { return Header; }
  std::string GetFooter() override { return Footer; }
  bool IgnoresException() override { return false; }
  // Plain fields without a lock: the tests that use this layout set them between appends on the
  // one thread that also sends.
  std::string Text, ContentType, Header, Footer;
  bool Raise = false;
};

// The local reference ends on return, so the pointer handed back stays good only as long as the
// appender holds this layout. Setting another layout on the appender may leave it dangling.
TScriptedLayout* UseScriptedLayout(TAppender& A) {
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TScriptedLayout>();
  A.Intf->SetLayout(layout.Get());
  return static_cast<TScriptedLayout*>(layout->GetObject());
}

class HttpAppenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests move the clock and leave it moved, so it is set back here, before the hook makes it
    // visible to the appender. The expected pause start of 1000000 depends on it.
    gTicks = 1000000;
    SetTickCountHook(&FakeTicks);
  }
  // The hook is global to the process. Left in place it would freeze time for later tests that do
  // not use this fixture, such as the ClickHouse ones, which check real record times.
  void TearDown() override { SetTickCountHook(nullptr); }

  // Starts nginx or skips the test.
  bool StartNginx() {
    // The reason for a failed start is stored rather than reported here, because the skip has to
    // happen in the test body itself.
    std::string error;
    if (FNginx.Start(error)) return true;
    FSkipReason = error;
    return false;
  }
  // Every request that reached nginx so far, sentinels left out. nginx logs a request just
  // after answering it, so a sentinel request of our own, logged after them, marks the end.
  std::vector<nlohmann::json> CapturedBeforeSentinel() {
    // The number makes this call's sentinel differ from those of earlier calls in the same test.
    // With a fixed text, a second call would find the first sentinel and could stop before later
    // requests are logged.
    std::string sentinel = "sentinel-" + std::to_string(++FSentinels);
    EXPECT_EQ(PlainPost(FNginx.Url("/capture"), sentinel), 200);
    std::vector<nlohmann::json> lines;
    for (int i = 0; i < 1000; ++i) {
      // Rereads the whole log on each turn, for at most 1000 turns of 10 ms, about ten seconds.
      // Reaching the limit does not end the test here: the missing sentinel shows up in the check
      // of seen below.
      lines = FNginx.Captured();
      if (!lines.empty() && lines.back()["body"] == sentinel) break;
      Sleep(10);
    }
    std::vector<nlohmann::json> requests;
    bool seen = false;
    for (const auto& line : lines) {
      std::string body = line["body"].get<std::string>();
      seen = seen || body == sentinel;
      // Sentinels of earlier calls are still in the log, so they are filtered by prefix and not by
      // equality. The result is cumulative: a test that saw 4 requests and then sent none sees 4
      // again. A test body must not begin with this prefix itself.
      if (body.rfind("sentinel-", 0) != 0) requests.push_back(line);
    }
    EXPECT_TRUE(seen);
    return requests;
  }
  // Waits until nginx has logged a request for Uri.
  bool WaitForUri(const std::string& Uri) {
    // Gives up after about ten seconds with false. Needed where the appender hangs up first: nginx
    // may log such a request later than one that was sent after it, so a sentinel alone would not
    // prove its absence.
    for (int i = 0; i < 1000; ++i) {
      for (const auto& line : FNginx.Captured())
        if (line["uri"] == Uri) return true;
      Sleep(10);
    }
    return false;
  }

  TNginxServer FNginx;
  std::string FSkipReason;
  // gtest builds a new fixture object for each test, so this starts at 0 every time and the texts
  // need to be unique within one test only.
  int FSentinels = 0;
};

// A macro because GTEST_SKIP returns from the function it is written in. In a helper it would
// leave just the helper, and the test would run on without a server. Use it directly in a test
// body.
#define KM_START_NGINX_OR_SKIP() \
  if (!StartNginx()) GTEST_SKIP() << FSkipReason

// Pins what a host sees before it configures anything: the default values, and the published
// properties with their order, types and access. A host sets these by name, so a renamed or
// retyped property breaks existing configurations.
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
  // The comparison is of vectors, so the order counts too: the two properties LogCategory and
  // Layout come first, then the appender's own.
  EXPECT_EQ(names, (std::vector<std::string>{"LogCategory", "Layout", "EncodingType", "URL",
                                             "Timeout", "RequestHeaders", "SuccessStatusCodes",
                                             "BatchSize", "BatchWait", "SpoolDirectory",
                                             "SpoolLimit", "SpoolDropped", "SpoolRefused"}));
  EXPECT_EQ(a.Object->GetSuccessStatusCodes(), "200");
  EXPECT_EQ(a.Object->GetBatchSize(), 1u);
  EXPECT_EQ(a.Object->GetBatchWait(), 200u);
  EXPECT_EQ(a.Object->GetSpoolDirectory(), "");
  // 1073741824 is 1 << 30 bytes, one GiB.
  EXPECT_EQ(a.Object->GetSpoolLimit(), 1073741824);
  EXPECT_FALSE(a.Object->HasSpool());
  for (const char* counter : {"SpoolDropped", "SpoolRefused"}) {
    // No write access: a configuration can read these counters but cannot set them. Int64 rather
    // than Cardinal leaves room for counts beyond 32 bits.
    EXPECT_EQ(GetPropInfo(THttpAppender::StaticClass(), counter)->WriteAccess, paNone);
    EXPECT_EQ(GetPropInfo(THttpAppender::StaticClass(), counter)->PropType->Name, "Int64");
  }
  EXPECT_EQ(GetPropInfo(THttpAppender::StaticClass(), "BatchSize")->PropType->Name, "Cardinal");
  TClass cls = THttpAppender::StaticClass();
  EXPECT_EQ(cls->UnitName, "Kalmora_Log_HttpAppender");
  EXPECT_EQ(ClassPath(cls),
            "TObject>TKMObject>TKMInterfacedObject>TKMInvokableInterfacedObject>"
            "TKMThreadSafeInvokableInterfacedObject>TAbstractAppender>THttpAppender");
  const TPropInfo* encoding = GetPropInfo(cls, "EncodingType");
  EXPECT_EQ(encoding->PropType->Name, "TEncodingType");
  EXPECT_EQ(encoding->PropType->EnumNames,
            (std::vector<std::string>{"etAnsi", "etUTF8", "etUnicode"}));
  // Read as a number, the enum property gives the position in the name list above: etUTF8 is
  // second, hence 1.
  EXPECT_EQ(GetPropValue(a.Object, encoding).AsInt64(), 1);
  EXPECT_EQ(GetPropInfo(cls, "Timeout")->PropType->Name, "Cardinal");
  const TPropInfo* headers = GetPropInfo(cls, "RequestHeaders");
  // The collection cannot be replaced through its property, yet it can be filled: callers fetch it
  // and add items, as later tests do.
  EXPECT_EQ(headers->WriteAccess, paNone);
  auto* collection = static_cast<TCollection*>(GetPropValue(a.Object, headers).AsObject());
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(collection->Count(), 0);
  EXPECT_EQ(collection->ItemClass(), TRequestHeaderItem::StaticClass());
  EXPECT_EQ(CallSlot<std::string>(a.Intf.Get(), 5), "THttpAppender");
}

TEST_F(HttpAppenderTest, PropertiesAreSetByName) {
  TAppender a;
  // The lower case name checks that properties are found whatever their case. The enum below is
  // given by its name and not by its number.
  SetPropValue(a.Object, "url", TVariant("http://127.0.0.1:1/x"));
  SetPropValue(a.Object, "EncodingType", TVariant("etUnicode"));
  SetPropValue(a.Object, "Timeout", TVariant(int32_t(2500)));
  EXPECT_EQ(a.Object->GetURL(), "http://127.0.0.1:1/x");
  EXPECT_EQ(a.Object->GetEncodingType(), Kalmora_Log_HttpAppender::etUnicode);
  EXPECT_EQ(a.Object->GetTimeout(), 2500u);
  // 2500 ms lies halfway between two and three seconds and goes to the even one, 2.
  EXPECT_EQ(a.Object->WaitSeconds(), 2);
}

// A timeout in milliseconds and the whole seconds the appender is expected to wait for it, where
// -1 means without limit.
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

// Halves go to the even second: 1500 gives 2, 2500 also gives 2, and 3500 gives 4. The result
// never falls to 0 for a timeout that is set: 1 and 400 would round to 0 but give 1. A timeout of
// 0 is the separate case of no limit, -1. The largest value, 4294967295, gives 4294967, so the
// conversion must not overflow on the way.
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

// The -1 of a timeout of 0 must be worked out anew on each change; it must not stick once a real
// timeout is set again.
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
  // The literal is split before its last letter because a hex escape takes as many hex digits as
  // follow: written together, \x9F and e would be read as one escape.
  a.Append(
      "say \"hi\"\tto C:\\logs Gr\xC3\xBC\xC3\x9F"
      "e",
      lgError);
  // Read before the sentinel is posted, which is possible since an unbatched send has finished by
  // the time Append returns.
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  auto lines = CapturedBeforeSentinel();
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json& got = lines[0];
  EXPECT_EQ(got["method"], "POST");
  EXPECT_EQ(got["uri"], "/capture?src=test");
  EXPECT_EQ(got["content_type"], "application/json");
  // libcurl adds an Accept header to requests by default and an Expect header to larger posts, so
  // the appender has to suppress both. nginx logs a header that was not sent as an empty string.
  EXPECT_EQ(got["accept"], "");
  EXPECT_EQ(got["expect"], "");
  EXPECT_EQ(got["status"], "200");
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TJSONLayout>();
  // The layout itself produces the expected text from an equal stub record, so this compares bytes
  // without repeating the JSON format here. The parsed fields are then checked against literals,
  // in case the layout is at fault.
  std::string expected = layout->Format(MakeStubRecord(lgError,
                                                       "say \"hi\"\tto C:\\logs Gr\xC3\xBC\xC3\x9F"
                                                       "e")
                                            .Get());
  EXPECT_EQ(got["body"].get<std::string>(), expected);
  // The length is in bytes, not characters: the two umlaut letters in the message take two bytes
  // each.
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
  // A port nobody listens on. If the appender followed one of the variables, the connection would
  // be refused and the counters below would show a failure.
  std::string dead = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    SetEnvironmentVariable(name, dead);
  // Made after the variables are set, so they are in place at whatever point the appender would
  // read the environment.
  TAppender a(server.Url("/ingest"));
  a.Append("x\xFF");
  // Unset before the first check: an ASSERT that fails returns from the test at once, and the dead
  // proxy would stay in the environment of the tests after it.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  ASSERT_EQ(server.Requests().size(), 1u);
  TRawRequest got = server.Requests()[0];
  EXPECT_EQ(got.RequestLine, "POST /ingest HTTP/1.1");
  std::set<std::string> names;
  for (const auto& h : got.Headers) names.insert(LowerCase(h.first));
  // The exact set, so a header the appender or libcurl adds on its own is found. A set hides
  // repeats, which is why content-type is counted separately.
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-length", "content-type"}));
  EXPECT_EQ(got.HeaderCount("content-type"), 1);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // The invalid byte is sent as U+FFFD, so the body is valid UTF-8 JSON.
  EXPECT_EQ(nlohmann::json::parse(got.Body)["msg"], "x\xEF\xBF\xBD");
}

TEST_F(HttpAppenderTest, WithoutALayoutTheMessageIsTheBodyAndNoContentTypeIsSent) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  // The second argument leaves the layout out. With no layout there is nobody to name a content
  // type, so the header must be missing altogether and not merely empty.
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
  // Changed between two sends of the same appender, so the content type must be asked for on each
  // send and not once when the layout is set.
  layout->ContentType = "text/x-kmlog";
  a.Append("ignored");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].Body, "<body>");
  EXPECT_EQ(server.Requests()[0].HeaderCount("Content-type"), 0);
  EXPECT_EQ(server.Requests()[1].Header("Content-type"), "text/x-kmlog");
}

// One way of having nothing to send: no URL, an empty message, or a layout that returns an empty
// text.
struct TNothingCase {
  const char* Name;
  bool EmptyUrl;
  bool WithLayout;
  const char* Message;
  const char* LayoutText;  // a scripted layout's text, when not null
};

// Takes nginx and the fake clock from the first base and the case from the second, as TEST_P needs
// both on one class.
class HttpAppenderSendsNothing : public HttpAppenderTest,
                                 public ::testing::WithParamInterface<TNothingCase> {};

TEST_P(HttpAppenderSendsNothing, AndCountsNothing) {
  KM_START_NGINX_OR_SKIP();
  const TNothingCase& c = GetParam();
  TAppender a(c.EmptyUrl ? std::string() : FNginx.Url("/capture"), c.WithLayout);
  // A null LayoutText keeps the JSON layout, while an empty string installs a scripted layout that
  // returns nothing; the test on the pointer tells the two apart.
  if (c.LayoutText) UseScriptedLayout(a)->Text = c.LayoutText;
  // Five, one more than the four failures that start a pause. If such records were counted as
  // failures, the pause start would no longer be 0.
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
  // A null record must neither crash nor send an empty object, and it is no failure either.
  a.Intf->DoAppend(nullptr);
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  EXPECT_TRUE(CapturedBeforeSentinel().empty());
}

// Walks through the whole pause with one appender: three counted failures, the fourth that starts
// it, drops up to the limit, a failed resume and a success. Later steps depend on the counters
// left by earlier ones, so the order matters.
TEST_F(HttpAppenderTest, FourFailuresInARowPauseForFiveMinutes) {
  KM_START_NGINX_OR_SKIP();
  TAppender a(FNginx.Url("/status500"));
  for (int32_t i = 1; i <= 3; ++i) {
    a.Append("fails");
    EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{i, 0}));
  }
  a.Append("fourth");
  // The fourth failure does two things at once: it sets the run back to 0 and records the current
  // tick as the start of the pause.
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 1000000}));
  EXPECT_EQ(CapturedBeforeSentinel().size(), 4u);

  // Paused: dropped without a request, counters unchanged, up to and including 300000 ms.
  a.Object->SetURL(FNginx.Url("/capture"));
  // Both ends are included: at a difference of exactly 300000 ms the record is still dropped, at
  // 300001 it is sent. A working URL is set beforehand, so a record that slipped through would be
  // logged and would clear the counters.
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
  // Four failures, then the failed resume at index 4 and the success at index 5. The four records
  // dropped in between left no trace.
  ASSERT_EQ(lines.size(), 4u + 2u);
  EXPECT_EQ(lines[4]["uri"], "/status500");
  EXPECT_EQ(nlohmann::json::parse(lines[5]["body"].get<std::string>())["msg"], "ok");
}

// By host name, so that libcurl resolves it on a thread of its own: through the pause and back,
// those threads too must leave nothing that the leak checker's scan at exit trips over.
TEST_F(HttpAppenderTest, ANamedHostThroughThePauseAndBack) {
  KM_START_NGINX_OR_SKIP();
  const auto byName = [&](const std::string& Path) {
    std::string url = FNginx.Url(Path);
    // Replaces the 9 characters of the address, so the port and path stay. If the URL held no such
    // address, find would give npos and replace would throw.
    return url.replace(url.find("127.0.0.1"), 9, "localhost");
  };
  TAppender a(byName("/status500"));
  for (int i = 0; i < 4; ++i) a.Append("fails");
  ASSERT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 1000000}));
  a.Object->SetURL(byName("/capture"));
  gTicks = 1000000 + 300001;
  a.Append("back");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  auto lines = CapturedBeforeSentinel();
  // The four failures and the one after the pause; index 4 is therefore the record sent on
  // resuming.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(nlohmann::json::parse(lines[4]["body"].get<std::string>())["msg"], "back");
}

TEST_F(HttpAppenderTest, TheWrappedTickCountStillEndsThePause) {
  KM_START_NGINX_OR_SKIP();
  // 256 ticks before the 32-bit counter wraps to zero, so a pause that starts here ends on the
  // other side of the wrap.
  gTicks = 0xFFFFFF00u;
  TAppender a(FNginx.Url("/status500"));
  for (int i = 0; i < 4; ++i) a.Append("fails");
  ASSERT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0xFFFFFF00u}));
  // The counter now reads 300000 - 256 = 299744, far below the start, yet the unsigned difference
  // from the start is still 300000 and the pause holds. One tick more, 299745 on the counter,
  // gives 300001 and sending resumes.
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
  // Three failures before the success and three after it: six in all, but no four in a row.
  // Without the reset the first of the second group would start the pause.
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

// An answer outside the success list, a redirect and an answer that comes too late are one kind of
// failure: the run goes up by one and nothing is thrown.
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

// 204 is here because the default list holds 200 alone, although HTTP counts it as a success. The
// redirect would lead to /capture, so following it would leave a second logged request.
INSTANTIATE_TEST_SUITE_P(Statuses, HttpAppenderFailure,
                         ::testing::Values(TFailureCase{"Status500", "/status500", "/status500"},
                                           TFailureCase{"Status204", "/status204", "/status204"},
                                           TFailureCase{"Redirect302", "/redirect", "/redirect"},
                                           TFailureCase{"SlowAnswerAborted", "/slow", "/slow"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(HttpAppenderTest, ASlowAnswerIsAbortedAndTheNextSendWorks) {
  // Answers with 200 after 5000 ms, while the appender's default timeout of 1000 ms makes it wait
  // one second.
  TRawHttpServer slow(200, 5000);
  ASSERT_TRUE(slow.Start());
  TAppender a(slow.Url("/"));
  a.Append("late");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{1, 0}));
  // The request did reach the server, although it counts as failed: a timeout tells the appender
  // nothing about whether the collector took the record.
  EXPECT_EQ(slow.Requests().size(), 1u);
  TRawHttpServer fast;
  ASSERT_TRUE(fast.Start());
  // The same appender goes on to another server, so whatever the aborted transfer left behind must
  // not spoil the next one.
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
    // A new appender for each case starts from a run of 0, so the expected count is 1 throughout
    // and never reaches the pause.
    TAppender a(c.Url);
    if (c.LayoutRaises) UseScriptedLayout(a)->Raise = true;
    EXPECT_NO_THROW(a.Append("x")) << c.Name;
    EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{1, 0})) << c.Name;
  }
}

// Both properties can be set and read, but the wire must not change: the requests of a configured
// appender are compared with those of a plain one, byte for byte.
TEST_F(HttpAppenderTest, RequestHeadersAndEncodingTypeChangeNothing) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  TAppender plain(server.Url("/same"));
  plain.Append("same");
  TAppender configured(server.Url("/same"));
  for (auto encoding : {"etAnsi", "etUnicode"}) {
    SetPropValue(configured.Object, "EncodingType", TVariant(encoding));
    auto* headers = configured.Object->GetRequestHeaders();
    // The item is added to the collection of the same appender on each turn, so the third request
    // is sent with two X-Extra items configured.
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
    // nginx gives a connection one number and counts the requests on it. An equal connection
    // number and a request count of i + 1 show that all sends shared a single connection, with
    // none from elsewhere in between.
    EXPECT_EQ(lines[i]["connection"], lines[0]["connection"]) << i;
    EXPECT_EQ(lines[i]["requests"], std::to_string(i + 1)) << i;
    EXPECT_EQ(nlohmann::json::parse(lines[i]["body"].get<std::string>())["msg"],
              "record " + std::to_string(i));
  }
}

// ---------------------------------------------------------------------------------------------
// Success codes

struct TCodesCase {
  // The text given to the property, and status codes that must count as success and as failure
  // under it.
  const char* Name;
  const char* Codes;
  std::vector<int32_t> Success;
  std::vector<int32_t> Failure;
};

class HttpAppenderSuccessCodes : public ::testing::TestWithParam<TCodesCase> {};

TEST_P(HttpAppenderSuccessCodes, AreParsedAsListsAndRanges) {
  for (bool success : {true, false})
    for (int32_t code : success ? GetParam().Success : GetParam().Failure) {
      // A server of its own for each code, together with a new appender, so a success cannot clear
      // the failure counted for the code before.
      TRawHttpServer server(code);
      ASSERT_TRUE(server.Start());
      TAppender a(server.Url("/"));
      SetPropValue(a.Object, "SuccessStatusCodes", TVariant(GetParam().Codes));
      // The getter returns the text as it was written, blanks included, and not a form rebuilt
      // from the parsed ranges.
      EXPECT_EQ(a.Object->GetSuccessStatusCodes(), GetParam().Codes);
      a.Append("x");
      EXPECT_EQ(a.Counters().first, success ? 0 : 1) << code;
      EXPECT_EQ(server.Requests().size(), 1u) << code;
    }
}

// Commas separate entries, blanks around an entry are allowed, and a range takes in both of its
// ends: 200-299 accepts 200 and 299, and 200-204,304 accepts 203 but not 205.
INSTANTIATE_TEST_SUITE_P(
    Lists, HttpAppenderSuccessCodes,
    ::testing::Values(TCodesCase{"Default", "200", {200}, {201, 202, 204}},
                      TCodesCase{"Three", "200,202,204", {200, 202, 204}, {201, 203, 500}},
                      TCodesCase{"Blanks", " 204 , 200 ", {204, 200}, {202}},
                      TCodesCase{"Range", "200-299", {200, 201, 299}, {302, 404}},
                      TCodesCase{"RangeAndCode", "200-204,304", {203, 304}, {205}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(HttpAppenderTest, ABadListOfSuccessCodesIsRefusedAndTheOldOneKept) {
  TAppender a;
  // A value other than the default, so that keeping the old list can be told from falling back to
  // 200.
  a.Object->SetSuccessStatusCodes("200,204");
  // Refused are empty lists and entries, codes without exactly three digits, codes such as 099 and
  // 600, ranges that run backwards such as 204-200, and other separators. The setter must check
  // the whole text before it changes anything.
  for (const char* bad : {"", " ", "ok", "20", "2000", "099", "600", "200,", ",200", "204-200",
                          "200;204", "200 204", "2x0", "-1", "200--204"}) {
    EXPECT_THROW(SetPropValue(a.Object, "SuccessStatusCodes", TVariant(bad)), EConvertError) << bad;
    EXPECT_EQ(a.Object->GetSuccessStatusCodes(), "200,204") << bad;
  }
}

TEST_F(HttpAppenderTest, ACollectorAnswering204GetsEveryRecordOnceAllowed) {
  KM_START_NGINX_OR_SKIP();
  // By default a 204 is a failure: four of ten records reach the server, then the pause.
  TAppender plain(FNginx.Url("/status204"));
  for (int i = 0; i < 10; ++i) plain.Append("record " + std::to_string(i));
  // The clock stands still during the ten appends, so the pause begun by the fourth cannot end
  // among them.
  EXPECT_EQ(plain.Counters(), (std::pair<int32_t, uint32_t>{0, 1000000}));
  EXPECT_EQ(CapturedBeforeSentinel().size(), 4u);

  // The query makes this appender's requests recognizable: the log is cumulative and still holds
  // the four from the first half.
  TAppender allowed(FNginx.Url("/status204?allowed"));
  allowed.Object->SetSuccessStatusCodes("200,202,204");
  for (int i = 0; i < 10; ++i) allowed.Append("record " + std::to_string(i));
  EXPECT_EQ(allowed.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  int arrived = 0;
  for (const auto& line : CapturedBeforeSentinel()) arrived += line["uri"] == "/status204?allowed";
  EXPECT_EQ(arrived, 10);
}

TEST_F(HttpAppenderTest, CredentialsOfTheUrlAuthenticateTheRequest) {
  KM_START_NGINX_OR_SKIP();
  std::string url = FNginx.Url("/capture");
  url.insert(url.find("//") + 2, "kmlog:s3cret@");
  TAppender a(url);
  a.Append("with credentials");
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  auto lines = CapturedBeforeSentinel();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["authorization"], "Basic a21sb2c6czNjcmV0");  // kmlog:s3cret
  // The credentials travel in the header; the logged URI shows the path as before.
  EXPECT_EQ(lines[0]["uri"], "/capture");
}

// ---------------------------------------------------------------------------------------------
// Batches

TEST_F(HttpAppenderTest, BatchSizeOneSendsTodaysBytes) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  TAppender plain(server.Url("/ingest?x=1"));
  TAppender one(server.Url("/ingest?x=1"));
  // A wait of 5 ms is set as well, to show that it has no effect when the size is 1.
  one.Batch(1, 5);
  for (TAppender* a : {&plain, &one}) a->Append("same \"record\"\x01\xFF");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].RequestLine, got[0].RequestLine);
  EXPECT_EQ(got[1].Headers, got[0].Headers);
  EXPECT_EQ(got[1].Body, got[0].Body);
  EXPECT_EQ(got[0].Body.back(), '}');  // no line feed of a batch
}

TEST_F(HttpAppenderTest, BatchSizeOneIsTheSameRequestAtNginx) {
  KM_START_NGINX_OR_SKIP();
  TAppender plain(FNginx.Url("/capture?batch"));
  TAppender one(FNginx.Url("/capture?batch"));
  one.Batch(1, 0);
  plain.Append("same");
  one.Append("same");
  auto lines = CapturedBeforeSentinel();
  ASSERT_EQ(lines.size(), 2u);
  // The connection number is left out: it belongs to the connection a request came on, and two
  // appenders need not share one.
  for (const char* field : {"method", "uri", "content_type", "accept", "expect", "authorization",
                            "content_length", "body", "status"})
    EXPECT_EQ(lines[1][field], lines[0][field]) << field;
}

// The bodies of the requests, each split into its lines (the last line feed ends the body).
std::vector<std::vector<std::string>> BatchLines(const std::vector<TRawRequest>& Requests) {
  std::vector<std::vector<std::string>> batches;
  for (const TRawRequest& r : Requests) {
    // The body must not be empty here, since back() on an empty string is undefined.
    EXPECT_EQ(r.Body.back(), '\n');
    std::vector<std::string> lines;
    // getline ends a line at its line feed and yields nothing after the last one, so two lines
    // with a feed after each give two entries, not three.
    std::stringstream body(r.Body);
    std::string line;
    while (std::getline(body, line)) lines.push_back(line);
    batches.push_back(lines);
  }
  return batches;
}

// Twelve records in batches of five make two full requests, and a tail of two that only the
// appender's end sends.
TEST_F(HttpAppenderTest, ABatchIsOneRequestOfLinesAndDestructionSendsTheTail) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  {
    // The inner scope ends the appender before the requests are counted; its destruction must not
    // return before the tail has been sent.
    TAppender a(server.Url("/bulk"));
    a.Batch(5, 0);  // no time limit: full batches and the tail at the end only
    for (int i = 0; i < 12; ++i) a.Append("record " + std::to_string(i));
    EXPECT_TRUE(server.WaitForRequests(2));  // the second is on its way
    EXPECT_EQ(a.Waiting(), 2u);
  }
  auto batches = BatchLines(server.Requests());
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 5u);
  EXPECT_EQ(batches[1].size(), 5u);
  EXPECT_EQ(batches[2].size(), 2u);
  // Runs on across the batches and is not reset for each, so it proves the order between requests
  // as well as within them.
  int n = 0;
  for (const auto& batch : batches)
    for (const std::string& line : batch)
      EXPECT_EQ(nlohmann::json::parse(line)["msg"], "record " + std::to_string(n++));
  EXPECT_EQ(server.Requests()[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(server.Requests()[0].HeaderCount("Content-Type"), 1);
}

TEST_F(HttpAppenderTest, TheWaitLimitSendsAPartialBatchFromThePool) {
  SetTickCountHook(nullptr);  // the pool waits in real time
  // Declared before the appender, so it is destroyed after it and the pool is still there while
  // the appender winds up.
  adaptertest::TFakeHostScope host;
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  TAppender a(server.Url("/bulk"));
  // Three records are far below 1000, so only the 50 ms limit can send them.
  a.Batch(1000, 50);
  // The second round shows that the wait is armed again after it has fired once.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) a.Append("round " + std::to_string(round));
    ASSERT_TRUE(server.WaitForRequests(size_t(round) + 1, 5000));
    EXPECT_EQ(a.Waiting(), 0u);
  }
  auto batches = BatchLines(server.Requests());
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 3u);
  EXPECT_EQ(batches[1].size(), 3u);
  // One registration with the pool serves both rounds; a new one for each batch would give 2.
  EXPECT_EQ(host.Pool()->RegisterCount(), 1);
}

TEST_F(HttpAppenderTest, WithoutAPoolTheNextRecordSendsABatchPastItsWait) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  TAppender a(server.Url("/bulk"));
  a.Batch(1000, 100);
  a.Append("first");
  a.Append("second");
  // Moves the clock to exactly the wait of 100 ms, which already counts as due. Nothing happens
  // until the next append, as there is no pool to notice it.
  gTicks += 100;
  a.Append("third");  // goes into a new batch after the due one is sent
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(BatchLines(server.Requests())[0].size(), 2u);
  EXPECT_EQ(a.Waiting(), 1u);
}

// A process that exits without stopping its host ends the module's units: the batches that
// wait go out then.
TEST_F(HttpAppenderTest, TheUnitsEndSendsEveryWaitingBatch) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  // The idle appender never gets a record and must add no request of its own, though it ends along
  // with the others.
  TAppender first(server.Url("/first")), second(server.Url("/second")), idle(server.Url("/idle"));
  first.Batch(100, 0);
  second.Batch(100, 0);
  for (int i = 0; i < 3; ++i) first.Append("one");
  second.Append("two");
  // Called while the three appenders are still alive. They are destroyed later with nothing left
  // to send, so no batch may go out a second time.
  Kalmora_Log_HttpAppender::Finalization();
  EXPECT_EQ(first.Waiting(), 0u);
  EXPECT_EQ(second.Waiting(), 0u);
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  // A set, because the order in which the waiting appenders are flushed is no part of what is
  // checked. The number at the end of each entry is the count of lines in that request.
  std::set<std::string> lines;
  for (const auto& r : got)
    lines.insert(r.RequestLine + " " + std::to_string(BatchLines({r})[0].size()));
  EXPECT_EQ(lines, (std::set<std::string>{"POST /first HTTP/1.1 3", "POST /second HTTP/1.1 1"}));
}

TEST_F(HttpAppenderTest, AProcessExitWithoutAStopSendsTheWaitingBatch) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  // The probe gets the module, the URL and the number of records. It has to be a process of its
  // own, since the exit of the process is what is tested.
  TChildResult r = RunChildProcess(std::string(KMLOG_BIN_DIR) + "/KMLogHttpExitProbe",
                                   {KMLOG_MODULE_PATH, server.Url("/exit"), "50"});
  EXPECT_EQ(r.ExitCode, 0) << r.Errors;
  auto batches = BatchLines(server.Requests());
  ASSERT_EQ(batches.size(), 1u) << r.Errors;
  // All 50 records in one request show that they were still waiting at the exit and were not sent
  // one by one before it.
  ASSERT_EQ(batches[0].size(), 50u);
  EXPECT_EQ(nlohmann::json::parse(batches[0][49])["msg"], "exit record 49");
}

TEST_F(HttpAppenderTest, ASmallerBatchSizeSendsWhatWaitsFirst) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  TAppender a(server.Url("/bulk"));
  a.Batch(10, 0);
  a.Append("batched 1");
  a.Append("batched 2");
  // Lowering the size sends the two waiting records as a batch first. Otherwise the single record
  // would overtake them, or they would wait for a batch that never fills.
  a.Object->SetBatchSize(1);
  a.Append("single");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(BatchLines({got[0]})[0].size(), 2u);
  // Parsed directly and not through BatchLines, which expects the closing line feed that a single
  // record does not have.
  EXPECT_EQ(nlohmann::json::parse(got[1].Body)["msg"], "single");
  // A size of 0 is refused by the setter and the size of 1 stays in force.
  EXPECT_THROW(a.Object->SetBatchSize(0), EConvertError);
  EXPECT_EQ(a.Object->GetBatchSize(), 1u);
}

// A batch counts once, however many records it holds: three failed batches of three give a run of
// 3, not 9.
TEST_F(HttpAppenderTest, AFailedBatchIsOneFailureAndThePauseDropsRecords) {
  KM_START_NGINX_OR_SKIP();
  TAppender a(FNginx.Url("/status500"));
  a.Batch(3, 0);
  for (int32_t batch = 1; batch <= 3; ++batch) {
    for (int i = 0; i < 3; ++i) a.Append("fails");
    a.Object->Flush();  // a full batch's outcome is counted when the next request goes
    EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{batch, 0}));
  }
  for (int i = 0; i < 3; ++i) a.Append("fourth");
  a.Object->Flush();
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 1000000}));
  for (int i = 0; i < 5; ++i) a.Append("paused");
  // During the pause records are dropped as they arrive; they must not gather for a batch to be
  // sent later.
  EXPECT_EQ(a.Waiting(), 0u);
  // Twelve records went out in four requests, and the five paused ones in none.
  EXPECT_EQ(CapturedBeforeSentinel().size(), 4u);
  // Past the pause a good batch clears the counters.
  gTicks += 300001;
  a.Object->SetURL(FNginx.Url("/capture"));
  for (int i = 0; i < 3; ++i) a.Append("ok");
  a.Object->Flush();
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
}

// The order is: the first batch is sent and left unanswered, the URL changes, and the second batch
// fills up. The first outcome is then collected as a failure before the second request starts, and
// the flush collects that one as a success.
TEST_F(HttpAppenderTest, AFullBatchsOutcomeIsCountedBeforeTheNextRequest) {
  KM_START_NGINX_OR_SKIP();
  TAppender a(FNginx.Url("/status500"));
  a.Batch(2, 0);
  for (int i = 0; i < 2; ++i) a.Append("first batch");  // left on its way
  a.Object->SetURL(FNginx.Url("/capture"));
  for (int i = 0; i < 2; ++i) a.Append("second batch");  // counts the first, then goes
  EXPECT_EQ(a.Counters().first, 1);
  a.Object->Flush();
  EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  auto lines = CapturedBeforeSentinel();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["uri"], "/status500");
  EXPECT_EQ(lines[1]["uri"], "/capture");
}

// With a pool its wait sends a full batch and counts its outcome, with no record or flush
// after it; the batches go in their order, and the fourth failure in a row still pauses.
TEST_F(HttpAppenderTest, ThePoolsWaitSendsAFullBatchAndCountsIt) {
  adaptertest::TFakeHostScope host;
  TRawHttpServer server(500);
  ASSERT_TRUE(server.Start());
  TAppender a(server.Url("/bulk"));
  a.Batch(2, 0);
  // Polls for up to five seconds, as the count is made on a pool thread at a time the test cannot
  // know. The counters are read under the appender's lock on each turn.
  auto countedBy = [&](std::pair<int32_t, uint32_t> Expected) {
    for (int i = 0; i < 500 && a.Counters() != Expected; ++i) Sleep(10);
    return a.Counters() == Expected;
  };
  int n = 0;
  for (int32_t batch = 1; batch <= 3; ++batch) {
    for (int i = 0; i < 2; ++i) a.Append("record " + std::to_string(n++));
    // Waits for each batch before the next is appended. Otherwise the next append could collect
    // the outcome, and the pool's part in it would not be shown.
    EXPECT_TRUE(countedBy({batch, 0})) << batch;
  }
  for (int i = 0; i < 2; ++i) a.Append("record " + std::to_string(n++));
  EXPECT_TRUE(countedBy({0, 1000000}));
  for (int i = 0; i < 4; ++i) a.Append("paused");
  // Nothing waits, so this must not add a fifth request; it also makes sure that nothing is left
  // under way before the requests are counted.
  a.Object->Flush();
  auto batches = BatchLines(server.Requests());
  ASSERT_EQ(batches.size(), 4u);
  n = 0;
  for (const auto& batch : batches) {
    ASSERT_EQ(batch.size(), 2u);
    for (const std::string& line : batch)
      EXPECT_EQ(nlohmann::json::parse(line)["msg"], "record " + std::to_string(n++));
  }
}

TEST_F(HttpAppenderTest, EveryLineOfABatchParsesWhateverTheMessageHolds) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  // First what is logged, then what the parsed line must give back. They differ only in the row of
  // broken UTF-8, where the bytes FF and FE and the lone C3 each become one U+FFFD. Line feeds
  // inside messages matter most: sent raw, they would split a record into two lines of the batch.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"say \"hi\" \\ bye", "say \"hi\" \\ bye"},
      {"line\nbreak\r\nand\ttab", "line\nbreak\r\nand\ttab"},
      {std::string("nul\0byte\x01\x1F\x7F", 12), std::string("nul\0byte\x01\x1F\x7F", 12)},
      {"bad \xFF\xFE utf-8 \xC3", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8 \xEF\xBF\xBD"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x93\x9C",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x93\x9C"},
      {"}{\"forged\":1}\n{", "}{\"forged\":1}\n{"},
  };
  {
    TAppender a(server.Url("/bulk"));
    // Sized to the number of messages, so the last append fills the batch and they all share one
    // request.
    a.Batch(uint32_t(messages.size()), 0);
    for (const auto& m : messages) a.Append(m.first);
  }
  auto batches = BatchLines(server.Requests());
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    nlohmann::json row = nlohmann::json::parse(batches[0][i]);
    EXPECT_EQ(row["msg"], messages[i].second) << i;
    // The number of fields is fixed, so a message that broke out of its string and added a key, as
    // the forged one tries to, would be noticed even if msg still matched.
    EXPECT_EQ(row.size(), 8u) << i;
  }
}

// A host configuration: an HTTP appender with Properties and a JSON layout, behind an
// asynchronous logger.
nlohmann::json AsyncHttpConfig(nlohmann::json Properties) {
  // Properties is a copy, so adding the layout here leaves the caller's object alone. References
  // name objects by id: main refers to http, and http to json.
  Properties["Layout"] = {{"ref", "json"}};
  return {{"logger", "main"},
          {"objects",
           {{{"id", "json"}, {"class", "TJSONLayout"}},
            {{"id", "http"}, {"class", "THttpAppender"}, {"properties", Properties}},
            {{"id", "main"},
             {"class", "TLogger"},
             {"properties",
              {{"LogCategory", {"lgInfo"}},
               {"Async", true},
               {"Appenders", {{{"Name", "http"}, {"Appender", {{"ref", "http"}}}}}}}}}}}};
}

// Through the real host: Stop delivers the queue, and the appender's destruction the batch.
TEST_F(HttpAppenderTest, TheHostsStopSendsTheWaitingBatch) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  // Neither limit can be met in this test: ten records are fewer than 1000, and the wait is a
  // whole minute. What arrives must therefore come from the stop.
  nlohmann::json config =
      AsyncHttpConfig({{"URL", server.Url("/bulk")}, {"BatchSize", 1000}, {"BatchWait", 60000}});
  TKMLogHostOptions options;
  options.ModulePath = KMLOG_MODULE_PATH;
  TKMLogHost host = TKMLogHost::FromText(config.dump(), options, "batch.json");
  TIntfPtr<ILogger> logger = host.Logger();
  for (int i = 0; i < 10; ++i) logger->Info("queued %d", {i});
  // Lets go of the test's own reference, so that the stop finds only those the host holds.
  logger = nullptr;
  EXPECT_EQ(server.Requests().size(), 0u);
  host.Stop();
  auto batches = BatchLines(server.Requests());
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(nlohmann::json::parse(batches[0][i])["msg"], "queued " + std::to_string(i));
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
    // Given its full size before the threads start, so each writes its own element and no lock is
    // needed. The ids are read after the join.
    std::vector<uint32_t> threadIds(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        threadIds[t] = GetCurrentThreadId();
        // Lives on the thread's own stack and is gone when the thread ends, while the queue may
        // still hold the record. That is why the asynchronous round accepts either form of the
        // exception fields below.
        EConvertError error("bad value");
        for (int i = 0; i < 5; ++i)
          logger->Error("%s thread %d record %d", {async ? "async" : "sync", t, i}, &error);
      });
    for (auto& t : threads) t.join();
    // The log is cumulative: ten records from the synchronous round, then twenty with the
    // asynchronous one. The checks look at the last ten only.
    size_t expected = async ? 20 : 10;
    std::vector<nlohmann::json> lines;
    // Waits for a number of requests and does not use the sentinel: records still in the queue
    // have not been sent yet, and a sentinel would overtake them.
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
      // Compared with the very first request, so both rounds, from different loggers and threads,
      // must use the appender's one connection.
      EXPECT_EQ(lines[i]["connection"], lines[0]["connection"]);
    }
    EXPECT_EQ(messages.size(), 10u);
    EXPECT_EQ(messages.count(std::string(async ? "async" : "sync") + " thread 1 record 4"), 1u);
    EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0}));
  }
}

// Every published property of the appender written by name, as a host does, while threads log
// through a synchronous and an asynchronous logger: no record is torn, lost or sent twice.
TEST_F(HttpAppenderTest, EveryPropertyMayChangeWhileThreadsLog) {
  SetTickCountHook(nullptr);  // batches wait in real time
  adaptertest::TFakeHostScope host;
  TRawHttpServer first, second;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  constexpr int kThreads = 4, kRecords = 250;
  // Outlives the inner scope, so the directories are still there while the appender ends.
  TTempDir spoolDir("kmlog-spool");
  const std::string spools[] = {spoolDir.Path() + "/a", spoolDir.Path() + "/b"};
  {
    TAppender a(first.Url("/one"));
    TObject* obj = a.Object;
    std::vector<TIntfPtr<ILogger>> loggers;
    for (bool async : {false, true}) {
      loggers.push_back(MakeInterfaced<ILogger, TLogger>());
      static_cast<TLogger*>(loggers.back()->GetObject())->SetAsync(async);
      loggers.back()->SetLogCategory(kAllLevels);
      loggers.back()->AddAppender("http", a.Intf.Get());
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; !done.load(); ++i) {
        // The settings change with periods of 2, 3, 4 and 5, so 60 steps pass before a combination
        // repeats. This mixes, for instance, batches with and without a time limit and a spool
        // that is switched off or moved while records wait.
        bool odd = i & 1;
        SetPropValue(obj, "URL", TVariant(odd ? second.Url("/two") : first.Url("/one")));
        SetPropValue(obj, "Timeout", TVariant(int32_t(odd ? 2000 : 3000)));
        SetPropValue(obj, "EncodingType", TVariant(odd ? "etAnsi" : "etUTF8"));
        SetPropValue(obj, "SuccessStatusCodes", TVariant(odd ? "200-299" : "200"));
        SetPropValue(obj, "BatchSize", TVariant(int32_t(i % 3 == 0 ? 1 : 7)));
        SetPropValue(obj, "BatchWait", TVariant(int32_t(i % 4 == 0 ? 0 : 5)));
        SetPropValue(obj, "SpoolDirectory", TVariant(i % 5 == 0 ? "" : spools[i & 1]));
        SetPropValue(obj, "SpoolLimit", TVariant(int64_t(odd ? 1 << 20 : 1 << 30)));
        auto* headers = a.Object->GetRequestHeaders();
        // Cleared once it holds five items; without this the list would grow for as long as the
        // threads run.
        if (headers->Count() > 4) headers->Clear();
        SetPropValue(headers->Add(), "Name", TVariant("X-Test"));
        EXPECT_FALSE(a.Object->GetURL().empty());
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Threads 0 and 2 use the synchronous logger, 1 and 3 the asynchronous one, so the
        // appender is entered from these threads and from the pool at the same time.
        for (int i = 0; i < kRecords; ++i) loggers[t % 2]->Info("thread %d record %d", {t, i});
      });
    for (auto& t : threads) t.join();
    // Set after the logging threads have ended, so that the properties keep changing during the
    // whole of the logging.
    done = true;
    writer.join();
    loggers.clear();  // the queue delivers what it holds; the appender's end sends the tail
  }
  std::set<std::string> seen;
  size_t lines = 0;
  for (TRawHttpServer* server : {&first, &second})
    for (const TRawRequest& r : server->Requests()) {
      std::stringstream body(r.Body);
      std::string line;
      while (std::getline(body, line)) {
        ++lines;
        nlohmann::json row = nlohmann::json::parse(line);  // whole, never torn
        seen.insert(row["msg"].get<std::string>());
      }
    }
  // Two counts for two faults: more lines than 4 * 250 = 1000 would mean a record sent twice,
  // fewer distinct messages would mean one lost. Both servers are read, as the URL moved between
  // them.
  EXPECT_EQ(lines, size_t(kThreads * kRecords));
  EXPECT_EQ(seen.size(), size_t(kThreads * kRecords));
  EXPECT_EQ(seen.count("thread 3 record " + std::to_string(kRecords - 1)), 1u);
}

TEST_F(HttpAppenderTest, StartUpRegistersItWithTheHostFactory) {
  adaptertest::TFakeHostScope host(false);
  Kalmora_Log_HttpAppender::Initialization();
  // The lookup finds the class whatever the case of the name. The header item is a helper of the
  // appender and must not be offered to configurations.
  EXPECT_EQ(host.Factory().FindRegisteredClass("THTTPAPPENDER", 0), THttpAppender::StaticClass());
  EXPECT_EQ(host.Factory().FindRegisteredClass("TRequestHeaderItem", 0), nullptr);
  TIntfPtr<IAppender> made;
  // The factory writes the reference straight into made through Put, so made owns it and releases
  // it at the end of the test.
  ASSERT_TRUE(host.Factory().CreateInterface("THttpAppender", IAppender::IID,
                                             reinterpret_cast<void**>(made.Put())));
  EXPECT_EQ(static_cast<THttpAppender*>(made->GetObject())->GetTimeout(), 1000u);
  Kalmora_Log_HttpAppender::Finalization();
}

// ---------------------------------------------------------------------------------------------
// Into ClickHouse: the JSON layout's objects as rows of a table, read back field by field.

const std::string kExampleDir = std::string(KMLOG_SOURCE_DIR) + "/examples/clickhouse/";

// Every statement of the example's kmlog.sql, in order.
std::vector<std::string> ExampleStatements() {
  // Read from the example itself, so that a mistake in the file people copy fails here.
  return SqlStatements(kExampleDir + "kmlog.sql");
}

// A server with the example's user and tables, set up from the example's files as shipped.
class HttpAppenderClickHouse : public ::testing::Test {
 protected:
  void SetUp() override {
    // The users file has to be in place before the server starts.
    FServer.AddUsersFile(kExampleDir + "users.d/kmlog_writer.xml");
    std::string error, result;
    if (!FServer.Start(error)) GTEST_SKIP() << error;
    const std::vector<std::string> statements = ExampleStatements();
    // A changed number of statements points to a changed example or to wrongly split text. A fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_EQ(statements.size(), 3u);
    for (const std::string& statement : statements)
      ASSERT_TRUE(FServer.Query(statement, result, error)) << statement << "\n" << error;
  }
  // The example's configuration with its one server setting, the port, made this server's,
  // and its spool in a directory of the test's.
  std::string ExampleConfiguration(const std::string& Name) {
    std::ifstream in(kExampleDir + Name);
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    const std::string shipped = "127.0.0.1:8123/";
    size_t at = config.find(shipped);
    EXPECT_NE(at, std::string::npos);
    // Exactly one occurrence is expected, because only the first is replaced; a second would go on
    // pointing at the shipped port.
    EXPECT_EQ(config.find(shipped, at + 1), std::string::npos);
    if (at != std::string::npos)
      config.replace(at, shipped.size(), "127.0.0.1:" + std::to_string(FServer.HttpPort()) + "/");
    const std::string spool = "\"SpoolDirectory\": \"kmlog-spool\"";
    // The setting is optional, as an example may come without a spool. Where it is present, the
    // relative path would put the spool in the working directory of the test run.
    if ((at = config.find(spool)) != std::string::npos)
      config.replace(at, spool.size(), "\"SpoolDirectory\": \"" + FSpool.Path() + "\"");
    return config;
  }
  std::vector<nlohmann::json> Rows(const std::string& Select) {
    std::string result, error;
    // The format clause is added here, so Select must not bring its own. JSONEachRow gives one
    // object on each line.
    EXPECT_TRUE(FServer.Query(Select + " FORMAT JSONEachRow", result, error)) << error;
    std::vector<nlohmann::json> rows;
    std::stringstream lines(result);
    std::string line;
    while (std::getline(lines, line))
      if (!line.empty()) rows.push_back(nlohmann::json::parse(line));
    return rows;
  }
  TClickHouseServer FServer;
  TTempDir FSpool{"kmlog-spool"};
};

// What one stub record is given; the test derives the expected column values from the same fields.
struct TRowCase {
  TLogLevel Level;
  uint32_t ThreadID;
  std::string Message;
  TDateTime Time;
  TExceptionState Exception;
};

TEST_F(HttpAppenderClickHouse, RecordsBecomeRowsFieldByField) {
  TClickHouseServer& server = FServer;
  std::string result, error;
  // The example's columns in a plain table: stub records have no id, which the example's
  // table is keyed on.
  ASSERT_TRUE(
      server.Query("CREATE TABLE logs.kmlog_rows AS logs.kmlog ENGINE = MergeTree "
                   "ORDER BY threadid",
                   result, error))
      << error;
  // Here the URL carries the whole insert statement, and the body of the post holds the rows. The
  // layout's object therefore has to match the table's column names.
  TAppender a(server.Url("INSERT INTO logs.kmlog_rows FORMAT JSONEachRow"));
  auto* layout = static_cast<TJSONLayout*>(a.Intf->GetLayout()->GetObject());
  // Adds a field of fixed text to what the layout writes, which should end up in the app column.
  TCollectionItem* item = layout->GetCustomizePrototypes()->Add();
  SetPropValue(item, "PrototypeName", TVariant("app"));
  SetPropValue(item, "PrototypeValue", TVariant("kmlog-test"));

  // The thread ids rise from row to row, so sorting by them returns the rows in this order and
  // index i means the same record on both sides. The last id is the largest 32-bit value, and its
  // message is empty.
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
    // Class and message are set for all rows, but only the row in state esAvailable may show them.
    // This catches a layout that reads them without looking at the state.
    stub->ExceptionClassName = "EConvertError";
    stub->ExceptionMessage = "bad \"value\"\t1";
    // The other rows have no owner class, and their classname and module must arrive as null
    // rather than as empty text.
    if (row.Level == lgError) stub->OwnerClass = THttpAppender::StaticClass();
    a.Intf->DoAppend(record.Get());
    EXPECT_EQ(a.Counters(), (std::pair<int32_t, uint32_t>{0, 0})) << row.ThreadID;
  }

  ASSERT_TRUE(server.Query("SELECT * FROM logs.kmlog_rows ORDER BY threadid FORMAT JSONEachRow",
                           result, error))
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
    // The expected text goes down to seconds only: 23:59:59 with 999 ms must be cut to 23:59:59
    // and not rounded into the next day.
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
      // The exception is gone but was there, so the row carries fixed placeholder texts and not
      // nulls, which would mean that there had been none.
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

// The example configuration, loaded by the real host into the real module, as shipped but for
// the server's port.
TEST_F(HttpAppenderClickHouse, TheExampleConfigurationLogsThroughTheModule) {
  TKMLogHostOptions options;
  options.ModulePath = KMLOG_MODULE_PATH;
  TKMLogHost host = TKMLogHost::FromText(ExampleConfiguration("kmlog.json"), options, "kmlog.json");
  TIntfPtr<ILogger> logger = host.Logger();
  logger->Debug("filtered out by the logger's category");
  logger->Info("first \"quoted\" record");
  logger->Error("code %d at %s", {42, "C:\\data"});
  logger = nullptr;
  host.Stop();  // the queue delivers what it holds

  std::vector<nlohmann::json> rows =
      Rows("SELECT msg, level, app, classname FROM logs.kmlog_buffer ORDER BY level");
  // Two of the three calls: the debug record must have been stopped by the logger's category
  // before it reached the appender.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["msg"], "first \"quoted\" record");
  EXPECT_EQ(rows[0]["level"], 1);
  EXPECT_EQ(rows[0]["app"], "kmhost");
  EXPECT_TRUE(rows[0]["classname"].is_null());
  EXPECT_EQ(rows[1]["msg"], "code 42 at C:\\data");
  EXPECT_EQ(rows[1]["level"], 3);
}

// The batched example under load: every record a row, once, whole.
TEST_F(HttpAppenderClickHouse, TheBatchedExampleDeliversEveryRecordOnce) {
  // 4 * 25000 = 100000 records in all.
  constexpr int kThreads = 4, kRecords = 25000;
  TKMLogHostOptions options;
  options.ModulePath = KMLOG_MODULE_PATH;
  TKMLogHost host =
      TKMLogHost::FromText(ExampleConfiguration("kmlog-batched.json"), options, "batched.json");
  TIntfPtr<ILogger> logger = host.Logger();
  SetPropValue(logger->GetObject(), "OwnerClassName", TVariant("THttpAppender"));
  std::vector<uint32_t> threadIds(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      threadIds[t] = GetCurrentThreadId();
      for (int i = 0; i < kRecords; ++i) {
        // The record number decides the level, so the query below can work it out from the
        // message: the fourth word of record 5 is 5, and 1 + 2 * (5 % 2) = 3 is an error; record 4
        // gives 1, an info.
        if (i % 2)
          logger->Error("thread %d record %d \"q\"\t\\", {t, i});
        else
          logger->Info("thread %d record %d \"q\"\t\\", {t, i});
      }
    });
  for (auto& t : threads) t.join();
  logger = nullptr;
  host.Stop();

  // Straight into the table: every acknowledged row is there when the host has stopped.
  std::vector<nlohmann::json> totals = Rows(
      "SELECT count() AS n, uniqExact(id) AS ids, uniqExact(msg) AS msgs, "
      "uniqExact(threadid) AS threads, "
      "countIf(level != 1 + 2 * (toUInt32(splitByChar(' ', msg)[4]) % 2)) AS badlevel, "
      "countIf(app != 'kmhost') AS badapp, countIf(classname != 'THttpAppender') AS badclass, "
      "countIf(isNotNull(excp) OR isNotNull(excpmsg)) AS badexcp, "
      "countIf(abs(toInt64(recordtime) - toInt64(now())) > 86400) AS badtime "
      "FROM logs.kmlog");
  ASSERT_EQ(totals.size(), 1u);
  const nlohmann::json& t = totals[0];
  // The count arrives as text in the JSON, hence stoll. The total row count shows that nothing
  // came twice, the distinct messages that nothing was lost, and the distinct ids that no two
  // records share one.
  EXPECT_EQ(std::stoll(t["n"].get<std::string>()), kThreads * kRecords) << t.dump();
  EXPECT_EQ(std::stoll(t["msgs"].get<std::string>()), kThreads * kRecords) << t.dump();
  EXPECT_EQ(std::stoll(t["ids"].get<std::string>()), kThreads * kRecords) << t.dump();
  EXPECT_EQ(std::stoll(t["threads"].get<std::string>()), kThreads) << t.dump();
  for (const char* bad : {"badlevel", "badapp", "badclass", "badexcp", "badtime"})
    EXPECT_EQ(std::stoll(t[bad].get<std::string>()), 0) << bad << " " << t.dump();
  // In LIKE an underscore stands for exactly one character, so this picks records 24990 to 24999
  // of thread 3, the last ten it logged.
  for (const nlohmann::json& row : Rows("SELECT * FROM logs.kmlog WHERE msg LIKE "
                                        "'thread 3 record 2499_ %' ORDER BY msg")) {
    EXPECT_EQ(row["module"], ExtractFileName(KMLOG_MODULE_PATH));
    EXPECT_NE(std::find(threadIds.begin(), threadIds.end(), row["threadid"].get<uint32_t>()),
              threadIds.end());
    // The words before it, such as thread 3 record 24990, are 7 + 2 + 7 + 5 = 21 characters long,
    // so the rest starts at the blank before the quoted letter.
    EXPECT_EQ(row["msg"].get<std::string>().substr(21), " \"q\"\t\\") << row.dump();
  }
}

// ---------------------------------------------------------------------------------------------
// The spool

// The messages of the requests the server answered with 200, in the order they came.
std::vector<std::string> Delivered(TRawHttpServer& Server) {
  std::vector<std::string> messages;
  for (const TRawRequest& r : Server.Requests()) {
    // With retries the same message can reach the server several times; the passes that were
    // answered otherwise are not deliveries and would show up as repeats.
    if (r.Answered != 200) continue;
    std::stringstream body(r.Body);
    std::string line;
    while (std::getline(body, line))
      if (!line.empty()) messages.push_back(nlohmann::json::parse(line)["msg"]);
  }
  return messages;
}

// To is not included: Numbered("r", 0, 3) gives r0, r1 and r2, and equal bounds give an empty
// list.
std::vector<std::string> Numbered(const std::string& Prefix, int From, int To) {
  std::vector<std::string> names;
  for (int i = From; i < To; ++i) names.push_back(Prefix + std::to_string(i));
  return names;
}

class HttpSpoolTest : public HttpAppenderTest {
 protected:
  // A directory below the temporary one that does not exist yet, so the appender has to create it
  // and its access mode can be checked.
  std::string Spool() const { return FSpoolDir.Path() + "/spool"; }
  TTempDir FSpoolDir{"kmlog-spool"};
};

// An appender with a JSON layout and a spool.
struct TSpoolAppender : TAppender {
  // An empty directory name means no spool, so the same type also serves the cases without one.
  // Setting a directory that holds an earlier spool takes over its requests.
  TSpoolAppender(const std::string& Url, const std::string& SpoolDirectory) : TAppender(Url) {
    Object->SetSpoolDirectory(SpoolDirectory);
  }
};

struct TOutageCase {
  const char* Name;
  bool WithSpool;
  uint32_t BatchSize;
};

class HttpSpoolOutage : public HttpSpoolTest, public ::testing::WithParamInterface<TOutageCase> {};

// The collector refuses connections, then answers 500, then answers too late, then recovers.
// With a spool every record arrives once and in order, the spool probed at 1, 2, 4 s; without
// one the fourth failure pauses and the records after it are dropped without a request.
TEST_P(HttpSpoolOutage, EveryRecordArrivesOnceWithASpoolAndThePauseDropsWithout) {
  // Runs one script for all the cases and compares at the end. Each step depends on the clock and
  // on the failures before it: the first comes at tick 1000000, so probes fall due 1, 2 and 4 s
  // after one another, at 1001000, 1003000 and 1007000.
  const TOutageCase& c = GetParam();
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  const uint16_t port = server.Port();
  TSpoolAppender a(server.Url("/"), c.WithSpool ? Spool() : std::string());
  a.Object->SetBatchSize(c.BatchSize);
  // With no time limit, moving the clock cannot send a partial batch and disturb the count of
  // requests.
  a.Object->SetBatchWait(0);
  ASSERT_EQ(a.Object->HasSpool(), c.WithSpool);
  int next = 0;
  auto appendSome = [&](int Count) {
    for (int i = 0; i < Count; ++i) a.Append("r" + std::to_string(next++));
    // Collects the outcome of the last request, so the following step meets a settled state even
    // when a batch was left under way.
    a.Object->Flush();
  };
  appendSome(4);
  // Four records make four requests singly, or 4 / 2 = 2 in batches of two.
  ASSERT_EQ(server.Requests().size(), 4u / c.BatchSize);

  server.Stop();
  appendSome(4);  // refused connections
  // The same port as before, because the appender's URL does not change during the outage.
  server.Start(port);
  server.SetAnswer(500);
  gTicks += 1000;
  appendSome(2);  // the first probe, answered 500
  const size_t afterFirstProbe = server.Requests().size();
  // One millisecond short of the two seconds, and the added tick further down completes them. This
  // pins the moment of the probe exactly; the 3999 and 1 later do the same for four seconds.
  gTicks += 1999;
  appendSome(2);  // the next probe is 2 s later: not yet
  EXPECT_EQ(server.Requests().size(), afterFirstProbe);
  server.SetAnswer(200, 2500);  // later than the wait of 1 s
  gTicks += 1;
  appendSome(2);
  server.SetAnswer(200);
  gTicks += 3999;
  appendSome(2);  // the next probe is 4 s later: not yet
  gTicks += 1;
  appendSome(2);

  if (c.WithSpool) {
    // Only one more request, although two records were appended at that moment: the probe failed,
    // and the rest went to the spool untried.
    EXPECT_EQ(afterFirstProbe, 4u / c.BatchSize + 1);
    // The seven steps append 4 + 4 + 2 + 2 + 2 + 2 + 2 = 18 records, so r0 to r17 must have
    // arrived in order.
    EXPECT_EQ(Delivered(server), Numbered("r", 0, next));
    EXPECT_EQ(a.Object->SpooledRequests(), 0u);
    EXPECT_EQ(a.Object->GetSpoolDropped(), 0);
    EXPECT_EQ(a.Object->FailureCount(), 0);
  } else {
    // Four refused requests paused it; nothing reached the server after them.
    EXPECT_EQ(afterFirstProbe, 4u / c.BatchSize);
    EXPECT_EQ(server.Requests().size(), 4u / c.BatchSize);
    EXPECT_EQ(Delivered(server), Numbered("r", 0, 4));
    // The script moves the clock by 7000 ms in all, far less than the five minutes of the pause,
    // so it is still in force at the end.
    EXPECT_NE(a.Object->PauseStart(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpSpoolOutage,
                         ::testing::Values(TOutageCase{"Spool", true, 1},
                                           TOutageCase{"SpoolBatched", true, 2},
                                           TOutageCase{"NoSpool", false, 1}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A status, and whether the appender should give up on the request for good when it gets it.
struct TRefusalCase {
  int Status;
  bool ForGood;
};

class HttpSpoolRefusal : public HttpSpoolTest,
                         public ::testing::WithParamInterface<TRefusalCase> {};

// A 4xx answer other than 408 and 429 would come again: that request is dropped and counted,
// so it cannot hold up the spool; the others are kept and sent again.
TEST_P(HttpSpoolRefusal, DropsAndCountsOnlyWhatARetryCannotMend) {
  TRawHttpServer server(GetParam().Status);
  ASSERT_TRUE(server.Start());
  TSpoolAppender a(server.Url("/"), Spool());
  a.Append("refused");
  EXPECT_EQ(a.Object->GetSpoolRefused(), GetParam().ForGood ? 1 : 0);
  EXPECT_EQ(a.Object->SpooledRequests(), GetParam().ForGood ? 0u : 1u);
  server.SetAnswer(200);
  // One second, the wait before the first probe. The next append then finds the spool due and
  // sends what it holds ahead of the new record.
  gTicks += 1000;
  a.Append("after");
  const std::vector<std::string> expected = GetParam().ForGood
                                                ? std::vector<std::string>{"after"}
                                                : std::vector<std::string>{"refused", "after"};
  EXPECT_EQ(Delivered(server), expected);
}

INSTANTIATE_TEST_SUITE_P(Statuses, HttpSpoolRefusal,
                         ::testing::Values(TRefusalCase{400, true}, TRefusalCase{404, true},
                                           TRefusalCase{413, true}, TRefusalCase{408, false},
                                           TRefusalCase{429, false}, TRefusalCase{503, false}),
                         [](const auto& Info) { return std::to_string(Info.param.Status); });

// A retried request is the bytes that failed: the record id in it is the one first sent.
TEST_F(HttpSpoolTest, ARetryCarriesTheRecordIdOfTheFirstTry) {
  TRawHttpServer server(500);
  ASSERT_TRUE(server.Start());
  TSpoolAppender a(server.Url("/"), Spool());
  SetPropValue(a.Intf->GetLayout()->GetObject(), "RecordIdPrototypeName", TVariant("id"));
  // A real record and not a stub, as stub records have no id to compare.
  a.Intf->DoAppend(TLogData::Create(nullptr, lgInfo, "retried").Get());
  server.SetAnswer(200);
  gTicks += 1000;
  a.Intf->DoAppend(TLogData::Create(nullptr, lgInfo, "next").Get());
  auto requests = server.Requests();
  // The failed try, its repeat and the new record. The first two must carry the same id, so the
  // formatted text has to be stored and not made again for the retry.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Answered, 500);
  auto id = [&](size_t I) { return nlohmann::json::parse(requests[I].Body)["id"]; };
  EXPECT_TRUE(id(0).is_string());
  EXPECT_EQ(id(1), id(0));
  EXPECT_NE(id(2), id(0));
}

TEST_F(HttpSpoolTest, PastTheLimitTheOldestSegmentsAreDroppedAndCounted) {
  TRawHttpServer server(-1);  // refuses every request
  ASSERT_TRUE(server.Start());
  TSpoolAppender a(server.Url("/"), Spool());
  // Small enough that 60 short records cannot all fit, so the oldest have to go.
  a.Object->SetSpoolLimit(2000);
  const int total = 60;
  for (int i = 0; i < total; ++i) a.Append("limit " + std::to_string(i));
  const int64_t dropped = a.Object->GetSpoolDropped();
  EXPECT_GT(dropped, 0);
  // Each record is a request of its own here, so requests dropped and requests kept must add up to
  // the 60 appended; a gap would be an uncounted loss.
  EXPECT_EQ(uint64_t(dropped) + a.Object->SpooledRequests(), uint64_t(total));

  // What is left on disk is the owner's alone, and within the limit.
  struct stat st {};
  ASSERT_EQ(::stat(Spool().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Spool())) {
    // lstat looks at the entry itself and not at what a link points to. The mode is checked for
    // whatever lies in the directory, while only the .kms files count towards the limit.
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    if (entry.path().extension() == ".kms") bytes += entry.file_size();
  }
  EXPECT_LE(bytes, 2000u);

  server.SetAnswer(200);
  gTicks += 1000;
  a.Append("after");
  // As the oldest go first, the number dropped is also the number of the first record left: 20
  // dropped would leave limit 20 to limit 59.
  std::vector<std::string> expected = Numbered("limit ", int(dropped), total);
  expected.push_back("after");
  EXPECT_EQ(Delivered(server), expected);
}

TEST_F(HttpSpoolTest, ASegmentNamedByALinkIsNotFollowed) {
  ASSERT_TRUE(std::filesystem::create_directories(Spool()));
  const std::string target = FSpoolDir.Path() + "/target";
  { std::ofstream(target) << "x"; }
  // Bears the name of a segment file, so a spool that opened it in the ordinary way would read or
  // write the target outside its directory.
  std::filesystem::create_symlink(target, Spool() + "/segment-00000000000000000001.kms");
  TRawHttpServer server(-1);
  ASSERT_TRUE(server.Start());
  TSpoolAppender a(server.Url("/"), Spool());
  a.Append("kept");  // fails, and goes to the spool, not through the link
  std::ifstream in(target);
  // The file still holds its single letter, and the failed record is in the spool all the same:
  // the link neither took the data nor stopped the spool from working.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
  EXPECT_EQ(a.Object->SpooledRequests(), 1u);
}

// A process killed with SIGKILL while the collector was away: the next process that takes the
// directory sends what it spooled first, before its own records.
TEST_F(HttpSpoolTest, ASpoolLeftByAKilledProcessIsSentByTheNext) {
  TRawHttpServer server(-1);
  ASSERT_TRUE(server.Start());
  const std::string url = server.Url("/");
  // The 20 is the number of records the probe logs while the server refuses every request.
  TChildResult r = RunChildProcess(std::string(KMLOG_BIN_DIR) + "/KMLogSpoolKillProbe",
                                   {KMLOG_MODULE_PATH, url, Spool(), "20"});
  ASSERT_EQ(r.ExitCode, -1) << r.Errors;  // killed, not ended

  server.SetAnswer(200);
  TSpoolAppender next(url, Spool());
  // Known right after the directory is set and before any append, so the appender must read the
  // leftover files at that point. It also means that the dead process no longer blocks the
  // directory.
  ASSERT_EQ(next.Object->SpooledRequests(), 20u);
  next.Append("next");
  std::vector<std::string> expected = Numbered("killed ", 0, 20);
  expected.push_back("next");
  EXPECT_EQ(Delivered(server), expected);
}

// An appender that ends while the collector is back sends what its spool holds; while the
// collector is away, the spool keeps it.
TEST_F(HttpSpoolTest, TheEndSendsTheSpoolWhenTheCollectorTakesIt) {
  TRawHttpServer server(-1);
  ASSERT_TRUE(server.Start());
  const std::string url = server.Url("/");
  {
    // Its end tries in vain, since the server still refuses, and leaves both records on disk for
    // the next appender.
    TSpoolAppender away(url, Spool());
    for (int i = 0; i < 2; ++i) away.Append("kept " + std::to_string(i));
  }
  {
    TSpoolAppender back(url, Spool());
    back.Append("kept 2");  // takes the spool over; its probe fails
    EXPECT_EQ(back.Object->SpooledRequests(), 3u);
    // The server recovers after the last append, so the sending of all three records is left to
    // the destructor at the end of this scope.
    server.SetAnswer(200);
  }
  EXPECT_EQ(Delivered(server), Numbered("kept ", 0, 3));
}

TEST_F(HttpSpoolTest, ASecondAppenderOnTheDirectoryRunsWithoutASpool) {
  TRawHttpServer server;
  ASSERT_TRUE(server.Start());
  // On the heap so that it can be ended in the middle of the test, while the second appender lives
  // on.
  auto first = std::make_unique<TSpoolAppender>(server.Url("/"), Spool());
  TSpoolAppender second(server.Url("/"), Spool());
  EXPECT_TRUE(first->Object->HasSpool());
  EXPECT_FALSE(second.Object->HasSpool());
  // Losing the directory to another appender costs the second one its spool but not its sending:
  // the record goes out directly.
  second.Append("still sent");
  EXPECT_EQ(Delivered(server), std::vector<std::string>{"still sent"});
  first.reset();  // the lock goes with it
  TSpoolAppender third(server.Url("/"), Spool());
  EXPECT_TRUE(third.Object->HasSpool());
}

TEST_F(HttpSpoolTest, ThePoolsWaitProbesAndSendsTheSpool) {
  SetTickCountHook(nullptr);  // the pool waits in real time
  adaptertest::TFakeHostScope host;
  TRawHttpServer server(-1);
  ASSERT_TRUE(server.Start());
  TSpoolAppender a(server.Url("/"), Spool());
  for (int i = 0; i < 3; ++i) a.Append("pooled " + std::to_string(i));
  ASSERT_EQ(a.Object->SpooledRequests(), 3u);
  server.SetAnswer(200);
  // No record is appended after the server recovers, so the pool alone has to probe. The limit of
  // about twenty seconds leaves room for a few probes whose waits have grown.
  for (int i = 0; i < 2000 && a.Object->SpooledRequests() > 0; ++i) Sleep(10);
  EXPECT_EQ(Delivered(server), Numbered("pooled ", 0, 3));
}

// Through the real host: what waits in the queue at the stop deadline goes to the spool, not
// lost, and the next appender on the directory delivers it.
TEST_F(HttpSpoolTest, TheStopDeadlineSpoolsWhatWaitsInsteadOfDroppingIt) {
  SetTickCountHook(nullptr);
  // Each answer takes 1500 ms, within the timeout of 5000 ms, so the requests succeed but slowly.
  // One after another, twenty would need about 30 s, while the stop has 100 ms.
  TRawHttpServer slow(200, 1500);
  ASSERT_TRUE(slow.Start());
  nlohmann::json config =
      AsyncHttpConfig({{"URL", slow.Url("/")}, {"Timeout", 5000}, {"SpoolDirectory", Spool()}});
  TKMLogHostOptions options;
  options.ModulePath = KMLOG_MODULE_PATH;
  options.StopDeadlineMs = 100;
  TKMLogHost host = TKMLogHost::FromText(config.dump(), options, "deadline.json");
  TIntfPtr<ILogger> logger = host.Logger();
  for (int i = 0; i < 20; ++i) logger->Info("deadline " + std::to_string(i));
  logger = nullptr;
  // The stop reports no records, although most cannot have been answered by the deadline; what was
  // left must therefore have been spooled.
  EXPECT_EQ(host.Stop().Records, 0u);

  TRawHttpServer fast;
  ASSERT_TRUE(fast.Start());
  TSpoolAppender next(fast.Url("/"), Spool());
  next.Append("next");
  std::vector<std::string> all = Delivered(slow), later = Delivered(fast);
  EXPECT_FALSE(later.empty());
  // Where the slow server's share ends is a matter of timing, so the two lists are joined.
  // Together they must give each record once and in order, which also rules out one sent both
  // before the stop and again from the spool.
  all.insert(all.end(), later.begin(), later.end());
  std::vector<std::string> expected = Numbered("deadline ", 0, 20);
  expected.push_back("next");
  EXPECT_EQ(all, expected);
}

}  // namespace
