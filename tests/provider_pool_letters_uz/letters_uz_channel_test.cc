// The letter u to z providers from outside: head-less nuvra_desktop on its test channel, one
// loopback fake that records each request and answers canned documents (the connection's stored
// base URL wins over the provider's host), and the same fake standing in for the OAuth broker of
// Xero and Zoom and for Google's sign-in.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/provider_pool_channel.h"
#include "testing/test_ports.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Scripted on the fake under `path` without a query string, although the recorded target that it
// answers may carry one: `/v10/projects` answers `/v10/projects?limit=20`. Entries that repeat a
// path are consumed in order, so a 401 followed by a 200 plays a refused call and its repeat.
struct Reply {
  std::string path;
  std::string body;
  int status = 200;
};

// Filled by position in the tests, so the order of these fields matters. A case holds no state of
// its own, which lets a test run the same one again after a restart.
struct ActionCase {
  std::string instance;  // the connection the action runs on
  std::string action;
  bj::object input;
  // run_case reads the last recorded request, so a case needs at least one entry here. A call that
  // is repeated after a 401 is listed twice.
  Texts targets;    // every request's path and query, in order
  Headers headers;  // on the last request
  std::vector<Reply> replies;
  // Compared as a whole with the titles taken from the result, so order counts and an extra or
  // missing item fails the case.
  Texts titles;
};

// A marker that item() plants in each canned record and run_case looks for in the serialized
// result. Finding it means provider fields were passed through unmapped, so the text must not
// occur in an expected title or another mapped value.
const std::string kRaw = "raw-provider-field-7";

// Letters u, v, x, y and z: letter w (and whatever follows it in other folders) is not these.
bool of_these_letters(std::string_view id) {
  // The empty test has to come first, because front() on an empty view is undefined. The match is
  // on lower-case letters: "xero" passes, "webflow" and "" do not.
  return !id.empty() && std::string_view("uvxyz").find(id.front()) != std::string_view::npos;
}

// Builds one provider record as JSON text. `members` must be non-empty and come without braces,
// because a comma follows it: `"name":"site"` becomes
// `{"name":"site","rawPayload":"raw-provider-field-7"}`.
std::string item(const std::string& members) {
  return "{" + members + R"(,"rawPayload":")" + kRaw + R"("})";
}

