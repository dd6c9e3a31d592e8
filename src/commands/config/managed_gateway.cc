// Managed gateway projection.
#include "commands/config/managed_gateway.h"

#include <algorithm>
#include <set>
#include <vector>

#include "commands/config/config_json.h"
#include "commands/config/config_paths.h"
#include "commands/config/media_model_defaults.h"
#include "commands/config/model_routing.h"
#include "commands/config/provider_policy.h"
#include "platform/override.h"
#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

// Turns the cloud account's projection file into a provider entry, model aliases and default-model
// choices inside the configuration document, and takes such entries out again. The file is
// accepted only if its header is valid and its identity matches the account in use, with or
// without reading the token. Written entries carry the projection marker in managedBy, and the
// strip and prune functions find them by that marker. Legacy copies under other provider ids have
// no such test; they are recognised by their endpoint URL, and references to them are removed
// along with them.
constexpr std::string_view kIdentityMembers[] = {"credentialRef", "accountId", "deviceId",
                                                 "cloudBaseUrl", "portalBaseUrl"};

bool json_numbers_equal(const bj::value& a, const bj::value& b);

// Applies the numeric comparison to two plain numbers; numbers nested in arrays or objects are
// left to the library's own equality.
bool json_equal(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) return json_numbers_equal(a, b);
  return a == b;
}

// Compares by value across the number kinds, so 1 equals 1.0 and a signed 5 equals an unsigned 5.
// Negative integers are settled first because the final conversion to unsigned cannot represent
// them.
bool json_numbers_equal(const bj::value& a, const bj::value& b) {
  if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
  if (a.is_int64() && a.as_int64() < 0) return b.is_int64() && a.as_int64() == b.as_int64();
  if (b.is_int64() && b.as_int64() < 0) return false;
  return a.to_number<std::uint64_t>() == b.to_number<std::uint64_t>();
}

std::string projected_base_url(std::string_view url) {
  std::string out(trim(url));
  while (out.ends_with('/')) out.pop_back();
  if (!out.ends_with("/v1")) out += "/v1";
  return out;
}

bool starts_with_managed(std::string_view ref) { return ref.starts_with(kManagedRefPrefix); }

// True for a managed reference to a projected model that has no reason against chat use. That last
// check is given the document, so the projection calls this after the provider entry has been
// written.
bool usable_managed_ref(const bj::value& document, std::string_view ref,
                        const std::set<std::string>& ids) {
  if (!starts_with_managed(ref)) return false;
  if (!ids.contains(std::string(ref.substr(kManagedRefPrefix.size())))) return false;
  return !non_chat_model_reason(document, ref).has_value();
}

}  // namespace

const ManagedGatewayAccount& managed_gateway_account() {
  static const ManagedGatewayAccount kNoAccount;
  return platform::current_or<const ManagedGatewayAccount>(kNoAccount);
}

Result<bool> clear_unmarked_legacy_cloud_session() {
  return managed_gateway_account().clear_unmarked_legacy_session();
}

std::filesystem::path cloud_gateway_projection_file() {
  return runtime_state_dir() / "nuvra-cloud-gateway.json";
}

