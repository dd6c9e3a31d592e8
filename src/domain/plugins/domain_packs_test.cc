// Domain Pack manifests on disk: the reading's fallbacks, each audit and quality rule, the
// summary that leaves tool bodies out, and the lifecycle gate that the packs of a package folder
// drive (which files count, and which verdict wins).
#include "domain/plugins/domain_packs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_install.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/record.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Checks the pack functions against real files in a temporary package folder. The helpers build a
// manifest text, write it under the package and run reading and validation in one go, so a test
// need only name what differs from a complete pack. Later tests go further out: they evaluate the
// lifecycle gate over a folder of packs, then install a whole plugin and look at the resulting
// record and audit log. This tool text is the complete baseline that satisfies the tool contract;
// cases break it one piece at a time.
constexpr std::string_view kTool =
    R"({"id":"t","title":"T","family":"office","permissionCategory":"read",)"
    R"("approvalPolicy":"none","evidencePolicy":"none","redactionPolicy":"none",)"
    R"("rendererHint":"md","inputSchema":{},"outputSchema":{}})";

// Both tools and extra are pasted in as raw JSON. Tools may be empty or a comma-separated list,
// and extra has to begin with a comma because it follows the last member. Doubled braces are fmt's
// escape for literal ones.
std::string pack(std::string_view id, std::string_view tools, std::string_view extra = "") {
  return fmt::format(
      R"({{"kind":"nuvra.capability_pack","schemaVersion":1,"id":"{}","title":"Pack {}",)"
      R"("domain":"office","version":"1.0.0","tools":[{}],"artifactTypes":["markdown"],)"
      R"("previewSurfaces":["PreviewPane"],"workflowEntries":["draft"]{}}})",
      id, id, tools, extra);
}

// Throws when the value is no array or an element is no string, which fails the calling test
// instead of hiding a wrong type.
std::vector<std::string> texts(const bj::value& array) {
  std::vector<std::string> out;
  for (const bj::value& v : array.as_array()) out.emplace_back(v.as_string());
  return out;
}

// Holds the package folder and the plugin record that points to it. The folder doesn't exist until
// a test writes a file into it or creates it, which matters because a missing folder turns the
// path check off.
class DomainPacksTest : public testing::TestEnvironment {
 protected:
  fs::path package() const { return temp_path() / "pkg"; }
  // Creates the parent folders first, so a test can name a nested file such as
  // domain-packs/sub/pack.json directly.
  fs::path put(const std::string& rel, std::string_view text) const {
    const fs::path p = package() / rel;
    fs::create_directories(p.parent_path());
    testing::write_file(p, text);
    return p;
  }
  // Carries the plugin id, source, state and review status. The defaults describe a plugin still
  // waiting for its review; the gate test passes other values.
  bj::object record(std::string_view state = "needs-review",
                    std::string_view review = "pending") const {
    return bj::object{{"pluginId", "acme.packs"},
                      {"source", package().string()},
                      {"lifecycleState", state},
                      {"review", bj::object{{"status", review}}}};
  }
  // Reads the file back from disk, so the reading's own checks take part in each verdict.
  bj::object validated(const std::string& rel, std::string_view text) const {
    return validate_domain_pack_reading(read_domain_pack_manifest(put(rel, text)), record());
  }
};

// The baseline for the other tests: no audit finding, and the one quality finding that each pack
// receives. "Degraded" therefore still leads to "installed_disabled" rather than to a blocked
// status.
TEST_F(DomainPacksTest, ACompletePackPassesItsAuditAndIsDegradedUntilBound) {
  const bj::object r = validated("domain-packs/a.pack.json", pack("a", kTool));
  EXPECT_EQ(r.at("auditStatus"), "passed");
  EXPECT_EQ(r.at("qualityStatus"), "degraded");
  EXPECT_EQ(texts(r.at("diagnostics")),
            std::vector<std::string>{"degraded:external_tools_require_nuvra_executor_binding"});
  EXPECT_EQ(r.at("lifecycleStatus"), "installed_disabled");
  EXPECT_EQ(r.at("trustBoundary"), "external");
  EXPECT_EQ(r.at("toolCount"), 1);
  // Parsing the same text again gives an independent value to hash, so the record's digest is tied
  // to the manifest's content and not to its path.
  auto manifest = json::parse(pack("a", kTool));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(r.at("manifestDigest").as_string(), canonical_manifest_digest(*manifest));
  // Key order does not change the digest.
  auto reordered = json::parse(R"({"b":1,"a":[{"y":2,"x":1}]})");
  auto ordered = json::parse(R"({"a":[{"x":1,"y":2}],"b":1})");
  EXPECT_EQ(canonical_manifest_digest(*reordered), canonical_manifest_digest(*ordered));
  const bj::value& summary = r.at("manifestSummaryJson");
  EXPECT_EQ(summary.at("toolCount"), 1);
  // The manifest names no publisher, yet the key is present with null; at() would throw if it were
  // left out.
  EXPECT_TRUE(summary.at("publisher").is_null());
  // The tool count stands in for the tools themselves.
  EXPECT_FALSE(summary.as_object().contains("tools"));
}

