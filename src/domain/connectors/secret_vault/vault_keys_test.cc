// Keys of the vault: the first key and its configuration, key store answers and faults, the
// platform key read's limits, the journalled installed rotation and the portable pass phrase.
#include <gtest/gtest.h>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/secret_vault/vault_test_support.h"
#include "platform/credential_store.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/runtime.h"

namespace nuvra::domain::connectors::secret_vault {
namespace {

using test_support::has_code;
using test_support::VaultTest;
namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;
using platform::CredentialOperation;
using platform::CredentialStoreError;

// Keeps the messages logged under kVaultLogTarget, in the order the sink holds them, and drops
// records of other targets. Tests compare the whole list, so an extra or missing vault line fails
// them as surely as a wrong one.
std::vector<std::string> warnings(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    if (r.target == kVaultLogTarget) out.push_back(r.message);
  }
  return out;
}

// Two seals run in a row with nothing set up before them. The first has to bring a key into being,
// and the second must leave the current key id as it was, since a new key on each seal would leave
// earlier envelopes tied to older ones.
TEST_F(VaultTest, TheFirstSealMakesOneKeyAndLaterSealsReuseIt) {
  ASSERT_TRUE(create_connection_secret(vault_, "a", 1, token("1")));
  const std::string key = current_key();
  EXPECT_TRUE(key.starts_with("platform-"));
  ASSERT_TRUE(create_connection_secret(vault_, "a", 1, token("2")));
  EXPECT_EQ(current_key(), key);
  auto stored = store_->read_vault_key(key);
  ASSERT_EQ(stored.kind, VaultKeyRead::Kind::kPresent);
  EXPECT_EQ(stored.bytes.size(), 32u);
  // The entry holds the 44-character padded base64 text of the key.
  auto entry = platform::CredentialEntry::open(kConnectionVaultService, key);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->target_name(), key + ".com.nuvra.connection-secret-vault");
  // 32 bytes are ten groups of three and two bytes over. Padded base64 writes that as eleven
  // groups of four characters, 44 in all, with a single "=" at the end.
  EXPECT_EQ(entry->get_secret_text()->size(), 44u);
  EXPECT_TRUE(entry->get_secret_text()->ends_with("="));
}

TEST_F(VaultTest, BadKeyConfigurationsAndStoreEntriesAreTheirKinds) {
  ASSERT_TRUE(create_connection_secret(vault_, "a", 1, token("1")));
  const std::string key = current_key();
  // Here set_up damages one thing in a vault that otherwise works, and kind is the error the next
  // seal must report.
  struct Case {
    std::string name;
    std::function<void()> set_up;
    SecretVaultError kind;
  };
  // Near neighbours among these cases get different kinds. A key file that parses but holds a
  // wrong version or a blank id is kLocked, while one that does not parse is kDecryptFailed.
  // Stored text that is not base64 is kLocked, while well-formed text of 31 bytes is
  // kIntegrityFailed.
  const std::vector<Case> cases = {
      {"key file version 2",
       [&] { write_file(dir() / kVaultKeyFile, R"({"version":2,"currentKeyId":"x"})"); },
       SecretVaultError::kLocked},
      {"blank key id",
       [&] { write_file(dir() / kVaultKeyFile, R"({"version":1,"currentKeyId":" "})"); },
       SecretVaultError::kLocked},
      {"unreadable key file", [&] { write_file(dir() / kVaultKeyFile, "{"); },
       SecretVaultError::kDecryptFailed},
      {"31-byte key", [&] { ASSERT_TRUE(store_->write_vault_key(key, std::string(31, 'k'))); },
       SecretVaultError::kIntegrityFailed},
      {"text that is not base64",
       [&] {
         // An ASSERT inside a lambda returns from the lambda only, so after a failed set-up the
         // loop still goes on to the seal.
         ASSERT_TRUE(
             platform::CredentialEntry::open(kConnectionVaultService, key)->set_secret_text("!!"));
       },
       SecretVaultError::kLocked},
      {"key removed", [&] { ASSERT_TRUE(store_->delete_vault_key(key)); },
       SecretVaultError::kKeyMissing},
  };
  // Copied while the key file is still good. The loop writes it back before each case, so the
  // damage of one case does not reach the next.
  const std::string config = read_file(dir() / kVaultKeyFile);
  for (const Case& c : cases) {
    write_file(dir() / kVaultKeyFile, config);
    // Puts a valid 32-byte key back under the same id, which also undoes the bad length, bad text
    // or deletion of another case. It is not the key of the first seal, which does not matter here
    // because the loop only seals and never reads the old envelope.
    ASSERT_TRUE(store_->write_vault_key(key, std::string(32, 'k')));
    c.set_up();
    auto sealed = create_connection_secret(vault_, "a", 1, token("2"));
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_TRUE(has_code(sealed.error(), c.kind)) << c.name;
  }
}

