// Source descriptors, the synchronous resolver, folder scans with their budgets, the
// connection-route pass with installed route and runner services, and export redaction.
#include "domain/live_artifacts/sources.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/live_artifacts/connection_sources.h"
#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "domain/live_artifacts/source_scan.h"
#include "domain/operations/audit_log.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "platform/override.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Tests here feed descriptors as JSON text and read back a SourceOutcome, a variant of record and
// error. The helpers flatten that variant, so most checks fit in one line.
class LiveArtifactSourcesTest : public LiveArtifactTest {
 protected:
  // The descriptor text must be one that reads, since it is dereferenced after the check; tests of
  // unreadable descriptors call the parsers themselves. The context defaults to an empty object,
  // which leaves the resolver nothing to look up there.
  SourceOutcome resolve(std::string_view descriptor, std::string_view context = "{}") {
    auto d = from_json_text<LiveArtifactSourceDescriptor>(descriptor);
    EXPECT_TRUE(d) << d.error().text();
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    return resolve_live_artifact_source(*c, *d, *json::parse(context));
  }
  // Folds the outcome into "code: message". A source that resolves against expectation gives
  // "resolved", so the failed comparison shows what happened.
  static std::string error_of(const SourceOutcome& o) {
    if (const auto* e = std::get_if<LiveArtifactSourceError>(&o))
      return e->code + ": " + e->message;
    return "resolved";
  }
  // An error is recorded as a test failure with its code and message, then an empty record is
  // returned so that the checks after it still run. The record comes back by value; callers that
  // bind it to a const reference extend its life to the end of the test.
  static LiveArtifactSourceRecord record_of(const SourceOutcome& o) {
    if (const auto* e = std::get_if<LiveArtifactSourceError>(&o)) {
      ADD_FAILURE() << e->code << ": " << e->message;
      return {};
    }
    return std::get<LiveArtifactSourceRecord>(o);
  }
};

