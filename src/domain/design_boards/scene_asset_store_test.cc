// Scene asset saves on a real project: receipts replayed, conflicts, archives, kinds kept per
// id, leftovers of interrupted saves recovered only when proven, changed manifests refused,
// savers killed mid-save, and two processes repeating one save.
#include "domain/design_boards/scene_asset_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_test_fixture.h"
#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/previs_test_files.h"
#include "domain/design_boards/scene_asset_files.h"
#include "storage/app_database.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra::domain::design_boards {
namespace {

namespace fs = std::filesystem;
using namespace design_boards::testing;

// Exercises the store against a real project folder and database, with one stored PNG shared by
// the test images. The helpers build a request for the asset "harbour" and commit it directly, so
// a test varies only the operation id, expected revision or title. Interrupted saves are imitated
// by deleting rows and rearranging folders, and also produced for real by killing child processes.
// Most tests check the exact error text, since several refusals could otherwise be mistaken for
// one another.
class SceneAssetStoreTest : public BoardProjectTest {
 protected:
  void SetUp() override {
    BoardProjectTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // before its project is used.
    if (HasFatalFailure()) return;
    png_ = png_of_size(64, 32);
    const std::string digest = sha256_hex_of_bytes(png_);
    // The file is named after the digest of its own bytes, so the reference and the stored content
    // agree.
    ref_ = {digest, "Design/Previs/Assets/" + digest + ".png", "background"};
    ASSERT_TRUE(store_previs_asset_file(project_dir_, ref_, png_));
  }
  // The size matches the PNG made in SetUp, since staging compares the declared dimensions with
  // the decoded image.
  SceneRepresentationV1 image(std::string id = "front", std::string kind = "image") const {
    SceneRepresentationV1 r;
    r.kind = std::move(kind);
    r.id = std::move(id);
    r.label = "Front";
    r.resource = ref_;
    r.width = 64;
    r.height = 32;
    // Only a panorama carries a projection; the 64 by 32 picture has the 2:1 shape of an
    // equirectangular image.
    if (r.kind == "panorama") r.projection = "equirectangular";
    return r;
  }
  SaveSceneAssetInput input(std::string operation, std::uint32_t expected,
                            std::string title = "Harbour") const {
    return {project_, "harbour", std::move(operation), expected, std::move(title),
            "",       {image()}, std::nullopt};
  }
  // Goes straight to the commit step on the fixture's connection, bypassing the project checks in
  // save_scene_asset.
  Result<SceneAssetSaveReceipt> save(const SaveSceneAssetInput& in) {
    return commit_scene_asset_revision(db_, project_, project_dir_, in);
  }
  // Meant for queries that return a row, such as COUNT, since the first column is read without
  // checking that a row arrived.
  std::int64_t count(const std::string& sql) {
    auto s = db_.prepare(sql);
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->step());
    const auto n = s->column_int64(0);
    EXPECT_TRUE(s->reset());
    return n;
  }
  fs::path revisions() const {
    return project_dir_ / "Materials" / "Scenes" / "harbour" / "revisions";
  }

  std::string png_;
  PrevisAssetRef ref_;
};

