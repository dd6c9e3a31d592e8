// Workspace state, reconcile, the trail clean-up, the quality report, the index, the doctor
// and share packages.
#include "domain/live_artifacts/maintenance.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/share.h"
#include "domain/live_artifacts/versions.h"
#include "domain/live_artifacts/workspace_state.h"
#include "utils/json_writer.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs the maintenance, workspace-state, refresh and share functions against real artifact folders
// and database rows. A test creates artifacts through the fixture, then edits files or rows behind
// the library's back, calls one function and checks both the returned report and what is left on
// disk. Many calls return a Result around an optional, so the checks test two levels: the outer
// one for failure, the inner one for an unknown artifact. Exact strings are compared where error
// texts, JSON layout or archive contents matter to callers.
class LiveArtifactMaintenanceTest : public LiveArtifactTest {};

TEST_F(LiveArtifactMaintenanceTest, WorkspaceStateDefaultsUpdatesAndHistoryBound) {
  LiveArtifactRecord r = create("a", "interactive_html_v1");
  auto fresh = get_live_artifact_workspace_state("a");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->local_state_json, bj::value(bj::object()));
  EXPECT_EQ((*fresh)->pinned_panels_json, bj::value(bj::array()));
  // Reading gives defaults without creating the file; only a write puts it on disk.
  EXPECT_FALSE(fs::exists(folder_of(r) / "workspace-state.json"));
  // A well-formed but unknown id gives an empty optional, whereas the id with a slash in the next
  // check is an error from identifier validation.
  EXPECT_FALSE(*get_live_artifact_workspace_state("none"));
  EXPECT_EQ(get_live_artifact_workspace_state("a/b").error().text(),
            "artifactId contains unsupported path characters");

  // Seeds the file with a key the state model does not define, to show that updates carry unknown
  // keys along instead of rewriting the file from known members.
  nuvra::testing::write_file(folder_of(r) / "workspace-state.json", "{\"theme\":\"dark\"}");
  // One more than the history bound of 100: n runs from 0 to 100, the entry with n = 0 drops out,
  // and n = 1 becomes the front.
  for (int i = 0; i < 101; ++i) {
    auto updated = update_live_artifact_workspace_state(
        {.artifact_id = "a", .interaction_json = bj::value(bj::object{{"n", i}})});
    ASSERT_TRUE(updated && *updated) << (updated ? "" : updated.error().text());
  }
  const bj::value doc = read_json(folder_of(r) / "workspace-state.json");
  EXPECT_EQ(doc.at("theme"), "dark");
  const auto& history = doc.at("interactionHistoryJson").as_array();
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().at("n"), 1);
  // The test sent no recordedAt, so the update must have added it to the object.
  EXPECT_TRUE(history.back().as_object().contains("recordedAt"));
  // An interaction that brings its own recordedAt is accepted, and so is a plain string, which has
  // no place for a timestamp and is stored unchanged.
  ASSERT_TRUE(update_live_artifact_workspace_state(
      {.artifact_id = "a", .interaction_json = bj::value(bj::object{{"recordedAt", "mine"}})}));
  ASSERT_TRUE(update_live_artifact_workspace_state(
      {.artifact_id = "a", .interaction_json = bj::value("plain")}));
  const bj::value after = read_json(folder_of(r) / "workspace-state.json");
  EXPECT_EQ(after.at("interactionHistoryJson").as_array().back(), "plain");

  // Comparing the bytes before and after shows that a refused update writes nothing, not even a
  // reformatted copy.
  const std::string before = nuvra::testing::read_file(folder_of(r) / "workspace-state.json");
  auto refused = update_live_artifact_workspace_state(
      {.artifact_id = "a", .local_state_json = bj::value(bj::object{{"accessToken", "x"}})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "workspaceLocalStateJson contains forbidden data key 'accessToken'");
  EXPECT_EQ(nuvra::testing::read_file(folder_of(r) / "workspace-state.json"), before);

  auto exported = export_live_artifact_workspace_state({"a", std::nullopt});
  ASSERT_TRUE(exported && *exported);
  EXPECT_EQ(fs::path((*exported)->export_path).parent_path(), folder_of(r) / "exports");
  EXPECT_EQ((*exported)->bytes, fs::file_size((*exported)->export_path));
  const std::string text = nuvra::testing::read_file((*exported)->export_path);
  // The 18 characters cover the opening brace, the line break, a two-space indent and the first
  // key, which pins the indented layout with artifactId in front.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"artifactId\": ");
  auto reset = reset_live_artifact_workspace_state("a");
  ASSERT_TRUE(reset && *reset);
  // Unlike an update, a reset drops the unknown keys too.
  EXPECT_FALSE(read_json(folder_of(r) / "workspace-state.json").as_object().contains("theme"));
}

