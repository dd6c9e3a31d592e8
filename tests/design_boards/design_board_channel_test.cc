// A project's design board opened through the desktop's outside test channel: made once from a
// seed and then returned, its id and size edges, an archived only board, read-only refusals and
// the saved history listing; previs models and backgrounds imported, repeated, refused, compacted
// and read back after their files were deleted or replaced, also while another process imports.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <zip.h>

#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/design_boards/board_commit.h"
#include "domain/design_boards/previs_asset_import.h"
#include "domain/design_boards/previs_test_files.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/json_keys.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace domain::design_boards::testing;

// The fixture of the board and previs tests. SetUp resolves the default project and its workspace
// folder from this process, and each test starts the desktop itself. The tests then work from
// three sides at once: calls through the channel, direct SQL on the same database, and files read
// or laid under root_, the project's workspace.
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

  // A board that passes the document check: one brief node n1, no edges, and a project id that is
  // the fixture's. Its revision of 3 is deliberately not what a new board gets, so the tests can
  // see that creation starts again at 0. Tests change the returned value before sending it when
  // they need other nodes or an extra member.
  bj::value seed(std::string id, std::size_t padding = 0) const {
    bj::object doc{
        {"id", id},
        {"projectId", project_},
        {"schemaVersion", 4},
        {"revision", 3},
        {"viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 1}}},
        {"nodes",
         bj::array{bj::object{
             {"id", "n1"},
             {"type", "brief"},
             {"position", bj::object{{"x", 0}, {"y", 0}}},
             {"data",
              bj::object{
                  {"label", "Brief"},
                  {"context", bj::object{{"schemaVersion", 1},
                                         {"revision", 1},
                                         {"projectId", project_},
                                         {"goal", "Goal"},
                                         {"request", bj::object{{"capabilityId", "image.generate"},
                                                                {"prompt", "A still"}}}}}}}}}},
        {"edges", bj::array()}};
    // Padding in strings each short enough to pass the raw media scan.
    if (padding > 0) {
      bj::array notes;
      // Cuts the padding into strings of at most 30000 characters. For 16 MiB, which is 16777216,
      // that makes 559 full strings and a last one of 7216, so the document is refused for its
      // total size and not for one long string.
      for (std::size_t left = padding; left > 0; left -= std::min<std::size_t>(left, 30000)) {
        notes.emplace_back(std::string(std::min<std::size_t>(left, 30000), 'x'));
      }
      doc["notes"] = std::move(notes);
    }
    return doc;
  }
  bj::value board_args(const bj::value& s) const {
    return bj::object{{"projectId", project_}, {"seed", s}};
  }
  // Changes the database through a connection of this process, past the desktop's own commands.
  // Tests use it to lay down states that no command would write, such as cut-off JSON or a key
  // named twice.
  void sql(const std::string& statement) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(statement)) << statement;
  }
  // Switches the mode by rewriting the state file. The desktop keeps running, and the next call is
  // expected to follow the new content, so a test can turn the mode on and off between two calls
  // without a restart.
  void set_read_only(bool on) {
    testing::write_file(storage::state_system_mode_path(),
                        on ? R"({"readOnly":true})" : R"({"readOnly":false})");
  }
  // Writes a file for an import to pick up and answers its path. The same name is overwritten, so
  // calling it twice with the same bytes gives the same source again.
  std::string source(const std::string& name, const std::string& bytes) {
    const fs::path p = temp_path() / "picked" / name;
    testing::write_file(p, bytes);
    return p.string();
  }
  bj::value import_args(const std::string& path, const char* kind) const {
    return bj::object{{"projectId", project_}, {"sourcePath", path}, {"kind", kind}};
  }
  // Builds the reference from the import's own answer, so digest, path and kind belong together.
  // Any answer of import_previs_asset can be passed in; one that is no object would throw at the
  // lookup.
  bj::value resolve_args(const bj::value& imported) const {
    return bj::object{{"projectId", project_},
                      {"assetRef", bj::object{{"digest", imported.at("digest")},
                                              {"relativePath", imported.at("relativePath")},
                                              {"kind", imported.at("kind")}}}};
  }

  std::string project_;
  fs::path root_;
};

// Walks through the life of a project's only board: refusals while there is none, creation, later
// calls that return the same board, the stored row, and finally archiving, after which the project
// counts as having no board and takes a new seed.
TEST_F(DesignBoardChannelTest, MakesTheBoardOnceFromASeedAndThenReturnsIt) {
  start_desktop();
  if (HasFatalFailure()) return;
  EXPECT_EQ(refused("get_or_create_design_board", bj::object{{"projectId", project_}}),
            "Design Board needs a seed");

  // Refusals before any board exists, so each seed is really looked at.
  const struct {
    // The rows sit on the edges of the rules: an id of 129 characters where 128 is accepted
    // further down, a slash and a non-ASCII letter inside an id, a project id of blanks only, a
    // document past the size limit, and a seed that is a string instead of an object.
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
  // rfind with position 0 can match only at the very start, so this checks a prefix. The rest of
  // the message is left open.
  EXPECT_NE(refused("get_or_create_design_board",
                    bj::object{{"projectId", "no-such-project"}, {"seed", seed("b")}})
                .rfind("Failed to read project: ", 0),
            std::string::npos);

  // The longest id that is accepted. It is sent with blanks around it, and the answer, the
  // document and the folder name on disk all use the trimmed form.
  const std::string long_id(128, 'b');
  const bj::value created =
      ok("get_or_create_design_board", board_args(seed("  " + long_id + " ")));
  ASSERT_TRUE(created.is_object()) << bj::serialize(created);
  EXPECT_EQ(created.at("id"), bj::value(long_id));
  EXPECT_EQ(created.at("projectId"), bj::value(project_));
  // The seed said revision 3; the new board starts at 0, both in the answer and inside the
  // document.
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
  // The row is read directly, because the answers do not show the digest or the two timestamps.
  ASSERT_TRUE(db);
  auto s = db->prepare(
      "SELECT document_json,document_sha256,created_at,updated_at,title FROM design_boards");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->step());
  EXPECT_EQ(s->column_text(1), sha256_hex_of_bytes(s->column_text(0)));
  EXPECT_EQ(s->column_text(2), s->column_text(3));
  EXPECT_NE(s->column_text(2).find("+00:00"), std::string::npos);
  EXPECT_EQ(s->column_text(4), "Untitled board");
  // Ends the read before the next writes. A SQLite statement that has stepped to a row keeps its
  // read transaction open until it is reset or finalized.
  ASSERT_TRUE(s->reset());

  // An archived only board is gone: a seed is needed again.
  sql("UPDATE design_boards SET archived_at='2026-01-01T00:00:00+00:00'");
  EXPECT_EQ(refused("get_or_create_design_board", bj::object{{"projectId", project_}}),
            "Design Board needs a seed");
  // The archived board stays in the table, yet the new seed now gets a board of its own under its
  // own id.
  EXPECT_EQ(ok("get_or_create_design_board", board_args(seed("second"))).at("id"), "second");
}

// Each command is tried with the mode on and again with it off, using the same arguments, so a
// refusal can only come from the mode. At the end the mode is turned on once more to show that
// reads keep working on what was made in between.
TEST_F(DesignBoardChannelTest, ReadOnlyRefusesCreatesAndImportsButNotReads) {
  start_desktop();
  if (HasFatalFailure()) return;
  set_read_only(true);
  const std::string refusal(storage::kReadOnlyRefusal);
  // The refusal is one shared text followed by the name of the operation, so each command can be
  // told apart by its ending.
  EXPECT_EQ(refused("get_or_create_design_board", board_args(seed("b"))),
            refusal + "design_board.create");
  const std::string model = source("tri.glb", triangle_glb());
  EXPECT_EQ(refused("import_previs_asset", import_args(model, "model")),
            refusal + "previs_asset.import");
  // Refused before the source is opened: a missing file is not reported.
  EXPECT_EQ(refused("import_previs_asset", import_args(model + ".gone", "model")),
            refusal + "previs_asset.import");

  // The panorama is 64 by 32, twice as wide as high, and is answered as equirectangular once the
  // mode is off.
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
  // get_or_create_design_board writes only when there is no board. Here one exists, so the call is
  // a plain read and passes in read-only mode.
  EXPECT_EQ(ok("get_or_create_design_board", bj::object{{"projectId", project_}}).at("id"), "b");
  EXPECT_EQ(ok("resolve_previs_asset", resolve_args(imported)).at("mime"), "model/gltf-binary");
  // A board that was made but never committed to has an empty history, as only replaced revisions
  // are kept there.
  EXPECT_EQ(
      ok("list_design_board_revisions", bj::object{{"projectId", project_}, {"boardId", "b"}}),
      bj::array());
}

// The history rows are laid by SQL, so that their number, dates and contents are known exactly. 25
// rows show the limit of 20, and one more with cut-off JSON shows that a damaged row inside that
// window makes the whole listing fail rather than being skipped.
TEST_F(DesignBoardChannelTest, ListsTheNewestTwentySavedRevisionsAndFailsOnACorruptOne) {
  start_desktop();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ok("get_or_create_design_board", board_args(seed("b"))).is_object());
  const bj::value args{{"projectId", project_}, {"boardId", "b"}};
  // The day is 1 + r % 9, so dates do not rise with the revisions: revision 25 falls on 8 January
  // while revision 17 falls on the 9th. A listing ordered by date would therefore not start with
  // 25.
  for (int r = 1; r <= 25; ++r) {
    // The document has one result node and one brief node, hence a node count of 2 and a result
    // count of 1 below. The digest is only the letter x, and the listing still answers.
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
  // Twenty entries counted down from 25 end at revision 6; revisions 1 to 5 are cut off.
  EXPECT_EQ(listed.at(19).at("revision"), 6);

  EXPECT_EQ(refused("list_design_board_revisions",
                    bj::object{{"projectId", project_}, {"boardId", "missing"}}),
            "Design Board not found or archived");
  EXPECT_EQ(refused("list_design_board_revisions",
                    bj::object{{"projectId", project_}, {"boardId", "a/b"}}),
            "Invalid Design Board id");
  sql("INSERT INTO design_board_revisions VALUES ('b','" + project_ +
      "',26,'{\"nodes\":[','x','2026-02-01T00:00:00+00:00')");
  // Revision 26 is the newest, so the damaged row is sure to be among the twenty that are read.
  // Only a piece of the parser's message is compared.
  const std::string corrupt = refused("list_design_board_revisions", args);
  EXPECT_NE(corrupt.find("at line 1 column"), std::string::npos) << corrupt;
}

// Shows both ends of the path a shot takes: the document check refuses a scene that is no valid
// previs document before anything is stored, and a valid one comes back from the listing equal to
// what was sent, together with its node and board.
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
  // Adds a generation node with the given scene as its shotPrevis beside the seed's brief node.
  // The scene is not checked here, so the same helper builds the refused boards and the accepted
  // one.
  auto with_shot = [&](bj::value shot) {
    bj::value board = seed("b");
    board.at("nodes").as_array().push_back(
        bj::object{{"id", "gen-1"},
                   {"type", "generation"},
                   {"position", bj::object{{"x", 0}, {"y", 0}}},
                   {"data", bj::object{{"label", "Opening"},
                                       {"request", bj::object{{"capabilityId", "video.generate"},
                                                              {"prompt", ""},
                                                              {"shotPrevis", shot}}}}}});
    return board;
  };
  // A shot that is no valid previs document never reaches the store.
  EXPECT_EQ(refused("get_or_create_design_board",
                    board_args(with_shot(bj::object{{"version", 3}, {"actors", bj::array()}}))),
            "Invalid shot previs version");
  // The scene is complete but for its cameras, so the message about the camera count is the one
  // that comes back.
  bj::value no_camera = scene;
  no_camera.as_object()["cameras"] = bj::array();
  EXPECT_EQ(refused("get_or_create_design_board", board_args(with_shot(no_camera))),
            "Invalid previs camera count");
  ASSERT_TRUE(ok("get_or_create_design_board", board_args(with_shot(scene))).is_object());
  const bj::value listed = ok("list_design_board_previs_shots", args);
  ASSERT_TRUE(listed.is_array()) << bj::serialize(listed);
  // The board has two nodes, but only the generation node carries a shot; the brief adds no entry.
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("nodeId"), "gen-1");
  EXPECT_EQ(listed.at(0).at("label"), "Opening");
  EXPECT_EQ(listed.at(0).at("boardTitle"), "Untitled board");
  EXPECT_EQ(listed.at(0).at("scene"), scene);
  EXPECT_EQ(refused("list_design_board_previs_shots", bj::object{{"projectId", ""}}),
            "Invalid Design Board project");
}

// Follows the stored files through their states. An import is answered the same when repeated,
// reading back compares the bytes with the digest, and importing the source again restores a file
// that was deleted or replaced.
TEST_F(DesignBoardChannelTest, ImportsModelsAndBackgroundsAndReadsThemBack) {
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string glb = triangle_glb();
  const std::string model = source("tri.glb", glb);
  const bj::value first = ok("import_previs_asset", import_args(model, "model"));
  ASSERT_TRUE(first.is_object()) << bj::serialize(first);
  const std::string digest = sha256_hex_of_bytes(glb);
  // The digest is that of the source bytes and also serves as the asset id and the file name, so a
  // small model is stored exactly as it was given. limits.bytes is the size of that same file.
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
  // Decoded size of a background is width times height times four bytes a pixel: 64 * 32 * 4 =
  // 8192.
  EXPECT_EQ(background.at("limits").at("decodedBytes"), 64 * 32 * 4);
  EXPECT_EQ(ok("import_previs_asset", import_args(source("bg.png", png), "background")),
            background);
  const bj::value payload = ok("resolve_previs_asset", resolve_args(background));
  EXPECT_EQ(payload, (bj::value{{"base64", base64_encode(png)}, {"mime", "image/png"}}));

  // A link to the model imports the model.
  const fs::path link = temp_path() / "picked" / "link.glb";
  fs::create_symlink(model, link);
  // The link is followed, and since the digest depends on the content alone, the answer names the
  // asset that is already stored.
  EXPECT_EQ(ok("import_previs_asset", import_args(link.string(), "model")).at("digest"),
            bj::value(digest));

  // A folder exists but is no regular file, so it meets a different refusal than a missing path,
  // and each kind words it with its own size limit. The cut model keeps only 40 bytes, less than
  // the length its GLB header states.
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
  // The replacement is another GLB with its node list emptied. What gives it away is the digest of
  // its bytes, not its format.
  bj::value other_doc = triangle_document();
  other_doc.as_object()["nodes"] = bj::array();
  testing::write_file(stored, glb_of(other_doc));
  EXPECT_EQ(refused("resolve_previs_asset", resolve_args(first)), "Previs asset digest mismatch");
  // The next import repairs it.
  EXPECT_EQ(ok("import_previs_asset", import_args(model, "model")), first);
  // Reading back proves that the repeated import replaced the foreign bytes under the same name,
  // and did not merely find a file there and leave it.
  EXPECT_EQ(ok("resolve_previs_asset", resolve_args(first)).at("base64"),
            bj::value(base64_encode(glb)));
}

