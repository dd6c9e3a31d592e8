// Noise_IK_25519_ChaChaPoly_BLAKE2s over OpenSSL: the handshake states of both roles and the
// transport ciphers that follow, nothing else of the Noise framework.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::nuvra_link {

using X25519Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTagBytes = 16;

// The public half of an X25519 private scalar; none when OpenSSL refuses the key.
std::optional<X25519Key> x25519_public_key(const X25519Key& private_key);

// One direction of a finished handshake: a ChaCha20-Poly1305 key and its 64-bit counter.
class NoiseCipher {
 public:
  NoiseCipher() = default;
  explicit NoiseCipher(const std::array<std::uint8_t, 32>& key) : key_(key), has_key_(true) {}
  ~NoiseCipher();
  NoiseCipher(NoiseCipher&& other) noexcept;
  NoiseCipher& operator=(NoiseCipher&& other) noexcept;
  NoiseCipher(const NoiseCipher&) = delete;
  NoiseCipher& operator=(const NoiseCipher&) = delete;

  bool has_key() const { return has_key_; }
  // Without a key the text passes unchanged, as the framework's CipherState does.
  Result<std::string> encrypt(std::string_view ad, std::string_view plaintext);
  Result<std::string> decrypt(std::string_view ad, std::string_view ciphertext);

 private:
  std::array<std::uint8_t, 32> key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

// Both directions after the handshake.
struct NoiseTransport {
  NoiseCipher send;
  NoiseCipher receive;
  // The next transport message for the peer, and the peer's next one opened.
  Result<std::string> write_message(std::string_view plaintext);
  Result<std::string> read_message(std::string_view message);
};

class NoiseHandshake;

// The desktop's side: reads message 1 (e, es, s, ss), then writes message 2 (e, ee, se).
class NoiseIkResponder {
 public:
  NoiseIkResponder(const X25519Key& static_private, std::string_view prologue);
  ~NoiseIkResponder();
  NoiseIkResponder(NoiseIkResponder&&) noexcept;
  NoiseIkResponder& operator=(NoiseIkResponder&&) noexcept;

  // The decrypted payload of the initiator's first message.
  Result<std::string> read_message_1(std::string_view message);
  // The initiator's static key, known once message 1 was read.
  const std::optional<X25519Key>& remote_static() const;
  // Message 2 carrying `payload`, and the transport: receive = initiator to responder.
  Result<std::pair<std::string, NoiseTransport>> write_message_2(std::string_view payload);

 private:
  std::unique_ptr<NoiseHandshake> state_;
};

// The phone's side, used where the desktop has to play the peer (tests, benchmarks).
class NoiseIkInitiator {
 public:
  NoiseIkInitiator(const X25519Key& static_private, const X25519Key& responder_public,
                   std::string_view prologue);
  ~NoiseIkInitiator();
  NoiseIkInitiator(NoiseIkInitiator&&) noexcept;
  NoiseIkInitiator& operator=(NoiseIkInitiator&&) noexcept;

  Result<std::string> write_message_1(std::string_view payload);
  // The payload of message 2 and the transport: send = initiator to responder.
  Result<std::pair<std::string, NoiseTransport>> read_message_2(std::string_view message);

 private:
  std::unique_ptr<NoiseHandshake> state_;
};

// Fixes the ephemeral key of the next handshake built in this thread (known-answer tests).
void set_next_noise_ephemeral_for_testing(std::optional<X25519Key> private_key);

}  // namespace nuvra::domain::nuvra_link
