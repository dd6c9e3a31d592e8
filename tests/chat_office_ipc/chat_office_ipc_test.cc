// The chat office commands of head-less nuvra_desktop driven through its outside test channel:
// Word, Excel and PowerPoint files by the built-in writers when no Node can be started and by
// runner scripts (success, failure), the calendar file, the PDF copy without LibreOffice,
// digests and read-back of delivered files, attachments at their limits and in read-only mode,
// and business link cards across a restart.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class ChatOfficeIpcTest : public nuvra::testing::DesktopChannelTest {
 protected:
  ChatOfficeIpcTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("HOME", (temp_path() / "home").string());
    env_.unset("NUVRA_LIBREOFFICE_PATH");
    env_.unset("NUVRA_SOFFICE_PATH");
    if (const char* path = std::getenv("PATH")) machine_path_ = path;
    // Neither Node nor LibreOffice can be started, and no runner script is named.
    fs::create_directories(temp_path() / "empty-bin");
    env_.set("PATH", (temp_path() / "empty-bin").string());
    env_.set("NUVRA_CHAT_PPTX_RUNNER", (temp_path() / "missing.mjs").string());
    env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", (temp_path() / "missing.mjs").string());
  }
  void stop_desktop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)nuvra::testing::wait_exit_code(pid_);
      pid_ = -1;
    }
  }
  bj::value document(std::string format, bj::value workbook = nullptr) {
    bj::object in{{"sessionKey", "agent:main:chat-1"},
                  {"title", "Quarterly report"},
                  {"format", std::move(format)},
                  {"sections", bj::array{bj::object{{"title", "Goals"},
                                                    {"bullets", bj::array{"grow", "keep"}}}}}};
    if (!workbook.is_null()) in["workbook"] = std::move(workbook);
    return bj::object{{"input", std::move(in)}};
  }
  // The program of that name on the machine's own PATH; empty when there is none.
  fs::path machine_program(std::string_view name) const {
    std::size_t start = 0;
    while (start <= machine_path_.size()) {
      std::size_t end = machine_path_.find(':', start);
      if (end == std::string::npos) end = machine_path_.size();
      const fs::path candidate = fs::path(machine_path_.substr(start, end - start)) / name;
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return {};
  }
  std::string machine_path_;
  static std::string text(const bj::value& v, std::string_view key) {
    return std::string(v.at(key).as_string());
  }
};

