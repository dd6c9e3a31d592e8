// Sandbox machine bounds, readiness and creation.
#include "commands/sandbox/machine/vm_machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include <boost/json.hpp>

#include "platform/host_resources.h"
#include "platform/volume_info.h"
#include "storage/atomic_file.h"
#include "storage/audit_events.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::sandbox {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kMachineId = "my-computer";

std::optional<json::value> read_json_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto value = json::parse(text.str(), ec);
  if (ec) return std::nullopt;
  return value;
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::expected<void, std::string> create_machine_folder(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (status.type() == fs::file_type::directory) return {};
  if (status.type() != fs::file_type::not_found)
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  if (!fs::create_directory(folder, ec) && ec)
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  return {};
}

std::expected<void, std::string> check_store_volume(const fs::path& folder) {
  const auto facts = platform::volume_info().facts(folder);
  if (!facts || !facts->local || facts->read_only)
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  const std::string name = ascii_lowercase(facts->file_system_name);
  if (name != "ntfs" && name != "refs")
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  return {};
}

}  // namespace

VmPerformanceBounds vm_performance_for_host(std::uint64_t l, std::uint64_t m) {
  if (l == 0 || m == 0) l = m = 0;
  VmPerformanceBounds b;
  b.cpu_max = l < 2 ? 0 : std::min<std::uint64_t>(64, l - 2);
  b.memory_mib_max =
      m < 6'442'450'944ull ? 0 : std::min<std::uint64_t>(32768, m / 1'048'576 - 6144);
  const std::uint64_t p = l < 6 ? 2 : l / 2;
  b.auto_cpu_count = std::min({std::uint64_t{4}, b.cpu_max, p});
  std::uint64_t h = m / 2'097'152;
  if (h < 4097) h = 4096;
  b.auto_memory_mib = std::min({std::uint64_t{8192}, b.memory_mib_max, h});
  return b;
}

VmPerformanceBounds recommended_vm_performance() {
  const auto memory = platform::total_physical_memory_bytes();
  return vm_performance_for_host(platform::active_processor_count(), memory ? *memory : 0);
}

fs::path sandbox_machine_dir(const fs::path& storage_root) {
  return storage_root / "runtime" / "sandbox-vm" / "machines" / std::string(kMachineId);
}

std::optional<std::string> installed_desktop_component(const fs::path& storage_root) {
  const auto images = read_sandbox_store_images(storage_root / "runtime" / "sandbox-vm" /
                                                "desktop" / "runtime" / "sandbox-vm");
  if (!images || images->empty()) return std::nullopt;
  return images->front().id;
}

MachineClaim::MachineClaim(std::unique_lock<std::mutex> lock, int fd)
    : lock_(std::move(lock)), fd_(fd) {}
MachineClaim::MachineClaim(MachineClaim&& other) noexcept
    : lock_(std::move(other.lock_)), fd_(std::exchange(other.fd_, -1)) {}
MachineClaim::~MachineClaim() {
  if (fd_ < 0) return;
  // A child spawned meanwhile shares the descriptor until its exec closes it, which would keep
  // the lock after our close; unlocking first ends the claim at once.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

namespace {

// What an interrupted change left: a delete is finished, half copies are dropped.
std::expected<void, std::string> recover_machine_dir(const fs::path& machine_dir) {
  std::error_code ec;
  std::vector<fs::path> leftovers = {machine_dir / "snapshots" / ".copying",
                                     machine_dir / ".stage-update"};
  if (fs::exists(machine_dir / "machine.json.deleting", ec))
    leftovers = {machine_dir / "snapshots", machine_dir / "system.vhdx", machine_dir / "home.vhdx",
                 machine_dir / ".stage-update", machine_dir / "machine.json.deleting"};
  for (const fs::path& leftover : leftovers) {
    fs::remove_all(leftover, ec);
    if (ec) return std::unexpected(std::string("sandbox_machine_unavailable"));
  }
  return {};
}

}  // namespace

std::expected<MachineClaim, std::string> claim_machine_store(const fs::path& machine_dir) {
  // Two commands of this process take turns; the file lock only tells a running machine.
  static std::mutex store_mutex;
  std::unique_lock lock(store_mutex);
  std::error_code ec;
  const auto status = fs::symlink_status(machine_dir, ec);
  if (status.type() == fs::file_type::not_found)
    return std::unexpected(std::string("sandbox_machine_missing"));
  if (status.type() != fs::file_type::directory)
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  const fs::path path = machine_dir / "lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string("sandbox_machine_unavailable"));
  int locked;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return std::unexpected(
        std::string(busy ? "sandbox_machine_running" : "sandbox_machine_unavailable"));
  }
  MachineClaim claim(std::move(lock), fd);
  if (auto recovered = recover_machine_dir(machine_dir); !recovered)
    return std::unexpected(recovered.error());
  return claim;
}

