/*
 * Appends log records through the file appender and reads the resulting files back from a
 * temporary directory, so most checks compare bytes and file names on disk. A fixture installs a
 * stub host application whose base directory anchors relative names, and a helper builds records
 * under a frozen clock so that names made from dates are predictable. Later tests hand over whole
 * runs of records while a hook scripts short and failed writes, or fork children to test
 * descriptor limits and concurrent writers. The clock hook, write hook, host reference and code
 * page belong to the whole process, so a test that changes one must put it back before the next
 * test starts.
 */
#include "log/appenders/Kalmora_Log_FileAppender.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/layouts/Kalmora_Log_PatternLayout.h"
#include "platform/rtl/RtlEncoding.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/StubLogData.h"

namespace fs = std::filesystem;

namespace {

// The host application as the appender sees it: only its base directory matters.
class TBaseDirApplication
    : public TKMImplements<TBaseDirApplication, TKMInterfacedObject, IApplication> {
 public:
  static TClass StaticClass() {
    // A function-local static is built once, on the first call, so each call returns the same
    // address and the pointer can serve as the identity of the class.
    static const TClassInfo info =
        TClassBuilder<TBaseDirApplication>("TBaseDirApplication",
                                           TKMInterfacedObject::StaticClass(), "FileAppenderTest")
            .Implements<IApplication>()
            .Build();
    return &info;
  }
  std::string GetBaseDirectory() override { return FBaseDirectory; }
  TIntfPtr<IFactory> GetFactory() override { return nullptr; }
  TIntfPtr<IApplicationContext> GetContext() override { return nullptr; }
  std::string GetTitle() override { return "file appender test"; }
  TIntfPtr<IModuleManager> GetModuleManager() override { return nullptr; }
  TIntfPtr<IConfigManager> GetConfigManager() override { return nullptr; }
  void SetBaseDirectory(const std::string& Dir) override { FBaseDirectory = Dir; }

 private:
  std::string FBaseDirectory;
};

// Written by Record and read through FrozenNow, without a lock. Two threads must therefore not
// build records at the same time; the threaded tests either build them up front or join the helper
// thread straight away.
TDateTime gNow = 0;
TDateTime FrozenNow() {
  return gNow;
}

// Noon leaves room to add seconds without leaving the hour: the largest offset used below, 3599
// seconds, gives 12:59:59 on the same day.
const TDateTime kDay = EncodeDateTime(2026, 12, 22, 12, 0, 0, 0);

// The clock hook is in place just while the record is constructed, so the record carries When and
// everything after it sees the real clock again. The record also takes the id of the thread that
// calls this, which the thread-name case relies on. A null Owner gives a record without an owner
// class.
TIntfPtr<ILogData> Record(const std::string& Msg, TDateTime When = kDay,
                          TClass Owner = TFileAppender::StaticClass(), TLogLevel Level = lgInfo,
                          Exception* E = nullptr) {
  gNow = When;
  SetNowHook(&FrozenNow);
  auto r = MakeInterfaced<ILogData, TLogData>(Owner, Level, Msg, E);
  SetNowHook(nullptr);
  return r;
}

// Binary mode keeps "\r\n" as written. A missing file reads as an empty string, the same as an
// empty file, so tests that care about the difference check for existence or list the directory.
std::string ReadAll(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates whatever was there. The temporary stream is closed at the end of the statement, so the
// bytes are in the file before an appender opens it.
void WriteAll(const fs::path& Path, const std::string& Bytes) {
  std::ofstream(Path, std::ios::binary) << Bytes;
}

// Gives each test its own directory tree and a host application pointing into it. Appenders made
// here open their file when a record arrives, not when the name is set, so a test can still
// prepare the disk or change settings after NewAppender.
class FileAppender : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the counter keeps the tests of one
    // process apart. Leftovers of an earlier process with the same id are removed before the tree
    // is created.
    static int counter = 0;
    FRoot = fs::temp_directory_path() / ("kmlog_file_" + std::to_string(GetCurrentProcessId()) +
                                         "_" + std::to_string(++counter));
    fs::remove_all(FRoot);
    // The base directory sits one level below the root, so a name that climbs out of it with ".."
    // or is absolute still lands inside the tree that TearDown deletes.
    fs::create_directories(FRoot / "base");
    FApp = MakeInterfaced<IApplication, TBaseDirApplication>();
    FApp->SetBaseDirectory((FRoot / "base").string() + "/");
    SetHostReferencesForTesting(FApp.Get());
  }
  void TearDown() override {
    // The global reference is dropped while FApp still holds the application, so it cannot outlast
    // the object it refers to.
    SetHostReferencesForTesting(nullptr);
    fs::remove_all(FRoot);
  }
  // Several callers pass the Get() of a temporary layout, which is gone after their statement.
  // That works because the appender holds a reference of its own once SetLayout returns.
  TIntfPtr<IAppender> NewAppender(const std::string& LogFile, ILayout* Layout = nullptr) {
    auto a = MakeInterfaced<IAppender, TFileAppender>();
    Of(a)->SetLogFile(LogFile);
    a->SetLayout(Layout);
    return a;
  }
  // The cast is unchecked and holds because the appenders passed in here are all TFileAppender
  // objects. The result is borrowed: it is valid as long as some interface pointer keeps the
  // appender alive.
  static TFileAppender* Of(const TIntfPtr<IAppender>& A) {
    return static_cast<TFileAppender*>(A->GetObject());
  }
  fs::path Base() const { return FRoot / "base"; }
  // Directory iteration has no defined order, so the names are sorted to be comparable with a
  // fixed list. Subdirectories are listed too, but not entered.
  std::vector<std::string> FilesIn(const fs::path& Dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path FRoot;
  TIntfPtr<IApplication> FApp;
};

TIntfPtr<ILayout> PatternLayout(const std::string& Pattern) {
  auto layout = MakeInterfaced<ILayout, TPatternLayout>();
  static_cast<TPatternLayout*>(layout->GetObject())->SetConversionPattern(Pattern);
  return layout;
}

TEST_F(FileAppender, DefaultsAndPublishedProperties) {
  auto a = MakeInterfaced<IAppender, TFileAppender>();
  TFileAppender* f = Of(a);
  EXPECT_EQ(f->GetLogFile(), "");
  EXPECT_EQ(f->GetEncodingType(), etAnsi);
  EXPECT_EQ(f->GetWriteMode(), wmAppend);
  EXPECT_EQ(f->GetMaxFileSize(), 0);
  EXPECT_EQ(a->GetLogCategory(), kAllLevels);
  EXPECT_FALSE(a->GetLayout());
  EXPECT_FALSE(a->RequiresLayout());
  std::vector<std::string> names;
  // The comparison covers the order as well as the names: inherited properties come first, then
  // the appender's own.
  for (const TPropInfo* p : GetPropList(TFileAppender::StaticClass())) names.push_back(p->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"LogCategory", "Layout", "LogFile", "EncodingType",
                                             "MaxFileSize", "WriteMode"}));
  // Sets the properties by name, with enum values given as text. The log file name loses its
  // surrounding blanks on the way in: "  x.log " is stored as "x.log".
  SetPropValue(f, "EncodingType", TVariant("etUnicode"));
  SetPropValue(f, "WriteMode", TVariant("wmOverwrite"));
  SetPropValue(f, "MaxFileSize", TVariant(int32_t(1024)));
  SetPropValue(f, "LogFile", TVariant("  x.log "));
  EXPECT_EQ(f->GetEncodingType(), etUnicode);
  EXPECT_EQ(f->GetWriteMode(), wmOverwrite);
  EXPECT_EQ(f->GetMaxFileSize(), 1024);
  EXPECT_EQ(f->GetLogFile(), "x.log");
  EXPECT_EQ(TFileAppender::StaticClass()->UnitName, "Kalmora_Log_FileAppender");
  // The null pointer just carries the type that selects the type information; no object is
  // involved.
  EXPECT_EQ(KMTypeInfo(static_cast<TEncodingType*>(nullptr))->EnumNames,
            (std::vector<std::string>{"etAnsi", "etUTF8", "etUnicode"}));
  EXPECT_EQ(KMTypeInfo(static_cast<TWriteMode*>(nullptr))->EnumNames,
            (std::vector<std::string>{"wmOverwrite", "wmAppend"}));
}

