// Installed Codex and Claude Code plugin projections.
#include "domain/plugins/installed_projections.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

#include "platform/environment.h"
#include "platform/known_folders.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Turns the plugin installs that Codex and Claude Code keep on disk into projections for review,
// and resolves a single plugin key to its folder. Both list functions find the tool's home, read
// its registry, parse that into sorted entries and project each one by locating the folder,
// validating the package and picking an icon. The two load functions reuse the same parsers but
// stop at the first entry with the wanted key. A missing package folder is a warning on the listed
// plugin and an error when loading. Parsers for Claude's files append problems to a list owned by
// the caller, so one bad record does not lose the rest.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A failed read and an absent file both come back as none. Callers that must tell them apart use
// read_file_if_exists directly, where the outer test is the failure and the inner one the absence.
std::optional<std::string> read_text(const fs::path& p) {
  auto text = storage::read_file_if_exists(p);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// File names are plain bytes on some platforms. This one can end up as a plugin's version text, so
// a name that is not valid UTF-8 is given as none.
std::optional<std::string> utf8_name(const fs::path& p) {
  std::string name = p.filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

// `folder` relative to `home` with "/" separators and no leading "./"; none when outside.
std::optional<std::string> relative_under(const fs::path& home, const fs::path& folder) {
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists and accepts a tail that
  // does not. That is needed because a Claude install folder is passed here before anyone checks
  // that it is still there.
  const fs::path base = fs::weakly_canonical(home, ec);
  if (ec) return std::nullopt;
  const fs::path target = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path rel = target.lexically_relative(base);
  // The relative path is empty when the two have different roots, and begins with ".." when the
  // folder lies outside home. Home itself gives ".".
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::string text = rel.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.starts_with("./")) text.erase(0, 2);
  return text;
}

// Compares whole components, so "/p/assets-old/x" is not inside "/p/assets" although the text
// begins alike. Links and ".." are not resolved here; the caller passes resolved paths. A file
// equal to root is not inside, hence the last test.
bool inside(const fs::path& root, const fs::path& file) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == file.end() || *f != *r) return false;
  }
  return f != file.end();
}

// A value that is not an object, a missing key and a member that is not text all give none, so
// callers may pass any JSON value. An empty text counts as present.
std::optional<std::string> text_at(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const bj::value* m = v.get_object().if_contains(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// Blank text stays present as an empty string here, unlike in filled_text_at.
std::optional<std::string> trimmed_text_at(const bj::value& v, std::string_view key) {
  auto text = text_at(v, key);
  if (text) *text = std::string(trim(*text));
  return text;
}

// The trimmed text, none when blank.
std::optional<std::string> filled_text_at(const bj::value& v, std::string_view key) {
  auto text = trimmed_text_at(v, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The readers build the record's own form, so a projection that does not read is none.
std::optional<PluginCompatibilityProjection> validated_projection(const fs::path& folder) {
  // Validation can succeed without yielding a projection, so both are tested. The reason for a
  // failure is not passed on; callers see just the absent projection.
  auto report = validate_plugin_package(folder.string(), "local_directory");
  if (!report || !report->compatibility_projection) return std::nullopt;
  auto projection = read_plugin_compatibility_projection(*report->compatibility_projection);
  if (!projection) return std::nullopt;
  return std::move(*projection);
}

std::optional<std::string> package_version(
    const std::optional<PluginCompatibilityProjection>& projection) {
  if (!projection) return std::nullopt;
  return projection->package.version;
}

// Splits at the first "@": "tool@a@b" gives "tool" and "a@b". The fallback applies when there is
// no "@" at all; "tool@" gives an empty marketplace.
std::pair<std::string, std::string> split_key(std::string_view key, std::string_view fallback) {
  const auto at = key.find('@');
  if (at == std::string_view::npos) return {std::string(key), std::string(fallback)};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 1))};
}

}  // namespace

// An explicit CODEX_HOME wins over the ".codex" folder under HOME. With neither set the path is
// relative, so it depends on the working directory.
fs::path resolve_codex_home() {
  if (auto home = platform::env_raw_text("CODEX_HOME")) return fs::path(*home);
  if (auto home = platform::env_raw_text("HOME")) return fs::path(*home) / ".codex";
  return fs::path(".codex");
}

