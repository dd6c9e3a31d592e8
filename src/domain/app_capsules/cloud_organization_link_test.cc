// The cloud organization link: the organization id rule, the account and company checks in
// their order, a trimmed company id, and a second link replacing the first.
#include "domain/app_capsules/cloud_organization_link.h"

#include <gtest/gtest.h>

#include "domain/company/companies_projects.h"
#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::app_capsules {
namespace {

// Runs the link functions against real files and a real app database. Each test writes an account
// file, then either links companies made by studio() or puts a link file down directly, and checks
// the returned link, the changed names or the exact bytes on disk. Because the code rereads the
// account and the link on every call, a test can switch accounts or corrupt the file halfway and
// see the effect at the next call. The migrations must be registered before a test opens the
// database, which SetUp takes care of.
class CloudOrganizationLinkTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }
  // Replaces the whole account file, so members left out of the JSON fall back to their defaults.
  void account(std::string_view json) {
    nuvra::testing::write_file(storage_plane::state_dir() / "cloud-account.json", json);
  }
  // A company of the local tenant besides the default one.
  company::Company studio(std::string slug = "studio") {
    auto tenant = company::resolve_local_tenant_context();
    EXPECT_TRUE(tenant);
    auto db = storage::open_app_database();
    EXPECT_TRUE(db);
    // The name is built from the slug, so "studio-a" is called "Studio studio-a"; the stored
    // localName is compared with that below.
    auto made = company::create_company(*db, {.tenant_id = tenant->tenant_id,
                                              .slug = slug,
                                              .name = "Studio " + slug,
                                              .status = "active",
                                              .created_by = tenant->owner_user_id,
                                              .updated_by = tenant->owner_user_id});
    EXPECT_TRUE(made) << made.error().text();
    // ASSERT macros need a void function, so a failed creation is recorded by EXPECT and an empty
    // company is returned.
    return made ? *made : company::Company{};
  }
};

TEST_F(CloudOrganizationLinkTest, OrganizationIds) {
  // The first four sit on the length limits: 4+8=12 and 4+80=84 bytes pass, 11 and 85 do not. The
  // remaining ids are 12 or 13 bytes long, so their prefix or characters alone decide.
  const std::pair<std::string, bool> cases[] = {
      {"org_" + std::string(8, 'a'), true},
      {"org_" + std::string(80, 'b'), true},
      {"org_" + std::string(7, 'a'), false},
      {"org_" + std::string(81, 'b'), false},
      {"ORG_" + std::string(8, 'a'), false},
      {"org_abc def12", false},
      {"org_abc.defgh", false},
      {"org_A-b_9xyzz", true},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_cloud_organization_id(id), valid) << id;
}

TEST_F(CloudOrganizationLinkTest, RefusalsLeaveTheFileAlone) {
  // 12 bytes, the shortest id allowed, so the id is never the reason for a refusal where this one
  // is used.
  const std::string good = "org_" + std::string(8, 'x');
  account(R"({"verified":false,"accountId":"acct-1"})");
  EXPECT_EQ(set_cloud_organization_link("c", good, "Org").error().text(),
            "cloud_organization_link_invalid");
  account(R"({"verified":true,"accountId":""})");
  EXPECT_EQ(set_cloud_organization_link("c", good, "Org").error().text(),
            "cloud_organization_link_invalid");
  account(R"({"verified":true,"accountId":"acct-1"})");
  // The account is now acceptable, which leaves the id to refuse: "org_short" has only 9 bytes.
  EXPECT_EQ(set_cloud_organization_link("c", "org_short", "Org").error().text(),
            "cloud_organization_link_invalid");
  // Account and id both pass here, so the refusal comes from the company lookup finding nothing.
  EXPECT_EQ(set_cloud_organization_link("no-such-company", good, "Org").error().text(),
            "cloud_organization_link_invalid");
  auto tenant = company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant);
  auto def = company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  ASSERT_TRUE(def);
  // The separate text shows that the company was found and then turned down for being the default
  // one.
  EXPECT_EQ(set_cloud_organization_link(def->id, good, "Org").error().text(),
            "cloud_organization_link_default");
  // One check covers all the calls above, since a link saved by any of them would have left the
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(organization_link_path()));
}

