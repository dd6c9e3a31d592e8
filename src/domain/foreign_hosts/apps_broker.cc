// Codex apps broker: catalog discovery, admission lookup, settings operations.
#include "domain/foreign_hosts/apps_broker.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/foreign_hosts/codex_app_records.h"
#include "domain/foreign_hosts/codex_mcp_status_records.h"
#include "domain/foreign_hosts/codex_wire.h"
#include "domain/foreign_hosts/session_endpoint.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::foreign_hosts {

namespace bj = boost::json;
namespace ca = connection_actions;

namespace {

constexpr std::size_t kMaxDisplayNames = 100;
constexpr std::size_t kMaxAppTools = 256;

// Every broken bound gives this same error, so the caller learns that the answer was refused but
// not which field was at fault.
CodexWireError wire_incompatible() {
  return CodexWireError{CodexWireErrorKind::kProtocol, std::string(kCodexWireIncompatible)};
}

}  // namespace

// The title is checked and then dropped; only the name goes on to the caller.
std::expected<std::string, CodexWireError> validate_codex_app_tool_summary(AppToolSummary tool) {
  if (!check_codex_apps_wire(tool.name, kCodexAppsIdentifierBytes) ||
      !check_codex_apps_wire(tool.title, kCodexAppsTextBytes)) {
    return std::unexpected(wire_incompatible());
  }
  return std::move(tool.name);
}

// One bad field refuses the whole app. The name and the display names are held to their limits but
// not carried over: only the id and the tool names survive.
std::expected<connection_actions::ForeignHostAppTools, CodexWireError> validate_codex_app_metadata(
    ConnectorMetadata app) {
  if (!check_codex_apps_wire(app.id, kCodexAppsIdentifierBytes) ||
      !check_codex_apps_wire(app.name, kCodexAppsTextBytes) ||
      app.plugin_display_names.size() > kMaxDisplayNames) {
    return std::unexpected(wire_incompatible());
  }
  for (const std::string& n : app.plugin_display_names) {
    if (!check_codex_apps_wire(n, kCodexAppsTextBytes)) return std::unexpected(wire_incompatible());
  }
  connection_actions::ForeignHostAppTools checked;
  checked.app_id = std::move(app.id);
  // An app without summaries passes with an empty tool list. It cannot be chosen later, since
  // discovery compares the list with a reviewed set that is never empty.
  if (app.tool_summaries) {
    if (app.tool_summaries->size() > kMaxAppTools) return std::unexpected(wire_incompatible());
    for (AppToolSummary& t : *app.tool_summaries) {
      auto name = validate_codex_app_tool_summary(std::move(t));
      if (!name) return std::unexpected(name.error());
      checked.tool_names.push_back(std::move(*name));
    }
  }
  return checked;
}

