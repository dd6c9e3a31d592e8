// The extension store probe and the assistant browser quit.
#include "commands/browser_extension/utility_commands.h"

#include <chrono>

#include <boost/json.hpp>

#include "domain/browser_extension/assistant_browser_processes.h"
#include "invoke/handler_frame.h"
#include "platform/environment.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::commands::browser_extension {

std::string browser_extension_store_url() {
  auto configured = platform::env_text("NUVRA_BROWSER_EXTENSION_STORE_URL");
  // A variable that is set but blank counts as unset, so " " gives the default. Other text is
  // trimmed but not checked as a URL, which leaves a malformed one to fail in the fetch.
  if (configured && !is_blank(*configured)) return std::string(trim(*configured));
  return std::string(kDefaultBrowserExtensionStoreUrl);
}

Result<bool> check_browser_extension_store_reachable() {
  utils::http_client::HttpRequest request;
  request.method = "HEAD";
  // Resolved on each probe, so a changed variable counts from the next call on.
  request.url = browser_extension_store_url();
  request.timeout = std::chrono::seconds(4);
  const utils::http_client::HttpReply reply = utils::http_client::fetch(request);
  // Only a missing reply makes this false: a 404 leaves `failure` empty and gives true, a timeout
  // sets it. The Result itself carries no error on any path.
  return !reply.failure.has_value();
}

Status register_browser_extension_utility_commands(invoke::CommandTable& table) {
  // A blocking worker, so a store that does not answer holds no invoke thread for 4 s.
  NUVRA_TRY(invoke::add_blocking_command(table, "browser_extension_store_reachable",
                                         "browser_extension_store_reachable",
                                         [] { return check_browser_extension_store_reachable(); }));
  return invoke::add_blocking_command(table, "assistant_browser_quit", "assistant_browser_quit",
                                      [] {
                                        domain::browser_extension::quit_assistant_browser();
                                        // The answer is JSON null whether or not a browser was
                                        // running.
                                        return boost::json::value(nullptr);
                                      });
}

}  // namespace nuvra::commands::browser_extension
