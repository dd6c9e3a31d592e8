// Role template markdown.
#include "domain/company/role_template_markdown.h"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/company/company_slug.h"
#include "storage/atomic_file.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::company {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Maps each column to its field in a single place. A column added to the table reaches
// OpcRoleTemplate only when it is listed here.
const storage::RowTable<OpcRoleTemplate>& template_rows() {
  using R = OpcRoleTemplate;
  using storage::column;
  // Built on the first call and shared afterwards; C++ makes the initialization of a local static
  // safe between threads.
  static const storage::RowTable<R> table(
      "role_templates",
      {
          // The JSON columns are read before the rest.
          storage::json_or_empty_object<&R::raw_frontmatter_json>("raw_frontmatter_json"),
          storage::json_or_empty_object<&R::raw_sections_json>("raw_sections_json"),
          column<&R::id>("id"),
          column<&R::tenant_id>("tenant_id"),
          column<&R::source_kind>("source_kind"),
          column<&R::source_ref>("source_ref"),
          column<&R::source_version>("source_version"),
          column<&R::slug>("slug"),
          column<&R::title>("title"),
          column<&R::summary>("summary"),
          column<&R::icon>("icon"),
          column<&R::accent_color>("accent_color"),
          column<&R::tagline>("tagline"),
          column<&R::category>("category"),
          column<&R::status>("status"),
          column<&R::identity_md>("identity_md"),
          column<&R::mission_md>("mission_md"),
          column<&R::rules_md>("rules_md"),
          column<&R::workflow_md>("workflow_md"),
          column<&R::deliverable_template_md>("deliverable_template_md"),
          column<&R::success_metrics_md>("success_metrics_md"),
          column<&R::source_markdown_path>("source_markdown_path"),
          column<&R::derived_openclaw_soul_path>("derived_openclaw_soul_path"),
          column<&R::derived_openclaw_agents_path>("derived_openclaw_agents_path"),
          column<&R::created_by>("created_by"),
          column<&R::updated_by>("updated_by"),
          column<&R::created_at>("created_at"),
          column<&R::updated_at>("updated_at"),
          column<&R::archived_at>("archived_at"),
      });
  return table;
}

// Every leading and trailing `quote` removed.
std::string_view strip_quotes(std::string_view v, char quote) {
  while (!v.empty() && v.front() == quote) v.remove_prefix(1);
  while (!v.empty() && v.back() == quote) v.remove_suffix(1);
  return v;
}

// Splits at '\n' and drops one '\r' before it, so "a\r\nb\n" gives "a", "b" and "". Empty text
// still gives one empty line, so front() is valid on the result. The views point into text, which
// must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

Result<OpcRoleTemplate> read_role_template_row(const storage::Statement& row) {
  return template_rows().read_named(row);
}

Result<OpcRoleTemplate> load_role_template_row(storage::Connection& connection,
                                               std::string_view template_id) {
  // The lambda collects the prepare, bind, step and read errors so that the message prefix is
  // added once, below.
  auto row = [&]() -> Result<OpcRoleTemplate> {
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT * FROM role_templates WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, template_id));
    NUVRA_TRY(storage::step_to_row(s));
    return read_role_template_row(s);
  }();
  if (!row) return fail("Failed to read template details: {}", row.error());
  return row;
}

// Returns the key and value pairs between two "---" lines and the text after them. Without an
// opening fence the text comes back whole, including its leading blanks, with no pairs.
std::pair<Frontmatter, std::string> parse_frontmatter(std::string_view text) {
  std::size_t lead = 0;
  while (lead < text.size() &&
         (text[lead] == ' ' || text[lead] == '\t' || text[lead] == '\n' || text[lead] == '\r')) {
    ++lead;
  }
  const std::string_view rest = text.substr(lead);
  std::vector<std::string_view> lines = split_lines(rest);
  // The prefix test alone would accept "----", so the trimmed first line must also equal "---".
  if (!rest.starts_with("---") || trim(lines.front()) != "---") {
    return {Frontmatter{}, std::string(text)};
  }
  Frontmatter frontmatter;
  std::size_t i = 1;
  // If no closing fence is found, i ends at lines.size(): all remaining lines are read as
  // frontmatter and the body is empty.
  for (; i < lines.size(); ++i) {
    if (trim(lines[i]) == "---") break;
    // Splits at the first colon only, so a value may contain more of them. Lines without a colon
    // are skipped, and a repeated key keeps its last value.
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(lines[i].substr(0, colon));
    std::string_view value = trim(lines[i].substr(colon + 1));
    // Double quotes go first, then single ones, and not in matched pairs: "'x'" becomes x, but
    // '"x"' keeps its inner double quotes.
    value = strip_quotes(strip_quotes(value, '"'), '\'');
    frontmatter[std::string(key)] = std::string(value);
  }
  std::string body;
  for (std::size_t j = i + 1; j < lines.size(); ++j) {
    // Joining with '\n' turns Windows line ends in the body into plain ones.
    if (j > i + 1) body += '\n';
    body += lines[j];
  }
  return {std::move(frontmatter), std::move(body)};
}