class LettersUzChannelTest : public testing::ProviderPoolChannelTest {
 protected:
  LettersUzChannelTest() : ProviderPoolChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The tests call start_desktop() in their bodies, after this has run, so the program starts with
  // these variables in place. Setting them later would not reach a process that is already
  // running.
  void SetUp() override {
    ProviderPoolChannelTest::SetUp();
    env_.set("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS", "xero,zoom");
    env_.set("NUVRA_XERO_OAUTH_BROKER_BASE_URL", fake_.origin() + "/api/oauth/xero");
    env_.set("NUVRA_ZOOM_OAUTH_BROKER_BASE_URL", fake_.origin() + "/api/oauth/zoom");
    // The YouTube test signs in with this same id and secret, so the two places have to change
    // together.
    fake_.add_client("gcid", "gsecret-5521");
    env_.set("NUVRA_ENDPOINT_GOOGLE_ACCOUNTS", fake_.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", fake_.origin() + "/token");
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", fake_.origin());
    // Chosen at run time, so the sign-in callback does not depend on one fixed port being free on
    // the machine.
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_GOOGLE", std::to_string(testing::free_loopback_port()));
  }
  // The pool's definitions of letters u to z (the built-in Vercel record is not the pool's).
  bj::array definitions_uz() {
    // Keeps the order of the program's own answer, so comparing two of these arrays also compares
    // the order of the listing.
    bj::array out;
    const bj::value all = ok("connector_list_definitions", bj::object());
    for (const bj::value& d : all.as_array()) {
      const std::string id(d.at("id").as_string());
      // The letter test alone would let "vercel" in; its source kind is "provider-api", so the
      // first condition is what drops it.
      if (d.at("sourceKind") == "provider_pool" && of_these_letters(id)) out.push_back(d);
    }
    return out;
  }
  // Stores the fake's origin as the connection's base URL together with the key. Without it the
  // action would head for the provider's own host and the fake would record nothing.
  void connect_key(const std::string& instance, const std::string& key) {
    ok("connection_connect_api_key",
       bj::object{
           {"input",
            bj::object{{"instanceId", instance}, {"apiKey", key}, {"baseUrl", fake_.origin()}}}});
  }
  // Signs in through the broker; the grant names the fake as the connection's base URL.
  void connect_oauth(const std::string& provider, const std::string& access) {
    // The token is granted for an hour, so the refreshes in these tests are set off by a 401 or an
    // explicit request and not by expiry.
    connect_through_broker(provider, bj::object{{"accessToken", access},
                                                {"refreshToken", "r-" + access},
                                                {"expiresIn", 3600},
                                                {"accountLabel", "Work Account"},
                                                {"baseUrl", fake_.origin()}});
  }
  // What reached the provider: the sign-in, token and profile calls left out.
  std::vector<testing::OAuthRecordedRequest> provider_requests() const {
    // Picks requests by the start of their path: `/v` covers Zeplin's `/v1`, Zoom's `/v2` and
    // Vercel's `/v10`. `/api.xro` is spelled out because a plain `/api` would also take in the
    // broker's `/api/oauth/...` calls. A provider with another kind of path needs its prefix added
    // here, or run_case will count none of its requests.
    std::vector<testing::OAuthRecordedRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.target.starts_with("/v") || r.target.starts_with("/api.xro") ||
          r.target.starts_with("/youtube")) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }
  // Scripts the replies, executes the action, then checks the requests the fake saw and the
  // result. The connection and the grant must exist beforehand. An ASSERT here leaves this helper
  // and not the calling test, so later steps of the test still run after a failed case.
  void run_case(const ActionCase& c, const std::string& key) {
    SCOPED_TRACE(c.instance + "/" + c.action);
    // Requests recorded earlier in the same test stay in the fake's list. The count taken here is
    // the offset at which this run's requests begin.
    const std::size_t before = provider_requests().size();
    for (const Reply& r : c.replies) fake_.script(r.path, {r.status, "application/json", r.body});
    const bj::value result =
        ok("connection_execute_capability", execute_on(c.instance, c.action, c.input, key));
    ASSERT_TRUE(result.is_object()) << bj::serialize(result);
    EXPECT_EQ(result.at("status"), "completed") << bj::serialize(result);
    const auto all = provider_requests();
    // Must stop the helper on a mismatch, since the loop below indexes `all` by the number of
    // expected targets.
    ASSERT_EQ(all.size() - before, c.targets.size());
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      EXPECT_EQ(all[before + i].method, "GET");
      EXPECT_EQ(all[before + i].target, c.targets[i]);
    }
    // After a refused token the last request is the repeated one, so the header check covers the
    // refreshed token. What the first request carried has to be checked by the test itself.
    const testing::OAuthRecordedRequest& last = all.back();
    for (const auto& [name, value] : c.headers) EXPECT_EQ(last.header(name), value) << name;
    EXPECT_EQ(last.body, "");
    EXPECT_EQ(titles_of(result), c.titles);
    const std::string text = bj::serialize(result);
    EXPECT_EQ(text.find(kRaw), std::string::npos) << text;
  }
  // Expects the action to fail with `expected` somewhere in the refusal, which may be a message or
  // just the action's id. The unchanged count shows that no provider path was called; broker and
  // token calls are filtered out of it and would go unnoticed.
  void refused_without_request(const std::string& instance, const std::string& action,
                               bj::object input, const std::string& expected) {
    SCOPED_TRACE(instance + "/" + action);
    const std::size_t before = provider_requests().size();
    const std::string text =
        refused("connection_execute_capability",
                execute_on(instance, action, std::move(input), "no-" + action));
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(provider_requests().size(), before);
  }
};

