// The IK handshake as the Noise framework defines it (symmetric state, cipher state, HKDF
// over HMAC-BLAKE2s), with OpenSSL for X25519, ChaCha20-Poly1305 and BLAKE2s-256.
#include "domain/nuvra_link/noise_ik.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "utils/aead.h"

namespace nuvra::domain::nuvra_link {

namespace {

// Runs both sides of a Noise IK handshake and encrypts the messages that follow. The initiator
// writes message 1, the responder reads it and writes message 2, and the initiator reads that;
// each side then holds a NoiseTransport. Both work on a NoiseHandshake and must mix the same
// values in the same order, because every decryption depends on the hash and chaining key built so
// far. Its step counter enforces the order of calls, and a failed step ends the handshake for
// good.
constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
constexpr std::size_t kHashLen = 32;
constexpr std::size_t kDhLen = 32;
using Digest = std::array<std::uint8_t, kHashLen>;

// Set by tests and used up by the next ephemeral key on the same thread; other threads do not see
// it.
thread_local std::optional<X25519Key> next_ephemeral;

std::string_view as_view(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}
template <std::size_t N>
std::string_view as_view(const std::array<std::uint8_t, N>& a) {
  return as_view(a.data(), N);
}

// Hashes the two views as one joined input, which lets mix_hash chain the old hash and the new
// data without building a string.
Digest blake2s(std::string_view a, std::string_view b = {}) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Digest hmac(const Digest& key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// HKDF of the framework with two outputs.
std::pair<Digest, Digest> hkdf2(const Digest& chaining_key, std::string_view ikm) {
  // The extract step. Both outputs are expanded from `temp`: the first from the single byte 1, the
  // second from the first output followed by the byte 2, 33 bytes in all.
  Digest temp = hmac(chaining_key, ikm);
  const std::uint8_t one = 1;
  const Digest out1 = hmac(temp, as_view(&one, 1));
  std::string second(as_view(out1));
  second.push_back('\x02');
  const Digest out2 = hmac(temp, second);
  OPENSSL_cleanse(temp.data(), temp.size());
  return {out1, out2};
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr private_pkey(const X25519Key& key) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()),
                 &EVP_PKEY_free);
}

// X25519 gives both parties the same secret from opposite halves: our private key with their
// public one, or the reverse.
Result<X25519Key> dh(const X25519Key& private_key, const X25519Key& public_key) {
  PkeyPtr mine = private_pkey(private_key);
  PkeyPtr theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  if (!mine || !theirs) return fail("invalid x25519 key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.get(), nullptr);
  X25519Key out{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which must
  // again be 32.
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret (a small-order peer key), which is what we want.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, theirs.get()) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return fail("x25519 key agreement failed");
  return out;
}

// Four zero bytes, then the counter in little-endian order. For n = 258, which is 0x0102, iv[4] is
// 2 and iv[5] is 1.
std::array<std::uint8_t, 12> chacha_nonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

// Returns the ciphertext with its 16-byte tag behind it, so 5 bytes of text become 21. A key and
// counter must never be used for two messages; NoiseCipher sees to that by counting.
Result<std::string> chacha_seal(const std::array<std::uint8_t, 32>& key, std::uint64_t n,
                                std::string_view ad, std::string_view plaintext) {
  const auto iv = chacha_nonce(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plaintext.size() + kNoiseTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv.data()) == 1;
  // A null output pointer tells OpenSSL that this input is associated data: authenticated, but not
  // part of the output.
  ok =
      ok && EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1;
  ok = ok &&
       EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx, o + total, &len) == 1;
  total += len;
  // The tag exists only after the final call. It goes right behind the ciphertext, in the space
  // reserved above.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kNoiseTagBytes, o + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("encryption failed");
  return out;
}

Result<std::string> chacha_open(const std::array<std::uint8_t, 32>& key, std::uint64_t n,
                                std::string_view ad, std::string_view sealed) {
  // Also protects the subtraction below from wrapping. Exactly 16 bytes are valid and open to an
  // empty text.
  if (sealed.size() < kNoiseTagBytes) return fail("decryption failed");
  const auto iv = chacha_nonce(n);
  const std::size_t body = sealed.size() - kNoiseTagBytes;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(body, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  int len = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv.data()) == 1;
  ok =
      ok && EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1;
  ok = ok && EVP_DecryptUpdate(ctx, o, &len, in, static_cast<int>(body)) == 1;
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds the bytes in `out` are unverified, so they are returned only when every step has
  // passed.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kNoiseTagBytes,
                                 const_cast<unsigned char*>(in + body)) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, o + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("decryption failed");
  return out;
}

