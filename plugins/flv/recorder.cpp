/*
 * Writes a stream into an FLV file, with a side index that locates the tags in it. RecorderSender
 * puts commands into a bounded queue; run takes them off one by one and handle applies them, so
 * the file has a single user while that loop runs. start must succeed before frames are written,
 * and finish closes the file and builds the result. A failed write or flush of the media file ends
 * the recording, while a failing index is logged and tolerated.
 */
#include "flv/recorder.hpp"

#include <filesystem>

#include <fmt/core.h>

#include "base/async/select.hpp"
#include "base/log.hpp"

namespace plugin_flv {
namespace {

namespace fs = std::filesystem;
const ostrivel::Logger log{"plugin_flv::recorder"};

// Appends the low byte first, whatever the byte order of the host: 258 becomes 02 01 and six zero
// bytes.
void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Picks the largest unit that gives at least 1: 1,500,000 ns is below a second, so it prints as
// 1.5ms.
std::string duration_text(const ostrivel::codec::Duration& d) {
  const auto ns = d.as_nanos();
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

}  // namespace

// Makes a stream path usable as one file name component: live/cam becomes live_cam. Different
// paths can meet in one name, as live/cam and live_cam do; the suffix search in start keeps their
// files apart.
std::string safe_stream_name(std::string_view stream_path) {
  std::string out(stream_path);
  for (auto& c : out)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return out;
}

// std::tm counts years from 1900 and months from 0, hence the two corrections. start cuts the last
// four characters off to get the stem, so the extension must keep that length.
std::string recording_file_name(std::string_view stream_path, const std::tm& t) {
  return fmt::format("{}_{:04}{:02}{:02}_{:02}{:02}{:02}.flv", safe_stream_name(stream_path), t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// The first segment is the app and the second the stream: a/b/c gives a and b, and c is dropped. A
// path without a slash is taken as a stream of the app "live".
std::pair<std::string, std::string> split_app_stream(std::string_view path) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return {"live", std::string(path)};
  std::string_view rest = path.substr(slash + 1);
  return {std::string(path.substr(0, slash)), std::string(rest.substr(0, rest.find('/')))};
}

// file_ and index_ read config_, not the parameter, which has been moved from by then. Members are
// built in the order of their declaration, so config_ has to stay declared ahead of both.
FlvRecorder::FlvRecorder(FlvRecorderConfig config, std::string stream_path)
    : config_(std::move(config)),
      stream_path_(std::move(stream_path)),
      file_(config_.buffer_size, config_.write_fn),
      index_(64 * 1024, config_.write_fn) {}

namespace detail {

// Moves from c on success alone. On Full or Closed the caller still owns an intact command, which
// lets push offer the same one again.
CommandQueue::Push CommandQueue::try_push(RecorderCommand& c) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return Push::Closed;
    if (items_.size() >= capacity_) return Push::Full;
    items_.push_back(std::move(c));
  }
  // Signalled after the lock is released, so that the woken reader does not run straight into a
  // held mutex.
  readable_.notify_one();
  return Push::Ok;
}

// Waits for room instead of dropping. A wake-up is no promise of a free slot, since another sender
// may have taken it, so the loop tries again. False means that the command was not queued.
boost::asio::awaitable<bool> CommandQueue::push(RecorderCommand c) {
  for (;;) {
    const Push r = try_push(c);
    if (r != Push::Full) co_return r == Push::Ok;
    auto wait = writable_.notified();
    const bool woken = co_await std::move(wait);
    if (!woken) co_return false;
  }
}

// closed is set when the queue is empty and the senders are gone, both read under one lock.
// Commands queued before the senders left are therefore still handed out first.
std::optional<RecorderCommand> CommandQueue::try_pop(bool& closed) {
  std::optional<RecorderCommand> out;
  {
    std::lock_guard lock(mu_);
    closed = items_.empty() && senders_gone_;
    if (items_.empty()) return out;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
  }
  writable_.notify_one();
  return out;
}

// Gives an empty optional once the queue is closed and drained, or when the wait ends without a
// wake-up. run treats that as the end of the recording.
boost::asio::awaitable<std::optional<RecorderCommand>> CommandQueue::pop() {
  for (;;) {
    bool closed = false;
    auto next = try_pop(closed);
    if (next || closed) co_return std::move(next);
    auto wait = readable_.notified();
    const bool woken = co_await std::move(wait);
    if (!woken) co_return std::nullopt;
  }
}

// Leaves the queued commands in place. The signal is for a reader parked on an empty queue, which
// would otherwise wait for a command that cannot come.
void CommandQueue::close_sending() {
  {
    std::lock_guard lock(mu_);
    senders_gone_ = true;
  }
  readable_.notify_one();
}

void CommandQueue::close_receiving() {
  // Takes the unread commands out, so that they and their frame data are destroyed on return,
  // after the lock has been released.
  std::deque<RecorderCommand> dropped;
  {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    dropped.swap(items_);
  }
  // Every sender waiting now wakes; the permit catches one that is about to wait.
  writable_.notify_all();
  writable_.notify_one();
}

std::size_t CommandQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace detail

// False means that there is no queue behind this sender or that the recorder has stopped reading.
// The local copy of the queue pointer keeps the queue alive while the coroutine is suspended, even
// if the sender goes away.
boost::asio::awaitable<bool> RecorderSender::send(RecorderCommand c) const {
  if (!life_) co_return false;
  std::shared_ptr<detail::CommandQueue> queue = life_->queue;
  auto op = queue->push(std::move(c));
  const bool sent = co_await std::move(op);
  co_return sent;
}

// Does not wait: a full queue gives false just as a closed one does, and the command is lost.
bool RecorderSender::try_send(RecorderCommand c) const {
  return life_ && life_->queue->try_push(c) == detail::CommandQueue::Push::Ok;
}

// Recorder and sender share one queue. Copies of the sender share one Life, so the queue can tell
// when the last of them has gone. A recorder built without this function has no queue, and its run
// goes straight to finish.
std::pair<std::shared_ptr<FlvRecorder>, RecorderSender> FlvRecorder::create(FlvRecorderConfig config,
                                                                             std::string stream_path,
                                                                             ostrivel::async::CancellationToken cancel) {
  auto rec = std::make_shared<FlvRecorder>(std::move(config), std::move(stream_path));
  rec->commands_ = std::make_shared<detail::CommandQueue>(kRecorderCommandCapacity);
  rec->cancel_ = std::move(cancel);
  RecorderSender sender;
  sender.life_ = std::make_shared<RecorderSender::Life>(rec->commands_);
  return {std::move(rec), std::move(sender)};
}

// Applies one command and tells run how to go on. On a failure the error is kept in run_error_,
// which run reads once the loop is left.
FlvRecorder::Step FlvRecorder::handle(RecorderCommand& c) {
  namespace cmd = recorder_command;
  if (std::holds_alternative<cmd::Stop>(c)) return Step::End;
  if (std::holds_alternative<cmd::Pause>(c)) {
    pause();
  } else if (std::holds_alternative<cmd::Resume>(c)) {
    resume();
  } else if (auto* st = std::get_if<cmd::Start>(&c)) {
    // A Start for a recording that is already going is ignored, so the open file and its counters
    // stay as they are.
    if (state_ != RecorderState::Recording) {
      auto r = start(st->has_audio, st->has_video);
      if (!r) {
        log.error("Failed to start recording of stream {}: {}", stream_path_, r.error().text);
        run_error_ = r.error();
        return Step::StartFailed;
      }
    }
  } else if (auto* v = std::get_if<cmd::Video>(&c)) {
    auto r = write_video(v->timestamp, v->composition_time, v->is_keyframe, v->is_sequence_header, v->data.view(),
                         v->codec);
    if (!r) {
      run_error_ = r.error();
      return Step::WriteFailed;
    }
  } else if (auto* a = std::get_if<cmd::Audio>(&c)) {
    auto r = write_audio(a->timestamp, a->is_sequence_header, a->data.view(), a->sound_format, a->stereo);
    if (!r) {
      run_error_ = r.error();
      return Step::WriteFailed;
    }
  }
  return Step::Go;
}

// Races the cancel token against the queue. An empty result stands for cancellation as well as for
// a closed queue.
boost::asio::awaitable<std::optional<RecorderCommand>> FlvRecorder::next_command() {
  auto cancelled = cancel_.cancelled();
  auto popped = commands_->pop();
  auto either = ostrivel::async::first_of(std::move(cancelled), std::move(popped));
  auto next = co_await std::move(either);
  std::optional<RecorderCommand> out;
  // Cancellation wins even if a command was popped in the same moment; that command is dropped.
  if (next.index() == 1 && !cancel_.is_cancelled()) out = std::move(std::get<1>(next));
  co_return out;
}

// Handles commands until one ends the loop, then closes the file. The queue is closed when the
// locals are destroyed, after finish and before the awaiting code resumes, so a feeder blocked on
// a full queue is released and gets false.
boost::asio::awaitable<Result<RecordingResult, RecorderError>> FlvRecorder::run() {
  if (!commands_) co_return finish();
  // Senders learn that nothing reads their commands any more once the loop is left.
  struct CloseOnExit {
    std::shared_ptr<detail::CommandQueue> q;
    ~CloseOnExit() { q->close_receiving(); }
  } close_on_exit{commands_};
  Step step = Step::Go;
  while (step == Step::Go) {
    auto op = next_command();
    std::optional<RecorderCommand> c = co_await std::move(op);
    // None: cancelled, or every sender gone and nothing left.
    step = c ? handle(*c) : Step::End;
  }
  // No file was opened by a failed start, so there is nothing to finish. After a failed write,
  // finish still runs and returns a result that carries the error text.
  if (step == Step::StartFailed) co_return Err{*run_error_};
  std::optional<std::string> failure;
  if (step == Step::WriteFailed) {
    failure = run_error_->text;
    log.error("Recording of stream {} failed: {}", stream_path_, *failure);
  }
  co_return finish(std::move(failure));
}

// Opens a new file and writes the FLV header. The counters and the state change once the header is
// out, so a failure before that leaves the recorder in its former state. Calling it while
// recording does nothing and succeeds.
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
    // An existing file is the one error that another name can cure. The names tried are the plain
    // one and then -1 to -9999.
    if (e != std::errc::file_exists)
      return Err{RecorderError::io(fmt::format("cannot create {}: {}", file_path, e.message()))};
  }
  writer_state_ = FlvWriterState{false, has_audio, has_video};
  const std::string header = flv_write_header(writer_state_);
  // The flush runs if the write succeeded, and e holds whichever error came first. Flushing at
  // once makes a full disk show up here, as a failed start, and not at some later frame.
  if (auto e = file_.write(header); e || (e = file_.flush())) {
    (void)file_.close();
    return Err{RecorderError::io(fmt::format("cannot write {}: {}", file_path, e.message()))};
  }
  file_path_ = file_path;
  start_time_ = unix_now();
  last_flush_ = std::chrono::steady_clock::now();
  state_ = RecorderState::Recording;
  video_frames_ = audio_frames_ = media_frames_ = 0;
  // Offsets in the index count from the start of the file, so the first tag lies right behind the
  // header.
  bytes_written_ = header.size();
  tag_index_ = 0;
  index_entries_ = 0;
  first_ts_.reset();
  last_ts_ = 0;
  index_path_ = file_path + ".index";
  if (auto e = index_.open(index_path_)) {
    log.warn("Failed to create index file: {}, recording will continue without index", e.message());
    // From here on index_ok_ keeps the other methods away from index_, and the result reports an
    // empty index path.
    index_ok_ = false;
    index_path_.clear();
  } else {
    index_ok_ = true;
    log.debug("Created index file: {}", index_path_);
  }
  log.info("Started recording: {}", file_path_);
  return {};
}

