// The letter-b providers from outside: head-less nuvra_desktop on its test channel, one loopback
// fake provider that records each request and answers canned documents (the connection's stored
// base URL wins over the provider's host), the OAuth fake standing in for the broker of
// Bitbucket, Box and Brex, and tavrel's bridge reading the same catalog.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/loopback_client.h"
#include "testing/processes.h"
#include "testing/provider_pool_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One expected catalog row. The first test compares it field by field with the definition the
// desktop returns, so the braces in the table follow this member order. `ready` decides the most:
// it picks the expected status, the maturity level and the route flag, and whether an app instance
// and a resource handle are expected at all.
struct Definition {
  std::string id;
  std::string name;
  bool ready;
  std::string auth;  // as the overlay shows it
  // Compared by index with the definition's capabilities, so the order counts as well as the
  // names.
  Texts actions;
  // The kind of the definition's single resource, and the last part of its handle id, as in
  // "provider-pool:box:file".
  std::string kind;
};

// The 44 letter-b providers, in id order ("better_stack" before "bettercontact").
const std::vector<Definition>& definitions() {
  // Position carries meaning here: row i is held against pool entry 43 + i, and the first test
  // also reaches Box directly as row 39. Adding, removing or moving a row shifts both. The table
  // is a function-local static, so it is built once and the returned reference stays valid for the
  // whole run.
  static const std::vector<Definition> rows = {
      {"bamboohr", "BambooHR", true, "api-key", {"employee.list"}, "employee"},
      {"bannerbear", "Bannerbear", true, "api-key", {"template.list"}, "design_template"},
      {"baremetrics", "Baremetrics", false, "api-key", {"account.read"}, "provider_account"},
      {"bark", "Bark", false, "api-key", {"account.read"}, "communication_account"},
      {"baselinker", "BaseLinker", false, "api-key", {"account.read"}, "provider_account"},
      {"baserow", "Baserow", false, "api-key", {"account.read"}, "provider_account"},
      {"basin", "Basin", false, "api-key", {"account.read"}, "provider_account"},
      {"beaconchain", "Beaconcha.in", false, "api-key", {"account.read"}, "provider_account"},
      {"beamer", "Beamer", false, "api-key", {"account.read"}, "communication_account"},
      {"beehiiv", "Beehiiv", true, "api-key", {"publication.list"}, "publication"},
      {"beeminder", "Beeminder", false, "api-key", {"account.read"}, "provider_account"},
      {"benchmark_email", "Benchmark Email", false, "api-key", {"contact.list"}, "contact"},
      {"benzinga", "Benzinga", false, "api-key", {"account.read"}, "provider_account"},
      {"best_buy", "Best Buy", false, "api-key", {"account.read"}, "provider_account"},
      {"better_proposals",
       "Better Proposals",
       false,
       "api-key",
       {"account.read"},
       "provider_account"},
      {"better_stack", "Better Stack", false, "api-key", {"account.read"}, "provider_account"},
      {"bettercontact", "BetterContact", true, "api-key", {"account.read"}, "sales_account"},
      {"bidsketch", "BidSketch", false, "api-key", {"account.read"}, "provider_account"},
      {"bigcommerce", "BigCommerce", true, "api-key", {"product.list"}, "product"},
      {"bigdatacloud", "BigDataCloud", false, "api-key", {"client_info.read"}, "location_data"},
      {"bigmailer", "BigMailer", false, "api-key", {"campaign.list"}, "campaign"},
      {"bigpicture_io", "BigPicture.io", false, "api-key", {"company.search"}, "company"},
      {"bird", "Bird", false, "api-key", {"account.read"}, "communication_account"},
      {"bitbucket",
       "Bitbucket",
       true,
       "oauth",
       {"repository.search", "pull_request.search"},
       "repository"},
      {"bitly", "Bitly", true, "api-key", {"group.list"}, "link_group"},
      {"bitquery", "Bitquery", false, "api-key", {"dataset.read"}, "blockchain_data"},
      {"bitrise", "Bitrise", true, "api-key", {"account.read"}, "provider_account"},
      {"bland_ai", "Bland AI", false, "api-key", {"account.read"}, "provider_account"},
      {"blazemeter", "BlazeMeter", false, "api-key", {"account.read"}, "provider_account"},
      {"blocknative", "Blocknative", false, "api-key", {"account.read"}, "provider_account"},
      {"bluesky", "Bluesky", false, "api-key", {"account.read"}, "communication_account"},
      {"bolna", "Bolna", false, "api-key", {"account.read"}, "provider_account"},
      {"boloforms", "BoloForms", false, "api-key", {"account.read"}, "provider_account"},
      {"bookingmood", "Bookingmood", false, "api-key", {"account.read"}, "provider_account"},
      {"booqable", "Booqable", false, "api-key", {"account.read"}, "provider_account"},
      {"botpress", "Botpress", false, "api-key", {"account.read"}, "provider_account"},
      {"botsonic", "Botsonic", false, "api-key", {"account.read"}, "provider_account"},
      {"botstar", "BotStar", false, "api-key", {"account.read"}, "communication_account"},
      {"bouncer", "Bouncer", false, "api-key", {"account.read"}, "communication_account"},
      {"box", "Box", true, "oauth", {"file.search", "file.read"}, "file"},
      {"brandfetch", "Brandfetch", true, "api-key", {"brand.search"}, "brand"},
      {"brave_search", "Brave Search", true, "api-key", {"web.search"}, "search_result"},
      {"brevo", "Brevo", true, "api-key", {"campaign.list", "list.list"}, "marketing_asset"},
      {"brex", "Brex", true, "oauth", {"transaction.list"}, "transaction"},
  };
  return rows;
}

// Letter a's 43 records come first.
constexpr std::size_t kLetterA = 43;

// One canned answer, queued on the fake under its path without the query. Replies that share a
// path are served in the order listed, which is how a case scripts a 401, then a good page, then
// an empty one. Only failing answers need to name a status.
struct Reply {
  std::string path;  // as the fake reads it, decoded
  std::string body;
  int status = 200;
};

