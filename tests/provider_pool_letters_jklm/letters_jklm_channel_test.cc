// The letter j to m providers from outside: head-less nuvra_desktop on its test channel, one
// loopback fake provider that records each request and answers canned documents (the
// connection's stored base URL wins over the provider's host), and the same fake standing in
// for the OAuth broker of Microsoft 365, Monday and LinkedIn.
#include <signal.h>

#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/provider_pool/custom_runtimes.h"
#include "testing/fake_oauth_server.h"
#include "testing/provider_pool_channel.h"
#include "testing/test_ports.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  std::string path;
  std::string body;
  int status = 200;
  Headers headers = {};
};

struct ActionCase {
  std::string instance;  // the connection the action runs on
  std::string action;
  bj::object input;
  std::string method;
  Texts targets;    // every request's path and query, in order
  Headers headers;  // on the last request
  Texts absent;     // headers the last request must not carry
  std::string body;
  std::vector<Reply> replies;
  Texts titles;
};

const std::string kRaw = "raw-provider-field-9";

std::string item(std::string members) {
  return "{" + members + R"(,"rawPayload":")" + kRaw + R"("})";
}

// The API-key connections: each provider's secret, and the forms that carry more than a key.
struct KeyConnect {
  std::string provider;
  bj::object extra;
};

std::vector<KeyConnect> key_connections() {
  return {{"jira", {{"apiKey", "key-jira"}}},
          {"jumpcloud", {{"apiKey", "key-jc"}}},
          {"klaviyo", {{"apiKey", "key-kl"}}},
          {"launch_darkly", {{"apiKey", "key-ld"}}},
          {"linear", {{"apiKey", "key-li"}}},
          {"mailersend", {{"apiKey", "key-ms"}}},
          {"mixpanel", {{"apiKey", "c2VjcmV0Og=="}}},
          {"mongodb_atlas",
           {{"credentialValues", bj::object{{"publicKey", "pub-1"}, {"privateKey", "priv-1"}}}}},
          {"mailchimp", {{"apiKey", "key-mc-us21"}}}};
}

