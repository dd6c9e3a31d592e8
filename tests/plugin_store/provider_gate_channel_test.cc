// A plugin's provider tool through the permission gate in a running nuvra_desktop, over the
// outside channel: the plugin installed from a package whose contribution point declares an
// adapter capability, reviewed, bound to a connection grant and enabled; its tool refused
// without an approval, admitted with a ticket once approved, and refused again after the
// binding is revoked; a receipt recorded under the ticket; a skill a fixture provider staged
// committed with its receipt; an artifact template host call checked step by step and never run.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/plugins/artifact_template_host.h"
#include "domain/plugins/managed_packages.h"
#include "domain/plugins/package_validation.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace dp = domain::plugins;

// The tests drive the running program with commands sent through ok and refused, and also change
// what it works from directly: rows in app.db, entries in the plugin lockfile and files under the
// data directory. ok hands back the answer of a command that must succeed, refused the error code
// of one that must fail, so each check compares a JSON value or a short code.
class ProviderGateDesktopTest : public testing::DesktopChannelTest {
 protected:
  ProviderGateDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The reset comes after the base SetUp, so nothing storage_plane had cached by then is still
  // there when a test body asks it for a path in this process.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  // This resets again once the base class has torn down, so that the next test in the same process
  // does not start from this one's cached state.
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
  // A package whose contribution point serves docs.search through an adapter under grant-1.
  std::filesystem::path package() {
    // The folder path is also what plugin_install receives as its source, so both files have to be
    // in place before the path is returned.
    const std::filesystem::path folder = temp_path() / "pkg";
    // One string serves as the file's content, the input of the manifest digest and the bundle
    // entry. The digests cover exact bytes, so even a changed space has to reach all three, which
    // sharing the string ensures.
    const std::string manifest =
        R"({"schemaVersion":1,"id":"acme.docs","displayName":"Docs","version":"1.0.0",)"
        R"("publisher":{"id":"acme","displayName":"Acme"},)"
        R"("contributionPoints":[{"id":"search","kind":"adapter_executor",)"
        R"("capabilityIds":["docs.search"],"connectorId":"docs","resourceGrantId":"grant-1"}]})";
    testing::write_file(folder / "manifest.json", manifest);
    // The bundle lists the manifest only. The envelope carries the package digest, so it cannot be
    // part of the bytes that digest is taken over.
    const std::vector<dp::BundleFile> files{{"manifest.json", manifest}};
    // The envelope repeats the manifest's plugin id, version and publisher id, so an edit to one
    // of these in the manifest has to be made here as well.
    testing::write_file(
        folder / "install-envelope.json",
        bj::serialize(
            bj::object{{"schemaVersion", 1},
                       {"pluginId", "acme.docs"},
                       {"version", "1.0.0"},
                       {"publisherId", "acme"},
                       {"manifestDigest", "sha256:" + sha256_hex_of_bytes(manifest)},
                       {"packageDigest",
                        "sha256:" + sha256_hex_of_bytes(dp::package_canonical_bytes(files))}}));
    return folder;
  }
  // Runs one statement on a connection of its own. ASSERT_TRUE needs a function returning void and
  // leaves only this function: after a failed insert the test is marked failed, but its body
  // carries on with the next step.
  static void exec(std::string_view sql) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    Status done = db->exec(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
};

// Builds a well-formed digest without hashing anything: digest('c') is "sha256:" followed by 64
// times c, the length of a SHA-256 in hex. The character has to be a lower-case hex digit, and
// different characters keep the catalog, schema and package digests distinguishable in a failure
// message.
std::string digest(char c) { return "sha256:" + std::string(64, c); }

// The steps form a chain in which each uses what the one before returned: the install record gives
// the digests, the binding gives its id, the call gains an approval id, the ticket goes into the
// outcome. Moving a step therefore usually means moving everything after it.
TEST_F(ProviderGateDesktopTest, AToolRefusedUntilApprovedAndAgainOnceTheBindingIsRevoked) {
  start_desktop();
  ok("connection_list_instances", bj::object{});  // app.db migrated by the program
  // The rows go in as instance, resource, grant, because each later one names the earlier ones by
  // id. The connector id 'docs' and the id 'grant-1' further down must match what the package's
  // contribution point declares.
  exec(
      "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
      "status, auth_kind, capability_ids_json, created_at, updated_at) VALUES ('inst-1', 'docs', "
      "'app', 'provider-api', 'Docs', 'configured', 'api_key', '[\"docs.search\"]', 't', 't')");
  // The resource lists no capabilities of its own. The binding still becomes ready, since
  // docs.search is named by the instance and by the grant.
  exec(
      "INSERT INTO app_connection_resources (id, instance_id, connector_id, kind, display_name, "
      "status, capability_ids_json, created_at, updated_at) VALUES ('res-docs', 'inst-1', "
      "'docs', 'box', 'Box', 'configured', '[]', 't', 't')");
  // The scope 'project' and 'p1' are never sent in a command. They come back in the binding and in
  // the ticket, which shows that the program read them from this row.
  exec(
      "INSERT INTO app_connection_grants (id, instance_id, resource_id, capability_id, "
      "scope_kind, scope_id, status, created_at, updated_at) VALUES ('grant-1', 'inst-1', "
      "'res-docs', 'docs.search', 'project', 'p1', 'active', 't', 't')");

  // The record is kept for the whole test: its manifest and package digests go into the approval
  // of the plugin, the provider call, the expected ticket and the receipt's provenance.
  const bj::value record =
      ok("plugin_install", bj::object{{"input", bj::object{{"source", package().string()}}}})
          .at("record");
  ASSERT_EQ(record.at("runtimeCapabilities").at(0).at("capabilityId"), "docs.search");
  // The schema digest of the tool stands in two places, toolSchemaDigests and the tool's policy,
  // and the call below repeats it, so all three use digest('d'). The policy's "required" approval
  // is what makes the first preflight answer approval_required, and its idempotency "none" is why
  // the calls carry no key.
  bj::object binding{
      {"pluginId", "acme.docs"},
      {"capabilityId", "docs.search"},
      {"providerKind", "adapter_executor"},
      {"providerId", "docs-adapter"},
      {"connectorId", "docs"},
      {"connectionInstanceId", "inst-1"},
      {"resourceGrantId", "grant-1"},
      {"catalogDigest", digest('c')},
      {"toolSchemaDigests", bj::object{{"search", digest('d')}}},
      {"toolPolicies", bj::object{{"search", bj::object{{"schemaDigest", digest('d')},
                                                        {"effect", "read"},
                                                        {"operationMode", "synchronous"},
                                                        {"idempotency", "none"},
                                                        {"approvalPolicy", "required"}}}}}};
  // This is the same binding that is accepted further down, so the refusal can only come from the
  // plugin's state and not from the content of the binding.
  EXPECT_EQ(refused("plugin_provider_binding_upsert", bj::object{{"input", binding}}),
            "plugin_lifecycle_must_be_disabled");  // still waiting for its review
  // The approval names the digests the install returned. It has to precede the binding, and the
  // binding in turn precedes plugin_enable, because an upsert is accepted only while the plugin is
  // disabled.
  ok("plugin_review",
     bj::object{{"input", bj::object{{"pluginId", "acme.docs"},
                                     {"expectedManifestDigest", record.at("manifestDigest")},
                                     {"expectedPackageDigest", record.at("packageDigest")},
                                     {"approved", true}}}});
  // Only the provider kind differs from the good binding. The package declares its contribution
  // point as adapter_executor, so nuvra_connection does not match the capability even though
  // connector, instance and grant are all right.
  bj::object wrong_kind = binding;
  wrong_kind["providerKind"] = "nuvra_connection";
  EXPECT_EQ(refused("plugin_provider_binding_upsert", bj::object{{"input", wrong_kind}}),
            "plugin_capability_provider_mismatch");
  const bj::value bound = ok("plugin_provider_binding_upsert", bj::object{{"input", binding}});
  // This is a reference into bound, which therefore has to stay alive and unchanged as long as
  // stored is read.
  const bj::value& stored = bound.at("providerBindings").at(0);
  EXPECT_EQ(stored.at("availability"), "ready");
  // The request sent neither the manifest digest nor the grant's scope. The program fills in the
  // first from the installed record and the second from the grant row.
  EXPECT_EQ(stored.at("manifestDigest"), record.at("manifestDigest"));
  EXPECT_EQ(stored.at("connectionGrantScopeId"), "p1");
  const std::string binding_id(stored.at("bindingId").as_string());
  // The installed record it went into, with its keys in the order the installed list has them.
  {
    const bj::value listed = ok("plugin_installed_list", bj::object{});
    ASSERT_EQ(listed.as_array().size(), 1u);
    // The keys are collected into vectors because comparing two Boost.JSON objects ignores the
    // order of their members; the vectors make a changed order fail.
    std::vector<std::string> answered, held;
    for (const auto& entry : bound.as_object()) answered.emplace_back(entry.key());
    for (const auto& entry : listed.at(0).as_object()) held.emplace_back(entry.key());
    EXPECT_EQ(answered, held);
    EXPECT_EQ(answered.front(), "schemaVersion");
  }
  EXPECT_EQ(ok("plugin_enable", bj::object{{"input", bj::object{{"pluginId", "acme.docs"}}}})
                .at("lifecycleState"),
            "registered-enabled");

  // The call restates what the plugin and the binding already hold, such as version, package
  // digest, catalog digest and tool schema digest. It stays without an approval id throughout; the
  // approved form further down is a copy.
  const bj::object call{{"requestId", "req-1"},
                        {"runId", "run-1"},
                        {"pluginId", "acme.docs"},
                        {"pluginVersion", "1.0.0"},
                        {"packageDigest", record.at("packageDigest")},
                        {"capabilityId", "docs.search"},
                        {"bindingId", binding_id},
                        {"catalogDigest", digest('c')},
                        {"toolId", "search"},
                        {"toolSchemaDigest", digest('d')},
                        {"resourceGrantId", "grant-1"}};
  // Everything in the call matches the binding, so the missing approval is the only thing left to
  // refuse it for.
  EXPECT_EQ(refused("plugin_provider_tool_preflight", bj::object{{"input", call}}),
            "approval_required");
  EXPECT_EQ(refused("plugin_provider_tool_approval_create",
                    bj::object{{"input", bj::object{{"preflight", call},
                                                    {"permissionId", "docs.search.read"},
                                                    {"confirmed", false}}}}),
            "approval_not_confirmed");
  // The permission id is sent with a space on both sides and comes back without them, so it is
  // trimmed before it is answered.
  const bj::value approval =
      ok("plugin_provider_tool_approval_create",
         bj::object{{"input", bj::object{{"preflight", call},
                                         {"permissionId", " docs.search.read "},
                                         {"confirmed", true}}}});
  ASSERT_TRUE(approval.is_object());
  // The size check pins the answer to approvalId, permissionId and expiresAt: a further member
  // would fail the test even if these three were right.
  EXPECT_EQ(approval.as_object().size(), 3u);
  EXPECT_EQ(approval.at("permissionId"), "docs.search.read");
  EXPECT_TRUE(approval.at("expiresAt").is_string());
  const bj::value approval_id = approval.at("approvalId");
  {
    // The approval stays valid for ten minutes from its own creation time.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // The row is read straight from app.db because the command's answer holds no creation time,
    // and the validity has to be measured from that.
    auto row = db->prepare("SELECT requested_at, expires_at FROM approval_records WHERE id = ?1");
    ASSERT_TRUE(row);
    ASSERT_TRUE(row->bind_text(1, approval_id.as_string()));
    auto step = row->step();
    ASSERT_TRUE(step && *step == storage::StepResult::kRow);
    auto created = parse_rfc3339(row->column_text(0));
    auto expires = parse_rfc3339(std::string(approval.at("expiresAt").as_string()));
    ASSERT_TRUE(created && expires);
    EXPECT_EQ(*expires - *created, std::chrono::seconds(600));
    // The stored expiry is compared as text and not only as a point in time, so the database and
    // the answer must also agree on how it is written.
    EXPECT_EQ(bj::value(row->column_text(1)), approval.at("expiresAt"));
  }
  // The permission id is at most 256 bytes, without control characters.
  const std::vector<std::pair<std::string, std::string>> permissions = {
      {std::string(257, 'p'), "approval_permission_invalid"},
      {"   ", "approval_permission_invalid"},
      {"docs\x7fsearch", "approval_permission_invalid"},
      {"docs\u0085search", "approval_permission_invalid"},
      {"docs\nsearch", "approval_permission_invalid"},
      {std::string(256, 'p'), ""},
  };
  // An empty answer marks the id that must be accepted. 256 bytes pass and 257 do not, and three
  // spaces are refused because trimming leaves nothing. U+0085 is a control character that takes
  // two bytes in UTF-8, C2 85, so a check for single bytes below 0x20 would miss it. The accepted
  // id creates another approval, which leaves the one in approval_id usable.
  for (const auto& [permission, answer] : permissions) {
    const bj::object in{
        {"input",
         bj::object{{"preflight", call}, {"permissionId", permission}, {"confirmed", true}}}};
    if (answer.empty()) {
      EXPECT_EQ(ok("plugin_provider_tool_approval_create", in).at("permissionId"),
                bj::value(permission));
    } else {
      EXPECT_EQ(refused("plugin_provider_tool_approval_create", in), answer) << permission;
    }
  }

  // The copy adds the approval id and nothing else, so the ticket it gets, compared with the
  // refusal of call, is due to the approval alone.
  bj::object approved = call;
  approved["approvalId"] = approval_id;
  const bj::value ticket = ok("plugin_provider_tool_preflight", bj::object{{"input", approved}});
  ASSERT_TRUE(ticket.is_object());
  // The ticket id is a hash over the call's identifying values joined by newlines, with an empty
  // last part after the approval id. Nothing in it is random or taken from the clock, so the test
  // can compute it. The connectionGrant members repeat the grant row inserted at the start, and
  // the absent idempotency key appears as null instead of being left out.
  const bj::object expected{
      {"schemaVersion", 1},
      {"ticketId", "provider-ticket-" +
                       sha256_hex_of_bytes("req-1\nrun-1\n" + binding_id + "\n" +
                                           std::string(record.at("packageDigest").as_string()) +
                                           "\n" + digest('c') + "\nsearch\n" + digest('d') + "\n" +
                                           std::string(approval_id.as_string()) + "\n")},
      {"requestId", "req-1"},
      {"runId", "run-1"},
      {"pluginId", "acme.docs"},
      {"pluginVersion", "1.0.0"},
      {"manifestDigest", record.at("manifestDigest")},
      {"packageDigest", record.at("packageDigest")},
      {"capabilityId", "docs.search"},
      {"bindingId", binding_id},
      {"providerKind", "adapter_executor"},
      {"providerId", "docs-adapter"},
      {"connectorId", "docs"},
      {"connectionInstanceId", "inst-1"},
      {"resourceGrantId", "grant-1"},
      {"connectionGrantResourceId", "res-docs"},
      {"connectionGrantCapabilityId", "docs.search"},
      {"connectionGrantScopeKind", "project"},
      {"connectionGrantScopeId", "p1"},
      {"catalogDigest", digest('c')},
      {"toolId", "search"},
      {"toolSchemaDigest", digest('d')},
      {"effect", "read"},
      {"operationMode", "synchronous"},
      {"approvalId", approval_id},
      {"idempotencyKey", nullptr}};
  // The ticket's members in their written order.
  EXPECT_EQ(bj::serialize(ticket), bj::serialize(expected));
  // The run's outcome under the ticket: one receipt, recorded once however often it is sent.
  const std::string execution = "nuvra-connection-execution:" + digest('9');
  // The outcome carries the whole ticket back unchanged. Its provenanceRefs entry is a marker that
  // must not show up in the receipt, because for this provider kind the program builds the list
  // itself.
  bj::object outcome{{"ticket", ticket},
                     {"status", "succeeded"},
                     {"effectState", "executed"},
                     {"outputSummary", "Found 3 pages."},
                     {"outputRef", execution},
                     {"artifactCandidates", bj::array{}},
                     {"provenanceRefs", bj::array{"ignored:for-adapters"}},
                     {"retryable", false}};
  const bj::value receipt =
      ok("plugin_provider_tool_record_receipt", bj::object{{"input", outcome}});
  // The receipt id hashes the ticket id, the status, the effect state, an empty part, the output
  // reference and a last empty part. The same outcome thus always leads to the same id, which is
  // how a repeated send can be recognised.
  const std::string receipt_id =
      "provider-receipt-" + sha256_hex_of_bytes(std::string(ticket.at("ticketId").as_string()) +
                                                "\nsucceeded\nexecuted\n\n" + execution + "\n");
  EXPECT_EQ(receipt.at("schemaVersion"), 1);
  EXPECT_EQ(receipt.at("receipt").at("receiptId"), bj::value(receipt_id));
  // The order of the references counts here, as these are arrays. Package, binding, grant, catalog
  // and tool schema come from the ticket, the last one is the outputRef that was sent, and the
  // caller's "ignored:for-adapters" is gone.
  EXPECT_EQ(receipt.at("receipt").at("provenanceRefs"),
            (bj::array{"plugin-package:" + std::string(record.at("packageDigest").as_string()),
                       "plugin-binding:" + binding_id, "connection-grant:grant-1",
                       "foreign-host-catalog:" + digest('c'),
                       "foreign-host-tool-schema:" + digest('d'), execution}));
  // The tool call id is the request id, and the name is put together from provider kind and tool:
  // adapter_executor and search give plugin.provider.adapter_executor.search. Comparing the
  // serialized text fixes the order of the members too.
  EXPECT_EQ(bj::serialize(receipt.at("canonicalEvents").at(0)),
            R"({"type":"tool.started","toolCallId":"req-1",)"
            R"("name":"plugin.provider.adapter_executor.search","title":"search",)"
            R"("summary":"Provider tool execution passed Nuvra preflight.",)"
            R"("scope":"plugin_provider"})");
  EXPECT_EQ(receipt.at("canonicalEvents").at(1).at("type"), "tool.completed");
  EXPECT_EQ(receipt.at("redaction"),
            (bj::object{{"secretsIncluded", false}, {"credentialValuesIncluded", false}}));
  // The second send must return an equal receipt and no error. It has to happen before the audit
  // log is read, otherwise the log check below could not notice a second line.
  EXPECT_EQ(ok("plugin_provider_tool_record_receipt", bj::object{{"input", outcome}}), receipt);
  const std::string log =
      testing::read_file(data_dir() / "observability" / "operations" / "audit-events.jsonl");
  // The quotes belong to the search text, so only the complete id matches and not a longer one
  // that begins the same way.
  const std::string audit_id = "\"audit-" + receipt_id + "\"";
  const std::size_t first = log.find(audit_id);
  ASSERT_NE(first, std::string::npos);
  // The search resumes one character after the first hit, so any further occurrence of the id, on
  // the same line or a later one, fails the check.
  EXPECT_EQ(log.find(audit_id, first + 1), std::string::npos);  // one line
  // A succeeded outcome needs its output reference. Everything else is the outcome accepted twice
  // above.
  bj::object no_ref = outcome;
  no_ref.erase("outputRef");
  EXPECT_EQ(refused("plugin_provider_tool_record_receipt", bj::object{{"input", no_ref}}),
            "provider_receipt_invalid");

  // The same approval is not bound a second time.
  EXPECT_EQ(refused("plugin_provider_tool_approval_create",
                    bj::object{{"input", bj::object{{"preflight", approved},
                                                    {"permissionId", "p"},
                                                    {"confirmed", true}}}}),
            "approval_already_bound");

  const bj::value revoked =
      ok("plugin_provider_binding_revoke",
         bj::object{{"input", bj::object{{"pluginId", "acme.docs"}, {"bindingId", binding_id}}}});
  // Revoking keeps the binding in the record and only marks it, and the plugin itself stays
  // enabled. The refusal that follows thus comes from the binding and not from a disabled plugin.
  EXPECT_EQ(revoked.at("providerBindings").at(0).at("availability"), "revoked");
  EXPECT_EQ(revoked.at("lifecycleState"), "registered-enabled");
  // This is the very request that received a ticket before. The approval does not outlast the
  // binding it was given for.
  EXPECT_EQ(refused("plugin_provider_tool_preflight", bj::object{{"input", approved}}),
            "provider_unavailable");
  EXPECT_EQ(refused("plugin_provider_binding_revoke",
                    bj::object{{"input", bj::object{{"pluginId", "acme.docs"},
                                                    {"bindingId", "provider-binding-none"}}}}),
            "provider_binding_not_found");

  // Read-only mode does not stop the binding and preflight commands: each answers as before.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  // Revoking a binding that is already revoked succeeds and leaves it as it was, so a caller may
  // repeat the command.
  EXPECT_EQ(
      ok("plugin_provider_binding_revoke",
         bj::object{{"input", bj::object{{"pluginId", "acme.docs"}, {"bindingId", binding_id}}}})
          .at("providerBindings")
          .at(0)
          .at("availability"),
      "revoked");
  // This request is wrong in three ways: a blank plugin id, a provider kind that does not match,
  // and no schema digests. The answer names the plugin id, so that check comes before the other
  // two.
  bj::object blank_plugin = wrong_kind;
  blank_plugin["pluginId"] = "  ";
  blank_plugin["toolSchemaDigests"] = bj::object{};
  EXPECT_EQ(refused("plugin_provider_binding_upsert", bj::object{{"input", blank_plugin}}),
            "plugin_id_required");
  // The plugin is enabled at this point, which alone would refuse a binding. The answer still
  // names the missing digests, so the request's content is checked before the plugin's state.
  bj::object no_digests = binding;
  no_digests["toolSchemaDigests"] = bj::object{};
  EXPECT_EQ(refused("plugin_provider_binding_upsert", bj::object{{"input", no_digests}}),
            "provider_tool_schema_digest_required");
  EXPECT_EQ(refused("plugin_provider_tool_preflight", bj::object{{"input", approved}}),
            "provider_unavailable");
}

// Unlike the first test, this one writes the plugin into the lockfile instead of installing a
// package, and the permission to use the connector is a resource grant in the plugin's own record.
// The staged output is likewise written by the test, in place of a provider run.
TEST_F(ProviderGateDesktopTest, AStagedSkillOfAFixtureProviderIsCommittedWithItsReceipt) {
  start_desktop();
  ok("connection_list_instances", bj::object{});  // app.db migrated by the program
  // Only the instance is needed. There is no row for a resource or a grant, because res-1 is found
  // in the plugin's resourceGrants.
  exec(
      "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
      "status, auth_kind, capability_ids_json, created_at, updated_at) VALUES ('inst-host', "
      "'host', 'app', 'provider-api', 'Host', 'configured', 'api_key', '[]', 't', 't')");
  // A reviewed plugin whose own resource grant serves a drafting capability.
  Status stored = dp::update_plugin_lockfile_status([](dp::StrictPluginLockfile& lockfile) {
    // The entry is in the state an approved plugin has before it is enabled: installed-disabled
    // with an approved status, which is what the binding command requires. Both digests are made
    // up, as there is no package on disk.
    lockfile.plugins["acme.drafts"] = bj::object{
        {"schemaVersion", 1},
        {"pluginId", "acme.drafts"},
        {"displayName", "Drafts"},
        {"version", "1.0.0"},
        {"publisherId", "acme"},
        {"publisherDisplayName", "Acme"},
        {"source", "local"},
        {"manifestDigest", digest('a')},
        {"packageDigest", digest('b')},
        {"signatureStatus", "missing"},
        {"lifecycleState", "installed-disabled"},
        {"trustLevel", "community-unreviewed"},
        {"installedAt", "2026-01-01T00:00:00Z"},
        {"updatedAt", "2026-01-01T00:00:00Z"},
        {"runtimeCapabilities",
         bj::array{bj::object{{"capabilityId", "drafts.skill"}, {"capabilityKind", "provider"}}}},
        {"resourceGrants",
         bj::array{
             bj::object{{"connectorId", "host"}, {"resourceGrantId", "res-1"}, {"granted", true}}}},
        {"review", bj::object{{"status", "approved"}}}};
    // The qualified name selects the function that returns a successful Status, and not the ok
    // that sends a command to the program.
    return nuvra::ok();
  });
  ASSERT_TRUE(stored) << stored.error().text();
  // The tool writes and needs no approval, but requires an idempotency key. That is why the
  // preflight below has a key and no approval id.
  const bj::value bound =
      ok("plugin_provider_binding_upsert",
         bj::object{{"input",
                     bj::object{{"pluginId", "acme.drafts"},
                                {"capabilityId", "drafts.skill"},
                                {"providerKind", "deterministic_fixture"},
                                {"providerId", "drafts-fixture"},
                                {"connectorId", "host"},
                                {"connectionInstanceId", "inst-host"},
                                {"resourceGrantId", "res-1"},
                                {"catalogDigest", digest('c')},
                                {"toolSchemaDigests", bj::object{{"draft", digest('e')}}},
                                {"toolPolicies",
                                 bj::object{{"draft", bj::object{{"schemaDigest", digest('e')},
                                                                 {"effect", "write"},
                                                                 {"operationMode", "synchronous"},
                                                                 {"idempotency", "required"},
                                                                 {"approvalPolicy", "none"}}}}}}}});
  const std::string binding_id(bound.at("providerBindings").at(0).at("bindingId").as_string());
  // The plugin is enabled by editing the lockfile while the program runs. This must follow the
  // upsert, which accepts a binding only for a disabled plugin.
  Status enabled = dp::update_plugin_lockfile_status([](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins.at("acme.drafts")["lifecycleState"] = "registered-enabled";
    return nuvra::ok();
  });
  ASSERT_TRUE(enabled) << enabled.error().text();

  // The folder name op-1 is the link between provider and commit: the commit looks for the skill
  // under the operation id, in a folder called skill.
  testing::write_file(
      data_dir() / "temp" / "plugins" / "execution-staging" / "op-1" / "skill" / "SKILL.md",
      "---\nname: Drafted\ndescription: Made by a tool\n---\nBody\n");
  // The idempotency key is the operation id as well, so the key that the gate checks and the
  // folder that is committed belong to the same operation.
  const bj::object preflight{{"requestId", "req-1"},
                             {"runId", "run-1"},
                             {"pluginId", "acme.drafts"},
                             {"pluginVersion", "1.0.0"},
                             {"packageDigest", digest('b')},
                             {"capabilityId", "drafts.skill"},
                             {"bindingId", binding_id},
                             {"catalogDigest", digest('c')},
                             {"toolId", "draft"},
                             {"toolSchemaDigest", digest('e')},
                             {"resourceGrantId", "res-1"},
                             {"idempotencyKey", "op-1"}};
  bj::object commit{{"preflight", preflight},
                    {"operationId", "op-1"},
                    {"outputContract", "nuvra_skill_v1"},
                    {"targetSkillId", "drafted"},
                    {"providerProvenanceRefs", bj::array{"host-contract:skill.v1"}}};
  // Only the contract's version differs. The refusal must leave the staged files alone, since the
  // good commit further down uses the same operation.
  bj::object unsupported = commit;
  unsupported["outputContract"] = "nuvra_skill_v2";
  EXPECT_EQ(refused("plugin_commit_staged_skill_output", bj::object{{"input", unsupported}}),
            "plugin_output_contract_unsupported");
  // The operation id "." names no folder of its own: its commit would take another
  // operation's staged output as its skill and remove the whole staging area.
  const std::filesystem::path staging = data_dir() / "temp" / "plugins" / "execution-staging";
  // With "." as the operation id the path execution-staging/./skill is execution-staging/skill. A
  // skill is placed exactly there, so that the refusal cannot be explained by a missing file.
  testing::write_file(staging / "skill" / "SKILL.md",
                      "---\nname: Other\ndescription: Another operation's\n---\nBody\n");
  bj::object dotted = commit;
  dotted["operationId"] = ".";
  // The key is changed together with the operation id, which rules out a mismatch between the two
  // as the cause of the refusal. Both edits are made on a copy, so commit keeps op-1.
  dotted["preflight"].as_object()["idempotencyKey"] = ".";
  EXPECT_EQ(refused("plugin_commit_staged_skill_output", bj::object{{"input", dotted}}),
            "plugin_skill_staging_invalid");
  // Both files must survive: the one the dotted id would have taken, and the staged output of op-1
  // that a removal of the whole area would have lost.
  EXPECT_TRUE(std::filesystem::is_regular_file(staging / "skill" / "SKILL.md"));
  EXPECT_TRUE(std::filesystem::is_regular_file(staging / "op-1" / "skill" / "SKILL.md"));
  const bj::value committed =
      ok("plugin_commit_staged_skill_output", bj::object{{"input", commit}});
  ASSERT_TRUE(committed.is_object());
  // The names are collected in sequence because the order of the members is part of what is
  // checked.
  std::vector<std::string> keys;
  for (const auto& member : committed.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schemaVersion", "skill", "receipt", "stagingCleaned"}));
  EXPECT_EQ(committed.at("skill").at("id"), "drafted");
  EXPECT_EQ(committed.at("skill").at("source"), "plugin_provider");
  const bj::value& receipt = committed.at("receipt").at("receipt");
  EXPECT_EQ(receipt.at("providerKind"), "deterministic_fixture");
  EXPECT_EQ(receipt.at("operationId"), "op-1");
  EXPECT_EQ(receipt.at("outputRef"), "nuvra-skill://drafted");
  // For the fixture provider the references have other prefixes than for the adapter, the resource
  // grant takes the place of the connection grant, and the caller's own reference is kept at the
  // end instead of being dropped.
  EXPECT_EQ(receipt.at("provenanceRefs"),
            (bj::array{"plugin-package:" + digest('b'), "provider-catalog:" + digest('c'),
                       "provider-tool-schema:" + digest('e'), "resource-grant:res-1",
                       "host-contract:skill.v1"}));
  EXPECT_EQ(committed.at("stagingCleaned"), true);
  // The skill now lies in the skill store under the target id, and the operation's staging folder
  // is gone. stagingCleaned is checked against the disk here and not just believed.
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "components" / "skills" / "drafted" /
                                               "SKILL.md"));
  EXPECT_FALSE(
      std::filesystem::exists(data_dir() / "temp" / "plugins" / "execution-staging" / "op-1"));
  // Committed already: nothing is staged for the operation any more.
  EXPECT_EQ(refused("plugin_commit_staged_skill_output", bj::object{{"input", commit}}),
            "plugin_skill_staging_invalid");
}

