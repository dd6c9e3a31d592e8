// The policy record's reading and writing, its file and the two commands through the real table.
#include "commands/assistant_policy/assistant_policy.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/manager_audit_log.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "testing/record_cases.h"
#include "utils/json_reader.h"

namespace nuvra::commands::assistant_policy {
namespace {

namespace fs = std::filesystem;

// Pins down what the reader accepts and the exact error texts, which reach callers of the
// commands.
TEST(AssistantControlPolicyRecordTest, ReadsBothFormsAndRefusesWhatIsNotAPolicy) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as `policy`
    AssistantControlPolicy policy;
    std::string text_error = {};  // the text form's, where it differs
  };
  // The booleans alternate, so two neighbouring fields swapped by the positional form would show.
  const AssistantControlPolicy plan{"plan", true, false, true, false};
  // Accepted are keys in another order, unknown keys, the array form and an empty mode. Refused
  // are a missing key, a value of another type (1 does not pass for true), and arrays of 4 or 6
  // values. For the array of 6 the text reader stops at column 31, where the sixth value begins.
  const std::vector<Case> cases = {
      {R"({"mode":"plan","allowTerminal":true,"allowFileRead":false,"allowFileWrite":true,"requireConfirmation":false})",
       "", plan},
      {R"({"requireConfirmation":false,"allowFileWrite":true,"extra":[1,{}],"allowFileRead":false,"allowTerminal":true,"mode":"plan"})",
       "", plan},
      {R"(["plan",true,false,true,false])", "", plan},
      {R"({"mode":"","allowTerminal":false,"allowFileRead":false,"allowFileWrite":false,"requireConfirmation":false})",
       "", AssistantControlPolicy{}},
      {R"({"mode":"plan","allowTerminal":true,"allowFileRead":false,"allowFileWrite":true})",
       "missing field `requireConfirmation`"},
      {R"({"mode":"plan","allowTerminal":"yes","allowFileRead":false,"allowFileWrite":true,"requireConfirmation":false})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"mode":null,"allowTerminal":true,"allowFileRead":false,"allowFileWrite":true,"requireConfirmation":false})",
       "invalid type: null, expected a string"},
      {R"({"mode":"plan","allowTerminal":1,"allowFileRead":false,"allowFileWrite":true,"requireConfirmation":false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["plan",true,false,true])",
       "invalid length 4, expected struct AssistantControlPolicy with 5 elements"},
      {R"(["plan",true,false,true,false,true])",
       "invalid length 6, expected fewer elements in array",
       {},
       "trailing characters at line 1 column 31"},
      {R"("execute")", "invalid type: string \"execute\", expected struct AssistantControlPolicy"},
  };
  for (const Case& c : cases) {
    testing::expect_record_case<AssistantControlPolicy>(c.text, c.error, c.text_error);
    // Only cases that read carry a policy to compare; in the others the field is a default value
    // without meaning.
    if (c.error.empty()) {
      EXPECT_EQ(from_json_text<AssistantControlPolicy>(c.text).value(), c.policy);
    }
  }
  // Checked on text alone, since a parsed JSON object holds a key only once. Column 18 is the
  // closing quote of the second "mode".
  EXPECT_EQ(
      from_json_text<AssistantControlPolicy>(
          R"({"mode":"a","mode":"b","allowTerminal":true,"allowFileRead":true,"allowFileWrite":true,"requireConfirmation":true})")
          .error()
          .text(),
      "duplicate field `mode` at line 1 column 18");
}

TEST(AssistantControlPolicyRecordTest, WritesEveryKeyInDeclarationOrder) {
  const AssistantControlPolicy policy{"execute", true, false, true, false};
  EXPECT_EQ(
      to_json_text(policy),
      R"({"mode":"execute","allowTerminal":true,"allowFileRead":false,"allowFileWrite":true,"requireConfirmation":false})");
  // The saved file has this form: two spaces of indent and no line break at the end.
  EXPECT_EQ(to_json_text(policy, json::Style::kPretty),
            "{\n  \"mode\": \"execute\",\n  \"allowTerminal\": true,\n  \"allowFileRead\": false,\n"
            "  \"allowFileWrite\": true,\n  \"requireConfirmation\": false\n}");
}

class AssistantPolicyCommandTest : public testing::CommandTest {
 protected:
  // Spells the file name out instead of asking assistant_policy_path(), so a changed name fails
  // these tests.
  fs::path file() const { return data_dir() / "assistant-policy.json"; }
};

