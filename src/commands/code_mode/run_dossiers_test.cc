/*
 * Checks run dossiers against a real app database and real files in a temporary folder. The
 * fixture sets up two projects and one run, and most cases call the upsert directly, then compare
 * the returned summary with what lies on disk. Later cases go through the command harness, which
 * also covers argument names, JSON results and error text. The last one checks the storage budget
 * command registered along with the dossier commands.
 */
#include "commands/code_mode/run_dossiers.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/cache_governance.h"
#include "storage/sqlite.h"
#include "testing/commands/command_cases.h"
#include "testing/commands/command_harness.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::code_mode {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;

// Lists the entries in archive order, so a test can check the packing order too. An archive that
// can't be opened gives an empty list, which then fails the comparison in the test.
std::vector<std::string> dossier_zip_names(const fs::path& path) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  std::vector<std::string> names;
  if (!z) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    names.emplace_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  }
  zip_discard(z);
  return names;
}

// A project "p1" rooted in the test folder and run "run-a" of it in the ledger; "p2" is known
// only as a hint.
class RunDossierTest : public nuvra::testing::CommandTest {
 protected:
  // The migrations are registered before the database is opened, because the inserts below need
  // the projects and execution_runs tables.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Symlinks are resolved before the roots are stored, so the paths the tests expect and those
    // the code returns have one spelling.
    root_ = fs::canonical(temp_path()) / "proj";
    other_ = fs::canonical(temp_path()) / "other";
    fs::create_directories(root_);
    fs::create_directories(other_);
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    // The rows name a tenant, a company and a user that are never inserted; with foreign keys on,
    // such references could be refused.
    ASSERT_TRUE(c->exec("PRAGMA foreign_keys = OFF"));
    for (auto [id, dir] : {std::pair{"p1", root_}, std::pair{"p2", other_}}) {
      ASSERT_TRUE(c->exec(fmt::format(
          "INSERT INTO projects (id, tenant_id, company_id, slug, name, status, created_by, "
          "updated_by, created_at, updated_at, workspace_root) VALUES ('{0}', 't', 'c', '{0}', "
          "'P', 'active', 'u', 'u', 'x', 'x', '{1}')",
          id, dir.string())));
    }
    ASSERT_TRUE(c->exec(
        "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, project_id, "
        "state, created_at, updated_at) VALUES ('run-a', 'workflow', 'workflow', 'w', 'run-a', "
        "'p1', 'running', 'x', 'x')"));
    // One file with an extension and one without, for the two forms of the copy's name:
    // "original.md" and "original".
    put_file(temp_path() / "files" / "report.md", "# report\n");
    put_file(temp_path() / "files" / "data", "raw");
  }
  static void put_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Builds the expected path by itself instead of calling locate_run_dossier, so a change of the
  // folder layout fails the tests.
  fs::path dossier(const fs::path& project, std::string_view run_id) {
    return project / "Workflow" / "Runs" / ("run-" + sha256_hex_of_bytes(run_id));
  }
  // Calls the function directly, without the command layer, and wraps plain JSON values in the
  // ordered type the input needs.
  Result<RunDossierSummary> upsert(std::string run_id, bj::value run, bj::array artifacts,
                                   bj::array events = {}) {
    RunDossierUpsertInput in{.run_id = std::move(run_id), .run = std::move(run)};
    for (auto& a : artifacts) in.artifacts.emplace_back(std::move(a));
    for (auto& e : events) in.timeline_events.emplace_back(std::move(e));
    return upsert_run_dossier(in);
  }
  fs::path root_;
  fs::path other_;
};

