/*
 * Drives the create, list and archive command bodies and the two shared definition checks against
 * the fixture's database. Each test builds a small JSON definition, passes it through a command
 * and then looks at the returned record, the listing or the raw row count. error_of gives "<ok>"
 * for success and the error text otherwise, so accepted and refused cases can share one table.
 * Refusal texts are compared whole, so rewording a message in the commands breaks these tests.
 */
#include "commands/opc_templates/work_pack_instances.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_test_fixture.h"
#include "domain/company/work_pack_execution.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;

// The fixture base supplies the local company, its project and its owner role. This layer adds the
// smallest create input, a helper for making instances in sequence, and a row count that bypasses
// the list command.
class WorkPackInstanceCommandTest : public WorkPackCommandTest {
 protected:
  // Leaves every optional field unset, so the command has to fill in company, project, role,
  // capabilities and snapshot itself.
  static OpcWorkPackInstanceCreateCommandInput input(bj::value work_pack) {
    OpcWorkPackInstanceCreateCommandInput in;
    in.work_pack = std::move(work_pack);
    return in;
  }
  // Steps time by 5 ms after each create, so instances made in a row have distinct times and a
  // newest-first listing is predictable. A failed create is reported and yields an empty instance,
  // since EXPECT does not stop the test.
  company::WorkPackInstance create(std::string_view id) {
    auto made = create_work_pack_instance_command(input(bj::object{{"id", id}}));
    EXPECT_TRUE(made) << made.error().text();
    advance(std::chrono::milliseconds(5));
    return made ? *made : company::WorkPackInstance{};
  }
  // Counts rows of any status, including those that the list command would filter out or cut off.
  // The result is text, hence the comparisons with "0" and "1".
  std::string count_instances() { return scalar("SELECT COUNT(*) FROM work_pack_instances"); }
};

// Blank text counts as absent: the blank company id falls back to the local company, and the blank
// summary is dropped. The title falls back to the trimmed pack id, so "  pack.alpha " gives
// "pack.alpha" for both.
TEST_F(WorkPackInstanceCommandTest, CreateFillsDefaultsFromTheLocalCompany) {
  auto in = input(bj::object{{"id", "  pack.alpha "}, {"summary", "  "}, {"extra", 1}});
  in.company_id = "   ";
  auto made = create_work_pack_instance_command(in);
  ASSERT_TRUE(made) << made.error().text();
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // the rest of the id is not fixed.
  EXPECT_EQ(made->id.rfind("work-pack-instance-", 0), 0u);
  EXPECT_EQ(made->status, "draft");
  EXPECT_EQ(made->work_pack_id, "pack.alpha");
  EXPECT_EQ(made->title, "pack.alpha");
  EXPECT_EQ(made->summary, std::nullopt);
  EXPECT_EQ(made->company_id, company_);
  EXPECT_EQ(made->project_id, project_);
  // Without this guard an empty fixture role would leave the next comparison proving nothing about
  // the default.
  ASSERT_FALSE(owner_role_.empty());
  EXPECT_EQ(made->role_id, owner_role_);
  EXPECT_EQ(made->workflow_id, std::nullopt);
  EXPECT_EQ(made->work_pack, in.work_pack);  // stored as given, untrimmed
  EXPECT_TRUE(made->selected_capability_ids.empty());
  EXPECT_EQ(made->runtime_snapshot, bj::object{});
  EXPECT_EQ(made->created_by, tenant_.owner_user_id);

  // The second half gives every value that was defaulted above except company and project, and
  // expects the given ones to win, with title and summary trimmed.
  auto titled = input(bj::object{{"id", "p2"}, {"title", " Weekly "}, {"summary", " s "}});
  insert_personal_agent("role-given", project_);
  titled.role_id = "role-given";
  titled.selected_capability_ids = std::vector<std::string>{"cap.a"};
  titled.runtime_snapshot = bj::object{{"k", "v"}};
  auto second = create_work_pack_instance_command(titled);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->title, "Weekly");
  EXPECT_EQ(second->summary, "s");
  EXPECT_EQ(second->role_id, "role-given");
  EXPECT_EQ(second->selected_capability_ids, std::vector<std::string>{"cap.a"});
  EXPECT_EQ(second->runtime_snapshot, (bj::object{{"k", "v"}}));
}

