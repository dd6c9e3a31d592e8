// The letter-a providers from outside: head-less nuvra_desktop on its test channel, one loopback
// fake provider that records each request and answers canned documents (the connection's stored
// base URL wins over the provider's host), and the OAuth fake standing in for Asana's broker.
#include <signal.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/provider_pool/custom_runtimes.h"
#include "testing/fake_oauth_server.h"
#include "testing/json_keys.h"
#include "testing/provider_pool_channel.h"
#include "testing/test_ports.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One expected row of the definition listing. The first test compares the fields with what the
// desktop reports and also derives the expected app instances and resource handles from them, so
// one edited row changes several expectations. Rows are brace-initialised by position, so the
// field order matters.
struct Definition {
  std::string id;
  std::string name;
  // Decides several expectations at once. True expects status "not-configured", maturity
  // "action_ready", routable capabilities, an app instance and resource handles. False expects
  // status "available", maturity "catalog_only", capabilities that are no route candidates, and
  // neither instance nor handles.
  bool ready;
  std::string auth;  // as the overlay shows it
  // Compared index by index with the reported capabilities, so the order counts as well as the
  // content.
  Texts actions;
  // Also compared by index. For a ready provider each kind yields one handle, so aircall with
  // "user" and "phone_number" expects provider-pool:aircall:user and
  // provider-pool:aircall:phone_number.
  Texts kinds;
};

// The 43 letter-a providers, in id order.
const std::vector<Definition>& definitions() {
  // Built on the first call and shared by reference afterwards. Row i is matched against position
  // i of the reported pool, so a new provider must go in at its place in the order. Inserting one
  // before aws_s3 also moves the fixed index 41 that the first test uses.
  static const std::vector<Definition> rows = {
      {"a_leads", "A-Leads", false, "api-key", {"lead.list"}, {"lead"}},
      {"ably", "Ably", false, "api-key", {"channel.list"}, {"channel"}},
      {"abstract", "Abstract", false, "api-key", {"project.list"}, {"project"}},
      {"abuseipdb", "AbuseIPDB", true, "api-key", {"ip.check"}, {"security_finding"}},
      {"abyssale", "Abyssale", true, "api-key", {"design.list"}, {"design"}},
      {"accredible",
       "Accredible Certificates",
       true,
       "api-key",
       {"credential.list"},
       {"credential"}},
      {"acculynx", "AccuLynx", false, "api-key", {"job.list"}, {"job"}},
      {"accuweather", "AccuWeather", false, "api-key", {"location.search"}, {"location"}},
      {"activecampaign",
       "ActiveCampaign",
       true,
       "api-key",
       {"campaign.list", "list.list"},
       {"marketing_asset"}},
      {"activetrail", "ActiveTrail", false, "api-key", {"group.list"}, {"marketing_group"}},
      {"adafruit_io", "Adafruit IO", true, "api-key", {"feed.list"}, {"iot_feed"}},
      {"addressfinder", "Addressfinder", false, "api-key", {"address.search"}, {"address"}},
      {"addresszen", "AddressZen", false, "api-key", {"address.search"}, {"address"}},
      {"adobe_commerce", "Adobe Commerce", false, "api-key", {"product.list"}, {"product"}},
      {"adyen", "Adyen", true, "api-key", {"merchant.list"}, {"merchant"}},
      {"adyntel", "Adyntel", false, "api-key", {"advertiser.list"}, {"advertiser"}},
      {"aeroleads", "AeroLeads", false, "api-key", {"prospect.list"}, {"prospect"}},
      {"affinda", "Affinda", true, "api-key", {"document.list"}, {"document"}},
      {"affinity", "Affinity", true, "api-key", {"list.read"}, {"crm_list"}},
      {"aftership", "AfterShip", false, "api-key", {"tracking.list"}, {"tracking"}},
      {"agentmail", "AgentMail", true, "api-key", {"inbox.list"}, {"inbox"}},
      {"agentql", "AgentQL", false, "api-key", {"usage.read"}, {"usage"}},
      {"agenty", "Agenty", false, "api-key", {"agent.list"}, {"data_agent"}},
      {"agiled", "Agiled", false, "api-key", {"project.list"}, {"project"}},
      {"agora", "Agora", false, "api-key", {"account.read"}, {"communication_account"}},
      {"ahrefs", "Ahrefs", true, "api-key", {"subscription.read"}, {"seo_account"}},
      {"aimfox", "Aimfox", false, "api-key", {"campaign.list"}, {"campaign"}},
      {"aircall",
       "Aircall",
       true,
       "api-key",
       {"user.list", "number.list"},
       {"user", "phone_number"}},
      {"airtable", "Airtable", true, "api-key", {"record.list", "base.read"}, {"base"}},
      {"algolia", "Algolia", false, "api-key", {"index.list"}, {"search_index"}},
      {"alibaba_cloud", "Alibaba Cloud", false, "api-key", {"bucket.list"}, {"storage_bucket"}},
      {"amplemarket", "Amplemarket", false, "api-key", {"sequence.list"}, {"sequence"}},
      {"amplitude", "Amplitude", true, "api-key", {"chart.read"}, {"chart"}},
      {"apollo", "Apollo", true, "api-key", {"organization.search"}, {"organization"}},
      {"asana", "Asana", true, "oauth", {"task.search", "project.list"}, {"workspace"}},
      {"ashby", "Ashby", true, "api-key", {"candidate.search"}, {"candidate"}},
      {"asin_data_api", "ASIN Data API", false, "api-key", {"product.read"}, {"product"}},
      {"atlas_so", "Atlas.so", false, "api-key", {"account.read"}, {"communication_account"}},
      {"attio", "Attio", true, "api-key", {"record.search"}, {"record"}},
      {"autobound", "Autobound", false, "api-key", {"account.read"}, {"sales_account"}},
      {"autom", "Autom", false, "api-key", {"workflow.list"}, {"workflow"}},
      {"aws_s3", "Amazon S3", true, "api-key", {"object.search", "bucket.read"}, {"bucket"}},
      {"ayrshare", "Ayrshare", true, "api-key", {"profile.list"}, {"social_profile"}},
  };
  return rows;
}