namespace {

constexpr std::string_view kCodexUserAgent = "codex-cli/0.149.1";
constexpr std::size_t kMaxApps = 100;
constexpr std::size_t kMaxTools = 256;
constexpr std::size_t kId = kCodexAppsIdentifierBytes;
constexpr std::size_t kText = kCodexAppsTextBytes;

bool admission_key_ok(std::string_view key) { return is_session_identifier(key); }

// Null stands both for a missing key and for a value that is not an object, so callers can look
// into an unchecked answer without testing its type first.
const bj::value* member(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

// The wire's size rule on one text; `text` absent passes.
bool wire_text_ok(std::optional<std::string_view> text, std::size_t max) {
  return check_codex_apps_wire(text, max).has_value();
}

// A text member under the wire's size rule; `required` fails an absent one.
bool text_in(const bj::value& v, std::string_view key, std::size_t max, bool required,
             std::string* out = nullptr) {
  const bj::value* m = member(v, key);
  if (m == nullptr) return !required;
  if (!m->is_string() || !wire_text_ok(std::string_view(m->as_string()), max)) return false;
  if (out != nullptr) *out = std::string(m->as_string());
  return true;
}

// An absent optional value passes; a present one must meet the wire's rule.
bool within_wire(const bj::value* v) { return v == nullptr || check_codex_wire_value(*v, 0); }

// An answer that does not parse, has too many apps or holds one text over its limit gives nothing
// at all, so a partial list is never taken for the full one.
std::optional<std::vector<ca::ForeignHostInstalledApp>> read_installed(const bj::value& result) {
  auto answer = from_json_value<InstalledAppsResponse>(result);
  if (!answer || answer->apps.size() > kMaxApps) return std::nullopt;
  std::vector<ca::ForeignHostInstalledApp> out;
  for (CodexInstalledApp& a : answer->apps) {
    if (!wire_text_ok(a.id, kId) || !wire_text_ok(a.runtime_name, kText)) return std::nullopt;
    out.push_back({std::move(a.id), std::move(a.runtime_name), a.enabled, a.callable});
  }
  return out;
}

// The whole answer or nothing: one app or tool outside its bounds refuses it.
std::optional<std::vector<ca::ForeignHostAppTools>> read_apps(const bj::value& result) {
  auto answer = from_json_value<AppsReadResponse>(result);
  if (!answer || answer->apps.size() > kMaxApps || answer->missing_app_ids.size() > kMaxApps)
    return std::nullopt;
  // The missing ids are held to the limits like the rest of the answer, but they are not returned.
  for (const std::string& id : answer->missing_app_ids)
    if (!wire_text_ok(id, kId)) return std::nullopt;
  std::vector<ca::ForeignHostAppTools> out;
  for (ConnectorMetadata& a : answer->apps) {
    auto app = validate_codex_app_metadata(std::move(a));
    if (!app) return std::nullopt;
    out.push_back(std::move(*app));
  }
  return out;
}

// The answer is read strictly first (a key the system does not know refuses it), then held to
// the broker's limits.
std::optional<std::vector<ca::ForeignHostMcpTool>> read_servers(const bj::value& result) {
  auto answer = from_json_value<McpServerStatusListResponse>(result);
  if (!answer || answer->data.size() > kMaxApps) return std::nullopt;
  std::vector<ca::ForeignHostMcpTool> out;
  for (const McpServerStatus& s : answer->data) {
    if (!wire_text_ok(s.name, kId) ||
        (s.plugin_id && !wire_text_ok(*s.plugin_id, kId)) || s.tools.size() > kMaxTools) {
      return std::nullopt;
    }
    // The map key and the tool's own name are separate texts and both are checked. The tool is
    // recorded under its own name, which is what the reviewed ids are compared with.
    for (const auto& [key, t] : s.tools) {
      if (!wire_text_ok(key, kId) || !wire_text_ok(t.name, kId) ||
          (t.title && !wire_text_ok(*t.title, kText))) {
        return std::nullopt;
      }
      if (!t.input_schema.is_object() || !check_codex_wire_value(t.input_schema, 0) ||
          !within_wire(t.output_schema ? &*t.output_schema : nullptr) ||
          !within_wire(t.annotations ? &*t.annotations : nullptr) ||
          !within_wire(t.meta ? &*t.meta : nullptr)) {
        return std::nullopt;
      }
      ca::ForeignHostMcpTool tool;
      tool.server_id = s.name;
      tool.name = t.name;
      tool.display_text = t.title ? *t.title : t.name;
      tool.input_schema = t.input_schema;
      // Absent optional schemas and annotations become JSON null, so the record always has a value
      // in these fields.
      tool.output_schema = t.output_schema ? *t.output_schema : bj::value(nullptr);
      tool.annotations = t.annotations ? *t.annotations : bj::value(nullptr);
      out.push_back(std::move(tool));
      // The earlier limit holds for each server, this one for the sum. Two servers with 200 tools
      // each pass the first and are refused here at the 257th tool.
      if (out.size() > kMaxTools) return std::nullopt;
    }
  }
  return out;
}

ForeignHostResult<bj::value> request(CodexHostSession& session, CodexClientMethod method,
                                     bj::object params) {
  CodexRequestState state{std::move(params), method, false, &session};
  return codex_host_request(state);
}

// Stops the host and reports the failure that led here. The teardown's own result is dropped so
// that it cannot hide the first cause.
std::unexpected<ForeignHostFailure> torn_down(CodexHostSession& session,
                                              const ForeignHostFailure& code) {
  (void)teardown_codex_host_once(session, ForeignHostResult<void>());
  return std::unexpected(code);
}

// These three checks compare exact, case-sensitive words. An unlisted word, the empty one
// included, refuses the catalog.
bool effect_ok(std::string_view e) {
  return e == "read" || e == "write" || e == "publish" || e == "destructive";
}
bool mode_ok(std::string_view m) { return m == "pollable" || m == "synchronous"; }
bool policy_ok(std::string_view p) { return p == "required" || p == "none"; }

}  // namespace

// Discovery only asks questions, so the profile grants no commands, network or writes and allows
// no retries. The artifact limit of 67108864 bytes is 64 * 1024 * 1024.
ForeignHostLaunchProfile catalog_discovery_launch_profile() {
  ForeignHostLaunchProfile p;
  p.profile_id = kCatalogDiscoveryProfile;
  p.workspace_profile_id = kCatalogDiscoveryProfile;
  p.revision = 0;
  p.description = "Discover one reviewed foreign-host catalog.";
  p.capability_scope = kCatalogDiscoveryProfile;
  p.workspace_refs = {"workspace:foreign-host-catalog-discovery"};
  p.command_policy = "commands:none";
  p.artifact_staging_ref = "artifact-staging:foreign-host-catalog-discovery";
  p.output_media_types = {"application/json"};
  p.max_artifacts = 1000;
  p.max_artifact_bytes = 67108864;
  p.timeout_ms = 15000;
  p.max_retries = 0;
  p.max_line_bytes = 65536;
  p.network = false;
  p.writes = false;
  p.read_only = true;
  p.workspace_snapshot_ref = kCatalogDiscoverySnapshot;
  return p;
}

// Reduces the registry's codes to two: an identity mismatch stays one, and every other failure
// becomes an unavailable session.
ForeignHostFailure normalize_foreign_host_code(const ForeignHostFailure& failure) {
  return failure.code == "foreign_host_identity_mismatch" ? identity_mismatch()
                                                          : session_unavailable();
}

// Starts a host, asks it for its apps and tools, stops it, and returns the catalog only if it
// equals the reviewed one. Launch, handshake and teardown problems are reported as an unavailable
// session. From the catalog requests on, a failed request counts as an identity mismatch just like
// a wrong answer, because neither shows the reviewed catalog.
ForeignHostResult<ForeignHostCatalogProjectionV1> discover_codex_apps_catalog(
    const ForeignHostReviewedAdmission& admission,
    std::shared_ptr<ForeignHostAdmissionVerifier> verifier, std::string_view admission_key,
    std::shared_ptr<ForeignHostBinding> binding) {
  // 1. The key and the host's identity record.
  if (!admission_key_ok(admission_key) || !binding) return std::unexpected(identity_mismatch());
  const ForeignHostIdentityRecord host = binding->identity();
  // Only the form is tested here: a visible version and two well-formed digests. Their values are
  // not compared in this step.
  if (!is_visible_text(host.version) || !is_digest_text(host.endpoint_identity_digest) ||
      !is_digest_text(host.host_identity_digest)) {
    return std::unexpected(identity_mismatch());
  }
  // 2. A private registry admits the discovery.
  ForeignHostSessionRegistry registry(std::move(verifier));
  // The registry is local to this call, so the session it holds ends with the call. Opening and
  // registering come before admission because the request below refers to the session by the same
  // key.
  auto opened = registry.open_foreign_host_session(admission_key, binding);
  if (!opened) return std::unexpected(normalize_foreign_host_code(opened.error()));
  if (auto registered = registry.register_foreign_host_session(opened->first, opened->second);
      !registered) {
    return std::unexpected(session_unavailable());
  }
  // Connector, instance and manifest digest are the values that verify_catalog_discovery compares
  // with the pinned ones. The manifest digest comes from the admission, so one made for another
  // manifest does not match.
  ForeignHostAdmissionRequest req{
      .opaque_reference = std::string(admission_key),
      .route = std::string(kCatalogDiscoveryProfile),
      .workspace_snapshot_ref = std::string(kCatalogDiscoverySnapshot),
      .purpose = CatalogDiscoveryPurpose{std::string(plugins::kCodexAppsConnector),
                                         std::string(plugins::kCodexAppServerInstance),
                                         admission.identity.method_manifest_digest, true},
      .execution_grant_digest = std::nullopt,
      .expires_at = now() + kForeignHostTimeLimit};
  auto lease = registry.admit_foreign_host_dispatch(req);
  if (!lease) return std::unexpected(normalize_foreign_host_code(lease.error()));

  // 3. Launch.
  CodexHostSession session;
  session.launch_label = codex_labelled_digest("codex-apps-broker", kCatalogDiscoveryProfile, 0);
  // The lease moves into the opener and must not be used after this line.
  ForeignHostTransportOpener opener(std::move(*lease));
  auto transport = open_foreign_host_transport(opener, catalog_discovery_launch_profile());
  // No transport exists yet, so there is nothing to stop. After the next line every early return
  // has to go through torn_down, until the teardown step itself.
  if (!transport) return std::unexpected(session_unavailable());
  session.transport = std::move(*transport);

  // 4. Handshake.
  auto init = request(session, CodexClientMethod::kInitialize,
                      bj::object{{"clientInfo", bj::object{{"name", "nuvra-codex-apps-broker"},
                                                           {"title", "Nuvra"},
                                                           {"version", "1"}}},
                                 {"capabilities", bj::object{{"requestAttestation", false}}}});
  if (!init) return torn_down(session, session_unavailable());
  const bj::value* agent = member(*init, "userAgent");
  // The whole text must match, so a host of another version is refused before a thread is started.
  if (agent == nullptr || !agent->is_string() || agent->as_string() != kCodexUserAgent) {
    return torn_down(session, session_unavailable());
  }
  // The prefix "codex-cli/" is 10 characters long, which leaves "0.149.1". The exact comparison
  // above guarantees that the text is long enough; changing the agent's prefix means changing this
  // number too.
  session.cli_version = std::string(std::string_view(agent->as_string()).substr(10));
  // This message has to follow the answer to initialize and precede the other requests. It goes
  // straight to the transport because no reply is read for it.
  auto initialized = encode_codex_initialized();
  if (!initialized || !session.transport ||
      !session.transport->write_line(*initialized,
                                     std::chrono::steady_clock::now() + session.time_limit)) {
    return torn_down(session, session_unavailable());
  }
  // The catalog requests need a thread id. The thread is ephemeral and its sandbox read-only, in
  // line with a launch profile that allows no writes.
  auto thread = request(session, CodexClientMethod::kThreadStart,
                        bj::object{{"approvalPolicy", "untrusted"},
                                   {"approvalsReviewer", "user"},
                                   {"cwd", nullptr},
                                   {"ephemeral", true},
                                   {"sandbox", "read-only"}});
  const bj::value* thread_object = thread ? member(*thread, "thread") : nullptr;
  if (thread_object == nullptr || !thread_object->is_object() ||
      !text_in(*thread_object, "id", kId, true, &session.thread_id)) {
    return torn_down(session, session_unavailable());
  }

  // 5. Catalog requests.
  auto installed_answer = request(session, CodexClientMethod::kAppInstalled,
                                  bj::object{{"threadId", session.thread_id}});
  // A failed request and an answer outside its bounds both turn into an empty value here, so one
  // test covers them.
  auto installed = installed_answer ? read_installed(*installed_answer) : std::nullopt;
  if (!installed) return torn_down(session, identity_mismatch());
  bj::array ids;
  // Every installed app is asked about, disabled or not callable ones included, because the
  // reviewed app is recognised by its tools and not by its flags.
  for (const auto& app : *installed) ids.emplace_back(app.id);
  // The tools must be requested here: the app is picked below by its tool names alone.
  auto read_answer = request(
      session, CodexClientMethod::kAppRead,
      bj::object{
          {"appIds", std::move(ids)}, {"threadId", session.thread_id}, {"includeTools", true}});
  auto apps = read_answer ? read_apps(*read_answer) : std::nullopt;
  if (!apps) return torn_down(session, identity_mismatch());
  auto servers_answer = request(session, CodexClientMethod::kMcpServerStatusList,
                                bj::object{{"cursor", nullptr},
                                           {"limit", nullptr},
                                           {"detail", "toolsAndAuthOnly"},
                                           {"threadId", session.thread_id}});
  auto tools = servers_answer ? read_servers(*servers_answer) : std::nullopt;
  if (!tools) return torn_down(session, identity_mismatch());

  // 6. Teardown.
  if (session.teardown) {
    // A request may already have stopped the host. Its recorded result is then used instead of
    // stopping the host twice, and a failed stop discards the answers even though they were read
    // in full.
    if (!*session.teardown) return std::unexpected(session_unavailable());
  } else {
    // The outcome is stored in the session, so the session itself shows that its host has been
    // stopped.
    session.teardown = teardown_codex_host(session);
    if (!*session.teardown) return std::unexpected(session_unavailable());
  }

  // 7. The catalog must be the reviewed one.
  std::set<std::string> reviewed;
  for (const auto& c : admission.contracts) reviewed.insert(c.tool_id);
  // An empty set would equal that of an app without tools, so an admission with no contracts is
  // refused before the comparison.
  if (reviewed.empty()) return std::unexpected(identity_mismatch());
  const ca::ForeignHostAppTools* app = nullptr;
  for (const auto& a : *apps) {
    // The sets must be equal. With {a, b} reviewed, an app offering {a, b, c} or only {a} is
    // passed over. Order and repeated names make no difference.
    if (std::set<std::string>(a.tool_names.begin(), a.tool_names.end()) != reviewed) continue;
    // Two apps with the same tools leave no way to tell which one was reviewed, so neither is
    // chosen.
    if (app != nullptr) return std::unexpected(identity_mismatch());
    app = &a;
  }
  if (app == nullptr) return std::unexpected(identity_mismatch());
  // All installed apps and their tools go into the projection, not only the chosen one. They are
  // copied, because `app` points into `apps`.
  ca::ForeignHostCatalogBuildInput input{.identity = admission.identity,
                                         .package_digest = admission.package_digest,
                                         .app_id = app->app_id,
                                         .host_cli_version = session.cli_version,
                                         .installed_apps = *installed,
                                         .app_tools = *apps};
  // The set iterates in sorted order, so the order of tools in the input does not depend on the
  // order in which the host listed them.
  for (const std::string& name : reviewed) {
    const ca::ForeignHostMcpTool* found = nullptr;
    for (const auto& t : *tools) {
      if (t.name != name) continue;
      // A reviewed name must be offered exactly once across all servers. The same name on a second
      // server is refused, not settled by taking the first.
      if (found != nullptr) return std::unexpected(identity_mismatch());
      found = &t;
    }
    if (found == nullptr) return std::unexpected(identity_mismatch());
    // The search cannot fail, since every name in `reviewed` was taken from these contracts, so
    // the iterator is used without a test. If two contracts share a tool id, the first one counts.
    const auto contract =
        std::find_if(admission.contracts.begin(), admission.contracts.end(),
                     [&](const ForeignHostCapabilityContractV1& c) { return c.tool_id == name; });
    if (!effect_ok(contract->effect) || !mode_ok(contract->operation_mode) ||
        !policy_ok(contract->approval_policy)) {
      return std::unexpected(identity_mismatch());
    }
    // Only the server id comes from the running host. Effect, mode and approval policy come from
    // the admission, so the host cannot change them by its answer.
    input.approved_tools.push_back({found->server_id, name, contract->effect,
                                    contract->operation_mode, contract->approval_policy});
    input.mcp_tools.push_back(*found);
  }
  auto catalog = ca::build_foreign_host_catalog_projection(input);
  // The projection is built from live answers and its digest compared with the admitted one, so a
  // difference that reaches the digest refuses the catalog.
  if (!catalog || catalog->catalog_digest != admission.catalog_digest) {
    return std::unexpected(identity_mismatch());
  }
  // Each tool's schema digest must be present and equal in both the admitted and the reviewed map.
  // An entry missing from either refuses the whole catalog.
  for (const auto& cap : catalog->capabilities) {
    auto a = admission.tool_schema_digests.find(cap.tool_id);
    auto b = admission.reviewed_tool_schema_digests.find(cap.tool_id);
    if (a == admission.tool_schema_digests.end() || a->second != cap.tool_schema_digest ||
        b == admission.reviewed_tool_schema_digests.end() || b->second != cap.tool_schema_digest) {
      return std::unexpected(identity_mismatch());
    }
  }
  return std::move(*catalog);
}

ForeignHostResult<ForeignHostReviewedAdmission> resolve_codex_admission(
    ForeignHostPluginStorePort& plugins, std::string_view plugin_id,
    std::string_view capability_id) {
  if (plugin_id.empty() || capability_id.empty()) return std::unexpected(identity_mismatch());
  auto records = plugins.list_installed_plugins();
  if (!records) return std::unexpected(session_unavailable());
  for (const auto& listing : *records) {
    if (listing.record.plugin_id != plugin_id) continue;
    for (const auto& contribution : listing.contributions) {
      if (contribution.kind != kForeignHostContributionKind ||
          contribution.capability_id != capability_id) {
        continue;
      }
      // The first contribution of the right kind and capability decides. If its document does not
      // parse, the search ends with a mismatch and does not go on to a later one.
      auto admission = from_json_value<ForeignHostReviewedAdmission>(contribution.reviewed);
      if (!admission) return std::unexpected(identity_mismatch());
      // Both ids are taken from the store's record and overwrite whatever the parsed document held
      // for them.
      admission->plugin_id = listing.record.plugin_id;
      admission->capability_id = contribution.capability_id;
      return std::move(*admission);
    }
  }
  // An unknown plugin and a known plugin without the capability get the same answer.
  return std::unexpected(identity_mismatch());
}

// Success needs both the write and a reload of the capability view. When only the reload fails the
// document is already stored, so an error here does not mean that the old settings are still in
// place.
ForeignHostResult<void> store_codex_settings(ForeignHostConfigurationPort& port,
                                             const bj::value& document) {
  if (!port.store_settings(document) || !port.load_connection_capability_view()) {
    return std::unexpected(session_unavailable());
  }
  return {};
}

// The document is taken by value and edited as a copy. The host's entry must already be an object;
// if it is missing, nothing is created and nothing is stored.
ForeignHostResult<void> disable_codex_host_settings(ForeignHostConfigurationPort& port,
                                                    bj::value document) {
  boost::system::error_code ec;
  bj::value* entry = document.find_pointer(kCodexAppServerSettingsPointer, ec);
  if (entry == nullptr || !entry->is_object()) return std::unexpected(session_unavailable());
  entry->as_object()["enabled"] = false;
  entry->as_object()["catalog"] = nullptr;
  return store_codex_settings(port, document);
}

// If the new settings cannot be stored and loaded, the previous ones are stored with the host
// disabled and without its catalog. A success can therefore mean either outcome, and callers that
// need to know must look at the settings.
ForeignHostResult<void> store_codex_settings_or_disable(ForeignHostConfigurationPort& port,
                                                        const bj::value& next,
                                                        const bj::value& previous) {
  if (store_codex_settings(port, next)) return {};
  return disable_codex_host_settings(port, previous);
}

// Clears the active reference, closes the session and then disables the host, so no session stays
// in use while the settings change. The result is always a failure: the one passed in, or an
// unavailable session when the settings could not be disabled.
ForeignHostFailure withdraw_codex_host(ForeignHostSessionRegistry& registry,
                                       ForeignHostConfigurationPort& port,
                                       std::optional<std::string>& active_reference,
                                       const bj::value& document,
                                       const std::optional<std::string>& stored_reference,
                                       const ForeignHostFailure& failure) {
  active_reference.reset();
  // A stored reference that is absent or not a digest has no session to close, but the host is
  // still disabled below.
  if (stored_reference && is_digest_text(*stored_reference)) {
    registry.close_foreign_host_session(*stored_reference);
  }
  if (!disable_codex_host_settings(port, document)) return session_unavailable();
  return failure;
}

// The three values are compared with constants first, so a request for another connector, instance
// or manifest is refused without reading the plugin store.
ForeignHostResult<void> PluginStoreAdmissionVerifier::verify_catalog_discovery(
    std::string_view connector_id, std::string_view prospective_instance_id,
    std::string_view manifest_digest) {
  if (connector_id != plugins::kCodexAppsConnector ||
      prospective_instance_id != plugins::kCodexAppServerInstance ||
      manifest_digest != pinned_codex_identity().method_manifest_digest) {
    return std::unexpected(identity_mismatch());
  }
  auto records = plugins_->list_installed_plugins();
  if (!records) return std::unexpected(session_unavailable());
  // Exactly one ready binding is required. With none there is nothing to discover for, and with
  // two it would be unclear which one is meant.
  if (plugins::count_ready_codex_catalog_bindings(*records) != 1) {
    return std::unexpected(identity_mismatch());
  }
  return {};
}

ForeignHostResult<std::string> PluginStoreAdmissionVerifier::current_grant_digest(
    const CapabilityExecutionPurpose& purpose, std::string_view) {
  // The database is opened and the grant read on each call, so the digest reflects the grant as
  // stored now and not as it was when an execution was pinned.
  auto db = storage::open_app_database();
  if (!db) return std::unexpected(session_unavailable());
  // The outer result fails when the read fails, and the inner one is empty when the grant does not
  // exist. Only the first counts as an unavailable session.
  auto grant = connectors::store::get_connection_grant(*db, purpose.grant_id);
  if (!grant) return std::unexpected(session_unavailable());
  // A grant that is gone has no digest a pinned execution could hold: the digest of nothing
  // never matches, so the caller reports the grant as changed.
  if (!*grant) return "sha256:" + sha256_hex_of_bytes("");
  return connectors::records::connection_grant_digest(**grant);
}

}  // namespace nuvra::domain::foreign_hosts