TEST_F(VaultTest, ADisabledKeychainLocksEveryReadButNotWrites) {
  env_.set("NUVRA_DOGFOOD_DISABLE_KEYCHAIN", "1");
  log::CaptureSink sink;
  // The switch makes a read answer kUnavailable rather than kMissing, and the empty warning list
  // below shows that this answer is not logged as a failure.
  EXPECT_EQ(store_->read_vault_key("k").kind, VaultKeyRead::Kind::kUnavailable);
  EXPECT_TRUE(store_->write_vault_key("k", std::string(32, 'a')));
  EXPECT_TRUE(warnings(sink).empty());
  auto sealed = create_connection_secret(vault_, "a", 1, token("1"));
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(has_code(sealed.error(), SecretVaultError::kLocked));
  // The refused seal must not leave the token's text behind in any file of the data directory.
  EXPECT_EQ(every_file(data_dir()).find("\"accessToken\""), std::string::npos);
  // Only the exact value "1" disables the reads; these near misses do not. Finding the key present
  // also proves that the write made while reads were disabled did reach the store.
  for (std::string_view value : {"true", " 1", "01"}) {
    env_.set("NUVRA_DOGFOOD_DISABLE_KEYCHAIN", std::string(value));
    EXPECT_EQ(store_->read_vault_key("k").kind, VaultKeyRead::Kind::kPresent) << value;
  }
}

// Each store error is read twice, once straight from the store and once through
// read_platform_vault_key, to check both the kind of answer and the code that goes into the log.
TEST_F(VaultTest, StoreFailuresAreLoggedByCodeAndLockTheVault) {
  ASSERT_TRUE(store_->write_vault_key("k", std::string(32, 'a')));
  struct Case {
    CredentialStoreError error;
    std::string_view code;
  };
  for (const Case& c : std::initializer_list<Case>{
           {CredentialStoreError::kPlatformFailure, "platform_failure"},
           {CredentialStoreError::kNoStorageAccess, "storage_access_denied"},
           {CredentialStoreError::kBadEncoding, "invalid_encoding"},
           {CredentialStoreError::kAmbiguousEntry, "ambiguous_entry"},
           {CredentialStoreError::kInvalidAttribute, "invalid_entry"},
       }) {
    platform::CredentialStoreFaults faults;
    faults.fail = [&](CredentialOperation op, std::string_view) {
      // Only reads are given the error; std::nullopt lets the other operations go ahead.
      return op == CredentialOperation::kRead ? std::optional(c.error) : std::nullopt;
    };
    platform::set_credential_store_faults_for_testing(faults);
    log::CaptureSink sink;
    EXPECT_EQ(store_->read_vault_key("k").kind, VaultKeyRead::Kind::kUnavailable);
    auto key = read_platform_vault_key(vault_, "k");
    ASSERT_FALSE(key);
    EXPECT_TRUE(has_code(key.error(), SecretVaultError::kLocked)) << c.code;
    const std::string line =
        "Connection Secret Vault platform key read failed: " + std::string(c.code);
    // One line comes from the direct store read and one from read_platform_vault_key. Exactly two
    // lines means that the second call logs a failure of this sort once, not once per attempt.
    EXPECT_EQ(warnings(sink), (std::vector<std::string>{line, line}));
  }
  // The last fault refers to its loop case by reference, so it has to be cleared before another
  // read runs.
  platform::set_credential_store_faults_for_testing(std::nullopt);
  log::CaptureSink sink;
  // An entry that does not exist is logged as well, but its kind is kMissing, which callers can
  // tell apart from a store that could not answer.
  EXPECT_EQ(store_->read_vault_key("never").kind, VaultKeyRead::Kind::kMissing);
  EXPECT_EQ(warnings(sink), std::vector<std::string>{
                                "Connection Secret Vault platform key read failed: key_missing"});
}

