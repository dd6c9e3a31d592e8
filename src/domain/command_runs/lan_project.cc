/*
 * Scans a project folder into a snapshot of file digests and applies single incoming file changes
 * to it. Both paths start from the folder descriptor in LanProject, go down one component at a
 * time without following links, and share the same exclusion list and stack of ignore rule sets,
 * so a file the scan leaves out is also refused when it arrives. A change is applied only if the
 * local file still has the baseline digest; otherwise the local version stays and the incoming one
 * is written beside it. New content is placed by hard link or by a rename that does not replace,
 * so an existing name is not overwritten. Temporary files and conflict copies carry name patterns
 * that is_excluded_lan_entry recognises, which keeps them out of later scans.
 */
#include "domain/command_runs/lan_project.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {
namespace fs = std::filesystem;

namespace {

// Starts the names of temporary and moved-aside files. is_excluded_lan_entry tests for the same
// prefix, so a file left behind by an interrupted write is not synchronised.
constexpr std::string_view kTransferPrefix = ".nuvra-transfer-";
constexpr std::size_t kLanMaxNameBytes = 255;

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty path gives one empty part;
// is_valid_lan_path relies on this to refuse them. The parts are views into path, which has to
// outlive them.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// 32 hexadecimal digits of a new random UUID.
std::string hex_uuid() {
  std::string id = new_uuid_v4();
  // A UUID has 36 characters, four of them hyphens. The exclusion test for ".cloud-local-" names
  // expects exactly the 32 that are left.
  std::erase(id, '-');
  return id;
}

std::unexpected<Error> unavailable(std::string_view relative_path) {
  return fail(fmt::format("lan_project_file_unavailable: {}", relative_path));
}

std::string join_relative(std::string_view dir, std::string_view name) {
  // The root is the empty string, so names directly in it get no leading slash.
  return dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
}

// A folder entry opened without following a link.
int open_dir_at(int dir, const std::string& name) {
  // O_NOFOLLOW guards the last component alone, so name must be a single one. The caller owns the
  // descriptor; on failure it gets -1 with errno set.
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct ListedEntry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
};

// Byte-wise sorted, "." and ".." left out.
Result<std::vector<ListedEntry>> list_dir(int dir) {
  // The stream takes over its descriptor and closes it, so it needs one of its own. Opening "."
  // again also gives a separate read position, which a dup would share with the caller.
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return fail("listing failed");
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    ::close(own);
    return fail("listing failed");
  }
  std::vector<ListedEntry> entries;
  while (dirent* item = ::readdir(stream)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished since it was read is skipped. Links are not followed, so a link to a
    // folder is marked as a link and not as a folder.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({name, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
  }
  ::closedir(stream);
  // readdir has no fixed order; sorting makes the scan and its first error the same from run to
  // run.
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

// NFC with every character lower-cased: two names with one key collide on a case-insensitive,
// normalising file system.
std::string portability_key(std::string_view text) {
  // Returns memory from malloc, or null for text that is not valid UTF-8, whose key is then its
  // own bytes. The temporary string supplies the terminating zero and lives until the call
  // returns.
  utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(
      std::string(text).c_str()));
  if (composed == nullptr) return std::string(text);
  std::string key;
  const utf8proc_uint8_t* at = composed;
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(std::char_traits<char>::length(
      reinterpret_cast<const char*>(composed)));
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(at, left, &cp);
    if (used <= 0) break;
    std::array<utf8proc_uint8_t, 4> out{};
    // Lower-cased one code point at a time: a precomposed capital E acute and an E followed by a
    // combining acute both end up as the same two bytes.
    const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(cp), out.data());
    key.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
    at += used;
    left -= used;
  }
  std::free(composed);
  return key;
}

