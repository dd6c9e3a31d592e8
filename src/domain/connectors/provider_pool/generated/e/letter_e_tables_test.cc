// Letter e's runnable pairs, request specifications and listing, against rows written out here.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/e/letter_e.h"
#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;

// Shared by the four expected rows, since every runnable letter-e action sends this one static
// header.
const Pairs kAccept = {{"Accept", "application/json"}};
const Opt kNone;

// Each row is filled by position, so a value moved by one place lands in another field of the same
// type without a compile error. The order of rows is free because the test looks each one up by
// provider and action; index.list stands before cluster.health.read here, while the table under
// test is sorted by bytes. The limit 65536 belongs to the three actions that set none of their
// own, and 32768 to cluster.health.read.
const std::vector<SpecRow>& spec_rows() {
  static const std::vector<SpecRow> rows = {
      {"easypost",
       "tracker.list",
       "https://api.easypost.com",
       "/v2/trackers",
       {},
       {{"page_size", "20"}},
       kAccept,
       "basic",
       "Authorization",
       "Basic ",
       {},
       "apiKey",
       std::string(),
       "trackers",
       "tracking_code",
       "status",
       kNone,
       65536},
      {"elasticsearch",
       "index.list",
       kNone,
       "/_cat/indices",
       {},
       {{"format", "json"}, {"h", "health,status,index,docs.count,store.size"}, {"s", "index"}},
       kAccept,
       "token",
       "Authorization",
       "ApiKey ",
       {},
       kNone,
       kNone,
       "$",
       "index",
       "health",
       kNone,
       65536},
      {"elasticsearch",
       "cluster.health.read",
       kNone,
       "/_cluster/health",
       {},
       {},
       kAccept,
       "token",
       "Authorization",
       "ApiKey ",
       {},
       kNone,
       kNone,
       kNone,
       "cluster_name",
       "status",
       kNone,
       32768},
      {"elevenlabs",
       "voice.list",
       "https://api.elevenlabs.io",
       "/v1/voices",
       {},
       {},
       kAccept,
       "token",
       "xi-api-key",
       "",
       {},
       kNone,
       kNone,
       "voices",
       "name",
       "description",
       "voice_id",
       65536},
  };
  // The vector is a function-local static, so the reference stays valid after the call and the
  // rows are built once.
  return rows;
}

TEST(LetterETables, EveryRunnableRowHoldsItsValues) {
  for (const SpecRow& r : spec_rows()) {
    SCOPED_TRACE(std::string(r.provider) + "/" + std::string(r.action));
    EXPECT_TRUE(provider_pool_supports_e(r.provider, r.action));
    // The full action id is the provider, a dot and the short action, as in
    // "easypost.tracker.list". A missing id compares unequal to the string, so it is reported as a
    // failure without being dereferenced.
    EXPECT_EQ(provider_pool_action_id_e(r.provider, r.action),
              std::string(r.provider) + "." + std::string(r.action));
    const auto spec = provider_pool_request_spec_e(r.provider, r.action);
    // This has to be an ASSERT because the next step dereferences the optional. A failure ends the
    // whole test, so later rows go unchecked until it is mended.
    ASSERT_TRUE(spec);
    expect_row(r, *spec);
  }
  // The empty password is there, not absent: the Basic value is "key:".
  const auto easypost = provider_pool_request_spec_e("easypost", "tracker.list");
  ASSERT_TRUE(easypost->basic_password_value.has_value());
  EXPECT_TRUE(easypost->basic_password_value->empty());
  // The EasyPost base is the one its manifest shows.
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_e(c);
  // Definitions are read by position: 0 is easypost, 1 elasticsearch and 2 elevenlabs.
  // Elasticsearch is left out because its specification has no base URL to dereference; the
  // address comes from the user's configuration. A provider registered ahead of these would shift
  // the indexes.
  EXPECT_EQ(c.definitions[0].metadata_json.at("officialBaseUrl").as_string(), *easypost->base_url);
  EXPECT_EQ(c.definitions[2].metadata_json.at("officialBaseUrl").as_string(),
            *provider_pool_request_spec_e("elevenlabs", "voice.list")->base_url);
}

