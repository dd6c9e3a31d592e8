// Provider secrets over the connection secret vault, and the move of legacy secret files.
#include "runtime/nuvra_runtime/provider_auth_vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage_plane/state_layout.h"
#include "utils/ids.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace fs = std::filesystem;
namespace sv = domain::connectors::secret_vault;

// Keeps provider secrets in the connection secret vault under ids that carry their provider,
// generation and a UUID. Writing builds such an id; resolving parses it back into the binding that
// the vault read is given. Ids of an earlier form take a separate path that learns the generation
// from the stored envelope. A secret still lying in a legacy JSON file is moved on its first
// resolve, inserted before the file is deleted, so an interrupted move leaves two copies for the
// next resolve to compare. The clean-up relies on the same parser to find secrets that the
// registry no longer refers to.
constexpr std::size_t kUuidLength = 36;
constexpr std::size_t kMaxLegacyFileBytes = 16384;
constexpr std::string_view kApiKeyField = "provider_api_key";
constexpr std::string_view kIdTokenField = "provider_id_token";
constexpr std::string_view kEarlierOwnerPrefix = "provider-auth:";

// The default argument is evaluated at each call, so it must be called before anything else can
// change errno.
std::string errno_text(int error = errno) {
  return std::error_code(error, std::system_category()).message();
}

// Refusing A to F leaves one accepted spelling for each UUID, and so one id and one file name for
// each secret.
bool is_lower_uuid(std::string_view text) {
  if (!is_uuid(text)) return false;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') return false;
  }
  return true;
}

// The vault record of a secret: the key and id token as named fields, the tokens as its own.
sv::ConnectionSecretValue provider_secret_fields(const ProviderSecretValue& value) {
  sv::ConnectionSecretValue out;
  out.access_token = value.access_token;
  out.refresh_token = value.refresh_token;
  // An absent key or id token adds no entry, so it reads back as absent and not as an empty
  // string.
  if (value.api_key) out.credential_values[std::string(kApiKeyField)] = *value.api_key;
  if (value.id_token) out.credential_values[std::string(kIdTokenField)] = *value.id_token;
  return out;
}

