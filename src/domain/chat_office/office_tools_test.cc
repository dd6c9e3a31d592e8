// The office tool lookups, the LibreOffice conversion (the real program and stand-in scripts
// for its failures and its hangs), the skip texts and the staging-area check.
#include "domain/chat_office/office_tools.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "domain/chat_office/office_test_support.h"
#include "platform/process.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::chat_office {
namespace {

namespace fs = std::filesystem;
using test_support::flat_presentation;
using test_support::tool_output;
using test_support::write_script;

class OfficeToolsTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base set-up runs first, then the override variables are cleared, so that a developer's own
  // settings cannot decide which program a test finds.
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("NUVRA_LIBREOFFICE_PATH");
    env_.unset("NUVRA_SOFFICE_PATH");
    env_.unset("NUVRA_PDFTOPPM_PATH");
  }
  fs::path bin(std::string_view name) { return temp_path() / "bin" / name; }
  fs::path profiles() { return data_dir() / "temp" / "office-profiles"; }
  // The parent folder may stay behind, as a conversion only removes its own profile inside it. A
  // parent that was never made counts as clean too, which covers runs that fail early.
  bool no_profile_left() {
    return !fs::exists(profiles()) || nuvra::testing::names_in(profiles()).empty();
  }
};

// Each case sets all three variables, so no case depends on the one before. The files are empty
// and not executable, which suffices because the lookup only asks whether an entry exists.
TEST_F(OfficeToolsTest, ExecutableLookupTakesOverridesThenNamesInPathOrder) {
  const fs::path a = temp_path() / "a", b = temp_path() / "b", c = temp_path() / "c";
  nuvra::testing::write_file(a / "soffice.exe", "");
  nuvra::testing::write_file(b / "libreoffice", "");
  nuvra::testing::write_file(c / "soffice", "");
  nuvra::testing::write_file(temp_path() / "custom-office", "");
  const std::string custom = (temp_path() / "custom-office").string();
  struct Case {
    const char* name;
    std::optional<std::string> libreoffice_var, soffice_var, path;
    std::optional<fs::path> want;
  } cases[] = {
      {"a missing first override falls through to the second", temp_path().string() + "/nope",
       custom, a.string(), fs::path(custom)},
      {"an override of spaces is ignored", "   ", std::nullopt, (a.string() + ":" + b.string()),
       b / "libreoffice"},
      {"soffice.exe is not soffice", std::nullopt, std::nullopt, a.string(), std::nullopt},
      {"the first name wins over an earlier folder", std::nullopt, std::nullopt,
       b.string() + ":" + c.string(), c / "soffice"},
      {"no PATH", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    nuvra::testing::ScopedEnv env;
    // An absent value unsets the variable, which is a different case from the variable set to
    // blanks.
    k.libreoffice_var ? env.set("NUVRA_LIBREOFFICE_PATH", *k.libreoffice_var)
                      : env.unset("NUVRA_LIBREOFFICE_PATH");
    k.soffice_var ? env.set("NUVRA_SOFFICE_PATH", *k.soffice_var) : env.unset("NUVRA_SOFFICE_PATH");
    k.path ? env.set("PATH", *k.path) : env.unset("PATH");
    EXPECT_EQ(find_libreoffice(), k.want) << k.name;
  }
}

// Needs both programs installed on the machine. Once PATH points at an empty folder neither is
// found, which shows that the lookup has no built-in locations to fall back on; an override still
// works then, as it does not depend on PATH.
TEST_F(OfficeToolsTest, TheMachinesLibreOfficeAndPopplerAreFoundAndAnEmptyPathFindsNone) {
  auto office = find_libreoffice();
  auto poppler = find_pdftoppm();
  ASSERT_TRUE(office) << "LibreOffice is installed by scripts/setup";
  ASSERT_TRUE(poppler) << "Poppler is installed by scripts/setup";
  EXPECT_EQ(office->filename(), "soffice");
  EXPECT_EQ(poppler->filename(), "pdftoppm");

  fs::create_directories(temp_path() / "empty");
  env_.set("PATH", (temp_path() / "empty").string());
  EXPECT_EQ(find_libreoffice(), std::nullopt);
  EXPECT_EQ(find_pdftoppm(), std::nullopt);
  write_script(bin("my-pdftoppm"), "exit 0\n");
  env_.set("NUVRA_PDFTOPPM_PATH", bin("my-pdftoppm").string());
  EXPECT_EQ(find_pdftoppm(), bin("my-pdftoppm"));
}

// Two at once: each has its own profile, so neither hands its document to the other's
// instance, and Poppler reads the pages back.
TEST_F(OfficeToolsTest, RealLibreOfficeConvertsSideBySideAndLeavesNoProfile) {
  auto office = find_libreoffice();
  ASSERT_TRUE(office);
  const fs::path first = temp_path() / "in" / "Quarterly deck.pptx";
  const fs::path second = temp_path() / "in" / "other.pptx";
  nuvra::testing::write_file(first, flat_presentation({"Quarterly deck", "Second slide"}));
  nuvra::testing::write_file(second, flat_presentation({"Only slide"}));

  // Both start as failures so that a conversion that never stores its result cannot pass.
  Result<fs::path> a = fail("not run"), b = fail("not run");
  // The thread writes only `b` and this one only `a`; join() comes before either is read, so no
  // lock is needed.
  std::thread other([&] { b = convert_office_to_pdf(*office, second, temp_path() / "out-b"); });
  a = convert_office_to_pdf(*office, first, temp_path() / "out a" / "exports");
  other.join();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  // The target is two levels deep and has a blank in its name, so this also covers creating the
  // folders and passing the path as one argument.
  EXPECT_EQ(*a, temp_path() / "out a" / "exports" / "Quarterly deck.pdf");
  EXPECT_EQ(*b, temp_path() / "out-b" / "other.pdf");
  EXPECT_NE(tool_output("pdfinfo", {a->string()}).find("Pages:           2"), std::string::npos);
  EXPECT_NE(tool_output("pdftotext", {b->string(), "-"}).find("Only slide"), std::string::npos);

  auto pdftoppm = find_pdftoppm();
  ASSERT_TRUE(pdftoppm);
  // A low resolution keeps the drawing quick. The document has two pages, so the number takes one
  // digit and the file is "page-1.png".
  tool_output(pdftoppm->string(), {"-png", "-r", "20", "-f", "1", "-l", "1", a->string(),
                                   (temp_path() / "page").string()});
  EXPECT_TRUE(nuvra::testing::read_file(temp_path() / "page-1.png").starts_with("\x89PNG"));
  EXPECT_TRUE(no_profile_left());
}

// This text is reached only after a successful exit, so the test pins that LibreOffice reports
// success for a file it could not load. That is why the conversion looks for the PDF instead of
// relying on the status.
TEST_F(OfficeToolsTest, RealLibreOfficeOnADocumentItCannotOpenProducesNoPdf) {
  auto office = find_libreoffice();
  ASSERT_TRUE(office);
  const fs::path input = temp_path() / "broken.pptx";
  nuvra::testing::write_file(input, std::string("PK\x03\x04 not a package"));
  auto pdf = convert_office_to_pdf(*office, input, temp_path() / "out");
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().text(), "LibreOffice completed but no PDF was produced.");
  EXPECT_TRUE(no_profile_left());
}

