// The code component commands: one component of a video project rendered into its frame set
// by the scene frame renderer and published into the project folder, the development renderer
// of a source checkout, and the install of the scene browser.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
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

struct SceneRendererFile {
  std::string relative;  // forward slashes, inside the prepared folder
  std::string_view content;
};
// The renderer, its WebKit bridge, three.js with its addons, GSAP and the four scene kits, in
// the order that enters the prepared folder's digest.
std::vector<SceneRendererFile> scene_renderer_file_set();
// A carried text by name ("video_scene_renderer.mjs", "nuvra-motion.js", "three/LICENSE", ...).
std::optional<std::string_view> scene_renderer_carried_text(std::string_view name);
// <data dir>/runtime/video-scene-renderer.
std::filesystem::path scene_renderer_dir();
// The file set in "helpers/<digest>" under `root` beside the Playwright shim; the plain path of
// its "video_scene_renderer.mjs". "video_code_component_browser_runtime_missing" when the
// runtime has no Playwright; other preparation failures keep their own text.
Result<std::filesystem::path> prepare_scene_renderer_folder(const std::filesystem::path& root,
                                                            const std::filesystem::path& browser_runtime_dir);
// The managed Node and the prepared renderer. "video_code_component_node_unavailable" first.
Result<SceneRendererRuntime> video_scene_renderer_prepare();
// Playwright's "install chromium" through the managed Node.
// "video_code_component_node_unavailable", "video_code_component_browser_runtime_missing",
// "video_code_component_browser_install_failed".
Status video_scene_browser_install();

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
