// A project's scene assets through the desktop's outside test channel: a PNG imported and saved
// as revisions, replays answering the stored receipt, conflicts, pages with cursors and
// warnings, fixed selections resolved and previewed, archiving, raw resource answers, another
// process saving the same operation, and saves killed part way.
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/design_boards/previs_test_files.h"
#include "domain/design_boards/scene_asset_files.h"
#include "domain/design_boards/scene_asset_store.h"
#include "domain/design_boards/spatial_resources.h"
#include "domain/design_boards/spatial_test_files.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace db = domain::design_boards;
using namespace domain::design_boards::testing;

// Shared setup for tests that talk to a running desktop program while also reading and changing
// its database and project folder directly. SetUp only prepares the project; each test calls
// start_desktop itself, so a test that needs rows or files in place beforehand can add them first.
class SceneAssetChannelTest : public testing::DesktopChannelTest {
 protected:
  SceneAssetChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Runs before the desktop program exists. The migrations are registered ahead of
  // open_app_database because this test process opens the application database itself, here and in
  // the tests. A failed ASSERT here makes gtest skip the test body, so tests can rely on project_
  // and root_ being filled.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Resolved with no project named, the same situation as a channel call that leaves projectId
    // out; the paging test relies on both giving this project.
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    auto dir = domain::company::project_workspace_dir(*c, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
  }

  // Writes the bytes under the test's temporary folder and returns the path to hand to an import.
  // The name is the only thing that tells files apart, so a second call with the same name
  // replaces the first file.
  std::string source(const std::string& name, const std::string& bytes) {
    const fs::path p = temp_path() / "picked" / name;
    testing::write_file(p, bytes);
    return p.string();
  }
  // Imports a generated PNG through the channel and returns the representation record it answers,
  // which the tests put unchanged into a save's representations. The file name comes from the id,
  // so importing the same id again reuses the path. Callers check is_object before relying on the
  // record.
  bj::value import_png(const std::string& id, const char* kind, std::uint32_t w, std::uint32_t h) {
    return ok(
        "import_scene_representation",
        bj::object{{"input", bj::object{{"projectId", project_},
                                        {"sourcePath", source(id + ".png", png_of_size(w, h))},
                                        {"id", id},
                                        {"label", "Label " + id},
                                        {"kind", kind}}}});
  }
  // Builds the request for one save. expected is the revision the asset stands at before the save:
  // 0 for an asset not saved yet, and a successful save answers expected + 1. The title has a
  // default so that a test can change it alone and get a different request under the same
  // operation id. No cover is named; tests that want one add the member.
  bj::object save_input(const std::string& asset, const std::string& op, std::uint32_t expected,
                        bj::array representations, const std::string& title = "Hall") const {
    return bj::object{{"projectId", project_},
                      {"assetId", asset},
                      {"operationId", op},
                      {"expectedRevision", expected},
                      {"title", title},
                      {"description", "A hall"},
                      {"representations", std::move(representations)}};
  }
  bj::value save_args(bj::object input) const { return bj::object{{"input", std::move(input)}}; }
  // Pins a selection to exactly what a receipt reported: its asset, revision and manifest digest.
  // The representation id and the schema are free, so a test can ask for one the revision does not
  // hold. Schema 1 is used for pictures and 2 for spatial scenes.
  bj::value selection(const bj::value& receipt, const std::string& representation,
                      int schema = 1) const {
    return bj::object{{"selection", bj::object{{"schemaVersion", schema},
                                               {"projectId", project_},
                                               {"assetId", receipt.at("assetId")},
                                               {"revision", receipt.at("revision")},
                                               {"representationId", representation},
                                               {"manifestSha256", receipt.at("manifestSha256")}}}};
  }
  // Counts rows straight from the database instead of asking the channel, so a test can show that
  // a replay or a refused save added nothing, whatever the program answered. A fresh connection
  // per call sees what the other process has committed.
  std::int64_t indexed_revisions(const std::string& asset) {
    auto c = storage::open_app_database();
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    EXPECT_TRUE(c);
    auto s = c->prepare(
        "SELECT COUNT(*) FROM project_scene_asset_revisions WHERE project_id=?1 AND asset_id=?2");
    EXPECT_TRUE(s && s->bind_text(1, project_) && s->bind_text(2, asset) && s->step());
    // COUNT(*) yields one row even when nothing matches, so an asset that was not saved reads as 0
    // instead of failing the step.
    return s->column_int64(0);
  }
  // Switches read-only mode by rewriting the state file while the desktop keeps running; the tests
  // see the change on their next call without a restart. A test that turns it on has to turn it
  // off again before it expects a write to succeed.
  void set_read_only(bool on) {
    testing::write_file(storage::state_system_mode_path(),
                        on ? R"({"readOnly":true})" : R"({"readOnly":false})");
  }

  std::string project_;
  // The project's workspace folder. Relative paths in resource records and the Materials/Scenes
  // tree are joined to it when a test touches files directly.
  fs::path root_;
};

