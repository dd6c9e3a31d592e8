// Letter v: the five records in registration order, Vercel's connection, handle and three equal
// manifests, the one runnable pair with its request specification, and the listing.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"
#include "domain/connectors/provider_pool/generated/v/letter_v.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// These tests hold the letter-v registration, lookup and listing functions to their expected
// values. built() runs the registration into a fresh contribution, so no call sees another's
// records, and rows() supplies the provider records to compare it with. The catalog tests check
// the two against each other and then read single manifest members. The table test goes through
// kLookups to the one runnable request and ties its base URL back to the registered manifest,
// while the listing test asks by provider id alone.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_v(c);
  return c;
}

// The returned order is what counts, not the order of the locals: verified_email comes second and
// vitally last. A field left unset keeps ExpectedProvider's default, so vitally gives no ready
// flag or version where vercel gives true and 0.2.0.
std::vector<ExpectedProvider> rows() {
  ExpectedProvider vercel{.id = "vercel",
                          .name = "Vercel",
                          .category = "Developer",
                          .ready = true,
                          .actions = {"project.list"},
                          .titles = {"List Vercel projects"},
                          .input_kinds = {"resource"},
                          .output_kinds = {"project_results"},
                          .kind = "project",
                          .kind_title = "Vercel project",
                          .version = "0.2.0",
                          .aliases = {"vercel", "project", "project list"},
                          .color = "#000000",
                          .asset = "/connection-brands/apps/vercel.svg",
                          .tier = "commercial_readonly_expansion_v2",
                          .pack = "nuvra_common_apps_v2",
                          .config_keys = {"baseUrl"},
                          .credential_keys = {"apiKey"}};
  ExpectedProvider vitally{.id = "vitally",
                           .name = "Vitally",
                           .category = "Customer Success",
                           .actions = {"account.list"},
                           .titles = {"List Vitally accounts"},
                           .input_kinds = {"resource"},
                           .output_kinds = {"customer_account_results"},
                           .kind = "customer_account",
                           .kind_title = "Vitally customer account",
                           .aliases = {"vitally", "customer account", "account list"},
                           .color = "#4F6BED",
                           .asset = "/connection-brands/apps/vitally.png",
                           .tier = "commercial_collaboration_readonly_v1",
                           .pack = "nuvra_collaboration_apps_v1",
                           .config_keys = {"baseUrl"},
                           .credential_keys = {"apiKey"}};
  // The extra last argument is the name in lower case, verifiedemail, which lacks the underscore
  // of the id. For Veriphone and Vestaboard the lower-case name and the id are the same, and the
  // argument is left out.
  ExpectedProvider verified = account_only("verified_email", "VerifiedEmail", "Email Verification",
                                           "verified_email.svg", "verifiedemail");
  ExpectedProvider vestaboard =
      account_only("vestaboard", "Vestaboard", "Communication", "vestaboard.png");
  return {vercel, verified,
          account_only("veriphone", "Veriphone", "Phone Verification", "veriphone.png"), vestaboard,
          vitally};
}

TEST(LetterVCatalog, FiveRecordsAndVercelsConnectionAndHandle) {
  const catalog::ConnectorCatalogContribution c = built();
  expect_catalog(c, rows());
  expect_separate_copies(c);
  // ASSERT stops the test here on a wrong count, because the next line indexes element 0 and would
  // read past an empty list.
  ASSERT_EQ(c.instances.size(), 1u);
  EXPECT_EQ(c.instances[0].id, "app:vercel");
  ASSERT_EQ(c.resources.size(), 1u);
  EXPECT_EQ(c.resources[0].id, "provider-pool:vercel:project");
  EXPECT_EQ(c.resources[0].source_ref, "provider-pool://vercel/project");
  // A second registration into a fresh catalog must give equal definitions, which would fail if
  // the first run left state behind.
  EXPECT_EQ(built().definitions, c.definitions);
}

