/*
 * Checks how approvals, Work Pack runs, indexed documents and tasks turn into deliverables, using
 * records built in memory. Small builders supply the records and the lookup maps, and the table
 * tests send each row through a projection and compare the result field by field. The ids in the
 * fixtures refer to one another, so an expected role is often reached in steps: from a goal to its
 * owner, then to that role's title. Tests share no state, but several change one record or scope
 * between calls, so the order of steps inside them matters.
 */
#include "domain/company/deliverable_projection.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// The business fields are computed from the other arguments instead of being passed in, so they
// agree with the payload, scope and status of the approval. The payload must be valid JSON text,
// as the parse result is dereferenced without a check.
ApprovalRecord projected_approval(std::string scope_kind, std::string scope_id,
                                  std::string status = "pending", std::string payload = "{}") {
  ApprovalRecord a;
  a.id = "ap-1";
  a.company_id = "co-1";
  a.project_id = "p-1";
  a.scope_kind = std::move(scope_kind);
  a.scope_id = std::move(scope_id);
  a.trigger_kind = "manual";
  a.status = std::move(status);
  a.requested_by = "u-1";
  a.payload = *json::parse(payload);
  a.updated_at = "2026-02-01T00:00:00Z";
  // Runs after the payload, scope kind, trigger kind and status are set, since it reads all four
  // from the record; moved higher up, it would classify empty fields.
  const ApprovalBusinessFields f =
      classify_approval_business(a.payload, a.scope_kind, a.trigger_kind, a.status);
  a.business_kind = f.kind;
  a.business_title = f.title;
  a.business_urgency = f.urgency;
  return a;
}

// One role, r-1, is reachable from each of the other records: the goal and the workflow binding
// name it directly, the budget policy through the goal. Each map key repeats the id of its record.
DeliverableLookups lookups() {
  DeliverableLookups l;
  CompanyRole role;
  role.id = "r-1";
  role.title = "Writer";
  role.company_id = "co-1";
  l.roles.emplace(role.id, role);
  Goal goal;
  goal.id = "g-1";
  goal.title = "Grow";
  goal.owner_role_id = "r-1";
  l.goals.emplace(goal.id, goal);
  BudgetPolicy budget;
  budget.id = "b-1";
  // The policy names no role itself. An approval on b-1 gets its role by going from the policy to
  // goal g-1 and from there to the owner, r-1.
  budget.scope_kind = "goal";
  budget.scope_id = "g-1";
  budget.period_kind = "monthly";
  budget.currency = "USD";
  l.budget_policies.emplace(budget.id, budget);
  WorkflowBinding binding;
  binding.id = "wb-1";
  binding.workflow_id = "wf-7";
  binding.company_role_id = "r-1";
  l.bindings.emplace(binding.id, binding);
  return l;
}

