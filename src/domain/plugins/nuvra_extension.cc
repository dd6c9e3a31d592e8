// Native extension manifest rules and its read from a package folder.
#include "domain/plugins/nuvra_extension.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/json/value.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::record {

using Requirement = domain::plugins::NuvraRequirement;
using RequirementCodec = Codec<std::optional<Requirement>>;

// A manifest may give a bare boolean instead of a named requirement: true means kRequired, while
// false and null both leave the value unset. Anything else is handed to the enum's own codec.
bool RequirementCodec::read(json::TextReader& r, Value& out) {
  out.reset();
  if (const int next = r.peek(); next == 't' || next == 'f') {
    bool asked = false;
    if (!r.read_bool(asked)) return false;
    if (asked) out = Requirement::kRequired;
    return true;
  }
  bool is_null = false;
  if (!r.read_null_if_present(is_null)) return false;
  // emplace() creates a value before the enum is read, so after a failed read the optional may be
  // engaged. Callers must go by the returned flag, not by whether a value is present.
  return is_null || Codec<Requirement>::read(r, out.emplace());
}
// Applies the same rules to an already parsed value. The two readers must be kept in step, or a
// manifest would mean different things depending on how it was read.
bool RequirementCodec::read(ValueReader& r, const boost::json::value& v, Value& out) {
  out.reset();
  if (v.is_bool()) {
    if (v.get_bool()) out = Requirement::kRequired;
    return true;
  }
  return v.is_null() || Codec<Requirement>::read(r, v, out.emplace());
}
// Booleans are accepted on input but not written back: true comes out in the enum's own form and
// false as null. The meaning survives a round trip, the original spelling does not.
void RequirementCodec::write(json::Writer& w, const Value& v) {
  if (v) {
    Codec<Requirement>::write(w, *v);
  } else {
    w.null();
  }
}
void RequirementCodec::to_value(boost::json::value& out, const Value& v) {
  if (v) {
    Codec<Requirement>::to_value(out, *v);
  } else {
    out = nullptr;
  }
}

}  // namespace nuvra::record

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

// Separators stand singly between runs of lowercase letters and digits: "a.b-c" matches, while
// "a..b", "-a" and "A" do not. Like the patterns below, it is compiled once, on first use.
const re2::RE2& identifier_pattern() {
  static const re2::RE2 p("^[a-z0-9]+(?:[._-][a-z0-9]+)*$");
  return p;
}
// Three numbers are required and one suffix is allowed, so "1.2.0" and "1.2.0-rc.1" match but
// "1.2" does not. A "+" cannot follow a "-" suffix, because the suffix characters do not include
// it.
const re2::RE2& version_pattern() {
  static const re2::RE2 p(R"(^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?$)");
  return p;
}
const re2::RE2& tool_name_pattern() {
  static const re2::RE2 p("^[A-Za-z0-9_.-]{1,128}$");
  return p;
}
// Unlike identifiers, capability names allow underscores anywhere in a part but no hyphens.
const re2::RE2& capability_pattern() {
  static const re2::RE2 p(R"(^[a-z0-9_]+(?:\.[a-z0-9_]+)*$)");
  return p;
}
const re2::RE2& variable_pattern() {
  static const re2::RE2 p("^[A-Z_][A-Z0-9_]{0,63}$");
  return p;
}