std::vector<ActionCase> key_cases() {
  const Headers accept = {{"accept", "application/json"}};
  const auto with_accept = [&](Headers h) {
    h.insert(h.end(), accept.begin(), accept.end());
    return h;
  };
  return {
      {"app:jira",
       "issue.search",
       {{"query", "login bug"}},
       "GET",
       {"/rest/api/3/search/jql?jql=text+%7E+%22login+bug%22+OR+summary+%7E+%22login+bug%22&"
        "maxResults=10"},
       {{"authorization", "Bearer key-jira"}},
       {},
       "",
       {{"/rest/api/3/search/jql",
         R"({"issues":[)" + item(R"("key":"APP-7","fields":{"summary":"Login fails"})") + "]}"}},
       {"APP-7"}},
      {"app:jira",
       "project.read",
       {{"resourceId", "APP"}},
       "GET",
       {"/rest/api/3/project/APP"},
       {{"authorization", "Bearer key-jira"}},
       {},
       "",
       {{"/rest/api/3/project/APP", item(R"("name":"Apollo","key":"APP")")}},
       {"Apollo"}},
      {"app:jumpcloud",
       "user.list",
       {},
       "GET",
       {"/api/systemusers"},
       with_accept({{"x-api-key", "key-jc"}}),
       {"authorization"},
       "",
       {{"/api/systemusers", "[" + item(R"("username":"ada","state":"ACTIVATED")") + "]"}},
       {"ada"}},
      {"app:klaviyo",
       "campaign.list",
       {},
       "GET",
       {"/api/campaigns"},
       with_accept({{"authorization", "Klaviyo-API-Key key-kl"}}),
       {},
       "",
       {{"/api/campaigns",
         R"({"data":[)" +
             item(
                 R"("attributes":{"name":"Spring","status":"Sent"},"links":{"self":"https://k/1"})") +
             "]}"}},
       {"Spring"}},
      {"app:launch_darkly",
       "flag.list",
       {{"projectKey", "default"}},
       "GET",
       {"/api/v2/flags/default"},
       with_accept({{"authorization", "key-ld"}}),
       {},
       "",
       {{"/api/v2/flags/default", R"({"items":[)" + item(R"("name":"dark-mode")") + "]}"}},
       {"dark-mode"}},
      {"app:linear",
       "issue.search",
       {{"query", R"(say "hi")"}},
       "POST",
       {"/graphql"},
       {{"authorization", "Bearer key-li"}},
       {},
       R"({"query":"query NuvraIssueSearch($query: String!) { issues(filter: { or: [{ title: { )"
       R"(containsIgnoreCase: $query } }, { description: { containsIgnoreCase: $query } }] }, )"
       R"(first: 10) { nodes { id identifier title url updatedAt } } }","variables":)"
       R"({"query":"say \"hi\""}})",
       {{"/graphql", R"({"data":{"issues":{"nodes":[)" +
                         item(R"("title":"Greeting","identifier":"L-1")") + "]}}}"}},
       {"Greeting"}},
      {"app:mailersend",
       "account.read",
       {},
       "GET",
       {"/v1/me"},
       with_accept({{"authorization", "Bearer key-ms"}}),
       {},
       "",
       {{"/v1/me", R"({"data":{"account":{"name":"Acme Mail","type":"paid"}}})"}},
       {"Acme Mail"}},
      {"app:mixpanel",
       "report.read",
       {},
       "GET",
       {"/api/2.0/events/properties/top"},
       with_accept({{"authorization", "Basic c2VjcmV0Og=="}}),
       {},
       "",
       {{"/api/2.0/events/properties/top", "[" + item(R"("event":"signup","count":3)") + "]"}},
       {"signup"}},
  };
}

class LettersJklmChannelTest : public testing::ProviderPoolChannelTest {
 protected:
  LettersJklmChannelTest() : ProviderPoolChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS", "microsoft_outlook,monday,linkedin");
    for (const char* key : {"MICROSOFT_OUTLOOK", "MONDAY", "LINKEDIN"}) {
      std::string id(key);
      for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      env_.set(std::string("NUVRA_") + key + "_OAUTH_BROKER_BASE_URL",
               fake_.origin() + "/api/oauth/" + id);
    }
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_PROVIDER_POOL",
             std::to_string(testing::free_loopback_port()));
  }
  bj::array definitions_jklm() {
    bj::array out;
    const bj::value all = ok("connector_list_definitions", bj::object());
    for (const bj::value& d : all.as_array()) {
      const std::string id(d.at("id").as_string());
      if (d.at("sourceKind") == "provider_pool" && id >= "j" && id < "n") out.push_back(d);
    }
    return out;
  }
  void connect_key(const KeyConnect& k) {
    bj::object input{{"instanceId", "app:" + k.provider}, {"baseUrl", fake_.origin()}};
    for (const auto& member : k.extra) input[member.key()] = member.value();
    ok("connection_connect_api_key", bj::object{{"input", input}});
  }
  // Signs in through the broker; the grant names the fake as the connection's base URL.
  void connect_oauth(const std::string& provider, const std::string& access,
                     const std::string& refresh) {
    connect_through_broker(provider, bj::object{{"accessToken", access},
                                                {"refreshToken", refresh},
                                                {"expiresIn", 3600},
                                                {"accountLabel", "Work Account"},
                                                {"baseUrl", fake_.origin()}});
  }
  // What reached the provider: the broker's sign-in and refresh calls left out.
  std::vector<testing::OAuthRecordedRequest> provider_requests() const {
    std::vector<testing::OAuthRecordedRequest> out;
    for (auto& r : fake_.requests()) {
      if (!r.target.starts_with("/api/oauth/")) out.push_back(std::move(r));
    }
    return out;
  }
  // Runs one case and checks every request it sent.
  void run_case(const ActionCase& c, const std::string& key) {
    SCOPED_TRACE(c.instance + "/" + c.action);
    const std::size_t before = provider_requests().size();
    for (const Reply& r : c.replies) {
      fake_.script(r.path, {r.status, "application/json", r.body, {}, r.headers});
    }
    const bj::value result =
        ok("connection_execute_capability", execute_on(c.instance, c.action, c.input, key));
    ASSERT_TRUE(result.is_object()) << bj::serialize(result);
    EXPECT_EQ(result.at("status"), "completed") << bj::serialize(result);
    const auto all = provider_requests();
    ASSERT_EQ(all.size() - before, c.targets.size());
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      EXPECT_EQ(all[before + i].method, c.method);
      EXPECT_EQ(all[before + i].target, c.targets[i]);
    }
    const testing::OAuthRecordedRequest& last = all.back();
    for (const auto& [name, value] : c.headers) EXPECT_EQ(last.header(name), value) << name;
    for (const std::string& name : c.absent) {
      EXPECT_TRUE(last.header(name).empty()) << name << ": " << last.header(name);
    }
    EXPECT_EQ(last.body, c.body);
    EXPECT_EQ(titles_of(result), c.titles);
    const std::string text = bj::serialize(result);
    EXPECT_EQ(text.find(kRaw), std::string::npos) << text;
  }
};

