/*
 * Opens the persistent machine of an image store for one session and grants its two disks to a VM.
 * The lock comes first, then the record checks, and only then is each disk made or accepted and
 * pinned. The machine folder is reached twice, as a confined root from "store" and as a path from
 * "volumeImage", and file identities prove that both lead to the same files. Each disk's grant is
 * journalled in the run folder, where recovery looks for it. File steps are ordered so that the
 * next run can pick up what an interrupted one left.
 */
#include "machine_disks/machine_disks.h"

#include <sys/file.h>

#include <system_error>
#include <tuple>

#include <boost/json/value.hpp>

#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::sandbox_vm {

namespace fs = std::filesystem;
namespace bj = boost::json;
using platform::FileHandle;
using platform::io_fail;
using platform::io_ok;

namespace {

std::unexpected<IoError> machine_invalid() { return refuse(kMachineDiskInvalid); }

}  // namespace

namespace {

bool is_not_found(const IoError& e) { return e.kind() == IoErrorKind::kNotFound; }

IoStatus remove_entry(const NodeRef& folder, std::string_view name) {
  auto removed = delete_confined_file(folder, name);
  if (!removed && !is_not_found(removed.error())) return removed;
  return io_ok();
}

// Reads up to `limit` bytes and stops there without an error, so a longer file comes back cut.
// Callers that must notice excess ask for one byte more than they accept, then check the length or
// compare the bytes.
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
  // Offset 8 skips "windows:", 16 digits follow, the second colon sits at 24 and the last 32
  // digits start at 25.
  return windows.substr(8, 16) + "-" + windows.substr(25);
}

struct EnsuredDisk {
  NodeRef node;
  bool initial = false;
};

// Returns the disk `name`, made from the installed image if it is missing and an empty ".prepare-"
// file asks for it. `initial` is true for a disk just made, or for an existing one whose
// ".initial-" record names this very file and whose bytes still equal the installed image. The
// caller must hold the machine's lock, since the working names are the same for every session.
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
    // Leftovers of an interrupted attempt are dropped and made again, since a half copy is not
    // continued.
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
      // The size was read before the copying, so an image that grew or shrank meanwhile is refused
      // here, while the disk name is still free.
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
    // The rename went by path, this lookup goes through the confined folder. Equal identities show
    // that `volume_dir` led to that folder and that the new name is the file just copied.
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
  // The disk stays in use but no longer counts as initial. Dropping the record also spares later
  // opens the byte comparison.
  const auto stale = [&]() -> IoResult<EnsuredDisk> {
    NUVRA_TRY(remove_entry(folder, initial));
    return EnsuredDisk{disk, false};
  };
  if (recorded != confined_identity(*disk)) return stale();
  NUVRA_TRY_LET(FileHandle image, FileHandle::open_read(install_dir / name));
  NUVRA_TRY_LET(std::uint64_t image_size, image.size());
  NUVRA_TRY_LET(NodeMetadata disk_meta, confined_node_metadata(disk));
  // A disk that has grown is turned away by its size alone, which keeps the full reads below to
  // about 16 MiB each.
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
  // "/s/images/x86_64/d" climbs to "/s/images/x86_64", "/s/images" and "/s", which gives
  // "/s/machines/my-computer". "/x86_64/d" reaches "/" after two steps; the root is its own
  // parent, so the third step is refused.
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
  // A refusal at any later step destroys `machine`, and closing its lock handle lets the next
  // session in.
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
  // With one byte over the limit read, a text of 65,537 bytes can be told from one that just fits.
  // Parsing comes before the length check, so a record cut inside a string is reported as ending
  // early, while one padded with spaces gets the disk code.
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
    // `path` comes from "volumeImage" and the node from "store". A mismatch means that the path
    // names another file, for example a copy with the same bytes.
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
    // The set has no dot, so the last dot of a marker name is the one that divides the VM id from
    // the folder name. Bytes outside ASCII are refused too.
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
  // If the second disk fails, the first keeps its grant and its journal folder, for
  // recover_machine_disk_grants to take back.
  for (const auto& [name, disk] :
       {std::pair{"system.vhdx", machine.system_disk}, std::pair{"home.vhdx", machine.home_disk}}) {
    const fs::path journal_dir = run_dir / name;
    std::error_code ec;
    // create_directory returns false without an error when the folder is already there. That is
    // refused too, so the journal of an earlier grant is not reused.
    if (!fs::create_directory(journal_dir, ec)) {
      return io_fail(ec ? IoError::from_errno(ec.value())
                        : IoError::os(platform::win32::kAlreadyExists));
    }
    NUVRA_TRY(grant_scratch_disk_access(journal_dir, vm_id, disk));
  }
  return io_ok();
}

IoStatus recover_machine_disk_grants(const fs::path& run_dir, const bj::object& object) {
  for (const char* name : {"system.vhdx", "home.vhdx"}) {
    const fs::path entry = run_dir / name;
    std::error_code ec;
    const auto type = fs::symlink_status(entry, ec).type();
    // A disk without a journal folder is skipped before the record is looked at, so a run that
    // granted nothing needs no "desktopImage".
    if (type == fs::file_type::not_found) continue;
    if (ec) return platform::io_fail_errno(ec.value());
    const auto* image = object.if_contains("desktopImage");
    if (!image) return machine_invalid();
    NUVRA_TRY_LET(std::string store, required_string(*image, "store"));
    // The disk the journal names must still be the machine's own file.
    NUVRA_TRY_LET(NodeRef folder,
                  open_confined_root((fs::path(store) / "machines" / "my-computer").string()));
    NUVRA_TRY_LET(NodeRef node, lookup_confined_child(folder, name));
    // required_string has succeeded on `*image` by now, which a value other than an object fails
    // as "missing store", so as_object holds here.
    NUVRA_TRY_LET(fs::path volume_dir, machine_volume_dir(image->as_object()));
    const fs::path disk = volume_dir / name;
    NUVRA_TRY_LET(auto pinned, open_file_identity(disk));
    if (pinned.second != dash_identity(*node)) return machine_invalid();
    NUVRA_TRY(recover_run_scratch_grant(entry, disk));
    // The folder goes after the grant is taken back, so an interruption in between is met again by
    // the next cleanup. fs::remove takes a folder only when it is empty, so leftover content is
    // reported as an error.
    fs::remove(entry, ec);
    if (ec) return platform::io_fail_errno(ec.value());
  }
  return io_ok();
}

}  // namespace nuvra::sandbox_vm
