// kmhost: a host program for the logging module. It starts a host, loads the module and acts
// on one command; `classes` lists what the module registered with the host factory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Embed.h"
#include "platform/host/kmhost/KMHost_Commands.h"
#include "platform/host/kmhost/KMHost_Options.h"
#include "platform/rtl/RtlOS.h"

namespace {

// Gives the usage status 2, so a module that cannot be loaded exits differently from an exception
// that reaches main, which gives 1.
int Fail(const std::string& Msg) {
  std::fprintf(stderr, "kmhost: %s\n", Msg.c_str());
  return kExitUsage;
}

// A descriptor 0 to 2 that is closed would be taken by the first file the process opens, and
// console text would land in it.
void OpenMissingStandardDescriptors() {
  // Goes upwards because open takes the lowest free number: with 0 and 2 closed, the first open
  // gives 0 and the next gives 2.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      // A different number means a lower descriptor is still closed, for instance after its own
      // open failed; this one would then fill the wrong place.
      if (opened >= 0 && opened != fd) close(opened);
    }
}

// Says whether a property can be shown as a value text: it needs a getter, and classes and
// interfaces are left out. A property without type information still counts.
bool HasDefaultShown(const TPropInfo* Prop) {
  const TTypeInfo* type = Prop->PropType;
  if (!Prop->Getter) return false;
  return !type || (type->Kind != tkClass && type->Kind != tkInterface);
}

void PrintProperty(TObject* Instance, const TPropInfo* Prop) {
  std::string line = "    " + Prop->Name + ": " + (Prop->PropType ? Prop->PropType->Name : "?");
  if (Instance && HasDefaultShown(Prop)) {
    // A getter that throws costs only its own value: the reason goes into the line and the listing
    // continues.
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
    // When creation fails, instance stays null and the table is still printed, with the cells that
    // need an instance left empty.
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
    // A class that cannot be created is still listed: the reason is printed and its properties
    // appear without values.
    instance = Factory->CreateObject(Class->Name);
  } catch (const std::exception& e) {
    std::printf("  no instance: %s\n", e.what());
  }
  std::vector<const TPropInfo*> props = GetPropList(Class);
  std::printf("  properties:%s\n", props.empty() ? " none" : "");
  for (const TPropInfo* prop : props) PrintProperty(instance, prop);
  ReleaseCreatedObject(instance);
}

// Every loaded module's classes, in the order they were registered: the logging module's, then
// those of each --module.
int ListClasses(const TCommandLine& Line) {
  bool markdown = Line.Has("markdown");
  TKMHost host;
  host.Start();
  const HMODULE logging = LoadModules(host, "", Line.List("module")).front().Module;
  IFactory* factory = host.Factory();
  std::vector<TClass> classes;
  for (int32_t i = 0; i < factory->GetClassCount(); ++i)
    if (!Line.Has("added") || ModuleOfAddress(factory->GetClassByIndex(i)) != logging)
      classes.push_back(factory->GetClassByIndex(i));
  if (classes.empty()) std::printf("no classes registered\n");
  for (size_t i = 0; i < classes.size(); ++i) {
    if (markdown) {
      PrintClassMarkdown(factory, classes[i]);
      continue;
    }
    if (i > 0) std::printf("\n");
    PrintClass(factory, classes[i]);
  }
  int status = FinishOutput(kExitOk);
  host.Stop();
  return status;
}

}  // namespace

int main(int Argc, char** Argv) {
  OpenMissingStandardDescriptors();
  // A console write to a closed pipe fails and is discarded; it must not end the process.
  signal(SIGPIPE, SIG_IGN);
  TCommandLine line;
  std::string error;
  if (!ParseCommandLine(Argc, Argv, line, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitUsage;
  }
  if (line.Version) return WriteOutput("kmhost " KMLOG_VERSION "\n");
  if (line.Help) return WriteOutput(UsageText(line.Command));
  if (line.Command.empty()) {
    std::fputs(UsageText("").c_str(), stderr);
    return kExitUsage;
  }
  try {
    if (line.Command == "classes") return ListClasses(line);
    if (line.Command == "run") return CmdRun(line);
    if (line.Command == "demo") return CmdDemo(line);
    return CmdCheck(line);
  } catch (const EKMLogHostError& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kmhost: %s\n", e.what());
    return kExitFailure;
  }
}
