#include "domain/app_update/self_update_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "storage_plane/roots.h"
#include "utils/product_version.h"
#include "utils/semver.h"

namespace nuvra::domain::app_update {
namespace {

namespace fs = std::filesystem;

// At most one byte past the limit, through a descriptor that refuses a link, so that an entry
// swapped after the size check is still neither followed nor read without bound.
std::optional<std::string> read_receipt_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  std::array<char, 16384> buffer;
  bool failed = false;
  while (bytes.size() <= kMaxUpdateReceiptBytes) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed || bytes.size() > kMaxUpdateReceiptBytes) return std::nullopt;
  return bytes;
}

}  // namespace

fs::path update_receipt_path() {
  return storage_plane::runtime_state_dir() / "app-update" / "notice.json";
}

AppSelfUpdateState read_update_receipt(const fs::path& receipt_path,
                                       std::string_view running_version) {
  const AppSelfUpdateState fallback;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(receipt_path, ec);
  // Only a regular file is a receipt: a folder, a link, and also a pipe or device, which
  // could block the coordinator's first use, give the default.
  if (ec || status.type() != fs::file_type::regular) return fallback;
  const std::uintmax_t size = fs::file_size(receipt_path, ec);
  if (ec || size > kMaxUpdateReceiptBytes) return fallback;
  const auto bytes = read_receipt_bytes(receipt_path);
  if (!bytes) return fallback;
  auto receipt = from_json_text<AppSelfUpdateReceipt>(*bytes);
  if (!receipt || receipt->schema_version != 1) return fallback;
  AppSelfUpdateState state = std::move(receipt->state);
  if (state.schema_version != 1) return fallback;
  state.revision = 0;
  if (!state.info || !state.info->update_available || !state.info->latest_version) return fallback;
  if (!is_newer_version(*state.info->latest_version, running_version)) return fallback;
  state.info->current_version = std::string(running_version);
  state.checking = false;
  state.download = AppSelfUpdateDownload{};
  state.check_error.reset();
  // By bytes: a notice for "v2.9.31" does not cover an offer of "2.9.31".
  if (state.notice.version != state.info->latest_version) state.notice = AppSelfUpdateNotice{};
  return state;
}

bool announcement_within_limits(const AppSelfUpdateAnnouncement& announcement) {
  return !announcement.id.empty() && announcement.id.size() <= 200 &&
         announcement.title_zh.size() <= 1000 && announcement.title_en.size() <= 1000 &&
         announcement.body_zh.size() <= 12000 && announcement.body_en.size() <= 12000 &&
         announcement.published_at.size() <= 100;
}

Result<std::string> update_receipt_text(const AppSelfUpdateState& state) {
  AppSelfUpdateReceipt receipt{1, state};
  receipt.state.checking = false;
  receipt.state.download = AppSelfUpdateDownload{};
  std::string text = to_json_text(receipt);
  if (text.size() > kMaxUpdateReceiptBytes) return fail("Update receipt exceeds size limit");
  return text;
}

UpdateCoordinatorState& update_coordinator_state_cell() {
  static UpdateCoordinatorState cell(read_update_receipt(update_receipt_path(), kProductVersion));
  return cell;
}

Result<fs::path> receipt_persist_error_text(std::expected<fs::path, ReceiptPersistFailure> moved) {
  if (moved) return std::move(*moved);
  ReceiptPersistFailure& failure = moved.error();
  if (failure.descriptor >= 0) ::close(failure.descriptor);
  std::error_code ignored;
  fs::remove(failure.temporary, ignored);
  return fail(failure.error.message());
}

}  // namespace nuvra::domain::app_update
