// Letter c of the provider pool: its providers' registration and the install of its builder
// into the catalog. Its runnable pairs and request specifications are the pool's own c rows
// (request_tables.h), which the pool asks for letter c without an install.
#pragma once

#include "domain/connectors/catalog/catalog_records.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// The letter-c builders, in ascending byte order of the provider id ("calendly" first).
void register_provider_pool_c(catalog::ConnectorCatalogContribution& catalog);

// Installs the builder of letter c into the catalog.
void install_provider_pool_letter_c();

}  // namespace nuvra::domain::connectors::provider_pool::generated
