// The Feishu configuration check and discovery run with a fake lark-cli first on PATH (its
// answers, exit codes and a hang scripted per test), and the picker mappings.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/catalog/feishu_adapter.h"
#include "domain/connectors/catalog/feishu_resources.h"
#include "domain/connectors/catalog/lark_cli.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// A lark-cli that answers `auth status` and each listing from a script of its own.
class FakeLarkCli : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    bin_ = temp_path() / "bin";
    std::filesystem::create_directories(bin_);
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  // `body` runs under /bin/sh with the arguments in "$*"; every run is logged.
  void install(const std::string& body) {
    const auto path = bin_ / "lark-cli";
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << (temp_path() / "runs").string() << "'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(temp_path() / "runs");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path bin_;
};

records::ConnectionInstance feishu_instance(std::string id = "channel:feishu",
                                            std::string connector = "feishu") {
  records::ConnectionInstance i;
  i.id = std::move(id);
  i.connector_id = std::move(connector);
  return i;
}

struct FeishuRun {
  bj::value config = bj::object();
  bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  int open_api_calls = 0;
  std::vector<std::string> open_api_domains;
  std::function<Result<FeishuOpenApiListing>()> open_api = [] {
    return Result<FeishuOpenApiListing>(FeishuOpenApiListing{});
  };
  ProjectionContext context() {
    ProjectionContext c{config, mcp, registry};
    c.feishu_plugin_version = [] { return std::optional<std::string>("1.2.3"); };
    c.feishu_plugin_manifest_path = [] { return std::string("/bundle/feishu/manifest.json"); };
    c.discover_feishu_open_api = [this](std::string_view, const ResourceDiscoveryRequest&,
                                        const std::vector<std::string>& domains) {
      ++open_api_calls;
      open_api_domains = domains;
      return open_api();
    };
    return c;
  }
  std::optional<records::ConnectionTestResult> check(const records::ConnectionInstance& i) {
    return check_feishu_adapter_config(context(), i);
  }
  ResourceDiscoveryResult discover(const ResourceDiscoveryRequest& request) {
    auto out = run_feishu_resource_discovery(context(), request, feishu_instance());
    EXPECT_TRUE(out);
    return out ? std::move(*out) : ResourceDiscoveryResult{};
  }
};

std::string at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = v.find_pointer(pointer, ec);
  if (found == nullptr) return "<absent>";
  return found->is_string() ? std::string(found->as_string()) : json::write(*found);
}

TEST_F(FakeLarkCli, ProbeClassifiesTheTool) {
  struct Case {
    const char* script;
    const char* status;
    const char* exit_code;
    const char* stdout_text;
  } cases[] = {
      {"echo 'please login first'; exit 0", "authenticated", "0", "please login first"},
      {"echo 'Error: LOGIN required' >&2; exit 1", "not-authenticated", "1", "null"},
      {"echo 'log in please' >&2; exit 1", "error", "1", "null"},
      {"echo 'network unreachable' >&2; exit 2", "error", "2", "null"},
      {"printf '\\n  \\n\\n'; exit 3", "error", "3", "null"},
      {"read line; echo \"read:$line\"; exit 0", "authenticated", "0", "read:"},
  };
  for (const Case& c : cases) {
    install(c.script);
    const LarkCliAuthStatus s = probe_lark_cli_auth_status();
    const bj::value j = lark_cli_auth_status_json(s);
    EXPECT_EQ(s.status, c.status) << c.script;
    EXPECT_EQ(at(j, "/exitCode"), c.exit_code) << c.script;
    EXPECT_EQ(at(j, "/stdout"), c.stdout_text) << c.script;
    EXPECT_TRUE(s.available);
    EXPECT_FALSE(s.timed_out);
  }
  install("echo '  {\"user\":\"u1\"}  '; echo 'warning: old config' >&2; exit 0");
  const bj::value j = lark_cli_auth_status_json(probe_lark_cli_auth_status());
  EXPECT_EQ(at(j, "/json/user"), "u1");
  EXPECT_EQ(at(j, "/stdout"), R"({"user":"u1"})");
  EXPECT_EQ(at(j, "/stderr"), "warning: old config");
  EXPECT_EQ(at(j, "/command"), R"(["lark-cli","auth","status"])");
  EXPECT_EQ(at(j, "/timeoutMs"), "2500");
}

