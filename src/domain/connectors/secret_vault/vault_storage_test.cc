// Storage and envelope format of the vault: ids, records, the written forms, sealing and
// opening, the binding rules, the scans and the repair of an interrupted swap.
#include <gtest/gtest.h>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/secret_vault/vault_test_support.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::secret_vault {
namespace {

using test_support::has_code;
using test_support::VaultTest;
namespace fs = std::filesystem;
namespace bj = boost::json;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// The refused names cover the empty and dot names, characters outside the allowed set, device
// names and the vault's own files. Device names fail in any letter case and with any ending, as
// "Lpt3" and "con.x" show. "com0", "com10" and "console" mark the other side of that rule, and
// "vault-keys" shows that only the exact reserved names are taken.
TEST(SecretIdTest, FileNamesTheVaultAccepts) {
  struct Case {
    std::string_view id;
    bool accepted;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", false},
           {".", false},
           {"..", false},
           {"a b", false},
           {"CON", false},
           {"con.x", false},
           {"Lpt3", false},
           {"vault-key", false},
           {"VAULT-ROTATION", false},
           {"a/b", false},
           {"nul.json", false},
           {"com0", true},
           {"com10", true},
           {"console", true},
           {"vault", true},
           {"vault-keys", true},
           {"a.b.c", true},
           {"gmail_work-3-x", true},
       }) {
    EXPECT_EQ(is_valid_secret_id(c.id), c.accepted) << c.id;
  }
}

// Each record can be read from an object with named keys or from an array with values by position.
// The test fixes which parts may be missing in each form and the exact bytes written back.
TEST(VaultRecordTest, ReadsTheFormsThePartsAllow) {
  struct Case {
    std::string_view text;
    bool reads;
  };
  // Secret values: every key optional, two tokens needed in the array form.
  for (const Case& c : std::initializer_list<Case>{
           {"{}", true},
           {"[null,null]", true},
           {"[]", false},
           {R"({"credentialValues":null})", false},
           {R"({"credentialValues":{"a":1}})", false},
           {R"({"accessToken":null,"refreshToken":"r"})", true},
       }) {
    EXPECT_EQ(from_json_text<ConnectionSecretValue>(c.text).has_value(), c.reads) << c.text;
  }
  // A key given twice is no error: the later value replaces the earlier one.
  auto later = from_json_text<ConnectionSecretValue>(R"({"credentialValues":{"k":"1","k":"2"}})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->credential_values.at("k"), "2");
  // The sealed plaintext is made of these bytes, so the key order and the written nulls are part
  // of the format.
  EXPECT_EQ(secret_value_bytes(ConnectionSecretValue{}),
            R"({"accessToken":null,"refreshToken":null,"oauthClientId":null,)"
            R"("oauthClientSecret":null,"credentialValues":{}})");

  // The array form of the AAD, with its ten values in key order: the generation 3 stands ninth and
  // the secret's id last.
  const std::string aad10 = R"([1,"k",null,null,null,null,null,"i",3,"s"])";
  // Envelopes: five values without a salt, never four.
  EXPECT_TRUE(from_json_text<ConnectionSecretEnvelope>(R"([1,"k","n","c",)" + aad10 + "]"));
  // The fourth value is the ciphertext, so this array ends before the AAD, which an envelope
  // cannot do without.
  EXPECT_FALSE(from_json_text<ConnectionSecretEnvelope>(R"([1,"k","n","c"])"));
  // In the object form a null salt reads as no salt, and an AAD may lack its envelope version and
  // key id. They become 0 and "" instead of failing the parse; opening such an envelope is what
  // fails, as the binding test shows with version 0.
  auto nulled = from_json_text<ConnectionSecretEnvelope>(
      R"({"version":1,"keyId":"k","nonce":"n","ciphertext":"c","kdfSalt":null,)"
      R"("aad":{"instanceId":"i","generation":3,"secretRefId":"s"}})");
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->kdf_salt);
  EXPECT_EQ(nulled->aad.envelope_version, 0u);
  EXPECT_EQ(nulled->aad.key_id, "");
  // The AAD bytes: ten keys in order, nulls included, no white space.
  EXPECT_EQ(envelope_aad_bytes(nulled->aad),
            R"({"envelopeVersion":0,"keyId":"","kdfSalt":null,"kdfAlgorithm":null,)"
            R"("kdfMemoryKib":null,"kdfIterations":null,"kdfParallelism":null,)"
            R"("instanceId":"i","generation":3,"secretRefId":"s"})");
  // A version alone makes no key configuration. The two journals below differ in version as well
  // as length: the one with four values is refused, the one with five reads.
  EXPECT_FALSE(from_json_text<VaultKeyConfig>(R"({"version":1})"));
  EXPECT_FALSE(from_json_text<RotationJournal>(R"([1,"a","b",[]])"));
  EXPECT_TRUE(from_json_text<RotationJournal>(R"([2,"a","b",[],0])"));
}

