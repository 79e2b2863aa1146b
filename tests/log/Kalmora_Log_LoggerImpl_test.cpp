/*
 * Drives a logger and the process-wide queue behind it through interface calls, raw slots and
 * published properties, and reads the results from appenders that record what reached them. A log
 * call passes the logger's category and becomes a record; with Async off the caller's thread hands
 * it to the appenders, with Async on it is queued as appender and record pairs for a pool thread
 * to drain. The queue lives only as long as some logger does, so tests end it by letting their
 * last logger go, often at a closing brace. A fake host is declared ahead of the loggers that use
 * it, so that it outlives them and their queue can still reach the pool while it is destroyed.
 */
#include "log/Kalmora_Log_LoggerImpl.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LogDataImpl.h"
#include "tests/support/AdapterFakeHost.h"
#include "tests/support/RecordingAppender.h"
#include "tests/support/SlotCall.h"

namespace {

using adaptertest::TFakeHostScope;
using coretest::AsRecording;
using coretest::NewRecordingAppender;
using coretest::TJournal;
using Strings = std::vector<std::string>;

// The caller gets the sole reference, so the logger is destroyed when that pointer is cleared or
// goes out of scope. The queue tests depend on this to decide when the queue ends.
TIntfPtr<ILogger> NewLogger() {
  return MakeInterfaced<ILogger, TLogger>();
}
// Gives access to members that ILogger does not offer, such as Queue and SetAsync. The cast is
// unchecked and the result holds no reference, so L must be a TLogger and must stay alive while
// the pointer is used.
TLogger* Impl(const TIntfPtr<ILogger>& L) {
  return static_cast<TLogger*>(L->GetObject());
}
// Builds a record without a logger, so that Log and Push can be handed one directly and its
// reference count starts from a known 1.
TIntfPtr<ILogData> Record(TLogLevel Level, const std::string& Msg) {
  return MakeInterfaced<ILogData, TLogData>(nullptr, Level, Msg);
}

// Owner classes: one the host factory knows, one only the run time's registry knows.
class TFactoryOwner : public TClassOf<TFactoryOwner, TObject> {
 public:
  static TClass StaticClass() {
    // A function-local static keeps one descriptor at one address for the whole run, which is what
    // lets the tests compare classes by pointer.
    static const TClassInfo info =
        TClassBuilder<TFactoryOwner>("TFactoryOwner", TObject::StaticClass(), "Test").Build();
    return &info;
  }
};
class TRegistryOwner : public TClassOf<TRegistryOwner, TObject> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TRegistryOwner>("TRegistryOwner", TObject::StaticClass(), "Test").Build();
    return &info;
  }
};

// =============================================================================================
// Configuration and filtering

TEST(Logger, Defaults) {
  auto logger = NewLogger();
  // 0x18 is binary 11000: bit 3 is error and bit 4 is fatal, which matches the five flags checked
  // next.
  EXPECT_EQ(logger->GetLogCategory().Bits, 0x18);
  EXPECT_FALSE(logger->IsDebugEnabled());
  EXPECT_FALSE(logger->IsInfoEnabled());
  EXPECT_FALSE(logger->IsWarnEnabled());
  EXPECT_TRUE(logger->IsErrorEnabled());
  EXPECT_TRUE(logger->IsFatalEnabled());
  EXPECT_EQ(logger->GetOwnerClass(), nullptr);
  EXPECT_EQ(logger->GetAppenderCount(), 0);
  EXPECT_EQ(Impl(logger)->GetOwnerClassName(), "");
  EXPECT_FALSE(Impl(logger)->GetAsync());
  // The logger holds the queue from its creation, even though Async is off and nothing will be
  // pushed.
  EXPECT_TRUE(Impl(logger)->Queue());
  EXPECT_EQ(logger->GetClassName(), "TLogger");
}

TEST(Logger, CategorySetsTheLevelFlags) {
  auto logger = NewLogger();
  // The list covers no level, all five, each one alone, and two mixes: 0x15 is debug, warn and
  // fatal, 0x0A is info and error. A flag tied to the wrong bit fails on one of the single values.
  for (uint8_t bits : {0x00, 0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x15, 0x0A}) {
    logger->SetLogCategory(TLogCategory::FromBits(bits));
    EXPECT_EQ(logger->GetLogCategory().Bits, bits);
    EXPECT_EQ(logger->IsDebugEnabled(), bool(bits & 0x01)) << int(bits);
    EXPECT_EQ(logger->IsInfoEnabled(), bool(bits & 0x02)) << int(bits);
    EXPECT_EQ(logger->IsWarnEnabled(), bool(bits & 0x04)) << int(bits);
    EXPECT_EQ(logger->IsErrorEnabled(), bool(bits & 0x08)) << int(bits);
    EXPECT_EQ(logger->IsFatalEnabled(), bool(bits & 0x10)) << int(bits);
  }
}

// A mirror word follows every way the category is set, from its registration until its
// removal; two holders each keep their own word.
TEST(Logger, CategoryMirrorsFollowTheCategoryWhileRegistered) {
  auto logger = NewLogger();
  TIntfPtr<ILoggerCategoryMirror> mirror = Supports<ILoggerCategoryMirror>(logger.Get());
  ASSERT_TRUE(mirror);
  // 0xFF cannot be a stored category, because the top three bits are dropped, so a mirror that was
  // never written is easy to tell from one that was.
  std::atomic<uint8_t> first{0xFF}, second{0xFF};
  mirror->AddCategoryMirror(&first);
  EXPECT_EQ(first.load(), 0x18);  // the category at registration
  mirror->AddCategoryMirror(&second);
  // 0xE3 is 11100011; keeping the low five bits leaves 0x03, and the mirrors must receive that
  // reduced value, not the one passed in.
  logger->SetLogCategory(TLogCategory::FromBits(0xE3));
  EXPECT_EQ(first.load(), 0x03);
  EXPECT_EQ(second.load(), 0x03);
  // Setting the category by its published name has to update the mirrors just as the direct setter
  // does.
  SetPropValue(logger->GetObject(), "LogCategory", TVariant("lgWarn"));
  EXPECT_EQ(first.load(), 0x04);
  // From here the first word must stay at 0x04 while the second goes on to 0x1F, which shows that
  // removal affects one holder and not the list as a whole.
  mirror->RemoveCategoryMirror(&first);
  logger->SetLogCategory(kAllLevels);
  EXPECT_EQ(first.load(), 0x04);
  EXPECT_EQ(second.load(), 0x1F);
  // The logger keeps the address of the word. Both words are declared after the logger and so are
  // destroyed before it, which is why each must be removed by then.
  mirror->RemoveCategoryMirror(&second);
}

// Bits 5 to 7 stand for no level: a host calling the slot with them set sees them dropped.
TEST(Logger, CategoryKeepsOnlyTheLevelBits) {
  auto logger = NewLogger();
  // 0xE8 is 11101000; without bits 5 to 7 it is 0x08, error alone.
  logger->SetLogCategory(TLogCategory::FromBits(0xE8));
  EXPECT_EQ(logger->GetLogCategory().Bits, 0x08);
  EXPECT_TRUE(logger->IsErrorEnabled());
  auto appender = NewRecordingAppender();
  // Appenders apply the same mask to their own category: 0xE1 becomes 0x01.
  appender->SetLogCategory(TLogCategory::FromBits(0xE1));
  EXPECT_EQ(appender->GetLogCategory().Bits, 0x01);
}

TEST(Logger, FilteredLevelOrNoAppendersFormatsNothing) {
  auto logger = NewLogger();
  // A format that does not fit its arguments raises only when the text is formatted.
  EXPECT_NO_THROW(logger->Error("%d", {"not a number"}));  // no appenders
  // With an appender present, the category is the only thing left that can keep the bad format
  // from being processed.
  auto appender = NewRecordingAppender();
  logger->AddAppender("a", appender.Get());
  EXPECT_NO_THROW(logger->Debug("%d", {"not a number"}));  // filtered level
  EXPECT_NO_THROW(logger->Info("%d", {"not a number"}));
  EXPECT_EQ(AsRecording(appender)->Count(), 0u);
  // An empty category shuts out fatal too; no level is exempt from the filter.
  logger->SetLogCategory(TLogCategory{});
  EXPECT_NO_THROW(logger->Fatal("%d", {"not a number"}));
  EXPECT_EQ(AsRecording(appender)->Count(), 0u);
}

// Counts the object model's allocations (records are objects) while it is in place.
class AllocationCounter {
 public:
  AllocationCounter() {
    // The current manager is saved before the replacement is installed, since the counting routine
    // forwards to the saved one. The saved copy is shared by all instances, so two counters must
    // not be in place at once.
    GetMemoryManager(Previous());
    // Only allocation is replaced. Freeing and reallocating go straight to the saved routines, so
    // a block obtained while counting can be freed after the counter is gone, and a reallocation
    // is not counted.
    SetMemoryManager({&CountingGetMem, Previous().FreeMem, Previous().ReallocMem});
  }
  ~AllocationCounter() { SetMemoryManager(Previous()); }
  int Count() const { return Counter().load(); }

