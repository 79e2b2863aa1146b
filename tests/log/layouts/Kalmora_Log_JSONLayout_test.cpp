/*
 * Pins down the text that TJSONLayout gives for a log record: member order, escaping, nulls,
 * failed records, the record separator, custom members and the record id. Most tests build a
 * TFixture, which pairs a layout with a stub record, change properties by name or fields of the
 * stub, and compare the output as text or after parsing it. One table of cases drives three
 * parameterized tests, so a case covers Format, FormatInto and a record that shows its message in
 * place. Tests that switch the code page or the clock hook set them again for the tests that
 * follow.
 */
#include "log/layouts/Kalmora_Log_JSONLayout.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/Kalmora_Log_LogDataImpl.h"
#include "platform/rtl/RtlEncoding.h"
#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlSysUtils.h"
#include "tests/support/AdapterFakeHost.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HttpTestServers.h"
#include "tests/support/SlotCall.h"
#include "tests/support/StubLogData.h"

namespace {

// A record that shows its message in place, as the module's own records do: what GetMessage
// copies is not the message, so output built from the copy shows it.
class TInPlaceRecord : public TKMImplements<TInPlaceRecord, TStubLogData, ILogDataText> {
 public:
  static TClass StaticClass() {
    // Built on the first call and kept in a function static, so the returned pointer stays valid
    // for every later caller.
    static const TClassInfo info =
        TClassBuilder<TInPlaceRecord>("TInPlaceRecord", TStubLogData::StaticClass(), "")
            .Implements<ILogDataText>()
            .Build();
    return &info;
  }
  std::string GetMessage() override { return "copied, not in place"; }
  std::string_view GetMessageText() override {
    // Uses the flag inherited from the stub, so the cases that make a record fail also fail when
    // the message is read in place.
    if (ThrowOnMessage) throw Exception("message unavailable");
    return InPlace;
  }
  std::string InPlace;
};

// With the fields of MakeStubRecord's record.
TIntfPtr<ILogData> MakeInPlaceRecord(TStubLogData** Stub, TInPlaceRecord** Record) {
  TStubLogData* fields = nullptr;
  // Holds the plain record while its fields are copied; fields is only a bare pointer into it.
  TIntfPtr<ILogData> plain = MakeStubRecord(lgInfo, "hello", &fields);
  *Stub = *Record = NewObject<TInPlaceRecord>();
  // From here the reference owns the new object. The pointers handed back through Stub and Record
  // are bare and last only as long as the returned reference, or a copy of it, is held.
  TIntfPtr<ILogData> ref(static_cast<ILogData*>(*Record));
  (*Record)->Message = fields->Message;
  (*Record)->LogTime = fields->LogTime;
  (*Record)->ThreadID = fields->ThreadID;
  return ref;
}

struct TFixture {
  explicit TFixture(bool InPlace = false) {
    // The body runs after the member initializers, so a plain stub record exists by now and is
    // replaced. Stub is redirected to the new object before the assignment lets go of the old one.
    if (InPlace) Record = MakeInPlaceRecord(&Stub, &InPlaceRecord);
  }

  TIntfPtr<ILayout> Layout = MakeInterfaced<ILayout, TJSONLayout>();
  // A bare pointer to the object that Layout keeps alive, needed because the property functions
  // take the object and not the interface.
  TJSONLayout* Object = static_cast<TJSONLayout*>(Layout->GetObject());
  // Must stay declared before Record: Record's initializer writes this pointer, and with the order
  // reversed the nullptr here would be stored afterwards and wipe it out.
  TStubLogData* Stub = nullptr;
  TIntfPtr<ILogData> Record = MakeStubRecord(lgInfo, "hello", &Stub);
  TInPlaceRecord* InPlaceRecord = nullptr;

