// The sandbox storage invoke commands over the store moves.
#include "commands/sandbox/machine/storage_commands.h"

#include <algorithm>
#include <mutex>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "commands/sandbox/machine/vm_machine.h"
#include "domain/company/company_service.h"
#include "domain/sandbox/image_store.h"
#include "domain/sandbox/settings.h"
#include "domain/sandbox/storage_overview.h"
#include "domain/sandbox/tool_caches.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/audit_events.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::sandbox {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Carries out the sandbox storage commands: status, folder check, move, removal of an old copy,
// image pruning and the tool caches. The move, the removal and the prune take one process-wide
// lock without waiting and give a busy error when it is held. The move and the removal first make
// sure the settings file can be read, then do the file work, then save the settings, and record an
// audit event last, so a failed step leaves the later ones undone. The registration at the end
// binds each command to its name and JSON argument.
fs::path settings_path() { return storage_plane::state_path("sandbox-settings.json"); }

// Fixes the scope that the move, removal and prune events share, so they can be selected together;
// the tool cache clear records under another scope id and builds its event itself.
void record_sandbox_vm_audit(std::string_view type, std::string summary, bj::object details) {
  record_sandbox_audit("sandbox_vm", "image_store", type, summary, std::move(details));
}

}  // namespace

// The function-local static is built once, on the first call, even when threads race for it, so
// every caller gets the same mutex.
std::mutex& storage_operation_lock() {
  static std::mutex lock;
  return lock;
}

SandboxStorageSettings load_sandbox_storage_settings() {
  const auto settings = nuvra::sandbox::load_sandbox_settings();
  return {settings.storage_root, settings.previous_storage_roots};
}

namespace {

// The settings document as it stands, empty when there is none. A file this cannot read is
// left for the user rather than replaced.
Result<bj::object> settings_document() {
  // Two layers are unwrapped here: the outer one fails when the file cannot be read, the inner one
  // is empty when there is no file. Only the second counts as an empty document.
  auto text = storage::read_file_if_exists(settings_path());
  if (!text) return fail("[sandbox_settings_write_failed] " + text.error().text());
  if (!*text) return bj::object{};
  boost::system::error_code ec;
  bj::value parsed = bj::parse(**text, ec);
  // Valid JSON of another shape, such as [] or 3, is refused just like text that does not parse.
  if (ec || !parsed.is_object())
    return fail("[sandbox_settings_write_failed] The sandbox settings file cannot be read.");
  return std::move(parsed.get_object());
}

}  // namespace

// Loads the whole settings first and replaces two fields, so the other settings are written back
// with them. Loading falls back to defaults for an unreadable file, which is why the move and the
// removal call settings_document before they get here; without that, defaults could overwrite the
// user's file.
Status save_sandbox_storage_settings(const SandboxStorageSettings& settings) {
  auto stored = nuvra::sandbox::load_sandbox_settings();
  stored.storage_root = settings.storage_root;
  stored.previous_storage_roots = settings.previous_storage_roots;
  return nuvra::sandbox::save_sandbox_settings(stored);
}

SandboxStorageStatus build_sandbox_storage_status(const SandboxStorageSettings& settings) {
  SandboxStorageStatus out;
  out.chosen_root = settings.storage_root;
  // check_sandbox_storage_root returns something when there is a problem, hence the negation. With
  // no chosen root the check is not run and the storage counts as available.
  out.available = !settings.storage_root || !check_sandbox_storage_root(*settings.storage_root);
  for (const auto& copy : list_previous_storage_copies(settings, storage_plane::data_dir()))
    out.old_copies.push_back({copy.path, copy.size_bytes, copy.is_default});
  return out;
}

Result<SandboxStorageStatus> sandbox_storage_status() {
  return build_sandbox_storage_status(load_sandbox_storage_settings());
}

// Answers with the resolved path of the trimmed target, or with the first objection: an invalid
// folder, the folder already in use, or a store at the destination that does not pass. It takes no
// lock and saves nothing.
Result<std::string> sandbox_storage_check(const std::string& target) {
  auto resolved = validate_storage_destination(std::string(trim(std::string_view(target))));
  if (!resolved) return fail(resolved.error());
  const auto settings = load_sandbox_storage_settings();
  std::error_code ec;
  // canonical fails when the current folder does not exist. The error code overload reports that
  // without throwing, and the comparison below is then skipped.
  const fs::path current =
      fs::canonical(storage_root_or_default(settings, storage_plane::data_dir()), ec);
  if (!ec && current == fs::path(*resolved))
    return fail("[sandbox_storage_same] The VM's files are already there.");
  if (auto checked = check_destination_store(*resolved, settings, storage_plane::data_dir());
      !checked)
    return fail(checked.error());
  return std::move(*resolved);
}

