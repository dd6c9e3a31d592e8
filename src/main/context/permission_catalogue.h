// The permission manifests of the shell's core modules and of the plugins the program links:
// what each permission allows or denies, its path scope, and the permission sets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::context {

// The targets a permission may be limited to.
enum class Platform { kWindows, kLinux, kMacos, kIos, kAndroid };

// A path scope: each entry is the "path" of one path object, a pattern that begins with one
// of the shell's base-directory variables.
struct PathScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  bool empty() const { return allow.empty() && deny.empty(); }
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  PathScope scope;
  // Empty: every platform.
  std::vector<Platform> platforms;

  bool has_commands() const { return !allow_commands.empty() || !deny_commands.empty(); }
};

// Members name permissions or sets of the same manifest; a member with a colon
// ("core:path:default") names a set of another manifest.
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::string plugin;
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

// Keyed by plugin name; the core modules are "core:app", "core:window", ... and "core" holds
// only the default set that joins the nine module sets.
struct PermissionCatalogue {
  std::map<std::string, PermissionManifest> manifests;

  const PermissionManifest* find(const std::string& plugin) const;
};

// Built once, on first use; read-only afterwards.
const PermissionCatalogue& permission_catalogue();

// The base-directory variables of the fs scopes, in the order the "app" word lists them.
inline constexpr const char* kAppFolderVariables[] = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA",
                                                      "$APPCACHE", "$APPLOG"};

}  // namespace nuvra::context
