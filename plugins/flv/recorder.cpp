#include "flv/recorder.hpp"

#include <filesystem>

#include <fmt/core.h>

#include "base/log.hpp"

namespace plugin_flv {
namespace {

namespace fs = std::filesystem;
const ostrivel::Logger log{"plugin_flv::recorder"};

void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string duration_text(const ostrivel::codec::Duration& d) {
  const auto ns = d.as_nanos();
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

}  // namespace

std::string safe_stream_name(std::string_view stream_path) {
  std::string out(stream_path);
  for (auto& c : out)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return out;
}

std::string recording_file_name(std::string_view stream_path, const std::tm& t) {
  return fmt::format("{}_{:04}{:02}{:02}_{:02}{:02}{:02}.flv", safe_stream_name(stream_path), t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::pair<std::string, std::string> split_app_stream(std::string_view path) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return {"live", std::string(path)};
  std::string_view rest = path.substr(slash + 1);
  return {std::string(path.substr(0, slash)), std::string(rest.substr(0, rest.find('/')))};
}

FlvRecorder::FlvRecorder(FlvRecorderConfig config, std::string stream_path)
    : config_(std::move(config)),
      stream_path_(std::move(stream_path)),
      file_(config_.buffer_size),
      index_(64 * 1024) {}

Result<void, RecorderError> FlvRecorder::start(bool has_audio, bool has_video) {
  if (state_ == RecorderState::Recording) return {};
  std::error_code ec;
  const fs::path dir(config_.output_dir);
  fs::create_directories(dir, ec);
  if (ec) return Err{RecorderError::io(fmt::format("cannot create {}: {}", dir.string(), ec.message()))};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string name = recording_file_name(stream_path_, local);
  // The name is a single component by construction; this keeps it so if that ever changes.
  if (fs::path(name).has_parent_path() || name == "." || name == "..")
    return Err{RecorderError::io("invalid recording file name")};
  // Two recordings started within one second get the same name: the later one takes the next
  // free "-N" suffix instead of truncating the earlier one's file.
  const std::string stem = name.substr(0, name.size() - 4);
  std::string file_path;
  for (int n = 0;; ++n) {
    if (n == 10000) return Err{RecorderError::io(fmt::format("cannot create {}: no free file name", name))};
    const std::string candidate = n == 0 ? name : fmt::format("{}-{}.flv", stem, n);
    file_path = (dir / candidate).string();
    auto e = file_.open_new(file_path);
    if (!e) break;
    if (e != std::errc::file_exists)
      return Err{RecorderError::io(fmt::format("cannot create {}: {}", file_path, e.message()))};
  }
  writer_state_ = FlvWriterState{false, has_audio, has_video};
  const std::string header = flv_write_header(writer_state_);
  if (auto e = file_.write(header); e || (e = file_.flush())) {
    (void)file_.close();
    return Err{RecorderError::io(fmt::format("cannot write {}: {}", file_path, e.message()))};
  }
  file_path_ = file_path;
  start_time_ = unix_now();
  last_flush_ = std::chrono::steady_clock::now();
  state_ = RecorderState::Recording;
  video_frames_ = audio_frames_ = 0;
  bytes_written_ = header.size();
  tag_index_ = 0;
  index_entries_ = 0;
  first_ts_.reset();
  last_ts_ = 0;
  index_path_ = file_path + ".index";
  if (auto e = index_.open(index_path_)) {
    log.warn("Failed to create index file: {}, recording will continue without index", e.message());
    index_ok_ = false;
    index_path_.clear();
  } else {
    index_ok_ = true;
    log.debug("Created index file: {}", index_path_);
  }
  log.info("Started recording: {}", file_path_);
  return {};
}

std::error_code FlvRecorder::maybe_flush() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_flush_ < config_.flush_interval) return {};
  last_flush_ = now;
  if (index_ok_)
    if (auto e = index_.flush()) log.warn("Failed to flush index file: {}", e.message());
  // The buffered tags are lost when this fails (a full disk): going on would leave a hole in
  // the file, so the recording ends here.
  return file_.flush();
}

Result<void, RecorderError> FlvRecorder::write_tag(const std::string& tag, std::uint32_t ts, std::uint8_t flags) {
  if (auto e = file_.write(tag)) return Err{RecorderError::io(fmt::format("cannot write {}: {}", file_path_, e.message()))};
  const std::uint64_t offset = bytes_written_;
  bytes_written_ += tag.size();
  if (index_ok_) {
    std::string entry;
    entry.reserve(kIndexEntrySize);
    put_le64(entry, tag_index_);
    put_le64(entry, ts);
    put_le64(entry, offset);
    entry.push_back(static_cast<char>(flags));
    if (auto e = index_.write(entry)) {
      if (flags == kIndexAudio) log.warn("Failed to write audio index entry: {}", e.message());
      else log.warn("Failed to write index entry: {}", e.message());
    } else {
      ++index_entries_;
    }
  }
  ++tag_index_;
  if (!first_ts_) first_ts_ = ts;
  if (ts > last_ts_) last_ts_ = ts;
  if (auto e = maybe_flush())
    return Err{RecorderError::io(fmt::format("cannot flush {}: {}", file_path_, e.message()))};
  return {};
}

Result<void, RecorderError> FlvRecorder::write_video(std::uint32_t ts, std::int32_t composition_ms, bool keyframe,
                                                     bool sequence_header, std::string_view data, FlvVideoCodec codec) {
  if (state_ != RecorderState::Recording) return {};
  if (data.size() > kMaxTagPayload) {
    log.warn("Skipping a video frame of {} bytes: too large for an FLV tag", data.size());
    return {};
  }
  const std::string tag = flv_write_video_tag(writer_state_, ts, keyframe, sequence_header, composition_ms, data, codec);
  auto r = write_tag(tag, ts, static_cast<std::uint8_t>(kIndexVideo | (keyframe ? kIndexKeyframe : 0)));
  if (r) ++video_frames_;
  return r;
}

Result<void, RecorderError> FlvRecorder::write_audio(std::uint32_t ts, bool sequence_header, std::string_view data,
                                                     std::uint8_t sound_format, bool stereo) {
  if (state_ != RecorderState::Recording) return {};
  if (data.size() > kMaxTagPayload) {
    log.warn("Skipping an audio frame of {} bytes: too large for an FLV tag", data.size());
    return {};
  }
  const std::string tag = flv_write_audio_tag(writer_state_, ts, sequence_header, data, sound_format, stereo);
  auto r = write_tag(tag, ts, kIndexAudio);
  if (r) ++audio_frames_;
  return r;
}

void FlvRecorder::pause() {
  if (state_ == RecorderState::Recording) state_ = RecorderState::Paused;
}

void FlvRecorder::resume() {
  if (state_ == RecorderState::Paused) state_ = RecorderState::Recording;
}

Result<RecordingResult, RecorderError> FlvRecorder::finish() {
  if (state_ != RecorderState::Recording && state_ != RecorderState::Paused) return Err{RecorderError::not_recording()};
  state_ = RecorderState::Stopping;
  if (file_path_.empty()) return Err{RecorderError::not_recording()};
  if (auto e = file_.close()) return Err{RecorderError::io(fmt::format("cannot write {}: {}", file_path_, e.message()))};
  if (index_ok_) {
    if (auto e = index_.close()) {
      log.warn("Failed to flush index file: {}", e.message());
    } else {
      log.info("Index file written: {} ({} entries)", index_path_, index_entries_);
    }
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_path_, ec);
  if (ec) return Err{RecorderError::io(fmt::format("cannot read the size of {}: {}", file_path_, ec.message()))};
  RecordingResult r;
  r.stream_path = stream_path_;
  std::tie(r.app, r.stream) = split_app_stream(stream_path_);
  r.file_path = file_path_;
  r.index_path = index_ok_ ? index_path_ : std::string();
  r.duration = first_ts_ ? ostrivel::codec::Duration::from_millis(last_ts_ - *first_ts_) : ostrivel::codec::Duration{};
  r.start_time = start_time_;
  r.end_time = unix_now();
  r.video_frames = video_frames_;
  r.audio_frames = audio_frames_;
  r.file_size = size;
  state_ = RecorderState::Stopped;
  writer_state_.header_written = false;
  log.info("Stopped recording: {}, duration: {}", file_path_, duration_text(r.duration));
  return r;
}

}  // namespace plugin_flv
