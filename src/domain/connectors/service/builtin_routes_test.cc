// The built-in lanes' routes, the search provider the input names, the web-intent lowering and
// the executor's hand-offs to other subsystems' adapters.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/builtin_routes.h"
#include "domain/connectors/service/service_test_support.h"
#include "domain/connectors/web_search/web_search.h"
#include "platform/override.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Drives the built-in route fallbacks, the web-intent lowering and the adapter hand-offs against
// fixed expectations. Route tests pass a store resolver that either fails or returns a stored
// route, so the choice of lane is seen without a database. Executor tests install a recording
// adapter through ScopedOverride and then read back its call list and last input. The closing
// tests use the default adapters directly and install process-wide function hooks, which they
// reset to nullptr before their first fatal assertion on the hooked calls, so a failing check
// cannot leave a hook behind for another test.
ExecuteConnectionCapabilityInput ask(std::string capability) {
  ExecuteConnectionCapabilityInput in;
  in.capability_id = std::move(capability);
  return in;
}

// Stands for a store that knows no route. Its error text matters: the web search test expects it
// back in the fallback route's "routeResolutionError", and unchanged as the error of a targeted
// request.
ConnectionRouteResolver no_route() {
  return [](const ExecuteConnectionCapabilityInput&) -> Result<records::ResolvedConnectionRoute> {
    return fail("没有可用的连接路由");
  };
}

// The scope is picked in the order role, project, organization. A role id is trimmed before use,
// so " r1 " becomes "r1", and the source string records which step supplied the scope.
TEST(BuiltinRoutes, ImplicitScopes) {
  auto in = ask("web.search");
  in.role_id = " r1 ";
  in.project_id = "p1";
  auto s = resolve_implicit_route_scope(in);
  EXPECT_EQ(s.scope_kind + "/" + s.scope_id + "/" + s.source, "role/r1/implicit-role-fallback");
  // A role of blanks counts as absent, so the project set above now wins although the role field
  // still holds a value.
  in.role_id = "  ";
  s = resolve_implicit_route_scope(in);
  EXPECT_EQ(s.scope_kind + "/" + s.scope_id + "/" + s.source,
            "project/p1/implicit-project-fallback");
  s = resolve_implicit_route_scope(ask("web.search"));
  EXPECT_EQ(s.scope_kind + "/" + s.scope_id + "/" + s.source,
            "organization/default/implicit-scope-fallback");
}

// The capability is padded with spaces on purpose: the match for the search lane has to work on
// the trimmed id. The route and grant ids are built from provider, scope kind and scope id, here
// "nuvra-search", "role" and "r".
TEST(BuiltinRoutes, WebSearchFallsBackToTheBuiltInProviderUnlessTargeted) {
  auto in = ask(" web.search ");
  in.role_id = "r";
  auto route = resolve_route_with_builtin_fallbacks(in, bj::object(), no_route());
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(route->route_id, "implicit-route:nuvra-search:role:r");
  EXPECT_EQ(route->grant.id, "implicit:nuvra-search:role:r");
  EXPECT_EQ(route->connector_id, "nuvra-search");
  EXPECT_EQ(route->instance.id, "app:nuvra-search");
  EXPECT_EQ(route->grant.grantee_label, "Nuvra 默认搜索");
  EXPECT_EQ(route->detail_json.at("routeResolutionError"), "没有可用的连接路由");
  EXPECT_EQ(route->detail_json.at("providerSelectionAuthority"), "search_planner");
  EXPECT_EQ(route->instance.metadata_json.at("credentialRequired"), false);

  // Naming an instance switches the fallback off. The caller asked for that one connection, so the
  // store's failure must come back rather than a search through a different provider.
  in.target_instance_id = "app:brave";
  auto targeted = resolve_route_with_builtin_fallbacks(in, bj::object(), no_route());
  ASSERT_FALSE(targeted);
  EXPECT_EQ(targeted.error().text(), "没有可用的连接路由");

  // Built directly with planner_fallback false, as for a check of one named connection. The
  // authority in the detail then changes from "search_planner" to "explicit_connection_route", and
  // the provider is marked as preferred.
  auto probe = build_implicit_search_route(
      in, "explicit connection check", {"brave", "app:brave", "Brave", "api_key", "key"}, false);
  EXPECT_EQ(probe.detail_json.at("providerSelectionAuthority"), "explicit_connection_route");
  EXPECT_EQ(probe.instance.metadata_json.at("implicitPreferredProvider"), true);
}

