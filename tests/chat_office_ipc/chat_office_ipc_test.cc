// The chat office commands of head-less nuvra_desktop driven through its outside test channel:
// Word, Excel and PowerPoint files by the built-in writers when no Node can be started and by
// runner scripts (success, failure), the calendar file, the PDF copy without LibreOffice,
// digests and read-back of delivered files, attachments at their limits and in read-only mode,
// business link cards across a restart, the deck's review copy by the machine's LibreOffice,
// the rewind of file checkpoints over three runs, page comparisons of test pictures, and the
// PDF context from the text layer that stand-in Poppler tools give, and drawn slide elements.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/json_keys.h"
#include "testing/processes.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A w x h RGBA PNG: a light page with a dark box at (bx, by) of bw x bh.
std::string box_png(std::uint32_t w, std::uint32_t h, std::uint32_t bx, std::uint32_t by,
                    std::uint32_t bw, std::uint32_t bh) {
  // Raw image data before compression: for each row one filter byte and then w * 4 sample bytes. A
  // 240 x 160 picture comes to 160 * (1 + 960) = 153,760 bytes.
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Filter type 0 means the row's samples are stored as they are. Without this byte a decoder
    // would take the row's first red sample for the filter type and every later byte would be
    // shifted.
    raw.push_back('\0');
    for (std::uint32_t x = 0; x < w; ++x) {
      // The box is half-open on both axes: bx = 40 with bw = 120 darkens columns 40 to 159, and by
      // = 30 with bh = 80 darkens rows 30 to 109. A box reaching past the page is cut off at its
      // edge, because the loops stop at w and h.
      const bool dark = x >= bx && x < bx + bw && y >= by && y < by + bh;
      const char v = static_cast<char>(dark ? 20 : 240);
      // Dark pixels are (20, 20, 120), so blue differs from red and green there, while page pixels
      // are an even (240, 240, 240). Alpha is 255 throughout.
      raw += {v, v, dark ? static_cast<char>(120) : v, static_cast<char>(255)};
    }
  }
  // The variable serves twice: it goes into compress as the room available, the worst case for
  // this input, and comes back as the length really written. The resize below depends on that
  // second value; without it the IDAT chunk would carry trailing zero bytes.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(size);
  // PNG stores its integers most significant byte first. The casts keep the low eight bits of each
  // shifted value, so 240 becomes 00 00 00 F0 whatever the byte order of the machine.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // A chunk's length counts the data alone, while its CRC covers the type and the data. Mixing up
  // the two makes decoders reject the picture, which is why body is built first and the length is
  // taken from data.
  auto chunk = [&](std::string type, const std::string& data) {
    const std::string body = type + data;
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc));
  };
  // Thirteen bytes: width, height, bit depth 8, colour type 6 for RGBA, then zero for compression,
  // filter method and interlacing. The braces build the tail from single characters, since a
  // string literal would end at its first zero byte.
  const std::string header = be32(w) + be32(h) + std::string{8, 6, 0, 0, 0};
  // IEND has no data, so its length is zero and its CRC covers the four type letters alone.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z) +
         chunk("IEND", "");
}

// Each test begins with the office tools hidden and brings back only what it needs. The tests
// change env_ only while no desktop is running and then start one, so a test that needs another
// setting stops the desktop, changes the variable and starts it again.
class ChatOfficeIpcTest : public nuvra::testing::DesktopChannelTest {
 protected:
  ChatOfficeIpcTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // Whatever the desktop derives from HOME stays under the test's own temporary folder instead
    // of the developer's real home.
    env_.set("HOME", (temp_path() / "home").string());
    // An empty PATH alone would not hide LibreOffice: either of these two variables can name it
    // directly, and a developer's shell may have them set.
    env_.unset("NUVRA_LIBREOFFICE_PATH");
    env_.unset("NUVRA_SOFFICE_PATH");
    // The real PATH must be saved before it is replaced below, because machine_program searches it
    // and the LibreOffice test puts it back. It stays empty when the variable is not set at all.
    if (const char* path = std::getenv("PATH")) machine_path_ = path;
    // Neither Node nor LibreOffice can be started, and no runner script is named.
    fs::create_directories(temp_path() / "empty-bin");
    // The folder exists but holds nothing, so a test can let a single program through by linking
    // it in here, as the runner test does with node.
    env_.set("PATH", (temp_path() / "empty-bin").string());
    // Both runner variables name a file that is never written. Commands that would use a runner
    // then take their built-in way, which the answers show as "fallback=ooxml".
    env_.set("NUVRA_CHAT_PPTX_RUNNER", (temp_path() / "missing.mjs").string());
    env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", (temp_path() / "missing.mjs").string());
  }
  // Ends the desktop with SIGKILL, so it gets no chance to save anything on its way out: what a
  // restarted desktop still knows was stored before. Waiting for the exit reaps the process before
  // another one is started. Without a running desktop the call does nothing, so loops may call it
  // before their first start.
  void stop_desktop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)nuvra::testing::wait_exit_code(pid_);
      // Forgetting the id keeps a second call from signalling a number the system may have given
      // to another process. It also keeps the guard above meaningful, since kill with -1 would
      // reach every process the user may signal.
      pid_ = -1;
    }
  }
  // Builds the arguments of create_chat_office_artifact. The title later shows up as the file
  // name, "Quarterly report.docx", and the session key as the folder "agent-main-chat-1". The
  // format is passed on as written, so tests can send loose spellings such as " Word ".
  bj::value document(std::string format, bj::value workbook = nullptr) {
    bj::object in{{"sessionKey", "agent:main:chat-1"},
                  {"title", "Quarterly report"},
                  {"format", std::move(format)},
                  {"sections", bj::array{bj::object{{"title", "Goals"},
                                                    {"bullets", bj::array{"grow", "keep"}}}}}};
    // Without a workbook the key is left out altogether instead of being sent as null.
    if (!workbook.is_null()) in["workbook"] = std::move(workbook);
    return bj::object{{"input", std::move(in)}};
  }
  // The program of that name on the machine's own PATH; empty when there is none.
  fs::path machine_program(std::string_view name) const {
    // Walks the colon-separated entries and returns the first hit. For "/usr/bin:/bin" the entries
    // span 0 to 8 and 9 to 13, then start becomes 14 and passes the size of 13. An empty path
    // gives one round with an empty entry and then ends.
    std::size_t start = 0;
    while (start <= machine_path_.size()) {
      std::size_t end = machine_path_.find(':', start);
      if (end == std::string::npos) end = machine_path_.size();
      const fs::path candidate = fs::path(machine_path_.substr(start, end - start)) / name;
      // An empty entry, as in "a::b", is skipped; joined with the name it would give a relative
      // path and search the current folder.
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return {};
  }
  // PATH as it stood before SetUp replaced it; empty when there was none.
  std::string machine_path_;
  // The chat session "s1" (made once) and a run of it.
  void thread_with_run(const std::string& run, const std::string& started_at = "") {
    // Only the run "r1" creates the thread, so a test has to start with it; the other runs refer
    // to a thread that is expected to be there already.
    if (run == "r1") {
      ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "s1"},
                                                               {"sourceSessionKey", "s1"},
                                                               {"source", "chat_v2"},
                                                               {"title", "T"},
                                                               {"pinned", false},
                                                               {"status", "active"}}}});
    }
    bj::object in{
        {"runId", run},          {"threadId", "s1"},         {"assistantMessageId", "a-" + run},
        {"source", "chat_v2"},   {"runtimeFamily", "nuvra"}, {"runtimeBackend", "local"},
        {"state", "in_progress"}};
    // The checkpoint test passes start times one day apart, which gives its three runs distinct,
    // rising times however fast the calls follow each other. Left empty, the key is not sent.
    if (!started_at.empty()) in["startedAt"] = started_at;
    ok("start_chat_run", bj::object{{"input", std::move(in)}});
  }
  // A missing key or a value that is not a string throws and so fails the test, instead of passing
  // as an empty string. The result is a copy and may outlive v.
  static std::string text(const bj::value& v, std::string_view key) {
    return std::string(v.at(key).as_string());
  }
};

