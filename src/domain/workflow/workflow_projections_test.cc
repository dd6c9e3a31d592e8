// Bounded projections: inline up to the ledger budget, content-addressed files beyond it,
// verified on read; and a run whose node output is larger than a ledger column.
#include "domain/workflow/workflow_projections.h"

#include <gtest/gtest.h>

#include "domain/company/company_service.h"
#include "domain/company/default_workspace.h"
#include "domain/workflow/fake_runtime_services.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/run_context.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow/workflow_runner.h"
#include "storage/app_database.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::workflow {
namespace {

namespace fs = std::filesystem;

// {"a":"xx...x"} of exactly `bytes` compact bytes.
boost::json::value document_of(std::size_t bytes) {
  // The fixed text takes eight bytes, six in {"a":" and two in the closing "}, so
  // document_of(65536) holds 65528 letters. Asking for fewer than eight bytes would wrap the
  // unsigned subtraction to a huge length.
  return boost::json::object{{"a", std::string(bytes - 8, 'x')}};
}

// SetUp names the folder without creating it, so a test can tell from its existence whether a
// write stayed inline.
class WorkflowProjections : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    folder_ = fs::path(data_dir()) / "projections";
  }
  // The resolver hands out folder_ as it is and leaves creating the directory to the writer. The
  // label reappears at the start of the conflict error checked below.
  Result<std::string> write(const boost::json::value& doc, std::string_view stem = "output") {
    return write_bounded_workflow_projection(
        "workflow node output", doc, [this]() -> Result<fs::path> { return folder_; }, stem);
  }
  fs::path folder_;
};

TEST_F(WorkflowProjections, InlineUpToTheBudgetThenAReferencedFile) {
  // Checks the helper's size sum first, since both sides of the boundary depend on it being exact:
  // 65536 bytes stay inline, 65537 do not.
  ASSERT_EQ(json::write(document_of(65536)).size(), 65536u);
  auto at = write(document_of(65536));
  ASSERT_TRUE(at.has_value()) << at.error().text();
  EXPECT_EQ(*at, json::write(document_of(65536)));
  EXPECT_FALSE(fs::exists(folder_));

  auto over = write(document_of(65537));
  ASSERT_TRUE(over.has_value()) << over.error().text();
  auto reference = json::parse(*over).value();
  const std::string digest(reference.at("digest").as_string());
  EXPECT_TRUE(digest.starts_with("sha256:"));
  EXPECT_EQ(reference.at("bytes"), 65537);
  EXPECT_EQ(reference.at("redaction"), "bounded_external_projection");
  const fs::path file(std::string(reference.at("externalRef").as_string()));
  // substr(7) drops the seven characters of "sha256:", as the file name holds only the hex digits
  // after the stem.
  EXPECT_EQ(file, folder_ / ("output-" + digest.substr(7) + ".json"));
  EXPECT_TRUE(over->starts_with(R"({"bytes":65537,"digest":)")) << *over;

  // Writing the same document again gives the same name, so the folder must still hold exactly one
  // entry.
  auto again = write(document_of(65537));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *over);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);

  auto read = read_workflow_external_projection(*over);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, document_of(65537));

  // Altered bytes under the digest name: a writer refuses to reuse it, a reader to trust it.
  nuvra::testing::write_file(file, json::write(document_of(65537)) + " ");
  // The extra space leaves the file valid JSON, so parsing alone would not notice the change. The
  // same document still maps to the same file name, which is why this write meets the altered
  // file.
  EXPECT_EQ(write(document_of(65537)).error().text(),
            "workflow node output 外置 digest 路径内容冲突");
  EXPECT_EQ(read_workflow_external_projection(*over).error().text(),
            "Workflow external projection digest mismatch: " + file.string());
}

