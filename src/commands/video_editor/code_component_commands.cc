// The code component commands.
#include "commands/video_editor/code_component_commands.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/video_editor/code_component_frames.h"
#include "domain/company/writable_project.h"
#include "domain/connectors/adapters/browser_automation/headless_runtime.h"
#include "domain/live_artifacts/page_libraries.h"
#include "domain/video_editor/project_store/project_store.h"
#include "invoke/asset_scope_grants.h"
#include "invoke/handler_frame.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage/read_only_guard.h"
#include "tool_launch/extended_path.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/text.h"

#ifndef NUVRA_SOURCE_DIR
// With this fallback the path has no parent, so render_code_components stops with its "renderer
// root is missing" error.
#define NUVRA_SOURCE_DIR "."
#endif

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ba = domain::connectors::adapters::browser_automation;
namespace store = domain::video_editor::project_store;

namespace {

// Runs Node scripts as child processes and turns what they print into assets the app may load. The
// main path checks the project's revision, validates the plan and its sources, stages them in a
// private folder, renders, and moves the result into a folder named by the request's digest. A
// frame set that is already there skips the rendering. Both ways end by granting access to the
// manifest and its frames. A separate path renders from a manifest on disk with a script in the
// source tree. The preparing functions supply Node, the script and the browser.
constexpr auto kRendererLimit = std::chrono::seconds(310);
constexpr auto kDevelopmentRendererLimit = std::chrono::seconds(180);

// Most errors here are fixed codes kept as the error's text, which is also how callers in this
// file recognise the ones they translate.
Error code(std::string_view text) { return Error(std::string(text)); }

// Answers null both for a missing key and for a value that is no object, so callers need a single
// check. The pointer refers into `v` and lasts no longer than it does.
const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::string random_suffix() {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) out += kChars[pick(device)];
  return out;
}

// The staging folder goes with the command, whatever its outcome.
struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    // The path stays empty until the folder has been created, so a failed creation removes
    // nothing.
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Tries up to 64 random names. The folder is made inside the project so that the later rename
// stays on one file system, where it can move the frames in one step.
Result<fs::path> create_staging_folder(const fs::path& video_project_folder) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const fs::path candidate = video_project_folder / (".component-render-" + random_suffix());
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec) break;  // an existing name only reports false
  }
  return std::unexpected(code("video_rvml_component_staging_failed"));
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check brings out errors that only show when the last bytes are flushed.
  out.close();
  return static_cast<bool>(out);
}

// The last step for both fresh and reused frame sets. The asset is answered only once its files
// have been granted, so a caller never gets one that the app may not load.
Result<bj::value> publish_code_component_preview(const fs::path& workspace_root,
                                                 const fs::path& video_project_folder,
                                                 const fs::path& frame_set_folder,
                                                 const bj::value& request) {
  NUVRA_TRY_LET(bj::value asset,
                build_code_component_frame_asset(video_project_folder, frame_set_folder, request));
  NUVRA_TRY(allow_code_component_preview_scope(workspace_root, video_project_folder, {asset}));
  return asset;
}

// Follows symbolic links and fails for a path that does not exist; the scope checks below compare
// only paths treated this way.
Result<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return fail("{}", ec.message());
  return out;
}

}  // namespace

