/*
 * Keeps a local copy of the published template pack registry and answers lookups in it. A refresh
 * sends the stored validators to the server and either confirms the copy on a 304 or replaces it
 * with the parsed answer. The copy is two files, info.json with the registry and info.meta.json
 * with its origin, time and validators, and the refresh writes them in that order. The views read
 * both files anew on each call, so nothing is held in memory between commands. The lookups work on
 * a registry the caller already has and touch no file.
 */
#include "commands/template_packs/template_pack_registry.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "commands/template_packs/template_pack_pointer.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "domain/nuvra_link/readiness_words.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/http_client/http_client.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::template_packs {

namespace fs = std::filesystem;
namespace http = utils::http_client;
namespace oauth = domain::connectors::oauth;

namespace {

constexpr std::string_view kPublishedRegistryUrl =
    "https://download.nuvra.cn/desktop/template/info.json";

template <class T>
Status write_json_file_pretty(const fs::path& path, const T& record) {
  return write_template_pack_file(path, to_json_text(record, json::Style::kPretty));
}

// A validator is sent back only as the server gave it: visible ASCII and tabs.
std::optional<std::string> header_text(const http::HttpReply& reply, std::string_view name) {
  std::optional<std::string_view> value = reply.header(name);
  if (!value) return std::nullopt;
  // One byte outside the range drops the whole value, and the next refresh then goes out without
  // that condition.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

}  // namespace

template <class T>
Result<std::optional<T>> read_json_file_optional(const fs::path& path) {
  return domain::nuvra_link::read_optional_json_file<T>(path);
}

// The template's body is visible only in this source file, so other files can link just the types
// instantiated here. A further record type needs its own line.
template Result<std::optional<OpcTemplatePackRegistry>> read_json_file_optional(
    const fs::path& path);
template Result<std::optional<OpcTemplatePackRegistryCacheMeta>> read_json_file_optional(
    const fs::path& path);
template Result<std::optional<OpcTemplatePackCurrentPointer>> read_json_file_optional(
    const fs::path& path);

std::string template_pack_registry_url() {
  // The variable is read on every call. One that is empty or only spaces counts as unset, and
  // spaces around an address are cut off.
  if (const char* set = std::getenv("NUVRA_ENDPOINT_TEMPLATE_PACK_REGISTRY");
      set != nullptr && !is_blank(set)) {
    return std::string(trim(set));
  }
  return std::string(kPublishedRegistryUrl);
}

fs::path template_pack_registry_dir() {
  return storage_plane::data_dir() / "template-packs" / "registry";
}
fs::path template_pack_registry_file() { return template_pack_registry_dir() / "info.json"; }
fs::path template_pack_registry_meta_file() {
  return template_pack_registry_dir() / "info.meta.json";
}

bool template_pack_registry_is_stale(const std::optional<OpcTemplatePackRegistryCacheMeta>& meta,
                                     Timestamp now) {
  if (!meta) return true;
  auto fetched = parse_rfc3339(meta->fetched_at);
  if (!fetched) return true;
  // The cast drops fractions of a second: an age of 86,399.9 s becomes 86,399 and is still fresh,
  // while 86,400 s, one full day, is stale.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *fetched).count();
  return age > 86399;
}

Result<OpcTemplatePackRegistryView> load_template_pack_registry_view() {
  OpcTemplatePackRegistryView view;
  NUVRA_TRY_ASSIGN(view.registry,
                   read_json_file_optional<OpcTemplatePackRegistry>(template_pack_registry_file()));
  NUVRA_TRY_ASSIGN(view.cache_meta, read_json_file_optional<OpcTemplatePackRegistryCacheMeta>(
                                        template_pack_registry_meta_file()));
  // Staleness rests on the cache record alone. A registry without its record is stale, and a
  // recent record counts as fresh even when info.json is absent.
  view.stale = template_pack_registry_is_stale(view.cache_meta, now());
  return view;
}

Result<OpcTemplatePackRegistrySource> load_template_pack_registry_source() {
  // Goes through the whole view although only the cache record is used, so an info.json that does
  // not parse fails this call too.
  NUVRA_TRY_LET(OpcTemplatePackRegistryView view, load_template_pack_registry_view());
  OpcTemplatePackRegistrySource source;
  if (!view.cache_meta) {
    source.url = template_pack_registry_url();
    return source;
  }
  // This is the address used by the refresh that wrote the record, which may differ from what
  // template_pack_registry_url() gives now.
  source.url = view.cache_meta->source_url;
  source.fetched_at = view.cache_meta->fetched_at;
  source.etag = view.cache_meta->etag;
  source.last_modified = view.cache_meta->last_modified;
  return source;
}

// The result points into `registry`, so the registry must outlive it and its packs must not change
// meanwhile. IDs are compared byte for byte, unlike locales.
Result<const OpcTemplatePackRegistryEntry*> find_template_pack_registry_entry(
    const OpcTemplatePackRegistry& registry, std::string_view pack_id) {
  for (const auto& entry : registry.packs) {
    if (entry.id == pack_id) return &entry;
  }
  return fail(fmt::format("官方模板包不存在: {}", pack_id));
}

Result<const OpcTemplatePackLocaleRelease*> find_template_pack_locale_release(
    const OpcTemplatePackRegistryEntry& entry, std::string_view locale) {
  // Both sides are normalised, so a request for "zh_CN" finds a release listed as "zh-CN". The
  // pointer returned lives only as long as `entry` does.
  const std::string wanted = normalize_template_pack_locale(locale);
  for (const auto& release : entry.locales) {
    if (normalize_template_pack_locale(release.locale) == wanted) return &release;
  }
  return fail(fmt::format("未找到模板包语言版本: {} / {}", entry.id, locale));
}

// Turns each lookup error into none, for callers to whom an unlisted pack is no failure. The
// version is returned as a copy and does not depend on the registry's lifetime.
std::optional<std::string> template_pack_latest_version(
    const std::optional<OpcTemplatePackRegistry>& registry, std::string_view pack_id,
    std::string_view locale) {
  if (!registry) return std::nullopt;
  auto entry = find_template_pack_registry_entry(*registry, pack_id);
  if (!entry) return std::nullopt;
  auto release = find_template_pack_locale_release(**entry, locale);
  if (!release) return std::nullopt;
  return (*release)->version;
}

namespace {

// The view of what was just written, as a later read of the two files gives it.
OpcTemplatePackRegistryView registry_view(OpcTemplatePackRegistry registry,
                                          OpcTemplatePackRegistryCacheMeta meta) {
  OpcTemplatePackRegistryView view;
  view.registry = std::move(registry);
  view.cache_meta = std::move(meta);
  view.stale = template_pack_registry_is_stale(view.cache_meta, now());
  return view;
}

}  // namespace

// Each failure returns before the cache files are touched, except a failed write itself. The order
// of the checks on the reply matters: no status at all, then 304, then other statuses outside 2xx,
// then a body that broke off.
Result<OpcTemplatePackRegistryView> refresh_template_pack_registry() {
  const fs::path folder = template_pack_registry_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("创建模板包 registry 目录失败({}): {}", folder.string(), ec.message()));
  // Read before the request because it supplies the validators. A cache record that exists but
  // does not parse ends the refresh here.
  NUVRA_TRY_LET(std::optional<OpcTemplatePackRegistryCacheMeta> previous,
                read_json_file_optional<OpcTemplatePackRegistryCacheMeta>(
                    template_pack_registry_meta_file()));