bool is_snapshot_id(std::string_view name) {
  if (name.size() != 17 || !name.starts_with("snap-")) return false;
  return std::all_of(name.begin() + 5, name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::expected<MachineRecord, std::string> read_machine_record(const fs::path& machine_dir) {
  auto text = storage::read_file_if_exists(machine_dir / "machine.json");
  if (!text) return std::unexpected(std::string("sandbox_machine_unavailable"));
  if (!*text) return std::unexpected(std::string("sandbox_machine_missing"));
  auto record = nuvra::from_json_text<MachineRecord>(**text);
  if (!record) return std::unexpected(std::string("sandbox_machine_unavailable"));
  return std::move(*record);
}

namespace {

// Removes ".copying" and every snapshot-named folder no record names.
std::expected<void, std::string> prune_machine_snapshots(const fs::path& machine_dir,
                                                         const MachineRecord& record) {
  const fs::path snapshots = machine_dir / "snapshots";
  std::error_code ec;
  if (!fs::exists(snapshots, ec)) return {};
  for (fs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool listed = std::any_of(record.snapshots.begin(), record.snapshots.end(),
                                    [&](const SnapshotRecord& s) { return s.id == name; });
    if (name == ".copying" || (is_snapshot_id(name) && !listed)) {
      std::error_code removed;
      fs::remove_all(it->path(), removed);
      if (removed) return std::unexpected(std::string("sandbox_machine_unavailable"));
    }
  }
  if (ec) return std::unexpected(std::string("sandbox_machine_unavailable"));
  return {};
}

struct DiskDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const DiskDigest&, const DiskDigest&) = default;
};
NUVRA_RECORD(DiskDigest, "DiskDigest", field("bytes", &T::bytes), field("sha256", &T::sha256))

// The first 12 of a fresh UUID's 32 lower-case digits.
std::string snapshot_id_digits() {
  std::string digits;
  for (char c : new_uuid_v4())
    if (c != '-') digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return digits.substr(0, 12);
}

constexpr std::array<const char*, 2> kDisks = {"system.vhdx", "home.vhdx"};

// Reads `fd` from where it stands to the end through SHA-256; false on a read failure.
bool hash_to_end(int fd, Sha256Hasher& hasher, std::uint64_t& bytes, std::vector<char>& buffer,
                 int copy_to = -1) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    bytes += static_cast<std::uint64_t>(n);
    for (ssize_t written = 0; copy_to >= 0 && written < n;) {
      const ssize_t w =
          ::write(copy_to, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      written += w;
    }
  }
}

// Copies one disk to a new file, hashing on the way, flushes it and proves the copy by
// reading it back.
std::expected<DiskDigest, std::string> copy_disk(int in, const fs::path& to) {
  const std::string failed = "sandbox_machine_copy_failed";
  const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(failed);
  std::vector<char> buffer(65536);
  Sha256Hasher source_hash, copy_hash;
  std::uint64_t copied = 0, read_back = 0;
  struct stat st {};
  bool ok = hash_to_end(in, source_hash, copied, buffer, out) && ::fsync(out) == 0 &&
            ::lseek(out, 0, SEEK_SET) == 0 && hash_to_end(out, copy_hash, read_back, buffer) &&
            ::fstat(in, &st) == 0;
  ok = ::close(out) == 0 && ok;
  if (!ok) return std::unexpected(failed);
  DiskDigest digest{read_back, source_hash.hex_final()};
  if (copy_hash.hex_final() != digest.sha256 || read_back != static_cast<std::uint64_t>(st.st_size))
    return std::unexpected(failed);
  return digest;
}

