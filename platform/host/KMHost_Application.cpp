/*
 * Builds the application's object graph and guards its base directory and title. The constructor
 * creates one factory and passes it to the module manager, so both work on the same instance. The
 * two strings are copied in and out under one mutex, so a thread may read them while another sets
 * them.
 */
#include "platform/host/KMHost_Application.h"

#include "platform/host/KMHost_Config.h"
#include "platform/host/KMHost_Context.h"
#include "platform/host/KMHost_Factory.h"
#include "platform/host/KMHost_Modules.h"

inline namespace kmhost {

// FFactoryObject must stay declared first, since later initializers read it; FFactory holds the
// counted reference that keeps it alive.
TKMApplication::TKMApplication()
    : FFactoryObject(NewObject<TKMFactory>()),
      FFactory(static_cast<IFactory*>(FFactoryObject)),
      FContext(MakeInterfaced<IApplicationContext, TKMApplicationContext>()),
      FModuleManager(MakeInterfaced<IModuleManager, TKMModuleManager>(FFactoryObject)),
      FConfigManager(MakeInterfaced<IConfigManager, TKMConfigManager>()) {
  SetBaseDirectory("");
}

TKMApplication::~TKMApplication() = default;

TClass TKMApplication::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMApplication>("TKMApplication", TKMInvokableInterfacedObject::StaticClass(),
                                    "KMHost_Application")
          .Creatable()
          .Implements<IApplication>()
          .Build();
  return &info;
}

std::string TKMApplication::GetBaseDirectory() {
  std::lock_guard<std::mutex> lock(FMutex);
  return FBaseDirectory;
}

void TKMApplication::SetBaseDirectory(const std::string& Dir) {
  std::string dir = Dir.empty() ? GetCurrentDir() : Dir;
  // "/srv/app" becomes "/srv/app/", while "/" stays as it is.
  if (dir.empty() || dir.back() != '/') dir += '/';
  std::lock_guard<std::mutex> lock(FMutex);
  FBaseDirectory = dir;
}

std::string TKMApplication::GetTitle() {
  std::lock_guard<std::mutex> lock(FMutex);
  return FTitle;
}

void TKMApplication::SetTitle(const std::string& Title) {
  std::lock_guard<std::mutex> lock(FMutex);
  FTitle = Title;
}

}  // namespace kmhost
