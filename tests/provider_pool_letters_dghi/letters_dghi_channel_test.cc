// The providers of letters d, g, h and i from outside: head-less nuvra_desktop on its test
// channel, one loopback fake provider that records each request and answers canned documents
// (the connection's stored base URL wins over the provider's host), the fake standing in for
// Docker Hub's token endpoint, and the OAuth fake as the broker of Discord, Dropbox and GitLab.
#include <signal.h>

#include <cctype>
#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/provider_pool_channel_fixture.h"
#include "testing/test_ports.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

using Reply = testing::ProviderReply;

// One row of a table-driven run: the call to make, what the recorded requests must look like, and
// the fake's answers. Rows are filled by position, so a field added or moved here shifts the
// meaning of the rows in key_cases() and of the two cases built in the OAuth test.
struct ActionCase {
  std::string provider;
  std::string action;
  bj::object input;
  std::string method;
  // The number of targets is the number of requests expected. A paged search lists one per page,
  // such as "...&page=1" and "...&page=2".
  Texts targets;     // every request's path and query, in order
  Headers headers;   // on the first request
  Texts absent;      // headers the first request must not carry
  std::string body;  // the first request's body
  // A reply names the path without its query, so a two-page search has two replies for the same
  // path, in page order.
  std::vector<Reply> replies;
  // Taken from the canned reply and not from the input: repo.read asks for "hello.world" but
  // expects "octo/hello", the reply's full_name.
  Texts titles;  // the projected items' titles
};

// Marker that item() plants in the canned records. run_case() passes it on among the hidden texts,
// so a record handed through unprojected would carry it.
const std::string kRaw = "raw-provider-field-9";

// Takes the inside of a JSON object without its braces and adds the marker as a last member:
// "name":"web" becomes {"name":"web","rawPayload":"raw-provider-field-9"}. The members must not be
// empty, because a comma follows them directly and the result would not parse.
std::string item(std::string members) {
  return "{" + members + R"(,"rawPayload":")" + kRaw + R"("})";
}

// The API-key connections: what each connect sends besides the instance and the base URL.
struct Connect {
  std::string provider;
  // Sent as it stands in the connect call. Most rows have a plain apiKey, while datadog nests its
  // two keys under credentialValues.
  bj::object extra;
  // With "/v1" here, docugenerate's template list arrives at the fake as "/v1/template".
  // Greenhouse has an empty base path, so the "/v1" in its expected targets comes from the action
  // itself.
  std::string base_path;  // appended to the fake's origin
};

// Read both by connect_all_keys() and by run_case(), so the keys that are connected are the same
// ones that are later looked for in results. The rows are built once, on the first call, and live
// until the program ends, which keeps the returned reference valid.
const std::vector<Connect>& connects() {
  static const std::vector<Connect> rows = {
      {"datadog",
       {{"credentialValues", bj::object{{"apiKey", "dd-key-1"}, {"applicationKey", "dd-app-1"}}}},
       ""},
      {"docugenerate", {{"apiKey", "docu-key-1"}}, "/v1"},
      {"documenso", {{"apiKey", "dso-key-1"}}, "/api/v2"},
      {"docuseal", {{"apiKey", "seal-key-1"}}, ""},
      {"github", {{"apiKey", "gh-key-1"}}, ""},
      {"grafana_cloud", {{"apiKey", "graf-key-1"}}, ""},
      {"greenhouse", {{"apiKey", "harvest-1"}}, ""},
      {"hubspot", {{"apiKey", "hs-key-1"}}, ""},
      {"intercom", {{"apiKey", "ic-key-1"}}, ""},
  };
  return rows;
}

const Headers kAccept = {{"accept", "application/json"}};
// Works on its own copy of the list, so kAccept stays as it is. The github, hubspot and intercom
// rows do not go through here: github expects its own accept value, hubspot must send none, and
// the intercom rows make no demand on it.
Headers with_accept(Headers h) {
  h.insert(h.end(), kAccept.begin(), kAccept.end());
  return h;
}