Result<SandboxStorageStatus> sandbox_storage_move(const std::optional<std::string>& target) {
  // The lock is held until the function returns, so it covers the copying, the settings save and
  // the audit event. A second caller gets the busy error at once and does not queue behind a long
  // copy.
  std::unique_lock lock(storage_operation_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return fail("[sandbox_storage_busy] Another move is running.");
  // Nothing is copied when the result could not be kept.
  NUVRA_TRY(settings_document());
  // Read under the lock, so no other move can change the storage settings between this read and
  // the save.
  const auto settings = load_sandbox_storage_settings();
  std::optional<std::string> destination;
  // A null, empty or blank target leaves `destination` unset, which means a move back to the data
  // directory.
  if (target && !trim(std::string_view(*target)).empty()) {
    auto resolved = validate_storage_destination(std::string(trim(std::string_view(*target))));
    if (!resolved) return fail(resolved.error());
    destination = std::move(*resolved);
  }
  // The new settings come back with the result and are saved only after the relocation succeeded,
  // so a failed one leaves the settings file as it was.
  auto moved = relocate_sandbox_vm_storage(settings, destination, storage_plane::data_dir());
  if (!moved) return fail(moved.error());
  NUVRA_TRY(save_sandbox_storage_settings(moved->settings));
  // `settings` still holds the values from before the move, so "fromInternal" tells where the
  // files were. A first move from the data directory to a chosen folder gives fromInternal true
  // and toInternal false.
  record_sandbox_vm_audit(
      "sandbox.storage.moved",
      fmt::format("Moved the sandbox VM's files ({} bytes).", moved->bytes_copied),
      bj::object{{"toInternal", !destination.has_value()},
                 {"fromInternal", !settings.storage_root.has_value()},
                 {"bytes", moved->bytes_copied}});
  return build_sandbox_storage_status(load_sandbox_storage_settings());
}

Result<SandboxStorageStatus> sandbox_storage_remove_previous(const std::string& root) {
  std::unique_lock lock(storage_operation_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return fail("[sandbox_storage_busy] A move is running.");
  NUVRA_TRY(settings_document());
  auto settings = load_sandbox_storage_settings();
  const fs::path data = storage_plane::data_dir();
  // The copy goes first and its entry in the list afterwards. When the removal fails, the entry
  // stays and the copy can still be listed and tried again.
  auto freed = remove_previous_storage_copy(settings, data, root);
  if (!freed) return fail(freed.error());
  // Drops every entry with the same text or naming the same folder in another spelling, so no
  // duplicate of the removed root remains.
  std::erase_if(settings.previous_storage_roots,
                [&](const std::string& p) { return p == root || same_folder(p, root); });
  NUVRA_TRY(save_sandbox_storage_settings(settings));
  record_sandbox_vm_audit(
      "sandbox.storage.previous_removed",
      fmt::format("Removed an old copy of the sandbox VM's files ({} bytes).", *freed),
      bj::object{{"internal", same_folder(root, data)}, {"bytes", *freed}});
  return build_sandbox_storage_status(settings);
}

namespace {

fs::path main_image_store_dir() {
  return nuvra::sandbox::sandbox_image_store_dir(
      storage_root_or_default(load_sandbox_storage_settings(), storage_plane::data_dir()));
}

// A summary that cannot be read is passed on as none, so the caller still gets an overview and not
// an error.
nuvra::sandbox::SandboxVmOverview overview_of(const fs::path& store_dir) {
  auto summary = nuvra::sandbox::read_sandbox_image_store_summary(store_dir);
  return nuvra::sandbox::sandbox_vm_storage_overview(
      store_dir, summary ? std::optional(*summary) : std::nullopt);
}

}  // namespace

Result<nuvra::sandbox::SandboxVmOverview> sandbox_vm_overview() {
  return overview_of(main_image_store_dir());
}

Result<nuvra::sandbox::SandboxVmOverview> sandbox_vm_prune_images() {
  std::unique_lock lock(storage_operation_lock(), std::try_to_lock);
  if (!lock.owns_lock())
    return fail("[sandbox_storage_busy] A sandbox storage operation is running.");
  const auto settings = load_sandbox_storage_settings();
  // A chosen folder that is not there, such as one on an unplugged disk, ends the prune before the
  // store is touched. Without a chosen folder there is nothing to check.
  if (settings.storage_root && check_sandbox_storage_root(*settings.storage_root))
    return fail("[sandbox_storage_unavailable] The folder the VM's files are in is not there.");
  const fs::path store_dir = main_image_store_dir();
  // Taken before the prune and under the lock, because the counts below come from comparing this
  // view with the one afterwards.
  const auto before = overview_of(store_dir);
  // A returned value is the failure message; an empty result means the prune went through.
  if (auto failed = nuvra::sandbox::prune_sandbox_image_store_locked(store_dir))
    return fail("[sandbox_prune_failed] " + *failed);
  auto after = overview_of(store_dir);
  std::uint64_t removed = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  // Images are matched by identity. If a (10 bytes) and b (30 bytes) were there and only b
  // remains, removed is 1, bytes_before 40, bytes_after 30 and freed 10.
  for (const auto& image : before.images) {
    bytes_before += image.bytes;
    const bool kept = std::ranges::any_of(
        after.images, [&](const auto& other) { return other.identity == image.identity; });
    if (!kept) ++removed;
  }
  for (const auto& image : after.images) bytes_after += image.bytes;
  // The sums are unsigned, so a store that grew in the meantime would wrap round to a huge number;
  // it is reported as 0 freed.
  const std::uint64_t freed = bytes_before > bytes_after ? bytes_before - bytes_after : 0;
  record_sandbox_vm_audit("sandbox.images.pruned",
                          fmt::format("Removed {} old sandbox VM image(s).", removed),
                          bj::object{{"removedImages", removed}, {"freedBytes", freed}});
  return after;
}

Result<std::vector<nuvra::sandbox::SandboxToolCache>> sandbox_tool_caches_list() {
  return nuvra::sandbox::list_tool_caches(nuvra::sandbox::tool_cache_registry_path());
}

Result<std::vector<nuvra::sandbox::SandboxToolCache>> sandbox_tool_cache_clear(
    const std::string& root) {
  const fs::path registry = nuvra::sandbox::tool_cache_registry_path();
  const fs::path data = storage_plane::data_dir();
  // A failed clear returns here, before any audit event is written.
  NUVRA_TRY_LET(
      std::uint64_t bytes,
      nuvra::sandbox::clear_tool_cache(
          registry, root, storage_root_or_default(load_sandbox_storage_settings(), data), data));
  // Written under the local tenant and user; without them the clear stands unrecorded.
  if (auto tenant = domain::company::resolve_local_tenant_context()) {
    // The result of recording is discarded below, so an audit failure does not turn a finished
    // clear into an error.
    storage::AuditEventInput event;
    event.tenant_id = tenant->tenant_id;
    event.actor_type = "user";
    event.actor_id = tenant->owner_user_id;
    event.event_type = "sandbox.tool_cache.cleared";
    event.scope_kind = "sandbox_vm";
    event.scope_id = "tool_cache";
    event.severity = "info";
    event.message = fmt::format("Cleared a VM tool cache ({} bytes).", bytes);
    event.details = bj::object{{"bytes", bytes}};
    event.occurred_at = now_rfc3339();
    (void)storage::record_audit_event(event);
  }
  // Listed again after the clear, so the caller sees the caches as they now stand.
  return nuvra::sandbox::list_tool_caches(registry);
}

// Stops at the first registration that fails and returns its error. The commands go in through
// add_blocking_command, and json_arg names the key each argument is read from.
Status register_sandbox_storage_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "sandbox_tool_caches_list",
                                         "sandbox_tool_caches_list",
                                         [] { return sandbox_tool_caches_list(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_tool_cache_clear", "sandbox_tool_cache_clear",
      [](std::string root) { return sandbox_tool_cache_clear(root); },
      invoke::json_arg<std::string>("root")));
  NUVRA_TRY(invoke::add_blocking_command(table, "sandbox_vm_overview", "sandbox_vm_overview",
                                         [] { return sandbox_vm_overview(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "sandbox_vm_prune_images",
                                         "sandbox_vm_prune_images",
                                         [] { return sandbox_vm_prune_images(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "sandbox_storage_status", "sandbox_storage_status",
                                         [] { return sandbox_storage_status(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_storage_check", "sandbox_storage_check",
      [](std::string target) { return sandbox_storage_check(target); },
      invoke::json_arg<std::string>("target")));
  // The argument is optional so that a null target can ask for the move back to the data
  // directory.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_storage_move", "sandbox_storage_move",
      [](std::optional<std::string> target) { return sandbox_storage_move(target); },
      invoke::json_arg<std::optional<std::string>>("target")));
  return invoke::add_blocking_command(
      table, "sandbox_storage_remove_previous", "sandbox_storage_remove_previous",
      [](std::string root) { return sandbox_storage_remove_previous(root); },
      invoke::json_arg<std::string>("root"));
}

}  // namespace nuvra::commands::sandbox
