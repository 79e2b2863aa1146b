#include "platform/host/kmhost/KMHost_Commands.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Database.h"
#include "platform/host/KMHost_Embed.h"
#include "platform/rtl/RtlOS.h"

namespace {

const char* const kBuiltInConfiguration = R"({
  "logger": "main",
  "objects": [
    { "id": "consoleLayout", "class": "TPatternLayout",
      "properties": { "ConversionPattern": "%d{hh:nn:ss.zzz} %p-5 %m" } },
    { "id": "fileLayout", "class": "TPatternLayout",
      "properties": { "ConversionPattern": "%d{yyyy-mm-dd hh:nn:ss.zzz} [%t] %p-5 %m" } },
    { "id": "console", "class": "TConsoleAppender",
      "properties": { "Layout": { "ref": "consoleLayout" } } },
    { "id": "daily", "class": "TFileAppender",
      "properties": { "LogFile": "logs/kmhost-%d{yyyy-mm-dd}.log",
                      "Layout": { "ref": "fileLayout" } } },
    { "id": "main", "class": "TLogger",
      "properties": {
        "LogCategory": ["lgDebug", "lgInfo", "lgWarn", "lgError", "lgFatal"],
        "Appenders": [ { "Name": "console", "Appender": { "ref": "console" } },
                       { "Name": "daily", "Appender": { "ref": "daily" } } ] } },
    { "id": "async", "class": "TLogger",
      "properties": {
        "LogCategory": ["lgDebug", "lgInfo", "lgWarn", "lgError", "lgFatal"],
        "Async": true,
        "Appenders": [ { "Name": "console", "Appender": { "ref": "console" } },
                       { "Name": "daily", "Appender": { "ref": "daily" } } ] } }
  ]
})";

// The demonstration adds the two adapters: the host's own work and the database layer's.
std::string DemoConfiguration() {
  std::string text = kBuiltInConfiguration;
  const std::string adapters = R"(,
    { "id": "framework", "class": "TCoreLibLogAdapter",
      "properties": { "Logger": { "ref": "main" } } },
    { "id": "db", "class": "TDBLogAdapter",
      "properties": { "Logger": { "ref": "main" } } }
  ]
})";
  size_t end = text.rfind(']');  // closes the objects array
  end = text.find_last_not_of(" \n", end - 1) + 1;
  return text.substr(0, end) + adapters;
}

struct TCommandLine {
  std::string Config;
  std::string Module;
  std::string Logger;
  std::string StopDeadline;  // milliseconds; empty: wait for everything
  std::string Error;
};

TCommandLine ParseOptions(const std::vector<std::string>& Args) {
  TCommandLine c;
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string& a = Args[i];
    auto value = [&](std::string& Target) {
      if (i + 1 >= Args.size()) {
        c.Error = "option '" + a + "' needs a value";
        return;
      }
      Target = Args[++i];
    };
    if (a == "--config")
      value(c.Config);
    else if (a == "--module")
      value(c.Module);
    else if (a == "--logger")
      value(c.Logger);
    else if (a == "--stop-deadline")
      value(c.StopDeadline);
    else
      c.Error = "unknown option '" + a + "'";
    if (!c.Error.empty()) break;
  }
  if (c.Error.empty() && !c.StopDeadline.empty() &&
      (c.StopDeadline.find_first_not_of("0123456789") != std::string::npos ||
       c.StopDeadline.size() > 12))
    c.Error = "option '--stop-deadline' needs a number of milliseconds";
  return c;
}

// Stops the host and says on stderr how many records the stop deadline dropped.
void StopAndReport(TKMLogHost& Host) {
  if (uint64_t dropped = Host.Stop())
    std::cerr << "kmhost: stop deadline reached, " << dropped << " waiting record(s) dropped\n";
}

int ReportError(const EKMLogHostError& E) {
  if (E.Errors.empty()) std::cerr << "kmhost: " << E.what() << "\n";
  for (const std::string& line : E.Errors) std::cerr << line << "\n";
  return 2;
}