// The two variables name different levels: CLAUDE_PLUGINS_HOME is the plugins folder itself,
// CLAUDE_HOME its parent, which is why "plugins" is appended to the second.
fs::path claude_plugins_dir() {
  if (auto home = platform::env_raw_text("CLAUDE_PLUGINS_HOME")) return fs::path(*home);
  if (auto home = platform::env_raw_text("CLAUDE_HOME")) return fs::path(*home) / "plugins";
  auto profile = platform::known_folders().profile();
  return (profile ? *profile : fs::path(".")) / ".claude" / "plugins";
}

// Scans line by line and does not parse TOML as a whole: it recognizes headers of the form
// [plugins."key"] and, below them, lines that begin with "enabled =". Everything else is skipped
// without a warning.
std::vector<CodexPluginConfigEntry> parse_codex_plugin_config(std::string_view toml) {
  std::vector<CodexPluginConfigEntry> out;
  // Points at the entry the following lines belong to, and is null outside a plugin section. It
  // points into the vector, which may reallocate on growth, so it is reset at each header and set
  // again from the entry just added.
  CodexPluginConfigEntry* current = nullptr;
  std::istringstream lines{std::string(toml)};
  for (std::string raw; std::getline(lines, raw);) {
    const std::string_view line = trim(raw);
    if (line.starts_with("[")) {
      // Any header ends the section before it; otherwise an "enabled" line of an unrelated table
      // would change the last plugin.
      current = nullptr;
      constexpr std::string_view kPrefix = "[plugins.\"";
      constexpr std::string_view kSuffix = "\"]";
      if (line.size() >= kPrefix.size() && line.starts_with(kPrefix) && line.ends_with(kSuffix)) {
        // For [plugins."tool@mk"] this leaves tool@mk, which is split into the name "tool" and the
        // marketplace "mk".
        std::string_view inner = line;
        while (inner.starts_with(kPrefix)) inner.remove_prefix(kPrefix.size());
        while (inner.ends_with(kSuffix)) inner.remove_suffix(kSuffix.size());
        const std::string key(trim(inner));
        auto [name, marketplace] = split_key(key, "");
        // An entry starts disabled and stays so unless its section says otherwise.
        current = &out.emplace_back(CodexPluginConfigEntry{key, name, marketplace, false});
      }
      continue;
    }
    if (current != nullptr && line.starts_with("enabled =")) {
      // "enabled =" is 9 characters long. The rest must trim to exactly "true"; any other text
      // means disabled.
      current->enabled = trim(line.substr(9)) == "true";
    }
  }
  // Stable, so sections repeating a key keep their file order, and load_codex_plugin_source takes
  // the first of them.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

// Never fails as a whole: a text that does not parse or has the wrong shape gives a warning and an
// empty list, while a record without a path costs just that record.
std::vector<ClaudeInstalledPluginRecord> parse_claude_installed_plugins(
    std::string_view text, std::vector<std::string>& warnings) {
  std::vector<ClaudeInstalledPluginRecord> out;
  auto parsed = json::parse(text);
  if (!parsed) {
    warnings.push_back("Claude installed_plugins.json parse failed: " + parsed.error().text());
    return out;
  }
  const bj::value* plugins =
      parsed->is_object() ? parsed->get_object().if_contains("plugins") : nullptr;
  if (plugins == nullptr || !plugins->is_object()) {
    warnings.emplace_back("Claude installed_plugins.json did not contain a plugins object.");
    return out;
  }
  for (const auto& [key, installs] : plugins->get_object()) {
    // One key may have several installs, each becoming its own record. A key whose value is not an
    // array is passed over silently.
    if (!installs.is_array()) continue;
    for (const bj::value& install : installs.get_array()) {
      // The path is kept exactly as written, without trimming, since it names a real folder. An
      // install that is not an object also lands in the warning below.
      auto path = text_at(install, "installPath");
      if (!path) {
        warnings.push_back("Claude plugin " + std::string(key) +
                           " install record does not declare installPath.");
        continue;
      }
      auto [name, marketplace] = split_key(key, "local");
      out.push_back({std::string(key), name, marketplace, *path, filled_text_at(install, "scope"),
                     filled_text_at(install, "version"), filled_text_at(install, "installedAt"),
                     filled_text_at(install, "lastUpdated")});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Same key: the install paths compared component by component, as paths.
    if (a.key != b.key) return a.key < b.key;
    // "/p/a/z" comes before "/p/a-b" because the component "a" is less than "a-b"; as plain text
    // "-" sorts before "/" and the order would flip. The order decides which install
    // load_claude_plugin_source finds first.
    return fs::path(a.install_path) < fs::path(b.install_path);
  });
  return out;
}

std::vector<ClaudeMarketplaceProjection> parse_claude_known_marketplaces(
    std::string_view text, std::vector<std::string>& warnings) {
  std::vector<ClaudeMarketplaceProjection> out;
  auto parsed = json::parse(text);
  if (!parsed) {
    warnings.push_back("Claude known_marketplaces.json parse failed: " + parsed.error().text());
    return out;
  }
  if (!parsed->is_object()) {
    warnings.emplace_back("Claude known_marketplaces.json was not an object.");
    return out;
  }
  for (const auto& [name, value] : parsed->get_object()) {
    // A marketplace is listed even when its value is not an object; then just the name is filled,
    // as the text helpers give none for the other fields.
    ClaudeMarketplaceProjection m;
    m.marketplace = std::string(name);
    if (const bj::value* source =
            value.is_object() ? value.get_object().if_contains("source") : nullptr;
        source != nullptr && source->is_object()) {
      // Source fields are copied untrimmed, while the two fields set below are trimmed and may end
      // up as an empty text.
      m.source_kind = text_at(*source, "source");
      m.source_url = text_at(*source, "url");
      m.source_repo = text_at(*source, "repo");
    }
    m.install_location = trimmed_text_at(value, "installLocation");
    m.last_updated = trimmed_text_at(value, "lastUpdated");
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.marketplace < b.marketplace; });
  return out;
}