// The stand-in finds its output folder after "--outdir", as LibreOffice does.
constexpr std::string_view kOutdir = "while [ \"$1\" != --outdir ]; do shift; done; out=\"$2\"\n";

// Scripts play the part of LibreOffice, so each outcome can be forced. The input file is never
// created: the conversion does not check it, and the scripts do not read it.
TEST_F(OfficeToolsTest, ConversionResultsOfAStandInProgram) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // the PDF's name, or the error text after "!"
  } cases[] = {
      {"silent failure", "exit 1\n", "!process exited with exit status: 1"},
      {"standard error first", "echo out; echo '  boom  ' >&2; exit 2\n", "!boom"},
      {"else standard output", "echo '  only out '; exit 3\n", "!only out"},
      {"killed by a signal", "kill -9 $$\n", "!process exited with signal: 9"},
      {"another name in capitals", std::string(kOutdir) + "touch \"$out/OTHER.PDF\"\n",
       "OTHER.PDF"},
      {"the stem wins over other PDFs",
       std::string(kOutdir) + "touch \"$out/a.pdf\" \"$out/deck one.pdf\"\n", "deck one.pdf"},
      {"nothing produced", "exit 0\n", "!LibreOffice completed but no PDF was produced."},
  };
  int n = 0;
  for (const Case& k : cases) {
    const fs::path script = bin("soffice-" + std::to_string(n));
    // The counter moves on here, after the script name has used it, so script and folder share a
    // number. A fresh folder for each case keeps one case's PDFs out of the next one's listing.
    const fs::path out = temp_path() / ("out-" + std::to_string(n++));
    write_script(script, k.script);
    auto pdf = convert_office_to_pdf(script, temp_path() / "deck one.pptx", out);
    // The "!" marks an expected error and is cut off before comparing, so "!boom" expects exactly
    // "boom", without the blanks the script printed around it.
    if (k.want.starts_with("!")) {
      ASSERT_FALSE(pdf) << k.name;
      EXPECT_EQ(pdf.error().text(), k.want.substr(1)) << k.name;
    } else {
      ASSERT_TRUE(pdf) << k.name << ": " << pdf.error().text();
      EXPECT_EQ(*pdf, out / k.want) << k.name;
    }
    // Holds for the failing cases too, because the output folder is made before the program
    // starts.
    EXPECT_TRUE(fs::is_directory(out)) << k.name;
  }
  EXPECT_TRUE(no_profile_left());
}