TEST_F(ChatOfficeIpcTest, BuiltInWritersCalendarPdfCopyDigestsAndReadBack) {
  start_desktop();
  // " Word " and "sheet" are loose spellings: the format is read without regard to outer spaces
  // and case, and by everyday names. The answers below must carry the plain "docx" and "xlsx".
  bj::value docx = ok("create_chat_office_artifact", document(" Word "));
  bj::value xlsx = ok("create_chat_office_artifact", document("sheet"));
  for (const auto& [made, format] : {std::pair{docx, "docx"}, std::pair{xlsx, "xlsx"}}) {
    ASSERT_TRUE(made.is_object()) << format;
    EXPECT_EQ(made.at("sourceRunner"), "fallback=ooxml") << format;
    EXPECT_EQ(made.at("format"), format);
    EXPECT_EQ(made.at("fileName"), bj::value(std::string("Quarterly report.") + format));
    const std::string bytes = testing::read_file(text(made, "absolutePath"));
    // Office Open XML files are ZIP packages, and those begin with the letters "PK".
    EXPECT_TRUE(bytes.starts_with("PK")) << format;
    EXPECT_EQ(made.at("bytes"), bytes.size());
    // The colons of "agent:main:chat-1" have become dashes in the folder name.
    EXPECT_NE(text(made, "absolutePath").find("/Artifacts/staging/chat-office/agent-main-chat-1/"),
              std::string::npos)
        << made;
  }
  // A described workbook without its runner is written in-process.
  bj::value book = ok("create_chat_office_artifact",
                      document("xlsx", bj::parse(R"j({"sheets":[{"name":"Sales","columns":["Q","N"],
                                     "rows":[["Q1",3]]}]})j")));
  ASSERT_TRUE(book.is_object());
  // The runner is just as absent as for the plain documents above, but a described workbook is
  // written by a different writer, so the answer does not call it a fallback.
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
  // The deck itself succeeds without LibreOffice; only its derived copy reports "blocked", inside
  // an answer that is otherwise complete.
  EXPECT_EQ(deck.at("derivativeExports").at(0).at("status"), "blocked");

  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";
  bj::value calendar =
      ok("create_chat_calendar_artifact",
         bj::object{{"input", bj::object{{"title", "Sync"}, {"icsContent", ics}}}});
  ASSERT_TRUE(calendar.is_object());
  // The calendar text is stored byte for byte, including its CRLF line ends.
  EXPECT_EQ(testing::read_file(text(calendar, "absolutePath")), ics);
  EXPECT_EQ(refused("create_chat_calendar_artifact",
                    bj::object{{"input", bj::object{{"title", "Sync"}, {"icsContent", "nope"}}}}),
            "Calendar source must be a complete VCALENDAR document.");

  // Calls in quick succession: folders named by their UTC second, shared within one, and every
  // file kept whole under a name of its own.
  std::vector<bj::value> made{docx};
  // The same title, session and format, asked for without a pause, so the calls may well fall
  // within one second. With the first document and two calendars of one title, six files are
  // compared below.
  for (int i = 0; i < 3; ++i) made.push_back(ok("create_chat_office_artifact", document("docx")));
  made.push_back(calendar);
  made.push_back(ok("create_chat_calendar_artifact",
                    bj::object{{"input", bj::object{{"title", "Sync"}, {"icsContent", ics}}}}));
  std::set<std::string> paths;
  for (const bj::value& m : made) {
    const fs::path path(text(m, "absolutePath"));
    // The insert reports false for a path already in the set, so two answers naming one file fail
    // here.
    EXPECT_TRUE(paths.insert(path.string()).second) << path;
    const std::string folder = path.parent_path().filename().string();
    // Eight characters, a dash and six more make the 15, and nothing but digits and dashes may
    // occur.
    EXPECT_TRUE(folder.size() == 15 && folder[8] == '-' &&
                folder.find_first_not_of("0123456789-") == std::string::npos)
        << folder;
    // If a later call had written into an earlier file, the size given in the earlier answer would
    // no longer match.
    EXPECT_EQ(m.at("bytes"), fs::file_size(path)) << path;
  }
  // Sizes alone would not show that the second "Sync" calendar left the first one intact, so its
  // content is read again.
  EXPECT_EQ(testing::read_file(text(calendar, "absolutePath")), ics);

  bj::value pdf = ok("export_chat_office_pdf",
                     bj::object{{"input", bj::object{{"sourcePath", docx.at("absolutePath")}}}});
  // A missing LibreOffice is an ordinary answer here and not a refusal: the call goes through ok,
  // and the reason is in reasonCode while path is null.
  EXPECT_EQ(pdf.at("status"), "blocked");
  EXPECT_EQ(pdf.at("reasonCode"), "runner_unavailable");
  EXPECT_EQ(pdf.at("path"), nullptr);

  // The delivered files as the interface proves them.
  const fs::path artifacts = fs::path(text(docx, "absolutePath")).parent_path();
  // A byte order mark, a header and a quoted comma. The header counts as a row, giving 3 rows, and
  // "a,b" is one field, giving 2 columns; splitting at every comma would find 3.
  testing::write_file(artifacts / "rows.csv", "\xEF\xBB\xBFname,n\n\"a,b\",1\nc,2\n");
  // The two sheets have rows of 3 and 1 cells and no rows at all. The totals expected below are 2
  // rows over both sheets and 3 columns, the widest row. The second sheet has no name and is
  // reported with an empty one.
  testing::write_file(artifacts / "rows.json",
                      R"({"sheets":[{"name":"S","rows":[[1,2,3],[4]]},{"rows":[]}]})");
  bj::value digests =
      ok("delivery_file_digests",
         bj::object{{"paths", bj::array{docx.at("absolutePath"), "/etc/hostname"}}});
  ASSERT_TRUE(digests.is_array());
  // The expected digest is computed here from the file on disk, so it does not rest on any value
  // the desktop reports.
  EXPECT_EQ(text(digests.at(0), "sha256"),
            sha256_hex_of_bytes(testing::read_file(text(docx, "absolutePath"))));
  // One path that is not allowed does not fail the whole call. Each path has its entry in the
  // order asked, and this one carries a null digest and its error.
  EXPECT_EQ(digests.at(1).at("sha256"), nullptr);
  EXPECT_TRUE(digests.at(1).at("error").as_string().starts_with("delivery_file_not_allowed"));
  bj::value csv = ok("delivery_export_readback",
                     bj::object{{"path", (artifacts / "rows.csv").string()}, {"format", "CSV"}});
  // The format was given as "CSV" and is answered in lower case.
  EXPECT_EQ(csv.at("format"), "csv");
  EXPECT_EQ(csv.at("rows"), 3);
  EXPECT_EQ(csv.at("columns"), 2);
  // For a CSV the key is absent, not null or an empty list.
  EXPECT_FALSE(csv.as_object().contains("sheets"));
  bj::value sheets =
      ok("delivery_export_readback",
         bj::object{{"path", (artifacts / "rows.json").string()}, {"format", "json"}});
  EXPECT_EQ(sheets.at("rows"), 2);
  EXPECT_EQ(sheets.at("columns"), 3);
  EXPECT_EQ(sheets.at("sheets").at(1).at("name"), "");
  // The quote opened in the second field is never closed, so the file ends inside it. This must be
  // refused instead of being counted as a row.
  testing::write_file(artifacts / "open.csv", "a,\"never closed\n");
  EXPECT_EQ(refused("delivery_export_readback",
                    bj::object{{"path", (artifacts / "open.csv").string()}, {"format", "csv"}}),
            "The export ends inside a quoted field.");
}