Result<X25519Key> generate_ephemeral() {
  // Cleared on use, so one test key serves one handshake and the next goes back to random bytes.
  if (next_ephemeral) {
    X25519Key k = *next_ephemeral;
    next_ephemeral.reset();
    return k;
  }
  auto bytes = secure_random_bytes(32);
  if (!bytes) return fail("random source failed");
  X25519Key k{};
  std::memcpy(k.data(), bytes->data(), k.size());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return k;
}

}  // namespace

std::optional<X25519Key> x25519_public_key(const X25519Key& private_key) {
  PkeyPtr key = private_pkey(private_key);
  if (!key) return std::nullopt;
  X25519Key out{};
  std::size_t len = out.size();
  // The length is checked as well, so a caller gets either a full 32-byte key or nothing.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

void set_next_noise_ephemeral_for_testing(std::optional<X25519Key> private_key) {
  next_ephemeral = private_key;
}

NoiseCipher::~NoiseCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }
// Moving copies the key array, so the source is wiped and marked as keyless. Otherwise two objects
// could encrypt with the same key and counter.
NoiseCipher::NoiseCipher(NoiseCipher&& other) noexcept
    : key_(other.key_), has_key_(other.has_key_), nonce_(other.nonce_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
  other.has_key_ = false;
}
NoiseCipher& NoiseCipher::operator=(NoiseCipher&& other) noexcept {
  // Without this check a self-assignment would wipe the key it had just kept.
  if (this != &other) {
    key_ = other.key_;
    has_key_ = other.has_key_;
    nonce_ = other.nonce_;
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
    other.has_key_ = false;
  }
  return *this;
}

Result<std::string> NoiseCipher::encrypt(std::string_view ad, std::string_view plaintext) {
  // The framework passes data through unchanged until a key is set. In both handshake messages
  // here a mix_dh comes before the first encryption, so a key is in place by then.
  if (!has_key_) return std::string(plaintext);
  // The largest counter value is reserved, so the counter stops there and can never wrap round to
  // a nonce already used.
  if (nonce_ == UINT64_MAX) return fail("nonce exhausted");
  NUVRA_TRY_LET(std::string out, chacha_seal(key_, nonce_, ad, plaintext));
  ++nonce_;
  return out;
}

Result<std::string> NoiseCipher::decrypt(std::string_view ad, std::string_view ciphertext) {
  if (!has_key_) return std::string(ciphertext);
  if (nonce_ == UINT64_MAX) return fail("nonce exhausted");
  // The counter moves only on success, so a forged message does not desynchronise the peers.
  NUVRA_TRY_LET(std::string out, chacha_open(key_, nonce_, ad, ciphertext));
  ++nonce_;
  return out;
}

Result<std::string> NoiseTransport::write_message(std::string_view plaintext) {
  // The limit of 65535 includes the tag, which leaves 65519 bytes for the text.
  if (plaintext.size() + kNoiseTagBytes > kNoiseMaxMessage) return fail("message too long");
  return send.encrypt({}, plaintext);
}

// Messages must be read in the order they were written. If one is skipped, the counters differ and
// the next decryption fails.
Result<std::string> NoiseTransport::read_message(std::string_view message) {
  if (message.size() > kNoiseMaxMessage) return fail("message too long");
  return receive.decrypt({}, message);
}

// The symmetric state plus the keys of one party.
class NoiseHandshake {
 public:
  // Both parties have to pass the same prologue. It enters the hash that authenticates every
  // sealed part, so a difference makes the first decryption fail.
  NoiseHandshake(const X25519Key& static_private, std::string_view prologue)
      : s_private_(static_private) {
    h_ = blake2s(kProtocolName);  // the name is longer than HASHLEN, so it is hashed
    ck_ = h_;
    mix_hash(prologue);
    // Stays empty if the key cannot be derived. A constructor returns no error, so the first
    // handshake message reports it.
    s_public_ = x25519_public_key(static_private);
  }
  ~NoiseHandshake() {
    OPENSSL_cleanse(s_private_.data(), s_private_.size());
    OPENSSL_cleanse(e_private_.data(), e_private_.size());
    OPENSSL_cleanse(ck_.data(), ck_.size());
  }

