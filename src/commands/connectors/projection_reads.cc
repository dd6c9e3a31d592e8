// The connection store refresh, its fingerprints and the freshness record.
#include "commands/connectors/projection_reads.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/config/app_config.h"
#include "commands/config/provider_policy.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/adapter_registry.h"
#include "domain/connectors/catalog/connection_projection.h"
#include "domain/connectors/oauth/google_oauth.h"
#include "domain/connectors/store/grant_rules.h"
#include "domain/connectors/store/projection_sync.h"
#include "runtime/nuvra_runtime/model_route_candidates.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/runtime_plugins.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace auth = domain::connectors::auth;
namespace catalog = domain::connectors::catalog;
namespace oauth = domain::connectors::oauth;
namespace store = domain::connectors::store;
using domain::connectors::records::ConnectionGrant;

constexpr std::string_view kFingerprintFailed = "connection_projection_fingerprint_failed: ";

// Members that change when credentials are merely renewed. They are removed before hashing, so a
// token refresh alone does not alter a fingerprint.
constexpr std::string_view kVolatileAuthFields[] = {
    "generation", "updatedAt",   "expiresAt",           "refreshExpiresAt",
    "secretRef",  "secretRefId", "lastRefreshSuccessAt"};

// b must lie between 1 and 63, as a shift by 64 is undefined. The rounds here use 13, 16, 17, 21
// and 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The closing 0xFF byte cannot occur in valid UTF-8, so it marks where a text ends. Without it
// "ab","c" and "a","bc" would feed the same bytes.
void feed_text(SipHasher13& h, std::string_view text) {
  h.write(text);
  h.write(std::string_view("\xFF", 1));
}

// The leading 0 or 1 keeps an absent text apart from an empty one.
void feed_optional_text(SipHasher13& h, const std::optional<std::string>& text) {
  h.write_u64(text ? 1 : 0);
  if (text) feed_text(h, *text);
}

std::filesystem::path mcp_servers_file() {
  return storage_plane::state_path("mcp") / "servers.json";
}

// A missing or unreadable file counts as empty, so its appearance later shows up as a change of
// the bytes.
std::string read_bytes_or_empty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct MediaCapabilities {
  std::string_view rule;
  std::vector<std::string_view> ids;
};

}  // namespace

// Takes in one 8-byte word: it is XORed into v3 before the single SipHash round and into v0 after
// it. The order of the steps is part of the algorithm, and finish() repeats the same round.
void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  v0_ += v1_;
  v1_ = rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = rotl(v0_, 32);
  v2_ += v3_;
  v3_ = rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = rotl(v2_, 32);
  v0_ ^= m;
}

