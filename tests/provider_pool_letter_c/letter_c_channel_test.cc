// The letter-c providers from outside: head-less nuvra_desktop on its test channel, one loopback
// fake provider that records each request and answers canned documents (the connection's stored
// base URL wins over the provider's host), the OAuth fake standing in for Canva's broker, and
// tavrel's bridge reading the catalog while actions run.
#include <signal.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/loopback_client.h"
#include "testing/processes.h"
#include "testing/provider_pool_channel_fixture.h"
#include "testing/test_ports.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One expected catalog row. The same row feeds three checks: the definitions listing, the app
// instances and resource handles, and the picker, so a change to a row moves all of them together.
struct Definition {
  std::string id;
  std::string name;
  // True for a provider whose actions can run. It decides the expected status ("not-configured"
  // against "available"), routeCandidate, the maturity level, and whether an app instance and a
  // resource handle exist at all.
  bool ready;
  std::string auth;  // as the overlay shows it
  // Capability ids in the order the catalog and the picker list them; both are compared by index,
  // so reordering them here fails the tests.
  Texts actions;
  // The provider's single resource kind. It is also the tail of the handle id, as in
  // "provider-pool:calendly:event".
  std::string kind;
};

// The 47 providers from Calendly to Customer.io, in id order.
const std::vector<Definition>& definitions() {
  // The two account kinds shared by the rows whose action is account.read. Rows with a real
  // listing name their own kind instead.
  const std::string c = "communication_account";
  const std::string p = "provider_account";
  // Row order is part of the expectation: row i is compared with the i-th letter-c definition the
  // desktop returns, and canva is looked up by its position, 5. A new row has to go in at its
  // place in id order, and a new ready row also changes the count of 13 checked below.
  static const std::vector<Definition> rows = {
      {"calendly", "Calendly", true, "api-key", {"event.search", "event_type.list"}, "event"},
      {"callerapi", "CallerAPI", false, "api-key", {"account.read"}, c},
      {"callingly", "Callingly", false, "api-key", {"account.read"}, c},
      {"callpage", "CallPage", false, "api-key", {"account.read"}, c},
      {"campaign_cleaner", "Campaign Cleaner", false, "api-key", {"account.read"}, c},
      {"canva", "Canva", true, "oauth", {"design.list"}, "design"},
      {"chatwork", "Chatwork", false, "api-key", {"account.read"}, c},
      {"chorus", "Chorus", false, "api-key", {"account.read"}, c},
      {"circle", "Circle", false, "api-key", {"account.read"}, c},
      {"clickmeeting", "ClickMeeting", false, "api-key", {"account.read"}, c},
      {"clicksend", "ClickSend", false, "api-key", {"account.read"}, c},
      {"clickup", "ClickUp", true, "api-key", {"task.list", "list.read"}, "workspace"},
      {"clockify", "Clockify", true, "api-key", {"account.read"}, p},
      {"close_crm", "Close", false, "api-key", {"account.read"}, p},
      {"cloudconvert", "CloudConvert", true, "api-key", {"account.read"}, p},
      {"cloudflare", "Cloudflare", true, "api-key", {"storage.bucket.list"}, "cloud_resource"},
      {"cloudinary", "Cloudinary", true, "api-key", {"asset.list"}, "media_asset"},
      {"cloudlayer", "cloudlayer.io", false, "api-key", {"account.read"}, p},
      {"cockroach_labs", "Cockroach Labs", false, "api-key", {"account.read"}, p},
      {"coda", "Coda", true, "api-key", {"doc.list"}, "document"},
      {"codacy", "Codacy", false, "api-key", {"account.read"}, p},
      {"codegen", "Codegen", false, "api-key", {"account.read"}, p},
      {"codemagic", "Codemagic", false, "api-key", {"account.read"}, p},
      {"coderabbit", "CodeRabbit", false, "api-key", {"account.read"}, p},
      {"cohere", "Cohere", true, "api-key", {"model.list"}, "ai_model"},
      {"coinbase", "Coinbase", true, "api-key", {"account.list"}, "financial_account"},
      {"coinmarketcal", "CoinMarketCal", false, "api-key", {"account.read"}, p},
      {"coinmarketcap", "CoinMarketCap", false, "api-key", {"account.read"}, p},
      {"coinranking", "Coinranking", false, "api-key", {"account.read"}, p},
      {"college_football_data", "CollegeFootballData", false, "api-key", {"account.read"}, p},
      {"companycam", "CompanyCam", false, "api-key", {"account.read"}, p},
      {"companyenrich", "CompanyEnrich", false, "api-key", {"account.read"}, p},
      {"conductor", "Conductor", false, "api-key", {"account.read"}, p},
      {"configcat", "ConfigCat", false, "api-key", {"account.read"}, p},
      {"confluence", "Confluence", true, "api-key", {"document.search", "document.read"}, "space"},
      {"contactout", "ContactOut", false, "api-key", {"account.read"}, p},
      {"contentful", "Contentful", true, "api-key", {"entry.list", "entry.search"},
       "content_entry"},
      {"contentstack", "Contentstack", false, "api-key", {"account.read"}, p},
      {"control_d", "Control D", false, "api-key", {"account.read"}, p},
      {"convertapi", "ConvertAPI", false, "api-key", {"account.read"}, p},
      {"convex", "Convex", false, "api-key", {"account.read"}, p},
      {"coresignal", "Coresignal", false, "api-key", {"account.read"}, p},
      {"countdown_api", "Countdown API", false, "api-key", {"account.read"}, p},
      {"courier", "Courier", false, "api-key", {"account.read"}, c},
      {"craftmypdf", "CraftMyPDF", false, "api-key", {"account.read"}, p},
      {"crisp", "Crisp", false, "api-key", {"account.read"}, c},
      {"customer_io", "Customer.io", true, "api-key", {"campaign.list"}, "campaign"},
  };
  return rows;
}

