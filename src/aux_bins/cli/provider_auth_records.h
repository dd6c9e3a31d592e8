// The provider-auth records as the command line prints them: camelCase keys in declaration
// order, written directly (absent values as null, no key left out).
#pragma once

namespace nuvra::json {
class Writer;
}

namespace nuvra::commands::provider_auth {
struct ProviderProjectionSyncResult;
struct ProviderAuthOverview;
}  // namespace nuvra::commands::provider_auth

namespace nuvra::aux_bins::cli {

void write_provider_projection_result(
    const commands::provider_auth::ProviderProjectionSyncResult& r, json::Writer& w);
void write_provider_auth_overview(const commands::provider_auth::ProviderAuthOverview& overview,
                                  json::Writer& w);

}  // namespace nuvra::aux_bins::cli