// Which office tools the program finds decides the renderer status it reports.
TEST_F(ChatOfficeIpcTest, RendererStatusNamesTheMissingTools) {
  // One script stands for both tools. It has no commands of its own; the test only looks at
  // whether it is found and which path is reported.
  const fs::path tool = temp_path() / "tools" / "tool";
  testing::write_file(tool, "#!/bin/sh\n");
  // The owner's execute permission makes the script something that can be started as a program.
  fs::permissions(tool, fs::perms::owner_all);
  const std::string missing_both =
      "Office visual renderer is missing: LibreOffice (`soffice`), Poppler (`pdftoppm`). PPTX "
      "files can still be generated, but Preview may fall back to outline mode.";
  // LibreOffice can be named by either of two variables, so the second case uses
  // NUVRA_SOFFICE_PATH and the third NUVRA_LIBREOFFICE_PATH. The missing list and the message must
  // name the same tools in the same order.
  const struct {
    std::string name;
    std::vector<std::string> set;  // variables pointing at the stand-in tool
    bj::value missing;
    std::string message;
  } cases[] = {
      {"nothing found",
       {},
       bj::array{"LibreOffice (`soffice`)", "Poppler (`pdftoppm`)"},
       missing_both},
      {"only Poppler missing",
       {"NUVRA_SOFFICE_PATH"},
       bj::array{"Poppler (`pdftoppm`)"},
       "Office visual renderer is missing: Poppler (`pdftoppm`). PPTX files can still be "
       "generated, but Preview may fall back to outline mode."},
      {"both found",
       {"NUVRA_LIBREOFFICE_PATH", "NUVRA_PDFTOPPM_PATH"},
       bj::array{},
       "Office visual renderer is ready."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop_desktop();
    for (const char* name :
         {"NUVRA_LIBREOFFICE_PATH", "NUVRA_SOFFICE_PATH", "NUVRA_PDFTOPPM_PATH"}) {
      // All three are cleared for each case. Otherwise a variable set by one case would still name
      // a tool in the next.
      env_.unset(name);
    }
    for (const std::string& name : c.set) env_.set(name, tool.string());
    start_desktop();
    bj::value status = ok("get_office_deck_renderer_status", bj::object{});
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.at("missing"), c.missing);
    EXPECT_EQ(status.at("message"), bj::value(c.message));
    EXPECT_EQ(status.at("ready"), c.missing.as_array().empty());
    if (c.missing.as_array().empty()) {
      EXPECT_EQ(status.at("libreofficePath"), bj::value(tool.string()));
      EXPECT_EQ(status.at("pdftoppmPath"), bj::value(tool.string()));
    }
  }
}

