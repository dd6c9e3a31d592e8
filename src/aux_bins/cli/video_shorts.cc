// Shorts requests: every check runs before anything would start, and the dry run shows exactly
// what the two jobs would be given.
#include "aux_bins/cli/video_shorts.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "aux_bins/cli/video_shorts_framing.h"
#include "aux_bins/cli/video_shorts_plan.h"
#include "aux_bins/cli/video_shorts_render.h"
#include "commands/capability_runtime/video_auto_edit/plan_jobs.h"
#include "domain/company/company_service.h"
#include "domain/company/default_workspace.h"
#include "domain/company/project_service.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "utils/blocking.h"
#include "utils/json_helpers.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace sh = domain::shared_helpers;
namespace ae = commands::capability_runtime::video_auto_edit;
namespace co = domain::company;

namespace {

// Turns a video source and a prompt into a plan for short clips and the files that go with it.
// run_video_command hands the other variants to their handlers, validates the input, builds both
// requests and either reports a dry run or calls run_shorts_jobs. That function runs the ingest
// job, feeds its result into a new plan request, runs the plan job and writes the outputs. The
// order is fixed, because the plan needs the ingest result and the files need both. Failures on
// this path return the value of report_cli_error as the exit code.
std::string source_title(std::string_view source);

// Used for both waits, but each wait starts its own clock: a limit of 600 seconds allows 600 for
// the ingest and another 600 for the plan.
struct WaitSettings {
  std::chrono::milliseconds poll;
  std::uint64_t timeout_seconds;
};

// Gives null for a null value, a value that is not an object, or a missing key, so calls can be
// nested to walk down a path without checks between them. The pointer leads into the given tree
// and is good only while that tree lives unchanged.
const bj::value* member(const bj::value* v, std::string_view key) {
  const bj::object* o = v ? v->if_object() : nullptr;
  return o ? o->if_contains(key) : nullptr;
}

// Polls one job until its status is terminal, printing each new stage once. The succeeded job,
// or the message the command ends with: the reader's, the time-out, or how the job ended.
template <class Record, class Read>
Result<Record> wait_for_job(const OutputContext& ctx, std::string_view kind,
                            const std::string& job_id, const WaitSettings& wait,
                            std::string_view label, Read read) {
  // The steady clock keeps the time-out unaffected by changes to the system time.
  const auto began = std::chrono::steady_clock::now();
  std::string last_stage;
  while (true) {
    Result<Record> job = read(job_id);
    // A failed read ends the wait at once; it is not tried again at the next poll.
    if (!job) return job;
    // Only a change of stage prints, so progress within one stage stays silent, and so does an
    // empty first stage.
    if (job->stage != last_stage) {
      print_job_progress(ctx, kind, job_id, job->stage, job->progress_percent);
      last_stage = job->stage;
    }
    // Checked before the time-out, so a job that finished during the last sleep still counts, even
    // if the limit has passed meanwhile.
    if (sh::is_terminal_job_status(job->status)) {
      if (job->status == "succeeded") return job;
      // The job's own text is passed as an argument, not as the format, so braces in it are
      // printed as they are.
      if (job->error) return fail("{}", *job->error);
      return fail("{} ended with status {}.", label, job->status);
    }
    // Looked at once per poll, so the wait can exceed the limit by about one poll interval.
    // Nothing here stops the job; its id is in the message so that it can still be identified.
    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(wait.timeout_seconds)) {
      return fail("{} timed out after {} seconds: {}", label, wait.timeout_seconds, job_id);
    }
    std::this_thread::sleep_for(wait.poll);
  }
}

