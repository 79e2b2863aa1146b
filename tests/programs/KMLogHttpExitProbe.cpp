// A careless host process: it logs through a batched HTTP appender and exits without stopping
// its host. The records that wait in the batch must still reach the server.
//
//   KMLogHttpExitProbe MODULE URL COUNT [BATCHSIZE]
#include <cstdlib>
#include <string>

#include "platform/host/KMHost_Embed.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  std::string batchSize = argc == 5 ? argv[4] : "100000";
  std::string config = R"({ "logger": "main", "objects": [
    { "id": "json", "class": "TJSONLayout" },
    { "id": "http", "class": "THttpAppender",
      "properties": { "URL": ")" +
                       std::string(argv[2]) +
                       R"(", "BatchSize": )" + batchSize + R"(, "BatchWait": 0, "Layout": { "ref": "json" } } },
    { "id": "main", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo"],
                      "Appenders": [ { "Name": "http", "Appender": { "ref": "http" } } ] } } ] })";
  TKMLogHostOptions options;
  options.ModulePath = argv[1];
  TKMLogHost host = TKMLogHost::FromText(config, options, "exit.json");
  TIntfPtr<ILogger> logger = host.Logger();
  for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) logger->Info("exit record %d", {i});
  std::exit(0);  // no Stop, nothing released
}
