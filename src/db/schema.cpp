/*
 * Holds the SQLite schema and its starting data as text compiled into the program, and hands it
 * out together with lists of the table names it creates. Nothing here opens a connection or runs a
 * statement; that is left to whoever calls the accessors. The text falls into two independent
 * sets: the main tables, reached through the ordered steps of database_migrations, and the
 * configuration store, reached as one script through config_store_script. Each set has a
 * hand-written name list that has to be changed along with its script. The scripts are constants,
 * and each list is built once on first use and then shared by reference.
 */
#include "db/schema.hpp"

#include <string>

namespace ostrivel::db {
namespace {

// IF NOT EXISTS looks at the name alone, so a table that is already there keeps its old columns
// and a column added to this text never reaches it. Later columns therefore come as ALTER steps:
// record_streams has no file_size, status or error here, and adding them here as well would make
// those steps fail with a duplicate column on a new database. A DEFAULT applies only when an
// insert leaves the column out; an explicit NULL is stored as NULL, or refused under NOT NULL. No
// trigger refreshes updated_at, so an UPDATE has to set it itself.
constexpr std::string_view kInitSql = R"SQL(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'user',
    last_login TEXT DEFAULT CURRENT_TIMESTAMP,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    deleted_at TEXT
);

CREATE TABLE IF NOT EXISTS app_users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL UNIQUE,
    username TEXT NOT NULL,
    nickname TEXT,
    avatar TEXT,
    email TEXT,
    phone TEXT,
    external_id TEXT,
    external_type TEXT,
    metadata TEXT,
    password_hash TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    last_login TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    deleted_at TEXT
);

CREATE TABLE IF NOT EXISTS pull_proxy_configs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    stream_path TEXT NOT NULL,
    pull_url TEXT NOT NULL,
    pull_on_start INTEGER DEFAULT 0,
    audio INTEGER DEFAULT 1,
    stop_on_idle INTEGER DEFAULT 0,
    parent_id INTEGER,
    type TEXT,
    status INTEGER DEFAULT 0,
    description TEXT,
    check_interval INTEGER DEFAULT 0,
    rtt INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    deleted_at TEXT
);

CREATE TABLE IF NOT EXISTS push_proxy_configs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    stream_path TEXT NOT NULL,
    push_url TEXT NOT NULL,
    audio INTEGER DEFAULT 1,
    push_on_start INTEGER DEFAULT 0,
    parent_id INTEGER,
    type TEXT,
    status INTEGER DEFAULT 0,
    description TEXT,
    rtt INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    deleted_at TEXT
);