// One canned answer for the loopback fake; script() registers it with status 200.
struct Reply {
  // The path alone, without the query. Two pages of one listing therefore share a path and are
  // told apart only by their order in the case's replies.
  std::string path;
  std::string body;
  std::string content_type = "application/json";
};

// One action from connect to projected result: what to store on the connection, what to execute,
// which requests must reach the fake and which titles must come back. Cases are brace-initialised
// by position, so a field added in the middle shifts the values of every case.
struct ActionCase {
  std::string provider;
  std::string action;
  // These members are merged into the connect input. run_case does not read them, which is why the
  // Asana cases leave them empty.
  bj::object connect;  // apiKey, credentialValues, connectionConfigValues
  bj::object input;
  std::string method;
  // The number of entries is also the exact number of requests allowed, so a paged action lists
  // the request for its last page too. At least one entry is needed, because run_case goes on to
  // inspect the first request.
  Texts targets;     // every request's path and query, in order
  Headers headers;   // on the first request
  Texts absent;      // headers the first request must not carry
  std::string body;  // the first request's body
  std::vector<Reply> replies;
  Texts titles;  // the projected items' titles
};

// Marker planted in the canned records by item(). run_case searches the serialized result for it,
// so a projection that passes the provider's raw fields through fails the case.
const std::string kRaw = "raw-provider-field-7";

// Wraps JSON members in an object and appends the marker field. The members come without braces
// and must not be empty, as a comma follows them directly: "name":"T1" becomes
// {"name":"T1","rawPayload":"raw-provider-field-7"}.
std::string item(std::string members) {
  return "{" + members + R"(,"rawPayload":")" + kRaw + R"("})";
}

// Targets are compared as raw text, so the commas between field names stand here in their
// percent-encoded form, %2C. As these are plain character pointers, a concatenation that uses them
// needs a std::string on its left side.
const char* const kAsanaProjectFields = "opt_fields=name%2Cnotes%2Cpermalink_url%2Carchived";
const char* const kAsanaTaskFields = "opt_fields=name%2Cnotes%2Cpermalink_url%2Ccompleted%2Cdue_on";