TEST_F(LiveArtifactSourcesTest, DescriptorsAliasesAndTheList) {
  const auto& manual = record_of(resolve(R"({"sourceType":"manual_input"})"));
  EXPECT_EQ(manual.label, "manual input");
  // With no id, label or path in the descriptor, the id falls back to the fixed word "source".
  EXPECT_EQ(manual.source_id, "source");
  // A manual source without data resolves to an empty object. A workflow_run without data is an
  // error instead, as the context test further down shows.
  EXPECT_EQ(manual.data_json, bj::value(bj::object()));
  // The type is matched after trimming, but the record keeps the text as it was written, spaces
  // included.
  EXPECT_EQ(record_of(resolve(R"({"source_type":" manual_input "})")).source_type,
            " manual_input ");
  // An alias counts as the same field as the name it stands for, so giving both is a duplicate
  // even when the values differ.
  auto twice = from_json_text<LiveArtifactSourceDescriptor>(R"({"type":"a","sourceType":"b"})");
  ASSERT_FALSE(twice);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the parser's message open.
  EXPECT_EQ(twice.error().text().rfind("duplicate field `type`", 0), 0u);

  auto bad = [](std::string_view list) {
    auto r = parse_live_artifact_source_descriptors(*json::parse(list));
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(bad(R"([{"label":"x"}])"),
            "parse live artifact source descriptor failed: missing field `type`");
  // One unsupported entry refuses the whole list, although the entry before it is valid.
  EXPECT_EQ(bad(R"([{"type":"manual_input"},{"type":"ftp"}])"),
            "Unsupported live artifact source type: ftp");
  EXPECT_EQ(bad(R"({"a":1})"), "live artifact sourcesJson must be an array");
  auto d = parse_live_artifact_source_descriptors(*json::parse(R"([{"type":"manual_input"}])"));
  ASSERT_TRUE(d);
  EXPECT_EQ(to_json_value(d->at(0)).as_object().size(), 19u);
}

// A descriptor with only its type writes all nineteen keys in their order, the others null.
TEST(LiveArtifactSourceDescriptorForms, OnlyTheTypeSet) {
  LiveArtifactSourceDescriptor d;
  d.type = "manual_input";
  // The exact text is compared, so a new, renamed or reordered field fails here. Unset members are
  // written as null, not left out.
  EXPECT_EQ(to_json_text(d),
            R"({"type":"manual_input","sourceId":null,"label":null,"refreshPermission":null,)"
            R"("connectionInstanceId":null,"resourceId":null,"roleId":null,"scopeKind":null,)"
            R"("scopeId":null,"path":null,"runId":null,"capabilityId":null,"workflowId":null,)"
            R"("projectId":null,"collectionId":null,"dataJson":null,"inputJson":null,)"
            R"("outputMapping":null,"metadataJson":null})");
}

TEST(LiveArtifactSourceDescriptorForms, ReadAndWrittenForms) {
  // A descriptor may also be read from a JSON array by position. The type and these fourteen nulls
  // fill the first fifteen fields, up to collectionId; the four after them hold free JSON and may
  // be left off the end.
  const std::string nulls14 =
      "null,null,null,null,null,null,null,null,null,null,null,null,null,null";
  struct Case {
    std::string text;
    std::string error;    // empty: reads
    std::string written;  // members of the written form to check, as "key=json" pairs
  };
  // Array lengths 15 and 19 read, while 14 (substr(5) drops one "null,") and 20 are refused. With
  // 1,2,3,4 added, the last position is metadataJson, so it must be 4. The values 0, false and []
  // are there to show that data which looks empty is kept as given. The alias "data" lands in
  // dataJson.
  const std::vector<Case> cases = {
      {R"({"type":"local_file","note":"x","path":"/a"})", "", R"(path="/a")"},
      {"[\"local_file\"," + nulls14 + "]", "", "dataJson=null"},
      {"[\"local_file\"," + nulls14 + ",1,2,3,4]", "", "metadataJson=4"},
      {"[\"local_file\"," + nulls14.substr(5) + "]", "invalid length", ""},
      {"[\"local_file\"," + nulls14 + ",1,2,3,4,5]", "invalid length", ""},
      {R"({"type":"manual_input","dataJson":null})", "", "dataJson=null"},
      {R"({"type":"manual_input","data":0})", "", "dataJson=0"},
      {R"({"type":"manual_input","dataJson":false})", "", "dataJson=false"},
      {R"({"type":"manual_input","dataJson":[]})", "", "dataJson=[]"},
      {R"({"type":"manual_input","sourceId":7})", "invalid type", ""},
      {R"({"type":"manual_input","sourceId":null})", "", "sourceId=null"},
      {R"({"sourceType":"manual_input"})", "", R"(type="manual_input")"},
      {R"({"type":"manual_input","metadata":{},"metadataJson":{}})",
       "duplicate field `metadataJson`", ""},
      {R"("manual_input")", "invalid type", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Reading starts from a parsed value, so the object, array and bare string forms all pass
    // through the same entry point.
    auto got = from_json_value<LiveArtifactSourceDescriptor>(*json::parse(c.text));
    // A case with an error text must fail and has nothing written to compare. The text may stand
    // anywhere in the message, because the parser adds its own context around it.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    const bj::value written = to_json_value(*got);
    EXPECT_EQ(written.as_object().size(), 19u);
    // Unknown keys are accepted on reading and dropped on writing, and an alias is written back
    // under its main name.
    EXPECT_FALSE(written.as_object().contains("note"));
    EXPECT_FALSE(written.as_object().contains("sourceType"));
    // The expectation is split at its first '=': "dataJson=[]" gives the key dataJson and the JSON
    // text [].
    const auto eq = c.written.find('=');
    EXPECT_EQ(json::write(written.at(c.written.substr(0, eq))), c.written.substr(eq + 1));
  }

  auto list = [](std::string_view text) {
    auto r = parse_live_artifact_source_descriptors(*json::parse(text));
    return r ? std::string("ok:") + std::to_string(r->size()) : r.error().text();
  };
  EXPECT_EQ(list("[]"), "ok:0");
  // Two entries with the same sourceId both stay: parsing the list does not remove duplicates.
  EXPECT_EQ(list(R"([{"type":" local_file "},{"type":"local_file","sourceId":"a"},)"
                 R"({"type":"local_file","sourceId":"a"}])"),
            "ok:3");
  // Type names are case sensitive. Trimming is the only leniency shown for them.
  EXPECT_EQ(list(R"([{"type":"Local_File"}])"),
            "Unsupported live artifact source type: Local_File");
  // The error names the trimmed type, whereas an accepted descriptor keeps its spaces, as the last
  // check of this test shows.
  EXPECT_EQ(list(R"([{"type":" ftp "}])"), "Unsupported live artifact source type: ftp");
  auto spaced =
      parse_live_artifact_source_descriptors(*json::parse(R"([{"type":" local_file "}])"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->at(0).type, " local_file ");
}

TEST_F(LiveArtifactSourcesTest, KeysReferencesAndContextData) {
  LiveArtifactSourceDescriptor d;
  // The key is the part after the last slash with the space dropped: "reports/Q1 sales.csv"
  // becomes "Q1 sales.csv" and then "Q1sales.csv".
  d.source_id = "reports/Q1 sales.csv";
  EXPECT_EQ(live_artifact_source_key(d, "x"), "Q1sales.csv");
  // Nothing follows the last slash, so the key falls back to "source" and not to the second
  // argument "x".
  d.source_id = "a/b/";
  EXPECT_EQ(live_artifact_source_key(d, "x"), "source");
  // Keys are cut at 128 characters; a longer id is shortened, not refused.
  d.source_id = std::string(300, 'q');
  EXPECT_EQ(live_artifact_source_key(d, "x"), std::string(128, 'q'));
  // Neither the blank id nor the empty run id lets the lookup go on to the path: the reference is
  // empty, not "p".
  d.source_id = "   ";
  d.run_id = "";
  d.path = "p";
  EXPECT_EQ(live_artifact_source_reference(d), "");
  EXPECT_EQ(error_of(resolve(R"({"type":"workflow_run"})")),
            "source_data_missing: source descriptor did not provide bounded data");
  // Both spellings of the context key are present. The first holds an array, which has no entry
  // named "run-7", so the value must come from the second.
  EXPECT_EQ(record_of(resolve(R"({"type":"workflow_run","runId":"run-7"})",
                              R"({"workflowRuns":[1],"workflow_runs":{"run-7":{"ok":true}}})"))
                .data_json,
            (bj::value(bj::object{{"ok", true}})));
  // The synchronous resolver refuses this type even with a usable context, because a connection
  // read belongs to the connection pass tested at the end of this file.
  EXPECT_EQ(error_of(resolve(R"({"type":"connection_route"})")),
            "adapter_not_ready: connection_route source requires the async read refresh resolver");
  EXPECT_EQ(
      error_of(resolve(R"({"type":"scheduled_refresh"})")),
      "adapter_not_ready: scheduled_refresh source is reserved for the scheduled refresh phase");
}

TEST_F(LiveArtifactSourcesTest, LocalFiles) {
  const fs::path dir = temp_path() / "files";
  nuvra::testing::write_file(dir / "notes.txt", "hi");
  nuvra::testing::write_file(dir / "list.json", "[1,2]");
  nuvra::testing::write_file(dir / "caps.JSON", "[1,2]");
  nuvra::testing::write_file(dir / "broken.json", "{");
  // The byte E9 is an accented letter in Latin-1, but alone at the end of a text it is not valid
  // UTF-8.
  nuvra::testing::write_file(dir / "latin.txt", "caf\xe9");
  // The two quotes bring this file to 5242880 bytes, exactly 5 MiB. It passes the file size check,
  // and its one string of 5242878 bytes then meets the smaller limit for strings.
  nuvra::testing::write_file(dir / "exact.json", "\"" + std::string(5242878, 'a') + "\"");
  // One byte more than 5 MiB, the smallest size that the file check refuses.
  nuvra::testing::write_file(dir / "over.txt", std::string(5242881, 'a'));
  // Well below the file limit but above the 262144 bytes allowed for one string, so a plain text
  // file can fail at the second check too.
  nuvra::testing::write_file(dir / "long.txt", std::string(300000, 'a'));
  // The padded type makes each case built here also show that the resolver trims it. The path is
  // pasted into the JSON unescaped, so file names must hold no quotes or backslashes.
  auto at = [&](std::string_view name) {
    return R"({"type":" local_file ","path":")" + (dir / std::string(name)).string() + "\"}";
  };
  const auto& notes = record_of(resolve(at("notes.txt")));
  EXPECT_EQ(json::write(notes.data_json), R"({"bytes":2,"fileName":"notes.txt","text":"hi"})");
  EXPECT_EQ(notes.label, "notes.txt");
  EXPECT_EQ(notes.provenance_json.at("bytes"), 2);
  // A ".json" file becomes the data itself. The extension is compared with exact case, so
  // "caps.JSON" is treated as text and wrapped in an object with its name and size.
  EXPECT_EQ(record_of(resolve(at("list.json"))).data_json, (bj::value(bj::array{1, 2})));
  EXPECT_TRUE(record_of(resolve(at("caps.JSON"))).data_json.is_object());
  EXPECT_EQ(error_of(resolve(at("broken.json")))
                .rfind("source_file_parse_failed: local JSON file could not be parsed: ", 0),
            0u);
  EXPECT_EQ(error_of(resolve(at("latin.txt")))
                .rfind("source_file_unreadable: local file could not be read as UTF-8 text: ", 0),
            0u);
  // The two size errors differ: this one comes from the size of the file, the next two from the
  // length of a string inside the data and name the place where it was found.
  EXPECT_EQ(error_of(resolve(at("over.txt"))),
            "source_file_too_large: local file exceeds the live artifact bounded data budget");
  EXPECT_EQ(
      error_of(resolve(at("exact.json"))),
      "source_data_invalid: localFileSourceData string is too large: 5242878 bytes exceeds 262144");
  EXPECT_EQ(error_of(resolve(at("long.txt")))
                .rfind("source_data_invalid: localFileSourceData.text string is too large", 0),
            0u);
  EXPECT_EQ(error_of(resolve(at("absent.txt"))),
            "source_file_missing: local file source was not found");
  // A blank path counts as no path and is reported before any file is looked for.
  EXPECT_EQ(error_of(resolve(R"({"type":"local_file","path":"  "})")),
            "source_path_missing: local file source requires a path");
}

TEST_F(LiveArtifactSourcesTest, CapabilityRuns) {
  namespace wc = workflow_capabilities;
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // The provenance mixes a plain key, a secret-looking one and a null, so the summary checked
  // below shows which of them survive.
  auto run = wc::create_capability_run(
      *c, {.capability_id = "research.read",
           .provenance =
               bj::value(bj::object{{"routeId", "r"}, {"token", "s"}, {"auditId", nullptr}})});
  ASSERT_TRUE(run) << run.error().text();
  // The columns are set by SQL to get states that are awkward to reach by running a capability: a
  // finished output, resource references that are not JSON and an error message with no code
  // given.
  ASSERT_TRUE(c->exec(
      "UPDATE capability_runs SET output_json = '{\"rows\":[1]}', resource_refs_json = 'x', "
      "error_message = 'boom' WHERE id = '" +
      run->id + "'"));
  // Without a runId the sourceId names the run, and the spaces around it are trimmed before the
  // lookup.
  const auto& r =
      record_of(resolve(R"({"type":"capability_run","sourceId":" )" + run->id + " \"}"));
  EXPECT_EQ(r.source_id, run->id);
  EXPECT_EQ(r.label, "research.read");
  EXPECT_EQ(json::write(r.data_json), R"({"rows":[1]})");
  // Unreadable resource references become an empty array. Unreadable output is an error, since it
  // is the data of the source; the end of this test checks that.
  EXPECT_EQ(r.provenance_json.at("resourceRefs"), bj::value(bj::array()));
  // A message without a code gets this general code.
  EXPECT_EQ(r.provenance_json.at("errorCode"), "capability_run_error");
  // The token is left out of the summary, while the null auditId stays: keys are filtered by name,
  // not by value.
  EXPECT_EQ(json::write(r.provenance_json.at("provenanceSummary")),
            R"({"auditId":null,"routeId":"r"})");
  // A runId that is present but blank does not fall back to the sourceId, so "x" is not tried.
  EXPECT_EQ(error_of(resolve(R"({"type":"capability_run","runId":" ","sourceId":"x"})")),
            "source_run_missing: capability_run source requires runId or sourceId");
  EXPECT_EQ(error_of(resolve(R"({"type":"capability_run","runId":"nope"})")),
            "source_run_missing: capability run source was not found");
  ASSERT_TRUE(c->exec("UPDATE capability_runs SET output_json = '{' WHERE id = '" + run->id + "'"));
  EXPECT_EQ(error_of(resolve(R"({"type":"capability_run","runId":")" + run->id + "\"}"))
                .rfind("source_data_invalid: capability run output is invalid JSON: ", 0),
            0u);
}

