// The shell's resolver for requests on its application origin: path to key, the fallbacks to
// the entry page, the per-response policy with fresh nonces, and the content type.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/assets/asset_provider.h"
#include "utils/error.h"

namespace nuvra::assets {

// The shell's own placeholders: pages write them where a nonce belongs (nonce="...") and each
// occurrence is replaced by a fresh nonce per response.
inline constexpr std::string_view kScriptNoncePlaceholder = "__NUVRA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__NUVRA_STYLE_NONCE__";

// The page the fallbacks end at.
inline constexpr std::string_view kEntryPage = "index.html";

// A fresh 64-bit number for a nonce.
using NonceSource = std::function<Result<std::uint64_t>()>;

// The system's cryptographic random source.
Result<std::uint64_t> random_nonce();

// The configured content security policy and the directives it forbids the shell to rewrite.
// An empty policy means none: pages go out untouched and without a policy header.
struct PolicyConfig {
  std::string policy;
  std::vector<std::string> frozen_directives;
};

struct AssetResponse {
  // The key that was served, after any fallback.
  std::string key;
  std::vector<std::uint8_t> body;
  std::string mime_type;
  // The Content-Security-Policy header value; set for pages only.
  std::optional<std::string> policy;
};

// Steps 1 to 3 of a request: one trailing "/" dropped, percent-decoded (invalid UTF-8 becomes
// U+FFFD), empty to the entry page, else one leading "/" dropped.
std::string request_asset_path(std::string_view request_path);

// "/" + the path's components joined by "/"; "/" and "\" both separate, empty components
// vanish, and "." and ".." stay as they are, so such a key matches no stored file.
std::string asset_key(std::string_view path);

// The content type from the path's extension, else from the content's leading bytes.
std::string mime_type_for(std::string_view path, std::span<const std::uint8_t> content);

// The policy with the nonce and hash sources added to the script and style directives.
std::string rewrite_policy(const PolicyConfig& config, std::span<const std::uint64_t> script_nonces,
                           std::span<const std::uint64_t> style_nonces, const PageHashes& hashes);

class AssetResolver {
 public:
  AssetResolver(AssetProvider provider, PolicyConfig config, NonceSource nonces = random_nonce);

  // The file for a request path, falling back to "<path>.html", "<path>/index.html" and the
  // entry page; "asset not found: <path>" when even the entry page is missing.
  Result<AssetResponse> resolve(std::string_view request_path) const;

 private:
  AssetProvider provider_;
  PolicyConfig config_;
  NonceSource nonces_;
};

}  // namespace nuvra::assets
