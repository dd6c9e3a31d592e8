// The letter-e and letter-f providers from outside: head-less nuvra_desktop on its test channel,
// one loopback fake provider that records each request and answers canned documents (the
// connection's stored base URL wins over the provider's host), and tavrel beside it answering
// the definitions through its bridge over the same data directory.
#include <signal.h>

#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/loopback_client.h"
#include "testing/provider_pool_channel_fixture.h"
#include "utils/json_reader.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One expected row of the catalog, compared field by field with what connector_list_definitions
// answers. The members are filled by position in the rows below, so their order must not change
// without the rows.
struct Definition {
  std::string id;
  std::string name;
  // Decides several expectations at once. True means status "not-configured", maturity
  // "action_ready", capabilities that are route candidates and an "app:" instance. False means
  // "available", "catalog_only", no route candidate and no instance.
  bool ready;
  // Compared by position with the definition's capabilities, so the order within a row counts as
  // well as the names.
  Texts actions;
  // Also compared by position. The first one is the default kind the picker shows, as with
  // Freshdesk, whose support_group stands for both of its actions.
  Texts kinds;
};

// The letter-e providers in registration order ("email_list_verify" after "emailoctopus"), then the
// 41 of letter f. ElevenLabs is not among them: the built-in audio connector owns that id, and the
// catalog keeps the first definition of an id.
const std::vector<Definition>& definitions() {
  // Built on the first call and kept for the life of the program, so the tests may hold references
  // into it. Row order is part of the expectation: row i is matched with the i-th pool definition,
  // and one test takes index 1 to be Elasticsearch.
  static const std::vector<Definition> rows = {
      {"easypost", "EasyPost", true, {"tracker.list"}, {"tracker"}},
      {"elasticsearch",
       "Elasticsearch",
       true,
       {"index.list", "cluster.health.read"},
       {"search_index"}},
      {"elevio", "Elevio", false, {"article.list"}, {"knowledge_article"}},
      {"elorus", "Elorus", false, {"invoice.list"}, {"invoice"}},
      {"emailable", "Emailable", false, {"account.read"}, {"communication_account"}},
      {"emailoctopus", "EmailOctopus", false, {"account.read"}, {"communication_account"}},
      {"email_list_verify", "EmailListVerify", false, {"account.read"}, {"communication_account"}},
      {"encharge", "Encharge", false, {"account.read"}, {"communication_account"}},
      {"encodian", "Encodian", false, {"template.list"}, {"document_template"}},
      {"erpnext", "ERPNext", false, {"project.list"}, {"project"}},
      {"esignatures", "eSignatures.io", false, {"contract.list"}, {"contract"}},
      {"espocrm", "EspoCRM", false, {"account.list"}, {"crm_account"}},
      {"evenium", "Evenium", false, {"event.list"}, {"event"}},
      {"eventee", "Eventee", false, {"event.list"}, {"event"}},
      {"eventzilla", "Eventzilla", false, {"event.list"}, {"event"}},
      {"everhour", "Everhour", false, {"project.list"}, {"time_project"}},
      {"expofp", "ExpoFP", false, {"event.list"}, {"event"}},
      {"feathery", "Feathery", false, {"form.list"}, {"form"}},
      {"featurebase", "Featurebase", false, {"feedback.list"}, {"feedback"}},
      {"fellow", "Fellow", false, {"meeting.list"}, {"meeting"}},
      {"felt", "Felt", false, {"map.list"}, {"map"}},
      {"fern", "Fern", false, {"account.read"}, {"provider_account"}},
      {"ffhub", "FFHub", false, {"account.read"}, {"provider_account"}},
      {"fiber_ai", "Fiber AI", false, {"account.read"}, {"provider_account"}},
      {"fidel_api", "Fidel API", false, {"account.read"}, {"provider_account"}},
      {"figma", "Figma", true, {"file.read", "project.files.list"}, {"file"}},
      {"files_com", "Files.com", false, {"file.list"}, {"file"}},
      {"fillout", "Fillout", true, {"form.list"}, {"form"}},
      {"finage", "Finage", false, {"account.read"}, {"provider_account"}},
      {"financial_modeling_prep",
       "Financial Modeling Prep",
       false,
       {"account.read"},
       {"provider_account"}},
      {"findymail", "Findymail", false, {"account.read"}, {"provider_account"}},
      {"fireberry", "Fireberry", false, {"account.list"}, {"crm_account"}},
      {"firecrawl", "Firecrawl", true, {"credit_usage.read"}, {"provider_account"}},
      {"fireflies", "Fireflies", false, {"account.read"}, {"provider_account"}},
      {"firehydrant", "FireHydrant", true, {"incident.list"}, {"incident"}},
      {"firstbase", "Firstbase", false, {"asset.list"}, {"asset"}},
      {"fixer", "Fixer", false, {"account.read"}, {"provider_account"}},
      {"flagsmith", "Flagsmith", false, {"account.read"}, {"provider_account"}},
      {"float", "Float", false, {"project.list"}, {"resource_project"}},
      {"flomo", "flomo", false, {"memo.list"}, {"memo"}},
      {"flowise_ai", "FlowiseAI", false, {"account.read"}, {"provider_account"}},
      {"fluxguard", "Fluxguard", false, {"account.read"}, {"provider_account"}},
      {"fly_io", "Fly.io", false, {"account.read"}, {"provider_account"}},
      {"folk", "folk", false, {"group.list"}, {"crm_group"}},
      {"fomo", "Fomo", false, {"account.read"}, {"provider_account"}},
      {"football_data", "football-data.org", false, {"account.read"}, {"provider_account"}},
      {"forem", "Forem", false, {"account.read"}, {"provider_account"}},
      {"formbricks", "Formbricks", true, {"survey.list"}, {"survey"}},
      {"formcarry", "Formcarry", false, {"account.read"}, {"provider_account"}},
      {"formsite", "Formsite", false, {"account.read"}, {"provider_account"}},
      {"formspree", "Formspree", false, {"account.read"}, {"provider_account"}},
      {"foursquare", "Foursquare", false, {"account.read"}, {"provider_account"}},
      {"foxit_cloud_api", "Foxit Cloud API", false, {"account.read"}, {"provider_account"}},
      {"fraudlabs_pro", "FraudLabs Pro", false, {"account.read"}, {"provider_account"}},
      {"freshdesk",
       "Freshdesk",
       true,
       {"group.list", "product.list"},
       {"support_group", "support_product"}},
      {"freshsales", "Freshsales", false, {"account.read"}, {"provider_account"}},
      {"freshservice", "Freshservice", true, {"department.list"}, {"service_department"}},
      {"front", "Front", true, {"account.list"}, {"communication_account"}},
  };
  return rows;
}

