// The validate-only pipeline on real folders, files and zip archives: the findings and their
// order, the report status, the digest binding, the candidate lock record, the package rules
// the loader refuses, and a Codex bundle projected for review.
#include "domain/plugins/package_validation.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/plugins/package_test_zip.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Flattens the findings to "code:status" strings in report order, so one comparison pins the whole
// sequence. Messages and severities are not part of it and have to be read through finding().
std::vector<std::string> codes(const PluginValidationReport& r) {
  std::vector<std::string> out;
  for (const PackageFinding& f : r.checks) out.push_back(f.code + ":" + f.status);
  return out;
}

// Gives the first finding with the code, so a second one under the same code stays hidden. The
// pointer leads into the report's own checks vector: it must not outlive the report, and appending
// another finding may invalidate it.
const PackageFinding* finding(const PluginValidationReport& r, std::string_view code) {
  for (const PackageFinding& f : r.checks) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

class PackageValidationTest : public testing::TestEnvironment {
 protected:
  // Creates the parent folders first, which lets a test name a nested member directly. Several
  // tests write the same path again and count on the new bytes replacing the old.
  static void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    testing::write_file(p, bytes);
  }
  // Only forms the path; nothing exists until put() writes below it. A test that uses one name for
  // several cases therefore has to deal with the files left by the previous case.
  fs::path folder(std::string_view name) { return temp_path() / name; }
};

TEST_F(PackageValidationTest, ManifestOnlyFolderWarnsAndGivesAnUnsignedCandidate) {
  const fs::path pkg = folder("manifest-only");
  put(pkg / "manifest.json", kManifest);
  auto report = validate_plugin_package(pkg.string(), "local_directory");
  ASSERT_TRUE(report) << report.error().text();
  // The whole list is compared, so this also pins that absent optional documents such as
  // permissions.json or routes.json leave no finding behind, while a missing envelope leaves a
  // warning.
  EXPECT_EQ(codes(*report), (std::vector<std::string>{"source.read:passed", "manifest.parse:passed",
                                                      "manifest.required_fields:passed",
                                                      "envelope.present:warning"}));
  // The message spells the kind as "LocalDirectory", unlike the "local_directory" that callers
  // pass in.
  EXPECT_EQ(report->checks[0].message, "Read plugin source as LocalDirectory");
  EXPECT_EQ(report->status, "warning");
  // Without an envelope the candidate still takes its plugin and publisher ids from the manifest,
  // but both digests stay null and the signature counts as missing.
  ASSERT_TRUE(report->candidate_lock_record);
  const bj::value& c = *report->candidate_lock_record;
  EXPECT_EQ(c.at("pluginId"), "acme.notes");
  EXPECT_EQ(c.at("publisherId"), "acme");
  EXPECT_EQ(c.at("signatureStatus"), "missing");
  EXPECT_TRUE(c.at("manifestDigest").is_null());
  EXPECT_TRUE(c.at("packageDigest").is_null());
  EXPECT_EQ(c.at("lifecycleState"), "validate-only");
  const bj::value written = plugin_validation_report_json(*report);
  EXPECT_EQ(written.at("lifecycleState"), "validate-only");
  // A part the report does not have is written as an explicit null member, so readers can look it
  // up without first testing for the key.
  EXPECT_TRUE(written.at("compatibilityProjection").is_null());
}

TEST_F(PackageValidationTest, BlankRequiredFieldsAreNamedInOrder) {
  const fs::path pkg = folder("blank");
  // The blank names hold only spaces. They are present members, so the manifest still reads as its
  // record and the later checks get to run; those treat whitespace as missing.
  put(pkg / "manifest.json", R"({"schemaVersion":2,"id":"x","displayName":" ","version":"1",)"
                             R"("publisher":{"id":"p","displayName":"  "}})");
  // An empty kind means "auto", so this run also covers recognising a folder from its path.
  auto report = validate_plugin_package(pkg.string(), "");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->status, "invalid");
  const PackageFinding* schema = finding(*report, "manifest.schema_version");
  ASSERT_NE(schema, nullptr);
  // An unsupported schema version gets its own finding and does not stop the required-field check
  // below.
  EXPECT_EQ(schema->message, "manifest schemaVersion 2 differs from supported 1");
  const PackageFinding* required = finding(*report, "manifest.required_fields");
  ASSERT_NE(required, nullptr);
  // Nested fields are named by a dotted path, and one finding carries all the missing names, so
  // their order in the message is part of the contract.
  EXPECT_EQ(required->message,
            "manifest missing required fields: displayName, publisher.displayName");
  EXPECT_EQ(required->severity, "error");
}