// Tries the name, then the file's stem, and last spells out the name's code points in hex, so that
// a result is never empty. If slugify_company_name finds nothing usable in 角色, and no file helps,
// the slug is "template-89d2-8272".
std::string role_template_slug(std::string_view name,
                               const std::optional<fs::path>& file_path) {
  std::string slug = slugify_company_name(name);
  if (!slug.empty()) return slug;
  if (file_path) {
    const std::string stem = file_path->stem().string();
    // File names can hold arbitrary bytes, so a stem that is not valid UTF-8 is skipped.
    if (is_valid_utf8(stem)) slug = slugify_company_name(stem);
    if (!slug.empty()) return slug;
  }
  std::vector<std::string> points;
  for (std::size_t i = 0; i < name.size();) {
    // next_utf8_scalar moves i forward itself, which is why the loop header has no step.
    points.push_back(fmt::format("{:x}", static_cast<std::uint32_t>(next_utf8_scalar(name, i))));
  }
  return "template-" + fmt::format("{}", fmt::join(points, "-"));
}

Result<RoleTemplateDocument> parse_role_template_markdown(
    std::string_view text, const std::optional<fs::path>& file_path) {
  auto [frontmatter, body] = parse_frontmatter(text);
  auto name = frontmatter.find("name");
  if (name == frontmatter.end() || blank(name->second)) {
    return fail("模板 frontmatter 缺少 name");
  }
  RoleTemplateDocument doc;
  // Kept as parsed, so blanks inside quotes survive in the name, while the category below is
  // trimmed.
  doc.name = name->second;
  if (auto d = frontmatter.find("description"); d != frontmatter.end()) doc.description = d->second;
  if (auto c = frontmatter.find("category"); c != frontmatter.end() && !blank(c->second)) {
    doc.category = std::string(trim(c->second));
  }
  doc.slug = role_template_slug(doc.name, file_path);
  // Text before the first "## " heading is stored under this title.
  std::string title = "Body";
  std::vector<std::string_view> lines;
  auto close = [&] {
    // A heading directly followed by another stores nothing. One followed by a blank line stores
    // an empty string, which the lookup and the renderer both pass over. If a title repeats, the
    // later section replaces the earlier one.
    if (lines.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += '\n';
      joined += lines[i];
    }
    doc.sections[title] = std::string(trim(joined));
    lines.clear();
  };
  for (std::string_view line : split_lines(body)) {
    // Only second-level headings split the text; "### Detail" stays inside its section.
    if (line.starts_with("## ")) {
      close();
      title = std::string(trim(line.substr(3)));
      continue;
    }
    lines.push_back(line);
  }
  // The last section has no heading after it to close it, so it is stored here.
  close();
  // Moved only now, because the iterators above point into the map until their values are copied
  // out.
  doc.frontmatter = std::move(frontmatter);
  return doc;
}

std::string normalize_section_title(std::string_view title) {
  return std::string(trim(lowercase_unicode(trim(title))));
}

// The order here is the order in which sections are rendered. The first entry is the heading that
// is written, the member pointer says which column holds the text, and the list holds other
// headings for the same section, English and Chinese.
const std::array<TemplateSection, 6>& template_sections() {
  static const std::array<TemplateSection, 6> kSections = {{
      {"Identity",
       &OpcRoleTemplate::identity_md,
       {"Identity", "Identity & Memory", "Profile", "角色身份", "画像"}},
      {"Mission", &OpcRoleTemplate::mission_md, {"Mission", "Core Mission", "角色使命"}},
      {"Rules",
       &OpcRoleTemplate::rules_md,
       {"Rules", "Critical Rules", "Operating Rules", "关键规则", "执行规则"}},
      {"Workflow", &OpcRoleTemplate::workflow_md, {"Workflow", "Workflow Process", "工作流过程"}},
      {"Deliverable Template",
       &OpcRoleTemplate::deliverable_template_md,
       {"Deliverable Template", "Deliverables", "Technical Deliverables", "交付物模板"}},
      {"Success Metrics", &OpcRoleTemplate::success_metrics_md, {"Success Metrics", "成功标准"}},
  }};
  return kSections;
}

