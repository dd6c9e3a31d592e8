// Begin, cancel, commit, the revision refresh, versions and restore.
#include "domain/live_artifacts/refresh.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "domain/live_artifacts/versions.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs the refresh protocol, the in-place revision and version restore against real artifact
// folders and a database row, and checks the files, the row and the exact error texts. A typical
// test creates an artifact, opens a refresh with begin, ends it by commit or cancel, then reads
// the folder back. The lock file is the state these operations share: it decides whether a second
// begin, a guarded revision or a restore may go ahead. Tests about expiry install a manual clock
// before they begin, because the lock's times come from the current clock.
class LiveArtifactRefreshTest : public LiveArtifactTest {
 protected:
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one. On failure the caller gets an empty lock and the test runs on with
  // empty ids and paths.
  LiveArtifactRefreshLock begin(const std::string& id) {
    auto lock = prepare_live_artifact_refresh_dirs(id);
    EXPECT_TRUE(lock && *lock) << (lock ? "none" : lock.error().text());
    return lock && *lock ? **lock : LiveArtifactRefreshLock{};
  }
  // Splits the history file into lines without their newlines. The last line must end in a newline
  // too, since nl + 1 is what moves the scan forward.
  std::vector<std::string> history(const LiveArtifactRecord& r) {
    std::vector<std::string> lines;
    std::string text = nuvra::testing::read_file(folder_of(r) / "refreshes.jsonl");
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
};

// Fixes the lock's exact content, the 900 second lifetime and the refusal of a second begin.
TEST_F(LiveArtifactRefreshTest, BeginWritesTheLockAndASecondBeginIsRefused) {
  LiveArtifactRecord r = create("a");
  // The half second shows that fractions survive: ".5" is read here and written back as ".500" in
  // the lock and the row.
  ManualClock clock(parse_rfc3339("2025-03-01T08:00:00.5+00:00").value());
  ScopedClockForTesting at(clock);
  LiveArtifactRefreshLock lock = begin("a");
  EXPECT_EQ(lock.refresh_id, "refresh-" + std::to_string(clock.now().time_since_epoch().count()));
  EXPECT_EQ(lock.acquired_at, "2025-03-01T08:00:00.500+00:00");
  EXPECT_EQ(lock.expires_at, "2025-03-01T08:15:00.500+00:00");
  const fs::path folder = folder_of(r);
  // The whole file is compared, so field order, two-space indent and the final newline are part of
  // what is checked.
  EXPECT_EQ(nuvra::testing::read_file(folder / "refresh.lock.json"),
            "{\n  \"artifactId\": \"a\",\n  \"refreshId\": \"" + lock.refresh_id +
                "\",\n  \"lockPath\": \"" + (folder / "refresh.lock.json").string() +
                "\",\n  \"stagingPath\": \"" + (folder / ".staging" / lock.refresh_id).string() +
                "\",\n  \"acquiredAt\": \"2025-03-01T08:00:00.500+00:00\",\n  \"expiresAt\": "
                "\"2025-03-01T08:15:00.500+00:00\"\n}\n");
  EXPECT_TRUE(fs::is_directory(folder / ".staging" / lock.refresh_id));
  EXPECT_TRUE(fs::is_directory(folder / "refresh-trail"));
  // The query needs no WHERE because this test creates a single artifact.
  EXPECT_EQ(scalar("SELECT refresh_status || ' ' || updated_at FROM live_artifacts"),
            "running 2025-03-01T08:00:00.500+00:00");
  // The clock has not moved, so the first lock is still valid and the second begin fails instead
  // of replacing it.
  auto second = prepare_live_artifact_refresh_dirs("a");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "live artifact refresh is already locked");
  // At the expiry itself the old lock is pruned and a new refresh begins.
  clock.advance(std::chrono::seconds(900));
  EXPECT_NE(begin("a").refresh_id, lock.refresh_id);
  // An unknown id is no error: the Result holds an empty optional.
  EXPECT_FALSE(*prepare_live_artifact_refresh_dirs("none"));
}

