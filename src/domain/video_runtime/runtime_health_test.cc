// The video engines' health: the version line of an engine's "--version", the guard around
// each probe, where the render sidecar and the resolver are looked for, and the real yt-dlp.
#include "domain/video_runtime/runtime_health.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "storage/component_store.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "testing/test_environment.h"

namespace nuvra::domain::video_runtime {
namespace {

namespace fs = std::filesystem;

// Exercises the health checks against small shell scripts that play the engines inside a temporary
// folder, comparing modes, paths, versions and diagnostics. Before each test the fixture unsets
// the two variables that name an executable and points PATH at a folder nothing is written to, so
// a program installed on the machine is not picked up from there. Tests then place scripts and
// sentinels under video_dir(), which activates a payload version before asking for the runtime
// root. The last test alone looks for an installed program.
class VideoRuntimeHealthTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    for (const char* name : {"NUVRA_RENDER_SIDECAR_BIN", "NUVRA_VIDEO_YT_DLP"}) env_.unset(name);
    env_.set("PATH", (temp_path() / "empty").string());
  }
  fs::path script(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of its statement, so the script is complete
    // before it is made executable and run. Writing to the same path again replaces the earlier
    // script.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "{}";
  }
  // Uses the same lookup as the probes, so whatever a test writes below the result lies where they
  // search.
  fs::path video_dir() {
    (void)storage::activate_component_version(
        data_dir() / "components", "runtime-payload",
        storage::new_component_activation("1", "windows-x64"));
    return storage_plane::video_runtime_dir(storage::runtime_root());
  }
};

TEST_F(VideoRuntimeHealthTest, VersionLine) {
  const std::string long_line(300, 'v');
  // Each body is the script's text. The third prints an empty line, one of spaces and one with a
  // tab before "ffmpeg 6", so three blank lines are passed over. The fourth prints 300 characters,
  // of which 120 are kept.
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
  // 130 characters of three bytes make 390 bytes; the expected result is the first 120 characters,
  // 360 bytes. A cut at 120 bytes would leave only 40 characters.
  for (int i = 0; i < 130; ++i) wide += "界";
  const fs::path tool = script(temp_path() / "wide", "echo " + wide);
  EXPECT_EQ(probe_program_version(tool.string()), wide.substr(0, 120 * 3));
  EXPECT_EQ(probe_program_version((temp_path() / "absent").string()), std::nullopt);
}

TEST_F(VideoRuntimeHealthTest, AVersionThatNeverAnswersIsNone) {
  // With exec the shell is replaced by sleep, so the process that was started is itself the one
  // that hangs, with no child behind it. Its 30 seconds lie far beyond the 2 second limit.
  const fs::path tool = script(temp_path() / "hang", "exec sleep 30");
  EXPECT_EQ(probe_program_version(tool.string()), std::nullopt);
}