// Follows one asset, a1, from import through revisions 1 and 2 to its archive. The order matters:
// the conflict checks need revision 1 as the head, the fixed selection is read after revision 2
// exists, and archiving comes last because it closes the asset to further saves.
TEST_F(SceneAssetChannelTest, SavesReplaysConflictsAndArchivesAnImportedPicture) {
  start_desktop();
  // A fatal failure inside start_desktop only returns from that function, so the test has to look
  // for it and stop; otherwise it would go on calling a program that is not running.
  if (HasFatalFailure()) return;
  const bj::value hall = import_png("hall", "image", 40, 30);
  ASSERT_TRUE(hall.is_object());
  EXPECT_EQ(hall.at("width"), 40);
  EXPECT_EQ(hall.at("height"), 30);
  // The request names no projection; the import supplies it for a panorama. The picture is 64 by
  // 32, the two-to-one shape of an equirectangular image.
  EXPECT_EQ(import_png("sky", "panorama", 64, 32).at("projection"), "equirectangular");
  // A scale belongs to models, so an image carrying metersPerUnit is refused even with the
  // harmless value 1.
  bj::object scaled{{"projectId", project_},
                    {"sourcePath", source("s.png", png_of_size(8, 8))},
                    {"id", "s"},
                    {"label", "S"},
                    {"kind", "image"},
                    {"metersPerUnit", 1}};
  EXPECT_EQ(refused("import_scene_representation", bj::object{{"input", scaled}}),
            "Image cannot declare model coordinates or scale");
  // Null counts as left out here, so the request refused a moment ago is now accepted with nothing
  // else changed.
  scaled["metersPerUnit"] = nullptr;
  EXPECT_TRUE(ok("import_scene_representation", bj::object{{"input", scaled}}).is_object());
  // A member the import does not know is passed over.
  scaled["unknownMember"] = "x";
  EXPECT_TRUE(ok("import_scene_representation", bj::object{{"input", scaled}}).is_object());

  // A model is refused before anything else is looked at, read-only mode included.
  set_read_only(true);
  // Takes a valid picture record and changes only its kind. Together with the unknown project and
  // read-only mode this request has three reasons to be refused, and the text that comes back
  // shows which check runs first.
  bj::object model = hall.as_object();
  model["kind"] = "model";
  bj::object foreign = save_input("a1", "op-0", 0, bj::array{model});
  foreign["projectId"] = "no-such-project";
  EXPECT_EQ(refused("save_scene_asset", save_args(foreign)),
            "3D scene imports are not available in Faroven");
  // An ordinary picture save must also be refused in read-only mode. Only success is ruled out, so
  // the wording may vary. This attempt must not use up op-1, since the same request succeeds below
  // once the mode is off.
  EXPECT_NE(refused("save_scene_asset", save_args(save_input("a1", "op-1", 0, bj::array{hall}))),
            "<ok>");
  set_read_only(false);

  // Expected revision 0 with an asset that does not exist yet makes revision 1. The receipt is
  // kept for the rest of the test: replays must equal it, and selections are pinned with its
  // digest.
  const bj::value first = ok("save_scene_asset", save_args(save_input("a1", "op-1", 0, {hall})));
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("revision"), 1);
  EXPECT_EQ(first.at("operationId"), "op-1");
  // The same operation answers the stored receipt and writes nothing.
  EXPECT_EQ(ok("save_scene_asset", save_args(save_input("a1", "op-1", 0, {hall}))), first);
  // A null cover is no cover: the same request, so the same receipt.
  bj::object cover_null = save_input("a1", "op-1", 0, {hall});
  cover_null["coverRepresentationId"] = nullptr;
  EXPECT_EQ(ok("save_scene_asset", save_args(cover_null)), first);
  // A cover is an id of one of the pictures: a malformed id is refused as an id, a well-formed
  // one that names no picture as a cover.
  for (const auto& [cover, refusal] :
       {std::pair<std::string, std::string>{"hall 2", "Invalid scene asset id"},
        {"", "Invalid scene asset id"},
        {"sky", "Invalid scene cover representation"}}) {
    // Uses an asset and operation of its own, so the refusal can only come from the cover and not
    // from the earlier saves of a1.
    bj::object covered = save_input("a-cover", "op-cover", 0, {hall});
    covered["coverRepresentationId"] = cover;
    EXPECT_EQ(refused("save_scene_asset", save_args(covered)), refusal) << cover;
  }
  // Two replays and the refused requests have gone by since the first save, and a1 still has a
  // single row.
  EXPECT_EQ(indexed_revisions("a1"), 1);
  // Only the title differs from the stored request, Other instead of Hall. That is enough: an
  // operation id stands for the whole content of its request, and reusing it for anything else is
  // an error instead of a replay.
  EXPECT_EQ(refused("save_scene_asset", save_args(save_input("a1", "op-1", 0, {hall}, "Other"))),
            "Scene operation id already belongs to a different request");
  // A new operation that still expects revision 0 while the head is at 1, as a client would send
  // that has not seen the first save.
  EXPECT_EQ(refused("save_scene_asset", save_args(save_input("a1", "op-2", 0, {hall}))),
            "Scene asset revision conflict");
  // The id hall was saved as an image in revision 1. The copy is made a consistent panorama, with
  // a projection and two-to-one dimensions, and the save expects the right revision, so what is
  // left to refuse is the change of kind under an old id.
  bj::object repanned = hall.as_object();
  repanned["kind"] = "panorama";
  repanned["projection"] = "equirectangular";
  repanned["width"] = 64;
  repanned["height"] = 32;
  EXPECT_EQ(refused("save_scene_asset", save_args(save_input("a1", "op-2", 1, {repanned}))),
            "Scene representation kind requires a new id");

  // A restart between saves keeps the head.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  start_desktop();
  if (HasFatalFailure()) return;
  // op-2 was refused twice above and is still free: a refused save does not claim its operation
  // id. Expecting 1 after the restart also shows that the head was read back from storage.
  const bj::value second =
      ok("save_scene_asset", save_args(save_input("a1", "op-2", 1, {hall}, "Hall two")));
  EXPECT_EQ(second.at("revision"), 2);

  // Revision 1 is read after revision 2 changed the title to Hall two. It must still say Hall and
  // carry the digest from its receipt, because a new revision leaves earlier ones as they were.
  const bj::value read =
      ok("get_scene_asset_revision",
         bj::object{{"projectId", project_}, {"assetId", "a1"}, {"revision", 1}});
  EXPECT_EQ(read.at("manifestSha256"), first.at("manifestSha256"));
  EXPECT_EQ(read.at("manifest").at("title"), "Hall");
  EXPECT_EQ(read.at("manifest").at("representations").at(0), hall);

  // The selection names revision 1, so it resolves to that manifest although the head has moved to
  // 2.
  const bj::value resolved = ok("resolve_scene_asset_selection", selection(first, "hall"));
  EXPECT_EQ(resolved.at("representation"), hall);
  EXPECT_EQ(resolved.at("manifest").at("revision"), 1);
  const bj::value preview = ok("preview_scene_asset", selection(first, "hall"));
  EXPECT_EQ(preview.at("mime"), "image/png");
  auto png = base64_decode(preview.at("base64").as_string());
  ASSERT_TRUE(png);
  // Skips the first signature byte, which is not text in a PNG; the letters PNG follow at offsets
  // 1 to 3.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // A schema the picture commands do not take is refused as a selection, even though asset,
  // revision and digest are right.
  EXPECT_EQ(refused("resolve_scene_asset_selection", selection(first, "hall", 2)),
            "Invalid fixed scene selection");
  // The picture sky was imported into the project but not saved in a1. A selection is matched
  // against the pinned manifest, not against what has been imported.
  EXPECT_EQ(refused("resolve_scene_asset_selection", selection(first, "sky")),
            "Scene representation unavailable in fixed revision");
  // Schema 2 is the right form for the spatial preview, so the refusal here is about the revision,
  // which holds a picture.
  EXPECT_EQ(refused("preview_scene_spatial_revision", selection(first, "hall", 2)),
            "Selection is not a spatial scene");

  // Archiving states the revision it expects, here the head at 2. Repeating the call answers null
  // again, so a client that lost the first answer can simply send it once more.
  const bj::value archive{{"projectId", project_}, {"assetId", "a1"}, {"expectedRevision", 2}};
  EXPECT_EQ(ok("archive_scene_asset", archive), nullptr);
  EXPECT_EQ(ok("archive_scene_asset", archive), nullptr);
  // Being archived already does not excuse a stale revision: 1 is refused although the same call
  // with 2 was just accepted twice.
  EXPECT_EQ(
      refused("archive_scene_asset",
              bj::object{{"projectId", project_}, {"assetId", "a1"}, {"expectedRevision", 1}}),
      "Scene archive revision conflict or owner mismatch");
  // The expected revision is correct and the operation is new, so only the archived state stands
  // in the way.
  EXPECT_EQ(refused("save_scene_asset", save_args(save_input("a1", "op-3", 2, {hall}))),
            "Scene asset is archived");
}