// Separates the web intents that reach the headless lane by themselves, "web.read" and
// "web.fetch", from actions that need the input to ask for "nuvra-headless". "message.send" stays
// unserved even with that provider named, because the provider alone does not open the lane to
// other capabilities.
TEST(BuiltinRoutes, HeadlessLaneServesOnlyWhereItMay) {
  const bj::value headless = bj::object{{"runtime", bj::object{{"providerId", "nuvra-headless"}}}};
  // The list form of the provider choice, with padding around the name, so that this case also
  // covers trimming of list entries.
  const bj::value listed = bj::object{{"browserProviders", bj::array{" nuvra-headless "}}};
  struct Case {
    std::string capability;
    bj::value input;
    bool served;
  };
  const std::vector<Case> cases = {
      {"web.read", bj::object(), true},       {"web.fetch", bj::object(), true},
      {"browser.click", bj::object(), false}, {"browser.click", headless, true},
      {"web.run_recipe", listed, true},       {"web.run_recipe", bj::object(), false},
      {"message.send", headless, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capability);
    auto route = resolve_route_with_builtin_fallbacks(ask(c.capability), c.input, no_route());
    EXPECT_EQ(route.has_value(), c.served);
    if (route) {
      EXPECT_EQ(route->connector_id, "browser_automation");
      EXPECT_EQ(route->route_id,
                "implicit-route:browser_automation:nuvra-headless:organization:default");
      // The route still carries the capability as asked, for example "web.read" and not
      // "browser.observe". Lowering happens later, in the hand-off, which needs the original id to
      // report back.
      EXPECT_EQ(route->capability_id, c.capability);
      EXPECT_EQ(route->instance.source_kind, "nuvra-local");
    }
  }
  // A stored route always wins.
  auto stored =
      [](const ExecuteConnectionCapabilityInput& in) -> Result<records::ResolvedConnectionRoute> {
    return test_support::route_of("browser_automation", in.capability_id, "app:mine");
  };
  EXPECT_EQ(
      resolve_route_with_builtin_fallbacks(ask("web.read"), bj::object(), stored)->instance.id,
      "app:mine");
}

TEST(BuiltinRoutes, RequestedSearchProvider) {
  // The first name that holds a string decides. A blank "providerId" therefore ends the lookup and
  // "brave" in "provider" is not consulted, while the number 5 is passed over and
  // "app:brave-search" is used. Names are matched without regard to case and mapped to canonical
  // ids; an unknown engine or an input that is no object gives none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"provider":"Managed"})", "nuvra-managed"},
      {R"({"providerId":"   ","provider":"brave"})", std::nullopt},
      {R"({"providerId":5,"provider":"app:brave-search"})", "brave"},
      {R"({"searchProvider":"nuvra"})", "nuvra-search"},
      {R"({"provider":"unknown-engine"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(requested_search_provider_id(*json::parse(text)), expected);
  }
}

// Records what the executor hands on, answering completed results.
class RecordingAdapters : public ConnectionAdapters {
 public:
  // The adapter interface is const throughout, so the recorded state has to be mutable for the
  // overrides to write to it.
  mutable std::vector<std::string> calls;
  mutable bj::value last_input;
  bool pool = false;
  bool refresh_fails = false;

  Status refresh_managed_search_credential() const override {
    calls.push_back("refresh");
    if (refresh_fails) return fail("cloud session expired");
    return ok();
  }
  ExecutorOutcome run_web_search(const records::ResolvedConnectionRoute& route,
                                 const bj::value& input, const bj::value&) const override {
    return answer("search", route, input);
  }
  ExecutorOutcome dispatch_audio_capability(const records::ResolvedConnectionRoute& route,
                                            const bj::value& input,
                                            const std::optional<std::string>&,
                                            const bj::value&) const override {
    calls.push_back("audio");
    (void)route;
    (void)input;
    // The bracketed marker in the message is what the test is about: the executor must read it as
    // a submission whose fate is unknown, and the assertion on kOutcomeUnknown below depends on
    // this text.
    return std::unexpected(plain_failure("[managed_audio_submission_unconfirmed] lost"));
  }
  bool provider_pool_supports(std::string_view, std::string_view) const override { return pool; }
  ExecutorOutcome run_provider_pool_action(const records::ResolvedConnectionRoute& route,
                                           const bj::value& input) const override {
    return answer("pool", route, input);
  }
  ExecutorOutcome run_browser_automation_route(const records::ResolvedConnectionRoute& route,
                                               const bj::value& input,
                                               const std::optional<std::string>&) const override {
    // Runs the same route check as the default adapter, so an unsupported browser action is
    // refused here as well and is not recorded as a call.
    if (auto checked = check_browser_automation_route(route); !checked) {
      return std::unexpected(plain_failure(checked.error().text()));
    }
    return answer("browser:" + route.capability_id, route, input);
  }

