// Field tables of the configuration records.
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "config/common.hpp"
#include "config/database.hpp"
#include "base/time/bounds.hpp"
#include "config/detail/fields.hpp"
#include "config/network.hpp"
#include "config/publish.hpp"
#include "config/room.hpp"
#include "config/subscribe.hpp"
#include "config/user_system.hpp"

namespace ostrivel::config {

using detail::duration_field;
using detail::field;
using detail::Field;

// ---------------------------------------------------------------- database and admin

namespace {
// The table is built on the first call and lives until the program ends, so callers may hold on to
// the reference. Each entry ties a member to its accepted spellings, the field's own name first:
// max_idle_conns is also taken as MaxIdleConns or maxidleconns.
const std::vector<Field<DbConfig>>& db_fields() {
  static const std::vector<Field<DbConfig>> f{
      field(&DbConfig::dsn, {"dsn"}),
      field(&DbConfig::max_idle_conns, {"max_idle_conns", "MaxIdleConns", "maxidleconns"}),
      field(&DbConfig::max_open_conns, {"max_open_conns", "MaxOpenConns", "maxopenconns"}),
      duration_field(&DbConfig::conn_max_lifetime, {"conn_max_lifetime", "ConnMaxLifetime", "connmaxlifetime"},
                     base::kMaxDurationSecs),
  };
  return f;
}

// Reading, writing and the key listing in add_admin_keys all use this table, so a field added here
// reaches all three.
const std::vector<Field<AdminConfig>>& admin_fields() {
  static const std::vector<Field<AdminConfig>> f{
      field(&AdminConfig::enable_login, {"enable_login", "EnableLogin", "enablelogin"}),
      field(&AdminConfig::username, {"username"}),
      field(&AdminConfig::password, {"password"}),
      field(&AdminConfig::jwt_secret, {"jwt_secret", "JWTSecret", "jwtsecret"}),
      field(&AdminConfig::file_path, {"file_path", "FilePath", "filepath"}),
  };
  return f;
}
}  // namespace

// Both records are only read from a YAML value, never positionally.
ReadResult<DbConfig> DbConfig::read(const yaml::Value& v, ReadForm) {
  // The caller's form is dropped. A null section therefore gives DbConfig{} even when the
  // surrounding record is read as Buffered, where null would fail.
  return detail::read_record(v, ReadForm::Direct, "DbConfig", db_fields(), DbConfig{});
}
yaml::Value DbConfig::serialize() const { return detail::write_record(*this, db_fields()); }

ReadResult<AdminConfig> AdminConfig::read(const yaml::Value& v, ReadForm) {
  // With Direct fixed here, the order of admin_fields plays no part in how input is read, unlike
  // the tables whose readers pass their form on.
  return detail::read_record(v, ReadForm::Direct, "AdminConfig", admin_fields(), AdminConfig{});
}
yaml::Value AdminConfig::serialize() const { return detail::write_record(*this, admin_fields()); }

// ---------------------------------------------------------------- network

namespace {
// The order of entries carries meaning twice. A Buffered sequence fills the fields by position,
// and HttpConfig::serialize cuts off the last entry, so allowed_hosts has to stay at the end and
// new fields go in front of it.
const std::vector<Field<HttpConfig>>& http_fields() {
  static const std::vector<Field<HttpConfig>> f{
      field(&HttpConfig::listen_addr, {"listen_addr", "ListenAddr", "listenaddr"}),
      field(&HttpConfig::listen_addr_tls, {"listen_addr_tls", "ListenAddrTLS", "listenaddrtls"}),
      field(&HttpConfig::cors, {"cors"}),
      field(&HttpConfig::cors_origins, {"cors_origins", "CORSOrigins", "corsorigins"}),
      duration_field(&HttpConfig::read_timeout, {"read_timeout", "ReadTimeout", "readtimeout"}, base::kMaxDurationSecs),
      duration_field(&HttpConfig::write_timeout, {"write_timeout", "WriteTimeout", "writetimeout"}, base::kMaxDurationSecs),
      duration_field(&HttpConfig::idle_timeout, {"idle_timeout", "IdleTimeout", "idletimeout"}, base::kMaxDurationSecs),
      field(&HttpConfig::cert_file, {"cert_file", "CertFile", "certfile"}),
      field(&HttpConfig::key_file, {"key_file", "KeyFile", "keyfile"}),
      field(&HttpConfig::username, {"username", "UserName", "user_name"}),
      field(&HttpConfig::password, {"password"}),
      field(&HttpConfig::allowed_hosts, {"allowed_hosts", "AllowedHosts", "allowedhosts"}),
  };
  return f;
}

// A Buffered sequence is matched to this order: its sixth item, for instance, goes to no_delay.
// Inserting an entry in the middle shifts the meaning of the items after it.
const std::vector<Field<TcpConfig>>& tcp_fields() {
  static const std::vector<Field<TcpConfig>> f{
      field(&TcpConfig::listen_addr, {"listen_addr", "ListenAddr", "listenaddr"}),
      field(&TcpConfig::listen_addr_tls, {"listen_addr_tls", "ListenAddrTLS", "listenaddrtls"}),
      field(&TcpConfig::cert_file, {"cert_file", "CertFile", "certfile"}),
      field(&TcpConfig::key_file, {"key_file", "KeyFile", "keyfile"}),
      field(&TcpConfig::listen_num, {"listen_num", "ListenNum", "listennum"}, "usize"),
      field(&TcpConfig::no_delay, {"no_delay", "NoDelay", "noDelay", "nodelay"}),
      field(&TcpConfig::read_buffer_size, {"read_buffer_size", "ReadBufferSize", "readbuffersize"}, "usize"),
      field(&TcpConfig::write_buffer_size, {"write_buffer_size", "WriteBufferSize", "writebuffersize"}, "usize"),
  };
  return f;
}

// There is no TLS address here, so positions differ from tcp_fields: the third item is key_file in
// this table and cert_file in that one.
const std::vector<Field<UdpConfig>>& udp_fields() {
  static const std::vector<Field<UdpConfig>> f{
      field(&UdpConfig::listen_addr, {"listen_addr", "ListenAddr", "listenaddr"}),
      field(&UdpConfig::cert_file, {"cert_file", "CertFile", "certfile"}),
      field(&UdpConfig::key_file, {"key_file", "KeyFile", "keyfile"}),
      field(&UdpConfig::read_buffer_size, {"read_buffer_size", "ReadBufferSize", "readbuffersize"}, "usize"),
      field(&UdpConfig::write_buffer_size, {"write_buffer_size", "WriteBufferSize", "writebuffersize"}, "usize"),
  };
  return f;
}

// The keep-alive and idle times are durations in seconds and carry the seconds bound. The stream
// limits are plain counts and take no such bound.
const std::vector<Field<QuicConfig>>& quic_fields() {
  static const std::vector<Field<QuicConfig>> f{
      field(&QuicConfig::listen_addr, {"listen_addr", "ListenAddr", "listenaddr"}),
      field(&QuicConfig::cert_file, {"cert_file", "CertFile", "certfile"}),
      field(&QuicConfig::key_file, {"key_file", "KeyFile", "keyfile"}),
      field(&QuicConfig::auto_listen, {"auto_listen", "AutoListen", "autolisten"}),
      field(&QuicConfig::enable_datagrams, {"enable_datagrams", "EnableDatagrams", "enabledatagrams"}),
      duration_field(&QuicConfig::keep_alive_period, {"keep_alive_period", "KeepAlivePeriod", "keepaliveperiod"}, base::kMaxDurationSecs),
      duration_field(&QuicConfig::max_idle_timeout, {"max_idle_timeout", "MaxIdleTimeout", "maxidletimeout"}, base::kMaxDurationSecs),
      field(&QuicConfig::max_bi_streams, {"max_bi_streams", "MaxBiStreams", "maxbistreams"}),
      field(&QuicConfig::max_uni_streams, {"max_uni_streams", "MaxUniStreams", "maxunistreams"}),
  };
  return f;
}
}  // namespace

// The default record passed in supplies what the section leaves out: one that gives only cors
// still has read_timeout 30 and cors_origins "*".
ReadResult<HttpConfig> HttpConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "HttpConfig", http_fields(), HttpConfig{});
}
yaml::Value HttpConfig::serialize() const {
  // One name is enough to use the full table; the key then appears in the written section along
  // with the others.
  if (!allowed_hosts.empty()) return detail::write_record(*this, http_fields());
  // An unset name list leaves the written section as it always was.
  const auto& all = http_fields();
  // A copy of the table without its last entry, made once, on the first call that finds the list
  // empty. It relies on allowed_hosts being last in http_fields: were another field added after
  // it, that field would be missing from the output and the empty list would be written.
  static const std::vector<detail::Field<HttpConfig>> without(all.begin(), all.end() - 1);
  return detail::write_record(*this, without);
}

