// The scene preview engine's file checks and the timeline filter check, against folders made
// here, small stand-in ffmpeg scripts and the real ffmpeg.
#include "domain/video_runtime/video_engines.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/test_environment.h"

namespace nuvra::domain::video_runtime {
namespace {

namespace fs = std::filesystem;

// The fixture builds folders and small shell scripts under the test's temporary path, so the
// checks meet real files and real processes. touch writes a file with its parent folders, and
// script uses it to make an executable that plays the part of ffmpeg. The scene test grows one
// folder step by step and checks again after each stage, so its later expectations depend on the
// files made earlier. The filter tests cover a partial listing, a failing, an absent and a hanging
// program, and finally the installed ffmpeg.
class VideoEnginesTest : public testing::TestEnvironment {
 protected:
  void touch(const fs::path& p, std::string text = "{}") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path script(std::string name, std::string body) {
    const fs::path p = temp_path() / name;
    touch(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

// The stages build on each other: no folder, then sentinels and a bundle without package.json,
// then a folder of that name, then the complete set.
TEST_F(VideoEnginesTest, SceneCompatFolderCases) {
  const fs::path dir = temp_path() / "scene";
  // The spaces around the path show that the setting is trimmed before use; the diagnostics below
  // carry the path without them.
  env_.set("NUVRA_SCENE_COMPAT_RUNTIME_DIR", "  " + dir.string() + "  ");
  VideoEditorRuntimeEngine missing = check_scene_compat_engine();
  EXPECT_EQ(missing.mode, VideoEditorRuntimeEngineMode::kMissing);
  EXPECT_EQ(missing.diagnostics, (std::vector<std::string>{
                                     "External scene runtime directory is missing: " + dir.string(),
                                     "External scene runtime sentinel is missing.",
                                     "External scene runtime bundle was not found.",
                                     "External scene runtime package.json was not found."}));
  // The comparison is with the exact text, so it also pins the order of the fields and that unset
  // optional fields are written as null.
  EXPECT_EQ(to_json_text(missing),
            R"({"engineId":"nuvra.video.scene-compat-preview","label":"External Scene Preview",)"
            R"("source":"external-scene","mode":"missing","capabilities":["video.preview.render"],)"
            R"("executablePath":null,"sentinelPath":null,"version":null,"diagnostics":[)" +
                std::string(R"("External scene runtime directory is missing: )") + dir.string() +
                R"(","External scene runtime sentinel is missing.",)"
                R"("External scene runtime bundle was not found.",)"
                R"("External scene runtime package.json was not found."]})");

  // Both sentinel names: the dotted one; the bundle only inside pkg; no package.json.
  touch(dir / "nuvra-scene-compat.ready.json");
  // Both sentinels now exist, and the dotted one must win because it comes first among the
  // candidates.
  touch(dir / ".nuvra-scene-compat-ready.json");
  touch(dir / "pkg" / "scene_runtime_bg.wasm");
  VideoEditorRuntimeEngine no_package = check_scene_compat_engine();
  EXPECT_EQ(no_package.mode, VideoEditorRuntimeEngineMode::kMissing);
  EXPECT_EQ(no_package.sentinel_path, (dir / ".nuvra-scene-compat-ready.json").string());
  EXPECT_EQ(no_package.executable_path, (dir / "pkg" / "scene_runtime_bg.wasm").string());
  EXPECT_EQ(no_package.diagnostics,
            std::vector<std::string>{"External scene runtime package.json was not found."});

  // A folder named package.json is not the package description.
  fs::create_directories(dir / "package.json");
  EXPECT_EQ(check_scene_compat_engine().mode, VideoEditorRuntimeEngineMode::kMissing);
  // The folder has to go first, as a file cannot be created under a name that a folder holds.
  fs::remove(dir / "package.json");
  touch(dir / "package.json");
  // The bundle in pkg is still there; this one is reported instead because the candidates directly
  // in the folder come before pkg.
  touch(dir / "scene_runtime.wasm");
  VideoEditorRuntimeEngine real = check_scene_compat_engine();
  EXPECT_EQ(real.mode, VideoEditorRuntimeEngineMode::kReal);
  EXPECT_EQ(real.executable_path, (dir / "scene_runtime.wasm").string());
  EXPECT_TRUE(real.diagnostics.empty());
}

// Three spaces are not blank to getenv, which returns them; the fallback comes from the blank
// check in scene_compat_runtime_dir.
TEST_F(VideoEnginesTest, BlankDirectorySettingUsesTheVideoRuntimeFolder) {
  env_.set("NUVRA_SCENE_COMPAT_RUNTIME_DIR", "   ");
  const fs::path dir = scene_compat_runtime_dir();
  EXPECT_EQ(dir.filename(), "scene-compat");
  EXPECT_EQ(dir.parent_path().filename(), "video_runtime");
}

TEST_F(VideoEnginesTest, RenderGraphFilters) {
  EXPECT_EQ(check_render_graph_filters(std::nullopt),
            std::vector<std::string>{
                "Managed render sidecar is missing ffmpeg; timeline render graph cannot execute."});
  // Words on either stream count; a filter named only inside another word does not.
  const fs::path lacking = script("ffmpeg-lacking",
                                  "echo ' T.. overlay VV->V  drawtext V->V rotate hue fade split'\n"
                                  "echo ' colorlevels lut3dx blending' >&2");
  // "colorlevels" is found although it was printed to stderr, while "lut3dx" and "blending" leave
  // lut3d and blend missing. The names come in the order of the required list.
  EXPECT_EQ(check_render_graph_filters(lacking),
            std::vector<std::string>{
                "Managed ffmpeg is missing timeline render graph filters: lut3d, blend."});
  // A listing from an ffmpeg that then fails is no inspection.
  const fs::path failing = script("ffmpeg-failing",
                                  "echo 'overlay drawtext rotate colorlevels hue fade lut3d split "
                                  "blend'\nexit 1");
  // All nine names were printed, so the exit status of 1 alone makes the listing unusable.
  EXPECT_EQ(
      check_render_graph_filters(failing),
      std::vector<std::string>{"Could not inspect ffmpeg filters for managed render sidecar: " +
                               failing.string()});
  const fs::path absent = temp_path() / "no-such-ffmpeg";
  // A program that cannot be started gives the same message as one that failed.
  EXPECT_EQ(check_render_graph_filters(absent),
            std::vector<std::string>{
                "Could not inspect ffmpeg filters for managed render sidecar: " + absent.string()});
  const fs::path hanging = script("ffmpeg-hanging", "sleep 30");
  // The script sleeps for 30 seconds, well past the 2 second limit, so the check has to give up
  // without a list.
  EXPECT_FALSE(validate_video_filter_names(hanging));
}

TEST_F(VideoEnginesTest, TheRealFfmpegHasTheTimelineFilters) {
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  // A machine without ffmpeg at this path fails the test instead of skipping it.
  if (!fs::exists(ffmpeg)) FAIL() << "ffmpeg is not installed";
  auto missing = validate_video_filter_names(ffmpeg);
  ASSERT_TRUE(missing);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(check_render_graph_filters(ffmpeg).empty())
      << check_render_graph_filters(ffmpeg).front();
}

}  // namespace
}  // namespace nuvra::domain::video_runtime