TEST_F(FakeLarkCli, ProbeKillsAHangingToolAndReportsAMissingOne) {
  install("echo started; exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  const LarkCliAuthStatus hung = probe_lark_cli_auth_status();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(hung.status, "timeout");
  EXPECT_EQ(hung.message, "lark-cli auth status timed out without interactive prompts.");
  EXPECT_TRUE(hung.timed_out);
  EXPECT_TRUE(hung.available);
  EXPECT_FALSE(hung.json.has_value());
  EXPECT_EQ(hung.exit_code, 1);
  EXPECT_EQ(hung.stdout_preview, "started");

  std::filesystem::remove(bin_ / "lark-cli");
  const bj::value missing = lark_cli_auth_status_json(probe_lark_cli_auth_status());
  EXPECT_EQ(json::write(missing),
            R"({"available":false,"botOnlyBindCommand":"lark-cli config bind --identity bot-only",)"
            R"("command":["lark-cli","auth","status"],"exitCode":null,"json":null,)"
            R"("message":"lark-cli is not installed or not available on PATH.",)"
            R"("status":"missing","stderr":null,"stdout":null,"timedOut":false,"timeoutMs":2500,)"
            R"("userDefaultBindCommand":"lark-cli config bind --identity user-default"})");
}

TEST(FeishuPreviewTest, LinesAndLength) {
  EXPECT_EQ(feishu_text_preview("  a \n\n\t\n b  \r\n"), "a\nb");
  const std::string long_line(801, 'x');
  EXPECT_EQ(feishu_text_preview(long_line), std::string(800, 'x') + "...");
  EXPECT_EQ(feishu_text_preview(std::string(800, 'x')), std::string(800, 'x'));
  EXPECT_FALSE(optional_text_preview(" \n \n").has_value());
}

TEST_F(FakeLarkCli, CheckReadsTheChannelLevelSettings) {
  std::filesystem::remove(bin_ / "lark-cli");
  struct Case {
    const char* feishu;  // null: no channel object
    bool ready;
    const char* message;
    const char* checks;
  } cases[] = {
      {nullptr, false, "Feishu channel configuration is missing.",
       R"({"appId":false,"appSecret":false,"bundledPlugin":true,"configured":false,"enabled":false,"larkCliAuth":"missing","testChatId":false})"},
      {"{}", false, "Feishu channel configuration is missing.", nullptr},
      {R"({"enabled":true})", false, "Feishu channel is missing required appId/appSecret fields.",
       nullptr},
      {R"({"enabled":"true","appId":"cli_1"})", false, "Feishu channel is configured but disabled.",
       nullptr},
      {R"({"enabled":true,"appId":"cli_1","appSecret":"   "})", false,
       "Feishu channel is missing required appId/appSecret fields.", nullptr},
      {R"({"enabled":true,"appId":"cli_1","appSecret":{"source":"env","id":"HOME"}})", false,
       "Feishu channel is missing required appId/appSecret fields.", nullptr},
      {R"({"enabled":true,"accounts":{"a":{"appId":"cli_1","appSecret":"s"}}})", false,
       "Feishu channel is missing required appId/appSecret fields.", nullptr},
      {R"({"enabled":true,"appId":"cli_1","appSecret":"s","testChatId":"oc_1"})", true,
       "Feishu adapter configuration is ready; lark-cli auth needs attention for user-default "
       "resource domains.",
       R"({"appId":true,"appSecret":true,"bundledPlugin":true,"configured":true,"enabled":true,"larkCliAuth":"missing","testChatId":true})"},
  };
  for (const Case& c : cases) {
    FeishuRun r;
    if (c.feishu) r.config = bj::object{{"channels", bj::object{{"feishu", bj::parse(c.feishu)}}}};
    auto result = r.check(feishu_instance());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->success, c.ready) << (c.feishu ? c.feishu : "none");
    EXPECT_EQ(result->message, c.message) << (c.feishu ? c.feishu : "none");
    if (c.checks) {
      EXPECT_EQ(at(result->detail_json, "/checks"), c.checks);
    }
    EXPECT_EQ(at(result->detail_json, "/larkCli/status"), "missing");
    EXPECT_FALSE(result->checked_at.empty());
  }

  FeishuRun defaults;
  auto d = defaults.check(feishu_instance("channel:feishu", "other"));
  ASSERT_TRUE(d);
  EXPECT_EQ(
      at(d->detail_json, "/config"),
      R"({"connectionMode":"websocket","domain":"feishu","groupPolicy":null,)"
      R"("identityMode":"bot-only","requireMention":null,"streaming":null,"threadSession":null})");
  EXPECT_EQ(
      at(d->detail_json, "/plugin"),
      R"({"bundledManifestPath":"/bundle/feishu/manifest.json","bundledVersion":"1.2.3","id":"feishu"})");
  EXPECT_EQ(at(d->detail_json, "/domains/5"),
            R"({"capabilities":["calendar.event.read","calendar.event.write"],"domain":"calendar",)"
            R"("identityRequired":"user-default","kind":"calendar","riskLevel":"high"})");
  EXPECT_EQ(at(d->detail_json, "/connectorId"), "other");

  FeishuRun settings;
  settings.config =
      bj::parse(R"({"channels":{"feishu":{"appId":"x","requireMention":"yes","streaming":true,)"
                R"("groupPolicy":{"mode":"open"},"identity":"user-default","domain":"lark"}}})");
  auto s = settings.check(feishu_instance());
  EXPECT_EQ(
      at(s->detail_json, "/config"),
      R"({"connectionMode":"websocket","domain":"lark","groupPolicy":{"mode":"open"},)"
      R"("identityMode":"user-default","requireMention":null,"streaming":true,"threadSession":null})");

  FeishuRun other;
  EXPECT_FALSE(other.check(feishu_instance("channel:feishu:x", "slack")));
}

