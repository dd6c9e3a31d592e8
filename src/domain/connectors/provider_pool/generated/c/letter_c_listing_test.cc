// The letter-c listing against the table of its providers' mappings, the kind override, and the
// identifiers it must not answer.
#include <map>

#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/c/letter_c.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;
using Texts = std::vector<std::string>;

// One expected listing entry. The views point at string literals, so rows can be copied or pointed
// to freely. default_kind is the resource expected when the request names no kind, and it repeats
// for each action of a provider, because the listing takes it from the provider's first resource
// kind.
struct Mapping {
  Sv provider;
  Sv default_kind;
  Sv capability;
  Sv title;
};

// Every mapping, providers in identifier order, each provider's in the order returned.
const std::vector<Mapping>& mappings() {
  // A function-local static, so the rows are built once and keep their addresses. The first test
  // stores pointers to them and relies on that.
  static const std::vector<Mapping> rows = {
      {"calendly", "event", "event.search", "Search Calendly events"},
      {"calendly", "event", "event_type.list", "List Calendly event types"},
      {"callerapi", "communication_account", "account.read", "Read CallerAPI account status"},
      {"callingly", "communication_account", "account.read", "Read Callingly account status"},
      {"callpage", "communication_account", "account.read", "Read CallPage account status"},
      {"campaign_cleaner", "communication_account", "account.read", "Read Campaign Cleaner account status"},
      {"canva", "design", "design.list", "Read Canva design"},
      {"chatwork", "communication_account", "account.read", "Read Chatwork account status"},
      {"chorus", "communication_account", "account.read", "Read Chorus account status"},
      {"circle", "communication_account", "account.read", "Read Circle account status"},
      {"clickmeeting", "communication_account", "account.read", "Read ClickMeeting account status"},
      {"clicksend", "communication_account", "account.read", "Read ClickSend account status"},
      {"clickup", "workspace", "task.list", "List ClickUp workspace tasks"},
      {"clickup", "workspace", "list.read", "Read ClickUp list"},
      {"clockify", "provider_account", "account.read", "Read Clockify account status"},
      {"close_crm", "provider_account", "account.read", "Read Close account status"},
      {"cloudconvert", "provider_account", "account.read", "Read CloudConvert account status"},
      {"cloudflare", "cloud_resource", "storage.bucket.list", "List Cloudflare R2 buckets"},
      {"cloudinary", "media_asset", "asset.list", "List Cloudinary assets"},
      {"cloudlayer", "provider_account", "account.read", "Read cloudlayer.io account status"},
      {"cockroach_labs", "provider_account", "account.read", "Read Cockroach Labs account status"},
      {"coda", "document", "doc.list", "List Coda documents"},
      {"codacy", "provider_account", "account.read", "Read Codacy account status"},
      {"codegen", "provider_account", "account.read", "Read Codegen account status"},
      {"codemagic", "provider_account", "account.read", "Read Codemagic account status"},
      {"coderabbit", "provider_account", "account.read", "Read CodeRabbit account status"},
      {"cohere", "ai_model", "model.list", "List Cohere models"},
      {"coinbase", "financial_account", "account.list", "List Coinbase brokerage accounts"},
      {"coinmarketcal", "provider_account", "account.read", "Read CoinMarketCal account status"},
      {"coinmarketcap", "provider_account", "account.read", "Read CoinMarketCap account status"},
      {"coinranking", "provider_account", "account.read", "Read Coinranking account status"},
      {"college_football_data", "provider_account", "account.read", "Read CollegeFootballData account status"},
      {"companycam", "provider_account", "account.read", "Read CompanyCam account status"},
      {"companyenrich", "provider_account", "account.read", "Read CompanyEnrich account status"},
      {"conductor", "provider_account", "account.read", "Read Conductor account status"},
      {"configcat", "provider_account", "account.read", "Read ConfigCat account status"},
      {"confluence", "space", "document.search", "Search Confluence pages"},
      {"confluence", "space", "document.read", "Read Confluence page"},
      {"contactout", "provider_account", "account.read", "Read ContactOut account status"},
      {"contentful", "content_entry", "entry.list", "List Contentful entries"},
      {"contentful", "content_entry", "entry.search", "Search Contentful entries"},
      {"contentstack", "provider_account", "account.read", "Read Contentstack account status"},
      {"control_d", "provider_account", "account.read", "Read Control D account status"},
      {"convertapi", "provider_account", "account.read", "Read ConvertAPI account status"},
      {"convex", "provider_account", "account.read", "Read Convex account status"},
      {"coresignal", "provider_account", "account.read", "Read Coresignal account status"},
      {"countdown_api", "provider_account", "account.read", "Read Countdown API account status"},
      {"courier", "communication_account", "account.read", "Read Courier account status"},
      {"craftmypdf", "provider_account", "account.read", "Read CraftMyPDF account status"},
      {"crisp", "communication_account", "account.read", "Read Crisp account status"},
      {"customer_io", "campaign", "campaign.list", "Read Customer.io campaign"},
  };
  return rows;
}