std::optional<std::string> credential(const sv::ConnectionSecretValue& value, std::string_view key,
                                      std::string_view earlier_key) {
  // The current name is tried first, so it wins when a record holds both.
  for (std::string_view k : {key, earlier_key}) {
    if (auto it = value.credential_values.find(std::string(k));
        it != value.credential_values.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

// The first vault build named the fields "apiKey" and "idToken".
ProviderSecretValue from_vault_value(const sv::ConnectionSecretValue& value) {
  ProviderSecretValue out;
  out.access_token = value.access_token;
  out.refresh_token = value.refresh_token;
  out.api_key = credential(value, kApiKeyField, "apiKey");
  out.id_token = credential(value, kIdTokenField, "idToken");
  return out;
}

// An earlier id has no generation in it, so the value comes from the envelope itself and the
// binding in effect asks only about the owner.
Result<std::optional<ProviderSecretValue>> resolve_earlier_secret(const sv::SecretVault& vault,
                                                                  const ProviderSecretRef& ref,
                                                                  const std::string& owner) {
  auto envelope = sv::read_secret_envelope(vault, ref.id);
  if (!envelope) {
    // Tells the two reasons for a failed envelope read apart: a secret that does not exist gives
    // an empty result, one that exists gives the envelope's error.
    NUVRA_TRY_LET(bool exists, sv::connection_secret_exists(vault, ref.id));
    if (!exists) return std::optional<ProviderSecretValue>();
    return fail("读取 Connection Secret Vault 凭证失败: {}", envelope.error());
  }
  auto read = sv::read_connection_secret(
      vault, ref.id,
      sv::SecretBinding{std::string(kEarlierOwnerPrefix) + owner, envelope->aad.generation});
  if (!read) return fail("读取 Connection Secret Vault 凭证失败: {}", read.error());
  if (!*read) return std::optional<ProviderSecretValue>();
  return std::optional<ProviderSecretValue>(from_vault_value(**read));
}

}  // namespace

// Writing, resolving and clean-up must agree on this value: it is the owner a secret is bound to.
// "openai" gives "ai-provider-openai".
std::string provider_secret_instance_id(std::string_view provider_id) {
  return "ai-provider-" + std::string(provider_id);
}

// Works from the right, because a provider id may contain hyphens itself: "my-ai-12-" followed by
// a UUID gives provider "my-ai" and generation 12.
Result<ProviderSecretRefParts> parse_provider_secret_ref_id(std::string_view id) {
  auto refuse = [] { return fail("provider secret ref 格式无效"); };
  // The length is tested first, since the unsigned subtraction that finds the UUID would wrap on a
  // shorter id.
  if (id.size() < kUuidLength + 2 || !is_lower_uuid(id.substr(id.size() - kUuidLength))) {
    return refuse();
  }
  std::string_view rest = id.substr(0, id.size() - kUuidLength);
  if (!rest.ends_with('-')) return refuse();
  rest.remove_suffix(1);
  const std::size_t cut = rest.rfind('-');
  if (cut == std::string_view::npos) return refuse();
  const std::string_view provider = rest.substr(0, cut);
  const std::string_view generation_text = rest.substr(cut + 1);
  ProviderSecretRefParts parts;
  const auto [end, ec] = std::from_chars(
      generation_text.data(), generation_text.data() + generation_text.size(), parts.generation);
  // from_chars stops quietly at the first non-digit and accepts leading zeros. The end check
  // refuses "12x", and printing the number again refuses "007", which would come back as "7"; a
  // number too large for the type is refused through ec.
  if (generation_text.empty() || ec != std::errc() ||
      end != generation_text.data() + generation_text.size() ||
      std::to_string(parts.generation) != generation_text || provider.empty()) {
    return refuse();
  }
  for (char c : provider) {
    // With no slash or dot allowed, an accepted id cannot name anything outside its folder once it
    // becomes a file name.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return refuse();
    }
  }
  parts.provider_id = std::string(provider);
  return parts;
}

// Accepts "provider-", an owner and a UUID, but only if the current form does not fit.
// "provider-openai-" with a UUID gives "openai", whereas "provider-openai-3-" with a UUID parses
// as generation 3 of the provider "provider-openai" and is left to the normal path.
std::optional<std::string> earlier_provider_secret_owner(std::string_view id) {
  constexpr std::string_view kPrefix = "provider-";
  if (!id.starts_with(kPrefix) || id.size() < kPrefix.size() + kUuidLength + 2 ||
      !is_lower_uuid(id.substr(id.size() - kUuidLength)) ||
      id[id.size() - kUuidLength - 1] != '-' || parse_provider_secret_ref_id(id)) {
    return std::nullopt;
  }
  return std::string(id.substr(kPrefix.size(), id.size() - kPrefix.size() - kUuidLength - 1));
}

// The reference is only returned; recording it in the registry is up to the caller. Until then
// drop_orphaned_provider_secrets spares the secret if its generation is ahead of the stored one,
// or equal to it during a sign-in or refresh.
Result<ProviderSecretRef> write_connection_secret(std::string_view provider_id,
                                                  std::uint64_t generation,
                                                  const ProviderSecretValue& value) {
  ProviderSecretRef ref{
      std::string(provider_id) + "-" + std::to_string(generation) + "-" + new_uuid_v4(),
      now_rfc3339()};
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  if (Status stored =
          sv::insert_connection_secret(vault, provider_secret_instance_id(provider_id), generation,
                                       ref.id, provider_secret_fields(value));
      !stored) {
    return fail("写入 Connection Secret Vault 失败: {}", stored.error());
  }
  return ref;
}

Result<fs::path> provider_secret_file_path(const fs::path& folder, std::string_view id) {
  // The id becomes a file name: only a canonical reference may.
  NUVRA_TRY(parse_provider_secret_ref_id(id));
  struct stat info {};
  // lstat looks at the entry itself, so a link in place of the folder is seen as a link and
  // refused. A missing folder is an error here, which is why the reader below tests for it first.
  if (::lstat(folder.c_str(), &info) != 0) {
    return fail("读取 provider secret 目录失败: {}", errno_text());
  }
  if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
    return fail("provider secret 目录不是常规目录");
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail("解析 provider secret 目录失败: {}", ec.message());
  return canonical / (std::string(id) + ".json");
}

Result<std::optional<ProviderSecretValue>> read_legacy_provider_secret_file(const fs::path& folder,
                                                                            std::string_view id) {
  struct stat info {};
  // Without the folder there is nothing to move, so this answers with no secret before the path
  // function would report an error.
  if (::lstat(folder.c_str(), &info) != 0) return std::optional<ProviderSecretValue>();
  NUVRA_TRY_LET(fs::path path, provider_secret_file_path(folder, id));
  // One handle for the checks and the read; a link is never followed, a FIFO never waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<ProviderSecretValue>();
    // ELOOP is how O_NOFOLLOW reports that the last path component is a link.
    if (errno == ELOOP) return fail("provider secret 不是受支持的常规文件");
    return fail("读取 provider secret 失败: {}", errno_text());
  }
  std::string text;
  // Kept in a lambda so that each early return still reaches the single close below.
  auto read_all = [&]() -> Status {
    if (::fstat(fd, &info) != 0) return fail("读取 provider secret 元数据失败: {}", errno_text());
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxLegacyFileBytes) {
      return fail("provider secret 不是受支持的常规文件");
    }
    // Bounded whatever the file holds by now: one byte past the limit tells that it grew.
    text.resize(kMaxLegacyFileBytes + 1);
    std::size_t filled = 0;
    while (filled < text.size()) {
      // A read may return fewer bytes than asked for, so the loop goes on until end of file or a
      // full buffer; an interrupted call is repeated.
      const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("读取 provider secret 失败: {}", errno_text());
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    if (filled > kMaxLegacyFileBytes) return fail("provider secret 超出大小限制");
    if (::fstat(fd, &info) != 0) {
      return fail("重新读取 provider secret 元数据失败: {}", errno_text());
    }
    return ok();
  };
  // Error texts are already built when the handle is closed, so close cannot disturb the errno
  // they report.
  Status read = read_all();
  ::close(fd);
  NUVRA_TRY(read);
  auto value = from_json_text<ProviderSecretValue>(text);
  if (!value) return fail("解析 provider secret 失败: {}", value.error());
  return std::optional<ProviderSecretValue>(std::move(*value));
}