TEST_F(RunDossierTest, RunIdsAreTrimmedAndPathLikeOnesRefused) {
  struct Case {
    std::string id;
    std::string error;
  };
  // Each id goes through the validator and through an upsert, which must refuse it with the same
  // text before looking for a project.
  for (const Case& c : std::vector<Case>{{"  ", "Run id is required"},
                                         {"..", "Invalid run id: .."},
                                         {" . ", "Invalid run id: ."},
                                         {"a/b", "Invalid run id: a/b"},
                                         {"a\\b", "Invalid run id: a\\b"}}) {
    EXPECT_EQ(validate_run_dossier_id(c.id).error().text(), c.error) << c.id;
    EXPECT_EQ(upsert(c.id, bj::object{}, {}).error().text(), c.error) << c.id;
  }
  // The blanks must be gone before the id is hashed, or the folder would not be the one of
  // "run-a".
  auto stored = upsert("  run-a ", bj::object{{"state", "running"}}, {});
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->run_id, "run-a");
  EXPECT_EQ(stored->dossier_path, dossier(root_, "run-a").string());
  EXPECT_TRUE(fs::is_directory(dossier(root_, "run-a") / "artifacts"));
  // A well-formed id that the ledger does not know, with no projectId in the run record, fails at
  // the project lookup and not at validation.
  EXPECT_EQ(upsert("unknown-run", bj::object{}, {}).error().text(),
            "run_dossier_project_unavailable");
}

// Every artifact gets a folder of its own under "artifacts": no name may climb out of it.
TEST(DossierFolderNameTest, NamesStayOneFolderDeep) {
  // "-.-" shows why dots are checked last: its ends are hyphens, so trimming dots changes nothing,
  // trimming hyphens leaves ".", and that becomes "artifact". "-.a-" keeps its dot, as something
  // other than dots remains.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/1 x", "a-1-x"},    {"..report..", "report"}, {"v1.2", "v1.2"},    {"é", "artifact"},
      {"", "artifact"},      {"../../..", "artifact"}, {"-.-", "artifact"}, {"-..-", "artifact"},
      {"/.../", "artifact"}, {"-.a-", ".a"},           {"..-x-..", "x"},
  };
  for (const auto& [id, folder] : cases) EXPECT_EQ(dossier_folder_name(id), folder) << id;
}

TEST_F(RunDossierTest, ArtifactsAreCopiedMergedByIdAndOnlyLocalFilesArchived) {
  const fs::path report = temp_path() / "files" / "report.md";
  auto first = upsert("run-a", bj::object{{"n", 1}},
                      {bj::object{{"artifactId", "a/1 x"}, {"absolutePath", report.string()},
                                  {"label", "first"}},
                       bj::object{{"artifactId", "web"}, {"uri", "https://example.test/x.png"}},
                       bj::object{{"label", "no id"}, {"absolutePath", report.string()}},
                       bj::object{{"artifactId", "raw"},
                                  {"absolutePath", "relative/path"},
                                  {"uri", "file://" + (temp_path() / "files" / "data").string()}}});
  ASSERT_TRUE(first) << first.error().text();
  // Four were sent, but the one without an id does not enter the manifest.
  EXPECT_EQ(first->artifact_count, 3u);
  const fs::path d = dossier(root_, "run-a");
  EXPECT_EQ(nuvra::testing::read_file(d / "artifacts" / "a-1-x" / "original.md"), "# report\n");
  EXPECT_EQ(nuvra::testing::read_file(d / "artifacts" / "raw" / "original"), "raw");
  EXPECT_FALSE(fs::exists(d / "artifacts" / "web"));
  // "artifact" is the folder an empty id would get, so its absence shows that the record without
  // an id was not archived under a fallback name.
  EXPECT_FALSE(fs::exists(d / "artifacts" / "artifact"));

  // The same id again replaces the record where it stood.
  auto second = upsert("run-a", bj::object{{"n", 2}},
                       {bj::object{{"artifactId", "a/1 x"}, {"label", "second"}},
                        bj::object{{"artifactId", "new"}}});
  ASSERT_TRUE(second);
  // Three stored, one of them replaced, and one new: 3 + 1 = 4.
  EXPECT_EQ(second->artifact_count, 4u);
  const bj::value manifest = bj::parse(nuvra::testing::read_file(d / "artifacts.json"));
  std::vector<std::string> order;
  for (const auto& r : manifest.at("artifacts").as_array()) {
    order.emplace_back(r.at("artifactId").as_string());
  }
  // The replaced record keeps its first place and the new one goes to the end, so a merge does not
  // reorder the manifest.
  EXPECT_EQ(order, (std::vector<std::string>{"a/1 x", "web", "raw", "new"}));
  EXPECT_EQ(manifest.at("artifacts").at(0).at("label"), "second");
  // "raw" was not sent the second time, so its rewritten uri must have come from the stored
  // manifest. The web address next to it was never rewritten.
  EXPECT_EQ(manifest.at("artifacts").at(2).at("uri"), "artifacts/raw/original");
  EXPECT_EQ(manifest.at("artifacts").at(1).at("uri"), "https://example.test/x.png");
  EXPECT_EQ(bj::parse(nuvra::testing::read_file(d / "run.json")).at("n"), 2);
  // Pretty, two spaces, and the caller's key order kept.
  EXPECT_TRUE(nuvra::testing::read_file(d / "artifacts" / "raw" / "artifact.json")
                  .starts_with("{\n  \"artifactId\": \"raw\","));
}

