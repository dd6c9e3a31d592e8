// The registry document and file: its records' forms, the account scopes and the move of a
// registry from before them, the save, the token sweep, the refresh test and the secret read
// of a refresh.
#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/auth/auth_test_support.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage/atomic_file.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"

namespace nuvra::domain::connectors::auth {
namespace {

using test_support::at;
using test_support::RegistryTest;
namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;
using L = ConnectionLifecycleState;

// A registry document reads either as an object keyed by field name or as an array in field order.
// A field left out takes its default, but an explicit null or a value of the wrong type fails the
// whole read. "[3]" sets only the first field, so the version is 3, while "[1,{},[],4]" fails
// because it holds one element more than the three fields.
TEST(RegistryRecordTest, DocumentsReadAsThePartsSay) {
  struct Case {
    std::string_view text;
    bool reads;
    // Rows that give no version expect the default of 1. On rows that must fail, this value is
    // never compared.
    std::uint32_t version = 1;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"{}", true},
           {"[]", true},
           {"[3]", true, 3},
           {R"({"version":2,"revision":9})", true, 2},
           {R"({"version":-1})", false},
           {R"({"version":1.5})", false},
           {R"({"version":null})", false},
           {R"({"connections":null})", false},
           {R"({"pendingSessions":{}})", false},
           {R"([1,{},[],4])", false},
       }) {
    auto registry = from_json_text<ConnectionAuthRegistry>(c.text);
    EXPECT_EQ(registry.has_value(), c.reads) << c.text;
    // A failed read holds no value, so the version is compared only after a successful one.
    if (registry) {
      EXPECT_EQ(registry->version, c.version) << c.text;
    }
  }
  // The pretty form is compared byte for byte: field order, two-space indent, empty containers on
  // one line and no newline at the end. Changing any of these changes what every save writes.
  EXPECT_EQ(to_json_text(ConnectionAuthRegistry{}, json::Style::kPretty),
            "{\n  \"version\": 1,\n  \"connections\": {},\n  \"pendingSessions\": []\n}");
  const std::string state_a = R"({"instanceId":"a","connectorId":"x","authKind":"oauth",)"
                              R"("lifecycleState":"connected","generation":1,"updatedAt":"t"})";
  // Differs from state_a in its connector, its generation and an extra field "x" that the record
  // does not know.
  const std::string state_b =
      R"({"instanceId":"a","connectorId":"y","authKind":"oauth",)"
      R"("lifecycleState":"connected","generation":2,"updatedAt":"t","x":1})";
  // The key "a" appears twice on purpose. The later entry replaces the earlier one, so generation
  // 2 is expected and not 1, and the repeat is no error.
  auto twice = from_json_text<ConnectionAuthRegistry>(R"({"connections":{"a":)" + state_a +
                                                      R"(,"a":)" + state_b + "}}");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->connections.at("a").generation, 2u);
  EXPECT_FALSE(twice->connections.at("a").auth);
  // Writing back is not a copy of the input: the auth that was absent comes out as an explicit
  // null, and the unknown "x" is gone because reading did not keep it.
  const std::string written = to_json_text(twice->connections.at("a"));
  EXPECT_NE(written.find(R"("auth":null)"), std::string::npos);
  EXPECT_EQ(written.find(R"("x")"), std::string::npos);
}

