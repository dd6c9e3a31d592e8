// Where keys come from and how they change: the current key id, platform key reads as the
// shared runtime's blocking work, the portable session and its unlock, the journalled installed
// rotation and the portable pass-phrase change.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/secret_vault/vault_internal.h"
#include "platform/environment.h"
#include "platform/private_files.h"
#include "utils/aead.h"
#include "utils/blocking.h"
#include "utils/ids.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::secret_vault {

// Shared by the waiting caller and the worker, each through its own shared_ptr, so a worker that
// finishes after the caller timed out still writes to live memory.
struct VaultKeyReadChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<VaultKeyRead> answer;  // guarded by mutex
  // The wait's predicate. It is separate from answer because a sender can end without one, and the
  // waiter must still wake.
  bool closed = false;                 // the sender ended, with or without an answer
  std::atomic<bool> sent{false};       // closed, readable without the mutex
};

namespace {

namespace fs = std::filesystem;

// A tenth of a millisecond twice over: brief next to the 2,000 ms limit, and counted as part of
// it.
constexpr std::chrono::microseconds kYieldBeforeWaiting{200};

struct SessionCell {
  std::mutex mutex;
  std::shared_ptr<PortableVaultSession> session;
};
// Never destroyed, so the cell stays usable for code that runs during static teardown.
SessionCell& session_cell() {
  static auto* cell = new SessionCell();
  return *cell;
}

// Changing the environment while another thread reads it is a data race in the C library, hence
// the shared environment lock around the call.
void remove_passphrase_variable() {
  auto lock = platform::lock_environment();
  ::unsetenv(kVaultPassphraseVariable);
}

Result<RotationJournal> read_journal(const SecretVault& vault) {
  auto text = platform::read_private_file(rotation_journal_path(vault));
  // An absent journal is a failure here, because the rotation calls this after it has seen that
  // the file exists.
  if (!text || !*text) return vault_failure(SecretVaultError::kDecryptFailed);
  auto journal = from_json_text<RotationJournal>(**text);
  if (!journal) return vault_failure(SecretVaultError::kDecryptFailed);
  return std::move(*journal);
}

Status write_journal(const SecretVault& vault, const RotationJournal& journal) {
  return write_vault_file(vault, rotation_journal_path(vault),
                          to_json_text(journal, json::Style::kPretty));
}

Status write_key_config(const SecretVault& vault, const std::string& key_id) {
  return write_vault_file(vault, vault_key_path(vault),
                          to_json_text(VaultKeyConfig{1, key_id}, json::Style::kPretty));
}

Status delete_journal(const SecretVault& vault) {
  // A journal that is already gone counts as deleted; any other unlink error is reported, since a
  // journal left behind would make the next rotation resume it.
  if (::unlink(rotation_journal_path(vault).c_str()) != 0 && errno != ENOENT) {
    return vault_failure(SecretVaultError::kDecryptFailed);
  }
  return ok();
}

// A fresh 32-byte key stored under a new id with the given prefix.
Result<std::string> store_new_platform_key(const SecretVault& vault, std::string_view prefix) {
  // The id is returned only after the store has accepted the key, so callers never record an id
  // whose write failed.
  const std::string key_id = std::string(prefix) + new_uuid_v4();
  auto key = secure_random_bytes(kAes256KeyBytes);
  if (!key || !vault.key_store || !vault.key_store->write_vault_key(key_id, *key)) {
    return vault_failure(SecretVaultError::kLocked);
  }
  return key_id;
}

// Carries over owner, generation and reference only. Version, key id and KDF fields belong to the
// new seal and are filled in by seal_with_key_material.
ConnectionSecretEnvelopeAad resealed_aad(const ConnectionSecretEnvelope& envelope) {
  ConnectionSecretEnvelopeAad aad;
  aad.instance_id = envelope.aad.instance_id;
  aad.generation = envelope.aad.generation;
  aad.secret_ref_id = envelope.aad.secret_ref_id;
  return aad;
}

}  // namespace

PortableVaultSession::PortableVaultSession(std::optional<std::string> passphrase) {
  if (passphrase && !is_blank(*passphrase)) passphrase_ = std::move(passphrase);
}

