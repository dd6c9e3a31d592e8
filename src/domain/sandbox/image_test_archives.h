// Test support: image archives made byte by byte (ustar entries, gzip members), so tests can
// build both the accepted shape and every departure from it.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace nuvra::sandbox::test_archives {

// A fixed time, so that equal entries give equal bytes and digests on each run.
constexpr std::uint64_t kEpoch = 1700000000;

// The defaults make a regular file owned by uid 0; type '5' is a directory, written without data.
struct Entry {
  std::string name;
  std::string data;
  char type = '0';
  unsigned mode = 0644;
  unsigned uid = 0;
  std::uint64_t mtime = kEpoch;
  std::string uname;
};

inline std::string header_of(const Entry& e) {
  std::string h(512, '\0');
  std::memcpy(h.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
  // Writes width - 1 zero-padded digits and leaves the closing NUL to the zero-filled header: mode
  // 0644 in 8 bytes becomes "0000644".
  const auto octal = [&](std::size_t at, std::size_t width, std::uint64_t v) {
    const std::string text = fmt::format("{:0{}o}", v, width - 1);
    std::memcpy(h.data() + at, text.data(), text.size());
  };
  octal(100, 8, e.mode);
  octal(108, 8, e.uid);
  octal(116, 8, 0);
  octal(124, 12, e.type == '5' ? 0 : e.data.size());
  octal(136, 12, e.mtime);
  h[156] = e.type;
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memcpy(h.data() + 265, e.uname.data(), e.uname.size());
  // The ustar checksum counts its own field as eight spaces, so they must be in place before the
  // sum.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  const std::string check = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, check.data(), 6);
  h[154] = '\0';
  return h;
}

inline std::string tar_of(const std::vector<Entry>& entries, std::size_t end_blocks = 2) {
  std::string out;
  for (const auto& e : entries) {
    out += header_of(e);
    if (e.type == '5') continue;
    out += e.data;
    // Pads to a whole block: 3000 bytes get 72 zeros, 512 bytes get none.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(512 * end_blocks, '\0');
  return out;
}

// gzip with an empty header (no name, time 0), or with a name when `named`.
inline std::string gzip_of(const std::string& data, bool named = false) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper in place of its own.
  deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header header{};
  char name[] = "image.tar";
  if (named) {
    header.name = reinterpret_cast<Bytef*>(name);
    deflateSetHeader(&s, &header);
  }
  // The output must hold everything, since deflate is called only once; the extra 64 bytes leave
  // room for the header name.
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace nuvra::sandbox::test_archives