// Each update reads the file, appends and writes it back. Without a lock around those steps, two
// threads could start from the same history and one interaction would be lost.
TEST_F(LiveArtifactMaintenanceTest, ConcurrentUpdatesKeepEveryInteraction) {
  create("a", "interactive_html_v1");
  std::vector<std::thread> threads;
  // Sixteen stays well under the bound of 100, so a smaller history can only mean a lost update,
  // not trimming.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i] {
      auto r = update_live_artifact_workspace_state(
          {.artifact_id = "a", .interaction_json = bj::value(bj::object{{"n", i}})});
      EXPECT_TRUE(r) << r.error().text();
    });
  }
  // All writers must finish before the state is read, and a joinable std::thread that is destroyed
  // ends the program.
  for (auto& t : threads) t.join();
  auto state = get_live_artifact_workspace_state("a");
  EXPECT_EQ((*state)->interaction_history_json.as_array().size(), 16u);
}

TEST_F(LiveArtifactMaintenanceTest, BridgeEventsKeepTheNewestFifty) {
  LiveArtifactRecord r = create("a");
  // With the provenance file gone, the first event has to create it again rather than fail.
  std::filesystem::remove(folder_of(r) / "provenance.json");
  // 51 events against a bound of 50: eventId 0 falls out and eventId 1 is the oldest one kept.
  for (int i = 0; i < 51; ++i) {
    auto recorded = record_live_artifact_bridge_event(
        r, bj::object{{"eventId", i}, {"type", "capability.invoke"}});
    ASSERT_TRUE(recorded && *recorded) << (recorded ? "" : recorded.error().text());
  }
  const bj::value provenance = read_json(folder_of(r) / "provenance.json");
  const auto& events = provenance.at("capabilityBridgeEvents").as_array();
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(events.front().at("eventId"), 1);
  // The manifest metadata holds its own copy of the events, and it must be trimmed to the same
  // bound as the provenance file.
  EXPECT_EQ(read_json(folder_of(r) / "manifest.json")
                .at("metadata")
                .at("capabilityBridgeEvents")
                .as_array()
                .size(),
            50u);
}

