// opc_work_pack_instance_create, _list, _archive and _assign_to_role and the built-in template
// import as the company page calls them on head-less nuvra_desktop: defaults, refusals, the
// list's limit, archive once, and the rows after the program is killed and started again; runs
// of a built-in domain pack by its id, and the title of a run's assistant step; the run
// table's column order.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fmt/format.h>

#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/polling.h"
#include "utils/error.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// Common base of the suites here. It adds argument wrapping, direct access to the desktop's
// database and a list helper to the channel fixture. Starting the program is left to the test
// body, because some tests must first write files or set an environment variable; the template
// import test, for example, sets NUVRA_RESOURCE_DIR before start_desktop().
class WorkPackChannelTest : public testing::DesktopChannelTest {
 protected:
  WorkPackChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Puts the members under `input`, the argument name that the instance commands sending a
  // document use. Commands that take `query` or `payload` build their arguments by hand, so
  // passing those through this helper would hide the members one level too deep.
  static bj::value input(bj::object in) { return bj::object{{"input", std::move(in)}}; }
  // The running desktop writes the same database; wait out its write locks.
  Result<storage::Connection> app_db() {
    // Opens a second connection to the file the desktop holds open. Tests call this after the
    // desktop has answered at least one command; opening it earlier would race with the program's
    // own start.
    auto db = storage::Connection::open(data_dir() / "state" / "app.db");
    if (db) {
      if (Status s = db->exec("PRAGMA busy_timeout = 10000"); !s) return std::unexpected(s.error());
    }
    return db;
  }
  // Without arguments the request carries no `query` at all, which is how the tests reach the
  // list's defaults. A reply that is not an array becomes an empty one, so a test expecting rows
  // fails on its size check instead of throwing from as_array().
  bj::array list(bj::value args = bj::object{}) {
    bj::value v = ok("opc_work_pack_instance_list", std::move(args));
    return v.is_array() ? v.as_array() : bj::array{};
  }
};

TEST_F(WorkPackChannelTest, CreateListArchiveAcrossARestart) {
  start_desktop();
  // The id is sent with a space on both sides, and the answer below must hold it trimmed as
  // "pack.weekly". Company, project and role are left out, so the desktop has to choose them.
  bj::value first =
      ok("opc_work_pack_instance_create",
         input({{"workPack", bj::object{{"id", " pack.weekly "}, {"title", "Weekly"}}},
                {"selectedCapabilityIds", bj::array{"cap.a"}}}));
  ASSERT_TRUE(first.is_object());
  const std::string id(first.at("id").as_string());
  // Searching backwards from position 0 can match only at the start, so rfind(...) == 0 is a test
  // for the prefix. The part of the id after it is made by the desktop and is not compared.
  EXPECT_EQ(id.rfind("work-pack-instance-", 0), 0u);
  EXPECT_EQ(first.at("status"), "draft");
  EXPECT_EQ(first.at("workPackId"), "pack.weekly");
  EXPECT_EQ(first.at("title"), "Weekly");
  EXPECT_TRUE(first.at("companyId").is_string());
  EXPECT_TRUE(first.at("projectId").is_string());
  EXPECT_EQ(first.at("selectedCapabilityIds"), (bj::array{"cap.a"}));
  // The two omitted values come back differently: the snapshot as an empty object, the workflow as
  // null until the instance is assigned. A client can therefore read members of the snapshot
  // without a null check, but not of the workflow.
  EXPECT_EQ(first.at("runtimeSnapshot"), bj::object{});
  EXPECT_EQ(first.at("workflowId"), nullptr);

  // An id of one space trims to nothing and gets the same refusal as an absent id, so a blank id
  // is not stored.
  EXPECT_EQ(
      refused("opc_work_pack_instance_create", input({{"workPack", bj::object{{"id", " "}}}})),
      "Work Pack missing id");
  // A real project id is passed, so that the role is the part still lacking. This pack id does not
  // get the default role the other packs receive. The refusal also leaves no row behind, as the
  // count of two further down shows.
  EXPECT_EQ(
      refused("opc_work_pack_instance_create",
              input({{"workPack", bj::object{{"id", "nuvra.scenario.personal-gmail-followup"}}},
                     {"projectId", first.at("projectId")}})),
      "personal_scope_explicit_project_and_role_required");

  // Without a title the pack's id serves as the title.
  bj::value second =
      ok("opc_work_pack_instance_create", input({{"workPack", bj::object{{"id", "pack.two"}}}}));
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second.at("title"), "pack.two");
  EXPECT_EQ(list().size(), 2u);
  // A limit of 0 is raised to 1. With two rows stored, the single row returned tells this apart
  // from "no limit", which would give 2, and from "nothing", which would give 0.
  EXPECT_EQ(list(bj::object{{"query", bj::object{{"limit", 0}}}}).size(), 1u);
  EXPECT_EQ(list(bj::object{{"query", bj::object{{"status", "archived"}}}}).size(), 0u);

  // Killed and started again: the rows are app.db's.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // SIGKILL cannot be caught, so the program had no chance to save anything on its way out and the
  // rows read next must have been committed earlier. Once the wait has collected the child, its
  // number no longer names it and the system may give it to another process, so it is cleared
  // before the next start.
  pid_ = -1;
  start_desktop();
  bj::array after = list();
  ASSERT_EQ(after.size(), 2u);

  // Archiving names the instance by `id`, while the definition and readiness commands use
  // `instanceId`. The id was copied into a string before the restart, so this also shows that it
  // still finds the row in the new process.
  bj::value archived = ok("opc_work_pack_instance_archive", input({{"id", id}}));
  ASSERT_TRUE(archived.is_object());
  EXPECT_EQ(archived.at("status"), "archived");
  EXPECT_TRUE(archived.at("archivedAt").is_string());
  // Archiving is not repeatable: a second call is refused, with the same text an unknown id would
  // get, so a caller cannot tell the two cases apart by the message.
  EXPECT_EQ(refused("opc_work_pack_instance_archive", input({{"id", id}})),
            "Work Pack instance not found or already archived.");
  // The default list leaves archived rows out, so the count drops from 2 to 1 although both rows
  // are still stored.
  EXPECT_EQ(list().size(), 1u);
  // Both members are given: includeArchived lets the archived row in, and status drops the draft
  // that would otherwise be listed with it. One row is left, the one archived above.
  bj::array with_archived =
      list(bj::object{{"query", bj::object{{"includeArchived", true}, {"status", "archived"}}}});
  ASSERT_EQ(with_archived.size(), 1u);
  EXPECT_EQ(with_archived.at(0).at("id").as_string(), id);
}