TEST_F(LiveArtifactSourcesTest, MergeWithAndWithoutMappings) {
  LiveArtifactSourceRecord r;
  r.source_id = "s1";
  // Without an output mapping the data goes under "sources" by source id. The 3 already there is
  // not an object and is replaced by one.
  r.data_json = 5;
  bj::value target = bj::object{{"sources", 3}};
  ASSERT_TRUE(merge_resolved_source_data(target, r));
  EXPECT_EQ(json::write(target), R"({"sources":{"s1":5}})");
  r.data_json = bj::object{{"items", bj::array{"a", "b"}}};
  // Each entry maps a path in the source to a path in the target. The "data." prefix is optional
  // and a number indexes an array, so data.items.0 gives "a". The absent items.9 writes null, and
  // the entry whose target is not a string is skipped. With a mapping present, no "sources" member
  // is added.
  r.output_mapping = bj::object{{"data.items.0", "summary.first"}, {"items.9", "x"}, {"n", 5}};
  target = bj::object();
  ASSERT_TRUE(merge_resolved_source_data(target, r));
  EXPECT_EQ(json::write(target), R"({"summary":{"first":"a"},"x":null})");
  // An empty source path means the whole data and the target "data" means the whole target, so the
  // earlier contents are replaced.
  r.output_mapping = bj::object{{"", "data"}};
  ASSERT_TRUE(merge_resolved_source_data(target, r));
  EXPECT_EQ(target, r.data_json);
  // The number 1 stands where an object is needed. For "summary.first" it is the direct parent of
  // the last key; for "summary.first.x" it lies further up, which gives the other message.
  target = bj::object{{"summary", 1}};
  r.output_mapping = bj::object{{"items", "summary.first"}};
  EXPECT_EQ(merge_resolved_source_data(target, r).error().text(),
            "target data path parent is not an object");
  r.output_mapping = bj::object{{"items", "summary.first.x"}};
  EXPECT_EQ(merge_resolved_source_data(target, r).error().text(),
            "target data path crossed a non-object");
  // Provenance that is not an object has an empty summary, not an error.
  EXPECT_EQ(json::write(summarize_source_provenance(bj::array{1})), "{}");
}