  // Goes through the published property name, so the cases also depend on the names that the
  // property list test fixes.
  void Set(const char* Name, std::string Value) { SetPropValue(Object, Name, TVariant(Value)); }
  void AddItem(std::string Name, std::string Value) {
    // The collection property has no write access, so items are added to the collection it returns
    // instead of assigning a new one.
    auto* items = static_cast<TCollection*>(
        GetPropValue(Object, GetPropInfo(Object->ClassType(), "CustomizePrototypes")).AsObject());
    TCollectionItem* item = items->Add();
    SetPropValue(item, "PrototypeName", TVariant(std::move(Name)));
    SetPropValue(item, "PrototypeValue", TVariant(std::move(Value)));
  }
};

// What follows module and classname for an untouched fixture. The two raw strings are joined by
// the compiler, so the comma that ends the first one is part of the JSON text.
const char* const kDefaultTail =
    R"("threadid":4242,"msg":"hello","recordtime":"2026-12-22 18:52:32","level":1,)"
    R"("excp":null,"excpmsg":null)";

// Both leading members are null because the stub has no owner class. A case that changes a later
// member passes a whole new tail, from "threadid" up to but not including the closing brace.
std::string Defaults(const std::string& Tail = kDefaultTail) {
  return R"({"module":null,"classname":null,)" + Tail + "}";
}

// One row of the table. Arrange runs once for each of the three tests, each time on a new fixture,
// so it must depend on nothing left over from an earlier run. Expected is the complete output,
// separator included.
struct TFormatCase {
  const char* Name;
  std::function<void(TFixture&)> Arrange;
  std::string Expected;
  bool ValidUtf8 = true;  // whether nlohmann can parse the result
};

class JsonLayoutFormat : public ::testing::TestWithParam<TFormatCase> {};

TEST_P(JsonLayoutFormat, WritesTheObject) {
  TFixture f;
  GetParam().Arrange(f);
  std::string out = f.Layout->Format(f.Record.Get());
  // Compared as text, since a parser would hide the member order and the choice between "/" and
  // "\/".
  EXPECT_EQ(out, GetParam().Expected);
  // Parsing is a second check on top of the text: it shows that Expected itself is a well-formed
  // object and not merely what the layout happens to write.
  if (GetParam().ValidUtf8) {
    nlohmann::json parsed;
    EXPECT_NO_THROW(parsed = nlohmann::json::parse(out)) << out;
    EXPECT_TRUE(parsed.is_object());
  }
}

// Behind any text, FormatInto appends exactly what Format gives and leaves the text before it.
TEST_P(JsonLayoutFormat, AppendsTheSameBehindText) {
  TFixture f;
  GetParam().Arrange(f);
  TIntfPtr<ILayoutWriter> writer = Supports<ILayoutWriter>(f.Layout);
  ASSERT_TRUE(writer);
  // Starts from an empty buffer, from a finished line and from 300 characters, so an
  // implementation that writes from offset 0 or clears the buffer first is caught.
  for (std::string before :
       {std::string(), std::string("{\"earlier\":1}\n"), std::string(300, 'x')}) {
    std::string text = before;
    writer->FormatInto(f.Record.Get(), text);
    EXPECT_EQ(text, before + GetParam().Expected);
    // Twice into the same buffer, as an appender that keeps it.
    writer->FormatInto(f.Record.Get(), text);
    EXPECT_EQ(text, before + GetParam().Expected + GetParam().Expected);
  }
}

TEST_P(JsonLayoutFormat, ReadsTheMessageInPlaceWhereTheRecordShowsIt) {
  TFixture f(true);
  GetParam().Arrange(f);
  // Copied after Arrange, which may have replaced the message; copied earlier, the record would
  // show "hello" in cases that set something else. Expected stays the same because only the way
  // the message is read differs.
  f.InPlaceRecord->InPlace = f.Stub->Message;
  EXPECT_EQ(f.Layout->Format(f.Record.Get()), GetParam().Expected);
}

std::string ModuleName() {
  // The owner class in these tests is linked into the test program, so the module member is
  // expected to hold the file name of the executable, taken at run time and not written out.
  return ExtractFileName(ExecutablePath());
}

// Each row becomes a test in all three parameterized tests, named by the lambda at the end, so the
// names must be unique and made of letters and digits. In the row with bytes that are not UTF-8,
// 80 and FF become one U+FFFD each, 7F passes unchanged, and the C3 that lacks its second byte
// becomes a third U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Records, JsonLayoutFormat,
    ::testing::Values(
        TFormatCase{"DefaultsWithoutOwnerOrException", [](TFixture&) {}, Defaults()},
        TFormatCase{"OwnerClassGivesModuleAndClassName",
                    [](TFixture& f) { f.Stub->OwnerClass = TJSONLayout::StaticClass(); },
                    R"({"module":")" + ModuleName() + R"(","classname":"TJSONLayout",)" +
                        kDefaultTail + "}"},
        TFormatCase{"EveryShortEscape",
                    [](TFixture& f) { f.Stub->Message = "q\"b\\s/t\tn\nr\rf\fb\b"; },
                    Defaults(R"("threadid":4242,"msg":"q\"b\\s\/t\tn\nr\rf\fb\b",)"
                             R"("recordtime":"2026-12-22 18:52:32","level":1,)"
                             R"("excp":null,"excpmsg":null)")},
        TFormatCase{
            "ControlBytesWithoutShortEscape",
            [](TFixture& f) { f.Stub->Message = std::string("\x00\x01\x07\x0b\x0e\x1f", 6); },
            Defaults(R"("threadid":4242,"msg":"\u0000\u0001\u0007\u000b\u000e\u001f",)"
                     R"("recordtime":"2026-12-22 18:52:32","level":1,)"
                     R"("excp":null,"excpmsg":null)")},
        TFormatCase{"Utf8TextUnchanged",
                    [](TFixture& f) {
                      // The literal is split after \x9F because the next letter, e, is a hex
                      // digit: in one piece the compiler would read \x9Fe as a single escape. The
                      // expected text is split for the same reason.
                      f.Stub->Message =
                          "Gr\xC3\xBC\xC3\x9F"
                          "e \xE6\x97\xA5";
                    },
                    Defaults(R"("threadid":4242,"msg":"Gr)"
                             "\xC3\xBC\xC3\x9F"
                             "e \xE6\x97\xA5"
                             R"(","recordtime":"2026-12-22 18:52:32","level":1,)"
                             R"("excp":null,"excpmsg":null)")},
        TFormatCase{"InvalidUtf8BecomesReplacement",
                    [](TFixture& f) { f.Stub->Message = "\x80\xFF\x7F\xC3"; },
                    Defaults(R"("threadid":4242,"msg":")"
                             "\xEF\xBF\xBD\xEF\xBF\xBD\x7F\xEF\xBF\xBD"
                             R"(","recordtime":"2026-12-22 18:52:32","level":1,)"
                             R"("excp":null,"excpmsg":null)")},
        TFormatCase{"NamesAndTimeEscapedLikeValues",
                    [](TFixture& f) {
                      // In a member name the quote and the backslash are escaped but the slash
                      // stays as it is, while the same slash in a value is written as "\/".
                      f.Set("MessagePrototypeName", "m\"s\\g/");
                      // The part in single quotes is copied literally, so 18:52 gives 18, a quote,
                      // a tab and 52. The result has to be escaped like other values, since a
                      // format can bring in characters that would end the string.
                      f.Set("LogTimeFormater", "hh'\"\t'nn");
                    },
                    Defaults(R"("threadid":4242,"m\"s\\g/":"hello","recordtime":"18\"\t52",)"
                             R"("level":1,"excp":null,"excpmsg":null)")},
        TFormatCase{"EmptyMessageIsAString", [](TFixture& f) { f.Stub->Message.clear(); },
                    Defaults(R"("threadid":4242,"msg":"","recordtime":"2026-12-22 18:52:32",)"
                             R"("level":1,"excp":null,"excpmsg":null)")},
        TFormatCase{"ThreadIdUnsigned", [](TFixture& f) { f.Stub->ThreadID = 4294967295u; },
                    Defaults(R"("threadid":4294967295,"msg":"hello",)"
                             R"("recordtime":"2026-12-22 18:52:32","level":1,)"
                             R"("excp":null,"excpmsg":null)")},
        TFormatCase{"ExceptionMembers",
                    [](TFixture& f) {
                      // In this state both exception members carry the record's texts, and the
                      // message is escaped like the log message: the quotes, the tab and the
                      // backslash each gain a backslash.
                      f.Stub->ExceptionState = esAvailable;
                      f.Stub->ExceptionClassName = "EConvertError";
                      f.Stub->ExceptionMessage = "bad \"x\"\tat C:\\y";
                    },
                    Defaults(R"("threadid":4242,"msg":"hello","recordtime":"2026-12-22 18:52:32",)"
                             R"("level":1,"excp":"EConvertError",)"
                             R"("excpmsg":"bad \"x\"\tat C:\\y")")},
        TFormatCase{"ExceptionWithEmptyMessage",
                    [](TFixture& f) {
                      // The exception message is left empty and must come out as "", because null
                      // is what a record without an exception gives.
                      f.Stub->ExceptionState = esAvailable;
                      f.Stub->ExceptionClassName = "Exception";
                    },
                    Defaults(R"("threadid":4242,"msg":"hello","recordtime":"2026-12-22 18:52:32",)"
                             R"("level":1,"excp":"Exception","excpmsg":"")")},
        TFormatCase{"ExceptionGone", [](TFixture& f) { f.Stub->ExceptionState = esDisposed; },
                    Defaults(R"("threadid":4242,"msg":"hello","recordtime":"2026-12-22 18:52:32",)"
                             R"j("level":1,"excp":"Exception(Disposed)",)j"
                             R"j("excpmsg":"Exception message(Disposed).")j")},
        TFormatCase{"TimeFormat", [](TFixture& f) { f.Set("LogTimeFormater", "hh:nn:ss.zzz"); },
                    Defaults(R"("threadid":4242,"msg":"hello","recordtime":"18:52:32.123",)"
                             R"("level":1,"excp":null,"excpmsg":null)")},
        TFormatCase{"RenamedMembers",
                    [](TFixture& f) {
                      // Renaming changes only the name: "message" and "severity" stand where "msg"
                      // and "level" stood.
                      f.Set("MessagePrototypeName", "message");
                      f.Set("LogLevelPrototypeName", "severity");
                    },
                    Defaults(R"("threadid":4242,"message":"hello",)"
                             R"("recordtime":"2026-12-22 18:52:32","severity":1,)"
                             R"("excp":null,"excpmsg":null)")},
        TFormatCase{"AllNamesEmptyGivesEmptyObject",
                    [](TFixture& f) {
                      // An empty name drops its member. With all eight gone, the braces must close
                      // without a stray comma between them.
                      for (const char* n :
                           {"ModulePrototypeName", "ClassNamePrototypeName",
                            "ThreadIDPrototypeName", "MessagePrototypeName", "LogTimePrototypeName",
                            "LogLevelPrototypeName", "ExceptionClassPrototypeName",
                            "ExceptionMessagePrototypeName"})
                        f.Set(n, "");
                    },
                    "{}"},
        TFormatCase{"AllNamesEmptyWithOneItem",
                    [](TFixture& f) {
                      for (const char* n :
                           {"ModulePrototypeName", "ClassNamePrototypeName",
                            "ThreadIDPrototypeName", "MessagePrototypeName", "LogTimePrototypeName",
                            "LogLevelPrototypeName", "ExceptionClassPrototypeName",
                            "ExceptionMessagePrototypeName"})
                        f.Set(n, "");
                      // The first member written is now a custom one, so the comma has to depend
                      // on whether something stands before it; otherwise the result would be
                      // {,"app":"kmlog"}.
                      f.AddItem("app", "kmlog");
                    },
                    R"({"app":"kmlog"})"},
        TFormatCase{
            "CustomItems",
            [](TFixture& f) {
              // Custom values are escaped like messages, slash included: a"b/c becomes a\"b\/c.
              f.AddItem("app", "a\"b/c");
              // An empty value is written as null, unlike an empty message, which stays "".
              f.AddItem("empty", "");
              // An item without a name is left out altogether, and its value with it.
              f.AddItem("", "skipped");
              // A name that is already taken is not filtered out, so "msg" stands twice in the
              // object.
              f.AddItem("msg", "again");
            },
            Defaults(std::string(kDefaultTail) + R"(,"app":"a\"b\/c","empty":null,"msg":"again")"),
            false /* duplicate member names: valid JSON, but compare the text only */},
        TFormatCase{"PlainCustomItems",
                    [](TFixture& f) {
                      f.AddItem("app", "kmlog");
                      f.AddItem("empty", "");
                    },
                    Defaults(std::string(kDefaultTail) + R"(,"app":"kmlog","empty":null)")},
        TFormatCase{"ExceptionThenPlainCustomItems",
                    [](TFixture& f) {
                      // Added before the exception is set, yet expected last: custom members
                      // follow the built-in ones whatever the order of these calls.
                      f.AddItem("app", "kmlog");
                      // Without the class member, "excpmsg" directly follows "level", and the
                      // comma between them must still be there.
                      f.Set("ExceptionClassPrototypeName", "");
                      f.Stub->ExceptionState = esAvailable;
                      f.Stub->ExceptionClassName = "Exception";
                      f.Stub->ExceptionMessage = "gone";
                    },
                    Defaults(R"("threadid":4242,"msg":"hello","recordtime":"2026-12-22 18:52:32",)"
                             R"("level":1,"excpmsg":"gone","app":"kmlog")")},
        TFormatCase{"NoExceptionWithOneExceptionMember",
                    [](TFixture& f) { f.Set("ExceptionClassPrototypeName", ""); },
                    Defaults(R"("threadid":4242,"msg":"hello","recordtime":"2026-12-22 18:52:32",)"
                             R"("level":1,"excpmsg":null)")},
        TFormatCase{"RecordThatFailsGivesEmptyObject",
                    [](TFixture& f) { f.Stub->ThrowOnMessage = true; }, "{}"},
        TFormatCase{"RecordSeparatorBehindTheObject",
                    [](TFixture& f) {
                      f.AddItem("app", "kmlog");
                      // The separator follows the closing brace as a raw byte and is not escaped.
                      // A line feed there is JSON whitespace, so the parse check still holds.
                      f.Set("RecordSeparator", "\n");
                    },
                    Defaults(std::string(kDefaultTail) + R"(,"app":"kmlog")") + "\n"},
        TFormatCase{"RecordSeparatorBehindAnException",
                    [](TFixture& f) {
                      f.Set("RecordSeparator", "\r\n");
                      f.Stub->ExceptionState = esAvailable;
                      f.Stub->ExceptionClassName = "Exception";
                      f.Stub->ExceptionMessage = "gone";
                    },
                    Defaults(R"("threadid":4242,"msg":"hello","recordtime":"2026-12-22 18:52:32",)"
                             R"("level":1,"excp":"Exception","excpmsg":"gone")") +
                        "\r\n"},
        TFormatCase{"RecordSeparatorBehindAFailedRecord",
                    [](TFixture& f) {
                      // The separator follows even the "{}" of a record that failed, so a reader
                      // that splits on it still counts one piece per record.
                      f.Set("RecordSeparator", "\x1e");
                      f.Stub->ThrowOnMessage = true;
                    },
                    "{}\x1e", false /* a record separator byte is not JSON whitespace */}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Pairs a property with the member it names by default. Emptying Property has to remove Member and
// leave the other members alone.
struct TNameCase {
  const char* Property;
  const char* Member;
};

class JsonLayoutEmptyName : public ::testing::TestWithParam<TNameCase> {};

TEST_P(JsonLayoutEmptyName, RemovesItsMemberOnly) {
  TFixture f;
  // Taken before the property changes, because both outputs come from the same layout object.
  nlohmann::json full = nlohmann::json::parse(f.Layout->Format(f.Record.Get()));
  f.Set(GetParam().Property, "");
  nlohmann::json out = nlohmann::json::parse(f.Layout->Format(f.Record.Get()));
  // The expectation is derived by removing the one member from the full object. Comparing parsed
  // values ignores member order, which the text cases above cover.
  full.erase(GetParam().Member);
  EXPECT_EQ(out, full);
  EXPECT_FALSE(out.contains(GetParam().Member));
}

INSTANTIATE_TEST_SUITE_P(Names, JsonLayoutEmptyName,
                         ::testing::Values(TNameCase{"ModulePrototypeName", "module"},
                                           TNameCase{"ClassNamePrototypeName", "classname"},
                                           TNameCase{"ThreadIDPrototypeName", "threadid"},
                                           TNameCase{"MessagePrototypeName", "msg"},
                                           TNameCase{"LogTimePrototypeName", "recordtime"},
                                           TNameCase{"LogLevelPrototypeName", "level"},
                                           TNameCase{"ExceptionClassPrototypeName", "excp"},
                                           TNameCase{"ExceptionMessagePrototypeName", "excpmsg"}),
                         [](const auto& Info) { return std::string(Info.param.Property); });

TEST(JsonLayout, LevelIsItsOrdinal) {
  for (TLogLevel level : {lgDebug, lgInfo, lgWarn, lgError, lgFatal}) {
    TFixture f;
    f.Stub->Level = level;
    nlohmann::json out = nlohmann::json::parse(f.Layout->Format(f.Record.Get()));
    // Rules out a quoted level such as "1". It is an ASSERT because get<int> in the next check
    // would throw on a string.
    ASSERT_TRUE(out["level"].is_number_unsigned()) << int(level);
    EXPECT_EQ(out["level"].get<int>(), int(level));
  }
}

TEST(JsonLayout, EveryAsciiByteRoundTripsThroughAJsonParser) {
  TFixture f;
  std::string all;
  // Appended byte by byte so that the NUL at the front counts as text; a C string literal would
  // end there. The same 128 bytes then go through the message, a custom value and the exception
  // message.
  for (int b = 0; b < 128; ++b) all += char(b);
  f.Stub->Message = all;
  f.AddItem("custom", all);
  f.Stub->ExceptionState = esAvailable;
  f.Stub->ExceptionClassName = "Exception";
  f.Stub->ExceptionMessage = all;
  nlohmann::json out = nlohmann::json::parse(f.Layout->Format(f.Record.Get()));
  EXPECT_EQ(out["msg"].get<std::string>(), all);
  EXPECT_EQ(out["excpmsg"].get<std::string>(), all);
  EXPECT_EQ(out["custom"].get<std::string>(), all);
}

// A single-byte code page keeps every byte: the text stays in that code page.
TEST(JsonLayout, HighBytesUnchangedInASingleByteCodePage) {
  // Must be in force while Format runs: under UTF-8 these three bytes would not be valid text and
  // would be replaced.
  SetSystemCodePage("CP1252");
  TFixture f;
  f.Stub->Message = "\x80\xFF\xC3";
  std::string out = f.Layout->Format(f.Record.Get());
  // Set back before the check, so a failure below does not leave the single-byte code page in
  // place for later tests. The output is searched and not parsed, since its high bytes are not
  // UTF-8.
  SetSystemCodePage("UTF-8");
  EXPECT_NE(out.find(R"("msg":")"
                     "\x80\xFF\xC3"
                     R"(")"),
            std::string::npos)
      << out;
}

