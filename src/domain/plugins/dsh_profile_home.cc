// The DSH home and the YAML front matter of a DSH skill, read with libyaml.
#include "domain/plugins/dsh_profile_home.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>

#include <yaml.h>

#include "platform/known_folders.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {

namespace fs = std::filesystem;

// Resolves the harness home, lists the profile folders in it and pulls a name and description out
// of a skill's text. For a skill, the text between the markers goes to libyaml, and the top-level
// keys and the two wanted values then pass through string_value. That helper asks
// yaml_plain_scalar_is_string about unquoted text, because libyaml does not type it. Failures come
// back as an empty optional or list, without a reason.
std::optional<fs::path> dsh_home_dir() {
  if (const char* home = std::getenv("DSH_HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  auto profile = platform::known_folders().profile();
  if (!profile) return std::nullopt;
  return *profile / ".dsh";
}

std::vector<std::string> list_harness_profiles(const fs::path& home) {
  std::vector<std::string> names;
  std::error_code ec;
  // A failed open or increment sets ec and ends the loop, so ec has to be looked at again
  // afterwards.
  for (fs::directory_iterator it(home / "profiles", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The link test comes first because is_directory follows links. Errors go to type_ec, so one
    // unreadable entry is passed over without ending the listing.
    if (it->is_symlink(type_ec) || type_ec || !it->is_directory(type_ec) || type_ec) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with(".") || !is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  // A listing that broke off midway is dropped whole, so callers do not take a partial list for a
  // complete one.
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

// libyaml leaves plain scalars untyped; the core schema reads these as null, booleans and
// numbers, so they are not strings.
bool yaml_plain_scalar_is_string(std::string_view text) {
  // Built once, on the first call. "1.5e3" and "0x1F" match and so are not strings; "1.2.3" and
  // "yes" match nothing and are.
  static const std::regex kNotString(
      R"(^(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|)"
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))$)");
  return !text.empty() && !std::regex_match(text.begin(), text.end(), kNotString);
}

namespace {

std::optional<std::string> string_value(yaml_document_t* document, yaml_node_t* node) {
  (void)document;
  if (node == nullptr || node->type != YAML_SCALAR_NODE) return std::nullopt;
  // Built from the stored length, since a double-quoted scalar may hold a NUL byte.
  std::string text(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
  const std::string_view tag = node->tag ? reinterpret_cast<const char*>(node->tag) : "";
  if (tag == YAML_STR_TAG) {
    // The loader gives every untagged scalar the string tag; a plain one is typed by its text.
    if (node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !yaml_plain_scalar_is_string(text)) {
      return std::nullopt;
    }
    return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_dsh_skill_frontmatter(
    std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  std::size_t at = 3;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (text.substr(at).starts_with("\r\n")) {
    at += 2;
  } else if (text.substr(at).starts_with("\n")) {
    at += 1;
  } else {
    return std::nullopt;
  }
  // The search starts after the opening line end, so the opening marker cannot close itself.
  const std::size_t end = text.find("\n---", at);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view front = text.substr(at, end - at);

  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::nullopt;
  // Declared before the document guard, so the document is released first and the parser after it.
  std::unique_ptr<yaml_parser_t, decltype(&yaml_parser_delete)> parser_guard(&parser,
                                                                             &yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(front.data()),
                               front.size());
  yaml_document_t document;
  if (!yaml_parser_load(&parser, &document)) return std::nullopt;
  std::unique_ptr<yaml_document_t, decltype(&yaml_document_delete)> document_guard(
      &document, &yaml_document_delete);
  yaml_node_t* root = yaml_document_get_root_node(&document);
  // An empty front matter has no root node.
  if (root == nullptr || root->type != YAML_MAPPING_NODE) return std::nullopt;
  std::optional<std::string> name, description;
  bool name_seen = false, description_seen = false;
  for (yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top;
       ++pair) {
    yaml_node_t* key = yaml_document_get_node(&document, pair->key);
    auto key_text = string_value(&document, key);
    if (!key_text) continue;
    yaml_node_t* value = yaml_document_get_node(&document, pair->value);
    // A key given twice is a YAML error.
    if (*key_text == "name") {
      // The loader accepts repeated keys, so they are caught here. The flag is separate from the
      // value because a first "name: 42" leaves name empty yet still counts as given.
      if (name_seen) return std::nullopt;
      name_seen = true;
      name = string_value(&document, value);
    } else if (*key_text == "description") {
      if (description_seen) return std::nullopt;
      description_seen = true;
      description = string_value(&document, value);
    }
  }
  if (!name || !description) return std::nullopt;
  std::string n(trim(*name)), d(trim(*description));
  if (n.empty() || d.empty()) return std::nullopt;
  return std::pair{std::move(n), std::move(d)};
}

}  // namespace nuvra::domain::plugins
