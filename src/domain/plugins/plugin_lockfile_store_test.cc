// The plugin lockfile on disk: a missing file, the size, version, count and identity checks
// with their texts, repeated ids, the stored shape (every key, in order, defaults filled,
// unknown keys dropped), links refused, stray temporary files, a writer killed mid-save and two
// processes changing different plugins at once.
#include "domain/plugins/plugin_lockfile_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/mcp/admission.h"
#include "domain/plugins/plugin_lockfile_record.h"
#include "domain/plugins/plugin_records.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A complete stored record with `changes` laid over it.
std::string record_text(std::string_view id, const bj::object& changes = {}) {
  // These twelve keys are enough for a strict read. The other sixteen of the 28 stored keys are
  // filled with defaults, which the ordering test below spells out.
  bj::object r{{"schemaVersion", 1},
               {"pluginId", id},
               {"displayName", "D"},
               {"version", "1.0.0"},
               {"publisherId", "p"},
               {"publisherDisplayName", "P"},
               {"source", "local"},
               {"signatureStatus", "missing"},
               {"lifecycleState", "installed-disabled"},
               {"trustLevel", "community-unreviewed"},
               {"installedAt", "2026-01-01T00:00:00Z"},
               {"updatedAt", "2026-01-01T00:00:00Z"}};
  // Assigning by key replaces a value already set above or appends a new key, so a test can either
  // break one required key or add an optional one.
  for (const auto& entry : changes) r[entry.key()] = entry.value();
  return json::write(r);
}

// The text must be a valid JSON object, since neither a parse failure nor another kind of value is
// handled here.
bj::object changes(std::string_view text) { return json::parse(text).value().as_object(); }

// The argument is the inside of the plugins map, such as "a":{...}, with entries joined by commas.
// Doubled braces in the format stand for literal ones, so an empty argument gives an empty map.
std::string lockfile_text(std::string_view plugins) {
  return fmt::format(R"({{"schemaVersion":1,"plugins":{{{}}}}})", plugins);
}

std::string lockfile_text(std::string_view plugins, std::string_view evidence) {
  return fmt::format(R"({{"schemaVersion":1,"plugins":{{{}}},"hubReleaseEvidence":{{{}}}}})",
                     plugins, evidence);
}

// The id fills only the "pluginId" member. The map key is written by the caller, so a test can
// store evidence for "a" under "b".
std::string evidence_text(std::string_view id) {
  return json::write(bj::object{{"releaseId", "r"},
                                {"pluginId", id},
                                {"version", "1.0.0"},
                                {"publisherId", "p"},
                                {"packageDigest", "sha256:p"},
                                {"manifestDigest", "sha256:m"}});
}

class PluginLockfileStoreTest : public testing::TestEnvironment {
 protected:
  // The update that changes nothing also saves, so every test starts with an empty lockfile on
  // disk. Tests that need the file missing or replaced by a link must remove it first.
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
    // The locks create the private folder chain.
    ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile&) { return ok(); }));
  }
  fs::path folder() const { return data_dir() / "state" / "plugins"; }
  fs::path lockfile() const { return folder() / "lockfile.json"; }
  // Writes the text straight to the lockfile, past the store's own checks, and loads it through
  // the locks. Success is the text "ok", so one comparison covers both outcomes.
  std::string read_error(std::string_view text) {
    testing::write_file(lockfile(), text);
    auto read = load_strict_plugin_lockfile();
    return read ? "ok" : read.error().text();
  }
  // Names in the lockfile's folder other than the lockfile and its lock file.
  std::vector<std::string> strays() const {
    // A failed or finished save should leave no temporary file, so the tests use this list to find
    // what a writer left behind.
    std::vector<std::string> out;
    for (const std::string& name : testing::names_in(folder())) {
      if (name != "lockfile.json" && name != "lockfile.lock") out.push_back(name);
    }
    return out;
  }
};

TEST_F(PluginLockfileStoreTest, AMissingFileIsAnEmptyLockfile) {
  // SetUp has already saved a lockfile, so it has to go before the missing case can be seen.
  fs::remove(lockfile());
  auto read = load_strict_plugin_lockfile();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->schema_version, 1u);
  EXPECT_TRUE(read->plugins.empty());
  auto listed = plugin_installed_list();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(listed->empty());
  // The lock file is separate from the lockfile and stays in place although the lockfile itself
  // does not exist.
  EXPECT_TRUE(fs::is_regular_file(folder() / "lockfile.lock"));
}