TEST_F(LiveArtifactSourcesTest, FolderScans) {
  const fs::path root = temp_path() / "proj";
  nuvra::testing::write_file(root / "a.md", std::string(10, 'm'));
  nuvra::testing::write_file(root / "b.png", std::string(20, 'p'));
  nuvra::testing::write_file(root / "sub" / "x.txt", "x");
  nuvra::testing::write_file(root / "node_modules" / "dep.js", "1");
  // A plain file with the name of an ignored folder: the name alone decides, and the reason still
  // says directory.
  nuvra::testing::write_file(root / "dist", "plain file named dist");
  nuvra::testing::write_file(temp_path() / "outside.txt", "o");
  // The link target exists and is readable, so it is skipped for being a link, not for being
  // broken.
  fs::create_symlink(temp_path() / "outside.txt", root / "link.txt");
  const auto& r = record_of(resolve(R"({"type":"project_state","path":")" + root.string() + "\"}"));
  const bj::object& data = r.data_json.as_object();
  // Results are gathered in maps because the order in which a directory is read is not fixed.
  std::map<std::string, std::string> files;
  for (const auto& f : data.at("files").as_array()) {
    files[std::string(f.at("id").as_string())] = std::string(f.at("kind").as_string());
  }
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"a.md", "document"}, {"b.png", "image"}, {"sub/x.txt", "document"}}));
  std::map<std::string, std::string> skipped;
  for (const auto& s : data.at("skipped").as_array()) {
    skipped[std::string(s.at("relativePath").as_string())] =
        std::string(s.at("reason").as_string());
  }
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"dist", "ignored_directory"},
                                                         {"link.txt", "symlink_not_followed"},
                                                         {"node_modules", "ignored_directory"}}));
  // The seven are a.md, b.png, sub, sub/x.txt, node_modules, dist and link.txt. The file dep.js is
  // not among them, as the scan does not enter an ignored folder.
  EXPECT_EQ(data.at("scan").at("counts").at("total"), 7);  // sub counts, it is in neither list
  EXPECT_EQ(data.at("scan").at("budget").at("truncated"), false);

  // A single CSV file as the root.
  nuvra::testing::write_file(temp_path() / "t.csv", "a,b");
  const auto& csv = record_of(resolve(R"({"type":" media_asset_collection ","path":")" +
                                      (temp_path() / "t.csv").string() + "\"}"));
  const auto& item = csv.data_json.at("items").at(0);
  // A root that is itself a file has no path relative to the root, so its item gets the id "root"
  // and an empty relativePath.
  EXPECT_EQ(item.at("id"), "root");
  EXPECT_EQ(item.at("relativePath"), "");
  EXPECT_EQ(item.at("mimeType"), "text/csv");
  EXPECT_TRUE(csv.data_json.as_object().contains("collectionId"));

  // Declared paths: three listed, a missing one recorded, an escaping one refuses the source.
  const std::string declared =
      R"({"type":"project_state","path":")" + root.string() +
      R"(","metadata":{"filePaths":["a.md",{"path":"b.png"},{"relativePath":"gone.md"},"  "]}})";
  const auto& listed = record_of(resolve(declared));
  // The string and the "path" object each give a file. The entry "gone.md" is recorded under
  // skipped, so one missing file does not fail the source.
  EXPECT_EQ(listed.data_json.at("files").as_array().size(), 2u);
  EXPECT_EQ(listed.data_json.at("skipped").at(0).at("reason"), "source_missing");
  // The file outside.txt exists one level above the root, so the refusal is for leaving the root
  // and not for absence. A single string is accepted in place of a list.
  EXPECT_EQ(error_of(resolve(R"({"type":"project_state","path":")" + root.string() +
                             R"(","metadata":{"paths":"../outside.txt"}})")),
            "source_path_escape: declared source path escapes the source root");
  // A path that is present but blank ends the search for a root: the valid sourceDirectory is not
  // used.
  EXPECT_EQ(
      error_of(resolve(R"({"type":"project_state","path":" ","metadata":{"sourceDirectory":")" +
                       root.string() + "\"}}")),
      "source_data_missing: source descriptor did not provide bounded data");
  // A sourceDirectory that is not a string is passed over and the next name, projectRoot, is
  // tried. The three files are those of the full scan above.
  EXPECT_EQ(
      record_of(
          resolve(R"({"type":"project_state","metadata":{"sourceDirectory":5,"projectRoot":")" +
                  root.string() + "\"}}"))
          .data_json.at("files")
          .as_array()
          .size(),
      3u);
  // A root that was given but cannot be read has its own error, unlike a descriptor that names no
  // root, which is checked next.
  EXPECT_EQ(error_of(resolve(R"({"type":"project_state","path":"/nonexistent/x"})"))
                .rfind("source_root_unavailable: source root could not be read: ", 0),
            0u);
  EXPECT_EQ(error_of(resolve(R"({"type":"project_state"})")),
            "source_data_missing: source descriptor did not provide bounded data");
}

