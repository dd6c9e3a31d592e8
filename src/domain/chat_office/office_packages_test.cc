// The built-in Office packages read back part by part (libzip, pugixml), the document and deck
// bodies through the built-in writers and through runner scripts, and LibreOffice opening
// every package the writers make.
#include "domain/chat_office/office_packages.h"

#include <zip.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <pugixml.hpp>

#include "domain/chat_office/office_artifacts.h"
#include "domain/chat_office/office_runners.h"
#include "domain/chat_office/office_test_support.h"
#include "domain/chat_office/office_text.h"
#include "domain/chat_office/office_tools.h"
#include "domain/chat_office/ooxml_package.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::chat_office {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

struct Entry {
  std::string name;
  std::string bytes;
  bool deflated = false;
};

std::vector<Entry> unzip(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    ADD_FAILURE() << "not a zip archive";
    if (source) zip_source_free(source);
    return out;
  }
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method == ZIP_CM_DEFLATE};
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    EXPECT_EQ(zip_fread(f, e.bytes.data(), e.bytes.size()), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(archive);
  return out;
}

const Entry* find(const std::vector<Entry>& entries, std::string_view name) {
  for (const Entry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Every part is well-formed XML behind the declaration and a line feed, and deflated.
void expect_well_formed(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    EXPECT_TRUE(e.deflated) << e.name;
    EXPECT_TRUE(e.bytes.starts_with(std::string(kXmlDeclaration))) << e.name;
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_buffer(e.bytes.data(), e.bytes.size())) << e.name;
  }
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.name);
  return out;
}

ChatOfficeDeckSlideInput slide(std::string title, std::vector<std::string> bullets) {
  ChatOfficeDeckSlideInput s;
  s.title = std::move(title);
  s.bullets = std::move(bullets);
  return s;
}

TEST(QuickDeckPackage, SlideParagraphsEscapeEveryMarkupCharacter) {
  // An entity already in the text shows literally: its ampersand is escaped again.
  EXPECT_EQ(slide_text_paragraph_xml("a &amp; <b> \"c\" 'd'"),
            "<a:p><a:pPr lvl=\"0\"/><a:r><a:rPr lang=\"zh-CN\" sz=\"2400\"/><a:t>"
            "a &amp;amp; &lt;b&gt; &quot;c&quot; &apos;d&apos;</a:t></a:r></a:p>");
}

