// Commands and agents of a cached plugin as skills and role templates.
#include "commands/plugin_import_plan/command_agent_projection.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

#include "commands/plugin_import_plan/skill_links.h"
#include "commands/skills/folder_install.h"
#include "commands/skills/skill_readers.h"
#include "domain/company/company_slug.h"
#include "domain/plugins/role_templates.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::commands::plugin_import_plan {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// In bytes, 256 KiB. It is applied to the size on disk and again to what was read.
constexpr std::size_t kTextFileLimit = 262144;

// A value that is not an object, a missing key and a member that is not a string all give the same
// empty result, so callers need just one fallback.
std::optional<std::string> text_of(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// The pointer leads into v and is valid only as long as v is.
const bj::array* list_of(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  return m ? m->if_array() : nullptr;
}

std::string_view trim_end_view(std::string_view text) { return trim_end(text); }

// The views point into text, which has to outlive them. A final line break yields one more empty
// line, so "a\nb\n" gives "a", "b" and "", and empty text gives a single empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Just after the first full stop of a ". " that starts at byte 19 or later.
std::optional<std::size_t> first_sentence_break(std::string_view text) {
  // The offset keeps a very short opening sentence from standing alone. In "Reviews code. Then it
  // writes tests. Done." the stop at byte 12 is passed over, the one at byte 34 is taken, and the
  // result is 35: the full stop is kept and the space is not.
  const std::size_t at = text.size() > 19 ? text.find(". ", 19) : std::string_view::npos;
  if (at == std::string_view::npos) return std::nullopt;
  return at + 1;
}

// A blank display name counts as missing and gives way to the package name; without a package the
// result is empty.
std::string display_name_of(const bj::value& projection) {
  const bj::object* o = projection.if_object();
  const bj::value* package = o ? o->if_contains("package") : nullptr;
  const auto display = package ? text_of(*package, "displayName") : std::nullopt;
  if (display && !is_blank(*display)) return *display;
  return package ? text_of(*package, "name").value_or("") : "";
}

std::string package_name_of(const bj::value& projection) {
  const bj::object* o = projection.if_object();
  const bj::value* package = o ? o->if_contains("package") : nullptr;
  return package ? text_of(*package, "name").value_or("") : "";
}

// Markdown whose body says something, or none.
struct ReadableItem {
  // The whole file, front matter included, since the digest of an item is taken over it; split
  // holds the parts its content is built from.
  std::string text;
  FrontMatterSplit split;
};
// Gives nothing when the entry's format is not "markdown", it has no path, its file cannot be read
// as package text, or there is only front matter with a blank body.
std::optional<ReadableItem> readable_markdown(const bj::value& entry, const fs::path& root) {
  if (text_of(entry, "sourceFormat") != std::optional<std::string>("markdown")) return std::nullopt;
  const auto path = text_of(entry, "relativePath");
  if (!path) return std::nullopt;
  auto text = read_package_text_file(root, *path);
  if (!text) return std::nullopt;
  FrontMatterSplit split = split_front_matter(*text);
  if (is_blank(split.body)) return std::nullopt;
  return ReadableItem{std::move(*text), std::move(split)};
}

std::string digest_text(std::string_view text) { return "sha256:" + sha256_hex_of_bytes(text); }

// Each entry of the projection's list with an id: readable Markdown goes to `take`, the rest
// to `ignored`.
template <class Take>
void each_readable_entry(const bj::value& projection, std::string_view list, const fs::path& root,
                         std::vector<IgnoredProjection>& ignored, Take take) {
  const bj::array* entries = list_of(projection, list);
  if (entries == nullptr) return;
  for (const bj::value& entry : *entries) {
    // An entry without an id is not listed as ignored either, because the ignored list identifies
    // entries by id.
    const auto id = text_of(entry, "id");
    if (!id) continue;
    auto readable = readable_markdown(entry, root);
    if (!readable) {
      ignored.push_back({*id});
      continue;
    }
    take(*id, entry, *readable);
  }
}

}  // namespace

