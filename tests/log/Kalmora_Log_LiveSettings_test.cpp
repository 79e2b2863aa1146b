// Settings and appender lists changed while other threads log, synchronously and through the
// queue: no record is torn or lost, and nothing is used after it was freed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "log/Kalmora_Log_LoggerImpl.h"
#include "log/adapters/Kalmora_Log_CoreLibLogAdapter.h"
#include "log/adapters/Kalmora_Log_DBLogAdapter.h"
#include "log/appenders/Kalmora_Log_ConsoleAppender.h"
#include "log/appenders/Kalmora_Log_FileAppender.h"
#include "log/layouts/Kalmora_Log_JSONLayout.h"
#include "log/layouts/Kalmora_Log_PatternLayout.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/AdapterFakeHost.h"
#include "tests/support/RecordingAppender.h"

namespace fs = std::filesystem;

namespace {

using coretest::AsRecording;
using coretest::NewRecordingAppender;

// The cast is unchecked, so T must be the object's real class. The result is a borrowed pointer,
// good only while an interface reference holds the object.
template <class T, class I>
T* Of(const TIntfPtr<I>& Intf) {
  return static_cast<T*>(Intf->GetObject());
}

// "t<thread>-<n>", the message every thread logs.
bool IsMessage(std::string_view Text) {
  // An empty part is refused, so "t3-" is no message. Two messages run together, such as
  // "t3-15t4-2", fail too, because the part after the first dash then contains a letter.
  auto digits = [](std::string_view Part) {
    return !Part.empty() && Part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const size_t dash = Text.find('-');
  // The tests run from left to right: the dash is known to exist before the text is split around
  // it. For "t3-15" the parts are "3" and "15".
  return Text.size() > 1 && Text[0] == 't' && dash != std::string_view::npos &&
         digits(Text.substr(1, dash - 1)) && digits(Text.substr(dash + 1));
}

// The whole text must match, so a level cut short, such as "War", is refused.
bool IsLevelName(std::string_view Text) {
  for (const char* name : {"Debug", "Info", "Warn", "Error", "Fatal"})
    if (Text == name) return true;
  return false;
}

// A record as one of the layouts renders it: "msg|Level", "Level:msg", the simple layout's
// "[Level#time]->msg", each with CR LF; one JSON object; or the bare message.
bool Whole(const std::string& Text) {
  if (IsMessage(Text)) return true;
  // With exceptions turned off, text that isn't JSON gives a discarded value, and the checks for
  // the line layouts follow.
  auto json = nlohmann::json::parse(Text, nullptr, false);
  if (!json.is_discarded())
    return json.contains("msg") && IsMessage(json["msg"].get<std::string>());
  std::string_view line(Text);
  // A line that lost its CR LF counts as torn.
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return false;
  line.remove_suffix(2);
  // The separators are tried in the order bar, arrow, colon. The colon comes last because the time
  // in the simple layout's brackets may contain colons itself.
  if (size_t bar = line.find('|'); bar != std::string_view::npos)
    return IsMessage(line.substr(0, bar)) && IsLevelName(line.substr(bar + 1));
  if (size_t arrow = line.find("]->"); line.starts_with('[') && arrow != std::string_view::npos) {
    const size_t hash = line.find('#');
    // For "[Warn#time]->t1-2" this takes "Warn" between bracket and hash, and "t1-2" after the
    // three characters of the arrow. A missing hash gives npos, which isn't below arrow, so the
    // line is refused.
    return hash < arrow && IsLevelName(line.substr(1, hash - 1)) &&
           IsMessage(line.substr(arrow + 3));
  }
  const size_t colon = line.find(':');
  return colon != std::string_view::npos && IsLevelName(line.substr(0, colon)) &&
         IsMessage(line.substr(colon + 1));
}

// Sends standard output to the null device for as long as the object lives. The original
// descriptor is kept as a duplicate and put back by the destructor.
class StdOutToNull {
 public:
  StdOutToNull() : FSaved(dup(STDOUT_FILENO)) {
    // Text buffered before the switch still goes to the real output.
    fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~StdOutToNull() {
    dup2(FSaved, STDOUT_FILENO);
    ::close(FSaved);
  }

 private:
  int FSaved;
};

// Sync and Async each have a "keep" appender that stays in their lists throughout, and its records
// are counted at the end. Churn loses appenders and levels during the run, so what goes to it is
// left out of the count.
struct TScene {
  TIntfPtr<ILogger> Sync = MakeInterfaced<ILogger, TLogger>();
  TIntfPtr<ILogger> Async = MakeInterfaced<ILogger, TLogger>();
  TIntfPtr<ILogger> Churn = MakeInterfaced<ILogger, TLogger>();  // loses and regains appenders
  TIntfPtr<IAppender> KeepSync = NewRecordingAppender();
  TIntfPtr<IAppender> KeepAsync = NewRecordingAppender();
  TIntfPtr<IAppender> File = MakeInterfaced<IAppender, TFileAppender>();
  TIntfPtr<IAppender> Console = MakeInterfaced<IAppender, TConsoleAppender>();
  TIntfPtr<ILayout> Pattern = MakeInterfaced<ILayout, TPatternLayout>();
  TIntfPtr<ILayout> Json = MakeInterfaced<ILayout, TJSONLayout>();
  TIntfPtr<ILayout> Simple = MakeInterfaced<ILayout, TSimpleLayout>();
  TIntfPtr<IInitializable> Core = MakeInterfaced<IInitializable, TCoreLibLogAdapter>();
  TIntfPtr<IDBLog> DB = MakeInterfaced<IDBLog, TDBLogAdapter>();
  std::string Dir;

  TScene() {
    Dir = "kmlog_live_" + std::to_string(GetCurrentProcessId());
    fs::remove_all("/tmp/" + Dir);
    for (const auto& logger : {Sync, Async, Churn}) logger->SetLogCategory(kAllLevels);
    Of<TLogger>(Async)->SetAsync(true);
    Of<TPatternLayout>(Pattern)->SetConversionPattern("%m|%p");
    Of<TFileAppender>(File)->SetLogFile(Dir + "/a.log");
    File->SetLayout(Pattern.Get());
    Sync->AddAppender("keep", KeepSync.Get());
    Async->AddAppender("keep", KeepAsync.Get());
    // One file appender and one console appender serve all three loggers, so they are entered by
    // several threads at once.
    for (const auto& logger : {Sync, Async, Churn}) {
      logger->AddAppender("file", File.Get());
      logger->AddAppender("console", Console.Get());
    }
    // Both adapters write to Churn, which keeps their messages out of the counted appenders.
    Of<TCoreLibLogAdapter>(Core)->SetLogger(Churn);
    Of<TDBLogAdapter>(DB)->SetLogger(Churn);
  }
  ~TScene() { fs::remove_all("/tmp/" + Dir); }

  // One round of every collection operation and property write, with the values the checks
  // accept.
  void Reconfigure(int Round) {
    const bool odd = Round % 2;
    // The third entry is new in each round. Once the lists and this array let go of it, it can be
    // freed while other threads are still logging.
    const TIntfPtr<IAppender> appenders[] = {File, Console, NewRecordingAppender()};
    const TIntfPtr<IAppender>& some = appenders[Round % 3];
    const TIntfPtr<ILayout> layouts[] = {Pattern, Json, Simple, nullptr};
    for (const auto& logger : {Sync, Async}) {
      // File or Console may be added here although the list already has it under its own name, so
      // one appender can stand in a list twice.
      logger->AddAppender("x", some.Get());
      logger->SetAppenderByName("x", appenders[(Round + 1) % 3].Get());
      // The last index is that of "x", just added, because only the thread that runs Reconfigure
      // changes these lists. The "keep" entry at the front isn't touched.
      logger->SetAppender(logger->GetAppenderCount() - 1, some.Get());
      logger->GetAppenderByName("console");
      logger->RemoveAppender("x");
      TAppenderCollection* items = Of<TLogger>(logger)->GetAppenders();
      // The same change made on the collection itself: the entry is added first and gets its name
      // and appender afterwards, then is deleted as the last one. Each round so ends with the list
      // it began with.
      TCollectionItem* item = items->Add();
      SetPropValue(item, "Name", TVariant(std::string("y")));
      SetPropValue(item, "Appender", TVariant(TIntfPtr<IInterface>(some.Get())));
      items->Delete(items->Count() - 1);
      logger->SetOwnerClass(odd ? TLogger::StaticClass() : nullptr);
      SetPropValue(Of<TLogger>(logger), "OwnerClassName", TVariant(std::string()));
    }
    Of<TLogger>(Async)->SetAsync(!odd);  // delivered one way or the other, never lost
    // Until the next line Churn has no appender at all, and the console isn't put back.
    Churn->RemoveAllAppenders();
    Churn->AddAppender("file", File.Get());
    // The cast keeps the low eight bits, so round 256 starts again with the empty set.
    Churn->SetLogCategory(TLogCategory::FromBits(uint8_t(Round)));
    Of<TLogger>(Churn)->SetAsync(odd);

    // Layouts may change here, but the category must stay at all levels: a narrower one would drop
    // records and break the final count.
    for (const auto& keep : {KeepSync, KeepAsync}) {
      keep->SetLayout(layouts[Round % 4].Get());
      keep->SetLogCategory(kAllLevels);
    }
    // The remainder of 3 leaves out the null entry, so the file gets a layout in each round, while
    // the console, with a remainder of 4, is at times without one.
    File->SetLayout(layouts[(Round + 1) % 3].Get());
    Console->SetLayout(layouts[(Round + 2) % 4].Get());
    Console->SetLogCategory(TLogCategory::FromBits(uint8_t(Round)));
    // Message t1-2 at level Warn gives "Warn:t1-2" or "t1-2|Warn". Whole accepts either form, but
    // not a mixture of the two.
    Of<TPatternLayout>(Pattern)->SetConversionPattern(odd ? "%p:%m" : "%m|%p");

    auto* file = Of<TFileAppender>(File);
    file->SetLogFile(Dir + (odd ? "/b.log" : "/a.log"));
    file->SetEncodingType(odd ? etUTF8 : etAnsi);
    file->SetWriteMode(odd ? wmOverwrite : wmAppend);
    file->SetMaxFileSize(Round);

    auto* console = Of<TConsoleAppender>(Console);
    console->SetDisplayClass(odd ? "TLogger" : "");
    console->SetDisplayModule(Round % 3 ? "" : "nothing");
    console->SetConsoleTitle(odd ? "a" : "b");

    auto* json = Of<TJSONLayout>(Json);
    // No entry here renames the message member, since Whole finds a JSON record's message under
    // "msg".
    for (const char* name :
         {"ModulePrototypeName", "ClassNamePrototypeName", "ThreadIDPrototypeName",
          "LogTimePrototypeName", "LogLevelPrototypeName", "ExceptionClassPrototypeName",
          "ExceptionMessagePrototypeName"})
      SetPropValue(json, name, TVariant(std::string(odd ? "" : name)));
    SetPropValue(json, "LogTimeFormater", TVariant(std::string(odd ? "hh:nn" : "yyyy")));
    // A line feed after the object is white space to the parser, so records parse with either
    // separator.
    SetPropValue(json, "RecordSeparator", TVariant(std::string(odd ? "\n" : "")));
    TCollection* members = json->GetCustomizePrototypes();
    TCollectionItem* member = members->Add();
    SetPropValue(member, "PrototypeName", TVariant(std::string("host")));
    SetPropValue(member, "PrototypeValue", TVariant(std::string(odd ? "a" : "")));
    // Members pile up over the rounds and are cleared when there are more than three.
    if (members->Count() > 3) members->Clear();

    auto* core = Of<TCoreLibLogAdapter>(Core);
    // The core adapter has Churn in odd rounds and the database adapter in even ones, so logging
    // threads meet both the connected and the disconnected state of each.
    core->SetLogger(odd ? Churn : nullptr);
    core->SetLogCategory(TCorelibLogCategorys::FromBits(odd ? 0x3FFFFF : 0));
    SetPropValue(core, "ModuleLoadLogLevel", TVariant(int32_t(Round % 5)));
    auto* db = Of<TDBLogAdapter>(DB);
    db->SetLogger(odd ? nullptr : Churn);
    DB->SetLogCategory(TDBLogCategory::FromBits(uint8_t(Round)));
    SetPropValue(db, "SQLLogLevel", TVariant(int32_t(Round % 5)));
  }
};

// Records without a line end (no layout, JSON) run together; a pattern's level is never cut.
void CheckFile(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = all.find('|'); at != std::string::npos; at = all.find('|', at + 1)) {
    // In "t1-2|Warn" with its CR LF, the level is what lies between the bar and the next CR. A bar
    // with no CR after it fails before the text is cut.
    const size_t end = all.find('\r', at);
    EXPECT_TRUE(end != std::string::npos &&
                IsLevelName(std::string_view(all).substr(at + 1, end - at - 1)))
        << Path << " at " << at;
  }
}

TEST(LiveSettings, EverySettingWhileThreadsLog) {
  adaptertest::TFakeHostScope host;
  constexpr int kThreads = 6;
  std::atomic<bool> stop{false};
  // Index 0 counts the records of the synchronous logger, index 1 those of the asynchronous one.
  std::atomic<int> logged[2] = {0, 0};
  {
    TScene scene;
    // Optional, so that the real output can be restored before the checks print anything, while
    // the scene lives on.
    std::optional<StdOutToNull> quiet(std::in_place);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Even threads use Sync and odd ones Async, three each.
        const bool async = t % 2;
        ILogger* logger = async ? scene.Async.Get() : scene.Sync.Get();
        auto* core = Of<TCoreLibLogAdapter>(scene.Core);
        // Paced, so that logging spans the whole run and the queue stays short.
        for (int n = 0; !stop.load(); ++n) {
          if (n % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const std::string msg = "t" + std::to_string(t) + "-" + std::to_string(n);
          LogMessage(logger, TLogLevel(n % 5), msg, nullptr);
          // Only this record is counted; the three calls below go to Churn.
          ++logged[async];
          scene.Churn->Warn(msg);
          core->LogMessage(nullptr, lgInfo, msg);
          scene.DB->RecordSQL(nullptr, msg);
        }
      });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) scene.Reconfigure(round);
    stop = true;
    for (auto& t : threads) t.join();
    // The last round leaves one adapter holding Churn. Both must let go, or clearing scene.Churn
    // below wouldn't release the logger.
    Of<TCoreLibLogAdapter>(scene.Core)->SetLogger(nullptr);
    Of<TDBLogAdapter>(scene.DB)->SetLogger(nullptr);
    scene.Sync = nullptr;
    scene.Async = nullptr;
    scene.Churn = nullptr;  // the last logger delivers whatever still waits in the queue
    // Comes after the loggers are released, because records delivered from the queue at that point
    // may still go to the console.
    quiet.reset();
    // Equality catches a lost record as well as one delivered twice.
    EXPECT_EQ(AsRecording(scene.KeepSync)->Count(), size_t(logged[0].load()));
    EXPECT_EQ(AsRecording(scene.KeepAsync)->Count(), size_t(logged[1].load()));
    for (const auto& keep : {scene.KeepSync, scene.KeepAsync})
      for (const auto& seen : AsRecording(keep)->Seen())
        ASSERT_TRUE(Whole(seen.Message)) << seen.Message;
    for (const char* name : {"/a.log", "/b.log"})
      if (fs::exists("/tmp/" + scene.Dir + name)) CheckFile("/tmp/" + scene.Dir + name);
  }
  // Guards against a run in which nothing was logged and the checks above passed on empty lists.
  EXPECT_GT(logged[0] + logged[1], 0);
}

}  // namespace