// Follows one secret from creation to the file on disk and back. The owner id has spaces, capitals
// and brackets on purpose, to show where its raw form is kept and where the slug is used.
TEST_F(VaultTest, AnInstalledSealWritesTheEnvelopeFieldByField) {
  auto ref = create_connection_secret(vault_, "  Gmail Work (team) ", 3, token("at-1"));
  ASSERT_TRUE(ref) << ref.error().text();
  // The id is built from the owner's slug, the generation and a uuid: "gmail-work--team", "3" and
  // 36 characters, joined by dashes.
  EXPECT_TRUE(ref->id.starts_with("gmail-work--team-3-")) << ref->id;
  EXPECT_TRUE(is_uuid(ref->id.substr(ref->id.size() - 36)));
  const std::string text = read_file(file(ref->id));
  EXPECT_FALSE(text.ends_with("\n"));
  auto envelope = from_json_text<ConnectionSecretEnvelope>(text);
  ASSERT_TRUE(envelope);
  // Parsing the file and writing it again gives the same bytes, so reading loses nothing that was
  // written.
  EXPECT_EQ(text, to_json_text(*envelope, json::Style::kPretty));
  EXPECT_EQ(text.find("kdfSalt\": null\n}"), std::string::npos);
  EXPECT_EQ(envelope->version, 1u);
  EXPECT_TRUE(envelope->key_id.starts_with("platform-"));
  EXPECT_EQ(envelope->key_id, current_key());
  // Base64 turns each 3 bytes into 4 characters, so a 12-byte nonce takes 16 characters without
  // padding.
  EXPECT_EQ(envelope->nonce.size(), 16u);
  EXPECT_FALSE(envelope->kdf_salt);
  const ConnectionSecretEnvelopeAad& aad = envelope->aad;
  EXPECT_EQ(aad.envelope_version, 1u);
  EXPECT_EQ(aad.key_id, envelope->key_id);
  EXPECT_FALSE(aad.kdf_salt || aad.kdf_algorithm || aad.kdf_memory_kib || aad.kdf_iterations ||
               aad.kdf_parallelism);
  // The AAD holds the owner id exactly as given, outer spaces included. The slug loses characters,
  // so it could not tell two similar owners apart.
  EXPECT_EQ(aad.instance_id, "  Gmail Work (team) ");
  EXPECT_EQ(aad.generation, 3u);
  EXPECT_EQ(aad.secret_ref_id, ref->id);
  // Ciphertext = plaintext length + tag.
  EXPECT_EQ(base64_decode(envelope->ciphertext)->size(),
            secret_value_bytes(token("at-1")).size() + 16);
  // Private on disk; the key only in the credential store; nothing in the clear anywhere.
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file(ref->id)), 0600u);
  // The search covers the whole data directory, not just the secret's own file, so a token left in
  // a temporary file or a log there would be found too.
  EXPECT_EQ(every_file(data_dir()).find("at-1"), std::string::npos);
  EXPECT_EQ(every_file(standin_root()).find("at-1"), std::string::npos);
  auto second = create_connection_secret(vault_, "###", 3, token("at-2"));
  ASSERT_TRUE(second);
  // "###" leaves nothing usable for a slug, so the id falls back to "connection".
  EXPECT_TRUE(second->id.starts_with("connection-3-"));
  // The second secret is sealed under the key the first one brought in; creating a secret does not
  // make a new key each time.
  EXPECT_EQ(from_json_text<ConnectionSecretEnvelope>(read_file(file(second->id)))->key_id,
            envelope->key_id);
  // The binding has to name the raw owner id and the generation, matching what the AAD holds.
  auto read = read_connection_secret(vault_, ref->id, SecretBinding{"  Gmail Work (team) ", 3});
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, token("at-1"));
}

// Outer white space goes, letters become lower case, and characters a file name may not hold
// become dashes. In "Gmail Work (team)" the space and the opening bracket give two dashes, while
// the closing bracket at the end leaves none.
TEST(SecretIdSlugTest, OwnerIdsBecomeFileNameStems) {
  EXPECT_EQ(secret_id_slug("  Gmail Work (team) "), "gmail-work--team");
  EXPECT_EQ(secret_id_slug("###"), "connection");
  // Dots are allowed characters, so three of them stay as they are.
  EXPECT_EQ(secret_id_slug("..."), "...");
  EXPECT_EQ(secret_id_slug("Ab #1"), "ab--1");
  // The two bytes of the accented letter give one dash: replacement goes by character, not by
  // byte.
  EXPECT_EQ(secret_id_slug("x\xC3\xA9y"), "x-y");
}

