// Built-in web search backends.
#include "domain/shared_helpers/web_search_backends.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

// Provides two fixed search backends, each a static object built on first use and shared by
// reference afterwards. They differ in an id and a managed flag, and that flag alone selects the
// labels, tags, credential kind and availability rule. Starting a search only packs the runner and
// its inputs into a closure; the runner is called when the caller invokes that closure.
const BuiltinWebSearchBackend& BuiltinWebSearchBackend::nuvra_search() {
  static const BuiltinWebSearchBackend backend("nuvra-search", false);
  return backend;
}

const BuiltinWebSearchBackend& BuiltinWebSearchBackend::nuvra_managed() {
  static const BuiltinWebSearchBackend backend("nuvra-managed", true);
  return backend;
}

std::string_view BuiltinWebSearchBackend::label() const {
  return managed_ ? "Nuvra Managed Search" : "Nuvra Search";
}

std::string_view BuiltinWebSearchBackend::description() const {
  return managed_ ? "Cloud-backed search for signed-in Nuvra accounts."
                  : "Built-in no-key web search fallback for everyday grounding.";
}

std::string_view BuiltinWebSearchBackend::credential_kind() const {
  return managed_ ? "managed-cloud" : "built-in";
}

std::vector<std::string> BuiltinWebSearchBackend::tags() const {
  if (managed_) return {"web", "search", "nuvra", "managed"};
  return {"web", "search", "nuvra", "default", "no-key"};
}

WebSearchOperation BuiltinWebSearchBackend::search(BuiltinWebSearchRunner runner,
                                                   const boost::json::value& context,
                                                   const boost::json::value& request) const {
  std::optional<boost::json::value> kept;
  if (managed_) kept = context;
  // The closure owns copies of everything it uses, so it may outlive the arguments and be run more
  // than once. The context stays empty for the unmanaged backend, so the runner never sees it.
  return [runner = std::move(runner), id = std::string(id_), kept = std::move(kept),
          request]() -> Result<boost::json::value> {
    // An empty runner is reported when the operation runs, not when it is created; calling an
    // empty std::function would throw.
    if (!runner) return fail("web search backend {} is not available", id);
    return runner(id, kept, request);
  };
}

bool BuiltinWebSearchBackend::available(const boost::json::value& config) const {
  if (!managed_) return true;
  boost::system::error_code ec;
  // With an error code, a missing step in the path gives null instead of an exception, so an
  // unconfigured account simply reads as unavailable.
  const boost::json::value* key = config.find_pointer("/appConnections/nuvra-managed/apiKey", ec);
  return key && key->is_string() && !is_blank(key->get_string());
}

}  // namespace nuvra::domain::shared_helpers