// What the picker lists for a provider: capability, title, default kind, provider scopes.
struct Mapping {
  // Joined to the provider's id by the picker test. Mappings are matched by position, so a
  // provider's rows must follow the order in which the picker answers them.
  std::string capability;
  std::string title;
  // The kind shown when the pick request names none. A kind given in the request replaces it in
  // every mapping.
  std::string kind;
  // A single scope, expected as a one-element array in providerOauthScopes.
  std::string scope;
};

// The keys are the same ten providers that definitions() marks ready. Making another provider
// ready needs a row here too, because the picker test walks only this map and would pass over the
// newcomer.
const std::map<std::string, std::vector<Mapping>>& picker_rows() {
  static const std::map<std::string, std::vector<Mapping>> rows = {
      {"easypost", {{"tracker.list", "List EasyPost trackers", "tracker", "read"}}},
      {"elasticsearch",
       {{"index.list", "List Elasticsearch indices", "search_index", "monitor"},
        {"cluster.health.read", "Read Elasticsearch cluster health", "search_index", "monitor"}}},
      {"figma",
       {{"file.read", "Read Figma file metadata", "file", "file_metadata:read"},
        {"project.files.list", "List Figma project files", "file", "projects:read"}}},
      {"fillout", {{"form.list", "List Fillout forms", "form", "read"}}},
      {"firecrawl",
       {{"credit_usage.read", "Read Firecrawl credit usage", "provider_account", "read"}}},
      {"firehydrant", {{"incident.list", "List FireHydrant incidents", "incident", "read"}}},
      {"formbricks", {{"survey.list", "List Formbricks surveys", "survey", "read"}}},
      {"freshdesk",
       {{"group.list", "List Freshdesk groups", "support_group", "read"},
        {"product.list", "List Freshdesk products", "support_group", "read"}}},
      {"freshservice",
       {{"department.list", "List Freshservice departments", "service_department", "read"}}},
      {"front", {{"account.list", "List Front accounts", "communication_account", "read"}}},
  };
  return rows;
}

// One action run from end to end: what the caller passes in, the single request that must leave
// the desktop, the canned reply and the titles that must come out. run_case() reads every member,
// and the initialisers in action_cases() are positional.
struct ActionCase {
  std::string provider;
  std::string action;
  // The action's arguments. Figma's cases show them going into the path: fileKey "k1" becomes
  // /v1/files/k1/meta.
  bj::object input;
  std::string target;  // the request's path and query
  // Headers that must arrive with exactly these values. Others may be present unless they are
  // listed in absent.
  Headers headers;
  Texts absent;  // headers the request must not carry
  // The path alone, under which the fake provider files the reply. It differs from target when
  // there is a query: /v2/trackers here against /v2/trackers?page_size=20 there.
  std::string path;
  std::string reply;
  Texts titles;  // the projected items' titles
};

// A marker that item() plants in each reply object and run_case() searches for in the result.
// Finding it would mean that a provider field was passed through without projection. It must not
// occur in an expected title.
const std::string kRaw = "raw-provider-field-9";
// The API key given to every connection. The two Basic values in action_cases() are encodings of
// this very text, so changing it means encoding them again.
const std::string kKey = "key-ef1";

// Takes the members without their braces and closes the object with the marker: "name":"IT"
// becomes {"name":"IT","rawPayload":"raw-provider-field-9"}. The members must not be empty, as the
// comma that follows them would then leave invalid JSON.
std::string item(std::string members) {
  return "{" + members + R"(,"rawPayload":")" + kRaw + R"("})";
}

// Writes count objects joined by commas, with no brackets around them, titled T1 up to T<count>.
// Called with 2 and "tracking_code" it gives the objects for T1 and T2; a count of zero gives an
// empty string.
std::string items_of(int count, const std::string& title_member) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) out += ",";
    out += item("\"" + title_member + "\":\"T" + std::to_string(i) + "\"");
  }
  return out;
}

