/*
 * Decides whether LAN work may still go on for the account that started it. The signed-in account
 * is read from a file on each check, and the answer is either final (another account, or none) or
 * worth a retry (busy lock, unreadable file). The waiting loop repeats just the second kind, and
 * puts the lease check ahead of each try. The functions here keep no state between calls.
 */
#include "commands/sandbox/lan/lan_owner.h"

#include <chrono>
#include <thread>

#include "commands/cloud_account/metadata.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {
namespace {

constexpr auto kOwnerRetry = std::chrono::milliseconds(60);

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status verify_lan_owner_held(const LanOwner& owner) {
  // Two levels of emptiness: a failed read may be momentary and can be retried, while a read that
  // finds no file means nobody is signed in.
  auto bytes = storage::read_file_if_exists(storage_plane::state_dir() / "cloud-account.json");
  if (!bytes) return fail(std::string(kLanOwnerUnavailable));
  if (!*bytes) return fail("lan_account_changed");
  auto fields = from_json_text<cloud_account::Metadata>(**bytes);
  if (!fields) return fail(std::string(kLanOwnerUnavailable));
  // Empty ids in the owner are refused first, so that a blank owner cannot match a record whose
  // fields are blank too.
  const bool matches = !owner.owner_login_generation.empty() && !owner.account_id.empty() &&
                       !owner.device_id.empty() && fields->verified &&
                       fields->access_status != "device_revoked" &&
                       fields->owner_login_generation == owner.owner_login_generation &&
                       fields->account_id == owner.account_id &&
                       fields->device_id == owner.device_id;
  if (!matches) return fail("lan_account_changed");
  return ok();
}

Status verify_lan_owner(const LanOwner& owner) {
  return with_verified_lan_owner(owner, [] { return ok(); });
}

Status check_lan_lease_expiry(std::int64_t expires_at) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (now < expires_at) return ok();
  return fail("lan_lease_expired");
}

Status wait_for_lan_owner(std::chrono::milliseconds limit, std::optional<std::int64_t> expires_at,
                          const LanOwner& owner) {
  // The limit runs on the steady clock, so a change of the system time does not stretch or cut the
  // wait; the lease is compared with system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (expires_at) {
      if (auto lease = check_lan_lease_expiry(*expires_at); !lease) return lease;
    }
    auto checked = verify_lan_owner(owner);
    // Success and a final refusal return at once. The deadline is looked at after a try, so even a
    // zero limit gets one.
    if (checked || checked.error().text() != kLanOwnerUnavailable ||
        std::chrono::steady_clock::now() >= deadline) {
      return checked;
    }
    std::this_thread::sleep_for(kOwnerRetry);
  }
}

bool same_project_directory(const std::filesystem::path& root, const platform::FileHandle& held) {
  auto opened = platform::FileHandle::open_directory(root);
  if (!opened) return false;
  auto now = opened->identity();
  auto then = held.identity();
  if (!now || !then) return false;
  // A file id is unique just within its volume, so the volume serial is compared along with both
  // halves of the id.
  return now->volume_serial == then->volume_serial && now->file_id_high == then->file_id_high &&
         now->file_id_low == then->file_id_low;
}

}  // namespace nuvra::commands::sandbox
