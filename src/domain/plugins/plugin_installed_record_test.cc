// The installed plugin record and the records it holds, read and written back: full records
// come back byte for byte whatever their key order and undeclared keys, minimal records show
// every key with its default, and the refusals name the key or the length they stopped at.
#include "domain/plugins/plugin_installed_record.h"

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/plugins/plugin_lockfile_record.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

using RecordRewrite = std::function<Result<std::string>(std::string_view)>;

// Reads text as R and writes it back, so one call exercises both directions. Each instantiation
// has the same signature, which lets the tables below hold readers of different record types side
// by side as RecordRewrite.
template <class R>
Result<std::string> rewrite_record(std::string_view text) {
  // A failed read returns here with the reader's own error, so the refusal tests see the message
  // exactly as the reader worded it and nothing is written.
  NUVRA_TRY_LET(R read, from_json_text<R>(text));
  return to_json_text(read);
}

// These constants are compared byte for byte with the writer's output, so each must stay compact,
// name every key of its record and keep the keys in the order the writer uses. The array forms are
// cut from them too, which makes that order the positional order as well.
constexpr std::string_view kRouting =
    R"({"pollCapabilityId":"docs.poll","cancelCapabilityId":"docs.cancel"})";
// A std::string because it is joined at run time. kCatalog is built from this string and kBinding
// from kCatalog, and namespace-scope objects in one source file are initialised in the order they
// are defined, so these three must keep their order.
const std::string kPolicy =
    R"({"schemaDigest":"sha256:s","effect":"read","operationMode":"pollable",)"
    R"("idempotency":"required","approvalPolicy":"conditional","operationRouting":)" +
    std::string(kRouting) + "}";
// Both inner maps list their keys in sorted order, because tools are written in key order. The
// digest map names b.write while tools holds only a.read, and the record still reads, so the two
// maps need not hold the same names.
const std::string kCatalog =
    R"({"schemaVersion":1,"providerId":"docs","catalogDigest":"sha256:c",)"
    R"("toolSchemaDigests":{"a.read":"sha256:s","b.write":"sha256:t"},"tools":{"a.read":)" +
    kPolicy + R"(},"discoveredAt":"2026-01-01T00:00:00+00:00"})";
constexpr std::string_view kHost =
    R"({"contractId":"skill.v1","entrypoint":"bin/run.js","entrypointDigest":"sha256:e",)"
    R"("sourceTreeDigest":"sha256:t","outputContract":"nuvra_skill_v1"})";
// All 21 keys are set, none of them null. The refusal test cuts this text by position and by key
// name: its first 20 values leave out only revokedAt, and its first 5 end at pluginVersion. Moving
// a key changes the lengths expected there.
const std::string kBinding =
    R"({"schemaVersion":1,"bindingId":"provider-binding-x","providerKind":"embedded_host",)"
    R"("pluginId":"acme","pluginVersion":"1.0.0","manifestDigest":"sha256:m",)"
    R"("packageDigest":"sha256:p","capabilityId":"cap","connectorId":"conn",)"
    R"("connectionInstanceId":"inst","resourceGrantId":"grant",)"
    R"("connectionGrantResourceId":"res","connectionGrantCapabilityId":"gcap",)"
    R"("connectionGrantScopeKind":"project","connectionGrantScopeId":"p1","availability":"ready",)"
    R"("catalog":)" +
    kCatalog + R"(,"hostExecution":)" + std::string(kHost) +
    R"(,"createdAt":"t1","updatedAt":"t2","revokedAt":"t3"})";
// The 13 values end with metadataJson, so the first 12 make the shortest array form that is
// accepted. The keys inside metadataJson must stay sorted, since free JSON is written in byte
// order and another order would not come back unchanged.
constexpr std::string_view kCapability =
    R"({"schemaVersion":1,"capabilityId":"acme:mcp:srv","capabilityKind":"mcp_server",)"
    R"("sourceId":"srv","displayName":"Server","description":"d","sourcePath":".mcp.json",)"
    R"("projectedTarget":"nuvra_mcp_server_candidate","runtimeTarget":"nuvra_runtime_mcp_server",)"
    R"("activationState":"needs_runtime_activation","grantRequired":false,"riskLevel":"high",)"
    R"("metadataJson":{"a":[1,"x"],"b":null}})";
// detailJson is the last of 7 values and may be left out, while activatedAt just before it may
// not. The half second in the time has to survive unchanged, because the result is compared as
// text.
constexpr std::string_view kActivation =
    R"({"schemaVersion":1,"capabilityId":"c","capabilityKind":"mcp_server",)"
    R"("activationKind":"nuvra_mcp_supervisor","status":"registered",)"
    R"("activatedAt":"2026-01-01T00:00:00.5+00:00",)"
    R"("detailJson":{"adapterContract":"nuvra.mcp.supervisor.v1"}})";
// Five keys, both times set. In object form the times may be missing and are written as null, but
// the array form needs all five places: four values are refused with length 4.
constexpr std::string_view kGrant =
    R"({"connectorId":"c","resourceGrantId":"g","granted":false,"grantedAt":"t1","revokedAt":"t2"})";
// toolCount is 18446744073709551615, or 2^64 - 1, the largest unsigned 64-bit value. It passes
// through a Boost.JSON value in the reordered and array forms, so a signed or floating-point step
// on the way would show up as a difference. diagnostics is value 18 and manifestSummaryJson value
// 19, which sets the 17 and 18 value cases below.
constexpr std::string_view kPack =
    R"({"schemaVersion":1,"packId":"deck","title":"Deck","domain":"slides","version":"1.0.0",)"
    R"("publisher":"acme","sourcePath":"domain-packs/deck/pack.json","manifestDigest":"sha256:m",)"
    R"("trustBoundary":"external","auditStatus":"passed","qualityStatus":"degraded",)"
    R"("lifecycleStatus":"installed_disabled","toolCount":18446744073709551615,)"
    R"("artifactTypes":["html_deck_v1"],"workflowEntries":[],"previewSurfaces":["PreviewPane"],)"
    R"("workPackEligible":true,"diagnostics":["degraded:no_workflow_entries_declared"],)"
    R"("manifestSummaryJson":{"id":"deck","kind":"pack"}})";
// readinessState is spelled with underscores and lifecycleState with hyphens. resourceGrants must
// not be empty here: full_installed_record later searches for an empty resourceGrants list and
// would find this inner one before the installed record's own.
constexpr std::string_view kProjection =
    R"({"id":"echo","displayName":"Echo","transport":"http","baseUrl":"http://127.0.0.1:9",)"
    R"("healthCheck":{"method":"GET","path":"/health","expectedStatus":200,"timeoutMs":1500},)"
    R"("resourceGrants":[{"id":"g","resourceKind":"folder","displayName":"G","required":false}],)"
    R"("approvalPolicy":{"riskLevel":"low","approvalRequired":true,"writeOperations":true,)"
    R"("dataOutbound":false,"fileAccess":false,"desktopControl":false},)"
    R"("capabilities":[{"id":"e","capabilityId":"debug.echo","displayName":"Echo",)"
    R"("executionMode":"sync","action":null}],"readinessState":"needs_user_grant",)"
    R"("lifecycleState":"needs-review"})";
constexpr std::string_view kAgent =
    R"({"id":"reviewer","name":"Reviewer","description":"Reads diffs",)"
    R"("relativePath":"agents/reviewer.md","sourceFormat":"markdown","digest":"sha256:a",)"
    R"("hasTemplateIncludes":true,"projectedTarget":"nuvra_agent_profile_candidate",)"
    R"("state":"needs_review"})";
// matcher holds text here; the minimal cases cover the null matcher, which is written back as
// null.
constexpr std::string_view kHook =
    R"({"event":"PreToolUse","matcher":"Bash","scriptSummary":"command: echo hi",)"
    R"("risk":"executable_hook","state":"quarantined"})";
// Twelve values in all. command, args, cwd, url and envKeys may be missing in object form, but the
// array form cut to 4 values is refused at command, the fifth place.
constexpr std::string_view kMcp =
    R"({"serverId":"files","transportKind":"stdio","hasCommand":true,"hasUrl":false,)"
    R"("command":"node","args":["server.js"],"cwd":".","url":null,"envKeys":["A","B"],)"
    R"("relativePath":".mcp.json","projectedTarget":"nuvra_mcp_server_candidate",)"
    R"("state":"needs_review"})";
// The 12 keys an installed record cannot do without. Several cases splice this text at its opening
// brace, at its first comma or before displayName, so schemaVersion has to stay first and
// displayName has to follow pluginId.
constexpr std::string_view kRequired =
    R"({"schemaVersion":1,"pluginId":"acme","displayName":"Acme","version":"1.0.0",)"
    R"("publisherId":"p","publisherDisplayName":"P","source":"local","signatureStatus":"missing",)"
    R"("lifecycleState":"installed-disabled","trustLevel":"community-unreviewed",)"
    R"("installedAt":"t1","updatedAt":"t2"})";
// What kRequired reads as, with all 28 keys. The first 14 values are the 12 required ones plus the
// two null digests that sit among them, which is why 14 values are enough for the array form and
// 13 are not. The gate's default status is spelled installed_disabled, unlike the record's
// installed-disabled.
constexpr std::string_view kMinimalWritten =
    R"({"schemaVersion":1,"pluginId":"acme","displayName":"Acme","version":"1.0.0",)"
    R"("publisherId":"p","publisherDisplayName":"P","source":"local","manifestDigest":null,)"
    R"("packageDigest":null,"signatureStatus":"missing","lifecycleState":"installed-disabled",)"
    R"("trustLevel":"community-unreviewed","installedAt":"t1","updatedAt":"t2","permissions":[],)"
    R"("capabilityOverlays":[],"routes":[],"localConnectorProjections":[],)"
    R"("runtimeCapabilities":[],"runtimeActivationRecords":[],"compatibilityProjection":null,)"
    R"("resourceGrants":[],"providerBindings":[],"domainPacks":[],)"
    R"("lifecycleGate":{"status":"installed_disabled","auditStatus":"pending",)"
    R"("qualityStatus":"pending","enabledAt":null,"updatedAt":null,"notes":[]},)"
    R"("review":{"status":"pending","reviewedAt":null,"reviewerId":null,"notes":null},)"
    R"("updateDeltaReview":null,"previousRecord":null})";