Result<std::optional<std::string>> PortableVaultSession::read() const {
  auto lock = mutex_.lock();
  if (!lock) return vault_failure(SecretVaultError::kLocked);
  // Hands out a copy made under the lock, so a later replace does not change what the caller
  // holds.
  return passphrase_;
}

bool PortableVaultSession::replace(std::optional<std::string> passphrase) {
  auto lock = mutex_.lock();
  if (!lock) return false;
  // Blank input clears the session, exactly as passing nothing does.
  if (passphrase && is_blank(*passphrase)) passphrase.reset();
  passphrase_ = std::move(passphrase);
  return true;
}

// The mutex is held across reading the variable, making the session and removing the variable. Two
// first callers therefore get the same session, and neither finds the variable already gone.
std::shared_ptr<PortableVaultSession> init_connection_vault_session() {
  std::lock_guard lock(session_cell().mutex);
  if (!session_cell().session) {
    std::optional<std::string> passphrase = platform::env_raw_text(kVaultPassphraseVariable);
    if (passphrase && is_blank(*passphrase)) passphrase.reset();
    session_cell().session = std::make_shared<PortableVaultSession>(std::move(passphrase));
    remove_passphrase_variable();
  }
  return session_cell().session;
}

void reset_connection_vault_session_for_testing() {
  std::lock_guard lock(session_cell().mutex);
  // Holders of the earlier shared_ptr keep their session; only later calls to
  // init_connection_vault_session get a new one.
  session_cell().session.reset();
}

// Reads the id from the key file, or sets up a first one. An unreadable or malformed file fails
// instead of being replaced, because a new id would cut the vault off from the key its envelopes
// use.
Result<std::string> ensure_current_vault_key_id(const SecretVault& vault) {
  auto text = platform::read_private_file(vault_key_path(vault));
  if (!text) return vault_failure(SecretVaultError::kDecryptFailed);
  if (*text) {
    auto config = from_json_text<VaultKeyConfig>(**text);
    if (!config) return vault_failure(SecretVaultError::kDecryptFailed);
    if (config->version != 1 || is_blank(config->current_key_id)) {
      return vault_failure(SecretVaultError::kLocked);
    }
    return std::move(config->current_key_id);
  }
  std::string key_id;
  if (vault.portable) {
    // Called for its failure alone: a portable vault with no phrase must not write a key file.
    NUVRA_TRY(portable_session_passphrase(vault));
    key_id = std::string(kPortableFirstKeyId);
  } else {
    // The key goes into the store before the file names it. If the store refuses, no key file is
    // written.
    NUVRA_TRY_ASSIGN(key_id, store_new_platform_key(vault, "platform-"));
  }
  NUVRA_TRY(write_key_config(vault, key_id));
  return key_id;
}

void deadline_read_worker(std::shared_ptr<const VaultKeyStore> store, std::string key_id,
                                std::chrono::milliseconds limit,
                                std::shared_ptr<VaultKeyReadChannel> channel) {
  std::optional<VaultKeyRead> answer;
  try {
    const auto started = std::chrono::steady_clock::now();
    answer = store->read_vault_key(key_id);
    // Only a busy answer is retried. With 10 ms pauses and a 2,000 ms limit that is at most about
    // 200 retries. The limit is tested between reads, so one slow store read can overrun it; the
    // caller has its own timeout.
    while (answer->kind == VaultKeyRead::Kind::kUnavailable && answer->busy &&
           std::chrono::steady_clock::now() - started < limit &&
           !runtime::Runtime::shared().stopping()) {
      std::this_thread::sleep_for(kPlatformKeyBusyRetry);
      answer = store->read_vault_key(key_id);
    }
  } catch (...) {
    // An exception must not leave the worker, and the channel must still be closed, so it becomes
    // an empty answer, which the caller reports as locked.
    answer.reset();
  }
  // A receiver that stopped waiting just never looks.
  std::lock_guard lock(channel->mutex);
  // Answer and closed change together under the mutex, so a woken waiter sees both.
  channel->answer = std::move(answer);
  channel->closed = true;
  channel->sent.store(true, std::memory_order_release);
  channel->ready.notify_all();
}

