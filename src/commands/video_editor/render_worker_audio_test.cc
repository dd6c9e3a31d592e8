// The frozen project audio plan, its sidecar tools, probes and digests, the silent soundtrack
// of a mute timeline and the evidence check, with the real ffmpeg and ffprobe.
#include "commands/video_editor/render_worker_audio.h"

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_jobs.h"
#include "commands/video_editor/render_test_media.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Each call parses a fresh tree, so a test can edit its copy without touching another's. At 30 fps
// the 90 frames make 3 s; of the three clips, m1 has a percent-encoded uri, v1 has only a preview
// path and a null audio object, and v2 is a picture.
bj::value audio_snapshot() {
  return bj::parse(R"({
    "projectId": "vp", "revision": {"revisionId": "r1", "contentHash": "h"},
    "assets": [
      {"id": "music", "kind": "audio", "uri": "file:///media/m%20usic.m4a"},
      {"id": "film", "kind": "video", "metadata": {"nativePreviewPath": "/media/preview.mp4"}},
      {"id": "still", "kind": "image"}],
    "timeline": {"fps": 30, "durationFrames": 90, "tracks": [
      {"id": "a", "kind": "audio", "audioRole": "music", "clips": [
        {"id": "m1", "kind": "audio", "assetRef": "music", "startFrame": 15, "durationFrames": 30,
         "sourceInFrame": 30, "audio": {"volume": 3, "fadeInFrames": 6}}]},
      {"id": "v", "kind": "video", "clips": [
        {"id": "v1", "kind": "video", "assetRef": "film", "startFrame": 0, "durationFrames": 60,
         "audio": null},
        {"id": "v2", "kind": "image", "assetRef": "still", "startFrame": 0, "durationFrames": 60}]}]}})");
}

