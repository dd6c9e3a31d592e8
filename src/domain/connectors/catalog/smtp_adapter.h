// The e-mail connector ("smtp"): one connection per mailbox ("app:smtp:<n>"), its catalog (the
// definition, an entry per configured mailbox and one for the next) and the two facts the
// settings reader shares with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

inline constexpr std::string_view kSmtpPrefix = "app:smtp:";

// True exactly for the trimmed text "starttls".
bool is_starttls_mode(std::optional<std::string_view> token_type);

// Connected, with a secret and a snapshot whose configuration names "host" and "fromAddress".
bool smtp_connection_configured(const auth::ConnectionAuthRegistry& registry,
                                std::string_view instance_id);

// The numbers of the registry's "app:smtp:<n>" entries of the connector "smtp".
std::vector<std::uint32_t> mail_connection_numbers(const auth::ConnectionAuthRegistry& registry);

ConnectorCatalogContribution build_smtp_catalog(const ProjectionContext& context);

std::unique_ptr<ConnectorAdapter> make_smtp_adapter();

}  // namespace nuvra::domain::connectors::catalog
