// The letter-o, q, r and s providers from outside: head-less nuvra_desktop on its test channel,
// one loopback fake provider that records each request and answers canned documents (the
// connection's stored base URL wins over the provider's host), and the OAuth fake standing in
// for the broker of the OAuth providers.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/loopback_client.h"
#include "testing/provider_pool_channel.h"
#include "testing/test_ports.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One canned answer. run_case scripts it as a 200 with an application/json type. The path carries
// no query string, so one path can serve requests whose queries differ.
struct Reply {
  std::string path;
  std::string body;
};

// One capability run and what it must produce, in three parts: what the caller passes (provider,
// action, input), what the fake has to receive (method, targets, headers, body) and what it
// answers, with the titles expected in the result. The cases are brace-initialised by position, so
// moving or inserting a field shifts the values of the cases below, sometimes without a compile
// error because many fields are strings.
struct ActionCase {
  std::string provider;
  std::string action;
  bj::object input;
  std::string method;
  Texts targets;     // every request's path and query, in order
  Headers headers;   // on the first request
  std::string body;  // the first request's body
  // Scripted in this order before the run. Two entries with the same path are the successive pages
  // of one listing, as in the square payment.list case.
  std::vector<Reply> replies;
  Texts titles;  // the projected items' titles
};

// Marker planted in the canned items under rawPayload. run_case searches the serialized result for
// it, so a provider field that is passed through unprojected shows up as a failure.
const std::string kRaw = "raw-provider-field-9";

// Wraps bare JSON members into an object and appends the marker, so "id":"t1" becomes
// {"id":"t1","rawPayload":"raw-provider-field-9"}. The members must not be empty, since a comma
// follows them directly.
std::string item(std::string members) {
  return "{" + members + R"(,"rawPayload":")" + kRaw + R"("})";
}

// key-s1 is the key that connect() stores. The two have to change together, along with the search
// for key-s1 in run_case.
const Headers kBearer = {{"authorization", "Bearer key-s1"}, {"accept", "application/json"}};