// The runnable actions but ElevenLabs' (its id is the audio connector's).
std::vector<ActionCase> action_cases() {
  const Headers accept = {{"accept", "application/json"}};
  // Adds the Accept header to a case's own headers. Each case below either goes through this or
  // lists "accept" as absent, so both kinds of provider are pinned.
  const auto with_accept = [&](Headers h) {
    h.insert(h.end(), accept.begin(), accept.end());
    return h;
  };
  const std::string bearer = "Bearer " + kKey;
  // Basic of "key-ef1:" and of "key-ef1:X".
  const std::string easypost_basic = "Basic a2V5LWVmMTo=";
  // Freshdesk and Freshservice put a placeholder password X after the colon, while EasyPost leaves
  // the password empty. That is why the two encodings differ only at their end.
  const std::string freshworks_basic = "Basic a2V5LWVmMTpY";
  // The order is relied on elsewhere: a test picks cases by the indices 1 and 9, and another needs
  // Front last. The EasyPost reply holds seven trackers, one without a tracking_code and six with,
  // yet five titles are expected: trk_0, taken from the id, then T1 to T4. So the case covers both
  // the title's fallback and the cut to five items.
  return {
      {"easypost",
       "tracker.list",
       {},
       "/v2/trackers?page_size=20",
       with_accept({{"authorization", easypost_basic}}),
       {},
       "/v2/trackers",
       R"({"trackers":[)" + item(R"("id":"trk_0","status":"new")") + "," +
           items_of(6, "tracking_code") + "]}",
       {"trk_0", "T1", "T2", "T3", "T4"}},
      {"elasticsearch",
       "index.list",
       {},
       "/_cat/indices?format=json&h=health%2Cstatus%2Cindex%2Cdocs.count%2Cstore.size&s=index",
       with_accept({{"authorization", "ApiKey " + kKey}}),
       {},
       "/_cat/indices",
       "[" + item(R"("index":"logs","health":"green")") + "," +
           item(R"("index":"metrics","health":"yellow")") + "]",
       {"logs", "metrics"}},
      {"elasticsearch",
       "cluster.health.read",
       {},
       "/_cluster/health",
       with_accept({{"authorization", "ApiKey " + kKey}}),
       {},
       "/_cluster/health",
       item(R"("cluster_name":"prod","status":"green","number_of_nodes":3)"),
       {"prod"}},
      {"figma",
       "file.read",
       {{"fileKey", "k1"}},
       "/v1/files/k1/meta",
       with_accept({{"x-figma-token", kKey}}),
       {"authorization"},
       "/v1/files/k1/meta",
       item(R"("name":"Design","last_touched_at":"2026-01-01","thumbnail_url":"https://f.test/t")"),
       {"Design"}},
      {"figma",
       "project.files.list",
       {{"projectId", "p1"}},
       "/v1/projects/p1/files",
       with_accept({{"x-figma-token", kKey}}),
       {"authorization"},
       "/v1/projects/p1/files",
       R"({"name":"Project","files":[)" + item(R"("name":"Home","last_modified":"2026-01-02")") +
           "]}",
       {"Home"}},
      {"fillout",
       "form.list",
       {},
       "/v1/api/forms",
       with_accept({{"authorization", bearer}}),
       {},
       "/v1/api/forms",
       "[" + item(R"("name":"Signup","status":"live")") + "]",
       {"Signup"}},
      {"firecrawl",
       "credit_usage.read",
       {},
       "/v2/team/credit-usage",
       {{"authorization", bearer}},
       {"accept"},
       "/v2/team/credit-usage",
       item(R"("success":true,"data":{"planCredits":500,"remainingCredits":120})"),
       {"500"}},
      {"firehydrant",
       "incident.list",
       {},
       "/v1/incidents",
       with_accept({{"authorization", bearer}}),
       {},
       "/v1/incidents",
       R"({"data":[)" + item(R"("name":"Outage","current_milestone":"resolved")") + "]}",
       {"Outage"}},
      {"formbricks",
       "survey.list",
       {},
       "/api/v1/management/surveys",
       {{"x-api-key", kKey}},
       {"authorization", "accept"},
       "/api/v1/management/surveys",
       R"({"data":{"surveys":[)" + item(R"("name":"NPS","status":"inProgress")") + "]}}",
       {"NPS"}},
      {"freshdesk",
       "group.list",
       {},
       "/api/v2/groups",
       {{"authorization", freshworks_basic}},
       {"accept"},
       "/api/v2/groups",
       "[" + item(R"("name":"Billing","description":"d")") + "]",
       {"Billing"}},
      {"freshdesk",
       "product.list",
       {},
       "/api/v2/products",
       {{"authorization", freshworks_basic}},
       {"accept"},
       "/api/v2/products",
       "[" + item(R"("name":"App","description":"d")") + "]",
       {"App"}},
      {"freshservice",
       "department.list",
       {},
       "/api/v2/departments",
       {{"authorization", freshworks_basic}},
       {"accept"},
       "/api/v2/departments",
       R"({"departments":[)" + item(R"("name":"IT","description":"d")") + "]}",
       {"IT"}},
      {"front",
       "account.list",
       {},
       "/accounts",
       {{"authorization", bearer}},
       {"accept"},
       "/accounts",
       R"({"_results":[)" + item(R"("name":"Acme","status":"active")") + "]}",
       {"Acme"}},
  };
}

// Adds tavrel and the letter-e and letter-f expectations to the shared channel fixture. A test
// starts the desktop first, then connects a provider, then grants its actions, and only then runs
// them.
class LettersEFChannelTest : public testing::ProviderPoolChannelTest {
 protected:
  LettersEFChannelTest() : ProviderPoolChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // Ends tavrel before the base class tears down, since it works over the same data directory as
  // the desktop. Waiting after the kill reaps the child, so no zombie is left behind.
  void TearDown() override {
    // Zero means that tavrel was never started. The guard matters because kill() with pid 0 would
    // signal the test's own process group.
    if (tavrel_ > 0) {
      ::kill(tavrel_, SIGKILL);
      (void)testing::wait_exit_code(tavrel_);
    }
    ProviderPoolChannelTest::TearDown();
  }
  // The provider-pool definitions of letters e and f, in catalog order.
  static bj::array ef_of(const bj::value& all) {
    bj::array out;
    for (const bj::value& d : all.as_array()) {
      const std::string id(d.at("id").as_string());
      // Both conditions are needed. The letter alone would let in records from other sources, such
      // as the audio connector's elevenlabs.
      if (d.at("sourceKind") == "provider_pool" && (id.starts_with("e") || id.starts_with("f"))) {
        out.push_back(d);
      }
    }
    return out;
  }
  bj::array pool_definitions() { return ef_of(ok("connector_list_definitions", bj::object())); }
  // Connects each provider once and grants each action once, however often they occur in the
  // cases. Figma's two cases make one connection and two grants, and a repeated case adds nothing.
  // The connection always comes before the first grant for it.
  void connect_and_grant_all(const std::vector<ActionCase>& cases) {
    std::set<std::string> connected;
    std::set<std::string> granted;
    for (const ActionCase& c : cases) {
      if (connected.insert(c.provider).second) connect(c.provider, {{"apiKey", kKey}});
      if (granted.insert(c.provider + "/" + c.action).second) grant(c.provider, c.action);
    }
  }
  // Runs one case and checks the one request it sent.
  bj::value run_case(const ActionCase& c, const std::string& key) {
    SCOPED_TRACE(c.provider + "/" + c.action);
    // Earlier cases have left their requests in the record. If it holds 3 now, this case's request
    // must be at index 3 and the size must become 4.
    const std::size_t before = fake_.requests().size();
    fake_.script(c.path, {200, "application/json", c.reply});
    const bj::value result =
        ok("connection_execute_capability", execute(c.provider, c.action, c.input, key));
    // Leaves early because at() on a value that is not an object would throw and hide the real
    // answer.
    if (!result.is_object()) {
      ADD_FAILURE() << bj::serialize(result);
      return result;
    }
    EXPECT_EQ(result.at("status"), "completed") << bj::serialize(result);
    const auto all = fake_.requests();
    EXPECT_EQ(all.size() - before, 1u);
    // The count check above does not stop the function, so this return keeps the index below
    // within bounds when nothing was sent.
    if (all.size() == before) return result;
    const testing::OAuthRecordedRequest& sent = all[before];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.body, "");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(sent.header(name), value) << name;
    // libcurl's own "Accept: */*" is no header of the provider's.
    for (const std::string& name : c.absent) {
      const std::string value = sent.header(name);
      // An empty value is how a missing header shows here. For accept, libcurl's default is let
      // through as well, but an application/json would fail.
      EXPECT_TRUE(value.empty() || (name == "accept" && value == "*/*")) << name << ": " << value;
    }
    // Looking a header up by name gives one value and would not show a second one, so the
    // Authorization headers are counted over the whole list, whatever their letter case.
    std::size_t auth_headers = 0;
    for (const auto& [name, value] : sent.headers) {
      if (ascii_lower(name) == "authorization") ++auth_headers;
    }
    // At most one rather than exactly one, since Figma and Formbricks send their key in a header
    // of their own and no Authorization at all.
    EXPECT_LE(auth_headers, 1u);
    EXPECT_EQ(titles_of(result), c.titles);
    // The whole result is searched as text, so the marker or the key is found at any depth and
    // under any member name.
    const std::string text = bj::serialize(result);
    EXPECT_EQ(text.find(kRaw), std::string::npos) << text;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    return result;
  }
  // tavrel beside the desktop, over the same data directory; its port.
  int start_tavrel() {
    // Port 0 asks the system for a free port, so that runs side by side do not collide. It has to
    // be set before the spawn, because the child takes its environment then.
    env_.set("TAVREL_BIND", "127.0.0.1:0");
    const std::string log = (temp_path() / "tavrel.log").string();
    tavrel_ = testing::spawn_program_logged(NUVRA_TAVREL_PATH, {}, log);
    // Up to 2000 rounds with 10 ms of sleep each, about 20 seconds of waiting at most.
    for (int i = 0; i < 2000; ++i) {
      const std::string err = testing::read_file(log);
      const auto at = err.find("listening on http://");
      if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
        const auto space = err.find_first_of(" \n", at + 20);
        const auto colon = err.rfind(':', space);
        return std::stoi(err.substr(colon + 1, space - colon - 1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << testing::read_file(log);
    return 0;
  }
  // Asks tavrel over a plain socket. A failed connection, an answer without a blank line after its
  // headers and a body that is not JSON all come back as null, which the callers catch with
  // is_array().
  static bj::value bridged_definitions(int port) {
    const int fd = testing::connect_loopback(port);
    if (fd < 0) return nullptr;
    const std::string body = R"({"query":{}})";
    // The length is computed from the body, so changing the query keeps the request well formed.
    testing::send_all(fd,
                      "POST /__api/connector_list_definitions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
    // Reads until the server closes the connection, or for 30 seconds at most. The body is then
    // everything after the first blank line.
    const std::string answer = testing::receive_until_closed(fd, std::chrono::seconds(30)).bytes;
    ::close(fd);
    const auto at = answer.find("\r\n\r\n");
    if (at == std::string::npos) return nullptr;
    auto parsed = json::parse(std::string_view(answer).substr(at + 4));
    return parsed ? *parsed : bj::value(nullptr);
  }
  // Set by start_tavrel(); zero for the tests that do not use tavrel.
  pid_t tavrel_ = 0;
};

// Compares the catalog with the table, then the app instances and resource handles derived from
// it, and last the same definitions again after the desktop has been killed and restarted.
TEST_F(LettersEFChannelTest, DefinitionsEntriesAndHandlesSurviveAKill) {
  start_desktop(2);
  const bj::array pool = pool_definitions();
  const auto& rows = definitions();
  // Letter e follows letter d's place (no d provider yet) and letter f follows e, one block.
  ASSERT_EQ(pool.size(), rows.size()) << bj::serialize(pool);
  // Compares by position, so a provider in the wrong place fails just as a missing one does. The
  // size check before the loop keeps pool.at(i) within range.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Definition& e = rows[i];
    const bj::value& d = pool.at(i);
    SCOPED_TRACE(e.id);
    EXPECT_EQ(d.at("id"), e.id.c_str());
    EXPECT_EQ(d.at("displayName"), e.name.c_str());
    EXPECT_EQ(d.at("status"), e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.at("authType"), "api-key");
    const bj::array& caps = d.at("capabilities").as_array();
    ASSERT_EQ(caps.size(), e.actions.size());
    for (std::size_t a = 0; a < caps.size(); ++a) {
      EXPECT_EQ(caps[a].at("capabilityId"), e.actions[a].c_str());
      // The full id joins provider and action: EasyPost's tracker.list becomes
      // connection.easypost.tracker.list.
      EXPECT_EQ(caps[a].at("id"), ("connection." + e.id + "." + e.actions[a]).c_str());
      EXPECT_EQ(caps[a].at("routeCandidate"), e.ready);
    }
    const bj::array& kinds = d.at("resources").as_array();
    ASSERT_EQ(kinds.size(), e.kinds.size());
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      EXPECT_EQ(kinds[k].at("kind"), e.kinds[k].c_str());
    }
    const bj::value& m = d.at("metadataJson");
    EXPECT_EQ(m.at("manifestId"), ("nuvra.provider." + e.id + ".v1").c_str());
    EXPECT_EQ(m.at("providerMaturity").at("level"), e.ready ? "action_ready" : "catalog_only");
    // The twelve characters are exactly {"aliases":[ and so pin aliases as the first member in
    // serialized order and as an array. Looking the member up by name would not show its place.
    EXPECT_EQ(bj::serialize(m).substr(0, 12), R"({"aliases":[)");
    // The one generator note: a sentence of 85 characters.
    const bj::array& notes = d.at("notes").as_array();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].as_string().size(), 85u) << notes[0];
    EXPECT_TRUE(notes[0].as_string().starts_with("Generated Nuvra provider-pool connector;"));
  }
  // The letters' order in the whole list: every e record before every f record.
  const bj::value all = ok("connector_list_definitions", bj::object());
  // The starting values are the neutral ones: any f record lowers first_f from the list's size,
  // and last_e takes each later e index in turn. Records from other sources are skipped, as they
  // may stand anywhere.
  std::size_t last_e = 0, first_f = all.as_array().size();
  for (std::size_t i = 0; i < all.as_array().size(); ++i) {
    const bj::value& d = all.as_array()[i];
    if (d.at("sourceKind") != "provider_pool") continue;
    const std::string id(d.at("id").as_string());
    if (id.starts_with("e")) last_e = i;
    if (id.starts_with("f")) first_f = std::min(first_f, i);
  }
  EXPECT_LT(last_e, first_f);
  const bj::value es = ok("connector_get_definition", bj::object{{"connectorId", "elasticsearch"}});
  // Asking for one connector must give the same record as the list does; index 1 is
  // Elasticsearch's row.
  EXPECT_EQ(es, pool.at(1));
  // With no official address to fall back on, Elasticsearch can run only against the connection's
  // own base URL. RefusalsSendNothing checks the refusal when there is none.
  EXPECT_TRUE(es.at("metadataJson").at("officialBaseUrl").is_null());
  const bj::value eleven =
      ok("connector_get_definition", bj::object{{"connectorId", "elevenlabs"}});
  // The id elevenlabs exists, but its definition must not be the pool's.
  EXPECT_NE(eleven.at("sourceKind"), "provider_pool");

  const bj::value instances = ok("connection_list_instances", bj::object());
  std::set<std::string> apps;
  std::set<std::string> expected_apps;
  for (const Definition& e : rows) {
    if (e.ready) expected_apps.insert("app:" + e.id);
  }
  for (const bj::value& i : instances.as_array()) {
    const std::string id(i.at("id").as_string());
    if (i.at("sourceKind") == "provider_pool" &&
        (id.starts_with("app:e") || id.starts_with("app:f")))
      apps.insert(id);
  }
  EXPECT_EQ(apps, expected_apps);
  // The expected set comes from the table, so an accidental change of a ready flag would move it
  // too. The fixed number catches that.
  EXPECT_EQ(apps.size(), 10u);
  const bj::value handles =
      ok("connection_list_resources",
         bj::object{{"query", bj::object{{"status", "not-configured"}, {"limit", 500}}}});
  std::set<std::string> handle_ids;
  for (const bj::value& h : handles.as_array()) {
    const std::string id(h.at("id").as_string());
    if (id.starts_with("provider-pool:e") || id.starts_with("provider-pool:f")) {
      handle_ids.insert(id);
    }
  }
  // The pool's ElevenLabs handle stays beside the audio connector's own entry.
  std::set<std::string> expected_handles = {"provider-pool:elevenlabs:voice"};
  for (const Definition& e : rows) {
    if (!e.ready) continue;
    for (const std::string& kind : e.kinds) {
      expected_handles.insert("provider-pool:" + e.id + ":" + kind);
    }
  }
  // Compared as whole sets, so a handle for a catalog-only provider fails the test just as a
  // missing one does.
  EXPECT_EQ(handle_ids, expected_handles);
  // Ten ready providers give eleven handles, because Freshdesk has two kinds, and the ElevenLabs
  // handle makes twelve.
  EXPECT_EQ(handle_ids.size(), 12u);

  kill_and_restart(2);
  // The whole definitions are compared with those read before the kill, order and metadata
  // included.
  EXPECT_EQ(pool_definitions(), pool);
}

