// The apps broker over the fake app-server script: the reviewed catalog, each way a host can
// disagree with the admission, and the settings operations.
#include "domain/foreign_hosts/apps_broker.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/foreign_hosts/foreign_host_test_support.h"
#include "domain/foreign_hosts/session_endpoint.h"

namespace nuvra::domain::foreign_hosts {
namespace {

namespace bj = boost::json;
namespace ca = connection_actions;
using testing::AllowingVerifier;
using testing::reviewed_admission;
using testing::ScriptBinding;

// Runs catalog discovery against a scripted host and checks the projection or the failure code
// that comes back. Each call here builds its own verifier and binding, so runs share no state, and
// a test that must look at the binding afterwards calls the broker directly and keeps the pointer.
// The settings test puts an in-memory port under the store, disable and withdraw operations, and
// the limits test calls the metadata validator without any host.
ForeignHostResult<ForeignHostCatalogProjectionV1> discover(
    const std::string& mode, std::string key = "admission-1",
    ForeignHostReviewedAdmission admission = reviewed_admission()) {
  return discover_codex_apps_catalog(admission, std::make_shared<AllowingVerifier>(), key,
                                     std::make_shared<ScriptBinding>(mode));
}

TEST(AppsBroker, DiscoversTheReviewedCatalog) {
  auto catalog = discover("ok");
  // An assertion rather than an expectation, because the lines below dereference the catalog.
  ASSERT_TRUE(catalog) << catalog.error().code << ": " << catalog.error().message;
  EXPECT_EQ(catalog->catalog_digest, reviewed_admission().catalog_digest);
  ASSERT_EQ(catalog->resources.size(), 1u);
  EXPECT_EQ(catalog->resources[0].resource_id, "external-app:calendar");
  ASSERT_EQ(catalog->capabilities.size(), 2u);
  EXPECT_EQ(catalog->capabilities[0].tool_id, "get_event");
  // A next page is not followed: the same catalog.
  auto paged = discover("cursor");
  ASSERT_TRUE(paged);
  // The whole projections are compared, so a tool added from the next page or a changed digest
  // would fail here.
  EXPECT_EQ(*paged, *catalog);
  // A server whose connection state is left out or null is still listed with its tools.
  auto unstated = discover("server-status-absent");
  ASSERT_TRUE(unstated) << unstated.error().code << ": " << unstated.error().message;
  EXPECT_EQ(*unstated, *catalog);
}

// Two outcomes are kept apart: the agent rows end as unavailable, while rows whose answers
// contradict the admission or break the strict format end as an identity mismatch.
TEST(AppsBroker, EachDisagreementEndsWithItsCode) {
  struct Case {
    std::string mode;
    std::string code;
  } cases[] = {
      {"agent-long", "foreign_host_session_unavailable"},
      {"agent-version", "foreign_host_session_unavailable"},
      {"notify-before-installed", "foreign_host_identity_mismatch"},
      {"apps-101", "foreign_host_identity_mismatch"},
      {"long-tool-name", "foreign_host_identity_mismatch"},
      // The app answers are read strictly: an unknown key, a null where a list or a flag
      // belongs, or a missing list refuses the whole answer.
      {"tool-extra-key", "foreign_host_identity_mismatch"},
      {"tool-enabled-null", "foreign_host_identity_mismatch"},
      {"plugin-names-null", "foreign_host_identity_mismatch"},
      {"missing-ids-absent", "foreign_host_identity_mismatch"},
      // So is the server status answer, down to its resources.
      {"server-extra-key", "foreign_host_identity_mismatch"},
      {"server-auth-lowercase", "foreign_host_identity_mismatch"},
      {"server-auth-absent", "foreign_host_identity_mismatch"},
      {"resource-extra-key", "foreign_host_identity_mismatch"},
  };
  for (const Case& c : cases) {
    auto r = discover(c.mode);
    // The error may only be read when there is no value, so an unexpected success stops the test
    // here and names the mode.
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().code, c.code) << c.mode;
  }
  auto tampered = reviewed_admission();
  // Only the reviewed digest of one tool changes. The host still answers as in the passing run, so
  // the refusal comes from the admission side.
  tampered.reviewed_tool_schema_digests["get_event"] = sha256_text("other");
  EXPECT_EQ(discover("ok", "admission-1", tampered).error().code, "foreign_host_identity_mismatch");
  auto other_digest = reviewed_admission();
  // The tool digests stay as reviewed here, so the catalog digest alone has to cause the refusal.
  other_digest.catalog_digest = sha256_text("other");
  EXPECT_EQ(discover("ok", "admission-1", other_digest).error().code,
            "foreign_host_identity_mismatch");

