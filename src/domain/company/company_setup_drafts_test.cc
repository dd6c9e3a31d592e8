// Company setup drafts on a real app.db: a draft made from a company's live records, its
// validation against a catalogue, reference replacement and assignment edits with the
// refreshed reference summary, and the refusals of each.
#include "domain/company/company_setup_drafts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/execution_policies.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Runs drafts through a real database: creation from live rows, validation, reference replacement
// and row edits. A test first writes roles, assignments and bindings with the helpers, then
// creates a draft, and then calls the draft functions by its id with a catalogue loader saying
// which workflows and skills this machine has. The helpers share db_, the tenant and company_,
// which SetUp fills, while direct SQL goes through the base fixture's own connection. Live rows
// must be written before the draft is made, since the tests compare its payload with them.
class CompanySetupDraftsTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    // The base step comes first: it registers the migrations and resolves tenant_, which opening
    // the database and creating the company rely on.
    CompanyStoreTest::SetUp();
    db_ = std::move(storage::open_app_database().value());
    auto company = create_company("Acme", std::string("  "));
    ASSERT_TRUE(company) << company.error().text();
    company_ = company->id;
  }
  // Makes an active role whose slug doubles as its title and returns its id. A fatal gtest
  // assertion needs a void function, so a failure here is recorded with EXPECT and the test
  // carries on with an empty id.
  std::string role(std::string slug) {
    auto made = create_company_role(db_, NewCompanyRole{.tenant_id = tenant_.tenant_id,
                                                        .company_id = company_,
                                                        .slug = slug,
                                                        .title = slug,
                                                        .headcount_mode = "single",
                                                        .status = "active",
                                                        .created_by = tenant_.owner_user_id,
                                                        .updated_by = tenant_.owner_user_id});
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }
  // Adds an active assignment named "T", the name later checks look for when a replacement gives
  // none. ASSERT_TRUE leaves only this helper on failure, not the calling test.
  void assignment(const std::string& role_id, std::string kind, std::string ref) {
    // The test clock stands still by itself. Without this second between rows, several would share
    // a creation time and the newest-first order the tests index into would not be fixed.
    advance(std::chrono::seconds(1));
    auto made = create_agent_assignment(
        db_, CreateAgentAssignmentInput{.tenant_id = tenant_.tenant_id,
                                        .company_id = company_,
                                        .company_role_id = role_id,
                                        .assignment_kind = std::move(kind),
                                        .target_ref = std::move(ref),
                                        .target_name = "T",
                                        .status = "active",
                                        .created_by = tenant_.owner_user_id,
                                        .updated_by = tenant_.owner_user_id});
    ASSERT_TRUE(made) << made.error().text();
  }
  // Writes the binding by SQL, with an id of 16 hex digits that SQLite makes from 8 random bytes.
  // The values are formatted into the statement text, so the workflow id must not contain a single
  // quote.
  void binding(const std::string& role_id, std::string workflow) {
    advance(std::chrono::seconds(1));
    exec(fmt::format(
        "INSERT INTO workflow_bindings (id, tenant_id, company_id, company_role_id, workflow_id, "
        "binding_kind, trigger_mode, status, created_by, updated_by, created_at, updated_at) "
        "VALUES (lower(hex(randomblob(8))), '{}', '{}', '{}', '{}', 'role', 'manual', 'active', "
        "'{}', '{}', '{}', '{}')",
        tenant_.tenant_id, company_, role_id, workflow, tenant_.owner_user_id,
        tenant_.owner_user_id, now_rfc3339(), now_rfc3339()));
  }
  static SetupCatalogueLoader catalogue(std::set<std::string, std::less<>> workflows,
                                        std::set<std::string, std::less<>> skills) {
    // Capturing by value gives the loader its own copies of both sets, so it can be stored and
    // called several times after the arguments are gone.
    return [=] { return SetupCatalogue{workflows, skills}; };
  }
  // Flattens each reference to "kind:targetRef" in the order given, so one vector comparison
  // checks order and duplicates together. A missing key or a value that is not a string throws and
  // fails the test.
  static std::vector<std::string> targets(const std::vector<bj::value>& refs) {
    std::vector<std::string> out;
    for (const bj::value& r : refs) {
      out.push_back(std::string(r.at("kind").as_string()) + ":" +
                    std::string(r.at("targetRef").as_string()));
    }
    return out;
  }

  storage::Connection db_;
  std::string company_;
};

