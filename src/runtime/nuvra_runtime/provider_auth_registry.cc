// The provider auth registry document, its lock file and its two checked saves.
#include "runtime/nuvra_runtime/provider_auth_registry.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/locked_file.h"
#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace fs = std::filesystem;

// Keeps the registry as one JSON document, guarded by a lock file beside it. Both checked saves
// take the exclusive lock, reread the document, compare it with what the caller expects, raise the
// revision by one and write. save_provider_auth_registry compares the revision of the whole
// document, while update_provider_auth_registry compares one provider's generation and merges only
// that provider's part. The expiry pass reads under a shared lock, lets it go and then saves
// through the revision check, so a write in between makes it fail instead of being overwritten.
fs::path lock_path_of(const fs::path& path) { return fs::path(path.string() + ".lock"); }

// The lock lasts as long as the handle; closing it releases the lock on every path.
Result<platform::LockedFile> lock_provider_auth_registry(const fs::path& path, bool exclusive) {
  const fs::path lock_path = lock_path_of(path);
  // Kept as a lambda because the open may run twice, the second time after the folder has been
  // made.
  auto take = [&] {
    return exclusive ? platform::LockedFile::open_exclusive(lock_path)
                     : platform::LockedFile::open_shared(lock_path);
  };
  auto locked = take();
  // The folder is made only when it is missing: every read takes this lock.
  std::error_code ec;
  if (!locked && !fs::is_directory(lock_path.parent_path(), ec)) {
    // Another process making the folder at the same moment is no error here, since
    // create_directories accepts a directory that already exists.
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec) return fail("创建 provider auth registry 锁目录失败: {}", ec.message());
    locked = take();
  }
  if (!locked) return fail("获取 provider auth registry 锁失败: {}", locked.error());
  return std::move(*locked);
}

Result<ProviderAuthRegistry> decode_registry(std::string_view bytes) {
  auto registry = from_json_text<ProviderAuthRegistry>(bytes);
  if (!registry) return fail("解析 provider auth registry 失败: {}", registry.error());
  return std::move(*registry);
}

// Carries the document and the count together, so that one pass can serve both public expiry
// functions.
struct ExpiryPass {
  ProviderAuthRegistry registry;
  std::size_t changed = 0;
};

Result<std::uint64_t> next_revision(std::uint64_t revision) {
  // Adding one to the largest value would wrap to 0, and a long outdated copy could then match the
  // stored revision again.
  if (revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail("provider auth registry revision 已溢出");
  }
  return revision + 1;
}

}  // namespace

fs::path provider_auth_registry_path() {
  return storage_plane::provider_auth_state_dir() / "registry.json";
}

// Takes no lock itself, because the two saves call it while they hold the exclusive one.
Result<ProviderAuthRegistry> read_provider_auth_registry(const fs::path& path) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes) return fail("读取 provider auth registry 失败: {}", bytes.error());
  // Only a missing file becomes a default registry. A failed read is an error, as otherwise the
  // next save could replace a document that merely could not be read.
  if (!*bytes) return ProviderAuthRegistry{};
  return decode_registry(**bytes);
}

// Writes the document as given, without a lock or a revision check; the saves below do both before
// they call it.
Status write_provider_auth_registry(const fs::path& path, const ProviderAuthRegistry& registry) {
  const std::string text = to_json_text(registry, json::Style::kPretty);
  if (Status written = storage::write_secret_file_atomic(path, text); !written) {
    return fail("写入 provider auth registry 失败: {}", written.error());
  }
  return ok();
}

Result<ProviderAuthRegistry> read_provider_auth_registry_locked(const fs::path& path) {
  // The handle is not used again but must keep a name: it holds the shared lock until the read has
  // finished.
  NUVRA_TRY_LET(platform::LockedFile lock, lock_provider_auth_registry(path, false));
  return read_provider_auth_registry(path);
}

Status save_provider_auth_registry(const fs::path& path, const ProviderAuthRegistry& registry) {
  NUVRA_TRY_LET(platform::LockedFile lock, lock_provider_auth_registry(path, true));
  NUVRA_TRY_LET(ProviderAuthRegistry current, read_provider_auth_registry(path));
  // With revision 7 read and still 7 on disk, the save stores 8; a second caller that also read 7
  // then finds 8 and is refused.
  if (current.revision != registry.revision) {
    return fail("provider auth registry revision 已变化，拒绝覆盖并发更新");
  }
  NUVRA_TRY_LET(std::uint64_t revision, next_revision(registry.revision));
  // The new revision goes into a copy, so the caller's registry keeps the old one and would be
  // refused if it were saved again unchanged.
  ProviderAuthRegistry next = registry;
  next.revision = revision;
  return write_provider_auth_registry(path, next);
}

