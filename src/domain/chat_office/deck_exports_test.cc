// The deck exports: slides read for the writer, the deck model's limits, the PPTX result, and
// the two export entries with the real LibreOffice, a missing one and a stand-in that fails.
#include "domain/chat_office/deck_exports.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_test_support.h"
#include "domain/chat_office/office_tools.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_office {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A literal that does not parse is recorded as a test failure and gives null, so the test goes on
// to its comparisons instead of reading an absent value.
bj::value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(bj::value());
}

// A writer that puts a flat presentation of the model's slide titles (or given bytes) into a
// numbered staging folder under the test's work root, as the real writer's folders look.
class StagingWriter final : public ChatOfficeWriter {
 public:
  explicit StagingWriter(fs::path root) : root_(std::move(root)) {}
  Result<fs::path> chat_office_output_dir(const std::optional<std::string>& thread_id) override {
    seen_thread = thread_id;
    // The counter rises with each call, so the first folder of a writer ends in "/1"; the expected
    // paths in the tests depend on that. A call without a thread goes under "default".
    fs::path dir = root_ / "Artifacts" / "staging" / "chat-office" / thread_id.value_or("default") /
                   std::to_string(++folders_);
    fs::create_directories(dir);
    return dir;
  }
  std::string chat_office_file_name(const fs::path&, std::string_view title, std::string_view stem,
                                    std::string_view extension) override {
    // The title is only recorded, never used in the name, so the file is "deck.pptx" whatever the
    // title. Tests read seen_title to see how the deck build cleaned it.
    seen_title = std::string(title);
    return std::string(stem) + "." + std::string(extension);
  }
  Result<DeckRunnerResult> run_chat_pptx_runner(const ChatOfficeDeckModel& model,
                                                    std::string_view,
                                                    const CreateChatOfficeDeckInput& request,
                                                    const fs::path& target) override {
    // Stored before the error check, so the request can be examined even when the runner is told
    // to fail.
    seen_request = request;
    // Comes before the write, so a failing runner leaves no file in the staging folder.
    if (runner_error) return fail(*runner_error);
    // With write off the runner still reports success, which is how a test reaches the size check
    // that follows a runner without a file.
    if (write) {
      std::vector<std::string> titles;
      for (const auto& slide : model.slides) titles.push_back(slide.title);
      nuvra::testing::write_file(target, bytes ? *bytes : test_support::flat_presentation(titles));
    }
    // Only the parity report is given. The result's JSON must carry it and leave the absent
    // reports out altogether.
    return DeckRunnerResult{"test-runner", std::nullopt, std::nullopt, std::nullopt,
                                bj::object{{"parity", true}}};
  }
  // The record has no "status" or "path", so export_deck_derivatives cannot reuse it as a finished
  // PDF and has to look for LibreOffice itself.
  bj::value inspect_chat_pptx(const fs::path& pptx) override {
    return bj::object{{"inspected", pptx.filename().string()}};
  }

  std::optional<std::string> runner_error;
  // Replaces the generated presentation when set, letting a case hand LibreOffice a file it cannot
  // open.
  std::optional<std::string> bytes;
  bool write = true;
  std::optional<std::string> seen_thread;
  std::string seen_title;
  CreateChatOfficeDeckInput seen_request;

 private:
  fs::path root_;
  int folders_ = 0;
};

// The accessors, without_libreoffice and writer_ are public because the case table's lambdas reach
// them through a DeckExportsTest reference, and C++ refuses protected access through a base class
// reference from the derived test class.
class DeckExportsTest : public nuvra::testing::TestEnvironment {
 public:
  nuvra::testing::ScopedEnv& env() { return env_; }
  fs::path temp() const { return temp_path(); }

 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Both overrides are cleared so that a LibreOffice configured on the developer's machine
    // cannot decide the outcome of a test.
    env_.unset("NUVRA_LIBREOFFICE_PATH");
    env_.unset("NUVRA_SOFFICE_PATH");
  }

 public:
  // Points PATH at an empty folder, so a search along it finds no program. The two override
  // variables are left alone, which lets a case set them afterwards.
  void without_libreoffice() {
    fs::create_directories(temp_path() / "empty");
    env_.set("PATH", (temp_path() / "empty").string());
  }
  // Initialised while the fixture is constructed, before SetUp runs, so work_root() must already
  // give its final path by then.
  StagingWriter writer_{work_root()};
};