// Covers two kinds of refusal, a definition without a usable id and read-only mode, and checks
// once at the end that neither left a row.
TEST_F(WorkPackInstanceCommandTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    bj::value work_pack;
    std::string error;
  };
  // An absent id, a blank one, a number and a definition that is an array all give the same error,
  // so a wrong type is not reported separately.
  const std::vector<Case> cases = {
      {"no id", bj::object{{"title", "t"}}, "Work Pack missing id"},
      {"blank id", bj::object{{"id", "   "}}, "Work Pack missing id"},
      {"id not text", bj::object{{"id", 7}}, "Work Pack missing id"},
      {"not an object", bj::array{1}, "Work Pack missing id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(create_work_pack_instance_command(input(c.work_pack))), c.error) << c.name;
  }
  // Both inputs show that the mode is checked early: the id "p" would be valid otherwise, and the
  // archive of "x", which matches no row, still gets the read-only text and not the not-found one.
  set_read_only(true);
  EXPECT_EQ(error_of(create_work_pack_instance_command(input(bj::object{{"id", "p"}}))),
            "当前处于只读模式，已阻止写操作: opc.work_pack.instance.create");
  EXPECT_EQ(error_of(archive_work_pack_instance_command({.id = "x"})),
            "当前处于只读模式，已阻止写操作: opc.work_pack.instance.archive");
  EXPECT_EQ(count_instances(), "0");
}

// Each refused row breaks one condition and keeps the others valid, so the expected text shows
// which condition refused it.
TEST_F(WorkPackInstanceCommandTest, PersonalFollowupNeedsItsOwnScope) {
  insert_personal_agent("pa-1", project_);
  // The padding matters: the scope must be enforced on the trimmed id, or a pack with spaces
  // around its id would be created unscoped.
  const bj::value personal = bj::object{{"id", " nuvra.scenario.personal-gmail-followup "}};
  struct Case {
    const char* name;
    std::optional<std::string> company, project, role;
    std::string error;
  };
  // Defaults do not help this pack. An ordinary create fills in a missing company, but here
  // leaving it out is a mismatch, just like naming another company.
  const std::vector<Case> cases = {
      // The project has an owner role, yet the scope wants the role spelled out.
      {"project without role", company_, project_, std::nullopt,
       "personal_scope_explicit_project_and_role_required"},
      {"role without project", company_, std::nullopt, "pa-1",
       "personal_scope_explicit_project_and_role_required"},
      {"owner role is no personal agent", company_, project_, owner_role_,
       "personal_scope_local_bound_role_required"},
      {"company left out", std::nullopt, project_, "pa-1", "personal_scope_company_mismatch"},
      {"other company", "company-other", project_, "pa-1", "personal_scope_company_mismatch"},
      {"in scope", company_, project_, "pa-1", "<ok>"},
  };
  for (const Case& c : cases) {
    auto in = input(personal);
    in.company_id = c.company;
    in.project_id = c.project;
    in.role_id = c.role;
    EXPECT_EQ(error_of(create_work_pack_instance_command(in)), c.error) << c.name;
  }
  // Six creates ran and only the last was in scope, so a single row shows that the refused ones
  // wrote nothing.
  EXPECT_EQ(count_instances(), "1");
  // Any other pack passes without the scope.
  EXPECT_EQ(error_of(check_personal_work_pack_scope("other", std::nullopt, project_, std::nullopt)),
            "<ok>");
}

// Rows a and b carry the default owner role and c, the newest, carries pa-2. That order is what
// lets the test tell limiting before filtering from filtering before limiting.
TEST_F(WorkPackInstanceCommandTest, ListClampsTheLimitAndFiltersAfterIt) {
  const company::WorkPackInstance a = create("a");
  const company::WorkPackInstance b = create("b");
  insert_personal_agent("pa-2", project_);
  auto in = input(bj::object{{"id", "c"}});
  in.role_id = "pa-2";
  auto c = create_work_pack_instance_command(in);
  ASSERT_TRUE(c);

  auto all = list_work_pack_instances_command(std::nullopt);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->front().id, c->id);  // newest first

  WorkPackInstanceListCommandQuery q;
  // Zero is raised to one, not read as "no rows" or "no limit". 900 is accepted without an error,
  // but with three rows stored the upper bound itself is not reached.
  q.limit = 0;
  EXPECT_EQ(list_work_pack_instances_command(q)->size(), 1u);
  q.limit = 900;
  EXPECT_EQ(list_work_pack_instances_command(q)->size(), 3u);

  // The newest row has another role: the limit takes it, then the filter drops it.
  q.limit = 1;
  q.role_id = owner_role_;
  EXPECT_TRUE(list_work_pack_instances_command(q)->empty());
  // With the limit gone, the same role filter finds a and b, so the empty answer before came from
  // the limit and not from the role.
  q.limit = std::nullopt;
  EXPECT_EQ(list_work_pack_instances_command(q)->size(), 2u);

  ASSERT_TRUE(archive_work_pack_instance_command({.id = a.id}));
  EXPECT_EQ(list_work_pack_instances_command(std::nullopt)->size(), 2u);
  // Resets the limit and role left over from above, which would otherwise narrow the archived
  // listing as well.
  q = {};
  q.include_archived = true;
  q.status = "archived";
  auto archived = list_work_pack_instances_command(q);
  ASSERT_EQ(archived->size(), 1u);
  EXPECT_EQ(archived->front().id, a.id);
  (void)b;
}

