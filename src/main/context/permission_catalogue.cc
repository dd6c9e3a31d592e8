// The manifests written out as data: command lists per plugin, the default sets, and the fs
// plugin's grouped, scope and folder permissions.
#include "main/context/permission_catalogue.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace nuvra::context {
namespace {

using Names = std::vector<std::string_view>;

std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

void add_permission(PermissionManifest& m, Permission p) {
  std::string id = p.identifier;
  m.permissions.insert_or_assign(std::move(id), std::move(p));
}

// "allow-<name>" and "deny-<name>" for each command.
void add_command_pairs(PermissionManifest& m, const Names& commands) {
  for (std::string_view c : commands) {
    add_permission(m, {.identifier = "allow-" + dashed(c), .allow_commands = {std::string(c)}});
    add_permission(m, {.identifier = "deny-" + dashed(c), .deny_commands = {std::string(c)}});
  }
}

void set_default(PermissionManifest& m, const Names& members) {
  PermissionSet set{.identifier = "default", .members = {}};
  for (std::string_view member : members) set.members.emplace_back(member);
  m.default_set = std::move(set);
}

// A default set of the single-command permissions of `commands`, in that order.
void set_default_allowing(PermissionManifest& m, const Names& commands) {
  PermissionSet set{.identifier = "default", .members = {}};
  for (std::string_view c : commands) set.members.push_back("allow-" + dashed(c));
  m.default_set = std::move(set);
}

PermissionManifest plain_manifest(std::string plugin, const Names& commands, const Names& defaults,
                                  bool has_default = true) {
  PermissionManifest m;
  m.plugin = std::move(plugin);
  add_command_pairs(m, commands);
  if (has_default) set_default_allowing(m, defaults);
  return m;
}

const Names kAppCommands = {"version",
                            "name",
                            "shell_version",
                            "identifier",
                            "app_show",
                            "app_hide",
                            "fetch_data_store_identifiers",
                            "remove_data_store",
                            "default_window_icon",
                            "set_app_theme",
                            "set_dock_visibility",
                            "bundle_type",
                            "register_listener",
                            "remove_listener",
                            "supports_multiple_windows"};
const Names kAppDefaults = {"version",         "name",
                            "shell_version",   "identifier",
                            "bundle_type",     "register_listener",
                            "remove_listener", "supports_multiple_windows"};

const Names kEventCommands = {"listen", "unlisten", "emit", "emit_to"};
const Names kImageCommands = {"new", "from_bytes", "from_path", "rgba", "size"};
const Names kMenuCommands = {"new",
                             "append",
                             "prepend",
                             "insert",
                             "remove",
                             "remove_at",
                             "items",
                             "get",
                             "popup",
                             "create_default",
                             "set_as_app_menu",
                             "set_as_window_menu",
                             "text",
                             "set_text",
                             "is_enabled",
                             "set_enabled",
                             "set_accelerator",
                             "set_as_windows_menu_for_nsapp",
                             "set_as_help_menu_for_nsapp",
                             "is_checked",
                             "set_checked",
                             "set_icon"};
const Names kPathCommands = {"resolve_directory", "resolve", "normalize", "join",
                             "dirname",           "extname", "basename",  "is_absolute"};
const Names kResourcesCommands = {"close"};
const Names kTrayCommands = {"new",
                             "get_by_id",
                             "remove_by_id",
                             "set_icon",
                             "set_menu",
                             "set_tooltip",
                             "set_title",
                             "set_visible",
                             "set_temp_dir_path",
                             "set_icon_as_template",
                             "set_icon_with_as_template",
                             "set_show_menu_on_left_click"};
const Names kWebviewDefaults = {"get_all_webviews", "webview_position", "webview_size",
                                "internal_toggle_devtools"};
const Names kWebviewOthers = {"create_webview",
                              "create_webview_window",
                              "webview_close",
                              "set_webview_size",
                              "set_webview_position",
                              "set_webview_focus",
                              "set_webview_zoom",
                              "webview_hide",
                              "webview_show",
                              "print",
                              "reparent",
                              "clear_all_browsing_data",
                              "set_webview_background_color",
                              "set_webview_auto_resize"};
// The window default set holds queries only (and internal_toggle_maximize).
const Names kWindowDefaults = {"get_all_windows",    "scale_factor",
                               "inner_position",     "outer_position",
                               "inner_size",         "outer_size",
                               "is_fullscreen",      "is_minimized",
                               "is_maximized",       "is_focused",
                               "is_decorated",       "is_resizable",
                               "is_maximizable",     "is_minimizable",
                               "is_closable",        "is_visible",
                               "is_enabled",         "title",
                               "current_monitor",    "primary_monitor",
                               "monitor_from_point", "available_monitors",
                               "cursor_position",    "theme",
                               "is_always_on_top",   "activity_name",
                               "scene_identifier",   "internal_toggle_maximize"};
const Names kWindowOthers = {"create",
                             "center",
                             "request_user_attention",
                             "set_enabled",
                             "set_resizable",
                             "set_maximizable",
                             "set_minimizable",
                             "set_closable",
                             "set_title",
                             "maximize",
                             "unmaximize",
                             "minimize",
                             "unminimize",
                             "show",
                             "hide",
                             "close",
                             "destroy",
                             "set_decorations",
                             "set_shadow",
                             "set_effects",
                             "set_always_on_top",
                             "set_always_on_bottom",
                             "set_visible_on_all_workspaces",
                             "set_content_protected",
                             "set_size",
                             "set_min_size",
                             "set_max_size",
                             "set_size_constraints",
                             "set_position",
                             "set_fullscreen",
                             "set_simple_fullscreen",
                             "set_focus",
                             "set_focusable",
                             "set_skip_taskbar",
                             "set_cursor_grab",
                             "set_cursor_visible",
                             "set_cursor_icon",
                             "set_cursor_position",
                             "set_ignore_cursor_events",
                             "start_dragging",
                             "start_resize_dragging",
                             "set_progress_bar",
                             "set_badge_count",
                             "set_overlay_icon",
                             "set_badge_label",
                             "set_icon",
                             "set_title_bar_style",
                             "set_theme",
                             "toggle_maximize",
                             "set_background_color"};

const Names kNotificationCommands = {"is_permission_granted",
                                     "request_permission",
                                     "notify",
                                     "register_action_types",
                                     "register_listener",
                                     "cancel",
                                     "get_pending",
                                     "remove_active",
                                     "get_active",
                                     "check_permissions",
                                     "show",
                                     "batch",
                                     "list_channels",
                                     "delete_channel",
                                     "create_channel",
                                     "permission_state"};

PermissionManifest split_manifest(std::string plugin, const Names& defaults, const Names& others) {
  PermissionManifest m;
  m.plugin = std::move(plugin);
  add_command_pairs(m, defaults);
  add_command_pairs(m, others);
  set_default_allowing(m, defaults);
  return m;
}

PermissionManifest dialog_manifest() {
  PermissionManifest m = plain_manifest("dialog", {"message", "open", "save"}, {});
  // Ask and confirm dialogs are message dialogs.
  for (std::string_view alias : {"ask", "confirm"}) {
    add_permission(m, {.identifier = "allow-" + std::string(alias), .allow_commands = {"message"}});
    add_permission(m, {.identifier = "deny-" + std::string(alias), .deny_commands = {"message"}});
  }
  set_default_allowing(m, {"message", "save", "open"});
  return m;
}

const Names kFsFolderWords = {"app",      "appcache",  "appconfig", "appdata",  "applocaldata",
                              "applog",   "audio",     "cache",     "config",   "data",
                              "desktop",  "document",  "download",  "exe",      "font",
                              "home",     "localdata", "log",       "picture",  "public",
                              "resource", "runtime",   "temp",      "template", "video"};

std::vector<std::string> folder_variables(std::string_view word) {
  if (word == "app") return {std::begin(kAppFolderVariables), std::end(kAppFolderVariables)};
  std::string upper = "$";
  for (char c : word) upper += static_cast<char>(c - 'a' + 'A');
  return {upper};
}

std::vector<std::string> strings(const Names& names) { return {names.begin(), names.end()}; }

PermissionManifest fs_manifest() {
  PermissionManifest m;
  m.plugin = "fs";
  add_command_pairs(m, {"copy_file",
                        "create",
                        "exists",
                        "fstat",
                        "ftruncate",
                        "lstat",
                        "mkdir",
                        "open",
                        "read",
                        "read_dir",
                        "read_file",
                        "read_text_file",
                        "read_text_file_lines_next",
                        "remove",
                        "rename",
                        "seek",
                        "size",
                        "start_accessing_security_scoped_resource",
                        "stat",
                        "stop_accessing_security_scoped_resource",
                        "truncate",
                        "unwatch",
                        "watch",
                        "write",
                        "write_text_file"});
  // Reading lines needs its continuation; writing a file needs the handle commands.
  add_permission(m, {.identifier = "allow-read-text-file-lines",
                     .allow_commands = {"read_text_file_lines", "read_text_file_lines_next"}});
  add_permission(
      m, {.identifier = "deny-read-text-file-lines", .deny_commands = {"read_text_file_lines"}});
  add_permission(
      m, {.identifier = "allow-write-file", .allow_commands = {"write_file", "open", "write"}});
  add_permission(m, {.identifier = "deny-write-file", .deny_commands = {"write_file"}});

  const std::vector<std::string> write_all =
      strings({"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
               "write_file", "write_text_file"});
  add_permission(
      m, {.identifier = "read-all",
          .allow_commands = strings({"read_dir", "read_file", "read", "open", "read_text_file",
                                     "read_text_file_lines", "read_text_file_lines_next", "seek",
                                     "stat", "lstat", "fstat", "exists", "watch", "unwatch"})});
  add_permission(m, {.identifier = "read-dirs",
                     .allow_commands = strings({"read_dir", "stat", "lstat", "fstat", "exists"})});
  add_permission(m, {.identifier = "read-files",
                     .allow_commands = strings({"read_file", "read", "open", "read_text_file",
                                                "read_text_file_lines", "read_text_file_lines_next",
                                                "seek", "stat", "lstat", "fstat", "exists"})});
  add_permission(
      m, {.identifier = "read-meta",
          .allow_commands = strings({"read_dir", "stat", "lstat", "fstat", "exists", "size"})});
  add_permission(m, {.identifier = "write-all", .allow_commands = write_all});
  add_permission(
      m, {.identifier = "write-files", .allow_commands = {write_all.begin() + 1, write_all.end()}});

  add_permission(m, {.identifier = "scope"});
  for (std::string_view word : kFsFolderWords) {
    const std::string k(word);
    const std::vector<std::string> folders = folder_variables(word);
    Permission direct{.identifier = "scope-" + k};
    Permission index{.identifier = "scope-" + k + "-index"};
    Permission recursive{.identifier = "scope-" + k + "-recursive"};
    for (const std::string& folder : folders) {
      direct.scope.allow.push_back(folder);
      direct.scope.allow.push_back(folder + "/*");
      index.scope.allow.push_back(folder);
      recursive.scope.allow.push_back(folder);
      recursive.scope.allow.push_back(folder + "/**");
    }
    add_permission(m, std::move(direct));
    add_permission(m, std::move(index));
    add_permission(m, std::move(recursive));

    auto add_set = [&m](std::string id, std::vector<std::string> members) {
      std::string key = id;
      m.sets.insert_or_assign(std::move(key),
                              PermissionSet{.identifier = std::move(id), .members = members});
    };
    add_set("allow-" + k + "-read", {"read-all", "scope-" + k});
    add_set("allow-" + k + "-read-recursive", {"read-all", "scope-" + k + "-recursive"});
    add_set("allow-" + k + "-write", {"write-all", "scope-" + k});
    add_set("allow-" + k + "-write-recursive", {"write-all", "scope-" + k + "-recursive"});
    add_set("allow-" + k + "-meta", {"read-meta", "scope-" + k + "-index"});
    add_set("allow-" + k + "-meta-recursive", {"read-meta", "scope-" + k + "-recursive"});
  }

  // The web view keeps its own profile under the local application folder; on Windows that
  // is the WebView2 folder.
  add_permission(m, {.identifier = "deny-webview-data-windows",
                     .scope = {.allow = {}, .deny = {"$APPLOCALDATA/EBWebView/**"}},
                     .platforms = {Platform::kWindows}});
  add_permission(
      m, {.identifier = "deny-webview-data-linux",
          .scope = {.allow = {},
                    .deny = strings({"$APPLOCALDATA/**/.localstorage",
                                     "$APPLOCALDATA/**/CacheStorage", "$APPLOCALDATA/**/databases",
                                     "$APPLOCALDATA/**/hsts-storage.sqlite",
                                     "$APPLOCALDATA/**/indexeddb", "$APPLOCALDATA/**/mediakeys",
                                     "$APPLOCALDATA/**/serviceworkers", "$APPLOCALDATA/**/storage",
                                     "$APPLOCALDATA/**/WebKitCache"})},
          .platforms = {Platform::kLinux}});

  m.sets.insert_or_assign("create-app-specific-dirs",
                          PermissionSet{.identifier = "create-app-specific-dirs",
                                        .members = {"allow-mkdir", "scope-app-index"}});
  m.sets.insert_or_assign(
      "read-app-specific-dirs-recursive",
      PermissionSet{
          .identifier = "read-app-specific-dirs-recursive",
          .members = strings({"allow-read-dir", "allow-read-file", "allow-read-text-file",
                              "allow-read-text-file-lines", "allow-read-text-file-lines-next",
                              "allow-exists", "scope-app-recursive"})});
  m.sets.insert_or_assign("deny-default", PermissionSet{.identifier = "deny-default",
                                                        .members = {"deny-webview-data-linux",
                                                                    "deny-webview-data-windows"}});
  set_default(m, {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
  return m;
}

PermissionCatalogue make_catalogue() {
  PermissionCatalogue c;
  auto add = [&c](PermissionManifest m) {
    std::string key = m.plugin;
    c.manifests.insert_or_assign(std::move(key), std::move(m));
  };
  add(plain_manifest("aptabase", {"track_event", "track_error"}, {}, /*has_default=*/false));
  add(plain_manifest("autostart", {"enable", "disable", "is_enabled"},
                     {"enable", "disable", "is_enabled"}));

  PermissionManifest core;
  core.plugin = "core";
  set_default(core, {"core:path:default", "core:event:default", "core:window:default",
                     "core:webview:default", "core:app:default", "core:image:default",
                     "core:resources:default", "core:menu:default", "core:tray:default"});
  add(std::move(core));

  PermissionManifest app = plain_manifest("core:app", kAppCommands, {});
  set_default_allowing(app, kAppDefaults);
  add(std::move(app));
  add(plain_manifest("core:event", kEventCommands, kEventCommands));
  add(plain_manifest("core:image", kImageCommands, kImageCommands));
  add(plain_manifest("core:menu", kMenuCommands, kMenuCommands));
  add(plain_manifest("core:path", kPathCommands, kPathCommands));
  add(plain_manifest("core:resources", kResourcesCommands, kResourcesCommands));
  add(plain_manifest("core:tray", kTrayCommands, kTrayCommands));
  add(split_manifest("core:webview", kWebviewDefaults, kWebviewOthers));
  add(split_manifest("core:window", kWindowDefaults, kWindowOthers));

  add(plain_manifest("deep-link", {"get_current", "is_registered", "register", "unregister"},
                     {"get_current"}));
  add(dialog_manifest());
  add(fs_manifest());
  // Registering shortcuts is the desktop's own business, never the web interface's.
  add(plain_manifest("global-shortcut",
                     {"is_registered", "register", "register_all", "unregister", "unregister_all"},
                     {}));
  add(plain_manifest("notification", kNotificationCommands, kNotificationCommands));
  add(plain_manifest("process", {"exit", "restart"}, {"exit", "restart"}));
  add(plain_manifest("shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}));
  add(plain_manifest("updater", {"check", "download", "install", "download_and_install"},
                     {"check", "download", "install", "download_and_install"}));
  return c;
}

}  // namespace

const PermissionManifest* PermissionCatalogue::find(const std::string& plugin) const {
  auto it = manifests.find(plugin);
  return it == manifests.end() ? nullptr : &it->second;
}

const PermissionCatalogue& permission_catalogue() {
  static const PermissionCatalogue catalogue = make_catalogue();
  return catalogue;
}

}  // namespace nuvra::context