// Starts the read on another thread and waits with a deadline, since a store call cannot be
// interrupted. The outcomes stay distinct: timeout, missing key, wrong length, and locked for the
// rest.
Result<std::string> read_platform_vault_key(const SecretVault& vault, std::string_view key_id) {
  if (!vault.key_store) return vault_failure(SecretVaultError::kLocked);
  auto channel = std::make_shared<VaultKeyReadChannel>();
  // Blocking work of the shared runtime, whose pool keeps idle threads for the next read: the
  // program's stop awaits a read that outlived its caller's limit, so none runs on into the exit
  // (the log, the store's cipher and its statics are still there), and none starts once the
  // stop has begun. A read refused at the stop closes the channel without an answer.
  (void)run_blocking(
      runtime::Runtime::shared(), "vault_key_read",
      [store = vault.key_store, key = std::string(key_id), channel]() mutable {
        deadline_read_worker(std::move(store), std::move(key), kPlatformKeyReadLimit, channel);
      },
      [channel](Result<void> ran) {
        // A job that ran has already closed the channel through the worker, so only a refusal
        // needs closing here.
        if (ran) return;
        std::lock_guard lock(channel->mutex);
        channel->closed = true;
        channel->sent.store(true, std::memory_order_release);
        channel->ready.notify_all();
      });
  // A store answers in tens of microseconds: yielding for a moment first spares the caller the
  // wake-up of a blocked wait, which on a busy machine costs more than the read.
  const auto started = std::chrono::steady_clock::now();
  // The atomic just ends this loop early. The answer itself is read under the mutex below.
  while (!channel->sent.load(std::memory_order_acquire) &&
         std::chrono::steady_clock::now() - started < kYieldBeforeWaiting) {
    std::this_thread::yield();
  }
  std::unique_lock lock(channel->mutex);
  // Waits for what is left: after 200 microseconds of yielding, 1,999.8 ms. If the thread was held
  // up past the limit the remainder is negative, and the predicate alone decides, so an answer
  // that has arrived is still taken.
  if (!channel->ready.wait_for(lock,
                               kPlatformKeyReadLimit - (std::chrono::steady_clock::now() - started),
                               [&] { return channel->closed; })) {
    log_vault_key_read_failure("read_timeout");
    return vault_failure(SecretVaultError::kReadTimeout);
  }
  if (!channel->answer) {
    log_vault_key_read_failure("reader_disconnected");
    return vault_failure(SecretVaultError::kLocked);
  }
  VaultKeyRead& answer = *channel->answer;
  switch (answer.kind) {
    case VaultKeyRead::Kind::kMissing:
      return vault_failure(SecretVaultError::kKeyMissing);
    case VaultKeyRead::Kind::kUnavailable:
      // Still busy after the worker's retries means another read held the entry the whole time,
      // which is reported like a timeout.
      return vault_failure(answer.busy ? SecretVaultError::kReadTimeout
                                       : SecretVaultError::kLocked);
    case VaultKeyRead::Kind::kPresent:
      break;
  }
  // Any other length cannot be an AES-256 key, so the stored entry itself is treated as damaged.
  if (answer.bytes.size() != kAes256KeyBytes) {
    return vault_failure(SecretVaultError::kIntegrityFailed);
  }
  return std::move(answer.bytes);
}

// The one place the session's phrase is fetched. No session, a poisoned lock and an absent or
// blank phrase all give locked; the logged reason separates the poisoned lock from the others.
Result<std::string> portable_session_passphrase(const SecretVault& vault) {
  if (!vault.session) {
    log_vault_read_failure("portable_session_missing");
    return vault_failure(SecretVaultError::kLocked);
  }
  auto held = vault.session->read();
  if (!held) {
    log_vault_read_failure("portable_session_lock_poisoned");
    return vault_failure(SecretVaultError::kLocked);
  }
  if (!*held || is_blank(**held)) {
    log_vault_read_failure("portable_session_missing");
    return vault_failure(SecretVaultError::kLocked);
  }
  return std::move(**held);
}

