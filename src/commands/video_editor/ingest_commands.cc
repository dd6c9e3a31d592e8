// The ingest commands over the process-wide ingest job registry; the stored source intelligence
// index is read by the cache's own command.
#include "commands/video_editor/ingest_commands.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/video_editor/cache/ingest_cache.h"
#include "commands/video_editor/ingest_jobs.h"
#include "commands/video_editor/video_ingest.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "domain/video_records/ingest_records.h"
#include "invoke/asset_scope_grants.h"
#include "invoke/handler_frame.h"
#include "utils/paths.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace sh = domain::shared_helpers;
namespace vr = domain::video_records;
using invoke::json_arg;

namespace {

// Accepts exactly 24 hex digits in either case. The ranges are spelled out, so the answer does not
// depend on the locale.
bool is_cache_key_folder(const std::string& name) {
  return name.size() == 24 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The grant comes before the record is returned, so the web view can load the preview as soon as
// it knows the path. A refused grant fails the whole read, while a job without a usable proxy is
// returned as usual.
Result<sh::VideoEditorIngestJobRecord> get_ingest_job(const std::string& job_id) {
  NUVRA_TRY_LET(sh::VideoEditorIngestJobRecord job, sh::read_ingest_job(job_id));
  NUVRA_TRY(allow_ingest_proxy_preview(job));
  return job;
}

// Shared by the plain start command and the prioritized one below, so both start a job in the same
// way.
Result<sh::VideoEditorIngestJobRecord> start_ingest_job(
    const vr::VideoEditorIngestLocalMediaInput& input) {
  return sh::start_ingest_job(input);
}

std::vector<sh::VideoEditorIngestJobRecord> list_ingest_jobs() { return sh::list_ingest_jobs(); }

// The registry decides first: an unknown id fails here before any process is touched. For a known
// job the record is settled, and then the processes held under its id are told to stop. A job that
// had already finished takes the same path and is returned as it stands.
Result<sh::VideoEditorIngestJobRecord> cancel_ingest_job(const std::string& job_id) {
  std::optional<sh::VideoEditorIngestJobRecord> job = sh::cancel_ingest_job(job_id);
  if (!job) return fail("Video editor ingest job not found: {}", job_id);
  stop_ingest_job_processes(job_id);
  return std::move(*job);
}

}  // namespace

std::optional<fs::path> resolve_proxy_preview_file(const fs::path& root, const fs::path& proxy) {
  if (proxy.empty()) return std::nullopt;
  std::error_code ec;
  // canonical resolves links and ".." and fails for a path that does not exist, so both sides are
  // compared as real locations and a missing root or proxy ends with no file.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path canonical_proxy = fs::canonical(proxy, ec);
  if (ec) return std::nullopt;
  if (!path_is_under(canonical_root, canonical_proxy)) return std::nullopt;
  std::vector<std::string> parts;
  // Below the root, "<key>/<key>/proxy.mp4" splits into three parts, while "<key>/proxy.mp4" gives
  // two and is turned down by the count.
  for (const fs::path& part : canonical_proxy.lexically_relative(canonical_root)) {
    parts.push_back(part.string());
  }
  // The count has to be tested first, because the checks after it index the parts.
  if (parts.size() != 3 || !is_cache_key_folder(parts[0]) || !is_cache_key_folder(parts[1]) ||
      parts[2] != "proxy.mp4") {
    return std::nullopt;
  }
  // Hands back the resolved path and not the caller's spelling, so a grant names the file itself.
  return canonical_proxy;
}

Status allow_proxy_preview_file(const fs::path& root, const fs::path& proxy) {
  const std::optional<fs::path> file = resolve_proxy_preview_file(root, proxy);
  if (file && !invoke::grant_asset_file(*file)) {
    return fail(std::string("video_proxy_preview_scope_failed"));
  }
  return {};
}

Status allow_ingest_proxy_preview(const sh::VideoEditorIngestJobRecord& job) {
  // The order matters: the result is looked into only once it is known to be present. A job that
  // is still running, failed or has no proxy passes without a grant.
  if (job.status != "succeeded" || !job.result || !job.result->proxy) return {};
  return allow_proxy_preview_file(cache::video_ingest_derivatives_root(), fs::path(job.result->proxy->path));
}

Status register_ingest_commands(invoke::CommandTable& table) {
  // Installed ahead of the commands, so a job started through the table finds its runner in place.
  install_video_ingest_runner();
  // Runs the ingest within the call and answers with its result, where the start commands answer
  // with a job record to follow up.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_ingest_local_media", "video_editor_ingest_local_media",
      [](const vr::VideoEditorIngestLocalMediaInput& input) { return run_video_ingest(input); },
      json_arg<vr::VideoEditorIngestLocalMediaInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "video_editor_start_ingest_job",
                                         "video_editor_start_ingest_job", &start_ingest_job,
                                         json_arg<vr::VideoEditorIngestLocalMediaInput>("input")));
  // Every job runs on a worker of its own at once, so the priority orders nothing.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_start_prioritized_ingest_job",
      "video_editor_start_prioritized_ingest_job",
      [](const vr::VideoEditorIngestLocalMediaInput& input, const std::optional<bj::value>&) {
        return start_ingest_job(input);
      },
      json_arg<vr::VideoEditorIngestLocalMediaInput>("input"),
      json_arg<std::optional<bj::value>>("priority")));
  NUVRA_TRY(invoke::add_blocking_command(table, "video_editor_list_ingest_jobs",
                                         "video_editor_list_ingest_jobs", &list_ingest_jobs));
  // The second name differs from the command's own here, unlike in the other registrations.
  NUVRA_TRY(invoke::add_blocking_command(table, "video_editor_get_ingest_job",
                                         "video_editor_get_ingest_job_with_preview",
                                         &get_ingest_job, json_arg<std::string>("jobId")));
  return invoke::add_blocking_command(table, "video_editor_cancel_ingest_job",
                                      "video_editor_cancel_ingest_job", &cancel_ingest_job,
                                      json_arg<std::string>("jobId"));
}

invoke::CommandFamily ingest_command_family() {
  return {"video editor ingest", &register_ingest_commands, {}};
}

}  // namespace nuvra::commands::video_editor