TEST(LetterVCatalog, TheManifestsTextsOfTheirOwn) {
  const catalog::ConnectorCatalogContribution c = built();
  // Only the first element names std::pair. Its deduced type, a pair of const char pointers, is
  // what the two plain braced elements are converted to.
  for (const auto& [id, name] : {std::pair{"verified_email", "VerifiedEmail"},
                                 {"veriphone", "Veriphone"},
                                 {"vestaboard", "Vestaboard"}}) {
    SCOPED_TRACE(id);
    expect_account_only_texts(manifest_of(c, id), name);
  }
  // Vestaboard's repeated alias stays.
  EXPECT_EQ(texts(manifest_of(c, "vestaboard").at("aliases")),
            (Texts{"vestaboard", "communication", "communication"}));
  const bj::value& vercel = manifest_of(c, "vercel");
  // The form's default and the official URL are compared with each other, so they can't drift
  // apart; the literal value is pinned by the serialised text further down.
  EXPECT_EQ(vercel.at("connectionConfig").at(0).at("defaultValue"), vercel.at("officialBaseUrl"));
  EXPECT_EQ(vercel.at("connectionConfig").at(0).at("description"),
            "Official or account-specific Vercel API base URL.");
  EXPECT_EQ(vercel.at("credentialFields").at(0).at("title"), "Vercel API credential");
  EXPECT_EQ(vercel.at("credentialFields").at(0).at("description"),
            "Least-privilege read-only credential for Vercel.");
  EXPECT_EQ(vercel.at("auth").at("label"), "Vercel API credential");
  // Only the end of the link is checked, so its host is left open.
  EXPECT_TRUE(
      text(vercel.at("docsConnect")).ends_with("/guides/how-do-i-use-a-vercel-api-access-token"));
  EXPECT_TRUE(text(vercel.at("setupGuideUrl")).ends_with("/docs/rest-api"));
  // The icon address is expected to be the website address with /favicon.ico appended, so a
  // website URL ending in a slash would need a different expectation.
  EXPECT_EQ(text(vercel.at("brand").at("iconUrl")),
            text(vercel.at("brand").at("websiteUrl")) + "/favicon.ico");
  // Vitally's three hosts: documentation, API and website are each their own.
  const bj::value& vitally = manifest_of(c, "vitally");
  EXPECT_EQ(vitally.at("docsConnect"), vitally.at("setupGuideUrl"));
  EXPECT_EQ(vitally.at("connectionConfig").at(0).at("defaultValue"), vitally.at("officialBaseUrl"));
  // These three inequalities cover each pair among website, documentation and API, so no two of
  // them may share a value.
  EXPECT_NE(vitally.at("brand").at("websiteUrl"), vitally.at("docsConnect"));
  EXPECT_NE(vitally.at("brand").at("websiteUrl"), vitally.at("officialBaseUrl"));
  EXPECT_NE(vitally.at("docsConnect"), vitally.at("officialBaseUrl"));
  EXPECT_EQ(vitally.at("auth").at("label"), "Vitally API credential");
  EXPECT_EQ(vitally.at("connectionConfig").at(0).at("description"),
            "Official or account-specific Vitally API base URL.");
  EXPECT_EQ(vitally.at("credentialFields").at(0).at("description"),
            "Least-privilege read-only credential for Vitally.");
  // A field object serialises its members in key order, its default first.
  EXPECT_EQ(json::write(vercel.at("connectionConfig").at(0)),
            R"({"defaultValue":"https://api.vercel.com","description":"Official or )"
            R"(account-specific Vercel API base URL.","docSection":"advanced","key":"baseUrl",)"
            R"("optional":false,"order":1,"secret":false,"title":"Base URL","type":"url"})");
}

// Bundles this letter's three lookup functions so that the shared helpers can run the same checks
// through them.
const LetterLookups kLookups{&provider_pool_supports_v, &provider_pool_action_id_v,
                             &provider_pool_request_spec_v};