// Builds a GLB by hand whose size comes almost wholly from one large texture, and checks that the
// library stores a smaller file than the source while every number in the answer describes the
// stored one.
TEST_F(DesignBoardChannelTest, AModelOverThirtyMebibytesIsStoredCompacted) {
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string texture = png_of_size(4096, 2048, true);
  std::string bin = texture;
  while (bin.size() % 4) bin.push_back('\0');
  // The binary part was padded to a multiple of four just before, so the vertex positions start at
  // an aligned offset, which glTF asks of float data.
  const std::size_t positions = bin.size();
  bin += std::string(36, '\0');
  bj::value doc = triangle_document();
  auto& d = doc.as_object();
  // View 0 is the texture and view 1 the positions, so the triangle's accessor has to be pointed
  // at view 1 below. The buffer length is written last, once the binary part has its final size.
  d["bufferViews"] =
      bj::array{bj::object{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", texture.size()}},
                bj::object{{"buffer", 0}, {"byteOffset", positions}, {"byteLength", 36}}};
  d["accessors"].as_array()[0].as_object()["bufferView"] = 1;
  d["images"] = bj::array{bj::object{{"bufferView", 0}, {"mimeType", "image/png"}}};
  d["buffers"] = bj::array{bj::object{{"byteLength", bin.size()}}};
  const std::string big = glb_of(doc, bin);
  // Guards the test itself: if the texture compressed to less than this, the import would not take
  // the path the test is about.
  ASSERT_GT(big.size(), 30u * 1024 * 1024);
  const bj::value imported =
      ok("import_previs_asset", import_args(source("big.glb", big), "model"));
  ASSERT_TRUE(imported.is_object()) << bj::serialize(imported);
  // The source's digest cannot be the answer here, because the asset is named after the bytes that
  // were stored, and those are the compacted ones.
  EXPECT_NE(imported.at("digest"), bj::value(sha256_hex_of_bytes(big)));
  const std::uint64_t bytes = imported.at("limits").at("bytes").to_number<std::uint64_t>();
  EXPECT_LE(bytes, 20u * 1024 * 1024);
  // The size in the answer has to be the size on disk. Source bytes or an estimate would not
  // match.
  EXPECT_EQ(fs::file_size(root_ / imported.at("relativePath").as_string().c_str()), bytes);
  EXPECT_TRUE(ok("resolve_previs_asset", resolve_args(imported)).is_object());
}

// Eight rounds in which this process and the desktop import the same model at the same time. Both
// must succeed, and the folder must end up with one file, whichever of them wrote it.
TEST_F(DesignBoardChannelTest, TwoProcessesImportingOneModelBothSucceedWithOneFile) {
  start_desktop();
  if (HasFatalFailure()) return;
  bj::value doc = triangle_document();
  // Giving the node a name of its own makes the content, and so the digest and file name,
  // different from the plain triangle of the other tests.
  doc.as_object()["nodes"].as_array()[0].as_object()["name"] = "race";
  const std::string model = source("race.glb", glb_of(doc));
  for (int round = 0; round < 8; ++round) {
    // Removes the whole folder, so both importers find it absent in each round and have to create
    // it as well as the file.
    fs::remove_all(root_ / "Design" / "Previs");
    std::string here;
    std::thread local([&] {
      // Runs the importer inside this process, while the main thread sends the same import to the
      // desktop. The error text is written by this thread alone and read after the join, so it
      // needs no lock.
      auto got = domain::design_boards::import_previs_asset(project_, model, "model");
      if (!got) here = got.error().text();
    });
    const bj::value there = ok("import_previs_asset", import_args(model, "model"));
    local.join();
    EXPECT_EQ(here, "");
    EXPECT_TRUE(there.is_object());
    // Counts every entry and not just models, so a temporary file left behind by the slower
    // importer would fail the round too.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(root_ / "Design" / "Previs" / "Assets")) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 1u);
  }
}

// The catalog's filters are shown by what they keep of a single known template: a row either lists
// it or comes back empty.
TEST_F(DesignBoardChannelTest, TheBuiltInTemplateCatalogAnswers) {
  start_desktop();
  if (HasFatalFailure()) return;
  // The program ships one pack, in English, with the personal assistant's template; every
  // locale falls back to it.
  const std::string assistant =
      "builtin__nuvra-curated-roles__pack__personal__slash__personal-assistant";
  // The rows show that a search ignores case and blanks around it, that a search of blanks only
  // filters nothing, that a null query counts as none, and that a limit of 0 gives an empty list
  // instead of all entries.
  struct Case {
    bj::value args;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {bj::object{}, {assistant}},
      {bj::object{{"query", nullptr}, {"locale", "zh-CN"}}, {assistant}},
      {bj::object{{"query", bj::object{{"search", " ASSISTANT "}}}}, {assistant}},
      {bj::object{{"query", bj::object{{"search", "   "}}}}, {assistant}},
      {bj::object{{"query", bj::object{{"category", "personal"}}}}, {assistant}},
      {bj::object{{"query", bj::object{{"search", "lead"}, {"limit", 3}}}}, {}},
      {bj::object{{"query", bj::object{{"sourceKind", "role_template"}}}}, {}},
      {bj::object{{"query", bj::object{{"limit", 0}}}}, {}},
  };
  for (const Case& c : cases) {
    const bj::value listed = ok("opc_builtin_template_catalog_list", c.args);
    ASSERT_TRUE(listed.is_array()) << bj::serialize(c.args) << " " << bj::serialize(listed);
    std::vector<std::string> ids;
    for (const bj::value& item : listed.as_array()) ids.emplace_back(item.at("id").as_string());
    EXPECT_EQ(ids, c.ids) << bj::serialize(c.args);
  }
  const bj::value item = ok("opc_builtin_template_catalog_list", bj::object{}).at(0);
  EXPECT_EQ(item.at("slug"), "personal-personal-assistant");
  EXPECT_EQ(item.at("title"), "Personal Assistant");
  EXPECT_EQ(item.at("summary"), "The user's own assistant for everyday work on this machine.");
  EXPECT_EQ(item.at("category"), "personal");
  EXPECT_EQ(item.at("sourceKind"), "builtin_template");
  EXPECT_EQ(item.at("sourceRef"), "nuvra-curated-roles/personal/personal-assistant");
  EXPECT_EQ(item.at("sourceVersion"), "bundled-en");
  EXPECT_EQ(item.at("status"), "active");
  EXPECT_EQ(item.at("qualityWarnings"), bj::array());
  EXPECT_EQ(item.at("warningCount"), 0);
  const std::string bad = refused("opc_builtin_template_catalog_list",
                                  bj::object{{"query", bj::object{{"limit", -1}}}});
  // A negative limit fails while the arguments are being read, so the message names the argument
  // and the command. Only that prefix is compared, and position 0 means the text starts with it.
  EXPECT_EQ(bad.rfind("invalid args `query` for command `opc_builtin_template_catalog_list`: ", 0),
            0u)
      << bad;
}

// Has the same shape as the seed's own node. With the id n1 in a patch it therefore replaces that
// node, and with any other id it adds one.
bj::value brief_node(const std::string& project, const std::string& id, const std::string& label) {
  return bj::object{
      {"id", id},
      {"type", "brief"},
      {"position", bj::object{{"x", 0}, {"y", 0}}},
      {"data",
       bj::object{{"label", label},
                  {"context", bj::object{{"schemaVersion", 1},
                                         {"revision", 1},
                                         {"projectId", project},
                                         {"goal", "Goal"},
                                         {"request", bj::object{{"capabilityId", "image.generate"},
                                                                {"prompt", "A still"}}}}}}}};
}

// A node patch with the edge lists present but empty. Called with {} it is a well-formed patch
// that changes nothing, which lets the refusal tests vary one other thing at a time.
bj::value node_patch(bj::array upsert, bj::array remove = {}) {
  return bj::object{{"nodes", bj::object{{"upsert", std::move(upsert)}, {"remove", remove}}},
                    {"edges", bj::object{{"upsert", bj::array()}, {"remove", bj::array()}}}};
}

// A board and a revision summary answer in their records' key order; the document inside, a
// free value, keeps its keys sorted at every level.
TEST_F(DesignBoardChannelTest, AnswersKeepTheRecordsKeyOrder) {
  // The values are checked elsewhere; here only the order of the keys counts. The commit is there
  // for a reason of its own: without it the history would be empty and there would be no summary
  // to look at.
  start_desktop();
  if (HasFatalFailure()) return;
  // Creation, commit and reading answer with the same kind of record, so one list serves all
  // three.
  const std::vector<std::string> board_keys{"id", "projectId", "revision", "document",
                                            "projectionStale"};
  const bj::value created = ok("get_or_create_design_board", board_args(seed("b")));
  bj::value doc = seed("b");
  doc.as_object()["nodes"].as_array().push_back(brief_node(project_, "n2", "Second"));
  // No board id is given; the project has just one board. The commit puts revision 0 into the
  // history.
  const bj::value committed =
      ok("commit_design_board", bj::object{{"input", bj::object{{"projectId", project_},
                                                                {"expectedRevision", 0},
                                                                {"document", doc}}}});
  const bj::value listed =
      ok("list_design_board_revisions", bj::object{{"projectId", project_}, {"boardId", "b"}});
  ASSERT_TRUE(listed.is_array() && !listed.as_array().empty()) << bj::serialize(listed);
  const struct {
    const char* what;
    bj::value answer;
    std::vector<std::string> keys;
  } rows[] = {
      {"get_or_create_design_board", created, board_keys},
      {"commit_design_board", committed, board_keys},
      {"get_design_board",
       ok("get_design_board", bj::object{{"projectId", project_}, {"boardId", "b"}}), board_keys},
      {"list_design_board_revisions",
       listed.at(0),
       {"revision", "createdAt", "nodeCount", "resultCount"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::keys_of(row.answer), row.keys)
        << row.what << ": " << bj::serialize(row.answer);
    // Revision summaries have no document, so the sorting check runs for the board answers only.
    if (const auto* document = row.answer.as_object().if_contains("document")) {
      EXPECT_TRUE(testing::sorted_at_every_level(*document)) << row.what;
    }
  }
}

// The longest board test. It starts with inputs that must be refused, then commits by document and
// by patch up to revision 22, kills and restarts the desktop, and restores an old revision. Since
// no refusal may move the revision, the first good commit still expects 0.
TEST_F(DesignBoardChannelTest, CommitsRestoresAndKeepsTheHistoryAcrossARestart) {
  start_desktop();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ok("get_or_create_design_board", board_args(seed("b"))).is_object());
  // Adds the project id and wraps the members into the "input" argument. The object is taken by
  // value, so each call can hand over a literal.
  const auto commit = [&](bj::object input) {
    input["projectId"] = project_;
    return bj::value{{"input", std::move(input)}};
  };
  // Leaving out expectedRevision is treated as a conflict. A caller must say which revision it has
  // seen, and the message tells it the current one.
  EXPECT_EQ(refused("commit_design_board", commit({{"boardId", "b"}, {"patch", node_patch({})}})),
            "design_board_revision_conflict: current_revision=0");
  // With neither a document nor a patch there is nothing to commit, and the input is refused even
  // though its revision is right.
  EXPECT_EQ(refused("commit_design_board", commit({{"boardId", "b"}, {"expectedRevision", 0}})),
            "Board schema changes require an explicit migration patch");
  EXPECT_EQ(refused("commit_design_board", commit({{"boardId", "b"},
                                                   {"expectedRevision", 0},
                                                   {"patch", node_patch({})},
                                                   {"extra", 1}})),
            "invalid args `input` for command `commit_design_board`: unknown field `extra`, "
            "expected one of `boardId`, `projectId`, `expectedRevision`, `document`, `patch`");
  // A member that is no field is refused at every level, each record listing its own keys the
  // same way, the two-key item patches included.
  const auto with_extra = [](bj::value patch, std::initializer_list<std::string_view> path) {
    // Walks down the given keys and adds "x" to the object at the end. An empty path puts it on
    // the patch itself; {"nodes"} puts it inside the node patch.
    bj::value* at = &patch;
    for (std::string_view key : path) at = &at->as_object()[key];
    at->as_object()["x"] = 1;
    return patch;
  };
  // The other patches have no schemaUpgrade, so this one exists only to have a record at that
  // place for the extra key to go into.
  bj::value upgrade = node_patch({});
  upgrade.as_object()["schemaUpgrade"] =
      bj::object{{"from", 3}, {"to", 4}, {"migration", "board-v4"}};
  const struct {
    bj::value patch;
    const char* fields;
  } extras[] = {
      {with_extra(node_patch({}), {}),
       "`schemaUpgrade`, `nodes`, `edges`, `viewport`, `groups`, `annotations`"},
      {with_extra(node_patch({}), {"nodes"}), "`upsert`, `remove`"},
      {with_extra(node_patch({}), {"edges"}), "`upsert`, `remove`"},
      {with_extra(upgrade, {"schemaUpgrade"}), "`from`, `to`, `migration`"},
  };
  for (const auto& e : extras) {
    EXPECT_EQ(refused("commit_design_board",
                      commit({{"boardId", "b"}, {"expectedRevision", 0}, {"patch", e.patch}})),
              std::string("invalid args `input` for command `commit_design_board`: unknown "
                          "field `x`, expected one of ") +
                  e.fields)
        << bj::serialize(e.patch);
  }

  // A scene asset's selection or a scene binding that names a key twice is refused as one that
  // does not read, rather than checked with its last value.
  bj::value scene_doc = seed("b");
  // The selection is complete, so that the doubled key made in the text below is what the refusal
  // is about.
  scene_doc.as_object()["nodes"].as_array().push_back(bj::object{
      {"id", "sa"},
      {"type", "scene_asset"},
      {"position", bj::object{{"x", 0}, {"y", 0}}},
      {"data", bj::object{{"label", "Hall"},
                          {"selection", bj::object{{"schemaVersion", 1},
                                                   {"projectId", project_},
                                                   {"assetId", "hall"},
                                                   {"revision", 1},
                                                   {"representationId", "hall"},
                                                   {"manifestSha256", std::string(64, '0')}}}}}});
  // A boost::json object cannot hold one key twice. The commit is therefore turned into text
  // first, and the second key is written into that text.
  std::string scene_text =
      bj::serialize(commit({{"expectedRevision", 0}, {"document", scene_doc}}));
  const std::string asset = R"("assetId":"hall")";
  ASSERT_NE(scene_text.find(asset), std::string::npos) << scene_text;
  // The sound value comes last. A reader that simply kept the last value would see the original
  // selection and let it through.
  scene_text.replace(scene_text.find(asset), asset.size(), R"("assetId":"gone","assetId":"hall")");
  EXPECT_EQ(refused_text("commit_design_board", scene_text), "Invalid fixed Scene selection");
  // The asset node now has an edge to n1 whose binding will be the doubled part.
  scene_doc.as_object()["edges"].as_array().push_back(
      bj::object{{"id", "e1"},
                 {"kind", "input"},
                 {"source", "sa"},
                 {"target", "n1"},
                 {"sceneBinding",
                  bj::object{{"schemaVersion", 1}, {"slot", bj::object{{"kind", "background"}}}}}});
  // Serialized again from scene_doc, which was never changed itself, so the doubled asset id of
  // the previous text is gone and only the slot is named twice this time.
  scene_text = bj::serialize(commit({{"expectedRevision", 0}, {"document", scene_doc}}));
  const std::string slot = R"("slot":{"kind":"background"})";
  ASSERT_NE(scene_text.find(slot), std::string::npos) << scene_text;
  scene_text.replace(scene_text.find(slot), slot.size(),
                     R"("slot":{"kind":"prop"},"slot":{"kind":"background"})");
  EXPECT_EQ(refused_text("commit_design_board", scene_text), "Invalid Scene binding");

  // By document (without the board id: the project's only board), then by patch.
  bj::value doc = seed("b");
  // The document still carries the seed's revision 3. The commit goes by expectedRevision, and the
  // answer counts up from 0 to 1.
  doc.as_object()["nodes"].as_array().push_back(brief_node(project_, "n2", "Second"));
  const bj::value first =
      ok("commit_design_board", commit({{"expectedRevision", 0}, {"document", doc}}));
  EXPECT_EQ(first.at("revision"), 1);
  EXPECT_EQ(first.at("projectionStale"), false);
  // One patch replaces n1, adds n3 and removes n2. From n1, n2 the board becomes n1, n3, with the
  // replaced node still in its old place.
  const bj::value second =
      ok("commit_design_board", commit({{"boardId", "b"},
                                        {"expectedRevision", 1},
                                        {"patch", node_patch({brief_node(project_, "n1", "Changed"),
                                                              brief_node(project_, "n3", "Third")},
                                                             {"n2"})}}));
  EXPECT_EQ(second.at("revision"), 2);
  const auto& nodes = second.at("document").at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].at("data").at("label"), "Changed");
  EXPECT_EQ(nodes[1].at("id"), "n3");
  EXPECT_EQ(refused("commit_design_board",
                    commit({{"boardId", "b"}, {"expectedRevision", 1}, {"patch", node_patch({})}})),
            "design_board_revision_conflict: current_revision=2");
  // Twenty commits, expecting revisions 2 to 21 and ending at 22. Each adds a node with an id of
  // its own, so every one is a real change. They are enough to push the oldest revisions out of
  // the history.
  for (std::int64_t r = 2; r < 22; ++r) {
    ASSERT_EQ(
        ok("commit_design_board",
           commit({{"boardId", "b"},
                   {"expectedRevision", r},
                   {"patch", node_patch({brief_node(project_, "k" + std::to_string(r), "K")})}}))
            .at("revision"),
        r + 1);
  }
  // Reads the file anew at each call, so it can be compared before and after the restore.
  const auto projection = [&] {
    return bj::parse(testing::read_file(root_ / "Design" / "Boards" / "b" / "board.nuvra.json"));
  };
  EXPECT_EQ(projection().at("revision"), 22);

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value history{{"projectId", project_}, {"boardId", "b"}};
  const bj::value listed = ok("list_design_board_revisions", history);
  // The history holds the twenty revisions before the current one: 21 down to 2. Revision 22 is
  // the board itself, and 0 and 1 have been dropped.
  ASSERT_EQ(listed.as_array().size(), 20u);
  EXPECT_EQ(listed.at(0).at("revision"), 21);
  EXPECT_EQ(listed.at(19).at("revision"), 2);
  // Sets the two numbers apart: the revision to bring back, and the one the caller believes to be
  // current.
  const auto restore = [&](std::int64_t target, std::int64_t expected) {
    return bj::value{{"projectId", project_},
                     {"boardId", "b"},
                     {"targetRevision", target},
                     {"expectedRevision", expected}};
  };
  // Three refusals, each for one reason: revision 1 has left the history, 22 is the current
  // revision and cannot be its own target, and an expected revision of 21 is out of date.
  EXPECT_EQ(refused("restore_design_board_revision", restore(1, 22)),
            "Board revision no longer available");
  EXPECT_EQ(refused("restore_design_board_revision", restore(22, 22)),
            "Invalid Board restore revision");
  EXPECT_EQ(refused("restore_design_board_revision", restore(2, 21)),
            "design_board_revision_conflict: current_revision=22");
  const bj::value restored = ok("restore_design_board_revision", restore(2, 22));
  // A restore is a commit of its own. The board moves forward to 23 with the content of revision
  // 2, which had the nodes n1 and n3, and the replaced revision 22 joins the history.
  EXPECT_EQ(restored.at("revision"), 23);
  EXPECT_EQ(restored.at("document").at("nodes").as_array().size(), 2u);
  EXPECT_EQ(projection().at("revision"), 23);
  EXPECT_EQ(ok("list_design_board_revisions", history).at(0).at("revision"), 22);
}

