// The letter n, p, t and w providers from outside: head-less nuvra_desktop on its test channel,
// one loopback fake provider that records each request and answers canned documents (the
// connection's stored base URL wins over the provider's host), and the OAuth fake standing in
// for the broker of the OAuth providers.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/provider_pool_channel_fixture.h"
#include "testing/test_ports.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A case of these letters: nothing to connect, no request body.
struct ActionCase {
  std::string provider;
  std::string action;
  bj::object input;
  std::string method;
  Texts targets;
  Headers headers;
  Texts absent;
  std::vector<testing::ProviderReply> replies;
  Texts titles;
  Texts urls;
  std::string body;  // the first request's: none in these letters
};

const std::string kRaw = "raw-provider-field-9";
const std::string kKey = "key-n7";

std::string item(const std::string& members) {
  return "{" + members + R"(,"rawPayload":")" + kRaw + R"("})";
}

// The providers connected with a key (or WordPress's Basic pair) to the fake's origin.
std::vector<ActionCase> key_cases() {
  const Headers json = {{"accept", "application/json"}};
  const auto bearer = [&](bool accept) {
    Headers h = {{"authorization", "Bearer " + kKey}};
    if (accept) h.insert(h.end(), json.begin(), json.end());
    return h;
  };
  const std::string duty_accept = "application/vnd.pagerduty+json;version=2";
  return {
      {"new_relic",
       "issue.search",
       {{"query", "cpu high"}},
       "POST",
       {"/graphql?q=cpu+high"},
       {{"api-key", kKey}, {"accept", "application/json"}},
       {"authorization"},
       {{"/graphql",
         "[" + item(R"("title":"CPU high","description":"d","permalink":"https://nr.test/1")") +
             "]"}},
       {"CPU high"},
       {"https://nr.test/1"}},
      {"novu",
       "subscriber.list",
       {},
       "GET",
       {"/v1/subscribers"},
       {{"authorization", "ApiKey " + kKey}, {"accept", "application/json"}},
       {},
       {{"/v1/subscribers", R"({"data":{"data":[)" + item(R"("subscriberId":"sub-1","id":"i1")") +
                                "," + item(R"("subscriberId":"sub-2","id":"i2")") + "]}}"}},
       {"sub-1", "sub-2"},
       {}},
      // Two offset pages of 20.
      {"pagerduty",
       "incident.list",
       {},
       "GET",
       {"/incidents?limit=20&offset=0", "/incidents?limit=20&offset=20"},
       {{"authorization", "Token token=" + kKey}, {"accept", duty_accept}},
       {},
       {{"/incidents",
         R"({"incidents":[)" +
             item(R"("title":"Disk full","status":"triggered","html_url":"https://pd.test/1")") +
             "]}"},
        {"/incidents",
         R"({"incidents":[)" + item(R"("title":"Latency","status":"resolved")") + "]}"}},
       {"Disk full", "Latency"},
       {"https://pd.test/1"}},
      {"pagerduty",
       "service.list",
       {},
       "GET",
       {"/services?limit=20&offset=0", "/services?limit=20&offset=20"},
       {{"authorization", "Token token=" + kKey}, {"accept", duty_accept}},
       {},
       {{"/services", R"({"services":[)" + item(R"("name":"API","description":"core")") + "]}"},
        {"/services", R"({"services":[]})"}},
       {"API"},
       {}},
      {"posthog",
       "insight.list",
       {{"projectId", "42"}},
       "GET",
       {"/api/projects/42/insights/"},
       bearer(true),
       {},
       {{"/api/projects/42/insights/",
         R"({"results":[)" + item(R"("name":"Signups","description":"weekly","short_id":"ab1")") +
             "]}"}},
       {"Signups"},
       {"ab1"}},
      {"wordpress",
       "post.list",
       {},
       "GET",
       {"/wp-json/wp/v2/posts?per_page=20&context=view&_fields=id%2Cslug%2Cstatus%2Clink%2Ctitle"},
       {{"authorization", "Basic YWxpY2U6d3AtYXBwLXBhc3MtMQ=="}},
       {"accept"},
       {{"/wp-json/wp/v2/posts",
         "[" +
             item(
                 R"("title":{"rendered":"Hello"},"status":"publish","link":"https://wp.test/hello")") +
             "]"}},
       {"Hello"},
       {"https://wp.test/hello"}},
      {"workable",
       "job.list",
       {},
       "GET",
       {"/spi/v3/jobs?limit=20"},
       bearer(false),
       {"accept"},
       {{"/spi/v3/jobs",
         R"({"jobs":[)" +
             item(R"("title":"Engineer","state":"published","shortlink":"https://wk.test/j1")") +
             "]}"}},
       {"Engineer"},
       {"https://wk.test/j1"}},
      {"wrike",
       "folder.list",
       {},
       "GET",
       {"/api/v4/folders"},
       bearer(true),
       {},
       {{"/api/v4/folders",
         R"({"data":[)" + item(R"("title":"Roadmap","scope":"WsFolder")") + "]}"}},
       {"Roadmap"},
       {}},
  };
}

class LettersNpwChannelTest : public testing::ProviderPoolChannelTest {
 protected:
  LettersNpwChannelTest() : ProviderPoolChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    ProviderPoolChannelTest::SetUp();
    broker_oauth_of({"wakatime", "pinterest", "pipedrive", "webflow"});
    env_.set("NUVRA_ENDPOINT_PINTEREST_API", fake_.origin());
  }
  void connect_key(const std::string& provider, bj::object extra = {}) {
    bj::object input{{"instanceId", "app:" + provider}, {"baseUrl", fake_.origin()}};
    if (provider == "wordpress") {
      input["credentialValues"] =
          bj::object{{"username", "alice"}, {"applicationPassword", "wp-app-pass-1"}};
    } else if (extra.empty()) {
      input["apiKey"] = kKey;
    }
    for (auto& member : extra) input[member.key()] = member.value();
    ok("connection_connect_api_key", bj::object{{"input", input}});
  }
  // Through the broker fake: its exchange answers this access token and the fake's origin.
  void connect_oauth(const std::string& provider) {
    connect_through_broker(provider, provider + "-access-1");
  }
  // Pinterest's browsing runs only for the material browser ("media"); the others for a workflow.
  void run(const ActionCase& c, const std::string& key) {
    // Neither a canned raw field nor a credential may come back in a result.
    run_case(c, key, {kRaw, kKey, "wp-app-pass-1", "tw-secret-1", "trello-token-1"},
             c.provider == "pinterest" ? "media" : "workflow");
  }
  bj::value definition(const std::string& id) {
    return ok("connector_get_definition", bj::object{{"connectorId", id}});
  }
};

TEST_F(LettersNpwChannelTest, DefinitionsAndConnectionsInLetterOrderSurviveAKill) {
  start_desktop();
  const bj::value all = ok("connector_list_definitions", bj::object());
  Texts ids;
  for (const bj::value& d : all.as_array()) {
    if (d.at("sourceKind") != "provider_pool") continue;
    const std::string id(d.at("id").as_string());
    if (id[0] == 'n' || id[0] == 'p' || id[0] == 't' || id[0] == 'w') ids.push_back(id);
  }
  const Texts expected = {
      "neverbounce", "new_relic",   "novu",      "pagerduty", "pinterest",    "pipedrive",
      "posthog",     "talenthr",    "talentlms", "tally",     "tave",         "tavily",
      "teamcamp",    "teamtailor",  "telnyx",    "teltel",    "tencent_docs", "textit",
      "ticktick",    "tidb_cloud",  "tiktok",    "timecamp",  "timelink",     "tldv",
      "todoist",     "toggl_track", "torii",     "tpscheck",  "trello",       "twenty_crm",
      "twilio",      "twochat",     "typeform",  "typefully", "waboxapp",     "wakatime",
      "webflow",     "webinarjam",  "webvizio",  "wecom_bot", "woodpecker",   "wordpress",
      "workable",    "workday",     "workiom",   "workpath",  "worksnaps",    "wrike"};
  // Other letters' providers that begin with these letters sit in their own slots, not here.
  Texts ours;
  for (const std::string& id : ids) {
    if (std::find(expected.begin(), expected.end(), id) != expected.end()) ours.push_back(id);
  }
  EXPECT_EQ(ours, expected);
  // The channel runtime's WhatsApp comes first and the projection keeps the first of an id.
  EXPECT_NE(definition("whatsapp").at("sourceKind"), "provider_pool");
  // A catalog-only record: listed, nothing runnable, no app connection.
  const bj::value nb = definition("neverbounce");
  EXPECT_EQ(nb.at("status"), "available");
  EXPECT_EQ(nb.at("capabilities").at(0).at("routeCandidate"), false);
  EXPECT_EQ(nb.at("metadataJson").at("providerMaturity").at("level"), "catalog_only");
  const bj::value wp = definition("wordpress");
  EXPECT_TRUE(wp.at("metadataJson").at("officialBaseUrl").is_null());
  EXPECT_EQ(bj::serialize(wp.at("metadataJson")).substr(0, 12), R"({"aliases":[)");
  EXPECT_EQ(definition("wakatime").at("authType"), "oauth");
  EXPECT_EQ(definition("pagerduty").at("authType"), "api-key");

  std::set<std::string> apps;
  const bj::value instances = ok("connection_list_instances", bj::object());
  for (const bj::value& i : instances.as_array()) {
    const std::string id(i.at("id").as_string());
    if (i.at("sourceKind") == "provider_pool" &&
        std::find(expected.begin(), expected.end(), id.substr(4)) != expected.end()) {
      apps.insert(id);
    }
  }
  EXPECT_EQ(apps, (std::set<std::string>{
                      "app:new_relic",   "app:novu",      "app:pagerduty", "app:pinterest",
                      "app:pipedrive",   "app:posthog",   "app:tally",     "app:tavily",
                      "app:telnyx",      "app:ticktick",  "app:tiktok",    "app:todoist",
                      "app:toggl_track", "app:trello",    "app:twilio",    "app:twochat",
                      "app:typeform",    "app:typefully", "app:wakatime",  "app:webflow",
                      "app:wordpress",   "app:workable",  "app:workday",   "app:wrike"}));
  kill_and_restart();
  EXPECT_EQ(ok("connector_list_definitions", bj::object()), all);
}

TEST_F(LettersNpwChannelTest, ThePickerAnswersTheListingsMappings) {
  start_desktop();
  const bj::value duty = ok("connection_pick_resources",
                            bj::object{{"input", bj::object{{"instanceId", "app:pagerduty"}}}});
  const bj::array& mappings = duty.at("permissionScopeMappings").as_array();
  ASSERT_EQ(mappings.size(), 2u) << bj::serialize(duty);
  EXPECT_EQ(
      mappings[0],
      bj::parse(R"({"connectorId":"pagerduty","resourceKind":"incident",)"
                R"("capabilityId":"incident.list","capabilityTitle":"List PagerDuty incidents",)"
                R"("grantScopeKinds":["organization","project","role"],)"
                R"("providerOauthScopes":["read"],"identityRequired":"api_key",)"
                R"("riskLevel":"low","writeOperation":false,"approvalRequired":false})"));
  EXPECT_EQ(mappings[1].at("capabilityId"), "service.list");
  EXPECT_EQ(mappings[1].at("resourceKind"), "incident");
  // A kind filter replaces the default kind.
  const bj::value pins =
      ok("connection_pick_resources",
         bj::object{{"input", bj::object{{"instanceId", "app:pinterest"}, {"kind", "pin"}}}});
  const bj::array& pin = pins.at("permissionScopeMappings").as_array();
  ASSERT_EQ(pin.size(), 2u);
  EXPECT_EQ(pin[0].at("resourceKind"), "pin");
  EXPECT_EQ(pin[1].at("resourceKind"), "pin");
  EXPECT_EQ(pin[1].at("providerOauthScopes"), (bj::array{"boards:read", "pins:read"}));
  EXPECT_EQ(pin[1].at("identityRequired"), "oauth2");
  const struct {
    std::string instance;
    std::string kind;
    std::string permission;
  } singles[] = {{"app:novu", "notification_subscriber", "read"},
                 {"app:wordpress", "post", "read"},
                 {"app:workday", "worker", "workers:read"},
                 {"app:wakatime", "code_project", "read"},
                 {"app:ticktick", "task_project", "tasks:read"},
                 {"app:tavily", "search_engine", "web.search"},
                 {"app:twilio", "communications", "messages.read"},
                 {"app:tiktok", "video", "video.list"}};
  for (const auto& s : singles) {
    const bj::value got = ok("connection_pick_resources",
                             bj::object{{"input", bj::object{{"instanceId", s.instance}}}});
    const bj::array& list = got.at("permissionScopeMappings").as_array();
    ASSERT_EQ(list.size(), 1u) << s.instance;
    EXPECT_EQ(list[0].at("resourceKind"), s.kind.c_str()) << s.instance;
    EXPECT_EQ(list[0].at("providerOauthScopes"), (bj::array{bj::string(s.permission)}))
        << s.instance;
  }
}

TEST_F(LettersNpwChannelTest, TrellosTwoMappingsTakeOneKind) {
  start_desktop();
  for (const std::optional<std::string>& kind :
       {std::optional<std::string>(), std::optional<std::string>("card")}) {
    bj::object input{{"instanceId", "app:trello"}};
    if (kind) input["kind"] = *kind;
    const bj::value got = ok("connection_pick_resources", bj::object{{"input", input}});
    const bj::array& list = got.at("permissionScopeMappings").as_array();
    ASSERT_EQ(list.size(), 2u) << bj::serialize(got);
    EXPECT_EQ(list[0].at("capabilityId"), "card.search");
    EXPECT_EQ(list[1].at("capabilityId"), "board.read");
    for (const bj::value& m : list) {
      EXPECT_EQ(m.at("resourceKind"), kind.value_or("board").c_str());
    }
  }
}

TEST_F(LettersNpwChannelTest, KeyActionsRunAgainstTheConnectionsBaseUrl) {
  start_desktop();
  const std::vector<ActionCase> cases = key_cases();
  std::set<std::string> connected;
  for (const ActionCase& c : cases) {
    if (connected.insert(c.provider).second) connect_key(c.provider);
    grant(c.provider, c.action);
  }
  int n = 0;
  for (const ActionCase& c : cases) run(c, "run-" + std::to_string(++n));
  // A SIGKILL and a restart: the connections and grants hold and the actions still run.
  kill_and_restart();
  run(cases[2], "after-restart");
  run(cases[5], "after-restart-wp");
}

// Letter t's actions: Basic with a fixed password and with a config-scoped path, a named header,
// cursor and page pages, and Trello through its key-and-token runtime.
std::vector<ActionCase> letter_t_cases() {
  const Headers json = {{"accept", "application/json"}};
  const Headers bearer_json = {{"authorization", "Bearer " + kKey}, {"accept", "application/json"}};
  return {
      {"tally",
       "form.list",
       {},
       "GET",
       {"/forms?limit=20"},
       bearer_json,
       {},
       {{"/forms", R"({"items":[)" + item(R"("name":"Contact","status":"published")") + "]}"}},
       {"Contact"},
       {}},
      {"telnyx",
       "number_order.list",
       {},
       "GET",
       {"/v2/number_orders"},
       bearer_json,
       {},
       {{"/v2/number_orders", R"({"data":[)" + item(R"("id":"no-1","status":"success")") + "]}"}},
       {"no-1"},
       {}},
      {"todoist",
       "project.list",
       {},
       "GET",
       {"/api/v1/projects?limit=20", "/api/v1/projects?limit=20&cursor=c2"},
       {{"authorization", "Bearer " + kKey}},
       {"accept"},
       {{"/api/v1/projects", R"({"results":[)" +
                                 item(R"("name":"Inbox","url":"https://td.test/1")") +
                                 R"(],"next_cursor":"c2"})"},
        {"/api/v1/projects",
         R"({"results":[)" + item(R"("name":"Work")") + R"(],"next_cursor":null})"}},
       {"Inbox", "Work"},
       {}},
      {"toggl_track",
       "project.list",
       {},
       "GET",
       {"/api/v9/me/projects"},
       {{"authorization", "Basic a2V5LW43OmFwaV90b2tlbg=="}},
       {"accept"},
       {{"/api/v9/me/projects", "[" + item(R"("name":"Client A","status":"active")") + "]"}},
       {"Client A"},
       {}},
      {"twilio",
       "message.list",
       {},
       "GET",
       {"/2010-04-01/Accounts/AC123/Messages.json?PageSize=20"},
       {{"authorization", "Basic a2V5LW43OnR3LXNlY3JldC0x"}},
       {"accept"},
       {{"/2010-04-01/Accounts/AC123/Messages.json",
         R"({"messages":[)" + item(R"("sid":"SM1","status":"delivered","uri":"/m/SM1")") + "]}"}},
       {"SM1"},
       {"/m/SM1"}},
      {"twochat",
       "contact.list",
       {},
       "GET",
       {"/open/contacts?results_per_page=20"},
       {{"x-user-api-key", kKey}, {"accept", "application/json"}},
       {"authorization"},
       {{"/open/contacts",
         R"({"contacts":[)" + item(R"("first_name":"Ana","channel_uuid":"c-1")") + "]}"}},
       {"Ana"},
       {}},
      {"typeform",
       "form.search",
       {{"query", "survey"}},
       "GET",
       {"/forms?search=survey&page=1", "/forms?search=survey&page=2"},
       {{"authorization", "Bearer " + kKey}},
       {"accept"},
       {{"/forms", R"({"items":[)" + item(R"("title":"NPS","settings":{"language":"en"})") + "]}"},
        {"/forms", R"({"items":[)" + item(R"("title":"Exit")") + "]}"}},
       {"NPS", "Exit"},
       {}},
      {"trello",
       "card.search",
       {{"query", "bug"}},
       "GET",
       {"/1/search?query=bug&modelTypes=cards&cards_limit=20"},
       {{"authorization",
         R"(OAuth oauth_consumer_key=")" + kKey + R"(", oauth_token="trello-token-1")"}},
       {},
       {{"/1/search",
         R"({"cards":[)" + item(R"("name":"Fix login","url":"https://tr.test/c1")") + "]}"}},
       {"Fix login"},
       {"https://tr.test/c1"}},
  };
}

TEST_F(LettersNpwChannelTest, LetterTActionsRunAgainstTheConnectionsBaseUrl) {
  start_desktop();
  for (const std::string provider :
       {"tally", "telnyx", "todoist", "toggl_track", "twochat", "typeform"}) {
    connect_key(provider);
  }
  connect_key("twilio",
              {{"credentialValues", bj::object{{"apiKey", kKey}, {"apiSecret", "tw-secret-1"}}},
               {"connectionConfigValues", bj::object{{"accountSid", "AC123"}}}});
  connect_key("trello",
              {{"credentialValues", bj::object{{"apiKey", kKey}, {"apiToken", "trello-token-1"}}}});
  const std::vector<ActionCase> cases = letter_t_cases();
  for (const ActionCase& c : cases) grant(c.provider, c.action);
  grant("typeform", "response.read");
  int n = 0;
  for (const ActionCase& c : cases) run(c, "t-" + std::to_string(++n));
  // A missing input stops the action before any request.
  const std::size_t before = fake_.requests().size();
  const std::string text = refused("connection_execute_capability",
                                   execute("typeform", "response.read", {}, "t-missing"));
  EXPECT_NE(text.find("Missing required field formId."), std::string::npos) << text;
  EXPECT_EQ(fake_.requests().size(), before);
  // Tavily through the web search runtime: one POST with the query, its results projected.
  connect_key("tavily");
  grant("tavily", "web.search");
  fake_.script("/search", {200, "application/json",
                           R"({"results":[{"url":"https://tv.test/a","title":"Nuvra",)"
                           R"("content":"c","rawPayload":")" +
                               kRaw + R"("}]})"});
  const bj::value found = ok("connection_execute_capability",
                             execute("tavily", "web.search", {{"query", "nuvra"}}, "t-tavily"));
  ASSERT_TRUE(found.is_object()) << bj::serialize(found);
  // The web search capability's own status and output.
  EXPECT_EQ(found.at("status"), "ready") << bj::serialize(found);
  EXPECT_EQ(found.at("outputJson").at("results").at(0).at("url"), "https://tv.test/a");
  EXPECT_EQ(found.at("outputJson").at("provider"), "tavily");
  const auto searched = fake_.requests_to("/search");
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0].method, "POST");
  EXPECT_EQ(searched[0].header("authorization"), "Bearer " + kKey);
  EXPECT_EQ(bj::parse(searched[0].body).at("query"), "nuvra") << searched[0].body;
  EXPECT_EQ(bj::serialize(found).find(kKey), std::string::npos);
  kill_and_restart();
  run(cases[4], "t-after-restart");
}

TEST_F(LettersNpwChannelTest, OAuthActionsRunOnTheirTokensAndARefreshedOne) {
  start_desktop();
  for (const std::string provider : {"wakatime", "pinterest", "pipedrive", "webflow"}) {
    connect_oauth(provider);
  }
  grant("wakatime", "project.list");
  grant("pinterest", "boards.list");
  grant("pipedrive", "crm.record.search");
  grant("webflow", "site.list");
  const ActionCase pipedrive{
      "pipedrive",
      "crm.record.search",
      {{"query", "acme co"}},
      "GET",
      {"/api/v1/itemSearch?term=acme+co&item_types=person%2Corganization%2Cdeal"},
      {{"authorization", "Bearer pipedrive-access-1"}},
      {"accept"},
      {{"/api/v1/itemSearch",
        R"({"data":{"items":[{"item":{"name":"Acme","type":"organization","id":"7"}}]}})"}},
      {"Acme"},
      {"7"}};
  run(pipedrive, "pd-1");
  const ActionCase webflow{
      "webflow",
      "site.list",
      {},
      "GET",
      {"/v2/sites"},
      {{"authorization", "Bearer webflow-access-1"}, {"accept", "application/json"}},
      {},
      {{"/v2/sites", R"({"sites":[{"displayName":"Shop","shortName":"shop",)"
                     R"("customDomains":[{"url":"https://shop.test"}]}]})"}},
      {"Shop"},
      {"https://shop.test"}};
  run(webflow, "wf-1");
  const ActionCase pinterest{
      "pinterest",
      "boards.list",
      {},
      "GET",
      {"/v5/boards?page_size=20"},
      {{"authorization", "Bearer pinterest-access-1"}, {"cache-control", "no-store"}},
      {},
      {{"/v5/boards", R"({"items":[{"id":"11","name":"Ideas"}]})"}},
      {"Ideas"},
      {}};
  run(pinterest, "pin-1");
  // Outside the material browser its browsing is refused, and nothing is sent.
  const std::size_t before = fake_.requests().size();
  EXPECT_EQ(
      refused("connection_execute_capability", execute("pinterest", "boards.list", {}, "pin-2")),
      "[connection_transient_preview_only] Open this source in the material browser.");
  EXPECT_EQ(fake_.requests().size(), before);

  // WakaTime on its first token, then on the one the broker issues at the refresh.
  ActionCase wakatime{
      "wakatime",
      "project.list",
      {},
      "GET",
      {"/api/v1/users/current/projects"},
      {{"authorization", "Bearer wakatime-access-1"}, {"accept", "application/json"}},
      {},
      {{"/api/v1/users/current/projects",
        R"({"data":[{"name":"nuvra","last_heartbeat_at":"2026-12-01T10:00:00Z"}]})"}},
      {"nuvra"},
      {}};
  run(wakatime, "wk-1");
  // The broker answers the refresh with a new access token: the next request carries it.
  fake_.script(
      "/api/oauth/wakatime/refresh",
      {200, "application/json", R"({"accessToken":"wakatime-access-2","expiresIn":3600})"});
  const bj::value refreshed =
      ok("connection_auth_refresh", bj::object{{"instanceId", "app:wakatime"}});
  EXPECT_EQ(refreshed.at("generation"), 2) << bj::serialize(refreshed);
  const auto asked = fake_.requests_to("/api/oauth/wakatime/refresh");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].body.find("wakatime-refresh-1"), std::string::npos) << asked[0].body;
  const std::string fresh = "wakatime-access-2";
  wakatime.headers[0].second = "Bearer " + fresh;
  run(wakatime, "wk-2");
  kill_and_restart();
  run(wakatime, "wk-3");
  // No token reaches what the connection lists.
  const std::string listed = bj::serialize(ok("connection_list_instances", bj::object()));
  for (const std::string token : {"wakatime-access-1", "wakatime-access-2", "wakatime-refresh-1",
                                  "pinterest-access-1", "pipedrive-access-1"}) {
    EXPECT_EQ(listed.find(token), std::string::npos) << token;
  }

  // A configuration document that cannot be read may name another broker or switch it off:
  // the refresh token goes nowhere until it reads again, and then the refresh goes through.
  const std::filesystem::path config =
      data_dir() / "state" / "runtime" / "nuvra-runtime-config.json";
  testing::write_file(config, "{ broken");
  std::string error;
  EXPECT_FALSE(
      answered("connection_auth_refresh", bj::object{{"instanceId", "app:wakatime"}}, error));
  EXPECT_EQ(error, "provider_oauth_refresh_failed");
  EXPECT_EQ(fake_.requests_to("/api/oauth/wakatime/refresh").size(), 1u);
  std::filesystem::remove(config);
  fake_.script(
      "/api/oauth/wakatime/refresh",
      {200, "application/json", R"({"accessToken":"wakatime-access-3","expiresIn":3600})"});
  const auto again =
      answered("connection_auth_refresh", bj::object{{"instanceId", "app:wakatime"}}, error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->at("generation"), 3) << bj::serialize(*again);
  EXPECT_EQ(fake_.requests_to("/api/oauth/wakatime/refresh").size(), 2u);

  // A proxy setting no HTTP client takes refuses the refresh before it is opened: nothing is
  // sent and the connection keeps its state.
  testing::write_file(data_dir() / "state" / "install-settings.json",
                      R"({"proxy":"ftp://proxy.invalid:21"})");
  EXPECT_EQ(refused("connection_auth_refresh", bj::object{{"instanceId", "app:wakatime"}}),
            "connection refresh HTTP client unavailable");
  EXPECT_EQ(fake_.requests_to("/api/oauth/wakatime/refresh").size(), 2u);
  const bj::value overview = ok("connection_auth_overview", bj::object{});
  for (const bj::value& c : overview.at("connections").as_array()) {
    if (c.at("instanceId") != "app:wakatime") continue;
    EXPECT_EQ(c.at("lifecycleState"), "connected") << bj::serialize(c);
    EXPECT_EQ(c.at("lastError"), nullptr) << bj::serialize(c);
  }
}

TEST_F(LettersNpwChannelTest, RefusalsSendNothing) {
  start_desktop();
  // WordPress's Basic pair goes to its own site only, and only over https or to this machine.
  const auto wordpress = [](bj::value base) {
    bj::object input{{"instanceId", "app:wordpress"},
                     {"credentialValues",
                      bj::object{{"username", "alice"}, {"applicationPassword", "wp-app-pass-1"}}}};
    if (!base.is_null()) input["baseUrl"] = base;
    return bj::object{{"input", input}};
  };
  // Without a base URL it connects, and its action then refuses to run, sending nothing.
  ok("connection_connect_api_key", wordpress(nullptr));
  grant("wordpress", "post.list");
  const std::string unaddressed =
      refused("connection_execute_capability", execute("wordpress", "post.list", {}, "wp-none"));
  EXPECT_NE(unaddressed.find("[provider_base_url_missing]"), std::string::npos) << unaddressed;
  for (const std::string base :
       {"http://blog.example.com", "http://127.0.0.1.evil.test", "ftp://127.0.0.1",
        "http://localhost.evil.test:8080", "http://user@127.0.0.1", "http://127.0.0.1.2",
        "http://[::2]", "https://", "blog.example.com"}) {
    const std::string text = refused("connection_connect_api_key", wordpress(bj::string(base)));
    EXPECT_TRUE(text.starts_with("[connection_config_invalid] Connection base URL must use https"))
        << base << ": " << text;
  }
  ok("connection_connect_api_key", wordpress(bj::string("https://blog.example.com")));
  ok("connection_connect_api_key", wordpress(bj::string("http://localhost:8080")));
  ok("connection_connect_api_key", wordpress(bj::string(fake_.origin())));

  connect_key("new_relic");
  connect_key("posthog");
  grant("new_relic", "issue.search");
  grant("posthog", "insight.list");
  struct Refusal {
    std::string provider;
    std::string action;
    bj::object input;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {"new_relic", "issue.search", {}, "Missing required field query."},
      {"new_relic", "issue.search", {{"query", "   "}}, "Missing required field query."},
      {"posthog", "insight.list", {}, "Missing required field projectId."},
  };
  int n = 0;
  for (const Refusal& r : refusals) {
    const std::string text =
        refused("connection_execute_capability",
                execute(r.provider, r.action, r.input, "no-" + std::to_string(++n)));
    EXPECT_NE(text.find(r.text), std::string::npos) << r.action << ": " << text;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace nuvra
