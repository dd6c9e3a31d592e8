// The brand and product website commands through the real command table, against a loopback
// site standing in for the public one: the proposals as the window reads them, and the page
// fetch's refusals passed on unchanged.
#include <gtest/gtest.h>

#include "domain/image_materials/website_test_fixture.h"
#include "testing/commands/command_cases.h"

namespace nuvra::commands::action_neighbours {
namespace {

namespace im = domain::image_materials;

// Adds nothing to CommandTest; it only gives these tests a suite name of their own.
class WebsiteInspectionCommandTest : public testing::CommandTest {};

TEST_F(WebsiteInspectionCommandTest, ProposalsAreAnsweredAsTheWindowReadsThem) {
  // The host given here is the one both commands ask for below.
  im::LoopbackWebsite site("brand.example.com");
  // One page serves both commands: the title, theme colour and font feed the brand proposal, the
  // JSON-LD product feeds the product proposal.
  site.server.set_answer(
      im::http_answer("200 OK", "Content-Type: text/html\r\n",
                      R"(<title>Acme</title><meta name="theme-color" content="#0a0a0a">)"
                      R"(<script type="application/ld+json">{"@type":"Product","name":"Kettle",)"
                      R"("offers":{"price":30,"priceCurrency":"EUR"},"sku":"K1"}</script>)"
                      R"(<p style="font-family: Lato;">Boil</p>)"));
  auto brand = call("inspect_brand_website", R"({"website":"brand.example.com"})");
  ASSERT_TRUE(brand.ok) << brand.json;
  // The whole answer is compared as text, so member order and empty members count too. The bare
  // host has become an https address with a closing slash, the colour is in upper case, and the
  // page text leaves out the script.
  EXPECT_EQ(brand.json,
            R"({"website":"https://brand.example.com/","title":"Acme","description":"",)"
            R"("colorCandidates":[{"value":"#0A0A0A","evidence":"HTML meta theme-color",)"
            R"("mode":"light","source":"website_theme_color"}],"fontCandidates":[{"value":)"
            R"("Lato","evidence":"CSS font-family"}],"logoCandidates":[],"imageCandidates":[],)"
            R"("pageText":"Acme Boil"})");

  // The title is now "Kettle" from the JSON-LD, not the page's "Acme". Price 30 and currency EUR
  // join into "30 EUR", and the SKU becomes an excerpt ahead of the page text.
  auto product = call("inspect_product_website", R"({"website":"https://brand.example.com/"})");
  ASSERT_TRUE(product.ok) << product.json;
  EXPECT_EQ(product.json,
            R"({"website":"https://brand.example.com/","title":"Kettle","description":"",)"
            R"("price":"30 EUR","category":"","sourceExcerpts":[{"id":"excerpt-1","sourceKind":)"
            R"("product_json_ld","label":"SKU","text":"K1"},{"id":"excerpt-2","sourceKind":)"
            R"("page_text","label":"Page text","text":"Acme Boil"}],"imageCandidates":[]})");

  // This replaces the page above. The request for /again meets the same redirect, so the chain
  // never reaches a page and the fetch gives up.
  site.server.set_answer(im::http_answer("302 Found", "Location: /again\r\n", ""));
  for (const char* command : {"inspect_brand_website", "inspect_product_website"}) {
    auto refused = call(command, R"({"website":"brand.example.com"})");
    ASSERT_FALSE(refused.ok) << command;
    EXPECT_EQ(refused.error(), "The website redirected too many times") << command;
  }
}

}  // namespace
}  // namespace nuvra::commands::action_neighbours