// Sixteen threads commit against revision 0 at once, half of them in this process and half through
// the desktop. One may win and the others must all be told that the revision is now 1.
TEST_F(DesignBoardChannelTest, SixteenCommitsOfOneRevisionFromTwoProcessesLetOneThrough) {
  // Eight, for the indexes 0 to 7 that the desktop's share of the threads passes to call(): i / 2
  // for the odd i from 1 to 15. Each of those threads has an index to itself.
  start_desktop(8);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ok("get_or_create_design_board", board_args(seed("b"))).is_object());
  std::atomic<int> passed{0};
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    // Everything else is shared by reference and outlives the joins below.
    threads.emplace_back([&, i] {
      // Every thread adds a node of its own, so no two commits are the same change.
      const bj::object input{
          {"projectId", project_},
          {"boardId", "b"},
          {"expectedRevision", 0},
          {"patch", node_patch({brief_node(project_, "w" + std::to_string(i), "W")})}};
      std::string error;
      if (i % 2 == 0) {
        // This test process is the second writer.
        domain::design_boards::DesignBoardCommitInput in{"b", project_, 0, std::nullopt,
                                                         std::nullopt};
        // Decodes the same JSON patch that the other threads send, so both ways into the commit
        // get equal input.
        in.patch =
            from_json_value<domain::design_boards::DesignBoardPatch>(input.at("patch")).value();
        auto r = domain::design_boards::commit_design_board(in);
        error = r ? "" : r.error().text();
      } else {
        auto answer = call(i / 2, "commit_design_board", bj::object{{"input", input}});
        // A lost answer becomes a text of its own. It counts neither as passed nor as a conflict,
        // so the two totals below would come up short of sixteen.
        error = !answer                      ? "<no answer>"
                : answer->at("ok").as_bool() ? ""
                                             : std::string(answer->at("error").as_string());
      }
      if (error.empty()) {
        ++passed;
      } else if (error == "design_board_revision_conflict: current_revision=1") {
        ++conflicts;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(conflicts.load(), 15);
  const bj::value listed =
      ok("list_design_board_revisions", bj::object{{"projectId", project_}, {"boardId", "b"}});
  // One entry, revision 0: the fifteen refused commits left nothing in the history.
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("revision"), 0);
}

// Makes three boards with different contents, then checks what the library listing derives from
// their nodes, and finally copies, renames, archives and brings back a board. The order of the
// creations matters, because the listing is read by position.
TEST_F(DesignBoardChannelTest, TheLibraryCreatesListsDuplicatesRenamesAndArchives) {
  start_desktop();
  if (HasFatalFailure()) return;
  // Fills in what the document check needs for each type, so a test names only the members it
  // cares about: a result gets a job and an artifact id, a generation gets a request.
  const auto node_of = [](std::string id, std::string type, bj::object data) {
    data["label"] = "L";
    if (type == "result") {
      data["jobId"] = "job-" + id;
      data["artifactId"] = "artifact-" + id;
    }
    if (type == "generation") {
      data["request"] = bj::object{{"capabilityId", "image.generate"}, {"prompt", ""}};
    }
    return bj::value{{"id", id},
                     {"type", type},
                     {"position", bj::object{{"x", 0}, {"y", 0}}},
                     {"data", std::move(data)}};
  };
  const auto create = [&](bj::array nodes, std::string title) {
    // The seed's id and its creation time of the year 2000 are there to be thrown away; the checks
    // on the video board look for new ones.
    bj::value doc = seed("ignored");
    doc.as_object()["createdAt"] = "2000-01-01T00:00:00+00:00";
    doc.as_object()["nodes"] = std::move(nodes);
    return bj::value{{"projectId", project_}, {"seed", doc}, {"title", title}};
  };
  // The name limit counts characters, not bytes. This title is 300 bytes long and passes, while
  // 101 plain letters do not.
  std::string hundred;  // 100 scalars of three bytes each
  for (int i = 0; i < 100; ++i) hundred += "\xe6\x9d\xbf";
  const std::vector<std::pair<std::string, bool>> titles = {
      {hundred, true}, {std::string(101, 'x'), false}, {"   ", false}, {"a\tb", false}};
  for (const auto& [title, good] : titles) {
    if (good) {
      EXPECT_TRUE(ok("create_design_board", create({}, title)).is_object());
    } else {
      EXPECT_EQ(refused("create_design_board", create({}, title)),
                "Board name must contain 1\u2013100 characters");
    }
  }
  // An image result comes before the video result, and the generation node has a job pending. The
  // listing below shows that the video still becomes the cover and the image the fallback.
  const bj::value video_board =
      ok("create_design_board",
         create({node_of("i", "result", {{"mediaKind", "image"}, {"previewPath", "C:\\i.png"}}),
                 node_of("v", "result", {{"mediaKind", "video"}, {"previewPath", "C:\\v.mp4"}}),
                 node_of("g", "generation", {{"pendingJobId", "job-1"}})},
                " Videos "));
  const std::string video_id(video_board.at("id").as_string());
  EXPECT_TRUE(video_id.starts_with("board-")) << video_id;
  // The id is "board-", six characters, followed by 36 more.
  EXPECT_EQ(video_id.size(), 42u);
  EXPECT_EQ(video_board.at("revision"), 0);
  EXPECT_EQ(video_board.at("document").at("id"), video_board.at("id"));
  EXPECT_NE(video_board.at("document").at("createdAt"), "2000-01-01T00:00:00+00:00");
  bj::array work;
  // Thirty notes whose y falls from 30 to 1, so the last one made, at x 1 and y 1, lies highest on
  // the board.
  for (int i = 0; i < 30; ++i) {
    work.push_back(
        bj::object{{"id", "w" + std::to_string(i)},
                   {"type", "work"},
                   {"position", bj::object{{"x", i % 2}, {"y", 30 - i}}},
                   {"data", bj::object{{"kind", "note"}, {"label", "N"}, {"text", ""}}}});
  }
  work.push_back(node_of("r", "reference", {{"kind", "image"}, {"path", "C:\\ref.png"}}));
  const bj::value ref_board = ok("create_design_board", create(work, "References"));

  // The newest board comes first: the references, then the videos, then the board with the long
  // title. The refused titles made none.
  const bj::value listed = ok("list_design_boards", bj::object{{"projectId", project_}});
  ASSERT_EQ(listed.as_array().size(), 3u);
  const bj::value& newest = listed.at(0);
  EXPECT_EQ(newest.at("id"), ref_board.at("id"));
  EXPECT_EQ(newest.at("coverPath"), "C:\\ref.png");
  EXPECT_EQ(newest.at("coverKind"), "image");
  EXPECT_EQ(newest.at("status"), "idle");
  // Of the thirty notes 24 are kept, and they are taken from the top of the board rather than in
  // the order they were added: the first is the note at x 1, y 1.
  ASSERT_EQ(newest.at("workPreview").as_array().size(), 24u);
  EXPECT_EQ(newest.at("workPreview").at(0),
            (bj::value{{"kind", "note"}, {"label", "N"}, {"x", 1.0}, {"y", 1.0}}));
  const bj::value& videos = listed.at(1);
  EXPECT_EQ(videos.at("title"), "Videos");
  EXPECT_EQ(videos.at("coverKind"), "video");
  EXPECT_EQ(videos.at("coverPath"), "C:\\v.mp4");
  EXPECT_EQ(videos.at("fallbackCoverPath"), "C:\\i.png");
  // Comes from the pendingJobId on the generation node alone.
  EXPECT_EQ(videos.at("status"), "pending");
  // A board without work nodes leaves the preview out, instead of answering an empty list.
  EXPECT_FALSE(videos.as_object().contains("workPreview"));
  // A board with no picture at all answers null for both cover members, so the keys are present
  // but empty.
  EXPECT_EQ(listed.at(2).at("coverPath"), nullptr);
  EXPECT_EQ(listed.at(2).at("coverKind"), nullptr);
  // An unknown project gives an empty list and no error, and a call without a project id still
  // finds the three boards.
  EXPECT_EQ(ok("list_design_boards", bj::object{{"projectId", "no-such-project"}}), bj::array());
  EXPECT_EQ(ok("list_design_boards", bj::object{}).as_array().size(), 3u);

  const bj::value copy =
      ok("duplicate_design_board",
         bj::object{{"projectId", project_}, {"boardId", video_id}, {"title", "Copy"}});
  EXPECT_NE(copy.at("id"), video_board.at("id"));
  // Node 2 is the generation node. The copy drops its pending job, since that job belongs to the
  // original board.
  EXPECT_FALSE(
      copy.at("document").at("nodes").at(2).at("data").as_object().contains("pendingJobId"));
  const auto meta = [&](bj::object extra) {
    extra["projectId"] = project_;
    extra["boardId"] = video_id;
    return bj::value(std::move(extra));
  };
  // The original still has its pending job and cannot be archived, whereas the copy, freed of the
  // job, can be archived below.
  EXPECT_EQ(refused("update_design_board_metadata", meta({{"archived", true}})),
            "Finish or cancel pending Board tasks before archiving");
  const std::string copy_id(copy.at("id").as_string());
  // Title and flag change in one call, which answers null.
  EXPECT_EQ(ok("update_design_board_metadata", bj::object{{"projectId", project_},
                                                          {"boardId", copy_id},
                                                          {"archived", true},
                                                          {"title", "Old copy"}}),
            nullptr);
  const bj::value after = ok("list_design_boards", bj::object{{"projectId", project_}});
  // The library still lists an archived board, here at the top after its latest change, although
  // opening it is refused below.
  EXPECT_EQ(after.at(0).at("id"), copy.at("id"));
  EXPECT_EQ(after.at(0).at("title"), "Old copy");
  EXPECT_TRUE(after.at(0).at("archivedAt").is_string());
  EXPECT_EQ(refused("get_design_board", bj::object{{"projectId", project_}, {"boardId", copy_id}}),
            "Design Board not found or archived");
  // The metadata command words this differently from get_design_board, because an archived board
  // is still found here and can be brought back.
  EXPECT_EQ(refused("update_design_board_metadata",
                    bj::object{{"projectId", project_}, {"boardId", "missing"}}),
            "Design Board not found");
  ASSERT_EQ(ok("update_design_board_metadata",
               bj::object{{"projectId", project_}, {"boardId", copy_id}, {"archived", false}}),
            nullptr);
  // Renaming, archiving and bringing back have not moved the board's revision.
  EXPECT_EQ(ok("get_design_board", bj::object{{"projectId", project_}, {"boardId", copy_id}})
                .at("revision"),
            0);
}

// Makes one board for each combination of job marks and compares the status in the listing. A
// board is pending if some node has a pending job, otherwise failed if some node has a failed one,
// and otherwise idle.
TEST_F(DesignBoardChannelTest, TheListedStatusFollowsTheJobMarksOfTheNodes) {
  start_desktop();
  if (HasFatalFailure()) return;
  // The marks become the node's data, completed with the label and request that a generation node
  // needs.
  const auto generation = [](std::string id, bj::object marks) {
    marks["label"] = "G";
    marks["request"] = bj::object{{"capabilityId", "image.generate"}, {"prompt", ""}};
    return bj::value{{"id", id},
                     {"type", "generation"},
                     {"position", bj::object{{"x", 0}, {"y", 0}}},
                     {"data", std::move(marks)}};
  };
  const bj::object none;
  const bj::object pending_one{{"pendingJobId", "job-p"}};
  const bj::object pending_many{{"pendingJobIds", bj::array{"job-a", "job-b"}}};
  // An empty list is a mark without a job in it, and is expected to count the same as no mark.
  const bj::object pending_empty{{"pendingJobIds", bj::array()}};
  const bj::object failed_one{{"failedJobId", "job-f"}};
  const bj::object failed_many{{"failedJobIds", bj::array{"job-f"}}};
  const bj::object failed_empty{{"failedJobIds", bj::array()}};
  const struct {
    std::string title;
    std::vector<bj::object> marks;
    std::string status;
  } cases[] = {
      {"No nodes", {}, "idle"},
      {"Plain", {none}, "idle"},
      {"One pending", {none, pending_one}, "pending"},
      {"Many pending", {pending_many}, "pending"},
      {"Empty pending list", {pending_empty}, "idle"},
      {"One failed", {failed_one}, "failed"},
      {"Many failed", {none, failed_many}, "failed"},
      {"Empty failed list", {failed_empty, pending_empty}, "idle"},
      // Work still running wins over an earlier failure, whichever node comes first.
      {"Failed then pending", {failed_one, pending_many}, "pending"},
      {"Pending then failed", {pending_one, failed_many}, "pending"},
  };
  // Keyed by board id, so the comparison does not depend on the order of the listing.
  std::map<std::string, std::string> expected;
  for (const auto& c : cases) {
    bj::array nodes;
    // One node for each entry, in the given order, so the last two cases really do differ in which
    // mark comes first.
    for (std::size_t i = 0; i < c.marks.size(); ++i) {
      nodes.push_back(generation("g" + std::to_string(i), c.marks[i]));
    }
    bj::value doc = seed("ignored");
    doc.as_object()["nodes"] = std::move(nodes);
    const bj::value made =
        ok("create_design_board",
           bj::object{{"projectId", project_}, {"seed", doc}, {"title", c.title}});
    ASSERT_TRUE(made.is_object()) << c.title;
    expected[std::string(made.at("id").as_string())] = c.status;
  }
  const bj::value listed = ok("list_design_boards", bj::object{{"projectId", project_}});
  std::size_t seen = 0;
  for (const auto& board : listed.as_array()) {
    const auto found = expected.find(std::string(board.at("id").as_string()));
    // Boards that are not in the table are passed over; the count of those seen makes sure that
    // every case was met.
    if (found == expected.end()) continue;
    ++seen;
    EXPECT_EQ(board.at("status"), bj::value(found->second)) << board.at("title");
    // Without result previews or image references no cover is chosen.
    EXPECT_EQ(board.at("coverPath"), nullptr) << board.at("title");
  }
  EXPECT_EQ(seen, expected.size());
}

// The library commands' arguments and the seeds they take: a missing or null seed, a seed that
// is no object, two boards from one seed, metadata flags of the wrong type, and board ids of the
// revision listing.
TEST_F(DesignBoardChannelTest, LibraryArgumentsAndSeedsAreCheckedBeforeAnythingIsWritten) {
  start_desktop();
  if (HasFatalFailure()) return;
  // Counts through the listing, so the test can show that refused calls left no board behind.
  const auto boards = [&] {
    return ok("list_design_boards", bj::object{{"projectId", project_}}).as_array().size();
  };
  // The first three rows part three kinds of bad seed: an absent one fails while the arguments are
  // read, null reaches the schema check, and an array is no board document.
  const struct {
    bj::value args;
    std::string answer;  // a prefix
  } refusals[] = {
      {bj::object{{"projectId", project_}, {"title", "T"}},
       "invalid args `seed` for command `create_design_board`"},
      {bj::object{{"projectId", project_}, {"seed", nullptr}, {"title", "T"}},
       "Unsupported Design Board schema"},
      {bj::object{{"projectId", project_}, {"seed", bj::array{1}}, {"title", "T"}},
       "Invalid Design Board document"},
      {bj::object{{"projectId", " "}, {"seed", seed("x")}, {"title", "T"}},
       "Invalid Design Board project"},
  };
  for (const auto& r : refusals) {
    EXPECT_TRUE(refused("create_design_board", r.args).starts_with(r.answer)) << r.args;
  }
  EXPECT_EQ(boards(), 0u);

  // One seed sent twice. The id inside it is not used, so the second call makes another board
  // instead of finding the first.
  const bj::value args{{"projectId", project_}, {"seed", seed("same")}, {"title", "  Twin  "}};
  const bj::value one = ok("create_design_board", args);
  const bj::value two = ok("create_design_board", args);
  EXPECT_NE(one.at("id"), two.at("id"));
  EXPECT_EQ(two.at("document").at("id"), two.at("id"));
  EXPECT_TRUE(two.at("document").at("createdAt").is_string());
  const std::string id(one.at("id").as_string());
  // A text and a number are both refused for the flag; neither is turned into true.
  for (const bj::value& flag : {bj::value("yes"), bj::value(1)}) {
    EXPECT_TRUE(refused("update_design_board_metadata",
                        bj::object{{"projectId", project_}, {"boardId", id}, {"archived", flag}})
                    .starts_with("invalid args `archived` for command "
                                 "`update_design_board_metadata`"));
  }
  // With neither a title nor a flag there is nothing to change, and the call still succeeds.
  EXPECT_EQ(
      ok("update_design_board_metadata", bj::object{{"projectId", project_}, {"boardId", id}}),
      nullptr);
  const auto revisions = [&](std::string board) {
    return bj::value{{"projectId", project_}, {"boardId", std::move(board)}};
  };
  // The listing trims blanks around a board id, just as creation does, but refuses a blank or a
  // slash inside it.
  EXPECT_EQ(ok("list_design_board_revisions", revisions("  " + id + " ")), bj::array());
  for (const std::string& bad : {std::string("a b"), std::string("a/b")}) {
    EXPECT_EQ(refused("list_design_board_revisions", revisions(bad)), "Invalid Design Board id");
  }
  EXPECT_EQ(refused("list_design_board_revisions", revisions("nope")),
            "Design Board not found or archived");
  // Still the two twins: nothing after them added a board.
  EXPECT_EQ(boards(), 2u);
}

// An import takes only files whose names show that they were staged, checks format and size, and
// stores them under the digest of their content. The later steps repeat one content under other
// names, damage the stored file, and finally use it in a committed board.
TEST_F(DesignBoardChannelTest, ImportsStagedReferencesOnceByContent) {
  start_desktop();
  if (HasFatalFailure()) return;
  // In the system's temporary folder, with the process id in the name, so that two test processes
  // running at once do not share it.
  const fs::path staging =
      fs::temp_directory_path() / ("w97-staging-" + std::to_string(::getpid()));
  fs::create_directories(staging);
  // Removes the folder whenever the test is left, also by an early return after a failed
  // assertion. The error_code form is used because an exception must not escape a destructor.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{staging};
  // Writes the file and answers the arguments that import it. All files of the refusal table are
  // therefore on disk before the first call is made.
  const auto stage = [&](const std::string& name, const std::string& bytes) {
    const fs::path p = staging / name;
    testing::write_file(p, bytes);
    return bj::value{{"projectId", project_}, {"sourcePath", p.string()}};
  };
  // A PNG signature followed by plain text. The import checks of this test need no picture that
  // can be decoded.
  const std::string png = "\x89PNG\r\n\x1a\n picture";
  // Each row breaks one rule. For the 16 bytes of x and the three-byte file the extension is
  // accepted and the content is refused; for the 40 MiB image it is the size alone.
  const struct {
    const char* name;
    bj::value args;
    std::string error;
  } refusals[] = {
      {"no prefix", stage("picked.png", png),
       "Only files staged by the reference picker can be imported"},
      {"missing",
       bj::object{{"projectId", project_},
                  {"sourcePath", (staging / "nuvra-design-reference-none.png").string()}},
       "Design Board reference file is missing"},
      {"no extension", stage("nuvra-design-reference-x", png),
       "Unsupported Design Board reference format"},
      {"exe", stage("nuvra-design-reference-x.exe", png),
       "Unsupported Design Board reference format"},
      {"40 MiB png", stage("nuvra-design-reference-big.png", std::string(40 << 20, 'x')),
       "Reference exceeds size limit"},
      {"mp4 without ftyp", stage("nuvra-design-reference-v.mp4", std::string(16, 'x')),
       "Invalid video container"},
      {"3-byte webm", stage("nuvra-design-reference-v.webm", "\x1a\x45\xdf"),
       "Invalid video container"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("import_design_board_reference", r.args), r.error) << r.name;
  }
  // The same 40 MiB that were refused as an image pass as a video. The literal is split after \x18
  // because the f of "ftyp" would otherwise be read as part of the hex escape, and the length 8
  // keeps the leading zero bytes.
  const bj::value big_mp4 =
      ok("import_design_board_reference",
         stage("nuvra-design-reference-big.mp4", std::string("\0\0\0\x18"
                                                             "ftyp",
                                                             8) +
                                                     std::string(40 << 20, 'v')));
  EXPECT_TRUE(big_mp4.is_string());

  const bj::value first =
      ok("import_design_board_reference", stage("nuvra-design-reference-one.JPG", png));
  // The stored name is the content's digest with the extension in lower case, so .JPG and .jpg
  // lead to the same file.
  const fs::path stored(std::string(first.as_string()));
  EXPECT_EQ(stored,
            root_ / "Artifacts" / "DesignBoard" / "References" / (sha256_hex_bytes(png) + ".jpg"));
  EXPECT_EQ(testing::read_file(stored), png);
  // The time is kept to show that importing the same content again leaves the stored file alone
  // and does not rewrite it.
  const auto modified = fs::last_write_time(stored);
  EXPECT_EQ(ok("import_design_board_reference", stage("nuvra-design-reference-two.jpg", png)),
            first);
  EXPECT_EQ(fs::last_write_time(stored), modified);

  // A short file left under the content name is replaced, not handed back.
  testing::write_file(stored, png.substr(0, 4));
  // Finding a file under the right name is not enough: after the cut to four bytes the import has
  // to notice and write the whole content again.
  EXPECT_EQ(ok("import_design_board_reference", stage("nuvra-design-reference-three.jpg", png)),
            first);
  EXPECT_EQ(testing::read_file(stored), png);
  // A write that goes through a temporary file must not leave it behind.
  for (const auto& entry : fs::directory_iterator(stored.parent_path())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }

  // A board holds the reference its own import wrote, and a result previewed from the project.
  ASSERT_TRUE(ok("get_or_create_design_board", board_args(seed("b"))).is_object());
  const bj::value reference{
      {"id", "ref"},
      {"type", "reference"},
      {"position", {{"x", 0}, {"y", 0}}},
      {"data", {{"label", "Ref"}, {"path", stored.string()}, {"kind", "image"}}}};
  // No file is written at the preview path in this test; the commit accepts the path, which lies
  // in the project's workspace.
  const bj::value result{{"id", "res"},
                         {"type", "result"},
                         {"position", {{"x", 0}, {"y", 0}}},
                         {"data",
                          {{"label", "Result"},
                           {"mediaKind", "image"},
                           {"jobId", "job-1"},
                           {"artifactId", "art-1"},
                           {"previewPath", (root_ / "Artifacts" / "a.png").string()}}}};
  // Both nodes go into one patch, so the commit reaches revision 1 only if the reference and the
  // result are both accepted.
  const bj::value committed =
      ok("commit_design_board", bj::object{{"input",
                                            {{"projectId", project_},
                                             {"boardId", "b"},
                                             {"expectedRevision", 0},
                                             {"patch", node_patch({reference, result})}}}});
  EXPECT_EQ(committed.at("revision"), 1) << committed;

  set_read_only(true);
  // Only the fact of a refusal matters here, not its wording.
  EXPECT_NE(refused("import_design_board_reference", stage("nuvra-design-reference-4.png", png)),
            "<ok>");
  set_read_only(false);
}

// Poses live in the work root and not in a project, so no call here names one. The saved pose is
// followed through a listing, a restart and its deletion.
TEST_F(DesignBoardChannelTest, SavesListsAndDeletesPrevisPoses) {
  start_desktop();
  if (HasFatalFailure()) return;
  EXPECT_EQ(ok("list_previs_poses", bj::object{}), bj::array());
  const bj::value pose{{"poseId", "standing"}, {"boneOverrides", bj::object{}}};
  EXPECT_EQ(refused("save_previs_pose", bj::object{{"name", "   "}, {"pose", pose}}),
            "\u59ff\u52bf\u540d\u79f0\u987b\u4e3a 1\u201360 \u4e2a\u5b57");
  // The pose lacks boneOverrides. An empty object would do, but the member itself has to be there.
  EXPECT_EQ(refused("save_previs_pose",
                    bj::object{{"name", "Hero"}, {"pose", bj::object{{"poseId", "standing"}}}}),
            "Invalid previs pose");
  // The name is stored without the blanks around it, and the pose exactly as given.
  const bj::value saved = ok("save_previs_pose", bj::object{{"name", " Hero "}, {"pose", pose}});
  EXPECT_EQ(saved.at("schemaVersion"), 1);
  EXPECT_EQ(saved.at("name"), "Hero");
  EXPECT_EQ(saved.at("pose"), pose);
  const std::string id(saved.at("id").as_string());
  EXPECT_EQ(ok("list_previs_poses", bj::object{}), bj::array{saved});
  // A pose file holding a key the record does not have is not listed.
  testing::write_file(work_root() / "Presets" / "ShotPrevisPoses" / "pose-extra.json",
                      bj::serialize(bj::object{{"schemaVersion", 1},
                                               {"id", "pose-extra"},
                                               {"name", "Extra"},
                                               {"createdAt", "2001-01-01T00:00:00+00:00"},
                                               {"pose", pose},
                                               {"note", 1}}));
  // The laid file is passed over silently: no error, and the saved pose is still listed.
  EXPECT_EQ(ok("list_previs_poses", bj::object{}), bj::array{saved});

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  start_desktop();
  if (HasFatalFailure()) return;
  // The new process finds the pose again, so it was on disk when the old one was killed.
  EXPECT_EQ(ok("list_previs_poses", bj::object{}), bj::array{saved});
  // An id containing a slash is refused before it could become part of a path.
  EXPECT_EQ(refused("delete_previs_pose", bj::object{{"id", "pose-a/b"}}), "Invalid previs pose");
  // True means a pose was removed. The second call finds none and answers false rather than
  // failing.
  EXPECT_EQ(ok("delete_previs_pose", bj::object{{"id", id}}), true);
  EXPECT_EQ(ok("delete_previs_pose", bj::object{{"id", id}}), false);
  EXPECT_EQ(ok("list_previs_poses", bj::object{}), bj::array());
}

// Pose names count UTF-16 units, poses keep to their three members, the library holds 500 good
// poses (a damaged file does not count) and answers at most 500; every previs answer keeps its
// record's key order.
TEST_F(DesignBoardChannelTest, PoseRulesTheFiveHundredLimitAndPrevisAnswerShapes) {
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value pose{{"poseId", "standing"}, {"boneOverrides", bj::object{}}};
  std::string chinese;
  // Sixty characters of three bytes each, exactly at the limit of 60 units.
  for (int i = 0; i < 60; ++i) chinese += "\xE5\xA7\xBF";  // U+59FF, one unit each
  std::string wide;
  // 59 such characters and one beyond the basic plane, which takes two UTF-16 units. That is 60
  // characters but 61 units, one too many.
  for (int i = 0; i < 59; ++i) wide += "\xE5\xA7\xBF";
  wide += "\xF0\x9F\x8E\xAC";  // two units
  const std::string too_long = "\u59ff\u52bf\u540d\u79f0\u987b\u4e3a 1\u201360 \u4e2a\u5b57";
  // A third member that a pose does not have, to be refused although the rest is sound.
  bj::value extra = pose;
  extra.as_object()["scale"] = 2;
  const struct {
    std::string name;
    bj::value pose;
    std::string error;  // empty: saved
  } saves[] = {
      {chinese, pose, ""},
      {wide, pose, too_long},
      {"a\tb", pose, too_long},
      {"Hero", extra, "Invalid previs pose"},
      {"Hero", bj::value("standing"), "Invalid previs pose"},
  };
  // Kept for the listing at the end, where this pose is expected in second place.
  bj::value first_saved;
  for (const auto& s : saves) {
    const bj::value args{{"name", s.name}, {"pose", s.pose}};
    if (s.error.empty()) {
      first_saved = ok("save_previs_pose", args);
      EXPECT_EQ(testing::keys_of(first_saved),
                (std::vector<std::string>{"schemaVersion", "id", "name", "createdAt", "pose"}));
    } else {
      EXPECT_EQ(refused("save_previs_pose", args), s.error) << s.name;
    }
  }
  // 498 more laid by hand (499 good poses), one damaged file, then one save reaches 500.
  const fs::path folder = work_root() / "Presets" / "ShotPrevisPoses";
  for (int i = 0; i < 498; ++i) {
    // The number is padded to four digits, so sorting the ids as text gives the same order as
    // counting.
    const std::string id = fmt::format("pose-laid-{:04d}", i);
    testing::write_file(folder / (id + ".json"),
                        bj::serialize(bj::object{{"schemaVersion", 1},
                                                 {"id", id},
                                                 {"name", "Laid"},
                                                 {"createdAt", "2001-01-01T00:00:00+00:00"},
                                                 {"pose", pose}}));
  }
  testing::write_file(folder / "pose-damaged.json", "{");
  // The pose from the table and the 498 laid ones make 499, so this save is the 500th. The damaged
  // file lies in the folder but takes up no place.
  ASSERT_TRUE(ok("save_previs_pose", bj::object{{"name", "Last"}, {"pose", pose}}).is_object());
  EXPECT_EQ(refused("save_previs_pose", bj::object{{"name", "More"}, {"pose", pose}}),
            "\u6211\u7684\u59ff\u52bf\u6700\u591a\u4fdd\u5b58 500 "
            "\u4e2a\uff1b\u5148\u5220\u6389\u4e00\u4e9b");
  // Laying a file by hand goes past the limit that stops a save. There are now 501 good poses,
  // this one older than all the others.
  testing::write_file(folder / "pose-laid-9999.json",
                      bj::serialize(bj::object{{"schemaVersion", 1},
                                               {"id", "pose-laid-9999"},
                                               {"name", "Oldest"},
                                               {"createdAt", "2000-01-01T00:00:00+00:00"},
                                               {"pose", pose}}));
  const bj::value listed = ok("list_previs_poses", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 500u);
  // Newest first, equal times by id: the oldest of 501 good poses is the one left out.
  EXPECT_EQ(listed.at(1).at("id"), first_saved.at("id"));
  EXPECT_EQ(listed.at(2).at("id"), "pose-laid-0000");
  EXPECT_EQ(listed.at(499).at("id"), "pose-laid-0497");

  // The scene needs no assets, so no project is named. Its answer shows an empty dependency list
  // and the full set of keys.
  const bj::value preset =
      ok("save_previs_preset",
         bj::object{{"name", "Plain"},
                    {"scene", bj::parse(R"({"version":2,"revision":1,"aspectRatio":"16:9",
    "subject":{"shape":"person","pose":"standing","position":[0,0,0],"yaw":0,"scale":1},
    "blocks":[],"camera":{"position":[0,1.6,6],"target":[0,1,0],"fov":40},"motion":[]})")}});
  EXPECT_EQ(testing::keys_of(preset),
            (std::vector<std::string>{"schemaVersion", "id", "name", "revision", "createdAt",
                                      "updatedAt", "archived", "scene", "dependencies"}));
  EXPECT_EQ(preset.at("dependencies"), bj::array());
  EXPECT_EQ(testing::keys_of(ok("list_previs_presets", bj::object{})),
            (std::vector<std::string>{"presets", "unreadableCount"}));
}

// The shots of the project's boards: version 3 scenes with actors or props only, at most 200.
TEST_F(DesignBoardChannelTest, PrevisShotsAreListedUpToTwoHundred) {
  // Two boards with 120 and 81 usable shots make 201, one more than the listing gives out. The
  // first board also has two shots that must not appear.
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value scene = bj::parse(R"({"version":3,"revision":1,"aspectRatio":"16:9",
    "actors":[],"props":[{"id":"box","name":"Box","visible":true,"locked":false,
      "transform":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]},
      "geometry":"box","size":[1,1,1]}],
    "groups":[],
    "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
    "activeCameraId":"cam",
    "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}})");
  // Valid in itself, but with neither actors nor props there is nothing in it to list.
  bj::value empty_scene = scene;
  empty_scene.as_object()["props"] = bj::array();
  // A version 2 scene. A board may hold one, yet the listing passes it over.
  const bj::value older = bj::parse(R"({"version":2,"revision":1,"aspectRatio":"16:9",
    "subject":{"shape":"person","pose":"standing","position":[0,0,0],"yaw":0,"scale":1},
    "blocks":[],"camera":{"position":[0,1.6,6],"target":[0,1,0],"fov":40},"motion":[]})");
  // Builds the arguments for a board with the given number of equal shots, with the two unlisted
  // ones placed before them if asked for.
  const auto board = [&](int shots, bool with_others) {
    bj::value doc = seed("b");
    auto& nodes = doc.as_object()["nodes"].as_array();
    // Uses the id as the label too, and appends to the node list of the document made just above,
    // so it must not outlive that document.
    const auto add = [&](const std::string& id, const bj::value& shot) {
      nodes.push_back(
          bj::object{{"id", id},
                     {"type", "generation"},
                     {"position", bj::object{{"x", 0}, {"y", 0}}},
                     {"data", bj::object{{"label", id},
                                         {"request", bj::object{{"capabilityId", "video.generate"},
                                                                {"prompt", ""},
                                                                {"shotPrevis", shot}}}}}});
    };
    if (with_others) {
      add("older", older);
      add("empty", empty_scene);
    }
    for (int i = 0; i < shots; ++i) add("shot-" + std::to_string(i), scene);
    return bj::value{{"projectId", project_}, {"seed", doc}, {"title", "Shots"}};
  };
  ASSERT_TRUE(ok("create_design_board", board(120, true)).is_object());
  ASSERT_TRUE(ok("create_design_board", board(81, false)).is_object());
  const bj::value listed =
      ok("list_design_board_previs_shots", bj::object{{"projectId", project_}});
  ASSERT_EQ(listed.as_array().size(), 200u);
  EXPECT_EQ(testing::keys_of(listed.at(0)),
            (std::vector<std::string>{"boardId", "boardTitle", "boardUpdatedAt", "nodeId", "label",
                                      "scene"}));
  // Every entry is looked at, because either of the two could take the place of a real shot
  // without changing the total.
  for (const auto& shot : listed.as_array()) {
    EXPECT_NE(shot.at("nodeId"), "older");
    EXPECT_NE(shot.at("nodeId"), "empty");
  }
}