// Called after each written tag; does nothing until flush_interval has passed since the last
// flush. The time is taken from the steady clock, so a change of the system time cannot stall it.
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

// Appends a finished tag to the file and an entry to the index: tag number, timestamp and offset
// as 8 bytes each, then one byte of flags, 25 in all.
Result<void, RecorderError> FlvRecorder::write_tag(const std::string& tag, std::uint32_t ts, std::uint8_t flags) {
  if (auto e = file_.write(tag)) return Err{RecorderError::io(fmt::format("cannot write {}: {}", file_path_, e.message()))};
  // Taken before the size is added, because the entry points at the first byte of the tag. If a
  // tag of 100 bytes starts at offset 13, the next entry says 113.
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
  // Counts tags in the file, not index entries. If an entry could not be written, the numbers that
  // follow still match the file.
  ++tag_index_;
  if (!first_ts_) first_ts_ = ts;
  // Keeps the highest timestamp, so a late tag with an earlier time does not shorten the duration,
  // and last_ts_ cannot fall below first_ts_.
  if (ts > last_ts_) last_ts_ = ts;
  if (auto e = maybe_flush())
    return Err{RecorderError::io(fmt::format("cannot flush {}: {}", file_path_, e.message()))};
  return {};
}

// Returns success without writing while paused or before start. Timestamps are not shifted for a
// pause, so the file keeps a gap of that length and the duration includes it.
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
  // Sequence headers count as video frames but not as media frames. run_job relies on this:
  // media_frames of 0 means a file with headers and nothing to play.
  if (r && !sequence_header) ++media_frames_;
  return r;
}