// The API-key actions, one connection a provider.
std::vector<ActionCase> key_cases() {
  // The order matters: ApiKeyActionsRunAgainstTheConnectionsBaseUrl picks cases[0] (sendgrid, a
  // GET) and cases[5] (snowflake, a POST with a body) for its runs after the restart. Inputs show
  // up in different places: the sentry slugs fill path segments while query goes into the query
  // string, and stripe sends limit=20 although its input is empty. Snowflake's rows are plain
  // arrays rather than objects, and the title is their second column.
  return {
      {"sendgrid",
       "template.list",
       {},
       "GET",
       {"/v3/templates"},
       {{"authorization", "Bearer key-s1"}},
       "",
       {{"/v3/templates", R"({"templates":[)" +
                              item(R"("name":"Welcome","generation":"dynamic","id":"t1")") + "]}"}},
       {"Welcome"}},
      {"sentry",
       "issue.search",
       {{"organizationSlug", "acme"}, {"projectSlug", "web"}, {"query", "crash"}},
       "GET",
       {"/api/0/projects/acme/web/issues/?query=crash"},
       kBearer,
       "",
       {{"/api/0/projects/acme/web/issues/",
         "[" + item(R"("title":"TypeError","culprit":"app.js","permalink":"https://s.test/1")") +
             "," + item(R"("title":"KeyError","culprit":"api.py")") + "]"}},
       {"TypeError", "KeyError"}},
      {"sentry",
       "event.read",
       {{"organizationSlug", "acme"}, {"projectSlug", "web"}, {"eventId", "e9"}},
       "GET",
       {"/api/0/projects/acme/web/events/e9/"},
       kBearer,
       "",
       {{"/api/0/projects/acme/web/events/e9/",
         item(R"("title":"Boom","message":"m","entries":[{"a":1},{"a":2}])")}},
       {"Boom"}},
      {"servicenow",
       "incident.search",
       {{"query", "printer"}},
       "GET",
       {"/api/now/table/incident?q=printer"},
       kBearer,
       "",
       {{"/api/now/table/incident",
         R"({"result":[)" + item(R"("number":"INC001","short_description":"Printer down")") +
             "]}"}},
       {"INC001"}},
      {"seven_shifts",
       "company.list",
       {},
       "GET",
       {"/v2/companies"},
       kBearer,
       "",
       {{"/v2/companies", R"({"data":[)" + item(R"("name":"Diner","country":"CA")") + "]}"}},
       {"Diner"}},
      {"snowflake",
       "table.search",
       {},
       "POST",
       {"/api/v2/statements"},
       {{"authorization", "Bearer key-s1"},
        {"accept", "application/json"},
        {"content-type", "application/json"}},
       R"({"statement":"SHOW TERSE TABLES","timeout":60})",
       {{"/api/v2/statements",
         R"({"resultSetMetaData":{"numRows":2},"data":[["2026-01-01","ORDERS","DB","PUBLIC","TABLE"],)"
         R"(["2026-01-02","USERS","DB","PUBLIC","TABLE"]]})"}},
       {"ORDERS", "USERS"}},
      {"stripe",
       "customer.list",
       {},
       "GET",
       {"/v1/customers?limit=20"},
       kBearer,
       "",
       {{"/v1/customers",
         R"({"object":"list","data":[)" + item(R"("name":"Ann","email":"ann@x.test")") + "]}"}},
       {"Ann"}},
      {"stripe",
       "invoice.list",
       {},
       "GET",
       {"/v1/invoices?limit=20"},
       kBearer,
       "",
       {{"/v1/invoices",
         R"({"object":"list","data":[)" + item(R"("number":"INV-1","status":"paid")") + "]}"}},
       {"INV-1"}},
      {"supabase",
       "project.read",
       {{"projectRef", "abc123"}},
       "GET",
       {"/v1/projects/abc123"},
       kBearer,
       "",
       {{"/v1/projects/abc123", item(R"("name":"prod","region":"eu-west-1")")}},
       {"prod"}},
      {"render",
       "service.list",
       {},
       "GET",
       {"/v1/services"},
       kBearer,
       "",
       {{"/v1/services",
         "[" +
             item(
                 R"("name":"api","type":"web_service","serviceDetails":{"url":"https://a.test"})") +
             "]"}},
       {"api"}},
  };
}

// Fixture for these providers. A test starts the desktop itself, then connects and grants what it
// needs, and run_case scripts the fake, executes one capability and compares the recorded requests
// and the result. The fake and its request record live in the test process, so they carry on when
// the desktop is killed and restarted.
class LettersChannelTest : public testing::ProviderPoolChannelTest {
 protected:
  LettersChannelTest() : ProviderPoolChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    ProviderPoolChannelTest::SetUp();
    // The names here and in the loop below must stay the same set: this variable lists the
    // brokered providers, and the loop gives each of them its broker address.
    env_.set("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS", "salesforce,square,slack,quickbooks,shopify");
    for (const char* id : {"salesforce", "square", "slack", "quickbooks", "shopify"}) {
      std::string upper(id);
      // The cast to unsigned char is needed because toupper is undefined for negative char values.
      // For slack the variable becomes NUVRA_SLACK_OAUTH_BROKER_BASE_URL and its value ends in
      // /api/oauth/slack, the prefix that provider_requests() filters out.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      env_.set("NUVRA_" + upper + "_OAUTH_BROKER_BASE_URL",
               fake_.origin() + "/api/oauth/" + std::string(id));
    }
  }
  // Stores an API-key connection under the instance id "app:" plus the provider. Members of extra
  // win over the defaults, so a baseUrl given there replaces the fake's origin;
  // RefusalsSendNothing relies on that for snowflake.
  void connect(const std::string& provider, bj::object extra = {}) {
    bj::object input{{"instanceId", "app:" + provider}, {"apiKey", "key-s1"}};
    if (!extra.contains("baseUrl")) input["baseUrl"] = fake_.origin();
    for (auto& member : extra) input[member.key()] = member.value();
    ok("connection_connect_api_key", bj::object{{"input", input}});
  }
  // Through the broker: the exchange hands over the tokens and the connection's base URL.
  void connect_oauth(const std::string& provider, const std::string& token, int expires_in,
                     bj::object extra = {}) {
    // The token data the broker's exchange will answer with. The refresh token is derived from the
    // provider, for example salesforce-r1, and members of extra overwrite or add to these, which
    // is how the slack test supplies tokenType and scopes.
    bj::object data{{"accessToken", token},
                    {"refreshToken", provider + "-r1"},
                    {"expiresIn", expires_in},
                    {"accountLabel", "Account"},
                    {"baseUrl", fake_.origin()}};
    for (auto& member : extra) data[member.key()] = member.value();
    connect_through_broker(provider, std::move(data));
  }
  // Runs one case from start to finish. The connection and the grant must already exist, and the
  // case needs at least one target because the first request is inspected below. The callers in
  // this file pass a different key for each run.
  void run_case(const ActionCase& c, const std::string& key) {
    SCOPED_TRACE(c.provider + "/" + c.action);
    // The fake keeps its record for the whole test, so the requests of this run are those from
    // this index on. If 3 were recorded before and the case has 2 targets, entries 3 and 4 are
    // compared.
    const std::size_t before = provider_requests().size();
    // The replies have to be in place before the capability runs, because the requests arrive
    // during the call below.
    for (const Reply& r : c.replies) fake_.script(r.path, {200, "application/json", r.body});
    const bj::value result =
        ok("connection_execute_capability", execute(c.provider, c.action, c.input, key));
    // The at() calls that follow need an object. A failed ASSERT leaves run_case only, so the
    // calling test goes on with its next step.
    ASSERT_TRUE(result.is_object()) << bj::serialize(result);
    EXPECT_EQ(result.at("status"), "completed") << bj::serialize(result);
    const auto all = provider_requests();
    // An exact count, so an extra page fetch or a retry fails the case as much as a missing
    // request does. It must be an ASSERT, since the loop and all[before] index on the strength of
    // it.
    ASSERT_EQ(all.size() - before, c.targets.size()) << bj::serialize(result);
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      EXPECT_EQ(all[before + i].method, c.method);
      EXPECT_EQ(all[before + i].target, c.targets[i]);
    }
    const testing::OAuthRecordedRequest& first = all[before];
    // Checks just the headers the case names; others that the request carries go unnoticed. That
    // is why the shopify case needs a separate check that Authorization is empty.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(first.header(name), value) << name;
    EXPECT_EQ(first.body, c.body);
    // Compares the titles in order, which for a paged listing also covers the order in which the
    // pages are joined.
    EXPECT_EQ(titles_of(result), c.titles) << bj::serialize(result);
    const std::string text = bj::serialize(result);
    // Neither the raw provider fields nor the API key may come back to the caller. The serialized
    // text is searched so that the nesting depth does not matter.
    EXPECT_EQ(text.find(kRaw), std::string::npos) << text;
    EXPECT_EQ(text.find("key-s1"), std::string::npos);
  }
  // What reached the provider's side of the fake, leaving out the broker's own endpoints.
  std::vector<testing::OAuthRecordedRequest> provider_requests() {
    std::vector<testing::OAuthRecordedRequest> out;
    for (auto& r : fake_.requests()) {
      // Token exchanges and refreshes go to the same fake under this prefix. Without the filter a
      // refresh would add to the request count and shift the indexes that run_case compares.
      if (!r.target.starts_with("/api/oauth/")) out.push_back(std::move(r));
    }
    return out;
  }
};

