#include "aux_bins/tavrel/frame_upload_routes.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "aux_bins/tavrel/extension_routes.h"
#include "aux_bins/tavrel/invocation_routes.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/capability_catalog.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace bx = domain::browser_extension;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kFrameCapabilities = {
    "browser.type", "browser.click", "browser.scroll", "browser.observe", "browser.submit_form"};

const bj::value* pointer(const bj::value& v, std::string_view path) {
  boost::system::error_code ec;
  const bj::value* found = v.find_pointer(path, ec);
  return ec ? nullptr : found;
}

bool is_true_at(const bj::value& v, std::string_view path) {
  const bj::value* found = pointer(v, path);
  return found != nullptr && found->is_bool() && found->as_bool();
}

// An absolute http(s) address with a host and no credentials, at most 2048 bytes.
bool is_frame_url(const bj::value& v) {
  if (!v.is_string() || v.as_string().size() > 2048) return false;
  auto parsed = boost::urls::parse_absolute_uri(std::string_view(v.as_string()));
  if (!parsed) return false;
  const std::string scheme = ascii_lowercase(parsed->scheme());
  return (scheme == "http" || scheme == "https") && !parsed->host().empty() &&
         parsed->user().empty() && !parsed->has_password();
}

std::string_view image_type(std::string_view extension) {
  const std::string lower = ascii_lowercase(extension);
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "webp") return "image/webp";
  return {};
}

}  // namespace

std::string preflight_extension_frames(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  if (request.body.size() > 32768) {
    return json_error_response(400, "bad_request", "Frame preflight exceeds its size limit", cors);
  }
  auto body = json::parse(request.body);
  if (!body) return json_error_response(400, "bad_request", "Invalid frame preflight", cors);
  const auto required = [&] {
    return json_error_response(403, "frame_invocation_required",
                               "Frame access requires the current acknowledged invocation", cors);
  };
  const bj::object* o = body->if_object();
  const bj::value* id = o ? o->if_contains("invocationId") : nullptr;
  if (id == nullptr || !id->is_string()) return required();
  auto invocation = bx::load_browser_extension_invocation(id->as_string());
  if (!invocation || invocation->status != "acked" ||
      invocation->target_instance_role.value_or("user_browser") != std::get<std::string>(role)) {
    return required();
  }
  const auto capability = bx::find_browser_capability(invocation->capability_id);
  if (!capability || std::ranges::find(kFrameCapabilities, invocation->capability_id) ==
                         kFrameCapabilities.end()) {
    return json_error_response(400, "bad_request", "Unsupported frame capability", cors);
  }
  const bj::value* urls = o->if_contains("urls");
  if (urls == nullptr || !urls->is_array() || urls->as_array().empty() ||
      urls->as_array().size() > 16) {
    return json_error_response(400, "bad_request", "Frame access requires bounded ancestor URLs",
                               cors);
  }
  const bj::array& chain = urls->as_array();
  if (invocation->url && !(chain[0].is_string() && chain[0].as_string() == *invocation->url)) {
    return json_error_response(400, "bad_request", "Frame access must retain the invocation target",
                               cors);
  }
  if (!invocation->url && chain[0].is_string()) {
    return json_error_response(400, "bad_request", "Frame access must retain the invocation target",
                               cors);
  }
  // The catalogue decides the category, not what the invocation file says of itself.
  const std::string category = is_true_at(invocation->request_json, "/input/externalEffect")
                                   ? std::string("external_effect")
                                   : capability->permission_category;
  const bx::ExtensionBridgeState state = bx::load_extension_bridge_state();
  for (const bj::value& entry : chain) {
    if (!is_frame_url(entry)) {
      return json_error_response(400, "bad_request", "Invalid frame URL", cors);
    }
    auto grant = bx::find_active_domain_grant(state, entry.as_string(), category);
    if (!grant || grant->organization_id != invocation->organization_id ||
        grant->role_id != invocation->role_id) {
      return json_error_response(
          403, "frame_authorization_required",
          "Embedded origin and ancestors require active grants in the invocation scope", cors);
    }
  }
  return json_response(200, bj::object{{"ok", true}}, cors);
}

std::string serve_invocation_upload_source(const HttpRequest& request, const Headers& cors) {
  auto role = check_extension_session(request, cors);
  if (auto* refusal = std::get_if<ExtensionRefusal>(&role)) return std::move(refusal->answer);
  auto id = invocation_id_from_path(request.path, "upload-source");
  auto invocation = id ? bx::load_browser_extension_invocation(*id) : std::nullopt;
  if (!invocation) return json_error_response(404, "not_found", "invocation not found", cors);
  const std::string denied = json_error_response(
      403, "upload_source_denied", "upload source is unavailable for this invocation", cors);
  const bx::BrowserExtensionInvocationRecord& inv = *invocation;
  if (inv.target_instance_role.value_or("user_browser") != std::get<std::string>(role) ||
      inv.capability_id != "browser.upload_file" ||
      (inv.status != "pending" && inv.status != "acked") ||
      inv.permission_category != "file_transfer" ||
      !is_true_at(inv.request_json, "/input/confirmed")) {
    return denied;
  }
  if (inv.url) {
    auto grant =
        bx::find_active_domain_grant(bx::load_extension_bridge_state(), *inv.url, "file_transfer");
    const std::optional<std::string> grant_id = grant ? std::optional(grant->id) : std::nullopt;
    if (grant_id != inv.permission_grant_id) return denied;
  } else if (inv.permission_grant_id) {
    return denied;
  }
  const bj::value* artifact = pointer(inv.request_json, "/input/artifactId");
  if (artifact == nullptr || !artifact->is_string() || artifact->as_string().empty()) {
    return denied;
  }
  const std::string artifact_id(artifact->as_string());
  auto db = storage::open_app_database();
  if (!db) return denied;
  auto job = domain::workflow_capabilities::latest_ready_media_job_for_artifact(*db, artifact_id);
  if (!job || !*job || (*job)->kind != "image" || (*job)->status != "ready") return denied;
  if (inv.flow_run_id && (*job)->run_id != inv.flow_run_id) return denied;
  const bj::value* absolute =
      (*job)->storage ? pointer(*(*job)->storage, "/absolutePath") : nullptr;
  if (absolute == nullptr || !absolute->is_string()) return denied;
  std::error_code ec;
  const fs::path folder =
      fs::canonical(storage_plane::data_dir() / "workspace" / ".nuvra" / "artifacts" / "media", ec);
  if (ec) return denied;
  const fs::path given(std::string(absolute->as_string()));
  const fs::path file = fs::canonical(given, ec);
  if (ec) return denied;
  const fs::path relative = file.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..") return denied;
  if (file.stem().string() != artifact_id) return denied;
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  const std::string_view type = image_type(extension);
  if (type.empty()) return denied;
  // The name the job stored must not be a link, whatever it points at.
  const auto status = fs::symlink_status(given, ec);
  if (ec || fs::is_symlink(status) || fs::is_directory(status)) return denied;
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0 || size > 20'971'520) return denied;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return denied;
  if (bytes.size() != size) return denied;
  Headers headers = cors;
  headers.emplace_back("Cache-Control", "no-store");
  headers.emplace_back("X-Nuvra-Upload-Filename", artifact_id + "." + extension);
  headers.emplace_back("Access-Control-Expose-Headers", "X-Nuvra-Upload-Filename");
  return http_response(200, type, bytes, headers);
}

}  // namespace nuvra::tavrel