// Follows one preset from its first save through the file on disk, a restart and an update to the
// archived state, and then shows which commands an archived preset without assets still refuses.
TEST_F(DesignBoardChannelTest, KeepsPrevisPresetsAcrossARestart) {
  start_desktop();
  if (HasFatalFailure()) return;
  EXPECT_EQ(ok("list_previs_presets", bj::object{}),
            (bj::value{{"presets", bj::array()}, {"unreadableCount", 0}}));
  const bj::value scene = bj::parse(R"({"version":2,"revision":4,"aspectRatio":"16:9",
    "subject":{"shape":"person","pose":"standing","position":[0,0,0],"yaw":0,"scale":1},
    "blocks":[],"camera":{"position":[0,1.6,6],"target":[0,1,0],"fov":40},"motion":[]})");
  // One unknown member at the top of the scene is enough for a refusal, though all known ones are
  // sound.
  bj::value extra = scene;
  extra.as_object()["note"] = "x";
  EXPECT_EQ(refused("save_previs_preset", bj::object{{"name", "Wide"}, {"scene", extra}}),
            "Unsupported previs preset fields");
  EXPECT_EQ(refused("save_previs_preset", bj::object{{"name", " "}, {"scene", scene}}),
            "Invalid previs preset name");
  // A null project id is accepted here, because this scene refers to no project assets. A scene
  // that does needs the project to copy them from.
  const bj::value saved =
      ok("save_previs_preset",
         bj::object{{"name", " Wide "}, {"scene", scene}, {"projectId", nullptr}});
  EXPECT_EQ(saved.at("name"), "Wide");
  EXPECT_EQ(saved.at("revision"), 1);
  // The scene came with revision 4. Inside a new preset it starts again at 1, like the preset
  // itself.
  EXPECT_EQ(saved.at("scene").at("revision"), 1);
  const std::string id(saved.at("id").as_string());
  // The answer names the empty list of dependencies; the preset file leaves it out and ends
  // with the scene.
  EXPECT_EQ(saved.at("dependencies"), bj::array());
  const std::string stored =
      testing::read_file(work_root() / "Presets" / "ShotPrevis" / (id + ".json"));
  EXPECT_EQ(stored.find("\"dependencies\""), std::string::npos) << stored;
  // The scene's closing brace is followed directly by the preset's own, which shows that the scene
  // is the last member and that the file is indented and ends with a newline.
  EXPECT_TRUE(stored.ends_with("\n  }\n}\n")) << stored;
  bj::value answered_without = saved;
  answered_without.as_object().erase("dependencies");
  // Apart from the dependency list, the file and the answer must hold the same values.
  EXPECT_EQ(bj::parse(stored), answered_without);

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  start_desktop();
  if (HasFatalFailure()) return;
  // The whole record is compared, so nothing in it may change by being read again in a new
  // process.
  EXPECT_EQ(ok("list_previs_presets", bj::object{}).at("presets"), bj::array{saved});
  // The same arguments are sent twice. The first call moves the preset from revision 1 to 2, so
  // the second, still expecting 1, is out of date and is refused.
  const bj::value update{
      {"id", id}, {"expectedRevision", 1}, {"name", "Wider"}, {"archived", true}};
  EXPECT_EQ(ok("update_previs_preset", update).at("revision"), 2);
  EXPECT_EQ(refused("update_previs_preset", update),
            "Previs preset changed; refresh the library and retry");
  // The update above also set the archived flag, and an archived preset cannot be put into a
  // project.
  EXPECT_EQ(refused("prepare_previs_preset", bj::object{{"projectId", project_}, {"presetId", id}}),
            "Previs preset is archived");
  const std::string d(64, 'a');
  // The reference is well formed, but this preset has no dependencies, so nothing can be resolved
  // through it.
  EXPECT_EQ(refused("resolve_previs_preset_asset",
                    bj::object{{"presetId", id},
                               {"assetRef",
                                bj::object{{"digest", d},
                                           {"relativePath", "Design/Previs/Assets/" + d + ".png"},
                                           {"kind", "background"}}}}),
            "Previs preset asset not listed");
  // The destination has to be an absolute path.
  EXPECT_EQ(refused("export_previs_preset_package",
                    bj::object{{"presetId", id}, {"destinationPath", "relative.nuvraprevis"}}),
            "Invalid previs package path");
  EXPECT_EQ(refused("import_previs_preset_package",
                    bj::object{{"sourcePath", (root_ / "absent.nuvraprevis").string()}}),
            "Previs package unavailable");
  set_read_only(true);
  EXPECT_NE(refused("save_previs_preset", bj::object{{"name", "Wide"}, {"scene", scene}}), "<ok>");
  set_read_only(false);
}

