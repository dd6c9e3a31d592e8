/*
 * Turns image data URLs into bytes and then into RGBA pixels, and works out where a chat run's
 * analysis files go. Pictures take two steps: the text is checked and base64-decoded, then the
 * codec decodes the bytes under the size check given to it. A run is located by matching it to its
 * session in the database first, then resolving the project and session folders on disk. The run
 * id check matters there because the id becomes a folder name.
 */
#include "commands/page_playtest/image_intake.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <system_error>

#include "domain/chat_store/session_projection.h"
#include "domain/chat_store/threads.h"
#include "domain/company/project_workspace.h"
#include "platform/file_system.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::page_playtest {

namespace fs = std::filesystem;

namespace {

// Compared exactly, including case. A match only strips the prefix; the type it names is not
// handed on to the codec.
constexpr std::string_view kPrefixes[] = {"data:image/png;base64,", "data:image/jpeg;base64,",
                                          "data:image/webp;base64,"};

// The side limits are tested first, so the 64-bit product cannot overflow. The memory limit is the
// tighter one for large squares: 12000 x 12000 x 4 is 576,000,000 bytes, above 536,870,912, so it
// is refused, while 12000 x 11184 still fits.
bool size_ok(std::uint64_t w, std::uint64_t h) {
  return w >= kMinImageSide && h >= kMinImageSide && w <= kMaxImageSide && h <= kMaxImageSide &&
         w * h * 4 <= kDecodeMemoryLimit;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_image_data_url(std::string_view text) {
  // Measured on the whole text, prefix included, before any decoding work is done.
  if (text.size() > kDataUrlLimit) return fail("visual_compare_image_too_large");
  for (std::string_view prefix : kPrefixes) {
    if (!text.starts_with(prefix)) continue;
    auto bytes = base64_decode(trim(text.substr(prefix.size())));
    if (bytes) return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    // At most one prefix can match, so bad base64 ends the search and gets the same error as an
    // unknown prefix.
    break;
  }
  return fail("visual_compare_render_unreadable");
}

Result<RgbaImage> decode_checked_image(const std::vector<std::uint8_t>& bytes,
                                       std::string_view error_code) {
  std::optional<RgbaImage> image = image_codec::decode_rgba(bytes, size_ok);
  if (!image) return fail(std::string(error_code));
  return *image;
}

Status validate_visual_compare_run_id(std::string_view run_id) {
  // Without dots or slashes the id stays a single path component. Explicit ASCII ranges keep the
  // result independent of the locale.
  const bool valid = !run_id.empty() && run_id.size() <= 128 &&
                     std::all_of(run_id.begin(), run_id.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_';
                     });
  if (!valid) return fail("visual_compare_chat_unavailable");
  return ok();
}

Status ensure_no_link_below_root(const fs::path& root, const fs::path& path) {
  // Goes upwards from the path itself: for root /r and path /r/a/b it looks at /r/a/b and /r/a,
  // and leaves /r out.
  for (fs::path current = path; current != root && path_is_under(root, current);
       current = current.parent_path()) {
    auto entry = platform::read_entry_no_follow(current);
    if (entry && entry->is_reparse_point) return fail("visual_compare_write_failed");
    // The parent of a file system root is that root again, so the walk has to end here.
    if (current.parent_path() == current) break;
  }
  return ok();
}

Result<AnalysisRunLocation> resolve_analysis_run_location(std::string_view session_id,
                                                          std::string_view run_id) {
  auto failed = [] { return fail("analysis_run_location_failed"); };
  auto c = storage::open_app_database();
  if (!c) return fail(c.error());
  auto s = c->prepare("SELECT thread_id FROM chat_runs WHERE run_id = ?1");
  if (!s || !s->bind_text(1, run_id)) return failed();
  auto row = s->step();
  // A run that exists but belongs to another session is answered like an unknown one.
  if (!row || *row != storage::StepResult::kRow || s->column_text(0) != session_id) return failed();
  auto thread = domain::chat_store::query_chat_thread_snapshot(*c, session_id);
  if (!thread || !*thread) return failed();
  auto folder = domain::chat_store::session_folder_for_thread(*c, session_id);
  if (!folder || !*folder) return failed();
  std::optional<std::string> project = (*thread)->project_id;
  // A blank project id counts as none. The workspace then stays an empty path, which callers must
  // expect.
  if (project && is_blank(*project)) project.reset();
  fs::path workspace;
  if (project) {
    // The user's own folder, also of an external project.
    auto info = domain::company::read_project_workspace_info(*c, *project);
    if (!info || !*info) return failed();
    std::error_code ec;
    // An external root takes precedence over the workspace root. The folder must exist, because
    // canonical fails otherwise.
    workspace = fs::canonical((*info)->external_root.value_or((*info)->workspace_root), ec);
    if (ec) return failed();
  }
  // Has to pass before any folder is created and before the id is joined to a path.
  NUVRA_TRY(validate_visual_compare_run_id(run_id));
  std::error_code ec;
  // Created first because canonical works only on an existing path.
  fs::create_directories(**folder, ec);
  fs::path session_root = fs::canonical((*folder)->parent_path().parent_path(), ec);
  if (ec) return failed();
  // The analysis folder is only named here, not created.
  return AnalysisRunLocation{**folder / "analysis" / std::string(run_id), workspace, session_root,
                             project};
}

}  // namespace nuvra::commands::page_playtest
