#include "base/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_safe_text.hpp"
#include "base/mask.hpp"
#include "base/text.hpp"
#include "base/testing/log_capture.hpp"

namespace ostrivel {
namespace {

std::atomic<LogLevel> g_level{LogLevel::info};

// Files added with add_log_file. A slot is filled before the count that publishes it, and files
// are never removed, so writers read the table without a lock.
constexpr std::size_t kMaxLogFiles = 16;
std::array<std::atomic<int>, kMaxLogFiles> g_files{};
std::atomic<std::size_t> g_file_count{0};
std::mutex g_files_mu;

// Lines collected by testing::LogCapture while one is alive.
std::mutex g_capture_mu;
std::vector<std::string>* g_capture = nullptr;
std::atomic<bool> g_capturing{false};

// The level as the line shows it, right-aligned to five columns.
std::string_view level_column(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return " info";
    case LogLevel::warn: return "warning";
    case LogLevel::error: return "error";
    default: return "  off";
  }
}

// The level as testing::LogCapture gives it.
std::string_view level_text(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
    default: return "off";
  }
}

// "YYYY-MM-DDTHH:MM:SS." of the current second, made again only when the second changes.
struct SecondPrefix {
  time_t second = std::numeric_limits<time_t>::min();
  char text[20] = {};
};
thread_local SecondPrefix t_prefix;

void put_digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ " of now.
constexpr std::size_t kTimestampSize = 28;
void put_timestamp(char* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  SecondPrefix& p = t_prefix;
  if (ts.tv_sec != p.second) {
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    put_digits(p.text, static_cast<unsigned>(t.tm_year + 1900) % 10000, 4);
    p.text[4] = '-';
    put_digits(p.text + 5, static_cast<unsigned>(t.tm_mon + 1), 2);
    p.text[7] = '-';
    put_digits(p.text + 8, static_cast<unsigned>(t.tm_mday), 2);
    p.text[10] = 'T';
    put_digits(p.text + 11, static_cast<unsigned>(t.tm_hour), 2);
    p.text[13] = ':';
    put_digits(p.text + 14, static_cast<unsigned>(t.tm_min), 2);
    p.text[16] = ':';
    put_digits(p.text + 17, static_cast<unsigned>(t.tm_sec), 2);
    p.text[19] = '.';
    p.second = ts.tv_sec;
  }
  std::memcpy(out, p.text, sizeof p.text);
  put_digits(out + sizeof p.text, static_cast<unsigned>(ts.tv_nsec / 1000), 6);
  out[26] = 'Z';
  out[27] = ' ';
}

char* put_text(char* out, std::string_view s) {
  if (s.empty()) return out;  // an empty view may have no bytes to point at
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// The bytes of a line before its message: timestamp, level and module.
std::size_t lead_size(LogLevel level, std::string_view module) {
  return kTimestampSize + level_column(level).size() + 1 + module.size() + 2;
}
char* put_lead(char* out, LogLevel level, std::string_view module) {
  put_timestamp(out);
  out = put_text(out + kTimestampSize, level_column(level));
  *out++ = ' ';
  out = put_text(out, module);
  *out++ = ':';
  *out++ = ' ';
  return out;
}

// The whole line in one write, so lines from several threads never interleave and each is in
// the file (or the pipe of whoever reads our output) as soon as it is logged.
void write_line(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) > 0) continue;
    }
    return;  // a lost sink cannot be reported anywhere
  }
}

void capture(LogLevel level, std::string_view module, std::string_view message) {
  std::lock_guard lk(g_capture_mu);
  if (!g_capture) return;
  std::string line(level_text(level));
  line += ' ';
  line += module;
  line += ": ";
  line += message;
  g_capture->push_back(std::move(line));
}

// Whether the sink has to rewrite a message: it may carry a URL or query (a password, a signed
// argument), or it holds a byte that is not plain text. Most lines hold neither and are written
// as they are.
bool control_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7f;
}
bool may_hold_secret(std::string_view s) {
  return s.find("://") != std::string_view::npos || s.find_first_of("?;#") != std::string_view::npos;
}

