// Built-in role templates.
#include "domain/company/builtin_templates.h"

#include <boost/json.hpp>

#include "domain/company/company_folders.h"
#include "domain/company/company_slug.h"
#include "domain/company/template_packs.h"
#include "storage/atomic_file.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Turns a template id into a pack name and a relative path, finds the matching markdown files in
// that pack's sources, and builds one template record from up to two of them. The lookup decodes
// and checks the path first, then orders the sources by locale, so the best match becomes the
// primary file and the next one fills its gaps. Id building and decoding share the three markers
// below, which therefore have to change together. Nothing is cached: a lookup lists the sources
// and reads the files anew.
constexpr std::string_view kPrefix = "builtin__";
constexpr std::string_view kPackMark = "__pack__";
constexpr std::string_view kSlashMark = "__slash__";

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, since an empty one matches at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Splits on both slash kinds and compares whole segments: "a/../b" is refused, while "a..b"
// passes. An empty path, a leading slash and a drive prefix such as "C:" are refused before the
// split.
bool unsafe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return true;
  if (path.size() >= 2 && path[1] == ':') return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find_first_of("/\\", start);
    // For the last segment the count is npos, which takes the rest of the text, so a trailing ".."
    // is seen as well.
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// A missing key and a blank value give the same nullopt, so callers need not tell them apart.
std::optional<std::string> non_blank_trimmed(const Frontmatter& fm, const std::string& key) {
  auto it = fm.find(key);
  if (it == fm.end() || is_blank(it->second)) return std::nullopt;
  return std::string(trim(it->second));
}

}  // namespace

std::string builtin_template_id(std::string_view pack_id, std::string_view relative_path) {
  return std::string(kPrefix) + std::string(pack_id) + std::string(kPackMark) +
         replace_all(std::string(relative_path), "/", kSlashMark);
}

Result<RoleTemplateFile> read_role_template_file(const fs::path& path) {
  auto bytes = storage::read_file_if_exists(path);
  // The outer result reports a failed read and the inner optional a missing file; both have to be
  // tested before the double dereference.
  if (!bytes) return fail("读取内置模板失败({}): {}", path.string(), bytes.error());
  if (!*bytes) return fail("读取内置模板失败({}): No such file or directory", path.string());
  NUVRA_TRY_LET(RoleTemplateDocument doc, parse_role_template_markdown(**bytes, path));
  return RoleTemplateFile{path, std::move(**bytes), std::move(doc), {}};
}

