// The application context the shell starts with: the configuration, the embedded assets,
// the default window icon, package information, the grant table and permission catalogue,
// and the global script list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "main/assets/asset_provider.h"
#include "main/assets/asset_resolver.h"
#include "main/context/application_config.h"
#include "main/context/asset_protocol.h"
#include "main/context/grants.h"
#include "main/context/permission_catalogue.h"
#include "utils/error.h"

namespace nuvra::context {

inline constexpr std::size_t kDefaultIconSide = 16;

// Plain: no isolation frame between the web interface and the program.
enum class Pattern { kPlain };

// One script the shell injects into every page. The scripts are the shell's own client code;
// the context fixes which namespace each adds and in which order.
struct GlobalScript {
  std::string_view adds;
  std::string_view source;
};

struct ApplicationContext {
  AppConfig config;
  assets::AssetProvider assets;
  // 16 by 16 RGBA pixels in static data.
  std::span<const std::uint8_t> default_window_icon;
  PackageInfo package_info;
  Pattern pattern = Pattern::kPlain;
  const GrantTable* grants = nullptr;
  const PermissionCatalogue* catalogue = nullptr;
  std::span<const GlobalScript> global_scripts;

  // The configured policy and the directives it keeps from rewriting, as the asset resolver
  // takes them.
  assets::PolicyConfig policy_config() const;
  // The shell's resolver for requests on its application origin.
  assets::AssetResolver asset_resolver(assets::NonceSource nonces = assets::random_nonce) const;
  // The asset protocol scope read against the given folders.
  AssetScope asset_scope(const BaseDirectories& dirs) const;
};

// Same result on every run: no input or output, no environment. Fails only when the version
// or the development server URL does not parse, with the text the entry reports.
Result<ApplicationContext> build_application_context(assets::AssetProvider provider,
                                                     const ContextSettings& settings = {});

}  // namespace nuvra::context