using Reply = testing::ProviderReply;

// One action with what goes in and what must come out: how to connect, the input to execute, the
// requests the fake should see, the documents it answers and the titles left after projection.
// Targets and replies run in step, one reply for each expected request.
struct ActionCase {
  std::string provider;
  std::string action;
  // May be empty when an earlier case of the same provider already carries the connection, as
  // Contentful's entry.search does; connect_all reads this field from a provider's first case
  // alone.
  bj::object connect;  // apiKey, credentialValues, connectionConfigValues
  bj::object input;
  std::string method;
  Texts targets;                                             // every request's path and query
  std::vector<std::pair<std::string, std::string>> headers;  // on the first request
  Texts absent;      // headers the first request must not carry
  std::string body;  // the first request's body
  // Each reply pairs a path, without the query, with a body. The path is the decoded form the fake
  // routes by, so it can differ from the encoded text in targets.
  std::vector<Reply> replies;
  Texts titles;  // the projected items' titles
};

// A marker planted in the canned items as a field no projection asks for. Finding it in a result
// would mean the provider's raw document leaked through.
const std::string kRaw = "raw-provider-field-9";

// Wraps members in braces and adds the marker as the last field: "name":"Ann" becomes
// {"name":"Ann","rawPayload":"raw-provider-field-9"}. Members must hold at least one field without
// braces, because a comma is put after it and an empty string would give invalid JSON.
std::string item(std::string members) {
  return "{" + members + R"(,"rawPayload":")" + kRaw + R"("})";
}

// 32 bytes that sign Coinbase's tokens; the runtime is handed their Base64.
std::string coinbase_seed() {
  // The bytes run 3, 8, 13 and so on up to 158, so they are fixed and distinct. A fixed seed lets
  // the test derive the matching public key itself and check the signature with it.
  std::string seed(32, '\0');
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<char>(i * 5 + 3);
  return seed;
}

