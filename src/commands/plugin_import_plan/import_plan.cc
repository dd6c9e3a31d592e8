// The DSH profile reader, plan, selection check and apply, and the import plan commands.
#include "commands/plugin_import_plan/import_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "commands/mcp/plugin_activation.h"
#include "commands/plugin_import_plan/skill_links.h"
#include "commands/plugins/bundle_imports.h"
#include "commands/skills/folder_install.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/plugins/capability_activation.h"
#include "domain/plugins/dsh_profile_home.h"
#include "domain/plugins/imported_plugin_record.h"
#include "domain/plugins/installed_projections.h"
#include "domain/plugins/managed_packages.h"
#include "domain/plugins/nuvra_extension.h"
#include "domain/plugins/package_validation.h"
#include "domain/plugins/plugin_install.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "invoke/handler_frame.h"
#include "platform/process.h"
#include "runtime/nuvra_runtime/knowledge_text.h"
#include "storage/atomic_file.h"
#include "storage/folder_copy.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::plugin_import_plan {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace mcp = domain::mcp;

namespace {

// Written as the description of each server a profile import registers, and compared later to
// recognise those servers. With another text here, servers registered before would no longer count
// as imported.
constexpr std::string_view kDshDescription = "DeepSeek Harness";
constexpr std::string_view kInvalidPackage = "plugin_import_plan_invalid_package";

// A path that is absent, a folder or cannot be opened gives none. The plan builders turn that into
// an empty text, so an unreadable SKILL.md weakens the findings about a skill but does not end the
// planning.
std::optional<std::string> read_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An absent key and a value that is not a string both give none; an empty string is returned as it
// is.
std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::string dsh_source_ref(std::string_view plugin_key, std::string_view skill_id) {
  return "dsh-profile://" + std::string(plugin_key) + "/" + std::string(skill_id);
}

// A bare command name found on the search path.
bool found_on_search_path(std::string_view name) {
  // An unset PATH reads as an empty search path, since a null pointer cannot become a string view.
  const char* path = std::getenv("PATH");
  return platform::find_program(name, path ? path : "").has_value();
}

}  // namespace

// Gives the path below the plugin root when the text names a file there that cannot be found. None
// has two meanings: the text does not begin with a root placeholder, or the file exists. With root
// "/p", "${PLUGIN_ROOT}/bin/run.js" is looked up as "/p/bin/run.js" and reported as "bin/run.js".
std::optional<std::string> missing_plugin_root_file(const fs::path& plugin_root,
                                                    std::string_view text) {
  std::string_view rest;
  if (text.starts_with("${CLAUDE_PLUGIN_ROOT}/")) {
    rest = text.substr(std::string_view("${CLAUDE_PLUGIN_ROOT}/").size());
  } else if (text.starts_with("${PLUGIN_ROOT}/")) {
    rest = text.substr(std::string_view("${PLUGIN_ROOT}/").size());
  } else {
    return std::nullopt;
  }
  struct stat info {};
  // Joining an absolute path would replace the root, so leading slashes are dropped first: a rest
  // of "/x" is looked up as "x" below the plugin root.
  const fs::path joined = plugin_root / fs::path(rest).relative_path();
  // stat follows links, so a link whose target is gone counts as missing too.
  if (::stat(joined.c_str(), &info) != 0) return std::string(rest);
  return std::nullopt;
}

// The detail stays unset unless one is passed, so outcomes such as "imported" carry no text.
PluginImportOutcome new_import_plan_entry(std::string_view id, std::string_view status,
                                          std::optional<std::string_view> detail) {
  PluginImportOutcome outcome{std::string(id), std::string(status), std::nullopt};
  if (detail) outcome.detail = std::string(*detail);
  return outcome;
}

// Sums a plan up in one word. With importable items, a single host-bound item, ignored item or gap
// makes it "partial". Without them the MCP servers decide: two servers and nothing else is
// "complete", two hooks and no server is "host_only", and a plan with nothing in it at all is
// "partial".
std::string plan_completeness(bool has_items, std::size_t mcp_servers, std::size_t host_bound,
                              std::size_t ignored, std::size_t gaps) {
  if (has_items) return host_bound + ignored + gaps > 0 ? "partial" : "complete";
  // Host-bound items beside a server are "partial", as the server can still be imported; without
  // one, nothing but the host could use the package.
  if (host_bound > 0) return mcp_servers > 0 ? "partial" : "host_only";
  // Reached with neither items nor host-bound entries, so servers alone, with nothing ignored and
  // no gaps, are what is left to be "complete".
  return ignored + gaps > 0 || mcp_servers == 0 ? "partial" : "complete";
}

// Makes one entry for each element, even for one that is not an object or lacks the key: its label
// is then empty, so the number of entries still matches the projection's list.
std::vector<PluginImportPlanHostBoundItem> plugin_import_entries(std::string_view kind,
                                                                 const bj::array& items,
                                                                 std::string_view source) {
  // Hooks are labelled by their event; the other kind passed here, apps, by their key.
  const std::string_view key = kind == "hook" ? "event" : "appKey";
  std::vector<PluginImportPlanHostBoundItem> out;
  for (const bj::value& item : items) {
    const bj::object* io = item.if_object();
    out.push_back(
        {std::string(kind), io ? text_member(*io, key).value_or("") : "", std::string(source)});
  }
  return out;
}

// Apps come before hooks, each in projection order. The plan digest writes this list in order, so
// another order would give the same package another digest.
std::vector<PluginImportPlanHostBoundItem> collect_host_bound_items(const bj::value& projection,
                                                                    std::string_view executor) {
  std::vector<PluginImportPlanHostBoundItem> out;
  const auto collect = [&](std::string_view list, std::string_view kind) {
    const bj::object* o = projection.if_object();
    const bj::value* items = o ? o->if_contains(list) : nullptr;
    // A list that is absent or not an array adds nothing and is no error.
    if (items == nullptr || !items->is_array()) return;
    for (PluginImportPlanHostBoundItem& e :
         plugin_import_entries(kind, items->get_array(), executor))
      out.push_back(std::move(e));
  };
  collect("appDependencies", "app");
  collect("hooks", "hook");
  return out;
}

// Finds what would keep a projected MCP server from starting on this machine. A server adds at
// most two gaps: one for a host setting it relies on, and one from the launch checks, which stop
// at the first problem they meet. The search path lookup is passed in, so the caller decides what
// counts as found.
std::vector<PluginImportPlanGap> collect_mcp_dependency_gaps(
    const bj::value& projection, const fs::path& root,
    const std::function<bool(std::string_view)>& on_path) {
  std::vector<PluginImportPlanGap> gaps;
  const bj::object* po = projection.if_object();
  const bj::value* servers = po ? po->if_contains("mcpServers") : nullptr;
  if (servers == nullptr || !servers->is_array()) return gaps;
  std::error_code ec;
  for (const bj::value& server : servers->get_array()) {
    const bj::object* so = server.if_object();
    if (so == nullptr) continue;
    const std::string id = text_member(*so, "serverId").value_or("");
    std::vector<std::string> args, env;
    // Both lists are read alike; elements that are not strings are dropped.
    for (const auto& [key, into] : {std::pair{"args", &args}, std::pair{"envKeys", &env}}) {
      if (const bj::value* v = so->if_contains(key); v && v->is_array()) {
        for (const bj::value& a : v->get_array()) {
          if (a.is_string()) into->emplace_back(a.get_string());
        }
      }
    }
    // The first key that belongs to the host is enough for one gap. The plugin variables are
    // exempt: "CLAUDE_PLUGIN_ROOT" adds nothing, while "CLAUDE_X" does.
    for (const std::string& key : env) {
      if ((key.starts_with("CODEX_") || key.starts_with("CLAUDE_")) &&
          !key.starts_with("CLAUDE_PLUGIN_")) {
        gaps.push_back({"host_setting", id, key});
        break;
      }
    }
    const auto command = text_member(*so, "command");
    // The remaining checks concern starting a local process, so a server of another transport, or
    // one without a command, is done here. Its host setting gap, if any, stays.
    if (text_member(*so, "transportKind") != std::optional<std::string>("stdio") || !command) {
      continue;
    }
    // "/usr/bin/python3" becomes "python3". A command ending in a slash has no file name and is
    // kept whole.
    const std::string name =
        fs::path(*command).filename().empty() ? *command : fs::path(*command).filename().string();
    // Just a bare name is looked up: a slash makes it a path, and a dollar sign a placeholder that
    // is not resolved here.
    if (command->find('/') == std::string::npos && command->find('$') == std::string::npos &&
        !on_path(name)) {
      gaps.push_back({"runtime_missing", id, name});
      continue;
    }
    // The arguments are checked with the command, because an interpreter gets its script as an
    // argument, as in "node ${PLUGIN_ROOT}/server.js".
    std::vector<std::string> texts{*command};
    texts.insert(texts.end(), args.begin(), args.end());
    bool missing = false;
    for (const std::string& text : texts) {
      if (auto rest = missing_plugin_root_file(root, text)) {
        gaps.push_back({"package_file_missing", id, std::move(*rest)});
        missing = true;
        break;
      }
    }
    // One absent file already explains the failure, so the dependency check is left out for this
    // server.
    if (missing) continue;
    // A list of requirements with no installed folder beside it is taken as dependencies not
    // installed. The name without its path is compared, so "/usr/bin/python3" is covered as well.
    if ((name == "python3" || name == "python") &&
        fs::is_regular_file(root / "requirements.txt", ec) &&
        !fs::is_directory(root / ".venv", ec)) {
      gaps.push_back({"dependencies_not_installed", id, "requirements.txt"});
    } else if (name == "node" && fs::is_regular_file(root / "package.json", ec) &&
               !fs::is_directory(root / "node_modules", ec)) {
      gaps.push_back({"dependencies_not_installed", id, "package.json"});
    }
  }
  return gaps;
}

