/*
 * Unpacks a gzip-compressed tar in one pass and accepts it only when it matches the manifest. Data
 * is pulled through two layers: the tar walk asks the decompressor for bytes, which asks the file
 * reader, and each layer counts and hashes what it hands out. Those totals mean something only
 * after both layers have been read to their end, so the unpacking drains them even when the walk
 * has already failed. The walk's own result is reported last, after read errors, a wrong archive
 * digest and a broken stream have been ruled out.
 */
#include "domain/sandbox/image_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::sandbox {

namespace fs = std::filesystem;
using enum SandboxImageErrorKind;
using sandbox_image::SandboxImageFile;

namespace {

std::unexpected<SandboxImageErrorKind> fail_kind(SandboxImageErrorKind kind) {
  return std::unexpected(kind);
}

// The archive file as it is handed out, counted and hashed.
class CompressedSide {
 public:
  // The descriptor is borrowed: this class reads from its current position and does not close it.
  explicit CompressedSide(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(kArchiveReadBuffer)) {}
  // Bytes handed out into `out` (0 at the end), or nothing on a read error.
  std::optional<std::size_t> read(char* out, std::size_t size) {
    // The file is read again only when the buffer is used up, so a call may hand out fewer bytes
    // than asked for. Callers loop until they have enough or get 0.
    if (at_ == end_) {
      for (;;) {
        const ssize_t n = ::read(fd_, buffer_.get(), kArchiveReadBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        at_ = 0;
        end_ = static_cast<std::size_t>(n);
        break;
      }
      if (end_ == 0) return 0;
    }
    const std::size_t n = std::min(size, end_ - at_);
    std::memcpy(out, buffer_.get() + at_, n);
    at_ += n;
    // Only bytes handed out are hashed and counted, not those still buffered. The digest therefore
    // covers the whole file only after a read has returned 0.
    hasher_.update(std::string_view(out, n));
    count_ += n;
    return n;
  }
  std::uint64_t count() const { return count_; }
  std::string digest() { return hasher_.hex_final(); }

 private:
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  Sha256Hasher hasher_;
  std::uint64_t count_ = 0;
};

// One gzip member over the compressed side, its output counted and hashed.
class DecompressedSide {
 public:
  // `head` holds bytes the caller already took from `in`. They become the first input of inflate,
  // so the compressed side counts them just once.
  DecompressedSide(CompressedSide& in, std::string head) : in_(in), pending_(std::move(head)) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so it also checks
    // the CRC and length stored at the end of the member.
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    broken_ = !ready_;
  }
  ~DecompressedSide() {
    if (ready_) inflateEnd(&stream_);
  }
  // zlib's state refers back to the stream object, and next_in points into `input_`, so a copy
  // would point into the original.
  DecompressedSide(const DecompressedSide&) = delete;
  DecompressedSide& operator=(const DecompressedSide&) = delete;

