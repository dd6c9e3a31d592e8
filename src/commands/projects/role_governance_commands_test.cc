// A role's goal, workflow binding, default policy and assignments, a company's budget policy
// and a project's notes through the commands: the defaults, the company and project checks,
// the rules that keep bindings and workflow assignments pointing at each other, and the
// read-only guard.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/projects/company_command_test_fixture.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::projects {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Drives the governance commands from JSON arguments to JSON answers and error texts. SetUp adds a
// Growth Lead role to the base fixture's company, and the expected slugs, titles and targets below
// derive from that title. Tests call ok() when a command must succeed, getting its parsed answer,
// and refused() when it must fail, getting its error text; both report a wrong outcome without
// stopping the test. A test that needs read-only mode writes the mode file into the data directory
// once the records it needs exist, since guarded writes are refused from then on.
class RoleGovernanceCommandsTest : public CompanyCommandTest {
 protected:
  // The base must be set up first, as the role is created in its company.
  void SetUp() override {
    CompanyCommandTest::SetUp();
    role_ = std::string(ok("opc_company_role_create",
                           {{"input", {{"companyId", company_}, {"title", "Growth Lead"}}}})
                            .at("id")
                            .as_string());
  }
  // An answer that does not parse becomes JSON null. Reading a field of that throws, so a test
  // that wants a clear message asserts is_object() first.
  bj::value ok(std::string command, bj::object args) {
    auto answer = call(command, nuvra::json::write(bj::value(args)));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return nuvra::json::parse(answer.json).value_or(nullptr);
  }
  // Passes only if the command fails, and gives the error text for an exact or prefix comparison.
  std::string refused(std::string command, bj::object args) {
    auto answer = call(command, nuvra::json::write(bj::value(args)));
    EXPECT_FALSE(answer.ok) << command << ": " << answer.json;
    return answer.error();
  }
  std::string role_;
};

TEST_F(RoleGovernanceCommandsTest, AGoalNamedAfterTheRoleOncePerCompany) {
  const bj::value goal = ok("opc_company_role_create_goal", {{"companyRoleId", role_}});
  // The slug is the role title in lower case with a dash for the space, plus -goal: Growth Lead
  // gives growth-lead-goal.
  EXPECT_EQ(goal.at("slug"), "growth-lead-goal");
  EXPECT_EQ(goal.at("title"), "Growth Lead Goal");
  EXPECT_EQ(goal.at("description"), "Primary operating goal for Growth Lead");
  EXPECT_EQ(goal.at("status"), "draft");
  EXPECT_EQ(goal.at("priority"), "medium");
  EXPECT_EQ(goal.at("ownerRoleId"), bj::value(role_));
  EXPECT_EQ(goal.at("projectId"), nullptr);
  EXPECT_EQ(goal.at("successCriteriaJson"), (bj::object{{"fromRole", "Growth Lead"}}));
  EXPECT_EQ(goal.at("kpiSnapshotJson"), bj::object());
  // A second goal for the role without a project clashes with the first. Only the front of the
  // message is compared, leaving the rest free to change.
  EXPECT_TRUE(refused("opc_company_role_create_goal", {{"companyRoleId", role_}})
                  .starts_with("Failed to create goal: "));
  // The role already has a goal, yet the error is about the project, so the project check runs
  // before the goal is stored.
  EXPECT_EQ(refused("opc_company_role_create_goal",
                    {{"companyRoleId", role_}, {"projectId", "no-such-project"}}),
            "project 不存在，或不属于当前 company");
  EXPECT_EQ(refused("opc_company_role_create_goal", {{"companyRoleId", "no-such-role"}}),
            "Failed to read company role: Query returned no rows");
  // The scope id is compared as well, so an event for another goal would not pass.
  const bj::value events = ok("opc_audit_event_list", {});
  bool audited = false;
  for (const bj::value& e : events.as_array()) {
    audited = audited || (e.at("eventType") == "goal.created" && e.at("scopeId") == goal.at("id"));
  }
  EXPECT_TRUE(audited) << bj::serialize(events);
}

