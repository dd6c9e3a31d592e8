// The connection store refresh and its fingerprints: what changes them and what does not, the
// 30-second freshness, the derived media-generation grants, a corrupt registry.
#include "commands/connectors/projection_reads.h"

#include "commands/connectors/connection_test_support.h"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/store/connection_store.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace store = domain::connectors::store;

// Exercises the refresh of the stored connection rows and the two fingerprints behind it against a
// real application database. The fixture holds its own handle, db_, for planting, altering and
// reading rows with raw SQL, while the functions under test are called without a connection and
// reach the same database themselves. The hash tests come first and need no database. The later
// ones compare fingerprints before and after one change at a time, or overwrite a display name and
// watch whether a refresh puts it back.
class ProjectionReadsTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    db_ = std::move(*db);
  }
  // A failed ASSERT_TRUE leaves only this helper, so the test body runs on; the printed SQL tells
  // which statement failed.
  void exec(const std::string& sql) {
    Status s = db_.exec(sql);
    ASSERT_TRUE(s) << s.error().text() << "\n" << sql;
  }
  // The arguments are pasted into the SQL unescaped, so none may hold a single quote. The id
  // doubles as the display name, and both timestamps are the fixed text 't'.
  void instance(std::string id, std::string connector, std::string kind, std::string status,
                std::string capabilities, std::string metadata = "{}") {
    exec(fmt::format(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
        "status, auth_kind, capability_ids_json, metadata_json, created_at, updated_at) VALUES "
        "('{}', '{}', '{}', 'provider-api', '{}', '{}', 'api-key', '{}', '{}', 't', 't')",
        id, connector, kind, id, status, capabilities, metadata));
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and 0 is returned.
  std::uint64_t store_print() {
    auto f = compute_connection_store_fingerprint();
    EXPECT_TRUE(f) << f.error().text();
    return f ? *f : 0;
  }
  std::uint64_t inputs_print() {
    auto f = compute_connection_inputs_fingerprint();
    EXPECT_TRUE(f) << f.error().text();
    return f ? *f : 0;
  }
  std::string column(const std::string& sql) {
    auto s = db_.prepare(sql);
    auto r = s->step();
    return r && *r == storage::StepResult::kRow ? s->column_text(0) : "<none>";
  }
  storage::Connection db_;
};

std::uint64_t hash_of(std::string_view json_text) {
  SipHasher13 h;
  hash_json_canonically(*json::parse(json_text), h);
  return h.finish();
}

TEST(Fingerprints, SipHashAndTheCanonicalWalk) {
  // SipHash-1-3 of nothing under the zero key, as the reference implementation gives it.
  EXPECT_EQ(SipHasher13().finish(), 0xd1fba762150c532cULL);
  // Ten bytes cut after the second: the second write has to fill up the 8-byte block begun by "ab"
  // and leave two bytes over, so this checks that the tail is carried between writes.
  SipHasher13 split, whole;
  split.write("ab");
  split.write("cdefghij");
  whole.write("abcdefghij");
  EXPECT_EQ(split.finish(), whole.finish());
  EXPECT_EQ(whole.finish(), 0xf47c264806c40ff1ULL);
  // Member order must not count, since equal objects may be written in different orders, but array
  // order must.
  EXPECT_EQ(hash_of(R"({"a":1,"b":[1,2]})"), hash_of(R"({"b":[1,2],"a":1})"));
  EXPECT_NE(hash_of(R"({"b":[1,2]})"), hash_of(R"({"b":[2,1]})"));
  // The kind of a value goes into the hash too: an empty object differs from an empty string, and
  // the text "1" from the number 1.
  EXPECT_NE(hash_of(R"({})"), hash_of(R"("")"));
  EXPECT_NE(hash_of(R"("1")"), hash_of(R"(1)"));
}

TEST(Fingerprints, VolatileFieldsGoOnlyBesideALifecycleState) {
  bj::value v =
      *json::parse(R"({"x":{"lifecycleState":"connected","generation":3,"updatedAt":"t","keep":1,)"
                   R"("auth":{"expiresAt":"e","secretRef":{"id":"s"},"scopes":[]}},)"
                   R"("y":{"generation":3,"lastDetectedAt":"d","z":[{"lastDetectedAt":"d"}]}})");
  // Below x, which has a lifecycleState, generation and updatedAt go, and so do expiresAt and
  // secretRef inside its auth object, although that object has no state of its own. y has no state
  // and keeps its generation.
  strip_volatile_auth_fields(v);
  // This pass depends on no neighbouring field: lastDetectedAt goes from y and from the object
  // inside the array, which is left as {}.
  strip_last_detected_at(v);
  EXPECT_EQ(
      json::write(v),
      R"({"x":{"auth":{"scopes":[]},"keep":1,"lifecycleState":"connected"},"y":{"generation":3,"z":[{}]}})");
}