 private:
  // Shared ending of the successful overrides: it notes the call and keeps a copy of the input as
  // the executor passed it on, which is how the test sees fields added by the lowering.
  ExecutorOutcome answer(std::string what, const records::ResolvedConnectionRoute& route,
                         const bj::value& input) const {
    calls.push_back(what);
    last_input = input;
    return completed_result(route, what + " done", bj::object{{"ok", true}}, nullptr);
  }
};

TEST(BuiltinRoutes, ExecutorHandsActionsToTheAdapters) {
  // Declared before the override so that it is destroyed after it; the override refers to this
  // object for as long as it is installed.
  RecordingAdapters adapters;
  platform::ScopedOverride<ConnectionAdapters> installed(adapters);
  const auto env = test_support::env_with_config();

  auto run = [&](std::string connector, std::string capability, bj::value input) {
    auto request = ask(capability);
    return execute_connection_action(
        env, request, test_support::route_of(connector, capability, "app:" + connector), input);
  };

  // web.search goes to search on any connector, even one with branches of its own.
  auto searched = run("slack", "web.search", bj::object());
  ASSERT_TRUE(searched) << searched.error().message;
  EXPECT_EQ(adapters.calls.back(), "search");

  // Cleared so that the next comparison covers the complete sequence of one run: the session
  // refresh has to come before the search that uses the refreshed credential.
  adapters.calls.clear();
  ASSERT_TRUE(run("nuvra-search", "web.search", bj::object{{"provider", "managed"}}));
  EXPECT_EQ(adapters.calls, (std::vector<std::string>{"refresh", "search"}));
  // A failed refresh must end the managed search with the refresh's own message instead of going
  // on with an old session.
  adapters.refresh_fails = true;
  auto refused = run("nuvra-search", "web.search", bj::object{{"provider", "managed"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cloud session expired");
  adapters.refresh_fails = false;

  auto audio = run("ai-providers", "audio.speech", bj::object());
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().dispatch_class, DispatchClass::kOutcomeUnknown);

  // web.read on browser automation runs browser.observe and comes back as web.read.
  auto read = run("browser_automation", "web.read", bj::object{{"url", "https://example.com"}});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(adapters.calls.back(), "browser:browser.observe");
  // The lowered action runs under the browser capability, so the original intent travels inside
  // the input object. The result checks below cover the way back, where the capability id, message
  // and route are again those of "web.read".
  EXPECT_EQ(adapters.last_input.at("requestedToolId"), "web.read");
  EXPECT_EQ(read->capability_id, "web.read");
  EXPECT_EQ(read->message, "Nuvra web read completed.");
  EXPECT_EQ(read->route.capability_id, "web.read");
  EXPECT_EQ(read->output_json.at_pointer("/capabilityLowering/targetCapabilityId"),
            "browser.observe");
  EXPECT_EQ(read->detail_json.at_pointer("/capabilityLowering/strategy"),
            "web-intent-to-browser-action");

  // web.read elsewhere is not lowered; an unknown browser action is refused by the route.
  auto elsewhere = run("notion", "web.read", bj::object());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, "连接执行暂不支持 notion/web.read");
  auto odd = run("browser_automation", "browser.teleport", bj::object());
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "Browser Automation Phase 1 不支持 capability browser.teleport");

  // From here on the pool claims whatever connector and capability it is asked about, so the calls
  // that follow show where the pool stands in the hand-off order.
  adapters.pool = true;
  ASSERT_TRUE(run("feishu", "sheet.export", bj::object()));
  EXPECT_EQ(adapters.calls.back(), "pool");
  // The pool is asked before the custom API.
  adapters.calls.clear();
  ASSERT_TRUE(run("custom-api", "http.read", bj::object()));
  EXPECT_EQ(adapters.calls, std::vector<std::string>{"pool"});
}

// No override is installed here, so the executor meets the default adapters. Their refusals must
// be recognisable: the browser one by its message prefix, the audio one by kNotDispatched, which
// tells a caller that nothing was sent.
TEST(BuiltinRoutes, DefaultAdaptersRefusePlainly) {
  const auto env = test_support::env_with_config();
  auto request = ask("browser.observe");
  auto out = execute_connection_action(
      env, request, test_support::route_of("browser_automation", "browser.observe", "app:b"),
      bj::object());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("browser_runtime_unavailable"))
      << out.error().message;
  // A lowered intent is named beside the browser action, also without an input object.
  request = ask("web.read");
  auto read = execute_connection_action(
      env, request, test_support::route_of("browser_automation", "web.read", "app:b"), nullptr);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "browser_runtime_unavailable: no browser runtime for web.read (browser.observe) in "
            "this program");
  request = ask("audio.speech");
  auto audio = execute_connection_action(
      env, request, test_support::route_of("ai-providers", "audio.speech", "app:a"), bj::object());
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().dispatch_class, DispatchClass::kNotDispatched);
}