// Hostile text in every member name and every text value (class name and exception class
// included): each output parses, no member is forged, and what was valid comes back as given.
TEST(JsonLayout, HostileTextEverywhereStillParses) {
  struct TText {
    std::string Text;
    bool ValidUtf8;
  };
  // The third text would close its string and start a member named "forged" if it were written
  // raw. The fifth holds a backslash and the characters u0041, which must come back as those
  // characters and not as the letter A. Among the invalid ones, C3 is a lead byte alone and E2 82
  // lacks its third byte.
  const std::vector<TText> texts = {{"\"", true},
                                    {"\\", true},
                                    {"a\",\"forged\":\"x", true},
                                    {std::string("\x00\x01\x1f\x7f", 4), true},
                                    {"\xC3\xBC/\t\r\n\\u0041", true},
                                    {"\xC3", false},
                                    {"\xFF\xFE", false},
                                    {"ok\xE2\x82", false},
                                    {"\xED\xA0\x80", false},       // a surrogate
                                    {"\xF4\x90\x80\x80", false}};  // above U+10FFFF
  const char* const names[] = {"ModulePrototypeName",         "ClassNamePrototypeName",
                               "ThreadIDPrototypeName",       "MessagePrototypeName",
                               "LogTimePrototypeName",        "LogLevelPrototypeName",
                               "ExceptionClassPrototypeName", "ExceptionMessagePrototypeName"};
  const std::string replacement = "\xEF\xBF\xBD";
  for (const auto& [t, valid] : texts) {
    // Declared before the fixture, so it outlives the record, which only receives its address.
    TClassInfo owner;
    owner.Name = "T" + t;
    TFixture f;
    // The index in front keeps the eight names distinct and lets the checks below find a member
    // again: "3" plus the text is the message, because MessagePrototypeName stands at index 3.
    for (size_t n = 0; n < std::size(names); ++n) f.Set(names[n], std::to_string(n) + t);
    // Single quotes turn the text into a literal part of the time format, which is how it gets
    // into the time value.
    f.Set("LogTimeFormater", "'" + t + "'");
    f.AddItem("9" + t, t);
    f.Stub->OwnerClass = &owner;
    f.Stub->Message = t;
    f.Stub->ExceptionState = esAvailable;
    f.Stub->ExceptionClassName = "E" + t;
    f.Stub->ExceptionMessage = t;
    const std::string out = f.Layout->Format(f.Record.Get());
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(out)) << out;
    // Eight named members plus the custom one. A forged member would raise the count, and two
    // names that became equal would lower it, since the parsed object keeps one entry per name.
    ASSERT_EQ(parsed.size(), 9u) << out;  // nothing forged, nothing lost
    // Replacement changes both names and values, so they can no longer be looked up by the
    // original text; it is enough that U+FFFD appears.
    if (!valid) {
      EXPECT_NE(out.find(replacement), std::string::npos) << out;
      continue;
    }
    EXPECT_EQ(parsed["1" + t], "T" + t);
    EXPECT_EQ(parsed["2" + t], 4242);
    EXPECT_EQ(parsed["3" + t], t);
    EXPECT_EQ(parsed["5" + t], 1);
    EXPECT_EQ(parsed["6" + t], "E" + t);
    EXPECT_EQ(parsed["7" + t], t);
    EXPECT_EQ(parsed["9" + t], t);
    // The time format copies quoted text up to a quote or a NUL.
    if (t.find_first_of(std::string("'\"\0", 3)) == std::string::npos) {
      // The explicit length 3 in the condition puts the NUL into the set of excluded characters.
      // Of the five valid texts, only the lone backslash and the one that starts with C3 BC get
      // here.
      EXPECT_EQ(parsed["4" + t], t);
    }
  }
}