TEST_F(ProjectionReadsTest, TheStoreFingerprintIgnoresTimesAndSecretsButNotGrants) {
  const std::uint64_t empty = store_print();
  EXPECT_EQ(store_print(), empty);
  instance(
      "app:a", "svc", "app", "configured", R"(["x.read"])",
      R"({"b":1,"lastDetectedAt":"now","auth":{"lifecycleState":"connected","expiresAt":"1"}})");
  const std::uint64_t one = store_print();
  EXPECT_NE(one, empty);
  // Changes only what must not count: two time columns, lastDetectedAt, the expiry beside a
  // lifecycleState, and the order of the metadata keys.
  exec(
      "UPDATE app_connection_instances SET updated_at = 'later', last_tested_at = 'x', "
      "metadata_json = '{\"auth\":{\"expiresAt\":\"2\",\"lifecycleState\":\"connected\"},"
      "\"lastDetectedAt\":\"then\",\"b\":1}'");
  EXPECT_EQ(store_print(), one);
  exec("UPDATE app_connection_instances SET metadata_json = '{\"b\":2}'");
  EXPECT_NE(store_print(), one);
  // NULL-free empty metadata text and an empty JSON string hash alike; an empty object does not.
  exec("UPDATE app_connection_instances SET metadata_json = ''");
  const std::uint64_t blank = store_print();
  exec("UPDATE app_connection_instances SET metadata_json = '\"\"'");
  EXPECT_EQ(store_print(), blank);
  exec("UPDATE app_connection_instances SET metadata_json = '{}'");
  EXPECT_NE(store_print(), blank);
  // Taken anew because the metadata was just changed; the grant must be the only difference from
  // here on.
  const std::uint64_t before_grant = store_print();
  exec(
      "INSERT INTO app_connection_grants (id, instance_id, scope_kind, scope_id, status, "
      "created_at, updated_at) VALUES ('g', 'app:a', 'capability', 'x.read', 'active', 't', 't1')");
  const std::uint64_t granted = store_print();
  EXPECT_NE(granted, before_grant);
  // Unlike the updated_at of an instance, that of a grant is part of the fingerprint.
  exec("UPDATE app_connection_grants SET updated_at = 't2'");
  EXPECT_NE(store_print(), granted);
}

TEST_F(ProjectionReadsTest, TheInputsFingerprintFollowsTheMcpFileAndTheRegistry) {
  const std::uint64_t base = inputs_print();
  const auto mcp = storage_plane::state_path("mcp") / "servers.json";
  nuvra::testing::write_file(mcp, R"({"servers":[]})");
  const std::uint64_t with_file = inputs_print();
  EXPECT_NE(with_file, base);
  // Removing the file brings back the first value, so the fingerprint follows the present content
  // and keeps no trace of earlier changes.
  std::filesystem::remove(mcp);
  EXPECT_EQ(inputs_print(), base);
  nuvra::testing::write_file(
      storage_plane::connection_auth_registry_file(),
      R"({"version":1,"connections":{"a":{"instanceId":"a","connectorId":"c","authKind":"api-key",)"
      R"("lifecycleState":"connected","generation":1,"auth":null,"updatedAt":"t1"}}})");
  const std::uint64_t registered = inputs_print();
  EXPECT_NE(registered, base);
  // Only generation (1 to 7) and updatedAt (t1 to t2) differ, both beside a lifecycleState, so
  // they are stripped before hashing. A mere token renewal therefore does not count as changed
  // inputs.
  nuvra::testing::write_file(
      storage_plane::connection_auth_registry_file(),
      R"({"version":1,"connections":{"a":{"instanceId":"a","connectorId":"c","authKind":"api-key",)"
      R"("lifecycleState":"connected","generation":7,"auth":null,"updatedAt":"t2"}}})");
  EXPECT_EQ(inputs_print(), registered);
}