TEST_F(CompanySetupDraftsTest, AnEmptyCompanyGivesAnEmptyValidDraft) {
  auto draft = create_company_setup_draft(company_);
  ASSERT_TRUE(draft) << draft.error().text();
  EXPECT_EQ(draft->title, "Acme Setup Draft");
  EXPECT_EQ(draft->summary, "Portable company operating setup for Acme");
  EXPECT_EQ(draft->status, "draft");
  EXPECT_EQ(draft->source_company_id, company_);
  for (const char* key : {"projects", "roles", "goals", "workflowBindings", "executionPolicies",
                          "agentAssignments"}) {
    // Indexing with at() also proves that the key exists: an empty section must be an empty array,
    // not left out.
    EXPECT_EQ(draft->payload_json.at(key), bj::array()) << key;
  }
  EXPECT_EQ(draft->payload_json.at("company").at("sourceCompanyId"), bj::value(company_));
  auto validation = validate_company_setup_payload(draft->id, catalogue({}, {}));
  ASSERT_TRUE(validation) << validation.error().text();
  // Comparing the serialized text pins the key names and their order as well as the values.
  EXPECT_EQ(to_json_text(*validation),
            R"({"valid":true,"warnings":[],"missingRefs":[],"missingRefGroups":[],)"
            R"("counts":{"workflowBindings":0,"agentAssignments":0}})");
  // The audit details are parsed before comparison, so here the order of the keys does not matter,
  // only the six counts and the company id.
  EXPECT_EQ(bj::parse(scalar("SELECT details_json FROM audit_events WHERE event_type = "
                             "'company_setup_draft.created'")),
            (bj::object{{"companyId", company_},
                        {"projectCount", 0},
                        {"roleCount", 0},
                        {"goalCount", 0},
                        {"bindingCount", 0},
                        {"policyCount", 0},
                        {"assignmentCount", 0}}));
  EXPECT_EQ(create_company_setup_draft("nope").error().text(), "公司不存在");
}