// Packs bytes into tail_ from the low end and compresses at each eighth byte. How the input is cut
// into calls does not matter: "ab" then "c" equals "abc", so callers must add their own separators
// or lengths.
void SipHasher13::write(std::string_view bytes) {
  for (unsigned char c : bytes) {
    tail_ |= static_cast<std::uint64_t>(c) << (8 * tail_bytes_);
    ++length_;
    if (++tail_bytes_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }
}

// Sends the low byte first whatever the byte order of the machine, so the hash does not depend on
// it.
void SipHasher13::write_u64(std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  write(std::string_view(bytes, 8));
}

// Works on a copy, so the hasher can go on being fed afterwards. The last word holds the total
// length modulo 256 in its top byte and the up to seven waiting bytes below: after 11 bytes the
// top byte is 0x0B and the low three bytes are bytes 9 to 11.
std::uint64_t SipHasher13::finish() const {
  SipHasher13 h = *this;
  const std::uint64_t b = ((h.length_ & 0xFF) << 56) | h.tail_;
  h.compress(b);
  // This marks the end of the input; three closing rounds follow, against one per word in
  // compress().
  h.v2_ ^= 0xFF;
  for (int i = 0; i < 3; ++i) {
    h.v0_ += h.v1_;
    h.v1_ = rotl(h.v1_, 13);
    h.v1_ ^= h.v0_;
    h.v0_ = rotl(h.v0_, 32);
    h.v2_ += h.v3_;
    h.v3_ = rotl(h.v3_, 16);
    h.v3_ ^= h.v2_;
    h.v0_ += h.v3_;
    h.v3_ = rotl(h.v3_, 21);
    h.v3_ ^= h.v0_;
    h.v2_ += h.v1_;
    h.v1_ = rotl(h.v1_, 17);
    h.v1_ ^= h.v2_;
    h.v2_ = rotl(h.v2_, 32);
  }
  return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
}

// Removes the member at every depth, through objects and arrays alike, so a new detection time
// alone leaves the store fingerprint unchanged.
void strip_last_detected_at(bj::value& value) {
  if (bj::object* o = value.if_object()) {
    o->erase("lastDetectedAt");
    for (auto& [key, member] : *o) strip_last_detected_at(member);
  } else if (bj::array* a = value.if_array()) {
    for (bj::value& element : *a) strip_last_detected_at(element);
  }
}

// Strips only objects that have a lifecycleState, together with their direct "auth" object; an
// updatedAt elsewhere still counts. For example,
// {"lifecycleState":"x","generation":4,"auth":{"expiresAt":"t"}} becomes
// {"lifecycleState":"x","auth":{}}.
void strip_volatile_auth_fields(bj::value& value) {
  if (bj::object* o = value.if_object()) {
    if (o->contains("lifecycleState")) {
      for (std::string_view field : kVolatileAuthFields) o->erase(field);
      if (bj::value* auth_value = o->if_contains("auth"); auth_value && auth_value->is_object()) {
        for (std::string_view field : kVolatileAuthFields) auth_value->as_object().erase(field);
      }
    }
    // The descent goes on into the remaining members, since an object nested deeper may have a
    // lifecycleState of its own.
    for (auto& [key, member] : *o) strip_volatile_auth_fields(member);
  } else if (bj::array* a = value.if_array()) {
    for (bj::value& element : *a) strip_volatile_auth_fields(element);
  }
}

// Feeds a value so that equal content hashes equally whatever the order of its members, while the
// order of array elements still counts. The brackets keep nesting apart: [[1],2] and [[1,2]] feed
// different bytes.
void hash_json_canonically(const bj::value& value, SipHasher13& hasher) {
  if (const bj::array* a = value.if_array()) {
    hasher.write("[");
    for (const bj::value& element : *a) hash_json_canonically(element, hasher);
    hasher.write("]");
  } else if (const bj::object* o = value.if_object()) {
    std::vector<const bj::key_value_pair*> members;
    for (const auto& kv : *o) members.push_back(&kv);
    // Sorted by key, {"b":1,"a":2} and {"a":2,"b":1} feed the same bytes. Pointers are sorted so
    // that the members themselves are not copied.
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    hasher.write("{");
    for (const auto* kv : members) {
      feed_text(hasher, kv->key());
      hash_json_canonically(kv->value(), hasher);
    }
    hasher.write("}");
  } else {
    // Scalars go in as JSON text, so the string "1", with its quotes, differs from the number 1.
    feed_text(hasher, json::write(value));
  }
}

Result<bj::value> load_connection_projection_config() {
  auto config = config::load_app_config(false);
  if (!config) return fail("读取连接投影配置失败: {}", config.error());
  return config;
}

// A missing file is an empty configuration, not an error; a file that cannot be opened or parsed
// fails. The caller's text is cleared first, so it is empty on every return except when the file
// names a key twice, where it receives the raw text.
Result<bj::value> load_mcp_servers_config(std::string* doubled_key_text) {
  if (doubled_key_text != nullptr) doubled_key_text->clear();
  std::error_code ec;
  const std::filesystem::path path = mcp_servers_file();
  // With the error-code overload a failed existence check does not throw; it reads as a missing
  // file.
  if (!std::filesystem::exists(path, ec)) return bj::value(bj::object());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Failed to read MCP servers config: {}", path.string());
  std::stringstream text;
  text << in.rdbuf();
  std::string bytes = std::move(text).str();
  auto parsed = json::parse(bytes);
  if (!parsed) return fail("Failed to parse MCP servers config: {}", parsed.error());
  if (doubled_key_text != nullptr && json::names_a_key_twice(bytes)) {
    *doubled_key_text = std::move(bytes);
  }
  return parsed;
}

// Keeps the (instance, capability) pairs of grants that cover a whole instance and whose scope is
// the capability itself. Neither the status nor the scope kind is looked at, so the caller must
// pass a list already narrowed to active capability grants.
std::set<std::pair<std::string, std::string>> active_capability_grant_keys(
    const std::vector<ConnectionGrant>& grants) {
  std::set<std::pair<std::string, std::string>> keys;
  for (const ConnectionGrant& g : grants) {
    if (!g.resource_id && g.capability_id && *g.capability_id == g.scope_id) {
      keys.emplace(g.instance_id, *g.capability_id);
    }
  }
  return keys;
}

// Passes no client id, secret or stored credential, so the answer rests on what can be resolved
// without them.
bool google_oauth_client_configured(const bj::value& config) {
  return oauth::resolve_google_oauth_client(config, std::nullopt, std::nullopt, std::nullopt)
      .has_value();
}

// Loads the env file on each call, so an edit is seen at once. A key that is present with an empty
// value gives an empty string, not nullopt.
std::optional<std::string> gateway_env_value(std::string_view key) {
  const std::map<std::string, std::string> env = tool_launch::load_openclaw_env_file();
  auto it = env.find(std::string(key));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// An unreadable manifest and one with an empty version both mean that no version is known.
std::optional<std::string> feishu_runtime_plugin_version() {
  auto manifest = tool_launch::read_runtime_plugin_manifest(
      tool_launch::development_runtime_plugins_dir(), "feishu");
  if (!manifest || manifest->second.version.empty()) return std::nullopt;
  return manifest->second.version;
}

std::string bundled_feishu_plugin_manifest_path() {
  return utf8_lossy(
      (tool_launch::development_runtime_plugins_dir() / "feishu" / "manifest.json").string());
}

Status load_connection_capability_view() {
  NUVRA_TRY_LET(storage::Connection connection, storage::open_app_database());
  return load_connection_capability_view(connection);
}

// Gathers the inputs and hands them to the overload below. Configuration and MCP failures stop the
// refresh before anything is written.
Status load_connection_capability_view(storage::Connection& connection) {
  ConnectionProjectionInputs inputs;
  NUVRA_TRY_ASSIGN(inputs.config, load_connection_projection_config());
  NUVRA_TRY_ASSIGN(inputs.mcp_servers, load_mcp_servers_config(&inputs.mcp_servers_text));
  // An unreadable registry does not stop the refresh: it projects as an empty one.
  inputs.registry =
      auth::load_current_connection_auth_registry().value_or(auth::ConnectionAuthRegistry{});
  return load_connection_capability_view(connection, inputs);
}

// Builds the projection from the given inputs, writes its instances and resources to the store and
// then adds the missing media grants. The grants come last because they name the instances just
// written; a failed sync returns before any grant is stored.
Status load_connection_capability_view(storage::Connection& connection,
                                       const ConnectionProjectionInputs& inputs) {
  catalog::ProjectionContext context{inputs.config,
                                     inputs.mcp_servers,
                                     inputs.registry,
                                     &config::classify_provider_endpoint_url,
                                     &google_oauth_client_configured,
                                     &gateway_env_value,
                                     &feishu_runtime_plugin_version};
  context.mcp_servers_text = inputs.mcp_servers_text;
  const catalog::SharedConnectionProjection projection =
      catalog::build_shared_connection_projection(catalog::built_in_connector_adapters(), context);
  NUVRA_TRY(store::sync_shared_connection_projection(connection, projection.instances,
                                                     projection.resources));
  return store_media_generation_grants(projection.instances);
}

// Reads the same three sources as the refresh, but lets the caller choose: with registry_required
// an unreadable auth registry is an error, otherwise it is taken as empty.
Result<ConnectionProjectionInputs> load_connection_projection_inputs(bool registry_required) {
  ConnectionProjectionInputs inputs;
  NUVRA_TRY_ASSIGN(inputs.config, load_connection_projection_config());
  NUVRA_TRY_ASSIGN(inputs.mcp_servers, load_mcp_servers_config(&inputs.mcp_servers_text));
  auto registry = auth::load_current_connection_auth_registry();
  if (!registry && registry_required) return fail(registry.error());
  inputs.registry = registry.value_or(auth::ConnectionAuthRegistry{});
  return inputs;
}

// The route callback keeps a reference to inputs.config, so the inputs must outlive the returned
// context and any copy of its callback.
catalog::ProjectionContext projection_context(const ConnectionProjectionInputs& inputs) {
  catalog::ProjectionContext context{inputs.config, inputs.mcp_servers, inputs.registry,
                                     &config::classify_provider_endpoint_url,
                                     &google_oauth_client_configured};
  context.mcp_servers_text = inputs.mcp_servers_text;
  // The managed route's state comes from the provider sign-ins as they stand now, read once
  // for all the models of this listing.
  namespace rt = runtime::nuvra_runtime;
  // Held through a shared pointer because a once_flag cannot be copied; copies of the callback
  // thus share one flag and one read.
  struct SignIns {
    std::once_flag read;
    std::optional<rt::ProviderAuthSnapshotMap> providers;
  };
  context.managed_catalog_route =
      [&config = inputs.config, sign_ins = std::make_shared<SignIns>()](
          std::string_view model_ref) -> std::optional<catalog::ManagedCatalogRoute> {
    // The read happens on the first model asked for, not when the context is built. A failed read
    // is not repeated: providers stays unset and every later model is resolved with a null
    // pointer.
    std::call_once(sign_ins->read, [&] {
      if (auto read = rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path())) {
        sign_ins->providers = std::move(read->providers);
      }
    });
    const auto& providers = sign_ins->providers;
    auto route =
        rt::resolve_model_route_candidate(config, model_ref, providers ? &*providers : nullptr);
    if (!route) return std::nullopt;
    return catalog::ManagedCatalogRoute{route->protocol, route->transport, route->status};
  };
  return context;
}

Result<std::vector<catalog::ConnectorDefinition>> load_connector_definitions(
    bool registry_required) {
  // The inputs stay alive as a local until the definitions are built, as the callback in the
  // context requires.
  NUVRA_TRY_LET(ConnectionProjectionInputs inputs,
                load_connection_projection_inputs(registry_required));
  return catalog::build_connector_definitions(catalog::built_in_connector_adapters(),
                                              projection_context(inputs));
}

// Adapts a list of rows to the pointer overload. The pointers refer into the caller's vector and
// are used only during this call.
Status store_media_generation_grants(
    const std::vector<domain::connectors::records::ConnectionInstance>& instances) {
  std::vector<const domain::connectors::records::ConnectionInstance*> rows;
  rows.reserve(instances.size());
  for (const auto& instance : instances) rows.push_back(&instance);
  return store_media_generation_grants(rows);
}

// Gives each configured media instance an active grant for every media capability it offers,
// unless one is stored already. Repeating the call with the same rows therefore adds nothing.
Status store_media_generation_grants(
    std::span<const domain::connectors::records::ConnectionInstance* const> instances) {
  // The selection below picks the entries by index, so their order must match it.
  static const MediaCapabilities kMedia[] = {
      {"ai-providers", {"image.generate", "video.generate"}},
      {"audio",
       {"audio.synthesize", "audio.transcribe", "audio.list_voices", "audio.get_voice",
        "audio.music", "audio.sound_effects", "audio.voice_change", "audio.dubbing"}},
  };
  // The media capabilities the configured instances offer; the stored grants are read only when
  // there is one, as every projection build passes here.
  std::vector<std::pair<const domain::connectors::records::ConnectionInstance*, std::string_view>>
      offered;
  for (const auto* row : instances) {
    const auto& instance = *row;
    if (instance.status != "configured") continue;
    // The connector id is tested first, so an "ai-providers" row takes the first list even if its
    // kind is "audio". Other rows have no media list and are skipped.
    const MediaCapabilities* list = instance.connector_id == "ai-providers" ? &kMedia[0]
                                    : instance.kind == "audio"              ? &kMedia[1]
                                                                            : nullptr;
    if (!list) continue;
    for (std::string_view capability : list->ids) {
      if (std::find(instance.capability_ids.begin(), instance.capability_ids.end(), capability) !=
          instance.capability_ids.end()) {
        offered.emplace_back(&instance, capability);
      }
    }
  }
  if (offered.empty()) return ok();
  store::ConnectionGrantListQuery query;
  query.scope_kind = "capability";
  query.status = "active";
  NUVRA_TRY_LET(std::vector<ConnectionGrant> grants, store::list_connection_grants(query));
  std::set<std::pair<std::string, std::string>> keys = active_capability_grant_keys(grants);
  for (const auto& [instance, capability] : offered) {
    // The emplace both tests and records the pair: an active grant already stored is left as it
    // is, and a pair offered twice in one call is written once.
    if (!keys.emplace(instance->id, std::string(capability)).second) continue;
    std::string instance_part = instance->id;
    std::replace(instance_part.begin(), instance_part.end(), ':', '-');
    std::string capability_part(capability);
    std::replace(capability_part.begin(), capability_part.end(), '.', '-');
    store::UpsertConnectionGrantInput grant;
    // The id is derived from the pair, so the same pair gives the same id each time. Instance
    // "audio:main" with "audio.list_voices" gives
    // "grant-media-provider-audio-main-audio-list_voices".
    grant.id = "grant-media-provider-" + instance_part + "-" + capability_part;
    grant.instance_id = instance->id;
    grant.capability_id = std::string(capability);
    grant.scope_kind = "capability";
    grant.scope_id = std::string(capability);
    grant.grantee_label = "Media generation capability";
    grant.status = "active";
    NUVRA_TRY(store::store_connection_grant(grant));
  }
  return ok();
}

// Hashes the stored instances, resources and grants row by row in id order, so the result does not
// depend on the order in which the rows were inserted. All columns but the last are fed as
// optional text; the last is treated as JSON and cleaned of volatile members first.
Result<std::uint64_t> compute_connection_store_fingerprint() {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Each statement must return only text or NULL and end in a JSON column, hence the cast of the
  // count and the constant '{}' for grants. Instances and resources leave updated_at out, so
  // rewriting a row with equal content changes nothing; grants include theirs.
  static constexpr std::string_view kStatements[] = {
      "SELECT id, connector_id, kind, source_kind, display_name, status, auth_kind, "
      "config_summary, CAST(resource_count AS TEXT), capability_ids_json, surfaces_json, "
      "links_json, COALESCE(last_test_result_json, ''), metadata_json FROM "
      "app_connection_instances ORDER BY id",
      "SELECT id, instance_id, connector_id, kind, display_name, status, capability_ids_json, "
      "COALESCE(source_ref, ''), '', metadata_json FROM app_connection_resources ORDER BY id",
      "SELECT id, instance_id, COALESCE(resource_id, ''), COALESCE(capability_id, ''), "
      "scope_kind, scope_id, status, updated_at, '', '{}' FROM app_connection_grants ORDER BY id",
  };
  SipHasher13 hasher;
  auto text_of = [](const storage::Statement& s, int i) -> Result<std::optional<std::string>> {
    const storage::ColumnType type = s.column_type(i);
    if (type == storage::ColumnType::kNull) return std::optional<std::string>();
    // A number or blob fails the whole fingerprint instead of being converted.
    if (type != storage::ColumnType::kText) {
      return fail("{}Invalid column type at index: {}", kFingerprintFailed, i);
    }
    return std::optional<std::string>(s.column_text(i));
  };
  for (std::string_view sql : kStatements) {
    auto statement = c.prepare(sql);
    if (!statement) return fail("{}{}", kFingerprintFailed, statement.error());
    while (true) {
      auto step = statement->step();
      if (!step) return fail("{}{}", kFingerprintFailed, step.error());
      if (*step != storage::StepResult::kRow) break;
      const int last = statement->column_count() - 1;
      for (int i = 0; i < last; ++i) {
        NUVRA_TRY_LET(std::optional<std::string> text, text_of(*statement, i));
        feed_optional_text(hasher, text);
      }
      NUVRA_TRY_LET(std::optional<std::string> tail, text_of(*statement, last));
      const std::string raw = tail.value_or("");
      // Text that does not parse is hashed as a JSON string, so a damaged column still gives a
      // fingerprint.
      bj::value value = json::parse(raw).value_or(bj::value(raw));
      strip_last_detected_at(value);
      strip_volatile_auth_fields(value);
      hash_json_canonically(value, hasher);
    }
    // Closes each table, even an empty one, so that rows of neighbouring tables do not run
    // together.
    hasher.write("|");
  }
  return hasher.finish();
}

// Hashes what the projection is built from, not what is stored. The database path goes in first,
// so changing to another database also counts as a change. Unlike the refresh itself, this fails
// when the auth registry cannot be read.
Result<std::uint64_t> compute_connection_inputs_fingerprint() {
  SipHasher13 hasher;
  feed_text(hasher, storage_plane::app_db_path().string());
  NUVRA_TRY_LET(bj::value config, load_connection_projection_config());
  hash_json_canonically(config, hasher);
  const std::string mcp = read_bytes_or_empty(mcp_servers_file());
  // The raw bytes carry no end mark, so their length goes first. Since they are not parsed, even a
  // change of white space in this file counts, whereas the configuration is compared by content.
  hasher.write_u64(mcp.size());
  hasher.write(mcp);
  NUVRA_TRY_LET(auth::ConnectionAuthRegistry registry,
                auth::load_current_connection_auth_registry());
  bj::value value = to_json_value(registry);
  // Without this each token renewal would make the projection look stale.
  strip_volatile_auth_fields(value);
  hash_json_canonically(value, hasher);
  return hasher.finish();
}

namespace {

// The fingerprint and time of the last successful refresh made through the staleness check, shared
// by all threads. The mutex must be held for every read or write of stored.
struct Freshness {
  std::mutex mutex;
  std::optional<std::pair<std::uint64_t, Timestamp>> stored;
};

// Allocated once and never destroyed, so it stays usable while other static objects are torn down
// at exit.
Freshness& freshness() {
  static auto* f = new Freshness();
  return *f;
}

}  // namespace

// Skips the refresh while the inputs hash the same and the last one is less than 30 seconds old.
// The mutex is not held during the refresh, so two threads that both find it stale may both do the
// work.
Status refresh_connection_projection_if_stale() {
  NUVRA_TRY_LET(std::uint64_t fingerprint, compute_connection_inputs_fingerprint());
  {
    std::lock_guard lock(freshness().mutex);
    const auto& stored = freshness().stored;
    // A clock set back since the last refresh counts as stale, never as fresh for longer.
    const auto elapsed =
        stored ? std::chrono::duration_cast<std::chrono::seconds>(now() - stored->second).count()
               : -1;
    // Elapsed time is cut to whole seconds: 29.9 s counts as 29 and is fresh, 30 s is stale even
    // with the same fingerprint.
    if (stored && stored->first == fingerprint && elapsed >= 0 && elapsed < 30) return ok();
  }
  // A failure returns here and leaves the old record, so the next call with changed inputs tries
  // again.
  NUVRA_TRY(load_connection_capability_view());
  std::lock_guard lock(freshness().mutex);
  // Records the fingerprint taken before the refresh. If an input changed meanwhile, the next call
  // computes a different one and refreshes again.
  freshness().stored = std::make_pair(fingerprint, now());
  return ok();
}

// Forgets the record, so the next staleness check runs a full refresh whatever its fingerprint.
void reset_connection_projection_freshness_for_testing() {
  std::lock_guard lock(freshness().mutex);
  freshness().stored.reset();
}

}  // namespace nuvra::commands::connectors