TEST_F(WorkflowProjections, ReferencesAreCheckedBeforeTheyAreRead) {
  // None of these counts as a reference: an array, an object without externalRef, and an
  // externalRef that is not a text. Each comes back as the value it parses to.
  for (const char* plain : {"[1,2]", R"({"a":1})", R"({"externalRef":3})"}) {
    auto read = read_workflow_external_projection(plain);
    ASSERT_TRUE(read.has_value()) << plain;
    EXPECT_EQ(*read, json::parse(plain).value());
  }
  fs::create_directories(folder_);
  // A regular file that exists but whose name lacks the digest, so the first refusal comes from
  // the name and not from a missing file.
  const fs::path stray = folder_ / "output.json";
  nuvra::testing::write_file(stray, "{}");
  const std::string digest = "sha256:" + std::string(64, 'a');
  auto not_bound = read_workflow_external_projection(
      json::write(boost::json::object{{"externalRef", stray.string()}, {"digest", digest}}));
  EXPECT_EQ(not_bound.error().text(), "Workflow external projection path is not digest-bound");
  auto no_digest = read_workflow_external_projection(
      json::write(boost::json::object{{"externalRef", stray.string()}}));
  EXPECT_EQ(no_digest.error().text(), "Workflow external projection 缺少 digest");
  // The link's name does carry the digest, so it gets past the check that refused the file above.
  // The contents {} do not match the digest, so the expected error also shows that a link is
  // refused before any bytes are compared.
  const fs::path link = folder_ / ("link-" + std::string(64, 'a') + ".json");
  fs::create_symlink(stray, link);
  auto linked = read_workflow_external_projection(
      json::write(boost::json::object{{"externalRef", link.string()}, {"digest", digest}}));
  EXPECT_EQ(linked.error().text(),
            "Workflow external projection must be a regular non-symlink file");
}

TEST_F(WorkflowProjections, SegmentsAndRoots) {
  // Three spaces count as empty because the identity is trimmed before it is judged.
  for (const char* bad : {"..", ".", "   ", ""}) {
    EXPECT_EQ(workflow_projection_segment("node", bad).error().text(),
              "Workflow node identity is invalid")
        << bad;
  }
  // The padding is trimmed before hashing, so both spellings of the id share one folder name. Its
  // length is four for "run-" plus 64 hex digits.
  auto segment = workflow_projection_segment("run", " run-1 ");
  ASSERT_TRUE(segment.has_value());
  EXPECT_EQ(*segment, *workflow_projection_segment("run", "run-1"));
  EXPECT_EQ(segment->size(), 4u + 64u);

  fs::create_directories(folder_ / "real");
  // The link leads to a real directory and is refused all the same: the path itself has to be the
  // directory.
  fs::create_directory_symlink(folder_ / "real", folder_ / "linked");
  EXPECT_EQ(ensure_workflow_projection_root(folder_ / "linked").error().text(),
            "Workflow projection root must be a real directory");
  EXPECT_TRUE(ensure_workflow_projection_root(folder_ / "new" / "deep").has_value());
}

// Uses the real run storage with fake node and runtime services. The migrations are registered
// before a test body opens the database, and engine_ is declared last because it is built from the
// two fakes, which must exist before it and outlive it.
class LargeOutputRun : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  testing::FakeValidationServices node_services_;
  testing::FakeRuntimeServices runtime_;
  WorkflowEngine engine_{node_services_, runtime_};
};

