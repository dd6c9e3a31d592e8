#include "aux_bins/tavrel/file_transfer_routes.h"

#include <algorithm>

#include <boost/json.hpp>

#include "aux_bins/tavrel/browser_live_artifacts.h"
#include "aux_bins/tavrel/extension_routes.h"
#include "domain/browser_extension/file_transfers.h"
#include "utils/json_reader.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace bx = domain::browser_extension;

std::optional<std::string> text_of(const bj::object* o, std::string_view key) {
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The first key when present (a wrong type then counts as absent), else the fallback.
const bj::value* first_present(const bj::object* o, std::string_view key,
                               std::string_view fallback) {
  if (o == nullptr) return nullptr;
  if (const bj::value* v = o->if_contains(key)) return v;
  return o->if_contains(fallback);
}

std::optional<std::uint64_t> non_negative(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

}  // namespace

std::string list_extension_file_transfers(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  auto transfers = bx::browser_file_transfers(bx::load_extension_bridge_state());
  std::ranges::stable_sort(
      transfers, [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  bj::array items;
  for (const auto& t : transfers) items.push_back(to_json_value(t));
  return json_response(200, bj::object{{"items", std::move(items)}, {"ok", true}}, cors);
}

std::string report_extension_file_transfer(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  auto parsed = json::parse(request.body);
  if (!parsed) {
    return json_error_response(400, "bad_request", "invalid json: " + parsed.error().text(), cors);
  }
  const bj::object* o = parsed->if_object();
  const bx::ExtensionBridgeState state = bx::load_extension_bridge_state();
  bx::BrowserFileTransfer t;
  t.file_transfer_id = text_of(o, "fileTransferId").value_or("");
  t.direction = text_of(o, "direction").value_or("download");
  t.provider_session_id = state.session_id;
  t.browser_download_id = non_negative(first_present(o, "browserDownloadId", "downloadId"));
  t.url = text_of(o, "url");
  if (const bj::value* name = first_present(o, "filename", "fileName"); name && name->is_string()) {
    t.filename = std::string(name->as_string());
  }
  t.mime_type = text_of(o, "mimeType");
  t.artifact_id = text_of(o, "artifactId");
  t.status = text_of(o, "status").value_or("pending");
  t.policy_decision = text_of(o, "policyDecision").value_or("explicit_user_request");
  t.created_at = text_of(o, "createdAt").value_or("");
  t.updated_at = text_of(o, "updatedAt").value_or("");
  t.completed_at = text_of(o, "completedAt");
  if (o != nullptr) {
    if (const bj::value* m = o->if_contains("metadata")) t.metadata_json = *m;
  }
  bx::apply_download_policy(state, t);
  auto stored = bx::record_browser_file_transfer(std::move(t));
  if (!stored) {
    return json_error_response(500, "file_transfer_record_failed", stored.error().text(), cors);
  }
  const bx::BrowserFileTransfer projected = project_transfer_live_artifact(std::move(*stored));
  const bool has_artifact = projected.artifact_id.has_value();
  return json_response(200,
                       bj::object{{"artifactProjectionStatus",
                                   has_artifact ? "live_artifact_stored" : "sidecar_only"},
                                  {"fileTransfer", to_json_value(projected)},
                                  {"ok", true}},
                       cors);
}

}  // namespace nuvra::tavrel