// Returns the ids the text mentions, in the order of `ids`. An unreadable skill arrives as an
// empty text.
std::vector<std::string> skill_required_mcp_servers(std::string_view text,
                                                    const std::vector<std::string>& ids) {
  // Lowered once before the loop, so each id is searched for in the same lower-case text.
  const std::string lower = lowercase_unicode(text);
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    // An empty id names no server: every "mcp__" of the text would otherwise require it.
    if (!id.empty() && runtime::nuvra_runtime::mentions_mcp_server(lower, id)) out.push_back(id);
  }
  return out;
}

PluginImportPlanGap runtime_missing_finding(std::string_view item, std::string_view command) {
  return {"runtime_missing", std::string(item), std::string(command)};
}

// Walks the folder until the first script. `depth` is that of the folder itself, and `counter` is
// shared by the whole recursion, so a caller passes 0 for the one and a variable set to 0 for the
// other.
bool skill_dir_has_scripts(const fs::path& folder, int depth, int& counter) {
  // Extensions without their dot, compared exactly as written.
  static constexpr std::string_view kScripts[] = {"sh",  "bash", "zsh", "py",  "js",
                                                  "mjs", "ts",   "rb",  "ps1", "bat"};
  // The skill folder is depth 0, so it and four levels below it are read; scripts deeper down are
  // not noticed.
  if (depth > 4) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A folder that is absent or cannot be opened counts as having no scripts.
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // At the 501st entry the walk gives up and answers yes: a tree too large to look through is
    // reported as having scripts rather than as having none.
    if (++counter > 500) return true;
    // Linked folders are not entered, which keeps a link to a parent from sending the walk in
    // circles. A real folder is judged by its contents, not by an extension in its name.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (skill_dir_has_scripts(it->path(), depth + 1, counter)) return true;
      continue;
    }
    const std::string ext = it->path().extension().string();
    // A name ending in a bare dot has the extension "."; the size test keeps that from being
    // looked up as an empty text.
    if (ext.size() > 1 && std::find(std::begin(kScripts), std::end(kScripts),
                                    std::string_view(ext).substr(1)) != std::end(kScripts)) {
      return true;
    }
  }
  return false;
}

// Identifies what the user agreed to: source, items, targets, launches and ignored entries.
// Conflicts, earlier imports, gaps and completeness stay out, so installing a runtime between
// preview and apply does not change the digest, while a changed skill or launch line does. A new
// plan field the user must agree to has to be added here.
Result<std::string> plugin_import_plan_digest(const PluginImportPlan& plan) {
  bj::object o;
  o["source"] =
      bj::object{{"kind", to_json_value(plan.source.kind)}, {"pluginKey", plan.source.plugin_key}};
  o["dialect"] = plan.dialect;
  o["name"] = plan.name;
  // An absent version is written as null, so it differs from an empty one.
  o["version"] = plan.version ? bj::value(*plan.version) : bj::value(nullptr);
  bj::array skills_list, servers, host_bound, ignored;
  // The values are told apart by their position in the array, so changing their order changes the
  // digest of each plan with skills.
  for (const PluginImportPlanSkill& s : plan.skills) {
    skills_list.push_back(bj::array{bj::value(s.id), bj::value(s.digest), bj::value(s.has_scripts),
                                    bj::value(s.target_skill_id)});
  }
  for (const PluginImportPlanMcpServer& s : plan.mcp_servers) {
    bj::array keys;
    // The names of the environment keys take part; the plan holds no values for them.
    for (const std::string& k : s.required_env_keys) keys.emplace_back(k);
    servers.push_back(
        bj::array{bj::value(s.id), bj::value(s.transport), bj::value(s.launch), keys});
  }
  for (const PluginImportPlanHostBoundItem& h : plan.host_bound) {
    host_bound.push_back(
        bj::object{{"executor", h.executor}, {"kind", h.kind}, {"label", h.label}});
  }
  for (const PluginImportIgnoredItem& i : plan.ignored) {
    ignored.push_back(bj::object{{"id", i.id}, {"kind", i.kind}, {"reasonCode", i.reason_code}});
  }
  o["skills"] = std::move(skills_list);
  o["mcpServers"] = std::move(servers);
  o["hostBound"] = std::move(host_bound);
  o["ignored"] = std::move(ignored);
  // Set for managed packages; plans from a host's cache or a profile have null here.
  o["content"] = plan.content_digest ? bj::value(*plan.content_digest) : bj::value(nullptr);
  // Added just when there are commands, so a plan without them hashes without the key instead of
  // with an empty list. Agents and the native manifest follow the same rule.
  if (!plan.commands.empty()) {
    bj::array list;
    for (const PluginImportCommandItem& c : plan.commands) {
      list.push_back(bj::array{bj::value(c.id), bj::value(c.digest), bj::value(c.target_skill_id)});
    }
    o["commands"] = std::move(list);
  }
  if (!plan.agents.empty()) {
    bj::array list;
    for (const PluginImportAgentItem& a : plan.agents) {
      list.push_back(bj::array{bj::value(a.id), bj::value(a.digest), bj::value(a.role_slug)});
    }
    o["agents"] = std::move(list);
  }
  if (plan.nuvra) o["nuvra"] = to_json_value(*plan.nuvra);
  // Written with every object's keys in ascending order.
  return "sha256:" + sha256_hex_of_bytes(json::write(o));
}

// Scans the profile and moves its findings into the package the plan is built from. Without a DSH
// home the package is invalid; an error of the scan is passed on unchanged.
Result<DshProfilePackage> resolve_dsh_profile_package(std::string_view plugin_key) {
  const auto home = domain::plugins::dsh_home_dir();
  if (!home) return fail(std::string(kInvalidPackage));
  NUVRA_TRY_LET(domain::plugins::HarnessProfileScan scan,
                domain::plugins::scan_harness_profile(*home, plugin_key));
  DshProfilePackage package;
  package.plugin_key = std::string(plugin_key);
  for (domain::plugins::HarnessSkillCandidate& skill : scan.skills) {
    // For a folder skill the path is its SKILL.md and the folder is the parent. For a single-file
    // skill `folder` holds the file itself, which the apply relies on when it reads it. It is
    // worked out before the path is moved away below.
    fs::path folder = skill.folder_skill ? skill.path.parent_path() : skill.path;
    package.skills.push_back({std::move(skill.name), std::move(folder), std::move(skill.front_name),
                              std::move(skill.front_description), std::move(skill.path),
                              std::move(skill.digest), skill.folder_skill});
  }
  for (domain::plugins::HarnessMcpServerCandidate& server : scan.mcp_servers) {
    DshMcpLaunch launch;
    launch.name = std::move(server.name);
    launch.command = std::move(server.command);
    launch.args = std::move(server.args);
    launch.env_names = std::move(server.env_names);
    launch.url = std::move(server.url);
    launch.working_directory = std::move(server.cwd);
    // Any other transport is treated as stdio from here on.
    launch.http = server.transport == "streamable-http";
    package.mcp_servers.push_back(std::move(launch));
  }
  package.skipped = std::move(scan.skipped);
  package.host_settings = std::move(scan.host_settings);
  return package;
}