TEST_F(CloudOrganizationLinkTest, TheLinkIsStoredAndASecondReplacesIt) {
  account(R"({"verified":true,"accountId":"acct-1"})");
  const company::Company a = studio("studio-a");
  const company::Company b = studio("studio-b");
  // The spaces around the company id are trimmed before the lookup, while the leading space of "
  // Org One" must survive into the file.
  auto first = set_cloud_organization_link("  " + a.id + " ", "org_first-one", " Org One");
  ASSERT_TRUE(first) << first.error().text();
  // Comparing the full text also fixes the member names and their order. localName was not passed
  // in; it comes from the company record.
  EXPECT_EQ(nuvra::testing::read_file(organization_link_path()),
            R"({"accountId":"acct-1","organizationId":"org_first-one","localCompanyId":")" + a.id +
                R"(","name":" Org One","localName":"Studio studio-a"})");
  auto second = set_cloud_organization_link(b.id, "org_second-one", "Org Two");
  ASSERT_TRUE(second) << second.error().text();
  // Only one link fits in the file: the second company's id is in it and the first one's is gone.
  EXPECT_TRUE(nuvra::testing::read_file(organization_link_path()).contains(b.id));
  EXPECT_FALSE(nuvra::testing::read_file(organization_link_path()).contains(a.id));
}

// Only the verified signed-in account's link names a company, under the organisation's name as
// stored; a blank name changes nothing.
TEST_F(CloudOrganizationLinkTest, TheSignedInAccountsLinkRenamesItsCompanyInLists) {
  account(R"({"verified":true,"accountId":"acct-1"})");
  const company::Company a = studio("studio-a");
  const company::Company b = studio("studio-b");
  EXPECT_FALSE(load_organization_link());
  // Saves directly, past the checks of set_cloud_organization_link, so blank names and links of
  // other accounts can be stored. The local name "Local" differs from the names expected below, so
  // using the wrong member would show.
  const auto write = [](std::string account_id, std::string company_id, std::string name) {
    ASSERT_TRUE(save_organization_link(
        organization_link_path(),
        CloudOrganizationLink{std::move(account_id), "org_first-one", std::move(company_id),
                              std::move(name), "Local"}));
  };
  // Starts from fresh copies on each call, because the function renames in place and an earlier
  // name would otherwise carry over.
  const auto names = [&] {
    std::vector<company::Company> companies = {a, b};
    annotate_companies_with_organization(companies);
    return std::vector<std::string>{companies[0].name, companies[1].name};
  };
  // "-" marks no answer, which keeps it apart from a blank name handed back.
  const auto lookups = [&] {
    return std::vector<std::string>{organization_name_for_company(a.id).value_or("-"),
                                    organization_name_for_company(b.id).value_or("-")};
  };
  write("acct-1", a.id, "  Linked  ");
  EXPECT_EQ(names(), (std::vector<std::string>{"  Linked  ", b.name}));
  EXPECT_EQ(lookups(), (std::vector<std::string>{"  Linked  ", "-"}));
  // The link still loads here; only its name is passed over, so both companies keep their own.
  write("acct-1", a.id, "   ");
  EXPECT_EQ(names(), (std::vector<std::string>{a.name, b.name}));
  EXPECT_EQ(lookups(), (std::vector<std::string>{"-", "-"}));
  // The link belongs to acct-2 while acct-1 is signed in, so it is ignored although the company id
  // matches.
  write("acct-2", a.id, "Other account");
  EXPECT_EQ(names(), (std::vector<std::string>{a.name, b.name}));
  EXPECT_EQ(lookups(), (std::vector<std::string>{"-", "-"}));
  // The same account signed in again but not verified: no link.
  write("acct-1", a.id, "Linked");
  account(R"({"verified":false,"accountId":"acct-1"})");
  EXPECT_FALSE(load_organization_link());
  EXPECT_EQ(names(), (std::vector<std::string>{a.name, b.name}));
  // An empty account id never matches a link written with an empty one.
  account(R"({"verified":true,"accountId":""})");
  // Both ids are empty and would compare equal; the separate test for an empty account id is what
  // refuses the link.
  write("", a.id, "Linked");
  EXPECT_FALSE(load_organization_link());
  account(R"({"verified":true,"accountId":"acct-1"})");
  // The account is verified again first, so the unreadable JSON is the one reason left for finding
  // no link.
  nuvra::testing::write_file(organization_link_path(), "{oops");
  EXPECT_FALSE(load_organization_link());
}

