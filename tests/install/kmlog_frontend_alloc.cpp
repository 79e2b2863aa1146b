// A queued log call allocates nothing once a thread has warmed up: the program's own malloc
// counts the calls made on the logging thread while it logs.
#include <gtest/gtest.h>
#include <kmlog/kmlog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

extern "C" void* __libc_malloc(std::size_t Size);

namespace {
thread_local bool tCounting = false;
std::size_t gMallocs = 0;  // on the counting thread only
}  // namespace

// Every malloc of the process, libKMHost's and the module's included, comes here.
extern "C" void* malloc(std::size_t Size) {
  if (tCounting) ++gMallocs;
  return __libc_malloc(Size);
}

namespace {

namespace fs = std::filesystem;

constexpr const char* kConfig = R"({
  "logger": "queued",
  "objects": [
    { "id": "plain", "class": "TPatternLayout",
      "properties": { "ConversionPattern": "%d{hh:nn:ss.zzz} %p-5 [%t] %m" } },
    { "id": "file", "class": "TFileAppender",
      "properties": { "LogFile": "alloc.log", "Layout": { "ref": "plain" } } },
    { "id": "queued", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo"], "Async": true,
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } } ] })";

// Batches with the queue emptied between them, as a program that logs steadily keeps it; calls
// counted only while logging.
std::size_t MallocsOverBatches(const kmlog::Host& Host, const kmlog::Logger& Log, int Batches) {
  const std::string user = "a user name of some forty characters, so";
  std::size_t counted = 0;
  for (int b = 0; b < Batches; ++b) {
    gMallocs = 0;
    tCounting = true;
    for (int i = 0; i < 100; ++i)
      Log.info("request {} of {} from {} ({}) took {:.3f} ms: status {}, {} bytes, cached {}", i,
               b, user, "10.0.0.7", 0.25 * i, 200u, int64_t(1) << 40, i % 2 == 0);
    tCounting = false;
    counted += gMallocs;
    EXPECT_TRUE(Host.flush(std::chrono::milliseconds::max()));
  }
  return counted;
}

TEST(FrontEndAllocations, AQueuedCallAllocatesNothingAfterAThreadsFirstThousand) {
  const fs::path dir = fs::temp_directory_path() / ("kmlog_alloc_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    kmlog::HostOptions options;
    options.baseDirectory = dir.string();
    kmlog::Host host = kmlog::Host::fromText(kConfig, options);
    const kmlog::Logger log = host.logger();
    MallocsOverBatches(host, log, 10);  // the first thousand
    EXPECT_EQ(MallocsOverBatches(host, log, 20), 0u);
  }
  fs::remove_all(dir);
}

}  // namespace
