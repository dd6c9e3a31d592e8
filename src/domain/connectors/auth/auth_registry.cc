// The registry file of the account scope, its lock and save, and the shared rules.
#include "domain/connectors/auth/auth_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "domain/connectors/auth/cloud_account_seam.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "platform/file_handle.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_members.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::auth {
namespace {

namespace fs = std::filesystem;
namespace sv = secret_vault;

// The default argument is evaluated at the call, so errno must be read straight after the call
// that failed, before another one can change it.
std::string errno_text(int error = errno) {
  return std::error_code(error, std::system_category()).message();
}

// Allocated once and not destroyed, so a thread that still saves while the process shuts down does
// not meet a destroyed mutex.
PoisonMutex& process_registry_mutex() {
  static auto* mutex = new PoisonMutex();
  return *mutex;
}

// The application database only where it exists, to read: never created, never migrated. The
// process's reused connections serve it, as a fresh one reads the whole schema first, and the
// registry's location is asked for on every connection command.
std::optional<storage::Connection> open_existing_app_db() {
  const fs::path path = storage_plane::app_db_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // A database that fails to open is treated like a missing one; callers then go on without it.
  auto connection = storage::open_configured_database(path);
  if (!connection) return std::nullopt;
  return std::move(*connection);
}

// Tells whether a cloud account link is on record. A missing database or table and a failed query
// count as no, which sends the location lookup to the plain registry file.
bool machine_was_linked() {
  auto db = open_existing_app_db();
  if (!db) return false;
  auto statement = db->prepare("SELECT EXISTS(SELECT 1 FROM cloud_account_links)");
  if (!statement) return false;
  auto step = statement->step();
  return step && *step == storage::StepResult::kRow && statement->column_int64(0) != 0;
}

// Moves a registry from before account scoping into the account's file when the database links
// exactly that one account. False when the move does not apply.
Result<bool> migrate_legacy_registry(const ConnectionAuthRegistryLocation& location) {
  const fs::path legacy = storage_plane::connection_auth_registry_file();
  struct stat info {};
  // lstat looks at the name itself, so even a dangling link at the account's path counts as
  // present and stops the move.
  if (::lstat(location.path.c_str(), &info) == 0 || ::lstat(legacy.c_str(), &info) != 0) {
    return false;
  }
  {
    // The inner block closes the statement and hands back the connection before the file work
    // begins.
    auto db = open_existing_app_db();
    if (!db) return false;
    auto statement = db->prepare(
        "SELECT DISTINCT account_id FROM cloud_account_links "
        "WHERE account_id IS NOT NULL AND account_id != ''");
    if (!statement) return false;
    std::vector<std::string> accounts;
    for (;;) {
      auto step = statement->step();
      // A read that breaks off gives up the move, since a partial list could look like a single
      // account.
      if (!step) return false;
      if (*step == storage::StepResult::kDone) break;
      accounts.push_back(statement->column_text(0));
    }
    // With two linked accounts there is no telling whose connections the old file holds, so it
    // stays where it is.
    if (accounts.size() != 1 || accounts.front() != location.account_id) return false;
  }
  // Looked at again after the database work. From here on a problem is an error and no longer a
  // move that does not apply, so the load that asked for it fails too.
  if (::lstat(legacy.c_str(), &info) != 0) return fail(errno_text());
  if (!S_ISREG(info.st_mode)) return fail("旧 connection auth registry 不是普通文件");
  auto text = storage::read_file_if_exists(legacy);
  if (!text || !*text) {
    return fail("读取旧 connection auth registry 失败: {}",
                text ? errno_text(ENOENT) : text.error().text());
  }
  // Parsed just to prove that the file is readable; the value is dropped and the file moves byte
  // for byte.
  if (auto parsed = from_json_text<ConnectionAuthRegistry>(**text); !parsed) {
    return fail("解析旧 connection auth registry 失败: {}", parsed.error());
  }
  std::error_code ec;
  fs::create_directories(location.path.parent_path(), ec);
  if (ec) return fail("创建账号授权目录失败: {}", ec.message());
  // A link is never made over an existing file: an account file that appeared meanwhile wins.
  if (::link(legacy.c_str(), location.path.c_str()) != 0) {
    return fail("迁移 connection auth registry 失败: {}", errno_text());
  }
  // Until this succeeds both names point to the same file. If the process dies in between, the
  // next load finds the account file present and does not repeat the move.
  if (::unlink(legacy.c_str()) != 0) {
    return fail("移除旧 connection auth registry 失败: {}", errno_text());
  }
  return true;
}

}  // namespace