TEST_F(LettersJklmChannelTest, DefinitionsConnectionsAndHandlesSurviveAKill) {
  start_desktop();
  const bj::array pool = definitions_jklm();
  Texts ids;
  for (const bj::value& d : pool) ids.emplace_back(d.at("id").as_string());
  EXPECT_EQ(ids, (Texts{"jira",
                        "jumpcloud",
                        "kickbox",
                        "klaviyo",
                        "knock",
                        "landbot",
                        "laravel_cloud",
                        "launch_darkly",
                        "linear",
                        "linkedin",
                        "mailbluster",
                        "mailboxlayer",
                        "mailboxvalidator",
                        "mailcheck",
                        "mailchimp",
                        "mailercloud",
                        "mailerlite",
                        "mailersend",
                        "mailgun",
                        "mails",
                        "mailsaur",
                        "mailtrap",
                        "mattermost",
                        "meta_ads",
                        "microsoft_onedrive",
                        "microsoft_outlook",
                        "microsoft_sharepoint",
                        "microsoft_teams",
                        "miro",
                        "missive",
                        "mixpanel",
                        "mocean",
                        "modio_ai",
                        "monday",
                        "mongodb_atlas",
                        "moosend",
                        "msg91",
                        "mxtoolbox"}));
  const bj::value teams =
      ok("connector_get_definition", bj::object{{"connectorId", "microsoft_teams"}});
  EXPECT_EQ(teams.at("authType"), "oauth");
  EXPECT_EQ(teams.at("metadataJson").at("connectionOwnerId"), "microsoft_outlook");
  EXPECT_EQ(bj::serialize(teams.at("metadataJson")).substr(0, 12), R"({"aliases":[)");
  const bj::value mixpanel =
      ok("connector_get_definition", bj::object{{"connectorId", "mixpanel"}});
  EXPECT_EQ(mixpanel.at("authType"), "api-key");
  const bj::value kickbox = ok("connector_get_definition", bj::object{{"connectorId", "kickbox"}});
  EXPECT_EQ(kickbox.at("status"), "available");
  EXPECT_EQ(kickbox.at("capabilities").at(0).at("routeCandidate"), false);

  std::set<std::string> apps;
  const bj::value instances = ok("connection_list_instances", bj::object());
  for (const bj::value& i : instances.as_array()) {
    const std::string id(i.at("id").as_string());
    if (i.at("sourceKind") == "provider_pool" && id >= "app:j" && id < "app:n") apps.insert(id);
  }
  EXPECT_EQ(apps,
            (std::set<std::string>{"app:jira", "app:jumpcloud", "app:klaviyo", "app:launch_darkly",
                                   "app:linear", "app:linkedin", "app:mailchimp", "app:mailersend",
                                   "app:meta_ads", "app:microsoft_outlook", "app:miro",
                                   "app:mixpanel", "app:monday", "app:mongodb_atlas"}));
  const bj::value handles =
      ok("connection_list_resources",
         bj::object{{"query", bj::object{{"status", "not-configured"}, {"limit", 500}}}});
  std::set<std::string> microsoft;
  for (const bj::value& h : handles.as_array()) {
    if (h.at("instanceId") == "app:microsoft_outlook") {
      microsoft.insert(std::string(h.at("id").as_string()));
    }
  }
  EXPECT_EQ(microsoft,
            (std::set<std::string>{
                "provider-pool:microsoft_onedrive:drive", "provider-pool:microsoft_outlook:mailbox",
                "provider-pool:microsoft_sharepoint:site", "provider-pool:microsoft_teams:team"}))
      << bj::serialize(handles);

  kill_and_restart();
  EXPECT_EQ(definitions_jklm(), pool);
}