TEST(RegistryRecordTest, StatesSnapshotsAndSessionsKeepTheirRules) {
  // The generation is passed as raw JSON text, so numbers the field cannot hold, such as -1 and
  // 1.5, can be spliced in.
  auto state = [](std::string_view lifecycle, std::string_view generation) {
    return from_json_text<ConnectionAuthState>(
        std::string(
            R"({"instanceId":"a","connectorId":"x","authKind":"oauth","lifecycleState":")") +
        std::string(lifecycle) + R"(","generation":)" + std::string(generation) +
        R"(,"updatedAt":"t"})");
  };
  // Generation 0 is valid. Lifecycle names must match exactly, so "Connected" with a capital fails
  // on the next line.
  EXPECT_TRUE(state("token_expired", "0"));
  EXPECT_FALSE(state("Connected", "1"));
  EXPECT_FALSE(state("connected", "-1"));
  EXPECT_FALSE(state("connected", "1.5"));
  auto snapshot = from_json_text<ConnectionAuthSnapshot>("{}");
  ASSERT_TRUE(snapshot);
  const std::string all = to_json_text(*snapshot);
  // With nothing set, no value contains a colon, so counting colons counts keys: all 18 are
  // written even when empty. A field added to the snapshot changes this number.
  EXPECT_EQ(std::count(all.begin(), all.end(), ':'), 18);
  EXPECT_NE(all.find(R"("scopes":[])"), std::string::npos);
  EXPECT_NE(all.find(R"("connectionConfig":{})"), std::string::npos);
  // The list and the map may be left out but may not be null, unlike the optional fields, where
  // null means absent (see refreshAttempts below).
  EXPECT_FALSE(from_json_text<ConnectionAuthSnapshot>(R"({"scopes":null})"));
  EXPECT_FALSE(from_json_text<ConnectionAuthSnapshot>(R"({"connectionConfig":null})"));
  // 4294967296 is 2^32, one more than an unsigned 32-bit count can hold. It is refused instead of
  // wrapping round to 0.
  EXPECT_FALSE(from_json_text<ConnectionAuthSnapshot>(R"({"refreshAttempts":4294967296})"));
  EXPECT_TRUE(from_json_text<ConnectionAuthSnapshot>(R"({"refreshAttempts":null})"));
  // In array form the trailing fields may be missing: 13 elements read although the object form
  // has 18 keys. The 8-element array below stops after the scopes, before the connection config in
  // twelfth place, and fails.
  EXPECT_TRUE(from_json_text<ConnectionAuthSnapshot>(
      R"([null,null,null,null,null,null,null,[],null,null,null,{},null])"));
  EXPECT_FALSE(
      from_json_text<ConnectionAuthSnapshot>(R"([null,null,null,null,null,null,null,[]])"));

  // Eleven elements end at the expiry time. The two flags checked below are not among them and
  // read as false; dropping one more element takes away the expiry, which is required, so that
  // read fails.
  const std::string eleven = R"(["s","a","c",null,"n",null,[],null,3,"t0","t1"])";
  auto session = from_json_text<ConnectionPendingOAuthSession>(eleven);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->consumed);
  EXPECT_FALSE(session->retains_authorization);
  EXPECT_FALSE(from_json_text<ConnectionPendingOAuthSession>(
      R"(["s","a","c",null,"n",null,[],null,3,"t0"])"));
  auto object = from_json_text<ConnectionPendingOAuthSession>(
      R"({"sessionId":"s","instanceId":"a","connectorId":"c","stateNonce":"n","generation":1,)"
      R"("startedAt":"t0","expiresAt":"t1"})");
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->scopes.empty());
  // The same object as above with scopes set to null: absent means an empty list, null is an
  // error.
  EXPECT_FALSE(from_json_text<ConnectionPendingOAuthSession>(
      R"({"sessionId":"s","instanceId":"a","connectorId":"c","stateNonce":"n","generation":1,)"
      R"("startedAt":"t0","expiresAt":"t1","scopes":null})"));
}

TEST_F(RegistryTest, PlainLocalUseReadsANewDocumentAndWritesNothing) {
  EXPECT_EQ(location_.path, data_dir() / "state" / "connection-auth" / "registry.json");
  EXPECT_FALSE(location_.account_id);
  EXPECT_EQ(load(), ConnectionAuthRegistry{});
  EXPECT_FALSE(fs::exists(location_.path));
  write_file(location_.path, R"({"connections":{}})");
  EXPECT_EQ(load().version, 1u);
  // Damaged text is an error, not an empty registry, and the file keeps its bytes. Treating it as
  // empty would let the next save replace the stored connections.
  write_file(location_.path, "{");
  auto broken = load_connection_auth_registry(location_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("解析 connection auth registry 失败: "));
  EXPECT_EQ(read_file(location_.path), "{");
}

