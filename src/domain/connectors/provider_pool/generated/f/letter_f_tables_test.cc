// Letter f's runnable pairs, request specifications and listing, against rows written out here.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/f/letter_f.h"
#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;

// Seventh value of the rows that expect an explicit JSON Accept pair. Firecrawl, Formbricks, Front
// and the freshworks rows hold {} in that place instead, so the pair is expected provider by
// provider and is not a default for the letter.
const Pairs kAccept = {{"Accept", "application/json"}};
// An absent value, which is not the same as an empty string. The Figma rows use both: "" straight
// after the X-Figma-Token header name, and kNone in the later places that do not apply to them.
const Opt kNone;

// Freshdesk and Freshservice: the API key as the Basic user with the documented password.
SpecRow freshworks(Sv provider, Sv action, Sv path, Opt list) {
  // Only the action, path and list differ between these rows, so the shared values sit here once.
  // The base is kNone because neither provider has one fixed address, and the loop below then
  // expects a null officialBaseUrl. The list arrives by value and is moved into the row: "$" for
  // the two Freshdesk rows, "departments" for Freshservice.
  return {provider, action,          kNone,           path,          {},    {},
          {},       "basic",         "Authorization", "Basic ",      {},    "apiKey",
          "X",      std::move(list), "name",          "description", kNone, 65536};
}

// The ten pairs that must be runnable, written by hand instead of read from the tables under test,
// so a wrong table value cannot confirm itself. The test visits only these rows, so a newly
// runnable pair is not covered until it has its own row here.
const std::vector<SpecRow>& spec_rows() {
  // Built on the first call and kept for the rest of the run. Values are positional and many
  // neighbours are plain text, so two swapped strings still compile: in the first row "name",
  // "last_touched_at" and "thumbnail_url" are told apart by place alone.
  static const std::vector<SpecRow> rows = {
      {"figma",
       "file.read",
       "https://api.figma.com",
       "/v1/files/{fileKey}/meta",
       {"fileKey"},
       {},
       kAccept,
       "token",
       "X-Figma-Token",
       "",
       {},
       kNone,
       kNone,
       kNone,
       "name",
       "last_touched_at",
       "thumbnail_url",
       65536},
      {"figma",
       "project.files.list",
       "https://api.figma.com",
       "/v1/projects/{projectId}/files",
       {"projectId"},
       {},
       kAccept,
       "token",
       "X-Figma-Token",
       "",
       {},
       kNone,
       kNone,
       "files",
       "name",
       "last_modified",
       "thumbnail_url",
       65536},
      {"fillout",
       "form.list",
       "https://api.fillout.com",
       "/v1/api/forms",
       {},
       {},
       kAccept,
       "token",
       "Authorization",
       "Bearer ",
       {},
       kNone,
       kNone,
       kNone,
       "name",
       "status",
       kNone,
       65536},
      {"firecrawl",
       "credit_usage.read",
       "https://api.firecrawl.dev",
       "/v2/team/credit-usage",
       {},
       {},
       {},
       "token",
       "Authorization",
       "Bearer ",
       {},
       kNone,
       kNone,
       kNone,
       "data.planCredits",
       "data.remainingCredits",
       kNone,
       32768},
      {"firehydrant",
       "incident.list",
       "https://api.firehydrant.io",
       "/v1/incidents",
       {},
       {},
       kAccept,
       "token",
       "Authorization",
       "Bearer ",
       {},
       kNone,
       kNone,
       "data",
       "name",
       "current_milestone",
       kNone,
       65536},
      {"formbricks",
       "survey.list",
       "https://app.formbricks.com",
       "/api/v1/management/surveys",
       {},
       {},
       {},
       "named_headers",
       "x-api-key",
       "",
       {{"x-api-key", "apiKey"}},
       kNone,
       kNone,
       "data.surveys",
       "name",
       "status",
       kNone,
       65536},
      freshworks("freshdesk", "group.list", "/api/v2/groups", "$"),
      freshworks("freshdesk", "product.list", "/api/v2/products", "$"),
      freshworks("freshservice", "department.list", "/api/v2/departments", "departments"),
      {"front",
       "account.list",
       "https://api2.frontapp.com",
       "/accounts",
       {},
       {},
       {},
       "token",
       "Authorization",
       "Bearer ",
       {},
       kNone,
       kNone,
       "_results",
       "name",
       "status",
       kNone,
       65536},
  };
  // Refers to the static, so the rows stay valid after the return and the loop can hold references
  // to them.
  return rows;
}