TEST_F(LiveArtifactSourcesTest, ScanBudgets) {
  const fs::path many = temp_path() / "many";
  fs::create_directories(many);
  // The files are empty, so the byte budget plays no part and the limit of 5000 entries stops the
  // scan.
  for (int i = 0; i < 6000; ++i) nuvra::testing::write_file(many / ("f" + std::to_string(i)), "");
  const auto& r = record_of(resolve(R"({"type":"project_state","path":")" + many.string() + "\"}"));
  EXPECT_EQ(r.data_json.at("scan").at("counts").at("total"), 5000);
  EXPECT_EQ(r.data_json.at("scan").at("budget").at("truncated"), true);
  EXPECT_EQ(r.data_json.at("files").as_array().size(), 5000u);

  const fs::path big = temp_path() / "big";
  // Each file is 3 MiB (3 << 20 = 3145728 bytes). One fits the byte budget and both together, 6
  // MiB, do not. Which one is read first depends on the directory, so the checks count entries and
  // name no file.
  nuvra::testing::write_file(big / "one", std::string(3 << 20, 'a'));
  nuvra::testing::write_file(big / "two", std::string(3 << 20, 'b'));
  const auto& b = record_of(resolve(R"({"type":"project_state","path":")" + big.string() + "\"}"));
  EXPECT_EQ(b.data_json.at("files").as_array().size(), 1u);
  EXPECT_EQ(b.data_json.at("skipped").as_array().size(), 1u);
  EXPECT_EQ(b.data_json.at("scan").at("budget").at("truncated"), true);
  for (const auto& s : b.data_json.at("skipped").as_array())
    EXPECT_EQ(s.at("reason"), "budget_exceeded");
}

