/*
 * Turns the provider-auth service's structs into JSON for the command line, one fixed sequence of
 * writer calls for each record. Small helpers write a key together with its value, and the two
 * public functions string them together between begin and end calls. The sequence of calls is the
 * key order of the output, so moving a line changes what callers read. All output goes to the
 * caller's writer, which also decides between compact and indented form.
 */
#include "aux_bins/cli/provider_auth_records.h"

#include "commands/provider_auth/provider_auth_service.h"
#include "utils/json_writer.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace pa = commands::provider_auth;

// A present but empty string is written as "", so a reader can tell it from an absent one.
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void text(json::Writer& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.string(v);
}

void flag(json::Writer& w, std::string_view key, bool v) {
  w.key(key);
  w.boolean(v);
}

void count(json::Writer& w, std::string_view key, std::uint64_t v) {
  w.key(key);
  w.uint64(v);
}

}  // namespace

// Writes one whole object, so it can stand alone as the output or follow a key inside a larger
// record.
void write_provider_projection_result(const pa::ProviderProjectionSyncResult& r, json::Writer& w) {
  w.begin_object();
  text(w, "providerId", r.provider_id);
  flag(w, "changed", r.changed);
  text(w, "action", r.action);
  count(w, "generation", r.generation);
  count(w, "projectedModelCount", r.projected_model_count);
  optional_text(w, "projectedAt", r.projected_at);
  text(w, "message", r.message);
  w.end_object();
}

void write_provider_auth_overview(const pa::ProviderAuthOverview& overview, json::Writer& w) {
  w.begin_object();
  w.key("providers");
  w.begin_array();
  for (const auto& p : overview.providers) {
    w.begin_object();
    text(w, "providerId", p.provider_id);
    text(w, "displayName", p.display_name);
    text(w, "authKind", p.auth_kind);
    text(w, "authMode", p.auth_mode);
    text(w, "lifecycleState", p.lifecycle_state);
    text(w, "outcome", p.outcome);
    flag(w, "supportsManualApiKey", p.supports_manual_api_key);
    optional_text(w, "defaultBaseUrl", p.default_base_url);
    optional_text(w, "effectiveBaseUrl", p.effective_base_url);
    optional_text(w, "docsUrl", p.docs_url);
    optional_text(w, "accountEmail", p.account_email);
    flag(w, "hasSecretRef", p.has_secret_ref);
    optional_text(w, "lastSyncedAt", p.last_synced_at);
    flag(w, "openclawProjected", p.openclaw_projected);
    count(w, "projectedModelCount", p.projected_model_count);
    count(w, "generation", p.generation);
    optional_text(w, "lastError", p.last_error);
    w.end_object();
  }
  w.end_array();
  w.key("pendingSessions");
  w.begin_array();
  for (const auto& s : overview.pending_sessions) {
    w.begin_object();
    text(w, "sessionId", s.session_id);
    text(w, "providerId", s.provider_id);
    count(w, "generation", s.generation);
    text(w, "startedAt", s.started_at);
    text(w, "expiresAt", s.expires_at);
    w.end_object();
  }
  w.end_array();
  // Written after both arrays are closed, so it belongs to the outer object.
  text(w, "generatedAt", overview.generated_at);
  w.end_object();
}

}  // namespace nuvra::aux_bins::cli