ReadResult<TcpConfig> TcpConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "TcpConfig", tcp_fields(), TcpConfig{});
}
yaml::Value TcpConfig::serialize() const { return detail::write_record(*this, tcp_fields()); }

// The form is passed on unchanged, so a null udp section gives the defaults in the Direct form and
// an error in the Buffered one.
ReadResult<UdpConfig> UdpConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "UdpConfig", udp_fields(), UdpConfig{});
}
yaml::Value UdpConfig::serialize() const { return detail::write_record(*this, udp_fields()); }

// Flags that default to true, such as auto_listen and enable_datagrams, stay on unless the section
// names them.
ReadResult<QuicConfig> QuicConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "QuicConfig", quic_fields(), QuicConfig{});
}
yaml::Value QuicConfig::serialize() const { return detail::write_record(*this, quic_fields()); }

// ---------------------------------------------------------------- publish

namespace {
// Two units meet in this table. buffer_time and max_buffer_time are milliseconds and take the
// millisecond bound, while the other durations are seconds. A new duration needs the bound of its
// own unit. The last additions, audio_buffer_capacity, max_fps and max_buffer_time, have one
// spelling each.
const std::vector<Field<PublishConfig>>& publish_fields() {
  using P = PublishConfig;
  static const std::vector<Field<P>> f{
      field(&P::max_count, {"max_count", "MaxCount", "maxcount"}),
      field(&P::kick_exist, {"kick_exist", "KickExist", "kickexist"}),
      duration_field(&P::publish_timeout, {"publish_timeout", "PublishTimeout", "publishtimeout"}, base::kMaxDurationSecs),
      duration_field(&P::wait_close_timeout, {"wait_close_timeout", "WaitCloseTimeout", "waitclosetimeout"}, base::kMaxDurationSecs),
      duration_field(&P::delay_close_time, {"delay_close_time", "DelayCloseTime", "delayclosetime"}, base::kMaxDurationSecs),
      duration_field(&P::idle_timeout, {"idle_timeout", "IdleTimeout", "idletimeout"}, base::kMaxDurationSecs),
      duration_field(&P::buffer_time, {"buffer_time", "BufferTime", "buffertime"}, base::kMaxDurationMillis),
      field(&P::key, {"key"}),
      field(&P::secret_arg_name, {"secret_arg_name", "SecretArgName", "secretargname"}),
      field(&P::expire_arg_name, {"expire_arg_name", "ExpireArgName", "expireargname"}),
      field(&P::ring_size, {"ring_size", "RingSize", "ringsize"}, "usize"),
      field(&P::pub_type, {"pub_type", "PubType", "pubtype"}),
      field(&P::relay_mode, {"relay_mode", "RelayMode", "relaymode"}),
      field(&P::speed_limit, {"speed_limit", "SpeedLimit", "speedlimit"}),
      field(&P::audio_buffer_capacity, {"audio_buffer_capacity"}, "usize"),
      field(&P::max_fps, {"max_fps"}),
      duration_field(&P::max_buffer_time, {"max_buffer_time"}, base::kMaxDurationMillis),
  };
  return f;
}
}  // namespace

