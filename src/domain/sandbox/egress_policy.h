// Which hosts a sandbox VM's guest may reach over HTTPS, the limits its egress relay keeps,
// the relay's id, and the two accounting summaries a VM shell run's evidence carries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "utils/error.h"

namespace nuvra::sandbox {

struct EgressPolicy {
  std::set<std::string> hosts;
  std::vector<std::string> subdomain_suffixes;
  std::uint16_t port = 443;
  bool public_https = false;
};

struct EgressLimits {
  std::uint32_t concurrent_connections = 0;
  std::uint32_t total_connections = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t idle_timeout_seconds = 0;
};
EgressLimits egress_limits_for(const EgressPolicy& policy);

// Every failure of these is "sandbox_egress_unavailable".
Result<EgressPolicy> parse_egress_allowlist(std::string_view document);
Result<std::vector<std::string>> validate_allowlist_hosts(const std::vector<std::string>& hosts);
Result<EgressPolicy> add_user_egress_hosts(EgressPolicy policy,
                                           const std::vector<std::string>& user_hosts);
EgressPolicy public_https_egress_policy();

// A listed host, a strict subdomain of a suffix, or any host under public HTTPS; on the
// policy's port only.
bool egress_host_allowed(const EgressPolicy& policy, std::string_view host, std::uint16_t port);

// "/nuvra-egress/<pid>-<uuid v4>".
std::string new_egress_id();

struct EgressHostAccount {
  std::uint64_t connections = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
};
struct GitRepoAccount {
  std::uint64_t fetches = 0;
  std::uint64_t pushes = 0;
  std::uint64_t refused_pushes = 0;
  std::uint16_t last_status = 0;
};
struct EgressAccounting {
  std::map<std::string, EgressHostAccount> hosts;
  std::set<std::string> refused_hosts;  // at most 64
  bool git_connected = false;
  std::map<std::string, GitRepoAccount> repos;
  std::optional<std::string> git_reason;
};
boost::json::object egress_summary_json(const EgressAccounting& accounting);
boost::json::object git_summary_json(const EgressAccounting& accounting);

}  // namespace nuvra::sandbox
