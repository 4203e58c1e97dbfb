#pragma once
// Settings shared by the server core and every plugin.
#include <string>

#include "config/database.hpp"
#include "config/network.hpp"
#include "config/publish.hpp"
#include "config/record.hpp"
#include "config/subscribe.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

struct CommonConfig {
  std::string public_ip;
  std::string public_ipv6;
  std::string log_level;
  bool enable_auth = false;
  DbConfig db;
  PublishConfig publish;
  SubscribeConfig subscribe;
  HttpConfig http;
  TcpConfig tcp;
  UdpConfig udp;
  QuicConfig quic;

  static ReadResult<CommonConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<CommonConfig> read(const yaml::Value& v, ReadForm form);
  // Writes the eleven fields into `out` (a mapping) in declaration order.
  void write_into(yaml::Value& out) const;
  yaml::Value serialize() const;
  friend bool operator==(const CommonConfig&, const CommonConfig&) = default;
};

// The keys of the common record's readers: its own fields and those of the records inside it
// (db, http, tcp, udp, quic, publish, subscribe and its transcode part).
std::vector<RecordFieldKeys> common_record_keys();

}  // namespace ostrivel::config