// Pairs each file's place in the renderer folder with its embedded text. The two names differ on
// purpose: what is carried under "three/" is laid out under "vendor/".
std::vector<SceneRendererFile> scene_renderer_file_set() {
  const std::string_view gsap = domain::live_artifacts::embedded_gsap_core_script();
  const auto carried = [](std::string_view name) {
    // A name that isn't carried gives empty content, and its entry stays in the set.
    return scene_renderer_carried_text(name).value_or(std::string_view());
  };
  std::vector<SceneRendererFile> set = {
      {"video_scene_renderer.mjs", carried("video_scene_renderer.mjs")},
      {"video_scene_webkit.mjs", carried("video_scene_webkit.mjs")},
      {"vendor/three.module.js", carried("three/three.module.js")},
      {"vendor/three.core.js", carried("three/three.core.js")},
      {"vendor/LICENSE.three", carried("three/LICENSE")},
      {"vendor/gsap.js", gsap},
      {"vendor/nuvra-mechanisms.js", carried("nuvra-mechanisms.js")},
      {"vendor/nuvra-objects.js", carried("nuvra-objects.js")},
      {"vendor/nuvra-figures.js", carried("nuvra-figures.js")},
      {"vendor/nuvra-motion.js", carried("nuvra-motion.js")},
  };
  // The add-ons keep their sub-folders, so relative imports between them still resolve.
  for (std::string_view addon :
       {"postprocessing/Pass.js", "postprocessing/MaskPass.js", "postprocessing/EffectComposer.js",
        "postprocessing/RenderPass.js", "postprocessing/ShaderPass.js", "postprocessing/OutputPass.js",
        "postprocessing/UnrealBloomPass.js", "postprocessing/BokehPass.js", "postprocessing/FXAAPass.js",
        "postprocessing/GTAOPass.js", "postprocessing/OutlinePass.js", "shaders/CopyShader.js",
        "shaders/OutputShader.js", "shaders/LuminosityHighPassShader.js", "shaders/BokehShader.js",
        "shaders/FXAAShader.js", "shaders/GTAOShader.js", "shaders/PoissonDenoiseShader.js",
        "shaders/VignetteShader.js", "geometries/RoundedBoxGeometry.js", "lines/LineSegmentsGeometry.js",
        "lines/LineGeometry.js", "lines/LineMaterial.js", "lines/LineSegments2.js", "lines/Line2.js",
        "math/ImprovedNoise.js", "math/SimplexNoise.js", "environments/RoomEnvironment.js",
        "utils/BufferGeometryUtils.js"}) {
    set.push_back({"vendor/addons/" + std::string(addon), carried("three/addons/" + std::string(addon))});
  }
  return set;
}

fs::path scene_renderer_dir() { return storage_plane::data_dir() / "runtime" / "video-scene-renderer"; }

Result<fs::path> prepare_scene_renderer_folder(const fs::path& root, const fs::path& browser_runtime_dir) {
  std::vector<ba::HelperFile> files;
  for (auto& file : scene_renderer_file_set()) files.push_back({std::move(file.relative), file.content});
  auto folder = ba::prepare_headless_browser_helper_dir(root, browser_runtime_dir, files);
  if (!folder) {
    // Turns the shared helper's error into this feature's own code; other errors pass through
    // unchanged.
    if (folder.error().text() == "browser_headless_playwright_package_missing") {
      return std::unexpected(code("video_code_component_browser_runtime_missing"));
    }
    return std::unexpected(folder.error());
  }
  return fs::path(strip_verbatim_path_prefix(folder->string())) / "video_scene_renderer.mjs";
}

Result<SceneRendererRuntime> video_scene_renderer_prepare() {
  // Node is checked first, so a machine without it gets that error before any file is written.
  auto node = ba::headless_browser_node_check();
  if (!node) return std::unexpected(code("video_code_component_node_unavailable"));
  NUVRA_TRY_LET(fs::path script,
                prepare_scene_renderer_folder(scene_renderer_dir(), ba::headless_browser_runtime_dir()));
  // This platform has no WebKit helper.
  return SceneRendererRuntime{*node, script, std::nullopt};
}

Status video_scene_browser_install() {
  auto node = ba::headless_browser_node_check();
  if (!node) return std::unexpected(code("video_code_component_node_unavailable"));
  auto cli = ba::managed_playwright_cli(ba::headless_browser_runtime_dir());
  if (!cli) return std::unexpected(code("video_code_component_browser_runtime_missing"));
  platform::SpawnRequest request;
  request.program = node->string();
  request.args = {cli->string(), "install", "chromium"};
  // The installer gets the PATH of the user's shell, which can be wider than the one the app was
  // started with.
  request.env["PATH"] = tool_launch::get_shell_extended_path();
  // No time limit is given, unlike for the renders, because a browser download can take long on a
  // slow connection.
  auto run = platform::run_captured(request, std::nullopt);
  if (!run || !run->status.success()) {
    return std::unexpected(code("video_code_component_browser_install_failed"));
  }
  return {};
}