TDateTime FrozenNow() {
  return EncodeDateTime(2026, 3, 4, 5, 6, 7, 8);
}

// The logger's own record: its exception read while alive, and the fallback once destroyed.
TEST(JsonLayout, FormatsTheLoggersRecordBeforeAndAfterItsExceptionIsGone) {
  // The hook has to be set before the record is created, since the time is taken then. It is
  // cleared before anything is formatted, so 05:06:07 in the output shows that the time belongs to
  // the record and not to the moment of formatting.
  SetNowHook(&FrozenNow);
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TJSONLayout>();
  // The test keeps ownership, and the record gets only a bare pointer, so the exception can be
  // destroyed while the record lives on.
  auto error = std::make_unique<EConvertError>("bad \"input\"");
  TIntfPtr<ILogData> record = MakeInterfaced<ILogData, TLogData>(TJSONLayout::StaticClass(),
                                                                 lgError, "failed", error.get());
  SetNowHook(nullptr);
  const std::string head = R"({"module":")" + ExtractFileName(ExecutablePath()) +
                           R"(","classname":"TJSONLayout","threadid":)" +
                           std::to_string(GetCurrentThreadId()) +
                           R"(,"msg":"failed","recordtime":"2026-03-04 05:06:07","level":3,)";
  EXPECT_EQ(layout->Format(record.Get()),
            head + R"("excp":"EConvertError","excpmsg":"bad \"input\""})");
  // Nothing tells the record about this directly. The next Format must still notice it and give
  // the fixed texts, without touching the destroyed object or repeating what the first call read.
  error.reset();
  EXPECT_EQ(layout->Format(record.Get()),
            head + R"j("excp":"Exception(Disposed)","excpmsg":"Exception message(Disposed)."})j");
}