// Everything run_case needs to drive one action and judge it. The `connect` member is used only by
// the API-key test, which makes its connections from it; the OAuth cases leave it empty because
// they connect through the broker.
struct ActionCase {
  std::string provider;
  std::string action;
  bj::object connect;  // apiKey, credentialValues, connectionConfigValues
  bj::object input;
  // The length matters too: run_case expects exactly this many provider requests, so a repeated
  // page after a refresh and each further page need an entry of their own. It must hold at least
  // one entry, because run_case goes on to inspect the first request.
  Texts targets;    // every request's path and query, in order
  // Limited to the first request because a token refresh in the middle of a run changes the
  // authorization header of the later ones.
  Headers headers;  // on the first request
  Texts absent;     // headers the first request must not carry
  std::vector<Reply> replies;
  Texts titles;  // the projected items' titles
};

// A marker that item() plants in each provider record. run_case searches the whole answer for it,
// which shows that fields outside the projection do not leak through.
const std::string kRaw = "raw-provider-field-9";

// Wraps ready-made JSON members in an object and appends the marker: `"name":"Promo"` becomes
// `{"name":"Promo","rawPayload":"raw-provider-field-9"}`. The members must not be empty, since the
// comma after them is always written.
std::string item(std::string members) {
  return "{" + members + R"(,"rawPayload":")" + kRaw + R"("})";
}

const Headers kAccept = {{"accept", "application/json"}};

// Takes the list by value, so a shared list such as `bearer` can be extended for one case and stay
// unchanged for the next.
Headers with_accept(Headers h) {
  h.insert(h.end(), kAccept.begin(), kAccept.end());
  return h;
}

