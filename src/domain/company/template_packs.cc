// Template pack sources.
#include "domain/company/template_packs.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/company/template_imports.h"
#include "platform/executable.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::company {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Finds the template packs on disk and orders them by how well their locale fits the user. The
// listing walks the install root as pack, locale and version folders, then probes several base
// folders for built-in packs, and merges both in a map keyed by pack id and normalised locale.
// Installed packs enter the map first and built-in ones fill the keys still free, so the order of
// the two passes decides who wins. Each pack's manifest, or the defaults standing in for it, goes
// through resolve_template_root before a source is made. Sorting by locale is a separate step on
// the finished list.
struct PackManifest {
  std::string pack_id;
  std::string locale;
  std::string version;
  std::string default_locale;
  std::string template_root;
};

// A missing key and a value that is not a string both give the fallback, but an empty string that
// is present is kept. So "templateRoot": "" stays empty here, and resolve_template_root later
// reads it as ".".
std::string text_member(const bj::object& o, std::string_view key, std::string fallback = {}) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : fallback;
}

// Reads and parses a JSON file with the listing's two messages. The pointer and the manifest
// are records of named members only, read here by hand: a key named twice fails the parse as
// the record reader would refuse it, rather than the parsed value keeping its last value.
Result<bj::value> read_json_file(const fs::path& path, std::string_view read_message,
                                 std::string_view parse_message) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes) return fail(fmt::runtime(std::string(read_message)), path.string(), bytes.error());
  // A missing file is a success holding no bytes, so it is turned into an error here. Callers test
  // for existence first, which leaves this for a file that disappears in between.
  if (!*bytes) {
    return fail(fmt::runtime(std::string(read_message)), path.string(),
                "No such file or directory");
  }
  auto parsed = json::parse(**bytes);
  if (!parsed) return fail(fmt::runtime(std::string(parse_message)), path.string(), parsed.error());
  // Runs after the parse has succeeded, so a syntax error is reported as such and not as a
  // duplicate field.
  if (json::names_a_key_twice(**bytes)) {
    return fail(fmt::runtime(std::string(parse_message)), path.string(),
                fmt::format("duplicate field `{}`", json::key_named_twice(**bytes).value_or("")));
  }
  return std::move(*parsed);
}

// The "en" and "templates" defaults are applied inside the object branch, so a value that is not
// an object leaves all five fields empty.
PackManifest manifest_of(const bj::value& value) {
  PackManifest m;
  if (const bj::object* o = value.if_object()) {
    m.pack_id = text_member(*o, "packId");
    m.locale = text_member(*o, "locale");
    m.version = text_member(*o, "version");
    m.default_locale = text_member(*o, "defaultLocale", "en");
    m.template_root = text_member(*o, "templateRoot", "templates");
  }
  return m;
}

bool utf8_name(const fs::path& path) { return is_valid_utf8(path.filename().string()); }

// The error_code overload makes a missing or unreadable path count as "not a folder" instead of
// throwing. A symbolic link to a folder counts as one.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// An entry failure is `entry_message` with the error alone, or, when there is no entry message,
// `read_message` with the folder and the error.
Result<std::vector<fs::path>> subdirectories(const fs::path& dir, std::string_view read_message,
                                             std::optional<std::string_view> entry_message) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::runtime(std::string(read_message)), dir.string(), ec.message());
  const auto entry_failure = [&]() -> Error {
    if (entry_message)
      return Error(fmt::format(fmt::runtime(std::string(*entry_message)), ec.message()));
    return Error(fmt::format(fmt::runtime(std::string(read_message)), dir.string(), ec.message()));
  };
  std::vector<fs::path> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(entry_failure());
    if (is_dir(it->path()) && utf8_name(it->path())) out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop as if the
  // folder were finished. This check keeps a partial list from being returned as a complete one.
  // The order of the result is whatever the file system gives, so callers sort it.
  if (ec) return fail(entry_failure());
  return out;
}

// Stops at the first match. A walk that fails before finding one answers false, so the caller sees
// no difference between an unreadable tree and one without markdown.
bool has_markdown_below(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_regular_file(kind) && is_markdown_file(it->path())) return true;
  }
  return false;
}

