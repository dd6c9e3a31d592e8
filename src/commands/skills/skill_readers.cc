// The SKILL.md readers: single passes over trimmed lines, no YAML.
#include "commands/skills/skill_readers.h"

#include <fmt/format.h>

#include "storage/atomic_file.h"
#include "utils/text.h"

namespace nuvra::commands::skills {

namespace {

// Turns the text of a SKILL.md into names, descriptions, tags and flags, giving an empty or
// fallback value where input is missing or unreadable. Two readers look at the same header:
// read_skill_md_header finds its delimiters anywhere, while parse_skill_front_matter needs them at
// the very start but knows more keys and looser forms. read_skill_name_and_description reads the
// file once, runs both over it and picks the name and the description independently. The list
// helpers all clean their items through clean_front_matter_value. No state is kept between calls,
// so the functions that take a folder read the file again each time.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    // The pieces are views into `text`, which must outlive them. A text ending in a newline gives
    // a last empty piece: "a\nb\n" becomes "a", "b" and "".
    out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Trimmed, then stripped of double and then single quotes.
std::string strip_quotes(std::string_view value) {
  // The order matters for nested quotes: "'x'" becomes x, but '"x"' keeps its double quotes,
  // because the single ones still cover them during the first pass.
  return std::string(strip_char(strip_char(trim(value), '"'), '\''));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The result points into the caller's characters and must not outlive them. A text made up of `c`
// alone becomes empty.
std::string_view strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string skill_slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so the bytes of a multi-byte UTF-8 character match neither branch and
  // vanish; a name written in Chinese characters alone gives an empty slug.
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (c == ' ' || c == '-' || c == '_') {
      // Compares with the last character written, not the last one read, so dropped characters do
      // not break a run: "a -.- b" gives "a-b".
      if (out.empty() || out.back() != '-') out.push_back('-');
    }
  }
  std::string_view trimmed = strip_char(out, '-');
  return std::string(trimmed);
}

std::string clean_front_matter_value(std::string_view value) {
  // Commas go after the quotes, and the final trim removes spaces that either step laid bare: "a
  // ," loses its comma, then its space, and gives "a".
  std::string_view v = strip_char(strip_char(trim(value), '"'), '\'');
  while (!v.empty() && v.back() == ',') v.remove_suffix(1);
  return std::string(trim(v));
}

std::optional<std::string> clean_front_matter_value_opt(std::string_view value) {
  std::string cleaned = clean_front_matter_value(value);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::optional<std::pair<std::string, std::string>> split_front_matter_line(std::string_view line) {
  // Splitting at the first colon lets the value hold colons of its own. A line starting with a
  // colon gives an empty key, not none.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(trim(line.substr(0, colon))),
                        std::string(trim(line.substr(colon + 1))));
}

void push_unique_value(std::vector<std::string>& values, std::string_view value) {
  std::string cleaned = clean_front_matter_value(value);
  if (cleaned.empty()) return;
  // Compares cleaned values, so 'a' and a count as the same, while case still matters. The first
  // one keeps its place in the order.
  for (const std::string& existing : values) {
    if (existing == cleaned) return;
  }
  values.push_back(std::move(cleaned));
}

std::vector<std::string> dedupe_values(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) push_unique_value(out, value);
  return out;
}

std::vector<std::string> parse_front_matter_list(std::string_view value) {
  std::string_view v = trim(value);
  std::vector<std::string> out;
  if (v.empty()) return out;
  // Reading front() and back() relies on the empty check above. A value with just one of the two
  // brackets is treated as a single plain value.
  if (v.front() == '[' && v.back() == ']') {
    while (!v.empty() && v.front() == '[') v.remove_prefix(1);
    while (!v.empty() && v.back() == ']') v.remove_suffix(1);
    // "[a, b,]" is cut to "a, b," and split into "a", " b" and "", the last of which is dropped.
    // Commas split even inside quotes, and duplicates are kept, unlike in push_unique_value.
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = v.find(',', start);
      std::string piece = clean_front_matter_value(
          v.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }
  // Without brackets a comma does not split: "a, b" is one value, and just a trailing comma is
  // removed.
  if (auto cleaned = clean_front_matter_value_opt(v)) out.push_back(std::move(*cleaned));
  return out;
}

std::optional<std::string_view> front_matter_block(std::string_view text) {
  if (!starts_with(text, "---")) return std::nullopt;
  std::string_view rest = text.substr(3);
  // Any line beginning with three dashes closes the block, but an indented one does not. The block
  // keeps the newline after the opening dashes, so its first line is normally empty; "---\n---"
  // gives an empty block, not none.
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, close);
}

