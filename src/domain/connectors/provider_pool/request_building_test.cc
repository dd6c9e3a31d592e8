// Request building: placeholders, the path mend, URLs, pages, methods and credentials.
#include "domain/connectors/provider_pool/request_building.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;

// Pins the text that the request builders produce, mostly by comparing whole strings, so a change
// in encoding, ordering or error wording shows up here. Nothing is sent: each test calls a builder
// directly with a hand-made specification, input and credential map. Inputs start as JSON literals
// read through one helper, which dereferences the parse result at once, so those literals have to
// be valid JSON. Several tests reuse one specification and change it between checks, so the order
// of the statements inside them matters.
bj::value request_json(std::string_view text) { return *json::parse(text); }

// Replacement runs member by member over the text built so far: "{a}-{c}" becomes "{b}-{c}", then
// "7-{c}", then "7-null". A number and a null are written as their JSON text.
TEST(ProviderPoolRequests, PlaceholdersAndBodies) {
  // Key order: "a" is replaced before "b", so a text holding "{b}" is replaced again.
  EXPECT_EQ(render_input_placeholders("{a}-{c}", request_json(R"({"a":"{b}","b":7,"c":null})")),
            "7-null");
  // An array has no named members, so the template comes back unchanged instead of failing.
  EXPECT_EQ(render_input_placeholders("{x}", request_json("[1]")), "{x}");
  // The template is walked as a JSON value, into arrays too. Only strings are rendered, so the
  // number 1 stays a number while "{limit}" becomes the string "20", even though the input holds
  // the number 20.
  const bj::value body =
      render_body_template(request_json(R"({"q":"{query}","n":"{limit}","k":[1,"{limit}"]})"),
                           request_json(R"({"query":"a b","limit":20})"));
  // Parsed values are compared, so the order of the object's members plays no part in this check.
  EXPECT_EQ(body, request_json(R"({"q":"a b","n":"20","k":[1,"20"]})"));
}

