// The Agent Plugins package reader: the published manifest schema checked strictly, skills
// whose front matter names their folder, and MCP servers from "mcp.json" accepted one by one
// under rules that keep a command inside the plugin and a remote server on HTTPS.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/plugins/foreign_package_readers.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Only the paths under the host are fixed by the schema's publisher; the host is ours to name.
constexpr std::string_view kSchemaPrefix = "https://agentplugins.org/schemas/";
// A manifest is claimed by the prefix alone but accepted only when its $schema equals this whole
// string. Any other version under the prefix is therefore reported as unsupported, not left to
// another reader.
const std::string kPluginSchema = std::string(kSchemaPrefix) + "1.0.0/plugin.schema.json";
const std::string kMcpSchema = std::string(kSchemaPrefix) + "1.0.0/mcp.schema.json";

constexpr std::string_view kDialect = "agent_plugins";

// Returns null both for a missing key and for a value that is not an object, so callers test one
// pointer. The pointer leads into v and is good only while v lives unchanged.
const bj::value* at(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// Copies the keys and sorts them by bytes, so that findings and projected lists do not depend on
// the order in which the JSON was written.
std::vector<std::string> sorted_keys(const bj::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Looks at the elements of an array or the member values of an object. An empty container passes
// and a scalar fails, even a lone string. Both container kinds are accepted, so a caller that
// needs one of them must test for it as well.
bool all_strings(const bj::value& v) {
  if (v.is_array()) {
    return std::all_of(v.get_array().begin(), v.get_array().end(),
                       [](const bj::value& x) { return x.is_string(); });
  }
  if (v.is_object()) {
    return std::all_of(v.get_object().begin(), v.get_object().end(),
                       [](const auto& kv) { return kv.value().is_string(); });
  }
  return false;
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Accepts 1 to 64 characters from a-z, 0-9, '-' and '.', with a letter or digit at both ends and
// neither "--" nor "..". Thus "a.b" passes while "-plugin" and "my..plugin" fail. The empty check
// has to stay ahead of front() and back(), which need at least one character.
bool valid_name(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string_view name = v->get_string();
  if (name.empty() || name.size() > 64) return false;
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return is_lower_alnum(c) || c == '-' || c == '.'; })) {
    return false;
  }
  return is_lower_alnum(name.front()) && is_lower_alnum(name.back()) &&
         name.find("--") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// The first rule of the manifest that fails, or nothing.
std::optional<std::string> manifest_error(const bj::value& manifest) {
  if (!valid_name(at(manifest, "name"))) return "plugin.json name is missing or invalid";
  // These fields are optional, so an absent one passes, but an explicit null is a present value
  // that is not a string and fails. With several bad fields, the first in this list is the one
  // reported.
  for (std::string_view key : {"version", "description", "homepage", "repository", "license"}) {
    const bj::value* v = at(manifest, key);
    if (v != nullptr && !v->is_string()) return fmt::format("plugin.json {} must be a string", key);
  }
  // The && order matters: get_object() is reached only once the value is known to be an object. An
  // empty author object passes, and one key outside name, email and url fails the manifest.
  if (const bj::value* author = at(manifest, "author")) {
    const bool fine =
        author->is_object() && all_strings(*author) &&
        std::all_of(author->get_object().begin(), author->get_object().end(), [](const auto& kv) {
          return kv.key() == "name" || kv.key() == "email" || kv.key() == "url";
        });
    if (!fine) return "plugin.json author is invalid";
  }
  // The is_array() test is needed because all_strings also accepts an object, so {"a":"b"} would
  // otherwise pass as keywords.
  if (const bj::value* keywords = at(manifest, "keywords");
      keywords != nullptr && !(keywords->is_array() && all_strings(*keywords))) {
    return "plugin.json keywords must be an array of strings";
  }
  return std::nullopt;
}

// Compares whole segments between slashes, so "a..b" and "..." are not matches. For "./a/../.." it
// sees ".", then "a", then ".." and returns true. The last segment has no slash after it, which is
// why it is compared before the loop gives up.
bool has_dot_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (path.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The loop has no increment of its own: next_utf8_scalar moves i past each decoded character.
// Decoding scalars instead of bytes lets white space outside ASCII be found too.
bool has_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_unicode_white_space(next_utf8_scalar(text, i))) return true;
  }
  return false;
}

bool loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return ascii_lowercase(url.encoded_host()) == "localhost";
    default:
      return false;
  }
}

