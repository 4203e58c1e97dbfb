#pragma once
// The messages of a live room: the live event form (a JSON object tagged by `type`, or an array
// led by the tag), the plain room signal form, and the adaptation of signals into events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plugin_live {

enum class LiveEventKind : std::uint8_t {
  StartLive, PauseLive, ResumeLive, EndLive, RequestLinkMic, AcceptLinkMic, RejectLinkMic, EndLinkMic,
  SendGift, SendDanmaku, Like, MuteUser, KickUser, ChatMuteUser, ChatUnmuteUser, BanUser, UnbanUser,
  PkInvite, PkAccept, PkReject, PkCancel, PkEnd,
};

// One decoded event; only the fields of its kind are meaningful.
struct LiveEvent {
  LiveEventKind kind = LiveEventKind::StartLive;
  std::string message;
  std::string link_mic_id;
  std::string user_id;
  std::string gift_id;
  std::uint32_t count = 0;
  std::int64_t value = 0;
  std::string content;
  std::string color = "#ffffff";
  std::uint32_t duration = 0;
  std::string reason;
  std::string target_room_id;
  std::string target_user_id;
  std::uint32_t duration_secs = 300;
  std::string pk_id;
};

std::string_view event_tag(LiveEventKind k);
// None when the text is not one live event (the reason is of no use to anyone).
std::optional<LiveEvent> decode_live_event(std::string_view text);

struct SignalMessage {
  std::string type;
  std::string room_id;
  std::optional<std::string> user_id;
  std::optional<nlohmann::json> payload;  // JSON null counts as absent
  std::string timestamp;
};

std::optional<SignalMessage> decode_signal(std::string_view text);
// The live event text of a plain signal, or none for a type that is not adapted.
std::optional<std::string> adapt_live_signal(const SignalMessage& signal);

}  // namespace plugin_live