TEST(DeckSlideFromValue, Fields) {
  // One slide covers the mixed cases: padded texts, bullets of several types, a blank kicker that
  // must become absent, and both source keys, of which sourceUrl wins.
  ChatOfficeDeckSlideInput full = deck_slide_from_value(
      parse(R"({"title":"  Q3  ","bullets":["a ",1,"b",null],"notes":" n ","layout":" title ",)"
            R"("kicker":"  ","sourceUrl":" https://x.test/a ","url":"https://y.test"})"));
  EXPECT_EQ(full.title, "Q3");
  EXPECT_EQ(full.bullets, (std::vector<std::string>{"a ", "b"}));
  EXPECT_EQ(full.notes, "n");
  EXPECT_EQ(full.layout, "title");
  EXPECT_EQ(full.kicker, std::nullopt);
  EXPECT_EQ(full.source_url, "https://x.test/a");
  EXPECT_EQ(full.visual, std::nullopt);

  // Slides that fall back: a blank title, a title of the wrong type, no title, and a value that is
  // no object at all. The first two also separate an empty sourceUrl, which hides url, from a
  // non-text one, which does not.
  struct Case {
    const char* slide;
    const char* title;
    std::optional<std::string> source_url;
  } cases[] = {
      {R"({"title":"   ","sourceUrl":"","url":"https://y.test"})", "Slide", std::nullopt},
      {R"({"title":7,"sourceUrl":5,"url":" https://y.test "})", "Slide", "https://y.test"},
      {R"({"url":"   "})", "Slide", std::nullopt},
      {R"("not an object")", "Slide", std::nullopt},
  };
  for (const Case& c : cases) {
    ChatOfficeDeckSlideInput slide = deck_slide_from_value(parse(c.slide));
    EXPECT_EQ(slide.title, c.title) << c.slide;
    EXPECT_EQ(slide.source_url, c.source_url) << c.slide;
    EXPECT_TRUE(slide.bullets.empty()) << c.slide;
  }
}

// Limits are tried at the edge and one past it: 12 slides pass and 13 fail, and 32 bullets pass
// under a limit of 32 where 33 fail. The error names the limit passed in, not a fixed number.
TEST(DeckModel, TitlesAndLimits) {

  auto slides = [](std::size_t n, std::size_t bullets) {
    std::vector<ChatOfficeDeckSlideInput> out(n);
    for (auto& s : out) s.bullets.assign(bullets, "b");
    return out;
  };
  struct Case {
    std::size_t slides, bullets, limit;
    const char* error;  // nullptr: a model
  } cases[] = {
      {12, 8, 8, nullptr},
      {13, 0, 8, "presentation_source_limit_exceeded: at most 12 slides are supported"},
      {1, 9, 8, "presentation_source_limit_exceeded: at most 8 bullets per slide are supported"},
      {1, 32, 32, nullptr},
      {1, 33, 32, "presentation_source_limit_exceeded: at most 32 bullets per slide are supported"},
  };
  for (const Case& c : cases) {
    auto model = validate_deck_source(slides(c.slides, c.bullets), "T", c.limit);
    if (c.error) {
      // An assertion here leaves the whole test, because reading error() from a result that holds
      // a model would be undefined.
      ASSERT_FALSE(model) << c.error;
      EXPECT_EQ(model.error().text(), c.error);
    } else {
      ASSERT_TRUE(model) << model.error().text();
      EXPECT_EQ(model->slides.size(), c.slides);
    }
  }
  // No slides is valid input: the model gets one slide that carries the deck title and a stock
  // bullet, so a deck is never empty.
  auto empty = validate_deck_source({}, "Deck", 8);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->slides.size(), 1u);
  EXPECT_EQ(empty->slides[0].title, "Deck");
  EXPECT_EQ(empty->slides[0].bullets,
            (std::vector<std::string>{"Nuvra generated this deck from the chat request."}));
}

TEST_F(DeckExportsTest, ThePptxResultDescribesTheWrittenFile) {
  CreateChatOfficeDeckInput input;
  // White space only, so the title clips to nothing and the writer must be given the default one.
  input.title = " \n ";
  input.slides.resize(2);
  input.slides[0].title = "One";
  input.slides[1].title = "Two";
  input.session_key = "thread-9";
  auto deck = build_chat_pptx_deck(writer_, input);
  ASSERT_TRUE(deck) << deck.error().text();
  const fs::path expected = work_root() / "Artifacts/staging/chat-office/thread-9/1/deck.pptx";
  EXPECT_EQ(writer_.seen_title, "Nuvra chat deck");
  EXPECT_EQ(writer_.seen_thread, "thread-9");
  // Compares the whole JSON, so an absent report that appeared as null would fail. The argument
  // {0} is used twice because uri repeats the absolute path, and it is serialized first so that
  // its quotes and escapes are valid JSON. Doubled braces are literal braces for fmt.
  EXPECT_EQ(to_json_value(*deck),
            parse(fmt::format(
                R"({{"absolutePath":{0},"uri":{0},"fileName":"deck.pptx","mediaType":)"
                R"("application/vnd.openxmlformats-officedocument.presentationml.presentation",)"
                R"("slideCount":2,"bytes":{1},"sourceRunner":"test-runner","exportParity":{{"parity":true}},)"
                R"("derivativeExports":[{{"inspected":"deck.pptx"}}]}})",
                bj::serialize(bj::value(expected.string())), fs::file_size(expected))));
}

// Success from the runner is not enough: the missing file shows up when its size is read. The
// expected ending is the system's text and number for a missing file on Linux.
TEST_F(DeckExportsTest, AWriterThatLeavesNoFileFailsTheInspection) {
  writer_.write = false;
  CreateChatOfficeDeckInput input;
  input.title = "Deck";
  auto deck = build_chat_pptx_deck(writer_, input);
  ASSERT_FALSE(deck);
  EXPECT_EQ(deck.error().text(),
            "Failed to inspect chat PPTX artifact " +
                (work_root() / "Artifacts/staging/chat-office/default/1/deck.pptx").string() +
                ": No such file or directory (os error 2)");
}

TEST_F(DeckExportsTest, ANodeModelRaisesTheBulletLimit) {
  CreateChatOfficeDeckInput input;
  input.title = "Deck";
  input.slides.resize(1);
  // Nine bullets exceed the plain limit of 8 but stay well under the 32 allowed with a node model,
  // so the same slide separates the two.
  input.slides[0].bullets.assign(9, "b");
  writer_.write = false;
  auto plain = build_chat_pptx_deck(writer_, input);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(),
            "presentation_source_limit_exceeded: at most 8 bullets per slide are supported");
  // An empty object suffices, since the build asks only whether the key is there.
  input.carried["nodeModel"] = bj::object();
  auto rich = build_chat_pptx_deck(writer_, input);
  ASSERT_FALSE(rich);  // past the limit check: the file was not written
  EXPECT_TRUE(rich.error().text().starts_with("Failed to inspect chat PPTX artifact "))
      << rich.error().text();
}

// Needs an installed LibreOffice, pdfinfo and pdftotext, and runs the whole path from plan slides
// to a readable PDF.
TEST_F(DeckExportsTest, RealLibreOfficeMakesBothEntriesReady) {
  bj::array slides =
      parse(R"([{"title":"Alpha","bullets":["x"]},{"title":"Beta"},{"title":"Gamma"}])").as_array();
  // The two spaces in the title are deliberate: the writer must see "Deck title" with one.
  bj::array entries = export_deck_derivatives(writer_, "Deck  title", slides, "t1");
  ASSERT_EQ(entries.size(), 2u) << bj::serialize(entries);
  const fs::path pptx = work_root() / "Artifacts/staging/chat-office/t1/1/deck.pptx";
  const fs::path pdf = pptx.parent_path() / "exports" / "deck.pdf";
  // Asserted first, because the file's size is read below and fs::file_size without an error code
  // throws on a missing file.
  ASSERT_TRUE(fs::exists(pdf)) << bj::serialize(entries);
  EXPECT_EQ(entries[0],
            parse(fmt::format(
                R"({{"format":"pptx","status":"ready","role":"derivative_export",)"
                R"("path":{},"fileName":"deck.pptx","mediaType":)"
                R"("application/vnd.openxmlformats-officedocument.presentationml.presentation",)"
                R"("bytes":{},"slideCount":3,"sourceRunner":"test-runner"}})",
                bj::serialize(bj::value(pptx.string())), fs::file_size(pptx))));
  EXPECT_EQ(entries[1],
            parse(fmt::format(R"({{"format":"pdf","status":"ready","role":"derivative_export",)"
                              R"("path":{},"fileName":"deck.pdf","mediaType":"application/pdf",)"
                              R"("bytes":{}}})",
                              bj::serialize(bj::value(pdf.string())), fs::file_size(pdf))));
  EXPECT_EQ(writer_.seen_title, "Deck title");
  EXPECT_EQ(writer_.seen_request.deck_mode, "presentation_workflow");
  EXPECT_EQ(writer_.seen_request.primary_format, "html_deck_v1");
  EXPECT_EQ(writer_.seen_request.export_source, "html_deck_slide_source");
  EXPECT_EQ(writer_.seen_request.slides.size(), 3u);
  // The page count proves that each of the three slides became a page; the run of spaces matches
  // the column layout pdfinfo prints.
  EXPECT_NE(test_support::tool_output("pdfinfo", {pdf.string()}).find("Pages:           3"),
            std::string::npos);
  // Gamma titles the last slide, so finding it shows the text reached the end of the deck.
  EXPECT_NE(test_support::tool_output("pdftotext", {pdf.string(), "-"}).find("Gamma"),
            std::string::npos);
}

TEST_F(DeckExportsTest, EntriesWhenSomethingIsMissingOrFails) {
  // Shared by the cases where the PPTX fails, since the PDF entry is then the same whatever the
  // cause.
  const std::string blocked_pdf =
      R"({"format":"pdf","status":"blocked","role":"derivative_export","message":)"
      R"("PDF export requires a ready PPTX derivative."})";
  struct Case {
    const char* name;
    // Takes the fixture and the writer as arguments, since each case changes either the
    // environment or the writer it runs with.
    std::function<void(DeckExportsTest&, StagingWriter&)> arrange;
    std::size_t slides;
    std::string pptx_status;  // the PPTX entry's status, or its whole text when failed
    std::string pdf;          // the PDF entry
  } cases[] = {
      {"no LibreOffice", [](DeckExportsTest& t, StagingWriter&) { t.without_libreoffice(); }, 1,
       "ready",
       R"({"format":"pdf","status":"blocked","role":"derivative_export","message":)"
       R"("LibreOffice (`soffice`) was not found; PDF derivative can be generated after local )"
       R"(office tooling is installed."})"},
      {"a missing override, then a stand-in that fails",
       [](DeckExportsTest& t, StagingWriter&) {
         t.without_libreoffice();
         // The message goes to the error stream and the exit code is 1; the expected PDF entry
         // shows that text reaching the caller.
         test_support::write_script(t.temp() / "fake-soffice",
                                    "echo 'stand-in soffice ran' >&2; exit 1\n");
         // The first override names a file that does not exist, so the lookup has to pass over it
         // and take the second.
         t.env().set("NUVRA_LIBREOFFICE_PATH", (t.temp() / "nope").string());
         t.env().set("NUVRA_SOFFICE_PATH", (t.temp() / "fake-soffice").string());
       },
       1, "ready",
       R"({"format":"pdf","status":"failed","role":"derivative_export","message":)"
       R"("Visual rendering failed: stand-in soffice ran"})"},
      {"real LibreOffice on a file it cannot open",
       // A broken archive: with LibreOffice Writer installed, plain text would open as a
       // text document.
       [](DeckExportsTest&, StagingWriter& w) {
         // The length 8 is needed because the literal contains zero bytes: built from the bare
         // pointer, the string would stop after the first five.
         w.bytes = std::string("PK\x03\x04\x14\0\0\0", 8) + "not a presentation";
       },
       1, "ready",
       R"({"format":"pdf","status":"failed","role":"derivative_export","message":)"
       R"("Visual rendering failed: LibreOffice completed but no PDF was produced."})"},
      {"13 slides", [](DeckExportsTest&, StagingWriter&) {}, 13,
       R"({"format":"pptx","status":"failed","role":"derivative_export","message":)"
       R"("presentation_source_limit_exceeded: at most 12 slides are supported"})",
       blocked_pdf},
      {"the runner fails",
       [](DeckExportsTest&, StagingWriter& w) {
         w.runner_error = "Chat PPTX source runner failed: node exited";
       },
       1,
       R"({"format":"pptx","status":"failed","role":"derivative_export","message":)"
       R"("Chat PPTX source runner failed: node exited"})",
       blocked_pdf},
  };
  for (const Case& c : cases) {
    nuvra::testing::ScopedEnv restore;
    // PATH is set to its own value so that the scope holds it and puts it back when the iteration
    // ends. The third case needs the real LibreOffice after two cases that emptied PATH.
    restore.set("PATH", std::getenv("PATH"));
    // A new writer for each case, because bytes and runner_error would otherwise carry over into
    // the next one.
    StagingWriter writer(temp_path() / "case");
    c.arrange(*this, writer);
    bj::array slides;
    for (std::size_t i = 0; i < c.slides; ++i) slides.push_back(bj::object{{"title", "S"}});
    bj::array entries = export_deck_derivatives(writer, "Deck", slides, std::nullopt);
    ASSERT_EQ(entries.size(), 2u) << c.name;
    // A ready entry also holds a path and a byte count that depend on the run, so only its status
    // is compared; a failed entry is compared whole.
    if (c.pptx_status == "ready") {
      EXPECT_EQ(entries[0].at("status"), "ready") << c.name;
    } else {
      EXPECT_EQ(entries[0], parse(c.pptx_status)) << c.name;
    }
    EXPECT_EQ(entries[1], parse(c.pdf)) << c.name << ": " << bj::serialize(entries[1]);
    // The scope above covers PATH alone, so the overrides a case set are cleared by hand before
    // the next one.
    env_.unset("NUVRA_LIBREOFFICE_PATH");
    env_.unset("NUVRA_SOFFICE_PATH");
  }
}

TEST_F(DeckExportsTest, AWriterThatRefusesFailsThePptxAndThePdfWaits) {
  bj::array slides = parse(R"([{"title":"Only"}])").as_array();
  test_support::RefusingWriter writer;
  bj::array entries = export_deck_derivatives(writer, "Deck", slides, std::string("t1"));
  EXPECT_EQ(bj::value(entries),
            parse(R"([{"format":"pptx","status":"failed","role":"derivative_export","message":)"
                  R"("office writer refused: disk full"},)"
                  R"({"format":"pdf","status":"blocked","role":"derivative_export","message":)"
                  R"("PDF export requires a ready PPTX derivative."}])"));
  // The refusal must leave nothing on disk: even the work root was not created.
  EXPECT_FALSE(fs::exists(work_root()));
}

}  // namespace
}  // namespace nuvra::domain::chat_office
