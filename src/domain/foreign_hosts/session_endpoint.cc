// Pinned Codex identity and the closed session endpoint.
#include "domain/foreign_hosts/session_endpoint.h"

#include "domain/foreign_hosts/codex_wire.h"
#include "domain/foreign_hosts/session_registry.h"

namespace nuvra::domain::foreign_hosts {

// Answers connect and restore requests for a Codex host without ever giving a binding: both paths
// end in an EndpointAnswer. The given identity is compared as a whole with the pinned one, so a
// full match gets the unavailable answer, and a difference in any field gets the mismatch answer
// with its flag set.
ForeignHostIdentityV1 pinned_codex_identity() {
  return connection_actions::expected_foreign_host_identity();
}

bool matches_pinned_codex_identity(const ForeignHostIdentityV1& identity) {
  return is_digest_text(identity.executable_digest) && identity == pinned_codex_identity();
}

EndpointAnswer endpoint_unavailable() {
  return {"foreign_host_session_unavailable", "foreign host session is unavailable", false};
}

EndpointAnswer endpoint_mismatch() {
  return {"foreign_host_identity_mismatch", "foreign host identity does not match", true};
}

EndpointResult ClosedCodexSessionEndpoint::connect_host(ForeignHostIdentityV1 identity) {
  return matches_pinned_codex_identity(identity) ? endpoint_unavailable() : endpoint_mismatch();
}

EndpointResult ClosedCodexSessionEndpoint::restore_host(std::string_view reference,
                                                        ForeignHostIdentityV1 identity) {
  // The reference must pass both text checks: "session-1" is a valid identifier but no digest, so
  // it answers mismatch even with the pinned identity.
  if (is_session_identifier(reference) && is_digest_text(reference) &&
      matches_pinned_codex_identity(identity)) {
    return endpoint_unavailable();
  }
  return endpoint_mismatch();
}

}  // namespace nuvra::domain::foreign_hosts