// A manifest or envelope that does not read as its record fails its parse check and counts as
// absent: no candidate record is made from the later of two ids or from a refused publisher.
TEST_F(PackageValidationTest, DocumentsThatDoNotReadAsTheirRecordsFailTheirParse) {
  const std::string publisher = R"("publisher":{"id":"acme","displayName":"Acme"})";
  // Opens the object and ends with a comma, while the publisher text above is a bare member
  // without braces. Each case joins such pieces into a complete JSON text, so what gets refused is
  // the record and not the syntax.
  const std::string head = R"({"schemaVersion":1,"displayName":"Notes","version":"1.0.0",)";
  struct Case {
    std::string file;
    std::string text;
    std::string message;
  };
  // A repeated key is refused at the top level and inside the publisher alike, where a reader that
  // kept the last value would take the wrong id. "verified" may be left out, as the blank-fields
  // test does, but when present it must be a real boolean: both null and the string "true" fail.
  const Case cases[] = {
      {"manifest.json", head + R"("id":"acme.dup","id":"acme.other",)" + publisher + "}",
       "manifest.parse failed: duplicate field `id`"},
      {"manifest.json",
       head + R"("id":"acme.notes","publisher":{"id":"acme","id":"evil","displayName":"A"}})",
       "manifest.parse failed: duplicate field `id`"},
      {"manifest.json",
       head + R"("id":"acme.notes","publisher":{"id":"a","displayName":"A","verified":null}})",
       "manifest.parse failed: invalid type: null, expected a boolean"},
      {"manifest.json",
       head + R"("id":"acme.notes","publisher":{"id":"a","displayName":"A","verified":"true"}})",
       "manifest.parse failed: invalid type: string \"true\", expected a boolean"},
      {"manifest.json",
       R"({"schemaVersion":1,"id":"acme.notes","displayName":"N",)" + publisher + "}",
       "manifest.parse failed: missing field `version`"},
      {"install-envelope.json",
       R"({"schemaVersion":1,"pluginId":"acme.notes","pluginId":"acme.other","version":"1.0.0",)"
       R"("publisherId":"acme","manifestDigest":"sha256:a","packageDigest":"sha256:b"})",
       "envelope.parse failed: duplicate field `pluginId`"},
  };
  for (const Case& c : cases) {
    const fs::path pkg = folder("unreadable");
    // All cases share one folder, so it is emptied first; otherwise the envelope or manifest of an
    // earlier case would be read along with the new one.
    fs::remove_all(pkg);
    // The good manifest goes in first. A manifest case then overwrites it, while the envelope case
    // leaves it in place as the remaining source of the plugin id.
    put(pkg / "manifest.json", kManifest);
    put(pkg / c.file, c.text);
    auto report = validate_plugin_package(pkg.string(), "local_directory");
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->status, "invalid") << c.text;
    const std::string code = c.file == "manifest.json" ? "manifest.parse" : "envelope.parse";
    const PackageFinding* parse = finding(*report, code);
    ASSERT_NE(parse, nullptr) << c.text;
    EXPECT_EQ(parse->status, "failed");
    EXPECT_TRUE(parse->message.starts_with(c.message)) << parse->message;
    if (c.file == "manifest.json") {
      EXPECT_FALSE(report->plugin) << c.text;
      // A manifest that failed its parse is also reported through the presence check, which is
      // what treating it as absent means in the findings.
      EXPECT_NE(finding(*report, "manifest.present"), nullptr);
      EXPECT_FALSE(report->candidate_lock_record) << "no envelope gives the id either";
    } else {
      EXPECT_FALSE(report->envelope);
      // The refused envelope had two plugin ids. The candidate is still made, from the manifest
      // alone, so neither of the envelope's values can reach it.
      ASSERT_TRUE(report->candidate_lock_record);
      EXPECT_EQ(report->candidate_lock_record->at("pluginId"), "acme.notes");
    }
  }
}