// Returns the reason for refusing an entry, or nothing when it is fine. The url checks share one
// message, so a missing, relative or plain HTTP url all read the same in the report.
std::optional<std::string> check_remote(const bj::value& entry) {
  const bj::value* url = at(entry, "url");
  constexpr std::string_view kUrl = "url must be absolute, with HTTPS unless it is loopback";
  if (url == nullptr || !url->is_string()) return std::string(kUrl);
  auto parsed = boost::urls::parse_absolute_uri(std::string_view(url->get_string()));
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::string(kUrl);
  }
  const auto scheme = parsed->scheme_id();
  // HTTPS passes for any host, and plain HTTP only when loopback_host agrees. Every other scheme
  // is refused, whatever the host.
  if (scheme != boost::urls::scheme::https &&
      !(scheme == boost::urls::scheme::http && loopback_host(*parsed))) {
    return std::string(kUrl);
  }
  if (const bj::value* headers = at(entry, "headers")) {
    if (!headers->is_object() || !all_strings(*headers)) {
      return "headers must be an object of strings";
    }
    // HTTP header names ignore case, but JSON keys do not, so "A" and "a" can sit in one object as
    // two members. Lowercasing before the insert makes the second one collide, and insert then
    // reports false.
    std::set<std::string> folded;
    for (const auto& kv : headers->get_object()) {
      if (!folded.insert(ascii_lowercase(kv.key())).second) {
        return "headers repeat a name with different casing";
      }
    }
  }
  return std::nullopt;
}

// The stdio entry's checks; on success `cwd` holds the normalised working folder.
std::optional<std::string> check_stdio(const bj::value& entry, std::string& cwd) {
  const bj::value* command = at(entry, "command");
  constexpr std::string_view kCommand = "command must be one executable name or a ./ path";
  if (command == nullptr || !command->is_string()) return std::string(kCommand);
  const std::string_view c = command->get_string();
  // A bare name holds no slash or backslash. The other accepted form starts with "./", has
  // something after it and has no ".." segment. "node" is the first kind, "./bin/run" the second,
  // and "bin/run" is neither.
  const bool bare = c.find('/') == std::string_view::npos && c.find('\\') == std::string_view::npos;
  const bool relative = c.starts_with("./") && c.size() > 2 && !has_dot_dot_segment(c);
  // The empty test is needed because an empty command contains no slash and so counts as bare.
  // White space is refused so that "node x" cannot carry an argument inside the command; arguments
  // belong in args.
  if (c.empty() || has_white_space(c) || !(bare || relative)) return std::string(kCommand);
  if (const bj::value* args = at(entry, "args");
      args != nullptr && !(args->is_array() && all_strings(*args))) {
    return "args must be an array of strings";
  }
  if (const bj::value* env = at(entry, "env")) {
    if (!env->is_object() || !all_strings(*env)) return "env must be an object of strings";
    if (env->get_object().contains("PLUGIN_ROOT") || env->get_object().contains("PLUGIN_DATA")) {
      return "env must not set PLUGIN_ROOT or PLUGIN_DATA";
    }
  }
  // Without a cwd member the server runs in the plugin folder, written as ".". The caller reads
  // this value only when the function returns nothing.
  cwd = ".";
  if (const bj::value* given = at(entry, "cwd")) {
    if (!given->is_string()) return "cwd must be a string";
    const std::string_view text = given->get_string();
    constexpr std::string_view kRoot = "${PLUGIN_ROOT}";
    // "${PLUGIN_ROOT}" alone becomes ".". With a slash after it, the 14-character placeholder and
    // the slash are cut, so "${PLUGIN_ROOT}/sub" becomes "sub". A "./sub" is kept as written.
    // Requiring the slash makes "${PLUGIN_ROOT}x" fall through to the refusal.
    if (text == kRoot) {
      cwd = ".";
    } else if (text.starts_with(std::string(kRoot) + "/")) {
      cwd = std::string(text.substr(kRoot.size() + 1));
    } else if (text.starts_with("./")) {
      cwd = std::string(text);
    } else {
      return "cwd must be a ./ path or under ${PLUGIN_ROOT}";
    }
    // Runs after the placeholder has been cut, so one test serves both written forms. Segments are
    // not resolved: "./a/../b" is refused as well, although it would end up inside.
    if (has_dot_dot_segment(cwd)) return "cwd must stay inside the plugin";
  }
  return std::nullopt;
}