Status delete_provider_secret_file(const fs::path& folder, std::string_view id) {
  NUVRA_TRY_LET(fs::path path, provider_secret_file_path(folder, id));
  // A file that is already gone counts as deleted, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("删除旧 provider secret 失败: {}", errno_text());
  }
  return ok();
}

Result<std::optional<ProviderSecretValue>> resolve_provider_secret(const ProviderSecretRef& ref) {
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  auto parts = parse_provider_secret_ref_id(ref.id);
  if (!parts) {
    if (auto owner = earlier_provider_secret_owner(ref.id)) {
      return resolve_earlier_secret(vault, ref, *owner);
    }
    return std::unexpected(parts.error());
  }
  const sv::SecretBinding binding{provider_secret_instance_id(parts->provider_id),
                                  parts->generation};
  const fs::path legacy_folder = storage_plane::provider_auth_secrets_dir();
  auto exists = sv::connection_secret_exists(vault, ref.id);
  if (!exists) return fail("检查 Connection Secret Vault 凭证失败: {}", exists.error());
  if (*exists) {
    auto read = sv::read_connection_secret(vault, ref.id, binding);
    if (!read) return fail("读取 Connection Secret Vault 凭证失败: {}", read.error());
    if (!*read) return std::optional<ProviderSecretValue>();
    ProviderSecretValue value = from_vault_value(**read);
    NUVRA_TRY_LET(auto legacy, read_legacy_provider_secret_file(legacy_folder, ref.id));
    if (legacy) {
      // Both copies exist when an earlier move stopped between insert and delete. Equal values let
      // the move finish by removing the file; different ones block the secret, since nothing here
      // tells which is right.
      if (*legacy != value) return fail("provider secret 迁移状态不一致，已阻止使用凭证");
      if (Status removed = delete_provider_secret_file(legacy_folder, ref.id); !removed) {
        return fail("provider secret 迁移清理失败，已阻止使用凭证: {}", removed.error());
      }
    }
    return std::optional<ProviderSecretValue>(std::move(value));
  }
  NUVRA_TRY_LET(auto legacy, read_legacy_provider_secret_file(legacy_folder, ref.id));
  if (!legacy) return std::optional<ProviderSecretValue>();
  // The vault copy is made while the file still exists, so a failed insert loses nothing and the
  // next resolve can try again.
  if (Status moved = sv::insert_connection_secret(vault, binding.instance_id, binding.generation,
                                                  ref.id, provider_secret_fields(*legacy));
      !moved) {
    return fail("迁移 provider secret 到 Connection Secret Vault 失败: {}", moved.error());
  }
  if (Status removed = delete_provider_secret_file(legacy_folder, ref.id); !removed) {
    const std::string cause = removed.error().text();
    // Taking the vault copy back leaves the file as the only one, and the next resolve starts the
    // move afresh. If this fails too, both causes are reported.
    if (Status rolled_back = sv::delete_connection_secret(vault, ref.id); !rolled_back) {
      return fail("provider secret 迁移清理失败，且 Vault 回滚失败: {}; {}", cause,
                  rolled_back.error());
    }
    return fail("provider secret 迁移清理失败，已回滚: {}", cause);
  }
  return legacy;
}

}  // namespace nuvra::runtime::nuvra_runtime

