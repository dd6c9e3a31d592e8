// Code component frame sets: source checks and collection, the published manifest against its
// request, stillness, the layout summary, renderer failures, and a render driven through a
// real node child standing in for the scene frame renderer.
#include "commands/video_editor/code_component_frames.h"

#include <fstream>
#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/code_component_commands.h"
#include "platform/process.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Gives the digest form used throughout: the seven characters "sha256:" followed by 64 hex digits.
// Code that needs the bare hex, such as the name of a frame set folder, drops those first seven
// characters.
std::string digest(std::string_view bytes) { return "sha256:" + sha256_hex_of_bytes(bytes); }

// Creates missing parent folders first, so a test can name a deep path directly. An existing file
// is replaced, which the spoiling cases rely on. The stream is a temporary that closes at the end
// of its statement, so the bytes can be read as soon as this returns.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Returns nullopt when the manifest cannot be opened. Most callers dereference the result at once,
// so they may only call this after a set has been published at the given folder.
std::optional<std::string> read_manifest_text(const fs::path& set) {
  std::ifstream in(set / "manifest.json", std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

VideoProjectComponentFileInput file(std::string path, std::string content) {
  // The digest has to be taken before content is moved into the result; hashing afterwards would
  // read a moved-from string.
  std::string sha = digest(content);
  return {std::move(path), std::move(content), std::move(sha)};
}

// Turns success into "<ok>" and failure into the error text, so a table of cases can hold the
// expected outcome as one string, whether it succeeds or fails.
std::string err(const Status& s) { return s ? "<ok>" : s.error().text(); }
// The same mapping for calls that return a value. The value is dropped, so tests that need it keep
// the Result and check it themselves.
template <class T>
std::string err(const Result<T>& r) {
  return r ? "<ok>" : r.error().text();
}

// Shared ground for the frame set tests: a project folder at ws/Video/vp inside the temporary
// folder, one request, and a way to publish a set that matches it. The derived fixtures add a
// renderer on top. Tests copy request_ before changing it where the original is still needed for
// comparison.
class CodeComponentFramesTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    root_ = temp_path() / "ws";
    project_ = root_ / "Video" / "vp";
    fs::create_directories(project_);
    // A fixed digest of 64 letters a, not one computed from the request. That is enough for the
    // tests that only compare or copy renderDigest; the real renderer recomputes it, which is why
    // its tests build their request with scene_request.
    hex_ = std::string(64, 'a');
    // Several values are tied to other places. sourceDigest belongs to the exact entry text,
    // newline included, that the source check and the render tests pass in. frameCount 3 matches
    // the three texts given to publish, and 3 frames at 10 fps is where the expected 300 ms comes
    // from.
    request_ = bj::object{{"componentId", "title"},
                          {"renderer", "svg"},
                          {"rendererVersion", "nuvra.svg.frames.v1"},
                          {"rendererDigest", digest("nuvra.svg.frames.v1")},
                          {"sourcePath", "components/title/scene.mjs"},
                          {"sourceDigest", digest("export function renderFrame() {}\n")},
                          {"renderDigest", "sha256:" + hex_},
                          {"librarySetDigest", digest("libs")},
                          {"frameCount", 3},
                          {"fps", 10},
                          {"width", 4},
                          {"height", 2},
                          {"transparent", true}};
  }

  // A published frame set whose frames hold the given texts.
  fs::path publish(const std::vector<std::string>& frames, bj::object extra = {}) {
    // The folder is named by the bare hex of the request's renderDigest, so hex_ and request_ must
    // stay in step.
    const fs::path set = project_ / "Artifacts/code-components" / hex_;
    bj::array list;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Six digits with leading zeros, as framePattern says: index 1 becomes 000001.png. The
      // conflict case that changes the extension searches for exactly this name.
      const std::string name = fmt::format("{:06}.png", i);
      put(set / "frames" / name, frames[i]);
      list.push_back(bj::object{{"file", name}, {"sha256", digest(frames[i])}});
    }
    // Starting from the request makes every field that is copied agree with it, so a set is valid
    // until a test spoils it. The assignments below then replace or add what belongs to the
    // manifest alone.
    bj::object manifest = request_.as_object();
    manifest.erase("sourcePath");
    manifest["schemaVersion"] = kCodeComponentFramesSchema;
    manifest["status"] = "ready";
    manifest["relativeFrameDirectory"] = "frames";
    manifest["framePattern"] = "%06d.png";
    // Replaces the request's count with the number of frames really written, so publishing other
    // than three frames gives a set that disagrees with request_.
    manifest["frameCount"] = frames.size();
    // The set hash covers the JSON text of the whole list, names and digests together. Field order
    // and the writer used are therefore part of the value: the same frames written with another
    // spacing would hash differently.
    manifest["frameSetHash"] = digest(json::write(list));
    manifest["frames"] = list;
    // Applied last, so that an entry in extra wins over any field set above. The set hash is
    // already fixed by then and does not follow such a change.
    for (auto& m : extra) manifest[m.key()] = m.value();
    put(set / "manifest.json", json::write(manifest));
    return set;
  }

  // root_ is the workspace folder and project_ the project inside it; the render call takes both.
  fs::path root_, project_;
  // The 64 hex digits of renderDigest without their prefix, which also name the published folder.
  std::string hex_;
  bj::value request_;
};