TEST_F(WorkPackChannelTest, AssignToAWorkflowAssignment) {
  start_desktop();
  bj::value made =
      ok("opc_work_pack_instance_create", input({{"workPack", bj::object{{"id", "pack.assign"}}}}));
  ASSERT_TRUE(made.is_object());
  // The ids are taken from the created instance so that the assignment rows inserted below belong
  // to the same company, project and role as the instance they will be offered to.
  const std::string id(made.at("id").as_string());
  const std::string company(made.at("companyId").as_string());
  const std::string project(made.at("projectId").as_string());
  const std::string role(made.at("roleId").as_string());

  auto db = app_db();
  ASSERT_TRUE(db) << db.error().text();
  // The two rows differ in id and kind but share the target wf-1. When aa-task is refused later
  // with a matching workflow id, the kind is therefore the only reason left.
  for (auto [assignment, kind] :
       {std::pair{"aa-flow", "workflow"}, std::pair{"aa-task", "role_task"}}) {
    // Selecting from the company's own row copies its tenant and creator, so the test need not
    // know them. The placeholders are assignment, kind, role, project and company in that order.
    // An INSERT ... SELECT that matches no company still succeeds with zero rows, so a wrong
    // company id would show up only at the assign calls. The stamps 't' are mere fillers.
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
        "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
        "updated_at, project_id) SELECT '{0}', tenant_id, id, '{2}', '{1}', 'wf-1', "
        "'Flow', 'active', created_by, created_by, 't', 't', '{3}' FROM companies WHERE id = '{4}'",
        assignment, kind, role, project, company)));
  }

  EXPECT_EQ(refused("opc_work_pack_instance_assign",
                    input({{"id", id}, {"workflowId", "wf-1"}, {"agentAssignmentId", "aa-task"}})),
            "Work Pack assignment must target a workflow assignment");
  // The assignment is of the right kind this time, but it targets wf-1 while the request says
  // wf-2. The desktop compares the two instead of letting either one win.
  EXPECT_EQ(refused("opc_work_pack_instance_assign",
                    input({{"id", id}, {"workflowId", "wf-2"}, {"agentAssignmentId", "aa-flow"}})),
            "Work Pack assignment workflow does not match the selected assignment");
  // The two refusals before this left the instance assignable. Snapshot and review are sent here
  // for the first time and must come back unchanged.
  bj::value assigned =
      ok("opc_work_pack_instance_assign", input({{"id", id},
                                                 {"workflowId", "wf-1"},
                                                 {"agentAssignmentId", "aa-flow"},
                                                 {"runtimeSnapshot", bj::object{{"k", 1}}},
                                                 {"reviewJson", bj::object{{"note", "ok"}}}}));
  ASSERT_TRUE(assigned.is_object());
  EXPECT_EQ(assigned.at("status"), "assigned");
  EXPECT_EQ(assigned.at("workflowId"), "wf-1");
  EXPECT_EQ(assigned.at("agentAssignmentId"), "aa-flow");
  EXPECT_EQ(assigned.at("runtimeSnapshot"), (bj::object{{"k", 1}}));
  EXPECT_EQ(assigned.at("reviewJson"), (bj::object{{"note", "ok"}}));
  EXPECT_EQ(list(bj::object{{"query", bj::object{{"status", "assigned"}}}}).size(), 1u);
  // The digest of the assigned definition is kept for the run start to compare.
  EXPECT_EQ(storage::first_column_text(
                *db, fmt::format("SELECT COUNT(*) FROM work_pack_assigned_definitions WHERE "
                                 "instance_id = '{}'",
                                 id)),
            "1");
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// What the instance commands take and keep, as the page sends them: a definition saved with
// the stored digest and review, readiness facts that wait for a review, the sync that needs a
// run, and the list's limit as an unsigned 32-bit number.
TEST_F(WorkPackChannelTest, InstanceCommandsKeepTheirDefaultsAndLimits) {
  start_desktop();
  // The digest "d1" is a marker rather than a real digest. It is planted in the stored snapshot so
  // that the updates below can show whether they leave that value alone.
  const bj::value made = ok("opc_work_pack_instance_create",
                            input({{"workPack", bj::object{{"id", "pack.edit"}}},
                                   {"selectedCapabilityIds", bj::array{"cap.a"}},
                                   {"runtimeSnapshot", bj::object{{"assignedWorkPackDigest", "d1"}}}}));
  const std::string id(made.at("id").as_string());
  // The definition carries one flow with a complete draft, because the duplicate-key checks below
  // need a key inside the draft and another one outside it.
  const bj::object pack{
      {"id", "pack.edit"},
      {"title", "Edited"},
      {"flows", bj::array{bj::object{
                    {"workflowDraft",
                     bj::object{{"id", "w"},
                                {"name", "W"},
                                {"status", "draft"},
                                {"nodes", bj::array{bj::object{
                                              {"id", "n1"}, {"type", "agent"}, {"name", "Write"}}}}}}}}}};
  const bj::value reviewed =
      ok("opc_work_pack_instance_update_definition",
         input({{"instanceId", id}, {"workPack", pack}, {"reviewJson", bj::object{{"ok", true}}}}));
  ASSERT_TRUE(reviewed.is_object()) << bj::serialize(reviewed);
  // The instance was created with cap.a, and the update did not mention capabilities. The list is
  // replaced rather than kept, so a client that wants to keep its selection has to send it again
  // with each definition.
  EXPECT_EQ(reviewed.at("selectedCapabilityIds"), bj::array{}) << "absent is the empty list";
  EXPECT_EQ(reviewed.at("title"), "Edited");
  EXPECT_EQ(reviewed.at("summary"), nullptr);
  // This update leaves out the review and sends an array as the snapshot. The review from the
  // previous update survives, unlike the capability list, and the array does not replace the
  // stored object, so "d1" is still there.
  const bj::value kept = ok("opc_work_pack_instance_update_definition",
                            input({{"instanceId", id},
                                   {"workPack", pack},
                                   {"runtimeSnapshot", bj::array{1, 2}}}));
  EXPECT_EQ(kept.at("runtimeSnapshot"), (bj::object{{"assignedWorkPackDigest", "d1"}}));
  EXPECT_EQ(kept.at("reviewJson"), (bj::object{{"ok", true}}));
  // A null definition is handled as one without an id and gets that refusal instead of an argument
  // type error.
  EXPECT_EQ(refused("opc_work_pack_instance_update_definition",
                    input({{"instanceId", id}, {"workPack", nullptr}})),
            "Work Pack missing id");
  // The definition is a free document, where a key given twice keeps its last value; its
  // first flow's draft is read as a draft record, which refuses one.
  auto doubled = [&](std::string_view member, std::string_view first) {
    // A JSON object in memory cannot hold one key twice, so the duplicate has to be put into the
    // serialized text. For example `"name":"W"` turns into `"name":"V","name":"W"`. The search
    // relies on the serializer writing no spaces, and the closing quote matters: without it the
    // node's name "Write" could match as well.
    std::string text = bj::serialize(input({{"instanceId", id}, {"workPack", pack}}));
    const std::size_t at = text.find(member);
    EXPECT_NE(at, std::string::npos) << member;
    if (at != std::string::npos) text.insert(at, std::string(first) + ",");
    return text;
  };
  // The doubled name sits inside the workflow draft. The refusal is worded as an invalid draft,
  // not as an invalid argument, so the request as a whole was accepted and the draft was read in a
  // stricter second step.
  EXPECT_EQ(refused_text("opc_work_pack_instance_update_definition",
                         doubled(R"("name":"W")", R"("name":"V")")),
            "Work Pack workflow draft is invalid: duplicate field `name`");
  // The whole request is put together as text, since building it from objects would merge the two
  // titles again. "First" is inserted ahead of "Edited", and the later one is stored.
  const auto free_title = channel().call_text(
      901, R"({"id":901,"window":"main","command":"opc_work_pack_instance_update_definition",)"
           R"("args":)" +
               doubled(R"("title":"Edited")", R"("title":"First")") + "}");
  // The reply may be absent, so the condition tests it before looking inside, and the failure
  // message does the same before printing it.
  ASSERT_TRUE(free_title && free_title->at("ok").as_bool())
      << (free_title ? bj::serialize(*free_title) : "");
  EXPECT_EQ(free_title->at("value").at("title"), "Edited");
  // Only the beginning of the message is compared, because the database's own wording follows it.
  EXPECT_EQ(refused("opc_work_pack_instance_update_definition",
                    input({{"instanceId", "work-pack-instance-none"}, {"workPack", pack}}))
                .rfind("Failed to query work pack instance: ", 0),
            0u);

  // The facts are supplied by the caller here. A blocker with the code unresolved_review, standing
  // alone, gives waiting_approval instead of blocked, so this code is treated as a pending
  // decision and not as a defect of the pack.
  const bj::value waiting = ok(
      "opc_work_pack_instance_readiness_check",
      input({{"instanceId", id},
             {"readinessJson",
              bj::object{{"blockers", bj::array{bj::object{{"code", "unresolved_review"},
                                                           {"message", "r"}}}}}}}));
  EXPECT_EQ(waiting.at("status"), "waiting_approval") << bj::serialize(waiting);
  EXPECT_EQ(waiting.at("schemaVersion"), 1);

  // Each row gives a description, the `input` arguments and the exact refusal. An empty refusal
  // text means that the call must fail but its wording is left open.
  const struct {
    const char* what;
    bj::value args;
    std::string error;
  } refusals[] = {
      {"a sync without a run", input({}), "runId or workflowRunId is required"},
      {"an unknown run", input({{"runId", "nope"}}), ""},
      {"a cancel without a run", input({{"instanceId", id}}),
       "This Work Pack has no running work to cancel."},
  };
  for (const auto& r : refusals) {
    // The description also selects the command: a text containing "cancel" goes to the cancel
    // command, the others to the sync. Rewording a row can therefore change what it tests.
    const char* command = std::string(r.what).find("cancel") != std::string::npos
                              ? "opc_work_pack_instance_cancel_run"
                              : "opc_work_pack_instance_sync_run";
    const std::string got = refused(command, r.args);
    if (r.error.empty()) {
      EXPECT_NE(got, "<ok>") << r.what;
    } else {
      EXPECT_EQ(got, r.error) << r.what;
    }
  }
  // The limit is checked while the arguments are read, before the list runs. 4294967295 is the
  // largest unsigned 32-bit number and is answered; one more is refused. The LL suffix keeps both
  // in a 64-bit integer. Out-of-range integers are reported as an invalid value, while 2.5 is an
  // invalid type.
  const struct {
    bj::value limit;
    std::string error;  // empty: answered
  } limits[] = {
      {0, ""},
      {4294967295LL, ""},
      {4294967296LL,
       "invalid args `query` for command `opc_work_pack_instance_list`: invalid value: integer "
       "`4294967296`, expected u32"},
      {-1,
       "invalid args `query` for command `opc_work_pack_instance_list`: invalid value: integer "
       "`-1`, expected u32"},
      {2.5,
       "invalid args `query` for command `opc_work_pack_instance_list`: invalid type: floating "
       "point `2.5`, expected u32"},
  };
  for (const auto& l : limits) {
    const bj::object query{{"query", bj::object{{"limit", l.limit}}}};
    if (l.error.empty()) {
      EXPECT_TRUE(ok("opc_work_pack_instance_list", query).is_array()) << l.limit;
    } else {
      EXPECT_EQ(refused("opc_work_pack_instance_list", query), l.error) << l.limit;
    }
  }
}

