// Configuration file writes and environment file values.
#include "commands/config/config_files.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "storage/atomic_file.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;

namespace {

// Writes whole files after creating their folders, and edits single assignments in shell-style
// environment files. The environment functions share one path: read the file whole, split it into
// views, change or drop lines, join them and replace the file through the secret-file writer. The
// views point into the text that was read, so that text has to outlive the list of lines. Reading
// turns every problem into "no value", while setting reports it.
Status create_parents(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name such as "env" has an empty parent path, and there is no folder to create.
  if (parent.empty()) return ok();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  return ok();
}

// Lines split at line feeds, a carriage return before the feed dropped, no empty last line
// after a final feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // "a\r\nb\n" gives "a" and "b": after the second feed `start` equals the size and the loop ends.
  // Empty lines in the middle are kept, and empty text gives no lines at all.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Takes off every leading and trailing `quote`, not one matched pair; quotes inside the text stay,
// so it's keeps its apostrophe.
std::string_view strip_both_ends(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The feed goes between lines and not after the last one, so a rewritten file ends without a
    // line feed.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_env_name(std::string_view key) {
  // A digit is allowed anywhere but first: "A1" passes, while "1A", "MY-KEY" and an empty key do
  // not.
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

}  // namespace

Status write_file_replacing_atomically(const fs::path& path, std::string_view bytes) {
  NUVRA_TRY(create_parents(path));
  return storage::write_file_atomic(path, bytes);
}

Status write_file_creating_parents(const fs::path& path, std::string_view bytes) {
  NUVRA_TRY(create_parents(path));
  // Opening truncates the old content at once, so a write that fails later leaves the file empty
  // or partial.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::error_code(errno, std::generic_category()).message());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a full disk may show up only now; the stream is tested
  // after it for that reason.
  out.close();
  if (!out) return fail(std::error_code(errno, std::generic_category()).message());
  return ok();
}

std::optional<std::string> read_env_file_value(const fs::path& path, std::string_view key) {
  Result<std::optional<std::string>> read = storage::read_file_if_exists(path);
  if (!read || !*read || !is_valid_utf8(**read)) return std::nullopt;
  // The "=" is part of the prefix, which keeps key "A" from matching "export AB=1".
  const std::string prefix = "export " + std::string(key) + "=";
  for (std::string_view line : split_lines(**read)) {
    std::string_view trimmed = trim(line);
    if (!trimmed.starts_with(prefix)) continue;
    std::string_view rest = trimmed.substr(prefix.size());
    // Double quotes go first, then single ones, so both "c" and 'c' read as c.
    return std::string(strip_both_ends(strip_both_ends(rest, '"'), '\''));
  }
  return std::nullopt;
}

Status set_env_file_value(const fs::path& path, std::string_view key, std::string_view value) {
  if (!is_env_name(key)) return fail("环境变量名无效: {}", key);
  if (value.find_first_of("\r\n\"") != std::string_view::npos) {
    return fail("环境变量值不能包含换行或双引号: {}", key);
  }
  NUVRA_TRY_LET(std::optional<std::string> existing, storage::read_file_if_exists(path));
  std::string text = existing.value_or("");
  if (!is_valid_utf8(text)) return fail("环境变量文件不是 UTF-8 文本: {}", path.string());
  const std::string prefix = "export " + std::string(key) + "=";
  // `lines` will hold a view of this string, so it must live until join_lines has run.
  const std::string new_line = prefix + "\"" + std::string(value) + "\"";
  std::vector<std::string_view> lines = split_lines(text);
  bool replaced = false;
  for (std::string_view& line : lines) {
    // Matched from the very start of the line, without trimming. Later assignments of the same key
    // stay as they are, because the search stops at the first match.
    if (line.starts_with(prefix)) {
      line = new_line;
      replaced = true;
      break;
    }
  }
  if (!replaced) lines.push_back(new_line);
  // The file carries API keys: 0600 from its first byte.
  return storage::write_secret_file_atomic(path, join_lines(lines));
}

Status remove_env_file_entry(const fs::path& path, std::string_view key) {
  NUVRA_TRY_LET(std::optional<std::string> existing, storage::read_file_if_exists(path));
  const std::string text = existing.value_or("");
  std::vector<std::string_view> kept;
  for (std::string_view line : split_lines(text)) {
    std::string_view assignment = trim(line);
    // For key K, "export K = 1" is cut to "K = 1"; what follows the key begins with "=" once
    // trimmed, so the line goes. "K2=1" leaves "2=1" and is kept.
    if (assignment.starts_with("export ")) assignment = trim_start(assignment.substr(7));
    const bool assigns =
        assignment.starts_with(key) && trim_start(assignment.substr(key.size())).starts_with('=');
    // The untrimmed line is kept, so the indentation of the remaining lines survives.
    if (!assigns) kept.push_back(line);
  }
  return storage::write_secret_file_atomic(path, join_lines(kept));
}

}  // namespace nuvra::commands::config