// The order is part of the check: pool_ids() returns ids in the order in which the definitions are
// listed and the test compares the whole vector. A new id has to go where the listing puts it,
// which here is plain byte order, so rocket_chat precedes rocketreach.
const Texts kOurIds = {
    "onepassword", "quickbooks",   "render",           "roam_hq",   "rocket_chat", "rocketreach",
    "salesforce",  "sendbird",     "sendfox",          "sendgrid",  "sendmator",   "sentry",
    "servicenow",  "seven_shifts", "sharepoint_graph", "shopify",   "slack",       "sms_alert",
    "smtp2go",     "snipe_it",     "snowflake",        "square",    "statamic",    "statuspage",
    "statuspal",   "stormboard",   "storyblok",        "streak",    "streamtime",  "stripe",
    "supabase",    "superchat",    "supersaas",        "supportbee"};

// Takes the definitions and the app connections once, kills the desktop, and expects the same
// answers from the restarted one. No account is connected, so the app instances seen here exist
// without any credentials.
TEST_F(LettersChannelTest, DefinitionsConnectionsAndHandlesSurviveAKill) {
  start_desktop();
  // The set serves for membership only. Ids are collected in listing order, and definitions from
  // other sources or with ids outside kOurIds are skipped, so additions elsewhere do not disturb
  // this test.
  const auto pool_ids = [&] {
    Texts ids;
    const std::set<std::string> ours(kOurIds.begin(), kOurIds.end());
    const bj::value all = ok("connector_list_definitions", bj::object());
    for (const bj::value& d : all.as_array()) {
      const std::string id(d.at("id").as_string());
      if (d.at("sourceKind") == "provider_pool" && ours.contains(id)) ids.push_back(id);
    }
    return ids;
  };
  // Slack's and Supabase's ids are those of built-in adapters (messaging, vector store), which
  // come first and stay the definitions; their app connections below are the pool's.
  Texts expected = kOurIds;
  std::erase(expected, "slack");
  std::erase(expected, "supabase");
  EXPECT_EQ(pool_ids(), expected);
  const bj::value snow = ok("connector_get_definition", bj::object{{"connectorId", "snowflake"}});
  EXPECT_EQ(snow.at("status"), "not-configured");
  EXPECT_TRUE(snow.at("metadataJson").at("officialBaseUrl").is_null());
  // The first 12 characters are exactly {"aliases":[ and so this checks that aliases is the first
  // member of the metadata and holds an array. Member order is kept when the object is serialized.
  EXPECT_EQ(bj::serialize(snow.at("metadataJson")).substr(0, 12), R"({"aliases":[)");
  const bj::value statamic =
      ok("connector_get_definition", bj::object{{"connectorId", "statamic"}});
  EXPECT_EQ(statamic.at("status"), "available");
  EXPECT_EQ(statamic.at("metadataJson").at("officialBaseUrl"), "https://{siteDomain}");
  EXPECT_EQ(statamic.at("capabilities").at(0).at("routeCandidate"), false);

  // Returns a set, so the order of the instances is not checked here, unlike that of the
  // definitions.
  const auto app_ids = [&] {
    std::set<std::string> apps;
    const bj::value all = ok("connection_list_instances", bj::object());
    for (const bj::value& i : all.as_array()) {
      const std::string id(i.at("id").as_string());
      if (i.at("sourceKind") == "provider_pool") apps.insert(id);
    }
    return apps;
  };
  // Kept for the comparison after the restart, where the whole set must match and not just the ids
  // named below.
  const std::set<std::string> apps = app_ids();
  for (const char* id :
       {"app:quickbooks", "app:render", "app:salesforce", "app:sendgrid", "app:sentry",
        "app:servicenow", "app:seven_shifts", "app:shopify", "app:slack", "app:snowflake",
        "app:square", "app:stripe", "app:supabase"}) {
    EXPECT_TRUE(apps.contains(id)) << id;
  }
  // These ids are in kOurIds too, so a provider can have a definition without having an app
  // instance.
  for (const char* id : {"app:onepassword", "app:roam_hq", "app:sendbird", "app:statamic",
                         "app:sharepoint_graph", "app:supportbee"}) {
    EXPECT_FALSE(apps.contains(id)) << id;
  }
  const bj::value handles =
      ok("connection_list_resources",
         bj::object{{"query", bj::object{{"status", "not-configured"}, {"limit", 500}}}});
  // The query filters by status, not by provider, so Square's handles are picked out by their id
  // prefix. The comparison is on the full set: a third Square handle would fail it as well.
  std::set<std::string> square;
  for (const bj::value& h : handles.as_array()) {
    const std::string id(h.at("id").as_string());
    if (id.starts_with("provider-pool:square:")) square.insert(id);
  }
  EXPECT_EQ(square, (std::set<std::string>{"provider-pool:square:merchant_location",
                                           "provider-pool:square:payment"}));

  // Both lists are asked for again from the new process. The expected values come from before the
  // kill, so a definition or instance that is lost, added or duplicated among the definitions
  // shows up.
  kill_and_restart();
  EXPECT_EQ(pool_ids(), expected);
  EXPECT_EQ(app_ids(), apps);
}