// Starts from the document on disk and takes only this provider's entry and sessions from
// `working`, so changes made to other providers in the meantime survive. The revision of `working`
// is not compared.
Result<bool> update_provider_auth_registry(const fs::path& path,
                                           const ProviderAuthRegistry& working,
                                           std::string_view provider_id,
                                           std::uint64_t expected_generation) {
  NUVRA_TRY_LET(platform::LockedFile lock, lock_provider_auth_registry(path, true));
  NUVRA_TRY_LET(ProviderAuthRegistry current, read_provider_auth_registry(path));
  const std::string id(provider_id);
  const auto stored = current.providers.find(id);
  // A provider that is not stored counts as generation 0, so a caller adding a new one expects 0.
  const std::uint64_t generation =
      stored == current.providers.end() ? 0 : stored->second.generation;
  // False means that the provider has moved on, say to generation 4 where 3 was expected, and that
  // nothing was written; it is not an error.
  if (generation != expected_generation) return false;
  if (auto wanted = working.providers.find(id); wanted != working.providers.end()) {
    current.providers.insert_or_assign(id, wanted->second);
  } else {
    // An entry absent from `working` is a removal, not a gap to ignore.
    current.providers.erase(id);
  }
  // This provider's sessions are replaced as a set: the stored ones go first, then those in
  // `working` are appended, so none is doubled and other providers' sessions keep their order.
  std::erase_if(current.pending_sessions,
                [&](const ProviderPendingSession& s) { return s.provider_id == provider_id; });
  for (const ProviderPendingSession& session : working.pending_sessions) {
    if (session.provider_id == provider_id) current.pending_sessions.push_back(session);
  }
  // Counts on from the revision on disk: with 12 stored and 9 in `working`, the result is 13.
  NUVRA_TRY_ASSIGN(current.revision, next_revision(current.revision));
  NUVRA_TRY(write_provider_auth_registry(path, current));
  return true;
}

namespace {

Result<ExpiryPass> expire_stale_entries(const fs::path& path) {
  ExpiryPass pass;
  NUVRA_TRY_ASSIGN(pass.registry, read_provider_auth_registry_locked(path));
  const Timestamp current = now();
  // Formatted at the first change and then reused, so all entries changed in one pass carry the
  // same time.
  std::optional<std::string> stamp;
  auto stamp_now = [&]() -> const std::string& {
    if (!stamp) stamp = format_rfc3339(current);
    return *stamp;
  };
  std::size_t& changed = pass.changed;
  for (auto& [id, state] : pass.registry.providers) {
    // A program that died mid-exchange leaves "refreshing" behind, which no begin accepts;
    // well past any exchange's time limit the entry goes back to token_expired so it can be
    // refreshed again. The generation stays: a refresh still running may still commit.
    if (state.lifecycle_state == ProviderLifecycleState::kRefreshing) {
      auto since = parse_rfc3339(state.updated_at);
      // Only a smaller age is passed over, so an entry exactly kStaleRefreshAge old is already
      // reset.
      if (!since || current - *since < kStaleRefreshAge) continue;
      state.lifecycle_state = ProviderLifecycleState::kTokenExpired;
      // The entry may have no auth record yet, and the message needs one to live in. An error
      // already noted there is kept.
      if (!state.auth) state.auth.emplace();
      if (!state.auth->last_error) state.auth->last_error = "provider auth refresh interrupted";
      state.updated_at = stamp_now();
      ++changed;
      continue;
    }
    // A connected entry without an expiry time is left alone, as are the remaining lifecycle
    // states.
    if (state.lifecycle_state != ProviderLifecycleState::kConnected || !state.auth ||
        !state.auth->expires_at) {
      continue;
    }
    auto expires = parse_rfc3339(*state.auth->expires_at);
    // A token whose expiry equals the current time counts as expired.
    if (!expires || *expires > current) continue;
    state.lifecycle_state = ProviderLifecycleState::kTokenExpired;
    if (!state.auth->last_error) state.auth->last_error = "provider access token expired";
    state.updated_at = stamp_now();
    ++changed;
  }
  // When nothing changed, the pass neither takes the exclusive lock nor raises the revision, so
  // repeated reads do not disturb other writers.
  if (changed > 0) {
    NUVRA_TRY(save_provider_auth_registry(path, pass.registry));
    // The save stored the next revision; the record given back is what is on disk now.
    ++pass.registry.revision;
  }
  return pass;
}

}  // namespace

// Answers how many entries went to token_expired. Zero means the file was not written, and a
// refused save fails the call.
Result<std::size_t> expire_stale_provider_auth_entries(const fs::path& path) {
  NUVRA_TRY_LET(ExpiryPass pass, expire_stale_entries(path));
  return pass.changed;
}

// The registry returned has the revision now on disk, so it can be edited and handed to
// save_provider_auth_registry directly.
Result<ProviderAuthRegistry> read_expired_provider_auth_registry(const fs::path& path) {
  NUVRA_TRY_LET(ExpiryPass pass, expire_stale_entries(path));
  return std::move(pass.registry);
}

std::string_view provider_lifecycle_display_name(ProviderLifecycleState state) {
  switch (state) {
    case ProviderLifecycleState::kDisconnected:
      return "Disconnected";
    case ProviderLifecycleState::kPending:
      return "Pending";
    case ProviderLifecycleState::kExchanging:
      return "Exchanging";
    case ProviderLifecycleState::kConnected:
      return "Connected";
    case ProviderLifecycleState::kRefreshing:
      return "Refreshing";
    case ProviderLifecycleState::kTokenExpired:
      return "TokenExpired";
    case ProviderLifecycleState::kError:
      return "Error";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new state is not handled.
  return "Error";
}

// Only builds the entry; storing it is left to the caller, and fields not set here keep their
// defaults.
ProviderCapabilityState new_provider_capability_state(std::string_view provider_id,
                                                      std::string updated_at) {
  ProviderCapabilityState state;
  state.provider_id = std::string(provider_id);
  state.auth_mode = ProviderAuthMode::kOauth;
  state.lifecycle_state = ProviderLifecycleState::kDisconnected;
  state.updated_at = std::move(updated_at);
  return state;
}

}  // namespace nuvra::runtime::nuvra_runtime
