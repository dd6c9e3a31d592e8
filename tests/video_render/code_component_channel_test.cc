// Code component commands through the desktop's outside test channel: a published frame set
// described (its motion measured by the real ffmpeg) and reused, the refusals before anything
// is written, the development renderer's manifest checks, the scene browser install and SVG
// scenes drawn by the real scene renderer.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/project_store/project_test_files.h"
#include "runtime_payload/paths.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = domain::video_editor::project_store;

std::string digest(std::string_view bytes) { return "sha256:" + sha256_hex_of_bytes(bytes); }

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string png(std::uint8_t grey, std::uint32_t w, std::uint32_t h) {
  image_codec::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, grey)};
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  auto bytes = image_codec::encode_png(image);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class CodeComponentChannelTest : public testing::DesktopChannelTest {
 protected:
  CodeComponentChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    // No managed Node here: the scene renderer and the browser install stop at it.
    env_.set("NUVRA_BROWSER_HEADLESS_NODE", (temp_path() / "no-node").string());
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto dir = domain::company::project_workspace_dir(*db, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    folder_ = *dir / "Video" / "vp";
    document_ = store::testing::make_document("vp", 1);
    ASSERT_TRUE(
        store::write_video_project_document(folder_ / store::kVideoProjectDocumentName, document_));
    entry_ = "export function renderFrame() { return '<svg/>'; }\n";
    put(folder_ / "components/title/scene.mjs", entry_);
    hex_ = std::string(64, 'c');
    request_ = bj::object{{"componentId", "title"},
                          {"renderer", "svg"},
                          {"rendererVersion", "nuvra.svg.frames.v1"},
                          {"rendererDigest", digest("nuvra.svg.frames.v1")},
                          {"sourcePath", "components/title/scene.mjs"},
                          {"sourceDigest", digest(entry_)},
                          {"renderDigest", "sha256:" + hex_},
                          {"librarySetDigest", digest("libs")},
                          {"frameCount", 4},
                          {"fps", 10},
                          {"width", 64},
                          {"height", 36},
                          {"transparent", true}};
  }

  // The frame set a finished render leaves: dark, light, light, light.
  void publish() {
    const fs::path set = folder_ / "Artifacts/code-components" / hex_;
    bj::array frames;
    for (int i = 0; i < 4; ++i) {
      const std::string bytes = png(i == 0 ? 0 : 255, 64, 36);
      const std::string name = fmt::format("{:06}.png", i);
      put(set / "frames" / name, bytes);
      frames.push_back(bj::object{{"file", name}, {"sha256", digest(bytes)}});
    }
    bj::object manifest = request_.as_object();
    manifest.erase("sourcePath");
    manifest["schemaVersion"] = "nuvra.video.code-component.frames.v1";
    manifest["status"] = "ready";
    manifest["relativeFrameDirectory"] = "frames";
    manifest["framePattern"] = "%06d.png";
    manifest["frameSetHash"] = digest(json::write(frames));
    manifest["frames"] = frames;
    put(set / "manifest.json", json::write(manifest, json::Style::kPretty));
  }

  bj::object input(bj::value plan) const {
    return bj::object{{"nuvraProjectId", project_},
                      {"videoProjectId", "vp"},
                      {"expectedRevisionId", " rev-1 "},
                      {"expectedContentHash", store::testing::hash_of(document_)},
                      {"plan", std::move(plan)}};
  }
  bj::value plan() const { return bj::object{{"status", "missing"}, {"request", request_}}; }

  bool staging_left() const {
    for (const auto& e : fs::directory_iterator(folder_)) {
      if (e.path().filename().string().starts_with(".component-render-")) return true;
    }
    return false;
  }

  std::string project_, entry_, hex_;
  fs::path folder_;
  bj::value document_, request_;
};