TEST_F(PluginLockfileStoreTest, RefusalsCarryTheirTexts) {
  const std::string a = record_text("a");
  // The second text of each pair is the beginning of the expected error. Texts with the parse
  // prefix come from reading the document; the bare codes come from the validation that runs once
  // parsing has succeeded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schemaVersion":2,"plugins":{}})", "plugin_lockfile_schema_version_invalid"},
      {lockfile_text(R"("a":)" + record_text("b")), "plugin_lockfile_record_identity_invalid"},
      {lockfile_text(R"("a ":)" + record_text("a")), "plugin_lockfile_record_identity_invalid"},
      {lockfile_text(R"("a":)" + record_text("a ")), "plugin_lockfile_record_identity_invalid"},
      {lockfile_text(R"(" ":)" + record_text(" ")), "plugin_lockfile_record_identity_invalid"},
      {lockfile_text(R"("a":)" + a + R"(,"a":)" + a),
       "parse plugin lockfile failed: duplicate plugin package ID: a"},
      {"{", "parse plugin lockfile failed: "},
      {R"({"plugins":{}})", "parse plugin lockfile failed: missing field `schemaVersion`"},
      {R"({"schemaVersion":1,"plugins":[]})", "parse plugin lockfile failed: "},
      {R"({"schemaVersion":1,"plugins":{},"extra":1})",
       "parse plugin lockfile failed: unknown field `extra`, expected `schemaVersion` or "
       "`plugins`"},
      {R"({"schemaVersion":1,"plugins":{"a":3}})", "parse plugin lockfile failed: "},
      {lockfile_text(R"("a":{"pluginId":"a"})"),
       "parse plugin lockfile failed: missing field `schemaVersion`"},
      {lockfile_text(R"("a":{"schemaVersion":1,"pluginId":"a"})"),
       "parse plugin lockfile failed: missing field `displayName`"},
      {R"({"schemaVersion":-1,"plugins":{}})", "parse plugin lockfile failed: "},
      // A hub install's evidence stands only beside the record it speaks for, whole.
      {R"({"schemaVersion":1,"plugins":{},"hubReleaseEvidence":{"a":)" + evidence_text("a") +
           "}}",
       "plugin_lockfile_record_identity_invalid"},
      {lockfile_text(R"("a":)" + a, R"("b":)" + evidence_text("a")),
       "plugin_lockfile_record_identity_invalid"},
      {lockfile_text(R"("a":)" + a, R"("a":{"releaseId":"r"})"),
       "parse plugin lockfile failed: hubReleaseEvidence: missing field `pluginId`"},
  };
  // Only the beginning is compared, because parser errors may go on with details such as a line
  // and column.
  for (const auto& [text, error] : cases) {
    EXPECT_TRUE(read_error(text).starts_with(error)) << text << " -> " << read_error(text);
  }
  // Wrong types and unknown state texts anywhere in a record fail the read.
  for (const std::string_view extra : {
           R"({"lifecycleState":"enabled"})",
           R"({"trustLevel":"trusted"})",
           R"({"displayName":7})",
           R"({"manifestDigest":false})",
           R"({"permissions":{}})",
           R"({"routes":[{"id":1}]})",
           R"({"routes":[{"id":"r"}]})",
           R"({"permissions":[{"id":"p"}]})",
           R"({"permissions":[{"id":"p","kind":"k","displayName":"P","description":"d",)"
           R"("approvalRequired":"yes"}]})",
           R"({"review":{"status":"approved","notes":["x"]}})",
           R"({"previousRecord":{"pluginId":"a"}})",
           R"({"runtimeCapabilities":[{"schemaVersion":4294967296}]})",
           R"({"localConnectorProjections":[{"lifecycleState":"on"}]})",
       }) {
    // Each fragment is laid over a complete record, so it is the only thing that can make the read
    // fail. For example, 4294967296 is one more than a 32-bit unsigned number can hold.
    const std::string text = lockfile_text(R"("a":)" + record_text("a", changes(extra)));
    EXPECT_TRUE(read_error(text).starts_with("parse plugin lockfile failed: "))
        << extra << " -> " << read_error(text);
  }
  // A record with schemaVersion 2 is read but breaks the identity rule.
  EXPECT_EQ(read_error(lockfile_text(R"("a":)" + record_text("a", {{"schemaVersion", 2}}))),
            "plugin_lockfile_record_identity_invalid");
}

