// Foreign host session commands.
#include "commands/foreign_host_sessions/foreign_host_session_commands.h"

#include <boost/json.hpp>

#include "commands/connectors/desktop_configuration_source.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::foreign_host_sessions {

namespace bj = boost::json;
namespace ca = domain::connection_actions;
using fh::ForeignHostFailure;

namespace {

// Connects, restores and disconnects one foreign host session per runtime state, working on three
// places: the session registry, the stored settings entry and the active fields of the state.
// Connect resolves the plugin's admission, discovers the catalog over one binding, opens the
// session over a second and stores reference and catalog; restore repeats the checks against what
// was stored; disconnect closes and disables. All three hold session_lock throughout. The adapters
// at the top supply plugin listings and desktop settings, and session failures reach the caller as
// one of two fixed messages.
class LockfilePluginStore : public fh::ForeignHostPluginStorePort {
 public:
  Result<std::vector<domain::plugins::PluginInstalledListing>> list_installed_plugins() override {
    return domain::plugins::load_plugin_installed_listings();
  }
};

// Reads and writes through the desktop's own configuration source, so a stored entry takes
// effect only once the capability view is rebuilt over it.
class AppConfigurationPort : public fh::ForeignHostConfigurationPort {
 public:
  Result<bj::value> load_settings() override {
    auto loaded = source_.load_settings(false);
    // The source answers with either a document or a failure text; the text is tested first, so
    // the std::get below cannot throw.
    if (auto* text = std::get_if<std::string>(&loaded)) return fail(*text);
    return std::move(std::get<bj::value>(loaded));
  }
  Status store_settings(const bj::value& document) override {
    return status_of(source_.store_settings(document));
  }
  Status load_connection_capability_view() override {
    return status_of(source_.refresh_capability_view());
  }

 private:
  static Status status_of(const std::optional<std::string>& failure) {
    if (failure) return fail(*failure);
    return ok();
  }
  connectors::AppDesktopConfigurationSource source_;
};

// Every failure code but the identity mismatch turns into the general unavailable message, so the
// detailed code does not reach the caller.
Error message_of(const ForeignHostFailure& failure) {
  return Error(std::string(failure.code == "foreign_host_identity_mismatch"
                               ? kIdentityMismatchMessage
                               : kSessionUnavailableMessage));
}

std::unexpected<Error> refuse(const ForeignHostFailure& failure) {
  return std::unexpected(message_of(failure));
}

std::unexpected<Error> unavailable() { return refuse(fh::session_unavailable()); }
std::unexpected<Error> mismatch() { return refuse(fh::identity_mismatch()); }

// The binding an endpoint granted, or its answer as a failure.
fh::ForeignHostResult<std::shared_ptr<fh::ForeignHostBinding>> binding_of(
    fh::EndpointResult result) {
  if (auto* binding = std::get_if<std::shared_ptr<fh::ForeignHostBinding>>(&result)) {
    return std::move(*binding);
  }
  const auto& answer = std::get<fh::EndpointAnswer>(result);
  return std::unexpected(answer.mismatch ? fh::identity_mismatch() : fh::session_unavailable());
}

// With the error code passed in, a path that does not resolve yields null and does not throw; ec
// itself is not needed.
const bj::value* at(const bj::value& doc, std::string_view pointer) {
  boost::system::error_code ec;
  return doc.find_pointer(pointer, ec);
}

// The member made an object when it is missing or null; false when it holds anything else.
bool object_member(bj::object& parent, std::string_view key, bj::object*& out) {
  // operator[] adds the key with a null value when it is missing. A string or number is left as it
  // is and refused, so existing data is not overwritten.
  bj::value& v = parent[key];
  if (v.is_null()) v = bj::object();
  if (!v.is_object()) return false;
  out = &v.as_object();
  return true;
}

ForeignHostSessionResult result(std::string status, std::string reference, std::string digest) {
  return ForeignHostSessionResult{std::move(status), std::string(ca::kForeignHostInstanceId),
                                  std::move(reference), std::move(digest)};
}

std::shared_ptr<fh::ForeignHostAdmissionVerifier> discovery_verifier(
    ForeignHostSessionRuntimeStateV1& state) {
  return std::make_shared<fh::PluginStoreAdmissionVerifier>(state.plugins);
}

}  // namespace

std::shared_ptr<ForeignHostSessionRuntimeStateV1> make_foreign_host_runtime_state() {
  auto state = std::make_shared<ForeignHostSessionRuntimeStateV1>();
  state->endpoint = std::make_shared<fh::ClosedCodexSessionEndpoint>();
  // Has to be set before the registry, whose verifier is built from it.
  state->plugins = std::make_shared<LockfilePluginStore>();
  state->configuration = std::make_shared<AppConfigurationPort>();
  state->registry = std::make_shared<fh::ForeignHostSessionRegistry>(
      std::make_shared<fh::PluginStoreAdmissionVerifier>(state->plugins));
  state->gate = domain::connectors::service::process_foreign_host_gate();
  return state;
}