// Builds the links table that decides between the local scopes, one row for each account. Call it
// once per test, since the plain CREATE TABLE fails when the table is already there. The folder is
// made first because SQLite does not create missing folders.
void link_accounts(const std::vector<std::string>& accounts) {
  fs::create_directories(storage_plane::app_db_path().parent_path());
  auto db = storage::Connection::open(storage_plane::app_db_path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE cloud_account_links (account_id TEXT)"));
  for (const std::string& account : accounts) {
    auto insert = db->prepare("INSERT INTO cloud_account_links VALUES (?1)");
    ASSERT_TRUE(insert && insert->bind_text(1, account) && insert->run());
  }
}

TEST_F(RegistryTest, ScopesFollowTheAccountAndTheLinksOfTheMachine) {
  // An app.db without the links table: plain local use.
  fs::create_directories(storage_plane::app_db_path().parent_path());
  ASSERT_TRUE(storage::Connection::open(storage_plane::app_db_path()));
  EXPECT_EQ(resolve_connection_auth_registry_path().path.filename(), "registry.json");
  link_accounts({"acct-1"});
  EXPECT_EQ(resolve_connection_auth_registry_path().path.filename(), "local-after-cloud.json");
  // An unverified account, or a blank id, is not a scope of its own.
  sign_in(false, "acct-1");
  EXPECT_EQ(resolve_connection_auth_registry_path().path.filename(), "local-after-cloud.json");
  sign_in(true, "  ");
  EXPECT_EQ(resolve_connection_auth_registry_path().path.filename(), "local-after-cloud.json");
  // The id is trimmed before it is hashed into a file name, so " abc " and "abc" share one file.
  // The location still carries the untrimmed id, as the last check shows.
  sign_in(true, " abc ");
  auto padded = resolve_connection_auth_registry_path();
  sign_in(true, "abc");
  auto plain = resolve_connection_auth_registry_path();
  EXPECT_EQ(padded.path, plain.path);
  EXPECT_EQ(padded.path, data_dir() / "state" / "connection-auth" / "accounts" /
                             (sha256_hex_of_bytes("abc") + ".json"));
  EXPECT_EQ(padded.account_id, " abc ");
}

TEST_F(RegistryTest, ARegistryFromBeforeScopesMovesOnlyToTheOneLinkedAccount) {
  ConnectionAuthRegistry old;
  old.connections["app:a"] = entry("app:a", L::kConnected, 2);
  save(old);
  // The fixture's location stays the plain local path after accounts are linked, so later save()
  // calls in this test still write the legacy file.
  const fs::path legacy = location_.path;
  link_accounts({"acct-1", "acct-2"});
  sign_in(true, "acct-1");
  auto account = resolve_connection_auth_registry_path();
  // Two linked accounts: the old file may be the other's.
  auto empty = load_connection_auth_registry(account);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->connections.empty());
  EXPECT_TRUE(fs::exists(legacy));

  // Removing the second link leaves acct-1 as the only possible owner, which is what allows the
  // move. The account location resolved earlier stays valid, as the signed-in account has not
  // changed.
  auto db = storage::Connection::open(storage_plane::app_db_path());
  ASSERT_TRUE(db && db->exec("DELETE FROM cloud_account_links WHERE account_id = 'acct-2'"));
  // The legacy file is parsed before it is moved. Text that cannot be read gives an error with its
  // own prefix and leaves the file in place, so nothing is lost.
  write_file(legacy, "not json");
  auto broken = load_connection_auth_registry(account);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("解析旧 connection auth registry 失败: "));
  EXPECT_TRUE(fs::exists(legacy));

  // Puts readable content back, so that the next load of the account scope carries the entry over,
  // creates the account file and removes the legacy one.
  save(old);
  auto moved = load_connection_auth_registry(account);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->connections.at("app:a").generation, 2u);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(account.path));
  // An account file that exists leaves a new legacy file alone.
  save(ConnectionAuthRegistry{});
  ASSERT_TRUE(load_connection_auth_registry(account));
  EXPECT_TRUE(fs::exists(legacy));
}