TEST_F(LargeOutputRun, OutputBeyondTheLedgerBudgetIsKeptAndReadBack) {
  const boost::json::value big = document_of(200000);
  // Captures big by reference, as b's behaviour does, so big has to stay alive until the tick
  // below is done.
  runtime_.behaviour["a"] = [&](const NodeAttempt&) { return NodeOutcome{big, std::nullopt}; };
  runtime_.input_resolver = [](const WorkflowRunDetail& detail,
                               const WorkflowNode& node) -> Result<boost::json::value> {
    if (node.id == "b") return detail.node_runs[0].output;
    return boost::json::object();
  };
  // Gives true only if b was handed the full document; a reference object left unresolved on the
  // way would compare unequal and store false.
  runtime_.behaviour["b"] = [&](const NodeAttempt& attempt) {
    return NodeOutcome{boost::json::value(attempt.input == big), std::nullopt};
  };
  WorkflowDefinition def;
  def.id = "wf_1";
  def.name = "big";
  def.version = 1;
  WorkflowNode a;
  a.id = "a";
  a.type = "design";
  a.name = "a";
  WorkflowNode b = a;
  b.id = b.name = "b";
  def.nodes = {a, b};
  def.edges = {{"e1", "a", "b", std::nullopt, std::nullopt}};
  auto detail =
      new_workflow_run_detail(def, boost::json::object(), "run-big", std::nullopt, std::nullopt);
  initial_workflow_run_state(detail.run);
  ASSERT_TRUE(create_workflow_run_execution(detail).has_value());
  auto tick = run_workflow_worker_tick(engine_, std::nullopt);
  ASSERT_TRUE(tick.has_value()) << tick.error().text();
  EXPECT_TRUE(tick->errors.empty());
  // The outer result tells of a failed load, the inner optional of a run that is not there.
  // Loading afresh makes the comparisons below cover what was stored, not what is still in memory.
  auto stored = load_workflow_run("run-big");
  ASSERT_TRUE(stored.has_value() && stored->has_value()) << (stored ? "" : stored.error().text());
  EXPECT_EQ((*stored)->detail.run.status, "success");
  EXPECT_EQ((*stored)->detail.node_runs[0].output, big);
  EXPECT_EQ((*stored)->detail.node_runs[1].input_resolved, big);
  EXPECT_EQ((*stored)->detail.node_runs[1].output, true);
}

TEST_F(LargeOutputRun, RunFolderLiesUnderTheLiveProjectOrTheDefaultWorkspace) {
  auto tenant = company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant) << tenant.error().text();
  auto project = company::ensure_default_company_project(tenant->tenant_id, tenant->owner_user_id);
  ASSERT_TRUE(project) << project.error().text();
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  const fs::path own = fs::path(data_dir()) / "own-root";
  ASSERT_TRUE(c->exec(fmt::format("UPDATE projects SET workspace_root = '{}' WHERE id = '{}'",
                                  own.string(), project->id)));
  const fs::path fallback = company::default_project_workspace_dir("default-workspace");
  // Resolves the folder both ways and expects them to agree. dirs keeps a reference to the run, so
  // it must not outlive this call. The id is padded, yet its folder must equal the one named from
  // plain "r1".
  const auto folder = [&](std::optional<std::string> project_id) -> Result<fs::path> {
    WorkflowRun run;
    run.id = " r1 ";
    run.project_id = std::move(project_id);
    WorkflowRunProjectionDir dirs(*c, run);
    auto direct = read_project_workspace_root(*c, run);
    auto kept = dirs.run_dir();
    EXPECT_EQ(direct, kept);
    return kept;
  };
  const std::string segment = *workflow_projection_segment("run", "r1");
  EXPECT_EQ(folder(std::nullopt), Result<fs::path>(fallback / "Workflow" / "Runs" / segment));
  EXPECT_EQ(folder("no-such-project"),
            Result<fs::path>(fallback / "Workflow" / "Runs" / segment));
  EXPECT_EQ(folder(project->id), Result<fs::path>(own / "Workflow" / "Runs" / segment));
  // Without a WHERE clause this archives all projects, so the same id no longer counts as live and
  // falls back to the default workspace.
  ASSERT_TRUE(c->exec("UPDATE projects SET archived_at = '2026-01-01T00:00:00Z'"));
  EXPECT_EQ(folder(project->id), Result<fs::path>(fallback / "Workflow" / "Runs" / segment));
  // A project that cannot be read is an error, not the default workspace.
  ASSERT_TRUE(c->exec("ALTER TABLE projects RENAME TO projects_moved"));
  auto unreadable = folder(project->id);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with("读取 Workflow project root 失败: "))
      << unreadable.error().text();
  ASSERT_TRUE(c->exec("ALTER TABLE projects_moved RENAME TO projects"));
}

}  // namespace
}  // namespace nuvra::domain::workflow
