#include "machines/machine_store.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "platform/host_compute.h"
#include "proto/setup_request.h"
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

std::optional<Uuid> parse_uuid_text(std::string_view text) {
  std::string t(text);
  if (t.size() > 9 && ascii_lowercase(t.substr(0, 9)) == "urn:uuid:")
    t = t.substr(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}')
    t = t.substr(1, 36);
  if (t.size() == 32 && t.find('-') == std::string::npos)
    t = t.substr(0, 8) + "-" + t.substr(8, 4) + "-" + t.substr(12, 4) + "-" + t.substr(16, 4) +
        "-" + t.substr(20);
  return Uuid::parse(t);
}

IoResult<std::shared_ptr<WorkspaceRoot>> open_workspace_root(std::string_view host_path) {
  NUVRA_TRY_LET(NodeRef node, open_confined_root(host_path));
  auto root = std::make_shared<WorkspaceRoot>();
  root->identity = confined_identity(*node);
  root->node = std::move(node);
  return root;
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
  auto vm_id = parse_uuid_text(line.substr(0, space));
  if (!vm_id) return refuse("invalid scratch grant journal");
  return recover_scratch_grant(
      ScratchGrant{state_dir, std::string(line.substr(space + 1)), disk_path, *vm_id});
}

}  // namespace nuvra::sandbox_vm