 private:
  // The saved manager and the count are static because the memory manager takes plain function
  // pointers: CountingGetMem has no object through which to reach them.
  static TMemoryManager& Previous() {
    static TMemoryManager previous;
    return previous;
  }
  // Atomic because the manager serves the whole process and other threads may allocate while the
  // count is running.
  static std::atomic<int>& Counter() {
    static std::atomic<int> counter{0};
    return counter;
  }
  static void* CountingGetMem(size_t Size) {
    ++Counter();
    return Previous().GetMem(Size);
  }
};

TEST(Logger, FilteredLevelOrNoAppendersBuildsNoRecord) {
  auto logger = NewLogger();
  {
    // The counter is set up after the logger exists, so that the logger's own allocation is not
    // counted.
    AllocationCounter allocations;
    logger->Error("no appenders", {1});
    EXPECT_EQ(allocations.Count(), 0);
  }
  // The appender is created and added between the two counters for the same reason: its
  // allocations would hide what the log calls do.
  auto appender = NewRecordingAppender();
  logger->AddAppender("a", appender.Get());
  {
    AllocationCounter allocations;
    logger->Debug("filtered", {1});
    logger->Warn("filtered");
    EXPECT_EQ(allocations.Count(), 0);
    // The positive check proves that the counter sees records at all; without it the zeros above
    // could come from a counter that was never called.
    logger->Error("accepted");
    EXPECT_GE(allocations.Count(), 1);  // the record
  }
  EXPECT_EQ(AsRecording(appender)->Messages(), Strings{"accepted"});
}

// One row of the formatting table. An empty Args list matters as much as the text, because it
// decides whether Fmt is treated as a format or as plain text.
struct MessageCase {
  const char* Name;
  std::string Fmt;
  std::vector<TVarRec> Args;
  std::string Expected;  // empty: a format error reaches the caller
};

class LoggerMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(LoggerMessage, FormattedOnlyWithArguments) {
  const MessageCase& c = GetParam();
  auto logger = NewLogger();
  auto appender = NewRecordingAppender();
  logger->AddAppender("a", appender.Get());
  if (c.Expected.empty()) {
    // The error is raised to the caller before a record is handed out, so the appender stays at
    // zero. This differs from an error inside an appender, which the logger keeps to itself.
    EXPECT_THROW(logger->Error(c.Fmt, TVarRecs(c.Args)), EConvertError);
    EXPECT_EQ(AsRecording(appender)->Count(), 0u);
  } else {
    logger->Error(c.Fmt, TVarRecs(c.Args));
    EXPECT_EQ(AsRecording(appender)->Messages(), Strings{c.Expected});
  }
}

const std::string kServed = "served %d in %d us";
const std::string kText = "text";

