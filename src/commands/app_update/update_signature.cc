/*
 * Decides whether a package was signed with the configured key, and reads stored packages into
 * memory for that check. Key and signature texts are unwrapped from base64, split into minisign
 * lines and cut into fixed-size fields. The key ids are compared first, then Ed25519 runs twice:
 * over the package or its digest, and over the signature joined with its trusted comment. No state
 * is kept between calls, and the OpenSSL objects sit in owning pointers, so every early return
 * frees them.
 */
#include "commands/app_update/update_signature.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::app_update {
namespace {

// The tests compare the encoding, other-key and failed-verification texts word for word.
constexpr std::string_view kBadEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view kOtherKey =
    "The signature was created with a different key than the one provided";
constexpr std::string_view kVerifyFailed = "The signature verification failed";

// The strings hold raw decoded bytes, not text. Their lengths are ensured by decoded_line during
// parsing, not by the struct.
struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};
struct Signature {
  std::string algorithm;  // "Ed" or "ED"
  std::string key_id;
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// The lines of a minisign file, a last line feed optional; carriage returns dropped.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b":
  // once the last line feed is removed nothing remains, so no empty line is added.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

// Demanding the exact length here is what lets the parsers cut fields at fixed offsets without
// further checks.
Result<std::string> decoded_line(std::string_view line, std::size_t length) {
  auto bytes = base64_decode(trim(line));
  if (!bytes || bytes->size() != length) return fail("{}", kBadEncoding);
  return *bytes;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  const auto lines = file_lines(text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return fail("{}", kBadEncoding);
  }
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
  NUVRA_TRY_LET(std::string bytes, decoded_line(lines[1], 42));
  if (bytes.substr(0, 2) != "Ed") return fail("{}", kUnexpectedAlgorithm);
  return PublicKey{bytes.substr(2, 8), bytes.substr(10, 32)};
}

// Expects four lines in order: untrusted comment, signature, trusted comment, global signature.
// Further lines are ignored.
Result<Signature> parse_signature(std::string_view text) {
  const auto lines = file_lines(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return fail("{}", kBadEncoding);
  }
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  NUVRA_TRY_LET(std::string bytes, decoded_line(lines[1], 74));
  NUVRA_TRY_LET(std::string global, decoded_line(lines[3], 64));
  Signature sig;
  sig.algorithm = bytes.substr(0, 2);
  if (sig.algorithm != "Ed" && sig.algorithm != "ED") return fail("{}", kUnsupportedAlgorithm);
  sig.key_id = bytes.substr(2, 8);
  sig.signature = bytes.substr(10, 64);
  // Only the text after the prefix is covered by the global signature, so the prefix with its
  // space is cut off and the rest is not trimmed.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  sig.global_signature = std::move(global);
  return sig;
}

// Ed25519 does its own hashing, so no digest is named and the message goes in as one piece. Only a
// result of 1 counts; a mismatch (0) and an OpenSSL error (negative) both become false.
bool ed25519_verify(const std::string& key, std::string_view message,
                    const std::string& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Gives no value if any OpenSSL step fails, which the caller treats as a failed verification.
std::optional<std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[64];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 || length != 64) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace

std::string updater_public_key() {
  const char* value = std::getenv("NUVRA_UPDATER_PUBKEY");
  return value == nullptr ? std::string() : std::string(value);
}

Result<std::string> decode_base64_text(std::string_view text) {
  NUVRA_TRY_LET(std::string bytes, base64_decode(text));
  if (!is_valid_utf8(bytes)) return fail("invalid utf-8 in decoded base64 text");
  return bytes;
}

Status verify_update_signature(std::string_view package, std::string_view signature_text,
                               std::string_view public_key_text) {
  NUVRA_TRY_LET(std::string key_file, decode_base64_text(public_key_text));
  NUVRA_TRY_LET(PublicKey key, parse_public_key(key_file));
  NUVRA_TRY_LET(std::string signature_file, decode_base64_text(signature_text));
  NUVRA_TRY_LET(Signature sig, parse_signature(signature_file));
  // The id only allows a clearer message for a wrong key. A matching id proves nothing; the
  // Ed25519 check below decides.
  if (sig.key_id != key.key_id) return fail("{}", kOtherKey);
  bool good = false;
  // "ED" signs the 64-byte digest, "Ed" the package bytes themselves. parse_signature lets no
  // other value through, so the else branch is always "Ed".
  if (sig.algorithm == "ED") {
    const auto digest = blake2b512(package);
    good = digest && ed25519_verify(key.key, *digest, sig.signature);
  } else {
    good = ed25519_verify(key.key, package, sig.signature);
  }
  if (!good) return fail("{}", kVerifyFailed);
  // The global signature binds the trusted comment to the signature.
  if (!ed25519_verify(key.key, sig.signature + sig.trusted_comment, sig.global_signature)) {
    return fail("{}", kVerifyFailed);
  }
  return {};
}

std::expected<std::string, PackageReadFailure> read_update_package(int fd, std::uint64_t size) {
  // Set up before the first check, so even a refused size closes the descriptor.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  if (size == 0 || size > kMaxUpdatePackageBytes) {
    return std::unexpected(PackageReadFailure{true, "Invalid update package size"});
  }
  std::string bytes;
  // The size may reach 2 GiB, so running out of memory is an expected outcome. It says nothing
  // about the file, hence a keeping failure.
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageReadFailure{
        false, "Insufficient memory to verify the update. Retry when more memory is available."});
  }
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, bytes.data() + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PackageReadFailure{false, std::strerror(errno)});
    }
    // The file ended before `size` bytes were read, so it is shorter than recorded and is marked
    // for discarding.
    if (got == 0) {
      return std::unexpected(PackageReadFailure{true, "failed to fill whole buffer"});
    }
    done += static_cast<std::uint64_t>(got);
  }
  // One more read must find the end of the file. With size 4 and a file "12345", the loop takes
  // "1234" and this read gets "5", so the size has changed.
  char extra = 0;
  while (true) {
    const ssize_t got = ::read(fd, &extra, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(PackageReadFailure{false, std::strerror(errno)});
    if (got > 0) return std::unexpected(PackageReadFailure{true, "Update package size changed"});
    return bytes;
  }
}

}  // namespace nuvra::commands::app_update
