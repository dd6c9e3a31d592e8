// The agent browser's task binding and description.
#include "domain/connectors/adapters/browser_automation/agent_browser.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace bj = boost::json;

Result<bj::object> agent_browser_task_binding(const records::ResolvedConnectionRoute& route,
                                              const bj::value& input) {
  const bj::value* run = input.is_object() ? input.get_object().if_contains("runId") : nullptr;
  if (run == nullptr || !run->is_string() || run->get_string().size() > 512 ||
      is_blank(run->get_string())) {
    return fail("agent_browser_runId_required");
  }
  const std::string run_id(run->get_string());
  std::string session_id = "run:" + run_id;
  if (const bj::value* s = input.get_object().if_contains("sessionId");
      s != nullptr && s->is_string() && !is_blank(s->get_string())) {
    session_id = std::string(s->get_string());
  }
  return bj::object{{"connectionId", route.instance.id},
                    {"runId", run_id},
                    {"scopeId", route.scope_match.scope_id},
                    {"scopeKind", route.scope_match.scope_kind},
                    {"sessionId", session_id}};
}

bj::object describe_agent_browser_provider() {
  return bj::object{
      {"id", "agent-browser"},
      {"displayName", "Local agent-browser (pilot)"},
      {"phase", "local-optional-pilot"},
      {"optional", true},
      {"default", false},
      {"version", "0.39.1"},
      {"headless", true},
      {"persistentProfile", true},
      {"profileOwnership", "nuvra-task"},
      {"localOnly", true},
      {"supportedCapabilities",
       bj::array{"browser.navigate", "browser.observe", "browser.screenshot", "browser.click",
                 "browser.type", "browser.scroll", "web.run_recipe"}},
      {"readiness", bj::object{{"ready", false},
                               {"status", "not-probed-on-startup"},
                               {"requiresNode", true},
                               {"requiresLocalAgentBrowser", true},
                               {"installsAutomatically", false},
                               {"launchesOnStartup", false},
                               {"externalAccountLoginVerified", false},
                               {"networkContainment", "not-claimed"}}},
      {"safetyDefaults",
       bj::object{{"cloudProvider", false},
                  {"autoConnect", false},
                  {"userChromeProfile", false},
                  {"arbitraryShell", false},
                  {"arbitraryEval", false},
                  {"downloadUpload", false},
                  {"approval", "existing-connection-route-and-runtime-preflight"}}}};
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
