// KMHost_Config: the configuration manager. It takes a JSON text from a file, a stream or a
// string, checks that it parses, keeps it and raises the matching load event.
#pragma once
#include <mutex>
#include <string>

#include "common/Kalmora_Common_Invokable.h"
#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Events.h"

inline namespace kmhost {

// A text that does not parse raises EConvertError and leaves the text loaded before. Encrypt
// is passed on to the events; no decryption is done. Events are raised after the text is kept.
class KM_HOST_API TKMConfigManager
    : public TKMImplements<TKMConfigManager, TKMInvokableInterfacedObject, IConfigManager> {
 public:
  TKMConfigManager();
  ~TKMConfigManager() override;
  static TClass StaticClass();

  void LoadFromFile(const std::string& FileName, bool Encrypt) override;
  void LoadFromStream(std::istream& Stream, bool Encrypt) override;
  void LoadFromText(const std::string& Text, bool Encrypt) override;
  // LoadFromFile for a text already read from FileName (a pipe or FIFO can be read only once)
  // and already parsed by the caller, which builds it first: it is not parsed a second time.
  void LoadFileText(const std::string& FileName, const std::string& Text, bool Encrypt);
  std::string GetText() override;
  std::string GetFileName() override;
  void Reserved12() override {}
  TIntfPtr<IEvent> GetOnLoadFile() override { return FOnLoadFile; }
  TIntfPtr<IEvent> GetOnLoadStream() override { return FOnLoadStream; }
  TIntfPtr<IEvent> GetOnLoadText() override { return FOnLoadText; }

 private:
  IKMInterface* Sender() { return static_cast<IConfigManager*>(this); }
  void Keep(const std::string& Text, const std::string& FileName);

  std::mutex FMutex;
  std::string FText;
  std::string FFileName;
  TIntfPtr<IEvent> FOnLoadFile, FOnLoadStream, FOnLoadText;
};

}  // namespace kmhost
