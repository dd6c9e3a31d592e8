/*
 * Walks a project folder depth first and lists the regular files to upload with their sizes, or
 * fails at the first folder or file it cannot read and at the first limit passed. Entering a
 * folder pushes its parsed ignore files on a stack and leaving it pops them, so the rules in force
 * belong to the folders between the root and the current one. An entry has to pass the fixed name
 * filter and then the ignore rules, whose patterns end up in one recursive glob matcher. The
 * finished list is sorted, because a directory listing has no dependable order. A single file can
 * also be packaged directly, without filter, rules or limits.
 */
#include "domain/app_capsules/source_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "storage/atomic_file.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace fs = std::filesystem;

// Rounds up by looking at the remainder instead of adding before the division, which could
// overflow near the top of the range. 104'857'601 bytes give 100 + 1 = 101, and 0 gives 0.
std::uint64_t whole_megabytes(std::uint64_t bytes) {
  return bytes / 1'048'576 + (bytes % 1'048'576 != 0 ? 1 : 0);
}

// A glob character class at p[i] ('['); returns the index after ']' or npos when unclosed.
std::size_t match_class(std::string_view p, std::size_t i, char c, bool& matched) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool hit = false;
  bool first = true;
  // `first` lets a "]" directly after the opening (or after the negation sign) count as a member,
  // so "[]a]" matches "]" or "a".
  for (; j < p.size() && (first || p[j] != ']'); first = false) {
    char lo = p[j];
    if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
    char hi = lo;
    // A "-" directly before the closing "]" is no range, so "[a-]" matches "a" or "-".
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      hi = p[j + 2];
      // With an escaped upper end, `j` moves one further so that the step of two below still lands
      // on the end character itself.
      if (hi == '\\' && j + 3 < p.size()) hi = p[++j + 2];
      j += 2;
    }
    if (c >= lo && c <= hi) hit = true;
    ++j;
  }
  // `matched` stays untouched for an unclosed class, so callers must check the returned index
  // before they use it.
  if (j >= p.size()) return std::string_view::npos;
  matched = hit != negate;
  return j + 1;
}

// Glob over "/"-separated text: "*" and "?" stay within a segment, "**" as a whole segment
// spans any number of them.
bool glob(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      const bool double_star = pi + 1 < p.size() && p[pi + 1] == '*';
      const bool segment_start = pi == 0 || p[pi - 1] == '/';
      // Only a "**" bounded by slashes or the pattern's ends spans segments. In "a**b" the stars
      // fall through to the branch below and act as a single "*".
      if (double_star && segment_start && (pi + 2 == p.size() || p[pi + 2] == '/')) {
        if (pi + 2 == p.size()) return true;  // trailing "/**": everything below
        const std::string_view rest = p.substr(pi + 3);
        // "**/" matches zero or more whole segments.
        for (std::size_t k = si;;) {
          if (glob(rest, s.substr(k))) return true;
          const std::size_t slash = s.find('/', k);
          if (slash == std::string_view::npos) return false;
          k = slash + 1;
        }
      }
      std::size_t next = pi;
      while (next < p.size() && p[next] == '*') ++next;
      const std::string_view rest = p.substr(next);
      // `k` may reach `s.size()`, so a star can also take nothing or everything up to the end. The
      // slash test comes after the attempt, which lets the star stop right before a "/" but not
      // cross it.
      for (std::size_t k = si; k <= s.size(); ++k) {
        if (glob(rest, s.substr(k))) return true;
        if (k < s.size() && s[k] == '/') return false;
      }
      return false;
    }
    if (si >= s.size()) return false;
    if (c == '?') {
      if (s[si] == '/') return false;
      ++pi;
      ++si;
      continue;
    }
    if (c == '[') {
      bool matched = false;
      const std::size_t after = match_class(p, pi, s[si], matched);
      if (after != std::string_view::npos) {
        // A negated class such as "[!a]" would accept "/" by its members, so the separator is
        // refused here explicitly.
        if (!matched || s[si] == '/') return false;
        pi = after;
        ++si;
        continue;
      }
    }
    char literal = c;
    if (c == '\\' && pi + 1 < p.size()) literal = p[++pi];
    if (s[si] != literal) return false;
    ++pi;
    ++si;
  }
  // The whole text must be used up: the pattern "a" does not match "ab".
  return si == s.size();
}