// Builds a fresh table on each call. The order of the rows matters, because the key test picks
// rows 0 and 9 by index after its restart. A row's provider must also appear in connects(), or
// connect_all_keys() would grant an action on a provider it has not connected.
std::vector<ActionCase> key_cases() {
  // Shared by both github rows.
  const Headers github = {{"authorization", "Bearer gh-key-1"},
                          {"accept", "application/vnd.github+json"},
                          {"x-github-api-version", "2022-11-28"}};
  // Expected targets are in encoded form: the search "crash" goes out as "crash is:issue", written
  // q=crash+is%3Aissue, with the space as a plus and the colon as %3A. Expected bodies include the
  // defaults that the action adds, such as a limit of 20 beside the datadog query.
  return {
      // Two named credential headers, no Authorization.
      {"datadog",
       "monitor.list",
       {},
       "GET",
       {"/api/v1/monitor"},
       with_accept({{"dd-api-key", "dd-key-1"}, {"dd-application-key", "dd-app-1"}}),
       {"authorization"},
       "",
       {{"/api/v1/monitor", "[" + item(R"("name":"CPU high","overall_state":"Alert")") + "]"}},
       {"CPU high"}},
      // A POST body whose query holds a quote: filled inside the template's string.
      {"datadog",
       "log.search",
       {{"query", R"(status:error "db")"}},
       "POST",
       {"/api/v2/logs/events/search"},
       with_accept({{"dd-api-key", "dd-key-1"}, {"content-type", "application/json"}}),
       {"authorization"},
       R"({"filter":{"query":"status:error \"db\""},"page":{"limit":20}})",
       {{"/api/v2/logs/events/search",
         R"({"data":[)" + item(R"("id":"l1","attributes":{"message":"db down","status":"error"})") +
             "]}"}},
       {"db down"}},
      // The bare token as the whole Authorization value, under the connection's base path.
      {"docugenerate",
       "template.list",
       {},
       "GET",
       {"/v1/template"},
       with_accept({{"authorization", "docu-key-1"}}),
       {},
       "",
       {{"/v1/template", "[" + item(R"("name":"Invoice","id":"t1")") + "]"}},
       {"Invoice"}},
      {"documenso",
       "document.list",
       {},
       "GET",
       {"/api/v2/envelope?page=1&perPage=20"},
       with_accept({{"authorization", "dso-key-1"}}),
       {},
       "",
       {{"/api/v2/envelope",
         R"({"data":[)" + item(R"("title":"NDA","status":"COMPLETED")") + "]}"}},
       {"NDA"}},
      {"docuseal",
       "submission.list",
       {},
       "GET",
       {"/templates?limit=20"},
       with_accept({{"x-auth-token", "seal-key-1"}}),
       {"authorization"},
       "",
       {{"/templates", R"({"data":[)" + item(R"("name":"Lease","slug":"lease")") + "]}"}},
       {"Lease"}},
      {"github",
       "repo.read",
       {{"owner", "octo"}, {"repo", "hello.world"}},
       "GET",
       {"/repos/octo/hello.world"},
       github,
       {},
       "",
       {{"/repos/octo/hello.world",
         item(R"("full_name":"octo/hello","description":"d","html_url":"https://x.test/r")")}},
       {"octo/hello"}},
      // Two pages through "page".
      {"github",
       "issue.search",
       {{"query", "crash"}},
       "GET",
       {"/search/issues?q=crash+is%3Aissue&per_page=10&page=1",
        "/search/issues?q=crash+is%3Aissue&per_page=10&page=2"},
       github,
       {},
       "",
       {{"/search/issues", R"({"items":[)" + item(R"("title":"Crash 1","body":"b")") + "]}"},
        {"/search/issues", R"({"items":[)" + item(R"("title":"Crash 2","body":"b")") + "]}"}},
       {"Crash 1", "Crash 2"}},
      // Base URL from the connection only.
      {"grafana_cloud",
       "datasource.list",
       {},
       "GET",
       {"/api/datasources"},
       with_accept({{"authorization", "Bearer graf-key-1"}}),
       {},
       "",
       {{"/api/datasources", "[" + item(R"("name":"Prometheus","type":"prometheus")") + "]"}},
       {"Prometheus"}},
      {"grafana_cloud",
       "dashboard.search",
       {{"query", "cpu"}},
       "GET",
       {"/api/search?query=cpu&type=dash-db&limit=20"},
       with_accept({{"authorization", "Bearer graf-key-1"}}),
       {},
       "",
       {{"/api/search", "[" + item(R"("title":"Node CPU","type":"dash-db")") + "]"}},
       {"Node CPU"}},
      // "Basic " and the stored credential exactly as the user saved it.
      {"greenhouse",
       "candidate.search",
       {{"query", "Ann"}},
       "GET",
       {"/v1/candidates?q=Ann"},
       with_accept({{"authorization", "Basic harvest-1"}}),
       {},
       "",
       {{"/v1/candidates", "[" + item(R"("first_name":"Ann","last_name":"Lee","id":7)") + "]"}},
       {"Ann"}},
      // Without a query the parameter is left out and the search still runs.
      {"greenhouse",
       "candidate.search",
       {},
       "GET",
       {"/v1/candidates"},
       with_accept({{"authorization", "Basic harvest-1"}}),
       {},
       "",
       {{"/v1/candidates", "[" + item(R"("first_name":"Bo","last_name":"Ng","id":8)") + "]"}},
       {"Bo"}},
      // No header of its own, not even Accept.
      {"hubspot",
       "crm.record.search",
       {{"query", R"(a"b@x.test)"}},
       "POST",
       {"/crm/v3/objects/contacts/search"},
       {{"authorization", "Bearer hs-key-1"}, {"content-type", "application/json"}},
       {"accept"},
       R"({"limit":10,"query":"a\"b@x.test"})",
       {{"/crm/v3/objects/contacts/search",
         R"({"results":[)" + item(R"("properties":{"email":"ab@x.test","company":"X"})") + "]}"}},
       {"ab@x.test"}},
      {"hubspot",
       "crm.record.read",
       {{"resourceId", "51"}},
       "GET",
       {"/crm/v3/objects/contacts/51"},
       {{"authorization", "Bearer hs-key-1"}},
       {"accept"},
       "",
       {{"/crm/v3/objects/contacts/51",
         item(R"("properties":{"email":"c@x.test","company":"Y"})")}},
       {"c@x.test"}},
      {"intercom",
       "contact.search",
       {{"query", "Ann"}},
       "POST",
       {"/contacts/search"},
       {{"authorization", "Bearer ic-key-1"},
        {"content-type", "application/json"},
        {"intercom-version", "2.15"}},
       {},
       R"({"pagination":{"per_page":20},"query":{"field":"name","operator":"~","value":"Ann"}})",
       {{"/contacts/search",
         R"({"data":[)" + item(R"("name":"Ann","role":"user","id":"c1")") + "]}"}},
       {"Ann"}},
      {"intercom",
       "conversation.list",
       {},
       "GET",
       {"/conversations"},
       {{"authorization", "Bearer ic-key-1"}, {"intercom-version", "2.15"}},
       {"content-type"},
       "",
       {{"/conversations",
         R"({"conversations":[)" + item(R"("title":"Refund","state":"open","id":"v1")") + "]}"}},
       {"Refund"}},
  };
}