// The script writes one argument per line, then cuts the option name off the first and adds
// "present" if that folder exists. The check has to happen inside the script, since the profile is
// gone once the conversion returns.
TEST_F(OfficeToolsTest, TheArgumentsAndTheProfileOfOneRun) {
  write_script(bin("soffice"),
               "for a in \"$@\"; do echo \"$a\"; done > \"$ARGS_FILE\"\n"
               "p=\"${1#-env:UserInstallation=file://}\"; [ -d \"$p\" ] && echo present >> "
               "\"$ARGS_FILE\"\nexit 1\n");
  env_.set("ARGS_FILE", (temp_path() / "args").string());
  const fs::path input = temp_path() / "in" / "Déjà vu.pptx";
  // The script exits with 1 on purpose: only the recorded arguments matter here, so no PDF has to
  // be produced.
  ASSERT_FALSE(convert_office_to_pdf(bin("soffice"), input, temp_path() / "out"));
  const std::string args = nuvra::testing::read_file(temp_path() / "args");
  // The profile folder's ending is random, so the first line is compared only up to "profile-".
  const std::string prefix = "-env:UserInstallation=file://" + profiles().string() + "/profile-";
  ASSERT_TRUE(args.starts_with(prefix)) << args;
  // Everything after the first line is fixed and can be compared whole, including the order of the
  // options and the accented input name, which is passed unescaped.
  const std::string rest = args.substr(args.find('\n') + 1);
  EXPECT_EQ(rest, "--headless\n--convert-to\npdf\n--outdir\n" + (temp_path() / "out").string() +
                      "\n" + input.string() + "\npresent\n");
  EXPECT_TRUE(no_profile_left());
}

// A blank becomes %20 and "é", two bytes in UTF-8, becomes %C3%A9. Only the profile is passed as a
// URL; the output folder and the input remain plain paths.
TEST_F(OfficeToolsTest, AProfileUrlEscapesWhatAUrlCannotHold) {
  env_.set("NUVRA_DATA_DIR", (temp_path() / "data dir é").string());
  write_script(bin("soffice"), "echo \"$1\" > \"$ARGS_FILE\"; exit 1\n");
  env_.set("ARGS_FILE", (temp_path() / "args").string());
  ASSERT_FALSE(convert_office_to_pdf(bin("soffice"), temp_path() / "x.pptx", temp_path() / "out"));
  const std::string first = nuvra::testing::read_file(temp_path() / "args");
  EXPECT_NE(first.find("/data%20dir%20%C3%A9/temp/office-profiles/profile-"), std::string::npos)
      << first;
}