TEST_F(RegistryTest, SavingCreatesTheFolderAndLeavesNoBackup) {
  ConnectionAuthRegistry registry;
  registry.connections["a"] = entry("a", L::kConnected, 1);
  save(registry);
  // The second save matters: only now is there an old file to swap out through a backup. The
  // folder listing then shows that neither the temporary file nor the backup stays behind.
  save(registry);
  EXPECT_EQ(nuvra::testing::names_in(location_.path.parent_path()),
            (std::set<std::string>{"registry.json"}));
  EXPECT_FALSE(file_text().ends_with("\n"));
  EXPECT_EQ(load(), registry);
  // A folder where the file's folder should be: the write fails and nothing else changes.
  write_file(data_dir() / "state" / "blocked", "");
  auto failed =
      save_connection_auth_registry(data_dir() / "state" / "blocked" / "r.json", registry);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("写入 connection auth registry 失败: "));
}

// A save killed between moving the old file aside and moving the new one in leaves only the
// backup; the next read puts it back instead of finding no connections.
TEST_F(RegistryTest, ASaveKilledBetweenItsRenamesLosesNoConnection) {
  ConnectionAuthRegistry registry;
  registry.connections["a"] = entry("a", L::kConnected, 1);
  save(registry);
  // Leaves the folder as an interrupted save would: no registry file, and the old content under a
  // backup name of the form the restore looks for.
  std::filesystem::rename(location_.path, storage::uuid_backup_path(location_.path, new_uuid_v4()));
  EXPECT_EQ(load(), registry);
  // The backup was moved back, not copied, so only the registry file remains.
  EXPECT_EQ(nuvra::testing::names_in(location_.path.parent_path()),
            (std::set<std::string>{"registry.json"}));
  // Without a backup a missing file is still an empty registry.
  std::filesystem::remove(location_.path);
  EXPECT_TRUE(load().connections.empty());
}

// A read that found no file while a live save was between its renames may reach the restore
// only after the save has put its new file in place and before it removed its backup: the new
// file stays (putting the backup over it lost the connection the save had just added).
TEST_F(RegistryTest, ARestoreTooLateForALiveSaveKeepsItsNewFile) {
  ConnectionAuthRegistry before;
  before.connections["a"] = entry("a", L::kConnected, 1);
  save(before);
  const std::filesystem::path backup = storage::uuid_backup_path(location_.path, new_uuid_v4());
  std::filesystem::rename(location_.path, backup);  // the save's first rename
  ConnectionAuthRegistry after = before;
  after.connections["b"] = entry("b", L::kExchanging, 1);
  // No file is at the path now, so this save has nothing to set aside, and the backup made above
  // stays for the restore to find.
  save(after);  // its second: the new file is in, the backup not yet removed
  restore_interrupted_registry_swap(location_.path);
  EXPECT_EQ(load(), after);
  // With no file there, the same call still brings the backup back.
  std::filesystem::remove(location_.path);
  restore_interrupted_registry_swap(location_.path);
  EXPECT_EQ(load(), before);
  EXPECT_EQ(nuvra::testing::names_in(location_.path.parent_path()),
            (std::set<std::string>{"registry.json"}));
}

