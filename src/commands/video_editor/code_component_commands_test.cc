// The scene renderer's runtime folder and the scene browser install, with stand-in Node
// programs and browser runtimes.
#include "commands/video_editor/code_component_commands.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "domain/connectors/adapters/browser_automation/headless_runtime.h"
#include "testing/test_environment.h"
#include "tool_launch/extended_path.h"

namespace nuvra::commands::video_editor {
namespace {

namespace fs = std::filesystem;
namespace ba = domain::connectors::adapters::browser_automation;

std::string runtime_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the script is flushed and closed before its permissions change and
// before anything runs it. Opening truncates, so a second call for the same path replaces the
// earlier program. The owner's execute bit is what lets the file be launched directly.
void runtime_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

class SceneRendererRuntimeTest : public nuvra::testing::TestEnvironment {
 protected:
  // A browser runtime with a Playwright entry (and its command line when asked).
  fs::path runtime_with_playwright(bool cli) {
    // The folder comes from the same lookup the browser code offers, so commands that take no path
    // argument find this fake as well.
    const fs::path runtime = ba::headless_browser_runtime_dir();
    fs::create_directories(runtime / "node_modules/playwright");
    std::ofstream(runtime / "node_modules/playwright/index.mjs") << "export const chromium = {};\n";
    if (cli) std::ofstream(runtime / "node_modules/playwright/cli.js") << "";
    return runtime;
  }
  // A Node that passes the version check and otherwise runs `body`.
  void stand_in_node(const std::string& body) {
    const fs::path node = temp_path() / "bin" / "node";
    // The version question exits before the body is reached, so side effects of the body prove a
    // real launch and not just the version check.
    runtime_script(node, "if [ \"$1\" = --version ]; then echo v24.23.0; exit 0; fi\n" + body);
    env_.set("NUVRA_BROWSER_HEADLESS_NODE", node.string());
  }
};

TEST_F(SceneRendererRuntimeTest, FileSetHoldsTheRendererKitsAndThreeInOrder) {
  // Order is compared as well as names: it enters the folder digest, and the content checks below
  // pick files by position, from 2 for the three.js module build to 5 for GSAP.
  const std::vector<std::string> expected = {
      "video_scene_renderer.mjs", "video_scene_webkit.mjs", "vendor/three.module.js",
      "vendor/three.core.js", "vendor/LICENSE.three", "vendor/gsap.js", "vendor/nuvra-mechanisms.js",
      "vendor/nuvra-objects.js", "vendor/nuvra-figures.js", "vendor/nuvra-motion.js",
      "vendor/addons/postprocessing/Pass.js", "vendor/addons/postprocessing/MaskPass.js",
      "vendor/addons/postprocessing/EffectComposer.js", "vendor/addons/postprocessing/RenderPass.js",
      "vendor/addons/postprocessing/ShaderPass.js", "vendor/addons/postprocessing/OutputPass.js",
      "vendor/addons/postprocessing/UnrealBloomPass.js", "vendor/addons/postprocessing/BokehPass.js",
      "vendor/addons/postprocessing/FXAAPass.js", "vendor/addons/postprocessing/GTAOPass.js",
      "vendor/addons/postprocessing/OutlinePass.js", "vendor/addons/shaders/CopyShader.js",
      "vendor/addons/shaders/OutputShader.js", "vendor/addons/shaders/LuminosityHighPassShader.js",
      "vendor/addons/shaders/BokehShader.js", "vendor/addons/shaders/FXAAShader.js",
      "vendor/addons/shaders/GTAOShader.js", "vendor/addons/shaders/PoissonDenoiseShader.js",
      "vendor/addons/shaders/VignetteShader.js", "vendor/addons/geometries/RoundedBoxGeometry.js",
      "vendor/addons/lines/LineSegmentsGeometry.js", "vendor/addons/lines/LineGeometry.js",
      "vendor/addons/lines/LineMaterial.js", "vendor/addons/lines/LineSegments2.js",
      "vendor/addons/lines/Line2.js", "vendor/addons/math/ImprovedNoise.js",
      "vendor/addons/math/SimplexNoise.js", "vendor/addons/environments/RoomEnvironment.js",
      "vendor/addons/utils/BufferGeometryUtils.js"};
  const auto set = scene_renderer_file_set();
  std::vector<std::string> names;
  for (const auto& file : set) {
    names.push_back(file.relative);
    EXPECT_FALSE(file.content.empty()) << file.relative;
  }
  EXPECT_EQ(names, expected);
  // The three.js builds are revision 186, the module build reads the core build beside it.
  EXPECT_NE(set[3].content.find("const REVISION = '186'"), std::string_view::npos);
  EXPECT_NE(set[2].content.find("./three.core.js"), std::string_view::npos);
  EXPECT_NE(set[4].content.find("MIT"), std::string_view::npos);
  EXPECT_NE(set[5].content.find("gsap"), std::string_view::npos);
}

// Prepares the same root three times: the first call writes the folder, the second must leave it
// untouched, and the third must refuse it because a file was changed in between.
TEST_F(SceneRendererRuntimeTest, PreparedFolderIsReusedAndGuardedAgainstEdits) {
  const fs::path runtime = runtime_with_playwright(false);
  const fs::path root = temp_path() / "renderer";
  auto script = prepare_scene_renderer_folder(root, runtime);
  ASSERT_TRUE(script) << script.error().text();
  // The folder name is a digest of 64 lowercase hex digits. The root is made canonical because the
  // returned path has its symbolic links resolved, and that works only after the first call has
  // created the root.
  EXPECT_TRUE(std::regex_match(script->string(),
                               std::regex(fs::canonical(root).string() + "/helpers/[0-9a-f]{64}/video_scene_renderer.mjs")))
      << script->string();
  const fs::path folder = script->parent_path();
  for (const auto& file : scene_renderer_file_set()) {
    EXPECT_EQ(runtime_text(folder / file.relative), file.content) << file.relative;
  }
  // The shim is a single re-export by absolute file URL. Node looks for packages in a node_modules
  // folder beside the importing script, so the renderer can import Playwright by name while the
  // real package stays in the browser runtime.
  EXPECT_EQ(runtime_text(folder / "node_modules/playwright/index.mjs"),
            "export { chromium } from \"file://" +
                fs::canonical(runtime / "node_modules/playwright/index.mjs").string() + "\";\n");

  struct stat before {};
  ASSERT_EQ(::stat((folder / "vendor/nuvra-motion.js").c_str(), &before), 0);
  auto again = prepare_scene_renderer_folder(root, runtime);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *script);
  struct stat after {};
  ASSERT_EQ(::stat((folder / "vendor/nuvra-motion.js").c_str(), &after), 0);
  // An unchanged inode rules out a file swapped in by rename, and the unchanged modification time
  // rules out a rewrite in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // The appended line changes the content but not the folder's digest name, so only a comparison
  // of the content can notice it. The call must fail and not quietly repair the file.
  std::ofstream(folder / "vendor/nuvra-motion.js", std::ios::app) << "// edited\n";
  auto edited = prepare_scene_renderer_folder(root, runtime);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().text(), "browser_headless_helper_integrity_failed");
}

