/*
 * Searches one workspace folder in two modes that share a walk. The root and the optional subpath
 * are made canonical and checked for containment, then ripgrep lists the files, and each is
 * checked again here before it counts. Without a pattern the relative paths are the result; with
 * one, each file is read whole and matched line by line with RE2. Both modes fill the same output,
 * whose truncated flag is set only when something more was found after a limit was reached.
 */
#include "commands/lean_workspace_search/lean_workspace_search.h"

#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "invoke/handler_frame.h"
#include "platform/process.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::lean_workspace_search {
namespace {

namespace fs = std::filesystem;

// The memory budget given to RE2, 1 MiB. A pattern whose compiled program does not fit is reported
// as invalid, like a syntax error.
constexpr std::int64_t kMaxProgramBytes = 1 << 20;
// A NUL byte within this many leading bytes marks a file as binary; one further on does not.
constexpr std::size_t kBinaryProbeBytes = 8192;
constexpr std::size_t kExcerptLead = 100;
constexpr std::string_view kEllipsis = "\u2026";

// Works on the text of the paths without reading the disk, which is enough because the root is
// canonical and the walk starts from a canonical path under it.
std::string relative_text(const fs::path& path, const fs::path& root) {
  std::string text = path.lexically_relative(root).generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Agent turns keep their model inputs as messages/model-input-*.json; they are not workspace
// files anyone searches for.
bool is_model_input_record(const fs::path& relative) {
  // The direct parent has to be messages: a/messages/model-input-1.json is a record, while
  // a/model-input-1.json and a/messages/model-input-1.txt are ordinary files.
  const std::string name = relative.filename().string();
  return relative.parent_path().filename() == "messages" && name.starts_with("model-input-") &&
         name.ends_with(".json");
}

// The ignore-aware listing: ripgrep's walk with its standard filters, .gitignore rules outside
// repositories too, entries sorted by name, links not followed.
Result<std::vector<fs::path>> walk_files(const fs::path& root, const fs::path& search,
                                         const std::optional<std::string>& glob) {
  platform::SpawnRequest request;
  request.program = "rg";
  // With NUL between the entries, a file name containing a line break still arrives as one path.
  request.args = {"--files", "--no-config", "--no-require-git", "--sort", "path", "--null"};
  if (glob) {
    request.args.push_back("--glob");
    request.args.push_back(*glob);
  }
  // These follow the caller's glob because ripgrep lets the last matching glob win, so a caller's
  // glob cannot bring the two folders back.
  for (std::string_view excluded : {"!node_modules", "!.git"}) {
    request.args.push_back("--glob");
    request.args.emplace_back(excluded);
  }
  request.args.push_back("--");
  request.args.push_back(search.string());
  request.cwd = root;
  request.env["RIPGREP_CONFIG_PATH"] = std::nullopt;
  auto run = platform::run_captured(request, std::nullopt);
  if (!run) return fail("workspace_search_walk_failed: " + run.error().message);
  // Exit 1 is "nothing found"; 2 is an error, which for a glob comes before any output.
  if (run->status.code == 2 && run->out.empty() && run->err.find("glob") != std::string::npos) {
    std::string_view message = trim(run->err);
    if (message.starts_with("rg: ")) message.remove_prefix(4);
    return fail("workspace_search_glob_invalid: " + std::string(message));
  }
  std::vector<fs::path> files;
  std::string_view out = run->out;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\0', start);
    // Accepts a last entry without a closing NUL; the length check below drops empty entries.
    if (end == std::string_view::npos) end = out.size();
    if (end > start) {
      fs::path p(std::string(out.substr(start, end - start)));
      files.push_back(p.is_absolute() ? p : root / p);
    }
    start = end + 1;
  }
  return files;
}

// Holds references to the caller's expression and output, so both must outlive it. Hits and
// counters go straight into that output.
struct ContentSearch {
  const RE2& re;
  std::uint32_t limit;
  LeanWorkspaceSearchOutput& out;
};

// False when the hit limit stopped the whole search.
bool search_file(ContentSearch& search, const fs::path& file, const std::string& relative,
                 std::uintmax_t size) {
  if (size > kMaxContentFileBytes) {
    ++search.out.skipped_large;
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened is passed over, and the search goes on with the next one.
  if (!in) return true;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The size was taken before the read, so a file that has shrunk since then is cut to the bytes
  // really read.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (std::string_view(bytes).substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) {
    return true;
  }
  std::uint64_t line_number = 0;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    ++line_number;
    // Converted before matching, so the match offset and the excerpt refer to the same text even
    // if the line held invalid UTF-8.
    const std::string line = utf8_lossy(std::string_view(bytes).substr(start, end - start));
    start = end + 1;
    re2::StringPiece match;
    if (!search.re.Match(line, 0, line.size(), RE2::UNANCHORED, &match, 1)) continue;
    // Tested only once another line has matched, so exactly as many matches as the limit is not a
    // truncated result. A line yields one hit, however often it matches.
    if (search.out.hits.size() >= search.limit) {
      search.out.truncated = true;
      return false;
    }
    const std::size_t match_start = static_cast<std::size_t>(match.data() - line.data());
    std::string_view shown = line;
    while (shown.ends_with('\r')) shown.remove_suffix(1);
    // The offset is capped because a match may lie in the carriage returns just removed: in "abc"
    // followed by two of them, a match at 4 becomes 3.
    search.out.hits.push_back(
        {relative, line_number, hit_excerpt(shown, std::min(match_start, shown.size()))});
  }
  return true;
}

}  // namespace