// Picks one of three files: one per verified account, one for local use after an account was
// linked, and the plain registry otherwise. Connections made under an account are thus not shown
// to another account or to local use.
ConnectionAuthRegistryLocation resolve_connection_auth_registry_path() {
  const fs::path dir = storage_plane::connection_auth_state_dir();
  CloudAccountSettings account = load_cloud_account_with_migration();
  if (account.verified && account.account_id && !is_blank(*account.account_id)) {
    // The file name is the hash of the trimmed id, so characters of the id that a path cannot hold
    // do not matter and surrounding spaces do not lead to a second file.
    return {dir / "accounts" / (sha256_hex_of_bytes(trim(*account.account_id)) + ".json"),
            account.account_id};
  }
  if (machine_was_linked()) return {dir / "local-after-cloud.json", std::nullopt};
  return {storage_plane::connection_auth_registry_file(), std::nullopt};
}

// A save killed between its two renames leaves the registry only in its backup
// ("registry.<uuid>.bak"): put the newest such backup back, so the connections are not read as
// gone. The move never replaces a file: a reader that saw the file missing while a live writer
// was between its renames may get here after the writer's new file is in place, and must not
// put the old one over it.
void restore_interrupted_registry_swap(const fs::path& path) {
  // Built from the registry's own stem, so the backups of another account's file in the same
  // folder do not match.
  const std::string prefix = path.stem().string() + ".";
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  std::error_code ec;
  // A missing folder or a failed step sets ec and ends the scan; what was found up to then is
  // still used.
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length is checked before the uuid is cut out. For the prefix "registry." it must be 9 +
    // 36 + 4 = 49 characters.
    if (!name.starts_with(prefix) || !name.ends_with(".bak") ||
        name.size() != prefix.size() + 36 + 4 || !is_uuid(name.substr(prefix.size(), 36))) {
      continue;
    }
    std::error_code time_ec;
    const fs::file_time_type written = fs::last_write_time(it->path(), time_ec);
    if (time_ec) continue;
    if (!newest || written > newest_time) {
      newest = it->path();
      newest_time = written;
    }
  }
  // The result is ignored because load_connection_auth_registry looks for the file again
  // afterwards.
  if (newest) (void)platform::rename_write_through(*newest, path);
}

namespace {

// The pending sessions' contexts are free values: one whose text names a key twice keeps that
// text beside it.
void keep_doubled_context_texts(std::string_view text, ConnectionAuthRegistry& registry) {
  // Works on the raw text, since parsing into a value loses a repeated key. Without a session list
  // there is nothing to keep.
  const std::optional<std::string_view> sessions = json::member_text(text, "pendingSessions");
  if (!sessions) return;
  // Text and parsed sessions are paired by index, so this relies on the parser keeping the order
  // and number of the list's elements.
  for (std::size_t i = 0; i < registry.pending_sessions.size(); ++i) {
    const std::optional<std::string_view> session = json::element_text(*sessions, i);
    if (!session) return;
    const std::optional<std::string_view> context = json::doubled_member_text(*session, "context");
    if (context) registry.pending_sessions[i].context_text = std::string(*context);
  }
}

}  // namespace