  void mix_hash(std::string_view data) { h_ = blake2s(as_view(h_), data); }
  // Each shared secret replaces both the chaining key and the cipher, so what is sealed next
  // depends on all secrets mixed so far.
  void mix_key(const X25519Key& ikm) {
    auto [ck, k] = hkdf2(ck_, as_view(ikm));
    ck_ = ck;
    cipher_ = NoiseCipher(k);
    OPENSSL_cleanse(k.data(), k.size());
  }
  Status mix_dh(const X25519Key& priv, const X25519Key& pub) {
    NUVRA_TRY_LET(X25519Key shared, dh(priv, pub));
    mix_key(shared);
    OPENSSL_cleanse(shared.data(), shared.size());
    return {};
  }
  // The hash before this part is the associated data, and the ciphertext is mixed in afterwards.
  // The reader does the same, which keeps both hashes equal and ties each part to everything
  // before it.
  Result<std::string> encrypt_and_hash(std::string_view plaintext) {
    NUVRA_TRY_LET(std::string ct, cipher_.encrypt(as_view(h_), plaintext));
    mix_hash(ct);
    return ct;
  }
  Result<std::string> decrypt_and_hash(std::string_view ciphertext) {
    NUVRA_TRY_LET(std::string pt, cipher_.decrypt(as_view(h_), ciphertext));
    // Mixes the ciphertext, not the text, to match the writer, and only after it has been
    // verified.
    mix_hash(ciphertext);
    return pt;
  }
  // The first cipher is for messages from the initiator to the responder, the second for the other
  // direction.
  std::pair<NoiseCipher, NoiseCipher> split() {
    auto [k1, k2] = hkdf2(ck_, {});
    std::pair<NoiseCipher, NoiseCipher> out{NoiseCipher(k1), NoiseCipher(k2)};
    OPENSSL_cleanse(k1.data(), k1.size());
    OPENSSL_cleanse(k2.data(), k2.size());
    return out;
  }
  Status new_ephemeral(std::string& out) {
    NUVRA_TRY_ASSIGN(e_private_, generate_ephemeral());
    auto pub = x25519_public_key(e_private_);
    if (!pub) return fail("invalid ephemeral key");
    e_public_ = *pub;
    // The ephemeral public key travels unencrypted and must be the first 32 bytes of a message,
    // where the reader looks for it.
    out.append(as_view(e_public_));
    mix_hash(as_view(e_public_));
    return {};
  }

  X25519Key s_private_;
  std::optional<X25519Key> s_public_;
  X25519Key e_private_{};
  X25519Key e_public_{};
  // The peer's static key. An initiator has it from the start; a responder learns it from message
  // 1.
  std::optional<X25519Key> rs_;
  X25519Key re_{};
  // Running hash of the whole exchange, used as associated data for each sealed part.
  Digest h_{};
  // Chaining key: collects the shared secrets and yields the transport keys in the end.
  Digest ck_{};
  NoiseCipher cipher_;
  // 0 before message 1, 1 after it, 2 when finished. Each method sets -1 on entry, so returning
  // early with an error blocks all further calls.
  int step_ = 0;
};

NoiseIkResponder::NoiseIkResponder(const X25519Key& static_private, std::string_view prologue)
    : state_(std::make_unique<NoiseHandshake>(static_private, prologue)) {
  if (state_->s_public_) state_->mix_hash(as_view(*state_->s_public_));  // pre-message <- s
}
// Defined here, where NoiseHandshake is a complete type, because unique_ptr needs that to delete
// it.
NoiseIkResponder::~NoiseIkResponder() = default;
NoiseIkResponder::NoiseIkResponder(NoiseIkResponder&&) noexcept = default;
NoiseIkResponder& NoiseIkResponder::operator=(NoiseIkResponder&&) noexcept = default;

const std::optional<X25519Key>& NoiseIkResponder::remote_static() const { return state_->rs_; }

// Message 1 is the ephemeral key (32 bytes), the sealed static key (48) and the sealed payload (at
// least 16), so at least 96 bytes.
Result<std::string> NoiseIkResponder::read_message_1(std::string_view message) {
  NoiseHandshake& st = *state_;
  if (st.step_ != 0) return fail("handshake message out of order");
  st.step_ = -1;  // any failure leaves the state unusable
  if (!st.s_public_) return fail("invalid static key");
  if (message.size() > kNoiseMaxMessage) return fail("message too long");
  constexpr std::size_t kSealedKey = kDhLen + kNoiseTagBytes;
  if (message.size() < kDhLen + kSealedKey + kNoiseTagBytes) return fail("message too short");
  std::memcpy(st.re_.data(), message.data(), kDhLen);
  st.mix_hash(message.substr(0, kDhLen));
  // Needed before the next part, as the initiator's static key is sealed under the key this secret
  // yields.
  NUVRA_TRY(st.mix_dh(st.s_private_, st.re_));  // es
  NUVRA_TRY_LET(std::string rs, st.decrypt_and_hash(message.substr(kDhLen, kSealedKey)));
  X25519Key remote{};
  std::memcpy(remote.data(), rs.data(), remote.size());
  // Stored before the payload is verified. Only the payload, sealed after "ss", proves that the
  // sender owns this key, so remote_static() counts only once this method has succeeded.
  st.rs_ = remote;
  NUVRA_TRY(st.mix_dh(st.s_private_, remote));  // ss
  NUVRA_TRY_LET(std::string payload, st.decrypt_and_hash(message.substr(kDhLen + kSealedKey)));
  st.step_ = 1;
  return payload;
}