// The offset comes in bytes but the cut is counted in characters, with up to 100 kept before the
// match. In a line of 500 with the match at 400, 300 are skipped and the last 200 shown.
std::string hit_excerpt(std::string_view line, std::size_t match_start) {
  if (char_count(line) <= kMaxHitChars) return std::string(line);
  const std::size_t m = char_count(line.substr(0, match_start));
  const std::size_t skip = m > kExcerptLead ? m - kExcerptLead : 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < skip && at < line.size(); ++i) (void)next_utf8_scalar(line, at);
  std::string out;
  // The leading mark appears only if something was skipped: a match at character 100 skips none,
  // one at 101 skips one.
  if (m > kExcerptLead) out += kEllipsis;
  out += truncate_chars(line.substr(at), kMaxHitChars);
  out += kEllipsis;
  return out;
}

Result<LeanWorkspaceSearchOutput> lean_workspace_search(const LeanWorkspaceSearchInput& input) {
  std::error_code ec;
  const fs::path root = fs::canonical(input.workspace_root, ec);
  if (ec || input.workspace_root.empty()) return fail("workspace_search_root_invalid");
  fs::path search = root;
  const std::string wanted(trim(input.path.value_or("")));
  if (!wanted.empty() && wanted != ".") {
    fs::path joined(wanted);
    if (!joined.is_absolute()) joined = root / joined;
    search = fs::canonical(joined, ec);
    if (ec) return fail("workspace_search_path_missing");
  }
  // Both paths are canonical by now, so links and ".." parts are already resolved and cannot hide
  // a place outside the root.
  if (!path_is_under(root, search)) return fail("workspace_search_path_outside_workspace");

  const bool content = input.pattern && !input.pattern->empty();
  std::optional<RE2> re;
  if (content) {
    RE2::Options options;
    options.set_max_mem(kMaxProgramBytes);
    options.set_case_sensitive(!input.ignore_case.value_or(false));
    options.set_log_errors(false);
    re.emplace(*input.pattern, options);
    if (!re->ok()) return fail("workspace_search_pattern_invalid: " + re->error());
  }
  std::uint32_t limit = input.limit.value_or(content ? 200 : 1000);
  // A limit of 0 becomes 1 and 10000 becomes 5000; the defaults above are within the range.
  limit = std::clamp<std::uint32_t>(limit, 1, 5000);

  std::optional<std::string> glob;
  if (input.glob && !trim(*input.glob).empty()) glob = std::string(trim(*input.glob));
  NUVRA_TRY_LET(std::vector<fs::path> files, walk_files(root, search, glob));

  LeanWorkspaceSearchOutput out;
  std::optional<ContentSearch> matcher;
  if (content) matcher.emplace(ContentSearch{*re, limit, out});
  for (const fs::path& file : files) {
    // Looks at the entry itself and not at a link's target, so links are dropped here, as are
    // files that vanished after the listing.
    const fs::file_status status = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(status)) continue;
    if (out.files_scanned >= kMaxFilesExamined) {
      out.truncated = true;
      break;
    }
    const std::string relative = relative_text(file, root);
    if (is_model_input_record(relative)) continue;
    // Counted before the size and binary checks, so files skipped by those are still included;
    // links and model input records are not.
    ++out.files_scanned;
    if (!content) {
      if (out.files.size() >= limit) {
        out.truncated = true;
        break;
      }
      out.files.push_back(relative);
      continue;
    }
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) continue;
    if (!search_file(*matcher, file, relative, size)) break;
  }
  return out;
}

Status register_lean_workspace_search_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "lean_workspace_search", "lean_workspace_search",
      [](LeanWorkspaceSearchInput input) { return lean_workspace_search(input); },
      invoke::json_arg<LeanWorkspaceSearchInput>("input"));
}

invoke::CommandFamily lean_workspace_search_command_family() {
  return invoke::CommandFamily{.name = "lean_workspace_search",
                               .register_commands = register_lean_workspace_search_commands};
}

}  // namespace nuvra::commands::lean_workspace_search
