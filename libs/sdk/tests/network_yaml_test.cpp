#include <gtest/gtest.h>

#include "yaml/value.hpp"
#include "sdk/network/yaml.hpp"

namespace ostrivel::sdk::network {
namespace {

namespace yaml = ::ostrivel::yaml;

yaml::Value parse(const char* text) {
  auto r = yaml::parse(text);
  EXPECT_TRUE(r) << text;
  return r ? std::move(r).value() : yaml::Value();
}

TEST(NetworkYaml, ReadsOnlyTheNetworkKeys) {
  auto r = network_config_from_yaml(parse("PublicIP: 9.9.9.9\npublic_ip: 1.2.3.4\nchunk_size: 4096\n"
                                          "tcp:\n  listen_addr: ':1936'\n"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->public_ip, "1.2.3.4");
  EXPECT_EQ(r->tcp.listen_addr, ":1936");
  EXPECT_FALSE(r->udp);

  auto only_alias = network_config_from_yaml(parse("PublicIP: 9.9.9.9\n"));
  ASSERT_TRUE(only_alias);
  EXPECT_EQ(only_alias->public_ip, "");
}

TEST(NetworkYaml, MissingFields) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {{"tcp:\n  tls:\n    cert: c\n    key: k\n", "missing field `listen_addr`"},
                        {"tcp:\n  listen_addr: ':1'\n  tls:\n    key: k\n", "missing field `cert`"},
                        {"udp: {}\n", "missing field `listen_addr`"},
                        {"tcp: 5\n", "invalid type: integer `5`, expected struct TcpConfig"}};
  for (const auto& c : cases) {
    auto r = network_config_from_yaml(parse(c.doc));
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(NetworkYaml, WrittenInOrder) {
  PluginNetworkConfig net;
  net.tcp.tls = TlsConfig{"c.pem", "k.pem"};
  auto map = yaml::Value::mapping();
  map.set("enable", yaml::Value::boolean(true));
  ASSERT_TRUE(global_config_to_yaml(net, map));
  std::vector<std::string> keys;
  for (const auto& e : map.entries()) keys.push_back(e.key.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"enable", "public_ip", "public_ipv6", "tcp", "udp"}));
  EXPECT_TRUE(map.find("udp")->is_null());
  auto back = network_config_from_yaml(map);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, net);
}

}  // namespace
}  // namespace ostrivel::sdk::network
