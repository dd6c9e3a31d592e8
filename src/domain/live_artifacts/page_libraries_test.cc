// The page-library registry, the placeholder rule and standalone previews.
#include "domain/live_artifacts/page_libraries.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/override.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;

std::string entry(std::string_view name, std::string_view version, std::string_view file,
                  std::string_view bytes, std::string_view requires_list = "") {
  return std::string("{\"name\":\"") + std::string(name) + "\",\"version\":\"" +
         std::string(version) + "\",\"requires\":[" + std::string(requires_list) + "],\"file\":\"" +
         std::string(file) + "\",\"sha256\":\"" + sha256_hex_of_bytes(bytes) + "\"}";
}

// three 1.0, an earlier "mech" 1.1 and a current "mech" 1.2 needing three, and a library whose
// file does not match its digest.
PageLibraryRegistry fixture() {
  static const std::string three = "var THREE='</script>x';";
  static const std::string mech12 = "var M=12;";
  static const std::string mech11 = "var M=11;";
  const std::string manifest =
      "{\"schemaVersion\":2,\"libraries\":[" + entry("three", "1.0", "three@1.0.js", three) + "," +
      "{\"name\":\"mech\",\"version\":\"1.2\",\"requires\":[\"three\"],\"file\":\"mech@1.2.js\","
      "\"sha256\":\"" +
      sha256_hex_of_bytes(mech12) +
      "\",\"previous\":[{\"version\":\"1.1\","
      "\"file\":\"mech@1.1.js\",\"sha256\":\"" +
      sha256_hex_of_bytes(mech11) + "\"}]}," +
      "{\"name\":\"bad\",\"version\":\"1\",\"file\":\"bad.js\",\"sha256\":\"00\"}]}";
  return PageLibraryRegistry::from_manifest(manifest, {{"three@1.0.js", three, "MIT notice\n"},
                                                       {"mech@1.2.js", mech12, ""},
                                                       {"mech@1.1.js", mech11, ""},
                                                       {"bad.js", "x", ""}});
}

TEST(PageLibraries, RegistryOffersOnlyMatchingFiles) {
  const PageLibraryRegistry r = fixture();
  EXPECT_TRUE(r.lookup_page_library("three", std::nullopt));
  EXPECT_EQ(r.lookup_page_library("mech", std::nullopt)->version, "1.2");
  EXPECT_EQ(r.lookup_page_library("mech", "1.1")->script, "var M=11;");
  EXPECT_FALSE(r.lookup_page_library("mech", "9.9"));
  EXPECT_FALSE(r.lookup_page_library("bad", std::nullopt));
}

TEST(PageLibraries, RequiredLibrariesComeFirstAndEachNameOnce) {
  const PageLibraryRegistry r = fixture();
  const std::string html =
      "<p>a</p><script data-nuvra-lib=\"MECH\"></script>"
      "<SCRIPT data-nuvra-lib = three >\n</SCRIPT >"
      "<script data-nuvra-lib='mech@1.1'></script>"
      "<script data-nuvra-lib=\"three@9.9.9\"></script>"
      "<script data-nuvra-lib=\"nope\"></script>"
      "<script data-nuvra-lib=\"three\">code()</script>";
  const std::string out = inline_page_libraries(html, r);
  EXPECT_EQ(out,
            "<p>a</p><script data-nuvra-lib-inlined=\"three\">var THREE='<\\/script>x';\n/*!\nMIT "
            "notice\n*/</script><script data-nuvra-lib-inlined=\"mech\">var M=12;</script>"
            "<script data-nuvra-lib=\"three@9.9.9\"></script>"
            "<script data-nuvra-lib=\"nope\"></script>"
            "<script data-nuvra-lib=\"three\">code()</script>");
  EXPECT_EQ(inline_page_libraries("<script DATA-NUVRA-LIB=\"three\"></script>", r),
            "<script DATA-NUVRA-LIB=\"three\"></script>");
}

TEST(PageLibraries, TheProgramCarriesD3AndGsap) {
  const PageLibraryRegistry& r = page_library_registry();
  const PageLibrary* d3 = r.lookup_page_library("d3", std::nullopt);
  ASSERT_TRUE(d3);
  EXPECT_EQ(d3->version, "7.9.0");
  EXPECT_NE(d3->licence.find("ISC"), std::string::npos) << d3->licence.substr(0, 80);
  EXPECT_TRUE(r.lookup_page_library("gsap", "3.13.0"));
  EXPECT_FALSE(r.lookup_page_library("three", std::nullopt));
  const std::string out = inline_page_libraries("<script data-nuvra-lib=\"d3\"></script>");
  EXPECT_EQ(out.rfind("<script data-nuvra-lib-inlined=\"d3\">// https://d3js.org v7.9.0", 0), 0u);
  EXPECT_NE(out.find("\n/*!\nCopyright 2010-2023 Mike Bostock"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 11), "*/</script>");
}

class StandalonePreviewTest : public nuvra::testing::TestEnvironment {};

TEST_F(StandalonePreviewTest, WrittenForInteractiveFormatsAndRemovedOtherwise) {
  PageLibraryRegistry registry = fixture();
  platform::ScopedOverride<PageLibraryRegistry> libraries(registry);
  const auto folder = temp_path();
  ASSERT_TRUE(write_standalone_preview(folder, "interactive_html_v1",
                                       "<script data-nuvra-lib=\"three\"></script>"));
  EXPECT_EQ(nuvra::testing::read_file(folder / "standalone.html")
                .rfind("<script data-nuvra-lib-inlined=\"three\">", 0),
            0u);
  EXPECT_FALSE(std::filesystem::exists(folder / ".standalone.html.tmp"));
  ASSERT_TRUE(write_standalone_preview(folder, "markdown", "x"));
  EXPECT_FALSE(std::filesystem::exists(folder / "standalone.html"));
  ASSERT_TRUE(write_standalone_preview(folder, std::nullopt, "x"));
  EXPECT_EQ(static_site_document_format(
                bj::object{{"document", bj::object{{"format", "nuvra_tool_ui_v1"}}}}),
            "html_template_v1");
  EXPECT_EQ(static_site_document_format(
                bj::object{{"document", bj::object{{"format", "interactive_html_v1"}}}}),
            "interactive_html_v1");
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
