/*
 * Drives a host's config manager through its loading methods and checks the text, the file name
 * and the event that each load leaves behind. The fixture subscribes recording handlers to the
 * file, stream and text events, and a test compares the recorded lines with the exact lines it
 * expects, so an extra or missing event fails too. Some calls go through CallSlot by slot number
 * and others by method name, which checks the position of a method in the interface as well as its
 * behaviour.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Config.h"
#include "tests/support/SlotCall.h"

namespace {

// Sender must be set before a load, and Stream before a stream load, or the recorded lines carry a
// mismatch marker and the comparison fails.
struct TConfigLog {
  std::vector<std::string> Lines;
  IKMInterface* Sender = nullptr;
  std::istream* Stream = nullptr;
  // Returns nothing on a match, so expected lines stay short; a mismatch lengthens the line and
  // breaks the comparison.
  std::string Check(IKMInterface* S) { return S == Sender ? "" : " wrong sender"; }
  static TConfigLog* Of(void* Self) { return static_cast<TConfigLog*>(Self); }
  static void File(void* Self, IKMInterface* S, const std::string& Name, bool Encrypt) {
    Of(Self)->Lines.push_back("file " + Name + " " + std::to_string(Encrypt) + Of(Self)->Check(S));
  }
  // Compares the stream by address and does not read from it, so the handler leaves the read
  // position where it was.
  static void Stream_(void* Self, IKMInterface* S, std::istream* Stream, bool Encrypt) {
    Of(Self)->Lines.push_back(std::string("stream ") +
                              (Stream == Of(Self)->Stream ? "same " : "? ") +
                              std::to_string(Encrypt) + Of(Self)->Check(S));
  }
  static void Text(void* Self, IKMInterface* S, const std::string& Text, bool Encrypt) {
    Of(Self)->Lines.push_back("text " + Text + " " + std::to_string(Encrypt) + Of(Self)->Check(S));
  }
};

class HostConfig : public ::testing::Test {
 protected:
  // Slots 13, 14 and 15 hand out the file, stream and text events in that order; the handler type
  // has to follow the slot.
  void SetUp() override {
    Log.Sender = Config;
    CallSlot<TIntfPtr<IEvent>>(Config, 13)
        ->Add(MakeMethod<TConfigLoadFileProc>(&TConfigLog::File, &Log));
    CallSlot<TIntfPtr<IEvent>>(Config, 14)
        ->Add(MakeMethod<TConfigLoadStreamProc>(&TConfigLog::Stream_, &Log));
    CallSlot<TIntfPtr<IEvent>>(Config, 15)
        ->Add(MakeMethod<TConfigLoadTextProc>(&TConfigLog::Text, &Log));
  }
  TKMHost Host;
  // Initialised from Host, so Host has to stay declared above it.
  IConfigManager* Config = Host.ConfigManager();
  TConfigLog Log;
};

TEST_F(HostConfig, LoadsTextAndKeepsIt) {
  // The flag true reaches the handler unchanged and is printed by to_string as the 1 at the end of
  // the expected line.
  CallSlot<void>(Config, 9, std::string(R"({"objects":[]})"), true);
  EXPECT_EQ(CallSlot<std::string>(Config, 10), R"({"objects":[]})");
  EXPECT_EQ(CallSlot<std::string>(Config, 11), "");
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{R"(text {"objects":[]} 1)"}));
}

TEST_F(HostConfig, LoadsAFileAndRemembersItsName) {
  // The process id keeps test processes running at the same time from sharing one file.
  std::string name = ::testing::TempDir() + "kmhost-config-" + std::to_string(getpid()) + ".json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded. The final newline shows that the text is kept as written, not
  // trimmed.
  std::ofstream(name) << "{ \"a\": 1 }\n";
  CallSlot<void>(Config, 7, name, false);
  EXPECT_EQ(Config->GetText(), "{ \"a\": 1 }\n");
  EXPECT_EQ(Config->GetFileName(), name);
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"file " + name + " 0"}));
  std::remove(name.c_str());
  // The file is gone by now, so the load fails on opening; the name of the last successful load
  // must survive that.
  EXPECT_THROW(Config->LoadFromFile(name, false), EFOpenError);
  EXPECT_EQ(Config->GetFileName(), name);
}

// A text already read (from a pipe, say) is kept as the file's and raises the file event.
TEST_F(HostConfig, TakesTheTextOfAFileReadElsewhere) {
  // LoadFileText is called on the implementing class, so the object behind the interface is
  // fetched first.
  auto* manager = static_cast<TKMConfigManager*>(Config->GetObject());
  manager->LoadFileText("/dev/fd/63", "{\"objects\": []}", false);
  EXPECT_EQ(Config->GetText(), "{\"objects\": []}");
  EXPECT_EQ(Config->GetFileName(), "/dev/fd/63");
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"file /dev/fd/63 0"}));
}

TEST_F(HostConfig, LoadsAStream) {
  std::istringstream in("[1, 2]");
  Log.Stream = &in;
  CallSlot<void>(Config, 8, static_cast<std::istream&>(in), false);
  EXPECT_EQ(Config->GetText(), "[1, 2]");
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"stream same 0"}));
}

TEST_F(HostConfig, TextThatDoesNotParseIsRefusedAndTheOldTextStays) {
  // A good load first gives the refused ones an old text to preserve, and accounts for the single
  // line counted at the end.
  Config->LoadFromText("{}", false);
  // The configuration builder's own strict reader: the two never disagree.
  for (const char* bad : {"{", "", "{\"a\": }", "[1,]x", "[01]", "[\"\xC3\x28\"]", "[\"\\uDC00\"]"})
    EXPECT_THROW(Config->LoadFromText(bad, false), EConvertError) << bad;
  EXPECT_EQ(Config->GetText(), "{}");
  // Still the one line from the first load: a refused text raises no event.
  EXPECT_EQ(Log.Lines.size(), 1u);
}

}  // namespace
