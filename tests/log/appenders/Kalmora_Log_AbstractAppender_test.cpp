/*
 * Exercises the appender base class through small test layouts and appenders that record what
 * reaches them. A record goes in through DoAppend, is rendered as header, formatted message and
 * footer when a layout is set or as the bare message when none is, and the resulting text is
 * compared. The layouts come with and without ILayoutWriter so that both rendering routes must
 * give the same bytes. Further tests pin the reference counts held on layouts and writers, the
 * lock around each append, nested appends from inside a layout, and the interface slot order and
 * published names that outside callers bind to.
 */
#include "log/appenders/Kalmora_Log_AbstractAppender.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/layouts/Kalmora_Log_SimpleLayout.h"
#include "tests/support/FakeHost.h"
#include "tests/support/RecordingAppender.h"
#include "tests/support/SlotCall.h"

namespace {

using coretest::AsRecording;
using coretest::NewRecordingAppender;

// The null first argument leaves the record without an owning class, which these tests never look
// at.
TIntfPtr<ILogData> Record(TLogLevel Level, const std::string& Msg) {
  return MakeInterfaced<ILogData, TLogData>(nullptr, Level, Msg);
}

// Header, body and footer each get a distinct mark, so a missing or misplaced part shows in the
// text: "msg" must become "H:(msg):F".
class THeaderLayout : public TClassOf<THeaderLayout, TSimpleLayout> {
 public:
  // The descriptor is a function-local static, built on first use and kept at one address, so the
  // returned pointer can stand for the class.
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<THeaderLayout>("THeaderLayout", TSimpleLayout::StaticClass(), "Test").Build();
    return &info;
  }
  std::string Format(ILogData* LogData) override { return "(" + LogData->GetMessage() + ")"; }
  std::string GetHeader() override { return "H:"; }
  std::string GetFooter() override { return ":F"; }
};

// Keeps what it renders through the appender's reused buffer, as the file and console
// appenders do.
class TBufferAppender : public TClassOf<TBufferAppender, TAbstractAppender> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TBufferAppender>("TBufferAppender", TAbstractAppender::StaticClass(), "Test")
            .Creatable()
            .Build();
    return &info;
  }
  std::vector<std::string> Texts;

 protected:
  void InternalDoAppend(ILogData* LogData) override {
    // The rendered text is scoped to this one call. push_back copies it into Texts, so later
    // records that reuse the buffer cannot change what was stored.
    TRenderedText rendered(*this, LogData);
    Texts.push_back(rendered.Text());
  }
};

// The cast is unchecked: pass only appenders created as TBufferAppender.
TBufferAppender* AsBuffer(const TIntfPtr<IAppender>& Appender) {
  return static_cast<TBufferAppender*>(Appender->GetObject());
}

// "H:" Prefix "(" message ")" ":F", with no writer; OnFormat runs inside each Format.
class TPlainLayout : public TKMImplements<TPlainLayout, TKMInvokableInterfacedObject, ILayout> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TPlainLayout>("TPlainLayout", TKMInvokableInterfacedObject::StaticClass(),
                                    "Test")
            .Implements<ILayout>()
            .Build();
    return &info;
  }
  // Reports the moment the last reference goes, which lets a test check that a layout outlives the
  // record it is rendering.
  ~TPlainLayout() override {
    if (Destroyed) *Destroyed = true;
  }
  std::string Format(ILogData* LogData) override {
    ++Formats;
    return Text(LogData);
  }
  std::string GetContentType() override { return "text/test"; }
  std::string GetHeader() override { return "H:"; }
  std::string GetFooter() override { return ":F"; }
  bool IgnoresException() override { return false; }

  std::string Prefix;
  int Formats = 0;
  // Not owned. The flag must outlive the layout, because the destructor writes through it.
  bool* Destroyed = nullptr;
  std::function<void(ILogData*)> OnFormat;

 protected:
  // The hook runs before Prefix and the message are read, so whatever it does to the appender
  // happens in the middle of rendering this record. Format and FormatInto both come through here,
  // which keeps their bytes identical.
  std::string Text(ILogData* LogData) {
    if (OnFormat) OnFormat(LogData);
    return Prefix + "(" + LogData->GetMessage() + ")";
  }
};