// The readiness check, the project's role work and the inbox switches the company page reads
// beside its work packs, with the same answers after a kill and a new start.
TEST_F(WorkPackChannelTest, ReadinessRoleWorkAndInboxSwitchesAcrossARestart) {
  start_desktop();
  bj::value made =
      ok("opc_work_pack_instance_create", input({{"workPack", bj::object{{"id", "pack.ready"}}}}));
  const std::string id(made.at("id").as_string());
  const std::string project(made.at("projectId").as_string());
  // No facts are sent with this call, so the desktop judges the instance by what it has stored.
  // The pack holds just an id and no flow, which is why the first blocker is unsupported_workflow.
  auto readiness = [&] {
    return ok("opc_work_pack_instance_readiness_check", input({{"instanceId", id}}));
  };
  const bj::value blocked = readiness();
  EXPECT_EQ(blocked.at("status"), "blocked");
  EXPECT_EQ(blocked.at("blockers").at(0).at("code"), "unsupported_workflow");
  // Returns the page without its time stamp, which would differ between two calls and spoil the
  // comparison after the restart.
  auto role_work = [&] {
    bj::value page =
        ok("opc_project_role_work_list", bj::object{{"query", bj::object{{"projectId", project}}}});
    page.as_object().erase("asOf");
    return page;
  };
  const bj::value work = role_work();
  EXPECT_EQ(work.at("completeness"), "complete");
  EXPECT_EQ(work.at("coverage"), bj::array{"work_pack"});
  EXPECT_EQ(work.at("warnings"), bj::array{});
  EXPECT_EQ(work.at("nextCursor"), nullptr);
  // The order check needs a fresh reply. Boost.JSON iterates an object in insertion order, but
  // erasing a member moves the last one into its place, so the value returned by role_work() no
  // longer has the order that was sent. Plain equality ignores member order, which is why that
  // value still suits the comparison at the end.
  const bj::value whole =
      ok("opc_project_role_work_list", bj::object{{"query", bj::object{{"projectId", project}}}});
  std::vector<std::string> keys;
  for (const auto& member : whole.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"projectId", "asOf", "coverage", "completeness",
                                            "warnings", "nextCursor", "items"}));
  EXPECT_TRUE(whole.at("asOf").as_string().ends_with("+00:00")) << whole.at("asOf");
  // Members are collected in the order received, so a column that is renamed, added or moved fails
  // the check. The vector is reused and has to be emptied for each row.
  for (const auto& row : whole.at("items").as_array()) {
    keys.clear();
    for (const auto& member : row.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"roleId", "roleTitle", "membershipSources",
                                              "counts", "nextScheduledAt",
                                              "latestDeliverableId", "workItems",
                                              "workItemsTruncated"}));
  }
  bj::value saved = ok("inbox_save_triage_automation_settings",
                       bj::object{{"input", bj::object{{"enabled", true}}}});
  EXPECT_EQ(saved.at("enabled"), true);

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  // The earlier answers serve as the expected values, so these lines require the same state after
  // the restart without spelling it out. For the inbox switches the answer to the save is compared
  // with a later read through another command.
  EXPECT_EQ(readiness(), blocked);
  EXPECT_EQ(role_work(), work);
  EXPECT_EQ(ok("inbox_get_triage_automation_settings", bj::object{}), saved);
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// The road of one instance on head-less nuvra_desktop: assigned, started, the program killed and
// started again, the workflow run ending in the new process, the run synced into a deliverable
// once however often it is synced; a definition changed after assignment and read-only mode
// refuse a start without writing a run.
// A role's scheduled work is the active tasks that target one of the project's instances of
// that role; tasks of another kind, another project or another target stay out.
TEST_F(WorkPackChannelTest, RoleWorkShowsOnlyThatProjectsInstanceTasks) {
  start_desktop();
  const bj::value made =
      ok("opc_work_pack_instance_create", input({{"workPack", bj::object{{"id", "pack.sched"}}}}));
  const std::string id(made.at("id").as_string());
  const std::string project(made.at("projectId").as_string());
  const std::string role(made.at("roleId").as_string());
  // Creates one hourly task and returns its id. Kind, target and project are parameters because
  // these are the three properties by which the role work list is expected to choose.
  auto task = [&](std::string title, std::string kind, std::string ref,
                  std::optional<std::string> in_project) {
    bj::object in{{"title", title},       {"prompt", "tick"},     {"scheduleType", "interval"},
                  {"scheduleValue", "3600"}, {"targetKind", kind}, {"targetRef", ref}};
    if (in_project) in["projectId"] = *in_project;
    const bj::value t = ok("scheduled_task_create", bj::object{{"input", in}});
    return std::string(t.at("id").as_string());
  };
  const std::string kept = task("Instance", "work_pack_instance", id, project);
  // The second project has the same company and owner role as the first, so a task placed there
  // differs from the wanted one in its project and not in its role.
  const bj::value other_project = ok("opc_project_create", bj::object{{"input", bj::object{
      {"companyId", made.at("companyId")}, {"ownerRoleId", role}, {"name", "Elsewhere"}}}});
  // Each of these three tasks departs from the wanted one in a single property: the target, then
  // the kind, then the project. If one of them appears in the result, it shows which condition is
  // not applied. Their ids are not needed, because the final comparison names the single id that
  // may appear.
  task("Other target", "work_pack_instance", "wpi-elsewhere", project);
  task("Other kind", "chat", id, project);
  task("Other project", "work_pack_instance", id,
       std::string(other_project.at("id").as_string()));

  const bj::value page =
      ok("opc_project_role_work_list", bj::object{{"query", bj::object{{"projectId", project}}}});
  EXPECT_EQ(page.at("warnings"), bj::array{}) << bj::serialize(page);
  // The pointer refers into `page`, so `page` has to stay alive and unchanged while the entry is
  // in use. It stays null when no entry has the role, and the assertion below stops the test
  // before it is followed.
  const bj::value* entry = nullptr;
  for (const bj::value& item : page.at("items").as_array()) {
    if (item.at("roleId") == bj::value(role)) entry = &item;
  }
  ASSERT_NE(entry, nullptr) << bj::serialize(page);
  std::vector<std::string> scheduled;
  for (const bj::value& item : entry->at("workItems").as_array()) {
    // Work items may have other states, so the state is tested first. The task id is read only
    // from scheduled ones, since at() throws when a member is absent.
    if (item.at("state") == "scheduled") {
      scheduled.emplace_back(item.at("scheduledTaskId").as_string());
      EXPECT_EQ(item.at("instanceId"), bj::value(id));
    }
  }
  // Comparing the whole vector demands the wanted id and at the same time excludes the three
  // others and any repetition.
  EXPECT_EQ(scheduled, std::vector<std::string>{kept});
  EXPECT_TRUE(entry->at("nextScheduledAt").is_string()) << bj::serialize(*entry);
}

