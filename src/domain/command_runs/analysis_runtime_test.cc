// Analysis runs over a real chat store, approval records and Debian's python3 standing in for
// the pinned runtime: refusals as results, the run folder and its copies, outputs with their
// previews and manifest, and reading produced files back.
#include "domain/command_runs/analysis_runtime.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/session_projection.h"
#include "domain/company/approval_records.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::command_runs {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Needs only a temporary folder. The functions tested through it take their folders as arguments,
// so no chat, approval or runtime is set up.
class OutputFingerprintTest : public nuvra::testing::TestEnvironment {};

TEST_F(OutputFingerprintTest, RelativeSlashPathAndLowerHexDigest) {
  const fs::path base = temp_path() / "out";
  write_file(base / "tables" / "2024" / "sales.csv", "a,b\n1,2\n");
  write_file(base / "empty.txt", "");
  write_file(temp_path() / "outside.txt", "x");
  // "out-sibling" begins with the same letters as the base folder "out", so comparing path text
  // without regard to folder boundaries would wrongly accept this file.
  write_file(temp_path() / "out-sibling" / "a.txt", "x");
  // An empty file still has a fingerprint, the well-known SHA-256 of zero bytes, which is written
  // out here. A file that is gone or lies outside the base gives nothing.
  const struct {
    fs::path file;
    std::optional<std::pair<std::string, std::string>> print;
  } cases[] = {
      {base / "tables" / "2024" / "sales.csv",
       std::pair<std::string, std::string>{"tables/2024/sales.csv", sha256_hex_of_bytes("a,b\n1,2\n")}},
      {base / "empty.txt",
       std::pair<std::string, std::string>{
           "empty.txt", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
      {base / "gone.txt", std::nullopt},
      {temp_path() / "outside.txt", std::nullopt},
      {temp_path() / "out-sibling" / "a.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprint_output_file(base, c.file), c.print) << c.file;
  }
  const auto print = fingerprint_output_file(base, base / "tables" / "2024" / "sales.csv");
  ASSERT_TRUE(print);
  // A SHA-256 digest is 32 bytes, so two hex digits per byte make 64 characters.
  EXPECT_EQ(print->second.size(), 64u);
  EXPECT_EQ(print->second.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The snapshot's keys take the same form as the fingerprint's paths, relative to the folder and
  // joined with "/". The two files written outside the base must not appear.
  const auto digests = snapshot_output_digests(base);
  EXPECT_EQ(digests, (std::map<std::string, std::string>{
                         {"empty.txt", cases[1].print->second},
                         {"tables/2024/sales.csv", cases[0].print->second}}));
}

TEST_F(OutputFingerprintTest, RunFileEntriesKeepTheirKeyOrderAndReadBack) {
  const fs::path base = temp_path() / "out";
  write_file(base / "notes.txt", "hello");
  // The hex escape ends at "P", which is no hex digit, so the file holds four bytes, matching
  // "bytes":4 below.
  write_file(base / "dot.png", "\x89PNG");
  const std::string hello = sha256_hex_of_bytes("hello");
  const std::string png = sha256_hex_of_bytes("\x89PNG");
  // notes.txt is as it was before the run; dot.png is new.
  const bj::array entries = collect_analysis_outputs(base, {{"notes.txt", hello}});
  // The entries come back as dot.png, then notes.txt, although notes.txt was written first. The
  // cases below rely on that order through their indexes.
  ASSERT_EQ(entries.size(), 2u);
  const std::string abs = (base / "dot.png").string();
  // The texts fix the key order and show a kind without a preview writing null instead of leaving
  // the key out. Paths are pasted in unescaped, so the temporary folder's name must need no JSON
  // escaping.
  const struct {
    std::size_t index;
    std::string text;
  } cases[] = {
      {0, R"({"path":"dot.png","absolutePath":")" + abs + R"(","bytes":4,"sha256":")" + png +
              R"(","kind":"image","changed":true,"preview":null})"},
      {1, R"({"path":"notes.txt","absolutePath":")" + (base / "notes.txt").string() +
              R"(","bytes":5,"sha256":")" + hello +
              R"(","kind":"text","changed":false,"preview":{"text":"hello","truncated":false}})"},
  };
  // Each entry goes from JSON value to record to text, and the expected text is parsed back as
  // well. The final comparison covers every field, since the record's equality is defaulted.
  for (const auto& c : cases) {
    auto entry = from_json_value<AnalysisRunFile>(entries.at(c.index));
    ASSERT_TRUE(entry) << entry.error().text();
    EXPECT_EQ(to_json_text(*entry), c.text) << c.index;
    auto read = from_json_text<AnalysisRunFile>(c.text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, *entry);
  }
  // Fields that are neither optional nor defaulted must be present, and the error has to name an
  // absent one, here "bytes".
  auto missing = from_json_text<AnalysisRunFile>(R"({"path":"a","absolutePath":"/a"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("bytes"), std::string::npos) << missing.error().text();
}

// Starts each test with chat-1, its run-1 and an acceptable runtime, but without approval. A test
// that wants its code to run calls approve() first and then builds its input.
class AnalysisRunTest : public chat_store::ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread("chat-1", project_id_);
    ASSERT_TRUE(start("run-1", "chat-1"));
    runtime_ = temp_path() / "analysis-runtime";
    make_runtime(runtime_, analysis_package_lock_sha256());
    env_.set("NUVRA_ANALYSIS_RUNTIME_DIR", runtime_.string());
  }
  // Writes the description of a runtime into the folder. Calling it again for the same folder
  // replaces that description, which is how a good runtime is turned into a refused one. Its
  // site-packages folder stays empty, so the scripts here import only the standard library.
  void make_runtime(const fs::path& dir, const std::string& lock, std::string source = "path") {
    fs::create_directories(dir / "site-packages");
    write_file(dir / "nuvra-analysis-runtime.json",
               json::write(bj::object{{"schemaVersion", 1},
                                      {"lockSha256", lock},
                                      {"python", bj::object{{"source", source},
                                                            {"version", ""},
                                                            {"path", "/usr/bin/python3"}}}}));
  }
  // Each call gets a fresh request ID: "call-1", "call-2" and so on. The approval ID is copied at
  // this moment, so an input built before approve() does not pick up the later record.
  AnalysisRunInput input(std::string code) {
    AnalysisRunInput in;
    in.session_id = "chat-1";
    in.run_id = "run-1";
    in.request_id = "call-" + std::to_string(++calls_);
    in.code = std::move(code);
    in.approval_record_id = approval_;
    return in;
  }
  // An approved record for the run's request, as a person would grant it.
  void approve(std::string trigger = "manual_review") {
    // Company and payload come from the request built for this very run, so the record matches
    // what was asked for instead of repeating its format here.
    auto request = build_analysis_approval_request({"chat-1", "run-1"});
    ASSERT_TRUE(request) << request.error().text();
    auto tenant = company::resolve_local_tenant_context();
    company::NewApprovalRecord r;
    r.tenant_id = tenant->tenant_id;
    r.company_id = std::string(request->at("companyId").as_string());
    r.project_id = project_id_;
    r.scope_kind = "company";
    r.scope_id = *r.company_id;
    r.trigger_kind = std::move(trigger);
    r.status = "approved";
    r.requested_by = tenant->owner_user_id;
    r.approved_by = tenant->owner_user_id;
    r.payload = request->at("payloadJson");
    r.requested_at = format_rfc3339(nuvra::now());
    // Decided one second ago and expiring in ten minutes, the record is in force for the length of
    // a test.
    r.decided_at = format_rfc3339(nuvra::now() - 1s);
    r.expires_at = format_rfc3339(nuvra::now() + 600s);
    auto record = company::create_approval_record(c_, r);
    ASSERT_TRUE(record) << record.error().text();
    approval_ = record->id;
  }
  // A refusal comes back as a result with its status and code, so an error here means the run
  // could not be handled at all and fails the test.
  bj::object run(AnalysisRunInput in) {
    auto r = run_analysis(in, nullptr);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : bj::object{};
  }
  fs::path run_dir() {
    auto location = resolve_chat_analysis_location("chat-1", "run-1");
    EXPECT_TRUE(location) << location.error().text();
    return location->run_dir;
  }

  nuvra::testing::ScopedEnv env_;
  fs::path runtime_;
  // Empty until approve() succeeds; each later call replaces it, so the next input carries the
  // newest record.
  std::optional<std::string> approval_;
  int calls_ = 0;
};