// Each row names findings that must appear, findings that must not, and the two statuses. The
// lists needn't be complete, so a row can concentrate on one rule while others fire too.
TEST_F(DomainPacksTest, AuditAndQualityRules) {
  struct Case {
    std::string name;
    std::string manifest;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string audit;
    std::string quality;
  };
  std::string empty_family(kTool);
  // Replaces the eight characters of "office" with its quotes, leaving the family present but
  // empty. That must pass, because the contract asks for a string, not for content.
  empty_family.replace(empty_family.find(R"("office")"), 8, R"("")");
  std::string array_schema(kTool);
  // The sixteen characters are the key, the colon and the empty object. An empty array in its
  // place has the wrong type and must fail.
  array_schema.replace(array_schema.find(R"("inputSchema":{})"), 16, R"("inputSchema":[])");
  // Several rows come in pairs that mark a rule's edge: a script key against a script value, a
  // token in a value against a key named token, "ready" against "Ready". The two tools with only
  // an id yield 18 findings, nine each, of which three are sampled to show both indexes. In the
  // last row "pdf" is listed twice but must be reported once.
  const std::vector<Case> cases = {
      {"empty family passes the contract", pack("a", empty_family), {}, {}, "passed", "degraded"},
      {"array schema", pack("a", array_schema), {"tool_schema_missing: tools[0].inputSchema"}, {},
       "failed", "degraded"},
      {"two tools missing a field", pack("a", R"({"id":"x"},{"id":"y"})"),
       {"tool_contract_missing: tools[0].title", "tool_contract_missing: tools[1].title",
        "tool_schema_missing: tools[1].outputSchema"},
       {},
       "failed",
       "degraded"},
      {"nested raw script key",
       pack("a", kTool, R"(,"extra":{"deep":{"deeper":{"RAWSCRIPT":"x"}}})"),
       {"raw_script_blocked: Domain Pack manifests cannot carry raw executable scripts"}, {},
       "failed", "degraded"},
      {"script as a value", pack("a", kTool, R"(,"note":"script")"), {},
       {"raw_script_blocked: Domain Pack manifests cannot carry raw executable scripts"}, "passed",
       "degraded"},
      {"secret-like text", pack("a", kTool, R"(,"description":"use Token=abc")"),
       {"secret_like_value_blocked: manifest appears to contain secret material"}, {}, "failed",
       "degraded"},
      {"a key named token", pack("a", kTool, R"(,"token":"harmless")"), {},
       {"secret_like_value_blocked: manifest appears to contain secret material"}, "passed",
       "degraded"},
      {"ready executor", pack("a", R"({"executor":{"status":"ready"}})"),
       {"ready_executor_blocked: external Domain Pack tools cannot declare ready executors"}, {},
       "failed", "degraded"},
      {"Ready is not ready", pack("a", kTool, R"(,"executor":{"status":"Ready"})"), {},
       {"ready_executor_blocked: external Domain Pack tools cannot declare ready executors"},
       "passed", "degraded"},
      {"no tools and unsupported lists",
       R"({"kind":"nuvra.capability_pack","schemaVersion":1,"id":"a","title":"A","domain":"d",)"
       R"("version":"1","tools":[],"artifactTypes":["pdf","pdf"],"previewSurfaces":["Tv"]})",
       {"blocked:no_tools_declared", "blocked:unsupported_artifact_type:pdf",
        "blocked:unsupported_preview_surface:Tv", "degraded:no_workflow_entries_declared"},
       {},
       "passed",
       "blocked"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each row its own file, so no row reads a manifest left by an earlier one.
    const bj::object r = validated("domain-packs/p" + std::to_string(n++) + ".pack.json", c.manifest);
    const std::vector<std::string> diagnostics = texts(r.at("diagnostics"));
    for (const std::string& p : c.present) {
      // Requires exactly one occurrence, so a finding that is repeated fails as well as one that
      // is missing. The case name is printed because the loop shares these lines.
      EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), p), 1) << c.name << ": " << p;
    }
    for (const std::string& a : c.absent) {
      EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), a), 0) << c.name << ": " << a;
    }
    EXPECT_EQ(r.at("auditStatus").as_string(), c.audit) << c.name;
    EXPECT_EQ(r.at("qualityStatus").as_string(), c.quality) << c.name;
  }
}