// Works at two levels: a fault in the file as a whole drops every server, while a fault in one
// entry drops that entry alone. Both are warnings, so the rest of the package is still projected.
// A null file means there is no mcp.json, which is no fault and leaves no finding.
bj::array project_mcp_servers(const BundleFile* file, PluginValidationReport& report) {
  bj::array servers;
  if (file == nullptr) return servers;
  // Records the reason and hands back an empty array, so each file-level check can report and
  // leave in one return statement.
  const auto disable = [&](std::string_view why) {
    push_package_finding(report, "compat.agent_plugins.mcp.invalid", "warning", "warning",
                         fmt::format("MCP is disabled for this plugin: {}", why));
    return bj::array();
  };
  auto parsed = json::parse(file->content);
  if (!parsed) return disable("mcp.json is not valid JSON");
  if (!parsed->is_object()) return disable("mcp.json must be an object");
  const bj::object& doc = parsed->get_object();
  for (const auto& kv : doc) {
    if (kv.key() != "$schema" && kv.key() != "mcpServers") {
      return disable("mcp.json has an unknown top-level field");
    }
  }
  const bj::value* schema = doc.if_contains("$schema");
  // The match is exact, so the plugin schema's address or a different version of the MCP schema
  // disables the file.
  if (schema == nullptr || !schema->is_string() || schema->get_string() != kMcpSchema) {
    return disable("mcp.json must declare the matching $schema");
  }
  const bj::value* listed = doc.if_contains("mcpServers");
  if (listed == nullptr || !listed->is_object()) return disable("mcp.json must declare mcpServers");

  // Going through the names in sorted order fixes the order of the servers and of their findings.
  // The names come from this same object, so the lookup below cannot miss.
  for (const std::string& name : sorted_keys(listed->get_object())) {
    const bj::value& entry = listed->get_object().at(name);
    const auto skip = [&](std::string_view why) {
      push_package_finding(report, "compat.agent_plugins.mcp.server_skipped", "warning", "warning",
                           fmt::format("Skipped MCP server '{}': {}", name, why));
    };
    if (!entry.is_object()) {
      skip("entry must be an object");
      continue;
    }
    const bj::value* type = at(entry, "type");
    // A missing type or one that is not a string becomes an empty kind, which the next test
    // refuses with the same message as an unknown type. Otherwise kind views text owned by the
    // parsed document.
    const std::string_view kind =
        type != nullptr && type->is_string() ? std::string_view(type->get_string()) : "";
    if (kind != "stdio" && kind != "streamable-http" && kind != "sse") {
      skip("type must be stdio, streamable-http or sse");
      continue;
    }
    // The allowed fields depend on the transport, so a stdio entry with a url is refused, as is a
    // remote one with a command. After this check, headers can only belong to a remote entry.
    const std::vector<std::string_view> allowed =
        kind == "stdio"
            ? std::vector<std::string_view>{"type", "command", "args", "env", "cwd", "extensions"}
            : std::vector<std::string_view>{"type", "url", "headers", "extensions"};
    if (auto unknown = first_disallowed_field(entry.get_object(), allowed)) {
      skip(*unknown);
      continue;
    }
    std::string cwd;
    // A filled optional is the refusal, so this branch is the failing one. For a remote entry cwd
    // stays empty and is not used, because null is written in its place.
    if (auto refused = kind == "stdio" ? check_stdio(entry, cwd) : check_remote(entry)) {
      skip(*refused);
      continue;
    }
    if (entry.get_object().contains("headers")) {
      push_package_finding(report, "compat.agent_plugins.mcp.headers_not_projected", "warning",
                           "warning",
                           fmt::format("MCP server '{}' declares headers, which Nuvra does not "
                                       "send.",
                                       name));
    }
    const bool stdio = kind == "stdio";
    bj::array args;
    bj::array env_keys;
    if (stdio) {
      // get_array() and get_object() do no checking of their own here; check_stdio has already
      // established both types. Only the names of env variables are kept, so their values do not
      // reach the projection.
      if (const bj::value* a = at(entry, "args")) args = a->get_array();
      if (const bj::value* env = at(entry, "env")) {
        for (const std::string& key : sorted_keys(env->get_object())) env_keys.emplace_back(key);
      }
    }
    // The type "streamable-http" is written as "http", while "sse" and "stdio" keep their names.
    // The conditionals also guard the lookups: a remote entry has no command and a stdio entry no
    // url, so at() would give null for the branch that is not taken.
    servers.push_back(bj::object{
        {"serverId", name},
        {"transportKind", stdio ? "stdio" : kind == "sse" ? "sse" : "http"},
        {"hasCommand", stdio},
        {"hasUrl", !stdio},
        {"command", stdio ? at(entry, "command")->as_string() : bj::value(nullptr)},
        {"args", std::move(args)},
        {"cwd", stdio ? bj::value(cwd) : bj::value(nullptr)},
        {"url", stdio ? bj::value(nullptr) : at(entry, "url")->as_string()},
        {"envKeys", std::move(env_keys)},
        {"relativePath", "mcp.json"},
        {"projectedTarget", "nuvra_mcp_server_candidate"},
        {"state", "needs_review"}});
  }
  return servers;
}