// Covers one row per kind of approval scope, plus a budget policy that the lookups lack. That row,
// b-gone, falls back to the scope id as its title and has neither a role nor a role reference.
TEST(DeliverableProjection, ApprovalsBecomeMaterialsWithTheirScopeRoleAndStatus) {
  const DeliverableLookups l = lookups();
  struct Case {
    // Here status is what the approval record holds, while deliverable_status is what the
    // projection should make of it: "rejected" and "blocked" both become "blocked", and "expired"
    // becomes "active".
    std::string scope_kind, scope_id, status;
    std::string title;
    std::optional<std::string> role;
    std::vector<std::string> refs;
    std::string deliverable_status;
  };
  // The scope reference comes first and the role after it. A "company_role" scope on r-1 therefore
  // gives two references, but a "role" scope gives one, because scope and role are then the same
  // kind and id.
  const Case cases[] = {
      {"company_role", "r-1", "pending", "Writer", "r-1", {"company_role:r-1", "role:r-1"},
       "pending_approval"},
      {"role", "r-1", "approved", "Writer", "r-1", {"role:r-1"}, "approved"},
      {"budget_policy", "b-1", "rejected", "monthly USD", "r-1", {"budget_policy:b-1", "role:r-1"},
       "blocked"},
      {"budget_policy", "b-gone", "expired", "b-gone", std::nullopt, {"budget_policy:b-gone"},
       "active"},
      {"workflow_binding", "wb-1", "blocked", "wf-7", "r-1", {"workflow_binding:wb-1", "role:r-1"},
       "blocked"},
      {"goal", "g-1", "pending", "Grow", "r-1", {"goal:g-1", "role:r-1"}, "pending_approval"},
  };
  for (const Case& c : cases) {
    const Deliverable d =
        project_approval_deliverable(projected_approval(c.scope_kind, c.scope_id, c.status), l);
    EXPECT_EQ(d.id, "deliverable:approval:ap-1");
    EXPECT_EQ(d.kind, "approval_material");
    EXPECT_EQ(d.title, c.title) << c.scope_kind;
    EXPECT_EQ(d.role_id, c.role) << c.scope_kind;
    std::vector<std::string> refs;
    // Joined as kind:id so that a row can list its references as plain strings; labels are not
    // compared here.
    for (const auto& r : d.source_refs) refs.push_back(r.source_kind + ":" + r.source_id);
    EXPECT_EQ(refs, c.refs) << c.scope_kind;
    EXPECT_EQ(d.status, c.deliverable_status) << c.scope_kind << " " << c.status;
  }
  // The reason in the payload does not become the summary. It goes to the details as
  // businessReason, and the summary stays "General approval" because the payload has no "summary"
  // key.
  const Deliverable with_reason = project_approval_deliverable(
      projected_approval("role", "r-1", "pending",
                         R"({"businessContext":{"reason":"over plan"},"sourceEvent":"e"})"),
      l);
  EXPECT_EQ(with_reason.details_json.at("businessReason"), "over plan");
  EXPECT_EQ(with_reason.source_event, "e");
  EXPECT_EQ(with_reason.summary, "General approval");
}

TEST(DeliverableProjection, LabelsAndSummariesOfApprovals) {
  ApprovalRecord a = projected_approval("role", "r-1");
  EXPECT_EQ(approval_kind_label(a), "General approval");
  // The label follows the stored business kind: the payload is still {} at this point, so nothing
  // but this assignment can change the result.
  a.business_kind = "secret_access";
  EXPECT_EQ(approval_kind_label(a), "Secret access approval");
  a.business_title = "  ";
  EXPECT_EQ(approval_summary_text(a), "  ");  // a present title is used as it is
  // The title must be absent, not merely blank, before the payload's summary is used. The spaces
  // around "  Pay the vendor " are then trimmed away.
  a.business_title.reset();
  a.payload = *json::parse(R"({"summary":"  Pay the vendor "})");
  EXPECT_EQ(approval_summary_text(a), "Pay the vendor");
}

// Takes a single run through four stages: no manifest, a manifest while running, a deliverable id
// while running, and completed without an id. Each stage builds on the fields left by the one
// before.
TEST(DeliverableProjection, WorkPackRunsYieldArtifactsOnlyWhenThereIsSomethingToShow) {
  WorkPackInstance instance;
  instance.id = "wpi-1";
  instance.title = "Launch kit";
  instance.company_id = "co-1";
  instance.role_id = "r-1";
  WorkPackInstanceRun run;
  run.id = "run-1";
  run.workflow_run_id = "wfr-1";
  run.status = "running";
  run.updated_at = "2026-02-02T00:00:00Z";
  const auto roles = lookups().roles;
  EXPECT_FALSE(project_work_pack_run_deliverable(instance, run, roles));  // no manifest
  // The manifest's single artifact carries just a uri, which comes back below as the source path
  // of the deliverable.
  run.artifact_manifest = *json::parse(R"({"artifacts":[{"uri":"file:///a.md"}]})");
  EXPECT_FALSE(project_work_pack_run_deliverable(instance, run, roles));  // running, no id
  // An id is enough to let a run through before it completes. It becomes the id of the
  // deliverable, whose status is then "active".
  run.deliverable_id = "dl-9";
  auto d = project_work_pack_run_deliverable(instance, run, roles);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "dl-9");
  EXPECT_EQ(d->status, "active");
  EXPECT_EQ(d->source_path, "file:///a.md");
  EXPECT_EQ(d->summary, "Work Pack run artifacts");
  EXPECT_EQ(d->role_title, "Writer");
  // Stops the test before the second reference is read from a list that may be too short.
  ASSERT_EQ(d->source_refs.size(), 3u);
  EXPECT_EQ(d->source_refs[1].label, "wfr-1");
  // With the id gone, completion alone has to let the run through, and the deliverable id is built
  // from the run's own: "run-1" gives "work-pack-deliverable:run-1".
  run.deliverable_id.reset();
  run.status = "completed";
  d = project_work_pack_run_deliverable(instance, run, roles);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "work-pack-deliverable:run-1");
  EXPECT_EQ(d->status, "completed");
}