// Points the desktop's environment at the fake before a test starts the program. A test then goes
// through a fixed order: start_desktop(), connect, grant, and only then run an action. SetUp()
// starts and connects nothing, so the picker test can look at unconnected providers.
class LettersDghiChannelTest : public testing::ProviderPoolChannelTest {
 protected:
  LettersDghiChannelTest() : ProviderPoolChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    // The base class is set up first, since the lines below use its env_ and fake_ members.
    ProviderPoolChannelTest::SetUp();
    // The spacing is uneven, with a blank before dropbox and none before gitlab. The OAuth test
    // connects both through the broker, so both spellings are exercised.
    env_.set("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS", "discord, dropbox,gitlab");
    // The braced list holds plain character pointers. Each pass makes a std::string of one, which
    // the concatenations below need.
    for (const std::string p : {"discord", "dropbox", "gitlab"}) {
      std::string upper = p;
      // For "dropbox" this yields NUVRA_DROPBOX_OAUTH_BROKER_BASE_URL, while the URL keeps the
      // lower-case name and ends in /api/oauth/dropbox. The cast to unsigned char is there because
      // std::toupper is undefined for negative values.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      env_.set("NUVRA_" + upper + "_OAUTH_BROKER_BASE_URL", fake_.origin() + "/api/oauth/" + p);
    }
    // The path must stay the one that the Docker Hub test scripts and counts, "/v2/auth/token".
    env_.set("NUVRA_ENDPOINT_DOCKER_HUB_AUTH", fake_.origin() + "/v2/auth/token");
    // A free port is picked for each test, so that a port already in use on the machine does not
    // get in the way.
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_PROVIDER_POOL",
             std::to_string(testing::free_loopback_port()));
  }
  // Needs a running desktop. Connections come first because a grant is made on an existing
  // connection. Docker Hub and the OAuth providers are not covered here, and their tests connect
  // them on their own.
  void connect_all_keys() {
    for (const Connect& c : connects()) connect(c.provider, c.extra, c.base_path);
    // Two rows can share an action: greenhouse's candidate.search appears with and without a
    // query. insert() reports false for the second one, so the action is granted once.
    std::set<std::string> granted;
    for (const ActionCase& c : key_cases()) {
      if (granted.insert(c.provider + "/" + c.action).second) grant(c.provider, c.action);
    }
  }
  // Adds the hidden texts to the base class's check. They come from the whole connection table and
  // not just from the case's own provider, so a docuseal run would also notice github's key in its
  // result.
  void run_case(const ActionCase& c, const std::string& key) {
    Texts hidden = {kRaw};
    for (const Connect& k : connects()) {
      for (const auto& member : k.extra) {
        // Nested objects such as datadog's credentialValues are passed over here, since
        // as_string() throws on a value that is not a string.
        if (member.value().is_string()) hidden.emplace_back(member.value().as_string());
      }
    }
    // The qualified name is required. This two-argument version hides the base's, so a plain
    // run_case(c, key, hidden) would not compile.
    ProviderPoolChannelTest::run_case(c, key, hidden);
  }
};