std::optional<std::string> first_content_line(std::string_view text) {
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == '-') continue;
    return std::string(line);
  }
  return std::nullopt;
}

SkillMdHeader read_skill_md_header(std::string_view text) {
  enum class State { kBefore, kOpen, kClosed };
  State state = State::kBefore;
  SkillMdHeader header;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line == "---") {
      // Once closed, the state stays closed, so a "---" rule in the body cannot open a second
      // header.
      state = state == State::kBefore ? State::kOpen : State::kClosed;
      continue;
    }
    if (state != State::kOpen || line.size() <= 4) continue;
    auto take = [&](std::size_t key_size, std::optional<std::string>& slot) {
      std::string value = strip_quotes(line.substr(key_size));
      // An empty value leaves the slot as it was, so for a repeated key the last non-empty value
      // wins.
      if (!value.empty()) slot = std::move(value);
    };
    if (starts_with(line, "name:")) {
      take(5, header.name);
    } else if (line.size() > 7 && starts_with(line, "version:")) {
      take(8, header.version);
    } else if (line.size() >= 12 && starts_with(line, "description:")) {
      take(12, header.description);
    }
  }
  // The search starts at the top of the text, not after the header, and so also serves files that
  // have no header.
  if (!header.description) header.description = first_content_line(text);
  return header;
}

