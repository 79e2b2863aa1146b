// A host process that dies: it logs COUNT records through an HTTP appender with a spool while
// the collector at URL is away, then kills itself with SIGKILL, so nothing of its own ending
// runs. What it spooled must reach the collector through the next process on the directory.
//
//   KMLogSpoolKillProbe MODULE URL SPOOLDIR COUNT
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/host/KMHost_Embed.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::string config = R"({ "logger": "main", "objects": [
    { "id": "json", "class": "TJSONLayout" },
    { "id": "http", "class": "THttpAppender",
      "properties": { "URL": ")" +
                       std::string(argv[2]) + R"(", "SpoolDirectory": ")" + argv[3] +
                       R"(", "Layout": { "ref": "json" } } },
    { "id": "main", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo"],
                      "Appenders": [ { "Name": "http", "Appender": { "ref": "http" } } ] } } ] })";
  TKMLogHostOptions options;
  options.ModulePath = argv[1];
  TKMLogHost host = TKMLogHost::FromText(config, options, "spool.json");
  TIntfPtr<ILogger> logger = host.Logger();
  for (int i = 0, n = std::atoi(argv[4]); i < n; ++i) logger->Info("killed " + std::to_string(i));
  std::raise(SIGKILL);
  return 1;
}