TEST(QuickDeckPackage, PartsRelationshipsAndIds) {
  auto bytes = build_ooxml_package_parts(
      {slide("Plan & <Goals>", {"one"}), slide("Two", {"a", "b"}), slide("Three", {})});
  ASSERT_TRUE(bytes) << bytes.error().text();
  const std::vector<Entry> entries = unzip(*bytes);
  expect_well_formed(entries);
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"[Content_Types].xml",
                                      "_rels/.rels",
                                      "docProps/app.xml",
                                      "docProps/core.xml",
                                      "ppt/presentation.xml",
                                      "ppt/_rels/presentation.xml.rels",
                                      "ppt/slideMasters/slideMaster1.xml",
                                      "ppt/slideMasters/_rels/slideMaster1.xml.rels",
                                      "ppt/slideLayouts/slideLayout1.xml",
                                      "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                                      "ppt/theme/theme1.xml",
                                      "ppt/presProps.xml",
                                      "ppt/viewProps.xml",
                                      "ppt/tableStyles.xml",
                                      "ppt/slides/slide1.xml",
                                      "ppt/slides/_rels/slide1.xml.rels",
                                      "ppt/slides/slide2.xml",
                                      "ppt/slides/_rels/slide2.xml.rels",
                                      "ppt/slides/slide3.xml",
                                      "ppt/slides/_rels/slide3.xml.rels"}));

  pugi::xml_document pres;
  const Entry* p = find(entries, "ppt/presentation.xml");
  ASSERT_TRUE(p && pres.load_buffer(p->bytes.data(), p->bytes.size()));
  std::vector<std::pair<std::string, std::string>> ids;
  for (pugi::xml_node id : pres.child("p:presentation").child("p:sldIdLst").children("p:sldId")) {
    ids.emplace_back(id.attribute("id").value(), id.attribute("r:id").value());
  }
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, std::string>>{
                     {"256", "rId1"}, {"257", "rId2"}, {"258", "rId3"}}));

  pugi::xml_document rels;
  const Entry* r = find(entries, "ppt/_rels/presentation.xml.rels");
  ASSERT_TRUE(r && rels.load_buffer(r->bytes.data(), r->bytes.size()));
  std::vector<std::string> targets;
  int n = 0;
  for (pugi::xml_node rel : rels.child("Relationships").children("Relationship")) {
    EXPECT_EQ(std::string(rel.attribute("Id").value()), "rId" + std::to_string(++n));
    targets.push_back(rel.attribute("Target").value());
  }
  EXPECT_EQ(targets,
            (std::vector<std::string>{"slides/slide1.xml", "slides/slide2.xml", "slides/slide3.xml",
                                      "slideMasters/slideMaster1.xml", "presProps.xml",
                                      "viewProps.xml", "theme/theme1.xml", "tableStyles.xml"}));

  const std::string& slide1 = find(entries, "ppt/slides/slide1.xml")->bytes;
  EXPECT_NE(slide1.find("Plan &amp; &lt;Goals&gt;"), std::string::npos);
  const std::string& theme = find(entries, "ppt/theme/theme1.xml")->bytes;
  EXPECT_NE(theme.find("typeface=\"Aptos Display\""), std::string::npos);
  EXPECT_NE(theme.find("typeface=\"Aptos\""), std::string::npos);

  pugi::xml_document core;
  const Entry* c = find(entries, "docProps/core.xml");
  ASSERT_TRUE(c && core.load_buffer(c->bytes.data(), c->bytes.size()));
  EXPECT_STREQ(core.child("cp:coreProperties").child("dc:creator").text().get(), "Nuvra");
  EXPECT_EQ(c->bytes.find("rivovez"), std::string::npos);
}

TEST(DocumentPackages, WordParagraphsAndWorkbookRows) {
  auto docx = write_docx_package("", {{"", {"<b>", "two"}}});
  ASSERT_TRUE(docx) << docx.error().text();
  const std::vector<Entry> doc_entries = unzip(*docx);
  expect_well_formed(doc_entries);
  EXPECT_EQ(names(doc_entries),
            (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "docProps/app.xml",
                                      "docProps/core.xml", "word/document.xml"}));
  pugi::xml_document doc;
  const std::string& body = find(doc_entries, "word/document.xml")->bytes;
  ASSERT_TRUE(doc.load_buffer(body.data(), body.size()));
  std::vector<std::string> paragraphs;
  for (pugi::xml_node para : doc.child("w:document").child("w:body").children("w:p")) {
    paragraphs.push_back(para.child("w:r").child("w:t").text().get());
  }
  EXPECT_EQ(paragraphs, (std::vector<std::string>{"", "\u2022 <b>", "\u2022 two"}));

  auto xlsx = write_xlsx_package("Sheet title", {{"A", {"x", "y"}}, {"B", {}}});
  ASSERT_TRUE(xlsx) << xlsx.error().text();
  const std::vector<Entry> xl_entries = unzip(*xlsx);
  expect_well_formed(xl_entries);
  pugi::xml_document sheet;
  const std::string& data = find(xl_entries, "xl/worksheets/sheet1.xml")->bytes;
  ASSERT_TRUE(sheet.load_buffer(data.data(), data.size()));
  std::vector<std::string> cells;
  for (pugi::xml_node row : sheet.child("worksheet").child("sheetData").children("row")) {
    for (pugi::xml_node cell : row.children("c")) {
      cells.push_back(std::string(cell.attribute("r").value()) + "=" +
                      cell.child("is").child("t").text().get());
    }
  }
  EXPECT_EQ(cells, (std::vector<std::string>{"A1=Sheet title", "A2=主题", "B2=内容", "A3=A", "B3=x",
                                             "A4=", "B4=y", "A5=B", "B5="}));
  const std::string& workbook = find(xl_entries, "xl/workbook.xml")->bytes;
  EXPECT_NE(workbook.find("name=\"Nuvra\""), std::string::npos);
}

