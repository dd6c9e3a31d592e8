// A product profile proposed from a product page: the product found in its structured data,
// the price, title and description with their fall-backs, the excerpts and the pictures, and
// the import from a loopback site.
#include "domain/image_materials/product_website.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/image_materials/website_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::domain::image_materials {
namespace {

constexpr std::string_view kProductPage = "https://shop.example.com/p/lamp";

// The JSON goes in unescaped, so a test can also pass broken text such as "{not json".
std::string product_ld(std::string_view json) {
  return fmt::format(R"(<script type="application/ld+json">{}</script>)", json);
}

// Reads a page from memory, so only the import test at the end needs the loopback site.
ProductWebsiteInspection product_of(std::string_view html) {
  return read_product_website(kProductPage, html);
}

// Flattens each excerpt to one line, "id kind label: text", so that a single comparison checks the
// numbering, the order and the content together.
std::vector<std::string> excerpts(const ProductWebsiteInspection& got) {
  std::vector<std::string> out;
  for (const auto& e : got.source_excerpts) {
    out.push_back(fmt::format("{} {} {}: {}", e.id, e.source_kind, e.label, e.text));
  }
  return out;
}

TEST(ProductWebsiteTest, TheProductIsFoundInTheStructuredData) {
  struct Case {
    const char* name;
    std::string json;
    // No value means that the search must return a null pointer.
    std::optional<std::string> found;  // the product's name
  };
  // The cases fix the order of the search as well as its reach: "mainEntity" wins over "@graph"
  // (C, not D), an array's Offer is passed over for the Product behind it, and the type is matched
  // with its case, so "product" finds nothing.
  const std::vector<Case> cases = {
      {"plain", R"({"@type":"Product","name":"A"})", "A"},
      {"graph with a type list",
       R"({"@graph":[{"@type":"WebSite","name":"Site"},{"@type":["Thing","Product"],"name":"B"}]})",
       "B"},
      {"main entity first",
       R"({"@type":"WebPage","mainEntity":{"@type":"Product","name":"C"},)"
       R"("@graph":{"@type":"Product","name":"D"}})",
       "C"},
      {"graph object", R"({"@graph":{"@type":"Product","name":"E"}})", "E"},
      {"array", R"([{"@type":"Offer"},{"@type":"Product","name":"F"}])", "F"},
      {"other case", R"({"@type":"product","name":"G"})", std::nullopt},
      {"not an object", R"("Product")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.name;
    const boost::json::object* product = find_json_ld_product(*value);
    // Compares presence in both directions, so a product found where none is expected fails too.
    // The null check below is still needed for the cases that rightly find nothing.
    ASSERT_EQ(product != nullptr, c.found.has_value()) << c.name;
    if (product) {
      EXPECT_EQ(product->at("name").as_string(), *c.found) << c.name;
    }
  }
}

TEST(ProductWebsiteTest, AFullProductPage) {
  // The first script is malformed and must not keep the second from being read. The product's
  // lists mix usable entries with ones to be dropped: a number, an http address and an SVG among
  // the pictures, and a property that has a name but no value.
  const std::string html =
      product_ld("{not json") +
      product_ld(R"({"@graph":[{"@type":"WebSite","name":"Shop"},{"@type":["Product"],)"
                 R"("name":"Desk &amp; Lamp","description":"<p>Warm light</p>",)"
                 R"("image":["/img/1.png",{"url":"https://cdn.example.com/2.jpg"},7,)"
                 R"("http://cdn.example.com/3.png","/img/4.svg"],)"
                 R"("offers":[{"price":24.5,"priceCurrency":"EUR"},{"price":"1"}],)"
                 R"("category":"Lighting","brand":{"@type":"Brand","name":"Lumo"},)"
                 R"("sku":1234,"mpn":"M-1","additionalProperty":[)"
                 R"({"name":"Height","value":40,"unitText":"cm"},{"value":"Oak"},)"
                 R"({"name":"Colour"},{"name":"Height","value":40,"unitText":"cm"}]}]})") +
      R"(<meta property="og:title" content="OG title"><meta property="og:image" )"
      R"(content="/img/1.png"><title>Page</title><h1>Desk Lamp</h1><p>Bright.</p>)";
  const ProductWebsiteInspection got = product_of(html);
  EXPECT_EQ(got.website, kProductPage);
  EXPECT_EQ(got.title, "Desk & Lamp");
  EXPECT_EQ(got.description, "Warm light");
  // The first offer gives the price, number and currency joined by a space; the second offer's "1"
  // is ignored.
  EXPECT_EQ(got.price, "24.5 EUR");
  EXPECT_EQ(got.category, "Lighting");
  // The second Height is identical to the first and adds nothing, Colour has no value and is left
  // out, and the nameless Oak gets the label "Specification". The page text comes last and holds
  // the title and heading but not the scripts.
  EXPECT_EQ(excerpts(got), (std::vector<std::string>{
                               "excerpt-1 product_json_ld Category: Lighting",
                               "excerpt-2 product_json_ld Brand: Lumo",
                               "excerpt-3 product_json_ld SKU: 1234",
                               "excerpt-4 product_json_ld MPN: M-1",
                               "excerpt-5 product_json_ld Height: 40 cm",
                               "excerpt-6 product_json_ld Specification: Oak",
                               "excerpt-7 page_text Page text: Page Desk Lamp Bright.",
                           }));
  // Of six entries, counting og:image, two remain: 7, the http address and the SVG are refused,
  // and og:image repeats the first picture. The alt text is the product's decoded name.
  const std::vector<WebsiteImageCandidate> images = {
      {"https://shop.example.com/img/1.png", "Desk & Lamp", "Product structured data"},
      {"https://cdn.example.com/2.jpg", "Desk & Lamp", "Product structured data"},
  };
  EXPECT_EQ(got.image_candidates, images);
}

TEST(ProductWebsiteTest, PricesAndTheirCurrency) {
  struct Case {
    std::string offers;
    std::string price;
  };
  // A currency that is not a string is dropped while the price stays ("3"). A price that is
  // neither number nor string, or offers given as bare text, leave the price empty.
  for (const Case& c : std::vector<Case>{
           {R"({"price":20})", "20"},
           {R"({"price":"19.99","priceCurrency":"USD"})", "19.99 USD"},
           {R"([{"price":3,"priceCurrency":1}])", "3"},
           {R"([])", ""},
           {R"({"price":true})", ""},
           {R"("5 USD")", ""},
       }) {
    const auto got = product_of(product_ld(R"({"@type":"Product","offers":)" + c.offers + "}"));
    EXPECT_EQ(got.price, c.price) << c.offers;
  }
}

TEST(ProductWebsiteTest, APageWithoutStructuredData) {
  // og:title is set against a differing title element to show which one wins; its entity is
  // decoded and its outer spaces are trimmed.
  const auto got =
      product_of(R"(<title>Page title</title><meta name="description" content="Meta text">)"
                 R"(<meta property="og:title" content="  OG &amp; title "><p>Body</p>)");
  EXPECT_EQ(got.title, "OG & title");
  EXPECT_EQ(got.description, "Meta text");
  EXPECT_EQ(got.price, "");
  EXPECT_EQ(got.category, "");
  EXPECT_EQ(excerpts(got),
            (std::vector<std::string>{"excerpt-1 page_text Page text: Page title Body"}));
  // The title falls back from og:title to the title element, then to an empty string rather than
  // to the body text.
  EXPECT_EQ(product_of("<title>Only</title>").title, "Only");
  EXPECT_EQ(product_of("<p>x</p>").title, "");
}

TEST(ProductWebsiteTest, ListsStopAtTwelve) {
  std::string images;
  // Fifteen pictures, three more than are kept; the comma goes before each entry but the first, to
  // keep the JSON valid.
  for (int i = 1; i <= 15; ++i) images += fmt::format(R"({}"/i/{}.png")", i > 1 ? "," : "", i);
  std::string properties;
  for (int i = 1; i <= 6; ++i) {
    properties += fmt::format(R"({}{{"name":"P{}","value":"v{}"}})", i > 1 ? "," : "", i, i);
  }
  // Seven structured excerpts, then a page text of eight words of 500 characters, each a chunk
  // of its own.
  std::string words;
  for (int i = 0; i < 8; ++i) words += std::string(500, static_cast<char>('a' + i)) + " ";
  // The properties stand under "additionalProperties" here and under "additionalProperty" in the
  // full page test, so both spellings must be read.
  const auto got =
      product_of(product_ld(R"({"@type":"Product","category":"C","image":[)" + images +
                            R"(],"additionalProperties":[)" + properties + "]}") +
                 R"(<meta property="og:image" content="/social.png"><p>)" + words + "</p>");
  // The sizes are asserted before the lists are indexed. Pictures 13 to 15 and the social picture
  // fall past the limit, which leaves 12.png as the last.
  ASSERT_EQ(got.image_candidates.size(), 12u);
  EXPECT_EQ(got.image_candidates.back().url, "https://shop.example.com/i/12.png");
  ASSERT_EQ(got.source_excerpts.size(), 12u);
  // Category takes index 0 and P1 to P6 take 1 to 6, so the page text starts at index 7. Five
  // chunks, a to e, fill the list to twelve, and f, g and h are dropped.
  EXPECT_EQ(got.source_excerpts[6].label, "P6");
  EXPECT_EQ(got.source_excerpts[7].text, std::string(500, 'a'));
  EXPECT_EQ(got.source_excerpts[11].id, "excerpt-12");
  EXPECT_EQ(got.source_excerpts[11].text, std::string(500, 'e'));
}

TEST(ProductWebsiteTest, ExcerptsIgnoredKeepTheIdsInOrder) {
  std::vector<ProductProfileSourceExcerpt> list;
  // Markup and spaces are removed before the text is judged, so this one is empty and takes no id.
  add_source_excerpt(list, "page_text", "Page text", " <b></b> ");
  add_source_excerpt(list, "page_text", "Page text", "one");
  // Cleans to "one" and repeats the excerpt before it, so it is ignored.
  add_source_excerpt(list, "page_text", "Page text", " <i>one</i> ");
  // Same label and text but another source kind, which makes it an excerpt of its own.
  add_source_excerpt(list, "product_json_ld", "Page text", "one");
  add_source_excerpt(list, "product_json_ld", "<b>Size</b>", "two");
  ASSERT_EQ(list.size(), 3u);
  // The ids count kept excerpts, not calls: the fifth call gives "excerpt-3".
  EXPECT_EQ(list[1].id, "excerpt-2");
  EXPECT_EQ(list[2].id, "excerpt-3");
  EXPECT_EQ(list[2].label, "Size");
}

TEST(ProductWebsiteTest, TheImportReadsThePageAfterItsRedirect) {
  LoopbackWebsite site("shop.example.com");
  // The target is relative, so the import must resolve it against the address it asked for.
  site.server.set_answer_for("/lamp", http_answer("301 Moved", "Location: /p/lamp\r\n", ""));
  site.server.set_answer_for(
      "/p/lamp",
      http_answer("200 OK", "Content-Type: text/html; charset=utf-8\r\n",
                  product_ld(R"({"@type":"Product","name":"Lamp","image":"lamp.webp"})")));
  auto got = inspect_product_website("shop.example.com/lamp");
  ASSERT_TRUE(got) << got.error().text();
  // The website is the address after the redirect, and "lamp.webp" is resolved against it:
  // "/p/lamp.webp", not "/lamp.webp". The page holds nothing but the script, so there are no
  // excerpts.
  EXPECT_EQ(to_json_text(*got),
            R"({"website":"https://shop.example.com/p/lamp","title":"Lamp","description":"",)"
            R"("price":"","category":"","sourceExcerpts":[],"imageCandidates":[{"url":)"
            R"("https://shop.example.com/p/lamp.webp","alt":"Lamp","evidence":)"
            R"("Product structured data"}]})");

  // Replaces the redirect with an error status, which must come back as an error and not as an
  // empty profile.
  site.server.set_answer_for("/lamp", http_answer("404 Not Found", "", ""));
  EXPECT_EQ(inspect_product_website("shop.example.com/lamp").error().text(),
            "Could not read the website (HTTP 404)");
}

}  // namespace
}  // namespace nuvra::domain::image_materials
