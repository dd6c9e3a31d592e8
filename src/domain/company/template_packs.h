// Template pack sources: installed packs (their current version per locale) and built-in packs
// from the resources, merged with installed ones winning, and ordered by locale preference.
#pragma once

#include <cstdint>
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

// The description a pack carries of itself in "manifest.json" at its top; written back with
// only these keys.
struct OpcTemplatePackManifest {
  std::uint32_t schema_version = 0;
  std::string pack_id;
  std::string locale;
  std::string version;
  std::string title;
  std::optional<std::string> summary;
  std::string default_locale;
  std::string template_root;
  std::string template_format;
  std::optional<std::uint32_t> template_count;
  std::optional<std::string> readme_path;
  friend bool operator==(const OpcTemplatePackManifest&, const OpcTemplatePackManifest&) = default;
};
NUVRA_RECORD(OpcTemplatePackManifest, "OpcTemplatePackManifest",
             field("schemaVersion", &T::schema_version), field("packId", &T::pack_id),
             field("locale", &T::locale), field("version", &T::version), field("title", &T::title),
             field("summary", &T::summary), field("defaultLocale", &T::default_locale),
             field("templateRoot", &T::template_root), field("templateFormat", &T::template_format),
             field("templateCount", &T::template_count), field("readmePath", &T::readme_path))

// <data dir>/template-packs/packs
std::filesystem::path template_pack_install_root();

struct TemplatePackSource {
  std::string pack_id;
  std::string locale;
  std::string default_locale;
  std::string version_label;
  std::filesystem::path template_root;
  friend bool operator==(const TemplatePackSource&, const TemplatePackSource&) = default;
};

// Ascending by (pack id, normalised locale); the first read or parse failure ends the listing.
Result<std::vector<TemplatePackSource>> list_template_pack_sources();
Result<std::filesystem::path> resolve_template_root(const std::filesystem::path& version_dir,
                                                    std::string_view template_root);
// Trimmed, "_" turned into "-".
std::string normalize_template_locale(std::string_view locale);
// 0 exact ... 5 no relation (see the ordering).
int locale_match_score(const std::optional<std::string>& requested, std::string_view locale,
                       std::string_view default_locale);
// The requested locale, else LC_ALL, else LANG; stable by score, installed before bundled,
// then locale.
// By the locale match rank against the preferred locale and the entry's default locale, then
// sources not labelled "bundled..." before bundled ones, then by locale text.
std::strong_ordering template_locale_order(const TemplatePackSource& a,
                                           const TemplatePackSource& b,
                                           const std::optional<std::string>& preferred);
std::vector<TemplatePackSource> order_sources_by_locale(
    std::vector<TemplatePackSource> sources, const std::optional<std::string>& requested);

}  // namespace nuvra::domain::company
