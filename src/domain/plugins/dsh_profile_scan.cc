// The harness profile scan: patch files read with libyaml under their own tag prefix (so a tag
// such as "!!js/function" reads as something this import cannot take), bundles and skill roots
// kept inside their folders, and skills fingerprinted file by file.
#include "domain/plugins/dsh_profile_scan.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include <boost/json.hpp>
#include <yaml.h>

#include "domain/plugins/dsh_profile_home.h"
#include "platform/known_folders.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Kind = HarnessYamlValue::Kind;

namespace {

// Turns one harness profile into MCP server candidates, skills, package names, skipped items and
// host settings. scan_harness_profile collects patch entries from the bundles first and the
// profile's own patch last, because read_entry merges a later entry into an earlier one with the
// same id, letting the profile override its bundles. The merged entries are then walked twice,
// once for skill folders and once for MCP clients and packages, and the skill roots are scanned
// last. Sets of accepted servers and found skills let the first holder of a name win. Past the
// profile folder checks, problems are recorded as reason codes and the scan goes on.
constexpr std::string_view kInvalidPackage = "plugin_import_plan_invalid_package";
// Aliases may repeat a node many times over; a patch that unfolds into more is not read.
constexpr std::size_t kYamlNodeBudget = 100'000;
// Bounds the recursion of convert, and with it that of read_entry. An anchored sequence that
// contains an alias to itself would otherwise never end.
constexpr int kYamlDepthLimit = 64;

// Empty text counts because "key:" with nothing after it gives an empty plain scalar.
bool is_null_word(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// Converts the libyaml node; false when the document unfolds past the budget or depth.
bool convert(yaml_document_t* doc, yaml_node_t* node, int depth, std::size_t& budget,
             HarnessYamlValue& out) {
  // An empty stream has no root node; that is a success which leaves out at its defaults.
  if (node == nullptr) return true;
  // The budget is shared by the whole walk and charged per visit, not per stored node: a list of
  // 10 scalars reached three times through aliases costs 33.
  if (depth > kYamlDepthLimit || budget == 0) return false;
  --budget;
  const std::string_view tag = node->tag ? reinterpret_cast<const char*>(node->tag) : "";
  switch (node->type) {
    case YAML_SCALAR_NODE: {
      std::string text(reinterpret_cast<const char*>(node->data.scalar.value),
                       node->data.scalar.length);
      const bool plain = node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      // Untagged scalars carry this tag too, so the text decides their type. A quoted "true" stays
      // a string, while a plain true becomes a boolean.
      if (tag == YAML_STR_TAG) {
        if (!plain || yaml_plain_scalar_is_string(text)) {
          out.kind = Kind::kString;
        } else if (is_null_word(text)) {
          out.kind = Kind::kNull;
        } else if (text == "true" || text == "True" || text == "TRUE" || text == "false" ||
                   text == "False" || text == "FALSE") {
          out.kind = Kind::kBool;
          out.flag = text[0] == 't' || text[0] == 'T';
        } else {
          out.kind = Kind::kOther;  // a number
        }
      } else {
        out.kind = Kind::kOther;
      }
      // The text is kept for every scalar kind, but consumers must check kind before using it.
      out.text = std::move(text);
      return true;
    }
    case YAML_SEQUENCE_NODE: {
      // A sequence with a tag of its own becomes kOther, so code that expects a sequence refuses
      // it. Its items are still converted and charged to the budget.
      out.kind = tag == YAML_SEQ_TAG ? Kind::kSequence : Kind::kOther;
      for (yaml_node_item_t* item = node->data.sequence.items.start;
           item < node->data.sequence.items.top; ++item) {
        HarnessYamlValue value;
        if (!convert(doc, yaml_document_get_node(doc, *item), depth + 1, budget, value)) {
          return false;
        }
        out.items.push_back(std::move(value));
      }
      return true;
    }
    case YAML_MAPPING_NODE: {
      out.kind = tag == YAML_MAP_TAG ? Kind::kMapping : Kind::kOther;
      for (yaml_node_pair_t* pair = node->data.mapping.pairs.start;
           pair < node->data.mapping.pairs.top; ++pair) {
        HarnessYamlValue key, value;
        if (!convert(doc, yaml_document_get_node(doc, pair->key), depth + 1, budget, key) ||
            !convert(doc, yaml_document_get_node(doc, pair->value), depth + 1, budget, value)) {
          return false;
        }
        // An entry whose key is not a string, such as "42: x", is dropped, but only after both
        // sides were converted and counted. Repeated string keys are all kept, and find returns
        // the first.
        if (key.kind != Kind::kString) continue;
        out.members.emplace_back(std::move(key.text), std::move(value));
      }
      return true;
    }
    default:
      return true;
  }
}

// The first document of the text; none when it does not parse.
std::optional<HarnessYamlValue> parse_yaml(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::nullopt;
  // Guards are destroyed in reverse order: the document goes first, then the parser. The returned
  // value holds its own copies and needs neither.
  std::unique_ptr<yaml_parser_t, decltype(&yaml_parser_delete)> parser_guard(&parser,
                                                                             &yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_document_t document;
  if (!yaml_parser_load(&parser, &document)) return std::nullopt;
  std::unique_ptr<yaml_document_t, decltype(&yaml_document_delete)> document_guard(
      &document, &yaml_document_delete);
  HarnessYamlValue root;
  // Each document starts with a full budget, so one patch does not use up another's.
  std::size_t budget = kYamlNodeBudget;
  if (!convert(&document, yaml_document_get_root_node(&document), 0, budget, root)) {
    return std::nullopt;
  }
  return root;
}

// Returns void so that callers can record a reason and leave in one statement, "return skip(...)".
void skip(std::vector<HarnessSkipped>& skipped, std::string_view kind, std::string_view name,
          std::string_view reason) {
  skipped.push_back({std::string(kind), std::string(name), std::string(reason)});
}

// Adds one patch element to entries, either as a new entry or merged into an earlier one. Call
// order matters, because what is read later overrides what was read before.
void read_entry(const HarnessYamlValue& element, bool from_bundle,
                std::vector<HarnessPatchEntry>& entries, std::vector<HarnessSkipped>& skipped) {
  if (element.kind != Kind::kMapping) {
    skip(skipped, "config", "entry", "unknown_entry");
    return;
  }
  // An element with an "insert" list is just a wrapper: its inner elements are read in order and
  // its other keys are ignored. An "insert" of another kind is passed over and the element is read
  // as an ordinary entry.
  if (const HarnessYamlValue* insert = element.find("insert");
      insert != nullptr && insert->kind == Kind::kSequence) {
    for (const HarnessYamlValue& inner : insert->items) {
      read_entry(inner, from_bundle, entries, skipped);
    }
    return;
  }
  HarnessPatchEntry entry;
  entry.from_bundle = from_bundle;
  if (const HarnessYamlValue* v = element.find("id"); v && v->kind == Kind::kString) entry.id = v->text;
  if (const HarnessYamlValue* v = element.find("name"); v && v->kind == Kind::kString) {
    entry.name = v->text;
  }
  // A value that is not a boolean is kept apart from true and false, so that read_mcp_entry can
  // report it instead of guessing.
  if (const HarnessYamlValue* v = element.find("disabled")) {
    entry.disabled = v->kind != Kind::kBool ? HarnessDisabled::kNotBoolean
                     : v->flag              ? HarnessDisabled::kTrue
                                            : HarnessDisabled::kFalse;
  }
  if (const HarnessYamlValue* v = element.find("config"); v && v->kind == Kind::kMapping) {
    entry.config = *v;
  }
  // Without an id or a name there is nothing to merge by or to recognise the entry by.
  if (!entry.id && !entry.name) {
    skip(skipped, "config", "entry", "unknown_entry");
    return;
  }
  // Given a bundle entry with id "a" and a config, a later "id: a, disabled: true" turns it off
  // and keeps the config. A later config replaces the earlier one whole, not key by key. The
  // merged entry keeps its place and its from_bundle flag. Entries without an id are always
  // appended, even when their names match.
  if (entry.id) {
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const HarnessPatchEntry& e) { return e.id == entry.id; });
    if (same != entries.end()) {
      if (entry.name) same->name = entry.name;
      if (entry.config) same->config = entry.config;
      if (entry.disabled != HarnessDisabled::kAbsent) same->disabled = entry.disabled;
      return;
    }
  }
  entries.push_back(std::move(entry));
}

// Resolves links and ".." and gives the real path if it lies in root or is root itself. root must
// already be canonical, or the comparison fails for paths that are inside. A path that does not
// exist gives none.
std::optional<fs::path> canonical_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, so "/p/ab" is not taken to be inside "/p/a" as it would be
  // with a string prefix.
  auto [r, c] = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
  if (r != root.end()) return std::nullopt;
  return canonical;
}