Result<std::pair<std::string, NoiseTransport>> NoiseIkResponder::write_message_2(
    std::string_view payload) {
  NoiseHandshake& st = *state_;
  if (st.step_ != 1) return fail("handshake message out of order");
  st.step_ = -1;
  // The ephemeral key and the tag take 48 bytes, which leaves 65487 for the payload.
  if (payload.size() + kDhLen + kNoiseTagBytes > kNoiseMaxMessage) {
    return fail("message too long");
  }
  std::string out;
  NUVRA_TRY(st.new_ephemeral(out));
  NUVRA_TRY(st.mix_dh(st.e_private_, st.re_));   // ee
  // rs_ is certain to be set here, because step 1 is reached only through a complete message 1.
  NUVRA_TRY(st.mix_dh(st.e_private_, *st.rs_));  // se
  NUVRA_TRY_LET(std::string sealed, st.encrypt_and_hash(payload));
  out += sealed;
  auto [c1, c2] = st.split();
  // The responder sends with the second cipher and receives with the first; the initiator takes
  // them the other way round. If both used the same order, neither could read the other.
  NoiseTransport transport{std::move(c2), std::move(c1)};
  st.step_ = 2;
  return std::pair<std::string, NoiseTransport>(std::move(out), std::move(transport));
}

NoiseIkInitiator::NoiseIkInitiator(const X25519Key& static_private,
                                   const X25519Key& responder_public, std::string_view prologue)
    : state_(std::make_unique<NoiseHandshake>(static_private, prologue)) {
  state_->rs_ = responder_public;
  // The counterpart of the responder mixing in its own key. With the wrong key for the desktop the
  // hashes differ, and the responder cannot open message 1.
  state_->mix_hash(as_view(responder_public));
}
NoiseIkInitiator::~NoiseIkInitiator() = default;
NoiseIkInitiator::NoiseIkInitiator(NoiseIkInitiator&&) noexcept = default;
NoiseIkInitiator& NoiseIkInitiator::operator=(NoiseIkInitiator&&) noexcept = default;

Result<std::string> NoiseIkInitiator::write_message_1(std::string_view payload) {
  NoiseHandshake& st = *state_;
  if (st.step_ != 0) return fail("handshake message out of order");
  st.step_ = -1;
  if (!st.s_public_) return fail("invalid static key");
  std::string out;
  NUVRA_TRY(st.new_ephemeral(out));
  NUVRA_TRY(st.mix_dh(st.e_private_, *st.rs_));  // es
  // Sealed under the key from "es", so the initiator's identity is not sent in the clear.
  NUVRA_TRY_LET(std::string sealed_key, st.encrypt_and_hash(as_view(*st.s_public_)));
  out += sealed_key;
  NUVRA_TRY(st.mix_dh(st.s_private_, *st.rs_));  // ss
  NUVRA_TRY_LET(std::string sealed, st.encrypt_and_hash(payload));
  out += sealed;
  // 96 bytes go to keys and tags, so a payload may have up to 65439. Past that the step stays at
  // -1, and a new handshake is needed.
  if (out.size() > kNoiseMaxMessage) return fail("message too long");
  st.step_ = 1;
  return out;
}

Result<std::pair<std::string, NoiseTransport>> NoiseIkInitiator::read_message_2(
    std::string_view message) {
  NoiseHandshake& st = *state_;
  if (st.step_ != 1) return fail("handshake message out of order");
  st.step_ = -1;
  if (message.size() > kNoiseMaxMessage) return fail("message too long");
  if (message.size() < kDhLen + kNoiseTagBytes) return fail("message too short");
  std::memcpy(st.re_.data(), message.data(), kDhLen);
  st.mix_hash(message.substr(0, kDhLen));
  // Gives the responder's "ee" and "se" secrets from the opposite halves, in the same order: first
  // our ephemeral key, then our static key, each with its ephemeral key.
  NUVRA_TRY(st.mix_dh(st.e_private_, st.re_));  // ee
  NUVRA_TRY(st.mix_dh(st.s_private_, st.re_));  // se
  NUVRA_TRY_LET(std::string payload, st.decrypt_and_hash(message.substr(kDhLen)));
  auto [c1, c2] = st.split();
  NoiseTransport transport{std::move(c1), std::move(c2)};
  st.step_ = 2;
  return std::pair<std::string, NoiseTransport>(std::move(payload), std::move(transport));
}

}  // namespace nuvra::domain::nuvra_link