// The order of titles sets the priority, not the order of the map. A match with blank text is
// passed over and the search goes on, so a later alias can still supply the section.
std::optional<std::string> find_role_template_section(
    const std::map<std::string, std::string>& sections, std::span<const std::string_view> titles) {
  for (std::string_view title : titles) {
    if (title.empty()) continue;
    const std::string wanted = normalize_section_title(title);
    for (const auto& [name, text] : sections) {
      if (normalize_section_title(name) == wanted && !blank(text)) return std::string(trim(text));
    }
  }
  return std::nullopt;
}

// Builds markdown from the record. Raw frontmatter takes precedence over the columns, but for
// sections it is the reverse: the columns win and the raw sections are a fallback.
std::string render_role_template_markdown(const OpcRoleTemplate& record) {
  std::vector<std::string> lines{"---"};
  std::size_t frontmatter_lines = 0;
  if (const bj::object* fm = record.raw_frontmatter_json.if_object()) {
    std::vector<std::string_view> keys;
    for (const auto& member : *fm) keys.push_back(member.key());
    // Sorting makes the output independent of the order in which the JSON object holds its keys.
    std::sort(keys.begin(), keys.end());
    for (std::string_view key : keys) {
      const bj::value& v = fm->at(key);
      if (v.is_string()) {
        lines.push_back(fmt::format("{}: {}", key, std::string_view(v.as_string())));
      } else if (v.is_number() || v.is_bool()) {
        lines.push_back(fmt::format("{}: {}", key, json::write(v)));
      } else {
        // Nulls, arrays and objects have no one-line form here. They are left out and not counted,
        // so frontmatter made only of them still leads to the column fallback.
        continue;
      }
      ++frontmatter_lines;
    }
  }
  // Reached only if no raw line was written. A single raw scalar is enough to keep the columns out
  // of the frontmatter.
  if (frontmatter_lines == 0) {
    lines.push_back("name: " + record.title);
    auto add = [&](std::string_view key, const std::optional<std::string>& value) {
      if (value && !blank(*value)) lines.push_back(fmt::format("{}: {}", key, trim(*value)));
    };
    add("description", record.summary);
    add("emoji", record.icon);
    add("color", record.accent_color);
    add("vibe", record.tagline);
  }
  lines.push_back("---");
  lines.push_back("");
  std::vector<std::pair<std::string, std::string>> sections;
  for (const TemplateSection& section : template_sections()) {
    const std::string& text = record.*(section.member);
    if (!blank(text)) sections.emplace_back(section.title, std::string(trim(text)));
  }
  // Raw sections are used only when all the section columns are blank, so the two sources are
  // never mixed.
  if (sections.empty()) {
    if (const bj::object* raw = record.raw_sections_json.if_object()) {
      std::vector<std::string_view> keys;
      for (const auto& member : *raw) keys.push_back(member.key());
      std::sort(keys.begin(), keys.end());
      for (std::string_view key : keys) {
        const bj::value& v = raw->at(key);
        if (v.is_string() && !blank(v.as_string())) {
          sections.emplace_back(std::string(key), std::string(trim(v.as_string())));
        }
      }
    }
  }
  // Uses the title column even when the raw frontmatter carries a different name.
  lines.push_back("# " + record.title);
  if (sections.empty()) {
    // With no sections at all, the summary stands in as the body text.
    if (!blank(record.summary)) {
      lines.push_back("");
      lines.push_back(std::string(trim(record.summary)));
    }
  } else {
    for (const auto& [title, text] : sections) {
      lines.push_back("");
      // "Body" is the parser's own label for text without a heading, so it is not written out as
      // one.
      if (title != "Body") lines.push_back("## " + title);
      lines.push_back(text);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Prefers the source file's exact text, so while that file can be read, changes to the record's
// columns do not show in the result.
std::string role_template_markdown(const OpcRoleTemplate& record) {
  if (record.source_markdown_path && !blank(*record.source_markdown_path)) {
    auto text = storage::read_file_if_exists(fs::path(*record.source_markdown_path));
    // The first test covers a failed read and the second a missing file. Either one, or invalid
    // UTF-8, falls back to rendering; an existing empty file is returned as it is.
    if (text && *text && is_valid_utf8(**text)) return **text;
  }
  return render_role_template_markdown(record);
}

}  // namespace nuvra::domain::company
