#pragma once
// What the media sessions that devices open themselves (their own INVITEs, made without anyone
// asking) may hold at once while they reassemble access units: a total in bytes, and a share of
// it per source address, so that anonymous devices can make the server hold no more than the
// total, and one address no more than its share. A session holds the room of its pending access
// unit and the room its demultiplexer keeps for the next packet; what it holds past its share or
// past the total is dropped by the session. Shared by the receive threads; each session's hold is
// used by its own thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace plugin_gb28181::rtp_handler {

class MediaBudget : public std::enable_shared_from_this<MediaBudget> {
 public:
  static constexpr std::uint64_t kDefaultTotal = 256ull * 1024 * 1024;

  struct Limits {
    std::uint64_t total = kDefaultTotal;
    // What the sessions of one address may hold (0: a tenth of `total`). Never more than `total`.
    std::uint64_t per_source = 0;
  };

  enum class Refusal : std::uint8_t { None, Share, Total };

  // What one session holds of the budget, given back when it ends.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept { *this = std::move(o); }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // Holds `bytes` in all from now on, or says why it may not (the hold is unchanged then).
    // Shrinking always succeeds.
    Refusal hold_bytes(std::uint64_t bytes);
    std::uint64_t held() const { return held_; }
    // What the hold could grow by now (its source's share and the total allowing).
    std::uint64_t room() const;
    const std::string& source() const { return source_; }
    const std::shared_ptr<MediaBudget>& budget() const { return owner_; }
    void release();

   private:
    friend class MediaBudget;
    Hold(std::shared_ptr<MediaBudget> owner, std::string source) : owner_(std::move(owner)), source_(std::move(source)) {}
    std::shared_ptr<MediaBudget> owner_;
    std::string source_;
    std::uint64_t held_ = 0;
  };

  static std::shared_ptr<MediaBudget> create(Limits limits);

  // A session's hold for media from `source`, an address (held as its share key: an IPv4-mapped
  // peer as IPv4, an IPv6 peer by its /64).
  Hold hold(std::string_view source);
  std::uint64_t in_use() const;
  std::uint64_t held_by(std::string_view source) const;
  // With the share worked out.
  const Limits& limits() const { return limits_; }

 private:
  explicit MediaBudget(Limits limits);
  Refusal take(const std::string& source, std::uint64_t from, std::uint64_t to);
  std::uint64_t room_of(const std::string& source) const;

  const Limits limits_;
  mutable std::mutex mu_;
  std::uint64_t used_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> by_source_;
};

}  // namespace plugin_gb28181::rtp_handler