// A staging folder an interrupted save left is removed only when its marker proves it is this
// operation's; one whose marker does not parse is refused and left exactly as it was, whatever
// else it holds.
TEST_F(SceneAssetChannelTest, ALeftoverWithoutAValidMarkerIsRefusedAndLeftAlone) {
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value hall = import_png("hall", "image", 40, 30);
  ASSERT_TRUE(hall.is_object());
  // Brings the asset to revision 1, so that the save under test expects 1 and would make revision
  // 2.
  ASSERT_TRUE(
      ok("save_scene_asset", save_args(save_input("bc", "op-bc-1", 0, {hall}))).is_object());
  // The folder name holds the operation id and the revision being made: op-bc-3 and 2. It has to
  // agree with the save below; with another id or expected revision that save would not meet this
  // folder and the test would prove nothing.
  const fs::path leftover =
      root_ / "Materials" / "Scenes" / "bc" / "revisions" / ".scene-op-bc-3-2";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"marker that does not parse",
       {{"manifest.json", "{}"}, {".scene-operation.json", "{\"schemaVersion\":"}}},
      {"and a stranger beside it",
       {{"manifest.json", "{}"}, {".scene-operation.json", "not json"}, {"extra.txt", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty place, so that files of the previous case are not counted in
    // this one.
    fs::remove_all(leftover);
    for (const auto& [name, bytes] : c.files) testing::write_file(leftover / name, bytes);
    EXPECT_EQ(refused("save_scene_asset", save_args(save_input("bc", "op-bc-3", 1, {hall}))),
              "Scene staging has no valid ownership marker");
    ASSERT_TRUE(fs::is_directory(leftover));
    // The number of entries and the contents are checked separately: the count catches a file that
    // was added or removed, the comparison below one that was rewritten.
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(leftover)) {
      (void)entry;
      ++kept;
    }
    EXPECT_EQ(kept, c.files.size());
    for (const auto& [name, bytes] : c.files) EXPECT_EQ(testing::read_file(leftover / name), bytes);
    // The refusal happens before the index gains a row, so the asset stays at its one revision.
    EXPECT_EQ(indexed_revisions("bc"), 1);
  }
  // With the leftover gone the very same request goes through as revision 2. The refusals neither
  // moved the head nor used up op-bc-3.
  fs::remove_all(leftover);
  EXPECT_EQ(
      ok("save_scene_asset", save_args(save_input("bc", "op-bc-3", 1, {hall}))).at("revision"), 2);
}

// A picture made from a media job is saved only when that job is a ready image of this project
// carrying the requested artifact; naming no artifact leaves the job's own unchecked.
TEST_F(SceneAssetChannelTest, APictureFromAMediaJobMustBeThatJobsReadyImage) {
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string bytes = png_of_size(20, 10);
  // One output file serves all four jobs and has the same dimensions as the picture imported
  // below, so the cases differ only in what the job rows and the requests say.
  const std::string output = source("job-output.png", bytes);
  struct Job {
    std::string id, project, kind, status, artifact;
  };
  // The first job is the good one. Each of the others departs from it in a single respect that
  // matters, apart from its own id and artifact: the kind, the status or the project.
  const std::vector<Job> jobs = {{"job-ready", project_, "image", "ready", "art-1"},
                                 {"job-video", project_, "video", "ready", "art-2"},
                                 {"job-running", project_, "image", "running", "art-3"},
                                 {"job-foreign", "another-project", "image", "ready", "art-4"}};
  {
    // The rows are written directly, since the test needs jobs in states such as running or owned
    // by another project. The block closes this connection before the channel is used.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    for (const Job& j : jobs) {
      auto s = c->prepare(
          "INSERT INTO media_jobs (id, capability_id, kind, status, display_state, prompt, "
          "project_id, artifact_id, storage_json, created_at, updated_at) VALUES (?1, "
          "'image.generate', ?2, ?3, 'done', 'p', ?4, ?5, ?6, '2025-01-01T00:00:00Z', "
          "'2025-01-01T00:00:00Z')");
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->bind_text(1, j.id) && s->bind_text(2, j.kind) && s->bind_text(3, j.status) &&
                  s->bind_text(4, j.project) && s->bind_text(5, j.artifact) &&
                  s->bind_text(6, bj::serialize(bj::object{{"absolutePath", output}})));
      ASSERT_TRUE(s->step());
    }
  }
  // One save attempt. An empty artifact means the request leaves sourceArtifactId out, which is
  // different from naming a wrong one.
  struct Case {
    std::string job;
    std::optional<std::string> artifact;
    bool saved;
  };
  // job-ready is tried with its own artifact, with none and with one it does not carry.
  // job-running and job-foreign name their correct artifacts, so it is the status or the project
  // that refuses them; job-video names none and fails on its kind.
  const std::vector<Case> cases = {
      {"job-ready", "art-1", true},    {"job-ready", std::nullopt, true},
      {"job-ready", "art-9", false},   {"job-video", std::nullopt, false},
      {"job-running", "art-3", false}, {"job-foreign", "art-4", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    bj::object picture = import_png("from-job", "image", 20, 10).as_object();
    picture["sourceJobId"] = c.job;
    if (c.artifact) picture["sourceArtifactId"] = *c.artifact;
    // A new asset and operation per case, such as job-asset-1 with op-job-asset-1, so an earlier
    // save cannot turn a later one into a conflict or a replay.
    const std::string asset = "job-asset-" + std::to_string(++n);
    bj::value args = save_args(save_input(asset, "op-" + asset, 0, bj::array{picture}));
    if (c.saved) {
      EXPECT_EQ(ok("save_scene_asset", args).at("revision"), 1) << c.job;
    } else {
      EXPECT_EQ(refused("save_scene_asset", args),
                "Scene source is not a matching ready image in this project")
          << c.job;
      // A refused source must leave no trace in the index, not just answer an error.
      EXPECT_EQ(indexed_revisions(asset), 0) << c.job;
    }
  }
}

