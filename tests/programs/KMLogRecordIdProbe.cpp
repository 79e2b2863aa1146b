// Logs COUNT records through a JSON layout that writes the record id into LOGFILE, and prints
// its process id: the record ids of two processes must differ even where their pids are equal
// (run in two pid namespaces).
//
//   KMLogRecordIdProbe MODULE LOGFILE COUNT
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/KMHost_Embed.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string config = R"({ "logger": "main", "objects": [
    { "id": "json", "class": "TJSONLayout", "properties": { "RecordIdPrototypeName": "id" } },
    { "id": "file", "class": "TFileAppender",
      "properties": { "LogFile": ")" +
                       std::string(argv[2]) + R"(", "Layout": { "ref": "json" } } },
    { "id": "main", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo"],
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } } ] })";
  TKMLogHostOptions options;
  options.ModulePath = argv[1];
  TKMLogHost host = TKMLogHost::FromText(config, options, "id.json");
  TIntfPtr<ILogger> logger = host.Logger();
  for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) logger->Info("record " + std::to_string(i));
  logger = nullptr;
  host.Stop();
  std::printf("pid=%d\n", int(getpid()));
  return 0;
}
