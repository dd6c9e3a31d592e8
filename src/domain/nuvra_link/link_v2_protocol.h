// The link v2 protocol: static keys, identifiers and fingerprints, the handshake payloads,
// the frames that follow the handshake, the invite URL and the phone-tool capabilities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_link/noise_ik.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_link {

inline constexpr std::string_view kLinkV2Prologue = "nuvra-link/2";
inline constexpr std::uint32_t kLinkV2Protocol = 2;
inline constexpr std::size_t kMaxFrameJson = 60000;
inline constexpr std::string_view kFrameTooLarge = "frame too large";

struct StaticKeyPair {
  X25519Key private_key{};
  X25519Key public_key{};
};

// "invalid key" unless 32 bytes.
Result<StaticKeyPair> static_keypair_from_private(std::string_view private_bytes);
Result<StaticKeyPair> generate_static_keypair();

enum class LinkIdKind { kPhone, kDesktop };
std::string link_id_for_key(LinkIdKind kind, const X25519Key& public_key);
std::string link_key_fingerprint(const X25519Key& public_key);
std::string key_text(const X25519Key& key);

struct AppInfo {
  std::string version;
  std::string build;
};
NUVRA_RECORD(AppInfo, "AppInfo", field("version", &T::version), field("build", &T::build));

struct DeviceInfo {
  std::string name;
  std::string platform;
};
NUVRA_RECORD(DeviceInfo, "DeviceInfo", field("name", &T::name), field("platform", &T::platform));

struct Hello {
  std::uint32_t protocol = 0;
  std::uint32_t min_protocol = 0;
  AppInfo app;
  DeviceInfo device;
  std::optional<std::string> pairing_code;
};
NUVRA_RECORD(Hello, "Hello", field("protocol", &T::protocol),
             field("minProtocol", &T::min_protocol), field("app", &T::app),
             field("device", &T::device), field("pairingCode", &T::pairing_code));

struct DesktopInfo {
  std::string id;
  std::string name;
  std::string version;
  friend bool operator==(const DesktopInfo&, const DesktopInfo&) = default;
};
NUVRA_RECORD(DesktopInfo, "DesktopInfo", field("id", &T::id), field("name", &T::name),
             field("version", &T::version));

enum class HandshakeOutcome {
  kOk,
  kPaired,
  kUnknownDevice,
  kPairingCodeInvalid,
  kProtocolUnsupported
};
std::string_view outcome_text(HandshakeOutcome outcome);
inline bool admits(HandshakeOutcome o) {
  return o == HandshakeOutcome::kOk || o == HandshakeOutcome::kPaired;
}

struct HandshakeReply {
  std::uint32_t protocol = kLinkV2Protocol;
  DesktopInfo desktop;
  std::string result;
};
NUVRA_RECORD(HandshakeReply, "HandshakeReply", field("protocol", &T::protocol),
             field("desktop", &T::desktop), field("result", &T::result));

struct FrameError {
  std::string code;
  std::string message;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};
NUVRA_RECORD(FrameError, "FrameError", field("code", &T::code), field("message", &T::message));

enum class FrameKind { kReq, kRes, kEvt, kPing, kPong };

// One message after the handshake. `name` is the method of a "req" and the event of an "evt";
// `params` their "p"; `ok` and `err` belong to a "res".
struct Frame {
  FrameKind kind = FrameKind::kPing;
  std::uint64_t id = 0;
  std::uint64_t seq = 0;
  std::string name;
  boost::json::value params;
  std::optional<boost::json::value> ok;
  std::optional<FrameError> err;

  static Frame request(std::uint64_t id, std::string method, boost::json::value params);
  static Frame result(std::uint64_t id, boost::json::value ok);
  static Frame error(std::uint64_t id, std::string code, std::string message);
  static Frame event(std::uint64_t seq, std::string name, boost::json::value params);
  static Frame ping();
  static Frame pong();
};

// Compact JSON, "t" first; "frame too large" past 60000 bytes.
Result<std::string> encode_frame(const Frame& frame);
Result<Frame> decode_frame(std::string_view json);

// The desktop's side of the handshake: the state waiting for message 2, the Hello and the
// phone's static key.
struct ResponderHandshake {
  NoiseIkResponder responder;
  Hello hello;
  X25519Key phone_key{};
};
Result<ResponderHandshake> noise_ik_responder_handshake(const X25519Key& desktop_private,
                                                        std::string_view message);
Result<std::pair<std::string, NoiseTransport>> write_handshake_reply(ResponderHandshake& state,
                                                                     const HandshakeReply& reply);
Result<Frame> read_link_frame(NoiseTransport& transport, std::string_view message);
Result<std::string> write_link_frame(NoiseTransport& transport, const Frame& frame);

struct LinkInvite {
  std::string name;
  std::vector<std::string> hosts;
  X25519Key key{};
  std::array<std::uint8_t, 16> code{};
};
std::string build_link_invite_url(const LinkInvite& invite);

// "calendar" for "phone.calendar.*", "reminders" for "phone.reminders.*", else none.
std::optional<std::string> phone_tool_capability(std::string_view tool_name);

}  // namespace nuvra::domain::nuvra_link