Result<OpcRoleTemplate> build_builtin_role_template(
    std::string_view pack_id, std::string_view relative_path,
    const std::optional<BuiltinTemplateFile>& primary_file,
    const std::optional<BuiltinTemplateFile>& fallback_file) {
  std::optional<RoleTemplateFile> primary;
  std::optional<RoleTemplateFile> fallback;
  if (primary_file) {
    NUVRA_TRY_LET(RoleTemplateFile f, read_role_template_file(primary_file->path));
    f.version_label = primary_file->version_label;
    primary = std::move(f);
  }
  if (fallback_file) {
    NUVRA_TRY_LET(RoleTemplateFile f, read_role_template_file(fallback_file->path));
    f.version_label = fallback_file->version_label;
    fallback = std::move(f);
  }
  if (!primary && !fallback) return fail("未找到内置模板: {}/{}", pack_id, relative_path);
  // A lone fallback is promoted, so from here on the primary is set and the fallback may be empty.
  if (!primary) std::swap(primary, fallback);

  const RoleTemplateDocument& p = primary->document;
  const RoleTemplateDocument* f = fallback ? &fallback->document : nullptr;
  OpcRoleTemplate t;
  t.id = builtin_template_id(pack_id, relative_path);
  t.tenant_id = t.created_by = t.updated_by = "builtin";
  t.source_kind = "builtin_template";
  t.source_ref = std::string(pack_id) + "/" + std::string(relative_path);
  t.source_version = primary->version_label;
  t.slug = slugify_company_name(replace_all(std::string(relative_path), "/", "-"));
  t.title = p.name;
  t.summary = !is_blank(p.description) ? std::string(trim(p.description))
              : f                      ? std::string(trim(f->description))
                                       : std::string();
  // The fallback's keys go in first and the primary's overwrite them. A key the primary holds with
  // a blank value still wins, and is then dropped by the blank checks below, unlike the
  // description, which falls back when blank.
  Frontmatter merged;
  if (f) merged = f->frontmatter;
  for (const auto& [k, v] : p.frontmatter) merged[k] = v;
  t.icon = non_blank_trimmed(merged, "emoji");
  t.accent_color = non_blank_trimmed(merged, "color");
  t.tagline = non_blank_trimmed(merged, "vibe");
  // The category is taken from the primary, then the fallback, and last from the path.
  t.category = p.category ? p.category : f ? f->category : std::nullopt;
  if (!t.category) t.category = agency_category_from_path(fs::path(std::string(relative_path)));
  t.status = "active";
  // The fallback is consulted section by section, so one record can mix a mission from one locale
  // with rules from the other.
  for (const TemplateSection& section : template_sections()) {
    std::optional<std::string> text = find_role_template_section(p.sections, section.accepted);
    if (!text && f) text = find_role_template_section(f->sections, section.accepted);
    t.*(section.member) = text.value_or("");
  }
  bj::object fm;
  for (const auto& [k, v] : merged) {
    if (!is_blank(v)) fm[k] = v;
  }
  t.raw_frontmatter_json = std::move(fm);
  // This merge goes by map key, not by accepted heading names, so two headings for the same
  // section both stay if their keys differ.
  std::map<std::string, std::string> sections;
  if (f) sections = f->sections;
  for (const auto& [k, v] : p.sections) sections[k] = v;
  bj::object raw;
  for (const auto& [k, v] : sections) {
    if (!is_blank(v)) raw[k] = v;
  }
  t.raw_sections_json = std::move(raw);
  // The fallback's file time is used when the primary's cannot be had, and the current time when
  // neither can.
  std::optional<std::string> modified = file_modified_at(primary->path);
  if (!modified && fallback) modified = file_modified_at(fallback->path);
  t.created_at = t.updated_at = modified.value_or(now_rfc3339());
  return t;
}

Result<OpcRoleTemplate> get_builtin_role_template(std::string_view template_id,
                                                  const std::optional<std::string>& locale) {
  const auto not_builtin = [&] { return fail("不是内置模板 ID: {}", template_id); };
  if (!template_id.starts_with(kPrefix)) return not_builtin();
  std::string_view rest = template_id.substr(kPrefix.size());
  std::string pack_id = "agency-agents";
  std::string encoded(rest);
  if (const std::size_t mark = rest.find(kPackMark); mark != std::string_view::npos) {
    pack_id = std::string(rest.substr(0, mark));
    encoded = std::string(rest.substr(mark + kPackMark.size()));
  }
  const std::string path = replace_all(encoded, kSlashMark, "/");
  // The check must follow the decoding: "..__slash__a" holds no slash until it becomes "../a".
  if (unsafe_relative(path)) return not_builtin();
  NUVRA_TRY_LET(std::vector<TemplatePackSource> sources, list_template_pack_sources());
  std::erase_if(sources, [&](const auto& s) { return s.pack_id != pack_id; });
  if (sources.empty()) return fail("未找到内置模板包: {}", pack_id);
  sources = order_sources_by_locale(std::move(sources), locale);
  std::vector<BuiltinTemplateFile> found;
  for (const TemplatePackSource& source : sources) {
    const fs::path file = source.template_root / (path + ".md");
    // With the error code overload, a file that cannot be examined is skipped and does not throw.
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) found.push_back({file, source.version_label});
    // The builder takes two files at most, so later sources are not looked at.
    if (found.size() == 2) break;
  }
  std::optional<BuiltinTemplateFile> primary;
  std::optional<BuiltinTemplateFile> fallback;
  if (!found.empty()) primary = found[0];
  if (found.size() > 1) fallback = found[1];
  return build_builtin_role_template(pack_id, path, primary, fallback);
}

std::string role_template_mission_or_summary(const OpcRoleTemplate& record) {
  // The mission is returned with its own surrounding whitespace; trimming applies to the summary.
  if (!is_blank(record.mission_md)) return record.mission_md;
  return std::string(trim(record.summary));
}

std::string role_template_rules_or_tagline(const OpcRoleTemplate& record) {
  if (!is_blank(record.rules_md)) return record.rules_md;
  if (record.tagline) return std::string(trim(*record.tagline));
  return {};
}

}  // namespace nuvra::domain::company