// For example, a section holding only max_count: 5 gives max_count 5, publish_timeout 10 and
// ring_size 256.
ReadResult<PublishConfig> PublishConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "PublishConfig", publish_fields(), PublishConfig{});
}
yaml::Value PublishConfig::serialize() const { return detail::write_record(*this, publish_fields()); }

// ---------------------------------------------------------------- subscribe and transcode

namespace {
// The third spelling is camelCase here, so "opusToAac" is listed but the all-lowercase "opustoaac"
// is not.
const std::vector<Field<TranscodeConfig>>& transcode_fields() {
  using T = TranscodeConfig;
  static const std::vector<Field<T>> f{
      field(&T::opus_to_aac, {"opus_to_aac", "OpusToAac", "opusToAac"}),
      field(&T::aac_to_opus, {"aac_to_opus", "AacToOpus", "aacToOpus"}),
      field(&T::audio_bitrate, {"audio_bitrate", "AudioBitrate", "audioBitrate"}),
  };
  return f;
}

// The transcode entry is a record with its own table, transcode_fields. The key listing does not
// get those inner keys from this table; common_record_keys adds them in a separate step. As in
// publish_fields, buffer_time takes the millisecond bound and the two time-outs the seconds bound.
const std::vector<Field<SubscribeConfig>>& subscribe_fields() {
  using S = SubscribeConfig;
  static const std::vector<Field<S>> f{
      field(&S::max_count, {"max_count", "MaxCount", "maxcount"}),
      duration_field(&S::sub_timeout, {"sub_timeout", "SubTimeout", "subtimeout"}, base::kMaxDurationSecs),
      duration_field(&S::wait_timeout, {"wait_timeout", "WaitTimeout", "waittimeout"}, base::kMaxDurationSecs),
      duration_field(&S::buffer_time, {"buffer_time", "BufferTime", "buffertime"}, base::kMaxDurationMillis),
      field(&S::sub_mode, {"sub_mode", "SubMode", "submode"}),
      field(&S::sync_mode, {"sync_mode", "SyncMode", "syncmode"}),
      field(&S::iframe_only, {"iframe_only", "IFrameOnly", "iframeonly"}),
      field(&S::wait_track, {"wait_track", "WaitTrack", "waittrack"}),
      field(&S::key, {"key"}),
      field(&S::sub_type, {"sub_type", "SubType", "subtype"}),
      field(&S::sub_video, {"sub_video", "SubVideo", "subvideo"}),
      field(&S::sub_audio, {"sub_audio", "SubAudio", "subaudio"}),
      field(&S::sub_data, {"sub_data", "SubData", "subdata"}),
      field(&S::speed_limit, {"speed_limit", "SpeedLimit", "speedlimit"}),
      field(&S::transcode, {"transcode"}),
  };
  return f;
}
}  // namespace