// Preset names and shot scenes are held to the library's rules; the library's listing counts
// each preset file it cannot use and orders the rest by their last update, then by id.
TEST_F(DesignBoardChannelTest, PresetNamesScenesAndLibraryFilesFollowTheLibraryRules) {
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value shot = bj::parse(R"({"version":2,"revision":3,"aspectRatio":"16:9",
    "subject":{"shape":"person","pose":"standing","position":[0,0,0],"yaw":0,"scale":1},
    "blocks":[],"camera":{"position":[0,1.6,6],"target":[0,1,0],"fov":40},"motion":[]})");
  // Copies the shot and sets one member by its pointer, with the value given as JSON. A null
  // pointer would leave only the version changed. The parent has to exist, while the last part may
  // be new, as with "/subject/colour".
  const auto with = [&](const char* pointer, const char* json, int version = 2) {
    bj::value scene = shot;
    scene.as_object()["version"] = version;
    if (pointer != nullptr) {
      const std::string path(pointer);
      const std::size_t cut = path.rfind('/');
      boost::system::error_code ec;
      // A slash at position 0 means the member belongs to the scene itself, so there is no parent
      // path to look up.
      bj::value* parent = cut == 0 ? &scene : scene.find_pointer(path.substr(0, cut), ec);
      parent->as_object()[path.substr(cut + 1)] = bj::parse(json);
    }
    return scene;
  };
  struct Save {
    std::string name;
    bj::value scene;
    std::string answer;  // the stored name, or the refusal
  };
  // The name limit of 120 applies after trimming. An orbit takes a direction where a push-in
  // refuses it, and a version 1 scene refuses the magnitude that version 2 knows, yet accepts a
  // plain fixed motion.
  const std::vector<Save> saves = {
      {"  " + std::string(120, 'n') + "  ", shot, std::string(120, 'n')},
      {std::string(121, 'n'), shot, "Invalid previs preset name"},
      {"  two  ", shot, "two"},
      {"a\tb", shot, "Invalid previs preset name"},
      {"a\xC2\x85"
       "b",
       shot, "Invalid previs preset name"},
      {"   ", shot, "Invalid previs preset name"},
      {"Blocks", with("/blocks", R"([{"position":[0,0,0],"size":[1,1,1],"color":"red"}])"),
       "Unsupported previs preset fields"},
      {"Orbit",
       with("/motion",
            R"([{"kind":"orbit","seconds":2,"magnitude":"standard","direction":"left"}])"),
       "Orbit"},
      {"Push",
       with("/motion",
            R"([{"kind":"push-in","seconds":2,"magnitude":"standard","direction":"left"}])"),
       "Unsupported previs preset fields"},
      {"Old push", with("/motion", R"([{"kind":"push-in","seconds":2,"magnitude":"standard"}])", 1),
       "Unsupported previs preset fields"},
      {"Old fixed", with("/motion", R"([{"kind":"fixed","seconds":2}])", 1), "Old fixed"},
      {"Subject", with("/subject/colour", R"("red")"), "Unsupported previs preset fields"},
  };
  for (const Save& s : saves) {
    const bj::value args{{"name", s.name}, {"scene", s.scene}};
    // The expected text decides the branch, so a stored name in this table must not begin with
    // either of these words.
    if (s.answer.starts_with("Invalid") || s.answer.starts_with("Unsupported")) {
      EXPECT_EQ(refused("save_previs_preset", args), s.answer) << s.name;
    } else {
      const bj::value saved = ok("save_previs_preset", args);
      EXPECT_EQ(saved.at("name"), bj::value(s.answer.c_str())) << s.name;
      EXPECT_EQ(saved.at("scene").at("revision"), 1) << s.name;
    }
  }

  // Files laid into the library by hand.
  const fs::path library = work_root() / "Presets" / "ShotPrevis";
  // Writes a preset file as the library would, for the test to lay down under any name.
  // Dependencies are left out when there are none, just as the stored file of the previous test
  // leaves them out.
  const auto preset = [&](const std::string& id, const std::string& updated, bj::value scene,
                          bj::array dependencies = {}) {
    // A version 3 scene needs schema version 2, others 1. The scene is read here before it is
    // moved in the last pair; that is sound because a braced list is evaluated from left to right.
    bj::object p{{"schemaVersion", scene.at("version") == 3 ? 2 : 1},
                 {"id", id},
                 {"name", "Laid " + id.substr(0, 4)},
                 {"revision", 1},
                 {"createdAt", "2001-01-01T00:00:00+00:00"},
                 {"updatedAt", updated},
                 {"archived", false},
                 {"scene", std::move(scene)}};
    if (!dependencies.empty()) p["dependencies"] = std::move(dependencies);
    return bj::serialize(p);
  };
  // Trailing blanks leave the JSON valid, so only the size of the file changes.
  const auto padded = [](std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
  };
  // These two times lie far on either side of the presets saved above, which therefore land in the
  // middle of the listing.
  const std::string later = "2099-01-01T00:00:00+00:00";
  const std::string early = "2002-01-01T00:00:00+00:00";
  const std::string first_id = "00000000-0000-4000-8000-000000000001";
  const std::string second_id = "00000000-0000-4000-8000-000000000002";
  const std::string rich_id = "00000000-0000-4000-8000-000000000003";
  const std::string old_id = "00000000-0000-4000-8000-000000000004";
  bj::value rich = bj::parse(R"({"version":3,"revision":1,"aspectRatio":"16:9","actors":[],
    "props":[],"groups":[],
    "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
    "activeCameraId":"cam",
    "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}})");
  bj::value two_props = rich;
  bj::array refs;
  for (char c : {'a', 'b'}) {
    const std::string d(64, c);
    bj::object ref{
        {"digest", d}, {"relativePath", "Design/Previs/Assets/" + d + ".glb"}, {"kind", "model"}};
    two_props.at("props").as_array().push_back(
        bj::object{{"id", std::string("p") + c},
                   {"name", "Prop"},
                   {"visible", true},
                   {"locked", false},
                   {"transform", bj::object{{"position", bj::array{0, 0, 0}},
                                            {"rotation", bj::array{0, 0, 0, 1}},
                                            {"scale", bj::array{1, 1, 1}}}},
                   {"geometry", "imported-model"},
                   {"size", bj::array{1, 1, 1}},
                   {"assetRef", ref}});
    // Each reference goes in front of the one before, so refs holds b, a while their paths sort as
    // a, b.
    refs.insert(refs.begin(), ref);  // listed out of their path order
  }
  const std::string reordered_id = "00000000-0000-4000-8000-000000000005";
  const std::string unknown_id = "00000000-0000-4000-8000-000000000006";
  // A prop's asset reference naming its digest twice, the last one the listed dependency's.
  const std::string doubled_id = "00000000-0000-4000-8000-00000000000b";
  // Gets the references in the right order, a then b, so that the doubled digest is the only thing
  // wrong with this file.
  std::string doubled = preset(doubled_id, later, two_props, {refs[1], refs[0]});
  const std::string digest = "\"digest\":\"" + std::string(64, 'a') + "\"";
  ASSERT_NE(doubled.find(digest), std::string::npos) << doubled;
  // Replaces the first occurrence, which is the prop's, as the scene is written before the
  // dependencies. The last digest is still the right one, so a reader that kept only the last
  // value would accept the file.
  doubled.replace(doubled.find(digest), digest.size(),
                  "\"digest\":\"" + std::string(64, 'c') + "\"," + digest);
  // 64001 bytes are too many for a preset with a version 2 scene but not for the rich one. The
  // other uncounted or unreadable files differ in the name, in the id inside, or in the
  // dependencies.
  const std::vector<std::pair<std::string, std::string>> files = {
      {first_id + ".json", preset(first_id, later, shot)},
      {second_id + ".json", preset(second_id, later, shot)},
      {old_id + ".json", preset(old_id, early, shot)},
      {rich_id + ".json", padded(preset(rich_id, early, rich), 64001)},
      // Unreadable, each counted once:
      {"not-a-uuid.json", preset(unknown_id, later, shot)},
      {"00000000-0000-4000-8000-00000000000A.json", preset(unknown_id, later, shot)},
      {unknown_id + ".json", preset(first_id, later, shot)},
      {"00000000-0000-4000-8000-000000000007.json",
       padded(preset("00000000-0000-4000-8000-000000000007", later, shot), 64001)},
      {reordered_id + ".json", preset(reordered_id, later, two_props, refs)},
      {doubled_id + ".json", doubled},
      // Neither listed nor counted:
      {"00000000-0000-4000-8000-000000000008.JSON", preset(unknown_id, later, shot)},
      {"notes.txt", "x"},
  };
  for (const auto& [name, text] : files) testing::write_file(library / name, text);
  // A folder with a valid preset name is the seventh unreadable entry, after the six files above
  // it in the table.
  fs::create_directories(library / "00000000-0000-4000-8000-000000000009.json");

  const bj::value listed = ok("list_previs_presets", bj::object{});
  EXPECT_EQ(listed.at("unreadableCount"), 7) << listed;
  std::vector<std::string> ids;
  for (const auto& p : listed.at("presets").as_array()) ids.emplace_back(p.at("id").as_string());
  // Positions are taken from both ends, because the presets saved earlier in this test lie between
  // the laid ones.
  ASSERT_GE(ids.size(), 4u) << listed;
  EXPECT_EQ(ids[0], first_id);
  EXPECT_EQ(ids[1], second_id);
  EXPECT_EQ(ids[ids.size() - 2], rich_id);  // equal times: by id
  EXPECT_EQ(ids.back(), old_id);
  // The files that the listing only counted are refused with a reason when they are asked for by
  // id.
  EXPECT_EQ(refused("prepare_previs_preset",
                    bj::object{{"projectId", project_}, {"presetId", reordered_id}}),
            "Invalid previs preset dependencies");
  EXPECT_EQ(refused("prepare_previs_preset",
                    bj::object{{"projectId", project_},
                               {"presetId", "00000000-0000-4000-8000-00000000000A"}}),
            "Invalid previs preset ID");
  // The file is found under this id, but the preset inside names another one.
  EXPECT_EQ(refused("prepare_previs_preset",
                    bj::object{{"projectId", project_}, {"presetId", unknown_id}}),
            "Invalid previs preset manifest");
  // Two updates with the answered revisions end at revision 3.
  bj::value update{
      {"id", first_id}, {"expectedRevision", 1}, {"name", "Kept"}, {"archived", false}};
  // The revision answered by the first update, 2, becomes the one the second expects. A caller can
  // go on from the answer without reading the library again.
  update.as_object()["expectedRevision"] = ok("update_previs_preset", update).at("revision");
  EXPECT_EQ(ok("update_previs_preset", update).at("revision"), 3);
}