  // Bytes decoded into `out` (0 at the end of the member); nothing on a decoding or read error.
  std::optional<std::size_t> read(char* out, std::size_t size) {
    // An error is sticky: once broken, later reads fail too, which is how a drain after a failed
    // walk still notices it.
    if (broken_) return std::nullopt;
    if (ended_ || size == 0) return 0;
    // zlib counts output space in a uInt, so one call is capped at 1 GiB.
    const auto want = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = want;
    // inflate may consume input, such as the header, without producing output. Looping until
    // something comes out keeps 0 reserved for the end of the member.
    while (stream_.avail_out == want) {
      if (stream_.avail_in == 0) {
        if (!pending_.empty()) {
          input_ = std::move(pending_);
          // A moved-from string has no specified content. Clearing it makes sure the head is not
          // fed in a second time.
          pending_.clear();
        } else {
          input_.resize(kArchiveCopyChunk);
          auto n = in_.read(input_.data(), input_.size());
          if (!n) {
            io_failed_ = true;
            broken_ = true;
            return std::nullopt;
          }
          input_.resize(*n);
          if (*n == 0) {
            // The file ended inside the member.
            broken_ = true;
            return std::nullopt;
          }
        }
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(input_.size());
      }
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Input left over behind the member stays undecoded, but the compressed side has already
        // counted it, so extra bytes still show up in the archive's size and digest.
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR only says that no progress was possible with the present input; the loop then
      // fetches more.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        broken_ = true;
        return std::nullopt;
      }
    }
    const std::size_t produced = want - stream_.avail_out;
    hasher_.update(std::string_view(out, produced));
    count_ += produced;
    return produced;
  }
  // Exactly `size` bytes, or false (decoding error, read error or early end).
  bool read_exact(char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      auto n = read(out + done, size - done);
      if (!n || *n == 0) return false;
      done += *n;
    }
    return true;
  }
  // Reads to the end of the member; false when the stream broke.
  bool drain() {
    // Reading on to the end brings the count and digest up to the full member and lets zlib check
    // the trailer.
    std::vector<char> chunk(kArchiveCopyChunk);
    for (;;) {
      auto n = read(chunk.data(), chunk.size());
      if (!n) return false;
      if (*n == 0) return true;
    }
  }
  bool broken() const { return broken_; }
  bool io_failed() const { return io_failed_; }
  std::uint64_t count() const { return count_; }
  std::string digest() { return hasher_.hex_final(); }

 private:
  CompressedSide& in_;
  std::string pending_;
  std::string input_;
  z_stream stream_{};
  bool ready_ = false;
  bool broken_ = false;
  bool ended_ = false;
  bool io_failed_ = false;
  Sha256Hasher hasher_;
  std::uint64_t count_ = 0;
};

// A tar number: octal digits padded with spaces or NULs, or the base-256 form for large values.
std::optional<std::uint64_t> tar_number(const char* field, std::size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(field);
  // A set high bit marks the base-256 form, with the value in the following bytes, most
  // significant first: trailing bytes 01 00 give 256.
  if (bytes[0] & 0x80) {
    if (bytes[0] != 0x80) return std::nullopt;  // negative or over 64 bits
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < size; ++i) {
      // Another shift by 8 would push set bits out of the top.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | bytes[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < size && field[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  // The field "0000644" followed by a NUL gives 6*64 + 4*8 + 4 = 420, which is mode 0644.
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 61) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < size; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  // A blank field is an error, not zero.
  if (!any) return std::nullopt;
  return v;
}

// A field filled to its last byte has no terminating NUL, so the length is bounded by the field
// size.
std::string tar_text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

bool all_zero(const char* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
}