// The open file with its size, only when it is a regular file of one link.
Result<std::optional<std::pair<platform::FileHandle, std::uint64_t>>> open_independent(
    int dir, std::string_view name) {
  const std::string text(name);
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before the file type could be
  // checked.
  const int fd = ::openat(dir, text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty answer and not an error, so callers can tell it from a file they
    // must not read.
    if (errno == ENOENT) return std::optional<std::pair<platform::FileHandle, std::uint64_t>>();
    return fail("not an independent regular file");
  }
  platform::FileHandle handle(fd);
  struct stat st {};
  // A second hard link would mean that the same content is reachable under another name, perhaps
  // outside the project. The check is made on the open descriptor, so the name cannot be swapped
  // between the check and the read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return fail("not an independent regular file");
  }
  return std::optional(std::pair(std::move(handle), static_cast<std::uint64_t>(st.st_size)));
}

Result<std::string> read_whole(const platform::FileHandle& file, std::uint64_t size) {
  // Asks for one byte more than expected, so a file that grew since its size was taken comes back
  // too long and the scan notices.
  auto bytes = file.read_all(static_cast<std::size_t>(size) + 1);
  if (!bytes) return fail("read failed");
  return std::move(*bytes);
}

// Whatever its size: the synchronised files themselves are held to the snapshot's limits.
Result<std::optional<std::string>> read_independent_file(int dir, std::string_view name) {
  NUVRA_TRY_LET(auto opened, open_independent(dir, name));
  if (!opened) return std::optional<std::string>();
  NUVRA_TRY_LET(std::string bytes, read_whole(opened->first, opened->second));
  return std::optional(std::move(bytes));
}

Status move_no_replace(int dir, const std::string& from, const std::string& to) {
  // The plain rename would silently replace an existing target; this one fails instead.
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail("rename failed");
  }
  return ok();
}

// The state of one scan. The stack holds the rule sets from the root down to the folder being
// read, and total counts bytes over the whole project. The project is held by reference and has to
// outlive the walk.
struct Walk {
  const LanProject& project;
  LanSnapshot snapshot;
  std::uint64_t total = 0;
  std::vector<LanIgnoreRuleSet> stack;

  Status enter(int dir, const std::string& relative_dir) {
    NUVRA_TRY_LET(auto rules, load_lan_ignore_rules(project, dir, relative_dir));
    // Remembers the height of the stack so that this folder's rules can be dropped before its
    // siblings are read. An error skips that step, which is harmless because it ends the whole
    // walk.
    const std::size_t depth = stack.size();
    for (auto& set : rules) stack.push_back(std::move(set));
    auto entries = list_dir(dir);
    if (!entries) return unavailable(relative_dir);
    // One set per folder is enough: paths from different folders already differ in their parents,
    // and those were compared one level up. "Readme.md" beside "README.md" gives the same key
    // twice and fails the scan.
    std::set<std::string> keys;
    for (const ListedEntry& entry : *entries) {
      if (!is_valid_utf8(entry.name)) return fail("lan_non_utf8_path: " + relative_dir);
      const std::string relative = join_relative(relative_dir, entry.name);
      // Exclusions and ignore rules come before the portability check, so an unusable name in an
      // ignored place does not fail the scan. An ignored folder is not entered, so a negated rule
      // deeper down cannot bring its files back.
      if (is_excluded_lan_entry(relative, project.has_cargo_toml)) continue;
      if (lan_path_ignored(project, stack, relative, entry.is_dir)) continue;
      if (entry.is_link) continue;  // never followed, never synced
      if (!is_valid_lan_path(relative) || !keys.insert(portability_key(relative)).second) {
        return fail("lan_path_not_portable: " + relative);
      }
      if (entry.is_dir) {
        const int child = open_dir_at(dir, entry.name);
        if (child < 0) return unavailable(relative);
        // Closes the folder once the recursion below has returned, so at most one descriptor per
        // level stays open for the walk.
        platform::FileHandle owned(child);
        NUVRA_TRY(enter(child, relative));
        continue;
      }
      auto opened = open_independent(dir, entry.name);
      // A file that disappeared since the listing fails the scan like an unreadable one, rather
      // than being left out in silence.
      if (!opened || !*opened) return unavailable(relative);
      auto& [file, size] = **opened;
      total += size;
      // Exactly the byte limit is still accepted, and the file count is tested before this file is
      // added. The project limit comes first, so a file that breaks both limits is reported under
      // this one.
      if (total > kLanSnapshotMaxBytes || snapshot.size() >= kLanSnapshotMaxFiles) {
        return fail("lan_project_limit_1024_files_64_mib: " + relative);
      }
      if (size > kLanProjectFileMaxBytes) return fail("lan_file_exceeds_512_kib: " + relative);
      auto bytes = read_whole(file, size);
      // A length other than the one taken at opening means the file was being changed while it was
      // read.
      if (!bytes || bytes->size() != size) return unavailable(relative);
      snapshot.emplace(relative, LanScannedFile{sha256_hex_of_bytes(*bytes), size});
    }
    stack.resize(depth);
    return ok();
  }
};

}  // namespace