TEST_F(DomainPacksTest, UnreadableManifestsStillGiveARecord) {
  // Valid as a file but not as JSON, so the failure comes from the parser and the manifest stays
  // null.
  const fs::path broken = put("domain-packs/broken.pack.json", "{not json");
  const bj::object r = validate_domain_pack_reading(read_domain_pack_manifest(broken), record());
  EXPECT_EQ(r.at("manifestDigest").as_string(), "invalid:" + broken.string());
  // Only ".json" is cut off, so the fallback id keeps the ".pack" part.
  EXPECT_EQ(r.at("packId"), "broken.pack");
  EXPECT_EQ(r.at("domain"), "unknown");
  EXPECT_EQ(r.at("version"), "0.0.0");
  EXPECT_TRUE(r.at("manifestSummaryJson").is_null());
  const std::vector<std::string> diagnostics = texts(r.at("diagnostics"));
  // Stops the test here if the list is empty, since the next lines read its first element.
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_TRUE(diagnostics[0].starts_with("parse manifest failed: "));
  // Twice is intended: the reading's diagnostic is listed once by itself and once more among the
  // audit findings.
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), diagnostics[0]), 2);
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(),
                       "invalid_manifest: Domain Pack manifest failed basic parsing"),
            1);
  EXPECT_EQ(r.at("auditStatus"), "failed");

  // One byte over the limit. The spaces would not parse either, so the single message shows that
  // the size check ends the reading before the parser runs.
  const DomainPackReading big = read_domain_pack_manifest(
      put("domain-packs/big.pack.json", std::string(kDomainPackManifestLimit + 1, ' ')));
  EXPECT_EQ(big.diagnostics, std::vector<std::string>{"manifest exceeds 262144 bytes"});

  // The other end of the scale: valid JSON in which each checked member is missing or of the wrong
  // type. All seven problems are reported together, in the order of the checks, rather than
  // stopping at the first.
  const DomainPackReading bare = read_domain_pack_manifest(put("x/pack.json", R"({"tools":{}})"));
  EXPECT_EQ(bare.diagnostics,
            (std::vector<std::string>{"kind must be nuvra.capability_pack",
                                      "schemaVersion must be 1", "tools must be an array",
                                      "id must be a non-empty string",
                                      "title must be a non-empty string",
                                      "domain must be a non-empty string",
                                      "version must be a non-empty string"}));
  EXPECT_EQ(bare.id, "pack");
  // The title falls back to the id, which itself came from the file stem.
  EXPECT_EQ(bare.title, "pack");
  EXPECT_EQ(bare.trust_boundary, "invalid");
}