// Rows with the same text show the rule: "100%" without arguments arrives as it is, while "100%"
// with the argument 1 is parsed as a format and raises because of the lone percent sign.
INSTANTIATE_TEST_SUITE_P(
    Texts, LoggerMessage,
    ::testing::Values(MessageCase{"LonePercentWithoutArguments", "100%", {}, "100%"},
                      MessageCase{"DirectivesWithoutArgumentsKept", "%d %s", {}, "%d %s"},
                      MessageCase{"LonePercentWithArguments", "100%", {TVarRec(1)}, ""},
                      MessageCase{"MismatchRaises", "%d", {TVarRec(kText)}, ""},
                      MessageCase{
                          "Arguments", kServed, {TVarRec(7), TVarRec(12)}, "served 7 in 12 us"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A null C string is taken as an empty one rather than read.
TEST(Logger, EmptyMessageIsLogged) {
  auto logger = NewLogger();
  auto appender = NewRecordingAppender();
  logger->AddAppender("a", appender.Get());
  logger->Error("");
  const char* none = nullptr;
  logger->Error(none);
  // The null text is handled in the form with arguments too, where an empty format with an unused
  // argument gives an empty message.
  logger->Fatal(none, {1});
  // Three empty strings, not an empty list: an empty message is still a record and must be
  // delivered.
  EXPECT_EQ(AsRecording(appender)->Messages(), (Strings{"", "", ""}));
}

TEST(Logger, BraceListAndVariadicHelper) {
  auto logger = NewLogger();
  logger->SetLogCategory(kAllLevels);
  auto appender = NewRecordingAppender();
  logger->AddAppender("a", appender.Get());
  int id = 3, us = 40;
  logger->Info("served %d in %d us", {id, us});
  LogFormat(logger.Get(), lgWarn, "%s=%d", std::string("k"), 5);
  // Without further arguments the helper passes the text on unformatted, so the trailing percent
  // sign does not raise.
  LogFormat(logger.Get(), lgDebug, "50%");
  EXPECT_EQ(AsRecording(appender)->Messages(), (Strings{"served 3 in 40 us", "k=5", "50%"}));
  auto seen = AsRecording(appender)->Seen();
  EXPECT_EQ(seen[1].Level, lgWarn);
  EXPECT_EQ(seen[2].Level, lgDebug);
}

// The C-string forms of the header test the level first and then call the level slot.
TEST(Logger, LiteralFormsReachTheirLevelOnlyWhenEnabled) {
  Exception e("boom");
  using TForms = void (*)(ILogger*, Exception*);
  // Pairs each level with the four C-string forms of its method. The lambdas capture nothing, so
  // they convert to plain function pointers and the logger and exception are passed in.
  const std::pair<TLogLevel, TForms> levels[] = {
      {lgDebug,
       [](ILogger* L, Exception* E) {
         // The comma operator runs the four calls from left to right, which fixes the order of the
         // messages expected below.
         L->Debug("m"), L->Debug("m", E), L->Debug("f %d", {1}), L->Debug("f %d", {2}, E);
       }},
      {lgInfo,
       [](ILogger* L, Exception* E) {
         L->Info("m"), L->Info("m", E), L->Info("f %d", {1}), L->Info("f %d", {2}, E);
       }},
      {lgWarn,
       [](ILogger* L, Exception* E) {
         L->Warn("m"), L->Warn("m", E), L->Warn("f %d", {1}), L->Warn("f %d", {2}, E);
       }},
      {lgError,
       [](ILogger* L, Exception* E) {
         L->Error("m"), L->Error("m", E), L->Error("f %d", {1}), L->Error("f %d", {2}, E);
       }},
      {lgFatal,
       [](ILogger* L, Exception* E) {
         L->Fatal("m"), L->Fatal("m", E), L->Fatal("f %d", {1}), L->Fatal("f %d", {2}, E);
       }},
  };
  for (const auto& [level, forms] : levels) {
    auto logger = NewLogger();
    auto appender = NewRecordingAppender();
    logger->AddAppender("a", appender.Get());
    // Enables all levels except the one under test. For lgInfo, which is 1, this is 0x1F without
    // 0x02, or 0x1D. A form that tested or called a neighbouring level would get through and be
    // counted.
    logger->SetLogCategory(TLogCategory::FromBits(uint8_t(0x1F & ~(1u << level))));
    forms(logger.Get(), &e);
    EXPECT_EQ(AsRecording(appender)->Count(), 0u) << LogLevelName(level);
    // The reverse setting enables the tested level alone, so the four messages can only have
    // passed under that level.
    logger->SetLogCategory(TLogCategory{level});
    forms(logger.Get(), &e);
    EXPECT_EQ(AsRecording(appender)->Messages(), (Strings{"m", "m", "f 1", "f 2"}));
    for (const auto& r : AsRecording(appender)->Seen()) EXPECT_EQ(r.Level, level);
  }
}

TEST(Logger, EachAppenderFiltersByItsCategory) {
  auto logger = NewLogger();
  auto all = NewRecordingAppender();
  auto fatalOnly = NewRecordingAppender();
  fatalOnly->SetLogCategory(TLogCategory{lgFatal});
  // The stricter appender is listed first, so its refusal of the error record must not keep that
  // record from the next appender.
  logger->AddAppender("fatal", fatalOnly.Get());
  logger->AddAppender("all", all.Get());
  logger->Error("e");
  logger->Fatal("f");
  EXPECT_EQ(AsRecording(fatalOnly)->Messages(), Strings{"f"});
  EXPECT_EQ(AsRecording(all)->Messages(), (Strings{"e", "f"}));
}

TEST(Logger, RaisingAppenderStopsNeitherOthersNorCaller) {
  auto logger = NewLogger();
  auto failing = NewRecordingAppender();
  AsRecording(failing)->Raise = true;
  auto after = NewRecordingAppender();
  logger->AddAppender("failing", failing.Get());
  // A null appender is accepted as an entry and must be stepped over on delivery; placed in the
  // middle, it would otherwise cut off the last one.
  logger->AddAppender("none", nullptr);
  logger->AddAppender("after", after.Get());
  EXPECT_NO_THROW(logger->Error("one"));
  EXPECT_NO_THROW(logger->Fatal("two"));
  EXPECT_EQ(AsRecording(after)->Messages(), (Strings{"one", "two"}));
  // The failing appender counted both records: it is still called after it has raised once and is
  // not dropped from the list.
  EXPECT_EQ(AsRecording(failing)->Count(), 2u);
}

TEST(Logger, AppenderListedTwiceReceivesTwice) {
  auto logger = NewLogger();
  auto appender = NewRecordingAppender();
  // Neither the name nor the appender is checked for duplicates, so two entries mean two
  // deliveries of one record.
  logger->AddAppender("x", appender.Get());
  logger->AddAppender("x", appender.Get());
  logger->Error("m");
  EXPECT_EQ(AsRecording(appender)->Messages(), (Strings{"m", "m"}));
}

TEST(Logger, RecordCarriesOwnerClassLevelThreadAndException) {
  auto logger = NewLogger();
  auto appender = NewRecordingAppender();
  logger->AddAppender("a", appender.Get());
  logger->SetOwnerClass(TFactoryOwner::StaticClass());
  EConvertError e("bad");
  TIntfPtr<ILogData> seen;
  // Keeps a reference to the record itself, so that its exception and thread can be read through
  // ILogData after the call has returned.
  struct TCapture : TClassOf<TCapture, TAbstractAppender> {
    static TClass StaticClass() {
      static const TClassInfo info =
          TClassBuilder<TCapture>("TCapture", TAbstractAppender::StaticClass(), "Test").Build();
      return &info;
    }
    TIntfPtr<ILogData>* Into = nullptr;
    void InternalDoAppend(ILogData* LogData) override { *Into = LogData; }
  };
  auto capture = MakeInterfaced<IAppender, TCapture>();
  // InternalDoAppend writes through this pointer without a check, so it has to be set before the
  // logger can deliver anything.
  static_cast<TCapture*>(capture->GetObject())->Into = &seen;
  logger->AddAppender("capture", capture.Get());
  logger->Fatal("with %s", {"exception"}, &e);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->GetOwnerClass(), TFactoryOwner::StaticClass());
  EXPECT_EQ(seen->GetLogLevel(), lgFatal);
  EXPECT_EQ(seen->GetMessage(), "with exception");
  // The very same exception object is expected, which can be compared because e is still alive
  // when the record is read.
  EXPECT_EQ(seen->GetException(), &e);
  EXPECT_EQ(seen->GetThreadID(), GetCurrentThreadId());
}

TEST(Logger, LogForUsesTheGivenOwnerClassOnly) {
  auto logger = NewLogger();
  auto appender = NewRecordingAppender();
  logger->AddAppender("a", appender.Get());
  logger->SetOwnerClass(TFactoryOwner::StaticClass());
  // LogFor belongs to a separate interface, reached by a query on the same logger.
  TIntfPtr<ILoggerFor> logFor = Supports<ILoggerFor>(logger);
  ASSERT_TRUE(logFor);
  // LogFor takes finished text: the percent signs and the directive arrive unchanged. The class
  // given here replaces the logger's own for this one record.
  logFor->LogFor(TRegistryOwner::StaticClass(), lgError, "50% %d", nullptr);
  // The default category still applies, so this info record is dropped and only two records are
  // seen.
  logFor->LogFor(nullptr, lgInfo, "filtered", nullptr);
  logger->Error("own");
  auto seen = AsRecording(appender)->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Message, "50% %d");
  EXPECT_EQ(seen[0].OwnerClass, TRegistryOwner::StaticClass());
  EXPECT_EQ(seen[1].OwnerClass, TFactoryOwner::StaticClass());
  // The logger's own class is the same after LogFor as before it, so one caller's class cannot
  // leak into another caller's records.
  EXPECT_EQ(logger->GetOwnerClass(), TFactoryOwner::StaticClass());
}

TEST(Logger, LogRecordChecksNoneAndTheLoggersCategory) {
  TIntfPtr<ILogger> logger = NewLogger();
  auto appender = NewRecordingAppender();
  logger->AddAppender("a", appender.Get());
  // A null record is ignored rather than read.
  Impl(logger)->Log(nullptr);
  // A ready-made record is still checked against the logger's category, so being built elsewhere
  // does not get a debug record through.
  Impl(logger)->Log(Record(lgDebug, "filtered").Get());
  Impl(logger)->Log(Record(lgError, "passes").Get());
  // The form with a level and a message does not format, so "%s" is kept as text.
  Impl(logger)->Log(lgFatal, "plain %s");
  Impl(logger)->Log(lgWarn, "filtered");
  EXPECT_EQ(AsRecording(appender)->Messages(), (Strings{"passes", "plain %s"}));
}

// =============================================================================================
// Appender collection

struct NameCase {
  const char* Name;
  std::string Query;
  bool Found;
};

class AppenderNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(AppenderNames, TrimmedAndCaseInsensitive) {
  auto logger = NewLogger();
  auto appender = NewRecordingAppender();
  logger->AddAppender("Console", appender.Get());
  // Compares the whole answer at once: a name that is not found gives a null pointer, which
  // differs from the appender, so the comparison is false as expected.
  EXPECT_EQ(logger->GetAppenderByName(GetParam().Query).Get() == appender.Get(), GetParam().Found);
}

// Blanks and control characters are cut from the ends only. "Con sole" keeps its inner space and
// does not match, and a prefix is not enough.
INSTANTIATE_TEST_SUITE_P(Queries, AppenderNames,
                         ::testing::Values(NameCase{"Exact", "Console", true},
                                           NameCase{"Upper", "CONSOLE", true},
                                           NameCase{"Spaces", "  console ", true},
                                           NameCase{"Controls", "\tConsole\r\n", true},
                                           NameCase{"Inner", "Con sole", false},
                                           NameCase{"Prefix", "Cons", false},
                                           NameCase{"Empty", "", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(AppenderCollection, AddTwiceRemoveFirstOnly) {
  auto logger = NewLogger();
  auto first = NewRecordingAppender();
  auto second = NewRecordingAppender();
  logger->AddAppender("dup", first.Get());
  // Differs from "dup" in case and by a trailing blank, yet counts as the same name; adding does
  // not replace the earlier entry.
  logger->AddAppender("DUP ", second.Get());
  logger->AddAppender("", nullptr);
  EXPECT_EQ(logger->GetAppenderCount(), 3);
  EXPECT_EQ(logger->GetAppenderByName("dup"), first);
  // Only the first match goes. The later entries move down by one: the second appender from index
  // 1 to 0 and the null entry from 2 to 1.
  logger->RemoveAppender(" dup");
  EXPECT_EQ(logger->GetAppenderCount(), 2);
  EXPECT_EQ(logger->GetAppender(0), second);
  EXPECT_FALSE(logger->GetAppender(1));
  // Removing a name that is not in the list changes nothing and raises nothing.
  logger->RemoveAppender("missing");
  EXPECT_EQ(logger->GetAppenderCount(), 2);
  logger->RemoveAllAppenders();
  EXPECT_EQ(logger->GetAppenderCount(), 0);
  EXPECT_EQ(first->GetRefCount(), 1);  // the items' references went with them
  EXPECT_EQ(second->GetRefCount(), 1);
}

TEST(AppenderCollection, SetByNameChangesEveryMatchAndAddsNothing) {
  // The collection is used here without a logger, so the test owns it and must free it itself.
  TAppenderCollection* items = NewObject<TAppenderCollection>();
  auto a = NewRecordingAppender();
  auto b = NewRecordingAppender();
  items->AddAppender("x", a.Get());
  items->AddAppender("y", a.Get());
  items->AddAppender(" X", a.Get());
  // Unlike removal, this affects all matches: "x" at index 0 and " X" at index 2 change, "y" at
  // index 1 does not.
  items->SetAppenderByName("x", b.Get());
  items->SetAppenderByName("missing", b.Get());
  EXPECT_EQ(items->Count(), 3);
  EXPECT_EQ(items->GetAppender(0), b);
  EXPECT_EQ(items->GetAppender(1), a);
  EXPECT_EQ(items->GetAppender(2), b);
  items->SetAppender(1, nullptr);
  EXPECT_FALSE(items->GetAppender(1));
  // Valid indexes run from 0 to Count() - 1. With three items, 3 is the first one past the end and
  // -1 the first one before the start; the getter and the setter both reject them.
  EXPECT_THROW(items->GetAppender(3), EListError);
  EXPECT_THROW(items->SetAppender(-1, a.Get()), EListError);
  // Freed before the counts are read, because until then the items hold their own references to
  // both appenders.
  items->Free();
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(b->GetRefCount(), 1);
}

TEST(AppenderCollection, LoggerForwardsSetters) {
  auto logger = NewLogger();
  auto a = NewRecordingAppender();
  auto b = NewRecordingAppender();
  logger->AddAppender("a", a.Get());
  // The collection rules are tested above; what matters here is that the logger passes the index,
  // the name and the list error through.
  logger->SetAppender(0, b.Get());
  EXPECT_EQ(logger->GetAppender(0), b);
  logger->SetAppenderByName("A", a.Get());
  EXPECT_EQ(logger->GetAppender(0), a);
  EXPECT_THROW(logger->GetAppender(1), EListError);
}

TEST(AppenderCollection, ItemsCarryPublishedNameAndAppender) {
  auto logger = NewLogger();
  auto a = NewRecordingAppender();
  TAppenderCollection* items = Impl(logger)->GetAppenders();
  // The new item starts without a name or an appender. Both are filled in through properties, and
  // the lookup below works because it reads the items' present values.
  TCollectionItem* item = items->Add();  // as the host adds one from configuration
  SetPropValue(item, "Name", TVariant("file"));
  SetPropValue(item, "Appender", TVariant(TIntfPtr<IInterface>(a.Get())));
  EXPECT_EQ(logger->GetAppenderByName("FILE"), a);
  EXPECT_EQ(TAppenderItem::StaticClass()->UnitName, "Kalmora_Log_LoggerImpl");
  EXPECT_EQ(items->ItemClass(), TAppenderItem::StaticClass());
  const auto& methods = TAppenderCollection::StaticClass()->Methods;
  Strings names;
  for (const auto& m : methods) names.push_back(m.Name);
  // The order is part of the check, since the next line picks a method by its position: index 5 is
  // RemoveAppender.
  EXPECT_EQ(names, (Strings{"GetAppender", "SetAppender", "GetAppenderByName", "SetAppenderByName",
                            "AddAppender", "RemoveAppender"}));
  EXPECT_EQ(methods[5].Params.at(0).Name, "AName");
}

// =============================================================================================
// Owner class

class OwnerClassName : public ::testing::Test {
 protected:
  // Each class is registered in one place only, so a successful lookup tells which of the two
  // sources answered.
  void SetUp() override {
    host.Factory().RegisterClass(TFactoryOwner::StaticClass(), nullptr);
    ::RegisterClass(TRegistryOwner::StaticClass());
  }
  // The run-time registry belongs to the process and would carry the class into later tests; the
  // factory's entry belongs to the fake host.
  void TearDown() override { ::UnRegisterClass(TRegistryOwner::StaticClass()); }
  void Set(const std::string& Name) { Impl(logger)->SetOwnerClassName(Name); }
  TClass Owner() { return logger->GetOwnerClass(); }
  std::string Name() { return Impl(logger)->GetOwnerClassName(); }

  // Declared before the logger, so that it is created first and destroyed last. No thread pool is
  // needed here, as nothing is queued.
  TFakeHostScope host{false};
  TIntfPtr<ILogger> logger = NewLogger();
};

// Lookup asks the host factory first and then the run-time registry, and raises when neither knows
// the name.
TEST_F(OwnerClassName, FactoryThenRegistryThenNotFound) {
  Set("TFactoryOwner");
  EXPECT_EQ(Owner(), TFactoryOwner::StaticClass());
  EXPECT_EQ(Name(), "TFactoryOwner");
  Set("tregistryowner");
  EXPECT_EQ(Owner(), TRegistryOwner::StaticClass());
  // The name is kept as it was written, not in the spelling of the class that was found.
  EXPECT_EQ(Name(), "tregistryowner");
  try {
    Set("TMissing");
    ADD_FAILURE() << "no exception";
  } catch (const EClassNotFound& e) {
    EXPECT_EQ(e.Message(), "Class TMissing not found");
  }
  // A failed lookup leaves no class set, rather than the old one, but keeps the last name that
  // worked. The name and the class can therefore disagree.
  EXPECT_EQ(Owner(), nullptr);
  EXPECT_EQ(Name(), "tregistryowner");
}

TEST_F(OwnerClassName, SameNameAnotherCaseChangesNothing) {
  Set("TFactoryOwner");
  // When a class is already set and the names differ only in case, the setter has nothing to do,
  // so the first spelling stays.
  Set("TFACTORYOWNER");
  EXPECT_EQ(Owner(), TFactoryOwner::StaticClass());
  EXPECT_EQ(Name(), "TFactoryOwner");
}

TEST_F(OwnerClassName, EmptyClearsClassKeepsNameAndTheNameRestoresIt) {
  Set("TFactoryOwner");
  // An empty name clears the class without a lookup, so it raises nothing.
  Set("");
  EXPECT_EQ(Owner(), nullptr);
  EXPECT_EQ(Name(), "TFactoryOwner");
  // The name equals the kept one, but no class is set: it is looked up again.
  Set("TFactoryOwner");
  EXPECT_EQ(Owner(), TFactoryOwner::StaticClass());
}

TEST_F(OwnerClassName, SetOwnerClassNoneKeepsTheName) {
  logger->SetOwnerClass(TRegistryOwner::StaticClass());
  // Setting the class directly also takes over its name.
  EXPECT_EQ(Name(), "TRegistryOwner");
  logger->SetOwnerClass(nullptr);
  EXPECT_EQ(Owner(), nullptr);
  EXPECT_EQ(Name(), "TRegistryOwner");
  // The name already matches the kept one. The setter may skip the lookup only while a class is
  // set, otherwise the class could not be restored by name.
  Set("TRegistryOwner");
  EXPECT_EQ(Owner(), TRegistryOwner::StaticClass());
}

TEST_F(OwnerClassName, PublishedPropertyRaisesToTheSetter) {
  TObject* obj = logger->GetObject();
  SetPropValue(obj, "OwnerClassName", TVariant("TFactoryOwner"));
  EXPECT_EQ(Owner(), TFactoryOwner::StaticClass());
  EXPECT_EQ(GetPropValue(obj, GetPropInfo(obj->ClassType(), "OwnerClassName")).AsString(),
            "TFactoryOwner");
  // The exception passes through the property code with its own type, so someone who configures
  // the logger by name learns which class was missing.
  EXPECT_THROW(SetPropValue(obj, "OwnerClassName", TVariant("TNope")), EClassNotFound);
}

TEST(OwnerClassNameWithoutHost, RegistryStillAnswers) {
  // Takes the host away, so the factory step has nothing to ask and the lookup must go on to the
  // registry.
  SetHostReferencesForTesting(nullptr);
  ::RegisterClass(TRegistryOwner::StaticClass());
  auto logger = NewLogger();
  Impl(logger)->SetOwnerClassName("TRegistryOwner");
  EXPECT_EQ(logger->GetOwnerClass(), TRegistryOwner::StaticClass());
  // This class is registered only with the fake host's factory in the fixture above, so the
  // registry does not know it.
  EXPECT_THROW(Impl(logger)->SetOwnerClassName("TFactoryOwner"), EClassNotFound);
  ::UnRegisterClass(TRegistryOwner::StaticClass());
}

// =============================================================================================
// Published descriptor and slots

TEST(Logger, PublishedPropertiesAndMethods) {
  TClass cls = TLogger::StaticClass();
  EXPECT_EQ(cls->UnitName, "Kalmora_Log_LoggerImpl");
  Strings props;
  for (const auto& p : cls->Properties) props.push_back(p.Name);
  EXPECT_EQ(props, (Strings{"Appenders", "LogCategory", "OwnerClassName", "Async", "QueueLimit"}));
  // The collection can be filled through the property but not replaced, which is why assigning to
  // it raises an error at the end of this test.
  EXPECT_EQ(cls->Properties[0].WriteAccess, paNone);
  Strings methods;
  for (const auto& m : cls->Methods) methods.push_back(m.Name);
  // Each overload is published as an entry of its own under the same name, so "Log" appears five
  // times and each level name four times, 28 entries in total.
  Strings expected{
      "AddAppender", "RemoveAppender", "RemoveAllAppenders", "Log", "Log", "Log", "Log", "Log"};
  for (const char* level : {"Debug", "Info", "Warn", "Error", "Fatal"})
    for (int i = 0; i < 4; ++i) expected.push_back(level);
  EXPECT_EQ(methods, expected);
  Strings fourth;
  // Three entries come before the Log overloads, which take indexes 3 to 7, so index 7 is the last
  // of them, the one with the most parameters.
  for (const auto& p : cls->Methods[7].Params) fourth.push_back(p.Name);
  EXPECT_EQ(fourth, (Strings{"Level", "Fmt", "Args", "e"}));

  auto logger = NewLogger();
  TObject* obj = logger->GetObject();
  SetPropValue(obj, "LogCategory", TVariant("lgDebug,lgWarn"));
  EXPECT_TRUE(logger->IsDebugEnabled());
  EXPECT_TRUE(logger->IsWarnEnabled());
  EXPECT_FALSE(logger->IsErrorEnabled());
  SetPropValue(obj, "Async", TVariant(true));
  EXPECT_TRUE(Impl(logger)->GetAsync());
  EXPECT_THROW(SetPropValue(obj, "Appenders", TVariant(static_cast<TObject*>(nullptr))),
               EPropertyError);
}

TEST(Logger, ConfigurationSlots) {
  auto logger = NewLogger();
  auto appender = NewRecordingAppender();
  ILogger* p = logger.Get();
  // With only info enabled, exactly one of the five flag slots, number 10, may answer true. A
  // table shifted by one position would show it in a neighbour.
  CallSlot<void>(p, 8, TLogCategory{lgInfo});
  EXPECT_EQ(CallSlot<TLogCategory>(p, 7), TLogCategory{lgInfo});
  EXPECT_FALSE(CallSlot<bool>(p, 9));
  EXPECT_TRUE(CallSlot<bool>(p, 10));
  EXPECT_FALSE(CallSlot<bool>(p, 11));
  EXPECT_FALSE(CallSlot<bool>(p, 12));
  EXPECT_FALSE(CallSlot<bool>(p, 13));
  CallSlot<void>(p, 15, TFactoryOwner::StaticClass());
  EXPECT_EQ(CallSlot<TClass>(p, 14), TFactoryOwner::StaticClass());
  CallSlot<void>(p, 41, std::string("a"), static_cast<IAppender*>(appender.Get()));
  EXPECT_EQ(CallSlot<int32_t>(p, 16), 1);
  EXPECT_EQ(CallSlot<TIntfPtr<IAppender>>(p, 17, int32_t(0)), appender);
  // Clears the appender but leaves the entry in place. The lookup by name then returns null, and
  // slot 20 can still fill the entry afterwards, although it adds none of its own.
  CallSlot<void>(p, 18, int32_t(0), static_cast<IAppender*>(nullptr));
  EXPECT_FALSE(CallSlot<TIntfPtr<IAppender>>(p, 19, std::string("A")));
  CallSlot<void>(p, 20, std::string("a"), static_cast<IAppender*>(appender.Get()));
  EXPECT_EQ(CallSlot<TIntfPtr<IAppender>>(p, 19, std::string("A")), appender);
  // The entry is removed by name, then another one is added so that slot 43 has something to
  // clear.
  CallSlot<void>(p, 42, std::string("a"));
  EXPECT_EQ(logger->GetAppenderCount(), 0);
  logger->AddAppender("b", appender.Get());
  CallSlot<void>(p, 43);
  EXPECT_EQ(logger->GetAppenderCount(), 0);
}

// Slots 21 to 40: level by group of four, then (Msg), (Msg, e), (Fmt, Args), (Fmt, Args, e).
TEST(Logger, LevelSlots) {
  auto logger = NewLogger();
  logger->SetLogCategory(kAllLevels);
  EConvertError e("err");
  // Holds on to the records themselves, because the test compares exception pointers and owner
  // classes after all the calls are made.
  struct TCapture : TClassOf<TCapture, TAbstractAppender> {
    static TClass StaticClass() {
      static const TClassInfo info =
          TClassBuilder<TCapture>("TCapture2", TAbstractAppender::StaticClass(), "Test").Build();
      return &info;
    }
    std::vector<TIntfPtr<ILogData>> Seen;
    void InternalDoAppend(ILogData* LogData) override { Seen.emplace_back(LogData); }
  };
  auto capture = MakeInterfaced<IAppender, TCapture>();
  auto& seen = static_cast<TCapture*>(capture->GetObject())->Seen;
  logger->AddAppender("c", capture.Get());
  ILogger* p = logger.Get();
  // Tells formatted text from plain text: unformatted it stays "%d%%", formatted with level 2 it
  // becomes "2%".
  const std::string fmt = "%d%%";
  for (int level = lgDebug; level <= lgFatal; ++level) {
    // Four slots per level starting at 21: for lgWarn, which is 2, the base is 29 and the group
    // covers 29 to 32.
    size_t base = size_t(21 + 4 * level);
    CallSlot<void>(p, base, fmt);
    CallSlot<void>(p, base + 1, fmt, static_cast<Exception*>(&e));
    CallSlot<void>(p, base + 2, fmt, TVarRecs{level});
    CallSlot<void>(p, base + 3, fmt, TVarRecs{level}, static_cast<Exception*>(&e));
  }
  // ILoggerFor slot 7: LogFor.
  TIntfPtr<ILoggerFor> logFor = Supports<ILoggerFor>(p);
  ASSERT_TRUE(logFor);
  CallSlot<void>(logFor.Get(), 7, TRegistryOwner::StaticClass(), lgWarn, std::string("for"),
                 static_cast<Exception*>(nullptr));
  // Five levels with four forms each make 20 records, and LogFor adds one at index 20.
  ASSERT_EQ(seen.size(), 21u);
  for (int level = lgDebug; level <= lgFatal; ++level) {
    for (int variant = 0; variant < 4; ++variant) {
      ILogData* r = seen[size_t(4 * level + variant)].Get();
      SCOPED_TRACE(testing::Message() << "level " << level << " variant " << variant);
      EXPECT_EQ(r->GetLogLevel(), TLogLevel(level));
      // Variants 0 and 1 take a message and leave it alone; variants 2 and 3 take arguments and
      // format it.
      EXPECT_EQ(r->GetMessage(), variant < 2 ? fmt : std::to_string(level) + "%");
      // The odd variants are the ones called with an exception; the even ones must carry none.
      EXPECT_EQ(r->GetException(), variant % 2 ? &e : nullptr);
    }
  }
  EXPECT_EQ(seen[20]->GetOwnerClass(), TRegistryOwner::StaticClass());
  EXPECT_EQ(seen[20]->GetMessage(), "for");
}

TEST(Logger, RegistrationWithTheHostFactory) {
  TFakeHostScope host(false);
  // Registers the unit's classes with the host factory, so the fake host has to exist already.
  Kalmora_Log_LoggerImpl::Initialization();
  ASSERT_EQ(host.Factory().FindRegisteredClass("TLogger", 0), TLogger::StaticClass());
  TIntfPtr<ILogger> made;
  // Creates the logger by class name and returns it as an interface pointer in the out parameter,
  // as a caller would that does not know the class.
  ASSERT_TRUE(host.Factory().CreateInterface("TLogger", ILogger::IID,
                                             reinterpret_cast<void**>(made.Put())));
  EXPECT_EQ(made->GetLogCategory().Bits, 0x18);
}

// =============================================================================================
// Asynchronous queue

TIntfPtr<ILogger> NewAsyncLogger(std::initializer_list<TIntfPtr<IAppender>> Appenders) {
  // All levels are enabled so that a missing record points to the queue and not to the filter. The
  // appenders get the names a0, a1 and so on in the order given, which is also their delivery
  // order.
  auto logger = NewLogger();
  logger->SetLogCategory(kAllLevels);
  Impl(logger)->SetAsync(true);
  int n = 0;
  for (const auto& a : Appenders) logger->AddAppender("a" + std::to_string(n++), a.Get());
  return logger;
}

TEST(LogQueue, OnePerProcessThenANewOneAfterTheLastLogger) {
  TFakeHostScope host;
  auto a = NewRecordingAppender();
  {
    auto first = NewAsyncLogger({a});
    auto second = NewLogger();
    // Two loggers alive at the same time share one queue, even though only the first is
    // asynchronous.
    EXPECT_EQ(Impl(first)->Queue(), Impl(second)->Queue());
    EXPECT_EQ(PeekLogDataItemQueue(),
              static_cast<TLogDataItemQueue*>(Impl(first)->Queue()->GetObject()));
    // Creating the queue does not register it with the pool; the first push does, so a record is
    // needed before IsRunning can be true.
    first->Info("start the drain");
    ASSERT_TRUE(AsRecording(a)->WaitFor(1));
    EXPECT_TRUE(PeekLogDataItemQueue()->IsRunning());
  }
  // The inner block released both loggers, and the queue went with the second. Peek returns null
  // instead of making a new queue.
  EXPECT_EQ(PeekLogDataItemQueue(), nullptr);
  EXPECT_EQ(host.Pool()->RegisterCount(), 1);
  EXPECT_EQ(host.Pool()->LastTimeout(), 1000u);
  // One registration and one removal: the second logger did not register again, and the destroyed
  // queue left nothing behind in the pool.
  EXPECT_EQ(host.Pool()->UnregisterCount(), 1);
  auto third = NewLogger();
  ASSERT_NE(PeekLogDataItemQueue(), nullptr);
  EXPECT_FALSE(PeekLogDataItemQueue()->IsRunning());  // a fresh queue
}

TEST(LogQueue, DeliveredOnPoolThreadsInAppenderOrder) {
  TFakeHostScope host;
  TJournal journal;
  auto a = NewRecordingAppender();
  auto b = NewRecordingAppender();
  // Both appenders write to one journal under their own tags, so the order between them can be
  // seen and not just the order within each.
  AsRecording(a)->Journal = AsRecording(b)->Journal = &journal;
  AsRecording(a)->Tag = "a";
  AsRecording(b)->Tag = "b";
  auto logger = NewAsyncLogger({a, b});
  logger->Info("1");
  logger->Warn("2");
  // Waiting for b is enough, because it is the last to receive each record: once it has two, a has
  // two as well.
  ASSERT_TRUE(AsRecording(b)->WaitFor(2));
  EXPECT_EQ(journal.Get(), (Strings{"a:1", "b:1", "a:2", "b:2"}));
  for (const auto& s : AsRecording(a)->Seen()) {
    // The record keeps the thread that logged it, although the appender runs on another thread.
    EXPECT_EQ(s.ThreadID, GetCurrentThreadId());
    EXPECT_NE(s.AppendThreadID, GetCurrentThreadId());
    EXPECT_TRUE(host.Pool()->IsWorkerThreadId(s.AppendThreadID));
  }
}

TEST(LogQueue, TwoThreadsKeepTheirOrder) {
  TFakeHostScope host;
  auto a = NewRecordingAppender();
  auto logger = NewAsyncLogger({a});
  const int perThread = 300;
  // Each thread numbers its own records. How the two threads interleave is left open; only the
  // order within one thread is guaranteed.
  auto run = [&](std::string Tag) {
    for (int i = 0; i < perThread; ++i) logger->Info(Tag + std::to_string(i));
  };
  std::thread t1(run, "x"), t2(run, "y");
  t1.join();
  t2.join();
  ASSERT_TRUE(AsRecording(a)->WaitFor(2 * perThread));
  int nextX = 0, nextY = 0;
  for (const std::string& m : AsRecording(a)->Messages()) {
    // The first letter picks the counter of the thread that logged the record. A lost, repeated or
    // swapped record breaks the sequence at that point.
    int& next = m[0] == 'x' ? nextX : nextY;
    EXPECT_EQ(m.substr(1), std::to_string(next));
    ++next;
  }
  EXPECT_EQ(nextX, perThread);
  EXPECT_EQ(nextY, perThread);
}

TEST(LogQueue, RaisingAppenderDoesNotStopTheDrain) {
  TFakeHostScope host;
  auto failing = NewRecordingAppender();
  AsRecording(failing)->Raise = true;
  auto after = NewRecordingAppender();
  auto logger = NewAsyncLogger({failing, after});
  for (int i = 0; i < 5; ++i) logger->Error("e" + std::to_string(i));
  // Waits on the second appender, since it gets each record after the failing one has raised on
  // it.
  ASSERT_TRUE(AsRecording(after)->WaitFor(5));
  EXPECT_EQ(AsRecording(after)->Messages(), (Strings{"e0", "e1", "e2", "e3", "e4"}));
  EXPECT_EQ(AsRecording(failing)->Count(), 5u);
}

// Takes runs of records (IAppenderBlock): each run goes to the journal as "tag:run N" before
// its records.
class TRunAppender
    : public TKMImplements<TRunAppender, coretest::TRecordingAppender, IAppenderBlock> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TRunAppender>("TRunAppender", coretest::TRecordingAppender::StaticClass(),
                                    "CoreTest")
            .Implements<IAppenderBlock>()
            .Build();
    return &info;
  }
  // Notes the run and then passes its records one by one to DoAppend, so they are recorded like
  // single deliveries. The array is used only during the call and none of it is kept.
  void DoAppendBlock(ILogData* const* Records, int32_t Count) override {
    if (Journal) Journal->Add(Tag + ":run " + std::to_string(Count));
    {
      // The drain thread adds run sizes while the test may be reading them. The lock covers the
      // list alone and is released before the records are handled.
      std::lock_guard guard(FRunsMutex);
      FRuns.push_back(Count);
    }
    for (int32_t i = 0; i < Count; ++i) DoAppend(Records[i]);
  }
  std::vector<int32_t> Runs() {
    // Returns a copy made under the lock, so the caller can go through it while deliveries
    // continue.
    std::lock_guard guard(FRunsMutex);
    return FRuns;
  }

 private:
  std::mutex FRunsMutex;
  std::vector<int32_t> FRuns;
};

// Consecutive pairs for an appender that takes runs go to it as one run; an appender without
// the interface gets its pairs one by one; the order is the push order throughout.
TEST(LogQueue, ConsecutivePairsForOneAppenderGoAsARun) {
  TFakeHostScope host(false);  // destruction delivers what waits, all of it at once
  TJournal journal;
  auto runs = MakeInterfaced<IAppender, TRunAppender>();
  auto single = NewRecordingAppender();
  AsRecording(runs)->Journal = AsRecording(single)->Journal = &journal;
  AsRecording(runs)->Tag = "A";
  AsRecording(single)->Tag = "B";
  {
    // Two loggers with different appenders feed the one shared queue, so their pairs stand in it
    // in the order of the calls below.
    auto toRuns = NewAsyncLogger({runs});
    auto toSingle = NewAsyncLogger({single});
    for (int i = 0; i < 3; ++i) toRuns->Info(std::to_string(i));
    toSingle->Info("3");
    toSingle->Info("4");
    toRuns->Info("5");
  }
  // Pairs 0 to 2 form a run of three for A. Pairs 3 and 4 go to B singly, without a run entry.
  // Pair 5 is for A again, but it cannot join the first run without overtaking B, so it makes a
  // run of one.
  EXPECT_EQ(journal.Get(),
            (Strings{"A:run 3", "A:0", "A:1", "A:2", "B:3", "B:4", "A:run 1", "A:5"}));
}

// A backlog goes out in runs of at most kMaxRun pairs, each made of what waits already.
TEST(LogQueue, BacklogGoesOutInBoundedRunsInOrder) {
  TFakeHostScope host;
  auto a = MakeInterfaced<IAppender, TRunAppender>();
  auto* runs = static_cast<TRunAppender*>(a->GetObject());
  auto logger = NewAsyncLogger({a});
  // Enough records that they cannot fit into a single run, so the upper limit has to take effect.
  constexpr int kRecords = 2500;
  {
    // The drain waits for the appender's lock meanwhile: the records pile up queued.
    TKMLockGuard hold(*runs);
    for (int i = 0; i < kRecords; ++i) logger->Info(std::to_string(i));
  }
  ASSERT_TRUE(runs->WaitFor(kRecords));
  Strings expected;
  for (int i = 0; i < kRecords; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(runs->Messages(), expected);
  const std::vector<int32_t> sizes = runs->Runs();
  // The exact number of runs depends on how much the drain had taken before it had to wait for the
  // lock, so only a lower bound is checked.
  EXPECT_GE(sizes.size(), 3u);
  for (int32_t n : sizes) EXPECT_LE(size_t(n), TLogDataItemQueue::kMaxRun);
}

TEST(LogQueue, RecordsLoggedJustBeforeTheLastLoggerGoesAreDelivered) {
  TFakeHostScope host;
  auto slow = NewRecordingAppender();
  // At one millisecond per record, the 40 records are logged much faster than they are delivered,
  // so many still wait when the logger goes.
  AsRecording(slow)->HoldMilliseconds = 1;
  {
    auto logger = NewAsyncLogger({slow});
    for (int i = 0; i < 40; ++i) logger->Info(std::to_string(i));
  }
  // No waiting: destruction delivered what the pool had not yet, in order.
  Strings expected;
  for (int i = 0; i < 40; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(AsRecording(slow)->Messages(), expected);
  // The pool's drain and the delivery during destruction must not overlap; two at once could also
  // break the order.
  EXPECT_EQ(AsRecording(slow)->MaxInFlight.load(), 1);
}

TEST(LogQueue, WithoutThreadPoolRecordsWaitAndDestructionDeliversThem) {
  TFakeHostScope host(false);
  auto a = NewRecordingAppender();
  {
    auto logger = NewAsyncLogger({a});
    logger->Info("kept");
    logger->Info("until the end");
    EXPECT_EQ(AsRecording(a)->Count(), 0u);
    // Without a pool the push keeps the pair but starts nothing.
    EXPECT_FALSE(PeekLogDataItemQueue()->IsRunning());
  }
  auto seen = AsRecording(a)->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Message, "until the end");
  // The leftover records are delivered on the thread that released the last logger, which here is
  // the test itself.
  EXPECT_EQ(seen[1].AppendThreadID, GetCurrentThreadId());
}

TEST(LogQueue, FailedStartLeavesQueueConsistentAndALaterPushStartsDelivery) {
  TFakeHostScope host(false);
  auto a = NewRecordingAppender();
  auto logger = NewAsyncLogger({a});
  logger->Info("no pool yet");
  // A borrowed pointer, valid only because the logger stays alive until the end of the test.
  TLogDataItemQueue* queue = PeekLogDataItemQueue();
  EXPECT_FALSE(queue->IsRunning());
  EXPECT_EQ(queue->SlotCount(), 1u);

  host.AddThreadPool();
  // Only the next registration is refused, so the push after that one can succeed.
  host.Pool()->FailNextRegister();
  logger->Info("pool refuses");
  EXPECT_FALSE(queue->IsRunning());
  // The refused start loses nothing: both records are still queued, and the queue does not claim
  // to be running.
  EXPECT_EQ(queue->SlotCount(), 2u);

  // Each push tries again while no drain is registered. This one succeeds, and the two older
  // records are delivered ahead of it.
  logger->Info("pool accepts");
  EXPECT_TRUE(queue->IsRunning());
  ASSERT_TRUE(AsRecording(a)->WaitFor(3));
  EXPECT_EQ(AsRecording(a)->Messages(), (Strings{"no pool yet", "pool refuses", "pool accepts"}));
  EXPECT_EQ(host.Pool()->RegisterCount(), 1);
}

TEST(LogQueue, PairsAreFreedOnceTaken) {
  TFakeHostScope host(false);  // nothing drains: the test pops by hand
  auto logger = NewLogger();
  auto queue = Impl(logger)->Queue();
  auto* impl = static_cast<TLogDataItemQueue*>(queue->GetObject());
  auto a = NewRecordingAppender();
  auto record = Record(lgInfo, "r");
  const size_t n = 25;
  // The same record is queued 25 times, so pairs beyond its first need storage of their own, and
  // each must be released when it is popped.
  for (size_t i = 0; i < n; ++i) queue->Push(a.Get(), record.Get());
  EXPECT_EQ(impl->SlotCount(), n);
  TIntfPtr<IAppender> gotA;
  TIntfPtr<ILogData> gotR;
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(queue->Pop(gotA, gotR));
  EXPECT_EQ(impl->SlotCount(), 0u);
  // The two variables still hold the last pair that was popped, so they are cleared before the
  // counts are read.
  gotA = nullptr;
  gotR = nullptr;
  EXPECT_EQ(a->GetRefCount(), 1);  // nothing taken holds a reference
  EXPECT_EQ(record->GetRefCount(), 1);
}

// Hands every record it receives to another logger and keeps it: a record's first pair
// travels inside the record, so queueing it again while it is delivered must not reuse that.
class TRelayAppender : public TClassOf<TRelayAppender, coretest::TRecordingAppender> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TRelayAppender>("TRelayAppender", TRecordingAppender::StaticClass(), "Test")
            .Build();
    return &info;
  }
  // A borrowed pointer, set before the first record arrives; the target logger must stay alive
  // until this appender has had its last one.
  TLogger* Next = nullptr;
  std::vector<TIntfPtr<ILogData>> Kept;  // drain thread only, read after the drain is done

 protected:
  void InternalDoAppend(ILogData* LogData) override {
    TRecordingAppender::InternalDoAppend(LogData);
    Kept.emplace_back(LogData);
    // Runs on the drain thread while the record is still being delivered, so the same record
    // enters the queue again before its current pair is finished.
    Next->Log(LogData);
  }
};

TEST(LogQueue, RecordsRequeuedWhileDeliveredAndHeldAfterwardsStayIntact) {
  TFakeHostScope host;
  auto last = NewRecordingAppender();
  auto next = NewAsyncLogger({last});
  auto relay = MakeInterfaced<IAppender, TRelayAppender>();
  auto* relayImpl = static_cast<TRelayAppender*>(relay->GetObject());
  relayImpl->Next = Impl(next);
  auto also = NewRecordingAppender();
  // Each record is queued for relay and for also, and relay queues it once more for last, so it
  // can stand in the queue several times at once.
  auto logger = NewAsyncLogger({relay, also});
  // Long enough not to fit in a string's internal buffer, so the text has its own memory, and
  // storage reused too early would show up as damaged text.
  const std::string longText(300, 'x');
  Strings expected;
  {
    EConvertError e("gone soon");
    for (int i = 0; i < 50; ++i) {
      // Every third text is empty (0, 3, 6 and so on), which mixes records with and without
      // separate text memory.
      std::string text = i % 3 == 0 ? "" : longText + std::to_string(i);
      logger->Warn(text, &e);
      expected.push_back(text);
    }
    // Waits inside the block so that the exception is still alive while the records are delivered;
    // it is destroyed at the closing brace.
    ASSERT_TRUE(AsRecording(last)->WaitFor(expected.size()));
  }
  // That last has its records does not prove that also has received its share, so it needs a wait
  // of its own.
  ASSERT_TRUE(AsRecording(also)->WaitFor(expected.size()));
  EXPECT_EQ(AsRecording(relay)->Messages(), expected);
  EXPECT_EQ(AsRecording(also)->Messages(), expected);
  EXPECT_EQ(AsRecording(last)->Messages(), expected);
  logger = nullptr;
  next = nullptr;  // the queue goes: everything was delivered and is released
  ASSERT_EQ(relayImpl->Kept.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ILogData* record = relayImpl->Kept[i].Get();
    // Only Kept still refers to the record. A higher count would mean that a pair had not given
    // back its reference.
    EXPECT_EQ(record->GetRefCount(), 1);
    EXPECT_EQ(record->GetMessage(), expected[i]);
    std::string cls, msg;
    // The exception object is gone by now. The record reports that and still supplies the message
    // text, so it must not go back to the dead object.
    EXPECT_EQ(GetExceptionInfo(record, cls, msg), esDisposed);
    EXPECT_EQ(msg, "gone soon");
  }
}

// Records how many pairs were waiting in the queue whenever it delivers one.
class TQueueWatchingAppender
    : public TClassOf<TQueueWatchingAppender, coretest::TRecordingAppender> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TQueueWatchingAppender>(
            "TQueueWatchingAppender", coretest::TRecordingAppender::StaticClass(), "LoggerTest")
            .Build();
    return &info;
  }
  // Written on the drain thread and read by the test thread, hence atomic.
  std::atomic<size_t> MostWaiting{0};
  ILogger* Relog = nullptr;  // logs again from the drain, through this logger

 protected:
  void InternalDoAppend(ILogData* LogData) override {
    size_t waiting = PeekLogDataItemQueue()->SlotCount();
    // A separate test and store is enough here, because deliveries come one at a time and nothing
    // else writes the value.
    if (waiting > MostWaiting) MostWaiting = waiting;
    // The "r" prefix ends the chain: "3" is logged again as "r3", and "r3" is not logged again.
    // Without the test each record would produce another without end.
    if (Relog && LogData->GetMessage()[0] != 'r') Relog->Info("r" + LogData->GetMessage());
    TRecordingAppender::InternalDoAppend(LogData);
  }
};

