/*
 * Builds access tables from small configurations and checks which DTLS identities come out, which
 * key each holds and which devices it may write; a last test reads key files from a temporary
 * directory. The whole key map is compared before single pairs are tried, so an identity too many
 * fails as well as one missing. A conflict that BuildAccess finds is reported through a list while
 * the call itself still succeeds.
 */
#include "drivers/coap/services/access.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace services {
namespace {

using Verdict = Access::Verdict;

// A device with a key but an empty identity is known by its ID, as o1 is below.
models::Device Device(const std::string& id, const std::string& identity = "", const std::string& psk = "") {
  models::Device d;
  d.ID = id;
  d.DeviceConfig.Settings.PskIdentity = identity;
  d.DeviceConfig.Settings.Psk = psk;
  return d;
}

models::Table Table(const std::string& id, std::vector<models::Device> devices, const std::string& identity = "",
                    const std::string& psk = "") {
  models::Table t;
  t.Id = id;
  t.DeviceConfig.Settings.PskIdentity = identity;
  t.DeviceConfig.Settings.Psk = psk;
  t.Devices = std::move(devices);
  return t;
}

// Who writes what: own keys, inherited table keys (a gateway identity and
// each device's own), keys from the file, devices without keys.
TEST(AccessTest, IdentitiesAndWhatTheyWrite) {
  models::Config config;
  config.Tables = {
      Table("plain", {Device("p1")}),
      Table("own", {Device("o1", "", "k-o1"), Device("o2", "sensor-o2", "k-o2"), Device("o3")}),
      Table("gw", {Device("g1"), Device("g2", "", "k-g2")}, "gateway", "k-gw"),
      Table("filed", {Device("f1")}),
  };
  std::vector<std::string> problems;
  // The file supplies keys just where the configuration has none: f1 and the table filed take
  // theirs from it, while o1 keeps k-o1 and its entry in the file has no effect.
  auto access = BuildAccess(config, {{"f1", "k-f1"}, {"filed", "k-filed"}, {"o1", "ignored"}}, &problems);
  ASSERT_TRUE(access.ok());
  EXPECT_TRUE(problems.empty());
  // g1 has no key of its own, so it appears under its ID with the table's k-gw; g2 keeps k-g2. p1
  // and o3 have no key from either source and are absent.
  EXPECT_EQ((*access)->Keys(), (std::map<std::string, std::string>{{"o1", "k-o1"},
                                                                    {"sensor-o2", "k-o2"},
                                                                    {"gateway", "k-gw"},
                                                                    {"g1", "k-gw"},
                                                                    {"g2", "k-g2"},
                                                                    {"filed", "k-filed"},
                                                                    {"f1", "k-f1"}}));
  struct Case {
    const char* identity;
    const char* device;
    Verdict want;
  } const kCases[] = {
      {"", "p1", Verdict::kAllowed},
      {"", "o3", Verdict::kAllowed},
      {"", "o1", Verdict::kKeyedDeviceOverPlainUdp},
      {"", "g1", Verdict::kKeyedDeviceOverPlainUdp},  // the table's key is inherited
      {"", "f1", Verdict::kKeyedDeviceOverPlainUdp},  // a key from the file
      {"o1", "o1", Verdict::kAllowed},
      {"o1", "o2", Verdict::kNotThisIdentity},
      {"o1", "p1", Verdict::kNotThisIdentity},
      {"sensor-o2", "o2", Verdict::kAllowed},
      {"gateway", "g1", Verdict::kAllowed},
      {"gateway", "g2", Verdict::kAllowed},
      {"gateway", "o1", Verdict::kNotThisIdentity},
      {"g1", "g2", Verdict::kNotThisIdentity},
      {"filed", "f1", Verdict::kAllowed},
      {"stranger", "p1", Verdict::kNotThisIdentity},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.identity) + " -> " + c.device);
    EXPECT_EQ((*access)->MayWrite(c.identity, c.device), c.want);
  }
}

TEST(AccessTest, AnIdentityClaimedTwiceKeepsTheFirstClaim) {
  models::Config config;
  config.Tables = {Table("t", {Device("d1", "shared", "k1"), Device("d2", "shared", "k2")})};
  std::vector<std::string> problems;
  auto access = BuildAccess(config, {}, &problems);
  ASSERT_TRUE(access.ok());
  // Claims are settled in order: d1 comes first and keeps the identity with k1, so a session named
  // shared cannot write d2.
  EXPECT_EQ((*access)->Keys().at("shared"), "k1");
  EXPECT_EQ((*access)->MayWrite("shared", "d2"), Verdict::kNotThisIdentity);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "DTLS身份 shared 已被设备 d1 使用,设备 d2 的密钥未生效");
  EXPECT_EQ(problems[0].find("k2"), std::string::npos);
}

TEST(ReadKeyFileTest, PairsPerLineAndErrorsWithoutTheKey) {
  const std::string path = (std::filesystem::temp_directory_path() / ("keys-" + std::to_string(::getpid()))).string();
  {
    // The inner scope closes the stream, so the text is written out before ReadKeyFile opens the
    // file.
    std::ofstream out(path);
    out << "# identity key\n\n  d1   secret one  \r\ngateway\tk2\n";
  }
  auto keys = ReadKeyFile(path);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  // The comment and the empty line are skipped, blanks and the carriage return around a pair are
  // cut, and the space inside the key stays. A tab separates as well as a space.
  EXPECT_EQ(*keys, (std::map<std::string, std::string>{{"d1", "secret one"}, {"gateway", "k2"}}));
  {
    std::ofstream out(path);
    out << "d1 k1\nlonely\n";
  }
  EXPECT_EQ(ReadKeyFile(path).error().message(), "DTLS密钥文件 " + path + " 第 2 行没有密钥");
  std::filesystem::remove(path);
  EXPECT_EQ(ReadKeyFile(path).error().message(), "DTLS密钥文件 " + path + " 无法读取");
}

}  // namespace
}  // namespace services
