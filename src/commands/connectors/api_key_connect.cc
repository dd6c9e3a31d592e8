// The API-key connect.
#include "commands/connectors/api_key_connect.h"

#include <algorithm>
#include <string>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "commands/connectors/credential_connect.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/provider_pool/request_tables.h"
#include "domain/connectors/store/connection_store.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace auth = domain::connectors::auth;
namespace store = domain::connectors::store;

// Connects an instance with an API key or a set of named credential values. The instance's
// metadata is free-form JSON, so small readers pull the declared fields out of it and treat a
// value of the wrong type like an absent one. The connect settles the credentials first, then the
// configuration with its defaults, then the base URL, and a failed check returns before the one
// call that hands the values over. That call yields the generation written to the audit line, and
// the status returned is read from the same registry location.
const bj::array* field_list(const bj::value& metadata, std::string_view key) {
  const bj::object* meta = metadata.if_object();
  const bj::value* list = meta ? meta->if_contains(key) : nullptr;
  return list && list->is_array() ? &list->as_array() : nullptr;
}

// The field's "key" when it is text.
std::optional<std::string> field_key(const bj::value& field) {
  const bj::object* f = field.if_object();
  const bj::value* key = f ? f->if_contains("key") : nullptr;
  if (!key || !key->is_string()) return std::nullopt;
  return std::string(key->as_string());
}

// A field is required unless its "optional" is the boolean true; a missing flag, a null or the
// text "true" leaves it required.
bool field_optional(const bj::value& field) {
  const bj::object* f = field.if_object();
  const bj::value* optional = f ? f->if_contains("optional") : nullptr;
  return optional && optional->is_bool() && optional->as_bool();
}

// Folds absent and blank text into none, so later code has a single case to test; " bearer "
// becomes "bearer".
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// True when one option under apiKeyTokenType has exactly this value and a true noKey in the same
// entry. Entries that are not objects are skipped, and metadata without an options array allows no
// keyless connect.
bool no_key_token_type(const bj::value& metadata, std::string_view token_type) {
  const bj::object* meta = metadata.if_object();
  const bj::value* choice = meta ? meta->if_contains("apiKeyTokenType") : nullptr;
  const bj::value* options =
      choice && choice->is_object() ? choice->as_object().if_contains("options") : nullptr;
  if (!options || !options->is_array()) return false;
  for (const bj::value& option : options->as_array()) {
    const bj::object* o = option.if_object();
    if (!o) continue;
    const bj::value* value = o->if_contains("value");
    const bj::value* no_key = o->if_contains("noKey");
    if (value && value->is_string() && value->as_string() == token_type && no_key &&
        no_key->is_bool() && no_key->as_bool()) {
      return true;
    }
  }
  return false;
}

// Line breaks are text only in a multi-line field (a pasted PEM certificate).
bool has_invalid_config_character(std::string_view value, bool multi_line) {
  std::size_t i = 0;
  while (i < value.size()) {
    // The call moves i past the character it returns, which is why the loop has no step of its
    // own.
    const char32_t c = next_utf8_scalar(value, i);
    if (multi_line && (c == '\n' || c == '\r')) continue;
    // Covers the ASCII controls, DEL and the range up to 0x9F. A tab (0x09) is therefore refused
    // even in a multi-line field, while a no-break space (0xA0) passes.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// A one-line setting is short; a text area holds up to a PEM bundle of ten certificates, the
// most the database settings read from one.
constexpr std::size_t kConfigValueLimit = 512;
constexpr std::size_t kMultiLineConfigValueLimit = 65536;

bool multi_line_field(const bj::value& field) {
  const bj::value* type = field.is_object() ? field.as_object().if_contains("type") : nullptr;
  return type != nullptr && type->is_string() && type->as_string() == "textarea";
}

// True when one of the connection's actions sends Basic credentials to the connection's own base
// URL and nowhere else (WordPress's site and application password).
bool sends_basic_to_own_base_url(const store::ConnectionInstance& instance) {
  namespace pool = domain::connectors::provider_pool;
  for (const std::string& action : instance.capability_ids) {
    pool::ConnectionActionRequest request;
    request.provider_id = instance.connector_id;
    request.action = action;
    // An action without a request spec is passed over. Both conditions have to hold for the same
    // action, so Basic to another address or a different scheme to the own base URL does not
    // count.
    const std::optional<pool::ProviderRequestSpec> spec = pool::provider_pool_request_spec(request);
    if (spec && spec->header_scheme == "basic" && spec->requires_connection_base_url) return true;
  }
  return false;
}

// Four decimal parts of 0-255, the first 127.
bool loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    // The last part has no dot behind it, so the end of the text stands in and i becomes size + 1,
    // which ends the loop. A trailing dot leaves i equal to size instead, giving one more, empty
    // part and a refusal.
    const std::size_t dot = std::min(host.find('.', i), host.size());
    const std::string_view part = host.substr(i, dot - i);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255 || (parts == 0 && part != "127")) {
      return false;
    }
    ++parts;
    i = dot + 1;
  }
  // Short forms are refused: "127.1" has two valid parts, not four.
  return parts == 4;
}