std::uint64_t disks_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const char* disk : kDisks) {
    const std::uint64_t size = size_or_zero(folder / disk);
    total = size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
  }
  return total;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<std::vector<DiskDigest>, std::string> copy_machine_disks(const fs::path& from,
                                                                       const fs::path& to) {
  const std::string failed = "sandbox_machine_copy_failed";
  std::vector<std::unique_ptr<Fd>> sources;
  std::uint64_t total = 0;
  for (const char* disk : kDisks) {
    auto fd =
        std::make_unique<Fd>(::open((from / disk).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(failed);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > std::numeric_limits<std::uint64_t>::max() - total) return std::unexpected(failed);
    total += size;
    sources.push_back(std::move(fd));
  }
  const auto free = platform::volume_info().free_bytes(to);
  if (!free) return std::unexpected(failed);
  if (*free < total) return std::unexpected(std::string("sandbox_machine_disk_space"));
  std::vector<DiskDigest> digests;
  for (std::size_t i = 0; i < kDisks.size(); ++i) {
    auto copied = copy_disk(sources[i]->get(), to / kDisks[i]);
    if (!copied) return std::unexpected(copied.error());
    digests.push_back(std::move(*copied));
  }
  return digests;
}

// A fresh staging folder: whatever an interrupted run left there is dropped first.
std::expected<void, std::string> fresh_folder(const fs::path& folder, const std::string& code) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec || !fs::create_directory(folder, ec) || ec) return std::unexpected(code);
  return {};
}

std::expected<std::vector<DiskDigest>, std::string> read_checksums(const fs::path& snapshot) {
  const std::string failed = "sandbox_machine_copy_failed";
  const int fd = ::open((snapshot / "checksums.json").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failed);
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1024) {
    ::close(fd);
    return std::unexpected(st.st_nlink > 1 ? "sandbox_machine_unavailable" : failed);
  }
  if (st.st_nlink > 1) {  // a second name could be changed behind the check
    ::close(fd);
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  }
  char buffer[1025];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 1024) break;
  }
  ::close(fd);
  if (n < 0 || text.size() > 1024) return std::unexpected(failed);
  auto digests = nuvra::from_json_text<std::vector<DiskDigest>>(text);
  if (!digests) return std::unexpected(failed);
  return std::move(*digests);
}

}  // namespace

std::expected<void, std::string> save_machine_record(const fs::path& machine_dir,
                                                     const MachineRecord& record) {
  if (auto written = storage::write_file_atomic(
          machine_dir / "machine.json", nuvra::to_json_text(record, ::nuvra::json::Style::kPretty));
      !written)
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  return prune_machine_snapshots(machine_dir, record);
}

MachineStatus build_sandbox_machine_status(const fs::path& machine_dir,
                                           const std::optional<std::string>& installed_image) {
  MachineStatus out;
  out.available = installed_image.has_value();
  out.limits = recommended_vm_performance();
  std::error_code ec;
  if (fs::is_directory(machine_dir, ec)) {
    auto claim = claim_machine_store(machine_dir);
    out.running = !claim && claim.error() == "sandbox_machine_running";
  }
  if (auto record = read_machine_record(machine_dir)) {
    out.exists = true;
    out.created_at = record->created_at;
    out.snapshots = record->snapshots;
    out.performance = record->performance;
    out.image_changed = installed_image && record->image_identity != *installed_image;
  }
  out.system_bytes = size_or_zero(machine_dir / "system.vhdx");
  out.home_bytes = size_or_zero(machine_dir / "home.vhdx");
  out.snapshot_copy_budget_bytes = disks_bytes(machine_dir);
  return out;
}

MachineStatus machine_store_status(const fs::path& storage_root) {
  return build_sandbox_machine_status(sandbox_machine_dir(storage_root),
                                      installed_desktop_component(storage_root));
}

std::expected<std::string, std::string> check_machine_ready(const fs::path& storage_root) {
  if (!installed_desktop_component(storage_root))
    return std::unexpected(std::string("sandbox_desktop_not_installed"));
  const auto status = machine_store_status(storage_root);
  if (!status.exists) return std::unexpected(std::string("sandbox_machine_missing"));
  if (status.image_changed) return std::unexpected(std::string("sandbox_machine_image_changed"));
  return std::string(kMachineId);
}

std::expected<void, std::string> ensure_machine_stopped(const fs::path& storage_root) {
  if (auto ready = check_machine_ready(storage_root); !ready) return std::unexpected(ready.error());
  if (machine_store_status(storage_root).running)
    return std::unexpected(std::string("sandbox_machine_running"));
  return {};
}

void record_sandbox_audit(std::string_view scope_kind, std::string_view scope_id,
                          std::string_view event_type, std::string_view summary,
                          json::value details) {
  storage::AuditEventInput event;
  event.tenant_id = "local";
  event.actor_type = "user";
  event.actor_id = "local";
  event.event_type = std::string(event_type);
  event.scope_kind = std::string(scope_kind);
  event.scope_id = std::string(scope_id);
  event.severity = "info";
  event.message = std::string(summary);
  event.details = std::move(details);
  event.occurred_at = now_rfc3339();
  // The change stands once it is written; a lost audit row does not undo it.
  (void)storage::record_audit_event(event);
}