TEST(LogQueue, QueueLimitMakesCallersWaitAndLosesNothing) {
  TFakeHostScope host;
  auto a = MakeInterfaced<IAppender, TQueueWatchingAppender>();
  auto* watch = static_cast<TQueueWatchingAppender*>(a->GetObject());
  watch->HoldMilliseconds = 1;
  auto logger = NewAsyncLogger({a});
  SetPropValue(logger->GetObject(), "QueueLimit", TVariant(int32_t(4)));
  EXPECT_EQ(Impl(logger)->GetQueueLimit(), 4);
  // The drain must be running before the limit is tested, since callers do not wait on a queue
  // that nothing empties.
  logger->Info("x0");  // the drain runs from here on
  ASSERT_TRUE(watch->WaitFor(1));
  const int perThread = 60;
  auto run = [&](std::string Tag) {
    // The comparison gives 1 for "x" and 0 for "y": x0 has already been logged above, so that
    // thread starts at x1, and both sequences end up with 60 records.
    for (int i = Tag == "x"; i < perThread; ++i) logger->Info(Tag + std::to_string(i));
  };
  std::thread t1(run, "x"), t2(run, "y");
  t1.join();
  t2.join();
  ASSERT_TRUE(watch->WaitFor(2 * perThread));
  // With a limit of 4 and one record in delivery, at most three others may be waiting.
  EXPECT_LT(watch->MostWaiting.load(), 4u);  // the one being delivered counts too
  int nextX = 0, nextY = 0;
  for (const std::string& m : watch->Messages()) {
    int& next = m[0] == 'x' ? nextX : nextY;
    EXPECT_EQ(m.substr(1), std::to_string(next++));
  }
  EXPECT_EQ(nextX + nextY, 2 * perThread);
  EXPECT_THROW(Impl(logger)->SetQueueLimit(-1), EPropertyError);
}

