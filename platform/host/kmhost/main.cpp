// kmhost: a host program for the logging module. It starts a host, loads the module and acts
// on one command; `classes` lists what the module registered with the host factory.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Embed.h"
#include "platform/host/kmhost/KMHost_Commands.h"

namespace {

constexpr int kExitUsage = 2;

const char* kUsage =
    "usage: kmhost [--help] [--version] <command> [options]\n"
    "commands:\n"
    "  classes [--module PATH] [--markdown]\n"
    "                           list the registered classes and their published properties\n"
    "  run [--config FILE] [--module PATH] [--logger ID] [--stop-deadline MS]\n"
    "                           log each line of standard input; a leading debug:, info:,\n"
    "                           warn:, error: or fatal: picks the level (default info)\n"
    "  demo [--config FILE] [--module PATH] [--stop-deadline MS]\n"
    "                           a short burst at every level from several threads\n"
    "  check --config FILE [--module PATH]\n"
    "                           build the configuration, print what was built, log nothing\n"
    "Without --config, run and demo use the built-in configuration: the console plus a daily\n"
    "file under ./logs/.\n"
    "--stop-deadline MS bounds the stop: records still waiting then are dropped and counted on\n"
    "stderr (default: wait for everything).\n"
    "The switch -debug (or /debug) is accepted anywhere.\n";

struct TCommandLine {
  std::vector<std::string> Args;  // without the program name and the debug switch
};

bool IsDebugSwitch(const std::string& Arg) {
  std::string lower = LowerCase(Arg);
  return lower == "-debug" || lower == "/debug";
}

TCommandLine ParseArgs(int Argc, char** Argv) {
  TCommandLine line;
  for (int i = 1; i < Argc; ++i)
    if (!IsDebugSwitch(Argv[i])) line.Args.push_back(Argv[i]);
  return line;
}

int Fail(const std::string& Msg) {
  std::fprintf(stderr, "kmhost: %s\n", Msg.c_str());
  return kExitUsage;
}

bool HasDefaultShown(const TPropInfo* Prop) {
  const TTypeInfo* type = Prop->PropType;
  if (!Prop->Getter) return false;
  return !type || (type->Kind != tkClass && type->Kind != tkInterface);
}

void PrintProperty(TObject* Instance, const TPropInfo* Prop) {
  std::string line = "    " + Prop->Name + ": " + (Prop->PropType ? Prop->PropType->Name : "?");
  if (Instance && HasDefaultShown(Prop)) {
    try {
      line += " = " + PropertyValueText(Instance, Prop, '\'');
    } catch (const std::exception& e) {
      line += " = ? (" + std::string(e.what()) + ")";
    }
  }
  std::printf("%s\n", line.c_str());
}

// One class as a Markdown section of the configuration reference: its properties, their types
// and defaults, and the item properties of its collections.
void PrintClassMarkdown(IFactory* Factory, TClass Class) {
  std::printf("### %s\n\nUnit `%s`.\n\n", Class->Name.c_str(), Class->UnitName.c_str());
  TObject* instance = nullptr;
  try {
    instance = Factory->CreateObject(Class->Name);
  } catch (const std::exception&) {
  }
  std::vector<const TPropInfo*> props = GetPropList(Class);
  if (props.empty()) std::printf("No published properties.\n");
  if (!props.empty()) std::printf("| property | type | default |\n|---|---|---|\n");
  for (const TPropInfo* prop : props) {
    std::string type = prop->PropType ? prop->PropType->Name : "?";
    std::string value;
    if (instance && HasDefaultShown(prop)) {
      value = "`" + PropertyValueText(instance, prop, '\'') + "`";
    } else if (instance && prop->PropType && prop->PropType->Kind == tkClass) {
      auto* coll = static_cast<TCollection*>(GetPropValue(instance, prop).AsObject());
      if (coll && coll->InheritsFrom(TCollection::StaticClass())) {
        value = "empty; items:";
        for (const TPropInfo* item : GetPropList(coll->ItemClass()))
          value += " `" + item->Name + "` (" + item->PropType->Name + ")";
      }
    } else if (prop->PropType && prop->PropType->Kind == tkInterface) {
      value = "none";
    }
    std::printf("| `%s` | %s | %s |\n", prop->Name.c_str(), type.c_str(), value.c_str());
  }
  std::printf("\n");
  ReleaseCreatedObject(instance);
}

void PrintClass(IFactory* Factory, TClass Class) {
  std::printf("%s\n", Class->Name.c_str());
  std::printf("  unit: %s\n", Class->UnitName.c_str());
  std::printf("  class path: %s\n", ClassPath(Class).c_str());
  TObject* instance = nullptr;
  try {
    instance = Factory->CreateObject(Class->Name);
  } catch (const std::exception& e) {
    std::printf("  no instance: %s\n", e.what());
  }
  std::vector<const TPropInfo*> props = GetPropList(Class);
  std::printf("  properties:%s\n", props.empty() ? " none" : "");
  for (const TPropInfo* prop : props) PrintProperty(instance, prop);
  ReleaseCreatedObject(instance);
}

int ListClasses(const std::vector<std::string>& Args) {
  std::string modulePath;
  bool markdown = false;
  for (size_t i = 0; i < Args.size(); ++i) {
    if (Args[i] == "--markdown")
      markdown = true;
    else if (Args[i] == "--module" && i + 1 < Args.size())
      modulePath = Args[++i];
    else if (Args[i].rfind("--module=", 0) == 0 && Args[i].size() > 9)
      modulePath = Args[i].substr(9);
    else if (Args[i] == "--module")
      return Fail("option '--module' needs a path");
    else
      return Fail("unknown option '" + Args[i] + "'");
  }
  if (modulePath.empty()) modulePath = DefaultModulePath();
  TKMHost host;
  host.Start();
  try {
    host.LoadModule(modulePath);
  } catch (const std::exception& e) {
    return Fail("cannot load module " + modulePath + ": " + e.what());
  }
  IFactory* factory = host.Factory();
  int32_t count = factory->GetClassCount();
  if (count == 0) std::printf("no classes registered\n");
  for (int32_t i = 0; i < count; ++i) {
    if (markdown) {
      PrintClassMarkdown(factory, factory->GetClassByIndex(i));
      continue;
    }
    if (i > 0) std::printf("\n");
    PrintClass(factory, factory->GetClassByIndex(i));
  }
  std::fflush(stdout);
  host.Stop();
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  TCommandLine line = ParseArgs(Argc, Argv);
  if (line.Args.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string& command = line.Args.front();
  std::vector<std::string> rest(line.Args.begin() + 1, line.Args.end());
  try {
    if (command == "--help" || command == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (command == "--version") {
      std::printf("kmhost 1.0.0\n");
      return 0;
    }
    if (command == "classes") return ListClasses(rest);
    if (command == "run") return CmdRun(rest);
    if (command == "demo") return CmdDemo(rest);
    if (command == "check") return CmdCheck(rest);
    return Fail("unknown command or option '" + command + "'");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kmhost: %s\n", e.what());
    return 1;
  }
}