std::optional<std::string> read_icon_data_uri(const fs::path& file, std::string_view media_type) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // Asking for the size first avoids loading a large file just to refuse it. A file of exactly the
  // limit is accepted.
  if (ec || size > kIconByteLimit) return std::nullopt;
  auto bytes = read_text(file);
  // The file may have grown between the size query and the read, so the limit is checked again on
  // the bytes actually held.
  if (!bytes || bytes->size() > kIconByteLimit) return std::nullopt;
  return "data:" + std::string(media_type) + ";base64," + base64_encode(*bytes);
}

// Takes the icon by value so that the URI, which can be large, is moved out instead of copied.
std::optional<std::string> take_icon_data_url(std::optional<InstalledPluginIconAsset> icon) {
  if (!icon) return std::nullopt;
  return std::move(icon->data_uri);
}

// The lesser key is the better icon. Media type is compared before kind, so an SVG logo (0, 1)
// beats a PNG composer_icon (1, 0); the path breaks the remaining ties and makes the choice
// repeatable.
std::strong_ordering plugin_icon_order(const PluginIconAssetKey& a, const PluginIconAssetKey& b) {
  auto media_rank = [](std::string_view media) {
    return media == "image/svg+xml" ? 0 : media == "image/png" ? 1 : 2;
  };
  auto kind_rank = [](std::string_view kind) {
    return kind == "composer_icon" ? 0 : kind == "logo" ? 1 : kind == "icon" ? 2 : 3;
  };
  if (auto by = media_rank(a.media_type) <=> media_rank(b.media_type); by != 0) return by;
  if (auto by = kind_rank(a.kind) <=> kind_rank(b.kind); by != 0) return by;
  return a.path <=> b.path;
}

