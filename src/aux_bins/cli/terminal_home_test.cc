// The terminal home: layout primitives, the run summary and its redaction, snapshots of runs
// and deliveries the stores wrote, every source failing on its own, and the cancel outcomes.
#include "aux_bins/cli/terminal_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "aux_bins/cli/terminal_layout.h"
#include "domain/company/company_service.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;

// The tests go from pure helpers to the stored workspace: layout and badge functions get literal
// inputs, the run summary gets a hand-built detail, and the snapshots read an app.db filled
// through the domain services. Expected values are written out as exact text or counts, so a
// change of wording or order in the terminal output shows up here. The helper below dereferences
// the parse result unchecked, so its literals must be valid JSON.
bj::value home_json(std::string_view text) { return *json::parse(text); }

// Joins the span texts and drops the styles, so an assertion can search a line however it was
// split into spans.
std::string plain(const StyledLine& line) {
  std::string out;
  for (const auto& s : line) out += s.text;
  return out;
}

TEST(TerminalLayout, CuttingWrappingBoxesAndBadges) {
  // The ellipsis counts towards the width: 4 leaves three letters plus the ellipsis, 6 fits the
  // whole word, and 0 leaves no room even for the ellipsis.
  EXPECT_EQ(truncate_with_ellipsis("abcdef", 4), "abc…");
  EXPECT_EQ(truncate_with_ellipsis("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate_with_ellipsis("abcdef", 0), "");
  // These characters are two columns wide, so a width of 3 holds one on each line, giving three
  // lines. A width of 1 cannot hold any, and the result is empty.
  EXPECT_EQ(wrap_text("中文字", 3, SpanStyle::kPlain).size(), 3u);
  EXPECT_TRUE(wrap_text("中文字", 1, SpanStyle::kPlain).empty());
  // The escape byte, the carriage return and the direction override U+202E are dropped, while the
  // printable rest of the colour sequence stays as ordinary text. Otherwise stored text could
  // restyle or reorder the line it is shown on.
  EXPECT_EQ(span("a\x1b[31mb\r\u202Ec").text, "a[31mbc");
  // A 30-letter title in a 20-column box is cut to 13 letters and an ellipsis, 14 columns, which
  // leaves 6 for the rest of the top line. Each of the four lines must still measure exactly 20.
  const auto box = draw_box(std::string(30, 'T'), {{span("x")}}, 20, 4);
  ASSERT_EQ(box.size(), 4u);
  for (const auto& line : box) EXPECT_EQ(line_width(line), 20u) << plain(line);
  EXPECT_NE(plain(box[0]).find(std::string(13, 'T') + "…"), std::string::npos);
  EXPECT_EQ(status_badge("process_observed").label, "Worker observed");
  EXPECT_EQ(status_badge("process_observed").style, SpanStyle::kAccent);
  // A status without its own badge falls back to its text with underscores as spaces. The match is
  // case-sensitive, so "Running" also takes the muted fallback.
  EXPECT_EQ(status_badge("some_state").label, "some state");
  EXPECT_EQ(status_badge("Running").label, "Running");
  EXPECT_EQ(status_badge("Running").style, SpanStyle::kMuted);
  // The span is 125 seconds, hence 2m 05s. A finish before the start is shown as zero instead of a
  // negative time, and an unreadable start as unknown.
  EXPECT_EQ(format_elapsed("2026-01-01T00:00:00Z", "2026-01-01T00:02:05Z"), "2m 05s");
  EXPECT_EQ(format_elapsed("2026-01-01T00:02:05Z", "2026-01-01T00:00:00Z"), "0m 00s");
  EXPECT_EQ(format_elapsed("nope", std::nullopt), "unknown");
  const bj::value number(5);
  EXPECT_EQ(format_observed_time(&number), "--:--:--");

  std::ostringstream out;
  // Each row is addressed by position and cleared before its text, and the closing sequence erases
  // whatever a taller earlier frame left below. With colour off the accent span adds no codes.
  draw_frame(out, {{span("a", SpanStyle::kAccent)}, {span("b")}}, false);
  EXPECT_EQ(out.str(), "\x1b[1;1H\x1b[2Ka\x1b[2;1H\x1b[2Kb\x1b[J");
}

TEST(WorkflowRunSummary, RedactedAndLossy) {
  wf::WorkflowRunDetail d;
  d.run.id = "run-1";
  d.run.workflow_id = "wf";
  d.run.status = "cancelled";
  d.run.public_status = "canceled";
  d.run.started_at = "2026-01-01T00:00:00Z";
  d.run.error = "secret failure text";
  wf::WorkflowRunNode n;
  n.node_id = "a";
  n.status = "failed";
  n.attempt = 2;
  n.error = "node failure text";
  const std::string long_path = "/p/" + std::string(600, 'x');
  // Five shapes of artifact: a bare string, a number, an object whose id is not a string, an
  // overlong path beside a nested object, and a path that carries a key-like token.
  n.artifacts = {home_json(R"("just text")"), home_json("7"),
                 home_json(R"({"id":5,"kind":"report"})"),
                 bj::object{{"path", long_path}, {"artifact_id", "a1"}, {"nested", bj::object{}}},
                 bj::object{{"path", "token=sk-abcdefghijklmnopqrstuvwxyz0123456789 " +
                                         std::string(600, 'y')}}};
  d.node_runs = {n};
  // Only the exact lower-case word counts as pending, so these four decisions must give 2.
  for (const char* decision : {"pending", "pending", "approved", "Pending"}) {
    wf::WorkflowApprovalRecord a;
    a.decision = decision;
    d.approvals.push_back(a);
  }
  const bj::object s = workflow_run_summary(d);
  const std::string text = json::write(s);
  // Neither the run's nor the node's error text may reach the summary; a fixed failure code and
  // the errorPresent flag stand in for them.
  EXPECT_EQ(text.find("failure text"), std::string::npos);
  EXPECT_EQ(s.at("failure").at("code"), "workflow_run_failed");
  EXPECT_EQ(s.at("terminal"), false);  // "cancelled" is not a terminal word
  EXPECT_EQ(s.at("pendingApprovals"), 2);
  EXPECT_EQ(s.at("projectId"), nullptr);
  const bj::value& node = s.at("nodes").at(0);
  EXPECT_EQ(node.at("errorPresent"), true);
  const bj::array& refs = node.at("artifacts").as_array();
  // An artifact that is not an object becomes an empty object and keeps its place in the list.
  EXPECT_EQ(refs[0], bj::object{});
  EXPECT_EQ(refs[1], bj::object{});
  EXPECT_EQ(refs[2], home_json(R"({"kind":"report"})"));
  // The path is 603 characters long, 3 for the prefix and 600 for the filler, and is cut to 512.
  EXPECT_EQ(refs[3].at("path").as_string().size(), 512u);
  EXPECT_EQ(refs[3].at("artifact_id"), "a1");
  EXPECT_FALSE(refs[3].as_object().contains("nested"));
  const std::string redacted(refs[4].at("path").as_string());
  EXPECT_EQ(redacted.find("sk-abcdef"), std::string::npos) << redacted;
  // The length is counted in characters, not bytes. The 600 filler letters keep the text above the
  // limit even after the token has been replaced.
  EXPECT_EQ(char_count(redacted), 512u);
  EXPECT_TRUE(text.starts_with(R"({"failure":)")) << text;
}

// Prepares a migrated database with the local tenant, its default company and a default project.
// Each step needs ids from the one before it, so a failed step ends the setup at once.
class TerminalSnapshotTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant);
    tenant_ = *tenant;
    auto company =
        domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(company);
    auto project = domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                           tenant->owner_user_id);
    ASSERT_TRUE(project);
    project_ = project->id;
  }

  // Stores a run with one pending node, enough for the run list and the detail view. A null
  // project makes a run that belongs to no project scope.
  void create_run(const std::string& id, const std::string& status,
                  std::optional<std::string> project) {
    wf::WorkflowRunDetail d;
    d.run.id = id;
    d.run.workflow_id = "wf_1";
    d.run.workflow_version = 1;
    d.run.definition_snapshot.id = "wf_1";
    d.run.project_id = std::move(project);
    d.run.started_at = now_rfc3339();
    wf::WorkflowRunNode n;
    n.run_id = id;
    n.node_id = "a";
    n.status = "pending";
    d.node_runs = {n};
    wf::initial_workflow_run_state(d.run);
    // Set after the initial state has been filled in, so the status the caller asked for is the
    // one stored.
    d.run.status = status;
    auto created = wf::create_workflow_run_execution(d);
    ASSERT_TRUE(created) << created.error().text();
  }

  domain::company::LocalTenantContext tenant_;
  std::string project_;
};