// A board that binds a saved scene asset to a shot's background is made only when the pinned
// revision is indexed with that manifest and the shot shows its picture the way the
// representation's kind asks (an image as a billboard, a panorama as a panorama).
TEST_F(SceneAssetChannelTest, ABoardBindsASavedPictureOnlyAsItsRevisionHoldsIt) {
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value hall = import_png("hall", "image", 40, 30);
  const bj::value sky = import_png("sky", "panorama", 64, 32);
  const bj::value saved_hall =
      ok("save_scene_asset", save_args(save_input("a1", "op-a1", 0, {hall})));
  const bj::value saved_sky =
      ok("save_scene_asset", save_args(save_input("a2", "op-a2", 0, {sky})));
  ASSERT_TRUE(saved_hall.is_object() && saved_sky.is_object());

  // Builds the whole create_design_board request around one binding. The receipt gives the asset,
  // while picture gives both the shot's background resource and the representation id; passing a
  // picture from another asset makes the pair disagree. Mode, revision and manifest are separate
  // so that each can be made wrong alone.
  const auto board = [&](const bj::value& receipt, const bj::value& picture, const char* mode,
                         std::int64_t revision, std::string manifest) {
    const bj::value shot{
        {"version", 3},
        {"revision", 1},
        {"aspectRatio", "16:9"},
        {"actors", bj::array()},
        {"props", bj::array()},
        {"groups", bj::array()},
        {"cameras", bj::array{bj::object{{"id", "cam"},
                                         {"name", "Camera"},
                                         {"position", bj::array{0, 1.6, 6}},
                                         {"target", bj::array{0, 1, 0}},
                                         {"fov", 40}}}},
        {"activeCameraId", "cam"},
        {"timeline", bj::object{{"fps", 24},
                                {"durationFrames", 48},
                                {"tracks", bj::array()},
                                {"cameraCuts", bj::array()}}},
        {"background", bj::object{{"mode", mode}, {"assetRef", picture.at("resource")}}}};
    // Written out here instead of using the fixture's selection helper, because that copies
    // revision and digest from the receipt and could not express a wrong one.
    const bj::value selection{{"schemaVersion", 1},
                              {"projectId", project_},
                              {"assetId", receipt.at("assetId")},
                              {"revision", revision},
                              {"representationId", picture.at("id")},
                              {"manifestSha256", manifest}};
    // The scene node holds the selection, the generation node holds the shot, and the edge between
    // them says that the one fills the background of the other. Only with all three present is
    // there a binding to check. The node and board ids stay the same across the cases.
    const bj::value seed{
        {"schemaVersion", 4},
        {"id", "b"},
        {"projectId", project_},
        {"revision", 0},
        {"viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 1}}},
        {"nodes",
         bj::array{bj::object{{"id", "shot"},
                              {"type", "generation"},
                              {"position", bj::object{{"x", 0}, {"y", 0}}},
                              {"data",
                               bj::object{{"label", "Shot"},
                                          {"request", bj::object{{"capabilityId", "video.generate"},
                                                                 {"prompt", "Walk"},
                                                                 {"shotPrevis", shot}}}}}},
                   bj::object{{"id", "scene"},
                              {"type", "scene_asset"},
                              {"position", bj::object{{"x", 0}, {"y", 300}}},
                              {"data", bj::object{{"label", "Scene"}, {"selection", selection}}}}}},
        {"edges",
         bj::array{bj::object{
             {"id", "bind"},
             {"source", "scene"},
             {"target", "shot"},
             {"kind", "input"},
             {"sceneBinding",
              bj::object{{"schemaVersion", 1}, {"slot", bj::object{{"kind", "background"}}}}}}}}};
    return bj::value{{"projectId", project_}, {"seed", seed}, {"title", "Bound"}};
  };
  const std::string hall_manifest(saved_hall.at("manifestSha256").as_string());
  const std::string sky_manifest(saved_sky.at("manifestSha256").as_string());
  struct Case {
    bj::value args;
    std::string error;  // empty: the board is made
  };
  // Two matching boards come first. Then the modes are swapped, an image as a panorama and a
  // panorama as a billboard. The last three break the pin: asset a1 does not hold sky, a1 is given
  // the digest of a2, and revision 2 is asked for when only 1 was saved.
  const std::vector<Case> cases = {
      {board(saved_hall, hall, "billboard", 1, hall_manifest), ""},
      {board(saved_sky, sky, "panorama", 1, sky_manifest), ""},
      {board(saved_hall, hall, "panorama", 1, hall_manifest),
       "Scene slot does not match its fixed representation"},
      {board(saved_sky, sky, "billboard", 1, sky_manifest),
       "Scene slot does not match its fixed representation"},
      {board(saved_hall, sky, "billboard", 1, hall_manifest),
       "Scene representation unavailable in fixed revision"},
      {board(saved_hall, hall, "billboard", 1, sky_manifest),
       "Scene selection manifest digest mismatch"},
      {board(saved_hall, hall, "billboard", 2, hall_manifest),
       "Scene revision is not indexed in this project"},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      // The arguments are printed on failure because the cases carry no name of their own.
      EXPECT_TRUE(ok("create_design_board", c.args).is_object()) << c.args;
    } else {
      EXPECT_EQ(refused("create_design_board", c.args), c.error);
    }
  }
}

TEST_F(SceneAssetChannelTest, PagesTheLibraryWithCursorsAndWarnings) {
  start_desktop();
  if (HasFatalFailure()) return;
  // No arguments at all: the project falls back to the default one, and a project without scene
  // assets answers an empty list instead of an error.
  const bj::value empty = ok("list_scene_assets", bj::object{});
  EXPECT_EQ(empty.at("projectId"), bj::value(project_));
  EXPECT_EQ(empty.at("items"), bj::array());
  // Explicit nulls mean the same as absent members for this command, so the answer must equal the
  // one above in full.
  EXPECT_EQ(ok("list_scene_assets",
               bj::object{{"projectId", nullptr}, {"cursor", nullptr}, {"limit", nullptr}}),
            empty);
  const bj::value hall = import_png("hall", "image", 16, 16);
  // Three assets against a limit of 2 give a full page and a page of one, the smallest set that
  // exercises a cursor.
  for (const char* asset : {"a1", "a2", "a3"}) {
    ASSERT_TRUE(
        ok("save_scene_asset", save_args(save_input(asset, std::string("op-") + asset, 0, {hall})))
            .is_object());
  }
  const bj::value page1 =
      ok("list_scene_assets", bj::object{{"projectId", project_}, {"limit", 2}});
  ASSERT_EQ(page1.at("items").as_array().size(), 2u) << bj::serialize(page1);
  EXPECT_EQ(page1.at("hasMore"), true);
  ASSERT_TRUE(page1.at("nextCursor").is_string());
  // The cursor goes back exactly as it was received; the test assumes nothing about what it
  // contains.
  const bj::value page2 =
      ok("list_scene_assets",
         bj::object{{"projectId", project_}, {"cursor", page1.at("nextCursor")}, {"limit", 2}});
  ASSERT_EQ(page2.at("items").as_array().size(), 1u);
  EXPECT_EQ(page2.at("hasMore"), false);
  // The end of the list is told twice, by hasMore being false and by a null cursor.
  EXPECT_EQ(page2.at("nextCursor"), nullptr);
  std::vector<std::string> seen;
  for (const auto* page : {&page1, &page2}) {
    for (const auto& item : page->at("items").as_array()) {
      seen.emplace_back(item.at("assetId").as_string());
    }
  }
  // The order of the pages is not part of what is tested, so the ids are sorted. Comparing the
  // full list still catches an asset that was skipped or returned on both pages.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "a3"}));

  // A damaged manifest turns its asset into a warning, the rest of the page stays.
  testing::write_file(root_ / "Materials" / "Scenes" / "a2" / "revisions" / "1" / "manifest.json",
                      "{");
  // The three assets are still all accounted for: two as items and the damaged one as a warning
  // that names it, so one broken folder does not hide the library.
  const bj::value warned = ok("list_scene_assets", bj::object{{"projectId", project_}});
  EXPECT_EQ(warned.at("items").as_array().size(), 2u);
  ASSERT_EQ(warned.at("warnings").as_array().size(), 1u);
  EXPECT_EQ(warned.at("warnings").at(0).at("assetId"), "a2");
}