TEST_F(RoleGovernanceCommandsTest, BindingsFollowTheRoleGoalAndAssignments) {
  const bj::value binding =
      ok("opc_company_role_create_workflow_binding", {{"companyRoleId", role_}});
  // No workflow was named, so a draft id is made from the role's slug.
  EXPECT_EQ(binding.at("workflowId"), "draft/growth-lead");
  EXPECT_EQ(binding.at("bindingKind"), "role_capability");
  EXPECT_EQ(binding.at("triggerMode"), "manual");
  EXPECT_EQ(binding.at("status"), "draft");
  // goalId is present as null rather than left out; the whole object is compared, so an extra key
  // would fail too.
  EXPECT_EQ(binding.at("inputTemplateJson"),
            (bj::object{{"task", "Growth Lead"}, {"goalId", nullptr}}));
  EXPECT_EQ(binding.at("guardPolicyJson"),
            (bj::object{{"source", "opc-default"}, {"companyRoleId", role_}}));

  // A goal of the project cannot back a binding without one.
  const bj::value goal =
      ok("opc_company_role_create_goal", {{"companyRoleId", role_}, {"projectId", project_}});
  EXPECT_EQ(refused("opc_company_role_create_workflow_binding",
                    {{"companyRoleId", role_}, {"goalId", goal.at("id")}}),
            "workflow binding 的 project_id 与 goal 的 project_id 不匹配");
  // The same goal is accepted once the binding names its project.
  const bj::value with_goal =
      ok("opc_company_role_create_workflow_binding",
         {{"companyRoleId", role_}, {"goalId", goal.at("id")}, {"projectId", project_}});
  EXPECT_EQ(with_goal.at("inputTemplateJson").at("goalId"), goal.at("id"));

  // A workflow assignment must point at a bound workflow; once there is one, new bindings must
  // bind a declared target.
  EXPECT_EQ(refused("opc_company_role_create_agent_assignment",
                    {{"companyRoleId", role_}, {"assignmentKind", "workflow"}}),
            "当前 company role 已存在 workflow binding，workflow assignment 必须指向已绑定的 "
            "workflow");
  // The spaces around the target are trimmed before it is looked up, so it matches the workflow
  // bound at the start.
  const bj::value assignment =
      ok("opc_company_role_create_agent_assignment", {{"companyRoleId", role_},
                                                      {"assignmentKind", "workflow"},
                                                      {"targetRef", " draft/growth-lead "}});
  EXPECT_EQ(assignment.at("targetRef"), "draft/growth-lead");
  EXPECT_EQ(assignment.at("targetName"), "Growth Lead Workflow Assignee");
  EXPECT_EQ(
      refused("opc_company_role_create_workflow_binding",
              {{"companyRoleId", role_}, {"workflowId", "workflow/other"}}),
      "当前 company role 已存在 workflow 类型 assignment，workflow binding 必须绑定到已声明的 "
      "workflow target_ref");
  // Binding the declared workflow again succeeds although the role is bound to it already, so a
  // repeat isn't refused as a duplicate.
  EXPECT_EQ(ok("opc_company_role_create_workflow_binding",
               {{"companyRoleId", role_}, {"workflowId", "draft/growth-lead"}})
                .at("status"),
            "draft");
}