TEST_F(LiveArtifactMaintenanceTest, ReconcileMarksMissingManifestsAndIndexesFolders) {
  LiveArtifactRecord lost = create("lost");
  LiveArtifactRecord orphan = create("orphan");
  LiveArtifactRecord kept = create("kept");
  // Sets up the two opposite disagreements: "lost" keeps its row but has no manifest, and "orphan"
  // keeps its manifest but has no row.
  fs::remove(folder_of(lost) / "manifest.json");
  exec("DELETE FROM live_artifacts WHERE artifact_id = 'orphan'");
  // A folder whose manifest names another project is refused.
  const fs::path stray = folder_of(kept).parent_path() / "stray";
  fs::create_directories(stray);
  bj::value m = read_json(folder_of(kept) / "manifest.json");
  m.as_object()["projectId"] = "elsewhere";
  nuvra::testing::write_file(stray / "manifest.json", json::write(m));
  fs::create_directories(folder_of(kept).parent_path() / "no-manifest");

  auto report = reconcile_live_artifacts(std::nullopt);
  ASSERT_TRUE(report) << report.error().text();
  // The rows of "lost" and "kept"; the row of "orphan" was deleted above and comes back only
  // through the folder scan.
  EXPECT_EQ(report->scanned_rows, 2u);
  EXPECT_EQ(report->marked_missing_files, 1u);
  EXPECT_EQ(report->indexed_from_files, 1u);
  // lost, orphan, kept, stray and no-manifest: folders count as scanned even if nothing can be
  // indexed from them.
  EXPECT_EQ(report->scanned_dirs, 5u);
  // One error is the project mismatch and one a manifest that cannot be read, although both "lost"
  // and "no-manifest" lack a manifest.
  ASSERT_EQ(report->errors.size(), 2u);
  std::vector<std::string> errors = report->errors;
  // Sorting makes the two checks independent of the order in which the folders were visited.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors[0], "live artifact stray projectId does not match its project directory");
  // rfind with position 0 tests for a prefix, which leaves the path and the system's error text
  // out of the comparison.
  EXPECT_EQ(errors[1].rfind("read live artifact manifest failed: ", 0), 0u);
  // The row of a lost artifact is kept and marked, not deleted.
  EXPECT_EQ(
      scalar(
          "SELECT status || ' ' || refresh_status FROM live_artifacts WHERE artifact_id = 'lost'"),
      "failed blocked");
  EXPECT_EQ(
      scalar("SELECT manifest_summary_json FROM live_artifacts WHERE artifact_id = 'lost'"),
      R"({"error":{"code":"local_file_missing","message":"Live artifact manifest is missing on disk."},"refreshStatus":"blocked","status":"failed"})");
  // In SQL, joining text with NULL gives NULL, so COALESCE is needed to see the title of an
  // artifact without a project.
  EXPECT_EQ(scalar("SELECT COALESCE(project_id, 'none') || ' ' || title FROM live_artifacts WHERE "
                   "artifact_id = 'orphan'"),
            "none Report");
  // A second pass finds the orphan already indexed, which shows that the repair was stored and is
  // not repeated.
  auto again = reconcile_live_artifacts(std::string("local"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->indexed_from_files, 0u);
  // A blank id is an error, while an absent one, as in the first call, is accepted.
  EXPECT_EQ(reconcile_live_artifacts(std::string(" ")).error().text(),
            "workspaceId cannot be empty");
}

TEST_F(LiveArtifactMaintenanceTest, TrailCleanUpByCountAgeAndSize) {
  LiveArtifactRecord r = create("a");
  const fs::path trail = folder_of(r) / "refresh-trail";
  // Builds one trail entry: refresh.json supplies the age through committedAt, and the blob
  // supplies the size.
  auto entry = [&](std::string name, std::string committed_at, std::size_t bytes) {
    nuvra::testing::write_file(trail / name / "refresh.json",
                               "{\"committedAt\":\"" + committed_at + "\"}");
    nuvra::testing::write_file(trail / name / "blob", std::string(bytes, 'x'));
  };
  // Entries just under 1 MiB each, so that the newest alone fits the smallest size bound.
  const std::size_t almost = (1 << 20) - 100;
  entry("e1", live_artifact_timestamp(now() - std::chrono::minutes(3)), almost);
  entry("e2", live_artifact_timestamp(now() - std::chrono::minutes(2)), almost);
  entry("e3", live_artifact_timestamp(now() - std::chrono::minutes(1)), almost);
  // Only 10 bytes, so its size hardly matters; its age is what singles it out.
  entry("old", live_artifact_timestamp(now() - std::chrono::hours(24 * 40)), 10);
  // A plain file among the entry folders is neither scanned, as the count of 4 shows, nor removed.
  nuvra::testing::write_file(trail / "plain-file", "x");
  // keep_latest = 5 exceeds the four entries, so the count limit removes nothing and only age and
  // size act. A max_bytes of 1 behaves as 1 MiB, or e3 would not survive.
  auto dry = gc_live_artifact_refresh_trail({.keep_latest = 5, .max_bytes = 1, .dry_run = true});
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_EQ(dry->scanned_refreshes, 4u);
  EXPECT_EQ(dry->removed_refreshes, 3u);  // the 40-day-old one, then the two oldest to fit 1 MiB
  EXPECT_TRUE(fs::exists(trail / "e1"));
  auto real = gc_live_artifact_refresh_trail({.keep_latest = 5, .max_bytes = 1});
  ASSERT_TRUE(real);
  // A dry run is useful only if it predicts the real one, so entry and byte counts must agree.
  EXPECT_EQ(real->removed_refreshes, dry->removed_refreshes);
  EXPECT_EQ(real->reclaimed_bytes, dry->reclaimed_bytes);
  EXPECT_EQ(nuvra::testing::names_in(trail), (std::set<std::string>{"e3", "plain-file"}));
  // Only e3 is left by now, and a keep_latest of 0 still does not remove the last entry.
  auto one = gc_live_artifact_refresh_trail({.keep_latest = 0});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->removed_refreshes, 0u);
}

