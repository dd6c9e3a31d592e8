// Website pictures: public address screening, image addresses made absolute, and downloads
// from a loopback HTTPS server standing in for a public site (its name pinned to a public
// address that the test network sends to loopback).
#include "domain/image_materials/website_images.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/image_materials/material_test_fixture.h"
#include "domain/image_materials/website_test_fixture.h"
#include "platform/override.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"
#include "utils/json_writer.h"

namespace nuvra::domain::image_materials {
namespace {

namespace bj = boost::json;

TEST(PublicAddressTest, OnlyPublicAddressesPass) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  for (const Case& c : std::vector<Case>{
           {"93.184.216.34", true},   {"8.8.8.8", true},          {"0.0.0.0", false},
           {"255.255.255.255", false}, {"10.1.2.3", false},        {"172.16.0.1", false},
           {"172.31.255.255", false},  {"172.32.0.1", true},       {"192.168.1.5", false},
           {"127.0.0.1", false},       {"169.254.1.1", false},     {"224.0.0.1", false},
           {"239.255.255.255", false}, {"100.64.0.1", false},      {"100.128.0.1", true},
           {"192.0.2.1", false},       {"198.51.100.7", false},    {"203.0.113.9", false},
           {"::", false},              {"::1", false},             {"ff02::1", false},
           {"fe80::1", false},         {"fd00::1", false},         {"2001:db8::1", false},
           {"2606:4700::1111", true},  {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true},
           {"not an address", false},
       }) {
    // The address is printed on failure, since all rows share this one check.
    EXPECT_EQ(is_public_ip_address(c.ip), c.is_public) << c.ip;
  }
}

// The page has both a path and a query, so relative names show what carries over: big.jpg lands
// beside lamp under /products/, and the page's ?x=1 is dropped. A picture's own query stays while
// its fragment goes. Scheme and host come out in lower case with the default port removed, but the
// path keeps its case, as in Lamp.PNG.
TEST(WebsiteImageUrlTest, AddressesResolveAgainstThePage) {
  const std::string page = "https://shop.example.com/products/lamp?x=1";
  struct Case {
    const char* address;
    // With it /logo.svg resolves; without it /logo.SVG is refused, just as the .GIF and .ico rows
    // are.
    bool allow_svg;
    // nullopt marks an address that must be refused, such as one with a user name, plain http or
    // port 8443.
    std::optional<std::string> url;
  };
  for (const Case& c : std::vector<Case>{
           {"/img/Lamp.PNG", false, "https://shop.example.com/img/Lamp.PNG"},
           {"  big.jpg#top ", false, "https://shop.example.com/products/big.jpg"},
           {"//cdn.example.com/a.webp?s=2", false, "https://cdn.example.com/a.webp?s=2"},
           {"HTTPS://CDN.Example.com:443/a.png", false, "https://cdn.example.com/a.png"},
           {"http://cdn.example.com/a.png", false, std::nullopt},
           {"https://user@cdn.example.com/a.png", false, std::nullopt},
           {"https://cdn.example.com:8443/a.png", false, std::nullopt},
           {"/a.GIF", false, std::nullopt},
           {"/favicon.ico", false, std::nullopt},
           {"/logo.SVG", false, std::nullopt},
           {"/logo.svg", true, "https://shop.example.com/logo.svg"},
           // What a browser would encode or convert first.
           {"/img/My Photo.jpg", false, "https://shop.example.com/img/My%20Photo.jpg"},
           {"/fotos/\xc3\xa4.png", false, "https://shop.example.com/fotos/%C3%A4.png"},
           {"//B\xc3\xbc"
            "cher.example/a.png",
            false, "https://xn--bcher-kva.example/a.png"},
           {"\\img\\a.png", false, "https://shop.example.com/img/a.png"},
           {"javascript:alert(1)", false, std::nullopt},
       }) {
    EXPECT_EQ(resolve_website_image_url(c.address, page, c.allow_svg), c.url) << c.address;
  }
}

class WebsiteImageTest : public MaterialProjectTest {
 protected:
  WebsiteImageTest() : site_("img.example.com"), server_(site_.server) {}

  // server_ refers into site_, which is therefore declared first: members are built in declaration
  // order, whatever the order in the constructor's list.
  LoopbackWebsite site_;
  testing::TlsServer& server_;
};

TEST_F(WebsiteImageTest, APictureIsDownloadedFromThePinnedAddress) {
  server_.set_answer(http_answer("200 OK", "Content-Type: image/png\r\n", testing::png_bytes()));
  // The site-relative address needs the second argument to become absolute. Its #x appears neither
  // in the resulting URL nor in the request line checked below.
  auto image = import_website_image("/brand/Logo.png#x", "https://img.example.com/");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->url, "https://img.example.com/brand/Logo.png");
  EXPECT_EQ(image->file.extension, "png");
  EXPECT_EQ(image->file.bytes, testing::png_bytes());
  // A single request shows that the picture came without a redirect or a second try.
  ASSERT_EQ(server_.requests().size(), 1u);
  const std::string request = server_.requests()[0];
  EXPECT_TRUE(request.starts_with("GET /brand/Logo.png HTTP/1.1\r\n")) << request;
  for (const char* header : {"User-Agent: Nuvra Brand Kit Import/1.0", "Accept-Encoding: identity",
                             "Accept: image/svg+xml,image/avif,image/webp,image/apng,image/png,"
                             "image/jpeg",
                             "Host: img.example.com"}) {
    EXPECT_NE(request.find(header), std::string::npos) << header;
  }

