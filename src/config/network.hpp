/*
 * Holds the listener settings as plain value structs whose member initializers are the defaults
 * for keys a section leaves out. deserialize forwards to read with the Direct form; read fills the
 * struct through a field table in records.cpp, and serialize turns it back into a YAML value from
 * that table. The defaulted comparison takes in new members by itself, but reading and writing
 * them also needs a table entry.
 */
#pragma once
// Listener sections of the common configuration: HTTP, TCP, UDP and QUIC.
#include <cstdint>
#include <string>
#include <vector>

#include "config/record.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

struct HttpConfig {
  std::string listen_addr;
  std::string listen_addr_tls;
  bool cors = true;
  // Starts with one entry, so an absent key means "*" and not an empty list.
  std::vector<std::string> cors_origins{"*"};
  std::uint64_t read_timeout = 30;   // seconds
  std::uint64_t write_timeout = 30;  // seconds
  std::uint64_t idle_timeout = 120;  // seconds
  std::string cert_file;
  std::string key_file;
  std::string username;
  std::string password;
  // Further names the server answers to besides its listen addresses ("name" or "name:port"),
  // such as the public name a reverse proxy forwards with; written back only when set.
  std::vector<std::string> allowed_hosts;

  static ReadResult<HttpConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  // Callers pass Buffered for a section taken from a tag-free copy; there null is an error instead
  // of all defaults.
  static ReadResult<HttpConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const HttpConfig&, const HttpConfig&) = default;
};

struct TcpConfig {
  std::string listen_addr;
  std::string listen_addr_tls;
  std::string cert_file;
  std::string key_file;
  std::uint64_t listen_num = 1;
  bool no_delay = true;
  std::uint64_t read_buffer_size = 65536;
  std::uint64_t write_buffer_size = 65536;

  static ReadResult<TcpConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<TcpConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const TcpConfig&, const TcpConfig&) = default;
};

struct UdpConfig {
  std::string listen_addr;
  std::string cert_file;
  std::string key_file;
  std::uint64_t read_buffer_size = 65536;
  std::uint64_t write_buffer_size = 65536;

  static ReadResult<UdpConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<UdpConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const UdpConfig&, const UdpConfig&) = default;
};

struct QuicConfig {
  std::string listen_addr;
  std::string cert_file;
  std::string key_file;
  bool auto_listen = true;
  bool enable_datagrams = true;
  // With the defaults, 30 / 10 = 3 keep-alive periods fit into one idle time-out. A period as long
  // as the time-out could let a quiet connection expire first.
  std::uint64_t keep_alive_period = 10;  // seconds
  std::uint64_t max_idle_timeout = 30;   // seconds
  std::uint64_t max_bi_streams = 100;
  std::uint64_t max_uni_streams = 100;

  static ReadResult<QuicConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<QuicConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const QuicConfig&, const QuicConfig&) = default;
};

}  // namespace ostrivel::config