// Expects "-" as the separator, so normalise first: "zh-CN" gives "zh". Without a dash, find
// returns npos and the whole text is the language.
std::string language_of(std::string_view normalized) {
  return std::string(normalized.substr(0, normalized.find('-')));
}

// The order is a preference. When two bases hold a pack folder of the same name, the stable sort
// in the listing keeps the earlier base first and the merge keeps the first entry per key, so
// NUVRA_RESOURCE_DIR beats the working folder, which beats the executable's surroundings.
std::vector<fs::path> builtin_bases() {
  std::vector<fs::path> bases;
  if (const char* env = std::getenv("NUVRA_RESOURCE_DIR"); env && is_valid_utf8(env)) {
    bases.emplace_back(env);
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    bases.push_back(cwd);
    bases.push_back(cwd / "src" / "main");
    bases.push_back(cwd / "src" / "main" / "resources");
    bases.push_back(cwd / "resources");
  }
  if (auto exe = platform::current_executable_path()) {
    const fs::path dir = exe->parent_path();
    bases.push_back(dir);
    // Matches a macOS bundle, where the executable sits in Contents/MacOS beside
    // Contents/Resources. The next two climb further for executables nested deeper.
    bases.push_back(dir / ".." / "Resources");
    bases.push_back(dir / ".." / ".." / "Resources");
    bases.push_back(dir / ".." / ".." / ".." / "Resources");
  }
  return bases;
}