// The API-key actions, each against the loopback fake.
std::vector<ActionCase> key_cases() {
  // The connect document for providers that need a key and nothing else. Cloudflare, Cloudinary
  // and Contentful add path values or a key pair, so they spell out their own.
  const bj::object key{{"apiKey", "key-c1"}};
  const Headers bearer = {{"authorization", "Bearer key-c1"}};
  // For providers whose requests must also ask for JSON. Most cases with the plain bearer list
  // name accept as absent instead, which pins that difference from both sides.
  const Headers bearer_json = {{"authorization", "Bearer key-c1"}, {"accept", "application/json"}};
  // Order matters here. The restart check picks cases 0 and 4, and Contentful's entry.list must
  // precede entry.search, whose connect is empty. Calendly's first reply hands out token t2, which
  // must appear as page_token=t2 in the second request, and ClickUp counts page=0 then page=1.
  // Confluence's query road "map" OR x must become text ~ "road \"map\" OR x" before encoding, so
  // each inner quote shows as %5C%22 and OR stays text.
  return {
      {"calendly",
       "event.search",
       key,
       {{"userUri", "U1"}},
       "GET",
       {"/scheduled_events?status=active&user=U1&count=20",
        "/scheduled_events?status=active&user=U1&count=20&page_token=t2"},
       bearer,
       {"accept"},
       "",
       {{"/scheduled_events",
         R"({"collection":[)" + item(R"("name":"Intro","status":"active","uri":"u/e1")") +
             R"(],"pagination":{"next_page_token":"t2"}})"},
        {"/scheduled_events",
         R"({"collection":[)" + item(R"("name":"Review","status":"active")") +
             R"(],"pagination":{"next_page_token":null}})"}},
       {"Intro", "Review"}},
      {"calendly",
       "event_type.list",
       key,
       {{"userUri", "U1"}},
       "GET",
       {"/event_types?user=U1&count=20"},
       bearer,
       {"accept"},
       "",
       {{"/event_types", R"({"collection":[)" + item(R"("name":"30 min","description":"d")") +
                             R"(],"pagination":{"next_page_token":null}})"}},
       {"30 min"}},
      {"clickup",
       "task.list",
       key,
       {{"teamId", "t9"}},
       "GET",
       {"/api/v2/team/t9/task?page=0", "/api/v2/team/t9/task?page=1"},
       {{"authorization", "key-c1"}},
       {"accept"},
       "",
       {{"/api/v2/team/t9/task",
         R"({"tasks":[)" + item(R"("name":"Fix","status":{"status":"open"})") + "]}"},
        {"/api/v2/team/t9/task",
         R"({"tasks":[)" + item(R"("name":"Ship","status":{"status":"done"})") + "]}"}},
       {"Fix", "Ship"}},
      {"clickup",
       "list.read",
       key,
       {{"listId", "l4"}},
       "GET",
       {"/api/v2/list/l4"},
       {{"authorization", "key-c1"}},
       {"accept"},
       "",
       {{"/api/v2/list/l4", item(R"("name":"Sprint","status":{"status":"open"})")}},
       {"Sprint"}},
      {"clockify",
       "account.read",
       key,
       {},
       "GET",
       {"/api/v1/user"},
       {{"x-api-key", "key-c1"}, {"accept", "application/json"}},
       {"authorization"},
       "",
       {{"/api/v1/user", item(R"("name":"Ann","activeWorkspace":"w1")")}},
       {"Ann"}},
      {"cloudconvert",
       "account.read",
       key,
       {},
       "GET",
       {"/v2/users/me"},
       bearer_json,
       {},
       "",
       {{"/v2/users/me", R"({"data":)" + item(R"("name":"Conv","credits":5)") + "}"}},
       {"Conv"}},
      {"cloudflare",
       "storage.bucket.list",
       {{"apiKey", "key-c1"}, {"connectionConfigValues", bj::object{{"accountId", "acc-1"}}}},
       {},
       "GET",
       {"/client/v4/accounts/acc-1/r2/buckets"},
       bearer,
       {},
       "",
       {{"/client/v4/accounts/acc-1/r2/buckets",
         R"({"result":{"buckets":[)" + item(R"("name":"logs","creation_date":"2026")") + "]}}"}},
       {"logs"}},
      {"cloudinary",
       "asset.list",
       {{"credentialValues", bj::object{{"apiKey", "pub1"}, {"apiSecret", "sec1"}}},
        {"connectionConfigValues", bj::object{{"cloudName", "demo"}}}},
       {},
       "GET",
       {"/v1_1/demo/resources/image"},
       // Base64 of "pub1:sec1".
       {{"authorization", "Basic cHViMTpzZWMx"}, {"accept", "application/json"}},
       {},
       "",
       {{"/v1_1/demo/resources/image",
         R"({"resources":[)" + item(R"("public_id":"img1","resource_type":"image")") + "]}"}},
       {"img1"}},
      {"coda",
       "doc.list",
       key,
       {},
       "GET",
       {"/docs?limit=20"},
       bearer,
       {"accept"},
       "",
       {{"/docs", R"({"items":[)" + item(R"("name":"Roadmap","browserLink":"https://c/d")") +
                      "]}"}},
       {"Roadmap"}},
      {"cohere",
       "model.list",
       key,
       {},
       "GET",
       {"/v1/models?page_size=20"},
       bearer_json,
       {},
       "",
       {{"/v1/models",
         R"({"models":[)" + item(R"("name":"command-r","context_length":128000)") + "]}"}},
       {"command-r"}},
      // The quote in the query stays inside the CQL string.
      {"confluence",
       "document.search",
       key,
       {{"query", R"(road "map" OR x)"}},
       "GET",
       {"/wiki/rest/api/search?cql=type%3Dpage+AND+text+%7E+%22road+%5C%22map%5C%22+OR+x%22&"
        "limit=10"},
       bearer,
       {"accept"},
       "",
       {{"/wiki/rest/api/search",
         R"({"results":[)" + item(R"("title":"Roadmap","excerpt":"e","url":"/p/1")") + "]}"}},
       {"Roadmap"}},
      {"confluence",
       "document.read",
       key,
       {{"resourceId", "12/34"}},
       "GET",
       {"/wiki/api/v2/pages/12%2F34?body-format=atlas_doc_format"},
       bearer,
       {"accept"},
       "",
       // The fake routes by the decoded path; the target above shows the one segment.
       {{"/wiki/api/v2/pages/12/34",
         item(R"("title":"Page","body":{"atlas_doc_format":{"value":"v"}})")}},
       {"Page"}},
      {"contentful",
       "entry.list",
       {{"apiKey", "key-c1"},
        {"connectionConfigValues", bj::object{{"spaceId", "sp1"}, {"environmentId", "staging"}}}},
       {},
       "GET",
       {"/spaces/sp1/environments/staging/entries?limit=20"},
       bearer,
       {"accept"},
       "",
       {{"/spaces/sp1/environments/staging/entries",
         R"({"items":[)" + item(R"("sys":{"id":"e1","contentType":{"sys":{"id":"post"}}})") +
             "]}"}},
       {"e1"}},
      {"contentful",
       "entry.search",
       {},
       {{"query", "hello world"}},
       "GET",
       {"/spaces/sp1/environments/staging/entries?query=hello+world&limit=20"},
       bearer,
       {},
       "",
       {{"/spaces/sp1/environments/staging/entries",
         R"({"items":[)" + item(R"("sys":{"id":"e2"})") + "]}"}},
       {"e2"}},
      {"customer_io",
       "campaign.list",
       key,
       {},
       "GET",
       {"/v1/campaigns"},
       bearer_json,
       {},
       "",
       {{"/v1/campaigns",
         R"({"campaigns":[)" + item(R"("name":"Welcome","description":"d","id":7)") + "]}"}},
       {"Welcome"}},
  };
}

// Fixture for the letter-c tests. The base class supplies the desktop process, the loopback fake
// and the connect, grant and execute helpers; this class adds the letter-c filter, the forbidden
// result strings and a bulk connect. A test calls start_desktop itself, then connects a provider
// and grants an action before running it.
class LetterCChannelTest : public testing::ProviderPoolChannelTest {
 protected:
  LetterCChannelTest() : ProviderPoolChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    ProviderPoolChannelTest::SetUp();
    // Comes after the base set-up and before the desktop starts, since a test calls start_desktop
    // on its own. That gap is also where a test can still change env_.
    broker_oauth_of({"canva"});
  }
  // Neither a canned raw field nor the cases' API key may come back in a result.
  void run_case(const ActionCase& c, const std::string& key) {
    // The base name is spelled out because this two-argument overload hides the base's
    // three-argument one; an unqualified call would not compile.
    ProviderPoolChannelTest::run_case(c, key, {kRaw, "key-c1"});
  }
  // Keeps the pool's own order and copies each match, so the result can be compared by index and
  // also held across a restart. It may hold more entries than definitions(), as any id starting
  // with "c" qualifies.
  bj::array letter_c_definitions() {
    bj::array out;
    // Held in a local so the array the loop walks stays alive until the copies are made.
    const bj::value pool = pool_definitions();
    for (const bj::value& d : pool.as_array()) {
      if (d.at("id").as_string().starts_with("c")) out.push_back(d);
    }
    return out;
  }
  // Connects each provider once, with the connect document of its first case, and grants the
  // action of each case. For Contentful that means one connection with space sp1 and environment
  // staging, then two grants on it.
  void connect_all(const std::vector<ActionCase>& cases) {
    std::set<std::string> connected;
    for (const ActionCase& c : cases) {
      // insert reports true in second only for a provider not yet in the set, so a later case with
      // an empty connect document cannot replace the first connection.
      if (connected.insert(c.provider).second) connect(c.provider, c.connect);
      grant(c.provider, c.action);
    }
  }
};

