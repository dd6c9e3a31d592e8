// The code component commands: one component of a video project rendered into its frame set
// by the scene frame renderer and published into the project folder, the development renderer
// of a source checkout, and the install of the scene browser.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/video_editor/code_components.h"
#include "invoke/command_family.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor {

struct VideoEditorRenderCodeComponentFramesInput {
  std::string nuvra_project_id;
  std::string video_project_id;
  std::string expected_revision_id;
  std::string expected_content_hash;
  boost::json::value plan;
  std::vector<VideoProjectComponentFileInput> component_files;
  friend bool operator==(const VideoEditorRenderCodeComponentFramesInput&,
                         const VideoEditorRenderCodeComponentFramesInput&) = default;
};
NUVRA_RECORD(VideoEditorRenderCodeComponentFramesInput, "VideoEditorRenderCodeComponentFramesInput",
             field("nuvraProjectId", &T::nuvra_project_id),
             field("videoProjectId", &T::video_project_id),
             field("expectedRevisionId", &T::expected_revision_id),
             field("expectedContentHash", &T::expected_content_hash), field("plan", &T::plan),
             field("componentFiles", &T::component_files).defaulted(), deny_unknown_fields(),
             optional_tail())

struct SceneRendererRuntime {
  std::filesystem::path node;
  std::filesystem::path script;
  std::optional<std::filesystem::path> webkit_helper;
};
using SceneRendererPreparer = std::function<Result<SceneRendererRuntime>()>;

// A file the program carries for the renderer's runtime folder, by its path there.
struct SceneRuntimeFile {
  std::string_view path;
  std::string_view bytes;
};
// The renderer, its scene kits and three.js with its addons (gsap is a page library).
std::span<const SceneRuntimeFile> scene_renderer_files();
// <data dir>/runtime/video-scene-renderer.
std::filesystem::path scene_renderer_dir();
// Writes the renderer, its vendor folder and the Playwright shim into `dir`, and gives the
// script's path. "video_code_component_browser_runtime_missing" without Playwright.
Result<std::filesystem::path> write_scene_renderer_files(const std::filesystem::path& dir,
                                                         const std::filesystem::path& browser_runtime_dir);
// Node from the headless browser runtime and the renderer's runtime folder. Errors:
// "video_code_component_node_unavailable", "video_code_component_browser_runtime_missing",
// "video_code_component_renderer_unavailable" when the folder cannot be written.
Result<SceneRendererRuntime> prepare_scene_renderer();
// Playwright's "install chromium" through the managed Node.
Status install_scene_browser_runtime();

// The web view may read the published frame set: the video project folder must sit directly
// in the workspace's "Video" folder and the asset's folder be its render digest's frame set.
Status allow_code_component_preview_scope(const std::filesystem::path& workspace_root,
                                          const std::filesystem::path& video_project_folder,
                                          const std::vector<boost::json::value>& assets);

// From the plan check on, for a loaded video project folder: renders (unless the frame set
// exists), publishes and describes the frame set. No staging folder outlives the call.
Result<boost::json::value> render_code_component_frames_in(
    const std::filesystem::path& workspace_root, const std::filesystem::path& video_project_folder,
    const boost::json::value& plan, const std::vector<VideoProjectComponentFileInput>& files,
    const SceneRendererPreparer& prepare);

Result<boost::json::value> render_code_component_frames(
    const VideoEditorRenderCodeComponentFramesInput& input, const SceneRendererPreparer& prepare);

Result<boost::json::value> render_code_components(std::string_view manifest_path);

Status register_code_component_commands(invoke::CommandTable& table);
invoke::CommandFamily code_component_command_family();

}  // namespace nuvra::commands::video_editor