// Walks nested objects key by key and gives null as soon as a step is not an object or lacks the
// key. The result points into v and is valid only as long as v is.
const bj::value* json_at(const bj::value& v, std::initializer_list<std::string_view> keys) {
  const bj::value* at = &v;
  for (std::string_view key : keys) {
    const bj::object* o = at->if_object();
    at = o ? o->if_contains(key) : nullptr;
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Keeps the order of first appearance.
void add_once(std::vector<std::string>& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

// An argument that names a secret and gives it, inline or as the next argument.
bool secret_on_command_line(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("-")) continue;
    const std::size_t eq = a.find('=');
    if (eq != std::string::npos) {
      // "--token=abc" counts, but "--token=" gives no value and does not.
      if (is_secret_option_name(std::string_view(a).substr(0, eq)) && eq + 1 < a.size()) return true;
    } else if (is_secret_option_name(a) && i + 1 < args.size() &&
               (args[i + 1].empty() || !args[i + 1].starts_with("-"))) {
      return true;
    }
  }
  return false;
}

bool secret_in_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return true;
  }
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (is_secret_option_name(pair.substr(0, pair.find('=')))) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// Checks one MCP client entry and adds a candidate only after every check has passed, so an early
// return leaves no half-built server in the scan. Entries must come in merged order, since the
// first accepted server keeps its name.
void read_mcp_entry(const HarnessPatchEntry& entry, std::set<std::string>& accepted,
                    HarnessProfileScan& scan) {
  // Stands in for a missing config, so that the lookup of serverName fails and the entry is
  // reported as dynamic_config.
  static const HarnessYamlValue kEmpty{.kind = Kind::kMapping};
  const HarnessYamlValue& config = entry.config ? *entry.config : kEmpty;
  std::string server = entry.subject();
  // Captures server by reference: reports made before serverName is read carry the entry's
  // subject, later ones the server's own name.
  auto block = [&](std::string_view reason) {
    skip(scan.skipped, "mcp", server, reason);
    scan.host_settings.push_back({std::string(reason), server, ""});
  };
  const HarnessYamlValue* name = config.find("serverName");
  if (name == nullptr || name->kind != Kind::kString) return block("dynamic_config");
  server = name->text;
  // Tested before the name is looked up or taken, so a disabled server does not keep a later
  // enabled one of the same name out.
  if (entry.disabled == HarnessDisabled::kTrue) return skip(scan.skipped, "mcp", server, "disabled");
  // Does not return: the server is still offered, with a note that its "disabled" value could not
  // be evaluated.
  if (entry.disabled == HarnessDisabled::kNotBoolean) {
    scan.host_settings.push_back({"dynamic_config", server, "disabled"});
  }
  if (accepted.contains(server)) return skip(scan.skipped, "mcp", server, "unknown_entry");
  const HarnessYamlValue* transport = config.find("transport");
  if (transport == nullptr || transport->kind != Kind::kString) return block("dynamic_config");
  HarnessMcpServerCandidate candidate;
  candidate.name = server;
  candidate.transport = transport->text;
  // Held back until the candidate is accepted, so that a server blocked further down leaves no
  // stray settings behind.
  std::vector<HarnessHostSetting> settings;
  if (transport->text == "stdio") {
    const HarnessYamlValue* command = config.find("command");
    if (command == nullptr || command->kind != Kind::kString) return block("dynamic_config");
    candidate.command = command->text;
    if (const HarnessYamlValue* args = config.find("args")) {
      if (args->kind != Kind::kSequence) return block("dynamic_config");
      for (const HarnessYamlValue& a : args->items) {
        // An unquoted 8080 is a number, not a string, and blocks the server; a quoted one is
        // accepted.
        if (a.kind != Kind::kString) return block("dynamic_config");
        candidate.args.push_back(a.text);
      }
    }
    if (const HarnessYamlValue* env = config.find("env")) {
      if (env->kind != Kind::kMapping) return block("dynamic_config");
      // Takes over the variable names alone; the values, which may be secret, are left out of the
      // candidate.
      for (const auto& [key, value] : env->members) candidate.env_names.push_back(key);
      std::sort(candidate.env_names.begin(), candidate.env_names.end());
    }
    if (const HarnessYamlValue* cwd = config.find("cwd")) {
      if (cwd->kind != Kind::kString) return block("dynamic_config");
      std::error_code ec;
      // A relative or missing folder does not block the server. The candidate then goes without
      // cwd, and the setting is reported instead.
      if (fs::path(cwd->text).is_absolute() && fs::is_directory(cwd->text, ec)) {
        candidate.cwd = cwd->text;
      } else {
        settings.push_back({"host_setting", server, "cwd"});
      }
    }
    if (command->text.find(".app/Contents/Resources/runtime") != std::string::npos) {
      settings.push_back({"host_setting", server, "DeepSeek Harness runtime"});
    }
    if (secret_on_command_line(candidate.args)) return block("secret_in_launch");
  } else if (transport->text == "streamable-http") {
    const HarnessYamlValue* url = config.find("url");
    if (url == nullptr || url->kind != Kind::kString) return block("dynamic_config");
    // Passes when the key is missing or holds an empty mapping. Any other value blocks the server,
    // including an empty list or null.
    if (const HarnessYamlValue* headers = config.find("headers");
        headers != nullptr && !(headers->kind == Kind::kMapping && headers->members.empty())) {
      return block("headers_required");
    }
    if (secret_in_url(url->text)) return block("secret_in_launch");
    candidate.url = url->text;
  } else {
    // Recorded as skipped without a host setting, unlike the cases that go through block.
    return skip(scan.skipped, "mcp", server, "transport_not_supported");
  }
  scan.host_settings.insert(scan.host_settings.end(), settings.begin(), settings.end());
  // The name is taken only here, so a blocked server leaves it free for a later entry.
  accepted.insert(server);
  scan.mcp_servers.push_back(std::move(candidate));
}