// Compares the desktop's catalog with the expected rows, then the app instances and resource
// handles derived from it, and finally reads the catalog again after a kill. No provider is
// connected here, which is why the ready ones read "not-configured".
TEST_F(LetterCChannelTest, DefinitionsEntriesAndHandlesSurviveAKill) {
  start_desktop();
  const bj::array pool = letter_c_definitions();
  const auto& rows = definitions();
  // The expected rows must be the front part of the letter-c list; more letter-c providers may
  // follow them. Stopping here on a short list keeps the pool.at(i) below in range.
  ASSERT_GE(pool.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Definition& e = rows[i];
    const bj::value& d = pool.at(i);
    SCOPED_TRACE(e.id);
    EXPECT_EQ(d.at("id"), e.id.c_str());
    EXPECT_EQ(d.at("displayName"), e.name.c_str());
    // A ready provider still waits for a connection, so it reads "not-configured"; a catalog-only
    // one is merely "available".
    EXPECT_EQ(d.at("status"), e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.at("authType"), e.auth.c_str());
    const bj::array& caps = d.at("capabilities").as_array();
    // Fatal on purpose: the loop below indexes e.actions by the capability's position, so the
    // sizes have to agree first.
    ASSERT_EQ(caps.size(), e.actions.size());
    for (std::size_t a = 0; a < caps.size(); ++a) {
      EXPECT_EQ(caps[a].at("capabilityId"), e.actions[a].c_str());
      // The full id joins provider and action, for example "connection.calendly.event.search",
      // while capabilityId holds the bare action.
      EXPECT_EQ(caps[a].at("id"), ("connection." + e.id + "." + e.actions[a]).c_str());
      EXPECT_EQ(caps[a].at("routeCandidate"), e.ready);
    }
    ASSERT_EQ(d.at("resources").as_array().size(), 1u);
    EXPECT_EQ(d.at("resources").at(0).at("kind"), e.kind.c_str());
    EXPECT_EQ(d.at("metadataJson").at("manifestId"), ("nuvra.provider." + e.id + ".v1").c_str());
    EXPECT_EQ(d.at("metadataJson").at("providerMaturity").at("level"),
              e.ready ? "action_ready" : "catalog_only");
  }
  // Letter c follows letter a and comes before any later letter.
  const bj::value all = ok("connector_list_definitions", bj::object());
  std::vector<std::string> pool_ids;
  for (const bj::value& d : all.as_array()) {
    if (d.at("sourceKind") == "provider_pool") pool_ids.emplace_back(d.at("id").as_string());
  }
  // The comparison looks at first letters alone, so this proves the letters come in blocks and in
  // order, and says nothing of the order within one letter. That is covered for the listed rows by
  // the index comparison above.
  EXPECT_TRUE(std::is_sorted(pool_ids.begin(), pool_ids.end(),
                             [](const std::string& a, const std::string& b) { return a[0] < b[0]; }));
  const bj::value canva = ok("connector_get_definition", bj::object{{"connectorId", "canva"}});
  // The single lookup must give the same document as the listing; canva is the sixth row, index 5.
  EXPECT_EQ(canva, pool.at(5));
  // Boost.JSON compares objects without regard to key order, so the equality above cannot see a
  // reordered document. The serialized text keeps insertion order, and its first 12 characters
  // show that aliases is still the first key.
  EXPECT_EQ(bj::serialize(canva.at("metadataJson")).substr(0, 12), R"({"aliases":[)");

  std::set<std::string> apps;
  const bj::value instances = ok("connection_list_instances", bj::object());
  for (const bj::value& i : instances.as_array()) {
    const std::string id(i.at("id").as_string());
    // The prefix "app:c" narrows the instances to letter c, and sourceKind drops any app from
    // another source that happens to share the letter.
    if (i.at("sourceKind") == "provider_pool" && id.starts_with("app:c")) apps.insert(id);
  }
  std::set<std::string> expected_apps;
  std::set<std::string> expected_handles;
  for (const Definition& e : rows) {
    // Catalog-only providers must have neither an app instance nor a handle. The sets are compared
    // whole, so an extra entry fails as surely as a lacking one.
    if (!e.ready) continue;
    expected_apps.insert("app:" + e.id);
    expected_handles.insert("provider-pool:" + e.id + ":" + e.kind);
  }
  EXPECT_EQ(apps, expected_apps);
  // The expected set comes from the table, so a flag flipped in step with the catalog would pass
  // the comparison above. The literal count catches that.
  EXPECT_EQ(apps.size(), 13u);
  const bj::value handles =
      ok("connection_list_resources",
         bj::object{{"query", bj::object{{"status", "not-configured"}, {"limit", 500}}}});
  std::set<std::string> handle_ids;
  for (const bj::value& h : handles.as_array()) {
    const std::string id(h.at("id").as_string());
    if (id.starts_with("provider-pool:c")) handle_ids.insert(id);
  }
  EXPECT_EQ(handle_ids, expected_handles);

  // The whole list is compared again, order included, with the copy taken before the kill.
  kill_and_restart();
  EXPECT_EQ(letter_c_definitions(), pool);
}