struct Listed {
  std::string id;
  std::string status;  // as the overlay shows it before any connect
  std::string auth;
};

// Checks three views of the same providers before any connect: the definitions, the app instances
// and the resource handles. The definitions are then read again after a kill and compared with the
// first reading.
TEST_F(LettersDghiChannelTest, DefinitionsEntriesAndHandlesSurviveAKill) {
  start_desktop();
  const bj::value pool = pool_definitions();
  // Each letter's records stand together, in their registration order, letters in order. The
  // channel runtime's Discord definition stands earlier in the catalog, and the first record of
  // an id is the one listed; Discord's app connection below stays the pool's.
  const std::vector<Listed> expected = {
      {"dailybot", "available", "api-key"},
      {"data247", "available", "api-key"},
      {"databricks", "available", "api-key"},
      {"datadog", "not-configured", "api-key"},
      {"dingtalk_bot", "available", "api-key"},

      {"dixa", "available", "api-key"},
      {"docker_hub", "not-configured", "api-key"},
      {"docraptor", "available", "api-key"},
      {"docs_automator", "available", "api-key"},
      {"docugenerate", "not-configured", "api-key"},
      {"documenso", "not-configured", "api-key"},
      {"document360", "available", "api-key"},
      {"docuseal", "not-configured", "api-key"},
      {"docusign", "not-configured", "oauth"},
      {"dovetail", "available", "api-key"},
      {"drata", "available", "api-key"},
      {"dropbox", "not-configured", "oauth"},
      {"dropbox_sign", "available", "api-key"},
      {"github", "not-configured", "api-key"},
      {"gitlab", "not-configured", "oauth"},
      {"gleap", "available", "api-key"},
      {"godial", "available", "api-key"},
      {"google_ads", "available", "no_auth"},
      {"google_analytics", "available", "no_auth"},
      {"gorgias", "available", "api-key"},
      {"grafana_cloud", "not-configured", "api-key"},
      {"greenhouse", "not-configured", "api-key"},
      {"gusto", "not-configured", "oauth"},
      {"heyy", "available", "api-key"},
      {"hubspot", "not-configured", "api-key"},
      {"hunter", "available", "api-key"},
      {"intercom", "not-configured", "api-key"},
  };
  // Points into pool, which stays alive and unchanged to the end of the test. Filtering keeps the
  // catalog's order, so the positions can be compared with the expected table one to one.
  std::vector<const bj::value*> mine;
  for (const bj::value& d : pool.as_array()) {
    const char first = d.at("id").as_string()[0];
    if (first == 'd' || first == 'g' || first == 'h' || first == 'i') mine.push_back(&d);
  }
  // Gathered just for the failure message, where the list of ids shows which provider is extra or
  // absent.
  Texts ids;
  for (const bj::value* d : mine) ids.emplace_back(d->at("id").as_string());
  // Must stop the test on a mismatch, because the loop below indexes mine by the positions of
  // expected and would read past its end if it were shorter.
  ASSERT_EQ(mine.size(), expected.size()) << bj::serialize(bj::value_from(ids));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(mine[i]->at("id"), expected[i].id.c_str());
    EXPECT_EQ(mine[i]->at("status"), expected[i].status.c_str());
    EXPECT_EQ(mine[i]->at("authType"), expected[i].auth.c_str());
  }
  // Grafana Cloud has no base URL of its own to fall back on, so its definition must say null and
  // the connection has to bring one.
  const bj::value grafana =
      ok("connector_get_definition", bj::object{{"connectorId", "grafana_cloud"}});
  EXPECT_TRUE(grafana.at("metadataJson").at("officialBaseUrl").is_null());
  // The twelve characters are exactly {"aliases":[ and so pin aliases as the first member.
  // Boost.JSON serializes members in insertion order, which is why a text comparison can check
  // this.
  EXPECT_EQ(bj::serialize(grafana.at("metadataJson")).substr(0, 12), R"({"aliases":[)");
  // Example of a catalog-only provider: it is listed as available, but its first capability is no
  // route candidate and a blocker code says why.
  const bj::value dailybot =
      ok("connector_get_definition", bj::object{{"connectorId", "dailybot"}});
  EXPECT_EQ(dailybot.at("capabilities").at(0).at("routeCandidate"), false);
  EXPECT_EQ(dailybot.at("metadataJson").at("providerMaturity").at("blockerCodes"),
            (bj::array{"provider_custom_executor_unavailable"}));

  // A set makes the comparison independent of the order in which the instances are listed. The
  // result has fifteen entries: the fourteen not-configured rows of the table above, plus Discord.
  std::set<std::string> apps;
  const bj::value instances = ok("connection_list_instances", bj::object());
  for (const bj::value& i : instances.as_array()) {
    const std::string id(i.at("id").as_string());
    // Instances from other sources can share the "app:" prefix, so the source kind is checked
    // besides the letter.
    if (i.at("sourceKind") == "provider_pool" &&
        (id.starts_with("app:d") || id.starts_with("app:g") || id.starts_with("app:h") ||
         id.starts_with("app:i"))) {
      apps.insert(id);
    }
  }
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the commas
  // inside the braces.
  EXPECT_EQ(apps, (std::set<std::string>{"app:datadog", "app:discord", "app:docker_hub",
                                         "app:docugenerate", "app:documenso", "app:docuseal",
                                         "app:docusign", "app:dropbox", "app:github", "app:gitlab",
                                         "app:grafana_cloud", "app:greenhouse", "app:gusto",
                                         "app:hubspot", "app:intercom"}));
  // The limit is set far above the fifteen handles expected for these letters, so that handles of
  // other letters do not push them out of the answer.
  const bj::value handles =
      ok("connection_list_resources",
         bj::object{{"query", bj::object{{"status", "not-configured"}, {"limit", 500}}}});
  std::set<std::string> handle_ids;
  for (const bj::value& h : handles.as_array()) {
    const std::string id(h.at("id").as_string());
    if (id.starts_with("provider-pool:d") || id.starts_with("provider-pool:g") ||
        id.starts_with("provider-pool:h") || id.starts_with("provider-pool:i")) {
      handle_ids.insert(id);
    }
  }
  // Counted after duplicates have been merged by the set. An id has three parts, as in
  // provider-pool:datadog:monitor.
  EXPECT_EQ(handle_ids.size(), 15u) << bj::serialize(handles);
  EXPECT_TRUE(handle_ids.contains("provider-pool:datadog:monitor"));
  EXPECT_TRUE(handle_ids.contains("provider-pool:intercom:conversation"));

  kill_and_restart();
  // Compares the whole document. Array order counts in this comparison, while the order of members
  // inside an object does not.
  EXPECT_EQ(pool_definitions(), pool);
}