// The providers written from the common definition form name their generator inputs from inside
// the source folder; the others keep the application folder in front.
TEST_F(LettersEFChannelTest, GeneratorInputsStartWhereTheirDefinitionFormSays) {
  start_desktop(2);
  // These are the 27 rows of definitions() from encharge to fireflies, without a gap.
  const Texts inside = {"encharge",
                        "encodian",
                        "erpnext",
                        "esignatures",
                        "espocrm",
                        "evenium",
                        "eventee",
                        "eventzilla",
                        "everhour",
                        "expofp",
                        "feathery",
                        "featurebase",
                        "fellow",
                        "felt",
                        "fern",
                        "ffhub",
                        "fiber_ai",
                        "fidel_api",
                        "figma",
                        "files_com",
                        "fillout",
                        "finage",
                        "financial_modeling_prep",
                        "findymail",
                        "fireberry",
                        "firecrawl",
                        "fireflies"};
  // Samples from before and after that run of rows, not the full list of the others.
  const Texts above = {"easypost", "elorus", "emailoctopus", "firehydrant", "firstbase", "front"};
  // The order is the one expected in generatedFrom. The last name may be missing there, which is
  // why six entries pass as well as seven.
  const Texts files = {"definition.json",       "auth.json",
                       "actions.json",          "fixtures/selection.json",
                       "fixtures/failure.json", "fixtures/readiness.json",
                       "fixtures/response.json"};
  // Returns the array by value. The reply it is taken from lives only until the end of that
  // statement, so a reference into it would dangle.
  auto inputs_of = [&](const std::string& id) {
    return ok("connector_get_definition", bj::object{{"connectorId", id}})
        .at("metadataJson")
        .at("generatedFrom")
        .as_array();
  };
  for (const std::string& id : inside) {
    SCOPED_TRACE(id);
    const bj::array from = inputs_of(id);
    ASSERT_TRUE(from.size() == 6 || from.size() == 7) << bj::serialize(from);
    for (std::size_t f = 0; f < from.size(); ++f) {
      EXPECT_EQ(std::string(from[f].as_string()),
                "src/domain/connectors/provider_pool/providers/" + id + "/" + files[f]);
    }
  }
  for (const std::string& id : above) {
    SCOPED_TRACE(id);
    const std::string first(inputs_of(id).at(0).as_string());
    // Starts with a slash, so a path that begins at src/ cannot match. The size check below also
    // demands something in front of that slash.
    const std::string tail =
        "/src/domain/connectors/provider_pool/providers/" + id + "/definition.json";
    EXPECT_TRUE(first.ends_with(tail) && first.size() > tail.size()) << first;
  }
}

