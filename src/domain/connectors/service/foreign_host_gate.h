// The gate in front of every tool call on the Codex app-server foreign host: is the host the one
// this build was reviewed against, and may this call on this resource run under this grant with
// the catalog and the grant exactly as the user approved them. Every call reads the connection
// store and the live sessions afresh, so a grant revoked, edited or re-issued since approval is
// caught; store and session failures never show their own text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

inline constexpr std::string_view kForeignHostGateAdapterId = "codex-apps";
inline constexpr std::string_view kForeignHostGateHostId = "foreign-host:codex-app-server:default";

// Kind 0 session unavailable, 1 identity mismatch, 2 grant required, 3 grant changed.
struct ForeignHostGateError {
  std::string code;
  std::string message;
  std::uint8_t kind = 0;
  friend bool operator==(const ForeignHostGateError&, const ForeignHostGateError&) = default;
};
ForeignHostGateError foreign_host_gate_error(std::uint8_t kind);

// One route a live session offers: which reviewed capability, under which grant, on which
// resource, and the tool each capability maps to (as reviewed and as offered now).
struct ForeignHostRouteEntry {
  std::string state;
  std::string plugin_id;
  std::string session_ref;
  std::string endpoint_identity_digest;
  std::string capability_id;
  std::string adapter_id;
  std::string host_id;
  std::string grant_id;
  std::string grant_scope_kind;
  std::string grant_scope_id;
  std::string catalog_digest;
  std::optional<std::string> resource_id;
  std::optional<std::string> capability_binding;
  std::map<std::string, std::string> reviewed_tools;
  std::map<std::string, std::string> offered_tools;
  std::vector<std::string> items;
};

struct ForeignHostLiveSession {
  bool ready = false;
  std::optional<std::string> session_ref;
  std::optional<std::string> endpoint_identity_digest;
  std::vector<ForeignHostRouteEntry> entries;
};

// The live sessions of the host; none when the host keeps no list.
using ForeignHostSessionSource =
    std::function<Result<std::optional<std::vector<ForeignHostLiveSession>>>()>;

// The connection store reads the gate makes.
struct ForeignHostGateStore {
  std::function<Result<std::optional<records::ConnectionInstance>>(std::string_view id)>
      get_connection_instance;
  std::function<Result<std::optional<records::ConnectionInstance>>(std::string_view connector)>
      find_connector_instance;
  std::function<Result<std::vector<records::ResourceHandle>>(std::string_view instance_id)>
      list_connection_resources;
  std::function<Result<std::vector<records::ConnectionGrant>>(std::string_view instance_id)>
      list_connection_grants;
};
// Over the application database.
ForeignHostGateStore app_connection_gate_store();

class ForeignHostGate {
 public:
  ForeignHostGate(ForeignHostGateStore store, ForeignHostSessionSource sessions)
      : store_(std::move(store)), sessions_(std::move(sessions)) {}

  std::expected<void, ForeignHostGateError> verify_foreign_host_identity(
      std::string_view adapter_id, std::string_view host_id,
      std::string_view method_manifest_digest) const;
  // A copy of `confirmed_ref` when the call is admitted.
  std::expected<std::string, ForeignHostGateError> authorize_foreign_host_tool_call(
      std::string_view adapter_id, std::string_view host_id, std::string_view resource_id,
      std::string_view grant_id, std::string_view expected_grant_digest,
      std::string_view expected_catalog_digest, std::string_view tool_id,
      std::string_view confirmed_ref) const;

 private:
  ForeignHostGateStore store_;
  ForeignHostSessionSource sessions_;
};

// The filter a session connect applies to the route entries of the session being connected.
bool foreign_host_route_matches(const ForeignHostRouteEntry& entry, std::string_view plugin_id,
                                std::string_view capability_id,
                                const ForeignHostLiveSession& session);

// The gate of this process over the application database. Its live sessions are those the
// foreign host session runtime installs (it sits above this library); without one there is no
// session and every tool call is refused at the final check.
std::shared_ptr<const ForeignHostGate> process_foreign_host_gate();
void install_foreign_host_session_source(ForeignHostSessionSource source);

}  // namespace nuvra::domain::connectors::service