// The keys here are "n1:kb:::3" and "n1:kb:::4", as source and resource are missing from the
// metadata.
TEST_F(RunDossierTest, CitationsCountDistinctKeysAndBadLinesAreSkipped) {
  const bj::object cite{{"type", "knowledge.citation"},
                        {"nodeId", "n1"},
                        {"metadata", bj::object{{"knowledgeBaseId", "kb"}, {"chunkIndex", 3}}}};
  bj::object other_chunk = cite;
  other_chunk["metadata"].as_object()["chunkIndex"] = 4;
  // Four events but two distinct citations: the repeated one collapses, the other chunk counts by
  // itself, and type "x" is no citation.
  auto stored = upsert("run-a", bj::object{}, {}, {cite, cite, other_chunk, bj::object{{"type", "x"}}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->knowledge_citation_count, 2u);
  // Written straight into the file, because an upsert could not produce a line that fails to
  // parse.
  std::ofstream(dossier(root_, "run-a") / "timeline.jsonl", std::ios::app) << "{not json\n";
  auto again = upsert("run-a", bj::object{}, {}, {cite});
  ASSERT_TRUE(again);
  // Still 2: the broken line is skipped and the citation added again matches a key from the first
  // upsert.
  EXPECT_EQ(again->knowledge_citation_count, 2u);
  // Appended, one compact line each.
  const std::string timeline = nuvra::testing::read_file(dossier(root_, "run-a") / "timeline.jsonl");
  // Four events, the broken line and one more event make 4 + 1 + 1 = 6 lines, so the second upsert
  // added to the file and did not replace it.
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), '\n'), 6);
}