// Without a layout the appender adds no separator of its own, so "one" and "two" end up as
// "onetwo". A null record is accepted and must leave the file unchanged.
TEST_F(FileAppender, WithoutLayoutMessagesRunTogether) {
  auto a = NewAppender("plain.log");
  a->DoAppend(Record("one").Get());
  a->DoAppend(Record("two").Get());
  a->DoAppend(nullptr);
  EXPECT_EQ(ReadAll(Base() / "plain.log"), "onetwo");
}

// The "\r\n" comes from the pattern layout, not from the appender: layouts further down that
// override Format return no line break, and their files contain none. The second record has no
// owner class, which this pattern does not need.
TEST_F(FileAppender, LayoutTextPerRecord) {
  auto a = NewAppender("layout.log", PatternLayout("%p|%m").Get());
  a->DoAppend(Record("one").Get());
  a->DoAppend(Record("two", kDay, nullptr, lgWarn).Get());
  EXPECT_EQ(ReadAll(Base() / "layout.log"), "Info|one\r\nWarn|two\r\n");
}

TEST_F(FileAppender, NameExpandedFromTheRecord) {
  EConvertError e("bad");
  // Date, level, class, exception class, unit and thread id are expanded in a file name. The
  // message and %r are not, so "%m%r" must survive as plain text at the end of the name.
  auto a = NewAppender("%d{yyyymmdd}-%p-%c-%x-%u-%t.log-%m%r");
  a->DoAppend(Record("m", kDay, TFileAppender::StaticClass(), lgError, &e).Get());
  std::string expected = "20261222-Error-TFileAppender-EConvertError-Kalmora_Log_FileAppender-" +
                         UIntToStr(GetCurrentThreadId()) + ".log-%m%r";
  EXPECT_EQ(FilesIn(Base()), std::vector<std::string>{expected});
}

// Covers three ways out of the base directory that the configured name is allowed to use: an
// environment variable in brackets, a plain absolute path, and "..". The directories "abs" and
// "up" do not exist beforehand and are created on the way.
TEST_F(FileAppender, AbsoluteNameAndBracketVariable) {
  SetEnvironmentVariable("KMT_FILE_ROOT", FRoot.string());
  auto a = NewAppender("[KMT_FILE_ROOT]/abs/%p.log");
  a->DoAppend(Record("x").Get());
  EXPECT_EQ(ReadAll(FRoot / "abs" / "Info.log"), "x");
  auto b = NewAppender((FRoot / "direct.log").string());
  b->DoAppend(Record("y").Get());
  EXPECT_EQ(ReadAll(FRoot / "direct.log"), "y");
  auto c = NewAppender("..\\up\\win.log");  // backslashes separate here too
  c->DoAppend(Record("z").Get());
  EXPECT_EQ(ReadAll(FRoot / "up" / "win.log"), "z");
}

TEST_F(FileAppender, DailyPatternOpensNewFileAndKeepsTheOldOneOpen) {
  auto a = NewAppender("daily-%d{yyyy-mm-dd}.log");
  a->DoAppend(Record("late;", EncodeDateTime(2026, 12, 22, 23, 59, 59, 999)).Get());
  // Moving the file away shows that the appender keeps writing through its open stream.
  fs::rename(Base() / "daily-2026-12-22.log", Base() / "moved.log");
  a->DoAppend(Record("early;", EncodeDateTime(2026, 12, 23, 0, 0, 0, 1)).Get());
  // The name goes back to the previous day, so the appender has to find the stream it opened
  // first. Had that stream been closed, a new daily-2026-12-22.log would appear and the directory
  // listing would show three files.
  a->DoAppend(Record("straggler;", EncodeDateTime(2026, 12, 22, 23, 59, 59, 999)).Get());
  EXPECT_EQ(ReadAll(Base() / "moved.log"), "late;straggler;");
  EXPECT_EQ(ReadAll(Base() / "daily-2026-12-23.log"), "early;");
  EXPECT_EQ(FilesIn(Base()), (std::vector<std::string>{"daily-2026-12-23.log", "moved.log"}));
}