// The files of a folder skill in path order with their relative paths; none past a limit or at
// a link.
std::optional<std::string> digest_skill_folder(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> files;
  // Counts folders as well as files, so a tree of empty folders also runs into the limit.
  std::size_t entries = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    if (++entries > kHarnessSkillEntryLimit) return std::nullopt;
    // depth() is 0 for direct children of the folder, hence the added 1.
    if (static_cast<std::size_t>(it.depth()) + 1 > kHarnessSkillDepthLimit) return std::nullopt;
    std::error_code type_ec;
    // symlink_status looks at the entry itself; a plain status call would follow a link and hide
    // it.
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || fs::is_symlink(status)) return std::nullopt;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return std::nullopt;
    // Relative paths with "/" separators make the digest independent of where the folder lies and
    // of the platform's separator. Empty folders leave no trace in it.
    files.emplace_back(it->path().lexically_relative(folder).generic_string(), it->path());
  }
  // A failed increment also moves the iterator to the end, so the error can surface after the loop
  // instead of inside it.
  if (ec) return std::nullopt;
  // The directory order is unspecified; without sorting, equal folders could give different
  // digests.
  std::sort(files.begin(), files.end());
  Sha256Hasher hasher;
  std::size_t total = 0;
  for (const auto& [relative, path] : files) {
    // Sized first, so one huge file is refused without being read.
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(path, size_ec);
    if (size_ec || total + size > kHarnessSkillContentLimit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    total += content.size();
    // Checked again with the bytes actually read, since the file may have grown after it was
    // sized.
    if (total > kHarnessSkillContentLimit) return std::nullopt;
    hasher.update(relative);
    // The NUL keeps path and content apart: without it, "ab" holding "c" and "a" holding "bc"
    // would hash the same. The explicit length is needed because a view made from the bare literal
    // would be empty.
    hasher.update(std::string_view("\0", 1));
    hasher.update(content);
    hasher.update(std::string_view("\0", 1));
  }
  return "sha256:" + hasher.hex_final();
}

