// Origin normalising and the extension origin checks.
#include "aux_bins/tavrel/extension_origins.h"

#include "utils/text.h"

namespace nuvra::tavrel {

std::string normalize_origin(std::string_view origin) {
  std::string_view text = trim(origin);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string_view> is_known_extension_origin(std::string_view raw_origin) {
  constexpr std::string_view kScheme = "chrome-extension://";
  if (!raw_origin.starts_with(kScheme)) return std::nullopt;
  std::string_view id = raw_origin.substr(kScheme.size());
  for (std::string_view known : kKnownExtensionIds) {
    if (id == known) return known;
  }
  return std::nullopt;
}

bool is_extension_origin(std::string_view raw_origin) {
  std::string normalized = normalize_origin(raw_origin);
  return normalized.starts_with("chrome-extension://") ||
         normalized.starts_with("moz-extension://");
}

}  // namespace nuvra::tavrel