// Asks the picker for several app instances and checks the permission mappings it offers. Nothing
// is connected first, so the entries cannot depend on a stored credential.
TEST_F(LettersChannelTest, ThePickerReturnsTheListingEntries) {
  start_desktop();
  const auto mappings = [&](bj::object input) -> bj::array {
    const bj::value picked =
        ok("connection_pick_resources", bj::object{{"input", std::move(input)}});
    return picked.at("permissionScopeMappings").as_array();
  };
  const bj::array stripe = mappings({{"instanceId", "app:stripe"}});
  ASSERT_EQ(stripe.size(), 2u) << bj::serialize(stripe);
  // Compares the complete entry once, so an added or missing member fails here; the checks below
  // look at single members. Object equality in Boost.JSON ignores member order.
  EXPECT_EQ(stripe[0], bj::parse(R"({"connectorId":"stripe","resourceKind":"payments",)"
                                 R"("capabilityId":"customer.list",)"
                                 R"("capabilityTitle":"List Stripe customers",)"
                                 R"("grantScopeKinds":["organization","project","role"],)"
                                 R"("providerOauthScopes":["customers:read"],)"
                                 R"("identityRequired":"api_key","riskLevel":"low",)"
                                 R"("writeOperation":false,"approvalRequired":false})"));
  EXPECT_EQ(stripe[1].at("providerOauthScopes"), (bj::array{"invoices:read"}));
  // With a kind in the input, the entries carry that kind as their resourceKind. Without one they
  // have a kind of their own, such as payments for stripe above and service for render below.
  const bj::array square = mappings({{"instanceId", "app:square"}, {"kind", "shop"}});
  ASSERT_EQ(square.size(), 2u);
  EXPECT_EQ(square[0].at("resourceKind"), "shop");
  EXPECT_EQ(square[1].at("resourceKind"), "shop");
  EXPECT_EQ(square[1].at("providerOauthScopes"), (bj::array{"PAYMENTS_READ"}));
  EXPECT_EQ(square[1].at("identityRequired"), "oauth2");
  const bj::array render = mappings({{"instanceId", "app:render"}});
  ASSERT_EQ(render.size(), 1u);
  EXPECT_EQ(render[0].at("capabilityTitle"), "Read Render service");
  EXPECT_EQ(render[0].at("resourceKind"), "service");
  const bj::array quickbooks = mappings({{"instanceId", "app:quickbooks"}});
  ASSERT_EQ(quickbooks.size(), 1u);
  EXPECT_EQ(quickbooks[0].at("providerOauthScopes"),
            (bj::array{"com.intuit.quickbooks.accounting"}));
  const bj::array now = mappings({{"instanceId", "app:servicenow"}});
  ASSERT_EQ(now.size(), 1u);
  // The mapping reports custom_credential for ServiceNow, although the key cases connect it
  // through the same API-key command as the others.
  EXPECT_EQ(now[0].at("identityRequired"), "custom_credential");
  const bj::array slack = mappings({{"instanceId", "app:slack"}});
  ASSERT_EQ(slack.size(), 2u) << bj::serialize(slack);
  EXPECT_EQ(slack[0].at("capabilityId"), "message.search");
  EXPECT_EQ(slack[0].at("providerOauthScopes"), (bj::array{"search:read"}));
  EXPECT_EQ(slack[1].at("writeOperation"), false);
}

