// A C++ application that logs through KMLog: start a host from a configuration, log, stop.
#include <cstdio>

#include "platform/host/KMHost_Embed.h"

int main(int argc, char** argv) {
  const char* config = R"({
    "objects": [
      { "id": "layout", "class": "TPatternLayout",
        "properties": { "ConversionPattern": "%p-5 %m" } },
      { "id": "file", "class": "TFileAppender",
        "properties": { "LogFile": "embed.log", "Layout": { "ref": "layout" } } },
      { "id": "main", "class": "TLogger",
        "properties": { "LogCategory": ["lgInfo", "lgWarn", "lgError", "lgFatal"], "Async": true,
                        "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } } ] })";
  try {
    TKMLogHostOptions options;
    if (argc > 1) options.BaseDirectory = argv[1];
    TKMLogHost host = TKMLogHost::FromText(config, options);
    TIntfPtr<ILogger> log = host.Logger();
    for (int i = 1; i <= 3; ++i) log->Info("served request %d in %d us", {i, 100 * i});
    log->Warn("embedded and done");
    log = nullptr;
    host.Stop();  // the queue delivers every record before the logger goes
    return 0;
  } catch (const EKMLogHostError& e) {
    std::fprintf(stderr, "embed_example: %s\n", e.what());
    return 1;
  }
}