TEST_F(ChatOfficeIpcTest, BuiltInWritersCalendarPdfCopyDigestsAndReadBack) {
  start_desktop();
  bj::value docx = ok("create_chat_office_artifact", document(" Word "));
  bj::value xlsx = ok("create_chat_office_artifact", document("sheet"));
  for (const auto& [made, format] : {std::pair{docx, "docx"}, std::pair{xlsx, "xlsx"}}) {
    ASSERT_TRUE(made.is_object()) << format;
    EXPECT_EQ(made.at("sourceRunner"), "fallback=ooxml") << format;
    EXPECT_EQ(made.at("format"), format);
    EXPECT_EQ(made.at("fileName"), bj::value(std::string("Quarterly report.") + format));
    const std::string bytes = testing::read_file(text(made, "absolutePath"));
    EXPECT_TRUE(bytes.starts_with("PK")) << format;
    EXPECT_EQ(made.at("bytes"), bytes.size());
    EXPECT_NE(text(made, "absolutePath").find("/Artifacts/staging/chat-office/agent-main-chat-1/"),
              std::string::npos)
        << made;
  }
  // A described workbook without its runner is written in-process.
  bj::value book = ok("create_chat_office_artifact",
                      document("xlsx", bj::parse(R"j({"sheets":[{"name":"Sales","columns":["Q","N"],
                                     "rows":[["Q1",3]]}]})j")));
  ASSERT_TRUE(book.is_object());
  EXPECT_EQ(book.at("sourceRunner"), "nuvra:ooxml_workbook");
  EXPECT_TRUE(testing::read_file(text(book, "absolutePath")).starts_with("PK"));

  bj::value deck =
      ok("create_chat_office_deck",
         bj::object{{"input",
                     bj::object{{"title", "Launch"},
                                {"slides", bj::array{bj::object{{"title", "One"},
                                                                {"bullets", bj::array{"a"}}}}}}}});
  ASSERT_TRUE(deck.is_object());
  EXPECT_EQ(deck.at("sourceRunner"), "fallback=ooxml");
  EXPECT_EQ(deck.at("derivativeExports").at(0).at("status"), "blocked");

  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";
  bj::value calendar =
      ok("create_chat_calendar_artifact",
         bj::object{{"input", bj::object{{"title", "Sync"}, {"icsContent", ics}}}});
  ASSERT_TRUE(calendar.is_object());
  EXPECT_EQ(testing::read_file(text(calendar, "absolutePath")), ics);
  EXPECT_EQ(refused("create_chat_calendar_artifact",
                    bj::object{{"input", bj::object{{"title", "Sync"}, {"icsContent", "nope"}}}}),
            "Calendar source must be a complete VCALENDAR document.");

  bj::value pdf = ok("export_chat_office_pdf",
                     bj::object{{"input", bj::object{{"sourcePath", docx.at("absolutePath")}}}});
  EXPECT_EQ(pdf.at("status"), "blocked");
  EXPECT_EQ(pdf.at("reasonCode"), "runner_unavailable");
  EXPECT_EQ(pdf.at("path"), nullptr);

  // The delivered files as the interface proves them.
  const fs::path artifacts = fs::path(text(docx, "absolutePath")).parent_path();
  testing::write_file(artifacts / "rows.csv", "\xEF\xBB\xBFname,n\n\"a,b\",1\nc,2\n");
  testing::write_file(artifacts / "rows.json",
                      R"({"sheets":[{"name":"S","rows":[[1,2,3],[4]]},{"rows":[]}]})");
  bj::value digests =
      ok("delivery_file_digests",
         bj::object{{"paths", bj::array{docx.at("absolutePath"), "/etc/hostname"}}});
  ASSERT_TRUE(digests.is_array());
  EXPECT_EQ(text(digests.at(0), "sha256"),
            sha256_hex_of_bytes(testing::read_file(text(docx, "absolutePath"))));
  EXPECT_EQ(digests.at(1).at("sha256"), nullptr);
  EXPECT_TRUE(digests.at(1).at("error").as_string().starts_with("delivery_file_not_allowed"));
  bj::value csv = ok("delivery_export_readback",
                     bj::object{{"path", (artifacts / "rows.csv").string()}, {"format", "CSV"}});
  EXPECT_EQ(csv.at("format"), "csv");
  EXPECT_EQ(csv.at("rows"), 3);
  EXPECT_EQ(csv.at("columns"), 2);
  EXPECT_FALSE(csv.as_object().contains("sheets"));
  bj::value sheets =
      ok("delivery_export_readback",
         bj::object{{"path", (artifacts / "rows.json").string()}, {"format", "json"}});
  EXPECT_EQ(sheets.at("rows"), 2);
  EXPECT_EQ(sheets.at("columns"), 3);
  EXPECT_EQ(sheets.at("sheets").at(1).at("name"), "");
}