// The same bytes, appended through ILayoutWriter.
class TWriterLayout : public TKMImplements<TWriterLayout, TPlainLayout, ILayoutWriter> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TWriterLayout>("TWriterLayout", TPlainLayout::StaticClass(), "Test")
            .Implements<ILayoutWriter>()
            .Build();
    return &info;
  }
  // Adds to Text and never assigns it, since the header is already in the buffer by then. It
  // counts in Writes and leaves Formats alone, so a test can tell which route the appender took.
  void FormatInto(ILogData* LogData, std::string& Text) override {
    ++Writes;
    Text += this->Text(LogData);
  }
  int Writes = 0;
};

// Setting Prefix through TPlainLayout works for both kinds because TWriterLayout derives from it.
TIntfPtr<ILayout> NewLayout(bool Writer, const std::string& Prefix = "") {
  TIntfPtr<ILayout> layout =
      Writer ? MakeInterfaced<ILayout, TWriterLayout>() : MakeInterfaced<ILayout, TPlainLayout>();
  static_cast<TPlainLayout*>(layout->GetObject())->Prefix = Prefix;
  return layout;
}

TPlainLayout* AsPlain(ILayout* Layout) {
  return static_cast<TPlainLayout*>(Layout->GetObject());
}

TEST(AbstractAppender, Defaults) {
  auto appender = MakeInterfaced<IAppender, TAbstractAppender>();
  EXPECT_EQ(appender->GetLogCategory(), kAllLevels);
  EXPECT_FALSE(appender->GetLayout());
  EXPECT_FALSE(appender->RequiresLayout());
  appender->DoAppend(Record(lgInfo, "ignored").Get());  // the base writes nothing
  EXPECT_EQ(TAbstractAppender::StaticClass()->UnitName, "Kalmora_Log_AbstractAppender");
}

TEST(AbstractAppender, SameLayoutTwiceKeepsOneReference) {
  auto appender = MakeInterfaced<IAppender, TAbstractAppender>();
  auto layout = MakeInterfaced<ILayout, TSimpleLayout>();
  appender->SetLayout(layout.Get());
  appender->SetLayout(layout.Get());
  // One reference is the local variable's and one the appender's. A second SetLayout with the same
  // layout must not add a third, nor drop the layout while swapping it for itself.
  EXPECT_EQ(layout->GetRefCount(), 2);
  appender->SetLayout(nullptr);
  EXPECT_EQ(layout->GetRefCount(), 1);
  appender->SetLayout(layout.Get());
  appender = nullptr;  // destruction drops the layout
  EXPECT_EQ(layout->GetRefCount(), 1);
}

// The category is only stored by the appender. A lgDebug record still gets through an appender set
// to lgFatal, so callers have to test the category before they call DoAppend.
TEST(AbstractAppender, DoAppendDoesNotFilter) {
  auto appender = NewRecordingAppender();
  appender->SetLogCategory(TLogCategory{lgFatal});
  appender->DoAppend(Record(lgDebug, "outside the category").Get());
  EXPECT_EQ(AsRecording(appender)->Messages(), std::vector<std::string>{"outside the category"});
}

struct RenderCase {
  const char* Name;
  bool WithLayout;
  std::string Text;
};

class AbstractAppenderRender : public ::testing::TestWithParam<RenderCase> {};

// Two identical records are appended to show that header and footer surround each one, not just
// the first or last.
TEST_P(AbstractAppenderRender, SharedRule) {
  auto appender = NewRecordingAppender();
  if (GetParam().WithLayout) appender->SetLayout(MakeInterfaced<ILayout, THeaderLayout>().Get());
  appender->DoAppend(Record(lgInfo, "msg").Get());
  appender->DoAppend(Record(lgInfo, "msg").Get());
  EXPECT_EQ(AsRecording(appender)->Messages(),
            (std::vector<std::string>{GetParam().Text, GetParam().Text}));
}