TEST_F(CodeComponentChannelTest, DescribesAPublishedFrameSetAndReusesIt) {
  publish();
  start_desktop();
  if (HasFatalFailure()) return;
  const char* kRender = "video_editor_render_code_component_frames";
  // No componentFiles: the sources are read from the entry's folder.
  bj::value asset = ok(kRender, bj::object{{"input", input(plan())}});
  ASSERT_TRUE(asset.is_object()) << bj::serialize(asset);
  const fs::path manifest = folder_ / "Artifacts/code-components" / hex_ / "manifest.json";
  std::ifstream in(manifest);
  const bj::value written = bj::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  bj::object metadata{
      {"schemaVersion", "nuvra.video.code-component.frames.v1"},
      {"componentId", "title"},
      {"renderer", "svg"},
      {"rendererVersion", "nuvra.svg.frames.v1"},
      {"rendererDigest", request_.at("rendererDigest")},
      {"sourceDigest", request_.at("sourceDigest")},
      {"renderDigest", request_.at("renderDigest")},
      {"relativeFrameDirectory", "frames"},
      {"framePattern", "%06d.png"},
      {"frameCount", 4},
      {"fps", 10},
      {"width", 64},
      {"height", 36},
      {"transparent", true},
      {"librarySetDigest", request_.at("librarySetDigest")},
      {"stillness", bj::object{{"longestSeconds", 0.2}, {"startSeconds", 0.1}}},
      // Every frame is opaque: full coverage at each frame's time.
      {"cover", bj::object{{"schemaVersion", "nuvra.video.code-component.cover.v1"},
                           {"samples", bj::parse("[[0.0,1.0],[0.1,1.0],[0.2,1.0],[0.3,1.0]]")}}}};
  bj::value got_metadata = asset.at("metadata");
  // The motion spans are ffmpeg's measurement; the light frames after the dark one move.
  const bj::value* activity = got_metadata.as_object().if_contains("activity");
  ASSERT_TRUE(activity) << bj::serialize(asset);
  EXPECT_EQ(activity->at("schemaVersion"), "nuvra.video.code-component.activity.v1");
  ASSERT_FALSE(activity->at("spans").as_array().empty());
  EXPECT_DOUBLE_EQ(activity->at("spans").at(0).at(0).to_number<double>(), 0.0);
  got_metadata.as_object().erase("activity");
  EXPECT_EQ(got_metadata, metadata);
  asset.as_object().erase("metadata");
  EXPECT_EQ(
      asset,
      (bj::object{{"id", "code-component:title:" + hex_.substr(0, 16)},
                  {"kind", "image"},
                  {"source", "project-file"},
                  {"uri", manifest.string()},
                  {"projectRelativePath", "Artifacts/code-components/" + hex_ + "/manifest.json"},
                  {"mimeType", "application/vnd.nuvra.video-code-component-frames+json"},
                  {"width", 64},
                  {"height", 36},
                  {"durationMs", 400},
                  {"hash", written.at("frameSetHash")}}));
  EXPECT_FALSE(staging_left());
}