TEST_F(TerminalSnapshotTest, RunsDeliveriesAndScopes) {
  create_run("run-a", "queued", project_);
  create_run("run-b", "queued", std::nullopt);
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // Sixty deliveries are ten more than the 50 that the snapshot is expected to list.
  for (int i = 0; i < 60; ++i) {
    domain::company::Deliverable d;
    d.kind = "workflow_result";
    d.project_id = project_;
    d.title = "Result " + std::to_string(i);
    d.updated_at = "2026-01-01T00:00:" + std::string(i % 60 < 10 ? "0" : "") +
                   std::to_string((i * 37) % 60) + "Z";
    auto recorded = domain::company::record_deliverable(
        *c, tenant_.tenant_id, tenant_.owner_user_id, d, "key-" + std::to_string(i));
    ASSERT_TRUE(recorded) << recorded.error().text();
  }
  const bj::object all = build_terminal_snapshot(std::nullopt, std::nullopt);
  EXPECT_TRUE(all.at("errors").as_array().empty()) << json::write(all.at("errors"));
  EXPECT_EQ(all.at("tasks").as_array().size(), 2u);
  const bj::array& deliveries = all.at("deliveries").as_array();
  ASSERT_EQ(deliveries.size(), 50u);
  // The order is newest first, compared as text; equal times are allowed.
  for (std::size_t i = 1; i < deliveries.size(); ++i) {
    EXPECT_GE(deliveries[i - 1].at("updatedAt").as_string(),
              deliveries[i].at("updatedAt").as_string());
  }
  EXPECT_EQ(all.at("projects").as_array().size(), 1u);

  // The run without a project drops out as soon as a scope is given.
  const bj::object scoped = build_terminal_snapshot(project_, std::nullopt);
  ASSERT_EQ(scoped.at("tasks").as_array().size(), 1u);
  EXPECT_EQ(scoped.at("tasks").at(0).at("id"), "run-a");
  const bj::object detail = build_terminal_snapshot(project_, "run-a");
  EXPECT_EQ(detail.at("detail").at("runId"), "run-a");
  // An existing run outside the scope and an unknown id give different error codes. Both are read
  // from the end of the list, where the run's own error is added.
  const bj::object outside = build_terminal_snapshot(project_, "run-b");
  EXPECT_EQ(outside.at("detail"), nullptr);
  EXPECT_EQ(outside.at("errors").as_array().back(), "run_outside_project_scope");
  const bj::object missing = build_terminal_snapshot(project_, "nope");
  EXPECT_EQ(missing.at("errors").as_array().back(), "run_unavailable");

  const auto lines = run_detail_lines(bj::value(detail));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "RUN  run-a");
  // Covers the fallbacks in the text: a null finish time gives no elapsed time, an artifact shows
  // its id when it has one, and one with only a kind gets a generic label.
  const auto nodes = run_detail_lines(home_json(
      R"({"detail":{"runId":"r","status":"success","startedAt":"2026-01-01T00:00:00Z",
          "finishedAt":null,"pendingApprovals":1,"workflowId":"wf","failure":{"code":"x"},
          "nodes":[{"nodeId":"a","status":"failed","attempt":2,"errorPresent":true,
                    "artifacts":[{"id":"i1"},{"kind":"k"}]}]}})"));
  EXPECT_EQ(nodes, (std::vector<std::string>{
                       "RUN  r", "success  |  elapsed not recorded  |  pending approvals 1",
                       "Workflow  wf", "", "STAGES  (stored node states; no estimated progress)",
                       "  failed             a  / attempt 2  [error recorded]", "    output  i1",
                       "    output  artifact reference",
                       "Inspect failed nodes in Desktop Workflow run details / Vizu Razida."}));
  EXPECT_EQ(run_detail_lines(bj::value(nullptr))[0], "Run detail unavailable or loading.");
  const auto text = snapshot_text_lines(bj::value(all));
  // Both stored runs are queued, so both count as unfinished and neither as waiting.
  EXPECT_EQ(text[6], "  2 listed  /  2 unfinished  /  0 waiting");

  // A run outside the scope is refused before any request; an open run's cancel is requested.
  EXPECT_EQ(cancel_workflow_run_from_terminal("run-b", project_).message,
            "Run is outside this project scope.");
  // Without a scope there is nothing to refuse on, so an unknown id comes back as an error naming
  // that id.
  const auto unknown = cancel_workflow_run_from_terminal("nope", std::nullopt);
  EXPECT_TRUE(unknown.error);
  EXPECT_EQ(unknown.message, "workflow run 不存在: nope");
  const auto requested = cancel_workflow_run_from_terminal("run-a", project_);
  EXPECT_FALSE(requested.error) << requested.message;
  // Success means only that the cancel was requested; the final status has to come from a later
  // snapshot.
  EXPECT_EQ(requested.message, "Cancellation requested. Wait for the stored final status.");
}