TEST(OfficeArtifactFormat, AcceptedWords) {
  struct Case {
    const char* given;
    const char* format;
  } cases[] = {{"doc", "docx"},         {" Word ", "docx"}, {"DOCUMENT", "docx"},
               {"xls", "xlsx"},         {"Sheet", "xlsx"},  {"workbook", "xlsx"},
               {"spreadsheet", "xlsx"}, {"pdf", nullptr},   {"", nullptr}};
  for (const Case& c : cases) {
    auto format = normalize_office_artifact_format(c.given);
    if (c.format) {
      ASSERT_TRUE(format) << c.given;
      EXPECT_EQ(*format, c.format);
    } else {
      ASSERT_FALSE(format) << c.given;
      EXPECT_EQ(
          format.error().text(),
          fmt::format("Unsupported chat office artifact format: {}. Use docx or xlsx.", c.given));
    }
  }
}

class OfficeArtifactTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // No shipped runner scripts unless a test names one; an override naming a missing file is
    // passed over for the shipped folder, here an empty one.
    set_shipped_runner_folder_for_testing(temp_path() / "no-scripts");
    env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", (temp_path() / "missing.mjs").string());
    env_.set("NUVRA_CHAT_PPTX_RUNNER", (temp_path() / "missing.mjs").string());
  }
  void TearDown() override {
    set_shipped_runner_folder_for_testing(std::nullopt);
    TestEnvironment::TearDown();
  }

  // The shipped scripts over the libraries scripts/setup installs beside them.
  void use_shipped_runners() {
    set_shipped_runner_folder_for_testing(std::nullopt);
    env_.unset("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER");
    env_.unset("NUVRA_CHAT_PPTX_RUNNER");
    const fs::path modules =
        shipped_runner_folder() / ".." / "tools" / "office-runners" / "node_modules";
    for (const char* library : {"pptxgenjs", "docx", "exceljs"}) {
      ASSERT_TRUE(fs::exists(modules / library)) << library << ": run scripts/setup";
    }
  }

  // A runner script run by the machine's node: `body` is its JavaScript.
  fs::path runner(std::string_view name, std::string_view body) {
    const fs::path script = temp_path() / name;
    nuvra::testing::write_file(script, std::string(body));
    return script;
  }

  CreateChatOfficeArtifactInput document(std::string format) {
    CreateChatOfficeArtifactInput in;
    in.title = "Quarterly  report";
    in.format = std::move(format);
    in.sections = {{"Goals", {"grow", "keep"}}};
    return in;
  }
};

TEST_F(OfficeArtifactTest, BuiltInWritersWithoutARunner) {
  for (const char* format : {"docx", "xlsx"}) {
    auto made = write_chat_office_artifact(document(format));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->source_runner, "fallback=ooxml");
    EXPECT_EQ(made->format, format);
    EXPECT_EQ(made->file_name, fmt::format("Quarterly report.{}", format));
    EXPECT_TRUE(is_chat_office_document_path(made->absolute_path)) << made->absolute_path;
    EXPECT_EQ(made->bytes, fs::file_size(made->absolute_path));
    EXPECT_FALSE(unzip(nuvra::testing::read_file(made->absolute_path)).empty());
  }
}