Status unlock_portable_connection_vault(const SecretVault& vault, std::string_view passphrase) {
  if (!vault.portable || is_blank(passphrase) || !vault.session) {
    return vault_failure(SecretVaultError::kLocked);
  }
  // The phrase goes into the session before it is tried, because open_secret_envelope takes it
  // from there.
  if (!vault.session->replace(std::string(passphrase))) {
    return vault_failure(SecretVaultError::kLocked);
  }
  NUVRA_TRY_LET(std::vector<std::string> ids, list_envelope_secret_ids(vault));
  if (ids.empty()) {
    // Nothing to try it on: taken unverified.
    remove_passphrase_variable();
    return ok();
  }
  // One envelope is enough for the trial: a wrong phrase derives a different key, and GCM then
  // refuses the ciphertext. The binding is checked first, which is cheap beside an Argon2id run.
  NUVRA_TRY_LET(ConnectionSecretEnvelope envelope, read_secret_envelope(vault, ids.front()));
  NUVRA_TRY(check_envelope_binding(envelope, ids.front(), std::nullopt));
  if (auto opened = open_secret_envelope(vault, envelope); !opened) {
    (void)vault.session->replace(std::nullopt);
    // The session has been emptied by now, so after a wrong phrase the vault is locked, even if an
    // earlier phrase was held.
    return std::unexpected(opened.error());
  }
  remove_passphrase_variable();
  return ok();
}

// Can be run again after an interruption at any step, because each step either tolerates having
// been done or is skipped through the journal.
Result<VaultRotationResult> complete_vault_key_rotation(const SecretVault& vault) {
  NUVRA_TRY_LET(bool pending, vault_file_exists(rotation_journal_path(vault)));
  if (!pending) {
    // With no journal there is nothing to finish, so the current id is returned with zero
    // envelopes moved.
    NUVRA_TRY_LET(std::string current, ensure_current_vault_key_id(vault));
    return VaultRotationResult{std::move(current), 0, 0, true};
  }
  NUVRA_TRY_LET(RotationJournal journal, read_journal(vault));
  std::uint64_t rotated = 0;
  // Starts at the recorded index. With three ids and next_index 1, the first is not read again and
  // the loop handles the second and third.
  for (std::uint64_t i = journal.next_index; i < journal.pending_secret_ids.size(); ++i) {
    const std::string& id = journal.pending_secret_ids[i];
    NUVRA_TRY_LET(ConnectionSecretEnvelope envelope, read_secret_envelope(vault, id));
    // Already moved by an interrupted run: never re-encrypted twice.
    if (envelope.key_id != journal.next_key_id) {
      NUVRA_TRY(check_envelope_binding(envelope, id, std::nullopt));
      NUVRA_TRY_LET(ConnectionSecretValue value, open_secret_envelope(vault, envelope));
      NUVRA_TRY_LET(
          ConnectionSecretEnvelope next,
          seal_secret_envelope(vault, value, resealed_aad(envelope), journal.next_key_id));
      NUVRA_TRY(write_secret_envelope(vault, id, next));
      ++rotated;
    }
    // Saved after the envelope is written, never before. A crash between the two writes repeats
    // one id, which the key id test above then skips; the opposite order could pass over an
    // envelope still under the old key.
    journal.next_index = i + 1;
    NUVRA_TRY(write_journal(vault, journal));
  }
  // From here new secrets are sealed with the next key. The vault lock keeps other operations from
  // sealing under the old id in the meantime.
  NUVRA_TRY(write_key_config(vault, journal.next_key_id));
  // The previous key goes only once every envelope is seen to carry the next one.
  NUVRA_TRY_LET(std::vector<std::string> ids, list_envelope_secret_ids(vault));
  // Lists the folder afresh instead of trusting the journal, so an envelope the journal did not
  // name is noticed. On a mismatch the previous key and the journal both stay in place.
  for (const std::string& id : ids) {
    auto envelope = read_secret_envelope(vault, id);
    if (!envelope || envelope->key_id != journal.next_key_id) {
      return vault_failure(SecretVaultError::kIntegrityFailed);
    }
  }
  // Deleting a key that is already gone succeeds, so a run cut off between this step and the next
  // can be repeated.
  if (!vault.key_store || !vault.key_store->delete_vault_key(journal.previous_key_id)) {
    return vault_failure(SecretVaultError::kLocked);
  }
  // Last, because the journal is the only record of the previous key's id. Removing it earlier
  // could leave that key in the store with nothing naming it.
  NUVRA_TRY(delete_journal(vault));
  return VaultRotationResult{journal.next_key_id, rotated, 0, true};
}

