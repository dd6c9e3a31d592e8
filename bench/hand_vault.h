// Vault and file work by hand for benchmark floors: whole-file reads, JSON parsed or the run
// aborted, flock'd lock files, base64, AES-256-GCM, and the vault key read from the platform
// store on a worker thread with a bounded wait. A failure aborts: a floor that skipped a step
// would time less than the work.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json.hpp>

#include "domain/connectors/secret_vault/vault_key_store.h"
#include "platform/credential_store.h"

namespace hand_vault {

inline std::string read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

inline boost::json::value parse_or_abort(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) std::abort();
  return v;
}

// An flock on "<file>.lock" for as long as the object lives.
class FlockHeld {
 public:
  FlockHeld(const std::filesystem::path& lock_file, int how)
      : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, how) != 0) std::abort();
  }
  ~FlockHeld() { ::close(fd_); }
  FlockHeld(const FlockHeld&) = delete;
  FlockHeld& operator=(const FlockHeld&) = delete;

 private:
  int fd_;
};

inline std::string base64_decoded(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) std::abort();
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

inline std::string base64_encoded(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The vault key from the platform store on a worker thread, waited for at most two seconds.
// The thread stays for the next read: starting one per read costs milliseconds on a busy
// machine. The caller yields for a moment before it blocks, as a store answers in
// microseconds.
class KeyWorker {
 public:
  KeyWorker() : thread_([this] { serve(); }) {}
  ~KeyWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  KeyWorker(const KeyWorker&) = delete;
  KeyWorker& operator=(const KeyWorker&) = delete;

  std::string read(const std::string& key_id) {
    {
      std::lock_guard lock(mutex_);
      request_ = key_id;
      answer_.reset();
      answered_.store(false, std::memory_order_relaxed);
    }
    wake_.notify_one();
    const auto started = std::chrono::steady_clock::now();
    while (!answered_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() - started < std::chrono::microseconds(200)) {
      std::this_thread::yield();
    }
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, std::chrono::seconds(2), [&] { return answer_.has_value(); })) {
      std::abort();
    }
    std::string key = std::move(*answer_);
    if (key.size() != 32) std::abort();
    return key;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || request_.has_value(); });
      if (stop_) return;
      const std::string key_id = std::move(*request_);
      request_.reset();
      lock.unlock();
      auto entry = nuvra::platform::CredentialEntry::open(
          std::string(nuvra::domain::connectors::secret_vault::kConnectionVaultService), key_id);
      if (!entry) std::abort();
      auto text = entry->get_secret_text();
      if (!text) std::abort();
      std::string key = base64_decoded(*text);
      lock.lock();
      answer_ = std::move(key);
      answered_.store(true, std::memory_order_release);
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::optional<std::string> request_;
  std::optional<std::string> answer_;
  std::atomic<bool> answered_{false};
  bool stop_ = false;
  std::thread thread_;
};

inline KeyWorker& key_worker() {
  static KeyWorker worker;
  return worker;
}

inline std::string key_on_worker(const std::string& key_id) { return key_worker().read(key_id); }

inline std::string gcm_open(const std::string& key, const std::string& nonce,
                            const std::string& aad, const std::string& sealed) {
  if (sealed.size() < 16) std::abort();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(sealed.size() - 16, '\0');
  int n = 0;
  int tail = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<char*>(sealed.data() + plain.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
  return plain;
}

inline std::string gcm_seal(const std::string& key, const std::string& nonce,
                            const std::string& aad, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string sealed(plain.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
  return sealed;
}

// A secret sealed as the vault writes it: a fresh 12-byte nonce, AES-256-GCM over the text with
// the serialised binding as associated data, and the envelope that carries them.
inline boost::json::object sealed_envelope(const std::string& key, const std::string& key_id,
                                           const boost::json::object& aad,
                                           const std::string& plain) {
  std::string nonce(12, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12) != 1) std::abort();
  const std::string sealed = gcm_seal(key, nonce, boost::json::serialize(aad), plain);
  return boost::json::object{{"version", 1},
                             {"keyId", key_id},
                             {"nonce", base64_encoded(nonce)},
                             {"ciphertext", base64_encoded(sealed)},
                             {"aad", aad}};
}

// The process-wide half of the vault lock.
inline std::mutex& vault_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace hand_vault