// Runs the API-key cases one after another, then Coinbase by hand, because its Authorization
// header is a signed token that no fixed expected string can describe. It ends with a kill, after
// which two earlier cases run again on what was stored.
TEST_F(LetterCChannelTest, EveryActionRunsAgainstTheConnectionsBaseUrl) {
  start_desktop();
  const std::vector<ActionCase> cases = key_cases();
  connect_all(cases);
  int n = 0;
  for (const ActionCase& c : cases) run_case(c, "run-" + std::to_string(++n));

  // Coinbase through its signing runtime: the token the fake received verifies with the key's
  // public half and is bound to the request.
  const std::string seed = coinbase_seed();
  // The key name must come back in the token as both kid and sub. The private key is the Base64 of
  // the 32-byte seed, from which the public half is derived further down.
  connect("coinbase",
          {{"credentialValues", bj::object{{"keyName", "organizations/o1/apiKeys/k1"},
                                           {"privateKey", base64_encode(seed)}}}});
  grant("coinbase", "account.list");
  fake_.script("/api/v3/brokerage/accounts",
               {200, "application/json",
                R"({"accounts":[)" + item(R"("name":"BTC Wallet","type":"wallet")") + "]}"});
  const bj::value accounts = ok("connection_execute_capability",
                                execute("coinbase", "account.list", {}, "coinbase-1"));
  EXPECT_EQ(titles_of(accounts), Texts{"BTC Wallet"}) << bj::serialize(accounts);
  const auto sent = fake_.requests_to("/api/v3/brokerage/accounts");
  // Exactly one request is needed before sent[0] can be read.
  ASSERT_EQ(sent.size(), 1u);
  const std::string authorization = sent[0].header("authorization");
  ASSERT_TRUE(authorization.starts_with("Bearer ")) << authorization;
  const std::string jwt = authorization.substr(7);
  // Returns the decoded text of one dot-separated part: 0 is the header, 1 the claims, 2 the
  // signature. For the last part find returns npos, and substr then simply runs to the end of the
  // token.
  const auto part = [&](int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = jwt.find('.', start) + 1;
    std::string p = jwt.substr(start, jwt.find('.', start) - start);
    // JWT parts use the URL alphabet without padding, so '-' and '_' are turned back into '+' and
    // '/' and '=' is added up to a multiple of four. A 64-byte signature, for example, arrives as
    // 86 characters and gets two.
    for (char& ch : p) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (p.size() % 4) p += '=';
    return *base64_decode(p);
  };
  const bj::value header = bj::parse(part(0));
  EXPECT_EQ(header.at("alg"), "EdDSA");
  EXPECT_EQ(header.at("kid"), "organizations/o1/apiKeys/k1");
  const bj::value claims = bj::parse(part(1));
  EXPECT_EQ(claims.at("sub"), "organizations/o1/apiKeys/k1");
  // The claim binds the token to method, host and path. The host stands without the fake's port,
  // so the expected text is the same on each run whatever port the fake got.
  EXPECT_EQ(claims.at("uri"), "GET 127.0.0.1/api/v3/brokerage/accounts");
  // The signature, checked with the public half of the seed.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32);
  unsigned char pub[32];
  // Both input and output: it goes in as the buffer's capacity and comes back as the number of
  // bytes written.
  std::size_t pub_size = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &pub_size);
  EVP_PKEY_free(key);
  // Built from the public bytes alone, so the check below shows that the public half is enough to
  // verify the token.
  EVP_PKEY* verifier = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, pub_size);
  const std::string signature = part(2);
  // What was signed is the text before the last dot, header and claims still encoded. Verifying
  // over the decoded JSON would fail.
  const std::size_t signed_size = jwt.rfind('.');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL offers it only through the
  // one-shot EVP_DigestVerify rather than through update calls.
  EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, verifier), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(jwt.data()),
                             signed_size),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(verifier);
  // Coinbase did not go through run_case, so the check for the raw field is repeated here.
  EXPECT_EQ(bj::serialize(accounts).find(kRaw), std::string::npos);

  // A SIGKILL and a restart: the connections and grants hold and the actions still run.
  kill_and_restart();
  // Clockify's account.read and Calendly's event.search, run without a new connect or grant: they
  // can succeed only on what outlived the kill.
  run_case(cases[4], "after-restart");
  run_case(cases[0], "after-restart-2");
}

TEST_F(LetterCChannelTest, CanvaRunsAfterItsOAuthConnect) {
  start_desktop();
  connect_through_broker("canva", "canva-access-1");
  // A fatal assertion inside the helper returns from the helper alone. Without this line the test
  // would go on with no connection and bury the first failure under later ones.
  if (HasFatalFailure()) return;
  grant("canva", "design.list");
  // The connect field stays empty because the broker step has already made the connection, and
  // run_case does not need one for it.
  const ActionCase designs{
      "canva",
      "design.list",
      {},
      {},
      "GET",
      {"/rest/v1/designs"},
      {{"authorization", "Bearer canva-access-1"}, {"accept", "application/json"}},
      {},
      "",
      {{"/rest/v1/designs",
        R"({"items":[)" + item(R"("title":"Poster","updated_at":1700000000)") + "]}"}},
      {"Poster"}};
  run_case(designs, "canva-1");
  // run_case forbids the raw marker and "key-c1", not this token, so the token is searched for
  // separately.
  const std::string text = bj::serialize(ok("connection_list_instances", bj::object()));
  EXPECT_EQ(text.find("canva-access-1"), std::string::npos);
}