// Calls of one chat within one second share the folder named by that second in UTC; each file
// takes a name of its own, and nothing of an earlier call is replaced.
TEST_F(OfficeArtifactTest, CallsInOneSecondShareTheFolderAndKeepTheirFiles) {
  ManualClock clock(parse_rfc3339("2026-02-03T09:05:07.250Z").value());
  ScopedClockForTesting at(clock);
  const std::string event = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR";
  auto first = write_chat_office_artifact(document("docx"));
  auto first_event = write_chat_calendar_artifact({std::nullopt, "Review", event});
  clock.advance(std::chrono::milliseconds(700));  // 09:05:07.950, the same second
  auto second = write_chat_office_artifact(document("docx"));
  auto second_event = write_chat_calendar_artifact({std::nullopt, "Review", event + "\r\n"});
  ASSERT_TRUE(first && second && first_event && second_event);
  const fs::path folder = fs::path(first->absolute_path).parent_path();
  EXPECT_EQ(folder.filename(), "20260203-090507");
  EXPECT_EQ(folder.parent_path().filename(), "default");
  EXPECT_TRUE(is_chat_office_document_path(first->absolute_path)) << first->absolute_path;
  for (const std::string& path :
       {second->absolute_path, first_event->absolute_path, second_event->absolute_path}) {
    EXPECT_EQ(fs::path(path).parent_path(), folder) << path;
  }
  EXPECT_EQ(first->file_name, "Quarterly report.docx");
  EXPECT_EQ(second->file_name, "Quarterly report-2.docx");
  EXPECT_EQ(first_event->file_name, "Review.ics");
  EXPECT_EQ(second_event->file_name, "Review-2.ics");
  const bj::value deck = bj::object{
      {"title", "Launch"}, {"slides", bj::array{bj::object{{"title", "One"}, {"bullets", {"a"}}}}}};
  auto first_deck = write_chat_office_deck(deck);
  auto second_deck = write_chat_office_deck(deck);
  ASSERT_TRUE(first_deck && second_deck);
  EXPECT_EQ(fs::path(first_deck->absolute_path), folder / "Launch.pptx");
  EXPECT_EQ(fs::path(second_deck->absolute_path), folder / "Launch-2.pptx");
  EXPECT_EQ(fs::file_size(first_deck->absolute_path), first_deck->bytes);
  EXPECT_EQ(fs::file_size(first->absolute_path), first->bytes);
  EXPECT_EQ(nuvra::testing::read_file(first_event->absolute_path), event);
  // The next second is a folder of its own.
  clock.advance(std::chrono::milliseconds(100));
  auto later = write_chat_calendar_artifact({std::nullopt, "Review", event});
  ASSERT_TRUE(later);
  EXPECT_EQ(fs::path(later->absolute_path).parent_path().filename(), "20260203-090508");
  EXPECT_EQ(later->file_name, "Review.ics");
}

// A runner's source file is one of its call's own: a second call in the same folder neither
// reads nor replaces the first one's.
TEST_F(OfficeArtifactTest, RunnerSourcesOfCallsSharingAFolderStayApart) {
  ManualClock clock(parse_rfc3339("2026-02-03T09:05:07Z").value());
  ScopedClockForTesting at(clock);
  const fs::path echo = runner("echo.mjs", R"(
import fs from "node:fs";
const arg = (k) => process.argv[process.argv.indexOf(k) + 1];
const source = JSON.parse(fs.readFileSync(arg("--input"), "utf8"));
fs.writeFileSync(arg("--out"), source.title + " from " + arg("--input").split("/").pop());
console.log(JSON.stringify({ sourceRunner: "echo" }));
)");
  env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", echo.string());
  CreateChatOfficeArtifactInput alpha = document("docx");
  alpha.title = "Alpha";
  CreateChatOfficeArtifactInput beta = document("docx");
  beta.title = "Beta";
  auto a = write_chat_office_artifact(alpha);
  auto b = write_chat_office_artifact(beta);
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  const fs::path folder = fs::path(a->absolute_path).parent_path();
  ASSERT_EQ(fs::path(b->absolute_path).parent_path(), folder);
  EXPECT_EQ(nuvra::testing::read_file(a->absolute_path), "Alpha from document-source.json");
  EXPECT_EQ(nuvra::testing::read_file(b->absolute_path), "Beta from document-source-2.json");
  EXPECT_NE(nuvra::testing::read_file(folder / "document-source.json").find("\"Alpha\""),
            std::string::npos);
}