// Whether a well-formed sequence is a bidirectional control (U+061C, U+200E-U+200F,
// U+202A-U+202E, U+2066-U+2069): shown as it is, it reorders what follows it on the line, so that
// a user name can make the rest of the line read otherwise than it was written.
bool bidi_control(std::string_view s, std::size_t n) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (n == 2) return b(0) == 0xD8 && b(1) == 0x9C;
  if (n != 3 || b(0) != 0xE2) return false;
  if (b(1) == 0x80) return b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE);
  return b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9;
}

// How many bytes at the start of `s` the sink writes as they are: one plain ASCII byte, or a whole
// UTF-8 sequence of a character that is neither a C1 control (U+0080-U+009F, which terminals obey
// as they do ESC) nor a bidirectional control. 0 for a control byte and for a byte that begins no
// well-formed sequence: that one byte is written as \xNN and the reading goes on with the next
// (a control's lead byte so, its other bytes begin no sequence and follow as \xNN too).
std::size_t text_run(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return control_byte(s[0]) ? 0 : 1;
  const std::size_t n = base::utf8_sequence_length(s);
  if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0) return 0;
  if (bidi_control(s, n)) return 0;
  return n;
}

bool holds_unsafe_byte(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {  // the common case stays one comparison a byte
      ++i;
      continue;
    }
    const std::size_t n = text_run(s.substr(i));
    if (n == 0) return true;
    i += n;
  }
  return false;
}
bool needs_cleaning(std::string_view s) { return may_hold_secret(s) || holds_unsafe_byte(s); }

// A line of up to this many bytes is built on the stack; longer ones grow on the heap.
using LineBuffer = fmt::basic_memory_buffer<char, 4096>;

// Timestamp, level and module, up to where the message starts.
std::size_t begin_line(LineBuffer& buf, LogLevel level, std::string_view module) {
  const std::size_t at = buf.size();
  buf.resize(at + lead_size(level, module));
  put_lead(buf.data() + at, level, module);
  return buf.size();
}

void write_sinks(const char* data, std::size_t size) {
  write_line(STDOUT_FILENO, data, size);
  const std::size_t files = g_file_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < files; ++i) write_line(g_files[i].load(std::memory_order_relaxed), data, size);
}

// Lines below warn level (one per HTTP request, for one) are gathered and written in batches by
// one writer thread: a burst of lines from every loop costs a single write per sink instead of
// one write (and the file's lock) per line. Warnings and errors, lines logged while the process
// ends and lines that find too much waiting go out at once, after everything gathered before
// them, so the order of lines is kept. log_flush writes what is gathered.
class BatchedSink {
 public:
  // True when the line was taken for the writer thread.
  bool offer(const char* data, std::size_t size) {
    if (exiting_.load(std::memory_order_relaxed)) return false;
    ensure_started();
    bool wake = false;
    {
      std::lock_guard lk(queue_mu_);
      if (queue_.size() + size > kMaxPending) return false;
      wake = queue_.empty() && writer_waiting_;
      queue_.append(data, size);
    }
    if (wake) queue_cv_.notify_one();
    return true;
  }

  // Puts the line of `pieces` together straight in the gathered lines (one copy of the bytes,
  // the timestamp taken in the order of the lines); false when it is not taken, as for offer.
  bool offer_pieces(LogLevel level, std::string_view module, std::initializer_list<std::string_view> pieces) {
    if (exiting_.load(std::memory_order_relaxed)) return false;
    ensure_started();
    std::size_t size = lead_size(level, module) + 1;
    for (const auto piece : pieces) size += piece.size();
    bool wake = false;
    {
      std::lock_guard lk(queue_mu_);
      if (queue_.size() + size > kMaxPending) return false;
      wake = queue_.empty() && writer_waiting_;
      const std::size_t at = queue_.size();
      queue_.resize(at + size);
      char* out = put_lead(queue_.data() + at, level, module);
      for (const auto piece : pieces) out = put_text(out, piece);
      *out = '\n';
    }
    if (wake) queue_cv_.notify_one();
    return true;
  }

