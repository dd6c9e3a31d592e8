#include "machines/machine_store.h"

#include <sys/file.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <tuple>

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

namespace {

bool is_not_found(const IoError& e) { return e.kind() == IoErrorKind::kNotFound; }

IoStatus remove_entry(const NodeRef& folder, std::string_view name) {
  auto removed = delete_confined_file(folder, name);
  if (!removed && !is_not_found(removed.error())) return removed;
  return io_ok();
}

IoResult<std::string> read_node(const NodeRef& node, std::size_t limit) {
  NUVRA_TRY_LET(FileHandle io, open_confined_file_io(node, true, false, false, false));
  std::string out;
  char buffer[8192];
  while (out.size() < limit) {
    NUVRA_TRY_LET(std::size_t n, io.read_some(buffer, std::min(sizeof buffer, limit - out.size())));
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

std::string dash_identity(const ConfinedNode& node) {
  // "<16 hex>-<32 hex>", as open_file_identity writes it.
  const std::string windows = confined_identity(node);  // "windows:<16>:<32>"
  return windows.substr(8, 16) + "-" + windows.substr(25);
}

struct EnsuredDisk {
  NodeRef node;
  bool initial = false;
};

IoResult<EnsuredDisk> ensure_machine_disk(const NodeRef& folder, const fs::path& volume_dir,
                                          const fs::path& install_dir, const std::string& name) {
  const std::string prepare = ".prepare-" + name;
  const std::string creating = ".creating-" + name;
  const std::string initial = ".initial-" + name;
  auto existing = lookup_confined_child(folder, name);
  if (!existing && !is_not_found(existing.error())) return std::unexpected(existing.error());
  if (!existing) {
    NUVRA_TRY_LET(NodeRef request, lookup_confined_child(folder, prepare));
    if (request->is_directory) return machine_invalid();
    NUVRA_TRY_LET(NodeMetadata request_meta, confined_node_metadata(request));
    if (request_meta.size != 0) return machine_invalid();
    NUVRA_TRY(remove_entry(folder, creating));
    NUVRA_TRY(remove_entry(folder, initial));
    NUVRA_TRY_LET(FileHandle image, FileHandle::open_read(install_dir / name));
    NUVRA_TRY_LET(std::uint64_t image_size, image.size());
    if (image_size < 1 || image_size > kMaxInitialImage) return machine_invalid();
    std::string identity;
    {
      NUVRA_TRY_LET(CreatedFile copy, create_confined_file(folder, creating, true, true, false));
      std::uint64_t copied = 0;
      char buffer[8192];
      for (;;) {
        NUVRA_TRY_LET(std::size_t n, image.read_some(buffer, sizeof buffer));
        if (n == 0) break;
        NUVRA_TRY(copy.io.write_all(std::string_view(buffer, n)));
        copied += n;
      }
      if (copied != image_size) return machine_invalid();
      NUVRA_TRY(copy.io.flush());
      identity = confined_identity(*copy.node);
    }
    {
      NUVRA_TRY_LET(CreatedFile record, create_confined_file(folder, initial, false, true, false));
      NUVRA_TRY(record.io.write_all(identity));
      NUVRA_TRY(record.io.flush());
    }
    // The commit point: before it the disk name does not exist, after it the record names it.
    NUVRA_TRY(rename_write_through(volume_dir / creating, volume_dir / name));
    NUVRA_TRY_LET(NodeRef made, lookup_confined_child(folder, name));
    if (confined_identity(*made) != identity) return machine_invalid();
    NUVRA_TRY(remove_entry(folder, prepare));
    return EnsuredDisk{made, true};
  }
  NodeRef disk = *existing;
  NUVRA_TRY(remove_entry(folder, prepare));
  auto record = lookup_confined_child(folder, initial);
  if (!record) {
    if (is_not_found(record.error())) return EnsuredDisk{disk, false};
    return std::unexpected(record.error());
  }
  NUVRA_TRY_LET(std::string recorded, read_node(*record, 129));
  if (!is_valid_utf8(recorded))
    return io_fail(
        IoError::with_message(IoErrorKind::kInvalidData, "stream did not contain valid UTF-8"));
  const auto stale = [&]() -> IoResult<EnsuredDisk> {
    NUVRA_TRY(remove_entry(folder, initial));
    return EnsuredDisk{disk, false};
  };
  if (recorded != confined_identity(*disk)) return stale();
  NUVRA_TRY_LET(FileHandle image, FileHandle::open_read(install_dir / name));
  NUVRA_TRY_LET(std::uint64_t image_size, image.size());
  NUVRA_TRY_LET(NodeMetadata disk_meta, confined_node_metadata(disk));
  if (image_size > kMaxInitialImage || disk_meta.size != image_size) return stale();
  NUVRA_TRY_LET(std::string image_bytes, image.read_all(kMaxInitialImage));
  NUVRA_TRY_LET(std::string disk_bytes, read_node(disk, image_size + 1));
  if (image_bytes != disk_bytes) return stale();
  return EnsuredDisk{disk, true};
}

}  // namespace

IoResult<fs::path> machine_volume_dir(const bj::object& record) {
  NUVRA_TRY_LET(std::string volume_image, required_string(record, "volumeImage"));
  // From the digest folder through "x86_64" and "images" up to the store root.
  fs::path dir = fs::path(volume_image);
  for (int up = 0; up < 3; ++up) {
    if (!dir.has_parent_path() || dir.parent_path() == dir) return machine_invalid();
    dir = dir.parent_path();
  }
  return dir / "machines" / "my-computer";
}

IoResult<platform::VirtualDisk> verify_machine_vhdx(const fs::path& path, std::uint64_t size) {
  NUVRA_TRY_LET(platform::VirtualDisk disk, platform::VirtualDisk::open(path));
  if (disk.info().provider_subtype != platform::kVhdSubtypeDynamic) return machine_invalid();
  if (disk.info().virtual_size != size) return machine_invalid();
  return disk;
}

IoResult<std::unique_ptr<PersistentMachine>> open_persistent_machine(
    const bj::object& volume_profile) {
  NUVRA_TRY_LET(fs::path install, service_install_dir());
  return open_persistent_machine(volume_profile, install);
}

IoResult<std::unique_ptr<PersistentMachine>> open_persistent_machine(
    const bj::object& volume_profile, const fs::path& install_dir) {
  NUVRA_TRY_LET(std::string store_root, required_string(volume_profile, "store"));
  auto machine = std::make_unique<PersistentMachine>();
  machine->folder = fs::path(store_root) / "machines" / "my-computer";
  NUVRA_TRY_ASSIGN(machine->node, open_confined_root(machine->folder.string()));
  NUVRA_TRY_LET(NodeRef lock, lookup_confined_child(machine->node, "lock"));
  NUVRA_TRY_ASSIGN(machine->lock, open_confined_file_io(lock, true, true, false, false));
  if (::flock(machine->lock.handle(), LOCK_EX | LOCK_NB) != 0)
    return refuse("sandbox_machine_running");
  for (const char* staging : {".pending-update", ".stage-update", ".deleting"}) {
    auto found = lookup_confined_child(machine->node, staging);
    if (found || !is_not_found(found.error())) return machine_invalid();
  }
  NUVRA_TRY_LET(NodeRef record_node, lookup_confined_child(machine->node, "machine.json"));
  NUVRA_TRY_LET(std::string record_bytes, read_node(record_node, kMaxMachineRecord + 1));
  auto record = json::parse(record_bytes);
  if (!record) {
    // A text that stops inside a value reads as a short file, anything else as bad data.
    const std::string text = record.error().text();
    const auto kind =
        text.starts_with("EOF while") ? IoErrorKind::kUnexpectedEof : IoErrorKind::kInvalidData;
    return io_fail(IoError::with_message(kind, text));
  }
  if (record_bytes.size() > kMaxMachineRecord) return machine_invalid();
  const auto* schema =
      record->is_object() ? record->as_object().if_contains("schemaVersion") : nullptr;
  const auto* image =
      record->is_object() ? record->as_object().if_contains("imageIdentity") : nullptr;
  const auto* identity = volume_profile.if_contains("identity");
  if (!schema || !((schema->is_uint64() && schema->as_uint64() == 1) ||
                   (schema->is_int64() && schema->as_int64() == 1)))
    return machine_invalid();
  if (!image || !identity || *image != *identity) return machine_invalid();

  NUVRA_TRY_LET(fs::path volume_dir, machine_volume_dir(volume_profile));
  machine->system_disk = volume_dir / "system.vhdx";
  machine->home_disk = volume_dir / "home.vhdx";
  for (const auto& [name, path, size, flag] :
       {std::tuple{"system.vhdx", machine->system_disk, kSystemDiskSize, &machine->system_initial},
        std::tuple{"home.vhdx", machine->home_disk, kHomeDiskSize, &machine->home_initial}}) {
    NUVRA_TRY_LET(EnsuredDisk disk,
                  ensure_machine_disk(machine->node, volume_dir, install_dir, name));
    {
      NUVRA_TRY_LET(FileHandle writable,
                    open_confined_file_io(disk.node, true, true, false, false));
    }
    NUVRA_TRY_LET(auto pinned, open_file_identity(path));
    if (pinned.second != dash_identity(*disk.node)) return machine_invalid();
    NUVRA_TRY_LET(platform::VirtualDisk vhdx, verify_machine_vhdx(path, size));
    machine->pinned.emplace_back(std::move(pinned.first), std::move(vhdx));
    *flag = disk.initial;
  }
  return machine;
}

IoStatus remove_machine_path(const NodeRef& folder, std::string_view name) {
  return remove_entry(folder, name);
}

IoResult<std::string> create_machine_use_marker(const PersistentMachine& machine,
                                                const Uuid& vm_id) {
  NUVRA_TRY_LET(fs::path install, service_install_dir());
  return create_machine_use_marker(machine, vm_id, install);
}

IoResult<std::string> create_machine_use_marker(const PersistentMachine& machine, const Uuid& vm_id,
                                                const fs::path& install_dir) {
  const std::string folder_name = install_dir.filename().string();
  bool acceptable = !folder_name.empty() && folder_name.size() <= 100 && is_valid_utf8(folder_name);
  for (char c : folder_name) {
    acceptable = acceptable && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_');
  }
  if (!acceptable) return machine_invalid();
  const std::string name = ".hcs-" + vm_id.text() + "." + folder_name;
  NUVRA_TRY_LET(CreatedFile marker, create_confined_file(machine.node, name, true, true, false));
  NUVRA_TRY(marker.io.flush());
  return name;
}

IoStatus grant_machine_disk_access(const PersistentMachine& machine, const fs::path& run_dir,
                                   const Uuid& vm_id) {
  for (const auto& [name, disk] :
       {std::pair{"system.vhdx", machine.system_disk}, std::pair{"home.vhdx", machine.home_disk}}) {
    const fs::path journal_dir = run_dir / name;
    std::error_code ec;
    if (!fs::create_directory(journal_dir, ec)) {
      return io_fail(ec ? IoError::from_errno(ec.value())
                        : IoError::os(platform::win32::kAlreadyExists));
    }
    NUVRA_TRY(grant_scratch_disk_access(journal_dir, vm_id, disk));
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
    const auto type = fs::symlink_status(entry, ec).type();
    if (type == fs::file_type::not_found) continue;
    if (ec) return platform::io_fail_errno(ec.value());
    const auto* image = object.if_contains("desktopImage");
    if (!image) return machine_invalid();
    NUVRA_TRY_LET(std::string store, required_string(*image, "store"));
    // The disk the journal names must still be the machine's own file.
    NUVRA_TRY_LET(NodeRef folder,
                  open_confined_root((fs::path(store) / "machines" / "my-computer").string()));
    NUVRA_TRY_LET(NodeRef node, lookup_confined_child(folder, name));
    NUVRA_TRY_LET(fs::path volume_dir, machine_volume_dir(image->as_object()));
    const fs::path disk = volume_dir / name;
    NUVRA_TRY_LET(auto pinned, open_file_identity(disk));
    if (pinned.second != dash_identity(*node)) return machine_invalid();
    NUVRA_TRY(recover_run_scratch_grant(entry, disk));
    fs::remove(entry, ec);
    if (ec) return platform::io_fail_errno(ec.value());
  }
  return io_ok();
}

}  // namespace nuvra::sandbox_vm