TEST_F(ChatOfficeIpcTest, CalendarSourcesAtTheirEdges) {
  start_desktop();
  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";
  auto calendar = [](std::string title, std::string content) {
    return bj::object{{"input", bj::object{{"sessionKey", "agent:main:cal"},
                                           {"title", std::move(title)},
                                           {"icsContent", std::move(content)}}}};
  };
  // Blank lines around the document are allowed and kept as given.
  const std::string padded = "\r\n  \n" + ics + "\n\n";
  // The answer counts the blank lines too: bytes is compared with the size of the padded text, not
  // of the calendar inside it.
  bj::value stored = ok("create_chat_calendar_artifact", calendar("Team sync", padded));
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(testing::read_file(text(stored, "absolutePath")), padded);
  EXPECT_EQ(stored.at("mediaType"), "text/calendar");
  EXPECT_EQ(stored.at("sourceRunner"), "nuvra.chat.calendar.ics");
  EXPECT_EQ(stored.at("bytes"), padded.size());

  // One byte past 256 KiB is refused even as a whole VCALENDAR.
  const std::string head = "BEGIN:VCALENDAR\n";
  const std::string tail = "END:VCALENDAR";
  // The markers take 16 and 13 bytes, so 262,116 filler bytes bring the text to 262,145, one more
  // than 256 * 1024. Because it is otherwise complete, only its size can be the reason for the
  // refusal.
  const std::string big = head + std::string(262'145 - head.size() - tail.size(), 'X') + tail;
  ASSERT_EQ(big.size(), 262'145u);
  EXPECT_EQ(refused("create_chat_calendar_artifact", calendar("Big", big)),
            "Calendar source exceeds the 256 KiB Chat artifact limit.");
  // With one filler byte fewer the text is exactly 262,144 bytes and is accepted, so the limit
  // itself is still allowed. It also shows that a body without any calendar properties is no
  // obstacle.
  const std::string at_limit = head + std::string(262'144 - head.size() - tail.size(), 'X') + tail;
  EXPECT_TRUE(ok("create_chat_calendar_artifact", calendar("At limit", at_limit)).is_object());
  // The markers in the wrong order, the end marker missing, and nothing at all: having both
  // markers somewhere in the text is not enough.
  for (const std::string& bad : {std::string("END:VCALENDAR\nBEGIN:VCALENDAR"),
                                 std::string("BEGIN:VCALENDAR\nVERSION:2.0\n"), std::string()}) {
    EXPECT_EQ(refused("create_chat_calendar_artifact", calendar("Bad", bad)),
              "Calendar source must be a complete VCALENDAR document.");
  }

  // A blank title stands as "Nuvra calendar" and names the file so; a call in the same second
  // may share the folder, never another call's file.
  bj::value blank = ok("create_chat_calendar_artifact", calendar(" \r\n\t ", ics));
  ASSERT_TRUE(blank.is_object());
  // The title consists of spaces, a tab and a line end, so it counts as blank only if all of these
  // are trimmed.
  EXPECT_EQ(blank.at("fileName"), "Nuvra calendar.ics");
  EXPECT_NE(text(blank, "absolutePath"), text(stored, "absolutePath"));
  // Read once more after the later calls, to show that none of them wrote over the first calendar.
  EXPECT_EQ(testing::read_file(text(stored, "absolutePath")), padded);
}

TEST_F(ChatOfficeIpcTest, RunnerScriptsSucceedOrFailThroughTheProgram) {
  const fs::path node = machine_program("node");
  // A machine without Node fails this test instead of skipping it, so the runner path cannot go
  // untested unnoticed.
  if (node.empty()) FAIL() << "no node on this machine";
  // Linking node into the otherwise empty PATH folder makes it the only program the desktop can
  // find there; LibreOffice stays hidden.
  fs::create_symlink(node, temp_path() / "empty-bin" / "node");
  const fs::path good = temp_path() / "good.mjs";
  // The script shows what a runner is given and owes: it reads a JSON source from the file after
  // --input, writes the product to the path after --out, and prints a JSON line. The sourceRunner
  // printed there, "fake-" and the format, has to come back in the command's answer.
  testing::write_file(good, R"(
import fs from "node:fs";
const arg = (k) => process.argv[process.argv.indexOf(k) + 1];
const source = JSON.parse(fs.readFileSync(arg("--input"), "utf8"));
fs.writeFileSync(arg("--out"), source.kind + ":" + source.sections[0].bullets.join("|"));
console.log(JSON.stringify({ sourceRunner: "fake-" + arg("--format") }));
)");
  const fs::path bad = temp_path() / "bad.mjs";
  // The text on the error stream and exit code 1 are both needed: the code marks the failure, and
  // the text is what the refusal quotes at its end.
  testing::write_file(bad, "console.error('sheet template missing'); process.exit(1);\n");

  // A deck runner that only leaves a mark: drawn decks must never start it.
  const fs::path deck_runner = temp_path() / "deck.mjs";
  // The mark is written before the script exits with 3, so even a start whose failure was covered
  // up by another way of building the deck would be noticed.
  testing::write_file(deck_runner, "import fs from 'node:fs';\nfs.writeFileSync('" +
                                       (temp_path() / "deck-runner-ran").string() +
                                       "', 'x');\nprocess.exit(3);\n");
  env_.set("NUVRA_CHAT_PPTX_RUNNER", deck_runner.string());
  env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", good.string());
  start_desktop();
  // What makes the slide a drawn one is its "visual" object with a page size and placed elements.
  // Its bullets are empty, so the text element is its only content beside the title.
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
                                                                     {"bold", true},
                                                                     {"italic", false},
                                                                     {"color", "111111"},
                                                                     {"letterSpacing", 0}}}}}}};
  bj::value authored =
      ok("create_chat_office_deck",
         bj::object{{"input", bj::object{{"title", "Authored"}, {"slides", bj::array{drawn}}}}});
  ASSERT_TRUE(authored.is_object());
  EXPECT_EQ(authored.at("sourceRunner"), "nuvra:authored_ooxml");
  const std::string pptx = testing::read_file(text(authored, "absolutePath"));
  EXPECT_TRUE(pptx.starts_with("PK"));
  EXPECT_NE(pptx.find("ppt/slides/slide1.xml"), std::string::npos);  // names are stored plain
  // Looked for only after the deck is finished, when a runner started for it would have left its
  // mark.
  EXPECT_FALSE(fs::exists(temp_path() / "deck-runner-ran"));

  bj::value docx = ok("create_chat_office_artifact", document("docx"));
  ASSERT_TRUE(docx.is_object());
  EXPECT_EQ(docx.at("sourceRunner"), "fake-docx");
  // The script joined the source's kind and the two bullets, which shows that the document's
  // content reached it. The result is no ZIP package and is still delivered unchanged, so a
  // runner's product is not checked for being a Word file.
  EXPECT_EQ(testing::read_file(text(docx, "absolutePath")), "nuvra.chat.document.source:grow|keep");
  stop_desktop();

  // The variable is changed between two desktops, so the second one starts with the failing
  // script.
  env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", bad.string());
  start_desktop();
  // A runner that exists and fails refuses the command with its own words. This differs from a
  // missing runner, where the built-in writer steps in.
  EXPECT_EQ(refused("create_chat_office_artifact", document("xlsx")),
            "Chat XLSX source runner failed: sheet template missing");
}

// Drawn slide elements through the channel: the box's own keys beside the content's, the
// optional ones missing or null, and each refusal naming what is wrong.
TEST_F(ChatOfficeIpcTest, DrawnSlideElementsAreReadByTheirRules) {
  start_desktop();
  // Wraps the elements in one slide of a 1280 x 720 page and otherwise sends only what is
  // required, so an error can only come from the elements.
  const auto deck = [](bj::array elements) {
    bj::object slide{{"title", "Drawn"},
                     {"visual", bj::object{{"width", 1280},
                                           {"height", 720},
                                           {"background", "ffffff"},
                                           {"elements", std::move(elements)}}}};
    return bj::object{
        {"input", bj::object{{"title", "Drawn"}, {"slides", bj::array{std::move(slide)}}}}};
  };
  const auto parsed = [](std::string_view text) { return bj::parse(text); };
  // The shape leaves out its optional keys entirely, while the text element sends opacity as null,
  // a fractional x and an unknown key "note". All of this must be accepted.
  const bj::value accepted = ok(
      "create_chat_office_deck",
      deck(bj::array{
          parsed(R"({"kind":"shape","shape":"roundRect","x":10,"y":20,"width":300,"height":200})"),
          parsed(R"({"kind":"text","x":1.5,"y":2,"width":3,"height":4,"opacity":null,)"
                 R"("text":"Hi","fontFamily":"Arial","fontSize":40,"bold":true,"italic":false,)"
                 R"("color":"111111","letterSpacing":0,"note":"for the designer"})")}));
  ASSERT_TRUE(accepted.is_object());
  EXPECT_EQ(accepted.at("sourceRunner"), "nuvra:authored_ooxml");
  const std::string pptx = testing::read_file(text(accepted, "absolutePath"));
  EXPECT_TRUE(pptx.starts_with("PK"));

  // The reader's own text behind the invalid-arguments prefix is the answer.
  const struct {
    // The cases also fix the order of reading. An unknown kind without x is answered with the
    // missing x, so the box is read before the kind; with a complete box the same kind is named as
    // unknown. A list in place of an object is refused as a whole.
    std::string element, error;
  } refusals[] = {
      {R"({"kind":"video","height":4,"width":3})", "missing field `x`"},
      {R"({"kind":"video","x":1,"y":2,"width":3,"height":4})",
       "unknown variant `video`, expected one of `text`, `shape`, `image`"},
      {R"({"shape":"rect","x":1,"y":2,"width":3,"height":4})", "missing field `kind`"},
      {R"({"kind":"shape","shape":"star","x":1,"y":2,"width":3,"height":4})",
       "unknown variant `star`, expected one of `rect`, `roundRect`, `ellipse`"},
      {R"({"kind":"text","x":1,"y":2,"width":3,"height":4,"text":"Hi","fontFamily":"A",)"
       R"("fontSize":4,"bold":true,"italic":false,"color":"111111"})",
       "missing field `letterSpacing`"},
      {R"(["shape","rect",1,2,3,4])", "invalid type: sequence, expected struct Element"},
  };
  // The whole answer is compared, so any change in the wording or in the prefix fails here.
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("create_chat_office_deck", deck(bj::array{parsed(r.element)})),
              "invalid args `input` for command `create_chat_office_deck`: " + r.error)
        << r.element;
  }
}