// Nothing is connected in this test, so the mappings must be available from the definitions alone,
// before the user has given any credential.
TEST_F(LettersDghiChannelTest, ThePickerAnswersTheMappingsWithAndWithoutAKind) {
  start_desktop();
  const bj::value discord = ok("connection_pick_resources",
                               bj::object{{"input", bj::object{{"instanceId", "app:discord"}}}});
  const bj::array& mappings = discord.at("permissionScopeMappings").as_array();
  // Stops here on a wrong count, because the elements are indexed right below.
  ASSERT_EQ(mappings.size(), 2u) << bj::serialize(discord);
  // The whole object is compared, so a member that is added, dropped or renamed fails the test,
  // not just a changed value.
  EXPECT_EQ(mappings[0],
            bj::parse(R"({"connectorId":"discord","resourceKind":"guild",)"
                      R"("capabilityId":"guild.list","capabilityTitle":"List Discord servers",)"
                      R"("grantScopeKinds":["organization","project","role"],)"
                      R"("providerOauthScopes":["identify","guilds"],)"
                      R"("identityRequired":"oauth2","riskLevel":"low",)"
                      R"("writeOperation":false,"approvalRequired":false})"));
  EXPECT_EQ(mappings[1].at("capabilityId"), "profile.read");
  // With a kind given, the answer is narrowed to mappings of that resource kind. Pull request
  // search counts as one of them, since its mapping has the kind "issue" too.
  const bj::value github =
      ok("connection_pick_resources",
         bj::object{{"input", bj::object{{"instanceId", "app:github"}, {"kind", "issue"}}}});
  const bj::array& gh = github.at("permissionScopeMappings").as_array();
  ASSERT_EQ(gh.size(), 3u) << bj::serialize(github);
  for (const bj::value& m : gh) EXPECT_EQ(m.at("resourceKind"), "issue");
  EXPECT_EQ(gh[2].at("capabilityId"), "pull_request.search");
  EXPECT_EQ(gh[0].at("providerOauthScopes"), (bj::array{"repo:read"}));
  const bj::value intercom = ok("connection_pick_resources",
                                bj::object{{"input", bj::object{{"instanceId", "app:intercom"}}}});
  // Without a kind, mappings of different resource kinds come back together, here contacts and
  // conversations.
  const bj::array& ic = intercom.at("permissionScopeMappings").as_array();
  ASSERT_EQ(ic.size(), 2u);
  EXPECT_EQ(ic[0].at("capabilityId"), "contact.search");
  EXPECT_EQ(ic[1].at("resourceKind"), "conversation");
  EXPECT_EQ(ok("connection_pick_resources",
               bj::object{{"input", bj::object{{"instanceId", "app:hubspot"}}}})
                .at("permissionScopeMappings")
                .at(0)
                .at("capabilityId"),
            "crm.record.search");
}