TKMLogHost StartFrom(const TCommandLine& C, const std::string& BuiltIn = kBuiltInConfiguration,
                     bool Initialize = true) {
  TKMLogHostOptions options;
  options.ModulePath = C.Module;
  options.InitializeObjects = Initialize;
  if (!C.StopDeadline.empty()) options.StopDeadlineMs = std::stoll(C.StopDeadline);
  if (C.Config.empty()) return TKMLogHost::FromText(BuiltIn, options, "<built-in>");
  return TKMLogHost::FromFile(C.Config, options);
}

// Real host work that the framework adapter records: context entries added, modified, deleted.
void DemoHostEvents(TKMLogHost& Host) {
  TIntfPtr<IContextValues> values = Host.Host().Context()->GetValues();
  values->Put("demo.user", "alice");
  values->Put("demo.user", "bob");
  values->Remove("demo.user");
}

// The database layer on SQLite, reporting to the configuration's database adapter.
void DemoDatabase(TKMLogHost& Host) {
  TIntfPtr<IDBLog> log;
  for (const TConfigObject& o : Host.Configuration().Objects())
    if (!log) log = Supports<IDBLog>(o.Instance);
  if (!log) return;
  TKMDatabase db(log);
  db.Open(":memory:");
  db.Execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  db.BeginTransaction();
  db.Execute("INSERT INTO items (name) VALUES (?)", {TVariant("first")});
  db.Rollback();
  db.Execute("INSERT INTO items (name) VALUES (?)", {TVariant("kept")});
  try {
    db.Execute("INSERT INTO items (name) VALUES (NULL)");
  } catch (const EKMDatabaseError&) {
    // reported to the adapter with SQLite's code; the demonstration goes on
  }
  db.RegisterProcedure("count_items", "SELECT count(*) FROM items");
  db.ExecProcedure("count_items");
  db.Close();
}

// "warn: disk low" gives (lgWarn, "disk low"); a line without a known prefix is info.
void LogLine(ILogger* Logger, const std::string& Line) {
  static const struct {
    const char* Prefix;
    TLogLevel Level;
  } kPrefixes[] = {{"debug:", lgDebug},
                   {"info:", lgInfo},
                   {"warn:", lgWarn},
                   {"error:", lgError},
                   {"fatal:", lgFatal}};
  TLogLevel level = lgInfo;
  std::string text = Line;
  for (const auto& p : kPrefixes) {
    std::string prefix = p.Prefix;
    if (Line.size() >= prefix.size() && SameText(Line.substr(0, prefix.size()), prefix)) {
      level = p.Level;
      text = Line.substr(prefix.size());
      size_t first = text.find_first_not_of(' ');
      text = first == std::string::npos ? std::string() : text.substr(first);
      break;
    }
  }
  switch (level) {
    case lgDebug:
      Logger->Debug(text);
      break;
    case lgInfo:
      Logger->Info(text);
      break;
    case lgWarn:
      Logger->Warn(text);
      break;
    case lgError:
      Logger->Error(text);
      break;
    case lgFatal:
      Logger->Fatal(text);
      break;
  }
}

std::string DescribeValue(const TKMConfiguration& Config, TObject* Obj, const TPropInfo* P) {
  TVariant v = GetPropValue(Obj, P);
  switch (P->PropType->Kind) {
    case tkInterface: {
      TIntfPtr<IInterface> intf = v.IsEmpty() ? nullptr : v.AsInterface();
      if (!intf) return "none";
      TIntfPtr<IKMInterface> km = Supports<IKMInterface>(intf);
      for (const TConfigObject& o : Config.Objects())
        if (km && o.Instance->GetObject() == km->GetObject()) return "-> " + o.Id;
      return km ? "a " + km->GetClassName() : "an interface";
    }
    case tkClass: {
      TObject* o = v.AsObject();
      if (o && o->InheritsFrom(TCollection::StaticClass()))
        return std::to_string(static_cast<TCollection*>(o)->Count()) + " item(s)";
      return o ? o->ClassName() : "none";
    }
    default:
      return PropertyValueText(Obj, P, '"');
  }
}

}  // namespace

