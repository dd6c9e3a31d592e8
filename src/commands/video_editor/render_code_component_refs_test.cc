// Code component frame sets in a render: each reference checked against the canvas and its
// manifest, mapped to a frame-sequence clip, and composited over a clip by the real ffmpeg.
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_graph.h"
#include "commands/video_editor/render_jobs.h"
#include "commands/video_editor/render_test_media.h"
#include "commands/video_editor/render_worker.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace testing;

// Each test starts with the job registry cleared and a fresh frame set on disk. The manifest and
// the reference describe that set in the same terms, so a test gets one particular error by
// altering one side, or both sides alike when the canvas itself is the thing compared.
class CodeComponentRefTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    clear_render_jobs_for_testing();
    make_set();
  }
  // Rebuilds the files, manifest_ and ref_ together, so a test can call it again to undo any
  // damage. It has to return void because ASSERT_TRUE leaves the enclosing function with a bare
  // return.
  void make_set() {
    frames_ = temp_path() / "set" / "frames";
    // The whole set goes, not just the pictures: a case may have put a folder where 000001.png
    // belongs, and ffmpeg could not write its picture over that.
    fs::remove_all(temp_path() / "set");
    fs::create_directories(frames_);
    // Three transparent frames with an opaque green square in the middle.
    for (int i = 0; i < 3; ++i) {
      // The black source has zero alpha and both layers stay rgba, so everything outside the
      // square remains see-through. At offset 120,90 and size 80x60 the square covers x 120 to 199
      // and y 90 to 149, with its middle at 160,120. The colour sources never end, hence the limit
      // of one frame.
      ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "color=c=black@0.0:s=320x240,format=rgba", "-f",
                              "lavfi", "-i", "color=c=0x00FF00:s=80x60,format=rgba",
                              "-filter_complex", "[0][1]overlay=120:90:format=auto,format=rgba",
                              "-frames:v", "1", (frames_ / fmt::format("{:06}.png", i)).string()}));
    }
    manifest_ =
        bj::parse(R"({"schemaVersion":"nuvra.video.code-component.frames.v1","status":"ready",
        "componentId":"cmp","rendererVersion":"1","frameCount":3,"fps":30,"width":320,"height":240,
        "transparent":true,"frames":[]})")
            .as_object();
    // One digest text serves the manifest and the reference alike, so changing it on one side is
    // enough to make the set stale.
    const std::string digest = "sha256:" + std::string(64, 'a');
    manifest_["rendererDigest"] = manifest_["sourceDigest"] = manifest_["renderDigest"] = digest;
    for (int i = 0; i < 3; ++i) {
      const fs::path f = frames_ / fmt::format("{:06}.png", i);
      // The hashes are taken from the bytes on disk, so the pictures must already be written.
      // Encoding them again without redoing this step would break the match.
      manifest_["frames"].as_array().push_back(
          bj::object{{"file", fmt::format("{:06}.png", i)},
                     {"sha256", "sha256:" + *sha256_hex_of_file(f.string())}});
    }
    write_manifest();
    // The range starts at source frame 0 and lasts 3 frames, which uses up the whole set (frames 0
    // to 2). Moving sourceInFrame by just one therefore runs past the end.
    ref_ = bj::object{{"trackId", "v0"},
                      {"clipId", "cc"},
                      {"assetRef", "m"},
                      {"componentId", "cmp"},
                      {"rendererVersion", "1"},
                      {"rendererDigest", digest},
                      {"sourceDigest", digest},
                      {"renderDigest", digest},
                      {"manifestPath", (temp_path() / "set" / "manifest.json").string()},
                      {"framePattern", (frames_ / "%06d.png").string()},
                      {"frameCount", 3},
                      {"fps", 30},
                      {"width", 320},
                      {"height", 240},
                      {"startFrame", 0},
                      {"durationFrames", 3},
                      {"sourceInFrame", 0},
                      {"transform", nullptr},
                      {"keyframes", bj::array()}};
  }
  // Replaces the file with manifest_ as it stands now. The stream is a temporary, so it is flushed
  // and closed when the statement ends and the next reader sees the full text.
  void write_manifest() {
    std::ofstream(temp_path() / "set" / "manifest.json") << bj::serialize(manifest_);
  }
  // Builds a timeline with an empty track v0 and a track v1 holding the red clip. The references
  // travel as JSON text inside a tractor property, not as clips of a track. Only the compositing
  // test creates red.mp4, since building the graph is expected to succeed without it.
  XmlDocument document(const bj::value& refs) {
    XmlDocument doc;
    doc.producers = {{"red", (temp_path() / "red.mp4").string()}};
    doc.tracks = {XmlTrack{"v0", "video", {}, 0},
                  XmlTrack{"v1", "video", {{"red", "c1", 0, 2, 0, 3}}, 1}};
    doc.tractor_properties = {{"nuvra_code_component_refs", bj::serialize(refs)}};
    return doc;
  }
  fs::path frames_;
  bj::object manifest_, ref_;
};