// A hanging LibreOffice and the helper it started are both ended at the time-out.
TEST_F(OfficeToolsTest, AHangingConversionIsStoppedWithItsWholeProcessGroup) {
  // The script starts a helper, records the helper's process id and its own, then waits. Ending
  // only the script would leave the helper asleep, which the checks below would notice.
  write_script(bin("soffice"), "sleep 60 & echo $! > \"$PIDS\"; echo $$ >> \"$PIDS\"; wait\n");
  env_.set("PIDS", (temp_path() / "pids").string());
  const auto started = std::chrono::steady_clock::now();
  auto pdf = convert_office_to_pdf(bin("soffice"), temp_path() / "x.pptx", temp_path() / "out",
                                   std::chrono::milliseconds(400));
  // The bound lies well below the helper's 60 seconds, so passing it means the run was cut short
  // and did not simply end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().text(), "LibreOffice did not finish within 400 ms and was stopped");
  const std::string pids = nuvra::testing::read_file(temp_path() / "pids");
  // Guards the loop below, which would check nothing if the script had been stopped before writing
  // the ids.
  ASSERT_FALSE(pids.empty());
  // Each id ends in a line break, so `at` lands exactly on the size after the last one and the
  // loop stops.
  for (std::size_t at = 0; at < pids.size();) {
    const std::size_t end = pids.find('\n', at);
    const std::uint32_t pid = std::stoul(pids.substr(at, end - at));
    // An ended process can remain visible for a moment, so each id gets up to 200 waits of 10 ms,
    // about two seconds, before the test fails.
    for (int i = 0; i < 200 && platform::process_alive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(platform::process_alive(pid)) << pid;
    at = end + 1;
  }
  EXPECT_TRUE(no_profile_left());
}

// Error 2 is the system's "no such file". The profile already exists when the start fails, so this
// also covers its removal on that path.
TEST_F(OfficeToolsTest, AProgramThatCannotStartAnswersTheSystemsText) {
  auto pdf = convert_office_to_pdf(temp_path() / "missing-soffice", temp_path() / "x.pptx",
                                   temp_path() / "out");
  ASSERT_FALSE(pdf);
  EXPECT_NE(pdf.error().text().find("(os error 2)"), std::string::npos) << pdf.error().text();
  EXPECT_TRUE(no_profile_left());
}

// A plain file stands where a parent folder is needed, which gives error 20, "not a directory".
// The program named here was never written either; had the run got that far, the number would be
// 2.
TEST_F(OfficeToolsTest, AnOutputFolderThatCannotBeMadeFailsBeforeAnythingRuns) {
  nuvra::testing::write_file(temp_path() / "file", "x");
  auto pdf =
      convert_office_to_pdf(bin("never"), temp_path() / "x.pptx", temp_path() / "file" / "out");
  ASSERT_FALSE(pdf);
  EXPECT_NE(pdf.error().text().find("(os error 20)"), std::string::npos) << pdf.error().text();
}

// The stand-in for pdftoppm writes what its last argument (the file prefix) names, padded as
// Poppler pads for a document of more than nine pages.
constexpr std::string_view kPrefix = "for a; do prefix=\"$a\"; done\n";

// The script writes its pages as 10, 02, 01 and adds two files that are not numbered PNG pages.
// The result must be in numeric order without padding; plain text order would put page-10 before
// page-2.
TEST_F(OfficeToolsTest, PagePicturesAreNumberedInPageOrderAndReplaceTheEarlierOnes) {
  const fs::path out = temp_path() / "package" / "pages";
  nuvra::testing::write_file(out / "page-7.png", "old");
  write_script(bin("pdftoppm"), std::string(kPrefix) +
                                    "for n in 10 02 01; do echo $n > \"$prefix-$n.png\"; done\n"
                                    "touch \"$prefix-x.png\" \"$prefix-03.ppm\"\n");
  auto pages = render_pdf_page_images(bin("pdftoppm"), temp_path() / "doc.pdf", out);
  ASSERT_TRUE(pages) << pages.error().text();
  EXPECT_EQ(*pages,
            (std::vector<fs::path>{out / "page-1.png", out / "page-2.png", out / "page-10.png"}));
  // The content shows that the renaming kept each picture with its own number.
  EXPECT_EQ(nuvra::testing::read_file(out / "page-10.png"), "10\n");
  // The earlier run's page 7 has no counterpart in the new run. Its absence shows that the folder
  // is replaced as a whole and not merged.
  EXPECT_FALSE(fs::exists(out / "page-7.png"));
  // Nothing is left beside the pages.
  EXPECT_EQ(nuvra::testing::names_in(temp_path() / "package"), std::set<std::string>{"pages"});
}

// Covers a failure with a message, a silent failure, and a success that drew nothing. All three
// must leave the old picture as it was, so the cases can share one output folder.
TEST_F(OfficeToolsTest, AFailedPageRunKeepsTheEarlierPages) {
  const fs::path out = temp_path() / "pages";
  nuvra::testing::write_file(out / "page-1.png", "old");
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"echo ' Syntax Error: bad  ' >&2; exit 1\n", "Syntax Error: bad"},
      {"exit 3\n", "process exited with exit status: 3"},
      {"exit 0\n", "pdftoppm completed but drew no page."},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path script = bin("pdftoppm-" + std::to_string(n++));
    write_script(script, c.script);
    auto pages = render_pdf_page_images(script, temp_path() / "doc.pdf", out);
    ASSERT_FALSE(pages) << c.script;
    EXPECT_EQ(pages.error().text(), c.want);
    EXPECT_EQ(nuvra::testing::read_file(out / "page-1.png"), "old");
  }
  // A staging folder left over from any of the three runs would show up here, since it is made
  // beside "pages".
  EXPECT_EQ(nuvra::testing::names_in(temp_path()), (std::set<std::string>{"bin", "pages"}));
}