TEST_F(RegistryTest, TheTokenSweepMarksOnlyConnectedExpiredEntries) {
  ConnectionAuthRegistry registry;
  // Adds one entry under its own id. The optional auth part has to be created before its fields
  // are set.
  auto with_expiry = [&](std::string id, L lifecycle, std::optional<std::string> expires,
                         std::optional<std::string> error = {}) {
    ConnectionAuthState state = entry(id, lifecycle, 1);
    state.auth.emplace();
    state.auth->expires_at = std::move(expires);
    state.auth->last_error = std::move(error);
    registry.connections[id] = state;
  };
  // The sweep's clock reads 10:00:00. "past", "kept-error" and "exact" are connected and at or
  // beyond their expiry, which gives the count of 3. "refreshing" has expired too but is not
  // connected, so it keeps its state.
  with_expiry("past", L::kConnected, "2026-03-01T09:59:59+00:00");
  with_expiry("kept-error", L::kConnected, "2026-03-01T09:00:00+00:00", "earlier");
  with_expiry("exact", L::kConnected, "2026-03-01T10:00:00+00:00");
  with_expiry("unreadable", L::kConnected, "soon");
  with_expiry("absent", L::kConnected, std::nullopt);
  with_expiry("future", L::kConnected, "2026-03-01T10:00:01+00:00");
  with_expiry("refreshing", L::kRefreshing, "2026-03-01T09:00:00+00:00");
  save(registry);
  auto changed = mark_expired_connection_tokens(location_);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 3u);
  ConnectionAuthRegistry after = load();
  EXPECT_EQ(after.connections.at("past").lifecycle_state, L::kTokenExpired);
  // The sweep fills in an error text only where there is none; an earlier one is kept.
  EXPECT_EQ(after.connections.at("past").auth->last_error, "connection access token expired");
  EXPECT_EQ(after.connections.at("kept-error").auth->last_error, "earlier");
  EXPECT_EQ(after.connections.at("exact").lifecycle_state, L::kTokenExpired);
  for (std::string id : {"unreadable", "absent", "future"}) {
    EXPECT_EQ(after.connections.at(id).lifecycle_state, L::kConnected) << id;
  }
  EXPECT_EQ(after.connections.at("refreshing").lifecycle_state, L::kRefreshing);
  EXPECT_EQ(after.connections.at("past").updated_at, "2026-03-01T10:00:00+00:00");
  // A save swaps in a new file, which changes the inode. The same inode after a second sweep,
  // which finds nothing left to mark, shows that the file was not written again.
  const ino_t written = inode();
  ASSERT_EQ(*mark_expired_connection_tokens(location_), 0u);
  EXPECT_EQ(inode(), written);
}