// The steps build on each other. Several checks count rows in whole tables, so their position
// matters: the deliverables must number one before the second instance is synced, and the run
// table must be empty until the first successful start.
TEST_F(WorkPackChannelTest, RunSyncAndRefusalsAcrossARestart) {
  const std::filesystem::path csv = temp_path() / "road.csv";
  // The file lies in the test's own folder, outside the program, so it is still there for the new
  // process if the node has not read it before the kill.
  testing::write_file(csv, "a,b\n1,2\n3,4\n");
  start_desktop();
  // A node that reads the file the task names: the run's input carries the body's members.
  ok("workflow_create",
     bj::object{{"payload",
                 bj::object{{"id", "wf-road"},
                            {"name", "Road"},
                            {"status", "active"},
                            {"nodes", bj::array{bj::object{
                                          {"id", "a"},
                                          {"type", "capability"},
                                          {"name", "A"},
                                          {"capabilityId", "spreadsheet.inspect"},
                                          {"inputMap", bj::object{{"sourcePath",
                                                                   "$.run.input.sourcePath"}}}}}}}}});
  // The command takes `body` as a string, so the object is serialized into it. The desktop unpacks
  // its members into the run's input, where the node's path `$.run.input.sourcePath` finds the
  // file name.
  const std::string body = bj::serialize(bj::object{{"sourcePath", csv.string()}});
  bj::value made = ok("opc_work_pack_instance_create",
                      input({{"workPack", bj::object{{"id", "pack.road"}, {"title", "Road"}}}}));
  const std::string id(made.at("id").as_string());
  auto db = app_db();
  ASSERT_TRUE(db) << db.error().text();
  // Placeholder 0 is the role, 1 the project and 2 the company, all taken from the created
  // instance so that the assignment fits it. The row's target, wf-road, has to equal the workflow
  // id sent in the assign call.
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
      "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
      "updated_at, project_id) SELECT 'aa-road', tenant_id, id, '{0}', 'workflow', 'wf-road', "
      "'Road', 'active', created_by, created_by, 't', 't', '{1}' FROM companies WHERE id = '{2}'",
      made.at("roleId").as_string(), made.at("projectId").as_string(),
      made.at("companyId").as_string())));
  ok("opc_work_pack_instance_assign",
     input({{"id", id}, {"workflowId", "wf-road"}, {"agentAssignmentId", "aa-road"}}));

  // Read-only mode refuses the start and writes nothing.
  const auto mode = data_dir() / "state" / "operations" / "system-mode.json";
  std::filesystem::create_directories(mode.parent_path());
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file, so it is complete before the next command is sent. The running program takes notice of
  // it without a restart.
  std::ofstream(mode) << R"({"readOnly":true})";
  // The message names the operation in dotted form, opc.work_pack.instance.run, and not by the
  // command name the page calls.
  EXPECT_EQ(refused("opc_work_pack_instance_run", input({{"id", id}, {"body", "go"}})),
            "当前处于只读模式，已阻止写操作: opc.work_pack.instance.run");
  // The file has to go before the next checks. Otherwise a start could be refused for read-only
  // mode, and the argument errors expected below would not be reached.
  std::filesystem::remove(mode);
  EXPECT_EQ(storage::first_column_text(*db, "SELECT COUNT(*) FROM work_pack_instance_runs"), "0");
  // So does a request that names one of its keys twice, or one of another type, both argument
  // errors.
  EXPECT_EQ(
      refused_text("opc_work_pack_instance_run",
                   R"({"input":{"id":")" + id + R"(","body":"go","body":"again"}})"),
      "invalid args `input` for command `opc_work_pack_instance_run`: duplicate field `body`");
  // A number is not turned into text: the body must already be a string.
  EXPECT_EQ(refused("opc_work_pack_instance_run", input({{"id", id}, {"body", 5}})),
            "invalid args `input` for command `opc_work_pack_instance_run`: invalid type: "
            "integer `5`, expected a string");
  EXPECT_EQ(storage::first_column_text(*db, "SELECT COUNT(*) FROM work_pack_instance_runs"), "0");

  // The title is sent with this start and is separate from the pack's own title "Road".
  bj::value started = ok("opc_work_pack_instance_run",
                         input({{"id", id}, {"title", "Road trip"}, {"body", body}}));
  ASSERT_TRUE(started.is_object());
  // A start yields two ids. This one names the instance's run row; the workflow run id below names
  // the execution that does the work. Sync accepts either, the workflow run commands use the
  // second, and the deliverable is named after the first.
  const std::string run_id(started.at("run").at("id").as_string());
  const std::string flow(started.at("workflowRunId").as_string());
  EXPECT_EQ(started.at("run").at("status"), "queued");
  EXPECT_EQ(started.at("instance").at("status"), "running");
  // One instance has at most one active run. The refusal names the workflow run in the way, so the
  // caller knows which one to finish or cancel.
  EXPECT_EQ(refused("opc_work_pack_instance_run", input({{"id", id}, {"body", "again"}})),
            "Work Pack already has an active run (" + flow +
                "); finish or cancel it before starting another.");
  // The definition is locked for as long as a run is active, so a run cannot end under a
  // definition other than the one it was started with.
  EXPECT_EQ(refused("opc_work_pack_instance_update_definition",
                    input({{"instanceId", id}, {"workPack", bj::object{{"id", "pack.road"}}}})),
            "Work Pack already has an active run; finish or cancel it before editing the "
            "definition.");

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The kill comes right after the start, so the run may be anywhere between queued and finished.
  // In each case the new process has to bring it to success without another start command.
  pid_ = -1;
  start_desktop();
  EXPECT_TRUE(testing::eventually([&] {
    return ok("workflow_run_get", bj::object{{"runId", flow}}).at("run").at("status") ==
           "success";
  }));
  // The client's review is recorded on the run before the sync, which only sets its status; the
  // run id decides over a workflow run id that names nothing.
  bj::value synced =
      ok("opc_work_pack_instance_sync_run", input({{"runId", run_id},
                                                   {"workflowRunId", "run_does_not_exist"},
                                                   {"reviewJson", "looks good"}}));
  ASSERT_TRUE(synced.is_object());
  EXPECT_EQ(synced.at("run").at("status"), "completed") << bj::serialize(synced);
  // The client sent plain text. It is stored wrapped in an object that marks who asserted it, with
  // the status set beside it. The same value must appear in the answer and in the database row.
  const bj::value client_review{
      {"assertedBy", "client"}, {"clientReview", "looks good"}, {"status", "approved"}};
  EXPECT_EQ(synced.at("run").at("reviewJson"), client_review);
  // The stored text is parsed before comparing, so spacing and member order do not count.
  EXPECT_EQ(bj::parse(storage::first_column_text(
                *db, fmt::format("SELECT review_json FROM work_pack_instance_runs WHERE id = '{}'",
                                 run_id))),
            client_review);
  // The deliverable's id is derived from the run id, so "work-pack-deliverable:" plus that id can
  // be predicted. Because of this a repeated sync arrives at the same id instead of a new one.
  EXPECT_EQ(synced.at("deliverableId"), bj::value("work-pack-deliverable:" + run_id));
  EXPECT_EQ(synced.at("instance").at("status"), "completed");
  EXPECT_EQ(synced.at("artifactManifest").at("schemaVersion"),
            "nuvra.workpack_artifact_manifest.v1");
  // The second sync names the run by its workflow run id alone and must find the same row.
  // Together with the count below it shows that syncing again adds no second deliverable.
  bj::value again = ok("opc_work_pack_instance_sync_run", input({{"workflowRunId", flow}}));
  EXPECT_EQ(again.at("deliverableId"), synced.at("deliverableId"));
  EXPECT_EQ(storage::first_column_text(
                *db, "SELECT COUNT(*) FROM deliverables WHERE kind = 'work_pack' AND status = "
                     "'completed'"),
            "1");
  // The run's inbox task is found by a message id built as "tracking:" plus the run id. The sync
  // has closed it, so a finished run leaves no open item.
  EXPECT_EQ(storage::first_column_text(
                *db, fmt::format("SELECT status FROM inbox_tasks WHERE workflow_run_id = '{}' AND "
                                 "source_message_id = 'tracking:{}'",
                                 flow, run_id)),
            "done");

  // Promoted after an approved review; a second instance starts from the revision.
  EXPECT_EQ(refused("opc_work_pack_promote_reusable",
                    input({{"runId", run_id}, {"reviewStatus", "approved"}})),
            "Work Pack reusable promotion requires an explicit approved reuse review");
  bj::value revision = ok("opc_work_pack_promote_reusable",
                          input({{"runId", run_id},
                                 {"reviewStatus", "approved"},
                                 {"reviewJson", bj::object{{"status", "approved"}}}}));
  ASSERT_TRUE(revision.is_object());
  const std::string revision_id(revision.at("id").as_string());
  EXPECT_EQ(revision.at("sourceRunId"), bj::value(run_id));
  EXPECT_EQ(ok("opc_work_pack_reusable_revision_list", bj::object{{"parentPackId", "pack.road"}})
                .as_array()
                .size(),
            1u);
  // The new instance names the revision in its snapshot, both here and in the assign call. The
  // link back to the revision that the sync reports later starts from this member.
  bj::value later = ok("opc_work_pack_instance_create",
                       input({{"workPack", bj::object{{"id", "pack.road"}, {"title", "Later"}}},
                              {"runtimeSnapshot",
                               bj::object{{"sourceReusableRevisionId", revision_id}}}}));
  const std::string later_id(later.at("id").as_string());
  ok("opc_work_pack_instance_assign",
     input({{"id", later_id},
            {"workflowId", "wf-road"},
            {"agentAssignmentId", "aa-road"},
            {"runtimeSnapshot", bj::object{{"sourceReusableRevisionId", revision_id}}}}));
  // The first run has ended and this is another instance, so the rule of one active run does not
  // stand in the way.
  bj::value second =
      ok("opc_work_pack_instance_run", input({{"id", later_id}, {"body", body}}));
  ASSERT_TRUE(second.is_object());
  const std::string second_flow(second.at("workflowRunId").as_string());
  EXPECT_TRUE(testing::eventually([&] {
    return ok("workflow_run_get", bj::object{{"runId", second_flow}}).at("run").at("status") ==
           "success";
  }));
  bj::value second_synced =
      ok("opc_work_pack_instance_sync_run", input({{"workflowRunId", second_flow}}));
  // The revision has to be visible in two places after the sync: in the manifest and as a source
  // reference row in the database.
  EXPECT_EQ(second_synced.at("artifactManifest").at("sourceReusableRevisionId"),
            bj::value(revision_id));
  EXPECT_EQ(storage::first_column_text(
                *db, fmt::format("SELECT COUNT(*) FROM deliverable_source_refs WHERE source_kind "
                                 "= 'work_pack_reusable_revision' AND source_id = '{}'",
                                 revision_id)),
            "1");

  // A new definition saved through the command keeps the assigned digest, so the next start
  // of that instance is refused until it is assigned again.
  const std::string pack_v2 = bj::serialize(bj::object{
      {"id", "pack.road"},
      {"flows",
       bj::array{bj::object{
           {"workflowDraft",
            bj::object{{"id", "w"},
                       {"name", "W"},
                       {"status", "draft"},
                       {"nodes", bj::array{bj::object{
                                     {"id", "n1"}, {"type", "agent"}, {"name", "Write"}}}}}}}}}});
  const bj::value updated = ok("opc_work_pack_instance_update_definition",
                               input({{"instanceId", later_id}, {"workPack", bj::parse(pack_v2)}}));
  // The new definition has no title, so the id takes over and the earlier "Later" is lost. An
  // update derives the title afresh from the definition it receives.
  EXPECT_EQ(updated.at("title"), "pack.road");
  EXPECT_EQ(refused("opc_work_pack_instance_run", input({{"id", later_id}, {"body", "go"}})),
            "Work Pack definition changed after assignment; assign the current flow before "
            "running.");
  EXPECT_EQ(refused("opc_work_pack_instance_update_definition",
                    input({{"instanceId", later_id}, {"workPack", bj::object{{"title", "x"}}}})),
            "Work Pack missing id");
  // Assigning again records the digest of the current definition, even though workflow and
  // assignment are the same as before. The start that was refused a moment ago is then accepted.
  // This run is left unfinished, which does not disturb the last count, as that looks at the first
  // instance.
  ok("opc_work_pack_instance_assign",
     input({{"id", later_id}, {"workflowId", "wf-road"}, {"agentAssignmentId", "aa-road"}}));
  EXPECT_EQ(ok("opc_work_pack_instance_run", input({{"id", later_id}, {"body", body}}))
                .at("run")
                .at("status"),
            "queued");

  // The definition changed behind the assignment: the next start is refused.
  ASSERT_TRUE(db->exec(fmt::format(
      "UPDATE work_pack_instances SET work_pack_json = '{{\"id\":\"pack.road\",\"x\":1}}' WHERE "
      "id = '{}'",
      id)));
  EXPECT_EQ(refused("opc_work_pack_instance_run", input({{"id", id}, {"body", "go"}})),
            "Work Pack definition changed after assignment; assign the current flow before "
            "running.");
  // One row is the run that was synced earlier. The refused start added none.
  EXPECT_EQ(storage::first_column_text(
                *db, fmt::format("SELECT COUNT(*) FROM work_pack_instance_runs WHERE instance_id "
                                 "= '{}'",
                                 id)),
            "1");
}