TEST_F(FakeLarkCli, CheckWithASignedInTool) {
  install("exit 0");
  FeishuRun r;
  r.config = bj::parse(R"({"channels":{"feishu":{"enabled":true,"appId":"a","appSecret":"s"}}})");
  auto result = r.check(feishu_instance());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->message,
            "Feishu adapter configuration is ready, and lark-cli auth is available.");
  EXPECT_EQ(runs(), std::vector<std::string>{"auth status"});
}

constexpr const char* kChatsConfig = R"({"channels":{"feishu":{
  "testChatId":"oc_test",
  "groupAllowFrom":[12345,"  ","  oc_g1 "],
  "allowFrom":["ou_u1", true],
  "groups":{"oc_b":{"name":"Bravo"},"oc_a":{"topic":"x"}}}}})";

TEST_F(FakeLarkCli, ConfiguredChatsAndOutcomes) {
  std::filesystem::remove(bin_ / "lark-cli");
  FeishuRun none;
  const ResourceDiscoveryResult missing = none.discover({});
  EXPECT_EQ(json::write(missing.detail_json),
            R"({"details":{"adapterId":"feishu","projectionOnly":true,"reason":"not-configured",)"
            R"("remoteDiscovery":"skipped"},"message":"Feishu channel configuration is missing.",)"
            R"("status":"not-configured"})");
  EXPECT_EQ(none.open_api_calls, 0);

  FeishuRun r;
  r.config = bj::parse(kChatsConfig);
  ResourceDiscoveryRequest request;
  request.domains = {" MESSAGE "};
  request.domains_present = true;
  ResourceDiscoveryResult out = r.discover(request);
  std::vector<std::string> seen;
  for (const auto& res : out.resources) {
    seen.push_back(res.display_name + "|" + *res.source_ref + "|" +
                   at(res.metadata_json, "/discoverySource"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Test chat|feishu/message/oc_test|config.testChatId",
                      "Feishu groupAllowFrom|feishu/message/12345|config.groupAllowFrom",
                      "Feishu groupAllowFrom|feishu/message/oc_g1|config.groupAllowFrom",
                      "Feishu allowFrom|feishu/message/ou_u1|config.allowFrom",
                      "Feishu group|feishu/message/oc_a|config.groups",
                      "Bravo|feishu/message/oc_b|config.groups",
                  }));
  EXPECT_EQ(out.resources[0].kind, "conversation");
  EXPECT_EQ(out.resources[0].id, "discovered:channel-feishu:message:oc_test");
  // One kind asked: the Open API listing runs (and here finds nothing).
  EXPECT_EQ(r.open_api_calls, 1);
  EXPECT_EQ(r.open_api_domains, std::vector<std::string>{"message"});
  // A listing without a success summary counts as failed.
  EXPECT_EQ(at(out.detail_json, "/details/remoteDiscovery"), "failed");
  EXPECT_EQ(at(out.detail_json, "/status"), "partial");
  r.open_api = [] {
    FeishuOpenApiListing l;
    l.sources.emplace_back(bj::object{{"domain", "message"}, {"status", "success"}});
    return Result<FeishuOpenApiListing>(std::move(l));
  };
  out = r.discover(request);
  EXPECT_EQ(at(out.detail_json, "/status"), "success");
  EXPECT_EQ(at(out.detail_json, "/message"), "Discovered 6 Feishu resources from OpenAPI.");
  // A stored discovery of two kinds skips the listing: the configuration alone.
  request.domains = {"message", "doc"};
  request.follow_pages = true;
  out = r.discover(request);
  EXPECT_EQ(r.open_api_calls, 2);
  EXPECT_EQ(at(out.detail_json, "/message"),
            "Discovered 6 Feishu resources from current configuration.");
  FeishuRun one;
  one.config = bj::parse(R"({"channels":{"feishu":{"testChatId":"oc_1"}}})");
  out = one.discover(request);
  EXPECT_EQ(at(out.detail_json, "/message"),
            "Discovered 1 Feishu resource from current configuration.");
  request.follow_pages = false;
  request.domains = {"message"};

  // An Open API error beside three configured chats.
  FeishuRun three;
  three.config =
      bj::parse(R"({"channels":{"feishu":{"testChatId":"oc_1","allowFrom":["a","b"]}}})");
  three.open_api = [] { return Result<FeishuOpenApiListing>(fail("Feishu appId is missing.")); };
  out = three.discover(request);
  EXPECT_EQ(at(out.detail_json, "/status"), "partial");
  EXPECT_EQ(at(out.detail_json, "/message"),
            "Discovered 3 Feishu config resources; lark-cli discovery needs attention.");
  EXPECT_EQ(at(out.detail_json, "/details/openapi"),
            R"([{"message":"Feishu appId is missing.","status":"error"}])");

  // Kinds without "message" leave the configured chats out; nothing found, nothing signed in.
  FeishuRun empty;
  empty.config = bj::parse(kChatsConfig);
  ResourceDiscoveryRequest wiki;
  wiki.domains = {"wiki"};
  wiki.domains_present = true;
  empty.open_api = [] { return Result<FeishuOpenApiListing>(fail("down")); };
  out = empty.discover(wiki);
  EXPECT_TRUE(out.resources.empty());
  EXPECT_EQ(at(out.detail_json, "/status"), "unavailable");
  // A success summary and no records: empty.
  empty.open_api = [] {
    FeishuOpenApiListing l;
    l.sources.emplace_back(bj::object{{"domain", "wiki"}, {"status", "success"}});
    return Result<FeishuOpenApiListing>(std::move(l));
  };
  out = empty.discover(wiki);
  EXPECT_EQ(at(out.detail_json, "/status"), "empty");
  EXPECT_EQ(at(out.detail_json, "/message"), "No Feishu resources were returned by lark-cli.");
  EXPECT_EQ(at(out.detail_json, "/details/picker"),
            R"({"pageSize":20,"pageToken":null,"parentRef":null,"persisted":false,"query":null})");
}

