// The contribution sequences of foreign plugin packages.
#include "domain/plugins/bundle_projections.h"

#include <algorithm>
#include <string>

#include <boost/json.hpp>

#include "domain/plugins/installer/package_text.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

using FrontMatter = std::optional<std::string> (*)(std::string_view, std::string_view);

// Keeps the key in the record with a null value, so readers see the same set of fields whether or
// not the text was found.
bj::value or_null(const std::optional<std::string>& s) {
  return s ? bj::value(*s) : bj::value(nullptr);
}

// The opening of the marker is enough; neither a name nor closing braces are looked for.
bool has_include_marker(std::string_view text) {
  return text.find("{{include:") != std::string_view::npos;
}

// The next file whose path passes `accept`, moved past; none at the end.
template <class Accept>
const BundleFile* next_file(BundleFileCursor& cursor, Accept accept) {
  // The position moves past a file before it is judged, so rejected files are not examined again
  // by this cursor and the next call resumes after the match. The returned pointer refers into the
  // caller's vector, which must stay alive and unchanged while it is used.
  const std::vector<BundleFile>& files = *cursor.files;
  while (cursor.position < files.size()) {
    const BundleFile& file = files[cursor.position++];
    if (accept(file.path)) return &file;
  }
  return nullptr;
}

bj::object agent_record(const BundleFile& file, std::string id, std::string source_format,
                        FrontMatter front_matter) {
  // Invalid UTF-8 is replaced for parsing and for the JSON text, while the digest below is taken
  // from the raw bytes, so it identifies the file as it was delivered.
  const std::string text = utf8_lossy(file.content);
  // The fallback reads `id`, so this must come before the move below. An "agents/a.md" without
  // front matter gets "a" as both id and name.
  std::string name = front_matter(text, "name").value_or(id);
  return bj::object{{"id", std::move(id)},
                    {"name", std::move(name)},
                    {"description", or_null(front_matter(text, "description"))},
                    {"relativePath", file.path},
                    {"sourceFormat", std::move(source_format)},
                    {"digest", sha256_hex(file.content)},
                    {"hasTemplateIncludes", has_include_marker(text)},
                    {"projectedTarget", "nuvra_agent_profile_candidate"},
                    {"state", "needs_review"}};
}

bj::object skill_record(const BundleFile& file, FrontMatter front_matter) {
  const std::string text = utf8_lossy(file.content);
  // The front matter name wins, then the folder holding the file, then "skill".
  // "skills/pdf/tools/SKILL.md" without front matter becomes "tools". The result serves as both id
  // and name, so two skills that declare the same name share an id.
  const std::string name =
      front_matter(text, "name").value_or(parent_path_segment(file.path).value_or("skill"));
  return bj::object{{"id", name},
                    {"name", name},
                    {"description", or_null(front_matter(text, "description"))},
                    {"relativePath", file.path},
                    {"digest", sha256_hex(file.content)},
                    {"projectedTarget", "nuvra_skill_instruction"},
                    {"state", "projectable"}};
}

bj::object command_record(const BundleFile& file, std::string id, std::string source_format,
                          FrontMatter front_matter) {
  const std::string text = utf8_lossy(file.content);
  std::optional<std::string> description;
  bool has_prompt = false;
  // The format picks the parser, so it has to be compared before it is moved into the record. The
  // front matter function goes unused for TOML.
  if (source_format == "toml") {
    description = toml_string_value(text, "description");
    // For TOML the prompt is a key of its own, and finding the key is enough; its value is not
    // inspected here.
    has_prompt = toml_has_key(text, "prompt");
  } else {
    description = front_matter(text, "description");
    // In Markdown the file is itself the prompt. The whole text is tested, front matter included,
    // so a file of blanks such as " \n" has none.
    has_prompt = !is_blank(text);
  }
  // This tells whether a description was found, so one that was found but is empty still counts.
  const bool has_description = description.has_value();
  return bj::object{{"id", std::move(id)},
                    {"relativePath", file.path},
                    {"sourceFormat", std::move(source_format)},
                    {"description", or_null(description)},
                    {"hasPrompt", has_prompt},
                    {"hasDescription", has_description},
                    {"hasTemplateIncludes", has_include_marker(text)},
                    {"projectedTarget", "nuvra_command_shortcut"},
                    {"state", "preview_only"}};
}

}  // namespace

bool keep_unless_tmp_sibling(const std::vector<BundleFile>& files, std::string_view path) {
  if (!path.ends_with(".tmpl")) return true;
  // Five is the length of ".tmpl", so "commands/a.md.tmpl" is looked up as "commands/a.md". A path
  // that is just ".tmpl" gives an empty twin and is kept unless some file has an empty path.
  const std::string_view twin = path.substr(0, path.size() - 5);
  return std::none_of(files.begin(), files.end(),
                      [&](const BundleFile& f) { return f.path == twin; });
}

// The cheap prefix and suffix tests come first, because the twin check scans the whole file list.
// Matching is case-sensitive, so "agents/c.MD" is left out, and files in deeper folders below
// "agents/" qualify too.
bool is_claude_agent_file(std::string_view path, const std::vector<BundleFile>& files) {
  return path.starts_with("agents/") && (path.ends_with(".md") || path.ends_with(".md.tmpl")) &&
         keep_unless_tmp_sibling(files, path);
}

