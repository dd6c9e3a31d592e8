// The gateway device identity.
#include "commands/cloud_account/gateway_device_identity.h"

#include "commands/cloud_account/cloud_account.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "platform/credential_store.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace sv = domain::connectors::secret_vault;

constexpr std::string_view kStoreService = "com.nuvra.app.device-identity";
constexpr std::string_view kStoreAccount = "sbwxluj-vchtep-iliuphj-lys-s2";
constexpr std::string_view kVaultSecretName = "manager-device-identity";
// The vault key's service before both account vaults shared one name.
constexpr std::string_view kEarlierVaultKeyService = "com.nuvra.device-identity-vault";
constexpr std::string_view kKeyField = "signingKeyHex";

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey private_key(const std::array<std::uint8_t, 32>& secret) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()),
              &EVP_PKEY_free);
}

Result<GatewaySigningKey> key_from_secret(const std::array<std::uint8_t, 32>& secret) {
  GatewaySigningKey key;
  key.secret = secret;
  Pkey pkey = private_key(secret);
  std::size_t length = key.public_key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key.data(), &length) != 1 ||
      length != 32) {
    return fail("device_identity_unavailable");
  }
  return key;
}

std::string secret_hex(const GatewaySigningKey& key) {
  return hex_encode(std::span<const std::uint8_t>(key.secret));
}

Result<GatewaySigningKey> generate_key() {
  std::optional<std::string> bytes = secure_random_bytes(32);
  if (!bytes || bytes->size() != 32) return fail("device_identity_unavailable");
  std::array<std::uint8_t, 32> secret{};
  std::copy(bytes->begin(), bytes->end(), secret.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  Result<GatewaySigningKey> key = key_from_secret(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

GatewayDeviceIdentity identity_of(GatewaySigningKey key) {
  GatewayIdentityText text = gateway_identity_from_public_key(key.public_key);
  return GatewayDeviceIdentity{std::move(text.device_id), std::move(text.public_key),
                               std::move(key)};
}

std::string store_error_text(platform::CredentialStoreError e) {
  switch (e) {
    case platform::CredentialStoreError::kNoEntry: return "no entry";
    case platform::CredentialStoreError::kPlatformFailure: return "platform failure";
    case platform::CredentialStoreError::kNoStorageAccess: return "no storage access";
    case platform::CredentialStoreError::kBadEncoding: return "bad encoding";
    case platform::CredentialStoreError::kAmbiguousEntry: return "ambiguous entry";
    case platform::CredentialStoreError::kInvalidAttribute: return "invalid attribute";
  }
  return "unknown error";
}

std::string identity_file_text(const GatewayDeviceIdentity& id,
                               const std::optional<sv::ConnectionSecretRef>& ref) {
  bj::object doc;  // byte order of the keys
  doc["deviceId"] = id.device_id;
  doc["publicKey"] = id.public_key;
  doc["schemaVersion"] = ref ? 2 : 1;
  if (ref) doc["signingKeyRef"] = bj::object{{"createdAt", ref->created_at}, {"id", ref->id}};
  return json::write(doc, json::Style::kPretty);
}

Result<GatewayDeviceIdentity> installed_identity() {
  const char* disabled = std::getenv("NUVRA_DOGFOOD_DISABLE_KEYCHAIN");
  if (disabled != nullptr && std::string_view(disabled) == "1") {
    return fail("keychain disabled for desktop dogfood");
  }
  auto entry = platform::CredentialEntry::open(kStoreService, kStoreAccount);
  if (!entry) return fail("打开系统凭据库失败: {}", store_error_text(entry.error()));
  auto stored = entry->get_secret_text();
  std::optional<GatewaySigningKey> key;
  if (stored) {
    Result<GatewaySigningKey> parsed = parse_device_signing_key(*stored);
    OPENSSL_cleanse(stored->data(), stored->size());
    if (!parsed) return std::unexpected(parsed.error());
    key = std::move(*parsed);
  } else if (stored.error() == platform::CredentialStoreError::kNoEntry) {
    NUVRA_TRY_LET(GatewaySigningKey fresh, generate_key());
    auto again = platform::CredentialEntry::open(kStoreService, kStoreAccount);
    if (!again) return fail("打开系统凭据库失败: {}", store_error_text(again.error()));
    std::string hex = secret_hex(fresh);
    auto written = again->set_secret_text(hex);
    OPENSSL_cleanse(hex.data(), hex.size());
    if (!written) return fail("写入系统凭据库失败: {}", store_error_text(written.error()));
    key = std::move(fresh);
  } else {
    return fail("读取系统凭据库失败: {}", store_error_text(stored.error()));
  }
  GatewayDeviceIdentity id = identity_of(std::move(*key));
  const fs::path path = gateway_device_identity_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建设备身份目录失败: {}", ec.message());
  if (Status w = storage::write_file_atomic(path, identity_file_text(id, std::nullopt)); !w) {
    return fail("保存设备身份失败: {}", w.error().text());
  }
  return id;
}

sv::SecretVault open_device_identity_vault() {
  return sv::open_secret_vault_with(
      storage_plane::secrets_dir() / "device-identity",
      cloud_vault_key_store(kEarlierVaultKeyService), true,
      sv::init_connection_vault_session());
}

Result<GatewayDeviceIdentity> create_portable_identity(const sv::SecretVault& vault,
                                                       const fs::path& path) {
  NUVRA_TRY_LET(GatewaySigningKey key, generate_key());
  GatewayDeviceIdentity id = identity_of(std::move(key));
  sv::ConnectionSecretValue value;
  value.credential_values[std::string(kKeyField)] = secret_hex(id.signing_key);
  Result<sv::ConnectionSecretRef> ref =
      sv::create_connection_secret(vault, kVaultSecretName, 1, value);
  OPENSSL_cleanse(value.credential_values[std::string(kKeyField)].data(), 64);
  if (!ref) return fail("device_identity_locked_or_unavailable");
  const auto undo = [&](std::string text) -> Result<GatewayDeviceIdentity> {
    (void)sv::delete_connection_secret(vault, ref->id);
    return fail(std::move(text));
  };
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return undo("device_identity_unavailable");
  fs::path temporary = path;
  temporary.replace_extension(new_uuid_v4() + ".tmp");
  if (!storage::write_file_synced(temporary, identity_file_text(id, *ref))) {
    fs::remove(temporary, ec);
    return undo("device_identity_unavailable");
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return undo("device_identity_unavailable: " + ec.message());
  }
  return id;
}

Result<GatewayDeviceIdentity> portable_identity() {
  const sv::SecretVault vault = open_device_identity_vault();
  const fs::path path = gateway_device_identity_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path)) return create_portable_identity(vault, path);
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes || !*bytes) return fail("device_identity_unavailable");
  Result<bj::value> doc = json::parse(**bytes);
  if (!doc) return fail("device_identity_unavailable");
  const bj::value* ref_value = doc->is_object() ? doc->as_object().if_contains("signingKeyRef")
                                                : nullptr;
  if (ref_value == nullptr) return fail("device_identity_migration_required");
  // The reference is read from its own text: the parsed file kept only the last value of a key
  // the record was given twice, which the record refuses.
  const std::optional<std::string_view> ref_text = json::member_text(**bytes, "signingKeyRef");
  if (!ref_text) return fail("device_identity_unavailable");
  Result<sv::ConnectionSecretRef> ref = from_json_text<sv::ConnectionSecretRef>(*ref_text);
  if (!ref) return fail("device_identity_unavailable");
  auto secret = sv::read_connection_secret(vault, ref->id, std::nullopt);
  if (!secret) return fail("device_identity_locked_or_unavailable");
  if (!*secret) return fail("device_identity_unavailable");
  auto hex = (*secret)->credential_values.find(std::string(kKeyField));
  if (hex == (*secret)->credential_values.end()) return fail("device_identity_unavailable");
  Result<GatewaySigningKey> key = parse_device_signing_key(hex->second);
  OPENSSL_cleanse(hex->second.data(), hex->second.size());
  if (!key) return fail("device_identity_unavailable");
  GatewayDeviceIdentity id = identity_of(std::move(*key));
  const bj::object& o = doc->as_object();
  const bj::value* file_id = o.if_contains("deviceId");
  const bj::value* file_key = o.if_contains("publicKey");
  if (file_id == nullptr || !file_id->is_string() || file_id->as_string() != id.device_id ||
      file_key == nullptr || !file_key->is_string() || file_key->as_string() != id.public_key) {
    return fail("device_identity_unavailable");
  }
  return id;
}

}  // namespace