TEST_F(AnalysisRunTest, RefusalsAreResultsAndNothingRuns) {
  // Only blanks and line ends count as no code. This refusal and the next come before the approval
  // check, as no record exists yet.
  EXPECT_EQ(run(input(" \r\n\r ")).at("errorCode"), "analysis_code_invalid");
  auto unbound = input("print(1)");
  unbound.run_id = "not-this-chat's";
  EXPECT_EQ(run(unbound).at("errorCode"), "analysis_run_unbound");
  const bj::object unapproved = run(input("print(1)"));
  EXPECT_EQ(unapproved.at("status"), "approval_required");
  EXPECT_EQ(unapproved.at("message"),
            "Approve running analysis code for this run, then supply the approval record ID.");
  EXPECT_EQ(unapproved.at("durationMs"), 0);
  // An approved record is not enough by itself: with this trigger kind the run still asks for
  // approval.
  approve("risk_policy");
  EXPECT_EQ(run(input("print(1)")).at("status"), "approval_required");
  approve();
  // Code of exactly the limit, once carriage returns are gone, is accepted.
  const std::string longest = "#" + std::string(262'142, 'x') + "\n";
  // The code is 1 + 262,142 + 1 = 262,144 characters. The added carriage return makes 262,145, so
  // this passes only if it is removed before the length is checked.
  EXPECT_EQ(run(input(longest + "\r")).at("status"), "completed");

  make_runtime(runtime_, std::string(64, '0'));
  const bj::object outdated = run(input("print(1)"));
  EXPECT_EQ(outdated.at("status"), "blocked");
  EXPECT_EQ(outdated.at("errorCode"), "analysis_runtime_outdated");
  // The lock is right again, so the refusal now comes from the Python source alone.
  make_runtime(runtime_, analysis_package_lock_sha256(), "elsewhere");
  EXPECT_EQ(run(input("print(1)")).at("message"),
            "The analysis runtime names an unknown Python source.");
  // With the variable empty the default places are used: a first one with the wrong lock and
  // a second good one.
  env_.set("NUVRA_ANALYSIS_RUNTIME_DIR", "");
  // No default place holds a runtime yet, so it is missing. One with the wrong lock turns that
  // into outdated, and a good one in the second place is then used although the first is still
  // wrong.
  EXPECT_EQ(run(input("print(1)")).at("errorCode"), "analysis_runtime_missing");
  make_runtime(storage::runtime_root() / "analysis_runtime", std::string(64, '1'));
  EXPECT_EQ(run(input("print(1)")).at("errorCode"), "analysis_runtime_outdated");
  make_runtime(storage_plane::components_runtime_dir() / "analysis", analysis_package_lock_sha256());
  EXPECT_EQ(run(input("print(1)")).at("status"), "completed");
}

TEST_F(AnalysisRunTest, ARunWritesOutputsAndReportsWhatItChanged) {
  approve();
  write_file(fs::path(workspace_) / "data.csv", "a,b\n1,2\n");
  // Placed before the run, so it is in the snapshot taken beforehand and is listed as unchanged.
  write_file(run_dir() / "out" / "kept.txt", "placed by the user");
  auto in = input(
      "import csv, json\n"
      "rows = list(csv.reader(open('input/data.csv')))\n"
      "open('out/result.csv', 'w').write('name,value\\n' + ''.join('x,%d\\n' % i for i in range(12)))\n"
      "json.dump({'rows': len(rows)}, open('out/summary.json', 'w'))\n"
      "print('done')\n");
  // Without a name of its own, the copy takes the source's file name and the script opens it as
  // input/data.csv.
  in.inputs = {{(fs::path(workspace_) / "data.csv").string(), std::nullopt}};
  const bj::object result = run(in);
  EXPECT_EQ(result.at("status"), "completed") << json::write(result);
  EXPECT_EQ(result.at("stdout"), "done\n");
  EXPECT_EQ(result.at("inputs"), (bj::array{"input/data.csv"}));
  // Keyed by path, so the checks below do not depend on the listing order.
  std::map<std::string, bj::object> outputs;
  for (const auto& e : result.at("outputs").as_array())
    outputs[std::string(e.at("path").as_string())] = e.as_object();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_FALSE(outputs["kept.txt"].at("changed").as_bool());
  EXPECT_TRUE(outputs["summary.json"].at("changed").as_bool());
  // The script counts the header and one data row, hence 2. The preview is the file's own text,
  // including the space Python puts after the colon.
  EXPECT_EQ(outputs["summary.json"].at("preview").at("text"), R"({"rows": 2})");
  const auto& table = outputs["result.csv"].at("preview");
  EXPECT_EQ(table.at("columns"), (bj::array{"name", "value"}));
  // The script writes twelve data rows. The preview stops at ten, while rowCount gives all twelve
  // and leaves out the header.
  EXPECT_EQ(table.at("rows").as_array().size(), 10u);
  EXPECT_EQ(table.at("rowCount"), 12);
  const auto manifest = read_outputs_manifest(run_dir());
  EXPECT_EQ(manifest.size(), 2u);  // the user's own file is not the run's
  EXPECT_FALSE(manifest.contains("kept.txt"));
  EXPECT_TRUE(fs::exists(run_dir() / "code"));

  // A script that rewrites its input still completes, with a note; one that exits with 2 fails.
  auto changer = input("import os\nos.chmod('input/data.csv', 0o644)\nopen('input/data.csv','w').write('x')\n");
  changer.inputs = in.inputs;
  const bj::object changed = run(changer);
  EXPECT_EQ(changed.at("status"), "completed");
  EXPECT_EQ(changed.at("message"),
            "The script changed its inputs (input/data.csv); write results to out/ only.");
  const bj::object failed = run(input("import sys\nsys.exit(2)\n"));
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_EQ(failed.at("errorCode"), "analysis_failed");
  EXPECT_EQ(failed.at("exitCode"), 2);
  EXPECT_EQ(failed.at("message"), "The script exited with code 2.");
  // The deleted output leaves the manifest at the next run.
  fs::remove(run_dir() / "out" / "summary.json");
  // Even a script that writes nothing brings the manifest up to date.
  run(input("pass\n"));
  EXPECT_FALSE(read_outputs_manifest(run_dir()).contains("summary.json"));
}

TEST_F(AnalysisRunTest, InputsComeOnlyFromTheProjectOrTheChatsAttachments) {
  approve();
  const fs::path outside = temp_path() / "outside.txt";
  write_file(outside, "secret");
  // The name starts with two dots but is no step to the parent folder, so a check on the leading
  // characters alone would refuse a valid project file.
  const fs::path in_project = fs::path(workspace_) / "..odd:name.txt";
  write_file(in_project, "fine");
  // Through this link the outside file has a path that reads as inside the project, so the refusal
  // depends on where the path really leads.
  fs::create_directory_symlink(temp_path(), fs::path(workspace_) / "link");
  const struct {
    std::string path;
    std::string code;
  } cases[] = {
      {"relative.txt", "analysis_input_invalid"},
      {outside.string(), "analysis_input_outside_project"},
      {(fs::path(workspace_) / "link" / "outside.txt").string(), "analysis_input_outside_project"},
  };
  for (const auto& c : cases) {
    auto in = input("pass");
    in.inputs = {{c.path, std::nullopt}};
    EXPECT_EQ(run(in).at("errorCode"), bj::value(c.code)) << c.path;
  }
  auto attached = input("pass");
  attached.inputs = {{outside.string(), std::nullopt}, {in_project.string(), std::nullopt},
                     {in_project.string(), std::string("...")}};
  // The same outside file refused above is accepted once it is listed as an attachment. In the
  // names, leading dots go and the colon becomes "_", giving odd_name.txt; "..." leaves nothing,
  // so the copy is called "input".
  attached.attachment_paths = {outside.string()};
  EXPECT_EQ(run(attached).at("inputs"),
            (bj::array{"input/outside.txt", "input/odd_name.txt", "input/input"}));
}

TEST_F(AnalysisRunTest, ProducedFilesAreReadBackWithTheirState) {
  approve();
  run(input("open('out/notes.md','w').write('# notes')\n"
            "open('out/dot.png','wb').write(b'\\x89PNG\\r\\n')\n"));
  // Edited after the run, so the file no longer matches the digest in the manifest: still produced
  // by the run, but not unchanged, and read back with its present text.
  write_file(run_dir() / "out" / "notes.md", "# edited by the user");
  // Leading "out/" parts are dropped, even when repeated, so "out/out/notes.md" and "dot.png" are
  // both found in the out folder.
  auto entries = read_analysis_sources({"chat-1", "run-1"},
                                       {"out/out/notes.md", "dot.png", "../input", "missing.txt"});
  ASSERT_TRUE(entries) << entries.error().text();
  const auto& notes = entries->at(0);
  EXPECT_EQ(notes.at("relativePath"), "notes.md");
  EXPECT_EQ(notes.at("produced"), true);
  EXPECT_EQ(notes.at("unchanged"), false);
  EXPECT_EQ(notes.at("text"), "# edited by the user");
  const auto& image = entries->at(1);
  EXPECT_EQ(image.at("unchanged"), true);
  EXPECT_EQ(image.at("dataUrl"), bj::value("data:image/png;base64," + base64_encode("\x89PNG\r\n")));
  // A path that leaves the folder and a file that does not exist each keep their place in the
  // answer with null fields, so entries still line up with the paths asked for.
  for (int i : {2, 3}) {
    EXPECT_TRUE(entries->at(i).at("relativePath").is_null()) << i;
    EXPECT_TRUE(entries->at(i).at("kind").is_null()) << i;
  }
  // An unknown run is an error even when no paths are asked for.
  EXPECT_FALSE(read_analysis_sources({"chat-1", "elsewhere"}, {}).has_value());
}

}  // namespace
}  // namespace nuvra::domain::command_runs