TEST_F(RoleGovernanceCommandsTest, ThePolicyAndItsRuntimeAssignment) {
  const bj::value policy =
      ok("opc_company_role_create_execution_policy", {{"companyRoleId", role_}});
  EXPECT_EQ(policy.at("policyName"), "Growth Lead Default Policy");
  EXPECT_EQ(policy.at("status"), "draft");
  const bj::value& profile = policy.at("executionProfileJson");
  EXPECT_EQ(profile.at("runtime"), "openclaw");
  EXPECT_EQ(profile.at("autonomyMode"), "supervised");
  EXPECT_EQ(profile.at("templateSource"), nullptr);
  EXPECT_EQ(policy.at("toolPolicyJson").at("blockedGroups"),
            (bj::array{"providers", "destructive"}));

  // Without a policy named the role's latest is taken; the runtime target follows the role.
  const bj::value runtime =
      ok("opc_company_role_create_agent_assignment", {{"companyRoleId", role_}});
  EXPECT_EQ(runtime.at("assignmentKind"), "runtime_adapter");
  // Made of runtime/ and the runtime in the profile of the policy created above.
  EXPECT_EQ(runtime.at("targetRef"), "runtime/openclaw");
  EXPECT_EQ(runtime.at("targetName"), "Growth Lead Executor");
  EXPECT_EQ(runtime.at("policyId"), policy.at("id"));
  EXPECT_EQ(runtime.at("configJson"), (bj::object{{"contextMode", "isolated"},
                                                  {"toolScope", "role_scoped"},
                                                  {"delegationMode", "explicit_only"},
                                                  {"targetKind", "runtime_adapter"}}));
  const bj::value skill = ok("opc_company_role_create_agent_assignment",
                             {{"companyRoleId", role_}, {"assignmentKind", "skill"}});
  // A skill target is skill/opc- plus the role's slug, and the end of the target name depends on
  // the assignment kind: Executor, Skill Assignee or Workflow Assignee.
  EXPECT_EQ(skill.at("targetRef"), "skill/opc-growth-lead");
  EXPECT_EQ(skill.at("targetName"), "Growth Lead Skill Assignee");

  struct Case {
    bj::object args;
    const char* error;
  };
  // The expected text shows which check answers. The two cases that give just a target rely on the
  // default kind runtime_adapter, and the second of them is compared with the runtime of the
  // policy created above.
  const Case cases[] = {
      {{{"assignmentKind", "robot"}}, "不支持的 assignment kind: robot"},
      {{{"assignmentKind", "skill"}, {"targetRef", "runtime/x"}},
       "skill assignment 不能指向 runtime/ 或 workflow/ 引用"},
      {{{"targetRef", "tools/x"}},
       "runtime_adapter assignment 必须使用 runtime/... 作为 target_ref"},
      {{{"targetRef", "runtime/codex"}},
       "runtime_adapter assignment 必须与 policy.runtime 保持一致"},
      {{{"projectId", "no-such-project"}}, "project 不存在，或不属于当前 company"},
  };
  for (const Case& c : cases) {
    bj::object args = c.args;
    args["companyRoleId"] = role_;
    EXPECT_EQ(refused("opc_company_role_create_agent_assignment", args), c.error)
        << bj::serialize(args);
  }
}

TEST_F(RoleGovernanceCommandsTest, BudgetPoliciesTakeTheDefaultsAndTheirScopeRules) {
  const bj::value policy = ok("opc_company_create_budget_policy", {{"companyId", company_}});
  EXPECT_EQ(policy.at("scopeKind"), "company");
  // With no scope given the policy covers the company itself, and its scope id is the company's.
  EXPECT_EQ(policy.at("scopeId"), bj::value(company_));
  EXPECT_EQ(policy.at("periodKind"), "monthly");
  EXPECT_EQ(policy.at("currency"), "USD");
  EXPECT_EQ(policy.at("hardLimitMinor"), 500000);
  // The default soft limit is 70 percent of the hard one: 350000 of 500000.
  EXPECT_EQ(policy.at("softLimitMinor"), 350000);
  EXPECT_EQ(policy.at("actionOnSoftLimit"), "notify");
  EXPECT_EQ(policy.at("actionOnHardLimit"), "block");
  EXPECT_EQ(policy.at("status"), "draft");
  EXPECT_EQ(policy.at("rulesJson"), (bj::object{{"source", "opc-default"},
                                                {"notifications", bj::array{"finance", "ops"}}}));
  // The scope kind is trimmed before it is checked and stored, so " role " comes back as role.
  const bj::value role_scoped =
      ok("opc_company_create_budget_policy",
         {{"companyId", company_}, {"scopeKind", " role "}, {"scopeId", role_}});
  EXPECT_EQ(role_scoped.at("scopeKind"), "role");

  const bj::value goal =
      ok("opc_company_role_create_goal", {{"companyRoleId", role_}, {"projectId", project_}});
  // A policy scoped to a goal must name the goal's own project; the same call without it is one of
  // the refused cases below.
  EXPECT_EQ(ok("opc_company_create_budget_policy", {{"companyId", company_},
                                                    {"scopeKind", "goal"},
                                                    {"scopeId", goal.at("id")},
                                                    {"projectId", project_}})
                .at("projectId"),
            bj::value(project_));
  struct Case {
    bj::object args;
    const char* error;
  };
  // With just a project named, the scope falls back to the company, whose project does not match,
  // so the call is refused even though the project exists. A scope kind of workflow_run is refused
  // in the same way as the made-up team.
  const Case cases[] = {
      {{{"scopeKind", "team"}}, "不支持的预算作用域: team"},
      {{{"scopeKind", "company"}, {"scopeId", "other"}},
       "company scope 的 scope_id 必须等于当前 company_id"},
      {{{"scopeKind", "goal"}, {"scopeId", goal.at("id")}},
       "budget policy 的 project_id 与 goal 的 project_id 不匹配"},
      {{{"projectId", project_}}, "budget policy 的 project_id 与 company 的 project_id 不匹配"},
      {{{"projectId", "no-such-project"}}, "project 不存在，或不属于当前 company"},
      {{{"scopeKind", "workflow_run"}}, "不支持的预算作用域: workflow_run"},
      // A blank scope id is the company id, which no role has.
      {{{"scopeKind", "role"}, {"scopeId", "  "}},
       "Failed to read company role: Query returned no rows"},
  };
  for (const Case& c : cases) {
    bj::object args = c.args;
    args["companyId"] = company_;
    EXPECT_EQ(refused("opc_company_create_budget_policy", args), c.error) << bj::serialize(args);
  }
}