  // Writes the gathered lines, then `data` (when given), before any later batch.
  void write_now(const char* data, std::size_t size) {
    std::lock_guard wk(write_mu_);
    drain_locked();
    if (size > 0) write_sinks(data, size);
  }

  void flush() { write_now(nullptr, 0); }

  // Writes the gathered lines; false when there were none.
  bool flush_some() {
    std::lock_guard wk(write_mu_);
    return drain_locked();
  }

  // From now on every line is written at once.
  void exiting() {
    exiting_.store(true, std::memory_order_relaxed);
    flush();
  }

 private:
  static constexpr std::size_t kMaxPending = std::size_t{4} << 20;
  // How long the writer lets lines gather after the first one arrives.
  static constexpr auto kGather = std::chrono::milliseconds(1);
  // Turns of kGather without a line after which the writer waits to be woken again.
  static constexpr int kQuietTurns = 50;

  void ensure_started() {
    if (started_flag_.load(std::memory_order_acquire)) return;
    std::call_once(started_, [this] {
      start();
      started_flag_.store(true, std::memory_order_release);
    });
  }

  void start() {
    std::atexit([] { batched().exiting(); });
    // A forked child has no writer thread: it writes its lines at once; the parent keeps the
    // lines gathered before the fork. The locks are held across the fork so none is copied taken.
    ::pthread_atfork([] { batched().lock_for_fork(); }, [] { batched().unlock_after_fork(false); },
                     [] { batched().unlock_after_fork(true); });
    std::thread([this] { run(); }).detach();
  }

  void lock_for_fork() {
    write_mu_.lock();
    queue_mu_.lock();
  }
  void unlock_after_fork(bool child) {
    if (child) {
      queue_.clear();
      exiting_.store(true, std::memory_order_relaxed);
    }
    queue_mu_.unlock();
    write_mu_.unlock();
  }

  // While lines keep coming the writer looks for them itself every kGather, so a thread that logs
  // (a serving loop, a line per request) never has to wake it with a system call of its own; after
  // a quiet spell it waits to be woken by the next line.
  [[noreturn]] void run() {
    for (;;) {
      {
        std::unique_lock lk(queue_mu_);
        writer_waiting_ = true;
        queue_cv_.wait(lk, [this] { return !queue_.empty(); });
        writer_waiting_ = false;
      }
      for (int quiet = 0; quiet < kQuietTurns;) {
        std::this_thread::sleep_for(kGather);
        quiet = flush_some() ? 0 : quiet + 1;
      }
    }
  }

  // write_mu_ held: the batch taken here goes out before the next one can be taken. False when
  // nothing was gathered.
  bool drain_locked() {
    out_.clear();
    {
      std::lock_guard lk(queue_mu_);
      out_.swap(queue_);
    }
    if (out_.empty()) return false;
    write_sinks(out_.data(), out_.size());
    return true;
  }

 public:
  static BatchedSink& batched() {
    // Never destroyed: lines logged by other objects' destructors at exit still find it.
    static BatchedSink* sink = new BatchedSink();
    return *sink;
  }

 private:
  std::once_flag started_;
  // Set once the writer runs, so a line does not pass through call_once.
  std::atomic<bool> started_flag_{false};
  std::atomic<bool> exiting_{false};
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::string queue_;
  bool writer_waiting_ = false;
  std::mutex write_mu_;
  std::string out_;
};

void end_line(LineBuffer& buf, LogLevel level, std::string_view module, std::size_t message_at) {
  if (g_capturing.load(std::memory_order_relaxed))
    capture(level, module, std::string_view(buf.data() + message_at, buf.size() - message_at));
  buf.push_back('\n');
  BatchedSink& sink = BatchedSink::batched();
  if (level < LogLevel::warn && sink.offer(buf.data(), buf.size())) return;
  sink.write_now(buf.data(), buf.size());
}

}  // namespace

void set_log_level(LogLevel level) { g_level.store(level, std::memory_order_relaxed); }

void set_log_level(std::string_view level) {
  if (level == "error") set_log_level(LogLevel::error);
  else if (level == "warn" || level == "warning") set_log_level(LogLevel::warn);
  else if (level == "info") set_log_level(LogLevel::info);
  else if (level == "debug") set_log_level(LogLevel::debug);
  else if (level == "trace") set_log_level(LogLevel::trace);
  else if (level == "off") set_log_level(LogLevel::off);
}

