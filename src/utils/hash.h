// Hashing and byte encodings: SHA-256 (raw and hex), SipHash, lower-case hex, standard base64.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Bytes are passed as a string_view or a span of octets.
Sha256Digest sha256_digest(std::string_view bytes);
Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);

// The 64-character lower-case hexadecimal SHA-256.
std::string sha256_hex_of_bytes(std::string_view bytes);
std::string sha256_hex_of_bytes(std::span<const std::uint8_t> bytes);
inline std::string sha256_hex_bytes(std::string_view bytes) { return sha256_hex_of_bytes(bytes); }
inline std::string sha256_hex_bytes(std::span<const std::uint8_t> bytes) {
  return sha256_hex_of_bytes(bytes);
}

// The hex SHA-256 of a file's content, read in 65,536-byte steps. Error: the system's text.
Result<std::string> sha256_hex_of_file(const std::string& path);
// The same for an open descriptor, from its position to the end; the descriptor stays open.
Result<std::string> sha256_hex_of_fd(int fd);

// SHA-256 fed piece by piece, for content that is never held whole (downloads).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(std::string_view bytes);
  // The lower-case hex digest; the hasher is spent after it.
  std::string hex_final();

 private:
  void* ctx_;
};

// SipHash with `c` compression and `d` finalisation rounds under a 128-bit key, fed piece by
// piece: a fast keyed hash for fingerprints compared within one process.
class SipHasher {
 public:
  SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1);
  void update(std::string_view bytes);
  // The value as 8 little-endian bytes.
  void update_u64(std::uint64_t value);
  // The hash of everything fed so far; the hasher can go on being fed.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);
  int c_rounds_;
  int d_rounds_;
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;
  std::size_t tail_bytes_ = 0;
  std::uint64_t length_ = 0;
};

// SipHash-1-3, by default under the zero key.
inline SipHasher sip_hasher_1_3(std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return SipHasher(1, 3, k0, k1);
}

// SipHash-1-3 of one text under the key (k0, k1).
inline std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  SipHasher h = sip_hasher_1_3(k0, k1);
  h.update(bytes);
  return h.finish();
}

// "sha256:" followed by exactly 64 lower-case hexadecimal digits (71 characters).
bool is_sha256_digest_text(std::string_view text);

// Equal length and bytes; every byte of the shorter text is looked at whatever the outcome, so
// the time taken says nothing of where two secrets differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: the padded standard form only (no white space, no URL alphabet, no stray bits).
Result<std::string> base64_decode(std::string_view text);
// Strict URL-safe alphabet without "=" fill: none for any other character, a lone trailing
// character or spare bits that are not zero, so every value has one text.
std::optional<std::string> base64url_decode_unpadded(std::string_view text);
std::string base64url_encode_unpadded(std::string_view bytes);

// The RFC 4648 base32 alphabet (A-Z, 2-7) without "=" fill.
std::string base32_encode_unpadded(std::string_view bytes);

}  // namespace nuvra