TEST(LogQueue, QueueLimitNeverWaitsOnTheDrainItselfOrWithoutOne) {
  {
    TFakeHostScope host;
    auto a = MakeInterfaced<IAppender, TQueueWatchingAppender>();
    auto* watch = static_cast<TQueueWatchingAppender*>(a->GetObject());
    auto logger = NewAsyncLogger({a});
    // With a limit of 1, the record in delivery already fills the queue. If the drain waited for
    // room when it logs again, it would be waiting for itself.
    Impl(logger)->SetQueueLimit(1);
    // A plain pointer, so the appender does not keep the logger alive.
    watch->Relog = logger.Get();
    for (int i = 0; i < 20; ++i) logger->Info(std::to_string(i));
    ASSERT_TRUE(watch->WaitFor(40));  // each record logged again from the drain
  }
  TFakeHostScope host(false);  // no pool: records wait for destruction, callers do not
  auto a = NewRecordingAppender();
  {
    auto logger = NewAsyncLogger({a});
    Impl(logger)->SetQueueLimit(2);
    // Ten pushes against a limit of 2 must return at once: there is no drain that could make room,
    // and the loop would otherwise never finish.
    for (int i = 0; i < 10; ++i) logger->Info(std::to_string(i));
    EXPECT_EQ(AsRecording(a)->Count(), 0u);
  }
  EXPECT_EQ(AsRecording(a)->Count(), 10u);
}

