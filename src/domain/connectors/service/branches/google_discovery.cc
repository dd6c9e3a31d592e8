// Google Drive discovery: one files.list page of what the signed-in account can reach, turned
// into resource handles of the Google connection.
#include <algorithm>

#include <boost/json.hpp>

#include "domain/connectors/service/branches/google_support.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;

std::uint32_t drive_discovery_page_size(std::optional<std::uint32_t> requested) {
  return std::clamp<std::uint32_t>(requested.value_or(25), 1, 100);
}

std::string drive_discovery_url(const catalog::ResourceDiscoveryRequest& request) {
  const std::vector<std::string>* kinds = request.domains_present ? &request.domains : nullptr;
  std::optional<std::string_view> search;
  if (request.query) search = *request.query;
  std::string url =
      google_apis_base_url() +
      "/drive/v3/files?pageSize=" + std::to_string(drive_discovery_page_size(request.page_size)) +
      "&fields=" +
      google_form_encode("nextPageToken,files(id,name,mimeType,size,modifiedTime,webViewLink)") +
      "&q=" + google_form_encode(catalog::build_drive_search_query(kinds, search));
  if (request.page_token) {
    std::string_view token = trim(*request.page_token);
    if (!token.empty()) url += "&pageToken=" + google_form_encode(token);
  }
  return url;
}

Result<std::vector<records::ResourceHandle>> discover_drive_files(
    const ConnectionActionEnv& env, const catalog::ResourceDiscoveryRequest& request) {
  NUVRA_TRY_LET(std::optional<std::string> token,
                ensure_google_access_token(env, std::string(kGoogleConnectionInstance)));
  if (!token) {
    return fail("Google OAuth 未连接或 access token 已过期，无法远程发现 Drive 文件。");
  }
  NUVRA_TRY_LET(bj::value reply, google_get_json(drive_discovery_url(request), *token));
  std::vector<records::ResourceHandle> out;
  const bj::object* o = reply.if_object();
  const bj::value* files = o ? o->if_contains("files") : nullptr;
  if (!files || !files->is_array()) return out;
  for (const bj::value& item : files->get_array()) {
    auto ref = catalog::drive_file_to_ref(item, "drive-list");
    if (!ref) continue;
    std::string_view kind = catalog::kDriveFileKind;
    if (ref->mime_type == "application/vnd.google-apps.spreadsheet") {
      kind = catalog::kGoogleSpreadsheetKind;
    } else if (ref->mime_type == "application/vnd.google-apps.document") {
      kind = catalog::kGoogleDocumentKind;
    }
    out.push_back(
        catalog::google_resource_handle(kGoogleConnectionInstance, *ref, kind, "discovered"));
  }
  return out;
}

}  // namespace nuvra::domain::connectors::service::branches