// The 22 API-key actions; Asana's two run after its OAuth connect.
std::vector<ActionCase> key_cases() {
  const bj::object key{{"apiKey", "key-a1"}};
  const Headers accept = {{"accept", "application/json"}};
  // Takes the headers by value, so the caller's list stays as it was, and adds the JSON accept
  // header. Cases that skip this helper list "accept" among the absent headers instead.
  const auto with_accept = [&](Headers h) {
    h.insert(h.end(), accept.begin(), accept.end());
    return h;
  };
  // Aircall connects with a pair of credentials instead of one apiKey. Its cases expect a single
  // Basic authorization header made from that pair.
  const bj::object aircall{
      {"credentialValues", bj::object{{"apiId", "id1"}, {"apiToken", "tok1"}}}};
  // The cases differ mainly in how the key travels: in a header of the provider's own, as a Bearer
  // or Token value, or as Basic. For amplitude and ashby the stored key appears unchanged after
  // "Basic ". The paged cases show two ways to stop: aircall asks for page 2 and gets an empty
  // list, while airtable stops at the reply that has no offset.
  return {
      {"abuseipdb",
       "ip.check",
       key,
       {{"query", "203.0.113.9"}},
       "GET",
       {"/api/v2/check?ipAddress=203.0.113.9&maxAgeInDays=90"},
       {{"key", "key-a1"}},
       {"authorization", "accept"},
       "",
       {{"/api/v2/check",
         R"({"data":)" + item(R"("ipAddress":"203.0.113.9","abuseConfidenceScore":7)") + "}"}},
       {"203.0.113.9"}},
      {"abyssale",
       "design.list",
       key,
       {},
       "GET",
       {"/designs"},
       with_accept({{"x-api-key", "key-a1"}}),
       {"authorization"},
       "",
       {{"/designs", "[" + item(R"("name":"Banner","type":"static")") + "]"}},
       {"Banner"}},
      {"accredible",
       "credential.list",
       key,
       {},
       "GET",
       {"/v1/all_credentials?page_size=20"},
       with_accept({{"authorization", "Token token=key-a1"}}),
       {},
       "",
       {{"/v1/all_credentials",
         R"({"credentials":[)" + item(R"("name":"Cert A","status":"issued")") + "]}"}},
       {"Cert A"}},
      {"activecampaign",
       "campaign.list",
       key,
       {},
       "GET",
       {"/api/3/campaigns?limit=20"},
       with_accept({{"api-token", "key-a1"}}),
       {"authorization"},
       "",
       {{"/api/3/campaigns", R"({"campaigns":[)" + item(R"("name":"Spring","status":"1")") + "]}"}},
       {"Spring"}},
      {"activecampaign",
       "list.list",
       key,
       {},
       "GET",
       {"/api/3/lists?limit=20"},
       with_accept({{"api-token", "key-a1"}}),
       {"authorization"},
       "",
       {{"/api/3/lists", R"({"lists":[)" + item(R"("name":"Main","stringid":"main")") + "]}"}},
       {"Main"}},
      {"adafruit_io",
       "feed.list",
       {{"apiKey", "key-a1"}, {"connectionConfigValues", bj::object{{"username", "alice"}}}},
       {},
       "GET",
       {"/api/v2/alice/feeds"},
       with_accept({{"x-aio-key", "key-a1"}}),
       {"authorization"},
       "",
       {{"/api/v2/alice/feeds", "[" + item(R"("name":"temp","description":"T")") + "]"}},
       {"temp"}},
      {"adyen",
       "merchant.list",
       key,
       {},
       "GET",
       {"/v3/merchants"},
       with_accept({{"x-api-key", "key-a1"}}),
       {"authorization"},
       "",
       {{"/v3/merchants", R"({"data":[)" + item(R"("name":"Shop","id":"M1")") + "]}"}},
       {"Shop"}},
      {"affinda",
       "document.list",
       key,
       {},
       "GET",
       {"/v3/documents?limit=20"},
       with_accept({{"authorization", "Bearer key-a1"}}),
       {},
       "",
       {{"/v3/documents", R"({"results":[)" + item(R"("name":"cv.pdf","status":"ready")") + "]}"}},
       {"cv.pdf"}},
      {"affinity",
       "list.read",
       key,
       {},
       "GET",
       {"/lists"},
       with_accept({{"authorization", "Bearer key-a1"}}),
       {},
       "",
       {{"/lists", "[" + item(R"("name":"Deals","type":8)") + "," +
                       item(R"("name":"People","type":0)") + "]"}},
       {"Deals", "People"}},
      {"agentmail",
       "inbox.list",
       key,
       {},
       "GET",
       {"/v0/inboxes?limit=20"},
       with_accept({{"authorization", "Bearer key-a1"}}),
       {},
       "",
       {{"/v0/inboxes",
         R"({"inboxes":[)" + item(R"("display_name":"Support","inbox_id":"i1")") + "]}"}},
       {"Support"}},
      {"ahrefs",
       "subscription.read",
       key,
       {},
       "GET",
       {"/v3/subscription-info/limits-and-usage"},
       with_accept({{"authorization", "Bearer key-a1"}}),
       {},
       "",
       {{"/v3/subscription-info/limits-and-usage",
         item(R"("subscription":"Standard","usage":"10%")")}},
       {"Standard"}},
      {"aircall",
       "number.list",
       aircall,
       {},
       "GET",
       {"/v1/numbers?per_page=20&page=1", "/v1/numbers?per_page=20&page=2"},
       {{"authorization", "Basic aWQxOnRvazE="}},
       {"accept"},
       "",
       {{"/v1/numbers",
         R"({"numbers":[)" + item(R"("name":"Main line","availability_status":"open")") + "]}"},
        {"/v1/numbers", R"({"numbers":[]})"}},
       {"Main line"}},
      {"aircall",
       "user.list",
       aircall,
       {},
       "GET",
       {"/v1/users?per_page=20&page=1", "/v1/users?per_page=20&page=2"},
       {{"authorization", "Basic aWQxOnRvazE="}},
       {"accept"},
       "",
       {{"/v1/users",
         R"({"users":[)" + item(R"("name":"Ann","availability_status":"available")") + "]}"},
        {"/v1/users", R"({"users":[]})"}},
       {"Ann"}},
      {"airtable",
       "base.read",
       key,
       {{"baseId", "app1"}},
       "GET",
       {"/v0/meta/bases/app1/tables"},
       with_accept({{"authorization", "Bearer key-a1"}}),
       {},
       "",
       {{"/v0/meta/bases/app1/tables",
         R"({"tables":[)" + item(R"("name":"Tasks","description":"d")") + "]}"}},
       {"Tasks"}},
      {"airtable",
       "record.list",
       key,
       {{"baseId", "app1"}, {"tableIdOrName", "Tasks"}},
       "GET",
       {"/v0/app1/Tasks?pageSize=20", "/v0/app1/Tasks?pageSize=20&offset=itr2"},
       with_accept({{"authorization", "Bearer key-a1"}}),
       {},
       "",
       {{"/v0/app1/Tasks",
         R"({"records":[)" + item(R"("fields":{"Name":"R1"})") + R"(],"offset":"itr2"})"},
        {"/v0/app1/Tasks", R"({"records":[)" + item(R"("fields":{"Name":"R2"})") + "]}"}},
       {"R1", "R2"}},
      {"amplitude",
       "chart.read",
       {{"apiKey", "YWJjOmRlZg=="}},
       {{"chartId", "c9"}},
       "GET",
       {"/api/3/chart/c9/query"},
       with_accept({{"authorization", "Basic YWJjOmRlZg=="}}),
       {},
       "",
       {{"/api/3/chart/c9/query", item(R"("name":"Weekly","description":"d")")}},
       {"Weekly"}},
      {"apollo",
       "organization.search",
       key,
       {{"query", R"(Ac"me)"}},
       "POST",
       {"/api/v1/mixed_companies/search"},
       with_accept({{"x-api-key", "key-a1"}, {"content-type", "application/json"}}),
       {"authorization"},
       R"({"page":1,"per_page":20,"q_organization_name":"Ac\"me"})",
       {{"/api/v1/mixed_companies/search",
         R"({"organizations":[)" +
             item(R"("name":"Acme","industry":"x","website_url":"https://acme.test")") + "]}"}},
       {"Acme"}},
      {"ashby",
       "candidate.search",
       {{"apiKey", "YWJjOg=="}},
       {{"query", "Ann"}},
       "GET",
       {"/candidate.list?q=Ann"},
       with_accept({{"authorization", "Basic YWJjOg=="}}),
       {},
       "",
       {{"/candidate.list", R"({"results":[)" +
                                item(R"("name":"Ann","primaryEmailAddress":"a@x.test","id":"c1")") +
                                "]}"}},
       {"Ann"}},
      {"attio",
       "record.search",
       key,
       {{"object", "people"}, {"query", "Bo"}},
       "POST",
       {"/v2/objects/people/records/query?q=Bo"},
       with_accept({{"authorization", "Bearer key-a1"}}),
       {},
       "",
       {{"/v2/objects/people/records/query",
         R"({"data":[)" +
             item(
                 R"("id":{"record_id":"r1"},"created_at":"2026-01-01","web_url":"https://attio.test/r1")") +
             "]}"}},
       {"r1"}},
      {"ayrshare",
       "profile.list",
       key,
       {},
       "GET",
       {"/api/profiles"},
       with_accept({{"authorization", "Bearer key-a1"}}),
       {},
       "",
       {{"/api/profiles",
         R"({"profiles":[)" + item(R"("title":"Brand","profileKey":"pk")") + "]}"}},
       {"Brand"}},
  };
}

// Fixture for the desktop process and its loopback fake. A test starts the desktop itself, then
// connects a provider, grants the action and executes it. Connections point at the fake's origin,
// so the requests an action sends can be read back from there.
class LetterAChannelTest : public testing::ProviderPoolChannelTest {
 protected:
  LetterAChannelTest() : ProviderPoolChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The variables are set here because each test calls start_desktop() only after SetUp. They send
  // Asana's managed OAuth to a broker path on the fake and move the callback to a loopback port
  // that is free, so a run does not depend on a fixed port.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS", "asana");
    env_.set("NUVRA_ASANA_OAUTH_BROKER_BASE_URL", fake_.origin() + "/api/oauth/asana");
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_PROVIDER_POOL",
             std::to_string(testing::free_loopback_port()));
  }
  // Keeps the provider pool's entries in listing order. Callers depend on that order: they index
  // the result by row and compare the whole array across a restart.
  bj::value pool_definitions() {
    bj::array pool;
    const bj::value all = ok("connector_list_definitions", bj::object());
    for (const bj::value& d : all.as_array()) {
      if (d.at("sourceKind") == "provider_pool") pool.push_back(d);
    }
    return pool;
  }
  // Stores a connection whose base URL is the fake's origin. The extra members are written last
  // and replace a default of the same name, so passing baseUrl in extra would take the requests
  // away from the fake.
  void connect(const std::string& provider, bj::object extra) {
    bj::object input{{"instanceId", "app:" + provider}, {"baseUrl", fake_.origin()}};
    for (auto& member : extra) input[member.key()] = member.value();
    ok("connection_connect_api_key", bj::object{{"input", input}});
  }
  void grant(const std::string& provider, const std::string& action) {
    grant_on("app:" + provider, action);
  }
  // Only builds the request for an execution. The caller hands it to ok() or to refused(),
  // depending on the outcome it expects. The tests give each execution a key of its own, such as
  // run-1, s3-1 or no-1.
  static bj::value execute(const std::string& provider, const std::string& action, bj::object input,
                           const std::string& key) {
    return execute_on("app:" + provider, action, std::move(input), key);
  }
  // Registers the replies in list order, so the first page must come before the second when both
  // have the same path. Call it before the action runs, or the request finds no answer waiting.
  void script(const std::vector<Reply>& replies) {
    for (const Reply& r : replies) fake_.script(r.path, {200, r.content_type, r.body});
  }
  // Runs one case and checks every request it sent; the requests sent before it stay untouched.
  void run_case(const ActionCase& c, const std::string& key) {
    SCOPED_TRACE(c.provider + "/" + c.action);
    // The fake keeps its log across cases, so this count marks where the case's own requests
    // begin. With 5 requests logged before, a two-page case owns entries 5 and 6.
    const std::size_t before = fake_.requests().size();
    script(c.replies);
    const bj::value result =
        ok("connection_execute_capability", execute(c.provider, c.action, c.input, key));
    ASSERT_TRUE(result.is_object()) << bj::serialize(result);
    EXPECT_EQ(result.at("status"), "completed") << bj::serialize(result);
    const auto all = fake_.requests();
    // Checked before the log is indexed. One request too few would make the loop below read past
    // the end, and one too many means the action did not stop at its last page.
    ASSERT_EQ(all.size() - before, c.targets.size());
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      EXPECT_EQ(all[before + i].method, c.method);
      EXPECT_EQ(all[before + i].target, c.targets[i]);
    }
    // Refers into the local copy of the log. Headers and body are checked on this first request
    // only; later pages are checked for method and target.
    const testing::OAuthRecordedRequest& first = all[before];
    for (const auto& [name, value] : c.headers) EXPECT_EQ(first.header(name), value) << name;
    // libcurl's own "Accept: */*" is no header of the provider's.
    for (const std::string& name : c.absent) {
      // An empty value counts as a header that was not sent.
      const std::string value = first.header(name);
      EXPECT_TRUE(value.empty() || (name == "accept" && value == "*/*")) << name << ": " << value;
    }
    // Counts the raw header list because a lookup by name yields a single value and would not
    // reveal a content type sent twice. Zero is accepted, since a GET without a body needs none.
    std::size_t content_types = 0;
    for (const auto& [name, value] : first.headers) {
      if (ascii_lower(name) == "content-type") ++content_types;
    }
    EXPECT_LE(content_types, 1u);
    EXPECT_EQ(first.body, c.body);
    EXPECT_EQ(titles_of(result), c.titles);
    // The whole serialized result is searched, not just the titles, so the raw marker or the API
    // key is found at any depth of the answer.
    const std::string text = bj::serialize(result);
    EXPECT_EQ(text.find(kRaw), std::string::npos) << text;
    EXPECT_EQ(text.find("key-a1"), std::string::npos);
  }
  static std::string ascii_lower(std::string s) {
    // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
    // values, which a plain char above 127 can have.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
};

// Checks the table against the live listing, then against the instances and handles built from it,
// and last that a killed and restarted desktop reports the same pool.
TEST_F(LetterAChannelTest, DefinitionsEntriesAndHandlesSurviveAKill) {
  start_desktop();
  const bj::value pool = pool_definitions();
  const auto& rows = definitions();
  // At least, not exactly: the pool also holds providers of other letters. It is an ASSERT because
  // the loop below indexes the pool by row.
  ASSERT_GE(pool.as_array().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Definition& e = rows[i];
    const bj::value& d = pool.at(i);
    SCOPED_TRACE(e.id);
    EXPECT_EQ(d.at("id"), e.id.c_str());
    EXPECT_EQ(d.at("displayName"), e.name.c_str());
    EXPECT_EQ(d.at("status"), e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.at("authType"), e.auth.c_str());
    const bj::array& caps = d.at("capabilities").as_array();
    ASSERT_EQ(caps.size(), e.actions.size());
    for (std::size_t a = 0; a < caps.size(); ++a) {
      EXPECT_EQ(caps[a].at("capabilityId"), e.actions[a].c_str());
      // The full id joins the connector and the action, for example connection.ably.channel.list,
      // while capabilityId holds the action alone.
      EXPECT_EQ(caps[a].at("id"), ("connection." + e.id + "." + e.actions[a]).c_str());
      EXPECT_EQ(caps[a].at("routeCandidate"), e.ready);
    }
    const bj::array& kinds = d.at("resources").as_array();
    ASSERT_EQ(kinds.size(), e.kinds.size());
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      EXPECT_EQ(kinds[k].at("kind"), e.kinds[k].c_str());
    }
    EXPECT_EQ(d.at("metadataJson").at("manifestId"), ("nuvra.provider." + e.id + ".v1").c_str());
    EXPECT_EQ(d.at("metadataJson").at("providerMaturity").at("level"),
              e.ready ? "action_ready" : "catalog_only");
  }
  // The other letters follow letter a; none of them shares an id with it.
  for (std::size_t i = rows.size(); i < pool.as_array().size(); ++i) {
    EXPECT_FALSE(std::string(pool.at(i).at("id").as_string()).starts_with("a")) << i;
  }
  const bj::value s3 = ok("connector_get_definition", bj::object{{"connectorId", "aws_s3"}});
  // Position 41 is aws_s3's row counted from zero. The single lookup must return the same document
  // as the listing.
  EXPECT_EQ(s3, pool.at(41));
  // Boost.JSON compares objects without regard to member order, so the equality above cannot see a
  // reordering. Comparing the first 12 characters of the text, {"aliases":[, pins aliases as the
  // first member.
  EXPECT_EQ(bj::serialize(s3.at("metadataJson")).substr(0, 12), R"({"aliases":[)");

  const bj::value instances = ok("connection_list_instances", bj::object());
  // A set, because the order of the instances does not matter here. The "app:a" prefix leaves out
  // the pool's other letters.
  std::set<std::string> apps;
  for (const bj::value& i : instances.as_array()) {
    const std::string id(i.at("id").as_string());
    if (i.at("sourceKind") == "provider_pool" && id.starts_with("app:a")) apps.insert(id);
  }
  std::set<std::string> expected_apps;
  for (const Definition& e : rows) {
    if (e.ready) expected_apps.insert("app:" + e.id);
  }
  EXPECT_EQ(apps, expected_apps);
  // A fixed number beside the derived set: it fails when a row's ready flag changes, even if the
  // desktop changed along with it, so such a change has to be made here on purpose.
  EXPECT_EQ(apps.size(), 19u);
  // The handles of connections not configured yet show when that status is asked for.
  const bj::value handles =
      ok("connection_list_resources",
         bj::object{{"query", bj::object{{"status", "not-configured"}, {"limit", 500}}}});
  std::set<std::string> handle_ids;
  for (const bj::value& h : handles.as_array()) {
    const std::string id(h.at("id").as_string());
    if (id.starts_with("provider-pool:a")) handle_ids.insert(id);
  }
  std::set<std::string> expected_handles;
  for (const Definition& e : rows) {
    if (!e.ready) continue;
    for (const std::string& kind : e.kinds)
      expected_handles.insert("provider-pool:" + e.id + ":" + kind);
  }
  EXPECT_EQ(handle_ids, expected_handles) << bj::serialize(handles);
  // The 19 ready providers give one handle each, and aircall's second kind makes it 20.
  EXPECT_EQ(handle_ids.size(), 20u);

  kill_and_restart();
  EXPECT_EQ(pool_definitions(), pool);
}

