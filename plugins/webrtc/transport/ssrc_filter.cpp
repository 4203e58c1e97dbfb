/*
 * Decides for each packet whether its SSRC may reach the SRTP library, and keeps the tables that
 * decision reads. rtp() and rtcp() give a verdict and change nothing; once the library has
 * accepted the packet, passed_rtp() or passed_rtcp() refreshes the SSRC's entry or adds one. Both
 * halves share the per-section lists, the reporters and the given-up list. An SSRC returned by a
 * passed call has lost its last place here, so its library state must go with it.
 */
#include "transport/ssrc_filter.hpp"

#include <algorithm>

namespace plugin_webrtc::transport {

SsrcPlan SsrcPlan::open() {
  SsrcPlan p;
  p.sections.push_back({std::nullopt, true, {}});
  return p;
}

SsrcFilter::SsrcFilter(SsrcPlan plan) {
  for (auto& s : plan.sections) sections_.push_back({std::move(s), {}});
  // take() stops adding at kGivenUp, so this list does not reallocate while packets flow.
  given_up_.reserve(kGivenUp);
}

SsrcFilter::Learnt* SsrcFilter::find(std::vector<Learnt>& v, std::uint32_t ssrc) {
  for (auto& l : v)
    if (l.ssrc == ssrc) return &l;
  return nullptr;
}

const SsrcFilter::Learnt* SsrcFilter::find(const std::vector<Learnt>& v, std::uint32_t ssrc) {
  for (const auto& l : v)
    if (l.ssrc == ssrc) return &l;
  return nullptr;
}

// RTP is known by name only through a receiving section, while RTCP goes by named_anywhere(), as a
// name in a section we only send on may still report.
bool SsrcFilter::named_receiving(std::uint32_t ssrc) const {
  for (const auto& s : sections_)
    if (s.plan.receives && std::find(s.plan.named.begin(), s.plan.named.end(), ssrc) != s.plan.named.end()) return true;
  return false;
}

bool SsrcFilter::named_anywhere(std::uint32_t ssrc) const {
  for (const auto& s : sections_)
    if (std::find(s.plan.named.begin(), s.plan.named.end(), ssrc) != s.plan.named.end()) return true;
  return false;
}

// The first match wins: with one section for type 96 and a second for any type, 96 gives 0 and 97
// gives 1.
int SsrcFilter::section_for(std::uint8_t payload_type) const {
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const auto& p = sections_[i].plan;
    // A section that names its SSRCs has said all it sends from.
    if (!p.receives || !p.named.empty()) continue;
    if (!p.payload_type || *p.payload_type == payload_type) return static_cast<int>(i);
  }
  return -1;
}

bool SsrcFilter::given_up(std::uint32_t ssrc) const {
  return std::find(given_up_.begin(), given_up_.end(), ssrc) != given_up_.end();
}

bool SsrcFilter::room_in(const std::vector<Learnt>& v, std::size_t cap, Clock::time_point now) const {
  if (v.size() < cap) return true;
  // Forgetting a given-up SSRC would let its packets in again: past the bound nothing is given up.
  if (given_up_.size() >= kGivenUp) return false;
  return std::any_of(v.begin(), v.end(), [now](const Learnt& l) { return now - l.last >= kGone; });
}

std::optional<std::uint32_t> SsrcFilter::take(std::vector<Learnt>& v, std::size_t cap, std::uint32_t ssrc,
                                              Clock::time_point now) {
  if (v.size() < cap) {
    v.push_back({ssrc, now});
    return std::nullopt;
  }
  // With four places last heard at 0, 1, 2 and 3 s, a newcomer at 4 s finds none silent for 5 s
  // and is not learnt; at 5 s it replaces the first.
  auto oldest = std::min_element(v.begin(), v.end(), [](const Learnt& a, const Learnt& b) { return a.last < b.last; });
  if (oldest == v.end() || now - oldest->last < kGone || given_up_.size() >= kGivenUp) return std::nullopt;
  // Copied out before the entry is overwritten, and overwritten before the searches below, which
  // would otherwise find the old entry and never give the SSRC up.
  const std::uint32_t gone = oldest->ssrc;
  *oldest = {ssrc, now};
  // Still the remote's by another way (its RTP and its reports are learnt apart): nothing goes.
  if (named_anywhere(gone) || find(reporters_, gone)) return std::nullopt;
  for (auto& s : sections_)
    if (find(s.learnt, gone)) return std::nullopt;
  given_up_.push_back(gone);
  return gone;
}

SsrcFilter::Verdict SsrcFilter::rtp(std::uint32_t ssrc, std::uint8_t payload_type, Clock::time_point now) const {
  if (named_receiving(ssrc)) return Verdict::Known;
  for (const auto& s : sections_)
    if (find(s.learnt, ssrc)) return Verdict::Known;
  if (given_up(ssrc)) return Verdict::Unknown;
  const int at = section_for(payload_type);
  if (at < 0) return Verdict::Unknown;
  return room_in(sections_[static_cast<std::size_t>(at)].learnt, kLearnedPerSection, now) ? Verdict::Learn
                                                                                          : Verdict::Unknown;
}

SsrcFilter::Verdict SsrcFilter::rtcp(std::uint32_t ssrc, Clock::time_point now) const {
  if (named_anywhere(ssrc) || find(reporters_, ssrc)) return Verdict::Known;
  for (const auto& s : sections_)
    if (find(s.learnt, ssrc)) return Verdict::Known;
  if (given_up(ssrc)) return Verdict::Unknown;
  return room_in(reporters_, kReporters, now) ? Verdict::Learn : Verdict::Unknown;
}

std::optional<std::uint32_t> SsrcFilter::passed_rtp(std::uint32_t ssrc, std::uint8_t payload_type,
                                                    Clock::time_point now) {
  if (named_receiving(ssrc)) return std::nullopt;
  for (auto& s : sections_)
    if (auto* l = find(s.learnt, ssrc)) {
      l->last = now;
      return std::nullopt;
    }
  const int at = section_for(payload_type);
  if (at < 0 || given_up(ssrc)) return std::nullopt;
  return take(sections_[static_cast<std::size_t>(at)].learnt, kLearnedPerSection, ssrc, now);
}

std::optional<std::uint32_t> SsrcFilter::passed_rtcp(std::uint32_t ssrc, Clock::time_point now) {
  if (named_anywhere(ssrc)) return std::nullopt;
  bool known = false;
  // An SSRC can sit in a section and among the reporters at once, since rtp() does not look at the
  // reporters. Each match is refreshed, so reports alone keep a media entry from going silent.
  for (auto& s : sections_)
    if (auto* l = find(s.learnt, ssrc)) {
      l->last = now;
      known = true;
    }
  if (auto* l = find(reporters_, ssrc)) {
    l->last = now;
    known = true;
  }
  if (known || given_up(ssrc)) return std::nullopt;
  return take(reporters_, kReporters, ssrc, now);
}

// An SSRC learnt both from RTP and from RTCP counts twice.
std::size_t SsrcFilter::learned() const {
  std::size_t n = reporters_.size();
  for (const auto& s : sections_) n += s.learnt.size();
  return n;
}

}  // namespace plugin_webrtc::transport