TEST_F(VaultTest, AHangingReadTimesOutAndTheNextFindsTheEntryBusy) {
  ASSERT_TRUE(store_->write_vault_key("k", std::string(32, 'a')));
  platform::CredentialStoreFaults faults;
  // Longer than the caller is willing to wait, so the caller gives up while the read is still
  // running.
  faults.read_delay = std::chrono::seconds(3);
  platform::set_credential_store_faults_for_testing(faults);
  log::CaptureSink sink;
  const auto started = std::chrono::steady_clock::now();
  auto key = read_platform_vault_key(vault_, "k");
  ASSERT_FALSE(key);
  EXPECT_TRUE(has_code(key.error(), SecretVaultError::kReadTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  // The abandoned reader still holds the entry.
  auto again = store_->read_vault_key("k");
  EXPECT_EQ(again.kind, VaultKeyRead::Kind::kUnavailable);
  // The busy flag separates an entry held by another reader from a store that failed, though both
  // are kUnavailable. A busy answer adds no log line: the list below holds only the timeout.
  EXPECT_TRUE(again.busy);
  EXPECT_EQ(warnings(sink), std::vector<std::string>{
                                "Connection Secret Vault platform key read failed: read_timeout"});
  platform::set_credential_store_faults_for_testing(std::nullopt);
  // Once it returns, reads succeed again (retried while busy).
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(read_platform_vault_key(vault_, "k"));
}

// A read its caller gave up on is the shared runtime's work: the program's stop waits for it to
// end, so its late answer (here a failure it logs) comes before the stop returns, never during
// the exit; once the stop has begun no read starts.
TEST_F(VaultTest, TheRuntimesStopAwaitsAReadItsCallerGaveUpOn) {
  // This test stops the shared runtime, so it first makes sure that it is running.
  runtime::Runtime::shared().start();
  ASSERT_TRUE(store_->write_vault_key("k", std::string(32, 'a')));
  platform::CredentialStoreFaults faults;
  faults.read_delay = std::chrono::seconds(3);
  faults.fail = [](CredentialOperation op, std::string_view) {
    return op == CredentialOperation::kRead ? std::optional(CredentialStoreError::kPlatformFailure)
                                            : std::nullopt;
  };
  platform::set_credential_store_faults_for_testing(faults);
  log::CaptureSink sink;
  auto late = read_platform_vault_key(vault_, "k");
  runtime::Runtime::shared().stop();
  // The guard for the same service and key can be taken only when no reader holds it, so getting
  // it right after stop() shows that the abandoned read has ended. It is given back at once, or
  // later reads of "k" would be refused as busy.
  auto guard = acquire_credential_entry_guard(kConnectionVaultService, "k");
  const bool ended_before_the_stop_returned = guard.has_value();
  if (guard) release_credential_entry_guard(*guard);
  // Copied before the fault is cleared and another read is tried, so it holds just what had been
  // logged when the stop returned.
  const std::vector<std::string> logged_by_then = warnings(sink);
  platform::set_credential_store_faults_for_testing(std::nullopt);
  // With the fault already cleared, the refusal can come only from the stopped runtime.
  auto refused = read_platform_vault_key(vault_, "k");
  // The runtime is started again before the first ASSERT, because a failing ASSERT leaves the test
  // at once and would leave the runtime stopped for the tests after it.
  runtime::Runtime::shared().start();
  ASSERT_FALSE(late);
  EXPECT_TRUE(has_code(late.error(), SecretVaultError::kReadTimeout));
  EXPECT_TRUE(ended_before_the_stop_returned);
  // The order matters: the caller logs its timeout first, and the reader logs its own failure when
  // its delay ends, before stop() returns.
  EXPECT_EQ(logged_by_then,
            (std::vector<std::string>{
                "Connection Secret Vault platform key read failed: read_timeout",
                "Connection Secret Vault platform key read failed: platform_failure"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(has_code(refused.error(), SecretVaultError::kLocked));
  EXPECT_TRUE(read_platform_vault_key(vault_, "k")) << "reads go on once the runtime runs again";
}

// A guard covers one pair of service and key. A second holder of "s" and "a" is refused at once
// instead of waiting, "s" and "b" is free meanwhile, and releasing the first makes its pair
// available again.
TEST(CredentialEntryGuardTest, ASecondHolderIsRefusedAsBusyUntilRelease) {
  auto first = acquire_credential_entry_guard("s", "a");
  ASSERT_TRUE(first);
  auto second = acquire_credential_entry_guard("s", "a");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().busy);
  auto other = acquire_credential_entry_guard("s", "b");
  ASSERT_TRUE(other);
  release_credential_entry_guard(*first);
  release_credential_entry_guard(*other);
  auto third = acquire_credential_entry_guard("s", "a");
  ASSERT_TRUE(third);
  release_credential_entry_guard(*third);
}

TEST_F(VaultTest, RotatingAnEmptyVaultReplacesTheFirstKey) {
  auto rotated = rotate_vault_key(vault_);
  ASSERT_TRUE(rotated) << rotated.error().text();
  EXPECT_TRUE(rotated->key_id.starts_with("vault-"));
  EXPECT_EQ(rotated->rotated, 0u);
  EXPECT_EQ(rotated->remaining, 0u);
  // True although no earlier rotation was interrupted, so this flag alone does not tell that one
  // was. A pass phrase change reports false.
  EXPECT_TRUE(rotated->resumed);
  EXPECT_EQ(current_key(), rotated->key_id);
  EXPECT_FALSE(fs::exists(dir() / kRotationJournalFile));
  // The first ("platform-") key was made and then deleted: one entry remains.
  EXPECT_EQ(nuvra::testing::names_in(standin_root() / "credential-store" / "entries").size(), 1u);
  EXPECT_EQ(store_->read_vault_key(rotated->key_id).kind, VaultKeyRead::Kind::kPresent);
}

// Stops a rotation partway by damaging one envelope, checks what the vault allows in that state,
// then repairs the envelope and lets a second call finish the work.
TEST_F(VaultTest, AnInterruptedRotationResumesWithItsJournalKey) {
  std::vector<ConnectionSecretRef> refs;
  for (int i = 0; i < 5; ++i) {
    auto ref = create_connection_secret(vault_, "app:x", 2, token("t" + std::to_string(i)));
    ASSERT_TRUE(ref);
    refs.push_back(*ref);
  }
  const std::string first_key = current_key();
  auto ids = list_envelope_secret_ids(vault_);
  ASSERT_TRUE(ids);
  // The third envelope in sorted order has an altered generation: the rotation stops there.
  const fs::path third = file((*ids)[2]);
  const std::string kept = read_file(third);
  auto altered = *from_json_text<ConnectionSecretEnvelope>(kept);
  // The envelope was sealed with generation 2, so a 7 in its place no longer agrees with the
  // sealed data and opening it fails.
  altered.aad.generation = 7;
  write_file(third, to_json_text(altered, json::Style::kPretty));
  auto stopped = rotate_vault_key(vault_);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(has_code(stopped.error(), SecretVaultError::kIntegrityFailed));
  auto journal = from_json_text<RotationJournal>(read_file(dir() / kRotationJournalFile));
  ASSERT_TRUE(journal);
  // Envelopes 0 and 1 are done and index 2 is where the next call must start. The pending list
  // keeps all five ids, so progress is told by this index and not by the length of the list.
  EXPECT_EQ(journal->next_index, 2u);
  EXPECT_EQ(journal->previous_key_id, first_key);
  EXPECT_EQ(journal->pending_secret_ids, *ids);
  // The new key does not become the current one until every envelope has been resealed.
  EXPECT_EQ(current_key(), first_key);
  // Creating and deleting wait for the rotation; reading goes on.
  EXPECT_TRUE(has_code(create_connection_secret(vault_, "a", 1, token("n")).error(),
                       SecretVaultError::kRotationInProgress));
  EXPECT_TRUE(has_code(delete_connection_secret(vault_, refs[0].id).error(),
                       SecretVaultError::kRotationInProgress));
  // At this point envelopes 0 and 1 are under the journal's next key and 3 and 4 still under the
  // first key. Both keys must therefore stay in the store until the rotation is finished, or half
  // of these reads would fail.
  for (const std::string& id : *ids) {
    if (id == (*ids)[2]) continue;
    EXPECT_TRUE(read_connection_secret(vault_, id, SecretBinding{"app:x", 2})) << id;
  }
  auto status = connection_vault_status(vault_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->rotation_in_progress);

  // Puts back the exact text saved before the change, so the envelope opens again and the rotation
  // can pass it.
  write_file(third, kept);
  auto resumed = rotate_vault_key(vault_);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(resumed->key_id, journal->next_key_id);
  // Counts the envelopes of this call only: five less the two done before the stop.
  EXPECT_EQ(resumed->rotated, 3u);
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(current_key(), journal->next_key_id);
  // The old key is gone once the rotation has ended, when no envelope needs it any more.
  EXPECT_EQ(store_->read_vault_key(first_key).kind, VaultKeyRead::Kind::kMissing);
  for (int i = 0; i < 5; ++i) {
    auto read = read_connection_secret(vault_, refs[static_cast<std::size_t>(i)].id,
                                       SecretBinding{"app:x", 2});
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, token("t" + std::to_string(i)));
    EXPECT_EQ(read_secret_envelope(vault_, refs[static_cast<std::size_t>(i)].id)->key_id,
              resumed->key_id);
  }
}

// The file holds bare token JSON instead of an envelope. The rotation has to find it before it
// makes a key or a journal, which is why the store still has one entry and no journal exists
// afterwards.
TEST_F(VaultTest, ARotationWithALegacyFileChangesNothing) {
  ASSERT_TRUE(create_connection_secret(vault_, "a", 1, token("1")));
  write_file(file("old"), R"({"refreshToken":"r"})");
  const std::string key = current_key();
  auto rotated = rotate_vault_key(vault_);
  ASSERT_FALSE(rotated);
  EXPECT_TRUE(has_code(rotated.error(), SecretVaultError::kLegacyMigrationRequired));
  EXPECT_EQ(current_key(), key);
  EXPECT_FALSE(fs::exists(dir() / kRotationJournalFile));
  EXPECT_EQ(nuvra::testing::names_in(standin_root() / "credential-store" / "entries").size(), 1u);
}

TEST_F(VaultTest, AHeldLockKeepsOtherThreadsWaitingNotFailing) {
  auto lock = lock_connection_vault(vault_);
  ASSERT_TRUE(lock);
  // Written by the other thread after its seal returns and read by this one, hence atomic.
  std::atomic<bool> done{false};
  std::thread other([&] {
    auto ref = create_connection_secret(vault_, "a", 1, token("1"));
    EXPECT_TRUE(ref) << (ref ? "" : ref.error().text());
    done = true;
  });
  // Gives the other thread time to reach the lock, so that the check below sees it waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  { auto release = std::move(*lock); }
  // The join must come after the block above has ended the lock's life; joined while the lock was
  // held, the two threads would wait for each other for ever.
  other.join();
  EXPECT_TRUE(done.load());
}

// Adds nothing to the fixture; it only groups the portable tests under a suite name of their own.
class PortableVaultTest : public VaultTest {};

TEST_F(PortableVaultTest, EnvelopesCarryTheirOwnSaltAndParameters) {
  SecretVault vault = portable("correct horse");
  auto ref = create_connection_secret(vault, "app:x", 1, token("p"));
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(current_key(), "portable-v1");
  auto envelope = read_secret_envelope(vault, ref->id);
  ASSERT_TRUE(envelope);
  ASSERT_TRUE(envelope->kdf_salt);
  EXPECT_EQ(envelope->kdf_salt->size(), 24u);
  // The salt stands both beside the sealed data and in the aad, and the two copies must be equal.
  EXPECT_EQ(envelope->aad.kdf_salt, envelope->kdf_salt);
  EXPECT_EQ(envelope->aad.kdf_algorithm, "argon2id");
  EXPECT_EQ(envelope->aad.kdf_memory_kib, 65536u);
  EXPECT_EQ(envelope->aad.kdf_iterations, 3u);
  EXPECT_EQ(envelope->aad.kdf_parallelism, 1u);
  // No key anywhere in the store.
  EXPECT_FALSE(fs::exists(standin_root() / "credential-store"));
  // The same envelope read as an installed vault looks for a key "portable-v1".
  auto installed = read_connection_secret(vault_, ref->id, std::nullopt);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(has_code(installed.error(), SecretVaultError::kKeyMissing));
  // Sealed with other parameters, refused although the tag still verifies.
  auto four = *envelope;
  four.aad.kdf_iterations = 4;
  write_file(file(ref->id), to_json_text(four, json::Style::kPretty));
  auto refused = read_connection_secret(vault, ref->id, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(has_code(refused.error(), SecretVaultError::kIntegrityFailed));
}

TEST_F(PortableVaultTest, UnlockAcceptsOnlyAPassPhraseThatOpensTheFirstEnvelope) {
  // The vault and this test share one session, which starts without a pass phrase.
  auto session = std::make_shared<PortableVaultSession>();
  SecretVault vault = open_secret_vault_with(dir(), store_, true, session);
  // Locked without a pass phrase, and nothing is written.
  auto sealed = create_connection_secret(vault, "a", 1, token("x"));
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(has_code(sealed.error(), SecretVaultError::kLocked));
  EXPECT_FALSE(fs::exists(dir() / kVaultKeyFile));
  // This status has three values: false for a locked portable vault, true for an unlocked one, and
  // std::nullopt for an installed vault, where the question does not arise.
  EXPECT_EQ(connection_vault_status(vault)->portable_unlocked, false);
  EXPECT_EQ(connection_vault_status(vault_)->portable_unlocked, std::nullopt);
  // Installed vaults and blank pass phrases are refused.
  EXPECT_TRUE(
      has_code(unlock_portable_connection_vault(vault_, "x").error(), SecretVaultError::kLocked));
  EXPECT_TRUE(
      has_code(unlock_portable_connection_vault(vault, "  ").error(), SecretVaultError::kLocked));
  // With no envelope any pass phrase is taken.
  ASSERT_TRUE(unlock_portable_connection_vault(vault, "first"));
  auto ref = create_connection_secret(vault, "a", 1, token("x"));
  ASSERT_TRUE(ref);
  // Now an envelope exists, so the pass phrase is tried on it, and "second" cannot open what was
  // sealed under "first".
  auto wrong = unlock_portable_connection_vault(vault, "second");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(has_code(wrong.error(), SecretVaultError::kIntegrityFailed));
  // A failed unlock also takes away the earlier one: the vault was open under "first" and is
  // locked after the wrong phrase, so it has to be unlocked again before the read.
  EXPECT_EQ(connection_vault_status(vault)->portable_unlocked, false);
  ASSERT_TRUE(unlock_portable_connection_vault(vault, "first"));
  EXPECT_EQ(connection_vault_status(vault)->portable_unlocked, true);
  auto read = read_connection_secret(vault, ref->id, SecretBinding{"a", 1});
  ASSERT_TRUE(read && *read);
}

TEST_F(PortableVaultTest, APassPhraseChangeResealsEveryEnvelope) {
  SecretVault vault = portable("old phrase");
  std::vector<ConnectionSecretRef> refs;
  for (int i = 0; i < 2; ++i) {
    auto ref = create_connection_secret(vault, "a", 1, token(std::to_string(i)));
    ASSERT_TRUE(ref);
    refs.push_back(*ref);
  }
  // The current phrase, a blank one and a plain rotate_vault_key all end in the same error,
  // because a portable vault gets a new key only from a new, non-blank pass phrase.
  EXPECT_TRUE(has_code(rotate_portable_vault_passphrase(vault, "old phrase").error(),
                       SecretVaultError::kPortablePassphraseRequired));
  EXPECT_TRUE(has_code(rotate_portable_vault_passphrase(vault, " ").error(),
                       SecretVaultError::kPortablePassphraseRequired));
  EXPECT_TRUE(
      has_code(rotate_vault_key(vault).error(), SecretVaultError::kPortablePassphraseRequired));
  write_file(file("old"), R"({"refreshToken":"r"})");
  EXPECT_TRUE(has_code(rotate_portable_vault_passphrase(vault, "new phrase").error(),
                       SecretVaultError::kLegacyMigrationRequired));
  // The refused change must have altered nothing that matters: with the legacy file removed, the
  // same call succeeds.
  fs::remove(file("old"));
  auto rotated = rotate_portable_vault_passphrase(vault, "new phrase");
  ASSERT_TRUE(rotated) << rotated.error().text();
  EXPECT_TRUE(rotated->key_id.starts_with("portable-"));
  EXPECT_NE(rotated->key_id, "portable-v1");
  EXPECT_EQ(rotated->rotated, 2u);
  EXPECT_FALSE(rotated->resumed);
  EXPECT_EQ(current_key(), rotated->key_id);
  EXPECT_FALSE(fs::exists(dir() / kRotationJournalFile));
  for (const auto& ref : refs) {
    // This vault was not unlocked again, so the change must have moved its session to the new
    // phrase. The two reads below open the vault afresh and show that only the new phrase still
    // opens the envelopes.
    EXPECT_TRUE(read_connection_secret(vault, ref.id, SecretBinding{"a", 1}));
    EXPECT_TRUE(read_connection_secret(portable("new phrase"), ref.id, std::nullopt));
    EXPECT_TRUE(
        has_code(read_connection_secret(portable("old phrase"), ref.id, std::nullopt).error(),
                 SecretVaultError::kIntegrityFailed));
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::secret_vault