TEST(DeliverableProjection, GoalsFillTheOperationsScopeAndTheFirstOwnerRoleIsTheFocus) {
  const auto goal = [](std::string company, std::optional<std::string> project,
                       std::optional<std::string> owner) {
    // The goal's own id stays empty, so the scope has to find goals by map key and take link ids
    // from the entry.
    Goal g;
    g.company_id = std::move(company);
    g.project_id = std::move(project);
    g.owner_role_id = std::move(owner);
    return g;
  };
  const std::map<std::string, Goal, std::less<>> goals = {
      {"g-1", goal("c-1", "p-1", "r-1")},
      {"g-2", goal("c-2", std::nullopt, "r-2")},
      {"g-3", goal("c-3", "p-3", "r-missing")},
      {"g-4", goal("c-4", std::nullopt, std::nullopt)},
  };
  CompanyRole first;
  first.title = "Editor";
  CompanyRole second;
  second.title = "Producer";
  const std::map<std::string, CompanyRole, std::less<>> roles = {{"r-1", first}, {"r-2", second}};

  OperationsScope scope;
  add_goal_to_operations_scope({"g-1", "c-1"}, goals, roles, scope);
  // The focus is already r-1, so the owner r-2 does not replace it, yet c-2 still joins the
  // companies. The entry has no company, so its link has no label.
  add_goal_to_operations_scope({"g-2", std::nullopt}, goals, roles, scope);
  // Trimmed, this is g-1 again, so no second link is added. The entry's c-9 appears nowhere: an
  // entry's company serves as the link label and does not enter company_ids.
  add_goal_to_operations_scope({" g-1 ", "c-9"}, goals, roles, scope);
  // A goal missing from the map is still linked, labelled c-5, but adds no company, project or
  // focus.
  add_goal_to_operations_scope({"g-unknown", "c-5"}, goals, roles, scope);
  add_goal_to_operations_scope({"  ", "c-6"}, goals, roles, scope);
  EXPECT_EQ(scope.focus_role_id, "r-1");
  EXPECT_EQ(scope.focus_role_title, "Editor");
  EXPECT_EQ(scope.company_ids, (std::set<std::string>{"c-1", "c-2"}));
  EXPECT_EQ(scope.project_ids, (std::set<std::string>{"p-1"}));
  EXPECT_EQ(scope.links, (std::vector<DeliverableSourceRef>{{"goal", "g-1", "c-1"},
                                                            {"goal", "g-2", std::nullopt},
                                                            {"goal", "g-unknown", "c-5"}}));

  // An owner role the role table lacks still becomes the focus, with no title; one set earlier
  // is replaced.
  OperationsScope missing;
  missing.focus_role_title = "stale";
  // Goal g-4 has no owner, so neither focus field is touched and the title set above survives.
  add_goal_to_operations_scope({"g-4", "c-4"}, goals, roles, missing);
  EXPECT_FALSE(missing.focus_role_id);
  EXPECT_EQ(missing.focus_role_title, "stale");
  add_goal_to_operations_scope({"g-3", "c-3"}, goals, roles, missing);
  EXPECT_EQ(missing.focus_role_id, "r-missing");
  EXPECT_EQ(missing.focus_role_title, std::nullopt);
}

// The default label is an empty string, not an absent one, and it is carried into the reference as
// such: the g-3 row below expects "" as its label.
operations::OperationsLinkRef link(operations::OperationsLinkTargetKind kind, std::string id,
                                   std::string label = "") {
  operations::OperationsLinkRef l;
  l.kind = kind;
  l.id = std::move(id);
  l.label = std::move(label);
  return l;
}