// "image/kernel" gives "image" and "kernel". The views point into `path`, which must outlive them.
std::vector<std::string_view> parts(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Whole components are compared, so "image" contains "image/kernel" but neither "images/kernel"
// nor itself.
bool lies_below(std::string_view dir, std::string_view path) {
  const auto d = parts(dir);
  const auto p = parts(path);
  return p.size() > d.size() && std::equal(d.begin(), d.end(), p.begin());
}

// The tar walk; the first failure ends it.
ImageStatus walk_tar(const SandboxImageManifest& manifest, DecompressedSide& tar,
                     const fs::path& destination) {
  std::map<std::string, const SandboxImageFile*> expected;
  for (const auto& f : manifest.files) expected.emplace(f.path, &f);
  std::set<std::string> seen;
  std::optional<std::string> previous;
  std::set<std::string> earlier;
  std::vector<char> chunk(kArchiveCopyChunk);
  char header[512];
  for (;;) {
    // An archive that stops without a zero block fails here, because no further header can be
    // read.
    if (!tar.read_exact(header, sizeof header)) return fail_kind(kArchiveLayoutInvalid);
    if (all_zero(header, sizeof header)) {
      // The zero block just read is the first end block. What follows must be all zeros and at
      // least 512 bytes long, so two end blocks leave zeros at exactly 512 and one leaves it at 0.
      std::uint64_t zeros = 0;
      for (;;) {
        auto n = tar.read(chunk.data(), chunk.size());
        if (!n) return fail_kind(kArchiveLayoutInvalid);
        if (*n == 0) break;
        if (!all_zero(chunk.data(), *n)) return fail_kind(kArchiveLayoutInvalid);
        zeros += *n;
      }
      if (zeros < 512) return fail_kind(kArchiveLayoutInvalid);
      if (seen.size() != expected.size()) return fail_kind(kArchiveFileMismatch);
      for (const auto& [path, file] : expected)
        if (!seen.contains(path)) return fail_kind(kArchiveFileMismatch);
      return {};
    }
    const char type = header[156];
    const bool directory = type == '5';
    // Links, devices and extended header records have other type bytes and are refused before
    // their names are looked at.
    if (type != '0' && type != '\0' && !directory) return fail_kind(kArchiveLayoutInvalid);
    std::string path = tar_text(header, 100);
    const bool ustar = std::memcmp(header + 257, "ustar", 5) == 0;
    if (ustar) {
      const std::string prefix = tar_text(header + 345, 155);
      if (!prefix.empty()) path = prefix + "/" + path;
    }
    // The slash is dropped before the order check, so the folder "image/" is compared as "image"
    // and sorts before "image/initrd".
    if (directory && path.ends_with('/')) path.pop_back();
    if (!is_valid_utf8(path) || !sandbox_image::check_image_file_path(path))
      return fail_kind(kArchiveLayoutInvalid);
    // The comparison is strict, so a repeated path is refused just like one out of order.
    if ((previous && !(*previous < path)) || earlier.contains(path))
      return fail_kind(kArchiveLayoutInvalid);
    previous = path;
    earlier.insert(path);
    const auto mode = tar_number(header + 100, 8);
    const auto uid = tar_number(header + 108, 8);
    const auto gid = tar_number(header + 116, 8);
    const auto size = tar_number(header + 124, 12);
    const auto mtime = tar_number(header + 136, 12);
    // An unreadable uid, gid or mtime is an empty optional and compares unequal, so it fails here
    // too. The two text fields are the user and group names, which must be empty.
    if (!mode || !size || uid != 0u || gid != 0u || mtime != manifest.source_date_epoch ||
        !tar_text(header + 265, 32).empty() || !tar_text(header + 297, 32).empty())
      return fail_kind(kArchiveLayoutInvalid);
    if (directory) {
      // A folder entry is only checked, not created; folders come into being when a file below
      // them is written. One that holds no listed file is refused.
      const bool holds = std::ranges::any_of(
          expected, [&](const auto& entry) { return lies_below(path, entry.first); });
      if (*mode != 0755 || *size != 0 || !holds) return fail_kind(kArchiveLayoutInvalid);
      continue;
    }
    const auto listed = expected.find(path);
    // Mode and size are compared before anything is created, so an unlisted file never reaches the
    // disk.
    if (listed == expected.end() || *mode != listed->second->mode || *size != listed->second->size)
      return fail_kind(kArchiveFileMismatch);
    const fs::path target = destination / path;
    if (!target.has_parent_path()) return fail_kind(kArchiveLayoutInvalid);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail_kind(kStoreIo);
    // O_EXCL and O_NOFOLLOW refuse a target that already exists, including a link, rather than
    // writing through it.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(*mode & 0777));
    if (fd < 0) return fail_kind(kStoreIo);
    platform::FileHandle file(fd);
    Sha256Hasher hasher;
    std::uint64_t left = *size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      auto n = tar.read(chunk.data(), want);
      if (!n || *n == 0) return fail_kind(kArchiveFileMismatch);
      const std::string_view piece(chunk.data(), *n);
      hasher.update(piece);
      if (!file.write_all(piece)) return fail_kind(kStoreIo);
      left -= *n;
    }
    // The content is hashed while it is written, so a file with the wrong digest is already on
    // disk when this fails.
    if (hasher.hex_final() != listed->second->sha256) return fail_kind(kArchiveFileMismatch);
    if (!file.flush()) return fail_kind(kStoreIo);
    file.close();
    // File data is padded to whole 512-byte blocks: 5000 bytes leave 392 in the last block and
    // need 120 more, while 1024 bytes need none.
    const std::size_t padding = static_cast<std::size_t>((512 - *size % 512) % 512);
    if (padding > 0 && !tar.read_exact(chunk.data(), padding))
      return fail_kind(kArchiveLayoutInvalid);
    seen.insert(path);
  }
}

}  // namespace