TEST_F(AssistantPolicyCommandTest, NoFileGivesTheDefaultAndWritesNothing) {
  auto answer = call("get_assistant_control_policy");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(
      answer.json,
      R"({"mode":"execute","allowTerminal":true,"allowFileRead":true,"allowFileWrite":true,"requireConfirmation":true})");
  // Reading must not create the file, or the default would become a stored policy.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(storage::read_recent_manager_audit_lines(5).empty());
}

// The unknown key "note" is accepted and must show up neither in the file nor in the audit line.
TEST_F(AssistantPolicyCommandTest, SaveStoresIndentedAuditsSortedAndReadsBack) {
  auto saved = call(
      "save_assistant_control_policy",
      R"({"policy":{"mode":"","allowTerminal":false,"allowFileRead":true,"allowFileWrite":false,"requireConfirmation":true,"note":"dropped"}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  // The answer is JSON text, so the message comes with its quotes.
  EXPECT_EQ(saved.json, "\"助手权限策略已保存\"");
  EXPECT_EQ(testing::read_file(file()),
            "{\n  \"mode\": \"\",\n  \"allowTerminal\": false,\n  \"allowFileRead\": true,\n"
            "  \"allowFileWrite\": false,\n  \"requireConfirmation\": true\n}");
  auto read = call("get_assistant_control_policy");
  ASSERT_TRUE(read.ok) << read.json;
  EXPECT_EQ(
      read.json,
      R"({"mode":"","allowTerminal":false,"allowFileRead":true,"allowFileWrite":false,"requireConfirmation":true})");
  const auto lines = storage::read_recent_manager_audit_lines(5);
  ASSERT_EQ(lines.size(), 1u);
  // Only the end of the audit line is compared, and its keys are sorted, unlike those in the file.
  const std::string tail =
      "] [assistant.policy.save] "
      R"({"allowFileRead":true,"allowFileWrite":false,"allowTerminal":false,"mode":"","requireConfirmation":true})";
  // Without this check a shorter line would make the unsigned subtraction below wrap around, and
  // substr would throw.
  ASSERT_GE(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
  // Nothing but the policy is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    // Subfolders are passed over; a temporary file left by the save would be listed here.
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"assistant-policy.json"});
}

TEST_F(AssistantPolicyCommandTest, RefusalsAndBrokenFiles) {
  EXPECT_EQ(
      call(
          "save_assistant_control_policy",
          R"({"policy":{"mode":"execute","allowTerminal":"yes","allowFileRead":true,"allowFileWrite":true,"requireConfirmation":true}})")
          .error(),
      "invalid args `policy` for command `save_assistant_control_policy`: invalid type: "
      "string \"yes\", expected a boolean");
  // The argument was refused before the handler ran, so nothing was written.
  EXPECT_FALSE(fs::exists(file()));
  struct Case {
    std::string stored;
    std::string error;
  };
  // The missing key is noticed at the closing brace, column 82. The cut text ends inside a key
  // after 27 characters. The empty file fails at column 0 and does not count as missing.
  const std::vector<Case> cases = {
      {R"({"mode":"execute","allowTerminal":true,"allowFileRead":true,"allowFileWrite":true})",
       "解析助手策略失败: missing field `requireConfirmation` at line 1 column 82"},
      {R"({"mode":"execute","allowTer)",
       "解析助手策略失败: EOF while parsing a string at line 1 column 27"},
      {"", "解析助手策略失败: EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    testing::write_file(file(), c.stored);
    EXPECT_EQ(call("get_assistant_control_policy").error(), c.error) << c.stored;
  }
  fs::remove(file());
  // A folder in the file's place makes both the read and the replacing write fail.
  fs::create_directories(file());
  // The prefix is 26 bytes: eight Chinese characters of three bytes each, then a colon and a
  // space. The rest comes from the system and is not compared.
  EXPECT_EQ(call("get_assistant_control_policy").error().substr(0, 26), "读取助手策略失败: ");
  EXPECT_EQ(call("save_assistant_control_policy", R"({"policy":["execute",true,true,true,true]})")
                .error()
                .substr(0, 26),
            "保存助手策略失败: ");
  // Neither the refused argument nor the failed write left an audit line.
  EXPECT_TRUE(storage::read_recent_manager_audit_lines(5).empty());
}