TEST_F(OfficeToolsTest, ADocumentsPagesThroughTheMachinesLibreOfficeAndPoppler) {
  const fs::path deck = temp_path() / "two pages.pptx";
  nuvra::testing::write_file(deck, flat_presentation({"One", "Two"}));
  auto drawn = render_office_page_images(deck, temp_path() / "exports", temp_path() / "pages");
  ASSERT_TRUE(drawn) << drawn.error().text();
  EXPECT_EQ(drawn->pdf, temp_path() / "exports" / "two pages.pdf");
  ASSERT_EQ(drawn->pages.size(), 2u);
  for (const fs::path& page : drawn->pages) {
    EXPECT_TRUE(nuvra::testing::read_file(page).starts_with("\x89PNG")) << page;
  }
  // A missing tool is the visual rendering text.
  const std::optional<fs::path> office = find_libreoffice();
  ASSERT_TRUE(office);
  env_.set("PATH", (temp_path() / "nothing").string());
  EXPECT_EQ(render_office_page_images(deck, temp_path() / "e", temp_path() / "p").error().text(),
            visual_rendering_skip_message({VisualRenderingProblemKind::kLibreOfficeMissing, ""}));
  // With LibreOffice available again, the missing pdftoppm is the next obstacle. Together the two
  // checks pin the order of the lookups.
  env_.set("NUVRA_LIBREOFFICE_PATH", office->string());
  EXPECT_EQ(render_office_page_images(deck, temp_path() / "e", temp_path() / "p").error().text(),
            visual_rendering_skip_message({VisualRenderingProblemKind::kPopplerMissing, ""}));
}

// The texts are compared in full because they are shown to users as they stand. Only the failure
// text carries the detail.
TEST(VisualRenderingSkipMessage, Texts) {
  EXPECT_EQ(visual_rendering_skip_message({VisualRenderingProblemKind::kLibreOfficeMissing, ""}),
            "Visual rendering skipped: LibreOffice (`soffice`) was not found. Install LibreOffice "
            "to enable slide previews.");
  EXPECT_EQ(visual_rendering_skip_message({VisualRenderingProblemKind::kPopplerMissing, ""}),
            "Visual rendering skipped: Poppler (`pdftoppm`) was not found. Install Poppler to "
            "enable slide previews.");
  EXPECT_EQ(visual_rendering_skip_message({VisualRenderingProblemKind::kRenderingFailed, "x y"}),
            "Visual rendering failed: x y");
}

// Only the names are judged, so none of these paths has to exist. The path that climbs out after
// "chat-office" is refused although the three names stand in order, because a ".." anywhere rules
// a path out before matching begins.
TEST(ChatOfficeStagingPath, Cases) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/home/u/Projects/p/Artifacts/staging/chat-office/t/20260101-000000/deck.pptx", true},
      {"Artifacts/staging/chat-office", true},
      {"./Artifacts/./staging/chat-office/x", true},
      {"/w/Artifacts/Artifacts/staging/chat-office/x", true},
      {"/w/Artifacts/chat-office/x.pptx", false},
      {"/w/artifacts/staging/chat-office/x.pptx", false},
      {"/w/Artifacts/staging/../chat-office/x.pptx", false},
      {"/w/Artifacts/staging/chat-office/../../../elsewhere/x.pptx", false},
      {"staging/chat-office", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_chat_office_document_path(c.path), c.want) << c.path;
}