// The launch line the user sees and the digest covers. A URL wins over a command. Command "npx",
// arguments "-y" and "srv" and the working directory "/w" give "npx -y srv (cwd: /w)". The
// environment names are not part of it.
std::string mcp_server_launch_summary(const DshMcpLaunch& launch) {
  std::string line;
  if (launch.url) {
    line = *launch.url;
  } else {
    std::vector<std::string> words;
    if (launch.command) words.push_back(*launch.command);
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  }
  if (launch.working_directory) line += " (cwd: " + *launch.working_directory + ")";
  return line;
}

// Tells whether a profile has something to import and whether all of it is here already. A profile
// that cannot be resolved, or has neither skills nor servers, is no candidate; its error is
// dropped, so one bad profile does not spoil the list.
std::optional<DshProfileCandidate> dsh_profile_candidate(
    const std::vector<InstalledSkillRef>& installed, const mcp::McpRegistry& registry,
    std::string_view profile) {
  auto package = resolve_dsh_profile_package(profile);
  if (!package || (package->skills.empty() && package->mcp_servers.empty())) return std::nullopt;
  // The same skills and servers the import plan lists, judged without reading the skill files.
  bool listed = !package->mcp_servers.empty();
  // Starts as true and is narrowed by each skill and server, so one that is not installed settles
  // the answer and the later searches are skipped.
  bool imported = true;
  for (const DshSkillSource& skill : package->skills) {
    const std::string target = skills::normalize_skill_id(skill.id);
    // The plan ignores such a skill too, so it must not keep the profile from counting as
    // imported.
    if (target.empty()) continue;
    listed = true;
    const std::string ref = dsh_source_ref(package->plugin_key, skill.id);
    // Id and source reference must both match: a skill of the same id from elsewhere is a conflict
    // in the plan, not an earlier import.
    imported = imported &&
               std::any_of(installed.begin(), installed.end(), [&](const InstalledSkillRef& entry) {
                 return entry.id == target && entry.source_ref == ref;
               });
  }
  for (const DshMcpLaunch& launch : package->mcp_servers) {
    imported = imported && std::any_of(registry.servers.begin(), registry.servers.end(),
                                       [&](const mcp::McpServer& server) {
                                         return server.name == launch.name &&
                                                server.description == kDshDescription;
                                       });
  }
  // Without this, a profile whose skills all normalise to nothing and which has no servers would
  // count as imported, as nothing had narrowed the flag.
  imported = imported && listed;
  return DshProfileCandidate{std::string(profile), imported};
}

// No DSH home gives an empty list and no error, unlike resolving a single profile. The order is
// that of the profile listing.
std::vector<DshProfileCandidate> list_profile_import_candidates(
    const std::vector<InstalledSkillRef>& installed, const mcp::McpRegistry& registry) {
  const auto home = domain::plugins::dsh_home_dir();
  if (!home) return {};
  std::vector<DshProfileCandidate> candidates;
  for (const std::string& name : domain::plugins::list_harness_profiles(*home)) {
    if (auto candidate = dsh_profile_candidate(installed, registry, name)) {
      candidates.push_back(std::move(*candidate));
    }
  }
  return candidates;
}

namespace {

// One row per profile server, in order. A bare command the search path does not find cannot
// start and adds a "runtime_missing" finding; a path is never looked up. A server is already
// there when the registry holds one of its name that a profile import registered.
std::vector<PluginImportPlanMcpServer> profile_mcp_server_rows(
    const std::vector<DshMcpLaunch>& servers, const mcp::McpRegistry& registry,
    std::vector<PluginImportPlanGap>& diagnostics) {
  std::vector<PluginImportPlanMcpServer> rows;
  for (const DshMcpLaunch& launch : servers) {
    // A server reached by URL may have no command, and then there is nothing to look up.
    if (launch.command && launch.command->find('/') == std::string::npos &&
        !found_on_search_path(*launch.command)) {
      diagnostics.push_back(runtime_missing_finding(launch.name, *launch.command));
    }
    PluginImportPlanMcpServer item;
    item.id = launch.name;
    item.transport = launch.http ? "http" : "stdio";
    item.launch = mcp_server_launch_summary(launch);
    item.required_env_keys = launch.env_names;
    // The full launch travels with the row, because the apply builds the registry entry from it
    // and not from the summary text.
    item.spec = launch;
    item.already_registered =
        std::any_of(registry.servers.begin(), registry.servers.end(), [&](const mcp::McpServer& s) {
          return s.name == launch.name && s.description == kDshDescription;
        });
    rows.push_back(std::move(item));
  }
  return rows;
}

}  // namespace

// Turns a resolved profile into a plan and judges each item against what is installed and
// registered. It writes nothing itself, and the digest is the last step, once the fields it covers
// are filled.
Result<PluginImportPlan> build_dsh_import_plan(const DshProfilePackage& package,
                                               const std::vector<InstalledSkillRef>& installed,
                                               const mcp::McpRegistry& registry) {
  PluginImportPlan plan;
  plan.source = {PluginImportSourceKind::kDshProfile, package.plugin_key};
  plan.dialect = "dsh_profile";
  plan.name = package.plugin_key;
  plan.source_ref = "dsh-profile://" + package.plugin_key;
  plan.server_description = std::string(kDshDescription);
  std::vector<std::string> server_ids;
  // Collected before the skills are gone through, because each skill's text is searched for these
  // names.
  for (const DshMcpLaunch& launch : package.mcp_servers) server_ids.push_back(launch.name);
  for (const DshSkillSource& skill : package.skills) {
    PluginImportPlanSkill item;
    item.id = skill.id;
    item.target_skill_id = skills::normalize_skill_id(skill.id);
    item.name = skill.name;
    item.description = skill.description;
    // The text serves the search for servers and for Python; the digest comes from the scan, so an
    // unreadable file does not alter it here.
    const std::string text = read_text(skill.skill_md).value_or("");
    item.digest = skill.digest;
    // Fresh for each skill, so the limit of 500 entries counts per skill and not for the whole
    // profile.
    int counter = 0;
    // A single-file skill has no folder of its own to search.
    item.has_scripts = skill.folder_skill && skill_dir_has_scripts(skill.folder, 0, counter);
    item.requires_mcp = skill_required_mcp_servers(text, server_ids);
    const std::string ref = dsh_source_ref(package.plugin_key, skill.id);
    item.folder = skill.folder;
    item.single_file = !skill.folder_skill;
    item.source_ref = ref;
    item.source_kind = "dsh_projection";
    for (const InstalledSkillRef& entry : installed) {
      if (entry.id != item.target_skill_id) continue;
      (entry.source_ref == ref ? item.already_imported : item.conflict) = true;
    }
    // A skill whose id normalises to nothing has no place to go.
    if (item.target_skill_id.empty()) {
      plan.ignored.push_back({"skill", skill.id, "skill_not_projectable"});
      // Leaving here also keeps an ignored skill from adding a Python finding below.
      continue;
    }
    // A folder skill that talks of Python needs python3 here to run what it ships.
    if (skill.folder_skill && lowercase_unicode(text).find("python") != std::string::npos &&
        !found_on_search_path("python3")) {
      plan.gaps.push_back(runtime_missing_finding(item.name, "python3"));
    }
    plan.skills.push_back(std::move(item));
  }
  // What the scan itself passed over follows the skills ignored above; the digest writes the list
  // in this order.
  for (const domain::plugins::HarnessSkipped& skipped : package.skipped) {
    plan.ignored.push_back({skipped.kind, skipped.name, skipped.reason});
  }
  for (const domain::plugins::HarnessHostSetting& setting : package.host_settings) {
    plan.gaps.push_back({setting.code, setting.name, setting.detail});
  }
  // Appends its findings to the plan's gaps, so it has to run before the completeness counts them.
  plan.mcp_servers = profile_mcp_server_rows(package.mcp_servers, registry, plan.gaps);
  // A profile has no host-bound items, hence the zero, and its skills are the only items besides
  // servers.
  plan.completeness = plan_completeness(!plan.skills.empty(), plan.mcp_servers.size(), 0,
                                        plan.ignored.size(), plan.gaps.size());
  NUVRA_TRY_ASSIGN(plan.plan_digest, plugin_import_plan_digest(plan));
  return plan;
}