// No provider is connected here: the "app:" instance of each ready provider can be picked from as
// it stands.
TEST_F(LettersEFChannelTest, ThePickerListsEveryProviderWithAnAppEntry) {
  start_desktop();
  for (const auto& [provider, expected] : picker_rows()) {
    SCOPED_TRACE(provider);
    const bj::value picked =
        ok("connection_pick_resources",
           bj::object{{"input", bj::object{{"instanceId", "app:" + provider}}}});
    const bj::array& mappings = picked.at("permissionScopeMappings").as_array();
    ASSERT_EQ(mappings.size(), expected.size()) << bj::serialize(picked);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The whole object is compared, so a mapping with an extra member fails too. The order of
      // members does not matter to Boost.JSON's comparison.
      EXPECT_EQ(mappings[i],
                (bj::object{{"connectorId", provider},
                            {"resourceKind", expected[i].kind},
                            {"capabilityId", expected[i].capability},
                            {"capabilityTitle", expected[i].title},
                            {"grantScopeKinds", bj::array{"organization", "project", "role"}},
                            {"providerOauthScopes", bj::array{bj::value(expected[i].scope)}},
                            {"identityRequired", "api_key"},
                            {"riskLevel", "low"},
                            {"writeOperation", false},
                            {"approvalRequired", false}}));
    }
    // Asks again with a kind that belongs to Formbricks alone. The other nine providers show that
    // the request's kind replaces their default, and the number of mappings must stay the same.
    const bj::value overridden = ok(
        "connection_pick_resources",
        bj::object{{"input", bj::object{{"instanceId", "app:" + provider}, {"kind", "survey"}}}});
    const bj::array& kinds = overridden.at("permissionScopeMappings").as_array();
    ASSERT_EQ(kinds.size(), expected.size());
    for (const bj::value& m : kinds) EXPECT_EQ(m.at("resourceKind"), "survey");
  }
}