// The eleven API-key actions, each against the connection's base URL.
std::vector<ActionCase> key_cases() {
  // The same text is what run_case later looks for in the serialized answer, so a new key here
  // needs the matching change there.
  const bj::object key{{"apiKey", "key-b1"}};
  const Headers bearer = {{"authorization", "Bearer key-b1"}};
  return {
      {"bamboohr",
       "employee.list",
       {{"apiKey", "YmFtYm9vOng="}},
       {{"companyDomain", "acme"}},
       {"/api/gateway.php/acme/v1/employees/directory"},
       with_accept({{"authorization", "Basic YmFtYm9vOng="}}),
       {},
       {{"/api/gateway.php/acme/v1/employees/directory",
         R"({"employees":[)" + item(R"("displayName":"Ann Lee","jobTitle":"CTO","id":"7")") +
             "]}"}},
       {"Ann Lee"}},
      {"bannerbear",
       "template.list",
       key,
       {},
       {"/v2/templates"},
       with_accept(bearer),
       {},
       {{"/v2/templates", "[" + item(R"("name":"Promo","uid":"t1")") + "]"}},
       {"Promo"}},
      {"beehiiv",
       "publication.list",
       key,
       {},
       {"/v2/publications?limit=20"},
       bearer,
       {"accept"},
       {{"/v2/publications", R"({"data":[)" + item(R"("name":"Weekly","id":"pub_1")") + "]}"}},
       {"Weekly"}},
      {"bettercontact",
       "account.read",
       key,
       {{"email", "ann@acme.test"}},
       {"/account"},
       with_accept({{"x-api-key", "key-b1"}}),
       {"authorization"},
       {{"/account", item(R"("email":"ann@acme.test","credits_left":42)")}},
       {"ann@acme.test"}},
      {"bigcommerce",
       "product.list",
       {{"apiKey", "key-b1"}, {"connectionConfigValues", bj::object{{"storeHash", "abc123"}}}},
       {},
       {"/stores/abc123/v3/catalog/products"},
       with_accept({{"x-auth-token", "key-b1"}}),
       {"authorization"},
       {{"/stores/abc123/v3/catalog/products",
         R"({"data":[)" + item(R"("name":"Mug","sku":"M-1")") + "]}"}},
       {"Mug"}},
      {"bitly",
       "group.list",
       key,
       {},
       {"/v4/groups"},
       bearer,
       {"accept"},
       {{"/v4/groups", R"({"groups":[)" + item(R"("name":"Main","guid":"g1")") + "]}"}},
       {"Main"}},
      {"bitrise",
       "account.read",
       key,
       {},
       {"/v0.1/me"},
       with_accept({{"authorization", "key-b1"}}),
       {},
       {{"/v0.1/me", R"({"data":)" + item(R"("username":"dev","slug":"s1")") + "}"}},
       {"dev"}},
      {"brandfetch",
       "brand.search",
       key,
       {{"query", "acme co/x"}},
       {"/v2/search/acme%20co%2Fx"},
       with_accept(bearer),
       {},
       {{"/v2/search/acme co/x", "[" + item(R"("name":"Acme","domain":"acme.test")") + "]"}},
       {"Acme"}},
      {"brave_search",
       "web.search",
       key,
       {{"query", "nuvra ai"}},
       {"/res/v1/web/search?q=nuvra+ai&count=10"},
       with_accept({{"x-subscription-token", "key-b1"}}),
       {"authorization", "x-api-key"},
       {{"/res/v1/web/search",
         R"({"web":{"results":[)" +
             item(R"("title":"Nuvra","description":"d","url":"https://nuvra.test")") + "]}}"}},
       {"Nuvra"}},
      {"brevo",
       "campaign.list",
       key,
       {},
       {"/v3/emailCampaigns?limit=20&offset=0&sort=desc&excludeHtmlContent=true"},
       with_accept({{"api-key", "key-b1"}}),
       {"authorization"},
       {{"/v3/emailCampaigns",
         R"({"campaigns":[)" + item(R"("name":"Spring","status":"sent")") + "]}"}},
       {"Spring"}},
      {"brevo",
       "list.list",
       key,
       {},
       {"/v3/contacts/lists?limit=20&offset=0&sort=desc"},
       with_accept({{"api-key", "key-b1"}}),
       {"authorization"},
       {{"/v3/contacts/lists",
         R"({"lists":[)" + item(R"("name":"Newsletter","folderId":1)") + "]}"}},
       {"Newsletter"}},
  };
}

// Adds to the pool fixture what the letter-b tests share: the three OAuth providers and the
// scripted single run. SetUp does not start the desktop; each test calls start_desktop itself,
// which leaves room to set environment variables first, as the last test does.
class LetterBChannelTest : public testing::ProviderPoolChannelTest {
 protected:
  LetterBChannelTest() : ProviderPoolChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    ProviderPoolChannelTest::SetUp();
    // These are exactly the rows of definitions() whose auth is "oauth". A further OAuth provider
    // in the table belongs in this list too.
    broker_oauth_of({"bitbucket", "box", "brex"});
  }
  // Queues the replies in order and consumes nothing; a path listed twice gets two answers waiting
  // one behind the other.
  void script(const std::vector<Reply>& replies) {
    for (const Reply& r : replies) fake_.script(r.path, {r.status, "application/json", r.body});
  }
  // Runs one case and checks every request it sent; the requests sent before it stay untouched.
  void run_case(const ActionCase& c, const std::string& key) {
    // Names the provider and action in each failure below, which matters because many cases pass
    // through these same lines.
    SCOPED_TRACE(c.provider + "/" + c.action);
    // Counts the provider requests recorded so far, adding one for each target outside the
    // broker's path. The list built after the run is filtered by the same rule, so `before` is the
    // index of this run's first request in it. Counting broker calls on one side only would shift
    // every index.
    std::size_t before = 0;
    for (const auto& r : fake_.requests()) before += !r.target.starts_with("/api/oauth/");
    script(c.replies);
    // Each execution within a test passes a new key, so a repeated action, such as one run again
    // after the restart, is still a separate call.
    const bj::value result =
        ok("connection_execute_capability", execute(c.provider, c.action, c.input, key));
    // A failed ASSERT leaves only this function, so the caller's loop goes on with its next case.
    ASSERT_TRUE(result.is_object()) << bj::serialize(result);
    EXPECT_EQ(result.at("status"), "completed") << bj::serialize(result);
    // The provider's requests; the broker's refresh goes to the same fake.
    std::vector<testing::OAuthRecordedRequest> all;
    for (const auto& r : fake_.requests()) {
      if (!r.target.starts_with("/api/oauth/")) all.push_back(r);
    }
    // Must stop the function on a mismatch, because the loop and the `first` reference below index
    // `all` up to this count. For Bitbucket's refreshed search the difference is 3: page 1, page 1
    // again and page 2, with the broker's refresh left out.
    ASSERT_EQ(all.size() - before, c.targets.size());
    // The actions covered here only read, so a request with another method or with a body is a
    // failure. The target is compared undecoded and with its query, which pins the escaping: "acme
    // co/x" has to arrive as "acme%20co%2Fx" and "nuvra ai" as "nuvra+ai".
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      EXPECT_EQ(all[before + i].method, "GET");
      EXPECT_EQ(all[before + i].target, c.targets[i]);
      EXPECT_EQ(all[before + i].body, "");
    }
    const testing::OAuthRecordedRequest& first = all[before];
    for (const auto& [name, value] : c.headers) EXPECT_EQ(first.header(name), value) << name;
    // libcurl's own "Accept: */*" is no header of the provider's.
    for (const std::string& name : c.absent) {
      // A header that was not sent reads as an empty string here, so emptiness stands for absence.
      const std::string value = first.header(name);
      EXPECT_TRUE(value.empty() || (name == "accept" && value == "*/*")) << name << ": " << value;
    }
    // Compares order as well as content, so items gathered from several pages must come out in
    // page order.
    EXPECT_EQ(titles_of(result), c.titles);
    // Searches the whole serialized answer rather than chosen fields, so the marker or the API key
    // is found wherever it might turn up, nested objects included.
    const std::string text = bj::serialize(result);
    EXPECT_EQ(text.find(kRaw), std::string::npos) << text;
    EXPECT_EQ(text.find("key-b1"), std::string::npos);
  }
};

// Checks the catalog, the app instances and the resource handles against the table while nothing
// is connected, then kills the desktop and expects the same catalog again.
TEST_F(LetterBChannelTest, DefinitionsEntriesAndHandlesSurviveAKill) {
  start_desktop();
  const bj::value pool = pool_definitions();
  const auto& rows = definitions();
  // A lower bound rather than equality, since definitions may follow letter b; it also keeps the
  // indexed access in the loop below within range.
  ASSERT_GE(pool.as_array().size(), kLetterA + rows.size());
  // Pins the offset itself. If letter a grew or shrank, this line fails with a clear name instead
  // of 44 rows failing one after another.
  EXPECT_EQ(pool.at(kLetterA - 1).at("id"), "ayrshare");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Definition& e = rows[i];
    const bj::value& d = pool.at(kLetterA + i);
    SCOPED_TRACE(e.id);
    EXPECT_EQ(d.at("id"), e.id.c_str());
    EXPECT_EQ(d.at("displayName"), e.name.c_str());
    // A ready provider can be connected and therefore reads "not-configured"; one that exists only
    // in the catalog reads "available".
    EXPECT_EQ(d.at("status"), e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.at("authType"), e.auth.c_str());
    const bj::array& caps = d.at("capabilities").as_array();
    ASSERT_EQ(caps.size(), e.actions.size());
    for (std::size_t a = 0; a < caps.size(); ++a) {
      EXPECT_EQ(caps[a].at("capabilityId"), e.actions[a].c_str());
      // The full id is put together from three parts: for Box's first action it is
      // "connection.box.file.search".
      EXPECT_EQ(caps[a].at("id"), ("connection." + e.id + "." + e.actions[a]).c_str());
      EXPECT_EQ(caps[a].at("routeCandidate"), e.ready);
    }
    ASSERT_EQ(d.at("resources").as_array().size(), 1u);
    EXPECT_EQ(d.at("resources").at(0).at("kind"), e.kind.c_str());
    const bj::value& m = d.at("metadataJson");
    EXPECT_EQ(m.at("manifestId"), ("nuvra.provider." + e.id + ".v1").c_str());
    EXPECT_EQ(m.at("providerMaturity").at("level"), e.ready ? "action_ready" : "catalog_only");
    // The twelve characters are exactly `{"aliases":[`, so this asserts that `aliases` is the
    // first key and holds an array. Comparing parsed values would not show it, because object
    // equality in Boost.JSON ignores key order while serializing keeps it.
    EXPECT_EQ(bj::serialize(m).substr(0, 12), R"({"aliases":[)");
  }
  // Whatever follows letter b is no letter-b id.
  for (std::size_t i = kLetterA + rows.size(); i < pool.as_array().size(); ++i) {
    EXPECT_FALSE(std::string(pool.at(i).at("id").as_string()).starts_with("b")) << i;
  }
  const bj::value box = ok("connector_get_definition", bj::object{{"connectorId", "box"}});
  // Box is row 39 of the table, hence pool entry 82. Looking it up by id must give the very same
  // document as the listing.
  EXPECT_EQ(box, pool.at(kLetterA + 39));
  // Box has an address of its own while BambooHR's is null. The refusal test relies on the second
  // half: a BambooHR connection without a base URL has nowhere to send to.
  EXPECT_TRUE(box.at("metadataJson").at("officialBaseUrl").is_string());
  EXPECT_TRUE(ok("connector_get_definition", bj::object{{"connectorId", "bamboohr"}})
                  .at("metadataJson")
                  .at("officialBaseUrl")
                  .is_null());

  const bj::value instances = ok("connection_list_instances", bj::object());
  std::set<std::string> apps;
  // The listing can hold other instances, so only pool entries whose id begins with "app:b" are
  // kept before comparing.
  for (const bj::value& i : instances.as_array()) {
    const std::string id(i.at("id").as_string());
    if (i.at("sourceKind") == "provider_pool" && id.starts_with("app:b")) apps.insert(id);
  }
  std::set<std::string> expected_apps;
  std::set<std::string> expected_handles;
  // Only ready rows yield an instance and a handle. Box gives "app:box" and
  // "provider-pool:box:file"; Bark gives neither.
  for (const Definition& e : rows) {
    if (!e.ready) continue;
    expected_apps.insert("app:" + e.id);
    expected_handles.insert("provider-pool:" + e.id + ":" + e.kind);
  }
  EXPECT_EQ(apps, expected_apps);
  // The expected sets come from the table, so a `ready` flag flipped there and in the product
  // would still match. The fixed number catches that.
  EXPECT_EQ(apps.size(), 13u);
  // Nothing has been connected in this test, so the handles of all thirteen ready providers still
  // fall under the "not-configured" filter.
  const bj::value handles =
      ok("connection_list_resources",
         bj::object{{"query", bj::object{{"status", "not-configured"}, {"limit", 500}}}});
  std::set<std::string> handle_ids;
  for (const bj::value& h : handles.as_array()) {
    const std::string id(h.at("id").as_string());
    if (id.starts_with("provider-pool:b")) handle_ids.insert(id);
  }
  EXPECT_EQ(handle_ids, expected_handles) << bj::serialize(handles);
  EXPECT_EQ(handle_ids.size(), 13u);

  kill_and_restart();
  // `pool` was read before the kill, so the restarted process has to rebuild an equal catalog, in
  // the same order.
  EXPECT_EQ(pool_definitions(), pool);
}