CREATE TABLE IF NOT EXISTS stream_aliases (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    alias TEXT NOT NULL UNIQUE,
    stream_path TEXT NOT NULL,
    args TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS alarm_info (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    server_info TEXT NOT NULL,
    stream_name TEXT,
    stream_path TEXT,
    alarm_name TEXT NOT NULL,
    alarm_desc TEXT NOT NULL,
    alarm_type INTEGER NOT NULL,
    is_sent INTEGER DEFAULT 0,
    file_path TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_alarm_stream_name ON alarm_info(stream_name);
CREATE INDEX IF NOT EXISTS idx_alarm_type ON alarm_info(alarm_type);

CREATE TABLE IF NOT EXISTS record_streams (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    start_time TEXT NOT NULL,
    end_time TEXT,
    duration INTEGER DEFAULT 0,
    filename TEXT NOT NULL,
    type TEXT NOT NULL,
    file_path TEXT NOT NULL,
    stream_path TEXT NOT NULL,
    audio_codec TEXT,
    video_codec TEXT,
    record_level TEXT DEFAULT 'low',
    storage_level INTEGER DEFAULT 1,
    storage_type TEXT DEFAULT 'local',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    deleted_at TEXT
);

CREATE TABLE IF NOT EXISTS event_record_streams (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_stream_id INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    event_level TEXT NOT NULL,
    event_data TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (record_stream_id) REFERENCES record_streams(id)
);

CREATE TABLE IF NOT EXISTS room_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    room_id TEXT NOT NULL,
    room_type TEXT NOT NULL,
    event_type TEXT NOT NULL,
    user_id TEXT,
    user_name TEXT,
    description TEXT,
    metadata TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_room_events_room ON room_events(room_id, room_type);
CREATE INDEX IF NOT EXISTS idx_room_events_type ON room_events(event_type);
CREATE INDEX IF NOT EXISTS idx_room_events_time ON room_events(created_at);

CREATE TABLE IF NOT EXISTS user_room_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    room_id TEXT NOT NULL,
    room_type TEXT NOT NULL,
    room_title TEXT,
    role TEXT NOT NULL,
    joined_at TEXT NOT NULL,
    left_at TEXT,
    duration_seconds INTEGER
);
CREATE INDEX IF NOT EXISTS idx_user_room_user ON user_room_history(user_id);
CREATE INDEX IF NOT EXISTS idx_user_room_room ON user_room_history(room_id);

CREATE TABLE IF NOT EXISTS live_rooms (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT,
    cover TEXT,
    host_id TEXT NOT NULL,
    host_name TEXT NOT NULL,
    host_avatar TEXT,
    status TEXT NOT NULL DEFAULT 'Preparing',
    audience_count INTEGER NOT NULL DEFAULT 0,
    total_viewers INTEGER NOT NULL DEFAULT 0,
    like_count INTEGER NOT NULL DEFAULT 0,
    gift_value INTEGER NOT NULL DEFAULT 0,
    stream_id TEXT NOT NULL,
    stream_key TEXT NOT NULL DEFAULT '',
    allow_anonymous INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    started_at TEXT,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_live_rooms_host ON live_rooms(host_id);
CREATE INDEX IF NOT EXISTS idx_live_rooms_status ON live_rooms(status);
CREATE INDEX IF NOT EXISTS idx_live_rooms_created ON live_rooms(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_live_rooms_deleted ON live_rooms(deleted_at);

CREATE TABLE IF NOT EXISTS onvif_devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ip TEXT NOT NULL UNIQUE,
    port INTEGER NOT NULL DEFAULT 80,
    username TEXT,
    password TEXT,
    name TEXT,
    manufacturer TEXT,
    model TEXT,
    firmware_version TEXT,
    serial_number TEXT,
    hardware_id TEXT,
    profiles_json TEXT,
    primary_stream_uri TEXT,
    last_discovered TEXT,
    last_connected TEXT,
    status TEXT NOT NULL DEFAULT 'unknown',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_onvif_devices_ip ON onvif_devices(ip);
CREATE INDEX IF NOT EXISTS idx_onvif_devices_status ON onvif_devices(status);

CREATE TABLE IF NOT EXISTS robots (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    room_id TEXT NOT NULL,
    remote_url TEXT NOT NULL,
    proxy_type TEXT NOT NULL DEFAULT 'rtmp',
    pull_on_start INTEGER NOT NULL DEFAULT 0,
    audio_enabled INTEGER NOT NULL DEFAULT 1,
    stop_on_idle INTEGER NOT NULL DEFAULT 0,
    description TEXT DEFAULT '',
    proxy_id INTEGER,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_robots_room_id ON robots(room_id);
CREATE INDEX IF NOT EXISTS idx_robots_deleted_at ON robots(deleted_at);

CREATE TABLE IF NOT EXISTS gifts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    icon TEXT NOT NULL DEFAULT '',
    price INTEGER NOT NULL DEFAULT 0,
    category TEXT NOT NULL DEFAULT 'common',
    resource_type TEXT NOT NULL DEFAULT 'emoji',
    thumbnail_url TEXT,
    resource_url TEXT,
    animation TEXT,
    is_combo INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    description TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_gifts_category ON gifts(category);
CREATE INDEX IF NOT EXISTS idx_gifts_deleted_at ON gifts(deleted_at);

CREATE TABLE IF NOT EXISTS report_leave_rooms (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    room_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    start_time INTEGER NOT NULL,
    end_time INTEGER NOT NULL DEFAULT 0,
    joining_duration INTEGER NOT NULL DEFAULT 0,
    end_ret INTEGER NOT NULL DEFAULT 0,
    data TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_report_leave_room_id ON report_leave_rooms(room_id);
CREATE INDEX IF NOT EXISTS idx_report_leave_user_id ON report_leave_rooms(user_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_report_leave_dedup ON report_leave_rooms(room_id, user_id, start_time);

CREATE TABLE IF NOT EXISTS report_heartbeats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    room_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    sdk_version TEXT NOT NULL DEFAULT '',
    terminal_type INTEGER NOT NULL DEFAULT 0,
    device_name TEXT NOT NULL DEFAULT '',
    os_version TEXT NOT NULL DEFAULT '',
    network_type INTEGER NOT NULL DEFAULT 0,
    up_rtt INTEGER NOT NULL DEFAULT 0,
    up_bitrate INTEGER NOT NULL DEFAULT 0,
    up_lost INTEGER NOT NULL DEFAULT 0,
    up_has_audio INTEGER NOT NULL DEFAULT 0,
    up_has_video INTEGER NOT NULL DEFAULT 0,
    up_audio_bitrate INTEGER NOT NULL DEFAULT 0,
    up_audio_sample_rate INTEGER NOT NULL DEFAULT 0,
    up_audio_channels INTEGER NOT NULL DEFAULT 0,
    up_audio_codec TEXT NOT NULL DEFAULT '',
    up_audio_volume INTEGER NOT NULL DEFAULT 0,
    up_video_bitrate INTEGER NOT NULL DEFAULT 0,
    up_video_fps REAL NOT NULL DEFAULT 0,
    up_video_width INTEGER NOT NULL DEFAULT 0,
    up_video_height INTEGER NOT NULL DEFAULT 0,
    up_video_codec TEXT NOT NULL DEFAULT '',
    up_video_frames_processed INTEGER NOT NULL DEFAULT 0,
    up_video_frames_dropped INTEGER NOT NULL DEFAULT 0,
    up_video_freeze_count INTEGER NOT NULL DEFAULT 0,
    up_video_freeze_duration_ms INTEGER NOT NULL DEFAULT 0,
    up_sub_video_bitrate INTEGER NOT NULL DEFAULT 0,
    up_sub_video_fps REAL NOT NULL DEFAULT 0,
    up_sub_video_width INTEGER NOT NULL DEFAULT 0,
    up_sub_video_height INTEGER NOT NULL DEFAULT 0,
    up_sub_video_codec TEXT NOT NULL DEFAULT '',
    up_sub_video_frames_processed INTEGER NOT NULL DEFAULT 0,
    up_sub_video_frames_dropped INTEGER NOT NULL DEFAULT 0,
    up_sub_video_freeze_count INTEGER NOT NULL DEFAULT 0,
    up_sub_video_freeze_duration_ms INTEGER NOT NULL DEFAULT 0,
    acc_ip TEXT NOT NULL DEFAULT '',
    client_ip TEXT NOT NULL DEFAULT '',
    bytes_sent INTEGER NOT NULL DEFAULT 0,
    bytes_received INTEGER NOT NULL DEFAULT 0,
    events_json TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_report_hb_room_id ON report_heartbeats(room_id);
CREATE INDEX IF NOT EXISTS idx_report_hb_user_id ON report_heartbeats(user_id);
CREATE INDEX IF NOT EXISTS idx_report_hb_ts ON report_heartbeats(timestamp_ms);

CREATE TABLE IF NOT EXISTS report_heartbeat_downstream (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    heartbeat_id INTEGER NOT NULL,
    remote_user_id TEXT NOT NULL,
    rtt INTEGER NOT NULL DEFAULT 0,
    bitrate INTEGER NOT NULL DEFAULT 0,
    lost INTEGER NOT NULL DEFAULT 0,
    has_audio INTEGER NOT NULL DEFAULT 0,
    has_video INTEGER NOT NULL DEFAULT 0,
    audio_bitrate INTEGER NOT NULL DEFAULT 0,
    audio_sample_rate INTEGER NOT NULL DEFAULT 0,
    audio_channels INTEGER NOT NULL DEFAULT 0,
    audio_codec TEXT NOT NULL DEFAULT '',
    audio_volume INTEGER NOT NULL DEFAULT 0,
    video_bitrate INTEGER NOT NULL DEFAULT 0,
    video_fps REAL NOT NULL DEFAULT 0,
    video_width INTEGER NOT NULL DEFAULT 0,
    video_height INTEGER NOT NULL DEFAULT 0,
    video_codec TEXT NOT NULL DEFAULT '',
    video_frames_processed INTEGER NOT NULL DEFAULT 0,
    video_frames_dropped INTEGER NOT NULL DEFAULT 0,
    video_freeze_count INTEGER NOT NULL DEFAULT 0,
    video_freeze_duration_ms INTEGER NOT NULL DEFAULT 0,
    sub_video_bitrate INTEGER NOT NULL DEFAULT 0,
    sub_video_fps REAL NOT NULL DEFAULT 0,
    sub_video_width INTEGER NOT NULL DEFAULT 0,
    sub_video_height INTEGER NOT NULL DEFAULT 0,
    sub_video_codec TEXT NOT NULL DEFAULT '',
    sub_video_frames_processed INTEGER NOT NULL DEFAULT 0,
    sub_video_frames_dropped INTEGER NOT NULL DEFAULT 0,
    sub_video_freeze_count INTEGER NOT NULL DEFAULT 0,
    sub_video_freeze_duration_ms INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (heartbeat_id) REFERENCES report_heartbeats(id)
);
CREATE INDEX IF NOT EXISTS idx_report_hb_ds_hb_id ON report_heartbeat_downstream(heartbeat_id);

CREATE TABLE IF NOT EXISTS report_kv (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key INTEGER NOT NULL,
    sub_key INTEGER,
    value INTEGER NOT NULL,
    cost_ms INTEGER,
    timestamp_ms INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_report_kv_key ON report_kv(key);
CREATE INDEX IF NOT EXISTS idx_report_kv_ts ON report_kv(timestamp_ms);

CREATE TABLE IF NOT EXISTS report_room_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL UNIQUE,
    room_id TEXT NOT NULL,
    room_type TEXT NOT NULL DEFAULT 'basic',
    started_at INTEGER NOT NULL,
    ended_at INTEGER NOT NULL DEFAULT 0,
    peak_users INTEGER NOT NULL DEFAULT 0,
    total_users INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_report_session_room_id ON report_room_sessions(room_id);
CREATE INDEX IF NOT EXISTS idx_report_session_started ON report_room_sessions(started_at);
CREATE INDEX IF NOT EXISTS idx_report_session_ended ON report_room_sessions(ended_at);
CREATE INDEX IF NOT EXISTS idx_report_session_room_type ON report_room_sessions(room_type);

CREATE TABLE IF NOT EXISTS report_live_daily_stats (
    date_key TEXT PRIMARY KEY,
    live_sessions INTEGER NOT NULL DEFAULT 0,
    unique_rooms INTEGER NOT NULL DEFAULT 0,
    total_users INTEGER NOT NULL DEFAULT 0,
    peak_users INTEGER NOT NULL DEFAULT 0,
    total_live_duration_ms INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS report_live_daily_room_seen (
    date_key TEXT NOT NULL,
    room_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (date_key, room_id)
);
CREATE INDEX IF NOT EXISTS idx_report_live_daily_stats_date ON report_live_daily_stats(date_key);
CREATE INDEX IF NOT EXISTS idx_report_live_daily_seen_date ON report_live_daily_room_seen(date_key);

CREATE TABLE IF NOT EXISTS room_mutes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    room_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    user_name TEXT DEFAULT '',
    reason TEXT DEFAULT '',
    muted_by TEXT NOT NULL,
    duration_secs INTEGER DEFAULT 0,
    expires_at TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    revoked_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_room_mutes_room_user ON room_mutes(room_id, user_id) WHERE revoked_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_room_mutes_room_id ON room_mutes(room_id);
CREATE INDEX IF NOT EXISTS idx_room_mutes_user_id ON room_mutes(user_id);

CREATE TABLE IF NOT EXISTS room_bans (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    room_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    user_name TEXT DEFAULT '',
    reason TEXT DEFAULT '',
    banned_by TEXT NOT NULL,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    revoked_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_room_bans_room_user ON room_bans(room_id, user_id) WHERE revoked_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_room_bans_room_id ON room_bans(room_id);
CREATE INDEX IF NOT EXISTS idx_room_bans_user_id ON room_bans(user_id);

CREATE TABLE IF NOT EXISTS cs_sessions (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL DEFAULT '',
    customer_id TEXT NOT NULL,
    customer_name TEXT NOT NULL DEFAULT '',
    agent_id TEXT,
    agent_name TEXT,
    status TEXT NOT NULL DEFAULT 'Waiting',
    duration_secs INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    started_at TEXT,
    ended_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_cs_sessions_status ON cs_sessions(status);
CREATE INDEX IF NOT EXISTS idx_cs_sessions_created_at ON cs_sessions(created_at);

CREATE TABLE IF NOT EXISTS gb28181_devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL DEFAULT '',
    manufacturer TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    firmware TEXT NOT NULL DEFAULT '',
    ip TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL DEFAULT 5060,
    call_id TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'registering',
    registered_at TEXT NOT NULL,
    last_heartbeat TEXT NOT NULL,
    channels_json TEXT,
    media_transport TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_gb28181_devices_device_id ON gb28181_devices(device_id);
CREATE INDEX IF NOT EXISTS idx_gb28181_devices_status ON gb28181_devices(status);
CREATE INDEX IF NOT EXISTS idx_gb28181_devices_ip ON gb28181_devices(ip);
)SQL";

// Demo content. The credentials are bound as parameters, so the script text (and its
// recorded checksum) never holds a secret and does not change with them.
constexpr std::string_view kSeedSql = R"SQL(
INSERT OR IGNORE INTO users (username, password, role, created_at, updated_at)
VALUES ('admin', :admin_password_hash, 'admin', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);
INSERT OR IGNORE INTO users (username, password, role, created_at, updated_at)
VALUES ('test', :admin_password_hash, 'user', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT OR IGNORE INTO app_users (user_id, username, nickname, avatar, email, status, created_at, updated_at) VALUES
('user_001', '林晓月', '晓月的直播间', 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_001', 'user_001@example.com', 'active', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
('user_002', '陈远山', '远山看世界', 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_002', 'user_002@example.com', 'active', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
('user_003', '王一鸣', '一鸣游戏台', 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_003', 'user_003@example.com', 'active', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
('user_004', '赵小厨', '小厨美食坊', 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_004', 'user_004@example.com', 'active', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
('user_005', '测试用户1', '测试账号1', 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_005', 'user_005@example.com', 'active', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
('user_006', '测试用户2', '测试账号2', 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_006', 'user_006@example.com', 'active', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
('user_007', '测试用户3', '测试账号3', 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_007', 'user_007@example.com', 'active', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
('user_008', '测试用户4', '测试账号4', 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_008', 'user_008@example.com', 'active', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT OR IGNORE INTO live_rooms (id, title, description, cover, host_id, host_name, host_avatar, status,
    audience_count, total_viewers, like_count, gift_value, stream_id, stream_key, allow_anonymous, created_at, updated_at) VALUES
('100001', '欢迎来到我的直播间', '每天晚上8点准时开播', 'https://picsum.photos/seed/room100001/400/225', 'user_001', '林晓月',
 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_001', 'Preparing', 0, 0, 0, 0, 'live/100001', :stream_key_100001, 1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
('100002', '户外直播 - 美丽的风景', '带大家一起看风景', 'https://picsum.photos/seed/room100002/400/225', 'user_002', '陈远山',
 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_002', 'Preparing', 0, 0, 0, 0, 'live/100002', :stream_key_100002, 1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
('100003', '游戏直播 - 峡谷竞技', '钻石段位上分中', 'https://picsum.photos/seed/room100003/400/225', 'user_003', '王一鸣',
 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_003', 'Preparing', 0, 0, 0, 0, 'live/100003', :stream_key_100003, 1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
('100004', '美食直播 - 教你做菜', '今天教大家做红烧肉', 'https://picsum.photos/seed/room100004/400/225', 'user_004', '赵小厨',
 'https://api.dicebear.com/7.x/avataaars/svg?seed=user_004', 'Preparing', 0, 0, 0, 0, 'live/100004', :stream_key_100004, 1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT OR IGNORE INTO robots (id, name, room_id, remote_url, proxy_type, pull_on_start, audio_enabled, stop_on_idle, created_at, updated_at) VALUES
('robot_001', '测试机器人1', '100001', 'rtmp://127.0.0.1:1935/live/test', 'rtmp', 0, 1, 0, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
('robot_002', '测试机器人2', '100002', 'rtsp://127.0.0.1:8554/live/test', 'rtsp', 0, 1, 0, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);
)SQL";

// Tables and starting rows share this script, and both parts can be run again. INSERT OR IGNORE
// skips a row whose category_code or config_key is already taken, so edited settings survive: if
// system.cache.ttl was changed from 300 to 600, a second run leaves 600. For the same reason a new
// value written here reaches only databases that lack the key. A row with deleted_at set still
// holds its key and is not revived, while a row that was really deleted comes back. The columns
// the inserts leave out take their defaults: environment 'default', status 1, version 1.
constexpr std::string_view kConfigStoreSql = R"SQL(
CREATE TABLE IF NOT EXISTS config_categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    category_code VARCHAR(64) NOT NULL UNIQUE,
    category_name VARCHAR(128) NOT NULL,
    description TEXT,
    icon VARCHAR(64),
    sort_order INTEGER DEFAULT 0,
    parent_id INTEGER,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO config_categories (category_code, category_name, description, sort_order) VALUES
('system', '系统配置', '数据库、缓存、日志等系统级配置', 1),
('business', '业务配置', '业务参数、业务规则等业务级配置', 2),
('feature', '功能开关', '特性开关、灰度配置、A/B测试', 3),
('thirdparty', '第三方服务', 'API配置、限流、熔断配置', 4),
('notification', '通知告警', '邮件、短信、Webhook配置', 5);

CREATE TABLE IF NOT EXISTS config_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    config_key VARCHAR(128) NOT NULL UNIQUE,
    config_name VARCHAR(256) NOT NULL,
    category VARCHAR(64) NOT NULL,
    app_module VARCHAR(64),
    environment VARCHAR(32) DEFAULT 'default',
    value_type VARCHAR(32) NOT NULL,
    config_value TEXT NOT NULL,
    default_value TEXT,
    description TEXT,
    is_encrypted INTEGER DEFAULT 0,
    is_sensitive INTEGER DEFAULT 0,
    require_approval INTEGER DEFAULT 0,
    tags TEXT,
    status INTEGER DEFAULT 1,
    version INTEGER DEFAULT 1,
    created_by VARCHAR(64),
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_by VARCHAR(64),
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_config_category ON config_items(category);
CREATE INDEX IF NOT EXISTS idx_config_env ON config_items(environment);
CREATE INDEX IF NOT EXISTS idx_config_module ON config_items(app_module);
CREATE INDEX IF NOT EXISTS idx_config_status ON config_items(status);
CREATE INDEX IF NOT EXISTS idx_config_key_lookup ON config_items(config_key, environment, status);
CREATE INDEX IF NOT EXISTS idx_config_updated_at ON config_items(updated_at);

CREATE TABLE IF NOT EXISTS config_versions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    config_id INTEGER NOT NULL,
    version INTEGER NOT NULL,
    config_value TEXT,
    change_reason VARCHAR(512),
    change_type VARCHAR(32) NOT NULL,
    created_by VARCHAR(64),
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    client_ip VARCHAR(64),
    FOREIGN KEY (config_id) REFERENCES config_items(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_version_config_id ON config_versions(config_id);
CREATE INDEX IF NOT EXISTS idx_version_created_at ON config_versions(created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_version_config_version ON config_versions(config_id, version);

CREATE TABLE IF NOT EXISTS config_audit_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    config_id INTEGER,
    config_key VARCHAR(128),
    operation VARCHAR(32) NOT NULL,
    old_value TEXT,
    new_value TEXT,
    operator VARCHAR(64),
    operation_time TEXT DEFAULT CURRENT_TIMESTAMP,
    client_ip VARCHAR(64),
    user_agent VARCHAR(512),
    result INTEGER DEFAULT 1,
    error_msg TEXT,
    request_id VARCHAR(64)
);
CREATE INDEX IF NOT EXISTS idx_audit_config_id ON config_audit_logs(config_id);
CREATE INDEX IF NOT EXISTS idx_audit_operator ON config_audit_logs(operator);
CREATE INDEX IF NOT EXISTS idx_audit_time ON config_audit_logs(operation_time);
CREATE INDEX IF NOT EXISTS idx_audit_operation ON config_audit_logs(operation);

CREATE TABLE IF NOT EXISTS config_node_status (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    config_id INTEGER NOT NULL,
    node_id VARCHAR(128) NOT NULL,
    node_name VARCHAR(256),
    version INTEGER,
    status VARCHAR(32),
    applied_at TEXT,
    error_msg TEXT,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (config_id, node_id)
);
CREATE INDEX IF NOT EXISTS idx_node_status_config ON config_node_status(config_id);
CREATE INDEX IF NOT EXISTS idx_node_status_node ON config_node_status(node_id);

INSERT OR IGNORE INTO config_items (config_key, config_name, category, value_type, config_value, description, is_sensitive, tags) VALUES
('system.log.level', '日志级别', 'system', 'STRING', 'info', '系统日志输出级别', 0, '["日志", "系统"]'),
('system.log.max_size', '日志最大大小', 'system', 'NUMBER', '100', '单个日志文件最大大小(MB)', 0, '["日志", "系统"]'),
('system.cache.ttl', '缓存TTL', 'system', 'NUMBER', '300', '配置缓存默认过期时间(秒)', 0, '["缓存", "系统"]'),
('system.db.pool.max', '数据库连接池最大值', 'system', 'NUMBER', '20', '数据库连接池最大连接数', 0, '["数据库", "系统"]'),
('system.db.pool.min', '数据库连接池最小值', 'system', 'NUMBER', '5', '数据库连接池最小连接数', 0, '["数据库", "系统"]');
INSERT OR IGNORE INTO config_items (config_key, config_name, category, value_type, config_value, description, is_sensitive, tags) VALUES
('business.order.timeout', '订单超时时间', 'business', 'NUMBER', '24', '订单自动取消的超时时间（小时）', 0, '["订单", "业务"]'),
('business.retry.max_attempts', '最大重试次数', 'business', 'NUMBER', '3', '操作失败后的最大重试次数', 0, '["重试", "业务"]'),
('business.rate_limit.enabled', '限流开关', 'business', 'BOOLEAN', 'true', '是否启用接口限流', 0, '["限流", "业务"]');
INSERT OR IGNORE INTO config_items (config_key, config_name, category, value_type, config_value, description, is_sensitive, tags) VALUES
('feature.new_ui.enabled', '新UI功能开关', 'feature', 'BOOLEAN', 'false', '是否启用新版UI界面', 0, '["UI", "功能开关"]'),
('feature.beta.feature_a', 'Beta功能A', 'feature', 'BOOLEAN', 'false', 'Beta测试功能A开关', 0, '["Beta", "功能开关"]');
)SQL";

}  // namespace

// Names the tables that kInitSql creates, in the order of the script. Nothing derives the list
// from the SQL, so a table added to or dropped from the script needs the same change here;
// otherwise code that walks the list would miss a table or ask for one that does not exist. The
// names tell nothing about columns: a record_streams table that has not had the later ALTER steps
// looks the same through this list as one that has. The seed step adds rows but no table, so it
// has no part here.
const std::vector<std::string_view>& main_schema_tables() {
  // Several of these tables carry a uniqueness rule that writers must respect. In room_mutes and
  // room_bans the unique index covers only rows whose revoked_at is NULL: while ('100001',
  // 'user_005') has an active ban, a second insert for the pair fails until the first is revoked,
  // yet revoked rows may pile up freely. A mute past its expires_at still fills the slot, since
  // the index does not look at the time. report_leave_rooms takes one row per room, user and
  // start_time. In users and app_users the unique name or id stays taken even after deleted_at is
  // set.
  static const std::vector<std::string_view> t = {
      "users", "app_users", "pull_proxy_configs", "push_proxy_configs", "stream_aliases", "alarm_info",
      "record_streams", "event_record_streams", "room_events", "user_room_history", "live_rooms",
      "onvif_devices", "robots", "gifts", "report_leave_rooms", "report_heartbeats",
      "report_heartbeat_downstream", "report_kv", "report_room_sessions", "report_live_daily_stats",
      "report_live_daily_room_seen", "room_mutes", "room_bans", "cs_sessions", "gb28181_devices"};
  // The caller gets a reference to the one shared vector, built on the first call; since C++11
  // that first build is thread-safe, and later concurrent reads need no lock because the vector is
  // const. The views point at string literals, so a copied entry stays valid for the whole run.
  // The spelling matches the CREATE statements letter for letter, which matters when an entry is
  // compared with the name column of sqlite_master, where text comparison is case-sensitive by
  // default.
  return t;
}

// Names the tables of kConfigStoreSql, again in script order and kept in step by hand. They stand
// apart from main_schema_tables because no step in database_migrations creates them: a database
// that has been through all the migrations may still have none of these five, and one that has
// only had the configuration script has none of the main ones. Finding one set present therefore
// says nothing about the other, and a new configuration table belongs in this list and not in the
// main one.
const std::vector<std::string_view>& config_store_tables() {
  // The tables hang together through config_items.id. A config_versions row refers to it with ON
  // DELETE CASCADE, which SQLite carries out only on connections where foreign_keys is switched
  // on, and the script does not switch it on. The unique pair of config_id and version means a
  // second row for version 3 of one item is refused. config_audit_logs and config_node_status hold
  // config_id without a foreign key, so their rows outlive a deleted item; the audit row also has
  // its own config_key column. The category of an item is plain text that matches a category_code
  // by convention, and the database does not check it.
  static const std::vector<std::string_view> t = {"config_categories", "config_items", "config_versions",
                                                  "config_audit_logs", "config_node_status"};
  // As with the main list, this is one const vector that lives until static objects are destroyed
  // at exit, so callers may keep the reference but should not use it from destructors that run
  // after that point. The order puts config_items ahead of config_versions, which refers to it.
  // Code that empties or drops these tables with foreign keys enforced should walk the list
  // backwards, so that the version rows go before the items they point to.
  return t;
}

// The steps build on one another, so their order matters: the seed inserts into tables that init
// creates, and both ALTER steps need record_streams to exist. A new database goes through the same
// four steps as an old one, with init giving the early shape and the ALTERs bringing it up to
// date. A schema change therefore goes in as a new entry at the end with its own version. Editing
// the text of an existing entry changes its checksum and does nothing for databases that have
// already run it.
const std::vector<Migration>& database_migrations() {
  // Only the seed text has named parameters: :admin_password_hash, which fills both user rows, and
  // one stream key for each of the four rooms, from :stream_key_100001 to :stream_key_100004.
  // Whoever runs that step has to bind them by name for each statement that uses them. SQLite
  // treats an unbound parameter as NULL, and because password and stream_key are NOT NULL, INSERT
  // OR IGNORE would then drop the row without an error. The same clause leaves an existing 'admin'
  // row alone, so binding another hash later does not change its password.
  static const std::vector<Migration> m = {
      Migration{kInitMigrationVersion, "init", std::string(kInitSql), true},
      Migration{kSeedMigrationVersion, "seed data", std::string(kSeedSql), true},
      Migration{kRecordingSizeMigrationVersion, "recording file size",
                "ALTER TABLE record_streams ADD COLUMN file_size INTEGER DEFAULT 0;", true},
      Migration{kRecordingStatusMigrationVersion, "recording status",
                "ALTER TABLE record_streams ADD COLUMN status TEXT NOT NULL DEFAULT 'completed';\n"
                "ALTER TABLE record_streams ADD COLUMN error TEXT;",
                true},
  };
  // With all the steps applied, record_streams has 18 columns: the 15 from init, then file_size,
  // status and error, since ADD COLUMN appends at the end. Code that reads SELECT * by position
  // finds file_size at index 15, counted from zero. Rows that were there before read as file_size
  // 0, status 'completed' and error NULL; SQLite demands a non-null default for a NOT NULL column
  // added this way. ADD COLUMN has no IF NOT EXISTS form, so unlike the first two scripts these
  // steps fail when run twice, and each must be applied exactly once.
  return m;
}

// Gives out the text without a version or a name, unlike the migrations, and it has no parameters
// to bind. It holds many statements, while sqlite3_prepare_v2 compiles just the first one and
// reports where the rest begins, so the runner has to loop over that tail or use sqlite3_exec. The
// script opens no transaction itself: if a statement fails halfway, the earlier ones stay in force
// unless the caller wrapped the run in one. Running it again then fills in what is absent. The
// view refers to a literal, so it never dangles.
std::string_view config_store_script() { return kConfigStoreSql; }

}  // namespace ostrivel::db
