// Pairing with the local agent gateway: the allowed origins, the paired devices entry, the
// device key behind them and the signed connect frame.
#include "commands/cloud_account/local_gateway_pairing.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/gateway_device_identity.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "tool_launch/openclaw.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

bj::value read_json(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str()).value_or(bj::value());
}

std::vector<std::string> origins_in_config() {
  std::vector<std::string> out;
  const bj::value doc = read_json(tool_launch::openclaw_config_file());
  for (const bj::value& v : doc.at_pointer("/gateway/controlUi/allowedOrigins").as_array()) {
    out.emplace_back(v.as_string());
  }
  return out;
}

class LocalGatewayPairingTest : public nuvra::testing::CommandTest {
 protected:
  std::string pair() {
    nuvra::testing::CommandOutcome out = call("auto_pair_device");
    EXPECT_TRUE(out.ok) << out.json;
    return out.ok ? std::string(json::parse(out.json)->as_string()) : out.error();
  }
};

TEST_F(LocalGatewayPairingTest, PairsOnceAndCorrectsAnEntryOfAnotherHandshake) {
  const std::vector<std::string> desired =
      desired_gateway_origins(tool_launch::openclaw_gateway_port());
  EXPECT_EQ(pair(), "设备配对成功");
  EXPECT_EQ(origins_in_config(), desired);
  const bj::value doc = read_json(tool_launch::openclaw_config_file());
  EXPECT_EQ(doc.as_object().size(), 1u);

  Result<GatewayDeviceIdentity> id = load_or_create_gateway_device_identity();
  ASSERT_TRUE(id);
  bj::value paired = read_json(paired_devices_path());
  // Both documents carry tokens: the user's alone.
  for (const std::filesystem::path& file :
       {tool_launch::openclaw_config_file(), paired_devices_path()}) {
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  }
  const bj::object& entry = paired.at(id->device_id).as_object();
  EXPECT_EQ(entry.at("publicKey"), id->public_key.c_str());
  EXPECT_EQ(entry.at("clientId"), "openclaw-control-ui");
  EXPECT_EQ(entry.at("approvedAtMs"), entry.at("createdAtMs"));
  EXPECT_EQ(entry.at("tokens"), bj::object());
  EXPECT_EQ(json::write(entry.at("scopes")),
            R"(["operator.admin","operator.approvals","operator.pairing"])");

  EXPECT_EQ(pair(), "设备已配对");

  // An origin of ours missing, and a number in the list: only texts stay, the missing comes back.
  bj::value config = read_json(tool_launch::openclaw_config_file());
  config.at_pointer("/gateway/controlUi/allowedOrigins") = bj::array{"http://localhost", 5};
  ASSERT_TRUE(storage::write_file_atomic(tool_launch::openclaw_config_file(), json::write(config)));
  EXPECT_EQ(pair(), "设备已配对（已更新 allowedOrigins）");
  std::vector<std::string> expected = {"http://localhost"};
  for (const std::string& o : desired) {
    if (o != "http://localhost") expected.push_back(o);
  }
  EXPECT_EQ(origins_in_config(), expected);

  // Scopes in another order: corrected; keys of its own stay.
  paired.at(id->device_id).as_object()["scopes"] =
      bj::array{"operator.pairing", "operator.admin", "operator.approvals"};
  paired.at(id->device_id).as_object()["tokens"] = bj::object{{"t", 1}};
  paired.as_object()["other-device"] = bj::object{{"role", "viewer"}};
  ASSERT_TRUE(storage::write_file_atomic(paired_devices_path(), json::write(paired)));
  EXPECT_EQ(pair(), "设备已配对（已修正控制台握手配置）");
  const bj::value corrected = read_json(paired_devices_path());
  EXPECT_EQ(json::write(corrected.at(id->device_id).at("scopes")),
            R"(["operator.admin","operator.approvals","operator.pairing"])");
  EXPECT_EQ(corrected.at(id->device_id).at("tokens"), (bj::object{{"t", 1}}));
  EXPECT_EQ(corrected.at("other-device"), (bj::object{{"role", "viewer"}}));
}

TEST_F(LocalGatewayPairingTest, AGatewayThatIsNoObjectIsLeftAloneAndStillPairs) {
  fs::create_directories(tool_launch::openclaw_config_file().parent_path());
  ASSERT_TRUE(
      storage::write_file_atomic(tool_launch::openclaw_config_file(), R"({"gateway":"off"})"));
  EXPECT_EQ(pair(), "设备配对成功");
  EXPECT_EQ(read_json(tool_launch::openclaw_config_file()), (bj::object{{"gateway", "off"}}));
}