TEST_F(FakeLarkCli, OpenApiIsSkippedForAStoredDiscoveryOfEverything) {
  std::filesystem::remove(bin_ / "lark-cli");
  struct Case {
    std::vector<std::string> kinds;
    bool follow;
    std::optional<std::string> query;
    int calls;
    std::vector<std::string> domains;
  } cases[] = {
      {{"drive", "wiki"}, true, std::nullopt, 0, {}},
      {{}, true, "  ", 0, {}},
      {{"wiki"}, true, std::nullopt, 1, {"wiki"}},
      {{"Drive", "doc", "sheets"}, false, std::nullopt, 1, {"drive", "doc"}},
      {{"drive", "wiki"}, true, "plan", 1, {"drive", "wiki"}},
      {{" ", ""},
       false,
       std::nullopt,
       1,
       {"message", "doc", "drive", "wiki", "bitable", "calendar", "task"}},
  };
  for (const Case& c : cases) {
    FeishuRun r;
    r.config = bj::parse(R"({"channels":{"feishu":{"appId":"a"}}})");
    ResourceDiscoveryRequest request;
    request.domains = c.kinds;
    request.domains_present = true;
    request.follow_pages = c.follow;
    request.query = c.query;
    const ResourceDiscoveryResult out = r.discover(request);
    EXPECT_EQ(r.open_api_calls, c.calls) << c.kinds.size();
    if (c.calls) {
      EXPECT_EQ(r.open_api_domains, c.domains);
    }
    EXPECT_EQ(at(out.detail_json, "/details/remoteDiscovery"), c.calls ? "failed" : "skipped");
  }
}

