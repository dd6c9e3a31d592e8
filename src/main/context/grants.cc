// The six capabilities as data, their resolution into the grant table, and the checks.
#include "main/context/grants.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

namespace nuvra::context {
namespace {

const std::vector<std::string> kReadList = {
    "$RESOURCE/**",
    "$TEMP/**",
    "$HOME/Nuvra/Projects/**",
    "$HOME/Nuvra/Projects/**/.nuvra/artifacts/media/**",
    "$HOME/.Nuvra/state/workflows/artifacts/**",
    "$HOME/.Nuvra/components/skills/**",
    "$HOME/.Nuvra/diagnostics/chat-thin/support-traces/**",
    "$HOME/.Nuvra/workspace/.nuvra/**",
    "$HOME/.Nuvra/workspace/live-artifacts/**",
    "$HOME/.Nuvra/workspaces/**/.nuvra/**",
    "$HOME/.Nuvra/workspaces/**/live-artifacts/**",
    "$HOME/.nuvra/workspace/.nuvra/**",
    "$HOME/.nuvra/workspace/live-artifacts/**",
    "$HOME/.nuvra/workspaces/**/.nuvra/**",
    "$HOME/.nuvra/workspaces/**/live-artifacts/**",
};

const std::vector<std::string> kWriteList = {
    "$TEMP/**",
    "$HOME/Nuvra/Projects/**",
    "$HOME/.Nuvra/diagnostics/chat-thin/support-traces/**",
};

const std::vector<std::string> kProjectsOnly = {"$HOME/Nuvra/Projects/**"};

PermissionReference ref(std::string name, std::vector<std::string> scope = {}) {
  return {std::move(name), std::move(scope)};
}

std::vector<Capability> make_capabilities() {
  std::vector<Capability> out;
  out.push_back({"main-windows",
                 {std::string(kMainWindowLabel), std::string(kChatWindowLabel)},
                 {ref("core:default"),
                  ref("aptabase:allow-track-event"),
                  ref("deep-link:default"),
                  ref("dialog:allow-open"),
                  ref("dialog:allow-save"),
                  ref("fs:default"),
                  ref("fs:allow-copy-file", {"$TEMP/**"}),
                  ref("fs:read-all", kReadList),
                  ref("fs:allow-write-file", kWriteList),
                  ref("fs:allow-write-text-file", kWriteList),
                  ref("fs:allow-mkdir", kWriteList),
                  ref("fs:allow-remove", kProjectsOnly),
                  ref("fs:allow-rename", kProjectsOnly),
                  ref("notification:default"),
                  ref("process:default"),
                  ref("shell:allow-open"),
                  ref("updater:default"),
                  ref("core:webview:allow-create-webview-window"),
                  ref("core:window:allow-close"),
                  ref("core:window:allow-create"),
                  ref("core:window:allow-minimize"),
                  ref("core:window:allow-set-focus"),
                  ref("core:window:allow-show"),
                  ref("core:window:allow-start-dragging"),
                  ref("core:window:allow-toggle-maximize"),
                  ref("core:window:allow-unminimize"),
                  ref("core:window:allow-is-maximized")}});
  out.push_back({"companion-windows",
                 {std::string(kCompanionWindowLabel), std::string(kQuickEntryWindowLabel)},
                 {ref("core:default"), ref("aptabase:allow-track-event"),
                  ref("notification:default"), ref("core:window:allow-close"),
                  ref("core:window:allow-set-focus"), ref("core:window:allow-show"),
                  ref("core:window:allow-start-dragging"), ref("core:window:allow-unminimize")}});
  out.push_back(
      {"companion-window-layout",
       {std::string(kCompanionWindowLabel)},
       {ref("core:window:allow-set-always-on-top"), ref("core:window:allow-set-decorations"),
        ref("core:window:allow-set-ignore-cursor-events"), ref("core:window:allow-set-max-size"),
        ref("core:window:allow-set-min-size"), ref("core:window:allow-set-position"),
        ref("core:window:allow-set-resizable"), ref("core:window:allow-set-shadow"),
        ref("core:window:allow-set-size"), ref("core:window:allow-set-skip-taskbar"),
        ref("core:window:allow-set-visible-on-all-workspaces"),
        ref("core:window:allow-cursor-position")}});
  out.push_back({"assistant-panel-window",
                 {std::string(kAssistantPanelLabel)},
                 {ref("core:event:allow-emit"), ref("core:event:allow-listen"),
                  ref("core:event:allow-unlisten"), ref("core:window:allow-start-dragging")}});
  out.push_back({"computer-use-overlay-events",
                 {std::string(kComputerUseOverlayLabel)},
                 {ref("core:event:allow-listen"), ref("core:event:allow-unlisten")}});
  out.push_back({"dictation-hud-events",
                 {std::string(kDictationHudLabel)},
                 {ref("core:event:allow-listen"), ref("core:event:allow-unlisten")}});
  return out;
}

// "core:window" is the "window" plugin of the command keys.
std::string command_plugin(const std::string& manifest) {
  return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
}

struct Target {
  std::string manifest;
  std::string identifier;
};

Result<Target> parse_reference(std::string_view name) {
  if (name.starts_with("core:")) {
    std::string_view rest = name.substr(5);
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Target{"core", std::string(rest)};
    return Target{"core:" + std::string(rest.substr(0, colon)),
                  std::string(rest.substr(colon + 1))};
  }
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) {
    return fail("permission reference `{}` names no plugin", name);
  }
  return Target{std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

class GrantResolver {
 public:
  GrantResolver(const PermissionCatalogue& catalogue, Platform target)
      : catalogue_(catalogue), target_(target) {}

  Status add(const Capability& capability) {
    for (const PermissionReference& reference : capability.permissions) {
      Target t;
      NUVRA_TRY_ASSIGN(t, parse_reference(reference.name));
      NUVRA_TRY(expand(t, capability, reference, 0));
    }
    return ok();
  }

  GrantTable take() { return std::move(table_); }

 private:
  static constexpr int kMaxDepth = 16;

  Status expand(const Target& t, const Capability& capability, const PermissionReference& reference,
                int depth) {
    if (depth > kMaxDepth)
      return fail("permission set `{}:{}` nests too deep", t.manifest, t.identifier);
    const PermissionManifest* manifest = catalogue_.find(t.manifest);
    if (manifest == nullptr)
      return fail("unknown plugin `{}` in permission `{}`", t.manifest, reference.name);

    const PermissionSet* set = nullptr;
    if (t.identifier == "default") {
      if (!manifest->default_set) {
        return fail("plugin `{}` has no default permission set", t.manifest);
      }
      set = &*manifest->default_set;
    } else if (auto it = manifest->sets.find(t.identifier); it != manifest->sets.end()) {
      set = &it->second;
    }
    if (set != nullptr) {
      for (const std::string& member : set->members) {
        Target inner{t.manifest, member};
        if (member.find(':') != std::string::npos) {
          NUVRA_TRY_ASSIGN(inner, parse_reference(member));
        }
        NUVRA_TRY(expand(inner, capability, reference, depth + 1));
      }
      return ok();
    }
    auto it = manifest->permissions.find(t.identifier);
    if (it == manifest->permissions.end()) {
      return fail("unknown permission `{}` of plugin `{}`", t.identifier, t.manifest);
    }
    apply(it->second, command_plugin(t.manifest), capability, reference);
    return ok();
  }

  void apply(const Permission& permission, const std::string& plugin, const Capability& capability,
             const PermissionReference& reference) {
    if (!permission.platforms.empty() &&
        std::find(permission.platforms.begin(), permission.platforms.end(), target_) ==
            permission.platforms.end()) {
      return;
    }
    PathScope scope = permission.scope;
    scope.allow.insert(scope.allow.end(), reference.scope_allow.begin(),
                       reference.scope_allow.end());
    if (!permission.has_commands()) {
      if (scope.empty()) return;
      PathScope& global = table_.global_scopes[plugin];
      global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
      global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
      return;
    }
    GrantEntry entry{.local = true, .windows = capability.windows, .webviews = {}, .scope_id = {}};
    if (!scope.empty()) {
      entry.scope_id = next_scope_id_++;
      table_.command_scopes.emplace(*entry.scope_id, std::move(scope));
    }
    for (const std::string& command : permission.allow_commands) {
      table_.allowed_commands[fmt::format("plugin:{}|{}", plugin, command)].push_back(entry);
    }
    for (const std::string& command : permission.deny_commands) {
      table_.denied_commands[fmt::format("plugin:{}|{}", plugin, command)].push_back(entry);
    }
  }

  const PermissionCatalogue& catalogue_;
  Platform target_;
  GrantTable table_;
  std::uint64_t next_scope_id_ = 1;
};

bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  if (label.empty()) return false;
  for (const std::string& pattern : patterns) {
    if (pattern == label) return true;
  }
  return false;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::span<const Capability> application_capabilities() {
  static const std::vector<Capability> capabilities = make_capabilities();
  return capabilities;
}

Result<GrantTable> resolve_grants(const PermissionCatalogue& catalogue,
                                  std::span<const Capability> capabilities, Platform target) {
  GrantResolver resolver(catalogue, target);
  for (const Capability& capability : capabilities) {
    NUVRA_TRY(resolver.add(capability));
  }
  return resolver.take();
}

const GrantTable& application_grants() {
  // The catalogue and capabilities are constants of the program, so this cannot fail.
  static const GrantTable table =
      resolve_grants(permission_catalogue(), application_capabilities()).value();
  return table;
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

Result<std::vector<const GrantEntry*>> applying_grants(const GrantTable& table,
                                                       const Caller& caller,
                                                       std::string_view command) {
  std::vector<const GrantEntry*> out;
  if (!command.starts_with("plugin:")) {
    if (!caller.local) return fail(not_allowed_text(command));
    return out;
  }
  const std::string key(command);
  if (table.denied_commands.contains(key)) return fail(not_allowed_text(command));
  auto it = table.allowed_commands.find(key);
  if (it != table.allowed_commands.end()) {
    for (const GrantEntry& entry : it->second) {
      if (entry.local != caller.local) continue;
      if (label_matches(entry.windows, caller.window) ||
          label_matches(entry.webviews, caller.webview)) {
        out.push_back(&entry);
      }
    }
  }
  if (out.empty()) return fail(not_allowed_text(command));
  return out;
}

Status check_invoke_access(const GrantTable& table, const Caller& caller,
                           std::string_view command) {
  NUVRA_TRY(applying_grants(table, caller, command));
  return ok();
}

Status check_invoke_access(std::string_view window_label, std::string_view command) {
  return check_invoke_access(application_grants(), Caller{.window = window_label}, command);
}

Status check_invoke_access(const GrantTable& table, const Caller& caller, std::string_view command,
                           std::string_view path, const BaseDirectories& dirs) {
  std::vector<const GrantEntry*> entries;
  NUVRA_TRY_ASSIGN(entries, applying_grants(table, caller, command));
  if (!command.starts_with("plugin:fs|")) return ok();
  std::filesystem::path normalized;
  NUVRA_TRY_ASSIGN(normalized, normalize_requested_path(path));
  ScopeMatcher matcher;
  for (const GrantEntry* entry : entries) {
    if (!entry->scope_id) continue;
    auto scope = table.command_scopes.find(*entry->scope_id);
    if (scope != table.command_scopes.end()) matcher.add(scope->second, dirs);
  }
  if (auto global = table.global_scopes.find("fs"); global != table.global_scopes.end()) {
    matcher.add(global->second, dirs);
  }
  if (!matcher.allows(normalized)) return fail("forbidden path: {}", path);
  return ok();
}

Status check_invoke_access(std::string_view window_label, std::string_view command,
                           std::string_view path, const BaseDirectories& dirs) {
  return check_invoke_access(application_grants(), Caller{.window = window_label}, command, path,
                             dirs);
}

Status check_shell_open_target(std::string_view target) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (!target.starts_with(prefix)) continue;
    // One word character, then at least one more character that is not a line break.
    const std::size_t at = prefix.size();
    if (target.size() > at + 1 && is_word_byte(target[at]) && target[at + 1] != '\n') return ok();
  }
  return fail("shell open target not allowed: {}", target);
}

InvokeAccessCheck invoke_access_check(const GrantTable& table) {
  return [&table](std::string_view window_label, std::string_view command) {
    return check_invoke_access(table, Caller{.window = window_label}, command);
  };
}

}  // namespace nuvra::context