ReadResult<TranscodeConfig> TranscodeConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "TranscodeConfig", transcode_fields(), TranscodeConfig{});
}
yaml::Value TranscodeConfig::serialize() const { return detail::write_record(*this, transcode_fields()); }

ReadResult<SubscribeConfig> SubscribeConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "SubscribeConfig", subscribe_fields(), SubscribeConfig{});
}
yaml::Value SubscribeConfig::serialize() const { return detail::write_record(*this, subscribe_fields()); }

// ---------------------------------------------------------------- common

namespace {
// The first spelling of each entry does double duty: write_into uses it as the output key, and
// common_record_keys looks sections up by it. Renaming one changes the written form and needs the
// same change in the calls to inside. The admin record has no entry here; its keys are listed
// through add_admin_keys.
const std::vector<Field<CommonConfig>>& common_fields() {
  using C = CommonConfig;
  static const std::vector<Field<C>> f{
      field(&C::public_ip, {"public_ip", "PublicIP", "publicip"}),
      field(&C::public_ipv6, {"public_ipv6", "PublicIPv6", "publicipv6"}),
      field(&C::log_level, {"log_level", "LogLevel", "loglevel"}),
      field(&C::enable_auth, {"enable_auth", "EnableAuth", "enableauth"}),
      field(&C::db, {"db", "database"}),
      field(&C::publish, {"publish"}),
      field(&C::subscribe, {"subscribe"}),
      field(&C::http, {"http"}),
      field(&C::tcp, {"tcp"}),
      field(&C::udp, {"udp"}),
      field(&C::quic, {"quic"}),
  };
  return f;
}
}  // namespace

// A null value gives CommonConfig{} in the Direct form but fails in the Buffered form, which is
// the one meant for the global section.
ReadResult<CommonConfig> CommonConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "CommonConfig", common_fields(), CommonConfig{});
}