// With Canva taken out of the broker's list, a user's own client id and secret must lead to
// Canva's real authorize address. The test reads the URL that would be opened and does not follow
// it.
TEST_F(LetterCChannelTest, CanvasOwnClientStartsTheStandardFlow) {
  // Has to come before start_desktop, as a process gets its environment when it is launched.
  env_.unset("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS");
  start_desktop();
  const bj::value started = ok(
      "connection_start_oauth",
      bj::object{{"input", bj::object{{"instanceId", "app:canva"},
                                      {"authMode", "byo_oauth"},
                                      {"clientId", "client-c1"},
                                      {"clientSecret", "secret-c1"}}}});
  ASSERT_TRUE(started.is_object()) << bj::serialize(started);
  const std::string url(started.at("browserUrl").as_string());
  EXPECT_TRUE(url.starts_with("https://www.canva.com/api/oauth/authorize?")) << url;
  EXPECT_NE(url.find("client_id=client-c1"), std::string::npos) << url;
  // The scope design:meta:read, with each colon encoded as %3A.
  EXPECT_NE(url.find("scope=design%3Ameta%3Aread"), std::string::npos) << url;
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos) << url;
  // The client id belongs in the browser's URL, the secret does not; it would otherwise end up in
  // history and logs.
  EXPECT_EQ(url.find("secret-c1"), std::string::npos);
}

// Asks the picker for each ready app without connecting any of them, so the mappings have to come
// from the catalog. Each app is asked twice, once with no kind and once with a kind that none of
// the rows uses.
TEST_F(LetterCChannelTest, ThePickerReturnsTheListingOfEveryApp) {
  start_desktop();
  for (const Definition& e : definitions()) {
    if (!e.ready) continue;
    SCOPED_TRACE(e.id);
    for (const std::optional<std::string>& kind : {std::optional<std::string>(),
                                                  std::optional<std::string>("archive")}) {
      bj::object input{{"instanceId", "app:" + e.id}};
      // Left out altogether when there is no kind, rather than sent as null.
      if (kind) input["kind"] = *kind;
      const bj::value picked = ok("connection_pick_resources", bj::object{{"input", input}});
      const bj::array& mappings = picked.at("permissionScopeMappings").as_array();
      ASSERT_EQ(mappings.size(), e.actions.size()) << bj::serialize(picked);
      for (std::size_t i = 0; i < mappings.size(); ++i) {
        EXPECT_EQ(mappings[i].at("capabilityId"), e.actions[i].c_str());
        // A requested kind is echoed in place of the provider's own: Calendly answers "event"
        // without one and "archive" with it. The number and order of the mappings stay the same
        // either way.
        EXPECT_EQ(mappings[i].at("resourceKind"), kind.value_or(e.kind).c_str());
        EXPECT_EQ(mappings[i].at("identityRequired"), e.id == "canva" ? "oauth2" : "api_key");
      }
    }
  }
  const bj::value canva = ok("connection_pick_resources",
                             bj::object{{"input", bj::object{{"instanceId", "app:canva"}}}});
  // One mapping is compared in full, so that an added or lost field shows up; the loop above looks
  // at three fields only.
  EXPECT_EQ(canva.at("permissionScopeMappings").at(0),
            bj::parse(R"({"connectorId":"canva","resourceKind":"design",)"
                      R"("capabilityId":"design.list","capabilityTitle":"Read Canva design",)"
                      R"("grantScopeKinds":["organization","project","role"],)"
                      R"("providerOauthScopes":["design:meta:read"],)"
                      R"("identityRequired":"oauth2","riskLevel":"low",)"
                      R"("writeOperation":false,"approvalRequired":false})"));
  const bj::value confluence = ok("connection_pick_resources",
                                  bj::object{{"input", bj::object{{"instanceId", "app:confluence"}}}});
  for (const bj::value& m : confluence.at("permissionScopeMappings").as_array()) {
    // Both Confluence actions, search and read, ask for the same single scope.
    EXPECT_EQ(m.at("providerOauthScopes"), (bj::array{"read:confluence-content.all"}));
  }
}

// Connects with a spaceId and no environmentId; the path must then name "master". The other
// Contentful cases set "staging", so the two together show that a given value wins and a lacking
// one is filled in.
TEST_F(LetterCChannelTest, ContentfulsEnvironmentDefaultsToMaster) {
  start_desktop();
  connect("contentful",
          {{"apiKey", "key-c1"}, {"connectionConfigValues", bj::object{{"spaceId", "sp9"}}}});
  grant("contentful", "entry.list");
  fake_.script("/spaces/sp9/environments/master/entries",
               {200, "application/json", R"({"items":[{"sys":{"id":"m1"}}]})"});
  const bj::value listed =
      ok("connection_execute_capability", execute("contentful", "entry.list", {}, "master-1"));
  EXPECT_EQ(titles_of(listed), Texts{"m1"}) << bj::serialize(listed);
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].target, "/spaces/sp9/environments/master/entries?limit=20");
}