// The catalog-only account-status providers name their six generator inputs from inside the
// source folder, as their definitions write them.
TEST_F(LetterBChannelTest, CatalogOnlyAccountProvidersNameTheirInputsFromTheSourceFolder) {
  // No connection is needed, since the check only reads catalog metadata. Array equality is
  // sensitive to order, so `files` has to follow the order in which the definitions list them.
  start_desktop();
  const Texts ids = {"basin",    "beaconchain",      "beamer",      "benzinga",
                     "best_buy", "better_proposals", "better_stack"};
  const Texts files = {"definition.json",       "auth.json",
                       "actions.json",          "fixtures/selection.json",
                       "fixtures/failure.json", "fixtures/readiness.json"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const bj::value d = ok("connector_get_definition", bj::object{{"connectorId", id}});
    bj::array expected;
    for (const std::string& f : files) {
      // For "basin" the first entry becomes
      // "src/domain/connectors/provider_pool/providers/basin/definition.json".
      expected.emplace_back("src/domain/connectors/provider_pool/providers/" + id + "/" + f);
    }
    EXPECT_EQ(d.at("metadataJson").at("generatedFrom"), expected);
  }
}

// Asks the picker about providers that have not been connected: one mapping comes back per action,
// in the order of the table.
TEST_F(LetterBChannelTest, ThePickerReturnsTheListingEntries) {
  start_desktop();
  const bj::value picked =
      ok("connection_pick_resources", bj::object{{"input", bj::object{{"instanceId", "app:box"}}}});
  const bj::array& box = picked.at("permissionScopeMappings").as_array();
  ASSERT_EQ(box.size(), 2u) << bj::serialize(picked);
  // The first entry is compared whole, so an added, missing or renamed field fails here; the
  // entries after it check only what differs.
  EXPECT_EQ(box[0],
            bj::parse(R"({"connectorId":"box","resourceKind":"file",)"
                      R"("capabilityId":"file.search","capabilityTitle":"Search Box files",)"
                      R"("grantScopeKinds":["organization","project","role"],)"
                      R"("providerOauthScopes":["root_readonly"],)"
                      R"("identityRequired":"oauth2","riskLevel":"low",)"
                      R"("writeOperation":false,"approvalRequired":false})"));
  EXPECT_EQ(box[1].at("capabilityId"), "file.read");
  EXPECT_EQ(box[1].at("capabilityTitle"), "Read Box file metadata");
  // A `kind` in the input replaces the resource kind on every returned mapping, "folder" instead
  // of "repository", while capability ids and OAuth scopes stay those of the provider.
  const bj::value overridden =
      ok("connection_pick_resources",
         bj::object{{"input", bj::object{{"instanceId", "app:bitbucket"}, {"kind", "folder"}}}});
  const bj::array& bitbucket = overridden.at("permissionScopeMappings").as_array();
  ASSERT_EQ(bitbucket.size(), 2u);
  EXPECT_EQ(bitbucket[0].at("capabilityId"), "repository.search");
  EXPECT_EQ(bitbucket[0].at("resourceKind"), "folder");
  EXPECT_EQ(bitbucket[1].at("resourceKind"), "folder");
  EXPECT_EQ(bitbucket[0].at("providerOauthScopes"), (bj::array{"repository"}));
  // The parentheses are needed: without them the preprocessor would split the braced list at its
  // comma and hand the macro three arguments. The scopes differ per action, as pull requests need
  // one more than repositories.
  EXPECT_EQ(bitbucket[1].at("providerOauthScopes"), (bj::array{"repository", "pullrequest"}));
  const bj::value brevo = ok("connection_pick_resources",
                             bj::object{{"input", bj::object{{"instanceId", "app:brevo"}}}});
  const bj::array& lists = brevo.at("permissionScopeMappings").as_array();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].at("capabilityId"), "list.list");
  EXPECT_EQ(lists[1].at("resourceKind"), "marketing_asset");
  // The counterpart to Box's "oauth2" above: the identity a mapping asks for follows the
  // provider's kind of authentication.
  EXPECT_EQ(lists[1].at("identityRequired"), "api_key");
}