// Puts the common fields into a value the caller already holds, where serialize returns a value of
// its own. There is one set call for each table entry, in table order. Only the first spelling is
// used, so settings read under "database" are written under "db".
void CommonConfig::write_into(yaml::Value& out) const {
  for (const auto& f : common_fields()) out.set(f.keys.front(), f.write(*this));
}

yaml::Value CommonConfig::serialize() const { return detail::write_record(*this, common_fields()); }

namespace detail {
// admin_fields has internal linkage and cannot be named from another source file; this function
// gives other code its keys without exposing the table. The prefix should bring its own trailing
// dot, as the prefixes in common_record_keys do.
void add_admin_keys(std::vector<RecordFieldKeys>& out, const std::string& prefix) {
  add_record_keys(out, prefix, admin_fields());
}
}  // namespace detail

// Collects the accepted keys of the common record and of the records inside it, straight from the
// tables the readers use, so an added spelling shows up here by itself. A new nested record does
// not: it needs its own call to inside. The list is built afresh on each call.
std::vector<RecordFieldKeys> common_record_keys() {
  std::vector<RecordFieldKeys> out;
  // The empty prefix marks the top level, so names such as log_level stand without a leading dot.
  detail::add_record_keys(out, "", common_fields());
  // The records inside are reached under every key their field takes ("database" as "db").
  auto inside = [&out](std::string_view field, auto&& add) {
    // Finds the entry by its first spelling, then calls add once for each spelling with a dot
    // appended. For "db" that means two calls, with "db." and "database.". A name that matches no
    // first spelling adds nothing and gives no error, so the names passed below must agree with
    // common_fields.
    for (const auto& f : common_fields())
      if (f.keys.front() == field)
        for (auto key : f.keys) add(std::string(key) + ".");
  };
  // db_fields is added twice, since the db entry has two spellings; the sections below have one
  // each and are added once.
  inside("db", [&](const std::string& p) { detail::add_record_keys(out, p, db_fields()); });
  inside("http", [&](const std::string& p) { detail::add_record_keys(out, p, http_fields()); });
  inside("tcp", [&](const std::string& p) { detail::add_record_keys(out, p, tcp_fields()); });
  inside("udp", [&](const std::string& p) { detail::add_record_keys(out, p, udp_fields()); });
  inside("quic", [&](const std::string& p) { detail::add_record_keys(out, p, quic_fields()); });
  inside("publish", [&](const std::string& p) { detail::add_record_keys(out, p, publish_fields()); });
  // This section goes one level deeper. Its prefix is "subscribe.", which makes
  // "subscribe.transcode." for the inner table. The fixed text is enough while transcode has a
  // single spelling in subscribe_fields; a second one would need another call here.
  inside("subscribe", [&](const std::string& p) {
    detail::add_record_keys(out, p, subscribe_fields());
    detail::add_record_keys(out, p + "transcode.", transcode_fields());
  });
  return out;
}

// ---------------------------------------------------------------- room and live