// The document also reads as the array of its two values; the second may be left off. The same
// checks hold in that form, and the next save writes the object form.
TEST_F(PluginLockfileStoreTest, TheArrayFormReadsUnderTheSameChecks) {
  const std::string a = record_text("a");
  // An empty result means the read must succeed with no plugins. Otherwise the result is either
  // the joined ids or the start of the error.
  const struct {
    std::string text;
    std::string result;  // the plugin ids, or the error's beginning
  } cases[] = {
      {"[1]", ""},
      {"[0]", ""},
      {" [1, {}] ", ""},
      {"[1,{\"b\":" + record_text("b") + ",\"a\":" + a + "}]", "a,b"},
      {"[]",
       "parse plugin lockfile failed: invalid length 0, expected struct "
       "StrictPluginLockfile with 2 elements"},
      {"[1,{\"a\":" + a + ",\"a\":" + a + "}]",
       "parse plugin lockfile failed: duplicate plugin package ID: a"},
      {"[1,[]]", "parse plugin lockfile failed: invalid type: sequence, expected a plugin map"},
      {"[1,{},2]", "parse plugin lockfile failed: "},
      {"[2]", "plugin_lockfile_schema_version_invalid"},
      {"[1,{\"a\":" + record_text("b") + "}]", "plugin_lockfile_record_identity_invalid"},
      {"[1,{}] x", "parse plugin lockfile failed: trailing characters"},
  };
  for (const auto& c : cases) {
    testing::write_file(lockfile(), c.text);
    auto read = load_strict_plugin_lockfile();
    std::string got;
    if (read) {
      // The records sit in an ordered map, so "b" stored before "a" still comes out as "a,b".
      for (const auto& [id, record] : read->plugins) got += (got.empty() ? "" : ",") + id;
    } else {
      got = read.error().text();
    }
    // An empty expectation needs its own branch, since every text starts with the empty text and
    // an error would pass unnoticed.
    EXPECT_TRUE(c.result.empty() ? got.empty() : got.starts_with(c.result))
        << c.text << " -> " << got;
  }
  testing::write_file(lockfile(), "[1,{\"a\":" + a + "}]");
  // Even a change that does nothing rewrites the file, which is what turns the array form into the
  // object form.
  ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile&) { return ok(); }));
  const std::string saved = testing::read_file(lockfile());
  EXPECT_TRUE(saved.starts_with("{\n  \"schemaVersion\": 1,\n  \"plugins\": {\n    \"a\": {"))
      << saved;
}

TEST_F(PluginLockfileStoreTest, VersionZeroIsReadAsOneAndSavedAsOne) {
  // The "plugins" key is left out as well, so this also shows that its absence reads as an empty
  // map.
  testing::write_file(lockfile(), R"({"schemaVersion":0})");
  auto read = load_strict_plugin_lockfile();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->schema_version, 1u);
  EXPECT_TRUE(read->plugins.empty());
  ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile&) { return ok(); }));
  // The whole file is compared, which fixes the two-space indent, the empty map on one line and
  // the missing final newline.
  EXPECT_EQ(testing::read_file(lockfile()), "{\n  \"schemaVersion\": 1,\n  \"plugins\": {}\n}");
}

TEST_F(PluginLockfileStoreTest, TheFileLimitIsEightMebibytesInclusive) {
  const std::string body = lockfile_text(R"("a":)" + record_text("a"));
  std::string exact = body;
  // Spaces after the document are valid JSON whitespace, so the size can be brought to exactly the
  // limit without changing what is stored.
  exact.append(kPluginLockfileByteLimit - body.size(), ' ');
  ASSERT_EQ(exact.size(), 8388608u);
  EXPECT_EQ(read_error(exact), "ok");
  // One space more makes 8,388,609 bytes. The error has no parse prefix because the size is
  // refused while reading, before parsing starts.
  EXPECT_EQ(read_error(exact + " "), "plugin_lockfile_too_large");

  // A change whose text would pass the limit writes nothing.
  testing::write_file(lockfile(), body);
  Status big = update_plugin_lockfile_status([](StrictPluginLockfile& lockfile) -> Status {
    // The name alone is as long as the limit, so the keys and quotes around it are sure to push
    // the text over.
    lockfile.plugins["a"]["displayName"] = std::string(kPluginLockfileByteLimit, 'x');
    return ok();
  });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "plugin_lockfile_too_large");
  // The body is in the compact form the test wrote, while any save would have produced the
  // indented form, so equal bytes prove that nothing was written.
  EXPECT_EQ(testing::read_file(lockfile()), body);
  EXPECT_TRUE(strays().empty());
}

TEST_F(PluginLockfileStoreTest, TheRecordLimitIsTenThousand) {
  StrictPluginLockfile lockfile;
  // The loop includes the limit itself and so builds 10,001 records, p0 to p10000. Erasing p0
  // below leaves exactly 10,000.
  for (std::size_t i = 0; i <= kPluginLockfileRecordLimit; ++i) {
    const std::string id = "p" + std::to_string(i);
    // Validation needs only the matching id. A record without "schemaVersion" counts as version 1.
    lockfile.plugins[id] = bj::object{{"pluginId", id}};
  }
  EXPECT_EQ(validate_strict_plugin_lockfile(lockfile).error().text(),
            "plugin_lockfile_record_limit_exceeded");
  lockfile.plugins.erase("p0");
  EXPECT_TRUE(validate_strict_plugin_lockfile(lockfile));

  // On disk: 10,000 records read; one more fails inside the parse.
  std::string plugins;
  // Here the limit is excluded, giving 10,000 records of roughly 300 bytes each. That is about 3
  // MB, so the byte limit does not get in the way of the count.
  for (std::size_t i = 0; i < kPluginLockfileRecordLimit; ++i) {
    const std::string id = "p" + std::to_string(i);
    plugins += (i == 0 ? "\"" : ",\"") + id + "\":" + record_text(id);
  }
  EXPECT_EQ(read_error(lockfile_text(plugins)), "ok");
  // The parser counts records itself, so the file form fails with its text and never reaches the
  // validation's own limit error.
  EXPECT_EQ(read_error(lockfile_text(plugins + R"(,"extra":)" + record_text("extra"))),
            "parse plugin lockfile failed: too many plugin records");
}