  // A malformed key is refused before any process starts.
  auto binding = std::make_shared<ScriptBinding>("ok");
  // The space in the key is the defect. The binding is held in a variable so that its count of
  // opens can be read after the call.
  auto spaced = discover_codex_apps_catalog(
      reviewed_admission(), std::make_shared<AllowingVerifier>(), "admission 1", binding);
  EXPECT_EQ(spaced.error().code, "foreign_host_identity_mismatch");
  EXPECT_EQ(binding->opens, 0);
  // The script mode is still the passing one; this binding reports an identity of its own in place
  // of the default.
  auto unknown_host = std::make_shared<ScriptBinding>(
      "ok", ForeignHostIdentityRecord{"0.149.1", "sha256:bad", sha256_text("h")});
  EXPECT_EQ(discover_codex_apps_catalog(reviewed_admission(), std::make_shared<AllowingVerifier>(),
                                        "k", unknown_host)
                .error()
                .code,
            "foreign_host_identity_mismatch");
}

class MemoryConfiguration : public ForeignHostConfigurationPort {
 public:
  Result<bj::value> load_settings() override { return document; }
  Status store_settings(const bj::value& d) override {
    // Counts down the refusals: with 1, the first store fails and leaves the document as it was,
    // and the second succeeds. That lets a fallback store be seen after a failed one.
    if (fail_stores > 0) {
      --fail_stores;
      return fail("disk full");
    }
    document = d;
    ++stores;
    return ok();
  }
  // Succeeds so that the outcome of an operation depends on the stores alone.
  Status load_connection_capability_view() override { return ok(); }
  bj::value document = bj::object();
  int fail_stores = 0;
  int stores = 0;
};

TEST(AppsBroker, SettingsOperations) {
  EXPECT_EQ(normalize_foreign_host_code({"connection_grant_changed", "x"}).code,
            "foreign_host_session_unavailable");
  EXPECT_EQ(normalize_foreign_host_code({"foreign_host_identity_mismatch", "x"}).code,
            "foreign_host_identity_mismatch");
  MemoryConfiguration port;
  // The entry starts enabled and with a catalog object, so the false and the null checked below
  // can only come from the disabling.
  const bj::value previous = bj::object{
      {"appConnections",
       bj::object{{"foreignHosts",
                   bj::object{{"codexAppServer",
                               bj::object{{"enabled", true}, {"catalog", bj::object{}}}}}}}}};
  // One refusal hits the new document; the fallback store of the previous one then goes through,
  // and the whole operation counts as a success.
  port.fail_stores = 1;
  EXPECT_TRUE(store_codex_settings_or_disable(port, bj::object{{"new", 1}}, previous));
  boost::system::error_code ec;
  EXPECT_EQ(*port.document.find_pointer("/appConnections/foreignHosts/codexAppServer/enabled", ec),
            false);
  // The catalog key is still present and holds a JSON null; it is not removed.
  EXPECT_EQ(*port.document.find_pointer("/appConnections/foreignHosts/codexAppServer/catalog", ec),
            nullptr);
  // The refusal counter is back at 0 by now, so this failure comes from the document, which has no
  // entry to disable.
  EXPECT_EQ(disable_codex_host_settings(port, bj::object{}).error().code,
            "foreign_host_session_unavailable");

  ForeignHostSessionRegistry registry(std::make_shared<AllowingVerifier>());
  // A digest text, since withdrawal closes the session only under a stored reference of that form.
  const std::string ref = sha256_text("r");
  auto opened = registry.open_foreign_host_session(ref, std::make_shared<ScriptBinding>("ok"));
  // Opening and registering are separate steps; the reference and session returned by the first
  // are handed to the second.
  ASSERT_TRUE(registry.register_foreign_host_session(opened->first, opened->second));
  std::optional<std::string> active = ref;
  // The document passed has an entry that can be disabled, so the given code comes back instead of
  // the unavailable one.
  EXPECT_EQ(withdraw_codex_host(registry, port, active, previous, ref,
                                {"foreign_host_identity_mismatch", "x"})
                .code,
            "foreign_host_identity_mismatch");
  EXPECT_FALSE(active);
  // The test still holds the session through the opened pair, so it can ask for its state after
  // the withdrawal.
  EXPECT_TRUE(opened->second->closed());
}

}  // namespace
}  // namespace nuvra::domain::foreign_hosts