TEST_F(SceneAssetChannelTest, RefusesArgumentsBeforeTheBodyRuns) {
  start_desktop();
  if (HasFatalFailure()) return;
  // A complete selection that is valid in form though its asset does not exist. The malformed
  // selections are made or judged against it.
  const bj::object sel{{"schemaVersion", 1},      {"projectId", project_},
                       {"assetId", "a"},          {"revision", 1},
                       {"representationId", "r"}, {"manifestSha256", std::string(64, 'a')}};
  // One extra member is enough to refuse a selection. The picture import is looser and passes over
  // a member it does not know.
  bj::object noted = sel;
  noted["note"] = "x";
  bj::object no_description = save_input("a", "op", 0, bj::array{});
  no_description.erase("description");
  // The member a save accepts is coverRepresentationId, so a near miss such as cover must be
  // refused instead of silently saving without a cover.
  bj::object with_cover_member = save_input("a", "op", 0, bj::array{});
  with_cover_member["cover"] = "r";
  bj::object negative_revision = save_input("a", "op", 0, bj::array{});
  negative_revision["expectedRevision"] = -1;
  bj::object fractional_revision = save_input("a", "op", 0, bj::array{});
  fractional_revision["expectedRevision"] = 1.5;
  // key is the top-level argument the error has to name. For nested input that is input or
  // selection, not the inner field that is wrong.
  const struct {
    const char* command;
    bj::value args;
    const char* key;
  } cases[] = {
      {"list_scene_assets", bj::object{{"limit", -1}}, "limit"},
      {"list_scene_assets", bj::object{{"limit", 24.5}}, "limit"},
      {"list_scene_assets", bj::object{{"limit", "24"}}, "limit"},
      {"list_scene_assets", bj::object{{"limit", 4294967296}}, "limit"},
      {"get_scene_asset_revision",
       bj::object{{"projectId", nullptr}, {"assetId", "a"}, {"revision", 1}}, "projectId"},
      {"get_scene_asset_revision",
       bj::object{{"projectId", project_}, {"assetId", "a"}, {"revision", "3"}}, "revision"},
      {"archive_scene_asset", bj::object{{"assetId", "a"}}, "projectId"},
      {"resolve_scene_asset_selection", bj::object{{"selection", noted}}, "selection"},
      {"resolve_scene_asset_selection",
       bj::object{{"selection", bj::array{1, project_, "a", 1, "r"}}}, "selection"},
      {"resolve_scene_asset_selection",
       bj::object{{"selection", bj::object{{"schemaVersion", 256}}}}, "selection"},
      {"accept_scene_image_world",
       bj::object{
           {"projectId", project_},
           {"runId", "r"},
           {"entry", bj::object{{"position", bj::array{1, 2, 3}}, {"target", bj::array{1, 2}}}}},
       "entry"},
      {"save_scene_asset", bj::object{{"input", no_description}}, "input"},
      {"save_scene_asset", bj::object{{"input", with_cover_member}}, "input"},
      {"save_scene_asset", bj::object{{"input", negative_revision}}, "input"},
      {"save_scene_asset", bj::object{{"input", fractional_revision}}, "input"},
      {"import_scene_representation",
       bj::object{{"input", bj::object{{"projectId", project_},
                                       {"sourcePath", "/x.png"},
                                       {"id", "r"},
                                       {"kind", "image"}}}},
       "input"},
      {"import_scene_representation",
       bj::object{{"input", bj::object{{"projectId", project_},
                                       {"sourcePath", "/x.png"},
                                       {"id", "r"},
                                       {"label", "R"},
                                       {"kind", "image"},
                                       {"metersPerUnit", "1"}}}},
       "input"},
  };
  // Compares only the start of the text, which names the argument and the command. The reader's
  // reason follows it and is checked separately below for two cases.
  for (const auto& c : cases) {
    const std::string text = refused(c.command, c.args);
    EXPECT_TRUE(text.starts_with(std::string("invalid args `") + c.key + "` for command `" +
                                 c.command + "`"))
        << c.command << " " << bj::serialize(c.args) << ": " << text;
  }
  // The reader names the first missing field and the fields a save may have.
  EXPECT_EQ(refused("save_scene_asset", bj::object{{"input", no_description}}),
            "invalid args `input` for command `save_scene_asset`: missing field `description`");
  EXPECT_NE(refused("save_scene_asset", bj::object{{"input", with_cover_member}})
                .find("unknown field `cover`, expected one of `projectId`, `assetId`, "
                      "`operationId`, `expectedRevision`, `title`, `description`, "
                      "`representations`, `coverRepresentationId`"),
            std::string::npos);
  // 0 and 25 are readable numbers, so they get past the argument reader and are refused by the
  // range check with a text of its own, unlike -1 or 24.5 above.
  EXPECT_EQ(refused("list_scene_assets", bj::object{{"limit", 0}}),
            "Scene page limit must be 1..24");
  EXPECT_EQ(refused("list_scene_assets", bj::object{{"limit", 25}}),
            "Scene page limit must be 1..24");
  // The array form of a selection reads as the object does.
  bj::value as_array =
      bj::object{{"selection", bj::array{1, project_, "a", 1, "r", std::string(64, 'a')}}};
  // Asset a was not saved, so both forms are refused. Equal texts show that the array was carried
  // as far as the object.
  EXPECT_EQ(refused("resolve_scene_asset_selection", as_array),
            refused("resolve_scene_asset_selection", bj::object{{"selection", sel}}));
}

TEST_F(SceneAssetChannelTest, SpatialCandidatesAnswerTheFileBytesExactly) {
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string glb = triangle_glb();
  // Imports from the test process into the project folder, without the channel, and keeps the
  // record with the digest, size and relative path that the preview is asked for.
  auto stored = db::import_spatial_resource(root_, source("c.glb", glb), "glb");
  ASSERT_TRUE(stored) << stored.error().text();
  const bj::value args{{"projectId", project_}, {"resource", to_json_value(*stored)}};
  auto bytes = raw("preview_scene_spatial_candidate_collider", args);
  // Stops before the comparison, which reads the answer and needs one to be there.
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, glb);
  // The same record is good for the collider preview but not for the visual one: each command
  // takes its own format, and a glb is a collider.
  EXPECT_EQ(refused("preview_scene_spatial_candidate", args), "Invalid spatial resource");
  // Cuts four bytes off the stored file while the record keeps the old size. The file was served a
  // moment ago, so the refusal also shows that it is checked again at each request.
  fs::resize_file(root_ / stored->relative_path, glb.size() - 4);
  EXPECT_EQ(refused("preview_scene_spatial_candidate_collider", args),
            "Spatial resource size or digest mismatch");
}