ImageStatus unpack_sandbox_image_archive(const SandboxImageManifest& manifest, int archive_fd,
                                         const fs::path& destination) {
  CompressedSide compressed(archive_fd);
  std::string head(18, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = compressed.read(head.data() + got, head.size() - got);
    if (!n) return fail_kind(kStoreIo);
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  // The length test comes first, so a short file is never indexed past its end. The bytes are the
  // gzip magic, the deflate method, no flags (hence no stored name or comment) and a zero
  // timestamp.
  const bool acceptable = got == 18 && byte(0) == 0x1F && byte(1) == 0x8B && byte(2) == 0x08 &&
                          byte(3) == 0 && byte(4) == 0 && byte(5) == 0 && byte(6) == 0 &&
                          byte(7) == 0;
  std::optional<ImageStatus> outcome;
  bool broken = false;
  std::optional<DecompressedSide> tar;
  if (!acceptable) {
    outcome = fail_kind(kArchiveLayoutInvalid);
    // `tar` stays empty on this path. Marking the stream broken makes the function return before
    // `tar` is dereferenced below.
    broken = true;
  } else {
    tar.emplace(compressed, head);
    std::error_code ec;
    fs::create_directories(destination, ec);
    outcome = ec ? ImageStatus(fail_kind(kStoreIo)) : walk_tar(manifest, *tar, destination);
    // A failed walk stops anywhere in the tar; the rest is decoded so that the totals can be
    // compared.
    if (!tar->drain()) broken = true;
    if (tar->io_failed()) return fail_kind(kStoreIo);
  }
  std::vector<char> rest(kArchiveCopyChunk);
  // Bytes behind the gzip member are read as well, so a single appended byte changes the size and
  // digest.
  for (;;) {
    auto n = compressed.read(rest.data(), rest.size());
    if (!n) return fail_kind(kStoreIo);
    if (*n == 0) break;
  }
  // This comparison precedes the broken-stream result, so a damaged download is reported as a
  // digest mismatch and not as a bad layout.
  if (compressed.count() != manifest.archive.compressed_size ||
      compressed.digest() != manifest.archive.sha256)
    return fail_kind(kArchiveDigestMismatch);
  if (broken) return fail_kind(kArchiveLayoutInvalid);
  if (tar->count() != manifest.archive.uncompressed_size ||
      tar->digest() != manifest.archive.uncompressed_sha256)
    return fail_kind(kArchiveDigestMismatch);
  return *outcome;
}

ImageStatus write_image_manifest_files(const fs::path& destination,
                                       std::string_view manifest_bytes,
                                       std::string_view signature_bytes) {
  for (const auto& [name, bytes] :
       {std::pair{"manifest.json", manifest_bytes}, std::pair{"manifest.sig", signature_bytes}}) {
    auto file = platform::FileHandle::create_new(destination / name);
    // The first failure ends the loop, so manifest.json may exist without manifest.sig.
    if (!file || !file->write_all(bytes) || !file->flush()) return fail_kind(kStoreIo);
  }
  return {};
}

ImageStatus extract_sandbox_image_archive(const VerifiedSandboxImage& image,
                                          const fs::path& archive, const fs::path& destination) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_kind(kStoreIo);
  platform::FileHandle file(fd);
  // The manifest files are written only after the whole archive has been accepted.
  if (auto unpacked = unpack_sandbox_image_archive(image.manifest, fd, destination); !unpacked)
    return unpacked;
  return write_image_manifest_files(destination, image.manifest_bytes, image.signature_bytes);
}

}  // namespace nuvra::sandbox