// Two companies' roles and goals: r-1 and g-1 of co-1, r-2 of co-2, g-2 of co-2 in p-2 owned by
// r-2, g-3 of co-1 owned by a role the map lacks.
struct LinkMaps {
  std::map<std::string, CompanyRole> roles;
  std::map<std::string, Goal> goals;
};
LinkMaps link_maps() {
  LinkMaps m;
  auto role = [&](std::string id, std::string company, std::string title) {
    CompanyRole r;
    // Copied, not moved, because id is still needed as the map key when the role is stored.
    r.id = id;
    r.company_id = std::move(company);
    r.title = std::move(title);
    m.roles.emplace(std::move(id), std::move(r));
  };
  auto goal = [&](std::string id, std::string company, std::optional<std::string> project,
                  std::optional<std::string> owner) {
    Goal g;
    g.id = id;
    g.company_id = std::move(company);
    g.project_id = std::move(project);
    g.owner_role_id = std::move(owner);
    m.goals.emplace(std::move(id), std::move(g));
  };
  role("r-1", "co-1", "Writer");
  role("r-2", "co-2", "Seller");
  goal("g-1", "co-1", "p-1", "r-1");
  goal("g-2", "co-2", "p-2", "r-2");
  goal("g-3", "co-1", std::nullopt, "r-gone");
  return m;
}