// Runs the thirteen cases one after another, each under a key of its own, run-1 to run-13. The
// target checked in run_case() holds only path and query; that the request is recorded at all
// shows that it went to the connection's base URL.
TEST_F(LettersEFChannelTest, EveryActionRunsAgainstTheConnectionsBaseUrl) {
  start_desktop(2);
  const std::vector<ActionCase> cases = action_cases();
  connect_and_grant_all(cases);
  int n = 0;
  for (const ActionCase& c : cases) run_case(c, "run-" + std::to_string(++n));
  // A SIGKILL and a restart: the connections and grants hold and the actions still run.
  kill_and_restart(2);
  // Elasticsearch's index.list and, at index 9, Freshdesk's group.list. Nothing is connected or
  // granted again, so both rest on what was stored before the kill. A case inserted earlier in the
  // table would change which ones run here.
  run_case(cases[1], "after-restart-1");
  run_case(cases[9], "after-restart-2");
}

// Each refusal must come before any traffic. Two providers are connected with a base URL and two
// without, so both bad input and a missing address are covered.
TEST_F(LettersEFChannelTest, RefusalsSendNothing) {
  start_desktop();
  const bj::object key{{"apiKey", kKey}};
  connect("front", key);
  connect("figma", key);
  // Freshdesk sends Basic credentials to the connection's own address: it connects without one,
  // and its action then refuses to run, sending nothing.
  connect_without_base_url("freshdesk", key);
  connect_without_base_url("elasticsearch", key);
  // A near miss is no capability of the connection: it cannot be granted.
  for (const std::string action : {"Account.list", "account.lists", "account.lis"}) {
    EXPECT_EQ(refused("connection_upsert_grant",
                      bj::object{{"input", bj::object{{"instanceId", "app:front"},
                                                      {"capabilityId", action},
                                                      {"scopeKind", "capability"},
                                                      {"scopeId", action}}}}),
              "连接实例不提供能力: " + action);
  }
  // The grants are in place before the refusals run, so that Figma, Freshdesk and Elasticsearch
  // are refused for their input or address and not for want of a grant.
  grant("front", "account.list");
  grant("figma", "file.read");
  grant("elasticsearch", "cluster.health.read");
  grant("freshdesk", "group.list");
  struct Refusal {
    std::string provider;
    std::string action;
    bj::object input;
    // A part of the refusal that must appear in it. An empty text is found in any string, so for
    // those rows only the "<ok>" check has effect.
    std::string text;
  };
  // The space after the capability name marks its end: "capability=account.lis " does not match a
  // message about account.list. A fileKey of one blank must count as missing, just like no
  // fileKey.
  const std::vector<Refusal> refusals = {
      {"front", "Account.list", {}, "capability=Account.list "},
      {"front", "account.lis", {}, "capability=account.lis "},
      {"figma", "file.read", {}, "Missing required field fileKey."},
      {"figma", "file.read", {{"fileKey", " "}}, "Missing required field fileKey."},
      {"freshdesk", "group.list", {}, "[provider_base_url_missing]"},
      {"elasticsearch", "cluster.health.read", {}, "[provider_base_url_missing]"},
      // Catalog-only providers have no connection to run through.
      {"encharge", "account.read", {}, ""},
      {"fixer", "account.read", {}, ""},
  };
  int n = 0;
  for (const Refusal& r : refusals) {
    const std::string text =
        refused("connection_execute_capability",
                execute(r.provider, r.action, r.input, "no-" + std::to_string(++n)));
    EXPECT_NE(text, "<ok>") << r.provider << "/" << r.action;
    EXPECT_NE(text.find(r.text), std::string::npos) << r.action << ": " << text;
  }
  // Elasticsearch's refusal names the base URL it lacks, not another address it tried.
  const std::string elasticsearch = refused(
      "connection_execute_capability", execute("elasticsearch", "cluster.health.read", {}, "es-2"));
  EXPECT_NE(elasticsearch.find("Connection requires a configured HTTPS base URL."),
            std::string::npos)
      << elasticsearch;
  // Covers the whole test, the connecting and granting included, and not just the refused runs.
  EXPECT_TRUE(fake_.requests().empty());
}

