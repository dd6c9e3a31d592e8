// A project's design board opened through the desktop's outside test channel: made once from a
// seed and then returned, its id and size edges, an archived only board, read-only refusals and
// the saved history listing; previs models and backgrounds imported, repeated, refused, compacted
// and read back after their files were deleted or replaced, also while another process imports.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/design_boards/previs_asset_import.h"
#include "domain/design_boards/previs_test_files.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "testing/desktop_channel_fixture.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace domain::design_boards::testing;

class DesignBoardChannelTest : public testing::DesktopChannelTest {
 protected:
  DesignBoardChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto dir = domain::company::project_workspace_dir(*db, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
  }

  bj::value seed(std::string id, std::size_t padding = 0) const {
    bj::object doc{
        {"id", id},
        {"projectId", project_},
        {"schemaVersion", 4},
        {"revision", 3},
        {"viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 1}}},
        {"nodes", bj::array{bj::object{
                      {"id", "n1"}, {"type", "brief"}, {"data", bj::object{{"label", "Brief"}}}}}},
        {"edges", bj::array()}};
    if (padding > 0) doc["notes"] = std::string(padding, 'x');
    return doc;
  }
  bj::value board_args(const bj::value& s) const {
    return bj::object{{"projectId", project_}, {"seed", s}};
  }
  void sql(const std::string& statement) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(statement)) << statement;
  }
  void set_read_only(bool on) {
    testing::write_file(storage::state_system_mode_path(),
                        on ? R"({"readOnly":true})" : R"({"readOnly":false})");
  }
  std::string source(const std::string& name, const std::string& bytes) {
    const fs::path p = temp_path() / "picked" / name;
    testing::write_file(p, bytes);
    return p.string();
  }
  bj::value import_args(const std::string& path, const char* kind) const {
    return bj::object{{"projectId", project_}, {"sourcePath", path}, {"kind", kind}};
  }
  bj::value resolve_args(const bj::value& imported) const {
    return bj::object{{"projectId", project_},
                      {"assetRef", bj::object{{"digest", imported.at("digest")},
                                              {"relativePath", imported.at("relativePath")},
                                              {"kind", imported.at("kind")}}}};
  }

  std::string project_;
  fs::path root_;
};

TEST_F(DesignBoardChannelTest, MakesTheBoardOnceFromASeedAndThenReturnsIt) {
  start_desktop();
  if (HasFatalFailure()) return;
  EXPECT_EQ(refused("get_or_create_design_board", bj::object{{"projectId", project_}}),
            "Design Board needs a seed");

  // Refusals before any board exists, so each seed is really looked at.
  const struct {
    bj::value args;
    std::string error;
  } refusals[] = {
      {bj::object{{"projectId", std::string(257, 'p')}, {"seed", seed("b")}},
       "Invalid Design Board project"},
      {bj::object{{"projectId", "   "}, {"seed", seed("b")}}, "Invalid Design Board project"},
      {board_args(seed(std::string(129, 'b'))), "Invalid Design Board id"},
      {board_args(seed("a/b")), "Invalid Design Board id"},
      {board_args(seed("b\xc3\xa9")), "Invalid Design Board id"},
      {board_args(seed("big", 16 * 1024 * 1024)), "Design Board is too large"},
      {board_args(bj::value("not a board")), "Invalid Design Board document"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("get_or_create_design_board", r.args), r.error) << r.error;
  }
  EXPECT_NE(refused("get_or_create_design_board",
                    bj::object{{"projectId", "no-such-project"}, {"seed", seed("b")}})
                .rfind("Failed to read project: ", 0),
            std::string::npos);

  const std::string long_id(128, 'b');
  const bj::value created =
      ok("get_or_create_design_board", board_args(seed("  " + long_id + " ")));
  ASSERT_TRUE(created.is_object()) << bj::serialize(created);
  EXPECT_EQ(created.at("id"), bj::value(long_id));
  EXPECT_EQ(created.at("projectId"), bj::value(project_));
  EXPECT_EQ(created.at("revision"), 0);
  EXPECT_EQ(created.at("document").at("revision"), 0);
  EXPECT_EQ(created.at("projectionStale"), false);
  EXPECT_TRUE(fs::exists(root_ / "Design" / "Boards" / long_id / "board.nuvra.json"));

  // Again, with or without another seed: the same board.
  EXPECT_EQ(ok("get_or_create_design_board", board_args(seed("other"))).at("id"),
            bj::value(long_id));
  EXPECT_EQ(ok("get_or_create_design_board", bj::object{{"projectId", project_}}).at("id"),
            bj::value(long_id));

  // The stored row: digest over the text, one timestamp for both.
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto s = db->prepare(
      "SELECT document_json,document_sha256,created_at,updated_at,title FROM design_boards");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->step());
  EXPECT_EQ(s->column_text(1), sha256_hex_of_bytes(s->column_text(0)));
  EXPECT_EQ(s->column_text(2), s->column_text(3));
  EXPECT_NE(s->column_text(2).find("+00:00"), std::string::npos);
  EXPECT_EQ(s->column_text(4), "Untitled board");
  ASSERT_TRUE(s->reset());

  // An archived only board is gone: a seed is needed again.
  sql("UPDATE design_boards SET archived_at='2026-01-01T00:00:00+00:00'");
  EXPECT_EQ(refused("get_or_create_design_board", bj::object{{"projectId", project_}}),
            "Design Board needs a seed");
  EXPECT_EQ(ok("get_or_create_design_board", board_args(seed("second"))).at("id"), "second");
}

