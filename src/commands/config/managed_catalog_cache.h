// One process-wide copy of the managed gateway's media capability catalog: served for two
// minutes, served stale for up to six hours while the gateway fails, tied to the account and
// gateway it was fetched for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::config {

inline constexpr std::chrono::seconds kCatalogFreshWindow{119};
inline constexpr std::chrono::seconds kCatalogStaleWindow{21599};

// No catalog (no cloud account connected), or the catalog envelope.
using CatalogOutcome = std::optional<boost::json::value>;

// The catalog's source: the cloud account's gateway credentials and the fetch. The media
// catalog subsystem owns both; until it is built there are no credentials and every fetch
// reports that no cloud account is connected.
class ManagedCatalogSource {
 public:
  virtual ~ManagedCatalogSource() = default;
  struct Credentials {
    std::string gateway_base_url;
    std::string gateway_token;
  };
  virtual std::optional<Credentials> credentials() const { return std::nullopt; }
  virtual Result<CatalogOutcome> fetch() const { return CatalogOutcome(); }
  // The monotonic clock the windows are measured on.
  virtual std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now();
  }
};

// The source in use (a platform::ScopedOverride<ManagedCatalogSource> replaces it in tests).
const ManagedCatalogSource& managed_catalog_source();

// The first 12 bytes of SHA-256("{base url}\n{token}") (both trimmed) as lower-case hex.
std::string managed_catalog_owner_key(std::string_view gateway_base_url,
                                      std::string_view gateway_token);

Result<CatalogOutcome> managed_media_catalog_cached();
// The same with the user's default media models in place of the catalog's own defaults.
Result<CatalogOutcome> get_media_catalog_with_defaults();

// Forgets the cached catalog (tests).
void reset_managed_catalog_cache_for_testing();

}  // namespace nuvra::commands::config