// Drives the whole table through one desktop process, with the connections and grants made once at
// the start. The fifteen rows use the keys run-1 to run-15.
TEST_F(LettersDghiChannelTest, KeyActionsRunAgainstTheConnectionsBaseUrlAndAfterAKill) {
  start_desktop();
  connect_all_keys();
  int n = 0;
  const std::vector<ActionCase> cases = key_cases();
  for (const ActionCase& c : cases) run_case(c, "run-" + std::to_string(++n));

  // A SIGKILL and a restart: the connections and grants hold and the actions still run.
  kill_and_restart();
  // Nothing is connected or granted again after the restart, so these runs depend on what was
  // stored. Row 0 is datadog's monitor list with its two named headers, and row 9 is greenhouse's
  // search for "Ann" with a Basic credential. Inserting a row before them changes which cases run
  // here.
  run_case(cases[0], "after-restart-1");
  run_case(cases[9], "after-restart-2");
}

// Runs the same action twice with a different token scripted each time. If the first token were
// kept, the second run would leave the exchange count at 1 and send hub-jwt-1 again, and both are
// checked.
TEST_F(LettersDghiChannelTest, DockerHubExchangesItsTokenOnEveryRun) {
  start_desktop();
  // The username does double duty: it is the identifier in the token exchange and the path segment
  // in /v2/repositories/alice/.
  connect("docker_hub", {{"credentialValues", bj::object{{"personalAccessToken", "pat-1"}}},
                         {"connectionConfigValues", bj::object{{"username", "alice"}}}});
  grant("docker_hub", "repository.list");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const std::string hub = "hub-jwt-" + std::to_string(run);
    // Both answers have to be in place before the action runs, since one call makes the exchange
    // and the listing.
    fake_.script("/v2/auth/token", {200, "application/json", R"({"token":")" + hub + R"("})"});
    fake_.script("/v2/repositories/alice/",
                 {200, "application/json",
                  R"({"results":[)" + item(R"("name":"web","description":"site")") + "]}"});
    const bj::value result = ok("connection_execute_capability",
                                execute("docker_hub", "repository.list", {}, "hub-" + hub));
    EXPECT_EQ(titles_of(result), Texts{"web"}) << bj::serialize(result);
    const auto exchanges = fake_.requests_to("/v2/auth/token");
    // The fake's record grows over the runs, so the expected count equals the run number and
    // back() is the request just made. The assertion also keeps back() from being called on an
    // empty list.
    ASSERT_EQ(exchanges.size(), static_cast<std::size_t>(run));
    EXPECT_EQ(exchanges.back().method, "POST");
    // Both sides are parsed so that member order and spacing do not matter.
    EXPECT_EQ(bj::parse(exchanges.back().body),
              bj::parse(R"({"identifier":"alice","secret":"pat-1"})"));
    const auto listings = fake_.requests_to("/v2/repositories/alice/");
    ASSERT_EQ(listings.size(), static_cast<std::size_t>(run));
    // The listing must carry the exchanged token and not the personal access token, which must not
    // show up in the result either.
    EXPECT_EQ(listings.back().header("authorization"), "Bearer " + hub);
    EXPECT_EQ(bj::serialize(result).find("pat-1"), std::string::npos);
  }
}