Result<ForeignHostSessionResult> connect_foreign_host_session(
    ForeignHostSessionRuntimeStateV1& state, const ForeignHostSessionConnectInputV1& input) {
  // Held to the end, so two calls cannot both find active_reference unset and open a session each.
  std::lock_guard lock(state.session_lock);
  if (state.active_reference) return unavailable();
  auto admission =
      fh::resolve_codex_admission(*state.plugins, input.plugin_id, input.capability_id);
  if (!admission) return refuse(admission.error());
  auto first = binding_of(state.endpoint->connect_host(admission->identity));
  if (!first) return refuse(first.error());
  // The first binding's endpoint digest becomes the session reference: discovery runs under it,
  // the settings store it and a later restore hands it back to the endpoint.
  const std::string reference = (*first)->identity().endpoint_identity_digest;
  auto catalog =
      fh::discover_codex_apps_catalog(*admission, discovery_verifier(state), reference, *first);
  if (!catalog) return refuse(catalog.error());
  auto second = binding_of(state.endpoint->connect_host(admission->identity));
  if (!second) return refuse(fh::normalize_foreign_host_code(second.error()));
  // The session is opened over the second binding; if that reports another endpoint digest than
  // the first, the catalog came from a different endpoint and does not apply.
  if ((*second)->identity().endpoint_identity_digest != reference) return mismatch();
  auto opened = state.registry->open_foreign_host_session(reference, *second);
  if (!opened) return refuse(fh::normalize_foreign_host_code(opened.error()));

  auto previous = state.configuration->load_settings();
  if (!previous) return unavailable();
  bj::value copy = *previous;
  if (!copy.is_object()) return unavailable();
  // Starting from empty settings, the path grows to appConnections, then foreignHosts, then
  // codexAppServer; with members already there, only the codexAppServer entry is replaced and
  // other hosts stay.
  bj::object* connections = nullptr;
  bj::object* hosts = nullptr;
  // A member that holds anything but an object or null cannot take the entry; nothing is
  // written then.
  if (!object_member(copy.as_object(), "appConnections", connections) ||
      !object_member(*connections, "foreignHosts", hosts)) {
    return unavailable();
  }
  (*hosts)["codexAppServer"] = bj::object{{"schemaVersion", 1},
                                          {"enabled", true},
                                          {"opaqueHostSessionRef", reference},
                                          {"catalog", ca::foreign_host_catalog_to_json(*catalog)}};
  if (!fh::store_codex_settings(*state.configuration, copy)) {
    (void)fh::store_codex_settings_or_disable(*state.configuration, *previous, copy);
    return unavailable();
  }
  // The settings already name the session at this point, so a refused registration has to deal
  // with both sides: the session in the registry and the stored document.
  if (!state.registry->register_foreign_host_session(opened->first, opened->second)) {
    state.registry->close_foreign_host_session(reference);
    (void)fh::store_codex_settings_or_disable(*state.configuration, *previous, copy);
    return unavailable();
  }
  // Set last, after both the write and the registration succeeded; active_reference is what makes
  // a further connect or restore refuse.
  state.active_reference = reference;
  state.active_plugin_id = input.plugin_id;
  state.active_catalog = *catalog;
  return result("configured", reference, catalog->catalog_digest);
}

Result<ForeignHostSessionResult> restore_foreign_host_session(
    ForeignHostSessionRuntimeStateV1& state, const ForeignHostSessionConnectInputV1& input) {
  std::lock_guard lock(state.session_lock);
  if (state.active_reference) return unavailable();
  auto doc = state.configuration->load_settings();
  if (!doc) return unavailable();
  const bj::value* entry = at(*doc, fh::kCodexAppServerSettingsPointer);
  const bj::value* enabled =
      entry != nullptr && entry->is_object() ? entry->as_object().if_contains("enabled") : nullptr;
  // Only a boolean true counts. An absent, disabled or malformed entry is refused without a
  // withdrawal, since there is no enabled host to withdraw.
  if (enabled == nullptr || !enabled->is_bool() || !enabled->as_bool()) return unavailable();
  // A missing or non-string reference stays unset for now and is refused further down, so that the
  // refusal goes through withdraw.
  std::optional<std::string> stored;
  if (const auto* r = entry->as_object().if_contains("opaqueHostSessionRef"); r && r->is_string()) {
    stored = std::string(r->as_string());
  }
  std::optional<bj::value> stored_catalog;
  if (const auto* c = entry->as_object().if_contains("catalog")) stored_catalog = *c;
  // From here on a failure does not simply return: the registry, the settings, active_reference
  // and the stored reference go to withdraw_codex_host, whose failure becomes the answer.
  auto withdraw = [&](const ForeignHostFailure& code) {
    return refuse(fh::withdraw_codex_host(*state.registry, *state.configuration,
                                          state.active_reference, *doc, stored, code));
  };
  auto admission =
      fh::resolve_codex_admission(*state.plugins, input.plugin_id, input.capability_id);
  if (!admission) return withdraw(admission.error());
  if (!stored || !stored_catalog) return withdraw(fh::identity_mismatch());
  // The parser is given the catalog under the key foreignHostCatalog, so the stored value is
  // wrapped first.
  auto catalog = ca::parse_foreign_host_catalog_projection(
      bj::object{{"foreignHostCatalog", *stored_catalog}});
  if (!catalog) return withdraw(fh::identity_mismatch());
  // The stored catalog must belong to the package and host identity admitted now; a package whose
  // digest has changed since the connect cannot be restored.
  if (catalog->package_digest != admission->package_digest ||
      catalog->host_identity != admission->identity) {
    return withdraw(fh::identity_mismatch());
  }
  auto first = binding_of(state.endpoint->restore_host(*stored, admission->identity));
  if (!first) return withdraw(fh::normalize_foreign_host_code(first.error()));
  auto discovered =
      fh::discover_codex_apps_catalog(*admission, discovery_verifier(state), *stored, *first);
  if (!discovered) return withdraw(discovered.error());
  // Any difference from the stored catalog counts as a mismatch; restore does not adopt a changed
  // catalog.
  if (*discovered != *catalog) return withdraw(fh::identity_mismatch());
  auto second = binding_of(state.endpoint->restore_host(*stored, admission->identity));
  if (!second) return withdraw(fh::normalize_foreign_host_code(second.error()));
  if (auto restored =
          state.registry->restore_foreign_host_session(*stored, (*second)->identity(), *second);
      !restored) {
    return withdraw(fh::normalize_foreign_host_code(restored.error()));
  }
  // The settings already describe this session, so a successful restore does not write them.
  state.active_reference = *stored;
  state.active_plugin_id = input.plugin_id;
  state.active_catalog = *discovered;
  return result("configured", *stored, discovered->catalog_digest);
}