// Takes the lock once and keeps it through complete_vault_key_rotation, which relies on its caller
// for that.
Result<VaultRotationResult> rotate_vault_key(const SecretVault& vault) {
  NUVRA_TRY_LET(VaultLock lock, lock_connection_vault(vault));
  if (vault.portable) return vault_failure(SecretVaultError::kPortablePassphraseRequired);
  NUVRA_TRY_LET(bool pending, vault_file_exists(rotation_journal_path(vault)));
  // An unfinished rotation is completed instead of starting a second one, so this call may return
  // the key id chosen by the earlier run.
  if (pending) return complete_vault_key_rotation(vault);
  NUVRA_TRY_LET(std::uint64_t legacy, count_legacy_secret_files(vault));
  if (legacy > 0) return vault_failure(SecretVaultError::kLegacyMigrationRequired);
  NUVRA_TRY_LET(std::string current, ensure_current_vault_key_id(vault));
  // Stored before the journal is written, so a journal never names a key that the store did not
  // accept.
  NUVRA_TRY_LET(std::string next, store_new_platform_key(vault, "vault-"));
  NUVRA_TRY_LET(std::vector<std::string> ids, list_envelope_secret_ids(vault));
  // Fixes the old id, the new id and the work list on disk before the first envelope changes. That
  // is all a later run needs to continue.
  NUVRA_TRY(write_journal(vault, RotationJournal{1, current, next, std::move(ids), 0}));
  return complete_vault_key_rotation(vault);
}

Result<VaultRotationResult> rotate_portable_vault_passphrase(const SecretVault& vault,
                                                             std::string_view new_passphrase) {
  if (!vault.portable || is_blank(new_passphrase)) {
    return vault_failure(SecretVaultError::kPortablePassphraseRequired);
  }
  NUVRA_TRY_LET(std::string current_phrase, portable_session_passphrase(vault));
  // The same phrase would change nothing but salts and the id, so it is refused like a blank one.
  if (current_phrase == new_passphrase) {
    return vault_failure(SecretVaultError::kPortablePassphraseRequired);
  }
  NUVRA_TRY_LET(std::uint64_t legacy, count_legacy_secret_files(vault));
  if (legacy > 0) return vault_failure(SecretVaultError::kLegacyMigrationRequired);
  NUVRA_TRY_LET(VaultLock lock, lock_connection_vault(vault));
  NUVRA_TRY_LET(std::string current, ensure_current_vault_key_id(vault));
  // Only a label: the real keys come from the new phrase and each envelope's salt, so nothing is
  // put in a key store.
  const std::string next = "portable-" + new_uuid_v4();
  NUVRA_TRY_LET(std::vector<std::string> ids, list_envelope_secret_ids(vault));
  NUVRA_TRY(write_journal(vault, RotationJournal{1, current, next, ids, 0}));
  // Both phrases are passed explicitly, since the session can hold just one. Each envelope costs
  // two Argon2id runs, so ten secrets mean twenty runs under the vault lock.
  const std::optional<std::string> old_phrase = current_phrase;
  const std::optional<std::string> new_phrase = std::string(new_passphrase);
  for (const std::string& id : ids) {
    NUVRA_TRY_LET(ConnectionSecretEnvelope envelope, read_secret_envelope(vault, id));
    NUVRA_TRY_LET(ConnectionSecretValue value, open_with_key_material(vault, envelope, old_phrase));
    NUVRA_TRY_LET(ConnectionSecretEnvelope sealed,
                  seal_with_key_material(vault, value, resealed_aad(envelope), next, new_phrase));
    NUVRA_TRY(write_secret_envelope(vault, id, sealed));
  }
  // The session switches only after every listed envelope has been rewritten under the new phrase.
  if (!vault.session->replace(new_phrase)) return vault_failure(SecretVaultError::kLocked);
  NUVRA_TRY(write_key_config(vault, next));
  NUVRA_TRY(delete_journal(vault));
  return VaultRotationResult{next, ids.size(), 0, false};
}

}  // namespace nuvra::domain::connectors::secret_vault