// Reads the permission mappings that the picker offers for an instance, checking both their values
// and the order of their members.
TEST_F(LetterAChannelTest, ThePickerReturnsTheListingEntries) {
  start_desktop();
  const bj::value picked = ok("connection_pick_resources",
                              bj::object{{"input", bj::object{{"instanceId", "app:aws_s3"}}}});
  const bj::array& mappings = picked.at("permissionScopeMappings").as_array();
  // One mapping for each of the connector's two actions, in the order of its definition:
  // object.search, then bucket.read.
  ASSERT_EQ(mappings.size(), 2u) << bj::serialize(picked);
  // Compares content only, because object equality ignores member order. The order is checked
  // separately through keys_of below.
  EXPECT_EQ(mappings[0],
            bj::parse(R"({"connectorId":"aws_s3","resourceKind":"bucket",)"
                      R"("capabilityId":"object.search","capabilityTitle":"Search S3 objects",)"
                      R"("grantScopeKinds":["organization","project","role"],)"
                      R"("providerOauthScopes":["s3:GetObject","s3:ListBucket"],)"
                      R"("identityRequired":"api_key","riskLevel":"low",)"
                      R"("writeOperation":false,"approvalRequired":false})"));
  EXPECT_EQ(mappings[1].at("capabilityId"), "bucket.read");
  // The picker answers in its record's order, the last page with a null cursor; each mapping in
  // its own order.
  EXPECT_EQ(testing::keys_of(picked),
            (std::vector<std::string>{"schemaVersion", "instanceId", "connectorId", "resources",
                                      "totalCount", "nextCursor", "hasMore",
                                      "permissionScopeMappings", "selectedScopeKind",
                                      "selectedScopeId", "detailJson"}));
  EXPECT_EQ(picked.at("nextCursor"), nullptr);
  EXPECT_EQ(testing::keys_of(mappings[0]),
            (std::vector<std::string>{"connectorId", "resourceKind", "capabilityId",
                                      "capabilityTitle", "grantScopeKinds", "providerOauthScopes",
                                      "identityRequired", "riskLevel", "writeOperation",
                                      "approvalRequired"}));
  EXPECT_TRUE(testing::sorted_at_every_level(picked.at("detailJson")));
  // A kind in the input replaces the definition's own: Asana's row says "workspace", yet both
  // mappings must come back with "portfolio", while capabilities, scopes and identity stay
  // Asana's.
  const bj::value overridden =
      ok("connection_pick_resources",
         bj::object{{"input", bj::object{{"instanceId", "app:asana"}, {"kind", "portfolio"}}}});
  const bj::array& asana = overridden.at("permissionScopeMappings").as_array();
  ASSERT_EQ(asana.size(), 2u);
  EXPECT_EQ(asana[0].at("capabilityId"), "task.search");
  EXPECT_EQ(asana[0].at("resourceKind"), "portfolio");
  EXPECT_EQ(asana[1].at("resourceKind"), "portfolio");
  EXPECT_EQ(asana[1].at("providerOauthScopes"), (bj::array{"projects:read"}));
  EXPECT_EQ(asana[1].at("identityRequired"), "oauth2");
}

