// Local agent gateway pairing, origins and connect frame.
#include "commands/cloud_account/local_gateway_pairing.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/cloud_account/gateway_device_identity.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "tool_launch/openclaw.h"
#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kClientId = "openclaw-control-ui";
constexpr std::string_view kClientMode = "webchat";
constexpr std::string_view kPlatform = "windows";
constexpr std::string_view kRole = "operator";
constexpr std::array<std::string_view, 3> kScopes = {"operator.admin", "operator.approvals",
                                                     "operator.pairing"};
constexpr std::uint64_t kLargestExactMillis = 9007199254740992ULL;  // 2^53

bj::array scopes_array() {
  bj::array a;
  for (std::string_view s : kScopes) a.emplace_back(s);
  return a;
}

std::vector<std::string> texts_of(const bj::value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const bj::value& e : v->as_array()) {
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

// Missing: nothing; unreadable: the error; not JSON: an empty object.
Result<bj::value> read_json_document(const fs::path& path, std::string_view read_error) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path)) return bj::value(bj::object());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("{}{}", read_error, "cannot open the file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("{}{}", read_error, "read error");
  Result<bj::value> doc = json::parse(text.str());
  return doc ? std::move(*doc) : bj::value(bj::object());
}

Result<std::uint64_t> now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail("系统时间错误: the clock is before 1970");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Replaced through a temporary file: a crash never leaves half a file. Both documents carry
// tokens (the gateway's, the paired devices'), so they are the user's alone from the first byte.
Status write_document(const fs::path& path, const bj::value& doc, std::string_view write_error) {
  if (Status w = storage::write_secret_file_atomic(path, json::write(doc, json::Style::kPretty));
      !w) {
    return fail("{}{}", write_error, w.error().text());
  }
  return ok();
}

// The member, an empty object inserted when it is missing.
bj::value& member_or_object(bj::object& object, std::string_view key) {
  if (!object.contains(key)) object[key] = bj::object();
  return object[key];
}

std::string hex8(std::uint64_t n) { return fmt::format("{:08x}", n & 0xffffffffULL); }

}  // namespace

std::vector<std::string> desired_gateway_origins(std::uint16_t gateway_port) {
  std::vector<std::string> out = {
      "nuvra-app://localhost", "https://nuvra-app.localhost", "http://nuvra-app.localhost",
      "http://localhost",      "https://localhost",           "http://localhost:1420",
      "http://127.0.0.1:1420", "http://localhost:1421",       "http://127.0.0.1:1421",
      "http://localhost:5173", "http://127.0.0.1:5173"};
  const std::string port = std::to_string(gateway_port);
  for (std::string origin :
       {"http://localhost:" + port, "http://127.0.0.1:" + port,
        std::string("http://localhost:18789"), std::string("http://127.0.0.1:18789")}) {
    if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
  }
  return out;
}

fs::path paired_devices_path() { return storage_plane::state_dir() / "devices" / "paired.json"; }