// The workflow run's input of a start: a body naming an intake key is the whole intake, ahead
// of the intake the instance keeps; a plain body gives way to the kept one.
TEST_F(WorkPackChannelTest, TheRunInputTakesItsIntakeByTheBodysKeys) {
  const std::filesystem::path csv = temp_path() / "intake.csv";
  testing::write_file(csv, "a\n1\n");
  start_desktop();
  ok("workflow_create",
     bj::object{
         {"payload",
          bj::object{{"id", "wf-intake"},
                     {"name", "Intake"},
                     {"status", "active"},
                     {"nodes",
                      bj::array{bj::object{
                          {"id", "a"},
                          {"type", "capability"},
                          {"name", "A"},
                          {"capabilityId", "spreadsheet.inspect"},
                          {"inputMap", bj::object{{"sourcePath", "$.run.input.sourcePath"}}}}}}}}});
  const bj::object kept{{"topic", "kept"}};
  struct Case {
    bj::object body;
    bj::value intake;   // the run input's `intake`
    std::string topic;  // the run input's flattened `topic`
  } cases[] = {
      {bj::object{{"previousBrief", "p"}, {"topic", "given"}, {"sourcePath", csv.string()}},
       bj::object{{"previousBrief", "p"}, {"topic", "given"}, {"sourcePath", csv.string()}},
       "given"},
      {bj::object{{"topic", "given"}, {"sourcePath", csv.string()}}, kept, "kept"},
  };
  auto db = app_db();
  ASSERT_TRUE(db) << db.error().text();
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own instance, so the run of the first cannot block the start of the
    // second. The pack id uses the counter before it is raised and the assignment id raises it, so
    // both carry the same number: pack.intake0 goes with aa-intake0.
    bj::value made =
        ok("opc_work_pack_instance_create",
           input({{"workPack", bj::object{{"id", fmt::format("pack.intake{}", n)}, {"title", "I"}}},
                  {"runtimeSnapshot", bj::object{{"intake", kept}}}}));
    const std::string id(made.at("id").as_string());
    const std::string assignment = fmt::format("aa-intake{}", n++);
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
        "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
        "updated_at, project_id) SELECT '{3}', tenant_id, id, '{0}', 'workflow', 'wf-intake', "
        "'Intake', 'active', created_by, created_by, 't', 't', '{1}' FROM companies WHERE id = "
        "'{2}'",
        made.at("roleId").as_string(), made.at("projectId").as_string(),
        made.at("companyId").as_string(), assignment)));
    // The intake is sent again with the assignment, so the snapshot holds it after both calls.
    ok("opc_work_pack_instance_assign", input({{"id", id},
                                               {"workflowId", "wf-intake"},
                                               {"agentAssignmentId", assignment},
                                               {"runtimeSnapshot", bj::object{{"intake", kept}}}}));
    bj::value started =
        ok("opc_work_pack_instance_run", input({{"id", id}, {"body", bj::serialize(c.body)}}));
    ASSERT_TRUE(started.is_object()) << bj::serialize(c.body);
    // The input is read right after the start, without waiting for the run to end, because it is
    // settled when the run is created.
    const bj::value run =
        ok("workflow_run_get", bj::object{{"runId", started.at("workflowRunId")}});
    const bj::value& given = run.at("run").at("input");
    // The intake is checked twice: as the nested object and through its topic, which is also
    // copied to the top level of the input. A change that corrected one and not the other would be
    // caught here.
    EXPECT_EQ(given.at("intake"), c.intake) << bj::serialize(c.body);
    EXPECT_EQ(given.at("topic"), bj::value(c.topic)) << bj::serialize(c.body);
  }
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// The built-in templates of the resource folder imported on head-less nuvra_desktop, then an
// instance assigned to its project's owner role: the draft stored as that role's workflow, and
// the same assignment again answered by the first operation.
TEST_F(WorkPackChannelTest, BuiltinTemplatesImportedAndAnInstanceAssignedToARole) {
  const std::filesystem::path resources = temp_path() / "resources";
  // The path and the file's head supply the values expected below: the folder "sales" becomes the
  // category and the head's `name` becomes the title. It is the single file in the tree, hence one
  // success and no skipped files.
  testing::write_file(resources / "opc-templates" / "agency-agents" / "sales" / "closer.md",
                      "---\nname: Deal Closer\ndescription: Closes deals\n---\n\n## Mission\n"
                      "Close\n");
  // A process receives its environment when it is launched, so the variable has to be set before
  // the start.
  env_.set("NUVRA_RESOURCE_DIR", resources.string());
  start_desktop();
  bj::value imported = ok("opc_template_import_builtin", bj::object{{"locale", "en"}});
  ASSERT_TRUE(imported.is_object()) << bj::serialize(imported);
  EXPECT_EQ(imported.at("job").at("importKind"), "agency_agents");
  EXPECT_EQ(imported.at("job").at("status"), "completed");
  EXPECT_EQ(imported.at("job").at("successCount"), 1);
  EXPECT_EQ(imported.at("job").at("errorSummary"), nullptr);
  EXPECT_EQ(imported.at("skippedFiles"), bj::array{});
  ASSERT_EQ(imported.at("importedTemplates").as_array().size(), 1u);
  const bj::value& summary = imported.at("importedTemplates").at(0);
  EXPECT_EQ(summary.at("title"), "Deal Closer");
  EXPECT_EQ(summary.at("category"), "sales");
  EXPECT_EQ(summary.at("sourceKind"), "agency_agents");
  EXPECT_EQ(summary.at("status"), "active");
  // Reading the job by its id must give the same object the import returned, so the answer was not
  // merely put together for the reply.
  EXPECT_EQ(ok("opc_template_import_job_get", bj::object{{"id", imported.at("job").at("id")}}),
            imported.at("job"));

  bj::value made = ok("opc_work_pack_instance_create",
                      input({{"workPack", bj::object{{"id", "pack.closer"}, {"title", "Closer"}}}}));
  const std::string id(made.at("id").as_string());
  const bj::value role = made.at("roleId");
  // The draft has no id of its own. The desktop makes one, which the checks below describe as the
  // prefix "work-pack-" followed by 12 characters.
  const bj::object draft{{"name", "Close the deal"},
                         {"status", "draft"},
                         {"nodes", bj::array{bj::object{
                                       {"id", "n1"}, {"type", "design"}, {"name", "Sketch"}}}}};
  const bj::value assigned =
      ok("opc_work_pack_instance_assign_to_role",
         input({{"instanceId", id}, {"roleId", role}, {"workflowDraft", draft}}));
  ASSERT_TRUE(assigned.is_object()) << bj::serialize(assigned);
  EXPECT_EQ(assigned.at("schemaVersion"), 1);
  EXPECT_EQ(assigned.at("reused"), false);
  const std::string workflow(assigned.at("workflowId").as_string());
  EXPECT_EQ(workflow.rfind("work-pack-", 0), 0u);
  EXPECT_EQ(workflow.size(), std::string("work-pack-").size() + 12);
  // One call has done what otherwise takes three steps: store the workflow, create the role's
  // assignment and assign the instance. The ids given at the top of the answer must therefore be
  // the ones the instance now holds.
  EXPECT_EQ(assigned.at("instance").at("status"), "assigned");
  EXPECT_EQ(assigned.at("instance").at("roleId"), role);
  EXPECT_EQ(assigned.at("instance").at("workflowId"), assigned.at("workflowId"));
  EXPECT_EQ(assigned.at("instance").at("agentAssignmentId"), assigned.at("agentAssignmentId"));
  EXPECT_EQ(ok("workflow_get", bj::object{{"workflowId", workflow}}).at("definition").at("name"),
            "Close the deal");
  auto db = app_db();
  ASSERT_TRUE(db) << db.error().text();
  // Joining the two columns with a slash lets one query check both the state of the assignment and
  // the workflow it points to.
  EXPECT_EQ(storage::first_column_text(
                *db, fmt::format("SELECT status || '/' || target_ref FROM agent_assignments "
                                 "WHERE id = '{}'",
                                 assigned.at("agentAssignmentId").as_string())),
            "active/" + workflow);

  // The request is repeated word for word. The operation and binding ids stay the same and
  // `reused` turns true, so a client that lost the first reply can send the request again without
  // creating a second workflow binding.
  const bj::value again =
      ok("opc_work_pack_instance_assign_to_role",
         input({{"instanceId", id}, {"roleId", role}, {"workflowDraft", draft}}));
  EXPECT_EQ(again.at("operationId"), assigned.at("operationId"));
  EXPECT_EQ(again.at("workflowBindingId"), assigned.at("workflowBindingId"));
  EXPECT_EQ(again.at("reused"), true);
  // Leaving out the draft is an argument error found while the request is read. It is not answered
  // from the earlier operation, although instance and role are the same.
  EXPECT_EQ(refused("opc_work_pack_instance_assign_to_role",
                    input({{"instanceId", id}, {"roleId", role}})),
            "invalid args `input` for command `opc_work_pack_instance_assign_to_role`: missing "
            "field `workflowDraft`");
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// An instance whose flow stops at an approval gate: its runs listed newest first within the
// list's limits, the waiting run cancelled and synced, a second cancel refused, and read-only
// mode refusing the cancel and the sync while the list still answers.
TEST_F(WorkPackChannelTest, RunListAndCancelOfTheActiveRun) {
  start_desktop();
  // The only node requires an approval that the test does not give. The run therefore comes to
  // rest in waiting_approval, which still counts as active and gives the cancel a steady target.
  ok("workflow_create",
     bj::object{{"payload",
                 bj::object{{"id", "wf-gate"},
                            {"name", "Gate"},
                            {"status", "active"},
                            {"nodes", bj::array{bj::object{
                                          {"id", "gate"},
                                          {"type", "design"},
                                          {"name", "Gate"},
                                          {"policy", bj::object{{"requiresApproval", true}}}}}}}}});
  bj::value made = ok("opc_work_pack_instance_create",
                      input({{"workPack", bj::object{{"id", "pack.gate"}, {"title", "Gate"}}}}));
  const std::string id(made.at("id").as_string());
  auto db = app_db();
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
      "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
      "updated_at, project_id) SELECT 'aa-gate', tenant_id, id, '{0}', 'workflow', 'wf-gate', "
      "'Gate', 'active', created_by, created_by, 't', 't', '{1}' FROM companies WHERE id = '{2}'",
      made.at("roleId").as_string(), made.at("projectId").as_string(),
      made.at("companyId").as_string())));
  ok("opc_work_pack_instance_assign",
     input({{"id", id}, {"workflowId", "wf-gate"}, {"agentAssignmentId", "aa-gate"}}));

  // Adds the instance id itself, so callers pass just what varies, such as the limit. The argument
  // is taken by value because it is changed here.
  auto runs = [&](bj::object in) {
    in["instanceId"] = id;
    bj::value v = ok("opc_work_pack_instance_run_list", input(std::move(in)));
    return v.is_array() ? v.as_array() : bj::array{};
  };
  const std::string none = "This Work Pack has no running work to cancel.";
  EXPECT_EQ(runs({}), bj::array{});
  // Three situations share one answer: an instance without a run, an unknown instance, and further
  // down one whose run is already cancelled. The list is stricter and reports an unknown instance
  // as a failed query.
  EXPECT_EQ(refused("opc_work_pack_instance_cancel_run", input({{"instanceId", id}})), none);
  EXPECT_EQ(refused("opc_work_pack_instance_cancel_run", input({{"instanceId", "no-such"}})), none);
  EXPECT_TRUE(refused("opc_work_pack_instance_run_list", input({{"instanceId", "no-such"}}))
                  .starts_with("Failed to query work pack instance: "));

  bj::value first = ok("opc_work_pack_instance_run", input({{"id", id}, {"body", "one"}}));
  ASSERT_TRUE(first.is_object()) << bj::serialize(first);
  const std::string first_flow(first.at("workflowRunId").as_string());
  // The run has to reach the gate before the checks go on. Without this wait, the later assertion
  // that the refused cancel left it in waiting_approval could meet an earlier state.
  EXPECT_TRUE(testing::eventually([&] {
    return ok("workflow_run_get", bj::object{{"runId", first_flow}}).at("run").at("status") ==
           "waiting_approval";
  }));
  bj::array listed = runs({});
  ASSERT_EQ(listed.size(), 1u);
  std::vector<std::string> keys;
  // Boost.JSON keeps the order in which members arrived, so this compares their order as well as
  // their names.
  for (const auto& member : listed.at(0).as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "id", "instanceId", "workflowRunId",
                                            "executionRunId", "status", "artifactManifest",
                                            "inboxTaskId", "deliverableId", "reviewJson",
                                            "errorSummary", "createdAt", "updatedAt"}));
  EXPECT_EQ(listed.at(0).at("id"), first.at("run").at("id"));
  EXPECT_EQ(listed.at(0).at("workflowRunId"), bj::value(first_flow));

  // Read-only mode refuses the cancel and a sync and changes nothing; the list still answers.
  const auto mode = data_dir() / "state" / "operations" / "system-mode.json";
  std::filesystem::create_directories(mode.parent_path());
  std::ofstream(mode) << R"({"readOnly":true})";
  EXPECT_EQ(refused("opc_work_pack_instance_cancel_run", input({{"instanceId", id}})),
            "当前处于只读模式，已阻止写操作: opc.work_pack.instance.cancel_run");
  EXPECT_EQ(refused("opc_work_pack_instance_sync_run", input({{"workflowRunId", first_flow}})),
            "当前处于只读模式，已阻止写操作: opc.work_pack.instance.sync_run");
  EXPECT_EQ(runs({}).size(), 1u);
  // Read-only mode ends here; if the file stayed, the cancel below would be refused too. The
  // status check that follows shows that the refused cancel did not touch the workflow run.
  std::filesystem::remove(mode);
  EXPECT_EQ(ok("workflow_run_get", bj::object{{"runId", first_flow}}).at("run").at("status"),
            "waiting_approval");

  bj::value cancelled = ok("opc_work_pack_instance_cancel_run", input({{"instanceId", id}}));
  ASSERT_TRUE(cancelled.is_object()) << bj::serialize(cancelled);
  EXPECT_EQ(cancelled.at("schemaVersion"), 1);
  EXPECT_EQ(cancelled.at("workflowRunId"), bj::value(first_flow));
  EXPECT_EQ(cancelled.at("run").at("id"), first.at("run").at("id"));
  // The three records end in different words: the instance's run is "cancelled", the instance
  // itself "failed", and the workflow run "canceled" with one l. Code that compares these states
  // must use the spelling of the record it reads.
  EXPECT_EQ(cancelled.at("run").at("status"), "cancelled") << bj::serialize(cancelled);
  EXPECT_EQ(cancelled.at("instance").at("status"), "failed");
  EXPECT_EQ(ok("workflow_run_get", bj::object{{"runId", first_flow}}).at("run").at("status"),
            "canceled");
  EXPECT_EQ(refused("opc_work_pack_instance_cancel_run", input({{"instanceId", id}})), none);

  // A second run after the first ended: newest first, and the limits of the list.
  bj::value second = ok("opc_work_pack_instance_run", input({{"id", id}, {"body", "two"}}));
  ASSERT_TRUE(second.is_object()) << bj::serialize(second);
  const bj::value second_id = second.at("run").at("id");
  listed = runs({});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at(0).at("id"), second_id);
  EXPECT_EQ(listed.at(1).at("status"), "cancelled");
  // A limit of 0 is raised to 1, and 1000 is accepted and yields the two rows there are. When the
  // list is cut to one row it keeps the newest, so the order is applied before the limit.
  for (const auto& [limit, expected] :
       {std::pair{bj::value(0), 1u}, std::pair{bj::value(1), 1u}, std::pair{bj::value(1000), 2u}}) {
    bj::array page = runs({{"limit", limit}});
    ASSERT_EQ(page.size(), expected) << bj::serialize(limit);
    EXPECT_EQ(page.at(0).at("id"), second_id);
  }
  EXPECT_TRUE(refused("opc_work_pack_instance_run_list", input({{"instanceId", id}, {"limit", -1}}))
                  .starts_with("invalid args `input` for command `opc_work_pack_instance_run_list`"));

  // The ledger run no longer carries the instance's scope: a read of that run by id is refused
  // by the ledger's owner-link check and nothing is settled; the instance's list keeps the row
  // as stored.
  const std::string second_run(second_id.as_string());
  // The update changes the workflow named in the execution row that belongs to the second run,
  // found by its owner kind and id. The instance and its own run row stay as they are, so the two
  // sides now disagree.
  ASSERT_TRUE(db->exec(
      fmt::format("UPDATE execution_runs SET workflow_id = 'wf-elsewhere' WHERE owner_kind = "
                  "'work_pack_instance_run' AND owner_id = '{}'",
                  second_run)));
  EXPECT_EQ(refused("opc_work_pack_instance_sync_run", input({{"runId", second_run}})),
            "execution owner link is incompatible: work_pack_instance_run:" + second_run);
  listed = runs({});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at(0).at("id"), second_id);
  // The status must still be the one given in the answer to the start. Neither the refused sync
  // nor the listing has moved it.
  EXPECT_EQ(listed.at(0).at("status"), second.at("run").at("status"));
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// The native business packs run end to end on head-less nuvra_desktop: an instance of the brief
// runner or the campaign pack started on a flow whose one step the assistant answers through
// the page's agent-step commands, the run synced, and the pack's own files and entries found in
// the manifest and on disk.
class PackRunnerChannelTest : public WorkPackChannelTest {
 protected:
  // What a finished run leaves for the checks. The two ids are needed because the expected
  // references and file paths are built from them. When run_pack stops early, the fields not yet
  // reached stay empty and the manifest stays null.
  struct Synced {
    std::string instance_id;
    std::string flow;
    bj::value manifest;
  };

