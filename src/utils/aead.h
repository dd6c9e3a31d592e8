// AES-256-GCM with a 96-bit nonce and a 128-bit tag (NIST SP 800-38D), and random bytes from
// the operating system's secure source: the sealing under every stored secret.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra {

inline constexpr std::size_t kAes256KeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// The encrypted plaintext followed by the tag; nothing when the key or nonce has the wrong
// length or the cipher fails.
std::optional<std::string> aes256_gcm_seal(std::string_view key, std::string_view nonce,
                                           std::string_view aad, std::string_view plaintext);

// Why an opening gave nothing: the inputs could not be used, or the tag did not verify
// (wrong key, altered bytes, a text shorter than the tag).
enum class AeadOpenFailure { kUnusable, kNotAuthentic };

struct AeadOpened {
  std::optional<std::string> plaintext;
  AeadOpenFailure failure = AeadOpenFailure::kUnusable;
};
AeadOpened aes256_gcm_open(std::string_view key, std::string_view nonce, std::string_view aad,
                           std::string_view sealed);

// `n` bytes from the secure random source; nothing when it fails.
std::optional<std::string> secure_random_bytes(std::size_t n);

}  // namespace nuvra
