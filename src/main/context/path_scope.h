// Path scopes: the shell's base-directory variables, path patterns with "*" and "**", and the
// allow/deny test that the asset protocol and the fs plugin apply to a requested path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "main/context/permission_catalogue.h"
#include "utils/error.h"

namespace nuvra::context {

// The folders behind "$HOME", "$TEMP", "$RESOURCE", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA",
// "$APPCACHE" and "$APPLOG". An empty folder is unknown: patterns that start with it match
// nothing. Relative patterns are read against `working_dir`.
struct BaseDirectories {
  std::filesystem::path home;
  std::filesystem::path temp;
  std::filesystem::path resource;
  std::filesystem::path app_config;
  std::filesystem::path app_data;
  std::filesystem::path app_local_data;
  std::filesystem::path app_cache;
  std::filesystem::path app_log;
  std::filesystem::path working_dir;

  // The folder of a variable name ("$HOME"); null for a name that is none of the eight.
  const std::filesystem::path* folder(std::string_view variable) const;
};

// The folders of this machine for the application `identifier`: the profile folder, the
// system temporary folder, the executable's folder, the roaming application-data folder
// joined with the identifier (config and data), the local one joined with it (local data and
// cache, "logs" below it for logs), and the current working directory. Folders that cannot
// be found stay empty.
BaseDirectories resolve_base_directories(std::string_view identifier);

// One compiled pattern. Components are matched whole: "*" and "?" stay inside one
// component, "**" stands for any number of components (at least one at the end of the
// pattern, so "dir/**" is what lies below dir, not dir itself). The folder of a leading
// variable is matched literally, whatever characters it holds.
class PathPattern {
 public:
  static PathPattern compile(std::string_view pattern, const BaseDirectories& dirs);

  // `path` must come from normalize_requested_path.
  bool matches(const std::filesystem::path& path) const;
  const std::string& text() const { return text_; }

 private:
  enum class Kind { kLiteral, kWildcard, kAnyDepth };
  struct Segment {
    Kind kind;
    std::string text;
  };
  bool match_from(const std::vector<std::string>& parts, std::size_t part,
                  std::size_t segment) const;

  std::string text_;
  std::vector<Segment> segments_;
  bool never_ = false;
};

// An allow list and a deny list; deny wins.
class ScopeMatcher {
 public:
  ScopeMatcher() = default;
  ScopeMatcher(const PathScope& scope, const BaseDirectories& dirs) { add(scope, dirs); }

  void add(const PathScope& scope, const BaseDirectories& dirs);
  bool allows(const std::filesystem::path& normalized) const;

 private:
  std::vector<PathPattern> allow_;
  std::vector<PathPattern> deny_;
};

// The absolute path a request names, with "." and ".." folded away and the symbolic links of
// its existing part resolved, so that no spelling of a path reaches outside the folder it
// seems to name. Relative, empty and NUL-holding paths are refused.
Result<std::filesystem::path> normalize_requested_path(std::string_view path);

}  // namespace nuvra::context