TEST_F(AssistantPolicyCommandTest, AuditLogLinesNewestFirstAcrossTheRotatedFile) {
  // With no log yet the answer is an empty list and not an error.
  EXPECT_EQ(call("get_assistant_audit_logs").json, "[]");
  const fs::path log = storage::manager_audit_log_path();
  std::string rotated, current;
  // The rotated file holds "old" 0 to 299 and ends with a line of blanks; the current one holds
  // "new" 0 to 29, each with a carriage return and an empty line after it. Neither kind of blank
  // line may count towards the limit.
  for (int i = 0; i < 300; ++i) rotated += fmt::format("[t] [old] {}\n", i);
  rotated += "   \n";
  for (int i = 0; i < 30; ++i) current += fmt::format("[t] [new] {}\r\n\n", i);
  testing::write_file(storage::rotated_log_path(log), rotated);
  testing::write_file(log, current);

  struct Case {
    std::string args;
    std::size_t count;
  };
  // Covers a missing and a null limit, both 50, and limits below, inside, at and above the range 1
  // to 200.
  for (const Case& c : std::vector<Case>{{"{}", 50},
                                         {R"({"limit":0})", 1},
                                         {R"({"limit":7})", 7},
                                         {R"({"limit":200})", 200},
                                         {R"({"limit":1000})", 200},
                                         {R"({"limit":null})", 50}}) {
    auto answer = call("get_assistant_audit_logs", c.args);
    ASSERT_TRUE(answer.ok) << answer.json;
    auto lines = json::parse(answer.json);
    ASSERT_TRUE(lines);
    const auto& list = lines->as_array();
    ASSERT_EQ(list.size(), c.count) << c.args;
    // The current file first, newest first, without its carriage returns or blank lines; the
    // rest from the end of the rotated file.
    EXPECT_EQ(list[0], boost::json::value(boost::json::object{{"line", "[t] [new] 29"}}));
    // The 30 "new" lines fill places 0 to 29, so only an answer of 31 or more reaches the rotated
    // file. With 50 lines the last is "old" 299 - 19 = 280, with 200 it is 299 - 169 = 130.
    if (c.count >= 31) {
      EXPECT_EQ(list[29].at("line"), "[t] [new] 0");
      EXPECT_EQ(list[30].at("line"), "[t] [old] 299");
      EXPECT_EQ(list[c.count - 1].at("line").as_string(),
                fmt::format("[t] [old] {}", 299 - (c.count - 31)));
    }
  }
  // The first 61 characters are the command's own prefix, up to the colon and space; the reader's
  // message after it is left open.
  EXPECT_EQ(call("get_assistant_audit_logs", R"({"limit":-1})").error().substr(0, 61),
            "invalid args `limit` for command `get_assistant_audit_logs`: ");
}

}  // namespace
}  // namespace nuvra::commands::assistant_policy

namespace nuvra::commands::assistant_policy {
namespace {

class AssistantPolicyCrashTest : public testing::CommandTest {};

// A save killed at any moment leaves the old policy or the new one, never a cut file that
// would refuse every later read.
TEST_F(AssistantPolicyCrashTest, AKilledSaveLeavesAWholePolicy) {
  // The two policies differ in every field, so a mixture would equal neither, and the long mode
  // makes each file several thousand bytes.
  const AssistantControlPolicy a{std::string(4000, 'a'), true, false, true, false};
  const AssistantControlPolicy b{std::string(4000, 'b'), false, true, false, true};
  // Saved before the first kill, so a file exists from the start and a load cannot fall back to
  // the default, which is neither policy.
  ASSERT_TRUE(save_assistant_control_policy(a));
  // The child is killed after 20, 27, 34, 41 and 48 milliseconds, so the rounds can hit the save
  // at different points.
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Has no end of its own: the child must not return into the test body, and the kill is what
      // stops it.
      for (int i = 0;; ++i) (void)save_assistant_control_policy(i % 2 ? a : b);
    }
    // A failed fork returns -1, and kill with -1 would signal every process this one may signal,
    // so the test has to stop here.
    ASSERT_GT(child, 0);
    ::usleep(20000 + 7000 * round);
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure that it is gone before the file is read, and leaves no
    // zombie behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto loaded = load_assistant_control_policy();
    ASSERT_TRUE(loaded) << loaded.error().text();
    // Either policy will do, since the kill may come before or after the rename.
    EXPECT_TRUE(*loaded == a || *loaded == b);
  }
}

}  // namespace
}  // namespace nuvra::commands::assistant_policy