// Repeats the scope choice of the listing instead of calling it, so a scope changed there fails
// here until this copy is changed too.
Texts scopes_of(Sv provider) {
  if (provider == "canva") return {"design:meta:read"};
  if (provider == "confluence") return {"read:confluence-content.all"};
  return {"read"};
}

// Groups the table by provider and asks for each provider once. The map sorts by identifier, but
// each vector keeps table order, so index i compares the i-th table row with the i-th returned
// entry.
TEST(LetterCListing, EveryProvidersMappingsInOrder) {
  std::map<Sv, std::vector<const Mapping*>> by_provider;
  for (const Mapping& m : mappings()) by_provider[m.provider].push_back(&m);
  // The table has 51 rows, and calendly, clickup, confluence and contentful have two each, which
  // leaves 47 providers. A misspelt identifier would form a group of its own and break this count.
  // A new provider needs both its rows and a new number here, since the loop asks only about
  // providers in the table.
  ASSERT_EQ(by_provider.size(), 47u);
  for (const auto& [provider, expected] : by_provider) {
    SCOPED_TRACE(provider);
    // An empty request names no kind, so the defaults must come back.
    const auto listed = provider_pool_listing_c(provider, {});
    // Both assertions guard what follows: an empty optional must not be dereferenced, and the
    // index below is good only when the sizes agree. A failure ends the whole test, not just this
    // provider's turn.
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ProviderOperationListing& got = (*listed)[i];
      EXPECT_EQ(got.connector_id, provider);
      EXPECT_EQ(got.resource, expected[i]->default_kind);
      EXPECT_EQ(got.operation, expected[i]->capability);
      EXPECT_EQ(got.label, expected[i]->title);
      EXPECT_EQ(got.scope_kinds, (Texts{"organization", "project", "role"}));
      EXPECT_EQ(got.permissions, scopes_of(provider));
      // Canva is the one provider whose row says "oauth2"; the listing turns every other auth type
      // into "api_key".
      EXPECT_EQ(got.auth_kind, provider == "canva" ? "oauth2" : "api_key");
      EXPECT_EQ(got.risk, "low");
      EXPECT_FALSE(got.write_operation);
      EXPECT_FALSE(got.approval_required);
    }
  }
}

// A kind in the request replaces the resource of every entry and leaves operations and their order
// alone. Contentful has two actions, so the check covers more than the first entry.
TEST(LetterCListing, TheRequestedKindReplacesEveryDefault) {
  const auto contentful = *provider_pool_listing_c("contentful", {std::string("space"), {}});
  ASSERT_EQ(contentful.size(), 2u);
  EXPECT_EQ(contentful[0].operation, "entry.list");
  EXPECT_EQ(contentful[1].operation, "entry.search");
  EXPECT_EQ(contentful[0].resource, "space");
  EXPECT_EQ(contentful[1].resource, "space");
  for (Sv id : {"coda", "confluence", "crisp"}) {
    // An empty string is still a given kind, unlike an absent one, so the resource must become
    // empty and not fall back to "document", "space" or "communication_account".
    const auto listed = *provider_pool_listing_c(id, {std::string(), {}});
    for (const auto& e : listed) EXPECT_EQ(e.resource, "") << id;
  }
  // Two calls give equal, separate answers.
  auto first = *provider_pool_listing_c("calendly", {});
  // Edits only this caller's vector. The next call must still give the original label, which shows
  // that the shared static entries are not handed out for change.
  first[0].label = "changed";
  EXPECT_EQ(provider_pool_listing_c("calendly", {})->at(0).label, "Search Calendly events");
}

// Identifiers must match exactly: case, a trailing space, a shorter prefix and an extra letter all
// miss. The last three are names that resemble an id, whose real ids are customer_io, close_crm
// and cloudlayer.
TEST(LetterCListing, OtherIdentifiersAreNotAnswered) {
  for (Sv id : {"Coda", "coda ", "cod", "codaa", "", "easypost", "asana", "customer.io",
                "close", "cloudlayer.io"}) {
    // Tests the optional itself, so an answer holding an empty list would fail here.
    EXPECT_FALSE(provider_pool_listing_c(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