// A missing file is first sought in an interrupted save's backup, then in the registry from before
// account scoping, and only then read as an empty registry. It takes no lock itself: whoever means
// to change and save the result must lock before loading, or a save in between is lost.
Result<ConnectionAuthRegistry> load_connection_auth_registry(
    const ConnectionAuthRegistryLocation& location) {
  struct stat info {};
  bool present = ::stat(location.path.c_str(), &info) == 0;
  if (!present) {
    restore_interrupted_registry_swap(location.path);
    present = ::stat(location.path.c_str(), &info) == 0;
  }
  // Only a location with an account can inherit the old file. Whether a move took place does not
  // matter here, but a failed one ends the load, so that existing connections are not mistaken for
  // none.
  if (!present && location.account_id) NUVRA_TRY(migrate_legacy_registry(location));
  auto text = storage::read_file_if_exists(location.path);
  if (!text) return fail("读取 connection auth registry 失败: {}", text.error());
  // No file is the normal state before the first connection, not an error.
  if (!*text) return ConnectionAuthRegistry{};
  auto registry = from_json_text<ConnectionAuthRegistry>(**text);
  if (!registry) return fail("解析 connection auth registry 失败: {}", registry.error());
  if (json::names_a_key_twice(**text)) keep_doubled_context_texts(**text, *registry);
  return std::move(*registry);
}

Result<ConnectionAuthRegistry> load_current_connection_auth_registry() {
  return load_connection_auth_registry(resolve_connection_auth_registry_path());
}

// Takes the process mutex first and the file lock second: the mutex orders the threads of this
// process, the file lock orders processes. The guard owns both, so the caller holds them until it
// goes out of scope.
Result<ConnectionAuthRegistryGuard> lock_connection_auth_registry() {
  auto process = process_registry_mutex().lock();
  if (!process) return fail(std::string(kRegistryLockPoisoned));
  // One lock file serves the registries of the different locations, so changes to an account's
  // file and to the local one also wait for each other.
  const fs::path lock_path = storage_plane::connection_auth_state_dir() / "registry.lock";
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec) return fail("connection auth registry lock file failed: {}", ec.message());
  auto file = platform::LockedFile::open_exclusive(lock_path);
  if (!file) return fail("connection auth registry lock file failed: {}", file.error());
  return ConnectionAuthRegistryGuard(std::move(*process), std::move(*file));
}

// Writes a complete temporary file and then swaps it in, so a reader does not see half a registry.
// The caller should hold the registry lock from its load on.
Status save_connection_auth_registry(const fs::path& path, const ConnectionAuthRegistry& registry) {
  const std::string text = to_json_text(registry, json::Style::kPretty);
  // The temporary file sits in the same folder, so the swap stays within one file system. Its name
  // does not end in ".bak", so restore_interrupted_registry_swap passes over it.
  const fs::path temporary = fs::path(path.string() + ".tmp-" + new_uuid_v4());
  // Token answers and their parse texts are kept here: the file is the user's alone.
  if (Status folder = storage::ensure_private_data_folder(temporary.parent_path()); !folder) {
    return fail("写入 connection auth registry 失败: {}", folder.error());
  }
  if (Status written = storage::write_file_synced(temporary, text, true); !written) {
    return fail("写入 connection auth registry 失败: {}", written.error());
  }
  // The temporary file holds the full registry text, so it is removed when the swap fails.
  if (Status replaced = storage::replace_with_uuid_backup(temporary, path); !replaced) {
    (void)::unlink(temporary.c_str());
    return fail("保存 connection auth registry 失败: {}", replaced.error());
  }
  return ok();
}

// The starting point of an entry without authorization: disconnected, generation 0 and no
// snapshot.
ConnectionAuthState default_connection_auth_state(std::string_view instance_id,
                                                  std::string_view connector_id,
                                                  std::string_view auth_kind,
                                                  std::string updated_at) {
  ConnectionAuthState state;
  state.instance_id = std::string(instance_id);
  state.connector_id = std::string(connector_id);
  state.auth_kind = std::string(auth_kind);
  state.lifecycle_state = ConnectionLifecycleState::kDisconnected;
  state.generation = 0;
  state.updated_at = std::move(updated_at);
  return state;
}