TEST_F(CodeComponentChannelTest, RefusalsLeaveTheProjectFolderAsItWas) {
  start_desktop();
  if (HasFatalFailure()) return;
  const char* kRender = "video_editor_render_code_component_frames";
  bj::value ready = plan();
  ready.as_object()["status"] = "ready";
  bj::value short_digest = plan();
  short_digest.as_object()["request"].as_object()["renderDigest"] =
      "sha256:" + std::string(63, 'c');
  bj::object stale = input(plan());
  stale["expectedRevisionId"] = "rev-0";
  bj::object extra = input(plan());
  extra["colour"] = "red";
  bj::object wrong_file = input(plan());
  wrong_file["componentFiles"] = bj::array{bj::object{
      {"relativePath", "components/title/scene.mjs"}, {"content", "x"}, {"sha256", digest("x")}}};
  const std::vector<std::pair<bj::object, std::string>> cases = {
      {input(ready), "video_rvml_component_plan_invalid"},
      {input(short_digest), "video_rvml_component_plan_invalid"},
      {stale, "video_project_revision_conflict"},
      {wrong_file, "video_rvml_component_source_digest_mismatch"},
      // Nothing published: the render stops where the scene renderer needs Node.
      {input(plan()), "video_code_component_node_unavailable"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(refused(kRender, bj::object{{"input", in}}), want) << bj::serialize(in);
    EXPECT_FALSE(staging_left());
    EXPECT_FALSE(fs::exists(folder_ / "Artifacts"));
  }
  EXPECT_NE(refused(kRender, bj::object{{"input", extra}}).find("colour"), std::string::npos);
}

TEST_F(CodeComponentChannelTest, DevelopmentRendererAndBrowserInstall) {
  put(temp_path() / "c/manifest.JSON", "{}");
  put(temp_path() / "c/manifest.json", "{}");
  start_desktop();
  if (HasFatalFailure()) return;
  const char* kComponents = "video_editor_render_code_components";
  const auto at = [&](const char* name) {
    return bj::object{{"manifestPath", (temp_path() / "c" / name).string()}};
  };
  EXPECT_EQ(refused(kComponents, at("manifest.JSON")), "Select a code component JSON manifest.");
  // The checkout's development renderer runs, and says what is wrong with the manifest.
  EXPECT_EQ(refused(kComponents, at("manifest.json")),
            "Code component rendering failed: the manifest lists no components\n");
  EXPECT_TRUE(refused(kComponents, at("gone.json"))
                  .starts_with("Code component manifest is unavailable: "));

  EXPECT_EQ(refused("video_editor_install_scene_browser", bj::object{}),
            "video_code_component_node_unavailable");
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  const std::string read_only = refused("video_editor_install_scene_browser", bj::object{});
  EXPECT_NE(read_only, "video_code_component_node_unavailable");
  EXPECT_EQ(read_only, std::string(storage::kReadOnlyRefusal) + "video.component.browser.install");
  EXPECT_EQ(
      refused("video_editor_render_code_component_frames", bj::object{{"input", input(plan())}}),
      std::string(storage::kReadOnlyRefusal) + "video.component.render");
}

TEST_F(CodeComponentChannelTest, TheDevelopmentRendererEncodesEachComponentWithFfmpeg) {
  const fs::path project = temp_path() / "dev";
  // A bar that sweeps across the frame; what it prints must not reach the answer.
  put(project / "components/sweep.mjs",
      "export function renderFrame({frame, frameCount, width, height, props}) {\n"
      "  console.log('frame', frame);\n"
      "  const px = new Uint8Array(width * height * 4);\n"
      "  const edge = Math.floor(((frame + 1) / frameCount) * width);\n"
      "  for (let i = 0; i < width * height; i++) {\n"
      "    const on = i % width < edge;\n"
      "    px.set([on ? 255 : 0, props.green, 0, 255], i * 4);\n"
      "  }\n"
      "  return px;\n"
      "}\n");
  put(project / "components/broken.mjs",
      "export async function renderFrame() { throw new Error('no pixels today'); }\n");
  put(project / "scene.json",
      R"({"components":[{"id":"sweep","module":"components/sweep.mjs","width":64,"height":36,)"
      R"("fps":10,"durationSeconds":0.5,"props":{"green":40}},)"
      R"({"id":"sweep-2","module":"components/sweep.mjs","width":32,"height":18,"fps":5}]})");
  put(project / "broken.json", R"({"components":[{"id":"b","module":"components/broken.mjs"}]})");
  put(project / "escape.json", R"({"components":[{"id":"e","module":"../dev/../x.mjs"}]})");
  put(temp_path() / "x.mjs", "export function renderFrame() {}\n");
  start_desktop();
  if (HasFatalFailure()) return;
  const char* kComponents = "video_editor_render_code_components";
  const auto at = [&](const char* name) {
    return bj::object{{"manifestPath", (project / name).string()}};
  };

  const bj::value assets = ok(kComponents, at("scene.json"));
  ASSERT_TRUE(assets.is_array()) << bj::serialize(assets);
  ASSERT_EQ(assets.as_array().size(), 2u);
  const fs::path out = fs::canonical(project) / "Artifacts/code-components";
  const bj::value& sweep = assets.at(0);
  EXPECT_EQ(sweep.at("componentId"), "sweep");
  EXPECT_EQ(sweep.at("relativePath"), "Artifacts/code-components/sweep.mp4");
  EXPECT_EQ(sweep.at("path"), bj::value((out / "sweep.mp4").string()));
  EXPECT_EQ(sweep.at("frameCount"), 5);
  EXPECT_EQ(assets.at(1).at("frameCount"), 5);
  EXPECT_EQ(assets.at(1).at("width"), 32);
  std::ifstream clip(out / "sweep.mp4", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(clip)), {});
  EXPECT_EQ(sweep.at("sha256"), bj::value(sha256_hex_of_bytes(bytes)));
  EXPECT_EQ(sweep.at("bytes"), bytes.size());
  // An MP4 file: its first box is "ftyp".
  EXPECT_EQ(bytes.substr(4, 4), "ftyp");
  for (const auto& e : fs::directory_iterator(out)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".partial.mp4")) << e.path();
  }

  EXPECT_NE(refused(kComponents, at("broken.json")).find("no pixels today"), std::string::npos);
  EXPECT_EQ(refused(kComponents, at("escape.json")),
            "Code component rendering failed: component e: module ../dev/../x.mjs is not a file "
            "in the project folder\n");
}

