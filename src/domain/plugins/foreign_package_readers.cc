// The Codex and Claude Code plugin package readers.
#include "domain/plugins/foreign_package_readers.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/plugins/bundle_projections.h"
#include "domain/plugins/installer/package_text.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Turns the in-memory files of a plugin package into one JSON projection, describing what was
// found without running it. project_bundle is the main path: it finds the manifest, strips an
// enclosing folder from the paths, reads the package part, then gathers files, hooks, servers and
// apps, and adds findings to the caller's report as it goes. A Dialect constant supplies the
// names, switches and manifest reader that differ between the two formats. The compat functions at
// the end reuse the same pieces with the kCodex rules. Path stripping must come first, because the
// later lookups compare exact root-relative paths.
constexpr std::string_view kCodexManifest = ".codex-plugin/plugin.json";

// A null pointer, a non-string and a blank string all give none, so callers can chain fallbacks
// without telling these cases apart.
std::optional<std::string> trimmed_member(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string out(trim(std::string_view(v->get_string())));
  if (out.empty()) return std::nullopt;
  return out;
}

// Accepts null and non-objects and answers null for them, so a lookup in an optional object needs
// no check first. The pointer refers into the parsed document and lasts only as long as that does.
const bj::value* at(const bj::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

// Writes none as an explicit JSON null, so the member stays present in the projection.
bj::value opt(const std::optional<std::string>& s) {
  return s ? bj::value(*s) : bj::value(nullptr);
}

// Normalises a path written in the manifest as text only; the file list is not consulted. "
// ././img\logo.png" becomes "img/logo.png", while "./" has nothing left after stripping and gives
// none.
std::optional<std::string> package_path(const bj::value* v) {
  auto text = trimmed_member(v);
  if (!text) return std::nullopt;
  while (text->starts_with("./")) text->erase(0, 2);
  std::replace(text->begin(), text->end(), '\\', '/');
  if (text->empty()) return std::nullopt;
  return text;
}

// Drops entries that are not strings or are blank instead of failing the list: [" a ", 3, ""]
// gives ["a"]. Anything but an array gives an empty list.
bj::array text_list(const bj::value* v) {
  bj::array out;
  if (v == nullptr || !v->is_array()) return out;
  for (const bj::value& item : v->get_array()) {
    if (auto t = trimmed_member(&item)) out.emplace_back(*t);
  }
  return out;
}

// "key: value" lines of a leading "---" block, quotes around a value removed.
std::map<std::string, std::string> front_matter(std::string_view text) {
  std::map<std::string, std::string> out;
  // The block has to start at the first byte; text before it means no front matter at all.
  if (!text.starts_with("---")) return out;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    const std::string_view t = trim(line);
    // Without a closing "---" the loop runs on to the end of the text, so later "key: value" lines
    // are taken as well.
    if (t == "---") break;
    // Splits at the first colon only, so a value may hold colons itself: "title: Notes: daily"
    // gives "Notes: daily".
    const auto colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(trim(t.substr(0, colon)));
    std::string value(trim(t.substr(colon + 1)));
    // Quotes go only as a matching pair around the whole value. The size check keeps a lone quote
    // character from counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // emplace does not overwrite, so the first of two equal keys wins. A key with an empty value,
    // such as one holding only a pair of quotes, is treated as absent.
    if (!key.empty() && !value.empty()) out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Each item must be an object with a string under `key`, and under `second` when that is given,
// since the comparison reads them without checking. Items that tie keep their earlier order, which
// makes the output repeatable for the same input.
void sort_by(bj::array& items, std::string_view key, std::string_view second = {}) {
  std::stable_sort(items.begin(), items.end(), [&](const bj::value& a, const bj::value& b) {
    const std::string_view ka = a.at(key).get_string();
    const std::string_view kb = b.at(key).get_string();
    if (ka != kb || second.empty()) return ka < kb;
    return std::string_view(a.at(second).get_string()) <
           std::string_view(b.at(second).get_string());
  });
}

// Adds nothing for an empty list, so the report mentions only kinds of content that were found.
// `message` is a runtime format string with one {} for the count, so text joined into it must not
// contain braces of its own.
void push_count(PluginValidationReport& report, const bj::array& items, std::string_view code,
                std::string_view severity, std::string_view message) {
  if (items.empty()) return;
  push_package_finding(report, code, "passed", severity,
                       fmt::format(fmt::runtime(message), items.size()));
}

// Compares paths exactly, case included, and takes the first of any duplicates. The pointer is
// into `files`, so the vector must not be resized while it is in use.
const BundleFile* first_file(const std::vector<BundleFile>& files, std::string_view path) {
  for (const BundleFile& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// The prefix must end in "/", otherwise "notes" would also accept files under "notes-old/".
bool has_prefix_folder(const std::vector<BundleFile>& files, const std::string& prefix) {
  return std::all_of(files.begin(), files.end(),
                     [&](const BundleFile& f) { return f.path.starts_with(prefix); });
}

// Builds a one-line label from the type and the first usable command text: {"type": "command",
// "command": "", "bash": "run.sh"} gives "command: run.sh". With no command text the type stands
// alone, and a handler that is not an object is "unknown".
std::string hook_script_summary(const bj::value& handler) {
  if (!handler.is_object()) return "unknown";
  const bj::value* type = at(&handler, "type");
  std::string out =
      type != nullptr && type->is_string() ? std::string(type->get_string()) : "unknown";
  // An empty text names no command, so the next key is asked.
  for (std::string_view key : {"command", "commandWindows", "bash", "powershell"}) {
    const bj::value* command = at(&handler, key);
    if (command != nullptr && command->is_string() && !command->get_string().empty()) {
      return out + ": " + std::string(truncate_chars(command->get_string(), 160));
    }
  }
  return out;
}

// Puts in every member up front, so a dialect that does not know one leaves it null or empty
// instead of missing. The name is a string even when empty, and project_bundle relies on that when
// it checks for a missing name.
bj::object empty_package(std::string name) {
  bj::object p;
  p["name"] = std::move(name);
  for (const char* key :
       {"version", "displayName", "description", "longDescription", "developerName", "category",
        "websiteUrl", "brandColor", "composerIcon", "logo"}) {
    p[key] = nullptr;
  }
  p["capabilities"] = bj::array();
  p["defaultPrompts"] = bj::array();
  return p;
}

// Members come from "interface" or from the manifest root, and the preferred place differs:
// displayName and the website ask "interface" first, description asks the root first. An
// "interface" that is not an object counts as absent.
bj::object codex_package_projection(const bj::value& manifest) {
  const bj::value* iface = at(&manifest, "interface");
  if (iface != nullptr && !iface->is_object()) iface = nullptr;
  bj::object p = empty_package(trimmed_member(at(&manifest, "name")).value_or(""));
  p["version"] = opt(trimmed_member(at(&manifest, "version")));
  auto display = trimmed_member(at(iface, "displayName"));
  p["displayName"] = opt(display ? display : trimmed_member(at(&manifest, "displayName")));
  std::optional<std::string> description = trimmed_member(at(&manifest, "description"));
  // This fallback trims without turning blank text into none, so a blank shortDescription gives an
  // empty string here and not null.
  if (!description) {
    const bj::value* s = at(iface, "shortDescription");
    if (s != nullptr && s->is_string())
      description = std::string(trim(std::string_view(s->get_string())));
  }
  p["description"] = opt(description);
  p["longDescription"] = opt(trimmed_member(at(iface, "longDescription")));
  p["developerName"] = opt(trimmed_member(at(iface, "developerName")));
  p["category"] = opt(trimmed_member(at(iface, "category")));
  auto website = trimmed_member(at(iface, "websiteURL"));
  p["websiteUrl"] = opt(website ? website : trimmed_member(at(&manifest, "homepage")));
  p["brandColor"] = opt(trimmed_member(at(iface, "brandColor")));
  p["composerIcon"] = opt(package_path(at(iface, "composerIcon")));
  p["logo"] = opt(package_path(at(iface, "logo")));
  p["capabilities"] = text_list(at(iface, "capabilities"));
  p["defaultPrompts"] = text_list(at(iface, "defaultPrompt"));
  return p;
}

// Reads from the manifest root only. The members it does not set, such as category and logo, keep
// the nulls from empty_package.
bj::object claude_package_projection(const bj::value& manifest) {
  bj::object p = empty_package(trimmed_member(at(&manifest, "name")).value_or(""));
  p["version"] = opt(trimmed_member(at(&manifest, "version")));
  p["displayName"] = opt(trimmed_member(at(&manifest, "displayName")));
  p["description"] = opt(trimmed_member(at(&manifest, "description")));
  // The author may be an object with a name or a plain string: {"name": "Ann"} and "Ann" both give
  // "Ann". Other shapes give null.
  const bj::value* author = at(&manifest, "author");
  p["developerName"] =
      opt(author != nullptr && author->is_object() ? trimmed_member(at(author, "name"))
                                                   : trimmed_member(author));
  auto website = trimmed_member(at(&manifest, "homepage"));
  p["websiteUrl"] = opt(website ? website : trimmed_member(at(&manifest, "repository")));
  p["capabilities"] = text_list(at(&manifest, "keywords"));
  return p;
}

// What sets the dialects apart; everything else is read alike.
struct Dialect {
  std::string_view manifest;       // ".codex-plugin/plugin.json"
  std::string_view code;           // "compat.codex."
  std::string_view label;          // "Codex"
  std::string_view source;         // "codex_plugin"
  std::string_view detected;       // the detection finding's message
  std::string_view hooks_counted;  // "lifecycle hook(s)"
  // Must return an object whose "name" is a string, because project_bundle reads it as one without
  // checking.
  bj::object (*package)(const bj::value& manifest);
  // Codex file rules (skills at any depth, TOML commands, YAML agents, templates beside their
  // twins) rather than Claude Code's.
  bool codex_files;
  // Whether a hooks file that parses but has no "hooks" object earns a warning; when false it
  // simply yields no hooks.
  bool hooks_shape_finding;
  bool flat_mcp_map;     // servers may be listed at the top level of .mcp.json
  bool typed_transport;  // "type": "http" counts, and a server without either is "unknown"
  // Whether ".app.json" is read at all; when false the list of app dependencies stays empty
  // without a finding.
  bool apps;
};

// The values are matched to the Dialect fields by position. The five flags at the end are all
// bool, so a swapped or inserted field would still compile and quietly change the rules.
constexpr Dialect kCodex{".codex-plugin/plugin.json",
                         "compat.codex.",
                         "Codex",
                         "codex_plugin",
                         "Codex plugin package detected; Nuvra will only project safe metadata.",
                         "lifecycle hook(s)",
                         codex_package_projection,
                         true,
                         true,
                         false,
                         true,
                         true};
// Has the opposite of kCodex in each of the five flags, so a change to what one flag means affects
// both formats.
constexpr Dialect kClaude{
    ".claude-plugin/plugin.json",
    "compat.claude.",
    "Claude",
    "claude_code_plugin",
    "Claude Code plugin package detected; Nuvra will only project safe metadata.",
    "lifecycle hook candidate(s)",
    claude_package_projection,
    false,
    false,
    true,
    false,
    false};

// Creates every list as an empty array, so readers of the projection find the same members
// whatever the package held. Callers then replace the lists they filled. The blocked rights are
// the same for every package and do not depend on its content.
bj::object projection_shell(std::string_view dialect, bj::object package) {
  bj::object out;
  out["sourceDialect"] = dialect;
  out["package"] = std::move(package);
  for (const char* key : {"documentation", "assets", "skills", "commands", "agents", "mcpServers",
                          "appDependencies", "hooks"}) {
    out[key] = bj::array();
  }
  out["blockedRuntimeRights"] = blocked_runtime_rights();
  return out;
}

// The dialect prefix already ends in a dot, so "compat.codex." and "hooks.parse" give
// "compat.codex.hooks.parse".
std::string code_of(const Dialect& d, std::string_view rest) {
  return std::string(d.code) + std::string(rest);
}

// Carries the file-based lists from project_files to its two callers, which move each list into
// the projection.
struct FileLists {
  bj::array docs, assets, skills, commands, agents;
};

using NextProjection = std::optional<bj::object> (*)(BundleFileCursor&);

// Starts a new cursor on each call, so every kind of content scans the whole file list on its own.
// Calls `next` until it returns none. The records need a string "relativePath" for the sort.
bj::array collect(const std::vector<BundleFile>& files, NextProjection next) {
  bj::array out;
  BundleFileCursor cursor(files);
  while (auto record = next(cursor)) out.emplace_back(std::move(*record));
  sort_by(out, "relativePath");
  return out;
}

// Documentation, brand assets, skills (unless the caller reads them its own way), commands and
// agents of the dialect, each list in path order.
FileLists project_files(const Dialect& d, const std::vector<BundleFile>& files,
                        const bj::object& package, bool with_skills) {
  FileLists lists;
  lists.docs = collect(files, next_plugin_documentation_projection);
  // Assets need their own loop because this step also takes the package, which does not fit the
  // NextProjection signature.
  BundleFileCursor assets(files);
  while (auto record = next_plugin_asset_projection(assets, package))
    lists.assets.emplace_back(std::move(*record));
  sort_by(lists.assets, "relativePath");
  // When this is false the skills list stays empty and the caller fills in its own.
  if (with_skills)
    lists.skills = collect(files, d.codex_files ? next_codex_skill_projection
                                                : next_claude_skill_projection);
  lists.commands = collect(files, d.codex_files ? next_codex_command_projection
                                                : next_claude_command_projection);
  lists.agents =
      collect(files, d.codex_files ? next_codex_agent_projection : next_claude_agent_projection);
  return lists;
}

// Makes one record per handler, all marked quarantined. A missing hooks file is normal and adds no
// finding, while one that does not parse adds a failed finding and leaves the list empty.
bj::array project_hooks(const Dialect& d, const std::vector<BundleFile>& files,
                        PluginValidationReport& report) {
  bj::array hooks;
  if (const BundleFile* file = first_file(files, "hooks/hooks.json")) {
    auto parsed = json::parse(utf8_lossy(file->content));
    const bj::value* events = parsed ? at(&*parsed, "hooks") : nullptr;
    if (!parsed) {
      push_package_finding(report, code_of(d, "hooks.parse"), "failed", "error",
                           fmt::format("hooks/hooks.json parse failed: {}", parsed.error().text()));
    } else if (events == nullptr || !events->is_object()) {
      if (d.hooks_shape_finding) {
        push_package_finding(report, code_of(d, "hooks.shape"), "warning", "warning",
                             "hooks/hooks.json does not contain a hooks object.");
      }
    } else {
      for (const auto& [event, groups] : events->get_object()) {
        // An event whose value is not an array is skipped without a finding, and the other events
        // are still read.
        if (!groups.is_array()) continue;
        for (const bj::value& group : groups.get_array()) {
          // The matcher belongs to the group and is copied to every handler in it. A blank matcher
          // stays an empty string, distinct from the null used when there is none.
          std::optional<std::string> matcher;
          if (const bj::value* m = at(&group, "matcher"); m != nullptr && m->is_string()) {
            matcher = std::string(trim(std::string_view(m->get_string())));
          }
          const auto add = [&](const bj::value& handler) {
            hooks.push_back(bj::object{{"event", std::string(event)},
                                       {"matcher", opt(matcher)},
                                       {"scriptSummary", hook_script_summary(handler)},
                                       {"risk", "executable_hook"},
                                       {"state", "quarantined"}});
          };
          // Two layouts are accepted. A group with an inner "hooks" array gives one record per
          // entry, so two entries give two records; any other group is taken as a handler itself.
          const bj::value* inner = at(&group, "hooks");
          if (inner != nullptr && inner->is_array()) {
            for (const bj::value& handler : inner->get_array()) add(handler);
          } else {
            add(group);
          }
        }
      }
    }
  }
  // Orders by event, then by summary, so the order of keys in the file does not show in the
  // output.
  sort_by(hooks, "event", "scriptSummary");
  return hooks;
}

// Makes one review record per server entry in ".mcp.json". After a parse failure `map` stays null,
// so the rest is skipped and an empty list is returned.
bj::array project_servers(const Dialect& d, const std::vector<BundleFile>& files,
                          PluginValidationReport& report) {
  bj::array servers;
  if (const BundleFile* file = first_file(files, ".mcp.json")) {
    auto parsed = json::parse(utf8_lossy(file->content));
    if (!parsed) {
      push_package_finding(report, code_of(d, "mcp.parse"), "failed", "error",
                           fmt::format(".mcp.json parse failed: {}", parsed.error().text()));
    }
    // Points into `parsed`, so `parsed` has to stay alive and unchanged until the loop over the
    // servers is done.
    const bj::object* map = nullptr;
    if (parsed && parsed->is_object()) {
      const bj::value* listed = at(&*parsed, "mcpServers");
      if (listed != nullptr && listed->is_object()) {
        map = &listed->get_object();
      } else if (d.flat_mcp_map && !parsed->get_object().empty() &&
                 std::all_of(parsed->get_object().begin(), parsed->get_object().end(),
                             [](const auto& kv) {
                               // The flat form counts only if every top-level value has a string
                               // command or url. {"a": {"command": "x"}} is a server map, but
                               // adding "version": "1" to it makes the whole file give no servers.
                               const bj::value* command = at(&kv.value(), "command");
                               const bj::value* url = at(&kv.value(), "url");
                               return (command != nullptr && command->is_string()) ||
                                      (url != nullptr && url->is_string());
                             })) {
        map = &parsed->get_object();
      }
    }
    if (map != nullptr) {
      for (const auto& [id, v] : *map) {
        auto command = trimmed_member(at(&v, "command"));
        auto url = trimmed_member(at(&v, "url"));
        bj::array env_keys;
        // Only the names of the environment variables are recorded, not their values. Sorting
        // makes the list independent of their order in the file.
        if (const bj::value* env = at(&v, "env"); env != nullptr && env->is_object()) {
          std::vector<std::string> keys;
          for (const auto& kv : env->get_object()) keys.emplace_back(kv.key());
          std::sort(keys.begin(), keys.end());
          for (auto& k : keys) env_keys.emplace_back(k);
        }
        const bj::value* type = at(&v, "type");
        // Only the exact text "http" counts; another type string leaves the decision to url and
        // command.
        const bool http_type = d.typed_transport && type != nullptr && type->is_string() &&
                               type->get_string() == "http";
        // A url wins even when a command is present as well. With neither, type "http" gives
        // "http" under typed_transport, otherwise the result is "unknown"; without typed_transport
        // a server that has no url is always "stdio".
        const std::string transport = url || http_type                ? "http"
                                      : command || !d.typed_transport ? "stdio"
                                                                      : "unknown";
        servers.push_back(bj::object{{"serverId", std::string(id)},
                                     {"transportKind", transport},
                                     {"hasCommand", command.has_value()},
                                     {"hasUrl", url.has_value()},
                                     {"command", opt(command)},
                                     {"args", text_list(at(&v, "args"))},
                                     {"cwd", trimmed_member(at(&v, "cwd")).value_or(".")},
                                     {"url", opt(url)},
                                     {"envKeys", std::move(env_keys)},
                                     {"relativePath", ".mcp.json"},
                                     {"projectedTarget", "nuvra_mcp_server_candidate"},
                                     {"state", "needs_review"}});
      }
    }
  }
  sort_by(servers, "serverId");
  return servers;
}

// An entry is recorded even when its value is not an object; it then has a null connectorId and
// counts as required.
bj::array project_codex_apps(const Dialect& d, const std::vector<BundleFile>& files,
                             PluginValidationReport& report) {
  bj::array apps;
  const BundleFile* app_file = d.apps ? first_file(files, ".app.json") : nullptr;
  if (app_file != nullptr) {
    auto parsed = json::parse(utf8_lossy(app_file->content));
    if (!parsed) {
      push_package_finding(report, code_of(d, "apps.parse"), "failed", "error",
                           fmt::format(".app.json parse failed: {}", parsed.error().text()));
    } else if (const bj::value* list = at(&*parsed, "apps"); list != nullptr && list->is_object()) {
      for (const auto& [key, v] : list->get_object()) {
        bool required = true;
        const bj::value* req = at(&v, "required");
        const bj::value* optional = at(&v, "optional");
        // A boolean "required" decides first, then the inverse of a boolean "optional", and with
        // neither the app is required. {"optional": true} gives false, but {"required": true,
        // "optional": true} gives true.
        if (req != nullptr && req->is_bool()) {
          required = req->get_bool();
        } else if (optional != nullptr && optional->is_bool()) {
          required = !optional->get_bool();
        }
        apps.push_back(bj::object{{"appKey", std::string(key)},
                                  {"connectorId", opt(trimmed_member(at(&v, "id")))},
                                  {"required", required},
                                  {"relativePath", ".app.json"},
                                  {"projectedTarget", "nuvra_app_connection_candidate"},
                                  {"state", "needs_review"}});
      }
    }
  }
  sort_by(apps, "appKey");
  return apps;
}

// Returns none only when no manifest is found, which tells the caller that this is not its kind of
// package. Once a manifest exists the result is always a projection, and problems appear as failed
// findings in the report. `files` is a copy of its own because the paths may be rewritten.
std::optional<bj::value> project_bundle(const Dialect& d, std::vector<BundleFile> files,
                                        PluginValidationReport& report) {
  // A manifest at the root takes precedence, and then no path is changed.
  if (first_file(files, d.manifest) == nullptr) {
    const std::string suffix = "/" + std::string(d.manifest);
    for (const BundleFile& f : files) {
      // The size check rules out a path that is only the suffix, which would have no folder name
      // before the slash.
      if (!f.path.ends_with(suffix) || f.path.size() == suffix.size()) continue;
      // For "notes/.codex-plugin/plugin.json" the 26-character suffix is cut from 31 characters,
      // leaving "notes", so the prefix is "notes/". It is a separate string and stays intact while
      // the loop below shortens the path it came from.
      const std::string prefix = f.path.substr(0, f.path.size() - suffix.size()) + "/";
      // One file outside the folder is enough to leave all paths alone, and the lookup below then
      // finds no manifest. Only the first nested manifest in file order is tried.
      if (has_prefix_folder(files, prefix)) {
        for (BundleFile& g : files) g.path.erase(0, prefix.size());
      }
      break;
    }
  }
  // Looked up again because the paths may have just changed.
  const BundleFile* manifest_file = first_file(files, d.manifest);
  if (manifest_file == nullptr) return std::nullopt;

  auto manifest = json::parse(utf8_lossy(manifest_file->content));
  if (!manifest) {
    push_package_finding(report, code_of(d, "plugin_json.parse"), "failed", "error",
                         fmt::format("{} parse failed: {}", d.manifest, manifest.error().text()));
    // A broken manifest still gives a projection, with an empty name and empty lists, and none of
    // the other files are read.
    return bj::value(projection_shell(d.source, empty_package("")));
  }
  bj::object package = d.package(*manifest);
  // A missing name is reported but does not stop the reading, so the content is still listed for
  // review.
  if (package["name"].get_string().empty()) {
    push_package_finding(report, code_of(d, "package.required_fields"), "failed", "error",
                         fmt::format("{} must declare name", d.manifest));
  } else {
    push_package_finding(report, code_of(d, "detected"), "passed", "info", d.detected);
  }

  // Needs `package` whole for the asset step, so the package may be moved into the projection only
  // after this call.
  FileLists lists = project_files(d, files, package, true);
  const std::string label(d.label);
  push_count(report, lists.docs, code_of(d, "documentation.projected"), "info",
             "{} " + label + " documentation file(s) are projected for review.");
  push_count(report, lists.assets, code_of(d, "assets.projected"), "info",
             "{} " + label + " brand asset(s) are projected as metadata.");
  push_count(report, lists.skills, code_of(d, "skills.projected"), "info",
             "{} " + label + " skill instruction(s) can be projected.");
  push_count(report, lists.commands, code_of(d, "commands.preview_only"), "info",
             "{} " + label + " command shortcut(s) are preview-only and not executable.");
  push_count(report, lists.agents, code_of(d, "agents.needs_review"), "info",
             "{} " + label + " agent profile candidate(s) are review-only and not registered.");

  // Each project_ call adds its own parse findings before the count that follows it, which fixes
  // the order of entries in the report.
  bj::array hooks = project_hooks(d, files, report);
  push_count(report, hooks, code_of(d, "hooks.quarantined"), "warning",
             "{} " + label + " " + std::string(d.hooks_counted) + " detected and quarantined.");
  bj::array servers = project_servers(d, files, report);
  push_count(report, servers, code_of(d, "mcp.needs_review"), "info",
             "{} " + label + " MCP server candidate(s) are review-only and not started.");
  bj::array apps = project_codex_apps(d, files, report);
  push_count(report, apps, code_of(d, "apps.needs_review"), "info",
             "{} " + label + " app dependency candidate(s) are review-only and not granted.");

  // The shell takes over `package` here and supplies every member; the lines below then replace
  // its empty lists.
  bj::object out = projection_shell(d.source, std::move(package));
  out["documentation"] = std::move(lists.docs);
  out["assets"] = std::move(lists.assets);
  out["skills"] = std::move(lists.skills);
  out["commands"] = std::move(lists.commands);
  out["agents"] = std::move(lists.agents);
  out["mcpServers"] = std::move(servers);
  out["appDependencies"] = std::move(apps);
  out["hooks"] = std::move(hooks);
  return bj::value(std::move(out));
}

}  // namespace

// Fixed texts that projection_shell copies into every projection, so a change here shows in the
// output of all readers.
bj::array blocked_runtime_rights() {
  return {"lifecycle_hook_execution", "direct_command_execution", "mcp_server_auto_start",
          "app_connector_auto_grant", "native_host_execution"};
}

std::optional<bj::value> project_codex_plugin_package(std::vector<BundleFile> files,
                                                      PluginValidationReport& report) {
  return project_bundle(kCodex, std::move(files), report);
}

std::optional<bj::value> project_claude_plugin_package(std::vector<BundleFile> files,
                                                       PluginValidationReport& report) {
  return project_bundle(kClaude, std::move(files), report);
}

bj::object compat_package_projection(const bj::value& manifest) {
  return codex_package_projection(manifest);
}

bj::object compat_empty_package() { return empty_package(""); }

// Reads by the kCodex rules whatever `dialect` says: the dialect text goes only into
// "sourceDialect", and hook and app parse findings keep the "compat.codex." prefix. It adds no
// count findings, so a caller that wants them must push its own.
bj::object compat_bundle_projection(std::string_view dialect, bj::object package,
                                    const std::vector<BundleFile>& files,
                                    PluginValidationReport& report) {
  FileLists lists = project_files(kCodex, files, package, false);
  bj::array hooks = project_hooks(kCodex, files, report);
  bj::array apps = project_codex_apps(kCodex, files, report);
  // `package` is moved only now because project_files has read it above.
  bj::object out = projection_shell(dialect, std::move(package));
  out["documentation"] = std::move(lists.docs);
  out["assets"] = std::move(lists.assets);
  out["commands"] = std::move(lists.commands);
  out["agents"] = std::move(lists.agents);
  out["appDependencies"] = std::move(apps);
  out["hooks"] = std::move(hooks);
  return out;
}

bj::object compat_projection_shell(std::string_view dialect, bj::object package) {
  return projection_shell(dialect, std::move(package));
}

// Parses the whole block on every call. A key that is present but has an empty value gives none,
// the same as a missing key.
std::optional<std::string> front_matter_value(std::string_view text, std::string_view key) {
  const auto fm = front_matter(text);
  const auto it = fm.find(std::string(key));
  if (it == fm.end()) return std::nullopt;
  return it->second;
}

}  // namespace nuvra::domain::plugins