// The placeholder keeps the failure's text and the path it was given, and nothing of the pack.
TEST_F(DomainPacksTest, AFailedPackBecomesTheInvalidPlaceholder) {
  // The placeholder must take its trust boundary and publisher from this context, since the
  // manifest can't supply them.
  const DomainPackListingContext context{"external", "acme"};
  // The empty title is the only fault. An empty tools array is still an array, so reading doesn't
  // complain about it.
  const fs::path empty_title = put("domain-packs/sheets.pack.json",
                                   R"({"kind":"nuvra.capability_pack","schemaVersion":1,"id":"p",)"
                                   R"("title":"","domain":"d","version":"1","tools":[]})");
  const DomainPackReading reading = read_domain_pack_manifest(empty_title);
  ASSERT_EQ(reading.diagnostics, std::vector<std::string>{"title must be a non-empty string"});
  struct Case {
    std::string name;
    fs::path path;
    std::string error;
    std::string pack_id;
  };
  // Only the first path exists on disk, which is enough because the placeholder works from the
  // name alone. In the last one the byte e9 stands without the continuation bytes UTF-8 requires,
  // so the stem can't serve as an id.
  const Case cases[] = {
      {"empty title", empty_title, reading.diagnostics.front(), "sheets.pack"},
      {"unreadable", package() / "domain-packs" / "gone" / "pack.json",
       "read manifest metadata failed: No such file or directory", "pack"},
      {"name not UTF-8", package() / "domain-packs" / "caf\xe9.json", "parse manifest failed: x",
       "unknown-domain-pack"},
  };
  for (const Case& c : cases) {
    const PluginDomainPackRecord r =
        invalid_domain_pack_record(context, c.path, "shown:" + c.name, c.error);
    // Members not set here keep their defaults, so the comparison also proves that the placeholder
    // fills in nothing else.
    PluginDomainPackRecord expected;
    expected.pack_id = c.pack_id;
    expected.title = "Invalid Domain Pack";
    expected.domain = "unknown";
    expected.version = "0.0.0";
    expected.publisher = "acme";
    expected.source_path = "shown:" + c.name;
    expected.trust_boundary = "external";
    expected.lifecycle_status = "invalid";
    expected.diagnostics = {c.error};
    EXPECT_EQ(r, expected) << c.name << ": " << to_json_text(r);
    // It is written as the stored pack record is, so a listing that keeps it reads it back.
    auto back = from_json_text<PluginDomainPackRecord>(to_json_text(r));
    ASSERT_TRUE(back) << c.name << ": " << back.error().text();
    EXPECT_EQ(*back, r) << c.name;
  }
}

TEST_F(DomainPacksTest, AManifestOutsideThePackageEscapes) {
  const fs::path outside = temp_path() / "elsewhere" / "pack.json";
  fs::create_directories(outside.parent_path());
  // The manifest itself is complete, so the audit can fail only because of where the file lies.
  testing::write_file(outside, pack("a", kTool));
  // The folder has to exist: without it the record has no package folder and the path check would
  // be skipped.
  fs::create_directories(package());
  const bj::object r = validate_domain_pack_reading(read_domain_pack_manifest(outside), record());
  EXPECT_EQ(r.at("auditStatus"), "failed");
  const std::vector<std::string> diagnostics = texts(r.at("diagnostics"));
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(),
                       "source_path_escape: manifest path is outside plugin source"),
            1);
  // A sibling folder sharing the package folder's name as a prefix is outside too.
  const fs::path sibling = temp_path() / "pkg-other" / "pack.json";
  // Here pkg-other begins with the text pkg, so a plain prefix comparison would wrongly accept it;
  // the comparison by components doesn't.
  fs::create_directories(sibling.parent_path());
  testing::write_file(sibling, pack("a", kTool));
  EXPECT_EQ(validate_domain_pack_reading(read_domain_pack_manifest(sibling), record())
                .at("auditStatus"),
            "failed");
}

TEST_F(DomainPacksTest, WhichFilesArePacks) {
  // Of the seven files four count. The upper-case name, the ordinary notes.json and the pack two
  // levels down are left out.
  put("domain-packs/a.pack.json", pack("a", kTool));
  put("domain-packs/B.PACK.JSON", pack("b", kTool));
  put("domain-packs/manifest.json", pack("m", kTool));
  put("domain-packs/notes.json", pack("n", kTool));
  put("domain-packs/sub/pack.json", pack("s1", kTool));
  put("domain-packs/sub/manifest.json", pack("s2", kTool));
  put("domain-packs/sub/deeper/pack.json", pack("s3", kTool));
  std::vector<std::string> names;
  for (const fs::path& p : collect_domain_pack_paths(record())) {
    // Taken relative to the packs folder, so the expected names don't depend on the temporary
    // path.
    names.push_back(p.lexically_relative(package() / "domain-packs").generic_string());
  }
  // The order is part of the check: the list is sorted by path, so sub/manifest.json comes before
  // sub/pack.json.
  EXPECT_EQ(names, (std::vector<std::string>{"a.pack.json", "manifest.json", "sub/manifest.json",
                                             "sub/pack.json"}));
  bj::object by_url = record();
  by_url["source"] = "file://" + package().string();
  EXPECT_EQ(collect_domain_pack_paths(by_url).size(), 4u);
  // The scheme is matched with case, so this text stays whole, names no existing folder and yields
  // no packs.
  by_url["source"] = "FILE://" + package().string();
  EXPECT_TRUE(collect_domain_pack_paths(by_url).empty());
}