// The project's notes through the commands: defaults once, a save read back, the refusals.
TEST_F(RoleGovernanceCommandsTest, ProjectNotes) {
  const bj::value defaults = ok("opc_project_note_ensure_defaults", {{"projectId", project_}});
  EXPECT_EQ(defaults.at("created"), (bj::array{"project.md", "decisions.md", "release.md"}));
  // The project id has a leading space to show that it is trimmed. The content's first line is
  // empty, so the summary must come from the heading, without its # mark.
  const bj::value saved = ok("opc_project_note_save", {{"input",
                                                        {{"projectId", " " + project_},
                                                         {"fileName", "release.md"},
                                                         {"content", "\n# v1 shipped\n"}}}});
  EXPECT_EQ(saved.at("summary"), "v1 shipped");
  EXPECT_EQ(saved.at("exists"), true);
  const bj::value listed = ok("opc_project_note_list", {{"projectId", project_}});
  ASSERT_EQ(listed.as_array().size(), 3u);
  // release.md is third, in the order in which the defaults were created. The content comes back
  // with its blank first line, so saving does not trim it.
  EXPECT_EQ(listed.as_array()[2].at("content"), "\n# v1 shipped\n");
  // A second call finds the three files and creates none, the saved one included.
  EXPECT_TRUE(ok("opc_project_note_ensure_defaults", {{"projectId", project_}})
                  .at("created")
                  .as_array()
                  .empty());
  EXPECT_EQ(refused("opc_project_note_list", {{"projectId", " "}}), "项目 ID 不能为空");
  // notes.md isn't one of the three default names, and the error comes even though the project is
  // valid.
  EXPECT_EQ(
      refused("opc_project_note_save",
              {{"input", {{"projectId", project_}, {"fileName", "notes.md"}, {"content", ""}}}}),
      "不支持的项目笔记文件");
  EXPECT_TRUE(refused("opc_project_note_list", {{"projectId", "no-such-project"}})
                  .starts_with("Failed to read project: "));
  // Turns the environment read-only from here on, so the writes above had to come first; the next
  // command picks the mode up without a new fixture.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("opc_project_note_ensure_defaults", {{"projectId", project_}}),
            "当前处于只读模式，已阻止写操作: opc.project_note.ensure_defaults");
  EXPECT_EQ(
      refused("opc_project_note_save",
              {{"input", {{"projectId", project_}, {"fileName", "project.md"}, {"content", ""}}}}),
      "当前处于只读模式，已阻止写操作: opc.project_note.save");
  // Listing is a read and still works in read-only mode.
  EXPECT_EQ(ok("opc_project_note_list", {{"projectId", project_}}).as_array().size(), 3u);
}