  auto client = oauth::OAuthHttpClient::build(oauth::kMarketClientTexts);
  if (!client) return fail(client.error());
  const std::string url = template_pack_registry_url();
  http::HttpRequest request = client->request("GET", url);
  request.user_agent = std::string(oauth::kUserAgent);
  request.connect_timeout = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(20);
  if (previous) {
    if (previous->etag && !is_blank(*previous->etag)) {
      request.headers.emplace_back("If-None-Match", *previous->etag);
    }
    if (previous->last_modified && !is_blank(*previous->last_modified)) {
      request.headers.emplace_back("If-Modified-Since", *previous->last_modified);
    }
  }
  http::HttpReply reply = http::fetch(request);
  // Status 0 with a failure means that no answer arrived. A failure after a status was received is
  // handled further down, so that an HTTP error is reported by its status.
  if (reply.failure && reply.status == 0) {
    return fail(fmt::format("刷新官方模板 registry 失败: {}", reply.failure->message));
  }

  OpcTemplatePackRegistryCacheMeta meta;
  meta.source_url = url;
  if (reply.status == 304) {
    // A 304 has no body, so the registry to return must come from info.json.
    NUVRA_TRY_LET(std::optional<OpcTemplatePackRegistry> cached,
                  read_json_file_optional<OpcTemplatePackRegistry>(template_pack_registry_file()));
    if (!cached) return fail("registry 返回 304，但本地没有可用缓存");
    meta.fetched_at = now_rfc3339();
    // The record is built from scratch, so the validators have to be carried over, or the next
    // refresh would be unconditional.
    if (previous) {
      meta.etag = previous->etag;
      meta.last_modified = previous->last_modified;
    }
    meta.registry_version = cached->registry_version;
    NUVRA_TRY(write_json_file_pretty(template_pack_registry_meta_file(), meta));
    return registry_view(std::move(*cached), std::move(meta));
  }
  // 304 has already returned above, so any other redirect status that reaches this point is an
  // error.
  if (reply.status < 200 || reply.status > 299) {
    return fail(fmt::format("刷新官方模板 registry 失败: HTTP {}",
                            http::http_status_text(reply.status)));
  }
  if (reply.failure) {
    return fail(fmt::format("读取 registry 响应内容失败: {}", reply.failure->message));
  }
  // Parsing comes before both writes, so an answer that does not parse leaves the old copy and its
  // record in place.
  auto registry = from_json_text<OpcTemplatePackRegistry>(reply.body);
  if (!registry) {
    return fail(fmt::format("解析官方模板 registry 失败: {}", registry.error().text()));
  }
  meta.etag = header_text(reply, "etag");
  meta.last_modified = header_text(reply, "last-modified");
  meta.registry_version = registry->registry_version;
  // The registry goes first. If the record were written first and this write then failed, the new
  // validators would stand beside the old registry, and a later 304 would confirm the wrong copy.
  // What is stored is the parsed record written out again, not the server's bytes.
  NUVRA_TRY(write_json_file_pretty(template_pack_registry_file(), *registry));
  meta.fetched_at = now_rfc3339();
  NUVRA_TRY(write_json_file_pretty(template_pack_registry_meta_file(), meta));
  return registry_view(std::move(*registry), std::move(meta));
}

// The first registration that fails ends the function with its error, and the commands after it
// are not added.
Status register_template_pack_registry_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "opc_template_pack_registry_get",
                                         "opc_template_pack_registry_get",
                                         [] { return load_template_pack_registry_view(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "opc_template_pack_registry_source_get",
                                         "opc_template_pack_registry_source_get",
                                         [] { return load_template_pack_registry_source(); }));
  return invoke::add_blocking_command(table, "opc_template_pack_registry_refresh",
                                      "opc_template_pack_registry_refresh",
                                      [] { return refresh_template_pack_registry(); });
}

}  // namespace nuvra::commands::template_packs