TEST(LogQueue, PopOnEmptyLeavesParametersAlone) {
  auto logger = NewLogger();
  auto queue = Impl(logger)->Queue();
  auto a = NewRecordingAppender();
  auto record = Record(lgInfo, "r");
  TIntfPtr<IAppender> gotA = a;
  TIntfPtr<ILogData> gotR = record;
  // An empty queue answers false and must not clear the caller's variables, which still hold the
  // values they were given.
  EXPECT_FALSE(queue->Pop(gotA, gotR));
  EXPECT_EQ(gotA, a);
  EXPECT_EQ(gotR, record);
  // And through the slots.
  EXPECT_FALSE((CallSlot<bool, ILogDataItemQueue, TIntfPtr<IAppender>&, TIntfPtr<ILogData>&>(
      queue.Get(), 8, gotA, gotR)));
  // The pair goes in through the slot and comes out through the method, so both are shown to work
  // on the same queue.
  CallSlot<void>(queue.Get(), 7, static_cast<IAppender*>(a.Get()),
                 static_cast<ILogData*>(record.Get()));
  TIntfPtr<IAppender> outA;
  TIntfPtr<ILogData> outR;
  EXPECT_TRUE(queue->Pop(outA, outR));
  EXPECT_EQ(outA, a);
  EXPECT_EQ(outR, record);
}