TEST_F(CompanySetupDraftsTest, ValidationReportsMissingReferencesByKind) {
  const std::string writer = role("writer");
  // The same missing workflow is bound twice on purpose: missing_refs must list both rows, while
  // warnings must name the workflow once.
  binding(writer, "wf-gone");
  binding(writer, "wf-gone");
  binding(writer, "wf-here");
  // Counts as present because the catalogue below holds "seo": the "skill/" prefix is not part of
  // the id looked up.
  assignment(writer, "skill", "skill/seo");
  assignment(writer, "skill", "missing-skill");
  assignment(writer, "workflow", "wf-gone");
  // "runtime/" is accepted even with nothing after the slash, while the bare "runtime" on the next
  // line is reported as missing.
  assignment(writer, "runtime_adapter", "runtime/");
  assignment(writer, "runtime_adapter", "runtime");
  // An assignment of this kind is never reported as missing, yet it still counts among the six
  // assignments.
  assignment(writer, "other", "anything");
  auto draft = create_company_setup_draft(company_);
  ASSERT_TRUE(draft) << draft.error().text();

  auto got = validate_company_setup_payload(draft->id, catalogue({"wf-here"}, {"seo"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->valid);
  // Bindings first, then assignments, each newest first as the draft holds them.
  EXPECT_EQ(
      targets(got->missing_refs),
      (std::vector<std::string>{"workflow:wf-gone", "workflow:wf-gone", "runtime_adapter:runtime",
                                "workflow:wf-gone", "skill:missing-skill"}));
  // Five missing references give three warnings, one for each distinct pair of kind and target, in
  // alphabetical order rather than draft order.
  EXPECT_EQ(got->warnings, (std::vector<std::string>{"Missing runtime_adapter ref: runtime",
                                                     "Missing skill ref: missing-skill",
                                                     "Missing workflow ref: wf-gone"}));
  ASSERT_EQ(got->missing_ref_groups.size(), 3u);
  EXPECT_EQ(got->missing_ref_groups[0].kind, "runtime_adapter");
  EXPECT_EQ(got->missing_ref_groups[2].kind, "workflow");
  // Two bindings and one assignment point to wf-gone, which makes three.
  EXPECT_EQ(got->missing_ref_groups[2].count, 3u);
  EXPECT_EQ(got->counts.workflow_bindings, 3u);
  EXPECT_EQ(got->counts.agent_assignments, 6u);
  EXPECT_EQ(got->missing_refs[0].at("source"), "workflow_binding");
  EXPECT_EQ(got->missing_refs[0].at("companyRoleId"), bj::value(writer));

  // An unreadable workflow catalogue reports every binding.
  auto empty = validate_company_setup_payload(draft->id, catalogue({}, {"seo"}));
  ASSERT_TRUE(empty);
  // The same stored draft gives another answer with another catalogue. With no workflows known,
  // wf-here joins the two wf-gone bindings and the wf-gone assignment, so the last group,
  // workflow, has four.
  EXPECT_EQ(empty->missing_ref_groups.back().count, 4u);
}

TEST_F(CompanySetupDraftsTest, ReplacingAReferenceRewritesEveryMatchAndRefreshesTheSummary) {
  const std::string writer = role("writer");
  binding(writer, "wf-old");
  assignment(writer, "workflow", "wf-old");
  assignment(writer, "skill", "skill/seo");
  auto draft = create_company_setup_draft(company_);
  ASSERT_TRUE(draft) << draft.error().text();
  // The loader knows only the new targets, so any reference left unreplaced shows up in the
  // refreshed summary.
  const auto load = catalogue({"wf-new"}, {"seo-2"});

  auto replaced = replace_setup_draft_reference(draft->id, "workflow", "wf-old", "wf-new",
                                                std::string("New flow"), load);
  ASSERT_TRUE(replaced) << replaced.error().text();
  const bj::value& payload = replaced->payload_json;
  EXPECT_EQ(payload.at("workflowBindings").at(0).at("workflowId"), "wf-new");
  // The skill assignment was made last and therefore sits at index 0, which puts the workflow
  // assignment at index 1.
  EXPECT_EQ(payload.at("agentAssignments").at(1).at("targetRef"), "wf-new");
  EXPECT_EQ(payload.at("agentAssignments").at(1).at("targetName"), "New flow");
  // The skill assignment is still missing and the summary says so.
  const bj::array& groups = replaced->reference_summary_json.at("missingRefGroups").as_array();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].at("kind"), "skill");

  // The id alone matches the prefixed target.
  auto skill =
      replace_setup_draft_reference(draft->id, "skill", "seo", "skill/seo-2", std::nullopt, load);
  ASSERT_TRUE(skill) << skill.error().text();
  EXPECT_EQ(skill->payload_json.at("agentAssignments").at(0).at("targetRef"), "skill/seo-2");
  // No new name was passed this time, so the name given by the assignment helper stays.
  EXPECT_EQ(skill->payload_json.at("agentAssignments").at(0).at("targetName"), "T");
  EXPECT_EQ(skill->reference_summary_json.at("missingRefGroups"), bj::array());

  struct Case {
    std::string kind;
    std::string old_ref;
    std::string error;
  };
  // The kind is checked first, then the match. By now the draft does hold "wf-new", so the last
  // row shows that a leading space is not trimmed before comparing.
  const Case cases[] = {
      {"runtime", "x", "暂不支持该类型的 setup draft 引用替换"},
      {"workflow", "wf-none", "没有匹配到需要替换的 setup draft 引用"},
      {"workflow", " wf-new", "没有匹配到需要替换的 setup draft 引用"},
  };
  for (const Case& c : cases) {
    auto got = replace_setup_draft_reference(draft->id, c.kind, c.old_ref, "y", {}, load);
    EXPECT_EQ(got ? "<replaced>" : got.error().text(), c.error) << c.kind << c.old_ref;
  }
  // One event for each of the two successful replacements; the three refused ones leave none.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events WHERE event_type = "
                   "'company_setup_draft.reference_replaced'"),
            "2");
}