// Rules are kept with their folder because patterns are matched against the path below it, not
// against the path from the root.
struct IgnoreFile {
  std::string base;  // folder of the file relative to the root, "" or ending in "/"
  std::vector<IgnoreRule> rules;
};

// The values index `Level::files`, and their order is the precedence `ignored` follows. `kKinds`
// is the array size and has to stay last.
enum Kind : std::size_t { kCustom, kDotIgnore, kGit, kKinds };

struct Level {
  std::array<std::vector<IgnoreFile>, kKinds> files;  // per kind, in precedence order
};

std::optional<IgnoreFile> load_rules(const fs::path& file, std::string base) {
  auto bytes = storage::read_file_if_exists(file);
  if (!bytes || !*bytes) return std::nullopt;
  return IgnoreFile{std::move(base), parse_ignore_rules(**bytes)};
}

// Deeper levels first, within a kind; the first rule that matches decides.
std::optional<bool> ignored(const std::vector<Level>& levels, std::string_view rel, bool is_dir) {
  // The kind is the outer loop, so a match in the root's custom file beats a `.gitignore` however
  // deep that one lies.
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
      for (const IgnoreFile& file : level->files[kind]) {
        if (!rel.starts_with(file.base)) continue;
        const std::string_view below = rel.substr(file.base.size());
        // Later lines win, so the rules are read backwards: with "*.txt" followed by "!keep.txt",
        // keep.txt meets the negated rule first and is kept.
        for (auto rule = file.rules.rbegin(); rule != file.rules.rend(); ++rule) {
          if (ignore_rule_matches(*rule, below, is_dir)) return !rule->negated;
        }
      }
    }
  }
  // No rule matched, which is different from a negated match (false). The walk keeps the entry in
  // both cases.
  return std::nullopt;
}

// State of one walk, shared by all the recursive calls. `root`, `limits` and `ignore_name` are
// borrowed and must outlive it.
struct Walk {
  const fs::path& root;
  bool cargo = false;
  const SourcePackageLimits& limits;
  std::string_view ignore_name;
  SourcePackage package;
  std::vector<Level> levels;

