// A C++ application that logs through KMLog: start a host from a configuration, log, stop.
// Builds with CMake (CMakeLists.txt beside it) or with
//   c++ -std=c++20 -o embed main.cpp $(pkg-config --cflags --libs kmlog)
#include <kmlog/kmlog.h>

#include <cstdio>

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
    kmlog::HostOptions options;
    if (argc > 1) options.baseDirectory = argv[1];
    kmlog::Host host = kmlog::Host::fromText(config, options);
    kmlog::Logger log = host.logger();
    for (int i = 1; i <= 3; ++i) log.info("served request {} in {} us", i, 100 * i);
    log.warn("embedded and done");
    host.stop();  // the queue delivers every record first
    return 0;
  } catch (const kmlog::Error& e) {
    std::fprintf(stderr, "embed_example: %s\n", e.what());
    for (const std::string& problem : e.problems()) std::fprintf(stderr, "  %s\n", problem.c_str());
    return 1;
  }
}
