// Role drafts saved from a stored template and adopted into the default company: the stored
// document, the adopted role's fields, the similar-slug refusal, other draft kinds and
// documents that are not objects.
#include "domain/company/role_drafts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_test_fixture.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Runs saving and adoption against the fixture's store, checking both the returned records and the
// rows read back with plain SQL. Each test starts from one seeded template, "tpl", which the saved
// drafts are built from. Drafts that saving would never produce, such as other kinds or documents
// that are not objects, are written straight into the table by a helper and then adopted. Audit
// events are compared as well, since a refused call must not leave one.
class RoleDraftsTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    // Must come first: the insert below uses the store and the tenant_ ids that the fixture
    // provides.
    CompanyStoreTest::SetUp();
    // Mission and rules are both filled, so drafts of this template keep them and never fall back
    // to the summary or tagline. The numbered placeholders let the owner id fill two columns.
    exec(fmt::format(
        "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, "
        "summary, status, mission_md, rules_md, success_metrics_md, created_by, updated_by, "
        "created_at, updated_at) VALUES ('tpl', '{0}', 'custom', 'tpl', 'growth-lead', "
        "'Growth Lead', 'Grows things', 'active', 'Find users', 'Be kind', 'Signups', '{1}', "
        "'{1}', 'x', 'x')",
        tenant_.tenant_id, tenant_.owner_user_id));
  }
  // Title and content are placed inside single-quoted SQL literals, so callers must pass text
  // without single quotes.
  std::string insert_draft(std::string_view kind, std::string_view title,
                           std::string_view content) {
    // The counter is shared by all tests in the process, so ids stay distinct but a test must not
    // expect a particular number.
    static int n = 0;
    const std::string id = fmt::format("draft-{}", ++n);
    exec(fmt::format(
        "INSERT INTO opc_drafts (id, tenant_id, template_id, draft_kind, title, summary, status, "
        "content_json, created_by, updated_by, created_at, updated_at) VALUES ('{}', '{}', "
        "'tpl', '{}', '{}', 'S', 'draft', '{}', '{}', '{}', 'x', 'x')",
        id, tenant_.tenant_id, kind, title, content, tenant_.owner_user_id, tenant_.owner_user_id));
    return id;
  }
};

TEST_F(RoleDraftsTest, SavingStoresTheTemplatesDocumentAsANewDraftEachTime) {
  // The padding checks that the id is trimmed before use: the row below holds "tpl".
  auto first = save_role_draft(" tpl ");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->template_id, "tpl");
  EXPECT_EQ(first->draft_kind, "role");
  EXPECT_EQ(first->status, "draft");
  EXPECT_EQ(first->title, "Growth Lead");
  // Comparing parsed objects ignores key order, which is why the raw column text is checked
  // separately afterwards.
  EXPECT_EQ(
      first->content_json,
      bj::parse(R"({"templateId":"tpl","title":"Growth Lead","summary":"Grows things",)"
                R"("missionMd":"Find users","operatingRulesMd":"Be kind",)"
                R"("recommendedRuntime":"openclaw","recommendedWorkflows":["growth-lead"]})"));
  // Stored in the document's own key order, not sorted.
  EXPECT_EQ(scalar("SELECT content_json FROM opc_drafts WHERE id = '" + first->id + "'"),
            R"({"templateId":"tpl","title":"Growth Lead","summary":"Grows things",)"
            R"("missionMd":"Find users","operatingRulesMd":"Be kind",)"
            R"("recommendedRuntime":"openclaw","recommendedWorkflows":["growth-lead"]})");
  // The same template saved again must give a second row, not return or overwrite the first.
  auto second = save_role_draft("tpl");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(scalar("SELECT count(*) FROM opc_drafts"), "2");
  // Each save leaves its pair in this order, because generating the document records its own event
  // before the row is inserted.
  EXPECT_EQ(scalar("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM "
                   "audit_events ORDER BY rowid)"),
            "role_draft.created,role_draft.saved,role_draft.created,role_draft.saved");
  // The lowest rowid belongs to the first save, hence the comparison with the first draft's id.
  EXPECT_EQ(bj::parse(scalar("SELECT details_json FROM audit_events WHERE event_type = "
                             "'role_draft.saved' ORDER BY rowid LIMIT 1")),
            (bj::object{{"templateId", "tpl"}, {"draftId", first->id}}));

  // An unknown template fails before the insert, so the count below stays at two.
  auto missing = save_role_draft("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Failed to read template details: "));
  EXPECT_EQ(scalar("SELECT count(*) FROM opc_drafts"), "2");
}