// Most cases change one thing in a good envelope and expect a certain code. Well-formed values
// that disagree give kIntegrityFailed, text or fields that cannot be decoded give kDecryptFailed,
// and an unknown key gives kKeyMissing.
TEST_F(VaultTest, OpeningChecksTheBindingAndTheTag) {
  auto ref = create_connection_secret(vault_, "app:gmail", 4, token("t"));
  ASSERT_TRUE(ref);
  const std::string original = read_file(file(ref->id));
  // Puts the text on disk under the id and reads it through the public call. A read that finds no
  // secret becomes the error "none", which matches no vault code and so cannot pass for an
  // expected failure.
  auto open_as = [&](const std::string& text, std::string_view id,
                     std::optional<SecretBinding> expected) -> Result<ConnectionSecretValue> {
    write_file(file(id), text);
    auto read = read_connection_secret(vault_, id, expected);
    if (!read) return std::unexpected(read.error());
    if (!*read) return fail("none");
    return std::move(**read);
  };
  // Starts from the original each time, so no change carries over into the next case.
  auto edited = [&](auto change) {
    auto envelope = *from_json_text<ConnectionSecretEnvelope>(original);
    change(envelope);
    return to_json_text(envelope, json::Style::kPretty);
  };
  // Spacing and key order do not matter; values do.
  bj::value reordered = *json::parse(original);
  EXPECT_TRUE(open_as(json::write(reordered), ref->id, SecretBinding{"app:gmail", 4}));
  struct Case {
    std::string name;
    std::string text;
    std::string id;
    std::optional<SecretBinding> expected;
    SecretVaultError kind;
  };
  // Without an expected binding, a fault has to show from the file and its name alone. The copy
  // called "moved" still names the old id in its AAD. The missing-key case changes both key ids
  // together, so they still agree and the failure comes from the key lookup.
  const std::vector<Case> cases = {
      {"another name", original, "moved", std::nullopt, SecretVaultError::kIntegrityFailed},
      {"expected generation + 1", original, ref->id, SecretBinding{"app:gmail", 5},
       SecretVaultError::kIntegrityFailed},
      {"another owner", original, ref->id, SecretBinding{"app:drive", 4},
       SecretVaultError::kIntegrityFailed},
      {"generation changed", edited([](auto& e) { e.aad.generation = 9; }), ref->id, std::nullopt,
       SecretVaultError::kIntegrityFailed},
      {"salt only in the aad", edited([](auto& e) { e.aad.kdf_salt = "AAAAAAAAAAAAAAAAAAAAAA=="; }),
       ref->id, std::nullopt, SecretVaultError::kIntegrityFailed},
      {"no envelope version", edited([](auto& e) { e.aad.envelope_version = 0; }), ref->id,
       std::nullopt, SecretVaultError::kIntegrityFailed},
      {"11-byte nonce", edited([](auto& e) { e.nonce = base64_encode(std::string(11, 'n')); }),
       ref->id, std::nullopt, SecretVaultError::kDecryptFailed},
      {"unpadded ciphertext", edited([](auto& e) { e.ciphertext.pop_back(); }), ref->id,
       std::nullopt, SecretVaultError::kDecryptFailed},
      {"missing key", edited([](auto& e) { e.key_id = e.aad.key_id = "platform-gone"; }), ref->id,
       std::nullopt, SecretVaultError::kKeyMissing},
      {"not json", "{", ref->id, std::nullopt, SecretVaultError::kDecryptFailed},
  };
  for (const Case& c : cases) {
    auto opened = open_as(c.text, c.id, c.expected);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(has_code(opened.error(), c.kind)) << c.name;
    // A failed read never rewrites the file.
    EXPECT_EQ(read_file(file(c.id)), c.text) << c.name;
  }
  // The right key length but another key: the tag fails.
  auto key = store_->read_vault_key(current_key());
  ASSERT_EQ(key.kind, VaultKeyRead::Kind::kPresent);
  ASSERT_TRUE(store_->write_vault_key(current_key(), std::string(32, 'w')));
  // The last case left "{" in this file; open_as writes the original envelope back before reading,
  // so only the key is wrong.
  auto wrong = open_as(original, ref->id, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(has_code(wrong.error(), SecretVaultError::kIntegrityFailed));
}

// The folder gets one envelope, one legacy file and several files that must not count.
TEST_F(VaultTest, ScansCountEnvelopesAndLegacyFilesOnly) {
  ASSERT_TRUE(create_connection_secret(vault_, "a", 1, token("x")));
  write_file(file("legacy-plain"), R"({"accessToken":"p"})");
  // The ending is compared with case, so "x.JSON" is no secret file to the scans.
  write_file(dir() / "x.JSON", "{}");
  write_file(dir() / "notes.txt", "{}");
  // A valid name whose text is neither an envelope nor a plain value: it is left out of both
  // results without failing them.
  write_file(dir() / "broken.json", "[1,2,3]");
  write_file(dir() / ("legacy." + new_uuid_v4() + ".tmp"), "{}");
  auto ids = list_envelope_secret_ids(vault_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1u);
  auto legacy = count_legacy_secret_files(vault_);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, 1u);
  // The space makes this an invalid id, and this single file turns both scans, which had just
  // succeeded, into errors.
  write_file(dir() / "bad name.json", "{}");
  EXPECT_TRUE(
      has_code(list_envelope_secret_ids(vault_).error(), SecretVaultError::kIntegrityFailed));
  EXPECT_TRUE(
      has_code(count_legacy_secret_files(vault_).error(), SecretVaultError::kIntegrityFailed));
  // A missing folder is empty.
  auto elsewhere = open_secret_vault_with(temp_path() / "none", store_, false, nullptr);
  EXPECT_EQ(list_envelope_secret_ids(elsewhere)->size(), 0u);
}

