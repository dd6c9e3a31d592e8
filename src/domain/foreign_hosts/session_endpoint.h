// The port through which the foreign host session commands get a host binding for the Codex
// app-server, and the pinned identity review admits. The desktop installs the closed
// endpoint: it binds no live host.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "domain/connection_actions/foreign_host_catalog.h"
#include "domain/foreign_hosts/foreign_host_transport.h"

namespace nuvra::domain::foreign_hosts {

using connection_actions::ForeignHostIdentityV1;

// "0.149.1", an all-zero executable digest (no executable is pinned), and the digests of the
// protocol id and the method manifest.
ForeignHostIdentityV1 pinned_codex_identity();
bool matches_pinned_codex_identity(const ForeignHostIdentityV1& identity);

struct EndpointAnswer {
  std::string code;
  std::string message;
  bool mismatch = false;
};
EndpointAnswer endpoint_unavailable();
EndpointAnswer endpoint_mismatch();

using EndpointResult = std::variant<std::shared_ptr<ForeignHostBinding>, EndpointAnswer>;

class CodexSessionEndpoint {
 public:
  virtual ~CodexSessionEndpoint() = default;
  virtual EndpointResult connect_host(ForeignHostIdentityV1 identity) = 0;
  virtual EndpointResult restore_host(std::string_view session_reference,
                                      ForeignHostIdentityV1 identity) = 0;
};

// Unavailable for the pinned identity (and, on restore, a well-formed reference), mismatch for
// anything else; never a binding.
class ClosedCodexSessionEndpoint : public CodexSessionEndpoint {
 public:
  EndpointResult connect_host(ForeignHostIdentityV1 identity) override;
  EndpointResult restore_host(std::string_view session_reference,
                              ForeignHostIdentityV1 identity) override;
};

}  // namespace nuvra::domain::foreign_hosts
