// KMHost_Application: the application object that modules receive: base directory, title,
// and the factory, context, module manager and configuration manager it owns.
#pragma once
#include <mutex>
#include <string>

#include "common/Kalmora_Common_Invokable.h"
#include "platform/host/KMHost.h"

inline namespace kmhost {

class TKMFactory;

class TKMApplication
    : public TKMImplements<TKMApplication, TKMInvokableInterfacedObject, IApplication> {
 public:
  TKMApplication();
  ~TKMApplication() override;
  static TClass StaticClass();

  std::string GetBaseDirectory() override;
  TIntfPtr<IFactory> GetFactory() override { return FFactory; }
  TIntfPtr<IApplicationContext> GetContext() override { return FContext; }
  std::string GetTitle() override;
  TIntfPtr<IModuleManager> GetModuleManager() override { return FModuleManager; }
  TIntfPtr<IConfigManager> GetConfigManager() override { return FConfigManager; }
  // A trailing '/' is added when missing; empty stands for the current directory.
  void SetBaseDirectory(const std::string& Dir) override;

  void SetTitle(const std::string& Title);
  TKMFactory* FactoryObject() const { return FFactoryObject; }

 private:
  std::mutex FMutex;
  std::string FBaseDirectory;
  std::string FTitle;
  TKMFactory* FFactoryObject;
  TIntfPtr<IFactory> FFactory;
  TIntfPtr<IApplicationContext> FContext;
  TIntfPtr<IModuleManager> FModuleManager;
  TIntfPtr<IConfigManager> FConfigManager;
};

}  // namespace kmhost