// An existing entry is returned as it is, with the connector and auth kind passed in ignored. The
// reference stays valid when other entries are added, as std::map does not move its elements, but
// it must not outlive the map.
ConnectionAuthState& ensure_connection_auth_state(
    std::map<std::string, ConnectionAuthState>& connections, std::string_view instance_id,
    std::string_view connector_id, std::string_view auth_kind) {
  auto it = connections.find(std::string(instance_id));
  if (it != connections.end()) return it->second;
  return connections
      .emplace(std::string(instance_id),
               default_connection_auth_state(instance_id, connector_id, auth_kind, now_rfc3339()))
      .first->second;
}

// An absent or unreadable time counts as not expired, so callers that need a time have to check
// for one themselves. The exact moment of expiry already counts as expired.
bool is_timestamp_expired(const std::optional<std::string>& timestamp) {
  if (!timestamp) return false;
  auto at = parse_rfc3339(*timestamp);
  return at && now() >= *at;
}

// Judges by the token's expiry alone and ignores the entry's current lifecycle state, so it suits
// an entry that is known to hold a token.
ConnectionLifecycleState connection_token_state(const ConnectionAuthState& state) {
  if (state.auth && is_timestamp_expired(state.auth->expires_at)) {
    return ConnectionLifecycleState::kTokenExpired;
  }
  return ConnectionLifecycleState::kConnected;
}

namespace {

// The sweep under the lock: the registry as it saved it (or found it), and how many it changed.
Result<std::pair<ConnectionAuthRegistry, std::size_t>> sweep_expired_connection_tokens(
    const ConnectionAuthRegistryLocation& location) {
  // The guard lives until the return, so no other holder of the lock can change the file between
  // this load and the save below.
  NUVRA_TRY_LET(ConnectionAuthRegistryGuard guard, lock_connection_auth_registry());
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_connection_auth_registry(location));
  std::size_t changed = 0;
  for (auto& [id, state] : registry.connections) {
    // Other states are left alone: an entry that is refreshing or failed must not be turned back
    // into "token expired" by a mere read.
    if (state.lifecycle_state != ConnectionLifecycleState::kConnected || !state.auth ||
        !is_timestamp_expired(state.auth->expires_at)) {
      continue;
    }
    state.lifecycle_state = ConnectionLifecycleState::kTokenExpired;
    // An error that is already recorded says more than the plain expiry and is kept.
    if (!state.auth->last_error) state.auth->last_error = "connection access token expired";
    state.updated_at = now_rfc3339();
    ++changed;
  }
  // Nothing changed means nothing written, so ordinary reads do not rewrite the file.
  if (changed > 0) NUVRA_TRY(save_connection_auth_registry(location.path, registry));
  return std::pair{std::move(registry), changed};
}

}  // namespace

Result<std::size_t> mark_expired_connection_tokens(const ConnectionAuthRegistryLocation& location) {
  NUVRA_TRY_LET(auto swept, sweep_expired_connection_tokens(location));
  return swept.second;
}

// Hands out the registry the sweep worked on instead of loading it again, so the caller sees the
// very state that was saved.
Result<ConnectionAuthRegistry> load_connection_auth_registry_after_sweep(
    const ConnectionAuthRegistryLocation& location) {
  NUVRA_TRY_LET(auto swept, sweep_expired_connection_tokens(location));
  return std::move(swept.first);
}