// The managed search's session refresh is the installed one; without one it is refused.
TEST(BuiltinRoutes, ManagedSearchRefreshIsTheInstalledOne) {
  const ConnectionAdapters defaults;
  const Status none = defaults.refresh_managed_search_credential();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("cloud_device_session_unavailable"))
      << none.error().text();
  // Static because the hook is a plain function pointer: the lambda may not capture, so it can
  // count its calls only in a variable of static storage.
  static int calls = 0;
  install_managed_search_credential_refresher([]() -> Status {
    ++calls;
    // Succeeds on the first call and fails on the second, which proves that the adapter asks the
    // hook anew and does not keep the first answer.
    return calls == 1 ? Status() : Status(fail("cloud_device_reauthentication_required"));
  });
  const Status first = defaults.refresh_managed_search_credential();
  const Status second = defaults.refresh_managed_search_credential();
  install_managed_search_credential_refresher(nullptr);
  EXPECT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "cloud_device_reauthentication_required");
  EXPECT_EQ(calls, 2);
}

// Audio actions of the speech providers reach the audio dispatcher; another connector's are
// refused as not dispatched.
TEST(BuiltinRoutes, AudioActionsOfSpeechProvidersReachTheDispatcher) {
  // Two kinds of refusal are told apart. "deepgram" passes the connector check and is turned down
  // for the action itself, with the provider named in the message; "ai-providers" is not a speech
  // connector and is turned down as not dispatched.
  const ConnectionAdapters defaults;
  auto music =
      defaults.dispatch_audio_capability(test_support::route_of("deepgram", "audio.music", "app:d"),
                                         bj::object(), std::nullopt, bj::object());
  ASSERT_FALSE(music);
  EXPECT_EQ(music.error().message, "Deepgram 不支持 audio.music");
  auto other = defaults.dispatch_audio_capability(
      test_support::route_of("ai-providers", "audio.speech", "app:a"), bj::object(), std::nullopt,
      bj::object());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().dispatch_class, DispatchClass::kNotDispatched);
}

// Web search hands the route's capability, connector and grant scope to the installed
// capability and keeps its status; without one it is refused.
TEST(BuiltinRoutes, WebSearchRunsTheInstalledCapability) {
  const ConnectionAdapters defaults;
  const bj::value config = bj::object{{"appConnections", bj::object()}};
  records::ResolvedConnectionRoute route = test_support::route_of("brave", "web.search", "app:x");
  route.grant.scope_kind = "project";
  route.grant.scope_id = "p1";
  // Asked before a capability is installed, to pin the refusal text. The same route and query
  // succeed once the hook below is in place.
  auto refused = defaults.run_web_search(route, bj::object{{"query", "q"}}, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "web_search_unavailable: Nuvra Search is not installed in this program");

  web_search::install_search_capability(
      [](const web_search::SearchCapabilityRequest& r, const bj::value& input,
         const bj::value& context) -> Result<web_search::SearchOutcome> {
        if (input.at("query") == "fail") return fail("web.search providers failed: ");
        // Echoes the request fields in the message and the context in the output, so the
        // assertions can see what the adapter passed in. The unusual status "blocked" shows that
        // the adapter keeps the capability's status and does not turn it into a completed one.
        return web_search::SearchOutcome{"blocked",
                                         r.capability_id + " " + r.connection_provider_id + " " +
                                             r.scope_kind + " " + r.scope_id,
                                         bj::object{{"context", context}},
                                         bj::object{{"adapterId", "web_search"}}};
      });
  auto out = defaults.run_web_search(route, bj::object{{"query", "q"}}, config);
  auto failed = defaults.run_web_search(route, bj::object{{"query", "fail"}}, config);
  web_search::install_search_capability(nullptr);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, "blocked");
  EXPECT_EQ(out->message, "web.search brave project p1");
  EXPECT_EQ(out->route, route);
  EXPECT_EQ(out->output_json, (bj::object{{"context", config}}));
  EXPECT_EQ(out->detail_json, (bj::object{{"adapterId", "web_search"}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "web.search providers failed: ");
  // The lookup of provider ids needs no installed capability: it runs after the hook was reset and
  // still knows "brave".
  EXPECT_EQ(defaults.find_web_search_provider("brave"), "brave");
  EXPECT_FALSE(defaults.find_web_search_provider("bing"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