TEST_F(VideoRuntimeHealthTest, AProbeThatThrowsIsListedAsMissing) {
  const auto ok = [] {
    return render_sidecar_engine_health(VideoEngineMode::kReal, std::nullopt, std::nullopt, {},
                                        "1");
  };
  // The throwing lambda names its return type because a body that only throws would deduce void,
  // which does not fit the probe's type. Working probes stand on both sides of it, so the third
  // engine proves that the run went on after the exception.
  const VideoEditorRuntimeStatus h = collect_video_runtime_health(
      {ok, []() -> VideoEngineHealth { throw std::runtime_error("boom"); }, ok});
  ASSERT_EQ(h.engines.size(), 3u);
  EXPECT_EQ(h.engines[0].mode, VideoEngineMode::kReal);
  EXPECT_EQ(h.engines[2].mode, VideoEngineMode::kReal);
  // Comparing the whole text also fixes the order of the members and that absent values are
  // written as null, not left out.
  EXPECT_EQ(to_json_text(h.engines[1]),
            R"({"engineId":"nuvra.video.scene-compat-preview","label":"External Scene Preview",)"
            R"("source":"external-scene","mode":"missing","capabilities":[],)"
            R"("executablePath":null,"sentinelPath":null,"version":null,)"
            R"("diagnostics":["Video runtime health probe panicked."]})");
  EXPECT_TRUE(h.checked_at.ends_with("+00:00")) << h.checked_at;
  EXPECT_TRUE(to_json_text(h).starts_with(R"({"schemaVersion":1,"checkedAt":")"));
}

// A script body, not plain output: the script prints the same line whatever arguments it is given.
// The line names nine filters; a case below leaves out lut3d and blend to show how a gap is
// reported.
constexpr std::string_view kAllFilters =
    "echo ' T.. overlay V->V drawtext rotate colorlevels hue fade lut3d split blend'";
constexpr std::string_view kNoSidecar =
    "Render sidecar executable was not found in NUVRA_RENDER_SIDECAR_BIN, Nuvra video_runtime, "
    "or PATH.";

TEST_F(VideoRuntimeHealthTest, WhereTheRenderSidecarIsFoundAndWhenItIsReal) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> set_up;  // dir: video_runtime/render-sidecar
    VideoEngineMode mode;
    std::string exe;  // relative to dir, or "" for none
    std::optional<std::string> version;
    std::vector<std::string> diagnostics;  // "<dir>" stands for the engine folder
  };
  const fs::path elsewhere = temp_path() / "elsewhere";
  auto melt = [this](const fs::path& p) { script(p, "echo 'melt 7.22.0'"); };
  auto sentinel = [](const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  // The set_up functions run only in the loop below, after its clean-up; building the table writes
  // nothing to disk. They capture by reference, so melt, sentinel and elsewhere must outlive the
  // loop.
  const std::vector<Case> cases = {
      {"nothing anywhere",
       [](const fs::path&) {},
       VideoEngineMode::kMissing,
       "",
       std::nullopt,
       {std::string(kNoSidecar)}},
      {"payload melt, sentinel and a full ffmpeg",
       [&](const fs::path& d) {
         melt(d / "bin" / "melt.exe");
         script(d / "bin" / "ffmpeg.exe", std::string(kAllFilters));
         // The sentinel's version is trimmed and wins over the "melt 7.22.0" the program would
         // print.
         sentinel(d / ".nuvra-render-sidecar-ready.json", R"({"version":"  7.22-nuvra  "})");
       },
       VideoEngineMode::kReal,
       "bin/melt.exe",
       "7.22-nuvra",
       {}},
      {"the same without the sentinel",
       [&](const fs::path& d) {
         melt(d / "bin" / "melt.exe");
         script(d / "bin" / "ffmpeg.exe", std::string(kAllFilters));
       },
       VideoEngineMode::kMissing,
       "bin/melt.exe",
       "melt 7.22.0",
       {"Managed render sidecar binary exists, but the Nuvra sentinel is missing."}},
      {"an ffmpeg without lut3d and blend",
       [&](const fs::path& d) {
         // Uses the last places in the search: the fourth executable name, directly in the engine
         // folder, with the second ffmpeg place and the second sentinel name.
         melt(d / "melt-7.exe");
         script(d / "ffmpeg.exe", "echo 'overlay drawtext rotate colorlevels hue fade split'");
         sentinel(d / "nuvra-render-sidecar.ready.json", "{}");
       },
       VideoEngineMode::kMissing,
       "melt-7.exe",
       "melt 7.22.0",
       {"Managed ffmpeg is missing timeline render graph filters: lut3d, blend."}},
      {"no ffmpeg at all, a sentinel that is not JSON",
       [&](const fs::path& d) {
         melt(d / "bin" / "nuvra-render.exe");
         // Text that is not JSON still counts as a sentinel, because only its existence is tested.
         // The sole finding is the absent ffmpeg, and the version comes from the program.
         sentinel(d / ".nuvra-render-sidecar-ready.json", "ready");
       },
       VideoEngineMode::kMissing,
       "bin/nuvra-render.exe",
       "melt 7.22.0",
       {"Managed render sidecar is missing ffmpeg; timeline render graph cannot execute."}},
      {"a blank variable is unset",
       [&](const fs::path& d) {
         env_.set("NUVRA_RENDER_SIDECAR_BIN", "  \t ");
         melt(d / "bin" / "melt.exe");
         script(d / "bin" / "ffmpeg.exe", std::string(kAllFilters));
         sentinel(d / ".nuvra-render-sidecar-ready.json", R"({"version":" "})");
       },
       VideoEngineMode::kReal,
       "bin/melt.exe",
       "melt 7.22.0",
       {}},
      {"the variable naming a folder",
       [&](const fs::path&) {
         // The folder exists but is no regular file, so it is reported as a missing executable.
         // With the engine folder empty, all three findings appear, in the order they are added.
         fs::create_directories(elsewhere);
         env_.set("NUVRA_RENDER_SIDECAR_BIN", elsewhere.string());
       },
       VideoEngineMode::kMissing,
       elsewhere.string(),
       std::nullopt,
       {"NUVRA_RENDER_SIDECAR_BIN points to a missing executable: " + elsewhere.string(),
        "No Nuvra render sidecar sentinel found; portable packaging is not proven yet.",
        "Managed render sidecar is missing ffmpeg; timeline render graph cannot execute."}},
      {"the variable's program with the variable's sentinel",
       [&](const fs::path& d) {
         melt(elsewhere / "render");
         // The version here must not show up: a program named by the variable is asked itself,
         // even with a sentinel present.
         sentinel(elsewhere / "ready.json", R"({"version":"not used"})");
         env_.set("NUVRA_RENDER_SIDECAR_BIN", (elsewhere / "render").string());
         env_.set("NUVRA_RENDER_SIDECAR_SENTINEL", " " + (elsewhere / "ready.json").string());
         // Needed although the sidecar lies elsewhere: ffmpeg is searched for in the engine
         // folder, and its absence would add a finding.
         script(d / "bin" / "ffmpeg.exe", std::string(kAllFilters));
       },
       VideoEngineMode::kReal,
       (elsewhere / "render").string(),
       "melt 7.22.0",
       {}},
      {"melt on PATH only",
       [&](const fs::path&) {
         // Keep this case last: the record compared after the loop is read from the state it
         // leaves behind. Only the second name searched for, melt-7, is present, and the missing
         // ffmpeg is not reported for a program from PATH.
         melt(temp_path() / "path-a" / "melt-7");
         env_.set("PATH", (temp_path() / "path-a").string());
       },
       VideoEngineMode::kReal,
       (temp_path() / "path-a" / "melt-7").string(),
       "melt 7.22.0",
       {"System render executable detected outside the Nuvra portable payload; license and "
        "packaging gates still need review."}},
  };
  const fs::path dir = video_dir() / "render-sidecar";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder and one environment, so each starts from nothing; a sentinel or
    // variable left by an earlier one would change the result.
    fs::remove_all(dir);
    fs::remove_all(elsewhere);
    env_.unset("NUVRA_RENDER_SIDECAR_BIN");
    env_.unset("NUVRA_RENDER_SIDECAR_SENTINEL");
    env_.set("PATH", (temp_path() / "empty").string());
    c.set_up(dir);
    const VideoEngineHealth e = check_render_sidecar_readiness();
    EXPECT_EQ(e.mode, c.mode);
    const std::string exe =
        c.exe.empty() || c.exe.starts_with('/') ? c.exe : (dir / c.exe).string();
    EXPECT_EQ(e.executable_path.value_or(""), exe);
    EXPECT_EQ(e.version, c.version);
    EXPECT_EQ(e.diagnostics, c.diagnostics);
  }
  // The last case's whole record, every member written.
  EXPECT_EQ(to_json_text(check_render_sidecar_readiness()),
            R"({"engineId":"nuvra.video.render-sidecar-export","label":"Nuvra Render Sidecar",)"
            R"("source":"render-sidecar","mode":"real","capabilities":["video.export.render",)"
            R"("video.render.filter.overlay","video.render.filter.drawtext",)"
            R"("video.render.filter.rotate"],"executablePath":")" +
                (temp_path() / "path-a" / "melt-7").string() +
                R"(","sentinelPath":null,"version":"melt 7.22.0","diagnostics":["System render )"
                R"(executable detected outside the Nuvra portable payload; license and packaging )"
                R"(gates still need review."]})");
}