TEST_F(SceneAssetStoreTest, SavesRevisionsAndReplaysAReceipt) {
  auto first = save(input("op-1", 0, "  Harbour  "));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->revision, 1u);
  auto loaded = load_scene_manifest_v1(db_, project_, project_dir_, "harbour", 1);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The stored title is trimmed even though the request was padded.
  EXPECT_EQ(loaded->first.title, "Harbour");
  EXPECT_EQ(loaded->second, first->manifest_sha256);
  EXPECT_NE(loaded->first.created_at.find("+00:00"), std::string::npos);

  // The same request again: the same receipt, nothing added.
  auto replay = save(input("op-1", 0, "  Harbour  "));
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_scene_asset_revisions"), 1);
  // The title would be stored identically, but the request digest covers the untrimmed text, so
  // this counts as another request under a used id.
  auto changed = save(input("op-1", 0, "Harbour"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "Scene operation id already belongs to a different request");

  auto second = save(input("op-2", 1));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->revision, 2u);
  // The head is now at 2, so "op-3", which expects 1, is stale. Each case breaks one rule and uses
  // a fresh operation id, so none can be answered as a replay.
  const struct {
    SaveSceneAssetInput in;
    const char* error;
  } cases[] = {
      {input("op-3", 1), "Scene asset revision conflict"},
      {[&] {
         auto in = input("op-4", 0);
         in.asset_id = "other";
         in.representations = {image("x")};
         // This asset has no head yet, so any expectation other than 0 is a conflict.
         in.expected_revision = 1;
         return in;
       }(),
       "Scene asset revision conflict"},
      {[&] {
         auto in = input("op-5", 2);
         // "front" was saved as an image in both earlier revisions, so reusing the id for a
         // panorama is refused.
         in.representations = {image("front", "panorama")};
         in.representations[0].width = 64;
         in.representations[0].height = 32;
         return in;
       }(),
       "Scene representation kind requires a new id"},
      {[&] {
         auto in = input("op-6", 2);
         in.project_id = "elsewhere";
         return in;
       }(),
       "Scene asset project mismatch"},
  };
  for (const auto& c : cases) {
    auto got = save(c.in);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // None of the refused saves added a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_scene_asset_revisions"), 2);
}

TEST_F(SceneAssetStoreTest, ArchivesOnceAndFreezesTheAsset) {
  ASSERT_TRUE(save(input("op-1", 0)));
  ASSERT_TRUE(archive_scene_asset_revision(db_, project_, "harbour", 1));
  const auto first = count("SELECT LENGTH(archived_at) FROM project_scene_assets");
  // Archiving the same revision again succeeds and is not treated as a conflict.
  ASSERT_TRUE(archive_scene_asset_revision(db_, project_, "harbour", 1));
  EXPECT_EQ(count("SELECT LENGTH(archived_at) FROM project_scene_assets"), first);
  auto old = archive_scene_asset_revision(db_, project_, "harbour", 2);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "Scene archive revision conflict or owner mismatch");
  // The expected revision is correct here, so the refusal can only come from the archive.
  auto frozen = save(input("op-2", 1));
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().text(), "Scene asset is archived");
}

TEST_F(SceneAssetStoreTest, AChangedManifestFailsEveryLaterReadAndSave) {
  ASSERT_TRUE(save(input("op-1", 0)));
  // One trailing space leaves the JSON readable but changes its bytes, so only the digest check
  // can notice it.
  std::ofstream(revisions() / "1" / "manifest.json", std::ios::app) << " ";
  auto read = load_scene_manifest_v1(db_, project_, project_dir_, "harbour", 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Scene manifest digest mismatch");
  // The next save fails as well, because the check on representation kinds loads every earlier
  // manifest.
  auto next = save(input("op-2", 1));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "Scene manifest digest mismatch");
}