bj::array project_skills(const std::vector<BundleFile>& files, PluginValidationReport& report) {
  bj::array skills;
  for (const BundleFile& f : files) {
    // Exactly "skills/<folder>/SKILL.md"; "skills/SKILL.md" names no folder.
    if (!f.path.starts_with("skills/") || !f.path.ends_with("/SKILL.md") || f.path.size() <= 16) {
      continue;
    }
    // The prefix is 7 characters and the suffix 9, so the folder is what lies between:
    // "skills/good/SKILL.md" has 20 and leaves the 4 of "good". Paths of 16 or fewer were skipped
    // above, so the subtraction cannot wrap round.
    const std::string_view folder(f.path.data() + 7, f.path.size() - 7 - 9);
    // A deeper path such as "skills/deep/er/SKILL.md" is passed over without a finding, because it
    // is not taken for a skill at all.
    if (folder.find('/') != std::string_view::npos) continue;
    // This decoded text serves only to read the front matter. The digest below is taken over the
    // raw bytes, so it matches the file as it was delivered.
    const std::string text = utf8_lossy(f.content);
    const auto name = front_matter_value(text, "name");
    const auto description = front_matter_value(text, "description");
    if (!name || *name != folder || !description) {
      push_package_finding(
          report, "compat.agent_plugins.skills.skipped", "warning", "warning",
          fmt::format("Skipped skills/{}: SKILL.md must declare a matching name and a description.",
                      folder));
      continue;
    }
    skills.push_back(bj::object{{"id", *name},
                                {"name", *name},
                                {"description", *description},
                                {"relativePath", f.path},
                                {"digest", "sha256:" + sha256_hex_of_bytes(f.content)},
                                {"projectedTarget", "nuvra_skill_install"},
                                {"state", "projectable"}});
  }
  // The files come in the caller's order, so sorting by path keeps the output the same for the
  // same set of files.
  std::stable_sort(skills.begin(), skills.end(), [](const bj::value& a, const bj::value& b) {
    return a.at("relativePath").get_string() < b.at("relativePath").get_string();
  });
  return skills;
}

// Returns a pointer into the vector, so the files must not be added, removed or renamed while it
// is in use. The first file with the path wins.
const BundleFile* file_named(const std::vector<BundleFile>& files, std::string_view path) {
  for (const BundleFile& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Passing the error code makes a path that leads nowhere give null instead of throwing. Text that
// is blank after trimming counts as absent, so callers leave their field null rather than empty.
std::optional<std::string> trimmed_string_at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = v.find_pointer(pointer, ec);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  std::string out(trim(std::string_view(found->get_string())));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Sits outside the unnamed namespace so that other source files can call it. It reports one field,
// the first in sorted order: with "zeta" and "alpha" both unknown, the message names 'alpha'.
std::optional<std::string> first_disallowed_field(const bj::object& object,
                                                  const std::vector<std::string_view>& allowed) {
  for (const std::string& key : sorted_keys(object)) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fmt::format("unknown field '{}'", key);
    }
  }
  return std::nullopt;
}