  // `rel_dir` is "" for the root and otherwise ends in "/", so child paths and rule bases come
  // from plain concatenation. After an error the levels are left pushed, so a failed walk must not
  // be entered again.
  Status enter(const fs::path& dir, const std::string& rel_dir, std::size_t depth) {
    Level level;
    if (auto f = load_rules(dir / std::string(ignore_name), rel_dir)) {
      level.files[kCustom].push_back(std::move(*f));
    }
    if (auto f = load_rules(dir / ".ignore", rel_dir)) {
      level.files[kDotIgnore].push_back(std::move(*f));
    }
    if (auto f = load_rules(dir / ".gitignore", rel_dir)) {
      level.files[kGit].push_back(std::move(*f));
    }
    if (depth == 0) {
      // Pushed after the root `.gitignore` and therefore asked after it, so a match in
      // `.gitignore` wins over the exclude file.
      if (auto f = load_rules(dir / ".git" / "info" / "exclude", rel_dir)) {
        level.files[kGit].push_back(std::move(*f));
      }
    }
    // Has to happen before the entries are tested, since a folder's own ignore files apply to its
    // direct children.
    levels.push_back(std::move(level));
    // Entries are typed from the listing and sized relative to the open folder: a stat by
    // full path walks every folder of the path again.
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
      return fail("Could not read the project folder for publishing: {}", std::strerror(errno));
    }
    // Closes the listing on every way out, early failures included. It stays open while subfolders
    // are walked because `folder_fd`, which belongs to it, is still needed for later entries, so
    // one descriptor is held per level of depth.
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{listing};
    const int folder_fd = ::dirfd(listing);
    struct Item {
      std::string name;
      unsigned char type;
    };
    std::vector<Item> items;
    for (;;) {
      // `readdir` returns null both at the end and on an error, and only `errno` tells them apart,
      // so it is cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(listing);
      if (e == nullptr) {
        if (errno != 0) {
          return fail("Could not read the project folder for publishing: {}", std::strerror(errno));
        }
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The name is copied because the entry's memory may be reused by the next `readdir`.
      items.push_back({std::string(name), e->d_type});
    }
    for (Item& item : items) {
      struct stat info {};
      bool have_info = false;
      // Some file systems do not report a type in the listing. The entry is then examined without
      // following links, and the result is kept so that a file is not examined twice. If that
      // fails, the type stays unknown and the entry is later skipped.
      if (item.type == DT_UNKNOWN) {
        if (::fstatat(folder_fd, item.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
          have_info = true;
          item.type = S_ISLNK(info.st_mode)   ? DT_LNK
                      : S_ISDIR(info.st_mode) ? DT_DIR
                      : S_ISREG(info.st_mode) ? DT_REG
                                              : DT_UNKNOWN;
        }
      }
      const bool is_symlink = item.type == DT_LNK;
      const bool is_dir = item.type == DT_DIR;
      fs::path path = dir / item.name;
      const std::string rel = rel_dir + item.name;
      // Runs before the ignore rules, so a negated rule such as "!.env" cannot bring back an entry
      // this filter drops.
      if (!include_source_package_entry(root, cargo, {path, depth + 1, is_dir, is_symlink, item.name})) {
        continue;
      }
      // An ignored folder is not entered at all, so with "build/" a later "!build/keep.txt" has no
      // effect.
      if (ignored(levels, rel, is_dir).value_or(false)) continue;
      if (is_dir) {
        NUVRA_TRY(enter(path, rel + "/", depth + 1));
        continue;
      }
      // Symbolic links end here too: a link to a folder has `is_dir` false, so its target is
      // neither walked nor uploaded.
      if (item.type != DT_REG) continue;
      if (!have_info && ::fstatat(folder_fd, item.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail("Could not read {}: {}", rel, std::strerror(errno));
      }
      const auto size = static_cast<std::uint64_t>(info.st_size);
      if (size > limits.max_file_bytes) {
        return fail(
            "[source_package_too_large] {} is {} MB; the largest file Nuvra can publish is {} "
            "MB. Add it to .gitignore or {} if the app does not need it.",
            rel, whole_megabytes(size), whole_megabytes(limits.max_file_bytes), ignore_name);
      }
      package.total_bytes += size;
      package.files.push_back({rel, std::move(path), size});
      // Checked after the file has been added and with ">", so reaching a limit exactly is
      // accepted: with `max_files` at 3 the third file passes and the fourth fails.
      if (package.files.size() > limits.max_files || package.total_bytes > limits.max_total_bytes) {
        return fail(
            "[source_package_too_large] The project has more than {} files or {} MB to upload. "
            "Add build output and data folders to .gitignore or {}.",
            limits.max_files, whole_megabytes(limits.max_total_bytes), ignore_name);
      }
    }
    // Without this, the folder's rules would stay in the stack while its siblings are tested.
    levels.pop_back();
    return ok();
  }
};

}  // namespace

std::vector<IgnoreRule> parse_ignore_rules(std::string_view text) {
  std::vector<IgnoreRule> rules;
  std::size_t start = 0;
  // "<=" gives text that ends in a newline one more, empty line, which is skipped. A last line
  // without a newline sets `start` past the size and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing blanks go unless escaped.
    while (!line.empty() && line.back() == ' ' &&
           !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') continue;
    IgnoreRule rule;
    if (line[0] == '!') {
      rule.negated = true;
      line.erase(0, 1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.erase(0, 1);
    }
    // The trailing slash must go before the search for "/" below, otherwise "out/" would count as
    // anchored and miss "sub/out".
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    // Tested while a leading slash is still there, so "/top.txt" becomes anchored. The slash is
    // then removed because relative paths do not start with one.
    rule.anchored = line.find('/') != std::string::npos;
    if (line[0] == '/') line.erase(0, 1);
    // Reached by a line such as "//", which has nothing left once both slashes are gone.
    if (line.empty()) continue;
    rule.pattern = std::move(line);
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool ignore_rule_matches(const IgnoreRule& rule, std::string_view relative_path, bool is_dir) {
  if (rule.dir_only && !is_dir) return false;
  if (rule.anchored) return glob(rule.pattern, relative_path);
  // An unanchored pattern holds no "/", so comparing the last component is enough to match at any
  // depth: "*.log" is held against "b.log" for "sub/b.log".
  const std::size_t slash = relative_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  return glob(rule.pattern, name);
}

bool is_valid_ignore_pattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return false;
      ++i;
    } else if (pattern[i] == '[') {
      bool matched = false;
      // The character tested is arbitrary, since only the position of the closing bracket matters
      // here.
      const std::size_t after = match_class(pattern, i, 'a', matched);
      if (after == std::string_view::npos) return false;
      i = after - 1;
    }
  }
  return true;
}

bool include_source_package_entry(const fs::path& root, bool root_has_cargo_toml,
                                  const SourceWalkEntry& entry) {
  const std::string name =
      entry.name.empty() ? entry.path.filename().string() : std::string(entry.name);
  // Only these two names can be the capsule folders; the relative path is worked out for them
  // alone (it is the walk's costliest step otherwise).
  if (name == "app-capsules" || name == ".nuvra") {
    std::string rel = entry.path.lexically_relative(root).generic_string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // The whole relative path is compared, so a folder of the same name elsewhere, such as
    // "web/.nuvra", is not dropped by this check.
    if (rel == "Artifacts/app-capsules" || rel == ".nuvra") return false;
  }
  if (entry.is_dir && !entry.is_symlink) {
    static constexpr std::string_view kDropped[] = {
        ".git",     "node_modules", ".next", "__pycache__",   ".turbo",      ".vercel",
        ".railway", ".venv",        "venv",  ".pytest_cache", ".mypy_cache", ".idea"};
    if (std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped)) {
      return false;
    }
    // "target" is dropped just directly below a root that has a Cargo.toml. "crates/target" has
    // depth 2 and stays.
    return !(name == "target" && entry.depth == 1 && root_has_cargo_toml);
  }
  if (name == ".DS_Store" || name == "Thumbs.db" || name == "project.nuvra.json" ||
      name == ".env") {
    return false;
  }
  if (name.starts_with(".env.")) {
    // Strips the five characters of ".env." and compares the whole remainder: ".env.example" is
    // kept, while ".env.local" and ".env.example.local" are dropped.
    const std::string_view rest = std::string_view(name).substr(5);
    return rest == "example" || rest == "sample" || rest == "template" || rest == "defaults";
  }
  return true;
}

Result<SourcePackage> collect_app_source_package(const fs::path& root,
                                                 const SourcePackageLimits& limits,
                                                 std::string_view ignore_file_name) {
  std::error_code ec;
  // The overload with `ec` makes a failed lookup of Cargo.toml count as false instead of throwing.
  Walk walk{root, fs::is_regular_file(root / "Cargo.toml", ec), limits, ignore_file_name, {}, {}};
  NUVRA_TRY(walk.enter(root, "", 0));
  std::sort(walk.package.files.begin(), walk.package.files.end(),
            [](const SourcePackageFile& a, const SourcePackageFile& b) {
              return a.relative_path < b.relative_path;
            });
  // A member of a local is not moved implicitly on return, so without `std::move` the file list
  // would be copied.
  return std::move(walk.package);
}

// The entry carries `upload_name` in place of the path on disk, and errors name it too.
Result<SourcePackage> single_file_source_package(const fs::path& file,
                                                 std::string_view upload_name) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(file, ec);
  if (ec) return fail("Could not read {}: {}", upload_name, ec.message());
  SourcePackage package;
  package.files.push_back({std::string(upload_name), file, size});
  package.total_bytes = size;
  return package;
}

}  // namespace nuvra::domain::app_capsules