TEST_F(OfficeArtifactTest, RefusedBeforeAnyFolderExists) {
  struct Case {
    CreateChatOfficeArtifactInput input;
    const char* error;
  };
  CreateChatOfficeArtifactInput blank = document("docx");
  blank.sections = {{"Empty", {"  "}}};
  CreateChatOfficeArtifactInput untitled = blank;
  untitled.title = " ";
  CreateChatOfficeArtifactInput pdf = document("pdf");
  CreateChatOfficeArtifactInput workbook = document("xlsx");
  workbook.sections.clear();
  workbook.workbook = bj::object{{"sheets", bj::array()}};  // nothing to write
  const Case cases[] = {
      {blank, "\"Quarterly report\" has no content: give it at least one section with text."},
      {untitled, "\"Nuvra chat artifact\" has no content: give it at least one section with text."},
      {pdf, "Unsupported chat office artifact format: pdf. Use docx or xlsx."},
  };
  for (const Case& c : cases) {
    auto made = write_chat_office_artifact(c.input);
    ASSERT_FALSE(made) << c.error;
    EXPECT_EQ(made.error().text(), c.error);
  }
  EXPECT_FALSE(fs::exists(work_root() / "Artifacts"));
  auto structured = write_chat_office_artifact(workbook);
  ASSERT_FALSE(structured);
  EXPECT_TRUE(
      structured.error().text().starts_with("Chat XLSX structured workbook has no sheets: "))
      << structured.error().text();
}

