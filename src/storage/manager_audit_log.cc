// Appending, rotating and tailing the manager audit log.
#include "storage/manager_audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>

#include "storage/data_root_guard.h"
#include "storage_plane/roots.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::storage {

namespace {

namespace fs = std::filesystem;

// Appends stamped lines to the audit log, moves a full file aside and reads the newest lines back
// from the end. An append builds its line and checks the data root, then holds one process-wide
// mutex while it opens, perhaps rotates, writes and closes; no descriptor is kept between calls.
// Reading takes no lock and collects chunks backwards until it has seen enough line breaks, and
// the log reader tops up from the rotated file. The mutex is allocated once and not destroyed, so
// appends may still run while other statics are torn down.
std::mutex& append_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::string local_time_text(Timestamp t) {
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char buffer[32];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

// Writes the whole line; one write() call unless the system takes only part of it.
void write_line(int fd, std::string_view line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // After a partial write the loop goes on with the remaining bytes. An error other than EINTR
    // drops the rest of the line.
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

fs::path manager_audit_log_path() {
  return storage_plane::observability_dir() / "logs" / "manager-audit.log";
}

fs::path rotated_log_path(const fs::path& log_path) {
  fs::path rotated = log_path;
  // Plain += adds to the file name itself, whereas /= would make ".1" a child of the log path.
  rotated += ".1";
  return rotated;
}

void append_manager_audit_line(std::string_view category, std::string_view message) {
  std::string line = "[" + local_time_text(now()) + "] [";
  line.append(category);
  line += "] ";
  line.append(message);
  line += '\n';

  const fs::path path = manager_audit_log_path();
  if (!check_data_root(path)) return;
  std::lock_guard lock(append_mutex());
  // O_APPEND puts each write at the end as one step, so lines of several processes never
  // interleave inside a line.
  auto open_log = [&] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  };
  int fd = open_log();
  // Only a missing path is retried; other open errors, such as a file standing where a folder
  // should be, end the append silently.
  if (fd < 0 && errno == ENOENT) {
    // The folder is made only when it is missing: a line is appended on every sync.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fd = open_log();
  }
  if (fd < 0) return;
  struct stat info {};
  // The size is tested before the new line is added: a file of 10485759 bytes still takes it, one
  // of 10485760 is moved first. If fstat fails, the line goes into the current file.
  if (::fstat(fd, &info) == 0 &&
      static_cast<std::uint64_t>(info.st_size) >= kManagerAuditRotateBytes) {
    ::close(fd);
    (void)::rename(path.c_str(), rotated_log_path(path).c_str());
    // The rename replaces an earlier ".1", so one older file is kept. The old descriptor would
    // still follow the renamed file, hence the reopening. If the rename failed, this opens the
    // full file again and the line is still kept.
    fd = open_log();
    if (fd < 0) return;
  }
  write_line(fd, line);
  ::close(fd);
}

std::vector<std::string> tail_text_file_lines(const fs::path& path, std::size_t count) {
  if (count == 0) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return {};
  }
  std::uint64_t position = static_cast<std::uint64_t>(info.st_size);
  std::deque<std::string> chunks;
  std::size_t line_breaks = 0;
  // More than count breaks are needed, because the break before the oldest wanted line proves that
  // line is complete. A file of 150000 bytes is read from 84464, then 18928, then 0.
  while (position > 0 && line_breaks <= count) {
    std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(position, static_cast<std::uint64_t>(kTailChunkBytes)));
    position -= size;
    std::string chunk(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(fd, chunk.data() + got, size - got, static_cast<off_t>(position + got));
      if (n < 0 && errno == EINTR) continue;
      // A zero means the file became shorter than its size at fstat; the tail is then given up as
      // a whole.
      if (n <= 0) {
        ::close(fd);
        return {};
      }
      got += static_cast<std::size_t>(n);
    }
    line_breaks += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    chunks.push_front(std::move(chunk));
  }
  ::close(fd);

  std::string bytes;
  for (const std::string& chunk : chunks) bytes += chunk;
  // Decoding waits until the chunks are joined, so a character split between two of them is not
  // replaced.
  const std::string text = utf8_lossy(bytes);

  // These views point into text; the lines are copied only when they enter newest.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(std::string_view(text).substr(start));
      break;
    }
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  // The first line began before the bytes that were read.
  if (position > 0 && !lines.empty()) lines.erase(lines.begin());

  std::vector<std::string> newest;
  for (auto it = lines.rbegin(); it != lines.rend() && newest.size() < count; ++it) {
    std::string_view line = *it;
    if (is_blank(line)) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    newest.emplace_back(line);
  }
  return newest;
}

std::vector<std::string> read_recent_manager_audit_lines(std::size_t count) {
  if (count == 0) return {};
  const fs::path path = manager_audit_log_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::vector<std::string> lines = tail_text_file_lines(path, count);
  if (lines.size() < count) {
    // If 4 lines are wanted and the current file gives 2, the rotated file is asked for 2. They go
    // at the end because they are older.
    std::vector<std::string> older =
        tail_text_file_lines(rotated_log_path(path), count - lines.size());
    lines.insert(lines.end(), std::make_move_iterator(older.begin()),
                 std::make_move_iterator(older.end()));
  }
  return lines;
}

}  // namespace nuvra::storage