TEST(ProviderPoolRequests, InputValuesStayOnePathSegment) {
  ProviderRequestSpec spec;
  spec.action_ref = "clickup.list.read";
  spec.path_template = "/api/v2/list/{listId}";
  struct Case {
    std::string input;
    std::string path;
  };
  // Dots are kept inside a longer value, as in "v1.2" or "..%2F..", because the encoded slashes
  // already hold it to one segment. A value that is nothing but ".." has its dots encoded as well,
  // or it would still read as a step up the path.
  const Case cases[] = {
      {R"({"listId":"901"})", "/api/v2/list/901"},
      {R"({"listId":"../../team/1"})", "/api/v2/list/..%2F..%2Fteam%2F1"},
      {R"({"listId":".."})", "/api/v2/list/%2E%2E"},
      {R"({"listId":"a b?c#d"})", "/api/v2/list/a%20b%3Fc%23d"},
      {R"({"listId":"v1.2"})", "/api/v2/list/v1.2"},
      // Braces inserted by a value are encoded too, so they cannot pick up another member.
      {R"({"listId":"{other}","other":"x"})", "/api/v2/list/%7Bother%7D"},
  };
  for (const Case& c : cases) {
    auto path = build_provider_request_path(spec, request_json(c.input), {}, "ClickUp");
    ASSERT_TRUE(path) << c.input;
    EXPECT_EQ(*path, c.path) << c.input;
  }
}

// Configuration values follow a stricter rule than input values: they are trimmed and then
// checked, and a bad one is refused where an input value would be encoded.
TEST(ProviderPoolRequests, ConfigPlaceholders) {
  static constexpr NameValue kPlaceholders[] = {{"cloudName", "cloudName"}};
  ProviderRequestSpec spec;
  spec.action_ref = "cloudinary.asset.list";
  spec.path_template = "/v1_1/{cloudName}/resources/image";
  spec.config_placeholders = kPlaceholders;
  EXPECT_EQ(*build_provider_request_path(spec, bj::object(), {{"cloudName", " demo-1.x_y "}}, "C"),
            "/v1_1/demo-1.x_y/resources/image");
  EXPECT_EQ(build_provider_request_path(spec, bj::object(), {}, "C").error().text(),
            "[connection_config_invalid] C provider-pool action cloudinary.asset.list: "
            "Connection is missing required config field cloudName.");
  // Outer spaces are trimmed, as the first check shows, but a space or a slash inside the value is
  // an error. The message names the field and leaves out its value.
  for (std::string bad : {"a/b", "a b"}) {
    EXPECT_EQ(
        build_provider_request_path(spec, bj::object(), {{"cloudName", bad}}, "C").error().text(),
        "[connection_config_invalid] C provider-pool action cloudinary.asset.list: "
        "Connection config field cloudName is not a safe path segment.");
  }
}

TEST(ProviderPoolRequests, AQueryPlaceholderWithoutItsInputIsLeftOut) {
  // Covers the four outcomes: "q" is dropped because its whole value came from an absent input,
  // "tag" keeps its fixed part "v-", "literal" is no placeholder since its braces hold spaces, and
  // "limit" has nothing to fill.
  static constexpr NameValue kQuery[] = {
      {"q", "{query}"}, {"tag", "v-{missing}"}, {"literal", "{not a name}"}, {"limit", "20"}};
  // Absent inputs stand for nothing, never for their literal placeholder; an input's own text
  // is sent as it was given.
  EXPECT_EQ(
      *build_provider_request_url("https://a.test", "/c", kQuery, request_json("{}"), std::nullopt),
      "https://a.test/c?tag=v-&literal=%7Bnot+a+name%7D&limit=20");
  // Query values are filled in a single pass, unlike the repeated replacement in
  // render_input_placeholders: the text "{missing}" arriving through "query" is not filled again,
  // though the input has a member of that name.
  EXPECT_EQ(*build_provider_request_url("https://a.test", "/c", kQuery,
                                        request_json(R"({"query":"{missing}","missing":"m"})"),
                                        std::nullopt),
            "https://a.test/c?q=%7Bmissing%7D&tag=v-m&literal=%7Bnot+a+name%7D&limit=20");
}

TEST(ProviderPoolRequests, Urls) {
  static constexpr NameValue kQuery[] = {{"q", "{query}"}, {"cursor", "{cursor}"}, {"limit", "20"}};
  // The cursor holds only spaces, which counts as no value, so no case below expects a cursor
  // parameter.
  const bj::value input = request_json(R"({"query":"a b","cursor":"   "})");
  struct Case {
    std::string base;
    std::string path;
    std::string url;
  };
  // The joins differ: a trailing slash on the base must not double, a path without a leading slash
  // gains one, and a path that already has a query is continued with "&" instead of a second "?".
  const Case cases[] = {
      {"https://api.x.test/", "/docs", "https://api.x.test/docs?q=a+b&limit=20"},
      {"https://coda.io/apis/v1", "docs", "https://coda.io/apis/v1/docs?q=a+b&limit=20"},
      {"https://api.x.test", "/s?x=1", "https://api.x.test/s?x=1&q=a+b&limit=20"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*build_provider_request_url(c.base, c.path, kQuery, input, std::nullopt), c.url);
  }
  EXPECT_EQ(
      *build_provider_request_url("https://a.test", "/p", {}, input, PageParameter{"page", "2"}),
      "https://a.test/p?page=2");
  // A base without a scheme is refused. Only the start of the message is compared, which leaves
  // the detail after it free to change.
  EXPECT_TRUE(build_provider_request_url("api.x.test", "/d", {}, input, std::nullopt)
                  .error()
                  .text()
                  .starts_with("provider-pool base URL 无效: "));
}

TEST(ProviderPoolRequests, PagesAndBudgets) {
  ProviderRequestSpec spec;
  spec.pagination_kind = "offset";
  spec.offset_param = "offset";
  spec.page_size = 25;
  // Pages count from 1 and the offset is (page - 1) * page_size, so page 1 gives 0 and page 3 with
  // 25 items gives 50.
  EXPECT_EQ(page_query_parameter(spec, 1, std::nullopt)->second, "0");
  EXPECT_EQ(page_query_parameter(spec, 3, std::nullopt)->second, "50");
  spec.page_size = 0;
  // A page size of 0 is taken as 1, so page 3 gives (3 - 1) * 1 = 2 and the offset still moves
  // forward.
  EXPECT_EQ(page_query_parameter(spec, 3, std::nullopt)->second, "2");
  spec.pagination_kind = "cursor";
  spec.cursor_param = "page_token";
  // The first page has no cursor yet, so no parameter is added; later pages pass on the cursor
  // they are given.
  EXPECT_FALSE(page_query_parameter(spec, 1, std::nullopt));
  EXPECT_EQ(page_query_parameter(spec, 2, "t")->second, "t");
  // The budget is held between 1 and 5: 0 is raised to 1 and 9 is cut to 5. Without a pagination
  // kind it is 1, whatever max_pages says.
  spec.max_pages = 0;
  EXPECT_EQ(page_budget(spec), 1);
  spec.max_pages = 9;
  EXPECT_EQ(page_budget(spec), 5);
  spec.pagination_kind.reset();
  EXPECT_EQ(page_budget(spec), 1);
}

TEST(ProviderPoolRequests, MethodsTokensAndCredentials) {
  // Methods are matched by exact case, so "get" is refused and not turned into "GET".
  EXPECT_EQ(parse_provider_method("get", "x.a.b").error().text(),
            "Nuvra provider-pool does not allow HTTP method get for x.a.b.");
  ConnectionActionRequest r;
  r.display_name = "X";
  r.action = "a.b";
  auth::ConnectionSecretValue secret;
  // A token made only of spaces is reported as missing, not sent.
  secret.access_token = "   ";
  EXPECT_EQ(require_access_token(r, &secret).error().text(),
            "[provider_access_token_missing] X provider-pool action a.b: Connection is missing "
            "an access token.");

  ProviderRequestSpec spec;
  spec.action_ref = "x.a.b";
  spec.header_scheme = "basic";
  spec.basic_username_field = "apiKey";
  spec.basic_password_value = "";
  auto request = build_provider_request("GET", spec, "https://x.test/", "t", {{"apiKey", " u "}},
                                        bj::object(), "X");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers.at(0).second, "Basic dTo=");
  // With the fixed password value removed and no password field set, the basic scheme has no
  // password source, and the build fails before any request exists.
  spec.basic_password_value.reset();
  EXPECT_EQ(build_provider_request("GET", spec, "https://x.test/", "t", {{"apiKey", "u"}},
                                   bj::object(), "X")
                .error()
                .text(),
            "[connection_credential_invalid] X provider-pool action x.a.b: Connection Basic Auth "
            "password source is not configured.");
  spec.header_scheme = "token";
  spec.header_prefix = "Bearer ";
  // A line break in a header value could begin another header, so the token is refused. The
  // message names the action and does not repeat the token.
  EXPECT_EQ(
      build_provider_request("GET", spec, "https://x.test/", "bad\ntoken", {}, bj::object(), "X")
          .error()
          .text(),
      "Invalid provider auth value for x.a.b.");
  // The first text is the header to send, the second the credential field that fills it. The
  // credential map below is empty, so the error names apiKey, not X-Key.
  static constexpr NameValue kNamed[] = {{"X-Key", "apiKey"}};
  spec.header_scheme = "named_headers";
  spec.named_headers = kNamed;
  EXPECT_EQ(build_provider_request("GET", spec, "https://x.test/", "t", {}, bj::object(), "X")
                .error()
                .text(),
            "[connection_credential_invalid] X provider-pool action x.a.b: Connection is missing "
            "required credential field apiKey.");
  // The unavailable group includes 599, its last code; 600 falls through to the general failure
  // code.
  EXPECT_EQ(provider_http_error_code(599), "provider_http_unavailable");
  EXPECT_EQ(provider_http_error_code(600), "provider_http_failed");
  EXPECT_EQ(utils::http_client::http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(utils::http_client::http_status_text(599), "599 <unknown status code>");
}

TEST(ProviderPoolRequests, ABodyCarriesOneContentType) {
  ProviderRequestSpec spec;
  spec.action_ref = "x.a.b";
  spec.body_template = R"({"q":"{query}","page":1})";
  const bj::value input = request_json(R"({"query":"say \"hi\""})");
  // Collects both spellings used in this test, so a default header added beside the
  // specification's own would appear as a second entry and fail the comparison.
  const auto content_types = [](const utils::http_client::HttpRequest& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers) {
      if (name == "Content-Type" || name == "content-type") out.push_back(name + ": " + value);
    }
    return out;
  };
  auto plain = build_provider_request("POST", spec, "https://x.test/", "t", {}, input, "X");
  ASSERT_TRUE(plain);
  EXPECT_EQ(content_types(*plain), std::vector<std::string>{"Content-Type: application/json"});
  // The quotes of the input stay inside one JSON string.
  EXPECT_EQ(plain->body, R"({"page":1,"q":"say \"hi\""})");
  static constexpr NameValue kOwn[] = {{"Accept", "application/json"},
                                       {"content-type", "application/json"}};
  // The specification's own header is recognised despite its lower-case name, so the default is
  // not added and the given spelling is sent.
  spec.static_headers = kOwn;
  auto own = build_provider_request("POST", spec, "https://x.test/", "t", {}, input, "X");
  ASSERT_TRUE(own);
  EXPECT_EQ(content_types(*own), std::vector<std::string>{"content-type: application/json"});
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool
