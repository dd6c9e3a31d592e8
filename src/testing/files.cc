// Test support for files.
#include "testing/files.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

namespace nuvra::testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) { return read_file_if_present(path).value_or(""); }

std::optional<std::string> read_file_if_present(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string permissions_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  char text[8];
  // The mask drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes
  // "0644". Four digits and the terminator fit in the buffer.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return text;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // An error here is left to the open below, which fails when the folder is not there.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what the stream still buffers, so a late write error shows in the check that
  // follows.
  out.close();
  if (!out) ADD_FAILURE() << "could not write the test file " << path;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  // The iterator leaves out "." and ".." and does not descend into subfolders.
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace nuvra::testing