// The frame numbers of the fixture are divided by its fps: start 15 gives 0.5 s, source in 30
// gives 1.0 s and a fade of 6 frames gives 0.2 s.
TEST(FrozenAudioRequest, ClipsInSecondsBoundToLocalFiles) {
  auto r = build_frozen_audio_mix_request(audio_snapshot());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  const auto& req = **r;
  EXPECT_EQ(req.project_id, "vp");
  EXPECT_DOUBLE_EQ(req.duration_seconds, 3.0);
  EXPECT_EQ(req.sample_rate, 48000u);
  EXPECT_EQ(req.channels, 2u);
  ASSERT_EQ(req.clips.size(), 2u);  // the image clip is no sound
  EXPECT_EQ(req.clips[0].path, "/media/m usic.m4a");
  EXPECT_EQ(req.clips[0].audio_role, "music");
  EXPECT_DOUBLE_EQ(req.clips[0].timeline_start_seconds, 0.5);
  EXPECT_DOUBLE_EQ(req.clips[0].source_start_seconds, 1.0);
  // The snapshot asks for volume 3 and the request carries 2.0, so the plan limits the gain
  // instead of refusing the clip.
  EXPECT_DOUBLE_EQ(*req.clips[0].volume, 2.0);
  EXPECT_DOUBLE_EQ(*req.clips[0].fade_in_seconds, 0.2);
  EXPECT_EQ(req.clips[1].path, "/media/preview.mp4");  // a preview as the last resort
  // A null audio object is no error: the clip stays audible at volume 1.
  EXPECT_DOUBLE_EQ(*req.clips[1].volume, 1.0);

  using Change = std::function<void(bj::value&)>;
  // Each case is one edit to a fresh snapshot and the outcome expected from it. Errors, an empty
  // plan and a clip count share one string, so a single comparison covers all three.
  struct Case {
    const char* name;
    Change change;
    std::string outcome;  // an error code, "none", or "clips=<n>"
  };
  // Returns a reference into the given snapshot, so edits made through it reach the plan. On the
  // object, operator[] adds an absent key such as "solo", while at() throws when the key or index
  // is not there.
  auto track = [](bj::value& s, int i) -> bj::object& {
    return s.at("timeline").at("tracks").at(i).as_object();
  };
  const Case cases[] = {
      {"solo audio track only", [&](bj::value& s) { track(s, 0)["solo"] = true; }, "clips=1"},
      {"fps 0 counts as 30", [](bj::value& s) { s.at("timeline").at("fps") = 0; }, "clips=2"},
      {"muted tracks",
       [&](bj::value& s) {
         // Each track holds one audible clip, so both must be silenced to reach an empty plan;
         // "muted" is tried on the audio track and "hidden" on the video track.
         track(s, 0)["muted"] = true;
         track(s, 1)["hidden"] = true;
       },
       "none"},
      {"muted clip",
       [&](bj::value& s) { track(s, 0)["clips"].at(0).at("audio").as_object()["muted"] = true; },
       "clips=1"},
      {"asset missing", [&](bj::value& s) { track(s, 0)["clips"].at(0).at("assetRef") = "gone"; },
       "video_render_snapshot_audio_asset_missing"},
      {"no local path", [](bj::value& s) { s.at("assets").at(1).as_object().erase("metadata"); },
       "video_render_snapshot_audio_local_path_missing"},
      {"duplicate clip id", [&](bj::value& s) { track(s, 1)["clips"].at(0).at("id") = "m1"; },
       "video_render_snapshot_audio_invalid"},
      {"duplicate asset id", [](bj::value& s) { s.at("assets").at(2).at("id") = "music"; },
       "video_render_snapshot_audio_invalid"},
      {"solo flag as text", [&](bj::value& s) { track(s, 0)["solo"] = "yes"; },
       "video_render_snapshot_audio_invalid"},
      {"image asset on an audio clip",
       [&](bj::value& s) { track(s, 0)["clips"].at(0).at("assetRef") = "still"; },
       "video_render_snapshot_audio_invalid"},
      {"blank project id", [](bj::value& s) { s.at("projectId") = "  "; },
       "video_render_snapshot_audio_invalid"},
      {"volume as text",
       [&](bj::value& s) { track(s, 0)["clips"].at(0).at("audio").at("volume") = "2"; },
       "video_render_snapshot_audio_invalid"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, otherwise the edits of earlier rows would pile up.
    bj::value s = audio_snapshot();
    c.change(s);
    auto got = build_frozen_audio_mix_request(s);
    // The order matters: the result must hold a value before the optional inside it is looked at,
    // and that optional must be set before its clips are counted.
    std::string outcome = !got    ? got.error().text()
                          : !*got ? "none"
                                  : "clips=" + std::to_string((*got)->clips.size());
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

TEST(FrozenAudioRequest, LocalPathsFromUris) {
  // The scheme matches in either case, surrounding blanks are dropped, and a cut-off, non-hex or
  // NUL escape refuses the whole uri. A relative path counts only with a leading ./ or ../, so
  // "media/x.mp4" gives nothing.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file:///a/b%20c.wav", "/a/b c.wav"},
      {"FILE:///a.wav", "/a.wav"},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"  /abs/path.mp4 ", "/abs/path.mp4"},
      {"./rel.mp4", "./rel.mp4"},
      {"../up.mp4", "../up.mp4"},
      {"C:\\media\\x.mp4", "C:\\media\\x.mp4"},
      {"https://host/x.mp4", std::nullopt},
      {"media/x.mp4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(local_path_from_uri(uri), want) << uri;
}

TEST(FrozenAudio, WavHeaderDigestsAndSourceLength) {
  std::ostringstream out;
  // 480000 bytes are 2.5 s of sound: 48000 samples × 2 channels × 2 bytes is 192000 bytes a
  // second.
  ASSERT_TRUE(write_wav_header(out, 480000, 48000, 2));
  const std::string h = out.str();
  ASSERT_EQ(h.size(), 44u);
  EXPECT_EQ(h.substr(0, 4), "RIFF");
  // Reads a little-endian 32-bit field. The cast through unsigned char is needed because a signed
  // char of 0x80 or more would sign-extend and overwrite the higher bytes.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(h[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 3])) << 24;
  };
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 + 480000 = 480036.
  EXPECT_EQ(u32(4), 480036u);
  EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(24), 48000u);
  EXPECT_EQ(u32(28), 192000u);
  EXPECT_EQ(h.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 480000u);
  std::ostringstream huge;
  // Adding 36 to this length passes 32 bits and would wrap round to 20; the size field is held at
  // its maximum instead.
  ASSERT_TRUE(write_wav_header(huge, 0xFFFFFFF0ULL, 48000, 2));
  EXPECT_EQ(huge.str().substr(4, 4), std::string(4, '\xFF'));

  // The clip needs its source to last 10 + 5 = 15 s, and the tolerance is one frame at 30 fps plus
  // 1 ms, about 0.034 s. A source of 14.97 s is 0.03 s short and passes; 14.9 s is 0.1 s short and
  // fails.
  VideoEditorAudioMixClip clip;
  clip.source_start_seconds = 10;
  clip.duration_seconds = 5;
  const double t = 1.0 / 30 + 0.001;
  EXPECT_TRUE(check_audio_source_long_enough(clip, 14.97, t));
  EXPECT_EQ(check_audio_source_long_enough(clip, 14.9, t).error().text(),
            "video_render_audio_source_too_short");

  // A timeline without sound still gets a request digest, taken over the JSON text null.
  EXPECT_EQ(audio_mix_request_digest(std::nullopt).value(), sha256_hex_of_bytes("null"));
}

class FrozenAudioStepTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The tests here register their job under one fixed id, so records left by an earlier test
    // must go first.
    clear_render_jobs_for_testing();
    media_ = temp_path() / "media";
    fs::create_directories(media_);
  }
  fs::path sidecar() const {
    return storage_plane::video_runtime_dir(storage::runtime_root()) / "render-sidecar";
  }
  // The sidecar holds Debian's tools, as an installed sidecar runtime would.
  void install_sidecar() {
    fs::create_directories(sidecar() / "bin");
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      // getenv returns null when PATH is unset, and building a string from null is undefined,
      // hence the fallback.
      const char* path = std::getenv("PATH");
      const auto found = platform::find_program(tool, path ? path : "/usr/bin");
      // A failed ASSERT returns from this helper only; the calling test carries on without the
      // tool.
      ASSERT_TRUE(found) << tool;
      // copy_file without options refuses an existing target, so a test can install the sidecar
      // only once.
      fs::copy_file(*found, sidecar() / "bin" / tool);
    }
  }
  // The audio step stores its evidence on a registered job, so a test needs this record before it
  // runs the step.
  std::string register_job() {
    VideoEditorRenderJobRecord job;
    job.job_id = "video-render-audio-step";
    job.status = "running";
    job.queued_at = "2026-01-01T00:00:00Z";
    register_render_job(job);
    return job.job_id;
  }
  fs::path media_;
};