TEST_F(PluginLockfileStoreTest, RecordsAreSavedWithEveryKeyInOrder) {
  // Defaults for what is absent, unknown keys dropped, plugin ids in byte order.
  testing::write_file(lockfile(),
                      lockfile_text(R"("b":)" + record_text("b") + R"(,"a":)" +
                                    record_text("a", {{"futureMember", bj::object{{"kept", false}}}})));
  ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile& lockfile) -> Status {
    lockfile.plugins.at("a")["lifecycleState"] = "registered-enabled";
    // The route lacks two known keys and has one unknown key. The expected text shows "backendId"
    // and "readiness" filled with null, and "weight" kept after the known keys.
    lockfile.plugins.at("b")["routes"] =
        bj::array{bj::object{{"id", "r"}, {"capabilityId", "c"}, {"weight", 2}}};
    return ok();
  }));
  const auto saved_record = [](std::string_view id, std::string_view state,
                                std::string_view routes) {
    // The placeholders are numbered because the id appears twice. The raw text carries the file's
    // real indentation, so reformatting it would break the comparison.
    return fmt::format(R"(    "{0}": {{
      "schemaVersion": 1,
      "pluginId": "{0}",
      "displayName": "D",
      "version": "1.0.0",
      "publisherId": "p",
      "publisherDisplayName": "P",
      "source": "local",
      "manifestDigest": null,
      "packageDigest": null,
      "signatureStatus": "missing",
      "lifecycleState": "{1}",
      "trustLevel": "community-unreviewed",
      "installedAt": "2026-01-01T00:00:00Z",
      "updatedAt": "2026-01-01T00:00:00Z",
      "permissions": [],
      "capabilityOverlays": [],
      "routes": {2},
      "localConnectorProjections": [],
      "runtimeCapabilities": [],
      "runtimeActivationRecords": [],
      "compatibilityProjection": null,
      "resourceGrants": [],
      "providerBindings": [],
      "domainPacks": [],
      "lifecycleGate": {{
        "status": "installed_disabled",
        "auditStatus": "pending",
        "qualityStatus": "pending",
        "enabledAt": null,
        "updatedAt": null,
        "notes": []
      }},
      "review": {{
        "status": "pending",
        "reviewedAt": null,
        "reviewerId": null,
        "notes": null
      }},
      "updateDeltaReview": null,
      "previousRecord": null
    }})",
                       id, state, routes);
  };
  // Record "a" comes first although the input stored "b" before it, since the file follows the
  // order of the map.
  const std::string expected = "{\n  \"schemaVersion\": 1,\n  \"plugins\": {\n" +
                               saved_record("a", "registered-enabled", "[]") + ",\n" +
                               saved_record("b", "installed-disabled", R"([
        {
          "id": "r",
          "capabilityId": "c",
          "backendId": null,
          "readiness": null,
          "weight": 2
        }
      ])") + "\n  }\n}";
  EXPECT_EQ(testing::read_file(lockfile()), expected);

  // What a reader gets is the stored shape too.
  auto read = load_strict_plugin_lockfile();
  ASSERT_TRUE(read) << read.error().text();
  // The unknown key was on the record itself, where it is dropped; the open remainder exists only
  // on declarations such as routes.
  EXPECT_FALSE(read->plugins.at("a").contains("futureMember"));
  EXPECT_EQ(read->plugins.at("a").at("review").at("status"), "pending");
  // The input had twelve known keys, so the full count shows that the defaults are present in
  // memory and not only in the written text.
  EXPECT_EQ(read->plugins.at("a").size(), 28u);
}