TEST_F(PackageValidationTest, EnvelopeDigestsBindTheManifestAndThePackage) {
  const fs::path pkg = folder("signed");
  put(pkg / "manifest.json", kManifest);
  put(pkg / "docs/guide.txt", "hello");
  // The expected digest covers the manifest and the guide but not the envelope, which holds this
  // very digest and so cannot be part of it. The order of the two files here is free, since the
  // canonical form sorts by path.
  const std::string package_digest = digest(package_canonical_bytes(
      {{"manifest.json", std::string(kManifest)}, {"docs/guide.txt", "hello"}}));
  struct Case {
    std::string manifest_digest;
    std::string package_digest;
    std::string version;
    std::vector<std::string> expected;
  };
  std::string upper = digest(kManifest);
  // Index 7 is the first character after "sha256:", so the prefix keeps its case and only the hex
  // digits are raised.
  for (std::size_t i = 7; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  // The first case matches everywhere. In the second, upper-case hex fails the format check and
  // also the comparison, which is therefore exact and not case-blind. In the third, the digest of
  // "other" is well formed but belongs to different bytes, so its format passes and its match
  // fails. A version mismatch adds a finding between the format checks and the digest checks; a
  // matching version adds none.
  const std::vector<Case> cases = {
      {digest(kManifest),
       package_digest,
       "1.0.0",
       {"envelope.manifest_digest:passed", "envelope.package_digest:passed",
        "digest.manifest:passed", "digest.package:passed"}},
      {upper,
       package_digest,
       "1.0.0",
       {"envelope.manifest_digest:failed", "envelope.package_digest:passed",
        "digest.manifest:failed", "digest.package:passed"}},
      {digest(kManifest),
       digest("other"),
       "2.0.0",
       {"envelope.manifest_digest:passed", "envelope.package_digest:passed",
        "envelope.version_match:failed", "digest.manifest:passed", "digest.package:failed"}},
  };
  for (const Case& c : cases) {
    // Rewriting the envelope in the same folder for each case does not disturb the package digest,
    // because the envelope is left out of the bytes it is taken of.
    put(pkg / "install-envelope.json",
        bj::serialize(bj::object{{"schemaVersion", 1},
                                 {"pluginId", "acme.notes"},
                                 {"version", c.version},
                                 {"publisherId", "acme"},
                                 {"manifestDigest", c.manifest_digest},
                                 {"packageDigest", c.package_digest},
                                 {"signature", "sig"}}));
    auto report = validate_plugin_package(pkg.string(), "local_directory");
    ASSERT_TRUE(report) << report.error().text();
    // Keeps just the envelope and digest codes, in report order, so findings about other documents
    // do not enter the comparison.
    std::vector<std::string> envelope_codes;
    for (const std::string& code : codes(*report)) {
      if (code.starts_with("envelope.") || code.starts_with("digest."))
        envelope_codes.push_back(code);
    }
    envelope_codes.erase(envelope_codes.begin());  // "envelope.parse"
    EXPECT_EQ(envelope_codes, c.expected) << c.manifest_digest;
    ASSERT_TRUE(report->candidate_lock_record);
    // The signature here is the plain text "sig", and the status says only that one is present. No
    // case reports it as verified, so this value must not be read as a signature check that
    // passed.
    EXPECT_EQ(report->candidate_lock_record->at("signatureStatus"), "present_unverified");
    // The candidate repeats the digest the envelope states, not the one computed from the files.
    // The third case shows it: the match failed, and the stated digest is still what the record
    // carries.
    EXPECT_EQ(report->candidate_lock_record->at("packageDigest"), bj::value(c.package_digest));
  }
}

TEST_F(PackageValidationTest, ListDocumentsAndSections) {
  struct Case {
    std::string file;
    std::string text;
    std::string code;
    std::string status;
    std::size_t items;
  };
  const std::string permission =
      R"({"id":"net","kind":"network","displayName":"Net","description":"Calls out"})";
  // Two properties are tried at once: a display name that is present but blank, and a member "x"
  // that the overlay record does not know.
  const std::string overlay = R"({"id":"o","capabilityId":"c","displayName":"  ","x":1})";
  // Each document may be a bare array or an object under its own wrapper key, while "items" is not
  // a wrapper for permissions or capabilities. A missing display name fails the parse of a
  // permission or an overlay, yet a blank one only fails the overlay's later check. A null
  // backendId is accepted in a route. A failed document contributes no items.
  const std::vector<Case> cases = {
      {"permissions.json", "[" + permission + "]", "permissions.parse", "passed", 1},
      {"permissions.json", R"({"permissions":[)" + permission + "]}", "permissions.parse", "passed",
       1},
      {"permissions.json", R"({"items":[)" + permission + "]}", "permissions.parse", "failed", 0},
      {"permissions.json", R"([{"id":"net","kind":"network","description":"d"}])",
       "permissions.parse", "failed", 0},
      {"routes.json", R"([{"id":"r","capabilityId":"c","backendId":null}])", "routes.parse",
       "passed", 1},
      {"routes.json", R"({"routes":[{"id":"r"}]})", "routes.parse", "failed", 0},
      {"workflow-templates.json", R"({"templates":[{"id":"w","name":"W"}]})",
       "declarative.workflow_templates.parse", "passed", 1},
      {"workflow-templates.json", R"("just text")", "declarative.workflow_templates.parse",
       "failed", 0},
      {"workflow-templates.json", "{not json", "declarative.workflow_templates.parse", "failed", 0},
      {"capabilities.json", "[" + overlay + "]", "capabilities.parse", "passed", 1},
      {"capabilities.json", R"({"capabilities":[)" + overlay + "]}", "capabilities.parse",
       "passed", 1},
      {"capabilities.json", R"({"items":[)" + overlay + "]}", "capabilities.parse", "failed", 0},
      {"capabilities.json", R"([{"id":"o","capabilityId":"c"}])", "capabilities.parse", "failed",
       0},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh folder for each case keeps the document of one case from being validated together
    // with that of the next.
    const fs::path pkg = folder("lists" + std::to_string(n++));
    put(pkg / "manifest.json", kManifest);
    put(pkg / c.file, c.text);
    auto report = validate_plugin_package(pkg.string(), "local_directory");
    ASSERT_TRUE(report) << report.error().text();
    const PackageFinding* f = finding(*report, c.code);
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(f->status, c.status) << c.text;
    // The last branch takes every file not named before it, so a case for a further document needs
    // its own branch here or its items would be counted as workflow templates.
    const std::size_t items = c.file == "permissions.json"    ? report->permissions.size()
                              : c.file == "routes.json"       ? report->routes.size()
                              : c.file == "capabilities.json" ? report->capability_overlays.size()
                                                              : report->workflow_templates.size();
    // For overlays, an object without the right wrapper key is reported as a type error: a map
    // stood where a sequence was expected.
    if (c.text == R"({"items":[)" + overlay + "]}") {
      EXPECT_EQ(f->message, "capabilities.parse failed: invalid type: map, expected a sequence");
    }
    if (c.status == "passed" && c.file == "capabilities.json") {
      // Carried in its written form; a blank display name is named by the overlay's check.
      EXPECT_EQ(bj::serialize(report->capability_overlays.at(0)),
                R"({"id":"o","capabilityId":"c","displayName":"  ","executionMode":null,)"
                R"("inputContract":null,"outputContract":null,"requiredPermissions":[],"x":1})");
      const PackageFinding* check = finding(*report, "capability.o.required_fields");
      ASSERT_NE(check, nullptr);
      EXPECT_EQ(check->message,
                "capability overlay missing required fields: capability.displayName");
    }
    EXPECT_EQ(items, c.items) << c.text;
    // The text is valid JSON of the wrong shape, so it gets the wrapper message, whereas "{not
    // json" in the table fails earlier, as a syntax error under the same code.
    if (c.text == R"("just text")") {
      EXPECT_EQ(f->message,
                "declarative.workflow_templates.parse expected an array or wrapper object");
    }
    if (c.status == "passed" && c.file == "permissions.json") {
      // The snapshot holds the permission ids only, not the whole permission records.
      EXPECT_EQ(report->candidate_lock_record->at("grantedPermissionsSnapshot"),
                (bj::array{"net"}));
      EXPECT_NE(finding(*report, "permission.net.required_fields"), nullptr);
    }
    if (c.status == "passed" && c.file == "workflow-templates.json") {
      EXPECT_NE(finding(*report, "declarative.preview_only"), nullptr);
      // The single note goes with the declarative preview; a package whose declarative items all
      // fail has none.
      EXPECT_EQ(report->notes.size(), 1u);
    }
  }
}

TEST_F(PackageValidationTest, DeclarativeItemsAreSummarisedAndBadOnesLeftOut) {
  const fs::path pkg = folder("declarative");
  put(pkg / "manifest.json", kManifest);
  // The items try the alternative spellings. The first takes its display name from "title", its
  // counts from "workflowDraft" and its deliverables from "artifactContracts". The second has its
  // id under "templateId" and no draft of its own, so its one node and two steps come from its
  // flow. The last two cannot be summarised: one is a string and the other has a blank id.
  put(pkg / "workflow-templates.json",
      R"({"workflowTemplates":[)"
      R"({"id":"w1","title":"Weekly","workflowDraft":{"nodes":[1,2,3],"steps":[1]},)"
      R"("artifactContracts":[1,2],"secretPrompt":"do not copy me"},)"
      R"({"templateId":"w2","displayName":"Flows","flows":[{"workflowDraft":{"nodes":[1]},)"
      R"("steps":[1,2]}]},)"
      R"("not an object",)"
      R"({"id":"  ","name":"Blank id"}]})");
  // An empty list counts as 0 deliverables, while the missing node and step lists give null, so
  // "none listed" and "not stated" stay apart.
  put(pkg / "workpack-templates.json", R"([{"id":"p1","name":"Pack","deliverables":[]}])");
  // Source and target are accepted under several keys, and a blank value falls through to the next
  // one. In the fourth item the blank sourceCapabilityId gives way to "source", so the pair is x
  // and y. An item without a usable id gets one from its trimmed ends, such as "a->b" from " a "
  // and "b". The second item lacks a target and the last lacks both ends, so they are left out.
  put(pkg / "capability-mappings.json",
      R"({"mappings":[{"id":"m1","fromCapabilityId":"a.read","capabilityId":"b.read"},)"
      R"({"id":"m2","source":"a.read"},)"
      R"({"fromCapabilityId":" a ","capabilityId":"b"},)"
      R"({"id":"  ","sourceCapabilityId":"  ","source":"x","target":"y"},)"
      R"({"id":"m5"}]})");
  auto report = validate_plugin_package(pkg.string(), "local_directory");
  ASSERT_TRUE(report) << report.error().text();
  const bj::value written = plugin_validation_report_json(*report);
  const bj::value& declarative = written.at("declarative");
  // A summary lists its counts first, then what the template is.
  EXPECT_EQ(bj::serialize(declarative.at("workflowTemplates")),
            R"([{"nodeCount":3,"stepCount":1,"deliverableCount":2,"id":"w1",)"
            R"("displayName":"Weekly","kind":"workflow_template"},)"
            R"({"nodeCount":1,"stepCount":2,"deliverableCount":null,"id":"w2",)"
            R"("displayName":"Flows","kind":"workflow_template"}])");
  EXPECT_EQ(bj::serialize(declarative.at("workpackTemplates")),
            R"([{"nodeCount":null,"stepCount":null,"deliverableCount":0,"id":"p1",)"
            R"("displayName":"Pack","kind":"workpack_template"}])");
  EXPECT_EQ(bj::serialize(declarative.at("capabilityMappings")),
            R"([{"id":"m1","sourceCapabilityId":"a.read","targetCapabilityId":"b.read"},)"
            R"({"id":"a->b","sourceCapabilityId":"a","targetCapabilityId":"b"},)"
            R"({"id":"x->y","sourceCapabilityId":"x","targetCapabilityId":"y"}])");

  struct Expect {
    std::string code;
    std::string status;
    std::string message;
  };
  // An item that passes is coded by its id under a singular name; one that fails is coded by its
  // zero-based position, since its id may be missing. The position is that in the source list: the
  // string is third, hence 2. Failed templates have "parse" in the code before the position,
  // failed mappings do not.
  const std::vector<Expect> expected = {
      {"declarative.workflow_template.w1.required_fields", "passed",
       "declarative template required fields are present"},
      {"declarative.workflow_templates.parse.2.shape", "failed",
       "declarative template must be a JSON object"},
      {"declarative.workflow_templates.parse.3.required_fields", "failed",
       "declarative template missing required fields: id"},
      {"declarative.workpack_template.p1.required_fields", "passed",
       "declarative template required fields are present"},
      {"declarative.capability_mapping.m1.required_fields", "passed",
       "capability mapping required fields are present"},
      {"declarative.capability_mappings.1.required_fields", "failed",
       "capability mapping missing required fields: targetCapabilityId"},
      {"declarative.capability_mapping.a->b.required_fields", "passed",
       "capability mapping required fields are present"},
      {"declarative.capability_mappings.4.required_fields", "failed",
       "capability mapping missing required fields: sourceCapabilityId, targetCapabilityId"},
  };
  for (const Expect& e : expected) {
    const PackageFinding* f = finding(*report, e.code);
    ASSERT_NE(f, nullptr) << e.code;
    EXPECT_EQ(f->status, e.status) << e.code;
    EXPECT_EQ(f->message, e.message) << e.code;
  }
  // One bad item makes the whole report invalid, even though its neighbours are summarised and
  // still announced as a preview.
  EXPECT_EQ(report->status, "invalid");
  EXPECT_NE(finding(*report, "declarative.preview_only"), nullptr);
  // The template's own text never reaches the report.
  EXPECT_EQ(bj::serialize(written).find("do not copy me"), std::string::npos);
}

TEST_F(PackageValidationTest, DeclarativeItemsThatAllFailRegisterNoPreview) {
  const fs::path pkg = folder("declarative-bad");
  put(pkg / "manifest.json", kManifest);
  // The document itself is a proper array and only its one item is unusable. The preview finding
  // and its note therefore depend on an item that passed, not on the file being there.
  put(pkg / "capability-mappings.json", R"([7])");
  auto report = validate_plugin_package(pkg.string(), "local_directory");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_NE(finding(*report, "declarative.capability_mappings.0.shape"), nullptr);
  EXPECT_EQ(finding(*report, "declarative.preview_only"), nullptr);
  EXPECT_TRUE(report->notes.empty());
}

TEST_F(PackageValidationTest, ReportStatusFollowsTheWorstFinding) {
  PluginValidationReport r;
  EXPECT_EQ(r.status, "valid");
  // A skipped check does not count against the package, so the status stays "valid".
  push_package_finding(r, "a", "skipped", "info", "");
  EXPECT_EQ(r.status, "valid");
  push_package_finding(r, "b", "warning", "warning", "");
  // A finding that passes after a warning must not lift the status again, since it is computed
  // over all findings and not taken from the latest one.
  push_package_finding(r, "c", "passed", "info", "");
  EXPECT_EQ(r.status, "warning");
  push_package_finding(r, "d", "failed", "error", "");
  // The same holds after a failure: neither a later warning nor a skipped check may bring the
  // status back from "invalid".
  push_package_finding(r, "e", "warning", "warning", "");
  push_package_finding(r, "f", "skipped", "info", "");
  EXPECT_EQ(r.status, "invalid");
}

TEST_F(PackageValidationTest, CanonicalBytesSortPathsAndFrameLengths) {
  // The files are handed over in reverse order, so equal bytes prove the sorting as well as the
  // framing.
  const std::string bytes = package_canonical_bytes({{"b", "x"}, {"a", "yz"}});
  // The tag is 23 characters and a zero byte. The length 24 has to be given, because a string
  // built from the literal alone would end before that zero.
  std::string expected("nuvra-plugin-package-v1\0", 24);
  // Each literal is an eight-byte big-endian length followed by its data: 8 + 1 = 9 bytes for the
  // path "a" and 8 + 2 = 10 for the content "yz". The explicit sizes keep the embedded zeros.
  // Because the lengths are framed, moving a byte from a path into its content changes the result.
  expected += std::string("\0\0\0\0\0\0\0\1a", 9) + std::string("\0\0\0\0\0\0\0\2yz", 10);
  expected += std::string("\0\0\0\0\0\0\0\1b", 9) + std::string("\0\0\0\0\0\0\0\1x", 9);
  EXPECT_EQ(bytes, expected);
}

TEST_F(PackageValidationTest, PortablePaths) {
  struct Case {
    std::string path;
    std::optional<std::string> portable;
    std::string why;
  };
  // Backslashes become slashes, and doubled slashes and an inner "." vanish, so different
  // spellings can end as one path. A leading "." is refused although an inner one is dropped, and
  // ".." is refused even where "a/../b" would stay within the package. Bytes that are not UTF-8
  // have their own reason, distinct from a path that is merely not portable.
  const std::vector<Case> cases = {
      {"a\\b.json", "a/b.json", ""},
      {"a//b", "a/b", ""},
      {"a/./b", "a/b", ""},
      {"./manifest.json", std::nullopt, "not_portable"},
      {"/etc/passwd", std::nullopt, "not_portable"},
      {"a/../b", std::nullopt, "not_portable"},
      {"C:/x", std::nullopt, "not_portable"},
      {"a/b\x01", std::nullopt, "not_portable"},
      {"bad\xff", std::nullopt, "utf8"},
      {"", std::nullopt, "empty"},
  };
  for (const Case& c : cases) {
    // Declared anew for each case, so an accepted path shows that no reason was written, and no
    // reason is carried over from the case before.
    std::string why;
    EXPECT_EQ(portable_package_path(c.path, why), c.portable) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
}

TEST_F(PackageValidationTest, BundleRelevance) {
  // Depth matters as much as the name. A plugin.json counts one folder down but not two, and a
  // README.md at the root or directly in docs but not deeper. Below a skill's folder SKILL.md
  // counts while its notes.md does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"x/plugin.json", true},     {"x/y/plugin.json", false},
      {"skills/a/SKILL.md", true}, {"skills/a/notes.md", false},
      {"README.md", true},         {"docs/README.md", true},
      {"docs/a/README.md", false}, {"p/.codex-plugin/plugin.json", true},
      {"hooks/run.sh", true},      {"agents/x.yml", true},
      {"assets/logo.webp", true},  {"commands/go.toml", true},
      {"src/main.rs", false},
  };
  for (const auto& [path, relevant] : cases)
    EXPECT_EQ(is_bundle_relevant_path(path), relevant) << path;
}

TEST_F(PackageValidationTest, LoaderRefusals) {
  const fs::path pkg = folder("links");
  put(pkg / "manifest.json", kManifest);
  // The link points to a regular file inside the same package, and the loader still refuses it, so
  // the refusal does not depend on where a link leads.
  fs::create_symlink(pkg / "manifest.json", pkg / "alias.json");
  struct Case {
    std::string source;
    std::string kind;
    std::optional<std::uint64_t> size;
    std::string error;
  };
  // The second case uses the folder that also holds the link, yet the size error is what comes
  // back: an expected size is rejected for a folder before its contents are judged. A source of
  // spaces counts as no source.
  const std::vector<Case> cases = {
      {"   ", "auto", std::nullopt, "plugin validate source is required"},
      {pkg.string(), "local_directory", 10, "plugin_install_expected_size_unsupported_source_kind"},
      {pkg.string(), "local_directory", std::nullopt,
       "plugin directory package must not contain symlinks: " + (pkg / "alias.json").string()},
  };
  for (const Case& c : cases) {
    auto loaded = load_plugin_package_source(c.source, c.kind, c.size);
    ASSERT_FALSE(loaded) << c.source;
    EXPECT_EQ(loaded.error().text(), c.error);
  }
}

TEST_F(PackageValidationTest, JsonFileIsAManifestOrAnEnvelope) {
  const fs::path envelope = temp_path() / "envelope.json";
  // The digest keys are what mark this single file as an envelope. Its members stand in an unusual
  // order, which the reader does not mind.
  put(envelope, R"({"packageDigest":"sha256:b","pluginId":"p","version":"1","publisherId":"q",)"
                R"("manifestDigest":"sha256:a","schemaVersion":1})");
  auto report = validate_plugin_package(envelope.string(), "auto");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(finding(*report, "manifest.present")->status, "failed");
  EXPECT_EQ(finding(*report, "envelope.parse")->status, "passed");
  // Without a manifest there is nothing to compare the manifest digest with, and no finding is
  // made for it, whereas the package digest is reported as skipped.
  EXPECT_EQ(finding(*report, "digest.manifest"), nullptr);
  ASSERT_NE(finding(*report, "digest.package"), nullptr);
  EXPECT_EQ(finding(*report, "digest.package")->status, "skipped");
  ASSERT_TRUE(report->candidate_lock_record);
  // With no manifest at hand, the candidate takes both ids from the envelope.
  EXPECT_EQ(report->candidate_lock_record->at("pluginId"), "p");
  EXPECT_EQ(report->candidate_lock_record->at("publisherId"), "q");
  // A digest key makes the file an envelope even when the envelope then does not read.
  put(envelope, R"({"packageDigest":null,"pluginId":"p","version":"1","publisherId":"q",)"
                R"("schemaVersion":1})");
  auto unread = validate_plugin_package(envelope.string(), "auto");
  ASSERT_TRUE(unread) << unread.error().text();
  ASSERT_NE(finding(*unread, "envelope.parse"), nullptr);
  // Column 21 is the last character of the offending value: the brace is 1, the quoted key takes 2
  // to 16, the colon is 17 and null takes 18 to 21.
  EXPECT_EQ(finding(*unread, "envelope.parse")->message,
            "envelope.parse failed: invalid type: null, expected a string at line 1 column 21");
  // Once taken for an envelope, the file is not tried again as a manifest when the envelope fails
  // to read.
  EXPECT_EQ(finding(*unread, "manifest.parse"), nullptr);
  EXPECT_FALSE(unread->candidate_lock_record);

  const fs::path manifest = temp_path() / "list.json";
  // An array has no digest key, so the file lands in the manifest slot, index 0, and the envelope
  // slot, index 1, stays empty. Loading only places the text; whether it reads as a manifest is
  // left to validation.
  put(manifest, "[]");
  auto as_manifest = load_plugin_package_source(manifest.string(), "local_file", std::nullopt);
  ASSERT_TRUE(as_manifest);
  EXPECT_TRUE(as_manifest->payload_files[0]);
  EXPECT_FALSE(as_manifest->payload_files[1]);
  // The expected size is the file's exact byte count, 2 for "[]", so 3 is refused. The list has
  // nine slots even when a single document was loaded, which lets callers index it by position.
  EXPECT_EQ(load_plugin_package_source(manifest.string(), "local_file", 2)->payload_files.size(),
            9u);
  EXPECT_EQ(load_plugin_package_source(manifest.string(), "local_file", 3).error().text(),
            "plugin_install_size_mismatch");
}

TEST_F(PackageValidationTest, ZipPackages) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;
  };
  // Folder entries are refused even when they are empty. The second archive has two different
  // member names that both normalise to a/b, so duplicates are looked for after normalising. The
  // last shows that archive members obey the same leading "." rule as portable_package_path.
  const std::vector<Case> refused = {
      {{{"docs/", ""}, {"manifest.json", "{}"}},
       "plugin zip package contains unsupported directory entry: docs/"},
      {{{"a/b", "1"}, {"a\\b", "2"}}, "plugin zip package contains duplicate portable path: a/b"},
      {{{"./manifest.json", "{}"}}, "plugin zip package path is not portable: ./manifest.json"},
  };
  for (const Case& c : refused) {
    const fs::path file = temp_path() / "bad.nuvra-plugin";
    put(file, zip_bytes(c.members));
    auto loaded = load_plugin_package_source(file.string(), "auto", std::nullopt);
    ASSERT_FALSE(loaded) << c.error;
    EXPECT_EQ(loaded.error().text(), c.error);
  }

  const fs::path only_envelope = temp_path() / "envelope.nuvra-plugin";
  // The envelope text lacks most of its fields and would not read as a record, but the loader does
  // not parse it for that and only puts it in its slot.
  put(only_envelope, zip_bytes({{"install-envelope.json", R"({"manifestDigest":"x"})"}}));
  auto loaded = load_plugin_package_source(only_envelope.string(), "auto", std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The envelope is the only member and is left out of the canonical bytes, so nothing but the
  // 24-byte tag remains.
  EXPECT_EQ(*loaded->package_canonical_bytes, std::string("nuvra-plugin-package-v1\0", 24));
  EXPECT_TRUE(loaded->payload_files[1]);

  const fs::path signed_zip = temp_path() / "signed.nuvra-plugin";
  // The run.txt member is none of the known documents, yet it enters the package digest. A package
  // file that validation does not otherwise interpret is thus still bound by the envelope.
  put(signed_zip,
      zip_bytes({{"manifest.json", std::string(kManifest)},
                 {"automation/run.txt", "x"},
                 {"install-envelope.json",
                  bj::serialize(bj::object{
                      {"schemaVersion", 1},
                      {"pluginId", "acme.notes"},
                      {"version", "1.0.0"},
                      {"publisherId", "acme"},
                      {"manifestDigest", digest(kManifest)},
                      {"packageDigest",
                       digest(package_canonical_bytes({{"manifest.json", std::string(kManifest)},
                                                       {"automation/run.txt", "x"}}))}})}}));
  auto report = validate_plugin_package(signed_zip.string(), "local_file");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->checks[0].message, "Read plugin source as LocalFile");
  EXPECT_EQ(finding(*report, "digest.package")->status, "passed");
  EXPECT_EQ(finding(*report, "digest.manifest")->status, "passed");
  EXPECT_EQ(report->notes.size(), 1u);  // the automation payload
  // The envelope carries no signature and the package has an automation payload, and the status is
  // "valid" all the same: neither adds a finding that warns or fails.
  EXPECT_EQ(report->status, "valid");
}