// Descendants that format otherwise, one of them through the base's Format.
class TBracketLayout : public TClassOf<TBracketLayout, TJSONLayout> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TBracketLayout>("TBracketLayout", TJSONLayout::StaticClass(), "Test").Build();
    return &info;
  }
  // Calls the base's Format by its qualified name. If the base went back through the virtual
  // Format to do its work, the call would never end.
  std::string Format(ILogData* LogData) override {
    return "[" + TJSONLayout::Format(LogData) + "]";
  }
};

// Unlike the class above, it brings no class info of its own, so its override has to be honoured
// without that.
class TMessageOnlyLayout : public TJSONLayout {
 public:
  std::string Format(ILogData* LogData) override { return "(" + LogData->GetMessage() + ")"; }
};

TEST(JsonLayout, DescendantsFormatIntoWithTheirOwnFormat) {
  TFixture f;
  const std::string object = f.Layout->Format(f.Record.Get());
  const std::pair<TIntfPtr<ILayout>, std::string> cases[] = {
      {MakeInterfaced<ILayout, TBracketLayout>(), "[" + object + "]"},
      {MakeInterfaced<ILayout, TMessageOnlyLayout>(), "(hello)"}};
  for (const auto& [layout, expected] : cases) {
    std::string text = "before ";
    // Neither descendant overrides FormatInto, so the inherited one must use their Format. If it
    // wrote the base's object directly, the brackets would be missing here but present in the
    // Format check below.
    Supports<ILayoutWriter>(layout)->FormatInto(f.Record.Get(), text);
    EXPECT_EQ(text, "before " + expected);
    EXPECT_EQ(layout->Format(f.Record.Get()), expected);
  }
}