// Takes a preset with a model through a whole journey: saved from a project, exported, imported
// into an emptied library, and prepared for a project that no longer has the model's file. At the
// end the file must be back with the same bytes.
TEST_F(DesignBoardChannelTest, ARichPresetTravelsAsAPackageAndBackIntoAProject) {
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string glb = triangle_glb();
  const bj::value model = ok("import_previs_asset", import_args(source("crate.glb", glb), "model"));
  ASSERT_TRUE(model.is_object()) << bj::serialize(model);
  const bj::object ref{{"digest", model.at("digest")},
                       {"relativePath", model.at("relativePath")},
                       {"kind", "model"}};
  bj::value scene = bj::parse(R"({"version":3,"revision":7,"aspectRatio":"16:9","actors":[],
    "props":[{"id":"crate","name":"Crate","visible":true,"locked":false,
      "transform":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]},
      "geometry":"imported-model","size":[1,1,1],"assetRef":null}],
    "groups":[],
    "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
    "activeCameraId":"cam",
    "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}})");
  // The scene is parsed with a null reference and completed here, as the digest is known only
  // after the import.
  scene.at("props").as_array()[0].as_object()["assetRef"] = ref;
  // The model lies in the project, so without a project id the library has no place to copy it
  // from.
  EXPECT_EQ(refused("save_previs_preset", bj::object{{"name", "Crate"}, {"scene", scene}}),
            "Previs preset source project required");
  const bj::value saved =
      ok("save_previs_preset",
         bj::object{{"name", "Crate"}, {"scene", scene}, {"projectId", project_}});
  ASSERT_TRUE(saved.is_object()) << bj::serialize(saved);
  EXPECT_EQ(saved.at("schemaVersion"), 2);
  // The dependencies are gathered from the scene's own references; the caller did not list them.
  EXPECT_EQ(saved.at("dependencies"), bj::array{ref});
  EXPECT_EQ(saved.at("scene").at("revision"), 1);
  const bj::value id = saved.at("id");
  // No project is named: the library has its own copy of the model and reads the bytes from there.
  EXPECT_EQ(ok("resolve_previs_preset_asset", bj::object{{"presetId", id}, {"assetRef", ref}}),
            (bj::value{{"base64", base64_encode(glb)}, {"mime", "model/gltf-binary"}}));

  const fs::path package = temp_path() / "out" / "crate.nuvraprevis";
  // The folder for the package is made in advance by the test.
  fs::create_directories(package.parent_path());
  EXPECT_EQ(ok("export_previs_preset_package",
               bj::object{{"presetId", id}, {"destinationPath", package.string()}}),
            bj::value(package.string()));
  // An export does not write over a file that is already there, not even over its own earlier
  // package.
  EXPECT_EQ(refused("export_previs_preset_package",
                    bj::object{{"presetId", id}, {"destinationPath", package.string()}}),
            "Previs package already exists");
  // The library already holds this preset: the import answers it and writes nothing.
  EXPECT_EQ(ok("import_previs_preset_package", bj::object{{"sourcePath", package.string()}}),
            saved);
  // Archiving comes after the export, so the package still holds the preset as active and at
  // revision 1. The import further down relies on that.
  ok("update_previs_preset",
     bj::object{{"id", id}, {"expectedRevision", 1}, {"name", "Crate"}, {"archived", true}});
  EXPECT_EQ(
      refused("export_previs_preset_package",
              bj::object{{"presetId", id},
                         {"destinationPath", (temp_path() / "out" / "b.nuvraprevis").string()}}),
      "Only active rich previs presets can be exported");

  // Into a library of its own, as on another computer, then into the project once the
  // project's copy of the model is gone.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // Done while no desktop runs. Removing both the library and the project's copy leaves the
  // package as the only place that still has the model's bytes.
  fs::remove_all(work_root() / "Presets");
  fs::remove(root_ / std::string(ref.at("relativePath").as_string()));
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value imported =
      ok("import_previs_preset_package", bj::object{{"sourcePath", package.string()}});
  ASSERT_TRUE(imported.is_object()) << bj::serialize(imported);
  EXPECT_EQ(imported.at("id"), id);
  // Revision 1 and the cleared archived flag come from the package; the later archived state went
  // with the deleted library.
  EXPECT_EQ(imported.at("revision"), 1);
  EXPECT_EQ(imported.at("archived"), false);
  EXPECT_EQ(imported.at("scene"), saved.at("scene"));
  // Preparing answers the scene and also writes the model back into the project, which the next
  // check reads from disk.
  EXPECT_EQ(ok("prepare_previs_preset", bj::object{{"projectId", project_}, {"presetId", id}}),
            saved.at("scene"));
  EXPECT_EQ(testing::read_file(root_ / std::string(ref.at("relativePath").as_string())), glb);
}

