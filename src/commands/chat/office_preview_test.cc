// Office previews through the command: the kind from the name or the content type, the
// structure that goes with each kind, and the refusals of what is not an Office package.
#include "commands/chat/office_preview.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_office/ooxml_package.h"
#include "testing/commands/command_cases.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::commands::chat {
namespace {

namespace bj = boost::json;

// Builds an Office package in memory from part names and their contents. A part that cannot be
// added is reported without stopping the test, and a package that cannot be finished gives an
// empty string, which the preview then has to deal with.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  domain::chat_office::OoxmlPackage package("TEST");
  for (const auto& [name, bytes] : parts) EXPECT_TRUE(package.add(name, bytes));
  auto bytes = package.finish();
  return bytes ? *bytes : std::string();
}

// One paragraph with one run. The text goes into the XML unescaped, so it must not contain
// characters such as "<" or "&".
std::string docx(const std::string& text) {
  return zip_of({{"word/document.xml",
                  fmt::format("<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>{}</w:t></w:r>"
                              "</w:p></w:body></w:document>",
                              text)}});
}

// The sheet is found through a chain that has to match: "rId1" in the workbook, the same id in the
// relationships, and a target relative to the xl folder. The text cell is an inline string, so no
// shared strings part is needed.
std::string xlsx() {
  return zip_of(
      {{"xl/workbook.xml",
        R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
       {"xl/worksheets/sheet1.xml",
        R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>n</t></is></c><c r="B1"><v>7</v></c></row></sheetData></worksheet>)"}});
}

// Two paragraphs on one slide: the first is expected back as the slide's title, and both appear in
// the text.
std::string pptx() {
  return zip_of({{"ppt/slides/slide1.xml",
                  "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:r><a:t>Plan</a:t></a:r></a:p>"
                  "<a:p><a:r><a:t>ship it</a:t></a:r></a:p></p:sld>"}});
}

class OfficePreviewTest : public testing::CommandTest {
 protected:
  testing::CommandOutcome preview(const std::string& name, const std::optional<std::string>& type,
                                  const std::string& bytes) {
    // The spaces before and the newline after the Base64 make each call depend on the trimming
    // that comes before decoding.
    bj::object args{{"name", name}, {"dataBase64", "  " + base64_encode(bytes) + "\n"}};
    // A missing type is sent as an explicit null here; the direct calls in the refusal test leave
    // the key out instead.
    args["contentType"] = type ? bj::value(*type) : bj::value(nullptr);
    return call("extract_office_preview", bj::serialize(args));
  }
};

TEST_F(OfficePreviewTest, EachKindAnswersItsOwnStructure) {
  // Upper-case endings show that the name's case does not matter, and "notes.txt" is recognised by
  // its content type alone. The workbook's empty text means that its text is not compared.
  struct Case {
    std::string name;
    std::optional<std::string> type;
    std::string bytes, kind, key, text;
  } cases[] = {
      {"Report.DOCX", std::nullopt, docx("Hello"), "word", "word", "Hello"},
      {"notes.txt", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       docx("Typed"), "word", "word", "Typed"},
      {"Report.XLSX", std::nullopt, xlsx(), "workbook", "workbook", ""},
      {"deck.pptx", std::nullopt, pptx(), "slides", "slides", "## Slide 1\n- Plan\n- ship it"},
  };
  for (const Case& c : cases) {
    auto answered = preview(c.name, c.type, c.bytes);
    ASSERT_TRUE(answered.ok) << c.name << ": " << answered.json;
    const bj::value v = *json::parse(answered.json);
    EXPECT_EQ(v.at("kind"), bj::value(c.kind)) << c.name;
    // Four members are the kind, the preview, the text and one structure. The two structures left
    // unset are omitted from the JSON, not written as null.
    EXPECT_EQ(v.as_object().size(), 4u) << "exactly one structure: " << answered.json;
    EXPECT_TRUE(v.as_object().contains(c.key)) << answered.json;
    if (!c.text.empty()) {
      EXPECT_EQ(v.at("textContent"), bj::value(c.text)) << c.name;
    }
  }
  const bj::value deck = *json::parse(preview("deck.pptx", std::nullopt, pptx()).json);
  // The preview is the text content with its line breaks turned into spaces, which puts the three
  // lines on one.
  EXPECT_EQ(deck.at("preview"), "## Slide 1 - Plan - ship it");
  // The outer "slides" is the record's field, the inner one the list inside the structure.
  EXPECT_EQ(deck.at("slides").at("slides").at(0).at("title"), "Plan");
  const bj::value book = *json::parse(preview("Report.XLSX", std::nullopt, xlsx()).json);
  EXPECT_EQ(book.at("workbook").at("sheetNames"), (bj::array{"Data"}));
}

TEST_F(OfficePreviewTest, Refusals) {
  // "photo.png" holds a valid document and is still refused for its type, before its bytes matter.
  // "table.csv" gets past that check and fails only as an archive. The broken document's error
  // shows the word XML added after the part's name.
  struct Case {
    std::string name;
    std::optional<std::string> type;
    std::string bytes, error;
  } cases[] = {
      {"photo.png", "image/png", docx("x"), "Unsupported Office file type: photo.png"},
      {"table.csv", std::nullopt, "a,b\n1,2\n", "Failed to read Office archive: "},
      {"empty.docx", std::nullopt, docx(""), "No displayable content was extracted from empty.docx"},
      {"no-body.docx", std::nullopt,
       zip_of({{"word/document.xml", "<w:document xmlns:w=\"w\"/>"}}),
       "DOCX body node is missing"},
      {"broken.docx", std::nullopt, zip_of({{"word/document.xml", "<w:document"}}),
       "Failed to parse word/document.xml XML: "},
  };
  for (const Case& c : cases) {
    auto answered = preview(c.name, c.type, c.bytes);
    EXPECT_FALSE(answered.ok) << c.name;
    // Only the beginning is compared, because some of these messages go on with a cause from the
    // reader.
    EXPECT_TRUE(answered.error().starts_with(c.error)) << c.name << ": " << answered.error();
  }
  auto bad = call("extract_office_preview", R"({"name":"a.docx","dataBase64":"%%%"})");
  EXPECT_TRUE(bad.error().starts_with("Failed to parse Office file content: ")) << bad.json;
  // The name is missed while the arguments are read, so the preview itself does not run.
  auto missing = call("extract_office_preview", R"({"dataBase64":"AA=="})");
  EXPECT_EQ(missing.error(),
            "invalid args `name` for command `extract_office_preview`: command "
            "extract_office_preview missing required key name");
}

}  // namespace
}  // namespace nuvra::commands::chat