const char* BuiltInConfiguration() {
  return kBuiltInConfiguration;
}

std::string PropertyValueText(TObject* Instance, const TPropInfo* Prop, char Quote) {
  const TTypeInfo* type = Prop->PropType;
  TVariant value = GetPropValue(Instance, Prop);
  if (!type) return VarToStr(value);
  switch (type->Kind) {
    case tkEnumeration: {
      // A Boolean variant reads as -1 for True, as the run time's variants do.
      int64_t ordinal =
          value.VarType() == varBoolean ? int64_t(value.AsBoolean()) : value.AsInt64();
      return GetEnumName(type, ordinal);
    }
    case tkSet:
      return SetToString(type, value.AsInt64(), true);
    case tkString:
    case tkLString:
    case tkWString:
    case tkChar:
    case tkWChar:
      return Quote + VarToStr(value) + Quote;
    default:
      return VarToStr(value);
  }
}

int CmdRun(const std::vector<std::string>& Args) {
  TCommandLine c = ParseOptions(Args);
  if (!c.Error.empty()) {
    std::cerr << "kmhost: " << c.Error << "\n";
    return 2;
  }
  try {
    TKMLogHost host = StartFrom(c);
    TIntfPtr<ILogger> logger = host.Logger(c.Logger);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      LogLine(logger.Get(), line);
    }
    logger = nullptr;
    StopAndReport(host);
    return 0;
  } catch (const EKMLogHostError& e) {
    return ReportError(e);
  }
}

int CmdCheck(const std::vector<std::string>& Args) {
  TCommandLine c = ParseOptions(Args);
  if (c.Error.empty() && c.Config.empty()) c.Error = "check needs --config FILE";
  if (!c.Error.empty()) {
    std::cerr << "kmhost: " << c.Error << "\n";
    return 2;
  }
  try {
    TKMLogHost host = StartFrom(c, kBuiltInConfiguration, false);
    const TKMConfiguration& config = host.Configuration();
    std::cout << c.Config << ": " << config.Objects().size() << " object(s)";
    if (!config.LoggerId().empty()) std::cout << ", logger '" << config.LoggerId() << "'";
    std::cout << "\n";
    for (const TConfigObject& o : config.Objects()) {
      TObject* obj = o.Instance->GetObject();
      std::cout << o.Id << ": " << o.ClassName << "\n";
      for (const TPropInfo* p : GetPropList(obj->ClassType()))
        std::cout << "  " << p->Name << " = " << DescribeValue(config, obj, p) << "\n";
    }
    return 0;
  } catch (const EKMLogHostError& e) {
    return ReportError(e);
  }
}

int CmdDemo(const std::vector<std::string>& Args) {
  TCommandLine c = ParseOptions(Args);
  if (!c.Error.empty()) {
    std::cerr << "kmhost: " << c.Error << "\n";
    return 2;
  }
  try {
    TKMLogHost host = StartFrom(c, DemoConfiguration());
    TIntfPtr<ILogger> sync = host.Logger(c.Logger);
    TIntfPtr<ILogger> async = host.Configuration().Find("async") ? host.Logger("async") : sync;
    std::vector<std::thread> threads;
    for (int t = 1; t <= 3; ++t)
      threads.emplace_back([&, t] {
        for (ILogger* logger : {sync.Get(), async.Get()}) {
          const char* mode = logger == sync.Get() ? "sync" : "async";
          logger->Debug("demo thread %d (%s): debug detail", {t, mode});
          logger->Info("demo thread %d (%s): served request %d", {t, mode, 100 + t});
          logger->Warn("demo thread %d (%s): disk at %d%%", {t, mode, 80 + t});
          logger->Error("demo thread %d (%s): lost connection", {t, mode});
          logger->Fatal("demo thread %d (%s): giving up", {t, mode});
        }
      });
    for (std::thread& th : threads) th.join();
    DemoHostEvents(host);
    DemoDatabase(host);
    sync = nullptr;
    async = nullptr;
    StopAndReport(host);
    return 0;
  } catch (const EKMLogHostError& e) {
    return ReportError(e);
  }
}
