// The official template pack registry as the download server publishes it, the copy of it kept
// under <data dir>/template-packs/registry with its cache record, and the conditional refresh
// that replaces them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::commands::template_packs {

struct OpcTemplatePackLocaleRelease {
  std::string locale;
  std::string label;
  std::string version;
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> published_at;
  std::optional<std::string> min_app_version;
  friend bool operator==(const OpcTemplatePackLocaleRelease&,
                         const OpcTemplatePackLocaleRelease&) = default;
};
NUVRA_RECORD(OpcTemplatePackLocaleRelease, "OpcTemplatePackLocaleRelease",
             field("locale", &T::locale), field("label", &T::label),
             field("version", &T::version), field("url", &T::url), field("sha256", &T::sha256),
             field("sizeBytes", &T::size_bytes), field("publishedAt", &T::published_at),
             field("minAppVersion", &T::min_app_version))

struct OpcTemplatePackRegistryEntry {
  std::string id;
  std::string title;
  std::string summary;
  std::string default_locale;
  std::optional<std::string> icon;
  std::vector<std::string> categories;
  std::vector<OpcTemplatePackLocaleRelease> locales;
  friend bool operator==(const OpcTemplatePackRegistryEntry&,
                         const OpcTemplatePackRegistryEntry&) = default;
};
NUVRA_RECORD(OpcTemplatePackRegistryEntry, "OpcTemplatePackRegistryEntry", field("id", &T::id),
             field("title", &T::title), field("summary", &T::summary),
             field("defaultLocale", &T::default_locale), field("icon", &T::icon),
             field("categories", &T::categories), field("locales", &T::locales))

struct OpcTemplatePackRegistry {
  std::uint32_t version = 0;
  std::string generated_at;
  std::string registry_version;
  std::optional<std::string> source;
  std::vector<OpcTemplatePackRegistryEntry> packs;
  friend bool operator==(const OpcTemplatePackRegistry&, const OpcTemplatePackRegistry&) = default;
};
NUVRA_RECORD(OpcTemplatePackRegistry, "OpcTemplatePackRegistry", field("version", &T::version),
             field("generatedAt", &T::generated_at),
             field("registryVersion", &T::registry_version), field("source", &T::source),
             field("packs", &T::packs))

struct OpcTemplatePackRegistryCacheMeta {
  std::string source_url;
  std::string fetched_at;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> registry_version;
  friend bool operator==(const OpcTemplatePackRegistryCacheMeta&,
                         const OpcTemplatePackRegistryCacheMeta&) = default;
};
NUVRA_RECORD(OpcTemplatePackRegistryCacheMeta, "OpcTemplatePackRegistryCacheMeta",
             field("sourceUrl", &T::source_url), field("fetchedAt", &T::fetched_at),
             field("etag", &T::etag), field("lastModified", &T::last_modified),
             field("registryVersion", &T::registry_version))

struct OpcTemplatePackRegistryView {
  std::optional<OpcTemplatePackRegistry> registry;
  std::optional<OpcTemplatePackRegistryCacheMeta> cache_meta;
  bool stale = true;
  friend bool operator==(const OpcTemplatePackRegistryView&,
                         const OpcTemplatePackRegistryView&) = default;
};
NUVRA_RECORD(OpcTemplatePackRegistryView, "OpcTemplatePackRegistryView",
             field("registry", &T::registry), field("cacheMeta", &T::cache_meta),
             field("stale", &T::stale))

// Where the cached registry came from: its cache record's address, else the published one.
struct OpcTemplatePackRegistrySource {
  std::string url;
  std::optional<std::string> fetched_at;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  friend bool operator==(const OpcTemplatePackRegistrySource&,
                         const OpcTemplatePackRegistrySource&) = default;
};
NUVRA_RECORD(OpcTemplatePackRegistrySource, "OpcTemplatePackRegistrySource",
             field("url", &T::url), field("fetchedAt", &T::fetched_at), field("etag", &T::etag),
             field("lastModified", &T::last_modified))

// The record stored as JSON at `path`; none when there is no file. "读取 {path} 失败: {error}"
// and "解析 {path} 失败: {error}" otherwise. Defined for the registry, its cache record and the
// current-version pointer.
template <class T>
Result<std::optional<T>> read_json_file_optional(const std::filesystem::path& path);

// The published registry address; NUVRA_ENDPOINT_TEMPLATE_PACK_REGISTRY, when set and not
// blank, stands in for it (tests reach a loopback server).
std::string template_pack_registry_url();

// <data dir>/template-packs/registry, and its info.json and info.meta.json.
std::filesystem::path template_pack_registry_dir();
std::filesystem::path template_pack_registry_file();
std::filesystem::path template_pack_registry_meta_file();

// Fresh while the record exists, its fetchedAt parses and at most 86,399 whole seconds passed
// since (a time ahead counts as fresh).
bool template_pack_registry_is_stale(const std::optional<OpcTemplatePackRegistryCacheMeta>& meta,
                                     Timestamp now);

// Both cache files as stored; a file that cannot be read or parsed fails the view.
Result<OpcTemplatePackRegistryView> load_template_pack_registry_view();

// `opc_template_pack_registry_source_get`: the cache read as the view reads it.
Result<OpcTemplatePackRegistrySource> load_template_pack_registry_source();

// The first pack of the registry with exactly this id; "官方模板包不存在: {id}" otherwise.
Result<const OpcTemplatePackRegistryEntry*> find_template_pack_registry_entry(
    const OpcTemplatePackRegistry& registry, std::string_view pack_id);
// The first release whose normalised locale is the requested one; "未找到模板包语言版本: {entry
// id} / {locale as given}" otherwise.
Result<const OpcTemplatePackLocaleRelease*> find_template_pack_locale_release(
    const OpcTemplatePackRegistryEntry& entry, std::string_view locale);
// That release's version; none without a registry, a pack of that id or a release of the locale.
std::optional<std::string> template_pack_latest_version(
    const std::optional<OpcTemplatePackRegistry>& registry, std::string_view pack_id,
    std::string_view locale);

// The conditional GET of the registry (If-None-Match, If-Modified-Since from the cache record):
// a 304 only moves the record's fetchedAt on, a 2xx answer that parses replaces the registry and
// then its record. Writes only the cache, so read-only mode does not refuse it.
Result<OpcTemplatePackRegistryView> refresh_template_pack_registry();

// `opc_template_pack_registry_get`, `opc_template_pack_registry_source_get` and
// `opc_template_pack_registry_refresh`.
Status register_template_pack_registry_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::template_packs