TEST_F(DesignBoardChannelTest, ReadOnlyRefusesCreatesAndImportsButNotReads) {
  start_desktop();
  if (HasFatalFailure()) return;
  set_read_only(true);
  const std::string refusal(storage::kReadOnlyRefusal);
  EXPECT_EQ(refused("get_or_create_design_board", board_args(seed("b"))),
            refusal + "design_board.create");
  const std::string model = source("tri.glb", triangle_glb());
  EXPECT_EQ(refused("import_previs_asset", import_args(model, "model")),
            refusal + "previs_asset.import");
  // Refused before the source is opened: a missing file is not reported.
  EXPECT_EQ(refused("import_previs_asset", import_args(model + ".gone", "model")),
            refusal + "previs_asset.import");

  const bj::value pano{{"input", bj::object{{"projectId", project_},
                                            {"sourcePath", source("sky.png", png_of_size(64, 32))},
                                            {"id", "sky"},
                                            {"label", "Sky"},
                                            {"kind", "panorama"}}}};
  EXPECT_EQ(refused("import_scene_representation", pano), refusal + "scene_asset.import");

  set_read_only(false);
  EXPECT_EQ(ok("import_scene_representation", pano).at("projection"), "equirectangular");
  const bj::value imported = ok("import_previs_asset", import_args(model, "model"));
  ASSERT_TRUE(imported.is_object());
  ASSERT_TRUE(ok("get_or_create_design_board", board_args(seed("b"))).is_object());
  set_read_only(true);
  EXPECT_EQ(ok("get_or_create_design_board", bj::object{{"projectId", project_}}).at("id"), "b");
  EXPECT_EQ(ok("resolve_previs_asset", resolve_args(imported)).at("mime"), "model/gltf-binary");
  EXPECT_EQ(
      ok("list_design_board_revisions", bj::object{{"projectId", project_}, {"boardId", "b"}}),
      bj::array());
}

TEST_F(DesignBoardChannelTest, ListsTheNewestTwentySavedRevisionsAndFailsOnACorruptOne) {
  start_desktop();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ok("get_or_create_design_board", board_args(seed("b"))).is_object());
  const bj::value args{{"projectId", project_}, {"boardId", "b"}};
  for (int r = 1; r <= 25; ++r) {
    sql("INSERT INTO design_board_revisions VALUES ('b','" + project_ + "'," + std::to_string(r) +
        R"(,'{"nodes":[{"type":"result"},{"type":"brief"}]}','x','2026-01-0)" +
        std::to_string(1 + r % 9) + "T00:00:00+00:00')");
  }
  const bj::value listed = ok("list_design_board_revisions", args);
  ASSERT_TRUE(listed.is_array()) << bj::serialize(listed);
  ASSERT_EQ(listed.as_array().size(), 20u);
  EXPECT_EQ(listed.at(0), (bj::value{{"revision", 25},
                                     {"createdAt", "2026-01-08T00:00:00+00:00"},
                                     {"nodeCount", 2},
                                     {"resultCount", 1}}));
  EXPECT_EQ(listed.at(19).at("revision"), 6);

  EXPECT_EQ(refused("list_design_board_revisions",
                    bj::object{{"projectId", project_}, {"boardId", "missing"}}),
            "Design Board not found or archived");
  EXPECT_EQ(refused("list_design_board_revisions",
                    bj::object{{"projectId", project_}, {"boardId", "a/b"}}),
            "Invalid Design Board id");
  sql("INSERT INTO design_board_revisions VALUES ('b','" + project_ +
      "',26,'{\"nodes\":[','x','2026-02-01T00:00:00+00:00')");
  const std::string corrupt = refused("list_design_board_revisions", args);
  EXPECT_NE(corrupt.find("at line 1 column"), std::string::npos) << corrupt;
}