// Takes each expected row through the three lookups (supports, action id, request spec) and then
// through the catalog record, so the run-time tables and the manifest cannot drift apart on the
// base address.
TEST(LetterFTables, EveryRunnableRowHoldsItsValues) {
  // A local contribution filled by calling the register function directly, so the test does not
  // depend on the letter having been installed. It is filled once, before the loop, because every
  // row searches the same definitions.
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_f(c);
  for (const SpecRow& r : spec_rows()) {
    // Puts the pair, such as figma/file.read, into any failure message from this pass, since the
    // same checks run for every row. Both views become std::string because the pieces are joined
    // with +.
    SCOPED_TRACE(std::string(r.provider) + "/" + std::string(r.action));
    EXPECT_TRUE(provider_pool_supports_f(r.provider, r.action));
    // The id is provider, dot, action. An action may hold dots itself, as in
    // figma.project.files.list, so the provider ends at the first dot, not the last.
    EXPECT_EQ(provider_pool_action_id_f(r.provider, r.action),
              std::string(r.provider) + "." + std::string(r.action));
    const auto spec = provider_pool_request_spec_f(r.provider, r.action);
    // Must be an ASSERT: the next line dereferences spec, and going on with an empty one would be
    // undefined. A failure here ends the whole test, so later rows are not checked in that run.
    ASSERT_TRUE(spec);
    expect_row(r, *spec);
    // The preset base is the address the manifest shows; none where the manifest has none.
    const auto record = std::find_if(c.definitions.begin(), c.definitions.end(),
                                     [&](const auto& d) { return d.id == r.provider; });
    // Stops before record is dereferenced when the provider was never registered, even though its
    // pair is in the lookup tables.
    ASSERT_NE(record, c.definitions.end());
    // The key has to be present even for a provider without a base, because at() reports a missing
    // key as an error and does not return null.
    const boost::json::value& official = record->metadata_json.at("officialBaseUrl");
    if (r.base_url) {
      EXPECT_EQ(official.as_string(), *r.base_url);
    } else {
      // Reached by the freshworks rows, whose base is kNone: the manifest must then hold an
      // explicit null, not an empty string.
      EXPECT_TRUE(official.is_null());
    }
  }
}

// The reverse check: for each pair below all three lookups must refuse, so a caller cannot get an
// id or a spec for a pair that is reported as unsupported.
TEST(LetterFTables, EveryOtherPairIsUnknown) {
  struct Miss {
    Sv provider;
    Sv action;
  };
  // Several kinds of miss are mixed here. fixer, feathery and folk are in the listing below but
  // have no runnable row; others differ by case, a cut or added ending, or a trailing space, so
  // prefix or case-blind matching would fail. freshservice with group.list borrows Freshdesk's
  // action, and easypost belongs to another letter.
  const Miss misses[] = {
      {"fixer", "account.read"},
      {"firstbase", "asset.list"},
      {"Figma", "file.read"},
      {"figma", "project.files.lis"},
      {"front", "account.listing"},
      {"front", "account.list "},
      {"feathery", "form.list"},
      {"fillout", "forms.list"},
      {"freshdesk", "Group.list"},
      {"freshservice", "group.list"},
      {"freshsales", "account.read"},
      {"float", "project.list"},
      {"folk", "group.list"},
      {"formbricks", "survey.read"},
      {"firecrawl", "credit_usage"},
      {"", "file.read"},
      {"figma", ""},
      {"easypost", "tracker.list"},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(std::string(m.provider) + "/" + std::string(m.action));
    EXPECT_FALSE(provider_pool_supports_f(m.provider, m.action));
    // The id and spec results are tested as booleans, so a miss has to be an absent value, not an
    // empty id or a blank spec.
    EXPECT_FALSE(provider_pool_action_id_f(m.provider, m.action));
    EXPECT_FALSE(provider_pool_request_spec_f(m.provider, m.action));
  }
}