TEST_F(RoleDraftsTest, AdoptionMakesADraftRoleOfTheDefaultCompanyOncePerSlug) {
  auto saved = save_role_draft("tpl");
  ASSERT_TRUE(saved) << saved.error().text();
  auto role = adopt_role_draft(saved->id);
  ASSERT_TRUE(role) << role.error().text();
  EXPECT_EQ(role->slug, "growth-lead");
  EXPECT_EQ(role->title, "Growth Lead");
  EXPECT_EQ(role->mission_md, "Find users");
  EXPECT_EQ(role->operating_rules_md, "Be kind");
  // The draft document holds no success metrics; this value can only have come from the template
  // row.
  EXPECT_EQ(role->success_metrics_md, "Signups");
  EXPECT_EQ(role->headcount_mode, "single_agent");
  EXPECT_EQ(role->status, "draft");
  EXPECT_EQ(role->role_template_id, "tpl");
  EXPECT_EQ(role->source_draft_id, saved->id);
  // The two recommendations are copied out of the stored document, and the draft's id is added
  // beside them.
  EXPECT_EQ(role->config_json, (bj::object{{"adoptedFromDraftId", saved->id},
                                           {"recommendedRuntime", "openclaw"},
                                           {"recommendedWorkflows", bj::array{"growth-lead"}}}));
  // The default company is recognised here as the one created earliest.
  EXPECT_EQ(scalar("SELECT slug FROM companies WHERE id = '" + role->company_id + "'"),
            scalar("SELECT slug FROM companies ORDER BY created_at LIMIT 1"));
  // The draft is left as it was.
  EXPECT_EQ(scalar("SELECT status FROM opc_drafts WHERE id = '" + saved->id + "'"), "draft");

  struct Case {
    std::string draft;
    std::string error;
  };
  // Adopting the same draft again is refused because its slug is taken, not because the draft was
  // marked as used. "growth  LEAD!" also becomes "growth-lead", yet the message quotes the title
  // as typed. The skill draft has a free name, so only its kind can refuse it.
  const Case cases[] = {
      {saved->id, "该组织下已存在名称相近的角色「Growth Lead」，请使用不同的名称"},
      {insert_draft("role", "growth  LEAD!", "{}"),
       "该组织下已存在名称相近的角色「growth  LEAD!」，请使用不同的名称"},
      {insert_draft("skill", "Other", "{}"), "只有 role draft 可以采纳为 company role"},
      {"no-such-draft", "Failed to read draft details: "},
      // The personal assistant's slug is its own, even before the assistant is made.
      {insert_draft("role", "Personal Assistant", "{}"),
       "该组织下已存在名称相近的角色「Personal Assistant」，请使用不同的名称"},
  };
  for (const Case& c : cases) {
    auto got = adopt_role_draft(c.draft);
    ASSERT_FALSE(got) << c.draft;
    // Only the beginning is compared, because a read failure carries further detail after this
    // prefix.
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
  }
  // Filtering on the source draft counts adopted roles alone, whatever other roles the company
  // holds. One remains from the first adoption, so the refusals added none.
  EXPECT_EQ(scalar("SELECT count(*) FROM company_roles WHERE source_draft_id IS NOT NULL"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events WHERE event_type = 'company_role.created'"),
            "1");

  // A document that is not an object gives empty texts and null recommendations.
  auto bare = adopt_role_draft(insert_draft("role", "Analyst", "[1]"));
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->mission_md, "");
  EXPECT_EQ(bare->operating_rules_md, "");
  // Looking the key up with at() throws if it is absent, so this also proves that the key is
  // stored with a null.
  EXPECT_EQ(bare->config_json.at("recommendedRuntime"), nullptr);
  EXPECT_EQ(bare->config_json.at("recommendedWorkflows"), nullptr);
}

// Adoption checks names within the default company it adopts into: a role of the same name in
// another company of the tenant does not refuse it, one in the default company does, and then
// nothing is written.
TEST_F(RoleDraftsTest, AdoptionRefusesANameHeldInTheDefaultCompanyOnly) {
  // Adopting once first makes sure the default company exists and gives its id for the comparisons
  // below.
  auto first = adopt_role_draft(insert_draft("role", "Analyst", "{}"));
  ASSERT_TRUE(first) << first.error().text();
  auto other = create_company("Other", std::nullopt);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_NE(other->id, first->company_id);
  // This role's name has the same slug, "reach-lead", as the draft adopted next, but it sits in
  // the other company.
  ASSERT_TRUE(create_company_role_in_center({other->id, std::nullopt, "Reach Lead", {}}));
  // The doubled space and the lower case both disappear in the slug, so only the company separates
  // this role from the one above.
  auto adopted = adopt_role_draft(insert_draft("role", "reach  lead", "{}"));
  ASSERT_TRUE(adopted) << adopted.error().text();
  EXPECT_EQ(adopted->company_id, first->company_id);
  EXPECT_EQ(adopted->slug, "reach-lead");
  // A third spelling of the same slug, now held in the default company by the adoption just
  // before.
  auto refused = adopt_role_draft(insert_draft("role", "Reach-Lead!", "{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "该组织下已存在名称相近的角色「Reach-Lead!」，请使用不同的名称");
  // Counting within the one company leaves out the other company's role; the single row is the
  // successful adoption.
  EXPECT_EQ(scalar("SELECT count(*) FROM company_roles WHERE company_id = '" + first->company_id +
                   "' AND slug = 'reach-lead'"),
            "1");
}

}  // namespace
}  // namespace nuvra::domain::company
