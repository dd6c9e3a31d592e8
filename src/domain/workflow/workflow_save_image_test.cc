// A run saved step by step with the image of its last save must leave the same rows as the
// same run saved in full every time: same clock, same writes, compared column by column.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/execution_ledger/ledger_service.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::workflow {
namespace {

namespace el = execution_ledger;

constexpr int kNodes = 5;

std::string masked(std::string text, std::string_view id) {
  for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + 3)) {
    text.replace(at, id.size(), "RUN");
  }
  return text;
}

WorkflowRunDetail chain(const std::string& id) {
  WorkflowRunDetail detail;
  WorkflowDefinition& def = detail.run.definition_snapshot;
  def.id = "wf_save";
  def.name = "save";
  def.version = 1;
  def.status = "active";
  def.created_at = def.updated_at = now_rfc3339();
  for (int i = 0; i < kNodes; ++i) {
    WorkflowNode n;
    n.id = fmt::format("n{}", i);
    n.type = "design";
    n.name = n.id;
    n.config = default_workflow_node_config();
    n.policy = default_workflow_node_policy();
    def.nodes.push_back(n);
    if (i > 0)
      def.edges.push_back({fmt::format("e{}", i), fmt::format("n{}", i - 1), n.id, {}, {}});
    WorkflowRunNode r;
    r.run_id = id;
    r.node_id = n.id;
    r.status = "pending";
    detail.node_runs.push_back(r);
  }
  detail.run.id = id;
  detail.run.workflow_id = def.id;
  detail.run.workflow_version = 1;
  detail.run.started_at = now_rfc3339();
  initial_workflow_run_state(detail.run);
  return detail;
}

class WorkflowSaveImage : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }

  void tick() { clock_.advance(std::chrono::milliseconds(7)); }

  // The save of the dispatcher: with the image, or in full when `image` is null.
  void save(WorkflowRunDetail& detail, std::int64_t& version, WorkflowRunSaveImage* image) {
    tick();
    auto saved = update_leased_workflow_execution(detail, version, worker_, image);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    version = *saved;
  }

  // The attempt step the dispatcher writes through the ledger before the executor runs.
  void attempt_step(const WorkflowRunNode& node) {
    tick();
    el::ExecutionStepWrite step;
    step.run_id = node.run_id;
    step.step_key = node.node_id;
    step.kind = "design";
    step.status = "running";
    step.worker_instance_id = worker_;
    step.idempotency_key = node_attempt_key(node.run_id, node.node_id, node.attempt);
    step.input = node.input_resolved;
    step.output = boost::json::object{{"output", nullptr}, {"logs", boost::json::array{"x"}}};
    step.started_at = node.started_at;
    step.attempt = node.attempt;
    auto written = el::upsert_execution_step(step);
    ASSERT_TRUE(written.has_value()) << written.error().text();
  }

  // One run from creation to success; `incremental` keeps an image across saves, dropped once
  // mid-run as a restarted worker would start without one.
  void drive(const std::string& id, bool incremental) {
    clock_.set(start_);
    WorkflowRunDetail detail = chain(id);
    ASSERT_TRUE(create_workflow_run_execution(detail));
    tick();
    el::ExecutionClaimRequest identity = el::worker_lease_identity();
    worker_ = identity.worker_instance_id;
    auto claimed =
        el::claim_next_execution_run(identity, now_rfc3339(), el::ExecutionRunKind::kWorkflow, id);
    ASSERT_TRUE(claimed && *claimed) << (claimed ? "nothing claimed" : claimed.error().text());
    std::int64_t version = (*claimed)->state_version;
    WorkflowRunSaveImage image;
    WorkflowRunSaveImage* kept = incremental ? &image : nullptr;
    detail.run.status = "running";
    detail.run.public_status = parse_workflow_run_status("running");
    detail.run.context.as_object().erase("queuedBy");
    save(detail, version, kept);
    for (int i = 0; i < kNodes; ++i) {
      WorkflowRunNode& node = detail.node_runs[i];
      node.status = "running";
      node.attempt = 1;
      node.input_resolved = boost::json::object{{"step", i}};
      node.started_at = now_rfc3339();
      node.logs.push_back("node started");
      attempt_step(node);
      node.status = "success";
      node.output = boost::json::object{{"value", i}};
      node.finished_at = now_rfc3339();
      node.logs.push_back("node succeeded");
      save(detail, version, kept);
      if (i == 1) {
        // Nothing changed: every row stays, with the save's time.
        save(detail, version, kept);
      }
      if (i == 2) {
        image = WorkflowRunSaveImage{};
        // Another writer saves the run with a change of its own; an image taken before that
        // no longer stands for the rows.
        WorkflowRunDetail other = detail;
        other.node_runs[0].logs.push_back("written elsewhere");
        save(other, version, nullptr);
      }
      if (i == 3) {
        WorkflowRunDetail other = detail;
        other.node_runs[1].logs.push_back("written elsewhere");
        save(other, version, nullptr);
      }
    }
    settle_workflow_run_status(detail);
    save(detail, version, kept);
  }

  // Every row of the run's tables, the run id replaced so two runs compare.
  std::vector<std::string> rows(const std::string& id) {
    auto c = storage::open_app_database();
    EXPECT_TRUE(c.has_value());
    std::vector<std::string> out;
    for (std::string_view sql :
         {"SELECT * FROM execution_runs WHERE id = ?1",
          "SELECT * FROM execution_steps WHERE run_id = ?1 ORDER BY step_key",
          "SELECT event_type, state, summary, payload_json, occurred_at FROM execution_events "
          "WHERE run_id = ?1 ORDER BY sequence"}) {
      auto st = c->prepare(sql);
      EXPECT_TRUE(st.has_value()) << st.error().text();
      EXPECT_TRUE(st->bind_text(1, id));
      for (;;) {
        auto step = st->step();
        EXPECT_TRUE(step.has_value());
        if (!step || *step != storage::StepResult::kRow) break;
        std::string row;
        for (int i = 0; i < st->column_count(); ++i) {
          std::string value = st->column_is_null(i) ? "NULL" : st->column_text(i);
          row += fmt::format("{}={}; ", st->column_name(i), masked(value, id));
        }
        out.push_back(std::move(row));
      }
    }
    return out;
  }

  Timestamp start_ = parse_rfc3339("2026-03-01T08:00:00+00:00").value();
  ManualClock clock_{start_};
  ScopedClockForTesting scoped_{clock_};
  std::string worker_;
};

TEST_F(WorkflowSaveImage, IncrementalSavesLeaveTheRowsOfFullSaves) {
  drive("run-full", false);
  drive("run-incremental", true);
  const auto full = rows("run-full");
  const auto incremental = rows("run-incremental");
  ASSERT_EQ(full.size(), incremental.size());
  for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(incremental[i], full[i]) << i;
  auto a = load_workflow_run("run-full");
  auto b = load_workflow_run("run-incremental");
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*b)->detail.run.status, "success");
  EXPECT_EQ(masked(to_json_text((*b)->detail), "run-incremental"),
            masked(to_json_text((*a)->detail), "run-full"));
}

}  // namespace
}  // namespace nuvra::domain::workflow