TEST_F(PluginLockfileStoreTest, DeclarationsAsTheEarlierWriterStoredThemStillRead) {
  // That writer wrote every permission key and every route key, defaults included.
  const bj::object stored = changes(R"({
    "permissions":[{"id":"net","kind":"network","displayName":"Net","description":"Calls out",
                    "riskLevel":"","approvalRequired":false,"allowedDomains":[]},
                   {"id":"fs","kind":"filesystem","displayName":"Files","description":"Reads",
                    "riskLevel":"high","approvalRequired":true,"allowedDomains":["a.test"]}],
    "routes":[{"id":"r1","capabilityId":"c1","backendId":null,"readiness":null},
              {"id":"r2","capabilityId":"c2","backendId":"b","readiness":"ready"}]})");
  testing::write_file(lockfile(), lockfile_text(R"("a":)" + record_text("a", stored)));
  auto read = load_strict_plugin_lockfile();
  ASSERT_TRUE(read) << read.error().text();
  const bj::object& record = read->plugins.at("a");
  // Objects compare equal whatever the order of their keys, so this checks the content only. The
  // next test compares serialized text and so checks the order as well.
  EXPECT_EQ(record.at("permissions"), stored.at("permissions"));
  EXPECT_EQ(record.at("routes"), stored.at("routes"));
  // Written back unchanged.
  ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile&) -> Status { return ok(); }));
  auto again = load_strict_plugin_lockfile();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->plugins.at("a").at("permissions"), stored.at("permissions"));
  EXPECT_EQ(again->plugins.at("a").at("routes"), stored.at("routes"));
}

TEST_F(PluginLockfileStoreTest, AShortDeclarationIsSavedWithItsDefaultsAndItsOwnKeys) {
  testing::write_file(lockfile(), lockfile_text(R"("a":)" + record_text("a")));
  ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile& lockfile) -> Status {
    // "scope" is unknown to the permission declaration and is deliberately put first, so that its
    // move to the end can be seen.
    lockfile.plugins.at("a")["permissions"] = json::parse(
        R"([{"scope":"team","id":"x","kind":"k","displayName":"X","description":"d"}])")->as_array();
    return ok();
  }));
  auto read = load_strict_plugin_lockfile();
  ASSERT_TRUE(read) << read.error().text();
  // Serializing keeps the order of the keys, so the text shows the known keys first, the three
  // defaults among them, and the extra key last.
  EXPECT_EQ(bj::serialize(read->plugins.at("a").at("permissions")),
            R"([{"id":"x","kind":"k","displayName":"X","description":"d","riskLevel":"",)"
            R"("approvalRequired":false,"allowedDomains":[],"scope":"team"}])");
}

TEST_F(PluginLockfileStoreTest, AFailedOrRefusedChangeWritesNothing) {
  testing::write_file(lockfile(), lockfile_text(R"("acme":)" + record_text("acme")));
  const std::string before = testing::read_file(lockfile());
  // The cases stop the update at different steps: the change itself fails, validation refuses the
  // result, or serialization does. The bad state text passes validation, which does not look at
  // states, and is caught only when the text is built.
  const std::vector<std::pair<std::function<Status(StrictPluginLockfile&)>, std::string>> cases =
      {
          {[](StrictPluginLockfile& l) -> Status {
             l.plugins["acme"]["lifecycleState"] = "disabled";
             return fail("change refused");
           },
           "change refused"},
          {[](StrictPluginLockfile& l) -> Status {
             // The key and "pluginId" differ on purpose, which breaks the identity rule for the
             // new record while the stored one stays valid.
             l.plugins["other"] = bj::object{{"pluginId", "not-other"}};
             return ok();
           },
           "plugin_lockfile_record_identity_invalid"},
          {[](StrictPluginLockfile& l) -> Status {
             l.plugins["acme"]["lifecycleState"] = "switched-on";
             return ok();
           },
           "serialize plugin lockfile failed: plugin acme: unknown variant `switched-on`"},
          {[](StrictPluginLockfile& l) -> Status {
             l.schema_version = 3;
             return ok();
           },
           "plugin_lockfile_schema_version_invalid"},
      };
  // All cases run against the same file, so each also depends on the one before having left it
  // untouched.
  for (const auto& [change, error] : cases) {
    Status refused = update_plugin_lockfile_status(change);
    ASSERT_FALSE(refused) << error;
    EXPECT_TRUE(refused.error().text().starts_with(error)) << refused.error().text();
    EXPECT_EQ(testing::read_file(lockfile()), before) << error;
    EXPECT_TRUE(strays().empty()) << error;
  }
  // The typed listing confirms what the bytes showed: neither the extra plugin nor any of the
  // attempted states was stored.
  auto listed = plugin_installed_list();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().plugin_id, "acme");
  EXPECT_EQ(listed->front().lifecycle_state, PluginLifecycleState::kInstalledDisabled);
}