// Checks an apply request against the plan just rebuilt, for each kind of source and not for
// profiles alone. The first problem refuses the whole request. An id given twice passes; the apply
// deals with it.
Status validate_dsh_import_selection(const PluginImportPlanApplyInput& input,
                                     const PluginImportPlan& plan) {
  // Compared first, since the ids were picked from the plan the user saw: if that plan is out of
  // date, this is reported even when an id is unknown as well.
  if (input.plan_digest != plan.plan_digest) return fail("plugin_import_plan_changed");
  // A DSH profile has no commands or agents: selecting them counts as selecting nothing known.
  const bool dsh = plan.source.kind == PluginImportSourceKind::kDshProfile;
  // Agent ids alone are a valid choice for a package, but for a profile they are refused as
  // nothing selected.
  if (input.skill_ids.empty() && input.mcp_server_ids.empty() &&
      (dsh || (input.command_ids.empty() && input.agent_ids.empty()))) {
    return fail("plugin_import_plan_nothing_selected");
  }
  // A profile's plan has no commands, so a command id sent beside a valid skill id ends here as
  // unknown.
  for (const std::string& id : input.command_ids) {
    if (std::none_of(plan.commands.begin(), plan.commands.end(),
                     [&](const PluginImportCommandItem& c) { return c.id == id; })) {
      return fail("plugin_import_plan_unknown_selection");
    }
  }
  for (const std::string& id : input.agent_ids) {
    if (std::none_of(plan.agents.begin(), plan.agents.end(),
                     [&](const PluginImportAgentItem& a) { return a.id == id; })) {
      return fail("plugin_import_plan_unknown_selection");
    }
  }
  for (const std::string& id : input.skill_ids) {
    if (std::none_of(plan.skills.begin(), plan.skills.end(),
                     [&](const PluginImportPlanSkill& s) { return s.id == id; })) {
      return fail("plugin_import_plan_unknown_selection");
    }
  }
  for (const std::string& id : input.mcp_server_ids) {
    if (std::none_of(plan.mcp_servers.begin(), plan.mcp_servers.end(),
                     [&](const PluginImportPlanMcpServer& s) { return s.id == id; })) {
      return fail("plugin_import_plan_unknown_selection");
    }
  }
  return ok();
}

// Turns a launch into the input for a registry entry. The fields are copied, so the plan's launch
// stays usable.
mcp::McpServerInput dsh_mcp_server_input(const DshMcpLaunch& launch) {
  mcp::McpServerInput input;
  input.name = launch.name;
  input.command = launch.command;
  input.args = launch.args;
  // A launch carries names and no values, so each variable is entered with an empty value.
  for (const std::string& name : launch.env_names) input.env.emplace(name, "");
  input.url = launch.url;
  input.working_directory = launch.working_directory;
  input.transport = launch.http ? mcp::McpTransport::kStreamableHttp : mcp::McpTransport::kStdio;
  input.description = std::string(kDshDescription);
  // Importing registers a server without switching it on.
  input.enabled = false;
  return input;
}

namespace {

// Also takes a value that is not an object and gives none for it, so callers need not check the
// projection's shape first.
std::optional<std::string> json_text(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? text_member(*o, key) : std::nullopt;
}

// The pointer leads into `v`, so it holds only while `v` lives unchanged. Null covers an absent
// list and one of the wrong type.
const bj::array* json_list(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  return m ? m->if_array() : nullptr;
}

}  // namespace

namespace {

// Where a plan's package lies and under which names its items are imported.
struct PackagePlanSource {
  // Not owned: it points at a folder held by the calling builder, which must outlive the plan
  // being built.
  const fs::path* folder;
  // The reference is what imported items are traced back by, the description is the one for
  // servers, the kind is recorded with each skill, and the label goes into target ids and names
  // the executor of host-bound items.
  std::string source_ref, server_description, skill_source_kind, label;
};

// Declared ahead because both builders below call it. The default for the content digest stands
// here, so the definition must not repeat it.
Result<PluginImportPlan> build_package_import_plan(
    const PluginImportSource& source, const PackagePlanSource& names,
    const domain::plugins::PluginValidationReport& report,
    const std::vector<InstalledSkillRef>& installed,
    std::optional<std::string> content_digest = {});

}  // namespace

// Plans a plugin from the Codex or Claude Code cache: load it, validate its folder, check its
// dialect, then hand over to the builder shared with managed packages.
Result<PluginImportPlan> build_cached_plugin_import_plan(
    const PluginImportSource& source, const std::vector<InstalledSkillRef>& installed) {
  namespace dp = domain::plugins;
  const bool codex = source.kind == PluginImportSourceKind::kCodexCache;
  // The host's registry is read before its cache, as the apply's bundle import reads it, so a
  // plugin the host does not register gets no plan the apply would refuse.
  NUVRA_TRY_LET(dp::LoadedPluginSource loaded,
                codex ? dp::load_codex_plugin_source(source.plugin_key)
                      : dp::load_claude_plugin_source(source.plugin_key));
  // The key as the loader returned it is used from here on, so source references do not depend on
  // how the caller wrote it.
  const PluginImportSource trimmed{source.kind, loaded.key};
  const fs::path* folder = &loaded.folder;
  auto report = dp::validate_plugin_package(folder->string(), "local_directory");
  // A failed validation, an invalid package and a package without a projection all end in the same
  // error. The shared builder reads the projection without checking again, so this test must come
  // first.
  if (!report || report->status == "invalid" || !report->compatibility_projection) {
    return fail(std::string(kInvalidPackage));
  }
  const std::string dialect =
      json_text(*report->compatibility_projection, "sourceDialect").value_or("");
  // A package of another dialect than the cache it was asked from is refused; an absent dialect
  // reads as empty and is refused with it.
  if (dialect != (codex ? "codex_plugin" : "claude_code_plugin"))
    return fail(std::string(kInvalidPackage));
  const PackagePlanSource names{
      folder, (codex ? "codex-plugin://" : "claude-plugin://") + trimmed.plugin_key,
      (codex ? "Codex plugin " : "Claude Code plugin ") + trimmed.plugin_key,
      codex ? "codex_projection" : "claude_projection", codex ? "codex" : "claude"};
  return build_package_import_plan(trimmed, names, *report, installed);
}

// Plans a package Nuvra manages itself. The ecosystem serves as the label, and the managed package
// URL is the source reference.
Result<PluginImportPlan> build_managed_package_import_plan(
    const PluginImportSource& source, const std::vector<InstalledSkillRef>& installed) {
  namespace dp = domain::plugins;
  // Trimmed once, so the folder, the ecosystem and the reference are all looked up under the same
  // key.
  PluginImportSource trimmed{source.kind, std::string(trim(source.plugin_key))};
  NUVRA_TRY_LET(fs::path folder, dp::managed_package_content_dir(trimmed.plugin_key));
  NUVRA_TRY_LET(std::string ecosystem, dp::managed_package_ecosystem(trimmed.plugin_key));
  auto report = dp::validate_plugin_package(folder.string(), "local_directory");
  if (!report || report->status == "invalid" || !report->compatibility_projection) {
    return fail(std::string(kInvalidPackage));
  }
  const std::string reference = dp::managed_package_url(ecosystem, trimmed.plugin_key);
  const PackagePlanSource names{&folder, reference, "Managed plugin package " + reference,
                                "managed_projection", ecosystem};
  // Goes into the plan digest: if the tree's digest differs at apply time, the apply is refused as
  // changed, even where the listed items look the same.
  NUVRA_TRY_LET(std::string content, dp::digest_managed_package_tree(folder));
  return build_package_import_plan(trimmed, names, *report, installed, content);
}

