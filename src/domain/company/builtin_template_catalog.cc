// The listing stops at the first source it cannot index, as the interface shows one error for
// the whole catalogue, but leaves out a single template whose record cannot be built.
#include "domain/company/builtin_template_catalog.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/company/builtin_templates.h"
#include "domain/company/role_template_markdown.h"
#include "domain/company/role_templates.h"
#include "domain/company/template_imports.h"
#include "domain/company/template_packs.h"
#include "platform/override.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::company {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Folds only A to Z and leaves every other byte alone, so UTF-8 text passes through intact and the
// result does not depend on the C locale. Chinese text is therefore compared exactly as written.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Brings both spellings of a locale to one form before any comparison: " zh_CN " and "zh-CN" both
// become "zh-cn". An encoding suffix is kept, so "zh_CN.UTF-8" becomes "zh-cn.utf-8", which can
// match a source by its primary tag but not exactly.
std::string normalised_locale(std::string_view locale) {
  std::string out = ascii_lower(trim(locale));
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Expects the output of normalised_locale, since only '-' is looked for. Without one, find gives
// npos and the whole string is the tag: "zh-cn" gives "zh", "en" gives "en".
std::string primary_tag(std::string_view normalised) {
  return std::string(normalised.substr(0, normalised.find('-')));
}

// Forward slashes whatever the host writes; invalid UTF-8 shown with replacement characters.
std::string display(const fs::path& p) {
  std::string s = utf8_lossy(p.generic_string());
  return s;
}

// Used for template ids, which must be the same on every host: "team\lead.md" and "team/lead.md"
// both give "team/lead.md". Unlike display, it does not pass the text through utf8_lossy.
std::string generic(const fs::path& p) {
  std::string s = p.generic_string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Walks the tree depth first and appends to out. Directory order is unspecified, so callers must
// not rely on the order of the files; the index sorts them by id later.
Status collect_into(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("读取目录失败({}): {}", display(dir), ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(fmt::format("读取目录项失败: {}", ec.message()));
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // Tested before the kind of entry, so a "__MACOSX" folder is skipped with all it holds and a
    // "._lead.md" file never reaches the parser.
    if (name == "__MACOSX" || name.starts_with("._")) continue;
    std::error_code kind;
    // symlink_status describes the link itself, not its target, so the recursion below enters real
    // directories only and a link back to a parent cannot make it loop.
    const auto link = it->symlink_status(kind);
    if (fs::is_directory(link)) {
      NUVRA_TRY(collect_into(p, out));
      continue;
    }
    // A link to a directory is dropped here even if its name ends in ".md". A link to a file goes
    // on to the extension test like a plain file.
    if (fs::is_symlink(link) && fs::is_directory(it->status(kind))) continue;
    const std::string ext = p.extension().string();
    // The comparison is case-sensitive: "lead.MD" is not collected.
    if (ext == ".md" || ext == ".markdown") out.push_back(p);
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops. Without
  // this check, a listing cut short would pass for a complete one.
  if (ec) return fail(fmt::format("读取目录项失败: {}", ec.message()));
  return ok();
}

Result<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  // Inserting an empty file sets failbit on this stream, not on the input, so an empty file comes
  // back as an empty string and not as a read error.
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(std::strerror(errno));
  std::string bytes = std::move(text).str();
  if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

// The needle must already be lowered with ascii_lower, as only the summary's own fields are folded
// here. A template without a category is matched as if its category were empty.
bool search_hit(const OpcTemplateSummary& s, const std::string& needle) {
  return ascii_lower(s.title).find(needle) != std::string::npos ||
         ascii_lower(s.summary).find(needle) != std::string::npos ||
         ascii_lower(s.category.value_or("")).find(needle) != std::string::npos;
}

// A filter that is present and not blank, trimmed.
std::optional<std::string> filter_text(const std::optional<std::string>& v) {
  if (!v || is_blank(*v)) return std::nullopt;
  return std::string(trim(*v));
}

}  // namespace

Result<std::vector<TemplateSource>> TemplateCatalogServices::list_template_sources() const {
  NUVRA_TRY_LET(std::vector<TemplatePackSource> packs, list_template_pack_sources());
  std::vector<TemplateSource> sources;
  sources.reserve(packs.size());
  for (TemplatePackSource& pack : packs) {
    // The fields are filled by position, so this order must follow the declaration of
    // TemplateSource. Four of them are strings, and two swapped by mistake would still compile.
    sources.push_back({std::move(pack.pack_id), std::move(pack.locale),
                       std::move(pack.default_locale), std::move(pack.version_label),
                       std::move(pack.template_root)});
  }
  return sources;
}

Result<bj::object> TemplateCatalogServices::build_template_record(
    std::string_view pack_id, std::string_view template_id, const TemplateSource& primary,
    const TemplateSource* fallback) const {
  // The index keeps ".markdown" in an id and drops ".md".
  const std::string file_name = template_id.ends_with(".markdown")
                                    ? std::string(template_id)
                                    : std::string(template_id) + ".md";
  // Only joins root and name, without looking at the disk. The listing passes sources whose index
  // holds the id, so there the file was seen a moment before.
  const auto file_of = [&](const TemplateSource& source) {
    return BuiltinTemplateFile{source.root / file_name, source.label};
  };
  std::optional<BuiltinTemplateFile> fallback_file;
  if (fallback != nullptr) fallback_file = file_of(*fallback);
  NUVRA_TRY_LET(OpcRoleTemplate built,
                build_builtin_role_template(pack_id, template_id, file_of(primary), fallback_file));
  // The front matter goes in as JSON text because the checker takes strings. The result is written
  // into the record below, under the keys from which OpcTemplateSummary reads its warnings and
  // their count.
  const std::vector<std::string> warnings = template_quality_warnings(
      json::write(built.raw_frontmatter_json), built.mission_md, built.rules_md, built.workflow_md);
  bj::object record = to_json_value(built).as_object();
  record["qualityWarnings"] = bj::array(warnings.begin(), warnings.end());
  record["warningCount"] = warnings.size();
  return record;
}

// The order decides content, not just display: the listing builds a template from the first source
// that has it and uses the second as fallback.
std::vector<TemplateSource> TemplateCatalogServices::order_template_sources(
    std::vector<TemplateSource> sources, std::string_view preferred) const {
  const std::string want = normalised_locale(preferred);
  const std::string want_tag = primary_tag(want);
  // Lower is better. The default locale is each source's own, so two sources of one pack may be
  // measured against different defaults. With "fr" wanted and "de" as default, "de" ranks 2,
  // "de_AT" 3, "en" 4 and "zh_CN" 5.
  auto rank = [&](const TemplateSource& s) {
    const std::string locale = normalised_locale(s.locale);
    const std::string tag = primary_tag(locale);
    const std::string fallback = normalised_locale(s.default_locale);
    if (locale == want) return 0;
    if (!want_tag.empty() && tag == want_tag) return 1;
    if (locale == fallback) return 2;
    if (!tag.empty() && tag == primary_tag(fallback)) return 3;
    if (tag == "en") return 4;
    return 5;
  };
  // A stable sort, so sources equal in rank, bundling and locale keep the order in which they came
  // in.
  std::stable_sort(sources.begin(), sources.end(), [&](const auto& a, const auto& b) {
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb;
    const bool ba = a.label.starts_with("bundled");
    const bool bb = b.label.starts_with("bundled");
    // At equal rank the source that is not bundled goes first, which lets an installed pack take
    // precedence over a shipped one of the same locale.
    if (ba != bb) return !ba;
    return normalised_locale(a.locale) < normalised_locale(b.locale);
  });
  return sources;
}

Result<std::vector<fs::path>> TemplateCatalogServices::collect_template_markdown_files(
    const fs::path& root) const {
  std::vector<fs::path> files;
  NUVRA_TRY(collect_into(root, files));
  return files;
}

std::optional<std::string> TemplateCatalogServices::classify_agency_document(
    std::string_view pack_kind, const fs::path& path) const {
  return agency_skip_reason(pack_kind, path);
}

Status TemplateCatalogServices::parse_template_document(std::string_view text,
                                                        const fs::path& path) const {
  // The parsed template is dropped; only success or the error matters here. The record is built
  // later from the file itself.
  NUVRA_TRY(parse_role_template_markdown(text, path));
  return ok();
}

// The decision rests on the text of the error, so rewording a parser message can turn a skipped
// file into one that ends the listing.
bool TemplateCatalogServices::is_ignorable_template_error(std::string_view pack_kind,
                                                          std::string_view error) const {
  return is_skippable_agency_error(pack_kind, error);
}

const TemplateCatalogServices& template_catalog_services() {
  // A function static, so the reference stays valid for the rest of the program when no override
  // is in force.
  static const TemplateCatalogServices builtin;
  return platform::current_or<const TemplateCatalogServices>(builtin);
}

std::string preferred_template_locale(const std::optional<std::string>& locale) {
  // Returned untrimmed; order_template_sources normalises it.
  if (locale && !is_blank(*locale)) return *locale;
  // A set but empty LC_ALL still decides: LANG is only asked when LC_ALL is not set.
  if (const char* all = std::getenv("LC_ALL")) return all;
  if (const char* lang = std::getenv("LANG")) return lang;
  return "";
}

Result<TemplateSourceIndex> index_template_source(const TemplateCatalogServices& services,
                                                  const fs::path& root) {
  // Every source is indexed under this one kind, whatever pack it belongs to.
  constexpr std::string_view kKind = "agency_agents";
  NUVRA_TRY_LET(auto files, services.collect_template_markdown_files(root));
  TemplateSourceIndex index;
  for (const auto& file : files) {
    // Asked before the file is read, so a repository document such as README.md cannot fail the
    // listing through its content.
    if (services.classify_agency_document(kKind, file)) continue;
    auto text = read_utf8_file(file);
    if (!text) {
      return fail(fmt::format("读取内置模板失败({}): {}", display(file), text.error().text()));
    }
    if (auto parsed = services.parse_template_document(*text, file); !parsed) {
      if (services.is_ignorable_template_error(kKind, parsed.error().text())) continue;
      return fail(fmt::format("解析内置模板失败({}): {}", display(file), parsed.error().text()));
    }
    const fs::path relative = file.lexically_relative(root);
    // The relative path is empty when the two paths have no common base and starts with ".." when
    // the file lies outside root. Either would give an id that cannot be joined to root again.
    if (relative.empty() || *relative.begin() == "..") {
      return fail(fmt::format("计算模板相对路径失败({}): prefix not found", display(file)));
    }
    std::string id = generic(relative);
    // "team/lead.md" becomes "team/lead" while "team/lead.markdown" stays whole, so both can live
    // in one folder under separate ids. build_template_record reverses this rule, and the two must
    // change together.
    if (id.ends_with(".md")) id.resize(id.size() - 3);
    index.emplace(std::move(id), file);
  }
  return index;
}

Result<std::vector<OpcTemplateSummary>> list_builtin_template_catalog(
    const TemplateCatalogServices& services, const std::optional<OpcTemplateListQuery>& query,
    const std::optional<std::string>& locale) {
  NUVRA_TRY_LET(auto sources, services.list_template_sources());
  if (sources.empty()) return fail("未找到内置模板目录");
  std::map<std::string, std::vector<TemplateSource>> packs;
  // The map puts packs in id order, whatever order the sources came in. The key is copied before
  // push_back moves the source, so pack_id is still intact when it is read.
  for (auto& s : sources) packs[s.pack_id].push_back(std::move(s));
  const std::string preferred = preferred_template_locale(locale);

  std::vector<OpcTemplateSummary> listed;
  for (auto& [pack_id, pack_sources] : packs) {
    auto ordered = services.order_template_sources(std::move(pack_sources), preferred);
    // Runs parallel to ordered: indexes[i] belongs to ordered[i].
    std::vector<TemplateSourceIndex> indexes;
    std::set<std::string> ids;
    for (const auto& source : ordered) {
      NUVRA_TRY_LET(auto index, index_template_source(services, source.root));
      for (const auto& [id, file] : index) ids.insert(id);
      indexes.push_back(std::move(index));
    }
    for (const auto& id : ids) {
      // Pointers into ordered, which must not change while they are in use. Each id came from at
      // least one index, so holders[0] exists. Of three holders zh-CN, en and fr, only the first
      // two are used.
      std::vector<const TemplateSource*> holders;
      for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (indexes[i].contains(id)) holders.push_back(&ordered[i]);
      }
      auto record = services.build_template_record(pack_id, id, *holders[0],
                                                   holders.size() > 1 ? holders[1] : nullptr);
      if (!record) continue;
      // The record passes through JSON again to become a summary; one that does not fit the
      // summary's shape is left out like one that could not be built.
      auto summary = from_json_value<OpcTemplateSummary>(bj::value(*record));
      if (!summary) continue;
      listed.push_back(std::move(*summary));
    }
  }

  if (!query) return listed;
  auto keep = [&](auto pred) {
    listed.erase(std::remove_if(listed.begin(), listed.end(), [&](const auto& s) { return !pred(s); }),
                 listed.end());
  };
  // Filters combine: each one narrows what the previous left.
  if (auto search = filter_text(query->search)) {
    const std::string needle = ascii_lower(*search);
    keep([&](const OpcTemplateSummary& s) { return search_hit(s, needle); });
  }
  // Unlike search, this is an exact, case-sensitive match on the trimmed text, and a template
  // without a category never matches.
  if (auto category = filter_text(query->category)) {
    keep([&](const OpcTemplateSummary& s) { return s.category == *category; });
  }
  if (auto kind = filter_text(query->source_kind)) {
    keep([&](const OpcTemplateSummary& s) { return s.source_kind == *kind; });
  }
  // Applied last, so the limit counts matches and not templates looked at. A limit of 0 gives an
  // empty list; one above the size changes nothing.
  if (query->limit && listed.size() > *query->limit) listed.resize(*query->limit);
  return listed;
}

// Replaces whatever warnings the summary brought with it and sets the count from the new list, so
// the two cannot disagree.
OpcTemplateSummary apply_template_quality_warnings(OpcTemplateSummary summary,
                                                   const bj::object& record) {
  // A missing or null key counts as empty text. A value that is not a string is serialised, so
  // front matter stored as a JSON object works as well as front matter stored as text.
  auto text = [&](std::string_view key) -> std::string {
    const bj::value* v = record.if_contains(key);
    if (v == nullptr || v->is_null()) return "";
    if (v->is_string()) return std::string(v->as_string());
    return bj::serialize(*v);
  };
  summary.quality_warnings = template_quality_warnings(
      text("rawFrontmatterJson"), text("missionMd"), text("rulesMd"), text("workflowMd"));
  summary.warning_count = static_cast<std::uint32_t>(summary.quality_warnings.size());
  return summary;
}

}  // namespace nuvra::domain::company