TEST_F(LettersJklmChannelTest, ThePickerAnswersTheListingsMappings) {
  start_desktop();
  const bj::value jira = ok("connection_pick_resources",
                            bj::object{{"input", bj::object{{"instanceId", "app:jira"}}}});
  const bj::array& mappings = jira.at("permissionScopeMappings").as_array();
  ASSERT_EQ(mappings.size(), 2u) << bj::serialize(jira);
  EXPECT_EQ(mappings[0],
            bj::parse(R"({"connectorId":"jira","resourceKind":"site",)"
                      R"("capabilityId":"issue.search","capabilityTitle":"Search Jira issues",)"
                      R"("grantScopeKinds":["organization","project","role"],)"
                      R"("providerOauthScopes":["read:jira-work"],)"
                      R"("identityRequired":"api_key","riskLevel":"low",)"
                      R"("writeOperation":false,"approvalRequired":false})"));
  const bj::value outlook =
      ok("connection_pick_resources",
         bj::object{{"input", bj::object{{"instanceId", "app:microsoft_outlook"}}}});
  const bj::array& ms = outlook.at("permissionScopeMappings").as_array();
  ASSERT_EQ(ms.size(), 8u);
  EXPECT_EQ(ms[0].at("capabilityId"), "onedrive.file.search");
  EXPECT_EQ(ms[0].at("resourceKind"), "drive");
  EXPECT_EQ(ms[5].at("providerOauthScopes"), (bj::array{"Sites.Read.All", "Files.Read.All"}));
  EXPECT_EQ(ms[7].at("capabilityId"), "teams.channel.list");
  const bj::value kinded =
      ok("connection_pick_resources",
         bj::object{{"input", bj::object{{"instanceId", "app:monday"}, {"kind", "item"}}}});
  const bj::array& monday = kinded.at("permissionScopeMappings").as_array();
  ASSERT_EQ(monday.size(), 2u);
  for (const bj::value& m : monday) {
    EXPECT_EQ(m.at("resourceKind"), "item");
    EXPECT_EQ(m.at("identityRequired"), "oauth2");
  }
  const bj::value linkedin = ok("connection_pick_resources",
                                bj::object{{"input", bj::object{{"instanceId", "app:linkedin"}}}});
  EXPECT_EQ(linkedin.at("permissionScopeMappings").at(0).at("providerOauthScopes"),
            (bj::array{"openid", "profile"}));
}