namespace {

// The installed record of the plugin whose source is `reference`; none when there is none.
Result<std::optional<bj::object>> installed_record_of(std::string_view reference) {
  // A lockfile that cannot be loaded is an error, which is kept apart from a plugin that has no
  // record yet.
  NUVRA_TRY_LET(domain::plugins::StrictPluginLockfile lockfile,
                domain::plugins::load_strict_plugin_lockfile());
  for (const auto& [id, record] : lockfile.plugins) {
    if (domain::plugins::text_member(record, "source") == reference) return std::optional(record);
  }
  // Success with nothing found; the explicit type keeps it from being read as a failure.
  return std::optional<bj::object>();
}

// The record's capability ids carry the dialect and kind ("claude.mcp_server.<slug>"), so the
// capability of a server is the one made from it: its source id is the server id.
bool capability_active(const std::optional<bj::object>& record, std::string_view server_id) {
  // A plugin not recorded yet has no active servers.
  if (!record) return false;
  const bj::value* caps = record->if_contains("runtimeCapabilities");
  if (caps == nullptr || !caps->is_array()) return false;
  return std::any_of(caps->get_array().begin(), caps->get_array().end(), [&](const bj::value& c) {
    return json_text(c, "capabilityKind") == std::optional<std::string>("mcp_server") &&
           json_text(c, "sourceId") == std::optional<std::string>(server_id) &&
           json_text(c, "activationState") == std::optional<std::string>("active");
  });
}

Result<PluginImportPlan> build_package_import_plan(
    const PluginImportSource& source, const PackagePlanSource& names,
    const domain::plugins::PluginValidationReport& report,
    const std::vector<InstalledSkillRef>& installed, std::optional<std::string> content_digest) {
  namespace dp = domain::plugins;
  const fs::path* folder = names.folder;
  // Present by contract: both callers refuse a report without a projection.
  const bj::value& projection = *report.compatibility_projection;
  PluginImportPlan plan;
  plan.source = source;
  plan.package_root = *folder;
  plan.source_ref = names.source_ref;
  plan.server_description = names.server_description;
  plan.dialect = json_text(projection, "sourceDialect").value_or("");
  // Stays null when the projection has no package object; the name is then empty and the display
  // name and version are unset unless the native manifest gives them.
  const bj::object* package = nullptr;
  if (const bj::object* po = projection.if_object()) {
    if (const bj::value* v = po->if_contains("package")) package = v->if_object();
  }
  plan.name = package ? text_member(*package, "name").value_or("") : "";
  // Needed before the servers themselves are planned, because the native manifest is read against
  // the set of projected ids.
  std::vector<std::string> projected_servers;
  if (const bj::array* servers = json_list(projection, "mcpServers")) {
    for (const bj::value& server : *servers) {
      if (auto id = json_text(server, "serverId")) projected_servers.push_back(*id);
    }
  }
  NUVRA_TRY_LET(
      std::optional<dp::NuvraExtension> nuvra,
      dp::read_nuvra_native_manifest(
          *folder, std::set<std::string>(projected_servers.begin(), projected_servers.end())));
  // The native manifest's own name wins over the package's. The version below is chosen the same
  // way.
  plan.display_name = nuvra && nuvra->display_name
                          ? nuvra->display_name
                          : (package ? text_member(*package, "displayName") : std::nullopt);
  plan.version = nuvra && nuvra->version
                     ? nuvra->version
                     : (package ? text_member(*package, "version") : std::nullopt);
  plan.nuvra = nuvra;
  // However many findings of these two kinds there are, they add one ignored row.
  if (std::any_of(report.checks.begin(), report.checks.end(), [](const dp::PackageFinding& f) {
        return f.code == "compat.agent_plugins.mcp.invalid" ||
               f.code == "compat.agent_plugins.mcp.server_skipped";
      })) {
    plan.ignored.push_back({"mcp", "mcp.json", "mcp_entry_not_readable"});
  }
  // Workflows and roles from the native manifest are listed as ignored, so the user sees that they
  // stay behind and the plan becomes "partial".
  if (nuvra) {
    for (const std::string& id : nuvra->contributes.workflows) {
      plan.ignored.push_back({"workflow", id, "nuvra_content_not_imported_yet"});
    }
    for (const std::string& id : nuvra->contributes.roles) {
      plan.ignored.push_back({"role", id, "nuvra_content_not_imported_yet"});
    }
  }
  const std::string kind = names.skill_source_kind;
  // Runs parallel to the plan's skills: index i of both is the same skill. Both get their entry at
  // the end of the loop, after the last `continue`, and the later pass over the texts relies on
  // that.
  std::vector<fs::path> skill_files;
  if (const bj::array* skills = json_list(projection, "skills")) {
    for (const bj::value& skill : *skills) {
      const auto id = json_text(skill, "id");
      const auto path = json_text(skill, "relativePath");
      // With no id there is nothing to list it by, so the entry is passed over without an ignored
      // row.
      if (!id) continue;
      const bool projectable =
          json_text(skill, "projectedTarget") ==
              std::optional<std::string>("nuvra_skill_instruction") &&
          json_text(skill, "state") == std::optional<std::string>("projectable");
      // The folder is taken from the package alone, never from above it.
      const fs::path relative(path.value_or(""));
      // "skills/lint/SKILL.md" passes. "../lint/SKILL.md" fails on its first part, and an absolute
      // path or one ending in another file name fails as well.
      const bool inside = path && path->ends_with("SKILL.md") && !relative.is_absolute() &&
                          std::none_of(relative.begin(), relative.end(),
                                       [](const fs::path& p) { return p == ".."; });
      PluginImportPlanSkill item;
      item.id = *id;
      // Named as the plugin's projected skill imports name it: the source's namespace, the
      // package and the skill, slugged.
      item.target_skill_id = dp::plugin_skill_slug(names.label, plan.name, *id);
      if (!projectable || !inside) {
        plan.ignored.push_back({"skill", *id, "skill_not_projectable"});
        continue;
      }
      // The id stands in for an absent name.
      item.name = json_text(skill, "name").value_or(*id);
      item.description = json_text(skill, "description");
      item.digest = json_text(skill, "digest").value_or("");
      // "skills/lint/SKILL.md" gives the folder "skills/lint" below the package root.
      item.folder = (*folder / relative).parent_path();
      item.relative_path = relative;
      item.source_ref = plan.source_ref + "/" + *id;
      item.source_kind = kind;
      // A new count for each skill, so one large folder does not use up the limit of the next.
      int counter = 0;
      // A SKILL.md at the top of the package has the whole package as its folder.
      item.has_scripts =
          !relative.empty() && skill_dir_has_scripts(*folder / relative.parent_path(), 0, counter);
      for (const InstalledSkillRef& entry : installed) {
        if (entry.id != item.target_skill_id) continue;
        (entry.source_ref == item.source_ref ? item.already_imported : item.conflict) = true;
      }
      // Pushed together with the skill below to keep the two lists in step.
      skill_files.push_back(*folder / relative);
      plan.skills.push_back(std::move(item));
    }
  }
  // Loaded once for all servers. A lockfile that cannot be read ends the planning here.
  NUVRA_TRY_LET(std::optional<bj::object> record, installed_record_of(plan.source_ref));
  if (const bj::array* servers = json_list(projection, "mcpServers")) {
    for (const bj::value& server : *servers) {
      const auto id = json_text(server, "serverId");
      if (!id) continue;
      const std::string transport = json_text(server, "transportKind").value_or("");
      // An absent transport reads as empty and is ignored as unsupported too.
      if (transport != "stdio" && transport != "http") {
        plan.ignored.push_back({"mcp", *id, "transport_not_supported"});
        continue;
      }
      DshMcpLaunch launch;
      launch.name = *id;
      launch.command = json_text(server, "command");
      launch.url = json_text(server, "url");
      launch.http = transport == "http";
      // "." is the package folder and leaves the directory unset; "srv" becomes the folder "srv"
      // below the package.
      if (const auto cwd = json_text(server, "cwd"); cwd && *cwd != ".") {
        launch.working_directory = (*folder / *cwd).string();
      }
      if (const bj::array* args = json_list(server, "args")) {
        for (const bj::value& a : *args) {
          if (a.is_string()) launch.args.emplace_back(a.get_string());
        }
      }
      if (const bj::array* env = json_list(server, "envKeys")) {
        for (const bj::value& k : *env) {
          if (k.is_string()) launch.env_names.emplace_back(k.get_string());
        }
      }
      PluginImportPlanMcpServer item;
      item.id = *id;
      item.transport = transport;
      // Unlike a profile's summary, this line does not show the working directory. The arguments
      // follow the command, each after a space.
      if (launch.url) {
        item.launch = *launch.url;
      } else {
        item.launch = launch.command.value_or("");
        for (const std::string& a : launch.args) item.launch += " " + a;
      }
      item.required_env_keys = launch.env_names;
      // Already registered means that this plugin's own capability for the server is active, not
      // that the registry holds a server of that name.
      item.already_registered = capability_active(record, *id);
      // The launch is moved away here, so each field read from it has to be read above.
      item.spec = std::move(launch);
      plan.mcp_servers.push_back(std::move(item));
    }
  }
  // Markdown commands become skills, Markdown agents role templates; the rest is ignored.
  plan.label = names.label;
  std::vector<InstalledSkillSource> installed_sources;
  for (const InstalledSkillRef& entry : installed)
    installed_sources.push_back({entry.id, entry.source_ref});
  // Taken after the skills loop, so the command planning gets the targets this plan's own skills
  // will use.
  std::vector<std::string> skill_targets;
  for (const PluginImportPlanSkill& skill : plan.skills)
    skill_targets.push_back(skill.target_skill_id);
  std::vector<IgnoredProjection> ignored_commands, ignored_agents;
  const std::string prefix = plan.source_ref + "/";
  plan.commands = plan_command_projections(projection, *folder, plan.label, prefix,
                                           installed_sources, skill_targets, ignored_commands);
  // Planning the agents can fail and then ends the plan; commands that cannot be taken over just
  // land in their ignored list.
  NUVRA_TRY_ASSIGN(plan.agents,
                   plan_agent_projections(projection, *folder, prefix, ignored_agents));
  for (const IgnoredProjection& c : ignored_commands) {
    plan.ignored.push_back({"command", c.id, "command_not_imported"});
  }
  for (const IgnoredProjection& a : ignored_agents) {
    plan.ignored.push_back({"agent", a.id, "agent_not_imported"});
  }
  // The label is recorded as the executor, the host that alone runs these hooks and apps.
  plan.host_bound = collect_host_bound_items(projection, names.label);
  // This assigns the list instead of adding to it, so it must stay ahead of the Python findings
  // below, which would otherwise be lost.
  plan.gaps = collect_mcp_dependency_gaps(projection, *folder, found_on_search_path);
  // The search in the skill texts needs the full list of planned servers, which is why it waits
  // until here. Servers ignored for their transport are not in it.
  std::vector<std::string> server_ids;
  for (const PluginImportPlanMcpServer& server : plan.mcp_servers) server_ids.push_back(server.id);
  for (std::size_t i = 0; i < plan.skills.size(); ++i) {
    PluginImportPlanSkill& skill = plan.skills[i];
    const std::string text = read_text(skill_files[i]).value_or("");
    skill.requires_mcp = skill_required_mcp_servers(text, server_ids);
    // A skill needs python3 here just when it ships scripts and its text speaks of Python; a mere
    // mention adds no gap.
    if (skill.has_scripts && lowercase_unicode(text).find("python") != std::string::npos &&
        !found_on_search_path("python3")) {
      plan.gaps.push_back(runtime_missing_finding(skill.name, "python3"));
    }
  }
  // Commands and agents count as items too, so a package with nothing but agents can be
  // "complete". All ignored entries and gaps must be in place by now.
  plan.completeness = plan_completeness(
      !plan.skills.empty() || !plan.commands.empty() || !plan.agents.empty(),
      plan.mcp_servers.size(), plan.host_bound.size(), plan.ignored.size(), plan.gaps.size());
  // Set before the digest is taken, or the digest would be made with null as the content.
  plan.content_digest = std::move(content_digest);
  NUVRA_TRY_ASSIGN(plan.plan_digest, plugin_import_plan_digest(plan));
  return plan;
}

// The installed skills cut down to id and source. The source URL kept in the skills registry is
// what the plans compare their source references with.
Result<std::vector<InstalledSkillRef>> installed_skill_refs() {
  NUVRA_TRY_LET(skills::SkillsRegistry registry, skills::load_skills_registry());
  std::vector<InstalledSkillRef> out;
  for (const skills::SkillEntry& entry : registry.skills)
    out.push_back({entry.id, entry.source_url});
  return out;
}

// Only a DSH profile's plan reads the MCP registry, so a damaged registry stops no other.
Result<PluginImportPlan> rebuild_plan(const PluginImportSource& source) {
  // Read for each kind of source, since every plan marks conflicts and earlier imports by it.
  NUVRA_TRY_LET(std::vector<InstalledSkillRef> installed, installed_skill_refs());
  if (source.kind == PluginImportSourceKind::kManagedPackage) {
    return build_managed_package_import_plan(source, installed);
  }
  // The two host caches are what remains once managed packages and profiles are told apart.
  if (source.kind != PluginImportSourceKind::kDshProfile) {
    return build_cached_plugin_import_plan(source, installed);
  }
  NUVRA_TRY_LET(mcp::McpRegistry registry, mcp::load_mcp_registry());
  NUVRA_TRY_LET(DshProfilePackage package, resolve_dsh_profile_package(source.plugin_key));
  return build_dsh_import_plan(package, installed, registry);
}

// The managed package's plugin recorded from its promoted files.
Result<bj::object> import_managed_plugin(std::string_view install_id) {
  namespace dp = domain::plugins;
  NUVRA_TRY_LET(fs::path folder, dp::managed_package_content_dir(install_id));
  NUVRA_TRY_LET(std::string ecosystem, dp::managed_package_ecosystem(install_id));
  const std::string reference = dp::managed_package_url(ecosystem, install_id);
  auto report = dp::validate_plugin_package(folder.string(), "local_directory");
  // A projection is not asked for here; the plan built before already required one.
  if (!report || report->status == "invalid") return fail(std::string(kInvalidPackage));
  // Says where the record comes from. An ecosystem other than "claude" and "codex" is shown as
  // "Agent Plugins".
  const dp::PluginImportOrigin origin{
      ecosystem,
      ecosystem == "claude"  ? "Claude"
      : ecosystem == "codex" ? "Codex"
                             : "Agent Plugins",
      "nuvra-managed-package",
      "managed-projection",
      "managed-bundle",
      "Installed by Nuvra from a link and confirmed in the Hub import plan."};
  NUVRA_TRY_LET(dp::PluginInstallResult imported,
                dp::import_validated_plugin(origin, install_id, reference, std::move(*report)));
  return std::move(imported.record);
}

// The source's plugin recorded (a cached bundle through its bundle import), approved for this
// plan and enabled; a record that cannot end enabled is "plugin_import_plan_not_enabled".
Result<bj::object> ensure_imported_plugin_enabled(const PluginImportSource& source,
                                                  std::string_view plan_digest) {
  namespace dp = domain::plugins;
  bj::object record;
  if (source.kind == PluginImportSourceKind::kManagedPackage) {
    // Trimmed as the plan builder trims it, so both work on the same install id.
    NUVRA_TRY_ASSIGN(record, import_managed_plugin(trim(source.plugin_key)));
  } else if (source.kind == PluginImportSourceKind::kCodexCache ||
             source.kind == PluginImportSourceKind::kClaudeCache) {
    const auto tool = source.kind == PluginImportSourceKind::kCodexCache
                          ? commands::plugins::BundleTool::kCodex
                          : commands::plugins::BundleTool::kClaude;
    NUVRA_TRY_LET(bj::value imported,
                  commands::plugins::import_plugin_bundle(tool, {source.plugin_key}));
    // The import answers with JSON; a reply without a record object is treated as an invalid
    // package.
    const bj::value* stored =
        imported.is_object() ? imported.get_object().if_contains("record") : nullptr;
    if (stored == nullptr || !stored->is_object()) return fail(std::string(kInvalidPackage));
    record = stored->get_object();
  } else {
    // A DSH profile has no plugin record, so it must not get this far; the apply does not call
    // this for one.
    return fail(std::string(kInvalidPackage));
  }
  const std::string plugin_id(dp::text_member(record, "pluginId").value_or(""));
  const bj::value* review = record.if_contains("review");
  const bool approved = review != nullptr && review->is_object() &&
                        dp::text_member(review->get_object(), "status") == "approved";
  // A record that is approved already keeps its decision, so importing more items from the same
  // plugin adds no second one.
  if (!approved) {
    const auto manifest = dp::text_member(record, "manifestDigest");
    const auto package = dp::text_member(record, "packageDigest");
    std::optional<dp::PluginExpectedDigests> expected;
    // The digests are handed to the decision only as a pair; with just one of them on record, none
    // is expected.
    if (manifest && package)
      expected = dp::PluginExpectedDigests{std::string(*manifest), std::string(*package)};
    // The record is replaced by the one the decision returns, so the lifecycle state below is read
    // after the approval and not before it.
    NUVRA_TRY_ASSIGN(record, dp::apply_plugin_review_decision(
                                 {plugin_id, true, std::string("user"),
                                  "Confirmed in Hub import plan " + std::string(plan_digest)},
                                 expected, false));
  }
  const std::string_view state = dp::text_member(record, "lifecycleState").value_or("");
  // Both disabled states are switched on, and the enabled record is the result.
  if (state == "installed-disabled" || state == "disabled") {
    return dp::enable_installed_plugin(plugin_id);
  }
  // What is enabled already is returned as it stands; any other state, an absent one included, is
  // an error.
  if (state != "registered-enabled") return fail("plugin_import_plan_not_enabled");
  return record;
}

// Installs one chosen skill and reports how it went. It serves package skills as well as profile
// skills. A failure becomes an outcome instead of an error, so the apply goes on with the next id.
PluginImportOutcome apply_dsh_skill(const std::string& id, const PluginImportPlan& plan) {
  auto item = std::find_if(plan.skills.begin(), plan.skills.end(),
                           [&](const PluginImportPlanSkill& s) { return s.id == id; });
  // The selection was checked earlier, but a managed package's plan is rebuilt after promotion,
  // and the id may be gone from it.
  if (item == plan.skills.end()) return new_import_plan_entry(id, "failed");
  // A skill of the same id from another source is left untouched. One imported before from this
  // source is not skipped but installed again.
  if (item->conflict) return new_import_plan_entry(id, "skipped_conflict");
  // A single-file skill is installed from a folder that holds it as its SKILL.md.
  fs::path folder = item->folder;
  std::optional<fs::path> staged;
  if (item->single_file) {
    // For a single-file skill `folder` is the path of the file, so it is read as text here.
    auto text = domain::plugins::read_small_text_file(item->folder);
    if (!text)
      return new_import_plan_entry(id, "failed", "Foreign projected skill is missing SKILL.md");
    std::error_code ec;
    // The fresh id in the name keeps two imports running at once from sharing a folder.
    staged = fs::temp_directory_path(ec) / ("nuvra-dsh-skill-" + new_uuid_v4());
    if (ec || !fs::create_directories(*staged, ec) ||
        !storage::write_file_atomic(*staged / "SKILL.md", *text)) {
      // Removes what was begun, as the folder may exist although writing the SKILL.md failed.
      if (staged) fs::remove_all(*staged, ec);
      return new_import_plan_entry(id, "failed", "Foreign projected skill is missing SKILL.md");
    }
    folder = *staged;
  }
  // A package skill whose SKILL.md reaches above its folder brings those files along: it is
  // staged, and the staged copy's links rewritten, before it is installed.
  if (!staged && !plan.package_root.empty() && !item->relative_path.empty()) {
    const std::string text = read_text(folder / "SKILL.md").value_or("");
    // Without such a link the package folder can be installed as it is, and the copy is spared.
    if (text.find("../") != std::string::npos) {
      std::error_code ec;
      staged = fs::temp_directory_path(ec) / ("nuvra-plugin-skill-" + new_uuid_v4());
      // The copy runs only if the temporary folder could be determined; otherwise the error goes
      // down the same failure path.
      Status prepared = ec ? fail("stage plugin skill failed: {}", ec.message())
                           : storage::copy_dir_recursive(folder, *staged);
      if (prepared) {
        // Works on the staged copy, so the package's own files, which the plan's digests were made
        // from, stay as they are.
        prepared = import_plugin_skill_files(plan.package_root, item->relative_path, *staged);
      }
      if (!prepared) {
        fs::remove_all(*staged, ec);
        return new_import_plan_entry(id, "failed", prepared.error().text());
      }
      folder = *staged;
    }
  }
  auto installed = skills::import_skill_from_projection(folder, item->target_skill_id,
                                                        item->source_ref, item->source_kind);
  // Removed before the result is looked at, so a failed install leaves no temporary folder behind
  // either. Without staging, `folder` is the source itself and must not be removed.
  if (staged) {
    std::error_code ec;
    fs::remove_all(*staged, ec);
  }
  if (!installed) return new_import_plan_entry(id, "failed", installed.error().text());
  // The second half of an import: the installed skill is published under the digest the user
  // confirmed. Both halves must succeed for "imported".
  if (Status published =
          skills::publish_confirmed_skill_import(item->target_skill_id, plan.plan_digest);
      !published) {
    return new_import_plan_entry(id, "failed", published.error().text());
  }
  return new_import_plan_entry(id, "imported");
}

// The plugin's MCP server capability named `server_id` made active, its activation recorded
// and its server registered for the supervisor as the capability's own activation does; one
// that is active already is left as it is. `record` follows the stored record.
Status register_plugin_mcp_server(bj::object& record, std::string_view server_id) {
  namespace dp = domain::plugins;
  const bj::value* capabilities = record.if_contains("runtimeCapabilities");
  const bj::object* capability = nullptr;
  if (capabilities != nullptr && capabilities->is_array()) {
    for (const bj::value& c : capabilities->get_array()) {
      if (json_text(c, "capabilityKind") == std::optional<std::string>("mcp_server") &&
          json_text(c, "sourceId") == std::optional<std::string>(server_id)) {
        // A match above proves that the element is an object, as reading a member of anything else
        // gives none. The pointer leads into `record`.
        capability = &c.get_object();
        break;
      }
    }
  }
  if (capability == nullptr) return fail("plugin_import_plan_mcp_capability_missing");
  if (dp::text_member(*capability, "activationState") == "active") return ok();
  // Copied out as strings, because the record they are read from is replaced below.
  const std::string plugin_id(dp::text_member(record, "pluginId").value_or(""));
  const std::string capability_id(dp::text_member(*capability, "capabilityId").value_or(""));
  NUVRA_TRY_LET(dp::ActivatedRuntimeCapability activated,
                dp::activate_plugin_runtime_capability(
                    plugin_id, capability_id, commands::mcp::register_activated_plugin_mcp_server));
  // From here `capability` points at nothing valid. The new record lets the next server be looked
  // up in the state this activation left.
  record = std::move(activated.record);
  return ok();
}

}  // namespace