// Follows the same rules as write_video: dropped without an error when not recording, skipped when
// too large, and sequence headers left out of media_frames_.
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
  if (r && !sequence_header) ++media_frames_;
  return r;
}

// Changes the state and nothing else: the file stays open, and the write methods drop frames until
// resume.
void FlvRecorder::pause() {
  if (state_ == RecorderState::Recording) state_ = RecorderState::Paused;
}

void FlvRecorder::resume() {
  if (state_ == RecorderState::Paused) state_ = RecorderState::Recording;
}

// Closes both files and builds the result. failure is the text of an earlier write error: with it,
// later errors are logged or ignored so that a result still comes back; without it, a failing
// close or size check is the error returned.
Result<RecordingResult, RecorderError> FlvRecorder::finish(std::optional<std::string> failure) {
  if (state_ != RecorderState::Recording && state_ != RecorderState::Paused) return Err{RecorderError::not_recording()};
  // Set before anything can fail, so a second finish is refused instead of closing the files
  // twice.
  state_ = RecorderState::Stopping;
  if (file_path_.empty()) return Err{RecorderError::not_recording()};
  if (auto e = file_.close()) {
    if (!failure) return Err{RecorderError::io(fmt::format("cannot write {}: {}", file_path_, e.message()))};
    log.warn("Closing the failed recording {} lost more data: {}", file_path_, e.message());
  }
  if (index_ok_) {
    if (auto e = index_.close()) {
      log.warn("Failed to flush index file: {}", e.message());
    } else {
      log.info("Index file written: {} ({} entries)", index_path_, index_entries_);
    }
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(file_path_, ec);
  if (ec) {
    if (!failure) return Err{RecorderError::io(fmt::format("cannot read the size of {}: {}", file_path_, ec.message()))};
    // The size is unknown after a failure, and 0 lets the rest of the result reach the caller.
    size = 0;
  }
  RecordingResult r;
  r.stream_path = stream_path_;
  std::tie(r.app, r.stream) = split_app_stream(stream_path_);
  r.file_path = file_path_;
  r.index_path = index_ok_ ? index_path_ : std::string();
  // The span between first and highest timestamp: tags at 0 and 5000 give 5 s, without the length
  // of the last frame. No tags give a zero duration.
  r.duration = first_ts_ ? ostrivel::codec::Duration::from_millis(last_ts_ - *first_ts_) : ostrivel::codec::Duration{};
  r.start_time = start_time_;
  r.end_time = unix_now();
  r.video_frames = video_frames_;
  r.audio_frames = audio_frames_;
  r.media_frames = media_frames_;
  r.file_size = size;
  if (failure) r.error = std::move(*failure);
  state_ = RecorderState::Stopped;
  writer_state_.header_written = false;
  log.info("Stopped recording: {}, duration: {}", file_path_, duration_text(r.duration));
  return r;
}

}  // namespace plugin_flv