bool matches(std::string_view text, const re2::RE2& pattern) {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

// The pattern sets no length limit, so the size is checked separately, and first, which keeps
// overlong text away from the matcher.
bool is_identifier(std::string_view text, std::size_t limit) {
  return text.size() <= limit && matches(text, identifier_pattern());
}

std::unexpected<Error> invalid(std::string_view reason) {
  return fail("{}: {}", kNuvraManifestInvalid, reason);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as two bytes,
// counts as one. It does not check that the text is valid UTF-8.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Emptiness and length are judged on the trimmed text, but line breaks are looked for in the whole
// of it. A name that only ends in a newline is therefore refused too.
Status check_one_line(std::string_view field, const std::string& text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || code_points(trimmed) > 80 ||
      text.find_first_of("\r\n") != std::string::npos) {
    return invalid(fmt::format("{}: one line, up to 80 characters", field));
  }
  return ok();
}

// Plain name components only: no root, drive, "." or "..", no empty component.
bool plain_relative_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    // Both slashes separate components on every platform. "/a", "a//b" and "a/" each produce an
    // empty part and are refused by the check below.
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (first && part.size() >= 2 && part[1] == ':') return false;  // a drive
    first = false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A regular file under the root, reached through real folders only.
bool file_in_package(const fs::path& root, std::string_view relative) {
  // Expects a path that plain_relative_path has accepted. An empty path would skip the loop and
  // count as found, and ".." would climb out of the root.
  fs::path at = root;
  std::string normalized(relative);
  for (char& c : normalized) c = c == '\\' ? '/' : c;
  const fs::path rel(normalized);
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    at /= *it;
    std::error_code ec;
    // symlink_status describes the link itself and not its target. A linked folder or file is
    // therefore neither a directory nor a regular file here, and the path is refused.
    const fs::file_status status = fs::symlink_status(at, ec);
    if (ec) return false;
    const bool last = std::next(it) == rel.end();
    if (last ? !fs::is_regular_file(status) : !fs::is_directory(status)) return false;
  }
  return true;
}

Status check_paths(std::string_view field, const std::vector<std::string>& paths,
                   std::string_view suffix, const fs::path& root) {
  if (paths.size() > 64) return invalid(fmt::format("{}: too many entries", field));
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    // The order of the tests matters: the path's form is settled before the disk is touched, and a
    // path enters the seen set only once its form and suffix have passed.
    if (!plain_relative_path(path) || !path.ends_with(suffix) || !seen.insert(path).second) {
      return invalid(
          fmt::format("{}: {} must be a {} file inside the package, listed once", field, path,
                      suffix));
    }
    if (!file_in_package(root, path)) {
      return invalid(fmt::format("{}: {} is not in the package", field, path));
    }
  }
  return ok();
}

}  // namespace

