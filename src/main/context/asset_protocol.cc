// Asset protocol scope check and file answer.
#include "main/context/asset_protocol.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "invoke/asset_scope_grants.h"
#include "main/assets/asset_resolver.h"
#include "utils/logging.h"

namespace nuvra::context {
namespace {

constexpr std::string_view kLogTarget = "nuvra::main::context";

}  // namespace

Status AssetScope::check(std::string_view path) const {
  auto normalized = normalize_requested_path(path);
  // A file granted one by one at run time (a chat preview) is served as well.
  if (normalized && invoke::asset_file_granted(*normalized)) return ok();
  if (!normalized || !matcher_.allows(*normalized)) {
    return fail("asset protocol not configured to allow the path: {}", path);
  }
  return ok();
}

AssetFileResponse serve_asset_file(const AssetScope& scope, std::string_view path,
                                   std::string_view origin) {
  AssetFileResponse out;
  out.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (Status allowed = scope.check(path); !allowed) {
    NUVRA_LOG_ERROR(kLogTarget, "{}", allowed.error());
    out.status = 403;
    return out;
  }
  // The scope was matched on the resolved path; read that same file.
  const std::filesystem::path file = *normalize_requested_path(path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    out.status = 404;
    return out;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    out.status = 404;
    return out;
  }
  out.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    out.body.clear();
    out.status = 500;
    return out;
  }
  out.headers.emplace_back("Content-Type", assets::mime_type_for(file.string(), out.body));
  return out;
}

}  // namespace nuvra::context
