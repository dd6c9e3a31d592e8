// The browser automation adapter: checks the action, picks one browser provider for it (no
// fallback to another) and returns the provider's run record with the route metadata.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/adapters/browser_automation/browser_records.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

// What one agent browser run gives back.
struct AgentBrowserRun {
  BrowserRunOutput output;
  bool capture_persisted = false;
};

// The providers the route hands actions to. Each default runs the provider this program has;
// tests replace single providers with `platform::ScopedOverride<const BrowserProviders>`.
class BrowserProviders {
 public:
  virtual ~BrowserProviders() = default;
  virtual service::ExecutorOutcome read_public_page(const records::ResolvedConnectionRoute& route,
                                                    const boost::json::value& input,
                                                    const std::string& url) const;
  // `binding` is the task binding of the action; `release` asks to end the task instead.
  virtual Result<AgentBrowserRun> run_agent_browser(const records::ResolvedConnectionRoute& route,
                                                    const boost::json::value& input,
                                                    const boost::json::object& binding,
                                                    bool release) const;
  virtual service::ExecutorOutcome run_headless(const records::ResolvedConnectionRoute& route,
                                                const boost::json::value& input) const;
  virtual service::ExecutorOutcome run_assistant_browser(
      const records::ResolvedConnectionRoute& route, const boost::json::value& input) const;
  virtual service::ExecutorOutcome run_chrome_extension(
      const records::ResolvedConnectionRoute& route, const boost::json::value& input) const;
  // Whether the paired extension should serve the action, and why it cannot when it is
  // connected but refuses the page.
  virtual bool extension_route_available(const std::string& capability_id,
                                         const boost::json::value& input) const;
  virtual std::optional<std::string> extension_target_error(const std::string& capability_id,
                                                            const boost::json::value& input) const;
};
const BrowserProviders& browser_providers();

// "browser.observe" asked as "web.fetch"/"web.read" with a page URL: the URL the HTTP reader
// is given.
std::optional<std::string> http_reader_page_url(const std::string& capability_id,
                                                const boost::json::value& input);

// The route metadata of the agent browser and headless branches.
boost::json::object agent_browser_route_metadata(const records::ResolvedConnectionRoute& route,
                                                 bool released);
boost::json::object headless_route_metadata(const records::ResolvedConnectionRoute& route);

// The adapter result of a provider run: its record and the route metadata. A record without a
// JSON form fails with `invalid_output_text`, followed by the cause when `with_cause`.
service::ExecutorOutcome browser_adapter_result(const records::ResolvedConnectionRoute& route,
                                                const BrowserRunOutput& output,
                                                boost::json::object metadata,
                                                std::string_view invalid_output_text,
                                                bool with_cause = false);

service::ExecutorOutcome execute_browser_automation(const records::ResolvedConnectionRoute& route,
                                                    const boost::json::value& input);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