// Each call here must fail before anything goes over the wire. The connections carry deliberately
// bad path values, and the last line checks that the fake saw no request from the whole test.
TEST_F(LetterCChannelTest, RefusalsSendNothing) {
  start_desktop();
  connect("calendly", {{"apiKey", "key-c1"}});
  connect("clickup", {{"apiKey", "key-c1"}});
  // Connecting with such a value succeeds; the refusal comes when an action would put it into the
  // path. Here "../admin" would climb out of the accounts segment.
  connect("cloudflare", {{"apiKey", "key-c1"},
                         {"connectionConfigValues", bj::object{{"accountId", "../admin"}}}});
  connect("cloudinary",
          {{"credentialValues", bj::object{{"apiKey", "pub1"}, {"apiSecret", "sec1"}}},
           {"connectionConfigValues", bj::object{{"cloudName", "demo/x"}}}});
  // Called directly, with nothing but the instance and the key, so that no base URL is stored.
  // That is what leads to provider_base_url_missing below.
  ok("connection_connect_api_key",
     bj::object{{"input", bj::object{{"instanceId", "app:confluence"}, {"apiKey", "key-c1"}}}});
  connect("contentful", {{"apiKey", "key-c1"},
                         {"connectionConfigValues", bj::object{{"spaceId", "a/b"}}}});
  // The real actions are granted so that their refusals come from the input or path checks and not
  // from a lacking grant.
  grant("calendly", "event.search");
  grant("clickup", "task.list");
  grant("confluence", "document.search");
  grant("contentful", "entry.search");
  grant("contentful", "entry.list");
  grant("cloudflare", "storage.bucket.list");
  grant("cloudinary", "asset.list");
  // A near miss is no capability of the connection: it cannot be granted.
  for (const std::string action : {"Event.search", "event.searc", "event.searchs"}) {
    EXPECT_EQ(refused("connection_upsert_grant",
                      bj::object{{"input", bj::object{{"instanceId", "app:calendly"},
                                                      {"capabilityId", action},
                                                      {"scopeKind", "capability"},
                                                      {"scopeId", action}}}}),
              "连接实例不提供能力: " + action);
  }
  struct Refusal {
    std::string provider;
    std::string action;
    bj::object input;
    // A piece of the refusal that must appear in it, not the whole message.
    std::string text;
  };
  // An absent, a null and a blank userUri all count as missing. The capability texts end in a
  // space on purpose: without it "capability=Entry.list" would also match a longer id that merely
  // starts the same way.
  const std::vector<Refusal> refusals = {
      {"calendly", "event.search", {}, "Missing required field userUri."},
      {"calendly", "event.search", {{"userUri", nullptr}}, "Missing required field userUri."},
      {"calendly", "event.search", {{"userUri", " "}}, "Missing required field userUri."},
      {"clickup", "task.list", {}, "Missing required field teamId."},
      {"cloudflare",
       "storage.bucket.list",
       {},
       "Connection config field accountId is not a safe path segment."},
      {"cloudinary", "asset.list", {}, "Connection config field cloudName is not a safe path segment."},
      {"calendly", "event_type.search", {{"userUri", "U1"}}, "capability=event_type.search "},
      {"confluence", "document.search", {{"query", "q"}}, "provider_base_url_missing"},
      // The unsafe space is refused first, whatever the input.
      {"contentful", "entry.search", {{"query", "  "}}, "spaceId is not a safe path segment."},
      {"contentful", "entry.list", {}, "Connection config field spaceId is not a safe path segment."},
      {"contentful", "Entry.list", {}, "capability=Entry.list "},
      {"contentful", "entry.lists", {}, "capability=entry.lists "},
  };
  int n = 0;
  for (const Refusal& r : refusals) {
    // A counter gives each call its own run key, from "no-1" on.
    const std::string text =
        refused("connection_execute_capability",
                execute(r.provider, r.action, r.input, "no-" + std::to_string(++n)));
    EXPECT_NE(text.find(r.text), std::string::npos) << r.action << ": " << text;
  }
  // A catalog-only provider has no connection to run through.
  for (const std::string provider : {"callerapi", "close_crm", "configcat", "crisp"}) {
    EXPECT_NE(refused("connection_execute_capability",
                      execute(provider, "account.read", {}, "catalog-" + provider)),
              "<ok>")
        << provider;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

// The fake answers 503 throughout, a status that invites a retry, and the number of requests shows
// how many attempts each provider's row allows: one for Clockify and Cohere, two for Coda.
TEST_F(LetterCChannelTest, OneAttemptWhereTheRowSaysSo) {
  start_desktop();
  connect("clockify", {{"apiKey", "key-c1"}});
  connect("cohere", {{"apiKey", "key-c1"}});
  connect("coda", {{"apiKey", "key-c1"}});
  grant("clockify", "account.read");
  grant("cohere", "model.list");
  grant("coda", "doc.list");
  for (const char* path : {"/api/v1/user", "/v1/models", "/docs"}) {
    // A route answers as often as it is asked, so a second attempt also meets the 503 and is
    // counted.
    fake_.route(path, {503, "application/json", R"({"error":"busy"})"});
  }
  EXPECT_NE(refused("connection_execute_capability",
                    execute("clockify", "account.read", {}, "retry-1")),
            "<ok>");
  EXPECT_NE(refused("connection_execute_capability", execute("cohere", "model.list", {}, "retry-2")),
            "<ok>");
  EXPECT_NE(refused("connection_execute_capability", execute("coda", "doc.list", {}, "retry-3")),
            "<ok>");
  EXPECT_EQ(fake_.requests_to("/api/v1/user").size(), 1u);
  EXPECT_EQ(fake_.requests_to("/v1/models").size(), 1u);
  // Coda's row allows a second attempt.
  EXPECT_EQ(fake_.requests_to("/docs").size(), 2u);
}

// Eight actions of four providers at once over two connections, while tavrel's bridge reads
// the catalog from the same data folder: every answer is the one the action gives alone.
TEST_F(LetterCChannelTest, EightActionsAtOnceBesideTavrelsBridge) {
  const int port = testing::free_loopback_port();
  // The bridge's address and token are set before the desktop and tavrel start; the request below
  // has to use the same port and token.
  env_.set("TAVREL_BIND", "127.0.0.1:" + std::to_string(port));
  env_.set("TAVREL_TOKEN", "bridge-token-c");
  // Opens two channels, reached below as channel(0) and channel(1).
  start_desktop(2);
  std::vector<ActionCase> cases;
  for (ActionCase& c : key_cases()) {
    // These four each need one request, one reply and no input, so the requests per call can be
    // counted exactly at the end.
    if (c.provider == "clockify" || c.provider == "cloudconvert" || c.provider == "coda" ||
        c.provider == "cohere") {
      cases.push_back(std::move(c));
    }
  }
  ASSERT_EQ(cases.size(), 4u);
  connect_all(cases);
  std::map<std::string, std::string> alone;  // provider -> the result alone, without its run ids
  // Keeps the status and the items and drops the rest, such as run ids that differ between calls.
  // The fields are put in a fixed order, so equal results give equal strings.
  const auto comparable = [](bj::value result) {
    bj::object& o = result.as_object();
    bj::object out;
    out["status"] = o.at("status");
    out["items"] = o.at("outputJson").at("items");
    return bj::serialize(out);
  };
  for (const ActionCase& c : cases) {
    // The route stays in place after this baseline run and serves the two concurrent calls of the
    // same action as well.
    fake_.route(c.replies[0].path, {200, "application/json", c.replies[0].body});
    alone[c.provider] = comparable(
        ok("connection_execute_capability", execute(c.provider, c.action, c.input, "alone-" + c.provider)));
  }
  const pid_t tavrel = testing::spawn_program_logged(
      NUVRA_TAVREL_PATH, {}, (temp_path() / "tavrel.log").string());
  ASSERT_GT(tavrel, 0);
  // Waits up to 500 times 10 ms, about five seconds, for tavrel to accept connections, so that the
  // bridge thread does not connect too early.
  for (int i = 0; i < 500 && !testing::loopback_port_accepts(static_cast<std::uint16_t>(port)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::string bridge_answer;
  // Reads the catalog while the actions are in flight. bridge_answer is written in this thread and
  // read after the join, so it needs no lock. If the connection fails, the assertion leaves just
  // this lambda, and the empty answer then fails the status check below.
  std::thread bridge([&] {
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    testing::send_all(fd,
                      "POST /__api/connector_list_definitions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Authorization: Bearer bridge-token-c\r\nContent-Length: 2\r\n\r\n{}");
    bridge_answer = testing::receive_until_closed(fd, 30s).bytes;
    ::close(fd);
  });
  // Four calls in flight on each connection: all eight sent before any answer is read.
  int id = 1000;
  // For each channel, the ids sent on it with the case behind each. The pointers stay valid
  // because cases no longer changes from here on.
  std::vector<std::pair<int, const ActionCase*>> sent[2];
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Round 0 uses channels 0, 1, 0, 1 and round 1 uses 1, 0, 1, 0. So each action goes out once
      // on each channel, and each channel carries four calls.
      const int ch = static_cast<int>((i + round) % 2);
      const int call_id = ++id;
      ASSERT_TRUE(channel(ch).send(bj::object{
          {"id", call_id},
          {"window", "main"},
          {"command", "connection_execute_capability"},
          {"args", execute(cases[i].provider, cases[i].action, cases[i].input,
                           "together-" + std::to_string(call_id))}}));
      sent[ch].emplace_back(call_id, &cases[i]);
    }
  }
  for (int ch = 0; ch < 2; ++ch) {
    for (const auto& [call_id, c] : sent[ch]) {
      // An answer may have arrived while an earlier one was awaited: look from the start.
      std::size_t cursor = 0;
      // Matches on the id, so answers may come back in any order, and messages without a numeric
      // id are passed over.
      const auto answer = channel(ch).next_from(
          cursor,
          [id = call_id](const bj::object& o) {
            const auto* got = o.if_contains("id");
            return got && got->is_number() && got->to_number<int>() == id;
          },
          60s);
      // Records the failure and moves on, so the other calls are still checked and a lacking
      // answer is not dereferenced.
      if (!answer || !answer->at("ok").as_bool()) {
        ADD_FAILURE() << c->provider << ": " << (answer ? bj::serialize(*answer) : "no answer");
        continue;
      }
      EXPECT_EQ(comparable(answer->at("value")), alone[c->provider]) << c->provider;
    }
  }
  bridge.join();
  ::kill(tavrel, SIGTERM);
  (void)testing::wait_exit_code(tavrel);
  ASSERT_TRUE(bridge_answer.starts_with("HTTP/1.1 200 OK")) << bridge_answer.substr(0, 300);
  // Skips the four characters of the blank line and parses all that follows as one JSON document,
  // so the body must arrive unchunked.
  const bj::value listed = bj::parse(bridge_answer.substr(bridge_answer.find("\r\n\r\n") + 4));
  std::set<std::string> ids;
  for (const bj::value& d : listed.as_array()) ids.insert(std::string(d.at("id").as_string()));
  // The bridge may list other providers too; the 47 expected ones must be among them.
  for (const Definition& e : definitions()) EXPECT_TRUE(ids.contains(e.id)) << e.id;
  for (const ActionCase& c : cases) {
    // One request from the run alone and one from each of the two rounds. More would mean a
    // repeated call, fewer a result that was not fetched.
    EXPECT_EQ(fake_.requests_to(c.replies[0].path).size(), 3u) << c.provider;
  }
}

}  // namespace
}  // namespace nuvra