// Each record goes to the file its own values name, whatever the appender kept from the
// records before it: the name is checked against the uncached expansion and the file written.
TEST_F(FileAppender, NameFollowsEveryValueItUses) {
  // One record and the file it must reach. Before runs first and can change a setting, the base
  // directory or the environment between two records of the same appender.
  struct TStep {
    std::function<void(TFileAppender*)> Before;  // may be empty
    TDateTime When;
    TLogLevel Level;
    bool OtherThread;
    std::string Expected;  // below FRoot
  };
  struct TCase {
    const char* Name;
    std::string LogFile;
    std::vector<TStep> Steps;
  };
  auto at = [](int Sec, int MSec) { return EncodeDateTime(2026, 12, 22, 12, 0, Sec, MSec); };
  // These helpers return the action for a step instead of doing it, so the change happens between
  // two appends. They capture the fixture or a string literal, both of which outlive the table.
  auto base = [this](const char* Dir) {
    return [this, Dir](TFileAppender*) { FApp->SetBaseDirectory((FRoot / Dir).string() + "/"); };
  };
  auto logFile = [](const char* Name) { return [Name](TFileAppender* F) { F->SetLogFile(Name); }; };
  auto env = [this](const char* Dir) {
    return [this, Dir](TFileAppender*) {
      SetEnvironmentVariable("KMT_NAME_DIR", (FRoot / Dir).string());
    };
  };
  // Each case changes one input of the name and then mostly returns to an earlier value, which
  // catches a cache that watches too little. In SecondChanged, 0 ms and 500 ms share 120000.log,
  // second 1 moves to 120001.log, and 999 ms of second 0 goes back to 120000.log. In
  // DateTextSpellingAConversion the date format yields the text "%p", which is then expanded as
  // the level, so the name depends on the level although the configured text shows no such
  // conversion outside the date braces.
  const std::vector<TCase> cases = {
      {"BaseDirectoryChanged",
       "fixed.log",
       {{{}, at(0, 0), lgInfo, false, "base/fixed.log"},
        {base("moved"), at(0, 0), lgInfo, false, "moved/fixed.log"},
        {{}, at(0, 1), lgInfo, false, "moved/fixed.log"},
        {base("base"), at(0, 0), lgInfo, false, "base/fixed.log"}}},
      {"LogFileChanged",
       "one.log",
       {{{}, at(0, 0), lgInfo, false, "base/one.log"},
        {logFile("two.log"), at(0, 0), lgInfo, false, "base/two.log"},
        {logFile("sub/%d{ss}.log"), at(0, 0), lgInfo, false, "base/sub/00.log"},
        {logFile("one.log"), at(0, 0), lgInfo, false, "base/one.log"}}},
      {"SecondChanged",
       "%d{hhnnss}.log",
       {{{}, at(0, 0), lgInfo, false, "base/120000.log"},
        {{}, at(0, 500), lgInfo, false, "base/120000.log"},
        {{}, at(1, 0), lgInfo, false, "base/120001.log"},
        {{}, at(0, 999), lgInfo, false, "base/120000.log"},
        {base("moved"), at(0, 999), lgInfo, false, "moved/120000.log"}}},
      {"MillisecondChanged",
       "%d{sszzz}.log",
       {{{}, at(0, 1), lgInfo, false, "base/00001.log"},
        {{}, at(0, 2), lgInfo, false, "base/00002.log"},
        {{}, at(0, 1), lgInfo, false, "base/00001.log"}}},
      {"LevelAndThreadPerRecord",
       "%p_%t_%d{ss}.log",
       {{{}, at(0, 0), lgInfo, false, "base/Info_me_00.log"},
        {{}, at(0, 0), lgError, false, "base/Error_me_00.log"},
        {{}, at(0, 0), lgError, true, "base/Error_other_00.log"},
        {{}, at(0, 0), lgInfo, false, "base/Info_me_00.log"}}},
      {"DateTextSpellingAConversion",
       "%d{\"%\"p}.log",
       {{{}, at(0, 0), lgInfo, false, "base/Info.log"},
        {{}, at(0, 0), lgWarn, false, "base/Warn.log"}}},
      {"BracketVariableChanged",
       "[KMT_NAME_DIR]/v.log",
       {{env("e1"), at(0, 0), lgInfo, false, "e1/v.log"},
        {env("e2"), at(0, 0), lgInfo, false, "e2/v.log"}}},
  };
  int serial = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FApp->SetBaseDirectory(Base().string() + "/");
    auto a = NewAppender(c.LogFile);
    for (const TStep& step : c.Steps) {
      if (step.Before) step.Before(Of(a));
      const std::string message = "<" + std::to_string(++serial) + ">";
      TIntfPtr<ILogData> record;
      // Just the construction runs on the other thread, and it is joined at once, so the shared
      // clock is not used by two threads. The append itself stays on the test's thread, which
      // shows that the name uses the record's thread id and not the caller's.
      if (step.OtherThread)
        std::thread([&] { record = Record(message, step.When, nullptr, step.Level); }).join();
      else
        record = Record(message, step.When, nullptr, step.Level);
      std::string expected = step.Expected;
      // Thread ids are known only at run time, so the table uses placeholders. With a test thread
      // id of 41, "base/Info_me_00.log" becomes "base/Info_41_00.log"; a path without a
      // placeholder is left alone.
      for (auto [token, id] : {std::pair<std::string, uint64_t>{"_me_", GetCurrentThreadId()},
                               {"_other_", record->GetThreadID()}})
        if (auto p = expected.find(token); p != std::string::npos)
          expected.replace(p, token.size(), "_" + UIntToStr(id) + "_");
      a->DoAppend(record.Get());
      EXPECT_EQ(Of(a)->ResolveFileName(record.Get()), (FRoot / expected).string());
      const std::string written = ReadAll(FRoot / expected);
      // Files collect the messages of earlier steps, so only the end is compared. The serial
      // number makes each message unique, and the leading "<" keeps "<1>" from matching the tail
      // of "<11>".
      EXPECT_TRUE(written.ends_with(message)) << expected << ": " << written;
    }
  }
}

// Names are matched without regard to case, and the spelling that opened the file wins. Records 1,
// 2 and 4 therefore share cls-TCaseProbe.log, giving "124". On a case-sensitive file system an
// exact match would create a third file, cls-TCASEPROBE.log.
TEST_F(FileAppender, NamesDifferingInCaseShareOneStream) {
  static const TClassInfo lower = TClassBuilder<TObject>("TCaseProbe", nullptr, "").Build();
  static const TClassInfo upper = TClassBuilder<TObject>("TCASEPROBE", nullptr, "").Build();
  static const TClassInfo other = TClassBuilder<TObject>("TOther", nullptr, "").Build();
  auto a = NewAppender("cls-%c.log");
  a->DoAppend(Record("1", kDay, &lower).Get());
  a->DoAppend(Record("2", kDay, &upper).Get());  // the last-file shortcut
  a->DoAppend(Record("3", kDay, &other).Get());
  a->DoAppend(Record("4", kDay, &upper).Get());  // the table
  EXPECT_EQ(FilesIn(Base()), (std::vector<std::string>{"cls-TCaseProbe.log", "cls-TOther.log"}));
  EXPECT_EQ(ReadAll(Base() / "cls-TCaseProbe.log"), "124");
}

// Renaming the open file tells the two kinds of setting apart: while the stream stays open, text
// follows the renamed file, and after a close the next record creates the original name again.
TEST_F(FileAppender, SettingsThatCloseFilesAndThoseThatDoNot) {
  auto a = NewAppender("keep.log");
  TFileAppender* f = Of(a);
  a->DoAppend(Record("1").Get());
  fs::rename(Base() / "keep.log", Base() / "moved.log");
  f->SetLogFile("  KEEP.LOG\t");  // the same name: nothing closed, nothing stored
  EXPECT_EQ(f->GetLogFile(), "keep.log");
  f->SetEncodingType(etAnsi);  // unchanged
  f->SetWriteMode(wmOverwrite);
  // The limit of 1 neither closes the file nor holds back the next byte, so moved.log ends up with
  // the two bytes "12".
  f->SetMaxFileSize(1);
  a->DoAppend(Record("2").Get());
  EXPECT_EQ(ReadAll(Base() / "moved.log"), "12");
  EXPECT_FALSE(fs::exists(Base() / "keep.log"));

  f->SetWriteMode(wmAppend);
  // Goes through another name because setting the same name again does nothing. No record is
  // written under other.log, so that file is not opened.
  f->SetLogFile("other.log");
  f->SetLogFile("keep.log");  // closed by the change: a fresh file now
  a->DoAppend(Record("3").Get());
  EXPECT_EQ(ReadAll(Base() / "keep.log"), "3");
  fs::rename(Base() / "keep.log", Base() / "moved2.log");
  f->SetEncodingType(etUTF8);  // closes too
  a->DoAppend(Record("4").Get());
  EXPECT_EQ(ReadAll(Base() / "keep.log"), "4");
  EXPECT_EQ(ReadAll(Base() / "moved2.log"), "3");
}

// Overwriting applies when the file is opened, not per record: "a" replaces the old content and
// "b" follows it. After the second appender adds "c", writing "d" at the first one's old offset 2
// would give "abd"; the expected "abcd" needs writes that go to the current end of the file.
// Changing the name and back closes the file, so "e" starts it afresh.
TEST_F(FileAppender, OverwriteModeTruncatesOnEachOpen) {
  WriteAll(Base() / "over.log", "old content that is long");
  auto a = NewAppender("over.log");
  Of(a)->SetWriteMode(wmOverwrite);
  a->DoAppend(Record("a").Get());
  a->DoAppend(Record("b").Get());
  EXPECT_EQ(ReadAll(Base() / "over.log"), "ab");
  auto appending = NewAppender("over.log");
  appending->DoAppend(Record("c").Get());
  EXPECT_EQ(ReadAll(Base() / "over.log"), "abc");
  a->DoAppend(Record("d").Get());  // lands at the end, not at the appender's old offset
  EXPECT_EQ(ReadAll(Base() / "over.log"), "abcd");
  Of(a)->SetLogFile("x.log");
  Of(a)->SetLogFile("over.log");
  a->DoAppend(Record("e").Get());
  EXPECT_EQ(ReadAll(Base() / "over.log"), "e");
}