TEST_F(ChatOfficeIpcTest, RunnerScriptsSucceedOrFailThroughTheProgram) {
  const fs::path node = machine_program("node");
  if (node.empty()) GTEST_SKIP() << "no node on this machine";
  fs::create_symlink(node, temp_path() / "empty-bin" / "node");
  const fs::path good = temp_path() / "good.mjs";
  testing::write_file(good, R"(
import fs from "node:fs";
const arg = (k) => process.argv[process.argv.indexOf(k) + 1];
const source = JSON.parse(fs.readFileSync(arg("--input"), "utf8"));
fs.writeFileSync(arg("--out"), source.kind + ":" + source.sections[0].bullets.join("|"));
console.log(JSON.stringify({ sourceRunner: "fake-" + arg("--format") }));
)");
  const fs::path bad = temp_path() / "bad.mjs";
  testing::write_file(bad, "console.error('sheet template missing'); process.exit(1);\n");

  // A deck runner that only leaves a mark: drawn decks must never start it.
  const fs::path deck_runner = temp_path() / "deck.mjs";
  testing::write_file(deck_runner, "import fs from 'node:fs';\nfs.writeFileSync('" +
                                       (temp_path() / "deck-runner-ran").string() +
                                       "', 'x');\nprocess.exit(3);\n");
  env_.set("NUVRA_CHAT_PPTX_RUNNER", deck_runner.string());
  env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", good.string());
  start_desktop();
  const bj::object drawn{{"title", "Drawn"},
                         {"bullets", bj::array{}},
                         {"visual", bj::object{{"width", 1280},
                                               {"height", 720},
                                               {"background", "ffffff"},
                                               {"elements",
                                                bj::array{bj::object{{"kind", "text"},
                                                                     {"x", 80},
                                                                     {"y", 60},
                                                                     {"width", 900},
                                                                     {"height", 120},
                                                                     {"text", "Drawn title"},
                                                                     {"fontFamily", "Arial"},
                                                                     {"fontSize", 40},
                                                                     {"color", "111111"}}}}}}};
  bj::value authored =
      ok("create_chat_office_deck",
         bj::object{{"input", bj::object{{"title", "Authored"}, {"slides", bj::array{drawn}}}}});
  ASSERT_TRUE(authored.is_object());
  EXPECT_EQ(authored.at("sourceRunner"), "nuvra:authored_ooxml");
  const std::string pptx = testing::read_file(text(authored, "absolutePath"));
  EXPECT_TRUE(pptx.starts_with("PK"));
  EXPECT_NE(pptx.find("ppt/slides/slide1.xml"), std::string::npos);  // names are stored plain
  EXPECT_FALSE(fs::exists(temp_path() / "deck-runner-ran"));

  bj::value docx = ok("create_chat_office_artifact", document("docx"));
  ASSERT_TRUE(docx.is_object());
  EXPECT_EQ(docx.at("sourceRunner"), "fake-docx");
  EXPECT_EQ(testing::read_file(text(docx, "absolutePath")), "nuvra.chat.document.source:grow|keep");
  stop_desktop();

  env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", bad.string());
  start_desktop();
  EXPECT_EQ(refused("create_chat_office_artifact", document("xlsx")),
            "Chat XLSX source runner failed: sheet template missing");
}

TEST_F(ChatOfficeIpcTest, AttachmentsAtTheirLimitsAndInReadOnlyMode) {
  start_desktop();
  auto stage = [&](std::string name, std::string type, std::string data) {
    return bj::object{{"input", bj::object{{"name", std::move(name)},
                                           {"mimeType", std::move(type)},
                                           {"dataBase64", std::move(data)}}}};
  };
  const std::string hello = base64_encode(std::string_view("hello"));
  bj::value staged = ok("chat_stage_attachment", stage(std::string(240, 'n'), "text/plain", hello));
  ASSERT_TRUE(staged.is_object());
  EXPECT_EQ(testing::read_file(text(staged, "path")), "hello");
  EXPECT_EQ(staged.at("bytes"), 5);
  EXPECT_EQ(refused("chat_stage_attachment", stage(std::string(241, 'n'), "", hello)),
            "attachment_invalid_name");
  EXPECT_TRUE(
      ok("chat_stage_attachment", stage("t.txt", std::string(128, 't'), hello)).is_object());
  EXPECT_EQ(refused("chat_stage_attachment", stage("t.txt", std::string(129, 't'), hello)),
            "attachment_invalid_type");
  EXPECT_EQ(refused("chat_stage_attachment", stage("t.txt", "", "aGVsbG8")),
            "attachment_invalid_data");
  stop_desktop();

  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  start_desktop();
  const std::string refusal = refused("chat_stage_attachment", stage("bad/name", "", ""));
  EXPECT_TRUE(refusal.ends_with("chat.stage_attachment")) << refusal;
}

TEST_F(ChatOfficeIpcTest, BusinessLinksSurviveARestart) {
  start_desktop();
  bj::object link{{"sessionId", "s1"}, {"messageId", "m1"},  {"sourceKind", "task"},
                  {"sourceId", "t1"},  {"title", "Card"},    {"summary", "first"},
                  {"status", "done"},  {"sourceRunId", "r1"}};
  bj::value saved = ok("chat_v2_save_business_link", bj::object{{"input", link}});
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved.at("id"), "chatv2biz:task:t1:r1");
  stop_desktop();

  start_desktop();
  bj::value listed = ok("chat_v2_list_business_links", bj::object{});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("id"), "chatv2biz:task:t1:r1");
  EXPECT_EQ(listed.at(0).at("createdAt"), saved.at("createdAt"));
  EXPECT_EQ(listed.at(0).at("summary"), "first");
}

}  // namespace
}  // namespace nuvra