TEST_F(LettersJklmChannelTest, TheApiKeyActionsRunAgainstTheConnectionsBaseUrl) {
  start_desktop();
  for (const KeyConnect& k : key_connections()) connect_key(k);
  const std::vector<ActionCase> cases = key_cases();
  for (const ActionCase& c : cases) grant_on(c.instance, c.action);
  int n = 0;
  for (const ActionCase& c : cases) run_case(c, "run-" + std::to_string(++n));

  // MongoDB Atlas answers with a Digest challenge first; the retry carries the response.
  grant_on("app:mongodb_atlas", "project.list");
  const std::string challenge = R"(Digest realm="MMS Public API", nonce="n0nce", qop="auth")";
  run_case(
      {"app:mongodb_atlas",
       "project.list",
       {},
       "GET",
       {"/api/atlas/v2/groups", "/api/atlas/v2/groups"},
       {{"accept", "application/vnd.atlas.2024-11-13+json"}},
       {},
       "",
       {{"/api/atlas/v2/groups", R"({"error":401})", 401, {{"WWW-Authenticate", challenge}}},
        {"/api/atlas/v2/groups", R"({"results":[)" + item(R"("name":"Prod","id":"g1")") + "]}"}},
       {"Prod"}},
      "atlas-1");
  const auto atlas = fake_.requests_to("/api/atlas/v2/groups");
  ASSERT_EQ(atlas.size(), 2u);
  EXPECT_TRUE(atlas[0].header("authorization").empty());
  const std::string digest = atlas[1].header("authorization");
  const std::size_t at = digest.find("cnonce=\"");
  ASSERT_NE(at, std::string::npos) << digest;
  const std::string cnonce = digest.substr(at + 8, digest.find('"', at + 8) - at - 8);
  EXPECT_EQ(digest, *domain::connectors::provider_pool::build_digest_authorization(
                        "pub-1", "priv-1", "GET", "/api/atlas/v2/groups", challenge, cnonce));

  // Mailchimp runs through its runtime, which takes only a data-centre origin: the loopback
  // base URL is refused before anything is sent.
  grant_on("app:mailchimp", "campaign.list");
  const std::size_t before = fake_.requests().size();
  const std::string chimp = refused("connection_execute_capability",
                                    execute_on("app:mailchimp", "campaign.list", {}, "mc-1"));
  EXPECT_NE(chimp.find("provider_mailchimp_data_center_invalid"), std::string::npos) << chimp;
  EXPECT_EQ(fake_.requests().size(), before);

  // A missing required input is refused with no request.
  for (const auto& [instance, action] : std::vector<std::pair<std::string, std::string>>{
           {"app:jira", "issue.search"}, {"app:launch_darkly", "flag.list"}}) {
    const std::string text = refused("connection_execute_capability",
                                     execute_on(instance, action, {}, "miss-" + action));
    EXPECT_NE(text.find("Missing required field"), std::string::npos) << text;
  }
  EXPECT_EQ(fake_.requests().size(), before);

  // A SIGKILL and a restart: the connections and grants hold and the actions still run.
  kill_and_restart();
  run_case(cases[0], "after-restart");
}

