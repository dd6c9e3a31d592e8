// Assembly of the application context from its constants.
#include "main/context/application_context.h"

#include <array>
#include <utility>

namespace nuvra::context {
namespace {

// A rounded tile in the product colour on a clear background.
constexpr std::array<std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4> make_icon() {
  std::array<std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4> pixels{};
  for (std::size_t y = 0; y < kDefaultIconSide; ++y) {
    for (std::size_t x = 0; x < kDefaultIconSide; ++x) {
      const std::size_t dx = x < 3 ? 3 - x : (x > 12 ? x - 12 : 0);
      const std::size_t dy = y < 3 ? 3 - y : (y > 12 ? y - 12 : 0);
      const bool inside = dx * dx + dy * dy <= 9;
      const std::size_t at = (y * kDefaultIconSide + x) * 4;
      pixels[at] = 0x4f;
      pixels[at + 1] = 0x46;
      pixels[at + 2] = 0xe5;
      pixels[at + 3] = inside ? 0xff : 0x00;
    }
  }
  return pixels;
}

constexpr std::array<std::uint8_t, kDefaultIconSide* kDefaultIconSide* 4> kDefaultIcon =
    make_icon();

constexpr std::array<GlobalScript, 10> kGlobalScripts = {{
    {"core", ""},
    {"autostart", ""},
    {"deepLink", ""},
    {"dialog", ""},
    {"fs", ""},
    {"globalShortcut", ""},
    {"notification", ""},
    {"process", ""},
    {"shell", ""},
    {"updater", ""},
}};

// The entry's failure text for a constant that does not parse.
Error unwrap_failure(const Error& cause) {
  return Error("called `Result::unwrap()` on an `Err` value: " + cause.text());
}

}  // namespace

assets::PolicyConfig ApplicationContext::policy_config() const {
  return {.policy = config.app.security.csp,
          .frozen_directives = config.app.security.frozen_directives};
}

assets::AssetResolver ApplicationContext::asset_resolver(assets::NonceSource nonces) const {
  return assets::AssetResolver(assets, policy_config(), std::move(nonces));
}

AssetScope ApplicationContext::asset_scope(const BaseDirectories& dirs) const {
  const AssetProtocolConfig& protocol = config.app.security.asset_protocol;
  return AssetScope(protocol.enable ? protocol.scope : std::vector<std::string>{}, dirs);
}

Result<ApplicationContext> build_application_context(assets::AssetProvider provider,
                                                     const ContextSettings& settings) {
  auto version = parse_semantic_version(kVersionText);
  if (!version) return fail(unwrap_failure(version.error()));
  if (Status url = check_url(kDevServerUrl); !url) return fail(unwrap_failure(url.error()));

  ApplicationContext context{
      .config = application_config(settings),
      .assets = provider,
      .default_window_icon = kDefaultIcon,
      .package_info = {.name = std::string(kProductName),
                       .version = std::move(*version),
                       .authors = "Nuvra Team",
                       .description = "Nuvra AI WORK OS",
                       .crate_name = "nuvra"},
      .pattern = Pattern::kPlain,
      .grants = &application_grants(),
      .catalogue = &permission_catalogue(),
      .global_scripts = kGlobalScripts,
  };
  return context;
}

}  // namespace nuvra::context