TEST(JsonLayout, NoRecordGivesEmptyText) {
  TFixture f;
  // No record at all gives empty text, not the "{}" of a record that fails while it is read.
  EXPECT_EQ(f.Layout->Format(nullptr), "");
  std::string text = "kept";
  Supports<ILayoutWriter>(f.Layout)->FormatInto(nullptr, text);
  EXPECT_EQ(text, "kept");
}

TEST(JsonLayout, SuccessiveRecordsHaveNoSeparatorByDefault) {
  TFixture f;
  std::string one = f.Layout->Format(f.Record.Get());
  EXPECT_EQ(one.find('\n'), std::string::npos);
  // Counts from the start of "recordtime": 10 characters for the name, 3 for the quote, colon and
  // quote, and 10 for the date put the blank between date and time at offset 23. A search from 24
  // on therefore finds only a blank that should not be there.
  EXPECT_EQ(one.find(' ', one.find("recordtime") + 24), std::string::npos);
  EXPECT_EQ(f.Layout->GetHeader() + one + f.Layout->GetFooter(), one);
}

TEST(JsonLayout, InterfaceSlotsAnswer) {
  TFixture f;
  ILayout* l = f.Layout.Get();
  // Calls by position in the interface's method table, not by name. Slots 7 to 11 are Format,
  // GetContentType, GetHeader, GetFooter and IgnoresException, so inserting or reordering methods
  // in ILayout breaks callers that rely on these numbers.
  EXPECT_EQ(CallSlot<std::string>(l, 7, f.Record.Get()), Defaults());
  EXPECT_EQ(CallSlot<std::string>(l, 8), "application/json");
  EXPECT_EQ(CallSlot<std::string>(l, 9), "");
  EXPECT_EQ(CallSlot<std::string>(l, 10), "");
  EXPECT_FALSE(CallSlot<bool>(l, 11));
  EXPECT_EQ(CallSlot<std::string>(l, 5), "TJSONLayout");
}

TEST(JsonLayout, PublishedPropertiesInOrderWithDefaults) {
  TFixture f;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ModulePrototypeName", "module"},           {"ClassNamePrototypeName", "classname"},
      {"ThreadIDPrototypeName", "threadid"},       {"MessagePrototypeName", "msg"},
      {"LogTimePrototypeName", "recordtime"},      {"LogTimeFormater", "yyyy-mm-dd hh:mm:ss"},
      {"LogLevelPrototypeName", "level"},          {"ExceptionClassPrototypeName", "excp"},
      {"ExceptionMessagePrototypeName", "excpmsg"}};
  // Behind the collection, the string properties added later.
  const std::vector<std::pair<std::string, std::string>> after = {{"RecordSeparator", ""},
                                                                  {"RecordIdPrototypeName", ""}};
  const auto& own = TJSONLayout::StaticClass()->Properties;
  // 9 strings, the collection and 2 later strings make 12. It is an ASSERT because the checks
  // below index into the list, with the collection at 9 and the later strings at 10 and 11.
  ASSERT_EQ(own.size(), expected.size() + 1 + after.size());
  auto expectString = [&](const TPropInfo& P, const std::pair<std::string, std::string>& E) {
    EXPECT_EQ(P.Name, E.first);
    EXPECT_EQ(P.PropType->Name, "string");
    // Reads from a fixture that nothing has changed, so the value is the property's default.
    EXPECT_EQ(GetPropValue(f.Object, &P).AsString(), E.second);
  };
  for (size_t i = 0; i < expected.size(); ++i) expectString(own[i], expected[i]);
  for (size_t i = 0; i < after.size(); ++i) expectString(own[expected.size() + 1 + i], after[i]);
  const TPropInfo& items = own[expected.size()];
  EXPECT_EQ(items.Name, "CustomizePrototypes");
  EXPECT_EQ(items.WriteAccess, paNone);
  auto* collection = static_cast<TCollection*>(GetPropValue(f.Object, &items).AsObject());
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(collection->Count(), 0);
  EXPECT_EQ(collection->ItemClass(), TCustomizePrototypeItem::StaticClass());
  EXPECT_EQ(TJSONLayout::StaticClass()->UnitName, "Kalmora_Log_JSONLayout");
  EXPECT_EQ(f.Object->GetClassPath(),
            "TObject>TKMObject>TKMInterfacedObject>TKMInvokableInterfacedObject>TJSONLayout");
}