// Unlike the sidecar's table, the steps here build on one another: files and variables stay in
// place from step to step, so changing their order changes what later ones see.
TEST_F(VideoRuntimeHealthTest, WhereTheResolverIsFoundAndWhenItIsReal) {
  const fs::path dir = video_dir() / "remote-resolver";
  auto resolver = [this](const fs::path& p, std::string_view version) {
    script(p, "echo " + std::string(version));
  };
  // Nothing installed.
  VideoEngineHealth e = check_remote_resolver_readiness();
  EXPECT_EQ(e.mode, VideoEngineMode::kMissing);
  EXPECT_EQ(e.diagnostics,
            std::vector<std::string>{"yt-dlp was not found in NUVRA_VIDEO_YT_DLP, "
                                     "Nuvra video_runtime/remote-resolver, or PATH."});

  // On PATH: the name itself before the name with ".exe", an earlier folder before a later one.
  const fs::path a = temp_path() / "path-a";
  const fs::path b = temp_path() / "path-b";
  resolver(b / "yt-dlp.exe", "b-exe");
  resolver(b / "yt-dlp", "b-plain");
  env_.set("PATH", a.string() + ":" + b.string());
  e = check_remote_resolver_readiness();
  EXPECT_EQ(e.mode, VideoEngineMode::kReal);
  EXPECT_EQ(e.executable_path, (b / "yt-dlp").string());
  EXPECT_EQ(e.version, "b-plain");
  EXPECT_EQ(e.diagnostics,
            std::vector<std::string>{"System yt-dlp detected outside the Nuvra portable payload; "
                                     "package it before release smoke."});
  fs::create_directories(a / "yt-dlp");  // a folder is no program
  resolver(a / "yt-dlp.exe", "a-exe");
  // The folder a comes first in PATH, so its "yt-dlp.exe" is chosen although b still holds the
  // plain name.
  EXPECT_EQ(check_remote_resolver_readiness().executable_path, (a / "yt-dlp.exe").string());
  EXPECT_EQ(find_program_on_path({"nothing", "yt-dlp"}), a / "yt-dlp.exe");

  // The payload's own comes before PATH; real only with its sentinel, whose version wins.
  resolver(dir / "yt-dlp.exe", "2025.02.01");
  e = check_remote_resolver_readiness();
  // PATH still offers a working program, yet the payload's own copy decides the result and gives
  // missing until its sentinel is written.
  EXPECT_EQ(e.mode, VideoEngineMode::kMissing);
  EXPECT_EQ(e.executable_path, (dir / "yt-dlp.exe").string());
  EXPECT_EQ(e.version, "2025.02.01");
  EXPECT_EQ(
      e.diagnostics,
      std::vector<std::string>{
          "Managed yt-dlp binary exists, but the Nuvra remote resolver sentinel is missing."});
  // In the raw string \t is a JSON escape, which parsing turns into a tab; trimming then leaves
  // "2025.03", preferred to the program's "2025.02.01".
  std::ofstream(dir / "nuvra-remote-resolver.ready.json") << R"({"version":"\t2025.03 "})";
  e = check_remote_resolver_readiness();
  EXPECT_EQ(e.mode, VideoEngineMode::kReal);
  EXPECT_EQ(e.version, "2025.03");
  EXPECT_TRUE(e.diagnostics.empty());
  EXPECT_EQ(e.sentinel_path, (dir / "nuvra-remote-resolver.ready.json").string());

  // The variable names the program outright: a missing one is not replaced by the payload's.
  env_.set("NUVRA_VIDEO_YT_DLP", (temp_path() / "gone").string());
  e = check_remote_resolver_readiness();
  EXPECT_EQ(e.mode, VideoEngineMode::kMissing);
  EXPECT_EQ(e.executable_path, (temp_path() / "gone").string());
  EXPECT_EQ(e.version, std::nullopt);
  EXPECT_EQ(e.diagnostics, std::vector<std::string>{"NUVRA_VIDEO_YT_DLP points to a missing "
                                                    "executable: " +
                                                    (temp_path() / "gone").string()});
  // With the sentinel gone the payload's copy would be missing again, but the program named by the
  // variable is real and only gains a note.
  fs::remove(dir / "nuvra-remote-resolver.ready.json");
  const fs::path chosen = script(temp_path() / "my-yt-dlp", "echo 2099.1");
  env_.set("NUVRA_VIDEO_YT_DLP", "  " + chosen.string() + " ");
  e = check_remote_resolver_readiness();
  EXPECT_EQ(e.mode, VideoEngineMode::kReal);
  EXPECT_EQ(e.version, "2099.1");
  EXPECT_EQ(e.diagnostics,
            std::vector<std::string>{"No Nuvra remote resolver sentinel found; "
                                     "portable yt-dlp packaging is not proven yet."});
}

// Debian's yt-dlp found on PATH and asked for its version.
TEST_F(VideoRuntimeHealthTest, TheRealResolverOnPath) {
  env_.set("PATH", "/usr/bin");
  // An absent yt-dlp fails the test rather than skipping it, so a machine set up without it is
  // noticed.
  if (!fs::exists("/usr/bin/yt-dlp")) GTEST_FAIL() << "yt-dlp is not installed: run scripts/setup";
  const VideoEngineHealth resolver = check_remote_resolver_readiness();
  EXPECT_EQ(resolver.mode, VideoEngineMode::kReal);
  EXPECT_EQ(resolver.executable_path, "/usr/bin/yt-dlp");
  ASSERT_EQ(resolver.diagnostics.size(), 1u);
  EXPECT_TRUE(resolver.diagnostics[0].starts_with("System yt-dlp detected outside"));
  ASSERT_TRUE(resolver.version.has_value());
  EXPECT_FALSE(resolver.version->empty());
  // The cast matters: isdigit is undefined for a negative char.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(resolver.version->front())))
      << *resolver.version;
}

}  // namespace
}  // namespace nuvra::domain::video_runtime