namespace nuvra::runtime::nuvra_runtime {

// With a connected provider at generation 4, its unreferenced secrets of generations 3 and 4 go,
// while the referenced one and any of generation 5 stay.
Result<std::size_t> drop_orphaned_provider_secrets(const ProviderAuthRegistry& registry) {
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  NUVRA_TRY_LET(std::vector<std::string> ids, sv::list_envelope_secret_ids(vault));
  std::size_t dropped = 0;
  for (const std::string& id : ids) {
    auto parts = parse_provider_secret_ref_id(id);
    if (!parts) continue;
    auto state = registry.providers.find(parts->provider_id);
    // A generation ahead of the registry's may belong to a sign-in that has written its secret but
    // not yet committed, and an unknown provider gives nothing to compare with. Both are kept.
    if (state == registry.providers.end() || parts->generation > state->second.generation) {
      continue;
    }
    // A secret of the current generation may belong to a commit still under way, which only a
    // sign-in or a refresh in progress can be.
    const ProviderLifecycleState now = state->second.lifecycle_state;
    if (parts->generation == state->second.generation &&
        (now == ProviderLifecycleState::kPending || now == ProviderLifecycleState::kExchanging ||
         now == ProviderLifecycleState::kRefreshing)) {
      continue;
    }
    if (state->second.auth && state->second.auth->secret_ref &&
        state->second.auth->secret_ref->id == id) {
      continue;
    }
    // Connection secrets share the id form; only the provider's own owner counts.
    auto envelope = sv::read_secret_envelope(vault, id);
    // If the envelope cannot be read, the owner is unknown and the secret stays.
    if (!envelope || envelope->aad.instance_id != provider_secret_instance_id(parts->provider_id)) {
      continue;
    }
    // A failed deletion ends the pass with its error; secrets dropped before it stay dropped.
    NUVRA_TRY(sv::delete_connection_secret(vault, id));
    ++dropped;
  }
  return dropped;
}

}  // namespace nuvra::runtime::nuvra_runtime