namespace {
// From this table to the end of the file each field has exactly one spelling. The required-key
// checks further down look up exact names and depend on that.
const std::vector<Field<MeetingExtensionConfig>>& meeting_fields() {
  using M = MeetingExtensionConfig;
  static const std::vector<Field<M>> f{
      field(&M::enable, {"enable"}),
      field(&M::max_participants, {"max_participants"}),
      field(&M::recording_enabled, {"recording_enabled"}),
  };
  return f;
}

// This record is the pk entry of live_fields, which in turn is the live entry of room_fields, so a
// change here alters what a room section accepts two levels down.
const std::vector<Field<PKConfig>>& pk_fields() {
  using P = PKConfig;
  static const std::vector<Field<P>> f{
      field(&P::enable, {"enable"}),
      field(&P::default_duration_secs, {"default_duration_secs"}),
      field(&P::max_duration_secs, {"max_duration_secs"}),
      field(&P::invite_timeout_secs, {"invite_timeout_secs"}),
      field(&P::score_ratio, {"score_ratio"}),
  };
  return f;
}

// report_retention_days also stands alone in retention_fields. A new name for the key has to be
// entered in both tables.
const std::vector<Field<LiveExtensionConfig>>& live_fields() {
  using L = LiveExtensionConfig;
  static const std::vector<Field<L>> f{
      field(&L::enable, {"enable"}),
      field(&L::max_audience, {"max_audience"}),
      field(&L::max_link_mic, {"max_link_mic"}),
      field(&L::danmaku_rate_limit, {"danmaku_rate_limit"}),
      field(&L::auto_start, {"auto_start"}),
      field(&L::auto_stop, {"auto_stop"}),
      field(&L::auto_stop_delay_secs, {"auto_stop_delay_secs"}),
      field(&L::pk, {"pk"}),
      field(&L::report_retention_days, {"report_retention_days"}),
      field(&L::heartbeat_interval_ms, {"heartbeat_interval_ms"}),
  };
  return f;
}

// The two ping times are durations in seconds and carry the bound, while ping and pong themselves
// are plain fields. The meeting and live entries hold nested records with tables of their own.
const std::vector<Field<RoomConfig>>& room_fields() {
  using R = RoomConfig;
  static const std::vector<Field<R>> f{
      field(&R::enable, {"enable"}),
      field(&R::app_name, {"app_name"}),
      field(&R::max_users_per_room, {"max_users_per_room"}, "usize"),
      field(&R::ping, {"ping"}),
      field(&R::pong, {"pong"}),
      duration_field(&R::ping_interval, {"ping_interval"}, base::kMaxDurationSecs),
      duration_field(&R::ping_timeout, {"ping_timeout"}, base::kMaxDurationSecs),
      field(&R::private_rooms, {"private_rooms"}),
      field(&R::verify_url, {"verify_url"}),
      field(&R::verify_method, {"verify_method"}),
      field(&R::verify_headers, {"verify_headers"}),
      field(&R::meeting, {"meeting"}),
      field(&R::live, {"live"}),
  };
  return f;
}

// A table of one field, for code that needs just the retention days without a whole
// LiveExtensionConfig.
const std::vector<Field<LiveRetentionConfig>>& retention_fields() {
  static const std::vector<Field<LiveRetentionConfig>> f{
      field(&LiveRetentionConfig::report_retention_days, {"report_retention_days"}),
  };
  return f;
}
}  // namespace

ReadResult<MeetingExtensionConfig> MeetingExtensionConfig::read(const yaml::Value& v, ReadForm form) {
  // Inside a given "meeting" entry the participant limit defaults to 100.
  MeetingExtensionConfig d;
  // This has to come before the read, because d supplies the values of absent fields. An entry
  // with only enable: true ends up with 100, and one with max_participants: 20 keeps 20; set
  // afterwards, the 100 would overwrite it.
  d.max_participants = 100;
  return detail::read_record(v, form, "MeetingExtensionConfig", meeting_fields(), d);
}
yaml::Value MeetingExtensionConfig::serialize() const { return detail::write_record(*this, meeting_fields()); }

ReadResult<PKConfig> PKConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "PKConfig", pk_fields(), PKConfig{});
}
yaml::Value PKConfig::serialize() const { return detail::write_record(*this, pk_fields()); }

ReadResult<LiveExtensionConfig> LiveExtensionConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "LiveExtensionConfig", live_fields(), LiveExtensionConfig{});
}
yaml::Value LiveExtensionConfig::serialize() const { return detail::write_record(*this, live_fields()); }

// Without a meeting key the result keeps the meeting member of RoomConfig{}; the limit of 100 set
// in MeetingExtensionConfig::read comes into play only when that reader runs.
ReadResult<RoomConfig> RoomConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "RoomConfig", room_fields(), RoomConfig{});
}
yaml::Value RoomConfig::serialize() const { return detail::write_record(*this, room_fields()); }

ReadResult<LiveRetentionConfig> LiveRetentionConfig::read(const yaml::Value& v, ReadForm form) {
  return detail::read_record(v, form, "LiveRetentionConfig", retention_fields(), LiveRetentionConfig{});
}
yaml::Value LiveRetentionConfig::serialize() const { return detail::write_record(*this, retention_fields()); }

// ---------------------------------------------------------------- user system