TEST_F(FakeLarkCli, SignedInToolListsItsResources) {
  install(R"(case "$*" in
  "auth status") exit 0 ;;
  "drive list --output json")
    echo '{"data":{"files":[{"token":"dx1","name":"Spec","type":"docx"},{"token":"f1","name":"Pic"},
      {"token":"dx1","name":"Spec again","type":"docx"},{"name":"no id"},{"token":"noname"}]}}' ;;
  "wiki spaces --output json") echo '{"items":[{"space_id":"w1","name":"W"}]}' >&2; exit 1 ;;
  "calendar list --output json") exec sleep 30 ;;
esac)");
  FeishuRun r;
  r.config = bj::parse(R"({"channels":{"feishu":{"appId":"a"}}})");
  ResourceDiscoveryRequest request;
  request.domains = {"doc", "wiki", "calendar"};
  request.domains_present = true;
  request.follow_pages = true;
  const ResourceDiscoveryResult out = r.discover(request);
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"auth status", "drive list --output json",
                                      "wiki spaces --output json", "calendar list --output json"}));
  std::vector<std::string> ids;
  for (const auto& res : out.resources) ids.push_back(res.id + "|" + res.kind);
  EXPECT_EQ(ids, (std::vector<std::string>{"discovered:channel-feishu:doc:dx1|document",
                                           "discovered:channel-feishu:drive:f1|drive",
                                           "discovered:channel-feishu:wiki:w1|wiki"}));
  EXPECT_EQ(at(out.resources[0].metadata_json, "/raw"),
            R"({"command":"drive list --output json","itemKeys":["name","token","type"]})");
  const std::string commands = at(out.detail_json, "/details/commands");
  const bj::value parsed = bj::parse(commands);
  ASSERT_EQ(parsed.as_array().size(), 3u);
  EXPECT_EQ(at(parsed, "/0/status"), "success");
  EXPECT_EQ(at(parsed, "/0/resourceCount"), "2");
  EXPECT_EQ(at(parsed, "/1/status"), "error");
  EXPECT_EQ(at(parsed, "/1/parsedJson"), "true");
  EXPECT_EQ(at(parsed, "/1/exitCode"), "1");
  EXPECT_EQ(at(parsed, "/2/status"), "timeout");
  EXPECT_EQ(at(parsed, "/2/timedOut"), "true");
  EXPECT_EQ(at(out.detail_json, "/details/cliDiscovery"), "attempted");
  EXPECT_EQ(at(out.detail_json, "/details/remoteDiscovery"), "skipped");
  EXPECT_EQ(r.open_api_calls, 0);
  EXPECT_EQ(at(out.detail_json, "/status"), "success");
  EXPECT_EQ(at(out.detail_json, "/message"),
            "Discovered 3 Feishu resources from config and lark-cli.");
}