// Connects and grants everything first, then runs the cases one after another, tries Bitrise on
// failing answers, and finally repeats two cases after a kill.
TEST_F(LetterBChannelTest, EveryApiKeyActionRunsAgainstTheConnectionsBaseUrl) {
  start_desktop();
  const std::vector<ActionCase> cases = key_cases();
  std::set<std::string> connected;
  for (const ActionCase& c : cases) {
    // Brevo has two cases but needs one connection: the second insert reports false and skips the
    // connect, while the grant is still made for each action.
    if (connected.insert(c.provider).second) connect(c.provider, c.connect);
    grant(c.provider, c.action);
  }
  int n = 0;
  for (const ActionCase& c : cases) run_case(c, "run-" + std::to_string(++n));

  // Bitrise tries once: after a server error the next answer is still waiting, unasked.
  const std::size_t before = fake_.requests().size();
  fake_.script("/v0.1/me", {500, "application/json", R"({"error":"busy"})"});
  fake_.script("/v0.1/me", {200, "application/json", R"({"data":{"username":"late"}})"});
  const std::string failed =
      refused("connection_execute_capability", execute("bitrise", "account.read", {}, "bitrise-1"));
  EXPECT_NE(failed.find("provider_http_unavailable"), std::string::npos) << failed;
  // One request means that the error answer was not followed by a retry; the 200 queued behind it
  // is taken only by the next execution, whose title is "late".
  EXPECT_EQ(fake_.requests().size() - before, 1u) << failed;
  EXPECT_EQ(titles_of(ok("connection_execute_capability",
                         execute("bitrise", "account.read", {}, "bitrise-2"))),
            Texts{"late"});
  // And it reads at most 32768 bytes.
  fake_.script("/v0.1/me", {200, "application/json",
                            R"({"data":{"username":")" + std::string(32800, 'x') + R"("}})"});
  // The user name alone has 32800 characters, 32 over the limit, so the body is too large whatever
  // JSON surrounds it.
  const std::string large =
      refused("connection_execute_capability", execute("bitrise", "account.read", {}, "bitrise-3"));
  EXPECT_NE(large.find("provider_http_response_too_large"), std::string::npos) << large;
  EXPECT_NE(large.find("32768 bytes"), std::string::npos) << large;
  // Three executions, three requests: the server error, the late answer and the oversized one.
  EXPECT_EQ(fake_.requests().size() - before, 3u);

  // A SIGKILL and a restart: the connections and grants hold and the actions still run.
  kill_and_restart();
  // No connect or grant is repeated here, so these runs succeed only with what was stored before
  // the kill. The two picks are BambooHR's directory and Brevo's lists.
  run_case(cases[0], "after-restart");
  run_case(cases.back(), "after-restart-2");
}