// Runs the gate over whole folders to show how the plugin's state, its review and the verdicts of
// its packs combine into one status.
TEST_F(DomainPacksTest, TheGateFollowsThePacks) {
  struct Case {
    std::string name;
    // File name and manifest text of each pack to write; an empty list stands for a plugin without
    // packs.
    std::vector<std::pair<std::string, std::string>> packs;
    std::string state;
    std::string review;
    std::string status;
    std::string audit;
    std::string quality;
  };
  // With no tools the quality is blocked, but nothing fails the audit. That lets the rows tell the
  // two verdicts apart.
  const std::string blocked =
      R"({"kind":"nuvra.capability_pack","schemaVersion":1,"id":"blk","title":"B","domain":"d",)"
      R"("version":"1","tools":[],"artifactTypes":["markdown"],"previewSurfaces":["PreviewPane"]})";
  // Without packs the review decides: pending and rejected both end in "review_required". With
  // packs the worst one decides, so one blocked pack outweighs a degraded one even in an enabled,
  // approved plugin. In the last row the audit fails and the quality is blocked at once, and the
  // audit failure gives the status.
  const std::vector<Case> cases = {
      {"no packs, pending", {}, "needs-review", "pending", "review_required", "passed", "ready"},
      {"no packs, rejected", {}, "installed-disabled", "rejected", "review_required", "passed",
       "ready"},
      {"no packs, approved", {}, "installed-disabled", "approved", "installed_disabled", "passed",
       "ready"},
      {"enabled, degraded", {{"a.pack.json", pack("a", kTool)}}, "registered-enabled", "approved",
       "enabled_degraded", "passed", "degraded"},
      {"enabled, blocked", {{"a.pack.json", pack("a", kTool)}, {"b.pack.json", blocked}},
       "registered-enabled", "approved", "quality_blocked", "passed", "blocked"},
      {"audit failure wins",
       {{"a.pack.json", pack("a", kTool, R"(,"shell":"rm")")}, {"b.pack.json", blocked}},
       "registered-enabled", "approved", "audit_failed", "failed", "blocked"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The rows share one package folder, so it is emptied first; otherwise packs of an earlier row
    // would count in the next.
    fs::remove_all(package());
    fs::create_directories(package());
    for (const auto& [name, text] : c.packs) put("domain-packs/" + name, text);
    bj::object r = record(c.state, c.review);
    // An earlier enabling time is planted so the check below can see whether the gate keeps it or
    // replaces it.
    r["lifecycleGate"] = bj::object{{"enabledAt", "2026-01-01T00:00:00+00:00"}};
    // Only the first row passes a new enabling time. The counter is raised in the same expression,
    // so it is already 1 when that row's checks run, and the comparison with 1 below picks out the
    // same row.
    evaluate_plugin_lifecycle_gate(
        r, "2026-02-02T00:00:00+00:00",
        n++ == 0 ? std::optional<std::string>("later") : std::optional<std::string>());
    const bj::value& gate = r.at("lifecycleGate");
    EXPECT_EQ(gate.at("status").as_string(), c.status) << c.name;
    EXPECT_EQ(gate.at("auditStatus").as_string(), c.audit) << c.name;
    EXPECT_EQ(gate.at("qualityStatus").as_string(), c.quality) << c.name;
    EXPECT_EQ(gate.at("enabledAt"), n == 1 ? "later" : "2026-01-01T00:00:00+00:00") << c.name;
    EXPECT_EQ(gate.at("updatedAt"), "2026-02-02T00:00:00+00:00") << c.name;
    const std::vector<std::string> notes = texts(gate.at("notes"));
    // Guards the access to the first note on the next line.
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0], "Plugin lifecycle gate status is " + c.status +
                            "; plugin remains a distribution vehicle and cannot bypass Nuvra "
                            "executors.");
    const bj::array& packs = r.at("domainPacks").as_array();
    ASSERT_EQ(packs.size(), c.packs.size()) << c.name;
    if (packs.empty()) {
      // Without packs there are exactly two notes, the status and the remark that none were found.
      EXPECT_EQ(notes, (std::vector<std::string>{
                           notes[0], "No Domain Pack manifests were found under domain-packs/."}));
    }
    // Each pack carries the gate's status, not one of its own: in the "enabled, blocked" row pack
    // a is merely degraded by itself but must still read "quality_blocked".
    for (const bj::value& p : packs) EXPECT_EQ(p.at("lifecycleStatus").as_string(), c.status) << c.name;
    if (c.name == "enabled, degraded") {
      // The note for a pack follows the status note and sums up its verdicts, tool count and
      // artifact types.
      EXPECT_EQ(notes.at(1), "Domain Pack a audit=passed quality=degraded tools=1 "
                             "artifacts=markdown.");
    }
  }
}