// A lock that cannot be read must not block an artifact for good. The three samples fail at
// different depths: text that is not JSON, an object with a wrong type and absent fields, and a
// complete lock whose expiresAt is no timestamp.
TEST_F(LiveArtifactRefreshTest, CorruptLocksArePruned) {
  LiveArtifactRecord r = create("a");
  for (std::string bad :
       {std::string("{oops"), std::string("{\"artifactId\":1}"),
        std::string(R"({"artifactId":"a","refreshId":"r","lockPath":"p",)"
                    R"("stagingPath":"s","acquiredAt":"x","expiresAt":"later"})")}) {
    nuvra::testing::write_file(folder_of(r) / "refresh.lock.json", bad);
    EXPECT_TRUE(prepare_live_artifact_refresh_dirs("a")) << bad;
    // Ends the refresh just begun, so that the next sample does not start with one still open.
    ASSERT_TRUE(cancel_live_artifact_refresh({"a", std::nullopt}));
  }
}

// Follows one commit through the results it leaves: returned record, trail folder, live files,
// history line and refresh state.
TEST_F(LiveArtifactRefreshTest, CommitSnapshotsTheTrailAndRewritesLiveFilesHistoryAndRow) {
  LiveArtifactRecord r = create("a");
  LiveArtifactRefreshLock lock = begin("a");
  // A stray staged file. It must not turn up in the trail, whose names are compared as a full set
  // below.
  nuvra::testing::write_file(fs::path(lock.staging_path) / "leftover.txt", "x");
  LiveArtifactCommitRefreshInput in;
  in.artifact_id = "a";
  in.refresh_id = lock.refresh_id;
  in.data_json = bj::object{{"title", "Fresh"}};
  in.sources_json = bj::array{bj::object{{"type", "manual_input"}}};
  auto committed = commit_live_artifact_refresh(in);
  ASSERT_TRUE(committed && *committed) << (committed ? "none" : committed.error().text());
  const auto& c = **committed;
  EXPECT_EQ(c.artifact.status, "ready");
  EXPECT_EQ(c.artifact.refresh_status, "succeeded");
  EXPECT_EQ(c.artifact.last_refreshed_at, c.committed_at);
  EXPECT_EQ(c.artifact.manifest_summary_json.at("lastRefreshId"), bj::value(lock.refresh_id));
  const fs::path trail = c.trail_path;
  EXPECT_EQ(trail, folder_of(r) / "refresh-trail" / lock.refresh_id);
  // refresh.json is expected in the trail beside the five content files, and leftover.txt is not.
  EXPECT_EQ(nuvra::testing::names_in(trail),
            (std::set<std::string>{"data.json", "manifest.json", "preview.html", "provenance.json",
                                   "refresh.json", "template.html"}));
  // Trail and live manifest must be byte for byte the same, lastRefreshId included, so the id has
  // to be set before the snapshot is written.
  EXPECT_EQ(nuvra::testing::read_file(trail / "manifest.json"),
            nuvra::testing::read_file(folder_of(r) / "manifest.json"));
  // The preview is rendered again from the new data, not carried over from before the commit.
  EXPECT_NE(nuvra::testing::read_file(folder_of(r) / "preview.html").find("<h1>Fresh</h1>"),
            std::string::npos);
  const bj::value manifest = read_json(folder_of(r) / "manifest.json");
  EXPECT_EQ(manifest.at("lastRefreshId"), bj::value(lock.refresh_id));
  EXPECT_EQ(manifest.at("sources").as_array().size(), 1u);
  EXPECT_FALSE(fs::exists(folder_of(r) / "refresh.lock.json"));
  EXPECT_FALSE(fs::exists(fs::path(lock.staging_path)));
  // Fixes the history format: one compact line with its keys in alphabetical order.
  EXPECT_EQ(history(r), (std::vector<std::string>{R"({"artifactId":"a","committedAt":")" +
                                                  c.committed_at + R"(","refreshId":")" +
                                                  lock.refresh_id + R"(","status":"succeeded"})"}));
  EXPECT_EQ(read_json(folder_of(r) / "refresh-state.json").at("refreshId"),
            bj::value(lock.refresh_id));

  // The same refresh again: the lock is gone.
  EXPECT_EQ(commit_live_artifact_refresh(in).error().text(),
            "live artifact refresh lock is missing");
}