TEST_F(CodeComponentRefTest, AValidReferenceBecomesAFrameSequenceClip) {
  auto graph = build_render_graph_from_mlt(document(bj::array{ref_}).text(), 30);
  ASSERT_TRUE(graph) << graph.error().text();
  ASSERT_EQ(graph->clips.size(), 2u);
  // The component clip is expected after the timeline's own clip, even though its track has the
  // lower index.
  const RenderGraphClip& c = graph->clips.back();
  EXPECT_EQ(c.source_type, "code-component-sequence");
  EXPECT_EQ(c.resource, (frames_ / "%06d.png").string());
  EXPECT_EQ(c.frame_count, 3u);
  EXPECT_EQ(c.track_index, 0u);
  // The last source frame is inclusive: start 0 plus 3 frames minus 1 gives 2.
  EXPECT_EQ(c.source_out_frame, 2u);
  EXPECT_EQ(c.clip_id, "cc");
}

TEST_F(CodeComponentRefTest, EveryBrokenCheckNamesItsCode) {
  using Change = std::function<void(bj::object & ref, const fs::path& set, bj::object& manifest)>;
  // A change may edit the reference, the files under the set folder or the manifest in memory. A
  // null error means that the graph must still build.
  struct Case {
    const char* name;
    Change change;
    const char* error;
  };
  const Case cases[] = {
      {"fps off by 1e-7",
       [](auto& r, auto&, auto& m) {
         // Reference and manifest move together, so they still agree and only the distance to the
         // canvas rate of 30 is tested. A gap of 1e-7 must pass, while the later case with 1e-6
         // must fail, which puts the tolerance between the two.
         r["fps"] = 30.0000001;
         m["fps"] = 30.0000001;
       },
       nullptr},
      {"fps off by 1e-5", [](auto& r, auto&, auto&) { r["fps"] = 30.00001; },
       "render-code-component-format-mismatch"},
      {"1801 frames", [](auto& r, auto&, auto&) { r["frameCount"] = 1801; },
       "render-code-component-metadata-invalid"},
      {"no pattern", [](auto& r, auto&, auto&) { r.erase("framePattern"); },
       "render-code-component-metadata-invalid"},
      {"width", [](auto& r, auto&, auto&) { r["width"] = 321; },
       "render-code-component-format-mismatch"},
      {"width a float", [](auto& r, auto&, auto&) { r["width"] = 320.0; },
       "render-code-component-format-mismatch"},
      {"manifest width a float", [](auto&, auto&, auto& m) { m["width"] = 320.0; },
       "render-code-component-digest-stale"},
      {"metadata texts spaced", [](auto& r, auto&, auto&) { r["componentId"] = " cmp "; }, nullptr},
      {"manifest text spaced",
       [](auto& r, auto&, auto& m) {
         // Both texts are equal here and the set is still stale. Together with the case before,
         // this fixes the rule that spaces are trimmed from the reference but not from the
         // manifest.
         r["componentId"] = " cmp ";
         m["componentId"] = " cmp ";
       },
       "render-code-component-digest-stale"},
      {"range past the set", [](auto& r, auto&, auto&) { r["sourceInFrame"] = 1; },
       "render-code-component-frame-range-invalid"},
      {"no manifest", [](auto& r, auto&, auto&) { r["manifestPath"] = "/nowhere/manifest.json"; },
       "render-code-component-manifest-missing"},
      {"manifest unreadable JSON",
       [](auto&, auto& set, auto&) { std::ofstream(set / "manifest.json") << "{"; },
       "render-code-component-manifest-invalid"},
      {"manifest not ready", [](auto&, auto&, auto& m) { m["status"] = "rendering"; },
       "render-code-component-digest-stale"},
      {"other render digest",
       [](auto& r, auto&, auto&) { r["renderDigest"] = "sha256:" + std::string(64, 'b'); },
       "render-code-component-digest-stale"},
      {"one frame fewer than the count",
       [](auto&, auto&, auto& m) { m["frames"].as_array().pop_back(); },
       "render-code-component-digest-stale"},
      {"frames not a list", [](auto&, auto&, auto& m) { m["frames"] = bj::object{}; },
       "render-code-component-digest-stale"},
      {"manifest a list",
       [](auto&, auto& set, auto&) { std::ofstream(set / "manifest.json") << "[]"; },
       "render-code-component-digest-stale"},
      {"frame gone", [](auto&, auto& set, auto&) { fs::remove(set / "frames" / "000001.png"); },
       "render-code-component-frame-missing"},
      // A folder where a file belongs cannot be read: it is missing, not a file of no bytes.
      {"manifest a folder",
       [](auto& r, auto& set, auto&) {
         fs::create_directories(set / "manifest-folder");
         r["manifestPath"] = (set / "manifest-folder").string();
       },
       "render-code-component-manifest-missing"},
      {"frame a folder",
       [](auto&, auto& set, auto&) {
         // The folder takes the very name of the frame, so a test for mere existence would let it
         // through.
         fs::remove(set / "frames" / "000001.png");
         fs::create_directories(set / "frames" / "000001.png");
       },
       "render-code-component-frame-missing"},
      {"frame changed",
       [](auto&, auto& set, auto&) {
         // One byte added after the end of the picture leaves the image as it was but changes the
         // file's hash.
         std::ofstream(set / "frames" / "000002.png", std::ios::app) << "x";
       },
       "render-code-component-frame-hash-invalid"},
      {"frame of another size",
       [](auto&, auto& set, auto& m) {
         const fs::path f = set / "frames" / "000000.png";
         ASSERT_TRUE(make_picture(f, "green", 160, 120));
         // The manifest gets the hash of the new, smaller picture. Otherwise the hash check would
         // fail and the size check would not be what this case proves.
         m["frames"].as_array()[0].as_object()["sha256"] =
             "sha256:" + *sha256_hex_of_file(f.string());
       },
       "render-code-component-frame-dimensions-invalid"},
      // Only the header's size is checked; the pixels are left to the encoder.
      {"frame pixels damaged",
       [](auto&, auto& set, auto& m) {
         const fs::path f = set / "frames" / "000000.png";
         std::ifstream in(f, std::ios::binary);
         std::string bytes((std::istreambuf_iterator<char>(in)), {});
         // The file is closed here because the same path is truncated and written again below.
         in.close();
         // Cuts the file right after the IDAT tag. The PNG header with width and height comes
         // before that tag and survives, while the compressed pixels are replaced by 64 zero
         // bytes.
         bytes.resize(bytes.find("IDAT") + 4);
         bytes += std::string(64, '\0');
         std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
         // The hash is renewed so that the damaged pixels are the only thing wrong with the frame.
         m["frames"].as_array()[0].as_object()["sha256"] =
             "sha256:" + *sha256_hex_of_file(f.string());
       },
       nullptr},
      {"no such track", [](auto& r, auto&, auto&) { r["trackId"] = "v9"; },
       "render-code-component-track-missing"},
      {"fps off by exactly 1e-6",
       [](auto& r, auto&, auto& m) {
         r["fps"] = 30.000001;
         m["fps"] = 30.000001;
       },
       "render-code-component-format-mismatch"},
      {"pattern without its number, entries stale",
       [](auto& r, auto&, auto& m) {
         // Two faults at once show the order of the checks: the pattern is reported, so it is
         // judged before the names of the frame entries.
         r["framePattern"] = "/f/frame.png";
         m["frames"].as_array()[0].as_object()["file"] = "x.png";
       },
       "render-code-component-metadata-invalid"},
      {"pattern with two numbers",
       [](auto& r, auto&, auto&) { r["framePattern"] = "/f/%06d-%06d.png"; },
       "render-code-component-metadata-invalid"},
      {"pattern without its number, manifest stale",
       [](auto& r, auto&, auto& m) {
         // The counterpart of the case above: a manifest that is not ready is reported ahead of
         // the bad pattern. The order is thus manifest state, pattern, then entries.
         r["framePattern"] = "/f/frame.png";
         m["status"] = "rendering";
       },
       "render-code-component-digest-stale"},
      {"digest in capitals",
       [](auto&, auto&, auto& m) {
         auto& entry = m["frames"].as_array()[0].as_object();
         std::string d(entry["sha256"].as_string());
         // Starts at 7 to skip the prefix "sha256:", so only the hex digits change case. The
         // comparison is expected to tell capitals from small letters.
         for (std::size_t i = 7; i < d.size(); ++i) d[i] = static_cast<char>(std::toupper(d[i]));
         entry["sha256"] = d;
       },
       "render-code-component-frame-hash-invalid"},
  };
  // Each case edits its own copy of this reference, so no change leaks into the next one.
  const bj::object base = ref_;
  for (const auto& c : cases) {
    // Cases delete, replace and damage files, so the set is made anew for every one of them. This
    // also resets manifest_, which is why the copy to compare with is taken only afterwards.
    make_set();
    bj::object ref = base;
    const bj::object manifest = manifest_;
    c.change(ref, temp_path() / "set", manifest_);
    // Written only when the change touched manifest_. Some cases write "{" or "[]" straight into
    // manifest.json, and saving the unchanged object here would wipe that out.
    if (manifest_ != manifest) write_manifest();
    auto graph = build_render_graph_from_mlt(document(bj::array{ref}).text(), 30);
    if (c.error == nullptr) {
      EXPECT_TRUE(graph) << c.name << ": " << graph.error().text();
    } else {
      ASSERT_FALSE(graph) << c.name;
      EXPECT_EQ(graph.error().text(), c.error) << c.name;
    }
  }
}