TEST(DeliverableProjection, DocumentsAndTasksTakeTheirScopeFromTheirLinks) {
  using K = operations::OperationsLinkTargetKind;
  using Kind = operations::OperationsDocumentKind;
  const LinkMaps maps = link_maps();
  struct Case {
    const char* name;
    Kind kind;
    std::vector<operations::OperationsLinkRef> companies, roles, goals, explicit_links;
    std::optional<std::string> company_filter, project_filter;
    // Tells whether the document becomes a deliverable. Where it is false, the expected values
    // after it are left empty and are not compared.
    bool yields;
    std::optional<std::string> company, project, role, role_title;
    std::vector<DeliverableSourceRef> refs;
  };
  // The company is the smallest linked id, while references keep link order: links to b and then a
  // give company "a" but list b first. A repeated kind and id keeps its first label, so "again"
  // and "second" are dropped.
  const std::vector<Case> cases = {
      {"memory documents are no deliverables",
       Kind::kMemory,
       {link(K::kCompany, "co-1")},
       {},
       {},
       {},
       std::nullopt,
       std::nullopt,
       false,
       {},
       {},
       {},
       {},
       {}},
      {"task documents neither",
       Kind::kTask,
       {},
       {},
       {},
       {},
       std::nullopt,
       std::nullopt,
       false,
       {},
       {},
       {},
       {},
       {}},
      {"the smallest company of two, each referenced once in link order",
       Kind::kDoc,
       {link(K::kCompany, "b", "B"), link(K::kCompany, "a", "A")},
       {},
       {},
       {link(K::kCompany, "b", "again")},
       std::nullopt,
       std::nullopt,
       true,
       "a",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {{"company", "b", "B"}, {"company", "a", "A"}}},
      {"a blank link adds no reference; a second link to a role none",
       Kind::kMarkdown,
       {},
       {link(K::kRole, " "), link(K::kRole, "r-1", "first"), link(K::kRole, "r-1", "second")},
       {},
       {},
       std::nullopt,
       std::nullopt,
       true,
       "co-1",
       std::nullopt,
       "r-1",
       "Writer",
       {{"role", "r-1", "first"}}},
      {"a goal gives company, project and its owner as the role",
       Kind::kDoc,
       {},
       {},
       {link(K::kGoal, "g-2", "Goal")},
       {},
       std::nullopt,
       std::nullopt,
       true,
       "co-2",
       "p-2",
       "r-2",
       "Seller",
       {{"goal", "g-2", "Goal"}}},
      {"a goal of another company misses the company filter",
       Kind::kDoc,
       {},
       {},
       {link(K::kGoal, "g-2")},
       {},
       std::string("co-1"),
       std::nullopt,
       false,
       {},
       {},
       {},
       {},
       {}},
      {"the project filter needs a linked project",
       Kind::kDoc,
       {link(K::kCompany, "co-1")},
       {},
       {},
       {},
       std::nullopt,
       std::string("p-1"),
       false,
       {},
       {},
       {},
       {},
       {}},
      {"both filters met through explicit links; drafts are skipped",
       Kind::kDoc,
       {},
       {},
       {},
       {link(K::kTemplateDraft, "d-1"), link(K::kGoal, "g-1", "G"), link(K::kWorkflow, "wf", "W")},
       std::string("co-1"),
       std::string("p-1"),
       true,
       "co-1",
       "p-1",
       "r-1",
       "Writer",
       {{"goal", "g-1", "G"}, {"workflow", "wf", "W"}}},
      {"an owner the roles lack is the role, with no title",
       Kind::kDoc,
       {},
       {},
       {link(K::kGoal, "g-3")},
       {},
       std::nullopt,
       std::nullopt,
       true,
       "co-1",
       std::nullopt,
       "r-gone",
       std::nullopt,
       {{"goal", "g-3", ""}}},
      {"an unknown role links but gives no company",
       Kind::kDoc,
       {},
       {link(K::kRole, "r-9", "R")},
       {},
       {},
       std::nullopt,
       std::nullopt,
       true,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {{"role", "r-9", "R"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    operations::OperationsDocumentEntry doc;
    doc.id = "doc-1";
    doc.path = "/data/notes/plan.md";
    doc.title = "Plan";
    doc.kind = c.kind;
    doc.updated_at = "2026-03-01T10:00:00+00:00";
    doc.tags = {"x"};
    doc.size_bytes = 42;
    doc.related_companies = c.companies;
    doc.related_roles = c.roles;
    doc.related_goals = c.goals;
    doc.explicit_links = c.explicit_links;
    const std::optional<Deliverable> d = project_document_deliverable(
        doc, c.company_filter, c.project_filter, maps.roles, maps.goals);
    // A task with the same links lands in the same scope; only the kind test is the document's.
    operations::OperationsTaskEntry task;
    task.id = "t-1";
    task.source_path = "/data/todo.md";
    task.title = "Todo";
    task.updated_at = doc.updated_at;
    task.related_companies = c.companies;
    task.related_roles = c.roles;
    task.related_goals = c.goals;
    task.explicit_links = c.explicit_links;
    const std::optional<Deliverable> t =
        project_task_deliverable(task, c.company_filter, c.project_filter, maps.roles, maps.goals);
    const bool kind_refused = c.kind == Kind::kMemory || c.kind == Kind::kTask;
    // The two rows refused for their document kind set no filter, so the same links must still
    // yield a task. In the other rows, document and task agree.
    ASSERT_EQ(t.has_value(), c.yields || kind_refused);
    // Rows refused by kind hold no expected scope to compare with; the memory row links co-1 but
    // lists no company.
    if (t && !kind_refused) {
      EXPECT_EQ(t->company_id, c.company);
      EXPECT_EQ(t->role_id, c.role);
      EXPECT_EQ(t->source_refs, c.refs);
    }

    ASSERT_EQ(d.has_value(), c.yields);
    if (!d) continue;
    EXPECT_EQ(d->id, "deliverable:doc:doc-1");
    EXPECT_EQ(d->kind, "doc");
    EXPECT_EQ(d->company_id, c.company);
    EXPECT_EQ(d->project_id, c.project);
    EXPECT_EQ(d->role_id, c.role);
    EXPECT_EQ(d->role_title, c.role_title);
    EXPECT_EQ(d->source_refs, c.refs);
    EXPECT_EQ(d->status, "completed");
    EXPECT_EQ(d->summary, "/data/notes/plan.md");
    EXPECT_EQ(d->source_path, "/data/notes/plan.md");
    EXPECT_EQ(d->updated_at, "2026-03-01T10:00:00+00:00");
    // Just kDoc and kMarkdown rows get this far, so two names cover the document kind.
    EXPECT_EQ(d->details_json,
              (bj::object{{"documentKind", c.kind == Kind::kDoc ? "doc" : "markdown"},
                          {"tags", bj::array{"x"}},
                          {"sizeBytes", 42}}));
    EXPECT_FALSE(d->source_event);
    EXPECT_FALSE(d->approval_record_id);
  }
}

TEST(DeliverableProjection, TasksAreCompletedOnlyWhenDoneAndDatedNowWithoutATime) {
  using S = operations::OperationsTaskStatus;
  const LinkMaps maps = link_maps();
  operations::OperationsTaskEntry task;
  task.id = "t-1";
  task.source_path = "/data/todo.md";
  task.title = "Todo";
  task.labels = {"urgent"};
  // Done is the one status of the four that completes a deliverable. The task's own status word is
  // kept in the details, so "open" and "in_progress" remain distinguishable although both become
  // "active".
  for (auto [status, text, expected] :
       {std::tuple{S::kDone, "done", "completed"}, std::tuple{S::kOpen, "open", "active"},
        std::tuple{S::kInProgress, "in_progress", "active"},
        std::tuple{S::kUnknown, "unknown", "active"}}) {
    task.status = status;
    const std::optional<Deliverable> t =
        project_task_deliverable(task, std::nullopt, std::nullopt, maps.roles, maps.goals);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, "deliverable:task:t-1");
    EXPECT_EQ(t->kind, "task_output");
    EXPECT_EQ(t->status, expected);
    EXPECT_EQ(t->summary, "/data/todo.md");
    EXPECT_EQ(
        t->details_json,
        (bj::object{{"taskStatus", text}, {"assignee", nullptr}, {"labels", bj::array{"urgent"}}}));
    // No time of its own: the current time, RFC 3339 with "+00:00".
    EXPECT_TRUE(t->updated_at.ends_with("+00:00")) << t->updated_at;
    // The suffix alone would not prove a usable time, so the text must also parse as a whole.
    EXPECT_TRUE(parse_rfc3339(t->updated_at));
  }
  // The assignee key is present either way: null above while unset, the name once given.
  task.assignee = "Ana";
  EXPECT_EQ(project_task_deliverable(task, std::nullopt, std::nullopt, maps.roles, maps.goals)
                ->details_json.at("assignee"),
            "Ana");
}

TEST(DeliverableProjection, ReferencesAreTrimmedAndAddedOnceAndTheSummaryCounts) {
  std::vector<DeliverableSourceRef> refs;
  push_unique_key_value(refs, "role", "  ", "blank");
  push_unique_key_value(refs, "role", " r-1 ", "first");
  push_unique_key_value(refs, "role", "r-1", "second");
  // Uniqueness is by kind and id together, so r-1 under "goal" is a second reference, not a repeat
  // of the role.
  push_unique_key_value(refs, "goal", "r-1", std::nullopt);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].source_id, "r-1");
  EXPECT_EQ(refs[0].label, "first");

  // Compared as text, which also fixes the key order and shows that an empty list writes the
  // latest time as null instead of leaving the key out.
  EXPECT_EQ(to_json_text(summarize_deliverables({})),
            R"({"totalCount":0,"docCount":0,"taskOutputCount":0,"approvalMaterialCount":0,)"
            R"("activeCount":0,"pendingApprovalCount":0,"approvedCount":0,"completedCount":0,)"
            R"("blockedCount":0,"latestUpdatedAt":null})");
  std::vector<Deliverable> list(3);
  list[0].kind = "doc";
  list[0].status = "completed";
  list[0].updated_at = "2026-01-02";
  // The summary has no counter for this kind, so the item shows up in the total and the blocked
  // count: 3 in total, but one document and one approval.
  list[1].kind = "work_pack";
  list[1].status = "blocked";
  // The latest date sits in the middle of the list, so taking the first or the last item's date
  // would fail the check below.
  list[1].updated_at = "2026-01-10";
  list[2].kind = "approval_material";
  list[2].status = "pending_approval";
  list[2].updated_at = "2026-01-09";
  const DeliverableSummary s = summarize_deliverables(list);
  EXPECT_EQ(s.total_count, 3u);
  EXPECT_EQ(s.doc_count, 1u);
  EXPECT_EQ(s.approval_material_count, 1u);
  EXPECT_EQ(s.blocked_count, 1u);
  EXPECT_EQ(s.latest_updated_at, "2026-01-10");
}

}  // namespace
}  // namespace nuvra::domain::company