TEST_F(VaultTest, WritingOverAnEnvelopeLeavesNoBackupAndAnInterruptedSwapIsPutBack) {
  auto ref = create_connection_secret(vault_, "a", 1, token("x"));
  ASSERT_TRUE(ref);
  ASSERT_TRUE(insert_connection_secret(vault_, "a", 1, "chosen", token("y")));
  auto envelope = read_secret_envelope(vault_, "chosen");
  ASSERT_TRUE(envelope);
  // The file already exists, so this write has to swap it, unlike the first write under a new
  // name.
  ASSERT_TRUE(write_secret_envelope(vault_, "chosen", *envelope));
  for (const std::string& name : nuvra::testing::names_in(dir())) {
    EXPECT_FALSE(name.ends_with(".bak") || name.ends_with(".tmp")) << name;
  }
  // Killed between the two renames: only the backup holds the envelope.
  const std::string text = read_file(file("chosen"));
  // Moving the file to a backup name leaves the folder just as a stop between the two renames
  // would.
  fs::rename(file("chosen"), storage::uuid_backup_path(file("chosen"), new_uuid_v4()));
  // And a stale backup beside a file that is in place.
  write_file(storage::uuid_backup_path(file(ref->id), new_uuid_v4()), "old");
  // "chosen" is not in place, so this read runs the repair. The repair covers the whole folder,
  // which is why the stale backup of the other secret goes as well.
  auto read = read_connection_secret(vault_, "chosen", SecretBinding{"a", 1});
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
  EXPECT_EQ(**read, token("y"));
  // The envelope comes back byte for byte: it is renamed into place, not written anew.
  EXPECT_EQ(read_file(file("chosen")), text);
  for (const std::string& name : nuvra::testing::names_in(dir())) {
    EXPECT_FALSE(name.ends_with(".bak")) << name;
  }
}

// The counterpart of the test above: here the file is in place, so the read does not start the
// repair.
TEST_F(VaultTest, AReadOfAFileInPlaceGivesItAndTheNextChangeDropsItsStaleBackup) {
  auto ref = create_connection_secret(vault_, "a", 1, token("x"));
  ASSERT_TRUE(ref);
  const fs::path stale = storage::uuid_backup_path(file(ref->id), new_uuid_v4());
  write_file(stale, "old");
  auto read = read_connection_secret(vault_, ref->id, SecretBinding{"a", 1});
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
  EXPECT_EQ(**read, token("x"));
  // A read looks at its own file only; the backup waits for the next change.
  EXPECT_TRUE(fs::exists(stale));
  // Creating an unrelated secret takes the lock for changes, and with it comes the repair of the
  // whole folder.
  ASSERT_TRUE(create_connection_secret(vault_, "b", 1, token("y")));
  EXPECT_FALSE(fs::exists(stale));
  // Dropping the backup must leave the file itself alone; "old" must not have replaced it.
  auto again = read_connection_secret(vault_, ref->id, SecretBinding{"a", 1});
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, token("x"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::secret_vault