TEST_F(SceneAssetStoreTest, LeftoversAreRemovedOnlyWhenTheirMarkerProvesThem) {
  // A published folder without rows, as a save killed after its rename leaves it.
  const auto in = input("op-1", 0);
  auto first = save(in);
  ASSERT_TRUE(first);
  // Revision rows go first because they refer to the head rows. The folder stays on disk, as after
  // a save stopped before its commit.
  ASSERT_TRUE(
      db_.exec("DELETE FROM project_scene_asset_revisions; DELETE FROM project_scene_assets"));
  // "op-9" wants revision 1 too, but the folder there carries the marker of "op-1", so it may not
  // remove it.
  auto other = save(input("op-9", 0));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Scene staging ownership or operation mismatch");
  // The operation that left the folder can clear it and publish revision 1 again.
  auto retried = save(in);
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->revision, 1u);

  // A staging folder a save left before its marker was written is its own leftover.
  ASSERT_TRUE(
      db_.exec("DELETE FROM project_scene_asset_revisions; DELETE FROM project_scene_assets"));
  // The final folder is removed so that the staging folder is the only leftover the retry meets.
  fs::remove_all(revisions() / "1");
  fs::create_directories(revisions() / ".scene-op-1-1");
  // A manifest cut off mid-write, with no marker beside it.
  std::ofstream(revisions() / ".scene-op-1-1" / "manifest.json") << "{\"schemaVer";
  auto unmarked = save(in);
  ASSERT_TRUE(unmarked) << unmarked.error().text();
  EXPECT_FALSE(fs::exists(revisions() / ".scene-op-1-1"));
  // So is one killed after it made its marker file and before it wrote a byte there.
  ASSERT_TRUE(
      db_.exec("DELETE FROM project_scene_asset_revisions; DELETE FROM project_scene_assets"));
  fs::remove_all(revisions() / "1");
  fs::create_directories(revisions() / ".scene-op-1-1");
  std::ofstream(revisions() / ".scene-op-1-1" / "manifest.json") << "{}";
  std::ofstream(revisions() / ".scene-op-1-1" / kSceneMarkerName) << "";
  auto empty_marker = save(in);
  ASSERT_TRUE(empty_marker) << empty_marker.error().text();
  EXPECT_FALSE(fs::exists(revisions() / ".scene-op-1-1"));

  // One whose marker has content that does not parse proves nothing: it is refused and left
  // exactly as it is.
  ASSERT_TRUE(
      db_.exec("DELETE FROM project_scene_asset_revisions; DELETE FROM project_scene_assets"));
  // Moving the published folder back to its staging name gives a complete leftover, marker
  // included. The steps below then spoil one thing at a time.
  fs::rename(revisions() / "1", revisions() / ".scene-op-1-1");
  const fs::path marker = revisions() / ".scene-op-1-1" / kSceneMarkerName;
  const std::string proof = nuvra::testing::read_file(marker);
  std::ofstream(marker) << "{\"schemaVer";
  auto unproven = save(in);
  ASSERT_FALSE(unproven);
  EXPECT_EQ(unproven.error().text(), "Scene staging has no valid ownership marker");
  EXPECT_EQ(nuvra::testing::read_file(marker), "{\"schemaVer");
  EXPECT_TRUE(fs::exists(revisions() / ".scene-op-1-1" / kSceneManifestName));
  // With the valid marker restored, the extra file is the only reason left for the next refusal.
  std::ofstream(marker) << proof;

  // A staging folder with a stranger inside is left alone.
  std::ofstream(revisions() / ".scene-op-1-1" / "extra.txt") << "x";
  auto crowded = save(in);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().text(), "Scene staging contains unexpected files; recovery refused");
  EXPECT_TRUE(fs::exists(revisions() / ".scene-op-1-1" / "extra.txt"));
}

TEST_F(SceneAssetStoreTest, LinksAndBudgetsOfTheFiles) {
  fs::create_directories(project_dir_ / "Materials");
  fs::create_directories(project_dir_.parent_path() / "outside");
  // The scenes folder is made to lead outside the project, and the save must refuse to follow it.
  fs::create_directory_symlink(project_dir_.parent_path() / "outside",
                               project_dir_ / "Materials" / "Scenes");
  auto linked = save(input("op-1", 0));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "Scene path cannot be a symbolic link");

  const fs::path file = project_dir_ / "budget.bin";
  std::ofstream(file, std::ios::binary) << std::string(100, 'b');
  // The limit is inclusive: 100 bytes fit a budget of 100 and fail one of 99.
  EXPECT_TRUE(read_scene_file_bounded(file, 100));
  auto over = read_scene_file_bounded(file, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Scene file exceeds budget or is not a regular file");

  auto wrong = image();
  // The PNG is 64 pixels wide, so declaring 65 must fail once the image is decoded.
  wrong.width = 65;
  auto staged = stage_scene_resource(project_dir_, wrong);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "Scene image dimensions do not match decoded PNG");
  // The linked save was refused before any row was written, so the load stops at the index lookup.
  auto missing = load_scene_manifest_v1(db_, project_, project_dir_, "harbour", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Scene revision is not indexed in this project");
}