TEST(LogQueue, PushOfNoneQueuesNothing) {
  TFakeHostScope host(false);
  auto logger = NewLogger();
  auto queue = Impl(logger)->Queue();
  auto* impl = static_cast<TLogDataItemQueue*>(queue->GetObject());
  auto a = NewRecordingAppender();
  auto record = Record(lgInfo, "r");
  // Either half missing makes the pair useless, so each is tried alone. The calls go through the
  // slot, as a host's would.
  CallSlot<void>(queue.Get(), 7, static_cast<IAppender*>(nullptr),
                 static_cast<ILogData*>(record.Get()));
  CallSlot<void>(queue.Get(), 7, static_cast<IAppender*>(a.Get()), static_cast<ILogData*>(nullptr));
  EXPECT_EQ(impl->SlotCount(), 0u);
  // The half that was present must not be kept: a reference taken before the check would show up
  // here as 2.
  EXPECT_EQ(record->GetRefCount(), 1);
  EXPECT_EQ(a->GetRefCount(), 1);
}

TEST(LogQueue, ClearDiscardsWaitingPairs) {
  TFakeHostScope host(false);
  auto logger = NewLogger();
  auto queue = Impl(logger)->Queue();
  auto* impl = static_cast<TLogDataItemQueue*>(queue->GetObject());
  auto a = NewRecordingAppender();
  auto record = Record(lgInfo, "r");
  queue->Push(a.Get(), record.Get());
  queue->Push(a.Get(), record.Get());
  // One reference belongs to the test and one to each of the two queued pairs.
  EXPECT_EQ(record->GetRefCount(), 3);
  impl->Clear();
  EXPECT_EQ(record->GetRefCount(), 1);
  EXPECT_EQ(impl->SlotCount(), 0u);
  TIntfPtr<IAppender> gotA;
  TIntfPtr<ILogData> gotR;
  EXPECT_FALSE(queue->Pop(gotA, gotR));
  // Destroys the queue, which would deliver waiting pairs; after Clear there are none, so the
  // appender stays at zero.
  logger = nullptr;
  EXPECT_EQ(AsRecording(a)->Count(), 0u);
  EXPECT_EQ(TLogDataItemQueue::StaticClass()->UnitName, "Kalmora_Log_LoggerImpl");
}