// Turns test text into a JSON value so that helpers can take it apart.
bj::value record_json(std::string_view text) {
  // EXPECT is used because the function returns a value, and a fatal ASSERT works only in
  // functions returning void. After bad text the caller gets a null value, on which as_object()
  // throws, so the test still ends as a failure.
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// The text with the first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // When `from` does not occur, find gives npos and replace throws std::out_of_range. A pattern
  // that no longer matches the base text therefore fails the test instead of silently leaving the
  // text as it was.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The installed record with every list holding one record and a previous record (built as
// text: a free JSON value would write its keys in byte order).
std::string full_installed_record() {
  // Starts from the minimal record and fills it in place, which keeps the keys in written order.
  // Each pattern must match the outer record first, since only the first hit is replaced.
  // capabilityOverlays, routes, packageDigest and updateDeltaReview keep their defaults.
  std::string r(kMinimalWritten);
  const std::string permission =
      R"({"id":"net","kind":"network","displayName":"Net","description":"d","riskLevel":"low",)"
      R"("approvalRequired":false,"allowedDomains":["a.example"]})";
  r = replaced(r, R"("manifestDigest":null)", R"("manifestDigest":"sha256:m")");
  // The quotes are part of the pattern, and the hyphen keeps it apart from the gate's
  // installed_disabled. These two lines also move the state and the trust level to other accepted
  // variants than the minimal record's.
  r = replaced(r, "\"installed-disabled\"", "\"frozen-during-update\"");
  r = replaced(r, "\"community-unreviewed\"", "\"nuvra-reviewed\"");
  r = replaced(r, R"("permissions":[])", R"("permissions":[)" + permission + "]");
  r = replaced(r, R"("localConnectorProjections":[])",
               R"("localConnectorProjections":[)" + std::string(kProjection) + "]");
  r = replaced(r, R"("runtimeCapabilities":[])",
               R"("runtimeCapabilities":[)" + std::string(kCapability) + "]");
  r = replaced(r, R"("runtimeActivationRecords":[])",
               R"("runtimeActivationRecords":[)" + std::string(kActivation) + "]");
  // kProjection is already in the text by now, ahead of this key, and has a resourceGrants list of
  // its own. That list is not empty, so this pattern passes over it and reaches the outer record's
  // list.
  r = replaced(r, R"("resourceGrants":[])", R"("resourceGrants":[)" + std::string(kGrant) + "]");
  r = replaced(r, R"("providerBindings":[])", R"("providerBindings":[)" + kBinding + "]");
  r = replaced(r, R"("domainPacks":[])", R"("domainPacks":[)" + std::string(kPack) + "]");
  // The package part is written out with its null and empty members because the comparison is on
  // the full text. One agent, one MCP server and one hook come from the constants that are also
  // tested alone.
  const std::string compatibility =
      R"({"sourceDialect":"claude_code_plugin","package":{"name":"acme","version":"1.0.0",)"
      R"("displayName":null,"description":null,"longDescription":null,"developerName":null,)"
      R"("category":null,"websiteUrl":null,"brandColor":null,"composerIcon":null,"logo":null,)"
      R"("capabilities":[],"defaultPrompts":[]},"documentation":[],"assets":[],"skills":[],)"
      R"("commands":[],"agents":[)" +
      std::string(kAgent) + R"(],"mcpServers":[)" + std::string(kMcp) +
      R"(],"appDependencies":[],"hooks":[)" + std::string(kHook) +
      R"(],"blockedRuntimeRights":["env"]})";
  r = replaced(r, R"("compatibilityProjection":null)",
               R"("compatibilityProjection":)" + compatibility);
  // Matching reviewerId and notes together sets both in one step and ties the change to the
  // review, as the gate's notes is a list and has no reviewerId beside it.
  r = replaced(r, R"("reviewerId":null,"notes":null)", R"("reviewerId":"u","notes":"n")");
  // The nested record stays minimal and its own previousRecord is null, so the chain ends after
  // one level. Its values differ from the outer record's, so a reader that mixed up the two levels
  // would not give back the same text.
  r = replaced(r, R"("previousRecord":null)",
               R"("previousRecord":)" + std::string(kMinimalWritten));
  return r;
}

// The object's members in reverse order, with an undeclared key first.
std::string reversed_with_unknown(std::string_view text) {
  // Only the top level is reversed; nested objects keep their order. A Boost.JSON object iterates
  // in insertion order, so filling `out` from back to front is enough to reverse the text written
  // from it.
  const bj::object o = record_json(text).as_object();
  bj::object out;
  // The undeclared value nests an array, objects and a null, so the reader has to skip a whole
  // structure and then still find the next key.
  out["zzUnknown"] = bj::object{{"nested", bj::array{1, bj::object{{"x", nullptr}}}}};
  for (auto it = o.end(); it != o.begin();) {
    // Stepping back comes before reading because end() refers to no member. The loop condition
    // then stops once the first member has been copied.
    --it;
    out[it->key()] = it->value();
  }
  return json::write(out);
}

// The first `n` values of the object, as the array form.
std::string array_of_first(std::string_view text, std::size_t n) {
  bj::array out;
  // Held in a named variable so that it outlives the loop. Before C++23, a range-for directly over
  // as_object() of the temporary would run on a destroyed value.
  const bj::value whole = record_json(text);
  for (const auto& member : whole.as_object()) {
    // Checked before adding, so n = 0 gives an empty array, and an n beyond the member count gives
    // all the values. Values are taken in text order, so the text must list its keys in the
    // record's declared order.
    if (out.size() == n) break;
    out.push_back(member.value());
  }
  return json::write(out);
}

// The text with the span from `from` through the end of `to` replaced.
std::string replaced_span(std::string_view text, std::string_view from, std::string_view to,
                          std::string_view with) {
  // Both markers must occur in the text, with `to` at or after the start of `from`. In the null
  // grants case the span runs from the grant's opening bracket to the first closing brace and
  // bracket after it, which leaves \"resourceGrants\":null and the rest untouched.
  std::string out(text);
  const std::size_t a = out.find(from);
  const std::size_t b = out.find(to, a) + to.size();
  out.replace(a, b - a, with);
  return out;
}

// One row of the round-trip test: a label for failure messages, the typed rewrite, and text that
// must already be in the writer's exact form.
struct NamedRecord {
  const char* name;
  RecordRewrite rewrite;
  std::string canonical;
};

// Builds the table when called, after the strings above are initialised. A new row needs its
// complete text: the test takes the member count as the length of the full array form, and a key
// left out would appear in the output and break the comparison.
std::vector<NamedRecord> canonical_plugin_records() {
  return {
      {"routing", rewrite_record<PluginProviderOperationRoutingRecord>, std::string(kRouting)},
      {"policy", rewrite_record<PluginProviderToolPolicyRecord>, kPolicy},
      {"catalog", rewrite_record<PluginProviderCatalogRecord>, kCatalog},
      {"host", rewrite_record<PluginProviderHostExecutionRecord>, std::string(kHost)},
      {"binding", rewrite_record<PluginProviderBindingRecord>, kBinding},
      {"capability", rewrite_record<PluginRuntimeCapabilityRecord>, std::string(kCapability)},
      {"activation", rewrite_record<PluginRuntimeCapabilityActivationRecord>,
       std::string(kActivation)},
      {"grant", rewrite_record<PluginResourceGrantRecord>, std::string(kGrant)},
      {"pack", rewrite_record<PluginDomainPackRecord>, std::string(kPack)},
      {"projection", rewrite_record<PluginLocalConnectorProjection>, std::string(kProjection)},
      {"agent", rewrite_record<PluginCompatibilityAgentProjection>, std::string(kAgent)},
      {"hook", rewrite_record<PluginCompatibilityHookProjection>, std::string(kHook)},
      {"mcp", rewrite_record<PluginCompatibilityMcpServerProjection>, std::string(kMcp)},
      {"installed", rewrite_record<PluginInstalledRecord>, full_installed_record()},
  };
}

TEST(PluginInstalledRecords, FullRecordsComeBackByteForByte) {
  for (const NamedRecord& c : canonical_plugin_records()) {
    // The plain round trip comes first, so a constant that is itself not in written form is
    // reported before the variants derived from it.
    auto same = c.rewrite(c.canonical);
    ASSERT_TRUE(same) << c.name << ": " << same.error().text();
    EXPECT_EQ(*same, c.canonical) << c.name;
    // Expecting the canonical text again shows two things at once: key order on input does not
    // matter, and the undeclared key is dropped rather than refused or carried along.
    auto shuffled = c.rewrite(reversed_with_unknown(c.canonical));
    ASSERT_TRUE(shuffled) << c.name << ": " << shuffled.error().text();
    EXPECT_EQ(*shuffled, c.canonical) << c.name;
    // The array form of all values reads the same record.
    const std::size_t count = record_json(c.canonical).as_object().size();
    // The array has one value for each key, so no default is involved and each value must land in
    // its own field.
    auto positional = c.rewrite(array_of_first(c.canonical, count));
    ASSERT_TRUE(positional) << c.name << ": " << positional.error().text();
    EXPECT_EQ(*positional, c.canonical) << c.name;
    // The first key given twice is refused by name.
    const std::string key(record_json(c.canonical).as_object().begin()->key());
    std::string twice = c.canonical;
    // Position 1 is just after the opening brace. For the routing record the text then starts with
    // pollCapabilityId twice, both times with the value docs.poll: a repeated key is refused even
    // when the two values agree.
    twice.insert(1, "\"" + key + "\":" +
                        json::write(record_json(c.canonical).as_object().begin()->value()) + ",");
    auto refused = c.rewrite(twice);
    ASSERT_FALSE(refused) << c.name;
    // Only the start of the message is compared, so whatever follows the key name is left open.
    EXPECT_TRUE(refused.error().text().starts_with("duplicate field `" + key + "`"))
        << c.name << ": " << refused.error().text();
  }
}

// What a record reads as when it holds only what it must, written back with every key.
TEST(PluginInstalledRecords, MinimalRecordsWriteEveryKey) {
  // A missing key and an explicit null give the same result for the nullable keys, but defaults
  // differ by field: a binding's manifestDigest and grant scope become empty text while its grant
  // resource becomes null, a connector grant's required becomes true, and the approval policy's
  // flags become false.
  const struct {
    const char* name;
    // Records inside a record may use the array form as well. In the catalog case tool b is given
    // as five values and tool a as an object; both are written as objects, a before b, with a null
    // operationRouting. The health check given as four values is likewise written out with its
    // keys.
    RecordRewrite rewrite;
    // Empty `written` marks a text that must be refused. That is the catalog [1,\"x\",\"d\"]:
    // places 3 and 4, counted from zero, are the two maps and take their defaults, but
    // discoveredAt at place 5 has none, so the error reports length 5 although three values were
    // given.
    std::string text, written;
  } cases[] = {
      {"installed with the required keys", rewrite_record<PluginInstalledRecord>,
       std::string(kRequired), std::string(kMinimalWritten)},
      {"installed, null optionals", rewrite_record<PluginInstalledRecord>,
       R"({"manifestDigest":null,"updateDeltaReview":null,"previousRecord":null,)"
       R"("compatibilityProjection":null,"packageDigest":null,)" +
           std::string(kRequired).substr(1),
       std::string(kMinimalWritten)},
      {"installed, 14 values", rewrite_record<PluginInstalledRecord>,
       array_of_first(kMinimalWritten, 14), std::string(kMinimalWritten)},
      {"binding with its 14 required keys", rewrite_record<PluginProviderBindingRecord>,
       R"({"schemaVersion":0,"bindingId":"b","providerKind":"mcp","pluginId":"a",)"
       R"("pluginVersion":"1","packageDigest":"p","capabilityId":"c","connectorId":"k",)"
       R"("connectionInstanceId":"i","resourceGrantId":"g","availability":"revoked",)"
       R"("catalog":{"schemaVersion":1,"providerId":"x","catalogDigest":"d","discoveredAt":"t"},)"
       R"("createdAt":"t1","updatedAt":"t2","hostExecution":null})",
       R"({"schemaVersion":0,"bindingId":"b","providerKind":"mcp","pluginId":"a",)"
       R"("pluginVersion":"1","manifestDigest":"","packageDigest":"p","capabilityId":"c",)"
       R"("connectorId":"k","connectionInstanceId":"i","resourceGrantId":"g",)"
       R"("connectionGrantResourceId":null,"connectionGrantCapabilityId":null,)"
       R"("connectionGrantScopeKind":"","connectionGrantScopeId":"","availability":"revoked",)"
       R"("catalog":{"schemaVersion":1,"providerId":"x","catalogDigest":"d",)"
       R"("toolSchemaDigests":{},"tools":{},"discoveredAt":"t"},"hostExecution":null,)"
       R"("createdAt":"t1","updatedAt":"t2","revokedAt":null})"},
      {"catalog tools in key order", rewrite_record<PluginProviderCatalogRecord>,
       R"({"schemaVersion":4294967295,"providerId":"x","catalogDigest":"d","discoveredAt":"t",)"
       R"("tools":{"b":["s","read","synchronous","none","none"],)"
       R"("a":{"schemaDigest":"s","effect":"Read","operationMode":"m","idempotency":"i",)"
       R"("approvalPolicy":"p","operationRouting":null}}})",
       R"({"schemaVersion":4294967295,"providerId":"x","catalogDigest":"d",)"
       R"("toolSchemaDigests":{},"tools":{"a":{"schemaDigest":"s","effect":"Read",)"
       R"("operationMode":"m","idempotency":"i","approvalPolicy":"p","operationRouting":null},)"
       R"("b":{"schemaDigest":"s","effect":"read","operationMode":"synchronous",)"
       R"("idempotency":"none","approvalPolicy":"none","operationRouting":null}},)"
       R"("discoveredAt":"t"})"},
      {"catalog of three values", rewrite_record<PluginProviderCatalogRecord>, R"([1,"x","d"])",
       ""},
      {"routing without a cancel capability", rewrite_record<PluginProviderOperationRoutingRecord>,
       R"(["poll"])", R"({"pollCapabilityId":"poll","cancelCapabilityId":null})"},
      {"capability of 12 values", rewrite_record<PluginRuntimeCapabilityRecord>,
       array_of_first(kCapability, 12),
       std::string(kCapability.substr(0, kCapability.find(R"("metadataJson")"))) +
           R"("metadataJson":null})"},
      {"capability without description or metadata", rewrite_record<PluginRuntimeCapabilityRecord>,
       R"({"schemaVersion":1,"capabilityId":"c","capabilityKind":"skill","sourceId":"s",)"
       R"("displayName":"S","projectedTarget":"p","runtimeTarget":"r","activationState":"ready",)"
       R"("grantRequired":true,"riskLevel":"low","description":null})",
       R"({"schemaVersion":1,"capabilityId":"c","capabilityKind":"skill","sourceId":"s",)"
       R"("displayName":"S","description":null,"sourcePath":null,"projectedTarget":"p",)"
       R"("runtimeTarget":"r","activationState":"ready","grantRequired":true,"riskLevel":"low",)"
       R"("metadataJson":null})"},
      {"activation of 6 values", rewrite_record<PluginRuntimeCapabilityActivationRecord>,
       array_of_first(kActivation, 6),
       std::string(kActivation.substr(0, kActivation.find(R"("detailJson")"))) +
           R"("detailJson":null})"},
      {"grant without its times", rewrite_record<PluginResourceGrantRecord>,
       R"({"granted":true,"resourceGrantId":"g","connectorId":"c"})",
       R"({"connectorId":"c","resourceGrantId":"g","granted":true,"grantedAt":null,)"
       R"("revokedAt":null})"},
      {"pack of 18 values", rewrite_record<PluginDomainPackRecord>, array_of_first(kPack, 18),
       std::string(kPack.substr(0, kPack.find(R"("manifestSummaryJson")"))) +
           R"("manifestSummaryJson":null})"},
      {"projection without grants or capabilities", rewrite_record<PluginLocalConnectorProjection>,
       R"({"id":"e","displayName":"E","transport":"ws","baseUrl":"ws://localhost:1",)"
       R"("healthCheck":["GET","/h",65535,100],"approvalPolicy":{"riskLevel":"low"},)"
       R"("readinessState":"health_check_failed","lifecycleState":"registered-enabled"})",
       R"({"id":"e","displayName":"E","transport":"ws","baseUrl":"ws://localhost:1",)"
       R"("healthCheck":{"method":"GET","path":"/h","expectedStatus":65535,"timeoutMs":100},)"
       R"("resourceGrants":[],"approvalPolicy":{"riskLevel":"low","approvalRequired":false,)"
       R"("writeOperations":false,"dataOutbound":false,"fileAccess":false,)"
       R"("desktopControl":false},"capabilities":[],"readinessState":"health_check_failed",)"
       R"("lifecycleState":"registered-enabled"})"},
      {"grant that does not say", rewrite_record<PluginLocalConnectorResourceGrant>,
       R"({"id":"g","resourceKind":"k","displayName":"G"})",
       R"({"id":"g","resourceKind":"k","displayName":"G","required":true})"},
      {"agent without description", rewrite_record<PluginCompatibilityAgentProjection>,
       R"({"id":"a","name":"A","relativePath":"a.md","sourceFormat":"markdown","digest":"d",)"
       R"("hasTemplateIncludes":false,"projectedTarget":"t","state":"s"})",
       R"({"id":"a","name":"A","description":null,"relativePath":"a.md",)"
       R"("sourceFormat":"markdown","digest":"d","hasTemplateIncludes":false,)"
       R"("projectedTarget":"t","state":"s"})"},
      {"hook with a null matcher", rewrite_record<PluginCompatibilityHookProjection>,
       R"({"event":"Stop","matcher":null,"scriptSummary":"unknown","risk":"r","state":"s"})",
       R"({"event":"Stop","matcher":null,"scriptSummary":"unknown","risk":"r","state":"s"})"},
      {"MCP server with the required keys", rewrite_record<PluginCompatibilityMcpServerProjection>,
       R"({"serverId":"s","transportKind":"http","hasCommand":false,"hasUrl":false,)"
       R"("relativePath":"mcp.json","projectedTarget":"t","state":"s"})",
       R"({"serverId":"s","transportKind":"http","hasCommand":false,"hasUrl":false,)"
       R"("command":null,"args":[],"cwd":null,"url":null,"envKeys":[],)"
       R"("relativePath":"mcp.json","projectedTarget":"t","state":"s"})"},
  };
  for (const auto& c : cases) {
    auto written = c.rewrite(c.text);
    // The marker row has a fixed message, so it is checked here and skips the comparison with the
    // written text below.
    if (c.written.empty()) {
      ASSERT_FALSE(written) << c.name;
      EXPECT_TRUE(written.error().text().starts_with(
          "invalid length 5, expected struct PluginProviderCatalogRecord with 6 elements"))
          << c.name << ": " << written.error().text();
      // Going on past this point would read the value of a failed result.
      continue;
    }
    ASSERT_TRUE(written) << c.name << ": " << written.error().text();
    // An exact comparison also catches a key that is written in the wrong place or not written at
    // all.
    EXPECT_EQ(*written, c.written) << c.name;
  }
}

TEST(PluginInstalledRecords, Refusals) {
  // Starts from a complete record so that the trust level is the one thing that can be refused.
  std::string lower_trust = std::string(kRequired);
  // The 20 is the length of community-unreviewed. Only the first letter differs from the accepted
  // trusted-builtin, so the case shows that variants are matched with regard to case.
  lower_trust.replace(lower_trust.find("community-unreviewed"), 20, "Trusted-builtin");
  // Puts a key straight after the opening brace, where it is read before the others. The base must
  // hold at least one member, because a comma is added, and must not already have the key, or the
  // duplicate error would come first. That is why the null catalog case cuts kBinding off before
  // its own catalog.
  auto with = [](std::string_view base, std::string_view extra) {
    std::string out(base);
    out.insert(1, std::string(extra) + ",");
    return out;
  };
  // Null is not the same as missing for lists, maps and nested records: a missing review takes its
  // default, a null one is refused. A gate that is present must also bring its notes. The numeric
  // cases sit just past a limit: 4294967296 is 2^32, 65536 is one above the accepted status 65535,
  // and 2.0 is refused as floating point though it is whole.
  const struct {
    const char* name;
    RecordRewrite rewrite;
    // A reported length is the zero-based place of the first value that is missing and has no
    // default. Five binding values leave places 5 and up open: manifestDigest at 5 has a default,
    // packageDigest at 6 has none, so the length is 6. With 20 values, revokedAt at place 20 is
    // refused, although an object may leave it out.
    std::string text, error;  // the error's beginning
  } cases[] = {
      {"installed, 13 values", rewrite_record<PluginInstalledRecord>,
       array_of_first(kMinimalWritten, 13),
       "invalid length 13, expected struct PluginInstalledRecord with 28 elements"},
      {"installed, capitalised trust", rewrite_record<PluginInstalledRecord>, lower_trust,
       "unknown variant `Trusted-builtin`, expected one of `trusted-builtin`, `nuvra-reviewed`, "
       "`community-unreviewed`, `blocked`"},
      {"installed, null list", rewrite_record<PluginInstalledRecord>,
       with(kRequired, R"("permissions":null)"), "invalid type: null, expected a sequence"},
      {"installed, null gate", rewrite_record<PluginInstalledRecord>,
       with(kRequired, R"("lifecycleGate":null)"),
       "invalid type: null, expected struct PluginLifecycleGateRecord"},
      {"installed, null review", rewrite_record<PluginInstalledRecord>,
       with(kRequired, R"("review":null)"),
       "invalid type: null, expected struct PluginReviewState"},
      {"installed, gate without notes", rewrite_record<PluginInstalledRecord>,
       with(kRequired, R"("lifecycleGate":{"status":"s","auditStatus":"a","qualityStatus":"q"})"),
       "missing field `notes`"},
      {"installed, version too large", rewrite_record<PluginInstalledRecord>,
       R"({"schemaVersion":4294967296)" + std::string(kRequired.substr(kRequired.find(','))),
       "invalid value"},
      {"installed, version negative", rewrite_record<PluginInstalledRecord>,
       R"({"schemaVersion":-1)" + std::string(kRequired.substr(kRequired.find(','))),
       "invalid value"},
      {"installed, no pluginId", rewrite_record<PluginInstalledRecord>,
       R"({"schemaVersion":1)" + std::string(kRequired.substr(kRequired.find(R"(,"displayName")"))),
       "missing field `pluginId`"},
      {"installed, bad previous record", rewrite_record<PluginInstalledRecord>,
       with(kRequired, R"("previousRecord":{"pluginId":"x"})"), "missing field `schemaVersion`"},
      {"binding, 20 values", rewrite_record<PluginProviderBindingRecord>,
       array_of_first(kBinding, 20),
       "invalid length 20, expected struct PluginProviderBindingRecord with 21 elements"},
      {"binding, 5 values", rewrite_record<PluginProviderBindingRecord>,
       array_of_first(kBinding, 5),
       "invalid length 6, expected struct PluginProviderBindingRecord with 21 elements"},
      {"binding, null catalog", rewrite_record<PluginProviderBindingRecord>,
       with(kBinding.substr(0, kBinding.find(R"(,"catalog")")) + "}", R"("catalog":null)"),
       "invalid type: null, expected struct PluginProviderCatalogRecord"},
      {"binding, key in another case", rewrite_record<PluginProviderBindingRecord>,
       std::string(kBinding).replace(kBinding.find("bindingId"), 9, "BindingId"),
       "missing field `bindingId`"},
      {"catalog, null tools", rewrite_record<PluginProviderCatalogRecord>,
       R"({"schemaVersion":1,"providerId":"x","catalogDigest":"d","discoveredAt":"t","tools":null})",
       "invalid type: null, expected a map"},
      {"routing, cancel only", rewrite_record<PluginProviderOperationRoutingRecord>,
       R"({"cancelCapabilityId":"c"})", "missing field `pollCapabilityId`"},
      {"host, no output contract", rewrite_record<PluginProviderHostExecutionRecord>,
       R"({"contractId":"c","entrypoint":"e","entrypointDigest":"d","sourceTreeDigest":"s"})",
       "missing field `outputContract`"},
      {"capability, 11 values", rewrite_record<PluginRuntimeCapabilityRecord>,
       array_of_first(kCapability, 11),
       "invalid length 11, expected struct PluginRuntimeCapabilityRecord with 13 elements"},
      {"capability, grant flag as text", rewrite_record<PluginRuntimeCapabilityRecord>,
       std::string(kCapability)
           .replace(kCapability.find("\"grantRequired\":false"), 21, "\"grantRequired\":\"true\""),
       "invalid type: string \"true\", expected a boolean"},
      {"activation, 5 values", rewrite_record<PluginRuntimeCapabilityActivationRecord>,
       array_of_first(kActivation, 5),
       "invalid length 5, expected struct PluginRuntimeCapabilityActivationRecord with 7 "
       "elements"},
      {"grant, 4 values", rewrite_record<PluginResourceGrantRecord>, array_of_first(kGrant, 4),
       "invalid length 4, expected struct PluginResourceGrantRecord with 5 elements"},
      {"pack, no diagnostics", rewrite_record<PluginDomainPackRecord>,
       std::string(kPack.substr(0, kPack.find(R"(,"diagnostics")"))) + "}",
       "missing field `diagnostics`"},
      {"pack, 17 values", rewrite_record<PluginDomainPackRecord>, array_of_first(kPack, 17),
       "invalid length 17, expected struct PluginDomainPackRecord with 19 elements"},
      {"pack, negative tool count", rewrite_record<PluginDomainPackRecord>,
       std::string(kPack).replace(kPack.find("18446744073709551615"), 20, "-1"), "invalid value"},
      {"pack, fractional tool count", rewrite_record<PluginDomainPackRecord>,
       std::string(kPack).replace(kPack.find("18446744073709551615"), 20, "2.0"),
       "invalid type: floating point `2.0`"},
      {"projection, 5 values", rewrite_record<PluginLocalConnectorProjection>,
       array_of_first(kProjection, 5),
       "invalid length 6, expected struct PluginLocalConnectorProjection with 10 elements"},
      {"projection, status too large", rewrite_record<PluginLocalConnectorProjection>,
       std::string(kProjection).replace(kProjection.find("200"), 3, "65536"), "invalid value"},
      {"projection, status negative", rewrite_record<PluginLocalConnectorProjection>,
       std::string(kProjection).replace(kProjection.find("200"), 3, "-1"), "invalid value"},
      {"projection, lifecycle enabled", rewrite_record<PluginLocalConnectorProjection>,
       std::string(kProjection).replace(kProjection.find("needs-review"), 12, "enabled"),
       "unknown variant `enabled`, expected one of `discovered`, `validate-only`"},
      {"projection, null grants", rewrite_record<PluginLocalConnectorProjection>,
       replaced_span(kProjection, "[{\"id\":\"g\"", "}]", "null"),
       "invalid type: null, expected a sequence"},
      {"agent, no template flag", rewrite_record<PluginCompatibilityAgentProjection>,
       std::string(kAgent).replace(kAgent.find("\"hasTemplateIncludes\":true,"), 27, ""),
       "missing field `hasTemplateIncludes`"},
      {"hook, no summary", rewrite_record<PluginCompatibilityHookProjection>,
       R"({"event":"Stop","risk":"r","state":"s"})", "missing field `scriptSummary`"},
      {"MCP server, 4 values", rewrite_record<PluginCompatibilityMcpServerProjection>,
       array_of_first(kMcp, 4),
       "invalid length 4, expected struct PluginCompatibilityMcpServerProjection with 12 "
       "elements"},
      {"MCP server, null args", rewrite_record<PluginCompatibilityMcpServerProjection>,
       std::string(kMcp).replace(kMcp.find("[\"server.js\"]"), 13, "null"),
       "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto written = c.rewrite(c.text);
    // If the text is accepted by mistake, the message prints what it was read as, which shows the
    // value that got through. The dereference happens only when the assertion fails.
    ASSERT_FALSE(written) << c.name << ": " << *written;
    EXPECT_TRUE(written.error().text().starts_with(c.error))
        << c.name << ": " << written.error().text();
  }
}

// The lockfile document: its own keys refused when unknown, records written in key order, a
// previous record nested twice kept whole.
TEST(PluginInstalledRecords, LockfileDocument) {
  // An owning copy, since the cases below need std::string for joining and replacing.
  const std::string record = std::string(kMinimalWritten);
  // The six replaced characters are the quoted acme. The display name Acme differs in case and is
  // not hit, so the pluginId changes and the rest of the record stays the same.
  auto with_id = [&](std::string_view id) {
    std::string r = record;
    r.replace(r.find("\"acme\""), 6, "\"" + std::string(id) + "\"");
    return r;
  };
  // The plugins are given as b, a, c, and before schemaVersion, so neither the order of the map
  // nor that of the document's keys on input can account for the order checked below.
  auto read = parse_strict_plugin_lockfile_text(R"({"plugins":{"b":)" + with_id("b") + R"(,"a":)" +
                                                with_id("a") + R"(,"c":)" + with_id("c") +
                                                R"(},"schemaVersion":1})");
  ASSERT_TRUE(read) << read.error().text();
  auto text = serialize_strict_plugin_lockfile(*read);
  ASSERT_TRUE(text);
  // The space after the colon belongs to the pattern: the lockfile is written indented, unlike the
  // compact text that rewrite_record returns.
  EXPECT_LT(text->find("\"a\": {"), text->find("\"b\": {"));
  EXPECT_LT(text->find("\"b\": {"), text->find("\"c\": {"));
  auto again = parse_strict_plugin_lockfile_text(*text);
  ASSERT_TRUE(again);
  // Writing what was just read must give the same text again, so loading and saving a lockfile
  // without a change leaves it as it is.
  EXPECT_EQ(serialize_strict_plugin_lockfile(*again).value(), *text);

  // `once` is a record with one earlier record inside it; `twice` puts that inside another, which
  // makes three levels. The base holds a single null previousRecord, so each replacement has just
  // one place to go.
  const std::string once =
      replaced(record, R"("previousRecord":null)", R"("previousRecord":)" + record);
  const std::string twice =
      replaced(record, R"("previousRecord":null)", R"("previousRecord":)" + once);
  auto deep = rewrite_record<PluginInstalledRecord>(twice);
  ASSERT_TRUE(deep) << deep.error().text();
  // Compared with the full text, so an inner level cut off or reset to null would be noticed.
  EXPECT_EQ(*deep, twice);

  // Unlike the records, the document refuses a key it does not know. It also has an array form,
  // which is why [] fails on its length rather than its type, and it allows nothing but the
  // document itself in the text. An error inside a plugin's record comes through with the record's
  // own wording.
  const struct {
    std::string text, error;
  } refusals[] = {
      {"{}", "missing field `schemaVersion`"},
      {"[]", "invalid length 0, expected struct StrictPluginLockfile with 2 elements"},
      {R"({"schemaVersion":1,"extra":{}})",
       "unknown field `extra`, expected `schemaVersion` or "
       "`plugins`"},
      {R"({"schemaVersion":1} x)", "trailing characters"},
      {R"({"schemaVersion":1,"plugins":{"a":)" +
           replaced(with_id("a"), R"("displayName":"Acme",)", "") + "}}",
       "missing field `displayName`"},
  };
  for (const auto& c : refusals) {
    auto refused = parse_strict_plugin_lockfile_text(c.text);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_TRUE(refused.error().text().starts_with(c.error))
        << c.text << ": " << refused.error().text();
  }
  // The array form with the version alone: plugins is missing and becomes an empty map, so
  // schemaVersion is the one value that is needed.
  auto empty = parse_strict_plugin_lockfile_text(R"([1])");
  ASSERT_TRUE(empty) << empty.error().text();
  // Fixes the layout of the file: two spaces of indent, an empty map as {} on one line, and no
  // line break at the end.
  EXPECT_EQ(serialize_strict_plugin_lockfile(*empty).value(),
            "{\n  \"schemaVersion\": 1,\n  \"plugins\": {}\n}");
}

// Records built in memory with keys missing at any depth take the fresh record's values when
// written; a record read whole keeps its own.
TEST(PluginInstalledRecords, RecordsBuiltInMemoryAreCompleted) {
  // A mutable copy of the required keys. The same object is changed and normalised twice in this
  // test.
  bj::object r = record_json(kRequired).as_object();
  // The binding has two of its 21 keys, and the tool t is an empty object three levels further
  // down, so completion has to go through lists, records and map entries alike.
  r["providerBindings"] = bj::array{bj::object{
      {"bindingId", "b"}, {"catalog", bj::object{{"tools", bj::object{{"t", bj::object{}}}}}}}};
  // The grant inside the projection is likewise left with just its id, to see its `required`
  // filled in.
  r["localConnectorProjections"] =
      bj::array{bj::object{{"id", "e"}, {"resourceGrants", bj::array{bj::object{{"id", "g"}}}}}};
  auto normal = normalize_plugin_installed_record(r);
  ASSERT_TRUE(normal) << normal.error().text();
  const bj::value& binding = normal->at("providerBindings").at(0);
  // A value that was given is kept; completion touches only what is missing.
  EXPECT_EQ(binding.at("bindingId"), "b");
  // at() throws when a key does not exist, so this line shows that the key was added with a null
  // value, not merely that it is absent.
  EXPECT_EQ(binding.at("catalog").at("tools").at("t").at("operationRouting"), nullptr);
  EXPECT_EQ(binding.at("revokedAt"), nullptr);
  const bj::value& grant = normal->at("localConnectorProjections").at(0).at("resourceGrants").at(0);
  // The default for a grant that does not say is true, the same as when the record is read from
  // text.
  EXPECT_EQ(grant.at("required"), true);
  // A value of the wrong kind is still refused.
  r["review"] = bj::object{{"status", 7}};
  EXPECT_FALSE(normalize_plugin_installed_record(r));
}

}  // namespace
}  // namespace nuvra::domain::plugins