void record_sandbox_machine_audit(std::string_view event_type, std::string_view summary,
                                  json::value details) {
  record_sandbox_audit("sandbox_machine", kMachineId, event_type, summary, std::move(details));
}

std::expected<MachineStatus, std::string> create_sandbox_machine(const fs::path& storage_root) {
  const auto component = installed_desktop_component(storage_root);
  if (!component) return std::unexpected(std::string("sandbox_desktop_not_installed"));
  const fs::path machine = sandbox_machine_dir(storage_root);
  const fs::path machines = machine.parent_path();
  const fs::path store = machines.parent_path();
  if (machine.empty() || machines.empty() || store.empty())
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  if (auto v = check_store_volume(store); !v) return std::unexpected(v.error());
  if (auto made = create_machine_folder(machines); !made) return std::unexpected(made.error());
  if (auto v = check_store_volume(machines); !v) return std::unexpected(v.error());
  if (auto made = create_machine_folder(machine); !made) return std::unexpected(made.error());
  {
    auto claim = claim_machine_store(machine);
    if (!claim) return std::unexpected(claim.error());
    std::error_code ec;
    if (fs::exists(machine / "machine.json", ec))
      return std::unexpected(std::string("sandbox_machine_exists"));
    if (ec) return std::unexpected(ec.message());
    for (const char* disk : kDisks) {
      if (fs::exists(machine / disk, ec))
        return std::unexpected(std::string("sandbox_machine_unavailable"));
      if (ec) return std::unexpected(ec.message());
    }
    for (const char* disk : kDisks)
      if (auto made = create_machine_folder(machine / (std::string(".prepare-") + disk)); !made)
        return std::unexpected(made.error());
    MachineRecord record;
    record.created_at = now_rfc3339();
    record.image_identity = *component;
    if (auto saved = save_machine_record(machine, record); !saved)
      return std::unexpected(saved.error());
  }
  record_sandbox_machine_audit("sandbox.machine.created", "Created My Linux computer.",
                               json::object{});
  return machine_store_status(storage_root);
}

namespace {

// Copies the disks into a new snapshot folder and adds it to `record` in memory; the caller
// holds the claim and saves the record.
std::expected<SnapshotRecord, std::string> take_machine_snapshot(const fs::path& machine_dir,
                                                                 MachineRecord* record) {
  const fs::path snapshots = machine_dir / "snapshots";
  std::error_code ec;
  fs::create_directory(snapshots, ec);
  if (ec) return std::unexpected(std::string("sandbox_machine_unavailable"));
  const fs::path staging = snapshots / ".copying";
  if (auto made = fresh_folder(staging, "sandbox_machine_unavailable"); !made)
    return std::unexpected(made.error());
  SnapshotRecord snapshot{"snap-" + snapshot_id_digits(), now_rfc3339(), record->image_identity};
  auto digests = copy_machine_disks(machine_dir, staging);
  if (digests) {
    if (!storage::write_file_synced(staging / "checksums.json", nuvra::to_json_text(*digests)))
      digests = std::unexpected(std::string("sandbox_machine_copy_failed"));
  }
  if (!digests) {
    fs::remove_all(staging, ec);
    return std::unexpected(digests.error());
  }
  fs::rename(staging, snapshots / snapshot.id, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  }
  if (record->snapshots.size() >= 5) record->snapshots.erase(record->snapshots.begin());
  record->snapshots.push_back(snapshot);
  return snapshot;
}

}  // namespace

std::expected<SnapshotRecord, std::string> snapshot_sandbox_machine(const fs::path& machine_dir) {
  auto claim = claim_machine_store(machine_dir);
  if (!claim) return std::unexpected(claim.error());
  auto record = read_machine_record(machine_dir);
  if (!record) return std::unexpected(record.error());
  auto snapshot = take_machine_snapshot(machine_dir, &*record);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (auto saved = save_machine_record(machine_dir, *record); !saved)
    return std::unexpected(saved.error());
  return snapshot;
}