// Uses the same rebuild as the apply, so the two digests agree as long as the source and the items
// it yields have not changed.
Result<PluginImportPlan> preview_plugin_import_plan(const PluginImportSource& source) {
  return rebuild_plan(source);
}

// Carries out a confirmed plan. The plan is rebuilt and compared, a package's plugin is recorded
// and enabled, and then skills, servers, commands and agents follow, each id with its own outcome.
// Errors up to the enabling end the apply; later ones appear in the outcomes.
Result<PluginImportApplyResult> apply_plugin_import_plan(const PluginImportPlanApplyInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("plugins.import_plan_apply"));
  // Every check runs before the first write.
  NUVRA_TRY_LET(PluginImportPlan plan, rebuild_plan(input.source));
  NUVRA_TRY(validate_dsh_import_selection(input, plan));

  PluginImportApplyResult result;
  // A profile keeps its source reference as the id; a package's is replaced below by the id on its
  // record.
  result.plugin_id = plan.source_ref;
  // The installed record of a plugin source: its MCP servers are its runtime capabilities.
  std::optional<bj::object> plugin_record;
  if (input.source.kind == PluginImportSourceKind::kManagedPackage) {
    namespace dp = domain::plugins;
    const std::string id(trim(input.source.plugin_key));
    // The staged package is moved into place before it is recorded, but it stays revocable until
    // the commit below.
    NUVRA_TRY_LET(dp::ManagedPackageInstall promoted, dp::promote_staged_managed_package(id));
    NUVRA_TRY(dp::managed_package_content_dir(id));
    auto record = ensure_imported_plugin_enabled(input.source, plan.plan_digest);
    if (!record) {
      // A plugin that could not be recorded or enabled must not leave its files promoted, so the
      // promotion is undone before the error is returned.
      dp::rollback_managed_package_install(std::move(promoted));
      return fail(record.error());
    }
    // The promotion becomes final only once the plugin is enabled.
    dp::commit_managed_package_install(std::move(promoted));
    result.plugin_id = std::string(dp::text_member(*record, "pluginId").value_or(""));
    plugin_record = std::move(*record);
    // The items come from the promoted version now: the staged copy is gone.
    NUVRA_TRY_ASSIGN(plan, rebuild_plan(input.source));
  } else if (input.source.kind != PluginImportSourceKind::kDshProfile) {
    NUVRA_TRY_LET(bj::object record,
                  ensure_imported_plugin_enabled(input.source, plan.plan_digest));
    result.plugin_id = std::string(domain::plugins::text_member(record, "pluginId").value_or(""));
    plugin_record = std::move(record);
  }
  // One outcome for each id, in the order asked; a skill that fails does not stop the ones after
  // it.
  for (const std::string& id : input.skill_ids) result.skills.push_back(apply_dsh_skill(id, plan));
  if (plugin_record) {
    for (const std::string& id : input.mcp_server_ids) {
      // The same record is passed each time and follows the stored one, so each server sees the
      // activations made before it.
      Status registered = register_plugin_mcp_server(*plugin_record, id);
      result.mcp_servers.push_back(
          registered ? new_import_plan_entry(id, "registered")
                     : new_import_plan_entry(id, "failed", registered.error().text()));
    }
  }
  // The same form the planning used, a reference and a slash, so the stored references match when
  // the next plan compares them.
  const std::string prefix = plan.source_ref + "/";
  // A command becomes a skill, so it is installed and then published like one. The branches run in
  // order and each import step starts only if the one before it succeeded: unknown, conflict,
  // install, publish, done.
  for (const std::string& id : input.command_ids) {
    auto item = std::find_if(plan.commands.begin(), plan.commands.end(),
                             [&](const PluginImportCommandItem& c) { return c.id == id; });
    if (item == plan.commands.end()) {
      result.commands.push_back(new_import_plan_entry(id, "failed"));
    } else if (item->conflict) {
      result.commands.push_back(new_import_plan_entry(id, "skipped_conflict"));
    } else if (Status done =
                   import_command_projection(*item, prefix, plan.label, plan.package_root);
               !done) {
      result.commands.push_back(new_import_plan_entry(id, "failed", done.error().text()));
    } else if (Status published =
                   skills::publish_confirmed_skill_import(item->target_skill_id, plan.plan_digest);
               !published) {
      result.commands.push_back(new_import_plan_entry(id, "failed", published.error().text()));
    } else {
      result.commands.push_back(new_import_plan_entry(id, "imported"));
    }
  }
  // An agent becomes a role template, not a skill, so there is no publishing step.
  for (const std::string& id : input.agent_ids) {
    auto item = std::find_if(plan.agents.begin(), plan.agents.end(),
                             [&](const PluginImportAgentItem& a) { return a.id == id; });
    if (item == plan.agents.end()) {
      result.agents.push_back(new_import_plan_entry(id, "failed"));
    } else if (item->conflict) {
      result.agents.push_back(new_import_plan_entry(id, "skipped_conflict"));
    } else if (Status done = import_agent_projection(*item, prefix); !done) {
      result.agents.push_back(new_import_plan_entry(id, "failed", done.error().text()));
    } else {
      result.agents.push_back(new_import_plan_entry(id, "imported"));
    }
  }

  // A package's servers were handled above as capabilities of its plugin and must not be added to
  // the registry a second time.
  if (plugin_record) return result;
  // A profile's servers join the registry: one change under its lock for every new server,
  // decided on the registry as the lock finds it; a name asked twice is added once and the
  // second ask fails as a duplicate.
  std::vector<PluginImportOutcome> outcomes(input.mcp_server_ids.size());
  // Marks the outcomes that hold only if the registry is saved, by the same index as the request's
  // ids.
  std::vector<bool> new_server(input.mcp_server_ids.size(), false);
  auto change = [&](mcp::McpRegistry& registry) -> Result<mcp::RegistryWrite> {
    // Asked again under the name of the action that adds a server, as this is a write of its own
    // to the MCP registry.
    NUVRA_TRY(storage::guard_read_only_write("mcp.add_server"));
    bool added = false;
    std::set<std::string> added_now;
    for (std::size_t i = 0; i < input.mcp_server_ids.size(); ++i) {
      const std::string& id = input.mcp_server_ids[i];
      auto item = std::find_if(plan.mcp_servers.begin(), plan.mcp_servers.end(),
                               [&](const PluginImportPlanMcpServer& s) { return s.id == id; });
      if (item == plan.mcp_servers.end()) {
        outcomes[i] = new_import_plan_entry(id, "failed");
        continue;
      }
      // Must come before the registry search. A server added a moment ago is already in that list
      // with the matching description, so a second "db" in one request would be reported as
      // "registered" instead of as a duplicate.
      if (added_now.contains(id)) {
        outcomes[i] = new_import_plan_entry(id, "failed", "Name '" + id + "' already exists");
        continue;
      }
      auto existing = std::find_if(registry.servers.begin(), registry.servers.end(),
                                   [&](const mcp::McpServer& s) { return s.name == id; });
      // A server of that name with this import's description is an earlier import and counts as
      // registered without being changed. Any other description means that the name belongs to
      // someone else.
      if (existing != registry.servers.end()) {
        outcomes[i] = new_import_plan_entry(id, existing->description == plan.server_description
                                                    ? "registered"
                                                    : "skipped_conflict");
        continue;
      }
      mcp::McpServerInput server_input = dsh_mcp_server_input(item->spec);
      server_input.description = plan.server_description;
      // Checked before anything is appended, so a server that is refused leaves no trace in the
      // list while the others go on.
      if (Status valid = mcp::validate_mcp_server_input(server_input); !valid) {
        outcomes[i] = new_import_plan_entry(id, "failed", valid.error().text());
        continue;
      }
      mcp::McpServer server;
      server.id = mcp::new_mcp_server_id();
      server.name = server_input.name;
      server.transport = server_input.transport;
      server.command = server_input.command;
      server.args = server_input.args;
      server.env = server_input.env;
      server.url = server_input.url;
      server.working_directory = server_input.working_directory;
      // As in the input, the new server starts switched off.
      server.enabled = false;
      server.description = server_input.description;
      server.added_at = now_rfc3339();
      registry.servers.push_back(std::move(server));
      added_now.insert(id);
      added = true;
      new_server[i] = true;
      outcomes[i] = new_import_plan_entry(id, "registered");
    }
    // When each asked server was known, refused or a duplicate, the registry is kept as it is and
    // not written.
    return added ? mcp::RegistryWrite::kSave : mcp::RegistryWrite::kKeep;
  };
  // With no servers asked for, the registry's lock is not taken at all.
  if (!input.mcp_server_ids.empty()) {
    auto written = mcp::update_mcp_registry(change);
    if (!written) {
      // Nothing of the change was stored: every server it would have added failed with it.
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // Outcomes that did not depend on the save, such as a conflict or a server registered
        // before, keep what they say.
        if (new_server[i])
          outcomes[i] = new_import_plan_entry(outcomes[i].id, "failed", written.error().text());
      }
    }
  }
  result.mcp_servers = std::move(outcomes);
  return result;
}