// Covers the refusals of a commit: wrong id, expired lock, an id unfit for a path, and an unknown
// artifact.
TEST_F(LiveArtifactRefreshTest, CommitChecksTheLockAndItsExpiry) {
  create("a");
  ManualClock clock(parse_rfc3339("2025-03-01T08:00:00+00:00").value());
  ScopedClockForTesting at(clock);
  LiveArtifactRefreshLock lock = begin("a");
  // The lock is still valid here, so the failure comes from the differing id alone.
  LiveArtifactCommitRefreshInput other{.artifact_id = "a", .refresh_id = "refresh-1"};
  EXPECT_EQ(commit_live_artifact_refresh(other).error().text(),
            "live artifact refresh lock does not match this commit");
  // At exactly 900 seconds the lock counts as expired. The message says missing, not expired,
  // because a stale lock is removed before the commit checks it.
  clock.advance(std::chrono::seconds(900));
  LiveArtifactCommitRefreshInput late{.artifact_id = "a", .refresh_id = lock.refresh_id};
  EXPECT_EQ(commit_live_artifact_refresh(late).error().text(),
            "live artifact refresh lock is missing");
  // The refresh id becomes a folder name under refresh-trail, so a slash is refused. No lock is
  // left by now, so this message also shows that the id is checked before the lock.
  EXPECT_EQ(commit_live_artifact_refresh({.artifact_id = "a", .refresh_id = "x/y"}).error().text(),
            "refreshId contains unsupported path characters");
  EXPECT_FALSE(*commit_live_artifact_refresh({.artifact_id = "nope", .refresh_id = "r"}));
}

// Cancelling is allowed without an open refresh; it then still sets the status and adds a history
// line, with a null id.
TEST_F(LiveArtifactRefreshTest, CancelWritesStateHistoryAndStatusWithOrWithoutALock) {
  LiveArtifactRecord r = create("a");
  auto none = cancel_live_artifact_refresh({"a", std::nullopt});
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE((*none)->staging_removed);
  EXPECT_FALSE((*none)->refresh_id);
  EXPECT_EQ((*none)->artifact.refresh_status, "cancelled");
  LiveArtifactRefreshLock lock = begin("a");
  // A named id must match the lock. The refused call leaves the lock in place, and the count of
  // two history lines further down shows that it recorded nothing.
  auto wrong = cancel_live_artifact_refresh({"a", std::string("refresh-9")});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "live artifact refresh lock does not match cancellation request");
  EXPECT_TRUE(fs::exists(folder_of(r) / "refresh.lock.json"));
  // Without an id the cancel applies to whichever refresh is open and reports its id.
  auto cancelled = cancel_live_artifact_refresh({"a", std::nullopt});
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((*cancelled)->refresh_id, lock.refresh_id);
  EXPECT_TRUE((*cancelled)->staging_removed);
  EXPECT_EQ(read_json(folder_of(r) / "refresh-state.json"),
            (bj::value(bj::object{{"refreshId", lock.refresh_id},
                                  {"status", "cancelled"},
                                  {"updatedAt", (*cancelled)->cancelled_at}})));
  ASSERT_EQ(history(r).size(), 2u);
  // Both searches give the same position only if the first refreshId key is the one holding null,
  // which is the line of the cancel made without a lock.
  EXPECT_EQ(history(r)[0].find("\"refreshId\":null"), history(r)[0].find("\"refreshId\""));
  auto summary = read_live_artifact_refresh_summary(folder_of(r));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->at("recentRefreshes").at(0).at("refreshId"), bj::value(lock.refresh_id));
}