TEST_F(OfficeArtifactTest, RunnerScriptOutcomes) {
  // The runner writes the file it is asked for and names itself; its source file is the
  // request with keys ascending.
  const fs::path good = runner("good.mjs", R"(
import fs from "node:fs";
const arg = (k) => process.argv[process.argv.indexOf(k) + 1];
const source = JSON.parse(fs.readFileSync(arg("--input"), "utf8"));
fs.writeFileSync(arg("--out"), "format=" + arg("--format") + " keys=" + Object.keys(source).join(","));
console.log(JSON.stringify({ sourceRunner: "fake-docx" }));
)");
  env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", good.string());
  auto made = write_chat_office_artifact(document("word"));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->source_runner, "fake-docx");
  EXPECT_EQ(nuvra::testing::read_file(made->absolute_path),
            "format=docx keys=format,generator,kind,schemaVersion,sections,title");

  const fs::path failing = runner("bad.mjs", R"(
console.error("  template missing  ");
process.exit(1);
)");
  env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", failing.string());
  auto refused = write_chat_office_artifact(document("xlsx"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Chat XLSX source runner failed: template missing");

  // A runner that cannot be started falls back to the built-in writer.
  env_.set("PATH", (temp_path() / "nowhere").string());
  env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", good.string());
  auto fallback = write_chat_office_artifact(document("docx"));
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(fallback->source_runner, "fallback=ooxml");
}

TEST_F(OfficeArtifactTest, DeckLimitsBeforeAnyFileAndTheFallbackDeck) {
  bj::array slides;
  for (int i = 0; i < 13; ++i) slides.push_back(bj::object{{"title", fmt::format("S{}", i)}});
  auto refused = write_chat_office_deck(bj::object{{"title", "Deck"}, {"slides", slides}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "presentation_source_limit_exceeded: at most 12 slides are supported");
  EXPECT_FALSE(fs::exists(work_root() / "Artifacts"));

  env_.set("PATH", (temp_path() / "nowhere").string());  // no LibreOffice either
  slides.resize(2);
  auto deck = write_chat_office_deck(bj::object{{"title", " Launch "}, {"slides", slides}});
  ASSERT_TRUE(deck) << deck.error().text();
  EXPECT_EQ(deck->source_runner, "fallback=ooxml");
  EXPECT_EQ(deck->file_name, "Launch.pptx");
  EXPECT_EQ(deck->slide_count, 2u);
  ASSERT_EQ(deck->derivative_exports.size(), 1u);
  EXPECT_EQ(deck->derivative_exports[0].at("status"), "blocked");
  EXPECT_EQ(unzip(nuvra::testing::read_file(deck->absolute_path)).size(), 18u);

  // "sourceProgram" needs the runner: no fallback.
  auto program = write_chat_office_deck(
      bj::object{{"title", "P"}, {"slides", slides}, {"sourceProgram", bj::object()}});
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error().text(), "chat-office-pptx-runner.mjs was not found");
}

std::string part_text(const std::vector<Entry>& entries, std::string_view name) {
  const Entry* e = find(entries, name);
  EXPECT_NE(e, nullptr) << name;
  return e ? e->bytes : std::string();
}

TEST_F(OfficeArtifactTest, ShippedRunnersWriteWithTheirLibraries) {
  use_shipped_runners();
  if (HasFatalFailure()) return;
  bj::array slides{bj::object{{"title", "Market <entry>"},
                              {"bullets", bj::array{"Grow & hold"}},
                              {"notes", "say it slowly"},
                              {"kicker", "Plan"}},
                   bj::object{{"title", "Second slide"}, {"bullets", bj::array{"b"}}}};
  auto deck = write_chat_office_deck(bj::object{{"title", "Launch"}, {"slides", slides}});
  ASSERT_TRUE(deck) << deck.error().text();
  EXPECT_EQ(deck->source_runner, "pptxgenjs");
  const auto deck_parts = unzip(nuvra::testing::read_file(deck->absolute_path));
  EXPECT_NE(part_text(deck_parts, "ppt/slides/slide1.xml").find("Market &lt;entry&gt;"),
            std::string::npos);
  EXPECT_NE(part_text(deck_parts, "ppt/slides/slide2.xml").find("Second slide"), std::string::npos);
  fs::path html = deck->absolute_path;
  html.replace_extension("html");
  EXPECT_NE(nuvra::testing::read_file(html).find("Market &lt;entry&gt;"), std::string::npos);

  CreateChatOfficeArtifactInput word = document("docx");
  word.sections = {{"Goals", {"grow <fast>", " "}}};
  auto doc = write_chat_office_artifact(word);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->source_runner, "docx");
  const std::string body =
      part_text(unzip(nuvra::testing::read_file(doc->absolute_path)), "word/document.xml");
  EXPECT_NE(body.find("Quarterly report"), std::string::npos);
  EXPECT_NE(body.find("grow &lt;fast&gt;"), std::string::npos);

  // A described workbook goes only through the runner: its sheets, header and formula.
  CreateChatOfficeArtifactInput book = document("xlsx");
  book.sections.clear();
  book.workbook = bj::parse(R"j({"sheets": [{"name": "Sales", "columns": ["Quarter", "Units"],
      "rows": [["Q1", 3], ["Q2", 4], ["Total", "=SUM(B2:B3)"]]}]})j");
  auto xlsx = write_chat_office_artifact(book);
  ASSERT_TRUE(xlsx) << xlsx.error().text();
  EXPECT_EQ(xlsx->source_runner, "exceljs");
  const auto book_parts = unzip(nuvra::testing::read_file(xlsx->absolute_path));
  EXPECT_NE(part_text(book_parts, "xl/workbook.xml").find("name=\"Sales\""), std::string::npos);
  EXPECT_NE(part_text(book_parts, "xl/worksheets/sheet1.xml").find("<f>SUM(B2:B3)</f>"),
            std::string::npos);

  // The shipped renderer previews the saved workbook.
  fs::create_directories(temp_path() / "preview");
  auto preview = render_workbook_preview(xlsx->absolute_path, temp_path() / "preview");
  ASSERT_TRUE(preview) << preview.error().text();
  const bj::value& sheet = preview->at("sheets").at(0);
  EXPECT_EQ(sheet.at("name"), "Sales");
  EXPECT_EQ(sheet.at("rows").at(3), (bj::array{"Total", "=SUM(B2:B3)"}));
  EXPECT_TRUE(fs::exists(std::string(preview->at("htmlPath").as_string())));

  // A workbook without sheets is the runner's refusal, not a fallback.
  book.workbook = bj::object{{"sheets", bj::array()}};
  auto empty = write_chat_office_artifact(book);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "Chat XLSX source runner failed: the workbook needs at least one sheet in \"sheets\"");

  auto libreoffice = find_libreoffice();
  if (!libreoffice) return;
  for (const auto& [file, title] : {std::pair{deck->absolute_path, "Second slide"},
                                    std::pair{doc->absolute_path, "Quarterly report"},
                                    std::pair{xlsx->absolute_path, "Quarter"}}) {
    auto pdf = convert_office_to_pdf(*libreoffice, file, temp_path() / "shipped-pdf");
    ASSERT_TRUE(pdf) << file << ": " << pdf.error().text();
    const std::string text = test_support::tool_output("pdftotext", {pdf->string(), "-"});
    EXPECT_NE(text.find(title), std::string::npos) << file << ": " << text;
  }
}