TEST_F(CloudOrganizationLinkTest, TheFirstListedEntryRenewsTheStoredName) {
  account(R"({"verified":true,"accountId":"acct-1"})");
  // No company "c1" is created: renewing the name compares organization ids and never looks the
  // company up.
  const CloudOrganizationLink stored{"acct-1", "org_first-one", "c1", "Org", ""};
  const std::string written = to_json_text(stored);
  // In the first case the first match already reads "Org", so "Later" is not considered. In the
  // second "Renamed" comes first and wins over the "Org" after it. The last two have no entry for
  // the linked id.
  struct Case {
    std::vector<ListedOrganization> listed;
    std::string name;  // the stored name afterwards
  } cases[] = {
      {{{"org_other-one", "X"}, {"org_first-one", "Org"}, {"org_first-one", "Later"}}, "Org"},
      {{{"org_first-one", "Renamed"}, {"org_first-one", "Org"}}, "Renamed"},
      {{{"org_other-one", "Renamed"}}, "Org"},
      {{}, "Org"},
  };
  for (const Case& c : cases) {
    // Puts the original link back before each case, since the second one rewrites the file.
    ASSERT_TRUE(save_organization_link(organization_link_path(), stored));
    refresh_organization_link_name(c.listed);
    std::optional<CloudOrganizationLink> now = load_organization_link();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->name, c.name);
  }
  // Another account's link is neither read nor rewritten.
  account(R"({"verified":true,"accountId":"acct-2"})");
  // Saving does not look at the account, so a link of acct-1 can be put down while acct-2 is
  // signed in.
  ASSERT_TRUE(save_organization_link(organization_link_path(), stored));
  refresh_organization_link_name({{"org_first-one", "Renamed"}});
  EXPECT_EQ(nuvra::testing::read_file(organization_link_path()), written);
  // Removing twice: the second finds no file and still succeeds.
  EXPECT_TRUE(save_organization_link(organization_link_path(), std::nullopt));
  EXPECT_TRUE(save_organization_link(organization_link_path(), std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(organization_link_path()));
}

// What the link file must hold: a missing local name is empty, every other member is required
// and no member may be null; a file that does not read is no link.
TEST_F(CloudOrganizationLinkTest, TheLinkFileReadsByItsRecord) {
  account(R"({"verified":true,"accountId":"acct-1"})");
  // The four required members without braces, so that each case can add its own ending.
  const std::string head = R"("accountId":"acct-1","organizationId":"org_first-one",)"
                           R"("localCompanyId":"c1","name":"Org")";
  // A link may also be an array in member order: four elements leave the local name empty, five
  // set it, three lack a required one. An unknown member such as "extra" is skipped, but a
  // repeated "name" makes the file unreadable.
  struct Case {
    std::string file;
    std::string local_name;  // "-": no link
  } cases[] = {
      {"{" + head + "}", ""},
      {"{" + head + R"(,"localName":"Mine","extra":{"a":[null]}})", "Mine"},
      {"{" + head + R"(,"localName":null})", "-"},
      {R"({"accountId":"acct-1","organizationId":"org_first-one","localCompanyId":"c1"})", "-"},
      {R"(["acct-1","org_first-one","c1","Org"])", ""},
      {R"(["acct-1","org_first-one","c1","Org","L"])", "L"},
      {R"(["acct-1","org_first-one","c1"])", "-"},
      {"{" + head + R"(,"name":"Again"})", "-"},
      {R"({"accountId":"acct-2","organizationId":"org_first-one","localCompanyId":"c1",)"
       R"("name":"Org"})",
       "-"},
  };
  for (const Case& c : cases) {
    nuvra::testing::write_file(organization_link_path(), c.file);
    std::optional<CloudOrganizationLink> link = load_organization_link();
    // An empty string means a link without a local name, which differs from "-", no link at all.
    EXPECT_EQ(link ? link->local_name : "-", c.local_name) << c.file;
    // Another account's link stays where it is.
    EXPECT_EQ(nuvra::testing::read_file(organization_link_path()), c.file);
  }
  // Reading and writing back is not byte for byte the same: the absent local name is written out
  // as "".
  auto read = from_json_text<CloudOrganizationLink>("{" + head + "}");
  ASSERT_TRUE(read);
  EXPECT_EQ(to_json_text(*read), "{" + head + R"(,"localName":""})");
  // The column is that of the last letter of null: "{" and head take 89 characters, the comma, key
  // and colon 13 more, and null fills 103 to 106.
  EXPECT_EQ(
      from_json_text<CloudOrganizationLink>("{" + head + R"(,"localName":null})").error().text(),
      "invalid type: null, expected a string at line 1 column 106");
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