TEST_F(LetterAChannelTest, EveryActionRunsAgainstTheConnectionsBaseUrl) {
  start_desktop();
  const std::vector<ActionCase> cases = key_cases();
  std::set<std::string> connected;
  for (const ActionCase& c : cases) {
    // insert().second is true only for a provider's first case, so activecampaign, aircall and
    // airtable connect once although they have two cases each. The grant is needed for every
    // action.
    if (connected.insert(c.provider).second) connect(c.provider, c.connect);
    grant(c.provider, c.action);
  }
  int n = 0;
  // The runs start after all connections and grants are in place, so each case works beside the
  // other providers' connections and has to pick its own credentials.
  for (const ActionCase& c : cases) run_case(c, "run-" + std::to_string(++n));

  // Amazon S3 through its signing runtime: what the fake received carries a valid signature.
  connect("aws_s3", {{"credentialValues",
                      bj::object{{"accessKeyId", "AKIDTEST"}, {"secretAccessKey", "s3-secret-1"}}},
                     {"connectionConfigValues", bj::object{{"region", "eu-west-1"}}}});
  grant("aws_s3", "bucket.read");
  grant("aws_s3", "object.search");
  // Both S3 actions address the same path, so each reply is registered just before the action that
  // uses it. The first answers the location read, the second the object listing.
  fake_.script("/logs",
               {200, "application/xml", "<LocationConstraint>eu-west-1</LocationConstraint>"});
  const bj::value location = ok("connection_execute_capability",
                                execute("aws_s3", "bucket.read", {{"bucketName", "logs"}}, "s3-1"));
  EXPECT_EQ(titles_of(location), Texts{"logs"}) << bj::serialize(location);
  fake_.script("/logs", {200, "application/xml",
                         "<ListBucketResult><Contents><Key>a b.txt</Key><LastModified>2026-01-01"
                         "</LastModified><Size>3</Size></Contents></ListBucketResult>"});
  const bj::value objects =
      ok("connection_execute_capability",
         execute("aws_s3", "object.search", {{"bucketName", "logs"}, {"query", "a b"}}, "s3-2"));
  EXPECT_EQ(titles_of(objects), Texts{"a b.txt"}) << bj::serialize(objects);
  const auto sent = fake_.requests_to("/logs");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/logs?location=");
  // The prefix "a b" is expected as a+b, with a plus for the space. The signature is recomputed
  // over this exact target, so the encoding is part of what is checked.
  EXPECT_EQ(sent[1].target, "/logs?list-type=2&max-keys=20&prefix=a+b");
  for (const auto& request : sent) {
    const std::string date = request.header("x-amz-date");
    // Guards the substr calls below, which rely on the 16-character form YYYYMMDDTHHMMSSZ: the
    // hour starts at index 9, the minute at 11 and the second at 13.
    ASSERT_EQ(date.size(), 16u);
    // Adds the dashes and colons that the RFC 3339 parser needs. Using the time the request itself
    // carries makes the recomputed signature independent of the test's clock.
    const Timestamp at = *parse_rfc3339(date.substr(0, 4) + "-" + date.substr(4, 2) + "-" +
                                        date.substr(6, 2) + "T" + date.substr(9, 2) + ":" +
                                        date.substr(11, 2) + ":" + date.substr(13, 2) + "Z");
    // Signs again with the received URL and time and the credentials stored at connect. The
    // signatures match only if the desktop signed the very query it sent, with the same region and
    // keys.
    auto expected = domain::connectors::provider_pool::sign_s3_request(
        "GET", fake_.origin() + request.target, "eu-west-1", "AKIDTEST", "s3-secret-1",
        std::nullopt, at);
    ASSERT_TRUE(expected);
    EXPECT_EQ(request.header("authorization"), expected->authorization);
    // These GET requests carry no body, so the payload hash is that of the empty string.
    EXPECT_EQ(request.header("x-amz-content-sha256"), sha256_hex_of_bytes(""));
    // The S3 replies are XML, so the JSON accept header that most of the other cases expect must
    // not be sent here.
    EXPECT_NE(request.header("accept"), "application/json");
  }

  // A SIGKILL and a restart: the connections and grants hold and the actions still run.
  kill_and_restart();
  // Nothing is connected or granted again, so this abuseipdb case passes only from stored state.
  // The fake outlives the restart, and run_case counts from its current log.
  run_case(cases[0], "after-restart");
}