INSTANTIATE_TEST_SUITE_P(Rule, AbstractAppenderRender,
                         ::testing::Values(RenderCase{"NoLayout", false, "msg"},
                                           RenderCase{"HeaderFormatFooterEachRecord", true,
                                                      "H:(msg):F"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The same bytes whether the layout offers the writer or not; the writer is used when offered,
// and the appender keeps one reference to the layout either way.
TEST(AbstractAppender, LayoutWithAndWithoutWriter) {
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "writer" : "Format");
    auto appender = MakeInterfaced<IAppender, TBufferAppender>();
    auto layout = NewLayout(writer);
    appender->SetLayout(layout.Get());
    EXPECT_EQ(layout->GetRefCount(), 2);
    appender->DoAppend(Record(lgInfo, "one").Get());
    // The 300-character record sits between two short ones: the buffer has to grow for it, and
    // "two" must then come out without any of the longer text left behind.
    appender->DoAppend(Record(lgInfo, std::string(300, 'x')).Get());
    appender->DoAppend(Record(lgInfo, "two").Get());
    EXPECT_EQ(AsBuffer(appender)->Texts,
              (std::vector<std::string>{"H:(one):F", "H:(" + std::string(300, 'x') + "):F",
                                        "H:(two):F"}));
    // With a writer on offer, Format must not be called at all; without one it runs once for each
    // of the three records.
    EXPECT_EQ(AsPlain(layout.Get())->Formats, writer ? 0 : 3);
    if (writer) {
      EXPECT_EQ(static_cast<TWriterLayout*>(AsPlain(layout.Get()))->Writes, 3);
    }
  }
}

// A host's layout whose writer is an object of its own: the appender holds the writer for as
// long as it keeps the layout.
class THostWriter : public TFakeKM<ILayoutWriter> {
 public:
  void FormatInto(ILogData* LogData, std::string& Text) override {
    // The writer's own count is 1, so anything above that means the appender still holds it while
    // calling it.
    EXPECT_GT(GetRefCount(), 1) << "the writer was released";
    Text += "w(" + LogData->GetMessage() + ")";
  }
};

class THostLayout : public TFakeKM<ILayout> {
 public:
  HRESULT QueryInterface(const TGUID& IID, void** Obj) override {
    // Only the writer request is answered here, with a separate object. The reference is added
    // before the pointer is handed out, and the caller has to release it.
    if (IID != ILayoutWriter::IID) return TFakeKM<ILayout>::QueryInterface(IID, Obj);
    Writer.AddRef();
    *Obj = static_cast<ILayoutWriter*>(&Writer);
    return S_OK;
  }
  std::string Format(ILogData*) override { return "unused"; }
  std::string GetContentType() override { return "text/plain"; }
  std::string GetHeader() override { return "<"; }
  std::string GetFooter() override { return ">"; }
  bool IgnoresException() override { return false; }
  THostWriter Writer;
};

TEST(AbstractAppender, WriterOfAnotherObjectIsHeld) {
  // The layout lives on the stack and is declared before the appender, so it is still there when
  // the appender is destroyed.
  THostLayout layout;
  auto appender = MakeInterfaced<IAppender, TBufferAppender>();
  appender->SetLayout(&layout);
  EXPECT_EQ(layout.Writer.GetRefCount(), 2);
  appender->DoAppend(Record(lgInfo, "m").Get());
  EXPECT_EQ(AsBuffer(appender)->Texts, std::vector<std::string>{"<w(m)>"});
  // Dropping the layout must release the writer too: both counts return to the 1 they started
  // with.
  appender->SetLayout(nullptr);
  EXPECT_EQ(layout.Writer.GetRefCount(), 1);
  EXPECT_EQ(layout.GetRefCount(), 1);
}

// A layout that logs into its own appender and replaces the appender's layout from inside its
// Format: each record is rendered whole by the layout it started with, the outer text is not
// overwritten by the inner ones, and the replaced layout lives until the outer record is done.
TEST(AbstractAppender, ReentrantLayout) {
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "writer" : "Format");
    auto appender = MakeInterfaced<IAppender, TBufferAppender>();
    bool destroyed = false;
    {
      auto layout = NewLayout(writer);
      AsPlain(layout.Get())->Destroyed = &destroyed;
      AsPlain(layout.Get())->OnFormat = [&](ILogData* LogData) {
        // Only the exact message "outer" triggers the nested work. That lets the first, dotted
        // record pass through plainly and stops "inner" from recursing without end.
        if (LogData->GetMessage() != "outer") return;
        // This append starts on a thread that is already inside DoAppend, so the append lock has
        // to let its owner enter again.
        appender->DoAppend(Record(lgInfo, "inner").Get());
        appender->SetLayout(NewLayout(true, "B").Get());
        appender->DoAppend(Record(lgInfo, "inner2").Get());
        // The appender has already switched to layout "B", yet the layout whose hook is running
        // must survive until its own record is finished.
        EXPECT_FALSE(destroyed);
      };
      appender->SetLayout(layout.Get());
    }
    // A plain 52-character rendering comes first, so the nested case runs on a buffer that has
    // already been used.
    appender->DoAppend(Record(lgInfo, "outer " + std::string(40, '.')).Get());
    appender->DoAppend(Record(lgInfo, "outer").Get());
    EXPECT_TRUE(destroyed);
    appender->DoAppend(Record(lgInfo, "after").Get());
    // The nested texts come before "H:(outer):F" because the outer text is stored only after its
    // rendering returns. It carries no "B", since it keeps the layout it began with, while "after"
    // uses the replacement.
    EXPECT_EQ(AsBuffer(appender)->Texts,
              (std::vector<std::string>{"H:(outer " + std::string(40, '.') + "):F", "H:(inner):F",
                                        "H:B(inner2):F", "H:(outer):F", "H:B(after):F"}));
  }
}