// The same rule as for agents under another folder. Just Markdown and its templates qualify, so a
// TOML command yields no Claude record.
bool is_claude_command_file(std::string_view path, const std::vector<BundleFile>& files) {
  return path.starts_with("commands/") &&
         (path.ends_with(".md") || path.ends_with(".md.tmpl")) &&
         keep_unless_tmp_sibling(files, path);
}

std::optional<bj::object> next_codex_agent_projection(BundleFileCursor& cursor) {
  // No twin check is made here, unlike for Claude: "agents/a.md" and "agents/a.md.tmpl" each give
  // a record, both with the id "a", told apart by path and source format.
  const BundleFile* file = next_file(cursor, [](std::string_view p) {
    return is_codex_agent_file(p);
  });
  if (file == nullptr) return std::nullopt;
  // The fallback covers a path that yields no name, such as "agents/.md".
  return agent_record(*file, codex_agent_name_from_path(file->path).value_or("agent"),
                      codex_agent_source_format(file->path), parse_codex_frontmatter);
}

std::optional<bj::object> next_claude_agent_projection(BundleFileCursor& cursor) {
  // The predicate captures the cursor because the twin check needs the full file list, including
  // files the cursor has already passed. It reads the list and leaves the position alone.
  const BundleFile* file = next_file(cursor, [&](std::string_view p) {
    return is_claude_agent_file(p, *cursor.files);
  });
  if (file == nullptr) return std::nullopt;
  // The format is fixed, so a template without a rendered twin is also reported as "markdown",
  // where the Codex record says "markdown_template".
  return agent_record(*file, template_name_from_path(file->path).value_or("agent"), "markdown",
                      parse_claude_frontmatter);
}

std::optional<bj::object> next_codex_skill_projection(BundleFileCursor& cursor) {
  const BundleFile* file = next_file(cursor, [](std::string_view p) {
    return is_codex_skill_file(p);
  });
  if (file == nullptr) return std::nullopt;
  // The dialects share the record builder and differ in which paths they accept and in the front
  // matter parser passed along.
  return skill_record(*file, parse_codex_frontmatter);
}

std::optional<bj::object> next_claude_skill_projection(BundleFileCursor& cursor) {
  const BundleFile* file = next_file(cursor, [](std::string_view p) {
    return is_claude_skill_file(p);
  });
  if (file == nullptr) return std::nullopt;
  return skill_record(*file, parse_claude_frontmatter);
}

std::optional<bj::object> next_codex_command_projection(BundleFileCursor& cursor) {
  const BundleFile* file = next_file(cursor, [](std::string_view p) {
    return is_codex_command_file(p);
  });
  if (file == nullptr) return std::nullopt;
  // The format derived from the path also decides how command_record reads the content: "toml"
  // selects the key lookup, anything else the front matter parser.
  return command_record(*file, codex_command_name_from_path(file->path).value_or("command"),
                        codex_command_source_format(file->path), parse_codex_frontmatter);
}

std::optional<bj::object> next_claude_command_projection(BundleFileCursor& cursor) {
  const BundleFile* file = next_file(cursor, [&](std::string_view p) {
    return is_claude_command_file(p, *cursor.files);
  });
  if (file == nullptr) return std::nullopt;
  return command_record(*file, template_name_from_path(file->path).value_or("command"),
                        "markdown", parse_claude_frontmatter);
}

std::optional<bj::object> next_plugin_asset_projection(BundleFileCursor& cursor,
                                                       const bj::object& package) {
  const BundleFile* file = next_file(cursor, [](std::string_view p) {
    return is_plugin_asset_file(p);
  });
  if (file == nullptr) return std::nullopt;
  // The content is hashed but not decoded, as assets may be binary. The kind depends on the
  // package as well as the path: a file named as its "composerIcon" is reported as "composer_icon"
  // whatever its own name suggests.
  return bj::object{{"relativePath", file->path},
                    {"assetKind", brand_asset_kind(file->path, package)},
                    {"mediaType", plugin_asset_media_type(file->path)},
                    {"digest", sha256_hex(file->content)},
                    {"projectedTarget", "nuvra_plugin_brand_asset"},
                    {"state", "metadata_only"}};
}

std::optional<bj::object> next_plugin_documentation_projection(BundleFileCursor& cursor) {
  const BundleFile* file = next_file(cursor, [](std::string_view p) {
    return is_plugin_documentation_file(p);
  });
  if (file == nullptr) return std::nullopt;
  // Title and summary come from the decoded text and become null when no suitable line is found.
  // The digest again uses the raw bytes, so it can differ from a hash of the text shown.
  const std::string text = utf8_lossy(file->content);
  return bj::object{{"id", documentation_id_from_path(file->path)},
                    {"title", or_null(markdown_first_heading(text))},
                    {"relativePath", file->path},
                    {"summary", or_null(markdown_summary_line(text))},
                    {"digest", sha256_hex(file->content)},
                    {"projectedTarget", "nuvra_plugin_documentation"},
                    {"state", "preview_only"}};
}

}  // namespace nuvra::domain::plugins
