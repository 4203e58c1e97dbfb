#pragma once
// The SSRCs a peer's SRTP and SRTCP may come from. libsrtp keeps a stream for every SSRC it takes
// a packet of, for the session's life, and looks each packet's up by a linear search, so a peer
// that makes up a new SSRC per packet (with its own, valid key) would grow both without end. The
// session therefore knows its SSRCs before the library does: those the remote's description names
// (a=ssrc and their groups), and for a receiving section that names none the first few its packets
// come from, learnt once a packet of theirs has proved authentic. Everything else is dropped
// before the library sees it.
//
// A learnt SSRC is the remote's for as long as it goes on sending; one that has been silent for
// kGone gives its place to a newcomer when the places are full, and its library state is removed.
// An SSRC given up that way is not learnt again (its packets could be replayed into a new stream);
// once kGivenUp have been given up, the learnt ones keep their places and no newcomer is taken.
// What a session holds is bounded: the named SSRCs, kLearnedPerSection per receiving section, and
// kReporters senders of RTCP alone (a receive-only browser reports from an SSRC it names nowhere).
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace plugin_webrtc::transport {

struct SsrcPlan {
  struct Section {
    // The payload type of what we receive on it; none: any (a session with no plan).
    std::optional<std::uint8_t> payload_type;
    bool receives = false;
    std::vector<std::uint32_t> named;  // from the remote's description
  };
  std::vector<Section> sections;
  // Before a negotiation says otherwise: one receiving section of any payload type, naming none.
  static SsrcPlan open();
};

class SsrcFilter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLearnedPerSection = 4;
  static constexpr std::size_t kReporters = 8;
  static constexpr Clock::duration kGone = std::chrono::seconds(5);
  // SSRCs given up, each refused for the rest of the session; past them no place is given up.
  static constexpr std::size_t kGivenUp = 64;

  explicit SsrcFilter(SsrcPlan plan = SsrcPlan::open());

  enum class Verdict : std::uint8_t {
    Known,    // the library may take it
    Learn,    // the library may take it; passed() makes the SSRC known if it proves authentic
    Unknown,  // dropped before the library
  };
  Verdict rtp(std::uint32_t ssrc, std::uint8_t payload_type, Clock::time_point now) const;
  Verdict rtcp(std::uint32_t sender_ssrc, Clock::time_point now) const;

  // A packet the library took (authentic, not replayed). Learns its SSRC where the verdict said
  // so; the SSRC whose place it took, if any, is returned for its library state to go.
  std::optional<std::uint32_t> passed_rtp(std::uint32_t ssrc, std::uint8_t payload_type, Clock::time_point now);
  std::optional<std::uint32_t> passed_rtcp(std::uint32_t sender_ssrc, Clock::time_point now);

  // SSRCs learnt (RTP and RTCP), for tests and statistics.
  std::size_t learned() const;

 private:
  struct Learnt {
    std::uint32_t ssrc = 0;
    Clock::time_point last{};
  };
  struct Section {
    SsrcPlan::Section plan;
    std::vector<Learnt> learnt;
  };
  // Where an SSRC not known yet would be learnt: the section taking its payload type, -1 for none.
  int section_for(std::uint8_t payload_type) const;
  bool named_receiving(std::uint32_t ssrc) const;
  bool named_anywhere(std::uint32_t ssrc) const;
  static Learnt* find(std::vector<Learnt>& v, std::uint32_t ssrc);
  static const Learnt* find(const std::vector<Learnt>& v, std::uint32_t ssrc);
  // A place in `v` (at most `cap`) for a newcomer: true when there is one now.
  bool room_in(const std::vector<Learnt>& v, std::size_t cap, Clock::time_point now) const;
  // Takes that place; the SSRC that held it, when one is given up.
  std::optional<std::uint32_t> take(std::vector<Learnt>& v, std::size_t cap, std::uint32_t ssrc, Clock::time_point now);
  bool given_up(std::uint32_t ssrc) const;

  std::vector<Section> sections_;
  std::vector<Learnt> reporters_;
  std::vector<std::uint32_t> given_up_;  // at most kGivenUp
};

}  // namespace plugin_webrtc::transport
