// The ClickHouse cluster example: two servers on this machine (ports 21600-21619), kmhost
// processes posting into the Distributed table of either, every record counted once.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtl/RtlOS.h"
#include "tests/support/HttpTestServers.h"

namespace {

const std::string kClusterDir = std::string(KMLOG_SOURCE_DIR) + "/examples/clickhouse/cluster/";
const std::string kExampleDir = std::string(KMLOG_SOURCE_DIR) + "/examples/clickhouse/";

std::string ReadText(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long long Number(TClickHouseServer& Server, const std::string& Sql) {
  std::string result, error;
  EXPECT_TRUE(Server.Query(Sql, result, error)) << Sql << "\n" << error;
  return std::atoll(result.c_str());
}

class ClickHouseCluster : public ::testing::Test {
 protected:
  // The ports the example's remote_servers names: HTTP, native, interserver of each shard.
  static constexpr uint16_t kPorts[2][3] = {{21600, 21601, 21602}, {21610, 21611, 21612}};

  void SetUp() override {
    for (int s = 0; s < 2; ++s) {
      FServers[s] = std::make_unique<TClickHouseServer>();
      FServers[s]->AddUsersFile(kExampleDir + "users.d/kmlog_writer.xml");
      FServers[s]->AddConfigFile(kClusterDir + "config.d/kmlog_cluster.xml");
      FServers[s]->UsePorts(kPorts[s][0], kPorts[s][1], kPorts[s][2]);
      std::string error, result;
      if (!FServers[s]->Start(error)) GTEST_SKIP() << error;
      for (const std::string& statement : SqlStatements(kClusterDir + "cluster.sql"))
        ASSERT_TRUE(FServers[s]->Query(statement, result, error)) << statement << "\n" << error;
    }
  }

  // The example's configuration for process P, posting to server S, with a spool of its own.
  std::string Configuration(int P, int S) {
    std::string config = ReadText(kClusterDir + "kmlog-cluster.json");
    const std::string shipped = "127.0.0.1:21600/", spool = "\"kmlog-spool\"";
    config.replace(config.find(shipped), shipped.size(),
                   "127.0.0.1:" + std::to_string(kPorts[S][0]) + "/");
    config.replace(config.find(spool), spool.size(),
                   "\"" + FDir.Path() + "/spool" + std::to_string(P) + "\"");
    std::string path = FDir.Path() + "/p" + std::to_string(P) + ".json";
    std::ofstream(path, std::ios::binary) << config;
    return path;
  }

  std::unique_ptr<TClickHouseServer> FServers[2];
  TTempDir FDir{"kmlog-cluster"};
};

TEST_F(ClickHouseCluster, EveryRecordOfEveryProcessIsCountedOnceAcrossTheShards) {
  constexpr int kProcesses = 4, kRecords = 2500;
  std::vector<std::unique_ptr<TServerProcess>> processes;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string input = FDir.Path() + "/p" + std::to_string(p) + ".lines";
    {
      std::ofstream lines(input, std::ios::binary);
      for (int i = 0; i < kRecords; ++i) lines << "process " << p << " record " << i << "\n";
    }
    processes.push_back(std::make_unique<TServerProcess>());
    ASSERT_TRUE(processes.back()->Start(
        {std::string(KMLOG_BIN_DIR) + "/kmhost", "run", "--config", Configuration(p, p % 2)},
        FDir.Path() + "/out" + std::to_string(p) + ".log", FDir.Path(), input));
  }
  for (auto& p : processes) EXPECT_EQ(p->Wait(), 0);

  // The Distributed table sends the other shard's rows in the background: asked again until
  // they are all there (or for a bounded while).
  const long long all = kProcesses * kRecords;
  long long rows = 0;
  for (int attempt = 0; attempt < 300 && rows < all; ++attempt, Sleep(100))
    rows = Number(*FServers[0], "SELECT count() FROM logs.kmlog_all");
  EXPECT_EQ(rows, all);
  EXPECT_EQ(Number(*FServers[1], "SELECT uniqExact(id) FROM logs.kmlog_all"), all);
  EXPECT_EQ(Number(*FServers[1], "SELECT uniqExact(msg) FROM logs.kmlog_all"), all);
  const long long first = Number(*FServers[0], "SELECT count() FROM logs.kmlog_local"),
                  second = Number(*FServers[1], "SELECT count() FROM logs.kmlog_local");
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_EQ(first + second, all);

  // A batch that comes again (a retry the server had written) adds no record: both copies of
  // a row are on one shard, which folds them. Sent synchronously here, so that every copy is
  // on its shard when the post returns.
  std::string again, error;
  ASSERT_TRUE(FServers[0]->Query(
      "SELECT * FROM logs.kmlog_all WHERE msg LIKE 'process 1 %' FORMAT JSONEachRow", again, error))
      << error;
  ASSERT_EQ(std::count(again.begin(), again.end(), '\n'), kRecords);
  std::string answer;
  ASSERT_EQ(PlainPost(FServers[1]->Url("INSERT INTO logs.kmlog_all FORMAT JSONEachRow") +
                          "&insert_distributed_sync=1",
                      again, &answer),
            200)
      << answer;
  EXPECT_GE(Number(*FServers[0], "SELECT count() FROM logs.kmlog_all"), all);
  EXPECT_EQ(Number(*FServers[0], "SELECT uniqExact(id) FROM logs.kmlog_all"), all);
  EXPECT_EQ(Number(*FServers[0], "SELECT count() FROM logs.kmlog_all FINAL"), all);
}

}  // namespace
