// The signature check of an update package: minisign signatures (Ed25519 over the bytes, or
// over their BLAKE2b-512 digest) wrapped in base64 text as release manifests publish them, and
// the update public key they are checked against.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::app_update {

inline constexpr std::uint64_t kMaxUpdatePackageBytes = 2147483648ULL;

// The configured public key (base64 of a minisign public-key file), NUVRA_UPDATER_PUBKEY read
// at each call; empty when unset, which makes every package fail its check.
std::string updater_public_key();

// Strict padded base64 whose bytes must be UTF-8.
Result<std::string> decode_base64_text(std::string_view text);

// Success only when `signature_text` is a minisign signature made with `public_key_text`'s key
// over `package`, its global signature (over the trusted comment) included. CPU-bound.
Status verify_update_signature(std::string_view package, std::string_view signature_text,
                               std::string_view public_key_text);

// Reading a stored package back for its check: a discarding failure means the bytes are
// unusable and the file goes; a keeping one that it may be sound and stays.
struct PackageReadFailure {
  bool discard = false;
  std::string text;
};
// Exactly `size` bytes from `fd`'s current position; closes `fd` in every case.
std::expected<std::string, PackageReadFailure> read_update_package(int fd, std::uint64_t size);

}  // namespace nuvra::commands::app_update