TEST(LiveArtifactRedaction, PathsSecretsAndTheListInWalkOrder) {
  // The members cover both reasons to redact: the key (apiToken, filePath) and the value (a
  // Windows or a home folder path). "/variable" and "D:\\x" look like paths but must stay, as they
  // lie under no user folder.
  bj::value v = bj::object{{"apiToken", "t"},
                           {"note", "C:\\Users\\me\\file"},
                           {"items", bj::array{bj::object{{"filePath", "/Users/x/y"}}}},
                           {"count", 3},
                           {"home", "/home/me/notes.txt"},
                           {"other", "/variable"},
                           {"drive", "D:\\x"}};
  std::vector<std::string> redacted;
  // The second argument is the name of the root and starts each path in the list of redacted
  // places.
  redact_live_artifact_export_value(v, "data", redacted);
  EXPECT_EQ(json::write(v),
            R"({"apiToken":"[redacted]","count":3,"drive":"D:\\x","home":"[redacted-path]",)"
            R"("items":[{"filePath":"[redacted]"}],"note":"[redacted-path]","other":"/variable"})");
  // The walk goes by key name, not by insertion order, and array positions appear in brackets.
  // Values left alone are not listed.
  EXPECT_EQ(redacted, (std::vector<std::string>{"data.apiToken", "data.home",
                                                "data.items[0].filePath", "data.note"}));
}