TEST(LetterVTables, VercelsProjectListAndNothingElse) {
  expect_runnable(kLookups,
                  {{"vercel", "project.list", "vercel.project.list", "GET", "/v10/projects"}});
  // The misses are near ones: another action, a capital letter, a trailing space, a cut-off action
  // and an empty pair. The vitally pair is in the catalog with its action, yet has no runnable
  // request.
  expect_unknown(kLookups, {{"vercel", "delivery.publish"},
                            {"Vercel", "project.list"},
                            {"vercel", "project.list "},
                            {"vercel", "project"},
                            {"verified_email", "account.read"},
                            {"veriphone", "account.read"},
                            {"vestaboard", "account.read"},
                            {"vitally", "account.list"},
                            {"", ""}});
  // The dereference needs the pair to be present; it is the same pair that expect_runnable is
  // given above.
  const ProviderRequestSpec s = *provider_pool_request_spec_v("vercel", "project.list");
  // The temporary catalog lives until the comparison is done, so what is read from its manifest is
  // still valid.
  EXPECT_EQ(s.base_url, text(manifest_of(built(), "vercel").at("officialBaseUrl")));
  EXPECT_FALSE(s.requires_connection_base_url);
  EXPECT_EQ(s.header_name, "Authorization");
  // The trailing space is part of the prefix and separates the scheme from the token.
  EXPECT_EQ(s.header_prefix, "Bearer ");
  EXPECT_EQ(name_values(s.default_query), (Pairs{{"limit", "20"}}));
  EXPECT_EQ(name_values(s.static_headers), (Pairs{{"Accept", "application/json"}}));
  EXPECT_TRUE(s.required_input_fields.empty());
  // The list pointer and the URL path are the two arguments the row passes to request_items as
  // nullopt, around name and framework.
  EXPECT_FALSE(s.list_pointer);
  EXPECT_EQ(s.title_path, "name");
  EXPECT_EQ(s.summary_path, "framework");
  EXPECT_FALSE(s.url_path);
  // Neither this limit nor the byte limit and executor below are written in the letter's own row.
  // They come from the shared helpers or the spec's defaults, so a change there shows up here.
  EXPECT_EQ(s.max_attempts, 2u);
  EXPECT_EQ(s.response_byte_limit, 65536u);
  EXPECT_EQ(s.executor, "generic_http");
  EXPECT_FALSE(s.body_template);
  EXPECT_FALSE(s.transient_executor);
  EXPECT_FALSE(s.proxy_executor);
}

TEST(LetterVListing, OneEntryEachProvider) {
  struct Row {
    const char* id;
    const char* kind;
    const char* action;
    const char* label;
  };
  // The order is free because each entry is looked up by its id. Vercel's label is the same text
  // as its action title in rows(), and so is Vitally's.
  const Row table[] = {
      {"vercel", "project", "project.list", "List Vercel projects"},
      {"vitally", "customer_account", "account.list", "List Vitally accounts"},
      {"veriphone", "communication_account", "account.read", "Read Veriphone account status"},
      {"vestaboard", "communication_account", "account.read", "Read Vestaboard account status"},
      {"verified_email", "communication_account", "account.read",
       "Read VerifiedEmail account status"},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.id);
    const auto listed = provider_pool_listing_v(r.id, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // Only the first four values change from row to row. The rest is the same for all five, so
    // Vercel's being runnable makes no difference to its listing.
    const ProviderOperationListing expected{
        r.id,     r.kind,    r.action, r.label, {"organization", "project", "role"},
        {"read"}, "api_key", "low",    false,   false};
    EXPECT_EQ((*listed)[0], expected);
    // A resource that is given but empty is kept as it is, whereas the empty braces above yield
    // the provider's own kind.
    EXPECT_EQ((*provider_pool_listing_v(r.id, {std::string(""), std::nullopt}))[0].resource, "");
  }
  // A wrong case, a trailing space, an empty id and ids that begin with other letters give no
  // listing at all, rather than an empty one.
  for (const char* id : {"Vercel", "vercel ", "unione", "", "xero"}) {
    EXPECT_FALSE(provider_pool_listing_v(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