// A binding's catalog keeps its tool policies keyed by tool name: the listing reads them, and
// a binding stored without a host execution keeps none.
TEST_F(PluginLockfileStoreTest, BindingCatalogsListWithTheirToolMaps) {
  // A SHA-256 digest is 64 hexadecimal digits, so the repeated letter gives a value of the right
  // shape.
  const std::string digest = "sha256:" + std::string(64, 'a');
  const bj::object policy{{"schemaDigest", digest},  {"effect", "read"},
                          {"operationMode", "synchronous"}, {"idempotency", "none"},
                          {"approvalPolicy", "none"}};
  // "hostExecution" is left out on purpose; the end of the test checks what the store puts in its
  // place.
  bj::object binding{{"schemaVersion", 1},
                     {"bindingId", "provider-binding-1"},
                     {"providerKind", "mcp"},
                     {"pluginId", "a"},
                     {"pluginVersion", "1.0.0"},
                     {"packageDigest", ""},
                     {"capabilityId", "codex.catalog"},
                     {"availability", "ready"},
                     {"connectorId", std::string(kCodexAppsConnector)},
                     {"connectionInstanceId", std::string(kCodexAppServerInstance)},
                     {"resourceGrantId", "grant"},
                     {"catalog", bj::object{{"schemaVersion", 1},
                                            {"providerId", "codex"},
                                            {"catalogDigest", digest},
                                            {"tools", bj::object{{"search", policy}}},
                                            {"discoveredAt", "2026-01-01T00:00:00+00:00"}}},
                     {"createdAt", "2026-01-01T00:00:00+00:00"},
                     {"updatedAt", "2026-01-01T00:00:00+00:00"}};
  testing::write_file(
      lockfile(),
      lockfile_text(R"("a":)" +
                    record_text("a", {{"lifecycleState", "registered-enabled"},
                                      {"providerBindings", bj::array{binding}}})));
  auto listed = plugin_installed_list();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_EQ(listed->front().provider_bindings.size(), 1u);
  // The tool name is a map key and not a field of the policy, so looking up "search" shows that
  // the listing kept the map.
  EXPECT_EQ(listed->front().provider_bindings[0].catalog.tools.count("search"), 1u);
  EXPECT_TRUE(is_ready_codex_catalog_binding(listed->front().provider_bindings[0]));
  auto stored = load_strict_plugin_lockfile();
  ASSERT_TRUE(stored) << stored.error().text();
  // The stored form fills the absent key with null, so the key is there to be read but holds no
  // host execution.
  const bj::value& kept = stored->plugins.at("a").at("providerBindings").at(0);
  EXPECT_TRUE(kept.at("hostExecution").is_null()) << kept;
}

// Nested records through a save and a second save: free JSON values kept whatever their kind,
// 64-bit counts exact, a previous record nested whole, and the same bytes the second time.
TEST_F(PluginLockfileStoreTest, NestedRecordsSurviveSavesUnchanged) {
  // There is one value each of object, text, number, boolean and null, because "metadataJson" may
  // hold any kind and must not be forced into one.
  const bj::array metadata{bj::object{{"a", bj::array{1, "x"}}}, "text", 12, true, nullptr};
  bj::array capabilities;
  for (const bj::value& m : metadata) {
    capabilities.push_back(bj::object{{"schemaVersion", 1},
                                      {"capabilityId", "cap"},
                                      {"capabilityKind", "command"},
                                      {"sourceId", "s"},
                                      {"displayName", "C"},
                                      {"projectedTarget", "t"},
                                      {"runtimeTarget", "r"},
                                      {"activationState", "ready"},
                                      {"grantRequired", false},
                                      {"riskLevel", "low"},
                                      {"metadataJson", m}});
  }
  // The tool count is 8589934592, or 2 to the power 33. Cut to 32 bits it would become 0, so any
  // narrowing on the way would show.
  const bj::object pack{{"schemaVersion", 1},      {"packId", "p"},
                        {"title", "P"},            {"domain", "d"},
                        {"version", "1"},          {"manifestDigest", "m"},
                        {"trustBoundary", "b"},    {"auditStatus", "a"},
                        {"qualityStatus", "q"},    {"lifecycleStatus", "l"},
                        {"toolCount", 8589934592u}, {"artifactTypes", bj::array{"x"}},
                        {"workflowEntries", bj::array{}}, {"previewSurfaces", bj::array{}},
                        {"workPackEligible", true}, {"diagnostics", bj::array{}}};
  // The older record has no "previousRecord" of its own, so the nesting is one level deep and the
  // inner key is expected to be null.
  const std::string previous = record_text("a", {{"version", "0.9.0"}});
  bj::object changes{{"runtimeCapabilities", capabilities},
                     {"domainPacks", bj::array{pack}},
                     {"previousRecord", json::parse(previous).value()}};
  testing::write_file(lockfile(), lockfile_text(R"("a":)" + record_text("a", changes)));
  const auto noop = [](StrictPluginLockfile&) -> Status { return ok(); };
  ASSERT_TRUE(update_plugin_lockfile_status(noop));
  const std::string first = testing::read_file(lockfile());
  // The first save may change the text, since it adds defaults and indentation. The second starts
  // from that result and must reproduce it byte for byte.
  ASSERT_TRUE(update_plugin_lockfile_status(noop));
  EXPECT_EQ(testing::read_file(lockfile()), first);

  auto read = load_strict_plugin_lockfile();
  ASSERT_TRUE(read) << read.error().text();
  const bj::object& a = read->plugins.at("a");
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    EXPECT_EQ(a.at("runtimeCapabilities").at(i).at("metadataJson"), metadata[i]) << i;
    // This key was absent from every capability above, so the null is a default filled in at the
    // second level of nesting.
    EXPECT_TRUE(a.at("runtimeCapabilities").at(i).at("description").is_null());
  }
  const bj::value& stored_pack = a.at("domainPacks").at(0);
  EXPECT_EQ(stored_pack.at("toolCount").to_number<std::uint64_t>(), 8589934592u);
  EXPECT_TRUE(stored_pack.at("manifestSummaryJson").is_null());
  EXPECT_TRUE(stored_pack.at("publisher").is_null());
  // The outer record is at 1.0.0, so 0.9.0 can only come from the nested one.
  EXPECT_EQ(a.at("previousRecord").at("version"), "0.9.0");
  EXPECT_TRUE(a.at("previousRecord").at("previousRecord").is_null());
}