Status allow_code_component_preview_scope(const fs::path& workspace_root,
                                          const fs::path& video_project_folder,
                                          const std::vector<bj::value>& assets) {
  const auto refused = [] { return std::unexpected(code("video_component_preview_scope_failed")); };
  auto video_root = resolved(workspace_root / "Video");
  auto project = resolved(video_project_folder);
  // The project must lie directly in the workspace's Video folder. Both sides are resolved first,
  // so a link leading elsewhere does not pass.
  if (!video_root || !project || project->parent_path() != *video_root) return refused();
  for (const bj::value& asset : assets) {
    boost::system::error_code pec;
    const bj::value* uri = member(asset, "uri");
    const bj::value* digest = asset.find_pointer("/metadata/renderDigest", pec);
    if (!uri || !uri->is_string() || !digest || !digest->is_string() ||
        !digest->get_string().starts_with("sha256:")) {
      return refused();
    }
    // Skips the 7 characters of "sha256:", leaving the hex digits that name the frame set folder.
    const std::string hex(std::string_view(digest->get_string()).substr(7));
    auto manifest = resolved(fs::path(std::string(uri->get_string())));
    auto expected = resolved(*project / kCodeComponentFrameSetsFolder / hex);
    // The manifest must sit directly in the folder of its own digest, which ties the address in
    // the asset to the render it claims to be.
    if (!manifest || !expected || manifest->parent_path() != *expected) return refused();
    if (!invoke::grant_asset_file(*manifest)) return refused();
    std::error_code ec;
    // The loop stops on a listing error as well as at the end; the check after it tells the two
    // apart, so a partly read folder counts as refused.
    for (fs::directory_iterator it(*expected / "frames", ec), end; !ec && it != end; it.increment(ec)) {
      auto frame = resolved(it->path());
      // Each frame is resolved by itself, since a link inside the folder could point outside it.
      if (!frame || frame->parent_path() != *expected / "frames" || !invoke::grant_asset_file(*frame)) {
        return refused();
      }
    }
    if (ec) return refused();
  }
  return {};
}