  // Creates and assigns an instance of `pack`, runs it, answers its step with `answer` and
  // syncs the finished run.
  Synced run_pack(std::string pack, bj::object snapshot, std::string answer) {
    // GoogleTest's fatal assertions need a function returning void, so this one uses EXPECT and
    // returns early with what it has. A caller therefore has to check HasFailure() before it
    // trusts the result.
    Synced out;
    // Workflow and assignment ids are derived from the pack id, for example wf-nuvra-brief-runner
    // and aa-nuvra-brief-runner, so different packs do not share them.
    const std::string workflow = "wf-" + pack;
    const bj::value created = ok(
        "workflow_create",
        bj::object{{"payload",
                    bj::object{{"id", workflow},
                               {"name", "Pack"},
                               {"status", "active"},
                               {"nodes", bj::array{bj::object{
                                             {"id", "task"},
                                             {"type", "capability"},
                                             {"name", "Task"},
                                             {"capabilityId", "agent.task.run"},
                                             {"metadata",
                                              bj::object{{"instruction", "Write it"}}}}}}}}});
    EXPECT_TRUE(created.is_object());
    bj::value made =
        ok("opc_work_pack_instance_create",
           input({{"workPack", bj::object{{"id", pack}, {"title", "Pack"}}},
                  {"runtimeSnapshot", snapshot}}));
    if (!made.is_object()) return out;
    out.instance_id = std::string(made.at("id").as_string());
    auto db = app_db();
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return out;
    // Placeholders 0 to 2 are the role, the project and the company; 3 is the pack, which forms
    // the assignment's id, and 4 the workflow it targets.
    EXPECT_TRUE(db->exec(fmt::format(
        "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
        "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
        "updated_at, project_id) SELECT 'aa-{3}', tenant_id, id, '{0}', 'workflow', '{4}', "
        "'Pack', 'active', created_by, created_by, 't', 't', '{1}' FROM companies WHERE id = "
        "'{2}'",
        made.at("roleId").as_string(), made.at("projectId").as_string(),
        made.at("companyId").as_string(), pack, workflow)));
    ok("opc_work_pack_instance_assign", input({{"id", out.instance_id},
                                               {"workflowId", workflow},
                                               {"agentAssignmentId", "aa-" + pack},
                                               {"runtimeSnapshot", snapshot}}));
    bj::value started =
        ok("opc_work_pack_instance_run", input({{"id", out.instance_id}, {"body", "go"}}));
    EXPECT_TRUE(started.is_object()) << bj::serialize(started);
    if (!started.is_object()) return out;
    out.flow = std::string(started.at("workflowRunId").as_string());

    bj::value step;
    EXPECT_TRUE(testing::eventually([&] {
      // The step appears some time after the start, so the claim is repeated until an object comes
      // back. The claim is made in the name of the page "page", and the bind and finish calls
      // below give the same name.
      step = ok("workflow_agent_step_claim", bj::object{{"pageInstanceId", "page"}});
      return step.is_object();
    }));
    if (!step.is_object()) return out;
    EXPECT_EQ(step.at("workflowRunId"), bj::value(out.flow));
    ok("workflow_agent_step_bind_run", bj::object{{"stepId", step.at("id")},
                                                  {"pageInstanceId", "page"},
                                                  {"chatRunId", "chat-run-1"}});
    // The steps go in the order claim, bind, finish. The result text is what the pack's assembler
    // later reads, so this is the point where a test decides which artifacts are supplied and
    // which take their defaults.
    ok("workflow_agent_step_finish", bj::object{{"stepId", step.at("id")},
                                                {"pageInstanceId", "page"},
                                                {"status", "completed"},
                                                {"resultText", answer},
                                                {"validationPassed", true}});
    bj::value detail;
    EXPECT_TRUE(testing::eventually([&] {
      // The wait ends on failure as well as on success, so a failed run is reported at once with
      // its details and not after the full waiting time.
      detail = ok("workflow_run_get", bj::object{{"runId", out.flow}});
      const auto status = detail.at("run").at("status");
      return status == "success" || status == "failed";
    }));
    EXPECT_EQ(detail.at("run").at("status"), "success") << bj::serialize(detail);
    bj::value synced = ok("opc_work_pack_instance_sync_run", input({{"workflowRunId", out.flow}}));
    EXPECT_TRUE(synced.is_object()) << bj::serialize(synced);
    if (synced.is_object()) out.manifest = synced.at("artifactManifest");
    return out;
  }