TEST(FeishuResourceRules, SlugsTextsClassesAndRepeats) {
  EXPECT_EQ(feishu_resource_slug("Conn #1"), "conn-1");
  EXPECT_EQ(feishu_resource_slug("  --A__b..c//  "), "a__b..c");
  EXPECT_EQ(feishu_resource_slug("飞书"), "resource");
  EXPECT_EQ(json_first_text_of_keys(bj::parse(R"({"a":"  ","b":42,"c":"x"})"), {"a", "b", "c"}),
            "42");
  EXPECT_EQ(json_first_text_of_keys(bj::parse(R"({"a":true,"b":null})"), {"a", "b"}), std::nullopt);
  for (auto [item, expected] :
       std::vector<std::pair<const char*, const char*>>{{R"({"type":"DOCX"})", "doc"},
                                                        {R"({"type":"sheet"})", "drive"},
                                                        {R"({"obj_type":"base"})", "bitable"},
                                                        {R"({"file_type":"bitable"})", "bitable"},
                                                        {R"({})", "drive"}}) {
    EXPECT_EQ(classify_feishu_drive_item("drive", bj::parse(item)), expected) << item;
  }
  EXPECT_EQ(classify_feishu_drive_item("wiki", bj::parse(R"({"type":"docx"})")), "wiki");
  EXPECT_TRUE(feishu_item_matches_query(bj::parse(R"({"name":"Quarter Plan"})"), "PLAN"));
  EXPECT_TRUE(feishu_item_matches_query(bj::parse(R"({"token":"abc"})"), "B"));
  EXPECT_FALSE(feishu_item_matches_query(bj::parse(R"({"x":"abc"})"), "a"));
  EXPECT_TRUE(feishu_item_matches_query(bj::parse(R"({"x":"abc"})"), "  "));
  EXPECT_TRUE(feishu_has_more(bj::parse(R"({"data":{"page_token":"n"}})")));
  EXPECT_FALSE(feishu_has_more(bj::parse(R"({"data":{"has_more":false,"page_token":"n"}})")));

  const FeishuResourceKindRow& row = *find_feishu_resource_kind("drive");
  std::vector<records::ResourceHandle> records;
  push_discovered_feishu_resource(records, "i", row, "A", "t1", "s", nullptr);
  push_discovered_feishu_resource(records, "i", row, "B", "  ", "s", nullptr);
  push_discovered_feishu_resource(records, "i", row, "C", "T1", "s", nullptr);  // same id
  push_discovered_feishu_resource(records, "i", row, "D", "t2", "s", nullptr);
  records.back().source_ref = records.front().source_ref;  // same source ref
  push_discovered_feishu_resource(records, "i", row, "E", "t3", "s", nullptr);
  std::vector<std::string> kept;
  for (const auto& r : dedupe_feishu_resources(records)) kept.push_back(r.display_name);
  EXPECT_EQ(kept, (std::vector<std::string>{"A", "E"}));
}

TEST(FeishuPickerOptions, FiltersAndRisk) {
  EXPECT_EQ(list_feishu_picker_options({}).size(), 15u);
  const auto message = list_feishu_picker_options({"message", std::nullopt});
  ASSERT_EQ(message.size(), 3u);
  const auto conversation = list_feishu_picker_options({"conversation", std::nullopt});
  ASSERT_EQ(conversation.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(conversation[i].capability_id, message[i].capability_id);
    EXPECT_EQ(conversation[i].resource_kind, "conversation");
  }
  EXPECT_TRUE(list_feishu_picker_options({"mailbox", std::nullopt}).empty());
  const auto write = list_feishu_picker_options({std::nullopt, "table.write"});
  ASSERT_EQ(write.size(), 1u);
  EXPECT_EQ(write[0].resource_kind, "bitable");
  EXPECT_EQ(write[0].risk_level, "high");
  EXPECT_TRUE(write[0].write_operation && write[0].approval_required);
  const auto read = list_feishu_picker_options({std::nullopt, "table.read"});
  EXPECT_EQ(read[0].risk_level, "high");
  EXPECT_FALSE(read[0].write_operation || read[0].approval_required);
  EXPECT_EQ(list_feishu_picker_options({std::nullopt, "message.search"})[0].risk_level, "medium");
  const auto docs = list_feishu_picker_options({"wiki", "document.read"});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].capability_title, "Read document");
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