// Does the rendering for a project folder that is already known. The steps go from cheap to
// costly: plan, sources, existing result, staging, child process. Nothing reaches the published
// folder until the renderer's asset has been checked. The preparer is passed in, so a caller can
// supply another runtime.
Result<bj::value> render_code_component_frames_in(const fs::path& workspace_root,
                                                  const fs::path& video_project_folder,
                                                  const bj::value& plan,
                                                  const std::vector<VideoProjectComponentFileInput>& given,
                                                  const SceneRendererPreparer& prepare) {
  const auto plan_invalid = [] { return std::unexpected(code("video_rvml_component_plan_invalid")); };
  const bj::value* status = member(plan, "status");
  const bj::value* request_value = member(plan, "request");
  // Only a plan marked "missing" asks for a render; another status is refused like a malformed
  // plan.
  if (!status || !status->is_string() || status->get_string() != "missing" || !request_value) {
    return plan_invalid();
  }
  const bj::value request = *request_value;
  const bj::value* digest = member(request, "renderDigest");
  // 71 is the 7 characters of the prefix plus 64 hex digits.
  if (!digest || !digest->is_string() || digest->get_string().size() != 71 ||
      !digest->get_string().starts_with("sha256:")) {
    return plan_invalid();
  }
  const bj::value* source_path = member(request, "sourcePath");
  if (!source_path || !source_path->is_string()) return plan_invalid();

  std::vector<VideoProjectComponentFileInput> files = given;
  // Without files from the caller the sources are read from the project. Either way they go
  // through the same validation against the request.
  if (files.empty()) {
    NUVRA_TRY_ASSIGN(files, collect_component_source_files(video_project_folder, source_path->get_string()));
  }
  NUVRA_TRY(validate_component_source_files(files, request));

  const std::string hex(std::string_view(digest->get_string()).substr(7));
  const fs::path frame_set = video_project_folder / kCodeComponentFrameSetsFolder / hex;
  std::error_code ec;
  // The digest names the request, so an existing folder already holds this result and no process
  // is started.
  if (fs::exists(frame_set, ec)) {
    return publish_code_component_preview(workspace_root, video_project_folder, frame_set, request);
  }

  StagingFolder staging;
  NUVRA_TRY_ASSIGN(staging.path, create_staging_folder(video_project_folder));
  bj::array listed;
  for (const auto& file : files) {
    NUVRA_TRY_LET(fs::path target, join_component_relative_path(staging.path, file.relative_path));
    // Refuses a path that leads to the staging folder itself, whose parent is the project folder,
    // as no file could be written there.
    if (!target.has_parent_path() || target.parent_path() == staging.path.parent_path()) {
      return std::unexpected(code("video_rvml_component_source_path_invalid"));
    }
    std::error_code mk;
    fs::create_directories(target.parent_path(), mk);
    if (mk || !write_file(target, file.content)) {
      return std::unexpected(code("video_rvml_component_staging_failed"));
    }
    // The renderer receives each file's digest beside its path, in the same request file as the
    // request itself.
    listed.push_back(bj::object{{"relativePath", file.relative_path}, {"sha256", file.sha256}});
  }
  bj::object request_file;
  request_file["request"] = request;
  request_file["sourceFiles"] = std::move(listed);
  const fs::path request_path = staging.path / "request.json";
  if (!write_file(request_path, json::write(request_file))) {
    return std::unexpected(code("video_rvml_component_staging_failed"));
  }
  const fs::path output = staging.path / kCodeComponentFrameSetsFolder;
  fs::create_directories(output, ec);
  if (ec) return std::unexpected(code("video_rvml_component_staging_failed"));

  // The runtime is prepared only now, so a reused frame set needs neither Node nor a browser.
  NUVRA_TRY_LET(SceneRendererRuntime runtime, prepare());
  if (!runtime.script.has_parent_path()) {
    return std::unexpected(code("video_code_component_renderer_unavailable"));
  }
  platform::SpawnRequest command;
  command.program = runtime.node.string();
  command.args.push_back(runtime.script.string());
  if (runtime.webkit_helper) {
    command.args.insert(command.args.end(), {"--webkit-helper", runtime.webkit_helper->string()});
  }
  command.args.insert(command.args.end(), {"--request", request_path.string(), "--project",
                                           staging.path.string(), "--out", output.string()});
  command.cwd = runtime.script.parent_path();
  auto run = platform::run_captured(command, std::chrono::duration_cast<std::chrono::milliseconds>(kRendererLimit));
  if (!run) {
    // A timeout has its own code; other failures to run are reported as an unavailable renderer.
    if (run.error().kind == platform::CaptureFailure::Kind::kTimedOut) {
      return std::unexpected(code("video_code_component_render_timeout"));
    }
    return std::unexpected(code("video_code_component_renderer_unavailable"));
  }
  if (!run->status.success()) return std::unexpected(Error(map_renderer_failure(run->err)));

  boost::system::error_code pec;
  const bj::value line = bj::parse(trim(run->out), pec);
  // After a parse error both pointers are null, so the one condition below covers broken JSON,
  // missing members and a wrong schema.
  const bj::value* asset = pec ? nullptr : member(line, "asset");
  const bj::value* schema = pec ? nullptr : member(line, "schemaVersion");
  if (!asset || !schema || !schema->is_string() ||
      schema->get_string() != "nuvra.video.code_component_frame_asset.v1") {
    return std::unexpected(code("video_rvml_component_asset_invalid"));
  }
  NUVRA_TRY(check_renderer_frame_asset(*asset, request));

  fs::create_directories(video_project_folder / kCodeComponentFrameSetsFolder, ec);
  if (ec) return std::unexpected(code("video_rvml_component_publish_failed"));
  // Looks again, because another render of the same request may have published while this one ran;
  // its result is then used and this one goes with the staging folder.
  if (!fs::exists(frame_set, ec)) {
    // A rename that loses a race with another render of the same request fails here.
    fs::rename(output / hex, frame_set, ec);
    if (ec) return std::unexpected(code("video_rvml_component_publish_failed"));
  }
  // The asset is built anew from the published folder; the one the renderer printed was only used
  // for checking.
  return publish_code_component_preview(workspace_root, video_project_folder, frame_set, request);
}

Result<bj::value> render_code_component_frames(const VideoEditorRenderCodeComponentFramesInput& input,
                                               const SceneRendererPreparer& prepare) {
  // Comes first, so a read-only installation stops before the database is opened or anything is
  // staged.
  NUVRA_TRY(storage::guard_read_only_write("video.component.render"));
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  auto root = domain::company::project_workspace_dir(db, trim(input.nuvra_project_id));
  if (!root) {
    // Matches the error by its exact text, so rewording that message elsewhere would let it
    // through untranslated.
    if (root.error().text() == "Project has no workspace directory") {
      return std::unexpected(code("video_project_workspace_root_missing"));
    }
    return std::unexpected(root.error());
  }
  NUVRA_TRY_LET(store::CurrentVideoProject current,
                store::load_video_project_document(
                    store::ProjectWorkspace{std::string(trim(input.nuvra_project_id)), root->string()},
                    input.video_project_id));
  const auto& revision = current.revision;
  // Identifier and content hash must both match, so a plan made for an older state of the document
  // is refused. The presence checks stand first because the comparisons read the optional values.
  if (!current.exists || !revision.revision_id || !revision.content_hash ||
      *revision.revision_id != trim(input.expected_revision_id) ||
      *revision.content_hash != trim(input.expected_content_hash)) {
    return std::unexpected(code("video_project_revision_conflict"));
  }
  NUVRA_TRY_LET(fs::path folder, store::video_project_directory(current.document_path));
  return render_code_component_frames_in(*root, folder, input.plan, input.component_files, prepare);
}

