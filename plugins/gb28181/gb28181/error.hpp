/*
 * Carries a failure as a kind plus up to two texts, built through one named factory per case.
 * Factories take the bare detail, because to_string() puts the prefix in front; code that must
 * branch uses kind().
 */
#pragma once
// Errors of the plugin's registries and REST operations, shown by their texts.
#include <cstdint>
#include <string>
#include <system_error>

namespace plugin_gb28181 {

class Gb28181Error {
 public:
  enum class Kind : std::uint8_t {
    DeviceNotFound, ChannelNotFound, PlatformNotFound, AlreadyExists, TaskNotFound,
    InvalidState, Validation, ImageNotFound, Io, Sip,
  };

  static Gb28181Error device_not_found(std::string id) { return {Kind::DeviceNotFound, std::move(id)}; }
  // `owner` reads "device {id}" or "platform {id}".
  static Gb28181Error channel_not_found(std::string channel, std::string owner) {
    return {Kind::ChannelNotFound, std::move(channel), std::move(owner)};
  }
  static Gb28181Error platform_not_found(std::string id) { return {Kind::PlatformNotFound, std::move(id)}; }
  static Gb28181Error already_exists(std::string what) { return {Kind::AlreadyExists, std::move(what)}; }
  static Gb28181Error task_not_found(std::string id) { return {Kind::TaskNotFound, std::move(id)}; }
  static Gb28181Error invalid_state(std::string what) { return {Kind::InvalidState, std::move(what)}; }
  static Gb28181Error validation(std::string what) { return {Kind::Validation, std::move(what)}; }
  static Gb28181Error image_not_found(std::string what) { return {Kind::ImageNotFound, std::move(what)}; }
  // Keeps the message alone: the code's number and category are gone, so a caller can't compare
  // against them later.
  static Gb28181Error io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  // Shares its kind with io(), so kind() can't tell the two apart.
  static Gb28181Error io_text(std::string text) { return {Kind::Io, std::move(text)}; }
  static Gb28181Error sip(std::string what) { return {Kind::Sip, std::move(what)}; }

  // A default-built error counts as a validation error with no detail.
  Gb28181Error() = default;
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  // Not explicit, because the factories return braced lists; `b` stays empty for all but
  // channel_not_found.
  Gb28181Error(Kind k, std::string a, std::string b = {}) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_ = Kind::Validation;
  std::string a_, b_;
};

}  // namespace plugin_gb28181