// The entries of a zip archive in order, each read whole.
std::vector<std::pair<std::string, std::string>> zip_entries(const fs::path& path) {
  // Answers an empty list when the archive cannot be opened, which the caller notices by the
  // number of entries.
  std::vector<std::pair<std::string, std::string>> out;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The size from the entry's record is the unpacked one, so a single read can fill the whole
    // string.
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, bytes.data(), bytes.size());
    zip_fclose(f);
    // The name is copied into a string here, because st.name points into memory of the archive and
    // does not outlive it.
    out.emplace_back(st.name, std::move(bytes));
  }
  // Closes the archive without writing anything back.
  zip_discard(z);
  return out;
}

// A zip archive of the given entries, in order.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  // Truncates an existing file, so one path can be used for one case after another.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    // The last argument 0 tells libzip neither to copy nor to free the bytes. They must stay alive
    // until zip_close, which holds here because the entries belong to the caller.
    zip_source_t* source = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // The archive is written only now, so this is where a failed write would show.
  ASSERT_EQ(zip_close(z), 0);
}

// A package is proven whole before the library changes: its entries, its manifest and each
// asset's bytes; a sound one adds one preset with a fresh revision, or answers the preset the
// library holds under its id with the same scene.
TEST_F(DesignBoardChannelTest, APackageIsCheckedWholeBeforeTheLibraryChanges) {
  // One good package is exported and taken apart, and its two entries serve as the material for
  // the damaged ones. After all refusals the library must still hold just the one preset.
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string glb = triangle_glb();
  const bj::value model = ok("import_previs_asset", import_args(source("crate.glb", glb), "model"));
  ASSERT_TRUE(model.is_object()) << bj::serialize(model);
  const bj::object ref{{"digest", model.at("digest")},
                       {"relativePath", model.at("relativePath")},
                       {"kind", "model"}};
  bj::value scene = bj::parse(R"({"version":3,"revision":1,"aspectRatio":"16:9","actors":[],
    "props":[{"id":"crate","name":"Crate","visible":true,"locked":false,
      "transform":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]},
      "geometry":"imported-model","size":[1,1,1],"assetRef":null}],
    "groups":[],
    "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
    "activeCameraId":"cam",
    "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}})");
  scene.at("props").as_array()[0].as_object()["assetRef"] = ref;
  const bj::value saved =
      ok("save_previs_preset",
         bj::object{{"name", "Crate"}, {"scene", scene}, {"projectId", project_}});
  ASSERT_TRUE(saved.is_object()) << bj::serialize(saved);
  const fs::path out = temp_path() / "packages";
  fs::create_directories(out);
  const fs::path exported = out / "crate.nuvraprevis";
  ok("export_previs_preset_package",
     bj::object{{"presetId", saved.at("id")}, {"destinationPath", exported.string()}});
  const auto entries = zip_entries(exported);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "manifest.json");
  // The asset's name inside the package is its digest, so the name itself says what the bytes must
  // be.
  const std::string asset_name = "assets/" + std::string(model.at("digest").as_string()) + ".glb";
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{asset_name, glb}));
  const std::string& manifest = entries[0].second;
  // Parses the manifest anew for each use, so one case's change cannot reach another.
  const auto edited = [&](const std::function<void(bj::object&)>& change) {
    bj::value m = bj::parse(manifest);
    change(m.as_object());
    return bj::serialize(m);
  };
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // The manifest and 33 small entries make 34. The count is refused before the odd names and
  // contents of those entries play a part.
  Entries thirty_four{{"manifest.json", manifest}};
  for (int i = 0; i < 33; ++i)
    thirty_four.emplace_back("assets/" + std::to_string(i) + "x.png", "x");
  // One bit of the last byte is flipped. Length, name and manifest stay right, and only the digest
  // of the bytes can tell.
  std::string damaged = glb;
  damaged.back() ^= 1;
  struct Case {
    std::string label;
    Entries entries;
    std::string error;
  };
  // Each case keeps everything else sound, so its message belongs to the one thing that was
  // changed. The asset under another name is reported as missing, while a surplus asset beside the
  // right one is reported as a mismatch.
  const std::vector<Case> cases = {
      {"no entries", {}, "Invalid previs package entry count"},
      {"34 entries", thirty_four, "Invalid previs package entry count"},
      {"an asset in a subfolder",
       {{"manifest.json", manifest}, {"assets/a/" + asset_name.substr(7), glb}},
       "Invalid previs package entry"},
      {"an asset named only by its extension",
       {{"manifest.json", manifest}, {"assets/.png", glb}},
       "Invalid previs package entry"},
      {"an asset of another extension",
       {{"manifest.json", manifest}, {"assets/crate.obj", glb}},
       "Invalid previs package entry"},
      {"the manifest in capitals",
       {{"Manifest.json", manifest}, {asset_name, glb}},
       "Invalid previs package entry"},
      {"no manifest", {{asset_name, glb}}, "Previs package manifest missing"},
      {"a manifest that is no preset",
       {{"manifest.json", "[]"}, {asset_name, glb}},
       "Invalid previs package manifest"},
      {"an archived manifest",
       {{"manifest.json", edited([](auto& m) { m["archived"] = true; })}, {asset_name, glb}},
       "Invalid previs package manifest"},
      {"an asset the manifest does not name",
       {{"manifest.json", manifest},
        {asset_name, glb},
        {"assets/" + std::string(64, 'f') + ".png", "x"}},
       "Previs package assets do not match manifest"},
      {"the asset under another name",
       {{"manifest.json", manifest}, {"assets/" + std::string(64, 'f') + ".glb", glb}},
       "Previs package asset missing"},
      {"damaged asset bytes",
       {{"manifest.json", manifest}, {asset_name, damaged}},
       "Previs asset digest mismatch"},
  };
  for (const Case& c : cases) {
    const fs::path path = out / "case.nuvraprevis";
    if (c.entries.empty()) {
      // libzip writes no file for an archive without entries: the end record alone.
      testing::write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    } else {
      write_zip(path, c.entries);
    }
    EXPECT_EQ(refused("import_previs_preset_package", bj::object{{"sourcePath", path.string()}}),
              c.error)
        << c.label;
  }
  testing::write_file(out / "plain.nuvraprevis", "not a zip");
  EXPECT_EQ(refused("import_previs_preset_package",
                    bj::object{{"sourcePath", (out / "plain.nuvraprevis").string()}}),
            "Invalid previs package archive");
  // Thirteen refused packages later the library is unchanged, so no check came after a write.
  EXPECT_EQ(ok("list_previs_presets", bj::object{}).at("presets").as_array().size(), 1u);
  EXPECT_EQ(refused("export_previs_preset_package",
                    bj::object{{"presetId", saved.at("id")},
                               {"destinationPath", (out / "crate.zip").string()}}),
            "Invalid previs package path");
  testing::write_file(out / "taken.nuvraprevis", "mine");
  EXPECT_EQ(refused("export_previs_preset_package",
                    bj::object{{"presetId", saved.at("id")},
                               {"destinationPath", (out / "taken.nuvraprevis").string()}}),
            "Previs package already exists");
  // The refused export must leave the foreign file as it was.
  EXPECT_EQ(testing::read_file(out / "taken.nuvraprevis"), "mine");

  // The same id with another scene and an old revision: a new preset each time, at revision 1.
  const fs::path moved = out / "moved.nuvraprevis";
  // Keeps the preset's id but changes the camera's field of view from 40 to 41 and the revision to
  // 7. The scene then differs from the one stored under that id, so it cannot be answered with the
  // stored preset.
  write_zip(moved, {{"manifest.json", edited([](auto& m) {
                       m["revision"] = 7;
                       m["scene"].as_object()["cameras"].as_array()[0].as_object()["fov"] = 41;
                     })},
                    {asset_name, glb}});
  const bj::value first =
      ok("import_previs_preset_package", bj::object{{"sourcePath", moved.string()}});
  // The same package again. Under its id the library still has the old scene, so the comparison
  // fails as before and another preset is made.
  const bj::value second =
      ok("import_previs_preset_package", bj::object{{"sourcePath", moved.string()}});
  EXPECT_NE(first.at("id"), saved.at("id"));
  EXPECT_NE(second.at("id"), first.at("id"));
  EXPECT_EQ(first.at("revision"), 1);
  EXPECT_EQ(first.at("scene").at("cameras").at(0).at("fov"), 41);
  // The saved one and the two imports.
  EXPECT_EQ(ok("list_previs_presets", bj::object{}).at("presets").as_array().size(), 3u);
}