TEST(AbstractAppender, RaisingAppendReleasesTheLock) {
  auto appender = NewRecordingAppender();
  AsRecording(appender)->Raise = true;
  EXPECT_THROW(appender->DoAppend(Record(lgError, "one").Get()), Exception);
  // Another thread would block forever on a lock left held.
  std::thread([&] {
    // The expectation sits inside the thread because an exception leaving a thread function would
    // end the whole process.
    EXPECT_THROW(appender->DoAppend(Record(lgError, "two").Get()), Exception);
  }).join();
  EXPECT_EQ(AsRecording(appender)->Count(), 2u);
}

TEST(AbstractAppender, ConcurrentAppendsRunOneAtATime) {
  auto appender = NewRecordingAppender();
  AsRecording(appender)->HoldMilliseconds = 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) appender->DoAppend(Record(lgInfo, "x").Get());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(AsRecording(appender)->Count(), 20u);
  // Two threads with ten appends each give 20 records, and a peak of 1 means no two of them were
  // ever inside the appender together.
  EXPECT_EQ(AsRecording(appender)->MaxInFlight.load(), 1);
}

// Calls go by slot number, as a host compiled elsewhere makes them. Slots 7 to 12 are get and set
// category, get and set layout, DoAppend and RequiresLayout; reordering the interface's methods
// breaks this even where the C++ code still compiles.
TEST(AbstractAppender, InterfaceSlots) {
  auto appender = NewRecordingAppender();
  auto layout = MakeInterfaced<ILayout, TSimpleLayout>();
  IAppender* p = appender.Get();
  EXPECT_EQ(CallSlot<TLogCategory>(p, 7), kAllLevels);
  CallSlot<void>(p, 8, TLogCategory{lgWarn});
  EXPECT_EQ(appender->GetLogCategory(), TLogCategory{lgWarn});
  // The casts fix the exact argument type, because a call by slot has no declared parameter to
  // convert a pointer to.
  CallSlot<void>(p, 10, static_cast<ILayout*>(layout.Get()));
  EXPECT_EQ(CallSlot<TIntfPtr<ILayout>>(p, 9), layout);
  CallSlot<void>(p, 11, static_cast<ILogData*>(Record(lgInfo, "via slot").Get()));
  EXPECT_EQ(AsRecording(appender)->Count(), 1u);
  EXPECT_FALSE(CallSlot<bool>(p, 12));
}

TEST(AbstractAppender, PublishedPropertiesByName) {
  auto appender = NewRecordingAppender();
  auto layout = MakeInterfaced<ILayout, TSimpleLayout>();
  TObject* obj = appender->GetObject();
  SetPropValue(obj, "LogCategory", TVariant("lgError,lgFatal"));
  // 0x18 is 8 + 16, one bit for each of the two named levels and nothing else.
  EXPECT_EQ(appender->GetLogCategory().Bits, 0x18);
  SetPropValue(obj, "Layout", TVariant(TIntfPtr<IInterface>(layout.Get())));
  EXPECT_EQ(appender->GetLayout(), layout);
  // The property is published as "Layout"; finding it as "layout" shows that lookup ignores case.
  const TPropInfo* prop = GetPropInfo(obj->ClassType(), "layout");
  ASSERT_NE(prop, nullptr);
  EXPECT_EQ(prop->PropType->Kind, tkInterface);
  EXPECT_EQ(GetPropValue(obj, prop).AsInterface().Get(), static_cast<IInterface*>(layout.Get()));
  const auto& methods = TAbstractAppender::StaticClass()->Methods;
  // The count and order are both checked, so publishing another method on the base class means
  // updating this list.
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0].Name, "DoAppend");
  EXPECT_EQ(methods[0].Params.at(0).Name, "LogData");
  EXPECT_EQ(methods[1].Name, "RequiresLayout");
}

}  // namespace