TEST(JsonLayout, PublishedMethodsInOrder) {
  const auto& methods = TJSONLayout::StaticClass()->Methods;
  std::vector<std::string> names;
  for (const auto& m : methods) names.push_back(m.Name);
  // The order counts as well as the names: a new method in the middle of the list fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"Format", "GetContentType", "GetHeader", "GetFooter",
                                             "IgnoresException"}));
  ASSERT_EQ(methods[0].Params.size(), 1u);
  EXPECT_EQ(methods[0].Params[0].Name, "LogData");
}

TEST(JsonLayout, ItemPropertiesAreSetByName) {
  TCustomizePrototypeItem* item = NewObject<TCustomizePrototypeItem>();
  // The two spellings differ from the declared ones only in case, so this also shows that
  // properties are found whatever the case.
  SetPropValue(item, "prototypename", TVariant("n"));
  SetPropValue(item, "PROTOTYPEVALUE", TVariant("v"));
  EXPECT_EQ(item->PrototypeName(), "n");
  EXPECT_EQ(item->PrototypeValue(), "v");
  EXPECT_EQ(TCustomizePrototypeItem::StaticClass()->UnitName, "Kalmora_Log_JSONLayout");
  // Created outside a collection and held by no reference, so the test has to free it.
  item->Free();
}

TEST(JsonLayout, EscapesWithoutLeavingTheBuffer) {
  std::string out = "x";
  AppendJsonEscaped(out, "");
  EXPECT_EQ(out, "x");
  AppendJsonEscaped(out, "\x1f\x20");
  EXPECT_EQ(out, "x\\u001f ");
}

// Plain text goes in whole after a test of eight bytes at a time: every byte, at every place of
// a word and of the tail, must still be caught where it needs an escape.
TEST(JsonLayout, EscapesEachByteWhereverItStands) {
  // Under a single-byte code page the bytes from 80 up are text by themselves, which lets the
  // reference simply copy them. Under UTF-8 a lone one would be replaced.
  SetSystemCodePage("CP1252");
  auto reference = [](const std::string& Text, bool EscapeSlash) {
    std::string r;
    for (char c : Text) {
      // Where char is signed, bytes from 80 up are negative and would pass the test for control
      // bytes below; the cast prevents that.
      const auto b = static_cast<unsigned char>(c);
      const char* escape = b == 8                    ? "\\b"
                           : b == 9                  ? "\\t"
                           : b == 10                 ? "\\n"
                           : b == 12                 ? "\\f"
                           : b == 13                 ? "\\r"
                           : c == '"'                ? "\\\""
                           : c == '\\'               ? "\\\\"
                           : c == '/' && EscapeSlash ? "\\/"
                                                     : nullptr;
      if (escape)
        r += escape;
      else if (b < 0x20)
        r += std::string("\\u00") + "0123456789abcdef"[b >> 4] + "0123456789abcdef"[b & 15];
      else
        r += c;
    }
    return r;
  };
  // Lengths below, at and past a test's width, and a tail that overlaps a tested block.
  for (size_t length : {1, 7, 8, 12, 16, 17, 40})
    for (bool slash : {false, true})
      for (int b = 0; b < 256; ++b)
        for (size_t at = 0; at < length; ++at) {
          // The filler needs no escape, so the one byte placed in it is the only possible cause of
          // a difference. The lengths add up to 101 places, which with 256 bytes and both slash
          // settings makes 51712 comparisons.
          std::string text(length, 'a');
          text[at] = char(b);
          std::string out;
          AppendJsonEscaped(out, text, slash);
          ASSERT_EQ(out, reference(text, slash))
              << "byte " << b << " at " << at << " of " << length;
        }
  SetSystemCodePage("UTF-8");
}

TEST(JsonLayout, StartUpRegistersItWithTheHostFactory) {
  adaptertest::TFakeHostScope host(false);
  // Called once the fake host is in place, because the registration goes to that host's factory.
  Kalmora_Log_JSONLayout::Initialization();
  EXPECT_EQ(host.Factory().FindRegisteredClass("tjsonlayout", 0), TJSONLayout::StaticClass());
  // The item class is not offered by the factory; items come from the layout's own collection.
  EXPECT_EQ(host.Factory().FindRegisteredClass("TCustomizePrototypeItem", 0), nullptr);
  TIntfPtr<ILayout> made;
  ASSERT_TRUE(host.Factory().CreateInterface("TJSONLayout", ILayout::IID,
                                             reinterpret_cast<void**>(made.Put())));
  EXPECT_EQ(made->GetContentType(), "application/json");
  EXPECT_TRUE(Supports<IKMInvokable>(made));
  Kalmora_Log_JSONLayout::Finalization();
}

// ---------------------------------------------------------------------------------------------
// The record id

// 32 hex digits, "-", 16 hex digits.
bool IsRecordId(const std::string& Id) {
  // 32 + 1 + 16 = 49. The size is tested first, so reading position 32 cannot run past the end of
  // a shorter text.
  if (Id.size() != 49 || Id[32] != '-') return false;
  for (size_t i = 0; i < Id.size(); ++i)
    if (i != 32 && !std::isxdigit(static_cast<unsigned char>(Id[i]))) return false;
  return true;
}

std::string RecordId(ILayout* Layout, ILogData* Record) {
  nlohmann::json object = nlohmann::json::parse(Layout->Format(Record));
  // Indexing a non-const JSON object with a missing name adds a null, so "null" stands for an
  // absent member as well as for one written as null.
  return object["id"].is_null() ? "null" : object["id"].get<std::string>();
}