// Covers a token refresh for Discord, a nested reply for Dropbox and paging for GitLab, then
// restarts to see which Discord token was stored.
TEST_F(LettersDghiChannelTest, OAuthProvidersRunAndRefreshAnExpiredToken) {
  start_desktop();
  connect_through_broker("discord", "dc-access-1");
  connect_through_broker("dropbox", "dbx-access-1");
  connect_through_broker("gitlab", "gl-access-1");
  grant("discord", "guild.list");
  grant("dropbox", "file.search");
  grant("gitlab", "project.search");

  // The provider refuses the first token; the broker refreshes it and the request runs again.
  fake_.script("/api/v10/users/@me/guilds", {401, "application/json", R"({"message":"401"})"});
  // Scripted after the 401 for the same path. The order matters, because the first request has to
  // be refused for the refresh to happen.
  fake_.script("/api/v10/users/@me/guilds",
               {200, "application/json", "[" + item(R"("name":"Guild A","id":"g1")") + "]"});
  // The broker wraps its answer in a code of 0 and a data object. The new access token in it is
  // the one the repeated request must carry.
  fake_.script("/api/oauth/discord/refresh",
               {200, "application/json",
                bj::serialize(bj::object{{"code", 0},
                                         {"data", bj::object{{"accessToken", "dc-access-2"},
                                                             {"refreshToken", "dc-refresh-2"},
                                                             {"expiresIn", 3600}}}})});
  const bj::value guilds =
      ok("connection_execute_capability", execute("discord", "guild.list", {}, "dc-1"));
  EXPECT_EQ(titles_of(guilds), Texts{"Guild A"}) << bj::serialize(guilds);
  const auto sent = fake_.requests_to("/api/v10/users/@me/guilds");
  // Two requests and a single refresh show that the call was repeated once. The result above holds
  // just the guild, so the caller does not see the 401.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/v10/users/@me/guilds?limit=100");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer dc-access-1");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer dc-access-2");
  EXPECT_EQ(fake_.requests_to("/api/oauth/discord/refresh").size(), 1u);

  // Dropbox puts the file's details two metadata levels deep. The title must be the name "q1.pdf"
  // and not the display path beside it.
  const ActionCase files{
      "dropbox",
      "file.search",
      {{"query", "report"}},
      "POST",
      {"/2/files/search_v2"},
      {{"authorization", "Bearer dbx-access-1"},
       {"accept", "application/json"},
       {"content-type", "application/json"}},
      {},
      R"({"options":{"file_status":"active","max_results":20},"query":"report"})",
      {{"/2/files/search_v2",
        R"({"matches":[)" +
            item(R"("metadata":{"metadata":{"name":"q1.pdf","path_display":"/r/q1.pdf"}})") +
            "]}"}},
      {"q1.pdf"}};
  run_case(files, "dbx-1");
  // The second page is an empty array, which ends the paging: two requests are expected but one
  // title.
  const ActionCase projects{
      "gitlab",
      "project.search",
      {{"query", "api"}},
      "GET",
      {"/api/v4/projects?search=api&page=1", "/api/v4/projects?search=api&page=2"},
      {{"authorization", "Bearer gl-access-1"}, {"accept", "application/json"}},
      {},
      "",
      {{"/api/v4/projects", "[" + item(R"("name_with_namespace":"g / api")") + "]"},
       {"/api/v4/projects", "[]"}},
      {"g / api"}};
  run_case(projects, "gl-1");

  // After a SIGKILL the refreshed token is the one in use.
  kill_and_restart();
  // This canned answer is not tied to a token and would be given to the old one as well. The
  // header check below is what shows that dc-access-2 outlived the restart.
  fake_.script("/api/v10/users/@me/guilds",
               {200, "application/json", "[" + item(R"("name":"Guild B","id":"g2")") + "]"});
  const bj::value again =
      ok("connection_execute_capability", execute("discord", "guild.list", {}, "dc-2"));
  EXPECT_EQ(titles_of(again), Texts{"Guild B"}) << bj::serialize(again);
  EXPECT_EQ(fake_.requests_to("/api/v10/users/@me/guilds").back().header("authorization"),
            "Bearer dc-access-2");
  // The listing describes the connected instances, and none of these token values may appear in
  // its text.
  const std::string text = bj::serialize(ok("connection_list_instances", bj::object()));
  for (const std::string token : {"dc-access-1", "dc-access-2", "dbx-access-1", "gitlab-refresh-1"}) {
    EXPECT_EQ(text.find(token), std::string::npos) << token;
  }
}