TEST_F(LetterAChannelTest, AsanaRunsAfterItsOAuthConnect) {
  start_desktop();
  // Registered before the browser step, since following the URL is what leads to the token
  // exchange. No connect() call gives Asana a base URL; the baseUrl in this reply brings its later
  // API requests to the fake.
  fake_.script("/api/oauth/asana/exchange",
               {200, "application/json",
                bj::serialize(bj::object{{"code", 0},
                                         {"data", bj::object{{"accessToken", "asana-access-1"},
                                                             {"refreshToken", "asana-refresh-1"},
                                                             {"expiresIn", 3600},
                                                             {"accountLabel", "Asana Account"},
                                                             {"baseUrl", fake_.origin()}}}})});
  const bj::value started = ok("connection_start_oauth",
                               bj::object{{"input", bj::object{{"instanceId", "app:asana"},
                                                               {"authMode", "managed_oauth"}}}});
  ASSERT_TRUE(started.is_object());
  const std::string url(started.at("browserUrl").as_string());
  // The URL must begin with the broker base set in SetUp, which shows that the managed flow goes
  // through the broker and not to a host of the provider's.
  ASSERT_TRUE(url.starts_with(fake_.origin() + "/api/oauth/asana/start?")) << url;
  // follow() stands in for the browser and returns what the desktop's callback answered. The 200
  // is asserted before any grant or action, as both cases below need the access token from this
  // connect.
  const std::string page = fake_.follow(url).callback_response;
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  grant("asana", "project.list");
  grant("asana", "task.search");
  const Headers bearer = {{"authorization", "Bearer asana-access-1"},
                          {"accept", "application/json"}};
  // Covers paging by token: the first reply names offset o2, which must be appended to the
  // otherwise unchanged target, and the null next_page in the second reply ends the listing after
  // two requests.
  const ActionCase projects{
      "asana",
      "project.list",
      {},
      {{"workspaceId", "w1"}},
      "GET",
      {std::string("/api/1.0/workspaces/w1/projects?archived=false&limit=20&") +
           kAsanaProjectFields,
       std::string("/api/1.0/workspaces/w1/projects?archived=false&limit=20&") +
           kAsanaProjectFields + "&offset=o2"},
      bearer,
      {},
      "",
      {{"/api/1.0/workspaces/w1/projects",
        R"({"data":[)" +
            item(R"("name":"P1","notes":"n","permalink_url":"https://asana.test/p1")") +
            R"(],"next_page":{"offset":"o2"}})"},
       {"/api/1.0/workspaces/w1/projects",
        R"({"data":[)" + item(R"("name":"P2","notes":"n")") + R"(],"next_page":null})"}},
      {"P1", "P2"}};
  run_case(projects, "asana-1");
  // The space in "bug 1" is expected as a plus. The reply has no next_page member at all, which
  // must end the search after one request, just as a null does.
  const ActionCase tasks{
      "asana",
      "task.search",
      {},
      {{"workspaceId", "w1"}, {"query", "bug 1"}},
      "GET",
      {std::string("/api/1.0/workspaces/w1/tasks/search?text=bug+1&limit=20&") + kAsanaTaskFields},
      bearer,
      {},
      "",
      {{"/api/1.0/workspaces/w1/tasks/search", R"({"data":[)" + item(R"("name":"T1")") + "]}"}},
      {"T1"}};
  run_case(tasks, "asana-2");
  const std::string text = bj::serialize(ok("connection_list_instances", bj::object()));
  // Run after the token has been used, so it is certainly stored by then; the listing of instances
  // must still not show it.
  EXPECT_EQ(text.find("asana-access-1"), std::string::npos);
}

TEST_F(LetterAChannelTest, RefusalsSendNothing) {
  start_desktop();
  connect("abuseipdb", {{"apiKey", "key-a1"}});
  // Connecting with this username succeeds; it is refused only when an action would put it into
  // the request path, as the last entry of the refusals shows.
  connect("adafruit_io",
          {{"apiKey", "key-a1"}, {"connectionConfigValues", bj::object{{"username", "../admin"}}}});
  // A near miss is no capability of the connection: it cannot be granted, and no route runs it.
  for (const std::string action : {"IP.check", "ip.checks", "ip.chec"}) {
    EXPECT_EQ(refused("connection_upsert_grant",
                      bj::object{{"input", bj::object{{"instanceId", "app:abuseipdb"},
                                                      {"capabilityId", action},
                                                      {"scopeKind", "capability"},
                                                      {"scopeId", action}}}}),
              "连接实例不提供能力: " + action);
  }
  // The valid actions are granted so that their refusals below come from the input or the
  // connection config, not from a missing grant.
  grant("abuseipdb", "ip.check");
  grant("adafruit_io", "feed.list");
  struct Refusal {
    std::string provider;
    std::string action;
    bj::object input;
    std::string text;
  };
  // The first three expected texts end with a space on purpose: "capability=ip.chec " cannot match
  // inside a message about ip.check. A query of blanks must be refused with the same text as one
  // that is left out.
  const std::vector<Refusal> refusals = {
      {"abuseipdb", "IP.check", {{"query", "203.0.113.9"}}, "capability=IP.check "},
      {"abuseipdb", "ip.checks", {{"query", "203.0.113.9"}}, "capability=ip.checks "},
      {"abuseipdb", "ip.chec", {{"query", "203.0.113.9"}}, "capability=ip.chec "},
      {"abuseipdb", "ip.check", {}, "Missing required field query."},
      {"abuseipdb", "ip.check", {{"query", "  "}}, "Missing required field query."},
      {"adafruit_io",
       "feed.list",
       {},
       "Connection config field username is not a safe path segment."},
  };
  int n = 0;
  for (const Refusal& r : refusals) {
    const std::string text =
        refused("connection_execute_capability",
                execute(r.provider, r.action, r.input, "no-" + std::to_string(++n)));
    EXPECT_NE(text.find(r.text), std::string::npos) << r.action << ": " << text;
  }
  // Covers the whole test, so the refused calls, the two connects and the grants must all have
  // left the fake's log empty.
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace nuvra