// Covers the providers whose token comes from the broker: paging by number and by offset, a
// refresh after a 401, and the reuse of the refreshed token by the next run.
TEST_F(LetterBChannelTest, TheOAuthProvidersRunAfterTheirConnectAndRefreshOnce) {
  start_desktop();
  connect_through_broker("bitbucket", "bb-access-1");
  connect_through_broker("box", "box-access-1");
  connect_through_broker("brex", "brex-access-1");
  for (const std::string action : {"repository.search", "pull_request.search"}) {
    grant("bitbucket", action);
  }
  grant("box", "file.search");
  grant("box", "file.read");
  grant("brex", "transaction.list");

  // Bitbucket's first page is unauthorised: one refresh at the broker, the page again, page 2.
  fake_.script("/api/oauth/bitbucket/refresh",
               {200, "application/json",
                bj::serialize(bj::object{
                    {"code", 0},
                    {"data", bj::object{{"accessToken", "bb-access-2"}, {"expiresIn", 3600}}}})});
  // Page 1 stands twice among the targets because the 401 makes the desktop ask for it again with
  // the new token. The empty page 2 ends the run, so only the item from the repeated page is
  // projected.
  const ActionCase repositories{
      "bitbucket",
      "repository.search",
      {},
      {{"query", "core"}},
      {"/2.0/repositories?q=core&page=1", "/2.0/repositories?q=core&page=1",
       "/2.0/repositories?q=core&page=2"},
      {{"authorization", "Bearer bb-access-1"}},
      {"accept"},
      {{"/2.0/repositories", R"({"type":"error"})", 401},
       {"/2.0/repositories",
        R"({"values":[)" +
            item(
                R"("full_name":"team/core","description":"d","links":{"html":{"href":"https://bb.test/core"}})") +
            "]}"},
       {"/2.0/repositories", R"({"values":[]})"}},
      {"team/core"}};
  run_case(repositories, "bb-1");
  // run_case looks at the headers of the first request only, so the token on the repeated page and
  // on page 2 is checked here. The earlier tests' requests play no part, and nothing else in this
  // test has used this exact path yet.
  const auto sent = fake_.requests_to("/2.0/repositories");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer bb-access-2");
  EXPECT_EQ(sent[2].header("authorization"), "Bearer bb-access-2");
  EXPECT_EQ(fake_.requests_to("/api/oauth/bitbucket/refresh").size(), 1u);

  // The first request already carries "bb-access-2", so the refreshed token outlives the run that
  // fetched it. Page 2 holds an item here and still no page 3 is requested: this search stops
  // after two pages even when the last one is not empty.
  const ActionCase pulls{
      "bitbucket",
      "pull_request.search",
      {},
      {{"workspace", "team"}, {"repo_slug", "core"}, {"query", "open"}},
      {"/2.0/repositories/team/core/pullrequests?q=open&page=1",
       "/2.0/repositories/team/core/pullrequests?q=open&page=2"},
      {{"authorization", "Bearer bb-access-2"}},
      {},
      {{"/2.0/repositories/team/core/pullrequests",
        R"({"values":[)" + item(R"("title":"Fix","summary":{"raw":"s"})") + "]}"},
       {"/2.0/repositories/team/core/pullrequests",
        R"({"values":[)" + item(R"("title":"Docs","summary":{"raw":"t"})") + "]}"}},
      {"Fix", "Docs"}};
  run_case(pulls, "bb-2");

  // Box pages by offset: 0, then 20, and stops at the empty page.
  const ActionCase search{
      "box",
      "file.search",
      {},
      {{"query", "q3 report"}},
      {"/2.0/search?query=q3+report&limit=20&offset=0",
       "/2.0/search?query=q3+report&limit=20&offset=20"},
      with_accept({{"authorization", "Bearer box-access-1"}}),
      {},
      {{"/2.0/search", R"({"entries":[)" + item(R"("name":"q3.pdf","description":"d")") + "]}"},
       {"/2.0/search", R"({"entries":[]})"}},
      {"q3.pdf"}};
  // The first page returns a single item, yet the next offset is 20: it moves by the limit asked
  // for, not by the number of items received.
  run_case(search, "box-1");
  // Reads a single document rather than a list: "123" becomes the last path segment, and the
  // object itself is the one projected item.
  const ActionCase read{
      "box",
      "file.read",
      {},
      {{"fileId", "123"}},
      {"/2.0/files/123"},
      with_accept({{"authorization", "Bearer box-access-1"}}),
      {},
      {{"/2.0/files/123",
        item(R"("name":"a.pdf","description":"d","shared_link":{"url":"https://box.test/s"})")}},
      {"a.pdf"}};
  run_case(read, "box-2");
  // Box's file is unauthorised too: its broker refreshes once and the page is asked again.
  fake_.script("/api/oauth/box/refresh",
               {200, "application/json",
                bj::serialize(bj::object{
                    {"code", 0},
                    {"data", bj::object{{"accessToken", "box-access-2"}, {"expiresIn", 3600}}}})});
  // The same target twice: the 401 and the repeat after the refresh. The header given here applies
  // to the first attempt, which still uses the old token.
  const ActionCase reread{"box",
                          "file.read",
                          {},
                          {{"fileId", "123"}},
                          {"/2.0/files/123", "/2.0/files/123"},
                          with_accept({{"authorization", "Bearer box-access-1"}}),
                          {},
                          {{"/2.0/files/123", R"({"type":"error"})", 401},
                           {"/2.0/files/123", item(R"("name":"b.pdf","description":"d")")}},
                          {"b.pdf"}};
  run_case(reread, "box-3");
  // The path has been asked three times by now, once by the plain read and twice by this one, so
  // the last request is the repeat.
  EXPECT_EQ(fake_.requests_to("/2.0/files/123").back().header("authorization"),
            "Bearer box-access-2");

  const ActionCase brex{
      "brex",
      "transaction.list",
      {},
      {},
      {"/v2/transactions/card/primary"},
      with_accept({{"authorization", "Bearer brex-access-1"}}),
      {},
      {{"/v2/transactions/card/primary",
        R"({"items":[)" + item(R"("description":"Coffee","amount":{"amount":450},"id":"tx1")") +
            "]}"}},
      {"Coffee"}};
  run_case(brex, "brex-1");

  // Listing the instances must not give away tokens, neither the one a provider connected with nor
  // the one Bitbucket received on refresh.
  const std::string text = bj::serialize(ok("connection_list_instances", bj::object()));
  for (const std::string token : {"bb-access-1", "bb-access-2", "box-access-1", "brex-access-1"}) {
    EXPECT_EQ(text.find(token), std::string::npos) << token;
  }
}

// Gathers the ways an execution is turned down before a request leaves: near-miss action names,
// missing input, an unusable path segment and a missing address.
TEST_F(LetterBChannelTest, RefusalsSendNothing) {
  start_desktop();
  connect("bitly", {{"apiKey", "key-b1"}});
  connect("bettercontact", {{"apiKey", "key-b1"}});
  connect("brandfetch", {{"apiKey", "key-b1"}});
  // The connection itself is accepted with this value. Only the execution refuses it, because
  // there the store hash becomes a segment of the request path and "../admin" would step out of
  // it.
  connect("bigcommerce", {{"apiKey", "key-b1"},
                          {"connectionConfigValues", bj::object{{"storeHash", "../admin"}}}});
  // BambooHR has no address of its own: without the connection's, nothing is sent.
  connect_without_base_url("bamboohr", {{"apiKey", "YmFtYm9vOng="}});
  // A near miss is no capability of the connection: it cannot be granted, and no route runs it.
  // (The connector service trims a capability id before it looks for a route, so a trailing
  // blank reaches the table only from inside; the table tests hold it there.)
  for (const std::string action : {"Group.list", "group.lis", "group.list.", "bitly.group.list"}) {
    // The four names differ from "group.list" by case, by a missing last letter, by a trailing dot
    // and by the provider's prefix. The refusal text must end with the name as it was given.
    EXPECT_EQ(refused("connection_upsert_grant",
                      bj::object{{"input", bj::object{{"instanceId", "app:bitly"},
                                                      {"capabilityId", action},
                                                      {"scopeKind", "capability"},
                                                      {"scopeId", action}}}}),
              "连接实例不提供能力: " + action);
  }
  // The valid actions are granted, so the refusals below for these four come from their input or
  // configuration and not from a missing grant.
  grant("bitly", "group.list");
  grant("bettercontact", "account.read");
  grant("brandfetch", "brand.search");
  grant("bigcommerce", "product.list");
  grant("bamboohr", "employee.list");
  // `text` is a fragment that the refusal has to contain, not the whole message.
  struct Refusal {
    std::string provider;
    std::string action;
    bj::object input;
    std::string text;
  };
  // The blank at the end of the capability fragments marks where the name stops; without it
  // "capability=group.lis" would also match a message about "group.list". An email of one blank
  // and a null query both count as missing.
  const std::vector<Refusal> refusals = {
      {"bitly", "Group.list", {}, "capability=Group.list "},
      {"bitly", "group.lis", {}, "capability=group.lis "},
      {"bitly", "group.list.", {}, "capability=group.list. "},
      {"bettercontact", "account.read", {}, "Missing required field email."},
      {"bettercontact", "account.read", {{"email", " "}}, "Missing required field email."},
      {"brandfetch", "brand.search", {{"query", nullptr}}, "Missing required field query."},
      {"bigcommerce",
       "product.list",
       {},
       "Connection config field storeHash is not a safe path segment."},
      {"bamboohr", "employee.list", {{"companyDomain", "acme"}}, "provider_base_url_missing"},
  };
  int n = 0;
  for (const Refusal& r : refusals) {
    const std::string text =
        refused("connection_execute_capability",
                execute(r.provider, r.action, r.input, "no-" + std::to_string(++n)));
    EXPECT_NE(text.find(r.text), std::string::npos) << r.action << ": " << text;
  }
  // Covers everything since the start of the test, so the connects and grants sent nothing either,
  // not even to the broker's paths.
  EXPECT_TRUE(fake_.requests().empty());
}

// Keeps the last 6000 bytes, where a hang or crash usually shows, so that a failure message stays
// readable.
std::string tail_of(const std::string& text) {
  return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
}

// Tavrel beside the desktop: its bridge lists the same catalog from the same data directory.
class Bridge {
 public:
  // The log path is kept as well as handed to the child, because the log is the only place where
  // the chosen port can be learned.
  explicit Bridge(const std::filesystem::path& log) : log_(log) {
    pid_ = testing::spawn_program_logged(NUVRA_TAVREL_PATH, {}, log.string());
  }
  ~Bridge() {
    // The guard matters: kill with pid 0 would signal the test's own process group, and with -1
    // every process it may signal. Waiting afterwards reaps the child, so no zombie is left and it
    // has ended before the destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)testing::wait_exit_code(pid_);
    }
  }
  // Reads the log again every 5 ms, up to 4000 times, so it gives up after a little over 20
  // seconds and returns nothing.
  std::optional<int> wait_listening() const {
    for (int i = 0; i < 4000; ++i) {
      const std::string err = testing::read_file(log_);
      const auto at = err.find("listening on http://");
      // Also waits for the line break after the marker, since the log may be read while the line
      // is half written and the port would then be cut short.
      if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
        const auto space = err.find_first_of(" \n", at + 20);
        const auto colon = err.rfind(':', space);
        return std::stoi(err.substr(colon + 1, space - colon - 1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  // The body of the bridge's answer to connector_list_definitions; empty when it failed.
  static std::string list_definitions(int port) {
    // Written by hand as raw HTTP; Content-Length has to match the two bytes of the body "{}".
    const std::string request =
        "POST /__api/connector_list_definitions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: 2\r\n\r\n{}";
    const int fd = testing::connect_loopback(port);
    if (fd < 0) return "";
    testing::send_all(fd, request);
    const std::string answer = testing::receive_until_closed(fd, std::chrono::seconds(60)).bytes;
    ::close(fd);
    // A status other than 200 gives the same empty string as a failed connection. Callers on
    // another thread can simply store it, and the test judges it later.
    if (!answer.starts_with("HTTP/1.1 200 OK")) return "";
    const auto body = answer.find("\r\n\r\n");
    // Skips the four characters of the blank line that separates the headers from the body.
    return body == std::string::npos ? "" : answer.substr(body + 4);
  }

 private:
  std::filesystem::path log_;
  // Stays 0 until the spawn returns, which the destructor reads as nothing to stop.
  pid_t pid_ = 0;
};

// Runs eight actions one by one to get reference results, then sends them together over two
// channels while another thread keeps listing the catalog. Neither side may change what the other
// returns.
TEST_F(LetterBChannelTest, EightActionsAtOnceWhileTheBridgeListsTheCatalog) {
  // Port 0 lets the system choose a free port, so parallel test runs do not collide; the real
  // number is then read from the bridge's log. It has to be set before the processes start.
  env_.set("TAVREL_BIND", "127.0.0.1:0");
  start_desktop(2);
  Bridge bridge(temp_path() / "tavrel.log");
  const std::optional<int> port = bridge.wait_listening();
  ASSERT_TRUE(port) << testing::read_file(temp_path() / "tavrel.log");
  // The bridge's catalog holds letter b after letter a, as the desktop's does.
  const std::string first = Bridge::list_definitions(*port);
  ASSERT_FALSE(first.empty());
  std::vector<std::string> ids;
  const bj::value parsed = bj::parse(first);
  for (const bj::value& d : parsed.as_array()) {
    // The bridge lists definitions from other sources too; without this filter the offset of
    // letter b would not hold.
    if (d.at("sourceKind") == "provider_pool") ids.emplace_back(d.at("id").as_string());
  }
  ASSERT_GE(ids.size(), kLetterA + 44);
  for (std::size_t i = 0; i < 44; ++i) EXPECT_EQ(ids[kLetterA + i], definitions()[i].id);

  // Four providers, eight actions; the documents stay published for any number of requests.
  struct Run {
    std::string provider;
    std::string action;
    bj::object input;
  };
  // The position decides the channel, even on 0 and odd on 1. Neighbouring entries share a
  // provider, so each provider is used from both channels at once.
  const std::vector<Run> runs = {
      {"brevo", "campaign.list", {}},
      {"brevo", "list.list", {}},
      {"brandfetch", "brand.search", {{"query", "acme"}}},
      {"brandfetch", "brand.search", {{"query", "globex"}}},
      {"brave_search", "web.search", {{"query", "one"}}},
      {"brave_search", "web.search", {{"query", "two"}}},
      {"bitly", "group.list", {}},
      {"bitly", "group.list", {}},
  };
  fake_.route("/v3/emailCampaigns",
              {200, "application/json", R"({"campaigns":[{"name":"Spring"}]})"});
  fake_.route("/v3/contacts/lists", {200, "application/json", R"({"lists":[{"name":"News"}]})"});
  fake_.route("/v2/search/acme", {200, "application/json", R"([{"name":"Acme"}])"});
  fake_.route("/v2/search/globex", {200, "application/json", R"([{"name":"Globex"}])"});
  fake_.route("/res/v1/web/search",
              {200, "application/json", R"({"web":{"results":[{"title":"Hit"}]}})"});
  fake_.route("/v4/groups", {200, "application/json", R"({"groups":[{"name":"Main"}]})"});
  for (const std::string provider : {"brevo", "brandfetch", "brave_search", "bitly"}) {
    connect(provider, {{"apiKey", "key-b1"}});
  }
  // Eight runs contain only five different provider and action pairs, and each pair is granted
  // once.
  std::set<std::pair<std::string, std::string>> granted;
  for (const Run& r : runs) {
    if (granted.emplace(r.provider, r.action).second) grant(r.provider, r.action);
  }
  std::vector<Texts> expected;
  int n = 0;
  // Runs one at a time, so `expected[i]` is what run i returns undisturbed; the parallel answers
  // are measured against it.
  for (const Run& r : runs) {
    const bj::value result =
        ok(0, "connection_execute_capability",
           execute(r.provider, r.action, r.input, "alone-" + std::to_string(++n)));
    expected.push_back(titles_of(result));
  }
  // Makes sure that the two brand searches differ in their result. If both gave "Acme", a mix-up
  // between parallel runs would go unnoticed.
  EXPECT_EQ(expected[3], Texts{"Globex"});
  // The letter-b definitions as the bridge lists them with the four connected, nothing running.
  const auto letter_b = [](const std::string& answer) {
    Texts out;
    if (answer.empty()) return out;
    const bj::value all = bj::parse(answer);
    for (const bj::value& d : all.as_array()) {
      const std::string id(d.at("id").as_string());
      if (d.at("sourceKind") == "provider_pool" && id.starts_with("b")) {
        out.push_back(bj::serialize(d));
      }
    }
    return out;
  };
  const Texts alone = letter_b(Bridge::list_definitions(*port));
  ASSERT_EQ(alone.size(), 44u);

  // The bridge lists the catalog over and over while the eight run on two channels.
  std::atomic<bool> running{true};
  // The thread only collects; parsing and comparing wait until it has ended, which keeps the
  // listing loop quick and the assertions on the test's own thread.
  auto lister = std::async(std::launch::async, [&] {
    std::vector<std::string> answers;
    while (running.load()) answers.push_back(Bridge::list_definitions(*port));
    // One more listing after the flag has dropped, so there is at least one answer and the last
    // one was requested once the flag was down.
    answers.push_back(Bridge::list_definitions(*port));
    return answers;
  });
  // Maps a request id to its run. An entry is removed when its answer arrives, so what is left are
  // the runs still awaited.
  std::map<int, std::size_t> run_of;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const int id = 1000 + static_cast<int>(i);
    run_of[id] = i;
    // Sends all eight without waiting in between, four on each channel, which is what makes them
    // overlap.
    ASSERT_TRUE(
        channel(static_cast<int>(i % 2))
            .send(bj::object{{"id", id},
                             {"window", "main"},
                             {"command", "connection_execute_capability"},
                             {"args", execute(runs[i].provider, runs[i].action, runs[i].input,
                                              "together-" + std::to_string(i))}}));
  }
  // Answers on one connection may come in any order: take each that belongs to the eight.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // The predicate accepts only ids that are still open, so other messages on the channel do not
    // count. The type is checked before as_int64, which throws on a value of another kind.
    const auto answer = channel(static_cast<int>(i % 2))
                            .next(
                                [&](const bj::object& o) {
                                  const auto* got = o.if_contains("id");
                                  return got && got->is_int64() &&
                                         run_of.contains(static_cast<int>(got->as_int64()));
                                },
                                std::chrono::seconds(60));
    // A future from std::async waits for its thread when it is destroyed. If the ASSERT below
    // returned with the flag still up, the lister would never end and the test would hang instead
    // of failing.
    if (!answer) running.store(false);
    ASSERT_TRUE(answer) << i << "\n"
                        << tail_of(testing::read_file(log_)) << "\n----\n"
                        << tail_of(testing::read_file(temp_path() / "tavrel.log"));
    // The answer belongs to the run its id names, not to loop position i, because the channel may
    // deliver them in another order.
    const std::size_t index = run_of.at(static_cast<int>(answer->at("id").as_int64()));
    // Only the parity has to agree: an answer must come back on the channel that carried its
    // request.
    EXPECT_EQ(index % 2, i % 2);
    ASSERT_TRUE(answer->at("ok").as_bool()) << bj::serialize(*answer);
    EXPECT_EQ(answer->at("value").at("status"), "completed");
    EXPECT_EQ(titles_of(answer->at("value")), expected[index]) << runs[index].provider;
    // Removing the id also means that a second answer to the same request would no longer be
    // accepted as one of the eight.
    run_of.erase(static_cast<int>(answer->at("id").as_int64()));
  }
  EXPECT_TRUE(run_of.empty());
  // Lower the flag before calling get, which waits for the thread; the other way round it would
  // wait forever.
  running.store(false);
  const std::vector<std::string> answers = lister.get();
  ASSERT_GE(answers.size(), 1u);
  // `alone` was taken after the connects and before the parallel runs, so a listing that shows a
  // trace of a running action, or that failed, differs from it.
  for (const std::string& answer : answers) EXPECT_EQ(letter_b(answer), alone);
}

}  // namespace
}  // namespace nuvra