// A binding edit takes the workflow and status as given and revalidates: a workflow this
// machine lacks becomes a missing reference of the stored draft.
TEST_F(CompanySetupDraftsTest, BindingEdits) {
  const std::string writer = role("writer");
  binding(writer, "wf-a");
  auto draft = create_company_setup_draft(company_);
  ASSERT_TRUE(draft) << draft.error().text();
  const auto load = catalogue({"wf-b"}, {});
  auto edited = update_setup_draft_binding(draft->id, 0, "wf-b", "whatever", load);
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_EQ(edited->payload_json.at("workflowBindings").at(0).at("workflowId"), "wf-b");
  EXPECT_EQ(edited->payload_json.at("workflowBindings").at(0).at("status"), "whatever");
  EXPECT_EQ(edited->reference_summary_json.at("missingRefGroups"), bj::array());
  auto missing = update_setup_draft_binding(draft->id, 0, "wf-gone", "draft", load);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->reference_summary_json.at("missingRefGroups").as_array().size(), 1u);
  // One past the last binding is no binding, and nothing is stored.
  EXPECT_EQ(update_setup_draft_binding(draft->id, 1, "x", "x", load).error().text(),
            "未找到指定 binding");
  // Read from the table rather than from a result, this shows that the last successful edit is
  // still the stored one after the refusal.
  EXPECT_EQ(scalar("SELECT json_extract(payload_json, '$.workflowBindings[0].workflowId') FROM "
                   "company_setup_drafts"),
            "wf-gone");
  // Overwrites the payload directly to get a draft without the list, which must give a different
  // error from an index out of range.
  exec("UPDATE company_setup_drafts SET payload_json = '{\"company\":{}}'");
  EXPECT_EQ(update_setup_draft_binding(draft->id, 0, "x", "x", load).error().text(),
            "company setup draft 缺少 workflowBindings");
}

TEST_F(CompanySetupDraftsTest, AssignmentEditsAndPayloadsThatAreNotObjects) {
  const std::string writer = role("writer");
  assignment(writer, "workflow", "wf-a");
  auto draft = create_company_setup_draft(company_);
  ASSERT_TRUE(draft) << draft.error().text();
  const auto load = catalogue({"wf-b"}, {});
  auto edited = update_setup_draft_assignment(draft->id, 0, "wf-b", "B", "paused", load);
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_EQ(edited->payload_json.at("agentAssignments").at(0).at("status"), "paused");
  EXPECT_EQ(edited->payload_json.at("agentAssignments").at(0).at("targetRef"), "wf-b");
  EXPECT_EQ(update_setup_draft_assignment(draft->id, 1, "x", "x", "x", load).error().text(),
            "未找到指定 assignment");

  exec("UPDATE company_setup_drafts SET payload_json = '{\"company\":{}}'");
  EXPECT_EQ(update_setup_draft_assignment(draft->id, 0, "x", "x", "x", load).error().text(),
            "company setup draft 缺少 agentAssignments");
  // Valid JSON, but an array. Edits and replacements refuse it, while validation below accepts it
  // and finds nothing to count.
  exec("UPDATE company_setup_drafts SET payload_json = '[1]'");
  EXPECT_EQ(update_setup_draft_assignment(draft->id, 0, "x", "x", "x", load).error().text(),
            "company setup draft payload 非法");
  EXPECT_EQ(replace_setup_draft_reference(draft->id, "workflow", "a", "b", {}, load).error().text(),
            "company setup draft payload 非法");
  auto validation = validate_company_setup_payload(draft->id, load);
  ASSERT_TRUE(validation);
  EXPECT_TRUE(validation->valid);
  EXPECT_EQ(validation->counts.agent_assignments, 0u);

  // An entry with only an id cannot be read as an assignment, so validation itself fails instead
  // of returning a result with valid set to false.
  exec(
      "UPDATE company_setup_drafts SET payload_json = "
      "'{\"agentAssignments\":[{\"id\":\"x\"}]}'");
  auto broken = validate_company_setup_payload(draft->id, load);
  ASSERT_FALSE(broken);
  // Only the prefix is compared, as the rest is the detail of the underlying parse error.
  EXPECT_TRUE(broken.error().text().starts_with("解析 agent assignment snapshot 失败: "))
      << broken.error().text();
}

}  // namespace
}  // namespace nuvra::domain::company