// Lays the files by hand and refers to them from three boards, one of them archived, then checks
// which files are listed and how their names and uses are gathered from the boards.
TEST_F(DesignBoardChannelTest, ListsTheProjectsPrevisAssetsWithTheirUses) {
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value args{{"projectId", project_}};
  EXPECT_EQ(ok("list_previs_project_assets", args), bj::array());
  const fs::path folder = root_ / "Design" / "Previs" / "Assets";
  const std::string a(64, 'a'), b(64, 'b');
  testing::write_file(folder / (a + ".glb"), "model");
  testing::write_file(folder / (b + ".png"), "bg");
  // From here on the entries must not be listed: capital letters in the digest, 63 characters
  // instead of 64, another extension, the extension in capitals, and a folder with an otherwise
  // good name.
  testing::write_file(folder / (std::string(64, 'A') + ".glb"), "x");
  testing::write_file(folder / (std::string(63, 'c') + ".glb"), "x");
  testing::write_file(folder / (std::string(64, 'd') + ".jpg"), "x");
  testing::write_file(folder / (std::string(64, 'e') + ".GLB"), "x");
  fs::create_directories(folder / (std::string(64, 'f') + ".glb"));
  const auto same_time = fs::last_write_time(folder / (a + ".glb"));
  // Both files get the same time, so the expected order, a before b, cannot come from which one
  // was written last.
  fs::last_write_time(folder / (b + ".png"), same_time);
  const auto actor = [](std::string name, std::string digest) {
    return bj::value{{"name", name}, {"assetRef", bj::object{{"digest", digest}}}};
  };
  // The scene goes into a member of the document that the board itself does not define, which
  // shows that references are searched for there too.
  const auto board_with = [&](std::string id, bj::value scene) {
    bj::value doc = seed(id);
    doc.as_object()["previsLibrary"] = std::move(scene);
    return doc;
  };
  // Board One uses the model twice, for Ben and Ana, and names the background in two places.
  ASSERT_TRUE(
      ok("create_design_board",
         bj::object{
             {"projectId", project_},
             {"title", "One"},
             {"seed",
              board_with(
                  "x",
                  bj::object{{"actors", bj::array{actor("Ben", a), actor("Ana", a)}},
                             {"background", bj::object{{"assetRef", bj::object{{"digest", b}}}}},
                             {"loose", bj::object{{"assetRef", bj::object{{"digest", b}}}}}})}})
          .is_object());
  const bj::value second =
      ok("create_design_board",
         bj::object{{"projectId", project_},
                    {"title", "Two"},
                    {"seed", board_with("y", bj::object{{"actors", bj::array{actor("Ana", a)}}})}});
  // Zed's use of the model is on a board that is archived next, and so appears neither in the
  // names nor in the count.
  const bj::value archived =
      ok("create_design_board",
         bj::object{{"projectId", project_},
                    {"title", "Old"},
                    {"seed", board_with("z", bj::object{{"actors", bj::array{actor("Zed", a)}}})}});
  ASSERT_EQ(
      ok("update_design_board_metadata",
         bj::object{{"projectId", project_}, {"boardId", archived.at("id")}, {"archived", true}}),
      nullptr);
  ASSERT_TRUE(second.is_object());
  const bj::value listed = ok("list_previs_project_assets", args);
  ASSERT_EQ(listed.as_array().size(), 2u) << bj::serialize(listed);
  EXPECT_EQ(listed.at(0).at("reference"),
            (bj::value{{"digest", a},
                       {"relativePath", "Design/Previs/Assets/" + a + ".glb"},
                       {"kind", "model"}}));
  // The five bytes of the text "model": the listing takes the size from the file and does not need
  // a real GLB.
  EXPECT_EQ(listed.at(0).at("bytes"), 5);
  // Sorted and without repeats, although Ana appears on two boards and Ben comes first in the
  // document.
  EXPECT_EQ(listed.at(0).at("names"), (bj::array{"Ana", "Ben"}));
  // Ben and Ana on the first board and Ana on the second make three; names are merged, uses are
  // not.
  EXPECT_EQ(listed.at(0).at("uses"), 3);
  EXPECT_EQ(listed.at(1).at("reference").at("kind"), "background");
  EXPECT_EQ(listed.at(1).at("names"), bj::array{"background"});
  // Two places name this digest, yet one use is counted and the only name is "background", so the
  // loose reference adds nothing.
  EXPECT_EQ(listed.at(1).at("uses"), 1);
  EXPECT_EQ(listed.at(0).at("modifiedAt"), listed.at(1).at("modifiedAt"));
}

// An asset reference inside a shot, a free member of the board, is a record: one naming its
// digest twice does not read, whether the committed document, a patch, the stored document the
// patch keeps a node of, or a restored revision holds it. Its last values alone are sound.
TEST_F(DesignBoardChannelTest, AnAssetReferenceNamingAKeyTwiceInTheBoardDoesNotRead) {
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string digest(64, 'a');
  const std::string sound = "\"digest\":\"" + digest + "\"";
  // The wrong digest comes first and the sound one last, so keeping the last value would hide the
  // difference.
  const std::string doubled = "\"digest\":\"" + std::string(64, 'b') + "\"," + sound;
  const bj::value shot = bj::parse(R"({"version":3,"revision":1,"aspectRatio":"16:9",
    "actors":[],
    "props":[{"id":"crate","name":"Crate","visible":true,"locked":false,
      "transform":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]},
      "geometry":"imported-model","size":[1,1,1],
      "assetRef":{"digest":")" + digest +
                                   R"(","relativePath":"Design/Previs/Assets/)" + digest +
                                   R"(.glb","kind":"model"}}],
    "groups":[],
    "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
    "activeCameraId":"cam",
    "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}})");
  // A generation node with the shot in it. The id is the only thing that changes between uses.
  const auto shot_node = [&](const std::string& id) {
    return bj::value{{"id", id},
                     {"type", "generation"},
                     {"position", bj::object{{"x", 0}, {"y", 0}}},
                     {"data", bj::object{{"label", id},
                                         {"request", bj::object{{"capabilityId", "video.generate"},
                                                                {"prompt", ""},
                                                                {"shotPrevis", shot}}}}}};
  };
  // Turns a commit into text and, if asked, doubles the digest at its first occurrence. The sound
  // and the doubled commit are built from the same input, so the doubling is all that separates
  // them.
  const auto commit_text = [&](bj::object input, bool doubling) {
    input["projectId"] = project_;
    input["boardId"] = "b";
    std::string text = bj::serialize(bj::value{{"input", std::move(input)}});
    if (doubling) {
      const std::size_t at = text.find(sound);
      EXPECT_NE(at, std::string::npos) << text;
      if (at != std::string::npos) text.replace(at, sound.size(), doubled);
    }
    return text;
  };
  // A seed is read as a committed document is, by get-or-create and create alike: nothing is
  // made from one whose reference names the digest twice.
  {
    bj::value seeded = seed("b");
    seeded.as_object()["nodes"].as_array().push_back(shot_node("g0"));
    const auto seed_text = [&](bj::object args) {
      args["projectId"] = project_;
      args["seed"] = seeded;
      std::string text = bj::serialize(args);
      // The seed has one shot, so this first occurrence is the digest in its prop's reference.
      const std::size_t at = text.find(sound);
      EXPECT_NE(at, std::string::npos) << text;
      if (at != std::string::npos) text.replace(at, sound.size(), doubled);
      return text;
    };
    EXPECT_EQ(refused_text("get_or_create_design_board", seed_text({})),
              "Invalid previs model reference");
    EXPECT_EQ(refused_text("create_design_board", seed_text({{"title", "Doubled"}})),
              "Invalid previs model reference");
    EXPECT_TRUE(ok("list_design_boards", bj::object{{"projectId", project_}}).as_array().empty());
  }
  ASSERT_TRUE(ok("get_or_create_design_board", board_args(seed("b"))).is_object());
  bj::value doc = seed("b");
  doc.as_object()["nodes"].as_array().push_back(shot_node("g1"));
  const bj::value by_document{{"expectedRevision", 0}, {"document", doc}};
  EXPECT_EQ(refused_text("commit_design_board", commit_text(by_document.as_object(), true)),
            "Invalid previs model reference");
  // The same commit without the doubling goes through, so the refusal just before was about the
  // doubled key and nothing else.
  ASSERT_EQ(
      ok_text("commit_design_board", commit_text(by_document.as_object(), false)).at("revision"),
      1);
  const bj::value by_patch{{"expectedRevision", 1}, {"patch", node_patch({shot_node("g2")})}};
  EXPECT_EQ(refused_text("commit_design_board", commit_text(by_patch.as_object(), true)),
            "Invalid previs model reference");

  // The stored document names the digest twice, its last value the sound one.
  sql("UPDATE design_boards SET document_json = replace(document_json, '" + sound + "', '" +
      doubled + "') WHERE id = 'b'");
  // The patch touches only n1. The node g1 is kept from the stored document, and that is where the
  // doubled digest now lies.
  const bj::value keeping{{"expectedRevision", 1},
                          {"patch", node_patch({brief_node(project_, "n1", "Changed")})}};
  EXPECT_EQ(refused_text("commit_design_board", commit_text(keeping.as_object(), false)),
            "Invalid previs model reference");
  // A patch that puts in a new node of that id reads the new one alone.
  const bj::value replacing{{"expectedRevision", 1}, {"patch", node_patch({shot_node("g1")})}};
  ASSERT_EQ(
      ok_text("commit_design_board", commit_text(replacing.as_object(), false)).at("revision"), 2);

  // Revision 1 was archived with the stored text: its digest, of the parsed value, matches.
  const bj::value restore{
      {"projectId", project_}, {"boardId", "b"}, {"targetRevision", 1}, {"expectedRevision", 2}};
  EXPECT_EQ(refused("restore_design_board_revision", restore), "Invalid previs model reference");
  // Revision 0 dates from before g1 was added and holds no asset reference. It can be restored,
  // which makes revision 3 and shows that the board did not get stuck.
  const bj::value restore_zero{
      {"projectId", project_}, {"boardId", "b"}, {"targetRevision", 0}, {"expectedRevision", 2}};
  EXPECT_EQ(ok("restore_design_board_revision", restore_zero).at("revision"), 3);
}

// Thirty times the desktop is killed in the middle of commits and started again. After each
// restart the row, its digest and its history have to fit together, whichever commit was the last
// to get through.
TEST_F(DesignBoardChannelTest, KilledDuringCommitsTheRowHistoryAndProjectionAgree) {
  start_desktop();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ok("get_or_create_design_board", board_args(seed("b"))).is_object());
  const fs::path projection = root_ / "Design" / "Boards" / "b" / "board.nuvra.json";
  std::int64_t last_revision = 0;
  for (int round = 0; round < 30; ++round) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // The revision is read anew each round, since a commit may have been stored although its
    // answer was lost in the kill.
    auto s = db->prepare("SELECT revision FROM design_boards WHERE id='b'");
    ASSERT_TRUE(s && s->step());
    const std::int64_t current = s->column_int64(0);
    // Ends the read before the writer starts, so no open read transaction of this process stands
    // beside the commits.
    ASSERT_TRUE(s->reset());
    std::atomic<int> answered{0};
    // Sends up to three commits, each expecting the revision the one before has made. current is
    // copied in, while the answer counter is shared with the main thread.
    std::thread writer([&, current] {
      for (std::int64_t r = current; r < current + 3; ++r) {
        auto answer = call(
            0, "commit_design_board",
            bj::object{
                {"input", bj::object{{"projectId", project_},
                                     {"boardId", "b"},
                                     {"expectedRevision", r},
                                     {"patch", node_patch({brief_node(
                                                   project_, "k" + std::to_string(r), "K")})}}}});
        // No answer means the desktop is gone, so the remaining commits of the round are dropped.
        if (!answer) return;
        ++answered;
      }
    });
    // The kill lands among the later commits of the round, after the first has answered, so a
    // slow machine still commits every round.
    for (int i = 0; i < 2000 && answered.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Waits between 1 and 40 ms depending on the round: 1 in round 0, 36 in round 5, 3 in round 6.
    // The kill so falls at a different point of the work each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + (round * 7) % 40));
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // Joined only after the kill. A commit still waiting then ends without an answer, and no call
    // is left running when the new desktop starts.
    writer.join();
    start_desktop();
    if (HasFatalFailure()) return;

    // The row, its digest and the history agree; the projection file is whole.
    auto row = db->prepare("SELECT revision,document_json,document_sha256 FROM design_boards");
    ASSERT_TRUE(row && row->step());
    const std::int64_t revision = row->column_int64(0);
    const std::string text = row->column_text(1);
    // The digest is compared with the text of the same row, and the revision inside the document
    // with the column, so a half-written row would show here.
    EXPECT_EQ(row->column_text(2), sha256_hex_bytes(text));
    EXPECT_EQ(bj::parse(text).at("revision"), revision);
    ASSERT_TRUE(row->reset());
    auto history = db->prepare(
        "SELECT revision,document_json,document_sha256 FROM design_board_revisions ORDER BY "
        "revision");
    ASSERT_TRUE(history);
    // The history keeps the last twenty revisions before the current one. At revision 25 it runs
    // from 5 to 24, and below 20 it still starts at 0.
    std::int64_t expected = std::max<std::int64_t>(0, revision - 20);
    for (;;) {
      auto step = history->step();
      ASSERT_TRUE(step);
      if (*step != storage::StepResult::kRow) break;
      EXPECT_EQ(history->column_int64(0), expected++);
      EXPECT_EQ(history->column_text(2), sha256_hex_bytes(history->column_text(1)));
    }
    // expected has moved on by one for each row, so reaching the current revision means that no
    // entry is missing at the end.
    EXPECT_EQ(expected, revision) << "round " << round;
    // The file may lag behind the row after a kill, so it is only required to be complete JSON,
    // not to carry the same revision.
    if (fs::exists(projection)) {
      EXPECT_NO_THROW((void)bj::parse(testing::read_file(projection))) << "round " << round;
    }
    last_revision = revision;
  }
  // Guards the test itself: if the commits never got through, all the checks above would pass on
  // an unchanged board.
  EXPECT_GT(last_revision, 10);  // the rounds did commit
}
}  // namespace
}  // namespace nuvra