Result<ForeignHostSessionResult> disconnect_foreign_host_session(
    ForeignHostSessionRuntimeStateV1& state) {
  std::lock_guard lock(state.session_lock);
  auto doc = state.configuration->load_settings();
  if (!doc) return unavailable();
  bj::value* entry = nullptr;
  {
    boost::system::error_code ec;
    entry = doc->find_pointer(fh::kCodexAppServerSettingsPointer, ec);
  }
  // The reference comes from the settings and not from active_reference, so this also works when
  // no session is active in this state.
  const bj::value* reference = entry != nullptr && entry->is_object()
                                   ? entry->as_object().if_contains("opaqueHostSessionRef")
                                   : nullptr;
  if (reference == nullptr || !reference->is_string()) return unavailable();
  // Copied because the assignment to enabled below may add a member and move the object's storage,
  // leaving pointers into it stale.
  const std::string stored(reference->as_string());
  // Required before anything is closed, so a refusal here leaves session and settings as they
  // were.
  const bj::value* digest = at(*entry, "/catalog/catalogDigest");
  if (digest == nullptr || !digest->is_string()) return mismatch();
  const std::string catalog_digest(digest->as_string());
  state.registry->close_foreign_host_session(stored);
  state.active_reference.reset();
  state.active_plugin_id.reset();
  state.active_catalog.reset();
  // Reference and catalog stay in the entry, but restore insists on enabled being true, so
  // bringing the host back takes a new connect.
  entry->as_object()["enabled"] = false;
  if (!fh::store_codex_settings(*state.configuration, *doc)) return unavailable();
  return result("disconnected", stored, catalog_digest);
}

Status register_foreign_host_session_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  using invoke::state_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "foreign_host_session_connect", "foreign_host_session_connect",
      [](ForeignHostSessionRuntimeStateV1& state, ForeignHostSessionConnectInputV1 input) {
        return connect_foreign_host_session(state, input);
      },
      state_arg<ForeignHostSessionRuntimeStateV1>(),
      json_arg<ForeignHostSessionConnectInputV1>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "foreign_host_session_restore", "foreign_host_session_restore",
      [](ForeignHostSessionRuntimeStateV1& state, ForeignHostSessionConnectInputV1 input) {
        return restore_foreign_host_session(state, input);
      },
      state_arg<ForeignHostSessionRuntimeStateV1>(),
      json_arg<ForeignHostSessionConnectInputV1>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "foreign_host_session_disconnect", "foreign_host_session_disconnect",
      [](ForeignHostSessionRuntimeStateV1& state) {
        return disconnect_foreign_host_session(state);
      },
      state_arg<ForeignHostSessionRuntimeStateV1>()));
  // The command stays registered but fails on each call with a fixed text; passing that text as an
  // argument keeps braces in it from being read as format fields.
  NUVRA_TRY(invoke::add_sync_command(table, "adapter_status",
                                     []() -> Status { return fail("{}", kAdapterStatusRetired); }));
  return ok();
}

invoke::CommandFamily foreign_host_session_command_family() {
  return invoke::CommandFamily{.name = "foreign_host_sessions",
                               .register_commands = register_foreign_host_session_commands,
                               .states = {invoke::declare_state<ForeignHostSessionRuntimeStateV1>(
                                   "ForeignHostSessionRuntimeStateV1")}};
}

}  // namespace nuvra::commands::foreign_host_sessions
