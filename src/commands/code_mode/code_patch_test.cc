/*
 * Exercises the patch code against real files in a temporary workspace that holds two text files
 * and a link leading out of it. Most tests build an approved request, run apply_code_patch and
 * then check both the reported codes and what is left on disk, since a refusal must leave files
 * untouched. Path normalising and the current-file check are also called directly. The last test
 * goes through the registered command and compares its JSON, including how input that does not fit
 * the request type fails.
 */
#include "commands/code_mode/code_patch.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/commands/command_harness.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"

namespace nuvra::commands::code_mode {
namespace {
namespace fs = std::filesystem;

// Binary, so that comparisons see the exact bytes on every platform.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void put(const fs::path& p, std::string_view text) {
  // An ofstream does not create missing folders, so the parent comes first.
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the next read.
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test a fresh workspace with a sibling folder outside it, so that an escaping write
// would have somewhere real to land and be noticed.
class CodePatchTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The folder ws does not exist yet, so canonical is applied to its parent; root_ then has no
    // links in it.
    root_ = fs::canonical(temp_path()) / "ws";
    fs::create_directories(root_);
    put(root_ / "a.txt", "alpha\n");
    put(root_ / "src/b.txt", "beta\n");
    fs::create_directories(temp_path() / "outside");
    put(temp_path() / "outside/secret.txt", "secret\n");
    // A link inside the root whose name looks harmless: the text escape/new.txt passes normalising
    // and only the link resolution can refuse it.
    fs::create_symlink(temp_path() / "outside", root_ / "escape");
  }
  // Always approved, so tests built on it get past the approval gate and reach the path and
  // content checks.
  CodePatchApplyRequest request(std::vector<CodePatchFileOperation> files) {
    return CodePatchApplyRequest{.patch_id = "p1",
                                 .project_id = "proj",
                                 .workspace_root = root_.string(),
                                 .approval = CodePatchApprovalApproved{"ap-1"},
                                 .files = std::move(files)};
  }
  fs::path root_;
};

// Covers climbing with "..", absolute and drive forms, the outward link, and text that names
// nothing.
TEST_F(CodePatchTest, HostilePathsAreRefusedBeforeAnyFileIsTouched) {
  struct Case {
    std::string path;
    std::string code;
  };
  // Both slash styles appear because both separate parts. "src\..\x.txt" would end up inside the
  // root, yet is refused since any ".." is.
  const std::vector<Case> cases = {
      {"../x.txt", "path_outside_workspace"},
      {"src/../../x.txt", "path_outside_workspace"},
      {"src\\..\\x.txt", "path_outside_workspace"},
      {"/etc/passwd", "path_outside_workspace"},
      {"\\x.txt", "path_outside_workspace"},
      {"C:/x.txt", "path_outside_workspace"},
      {"c:x.txt", "path_outside_workspace"},
      {"escape/new.txt", "path_outside_workspace"},
      {"escape/deeper/new.txt", "path_outside_workspace"},
      {"", "invalid_path"},
      {"   ", "invalid_path"},
      {".", "invalid_path"},
      {"./", "invalid_path"},
  };
  for (const Case& c : cases) {
    auto result = apply_code_patch(request(
        {{.path = c.path, .change_type = CodePatchChangeType::kAdded, .new_content = "x"}}));
    // A refusal is a successful call with a blocked result; an error here would mean that
    // something had been tried on disk and failed.
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, "blocked") << c.path;
    ASSERT_EQ(result->validation.files.size(), 1u) << c.path;
    EXPECT_EQ(result->validation.files[0].reason_code, c.code) << c.path;
    // With a single operation, its code is also the code of the whole patch.
    EXPECT_EQ(result->validation.reason_code, c.code) << c.path;
    // The same sentence is expected for the invalid_path cases; only the code differs.
    EXPECT_EQ(result->validation.files[0].summary, "Patch path is outside the bound workspace.");
  }
  // These are the places where "escape/new.txt" and "../x.txt" would have landed.
  EXPECT_FALSE(fs::exists(temp_path() / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(temp_path() / "x.txt"));
  // A hostile old path of a rename is named as such.
  auto renamed = apply_code_patch(request({{.path = "ok.txt",
                                            .previous_path = "escape/secret.txt",
                                            .change_type = CodePatchChangeType::kRenamed,
                                            .expected_content = "secret\n",
                                            .new_content = "moved"}}));
  // The old file exists and its content matches the expectation, so confinement is the only thing
  // left to refuse this rename.
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->validation.files[0].reason_code, "path_outside_workspace");
  EXPECT_EQ(renamed->validation.files[0].summary,
            "Previous patch path is outside the bound workspace.");
  EXPECT_EQ(slurp(temp_path() / "outside/secret.txt"), "secret\n");
}

