/*
 * Builds log records and reads them back through the interface, through numbered slots and through
 * the in-place access kept for the module's own records. Some records get a finished message,
 * others a deferred one that is rendered on first reading. Exceptions are freed while a record
 * still refers to them, to show which texts stay readable and which state is reported. Time comes
 * from a hook that a scope object sets and clears, and the rendering function reports through two
 * global atomics, which the test that counts renderings must reset first.
 */
#include "log/Kalmora_Log_LogDataImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/rtl/RtlOS.h"
#include "tests/support/SlotCall.h"
#include "tests/support/StubLogData.h"

namespace {

// The record doesn't own E: the tests below free the exception while the record lives on.
TIntfPtr<ILogData> MakeRecord(TLogLevel Level, std::string Msg, Exception* E = nullptr) {
  return MakeInterfaced<ILogData, TLogData>(TObject::StaticClass(), Level, std::move(Msg), E);
}

TDateTime FrozenNow() {
  return EncodeDateTime(2026, 12, 22, 9, 5, 3, 7);
}

// The hook is shared by the whole process. The destructor clears it instead of restoring an
// earlier one, so these objects must not be nested.
struct FrozenClock {
  FrozenClock() { SetNowHook(&FrozenNow); }
  ~FrozenClock() { SetNowHook(nullptr); }
};

TEST(LogData, StoresWhatItWasBuiltWith) {
  // Must come before the records are built; with the time held still, both can be compared for
  // exact equality.
  FrozenClock clock;
  auto a = MakeRecord(lgWarn, "first");
  auto b = MakeRecord(lgWarn, "second");
  EXPECT_EQ(a->GetOwnerClass(), TObject::StaticClass());
  EXPECT_EQ(a->GetLogLevel(), lgWarn);
  EXPECT_EQ(a->GetLogLevelName(), "Warn");
  EXPECT_EQ(a->GetLogTime(), FrozenNow());
  EXPECT_EQ(a->GetLogTime(), b->GetLogTime());
  EXPECT_EQ(a->GetThreadID(), GetCurrentThreadId());
  EXPECT_EQ(a->GetException(), nullptr);
  // Filled beforehand, so that the empty strings below prove that the call clears its outputs when
  // there is no exception.
  std::string cls = "x", msg = "y";
  EXPECT_EQ(GetExceptionInfo(a.Get(), cls, msg), esNone);
  EXPECT_EQ(cls, "");
  EXPECT_EQ(msg, "");
  EXPECT_EQ(a->GetClassName(), "TLogData");
}

TEST(LogData, MessageKeptUnchanged) {
  // The last text needs its length of 8 given, or the string would end at the NUL after three
  // characters. The percent signs show that a finished message isn't treated as a format.
  for (const std::string& m :
       {std::string(), std::string("two\r\nlines\n"), std::string("100% %s %d"),
        std::string(70000, 'x'), std::string("nul\0byte", 8)})
    EXPECT_EQ(MakeRecord(lgInfo, m)->GetMessage(), m);
}

TEST(LogData, ThreadIdIsTheBuildingThreads) {
  TIntfPtr<ILogData> record;
  uint32_t builder = 0;
  std::thread([&] {
    builder = GetCurrentThreadId();
    record = MakeRecord(lgError, "from a worker");
  }).join();
  // This thread is still running, so the worker can't have had the same id.
  EXPECT_NE(builder, GetCurrentThreadId());
  EXPECT_EQ(record->GetThreadID(), builder);
}

TEST(LogData, ExceptionReadableWhileAliveAndTextsKeptAfter) {
  auto e = std::make_unique<EConvertError>("bad number");
  auto record = MakeRecord(lgError, "failed", e.get());
  std::string cls, msg;
  EXPECT_EQ(record->GetException(), e.get());
  EXPECT_EQ(GetExceptionInfo(record.Get(), cls, msg), esAvailable);
  EXPECT_EQ(cls, "EConvertError");
  EXPECT_EQ(msg, "bad number");
  // From here on the pointer must read as null, while the class name and message still come from
  // the record.
  e.reset();
  EXPECT_EQ(record->GetException(), nullptr);
  EXPECT_EQ(GetExceptionInfo(record.Get(), cls, msg), esDisposed);
  EXPECT_EQ(cls, "EConvertError");
  EXPECT_EQ(msg, "bad number");
}

TEST(LogData, AStandInsTextsRemainTheExceptionsAfterItIsGone) {
  auto e = std::make_unique<ECapturedException>("std::out_of_range", "index 7");
  auto record = MakeRecord(lgError, "failed", e.get());
  std::string cls, msg;
  EXPECT_EQ(record->GetException(), e.get());
  e.reset();
  EXPECT_EQ(record->GetException(), nullptr);  // never a pointer to what is gone
  EXPECT_EQ(GetExceptionInfo(record.Get(), cls, msg), esAvailable);
  EXPECT_EQ(cls, "std::out_of_range");
  EXPECT_EQ(msg, "index 7");
}

// An exception of another module whose class has the stand-in's name is an ordinary one.
TEST(LogData, AForeignClassNamedAsTheStandInIsAnOrdinaryException) {
  TClassInfo named;
  named.Name = ECapturedException::StaticClass()->Name;
  named.Parent = Exception::StaticClass();
  struct TNamedException : Exception {
    TNamedException(TClass Class) : Exception("foreign"), FClass(Class) {}
    TClass ClassType() const override { return FClass; }
    TClass FClass;
  };
  auto e = std::make_unique<TNamedException>(&named);
  auto record = MakeRecord(lgError, "failed", e.get());
  std::string cls, msg;
  EXPECT_EQ(GetExceptionInfo(record.Get(), cls, msg), esAvailable);
  EXPECT_EQ(cls, "ECapturedException");
  EXPECT_EQ(msg, "foreign");
  e.reset();
  // Had the record gone by the class name, this would still be esAvailable.
  EXPECT_EQ(GetExceptionInfo(record.Get(), cls, msg), esDisposed);
}

TEST(LogData, InterfaceSlots) {
  FrozenClock clock;
  Exception e("boom");
  auto record = MakeRecord(lgFatal, "slots", &e);
  ILogData* p = record.Get();
  // Slots 7 to 13 follow the getters from owner class to thread id. A slot moved or inserted in
  // the interface would make these calls reach the wrong method.
  EXPECT_EQ(CallSlot<TClass>(p, 7), TObject::StaticClass());
  EXPECT_EQ(CallSlot<TLogLevel>(p, 8), lgFatal);
  EXPECT_EQ(CallSlot<std::string>(p, 9), "Fatal");
  EXPECT_EQ(CallSlot<std::string>(p, 10), "slots");
  EXPECT_EQ(CallSlot<TDateTime>(p, 11), FrozenNow());
  EXPECT_EQ(CallSlot<Exception*>(p, 12), &e);
  EXPECT_EQ(CallSlot<uint32_t>(p, 13), GetCurrentThreadId());
  std::string cls, msg;
  TIntfPtr<ILogDataException> info = Supports<ILogDataException>(p);
  ASSERT_TRUE(info);
  // The exception interface has a table of its own, whose slot 7 fills both strings through the
  // references.
  EXPECT_EQ((CallSlot<TExceptionState, ILogDataException, std::string&, std::string&>(info.Get(), 7,
                                                                                      cls, msg)),
            esAvailable);
  EXPECT_EQ(cls, "Exception");
  EXPECT_EQ(msg, "boom");
  EXPECT_TRUE(Supports<ILogData>(static_cast<IKMInterface*>(p)));
}

// The module's layouts read their own records' text in place; a record of another's is not
// taken for one. The record offers no ILogDataText: its slot table would cost every record.
TEST(LogData, MessageInPlaceOnlyForOwnRecords) {
  const std::string message(100, 'm');
  auto record = MakeRecord(lgInfo, message);
  auto* own = TLogData::OwnRecord(record.Get());
  ASSERT_EQ(own, static_cast<TLogData*>(record.Get()));
  EXPECT_EQ(own->Text(), message);
  EXPECT_FALSE(Supports<ILogDataText>(record));
  // A limit on the size of each record; a new field that goes past it fails here.
  EXPECT_LE(sizeof(TLogData), 96u);  // 8 of them the record id's sequence

  auto stub = MakeStubRecord(lgInfo, message);
  // A record of another class gives null, and so does a null pointer, so callers can test the
  // result alone.
  EXPECT_EQ(TLogData::OwnRecord(stub.Get()), nullptr);
  EXPECT_EQ(TLogData::OwnRecord(nullptr), nullptr);
}

// A deferred record's text: made by the first reader, from the bytes copied at the call.
std::atomic<int> gRenders{0};
// Raised inside the rendering, so that another thread can tell when one is under way.
std::atomic<bool> gRendering{false};
// Reads the packed bytes as a C string, so they must end in a NUL. The text is handed over through
// Put before the local string goes away.
void RenderSlowly(const void* Packed, std::string_view Format, void* Out,
                  TDeferredMessage::TPut Put) noexcept {
  ++gRenders;
  gRendering = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the other reader arrive
  std::string text(Format);
  text += static_cast<const char*>(Packed);
  Put(Out, text.data(), text.size());
}

// Format: a literal, which a format that stays must be.
TIntfPtr<ILogData> MakeDeferred(std::string_view Format, const std::string& Argument, bool Stays) {
  TDeferredMessage message;
  message.Render = &RenderSlowly;
  message.Format = Format;
  message.FormatStays = Stays;
  message.Packed = Argument.c_str();
  // One more than the length, to include the NUL that RenderSlowly depends on.
  message.PackedSize = Argument.size() + 1;
  return TLogData::Create(TObject::StaticClass(), lgInfo, message);
}

TEST(LogData, ADeferredMessageIsMadeOnceWhenTwoThreadsReadItAtOnce) {
  gRenders = 0;
  gRendering = false;
  std::string argument = "argument";
  auto record = MakeDeferred("format ", argument, false);  // a format of run time: copied
  // The source changes before anything is rendered. The record must still say "argument", so it
  // can't refer back to this string.
  argument = "changed!";
  std::string second;
  // The reader waits until this thread's Text call has begun to render, then asks for the message
  // within the 20 ms pause, so the two readings overlap.
  std::thread reader([&] {
    while (!gRendering) std::this_thread::yield();
    second = record->GetMessage();
  });
  const std::string first(TLogData::OwnRecord(record.Get())->Text());
  // The join makes second readable here without a lock.
  reader.join();
  EXPECT_EQ(first, "format argument");
  EXPECT_EQ(second, first);
  // Had the second reader rendered for itself, the texts would still match but the count would be
  // 2.
  EXPECT_EQ(gRenders, 1);
}

TEST(LogData, ADeferredTextLongerThanItsRoomAndOneWithAnException) {
  // With the one-character format this makes 2001 characters, all of which must come back.
  const std::string longArgument(2000, 'a');
  auto record = MakeDeferred("f", longArgument, true);
  EXPECT_EQ(record->GetMessage(), "f" + longArgument);

  auto e = std::make_unique<Exception>("gone");
  TDeferredMessage message;
  message.Render = &RenderSlowly;
  message.Format = "with ";
  message.FormatStays = true;
  message.Packed = "exception";
  // Nine letters and the closing NUL.
  message.PackedSize = 10;
  auto withException = TLogData::Create(TObject::StaticClass(), lgError, message, e.get());
  // The exception goes before the text is first asked for, so rendering can't depend on it, and
  // its own message must have been kept when the record was built.
  e.reset();
  EXPECT_EQ(withException->GetMessage(), "with exception");
  std::string name, text;
  EXPECT_EQ(GetExceptionInfo(withException.Get(), name, text), esDisposed);
  EXPECT_EQ(text, "gone");
}

TEST(LogData, UnitNameAndNoPublishedProperties) {
  EXPECT_EQ(TLogData::StaticClass()->UnitName, "Kalmora_Log_LogDataImpl");
  EXPECT_TRUE(TLogData::StaticClass()->Properties.empty());
  // With no creating function in the class description, a record can't be made from its class
  // alone.
  EXPECT_EQ(TLogData::StaticClass()->Create, nullptr);
}

}  // namespace