// Every body resolves the project named by the call (a selection's own project) the same way.
TEST_F(SceneAssetChannelTest, EveryBodyRefusesAPaddedUnknownOrArchivedProject) {
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string d(64, 'a');
  // A record of the right form whose file does not exist. It is an spz, which the collider preview
  // refuses for its format, so a project error from that command shows that the project is
  // resolved first.
  auto resource_args = [&](const std::string& project) {
    return bj::value{{"projectId", project},
                     {"resource", to_json_value(db::SceneSpatialResourceV2{
                                      d, "Materials/Scenes/Resources/" + d + ".spz", "spz", 5})}};
  };
  // The schema is a parameter because the picture bodies take 1 and the spatial ones 2; with the
  // wrong one a schema error could hide the project error being tested.
  auto selection_args = [&](const std::string& project, int schema) {
    return bj::value{{"selection", bj::object{{"schemaVersion", schema},
                                              {"projectId", project},
                                              {"assetId", "a"},
                                              {"revision", 1},
                                              {"representationId", "r"},
                                              {"manifestSha256", d}}}};
  };
  // Pairs each command with a function that builds otherwise well-formed arguments for a given
  // project. The archive has to stay at index 8, since the read-only check below picks it by
  // position.
  const struct {
    const char* command;
    std::function<bj::value(const std::string&)> args;
  } bodies[] = {
      {"get_scene_asset_revision",
       [](const std::string& p) {
         return bj::value{{"projectId", p}, {"assetId", "a"}, {"revision", 1}};
       }},
      {"resolve_scene_asset_selection", [&](const std::string& p) { return selection_args(p, 1); }},
      {"preview_scene_asset", [&](const std::string& p) { return selection_args(p, 1); }},
      {"preview_scene_spatial_revision",
       [&](const std::string& p) { return selection_args(p, 2); }},
      {"preview_scene_spatial_collider",
       [&](const std::string& p) { return selection_args(p, 2); }},
      {"preview_scene_spatial_cover", [&](const std::string& p) { return selection_args(p, 2); }},
      {"preview_scene_spatial_candidate", resource_args},
      {"preview_scene_spatial_candidate_collider", resource_args},
      {"archive_scene_asset",
       [](const std::string& p) {
         return bj::value{{"projectId", p}, {"assetId", "a"}, {"expectedRevision", 1}};
       }},
  };
  // A project id is not trimmed: a leading space or a trailing tab makes it invalid, like the
  // empty one. An id of good form that matches nothing gets the other text, the same as an
  // archived project.
  const struct {
    std::string project;
    std::string error;
  } projects[] = {
      {" " + project_, "Invalid scene project"},
      {project_ + "\t", "Invalid scene project"},
      {"", "Invalid scene project"},
      {"no-such-project", "Project not found or archived"},
  };
  for (const auto& body : bodies) {
    for (const auto& p : projects) {
      EXPECT_EQ(refused(body.command, body.args(p.project)), p.error)
          << body.command << " [" << p.project << "]";
    }
  }
  // Read-only mode stops the archive before the project is even looked at.
  set_read_only(true);
  // The project is unknown as well, so without read-only mode this call would answer that it was
  // not found. The text is the common refusal followed by the name of the operation that was
  // stopped.
  EXPECT_EQ(refused("archive_scene_asset", bodies[8].args("no-such-project")),
            std::string(storage::kReadOnlyRefusal) + "scene_asset.write");
  // Has to be off before the last loop, or the archive would answer the read-only refusal instead
  // of the project error.
  set_read_only(false);

  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  // Archives the project directly in the table while the desktop runs. This comes last because the
  // fixture's only project is unusable for these commands from here on.
  auto s = c->prepare("UPDATE projects SET archived_at = '2026-01-01T00:00:00Z' WHERE id = ?1");
  ASSERT_TRUE(s && s->bind_text(1, project_) && s->step());
  for (const auto& body : bodies) {
    EXPECT_EQ(refused(body.command, body.args(project_)), "Project not found or archived")
        << body.command;
  }
}

TEST_F(SceneAssetChannelTest, CandidateResourcesAreCheckedAgainstTheirFormatAndSizeLimit) {
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string d(64, 'b');
  // The path's extension follows the format and the digest is well formed, so format and size are
  // what a case can get wrong. No file is written; the first four refusals must come from the
  // record alone.
  auto args = [&](const std::string& format, std::uint64_t bytes) {
    return bj::value{
        {"projectId", project_},
        {"resource", to_json_value(db::SceneSpatialResourceV2{
                         d, "Materials/Scenes/Resources/" + d + "." + format, format, bytes})}};
  };
  // One byte over 20 MiB: 20 × 1,048,576 is 20,971,520.
  constexpr std::uint64_t kOverGlb = 20'971'521;
  EXPECT_EQ(refused("preview_scene_spatial_candidate_collider", args("spz", 5)),
            "Invalid spatial resource");
  EXPECT_EQ(refused("preview_scene_spatial_candidate_collider", args("glb", kOverGlb)),
            "Invalid spatial resource");
  // The mirror of the first case: a glb offered as the visual, with a size that is no obstacle.
  EXPECT_EQ(refused("preview_scene_spatial_candidate", args("glb", 5)), "Invalid spatial resource");
  // One byte over 64 MiB, which is 67,108,864. The visual has its own, larger limit than the
  // collider.
  EXPECT_EQ(refused("preview_scene_spatial_candidate", args("spz", 67'108'865)),
            "Invalid spatial resource");
  // The same size is within the limit of a representation: the check passes and the missing
  // file is what refuses it.
  const std::string spz = refused("preview_scene_spatial_candidate", args("spz", kOverGlb));
  // Both known outcomes are ruled out instead of expecting a certain text: not the record check,
  // and not success, as there is no file to send.
  EXPECT_NE(spz, "Invalid spatial resource");
  EXPECT_NE(spz, "<ok>");
}