// Makes valid connections and grants first, so that a refusal comes from the input or the
// configuration and not from a connection that is absent.
TEST_F(LettersDghiChannelTest, RefusalsSendNothing) {
  start_desktop();
  connect_all_keys();
  // The space in the username is accepted when connecting. The refusal comes at execution, where
  // the value would become a path segment.
  connect("docker_hub", {{"credentialValues", bj::object{{"personalAccessToken", "pat-1"}}},
                         {"connectionConfigValues", bj::object{{"username", "al ice"}}}});
  grant("docker_hub", "repository.list");
  struct Refusal {
    std::string provider;
    std::string action;
    bj::object input;
    // A fragment to look for in the refusal, not the full message.
    std::string text;
  };
  // A field that is blank counts as missing, whether it is absent, empty or just spaces. The last
  // row has complete input but puts a provider prefix before the action name, which must not be
  // resolved to repo.read.
  const std::vector<Refusal> refusals = {
      {"github", "repo.read", {{"owner", "octo"}}, "Missing required field repo."},
      {"github", "issue.search", {{"query", "  "}}, "Missing required field query."},
      {"hubspot", "crm.record.read", {}, "Missing required field resourceId."},
      {"datadog", "log.search", {}, "Missing required field query."},
      {"intercom", "contact.search", {{"query", ""}}, "Missing required field query."},
      {"docker_hub",
       "repository.list",
       {},
       "Connection config field username is not a safe path segment."},
      {"github", "GitHub.repo.read", {{"owner", "o"}, {"repo", "r"}}, "capability="},
  };
  int n = 0;
  for (const Refusal& r : refusals) {
    const std::string text =
        refused("connection_execute_capability",
                execute(r.provider, r.action, r.input, "no-" + std::to_string(++n)));
    EXPECT_NE(text.find(r.text), std::string::npos) << r.action << ": " << text;
  }
  // Looks at the record since the start of the test, so connecting and granting must not have
  // called the provider either. For Docker Hub it also means that the username is checked before
  // the token exchange.
  EXPECT_TRUE(fake_.requests().empty());
  // A catalog-only provider has no connection to run it on.
  EXPECT_FALSE(refused("connection_upsert_grant",
                       bj::object{{"input", bj::object{{"instanceId", "app:dailybot"},
                                                       {"capabilityId", "account.read"},
                                                       {"scopeKind", "capability"},
                                                       {"scopeId", "account.read"}}}})
                   .empty());
}

}  // namespace
}  // namespace nuvra