namespace nuvra::domain::foreign_hosts {
namespace {

// Every app of an apps answer is held to the wire's byte limits before anything is kept.
TEST(AppsBroker, AppAndToolLimitsAreCountedInBytes) {
  // Sets the two required texts only; display names stay empty and the tool list stays absent, so
  // each case adds just the part it tests.
  const auto app = [](std::string id, std::string name) {
    ConnectorMetadata a;
    a.id = std::move(id);
    a.name = std::move(name);
    return a;
  };
  const auto tool = [](std::string name, std::optional<std::string> title) {
    AppToolSummary t;
    t.name = std::move(name);
    t.title = std::move(title);
    return t;
  };
  struct Case {
    std::string what;
    ConnectorMetadata metadata;
    bool passes;
  };
  std::vector<Case> cases;
  cases.push_back({"id of 240 bytes", app(std::string(240, 'i'), "n"), true});
  cases.push_back({"id of 241 bytes", app(std::string(241, 'i'), "n"), false});
  cases.push_back({"empty id", app("", "n"), false});
  cases.push_back({"name of 1024 bytes", app("a", std::string(1024, 'n')), true});
  cases.push_back({"empty name", app("a", ""), false});
  ConnectorMetadata names = app("a", "n");
  // The same name a hundred times: the limit is on the count, and duplicates are accepted.
  names.plugin_display_names.assign(100, "p");
  cases.push_back({"100 display names", names, true});
  // The case above holds its own copy, so growing this object to 101 leaves that one at 100.
  names.plugin_display_names.push_back("p");
  cases.push_back({"101 display names", names, false});
  ConnectorMetadata blank = app("a", "n");
  // The empty name comes second, so checking only the first entry would not be enough.
  blank.plugin_display_names = {"p", ""};
  cases.push_back({"an empty display name", blank, false});
  ConnectorMetadata tools = app("a", "n");
  // Builds the list in place with 256 copies of one tool, which also shows that repeated tool
  // names pass.
  tools.tool_summaries.emplace(256, tool("t", std::nullopt));
  cases.push_back({"256 tools", tools, true});
  tools.tool_summaries->push_back(tool("t", std::nullopt));
  cases.push_back({"257 tools", tools, false});
  ConnectorMetadata untitled = app("a", "n");
  // A title that is present but empty is refused, while an absent one passes in the cases above.
  untitled.tool_summaries = {tool("t", "")};
  cases.push_back({"a tool with an empty title", untitled, false});
  ConnectorMetadata wide = app("a", "n");
  std::string cyrillic;
  // Counted in characters the name would pass, as 121 is below 240; counted in UTF-8 bytes, 242 is
  // over.
  for (int i = 0; i < 121; ++i) cyrillic += "ж";  // 242 bytes in 121 characters
  wide.tool_summaries = {tool(cyrillic, std::nullopt)};
  cases.push_back({"a tool name over 240 bytes", wide, false});
  for (const Case& c : cases) {
    auto checked = validate_codex_app_metadata(c.metadata);
    EXPECT_EQ(checked.has_value(), c.passes) << c.what;
    if (!checked) {
      // Each limit gives the same message, so a caller cannot tell from it which one was broken.
      EXPECT_EQ(checked.error().message, "Codex Apps wire is incompatible.") << c.what;
    }
  }
  ConnectorMetadata kept = app("cal", "Calendar");
  kept.tool_summaries = {tool("get_event", "Get"), tool("list_events", std::nullopt)};
  auto checked = validate_codex_app_metadata(kept);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->app_id, "cal");
  EXPECT_EQ(checked->tool_names, (std::vector<std::string>{"get_event", "list_events"}));
  // An absent tool list is accepted and gives an empty list of names.
  EXPECT_TRUE(validate_codex_app_metadata(app("cal", "Calendar"))->tool_names.empty());
}

}  // namespace
}  // namespace nuvra::domain::foreign_hosts