TEST_F(PluginLockfileStoreTest, AnUnreadableLockfileIsNeverOverwritten) {
  testing::write_file(lockfile(), "not json");
  auto listed = plugin_installed_list();
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().text().starts_with("parse plugin lockfile failed: "));
  // The read comes before the change inside the update, so this change is never applied and the
  // unreadable text cannot be replaced by a fresh lockfile.
  Status changed = update_plugin_lockfile_status([](StrictPluginLockfile& l) -> Status {
    l.plugins["a"] = bj::object{{"pluginId", "a"}};
    return ok();
  });
  ASSERT_FALSE(changed);
  // Listing and updating go through the same read, so the error must be the same to the letter.
  EXPECT_EQ(changed.error().text(), listed.error().text());
  EXPECT_EQ(testing::read_file(lockfile()), "not json");
}

TEST_F(PluginLockfileStoreTest, ALinkedLockfileIsRefusedOnReadAndSave) {
  const fs::path elsewhere = temp_path() / "elsewhere.json";
  const std::string text = lockfile_text(R"("a":)" + record_text("a"));
  testing::write_file(elsewhere, text);
  // A link cannot be created where a file already exists, and SetUp has left one there.
  fs::remove(lockfile());
  fs::create_symlink(elsewhere, lockfile());
  auto read = load_strict_plugin_lockfile();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "plugin_lockfile_target_symlink");
  // The save is called directly under the lock because an update would already fail in its read
  // and never reach the check made by the save.
  Status saved = runtime::nuvra_runtime::with_plugin_lockfile_lock_status(
      [](const fs::path& path) { return save_strict_plugin_lockfile(path, {}); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "plugin_lockfile_target_symlink");
  // Both ends are checked: the file behind the link keeps its content, and the link itself has not
  // been replaced by a regular file.
  EXPECT_EQ(testing::read_file(elsewhere), text);
  EXPECT_TRUE(fs::is_symlink(lockfile()));
  EXPECT_TRUE(strays().empty());
}

TEST_F(PluginLockfileStoreTest, StrayTemporaryFilesDoNotBlockASave) {
  for (int n = 0; n < 8; ++n) {
    // The leftovers carry this process's own id and the numbers 0 to 7, and each holds broken
    // JSON, so reading one by mistake would fail.
    testing::write_file(folder() / fmt::format("lockfile.tmp.{}.{}", ::getpid(), n), "{");
  }
  const std::size_t before = strays().size();
  Status saved = update_plugin_lockfile_status([](StrictPluginLockfile& l) -> Status {
    l.plugins["a"] = bj::object{{"pluginId", "a"}};
    return ok();
  });
  ASSERT_TRUE(saved) << saved.error().text();
  // The count is unchanged, so the save neither left a file of its own nor cleared away the old
  // ones.
  EXPECT_EQ(strays().size(), before);
  auto read = load_strict_plugin_lockfile();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->plugins.size(), 1u);
}

