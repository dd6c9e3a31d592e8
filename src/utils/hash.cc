// SHA-256 through OpenSSL EVP, hex and base64 encodings.
#include "utils/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include <openssl/evp.h>

namespace nuvra {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Makes a view without copying, so the octets must outlive whatever uses the result. The span
// overloads go through here to share the string_view code.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Gives 0 to 63, or -1 for anything outside the alphabet. "=" also gives -1, which is why
// base64_decode looks at the character again to choose its error text.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> sha256_hex_of_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{} (os error {})", std::strerror(errno), errno);
  // The result is kept in a local so that the descriptor is closed after a failed read as well as
  // after a good one.
  Result<std::string> digest = sha256_hex_of_fd(fd);
  ::close(fd);
  return digest;
}

Result<std::string> sha256_hex_of_fd(int fd) {
  Sha256Hasher hasher;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt a read before any byte arrives. That is no failure of the file, so
    // the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      return fail("{} (os error {})", std::strerror(error), error);
    }
    if (n == 0) break;
    // A read may return fewer bytes than asked for, so just the first n bytes of the buffer are
    // hashed; the rest is left from an earlier step.
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.hex_final();
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  // A constructor has no Result to return, so a context that cannot be set up ends the process
  // instead of leaving a hasher with a null context.
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256Hasher::hex_final() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &length) != 1) {
    std::abort();
  }
  return hex_encode(std::span<const std::uint8_t>(digest));
}

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  return digest;
}

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  return sha256_digest(as_chars(bytes));
}

std::string sha256_hex_of_bytes(std::string_view bytes) {
  const Sha256Digest digest = sha256_digest(bytes);
  return hex_encode(std::span<const std::uint8_t>(digest));
}

std::string sha256_hex_of_bytes(std::span<const std::uint8_t> bytes) {
  return sha256_hex_of_bytes(as_chars(bytes));
}

// The cast to unsigned char comes first because a plain char may be signed, and a byte such as
// 0xa5 would then give a negative index. 0xa5 splits into 10 and 5 and is written "a5".
std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) { return hex_encode(as_chars(bytes)); }

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make one 24-bit number, cut into four 6-bit indexes from the top. "foo" is
    // 0x666f6f, which gives 25, 38, 61, 47 and so "Zm9v".
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and the bits they lack stay zero. For "f" the number is 0x660000:
    // indexes 25 and 32 give "Zg", and two "=" complete the group.
    const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(as_chars(bytes));
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("invalid base64: length {} is not a multiple of 4", text.size());
  }
  std::size_t padding = 0;
  // The length is a multiple of 4 by now, so text that is not empty has at least 4 characters and
  // size() - 2 is in range. At most two "=" are taken off; a further one stays in the data and is
  // refused by the loop.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) {
      return text[i] == '=' ? fail("invalid base64: misplaced padding at offset {}", i)
                            : fail("invalid base64: unexpected character at offset {}", i);
    }
    // Only the low `bits` bits still matter. At most 6 are waiting before a character and 12 after
    // it, so older bits may fall off the top of the 32-bit value without harm.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits below the last whole byte must be zero, or two texts would decode alike.
  if ((acc & ((1u << bits) - 1)) != 0) {
    return fail("invalid base64: non-zero padding bits at offset {}", data_end - 1);
  }
  return out;
}

// Works like base64_decode, but the length alone tells how the text ends. "Zg" leaves four zero
// bits and decodes to "f"; "Zh" leaves a set bit and gives none. A lone "A" has the value zero, so
// the count of 6 waiting bits is what refuses it. Empty text decodes to an empty string.
std::optional<std::string> base64url_decode_unpadded(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '-') {
      value = 62;
    } else if (c == '_') {
      value = 63;
    } else {
      return std::nullopt;  // padding and every other character
    }
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // A lone trailing character, or leftover bits that are not zero, is not canonical text.
  if (bits >= 6 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

namespace {

// `b` must lie between 1 and 63, since a shift by 0 would make the other shift 64 wide, which C++
// leaves undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round, done in place on four words. Each line uses results of the lines before it,
// so the order cannot change without changing the hashes.
void sip_round(std::uint64_t* v) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

}  // namespace

// The key is mixed with the fixed start values of SipHash. Another constant or another pairing
// with k0 and k1 would give hashes that no longer match the reference vectors.
SipHasher::SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1)
    : c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL} {}

// The block enters v_[3] before the rounds and v_[0] after them; finish() repeats the same pattern
// on its copy.
void SipHasher::compress(std::uint64_t block) {
  v_[3] ^= block;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v_);
  v_[0] ^= block;
}

void SipHasher::update(std::string_view bytes) {
  length_ += bytes.size();
  // The k-th waiting byte goes into bits 8k and up, the same little-endian layout as the
  // whole-word loop below. Between calls fewer than 8 bytes wait in tail_, and its unused bits are
  // zero.
  auto take_byte = [this](unsigned char c) {
    tail_ |= static_cast<std::uint64_t>(c) << (8 * tail_bytes_);
    if (++tail_bytes_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  };
  std::size_t i = 0;
  // Fill a started block byte by byte, then whole little-endian words straight from the text.
  while (tail_bytes_ != 0 && i < bytes.size()) take_byte(static_cast<unsigned char>(bytes[i++]));
  // If a started block could not be filled, the input is used up and this loop does not run. Whole
  // words therefore never overtake waiting bytes.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t block = 0;
    // Going from byte 7 down to byte 0 leaves the first byte lowest, whatever the byte order of
    // the machine.
    for (int b = 7; b >= 0; --b) {
      block = (block << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(b)]);
    }
    compress(block);
  }
  for (; i < bytes.size(); ++i) take_byte(static_cast<unsigned char>(bytes[i]));
}

// Goes through update() so that the 8 bytes count towards length_ and may straddle a block that is
// already started.
void SipHasher::update_u64(std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  update(std::string_view(bytes, 8));
}

std::uint64_t SipHasher::finish() const {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // The last block holds the length modulo 256 in its top byte and up to 7 waiting bytes below, so
  // the two cannot overlap. After 15 bytes, one block has been compressed, 7 bytes wait and the
  // top byte is 0x0f.
  const std::uint64_t block = ((length_ & 0xff) << 56) | tail_;
  v[3] ^= block;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v);
  v[0] ^= block;
  v[2] ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

bool is_sha256_digest_text(std::string_view text) {
  // The 7 characters of the prefix and 64 digits make 71, so the loop below sees exactly 64
  // characters.
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (char c : text.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Differences are only ever OR-ed in, so a length mismatch or an unequal byte cannot be
  // cancelled by a later one.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Takes 6 bits whenever that many wait and fills the last group with zeros on the right. The byte
// 0xff gives 63, then its last two bits shifted to 48: "_w".
std::string base64url_encode_unpadded(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

std::string base32_encode_unpadded(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Rounds 8 bits a byte up to 5 bits a character: one byte gives (8 + 4) / 5 = 2 characters.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // One to four bits may be left and are moved to the top of a 5-bit group. For "f" (0x66) the
  // first group is 12, "M"; the remaining 110 becomes 11000, 24, "Y".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

}  // namespace nuvra