TEST_F(FrozenAudioStepTest, ProbesAndToolLookup) {
  ASSERT_TRUE(testing::make_clip(media_ / "tone.mp4", "red", 1.0, 64, 48));
  ASSERT_TRUE(testing::make_clip(media_ / "mute.mp4", "red", 1.0, 64, 48, false));
  // Must come before install_sidecar, while neither lookup folder holds the tool.
  EXPECT_EQ(resolve_managed_audio_tool("ffmpeg").error().text(),
            "video_render_managed_audio_runtime_missing");
  install_sidecar();
  auto ffprobe = resolve_managed_audio_tool("ffprobe");
  ASSERT_TRUE(ffprobe);
  EXPECT_EQ(*ffprobe, sidecar() / "bin" / "ffprobe");
  auto d = probe_audio_duration(*ffprobe, media_ / "tone.mp4");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_NEAR(*d, 1.0, 0.05);
  // A readable file without sound and a file that cannot be opened give different codes, so a
  // caller can tell them apart.
  EXPECT_EQ(probe_audio_duration(*ffprobe, media_ / "mute.mp4").error().text(),
            "video_render_audio_stream_missing");
  EXPECT_EQ(probe_audio_duration(*ffprobe, media_ / "absent.mp4").error().text(),
            "video_render_audio_probe_failed");
  EXPECT_EQ(sha256_file_hex(media_ / "absent.mp4").error().text(),
            "video_render_audio_source_unreadable");
}