SkillFrontMatter parse_skill_front_matter(std::string_view text) {
  SkillFrontMatter fm;
  auto block = front_matter_block(text);
  if (!block) return fm;
  const std::vector<std::string_view> lines = split_lines(*block);
  bool named = false;
  for (std::string_view raw : lines) {
    std::string_view line = trim(raw);
    if (line.size() >= 5 && starts_with(line, "name:")) {
      fm.name = strip_quotes(line.substr(5));
      // Follows the latest name line. Until a non-empty name has been seen, plain lines cannot
      // become the description.
      named = !fm.name.empty();
    } else if (line.size() >= 12 && starts_with(line, "description:")) {
      std::string_view rest = trim(line.substr(12));
      // A bare ">" or "|" announces text on the following lines. Leaving the description empty
      // lets the plain-line branch below take the first of them; later ones are ignored because
      // the description is then set.
      if (rest != ">" && rest != "|") fm.description = strip_quotes(rest);
    } else if (line.size() >= 9 && starts_with(line, "category:")) {
      fm.category = strip_quotes(line.substr(9));
    } else if (line.size() >= 5 && starts_with(line, "tags:")) {
      std::string_view rest = trim(line.substr(5));
      if (!rest.empty() && rest.front() == '[') {
        while (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
        std::vector<std::string> tags;
        std::size_t start = 0;
        for (;;) {
          const std::size_t comma = rest.find(',', start);
          std::string piece = strip_quotes(
              rest.substr(start, comma == std::string_view::npos ? comma : comma - start));
          if (!piece.empty()) tags.push_back(std::move(piece));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
        fm.tags = std::move(tags);
      }
    } else {
      const bool list_item = starts_with(line, "- ");
      // A list item can stand in as the description just when a category is already known and no
      // tags are: "- item" is taken after "category: x" and passed over without it.
      const bool skipped = list_item && (!fm.tags.empty() || fm.category.empty());
      // The colon test keeps unknown keys from being read as prose, and the bracket tests do the
      // same for JSON-like lines.
      if (!skipped && !line.empty() && fm.description.empty() &&
          line.find(':') == std::string_view::npos && named && line.front() != '{' &&
          line.front() != '[') {
        fm.description = strip_quotes(line);
      }
    }
    // A JSON-style metadata object may carry "emoji" on any line.
    if (const std::size_t at = line.find("\"emoji\""); at != std::string_view::npos) {
      // Seven is the length of "emoji" with its quotes. From `"emoji": "x"}` this leaves `: "x"}`,
      // the loop strips it to `x"}`, and the text up to the next quote is x.
      std::string_view after = line.substr(at + 7);
      while (!after.empty() &&
             (after.front() == ' ' || after.front() == '"' || after.front() == ':'))
        after.remove_prefix(1);
      if (const std::size_t end = after.find('"'); end != std::string_view::npos) {
        fm.emoji = std::string(after.substr(0, end));
      }
    }
  }
  // The block form is read in a second pass, and just when the inline form gave no tags.
  if (fm.tags.empty()) {
    bool in_tags = false;
    for (std::string_view raw : lines) {
      std::string_view line = trim(raw);
      if (starts_with(line, "tags:")) {
        in_tags = trim(line.substr(5)).empty();
        continue;
      }
      if (!in_tags) continue;
      if (starts_with(line, "- ")) {
        std::string tag = strip_quotes(line.substr(2));
        if (!tag.empty()) fm.tags.push_back(std::move(tag));
      } else if (!line.empty()) {
        // Blank lines do not end the list, but the first other line that is not a "- " item does.
        in_tags = false;
      }
    }
  }
  return fm;
}

std::optional<std::string> read_skill_md_text(const std::filesystem::path& folder) {
  auto bytes = storage::read_file_if_exists(folder / kSkillMdFileName);
  // A failed read, absent content and invalid UTF-8 all end in the same none, so callers cannot
  // tell them apart.
  if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return std::nullopt;
  return std::move(**bytes);
}

std::pair<std::string, std::string> read_skill_name_and_description(
    const std::filesystem::path& folder, std::string_view fallback_name) {
  std::optional<std::string> text = read_skill_md_text(folder);
  if (!text) return {std::string(fallback_name), std::string()};
  const SkillMdHeader header = read_skill_md_header(*text);
  const SkillFrontMatter fm = parse_skill_front_matter(*text);
  std::string name;
  if (header.name && !is_blank(*header.name)) {
    name = *header.name;
  } else if (!is_blank(fm.name)) {
    name = fm.name;
  } else {
    name = std::string(fallback_name);
  }
  std::string description;
  // For "description: >" the header reader returns ">" itself. Refusing it here lets the
  // front-matter reader's next-line text be used instead.
  if (header.description && !is_blank(*header.description) && trim(*header.description) != ">" &&
      trim(*header.description) != "|") {
    description = *header.description;
  } else if (!is_blank(fm.description)) {
    description = fm.description;
  }
  return {std::move(name), std::move(description)};
}

std::string read_skill_name(const std::filesystem::path& folder, std::string_view fallback_name) {
  return read_skill_name_and_description(folder, fallback_name).first;
}

bool skill_requires_python(const std::filesystem::path& folder) {
  auto bytes = storage::read_file_if_exists(folder / kSkillMdFileName);
  // There is no UTF-8 check here, unlike in read_skill_md_text, so a file in another encoding is
  // still searched.
  if (!bytes || !*bytes) return false;
  return skill_md_requires_python(**bytes);
}

bool skill_md_requires_python(std::string_view skill_md) {
  const std::string text = ascii_lowercase(skill_md);
  for (std::string_view phrase :
       {"requires python", "require python", "python dependency", "python 3"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    for (std::string_view prefix :
         {"python ", "python3 ", "python -m pip ", "pip install ", "uv run python "}) {
      // Commands count just at the start of a trimmed line, whereas the phrases above match
      // anywhere. "python3 run.py" is caught here, since it does not contain "python 3"; the
      // trailing space keeps "pythonic" out.
      if (starts_with(line, prefix)) return true;
    }
  }
  return false;
}

std::string skill_starter_prompt(std::string_view name, std::string_view description) {
  std::string_view n = trim(name);
  std::string_view d = trim(description);
  // A blank name gives the general sentence even when there is a description.
  if (n.empty()) return "请使用当前技能帮助我完成这个任务。";
  if (d.empty()) return fmt::format("请使用「{}」技能帮助我完成这个任务。", n);
  return fmt::format("请使用「{}」技能帮我处理：{}", n, d);
}

std::string external_skill_id(std::string_view adapter, std::string_view folder_name) {
  // Just the folder name is slugged. "My Skill" and "my_skill" share an id, and a name with no
  // ASCII letters or digits leaves nothing after the colon.
  return fmt::format("{}:{}", adapter, skill_slug(folder_name));
}

}  // namespace nuvra::commands::skills