// The role's files in the project workspace: the missing ones written, an existing one kept.
TEST_F(RoleGovernanceCommandsTest, RoleWorkspaceFiles) {
  // The role exists, so the missing project alone causes the refusal.
  EXPECT_EQ(refused("opc_initialize_role_project_workspace", {{"roleId", role_}}),
            "初始化项目工作空间文件时必须指定项目");
  const bj::value first =
      ok("opc_initialize_role_project_workspace", {{"roleId", role_}, {"projectId", project_}});
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("createdFiles").as_array().size(), 4u);
  EXPECT_TRUE(first.at("existingFiles").as_array().empty());
  const std::string memory(first.at("memoryPath").as_string());
  EXPECT_TRUE(memory.ends_with("MEMORY.md")) << memory;
  // Replaces the generated text, so an overwrite by the second call would show in the check of the
  // file's content.
  testing::write_file(memory, "kept");
  const bj::value again =
      ok("opc_initialize_role_project_workspace", {{"roleId", role_}, {"projectId", project_}});
  EXPECT_TRUE(again.at("createdFiles").as_array().empty());
  EXPECT_EQ(again.at("existingFiles").as_array().size(), 4u);
  EXPECT_EQ(testing::read_file(memory), "kept");

  const bj::value other = ok("opc_company_create", {{"input", {{"name", "Other"}}}});
  // The project belongs to the fixture's company and this role to another, so both ids are valid
  // and just the pairing is wrong.
  const bj::value foreign_role = ok(
      "opc_company_role_create", {{"input", {{"companyId", other.at("id")}, {"title", "Scout"}}}});
  EXPECT_EQ(refused("opc_initialize_role_project_workspace",
                    {{"roleId", foreign_role.at("id")}, {"projectId", project_}}),
            "project 不属于当前 company");
}

// Templates imported from a folder through the command: the job and its templates answer, a
// missing path is refused, and read-only mode stops the import before any job is made.
TEST_F(RoleGovernanceCommandsTest, TemplatesImportedFromAFolder) {
  const fs::path dir = temp_path() / "templates";
  testing::write_file(dir / "scout.md",
                      "---\nname: Scout\ndescription: Looks ahead\n---\n\n## Mission\nWatch\n");
  // Lacks the front matter the other file has, so it fails alone: one success out of two files
  // gives the status partial.
  testing::write_file(dir / "broken.md", "no front matter\n");
  const bj::value imported =
      ok("opc_template_import_from_path", {{"path", dir.string()}, {"importKind", "local_import"}});
  ASSERT_TRUE(imported.is_object()) << bj::serialize(imported);
  EXPECT_EQ(imported.at("job").at("status"), "partial");
  EXPECT_EQ(imported.at("job").at("successCount"), 1);
  EXPECT_EQ(imported.at("importedTemplates").as_array().size(), 1u);
  EXPECT_EQ(refused("opc_template_import_from_path",
                    {{"path", (dir / "gone").string()}, {"importKind", "local_import"}}),
            "路径不存在: " + (dir / "gone").string());
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  // The same folder was imported above, so the refusal can come only from the mode.
  EXPECT_EQ(refused("opc_template_import_from_path",
                    {{"path", dir.string()}, {"importKind", "local_import"}}),
            "当前处于只读模式，已阻止写操作: opc.template.import_from_path");
}

