// Path patterns and their matching against normalized request paths.
#include "main/context/path_scope.h"

#include <system_error>

#include "platform/executable.h"
#include "platform/known_folders.h"
#include "platform/standin_root.h"

namespace nuvra::context {
namespace {

namespace fs = std::filesystem;

// The components of an absolute path below its root.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path.relative_path()) {
    std::string text = part.string();
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// The existing part resolved, the rest folded; the lexical form when the system refuses.
fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = path.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) {
    out = out.parent_path();
  }
  return out;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

const fs::path* BaseDirectories::folder(std::string_view variable) const {
  if (variable == "$HOME") return &home;
  if (variable == "$TEMP") return &temp;
  if (variable == "$RESOURCE") return &resource;
  if (variable == "$APPCONFIG") return &app_config;
  if (variable == "$APPDATA") return &app_data;
  if (variable == "$APPLOCALDATA") return &app_local_data;
  if (variable == "$APPCACHE") return &app_cache;
  if (variable == "$APPLOG") return &app_log;
  return nullptr;
}

BaseDirectories resolve_base_directories(std::string_view identifier) {
  BaseDirectories dirs;
  const std::string id(identifier);
  if (auto home = platform::known_folders().profile()) dirs.home = *home;
  std::error_code ec;
  dirs.temp = fs::temp_directory_path(ec);
  if (ec) dirs.temp.clear();
  if (auto exe = platform::current_executable_path()) dirs.resource = exe->parent_path();
  // The stand-in keeps the roaming folder beside its local one.
  const fs::path roaming = platform::standin_root() / "RoamingAppData";
  dirs.app_config = roaming / id;
  dirs.app_data = roaming / id;
  if (auto local = platform::known_folders().local_app_data_unredirected()) {
    dirs.app_local_data = *local / id;
    dirs.app_cache = *local / id;
    dirs.app_log = *local / id / "logs";
  }
  dirs.working_dir = fs::current_path(ec);
  if (ec) dirs.working_dir.clear();
  return dirs;
}

PathPattern PathPattern::compile(std::string_view pattern, const BaseDirectories& dirs) {
  PathPattern out;
  out.text_ = std::string(pattern);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    parts.emplace_back(pattern.substr(start, end - start));
    start = end + 1;
  }

  std::size_t first = 0;
  fs::path anchor;
  if (!parts.empty() && parts[0].starts_with('$') && dirs.folder(parts[0]) != nullptr) {
    anchor = *dirs.folder(parts[0]);
    first = 1;
    if (anchor.empty() || !anchor.is_absolute()) out.never_ = true;
  } else if (pattern.starts_with('/')) {
    anchor = "/";
  } else {
    // A relative pattern names a folder of the working directory, and only one that exists:
    // its literal lead must be there (an unknown "$WORD" is such a literal).
    fs::path lead = dirs.working_dir;
    std::size_t i = 0;
    for (; i + 1 < parts.size(); ++i) {
      const std::string& part = parts[i];
      if (part.find_first_of("*?") != std::string::npos) break;
      lead /= part;
    }
    std::error_code ec;
    if (dirs.working_dir.empty() || !fs::is_directory(lead, ec)) out.never_ = true;
    anchor = lead;
    first = i;
  }
  if (out.never_) return out;

  for (const std::string& part : components(canonical_form(anchor))) {
    out.segments_.push_back({Kind::kLiteral, part});
  }
  for (std::size_t i = first; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A pattern that climbs out is a mistake in the configuration, not a wider grant.
      out.never_ = true;
      return out;
    }
    if (part == "**") {
      out.segments_.push_back({Kind::kAnyDepth, {}});
    } else if (part.find_first_of("*?") != std::string::npos) {
      out.segments_.push_back({Kind::kWildcard, part});
    } else {
      out.segments_.push_back({Kind::kLiteral, part});
    }
  }
  return out;
}

bool PathPattern::match_from(const std::vector<std::string>& parts, std::size_t part,
                             std::size_t segment) const {
  while (segment < segments_.size()) {
    const Segment& s = segments_[segment];
    if (s.kind == Kind::kAnyDepth) {
      const bool last = segment + 1 == segments_.size();
      if (last) return part < parts.size();
      for (std::size_t skip = part; skip <= parts.size(); ++skip) {
        if (match_from(parts, skip, segment + 1)) return true;
      }
      return false;
    }
    if (part >= parts.size()) return false;
    const bool same =
        s.kind == Kind::kLiteral ? s.text == parts[part] : wildcard_match(s.text, parts[part]);
    if (!same) return false;
    ++part;
    ++segment;
  }
  return part == parts.size();
}

bool PathPattern::matches(const fs::path& path) const {
  if (never_ || !path.is_absolute()) return false;
  return match_from(components(path), 0, 0);
}

void ScopeMatcher::add(const PathScope& scope, const BaseDirectories& dirs) {
  for (const std::string& p : scope.allow) allow_.push_back(PathPattern::compile(p, dirs));
  for (const std::string& p : scope.deny) deny_.push_back(PathPattern::compile(p, dirs));
}

bool ScopeMatcher::allows(const fs::path& normalized) const {
  for (const PathPattern& p : deny_) {
    if (p.matches(normalized)) return false;
  }
  for (const PathPattern& p : allow_) {
    if (p.matches(normalized)) return true;
  }
  return false;
}

Result<fs::path> normalize_requested_path(std::string_view path) {
  if (path.empty()) return fail("forbidden path: the path is empty");
  if (path.find('\0') != std::string_view::npos) {
    return fail("forbidden path: the path holds a NUL character");
  }
  fs::path requested{std::string(path)};
  if (!requested.is_absolute()) return fail("forbidden path: {} is not absolute", path);
  return canonical_form(requested);
}

}  // namespace nuvra::context