TEST_F(DesignBoardChannelTest, ListsThePrevisShotsOfTheProjectsBoards) {
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value args{{"projectId", project_}};
  EXPECT_EQ(ok("list_design_board_previs_shots", args), bj::array());
  const bj::value scene = bj::parse(R"({"version":3,"revision":1,"aspectRatio":"16:9",
    "actors":[{"id":"hero","name":"Hero","visible":true,"locked":false,
      "transform":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]},
      "modelId":"builtin:proxy-person","profileVersion":1,"modelDigest":"proxy-person-v1",
      "poseId":"standing","boneOverrides":{}}],
    "props":[],"groups":[],
    "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
    "activeCameraId":"cam",
    "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}})");
  auto with_shot = [&](bj::value shot) {
    bj::value board = seed("b");
    board.at("nodes").as_array().push_back(
        bj::object{{"id", "gen-1"},
                   {"type", "generation"},
                   {"data", bj::object{{"label", "Opening"},
                                       {"request", bj::object{{"capabilityId", "video.generate"},
                                                              {"shotPrevis", shot}}}}}});
    return board;
  };
  // A shot that is no valid previs document never reaches the store.
  EXPECT_EQ(refused("get_or_create_design_board",
                    board_args(with_shot(bj::object{{"version", 3}, {"actors", bj::array()}}))),
            "Invalid shot previs version");
  bj::value no_camera = scene;
  no_camera.as_object()["cameras"] = bj::array();
  EXPECT_EQ(refused("get_or_create_design_board", board_args(with_shot(no_camera))),
            "Invalid previs camera count");
  ASSERT_TRUE(ok("get_or_create_design_board", board_args(with_shot(scene))).is_object());
  const bj::value listed = ok("list_design_board_previs_shots", args);
  ASSERT_TRUE(listed.is_array()) << bj::serialize(listed);
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("nodeId"), "gen-1");
  EXPECT_EQ(listed.at(0).at("label"), "Opening");
  EXPECT_EQ(listed.at(0).at("boardTitle"), "Untitled board");
  EXPECT_EQ(listed.at(0).at("scene"), scene);
  EXPECT_EQ(refused("list_design_board_previs_shots", bj::object{{"projectId", ""}}),
            "Invalid Design Board project");
}

TEST_F(DesignBoardChannelTest, ImportsModelsAndBackgroundsAndReadsThemBack) {
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string glb = triangle_glb();
  const std::string model = source("tri.glb", glb);
  const bj::value first = ok("import_previs_asset", import_args(model, "model"));
  ASSERT_TRUE(first.is_object()) << bj::serialize(first);
  const std::string digest = sha256_hex_of_bytes(glb);
  EXPECT_EQ(first, (bj::value{{"digest", digest},
                              {"relativePath", "Design/Previs/Assets/" + digest + ".glb"},
                              {"kind", "model"},
                              {"assetId", digest},
                              {"rigStatus", "display_only"},
                              {"limits", bj::object{{"bytes", glb.size()},
                                                    {"triangles", 1},
                                                    {"joints", 0},
                                                    {"decodedBytes", 36}}}}));
  EXPECT_EQ(ok("import_previs_asset", import_args(model, "model")), first);

  const std::string png = png_of_size(64, 32);
  const bj::value background =
      ok("import_previs_asset", import_args(source("bg.png", png), "background"));
  EXPECT_EQ(background.at("limits").at("decodedBytes"), 64 * 32 * 4);
  EXPECT_EQ(ok("import_previs_asset", import_args(source("bg.png", png), "background")),
            background);
  const bj::value payload = ok("resolve_previs_asset", resolve_args(background));
  EXPECT_EQ(payload, (bj::value{{"base64", base64_encode(png)}, {"mime", "image/png"}}));

  // A link to the model imports the model.
  const fs::path link = temp_path() / "picked" / "link.glb";
  fs::create_symlink(model, link);
  EXPECT_EQ(ok("import_previs_asset", import_args(link.string(), "model")).at("digest"),
            bj::value(digest));

  const std::string folder = (temp_path() / "picked").string();
  const struct {
    bj::value args;
    std::string error;
  } refusals[] = {
      {import_args(source("bg.jpg", jpeg_of_size(16, 16)), "background"),
       "Previs backgrounds require PNG"},
      {import_args(folder, "model"), "GLB source exceeds 64 MiB or is not a file"},
      {import_args(folder, "background"), "Previs asset exceeds 20 MiB or is not a file"},
      {import_args(model + ".missing", "model"), "Previs source unavailable"},
      {import_args(model, "rig"), "Unsupported previs asset kind"},
      {import_args(source("cut.glb", glb.substr(0, 40)), "model"), "Invalid GLB header"},
  };
  for (const auto& r : refusals) EXPECT_EQ(refused("import_previs_asset", r.args), r.error);

  // Deleted, then replaced by other content.
  const fs::path stored = root_ / first.at("relativePath").as_string().c_str();
  fs::remove(stored);
  EXPECT_EQ(refused("resolve_previs_asset", resolve_args(first)), "Previs asset unavailable");
  bj::value other_doc = triangle_document();
  other_doc.as_object()["nodes"] = bj::array();
  testing::write_file(stored, glb_of(other_doc));
  EXPECT_EQ(refused("resolve_previs_asset", resolve_args(first)), "Previs asset digest mismatch");
  // The next import repairs it.
  EXPECT_EQ(ok("import_previs_asset", import_args(model, "model")), first);
  EXPECT_EQ(ok("resolve_previs_asset", resolve_args(first)).at("base64"),
            bj::value(base64_encode(glb)));
}

