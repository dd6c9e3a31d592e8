// The binding context: the request's ids win, missing ones come from the default company.
#include "aux_bins/tavrel/binding_context.h"

#include <gtest/gtest.h>

#include "domain/company/company_service.h"
#include "domain/company/records.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::tavrel {
namespace {

namespace company = domain::company;

// The base class prepares the environment first; the migrations are registered next, before a test
// touches the company store.
class BindingContextTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

// Runs payloads through the resolver against a default company that is known to have an active
// role, and checks both ids and the source.
TEST_F(BindingContextTest, PayloadIdsAndDefaultCompany) {
  auto tenant = company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant) << tenant.error().text();
  // The company is ensured up front so that its id can serve as the expected value in the cases
  // below.
  auto co = company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  ASSERT_TRUE(co) << co.error().text();
  company::NewCompanyRole role;
  role.tenant_id = tenant->tenant_id;
  role.company_id = co->id;
  role.slug = "lead";
  role.title = "Lead";
  role.headcount_mode = "single_agent";
  role.status = "active";
  role.created_by = role.updated_by = tenant->owner_user_id;
  ASSERT_TRUE(company::create_company_role(role));
  // Filled roles are active roles of the default company (it may hold seeded ones).
  const std::string kDefaultRole = "<an active role of the default company>";
  struct Case {
    std::string payload;
    std::optional<std::string> organization;
    std::optional<std::string> role;
    std::string source;
  };
  // In order: both ids given, with blanks trimmed and no lookup; only the organization missing; a
  // blank role, which counts as missing while the organization stays; an array, which has no
  // members to read; and a number, which is not accepted as an id.
  const Case cases[] = {
      {R"({"organizationId":" o1 ","roleId":"r1"})", "o1", "r1", "payload"},
      {R"({"roleId":"r1"})", co->id, "r1", "local-default-workspace"},
      {R"({"organizationId":"o1","roleId":"  "})", "o1", kDefaultRole, "local-default-workspace"},
      {R"(["organizationId","o1"])", co->id, kDefaultRole, "local-default-workspace"},
      {R"({"organizationId":7})", co->id, kDefaultRole, "local-default-workspace"},
  };
  for (const Case& c : cases) {
    const BindingContext got = resolve_binding_context(*json::parse(c.payload));
    EXPECT_EQ(got.organization_id, c.organization) << c.payload;
    // Which active role is listed first isn't fixed by the test, so a filled role is loaded and
    // checked for its company and status instead of being compared with the "lead" id.
    if (c.role == kDefaultRole) {
      ASSERT_TRUE(got.role_id) << c.payload;
      auto filled = company::get_company_role(*got.role_id);
      ASSERT_TRUE(filled) << filled.error().text();
      EXPECT_EQ(filled->company_id, co->id);
      EXPECT_EQ(filled->status, "active");
    } else {
      EXPECT_EQ(got.role_id, c.role) << c.payload;
    }
    EXPECT_EQ(got.source, c.source) << c.payload;
  }
}

}  // namespace
}  // namespace nuvra::tavrel
