// Product notice files.
#include "domain/shared_helpers/notice_files.h"

#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/json_writer.h"

namespace nuvra::domain::shared_helpers {

std::filesystem::path notice_state_path() {
  return storage_plane::state_dir() / "notices" / "state.json";
}
std::filesystem::path notice_feed_cache_path() {
  return storage_plane::state_dir() / "notices" / "feed.json";
}

Status write_notice_file(const std::filesystem::path& path, std::string_view pretty_json) {
  // A bare file name such as "state.json" is refused before the disk is touched, since it names no
  // folder to create or to hold the document.
  if (!path.has_parent_path()) return fail("notice_state_path_invalid");
  std::error_code ec;
  // The error_code form reports a failure instead of throwing, and a folder that is already there
  // counts as success, so repeated writes pass through here unchanged.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("notice_state_write_failed");
  if (!storage::write_file_atomic(path, pretty_json)) return fail("notice_state_write_failed");
  return ok();
}

Status write_notice_state(const ProductNoticeState& state) {
  return write_notice_file(notice_state_path(), to_json_text(state, json::Style::kPretty));
}

Status write_notice_feed_cache(const FeedCache& cache) {
  return write_notice_file(notice_feed_cache_path(), to_json_text(cache, json::Style::kPretty));
}

}  // namespace nuvra::domain::shared_helpers