TEST_F(SceneAssetStoreTest, TheCommandRefusesModelsBeforeAnything) {
  // With the app read-only, getting the model message shows that this check runs before the write
  // check.
  set_read_only(true);
  auto in = input("op-1", 0);
  SceneRepresentationV1 m;
  m.kind = "model";
  in.representations.push_back(m);
  auto got = save_scene_asset(in);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "3D scene imports are not available in Faroven");
  auto refused = save_scene_asset(input("op-1", 0));
  ASSERT_FALSE(refused);
  // The refusal names "scene_asset.write" and not the commit step's "scene_asset.save", so the
  // request was stopped before the commit function was reached.
  EXPECT_EQ(refused.error().text(), std::string(storage::kReadOnlyRefusal) + "scene_asset.write");
  set_read_only(false);
  EXPECT_TRUE(save_scene_asset(input("op-1", 0)));
}

// A saver killed anywhere leaves the next save or read working, no partial file under a final
// name and no index row without its folder.
TEST_F(SceneAssetStoreTest, SaversKilledMidSaveLeaveAConsistentStore) {
  // Carries the head's revision from round to round, because each round's request must expect the
  // current one.
  std::uint32_t expected = 0;
  for (int round = 0; round < 30; ++round) {
    const auto in = input("op-" + std::to_string(round), expected);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child opens its own connection, since a SQLite connection must not be used across a
      // fork. It leaves through _exit so that it does not run the parent's test teardown.
      auto c = storage::open_app_database();
      if (!c) ::_exit(2);
      auto r = commit_scene_asset_revision(*c, project_, project_dir_, in);
      ::_exit(r ? 0 : 1);
    }
    // The delay steps from 0 to 3300 microseconds and then starts over, so kills land at different
    // points of the save. Round 13, for example, waits 300.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 12)));
    ::kill(child, SIGKILL);
    // Waiting for the child ensures it is gone, and its lock with it, before the parent saves.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The same request works either way: if the child committed, this returns its receipt; if not,
    // it recovers the leftovers and saves. Each round therefore adds exactly one revision.
    auto next = save(in);
    ASSERT_TRUE(next) << round << ": " << next.error().text();
    expected = next->revision;
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_scene_asset_revisions"), expected);
    for (std::uint32_t r = 1; r <= expected; ++r) {
      // Loading checks the manifest against its indexed digest, so a row without its folder or
      // with a partial file would fail here.
      EXPECT_TRUE(load_scene_manifest_v1(db_, project_, project_dir_, "harbour", r)) << r;
    }
  }
  for (const auto& entry : fs::directory_iterator(revisions())) {
    // rfind from position 0 returns 0 only when the name starts with the prefix, so this fails on
    // any staging folder left behind.
    EXPECT_NE(entry.path().filename().string().rfind(".scene-", 0), 0u) << entry.path();
  }
}

TEST_F(SceneAssetStoreTest, TwoProcessesRepeatingOneSaveGetOneRevision) {
  // Built before the fork so that both processes send an identical request under one operation id.
  const auto in = input("op-shared", 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto c = storage::open_app_database();
    if (!c) ::_exit(2);
    // Both processes repeat the save eight times. One of the sixteen calls creates the revision
    // and the others must return its receipt.
    for (int i = 0; i < 8; ++i) {
      if (!commit_scene_asset_revision(*c, project_, project_dir_, in)) ::_exit(1);
    }
    ::_exit(0);
  }
  std::vector<SceneAssetSaveReceipt> receipts;
  for (int i = 0; i < 8; ++i) {
    auto r = save(in);
    ASSERT_TRUE(r) << r.error().text();
    receipts.push_back(*r);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child exits with 0 only if it opened the database and all its saves succeeded.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const auto& r : receipts) EXPECT_EQ(r, receipts.front());
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_scene_asset_revisions"), 1);
}

}  // namespace
}  // namespace nuvra::domain::design_boards