// Adds the skills directly under one root. found is shared by all roots, so a name taken in an
// earlier root hides the same name in a later one.
void scan_skill_root(const fs::path& root, std::set<std::string>& found, HarnessProfileScan& scan) {
  std::vector<fs::directory_entry> listed;
  std::error_code ec;
  // A root that is missing or unreadable adds nothing and is not reported. If the listing breaks
  // off, the entries read so far are still used.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    listed.push_back(*it);
  }
  // Gives a repeatable order and puts "foo" before "foo.md", so a folder skill wins over a single
  // file of the same name.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const fs::directory_entry& entry : listed) {
    const std::string file = entry.path().filename().string();
    if (!is_valid_utf8(file) || file.starts_with(".")) continue;
    const std::string name = file.ends_with(".md") ? file.substr(0, file.size() - 3) : file;
    if (found.contains(name)) continue;
    std::error_code type_ec;
    const fs::file_status status = entry.symlink_status(type_ec);
    if (type_ec) continue;
    // Links are not followed, but they do take the name, so a skill of that name in a later root
    // does not step in for them.
    if (fs::is_symlink(status)) {
      found.insert(name);
      skip(scan.skipped, "skill", name, "skill_not_readable");
      continue;
    }
    if (fs::is_directory(status)) {
      const fs::path skill_md = entry.path() / "SKILL.md";
      // A folder without SKILL.md is passed over silently and leaves its name free. symlink_status
      // also sees a dangling link, so that case is reported further down instead of being ignored.
      if (!fs::exists(fs::symlink_status(skill_md, type_ec))) continue;
      found.insert(name);
      auto text = read_small_text_file(skill_md);
      auto front = text ? parse_dsh_skill_frontmatter(*text) : std::nullopt;
      if (!front) {
        skip(scan.skipped, "skill", name, "skill_not_projectable");
        continue;
      }
      // Also refuses a SKILL.md that is itself a link: reading it above follows the link, but the
      // digest stops at one.
      auto digest = digest_skill_folder(entry.path());
      if (!digest) {
        skip(scan.skipped, "skill", name, "skill_not_readable");
        continue;
      }
      scan.skills.push_back({name, front->first, front->second, skill_md, *digest, true});
    } else if (fs::is_regular_file(status) && file.ends_with(".md")) {
      auto text = read_small_text_file(entry.path());
      if (!text) {
        found.insert(name);
        skip(scan.skipped, "skill", name, "skill_not_readable");
        continue;
      }
      auto front = parse_dsh_skill_frontmatter(*text);
      // An ordinary Markdown file such as a readme has no front matter. It is not an error and
      // does not take the name, whereas an unreadable file above does both.
      if (!front) continue;
      found.insert(name);
      // Hashes the file's bytes alone, without a path, so the digest differs from that of a folder
      // holding the same text.
      scan.skills.push_back({name, front->first, front->second, entry.path(),
                             "sha256:" + sha256_hex_of_bytes(*text), false});
    }
  }
}

}  // namespace

