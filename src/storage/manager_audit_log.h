// The manager audit log, <data dir>/observability/logs/manager-audit.log: whole-line appends
// from any thread or process, rotation to ".1", and reading the newest lines back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::storage {

// A file of this size or more is rotated before the next append.
inline constexpr std::uint64_t kManagerAuditRotateBytes = 10485760;
// Tail reads go backwards in chunks of this size.
inline constexpr std::size_t kTailChunkBytes = 65536;

// <data dir>/observability/logs/manager-audit.log; nothing is created or checked.
std::filesystem::path manager_audit_log_path();
// The path followed by ".1".
std::filesystem::path rotated_log_path(const std::filesystem::path& log_path);

// Appends "[<local time %Y-%m-%d %H:%M:%S>] [<category>] <message>\n" in one write, creating
// the folder and file when missing and rotating a full file first. Never fails its caller:
// every failure is ignored.
void append_manager_audit_line(std::string_view category, std::string_view message);

// At most `count` lines of the file, newest first: blank lines are skipped and a trailing
// carriage return removed; invalid UTF-8 is replaced. Any failure gives the empty list.
std::vector<std::string> tail_text_file_lines(const std::filesystem::path& path, std::size_t count);

// Up to `count` of the newest lines of the log, topped up from the rotated file when the
// current one holds fewer.
std::vector<std::string> read_recent_manager_audit_lines(std::size_t count);
inline std::vector<std::string> read_recent_audit_lines(std::size_t count) {
  return read_recent_manager_audit_lines(count);
}

}  // namespace nuvra::storage