TEST_F(FileAppender, AppendModeContinuesAnExistingFile) {
  WriteAll(Base() / "cont.log", "before;");
  auto a = NewAppender("cont.log");
  a->DoAppend(Record("after").Get());
  EXPECT_EQ(ReadAll(Base() / "cont.log"), "before;after");
}

// Message is given in the bytes of CodePage, as a program running under that code page would hold
// it; Bytes is what the file must contain after conversion to Encoding.
struct EncodingCase {
  const char* Name;
  const char* CodePage;
  TEncodingType Encoding;
  std::string Message;
  std::string Bytes;
};

class FileAppenderEncoding : public FileAppender,
                             public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(FileAppenderEncoding, WritesExactBytesWithoutByteOrderMark) {
  const EncodingCase& c = GetParam();
  // The code page is process-wide and must cover the appends, because the appender converts from
  // it. It is set back to UTF-8 before the checks, so a failed check does not leave it changed for
  // later tests.
  SetSystemCodePage(c.CodePage);
  WriteAll(Base() / "enc.log", "ab");  // an existing file gets no mark either
  auto a = NewAppender("enc.log");
  Of(a)->SetEncodingType(c.Encoding);
  a->DoAppend(Record(c.Message).Get());
  auto fresh = NewAppender("fresh.log");
  Of(fresh)->SetEncodingType(c.Encoding);
  fresh->DoAppend(Record(c.Message).Get());
  SetSystemCodePage("UTF-8");
  EXPECT_EQ(ReadAll(Base() / "enc.log"), "ab" + c.Bytes);
  EXPECT_EQ(ReadAll(Base() / "fresh.log"), c.Bytes);
}

// Literals such as "\x9F" "e" are split because a hex escape takes in all hex digits that follow,
// and "e" is one. The UTF-16 strings pass their length of 8 explicitly, since a string built from
// the pointer alone would stop at the first zero byte. UTF-16 is written low byte first, so "G"
// becomes "G" followed by a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Encodings, FileAppenderEncoding,
    ::testing::Values(EncodingCase{"AnsiUtf8CodePage", "UTF-8", etAnsi,
                                   "Gr\xC3\xBC\xC3\x9F"
                                   "e \xE2\x82\xAC",
                                   "Gr\xC3\xBC\xC3\x9F"
                                   "e \xE2\x82\xAC"},
                      EncodingCase{"Utf8FromUtf8CodePage", "UTF-8", etUTF8,
                                   "Gr\xC3\xBC\xC3\x9F"
                                   "e \xE2\x82\xAC",
                                   "Gr\xC3\xBC\xC3\x9F"
                                   "e \xE2\x82\xAC"},
                      EncodingCase{"Utf16FromUtf8CodePage", "UTF-8", etUnicode,
                                   "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",
                                   std::string("\xFC\x00\xAC\x20\x3D\xD8\x00\xDE", 8)},
                      EncodingCase{"AnsiCp1252", "CP1252", etAnsi,
                                   "Gr\xFC\xDF"
                                   "e \x80",
                                   "Gr\xFC\xDF"
                                   "e \x80"},
                      EncodingCase{"Utf8FromCp1252", "CP1252", etUTF8,
                                   "Gr\xFC\xDF"
                                   "e \x80",
                                   "Gr\xC3\xBC\xC3\x9F"
                                   "e \xE2\x82\xAC"},
                      EncodingCase{"Utf16FromCp1252", "CP1252", etUnicode, "G\xFC \x80",
                                   std::string("G\0\xFC\0 \0\xAC\x20", 8)}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(FileAppender, MissingDirectoryChainIsCreated) {
  auto a = NewAppender("deep/er/chain/x.log");
  a->DoAppend(Record("x").Get());
  EXPECT_EQ(ReadAll(Base() / "deep" / "er" / "chain" / "x.log"), "x");
}

// No directory can be created below a regular file. Unlike a file that cannot be created or
// opened, which raises in the next two tests, this case loses the record without an exception.
TEST_F(FileAppender, UncreatableDirectoryDropsTheRecordSilently) {
  WriteAll(Base() / "blocker", "a file where a directory should be");
  auto a = NewAppender("blocker/sub/x.log");
  EXPECT_NO_THROW(a->DoAppend(Record("x").Get()));
  EXPECT_FALSE(fs::exists(Base() / "blocker" / "sub"));
}

// A directory under the wanted name takes the create path, not the open path, hence EFCreateError
// with EISDIR. The same appender then succeeds once the obstacle is gone, so a failed open must
// not be remembered as the current file.
TEST_F(FileAppender, UncreatableFileRaisesAndTheNextRecordRetries) {
  fs::create_directories(Base() / "taken.log");  // a directory in the file's place
  auto a = NewAppender("taken.log");
  std::string path = (Base() / "taken.log").string();
  try {
    a->DoAppend(Record("lost").Get());
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + path + "\". " + SysErrorMessage(EISDIR));
  }
  fs::remove(Base() / "taken.log");
  a->DoAppend(Record("kept").Get());
  EXPECT_EQ(ReadAll(Base() / "taken.log"), "kept");
}

TEST_F(FileAppender, UnopenableExistingFileRaisesAndTheNextRecordRetries) {
  // A socket is a file that exists and that no open(2) accepts, whoever runs the test.
  std::string path = (Base() / "sock.log").string();
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The socket address has a small fixed-size path field. The strict comparison leaves room for
  // the terminating zero that the copy below includes.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto a = NewAppender("sock.log");
  try {
    a->DoAppend(Record("lost").Get());
    ADD_FAILURE() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + path + "\". " + SysErrorMessage(ENXIO));
  }
  // Closing the socket does not remove its file, so the path has to be deleted separately before
  // the appender can create a regular file there.
  close(sock);
  fs::remove(path);
  a->DoAppend(Record("kept").Get());
  EXPECT_EQ(ReadAll(path), "kept");
}

// A missing host application is an error that reaches the caller, while a host with an empty base
// directory, as in the next test, makes the appender skip the record quietly.
TEST_F(FileAppender, WithoutHostApplicationTheRecordIsLost) {
  auto a = NewAppender("x.log");
  SetHostReferencesForTesting(nullptr);
  EXPECT_THROW(a->DoAppend(Record("x").Get()), Exception);
  EXPECT_TRUE(FilesIn(Base()).empty());
}

// The blanks are trimmed away, leaving an empty name. The second appender has a proper relative
// name but nothing to anchor it to. In both cases nothing is created and nothing is raised.
TEST_F(FileAppender, EmptyNameOrBaseWritesNothing) {
  auto a = NewAppender("   ");
  EXPECT_NO_THROW(a->DoAppend(Record("x").Get()));
  auto b = NewAppender("x.log");
  FApp->SetBaseDirectory("");
  EXPECT_NO_THROW(b->DoAppend(Record("x").Get()));
  EXPECT_TRUE(FilesIn(Base()).empty());
}