TEST_F(PluginLockfileStoreTest, AWriterKilledMidSaveLeavesAWholeLockfile) {
  // The child rewrites the lockfile in a loop with two alternating contents; whenever it dies,
  // the file is one of them.
  auto content = [](int round) {
    // All forty records of a round share one version, "0.0" or "1.0" by turns. A file that mixed
    // two rounds would therefore show both.
    StrictPluginLockfile l;
    for (int i = 0; i < 40; ++i) {
      const std::string id = fmt::format("p{}", i);
      l.plugins[id] = bj::object{{"pluginId", id}, {"version", fmt::format("{}.0", round % 2)}};
    }
    return l;
  };
  // The different delays let the kill fall at different moments of the read and save cycle.
  for (int kill_after_ms : {3, 7, 12, 20}) {
    // The fork happens while this thread is outside any update, so the child's copy of the process
    // mutex starts unheld.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end of its own; the child leaves it only when it is killed or when an
      // update fails, which exits with 2.
      for (int round = 0;; ++round) {
        if (!update_plugin_lockfile_status([&](StrictPluginLockfile& l) -> Status {
              l = content(round);
              return ok();
            })) {
          ::_exit(2);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that exited with 2 was not ended by a signal, so a failed update is reported here
    // instead of passing as a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
    // This needs the locks the child may have held when it died, so it also shows that they do not
    // outlive their holder.
    auto read = load_strict_plugin_lockfile();
    ASSERT_TRUE(read) << read.error().text();
    // The empty lockfile from SetUp is a whole lockfile too, so this round passes without looking
    // at versions.
    if (read->plugins.empty()) continue;  // killed before the first save
    ASSERT_EQ(read->plugins.size(), 40u);
    const bj::value version = read->plugins.at("p0").at("version");
    // Any of the two versions is acceptable, as long as all forty records agree with the first.
    for (const auto& [id, record] : read->plugins) EXPECT_EQ(record.at("version"), version);
    // The next save goes through whatever the dead writer left behind.
    EXPECT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile&) { return ok(); }));
  }
}

TEST_F(PluginLockfileStoreTest, TwoProcessesChangingDifferentPluginsKeepEveryChange) {
  constexpr int kRounds = 50;
  // Each call adds one "x" to the version it has just read, so the length counts the updates that
  // survived. If two writers read the same file and both saved, one letter would be missing.
  auto bump = [](const std::string& id) {
    return update_plugin_lockfile_status([&](StrictPluginLockfile& l) -> Status {
      // The first call creates the record, so neither process needs the other's plugin to be
      // there.
      bj::object& record = l.plugins[id];
      record["pluginId"] = id;
      // The old text is copied into a new string before the member is overwritten, because
      // text_member gives only a view into the record.
      record["version"] = std::string(text_member(record, "version").value_or("")) + "x";
      return ok();
    });
  };
  // The process mutex cannot hold back another process, so between these two writers only the lock
  // file keeps the updates apart.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kRounds; ++i) {
      // The child uses _exit so that it ends at once, without running the exit handlers of the
      // test program it was copied from.
      if (!bump("from-child")) ::_exit(1);
    }
    ::_exit(0);
  }
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(bump("from-parent"));
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // A failed update in the child gives 1, which would otherwise look like lost changes in the
  // comparison below.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto read = load_strict_plugin_lockfile();
  ASSERT_TRUE(read) << read.error().text();
  // Fifty letters for each plugin mean that neither process overwrote a change of the other.
  EXPECT_EQ(read->plugins.at("from-child").at("version"), bj::value(std::string(kRounds, 'x')));
  EXPECT_EQ(read->plugins.at("from-parent").at("version"), bj::value(std::string(kRounds, 'x')));
}

TEST_F(PluginLockfileStoreTest, McpAdmissionReadsPluginStatesThroughTheStore) {
  testing::write_file(
      lockfile(),
      lockfile_text(R"("acme":)" + record_text("acme", changes(R"({"lifecycleState":"registered-enabled",
      "runtimeCapabilities":[{"schemaVersion":1,"capabilityId":"srv","capabilityKind":"mcp_server",
        "sourceId":"srv","displayName":"Server","projectedTarget":"nuvra_mcp_server_candidate",
        "runtimeTarget":"nuvra_runtime_mcp_server","activationState":"active",
        "grantRequired":false,"riskLevel":"high"}]})"))));
  mcp::install_plugin_lockfile_reader(nullptr);  // whatever an earlier test installed
  // Without a reader the load has to fail; it must not pass for an empty set of plugins.
  EXPECT_FALSE(mcp::load_strict_plugin_lockfile_locked());
  install_plugin_store_readers();
  auto states = mcp::load_strict_plugin_lockfile_locked();
  // The reader is taken out before the assertions, since a failed ASSERT leaves the test at once
  // and would leave it installed for later ones.
  mcp::install_plugin_lockfile_reader(nullptr);
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->size(), 1u);
  const mcp::McpPluginRecord& acme = states->at("acme");
  EXPECT_EQ(acme.lifecycle_state, "registered-enabled");
  ASSERT_EQ(acme.runtime_capabilities.size(), 1u);
  // The admission record carries only the id and the activation state of a capability; the other
  // stored keys were needed just to pass the strict read.
  EXPECT_EQ(acme.runtime_capabilities[0].capability_id, "srv");
  EXPECT_EQ(acme.runtime_capabilities[0].activation_state, "active");
}

}  // namespace
}  // namespace nuvra::domain::plugins