TEST_F(LettersUzChannelTest, DefinitionsConnectionsAndHandlesSurviveAKill) {
  start_desktop();
  const bj::array pool = definitions_uz();
  Texts ids;
  for (const bj::value& d : pool) ids.emplace_back(d.at("id").as_string());
  // An exact list in the program's order, so adding or removing a pool provider with one of these
  // letters means editing it.
  EXPECT_EQ(ids, (Texts{"unione", "unipile", "verified_email", "veriphone", "vestaboard", "vitally",
                        "xero", "youtube", "zendesk", "zeplin", "zerobounce", "zoom"}));
  const bj::value youtube = ok("connector_get_definition", bj::object{{"connectorId", "youtube"}});
  EXPECT_EQ(youtube.at("status"), "available");
  EXPECT_EQ(youtube.at("capabilities").at(0).at("routeCandidate"), true);
  EXPECT_EQ(youtube.at("metadataJson").at("connectionOwnerId"), "google");
  const bj::value zoom = ok("connector_get_definition", bj::object{{"connectorId", "zoom"}});
  EXPECT_EQ(zoom.at("authType"), "oauth");
  // The 12 characters are exactly `{"aliases":[`, so this checks that `aliases` is the first key
  // of the metadata and holds an array. Value equality could not show this, because Boost.JSON
  // ignores key order when it compares objects.
  EXPECT_EQ(bj::serialize(zoom.at("metadataJson")).substr(0, 12), R"({"aliases":[)");
  const bj::value zendesk = ok("connector_get_definition", bj::object{{"connectorId", "zendesk"}});
  EXPECT_EQ(zendesk.at("capabilities").as_array().size(), 2u);
  // The one Vercel record is the built-in adapter's.
  const bj::value vercel = ok("connector_get_definition", bj::object{{"connectorId", "vercel"}});
  EXPECT_EQ(vercel.at("sourceKind"), "provider-api");

  std::set<std::string> apps;
  // Counted apart from the set, because a set would hide a second `app:vercel` record.
  int vercels = 0;
  const bj::value instances = ok("connection_list_instances", bj::object());
  for (const bj::value& i : instances.as_array()) {
    const std::string id(i.at("id").as_string());
    // The prefix test guards the substr(4) that follows it, which throws on an id shorter than
    // four characters. An id of just "app:" leaves an empty view, which of_these_letters turns
    // down.
    if (i.at("sourceKind") == "provider_pool" && id.starts_with("app:") &&
        of_these_letters(std::string_view(id).substr(4))) {
      apps.insert(id);
    }
    if (id == "app:vercel") {
      ++vercels;
      EXPECT_EQ(i.at("sourceKind"), "provider-api");
      const bj::array& caps = i.at("capabilityIds").as_array();
      // Asks that the pool's action be among the capabilities of the built-in connection, and
      // leaves room for others beside it.
      EXPECT_NE(std::find(caps.begin(), caps.end(), bj::value("project.list")), caps.end())
          << bj::serialize(i);
    }
  }
  // Three connections against twelve definitions: having a definition does not by itself give a
  // provider an `app:` instance.
  EXPECT_EQ(apps, (std::set<std::string>{"app:xero", "app:zeplin", "app:zoom"}));
  EXPECT_EQ(vercels, 1);
  const bj::value handles =
      ok("connection_list_resources",
         bj::object{{"query", bj::object{{"status", "not-configured"}, {"limit", 500}}}});
  std::set<std::string> pool_handles;
  for (const bj::value& h : handles.as_array()) {
    const std::string id(h.at("id").as_string());
    if (id.starts_with("provider-pool:") &&
        of_these_letters(std::string_view(id).substr(std::string_view("provider-pool:").size()))) {
      // Joins the handle and its connection into one string, so a single set comparison checks the
      // pairing too. Vercel's handle belongs to the pool yet hangs on the built-in `app:vercel`.
      pool_handles.insert(id + " " + std::string(h.at("instanceId").as_string()));
    }
  }
  EXPECT_EQ(pool_handles, (std::set<std::string>{"provider-pool:vercel:project app:vercel",
                                                 "provider-pool:xero:invoice app:xero",
                                                 "provider-pool:zeplin:design_project app:zeplin",
                                                 "provider-pool:zoom:meeting app:zoom"}))
      << bj::serialize(handles);

  kill_and_restart();
  // Compares the full definitions and not just their ids, so a field lost or changed by the kill
  // and restart shows up here.
  EXPECT_EQ(definitions_uz(), pool);
}