// Routes and reads of a connection, as the connection subsystems will answer them.
class FakeConnections final : public ConnectionSourceServices {
 public:
  Result<ResolvedConnectionRoute> execute_connection_action_request(
      const ConnectionRouteRequest& request) const override {
    // Recorded before the refusal, so the list shows each capability that reached the route step,
    // denied ones included.
    routes.push_back(request.capability_id);
    if (request.capability_id == "deny.read") return fail("no grant");
    ResolvedConnectionRoute route;
    route.instance.id = "inst-1";
    // The resource is optional and needs a value before its members can be set.
    route.resource = connectors::records::ResourceHandle{};
    route.resource->id = "abc";
    route.resource->source_ref = "folders/abc";
    return route;
  }
  Result<ConnectionActionRunResult> run_connection_action_with_board_context(
      const ExecuteConnectionCapabilityInput& request, const bj::value& input,
      const ConnectionActionContext& context) const override {
    EXPECT_EQ(context.caller, connectors::service::ConnectionActionCaller::kLiveArtifact);
    EXPECT_EQ(context.attempt, 0u);
    EXPECT_TRUE(input.is_object());
    // This capability passes the route and fails at the read, which keeps the two failures apart.
    if (request.capability_id == "fail.read") return fail("quota exceeded");
    ConnectionActionRunResult run;
    run.capability_id = request.capability_id;
    run.route_id = "route-1";
    run.connector_id = "drive";
    run.connection_instance_id = "inst-1";
    run.grant_id = "grant-1";
    run.scope_kind = "project";
    run.scope_id = "p";
    run.scope_source = "explicit";
    run.resource_id = "docs/report.json";
    run.resource_label = "Report";
    run.label = "Drive";
    run.status = "ok";
    run.message = "read";
    // One byte above the 262144 allowed for a string, so the read succeeds and its output is then
    // refused.
    run.output = request.capability_id == "big.read" ? bj::value(std::string(262145, 'x'))
                                                     : bj::value(bj::object{{"rows", 2}});
    // The second key must not reach the stored provenance.
    run.details = bj::object{{"routeId", "route-1"}, {"secret", "s"}};
    return run;
  }
  // Mutable because the overridden methods are const.
  mutable std::vector<std::string> routes;
};