// The built-in catalogue of the resource folder: the edition the locale prefers, imported as
// agency templates under one job; a second import updates the same templates; a resource folder
// without the catalogue and read-only mode are refused before any job is made.
TEST_F(RoleGovernanceCommandsTest, BuiltinTemplatesImportedFromTheResources) {
  // Two editions side by side, with one template in each, so the title tells which was read.
  const fs::path resources = temp_path() / "res";
  const auto agent = [](std::string_view name) {
    return fmt::format("---\nname: {}\ndescription: Helps\n---\n\n## Mission\nShip\n", name);
  };
  testing::write_file(resources / "opc-templates" / "agency-agents" / "engineering" / "a.md",
                      agent("Backend Builder"));
  // Has no front matter. It must be passed over without a trace: the loop below expects status
  // completed, one template and no skipped file.
  testing::write_file(resources / "opc-templates" / "agency-agents" / "engineering" / "README.md",
                      "# Read me\n");
  testing::write_file(resources / "opc-templates" / "agency-agents-zh" / "design" / "z.md",
                      agent("Chinese Designer"));
  testing::ScopedEnv env;
  // The import command is given no path; it finds the catalogue through this variable, so it must
  // be set before the first call.
  env.set("NUVRA_RESOURCE_DIR", resources.string());

  struct Case {
    bj::object args;
    std::string_view title;
    std::string_view folder;
  };
  // A missing locale, a null one and en-US choose the default edition. " zh_CN " has spaces around
  // it and an underscore and must still pick the Chinese one.
  for (const Case& c :
       {Case{{}, "Backend Builder", "opc-templates/agency-agents"},
        Case{{{"locale", nullptr}}, "Backend Builder", "opc-templates/agency-agents"},
        Case{{{"locale", " zh_CN "}}, "Chinese Designer", "opc-templates/agency-agents-zh"},
        Case{{{"locale", "en-US"}}, "Backend Builder", "opc-templates/agency-agents"}}) {
    const bj::value imported = ok("opc_template_import_builtin", c.args);
    ASSERT_TRUE(imported.is_object()) << bj::serialize(imported);
    const bj::value& job = imported.at("job");
    EXPECT_EQ(job.at("importKind"), "agency_agents");
    EXPECT_EQ(job.at("status"), "completed");
    // The default folder's name is also the beginning of the Chinese folder's, so this check alone
    // can't tell them apart; the title check does.
    EXPECT_NE(std::string(job.at("sourceRef").as_string()).find(c.folder), std::string::npos)
        << job.at("sourceRef");
    // Stops here on a wrong count, since element 0 is read next.
    ASSERT_EQ(imported.at("importedTemplates").as_array().size(), 1u) << bj::serialize(imported);
    EXPECT_EQ(imported.at("importedTemplates").at(0).at("title"),
              bj::value(bj::string_view(c.title)));
    EXPECT_EQ(imported.at("importedTemplates").at(0).at("sourceKind"), "agency_agents");
    EXPECT_EQ(imported.at("skippedFiles"), bj::array{});
    // The stored job must equal the returned one field for field.
    EXPECT_EQ(ok("opc_template_import_job_get", {{"id", job.at("id")}}), job);
  }
  // Imported again, the template is updated in place: two templates in all, not four.
  EXPECT_EQ(ok("opc_template_list", {}).as_array().size(), 2u);

  // A number is refused while the arguments are decoded, so the import itself doesn't start.
  EXPECT_EQ(refused("opc_template_import_builtin", {{"locale", 5}}),
            "invalid args `locale` for command `opc_template_import_builtin`: invalid type: "
            "integer `5`, expected a string");
  const fs::path empty = temp_path() / "empty";
  env.set("NUVRA_RESOURCE_DIR", empty.string());
  // The error names the missing opc-templates folder, not an edition within it.
  EXPECT_EQ(refused("opc_template_import_builtin", {}),
            "未找到内置模板目录: " + (empty / "opc-templates").string());
  // Puts the catalogue back, so the next refusal is due to read-only mode and not to a missing
  // folder.
  env.set("NUVRA_RESOURCE_DIR", resources.string());
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("opc_template_import_builtin", {{"locale", "zh"}}),
            "当前处于只读模式，已阻止写操作: opc.template.import_builtin");
  // One job for each of the four imports in the loop; the three refused calls added none.
  EXPECT_EQ(ok("opc_template_import_job_list", {}).as_array().size(), 4u);
}

TEST_F(RoleGovernanceCommandsTest, ReadOnlyStopsGoalsAndBindingsOnly) {
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("opc_company_role_create_goal", {{"companyRoleId", role_}}),
            "当前处于只读模式，已阻止写操作: opc.company_role.create_goal");
  EXPECT_EQ(refused("opc_company_role_create_workflow_binding", {{"companyRoleId", role_}}),
            "当前处于只读模式，已阻止写操作: opc.company_role.create_workflow_binding");
  EXPECT_EQ(refused("opc_company_create_budget_policy", {{"companyId", company_}}),
            "当前处于只读模式，已阻止写操作: opc.company.create_budget_policy");
  EXPECT_EQ(refused("opc_initialize_role_project_workspace",
                    {{"roleId", role_}, {"projectId", project_}}),
            "当前处于只读模式，已阻止写操作: opc.role_project_workspace.initialize");
  // These two are not stopped by the mode and must succeed where the calls above were refused. The
  // policy comes first, so the assignment has one to take.
  ok("opc_company_role_create_execution_policy", {{"companyRoleId", role_}});
  ok("opc_company_role_create_agent_assignment", {{"companyRoleId", role_}});
}

}  // namespace
}  // namespace nuvra::commands::projects