// Whether a run stands in the way depends on its status: "queued" counts as active and refuses the
// archive, while "blocked" does not.
TEST_F(WorkPackInstanceCommandTest, ArchiveOnceAndNeverUnderAnActiveRun) {
  const company::WorkPackInstance live = create("live");
  const company::WorkPackInstance idle = create("idle");
  // Starts a run through the domain call with a chosen status. The run id is derived from the
  // instance id, so the two instances get different runs.
  auto start = [&](std::string_view instance, std::string_view status) {
    company::WorkPackRunStart s;
    s.instance_id = std::string(instance);
    s.workflow_run_id = fmt::format("wfr-{}", instance);
    s.status = std::string(status);
    return company::start_work_pack_execution(s, tenant_.tenant_id, company_, project_,
                                              std::nullopt);
  };
  auto queued = start(live.id, "queued");
  ASSERT_TRUE(queued) << queued.error().text();
  EXPECT_EQ(error_of(archive_work_pack_instance_command({.id = live.id})),
            "Work Pack already has an active run; finish or cancel it before archiving it.");

  auto blocked = start(idle.id, "blocked");
  ASSERT_TRUE(blocked) << blocked.error().text();
  auto archived = archive_work_pack_instance_command({.id = idle.id});
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_EQ(archived->status, "archived");
  ASSERT_TRUE(archived->archived_at);
  // Archiving also counts as an update, and both times must be the same value.
  EXPECT_EQ(archived->updated_at, *archived->archived_at);
  // A second archive and an unknown id share one text, so a caller cannot tell the two apart from
  // the error.
  EXPECT_EQ(error_of(archive_work_pack_instance_command({.id = idle.id})),
            "Work Pack instance not found or already archived.");
  EXPECT_EQ(error_of(archive_work_pack_instance_command({.id = "work-pack-instance-none"})),
            "Work Pack instance not found or already archived.");
}

// A contract is required through either "required" or "projectDeliveryRequired", and one
// unreferenced contract is enough to refuse the whole definition.
TEST_F(WorkPackInstanceCommandTest, RequiredContractsMustBeReferencedByAFlowNode) {
  auto parse = [](std::string_view text) { return bj::parse(text); };
  const std::string refused =
      "Required artifact contract is not referenced by any flow output metadata.";
  struct Case {
    const char* name;
    std::string definition;
    std::string error;
  };
  // Ids are compared trimmed on both sides, so " a " is satisfied by " a". The last row has the
  // right id directly on the node, which does not count because only the node's metadata is read.
  const std::vector<Case> cases = {
      {"nothing required", R"({"artifactContracts":[{"id":"a"}]})", "<ok>"},
      {"referenced through the list",
       R"({"artifactContracts":[{"id":" a ","required":true}],
           "flows":[{"workflowDraft":{"nodes":[{"metadata":{"artifactContractIds":["x"," a"]}}]}}]})",
       "<ok>"},
      {"referenced by the single id",
       R"({"artifactContracts":[{"id":"a","projectDeliveryRequired":true}],
           "flows":[{"workflowDraft":{"nodes":[{"metadata":{"artifactContractId":"a"}}]}}]})",
       "<ok>"},
      {"referenced nowhere",
       R"({"artifactContracts":[{"id":"a","required":true}],
           "flows":[{"workflowDraft":{"nodes":[{"metadata":{"artifactContractId":"b"}}]}}]})",
       refused},
      {"one of two missing",
       R"({"artifactContracts":[{"id":"a","required":true},{"id":"b","required":true}],
           "flows":[{"workflowDraft":{"nodes":[{"metadata":{"artifactContractId":"a"}}]}}]})",
       refused},
      {"no flows", R"({"artifactContracts":[{"id":"a","required":true}]})", refused},
      {"outside metadata",
       R"({"artifactContracts":[{"id":"a","required":true}],
           "flows":[{"workflowDraft":{"nodes":[{"artifactContractId":"a"}]}}]})",
       refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(check_definition_artifact_contracts(parse(c.definition))), c.error)
        << c.name;
  }
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