// The deck commands' argument records: required keys named when missing, a slide's bullets
// empty when left out, a null deck source handed to the body while an absent one is refused.
TEST_F(ChatOfficeIpcTest, DeckCommandArgumentsAreReadByTheirRecords) {
  start_desktop();
  // The slide has a title and no bullets key, which must read as an empty list and not as a
  // missing field.
  const bj::value plain =
      ok("create_chat_office_deck",
         bj::object{{"input", bj::object{{"title", "Plain"},
                                         {"slides", bj::array{bj::object{{"title", "Only"}}}}}}});
  ASSERT_TRUE(plain.is_object()) << bj::serialize(plain);
  EXPECT_EQ(plain.at("slideCount"), 1);
  EXPECT_EQ(plain.at("mediaType"),
            "application/vnd.openxmlformats-officedocument.presentationml.presentation");
  // It lacks workspaceId and carries an unknown key. The refusal expected below names the missing
  // key, so the unknown one is passed over. The deck file it names does not exist, which matters
  // only once the arguments can be read.
  const bj::object render{{"artifactId", "deck-1"},
                          {"sourcePath", (temp_path() / "none.pptx").string()},
                          {"packageDir", (temp_path() / "pkg").string()},
                          {"extra", 1}};
  const bj::object native{{"artifactId", "a-1"}, {"policyId", "p-1"}};
  bj::object native_null = native;
  // The key is now present with a null value, which is a different input from native, where it is
  // absent.
  native_null["deckSource"] = nullptr;
  const struct {
    const char* command;
    bj::value input;
    std::string refusal;  // a prefix of the answer
  } cases[] = {
      {"create_chat_office_deck", bj::object{{"title", "No slides"}},
       "invalid args `input` for command `create_chat_office_deck`: missing field `slides`"},
      {"create_chat_office_deck",
       bj::object{{"title", "T"}, {"slides", bj::array{bj::object{{"bullets", bj::array{"a"}}}}}},
       "invalid args `input` for command `create_chat_office_deck`: missing field `title`"},
      {"render_office_deck_preview", render,
       "invalid args `input` for command `render_office_deck_preview`: missing field "
       "`workspaceId`"},
      {"create_native_presentation_pptx_export", native,
       "invalid args `input` for command `create_native_presentation_pptx_export`: missing "
       "field `deckSource`"},
  };
  for (const auto& c : cases) {
    // The expected text is looked for inside the answer and not compared with all of it, so the
    // answer may say more around it.
    const std::string answer = refused(c.command, bj::object{{"input", c.input}});
    EXPECT_NE(answer.find(c.refusal), std::string::npos) << c.command << ": " << answer;
  }
  // Read, then refused by the body for what it holds.
  EXPECT_EQ(refused("create_native_presentation_pptx_export", bj::object{{"input", native_null}})
                .find("invalid args"),
            std::string::npos);
  // With workspaceId added the same input is read, and the command gets as far as opening the deck
  // file, which is not there.
  bj::object render_read = render;
  render_read["workspaceId"] = "w";
  EXPECT_TRUE(refused("render_office_deck_preview", bj::object{{"input", render_read}})
                  .starts_with("Failed to read Office deck source "));
}

// A deck without drawn slides is built from its cleaned slides: white space collapsed, and a
// slide left with neither title nor bullet not built at all.
TEST_F(ChatOfficeIpcTest, DeckSlidesLeftWithoutTextAreNotBuilt) {
  start_desktop();
  // The first slide holds nothing but white space in its title and both bullets, so it goes. The
  // second is kept for its title alone and the third for its single bullet, which leaves 2 of 3.
  const bj::array slides{
      bj::object{{"title", " \t "}, {"bullets", bj::array{"  ", "\n"}}},
      bj::object{{"title", "  Kept \n title "}},
      bj::object{{"title", ""}, {"bullets", bj::array{" only   bullet "}}},
  };
  const bj::value deck =
      ok("create_chat_office_deck",
         bj::object{{"input", bj::object{{"title", "Cleaned"}, {"slides", slides}}}});
  ASSERT_TRUE(deck.is_object()) << bj::serialize(deck);
  EXPECT_EQ(deck.at("slideCount"), 2);
  const std::string pptx = testing::read_file(text(deck, "absolutePath"));
  // The kept slides are numbered anew from 1. Had the dropped one kept its number, slide3.xml
  // would be in the package. The search works on the raw file because a ZIP stores its entry names
  // uncompressed.
  EXPECT_NE(pptx.find("ppt/slides/slide2.xml"), std::string::npos);
  EXPECT_EQ(pptx.find("ppt/slides/slide3.xml"), std::string::npos);
}

TEST_F(ChatOfficeIpcTest, OfficeArtifactArgumentsTakeTheirShortArrayForms) {
  start_desktop();
  // A section may be given as a list as well: first its title, then its bullets.
  const bj::array sections{bj::array{"Goals", bj::array{"grow"}}};
  // Sessions, title, format and sections: the workbook and craft are left off the end.
  const bj::value made =
      ok("create_chat_office_artifact",
         bj::object{{"input", bj::array{"s-array", "Array doc", "docx", sections}}});
  ASSERT_TRUE(made.is_object()) << bj::serialize(made);
  EXPECT_EQ(made.at("fileName"), "Array doc.docx");
  // Without the sections it reads too, and the body asks for content.
  EXPECT_EQ(refused("create_chat_office_artifact",
                    bj::object{{"input", bj::array{"s-array", "Empty doc", "docx"}}}),
            "\"Empty doc\" has no content: give it at least one section with text.");
  // The format has no default, so it must have its place.
  const std::string short_answer = refused(
      "create_chat_office_artifact", bj::object{{"input", bj::array{"s-array", "Short doc"}}});
  // Two values end before the format, and the answer counts what was given. Only the beginning is
  // compared, leaving the rest of the message free.
  EXPECT_TRUE(short_answer.starts_with(
      "invalid args `input` for command `create_chat_office_artifact`: invalid length 2"))
      << short_answer;
}

TEST_F(ChatOfficeIpcTest, AttachmentsAtTheirLimitsAndInReadOnlyMode) {
  start_desktop();
  auto stage = [&](std::string name, std::string type, std::string data) {
    return bj::object{{"input", bj::object{{"name", std::move(name)},
                                           {"mimeType", std::move(type)},
                                           {"dataBase64", std::move(data)}}}};
  };
  const std::string hello = base64_encode(std::string_view("hello"));
  // A name of 240 characters is the longest accepted, and the next call shows 241 refused. The
  // file holds the decoded five bytes, not the base64 text.
  bj::value staged = ok("chat_stage_attachment", stage(std::string(240, 'n'), "text/plain", hello));
  ASSERT_TRUE(staged.is_object());
  EXPECT_EQ(testing::read_file(text(staged, "path")), "hello");
  EXPECT_EQ(staged.at("bytes"), 5);
  EXPECT_EQ(refused("chat_stage_attachment", stage(std::string(241, 'n'), "", hello)),
            "attachment_invalid_name");
  // The type has its own limit: 128 characters pass and 129 do not. It is measured by length alone
  // here, as a run of one letter is no real media type.
  EXPECT_TRUE(
      ok("chat_stage_attachment", stage("t.txt", std::string(128, 't'), hello)).is_object());
  EXPECT_EQ(refused("chat_stage_attachment", stage("t.txt", std::string(129, 't'), hello)),
            "attachment_invalid_type");
  // This is the encoding of "hello" without its closing "=", so padding is required. The type is
  // empty and the answer still complains about the data, so an empty type is allowed.
  EXPECT_EQ(refused("chat_stage_attachment", stage("t.txt", "", "aGVsbG8")),
            "attachment_invalid_data");
  stop_desktop();

  // The mode is a file in the data folder. It is written while no desktop runs, so the next one
  // finds it from its start.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  start_desktop();
  // The name has a slash and the data is empty, yet the refusal names the command and not an
  // invalid attachment: the read-only check comes before the input is looked at.
  const std::string refusal = refused("chat_stage_attachment", stage("bad/name", "", ""));
  EXPECT_TRUE(refusal.ends_with("chat.stage_attachment")) << refusal;
}