TEST_F(FrozenAudioStepTest, MuteTimelineGetsASilentSoundtrackAndItsEvidence) {
  install_sidecar();
  const std::string id = register_job();
  bj::value s = audio_snapshot();
  s.at("timeline").at("durationFrames") = 75;  // 2.5 s
  // With every track muted the plan is empty, which sends the step down its silence branch.
  for (auto& t : s.at("timeline").at("tracks").as_array()) t.as_object()["muted"] = true;
  RenderGraph graph;
  const fs::path dir = temp_path() / "work";
  fs::create_directories(dir);
  Status done = run_frozen_project_audio_step(id, dir, s, graph);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(graph.single_audio_track_resource, (dir / "snapshot-audio.wav").string());
  // 75 frames at 30 fps are 2.5 s, at 192000 bytes a second 480000 bytes of samples after the
  // 44-byte header.
  EXPECT_EQ(fs::file_size(dir / "snapshot-audio.wav"), 44u + 480000u);
  EXPECT_FALSE(fs::exists(dir / "snapshot-silence.pcm"));
  auto job = find_render_job(id);
  ASSERT_TRUE(job && job->worker_audio_mix);
  const bj::value& e = *job->worker_audio_mix;
  EXPECT_EQ(e.at("engine"), "pcm-silence");
  EXPECT_EQ(e.at("clipCount"), 0);
  EXPECT_TRUE(e.at("sourceDigests").as_array().empty());
  EXPECT_TRUE(e.at("inputAudioMeasurements").as_array().empty());
  EXPECT_EQ(e.at("revisionId"), "r1");
  EXPECT_EQ(e.at("requestDigest").as_string(), sha256_hex_of_bytes("null"));
  EXPECT_EQ(e.at("outputDigest").as_string(), *sha256_file_hex(dir / "snapshot-audio.wav"));
  // The evidence names the sidecar's ffmpeg even though the engine reads "pcm-silence".
  EXPECT_EQ(e.at("binaryDigest").as_string(), *sha256_file_hex(sidecar() / "bin" / "ffmpeg"));
  EXPECT_NEAR(e.at("measuredDurationSeconds").as_double(), 2.5, 0.01);
  EXPECT_TRUE(verify_worker_audio_evidence(*job));
  // The soundtrack rewritten, then gone.
  { std::ofstream(dir / "snapshot-audio.wav", std::ios::app) << "x"; }
  // One byte appended is enough: the check hashes the whole file again. The job record read
  // earlier still holds the old digest.
  EXPECT_EQ(verify_worker_audio_evidence(*job).error().text(), "video_render_worker_audio_changed");
  fs::remove(dir / "snapshot-audio.wav");
  // With the file gone the hashing fails first, so its own error comes back rather than the
  // "changed" code.
  EXPECT_EQ(verify_worker_audio_evidence(*job).error().text(),
            "video_render_audio_source_unreadable");
}

TEST_F(FrozenAudioStepTest, SoundingClipsAreMixedAndMeasured) {
  install_sidecar();
  ASSERT_TRUE(testing::make_clip(media_ / "tone.mp4", "red", 3.0, 64, 48));
  const std::string id = register_job();
  // Two clips of one file: one probe and one digest, two entries each.
  bj::value s = bj::parse(R"({"projectId": "vp", "revision": {"revisionId": "r1"},
    "assets": [{"id": "f", "kind": "video", "metadata": {"sourcePath": ""}}],
    "timeline": {"fps": 30, "durationFrames": 60, "tracks": [{"id": "v", "kind": "video", "clips": [
      {"id": "c1", "kind": "video", "assetRef": "f", "startFrame": 0, "durationFrames": 30},
      {"id": "c2", "kind": "video", "assetRef": "f", "startFrame": 30, "durationFrames": 30, "sourceInFrame": 30}]}]}})");
  // Set after parsing, so the path needs no JSON escaping inside the literal.
  s.at("assets").at(0).at("metadata").at("sourcePath") = (media_ / "tone.mp4").string();
  RenderGraph graph;
  const fs::path dir = temp_path() / "work";
  fs::create_directories(dir);
  Status done = run_frozen_project_audio_step(id, dir, s, graph);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(graph.single_audio_track_resource, (dir / "snapshot-audio.m4a").string());
  // Copied, because the record returned by find_render_job is a temporary that ends with this
  // statement.
  const bj::value e = *find_render_job(id)->worker_audio_mix;
  EXPECT_EQ(e.at("engine"), "managed-ffmpeg");
  EXPECT_EQ(e.at("clipCount"), 2);
  ASSERT_EQ(e.at("sourceDigests").as_array().size(), 2u);
  EXPECT_EQ(e.at("sourceDigests").at(0).at("sha256"), e.at("sourceDigests").at(1).at("sha256"));
  EXPECT_EQ(e.at("sourceDigests").at(1).at("assetId"), "f");
  EXPECT_EQ(e.at("inputAudioMeasurements").at(1).at("clipId"), "c2");
  // Planning the same snapshot again must give the same digest. This has to run before the
  // snapshot is edited below.
  auto plan = build_frozen_audio_mix_request(s);
  EXPECT_EQ(e.at("requestDigest").as_string(), *audio_mix_request_digest(*plan));
  EXPECT_NEAR(e.at("measuredDurationSeconds").as_double(), 2.0, 0.05);

  // A source shorter than its clip is refused before anything is mixed.
  s.at("timeline").at("tracks").at(0).at("clips").at(1).at("sourceInFrame") = 75;
  RenderGraph other;
  // Clip c2 now starts at 75 / 30 = 2.5 s and runs 1 s, so it needs 3.5 s from a 3 s file, far
  // beyond a one-frame tolerance.
  EXPECT_EQ(run_frozen_project_audio_step(id, dir, s, other).error().text(),
            "video_render_audio_source_too_short");
}

}  // namespace
}  // namespace nuvra::commands::video_editor