namespace {

// Device names a Windows peer could not create as files, whatever the extension.
bool reserved_device_stem(std::string_view segment) {
  // Everything from the first dot on is ignored: "nul.tar.gz" gives "NUL" and is reserved,
  // "console.txt" gives "CONSOLE" and is not.
  std::string stem(segment.substr(0, segment.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(std::begin(kNames), std::end(kNames), stem) != std::end(kNames)) return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  // What follows the three letters must be a single digit from 1 to 9, so "COM1" is reserved while
  // "COM0", "COM10" and "COMMON" are not.
  const std::string_view digit = std::string_view(stem).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript one, two and three in UTF-8.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Below U+0020 and U+007F to U+009F (the latter as UTF-8 C2 80..9F).
bool has_control_character(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Made unsigned first: where char is signed, the bytes of non-ASCII letters would be negative
    // and pass for control characters.
    const auto b = static_cast<unsigned char>(segment[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // C2 occurs in UTF-8 only as a first byte, so looking at the next one is enough. C2 A0, the
    // no-break space, passes.
    if (b == 0xC2 && i + 1 < segment.size()) {
      const auto next = static_cast<unsigned char>(segment[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

// The rule for a relative path that each peer can create: at most 1024 bytes and 32 parts of up to
// 255 bytes. Leading, trailing and doubled slashes fail through their empty part.
bool is_valid_lan_path(std::string_view relative_path) {
  if (relative_path.empty() || relative_path.size() > 1024) return false;
  std::size_t segments = 0;
  for (std::string_view part : split_components(relative_path)) {
    if (++segments > 32) return false;
    if (part.empty() || part.size() > 255) return false;
    // Windows drops trailing dots and spaces, so "a." would end up as "a" there. This also refuses
    // "." and "..", which have no test of their own.
    if (part.back() == '.' || part.back() == ' ') return false;
    if (has_control_character(part)) return false;
    if (part.find_first_of("\\:\"<>|?*") != std::string_view::npos) return false;
    if (reserved_device_stem(part)) return false;
    // Short-name forms such as PROGRA~1.
    for (std::size_t at = part.find('~'); at != std::string_view::npos; at = part.find('~', at + 1)) {
      // A tilde before a digit is refused wherever it stands, so "backup~2024" fails too, while
      // "notes~" and "a~b1" pass.
      if (at + 1 < part.size() && part[at + 1] >= '0' && part[at + 1] <= '9') return false;
    }
  }
  return true;
}

bool is_excluded_lan_entry(std::string_view relative_path, bool has_cargo_toml) {
  // The lists below are in lower case, so ".GIT" and "Server.KEY" are caught as well.
  const std::string path = ascii_lowercase(relative_path);
  // The slash test keeps whole names apart: "target" and "target/debug" match, "targets" does not.
  auto at_or_below = [&](std::string_view top) {
    return path == top ||
           (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/');
  };
  // Only the folder at the root, and only in a project with a Cargo.toml; a folder called target
  // deeper down is left to the ignore rules.
  if (has_cargo_toml && at_or_below("target")) return true;
  for (std::string_view root : {std::string_view("artifacts/app-capsules"),
                                std::string_view(".nuvra")}) {
    if (at_or_below(root)) return true;
  }
  static constexpr std::string_view kNames[] = {
      // Build and tool folders.
      ".git", "node_modules", ".next", ".turbo", ".vercel", ".railway", ".venv", "venv",
      "__pycache__", ".pytest_cache", ".mypy_cache", ".idea",
      // Files of one machine.
      ".ds_store", "thumbs.db", "project.nuvra.json",
      // Secrets.
      ".ssh", ".aws", ".kube", ".nuvra", ".cache", ".gnupg", ".envrc", ".npmrc", ".netrc",
      "id_dsa", "id_rsa", ".docker", ".pypirc", "id_ecdsa", "id_ed25519", "credentials",
      ".gitmodules", ".git-credentials", "credentials.toml", "credentials.json"};
  static constexpr std::string_view kKeyEndings[] = {".pem", ".p8",  ".p12",     ".pfx",
                                                     ".key", ".jks", ".keystore"};
  static constexpr std::string_view kKeptEnv[] = {".env.sample", ".env.example", ".env.template",
                                                  ".env.defaults"};
  auto hex = [](std::string_view t) {
    // True for empty text as well, so the callers check the length first. Capitals need no case
    // here because the path is already lower-cased.
    return std::all_of(t.begin(), t.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Each component is tested and not just the last, so one excluded folder excludes all that lies
  // below it, as in "web/node_modules/a.js".
  for (std::string_view name : split_components(path)) {
    if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
    if (name == ".env") return true;
    // ".env.production" is left out, while the four sample names, which ".env.example" is one of,
    // are synchronised.
    if (name.starts_with(".env.") &&
        std::find(std::begin(kKeptEnv), std::end(kKeptEnv), name) == std::end(kKeptEnv)) {
      return true;
    }
    for (std::string_view ending : kKeyEndings) {
      if (name.ends_with(ending)) return true;
    }
    if (name.size() >= 16 && name.starts_with(kTransferPrefix)) return true;
    if (const auto at = name.find(".cloud-local-"); at != std::string_view::npos) {
      // 13 is the length of ".cloud-local-". Such names come from apply_lan_file_change, when a
      // file it moved aside could not get its name back.
      const std::string_view rest = name.substr(at + 13);
      if (rest.size() == 32 && hex(rest)) return true;
      continue;
    }
    if (const auto at = name.find(".cloud-"); at != std::string_view::npos) {
      // A conflict copy's marker: 8 digits, "t", 6 digits, "-", 8 hex digits.
      const std::string_view rest = name.substr(at + 7);
      // 8 + 1 + 6 + 1 + 8 makes 24, as in "a.txt.cloud-20250102t030405-1a2b3c4d".
      // write_lan_conflict_copy writes a capital T, which the lower-casing above turned into t.
      // The marker must end the name, so "a.cloud-notes" is synchronised.
      if (rest.size() == 24 && digits(rest.substr(0, 8)) && rest[8] == 't' &&
          digits(rest.substr(9, 6)) && rest[15] == '-' && hex(rest.substr(16))) {
        return true;
      }
    }
  }
  return false;
}

Result<std::optional<std::string>> open_independent_regular_file(int dir, std::string_view name,
                                                                 std::string_view display_name) {
  // The kernel itself refuses a name that would resolve outside `dir` ("..", an absolute path,
  // a link leading out); O_NOFOLLOW refuses a link as the last component.
  struct open_how how {};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string text(name);
  const long fd = ::syscall(SYS_openat2, dir, text.c_str(), &how, sizeof how);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return unavailable(display_name);
  }
  platform::FileHandle file(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return unavailable(display_name);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return unavailable(display_name);
  // One byte beyond the limit is enough to tell a file that is too large from one exactly at the
  // limit, without reading the rest.
  auto bytes = file.read_all(kLanProjectFileMaxBytes + 1);
  if (!bytes) return unavailable(display_name);
  if (bytes->size() > kLanProjectFileMaxBytes) {
    return fail(fmt::format("lan_file_exceeds_512_kib: {}", display_name));
  }
  return std::optional(std::move(*bytes));
}

Result<std::optional<LanIgnoreRuleSet>> load_lan_ignore_file(const fs::path& project_root, int dir,
                                                             std::string_view relative_dir,
                                                             std::string_view file_name) {
  (void)project_root;  // rules hold their folder relative to the root they are matched under
  const std::string display = fmt::format("{}/{}", relative_dir, file_name);
  NUVRA_TRY_LET(auto bytes, open_independent_regular_file(dir, file_name, display));
  // No such file means no rule set, which is different from a file without rules and from one that
  // cannot be read.
  if (!bytes) return std::optional<LanIgnoreRuleSet>();
  if (!is_valid_utf8(*bytes)) return fail("lan_ignore_invalid");
  auto rules = app_capsules::parse_ignore_rules(*bytes);
  for (const auto& rule : rules) {
    // One bad pattern refuses the whole file and with it the scan. Skipping the line could
    // synchronise files the user meant to keep back.
    if (!app_capsules::is_valid_ignore_pattern(rule.pattern)) return fail("lan_ignore_invalid");
  }
  return std::optional(LanIgnoreRuleSet{std::string(relative_dir), std::move(rules)});
}

Result<LanProject> open_lan_project(const fs::path& root) {
  // The root itself may be reached through a link. Later calls work from this descriptor, so they
  // stay in the same folder even if the path is renamed.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("lan_project_unavailable");
  LanProject project{root.string(), platform::FileHandle(fd), false};
  struct stat st {};
  // Decided once here and kept in the project, so that the scan and incoming changes treat the
  // target folder alike.
  project.has_cargo_toml =
      ::fstatat(fd, "Cargo.toml", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  return project;
}

Result<LanSnapshot> scan_lan_project(const LanProject& project) {
  Walk walk{project, {}, 0, {}};
  NUVRA_TRY(walk.enter(project.root.fd(), ""));
  // The snapshot is a member and not a local variable, so without the move it would be copied.
  return std::move(walk.snapshot);
}

Result<std::vector<LanIgnoreRuleSet>> load_lan_ignore_rules(const LanProject& project, int dir,
                                                            std::string_view relative_dir) {
  // The order is precedence, weakest first: .git/info/exclude, .gitignore, .ignore.
  // lan_path_ignored reads the stack from the back.
  std::vector<LanIgnoreRuleSet> sets;
  if (relative_dir.empty()) {
    // .git, info and exclude each opened without following a link.
    platform::FileHandle git(open_dir_at(project.root.fd(), ".git"));
    // Without a .git folder, or with a .git that is a plain file, the handle is closed and the
    // exclude file is passed over without an error.
    platform::FileHandle info(git.is_open() ? open_dir_at(git.fd(), "info") : -1);
    if (info.is_open()) {
      NUVRA_TRY_LET(auto set, load_lan_ignore_file(project.root_path, info.fd(), "", "exclude"));
      if (set) sets.push_back(std::move(*set));
    }
  }
  for (std::string_view name : {std::string_view(".gitignore"), std::string_view(".ignore")}) {
    NUVRA_TRY_LET(auto set, load_lan_ignore_file(project.root_path, dir, relative_dir, name));
    if (set) sets.push_back(std::move(*set));
  }
  return sets;
}

bool lan_path_ignored(const LanProject&, const std::vector<LanIgnoreRuleSet>& stack,
                      std::string_view relative_path, bool is_dir) {
  // From the deepest folder up to the root. The first set with a matching rule settles the answer,
  // even if that rule is a negated one.
  for (auto set = stack.rbegin(); set != stack.rend(); ++set) {
    std::string_view inside = relative_path;
    if (!set->base.empty()) {
      if (!(inside.size() > set->base.size() && inside.starts_with(set->base) &&
            inside[set->base.size()] == '/')) {
        continue;
      }
      // Rules see the path relative to their own folder: for base "src", "src/gen/a.c" is matched
      // as "gen/a.c", and "srcs/a.c" was skipped above.
      inside.remove_prefix(set->base.size() + 1);
    }
    std::optional<bool> decision;
    for (const auto& rule : set->rules) {
      // No early exit, as the last matching rule of a file wins: with "*.log" followed by
      // "!keep.log", keep.log ends up not ignored.
      if (app_capsules::ignore_rule_matches(rule, inside, is_dir)) decision = !rule.negated;
    }
    if (decision) return *decision;
  }
  return false;
}

// True means the path may be synchronised, false that it is excluded or ignored here, and an error
// that it is malformed or that a folder on the way cannot be read.
Result<bool> check_lan_remote_path(const LanProject& project, std::string_view relative_path) {
  if (!is_valid_lan_path(relative_path)) return fail("lan_remote_path_invalid");
  if (is_excluded_lan_entry(relative_path, project.has_cargo_toml)) return false;
  const auto parts = split_components(relative_path);
  std::vector<LanIgnoreRuleSet> stack;
  NUVRA_TRY_ASSIGN(stack, load_lan_ignore_rules(project, project.root.fd(), ""));
  // A copy of the descriptor, because dir is replaced on the way down while the project keeps its
  // own open.
  platform::FileHandle dir(::dup(project.root.fd()));
  std::string prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix = join_relative(prefix, parts[i]);
    const bool last = i + 1 == parts.size();
    // Each prefix is tested as the scan would meet it: "build", then "build/out" as folders, then
    // "build/out/a.o" as a file. This comes before the folder's own rules are loaded, since those
    // apply to its contents alone.
    if (lan_path_ignored(project, stack, prefix, !last)) return false;
    if (last || !dir.is_open()) continue;
    // A folder not there yet has no ignore files of its own.
    platform::FileHandle child(open_dir_at(dir.fd(), std::string(parts[i])));
    // A link or a file in the folder's place ends here, because the rules that would apply below
    // it cannot be known.
    if (!child.is_open() && errno != ENOENT) return unavailable(relative_path);
    dir = std::move(child);
    // From the first missing folder on, the remaining prefixes are still tested against the rules
    // gathered so far.
    if (!dir.is_open()) continue;
    NUVRA_TRY_LET(auto rules, load_lan_ignore_rules(project, dir.fd(), prefix));
    for (auto& set : rules) stack.push_back(std::move(set));
  }
  return true;
}

// Opens the folder that holds the last component. With create unset, a missing folder gives an
// empty answer and nothing on disk changes.
Result<std::optional<LanParentDir>> open_lan_parent_dir(const LanProject& project,
                                                        std::string_view relative_path,
                                                        bool create) {
  if (!is_valid_lan_path(relative_path) ||
      is_excluded_lan_entry(relative_path, project.has_cargo_toml)) {
    return fail("lan_path_invalid");
  }
  const auto parts = split_components(relative_path);
  platform::FileHandle dir(::dup(project.root.fd()));
  if (!dir.is_open()) return unavailable(relative_path);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    auto entries = list_dir(dir.fd());
    if (!entries) return unavailable(relative_path);
    // Looked up as a case-insensitive, normalising file system would find it: an entry that
    // answers to the name under another spelling is an alias, not the folder asked for.
    const std::string key = portability_key(name);
    const ListedEntry* found = nullptr;
    for (const ListedEntry& entry : *entries) {
      // An exact match ends the search and wins over an alias seen earlier. If "Src" is asked for
      // and just "src" exists, the alias is found and the call fails rather than making a second
      // folder that some peers cannot tell apart.
      if (entry.name == name) {
        found = &entry;
        break;
      }
      if (portability_key(entry.name) == key) found = &entry;
    }
    if (found != nullptr && found->name != name) {
      return fail(fmt::format("lan_path_alias: {}", relative_path));
    }
    if (found == nullptr) {
      if (!create) return std::optional<LanParentDir>();
      // EEXIST is accepted because someone may have created the name since the listing. The open
      // below still refuses it if it is a link or not a folder.
      if (::mkdirat(dir.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return unavailable(relative_path);
      }
    } else if (!found->is_dir || found->is_link) {
      return unavailable(relative_path);
    }
    platform::FileHandle child(open_dir_at(dir.fd(), name));
    if (!child.is_open()) return unavailable(relative_path);
    dir = std::move(child);
  }
  return std::optional(LanParentDir{std::move(dir), std::string(parts.back())});
}

// Writes to a temporary name in the same folder and then links it to the final one, so readers see
// the complete file or none. It fails if the name already exists. Without a mode the process's
// umask decides the permissions.
Status write_lan_project_file(int dir, std::string_view name, std::string_view content,
                              std::optional<mode_t> mode) {
  const std::string temp = std::string(kTransferPrefix) + new_uuid_v4();
  const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode.value_or(0666));
  if (fd < 0) return unavailable(name);
  platform::FileHandle file(fd);
  // The umask also cuts a mode given to openat, so fchmod sets it exactly. The content is flushed
  // before the link, so that the final name does not appear ahead of its data.
  const bool written = file.write_all(content).has_value() &&
                       (!mode || ::fchmod(fd, *mode) == 0) && ::fsync(fd) == 0;
  file.close();
  // linkat never replaces an existing name, so a file created meanwhile stays.
  const bool linked = written && ::linkat(dir, temp.c_str(), dir, std::string(name).c_str(), 0) == 0;
  // Done whether or not the link worked. After a success it also brings the link count back to
  // one; a file with two links would be refused by later reads, which is why a failed removal
  // counts as an error.
  const bool removed = ::unlinkat(dir, temp.c_str(), 0) == 0;
  if (!linked || !removed) return unavailable(name);
  ::fsync(dir);
  return ok();
}

Result<std::string> write_lan_conflict_copy(int dir, std::string_view name,
                                            std::string_view relative_path,
                                            const std::optional<std::string>& content) {
  // No content means the incoming change was a deletion: there is nothing to write, and the path
  // itself names the file that was kept.
  if (!content) return std::string(relative_path);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  const std::string suffix = fmt::format(".cloud-{}-{}", stamp, new_uuid_v4().substr(0, 8));
  // The suffix takes 7 + 15 + 1 + 8 = 31 bytes, which leaves 224 of the 255 for the original name.
  // A shorter name is kept whole.
  std::size_t keep = std::min(name.size(), kLanMaxNameBytes - suffix.size());
  // Never inside a UTF-8 sequence.
  while (keep > 0 && keep < name.size() &&
         (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    // Steps back over continuation bytes until the cut falls just before a first byte, which drops
    // the split character entirely.
    --keep;
  }
  const std::string copy = std::string(name.substr(0, keep)) + suffix;
  NUVRA_TRY(write_lan_project_file(dir, copy, *content));
  // Puts the folder back in front, so the copy of "docs/a.txt" is reported as
  // "docs/a.txt.cloud-..." and not by its bare name.
  if (relative_path.ends_with(name)) {
    return std::string(relative_path.substr(0, relative_path.size() - name.size())) + copy;
  }
  return copy;
}

// Applies one incoming version, where missing content means a deletion. baseline is the digest the
// sender's change was based on, or nothing for a new file. An empty answer means the change was
// applied, was not needed or is not wanted here; a path names the conflict copy, or the local file
// whose deletion was refused.
Result<std::optional<std::string>> apply_lan_file_change(
    const LanProject& project, std::string_view relative_path,
    const std::optional<std::string>& baseline, const std::optional<std::string>& content) {
  using Answer = std::optional<std::string>;
  NUVRA_TRY_LET(const bool wanted, check_lan_remote_path(project, relative_path));
  if (!wanted) return Answer();
  // Folders are created for new content but not for a deletion; if the folder is missing there,
  // nothing is left to delete.
  NUVRA_TRY_LET(auto parent, open_lan_parent_dir(project, relative_path, content.has_value()));
  if (!parent) return Answer();
  const int dir = parent->dir.fd();
  const std::string& name = parent->name;
  NUVRA_TRY_LET(auto current, open_independent_regular_file(dir, name, relative_path));
  const std::optional<std::string> current_digest =
      current ? std::optional(sha256_hex_of_bytes(*current)) : std::nullopt;
  const std::optional<std::string> new_digest =
      content ? std::optional(sha256_hex_of_bytes(*content)) : std::nullopt;
  // Also covers a deletion of a file that is already gone, as both digests are then empty.
  if (current_digest == new_digest) return Answer();

  // The incoming version beside the untouched local one; a refused removal names the file.
  auto keep_local = [&]() -> Result<Answer> {
    NUVRA_TRY_LET(std::string kept, write_lan_conflict_copy(dir, name, relative_path, content));
    return Answer(std::move(kept));
  };

  if (!baseline && !current_digest) {
    // Content is present here: with no local file and no content, the two digests would have been
    // equal above.
    NUVRA_TRY(write_lan_project_file(dir, name, *content));
    return Answer();
  }
  // Three conflicts meet here: a local file the sender did not know of, one deleted locally since
  // the baseline, and one edited since. In each the local state stays as it is.
  if (!baseline || !current_digest || *baseline != *current_digest) return keep_local();

  // Moved aside and read back: a local change made since the digest check shows here.
  const std::string aside = std::string(kTransferPrefix) + new_uuid_v4();
  // From here until the new file is linked the name does not exist. Each way out below therefore
  // has to fill it, restore it or mean to delete it.
  if (!move_no_replace(dir, name, aside)) return unavailable(relative_path);
  struct stat st {};
  // The permission bits are carried over to the new version, so a script stays executable. 0644 is
  // used if they cannot be read.
  const mode_t mode = ::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                          ? (st.st_mode & 07777)
                          : 0644;
  auto moved = read_independent_file(dir, aside);
  const bool still_expected = moved && *moved && sha256_hex_of_bytes(**moved) == *baseline;
  auto restore = [&]() -> Status {
    // Links instead of renaming, so a file created under the name in the meantime is not replaced.
    // In that case the moved version gets a ".cloud-local-" name and both survive.
    if (::linkat(dir, aside.c_str(), dir, name.c_str(), 0) == 0) {
      ::unlinkat(dir, aside.c_str(), 0);
      return ok();
    }
    const std::string kept = name + ".cloud-local-" + hex_uuid();
    if (!move_no_replace(dir, aside, kept)) return unavailable(relative_path);
    return ok();
  };
  if (still_expected) {
    if (content) {
      auto written = write_lan_project_file(dir, name, *content, mode);
      if (!written) {
        // The local version goes back rather than being lost with the failed write.
        NUVRA_TRY(restore());
        return fail(fmt::format("lan_project_file_unavailable: {}", relative_path));
      }
    }
    // The old version is dropped only now, with the new one in place. For a deletion this is the
    // step that removes the file.
    if (::unlinkat(dir, aside.c_str(), 0) != 0) return unavailable(relative_path);
    ::fsync(dir);
    return Answer();
  }
  // The file changed between the digest check and the move. It gets its name back first, and the
  // incoming version is then kept beside it as for any other conflict.
  NUVRA_TRY(restore());
  return keep_local();
}

}  // namespace nuvra::domain::command_runs