// Registers the preview, the profile candidates and the apply. The first failure stops the rest
// and is returned.
Status register_plugin_import_plan_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_import_plan_preview", "plugin_import_plan_preview",
      [](PluginImportPlanPreviewInput input) { return preview_plugin_import_plan(input.source); },
      json_arg<PluginImportPlanPreviewInput>("input")));
  // Takes no input. Both registries are read, so an unreadable one makes this command fail, while
  // a profile that cannot be resolved is merely left out.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_dsh_profile_candidates", "plugin_dsh_profile_candidates",
      []() -> Result<std::vector<DshProfileCandidate>> {
        NUVRA_TRY_LET(std::vector<InstalledSkillRef> installed, installed_skill_refs());
        NUVRA_TRY_LET(mcp::McpRegistry registry, mcp::load_mcp_registry());
        return list_profile_import_candidates(installed, registry);
      }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_import_plan_apply", "plugin_import_plan_apply",
      [](PluginImportPlanApplyInput input) { return apply_plugin_import_plan(input); },
      json_arg<PluginImportPlanApplyInput>("input")));
  return ok();
}

invoke::CommandFamily plugin_import_plan_command_family() {
  return invoke::CommandFamily{.name = "plugin_import_plan",
                               .register_commands = register_plugin_import_plan_commands};
}

}  // namespace nuvra::commands::plugin_import_plan