TEST_F(DesignBoardChannelTest, AModelOverThirtyMebibytesIsStoredCompacted) {
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string texture = png_of_size(4096, 2048, true);
  std::string bin = texture;
  while (bin.size() % 4) bin.push_back('\0');
  const std::size_t positions = bin.size();
  bin += std::string(36, '\0');
  bj::value doc = triangle_document();
  auto& d = doc.as_object();
  d["bufferViews"] =
      bj::array{bj::object{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", texture.size()}},
                bj::object{{"buffer", 0}, {"byteOffset", positions}, {"byteLength", 36}}};
  d["accessors"].as_array()[0].as_object()["bufferView"] = 1;
  d["images"] = bj::array{bj::object{{"bufferView", 0}, {"mimeType", "image/png"}}};
  d["buffers"] = bj::array{bj::object{{"byteLength", bin.size()}}};
  const std::string big = glb_of(doc, bin);
  ASSERT_GT(big.size(), 30u * 1024 * 1024);
  const bj::value imported =
      ok("import_previs_asset", import_args(source("big.glb", big), "model"));
  ASSERT_TRUE(imported.is_object()) << bj::serialize(imported);
  EXPECT_NE(imported.at("digest"), bj::value(sha256_hex_of_bytes(big)));
  const std::uint64_t bytes = imported.at("limits").at("bytes").to_number<std::uint64_t>();
  EXPECT_LE(bytes, 20u * 1024 * 1024);
  EXPECT_EQ(fs::file_size(root_ / imported.at("relativePath").as_string().c_str()), bytes);
  EXPECT_TRUE(ok("resolve_previs_asset", resolve_args(imported)).is_object());
}

TEST_F(DesignBoardChannelTest, TwoProcessesImportingOneModelBothSucceedWithOneFile) {
  start_desktop();
  if (HasFatalFailure()) return;
  bj::value doc = triangle_document();
  doc.as_object()["nodes"].as_array()[0].as_object()["name"] = "race";
  const std::string model = source("race.glb", glb_of(doc));
  for (int round = 0; round < 8; ++round) {
    fs::remove_all(root_ / "Design" / "Previs");
    std::string here;
    std::thread local([&] {
      auto got = domain::design_boards::import_previs_asset(project_, model, "model");
      if (!got) here = got.error().text();
    });
    const bj::value there = ok("import_previs_asset", import_args(model, "model"));
    local.join();
    EXPECT_EQ(here, "");
    EXPECT_TRUE(there.is_object());
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(root_ / "Design" / "Previs" / "Assets")) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(DesignBoardChannelTest, TheBuiltInTemplateCatalogAnswers) {
  start_desktop();
  if (HasFatalFailure()) return;
  // The template pack code lists no packs in this build: the catalogue says so instead of
  // showing an empty list.
  for (const bj::value& args :
       {bj::value(bj::object{}), bj::value(bj::object{{"query", nullptr}, {"locale", "zh-CN"}}),
        bj::value(bj::object{{"query", bj::object{{"search", "lead"}, {"limit", 3}}}})}) {
    EXPECT_EQ(refused("opc_builtin_template_catalog_list", args),
              "template sources unavailable: the company template service lists no template "
              "packs yet");
  }
  const std::string bad =
      refused("opc_builtin_template_catalog_list", bj::object{{"query", bj::object{{"limit", -1}}}});
  EXPECT_EQ(bad.rfind("invalid args `query` for command `opc_builtin_template_catalog_list`: ", 0),
            0u)
      << bad;
}

}  // namespace
}  // namespace nuvra