// A 1×1 lossless WebP handed over as a data URL becomes a staged picture; a GIF is refused.
TEST_F(ChatOfficeIpcTest, APictureDataUrlIsStagedAsItsOwnFile) {
  start_desktop();
  const std::string webp = "UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==";
  bj::value staged = ok("image_stage_data_url_attachment",
                        bj::object{{"input",
                                    {{"dataUrl", "data:image/webp;base64," + webp},
                                     {"name", "canvas export.webp"},
                                     {"runId", "run-1"}}}});
  ASSERT_TRUE(staged.is_object());
  EXPECT_EQ(staged.at("mimeType"), "image/webp");
  EXPECT_EQ(staged.at("width"), 1);
  const std::string path = text(staged, "path");
  // The folder between the run and the file has a name the test cannot know beforehand, so it is
  // taken from the path itself. What is really checked is that the run's folder lies above it and
  // that the space in the file name became a dash.
  EXPECT_TRUE(path.ends_with("/run-1/" +
                             std::filesystem::path(path).parent_path().filename().string() +
                             "/canvas-export.webp"))
      << path;
  // The picture is stored as it was sent, without being encoded again.
  EXPECT_EQ(testing::read_file(path), *nuvra::base64_decode(webp));
  EXPECT_EQ(refused("image_stage_data_url_attachment",
                    bj::object{{"input", {{"dataUrl", "data:image/gif;base64,R0lGODlh"}}}}),
            "unsupported_image_format: image/gif");
}

TEST_F(ChatOfficeIpcTest, BusinessLinksSurviveARestart) {
  start_desktop();
  bj::object link{{"sessionId", "s1"}, {"messageId", "m1"},  {"sourceKind", "task"},
                  {"sourceId", "t1"},  {"title", "Card"},    {"summary", "first"},
                  {"status", "done"},  {"sourceRunId", "r1"}};
  bj::value saved = ok("chat_v2_save_business_link", bj::object{{"input", link}});
  ASSERT_TRUE(saved.is_object());
  // The id is put together from the source's kind, its id and its run: "task", "t1" and "r1"
  // behind a fixed prefix. The same source and run therefore give the same id.
  EXPECT_EQ(saved.at("id"), "chatv2biz:task:t1:r1");
  stop_desktop();

  start_desktop();
  bj::value listed = ok("chat_v2_list_business_links", bj::object{});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("id"), "chatv2biz:task:t1:r1");
  // The creation time comes back as first saved; reading the links after a restart must not set it
  // anew.
  EXPECT_EQ(listed.at(0).at("createdAt"), saved.at("createdAt"));
  EXPECT_EQ(listed.at(0).at("summary"), "first");

  // Without an id or a run: one link per source, the summary bounded, secrets redacted.
  link.erase("sourceRunId");
  // A run id of white space counts as no run: the id ends in "none" and the field is answered as
  // null.
  link["sourceRunId"] = "   ";
  // One hundred characters over the bound; the answer keeps the first 500 and does not refuse the
  // link.
  link["summary"] = std::string(600, 's');
  link["metadataJson"] = bj::object{{"note", "Bearer abc.def"}};
  const bj::value bare = ok("chat_v2_save_business_link", bj::object{{"input", link}});
  EXPECT_EQ(bare.at("id"), "chatv2biz:task:t1:none");
  EXPECT_EQ(bare.at("sourceRunId"), nullptr);
  EXPECT_EQ(bare.at("summary"), bj::value(std::string(500, 's')));
  EXPECT_EQ(bare.at("metadataJson").at("note"), "[redacted]");
  // The first blank required field, in their order, is the one named.
  const struct {
    // The first case lists title before sessionId, and the answer still names sessionId, so the
    // order is the command's and not the input's. Likewise title comes before status.
    bj::object blanks;
    const char* field;
  } refusals[] = {
      {{{"title", " "}, {"sessionId", ""}}, "sessionId"},
      {{{"title", " "}, {"status", ""}}, "title"},
      {{{"sourceId", "\t"}}, "sourceId"},
  };
  // Each case starts from a fresh copy of the valid link, so blanks do not pile up from one case
  // to the next.
  for (const auto& r : refusals) {
    bj::object input = link;
    for (const auto& [key, value] : r.blanks) input[key] = value;
    EXPECT_EQ(refused("chat_v2_save_business_link", bj::object{{"input", input}}),
              std::string("chat_v2 business link ") + r.field + " cannot be empty");
  }
  // One link with the run "r1" and one without a run. The three refused inputs must have left
  // nothing behind.
  EXPECT_EQ(ok("chat_v2_list_business_links", bj::object{}).as_array().size(), 2u);
}

TEST_F(ChatOfficeIpcTest, DeckReviewCopyByTheMachinesLibreOffice) {
  const fs::path soffice = machine_program("soffice");
  // A machine without LibreOffice fails with a hint instead of skipping, since this is the one
  // test here that uses the real program.
  ASSERT_FALSE(soffice.empty()) << "LibreOffice is not installed: run scripts/setup";
  env_.set("NUVRA_LIBREOFFICE_PATH", soffice.string());
  // The real PATH replaces the empty folder, so LibreOffice can find whatever it starts itself.
  env_.set("PATH", machine_path_);
  start_desktop();
  bj::array slides;
  for (const char* title : {"Launch plan", "Budget review"}) {
    slides.push_back(bj::object{{"title", title}, {"bullets", bj::array{"first", "second"}}});
  }
  bj::value deck = ok("create_chat_office_deck",
                      bj::object{{"input", bj::object{{"title", "Roadmap"}, {"slides", slides}}}});
  ASSERT_TRUE(deck.is_object());
  // A reference into deck, which therefore has to stay alive and unchanged while it is used.
  const bj::value& derivative = deck.at("derivativeExports").at(0);
  ASSERT_EQ(derivative.at("status"), "ready") << derivative;
  // Compared as an ordered list, so a key in the wrong place fails like a missing one. A finished
  // copy has no "message".
  EXPECT_EQ(testing::keys_of(derivative),
            (std::vector<std::string>{"format", "status", "path", "fileName", "mediaType", "bytes",
                                      "sourceRunner", "role"}));
  const fs::path pdf(text(derivative, "path"));
  ASSERT_TRUE(fs::exists(pdf));
  const fs::path out = temp_path() / "deck.txt";
  const std::string command =
      "pdftotext '" + pdf.string() + "' '" + out.string() + "' >/dev/null 2>&1";
  // A PDF that exists could still be empty or broken. Having its text extracted and both slide
  // titles found in it shows that the slides really were converted.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string words = testing::read_file(out);
  EXPECT_NE(words.find("Launch plan"), std::string::npos) << words;
  EXPECT_NE(words.find("Budget review"), std::string::npos) << words;
}