// Needs no fixture, because normalising looks only at the text.
TEST(CodePatchPathTest, AcceptedPathsNormaliseToTheirNamedParts) {
  // The last two cases show that only the exact parts "." and ".." are special: a trailing dot or
  // three dots are ordinary names.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  src/a.txt \t", "src/a.txt"},
      {"src/./a.txt", "src/a.txt"},
      {"./src//a.txt", "src/a.txt"},
      {"src\\deep\\a.txt", "src/deep/a.txt"},
      {"a.txt.", "a.txt."},
      {"...", "..."},
  };
  for (const auto& [text, display] : cases) {
    auto normalized = normalize_patch_path(text);
    ASSERT_TRUE(std::holds_alternative<fs::path>(normalized)) << text;
    EXPECT_EQ(patch_display_path(std::get<fs::path>(normalized)), display) << text;
  }
}

TEST_F(CodePatchTest, TheCurrentFileMustBeARegularFileHoldingTheExpectedText) {
  fs::create_symlink(root_ / "a.txt", root_ / "link.txt");
  // Differs from a.txt only in its line ending, to show that the comparison does not fold "\r\n"
  // into "\n".
  put(root_ / "crlf.txt", "alpha\r\n");
  using CT = CodePatchChangeType;
  struct Case {
    std::string path;
    std::optional<std::string> expected;
    std::optional<std::string> code;  // none: the file is current
  };
  // Missing expected content is reported here as changed content, since calling the check directly
  // skips the presence test that apply_code_patch makes first. The folder src is given empty
  // expected content but fails on its type before any read.
  const std::vector<Case> cases = {
      {"a.txt", "alpha\n", std::nullopt},
      {"a.txt", std::nullopt, "expected_content_changed"},
      {"a.txt", "alpha", "expected_content_changed"},
      {"crlf.txt", "alpha\n", "expected_content_changed"},
      // The link names a file with exactly that text, but a link is not a file.
      {"link.txt", "alpha\n", "not_a_file"},
      {"src", "", "not_a_file"},
      {"gone.txt", "", "file_missing"},
  };
  for (const Case& c : cases) {
    const CodePatchFileOperation op{.path = c.path, .change_type = CT::kModified,
                                    .expected_content = c.expected};
    const auto issue = require_current_file(op, c.path, root_ / c.path);
    // Wrapping an optional in std::optional this way copies it and does not nest it, so both sides
    // are an optional string and an empty one means the file was accepted.
    EXPECT_EQ(issue ? std::optional(issue->reason_code) : std::nullopt, c.code) << c.path;
  }
  // Through the whole patch the link is refused and what it points at stays as it was.
  auto result = apply_code_patch(request({{.path = "link.txt", .change_type = CT::kModified,
                                           .expected_content = "alpha\n", .new_content = "x"}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->validation.files.at(0).reason_code, "not_a_file");
  EXPECT_EQ(result->validation.files.at(0).summary, "Patch target is not a file.");
  EXPECT_EQ(slurp(root_ / "a.txt"), "alpha\n");
}

TEST_F(CodePatchTest, ContentAndPresenceChecksNameTheirCause) {
  // The explicit length keeps the zero byte, at which a plain literal would be cut off. The byte
  // 0xff cannot occur in UTF-8.
  put(root_ / "bin.dat", std::string("\xff\xfe\x00", 3));
  fs::create_directories(root_ / "folder");
  using CT = CodePatchChangeType;
  struct Case {
    CodePatchFileOperation op;
    std::string code;
  };
  // Where two things are wrong, the expected code shows which check comes first: bin.dat does not
  // match its empty expected content either, but read_failed wins. The rename to c.txt carries
  // both contents so that it gets as far as the missing previous path.
  const std::vector<Case> cases = {
      {{.path = "a.txt", .change_type = CT::kAdded, .new_content = "x"}, "file_exists"},
      {{.path = "n.txt", .change_type = CT::kAdded}, "missing_new_content"},
      {{.path = "a.txt", .change_type = CT::kModified, .new_content = "x"},
       "missing_expected_content"},
      {{.path = "a.txt", .change_type = CT::kModified, .expected_content = "alpha\n"},
       "missing_new_content"},
      {{.path = "a.txt", .change_type = CT::kModified, .expected_content = "alphA\n",
        .new_content = "x"},
       "expected_content_changed"},
      {{.path = "none.txt", .change_type = CT::kModified, .expected_content = "",
        .new_content = "x"},
       "file_missing"},
      {{.path = "folder", .change_type = CT::kDeleted, .expected_content = ""}, "not_a_file"},
      {{.path = "bin.dat", .change_type = CT::kDeleted, .expected_content = ""}, "read_failed"},
      {{.path = "c.txt", .change_type = CT::kRenamed, .expected_content = "alpha\n",
        .new_content = "x"},
       "missing_previous_path"},
      {{.path = "src/b.txt", .previous_path = "a.txt", .change_type = CT::kRenamed,
        .expected_content = "alpha\n", .new_content = "x"},
       "file_exists"},
  };
  for (const Case& c : cases) {
    auto result = apply_code_patch(request({c.op}));
    ASSERT_TRUE(result) << c.code;
    EXPECT_EQ(result->status, "blocked") << c.code;
    EXPECT_EQ(result->validation.files.at(0).reason_code, c.code) << c.op.path;
    EXPECT_TRUE(result->changed_files.empty());
    // No diff reference may accompany a patch that wrote nothing.
    EXPECT_FALSE(result->reviewable_diff_ref);
  }
  // Checked after the whole table, so a write by any one case to a.txt would show up here.
  EXPECT_EQ(slurp(root_ / "a.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(root_ / "n.txt"));
}

// The good operation comes first on purpose: code that wrote while checking would already have
// created its file when the stale one was found.
TEST_F(CodePatchTest, OneFailingOperationKeepsEveryOtherFromBeingWritten) {
  auto result = apply_code_patch(request(
      {{.path = "new/deep/file.txt", .change_type = CodePatchChangeType::kAdded,
        .new_content = "fresh"},
       {.path = "a.txt", .change_type = CodePatchChangeType::kModified,
        .expected_content = "stale\n", .new_content = "x"}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "blocked");
  ASSERT_EQ(result->validation.files.size(), 2u);
  // The passing operation keeps its own valid verdict, although the patch as a whole is blocked.
  EXPECT_EQ(result->validation.files[0].status, "valid");
  EXPECT_EQ(result->validation.files[1].status, "blocked");
  EXPECT_EQ(result->validation.reason_code, "expected_content_changed");
  // Looks for the top folder and not the file, as the parent directories must not be created
  // either.
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_EQ(slurp(root_ / "a.txt"), "alpha\n");
}

// Mixes an add, a modify and a rename in one patch, then deletes in a second one.
TEST_F(CodePatchTest, AnApprovedPatchWritesEveryOperationInOrder) {
  auto result = apply_code_patch(request(
      {{.path = "./new//deep\\file.txt", .change_type = CodePatchChangeType::kAdded,
        .new_content = "fresh"},
       {.path = "a.txt", .change_type = CodePatchChangeType::kModified,
        .expected_content = "alpha\n", .new_content = "ALPHA\n"},
       {.path = "moved/b.txt", .previous_path = "src/b.txt",
        .change_type = CodePatchChangeType::kRenamed, .expected_content = "beta\n",
        .new_content = "beta2\n"}}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status, "applied");
  // The names are the normalised ones: "./new//deep\file.txt" comes back as new/deep/file.txt.
  EXPECT_EQ(result->changed_files,
            (std::vector<std::string>{"new/deep/file.txt", "a.txt", "moved/b.txt"}));
  EXPECT_EQ(slurp(root_ / "new/deep/file.txt"), "fresh");
  EXPECT_EQ(slurp(root_ / "a.txt"), "ALPHA\n");
  EXPECT_EQ(slurp(root_ / "moved/b.txt"), "beta2\n");
  EXPECT_FALSE(fs::exists(root_ / "src/b.txt"));
  ASSERT_TRUE(result->reviewable_diff_ref);
  EXPECT_EQ(result->reviewable_diff_ref->id, "diff:p1");
  // Counts the operations, not lines of text.
  EXPECT_EQ(result->reviewable_diff_ref->line_count, 3u);
  EXPECT_NE(result->reviewable_diff_ref->preview.find("3 validated files"), std::string::npos);
  // The reference as the page reads it: every key in its order, nothing raw or secret.
  const std::string ref = to_json_text(*result->reviewable_diff_ref);
  // Doubled braces are literal braces to fmt. The byte length and preview are filled in from the
  // result itself, so this pins the keys, their order and the fixed values, not those two.
  EXPECT_EQ(ref, fmt::format(R"({{"id":"diff:p1","kind":"reviewable_diff","byteLength":{},)"
                             R"("lineCount":3,"preview":"{}","storage":"timeline_attachment",)"
                             R"("redaction":{{"rawIncluded":false,"secretsIncluded":false}}}})",
                             result->reviewable_diff_ref->byte_length,
                             result->reviewable_diff_ref->preview));
  // No temporary file is left beside a written one.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    // The iterator does not enter linked folders by default, so the walk stays out of the folder
    // behind escape.
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }

  // Runs against what the first patch left, hence the upper-case expected content.
  auto deleted = apply_code_patch(request({{.path = "a.txt",
                                            .change_type = CodePatchChangeType::kDeleted,
                                            .expected_content = "ALPHA\n"}}));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, "applied");
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
}

// The command's JSON: approval missing wins over an unusable root; the whole-patch refusals.
TEST_F(CodePatchTest, CommandAnswersEveryOutcomeAsJson) {
  nuvra::testing::CommandHarness h;
  // The root does not exist and the file list is empty, yet approval_required is the answer. The
  // numeric approvalId shows that the missing form does not read that field.
  auto missing = h.call("code_mode_apply_patch",
                        R"({"input":{"patchId":"p","projectId":"q","workspaceRoot":"/nonexistent",)"
                        R"("approval":{"status":"missing","approvalId":7},"files":[]}})");
  ASSERT_TRUE(missing.ok) << missing.json;
  // Compared as a whole string to fix the key order, and to show that an absent diff reference is
  // written as null and not left out.
  EXPECT_EQ(missing.json,
            R"({"status":"blocked","patchId":"p","projectId":"q","changedFiles":[],)"
            R"("validation":{"status":"needsApproval","permissionClass":"writeProject",)"
            R"("approvalRequired":true,"reasonCode":"approval_required","summary":)"
            R"("Patch writes require Nuvra approval before execution.","files":[],)"
            R"("rawFileContentsIncluded":false},"reviewableDiffRef":null,)"
            R"("rawFileContentsIncluded":false})");
  struct Case {
    std::string root;
    std::string files;
    std::string code;
  };
  // The file list is empty in each case, so the first two also show that the root is checked
  // before the number of files.
  const std::vector<Case> cases = {
      {"/nonexistent/root", "[]", "workspace_root_missing"},
      {(root_ / "a.txt").string(), "[]", "workspace_root_not_directory"},
      {root_.string(), "[]", "no_files"},
  };
  for (const Case& c : cases) {
    // Here input is an array, not an object, with its values in the order of the request's fields.
    auto r = h.call("code_mode_apply_patch",
                    R"({"input":["p","q",")" + c.root + R"(",{"status":"approved","approvalId":"a"},)" +
                        c.files + "]}");
    ASSERT_TRUE(r.ok) << r.json;
    const boost::json::value v = *json::parse(r.json);
    EXPECT_EQ(v.at("validation").at("reasonCode"), c.code.c_str());
    EXPECT_EQ(v.at("validation").at("files").as_array().size(), 0u);
  }
  // Fails while the input is being read, so the call itself is not ok and no blocked result comes
  // back.
  auto approved_without_id = h.call(
      "code_mode_apply_patch",
      R"({"input":{"patchId":"p","projectId":"q","workspaceRoot":"/r","approval":{"status":"approved"},"files":[]}})");
  EXPECT_FALSE(approved_without_id.ok);
  // A status other than the two known ones is likewise an input error and is not treated as
  // missing approval.
  auto other_status = h.call(
      "code_mode_apply_patch",
      R"({"input":{"patchId":"p","projectId":"q","workspaceRoot":"/r","approval":{"status":"yes"},"files":[]}})");
  EXPECT_FALSE(other_status.ok);
}

}  // namespace
}  // namespace nuvra::commands::code_mode