// Each row breaks one rule and expects the code for that rule, next to rows that sit just inside a
// limit. No files at all is accepted, and a set that lacks the entry file is reported as a digest
// mismatch rather than as invalid files.
TEST_F(CodeComponentFramesTest, SourceFileChecksInOrder) {
  // These 33 bytes give the request's sourceDigest. They also count towards the size limit, which
  // is why the big files below subtract entry.size().
  const std::string entry = "export function renderFrame() {}\n";
  const auto ok = file("components/title/scene.mjs", entry);
  struct Case {
    std::vector<VideoProjectComponentFileInput> files;
    bj::value request;
    std::string want;
  };
  // A source path without a folder is refused even though the file list itself is in order.
  bj::value bare = request_;
  bare.as_object()["sourcePath"] = "scene.mjs";
  // Path and content stay right and only the recorded digest is off, so the row shows that the
  // digest is recomputed from the content.
  auto wrong_sha = ok;
  wrong_sha.sha256 = digest("other");
  // The size rows pin the limit on the sum of all files, not on one file: 33 bytes of entry plus
  // 262,111 make 262,144 and pass, while one byte more is refused. The other rows cover five
  // files, a duplicate path, a dotted path and a file outside the entry's folder.
  const std::vector<Case> cases = {
      {{ok, file("components/title/a.mjs", "a"), file("components/title/b.mjs", "b"),
        file("components/title/c.mjs", "c"), file("components/title/d.mjs", "d")},
       request_, "video_rvml_component_source_files_invalid"},
      {{ok}, bj::value(1), "video_rvml_component_plan_invalid"},
      {{ok}, bare, "video_rvml_component_source_path_invalid"},
      {{}, request_, "<ok>"},
      {{ok, file("components/title/big.mjs", std::string(262'145 - entry.size(), 'x'))}, request_,
       "video_rvml_component_source_files_invalid"},
      {{ok, file("components/title/big.mjs", std::string(262'144 - entry.size(), 'x'))}, request_, "<ok>"},
      {{wrong_sha}, request_, "video_rvml_component_source_files_invalid"},
      {{ok, ok}, request_, "video_rvml_component_source_files_invalid"},
      {{ok, file("components/title/../x.mjs", "x")}, request_, "video_rvml_component_source_files_invalid"},
      {{ok, file("components/other/x.mjs", "x")}, request_, "video_rvml_component_source_files_invalid"},
      {{file("components/title/x.mjs", "x")}, request_, "video_rvml_component_source_digest_mismatch"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The rows have no names, so the index is what identifies a failing one; inserting a row
    // shifts the numbers after it.
    EXPECT_EQ(err(validate_component_source_files(cases[i].files, cases[i].request)), cases[i].want)
        << "case " << i;
  }
}

TEST_F(CodeComponentFramesTest, JoinRefusesAnchoredAndDottedPaths) {
  // Covers a leading slash, a leading backslash, a drive letter and dot segments at the start or
  // in the middle. "a/../b" would resolve to a place inside the project and is still refused: the
  // segments themselves are checked, not only where the path ends up.
  for (const char* bad : {"/etc/x", "\\x", "C:/x", "a/../b", "./a", "a/./b"}) {
    EXPECT_EQ(err(join_component_relative_path(project_, bad)), "video_rvml_component_source_path_invalid")
        << bad;
  }
  // An empty relative path is not an error and names the base folder itself.
  EXPECT_EQ(*join_component_relative_path(project_, ""), project_);
  EXPECT_EQ(*join_component_relative_path(project_, "a/b.mjs"), project_ / "a" / "b.mjs");
}

TEST_F(CodeComponentFramesTest, CollectsTheEntryFolderInNameOrder) {
  // The entry is written first although "a.mjs" sorts before it, so the order expected below comes
  // from the names and neither from creation order nor from the entry's role.
  put(project_ / "components/title/scene.mjs", "s");
  put(project_ / "components/title/a.mjs", "a");
  auto files = collect_component_source_files(project_, "components/title/scene.mjs");
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 2u);
  // Paths come back relative to the project with forward slashes, and each file carries its
  // digest; comparing with file() checks path, content and digest together.
  EXPECT_EQ((*files)[0], file("components/title/a.mjs", "a"));
  EXPECT_EQ((*files)[1], file("components/title/scene.mjs", "s"));

  EXPECT_EQ(err(collect_component_source_files(project_, "scene.mjs")), "video_rvml_component_source_path_invalid");
  EXPECT_EQ(err(collect_component_source_files(project_, "components/none/scene.mjs")),
            "video_rvml_component_source_missing");
  // The bytes FF FE can never appear in UTF-8, so the file is found and read but refused as source
  // text. It has its own folder to keep the earlier one clean for the last check.
  put(project_ / "components/bin/x.mjs", std::string("\xff\xfe", 2));
  EXPECT_EQ(err(collect_component_source_files(project_, "components/bin/x.mjs")),
            "video_rvml_component_source_files_invalid");
  // A subfolder next to the entry makes the same folder that was collected above fail, instead of
  // being skipped or descended into. This has to stay last, since it spoils components/title for
  // any later collection.
  fs::create_directories(project_ / "components/title/sub");
  EXPECT_EQ(err(collect_component_source_files(project_, "components/title/scene.mjs")),
            "video_rvml_component_source_path_invalid");
}

TEST_F(CodeComponentFramesTest, BuildsTheAssetOfAVerifiedFrameSet) {
  // The first two frames are equal on purpose: they give the stillness figures checked at the end
  // of this test.
  const fs::path set = publish({"A", "A", "B"});
  auto asset = build_code_component_frame_asset(project_, set, request_);
  ASSERT_TRUE(asset) << asset.error().text();
  const bj::object& a = asset->as_object();
  // Only the first 16 of the 64 hex digits go into the id, after the component's own id.
  EXPECT_EQ(a.at("id"), bj::value("code-component:title:" + hex_.substr(0, 16)));
  EXPECT_EQ(a.at("kind"), "image");
  EXPECT_EQ(a.at("source"), "project-file");
  // Both the uri and the project-relative path name the manifest file, not the folder that holds
  // it.
  EXPECT_EQ(a.at("uri"), bj::value((set / "manifest.json").string()));
  EXPECT_EQ(a.at("projectRelativePath"), bj::value("Artifacts/code-components/" + hex_ + "/manifest.json"));
  EXPECT_EQ(a.at("mimeType"), "application/vnd.nuvra.video-code-component-frames+json");
  // Three frames at 10 fps last 300 ms. The unsigned literal only mirrors the stored number;
  // Boost.JSON compares signed and unsigned integers by value.
  EXPECT_EQ(a.at("durationMs"), bj::value(300u));
  EXPECT_EQ(a.at("width"), bj::value(4));
  const bj::object& m = a.at("metadata").as_object();
  EXPECT_EQ(m.at("schemaVersion"), bj::value(kCodeComponentFramesSchema));
  EXPECT_EQ(m.at("librarySetDigest"), request_.at("librarySetDigest"));
  // Two equal frames in a row span one frame step, 1 / 10 = 0.1 s, starting at frame 0. The
  // numbers must be doubles here, because Boost.JSON does not treat the integer 0 and 0.0 as
  // equal.
  EXPECT_EQ(m.at("stillness"), (bj::object{{"longestSeconds", 0.1}, {"startSeconds", 0.0}}));
  // The manifest from publish has neither a layout nor a cover, and the asset leaves such members
  // out rather than storing null.
  EXPECT_FALSE(m.contains("layout"));
  EXPECT_FALSE(m.contains("cover"));
}

TEST_F(CodeComponentFramesTest, PublishedSetsThatDoNotMatchAreConflicts) {
  // A spoiler gets both sides of the comparison, the set on disk and a copy of the request, so a
  // case can create a disagreement from either side.
  struct Case {
    const char* name;
    std::function<void(const fs::path& set, bj::value& request)> spoil;
  };
  // Each case changes one thing in a valid set. A changed frame no longer gives its listed digest,
  // and a shortened list no longer has the three entries that frameCount and the set hash
  // describe. The fps case sets an integer 30 against a double 30.0: equal as numbers, yet
  // refused, so number kinds matter when a manifest is compared with its request.
  const std::vector<Case> cases = {
      {"upper-case extension",
       [](const fs::path& set, bj::value&) {
         auto text = *read_manifest_text(set);
         // The replaced piece is ten characters long, the length of "000001.png", so the text
         // keeps its size and stays valid JSON.
         text.replace(text.find("000001.png"), 10, "000001.PNG");
         put(set / "manifest.json", text);
       }},
      {"frame changed", [](const fs::path& set, bj::value&) { put(set / "frames/000002.png", "C"); }},
      {"one entry fewer",
       [](const fs::path& set, bj::value&) {
         auto m = bj::parse(*read_manifest_text(set));
         m.as_object()["frames"].as_array().pop_back();
         put(set / "manifest.json", json::write(m));
       }},
      {"fps 30 against 30.0",
       [](const fs::path& set, bj::value& request) {
         auto m = bj::parse(*read_manifest_text(set));
         m.as_object()["fps"] = 30;
         put(set / "manifest.json", json::write(m));
         request.as_object()["fps"] = 30.0;
       }},
      {"status not ready",
       [](const fs::path& set, bj::value&) {
         auto m = bj::parse(*read_manifest_text(set));
         m.as_object()["status"] = "rendering";
         put(set / "manifest.json", json::write(m));
       }},
  };
  for (const auto& c : cases) {
    // The spoilers write to disk, so every case starts from a newly published set; otherwise one
    // case's damage could cause the conflict expected of the next.
    fs::remove_all(project_ / "Artifacts");
    const fs::path set = publish({"A", "A", "B"});
    bj::value request = request_;
    c.spoil(set, request);
    EXPECT_EQ(err(build_code_component_frame_asset(project_, set, request)),
              "video_rvml_component_asset_conflict")
        << c.name;
  }
}

TEST_F(CodeComponentFramesTest, StillnessIsTheEarliestLongestRun) {
  struct Case {
    std::vector<const char*> frames;
    double fps;
    double longest, start;
  };
  // A run of n equal frames lasts n - 1 steps. In the first row B fills frames 2 to 4, giving 2 /
  // 10 = 0.2 s from 2 / 10 = 0.2 s. In the second both runs last 0.1 s and the earlier one wins.
  // Four frames at 30 fps give 3 / 30 = 0.1 s. Without a repeat the result is 0 from 0, not an
  // absent value.
  const std::vector<Case> cases = {
      {{"A", "A", "B", "B", "B"}, 10, 0.2, 0.2},
      {{"A", "A", "B", "B"}, 10, 0.1, 0},
      {{"A", "B", "C"}, 10, 0, 0},
      {{"A", "A", "A", "A"}, 30, 0.1, 0},
      {{}, 10, 0, 0},
  };
  for (const auto& c : cases) {
    bj::array frames;
    for (const char* f : c.frames) frames.push_back(bj::object{{"sha256", f}});
    // An entry without a digest closes every list. It must neither extend the last run nor start
    // one, and it means that even the row with no frames passes a non-empty array.
    frames.push_back(bj::object{{"file", "skipped"}});
    const auto s = frame_stillness(bj::object{{"frames", frames}}, c.fps);
    ASSERT_TRUE(s.longest_seconds && s.start_seconds);
    EXPECT_DOUBLE_EQ(*s.longest_seconds, c.longest);
    EXPECT_DOUBLE_EQ(*s.start_seconds, c.start);
  }
  // With a frame rate of 0 there is no way to turn frame numbers into seconds, so the start is
  // left empty instead of being divided out.
  EXPECT_FALSE(frame_stillness(bj::object{{"frames", bj::array{bj::object{{"sha256", "A"}}}}}, 0).start_seconds);
}

TEST_F(CodeComponentFramesTest, LayoutKeepsTheSanitisedFirstEight) {
  bj::array issues;
  // Ten issues of which the second has an unknown kind. Each also exceeds the limits for the texts
  // and for hidden, so one kept entry shows all the trimming.
  for (int i = 0; i < 10; ++i) {
    issues.push_back(bj::object{{"kind", i == 1 ? "wobble" : "clipped"},
                                {"selector", std::string(90, 's')},
                                {"text", std::string(50, 't')},
                                {"hidden", 1.5},
                                {"startSeconds", 0},
                                {"seconds", 0.5}});
  }
  // The first entry's px is above the range and is lowered to 1000; the second is negative and is
  // dropped as a whole. The two ends are treated differently.
  bj::array small{bj::object{{"selector", "p"}, {"text", "x"}, {"px", 2000.4}, {"startSeconds", 0}, {"seconds", 1}},
                  bj::object{{"selector", "p"}, {"text", "x"}, {"px", -1}, {"startSeconds", 0}, {"seconds", 1}}};
  auto layout = summarize_frame_layout(bj::object{
      {"layout", bj::object{{"schemaVersion", "nuvra.video.code-component.layout.v1"},
                            {"issues", issues},
                            {"more", 2},
                            {"small", small}}}});
  ASSERT_TRUE(layout);
  const auto& kept = layout->at("issues").as_array();
  // Seven, because the list is cut to its first eight before the unknown kind is removed.
  // Filtering first would leave nine valid entries and a result of eight.
  ASSERT_EQ(kept.size(), 7u);
  // The selector is cut from 90 to 80 characters, the text from 50 to 40, and hidden comes down
  // from 1.5 to 1.0. startSeconds went in as the integer 0 and comes out as a double, which this
  // comparison would otherwise reject.
  EXPECT_EQ(kept[0], (bj::object{{"kind", "clipped"},
                                 {"selector", std::string(80, 's')},
                                 {"text", std::string(40, 't')},
                                 {"hidden", 1.0},
                                 {"startSeconds", 0.0},
                                 {"seconds", 0.5}}));
  // The count of further issues passes through as given; the entries dropped here are not added to
  // it.
  EXPECT_EQ(layout->at("more"), bj::value(2));
  ASSERT_EQ(layout->at("small").as_array().size(), 1u);
  EXPECT_EQ(layout->at("small").at(0).at("px"), bj::value(1000.0));
  // A layout with another schema version yields no summary at all, rather than an empty one.
  EXPECT_FALSE(summarize_frame_layout(bj::object{{"layout", bj::object{{"schemaVersion", "v0"}}}}));
}

// A word counts when it starts with one of the two prefixes, underscore included and case
// respected, and is at most 128 characters long. Each prefix has 21 characters, so 107 more reach
// 128 and pass while 108 more do not. The bare prefix passes as well. No files are involved, so
// this needs no fixture.
TEST(CodeComponentErrorCodeTest, WordsThatAreTheSystemsOwnCodes) {
  const struct {
    std::string word;
    bool code;
  } cases[] = {
      {"video_code_component_render_failed", true},
      {"video_rvml_component_asset_invalid", true},
      {"video_code_component_", true},
      {"video_rvml_component_", true},
      {"video_code_components", false},
      {"video_code_component", false},
      {"Video_code_component_render_failed", false},
      {"xvideo_code_component_render_failed", false},
      {"video_component_render_failed", false},
      {"", false},
      {"video_code_component_" + std::string(107, 'x'), true},
      {"video_code_component_" + std::string(108, 'x'), false},
      {"video_rvml_component_" + std::string(108, 'x'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_code_component_error_code(c.word), c.code) << c.word.size() << " " << c.word;
  }
}

TEST_F(CodeComponentFramesTest, RendererFailuresBecomeOneCode) {
  // The rows fix how output turns into one code. Surrounding space and line ends are dropped, and
  // leading chatter is ignored. Of two codes the last one wins, even inside brackets and followed
  // by a full stop. A scene error keeps the text after it, joined by a colon. Text without a code,
  // or no text, becomes the general render failure.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"video_code_component_scene_error TypeError: x is undefined\n",
       "video_code_component_scene_error: TypeError: x is undefined"},
      {"  video_code_component_scene_error  \r\n", "video_code_component_scene_error"},
      {"warming up\nvideo_code_component_frame_count_mismatch", "video_code_component_frame_count_mismatch"},
      {"video_code_component_svg_invalid then (video_rvml_component_asset_invalid).",
       "video_rvml_component_asset_invalid"},
      {"video_code_component_", "video_code_component_"},
      {"video_code_componen failed", "video_code_component_render_failed"},
      {"", "video_code_component_render_failed"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(map_renderer_failure(in), want) << in;
  // The text after a scene error is capped: 400 characters go in and 300 remain behind the code,
  // its colon and the space.
  EXPECT_EQ(map_renderer_failure("video_code_component_scene_error " + std::string(400, 'x')).size(),
            std::string("video_code_component_scene_error: ").size() + 300);
}

TEST_F(CodeComponentFramesTest, RendererAssetMustMatchItsRequest) {
  // Metadata that repeats the request and adds the schema version is what the check accepts, so
  // this object is also a model of what a renderer has to print.
  bj::object metadata = request_.as_object();
  metadata["schemaVersion"] = kCodeComponentFramesSchema;
  EXPECT_TRUE(check_renderer_frame_asset(bj::object{{"metadata", metadata}}, request_));
  // The request says 4. A single differing field is enough for refusal, and it gives the same code
  // as an asset without any metadata.
  metadata["width"] = 5;
  EXPECT_EQ(err(check_renderer_frame_asset(bj::object{{"metadata", metadata}}, request_)),
            "video_rvml_component_asset_invalid");
  EXPECT_EQ(err(check_renderer_frame_asset(bj::object{}, request_)), "video_rvml_component_asset_invalid");
}

// The child stands in for the scene frame renderer: it writes the frame set the manifest
// describes (or fails as told) and prints the asset line.
class CodeComponentRenderTest : public CodeComponentFramesTest {
 protected:
  SceneRendererPreparer renderer(std::string_view behaviour) {
    // The folder matters as well as the file: the child writes seen.txt into its working
    // directory, and the publishing test looks for it next to this script.
    const fs::path script = temp_path() / "renderer" / "render.mjs";
    // The text is a format string, so doubled braces are literal ones and the single pair after
    // "behaviour =" takes a JavaScript object literal. The child copies the whole set and prints
    // its asset line before it acts on fail, so that failure arrives with complete output already
    // in place. With wrongAsset the exit code stays 0 and only the printed width is wrong.
    put(script, fmt::format(R"(import fs from 'node:fs'; import path from 'node:path';
const arg = (n) => process.argv[process.argv.indexOf(n) + 1];
const {{request}} = JSON.parse(fs.readFileSync(arg('--request'), 'utf8'));
fs.writeFileSync(path.join(process.cwd(), 'seen.txt'), arg('--project'));
const behaviour = {};
const hex = request.renderDigest.slice(7);
const set = path.join(arg('--out'), hex);
fs.mkdirSync(path.join(set, 'frames'), {{recursive: true}});
fs.copyFileSync(path.join(process.env.FIXTURE, 'manifest.json'), path.join(set, 'manifest.json'));
for (const f of fs.readdirSync(path.join(process.env.FIXTURE, 'frames')))
  fs.copyFileSync(path.join(process.env.FIXTURE, 'frames', f), path.join(set, 'frames', f));
const asset = {{metadata: {{...request, schemaVersion: 'nuvra.video.code-component.frames.v1'}}}};
if (behaviour.wrongAsset) asset.metadata.width = 99;
console.log(JSON.stringify({{schemaVersion: 'nuvra.video.code_component_frame_asset.v1', asset}}));
if (behaviour.fail) {{ console.error('video_code_component_frame_invalid'); process.exit(1); }}
)",
                            behaviour));
    // script is captured by value because the returned function runs after this one has ended. The
    // empty last field means that no WebKit helper is used.
    return [script]() -> Result<SceneRendererRuntime> {
      return SceneRendererRuntime{"node", script, std::nullopt};
    };
  }
  // The fixture frame set the child copies, outside the project folder.
  void fixture() {
    // publish writes into the project, so the set is moved away afterwards. Left in place, it
    // would be taken as already rendered and the child would never start. The three frames match
    // the request's frameCount.
    const fs::path set = publish({"A", "B", "B"});
    fs::rename(set, temp_path() / "fixture");
    // The child finds the set through this environment variable, so fixture() has to run before
    // any render call.
    env_.set("FIXTURE", (temp_path() / "fixture").string());
  }
  // The content must keep the exact bytes behind request_'s sourceDigest; a different newline
  // would fail the source check before the child is started.
  std::vector<VideoProjectComponentFileInput> files() const {
    return {file("components/title/scene.mjs", "export function renderFrame() {}\n")};
  }
  // Looks only at direct children of the project folder, where the working folders of a render are
  // created under this prefix.
  bool staging_left() const {
    for (const auto& e : fs::directory_iterator(project_)) {
      if (e.path().filename().string().starts_with(".component-render-")) return true;
    }
    return false;
  }
  // "missing" is the status that asks for a render; a plan marked "ready" is refused by the same
  // call.
  bj::value plan() const { return bj::object{{"status", "missing"}, {"request", request_}}; }
};

TEST_F(CodeComponentRenderTest, RendersPublishesAndThenReuses) {
  fixture();
  auto asset = render_code_component_frames_in(root_, project_, plan(), files(), renderer("{}"));
  ASSERT_TRUE(asset) << asset.error().text();
  // The manifest is read from its final place, so this checks both that the set was published
  // there and that the asset's hash is the one recorded in it.
  EXPECT_EQ(asset->at("hash"), bj::parse(*read_manifest_text(project_ / "Artifacts/code-components" / hex_)).at("frameSetHash"));
  EXPECT_FALSE(staging_left());
  // seen.txt holds the --project argument the child was given. It has to be the temporary working
  // folder and not the project itself, so that a renderer works apart from the user's files.
  std::ifstream seen(temp_path() / "renderer" / "seen.txt");
  std::string staged((std::istreambuf_iterator<char>(seen)), {});
  EXPECT_TRUE(fs::path(staged).filename().string().starts_with(".component-render-")) << staged;

  // The second call reuses the set: a renderer that would fail is never started.
  auto again = render_code_component_frames_in(root_, project_, plan(), files(), renderer("{fail: true}"));
  ASSERT_TRUE(again) << again.error().text();
  // A reused set gives an asset equal in every field to that of the first render, so callers need
  // not know which way it came about.
  EXPECT_EQ(*again, *asset);
}

TEST_F(CodeComponentRenderTest, FailuresLeaveNothingBehind) {
  fixture();
  struct Case {
    const char* behaviour;
    bj::value plan;
    std::string want;
  };
  // The last two plans are wrong in themselves: one has a status that asks for no render, the
  // other a digest of 63 hex digits instead of 64.
  bj::value ready = plan();
  ready.as_object()["status"] = "ready";
  bj::value short_digest = plan();
  short_digest.as_object()["request"].as_object()["renderDigest"] = "sha256:" + std::string(63, 'a');
  // The first case reports the code the child printed to its error stream, the second comes from
  // comparing the printed asset with the request.
  const std::vector<Case> cases = {
      {"{fail: true}", plan(), "video_code_component_frame_invalid"},
      {"{wrongAsset: true}", plan(), "video_rvml_component_asset_invalid"},
      {"{}", ready, "video_rvml_component_plan_invalid"},
      {"{}", short_digest, "video_rvml_component_plan_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(render_code_component_frames_in(root_, project_, c.plan, files(), renderer(c.behaviour))), c.want)
        << c.behaviour;
    // By the time the first two cases fail, the child has already written a full set into the
    // working folder. So this shows that the folder is removed on failure, and the next line that
    // nothing was moved to the published place. A set left behind would also let a later case
    // succeed by reuse.
    EXPECT_FALSE(staging_left());
    EXPECT_FALSE(fs::exists(project_ / "Artifacts/code-components" / hex_));
  }
}

}  // namespace
}  // namespace nuvra::commands::video_editor

namespace nuvra::commands::video_editor {
namespace {

// The scene frame renderer itself with the managed Playwright and the installed Chromium.
class SceneRendererTest : public CodeComponentFramesTest {
 protected:
  // The base set-up has to come first, since it creates the project. A failed ASSERT here keeps
  // GoogleTest from running the test body, so the tests can rely on node_ and script_ being
  // usable.
  void SetUp() override {
    CodeComponentFramesTest::SetUp();
    const fs::path tools = fs::path(NUVRA_TEST_SOURCE_DIR) / "tools";
    runtime_ = tools / "browser-runtime";
    node_ = tools / "node-24.15.0" / "bin" / "node";
    // scripts/setup installs both.
    ASSERT_TRUE(fs::exists(runtime_ / "node_modules/playwright/index.mjs") && fs::exists(node_));
    // Builds a renderer folder in temporary space that points at the installed runtime. The
    // returned script path also locates the vendor folder beside it, which library_set and the kit
    // test read.
    auto script = prepare_scene_renderer_folder(temp_path() / "renderer", runtime_);
    ASSERT_TRUE(script) << script.error().text();
    script_ = *script;
  }

  // Recomputes the digest of the libraries a renderer kind offers to scenes. It is one "name:hex"
  // line per file, sorted, joined by newlines with none at the end, and then hashed. "svg" and
  // "html" share the three basic files; "three" adds its own modules and every script below
  // addons.
  std::string library_set(const std::string& renderer = "svg") const {
    std::vector<std::string> lines;
    const fs::path vendor = script_.parent_path() / "vendor";
    std::vector<std::string> names = {"gsap.js", "nuvra-figures.js", "nuvra-motion.js"};
    if (renderer == "three") {
      names.insert(names.end(), {"three.module.js", "three.core.js", "nuvra-mechanisms.js", "nuvra-objects.js"});
      for (const auto& e : fs::recursive_directory_iterator(vendor / "addons")) {
        if (e.path().extension() == ".js") {
          // Addons are named by their path below addons with forward slashes, such as
          // addons/lines/Line2.js, so the lines read the same whatever the local separator.
          names.push_back("addons/" + e.path().lexically_relative(vendor / "addons").generic_string());
        }
      }
    }
    for (const std::string& name : names) {
      std::ifstream in(vendor / name, std::ios::binary);
      lines.push_back(name + ":" + sha256_hex_of_bytes(std::string((std::istreambuf_iterator<char>(in)), {})));
    }
    // Directory iteration has no fixed order, so without sorting the same files could give
    // different digests.
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    return digest(joined);
  }

  // A request for `source` whose digests are those the interface computes.
  bj::object scene_request(const std::string& renderer, const std::string& source, std::uint64_t frames,
                           std::uint64_t fps = 10) {
    const std::string version = "nuvra." + renderer + ".frames.v1";
    // The digest is taken over the serialized text of this object. Boost.JSON writes members in
    // the order they were inserted, so the order of these assignments is part of the result;
    // moving a line, or adding a field, changes renderDigest and the renderer refuses the request.
    bj::object dependency;
    dependency["schemaVersion"] = "nuvra.video.code-component.render-dependency.v1";
    dependency["componentId"] = "title";
    dependency["renderer"] = renderer;
    dependency["rendererVersion"] = version;
    dependency["rendererDigest"] = digest(version);
    dependency["sourcePath"] = "components/title/scene.mjs";
    dependency["sourceVersion"] = "1";
    dependency["sourceDigest"] = digest(source);
    // Here defaultValue comes before value, while the request below lists them the other way
    // round. Rendering still succeeds, which shows that the digest follows a fixed order of fields
    // and not the order in which a request happens to carry them.
    dependency["params"] = bj::array{bj::object{{"name", "label"}, {"valueType", "string"},
                                                {"defaultValue", "Hi"}, {"value", "Hello"}}};
    dependency["width"] = 64;
    dependency["height"] = 36;
    dependency["fps"] = fps;
    dependency["durationFrames"] = frames;
    dependency["transparent"] = true;
    dependency["librarySetDigest"] = library_set(renderer);
    // The request carries the same values without the dependency's schema version and with the
    // frame number repeated as frameCount.
    bj::object request = dependency;
    request.erase("schemaVersion");
    request["params"] = bj::array{bj::object{{"name", "label"}, {"valueType", "string"},
                                             {"value", "Hello"}, {"defaultValue", "Hi"}}};
    request["frameCount"] = frames;
    // Hashed from dependency and not from request, whose members differ. Any change a test makes
    // to the returned request therefore leaves this digest stale, which the mismatch check at the
    // end of the failure test uses.
    request["renderDigest"] = digest(bj::serialize(dependency));
    return request;
  }

  SceneRendererPreparer real() const {
    // Captures the fixture itself, so the function may only be called while the test object lives.
    // The empty last field selects Chromium instead of a WebKit helper.
    return [this]() -> Result<SceneRendererRuntime> { return SceneRendererRuntime{node_, script_, std::nullopt}; };
  }

  fs::path runtime_, node_, script_;
};

TEST_F(SceneRendererTest, DrawsDeterministicTransparentFramesAndPublishesThem) {
  // Frame 2 draws what Math.random gives; Date.now is always 0.
  const std::string source =
      "export function renderFrame({ frame, width, height, params }) {\n"
      "  const r = Math.round(Math.random() * 200);\n"
      "  return `<svg xmlns='http://www.w3.org/2000/svg' width='${width}' height='${height}'>"
      "<rect x='${frame * 10}' y='${Date.now()}' width='${10 + r % 7}' height='10' fill='red'/>"
      "<title>${params.label}</title></svg>`;\n"
      "}\n";
  // The render calls below pass an empty file list, so the scene is taken from this file in the
  // project. Its bytes have to be the same as those hashed by scene_request.
  put(project_ / "components/title/scene.mjs", source);
  const bj::object request = scene_request("svg", source, 3);
  // Drops the seven characters of "sha256:" to get the folder name. These tests cannot use hex_,
  // because their digest is really computed.
  const std::string hex(std::string_view(request.at("renderDigest").as_string()).substr(7));
  const bj::value plan = bj::object{{"status", "missing"}, {"request", request}};
  auto asset = render_code_component_frames_in(root_, project_, plan, {}, real());
  ASSERT_TRUE(asset) << asset.error().text();
  const fs::path set = project_ / "Artifacts/code-components" / hex;
  EXPECT_EQ(asset->at("uri"), bj::value((set / "manifest.json").string()));
  EXPECT_EQ(asset->at("durationMs"), bj::value(300u));
  const bj::value manifest = bj::parse(*read_manifest_text(set));
  EXPECT_EQ(manifest.at("frameCount"), bj::value(3));
  // Checks that an svg scene has no layout member at all, in contrast to the html scene in the
  // next test.
  EXPECT_FALSE(manifest.as_object().contains("layout"));
  // Frames are PNGs of the requested size and all differ (the rectangle moves).
  std::set<std::string> digests;
  for (const auto& f : manifest.at("frames").as_array()) digests.insert(std::string(f.at("sha256").as_string()));
  // The rectangle stands at x = 0, 10 and 20 in a picture 64 wide, so it is in view each time and
  // three different digests are expected.
  EXPECT_EQ(digests.size(), 3u);

  // The same request rendered again in a fresh folder gives the same frames.
  fs::remove_all(project_ / "Artifacts");
  // The published set was removed just before; otherwise this call would reuse it and the
  // comparison would prove nothing.
  auto again = render_code_component_frames_in(root_, project_, plan, {}, real());
  ASSERT_TRUE(again) << again.error().text();
  // This hash covers the digests of all frames, so equality means equal bytes in each one. It only
  // holds if Math.random repeats its values between two separate runs, because they set the
  // rectangle's width.
  EXPECT_EQ(again->at("hash"), asset->at("hash"));
}

TEST_F(SceneRendererTest, TextCutByItsBoxLongEnoughIsALayoutIssue) {
  // From frame 2 on the caption is cut by its box; at 12 fps a run of 4 frames counts.
  const auto scene = [](int frames) {
    // Doubled braces are literal and the one free pair takes the first frame that is whole again:
    // 6 for a run of four, 5 for a run of three. With eight frames in total the run ends before
    // the scene does, so its length is what counts and not the end of the video.
    return fmt::format(
        "export function renderFrame({{ frame, root }}) {{\n"
        "  const cut = frame >= 2 && frame < {};\n"
        "  root.innerHTML = `<div class='box' style='position:absolute;left:4px;top:4px;width:${{cut ? 8 : 50}}px;"
        "height:20px;overflow:hidden;font-size:8px;white-space:nowrap'><span class='caption'>Hi you</span></div>`;\n"
        "}}\n",
        2 + frames);
  };
  // At 12 fps four frames last 0.33 s and are reported, three last 0.25 s and are not; the limit
  // lies between the two.
  for (const auto& [frames, reported] : std::vector<std::pair<int, bool>>{{4, true}, {3, false}}) {
    fs::remove_all(project_ / "Artifacts");
    const std::string source = scene(frames);
    put(project_ / "components/title/scene.mjs", source);
    const bj::object request = scene_request("html", source, 8, 12);
    auto asset = render_code_component_frames_in(root_, project_, bj::object{{"status", "missing"}, {"request", request}},
                                                 {}, real());
    ASSERT_TRUE(asset) << asset.error().text();
    const bj::value& layout = asset->at("metadata").at("layout");
    const bj::array& issues = layout.at("issues").as_array();
    // Without an issue the layout member must still be present with an empty list, since the at()
    // calls above would throw if it were missing.
    ASSERT_EQ(issues.empty(), !reported) << bj::serialize(layout);
    if (!reported) continue;
    EXPECT_EQ(issues[0].at("kind"), "clipped");
    // The issue names the element whose text is cut, not the box that cuts it.
    EXPECT_EQ(issues[0].at("selector"), "span.caption");
    EXPECT_EQ(issues[0].at("text"), "Hi you");
    // The run starts at frame 2, and 2 / 12 = 0.1667 is rounded to 0.17. Its four frames give 4 /
    // 12 = 0.33, so every frame counts in full here, unlike the stillness measure, which counts
    // the steps between frames.
    EXPECT_DOUBLE_EQ(issues[0].at("startSeconds").to_number<double>(), 0.17);
    EXPECT_DOUBLE_EQ(issues[0].at("seconds").to_number<double>(), 0.33);
  }
}

TEST_F(SceneRendererTest, ThreeScenesDrawWithTheSceneKits) {
  // Every kit and the addons the mechanism kit imports must load in the page.
  const std::string source = R"(import * as THREE from "three";
import { gearPair, studioLighting, fitCamera, crankSlider } from "nuvra/mechanisms";
import { lightBulb, mannequin } from "nuvra/objects";
import { timeline, typed } from "nuvra/motion";
import { createFigure, POSES } from "nuvra/figures";
import { Line2 } from "three/addons/lines/Line2.js";
let renderer, scene, camera, gears, slider, bulb, tl;
const state = { level: 0 };
export function renderFrame({ frame, time, width, height, canvas, root }) {
  if (!renderer) {
    renderer = new THREE.WebGLRenderer({ canvas, alpha: true, preserveDrawingBuffer: true });
    renderer.setSize(width, height, false);
    scene = new THREE.Scene();
    camera = new THREE.PerspectiveCamera(40, width / height, 0.1, 100);
    studioLighting(scene);
    gears = gearPair();
    scene.add(gears.group);
    slider = crankSlider();
    slider.group.position.y = -2;
    scene.add(slider.group);
    bulb = lightBulb();
    bulb.group.position.x = -2;
    scene.add(bulb.group);
    const figure = mannequin();
    figure.set(POSES.wave);
    figure.group.position.x = 3;
    scene.add(figure.group);
    if (typeof Line2 !== "function") throw new Error("addon missing");
    fitCamera(camera, scene);
    tl = timeline().to(state, { level: 1 }, { at: 0, duration: 0.2 });
  }
  tl.seek(time);
  gears.set(frame * 0.4);
  slider.set(frame * 0.4);
  bulb.set(state.level);
  root.innerHTML = `<svg width="40" height="40">${createFigure({ x: 20, y: 38, height: 36 })}</svg><p>${typed("Hello", time)}</p>`;
  renderer.render(scene, camera);
})";
  // The scene builds its objects on the first call and keeps them in module variables, so it also
  // needs all frames to be drawn by one loaded page or to be rebuilt alike. Names it imports are
  // each used, so a kit that loads but lacks an export fails the render.
  put(project_ / "components/title/scene.mjs", source);
  // The kind "three" also selects the longer library list, so the digest covers the addons that
  // this scene imports.
  const bj::object request = scene_request("three", source, 3);
  auto asset = render_code_component_frames_in(root_, project_, bj::object{{"status", "missing"}, {"request", request}},
                                               {}, real());
  ASSERT_TRUE(asset) << asset.error().text();
  const std::string hex(std::string_view(request.at("renderDigest").as_string()).substr(7));
  const bj::value manifest = bj::parse(*read_manifest_text(project_ / "Artifacts/code-components" / hex));
  std::set<std::string> digests;
  for (const auto& f : manifest.at("frames").as_array()) digests.insert(std::string(f.at("sha256").as_string()));
  // The gears turn, so no two frames are the same; something was drawn over the clear page.
  EXPECT_EQ(digests.size(), 3u);
  // The lookup returns null when there is no cover, which the ASSERT catches before the value is
  // used.
  const bj::value* cover = asset->at("metadata").as_object().if_contains("cover");
  ASSERT_TRUE(cover) << bj::serialize(*asset);
  EXPECT_GT(cover->at("samples").at(0).at(1).to_number<double>(), 0.0);
}

TEST_F(SceneRendererTest, MotionAndFigureKitsFollowTheirValuesOnly) {
  const fs::path vendor = script_.parent_path() / "vendor";
  const fs::path probe = temp_path() / "probe.mjs";
  // The kits are imported by file path into plain node, so they must load without a page. Values
  // that may carry rounding noise, such as the easing curve, go through r3, because the result is
  // compared exactly.
  put(probe, "import * as m from '" + (vendor / "nuvra-motion.js").string() + "';\n"
             "import * as f from '" + (vendor / "nuvra-figures.js").string() + "';\n" + R"js(
const names = ["linear","inQuad","outQuad","inOutQuad","inCubic","outCubic","inOutCubic","inQuart","outQuart",
  "inOutQuart","inExpo","outExpo","inOutExpo","inBack","outBack","inOutBack","outElastic","outBounce","inBounce",
  "crisp","smooth","bouncy"];
const r3 = (v) => Math.round(v * 1000) / 1000;
const badEasings = names.filter((n) => r3(m.ease(n, 0)) !== 0 || r3(m.ease(n, 1)) !== 1);
const make = (repeat) => {
  const o = { v: 0, w: 1 };
  const tl = m.timeline({ repeat }).to(o, { v: 10 }, { duration: 1, ease: "linear" })
    .to(o, { v: 20 }, { duration: 1, ease: "linear" }).to(o, { w: 3 }, { at: 0.5, duration: 1, ease: "linear" });
  return { o, tl };
};
const a = make(false);
a.tl.seek(1.5); const first = { ...a.o };
a.tl.seek(0.25); a.tl.seek(1.5); const again = { ...a.o };
const b = make(false); b.tl.seek(1.5);
const c = make(true); c.tl.seek(a.tl.duration + 0.5); const wrapped = { ...c.o };
const out = {
  badEasings,
  css: r3(m.ease("cubic-bezier(0.25, 0.1, 0.25, 1)", 0.5)),
  colour: m.mix("#000", "#ffffff", 0.5), array: m.mix([0, 10], [10, 20], 0.5),
  stagger: [m.stagger(0, 5, 0.1, "center"), m.stagger(4, 5, 0.1, "end"), r3(m.stagger(1, 5, 0.1, 2))],
  along: m.along([[0, 0], [10, 0], [10, 10]], 0.75),
  typed: m.typed("你好😀!", 0.5),
  duration: a.tl.duration, first, again, fresh: { ...b.o }, wrapped,
  poseKeys: f.POSE_KEYS.length,
  poses: Object.keys(f.POSES).sort().join(","),
  expressions: Object.keys(f.EXPRESSIONS).sort().join(","),
  blend: f.blendPoses(f.POSES.stand, f.POSES.wave, 0.5).rightUpperArm,
  later: f.poseAt([{ at: 0, pose: "stand" }, { at: 1, pose: "wave" }], 2).rightUpperArm,
  figure: f.createFigure({ build: "child", pose: "sit", expression: "cry" }).startsWith("<g"),
  bubble: f.speechBubble({ text: "<hi>" }).includes("&lt;hi&gt;"),
};
process.stdout.write(JSON.stringify(out));
)js");
  platform::SpawnRequest run;
  run.program = node_.string();
  run.args = {probe.string()};
  // A script that hangs ends the test after 60 seconds instead of blocking the run.
  auto done = platform::run_captured(run, std::chrono::seconds(60));
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->status.success()) << done->err;
  // Two linear steps take v from 0 to 10 and on to 20, so at 1.5 s it is 15, also after seeking
  // back and forth. With repeat, 2.5 s on a timeline of 2 s wraps to 0.5 s and gives 5. On a path
  // of length 20, 0.75 is 15 units along: the point (10, 5), heading at a quarter turn. Half of
  // four characters shows two. Parsed values are compared, so the order of members does not
  // matter.
  EXPECT_EQ(bj::parse(done->out),
            bj::parse(R"({"badEasings":[],"css":0.802,"colour":"#808080","array":[5,15],"stagger":[0.2,0,0.1],)"
                      R"("along":{"x":10,"y":5,"angle":1.5707963267948966},"typed":"你好","duration":2,)"
                      R"("first":{"v":15,"w":3},"again":{"v":15,"w":3},"fresh":{"v":15,"w":3},)"
                      R"("wrapped":{"v":5,"w":1},"poseKeys":11,)"
                      R"("poses":"armsCrossed,cheer,crouch,handsOnHips,hug,jump,kneel,lie,pickUp,point,sad,scold,shrug,sit,stand,think,wave",)"
                      R"("expressions":"angry,cry,happy,laugh,neutral,sad,sleepy,surprised,worried",)"
                      R"("blend":-80,"later":-150,"figure":true,"bubble":true})"));
}

// A stand-in WebKit helper: answers the bridge's requests line by line and writes PNGs of the
// requested size for snapshots; `mode` makes it misbehave.
fs::path webkit_helper(const fs::path& dir, const fs::path& node, const std::string& mode) {
  const fs::path script = dir / "helper.mjs";
  // Requests and answers are one JSON object per line. "open" stores the size that later snapshots
  // use, so a snapshot before it would be 1 by 1. The picture is all zero bytes, which means
  // transparent pixels with filter 0 on each row: at 64 by 36 that is (64 * 4 + 1) * 36 = 9252
  // bytes before compression. Mode "exit" stops before reading anything; "garbage" logs the
  // request and then answers with a line that is not JSON.
  put(script, R"(import fs from "node:fs";
import readline from "node:readline";
import zlib from "node:zlib";
const mode = process.argv[2];
const log = process.argv[3];
let size = { width: 1, height: 1 };
function png(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
  const crc = (b) => { let c = 0xffffffff; for (const x of b) c = crcTable[(c ^ x) & 255] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => { const len = Buffer.alloc(4); len.writeUInt32BE(data.length); const td = Buffer.concat([Buffer.from(type), data]); const c = Buffer.alloc(4); c.writeUInt32BE(crc(td)); return Buffer.concat([len, td, c]); };
  const ihdr = Buffer.alloc(13); ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 6;
  const raw = Buffer.alloc((w * 4 + 1) * h);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}
if (mode === "exit") process.exit(0);
const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  const m = JSON.parse(line);
  fs.appendFileSync(log, JSON.stringify({ op: m.op, assets: m.assets?.map((a) => a.path), init: typeof m.initialize === "string" && m.initialize.includes("__nuvraSetRandomFrame"), source: typeof m.source === "string" }) + "\n");
  if (mode === "garbage") { process.stdout.write("not json\n"); return; }
  let value = null;
  if (m.op === "open") size = { width: m.width, height: m.height };
  if (m.op === "evaluate") value = m.source.includes("renderFrame !==") ? {} : m.source.includes("measureLayout") ? [] : null;
  if (m.op === "snapshot") fs.writeFileSync(m.path, png(size.width, size.height));
  process.stdout.write(JSON.stringify({ ok: true, value }) + "\n");
});
)");
  // The runtime takes a helper as one path without arguments, so a small shell script carries the
  // mode and the log path. The mode is in both file names, which keeps the log of one run apart
  // from the others.
  const fs::path program = dir / ("helper-" + mode);
  // exec replaces the shell with node, so the process that was started is itself the one reading
  // the requests and writing the answers, and stopping it leaves no child behind.
  put(program, "#!/bin/sh\nexec '" + node.string() + "' '" + script.string() + "' " + mode + " '" +
                   (dir / ("log-" + mode)).string() + "'\n");
  // A newly written file is not executable, and without this step the helper could not be started
  // at all.
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST_F(SceneRendererTest, AWebKitHelperDrawsInsteadOfChromiumWhenGiven) {
  const std::string source = "export function renderFrame() { return '<svg/>'; }\n";
  put(project_ / "components/title/scene.mjs", source);
  const bj::object request = scene_request("svg", source, 2);
  const bj::value plan = bj::object{{"status", "missing"}, {"request", request}};
  // helper is copied into the returned function, because the path passed in is often a temporary
  // that is gone when the renderer is prepared.
  const auto with_helper = [&](const fs::path& helper) -> SceneRendererPreparer {
    return [this, helper]() -> Result<SceneRendererRuntime> { return SceneRendererRuntime{node_, script_, helper}; };
  };
  const fs::path dir = temp_path() / "webkit";
  // A helper that leaves at once and one that answers nonsense give the same code. These cases run
  // before the good one on purpose: once that has published the set, the same plan would be
  // answered by reuse and no helper would start.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"exit", "video_code_component_webkit_worker_failed"},
      {"garbage", "video_code_component_webkit_worker_failed"},
  };
  for (const auto& [mode, want] : failures) {
    EXPECT_EQ(err(render_code_component_frames_in(root_, project_, plan, {}, with_helper(webkit_helper(dir, node_, mode)))), want)
        << mode;
  }
  // A helper that does not exist has its own code, apart from one that starts and then misbehaves.
  EXPECT_EQ(err(render_code_component_frames_in(root_, project_, plan, {}, with_helper(dir / "no-such-helper"))),
            "video_code_component_webkit_unavailable");

  auto asset = render_code_component_frames_in(root_, project_, plan, {}, with_helper(webkit_helper(dir, node_, "good")));
  ASSERT_TRUE(asset) << asset.error().text();
  // The width is that of the request, which the helper learned through "open".
  EXPECT_EQ(asset->at("width"), bj::value(64));
  std::ifstream log(dir / "log-good");
  std::vector<bj::value> seen;
  // The helper logs each request before answering it, one object per line, so the entries are in
  // the order they were sent.
  for (std::string line; std::getline(log, line);) seen.push_back(bj::parse(line));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("op"), "open");
  // "open" has to carry the start-up script that defines the per-frame random seed, as scenes
  // drawn through the helper need repeatable random values too.
  EXPECT_EQ(seen[0].at("init"), true);
  // Collected into a set because only the presence of these paths matters; their order and any
  // further assets are left open.
  std::set<std::string> assets;
  for (const auto& a : seen[0].at("assets").as_array()) assets.insert(std::string(a.as_string()));
  EXPECT_TRUE(assets.contains("/index.html"));
  EXPECT_TRUE(assets.contains("/src/components/title/scene.mjs"));
  EXPECT_TRUE(assets.contains("/vendor/gsap.module.js"));
  // Each comparison adds 0 or 1. Two frames must give exactly two snapshots, so none is skipped or
  // taken twice.
  int snapshots = 0;
  for (const auto& entry : seen) snapshots += entry.at("op") == "snapshot";
  EXPECT_EQ(snapshots, 2);
}

TEST_F(SceneRendererTest, SceneFailuresArriveAsTheirCodes) {
  struct Case {
    const char* renderer;
    std::string source;
    std::string want;
  };
  // The codes come from different stages: an import that is not allowed, a missing export, a fetch
  // during drawing, and markup refused after it. In the scene error the message survives but the
  // file path in it is replaced by "<path>", so local folders do not reach the user.
  const std::vector<Case> cases = {
      {"svg", "export function renderFrame() { return fetch('https://x.example'); }\n",
       "video_code_component_network_unavailable"},
      {"svg", "import x from 'left-pad';\nexport function renderFrame() { return x; }\n",
       "video_code_component_import_not_allowed"},
      {"svg", "export const nothing = 1;\n", "video_code_component_render_frame_missing"},
      {"svg", "export function renderFrame() { return \"<svg xmlns='http://www.w3.org/2000/svg' onclick='x()'/>\"; }\n",
       "video_code_component_svg_invalid"},
      {"svg", "export function renderFrame() { throw new TypeError('no frame at /home/me/x.js'); }\n",
       "video_code_component_scene_error: TypeError: no frame at <path>"},
      {"html", "export function renderFrame({ root }) { root.innerHTML = '<iframe></iframe>'; }\n",
       "video_code_component_html_invalid"},
  };
  for (const auto& c : cases) {
    // Removes the previous scene, so each case sees only its own source. The digests are computed
    // from that same text, which leaves the scene itself as the only cause of failure.
    fs::remove_all(project_ / "components");
    put(project_ / "components/title/scene.mjs", c.source);
    const bj::value plan = bj::object{{"status", "missing"}, {"request", scene_request(c.renderer, c.source, 2)}};
    EXPECT_EQ(err(render_code_component_frames_in(root_, project_, plan, {}, real())), c.want) << c.source;
  }
  // A request whose digest was computed over other values is refused before any drawing.
  const std::string source = "export function renderFrame() { return '<svg/>'; }\n";
  put(project_ / "components/title/scene.mjs", source);
  bj::object changed = scene_request("svg", source, 2);
  // Changes only the default, while the value that would be drawn stays "Hello". The request is
  // still refused, so every field under the digest counts, whether or not it affects the picture.
  changed["params"].as_array()[0].as_object()["defaultValue"] = "Hey";
  EXPECT_EQ(err(render_code_component_frames_in(root_, project_, bj::object{{"status", "missing"}, {"request", changed}}, {}, real())),
            "video_code_component_render_digest_mismatch");
  // The digest is computed for 1801 frames and is therefore right, which leaves the frame count as
  // the reason for the refusal.
  bj::object too_long = scene_request("svg", source, 1801);
  EXPECT_EQ(err(render_code_component_frames_in(root_, project_, bj::object{{"status", "missing"}, {"request", too_long}}, {}, real())),
            "video_code_component_frame_count_invalid");
}

}  // namespace
}  // namespace nuvra::commands::video_editor