TEST_F(OfficeArtifactTest, CalendarFilesAreCheckedThenWrittenUnchanged) {
  const std::string event =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nSUMMARY:Review\r\nEND:VEVENT\r\n"
      "END:VCALENDAR";
  std::string at_limit = event;
  at_limit.insert(at_limit.size() - std::string_view("END:VCALENDAR").size(),
                  std::string(kMaxCalendarSourceBytes - event.size(), 'x'));
  struct Case {
    std::string content;
    const char* error;  // null: written
  } cases[] = {
      {"\n\n  " + event + "\r\n\n", nullptr},
      {at_limit, nullptr},
      {at_limit + "\n", "Calendar source exceeds the 256 KiB Chat artifact limit."},
      {"begin:vcalendar\nend:vcalendar", "Calendar source must be a complete VCALENDAR document."},
      {"BEGIN:VCALENDAR\nBEGIN:VEVENT", "Calendar source must be a complete VCALENDAR document."},
      {"", "Calendar source must be a complete VCALENDAR document."},
  };
  // A second apart, so that each written file is the first of its folder.
  ManualClock clock(parse_rfc3339("2026-02-03T09:05:07Z").value());
  ScopedClockForTesting at(clock);
  for (const Case& c : cases) {
    clock.advance(std::chrono::seconds(1));
    auto made = write_chat_calendar_artifact({std::nullopt, "Team\tsync", c.content});
    if (c.error) {
      ASSERT_FALSE(made) << c.error;
      EXPECT_EQ(made.error().text(), c.error);
      EXPECT_FALSE(fs::exists(work_root() / "Artifacts")) << c.error;
      continue;
    }
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->file_name, "Team sync.ics");
    EXPECT_EQ(made->uri, made->absolute_path);
    EXPECT_EQ(made->media_type, "text/calendar");
    EXPECT_EQ(made->source_runner, "nuvra.chat.calendar.ics");
    EXPECT_TRUE(is_chat_office_document_path(made->absolute_path)) << made->absolute_path;
    EXPECT_EQ(nuvra::testing::read_file(made->absolute_path), c.content);
    EXPECT_EQ(made->bytes, c.content.size());
  }
  auto untitled = write_chat_calendar_artifact({"chat:one", "  ", event});
  ASSERT_TRUE(untitled) << untitled.error().text();
  EXPECT_EQ(untitled->file_name, "Nuvra calendar.ics");
}