// Adds one prerequisite at a time, so each stage shows which error wins: no Node, then Node
// without Playwright, then Playwright without its command line.
TEST_F(SceneRendererRuntimeTest, NodeAndPlaywrightAreNeededFirst) {
  env_.set("NUVRA_BROWSER_HEADLESS_NODE", (temp_path() / "no-node").string());
  auto prepared = video_scene_renderer_prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "video_code_component_node_unavailable");
  auto installed = video_scene_browser_install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "video_code_component_node_unavailable");
  // Node is checked before anything is written, so a failed attempt leaves no renderer folder
  // behind.
  EXPECT_FALSE(fs::exists(scene_renderer_dir()));

  const fs::path marker = temp_path() / "ran";
  stand_in_node("touch " + marker.string());
  prepared = video_scene_renderer_prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "video_code_component_browser_runtime_missing");
  installed = video_scene_browser_install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "video_code_component_browser_runtime_missing");
  // The marker would appear if Node had been started for more than its version, so the missing
  // runtime was noticed before any launch.
  EXPECT_FALSE(fs::exists(marker));

  // With Playwright the folder lands in the data directory's renderer root.
  runtime_with_playwright(false);
  prepared = video_scene_renderer_prepare();
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->node, temp_path() / "bin" / "node");
  // The script sits at helpers/<digest>/video_scene_renderer.mjs, so going up two levels gives the
  // helpers folder whatever the digest is.
  EXPECT_EQ(prepared->script.parent_path().parent_path(), fs::canonical(data_dir() / "runtime/video-scene-renderer/helpers"));
  EXPECT_FALSE(prepared->webkit_helper);
  // Playwright without its command line: nothing to install with.
  installed = video_scene_browser_install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "video_code_component_browser_runtime_missing");
}

TEST_F(SceneRendererRuntimeTest, InstallRunsPlaywrightsCommandLineAndReportsItsExit) {
  const fs::path runtime = runtime_with_playwright(true);
  const fs::path seen = temp_path() / "seen";
  for (const auto& [code, ok] : {std::pair{0, true}, {3, false}}) {
    // The first echo truncates the record, so each round sees only its own run. The noise on both
    // output streams shows that the result depends on the exit code and not on what was printed.
    stand_in_node("echo \"$@\" > " + seen.string() + "\necho \"$PATH\" >> " + seen.string() +
                  "\necho noise\necho more >&2\nexit " + std::to_string(code));
    auto installed = video_scene_browser_install();
    EXPECT_EQ(static_cast<bool>(installed), ok) << code;
    if (!ok) {
      EXPECT_EQ(installed.error().text(), "video_code_component_browser_install_failed");
    }
    // The shell joins the arguments with spaces, so line one is the script path followed by
    // "install chromium", and line two is the PATH the child received. This is checked in the
    // failing round too.
    EXPECT_EQ(runtime_text(seen), fs::canonical(runtime / "node_modules/playwright/cli.js").string() +
                                   " install chromium\n" + tool_launch::get_shell_extended_path() + "\n");
  }
}

}  // namespace
}  // namespace nuvra::commands::video_editor