// Stays off the fixture, whose setup writes to the database, because the first half needs a data
// directory where app.db does not exist yet.
TEST(TerminalSnapshotSources, AFreshDirectoryIsEmptyAndEachBrokenSourceFailsAlone) {
  testing::TempDir temp;
  testing::ScopedEnv env;
  env.set("NUVRA_DATA_DIR", (temp.path() / "data").string());
  env.set("NUVRA_WORK_ROOT", (temp.path() / "work").string());
  const std::filesystem::path db = temp.path() / "data" / "state" / "app.db";
  // Nothing has made app.db yet: an empty workspace, in which the asked-for run is not found.
  const bj::object fresh = build_terminal_snapshot(std::nullopt, "r1");
  EXPECT_EQ(json::write(fresh.at("errors")), R"(["run_unavailable"])");
  EXPECT_EQ(json::write(fresh.at("projects")), "[]");
  EXPECT_EQ(json::write(fresh.at("tasks")), "[]");
  EXPECT_EQ(json::write(fresh.at("deliveries")), "[]");
  EXPECT_TRUE(fresh.at("runtime").is_object());
  // Taking a snapshot must not create the database as a side effect.
  EXPECT_FALSE(std::filesystem::exists(db));

  // A database that cannot be read fails each of its sources on its own.
  std::filesystem::create_directories(db.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // next snapshot reads it.
  std::ofstream(db) << "not a database";
  const bj::object s = build_terminal_snapshot(std::nullopt, "r1");
  // The errors come in a fixed order with the run last. The runtime part is not among them and is
  // still an object below.
  EXPECT_EQ(
      json::write(s.at("errors")),
      R"(["projects_unavailable","tasks_unavailable","deliveries_unavailable","run_unavailable"])");
  EXPECT_EQ(s.at("detail"), nullptr);
  EXPECT_TRUE(s.at("runtime").is_object());
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