// The mapping alone: which key is missing decides the code, and the frame range takes its
// defaults when the keys are left out.
TEST(CodeComponentRefMapping, ChecksInOrderAndTheRangeDefaults) {
  // The index 4 matches no position in a list of one track, so a result of 4 can only have come
  // from this map.
  const std::unordered_map<std::string, std::uint64_t> tracks = {{"v0", 4}};
  // A null error marks a case that must map, and the four numbers are then compared. For failing
  // cases they stay zero and are not looked at.
  struct Case {
    const char* name;
    bj::object ref;
    const char* error;
    std::uint64_t source_in, duration, last, start;
  };
  const bj::object base = {{"trackId", "v0"}, {"clipId", "cc"}, {"framePattern", "/f/%06d.png"}};
  // Copies base, applies the changes and then drops keys, so a key named in both lists ends up
  // missing.
  auto with = [&](std::initializer_list<std::pair<std::string, bj::value>> changes,
                  std::initializer_list<std::string_view> drop = {}) {
    bj::object o = base;
    for (auto& [k, v] : changes) o[k] = v;
    for (std::string_view k : drop) o.erase(k);
    return o;
  };
  // The last frame is source in plus duration minus 1: 10 + 20 - 1 = 29. With the empty range 0 +
  // 0 - 1 stays at 0 instead of wrapping round. In the saturating case the sum stops at the
  // largest 64-bit value and the subtraction then gives one less.
  const Case cases[] = {
      {"defaults", base, nullptr, 0, 1, 0, 0},
      {"source in alone", with({{"sourceInFrame", 5}}), nullptr, 5, 1, 5, 0},
      {"ten and twenty", with({{"sourceInFrame", 10}, {"durationFrames", 20}, {"startFrame", 7}}),
       nullptr, 10, 20, 29, 7},
      {"empty range", with({{"durationFrames", 0}}), nullptr, 0, 0, 0, 0},
      // A float is no count, whatever its value: the defaults apply.
      {"floats", with({{"sourceInFrame", 5.0}, {"durationFrames", 4.0}, {"startFrame", 7.0}}),
       nullptr, 0, 1, 0, 0},
      {"saturating sum",
       with({{"sourceInFrame", std::numeric_limits<std::uint64_t>::max()}, {"durationFrames", 3}}),
       nullptr, std::numeric_limits<std::uint64_t>::max(), 3,
       std::numeric_limits<std::uint64_t>::max() - 1, 0},
      {"no track id", with({}, {"trackId"}), "render-code-component-metadata-invalid"},
      {"blank track id", with({{"trackId", "  "}}), "render-code-component-metadata-invalid"},
      {"unknown track before a missing clip id", with({{"trackId", "v9"}}, {"clipId"}),
       "render-code-component-track-missing"},
      {"no clip id", with({}, {"clipId"}), "render-code-component-metadata-invalid"},
      {"no pattern", with({}, {"framePattern"}), "render-code-component-metadata-invalid"},
  };
  for (const Case& c : cases) {
    auto clip = map_code_component_ref(c.ref, 30, 320, 240, tracks);
    if (c.error != nullptr) {
      ASSERT_FALSE(clip) << c.name;
      EXPECT_EQ(clip.error().text(), c.error) << c.name;
      // A failed result holds no clip, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(clip) << c.name << ": " << clip.error().text();
    EXPECT_EQ(clip->track_index, 4u) << c.name;
    EXPECT_EQ(clip->source_in_frame, c.source_in) << c.name;
    EXPECT_EQ(clip->duration_frames, c.duration) << c.name;
    EXPECT_EQ(clip->source_out_frame, c.last) << c.name;
    EXPECT_EQ(clip->start_frame, c.start) << c.name;
    EXPECT_EQ(clip->resource, "/f/%06d.png") << c.name;
    // The base reference has no frameCount and the clip must not invent one. With the full
    // reference, the first test expects 3.
    EXPECT_FALSE(clip->frame_count) << c.name;
  }
}

TEST_F(CodeComponentRefTest, TheFrameSetIsCompositedOverTheClip) {
  // The render reads real pixels, so unlike the graph tests this one needs the red clip on disk
  // before the job starts.
  ASSERT_TRUE(make_clip(temp_path() / "red.mp4", "red", 1.0, 320, 240));
  bj::object ref = ref_;
  VideoEditorStartRenderJobInput in;
  in.project_id = "p";
  in.output_path = (temp_path() / "out" / "overlay.mp4").string();
  in.render_xml = document(bj::array{ref}).text();
  in.fps = 30;
  // Only the preset is set. Fields left empty do not override the defaults when the options are
  // merged.
  VideoEditorRenderEncodeOptions options;
  options.encoder_preset = "ultrafast";
  in.render_options = options;
  auto started = start_render_job(in, 1, std::nullopt);
  ASSERT_TRUE(started) << started.error().text();
  std::optional<VideoEditorRenderJobRecord> job;
  // Polls up to 1200 times with 50 ms between, about 60 seconds, and stops early on either final
  // status.
  for (int i = 0; i < 1200; ++i) {
    job = find_render_job(started->job_id);
    if (job && (job->status == "succeeded" || job->status == "failed")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The job record tells only the status, so the worker threads are waited for separately before
  // the output is read.
  ASSERT_TRUE(wait_for_render_workers(std::chrono::seconds(30)));
  ASSERT_EQ(job->status, "succeeded") << job->error.value_or("");
  const fs::path out = temp_path() / "out" / "overlay.mp4";
  // The component's square is drawn above the clip, which shows around it.
  EXPECT_TRUE(near_colour(pixel_at(out, 0.03, 160, 120), {0, 255, 0})) << "square";
  // The point 20,20 lies outside the square, where the frames are transparent, so the red clip
  // must show. At 30 frames per second, 0.03 s still falls within the first frame, which ends at
  // about 0.033 s.
  EXPECT_TRUE(near_colour(pixel_at(out, 0.03, 20, 20), {255, 0, 0})) << "clip";
}

}  // namespace
}  // namespace nuvra::commands::video_editor