// The ingest result's view of the media for the planner: where it lies now, how long it runs
// and whether a render must find sound in it.
bj::value build_ingested_asset(std::string_view source, std::string_view type,
                               const bj::value& result, const sh::VideoEditorIngestJobRecord& job) {
  // A blank string counts as missing, so the fallbacks below apply to it as well.
  auto text_at = [&](const bj::value* v) -> std::optional<std::string> {
    if (v == nullptr || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
    return std::string(v->as_string());
  };
  // The media location is taken from sourcePath, then from resolvedMedia.path, and last from the
  // source as the user gave it.
  std::optional<std::string> media = text_at(member(&result, "sourcePath"));
  if (!media) media = text_at(member(member(&result, "resolvedMedia"), "path"));
  const bj::value* duration = member(&result, "durationSeconds");
  const bj::value* width = member(&result, "width");
  const bj::value* height = member(&result, "height");
  const std::optional<std::string> render_audio = text_at(member(&result, "renderAudioPath"));
  // Sound is expected unless a local file gives no sign of it: no render audio path, no audio
  // stream count above zero and no transcript segments. With audioStreams 0 but three segments it
  // stays true; with 0 and an empty list it becomes false. For remote sources it stays true
  // whatever the result says.
  bool audio_expected = true;
  if (!render_audio && type == "local-file") {
    const bj::value* streams = member(&result, "audioStreams");
    const bool no_audio =
        streams == nullptr || !streams->is_number() || streams->to_number<double>() == 0;
    const bj::value* segments = member(member(&result, "transcript"), "segments");
    const bool no_segments =
        segments == nullptr || !segments->is_array() || segments->as_array().empty();
    audio_expected = !(no_audio && no_segments);
  }
  const std::string title = source_title(source);
  const bool local = type == "local-file";
  // The id is formed as in build_shorts_source_asset, so the same source has the same id in a dry
  // run and in a real one. Seconds become whole milliseconds (12.3456 gives 12346); a duration
  // that is missing or not finite becomes null, since it has no meaningful rounding.
  return bj::object{
      {"id", std::string(type) + ":" + form_encode(source)},
      {"kind", "video"},
      {"source", type},
      {"uri", media.value_or(std::string(source))},
      {"mimeType", "video/mp4"},
      {"durationMs",
       duration && duration->is_number() && std::isfinite(duration->to_number<double>())
           ? bj::value(std::llround(duration->to_number<double>() * 1000))
           : bj::value(nullptr)},
      {"width", width && width->is_number() ? *width : bj::value(nullptr)},
      {"height", height && height->is_number() ? *height : bj::value(nullptr)},
      {"metadata",
       bj::object{{"title", title},
                  {"filename", title},
                  {"sourceUrl", local ? bj::value(nullptr) : bj::value(source)},
                  {"sourceType", type},
                  {"renderAudioPath", render_audio ? bj::value(*render_audio) : bj::value(nullptr)},
                  {"audioExpected", audio_expected},
                  {"importedAt", now_rfc3339()},
                  {"ingest", result},
                  {"ingestJob", to_json_value(job)}}}};
}

// The file-name part of a path, or a URL's last path segment, else its host, else the text.
std::string source_title(std::string_view source) {
  auto url = boost::urls::parse_uri(source);
  // A Windows path such as C:/clips/a.mp4 can parse as a URI with the scheme C, but it has no
  // authority, so it goes on to the file-name branch.
  if (url && url->has_authority() && !url->host().empty()) {
    std::string path(url->path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    const std::string last =
        path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (!trim(last).empty()) return last;
    return std::string(url->host());
  }
  // A path that ends in a separator has an empty file name, and then the whole text serves as the
  // title.
  const std::string name = fs::path(std::string(source)).filename().string();
  return name.empty() ? std::string(source) : name;
}

int shorts_error(const OutputContext& ctx, std::string_view code, std::string_view message,
                 std::optional<std::string_view> hint = std::nullopt,
                 std::optional<std::string_view> example = std::nullopt) {
  return report_cli_error(ctx, code, message, hint, example);
}

}  // namespace

std::string classify_video_source(std::string_view source) {
  source = trim(source);
  auto url = boost::urls::parse_uri(source);
  if (url && url->has_authority() && !url->host().empty()) {
    std::string host = ascii_lowercase(url->host());
    if (host.starts_with("www.")) host.erase(0, 4);
    if (host == "youtu.be" || host == "youtube.com" || host == "m.youtube.com") return "youtube";
    const std::string scheme = ascii_lowercase(url->scheme());
    // Other schemes, and text without a scheme such as youtu.be/ID, fall through to local-file.
    // That result means only that no remote form was recognized; the file is not looked up here.
    if (scheme == "http" || scheme == "https") return "remote-url";
  }
  return "local-file";
}

// Adds the numeric options to the prompt as Chinese sentences, so the planner gets them in words
// as well as in the request's fields. A count of 5 adds 请输出 5 条短视频。 to the text.
std::string shorts_effective_prompt(const VideoCommand& a) {
  std::string prompt(trim(a.prompt));
  if (a.count) prompt += " 请输出 " + std::to_string(*a.count) + " 条短视频。";
  if (a.duration_seconds)
    prompt += " 每条目标时长约 " + std::to_string(*a.duration_seconds) + " 秒。";
  if (a.min_duration_seconds || a.max_duration_seconds) {
    // The upper end falls back from the maximum to the target duration and then to 60, and a
    // missing minimum is 0. A minimum of 20 alone reads 20-60; with a target of 45 it reads 20-45.
    // A target alone adds no range.
    const std::uint32_t max = a.max_duration_seconds.value_or(a.duration_seconds.value_or(60));
    prompt += " 单条时长范围：" + std::to_string(a.min_duration_seconds.value_or(0)) + "-" +
              std::to_string(max) + " 秒。";
  }
  return prompt;
}

bj::value build_shorts_ingest_request(const VideoCommand& a, std::string_view source,
                                      std::string_view type) {
  const bool local = type == "local-file";
  bj::object r;
  // These keys are present as null instead of being left out. run_shorts_jobs later fills in
  // projectId, so a dry run shows it as null.
  for (const char* key :
       {"projectId", "assetId", "sourceArtifactId", "sourceRunId", "projectFrameRate"}) {
    r[key] = nullptr;
  }
  // Exactly one of path and sourceUrl is set, according to the type; the other is null.
  r["path"] = local ? bj::value(source) : bj::value(nullptr);
  r["sourceType"] = type;
  r["sourceUrl"] = local ? bj::value(nullptr) : bj::value(source);
  r["posterTimeSeconds"] = 0.75;
  r["generateProxy"] = false;
  r["generateFilmstrip"] = !a.metadata_only;
  r["generateWaveform"] = !a.metadata_only;
  r["generateTranscript"] = true;
  r["transcriptLanguage"] = text_or_null(a.language);
  r["speechRuntime"] = "auto";
  r["allowDownloadCache"] = a.allow_download_cache;
  // A remote source is only analysed unless the download cache is allowed; a local file has no
  // such limit.
  r["analysisOnly"] = local ? false : !a.allow_download_cache;
  // A local file counts as confirmed, while a remote one carries the user's own flag, which can be
  // false when only metadata is wanted.
  r["userConfirmedProcessable"] = local ? true : a.confirm_rights;
  r["force"] = false;
  return r;
}

// Describes the source before any ingest, so it has no duration, size or ingest data, and its uri
// is the source itself. Only the request for the dry run is built from it; a real run uses
// build_ingested_asset.
bj::value build_shorts_source_asset(const VideoCommand& a, std::string_view source,
                                    std::string_view type) {
  const bool local = type == "local-file";
  const std::string title = source_title(source);
  return bj::object{
      {"id", std::string(type) + ":" + form_encode(source)},
      {"kind", "video"},
      {"source", type},
      {"uri", source},
      {"mimeType", "video/mp4"},
      {"metadata", bj::object{{"title", title},
                              {"filename", title},
                              {"sourceType", type},
                              {"sourceUrl", local ? bj::value(nullptr) : bj::value(source)},
                              {"targetPlatform", a.platform},
                              {"aspectRatio", a.aspect},
                              {"audioExpected", !local}}}};
}

bj::value build_shorts_plan_request(const VideoCommand& a, bj::value asset) {
  // Options the user did not give are left out of this object, while the request below shows a
  // missing count or audience as null.
  bj::object constraints{{"aspectRatio", a.aspect}};
  if (a.min_duration_seconds) constraints["minDurationSeconds"] = *a.min_duration_seconds;
  if (a.max_duration_seconds || a.duration_seconds) {
    constraints["maxDurationSeconds"] = a.max_duration_seconds.value_or(*a.duration_seconds);
  }
  if (a.count) constraints["deliverableCount"] = *a.count;
  return bj::object{
      {"schemaVersion", "nuvra.video.shorts.request.v1"},
      {"prompt", shorts_effective_prompt(a)},
      {"assets", bj::array{std::move(asset)}},
      {"targetPlatform", a.platform},
      {"stylePreset", a.style},
      {"audience", text_or_null(a.audience)},
      {"targetDurationSeconds", a.duration_seconds.value_or(60)},
      {"requestedOutputCount", a.count ? bj::value(*a.count) : bj::value(nullptr)},
      {"aspectRatio", a.aspect},
      {"constraints", std::move(constraints)},
      {"sourceNotes",
       "Created by nuvra video shorts CLI; ingest metadata is attached to each asset."}};
}

namespace {

// Decides both the folder and the name of the shared project. With another text the next run would
// look in a different folder and no longer find the project made before.
constexpr std::string_view kShortsProjectName = "Video Shorts";

// An ingest needs a project: the runs share one of their own, a managed project in the work
// root's projects folder, made by the first run and found again by its folder.
Result<std::string> video_shorts_project() {
  NUVRA_TRY_LET(co::LocalTenantContext tenant, co::resolve_local_tenant_context());
  std::error_code ec;
  const fs::path folder = co::default_project_workspace_dir(kShortsProjectName);
  // The folder must exist before canonical can resolve it. An existing folder is no error, so
  // later runs pass through here unchanged.
  fs::create_directories(folder, ec);
  if (ec) return fail("Create {} failed: {}", folder.string(), ec.message());
  // The resolved path is used both for the lookup and as the new project's root, so a link in the
  // path does not lead to a second project.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail("Resolve {} failed: {}", folder.string(), ec.message());
  NUVRA_TRY_LET(std::vector<co::Project> owners,
                co::list_project_root_owners(tenant.tenant_id, root.string()));
  for (const co::Project& owner : owners) {
    // Archived owners are passed over; if no other owner is left, a new project is created on the
    // same folder.
    if (!owner.archived_at) return owner.id;
  }
  // Reached only when a project has to be created, so a run that finds one does not touch the
  // company.
  NUVRA_TRY_LET(co::Company company,
                co::ensure_default_company(tenant.tenant_id, tenant.owner_user_id));
  co::OpcProjectCreateInput input;
  input.company_id = company.id;
  input.workspace_root = root.string();
  input.workspace_mode = "managed";
  input.name = std::string(kShortsProjectName);
  input.summary = "Sources ingested by nuvra video shorts.";
  NUVRA_TRY_LET(co::Project created, co::create_project(input));
  return created.id;
}

// Ingest, plan, files and review, each step ending the command with its own code.
int run_shorts_jobs(const VideoCommand& a, const OutputContext& ctx, const std::string& source,
                    const std::string& type, bj::value ingest_request) {
  const fs::path out(a.out.value_or("nuvra-shorts"));
  // Raises small values to a floor: a poll of 0 or 100 ms becomes 250, which prevents a busy loop,
  // and a time-out of 0 becomes 1 second.
  const WaitSettings wait{std::chrono::milliseconds(std::max<std::uint64_t>(a.poll_ms, 250)),
                          std::max<std::uint64_t>(a.timeout_seconds, 1)};
  // With JSON output nothing is printed here, because standard output must hold a single document.
  if (!ctx.json) {
    print_section_title(*ctx.out, "Video Shorts", ctx.color);
    *ctx.out << "\n";
    print_key_value(*ctx.out, "source", sanitize_terminal_text(source), ctx.color);
    print_key_value(*ctx.out, "platform", sanitize_terminal_text(a.platform), ctx.color);
    print_key_value(*ctx.out, "out", sanitize_terminal_text(out.string()), ctx.color);
    *ctx.out << "\n" << std::flush;
  }

  // A project that cannot be found or made is reported under the ingest start code, as the ingest
  // cannot begin without it.
  auto project = run_blocking_wait("video_shorts_project", [] { return video_shorts_project(); });
  if (!project) {
    return report_cli_error(ctx, "video_shorts.ingest_start_failed", project.error().text());
  }
  // The one change to the request built in run_video_command; it has to come before the job is
  // started.
  ingest_request.as_object()["projectId"] = *project;
  auto ingest_started = run_blocking_wait("video_editor_start_ingest_job",
                                          [&] { return sh::start_ingest_job(ingest_request); });
  if (!ingest_started) {
    return report_cli_error(ctx, "video_shorts.ingest_start_failed", ingest_started.error().text());
  }
  auto ingest_job = wait_for_job<sh::VideoEditorIngestJobRecord>(
      ctx, "ingest", ingest_started->job_id, wait, "Video ingest job",
      [](const std::string& id) { return sh::read_ingest_job(id); });
  if (!ingest_job) {
    return report_cli_error(ctx, "video_shorts.ingest_failed", ingest_job.error().text());
  }
  // Success does not guarantee a result, and the dereference below needs one.
  if (!ingest_job->result) {
    return report_cli_error(ctx, "video_shorts.ingest_missing_result",
                            "Video ingest job succeeded but did not return a result.");
  }
  // Held to the end of the function, because the transcript for the outputs is read from it after
  // the plan job has ended.
  const bj::value ingest_result = to_json_value(*ingest_job->result);

  // Built anew from the ingested asset, so the planner gets the media's actual location, duration
  // and size, which the dry run's request lacks.
  bj::value plan_request =
      build_shorts_plan_request(a, build_ingested_asset(source, type, ingest_result, *ingest_job));
  auto plan_started = run_blocking_wait("start_video_auto_edit_plan_job", [&] {
    return ae::create_auto_edit_plan_job(std::move(plan_request));
  });
  if (!plan_started) {
    return report_cli_error(ctx, "video_shorts.plan_start_failed", plan_started.error().text());
  }
  auto plan_job = wait_for_job<ae::VideoAutoEditPlanJobRecord>(
      ctx, "plan", plan_started->job_id, wait, "video.auto_edit.plan job",
      [](const std::string& id) -> Result<ae::VideoAutoEditPlanJobRecord> {
        // An empty answer means an unknown job id. It is turned into an error here so that
        // wait_for_job stops instead of polling on.
        if (auto job = ae::read_auto_edit_plan_job(id)) return std::move(*job);
        return fail("Video auto edit plan job not found: {}", id);
      });
  if (!plan_job) {
    return report_cli_error(ctx, "video_shorts.plan_failed", plan_job.error().text());
  }
  if (!plan_job->result) {
    return report_cli_error(ctx, "video_shorts.plan_missing_result",
                            "video.auto_edit.plan job succeeded but did not return a plan result.");
  }

  const bj::value* transcript = member(&ingest_result, "transcript");
  // A missing transcript is passed on as null and does not stop the run.
  const ShortsRunOutputs outputs{transcript ? *transcript : bj::value(nullptr),
                                 to_json_value(*ingest_job), to_json_value(*plan_job),
                                 to_json_value(*plan_job->result)};
  auto written = run_blocking_wait("write_video_shorts_outputs", [&] {
    return write_video_shorts_outputs(out, source, type, shorts_effective_prompt(a), outputs);
  });
  if (!written) {
    return report_cli_error(ctx, "video_shorts.write_failed", written.error().text());
  }
  // A reference into the written value, not a copy, so fields added below also appear in the JSON
  // printed from it.
  bj::object& manifest = written->as_object();
  // For the text rows only: a missing or non-text field gives an empty string, and the rest is
  // sanitized for the terminal. The JSON output does not go through it.
  auto manifest_text = [&](std::string_view key) -> std::string {
    const bj::value* v = manifest.if_contains(key);
    return v && v->is_string() ? sanitize_terminal_text(v->as_string()) : std::string();
  };

  // Done before any final output so that the review fields can be part of it. If opening fails the
  // command ends in an error, although the output files have already been written.
  if (a.open_review) {
    const bj::value* path = manifest.if_contains("manifestPath");
    // Prefers the path the writer reported and otherwise assumes manifest.json in the output
    // folder.
    const fs::path review_path = path && path->is_string()
                                     ? fs::path(std::string(path->as_string()))
                                     : out / "manifest.json";
    auto url = open_video_shorts_review(review_path, false);
    if (!url) {
      return report_cli_error(ctx, "video_shorts.open_review_failed", url.error().text());
    }
    manifest["reviewUrl"] = *url;
    manifest["reviewOpened"] = true;
  }

  if (ctx.json) {
    *ctx.out << pretty_json_line(*written) << std::flush;
    return 0;
  }
  const bj::value* count = manifest.if_contains("deliverableCount");
  std::uint64_t deliverables = 0;
  // Boost.JSON can hold a whole number as signed or unsigned, so both are read. A negative,
  // missing or other value leaves the count at 0.
  if (count && count->is_uint64()) deliverables = count->as_uint64();
  if (count && count->is_int64() && count->as_int64() >= 0) {
    deliverables = static_cast<std::uint64_t>(count->as_int64());
  }
  *ctx.out << "\n";
  print_section_title(*ctx.out, "Completed", ctx.color);
  *ctx.out << "\n";
  print_key_value(*ctx.out, "plan", manifest_text("planPath"), ctx.color);
  print_key_value(*ctx.out, "transcript", manifest_text("transcriptPath"), ctx.color);
  print_key_value(*ctx.out, "manifest", manifest_text("manifestPath"), ctx.color);
  print_key_value(*ctx.out, "reviewHtml", manifest_text("reviewHtmlPath"), ctx.color);
  print_key_value(*ctx.out, "onlineDemo", kShortsOnlineDemoUrl, ctx.color);
  *ctx.out << "Tip: The online demo uses an official fixture only. Use Desktop or CLI for real "
              "URLs.\n";
  print_key_value(*ctx.out, "deliverables", std::to_string(deliverables), ctx.color);
  if (manifest.contains("reviewUrl")) {
    print_key_value(*ctx.out, "reviewUrl", manifest_text("reviewUrl"), ctx.color);
  }
  ctx.out->flush();
  return 0;
}

}  // namespace

int run_video_command(const VideoCommand& a, const OutputContext& ctx) {
  if (a.variant == VideoCommand::Variant::kRenderShorts) return run_video_shorts_render(a, ctx);
  if (a.variant == VideoCommand::Variant::kOpenReview) {
    // With print_url the address is only printed and opened is reported as false; otherwise the
    // review is opened.
    auto url = open_video_shorts_review(a.path, a.print_url);
    if (!url) return report_cli_error(ctx, "video_shorts.open_review_failed", url.error().text());
    if (ctx.json) {
      *ctx.out << pretty_json_line(
                      bj::object{{"ok", true}, {"reviewUrl", *url}, {"opened", !a.print_url}})
               << std::flush;
    } else {
      *ctx.out << (a.print_url ? *url : std::string("Opened Nuvra Desktop Plan Review.")) << "\n"
               << std::flush;
    }
    return 0;
  }
  if (a.variant == VideoCommand::Variant::kRebuildFramingGraph) {
    return rebuild_shorts_framing_graph(a, ctx);
  }
  // Trimmed once here, so classification, titles, ids and requests all work from the same text.
  const std::string source(trim(a.source));
  if (source.empty()) {
    return shorts_error(ctx, "video_shorts.invalid_source", "Video source is required.",
                        "Pass a local video file path or a remote video URL.",
                        "nuvra video shorts ./interview.mp4 --prompt \"剪成 5 条短视频\"");
  }
  if (trim(a.prompt).empty()) {
    return shorts_error(
        ctx, "video_shorts.invalid_prompt", "Prompt is required.",
        "Describe the target shorts, count, duration, and editorial angle.",
        "nuvra video shorts ./interview.mp4 --prompt \"剪成 5 条每条 1 分钟的爆点短视频\"");
  }
  const std::string type = classify_video_source(source);
  // Either flag lets a remote source through. With metadata_only alone the ingest request still
  // says that processing is not confirmed.
  if (type != "local-file" && !a.confirm_rights && !a.metadata_only) {
    return shorts_error(
        ctx, "video_shorts.rights_confirmation_required",
        "Remote video processing requires --confirm-rights or --metadata-only.",
        "Nuvra can resolve metadata without confirmation, but sampling, ASR, caching, or export "
        "need an explicit rights confirmation.",
        "nuvra video shorts \"https://youtu.be/VIDEO_ID\" --prompt \"剪成 5 条短视频\" "
        "--confirm-rights");
  }
  const bj::value ingest = build_shorts_ingest_request(a, source, type);
  // Serves only the dry run; of the two requests, a real run passes on just the ingest one.
  const bj::value plan = build_shorts_plan_request(a, build_shorts_source_asset(a, source, type));
  // Returns before a project, folder or job is created; the output paths are only put together as
  // text. Without JSON the requests themselves are not shown, just that they are valid.
  if (a.dry_run) {
    const fs::path out(a.out.value_or("nuvra-shorts"));
    bj::value result =
        bj::object{{"ok", true},
                   {"dryRun", true},
                   {"sourceType", type},
                   {"ingestRequest", ingest},
                   {"planRequest", plan},
                   {"outputs", bj::object{{"directory", out.string()},
                                          {"planPath", (out / "plan.json").string()},
                                          {"transcriptPath", (out / "transcript.json").string()},
                                          {"manifestPath", (out / "manifest.json").string()},
                                          {"onlineDemoUrl", kShortsOnlineDemoUrl}}}};
    if (ctx.json) {
      *ctx.out << pretty_json_line(result) << std::flush;
    } else {
      *ctx.out << "Video shorts dry-run request is valid.\n" << std::flush;
    }
    return 0;
  }
  // The code is kept rather than returned at once, so the wait for the workers also follows a run
  // that failed or timed out.
  const int code = run_shorts_jobs(a, ctx, source, type, ingest);
  // The plan job's worker has ended, or is on its way out once its planner call is done: it is
  // joined before the command returns, as the desktop joins it at its exit. One still in a call
  // after the wait is left to the process's end; its job reads as interrupted at the next start.
  ae::end_auto_edit_plan_workers(std::chrono::seconds(10));
  return code;
}

}  // namespace nuvra::aux_bins::cli
