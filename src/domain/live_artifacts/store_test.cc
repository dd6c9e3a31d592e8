// Create, list, pin, archive and the mutation lock, over a real app.db and folders.
#include "domain/live_artifacts/store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/project_workspace.h"
#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/json_writer.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs the live artifact store against a real database and folders, comparing the returned record
// with its row and with the files on disk. A test usually creates an artifact through the store or
// the fixture's helper, performs one operation, then reads the result back with SQL or from the
// folder. Expected refusals are checked by their exact text or its prefix. Outcomes come in two
// layers: a failed result carries an error, while a successful result holding an empty optional
// means the artifact id is unknown, so tests check both layers before reading a record.
class LiveArtifactStoreTest : public LiveArtifactTest {};

// With no id, workspace or project given, the store fills in a "live-" id, the workspace "local"
// and no project, and trims the padded title to "Sales".
TEST_F(LiveArtifactStoreTest, CreateWritesTheFolderAndOneRowWithOneTimestamp) {
  LiveArtifactCreateInput input;
  input.kind = "live_table";
  input.title = "  Sales  ";
  input.origin = LiveArtifactOrigin{"dev-1", std::nullopt};
  auto created = create_live_artifact(input);
  ASSERT_TRUE(created) << created.error().text();
  const LiveArtifactRecord& r = *created;
  EXPECT_EQ(r.artifact_id.substr(0, 5), "live-");
  EXPECT_EQ(r.workspace_id, "local");
  EXPECT_FALSE(r.project_id);
  EXPECT_EQ(r.title, "Sales");
  EXPECT_EQ(r.created_at, r.updated_at);
  // The text is compared whole, so key order counts too. The unset device label must appear as
  // null and not be left out.
  EXPECT_EQ(
      json::write(r.manifest_summary_json),
      R"({"actions":{"download":true,"preview":true,"refresh":true,"reuse":true,"reveal":true},)"
      R"("documentFormat":"html_template_v1","kind":"live_table","origin":{"deviceId":"dev-1",)"
      R"("deviceLabel":null},"refreshStatus":"idle","status":"ready","title":"Sales"})");
  // The row must hold the same bytes as the returned summary, not merely equal JSON.
  EXPECT_EQ(scalar("SELECT manifest_summary_json FROM live_artifacts"),
            json::write(r.manifest_summary_json));

  const fs::path folder = folder_of(r);
  EXPECT_EQ(folder.parent_path().filename(), "live");
  EXPECT_EQ(folder.parent_path().parent_path().filename(), ".nuvra");
  // Comparing whole sets means that an extra or leftover file fails the test as well as a missing
  // one.
  EXPECT_EQ(nuvra::testing::names_in(folder),
            (std::set<std::string>{"data.json", "manifest.json", "preview.html", "provenance.json",
                                   "refresh-state.json", "template.html", "visible-files.json"}));
  const bj::value manifest = read_json(folder / "manifest.json");
  EXPECT_EQ(manifest.at("document").at("format"), "html_template_v1");
  EXPECT_EQ(manifest.at("createdAt"), bj::value(r.created_at));
  EXPECT_EQ(manifest.at("projectId"), nullptr);
  EXPECT_EQ(read_json(folder / "refresh-state.json"),
            (bj::value(bj::object{{"status", "idle"}, {"updatedAt", r.created_at}})));
  // The input carried no data, so the stored data is an object made from the trimmed title alone.
  EXPECT_EQ(read_json(folder / "data.json"), (bj::value(bj::object{{"title", "Sales"}})));
  const std::string preview = nuvra::testing::read_file(folder / "preview.html");
  EXPECT_NE(preview.find("<h1>Sales</h1>"), std::string::npos);
  // Manifest keys ascend, and each JSON file ends with one line feed.
  const std::string text = nuvra::testing::read_file(folder / "manifest.json");
  // Fifteen characters are one brace, one line feed, two spaces, nine for the quoted key, a colon
  // and a space. This fixes both the two-space indent and the first key.
  EXPECT_EQ(text.substr(0, 15), "{\n  \"actions\": ");
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

// The inputs go wrong in one way at a time, so the exact message shows which check stopped the
// creation.
TEST_F(LiveArtifactStoreTest, CreateRefusesBeforeWritingAnything) {
  // The two markdown cases differ by case alone: "Markdown" is an unknown format, while "markdown"
  // is recognised and then refused for having no text.
  const std::pair<LiveArtifactCreateInput, std::string> cases[] = {
      {{.workspace_id = std::string(""), .kind = "live_table", .title = "T"},
       "workspaceId cannot be empty"},
      {{.kind = "live_table", .title = "   "}, "live artifact title cannot be empty"},
      {{.kind = "table", .title = "T"}, "Unsupported live artifact kind: table"},
      {{.kind = "live_table", .title = "T", .document_format = std::string("Markdown")},
       "Unsupported live artifact document format: Markdown"},
      {{.kind = "live_table", .title = "T", .document_format = std::string("markdown")},
       "Markdown Live Artifact data is missing markdown text"},
      {{.kind = "live_table", .title = "T", .data_json = bj::value(bj::object{{"token", 1}})},
       "dataJson contains forbidden data key 'token'"},
      {{.kind = "live_table", .title = "T", .template_html = std::string("<script>")},
       "html_template_v1 contains forbidden markup fragment: <script"},
  };
  for (const auto& [input, message] : cases) {
    auto r = create_live_artifact(input);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().text(), message);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM live_artifacts"), "0");
  // The lock folder must not exist either, which shows that these refusals come before the
  // mutation lock is taken.
  EXPECT_FALSE(fs::exists(storage_plane::state_dir() / "artifact-mutations"));
}

TEST_F(LiveArtifactStoreTest, ATakenIdIsRefusedAndTheFirstFolderUntouched) {
  LiveArtifactRecord first = create("same");
  const std::string before = nuvra::testing::read_file(folder_of(first) / "manifest.json");
  // Kind and title differ from the first artifact, so any overwrite would change the manifest text
  // compared below.
  LiveArtifactCreateInput again{
      .artifact_id = std::string("same"), .kind = "live_dashboard", .title = "Other"};
  auto r = create_live_artifact(again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "live artifact already exists");
  EXPECT_EQ(nuvra::testing::read_file(folder_of(first) / "manifest.json"), before);
}

// One process is tested first, then two. The lock belongs to one artifact id, and a second attempt
// fails at once instead of waiting.
TEST_F(LiveArtifactStoreTest, TheMutationLockIsNotReEntrantAndExcludesOtherProcesses) {
  create("held");
  auto lock = lock_artifact_mutations("held");
  ASSERT_TRUE(lock);
  auto second = lock_artifact_mutations("held");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "artifact_mutation_busy");
  // Archiving takes the same lock itself, so code already holding it for this id cannot call the
  // archive function.
  EXPECT_EQ(archive_live_artifact("held").error().text(), "artifact_mutation_busy");
  EXPECT_TRUE(lock_artifact_mutations("other"));
  // Must come before the fork, otherwise the child could not take the lock and would report 'n'.
  lock->release();
  // Held by a child process: refused here at once, free again when the child ends.
  int go[2];
  // The pipe orders the two processes: the parent goes on only when the child has said whether it
  // holds the lock.
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto held = lock_artifact_mutations("held");
    // The child reports by one byte and leaves through _exit, so it never runs the parent's
    // remaining test code or its teardown.
    char c = held ? 'y' : 'n';
    (void)!::write(go[1], &c, 1);
    ::sleep(2);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child's byte arrives. The child then sleeps two seconds, which is the time
  // the busy check below has to run in.
  ASSERT_EQ(::read(go[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(lock_artifact_mutations("held").error().text(), "artifact_mutation_busy");
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child ran no destructors, so the lock was freed by the end of its process. Waiting for the
  // child first makes that certain here.
  EXPECT_TRUE(lock_artifact_mutations("held"));
  ::close(go[0]);
  ::close(go[1]);
}

// Leaves three artifacts: a0 is a document, a1 an archived document and a2 a table. The filters
// below are read against this set.
TEST_F(LiveArtifactStoreTest, ListFiltersLimitsAndTitleSearch) {
  for (int i = 0; i < 3; ++i)
    create("a" + std::to_string(i), "html_template_v1", i == 2 ? "live_table" : "live_document");
  ASSERT_TRUE(archive_live_artifact("a1"));
  // Gives a0 a display name apart from its own title, so the title searches can be shown to look
  // at display names.
  exec(
      "INSERT INTO artifact_display_names (artifact_id, title, source) VALUES ('a0', 'Quarterly "
      "FIGURES', 'user')");
  // A failed list becomes an empty vector, so a comparison with named ids fails instead of reading
  // a missing value.
  auto ids = [](const Result<std::vector<LiveArtifactRecord>>& list) {
    std::vector<std::string> out;
    if (list)
      for (const auto& r : *list) out.push_back(r.artifact_id);
    return out;
  };
  // Archived a1 is left out by default, and the later creation comes first.
  EXPECT_EQ(ids(list_live_artifacts({})), (std::vector<std::string>{"a2", "a0"}));
  EXPECT_EQ(ids(list_live_artifacts({.include_archived = true})).size(), 3u);
  // A limit of zero is raised to one; it means neither "nothing" nor "no limit".
  EXPECT_EQ(ids(list_live_artifacts({.limit = 0})).size(), 1u);
  // The kind filter is trimmed before it is judged, so the padded value still finds a2.
  EXPECT_EQ(ids(list_live_artifacts({.kind = std::string(" live_table ")})),
            (std::vector<std::string>{"a2"}));
  EXPECT_EQ(list_live_artifacts({.kind = std::string("nope")}).error().text(),
            "Unsupported live artifact kind: nope");
  // Lower-case "figures" finds "Quarterly FIGURES", so the search ignores case.
  EXPECT_EQ(ids(list_live_artifacts({.title_query = std::string("figures")})),
            (std::vector<std::string>{"a0"}));
  // A blank query filters nothing and leaves the two unarchived artifacts.
  EXPECT_EQ(ids(list_live_artifacts({.title_query = std::string("  ")})).size(), 2u);
  // Asking for the archived status does not by itself bring archived rows in, as include_archived
  // stays unset.
  EXPECT_TRUE(ids(list_live_artifacts({.status = std::string("archived")})).empty());
  EXPECT_EQ(list_live_artifacts({.workspace_id = std::string(" ")}).error().text(),
            "workspaceId cannot be empty");
  // Listing and applying display titles are separate steps; the second changes the records in
  // place.
  std::vector<LiveArtifactRecord> shown =
      *list_live_artifacts({.title_query = std::string("FIGURES")});
  ASSERT_TRUE(apply_live_artifact_display_titles(shown));
  EXPECT_EQ(shown.at(0).title, "Quarterly FIGURES");
}

// Follows one artifact from the default project to another, back, then to its present place again,
// and last to a blocked target.
TEST_F(LiveArtifactStoreTest, PinMovesTheFolderAndRewritesManifestRowAndVersionPaths) {
  LiveArtifactRecord r = create("pinned");
  auto tenant = company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant);
  auto company_row = company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  ASSERT_TRUE(company_row);
  company::NewProject p{.tenant_id = tenant->tenant_id,
                        .company_id = company_row->id,
                        .workspace_root = (work_root() / "Other").string(),
                        .workspace_mode = "external",
                        .slug = "other",
                        .name = "Other",
                        .status = "active",
                        .created_by = tenant->owner_user_id,
                        .updated_by = tenant->owner_user_id};
  auto project = company::create_project(p);
  ASSERT_TRUE(project) << project.error().text();
  // Only the row is made, not a version folder, because the point is that the stored path follows
  // the artifact.
  exec(
      "INSERT INTO live_artifact_versions (version_id, artifact_id, workspace_id, version_path, "
      "created_at) VALUES ('v1', 'pinned', 'local', '" +
      (folder_of(r) / "versions" / "v1").string() + "', 'x')");

  auto pinned = pin_live_artifact_project({"pinned", project->id});
  ASSERT_TRUE(pinned) << pinned.error().text();
  ASSERT_TRUE(*pinned);
  const fs::path target = work_root() / "Other" / "Artifacts" / ".nuvra" / "live" / "pinned";
  EXPECT_EQ(*(*pinned)->manifest_path, (target / "manifest.json").string());
  EXPECT_EQ((*pinned)->project_id, project->id);
  // The old record still holds the old manifest path, so this looks at the place the folder left.
  EXPECT_FALSE(fs::exists(folder_of(r)));
  const bj::value manifest = read_json(target / "manifest.json");
  EXPECT_EQ(manifest.at("projectId"), bj::value(project->id));
  // The pin's time and the record's update time must be the same value.
  EXPECT_EQ(manifest.at("metadata").at("projectPin").at("updatedAt"),
            bj::value((*pinned)->updated_at));
  EXPECT_EQ(scalar("SELECT version_path FROM live_artifact_versions"),
            (target / "versions" / "v1").string());

  // Back to the default project: no project stored, the pin records null.
  auto back = pin_live_artifact_project({"pinned", std::string("  ")});
  // A blank project id is accepted and means the default project, as an absent one does below.
  ASSERT_TRUE(back && *back);
  EXPECT_FALSE((*back)->project_id);
  EXPECT_EQ(read_json(folder_of(**back) / "manifest.json")
                .at("metadata")
                .at("projectPin")
                .at("projectId"),
            nullptr);
  // Pinning where it already is moves nothing and renews the time.
  auto again = pin_live_artifact_project({"pinned", std::nullopt});
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(folder_of(**again), folder_of(**back));

  // A folder of the same name in the target refuses the pin.
  fs::create_directories(target);
  // The earlier move back emptied this place, so the folder just made is the sole obstacle. Even
  // an empty one blocks the pin.
  auto blocked = pin_live_artifact_project({"pinned", project->id});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(),
            "target live artifact directory already exists: " + target.string());
  // An unknown id is a success with an empty optional, not an error.
  EXPECT_TRUE(*pin_live_artifact_project({"unknown", std::nullopt}) == std::nullopt);
}

TEST_F(LiveArtifactStoreTest, ArchiveKeepsFolderAndWorksWithoutAManifest) {
  LiveArtifactRecord r = create("old");
  auto archived = archive_live_artifact("old");
  ASSERT_TRUE(archived && *archived);
  EXPECT_EQ((*archived)->status, "archived");
  EXPECT_EQ((*archived)->archived_at, (*archived)->updated_at);
  EXPECT_EQ(read_json(folder_of(r) / "manifest.json").at("status"), "archived");
  // With the manifest gone, archiving must still succeed from the row.
  fs::remove(folder_of(r) / "manifest.json");
  auto again = archive_live_artifact("old");
  ASSERT_TRUE(again && *again) << (again ? "" : again.error().text());
  EXPECT_FALSE(*archive_live_artifact("missing"));
}

TEST_F(LiveArtifactStoreTest, ReadOnlyModeRefusesOnlyTheDefaultProjectsCreation) {
  // The mode is read from a file, so writing that file is enough to switch it on for the creation
  // below.
  fs::create_directories(storage::state_system_mode_path().parent_path());
  nuvra::testing::write_file(storage::state_system_mode_path(), "{\"readOnly\":true}");
  auto r = create_live_artifact({.kind = "live_table", .title = "T"});
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // allows detail after the refusal text.
  EXPECT_EQ(r.error().text().rfind(storage::kReadOnlyRefusal, 0), 0u) << r.error().text();
}

TEST_F(LiveArtifactStoreTest, AMediaJobsCreationHoldsItsRecoveryLease) {
  {
    // The inner block closes this connection before the store opens its own.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    const auto until = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Leases are in epoch seconds: mj-1 expires in 600 seconds and mj-2 expired 5 seconds ago.
    // Both belong to w1, so expiry is what tells them apart.
    ASSERT_TRUE(c->exec(fmt::format(
        "INSERT INTO media_jobs (id, capability_id, kind, status, display_state, prompt, "
        "created_at, updated_at, recovery_owner, recovery_lease_expires_at) VALUES "
        "('mj-1', 'image.generate', 'image', 'running', 'running', 'p', 't', 't', 'w1', '{}'), "
        "('mj-2', 'image.generate', 'image', 'running', 'running', 'p', 't', 't', 'w1', '{}')",
        until + 600, until - 5)));
  }
  LiveArtifactCreateInput input;
  input.kind = "live_document";
  input.title = "From a job";
  input.artifact_id = "live-job-1";
  auto held = create_live_artifact(input, MediaJobGuard{"mj-1", "w1"});
  ASSERT_TRUE(held) << held.error().text();
  // A worker whose lease ran out writes nothing.
  input.artifact_id = "live-job-2";
  auto stale = create_live_artifact(input, MediaJobGuard{"mj-2", "w1"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "media_job_operation_busy_or_stale");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM live_artifacts WHERE artifact_id = 'live-job-2'"), "0");
  // The lease of mj-1 is still running, so the wrong owner alone causes this refusal.
  auto other = create_live_artifact(input, MediaJobGuard{"mj-1", "w9"});
  ASSERT_FALSE(other);
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