TEST_F(RunDossierTest, GetListAndExportThroughTheCommands) {
  nuvra::testing::CommandHarness h;
  // The ledger knows run-a, so its project is found; the result is null because no run.json has
  // been written yet.
  EXPECT_EQ(h.call("run_dossier_get", R"({"runId":"run-a"})").json, "null");
  // Leaves out artifacts and timelineEvents, which the input record allows, and relies on
  // projectId to find the workspace of "p2".
  ASSERT_TRUE(h.call("run_dossier_upsert",
                     R"({"input":{"runId":"run-b","run":{"projectId":"p2"}}})")
                  .ok);
  // Without the hint the ledger does not know run-b's project.
  EXPECT_EQ(h.call("run_dossier_get", R"({"runId":"run-b"})").json, "null");
  ASSERT_TRUE(h.call("run_dossier_upsert",
                     R"({"input":{"runId":"run-a","run":{"x":1},"artifacts":[{"artifactId":"r",)"
                     R"("absolutePath":")" +
                         (temp_path() / "files" / "report.md").string() + R"("}]}})")
                  .ok);
  auto listed = h.call("run_dossier_list", R"({"runIds":["run-b","run-a","nope"]})");
  ASSERT_TRUE(listed.ok) << listed.json;
  const bj::value list = *json::parse(listed.json);
  // run-b has a folder on disk but can't be located without its hint, and "nope" is unknown; both
  // are skipped without an error.
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.at(0).at("artifactCount"), 1);
  // An invalid id is treated differently from an unknown one: it fails the whole list, even though
  // run-a has a dossier.
  EXPECT_FALSE(h.call("run_dossier_list", R"({"runIds":["run-a",".."]})").ok);

  auto exported = h.call("run_dossier_export_zip", R"({"runId":"run-a"})");
  ASSERT_TRUE(exported.ok) << exported.json;
  const bj::value e = *json::parse(exported.json);
  // No timeline was written: only what exists is counted.
  EXPECT_EQ(e.at("fileCount"), 4);
  const fs::path zip = std::string(e.at("zipPath").as_string());
  EXPECT_EQ(zip.parent_path(), root_ / "Exports");
  EXPECT_TRUE(zip.filename().string().starts_with("nuvra-dossier-run-a-"));
  // The stamp changes from run to run, so just the length is compared, which pins it to 14 digits
  // with no fraction.
  EXPECT_EQ(zip.filename().string().size(), std::string("nuvra-dossier-run-a-20261229130000.zip").size());
  // The names are relative to the dossier folder, with the two manifests ahead of the artifact
  // files.
  EXPECT_EQ(dossier_zip_names(zip),
            (std::vector<std::string>{"run.json", "artifacts.json", "artifacts/r/artifact.json",
                                      "artifacts/r/original.md"}));
  // Export reports a missing dossier as an error, where get answers with null.
  EXPECT_EQ(h.call("run_dossier_export_zip", R"({"runId":"run-c"})").json,
            "\"Run dossier not found: run-c\"");
}

TEST_F(RunDossierTest, TheBudgetIsStoredAndAnUnknownNameChangesNothing) {
  nuvra::testing::CommandHarness h;
  auto set = h.call("storage_governance_set_budget", R"({"preference":"10_gib"})");
  ASSERT_TRUE(set.ok) << set.json;
  const bj::value report = *json::parse(set.json);
  const auto& budget = report.at("budget");
  EXPECT_EQ(budget.at("preference"), "10_gib");
  const auto bytes = budget.at("budgetBytes").to_number<std::uint64_t>();
  // The preference is an upper limit and the budget in bytes may be lower, so the two thresholds
  // are checked against the reported bytes and not against 10 GiB.
  EXPECT_LE(bytes, 10 * storage::kGib);
  // With a full 10 GiB budget the trigger would be 9 GiB and the target 7.5 GiB. Multiplying
  // before dividing matters for whole numbers, where 9 / 10 alone is 0.
  EXPECT_EQ(budget.at("triggerBytes").to_number<std::uint64_t>(), bytes * 9 / 10);
  EXPECT_EQ(budget.at("targetBytes").to_number<std::uint64_t>(), bytes * 3 / 4);
  // Read back through storage, so the choice must have been saved and not just echoed in the
  // report.
  EXPECT_EQ(storage::read_storage_budget_preference(), storage::StorageBudgetPreference::k10Gib);

  const std::string before = nuvra::testing::read_file(storage::storage_policy_path());
  // A size that is not offered, a known size in the wrong letter case and a missing argument: all
  // three must be refused while the arguments are read.
  for (const char* bad : {R"({"preference":"5_gib"})", R"({"preference":"4_GIB"})", R"({})"}) {
    auto refused = h.call("storage_governance_set_budget", bad);
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_TRUE(refused.json.starts_with(
        "\"invalid args `preference` for command `storage_governance_set_budget`: "))
        << refused.json;
  }
  // Comparing the policy file's whole text shows that the refused calls left the stored choice as
  // it was.
  EXPECT_EQ(nuvra::testing::read_file(storage::storage_policy_path()), before);
}

}  // namespace
}  // namespace nuvra::commands::code_mode