// Says whether to start a refresh now. It only reads its arguments, and
// begin_connection_token_refresh checks the entry again under the lock.
bool is_connection_refresh_due(const ConnectionAuthState& state,
                               const std::vector<ConnectionPendingOAuthSession>& pending,
                               Timestamp now) {
  if (state.auth_kind != "oauth" ||
      (state.lifecycle_state != ConnectionLifecycleState::kConnected &&
       state.lifecycle_state != ConnectionLifecycleState::kTokenExpired)) {
    return false;
  }
  // An open login for the instance will bring its own tokens.
  for (const ConnectionPendingOAuthSession& session : pending) {
    if (session.instance_id == state.instance_id) return false;
  }
  if (!state.auth) return false;
  const ConnectionAuthSnapshot& auth = *state.auth;
  if (!auth.secret_ref || auth.refresh_available == false || auth.refresh_exhausted_at) {
    return false;
  }
  if (auth.refresh_expires_at) {
    // An unreadable refresh expiry does not stop the refresh; only a time that has been reached
    // does.
    if (auto at = parse_rfc3339(*auth.refresh_expires_at); at && now >= *at) return false;
  }
  if (!auth.expires_at) return false;
  auto expires = parse_rfc3339(*auth.expires_at);
  // Due from 60 s before the expiry: with 10:00:45 as expiry a refresh is due at 10:00:00, with
  // 10:01:30 not yet. An unreadable expiry is not due.
  if (!expires || *expires > now + std::chrono::seconds(60)) return false;
  if (!auth.last_refresh_failure_at) return true;
  auto failed = parse_rfc3339(*auth.last_refresh_failure_at);
  if (!failed) return true;
  // Capped at 5, so the wait after a failure stops growing and the shift stays small whatever
  // count is stored.
  const std::uint32_t shift =
      auth.refresh_attempts ? std::min<std::uint32_t>(*auth.refresh_attempts, 5) : 0;
  // The wait doubles with the failures: 30 s without a count, 60 s after one, 240 s after three
  // and 960 s from the fifth on.
  const std::int64_t wait = std::int64_t{30} << shift;
  // Whole seconds, cut off, so 59.9 s still falls short of a wait of 60. A failure time in the
  // future gives a negative value and is not due.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *failed).count();
  return elapsed >= wait;
}

// Instance and generation form the binding the secret was stored with; another pair than that does
// not open it.
Result<std::optional<ConnectionSecretValue>> read_connection_secret(
    std::string_view instance_id, std::uint64_t generation, const ConnectionSecretRef& ref) {
  return sv::read_connection_secret(sv::open_connection_secret_vault(), ref.id,
                                    sv::SecretBinding{std::string(instance_id), generation});
}

// The generation must be the one the caller then saves in the entry, as later reads build the
// binding from that entry.
Result<ConnectionSecretRef> store_connection_secret(std::string_view instance_id,
                                                    std::uint64_t generation,
                                                    const ConnectionSecretValue& value) {
  return sv::create_connection_secret(sv::open_connection_secret_vault(), instance_id, generation,
                                      value);
}

Status delete_connection_secret(const ConnectionSecretRef& ref) {
  return sv::delete_connection_secret(sv::open_connection_secret_vault(), ref.id);
}

// A second try for an entry whose secret is bound to the generation before it: at generation 5 the
// read is repeated with 4.
Result<std::optional<ConnectionSecretValue>> read_connection_secret_for_refresh(
    const ConnectionAuthState& state, const ConnectionSecretRef& ref) {
  auto first = read_connection_secret(state.instance_id, state.generation, ref);
  // Only a failed integrity check leads to the second try; other errors and an empty result are
  // returned as they are. The generation has to be above 0, as 0 - 1 would wrap around.
  if (!first &&
      sv::secret_vault_error_of(first.error()) == sv::SecretVaultError::kIntegrityFailed &&
      state.generation > 0 &&
      (state.lifecycle_state == ConnectionLifecycleState::kRefreshing ||
       state.lifecycle_state == ConnectionLifecycleState::kTokenExpired)) {
    return read_connection_secret(state.instance_id, state.generation - 1, ref);
  }
  return first;
}

}  // namespace nuvra::domain::connectors::auth
