// The 9P wire's little-endian fields: a writer for message bodies and frames, and the reader of
// a 32-bit field. The share, the guest stand-in's client and their tests write with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvra::sandbox_vm::ninep {

struct Writer {
  std::string data;
  // The low `bytes` bytes of `v`, least significant first.
  Writer& n(std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) data.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return *this;
  }
  // len[2] and the bytes.
  Writer& str(std::string_view s) {
    n(s.size(), 2);
    data.append(s);
    return *this;
  }
  Writer& raw(std::string_view s) {
    data.append(s);
    return *this;
  }
};

inline std::uint64_t read_le(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(p[k]);
  return v;
}
inline std::uint32_t read_le32(const char* p) { return static_cast<std::uint32_t>(read_le(p, 4)); }

}  // namespace nuvra::sandbox_vm::ninep