// Grants and connects nothing first: the mappings have to be available before a provider is signed
// in.
TEST_F(LettersUzChannelTest, ThePickerAnswersTheListingsMappings) {
  start_desktop();
  const bj::value zoom = ok("connection_pick_resources",
                            bj::object{{"input", bj::object{{"instanceId", "app:zoom"}}}});
  const bj::array& mappings = zoom.at("permissionScopeMappings").as_array();
  // An ASSERT, because both entries are indexed below.
  ASSERT_EQ(mappings.size(), 2u) << bj::serialize(zoom);
  // Compares the whole mapping, so a field added to it fails here as well. The order of the keys
  // in the literal does not matter, but the order inside its arrays does.
  EXPECT_EQ(mappings[0],
            bj::parse(R"({"connectorId":"zoom","resourceKind":"meeting",)"
                      R"("capabilityId":"meeting.list","capabilityTitle":"List Zoom meetings",)"
                      R"("grantScopeKinds":["organization","project","role"],)"
                      R"("providerOauthScopes":["meeting:read:list_meetings"],)"
                      R"("identityRequired":"oauth2","riskLevel":"low",)"
                      R"("writeOperation":false,"approvalRequired":false})"));
  EXPECT_EQ(mappings[1].at("capabilityId"), "recording.list");
  // With `kind` given, the answer narrows to the mappings of that resource kind, here a single
  // one.
  const bj::value xero =
      ok("connection_pick_resources",
         bj::object{{"input", bj::object{{"instanceId", "app:xero"}, {"kind", "bill"}}}});
  const bj::array& x = xero.at("permissionScopeMappings").as_array();
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].at("resourceKind"), "bill");
  EXPECT_EQ(x[0].at("providerOauthScopes"),
            (bj::array{"offline_access", "accounting.transactions.read"}));
  const bj::value zeplin = ok("connection_pick_resources",
                              bj::object{{"input", bj::object{{"instanceId", "app:zeplin"}}}});
  // Zeplin connects with a key, so its mapping asks for "api_key" where Zoom's asks for "oauth2".
  EXPECT_EQ(zeplin.at("permissionScopeMappings").at(0).at("identityRequired"), "api_key");
  // The built-in Vercel connection answers with the pool's project list mapping.
  const bj::value vercel = ok("connection_pick_resources",
                              bj::object{{"input", bj::object{{"instanceId", "app:vercel"}}}});
  const bj::array& v = vercel.at("permissionScopeMappings").as_array();
  ASSERT_EQ(v.size(), 1u) << bj::serialize(vercel);
  EXPECT_EQ(v[0].at("capabilityId"), "project.list");
  EXPECT_EQ(v[0].at("resourceKind"), "project");
  EXPECT_EQ(v[0].at("providerOauthScopes"), (bj::array{"read"}));
}

TEST_F(LettersUzChannelTest, ZeplinAndVercelRunOnTheirKeys) {
  start_desktop();
  connect_key("app:zeplin", "key-zeplin");
  connect_key("app:vercel", "key-vercel");
  grant_on("app:zeplin", "project.list");
  grant_on("app:vercel", "project.list");
  // Named because it runs a second time after the restart. run_case scripts its replies afresh
  // each time.
  const ActionCase zeplin{
      "app:zeplin",
      "project.list",
      {},
      {"/v1/users/me/projects?limit=20"},
      {{"authorization", "Bearer key-zeplin"}, {"accept", "application/json"}},
      {{"/v1/users/me/projects", "[" + item(R"("name":"Checkout","status":"active")") + "," +
                                     item(R"("name":"Onboarding","status":"archived")") + "]"}},
      {"Checkout", "Onboarding"}};
  run_case(zeplin, "zeplin-1");
  run_case({"app:vercel",
            "project.list",
            {},
            {"/v10/projects?limit=20"},
            {{"authorization", "Bearer key-vercel"}, {"accept", "application/json"}},
            {{"/v10/projects",
              R"({"projects":[)" + item(R"("name":"site","framework":"nextjs")") + "]}"}},
            {"site"}},
           "vercel-1");
  // The pool's Vercel project list has no connection of its own to run on.
  refused_without_request("app:vercel:pool", "project.list", {}, "project.list");

  // Nothing is connected or granted again after this, so the next run passes only if both the
  // stored key and the grant outlived the kill.
  kill_and_restart();
  run_case(zeplin, "zeplin-after-restart");
}

