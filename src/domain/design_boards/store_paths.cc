// Shared path and JSON helpers of the design board stores.
#include "domain/design_boards/store_paths.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "platform/file_handle.h"
#include "utils/aead.h"

namespace nuvra::domain::design_boards {

// These helpers keep no state between calls; they report failure through their results and leave
// the reaction to the caller. Publishing is the one with a strict order: create, write, flush,
// close, then move, with the temporary removed on each failure after its creation.
bool path_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // The end test must come first, as an end iterator may not be dereferenced. "/a/bc" is not
    // inside "/a/b", since the component "bc" differs from "b".
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<std::string> random_name_suffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = secure_random_bytes(6);
  if (!bytes) return fail("no random source for a temporary name");
  std::string out;
  // The remainder picks one of 62 characters, so byte 63 gives 'b'.
  for (unsigned char c : *bytes) out += kAlphabet[c % kAlphabet.size()];
  return out;
}

Result<bool> publish_new_file(const std::filesystem::path& temporary,
                              const std::filesystem::path& target, std::string_view bytes) {
  // O_EXCL refuses an existing name, so a failure here leaves the other file alone and removes
  // nothing.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::strerror(errno));
  std::error_code ignored;
  {
    platform::FileHandle file(fd);
    if (auto w = file.write_all(bytes); !w) {
      std::filesystem::remove(temporary, ignored);
      return fail(w.error().display());
    }
    // The flush precedes the move so that the final name does not appear before its contents are
    // on disk.
    if (::fsync(fd) != 0) {
      // Saved first, because the removal may change errno.
      const int err = errno;
      std::filesystem::remove(temporary, ignored);
      return fail(std::strerror(err));
    }
  }
  if (auto moved = platform::rename_write_through(temporary, target); !moved) {
    std::filesystem::remove(temporary, ignored);
    struct stat st {};
    // lstat does not follow links, so even a dangling symlink counts as a taken name.
    if (::lstat(target.c_str(), &st) == 0) return false;
    return fail(moved.error().display());
  }
  return true;
}

std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  // The highest byte goes in first: 01 02 00 00 reads as 513. The caller must make sure that four
  // bytes exist from `at`.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::optional<std::uint64_t> json_unsigned(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  // Boost.JSON parses numbers that fit into int64 as signed, so an ordinary 5 arrives here; 5.0 is
  // a double and gives none.
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

const boost::json::value* json_member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

}  // namespace nuvra::domain::design_boards