std::expected<std::optional<SnapshotRecord>, std::string> reset_sandbox_machine(
    const fs::path& machine_dir, bool include_home, const std::string& image) {
  auto claim = claim_machine_store(machine_dir);
  if (!claim) return std::unexpected(claim.error());
  auto record = read_machine_record(machine_dir);
  if (!record) return std::unexpected(record.error());
  std::error_code ec;
  auto present = [&](const std::string& name) { return fs::exists(machine_dir / name, ec); };
  std::optional<SnapshotRecord> kept;
  if (!(present(".prepare-system.vhdx") && !present("system.vhdx")) ||
      (include_home && present("home.vhdx"))) {
    auto snapshot = take_machine_snapshot(machine_dir, &*record);
    if (!snapshot) return std::unexpected(snapshot.error());
    kept = std::move(*snapshot);
  }
  record->image_identity = image;
  // The record names the snapshot before a disk goes, so the old disks stay reachable.
  if (auto saved = save_machine_record(machine_dir, *record); !saved)
    return std::unexpected(saved.error());
  if (kept) {
    for (const char* disk : kDisks) {
      if (std::string_view(disk) == "home.vhdx" && !include_home) continue;
      fs::remove(machine_dir / disk, ec);
      if (ec) return std::unexpected(std::string("sandbox_machine_unavailable"));
      if (auto made = create_machine_folder(machine_dir / (std::string(".prepare-") + disk)); !made)
        return std::unexpected(made.error());
    }
  }
  return kept;
}

std::expected<void, std::string> restore_sandbox_machine(const fs::path& machine_dir,
                                                         std::string_view snapshot_id) {
  auto claim = claim_machine_store(machine_dir);
  if (!claim) return std::unexpected(claim.error());
  auto record = read_machine_record(machine_dir);
  if (!record) return std::unexpected(record.error());
  const auto found = std::find_if(record->snapshots.begin(), record->snapshots.end(),
                                  [&](const SnapshotRecord& s) { return s.id == snapshot_id; });
  if (!is_snapshot_id(snapshot_id) || found == record->snapshots.end())
    return std::unexpected(std::string("sandbox_machine_snapshot_missing"));
  const fs::path snapshot = machine_dir / "snapshots" / found->id;
  std::error_code ec;
  if (fs::symlink_status(snapshot, ec).type() != fs::file_type::directory)
    return std::unexpected(std::string("sandbox_machine_copy_failed"));
  auto stored = read_checksums(snapshot);
  if (!stored) return std::unexpected(stored.error());
  const fs::path staging = machine_dir / ".stage-update";
  if (auto made = fresh_folder(staging, "sandbox_machine_unavailable"); !made)
    return std::unexpected(made.error());
  auto copied = copy_machine_disks(snapshot, staging);
  if (copied && *copied != *stored)
    copied = std::unexpected(std::string("sandbox_machine_copy_failed"));
  if (!copied) {
    fs::remove_all(staging, ec);
    return std::unexpected(copied.error());
  }
  for (const char* disk : kDisks) {
    fs::rename(staging / disk, machine_dir / disk, ec);
    if (ec) return std::unexpected(std::string("sandbox_machine_unavailable"));
  }
  fs::remove_all(staging, ec);
  record->image_identity = found->image_identity;
  return save_machine_record(machine_dir, *record);
}

std::expected<void, std::string> delete_sandbox_machine(const fs::path& machine_dir) {
  auto claim = claim_machine_store(machine_dir);
  if (!claim) return std::unexpected(claim.error());
  if (auto record = read_machine_record(machine_dir); !record)
    return std::unexpected(record.error());
  // Without its record the machine is gone; a kill during the removal is finished at the
  // next claim.
  std::error_code ec;
  fs::rename(machine_dir / "machine.json", machine_dir / "machine.json.deleting", ec);
  if (ec) return std::unexpected(std::string("sandbox_machine_unavailable"));
  return recover_machine_dir(machine_dir);
}

std::expected<void, std::string> set_sandbox_machine_performance(
    const fs::path& machine_dir, const std::optional<MachinePerformance>& performance,
    const VmPerformanceBounds& limits) {
  auto claim = claim_machine_store(machine_dir);
  if (!claim) return std::unexpected(claim.error());
  auto record = read_machine_record(machine_dir);
  if (!record) return std::unexpected(record.error());
  if (performance &&
      (performance->cpu_count < limits.cpu_min || performance->cpu_count > limits.cpu_max ||
       performance->memory_mib < limits.memory_mib_min ||
       performance->memory_mib > limits.memory_mib_max))
    return std::unexpected(std::string("sandbox_machine_performance_invalid"));
  record->performance = performance;
  return save_machine_record(machine_dir, *record);
}

std::optional<std::string> read_marker_version(const fs::path& path) {
  const auto value = read_json_file(path);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* version = value->get_object().if_contains("version");
  if (!version || !version->is_string()) return std::nullopt;
  const auto trimmed = trim(std::string_view(version->get_string()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace nuvra::commands::sandbox