// Connects and grants everything first and then runs the cases, so the connections exist side by
// side and a request sent with another provider's path would be noticed.
TEST_F(LettersChannelTest, ApiKeyActionsRunAgainstTheConnectionsBaseUrl) {
  start_desktop();
  const std::vector<ActionCase> cases = key_cases();
  std::set<std::string> connected;
  for (const ActionCase& c : cases) {
    // Sentry and Stripe appear twice in the cases. insert().second is true for the first sight of
    // a provider only, so it is connected once, while the grant is made per action.
    if (connected.insert(c.provider).second) connect(c.provider);
    grant(c.provider, c.action);
  }
  int n = 0;
  // The pre-increment makes the keys run-1, run-2 and so on. The runs after the restart use names
  // of their own so that they do not repeat one of these.
  for (const ActionCase& c : cases) run_case(c, "run-" + std::to_string(++n));

  // Nothing is connected or granted again after this, so both runs succeed only if the connection,
  // its key, its base URL and the grant outlived the kill.
  kill_and_restart();
  run_case(cases[0], "after-restart-1");
  run_case(cases[5], "after-restart-2");
}

// Takes the five brokered providers through their actions in turn. The cases differ in what they
// prove: a refresh before use, following a cursor, an error inside a 200 answer, path and query
// filling, and a token sent outside Authorization.
TEST_F(LettersChannelTest, OAuthProvidersRunOnTheirTokens) {
  start_desktop();
  // Salesforce's token has expired by the time it runs: the action refreshes it first.
  connect_oauth("salesforce", "sf-access-1", 1);
  fake_.script("/api/oauth/salesforce/refresh",
               {200, "application/json",
                bj::serialize(bj::object{{"code", 0},
                                         {"data", bj::object{{"accessToken", "sf-access-2"},
                                                             {"refreshToken", "salesforce-r2"},
                                                             {"expiresIn", 3600}}}})});
  grant("salesforce", "account.list");
  // The token was issued for 1 second, so a wait of 2.1 seconds puts the run past its expiry.
  // Shortening the wait to near a second would make the test depend on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The exchange issued sf-access-1, so seeing sf-access-2 in the header shows that the refreshed
  // token was used. The refresh itself is not among the targets. The query is form-encoded: spaces
  // become + and commas become %2C.
  run_case({"salesforce",
            "account.list",
            {},
            "GET",
            {"/services/data/v60.0/query?q=SELECT+Id%2CName%2CDescription%2CWebsite+FROM+Account+"
             "ORDER+BY+LastModifiedDate+DESC+LIMIT+20"},
            {{"authorization", "Bearer sf-access-2"}, {"accept", "application/json"}},
            "",
            {{"/services/data/v60.0/query",
              R"({"totalSize":1,"records":[)" +
                  item(R"("Name":"Acme","attributes":{"type":"Account","url":"/a/1"})") + "]}"}},
            {"Acme"}},
           "sf-1");
  // A lower bound on purpose: the test requires that a refresh took place, not how many times the
  // broker was asked.
  EXPECT_GE(fake_.requests_to("/api/oauth/salesforce/refresh").size(), 1u);

  connect_oauth("square", "sq-access-1", 3600);
  grant("square", "payment.list");
  grant("square", "location.list");
  const Headers square = {{"authorization", "Bearer sq-access-1"}};
  // The first page carries the cursor c2, so a second request with cursor=c2 must follow. The
  // second page has none and ends the listing. Both replies are scripted on the same path and are
  // served in order, giving p1 and then p2.
  run_case({"square",
            "payment.list",
            {},
            "GET",
            {"/v2/payments?limit=20", "/v2/payments?limit=20&cursor=c2"},
            square,
            "",
            {{"/v2/payments", R"({"payments":[)" + item(R"("id":"p1","status":"COMPLETED")") +
                                  R"(],"cursor":"c2"})"},
             {"/v2/payments", R"({"payments":[)" + item(R"("id":"p2","status":"FAILED")") + "]}"}},
            {"p1", "p2"}},
           "sq-1");
  // The answer holds a cursor here too, but location.list must not follow it. With one target
  // expected, a second request fails the count in run_case.
  run_case({"square",
            "location.list",
            {},
            "GET",
            {"/v2/locations"},
            square,
            "",
            {{"/v2/locations", R"({"locations":[)" + item(R"("name":"Main St","status":"ACTIVE")") +
                                   R"(],"cursor":"never-followed"})"}},
            {"Main St"}},
           "sq-2");

  // The lifetime of 3600 seconds here and for the other providers after salesforce keeps expiry
  // out of their runs, so no refresh reply is scripted for them.
  connect_oauth("slack", "xoxp-1", 3600,
                {{"tokenType", "user"}, {"scopes", bj::array{"search:read", "channels:read"}}});
  grant("slack", "message.search");
  grant("slack", "channel.read");
  run_case(
      {"slack",
       "message.search",
       {{"query", "deploy"}},
       "GET",
       {"/search.messages?query=deploy&count=10"},
       {{"authorization", "Bearer xoxp-1"}},
       "",
       {{"/search.messages",
         R"({"ok":true,"messages":{"matches":[)" +
             item(R"("channel":{"name":"ops"},"text":"deploy done","permalink":"https://s/1")") +
             "]}}"}},
       {"ops"}},
      "sl-1");
  // The generic resourceId input becomes the channel parameter of the request.
  run_case({"slack",
            "channel.read",
            {{"resourceId", "C1"}},
            "GET",
            {"/conversations.info?channel=C1"},
            {{"authorization", "Bearer xoxp-1"}},
            "",
            {{"/conversations.info", R"({"ok":true,"channel":)" +
                                         item(R"("name":"ops","purpose":{"value":"Ops"})") + "}"}},
            {"ops"}},
           "sl-2");
  // Slack's own refusal comes back as the provider's error.
  fake_.script("/search.messages",
               {200, "application/json", R"({"ok":false,"error":"invalid_auth"})"});
  // The fake answers with HTTP 200 and ok set to false, so the failure can be recognised from the
  // body alone.
  const std::string refusal = refused("connection_execute_capability",
                                      execute("slack", "message.search", {{"query", "x"}}, "sl-3"));
  EXPECT_NE(refusal.find("Slack API returned invalid_auth."), std::string::npos) << refusal;

  connect_oauth("quickbooks", "qb-access-1", 3600);
  grant("quickbooks", "report.read");
  // companyId fills a path segment, while the query is form-encoded with spaces as + and the
  // asterisk left as it is.
  run_case({"quickbooks",
            "report.read",
            {{"companyId", "123"}, {"query", "select * from Customer"}},
            "GET",
            {"/v3/company/123/query?query=select+*+from+Customer"},
            {{"authorization", "Bearer qb-access-1"}, {"accept", "application/json"}},
            "",
            {{"/v3/company/123/query",
              R"({"QueryResponse":[)" + item(R"("Name":"Ann","Active":true,"Id":"7")") + "]}"}},
            {"Ann"}},
           "qb-1");
  // Shopify: the GraphQL search posted as stored, the query filled in as a JSON string, the token
  // alone in its own header.
  connect_oauth("shopify", "shpat-1", 3600);
  grant("shopify", "order.search");
  // The search text contains double quotes, so the expected body shows them escaped: name:"#1001"
  // becomes "name:\"#1001\"" inside variables. The GraphQL text itself is compared character for
  // character, spaces included.
  run_case({"shopify",
            "order.search",
            {{"query", R"(name:"#1001")"}},
            "POST",
            {"/admin/api/2026-07/graphql.json"},
            {{"x-shopify-access-token", "shpat-1"}, {"content-type", "application/json"}},
            R"({"query":"query OrderSearch($query: String!) { orders(first: 20, query: $query) )"
            R"({ edges { node { id name displayFinancialStatus displayFulfillmentStatus } } } }",)"
            R"("variables":{"query":"name:\"#1001\""}})",
            {{"/admin/api/2026-07/graphql.json",
              R"({"data":{"orders":{"edges":[{"node":)" +
                  item(R"("name":"#1001","displayFinancialStatus":"PAID")") + "}]}}}"}},
            {"#1001"}},
           "sh-1");
  // The shopify request is the latest one recorded, which is what back() relies on. Its token must
  // not be repeated in Authorization.
  EXPECT_EQ(provider_requests().back().header("authorization"), "");
  const std::string text = bj::serialize(ok("connection_list_instances", bj::object()));
  // These are the access tokens in use at the end, so for salesforce it is the refreshed one.
  // run_case looks for key-s1 in results, and this covers the OAuth tokens in the instance list.
  for (const char* token : {"sf-access-2", "sq-access-1", "xoxp-1", "qb-access-1", "shpat-1"}) {
    EXPECT_EQ(text.find(token), std::string::npos) << token;
  }
}

// Starts sign-ins with different spellings of the shop and checks the authorize URL or the
// refusal. The sign-ins are never completed, so no callback or exchange takes part.
TEST_F(LettersChannelTest, ShopifyStartsOnTheStoresOwnHost) {
  start_desktop();
  const auto start = [&](const std::string& shop) {
    return bj::object{
        {"input", bj::object{{"instanceId", "app:shopify"},
                             {"clientId", "shop-client-1"},
                             {"clientSecret", "shop-secret-1"},
                             {"connectionConfigValues", bj::object{{"shopDomain", shop}}}}}};
  };
  // The shop is given with outer spaces, capitals and a trailing slash. The URL below must hold
  // acme-store.myshopify.com, so all three are normalised away.
  const bj::value started = ok("connection_start_oauth", start(" Acme-Store.myshopify.com/ "));
  ASSERT_TRUE(started.is_object()) << bj::serialize(started);
  const std::string url(started.at("browserUrl").as_string());
  EXPECT_TRUE(url.starts_with("https://acme-store.myshopify.com/admin/oauth/authorize?")) << url;
  EXPECT_NE(url.find("scope=read_orders%2Cread_products"), std::string::npos) << url;
  EXPECT_NE(url.find("client_id=shop-client-1"), std::string::npos) << url;
  // The browser URL is visible to the user and to the pages it opens, so it may name the client id
  // but not the secret.
  EXPECT_EQ(url.find("shop-secret-1"), std::string::npos) << url;
  // A host off the store-domain suffix is refused before anything is sent.
  const std::string refusal = refused("connection_start_oauth", start("shop.example.com"));
  EXPECT_NE(refusal.find("provider_shopify_shop_invalid"), std::string::npos) << refusal;
  // Only a store host or its bare HTTPS origin names the shop: a store name alone, another
  // scheme, port or a path is refused, not completed or cut down to a host.
  const std::string domain =
      "[provider_shopify_shop_invalid] Shopify shop must be a *.myshopify.com domain.";
  const std::string origin =
      "[provider_shopify_shop_invalid] Shopify shop must be an HTTPS myshopify.com origin.";
  const struct {
    std::string shop;
    std::string refusal;
  } shops[] = {{"acme-store", domain},
               {"acme-store.myshopify.com/admin", domain},
               {"http://acme-store.myshopify.com", origin},
               {"https://acme-store.myshopify.com/admin", origin},
               {"https://acme-store.myshopify.com:8443", origin}};
  for (const auto& s : shops) {
    EXPECT_EQ(refused("connection_start_oauth", start(s.shop)), s.refusal) << s.shop;
  }
  // 443 is the default port of HTTPS, so it is accepted and left out of the resulting host,
  // whereas 8443 above is refused.
  const bj::value on_443 =
      ok("connection_start_oauth", start("https://Acme-Store.myshopify.com:443"));
  EXPECT_TRUE(std::string(on_443.at("browserUrl").as_string())
                  .starts_with("https://acme-store.myshopify.com/admin/oauth/authorize?"));
  EXPECT_TRUE(provider_requests().empty());
}

// The query parameter `name` of `url`, percent-decoded.
std::string query_param(const std::string& url, const std::string& name) {
  // Looking for the name together with its leading & or ? avoids a match inside a longer name. The
  // + 1 steps over that separator, so at is the first letter of the name. The parameter must be
  // present in the URL.
  const std::size_t at = url.find("&" + name + "=") != std::string::npos
                             ? url.find("&" + name + "=") + 1
                             : url.find("?" + name + "=") + 1;
  // Skips the name and its equals sign. In a?x=1&b=2 with the name b, at is 6 and from is 8. For
  // the last parameter find gives npos, and substr then cuts the oversized length at the end of
  // the string.
  std::size_t from = at + name.size() + 1;
  const std::string raw = url.substr(from, url.find('&', from) - from);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The bound makes sure that two characters follow the percent sign; a cut-off escape at the
    // end is copied as it stands. %2F gives 47, the slash, and with the loop's own step i moves on
    // by three.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // In form encoding a plus stands for a space; a real plus arrives as %2B and is handled by
      // the branch above.
      out += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  return out;
}

// Shopify's callback signature, worked out here: every pair but hmac and signature, sorted by
// key and then by value, joined as k=v with "&", HMAC-SHA256 in lower-case hex.
std::string shopify_signature(std::vector<std::pair<std::string, std::string>> pairs,
                              const std::string& secret) {
  // Comparing pairs orders by key first and value second, so ids=b, ids=a is signed as
  // ids=a&ids=b. The vector is a copy, so the caller's order stays as it was. Nothing is filtered
  // here: the caller must not pass hmac or signature.
  std::sort(pairs.begin(), pairs.end());
  std::string message;
  for (const auto& [k, v] : pairs) message += (message.empty() ? "" : "&") + k + "=" + v;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The message is passed with its length, and length receives the digest size, which is 32 bytes
  // for SHA-256 and so gives 64 hex characters.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Room for two digits and the terminating zero. The 02 in the format keeps a leading zero, so
    // the byte 10 is written as 0a and not as a.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// A callback that gives a parameter twice is signed over both values: signed so, it passes the
// signature check (and is then refused only for its unknown state, before any exchange); signed
// over the last value alone, it is refused. Each callback listener serves one request, so each
// case starts its own sign-in.
TEST_F(LettersChannelTest, ShopifyCallbackSignatureCoversARepeatedKeysEveryValue) {
  // The variable has to be set before start_desktop(). A free port is chosen for the run so that
  // the callback listener does not collide with one already in use on the machine.
  env_.set("NUVRA_OAUTH_CALLBACK_PORT_PROVIDER_POOL",
           std::to_string(testing::free_loopback_port()));
  start_desktop();
  // The two ids values are out of order on purpose: the query sends b before a, but the signature
  // covers a before b. The state matches no sign-in started here, and the timestamp is the current
  // time, so age is no ground for refusal.
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"code", "c1"},
      {"ids", "b"},
      {"ids", "a"},
      {"shop", "acme-store.myshopify.com"},
      {"state", "not-ours"},
      {"timestamp", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count())}};
  std::vector<std::pair<std::string, std::string>> last_only = pairs;
  // Index 1 is ids=b, so what remains is ids=a, the value given last in the query. This is the set
  // that a reader keeping one value per key would sign.
  last_only.erase(last_only.begin() + 1);
  // Both callbacks end in a 400, so the text on the page is what tells them apart. The first
  // answer says that no matching pending session was found, which is reached only once the
  // signature has passed.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> signed_pairs;
    const char* answer;
  } cases[] = {
      {"every value", pairs, "未找到匹配的 connection OAuth pending session"},
      {"last value", last_only,
       "[provider_shopify_hmac_invalid] Shopify callback HMAC verification failed."},
  };
  for (const auto& c : cases) {
    const bj::value started =
        ok("connection_start_oauth",
           bj::object{
               {"input", bj::object{{"instanceId", "app:shopify"},
                                    {"clientId", "shop-client-1"},
                                    {"clientSecret", "shop-secret-1"},
                                    {"connectionConfigValues",
                                     bj::object{{"shopDomain", "acme-store.myshopify.com"}}}}}});
    ASSERT_TRUE(started.is_object()) << bj::serialize(started);
    const std::string redirect =
        query_param(std::string(started.at("browserUrl").as_string()), "redirect_uri");
    ASSERT_TRUE(redirect.starts_with("http://")) << redirect;
    const std::size_t port_at = redirect.find(':', 7) + 1;
    const std::size_t path_at = redirect.find('/', port_at);
    const int port = std::stoi(redirect.substr(port_at, path_at - port_at));
    std::string query;
    // Both cases send the same pairs, including the repeated key, and differ in the hmac alone.
    // The values go in without percent-encoding, so they must not contain characters that need it.
    // The trailing & of the last pair joins on the hmac.
    for (const auto& [k, v] : pairs) query += k + "=" + v + "&";
    query += "hmac=" + shopify_signature(c.signed_pairs, "shop-secret-1");
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0) << c.name;
    // Connection: close matters because the reader below collects bytes until the other side
    // closes.
    testing::send_all(fd, "GET " + redirect.substr(path_at) + "?" + query +
                              " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string page = testing::receive_until_closed(fd, std::chrono::seconds(10)).bytes;
    ::close(fd);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request")) << c.name << ": " << page;
    EXPECT_NE(page.find(c.answer), std::string::npos) << c.name << ": " << page;
  }
  EXPECT_TRUE(provider_requests().empty());
}

