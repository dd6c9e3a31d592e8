// UUID v4 generation over OpenSSL's random source, with getrandom as the fallback.
#include "utils/ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/rand.h>

namespace nuvra {
namespace {

void fill_from_system(std::uint8_t* data, std::size_t size) {
  if (RAND_bytes(data, static_cast<int>(size)) == 1) return;
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = getrandom(data + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Without any cryptographic source an id could repeat; stopping is the safe choice.
      std::abort();
    }
  }
}

// Random bytes are drawn a block at a time: one OpenSSL call per id cost more than the rest of
// a row insert. Each thread keeps its own block; a forked child drops the block it inherited,
// or parent and child would hand out the same ids.
struct RandomBlock {
  std::array<std::uint8_t, 512> bytes{};
  std::size_t used = 512;
};

thread_local RandomBlock t_block;

void drop_inherited_block() { t_block.used = t_block.bytes.size(); }

void fill_random(std::array<std::uint8_t, 16>& out) {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, drop_inherited_block);
    return true;
  }();
  (void)registered;
  RandomBlock& block = t_block;
  if (block.bytes.size() - block.used < out.size()) {
    fill_from_system(block.bytes.data(), block.bytes.size());
    block.used = 0;
  }
  std::memcpy(out.data(), block.bytes.data() + block.used, out.size());
  // Handed-out bytes do not stay behind in memory.
  std::memset(block.bytes.data() + block.used, 0, out.size());
  block.used += out.size();
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string new_uuid_v4_hex() {
  std::string out = new_uuid_v4();
  std::erase(out, '-');
  return out;
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace nuvra