TIntfPtr<ILayout> IdLayout() {
  TIntfPtr<ILayout> layout = MakeInterfaced<ILayout, TJSONLayout>();
  // The property is empty by default and the id is then left out, so tests of the id have to name
  // the member first.
  SetPropValue(layout->GetObject(), "RecordIdPrototypeName", TVariant("id"));
  return layout;
}

TEST(JsonLayout, TheRecordIdIsTheRecordsInEveryRenderingAndNoOtherRecords) {
  // Two separate layouts, to show that the id belongs to the record: both must give the same one,
  // also when a record is rendered again.
  TIntfPtr<ILayout> one = IdLayout(), other = IdLayout();
  TIntfPtr<ILogData> first = TLogData::Create(nullptr, lgInfo, "first");
  TIntfPtr<ILogData> second = TLogData::Create(nullptr, lgInfo, "second");
  const std::string id = RecordId(one.Get(), first.Get());
  EXPECT_TRUE(IsRecordId(id)) << id;
  EXPECT_EQ(RecordId(one.Get(), first.Get()), id);
  EXPECT_EQ(RecordId(other.Get(), first.Get()), id);
  const std::string next = RecordId(one.Get(), second.Get());
  EXPECT_NE(next, id);
  // The 32 digits before the dash are common to the process; only the 16 behind it tell its
  // records apart.
  EXPECT_EQ(next.substr(0, 32), id.substr(0, 32));  // one process
  // Last, after the custom members; a record of another's has no id to give.
  const std::string text = one->Format(first.Get());
  EXPECT_TRUE(text.ends_with(",\"id\":\"" + id + "\"}")) << text;
  EXPECT_EQ(RecordId(one.Get(), MakeStubRecord(lgInfo, "x").Get()), "null");
}

TEST(JsonLayout, RecordsOfManyThreadsGetDistinctIds) {
  TIntfPtr<ILayout> layout = IdLayout();
  constexpr int kThreads = 4, kRecords = 3000;
  // Sized before the threads start, so each one appends only to its own inner vector and no lock
  // is needed. The layout, in contrast, is shared and formats from all four at once.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i)
        ids[t].push_back(RecordId(layout.Get(), TLogData::Create(nullptr, lgInfo, "m").Get()));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  // Read only after all the threads are joined. The set drops duplicates, so a single repeated id
  // leaves fewer than 4 * 3000 = 12000 entries.
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t(kThreads * kRecords));
}

// A forked child copies its parent's memory, sequence blocks included: its process part is
// drawn again.
TEST(JsonLayout, AForkedChildDrawsItsOwnProcessId) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Drawn before the fork, so the child starts with a copy of a value that already exists and has
  // to draw a new one.
  const TProcessRandomId parent = ProcessRandomId();
  pid_t child = ::fork();
  if (child == 0) {
    // The child writes its id as raw bytes and leaves through _exit, so it does not return into
    // the test runner or run the parent's exit handlers a second time.
    TProcessRandomId mine = ProcessRandomId();
    ::_exit(::write(pipeFds[1], &mine, sizeof mine) == sizeof mine ? 0 : 1);
  }
  ::close(pipeFds[1]);
  TProcessRandomId got{};
  // The parent has closed its own write end above. If the child dies without writing, the read
  // therefore returns 0 instead of waiting for good.
  EXPECT_EQ(::read(pipeFds[0], &got, sizeof got), ssize_t(sizeof got));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // One differing half is enough, since two random values may agree in part.
  EXPECT_TRUE(got.High != parent.High || got.Low != parent.Low);
}

// Two processes with the same pid (each the first process of a pid namespace of its own, where
// unshare may make one; else two plain processes, whose pids the id takes nothing from).
TEST(JsonLayout, RecordIdsDifferAcrossProcessesWithTheSamePid) {
  TTempDir dir("kmlog-recordid");
  const std::string probe = std::string(KMLOG_BIN_DIR) + "/KMLogRecordIdProbe";
  // Tried with a harmless command first, because making a pid namespace may be forbidden to the
  // user who runs the tests.
  const bool namespaces =
      RunChildProcess("/usr/bin/unshare", {"--pid", "--fork", "/bin/true"}).ExitCode == 0;
  std::set<std::string> ids, processes, pids;
  for (int run = 0; run < 2; ++run) {
    const std::string file = dir.Path() + "/run" + std::to_string(run) + ".log";
    std::vector<std::string> args = {KMLOG_MODULE_PATH, file, "200"};
    // Puts the probe behind unshare's own options. With --fork it runs as the first process of the
    // new namespace and so has pid 1.
    if (namespaces) args.insert(args.begin(), {"--pid", "--fork", probe});
    TChildResult r = RunChildProcess(namespaces ? "/usr/bin/unshare" : probe, args);
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    pids.insert(ParseKeyValues(r.Output)["pid"]);
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::string member = "\"id\":\"";
    for (size_t at = text.find(member); at != std::string::npos; at = text.find(member, at + 1)) {
      // An id is 49 characters long, starting right behind the opening quote of its value; its
      // first 32 are the process part collected below.
      const std::string id = text.substr(at + member.size(), 49);
      EXPECT_TRUE(IsRecordId(id)) << id;
      ids.insert(id);
      processes.insert(id.substr(0, 32));
    }
  }
  if (namespaces) {
    // Both runs reported pid 1, which the set folds into one entry. Without this check the test
    // could pass with different pids and prove less than its name says.
    EXPECT_EQ(pids, std::set<std::string>{"1"});
  }
  // Two runs of 200 records each: 400 distinct ids, but only two process parts, one per run.
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(processes.size(), 2u);
}

}  // namespace