TEST_F(LiveArtifactRefreshTest, RefreshSummaryKeepsTheNewestTwentyLines) {
  LiveArtifactRecord r = create("a");
  std::string text;
  for (int i = 0; i < 25; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  nuvra::testing::write_file(folder_of(r) / "refreshes.jsonl", text);
  auto summary = read_live_artifact_refresh_summary(folder_of(r));
  ASSERT_EQ(summary->at("recentRefreshes").as_array().size(), 20u);
  EXPECT_EQ(summary->at("recentRefreshes").at(0).at("n"), 24);
  // The limit counts raw lines before parsing. The last twenty are now the bad line and 6 to 24,
  // so nineteen entries remain and 5 does not move up to fill the gap.
  nuvra::testing::write_file(folder_of(r) / "refreshes.jsonl", text + "not json\n");
  EXPECT_EQ(
      read_live_artifact_refresh_summary(folder_of(r))->at("recentRefreshes").as_array().size(),
      19u);
}

// A guarded revision needs the template digest and a run id together, an unchanged template and no
// open refresh. Only then is the old content kept as a version and the new content written.
TEST_F(LiveArtifactRefreshTest, RevisionGuardAndPreservedVersion) {
  LiveArtifactRecord r = create("a", "interactive_html_v1");
  const std::string template_text = nuvra::testing::read_file(folder_of(r) / "template.html");
  const std::string digest = sha256_hex_of_bytes(template_text);
  auto refused = [](LiveArtifactUpdateInput in) {
    auto out = refresh_live_artifact_revision(in);
    return out ? std::string("ok") : out.error().text();
  };
  // A digest alone, a digest with a blank run id and a run id alone all give the same precondition
  // error.
  EXPECT_EQ(refused({.artifact_id = "a", .expected_template_sha256 = digest}),
            "artifact_revision_precondition_required");
  EXPECT_EQ(refused({.artifact_id = "a",
                     .expected_template_sha256 = digest,
                     .preserve_before_revision_run_id = std::string("  ")}),
            "artifact_revision_precondition_required");
  EXPECT_EQ(refused({.artifact_id = "a", .preserve_before_revision_run_id = std::string("run-1")}),
            "artifact_revision_precondition_required");
  // The digest is compared as exact text, so the right value in upper case counts as a changed
  // template.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(refused({.artifact_id = "a",
                     .expected_template_sha256 = upper,
                     .preserve_before_revision_run_id = std::string("run-1")}),
            "artifact_revision_source_changed");
  // Digest and run id are both right here; the open lock alone causes the refusal.
  LiveArtifactRefreshLock lock = begin("a");
  EXPECT_EQ(refused({.artifact_id = "a",
                     .expected_template_sha256 = digest,
                     .preserve_before_revision_run_id = std::string("run-1")}),
            "artifact_revision_refresh_in_progress");
  ASSERT_TRUE(cancel_live_artifact_refresh({"a", lock.refresh_id}));

  // The spaces around the run id are trimmed before it is stored, and a blank title counts as not
  // given, so "Report" stays.
  auto revised =
      refresh_live_artifact_revision({.artifact_id = "a",
                                      .expected_template_sha256 = digest,
                                      .preserve_before_revision_run_id = std::string(" run-1 "),
                                      .title = std::string("   "),
                                      .data_json = bj::value(bj::object{{"title", "Next"}})});
  ASSERT_TRUE(revised && *revised) << (revised ? "none" : revised.error().text());
  EXPECT_EQ((*revised)->title, "Report");
  EXPECT_EQ((*revised)->refresh_status, "cancelled");  // kept from before
  const std::string preserved =
      std::string((*revised)->manifest_summary_json.at("preservedVersionId").as_string());
  auto versions = list_live_artifact_versions("a");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ(versions->at(0).version_id, preserved);
  EXPECT_EQ(versions->at(0).label, "Before exact revision");
  EXPECT_EQ(versions->at(0).created_by_run_id, "run-1");
  // The version holds the title from before the revision, so the copy has to be taken before the
  // live files are rewritten.
  EXPECT_EQ(read_json(fs::path(versions->at(0).version_path) / "data.json").at("title"), "Report");
  EXPECT_FALSE(fs::exists(folder_of(r) / "refresh.lock.json"));
}

// react_sandbox_v1 is not among the formats the renderer handles, so the caller's preview is
// stored as given instead of being replaced by a rendered page.
TEST_F(LiveArtifactRefreshTest, RevisionKeepsPreviewOfUnrenderedFormatsAndRefusesBadDocuments) {
  LiveArtifactRecord r = create("a", "react_sandbox_v1");
  auto revised = refresh_live_artifact_revision(
      {.artifact_id = "a", .preview_html = std::string("<p>mine</p>")});
  ASSERT_TRUE(revised && *revised);
  EXPECT_EQ(nuvra::testing::read_file(folder_of(r) / "preview.html"), "<p>mine</p>");
  bj::value manifest = read_json(folder_of(r) / "manifest.json");
  // Replaces the manifest's document object with a string, which the revision must report rather
  // than overwrite.
  manifest.as_object()["document"] = "text";
  nuvra::testing::write_file(folder_of(r) / "manifest.json", json::write(manifest));
  EXPECT_EQ(refresh_live_artifact_revision({.artifact_id = "a"}).error().text(),
            "live artifact document manifest must be an object");
  EXPECT_FALSE(*refresh_live_artifact_revision({.artifact_id = "nope"}));
}