std::optional<bj::value> read_gateway_projection_document() {
  Result<std::optional<std::string>> read =
      storage::read_file_if_exists(cloud_gateway_projection_file());
  if (!read || !*read) return std::nullopt;
  Result<bj::value> parsed = json::parse(**read);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool gateway_projection_header_valid(const bj::value& file) {
  const bj::value* version = member(file, "schemaVersion");
  if (version == nullptr) return false;
  // The parser may hold the integer as signed or unsigned, so both are accepted; 2.0 is a double
  // and fails.
  const bool two = (version->is_uint64() && version->as_uint64() == 2) ||
                   (version->is_int64() && version->as_int64() == 2);
  return two && text_member(file, "providerId") == kManagedProviderId &&
         text_member(file, "projection") == kProjectionMarker && !member(file, "gatewayToken");
}

void remove_cloud_gateway_projection_file() {
  std::error_code ec;
  std::filesystem::remove(cloud_gateway_projection_file(), ec);
}

std::optional<GatewayProjectionCredentials> read_gateway_projection_credentials(
    const bj::value& file) {
  if (!gateway_projection_header_valid(file)) return std::nullopt;
  const ManagedGatewayAccount& account = managed_gateway_account();
  // Runs before the identity is read, so credentials the migration has just moved can be found.
  account.load_with_migration();
  std::optional<ManagedGatewayAccount::Credential> credential = account.projection_identity();
  if (!credential || credential->gateway_token.empty()) return std::nullopt;
  for (std::string_view key : kIdentityMembers) {
    const bj::value* in_file = member(file, key);
    const bj::value* in_account = credential->identity.if_contains(key);
    // The account stores an absent member as null, so null counts as missing here. A member must
    // then be missing on both sides or equal on both.
    if (in_account != nullptr && in_account->is_null()) in_account = nullptr;
    if ((in_file == nullptr) != (in_account == nullptr)) return std::nullopt;
    if (in_file != nullptr && !json_equal(*in_file, *in_account)) return std::nullopt;
  }
  // Compared as exact text: a difference as small as a trailing slash rejects the file, as does a
  // missing URL.
  if (text_member(file, "gatewayBaseUrl") != credential->gateway_base_url) return std::nullopt;
  return GatewayProjectionCredentials{credential->gateway_base_url, credential->gateway_token};
}

// The variant that obtains no token. It is stricter than the credential check: all six members
// must be present on both sides and equal, and absence on both sides is not a match.
std::optional<std::string> read_gateway_projection_base_url(const bj::value& file) {
  if (!gateway_projection_header_valid(file)) return std::nullopt;
  std::optional<bj::object> identity = managed_gateway_account().metadata_identity();
  if (!identity) return std::nullopt;
  for (std::string_view key : {"credentialRef", "accountId", "deviceId", "cloudBaseUrl",
                               "portalBaseUrl", "gatewayBaseUrl"}) {
    const bj::value* in_file = member(file, key);
    const bj::value* in_account = identity->if_contains(key);
    if (in_file == nullptr || in_account == nullptr || !json_equal(*in_file, *in_account)) {
      return std::nullopt;
    }
  }
  auto url = text_value(identity->if_contains("gatewayBaseUrl"));
  if (!url) return std::nullopt;
  return std::string(*url);
}

// Every early return before the alias cleanup leaves the document unchanged. With
// allow_managed_refresh the provider receives the live token; without it, just a flag that
// credentials exist.
void apply_managed_gateway_projection(bj::value& document, bool allow_managed_refresh) {
  std::optional<bj::value> file = read_gateway_projection_document();
  if (!file) return;
  if (allow_managed_refresh) {
    if (!file->is_object()) return;
    // A token in the file marks the old format, which the header check rejects. The migration gets
    // a chance to run, and the file is read again because it may have changed or gone.
    if (member(*file, "gatewayToken") != nullptr) {
      managed_gateway_account().load_with_migration();
      file = read_gateway_projection_document();
      if (!file) return;
    }
  }
  if (!file->is_object() || text_member(*file, "projection") != kProjectionMarker) return;
  std::string base_url;
  std::string token;
  if (allow_managed_refresh) {
    auto credentials = read_gateway_projection_credentials(*file);
    if (!credentials) return;
    base_url = std::move(credentials->gateway_base_url);
    token = std::move(credentials->gateway_token);
  } else {
    auto url = read_gateway_projection_base_url(*file);
    if (!url) return;
    base_url = std::move(*url);
  }
  // The sections the projection writes must be objects; a document that holds something
  // else there is left as it is.
  for (auto path : {std::initializer_list<std::string_view>{"models"},
                    {"models", "providers"},
                    {"agents"},
                    {"agents", "defaults"},
                    {"agents", "defaults", "models"},
                    {"agents", "defaults", "model"}}) {
    // All sections are checked before the first edit, so a bad one cannot leave a half-applied
    // projection.
    const bj::value* at = find_path(document, path);
    if (at != nullptr && !at->is_object()) return;
  }
  if (!document.is_object()) return;

  bj::array models;
  if (const bj::value* list = member(*file, "models"); list != nullptr && list->is_array()) {
    for (const bj::value& element : list->as_array()) {
      if (!element.is_object()) continue;
      auto id = text_member(element, "id");
      if (!id || is_blank(*id)) continue;
      bj::object model = element.as_object();
      // Set before the name, so a model without a text name gets the trimmed id: " m1 " gives id
      // and name "m1".
      model["id"] = trim(*id);
      if (!text_value(model.if_contains("name"))) model["name"] = model["id"];
      models.emplace_back(std::move(model));
    }
  }
  for (const ManagedGatewayCatalogEntry& entry : managed_gateway_model_catalog()) {
    // An entry with no media_kind differs from both texts and is skipped, so the dereference below
    // has a value.
    if (entry.media_kind != "image" && entry.media_kind != "video") continue;
    for (bj::value& model : models) {
      if (text_member(model, "id") == entry.id) {
        model.as_object()["output"] = bj::array{bj::value(*entry.media_kind)};
        break;
      }
    }
  }
  // Collected before models is moved into the provider. Each model has a text id by now, since the
  // loop above dropped the others.
  std::set<std::string> ids;
  for (const bj::value& model : models) ids.emplace(*text_member(model, "id"));

  // Drops aliases of models the file no longer lists. With an empty list that is every managed
  // alias.
  if (bj::object* aliases = object_at(document, {"agents", "defaults", "models"})) {
    remove_keys_if(*aliases, [&](std::string_view key) {
      return starts_with_managed(key) &&
             !ids.contains(std::string(key.substr(kManagedRefPrefix.size())));
    });
  }
  // No models means no provider entry, so managed primary and fallback references would point at
  // nothing. Those of other providers stay.
  if (models.empty()) {
    if (auto primary = text_value(find_path(document, {"agents", "defaults", "model", "primary"}));
        primary && starts_with_managed(*primary)) {
      remove_primary_model(document);
    }
    if (bj::array* fallbacks = array_at(document, {"agents", "defaults", "model", "fallbacks"})) {
      remove_texts_if(*fallbacks, starts_with_managed);
    }
    return;
  }
  for (bj::value& model : models) {
    const std::string_view id = *text_member(model, "id");
    // Fills in image input for these two ids when the file says nothing; an input member that is
    // already there wins.
    if (!model.as_object().contains("input") &&
        (id == "claude-opus-5" || id == "deepseek-v4-flash-vision-exp")) {
      model.as_object()["input"] = bj::array{"text", "image"};
    }
  }
  // The unchecked dereferences of object_at below rely on these sections existing.
  ensure_model_config_sections(document);
  bj::object provider{{"baseUrl", projected_base_url(base_url)},
                      {"api", "openai-completions"},
                      {"models", std::move(models)},
                      {"managedBy", kProjectionMarker}};
  if (allow_managed_refresh) {
    provider["apiKey"] = token;
  } else {
    provider["hasCredentials"] = true;
  }
  // Replaces any entry already stored under the managed id as a whole, so no old member survives.
  object_at(document, {"models", "providers"})
      ->insert_or_assign(kManagedProviderId, std::move(provider));
  bj::object& aliases = *object_at(document, {"agents", "defaults", "models"});
  for (const std::string& id : ids) {
    aliases.insert_or_assign(std::string(kManagedRefPrefix) + id,
                             bj::object{{"managedBy", kProjectionMarker}});
  }

  std::optional<std::string> primary = read_primary_model(document);
  // A primary of another provider is kept. If it is "velkora/old" and old is no longer listed, the
  // file's primaryModel takes its place when usable; otherwise the primary is erased. The
  // suggestion must carry the "velkora/" prefix itself to qualify.
  if (!primary || (starts_with_managed(*primary) && !usable_managed_ref(document, *primary, ids))) {
    const std::string suggested(trim(text_member(*file, "primaryModel").value_or("")));
    bj::object& model_section = *object_at(document, {"agents", "defaults", "model"});
    if (usable_managed_ref(document, suggested, ids)) {
      model_section["primary"] = suggested;
    } else {
      model_section.erase("primary");
    }
  }
  // Read again because the step above may have changed it; a fallback equal to the new primary
  // would only repeat it.
  const std::optional<std::string> kept_primary = read_primary_model(document);
  if (bj::array* fallbacks = array_at(document, {"agents", "defaults", "model", "fallbacks"})) {
    bj::array kept;
    for (const bj::value& item : *fallbacks) {
      auto text = text_value(&item);
      if (!text) continue;
      // Fallbacks of other providers pass through, and the kept ones stay in their order. Items
      // that are not text are dropped.
      if (starts_with_managed(*text) && !usable_managed_ref(document, *text, ids)) continue;
      if (kept_primary && *text == *kept_primary) continue;
      kept.push_back(item);
    }
    *fallbacks = std::move(kept);
  }
}

bool remove_legacy_managed_gateway_entries(bj::value& document) {
  bj::object* providers = object_at(document, {"models", "providers"});
  if (providers == nullptr) return false;
  std::vector<std::string> removed;
  for (const auto& [id, entry] : *providers) {
    // The current managed id is spared, as its entry belongs to the projection and not to the
    // legacy copies.
    if (id == kManagedProviderId || !entry.is_object()) continue;
    auto url = text_member(entry, "baseUrl");
    // Ids are copied and erased after the loop, because erasing would disturb the iteration.
    if (url && classify_provider_endpoint_url(kManagedProviderId, *url)) removed.emplace_back(id);
  }
  if (removed.empty()) return false;
  const auto refers = [&](std::string_view ref) {
    for (const std::string& id : removed) {
      // Requires the slash right after the id, so removing "gw" affects "gw/a" but not "gw2/a".
      // The length check comes first to keep the index in range.
      if (ref.size() > id.size() && ref.starts_with(id) && ref[id.size()] == '/') return true;
    }
    return false;
  };
  for (const std::string& id : removed) providers->erase(id);
  if (bj::object* aliases = object_at(document, {"agents", "defaults", "models"})) {
    remove_keys_if(*aliases, refers);
  }
  if (auto primary = text_value(find_path(document, {"agents", "defaults", "model", "primary"}));
      primary && refers(*primary)) {
    remove_primary_model(document);
  }
  if (bj::array* fallbacks = array_at(document, {"agents", "defaults", "model", "fallbacks"})) {
    remove_texts_if(*fallbacks, refers);
  }
  return true;
}

// Works in two passes: names are gathered and sorted first, then each entry is looked up afresh,
// since an erase shifts the members behind it. Entries that are not objects, or whose managedBy is
// another value, stay.
std::vector<std::pair<std::string, bj::value>> prune_sidecar_managed_entries(bj::object& map) {
  std::vector<std::string> names;
  for (const auto& entry : map) {
    const bj::value& value = entry.value();
    if (!value.is_object()) continue;
    const bj::value* marker = value.as_object().if_contains("managedBy");
    if (marker != nullptr && marker->is_string() && marker->get_string() == kProjectionMarker) {
      names.emplace_back(entry.key());
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, bj::value>> removed;
  removed.reserve(names.size());
  for (std::string& name : names) {
    auto it = map.find(name);
    // The value is moved out before the erase destroys its slot.
    bj::value value = std::move(it->value());
    // Plain erase moves the last member into the gap; the stored order must survive.
    map.stable_erase(it);
    removed.emplace_back(std::move(name), std::move(value));
  }
  return removed;
}

// Covers providers and aliases, the two places where the projection leaves its marker. Primary and
// fallback references are plain text without one and are not changed here.
void strip_managed_gateway_projection(bj::value& document) {
  for (auto path : {std::initializer_list<std::string_view>{"models", "providers"},
                    {"agents", "defaults", "models"}}) {
    if (bj::object* section = object_at(document, path)) {
      (void)prune_sidecar_managed_entries(*section);
    }
  }
}

}  // namespace nuvra::commands::config