// An appender that drops the last logger while the drain runs it: the queue is destroyed on
// the pool thread inside its own drain, which then must not touch it again.
class TDroppingAppender : public TClassOf<TDroppingAppender, coretest::TRecordingAppender> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TDroppingAppender>("TDroppingAppender",
                                         coretest::TRecordingAppender::StaticClass(), "Test")
            .Build();
    return &info;
  }
  // An owning reference: the logger holds the appender and the appender holds the logger. The
  // circle is broken when the first record is delivered, and neither would be freed without that.
  TIntfPtr<ILogger> Logger;

 protected:
  void InternalDoAppend(ILogData* LogData) override {
    // The record is stored before the logger is dropped, because dropping it can destroy the queue
    // and deliver the remaining records from within this call.
    TRecordingAppender::InternalDoAppend(LogData);
    Logger = nullptr;
  }
};

TEST(LogQueue, LastLoggerDroppedInsideTheDrain) {
  TFakeHostScope host;
  auto appender = MakeInterfaced<IAppender, TDroppingAppender>();
  auto* dropping = static_cast<TDroppingAppender*>(appender->GetObject());
  {
    auto logger = NewAsyncLogger({appender});
    dropping->HoldMilliseconds = 5;  // the later pairs are still waiting when it drops
    // Keeps the logger alive past the closing brace below, so that the final release can come from
    // the drain.
    dropping->Logger = logger;
    for (int i = 0; i < 3; ++i) logger->Info(std::to_string(i));
  }
  // Records 1 and 2 still arrive although the logger is released during record 0, and they arrive
  // in order.
  ASSERT_TRUE(dropping->WaitFor(3));
  EXPECT_EQ(dropping->Messages(), (Strings{"0", "1", "2"}));
  // The third delivery can be counted shortly before the queue is fully gone, so the test polls
  // for up to 200 times 5 ms, about one second.
  for (int i = 0; i < 200 && PeekLogDataItemQueue(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(PeekLogDataItemQueue(), nullptr);
}

// The pool calls the drain only when the event is set: a record left without a wake-up
// would never arrive.
TEST(LogQueue, EveryAcceptedRecordGetsAWakeUp) {
  TFakeHostScope host;
  // Switches off the periodic call, which would otherwise deliver a forgotten record after a short
  // delay and hide the missing wake-up.
  host.Pool()->IgnoreTimeouts();
  auto a = NewRecordingAppender();
  auto logger = NewAsyncLogger({a});
  for (size_t i = 1; i <= 300; ++i) {
    logger->Info("r");
    // Waiting for each record before logging the next leaves the queue empty time after time, so
    // each push meets a drain that is just finishing or already idle, where a wake-up is easiest
    // to lose.
    ASSERT_TRUE(AsRecording(a)->WaitFor(i, std::chrono::seconds(10))) << "record " << i;
  }
}

TEST(LogQueue, LoggersCreatedWhileTheLastOneGoesGetALiveQueue) {
  TFakeHostScope host;
  auto a = NewRecordingAppender();
  const int perThread = 150;
  auto churn = [&] {
    // The temporary logger is destroyed at the end of this statement, so each round may end the
    // queue while the other thread is creating a logger or pushing.
    for (int i = 0; i < perThread; ++i) NewAsyncLogger({a})->Info("r");
  };
  std::thread t1(churn), t2(churn);
  t1.join();
  t2.join();
  // Every record reached the appender, by a drain or by its queue's destruction.
  EXPECT_TRUE(AsRecording(a)->WaitFor(2 * perThread));
  // The exact count also rules out a record delivered twice, once by a drain and once by the
  // destruction.
  EXPECT_EQ(AsRecording(a)->Count(), size_t(2 * perThread));
}

// =============================================================================================
// Thread-pool cache

TEST(ThreadPoolCache, FetchedOnceDroppedOnContextClearAndUnsubscribedAtFinalization) {
  TFakeHostScope host;
  EXPECT_TRUE(GetThreadPool());
  EXPECT_TRUE(GetThreadPool());
  // Two requests led to one service call, so the second answer came from the cache.
  EXPECT_EQ(host.Factory().GetServiceCalls(), 1);
  auto& interfaces = *host.App().Context()->InterfacesObj();
  EXPECT_EQ(interfaces.OnClear->GetCount(), 1);
  // Clearing the interfaces raises OnClear, whose handler drops the cached pool; the next request
  // has to ask the factory again, which makes two calls.
  interfaces.Clear();
  EXPECT_TRUE(GetThreadPool());
  EXPECT_EQ(host.Factory().GetServiceCalls(), 2);
  EXPECT_EQ(interfaces.OnClear->GetCount(), 1);  // subscribed once
  // Removes the handler, so that the context no longer holds a call into this unit after it has
  // been shut down.
  Kalmora_Log_LoggerImpl::Finalization();
  EXPECT_EQ(interfaces.OnClear->GetCount(), 0);
}

TEST(ThreadPoolCache, NoneWithoutHostOrService) {
  // Without a host the request gives null instead of failing.
  SetHostReferencesForTesting(nullptr);
  EXPECT_FALSE(GetThreadPool());
  // A host that offers no pool service is a separate case from no host at all: here the factory is
  // there to ask but has nothing to return.
  TFakeHostScope host(false);
  EXPECT_FALSE(GetThreadPool());
  host.AddThreadPool();
  EXPECT_TRUE(GetThreadPool());  // a missing service is not cached
}

}  // namespace
