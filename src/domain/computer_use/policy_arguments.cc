// Argument checks of the named command policies.
#include "domain/computer_use/policy_arguments.h"

#include <algorithm>
#include <system_error>

#include <boost/json.hpp>

#include "platform/process.h"
#include "utils/text.h"
#include "utils/paths.h"

namespace nuvra::domain::computer_use {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> refuse(std::string_view name, std::string_view suffix) {
  return std::unexpected(std::string(name) + std::string(suffix));
}
std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

const bj::value* value_at(const bj::value& args, std::string_view key) {
  const auto* object = args.if_object();
  return object ? object->if_contains(key) : nullptr;
}

std::optional<std::string_view> text_at(const bj::value& args, std::string_view key) {
  const auto* value = value_at(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

// A trimmed non-blank text under the key, or nothing.
std::optional<std::string> trimmed_text_at(const bj::value& args, std::string_view key) {
  auto text = text_at(args, key);
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string relative_slash_path(const fs::path& path, const fs::path& base) {
  std::string out;
  for (const auto& component : path.lexically_relative(base)) {
    if (component == ".") continue;
    if (!out.empty()) out.push_back('/');
    out += component.string();
  }
  return out;
}

// The rules a path inside the working directory starts with: length, controls, relative, no
// "..". Then the canonical working directory.
PolicyArgument<fs::path> canonical_cwd_for(const fs::path& cwd, std::string_view text,
                                           std::string_view outside_code) {
  const fs::path relative(text);
  if (text.size() > 1024 || has_forbidden_policy_control(text) || relative.is_absolute() ||
      has_parent_component(relative)) {
    return refuse(outside_code);
  }
  auto root = canonical_path(cwd);
  if (!root) return refuse("command_cwd_missing");
  return *root;
}

}  // namespace

bool has_forbidden_policy_control(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

bool only_policy_chars(std::string_view text, std::string_view punctuation) {
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && punctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool has_parent_component(const fs::path& path) {
  for (const auto& component : path) {
    if (component == "..") return true;
  }
  return false;
}

PolicyArgument<std::string> required_policy_text(const bj::value& args, std::string_view key,
                                                 std::string_view name) {
  auto text = trimmed_text_at(args, key);
  if (!text) return refuse(name, "_required");
  return std::move(*text);
}

PolicyCheck check_policy_token(std::string_view text, std::string_view name) {
  if (text.empty()) return {};
  if (text.size() > 200 || text.starts_with('-') || contains(text, "..") ||
      !only_policy_chars(text, "._/:-")) {
    return refuse(name, "_invalid");
  }
  return {};
}

PolicyCheck check_policy_name(std::string_view text, std::string_view name) {
  if (text.size() > 120 || has_forbidden_policy_control(text) ||
      text.find_first_of("/\\") != std::string_view::npos) {
    return refuse(name, "_invalid");
  }
  return {};
}

PolicyCheck check_process_query(const bj::value& args) {
  auto query = required_policy_text(args, "query", "process_query");
  if (!query) return std::unexpected(std::move(query.error()));
  if (query->size() > 160 || has_forbidden_policy_control(*query))
    return refuse("process_query_invalid");
  return {};
}

PolicyArgument<std::string> git_commit_message_argument(const bj::value& args) {
  auto message = trimmed_text_at(args, "message");
  if (!message) return refuse("git_commit_message_required");
  if (message->size() > 500 || has_forbidden_policy_control(*message)) {
    return refuse("git_commit_message_invalid");
  }
  return std::move(*message);
}

PolicyArgument<std::string> git_ref_argument(const bj::value& args) {
  auto ref = trimmed_text_at(args, "branch");
  if (!ref) return refuse("git_ref_required");
  const std::string_view r = *ref;
  if (r.size() > 240 || r.starts_with('-') || contains(r, "..") || contains(r, "@{") ||
      r.ends_with('.') || r.ends_with('/') || !only_policy_chars(r, "._/-")) {
    return refuse("git_ref_invalid");
  }
  return std::move(*ref);
}

PolicyArgument<GitRemoteRef> git_remote_argument(const bj::value& args) {
  GitRemoteRef out{trimmed_text_at(args, "remote").value_or("origin"), std::nullopt};
  const std::string_view remote = out.remote;
  if (remote.size() > 120 || remote.starts_with('-') || contains(remote, "..") ||
      !only_policy_chars(remote, "._-")) {
    return refuse("git_remote_invalid");
  }
  if (trimmed_text_at(args, "branch")) {
    auto ref = git_ref_argument(args);
    if (!ref) return std::unexpected(std::move(ref.error()));
    out.ref = std::move(*ref);
  }
  return out;
}

PolicyArgument<GitRemoteRef> git_remote_and_ref_arguments(const bj::value& args) {
  auto remote = git_remote_argument(args);
  if (remote && !remote->ref) return refuse("git_ref_required");
  return remote;
}

PolicyCheck check_git_repo_url(std::string_view text) {
  if (text.size() > 240 || has_forbidden_policy_control(text) ||
      text.find_first_of(" ;&|") != std::string_view::npos || text.starts_with('-')) {
    return refuse("git_repo_url_invalid");
  }
  for (std::string_view prefix : kAllowedGitRepoPrefixes) {
    // The host is fixed by the prefix; something must follow it.
    if (text.starts_with(prefix) && text.size() > prefix.size()) return {};
  }
  return refuse("git_repo_host_not_allowed");
}

PolicyCheck check_package_name(std::string_view text) {
  if (text.size() > 160 || has_forbidden_policy_control(text) || text.starts_with('-') ||
      contains(text, "://") || text.find_first_of(" ;&|") != std::string_view::npos) {
    return refuse("package_name_invalid");
  }
  return {};
}

PolicyArgument<std::string> dev_server_id_argument(const bj::value& args) {
  auto id = required_policy_text(args, "serverId", "server_id");
  if (!id) return id;
  const std::string_view v = *id;
  if (v.size() > 80 || v.starts_with('-') || contains(v, "..") || !only_policy_chars(v, "._-")) {
    return refuse("server_id_invalid");
  }
  return id;
}

PolicyArgument<std::uint32_t> process_pid_argument(const bj::value& args,
                                                   std::optional<std::uint32_t> own_pid) {
  const auto* value = value_at(args, "pid");
  std::uint64_t pid = 0;
  if (value && value->is_uint64()) {
    pid = value->get_uint64();
  } else if (value && value->is_int64() && value->get_int64() >= 0) {
    pid = static_cast<std::uint64_t>(value->get_int64());
  } else {
    return refuse("process_pid_invalid");
  }
  if (pid < 2 || pid > 4294967295ull) return refuse("process_pid_invalid");
  if (pid == own_pid.value_or(platform::current_process_id())) {
    return refuse("process_pid_protected");
  }
  return static_cast<std::uint32_t>(pid);
}

PolicyArgument<std::uint16_t> port_argument(const bj::value& args) {
  const auto* value = value_at(args, "port");
  std::int64_t port = 0;
  if (value && value->is_int64()) {
    port = value->get_int64();
  } else if (value && value->is_uint64() && value->get_uint64() <= 65535) {
    port = static_cast<std::int64_t>(value->get_uint64());
  } else {
    return refuse("port_invalid");
  }
  if (port < 1 || port > 65535) return refuse("port_invalid");
  return static_cast<std::uint16_t>(port);
}

PolicyArgument<std::vector<std::string>> git_paths_command(const bj::value& args,
                                                           std::string_view subcommand) {
  const auto* value = value_at(args, "paths");
  const auto* paths = value ? value->if_array() : nullptr;
  if (!paths || paths->empty() || paths->size() > 128) return refuse("git_paths_required");
  std::vector<std::string> argv{"git", std::string(subcommand), "--"};
  for (const auto& element : *paths) {
    if (!element.is_string()) return refuse("git_pathspec_invalid");
    const std::string_view path = trim(std::string_view(element.get_string()));
    const fs::path as_path(path);
    if (path.empty() || path.size() > 1024 || path.starts_with('-') ||
        has_forbidden_policy_control(path) || contains(path, "\\") || as_path.is_absolute() ||
        has_parent_component(as_path)) {
      return refuse("git_pathspec_invalid");
    }
    argv.emplace_back(path);
  }
  return argv;
}

PolicyArgument<std::optional<std::string>> workspace_selector_argument(const fs::path& cwd,
                                                                       const bj::value& args) {
  auto text = text_at(args, "workspace");
  if (!text) text = text_at(args, "package");
  if (!text) return std::optional<std::string>();
  const std::string_view selector = trim(*text);
  if (selector.empty() || selector == "." || selector == cwd.filename().string()) {
    return std::optional<std::string>();
  }
  if (fs::path(selector).is_absolute()) {
    const fs::path given(selector);
    const fs::path a = canonical_path(given).value_or(given.lexically_normal());
    const fs::path b = canonical_path(cwd).value_or(cwd.lexically_normal());
    if (a == b) return std::optional<std::string>();
    return refuse("workspace_selector_invalid");
  }
  const std::size_t slashes =
      static_cast<std::size_t>(std::count(selector.begin(), selector.end(), '/'));
  if (selector.size() > 160 || selector.starts_with('-') || contains(selector, "..") ||
      selector.ends_with('/') || !only_policy_chars(selector, "@._-/") ||
      slashes > (selector.starts_with('@') ? 1u : 0u)) {
    return refuse("workspace_selector_invalid");
  }
  return std::optional<std::string>(std::string(selector));
}

PolicyArgument<std::string> test_file_argument(const fs::path& cwd, const bj::value& args,
                                               std::string_view name) {
  auto file = required_policy_text(args, "testFile", name);
  if (!file) return file;
  return check_workspace_file(cwd, *file, name);
}

PolicyArgument<std::string> check_workspace_file(const fs::path& cwd, std::string_view text,
                                                 std::string_view name) {
  const std::string outside = std::string(name) + "_outside_workspace";
  auto root = canonical_cwd_for(cwd, text, outside);
  if (!root) return std::unexpected(std::move(root.error()));
  auto target = canonical_path(*root / text);
  if (!target) return refuse(name, "_missing");
  if (!path_is_under(*root, *target)) return refuse(outside);
  std::error_code ec;
  if (!fs::is_regular_file(*target, ec)) return refuse(name, "_not_file");
  return relative_slash_path(*target, *root);
}

PolicyCheck check_archive_destination(const fs::path& cwd, std::string_view text) {
  constexpr std::string_view kOutside = "archive_destination_outside_workspace";
  auto root = canonical_cwd_for(cwd, text, kOutside);
  if (!root) return std::unexpected(std::move(root.error()));
  // A destination to be made: its nearest existing ancestor decides.
  fs::path probe = (*root / text).lexically_normal();
  std::error_code ec;
  // A dangling link exists as an entry and then fails to resolve: refused, not passed over.
  while (fs::symlink_status(probe, ec).type() == fs::file_type::not_found &&
         probe.has_relative_path()) {
    probe = probe.parent_path();
  }
  auto resolved = canonical_path(probe);
  if (!resolved || !path_is_under(*root, *resolved)) return refuse(kOutside);
  return {};
}

PolicyArgument<std::string> check_docker_context(const fs::path& cwd, std::string_view text) {
  const fs::path relative(text);
  if (text.size() > 1024 || has_forbidden_policy_control(text) || contains(text, "://") ||
      relative.is_absolute() || has_parent_component(relative)) {
    return refuse("docker_context_invalid");
  }
  auto root = canonical_path(cwd);
  if (!root) return refuse("command_cwd_missing");
  auto target = canonical_path(*root / relative);
  if (!target) return refuse("docker_context_missing");
  std::error_code ec;
  if (!fs::is_directory(*target, ec) || !path_is_under(*root, *target)) {
    return refuse("docker_context_invalid");
  }
  std::string out = relative_slash_path(*target, *root);
  return out.empty() ? std::string(".") : out;
}

PolicyCheck require_manifest_file(const fs::path& cwd, std::string_view file_name,
                                  std::string_view error_code) {
  std::error_code ec;
  if (!fs::is_regular_file(cwd / file_name, ec)) return refuse(error_code);
  return {};
}

}  // namespace nuvra::domain::computer_use