TEST(RefreshDueTest, TheTestsRunInOrder) {
  const Timestamp now = at("2026-03-01T10:00:00+00:00");
  // A state that is due as it stands: connected by oauth, with a secret and an expiry exactly 60 s
  // after now. Each case changes one thing, so a wrong answer points to one rule.
  auto base = [] {
    ConnectionAuthState s;
    s.instance_id = "i";
    s.auth_kind = "oauth";
    s.lifecycle_state = L::kConnected;
    s.auth.emplace();
    s.auth->secret_ref = secret_vault::ConnectionSecretRef{"id", "t"};
    s.auth->expires_at = "2026-03-01T10:01:00+00:00";
    return s;
  };
  struct Case {
    std::string name;
    std::function<void(ConnectionAuthState&, std::vector<ConnectionPendingOAuthSession>&)> change;
    bool due;
  };
  // Any session of the same instance blocks a refresh, even a consumed one. An unknown refresh
  // availability counts as available. An unreadable expiry means not due, while an unreadable
  // failure time imposes no wait.
  const std::vector<Case> cases = {
      {"expires in exactly 60 s", [](auto&, auto&) {}, true},
      {"expires in 61 s", [](auto& s, auto&) { s.auth->expires_at = "2026-03-01T10:01:01+00:00"; },
       false},
      {"token expired", [](auto& s, auto&) { s.lifecycle_state = L::kTokenExpired; }, true},
      {"refreshing", [](auto& s, auto&) { s.lifecycle_state = L::kRefreshing; }, false},
      {"api key", [](auto& s, auto&) { s.auth_kind = "api-key"; }, false},
      {"a consumed session",
       [](auto&, auto& p) { p.push_back({.instance_id = "i", .consumed = true}); }, false},
      {"another instance's session", [](auto&, auto& p) { p.push_back({.instance_id = "j"}); },
       true},
      {"refresh unavailable", [](auto& s, auto&) { s.auth->refresh_available = false; }, false},
      {"refresh available unknown", [](auto& s, auto&) { s.auth->refresh_available.reset(); },
       true},
      {"exhausted", [](auto& s, auto&) { s.auth->refresh_exhausted_at = "x"; }, false},
      {"refresh authorization over",
       [](auto& s, auto&) { s.auth->refresh_expires_at = "2026-03-01T10:00:00+00:00"; }, false},
      {"no expiry", [](auto& s, auto&) { s.auth->expires_at.reset(); }, false},
      {"unreadable expiry", [](auto& s, auto&) { s.auth->expires_at = "x"; }, false},
      {"no secret", [](auto& s, auto&) { s.auth->secret_ref.reset(); }, false},
      {"two failures 119 s ago",
       [](auto& s, auto&) {
         // After failures a refresh waits, and the waits tested fit 30 s doubled for each counted
         // failure: two give 30 * 4 = 120 s. At 119 s it is not due, at exactly 120 s it is.
         s.auth->refresh_attempts = 2;
         s.auth->last_refresh_failure_at = "2026-03-01T09:58:01+00:00";
       },
       false},
      {"two failures 120 s ago",
       [](auto& s, auto&) {
         s.auth->refresh_attempts = 2;
         s.auth->last_refresh_failure_at = "2026-03-01T09:58:00+00:00";
       },
       true},
      {"nine failures 959 s ago",
       [](auto& s, auto&) {
         // The doubling stops at five: 30 * 32 = 960 s, where nine doublings would give 15360 s.
         // 09:44:01 is 959 s before now, one second too early.
         s.auth->refresh_attempts = 9;
         s.auth->last_refresh_failure_at = "2026-03-01T09:44:01+00:00";
       },
       false},
      {"nine failures 960 s ago",
       [](auto& s, auto&) {
         s.auth->refresh_attempts = 9;
         s.auth->last_refresh_failure_at = "2026-03-01T09:44:00+00:00";
       },
       true},
      {"a failure without a count, 29 s ago",
       [](auto& s, auto&) { s.auth->last_refresh_failure_at = "2026-03-01T09:59:31+00:00"; },
       false},
      {"an unreadable failure time", [](auto& s, auto&) { s.auth->last_refresh_failure_at = "x"; },
       true},
  };
  for (const Case& c : cases) {
    // A fresh state and an empty session list for each case, so no change carries over to the
    // next.
    ConnectionAuthState state = base();
    std::vector<ConnectionPendingOAuthSession> pending;
    c.change(state, pending);
    EXPECT_EQ(is_connection_refresh_due(state, pending, now), c.due) << c.name;
  }
}

TEST_F(RegistryTest, ARefreshReadsTheGenerationBeforeOnlyWhileOnItsWay) {
  secret_vault::ConnectionSecretValue value;
  value.refresh_token = "rt";
  // The secret is stored under generation 4 and the entry below stands at 5. The read under 5
  // fails its integrity check, and the retry under 4 finds the token because the entry is
  // refreshing.
  auto ref = store_connection_secret("app:x", 4, value);
  ASSERT_TRUE(ref);
  ConnectionAuthState state = entry("app:x", L::kRefreshing, 5);
  auto read = read_connection_secret_for_refresh(state, *ref);
  // Checks both layers before the dereference: the read succeeded, and it found a secret.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->refresh_token, "rt");
  // Outside a refresh there is no second try. The same secret and generations now give the vault's
  // integrity error.
  for (L lifecycle : {L::kConnected, L::kError}) {
    state.lifecycle_state = lifecycle;
    auto refused = read_connection_secret_for_refresh(state, *ref);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "connection_secret_vault_integrity_failed");
  }
  // Generation 0 has none before it, and the number is unsigned, so subtracting one would wrap to
  // a huge value. The secret is bound to generation 1, so the read under 0 fails and stays failed
  // even while refreshing.
  auto zero = store_connection_secret("app:z", 1, value);
  ASSERT_TRUE(zero);
  ConnectionAuthState first = entry("app:z", L::kRefreshing, 0);
  EXPECT_FALSE(read_connection_secret_for_refresh(first, *zero));
}

}  // namespace
}  // namespace nuvra::domain::connectors::auth