// Renders from a manifest file with the script in the source tree, which is why it needs the
// script to be present on disk. Its errors are sentences for a reader, not codes.
Result<bj::value> render_code_components(std::string_view manifest_path) {
  std::error_code ec;
  const fs::path manifest = fs::canonical(fs::path(std::string(manifest_path)), ec);
  if (ec) return fail("Code component manifest is unavailable: {}", ec.message());
  if (!fs::is_regular_file(manifest, ec) || manifest.extension() != ".json") {
    return fail("Select a code component JSON manifest.");
  }
  if (!manifest.has_parent_path() || !fs::is_directory(manifest.parent_path(), ec)) {
    return fail("Code component project directory is missing.");
  }
  // The output goes beside the manifest: /p/scene.json writes to /p/Artifacts/code-components.
  const fs::path out = manifest.parent_path() / "Artifacts" / "code-components";
  const fs::path source(NUVRA_SOURCE_DIR);
  if (!source.has_parent_path()) return fail("Code component renderer root is missing.");
  const fs::path root = source.parent_path();
  const fs::path script = root / "scripts" / "video-rvml-code-render.mjs";
  if (!fs::exists(script, ec)) return fail("Code component renderer is unavailable in this installation.");
  const char* ffmpeg_env = std::getenv("NUVRA_VIDEO_FFMPEG");
  // A variable holding only spaces counts as unset, and ffmpeg is then looked up by name.
  const std::string ffmpeg = ffmpeg_env && !trim(ffmpeg_env).empty() ? ffmpeg_env : "ffmpeg";
  platform::SpawnRequest command;
  command.program = tool_launch::resolve_executable_or_name("node");
  command.args = {script.string(), "--manifest", manifest.string(), "--out", out.string(), "--ffmpeg", ffmpeg};
  command.cwd = root;
  auto run = platform::run_captured(
      command, std::chrono::duration_cast<std::chrono::milliseconds>(kDevelopmentRendererLimit));
  if (!run) {
    if (run.error().kind == platform::CaptureFailure::Kind::kTimedOut) {
      return fail("Code component rendering timed out.");
    }
    return fail("Code component renderer could not start: {}", run.error().message);
  }
  if (!run->status.success()) {
    // The error text is made valid UTF-8 before it is cut to 1200 characters, so the cut can't
    // split one.
    return fail("Code component rendering failed: {}",
                std::string(truncate_chars(utf8_lossy(run->err), 1200)));
  }
  boost::system::error_code pec;
  bj::value parsed = bj::parse(run->out, pec);
  if (pec) return fail("Code component renderer returned invalid assets.");
  const bj::value* schema = member(parsed, "schemaVersion");
  if (schema && schema->is_string() && schema->get_string() == "nuvra.video.code_assets.v1") {
    const bj::value* assets = member(parsed, "assets");
    // An empty list counts as a failure, so a successful call has at least one asset.
    if (!assets || !assets->is_array() || assets->get_array().empty()) {
      return fail("Code component renderer returned no assets.");
    }
    return *assets;
  }
  return fail("Code component renderer returned an unsupported result.");
}

// Stops at the first command that can't be registered and hands on its error.
Status register_code_component_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_render_code_component_frames", "video_editor_render_code_component_frames",
      [](VideoEditorRenderCodeComponentFramesInput input) {
        // This is where the real preparer is chosen; the render functions only see it as a
        // parameter.
        return render_code_component_frames(input, &video_scene_renderer_prepare);
      },
      invoke::json_arg<VideoEditorRenderCodeComponentFramesInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_render_code_components", "video_editor_render_code_components",
      [](std::string manifest_path) { return render_code_components(manifest_path); },
      invoke::json_arg<std::string>("manifestPath")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_install_scene_browser", "video_editor_install_scene_browser",
      []() -> Result<bj::value> {
        NUVRA_TRY(storage::guard_read_only_write("video.component.browser.install"));
        NUVRA_TRY(video_scene_browser_install());
        // The installer has nothing to report, so success is a JSON null.
        return bj::value(nullptr);
      }));
  return {};
}

invoke::CommandFamily code_component_command_family() {
  return {"video editor code components", &register_code_component_commands, {}};
}

}  // namespace nuvra::commands::video_editor