// Returning nothing means the package is not of this dialect, and no finding has been added by
// then. Returning a value means the package is claimed, even when its manifest is refused. The
// files are taken by value because a wrapping folder is cut from their paths here.
std::optional<bj::value> project_agent_plugins_package(std::vector<BundleFile> files,
                                                       PluginValidationReport& report) {
  if (file_named(files, "plugin.json") == nullptr) {
    for (const BundleFile& f : files) {
      const auto slash = f.path.find('/');
      // Accepts only a plugin.json exactly one visible folder down. The comparison starts at the
      // first slash, so "x/y/plugin.json" leaves "/y/plugin.json" and does not match.
      if (slash == std::string::npos || slash == 0 || f.path[0] == '.' ||
          f.path.substr(slash) != "/plugin.json") {
        continue;
      }
      // Must be a copy: the loop below also shortens f.path, the string it was taken from.
      const std::string prefix = f.path.substr(0, slash + 1);
      if (std::all_of(files.begin(), files.end(),
                      [&](const BundleFile& g) { return g.path.starts_with(prefix); })) {
        for (BundleFile& g : files) g.path.erase(0, prefix.size());
      }
      // One candidate is enough. If some file lies outside its folder, no other folder can hold
      // every file either, since this plugin.json would be outside that one.
      break;
    }
  }
  const BundleFile* manifest_file = file_named(files, "plugin.json");
  if (manifest_file == nullptr) return std::nullopt;
  auto manifest = json::parse(manifest_file->content);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const bj::value* schema = at(*manifest, "$schema");
  if (schema == nullptr || !schema->is_string() ||
      !std::string_view(schema->get_string()).starts_with(kSchemaPrefix)) {
    return std::nullopt;
  }

  std::optional<std::string> error;
  // The prefix has already matched, so a difference here means another version. Its other fields
  // are not checked, since the rules below belong to 1.0.0.
  if (schema->get_string() != kPluginSchema) {
    error = fmt::format("Unsupported Agent Plugins version: {}", std::string_view(schema->get_string()));
  } else {
    error = manifest_error(*manifest);
  }
  if (error) {
    push_package_finding(report, "compat.agent_plugins.manifest", "failed", "error", *error);
    // The shell is built from an empty object, so neither the refused manifest nor the other files
    // add anything to the projection.
    return bj::value(compat_projection_shell(kDialect, compat_package_projection(bj::object())));
  }

  push_package_finding(report, "compat.agent_plugins.detected", "passed", "info",
                       "Agent Plugins package detected; Nuvra will only project safe metadata.");
  // Unknown manifest fields are only warned about, unlike those in mcp.json, which cost the server
  // or the whole file.
  static const std::set<std::string_view> kKnown = {
      "$schema",    "name",    "version",  "description", "author",
      "homepage",   "repository", "license", "keywords",  "extensions"};
  for (const std::string& key : sorted_keys(manifest->get_object())) {
    if (!kKnown.contains(key)) {
      push_package_finding(report, "compat.agent_plugins.manifest.unknown_field", "warning",
                           "warning", fmt::format("Ignored unknown plugin.json field '{}'.", key));
    }
  }

  // The interface is placed at the top level of a copy, where compat_package_projection receives
  // it, while the manifest itself stays as it was read. The extension wins; the Codex manifest is
  // opened only without it, and one that cannot be parsed is passed over silently.
  bj::value with_interface = *manifest;
  boost::system::error_code ec;
  if (const bj::value* iface = manifest->find_pointer("/extensions/com.openai/interface", ec)) {
    with_interface.as_object()["interface"] = *iface;
  } else if (const BundleFile* codex = file_named(files, ".codex-plugin/plugin.json")) {
    auto parsed = json::parse(utf8_lossy(codex->content));
    if (parsed && parsed->is_object()) {
      if (const bj::value* found = at(*parsed, "interface")) {
        with_interface.as_object()["interface"] = *found;
      }
    }
  }
  bj::object package = compat_package_projection(with_interface);
  // operator[] inserts a null for a missing key, so absent and null are treated alike. The
  // author's name and the homepage only fill gaps and do not replace what the projection already
  // holds.
  if (package["developerName"].is_null()) {
    if (auto name = trimmed_string_at(*manifest, "/author/name")) package["developerName"] = *name;
  }
  if (package["websiteUrl"].is_null()) {
    if (auto site = trimmed_string_at(*manifest, "/homepage")) package["websiteUrl"] = *site;
  }

  // The shared projection comes first because the two assignments after it set "skills" and
  // "mcpServers" by this dialect's rules, replacing any value already under those keys.
  bj::object out = compat_bundle_projection(kDialect, std::move(package), files, report);
  out["skills"] = project_skills(files, report);
  out["mcpServers"] = project_mcp_servers(file_named(files, "mcp.json"), report);
  return bj::value(std::move(out));
}

}  // namespace nuvra::domain::plugins