  // Drawn from an SVG known by its type alone.
  server_.set_answer(
      http_answer("200 OK", "Content-Type: image/svg+xml; charset=utf-8\r\n",
                  R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"/>)"));
  // /logo has no extension and is still accepted. The picture is not kept as SVG: the file handed
  // back is a PNG.
  auto svg = import_website_image("/logo", "https://img.example.com/");
  ASSERT_TRUE(svg) << svg.error().text();
  EXPECT_EQ(svg->file.extension, "png");
}

TEST_F(WebsiteImageTest, DownloadsThatAreRefused) {
  const std::string site = "https://img.example.com/";
  struct Case {
    const char* name;
    std::string address;
    std::string answer;
    std::string error;
  };
  // The server gives a row's answer for whatever path is asked, so /again.png redirects to itself
  // until the redirect limit stops it. The GIF row shows that the bytes decide and not the
  // declared type, and the SVG row that a handler is found in mixed case and with no Content-Type
  // at all.
  const std::vector<Case> cases = {
      {"a plain HTTP address", "http://img.example.com/a.png", "",
       "Website image must be a public HTTPS image from the official website"},
      {"a redirect loop", "/a.png", http_answer("302 Found", "Location: /again.png\r\n", ""),
       "The website image redirected too many times"},
      {"a redirect to plain HTTP", "/a.png",
       http_answer("301 Moved", "Location: http://img.example.com/a.png\r\n", ""),
       "Website image redirects must use a public HTTPS image"},
      {"a redirect without a location", "/a.png", http_answer("304 Not Modified", "", ""),
       "The website image redirect is invalid"},
      {"a redirect to a private host", "/a.png",
       http_answer("302 Found", "Location: https://private.example.com/a.png\r\n", ""),
       "The website must resolve to a public address"},
      {"a missing picture", "/a.png", http_answer("404 Not Found", "", "gone"),
       "Could not read website image (HTTP 404)"},
      {"a GIF sent as PNG", "/a.png",
       http_answer("200 OK", "Content-Type: image/png\r\n", testing::gif_bytes()),
       "Only PNG, JPEG and WebP reference images are supported"},
      {"an SVG with a handler", "/a.svg",
       http_answer("200 OK", "", R"(<svg xmlns="http://www.w3.org/2000/svg" onLoad="x"/>)"),
       "SVG logo contains unsupported active content"},
      {"a localhost address", "https://localhost/a.png", "",
       "The website must be publicly reachable"},
      {"a .local host", "https://printer.local/a.png", "",
       "The website must be publicly reachable"},
      {"a name that does not resolve", "https://unknown.example.com/a.png", "",
       "The website could not be resolved"},
  };
  for (const Case& c : cases) {
    // An empty answer marks a row that must be refused before any request. It is served as a 500,
    // so a request sent all the same would end in a different message from the expected one.
    server_.set_answer(c.answer.empty() ? http_answer("500 Oops", "", "") : c.answer);
    auto image = import_website_image(c.address, site);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().text(), c.error) << c.name;
  }
  // A declared body over 20 MB is refused before it is read.
  server_.set_answer(
      "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 26214400\r\nConnection: "
      "close\r\n\r\nxx");
  // 26214400 bytes are 25 times 1024 times 1024, while only two bytes follow, so the size message
  // has to come from the header; reading the body would find it cut short.
  EXPECT_EQ(import_website_image("/big.png", site).error().text(),
            "Website image must be at most 20 MB");
}

TEST_F(WebsiteImageTest, AProductSavesAPictureFromItsWebsite) {
  server_.set_answer(http_answer("200 OK", "Content-Type: image/png\r\n", testing::png_bytes()));
  MaterialSetDraft d;
  d.kind = "product";
  d.title = "Lamp";
  d.profile = RawJson{json::write(
      bj::object{{"kind", "product"}, {"productLink", "img.example.com/lamp"}})};
  // The full address and /front.png name the same picture: the latter, resolved against the host
  // of the product link, gives the former.
  d.images.push_back({std::string("a"), "https://img.example.com/front.png", "Front", std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt, std::string("/front.png")});
  auto saved = save_image_material_revision(db_, project_, project_dir_, d, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->set.images.size(), 1u);
  EXPECT_EQ(saved->set.images[0].website_image_url, "https://img.example.com/front.png");
  EXPECT_TRUE(saved->set.images[0].path.ends_with(".png"));

  // Without a website to resolve against nothing is fetched.
  d.profile.reset();
  // The draft still lists its website picture, so the missing profile is the only change made to
  // it since the save that passed.
  auto refused = save_image_material_revision(db_, project_, project_dir_, d, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Add and import the official website before saving website images");
  // The profile is still missing here, yet the message is about the kind, so the kind is checked
  // before the website.
  d.kind = "custom";
  EXPECT_EQ(save_image_material_revision(db_, project_, project_dir_, d, std::nullopt)
                .error()
                .text(),
            "Website images require a brand or product material set");
}

}  // namespace
}  // namespace nuvra::domain::image_materials
