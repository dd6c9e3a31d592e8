// The bootstrap receipt: warnings in byte order, the draft of the newest instantiation, an
// event without a draft id, a deleted draft, and the workspace paths of projects and roles.
#include "domain/company/company_bootstrap_receipt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/company_creation.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_test_fixture.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Gives each test one fresh company with no projects or roles, and a way to record that a draft
// was instantiated into it.
class BootstrapReceiptTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company("Fresh", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = company->id;
  }
  // The clock moves on a second before each event, so a later call is the newer one without a tie.
  // The scope id and the details are separate arguments because the receipt can take the draft id
  // from either.
  void instantiated(std::string scope_id, bj::object details) {
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(
        record_company_audit_event(tenant_, {.event_type = "company_setup_draft.instantiated",
                                             .scope_kind = "company_setup_draft",
                                             .scope_id = std::move(scope_id),
                                             .company_id = company_,
                                             .details = std::move(details)}));
  }
  std::string company_;
};

TEST_F(BootstrapReceiptTest, AnEmptyCompanyListsWhatIsMissingInByteOrder) {
  auto receipt = get_company_bootstrap_receipt(company_);
  ASSERT_TRUE(receipt) << receipt.error().text();
  // "No p" sorts before "No r", and that before "No w", so the whole vector can be compared at
  // once.
  EXPECT_EQ(receipt->warnings,
            (std::vector<std::string>{"No project was created for this organization yet.",
                                      "No roles were created for this organization yet.",
                                      "No workflow bindings were created yet."}));
  EXPECT_EQ(receipt->draft_id, std::nullopt);
  EXPECT_EQ(receipt->draft_title, std::nullopt);
  EXPECT_FALSE(receipt->next_actions.empty());
  // An unknown company is an error, not an empty receipt.
  EXPECT_FALSE(get_company_bootstrap_receipt("missing"));
}

TEST_F(BootstrapReceiptTest, TheNewestInstantiationNamesTheDraft) {
  // Both drafts carry the same created_at and updated_at, 'x', so the draft rows cannot tell which
  // is newer. Only the order of the events below can decide it.
  exec(fmt::format(
      "INSERT INTO company_setup_drafts (id, tenant_id, title, status, created_by, updated_by, "
      "created_at, updated_at) VALUES ('d-old', '{0}', 'Old', 'draft', '{1}', '{1}', 'x', 'x'), "
      "('d-new', '{0}', 'New', 'draft', '{1}', '{1}', 'x', 'x')",
      tenant_.tenant_id, tenant_.owner_user_id));
  instantiated("d-old", {{"draftId", "d-old"}, {"missingRefs", bj::array{}}});
  // Only the length of missingRefs shows up in the warning: two elements give "2 unresolved
  // reference(s)", whatever they hold.
  instantiated("d-new", {{"draftId", "d-new"}, {"missingRefs", bj::array{1, 2}}});
  auto receipt = get_company_bootstrap_receipt(company_);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->draft_id, "d-new");
  EXPECT_EQ(receipt->draft_title, "New");
  // First in the list because "B" sorts before the "N" of the other warnings. The one text that
  // would come ahead, "At least one bootstrap project...", needs a project, and this company has
  // none.
  EXPECT_EQ(receipt->warnings.front(), "Bootstrap completed with 2 unresolved reference(s).");

  // Without a draft id the scope names it; a draft that is gone has no title.
  instantiated("d-gone", {});
  receipt = get_company_bootstrap_receipt(company_);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->draft_id, "d-gone");
  EXPECT_EQ(receipt->draft_title, std::nullopt);
  // rfind with position 0 answers 0 just when the text starts with "Bootstrap". The newest event
  // has no missingRefs, so the count of 2 from the event before it must not carry over.
  EXPECT_NE(receipt->warnings.front().rfind("Bootstrap", 0), 0u);
}

TEST_F(BootstrapReceiptTest, WorkspacePathsOfProjectsAndRoles) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // Each row is a role config with the path expected from it: a padded path is trimmed, a blank
  // one counts as none, and a path outside "runtimeConfig" is not looked at.
  const struct {
    const char* slug;
    bj::value config;
    std::optional<std::string> root;
  } roles[] = {
      {"padded", bj::object{{"runtimeConfig", bj::object{{"workingDirectory", "  /w/a  "}}}},
       "/w/a"},
      {"blank", bj::object{{"runtimeConfig", bj::object{{"workingDirectory", "   "}}}}, {}},
      {"flat", bj::object{{"workingDirectory", "/w/b"}}, {}},
  };
  for (const auto& r : roles) {
    // One second between roles gives them distinct creation times, which the newest-first check
    // below relies on.
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(create_company_role(*c, NewCompanyRole{.tenant_id = tenant_.tenant_id,
                                                       .company_id = company_,
                                                       .slug = r.slug,
                                                       .title = r.slug,
                                                       .headcount_mode = "single",
                                                       .status = "active",
                                                       .config_json = r.config,
                                                       .created_by = tenant_.owner_user_id,
                                                       .updated_by = tenant_.owner_user_id}));
  }
  // The workspace_root is a single space rather than NULL, to show that blank text counts as
  // missing too.
  exec(fmt::format(
      "INSERT INTO projects (id, tenant_id, company_id, workspace_root, workspace_mode, slug, "
      "name, summary, status, created_by, updated_by, created_at, updated_at) VALUES ('p-1', "
      "'{0}', '{1}', ' ', 'external', 'p', 'P', '', 'active', '{2}', '{2}', 'x', 'x')",
      tenant_.tenant_id, company_, tenant_.owner_user_id));
  auto receipt = get_company_bootstrap_receipt(company_);
  ASSERT_TRUE(receipt) << receipt.error().text();
  // Stops the test on a wrong size, since the loop below indexes three entries. Entry i matches
  // row 2 - i: the role made last, "flat", comes at index 0.
  ASSERT_EQ(receipt->roles.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Newest first.
    EXPECT_EQ(receipt->roles[i].workspace_root, roles[2 - i].root) << roles[2 - i].slug;
  }
  // With a project and roles in place their two "No ..." warnings are gone; the blank path and the
  // absent bindings remain.
  EXPECT_EQ(receipt->warnings, (std::vector<std::string>{
                                   "At least one bootstrap project still needs a workspace path.",
                                   "No workflow bindings were created yet."}));
  EXPECT_EQ(receipt->counts.projects, 1u);
  EXPECT_EQ(receipt->counts.roles, 3u);
}

}  // namespace
}  // namespace nuvra::domain::company