std::optional<std::string> read_package_text_file(const fs::path& root,
                                                  std::string_view relative_path) {
  const fs::path relative{std::string(relative_path)};
  if (relative.is_absolute()) return std::nullopt;
  // Whole path parts are compared, so "notes..old.md" passes while "docs/../x.md" is refused.
  for (const fs::path& part : relative) {
    if (part == "..") return std::nullopt;
  }
  const fs::path file = root / relative;
  struct stat st {};
  // lstat does not follow a symbolic link at the end of the path, so an entry that is itself a
  // link is not a regular file here and is refused.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > kTextFileLimit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The size is checked again because the file may have grown after lstat looked at it.
  if (text.size() > kTextFileLimit || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Recognises front matter only when the text, after an optional byte order mark, opens with a line
// of three dashes. Without that line, or without a closing one, there is no front matter and the
// whole text less the mark is the body.
FrontMatterSplit split_front_matter(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t open = 0;
  if (text.starts_with("---\n")) {
    open = 4;
  } else if (text.starts_with("---\r\n")) {
    open = 5;
  } else {
    return {std::nullopt, std::string(text)};
  }
  std::size_t start = open;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only the end of the line is trimmed, so a carriage return or spaces after the dashes still
    // close the block but an indented "---" does not. "---\nname: a\n---\nBody" splits into "name:
    // a\n" and "Body"; a closing line at the very end leaves an empty body.
    if (trim_end_view(line) == "---") {
      const std::string_view front = text.substr(open, start - open);
      const std::string_view body =
          end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      return {std::string(front), std::string(body)};
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {std::nullopt, std::string(text)};
}

// A line scan, not a YAML parser: the key has to start in the first column with the colon right
// behind it. The first matching line decides; if its value is empty, no later line with the same
// key is tried.
std::optional<std::string> command_front_matter_value(std::string_view front_matter,
                                                      std::string_view key) {
  const std::vector<std::string_view> lines = lines_of(front_matter);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The colon test keeps "description" from matching "descriptions:". For a line that is just
    // the key, substr gives an empty view, which does not equal ":" either.
    if (!line.starts_with(key) || line.substr(key.size(), 1) != ":") continue;
    const std::string_view raw = trim(line.substr(key.size() + 1));
    std::string value;
    // The literal and folded block styles are treated alike: indented lines are joined with single
    // spaces, blank ones are skipped, and the first unindented text ends the block. A "|" followed
    // by "  Reviews", an empty line and "  code" gives "Reviews code".
    if (raw == "|" || raw == ">" || raw == "|-" || raw == ">-" || raw == "|+" || raw == ">+") {
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        const std::string_view next = lines[j];
        if (!is_blank(next) && !next.starts_with(' ') && !next.starts_with('\t')) break;
        const std::string_view t = trim(next);
        if (t.empty()) continue;
        if (!value.empty()) value += ' ';
        value += t;
      }
    } else {
      // Double quotes are stripped from both ends first, then single ones, so "'x'" in double
      // quotes comes out as x. Quotes inside the value stay.
      std::string_view v = raw;
      while (v.starts_with('"')) v.remove_prefix(1);
      while (v.ends_with('"')) v.remove_suffix(1);
      while (v.starts_with('\'')) v.remove_prefix(1);
      while (v.ends_with('\'')) v.remove_suffix(1);
      value = std::string(trim(v));
    }
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A heading serves as well as prose: "## Review code" gives "Review code". A first line made of
// hash signs alone gives an empty string, not the line after it.
std::optional<std::string> first_body_line(std::string_view body) {
  for (std::string_view line : lines_of(body)) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    while (t.starts_with('#')) t.remove_prefix(1);
    return std::string(trim(t));
  }
  return std::nullopt;
}

// Puts text on one line with single spaces and limits it to 300 characters. Descriptions, hints
// and the quoted YAML values all pass through here.
std::string normalized_description(std::string_view text) {
  std::istringstream words{std::string(text)};
  std::string joined, word;
  while (words >> word) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // Characters, not bytes: cut at the 299th code point.
  std::size_t count = 0, i = 0, cut = 0;
  while (i < joined.size()) {
    (void)next_utf8_scalar(joined, i);
    ++count;
    // Remembers the byte position after 299 characters while the count goes on. A text of exactly
    // 300 is returned whole; one of 301 is cut to 299 plus the ellipsis, again 300.
    if (count == 299) cut = i;
  }
  if (count > 300) return joined.substr(0, cut) + "\xE2\x80\xA6";
  return joined;
}

// Inner double quotes become single ones so that they cannot end the YAML string, and normalising
// has already removed the line breaks. The 300-character limit applies here too.
std::string yaml_quoted(std::string_view text) {
  std::string out = normalized_description(text);
  std::replace(out.begin(), out.end(), '"', '\'');
  return "\"" + out + "\"";
}

// Cuts at whichever marker comes first, then keeps the opening sentence. The second marker is a
// backslash followed by the letter n, as found in descriptions that spell out their line breaks,
// and not a real line break.
std::string agent_description_summary(std::string_view text) {
  std::size_t cut = text.size();
  for (std::string_view marker :
       {std::string_view("<example>"), std::string_view("\\n"), std::string_view("Examples:")}) {
    cut = std::min(cut,
                   text.find(marker) == std::string_view::npos ? text.size() : text.find(marker));
  }
  std::string_view t = trim(text.substr(0, cut));
  if (auto stop = first_sentence_break(t)) t = t.substr(0, *stop);
  return normalized_description(t);
}

// Planning and importing both build the reference here. An item is recognised as already imported
// by comparing this text with the stored one, so a change of form would turn earlier imports into
// conflicts.
std::string command_source_ref(std::string_view prefix, std::string_view id) {
  return std::string(prefix) + "commands/" + std::string(id);
}
std::string agent_source_ref(std::string_view prefix, std::string_view id) {
  return std::string(prefix) + "agents/" + std::string(id);
}

// Plans without writing anything: each readable command becomes an item with its target id, its
// flags against the skills that are planned or installed, and the finished SKILL.md text.
// import_command_projection later writes that text as it stands.
std::vector<PluginImportCommandItem> plan_command_projections(
    const bj::value& projection, const fs::path& root, std::string_view label,
    std::string_view prefix, const std::vector<InstalledSkillSource>& installed,
    const std::vector<std::string>& plan_skill_targets, std::vector<IgnoredProjection>& ignored) {
  std::vector<PluginImportCommandItem> items;
  const std::string display = display_name_of(projection);
  const std::string package = package_name_of(projection);
  each_readable_entry(
      projection, "commands", root, ignored,
      [&](const std::string& command_id, const bj::value& entry, const ReadableItem& read) {
        const std::optional<std::string> id = command_id;
        const ReadableItem* readable = &read;
        const std::string front = readable->split.front_matter.value_or("");
        PluginImportCommandItem item;
        item.id = *id;
        item.relative_path = text_of(entry, "relativePath").value_or("");
        // The front matter's description comes first, then the first line of the body. If neither
        // exists the field stays unset, and only the generated skill text gets a stock phrase.
        auto described = command_front_matter_value(front, "description");
        if (!described) described = first_body_line(readable->split.body);
        if (described) item.description = normalized_description(*described);
        // Label, package and command id are joined before normalising, so equally named commands
        // of two packages get different targets. Different inputs may still normalise to one id,
        // which the two loops below look for.
        item.target_skill_id =
            skills::normalize_skill_id(std::string(label) + "-" + package + "-" + *id);
        const std::string ref = command_source_ref(prefix, *id);
        for (const std::string& target : plan_skill_targets) {
          if (target == item.target_skill_id) item.conflict = true;
        }
        // An installed skill under the same id is the earlier import of this command if its source
        // reference matches, and a conflict if it came from elsewhere.
        for (const InstalledSkillSource& skill : installed) {
          if (skill.id != item.target_skill_id) continue;
          if (skill.source_ref != ref) item.conflict = true;
          if (skill.source_ref == ref) item.already_imported = true;
        }
        const std::string& body = readable->split.body;
        // An exclamation mark directly before a backtick marks a command that the original app ran
        // itself. The flag is kept on the item and also adds the advice further down.
        item.runs_shell = body.find("!`") != std::string::npos;
        // The body is passed on with its placeholders unfilled, so this text explains how to read
        // $ARGUMENTS and $1 and when the skill applies. The parts added below depend on the
        // command.
        std::string explanation =
            "This Skill is the `/" + *id + "` command of the " + display +
            " plugin. Use it when the user types `/" + *id +
            "` or asks for what it describes. Whatever the user wrote after `/" + *id +
            "` is the command's input: use it wherever the instructions below "
            "say `$ARGUMENTS`, and its first, second\xE2\x80\xA6 words where they say "
            "`$1`, `$2`\xE2\x80\xA6";
        if (auto hint = command_front_matter_value(front, "argument-hint")) {
          explanation += " The command expects: " + normalized_description(*hint) + ".";
        }
        // A plain substring search in lower case, so "Agents" or "subagent" in the body adds the
        // advice as well.
        if (ascii_lowercase(body).find("agent") != std::string::npos) {
          explanation +=
              " Where the instructions say to launch or use an agent, do that part yourself in "
              "this "
              "chat; Nuvra has no separate agents to hand it to.";
        }
        if (item.runs_shell) {
          explanation +=
              " Lines written as ! followed by a command in backticks were run by the original app "
              "before it read these instructions; run the ones you need with run_command, which "
              "asks "
              "for approval like any other command.";
        }
        const std::string description_line =
            item.description.value_or("A command from this plugin") + " (the /" + *id +
            " command from " + display + ")";
        // The description is quoted and limited together with its suffix naming the command.
        // Trailing blanks of the body are removed, so the file ends in exactly one line break.
        item.skill_md = "---\nname: " + *id + "\ndescription: " + yaml_quoted(description_line) +
                        "\n---\n\n<!-- Nuvra brought this in from the plugin command " +
                        item.relative_path + ". -->\n\n> " + explanation + "\n\n" +
                        std::string(trim_end_view(body)) + "\n";
        // Taken over the source file, not the generated text, so rewording the explanation above
        // leaves the digest unchanged.
        item.digest = digest_text(readable->text);
        items.push_back(std::move(item));
      });
  return items;
}

// Like the planning of commands, but conflicts are looked up in the role template store by slug.
// That lookup can fail, and then the whole plan fails rather than leaving out one agent.
Result<std::vector<PluginImportAgentItem>> plan_agent_projections(
    const bj::value& projection, const fs::path& root, std::string_view prefix,
    std::vector<IgnoredProjection>& ignored) {
  std::vector<PluginImportAgentItem> items;
  const std::string display = display_name_of(projection);
  const std::string package = package_name_of(projection);
  Status store_status = ok();
  each_readable_entry(
      projection, "agents", root, ignored,
      [&](const std::string& agent_id, const bj::value& entry, const ReadableItem& read) {
        // The callback cannot stop the loop around it, so after a failed lookup the remaining
        // agents are passed over here and the error is returned once the loop is done.
        if (!store_status) return;
        const std::optional<std::string> id = agent_id;
        const ReadableItem* readable = &read;
        const std::string front = readable->split.front_matter.value_or("");
        PluginImportAgentItem item;
        item.id = *id;
        item.name = text_of(entry, "name").value_or(*id);
        std::optional<std::string> summary;
        if (auto d = command_front_matter_value(front, "description");
            d && *d != "|" && *d != ">" && *d != "|-" && *d != ">-") {
          std::string s = agent_description_summary(*d);
          if (!s.empty()) summary = s;
        }
        // Also reached when a description exists but nothing is left of it, for example because it
        // opens with "<example>".
        if (!summary) {
          if (auto line = first_body_line(readable->split.body)) {
            std::string s = agent_description_summary(*line);
            if (!s.empty()) summary = s;
          }
        }
        item.description = summary;
        // Built from the package name and the agent's id, not from its display name, so the slug
        // stays the same when the displayed name changes.
        item.role_slug = domain::company::slugify_company_name(package + "-" + *id);
        const std::string ref = agent_source_ref(prefix, *id);
        auto found = domain::plugins::find_imported_agent_source(item.role_slug);
        if (!found) {
          store_status = fail(found.error());
          return;
        }
        const std::optional<std::string>& stored = *found;
        // With no stored reference, or an empty one, neither flag is set. The same reference means
        // this agent was imported before; a different one means the slug is taken by another
        // source.
        if (stored && !stored->empty()) {
          (*stored == ref ? item.already_imported : item.conflict) = true;
        }
        const std::string relative = text_of(entry, "relativePath").value_or("");
        // The name is quoted like the description, so a colon or a quote in either does not break
        // the front matter.
        item.role_text =
            "---\nname: " + yaml_quoted(item.name) +
            "\ndescription: " + yaml_quoted(item.description.value_or("A role from this plugin")) +
            "\n---\n\n<!-- Nuvra brought this in from the " + display + " plugin's agent " +
            relative + ". -->\n\n" + std::string(trim_end_view(readable->split.body)) + "\n";
        item.digest = digest_text(readable->text);
        items.push_back(std::move(item));
      });
  NUVRA_TRY(store_status);
  return items;
}

// Builds the skill in a scratch folder and hands it to the skill importer from there. The steps
// depend on their order: the folder has to hold SKILL.md and the accompanying files before the
// import reads it.
Status import_command_projection(const PluginImportCommandItem& item, std::string_view prefix,
                                 std::string_view label, const fs::path& package_root) {
  const fs::path scratch = fs::temp_directory_path() / ("nuvra-plugin-command-" + new_uuid_v4());
  // Its destructor runs on every return below, so the scratch folder is removed after a failure as
  // well. The error code form of remove_all keeps a failed removal from throwing out of the
  // destructor.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{scratch};
  const fs::path folder = scratch / item.target_skill_id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("plugin_import_command_write_failed");
  {
    // A stream reports a failed open or write only through its state, so the flush is checked
    // before going on. The enclosing block closes the file before the later steps read the folder.
    std::ofstream out(folder / "SKILL.md", std::ios::binary);
    out << item.skill_md;
    if (!out.flush()) return fail("plugin_import_command_write_failed");
  }
  NUVRA_TRY(import_plugin_skill_files(package_root, item.relative_path, folder));
  NUVRA_TRY(skills::import_skill_from_projection(folder, item.target_skill_id,
                                                 command_source_ref(prefix, item.id),
                                                 std::string(label) + "_projection"));
  return ok();
}

// Stores the role text exactly as planned, with the same source reference the plan compared
// against, so the next plan recognises the agent as already imported.
Status import_agent_projection(const PluginImportAgentItem& item, std::string_view prefix) {
  // The slug comes from the name the store is given, so the template lands where the plan
  // looked for it.
  const std::string slug_name = item.role_slug;
  NUVRA_TRY(domain::plugins::import_plugin_agent_role_template(item.role_text, slug_name,
                                                               agent_source_ref(prefix, item.id)));
  return ok();
}

}  // namespace nuvra::commands::plugin_import_plan