TEST(LetterETables, EveryOtherPairIsUnknown) {
  struct Miss {
    Sv provider;
    Sv action;
  };
  // The misses reach different steps of the lookup. "elorus" (6 bytes) and "email_list_verify"
  // (17) fall outside the 8 to 13 byte range and stop there, whereas "Elasticsearch" (13) and
  // "encharge" (8) pass it and must fail on the row comparison. The rest vary case, a trailing
  // space, a shortened or plural action, or pair one provider with another's action.
  const Miss misses[] = {
      {"Elasticsearch", "cluster.health.read"},
      {"elasticsearch", "cluster.health"},
      {"elasticsearch", "cluster.health.read "},
      {"elasticsearch", "Index.list"},
      {"EasyPost", "tracker.list"},
      {"easypost", "tracker.list "},
      {"easypost", "trackers.list"},
      {"elevenlabs", "voices.list"},
      {"elevenlabs", "Voice.list"},
      {"easypost", "voice.list"},
      {"encharge", "account.read"},
      {"elorus", "invoice.list"},
      {"elevio", "article.list"},
      {"emailable", "account.read"},
      {"email_list_verify", "account.read"},
      {"expofp", "event.list"},
      {"", "tracker.list"},
      {"easypost", ""},
      {"figma", "file.read"},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(std::string(m.provider) + "/" + std::string(m.action));
    // The three functions share one lookup, so a miss has to come back as false from the first and
    // as an empty optional from the other two.
    EXPECT_FALSE(provider_pool_supports_e(m.provider, m.action));
    EXPECT_FALSE(provider_pool_action_id_e(m.provider, m.action));
    EXPECT_FALSE(provider_pool_request_spec_e(m.provider, m.action));
  }
}

TEST(LetterEListing, EntriesInCatalogActionOrder) {
  // The listing is wider than the request table: it also names providers with no runnable action,
  // such as elevio. Providers run in byte order, which puts email_list_verify before emailable
  // because '_' sorts below 'a'. Actions keep catalog order, so elasticsearch lists index.list
  // first.
  const std::vector<ListingRow> rows = {
      {"easypost", "tracker.list", "List EasyPost trackers", "tracker", {"read"}},
      {"elasticsearch", "index.list", "List Elasticsearch indices", "search_index", {"monitor"}},
      {"elasticsearch",
       "cluster.health.read",
       "Read Elasticsearch cluster health",
       "search_index",
       {"monitor"}},
      {"elevenlabs", "voice.list", "Read ElevenLabs voice", "voice", {"read"}},
      {"elevio", "article.list", "List Elevio articles", "knowledge_article", {"read"}},
      {"elorus", "invoice.list", "List Elorus invoices", "invoice", {"read"}},
      {"email_list_verify",
       "account.read",
       "Read EmailListVerify account status",
       "communication_account",
       {"read"}},
      {"emailable",
       "account.read",
       "Read Emailable account status",
       "communication_account",
       {"read"}},
      {"emailoctopus",
       "account.read",
       "Read EmailOctopus account status",
       "communication_account",
       {"read"}},
      {"encharge",
       "account.read",
       "Read Encharge account status",
       "communication_account",
       {"read"}},
      {"encodian", "template.list", "List Encodian templates", "document_template", {"read"}},
      {"erpnext", "project.list", "List ERPNext projects", "project", {"read"}},
      {"esignatures", "contract.list", "List eSignatures contracts", "contract", {"read"}},
      {"espocrm", "account.list", "List EspoCRM accounts", "crm_account", {"read"}},
      {"evenium", "event.list", "List Evenium events", "event", {"read"}},
      {"eventee", "event.list", "List Eventee events", "event", {"read"}},
      {"eventzilla", "event.list", "List Eventzilla events", "event", {"read"}},
      {"everhour", "project.list", "List Everhour projects", "time_project", {"read"}},
      {"expofp", "event.list", "List ExpoFP events", "event", {"read"}},
  };
  expect_listing(rows, &provider_pool_listing_e);
  // Pins the expected table itself: 18 providers, with elasticsearch giving two entries.
  EXPECT_EQ(rows.size(), 19u);
}

TEST(LetterEListing, OtherIdsAreNotLetterEs) {
  // Parentheses matter here, as braces would build a two-character string. The string must also
  // outlive the views in the list below, one of which points into it.
  const std::string fifteen(15, 'e');
  const std::vector<Sv> ids = {"easypost ", "Easypost", "fireflies", "",
                               "easy",      "elastic",  "email",     fifteen};
  for (Sv id : ids) {
    // An unknown id must give no value at all, which differs from a listing that holds no entries.
    EXPECT_FALSE(provider_pool_listing_e(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