GatewaySigningKey::GatewaySigningKey(const GatewaySigningKey&) = default;
GatewaySigningKey& GatewaySigningKey::operator=(const GatewaySigningKey&) = default;
GatewaySigningKey::~GatewaySigningKey() { OPENSSL_cleanse(secret.data(), secret.size()); }

Result<std::string> GatewaySigningKey::sign(std::string_view message) const {
  Pkey pkey = private_key(secret);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != 64) {
    return fail("device_identity_unavailable");
  }
  return signature;
}

Result<GatewaySigningKey> parse_device_signing_key(std::string_view text) {
  if (text.size() % 2 != 0) return fail("奇数长度");
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return fail("invalid digit found in string");
    }
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (bytes.size() != 32) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return fail("设备密钥长度错误");
  }
  std::array<std::uint8_t, 32> secret{};
  std::copy(bytes.begin(), bytes.end(), secret.begin());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  Result<GatewaySigningKey> key = key_from_secret(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

GatewayIdentityText gateway_identity_from_public_key(const std::array<std::uint8_t, 32>& key) {
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  return {sha256_hex_bytes(bytes), base64url_encode_unpadded(bytes)};
}

fs::path gateway_device_identity_path() {
  return storage_plane::state_dir() / "devices" / "manager-device-identity.json";
}

Result<GatewayDeviceIdentity> load_or_create_gateway_device_identity() {
  return storage_plane::portable_root() ? portable_identity() : installed_identity();
}

Result<std::string> gateway_device_id() {
  NUVRA_TRY_LET(GatewayDeviceIdentity id, load_or_create_gateway_device_identity());
  return id.device_id;
}

}  // namespace nuvra::commands::cloud_account