// Left out are the entry without a Target, the one without an Id, the element with another name
// and the one spelled in lower case. The entry inside Group is kept, and rId2 stays ahead of rId1
// because the order is the document's, not that of the ids.
TEST(RelationshipEntries, OnlyCompleteRelationshipElementsInDocumentOrder) {
  pugi::xml_document part;
  ASSERT_TRUE(part.load_string(
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId2" Type="t" Target="slides/slide1.xml"/>)"
      R"(<Relationship Id="rId3" Type="t"/>)"
      R"(<Other Id="rId4" Target="x"/>)"
      R"(<Relationship Target="no-id.xml"/>)"
      R"(<Group><Relationship Id="rId1" Target="theme/theme1.xml"/></Group>)"
      R"(<relationship Id="rId5" Target="lower.xml"/>)"
      R"(</Relationships>)"));
  EXPECT_EQ(relationship_entries(part), (std::vector<RelationshipEntry>{
                                            {"rId2", "slides/slide1.xml"},
                                            {"rId1", "theme/theme1.xml"},
                                        }));
  // A document with nothing loaded has no nodes to walk and gives an empty list, not an error.
  pugi::xml_document empty;
  EXPECT_TRUE(relationship_entries(empty).empty());
}

// A one-page PDF small enough to write by hand (pdftoppm rebuilds the missing xref table).
constexpr char kOnePagePdf[] =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 72 36]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

// Adds nothing to the fixture; it gives the page drawing tests a suite name of their own.
class PdfRasterTest : public OfficeToolsTest {};

// Unlike render_pdf_page_images, this call draws straight into the folder and lists what was there
// before. "slide-old.png" is therefore part of the answer, while "other-1.png" fails on the prefix
// and "slide-notes.txt" on the extension.
TEST_F(PdfRasterTest, DeckPagesByTheRealPdftoppmListedWithEarlierOnes) {
  auto pdftoppm = find_pdftoppm();
  ASSERT_TRUE(pdftoppm);
  const fs::path pdf = temp_path() / "deck.pdf";
  std::ofstream(pdf, std::ios::binary) << kOnePagePdf;
  const fs::path out = temp_path() / "pages";
  fs::create_directories(out);
  std::ofstream(out / "slide-old.png") << "left by an earlier run";
  std::ofstream(out / "other-1.png") << "x";
  std::ofstream(out / "slide-notes.txt") << "x";
  // Page 5 is asked of a one-page document: pdftoppm stops at the last page, so exactly one
  // picture is added.
  auto pages = rasterize_pdf_pages(*pdftoppm, pdf, out, 72, "slide", 5);
  ASSERT_TRUE(pages) << pages.error().text();
  ASSERT_EQ(pages->size(), 2u);
  // "slide-1.png" comes first because a digit sorts before a letter.
  EXPECT_EQ((*pages)[0].filename(), "slide-1.png");
  EXPECT_EQ((*pages)[1].filename(), "slide-old.png");
  EXPECT_GT(fs::file_size((*pages)[0]), 0u);
}

// Pins the order in which a failure's text is chosen: standard error, then standard output, then
// the exit code, each stream trimmed. The first three runs share a folder, as the scripts draw
// nothing into it.
TEST_F(PdfRasterTest, FailuresKeepTheirTexts) {
  write_script(bin("silent"), "exit 3\n");
  auto silent = rasterize_pdf_pages(bin("silent"), "x.pdf", temp_path() / "a", 72, "p", 1);
  ASSERT_FALSE(silent);
  // "exit code:" is this function's own wording; the other two tool runs say "exit status:".
  EXPECT_EQ(silent.error().text(), "process exited with exit code: 3");
  write_script(bin("noisy"), "echo ' on out ' ; echo '  bad pdf  ' >&2; exit 1\n");
  auto noisy = rasterize_pdf_pages(bin("noisy"), "x.pdf", temp_path() / "a", 72, "p", 1);
  ASSERT_FALSE(noisy);
  EXPECT_EQ(noisy.error().text(), "bad pdf");
  write_script(bin("chatty"), "echo ' on out '; exit 1\n");
  auto chatty = rasterize_pdf_pages(bin("chatty"), "x.pdf", temp_path() / "a", 72, "p", 1);
  ASSERT_FALSE(chatty);
  EXPECT_EQ(chatty.error().text(), "on out");
  const fs::path file = temp_path() / "a-file";
  std::ofstream(file) << "x";
  // The output folder's path is taken by a plain file, so the call fails before the script runs.
  // Only "os error" is checked, which leaves the number open.
  auto blocked = rasterize_pdf_pages(bin("silent"), "x.pdf", file, 72, "p", 1);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find("os error"), std::string::npos) << blocked.error().text();
}

}  // namespace
}  // namespace nuvra::domain::chat_office