TEST_F(LiveArtifactMaintenanceTest, QualityReportRatesAndAlerts) {
  LiveArtifactRecord r = create("a");
  std::string lines;
  // These lines have no committedAt, yet all 18 are counted, so a missing date does not put a
  // refresh outside the window.
  for (int i = 0; i < 18; ++i)
    lines += R"({"status":"succeeded"})"
             "\n";
  // The failed line has no date, and the blocked one dates from 2000, far outside the window,
  // which is why refresh_blocked stays 0 below.
  lines += R"({"status":"failed"})"
           "\n"
           R"({"status":"blocked","committedAt":"2000-01-01T00:00:00Z"})"
           "\n";
  // Adds an unreadable date, JSON that is not an object, and text that is not JSON; none of them
  // may make the report fail.
  lines += R"({"status":"cancelled","committedAt":"nonsense"})"
           "\n5\nnot json\n";
  nuvra::testing::write_file(folder_of(r) / "refreshes.jsonl", lines);
  auto report = build_live_artifact_quality_report({});
  ASSERT_TRUE(report) << report.error().text();
  // 18 + 1 + 1 + 3 = 23 lines were written and 21 are counted: the old blocked line and one other
  // are left out.
  EXPECT_EQ(report->refresh_total, 21u);
  EXPECT_EQ(report->refresh_succeeded, 18u);
  EXPECT_EQ(report->refresh_blocked, 0u);
  // 18 successes out of 21 are about 86 percent, low enough to raise the alert checked next.
  EXPECT_FALSE(report->ok);
  EXPECT_EQ(report->alerts.at(0).at("code"), "refresh_slo_breach");
  EXPECT_EQ(report->preview_open_success_rate, 1.0);
  EXPECT_EQ(build_live_artifact_quality_report({.window_days = 0})->window_days, 1);
  EXPECT_EQ(to_json_value(*report).at("sloJson").at("windowDays"), 7);

  auto index = build_live_artifact_workspace_index({});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->total, 1u);
  // Changes the row directly, so the same artifact must show up in both counters.
  exec("UPDATE live_artifacts SET status = 'stale', refresh_status = 'failed'");
  // A filter of spaces is treated as no filter; the artifact is still found and project_id comes
  // back empty.
  index = build_live_artifact_workspace_index({.project_id = std::string("  ")});
  EXPECT_EQ(index->stale_count, 1u);
  EXPECT_EQ(index->failed_refresh_count, 1u);
  EXPECT_FALSE(index->project_id);
}

TEST_F(LiveArtifactMaintenanceTest, DoctorFindsMissingFilesAndCountsSources) {
  LiveArtifactRecord r = create("a");
  auto version = create_live_artifact_version({.artifact_id = "a"});
  ASSERT_TRUE(version && *version);
  // Removes one file from the live folder and one from the saved version, since the doctor has to
  // look in both places.
  fs::remove(folder_of(r) / "provenance.json");
  fs::remove(fs::path((*version)->version_path) / "template.html");
  // The byte 0xFF does not occur in UTF-8, so this file is present but not readable as text, and
  // is counted apart from missing ones.
  nuvra::testing::write_file(fs::path((*version)->version_path) / "data.json", "\xff\xfe");
  bj::value manifest = read_json(folder_of(r) / "manifest.json");
  // Mixes upper and lower case permissions, the two key spellings "type" and "sourceType", a
  // source that is not an object, and a sending capability that claims read_auto.
  manifest.as_object()["sources"] =
      bj::array{bj::object{{"type", "connection_route"}, {"refreshPermission", "READ_AUTO"}},
                bj::object{{"sourceType", "local_file"}}, 7,
                bj::object{{"refreshPermission", "read_auto"}, {"capabilityId", "message.send"}}};
  nuvra::testing::write_file(folder_of(r) / "manifest.json", json::write(manifest));
  auto report = run_live_artifact_doctor({});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(report->ok);
  // The version's entry differs from the live folder's by scope and versionId. The expected text
  // inserts paths as they are, so it relies on them needing no JSON escapes.
  EXPECT_EQ(json::write(report->missing_files),
            R"([{"artifactId":"a","file":"provenance","path":")" +
                (folder_of(r) / "provenance.json").string() +
                R"("},{"artifactId":"a","file":"template.html","path":")" +
                (fs::path((*version)->version_path) / "template.html").string() +
                R"(","scope":"version","versionId":")" + (*version)->version_id + R"("}])");
  // All four sources count, even the bare 7. Both spellings of read_auto are recognised, and 2 + 3
  // exceeds 4, so a source can be read-auto and blocked at once.
  EXPECT_EQ(
      json::write(report->connector_permission_summary),
      R"({"blockedSources":3,"connectionRouteSources":1,"readAutoSources":2,"totalSources":4,"writeLikeSources":1})");
  EXPECT_EQ(
      json::write(report->version_summary),
      R"({"missingVersionDirs":0,"missingVersionFiles":1,"totalVersions":1,"unreadableVersionFiles":1})");
  // A workspace without artifacts has nothing wrong with it, so ok keeps its initial true.
  EXPECT_TRUE(run_live_artifact_doctor({.workspace_id = std::string("empty")})->ok);
}