TEST_F(ProjectionReadsTest, RowsAreRefreshedAtMostEveryThirtySecondsWhileInputsStay) {
  // Must be installed before the first refresh, whose end time starts the 30 seconds. Being
  // declared before the scoped installation, the clock is also destroyed after it.
  ManualClock clock(*parse_rfc3339("2026-03-01T00:00:00Z"));
  ScopedClockForTesting installed(clock);
  ASSERT_TRUE(refresh_connection_projection_if_stale());
  EXPECT_EQ(column("SELECT id FROM app_connection_instances WHERE connector_id = 'custom-api'"),
            "app:custom-api:1");
  // A row the refresh would delete stays while the pair is fresh.
  exec("UPDATE app_connection_instances SET display_name = 'mark' ");
  // 29.9 s count as 29 whole seconds, which is still fresh. Editing the rows by hand does not end
  // the freshness either, so a surviving 'mark' shows that no refresh ran.
  clock.advance(std::chrono::milliseconds(29'900));
  ASSERT_TRUE(refresh_connection_projection_if_stale());
  EXPECT_EQ(column("SELECT display_name FROM app_connection_instances WHERE connector_id = "
                   "'custom-api'"),
            "mark");
  // Now 30.1 s since the refresh, or 30 whole seconds, which is no longer less than 30; the
  // refresh writes the catalog's name back.
  clock.advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(refresh_connection_projection_if_stale());
  EXPECT_EQ(column("SELECT display_name FROM app_connection_instances WHERE connector_id = "
                   "'custom-api'"),
            "Custom API");
  // A clock set back does not keep the pair fresh.
  exec("UPDATE app_connection_instances SET display_name = 'mark' ");
  // The elapsed time becomes negative. A plain "less than 30" would take that as fresh until the
  // clock had caught up again.
  clock.advance(-std::chrono::minutes(5));
  ASSERT_TRUE(refresh_connection_projection_if_stale());
  EXPECT_EQ(column("SELECT display_name FROM app_connection_instances WHERE connector_id = "
                   "'custom-api'"),
            "Custom API");
  // Changed inputs refresh at once.
  exec("UPDATE app_connection_instances SET display_name = 'mark' ");
  // The clock has not moved since the last refresh, so only the written file can bring about this
  // one.
  nuvra::testing::write_file(storage_plane::state_path("mcp") / "servers.json", "{}");
  ASSERT_TRUE(refresh_connection_projection_if_stale());
  EXPECT_EQ(column("SELECT display_name FROM app_connection_instances WHERE connector_id = "
                   "'custom-api'"),
            "Custom API");
}

TEST_F(ProjectionReadsTest, MediaGenerationGrantsForConfiguredProvidersOnly) {
  instance("app:openai", "ai-providers", "audio", "configured", R"(["image.generate","chat"])");
  instance("app:voice", "tts", "audio", "configured",
           R"(["audio.synthesize","audio.music","other"])");
  // Offers image.generate like the first instance, but its status is "connected" rather than
  // "configured", so it must get no grant.
  instance("app:off", "ai-providers", "app", "connected", R"(["image.generate"])");
  // An active capability grant with another id already covers the voice's music.
  exec(
      "INSERT INTO app_connection_grants (id, instance_id, capability_id, scope_kind, scope_id, "
      "status, created_at, updated_at) VALUES ('mine', 'app:voice', 'audio.music', "
      "'capability', 'audio.music', 'active', 't', 't')");
  // The instances as the projection gives them (their rows are the ones above).
  std::vector<store::ConnectionInstance> projected;
  // The double dereference unwraps the result and then the optional, so each row has to exist
  // already.
  for (std::string id : {"app:openai", "app:voice", "app:off"}) {
    projected.push_back(**store::get_app_connection_instance(id));
  }
  ASSERT_TRUE(store_media_generation_grants(projected));
  // The second call finds the grants of the first and must add nothing.
  ASSERT_TRUE(store_media_generation_grants(projected));
  // Exactly three grants remain: image.generate for app:openai, audio.synthesize for app:voice,
  // and the planted 'mine', which stands in for audio.music. "chat" and "other" are not media
  // generation and get none. In the ids, the colon and the dot become hyphens.
  EXPECT_EQ(column("SELECT group_concat(id, ' ') FROM (SELECT id FROM app_connection_grants "
                   "ORDER BY id)"),
            "grant-media-provider-app-openai-image-generate grant-media-provider-app-voice-audio-"
            "synthesize mine");
  EXPECT_EQ(column("SELECT grantee_label FROM app_connection_grants WHERE id LIKE 'grant-media%' "
                   "LIMIT 1"),
            "Media generation capability");
  // A corrupt registry does not stop the refresh.
  nuvra::testing::write_file(storage_plane::connection_auth_registry_file(), "{broken");
  EXPECT_TRUE(load_connection_capability_view());
  const std::vector<store::ConnectionGrant> keys_of = *store::list_connection_grants({});
  auto keys = active_capability_grant_keys(keys_of);
  // The planted grant is still there after the full refresh, and it yields a key because it names
  // no resource and its scope equals its capability.
  EXPECT_TRUE(keys.contains({"app:voice", "audio.music"}));
}

}  // namespace
}  // namespace nuvra::commands::connectors
