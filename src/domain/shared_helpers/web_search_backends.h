// The two built-in web search backends: "nuvra-search", the no-key fallback, and
// "nuvra-managed", the cloud-backed search of signed-in accounts. Stateless values; a search is
// a deferred operation that does its work only when run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

// A search that has not started; running it performs the backend's search.
using WebSearchOperation = std::function<Result<boost::json::value>()>;

// The search the registry runs for a built-in backend: its id, the search context (only the
// managed backend passes one) and the request.
using BuiltinWebSearchRunner = std::function<Result<boost::json::value>(
    std::string_view backend_id, const std::optional<boost::json::value>& context,
    const boost::json::value& request)>;

class BuiltinWebSearchBackend {
 public:
  static const BuiltinWebSearchBackend& nuvra_search();
  static const BuiltinWebSearchBackend& nuvra_managed();

  std::string_view id() const { return id_; }
  std::string_view label() const;
  std::string_view description() const;
  std::string_view credential_kind() const;
  std::vector<std::string> tags() const;
  bool needs_credential() const { return managed_; }
  // The managed backend keeps the context and the request, the other only the request.
  WebSearchOperation search(BuiltinWebSearchRunner runner, const boost::json::value& context,
                            const boost::json::value& request) const;
  // The managed backend needs a non-blank text at "/appConnections/nuvra-managed/apiKey".
  bool available(const boost::json::value& config) const;

 private:
  BuiltinWebSearchBackend(std::string_view id, bool managed) : id_(id), managed_(managed) {}
  std::string_view id_;
  bool managed_;
};

}  // namespace nuvra::domain::shared_helpers