TEST_F(LiveArtifactMaintenanceTest, SharePackagesAreRedactedAndReplaceTheOldOneWhole) {
  LiveArtifactRecord r = create("a");
  // Puts a home-directory path into the data, which must not reach a shared package in either mode
  // tested below.
  ASSERT_TRUE(refresh_live_artifact_revision(
      {.artifact_id = "a",
       .data_json = bj::value(bj::object{{"note", "/home/me/secret.txt"}, {"n", 1}})}));
  // The export must cope without a preview; the file list below simply has none.
  fs::remove(folder_of(r) / "preview.html");
  auto shared = export_live_artifact_share({.artifact_id = "a"});
  ASSERT_TRUE(shared && *shared) << (shared ? "" : shared.error().text());
  EXPECT_EQ((*shared)->export_path, (folder_of(r) / "exports" / "a-share.zip").string());
  EXPECT_EQ((*shared)->files,
            (std::vector<std::string>{"README.md", "manifest.redacted.json", "data.redacted.json",
                                      "provenance.summary.json", "refresh-summary.json",
                                      "version-summary.json", "share-manifest.json"}));
  const auto entries = read_zip_entries((*shared)->export_path);
  ASSERT_EQ(entries.size(), 7u);
  // By default the whole data document is replaced by a reason, not filtered value by value.
  EXPECT_EQ(entries.at("data.redacted.json"),
            "{\n  \"reason\": \"data redaction was requested for share export\",\n  \"redacted\": "
            "true\n}");
  EXPECT_EQ(entries.at("README.md").rfind("# Report\n\nThis package contains", 0), 0u);
  const auto redactions = (*shared)->redactions;
  EXPECT_NE(std::find(redactions.begin(), redactions.end(), "manifest.document.templatePath"),
            redactions.end());
  EXPECT_NE(std::find(redactions.begin(), redactions.end(), "data.redacted"), redactions.end());
  const bj::value share_manifest = *json::parse(entries.at("share-manifest.json"));
  // Six, not seven: the share manifest does not list itself.
  EXPECT_EQ(share_manifest.at("files").as_array().size(), 6u);
  EXPECT_EQ(json::parse(entries.at("version-summary.json"))->at("totalVersions"), 0);

  // A blank output path counts as none, so this package replaces the first one at the default
  // location. Turning off data redaction keeps the data but still masks local paths within it.
  auto unredacted = export_live_artifact_share({.artifact_id = "a",
                                                .output_path = std::string("   "),
                                                .redact_data = false,
                                                .include_provenance = false});
  ASSERT_TRUE(unredacted && *unredacted);
  const auto plain = read_zip_entries((*unredacted)->export_path);
  EXPECT_EQ(json::parse(plain.at("data.redacted.json"))->at("note"), "[redacted-path]");
  EXPECT_FALSE(plain.contains("provenance.summary.json"));

  // A notes file that cannot be read fails the export after entries were written; the
  // earlier package stays whole and no temporary file is left.
  const std::string before = nuvra::testing::read_file((*unredacted)->export_path);
  // A directory with the name of the notes file makes the read fail without relying on file
  // permissions, which would not stop a privileged user.
  fs::create_directories(folder_of(r) / "source-notes.md");
  auto failed = export_live_artifact_share({.artifact_id = "a"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("read live artifact share derivative ", 0), 0u);
  EXPECT_EQ(nuvra::testing::read_file((*unredacted)->export_path), before);
  EXPECT_EQ(nuvra::testing::names_in(folder_of(r) / "exports"),
            (std::set<std::string>{"a-share.zip"}));
  // An unknown artifact is an empty optional, not an error.
  EXPECT_FALSE(*export_live_artifact_share({.artifact_id = "none"}));
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
