// Managed media capability catalog cache.
#include "commands/config/managed_catalog_cache.h"

#include <mutex>

#include "commands/config/media_model_defaults.h"
#include "commands/config/model_routing.h"
#include "platform/override.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

// Keeps one catalog in g_cache, tagged with a hash of the gateway URL and token it was fetched
// with. A request first derives that owner key, then under the mutex returns a fresh copy, fetches
// a new one, or falls back to an older copy when the fetch fails. Callers receive copies, so
// get_media_catalog_with_defaults can overwrite modelDefaults without touching the cached value.
// Age is measured on the source's clock, which tests can replace.
constexpr std::string_view kCacheLogTarget = "nuvra::commands::config::managed_catalog_cache";

struct CacheEntry {
  std::string owner_key;
  boost::json::value catalog;
  std::chrono::steady_clock::time_point fetched_at;
};

// Held through a fetch, so concurrent callers wait for the one request instead of each
// sending their own.
std::mutex g_cache_mutex;
std::optional<CacheEntry> g_cache;

// Rounds down, so a copy aged 119.9 s counts as 119 and still passes the fresh limit of 119; at
// 120 s it does not.
std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

const ManagedCatalogSource& managed_catalog_source() {
  static const ManagedCatalogSource kNoAccount;
  return platform::current_or<const ManagedCatalogSource>(kNoAccount);
}

std::string managed_catalog_owner_key(std::string_view gateway_base_url,
                                      std::string_view gateway_token) {
  // The newline keeps the two parts apart: "ab" with "c" and "a" with "bc" give different inputs.
  const std::string input =
      std::string(trim(gateway_base_url)) + "\n" + std::string(trim(gateway_token));
  const Sha256Digest digest = sha256_digest(input);
  return hex_encode(std::span<const std::uint8_t>(digest.data(), 12));
}

Result<CatalogOutcome> managed_media_catalog_cached() {
  const ManagedCatalogSource& source = managed_catalog_source();
  std::optional<std::string> owner;
  if (auto credentials = source.credentials()) {
    owner = managed_catalog_owner_key(credentials->gateway_base_url, credentials->gateway_token);
  }
  std::lock_guard lock(g_cache_mutex);
  if (owner && g_cache && g_cache->owner_key == *owner &&
      whole_seconds(source.now() - g_cache->fetched_at) <= kCatalogFreshWindow.count()) {
    return CatalogOutcome(g_cache->catalog);
  }
  const auto started = source.now();
  Result<CatalogOutcome> fetched = source.fetch();
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(source.now() - started).count();
  // A successful fetch without a catalog means no account is connected, so the old copy goes too
  // and cannot be served stale later.
  if (fetched && !*fetched) {
    g_cache.reset();
    return CatalogOutcome();
  }
  if (fetched) {
    NUVRA_LOG_INFO(kCacheLogTarget, "[AI Provider] managed media catalog fetched in {} ms",
                   elapsed_ms);
    // Without credentials there is no owner to tie the catalog to, so it is returned but not
    // stored. The age starts when the fetch ends.
    if (owner) g_cache = CacheEntry{*owner, **fetched, source.now()};
    return fetched;
  }
  // The owner is checked again because a copy of another account may still be held here; it must
  // not stand in for this one.
  if (owner && g_cache && g_cache->owner_key == *owner) {
    const std::int64_t age = whole_seconds(source.now() - g_cache->fetched_at);
    if (age <= kCatalogStaleWindow.count()) {
      NUVRA_LOG_WARN(kCacheLogTarget,
                     "[AI Provider] managed media catalog failed after {} ms ({}); serving the "
                     "catalog from {} s ago",
                     elapsed_ms, fetched.error(), age);
      return CatalogOutcome(g_cache->catalog);
    }
  }
  NUVRA_LOG_WARN(kCacheLogTarget, "[AI Provider] managed media catalog failed after {} ms: {}",
                 elapsed_ms, fetched.error());
  return fail(fetched.error());
}

Result<CatalogOutcome> get_media_catalog_with_defaults() {
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI Provider] 获取 managed media capability catalog...");
  NUVRA_TRY_LET(CatalogOutcome catalog, managed_media_catalog_cached());
  if (!catalog) return catalog;
  NUVRA_TRY_LET(auto defaults, read_default_media_models());
  boost::json::object map;
  for (const auto& [capability, model] : defaults) map[capability] = model;
  // The whole modelDefaults member is replaced, not merged, so catalog defaults the user has not
  // set disappear. A catalog that is not an object passes through unchanged.
  if (catalog->is_object()) catalog->as_object()["modelDefaults"] = std::move(map);
  return catalog;
}

void reset_managed_catalog_cache_for_testing() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}

}  // namespace nuvra::commands::config