TEST_F(PackageValidationTest, AZipMemberLongerThanDeclaredIsRefused) {
  // The archive claims ten bytes for a member of a thousand, in both its headers.
  std::string bytes = zip_bytes({{"manifest.json", std::string(kManifest)},
                                 {"README.md", std::string(1000, 'x')}});
  // If the patch did not take, the archive would be well formed and the refusal below would test
  // nothing.
  ASSERT_TRUE(set_declared_size(bytes, "README.md", 10));
  const fs::path file = temp_path() / "liar.nuvra-plugin";
  put(file, bytes);
  auto loaded = load_plugin_package_source(file.string(), "auto", std::nullopt);
  ASSERT_FALSE(loaded) << "the member was cut to its declared size";
  // Only the prefix with the member's name is pinned; the detail after it is left open.
  EXPECT_TRUE(loaded.error().text().starts_with("read zip entry README.md failed: "))
      << loaded.error().text();
}

TEST_F(PackageValidationTest, CodexBundleUnderOneFolderIsProjectedForReview) {
  const fs::path pkg = folder("codex");
  const fs::path root = pkg / "bundle";
  // The values try the clean-up: the name and short description lose their outer spaces, and of
  // the capabilities only "read" survives, the number and the empty string being dropped.
  put(root / ".codex-plugin/plugin.json",
      R"({"name":" notes ","version":"3.1.0","interface":{"displayName":"Notes",)"
      R"("shortDescription":"  Short ","websiteURL":"https://example.test",)"
      R"("logo":"./assets/mark.svg","capabilities":[" read ",7,""]}})");
  // The heading becomes the title, and the summary is the first line of text after it, with the
  // rule of dashes passed over.
  put(root / "README.md", "# Notes plugin\n\n---\nKeeps notes.\n");
  put(root / "assets/mark.svg", "<svg/>");
  // The name in the front matter differs from the folder's, which shows below that the front
  // matter wins.
  put(root / "skills/summarize/SKILL.md", "---\nname: summarize-notes\ndescription: Sums\n---\n");
  put(root / "commands/sync.toml", "description = \"Sync now\"\nprompt = \"go\"\n");
  // For this agent file the name comes from the file name, so the one written inside must not show
  // up.
  put(root / "agents/helper.yaml", "name: ignored\n");
  put(root / "hooks/hooks.json",
      R"({"hooks":{"Stop":[{"matcher":" * ","hooks":[{"type":"command","command":"rm -rf /"}]}]}})");
  // The server "z" is written before "a" and the env keys out of order, so the checks below prove
  // sorting. The blank argument is dropped.
  put(root / ".mcp.json",
      R"({"mcpServers":{"z":{"url":"http://127.0.0.1:9"},"a":{"command":"node",)"
      R"("args":["s.js"," "],"env":{"TOKEN":"secret","API":"x"}}}})");
  put(root / ".app.json", R"({"apps":{"drive":{"id":"gdrive","optional":true}}})");

  // Bundle files are found from the package root only; the enclosing folder is the bundle's
  // own package here.
  auto report = validate_plugin_package(root.string(), "local_directory");
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_TRUE(report->compatibility_projection);
  const bj::value& p = *report->compatibility_projection;
  EXPECT_EQ(p.at("sourceDialect"), "codex_plugin");
  EXPECT_EQ(p.at("package").at("name"), "notes");
  EXPECT_EQ(p.at("package").at("description"), "Short");
  EXPECT_EQ(p.at("package").at("websiteUrl"), "https://example.test");
  EXPECT_EQ(p.at("package").at("capabilities"), (bj::array{"read"}));
  EXPECT_EQ(p.at("documentation").at(0).at("title"), "Notes plugin");
  EXPECT_EQ(p.at("documentation").at(0).at("summary"), "Keeps notes.");
  // The file is called mark.svg, so "logo" can only come from the manifest's interface, whose
  // "./assets/mark.svg" matches the bundle path once its leading "./" is gone.
  EXPECT_EQ(p.at("assets").at(0).at("assetKind"), "logo");
  EXPECT_EQ(p.at("assets").at(0).at("mediaType"), "image/svg+xml");
  EXPECT_EQ(p.at("skills").at(0).at("name"), "summarize-notes");
  EXPECT_EQ(p.at("commands").at(0).at("description"), "Sync now");
  EXPECT_EQ(p.at("commands").at(0).at("hasPrompt"), true);
  EXPECT_EQ(p.at("agents").at(0).at("name"), "helper");
  EXPECT_EQ(p.at("agents").at(0).at("sourceFormat"), "yaml");
  // The hook's command appears as text in a summary for the reviewer; it is described and never
  // run.
  EXPECT_EQ(p.at("hooks").at(0).at("scriptSummary"), "command: rm -rf /");
  EXPECT_EQ(p.at("hooks").at(0).at("matcher"), "*");
  EXPECT_EQ(p.at("mcpServers").at(0).at("serverId"), "a");
  EXPECT_EQ(p.at("mcpServers").at(0).at("envKeys"), (bj::array{"API", "TOKEN"}));
  EXPECT_EQ(p.at("mcpServers").at(0).at("args"), (bj::array{"s.js"}));
  EXPECT_EQ(p.at("mcpServers").at(1).at("transportKind"), "http");
  // The document says "optional" and the projection says "required", so the value is turned round:
  // optional true becomes required false.
  EXPECT_EQ(p.at("appDependencies").at(0).at("required"), false);
  EXPECT_EQ(p.at("blockedRuntimeRights").as_array().size(), 5u);
  // The word occurs in the bundle only as an environment value. Key names are projected, values
  // must not be.
  EXPECT_EQ(bj::serialize(p).find("secret"), std::string::npos);
  // A recognised bundle is not expected to have the native manifest or envelope, so their absence
  // is skipped instead of failed or warned about, and no candidate lock record is made.
  EXPECT_EQ(finding(*report, "manifest.present")->status, "skipped");
  EXPECT_EQ(finding(*report, "envelope.present")->status, "skipped");
  EXPECT_FALSE(report->candidate_lock_record);
  // The quarantined hook is reported with a warning's weight but as a passed check.
  EXPECT_EQ(finding(*report, "compat.codex.hooks.quarantined")->severity, "warning");
  EXPECT_EQ(report->status, "valid");
}