TEST(LetterFListing, EntriesInCatalogActionOrder) {
  // Each row gives provider, action, label, resource kind and scopes. Only the two Figma rows have
  // scopes other than "read". The order of the rows is part of the expectation.
  const std::vector<ListingRow> rows = {
      {"feathery", "form.list", "List Feathery forms", "form", {"read"}},
      {"featurebase", "feedback.list", "List Featurebase feedback", "feedback", {"read"}},
      {"fellow", "meeting.list", "List Fellow meetings", "meeting", {"read"}},
      {"felt", "map.list", "List Felt maps", "map", {"read"}},
      {"fern", "account.read", "Read Fern account status", "provider_account", {"read"}},
      {"ffhub", "account.read", "Read FFHub account status", "provider_account", {"read"}},
      {"fiber_ai", "account.read", "Read Fiber AI account status", "provider_account", {"read"}},
      {"fidel_api", "account.read", "Read Fidel API account status", "provider_account", {"read"}},
      {"figma", "file.read", "Read Figma file metadata", "file", {"file_metadata:read"}},
      {"figma", "project.files.list", "List Figma project files", "file", {"projects:read"}},
      {"files_com", "file.list", "List Files.com files", "file", {"read"}},
      {"fillout", "form.list", "List Fillout forms", "form", {"read"}},
      {"finage", "account.read", "Read Finage account status", "provider_account", {"read"}},
      {"financial_modeling_prep",
       "account.read",
       "Read Financial Modeling Prep account status",
       "provider_account",
       {"read"}},
      {"findymail", "account.read", "Read Findymail account status", "provider_account", {"read"}},
      {"fireberry", "account.list", "List Fireberry accounts", "crm_account", {"read"}},
      {"firecrawl",
       "credit_usage.read",
       "Read Firecrawl credit usage",
       "provider_account",
       {"read"}},
      {"fireflies", "account.read", "Read Fireflies account status", "provider_account", {"read"}},
      {"firehydrant", "incident.list", "List FireHydrant incidents", "incident", {"read"}},
      {"firstbase", "asset.list", "List Firstbase assets", "asset", {"read"}},
      {"fixer", "account.read", "Read Fixer account status", "provider_account", {"read"}},
      {"flagsmith", "account.read", "Read Flagsmith account status", "provider_account", {"read"}},
      {"float", "project.list", "List Float projects", "resource_project", {"read"}},
      {"flomo", "memo.list", "List flomo memos", "memo", {"read"}},
      {"flowise_ai", "account.read", "Read FlowiseAI account status", "provider_account", {"read"}},
      {"fluxguard", "account.read", "Read Fluxguard account status", "provider_account", {"read"}},
      {"fly_io", "account.read", "Read Fly.io account status", "provider_account", {"read"}},
      {"folk", "group.list", "List folk groups", "crm_group", {"read"}},
      {"fomo", "account.read", "Read Fomo account status", "provider_account", {"read"}},
      {"football_data",
       "account.read",
       "Read football-data.org account status",
       "provider_account",
       {"read"}},
      {"forem", "account.read", "Read Forem account status", "provider_account", {"read"}},
      {"formbricks", "survey.list", "List Formbricks surveys", "survey", {"read"}},
      {"formcarry", "account.read", "Read Formcarry account status", "provider_account", {"read"}},
      {"formsite", "account.read", "Read Formsite account status", "provider_account", {"read"}},
      {"formspree", "account.read", "Read Formspree account status", "provider_account", {"read"}},
      {"foursquare",
       "account.read",
       "Read Foursquare account status",
       "provider_account",
       {"read"}},
      {"foxit_cloud_api",
       "account.read",
       "Read Foxit Cloud API account status",
       "provider_account",
       {"read"}},
      {"fraudlabs_pro",
       "account.read",
       "Read FraudLabs Pro account status",
       "provider_account",
       {"read"}},
      {"freshdesk", "group.list", "List Freshdesk groups", "support_group", {"read"}},
      {"freshdesk", "product.list", "List Freshdesk products", "support_group", {"read"}},
      {"freshsales",
       "account.read",
       "Read Freshsales account status",
       "provider_account",
       {"read"}},
      {"freshservice",
       "department.list",
       "List Freshservice departments",
       "service_department",
       {"read"}},
      {"front", "account.list", "List Front accounts", "communication_account", {"read"}},
  };
  expect_listing(rows, &provider_pool_listing_f);
  // Counts the rows written above, 43 actions over 41 providers since Figma and Freshdesk have two
  // each, so a row dropped by accident is noticed. Change it together with the rows.
  EXPECT_EQ(rows.size(), 43u);
}

TEST(LetterFListing, OtherIdsAreNotLetterFs) {
  // Near misses of real ids (case, a missing last letter, a trailing space, an added underscore),
  // ids of other letters and the empty id. Each must give no listing at all, which differs from a
  // listing with no entries.
  for (Sv id : {"Felt", "fel", "gmail", "", "felt ", "figma_", "easypost"}) {
    EXPECT_FALSE(provider_pool_listing_f(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