// Stands in for a finished generation: the resources and a succeeded run are put in place first,
// then the desktop starts, lists the run, accepts it and serves the files. The bytes are kept in
// variables so that each preview can be compared with exactly what was imported.
TEST_F(SceneAssetChannelTest, AnAcceptedWorldIsASpatialRevisionWhosePreviewsAreItsFiles) {
  const std::string splat = spz4({.points = 12});
  const std::string glb = triangle_glb();
  const std::string cover_png = png_of_size(32, 16);
  auto visual = db::import_spatial_resource(root_, source("w.spz", splat), "spz");
  auto collider = db::import_spatial_resource(root_, source("w.glb", glb), "glb");
  auto cover = db::import_spatial_resource(root_, source("w.png", cover_png), "png");
  ASSERT_TRUE(visual && collider && cover);
  // The scene as the run reports it. Both transforms are the identity: no offset, the quaternion
  // 0,0,0,1 and a scale of 1. The entry stands at the origin, deliberately different from the one
  // sent with the acceptance.
  const bj::object candidate{
      {"kind", "spatial"},
      {"id", "world"},
      {"label", "World"},
      {"coordinateFrame", "y_up_right_handed"},
      {"sceneUnit", "meters"},
      {"scaleEvidence", "source_estimate"},
      {"visual", to_json_value(*visual)},
      {"visualToScene", bj::parse(R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})")},
      {"collider", to_json_value(*collider)},
      {"colliderToScene",
       bj::parse(R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})")},
      {"entry", bj::parse(R"({"position":[0,0,0],"target":[0,0,1]})")}};
  const bj::object output{
      {"candidate", candidate},
      {"cover", to_json_value(*cover)},
      {"sourceTask", bj::parse(R"({"providerId":"velkora","taskId":"task-1","worldId":"world-1",)"
                               R"("modelId":"marble-1.1","coordinateFrame":"worldlabs_spz_opencv",)"
                               R"("metricScaleFactor":1.25,"groundPlaneOffset":-0.5})")}};
  {
    namespace wfc = domain::workflow_capabilities;
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    // The title is put in the run's input because accepting a world takes it from there; a run
    // without one is refused, as the next test shows.
    ASSERT_TRUE(wfc::create_capability_run(*c, {.id = "scene-run-1",
                                                .capability_id = "scene.image_to_world",
                                                .provider_id = "velkora",
                                                .project_id = project_,
                                                .input = bj::object{{"title", "Harbour"}}}));
    // The run is taken through running to succeeded, and the output is handed over with the final
    // step, so the desktop finds a finished run when it starts.
    ASSERT_TRUE(wfc::transition_capability_run(*c, {.run_id = "scene-run-1", .status = "running"}));
    ASSERT_TRUE(wfc::transition_capability_run(
        *c, {.run_id = "scene-run-1", .status = "succeeded", .output = output}));
  }
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value worlds = ok("list_scene_image_worlds", bj::object{{"projectId", project_}});
  ASSERT_TRUE(worlds.is_array());
  ASSERT_EQ(worlds.as_array().size(), 1u);
  EXPECT_EQ(worlds.at(0).at("id"), "scene-run-1");

  // The entry chosen by the user: standing at a height of 1.6 and four units back, looking towards
  // the centre.
  const bj::value args{
      {"projectId", project_},
      {"runId", "scene-run-1"},
      {"entry", bj::object{{"position", bj::array{0, 1.6, 4}}, {"target", bj::array{0, 1.6, 0}}}}};
  const bj::value receipt = ok("accept_scene_image_world", args);
  ASSERT_TRUE(receipt.is_object());
  EXPECT_EQ(receipt.at("revision"), 1);
  EXPECT_EQ(ok("accept_scene_image_world", args), receipt);  // the same acceptance replays

  // The first revision of an accepted world is stored with manifest schema 2, and its entry is the
  // one sent with the acceptance, not the origin that the candidate carried.
  const bj::value revision =
      ok("get_scene_asset_revision",
         bj::object{{"projectId", project_}, {"assetId", receipt.at("assetId")}, {"revision", 1}});
  EXPECT_EQ(revision.at("manifest").at("schemaVersion"), 2);
  EXPECT_EQ(revision.at("manifest").at("representations").at(0).at("entry"),
            bj::parse(R"({"position":[0.0,1.6,4.0],"target":[0.0,1.6,0.0]})"));
  const bj::value spatial = selection(receipt, "world", 2);
  // The three previews answer raw bytes, each compared in full with its own source, so a mix-up
  // between visual, collider and cover would show.
  EXPECT_EQ(raw("preview_scene_spatial_revision", spatial), splat);
  EXPECT_EQ(raw("preview_scene_spatial_collider", spatial), glb);
  EXPECT_EQ(raw("preview_scene_spatial_cover", spatial), cover_png);
  // Here the revision is spatial and the selection has the wrong schema, the reverse of the
  // picture case in the first test, and the text differs accordingly.
  EXPECT_EQ(refused("preview_scene_spatial_revision", selection(receipt, "world", 1)),
            "Invalid spatial scene selection");
  EXPECT_EQ(refused("preview_scene_spatial_revision", selection(receipt, "other", 2)),
            "Spatial representation unavailable in fixed revision");
  // The resource can still be previewed by its own record after the acceptance, without going
  // through a revision.
  EXPECT_EQ(raw("preview_scene_spatial_candidate",
                bj::object{{"projectId", project_}, {"resource", to_json_value(*visual)}}),
            splat);

  // The stored manifest is read as strictly as it is written: a key it does not have, or a
  // null where a cover or source task is left out, leaves the revision unreadable.
  const std::string asset(receipt.at("assetId").as_string());
  auto folder = db::project_scene_materials_dir(root_, asset, 1);
  ASSERT_TRUE(folder) << folder.error().text();
  const fs::path manifest_path = *folder / db::kSceneManifestName;
  const std::string stored = testing::read_file(manifest_path);
  const struct {
    const char* key;
    bj::value value;
    const char* refusal;
  } tampered[] = {
      {"note", 1, "Unsupported spatial scene manifest: unknown field `note`"},
      {"cover", nullptr, "Unsupported spatial scene manifest: invalid type: null"},
      {"sourceTask", nullptr, "Unsupported spatial scene manifest: invalid type: null"},
  };
  for (const auto& t : tampered) {
    // Parsed afresh from the untouched text each time, so a case carries its own change and none
    // of the earlier ones.
    bj::value manifest = bj::parse(stored);
    // Adds the key when the manifest lacks it and replaces the value when it is there, which
    // covers both the unknown field and the nulls.
    manifest.as_object()[t.key] = t.value;
    const std::string text = bj::serialize(manifest);
    testing::write_file(manifest_path, text);
    {
      auto c = storage::open_app_database();
      ASSERT_TRUE(c) << c.error().text();
      // The index holds the digest of the manifest. It is moved to the changed text, because
      // otherwise the digest check could refuse the revision before the strict reader sees the
      // key.
      auto s = c->prepare(
          "UPDATE project_scene_asset_revisions SET manifest_sha256=?1 WHERE project_id=?2 AND "
          "asset_id=?3 AND revision=1");
      ASSERT_TRUE(s && s->bind_text(1, sha256_hex_of_bytes(text)) && s->bind_text(2, project_) &&
                  s->bind_text(3, asset) && s->run());
    }
    const std::string got =
        refused("get_scene_asset_revision",
                bj::object{{"projectId", project_}, {"assetId", asset}, {"revision", 1}});
    // rfind with position 0 finds the text only at the very start, which makes this a prefix test;
    // whatever the reader adds after it is left open.
    EXPECT_EQ(got.rfind(t.refusal, 0), 0u) << t.key << ": " << got;
  }
}

TEST_F(SceneAssetChannelTest, AnAcceptanceNamesTheFirstBadValueOfTheRunInItsOrder) {
  // Each run's output holds objects that are no scene records; none of the inputs has a
  // title, so a check that only looks at the JSON kind answers the title instead.
  const bj::value good_source =
      bj::parse(R"({"providerId":"velkora","taskId":"task-1","worldId":"world-1",)"
                R"("modelId":"marble-1.1","coordinateFrame":"worldlabs_spz_opencv",)"
                R"("metricScaleFactor":1.25,"groundPlaneOffset":-0.5})");
  // A real stored resource, so that the good candidate is good all the way and the later cases get
  // past it.
  auto visual = db::import_spatial_resource(root_, source("o.spz", spz4({.points = 12})), "spz");
  ASSERT_TRUE(visual);
  // Has no collider and no transform for one, which is allowed: a run with this candidate gets as
  // far as the title check.
  const bj::object good_candidate{
      {"kind", "spatial"},
      {"id", "world"},
      {"label", "World"},
      {"coordinateFrame", "y_up_right_handed"},
      {"sceneUnit", "meters"},
      {"scaleEvidence", "source_estimate"},
      {"visual", to_json_value(*visual)},
      {"visualToScene", bj::parse(R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})")},
      {"entry", bj::parse(R"({"position":[0,0,0],"target":[0,0,1]})")}};
  // The cases fail one step later each time: candidate, cover, source, title, with the null
  // collider as a second candidate error. Since no run has a title, an earlier text proves that
  // its check comes before the title. The last case also shows that a null cover in a run's output
  // passes, unlike one in a stored manifest.
  const struct {
    const char* run;
    bj::object output;
    const char* refusal;
  } cases[] = {
      {"scene-bad-candidate",
       {{"candidate", bj::object{{"kind", "spatial"}}}, {"sourceTask", good_source}},
       "Scene candidate invalid"},
      {"scene-bad-cover",
       {{"candidate", good_candidate}, {"cover", bj::object{}}, {"sourceTask", good_source}},
       "Scene cover invalid"},
      {"scene-bad-source",
       {{"candidate", good_candidate}, {"sourceTask", bj::object{{"taskId", "t"}}}},
       "Scene source invalid"},
      {"scene-null-collider",
       {{"candidate",
         [&] {
           // Leaving the collider out is fine, but naming it as null is not, so this copy differs
           // from the good candidate only by two nulls.
           bj::object c = good_candidate;
           c["collider"] = nullptr;
           c["colliderToScene"] = nullptr;
           return c;
         }()},
        {"sourceTask", good_source}},
       "Scene candidate invalid"},
      {"scene-no-title",
       {{"candidate", good_candidate}, {"cover", nullptr}, {"sourceTask", good_source}},
       "Scene title unavailable"},
  };
  {
    namespace wfc = domain::workflow_capabilities;
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    for (const auto& row : cases) {
      // The input is filled but uses name where a title is looked for, so it is the missing title
      // and not an empty input that the last case meets.
      ASSERT_TRUE(wfc::create_capability_run(*c, {.id = row.run,
                                                  .capability_id = "scene.image_to_world",
                                                  .provider_id = "velkora",
                                                  .project_id = project_,
                                                  .input = bj::object{{"name", "Harbour"}}}));
      ASSERT_TRUE(wfc::transition_capability_run(*c, {.run_id = row.run, .status = "running"}));
      ASSERT_TRUE(wfc::transition_capability_run(
          *c, {.run_id = row.run, .status = "succeeded", .output = row.output}));
    }
  }
  start_desktop();
  if (HasFatalFailure()) return;
  for (const auto& row : cases) {
    EXPECT_EQ(refused("accept_scene_image_world",
                      bj::object{{"projectId", project_},
                                 {"runId", row.run},
                                 {"entry", bj::parse(R"({"position":[0,0,0],"target":[0,0,1]})")}}),
              row.refusal)
        << row.run;
  }
  EXPECT_EQ(indexed_revisions("scene-no-title"), 0);
}