// Every call in this test ends in a refusal, and the code tells how far it got.
// provider_runtime_unavailable is the sign of a good request: the checks on input, binding,
// contract and package have passed, and only the runtime is missing.
TEST_F(ProviderGateDesktopTest, AnArtifactTemplateCallIsCheckedAndNeverRun) {
  namespace fs = std::filesystem;
  // The plugin's package, installed as a managed package.
  dp::SourceRecord source;
  // Ecosystem, install id and digest are the three folder levels of the package,
  // agent/acme-templates/ffff…, so they must agree with the path built below and with the source
  // in the lockfile entry. The digest is a folder name here and has no "sha256:" prefix.
  source.package.install_id = "acme-templates";
  source.package.ecosystem = "agent";
  source.package.name = "templates";
  source.package.origin.url = "https://github.com/acme/templates";
  source.digest = std::string(64, 'f');
  const fs::path managed = dp::managed_package_root() / "agent" / "acme-templates";
  const fs::path package = managed / source.digest;
  const std::string entry_text = "export default () => {};\n";
  testing::write_file(package / "bin" / "host.mjs", entry_text);
  testing::write_file(package / "README.md", "Templates\n");
  ASSERT_TRUE(dp::write_managed_package_source(managed, source));
  // The digest is taken once all package files are written, because any later change to them makes
  // it stale. A failure becomes an empty string, which the next check catches before the value is
  // pinned in the contract.
  const std::string tree = dp::plugin_package_tree_digest(package).value_or("");
  ASSERT_TRUE(tree.starts_with("sha256:"));
  const std::string entry_digest = "sha256:" + sha256_hex_of_bytes(entry_text);

  start_desktop();
  ok("connection_list_instances", bj::object{});  // app.db migrated by the program
  exec(
      "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
      "status, auth_kind, capability_ids_json, created_at, updated_at) VALUES ('inst-host', "
      "'host', 'app', 'provider-api', 'Host', 'configured', 'api_key', '[]', 't', 't')");
  Status stored = dp::update_plugin_lockfile_status([](dp::StrictPluginLockfile& lockfile) {
    // The source leads to the managed folder through its ecosystem and install id. The package
    // digest is made up and only has to equal the one in the calls; the files on disk are pinned
    // by the contract's sourceTreeDigest.
    lockfile.plugins["acme.templates"] = bj::object{
        {"schemaVersion", 1},
        {"pluginId", "acme.templates"},
        {"displayName", "Templates"},
        {"version", "1.0.0"},
        {"publisherId", "acme"},
        {"publisherDisplayName", "Acme"},
        {"source", "nuvra-package://agent/acme-templates"},
        {"manifestDigest", digest('a')},
        {"packageDigest", digest('b')},
        {"signatureStatus", "missing"},
        {"lifecycleState", "installed-disabled"},
        {"trustLevel", "community-unreviewed"},
        {"installedAt", "2026-01-01T00:00:00Z"},
        {"updatedAt", "2026-01-01T00:00:00Z"},
        {"runtimeCapabilities", bj::array{bj::object{{"capabilityId", "templates.skill"},
                                                     {"capabilityKind", "provider"}}}},
        {"resourceGrants",
         bj::array{
             bj::object{{"connectorId", "host"}, {"resourceGrantId", "res-1"}, {"granted", true}}}},
        {"review", bj::object{{"status", "approved"}}}};
    return nuvra::ok();
  });
  ASSERT_TRUE(stored) << stored.error().text();
  // Builds a tool policy in which only effect and idempotency vary. The schema digest is the same
  // for all three tools, so one value serves in every call.
  const auto policy = [](std::string effect, std::string idempotency) {
    return bj::object{{"schemaDigest", digest('e')},
                      {"effect", std::move(effect)},
                      {"operationMode", "synchronous"},
                      {"idempotency", std::move(idempotency)},
                      {"approvalPolicy", "none"}};
  };
  // This contract is what the binding pins: the entry file, its digest, the digest of the whole
  // package folder and the kind of output. The cases near the end change one of these at a time.
  const bj::object host{{"contractId", "artifact-template-v1"},
                        {"entrypoint", "bin/host.mjs"},
                        {"entrypointDigest", entry_digest},
                        {"sourceTreeDigest", tree},
                        {"outputContract", "nuvra_skill_v1"}};
  // The three tools cover different policies: create must have a key, update merely supports one,
  // and peek only reads. They are bound while the plugin is still disabled.
  const bj::value bound = ok(
      "plugin_provider_binding_upsert",
      bj::object{{"input",
                  bj::object{{"pluginId", "acme.templates"},
                             {"capabilityId", "templates.skill"},
                             {"providerKind", "embedded_host"},
                             {"providerId", "templates-host"},
                             {"connectorId", "host"},
                             {"connectionInstanceId", "inst-host"},
                             {"resourceGrantId", "res-1"},
                             {"catalogDigest", digest('c')},
                             {"toolSchemaDigests", bj::object{{"create", digest('e')},
                                                              {"update", digest('e')},
                                                              {"peek", digest('e')}}},
                             {"toolPolicies", bj::object{{"create", policy("write", "required")},
                                                         {"update", policy("write", "supported")},
                                                         {"peek", policy("read", "none")}}},
                             {"hostExecution", host}}}});
  const std::string binding_id(bound.at("providerBindings").at(0).at("bindingId").as_string());
  // Sets the lockfile's stored contract of the binding, or takes it away with null.
  const auto set_host = [&](bj::value contract) {
    // The contract goes straight into the lockfile, so the test can store values without the
    // binding command judging them. Null is stored as the member's value; the member itself stays.
    // Each call also sets the plugin to enabled, and a failed assertion leaves only this lambda.
    Status changed = dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
      bj::object& record = lockfile.plugins.at("acme.templates");
      record["lifecycleState"] = "registered-enabled";
      record["providerBindings"].as_array().at(0).as_object()["hostExecution"] = contract;
      return nuvra::ok();
    });
    ASSERT_TRUE(changed) << changed.error().text();
  };
  // The contract is already stored, so the point of this first call is to enable the plugin.
  set_host(host);

  // The first eight bytes are the PNG signature and the rest is no image data. Calls with this
  // preview pass the input checks, so nothing beyond the signature has to be real.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const auto call = [&](std::string tool, std::optional<std::string> key) {
    bj::object preflight{{"requestId", "req-1"},
                         {"runId", "run-1"},
                         {"pluginId", "acme.templates"},
                         {"pluginVersion", "1.0.0"},
                         {"packageDigest", digest('b')},
                         {"capabilityId", "templates.skill"},
                         {"bindingId", binding_id},
                         {"catalogDigest", digest('c')},
                         {"toolId", std::move(tool)},
                         {"toolSchemaDigest", digest('e')},
                         {"resourceGrantId", "res-1"}};
    // Without a key the member is left out altogether, not sent as null.
    if (key) preflight["idempotencyKey"] = *key;
    return bj::object{{"preflight", std::move(preflight)},
                      {"displayName", "Quarterly deck"},
                      {"description", "A deck template."},
                      {"kind", "presentation"},
                      {"galleryKind", nullptr},
                      {"referenceFileName", "deck.pptx"},
                      {"referenceBase64", base64_encode(std::string_view("PK\x03\x04"))},
                      {"previewPngBase64", base64_encode(png)}};
  };
  const bj::object create = call("create", "op-1");
  // Returns the refusal code, so each check below is one comparison. A call that succeeded would
  // fail the test here.
  const auto run = [&](const bj::object& input) {
    return refused("plugin_artifact_template_host_execute", bj::object{{"input", input}});
  };
  EXPECT_EQ(run(create), "provider_runtime_unavailable");
  const fs::path node = storage_plane::runtime_payload_component_dir() / "inactive" /
                        "node-runtime" / "node.exe";
  // An empty file at this path is enough to move the refusal on from the runtime to the sandbox.
  // It is removed again at once, because the later cases rely on provider_runtime_unavailable as
  // the mark of an accepted request.
  testing::write_file(node, "");
  EXPECT_EQ(run(create), "provider_sandbox_unavailable");
  fs::remove(node);

  // The skill is added while the program runs and is found without a restart. It is the existing
  // target for the update cases and the one entry expected in the skill store at the end.
  testing::write_file(storage_plane::skills_component_dir() / "deck" / "SKILL.md",
                      "---\nname: Deck\ndescription: d\n---\n");
  // Takes the input by value and returns the changed copy, so calls can be nested and create stays
  // as it was. It reaches top-level members only; changes inside preflight are made directly.
  const auto with = [](bj::object input, std::string_view key, const auto& value) {
    input[key] = bj::value_from(value);
    return input;
  };
  bj::object update = with(call("update", "op-2"), "targetSkillId", "deck");
  struct Case {
    std::string name;
    bj::object input;
    std::string answer;
  };
  // Each case differs from a good call in the one point its name gives. A create with any target
  // is refused, but the code depends on whether the skill exists: "gone" is reported as missing,
  // "deck" as an invalid request. An update needs a key although its policy only says "supported".
  // Seven preview bytes are one short of the signature, and "UEsDBA" is the usual reference
  // without its closing "==".
  const std::vector<Case> cases = {
      {"an update of an existing skill", update, "provider_runtime_unavailable"},
      {"an update of a missing skill", with(update, "targetSkillId", "gone"),
       "provider_target_skill_required"},
      {"a create of a missing skill", with(create, "targetSkillId", "gone"),
       "provider_target_skill_required"},
      {"a create naming an existing skill", with(create, "targetSkillId", "deck"),
       "provider_request_invalid"},
      {"an update without a key", with(call("update", std::nullopt), "targetSkillId", "deck"),
       "idempotency_required"},
      {"a create without the required key", call("create", std::nullopt), "idempotency_required"},
      {"a read tool", call("peek", "op-3"), "provider_host_execution_unsupported"},
      {"an upper-case extension", with(with(create, "kind", "document"), "referenceFileName",
                                       "Notes.DOCX"),
       "provider_runtime_unavailable"},
      {"an image without gallery",
       with(with(create, "kind", "image"), "referenceFileName", "a.png"),
       "provider_request_invalid"},
      {"an image with gallery",
       with(with(with(create, "kind", "image"), "referenceFileName", "a.png"), "galleryKind",
            "imagegen"),
       "provider_runtime_unavailable"},
      {"a document with gallery",
       with(with(with(create, "kind", "document"), "referenceFileName", "a.docx"), "galleryKind",
            "imagegen"),
       "provider_request_invalid"},
      {"a preview of seven bytes",
       with(create, "previewPngBase64", base64_encode(png.substr(0, 7))),
       "provider_request_invalid"},
      {"a preview that is no PNG",
       with(create, "previewPngBase64", base64_encode(std::string_view("GIF89a-pixels"))),
       "provider_request_invalid"},
      {"an unpadded reference", with(create, "referenceBase64", "UEsDBA"),
       "provider_request_invalid"},
      {"a key with a slash", call("create", "../op"), "provider_request_invalid"},
      {"another binding",
       [&] {
         // The binding id lies inside preflight, out of reach of with, so a lambda called on the
         // spot edits a copy of create.
         bj::object input = create;
         input["preflight"].as_object()["bindingId"] = "provider-binding-none";
         return input;
       }(),
       "provider_unavailable"},
  };
  // All cases share one running program and one data directory. They do not disturb each other
  // because no refused call leaves anything behind, which the checks at the end confirm.
  for (const Case& c : cases) EXPECT_EQ(run(c.input), c.answer) << c.name;

  // The Base64 limit comes before the preflight: one byte over it is refused even for a call
  // the gate would refuse, one at the limit reaches the gate.
  bj::object unbound = create;
  unbound["preflight"].as_object()["bindingId"] = "provider-binding-none";
  // The limit is 12 * 1024 * 1024 = 12582912 characters. That many letters A are a multiple of
  // four and thus complete Base64. They are no document, yet the answer is about the binding, so
  // the content is looked at only after the gate.
  EXPECT_EQ(run(with(unbound, "referenceBase64", std::string(12582912, 'A'))),
            "provider_unavailable");
  // The other member is tested on the far side of the limit: 12582913 characters are refused as a
  // bad request, although the unknown binding would be refused as well.
  EXPECT_EQ(run(with(unbound, "previewPngBase64", std::string(12582913, 'A'))),
            "provider_request_invalid");

  // The pinned contract and what it pins.
  const auto host_with = [&](std::string_view key, std::string value) {
    // Changes one member on a copy of the contract, so the cases do not build on each other.
    bj::object changed = host;
    changed[key] = std::move(value);
    return bj::value(changed);
  };
  // digest('0') is well formed but matches nothing, so it tests the comparison and not the format.
  // The last three entries separate a path that leaves the package, a path that is a folder, and a
  // proper path with no file behind it. The package is untouched here, so its tree digest still
  // matches in all three.
  const std::vector<std::pair<bj::value, std::string>> contracts = {
      {nullptr, "provider_host_execution_required"},
      {host_with("outputContract", "nuvra_skill_v2"), "provider_host_execution_unsupported"},
      {host_with("contractId", "artifact-template-v2"), "provider_host_execution_unsupported"},
      {host_with("sourceTreeDigest", digest('0')), "provider_package_changed"},
      {host_with("entrypointDigest", digest('0')), "provider_entrypoint_changed"},
      {host_with("entrypoint", "../host.mjs"), "provider_entrypoint_invalid"},
      {host_with("entrypoint", "bin"), "provider_entrypoint_invalid"},
      {host_with("entrypoint", "bin/missing.mjs"), "provider_entrypoint_unavailable"},
  };
  for (const auto& [contract, answer] : contracts) {
    // The call is the same in every round; only the stored contract changes, and it is put back
    // after the loop for the checks that follow.
    set_host(contract);
    EXPECT_EQ(run(create), answer) << bj::serialize(contract);
  }
  set_host(host);
  // The README is not the entry file, so its change shows that the pinned digest covers the whole
  // folder. Writing the same text back makes the package acceptable again: the digest depends on
  // content, not on when a file was written.
  testing::write_file(package / "README.md", "Changed\n");
  EXPECT_EQ(run(create), "provider_package_changed");
  testing::write_file(package / "README.md", "Templates\n");
  EXPECT_EQ(run(create), "provider_runtime_unavailable");
  {
    // A package file that cannot be read (a socket, even for root) leaves the package
    // unavailable. The socket is bound through a short link, the package path being too long
    // for a socket address.
    char short_dir[] = "/tmp/nvpkgXXXXXX";
    // mkdtemp writes the final name over the X characters, which is why the path is a modifiable
    // array and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(short_dir), nullptr);
    const fs::path link = fs::path(short_dir) / "p";
    fs::create_directory_symlink(package, link);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (link / "s").string();
    // The size must be strictly smaller than the field, because the copy below takes one byte more
    // than the string, its terminating zero.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Binding creates the socket file. Through the link it appears as "s" inside the package
    // folder itself, where the digest of the folder comes across it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    const std::string answer = run(create);
    ::close(fd);
    // The socket is removed by its real path, because remove_all deletes the link itself and does
    // not follow it into the package. The answer is compared only after the cleanup.
    fs::remove(package / "s");
    fs::remove_all(short_dir);
    EXPECT_EQ(answer, "provider_package_unavailable");
  }
  // With the socket gone the same call gets as far as before, so the failure to read the package
  // was not remembered.
  EXPECT_EQ(run(create), "provider_runtime_unavailable");

  // Something at the operation's staging folder: a later call with the same key is refused.
  const fs::path staging = data_dir() / "temp" / "plugins" / "execution-staging";
  // Many calls with the key op-1 have passed every check before the runtime by now, and none of
  // them has created the folder.
  EXPECT_FALSE(fs::exists(staging / "op-1")) << "the staging folder is only named";
  fs::create_directories(staging / "op-1");
  EXPECT_EQ(run(create), "provider_operation_staging_exists");
  // The update carries the key op-2, so a folder left under op-1 does not block it.
  EXPECT_EQ(run(update), "provider_runtime_unavailable");

  // Read-only mode refuses first, even an oversized call.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  // One character over the limit would otherwise give provider_request_invalid. The answer is the
  // read-only text followed by the operation's name, which starts with "plugins." and is not the
  // name of the command.
  EXPECT_EQ(run(with(create, "referenceBase64", std::string(12582913, 'A'))),
            std::string(storage::kReadOnlyRefusal) + "plugins.artifact_template_host_execute");
  // No call wrote into the skill store or the staging area.
  std::vector<std::string> skills;
  // Directory entries come in no fixed order, but with a single expected name no sorting is
  // needed. "deck" is the skill the test wrote itself.
  for (const auto& e : fs::directory_iterator(storage_plane::skills_component_dir())) {
    skills.push_back(e.path().filename().string());
  }
  EXPECT_EQ(skills, std::vector<std::string>{"deck"});
  std::vector<std::string> staged;
  // The one folder here was created by the test; a call that had staged something would add a name
  // such as op-2.
  for (const auto& e : fs::directory_iterator(staging)) staged.push_back(e.path().filename().string());
  EXPECT_EQ(staged, std::vector<std::string>{"op-1"});
}

}  // namespace
}  // namespace nuvra