// Gives the first member with the key, or null for anything but a mapping. The pointer is valid
// until members changes.
const HarnessYamlValue* HarnessYamlValue::find(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The label used in reports: the id if there is one, then the name, then a fixed word.
std::string HarnessPatchEntry::subject() const {
  if (id) return *id;
  if (name) return *name;
  return "entry";
}

// Lowercases ASCII letters and turns "_" into "-" before searching, so "API_KEY" becomes "api-key"
// and "--GITHUB_TOKEN" is found through "token". The word may stand anywhere in the name, so
// leading dashes need no stripping.
bool is_secret_option_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  for (std::string_view word : {"token", "secret", "password", "passwd", "apikey", "api-key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> read_small_text_file(const fs::path& path) {
  std::error_code ec;
  // Follows links, and keeps folders, pipes and devices from being opened.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[65536];
  // The last short read fails but still delivers bytes, hence the gcount test. Within the limit, a
  // 70,000-byte file gives 65,536 bytes, then 4,464 from a failed read, then none.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each block, so an oversized file is given up at most one buffer past the
    // limit.
    if (text.size() > kHarnessFileLimit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

// Parses one patch and feeds its elements to read_entry in order. subject names the patch in
// reports about the document as a whole.
void read_patch_entries(std::string_view text, bool from_bundle, std::string_view subject,
                        std::vector<HarnessPatchEntry>& entries,
                        std::vector<HarnessSkipped>& skipped) {
  if (is_blank(text)) return;
  std::vector<std::string_view> lines;
  // The last line needs no newline: find then gives npos, min turns it into the text size, and the
  // next start lies past the end and stops the loop.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The directive has to stand before the "---" it applies to. It remaps "!!", so even "!!str x"
  // no longer carries the standard string tag and converts to kOther, while untagged values are
  // typed as usual.
  std::string kept = "%TAG !! !nuvra-config:\n---\n";
  bool leading = true;
  for (std::string_view line : lines) {
    std::string_view bare = line;
    if (bare.ends_with('\r')) bare.remove_suffix(1);
    if (leading && !is_blank(bare) && !trim(bare).starts_with("#")) {
      leading = false;
      // The added header already opens the document. Keeping the text's own first "---" would end
      // that document empty, and only the first document is read. Later markers are kept.
      if (bare == "---") continue;
    }
    kept.append(line);
    kept.push_back('\n');
  }
  auto document = parse_yaml(kept);
  if (!document) return skip(skipped, "config", subject, "config_not_readable");
  // A patch made up of comments alone parses as null; it is empty, not wrong.
  if (document->kind == Kind::kNull) return;
  if (document->kind != Kind::kSequence) return skip(skipped, "config", subject, "unknown_entry");
  for (const HarnessYamlValue& element : document->items) {
    read_entry(element, from_bundle, entries, skipped);
  }
}

// Fails only when the profile name or folder is unusable. Everything after that is reported inside
// the scan.
Result<HarnessProfileScan> scan_harness_profile(const fs::path& home, std::string_view profile) {
  // The name must be a single visible path component; this also rules out "." and "..".
  if (profile.empty() || profile.starts_with(".") ||
      profile.find_first_of("/\\") != std::string_view::npos) {
    return fail(std::string(kInvalidPackage));
  }
  const fs::path folder = home / "profiles" / std::string(profile);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(std::string(kInvalidPackage));
  // canonical_inside compares against this path, so it must have its links resolved.
  const fs::path canonical_profile = fs::canonical(folder, ec);
  if (ec) return fail(std::string(kInvalidPackage));

  HarnessProfileScan scan;
  std::vector<HarnessPatchEntry> entries;
  // A missing or unparsable package.json just means no bundles; the profile's own patch is still
  // read.
  if (auto text = read_small_text_file(folder / "package.json")) {
    if (auto parsed = json::parse(*text)) {
      const bj::value* bundles = json_at(*parsed, {"dsh", "profile", "bundles"});
      if (bundles != nullptr && bundles->is_array()) {
        for (const bj::value& b : bundles->get_array()) {
          if (!b.is_string()) continue;
          const std::string name(b.get_string());
          // Listed before the bundle is read, so the package is named even when its patch turns
          // out to be unreadable.
          add_once(scan.packages, name);
          // True means there is nothing to report, which includes a bundle that declares no patch.
          // False gets the bundle skipped as config_not_readable.
          const bool read = [&] {
            // A package linked into node_modules from outside the profile folder is refused here.
            auto bundle = canonical_inside(folder / "node_modules" / name, canonical_profile);
            if (!bundle) return false;
            auto manifest_text = read_small_text_file(*bundle / "package.json");
            if (!manifest_text) return false;
            auto manifest = json::parse(*manifest_text);
            if (!manifest) return false;
            const bj::value* patch = json_at(*manifest, {"dsh", "bundle", "patch"});
            if (patch == nullptr || !patch->is_string()) return true;
            // The patch has to lie within its own bundle, not merely somewhere in the profile.
            auto patch_path =
                canonical_inside(*bundle / std::string(patch->get_string()), *bundle);
            if (!patch_path) return false;
            auto patch_text = read_small_text_file(*patch_path);
            if (!patch_text) return false;
            read_patch_entries(*patch_text, true, name, entries, scan.skipped);
            return true;
          }();
          if (!read) skip(scan.skipped, "bundle", name, "config_not_readable");
        }
      }
    }
  }
  const fs::path own_patch = folder / "cordis.patch.yml";
  // Tests the entry itself, so a dangling link is reported as unreadable, while a profile without
  // the file is silently fine.
  if (fs::exists(fs::symlink_status(own_patch, ec))) {
    if (auto text = read_small_text_file(own_patch)) {
      read_patch_entries(*text, false, "cordis.patch.yml", entries, scan.skipped);
    } else {
      skip(scan.skipped, "config", "cordis.patch.yml", "config_not_readable");
    }
  }

  // The home's own skills come first and so win over equal names in custom folders.
  std::vector<fs::path> roots{home / "skills"};
  // Runs parallel to entries by index, so entries must not be reordered or extended from here on.
  std::vector<bool> blocked(entries.size(), false);
  std::optional<fs::path> user_home;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].config) continue;
    const HarnessYamlValue* dirs = entries[i].config->find("customSkillDirs");
    if (dirs == nullptr) continue;
    // One item that is not a string voids the whole list, and the entry is also left out of the
    // second pass.
    if (dirs->kind != Kind::kSequence ||
        std::any_of(dirs->items.begin(), dirs->items.end(),
                    [](const HarnessYamlValue& d) { return d.kind != Kind::kString; })) {
      blocked[i] = true;
      skip(scan.skipped, "config", entries[i].subject(), "dynamic_config");
      continue;
    }
    for (const HarnessYamlValue& d : dirs->items) {
      fs::path dir(d.text);
      if (d.text.starts_with("~/")) {
        // Looked up on first need. An empty path records that there is no profile folder, so the
        // lookup is not repeated.
        if (!user_home) {
          auto profile_folder = platform::known_folders().profile();
          user_home = profile_folder ? *profile_folder : fs::path();
        }
        // With a home of "/home/u", "~/skills" becomes "/home/u/skills". Without one the text
        // stays as it is, is not absolute, and is reported as relative_path.
        dir = user_home->empty() ? fs::path(d.text) : *user_home / d.text.substr(2);
      }
      if (dir.is_absolute()) {
        roots.push_back(dir);
      } else {
        skip(scan.skipped, "skill_root", entries[i].subject(), "relative_path");
      }
    }
  }

  std::set<std::string> accepted;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (blocked[i]) continue;
    const HarnessPatchEntry& entry = entries[i];
    const std::string name = entry.name.value_or("");
    if (name.starts_with("cordis:")) {
      skip(scan.skipped, "config", entry.subject(), "unknown_entry");
    } else if (name == "@deepseek-ai/dsh-mcp-client") {
      // accepted is shared across the loop, which is how servers with the same name are noticed.
      read_mcp_entry(entry, accepted, scan);
    } else if (entry.name && !name.starts_with("@deepseek-ai/") && !entry.from_bundle &&
               entry.disabled != HarnessDisabled::kTrue) {
      add_once(scan.packages, name);
    }
  }

  std::set<std::string> found;
  // Runs in the order of roots, with one found set for all of them, so the earliest root decides
  // who holds a name.
  for (const fs::path& root : roots) scan_skill_root(root, found, scan);
  return scan;
}

}  // namespace nuvra::domain::plugins
