#include "machines/machine_store.h"

#include <sys/file.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "platform/host_compute.h"
#include "proto/setup_request.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::sandbox_vm {

namespace fs = std::filesystem;
namespace bj = boost::json;
using platform::FileHandle;
using platform::io_fail;
using platform::io_ok;

namespace {

constexpr std::string_view kPendingJournal = "scratch-grant.pending";
constexpr std::string_view kActiveJournal = "scratch-grant.active";

std::unexpected<IoError> machine_invalid() { return refuse(kMachineDiskInvalid); }

std::string hcs_failure(std::string_view what, platform::hcs::HResult hr) {
  return fmt::format("{} ({})", what, platform::hcs::hresult_text(hr));
}

IoStatus change_vm_disk_access(const ScratchGrant& grant, bool allow) {
  const auto hr = allow ? platform::hcs::grant_vm_access(grant.vm_id.text(), grant.disk_path)
                        : platform::hcs::revoke_vm_access(grant.vm_id.text(), grant.disk_path);
  if (platform::hcs::failed(hr))
    return refuse(hcs_failure("HCS disk permission change failed", hr));
  return io_ok();
}

}  // namespace

IoResult<VolumeProfile> build_storage_profile(const bj::value& request) {
  const auto invalid = [] {
    return io_fail(
        IoError::with_message(IoErrorKind::kInvalidInput, "invalid sandbox image location"));
  };
  const bj::object empty;
  const bj::object& o = request.is_object() ? request.as_object() : empty;
  const auto* root = o.if_contains("sandbox_image_store_root");
  if (!root || !root->is_string()) return refuse("missing sandbox_image_store_root");
  const auto* digest = o.if_contains("image_digest");
  if (!digest || !digest->is_string()) return refuse("missing image_digest");
  if (!proto::is_lower_hex_digest(digest->as_string())) return invalid();
  const std::string store(root->as_string());
  // The stand-in's drive is the file system root: an absolute path, walked name by name.
  if (store.empty() || store.front() != '/') return invalid();
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= store.size();) {
    const std::size_t end = std::min(store.find('/', i), store.size());
    const std::string name = store.substr(i, end - i);
    i = end + 1;
    if (name.empty() || name == ".") continue;
    if (!check_entry_name(name)) return invalid();
    names.push_back(name);
  }
  const auto ends_with = [&](std::initializer_list<std::string_view> tail) {
    if (names.size() < tail.size()) return false;
    std::size_t k = names.size() - tail.size();
    for (std::string_view t : tail)
      if (names[k++] != t) return false;
    return true;
  };
  if (!ends_with({"runtime", "sandbox-vm"})) return invalid();
  // The store must be a local folder of its own, not reached through a link.
  auto attributes = platform::entry_attributes_no_follow(store);
  if (!attributes) return io_fail(attributes.error());
  if (!attributes->is_directory || attributes->is_reparse_point) return invalid();
  std::string volume_image;
  for (const auto& name : names) volume_image += "/" + name;
  volume_image += "/images/x86_64/" + std::string(digest->as_string());
  VolumeProfile out;
  out.profile["store"] = store;
  out.profile["identity"] = digest->as_string();
  out.profile["volumeImage"] = volume_image;
  out.desktop_store = ends_with({"runtime", "sandbox-vm", "desktop", "runtime", "sandbox-vm"});
  return out;
}

std::string confined_identity(const platform::FileIdentity& identity) {
  return fmt::format("windows:{:016x}:{:016x}{:016x}", identity.volume_serial,
                     identity.file_id_high, identity.file_id_low);
}

IoResult<std::shared_ptr<WorkspaceRoot>> open_workspace_root(std::string_view host_path) {
  NUVRA_TRY_LET(NodeRef node, open_confined_root(host_path));
  auto root = std::make_shared<WorkspaceRoot>();
  root->identity = confined_identity(*node);
  root->node = std::move(node);
  return root;
}