// Each appender has its own stream, and the two reach the same file by different names: one
// relative, the other absolute. The first name given to the second appender is replaced before any
// append, so it creates no file.
TEST_F(FileAppender, TwoAppendersOnOneFileLoseNothing) {
  auto layout = PatternLayout("%m");
  auto a = NewAppender("shared.log", layout.Get());
  auto b = NewAppender("SHARED.log", layout.Get());
  Of(b)->SetLogFile((Base() / "shared.log").string());
  constexpr int kPerThread = 400;
  // Records are made up front: Record sets the process's clock hook, which is not the subject.
  auto records = [](char Tag) {
    std::vector<TIntfPtr<ILogData>> list;
    for (int i = 0; i < kPerThread; ++i)
      list.push_back(Record(std::string(1, Tag) + std::to_string(i)));
    return list;
  };
  auto run = [](const TIntfPtr<IAppender>& App, const std::vector<TIntfPtr<ILogData>>& List) {
    for (const auto& r : List) App->DoAppend(r.Get());
  };
  const auto forA = records('a'), forB = records('b');
  // A thread copies its arguments, so the record lists go in by reference; they stay alive until
  // both joins. Both threads must be joined before the file is read.
  std::thread ta(run, a, std::cref(forA)), tb(run, b, std::cref(forB));
  ta.join();
  tb.join();
  std::istringstream lines(ReadAll(Base() / "shared.log"));
  std::string line;
  int next[2] = {0, 0};
  // Lines of the two appenders may interleave freely, but each appender's own numbers must count
  // up without a gap. The line break is "\r\n" and getline removes just the "\n", so for "a17\r"
  // the substring of length 2 from position 1 is "17".
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    int which = line[0] == 'a' ? 0 : 1;
    EXPECT_EQ(line.substr(1, line.size() - 2), std::to_string(next[which])) << line;
    ++next[which];
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
}

struct TValueCase {
  const char* Name;
  std::string Pattern;         // "@abs" stands for an absolute directory outside the base
  std::string ClassName;       // the owner class's name; empty: no owner class
  std::string ExceptionClass;  // empty: no exception
  std::string Expected;        // the file below the base directory, or below "@abs"
};

class FileAppenderRecordValue : public FileAppender,
                                public ::testing::WithParamInterface<TValueCase> {
 protected:
  // Replaces a leading "@abs" by the absolute directory and drops those four characters, so
  // "@abs/T.log" becomes the path of abs/T.log under the test root. Other text is returned
  // unchanged.
  std::string Absolute(const std::string& Text) const {
    return Text.rfind("@abs", 0) == 0 ? (FRoot / "abs").string() + Text.substr(4) : Text;
  }
};

// Values from the record never choose a directory, make a name absolute, nor bring in a bracket
// reference; the configured name keeps all three.
TEST_P(FileAppenderRecordValue, StaysInTheConfiguredDirectory) {
  const TValueCase& c = GetParam();
  SetEnvironmentVariable("KMT_VALUE_DIR", "fromenv");
  SetEnvironmentVariable("KMT_ABS_DIR", (FRoot / "abs").string());
  // The class info is filled in by hand so that it can carry names no real class has, such as
  // "../../x/y". The record points at it, so it is declared first and destroyed after the record.
  TClassInfo owner;
  owner.Name = c.ClassName;
  TStubLogData* stub = nullptr;
  TIntfPtr<ILogData> record = MakeStubRecord(lgInfo, "x", &stub);
  stub->OwnerClass = c.ClassName.empty() ? nullptr : &owner;
  stub->LogTime = kDay;
  if (!c.ExceptionClass.empty()) {
    stub->ExceptionState = esAvailable;
    stub->ExceptionClassName = c.ExceptionClass;
  }
  auto a = NewAppender(Absolute(c.Pattern));
  const bool absolute = c.Expected.rfind("@abs", 0) == 0;
  const fs::path expected = absolute ? fs::path(Absolute(c.Expected)) : Base() / c.Expected;
  EXPECT_EQ(Of(a)->ResolveFileName(record.Get()), expected.string());
  a->DoAppend(record.Get());
  EXPECT_EQ(ReadAll(expected), "x");
  // Listing the test root shows whether a value escaped. Unchanged, class "../../x/y" in
  // "logs/%c.log" would resolve to x/y.log beside the base directory, and "x" would appear here as
  // an extra entry.
  std::vector<std::string> dirs{"base"};
  if (absolute) dirs.insert(dirs.begin(), "abs");
  EXPECT_EQ(FilesIn(FRoot), dirs);
}