TEST_F(LettersUzChannelTest, XeroAndZoomRunAfterTheirOAuthConnect) {
  start_desktop();
  connect_oauth("xero", "xero-access-1");
  connect_oauth("zoom", "zoom-access-1");
  grant_on("app:xero", "invoice.list");
  grant_on("app:zoom", "meeting.list");
  grant_on("app:zoom", "recording.list");

  // Xero's first answer refuses the token; the connection is refreshed and the call repeated.
  fake_.script("/api/oauth/xero/refresh",
               {200, "application/json",
                R"({"code":0,"data":{"accessToken":"xero-access-2","expiresIn":3600}})"});
  // Two targets for one action: the refused call and its repeat. The refresh between them goes to
  // `/api/oauth/xero/refresh`, which provider_requests leaves out. Its answer carries no base URL,
  // so the repeat reaches the fake only if the stored one is kept.
  run_case(
      {"app:xero",
       "invoice.list",
       {},
       {"/api.xro/2.0/Invoices", "/api.xro/2.0/Invoices"},
       {{"authorization", "Bearer xero-access-2"}, {"accept", "application/json"}},
       {{"/api.xro/2.0/Invoices", R"({"Status":"Unauthorized"})", 401},
        {"/api.xro/2.0/Invoices",
         R"({"Invoices":[)" +
             item(R"("InvoiceNumber":"INV-7","Status":"PAID","InvoiceID":"https://x/i7")") + "]}"}},
       {"INV-7"}},
      "xero-1");
  // run_case looked at the last request alone; this shows that the first went out with the token
  // from the sign-in.
  EXPECT_EQ(fake_.requests_to("/api.xro/2.0/Invoices")[0].header("authorization"),
            "Bearer xero-access-1");
  // One refusal must lead to one refresh, not to a series of them.
  EXPECT_EQ(fake_.requests_to("/api/oauth/xero/refresh").size(), 1u);

  // Zoom's meetings over two pages: the second asks with the first's cursor, and ends the run.
  fake_.script("/api/oauth/zoom/refresh",
               {200, "application/json",
                R"({"code":0,"data":{"accessToken":"zoom-access-2","expiresIn":3600}})"});
  // Three requests for two pages: the first is answered 401, the second repeats it with the new
  // token and receives `pg2`, and the third passes that on as `next_page_token`. The empty cursor
  // in the last answer ends the paging, and the titles of both pages come back as one list.
  run_case({"app:zoom",
            "meeting.list",
            {},
            {"/v2/users/me/meetings?type=scheduled&page_size=30",
             "/v2/users/me/meetings?type=scheduled&page_size=30",
             "/v2/users/me/meetings?type=scheduled&page_size=30&next_page_token=pg2"},
            {{"authorization", "Bearer zoom-access-2"}},
            {{"/v2/users/me/meetings", R"({"code":124})", 401},
             {"/v2/users/me/meetings",
              R"({"next_page_token":"pg2","meetings":[)" +
                  item(R"("topic":"Standup","start_time":"2026-01-05T09:00:00Z","id":1)") + "]}"},
             {"/v2/users/me/meetings",
              R"({"next_page_token":"","meetings":[)" +
                  item(R"("topic":"Review","start_time":"2026-01-06T09:00:00Z","id":2)") + "]}"}},
            {"Standup", "Review"}},
           "zoom-1");
  EXPECT_EQ(fake_.requests_to("/v2/users/me/meetings")[0].header("authorization"),
            "Bearer zoom-access-1");
  EXPECT_TRUE(fake_.requests_to("/v2/users/me/meetings")[1].header("accept").empty() ||
              fake_.requests_to("/v2/users/me/meetings")[1].header("accept") == "*/*");

  // The inputs `fromDate` and `toDate` travel as the query parameters `from` and `to`. There is no
  // 401 among the replies, so the token refreshed by the meetings run has to be in use already.
  const ActionCase recordings{
      "app:zoom",
      "recording.list",
      {{"fromDate", "2026-01-01"}, {"toDate", "2026-01-31"}},
      {"/v2/users/me/recordings?from=2026-01-01&to=2026-01-31&page_size=30"},
      {{"authorization", "Bearer zoom-access-2"}},
      {{"/v2/users/me/recordings",
        R"({"meetings":[)" + item(R"("topic":"All hands","start_time":"2026-01-09","uuid":"u1")") +
            "]}"}},
      {"All hands"}};
  run_case(recordings, "zoom-2");

  // A missing or blank date is refused before anything is sent.
  refused_without_request("app:zoom", "recording.list", {{"fromDate", "2026-01-01"}},
                          "Missing required field");
  refused_without_request("app:zoom", "recording.list",
                          {{"fromDate", "2026-01-01"}, {"toDate", "  "}}, "Missing required field");
  // Neither the tokens from the sign-in nor the refreshed ones may appear anywhere in the listing
  // of connections.
  const std::string text = bj::serialize(ok("connection_list_instances", bj::object()));
  for (const char* token : {"xero-access-1", "xero-access-2", "zoom-access-1", "zoom-access-2"}) {
    EXPECT_EQ(text.find(token), std::string::npos) << token;
  }

  // The case run after this expects `zoom-access-2`, so it is the refreshed token that must have
  // been stored, not the one from the sign-in.
  kill_and_restart();
  run_case(recordings, "zoom-after-restart");
}

// A broker that refuses the refresh with an error page: the refusal names the status and the
// page whole, however long it is, and the action sends nothing more.
TEST_F(LettersUzChannelTest, ABrokerRefusalOfTheRefreshShowsItsWholeBody) {
  start_desktop();
  connect_oauth("xero", "xero-access-1");
  grant_on("app:xero", "invoice.list");
  // The phrase has 29 characters, so the loop stops after 14 rounds with 406, long enough to show
  // up a cut at a shorter length.
  std::string page;
  while (page.size() < 400) page += "upstream gateway is resting; ";
  // The spaces in front and the line break behind are there to be trimmed: the check below wants
  // the text to start directly after "HTTP 502: ".
  fake_.script("/api/oauth/xero/refresh", {502, "text/plain", "  " + page + "\n"});
  fake_.script("/api.xro/2.0/Invoices", {401, "application/json", R"({"Status":"Unauthorized"})"});
  std::string error;
  // The failure may arrive as a result or as a channel error, and the check accepts either by
  // searching whichever came back.
  const auto answer = answered("connection_execute_capability",
                               execute_on("app:xero", "invoice.list", {}, "xero-502"), error);
  const std::string text = answer ? bj::serialize(*answer) : error;
  // Drops the single space that ends the last phrase, leaving 405 characters that must appear
  // without a gap.
  const std::string trimmed = page.substr(0, page.size() - 1);
  EXPECT_NE(text.find("OAuth broker returned HTTP 502: " + trimmed), std::string::npos) << text;
  // One call to each side: the failed refresh is not tried again, and the invoice request is not
  // repeated with the old token.
  EXPECT_EQ(fake_.requests_to("/api/oauth/xero/refresh").size(), 1u);
  EXPECT_EQ(fake_.requests_to("/api.xro/2.0/Invoices").size(), 1u);
}

// A configuration that cannot be read may name another broker: the refresh fails with the
// reading's error and the refresh token goes nowhere.
TEST_F(LettersUzChannelTest, AnUnreadableConfigurationFailsTheBrokerRefreshBeforeItIsSent) {
  start_desktop();
  connect_oauth("xero", "xero-access-1");
  // A refresh that would succeed is scripted on purpose, so the failure below can come only from
  // the configuration and not from the fake's answer.
  fake_.script("/api/oauth/xero/refresh",
               {200, "application/json",
                R"({"code":0,"data":{"accessToken":"xero-access-2","expiresIn":3600}})"});
  // Cuts the JSON off after a key while the program is running. The connection was made before
  // this, so the refresh has a token it could send.
  testing::write_file(data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
                      R"({"appConnections": )");
  std::string error;
  const auto answer =
      answered("connection_auth_refresh", bj::object{{"instanceId", "app:xero"}}, error);
  EXPECT_FALSE(answer) << bj::serialize(answer ? *answer : bj::value());
  EXPECT_EQ(error, "provider_oauth_refresh_failed");
  // The error alone would not show when the refresh stopped; the empty list shows that the broker
  // was never called.
  EXPECT_TRUE(fake_.requests_to("/api/oauth/xero/refresh").empty());
}

// With the user's own OAuth client the sign-in starts at the manifest's authorization endpoint,
// with the declared scopes and a PKCE challenge; a missing client secret is refused first.
TEST_F(LettersUzChannelTest, TheOwnClientSignInStartsFromTheManifest) {
  start_desktop();
  struct Start {
    std::string provider;
    std::string prefix;
    std::string scope;
  };
  // The prefix ends in `&`, which pins the client id to its exact value and to the first place in
  // the query. Scopes are form-encoded, with `%3A` for a colon and `+` for a space, and stand in
  // alphabetical order: Xero's `offline_access` comes second here although the picker's mapping
  // lists it first.
  const Start starts[] = {
      {"zoom", "https://zoom.us/oauth/authorize?client_id=own-client&",
       "scope=cloud_recording%3Aread%3Alist_user_recordings+meeting%3Aread%3Alist_meetings"},
      {"xero", "https://login.xero.com/identity/connect/authorize?client_id=own-client&",
       "scope=accounting.transactions.read+offline_access"},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.provider);
    // Tried before the complete request on the same connection, so the refusal must also leave
    // nothing behind that blocks the next start.
    const std::string missing = refused(
        "connection_start_oauth",
        bj::object{{"input",
                    bj::object{{"instanceId", "app:" + s.provider}, {"clientId", "own-client"}}}});
    EXPECT_NE(missing.find("provider_oauth_app_credentials_missing"), std::string::npos) << missing;
    const bj::value started =
        ok("connection_start_oauth",
           bj::object{{"input", bj::object{{"instanceId", "app:" + s.provider},
                                           {"clientId", "own-client"},
                                           {"clientSecret", "own-secret"}}}});
    ASSERT_TRUE(started.is_object()) << bj::serialize(started);
    // The address is only inspected and not opened, so the test does not contact the provider's
    // real sign-in page.
    const std::string url(started.at("browserUrl").as_string());
    EXPECT_TRUE(url.starts_with(s.prefix)) << url;
    EXPECT_NE(url.find(s.scope), std::string::npos) << url;
    EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos) << url;
    // The secret must stay out of an address that is handed to a browser.
    EXPECT_EQ(url.find("own-secret"), std::string::npos) << url;
  }
}

TEST_F(LettersUzChannelTest, YouTubeRunsOnTheGoogleConnection) {
  start_desktop();
  // Signs in on Gmail's connection, while the search below runs on Google Drive's: one Google
  // sign-in serves both.
  const bj::value started = ok("connection_start_oauth",
                               bj::object{{"input", bj::object{{"instanceId", "app:gmail"},
                                                               {"clientId", "gcid"},
                                                               {"clientSecret", "gsecret-5521"}}}});
  ASSERT_TRUE(started.is_object()) << bj::serialize(started);
  // Plays the browser: it follows the sign-in address through the fake and returns what the
  // program's callback answered. Without that 200 there is no token to run on, so the test stops
  // here.
  const std::string page =
      fake_.follow(std::string(started.at("browserUrl").as_string())).callback_response;
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  ASSERT_FALSE(fake_.issued_tokens().empty());
  // The token is made during the sign-in, so the case below has to be built after it to know which
  // authorization header to expect. The check above keeps front() off an empty list.
  const std::string access = fake_.issued_tokens().front();
  grant_on("app:google-drive", "youtube.video.search");
  const ActionCase search{
      "app:google-drive",
      "youtube.video.search",
      {{"query", "cello suites"}},
      {"/youtube/v3/search?q=cello+suites"},
      {{"authorization", "Bearer " + access}, {"accept", "application/json"}},
      {{"/youtube/v3/search",
        R"({"items":[)" +
            item(
                R"("snippet":{"title":"Bach No. 1","description":"Prelude"},"id":{"videoId":"v1"})") +
            "]}"}},
      {"Bach No. 1"}};
  // The free-text query is form-encoded on the way out: "cello suites" becomes `q=cello+suites`.
  run_case(search, "yt-1");
  refused_without_request("app:google-drive", "youtube.video.search", {{"query", " "}},
                          "Missing required field");
  // YouTube has no connection of its own.
  refused_without_request("app:youtube", "youtube.video.search", {{"query", "x"}},
                          "youtube.video.search");

  // No second sign-in follows, so the Google token and the grant on `app:google-drive` must both
  // come back from storage.
  kill_and_restart();
  run_case(search, "yt-after-restart");
}

}  // namespace
}  // namespace nuvra