// Takes a version, changes the artifact and restores the version, once with and once without
// saving the current content first.
TEST_F(LiveArtifactRefreshTest, VersionsCopyWhatExistsAndRestoreGoesThroughACommit) {
  LiveArtifactRecord r = create("a");
  auto v1 = create_live_artifact_version({.artifact_id = "a", .label = std::string(" first ")});
  ASSERT_TRUE(v1 && *v1) << (v1 ? "none" : v1.error().text());
  EXPECT_EQ((*v1)->label, "first");
  EXPECT_EQ((*v1)->metadata_json, bj::value(bj::object()));
  EXPECT_EQ(nuvra::testing::names_in((*v1)->version_path),
            (std::set<std::string>{"data.json", "manifest.json", "preview.html", "provenance.json",
                                   "refresh-state.json", "template.html", "version.json"}));
  EXPECT_EQ((*v1)->version_id.substr(0, 8), "version-");
  // No artifact has this id, yet the answer is an error and not an empty result, so the characters
  // are checked before the row is looked up.
  EXPECT_EQ(create_live_artifact_version({.artifact_id = "a/b"}).error().text(),
            "artifactId contains unsupported path characters");
  EXPECT_FALSE(*create_live_artifact_version({.artifact_id = "none"}));

  // Changes the live title so that the restore has something to undo.
  ASSERT_TRUE(refresh_live_artifact_revision(
      {.artifact_id = "a", .data_json = bj::value(bj::object{{"title", "Changed"}})}));
  // save_current_before_restore is left at its default, which saves the changed content as a
  // version of its own first.
  auto restored =
      restore_live_artifact_version({.artifact_id = "a", .version_id = (*v1)->version_id});
  ASSERT_TRUE(restored && *restored) << (restored ? "none" : restored.error().text());
  const LiveArtifactRestoreResult& done = **restored;
  ASSERT_TRUE(done.saved_current_version);
  EXPECT_EQ(done.saved_current_version->label, "Before restoring first");
  EXPECT_EQ(done.saved_current_version->metadata_json,
            bj::value(bj::object{{"restoreTargetVersionId", (*v1)->version_id},
                                 {"source", "restore_protection"}}));
  EXPECT_EQ(read_json(folder_of(r) / "data.json").at("title"), "Report");
  EXPECT_EQ(read_json(fs::path(done.trail_path) / "restore.json").at("operation"),
            "restoreVersion");
  EXPECT_EQ(done.artifact.refresh_status, "succeeded");
  EXPECT_EQ(list_live_artifact_versions("a")->size(), 2u);

  auto plain = restore_live_artifact_version(
      {.artifact_id = "a", .version_id = (*v1)->version_id, .save_current_before_restore = false});
  ASSERT_TRUE(plain && *plain);
  EXPECT_FALSE((*plain)->saved_current_version);
  EXPECT_FALSE(*restore_live_artifact_version({.artifact_id = "a", .version_id = "version-x"}));
  // The row remains while its folder is gone. That is an error naming the path, unlike the unknown
  // version id above, which gives an empty result.
  fs::remove_all((*v1)->version_path);
  EXPECT_EQ(restore_live_artifact_version({.artifact_id = "a", .version_id = (*v1)->version_id})
                .error()
                .text(),
            "live artifact version directory is missing: " + (*v1)->version_path);
}

// A failed restore must release its own lock but keep the version it saved beforehand.
TEST_F(LiveArtifactRefreshTest, ARestoreThatCannotCommitLeavesNoLockAndKeepsTheProtectionVersion) {
  LiveArtifactRecord r = create("a");
  auto v1 = create_live_artifact_version({.artifact_id = "a"});
  ASSERT_TRUE(v1 && *v1);
  bj::value manifest = read_json(fs::path((*v1)->version_path) / "manifest.json");
  // The stored manifest gets a status the commit rejects, so the failure comes after the restore
  // has begun its refresh.
  manifest.as_object()["status"] = "bogus";
  nuvra::testing::write_file(fs::path((*v1)->version_path) / "manifest.json",
                             json::write(manifest));
  auto failed =
      restore_live_artifact_version({.artifact_id = "a", .version_id = (*v1)->version_id});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Unsupported live artifact status: bogus");
  EXPECT_FALSE(fs::exists(folder_of(r) / "refresh.lock.json"));
  // The first version and the one saved before the failed restore.
  EXPECT_EQ(list_live_artifact_versions("a")->size(), 2u);
  // The row still says running, since the begin set it and the commit failed before rewriting it.
  // The begin below succeeds all the same: the lock file decides, not this column.
  EXPECT_EQ(scalar("SELECT refresh_status FROM live_artifacts"), "running");
  // A restore while another refresh holds the lock is refused after its protection version.
  LiveArtifactRefreshLock lock = begin("a");
  EXPECT_EQ(restore_live_artifact_version({.artifact_id = "a", .version_id = (*v1)->version_id})
                .error()
                .text(),
            "live artifact refresh is already locked");
  EXPECT_EQ(list_live_artifact_versions("a")->size(), 3u);
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