// In a record's value, slashes, backslashes and control bytes each become "_", so "../../x/y"
// gives ".._.._x_y"; a value of just dots becomes underscores, ".." giving "__". Brackets stay
// text when they come from a value or enclose one, but a pair written wholly in the configured
// name still expands, even after a value such as "a[". An empty value or unset variable at the
// start would leave "/logs/app.log", so that slash is dropped to keep the name relative.
INSTANTIATE_TEST_SUITE_P(
    Values, FileAppenderRecordValue,
    ::testing::Values(
        TValueCase{"RealClassUnchanged", "logs/%c.log", "TFileAppender", "",
                   "logs/TFileAppender.log"},
        TValueCase{"SlashesInClass", "logs/%c.log", "../../x/y", "", "logs/.._.._x_y.log"},
        TValueCase{"BackslashesInClass", "logs/%c.log", "..\\..\\x", "", "logs/.._.._x.log"},
        TValueCase{"DotsAloneInClass", "logs/%c/f.log", "..", "", "logs/__/f.log"},
        TValueCase{"ControlBytesInClass", "logs/%c.log", std::string("a\0b\n\x7f", 5), "",
                   "logs/a_b__.log"},
        TValueCase{"SeparatorsInExceptionClass", "logs/%x.log", "T", "../E/x", "logs/.._E_x.log"},
        TValueCase{"BracketInValueIsNotLookedUp", "%c.log", "[KMT_VALUE_DIR]", "",
                   "[KMT_VALUE_DIR].log"},
        TValueCase{"ValueBracketDoesNotHideTheConfiguredOne", "%c-[KMT_VALUE_DIR]/f.log", "a[", "",
                   "a[-fromenv/f.log"},
        TValueCase{"ConfiguredBracketStillExpands", "[KMT_VALUE_DIR]/%c.log", "[HOME]", "",
                   "fromenv/[HOME].log"},
        TValueCase{"EmptyClassAtTheStartStaysRelative", "%c/logs/app.log", "", "", "logs/app.log"},
        TValueCase{"EmptyValuesAtTheStartStayRelative", "%u%x/logs/app.log", "T", "",
                   "logs/app.log"},
        TValueCase{"ConfiguredSlashStaysAbsolute", "@abs/%c.log", "T", "", "@abs/T.log"},
        TValueCase{"ConfiguredVariableMakesItAbsolute", "[KMT_ABS_DIR]/logs/a.log", "T", "",
                   "@abs/logs/a.log"},
        TValueCase{"UnsetVariableAtTheStartStaysRelative", "[KMT_NOT_SET_ANYWHERE]/logs/a.log", "T",
                   "", "logs/a.log"},
        TValueCase{"BracketAroundAValueIsText", "logs/[%c].log", "KMT_VALUE_DIR", "",
                   "logs/[KMT_VALUE_DIR].log"},
        TValueCase{"BracketAroundAValueNeverAbsolute", "[%c]/a.log", "KMT_ABS_DIR", "",
                   "[KMT_ABS_DIR]/a.log"},
        TValueCase{"BracketAroundAnEmptyValueIsText", "[%c]/a.log", "", "", "[]/a.log"},
        TValueCase{"BracketAfterAValuePairExpands", "[%c]-[KMT_VALUE_DIR]/f.log", "a", "",
                   "[a]-fromenv/f.log"},
        TValueCase{"BracketAroundADateIsText", "logs/[%d{yyyy}].log", "T", "", "logs/[2026].log"},
        TValueCase{"DateDigitsAreNoWidth", "logs/%p-%d{yyyy}.log", "T", "", "logs/Info-2026.log"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The iteration holds a descriptor of its own and counts it too, so the number is one too high.
// Tests compare two counts, where this cancels out. It needs the /proc file system.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// One file per second: record I of Count goes to second I % Files of the minute.
TIntfPtr<ILogData> SecondRecord(int I, int Files) {
  // Dates count in days, so 1 / 86400.0 is one second. With 7 files, record 9 falls on second 2,
  // is stamped 12:00:02 and carries the text "9;".
  return Record(std::to_string(I) + ";", kDay + (I % Files) / 86400.0);
}

std::string SecondFile(int Second) {
  return FormatDateTime("hhnnss", kDay + Second / 86400.0) + ".log";
}

// Steps through the record numbers that map to one file: second 2 of 7 files with 70 records gives
// "2;9;16;" and so on up to "65;".
std::string ExpectedSecondFile(int Second, int Files, int Count) {
  std::string bytes;
  for (int i = Second; i < Count; i += Files) bytes += std::to_string(i) + ";";
  return bytes;
}

// Seven files take turns with at most three open, so files are closed and reopened throughout the
// run. Reopening must append although the mode is overwrite: second 0 has to end with records 0,
// 7, up to 63, whereas truncating at each open would leave just "63;".
TEST_F(FileAppender, BoundedOpenFilesKeepTheBytesOfOneStreamPerFile) {
  constexpr int kFiles = 7, kCount = 70;
  for (int s = 0; s < kFiles; ++s) WriteAll(Base() / SecondFile(s), "old");
  auto a = NewAppender("%d{hhnnss}.log");
  Of(a)->SetWriteMode(wmOverwrite);  // truncated once, on the first open only
  Of(a)->SetMaxOpenFiles(3);
  const int before = OpenDescriptors();
  for (int i = 0; i < kCount; ++i) {
    a->DoAppend(SecondRecord(i, kFiles).Get());
    ASSERT_LE(OpenDescriptors(), before + 3);
  }
  for (int s = 0; s < kFiles; ++s)
    EXPECT_EQ(ReadAll(Base() / SecondFile(s)), ExpectedSecondFile(s, kFiles, kCount));
  // Lowering the bound must close the surplus files at once, without waiting for the next record.
  Of(a)->SetMaxOpenFiles(1);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  Of(a)->SetLogFile("other.log");  // forgets the files: the next open truncates again
  Of(a)->SetLogFile("%d{hhnnss}.log");
  a->DoAppend(SecondRecord(0, kFiles).Get());
  EXPECT_EQ(ReadAll(Base() / "120000.log"), "0;");
}

// An hour of per-second files under a descriptor limit far below the bound: the appender's
// own files make room, so every record lands in its file.
TEST_F(FileAppender, LowDescriptorLimitLosesNoRecord) {
  // The 100 records beyond 3600 return to the first 100 files, long after those were opened. File
  // 99 therefore holds "99;3699;" and file 100 just "100;", which is why both are among the
  // samples compared at the end.
  constexpr int kFiles = 3600, kCount = 3700;
  auto a = NewAppender("%d{hhnnss}.log");
  // The descriptor limit applies to a whole process, so it is lowered in a child and the parent
  // checks the files afterwards with its own limit intact.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A sanitizer checks a type once with a pipe of its own, which it cannot open once the
    // appender has taken the last descriptor: creating, closing and reopening files first lets
    // it check every type involved while it still can.
    Of(a)->SetMaxOpenFiles(1);
    // With one file allowed open, alternating between two seconds makes each append close one file
    // and open the other. The messages are empty, so the files exist early but their expected
    // content does not change.
    for (int i = 0; i < 4; ++i) a->DoAppend(Record("", kDay + (i % 2) / 86400.0).Get());
    Of(a)->SetMaxOpenFiles(TFileAppender::kDefaultMaxOpenFiles);
    const int open = OpenDescriptors();
    rlimit limit{rlim_t(open + 8), rlim_t(open + 8)};
    // Starting at 100 makes the child report failure if the limit could not be set; otherwise the
    // test would pass without having tested anything.
    int failures = setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : 100;
    for (int i = 0; i < kCount; ++i) {
      try {
        a->DoAppend(SecondRecord(i, kFiles).Get());
      } catch (...) {
        ++failures;
      }
    }
    // An exit status keeps just eight bits, so 256 failures would look like 0; the cap at 100
    // prevents that. Leaving with _exit skips the fixture's TearDown in the child, which would
    // delete the files the parent is about to read.
    _exit(failures > 100 ? 100 : failures);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so the call is repeated for EINTR;
  // any other error ends the loop.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(FilesIn(Base()).size(), size_t(kFiles));
  for (int s : {0, 1, 99, 100, 3599}) {
    const std::string name = SecondFile(s);
    EXPECT_EQ(ReadAll(Base() / name), ExpectedSecondFile(s, kFiles, kCount)) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Runs written in blocks

// The writes the streams ask for, and scripted answers for the first ones: -1 fails the write,
// a count cuts it short; past the script every write is whole.
struct TWriteScript {
  std::vector<int64_t> Asked;
  std::vector<int64_t> Answers;
};
// Filled by the hook while a run is written and reset at the start of each run, so that the first
// write of the run gets the first answer.
TWriteScript gWrites;
// The number of writes seen so far selects the answer. With answers {15}, a first write of 40
// bytes is cut to 15 and the second one is past the script, so it goes through whole.
int64_t ScriptedWrite(int, int64_t Count) {
  const size_t call = gWrites.Asked.size();
  gWrites.Asked.push_back(Count);
  return call < gWrites.Answers.size() ? gWrites.Answers[call] : Count;
}

// A record of exactly Size bytes without a layout: its number, padding, a line break.
std::string RecordText(size_t Size, size_t Number) {
  // RecordText(10, 0) is "0 ", seven times "a" and the line break. Size must be at least 1; a size
  // too small for the number cuts it off, so size 1 gives just the line break.
  std::string text = std::to_string(Number) + " ";
  text.resize(Size - 1, char('a' + Number % 26));
  return text + "\n";
}

class FileAppenderBlock : public FileAppender {
 protected:
  // Takes the hook out before the base class cleans up, so a test that stopped halfway cannot
  // leave scripted writes behind for the next one.
  void TearDown() override {
    SetWriteFaultHook(nullptr);
    FileAppender::TearDown();
  }
  std::vector<TIntfPtr<ILogData>> Records(const std::vector<size_t>& Sizes) {
    std::vector<TIntfPtr<ILogData>> records;
    for (size_t i = 0; i < Sizes.size(); ++i) records.push_back(Record(RecordText(Sizes[i], i)));
    return records;
  }
  // The run handed over whole, as the drain does; the writes it asked for.
  std::vector<int64_t> AppendRun(const TIntfPtr<IAppender>& A,
                                 const std::vector<TIntfPtr<ILogData>>& Run,
                                 std::vector<int64_t> Answers = {}) {
    // The raw pointers are borrowed from Run, which stays alive for the whole call.
    std::vector<ILogData*> raw;
    for (const auto& r : Run) raw.push_back(r.Get());
    TIntfPtr<IAppenderBlock> block = Supports<IAppenderBlock>(A);
    EXPECT_TRUE(block);
    gWrites = {{}, std::move(Answers)};
    SetWriteFaultHook(&ScriptedWrite);
    // The hook must come off on both ways out: callers write or compare through ordinary appends
    // afterwards, and a leftover script would distort those. The exception is passed on because
    // one test expects it.
    try {
      block->DoAppendBlock(raw.data(), int32_t(raw.size()));
    } catch (...) {
      SetWriteFaultHook(nullptr);
      throw;
    }
    SetWriteFaultHook(nullptr);
    return gWrites.Asked;
  }
  // The same records through DoAppend, one write each.
  std::string OnePerWrite(const std::vector<TIntfPtr<ILogData>>& Run) {
    auto a = NewAppender("one.log");
    for (const auto& r : Run) a->DoAppend(r.Get());
    return ReadAll(Base() / "one.log");
  }
};

constexpr int64_t kBlock = int64_t(TFileAppender::kBlockBytes);

// Sizes gives the length of each record in the run. Writes lists the byte counts requested, not
// those written, so a write cut short still shows its full size.
struct TBlockCase {
  const char* Name;
  std::vector<size_t> Sizes;
  std::vector<int64_t> Answers;  // scripted answers of the first writes
  std::vector<int64_t> Writes;   // what the writes asked for
};

class FileAppenderBlockBytes : public FileAppenderBlock,
                               public ::testing::WithParamInterface<TBlockCase> {};

// Every write holds whole records, at most a block's worth (a longer record alone), and the
// file holds the bytes that one write per record gives.
TEST_P(FileAppenderBlockBytes, SameBytesAsOneWritePerRecord) {
  const TBlockCase& c = GetParam();
  auto run = Records(c.Sizes);
  auto a = NewAppender("block.log");
  // The writes are compared as well as the bytes, since one write per record would produce the
  // same file while defeating the block.
  EXPECT_EQ(AppendRun(a, run, c.Answers), c.Writes);
  EXPECT_EQ(ReadAll(Base() / "block.log"), OnePerWrite(run));
}

std::vector<size_t> Repeated(size_t Size, size_t Count) {
  return std::vector<size_t>(Count, Size);
}

// In ManySmall, 655 records of 100 bytes fit into a block and the 656th would not, leaving 345 for
// the second write. OneByteOver writes kBlock - 10 bytes alone, because 11 more do not fit, then
// 11 + 1 = 12. In ShortInsideARecord, 15 of 40 bytes get out: record 0 and half of record 1. The
// next write finishes that record with 5 bytes, and the last two go singly. A failed block write
// wrote nothing, so all its records are written again one by one.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FileAppenderBlockBytes,
    ::testing::Values(
        TBlockCase{"ManySmall", Repeated(100, 1000), {}, {655 * 100, 345 * 100}},
        TBlockCase{"FillsTheBlockExactly", {kBlock - 10, 10, 1}, {}, {kBlock, 1}},
        TBlockCase{"OneByteOver", {kBlock - 10, 11, 1}, {}, {kBlock - 10, 12}},
        TBlockCase{"RecordOfTheBlockSize", {5, size_t(kBlock), 5}, {}, {5, kBlock, 5}},
        TBlockCase{"RecordLargerThanTheBlock", {5, size_t(kBlock) + 1, 5}, {}, {5, kBlock + 1, 5}},
        TBlockCase{"SingleRecord", {7}, {}, {7}},
        // A short write ends the block: the record cut off is completed, every later record of
        // the run has a write of its own.
        TBlockCase{"ShortInsideARecord", {10, 10, 10, 10}, {15}, {40, 5, 10, 10}},
        TBlockCase{"ShortAtARecordEnd", {10, 10, 10}, {10}, {30, 10, 10}},
        TBlockCase{"NothingWritten", {10, 10}, {0}, {20, 10, 10}},
        TBlockCase{"FailedBlockWrite", {10, 10, 10}, {-1}, {30, 10, 10, 10}},
        TBlockCase{"ShortWriteOfTheLoneRecordContinues",
                   {size_t(kBlock) + 4},
                   {100},
                   {kBlock + 4, kBlock - 96}},
        TBlockCase{"ShortWriteOfASecondBlock",
                   {size_t(kBlock), 10, 10, 10},
                   {kBlock, 5},
                   {kBlock, 30, 5, 10, 10}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A record whose own write fails is lost, as through DoAppend; the rest of the run still
// lands, and the run reports the failure.
TEST_F(FileAppenderBlock, RecordThatCannotBeWrittenIsLostAndTheRunGoesOn) {
  // The block write of 30 bytes fails, so the records are tried singly: record 0 gets its 10
  // bytes, record 1 fails and is lost, and record 2 is past the script and lands. The exception
  // arrives only after record 2 has been written.
  auto run = Records({10, 10, 10});
  auto a = NewAppender("block.log");
  EXPECT_THROW(AppendRun(a, run, {-1, 10, -1}), EWriteError);
  EXPECT_EQ(ReadAll(Base() / "block.log"), RecordText(10, 0) + RecordText(10, 2));
}

// A run whose records go to several files of one appender: each file gets its own writes, in
// the run's order.
TEST_F(FileAppenderBlock, RunSpanningFilesIsSplitByFile) {
  auto a = NewAppender("%p.log", PatternLayout("%m;").Get());
  std::vector<TIntfPtr<ILogData>> run;
  const TLogLevel levels[] = {lgInfo, lgInfo, lgWarn, lgWarn, lgInfo};
  for (int i = 0; i < 5; ++i)
    run.push_back(Record(std::to_string(i), kDay, TFileAppender::StaticClass(), levels[i]));
  // Each rendered record is 4 bytes, such as "0;\r\n". Neighbours with the same file share a
  // write, giving 8 and 8; the last Info record comes after the file has changed, so it needs a
  // write of its own.
  EXPECT_EQ(AppendRun(a, run), (std::vector<int64_t>{8, 8, 4}));
  EXPECT_EQ(ReadAll(Base() / "Info.log"), "0;\r\n1;\r\n4;\r\n");
  EXPECT_EQ(ReadAll(Base() / "Warn.log"), "2;\r\n3;\r\n");
}

// A layout that logs into its own appender while a run is gathered: its record lands where one
// write per record puts it, behind the records before it.
class TLoggingLayout : public TClassOf<TLoggingLayout, TPatternLayout> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TLoggingLayout>("TLoggingLayout", TPatternLayout::StaticClass(), "Test")
            .Build();
    return &info;
  }
  // A plain pointer, because the appender already holds the layout: a counted reference back would
  // keep both alive for ever. The test clears it when done.
  IAppender* Target = nullptr;
  std::string Format(ILogData* LogData) override {
    std::string text = LogData->GetMessage();
    // Renders and writes a second record before returning the text of the first. The inner record
    // passes through this method too, but its text is not "1", so the nesting stops after one
    // level.
    if (Target && text == "1") Target->DoAppend(Record("inner").Get());
    return text + ";";
  }
};

TEST_F(FileAppenderBlock, RecordAppendedFromInsideTheRunKeepsItsPlace) {
  auto layout = MakeInterfaced<ILayout, TLoggingLayout>();
  auto a = NewAppender("block.log", layout.Get());
  static_cast<TLoggingLayout*>(layout->GetObject())->Target = a.Get();
  // Record "0" is rendered but may still be waiting in the block when "inner" is appended, so it
  // has to be written first. Record "1" is still being rendered at that moment and therefore
  // follows "inner".
  AppendRun(a, {Record("0"), Record("1"), Record("2")});
  EXPECT_EQ(ReadAll(Base() / "block.log"), "0;inner;1;2;");
  static_cast<TLoggingLayout*>(layout->GetObject())->Target = nullptr;
}

// A layout that moves its appender to another file while it renders record "1".
class TSwitchingLayout : public TClassOf<TSwitchingLayout, TPatternLayout> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TSwitchingLayout>("TSwitchingLayout", TPatternLayout::StaticClass(), "Test")
            .Build();
    return &info;
  }
  TFileAppender* Target = nullptr;
  std::string Format(ILogData* LogData) override {
    std::string text = LogData->GetMessage();
    // The current file is closed while the appender is in the middle of handling this record. The
    // stream it had looked up before calling the layout can no longer be used, so the name must be
    // resolved again afterwards.
    if (Target && text == "1") Target->SetLogFile("second.log");
    return text + ";";
  }
};

// The files closed under a record's rendering: that record and the later ones go where the
// new setting resolves them, through DoAppend and in a run alike, and nothing is written to
// a closed file.
TEST_F(FileAppenderBlock, SettingChangedWhileRenderingMovesTheRecordAlong) {
  // Runs the same three records once singly and once as a block and expects the same split: "0;"
  // stays in the first file, "1;2;" goes to second.log.
  for (bool asRun : {false, true}) {
    auto layout = MakeInterfaced<ILayout, TSwitchingLayout>();
    auto a = NewAppender(asRun ? "run.log" : "single.log", layout.Get());
    static_cast<TSwitchingLayout*>(layout->GetObject())->Target = Of(a);
    std::vector<TIntfPtr<ILogData>> records = {Record("0"), Record("1"), Record("2")};
    if (asRun)
      AppendRun(a, records);
    else
      for (const auto& r : records) a->DoAppend(r.Get());
    EXPECT_EQ(ReadAll(Base() / (asRun ? "run.log" : "single.log")), "0;") << asRun;
    EXPECT_EQ(ReadAll(Base() / "second.log"), "1;2;") << asRun;
    // Files are opened for appending here, so without this the second round would find "1;2;1;2;".
    fs::remove(Base() / "second.log");
    static_cast<TSwitchingLayout*>(layout->GetObject())->Target = nullptr;
  }
}

// Four processes append runs to one file at once, with records around the block size: every
// record lands whole, each process's in its order.
TEST_F(FileAppenderBlock, FourProcessesAppendingToOneFileNeverTear) {
  constexpr int kProcesses = 4, kRuns = 6, kPerRun = 40;
  // The size follows from the number alone, so the parent can recompute it for each line it reads.
  // Number 0 gives 70020 bytes, more than a block; number 1 gives 7939 and number 2 gives 6858.
  // Each multiple of 13 is such an oversized record.
  auto sizeOf = [](int Number) {
    return size_t(20 + (Number * 7919) % 9000 + (Number % 13 == 0 ? 70000 : 0));
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Created after the fork, so each process opens the file for itself and no stream is shared
      // with the parent or a sibling.
      auto a = NewAppender("shared.log");
      int failures = 0, number = 0;
      for (int r = 0; r < kRuns; ++r) {
        std::vector<TIntfPtr<ILogData>> run;
        for (int i = 0; i < kPerRun; ++i, ++number) {
          std::string text = "p" + std::to_string(p) + " " + std::to_string(number) + " ";
          // Padded to one byte less than the size because the line break is added next. The
          // padding letter differs per process, so bytes from another process would show.
          text.resize(sizeOf(number) - 1, char('a' + p));
          run.push_back(Record(text + "\n"));
        }
        std::vector<ILogData*> raw;
        for (const auto& rec : run) raw.push_back(rec.Get());
        try {
          Supports<IAppenderBlock>(a)->DoAppendBlock(raw.data(), int32_t(raw.size()));
        } catch (...) {
          ++failures;
        }
      }
      // Hands the number of failed runs to the parent and skips the fixture's cleanup, which would
      // delete the file while other children are still writing to it.
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::istringstream lines(ReadAll(Base() / "shared.log"));
  std::string line;
  int next[kProcesses] = {};
  // A line such as "p2 17 ccc" yields the tag, process 2 and number 17. The expected number
  // catches lost, repeated or reordered records, and the length catches torn or merged ones; the 1
  // added is the line break that getline removed.
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    char tag = 0;
    int p = -1, number = -1;
    fields >> tag >> p >> number;
    ASSERT_TRUE(tag == 'p' && p >= 0 && p < kProcesses) << line.substr(0, 40);
    ASSERT_EQ(number, next[p]) << "process " << p;
    ASSERT_EQ(line.size() + 1, sizeOf(number)) << "process " << p << " record " << number;
    EXPECT_EQ(line.back(), char('a' + p));
    ++next[p];
  }
  // The loop above cannot notice records missing at the end, so each process must also have
  // reached 6 * 40 = 240.
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(next[p], kRuns * kPerRun) << "process " << p;
}

TEST_F(FileAppender, RegistersWithTheFactory) {
  // The stub application returns no factory, so registration has nowhere to go and must simply do
  // nothing.
  EXPECT_NO_THROW(Kalmora_Log_FileAppender::Initialization());  // no factory: nothing
  // Creates the appender through its class info, without naming a constructor. The cast goes
  // through TFileAppender because the compiler needs the full class to find the interface part
  // inside the object; the interface pointer then owns it.
  TObject* obj = TFileAppender::StaticClass()->Create();
  TIntfPtr<IAppender> a(static_cast<IAppender*>(static_cast<TFileAppender*>(obj)));
  EXPECT_EQ(a->GetClassName(), "TFileAppender");
}

}  // namespace

namespace {

TEST(LogFileStream, CreatesAndAppendsAndKeepsARacingWritersRecords) {
  fs::path path =
      fs::temp_directory_path() / ("kmlog_stream_" + std::to_string(GetCurrentProcessId()));
  fs::remove(path);
  {
    // The inner scope closes the stream before the file is read.
    TLogFileStream created(path.string());
    created.Write("a", 1);
  }
  EXPECT_EQ(ReadAll(path), "a");
  {
    // A file that appeared between the appender's check and the create.
    TLogFileStream racing(path.string());
    racing.Write("b", 1);
  }
  EXPECT_EQ(ReadAll(path), "ab");
  fs::remove(path);
  try {
    // The path was removed just above, so the parent directory is missing and creation fails with
    // ENOENT. Just the system's error text is looked for, not the whole message.
    TLogFileStream missingDir((path / "no" / "x.log").string());
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError& e) {
    EXPECT_NE(e.Message().find(SysErrorMessage(ENOENT)), std::string::npos) << e.Message();
  }
}

}  // namespace
