// The shell's asset protocol: which local files the web interface may load, and the answer
// to one request (403 outside the scope, 404 for a missing file, the file otherwise).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/context/path_scope.h"
#include "utils/error.h"

namespace nuvra::context {

class AssetScope {
 public:
  AssetScope(const std::vector<std::string>& globs, const BaseDirectories& dirs)
      : matcher_(PathScope{.allow = globs, .deny = {}}, dirs) {}

  // "asset protocol not configured to allow the path: <path>" unless the normalized path
  // matches one of the globs.
  Status check(std::string_view path) const;

 private:
  ScopeMatcher matcher_;
};

struct AssetFileResponse {
  int status = 200;
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads the file at `path` when the scope allows it; every answer names `origin` (the
// requesting window's) in Access-Control-Allow-Origin. A refusal is logged.
AssetFileResponse serve_asset_file(const AssetScope& scope, std::string_view path,
                                   std::string_view origin);

}  // namespace nuvra::context