TEST_F(LocalGatewayPairingTest, OriginsRepeatNoPort) {
  EXPECT_EQ(desired_gateway_origins(18789).size(), 13u);
  EXPECT_EQ(desired_gateway_origins(1420).size(), 13u);
  const std::vector<std::string> all = desired_gateway_origins(19001);
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all[11], "http://localhost:19001");
  EXPECT_EQ(all[14], "http://127.0.0.1:18789");
}

TEST_F(LocalGatewayPairingTest, SigningKeyTexts) {
  EXPECT_EQ(parse_device_signing_key(std::string(63, 'a')).error().text(), "奇数长度");
  EXPECT_EQ(parse_device_signing_key(std::string(63, 'a') + "g").error().text(),
            "invalid digit found in string");
  EXPECT_EQ(parse_device_signing_key(std::string(62, 'a')).error().text(), "设备密钥长度错误");
  // RFC 8032 test 1: the secret's public key.
  Result<GatewaySigningKey> key =
      parse_device_signing_key("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(key->public_key)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const GatewayIdentityText text = gateway_identity_from_public_key(key->public_key);
  EXPECT_EQ(text.public_key.size(), 43u);
  EXPECT_EQ(text.device_id, sha256_hex_bytes(std::string_view(
                                reinterpret_cast<const char*>(key->public_key.data()), 32)));
  EXPECT_EQ(hex_encode(*key->sign("")),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST_F(LocalGatewayPairingTest, TheCloudSeesTheDisplayIdAndAHashedMachineId) {
  EXPECT_EQ(*cloud_display_device_id("0123456789abcdef0123" + std::string(44, '0')),
            "NV-04HM-ASW9-NF6Y-Y093");
  EXPECT_EQ(*cloud_display_device_id(std::string(20, 'f')), "NV-ZZZZ-ZZZZ-ZZZZ-ZZZZ");
  EXPECT_EQ(*cloud_display_device_id(std::string(20, '0')), "NV-0000-0000-0000-0000");
  EXPECT_EQ(cloud_display_device_id("abc").error().text(), "device_identity_unavailable");
  EXPECT_EQ(cloud_display_device_id(std::string(19, '0') + "g").error().text(),
            "device_identity_unavailable");
  const std::string h = hardware_id_from_machine_guid("ABCDEF-12");
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(hardware_id_from_machine_guid("  abcdef-12 \n"), h);
  EXPECT_EQ(hardware_id_from_machine_guid("  "), "");
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);

  Result<DeviceIdentity> device = load_device_identity();
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(device->device_id, *cloud_display_device_id(*gateway_device_id()));
  EXPECT_EQ(device->build_flavor, "installed");
  EXPECT_EQ(device->os_arch, "x64");
  if (const auto guid = read_machine_guid()) {
    EXPECT_EQ(device->hardware_id, hardware_id_from_machine_guid(*guid));
  }
}

TEST_F(LocalGatewayPairingTest, TheInstalledIdentityStaysWithTheStoreAndCanBeTurnedOff) {
  Result<std::string> first = gateway_device_id();
  ASSERT_TRUE(first);
  fs::remove(gateway_device_identity_path());
  EXPECT_EQ(*gateway_device_id(), *first);
  const bj::value file = read_json(gateway_device_identity_path());
  EXPECT_EQ(file.at("schemaVersion"), 1);
  EXPECT_FALSE(file.as_object().contains("signingKeyRef"));
  env_.set("NUVRA_DOGFOOD_DISABLE_KEYCHAIN", "1");
  EXPECT_EQ(gateway_device_id().error().text(), "keychain disabled for desktop dogfood");
  env_.set("NUVRA_DOGFOOD_DISABLE_KEYCHAIN", " 1");
  EXPECT_EQ(*gateway_device_id(), *first);
}

TEST_F(LocalGatewayPairingTest, APortableIdentityLivesInItsVaultAndMustMatchItsFile) {
  const fs::path root = temp_path() / "portable";
  fs::create_directories(root);
  env_.unset("NUVRA_DATA_DIR");
  env_.set("NUVRA_PORTABLE_ROOT", root.string());
  const auto use_environment = [] {
    storage_plane::reset_caches_for_testing();
    domain::connectors::secret_vault::reset_connection_vault_session_for_testing();
  };
  use_environment();
  // Without the pass phrase the vault is locked: nothing is created.
  EXPECT_EQ(gateway_device_id().error().text(), "device_identity_locked_or_unavailable");
  EXPECT_FALSE(fs::exists(gateway_device_identity_path()));

  env_.set("NUVRA_CONNECTION_VAULT_PASSPHRASE", "correct horse");
  use_environment();
  Result<std::string> first = gateway_device_id();
  ASSERT_TRUE(first) << first.error().text();
  bj::value file = read_json(gateway_device_identity_path());
  EXPECT_EQ(file.at("schemaVersion"), 2);
  EXPECT_TRUE(file.at("signingKeyRef").at("id").is_string());
  EXPECT_EQ(*gateway_device_id(), *first);  // read back, not made anew
  // The reference is read from the file's text: an id it names twice refuses it, whichever is
  // last, where a key of the file itself named twice keeps its last value.
  const std::string written = json::write(file);
  std::string doubled = written;
  const std::string ref_key = R"("signingKeyRef":{)";
  ASSERT_NE(doubled.find(ref_key), std::string::npos) << written;
  doubled.insert(doubled.find(ref_key) + ref_key.size(), R"("id":"other",)");
  ASSERT_TRUE(storage::write_file_atomic(gateway_device_identity_path(), doubled));
  EXPECT_EQ(gateway_device_id().error().text(), "device_identity_unavailable");
  ASSERT_TRUE(storage::write_file_atomic(gateway_device_identity_path(),
                                         R"({"extra":1,"extra":2,)" + written.substr(1)));
  EXPECT_EQ(*gateway_device_id(), *first);
  for (const auto& entry : fs::directory_iterator(gateway_device_identity_path().parent_path())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }

  bj::value edited = file;
  edited.as_object()["publicKey"] = "x";
  ASSERT_TRUE(storage::write_file_atomic(gateway_device_identity_path(), json::write(edited)));
  EXPECT_EQ(gateway_device_id().error().text(), "device_identity_unavailable");
  bj::value old = file;
  old.as_object().erase("signingKeyRef");
  old.as_object()["schemaVersion"] = 1;
  ASSERT_TRUE(storage::write_file_atomic(gateway_device_identity_path(), json::write(old)));
  EXPECT_EQ(gateway_device_id().error().text(), "device_identity_migration_required");
  env_.unset("NUVRA_PORTABLE_ROOT");
  use_environment();
}

TEST_F(LocalGatewayPairingTest, TheConnectFrameIsSignedByTheDeviceKey) {
  EXPECT_EQ(call("create_connect_frame",
                 R"({"nonce":"n","gatewayToken":"t","challengeTs":9007199254740992})")
                .error(),
            "Invalid Gateway challenge timestamp");
  EXPECT_TRUE(call("create_connect_frame",
                   R"({"nonce":"n","gatewayToken":"t","challengeTs":9007199254740991})")
                  .ok);
  nuvra::testing::CommandOutcome out =
      call("create_connect_frame", R"({"nonce":"abc","gatewayToken":"tok","challengeTs":1})");
  ASSERT_TRUE(out.ok) << out.json;
  const bj::value frame = json::parse(out.json).value();
  const std::string id(frame.at("id").as_string());
  EXPECT_TRUE(id.starts_with("connect-00000001-")) << id;
  EXPECT_EQ(id.size(), std::string("connect-00000001-abcd").size());
  EXPECT_EQ(frame.at("type"), "req");
  EXPECT_EQ(frame.at("method"), "connect");
  // Written in its declared order, as the gateway's own console writes it.
  const auto keys = [](const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& member : v.as_object()) out.emplace_back(member.key());
    return out;
  };
  EXPECT_EQ(keys(frame), (std::vector<std::string>{"type", "id", "method", "params"}));
  EXPECT_EQ(keys(frame.at("params")),
            (std::vector<std::string>{"minProtocol", "maxProtocol", "client", "role", "scopes",
                                      "caps", "auth", "device", "locale", "userAgent"}));
  EXPECT_EQ(keys(frame.at_pointer("/params/client")),
            (std::vector<std::string>{"id", "version", "platform", "deviceFamily", "mode"}));
  EXPECT_EQ(keys(frame.at_pointer("/params/device")),
            (std::vector<std::string>{"id", "publicKey", "signedAt", "nonce", "signature"}));
  const bj::value& device = frame.at_pointer("/params/device");
  EXPECT_EQ(device.at("signedAt"), 1);
  EXPECT_EQ(device.at("nonce"), "abc");
  EXPECT_EQ(frame.at_pointer("/params/auth/token"), "tok");
  const std::string signature(device.at("signature").as_string());
  ASSERT_EQ(signature.size(), 86u);

  Result<GatewayDeviceIdentity> identity = load_or_create_gateway_device_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(device.at("id"), identity->device_id.c_str());
  const std::string payload = connect_signed_payload(identity->device_id, 1, "tok", "abc");
  EXPECT_EQ(payload, "v2|" + identity->device_id +
                         "|openclaw-control-ui|webchat|operator|operator.admin,operator.approvals,"
                         "operator.pairing|1|tok|abc");
  // The signature verifies under the published public key.
  const std::optional<std::string> raw_key =
      base64url_decode_unpadded(std::string(device.at("publicKey").as_string()));
  const std::optional<std::string> raw_sig = base64url_decode_unpadded(signature);
  ASSERT_TRUE(raw_key && raw_sig);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(raw_key->data()), 32),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
  EXPECT_EQ(
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw_sig->data()), 64,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()),
      1);
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