  // The runner entries of the manifest: those written by the pack's own assembler.
  static std::vector<bj::object> runner_entries(const bj::value& manifest) {
    // The entries are selected by their schema version, because the manifest may list other
    // artifacts too. Their order is kept, and the tests rely on it when they address entries by
    // position.
    std::vector<bj::object> out;
    if (!manifest.is_object()) return out;
    for (const bj::value& a : manifest.at("artifacts").as_array()) {
      const bj::value* schema = a.as_object().if_contains("schemaVersion");
      if (schema != nullptr && *schema == "nuvra.native_business_artifact.v1") {
        out.push_back(a.as_object());
      }
    }
    return out;
  }

  static bj::array refs(const Synced& s) {
    // The references expected on each entry, in this order. The intake has no row of its own to
    // name, so its id is the instance id with ":intake" added.
    return bj::array{
        bj::object{{"sourceKind", "work_pack_instance"}, {"sourceId", s.instance_id}},
        bj::object{{"sourceKind", "workflow_run"}, {"sourceId", s.flow}},
        bj::object{{"sourceKind", "work_pack_intake"}, {"sourceId", s.instance_id + ":intake"}}};
  }
};

TEST_F(PackRunnerChannelTest, BriefRunnerTakesTheAssistantsFencedAnswerAndFillsTheRest) {
  start_desktop();
  // The values are chosen to test the clean-up: a topic with outer spaces, a goal that is blank,
  // and the same goal under its underscore spelling with a usable text.
  const bj::object snapshot{
      {"intake", bj::object{{"topic", "  Pricing  "},
                            {"decisionGoal", "   "},
                            {"decision_goal", " Raise prices? "}}}};
  // The answer is JSON inside a Markdown code fence and supplies two of the four artifacts: the
  // preview and the source index. The brief source and the decision log must then come from the
  // defaults. The double backslash leaves an escape in the JSON, which becomes a line break when
  // it is parsed.
  const std::string answer =
      "```json\n{\"briefPreviewMd\": \"  # Pricing brief\\nRaise by 5%.  \","
      " \"sourceIndex\": {\"schemaVersion\": \"custom.index.v2\","
      " \"sources\": [{\"id\": \"intake\", \"title\": \"Mine\"}]}}\n```";
  const Synced s = run_pack("nuvra-brief-runner", snapshot, answer);
  ASSERT_FALSE(HasFailure());
  const std::vector<bj::object> entries = runner_entries(s.manifest);
  ASSERT_EQ(entries.size(), 4u) << bj::serialize(s.manifest);
  const bj::array source_refs = refs(s);

  struct Want {
    std::string id, file, kind, section;
  };
  // The order is part of the expectation, since entry i of the manifest is compared with row i.
  const Want wants[] = {{"brief_preview", "brief_preview.md", "markdown", "Brief"},
                        {"brief_source", "brief_source.md", "markdown", "Sources"},
                        {"source_index", "source_index.json", "json", "Sources"},
                        {"decision_log", "decision_log.json", "json", "Decisions"}};
  for (std::size_t i = 0; i < 4; ++i) {
    const Want& w = wants[i];
    // A copy is taken because members are removed from it below, while the originals are read
    // again after the loop.
    bj::object e = entries[i];
    ASSERT_TRUE(e.at("absolutePath").is_string()) << bj::serialize(e);
    const std::filesystem::path path(std::string(e.at("absolutePath").as_string()));
    // The folders before the run id depend on the machine and are ignored. From there on the path
    // must be the run id, the node id, "workspace" and the file name.
    EXPECT_TRUE(path.string().ends_with("/" + s.flow + "/native_business_work_pack/workspace/" +
                                        w.file))
        << path;
    EXPECT_EQ(e.at("uri"), e.at("absolutePath"));
    // A JSON artifact is held twice, in its file and in the manifest, and the two must agree.
    // Markdown artifacts exist as files only, so a structured copy there would be an error.
    if (w.kind == "json") {
      EXPECT_EQ(bj::parse(testing::read_file(path)), e.at("structured")) << w.id;
    } else {
      EXPECT_FALSE(e.contains("structured")) << w.id;
    }
    // The members already checked are removed so that the rest can be compared as one object. That
    // makes an unexpected extra member fail the test too. Erasing may reorder the members, which
    // does not matter for equality.
    e.erase("uri");
    e.erase("absolutePath");
    e.erase("structured");
    // Role and project are copied from the entry itself, so the comparison says nothing about
    // them. The check after it at least requires both to be strings.
    const bj::object expected{
        {"artifactId", w.id},
        {"contractId", w.id},
        {"title", w.file},
        {"kind", w.kind},
        {"fileName", w.file},
        {"sourceRunId", s.flow},
        {"nodeId", "native_business_work_pack"},
        {"roleId", e.at("roleId")},
        {"projectId", e.at("projectId")},
        {"deliverySection", w.section},
        {"schemaVersion", "nuvra.native_business_artifact.v1"},
        {"sourceRefs", source_refs},
        {"provenance", bj::object{{"source", "native_business_work_pack_assembler"},
                                  {"sourceRunId", s.flow},
                                  {"sourceRefs", source_refs}}},
        {"metadata",
         bj::object{{"contractId", w.id}, {"deliverySection", w.section}, {"fileName", w.file}}}};
    EXPECT_EQ(e, expected) << w.id;
    EXPECT_TRUE(e.at("roleId").is_string() && e.at("projectId").is_string()) << w.id;
  }

  // The answer's preview, trimmed; the source note from the intake, its snapshot as written.
  EXPECT_EQ(testing::read_file(std::string(entries[0].at("absolutePath").as_string())),
            "# Pricing brief\nRaise by 5%.");
  // The topic is trimmed for its heading, while the snapshot below shows the intake with its
  // spaces. Its keys are sorted by byte value, which puts decisionGoal before decision_goal
  // because "G" comes before "_". No materials were given, so "Intake notes" is the default.
  EXPECT_EQ(testing::read_file(std::string(entries[1].at("absolutePath").as_string())),
            "# Brief Source\n\n## Topic\nPricing\n\n## Source Materials\nIntake notes\n\n"
            "## Intake Snapshot\n```json\n{\n  \"decisionGoal\": \"   \",\n  \"decision_goal\": "
            "\" Raise prices? \",\n  \"topic\": \"  Pricing  \"\n}\n```\n");

  // The answer's index keeps its schema and own intake source; the run source is added.
  const bj::value& index = entries[2].at("structured");
  EXPECT_EQ(index.at("schemaVersion"), "custom.index.v2");
  EXPECT_EQ(index.at("workflowRunId"), bj::value(s.flow));
  EXPECT_EQ(index.at("workPackInstanceId"), bj::value(s.instance_id));
  EXPECT_EQ(index.at("sourceRefs"), source_refs);
  // The answer already had a source with the id "intake", so no default one is added beside it.
  // The run's own source was absent and is appended, which makes two.
  const bj::array& sources = index.at("sources").as_array();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0], (bj::object{{"id", "intake"}, {"title", "Mine"}}));
  EXPECT_EQ(sources[1].at("id"), "workflow_run");
  EXPECT_EQ(sources[1].at("workflowRunId"), bj::value(s.flow));

  // No log in the answer: the default one, whose question is the trimmed second goal key.
  const bj::value& log = entries[3].at("structured");
  EXPECT_EQ(log.at("schemaVersion"), "nuvra.brief_decision_log.v1");
  ASSERT_EQ(log.at("decisions").as_array().size(), 2u);
  // The blank decisionGoal counts as not given, so the search goes on to decision_goal, whose
  // value is trimmed from " Raise prices? ".
  EXPECT_EQ(log.at("decisions").at(0).at("question"), "Raise prices?");
  EXPECT_EQ(log.at("decisions").at(1).at("id"), "traceability-check");
  EXPECT_EQ(log.at("sourceRefs"), source_refs);

  // The pack's files head the manifest's sections.
  EXPECT_EQ(s.manifest.at("deliverySections").at("Brief").at(0), "brief_preview");
  EXPECT_EQ(s.manifest.at("deliverySections").at("Sources").as_array().at(0), "brief_source");
  EXPECT_EQ(s.manifest.at("deliverySections").at("Sources").as_array().at(1), "source_index");
}