// The desktop program is one process and the test itself the other. Both send the same operation
// eight times at once; whichever is first makes the revision, and the other fifteen calls must
// answer its receipt.
TEST_F(SceneAssetChannelTest, TwoProcessesSavingOneOperationMakeOneRevision) {
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value hall = import_png("hall", "image", 16, 16);
  const bj::object input = save_input("shared", "op-shared", 0, {hall});
  // Converted from the very JSON that goes over the channel, so both sides send an equal request;
  // any difference would be refused as another request under the same operation id.
  auto in_process = from_json_value<db::SaveSceneAssetInput>(bj::value(input));
  ASSERT_TRUE(in_process);
  // Each vector is filled by one thread only and read after the join, so neither needs a lock.
  std::vector<bj::value> by_channel;
  std::vector<std::string> by_process;
  std::thread here([&] {
    for (int i = 0; i < 8; ++i) {
      auto receipt = db::save_scene_asset(*in_process);
      // An error is kept as its text in place of a receipt, so a failed save surfaces in the
      // comparison below.
      by_process.push_back(receipt ? to_json_text(*receipt) : receipt.error().text());
    }
  });
  for (int i = 0; i < 8; ++i) by_channel.push_back(ok("save_scene_asset", save_args(input)));
  here.join();
  ASSERT_TRUE(by_channel.front().is_object());
  EXPECT_EQ(by_channel.front().at("revision"), 1);
  // Compared with the first channel answer, not just with each other's revision, so the digests
  // and all other receipt fields must agree across both processes.
  for (const auto& r : by_channel) EXPECT_EQ(r, by_channel.front());
  for (const auto& r : by_process) EXPECT_EQ(bj::parse(r), by_channel.front()) << r;
  EXPECT_EQ(indexed_revisions("shared"), 1);
}

// Kills the desktop at shifting moments during a row of saves, restarts it, and checks after each
// round that the interrupted save can be retried, that saving goes on, and that every indexed
// revision still reads. The asset k grows through all rounds, so later rounds check the work of
// earlier ones again.
TEST_F(SceneAssetChannelTest, SavesKilledPartWayLeaveEveryIndexedRevisionReadable) {
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value hall = import_png("hall", "image", 16, 16);
  // Reads the head from the database instead of the channel. An asset without a head yet counts as
  // 0, which is also the expected revision for its first save.
  auto head = [&]() -> std::uint32_t {
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    auto h = db::read_scene_asset_head(*c, project_, "k");
    EXPECT_TRUE(h);
    return h && *h ? (*h)->revision : 0;
  };
  for (int round = 0; round < 30; ++round) {
    // Read before the writer starts, so its first save expects the true head.
    const std::uint32_t current = head();
    // The save last sent, which the kill may have cut off: the client retries it as it is.
    std::mutex sent_mutex;
    std::optional<bj::object> last_sent;
    std::thread writer([&, current] {
      // Up to three saves in a row, each expecting the revision the one before should have made.
      // From a head of 9 in round 4 they are k-4-9, k-4-10 and k-4-11, making revisions 10, 11 and
      // 12.
      for (std::uint32_t r = current; r < current + 3; ++r) {
        const std::string op = "k-" + std::to_string(round) + "-" + std::to_string(r);
        bj::object in = save_input("k", op, r, {hall});
        {
          // Recorded before the call, so a kill in the middle of it leaves the interrupted request
          // here. The lock is released before sending, which may block until the program dies.
          std::lock_guard lock(sent_mutex);
          last_sent = in;
        }
        // A failed call means the program is gone, so the writer stops; going on would replace
        // last_sent with a save whose predecessor may not exist.
        if (!call(0, "save_scene_asset", save_args(std::move(in)))) return;
      }
    });
    // The wait runs from 3 to 32 milliseconds. As 7 and 30 share no factor, thirty rounds hit each
    // of the thirty lengths once, in a scattered order: 3, 10, 17, 24, 31, then 8.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + (round * 7) % 30));
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // Joined before the restart, so the old writer cannot send to the new program, and before
    // last_sent is read below without the lock.
    writer.join();
    start_desktop();
    if (HasFatalFailure()) return;
    // Empty when the kill came before the writer had prepared its first save; then there is
    // nothing to retry.
    if (last_sent) {
      // The test need not know how far the save got. If it was completed, the retry answers the
      // stored receipt; if not, it makes the revision now. Either way the number is the expected
      // revision plus one.
      const bj::value retried = ok("save_scene_asset", save_args(*last_sent));
      ASSERT_TRUE(retried.is_object()) << "round " << round;
      EXPECT_EQ(retried.at("revision"), last_sent->at("expectedRevision").to_number<int>() + 1);
    }
    // Read again because the writer and the retry may have moved the head by up to three.
    const std::uint32_t after = head();
    const std::string op = "k-next-" + std::to_string(round);
    const bj::value next = ok("save_scene_asset", save_args(save_input("k", op, after, {hall})));
    ASSERT_TRUE(next.is_object()) << "round " << round;
    EXPECT_EQ(next.at("revision"), after + 1);
    // Revisions count up from 1 without gaps, so with the head now at after + 1 there must be
    // exactly that many rows; a half-finished save that left a row or lost one would break the
    // equality.
    EXPECT_EQ(indexed_revisions("k"), static_cast<std::int64_t>(after) + 1);
    // Goes through all revisions, not just this round's, since a kill must not harm ones that were
    // finished earlier.
    for (std::uint32_t r = 1; r <= after + 1; ++r) {
      const bj::value read =
          ok("get_scene_asset_revision",
             bj::object{{"projectId", project_}, {"assetId", "k"}, {"revision", r}});
      ASSERT_TRUE(read.is_object()) << "round " << round << " revision " << r;
      EXPECT_EQ(read.at("manifest").at("revision"), r);
    }
  }
  // Guards against a run in which the kills came too early to matter. The closing save of each
  // round accounts for 30 revisions by itself, so passing 40 needs at least 11 more from the
  // writers and their retries.
  EXPECT_GT(head(), 40u);
}

}  // namespace
}  // namespace nuvra