// Compares spelling alone: ".." and links are not resolved, so one folder reached by two spellings
// has two keys. Its packs are then read twice and the merge by pack id and locale drops the
// repeat.
std::string path_key(const fs::path& path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

fs::path template_pack_install_root() {
  return storage_plane::data_dir() / "template-packs" / "packs";
}

// " zh_CN " becomes "zh-CN". Letter case is kept, so "zh-cn" and "zh-CN" remain different keys and
// match by language only if that part is spelled alike.
std::string normalize_template_locale(std::string_view locale) {
  std::string out(trim(locale));
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

Result<fs::path> resolve_template_root(const fs::path& version_dir,
                                       std::string_view template_root) {
  std::string text(trim(template_root));
  // Also guarantees that text.front() below has a character to read.
  if (text.empty()) text = ".";
  const bool drive =
      text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
  if (drive || text.front() == '/' || text.front() == '\\') {
    return fail("templateRoot 不允许绝对路径: {}", template_root);
  }
  std::size_t start = 0;
  // Compares whole segments, split at either slash: "a/../b" is refused while "..a/b" passes. The
  // bound includes text.size() so that a trailing slash, as in "a/", yields one last empty segment
  // and then leaves through the break.
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("/\\", start);
    const std::string_view segment = std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == "..") return fail("templateRoot 不允许包含 .. : {}", template_root);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const fs::path candidate = text == "." ? version_dir : version_dir / text;
  if (is_dir(candidate)) return candidate;
  // Covers packs that keep their markdown directly in the version folder while the root is
  // "templates", the default. A different root that does not exist gets no such fallback and
  // fails.
  if (text == "templates" && is_dir(version_dir) && has_markdown_below(version_dir)) {
    return version_dir;
  }
  return fail("模板包 templateRoot 目录不存在: {}", candidate.string());
}

Result<std::vector<TemplatePackSource>> list_template_pack_sources() {
  std::map<std::pair<std::string, std::string>, TemplatePackSource> merged;
  const fs::path root = template_pack_install_root();
  // Without an install root the installed pass is skipped, and the listing holds built-in packs
  // alone.
  if (is_dir(root)) {
    NUVRA_TRY_LET(
        std::vector<fs::path> packs,
        subdirectories(root, "读取模板包安装根目录失败({}): {}", "读取模板包安装目录项失败: {}"));
    std::sort(packs.begin(), packs.end());
    for (const fs::path& pack : packs) {
      NUVRA_TRY_LET(std::vector<fs::path> locales,
                    subdirectories(pack, "读取模板包 locale 根目录失败({}): {}",
                                   "读取模板包 locale 目录项失败: {}"));
      std::sort(locales.begin(), locales.end());
      for (const fs::path& locale : locales) {
        std::optional<std::string> current;
        const fs::path pointer = locale / "current.json";
        std::error_code ec;
        if (fs::exists(pointer, ec)) {
          NUVRA_TRY_LET(bj::value v,
                        read_json_file(pointer, "读取 {} 失败: {}", "解析 {} 失败: {}"));
          if (const bj::object* o = v.if_object()) current = text_member(*o, "version");
        }
        NUVRA_TRY_LET(std::vector<fs::path> versions,
                      subdirectories(locale, "读取模板包 locale 目录失败({}): {}", std::nullopt));
        std::vector<std::string> names;
        for (const fs::path& v : versions) {
          const std::string name = v.filename().string();
          if (!name.starts_with(".")) names.push_back(name);
        }
        if (names.empty()) continue;
        // Descending by text, so with "1.1.0" and "1.2.0" the front is "1.2.0". It is the choice
        // when current.json is absent, names no version, or names a folder that is not there.
        std::sort(names.begin(), names.end(), std::greater<>());
        std::string version = names.front();
        if (current && std::find(names.begin(), names.end(), *current) != names.end()) {
          version = *current;
        }
        const fs::path version_dir = locale / version;
        if (!is_dir(version_dir)) continue;
        PackManifest manifest;
        const fs::path manifest_path = version_dir / "manifest.json";
        if (fs::exists(manifest_path, ec)) {
          NUVRA_TRY_LET(bj::value v,
                        read_json_file(manifest_path, "读取模板包 manifest 失败({}): {}",
                                       "解析模板包 manifest 失败({}): {}"));
          // Anything but an object is no manifest; reading on would take defaults for it.
          if (!v.is_object()) {
            return fail(
                "解析模板包 manifest 失败({}): invalid type: {}, expected struct "
                "OpcTemplatePackManifest",
                manifest_path.string(), record::describe_value(v));
          }
          manifest = manifest_of(v);
          if (!v.as_object().contains("templateRoot")) manifest.template_root = "templates";
        } else {
          manifest.default_locale = "en";
          manifest.version = version;
          manifest.template_root = is_dir(version_dir / "templates") ? "templates" : ".";
        }
        NUVRA_TRY_LET(fs::path template_root,
                      resolve_template_root(version_dir, manifest.template_root));
        // Pack id and locale are the folder names, whatever the manifest says; the manifest gives
        // the default locale and the version label, with the folder name used when its version is
        // empty.
        TemplatePackSource source{
            pack.filename().string(), locale.filename().string(), manifest.default_locale,
            manifest.version.empty() ? version : manifest.version, template_root};
        // Two locale folders can normalise to one key. "zh-CN" sorts before "zh_CN", so the latter
        // is stored last and replaces the former.
        merged[{source.pack_id, normalize_template_locale(source.locale)}] = std::move(source);
      }
    }
  }
  // Built-in packs: each candidate root once, packs sorted by folder name.
  std::set<std::string> seen_roots;
  std::set<std::string> seen_packs;
  std::vector<fs::path> builtin;
  for (const fs::path& base : builtin_bases()) {
    for (const fs::path& candidate :
         {base / "opc-templates", base / "resources" / "opc-templates"}) {
      if (!is_dir(candidate) || !seen_roots.insert(path_key(candidate)).second) continue;
      std::error_code ec;
      // A read error ends the scan of this candidate quietly, unlike the installed pass, where it
      // fails the listing.
      for (fs::directory_iterator it(candidate, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code probe;
        if (!is_dir(it->path()) || !fs::is_regular_file(it->path() / "manifest.json", probe))
          continue;
        if (seen_packs.insert(path_key(it->path())).second) builtin.push_back(it->path());
      }
    }
  }
  // Names that are not valid UTF-8 compare as empty and come first. Stability matters: equal names
  // keep the order of builtin_bases.
  std::stable_sort(builtin.begin(), builtin.end(), [](const fs::path& a, const fs::path& b) {
    const std::string an = utf8_name(a) ? a.filename().string() : "";
    const std::string bn = utf8_name(b) ? b.filename().string() : "";
    return an < bn;
  });
  for (const fs::path& pack : builtin) {
    const fs::path manifest_path = pack / "manifest.json";
    std::error_code ec;
    if (!fs::exists(manifest_path, ec)) return fail("内置模板包缺少 manifest: {}", pack.string());
    NUVRA_TRY_LET(bj::value v,
                  read_json_file(manifest_path, "读取 {} 失败: {}", "解析 {} 失败: {}"));
    PackManifest manifest = manifest_of(v);
    NUVRA_TRY_LET(fs::path template_root, resolve_template_root(pack, manifest.template_root));
    // Here identity comes from the manifest, not the folder. The "bundled-" prefix is what
    // template_locale_order tests to place these after installed packs.
    TemplatePackSource source{manifest.pack_id, manifest.locale, manifest.default_locale,
                              "bundled-" + manifest.locale, template_root};
    // Leaves an existing entry alone, which is how installed packs win. The key is built from
    // source before the move happens inside try_emplace.
    merged.try_emplace({source.pack_id, normalize_template_locale(source.locale)},
                       std::move(source));
  }
  std::vector<TemplatePackSource> out;
  for (auto& [key, source] : merged) out.push_back(std::move(source));
  return out;
}

// Lower is better. Asking for "zh_CN", a "zh-CN" source scores 0 and "zh-TW" scores 1. Asking for
// "fr" with default "en", "en" scores 2 and "en-GB" scores 3; "en" with default "de" scores 4.
// Without a request the scale starts at 2.
int locale_match_score(const std::optional<std::string>& requested, std::string_view locale,
                       std::string_view default_locale) {
  const std::string source = normalize_template_locale(locale);
  const std::string fallback = normalize_template_locale(default_locale);
  const std::string language = language_of(source);
  if (requested) {
    const std::string wanted = normalize_template_locale(*requested);
    if (wanted == source) return 0;
    const std::string wanted_language = language_of(wanted);
    if (!wanted_language.empty() && wanted_language == language) return 1;
  }
  if (source == fallback) return 2;
  const std::string fallback_language = language_of(fallback);
  if (!fallback_language.empty() && language == fallback_language) return 3;
  if (language == "en") return 4;
  return 5;
}

std::strong_ordering template_locale_order(const TemplatePackSource& a,
                                           const TemplatePackSource& b,
                                           const std::optional<std::string>& preferred) {
  const int ra = locale_match_score(preferred, a.locale, a.default_locale);
  const int rb = locale_match_score(preferred, b.locale, b.default_locale);
  if (auto by_match = ra <=> rb; by_match != 0) return by_match;
  // False orders before true, so installed sources come first. The test reads the label, so an
  // installed pack whose version starts with "bundled" ranks as bundled.
  const bool bundled_a = a.version_label.starts_with("bundled");
  const bool bundled_b = b.version_label.starts_with("bundled");
  if (auto by_source = bundled_a <=> bundled_b; by_source != 0) return by_source;
  return a.locale <=> b.locale;
}

std::vector<TemplatePackSource> order_sources_by_locale(
    std::vector<TemplatePackSource> sources, const std::optional<std::string>& requested) {
  std::optional<std::string> wanted;
  if (requested && !is_blank(*requested)) {
    wanted = *requested;
  } else if (const char* all = std::getenv("LC_ALL"); all && is_valid_utf8(all)) {
    wanted = std::string(all);
  } else if (const char* lang = std::getenv("LANG"); lang && is_valid_utf8(lang)) {
    // A value such as "zh_CN.UTF-8" normalises to "zh-CN.UTF-8", which is not equal to "zh-CN", so
    // that source scores 1 by language and not 0.
    wanted = std::string(lang);
  }
  // Sources of different packs can compare equal, and the stable sort then keeps the order they
  // arrived in.
  std::stable_sort(sources.begin(), sources.end(), [&](const auto& a, const auto& b) {
    return template_locale_order(a, b, wanted) < 0;
  });
  return sources;
}

}  // namespace nuvra::domain::company