TEST_F(OfficeArtifactTest, PdfExportOnlyOfWordDocumentsBelowArtifacts) {
  const std::string refused =
      "pdf_export_source_not_allowed: only Chat Office DOCX documents can be exported to PDF.";
  auto docx = write_docx_package("Export heading", {{"Part", {"line"}}});
  ASSERT_TRUE(docx);
  const fs::path upper = work_root() / "Artifacts" / "staging" / "chat-office" / "c" / "A.DOCX";
  const fs::path outside = temp_path() / "elsewhere" / "deep" / "a.docx";
  const fs::path pdf = work_root() / "Artifacts" / "staging" / "chat-office" / "c" / "a.pdf";
  for (const fs::path& p : {upper, outside, pdf}) nuvra::testing::write_file(p, *docx);
  // "Artifacts" as the document's own folder is not enough, nor "chat-office" below others.
  const fs::path own = temp_path() / "Artifacts" / "b.docx";
  nuvra::testing::write_file(own, *docx);
  const fs::path apart = work_root() / "Artifacts" / "drafts" / "chat-office" / "c" / "a.docx";
  nuvra::testing::write_file(apart, *docx);
  for (const fs::path& p : {outside, pdf, own, upper.parent_path(), apart}) {
    auto r = export_chat_office_pdf_file({p.string()});
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text(), refused) << p;
  }
  auto missing = export_chat_office_pdf_file({(upper.parent_path() / "none.docx").string()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Chat Office document is not readable: "));

  const auto libreoffice = find_libreoffice();
  {
    nuvra::testing::ScopedEnv without;
    without.unset("NUVRA_LIBREOFFICE_PATH");
    without.unset("NUVRA_SOFFICE_PATH");
    without.set("PATH", (temp_path() / "nowhere").string());
    auto blocked = export_chat_office_pdf_file({" " + upper.string() + " "});
    ASSERT_TRUE(blocked) << blocked.error().text();
    EXPECT_EQ(to_json_text(*blocked),
              R"({"format":"pdf","status":"blocked","reasonCode":"runner_unavailable",)"
              R"("message":"LibreOffice (`soffice`) was not found; the PDF can be generated after )"
              R"(local office tooling is installed.","path":null,"fileName":null,)"
              R"("mediaType":null,"bytes":null})");
  }
  {
    // An office program that is there but cannot be started blocks the export as well.
    nuvra::testing::ScopedEnv unusable;
    const fs::path program = temp_path() / "not-a-program" / "soffice";
    nuvra::testing::write_file(program, "plain text");
    unusable.set("NUVRA_LIBREOFFICE_PATH", program.string());
    auto blocked = export_chat_office_pdf_file({upper.string()});
    ASSERT_TRUE(blocked) << blocked.error().text();
    EXPECT_EQ(blocked->status, "blocked");
    EXPECT_EQ(blocked->reason_code, "runner_unavailable");
  }
  if (!libreoffice) return;
  auto ready = export_chat_office_pdf_file({upper.string()});
  ASSERT_TRUE(ready) << ready.error().text();
  ASSERT_EQ(ready->status, "ready") << ready->message.value_or("");
  EXPECT_FALSE(ready->reason_code);
  EXPECT_EQ(fs::path(*ready->path).parent_path(), fs::canonical(upper.parent_path()) / "exports");
  EXPECT_EQ(ready->file_name, "A.pdf");
  EXPECT_EQ(ready->media_type, "application/pdf");
  EXPECT_EQ(ready->bytes, fs::file_size(*ready->path));
  EXPECT_NE(test_support::tool_output("pdftotext", {*ready->path, "-"}).find("Export heading"),
            std::string::npos);

  // A converter that fails is "failed" with its own words.
  const fs::path broken = temp_path() / "bin" / "soffice";
  test_support::write_script(broken, "echo 'no display' >&2\nexit 3\n");
  nuvra::testing::ScopedEnv failing;
  failing.set("NUVRA_LIBREOFFICE_PATH", broken.string());
  auto failed = export_chat_office_pdf_file({upper.string()});
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->reason_code, "pdf_export_failed");
  EXPECT_EQ(failed->message, "no display");
}

TEST_F(OfficeArtifactTest, LibreOfficeOpensEveryPackage) {
  auto libreoffice = find_libreoffice();
  if (!libreoffice) FAIL() << "LibreOffice is not installed";
  const fs::path out = temp_path() / "pdf";
  struct Made {
    std::string name;
    Result<std::string> bytes;
    std::string title;
  } made[] = {
      {"deck.pptx", build_ooxml_package_parts({slide("Deck title one", {"point"})}),
       "Deck title one"},
      {"doc.docx", write_docx_package("Document heading", {{"Part", {"line"}}}),
       "Document heading"},
      {"book.xlsx", write_xlsx_package("Workbook heading", {{"Part", {"cell"}}}),
       "Workbook heading"},
  };
  for (Made& m : made) {
    ASSERT_TRUE(m.bytes) << m.name;
    const fs::path file = temp_path() / m.name;
    nuvra::testing::write_file(file, *m.bytes);
    auto pdf = convert_office_to_pdf(*libreoffice, file, out / m.name);
    ASSERT_TRUE(pdf) << m.name << ": " << pdf.error().text();
    const std::string text = test_support::tool_output("pdftotext", {pdf->string(), "-"});
    EXPECT_NE(text.find(m.title), std::string::npos) << m.name << ": " << text;
  }
}

}  // namespace
}  // namespace nuvra::domain::chat_office