namespace {

// The members a record cannot do without; the shared reader takes missing ones as defaults.
std::optional<ReadError> missing_member(const yaml::Value& input, std::string_view record,
                                        std::initializer_list<std::string_view> keys) {
  // Tags are looked through first, so a tagged mapping is checked just like a plain one.
  const yaml::Value& v = input.untagged();
  // Null, scalars and sequences are not judged here; they go on to read_record, which treats them
  // according to the form.
  if (!v.is_mapping()) return std::nullopt;
  // The first absent key in list order is the one reported. Only presence counts, so a key with a
  // null value passes. A jwt mapping without public_key gives "missing field `public_key` of
  // JwtAuthConfig".
  for (auto k : keys)
    if (!v.find(k)) return ReadError{fmt::format("missing field `{}` of {}", k, record)};
  return std::nullopt;
}

// Reads a record some of whose keys must be given. The names in required must be spelled exactly
// as in the field table, because the check does not know about other spellings.
template <typename R>
ReadResult<R> read_required(const yaml::Value& v, ReadForm form, std::string_view record,
                            const std::vector<Field<R>>& fields, std::initializer_list<std::string_view> required) {
  // The check must run first: read_record would fill a missing member from R{}, and afterwards
  // nothing would show that it had been absent.
  if (auto e = missing_member(v, record, required)) return Err{*e};
  return detail::read_record(v, form, record, fields, R{});
}

// OAuthAuthConfig::read requires all seven of these, so a field added here stays optional until
// its name is put in that list too.
const std::vector<Field<OAuthAuthConfig>>& oauth_fields() {
  using O = OAuthAuthConfig;
  static const std::vector<Field<O>> f{
      field(&O::auth_url, {"auth_url"}),         field(&O::token_url, {"token_url"}),
      field(&O::user_info_url, {"user_info_url"}), field(&O::client_id, {"client_id"}),
      field(&O::client_secret, {"client_secret"}), field(&O::redirect_uri, {"redirect_uri"}),
      field(&O::scopes, {"scopes"}),
  };
  return f;
}

// Only public_key is required; issuer, audience and user_info_endpoint keep their defaults when
// left out.
const std::vector<Field<JwtAuthConfig>>& jwt_fields() {
  using J = JwtAuthConfig;
  static const std::vector<Field<J>> f{
      field(&J::public_key, {"public_key"}),
      field(&J::issuer, {"issuer"}),
      field(&J::audience, {"audience"}),
      field(&J::user_info_endpoint, {"user_info_endpoint"}),
  };
  return f;
}

// timeout is optional and bounded as seconds, headers is optional as well, and the other two must
// be given.
const std::vector<Field<CustomAuthConfig>>& custom_fields() {
  using C = CustomAuthConfig;
  static const std::vector<Field<C>> f{
      field(&C::validate_url, {"validate_url"}),
      field(&C::method, {"method"}),
      field(&C::headers, {"headers"}),
      duration_field(&C::timeout, {"timeout"}, base::kMaxDurationSecs),
  };
  return f;
}

// Only auth_type has to be present, so oauth, jwt and custom may each be left out.
const std::vector<Field<ExternalAuthConfig>>& external_auth_fields() {
  using E = ExternalAuthConfig;
  static const std::vector<Field<E>> f{
      field(&E::auth_type, {"auth_type"}),
      field(&E::oauth, {"oauth"}),
      field(&E::jwt, {"jwt"}),
      field(&E::custom, {"custom"}),
  };
  return f;
}

// external_auth is missing from this table on purpose of its handling: UserSystemConfig::read
// fetches it separately, since it may be text and its errors must not fail the whole record. An
// entry here would also make serialize write it.
const std::vector<Field<UserSystemConfig>>& user_system_fields() {
  using U = UserSystemConfig;
  static const std::vector<Field<U>> f{
      field(&U::enabled, {"enabled"}),
      field(&U::password_verify_enabled, {"password_verify_enabled"}),
      field(&U::default_status, {"default_status"}),
      field(&U::auto_seed_scoped_roles, {"auto_seed_scoped_roles"}),
      field(&U::auto_seed_scoped_roles_limit, {"auto_seed_scoped_roles_limit"}),
  };
  return f;
}

// `external_auth` as a mapping, or as YAML text holding one.
ReadResult<ExternalAuthConfig> read_external_auth(const yaml::Value& raw, ReadForm form) {
  const yaml::Value& v = raw.untagged();
  // Text is parsed as a YAML document of its own. "auth_type: jwt" becomes a mapping and is read
  // on, whereas the bare text "jwt" parses to a scalar and is turned down by the mapping check.
  if (v.is_string()) {
    auto parsed = yaml::parse(v.as_string());
    if (!parsed) return Err{ReadError{fmt::format("external_auth text is not YAML: {}", parsed.error().to_string())}};
    if (!parsed.value().untagged().is_mapping()) return Err{ReadError{"external_auth text is not a mapping"}};
    // The parsed text is a fresh YAML value that may carry tags, so it is read as Direct whatever
    // form the outer record came in.
    return ExternalAuthConfig::read(parsed.value(), ReadForm::Direct);
  }
  // Lists, numbers and other kinds end here with a message naming what was found. A null does not
  // get this far from UserSystemConfig::read, which treats it as absent.
  if (!v.is_mapping()) return Err{ReadError{fmt::format("external_auth must be a mapping, found {}", detail::found_text(v))}};
  return ExternalAuthConfig::read(v, form);
}

}  // namespace