// The deck's review copy answers its record in the record's own key order, whatever became of
// the conversion: no LibreOffice, one that fails, one that writes the PDF.
TEST_F(ChatOfficeIpcTest, DeckReviewCopyAnswersInItsRecordsKeyOrder) {
  const fs::path tools = temp_path() / "office";
  // Each script stands for one outcome. The writing one remembers the argument after --outdir and
  // the last argument, the deck file, and puts a PDF of the same base name into that folder:
  // deck.pptx would give deck.pdf. In its printf the doubled percent sign stands for a single one.
  const struct {
    const char* name;
    std::string script;  // empty: no LibreOffice at all
    const char* status;
    std::vector<std::string> keys;
  } cases[] = {
      {"missing", "", "blocked", {"format", "status", "message", "role"}},
      {"failing",
       "echo 'conversion broke' >&2\nexit 3\n",
       "failed",
       {"format", "status", "message", "role"}},
      {"writing",
       "for a in \"$@\"; do [ \"$prev\" = --outdir ] && out=\"$a\"; prev=\"$a\"; last=\"$a\"; "
       "done\nname=${last##*/}\nprintf '%%PDF-1.4 stand-in' > \"$out/${name%.pptx}.pdf\"\n",
       "ready",
       {"format", "status", "path", "fileName", "mediaType", "bytes", "sourceRunner", "role"}},
  };
  for (const auto& c : cases) {
    if (c.script.empty()) {
      env_.unset("NUVRA_LIBREOFFICE_PATH");
    } else {
      testing::write_file(tools / c.name, "#!/bin/sh\n" + c.script);
      // Without the execute permission the script could not be started, and the case would no
      // longer test the outcome it is named for.
      fs::permissions(tools / c.name, fs::perms::owner_all);
      env_.set("NUVRA_LIBREOFFICE_PATH", (tools / c.name).string());
    }
    start_desktop();
    const bj::value deck = ok(
        "create_chat_office_deck",
        bj::object{
            {"input", bj::object{{"title", "Launch"},
                                 {"slides", bj::array{bj::object{{"title", "One"},
                                                                 {"bullets", bj::array{"a"}}}}}}}});
    // The deck is delivered in all three cases; what became of the conversion shows only in the
    // derivative's record.
    ASSERT_TRUE(deck.is_object()) << c.name;
    const bj::value& derivative = deck.at("derivativeExports").at(0);
    EXPECT_EQ(derivative.at("status"), c.status) << c.name << ": " << derivative;
    // The blocked and failed records explain themselves with "message", while the ready one has
    // the file's details in its place.
    EXPECT_EQ(testing::keys_of(derivative), c.keys) << c.name << ": " << derivative;
    EXPECT_EQ(derivative.at("role"), "review_derivative") << c.name;
    // The view makes this a comparison of text; two plain character pointers would be compared by
    // address.
    if (std::string_view(c.status) == "failed") {
      EXPECT_TRUE(text(derivative, "message").starts_with("Visual rendering failed: "))
          << derivative;
    }
    if (std::string_view(c.status) == "ready") {
      EXPECT_EQ(derivative.at("sourceRunner"), "libreoffice:pdf");
      EXPECT_EQ(testing::read_file(text(derivative, "path")), "%PDF-1.4 stand-in");
      EXPECT_EQ(derivative.at("bytes"), 17);
    }
    // Stopped at the end of each round, because the next one changes the environment before it
    // starts its own desktop.
    stop_desktop();
  }
}

TEST_F(ChatOfficeIpcTest, CheckpointsOfThreeRunsAreRewoundFromAnyOfThem) {
  start_desktop();
  // Starts with "r1", which also creates the thread the later two belong to.
  for (int i = 1; i <= 3; ++i) {
    thread_with_run("r" + std::to_string(i), fmt::format("2026-12-0{}T10:00:00Z", i));
  }
  // Resolving links gives the folder its one real path. The call throws when the folder is
  // missing, so it has to come after the desktop has started.
  const fs::path root = fs::canonical(work_root() / "Projects" / "default-workspace");
  const fs::path a = root / "a.txt", b = root / "b.txt", c = root / "c.txt";
  // Records a file as it is at this moment, so for each run it must be called before that run's
  // own write. Called afterwards, it would keep the new content as the one to go back to.
  auto capture = [&](std::string run, const fs::path& path) {
    ok("chat_file_checkpoint_capture",
       bj::object{{"sessionId", "s1"}, {"runId", run}, {"path", path.string()}});
  };
  // The life of a.txt: r1 holds "v0", r2 holds "v1", r3 holds "v2", and the file ends as "v3".
  // c.txt is held by r3 alone as "c0", and b.txt by r2 as absent.
  testing::write_file(a, "v0");
  capture("r1", a);
  testing::write_file(a, "v1");
  capture("r2", a);
  capture("r2", b);  // does not exist yet
  testing::write_file(a, "v2");
  testing::write_file(b, "new");
  testing::write_file(c, "c0");
  capture("r3", c);
  capture("r3", a);  // a later entry of a path an earlier run holds loses
  testing::write_file(c, "c3");
  testing::write_file(a, "v3");

  auto restore = [&](std::string run) {
    return ok("chat_file_checkpoint_restore", bj::object{{"sessionId", "s1"}, {"runId", run}});
  };
  // Going back to r2 undoes r2 and everything after it. a.txt gets r2's "v1" and not r3's "v2",
  // b.txt is deleted because it did not exist, and c.txt returns to "c0" from r3's record.
  bj::value from_r2 = restore("r2");
  ASSERT_TRUE(from_r2.is_object()) << from_r2;
  EXPECT_EQ(from_r2.at("runs"), (bj::array{"r2", "r3"}));
  EXPECT_EQ(from_r2.at("failed"), bj::array());
  EXPECT_EQ(testing::read_file(a), "v1");
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(testing::read_file(c), "c0");
  bj::value entry =
      ok("chat_file_checkpoint_get", bj::object{{"sessionId", "s1"}, {"runId", "r2"}});
  // The run's record is kept after the restore and marked with the time, not removed.
  EXPECT_NE(bj::serialize(entry).find("restoredAt"), std::string::npos) << entry;

  // The earlier rewind does not use up the records: r2 and r3 are listed again, and a.txt goes one
  // step further back, to "v0".
  bj::value from_r1 = restore("r1");
  EXPECT_EQ(from_r1.at("runs"), (bj::array{"r1", "r2", "r3"}));
  EXPECT_EQ(testing::read_file(a), "v0");
  // A run the session does not have.
  EXPECT_EQ(
      refused("chat_file_checkpoint_restore", bj::object{{"sessionId", "s1"}, {"runId", "../r1"}}),
      "model_input_journal_failed: controlled input unavailable");
}