// https anywhere; plain http only to this machine (localhost, 127.0.0.0/8, [::1]). The host is
// read from the text itself, the way the HTTP client will read it.
bool secure_or_loopback(std::string_view url) {
  if (!boost::urls::parse_absolute_uri(url)) return false;
  const std::size_t colon = url.find("://");
  const std::string scheme = ascii_lowercase(url.substr(0, colon));
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return false;
  if (scheme == "https") return true;
  if (scheme != "http" || authority.find('@') != std::string_view::npos) return false;
  // An IPv6 literal has colons of its own, so it is compared before a port is cut off. Only this
  // short spelling matches, alone or followed by a port.
  if (authority.starts_with("[")) {
    return authority == "[::1]" || authority.starts_with("[::1]:");
  }
  const std::string host = ascii_lowercase(authority.substr(0, authority.find(':')));
  return host == "localhost" || loopback_ipv4(host);
}

}  // namespace

Result<auth::ConnectionAuthStatus> connect_connection_api_key(
    const ConnectionApiKeyConnectInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("connection.auth.api_key.connect"));
  const std::string instance_id(trim(input.instance_id));
  if (instance_id.empty()) return fail("连接实例不能为空");
  NUVRA_TRY(load_connection_capability_view());
  NUVRA_TRY_LET(std::optional<store::ConnectionInstance> found,
                store::get_app_connection_instance(instance_id));
  if (!found) return fail("连接实例不存在: {}", instance_id);
  const store::ConnectionInstance& instance = *found;
  const bj::value& metadata = instance.metadata_json;
  const bj::object* meta = metadata.if_object();
  const bj::value* fallback = meta ? meta->if_contains("apiKeyFallback") : nullptr;
  // An instance of another auth kind is let in only when its metadata sets apiKeyFallback to the
  // boolean true.
  if (instance.auth_kind != "api-key" &&
      !(fallback && fallback->is_bool() && fallback->as_bool())) {
    return fail("{} 不支持 API Key 授权", instance.display_name);
  }
  // Both pointers lead into the metadata owned by found, so found must stay alive and unchanged
  // while they are in use.
  const bj::array* credential_fields = field_list(metadata, "credentialFields");
  const bj::array* config_fields = field_list(metadata, "connectionConfig");

  std::map<std::string, std::string> credentials =
      normalize_connection_credentials(input.credential_values);
  const std::string api_key(trim(input.api_key));
  const std::optional<std::string> token_type = trimmed_or_none(input.token_type);
  // The single API key counts only when no named credential is left after normalising; otherwise
  // it is ignored.
  if (credentials.empty()) {
    // A keyless token type stores a placeholder under the first declared field, or under "apiKey"
    // when none is declared. The map is then no longer empty, so the two steps below leave it
    // alone.
    if (api_key.empty() && token_type && no_key_token_type(metadata, *token_type)) {
      std::optional<std::string> first = credential_fields && !credential_fields->empty()
                                             ? field_key(credential_fields->front())
                                             : std::nullopt;
      credentials.emplace(first.value_or("apiKey"), std::string(kNoKeyPlaceholder));
    }
    if (credentials.empty() && api_key.empty()) {
      return fail("[connection_credential_invalid] Connection credential is required.");
    }
    if (credentials.empty()) {
      // The key takes the declared name only when exactly one field is declared. With two fields
      // it goes under "apiKey", which the check below refuses unless one of them has that name.
      std::optional<std::string> only = credential_fields && credential_fields->size() == 1
                                            ? field_key(credential_fields->front())
                                            : std::nullopt;
      credentials.emplace(only.value_or("apiKey"), api_key);
    }
  }
  // Without declared fields there is nothing to compare with, and the credential names are
  // accepted as they are.
  if (credential_fields && !credential_fields->empty()) {
    for (const auto& [key, value] : credentials) {
      const bool declared = std::any_of(credential_fields->begin(), credential_fields->end(),
                                        [&](const bj::value& f) { return field_key(f) == key; });
      if (!declared) {
        return fail("[connection_credential_invalid] Unknown credential field: {}.", key);
      }
    }
  }
  if (credential_fields) {
    for (const bj::value& field : *credential_fields) {
      if (field_optional(field)) continue;
      const std::string key = field_key(field).value_or("");
      if (!credentials.contains(key)) {
        return fail("[connection_credential_invalid] Missing required credential field: {}.", key);
      }
    }
  }
  std::map<std::string, std::string> config =
      normalize_connection_credentials(input.connection_config_values);
  if (config_fields) {
    for (const bj::value& field : *config_fields) {
      const std::optional<std::string> key = field_key(field);
      // A value from the caller wins over the default. The baseUrl field is left out because the
      // address arrives separately, in input.base_url.
      if (!key || *key == "baseUrl" || config.contains(*key)) continue;
      const bj::value* def = field.as_object().if_contains("defaultValue");
      if (def && def->is_string() && !is_blank(def->as_string())) {
        config.emplace(*key, std::string(trim(def->as_string())));
      }
    }
  }
  // Runs after the defaults are filled in, so a default has to meet the same limits as a typed
  // value. A "baseUrl" entry counts as unknown here even when the metadata declares that field.
  for (const auto& [key, value] : config) {
    const bj::value* declared = nullptr;
    if (config_fields && key != "baseUrl") {
      for (const bj::value& field : *config_fields) {
        if (field_key(field) == key) {
          declared = &field;
          break;
        }
      }
    }
    if (declared == nullptr) {
      return fail("[connection_config_invalid] Unknown connection config field: {}.", key);
    }
    const bool multi_line = multi_line_field(*declared);
    // The limit counts bytes, not characters, and is inclusive: 512 bytes pass in a one-line
    // field, 513 do not.
    if (value.size() > (multi_line ? kMultiLineConfigValueLimit : kConfigValueLimit) ||
        has_invalid_config_character(value, multi_line)) {
      return fail("[connection_config_invalid] Invalid connection config field: {}.", key);
    }
  }
  if (config_fields) {
    for (const bj::value& field : *config_fields) {
      const std::optional<std::string> key = field_key(field);
      // A required field that has a usable default is already in the map by now, so only fields
      // with neither a value nor a default are reported.
      if ((key && *key == "baseUrl") || field_optional(field)) continue;
      if (!config.contains(key.value_or(""))) {
        return fail("[connection_config_invalid] Missing required connection config field: {}.",
                    key.value_or(""));
      }
    }
  }
  const std::optional<std::string> base_url = trimmed_or_none(input.base_url);
  // Basic sends the password readable to anyone on the way: only over https or to this machine.
  // Without a base URL nothing is sent; the action refuses to run until one is saved.
  if (base_url && sends_basic_to_own_base_url(instance) && !secure_or_loopback(*base_url)) {
    return fail(
        "[connection_config_invalid] Connection base URL must use https (or http to a loopback "
        "address): Basic authentication would send the password in clear.");
  }
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  CredentialConnect connect;
  connect.instance_id = instance.id;
  connect.connector_id = instance.connector_id;
  connect.label = instance.display_name;
  connect.credential_values = std::move(credentials);
  connect.connection_config = std::move(config);
  connect.base_url = base_url;
  connect.scopes = instance.capability_ids;
  connect.token_type = token_type;
  NUVRA_TRY_LET(std::uint64_t generation, connect_connection_with_credentials(location, connect));
  NUVRA_TRY(load_connection_capability_view());
  // Reached only after the connect and the reload have both succeeded. The line names ids and the
  // generation and leaves out the credential values.
  storage::append_manager_audit_line("connection_auth.api_key.connect",
                                     fmt::format("instance={}, connector={}, generation={}",
                                                 instance.id, instance.connector_id, generation));
  // The kind passed is "api-key" even for an instance let in through apiKeyFallback, whose own
  // auth_kind is a different one.
  return auth::connection_auth_status(location, instance.id, instance.connector_id,
                                      instance.display_name, "api-key");
}

}  // namespace nuvra::commands::connectors