// Stops at the first broken rule, so the caller gets one error at a time. Only the contributed
// paths at the end need the disk; everything before them is decided from the manifest and the
// server names.
Status validate_nuvra_extension_manifest(const NuvraExtension& m, const fs::path& root,
                                         const std::set<std::string>& mcp_servers) {
  if (m.schema_version != 1) return invalid("schemaVersion: only 1 is supported");
  if (!is_identifier(m.id, 128)) return invalid("id: use lowercase letters, digits and . _ -");
  if (m.display_name) NUVRA_TRY(check_one_line("displayName", *m.display_name));
  if (m.version && !matches(*m.version, version_pattern())) {
    return invalid("version: use a version like 1.2.0");
  }
  if (m.publisher) {
    if (!is_identifier(m.publisher->id, 128)) {
      return invalid("publisher.id: use lowercase letters, digits and . _ -");
    }
    NUVRA_TRY(check_one_line("publisher.displayName", m.publisher->display_name));
  }

  if (m.tools.size() > 512) return invalid("tools: too many entries");
  for (const auto& [key, tool] : m.tools) {
    // The key is split at its first slash. "files/read/all" gives the server "files" and the tool
    // name "read/all", which the name pattern then refuses because it allows no slash.
    const std::size_t slash = key.find('/');
    if (slash == std::string::npos) {
      return invalid(fmt::format("tools.{}: use <MCP server>/<tool>", key));
    }
    const std::string server = key.substr(0, slash);
    if (!mcp_servers.contains(server)) {
      return invalid(fmt::format("tools.{}: this package has no MCP server named {}", key, server));
    }
    if (!matches(std::string_view(key).substr(slash + 1), tool_name_pattern())) {
      return invalid(fmt::format("tools.{}: tool name is not valid", key));
    }
    if (tool.effect == NuvraToolEffect::kRead && (tool.approval || tool.idempotency)) {
      return invalid(
          fmt::format("tools.{}: approval and idempotency are only for tools that change data",
                      key));
    }
  }

  if (m.connections.size() > 32) return invalid("connections: too many entries");
  std::set<std::string> connectors;
  // Shared by all connections, because two of them must not deliver into the same variable. The
  // capabilities set further down is created anew for each connection, so two connectors may both
  // list the same capability.
  std::set<std::string> variables;
  for (const NuvraConnectionDeclaration& c : m.connections) {
    const std::string& id = c.connector_id;
    if (!is_identifier(id, 64)) return invalid("connections.connectorId: not a valid connector id");
    if (!connectors.insert(id).second) {
      return invalid(fmt::format("connections.{}: listed twice", id));
    }
    if (c.capabilities.empty() || c.capabilities.size() > 64) {
      return invalid(fmt::format("connections.{}.capabilities: list what the plugin needs", id));
    }
    std::set<std::string> capabilities;
    for (const std::string& capability : c.capabilities) {
      if (capability.size() > 128 || !matches(capability, capability_pattern()) ||
          !capabilities.insert(capability).second) {
        return invalid(fmt::format("connections.{}.capabilities: {} is not valid or listed twice",
                                   id, capability));
      }
    }
    if (c.deliver_as) {
      const std::string_view deliver = *c.deliver_as;
      // The prefix test has to come first: it guarantees at least four characters, and substr(4)
      // throws on a shorter text. "env:API_KEY" leaves "API_KEY" for the pattern.
      if (!deliver.starts_with("env:") || !matches(deliver.substr(4), variable_pattern())) {
        return invalid(fmt::format("connections.{}.deliverAs: use env:NAME in capitals", id));
      }
      const std::string name(deliver.substr(4));
      if (!variables.insert(name).second) {
        return invalid(fmt::format("connections.{}.deliverAs: {} is used twice", id, name));
      }
    }
  }

  NUVRA_TRY(check_paths("contributes.workflows", m.contributes.workflows, ".nuvra-workflow.json",
                        root));
  return check_paths("contributes.roles", m.contributes.roles, ".json", root);
}

// A package without the manifest is a normal case and gives success with an empty optional. A
// manifest that is present but unreadable, too large, malformed or against the rules is an error.
Result<std::optional<NuvraExtension>> read_nuvra_native_manifest(
    const fs::path& root, const std::set<std::string>& mcp_servers) {
  const fs::path file = root / ".nuvra-plugin" / "nuvra.json";
  struct stat st {};
  // lstat does not follow a link in the last component, so a linked nuvra.json shows up as a link
  // and fails the regular file check below.
  if (::lstat(file.c_str(), &st) != 0) {
    // A missing folder on the way means no manifest as well.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<NuvraExtension>();
    return invalid("unreadable");
  }
  // Every step from the package folder is a real folder, the last a regular file.
  struct stat folder {};
  // The first lstat still follows a link at the folder level, so ".nuvra-plugin" needs a look of
  // its own to make sure it is a real directory.
  if (::lstat((root / ".nuvra-plugin").c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
      !S_ISREG(st.st_mode)) {
    return invalid("not a regular file inside the package");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kNuvraManifestLimit) return invalid("too_large");
  std::ifstream in(file, std::ios::binary);
  if (!in) return invalid("unreadable");
  std::string text;
  // One byte more than the limit is requested, so a file that has grown since its size was taken
  // is noticed: reading limit + 1 bytes trips the second size check.
  text.resize(kNuvraManifestLimit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end before the buffer is full sets the stream's fail state, which is normal here,
  // so only bad() counts as an error. gcount() then gives the length actually read.
  if (in.bad()) return invalid("unreadable");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kNuvraManifestLimit) return invalid("too_large");
  Result<NuvraExtension> manifest = from_json_text<NuvraExtension>(text);
  if (!manifest) return invalid(manifest.error().text());
  NUVRA_TRY(validate_nuvra_extension_manifest(*manifest, root, mcp_servers));
  return std::optional<NuvraExtension>(std::move(*manifest));
}

}  // namespace nuvra::domain::plugins