TEST_F(LiveArtifactSourcesTest, ConnectionRoutePass) {
  FakeConnections fake;
  // Declared after the fake, so it is destroyed first and no one can reach the fake once it is
  // gone.
  platform::ScopedOverride<ConnectionSourceServices> installed(fake);
  // Most connection entries change one thing of the first, which resolves, so each meets a
  // different check. Later checks use positions in this list; add new entries at the end.
  const std::string sources = R"([
    {"type":"connection_route","capabilityId":" drive.read ","refreshPermission":"read_auto"},
    {"type":"connection_route","capabilityId":"drive.read","refreshPermission":"Read_Auto"},
    {"type":"connection_route","capabilityId":"   ","refreshPermission":"read_auto"},
    {"type":"connection_route","capabilityId":"crm.write","refreshPermission":"read_auto"},
    {"type":"connection_route","capabilityId":"deny.read","refreshPermission":"read_auto"},
    {"type":"connection_route","capabilityId":"drive.read","refreshPermission":"read_auto","connectionInstanceId":"inst-2"},
    {"type":"connection_route","capabilityId":"drive.read","refreshPermission":"read_auto","resourceId":"xabc"},
    {"type":"connection_route","capabilityId":"drive.read","refreshPermission":"read_auto","resourceId":"abc","sourceId":"My Source!"},
    {"type":"connection_route","capabilityId":"fail.read","refreshPermission":"read_auto"},
    {"type":"connection_route","capabilityId":"big.read","refreshPermission":"read_auto"},
    {"type":"local_file","path":"/nonexistent"}
  ])";
  auto pass = refresh_live_artifact_connection_source({*json::parse(sources), std::nullopt});
  ASSERT_TRUE(pass) << pass.error().text();
  // Status, error code and source id are joined so that one comparison covers all sources and
  // their order.
  std::vector<std::string> got;
  for (const auto& r : pass->resolved_sources)
    got.push_back(r.status + " " + r.error_code.value_or("-") + " " + r.source_id);
  // "Read_Auto" fails because the permission is compared with exact case. The resource "xabc" only
  // ends in the id "abc" of the route and is a mismatch. "My Source!" loses its space and mark,
  // and the first source takes its id from the last part of "docs/report.json". Failures do not
  // stop the sources after them.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "resolved - report.json", "blocked refresh_permission_denied source",
                "failed capability_missing source", "blocked write_capability_blocked source",
                "blocked permission_denied source", "blocked connection_instance_mismatch source",
                "blocked resource_mismatch source", "resolved - MySource",
                "failed source_execution_failed source", "failed source_data_invalid source",
                "failed source_file_missing nonexistent"}));
  // Eleven sources less the two that resolved; a blocked source counts as an error here.
  EXPECT_EQ(pass->errors.size(), 9u);
  // Refused permission, blank capability and write capability are settled before the services are
  // asked, so those three are absent. The padded " drive.read " arrives trimmed.
  EXPECT_EQ(fake.routes,
            (std::vector<std::string>{"drive.read", "deny.read", "drive.read", "drive.read",
                                      "drive.read", "fail.read", "big.read"}));
  EXPECT_EQ(pass->resolved_sources.at(0).label, "Report");
  EXPECT_EQ(pass->resolved_sources.at(4).error_message,
            "connection route could not be resolved: no grant");
  EXPECT_EQ(pass->resolved_sources.at(8).error_message,
            "connection read execution failed: quota exceeded");
  const bj::value& prov = pass->resolved_sources.at(0).provenance_json;
  EXPECT_EQ(json::write(prov.at("details")), R"({"routeId":"route-1"})");
  EXPECT_TRUE(prov.at("auditId").is_string());
  // Only the two resolved sources add data; the others leave no empty entries behind.
  EXPECT_EQ(json::write(pass->data_json),
            R"({"sources":{"MySource":{"rows":2},"report.json":{"rows":2}}})");
  // Each source has a reference, whether it resolved or not.
  EXPECT_EQ(pass->provenance_json.at("sourceRefs").as_array().size(), 11u);

  // Two reads and eight blocked or failed connection sources, each one audit event; none for
  // the local file.
  auto events = operations::read_operations_audit_log();
  // The two levels are counted apart: info for a completed read, warning for a refusal or failure.
  int reads = 0, blocked = 0;
  for (const auto& e : events) {
    if (e.level == operations::OperationsAuditLevel::kInfo) ++reads;
    if (e.level == operations::OperationsAuditLevel::kWarning) ++blocked;
  }
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(blocked, 8);
}

// No override is installed here. The source passes the permission and capability checks and is
// stopped at its route, so it is blocked and the pass as a whole still succeeds.
TEST_F(LiveArtifactSourcesTest, WithoutConnectionServicesAConnectionSourceIsBlockedAtItsRoute) {
  auto pass = refresh_live_artifact_connection_source(
      {*json::parse(
           R"([{"type":"connection_route","capabilityId":"drive.read","refreshPermission":"read_auto"}])"),
       std::nullopt});
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->resolved_sources.at(0).status, "blocked");
  EXPECT_EQ(pass->resolved_sources.at(0).error_message,
            "connection route could not be resolved: connection routes are not available: this "
            "build has no connection store");
  auto empty = refresh_live_artifact_connection_source({bj::array(), std::nullopt});
  ASSERT_TRUE(empty);
  // With no sources the data stays an empty object without a "sources" member.
  EXPECT_EQ(json::write(empty->data_json), "{}");
  EXPECT_TRUE(empty->provenance_json.at("sources").as_array().empty());
  // The context is checked even though there is no source to use it. A forbidden key fails the
  // whole call and not just one source.
  EXPECT_EQ(
      refresh_live_artifact_connection_source({bj::array(), bj::value(bj::object{{"token", 1}})})
          .error()
          .text(),
      "sourceContextJson contains forbidden data key 'token'");
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