// Eight actions of four providers at once over two connections, while tavrel lists the
// definitions through its bridge: every answer is the one each gives alone.
TEST_F(LettersEFChannelTest, ActionsAtOnceOverTwoConnections) {
  start_desktop(2);
  const int port = start_tavrel();
  ASSERT_GT(port, 0);
  std::vector<ActionCase> picked;
  // Gives seven cases, two each for Elasticsearch, Figma and Freshdesk and one for Front. Front is
  // last because action_cases() ends with it, which the line that repeats the last case depends
  // on.
  for (const ActionCase& c : action_cases()) {
    if (c.provider == "elasticsearch" || c.provider == "figma" || c.provider == "freshdesk" ||
        c.provider == "front") {
      picked.push_back(c);
    }
  }
  picked.push_back(picked.back());  // Front's one action twice: eight in all.
  ASSERT_EQ(picked.size(), 8u);
  // The repeated Front case is connected and granted once only.
  connect_and_grant_all(picked);
  // Every path answers every request, a little late, so that the runs overlap.
  for (const ActionCase& c : picked) {
    fake_.route(c.path, {200, "application/json", c.reply, std::chrono::milliseconds(150)});
  }
  std::vector<bj::value> alone;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    // Sets the reference answers one at a time. Even indices use connection 0 and odd ones
    // connection 1, the same split as in the simultaneous round.
    alone.push_back(ok(static_cast<int>(i % 2), "connection_execute_capability",
                       execute(picked[i].provider, picked[i].action, picked[i].input,
                               "alone-" + std::to_string(i))));
    ASSERT_EQ(titles_of(alone.back()), picked[i].titles);
  }
  const bj::value bridged_alone = bridged_definitions(port);
  ASSERT_TRUE(bridged_alone.is_array()) << bj::serialize(bridged_alone);
  // Desktop and tavrel must give equal definitions over the shared data directory while nothing
  // else is running.
  EXPECT_EQ(ef_of(bridged_alone), pool_definitions());

  // Taken after the runs alone, so that the difference at the end counts the simultaneous round
  // only.
  const std::size_t before = fake_.requests().size();
  std::atomic<bool> running{true};
  std::vector<bj::value> bridged;
  // Until the join only this thread touches bridged, so the vector needs no lock; running is the
  // one variable both threads use at once, and it is atomic.
  std::thread lister([&] {
    while (running) bridged.push_back(bridged_definitions(port));
  });
  for (std::size_t i = 0; i < picked.size(); ++i) {
    // Only sends and does not wait, so all eight requests are out before the first answer is read.
    // The ids 1000 to 1007 are what ties each answer to its case later.
    ASSERT_TRUE(
        channel(static_cast<int>(i % 2))
            .send(bj::object{{"id", 1000 + static_cast<int>(i)},
                             {"window", "main"},
                             {"command", "connection_execute_capability"},
                             {"args", execute(picked[i].provider, picked[i].action, picked[i].input,
                                              "both-" + std::to_string(i))}}));
  }
  std::vector<std::optional<bj::value>> answers(picked.size());
  for (std::size_t i = 0; i < picked.size(); ++i) {
    const int id = 1000 + static_cast<int>(i);
    // Answers come in any order: each is looked for among every line read so far.
    std::size_t cursor = 0;
    answers[i] = channel(static_cast<int>(i % 2)).next_from(cursor, [id](const bj::object& line) {
      // A line without an id gives a null pointer and is passed over. The type is tested before
      // as_int64(), which throws on any other kind of value.
      const auto* got = line.if_contains("id");
      return got && got->is_int64() && got->as_int64() == id;
    });
  }
  // Cleared before the join, which would otherwise wait for ever. A listing already under way is
  // finished and kept.
  running = false;
  lister.join();
  for (std::size_t i = 0; i < picked.size(); ++i) {
    SCOPED_TRACE(picked[i].provider + "/" + picked[i].action);
    ASSERT_TRUE(answers[i]);
    ASSERT_EQ(answers[i]->at("ok"), true) << bj::serialize(*answers[i]);
    const bj::value& result = answers[i]->at("value");
    EXPECT_EQ(result.at("status"), "completed");
    // Only the projected items must equal those of the run alone; the rest of the answer is left
    // free to differ between runs.
    EXPECT_EQ(result.at("outputJson").at("items"), alone[i].at("outputJson").at("items"));
  }
  // Eight requests for eight runs: the two equal Front runs must each send their own, and tavrel's
  // listings must add none.
  EXPECT_EQ(fake_.requests().size() - before, picked.size());
  // Without at least one listing the loop below would pass without checking anything.
  ASSERT_FALSE(bridged.empty());
  for (const bj::value& b : bridged) {
    ASSERT_TRUE(b.is_array()) << bj::serialize(b);
    EXPECT_EQ(b, bridged_alone);
  }
}

}  // namespace
}  // namespace nuvra
