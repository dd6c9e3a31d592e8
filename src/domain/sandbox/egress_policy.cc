/*
 * Turns an allow-list document or the public HTTPS choice into an EgressPolicy, decides whether a
 * policy admits a host and port, and renders a run's accounting as JSON. Hosts and suffixes from
 * the document, hosts added by the user and hosts asked about all go through
 * validate_allowlist_host, so lookups compare names in one form. Parsing and adding fail as a
 * whole, with one error text, on a single bad entry. The functions share no state: a policy is
 * passed in and a new one returned.
 */
#include "domain/sandbox/egress_policy.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "domain/sandbox/settings.h"
#include "utils/ids.h"

namespace nuvra::sandbox {

namespace bj = boost::json;

namespace {

constexpr std::string_view kUnavailable = "sandbox_egress_unavailable";

// A JSON array of texts, or nothing.
std::optional<std::vector<std::string>> texts(const bj::value* v) {
  // An absent key arrives here as a null pointer and is refused like a value of the wrong type.
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.as_string());
  }
  return out;
}

}  // namespace

EgressLimits egress_limits_for(const EgressPolicy& policy) {
  // The values follow the field order of EgressLimits: 96 connections at once, 16,384 in total, 4
  // GiB, 120 seconds idle.
  if (policy.public_https) return {96, 16'384, 4'294'967'296ULL, 120};
  return {32, 512, 2'147'483'648ULL, 60};
}

Result<std::vector<std::string>> validate_allowlist_hosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const auto& host : hosts) {
    auto normal = validate_allowlist_host(host);
    if (!normal) return fail(std::string(kUnavailable));
    out.push_back(std::move(*normal));
  }
  return out;
}

Result<EgressPolicy> parse_egress_allowlist(std::string_view document) {
  const auto unavailable = [] { return fail(std::string(kUnavailable)); };
  boost::system::error_code ec;
  const bj::value doc = bj::parse(document, ec);
  const auto* o = ec ? nullptr : doc.if_object();
  if (!o) return unavailable();
  const auto* schema = o->if_contains("schemaVersion");
  const auto* port = o->if_contains("port");
  const auto hosts = texts(o->if_contains("hosts"));
  const auto suffixes = texts(o->if_contains("subdomainSuffixes"));
  // Boost.JSON parses 443 as a signed integer, and as unsigned only beyond the signed range, so
  // both kinds are compared. A 443.0 is a double and fails.
  const auto whole = [](const bj::value* v, std::uint64_t expected) {
    return v && ((v->is_uint64() && v->get_uint64() == expected) ||
                 (v->is_int64() && v->get_int64() == static_cast<std::int64_t>(expected)));
  };
  if (!whole(schema, 1) || !whole(port, 443) || !hosts || !suffixes) return unavailable();
  // The document has exactly its four keys.
  if (o->size() != 4) return unavailable();
  NUVRA_TRY_LET(auto host_names, validate_allowlist_hosts(*hosts));
  NUVRA_TRY_LET(auto suffix_names, validate_allowlist_hosts(*suffixes));
  EgressPolicy policy;
  // The set folds names that differ only in form: "Example.COM." and "example.com" leave one
  // entry.
  policy.hosts.insert(host_names.begin(), host_names.end());
  policy.subdomain_suffixes = std::move(suffix_names);
  return policy;
}

Result<EgressPolicy> add_user_egress_hosts(EgressPolicy policy,
                                           const std::vector<std::string>& user_hosts) {
  NUVRA_TRY_LET(auto names, validate_allowlist_hosts(user_hosts));
  policy.hosts.insert(names.begin(), names.end());
  return policy;
}

EgressPolicy public_https_egress_policy() {
  EgressPolicy policy;
  policy.public_https = true;
  return policy;
}

bool egress_host_allowed(const EgressPolicy& policy, std::string_view host, std::uint16_t port) {
  if (port != policy.port) return false;
  const auto normal = validate_allowlist_host(host);
  if (!normal) return false;
  if (policy.public_https || policy.hosts.contains(*normal)) return true;
  for (const auto& suffix : policy.subdomain_suffixes) {
    // The suffix needs a dot and at least one character before it. For "corp.example" (12
    // characters), "a.corp.example" has 14 and a dot at index 1; "xcorp.example" has 13 and fails
    // on length.
    if (normal->size() >= suffix.size() + 2 && normal->ends_with(suffix) &&
        (*normal)[normal->size() - suffix.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string new_egress_id() {
  std::string id = new_uuid_v4();
  // The 36-character UUID shrinks to 32 hex digits, so the dash after the process id is the only
  // one behind the prefix.
  std::erase(id, '-');
  return fmt::format("/nuvra-egress/{}-{}", static_cast<long>(::getpid()), id);
}

bj::object egress_summary_json(const EgressAccounting& accounting) {
  bj::array hosts;
  for (const auto& [host, a] : accounting.hosts)
    hosts.emplace_back(bj::object{{"host", host},
                                  {"connections", a.connections},
                                  {"bytesIn", a.bytes_in},
                                  {"bytesOut", a.bytes_out}});
  bj::array refused;
  for (const auto& host : accounting.refused_hosts) refused.emplace_back(host);
  return bj::object{{"hosts", std::move(hosts)}, {"refusedHosts", std::move(refused)}};
}

bj::object git_summary_json(const EgressAccounting& accounting) {
  bj::array repos;
  for (const auto& [repo, a] : accounting.repos)
    repos.emplace_back(bj::object{{"repo", repo},
                                  {"fetches", a.fetches},
                                  {"pushes", a.pushes},
                                  {"refusedPushes", a.refused_pushes},
                                  {"lastStatus", a.last_status}});
  bj::object out{{"connected", accounting.git_connected}, {"repos", std::move(repos)}};
  if (accounting.git_reason) out["reason"] = *accounting.git_reason;
  return out;
}

}  // namespace nuvra::sandbox