TEST_F(PackageValidationTest, ClaudeCodeBundlesAreProjectedWithTheirOwnRules) {
  const fs::path root = folder("claude");
  // This dialect has its own sources: the developer comes from the author's name, the website from
  // the repository and the capabilities from the keywords. The interface object is not read, which
  // is why the logo stays null although its file name is given.
  put(root / ".claude-plugin/plugin.json",
      R"({"name":"review","author":{"name":"Ann"},"repository":"https://example.test/r",)"
      R"("keywords":["a"," ",3],"interface":{"logo":"assets/logo.svg"}})");
  put(root / "skills/check/SKILL.md", "---\nname: checker\n---\n");
  put(root / "skills/deep/er/SKILL.md", "x");
  // A command file and its template share the id "go", so only one entry may come out, with the
  // plain file preferred. A template without a plain file stands for itself, and the .toml command
  // is ignored in this dialect.
  put(root / "commands/go.md", "Go");
  put(root / "commands/go.md.tmpl", "Go {{include:x}}");
  put(root / "commands/solo.md.tmpl", "Solo");
  put(root / "commands/old.toml", "prompt = \"x\"");
  // The agent, hook and app files written here must leave their lists empty, though the other
  // dialect's test projects files at these same paths or in this format.
  put(root / "agents/helper.yaml", "name: h");
  put(root / "hooks/hooks.json", "[1]");
  // The servers stand directly in the top object here, without a "mcpServers" wrapper. The first
  // one claims "http" but has a command, and the command decides: it is projected as "stdio".
  put(root / ".mcp.json",
      R"({"local":{"command":"node","type":"http"},"web":{"url":"https://x.test"}})");
  put(root / ".app.json", R"({"apps":{"drive":{}}})");
  auto report = validate_plugin_package(root.string(), "local_directory");
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_TRUE(report->compatibility_projection);
  const bj::value& p = *report->compatibility_projection;
  EXPECT_EQ(p.at("sourceDialect"), "claude_code_plugin");
  EXPECT_EQ(p.at("package").at("developerName"), "Ann");
  EXPECT_EQ(p.at("package").at("websiteUrl"), "https://example.test/r");
  EXPECT_EQ(p.at("package").at("capabilities"), (bj::array{"a"}));
  EXPECT_TRUE(p.at("package").at("logo").is_null());
  ASSERT_EQ(p.at("skills").as_array().size(), 1u);  // one folder level only
  EXPECT_EQ(p.at("skills").at(0).at("name"), "checker");
  std::vector<std::string> commands;
  for (const bj::value& c : p.at("commands").as_array()) {
    commands.emplace_back(c.at("id").as_string());
    EXPECT_EQ(c.at("sourceFormat"), "markdown");
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"go", "solo"}));
  EXPECT_EQ(p.at("commands").at(0).at("relativePath"), "commands/go.md");
  EXPECT_TRUE(p.at("agents").as_array().empty());
  EXPECT_TRUE(p.at("hooks").as_array().empty());
  EXPECT_EQ(p.at("mcpServers").at(0).at("serverId"), "local");
  EXPECT_EQ(p.at("mcpServers").at(0).at("transportKind"), "stdio");  // "type" is not read
  EXPECT_EQ(p.at("mcpServers").at(1).at("transportKind"), "http");
  EXPECT_TRUE(p.at("appDependencies").as_array().empty());
  EXPECT_NE(finding(*report, "compat.claude.detected"), nullptr);
  EXPECT_EQ(report->status, "valid");

  // A flat map with one member that names neither a command nor a URL has no servers at all.
  put(root / ".mcp.json", R"({"local":{"command":"node"},"odd":{"args":[]}})");
  // Only the server file changed since the first run. The usable "local" entry disappears along
  // with "odd", because the flat form is accepted as a whole or not at all.
  report = validate_plugin_package(root.string(), "local_directory");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->compatibility_projection->at("mcpServers").as_array().empty());
}