IoResult<std::unique_ptr<PersistentMachineStore>> open_persistent_machine(
    const bj::object& volume_profile) {
  NUVRA_TRY_LET(std::string store_root, required_string(volume_profile, "store"));
  auto store = std::make_unique<PersistentMachineStore>();
  store->folder = fs::path(store_root) / "machines" / "my-computer";
  NUVRA_TRY_ASSIGN(store->folder_handle, FileHandle::open_directory(store->folder));
  NUVRA_TRY_ASSIGN(store->lock, FileHandle::open_read(store->folder / "lock"));
  if (::flock(store->lock.handle(), LOCK_EX | LOCK_NB) != 0)
    return refuse("sandbox_machine_running");
  for (const char* staging : {".pending-update", ".stage-update", ".deleting"}) {
    std::error_code ec;
    if (fs::symlink_status(store->folder / staging, ec).type() != fs::file_type::not_found)
      return machine_invalid();
  }
  NUVRA_TRY_LET(FileHandle record_file, FileHandle::open_read(store->folder / "machine.json"));
  auto record_bytes = record_file.read_all(65'536);
  if (!record_bytes) return machine_invalid();
  auto record = json::parse(*record_bytes);
  if (!record)
    return io_fail(IoError::with_message(IoErrorKind::kInvalidData, record.error().text()));
  const auto* schema =
      record->is_object() ? record->as_object().if_contains("schemaVersion") : nullptr;
  const auto* image =
      record->is_object() ? record->as_object().if_contains("imageIdentity") : nullptr;
  const auto* identity = volume_profile.if_contains("identity");
  if (!schema || !((schema->is_uint64() && schema->as_uint64() == 1) ||
                   (schema->is_int64() && schema->as_int64() == 1)))
    return machine_invalid();
  if (!image || !identity || *image != *identity) return machine_invalid();
  store->system_disk = store->folder / "system.vhdx";
  store->home_disk = store->folder / "home.vhdx";
  for (const auto& disk : {store->system_disk, store->home_disk}) {
    auto attributes = platform::entry_attributes_no_follow(disk);
    if (!attributes || attributes->is_directory || attributes->is_reparse_point)
      return machine_invalid();
  }
  return store;
}

IoStatus remove_machine_path(const PersistentMachineStore& store, std::string_view name) {
  return store.folder_handle.delete_child(name);
}

IoResult<std::string> open_machine_store(const PersistentMachineStore& store, const Uuid& run_id) {
  NUVRA_TRY_LET(fs::path install, service_install_dir());
  const std::string folder_name = install.filename().string();
  bool acceptable = !folder_name.empty() && folder_name.size() <= 100 && is_valid_utf8(folder_name);
  for (char c : folder_name) {
    acceptable = acceptable && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_');
  }
  if (!acceptable) return machine_invalid();
  const std::string lease = ".hcs-" + run_id.text() + "." + folder_name;
  NUVRA_TRY_LET(FileHandle file, FileHandle::create_new(store.folder / lease));
  NUVRA_TRY(file.flush());
  return lease;
}

IoStatus grant_machine_disk_access(const PersistentMachineStore& store, const fs::path& run_dir,
                                   const Uuid& run_id) {
  for (const auto& [name, disk] :
       {std::pair{"system.vhdx", store.system_disk}, std::pair{"home.vhdx", store.home_disk}}) {
    const fs::path journal_dir = run_dir / name;
    std::error_code ec;
    if (!fs::create_directory(journal_dir, ec)) {
      return io_fail(ec ? IoError::from_errno(ec.value())
                        : IoError::os(platform::win32::kAlreadyExists));
    }
    NUVRA_TRY(grant_scratch_disk_access(journal_dir, run_id, disk));
  }
  return io_ok();
}

IoResult<std::pair<FileHandle, std::string>> open_file_identity(const fs::path& path) {
  NUVRA_TRY_LET(auto attributes, platform::entry_attributes_no_follow(path));
  if (attributes.is_directory || attributes.is_reparse_point)
    return refuse("unexpected scratch disk identity");
  NUVRA_TRY_LET(FileHandle file, FileHandle::open_read(path));
  std::error_code ec;
  if (fs::hard_link_count(path, ec) != 1) return refuse("unexpected scratch disk identity");
  NUVRA_TRY_LET(platform::FileIdentity identity, file.identity());
  return std::pair{std::move(file), identity.text()};
}

IoResult<ScratchGrant> grant_scratch_disk_access(const fs::path& state_dir, const Uuid& vm_id,
                                                 const fs::path& disk_path) {
  NUVRA_TRY_LET(auto disk, open_file_identity(disk_path));
  {
    NUVRA_TRY_LET(FileHandle pending, FileHandle::create_new(state_dir / kPendingJournal));
    NUVRA_TRY(pending.write_all(vm_id.text() + " " + disk.second + "\n"));
    NUVRA_TRY(pending.flush());
  }
  NUVRA_TRY(rename_write_through(state_dir / kPendingJournal, state_dir / kActiveJournal));
  ScratchGrant grant{state_dir, disk.second, disk_path, vm_id};
  NUVRA_TRY(change_vm_disk_access(grant, true));
  return grant;
}

IoStatus recover_scratch_grant(ScratchGrant grant) {
  NUVRA_TRY_LET(auto disk, open_file_identity(grant.disk_path));
  if (disk.second != grant.identity) return refuse("scratch disk changed since grant");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    platform::hcs::ComputeSystemHandle system;
    const auto hr = platform::hcs::open_compute_system(grant.vm_id.text(), system);
    if (hr == platform::hcs::kSystemNotFound) {
      NUVRA_TRY(change_vm_disk_access(grant, false));
      std::error_code ec;
      if (!fs::remove(grant.state_dir / kActiveJournal, ec)) {
        return io_fail(ec ? IoError::from_errno(ec.value())
                          : IoError::os(platform::win32::kFileNotFound));
      }
      return io_ok();
    }
    if (platform::hcs::failed(hr)) return refuse(hcs_failure("cannot verify VM removal", hr));
    platform::hcs::close_compute_system(std::move(system));
    if (std::chrono::steady_clock::now() >= deadline)
      return refuse("VM still present; retaining scratch grant journal");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

IoStatus recover_run_scratch_grant(const fs::path& state_dir, const fs::path& disk_path) {
  std::error_code ec;
  fs::remove(state_dir / kPendingJournal, ec);
  if (ec) return platform::io_fail_errno(ec.value());
  auto journal = FileHandle::open_read(state_dir / kActiveJournal);
  if (!journal) {
    if (journal.error().kind() == IoErrorKind::kNotFound) return io_ok();
    return io_fail(journal.error());
  }
  NUVRA_TRY_LET(std::string text, journal->read_all(4096));
  if (!is_valid_utf8(text)) {
    return io_fail(
        IoError::with_message(IoErrorKind::kInvalidData, "stream did not contain valid UTF-8"));
  }
  const std::string_view line = trim_end(text);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return refuse("invalid scratch grant journal");
  auto vm_id = Uuid::parse(line.substr(0, space));
  if (!vm_id) return refuse("invalid scratch grant journal");
  return recover_scratch_grant(
      ScratchGrant{state_dir, std::string(line.substr(space + 1)), disk_path, *vm_id});
}

IoStatus recover_machine_disk_grants(const fs::path& run_dir, const bj::object& object) {
  for (const char* name : {"system.vhdx", "home.vhdx"}) {
    const fs::path entry = run_dir / name;
    std::error_code ec;
    if (fs::symlink_status(entry, ec).type() == fs::file_type::not_found) continue;
    const auto* image = object.if_contains("desktopImage");
    if (!image || !image->is_object()) return machine_invalid();
    NUVRA_TRY_LET(std::string store, required_string(image->as_object(), "store"));
    const fs::path disk = fs::path(store) / "machines" / "my-computer" / name;
    NUVRA_TRY(recover_run_scratch_grant(entry, disk));
    fs::remove(entry, ec);
    if (ec) return platform::io_fail_errno(ec.value());
  }
  return io_ok();
}

}  // namespace nuvra::sandbox_vm