Result<std::string> auto_pair_device() {
  const fs::path config_path = tool_launch::openclaw_config_file();
  NUVRA_TRY_LET(bj::value config, read_json_document(config_path, "读取 openclaw.json 失败: "));
  bool appended = false;
  if (config.is_object()) {
    bj::value& gateway = member_or_object(config.as_object(), "gateway");
    if (gateway.is_object()) {
      bj::value& control = member_or_object(gateway.as_object(), "controlUi");
      if (control.is_object()) {
        std::vector<std::string> list = texts_of(control.as_object().if_contains("allowedOrigins"));
        for (std::string& origin : desired_gateway_origins(tool_launch::openclaw_gateway_port())) {
          if (std::find(list.begin(), list.end(), origin) == list.end()) {
            list.push_back(std::move(origin));
            appended = true;
          }
        }
        if (appended) {
          bj::array a;
          for (const std::string& o : list) a.emplace_back(o);
          control.as_object()["allowedOrigins"] = std::move(a);
        }
      }
    }
  }
  if (appended) {
    std::error_code ec;
    fs::create_directories(config_path.parent_path(), ec);
    NUVRA_TRY(write_document(config_path, config, "写入 openclaw.json 失败: "));
  }

  NUVRA_TRY_LET(const GatewayDeviceIdentity identity, load_or_create_gateway_device_identity());
  const fs::path paired_path = paired_devices_path();
  std::error_code ec;
  fs::create_directories(paired_path.parent_path(), ec);
  NUVRA_TRY_LET(bj::value paired, read_json_document(paired_path, "读取 paired.json 失败: "));
  if (!paired.is_object()) paired = bj::object();
  bj::object& devices = paired.as_object();
  bj::value* entry = devices.if_contains(identity.device_id);
  const auto handshake = [](bj::object& e) {
    e["platform"] = kPlatform;
    e["deviceFamily"] = "desktop";
    e["clientId"] = kClientId;
    e["clientMode"] = kClientMode;
    e["role"] = kRole;
    e["roles"] = bj::array{kRole};
    e["scopes"] = scopes_array();
    e["approvedScopes"] = scopes_array();
  };
  // An entry that is no object cannot be corrected key by key: it becomes a whole new one.
  if (entry == nullptr || !entry->is_object()) {
    NUVRA_TRY_LET(const std::uint64_t at, now_millis());
    bj::object e;
    handshake(e);
    e["approvedAtMs"] = at;
    e["createdAtMs"] = at;
    e["deviceId"] = identity.device_id;
    e["publicKey"] = identity.public_key;
    e["tokens"] = bj::object();
    devices[identity.device_id] = std::move(e);
    NUVRA_TRY(write_document(paired_path, paired, "写入 paired.json 失败: "));
    return std::string("设备配对成功");
  }
  bj::object& e = entry->as_object();
  const std::vector<std::string> wanted(kScopes.begin(), kScopes.end());
  const auto text_is = [&](std::string_view key, std::string_view value) {
    const bj::value* v = e.if_contains(key);
    return v != nullptr && v->is_string() && v->as_string() == value;
  };
  if (text_is("platform", kPlatform) && text_is("clientMode", kClientMode) &&
      text_is("clientId", kClientId) && texts_of(e.if_contains("scopes")) == wanted &&
      texts_of(e.if_contains("approvedScopes")) == wanted) {
    return std::string(appended ? "设备已配对（已更新 allowedOrigins）" : "设备已配对");
  }
  handshake(e);
  NUVRA_TRY(write_document(paired_path, paired, "写入 paired.json 失败: "));
  return std::string("设备已配对（已修正控制台握手配置）");
}

std::string connect_signed_payload(std::string_view device_id, std::uint64_t signed_at,
                                   std::string_view gateway_token, std::string_view nonce) {
  return fmt::format("v2|{}|{}|{}|{}|{},{},{}|{}|{}|{}", device_id, kClientId, kClientMode, kRole,
                     kScopes[0], kScopes[1], kScopes[2], signed_at, gateway_token, nonce);
}

Result<OrderedJson> create_connect_frame(std::string_view nonce, std::string_view gateway_token,
                                         std::optional<std::uint64_t> challenge_ts) {
  NUVRA_TRY_LET(const GatewayDeviceIdentity identity, load_or_create_gateway_device_identity());
  std::uint64_t signed_at = 0;
  if (challenge_ts) {
    if (*challenge_ts >= kLargestExactMillis) return fail("Invalid Gateway challenge timestamp");
    signed_at = *challenge_ts;
  } else {
    NUVRA_TRY_ASSIGN(signed_at, now_millis());
  }
  NUVRA_TRY_LET(const std::string signature,
                identity.signing_key.sign(
                    connect_signed_payload(identity.device_id, signed_at, gateway_token, nonce)));
  const std::string encoded = base64url_encode_unpadded(signature);
  const std::optional<std::string> random = secure_random_bytes(2);
  if (!random) return fail("device_identity_unavailable");
  const unsigned serial =
      (static_cast<unsigned char>((*random)[0]) << 8) | static_cast<unsigned char>((*random)[1]);
  // Keys in the frame's declared order.
  bj::object frame;
  frame["type"] = "req";
  frame["id"] = fmt::format("connect-{}-{:04x}", hex8(signed_at), serial);
  frame["method"] = "connect";
  frame["params"] = bj::object{{"minProtocol", 3},
                               {"maxProtocol", 4},
                               {"client", bj::object{{"id", kClientId},
                                                     {"version", "2.9.30"},
                                                     {"platform", kPlatform},
                                                     {"deviceFamily", "desktop"},
                                                     {"mode", kClientMode}}},
                               {"role", kRole},
                               {"scopes", scopes_array()},
                               {"caps", bj::array{"tool-events"}},
                               {"auth", bj::object{{"token", gateway_token}}},
                               {"device", bj::object{{"id", identity.device_id},
                                                     {"publicKey", identity.public_key},
                                                     {"signedAt", signed_at},
                                                     {"nonce", nonce},
                                                     {"signature", encoded}}},
                               {"locale", "zh-CN"},
                               {"userAgent", "Nuvra/2.9.30"}};
  return OrderedJson(std::move(frame));
}

}  // namespace nuvra::commands::cloud_account