// Gathers the projection's usable image assets, sorts them best first and returns the first one
// whose file can be embedded. None is an ordinary result, which the Codex path answers with the
// manifest icon.
std::optional<InstalledPluginIconAsset> find_compat_icon_asset(const fs::path& folder,
                                                               const bj::value& projection) {
  struct Candidate {
    std::string kind;
    std::string path;
    std::string media_type;
  };
  std::vector<Candidate> candidates;
  const bj::value* assets =
      projection.is_object() ? projection.get_object().if_contains("assets") : nullptr;
  if (assets == nullptr || !assets->is_array()) return std::nullopt;
  for (const bj::value& asset : assets->get_array()) {
    auto path = text_at(asset, "relativePath");
    auto kind = text_at(asset, "assetKind");
    auto media = text_at(asset, "mediaType");
    if (!path || !kind || !media || !path->starts_with("assets/")) continue;
    // Only SVG and PNG logos and icons are candidates.
    if (*kind != "composer_icon" && *kind != "logo" && *kind != "icon") continue;
    if (*media != "image/svg+xml" && *media != "image/png") continue;
    candidates.push_back({std::string(*kind), std::string(*path), std::string(*media)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return plugin_icon_order({a.kind, a.media_type, a.path}, {b.kind, b.media_type, b.path}) < 0;
  });
  // The declared best may be absent or over the size limit; the loop then falls through to the
  // next candidate.
  for (const Candidate& c : candidates) {
    const fs::path file = folder / c.path;
    if (auto uri = read_icon_data_uri(file, c.media_type)) {
      return InstalledPluginIconAsset{c.path, file.string(), c.media_type, *uri};
    }
  }
  return std::nullopt;
}

std::optional<fs::path> select_codex_plugin_cache_dir(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A cache folder that does not exist ends here too, and the callers report it as a missing
  // cache.
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, fs::path>> kept;
  for (const fs::directory_entry& entry : it) {
    const fs::path child = entry.path();
    // A child counts as a package when it has the manifest in either place, so stray folders and
    // files are ignored.
    if (!is_regular(child / ".codex-plugin" / "plugin.json") &&
        !is_regular(child / "plugin.json")) {
      continue;
    }
    // A name that is not valid UTF-8 sorts as an empty text, ahead of the others, so it is chosen
    // last.
    kept.emplace_back(utf8_name(child).value_or(""), child);
  }
  if (kept.empty()) return std::nullopt;
  std::sort(kept.begin(), kept.end());
  // Walks from the greatest name down and passes over "latest": of "1.2.0" and "latest", "1.2.0"
  // is returned. The fallback after the loop is reached when "latest" is the sole package.
  for (auto k = kept.rbegin(); k != kept.rend(); ++k) {
    if (k->second.filename() != "latest") return k->second;
  }
  return kept.back().second;
}

// Reads the icon straight from the manifest, without a validated projection, so a package that
// fails validation can still show one.
std::optional<InstalledPluginIconAsset> read_codex_manifest_icon(const fs::path& folder) {
  auto text = read_text(folder / ".codex-plugin" / "plugin.json");
  if (!text) return std::nullopt;
  auto manifest = json::parse(*text);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const bj::value* interface = manifest->get_object().if_contains("interface");
  if (interface == nullptr) return std::nullopt;
  std::error_code ec;
  // Resolved once up front because the icon's path is resolved as well, and the two are compared
  // by component.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // composerIcon is preferred. Each failed check moves on to logo instead of giving up.
  for (std::string_view member : {"composerIcon", "logo"}) {
    auto value = text_at(*interface, member);
    if (!value) continue;
    std::string rel(trim(*value));
    if (rel.starts_with("./")) rel.erase(0, 2);
    const std::string name = fs::path(rel).filename().string();
    const auto dot = name.rfind('.');
    // A leading dot does not start an extension, so ".svg" has none, while "icon.svg" gives "svg".
    // The comparison is case-sensitive.
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
    const std::string media = ext == "svg" ? "image/svg+xml" : ext == "png" ? "image/png" : "";
    if (media.empty()) continue;
    // canonical requires the file to exist. It clears the error code on success, so a failure for
    // composerIcon does not carry over to logo.
    const fs::path file = fs::canonical(root / rel, ec);
    if (ec) continue;
    // The text test alone would accept "assets/../../x.png", and a link can also lead elsewhere,
    // so the resolved file is tested against the folder too.
    if (!rel.starts_with("assets/") || !inside(root / "assets", file)) continue;
    auto uri = read_icon_data_uri(file, media);
    if (!uri) continue;
    return InstalledPluginIconAsset{rel, file.string(), media, *uri};
  }
  return std::nullopt;
}

CodexInstalledPluginProjection project_codex_installed_plugin(const fs::path& codex_home,
                                                              const CodexPluginConfigEntry& entry) {
  CodexInstalledPluginProjection out;
  out.plugin_key = entry.key;
  out.plugin_name = entry.name;
  out.marketplace = entry.marketplace;
  out.enabled = entry.enabled;
  fs::path root = codex_home / "plugins" / "cache";
  // The cache layout has a marketplace level only for keys that name one: plugins/cache/mk/tool,
  // or plugins/cache/tool. load_codex_plugin_source builds the same path, so the two must change
  // together.
  if (!entry.marketplace.empty()) root /= entry.marketplace;
  root /= entry.name;
  const std::optional<fs::path> folder = select_codex_plugin_cache_dir(root);
  if (!folder) {
    out.missing_cache = true;
    out.warnings.emplace_back(kCodexCacheWarning);
    return out;
  }
  out.cache_path = relative_under(codex_home, *folder);
  out.compatibility_projection = validated_projection(*folder);
  if (out.compatibility_projection) {
    out.icon_asset = find_compat_icon_asset(*folder, to_json_value(*out.compatibility_projection));
  }
  // Runs both when the projection offered no usable icon and when there is no projection at all.
  if (!out.icon_asset) out.icon_asset = read_codex_manifest_icon(*folder);
  out.version = package_version(out.compatibility_projection);
  // Without a package version the cache folder's name stands in, so a folder "1.2.0" is reported
  // as version 1.2.0.
  if (!out.version) out.version = utf8_name(*folder);
  return out;
}

ClaudeInstalledPluginProjection project_claude_installed_plugin(
    const fs::path& plugins_home, const ClaudeInstalledPluginRecord& record) {
  ClaudeInstalledPluginProjection out;
  out.plugin_key = record.key;
  out.plugin_name = record.name;
  out.marketplace = record.marketplace;
  out.scope = record.scope;
  // The registry's version is set first, so it remains when the package is missing or does not
  // state its own; a version from the package replaces it further down.
  out.version = record.version;
  out.installed_at = record.installed_at;
  out.last_updated = record.last_updated;
  const fs::path folder(record.install_path);
  // The install record names the folder whether or not the package is still in it.
  out.cache_path = relative_under(plugins_home, folder);
  if (!is_regular(folder / ".claude-plugin" / "plugin.json")) {
    out.missing_cache = true;
    out.warnings.emplace_back(kClaudeCacheWarning);
    return out;
  }
  out.compatibility_projection = validated_projection(folder);
  if (out.compatibility_projection) {
    out.icon_asset = find_compat_icon_asset(folder, to_json_value(*out.compatibility_projection));
    if (auto version = package_version(out.compatibility_projection)) out.version = version;
  }
  return out;
}

Result<CodexInstalledProjectionList> list_codex_installed_plugin_projections() {
  const fs::path home = resolve_codex_home();
  // The result has two levels: the outer one is false when reading failed, the inner one is empty
  // when the file does not exist.
  auto text = storage::read_file_if_exists(home / "config.toml");
  if (!text) return fail("read Codex plugin config failed: {}", text.error().text());
  // Without Codex's configuration there is nothing to review: that is the report's one error.
  if (!*text) {
    return fail("read Codex plugin config failed: {}",
                std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  CodexInstalledProjectionList out;
  for (const CodexPluginConfigEntry& entry : parse_codex_plugin_config(**text)) {
    out.plugins.push_back(project_codex_installed_plugin(home, entry));
  }
  if (out.plugins.empty())
    out.warnings.emplace_back("No Codex plugin entries found in config.toml.");
  out.notes = {"Codex plugins are projected for review only.",
               "Nuvra does not import, start, grant, execute, or install projected Codex "
               "capabilities in this report."};
  return out;
}

// Unlike the Codex list, an absent registry is just a warning here, and the marketplaces are still
// read. A read failure of either file fails the whole call, including plugins already projected.
Result<ClaudeInstalledProjectionList> list_claude_installed_projections() {
  const fs::path home = claude_plugins_dir();
  ClaudeInstalledProjectionList out;
  const fs::path registry = home / "installed_plugins.json";
  auto text = storage::read_file_if_exists(registry);
  if (!text) {
    return fail("read Claude plugin registry {} failed: {}", registry.string(),
                text.error().text());
  }
  if (!*text) {
    out.warnings.emplace_back("No Claude installed_plugins.json registry found.");
  } else {
    for (const ClaudeInstalledPluginRecord& record :
         parse_claude_installed_plugins(**text, out.warnings)) {
      out.plugins.push_back(project_claude_installed_plugin(home, record));
    }
  }
  const fs::path marketplaces = home / "known_marketplaces.json";
  auto known = storage::read_file_if_exists(marketplaces);
  if (!known) {
    return fail("read Claude marketplace registry {} failed: {}", marketplaces.string(),
                known.error().text());
  }
  if (!*known) {
    out.warnings.emplace_back("No Claude known_marketplaces.json registry found.");
  } else {
    out.marketplaces = parse_claude_known_marketplaces(**known, out.warnings);
  }
  out.notes = {"Claude Code plugins are projected for review only.",
               "Nuvra does not import, start, grant, execute, or install projected Claude "
               "capabilities in this report.",
               "Skills can be imported only through explicit Nuvra skill projection commands."};
  return out;
}

Result<LoadedPluginSource> load_claude_plugin_source(std::string_view plugin_key) {
  const std::string key(trim(plugin_key));
  if (key.empty()) return fail("Claude plugin key is required");
  const fs::path home = claude_plugins_dir();
  const fs::path registry = home / "installed_plugins.json";
  auto text = storage::read_file_if_exists(registry);
  if (!text) return fail("read Claude plugin registry failed: {}", text.error().text());
  if (!*text) {
    return fail("read Claude plugin registry failed: {}",
                std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  // The parser needs somewhere to put its warnings, but a load reports one error only. A key whose
  // installs all lack a path therefore ends in the "not registered" message.
  std::vector<std::string> dropped;
  for (const ClaudeInstalledPluginRecord& record :
       parse_claude_installed_plugins(**text, dropped)) {
    // Records are sorted by key and then path, and the first match decides the outcome, even if
    // that install's manifest is missing.
    if (record.key != key) continue;
    const fs::path folder(record.install_path);
    if (!is_regular(folder / ".claude-plugin" / "plugin.json"))
      return fail(std::string(kClaudeCacheWarning));
    return LoadedPluginSource{record.key, folder};
  }
  return fail("Claude plugin is not registered in installed_plugins.json");
}

Result<LoadedPluginSource> load_codex_plugin_source(std::string_view plugin_key) {
  const std::string key(trim(plugin_key));
  if (key.empty()) return fail("Codex plugin key is required");
  const fs::path home = resolve_codex_home();
  // A config.toml that is not there is a read failure like any other.
  auto text = storage::read_file_if_exists(home / "config.toml");
  if (!text) return fail("read Codex plugin config failed: {}", text.error().text());
  if (!*text) {
    return fail("read Codex plugin config failed: {}",
                std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  {
    for (const CodexPluginConfigEntry& entry : parse_codex_plugin_config(**text)) {
      // The enabled flag is not consulted, so a plugin that is switched off in config.toml can
      // still be loaded.
      if (entry.key != key) continue;
      fs::path root = home / "plugins" / "cache";
      if (!entry.marketplace.empty()) root /= entry.marketplace;
      root /= entry.name;
      const std::optional<fs::path> folder = select_codex_plugin_cache_dir(root);
      if (!folder) return fail(std::string(kCodexCacheWarning));
      return LoadedPluginSource{entry.key, *folder};
    }
  }
  return fail("Codex plugin is not registered in config.toml");
}

}  // namespace nuvra::domain::plugins