LogLevel log_level() { return g_level.load(std::memory_order_relaxed); }

bool add_log_file(const std::string& path) {
  // Lines gathered before the file joins go where they went when they were logged.
  BatchedSink::batched().flush();
  std::lock_guard lk(g_files_mu);
  const std::size_t n = g_file_count.load(std::memory_order_relaxed);
  if (n == kMaxLogFiles) return false;
  // O_APPEND: every write lands at the end, also when another process appends to the same file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  g_files[n].store(fd, std::memory_order_relaxed);
  g_file_count.store(n + 1, std::memory_order_release);
  return true;
}

void log_write(LogLevel level, std::string_view module, std::string_view message) {
  log_write_pieces(level, module, {message});
}

std::string log_safe_text(std::string_view message) {
  const std::string masked = may_hold_secret(message) ? base::mask_text_secrets(message) : std::string(message);
  const std::string_view text = masked;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = text_run(text.substr(i)); n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // A C1 control is written byte by byte too (\xc2\x9b), as it came.
    const bool c1 = static_cast<unsigned char>(text[i]) == 0xC2 && base::utf8_sequence_length(text.substr(i)) == 2;
    const std::size_t bytes = c1 ? 2 : 1;
    for (std::size_t k = 0; k < bytes; ++k) {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(text[i + k]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
    i += bytes;
  }
  return out;
}

namespace {

// A message the sinks may write as it is.
void write_safe_pieces(LogLevel level, std::string_view module, std::initializer_list<std::string_view> message) {
  // A line for the writer thread goes straight where it gathers them.
  if (level < LogLevel::warn && !g_capturing.load(std::memory_order_relaxed) &&
      BatchedSink::batched().offer_pieces(level, module, message))
    return;
  LineBuffer buf;
  const std::size_t at = begin_line(buf, level, module);
  for (const auto piece : message) buf.append(piece.data(), piece.data() + piece.size());
  end_line(buf, level, module, at);
}

}  // namespace

void log_write_pieces(LogLevel level, std::string_view module, std::initializer_list<std::string_view> message) {
  bool clean = true;
  for (const auto piece : message) clean = clean && !needs_cleaning(piece);
  if (clean) return write_safe_pieces(level, module, message);
  // A URL may be split over pieces: a line to rewrite is put together first.
  std::string whole;
  for (const auto piece : message) whole.append(piece);
  const std::string safe = log_safe_text(whole);
  write_safe_pieces(level, module, {std::string_view(safe)});
}

void log_vwrite(LogLevel level, std::string_view module, fmt::string_view format, fmt::format_args args) {
  LineBuffer buf;
  const std::size_t at = begin_line(buf, level, module);
  fmt::vformat_to(fmt::appender(buf), format, args);
  const std::string_view message(buf.data() + at, buf.size() - at);
  if (needs_cleaning(message)) {
    const std::string safe = log_safe_text(message);
    buf.resize(at);
    buf.append(safe.data(), safe.data() + safe.size());
  }
  end_line(buf, level, module, at);
}

void log_flush() {
  BatchedSink::batched().flush();
  std::fflush(stdout);
}

namespace testing {

LogCapture::LogCapture() {
  std::lock_guard lk(g_capture_mu);
  g_capture = new std::vector<std::string>();
  g_capturing.store(true);
}

LogCapture::~LogCapture() {
  std::lock_guard lk(g_capture_mu);
  g_capturing.store(false);
  delete g_capture;
  g_capture = nullptr;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(g_capture_mu);
  return g_capture ? *g_capture : std::vector<std::string>{};
}

bool LogCapture::contains(std::string_view needle) const { return count(needle) > 0; }

std::size_t LogCapture::count(std::string_view needle) const {
  std::lock_guard lk(g_capture_mu);
  std::size_t n = 0;
  if (g_capture)
    for (const auto& l : *g_capture)
      if (l.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace testing

}  // namespace ostrivel
