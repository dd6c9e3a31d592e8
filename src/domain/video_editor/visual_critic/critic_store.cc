// The visual critic report store.
#include "domain/video_editor/visual_critic/critic_store.h"

#include <system_error>

#include <boost/json.hpp>

#include "domain/video_records/visual_review_records.h"
#include "platform/file_handle.h"
#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::video_editor::visual_critic {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = project_store;

namespace {

// Keeps one JSON report per render job on disk: reads it back, commits it once and finds the frame
// of an issue in it. A commit checks the ids, the report and the current revision before it makes
// any folder or file, then looks for links on the way both before and after making the folder.
// Reading and committing share one byte reader, which keeps a missing file apart from a failed or
// oversized read. The frame lookup goes through the checked read, so it works on a validated
// report.
Result<std::optional<std::string>> read_report_bytes(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A report whose attributes cannot be read counts as absent.
  if (ec || !fs::exists(status)) return std::optional<std::string>();
  // The size is asked first so that an oversized file is refused without being loaded; exactly
  // 65536 bytes still passes.
  auto size = fs::file_size(path, ec);
  if (ec) return fail(std::string("video_visual_critic_read_failed"));
  if (size > kVisualCriticReportLimit)
    return fail(std::string("video_visual_critic_report_oversized"));
  auto text = store::read_utf8_file(path);
  if (!text) return fail(std::string("video_visual_critic_read_failed"));
  // Measured again on the text in hand, since the file can grow between the size query and the
  // read.
  if (text->size() > kVisualCriticReportLimit) {
    return fail(std::string("video_visual_critic_report_oversized"));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Status check_critic_folder_links(const fs::path& path) {
  fs::path prefix;
  // Each prefix is tested, not just the whole path: for a/b/c the loop looks at a, a/b and a/b/c,
  // because a link higher up redirects everything below it.
  for (const fs::path& part : path) {
    prefix /= part;
    auto attributes = platform::entry_attributes_no_follow(prefix);
    if (!attributes) continue;  // missing, or unreadable: nothing to judge
    // Only name surrogates, the reparse points that stand for another place such as symbolic links
    // and junctions, are refused; other reparse points pass.
    if (attributes->is_reparse_point &&
        (attributes->reparse_tag & platform::kReparseTagNameSurrogate) != 0) {
      return fail(std::string("video_visual_critic_path_invalid"));
    }
  }
  return ok();
}

Result<StoredVisualCriticReport> read_visual_critic_document(
    const store::ProjectWorkspace& workspace, std::string_view video_project_id,
    std::string_view revision_id, std::string_view render_job_id) {
  NUVRA_TRY_LET(fs::path path, store::visual_critic_report_path(workspace, video_project_id,
                                                                revision_id, render_job_id));
  NUVRA_TRY_LET(auto bytes, read_report_bytes(path));
  // A missing report is a success, not an error, and the path is still filled in.
  if (!bytes) return StoredVisualCriticReport{path, std::nullopt};
  auto value = json::parse(*bytes);
  if (!value) return fail(std::string("video_visual_critic_report_invalid"));
  // The validator gets the raw text and the three requested ids, so its verdict rests on the
  // stored bytes and not on the parsed value.
  NUVRA_TRY(video_records::validate_visual_critic_report_text(*bytes, video_project_id, revision_id,
                                                              render_job_id));
  return StoredVisualCriticReport{path, std::move(*value)};
}

Result<StoredVisualCriticReport> commit_visual_critic_document(
    const store::ProjectWorkspace& workspace, const VideoProjectVisualCriticCommitInput& input) {
  if (trim(input.project_id) != trim(workspace.project_id)) {
    return fail(std::string("video_project_project_mismatch"));
  }
  NUVRA_TRY(video_records::validate_visual_critic_report(
      input.report_json, input.video_project_id, input.revision_id, input.render_job_id,
      std::string_view(input.expected_output_digest), input.report_text));
  NUVRA_TRY_LET(auto current,
                store::load_video_project_document(workspace, input.video_project_id));
  // Only the project's current revision can receive a report; a job rendered from an earlier one
  // ends here as a conflict.
  if (current.revision.revision_id != input.revision_id) {
    return fail(std::string("video_project_visual_critic_revision_conflict"));
  }
  NUVRA_TRY_LET(fs::path path,
                store::visual_critic_report_path(workspace, input.video_project_id,
                                                 input.revision_id, input.render_job_id));
  const fs::path folder = path.parent_path();
  NUVRA_TRY(check_critic_folder_links(folder));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(std::string("video_visual_critic_write_failed"));
  // Checked again: the folder may have been swapped for a link while it was made.
  NUVRA_TRY(check_critic_folder_links(folder));
  // The limit applies to the pretty-printed form because those are the bytes stored, and the
  // reader holds them to the same limit later.
  const std::string bytes = json::write(input.report_json, json::Style::kPretty);
  if (bytes.size() > kVisualCriticReportLimit) {
    return fail(std::string("video_visual_critic_report_oversized"));
  }
  NUVRA_TRY_LET(auto existing, read_report_bytes(path));
  if (existing) {
    // Repeating a commit is harmless: the same bytes succeed without a second write, while a
    // different report never replaces the stored one.
    if (*existing == bytes) return StoredVisualCriticReport{path, input.report_json};
    return fail(std::string("video_visual_critic_report_conflict"));
  }
  // The temporary shares the target's folder, hence its file system, and the fresh id keeps
  // concurrent commits from using the same name.
  const fs::path temporary = folder / (".visual-critic-" + new_uuid_v4() + ".tmp");
  if (!storage::write_file_atomic_via(temporary, path, bytes)) {
    return fail(std::string("video_visual_critic_write_failed"));
  }
  return StoredVisualCriticReport{path, input.report_json};
}

Result<std::optional<std::uint64_t>> visual_critic_issue_frame(
    const store::ProjectWorkspace& workspace, std::string_view video_project_id,
    std::string_view revision_id, std::string_view render_job_id, std::string_view issue_id) {
  NUVRA_TRY_LET(auto stored, read_visual_critic_document(workspace, video_project_id, revision_id,
                                                         render_job_id));
  if (!stored.report) return fail(std::string("video_visual_critic_recheck_report_missing"));
  const bj::object* object = stored.report->if_object();
  const bj::value* issues = object ? object->if_contains("issues") : nullptr;
  if (issues == nullptr || !issues->is_array()) return std::optional<std::uint64_t>();
  for (const bj::value& issue : issues->get_array()) {
    const bj::object* entry = issue.if_object();
    const bj::value* id = entry ? entry->if_contains("id") : nullptr;
    // Entries that are not objects or lack a string id are passed over, not treated as errors.
    if (id == nullptr || !id->is_string() || id->get_string() != issue_id) continue;
    const bj::value* frame = entry->if_contains("frame");
    if (frame && frame->is_uint64()) return std::optional<std::uint64_t>(frame->get_uint64());
    // Boost.JSON parses an integer that fits as signed, so an ordinary frame such as 120 arrives
    // here and not above. The sign test comes before the cast, which would turn -1 into a huge
    // number.
    if (frame && frame->is_int64() && frame->get_int64() >= 0) {
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(frame->get_int64()));
    }
    // The first matching issue decides: with a missing, negative or fractional frame the answer is
    // none, and later entries with the same id are not tried.
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>();
}

}  // namespace nuvra::domain::video_editor::visual_critic