TEST_F(PackRunnerChannelTest, CampaignPackCarriesThePreviousBriefAndItsMetricsArtifacts) {
  start_desktop();
  const bj::object previous{{"briefRunId", "brief-run-1"}, {"title", "Pricing"}};
  // The channel list contains empty and blank parts: split at the commas, trimmed and with the
  // blanks dropped, " Mail,, Shop , ," leaves Mail and Shop. Goal, market and time window are left
  // out so that their defaults show in the texts.
  const bj::object snapshot{
      {"intake", bj::object{{"productOrService", "Desk lamp"},
                            {"channels", " Mail,, Shop , ,"},
                            {"metrics_input", " CTR 3% "}}},
      {"previousBrief", previous}};
  // A plain answer holds no runner payload: every artifact takes its default.
  const Synced s = run_pack("nuvra-campaign-pack", snapshot, "All done, see the plan.");
  ASSERT_FALSE(HasFailure());
  const std::vector<bj::object> entries = runner_entries(s.manifest);
  std::vector<std::string> ids;
  for (const bj::object& e : entries) ids.emplace_back(e.at("artifactId").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"campaign_brief", "offer_matrix", "audience_map",
                                           "channel_plan", "creative_variants",
                                           "launch_checklist", "metrics_sheet", "review_report",
                                           "next_round_plan"}));
  // The reference to the previous brief has to appear in up to three places: on the entry, in its
  // provenance and, where there is one, in the structured document. Markdown entries have no such
  // document, hence the optional lookup.
  for (const bj::object& e : entries) {
    EXPECT_EQ(e.at("previousBriefRef"), previous) << e.at("artifactId");
    EXPECT_EQ(e.at("provenance").at("previousBriefRef"), previous) << e.at("artifactId");
    EXPECT_EQ(e.at("title"), e.at("fileName"));
    if (const bj::value* doc = e.if_contains("structured")) {
      EXPECT_EQ(doc->at("previousBriefRef"), previous) << e.at("artifactId");
      EXPECT_EQ(doc->at("workPackInstanceId"), bj::value(s.instance_id));
    }
  }
  // A fatal check, because the lines below address entries by number up to 8.
  ASSERT_EQ(entries.size(), 9u);
  auto file = [&](std::size_t i) {
    return testing::read_file(std::string(entries[i].at("absolutePath").as_string()));
  };
  EXPECT_EQ(file(0),
            "# Campaign Brief: Desk lamp\n\n## Goal\nCampaign goal\n\n## Target Market\n"
            "Target market\n\n## Time Window\nLaunch window\n");
  EXPECT_EQ(entries[3].at("structured").at("channels"), (bj::array{"Mail", "Shop"}));
  // The texts mix given and default values: the product comes from the intake, while "Target
  // market" and "Campaign goal" stand in for values it did not contain.
  EXPECT_EQ(file(4),
            "# Creative Variants\n\n## Direct Offer\nDesk lamp for Target market\n\n"
            "## Proof-led Angle\nUse brief-backed proof to drive Campaign goal.\n");
  EXPECT_EQ(entries[6].at("structured").at("input"), "CTR 3%");
  EXPECT_EQ(file(7), "# Review Report\n\nMetrics input:\n\nCTR 3%\n");
  // One entry is named for each of seven sections. The index literals are unsigned so that the
  // pairs share one type and fit the subscript.
  for (const auto& [i, section] :
       {std::pair{0u, "Strategy"}, std::pair{1u, "Planning"}, std::pair{4u, "Creative"},
        std::pair{5u, "Launch"}, std::pair{6u, "Metrics"}, std::pair{7u, "Review"},
        std::pair{8u, "Reuse"}}) {
    EXPECT_EQ(entries[i].at("deliverySection"), section) << i;
  }
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// Adds the preparation shared by the run tests below. The assignment id is formed from the pack
// id, so a test calling assigned_instance() more than once has to pass different pack ids, as the
// step title test does.
class WorkPackRunChannelTest : public WorkPackChannelTest {
 protected:
  // An instance of the pack `pack_id` titled `title`, assigned through a new workflow
  // assignment of its role to `workflow`; its id.
  std::string assigned_instance(const std::string& pack_id, const std::string& title,
                                const std::string& workflow) {
    const bj::value made = ok("opc_work_pack_instance_create",
                              input({{"workPack", bj::object{{"id", pack_id}, {"title", title}}}}));
    EXPECT_TRUE(made.is_object());
    // An empty id signals failure, since a function with a return value cannot use fatal
    // assertions. The callers assert that the id is not empty before going on.
    if (!made.is_object()) return "";
    const std::string id(made.at("id").as_string());
    auto db = app_db();
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return "";
    EXPECT_TRUE(db->exec(fmt::format(
        "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
        "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
        "updated_at, project_id) SELECT 'aa-{3}', tenant_id, id, '{0}', 'workflow', '{4}', "
        "'Flow', 'active', created_by, created_by, 't', 't', '{1}' FROM companies WHERE id = "
        "'{2}'",
        made.at("roleId").as_string(), made.at("projectId").as_string(),
        made.at("companyId").as_string(), pack_id, workflow)));
    EXPECT_TRUE(
        ok("opc_work_pack_instance_assign",
           input({{"id", id}, {"workflowId", workflow}, {"agentAssignmentId", "aa-" + pack_id}}))
            .is_object());
    return id;
  }
};

// An instance assigned to a built-in domain pack by the pack's own id runs the pack's workflow:
// the body's brief keys reach the research executor, which finds no search connection to go
// through, and the ended run syncs back to the instance.
TEST_F(WorkPackRunChannelTest, AnInstanceRunsABuiltInDomainPackByItsId) {
  start_desktop();
  // The test creates no workflow of this name; the id belongs to the built-in pack and is entered
  // as the assignment's target like that of a workflow the user made.
  const std::string id = assigned_instance("pack.tides", "Tides", "research.report.workflow");
  ASSERT_FALSE(id.empty());
  const std::string body = bj::serialize(bj::object{{"topic", "tide tables"}, {"depth", "quick"}});
  const bj::value started = ok("opc_work_pack_instance_run", input({{"id", id}, {"body", body}}));
  ASSERT_TRUE(started.is_object());
  const bj::value flow = started.at("workflowRunId");
  bj::value detail;
  // Both endings stop the wait. The run is expected to fail for want of a search connection, so
  // waiting for success alone would use up the whole time.
  EXPECT_TRUE(testing::eventually([&] {
    detail = ok("workflow_run_get", bj::object{{"runId", flow}});
    const auto status = detail.at("run").at("status");
    return status == "success" || status == "failed";
  }));
  EXPECT_EQ(detail.at("run").at("workflowId"), "research.report.workflow");
  ASSERT_FALSE(detail.at("nodeRuns").as_array().empty()) << bj::serialize(detail);
  const bj::value& entry = detail.at("nodeRuns").at(0);
  EXPECT_EQ(entry.at("nodeId"), "research-entry");
  // The topic was a member of the body string. Finding it in the node's resolved input shows that
  // the body was unpacked on its way through the run.
  EXPECT_EQ(entry.at("inputResolved").at("topic"), "tide tables") << bj::serialize(entry);
  EXPECT_EQ(entry.at("error"), "research_executor_no_verified_tasks:research_search_execute_failed")
      << bj::serialize(entry);
  const bj::value synced = ok("opc_work_pack_instance_sync_run", input({{"workflowRunId", flow}}));
  ASSERT_TRUE(synced.is_object());
  // A failed workflow run can still be synced: the call itself succeeds and records the failure on
  // the instance's run.
  EXPECT_EQ(synced.at("run").at("status"), "failed") << bj::serialize(synced);
}

// The assistant step of a Work Pack run is titled by the instance it works for, trimmed; the
// workflow's name stands in only for an instance without a title. The instruction names the
// same title.
TEST_F(WorkPackRunChannelTest, AnAgentStepIsTitledByItsInstance) {
  start_desktop();
  ASSERT_TRUE(
      ok("workflow_create",
         bj::object{
             {"payload",
              bj::object{{"id", "wf-titled"},
                         {"name", "Flow name"},
                         {"status", "active"},
                         {"nodes", bj::array{bj::object{
                                       {"id", "task"},
                                       {"type", "capability"},
                                       {"name", "Task"},
                                       {"capabilityId", "agent.task.run"},
                                       {"metadata", bj::object{{"instruction", "Write it"}}}}}}}}})
          .is_object());
  struct Case {
    std::string pack;
    std::string created_title;
    std::optional<std::string> stored_title;  // written over the created one
    std::string session_title;
  };
  // The first case keeps its created title. In the second "  Lane plan \t" is trimmed to "Lane
  // plan". In the third three spaces trim to nothing, so the workflow's "Flow name" is used.
  const Case cases[] = {
      {"pack.titled.a", "Harbour survey", std::nullopt, "Harbour survey"},
      {"pack.titled.b", "Lane", "  Lane plan \t", "Lane plan"},
      {"pack.titled.c", "Blank", "   ", "Flow name"},
  };
  auto db = app_db();
  ASSERT_TRUE(db) << db.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pack);
    const std::string id = assigned_instance(c.pack, c.created_title, "wf-titled");
    ASSERT_FALSE(id.empty());
    // The padded and blank titles are written straight to the table after the instance was created
    // and assigned, so no command can tidy them first. The run then has to cope with the stored
    // text as it is.
    if (c.stored_title) {
      ASSERT_TRUE(db->exec(fmt::format(
          "UPDATE work_pack_instances SET title = '{}' WHERE id = '{}'", *c.stored_title, id)));
    }
    const bj::value started = ok("opc_work_pack_instance_run", input({{"id", id}, {"body", "go"}}));
    ASSERT_TRUE(started.is_object());
    bj::value step;
    EXPECT_TRUE(testing::eventually([&] {
      step = ok("workflow_agent_step_claim", bj::object{{"pageInstanceId", "page"}});
      return step.is_object();
    }));
    ASSERT_TRUE(step.is_object());
    // The step must belong to the run just started, or the title would be compared with that of
    // another case.
    EXPECT_EQ(step.at("workflowRunId"), started.at("workflowRunId"));
    EXPECT_EQ(step.at("sessionTitle"), bj::value(c.session_title));
    const std::string named = "of the Work Pack \"" + c.session_title + "\"";
    EXPECT_NE(std::string_view(step.at("requestText").as_string()).find(named),
              std::string_view::npos)
        << step.at("requestText");
    // Ends this case's run, so that it is no longer active when the next case starts one on the
    // same workflow.
    ok("opc_work_pack_instance_cancel_run", input({{"instanceId", id}}));
  }
}

// The desktop's app.db gives a run its error summary with the run's own columns, before the
// stamps, and the execution link after them.
TEST_F(WorkPackChannelTest, ARunTableCarriesItsErrorSummaryBeforeItsStamps) {
  start_desktop();
  // The reply is not needed. The call lets the desktop work on its database before the test opens
  // the same file.
  list();
  auto db = app_db();
  ASSERT_TRUE(db) << db.error().text();
  // SQLite's table information gives a column's position in `cid`, so ordering by it returns the
  // columns as the table lays them out.
  auto s =
      db->prepare("SELECT name FROM pragma_table_info('work_pack_instance_runs') ORDER BY cid");
  ASSERT_TRUE(s) << s.error().text();
  std::vector<std::string> columns;
  while (*s->step() == storage::StepResult::kRow) columns.push_back(s->column_text(0));
  // The position counts here, not just the name: error_summary stands before created_at, and
  // execution_run_id comes last. Statements that rely on column order depend on this layout.
  EXPECT_EQ(columns, (std::vector<std::string>{
                         "id", "schema_version", "instance_id", "workflow_run_id", "status",
                         "artifact_manifest_json", "inbox_task_id", "deliverable_id", "review_json",
                         "error_summary", "created_at", "updated_at", "execution_run_id"}));
}

}  // namespace
}  // namespace nuvra