// Goes through the real installation instead of calling the gate directly, with the pack in a
// sub-folder.
TEST_F(DomainPacksTest, AnInstalledFolderCarriesItsPacksIntoTheLockfile) {
  put("manifest.json",
      R"({"schemaVersion":1,"id":"acme.packs","displayName":"Packs","version":"1.0.0",)"
      R"("publisher":{"id":"acme","displayName":"Acme"}})");
  put("domain-packs/office/pack.json", pack("office", kTool));
  auto installed = install_plugin_from_source(package().string(), "local_directory");
  ASSERT_TRUE(installed) << installed.error().text();
  const bj::object& r = installed->record;
  ASSERT_EQ(r.at("domainPacks").as_array().size(), 1u);
  EXPECT_EQ(r.at("domainPacks").as_array()[0].at("packId"), "office");
  // The new plugin still awaits its review. That gives the status although the pack is only
  // degraded, and the degraded quality stays visible beside it.
  EXPECT_EQ(r.at("lifecycleGate").at("status"), "review_required");
  EXPECT_EQ(r.at("lifecycleGate").at("qualityStatus"), "degraded");
}

// Follows a failed pack audit through the installation: it still succeeds, the gate holds the
// plugin back, and the audit log records a warning.
TEST_F(DomainPacksTest, AGateHeldBackByAPackIsAuditedAsAWarningWithItsPacks) {
  put("manifest.json",
      R"({"schemaVersion":1,"id":"acme.packs","displayName":"Packs","version":"1.0.0",)"
      R"("publisher":{"id":"acme","displayName":"Acme"}})");
  // The key "shell" triggers the raw script rule, while its value is a text distinctive enough to
  // search for in the log.
  put("domain-packs/bad.pack.json", pack("bad", kTool, R"(,"shell":"rm -rf /")"));
  auto installed = install_plugin_from_source(package().string(), "local_directory");
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->record.at("lifecycleGate").at("status"), "audit_failed");
  // Without this flag the test would pass when no matching entry exists, because the loop body
  // would then check nothing.
  bool seen = false;
  for (const auto& e : operations::read_operations_audit_log()) {
    if (e.action != "plugin.installed") continue;
    seen = true;
    EXPECT_EQ(e.level, operations::OperationsAuditLevel::kWarning);
    // Must hold before the payload is dereferenced on the next line.
    ASSERT_TRUE(e.payload_json);
    const bj::array& packs = e.payload_json->at("domainPacks").as_array();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0].at("packId"), "bad");
    // The log holds a reduced form of the pack, not the stored record: the schema version is
    // dropped and the summary goes under a shorter key.
    EXPECT_FALSE(packs[0].as_object().contains("schemaVersion"));
    EXPECT_TRUE(packs[0].as_object().contains("manifestSummary"));
    // The raw manifest's script never reaches the audit log.
    EXPECT_EQ(bj::serialize(*e.payload_json).find("rm -rf"), std::string::npos);
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace nuvra::domain::plugins
