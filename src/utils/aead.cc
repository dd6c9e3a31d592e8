// AES-256-GCM and secure random bytes over OpenSSL's EVP interface.
#include "utils/aead.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace nuvra {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A view of the same bytes with no copy, in the pointer type EVP expects; it is valid only as long
// as the string behind `s`.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// EVP takes lengths as int, so this must pass before any size is cast.
bool fits_int(std::string_view s) { return s.size() <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::optional<std::string> aes256_gcm_seal(std::string_view key, std::string_view nonce,
                                           std::string_view aad, std::string_view plaintext) {
  // EVP reads the key and nonce through bare pointers, so wrong lengths must be stopped here.
  // Twelve bytes is GCM's default nonce length, which is why no call sets it. The caller must
  // never reuse a nonce under the same key.
  if (key.size() != kAes256KeyBytes || nonce.size() != kGcmNonceBytes || !fits_int(aad) ||
      !fits_int(plaintext)) {
    return std::nullopt;
  }
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // GCM adds no padding, so the ciphertext is as long as the plaintext: 5 bytes give 5 + 16 = 21.
  std::string out(plaintext.size() + kGcmTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int tail = 0;
  // The order is fixed: key and nonce, then the associated data (null output), then the plaintext,
  // then the final step. The tag can be read only after that.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                          o + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

AeadOpened aes256_gcm_open(std::string_view key, std::string_view nonce, std::string_view aad,
                           std::string_view sealed) {
  AeadOpened result;
  if (key.size() != kAes256KeyBytes || nonce.size() != kGcmNonceBytes || !fits_int(aad) ||
      !fits_int(sealed)) {
    return result;
  }
  // Also keeps the subtraction below from wrapping around.
  if (sealed.size() < kGcmTagBytes) {
    result.failure = AeadOpenFailure::kNotAuthentic;
    return result;
  }
  const std::string_view body = sealed.substr(0, sealed.size() - kGcmTagBytes);
  // A copy, because the control call takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // A failure here keeps the default kUnusable, since the tag has not been judged yet.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, bytes_of(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes),
                          tag.data()) != 1) {
    return result;
  }
  int tail = 0;
  // The final step compares the tag. Until it succeeds, `out` holds unverified text, so a mismatch
  // drops it.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &tail) != 1) {
    result.failure = AeadOpenFailure::kNotAuthentic;
    return result;
  }
  result.plaintext = std::move(out);
  return result;
}

std::optional<std::string> secure_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count, so larger requests are refused.
  if (n > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace nuvra