TEST_F(LettersJklmChannelTest, MicrosoftMondayAndLinkedInRunAfterTheirOAuthConnect) {
  start_desktop();
  connect_oauth("microsoft_outlook", "ms-access-1", "ms-refresh-1");
  for (const char* action : {"teams.team.list", "teams.channel.list", "onedrive.file.search",
                             "outlook.message.search", "sharepoint.document.search"}) {
    grant_on("app:microsoft_outlook", action);
  }
  // The first answer refuses the token; the connection is refreshed and the call repeated.
  fake_.script("/api/oauth/microsoft_outlook/refresh",
               {200, "application/json",
                R"({"code":0,"data":{"accessToken":"ms-access-2","expiresIn":3600}})"});
  const std::string teams_query = "?%24top=20&%24select=id%2CdisplayName%2Cdescription%2CwebUrl";
  run_case({"app:microsoft_outlook",
            "teams.team.list",
            {},
            "GET",
            {"/me/joinedTeams" + teams_query, "/me/joinedTeams" + teams_query},
            {{"authorization", "Bearer ms-access-2"}},
            {},
            "",
            {{"/me/joinedTeams", R"({"error":"expired"})", 401},
             {"/me/joinedTeams",
              R"({"value":[)" + item(R"("displayName":"Design","description":"d")") + "]}"}},
            {"Design"}},
           "ms-1");
  EXPECT_EQ(fake_.requests_to("/me/joinedTeams")[0].header("authorization"), "Bearer ms-access-1");
  EXPECT_EQ(fake_.requests_to("/api/oauth/microsoft_outlook/refresh").size(), 1u);
  run_case({"app:microsoft_outlook",
            "teams.channel.list",
            {{"teamId", "t1"}},
            "GET",
            {"/teams/t1/channels?%24top=20&%24select=id%2CdisplayName%2Cdescription%2CwebUrl%2C"
             "membershipType"},
            {{"authorization", "Bearer ms-access-2"}},
            {},
            "",
            {{"/teams/t1/channels", R"({"value":[)" + item(R"("displayName":"General")") + "]}"}},
            {"General"}},
           "ms-2");
  // The query stays inside its OData literal: its quote is doubled.
  run_case({"app:microsoft_outlook",
            "onedrive.file.search",
            {{"query", "q3's plan"}},
            "GET",
            {"/me/drive/root/search(q='q3%27%27s%20plan')?%24top=20&%24select=id%2Cname%2C"
             "description%2Cfile%2Cfolder%2Csize%2ClastModifiedDateTime%2CwebUrl"},
            {{"authorization", "Bearer ms-access-2"}},
            {},
            "",
            // The fake routes by the decoded path.
            {{"/me/drive/root/search(q='q3''s plan')",
              R"({"value":[)" + item(R"("name":"Plan.docx","file":{"mimeType":"x"})") + "]}"}},
            {"Plan.docx"}},
           "ms-3");
  run_case({"app:microsoft_outlook",
            "outlook.message.search",
            {{"query", "invoice"}},
            "GET",
            {"/me/messages?%24search=%22invoice%22&%24top=20&%24select=id%2Csubject%2C"
             "bodyPreview%2CreceivedDateTime%2Cfrom%2CwebLink"},
            {{"authorization", "Bearer ms-access-2"},
             {"consistencylevel", "eventual"},
             {"prefer", R"(outlook.body-content-type="text")"}},
            {},
            "",
            {{"/me/messages", R"({"value":[)" + item(R"("subject":"Invoice 4")") + "]}"}},
            {"Invoice 4"}},
           "ms-4");
  // The siblings have no connection of their own: nothing runs under their ids.
  const std::size_t sent = provider_requests().size();
  const std::string sibling =
      refused("connection_execute_capability",
              execute_on("app:microsoft_teams", "teams.team.list", {}, "x"));
  EXPECT_NE(sibling.find("capability=teams.team.list"), std::string::npos) << sibling;
  EXPECT_EQ(provider_requests().size(), sent);

  connect_oauth("monday", "mon-access-1", "mon-refresh-1");
  grant_on("app:monday", "board.list");
  run_case(
      {"app:monday",
       "board.list",
       {},
       "POST",
       {"/v2"},
       {{"authorization", "Bearer mon-access-1"}},
       {},
       R"({"query":"query NuvraBoards { boards(limit: 20) { id name description url } }"})",
       {{"/v2", R"({"data":{"boards":[)" + item(R"("name":"Roadmap","description":"r")") + "]}}"}},
       {"Roadmap"}},
      "mon-1");

  connect_oauth("linkedin", "li-access-1", "li-refresh-1");
  grant_on("app:linkedin", "profile.read");
  run_case({"app:linkedin",
            "profile.read",
            {},
            "GET",
            {"/v2/userinfo"},
            {{"authorization", "Bearer li-access-1"}},
            {},
            "",
            {{"/v2/userinfo", item(R"("name":"Ada Lovelace","sub":"u1")")}},
            {"Ada Lovelace"}},
           "li-1");
  const std::string text = bj::serialize(ok("connection_list_instances", bj::object()));
  for (const char* token : {"ms-access-1", "ms-access-2", "mon-access-1", "li-access-1"}) {
    EXPECT_EQ(text.find(token), std::string::npos) << token;
  }

  kill_and_restart();
  run_case({"app:microsoft_outlook",
            "teams.channel.list",
            {{"teamId", "t2"}},
            "GET",
            {"/teams/t2/channels?%24top=20&%24select=id%2CdisplayName%2Cdescription%2CwebUrl%2C"
             "membershipType"},
            {{"authorization", "Bearer ms-access-2"}},
            {},
            "",
            {{"/teams/t2/channels", R"({"value":[)" + item(R"("displayName":"Ops")") + "]}"}},
            {"Ops"}},
           "ms-after-restart");
}

}  // namespace
}  // namespace nuvra