// The scene renderer itself, started by the desktop with the managed Node and Playwright: what
// an SVG scene may point at is checked on the attribute as the scene wrote it, and the page's
// clock stands at the epoch however a scene asks for it.
TEST_F(CodeComponentChannelTest, SvgScenesDrawnByTheSceneRenderer) {
  const fs::path tools = NUVRA_TOOLS_DIR;
  const fs::path node = tools / "gateway-runtime" / "node-runtime" / "node.exe";
  ASSERT_TRUE(fs::exists(node) && fs::exists(tools / "browser-runtime/node_modules/playwright"))
      << "scripts/setup installs the managed Node and Playwright";
  env_.set("NUVRA_BROWSER_HEADLESS_NODE", node.string());
  const fs::path core_tools = runtime_payload::runtime_root() / "core_tools";
  fs::create_directories(core_tools);
  fs::create_directory_symlink(tools / "browser-runtime", core_tools / "browser-runtime");
  start_desktop();
  if (HasFatalFailure()) return;
  const char* kRender = "video_editor_render_code_component_frames";
  // A one-frame SVG request whose digests are the interface's, over `libraries`.
  const auto request_of = [](const std::string& source, const std::string& libraries) {
    bj::object dependency{{"schemaVersion", "nuvra.video.code-component.render-dependency.v1"},
                          {"componentId", "title"},
                          {"renderer", "svg"},
                          {"rendererVersion", "nuvra.svg.frames.v1"},
                          {"rendererDigest", digest("nuvra.svg.frames.v1")},
                          {"sourcePath", "components/title/scene.mjs"},
                          {"sourceVersion", "1"},
                          {"sourceDigest", digest(source)},
                          {"params", bj::array{}},
                          {"width", 64},
                          {"height", 36},
                          {"fps", 10},
                          {"durationFrames", 1},
                          {"transparent", true},
                          {"librarySetDigest", libraries}};
    bj::object request = dependency;
    request.erase("schemaVersion");
    request["frameCount"] = 1;
    request["renderDigest"] = digest(bj::serialize(dependency));
    return bj::value(bj::object{{"status", "missing"}, {"request", std::move(request)}});
  };
  // The scene's renderFrame with `body`; `returning` makes a body that answers the markup.
  const auto scene = [&](const std::string& body) {
    const std::string source = "export function renderFrame() { " + body + " }\n";
    put(folder_ / "components/title/scene.mjs", source);
    return source;
  };
  const auto returning = [](const std::string& markup) { return "return `" + markup + "`;"; };

  // The first render prepares the renderer's folder; its library files give the digest.
  std::string source = scene(returning("<svg xmlns='http://www.w3.org/2000/svg'/>"));
  EXPECT_EQ(refused(kRender, bj::object{{"input", input(request_of(source, digest("libs")))}}),
            "video_code_component_library_set_mismatch");
  std::vector<fs::path> prepared;
  for (const auto& e :
       fs::directory_iterator(storage_plane::data_dir() / "runtime/video-scene-renderer/helpers")) {
    prepared.push_back(e.path());
  }
  ASSERT_EQ(prepared.size(), 1u);
  std::vector<std::string> lines;
  for (const char* name : {"gsap.js", "nuvra-figures.js", "nuvra-motion.js"}) {
    std::ifstream in(prepared[0] / "vendor" / name, std::ios::binary);
    lines.push_back(std::string(name) + ":" +
                    sha256_hex_of_bytes(std::string((std::istreambuf_iterator<char>(in)), {})));
  }
  std::sort(lines.begin(), lines.end());
  const std::string libraries = digest(lines[0] + "\n" + lines[1] + "\n" + lines[2]);

  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' "
      "xmlns:xlink='http://www.w3.org/1999/xlink'>";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {returning(svg + "<defs><circle id='c' r='4'/></defs><use href='#c'/></svg>"), ""},
      {returning(svg + "<image href='data:image/png;base64,AAAA'/></svg>"), ""},
      // Empty, or preceded by a blank: not a target of the scene's own.
      {returning(svg + "<use href=''/></svg>"), "video_code_component_svg_invalid"},
      {returning(svg + "<use xlink:href=' #c'/></svg>"), "video_code_component_svg_invalid"},
      {returning(svg + "<image href='https://x.example/a.png'/></svg>"),
       "video_code_component_svg_invalid"},
      // Date called, constructed or asked for now: the epoch each time.
      {"if (Date() !== new Date(0).toString() || new Date().getTime() !== 0 || Date.now() !== 0) "
       "throw new Error('clock'); " +
           returning(svg + "</svg>"),
       ""},
  };
  for (const auto& [body, want] : cases) {
    source = scene(body);
    const bj::object in = input(request_of(source, libraries));
    if (want.empty()) {
      const bj::value asset = ok(kRender, bj::object{{"input", in}});
      EXPECT_TRUE(asset.is_object() && asset.as_object().contains("uri")) << body;
    } else {
      EXPECT_EQ(refused(kRender, bj::object{{"input", in}}), want) << body;
    }
    EXPECT_FALSE(staging_left());
  }
}

TEST_F(CodeComponentChannelTest, WithNodeButNoPlaywrightBothStopAtTheBrowserRuntime) {
  const fs::path node = temp_path() / "bin" / "node";
  testing::write_file(node, "#!/bin/sh\necho v24.23.0\n");
  fs::permissions(node, fs::perms::owner_all);
  env_.set("NUVRA_BROWSER_HEADLESS_NODE", node.string());
  start_desktop();
  if (HasFatalFailure()) return;
  EXPECT_EQ(refused("video_editor_install_scene_browser", bj::object{}),
            "video_code_component_browser_runtime_missing");
  EXPECT_EQ(
      refused("video_editor_render_code_component_frames", bj::object{{"input", input(plan())}}),
      "video_code_component_browser_runtime_missing");
  EXPECT_FALSE(staging_left());
}

}  // namespace
}  // namespace nuvra