TEST_F(ChatOfficeIpcTest, PageComparisonsOfTestPictures) {
  start_desktop();
  // The comparisons are made for run "r1" of session "s1", which are created here.
  thread_with_run("r1");
  const fs::path root = fs::canonical(work_root() / "Projects" / "default-workspace");
  // The two pictures differ in one thing only: the box moves 20 pixels to the right, from x = 40
  // to x = 60. Its size and the page stay the same.
  testing::write_file(root / "reference.png", box_png(240, 160, 40, 30, 120, 80));
  testing::write_file(root / "render.png", box_png(240, 160, 60, 30, 120, 80));
  // The file starts with a proper PNG signature, so looking at its first bytes does not give it
  // away; only decoding fails.
  testing::write_file(root / "broken.png", "\x89PNG\r\n\x1a\nnot a picture");
  auto input = [&](std::string reference, std::string render) {
    return bj::object{{"input", bj::object{{"sessionId", "s1"},
                                           {"runId", "r1"},
                                           {"referencePath", (root / reference).string()},
                                           {"renderPath", (root / render).string()}}}};
  };
  bj::value same = ok("visual_compare_measure", input("reference.png", "reference.png"));
  ASSERT_TRUE(same.is_object()) << same;
  EXPECT_EQ(same.at("comparison"), 1);
  // The same file on both sides must give the same measurements.
  EXPECT_EQ(same.at("reference"), same.at("render"));
  bj::value moved = ok("visual_compare_measure", input("reference.png", "render.png"));
  ASSERT_TRUE(moved.is_object()) << moved;
  // Comparisons are numbered within the run, and the number goes into the file name with two
  // digits, here "compare-02".
  EXPECT_EQ(moved.at("comparison"), 2);
  EXPECT_NE(moved.at("reference").at("subject"), moved.at("render").at("subject"));
  EXPECT_TRUE(text(moved, "sideBySidePath").ends_with("compare-02-side-by-side.png"));
  EXPECT_TRUE(testing::read_file(text(moved, "renderPath")).starts_with("\x89PNG"));
  // The render is readable, so the answer must blame the reference.
  EXPECT_EQ(refused("visual_compare_measure", input("broken.png", "render.png")),
            "visual_compare_reference_unreadable");
}

// A PDF's text layer through stand-in Poppler tools named by their variables; without them, and
// with no pdftotext on PATH, the extraction names the tool it needs.
TEST_F(ChatOfficeIpcTest, PdfContextFromTheTextLayerOfStandInPopplerTools) {
  const bj::object input{{"name", "plan.pdf"}, {"dataBase64", "JVBERi0xLjQK"}};
  start_desktop();
  EXPECT_TRUE(refused("extract_pdf_context", bj::object{{"input", input}})
                  .starts_with("PDF text extraction requires Poppler pdftotext. "));
  stop_desktop();

  const fs::path tools = temp_path() / "poppler";
  // Writes a tool, makes it executable and names it in its variable. It has to run before
  // start_desktop; calling it again under the same name replaces the earlier script.
  const auto script = [&](const char* name, const char* variable, const std::string& body) {
    testing::write_file(tools / name, "#!/bin/sh\n" + body);
    fs::permissions(tools / name, fs::perms::owner_all);
    env_.set(variable, (tools / name).string());
  };
  // The title has spaces on both sides that must be trimmed, and the last line has no colon and
  // must be passed over. Title is printed before Pages, but the metadata in the answer has Pages
  // first.
  script("pdfinfo", "NUVRA_PDFINFO_PATH",
         "printf 'Title:  Launch plan \\nPages: 3\\nBroken line\\n'\n");
  // Page 1 is blank; the lines of page 2 are collapsed one by one.
  script("pdftotext", "NUVRA_PDFTOTEXT_PATH",
         "printf ' \\n\\f  Alpha   beta \\n\\n gamma\\n\\fDelta\\f'\n");
  start_desktop();
  const bj::value v = ok("extract_pdf_context", bj::object{{"input", input}});
  // Form feeds divide the pages, and the one after "Delta" does not open a fourth. Blank page 1
  // gets neither a citation nor a reference, yet the others keep their numbers 2 and 3. The
  // preview is the text content with its line ends turned into spaces. Comparing the serialized
  // answer also fixes the order of its keys.
  EXPECT_EQ(bj::serialize(v),
            R"({"kind":"pdf","preview":"# PDF Context: Launch plan File: plan.pdf Pages: 3 )"
            R"(Extraction: text layer; OCR fallback not enabled Summary: Bounded PDF context )"
            R"(generated from page-level snippets. Page refs: - p.2: Alpha beta gamma - p.3: )"
            R"(Delta","textContent":"# PDF Context: Launch plan\nFile: plan.pdf\nPages: 3\n)"
            R"(Extraction: text layer; OCR fallback not enabled\n\nSummary: Bounded PDF context )"
            R"(generated from page-level snippets.\n\nPage refs:\n- p.2: Alpha beta gamma\n- )"
            R"(p.3: Delta","pageCount":3,"title":"Launch plan","metadata":{"Pages":"3",)"
            R"("Title":"Launch plan"},"pageRefs":["plan.pdf#page=2","plan.pdf#page=3"],)"
            R"("citations":[{"page":2,"snippet":"Alpha beta gamma"},{"page":3,"snippet":"Delta"}],)"
            R"("extraction":{"textLayerStatus":"ready","ocrStatus":"not_implemented",)"
            R"("rawPdfBytesIncluded":false,"fullTextIncluded":false,"truncated":false}})");
  EXPECT_EQ(
      refused("extract_pdf_context",
              bj::object{{"input", bj::object{{"name", "notes.txt"}, {"dataBase64", "AA=="}}}}),
      "Unsupported PDF context file type: notes.txt");

  // A page of 520 characters is a whole snippet; one of 521 gives its first 520 and "…", in the
  // answer and in the text the model reads, and marks the context as cut.
  stop_desktop();
  // Only pdftotext is replaced; pdfinfo still reports 3 pages, which fits the three printed here.
  // The lengths of 520 and 521 lie on either side of the limit.
  script("pdftotext", "NUVRA_PDFTOTEXT_PATH",
         "printf 'Short\\f" + std::string(520, 'd') + "\\f" + std::string(521, 'e') + "\\f'\n");
  start_desktop();
  const bj::value clipped = ok("extract_pdf_context", bj::object{{"input", input}});
  const std::string whole(520, 'd');
  // The mark is added to the 520 kept characters and not counted among them, so a cut snippet is
  // one character longer than the longest whole one.
  const std::string cut = std::string(520, 'e') + "…";
  EXPECT_EQ(clipped.at("citations"), (bj::array{bj::object{{"page", 1}, {"snippet", "Short"}},
                                                bj::object{{"page", 2}, {"snippet", whole}},
                                                bj::object{{"page", 3}, {"snippet", cut}}}));
  EXPECT_EQ(clipped.at("pageRefs"),
            (bj::array{"plan.pdf#page=1", "plan.pdf#page=2", "plan.pdf#page=3"}));
  EXPECT_TRUE(std::string(clipped.at("textContent").as_string()).ends_with("\n- p.3: " + cut));
  // A single cut page is enough to set this; in the first extraction, where nothing was cut, it
  // was false.
  EXPECT_EQ(clipped.at("extraction").at("truncated"), true);
}

}  // namespace
}  // namespace nuvra