// Each refusal must happen before any request goes out. The connections and grants are made first,
// so that the runs fail for the reason under test and not for lack of them.
TEST_F(LettersChannelTest, RefusalsSendNothing) {
  start_desktop();
  connect("sentry");
  connect("snowflake", {{"baseUrl", ""}});
  grant("sentry", "issue.search");
  grant("snowflake", "table.search");
  struct Refusal {
    std::string provider;
    std::string action;
    bj::object input;
    std::string text;
  };
  // A query of blanks counts as missing, just like an absent one. Issue.search shows that the
  // action name is matched with its case, as the grant is for issue.search; the space after it in
  // the expected text makes sure the name ends there. The snowflake run gets as far as needing a
  // base URL and has none.
  const std::vector<Refusal> refusals = {
      {"sentry",
       "issue.search",
       {{"organizationSlug", "acme"}, {"projectSlug", "web"}},
       "Missing required field query."},
      {"sentry",
       "issue.search",
       {{"organizationSlug", "acme"}, {"projectSlug", "web"}, {"query", "  "}},
       "Missing required field query."},
      {"sentry", "Issue.search", {{"query", "x"}}, "capability=Issue.search "},
      {"snowflake", "table.search", {}, "provider_base_url_missing"},
  };
  int n = 0;
  for (const Refusal& r : refusals) {
    const std::string text =
        refused("connection_execute_capability",
                execute(r.provider, r.action, r.input, "no-" + std::to_string(++n)));
    EXPECT_NE(text.find(r.text), std::string::npos) << r.action << ": " << text;
  }
  // Looks at the unfiltered record, so requests to the broker's endpoints would fail this as well,
  // which provider_requests() would have hidden.
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace nuvra