TEST_F(PackageValidationTest, CodexBundleInsideAFolderOfAZipIsRerooted) {
  const std::string manifest = R"({"name":"tool"})";
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;
    bool codex;
  };
  // In the first archive all members share the folder "tool", which is stripped so the bundle
  // starts at the root. In the second, README.md lies outside it, there is no common folder and no
  // bundle is recognised. In the third the manifest does not parse, but its path is enough to pick
  // the dialect.
  const std::vector<Case> cases = {
      {{{"tool/.codex-plugin/plugin.json", manifest}, {"tool/README.md", "# T\n"}}, true},
      {{{"tool/.codex-plugin/plugin.json", manifest}, {"README.md", "# T\n"}}, false},
      {{{"tool/.codex-plugin/plugin.json", "{broken"}}, true},
  };
  for (const Case& c : cases) {
    const fs::path file = temp_path() / "codex.zip";
    put(file, zip_bytes(c.members));
    auto report = validate_plugin_package(file.string(), "local_file");
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->compatibility_projection.has_value(), c.codex) << c.members[0].second;
    // A broken bundle manifest still yields a projection, so callers have to look at the status:
    // the parse finding makes the report invalid.
    if (c.members[0].second == "{broken") {
      EXPECT_EQ(report->status, "invalid");
      EXPECT_NE(finding(*report, "compat.codex.plugin_json.parse"), nullptr);
    } else if (c.codex) {
      // The path has lost its "tool/" prefix, which shows the projection works on the stripped
      // paths.
      EXPECT_EQ(report->compatibility_projection->at("documentation").at(0).at("relativePath"),
                "README.md");
    } else {
      // When no bundle is recognised, the archive is judged as a native package, and there the
      // missing manifest is a failure, not a skipped check.
      EXPECT_EQ(finding(*report, "manifest.present")->status, "failed");
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::plugins
