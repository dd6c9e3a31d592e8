// The video engines' health: the version line of an engine's "--version", the guard around
// each probe, where the render sidecar and the resolver are looked for, and the real yt-dlp.
#include "domain/video_runtime/runtime_health.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "storage/component_store.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "testing/test_environment.h"

namespace nuvra::domain::video_runtime {
namespace {

namespace fs = std::filesystem;

class VideoRuntimeHealthTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    for (const char* name : {"NUVRA_RENDER_SIDECAR_BIN", "NUVRA_VIDEO_YT_DLP"}) env_.unset(name);
    env_.set("PATH", (temp_path() / "empty").string());
  }
  fs::path script(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "{}";
  }
  fs::path video_dir() {
    (void)storage::activate_component_version(
        data_dir() / "components", "runtime-payload",
        storage::new_component_activation("1", "windows-x64"));
    return storage_plane::video_runtime_dir(storage::runtime_root());
  }
};

TEST_F(VideoRuntimeHealthTest, VersionLine) {
  const std::string long_line(300, 'v');
  const struct {
    std::string body;
    std::optional<std::string> version;
  } cases[] = {
      {"echo '  melt 7.12.0  '; echo second", "melt 7.12.0"},
      {"echo 'yt-dlp 2025.01' >&2", "yt-dlp 2025.01"},
      {"printf '\\n   \\n\\t\\nffmpeg 6\\n'", "ffmpeg 6"},
      {"echo " + long_line, std::string(120, 'v')},
      // The exit code is not looked at; only what was printed.
      {"echo 'v1.2'; exit 3", "v1.2"},
      // Standard output wins when it has anything, even blank lines.
      {"echo ' '; echo 'err' >&2", std::nullopt},
      {"exit 0", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path tool = script(temp_path() / "tool", c.body);
    EXPECT_EQ(probe_program_version(tool.string()), c.version) << c.body;
  }
  // Three-byte characters are counted as characters, not bytes.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "界";
  const fs::path tool = script(temp_path() / "wide", "echo " + wide);
  EXPECT_EQ(probe_program_version(tool.string()), wide.substr(0, 120 * 3));
  EXPECT_EQ(probe_program_version((temp_path() / "absent").string()), std::nullopt);
}

TEST_F(VideoRuntimeHealthTest, AVersionThatNeverAnswersIsNone) {
  const fs::path tool = script(temp_path() / "hang", "exec sleep 30");
  EXPECT_EQ(probe_program_version(tool.string()), std::nullopt);
}

TEST_F(VideoRuntimeHealthTest, AProbeThatThrowsIsListedAsMissing) {
  const auto ok = [] {
    return render_sidecar_engine_health(VideoEngineMode::kReal, std::nullopt, std::nullopt, {},
                                        "1");
  };
  const VideoRuntimeHealth h = collect_video_runtime_health(
      {ok, []() -> VideoEngineHealth { throw std::runtime_error("boom"); }, ok});
  ASSERT_EQ(h.engines.size(), 3u);
  EXPECT_EQ(h.engines[0].mode, VideoEngineMode::kReal);
  EXPECT_EQ(h.engines[2].mode, VideoEngineMode::kReal);
  EXPECT_EQ(to_json_text(h.engines[1]),
            R"({"engineId":"nuvra.video.scene-compat-preview","label":"External Scene Preview",)"
            R"("source":"external-scene","mode":"missing","capabilities":[],)"
            R"("executablePath":null,"sentinelPath":null,"version":null,)"
            R"("diagnostics":["Video runtime health probe panicked."]})");
  EXPECT_TRUE(h.checked_at.ends_with("+00:00")) << h.checked_at;
  EXPECT_TRUE(to_json_text(h).starts_with(R"({"schemaVersion":1,"checkedAt":")"));
}

TEST_F(VideoRuntimeHealthTest, WhereTheEnginesAreFound) {
  const fs::path video = video_dir();
  // The extended PATH always holds the system folders, where Debian's yt-dlp may be: the
  // missing and stub cases are the sidecar's (no melt or nuvra-render is installed here).
  VideoEngineHealth sidecar = probe_render_sidecar();
  EXPECT_EQ(sidecar.mode, VideoEngineMode::kMissing);
  EXPECT_EQ(sidecar.diagnostics.size(), 1u);
  // A sentinel without an executable is a stub.
  touch(video / "render-sidecar" / "nuvra-render-sidecar.ready.json");
  sidecar = probe_render_sidecar();
  EXPECT_EQ(sidecar.mode, VideoEngineMode::kStub);
  EXPECT_EQ(sidecar.sentinel_path,
            (video / "render-sidecar" / "nuvra-render-sidecar.ready.json").string());
  EXPECT_EQ(sidecar.executable_path, std::nullopt);
  EXPECT_EQ(sidecar.version, std::nullopt);

  // The payload's own executable, then the variable ahead of it.
  const fs::path packaged =
      script(video / "remote-resolver" / "bin" / "yt-dlp.exe", "echo 2025.02.01");
  VideoEngineHealth resolver = probe_remote_resolver();
  EXPECT_EQ(resolver.mode, VideoEngineMode::kReal);
  EXPECT_EQ(resolver.executable_path, packaged.string());
  EXPECT_EQ(resolver.version, "2025.02.01");
  EXPECT_EQ(resolver.source, "yt-dlp");
  EXPECT_EQ(resolver.capabilities,
            (std::vector<std::string>{"video.remote.metadata", "video.remote.captions",
                                      "video.remote.cache"}));
  const fs::path chosen = script(temp_path() / "my-yt-dlp", "echo 2099.1");
  env_.set("NUVRA_VIDEO_YT_DLP", "  " + chosen.string() + " ");
  EXPECT_EQ(probe_remote_resolver().executable_path, chosen.string());
  // A variable naming nothing says so and falls back to the payload's.
  env_.set("NUVRA_VIDEO_YT_DLP", (temp_path() / "gone").string());
  resolver = probe_remote_resolver();
  EXPECT_EQ(resolver.executable_path, packaged.string());
  ASSERT_FALSE(resolver.diagnostics.empty());
  EXPECT_NE(resolver.diagnostics[0].find("NUVRA_VIDEO_YT_DLP"), std::string::npos);

  // The sidecar's payload launcher; the dotted sentinel comes first.
  touch(video / "render-sidecar" / ".nuvra-render-sidecar-ready.json");
  const fs::path launcher =
      script(video / "render-sidecar" / "bin" / "nuvra-render.cmd", "echo r1");
  sidecar = probe_render_sidecar();
  EXPECT_EQ(sidecar.mode, VideoEngineMode::kReal);
  EXPECT_EQ(sidecar.executable_path, launcher.string());
  EXPECT_EQ(sidecar.sentinel_path,
            (video / "render-sidecar" / ".nuvra-render-sidecar-ready.json").string());
  EXPECT_EQ(sidecar.version, "r1");
  EXPECT_EQ(sidecar.engine_id, "nuvra.video.render-sidecar-export");
}

// Debian's yt-dlp found on PATH and asked for its version.
TEST_F(VideoRuntimeHealthTest, TheRealResolverOnPath) {
  env_.set("PATH", "/usr/bin");
  if (!fs::exists("/usr/bin/yt-dlp")) GTEST_FAIL() << "yt-dlp is not installed: run scripts/setup";
  const VideoEngineHealth resolver = probe_remote_resolver();
  EXPECT_EQ(resolver.mode, VideoEngineMode::kReal);
  EXPECT_EQ(resolver.executable_path, "/usr/bin/yt-dlp");
  ASSERT_TRUE(resolver.version.has_value());
  EXPECT_FALSE(resolver.version->empty());
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(resolver.version->front())))
      << *resolver.version;
}

}  // namespace
}  // namespace nuvra::domain::video_runtime
