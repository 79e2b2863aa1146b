#include "platform/host/KMHost_Secrets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/ChildProcess.h"

namespace {

struct TMaskCase {
  const char* Name;
  std::string In;
  std::string Out;
};

class MaskUrlCases : public ::testing::TestWithParam<TMaskCase> {};

TEST_P(MaskUrlCases, HidesPasswordsAndSecretParameters) {
  EXPECT_EQ(MaskUrl(GetParam().In), GetParam().Out);
  EXPECT_EQ(MaskSecrets(GetParam().In), GetParam().Out);  // a URL alone is masked alike
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MaskUrlCases,
    ::testing::Values(
        TMaskCase{"Plain", "http://127.0.0.1:8123/?query=INSERT",
                  "http://127.0.0.1:8123/?query=INSERT"},
        TMaskCase{"Password", "http://kmlog:s3cret@host:80/x", "http://kmlog:***@host:80/x"},
        TMaskCase{"PasswordWithAt", "https://u:p@ss@host", "https://u:***@host"},
        TMaskCase{"UserOnly", "http://kmlog@host/", "http://kmlog@host/"},
        TMaskCase{"EmptyPassword", "http://kmlog:@host/", "http://kmlog:@host/"},
        TMaskCase{"AtInPathOnly", "http://host/a@b:c", "http://host/a@b:c"},
        TMaskCase{"QueryPassword", "http://h/?user=w&password=pw&query=SELECT",
                  "http://h/?user=w&password=***&query=SELECT"},
        TMaskCase{"QueryTokens", "http://h/p?TOKEN=a;access_token=b&api_key=c&x=1#frag",
                  "http://h/p?TOKEN=***;access_token=***&api_key=***&x=1#frag"},
        TMaskCase{"EmptyValue", "http://h/?password=&a=1", "http://h/?password=&a=1"},
        TMaskCase{"Both", "http://u:p@h/?pwd=q", "http://u:***@h/?pwd=***"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

class MaskTextCases : public ::testing::TestWithParam<TMaskCase> {};

TEST_P(MaskTextCases, HidesSecretsInsideText) {
  EXPECT_EQ(MaskSecrets(GetParam().In), GetParam().Out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MaskTextCases,
    ::testing::Values(TMaskCase{"QuotedUrl", "  URL = \"http://u:pw@h/\"\n",
                                "  URL = \"http://u:***@h/\"\n"},
                      TMaskCase{"TwoUrls", "from ftp://a:b@h to https://c:d@i.",
                                "from ftp://a:***@h to https://c:***@i."},
                      TMaskCase{"Header", "header Authorization: Basic a21sb2c=\nnext",
                                "header Authorization: ***\nnext"},
                      TMaskCase{"HeaderAfterUrl", "http://u:p@h, X-Api-Key: k1 'Cookie:c=1'",
                                "http://u:***@h, X-Api-Key: *** 'Cookie:***'"},
                      TMaskCase{"NotASecretHeader", "Content-type: application/json",
                                "Content-type: application/json"},
                      TMaskCase{"NoScheme", "a ://u:p@h", "a ://u:p@h"},
                      TMaskCase{"Nothing", "cfg.json:3:5: object 'x': Class TNope not found",
                                "cfg.json:3:5: object 'x': Class TNope not found"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SecretHeaders, AreKnownByName) {
  for (const char* name : {"Authorization", "proxy-authorization", "COOKIE", "X-Api-Key",
                           "X-ClickHouse-Key", "X-Auth-Token", "Api-Key", "X-Secret"})
    EXPECT_TRUE(IsSecretHeader(name)) << name;
  for (const char* name : {"Content-type", "Accept", "X-ClickHouse-User", "Host", "X-Keyboard"})
    EXPECT_FALSE(IsSecretHeader(name)) << name;
}

// kmhost itself: neither what check lists nor what an error reports shows a secret.
class KmhostSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = std::filesystem::temp_directory_path() /
           ("kmhost_secrets_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  std::string Write(const std::string& Text) {
    std::string path = (FDir / "cfg.json").string();
    std::ofstream(path, std::ios::binary) << Text;
    return path;
  }
  static std::string Config(const std::string& ExtraProperty) {
    return R"({ "objects": [
  { "id": "http", "class": "THttpAppender",
    "properties": { "URL": "http://kmlog:s3cret@127.0.0.1:9/?password=pw2&query=INSERT",
                    "RequestHeaders": [ { "Name": "Authorization", "Value": "Bearer t0ken" } ])" +
           ExtraProperty + R"( } } ] })";
  }
  static void ExpectNoSecret(const TChildResult& R) {
    for (const char* secret : {"s3cret", "pw2", "t0ken"}) {
      EXPECT_EQ(R.Output.find(secret), std::string::npos) << secret;
      EXPECT_EQ(R.Errors.find(secret), std::string::npos) << secret;
    }
  }
  std::filesystem::path FDir;
};

TEST_F(KmhostSecrets, CheckListsTheUrlMasked) {
  TChildResult r = RunChildProcess(std::string(KMLOG_BIN_DIR) + "/kmhost",
                                   {"check", "--config", Write(Config(""))});
  EXPECT_EQ(r.ExitCode, 0) << r.Errors;
  ExpectNoSecret(r);
  EXPECT_NE(r.Output.find("URL = \"http://kmlog:***@127.0.0.1:9/?password=***&query=INSERT\""),
            std::string::npos)
      << r.Output;
}

TEST_F(KmhostSecrets, ConfigurationErrorsShowNoSecret) {
  // The URL given where a value name belongs: the error quotes the value.
  std::string bad = R"(, "EncodingType": "http://kmlog:s3cret@127.0.0.1:9/?password=pw2",
                    "Nope": "Authorization: Bearer t0ken")";
  TChildResult r = RunChildProcess(std::string(KMLOG_BIN_DIR) + "/kmhost",
                                   {"check", "--config", Write(Config(bad))});
  EXPECT_EQ(r.ExitCode, 2);
  ExpectNoSecret(r);
  EXPECT_NE(r.Errors.find("unknown value 'http://kmlog:***@127.0.0.1:9/?password=***'"),
            std::string::npos)
      << r.Errors;
}

}  // namespace