ReadResult<OAuthAuthConfig> OAuthAuthConfig::read(const yaml::Value& v, ReadForm form) {
  // On a mapping that lacks several of these, the error names just the first one in this order.
  return read_required(v, form, "OAuthAuthConfig", oauth_fields(),
                       {"auth_url", "token_url", "user_info_url", "client_id", "client_secret", "redirect_uri", "scopes"});
}
yaml::Value OAuthAuthConfig::serialize() const { return detail::write_record(*this, oauth_fields()); }

ReadResult<JwtAuthConfig> JwtAuthConfig::read(const yaml::Value& v, ReadForm form) {
  return read_required(v, form, "JwtAuthConfig", jwt_fields(), {"public_key"});
}
yaml::Value JwtAuthConfig::serialize() const { return detail::write_record(*this, jwt_fields()); }

ReadResult<CustomAuthConfig> CustomAuthConfig::read(const yaml::Value& v, ReadForm form) {
  return read_required(v, form, "CustomAuthConfig", custom_fields(), {"validate_url", "method"});
}
yaml::Value CustomAuthConfig::serialize() const { return detail::write_record(*this, custom_fields()); }

ReadResult<ExternalAuthConfig> ExternalAuthConfig::read(const yaml::Value& v, ReadForm form) {
  // Both ways into read_external_auth end here, so external_auth given as text needs auth_type
  // just as a mapping does.
  return read_required(v, form, "ExternalAuthConfig", external_auth_fields(), {"auth_type"});
}
yaml::Value ExternalAuthConfig::serialize() const { return detail::write_record(*this, external_auth_fields()); }

// Works in two steps with different outcomes on failure. An error in the plain members is returned
// and ends the read; an error in external_auth is kept as text in the result, and the read still
// succeeds with the plain members in place.
ReadResult<UserSystemConfig> UserSystemConfig::read(const yaml::Value& v, ReadForm form) {
  auto r = detail::read_record(v, form, "UserSystemConfig", user_system_fields(), UserSystemConfig{});
  if (!r) return r;
  UserSystemConfig out = std::move(r).value();
  const yaml::Value& m = v.untagged();
  // The lookup needs a mapping, so for null or a sequence the second step is skipped. A null
  // external_auth, tagged or not, counts as absent: neither external_auth nor external_auth_error
  // is touched.
  if (const yaml::Value* ext = m.is_mapping() ? m.find("external_auth") : nullptr; ext && !ext->untagged().is_null()) {
    auto e = read_external_auth(*ext, form);
    // One of the two members is set, not both: the record on success, or the message on failure,
    // which callers must look at to tell a rejected entry from an absent one.
    if (e) out.external_auth = std::move(e).value();
    else out.external_auth_error = e.error().message;
  }
  return out;
}
// `external_auth` is never written: the written form holds the five plain members.
yaml::Value UserSystemConfig::serialize() const { return detail::write_record(*this, user_system_fields()); }

}  // namespace ostrivel::config
