// The Notion actions against a scripted loopback Notion API and Composio proxy: requests as
// sent, the append plan's refusals before any request, summaries, paging and provider errors.
#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/branches/branch_test_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/notion_support.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service::branches {
namespace {

namespace bj = boost::json;
using namespace branches::testing;
using nuvra::testing::FakeOAuthServer;
using nuvra::testing::OAuthScriptedReply;

// An undashed id of 32 hex digits. It is the page that page() grants, so request paths built from
// it show which page an action really reached.
constexpr std::string_view kPage = "0123456789abcdef0123456789abcdef";
// Set as the configured apiToken. Tests look for it in the Authorization header, and look for its
// absence in error text.
constexpr std::string_view kNotionToken = "secret_notion_integration_token";

// GoogleTest builds a new fixture for each test, so each one starts with its own fake server, with
// no replies scripted and no requests recorded. The helpers below feed execute_notion_action a
// config that points at that server, and the tests then compare the outcome with what the server
// recorded.
class NotionBranchTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base URL ends in "/" on purpose. The tests look requests up under "/v1/search", so a join
  // that kept both slashes would miss the scripted path.
  bj::value config(bool enabled = true) const {
    return bj::object{
        {"appConnections", bj::object{{"notion", bj::object{{"enabled", enabled},
                                                            {"apiToken", kNotionToken},
                                                            {"baseUrl", fake_.origin() + "/"}}}}}};
  }
  // Runs one action over the plain "app:notion" connection and returns the outcome unchecked, so
  // the same helper serves successes and refusals. Tests for a named connection such as
  // "app:notion:work" build their own route instead.
  ExecutorOutcome run(std::string capability, std::optional<records::ResourceHandle> resource,
                      std::string_view input, bool enabled = true) {
    auto route = test_route("notion", capability, std::move(resource), "app:notion");
    return execute_notion_action(env_with_config(config(enabled)), action_input(capability), route,
                                 parse_json(input));
  }
  // Grants search and read but not write. It names no page, so a read through it has to bring a
  // pageId in its input.
  static records::ResourceHandle workspace() {
    return test_resource("notion", "notion.workspace", {"document.search", "document.read"},
                         "notion/workspace/w1");
  }
  // Grants read and write on one page. The URI carries a slug before the id ("My-Plan-0123..."),
  // so reaching the right path also depends on the id being cut out of the slug.
  static records::ResourceHandle page() {
    return test_resource("notion", "notion.page", {"document.read", "document.write"},
                         "notion/page/My-Plan-" + std::string(kPage));
  }
  FakeOAuthServer fake_;
};

TEST(NotionIdsTest, Normalises) {
  // The type is named because the URI table below reuses it; nullopt means that the text holds no
  // id. A slug before 32 hex digits is dropped, a dashed id keeps its dashes, and text without
  // such an id comes back as its last segment, so "page#frag" gives "page".
  struct Case {
    std::string_view text;
    std::optional<std::string> id;
  } cases[] = {
      {"https://www.notion.so/ws/Plan-0123456789abcdef0123456789abcdef?pvs=4",
       "0123456789abcdef0123456789abcdef"},
      {" 01234567-89ab-cdef-0123-456789abcdef ", "01234567-89ab-cdef-0123-456789abcdef"},
      {"page#frag", "page"},
      {"  ", std::nullopt},
      // Trailing "/" go before the last segment is taken.
      {"https://x/", "x"},
      {"https://www.notion.so/Plan-0123456789abcdef0123456789abcdef//",
       "0123456789abcdef0123456789abcdef"},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_notion_page_id(c.text), c.id) << c.text;
  // The prefix has to match exactly, "notion/page/" in lower case and singular. What follows is
  // normalised as above, so a plain word passes and an empty rest gives nothing.
  const Case uris[] = {
      {"notion/page/", std::nullopt},
      {"notion/page/word", "word"},
      {"notion/page/Plan-0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"notion/pages/word", std::nullopt},
      {"Notion/page/word", std::nullopt},
  };
  for (const Case& c : uris) EXPECT_EQ(notion_page_id_from_resource_uri(c.text), c.id) << c.text;
  // Equality ignores both dashes and letter case, which matters because normalising removes
  // neither from a dashed id.
  EXPECT_TRUE(notion_page_ids_equal("01234567-89AB-cdef-0123-456789abcdef",
                                    "0123456789abcdef0123456789ABCDEF"));
}

TEST(NotionAppendPlanTest, RefusalsAndSplitting) {
  const std::string id(kPage);
  std::string fifty;
  // Each turn adds one line and one blank line. Blank lines make no block, so this text gives
  // exactly 50 blocks, the most allowed, and the extra line below gives 51.
  for (int i = 0; i < 50; ++i) fifty += "line\n\n";
  std::string fifty_one = fifty + "one more";
  // One character over the 16000 limit, placed inside a ready-made block, to show that the limit
  // also counts text that arrives through "blocks" and not only through "text".
  const std::string long_text =
      R"({"blocks":[{"type":"paragraph","paragraph":{"rich_text":[{"plain_text":")" +
      std::string(16001, 'a') + R"("}]}}]})";
  // A blank mode counts as append. A "blocks" value that is no array is passed over in favour of
  // "body", but an empty array is an error of its own. "a\n\n b \n" gives 2 blocks, since the
  // blank line is dropped. A parentBlockId may differ from the granted id in dashes and case, but
  // not in its digits.
  struct Case {
    std::string input;
    std::string expected;  // block count or the error
  } cases[] = {
      {R"({"mode":"replace","text":"x"})", "document.write 当前只支持 mode=append。"},
      {R"({"mode":"  ","text":"a\n\n b \n"})", "2"},
      {R"({"parentBlockId":"01234567-89AB-CDEF-0123-456789ABCDEF","text":"x"})", "1"},
      {R"({"parentBlockId":"ffffffffffffffffffffffffffffffff","text":"x"})",
       "document.write parentBlockId 必须匹配已授权的 Notion page resource。"},
      {R"({"blocks":[]})", "document.write blocks 至少需要一个 Notion block。"},
      {R"({"blocks":"text","body":"from body"})", "1"},
      {R"({"text":"   "})", "document.write 需要 inputJson.text 或 blocks。"},
      {R"("just text")", "document.write 需要 inputJson.text 或 blocks。"},
      {bj::serialize(bj::object{{"text", fifty}}), "50"},
      {bj::serialize(bj::object{{"text", fifty_one}}),
       "document.write 生成了 51 段，超过 50 段上限。"},
      {long_text, "document.write 单次最多追加 16000 个字符。"},
  };
  for (const Case& c : cases) {
    // Planning needs only the granted id and the input, so these cases run without a server.
    auto plan = plan_notion_block_append(id, parse_json(c.input));
    // A plan is reduced to its block count and a refusal to its text, so one string column covers
    // both. The input is cut to 80 bytes in the failure message because one case is over 16000
    // long.
    EXPECT_EQ(plan ? std::to_string(plan->blocks.size()) : plan.error().text(), c.expected)
        << c.input.substr(0, 80);
  }
  auto plan = plan_notion_block_append(id, parse_json(R"({"text":"héllo 世界"})"));
  ASSERT_TRUE(plan);
  // Length is counted in characters, not bytes: "héllo 世界" has 8 characters but takes 13 bytes in
  // UTF-8.
  EXPECT_EQ(plan->text_length, 8u);
  EXPECT_EQ(
      json::write(plan->blocks),
      R"([{"object":"block","paragraph":{"rich_text":[{"text":{"content":"héllo 世界"},"type":"text"}]},"type":"paragraph"}])");
}

TEST_F(NotionBranchTest, SearchSendsTheQueryAndSummarisesPages) {
  // Four results, of which one survives: the database is no page, the second is in the trash, and
  // "p2" falls outside the limit of 1.
  fake_.script("/v1/search", {200, "application/json",
                              R"({"has_more":true,"results":[
                  {"object":"database","id":"d1"},
                  {"object":"page","id":"p-trash","in_trash":true},
                  {"object":"page","id":"11111111-2222-3333-4444-555555555555","url":"https://n/1",
                   "last_edited_time":"2026-01-01T00:00:00Z","parent":{"type":"workspace"},
                   "properties":{"Name":{"type":"title","title":[{"plain_text":"Plan"}]}}},
                  {"object":"page","id":"p2"}]})"});
  // Both inputs are out of range: the 250-character query is cut to 200, and the limit of 0 is
  // raised to 1, as the request body below shows.
  auto result = run("document.search", workspace(),
                    R"({"query":")" + std::string(250, 'q') + R"(","limit":0})");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(result) << result.error().message;
  auto requests = fake_.requests_to("/v1/search");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kNotionToken));
  EXPECT_EQ(requests[0].header("notion-version"), "2026-03-11");
  // The whole body is compared as text, so a new field or a different key order in the request
  // breaks this test.
  EXPECT_EQ(requests[0].body,
            R"({"filter":{"property":"object","value":"page"},"page_size":1,"query":")" +
                std::string(200, 'q') +
                R"(","sort":{"direction":"descending","timestamp":"last_edited_time"}})");
  EXPECT_EQ(result->message, "Found 1 Notion page(s).");
  // The dashes of the id are gone in pageId, and "parent" is the parent's type rather than the
  // object. The limit is applied to the reply as well: the server sent more pages than the
  // page_size asked for.
  EXPECT_EQ(
      json::write(result->output_json.at("pages")),
      R"([{"lastEditedTime":"2026-01-01T00:00:00Z","pageId":"11111111222233334444555555555555","parent":"workspace","title":"Plan","url":"https://n/1"}])");
  EXPECT_EQ(result->output_json.at("hasMore"), true);
  EXPECT_EQ(result->detail_json.at("credentialSource"), "config.apiToken");
}

TEST_F(NotionBranchTest, SearchLimitsAndEmptyResults) {
  // 500 is lowered to 20, while "5" is a string and so gives the default of 10. A present but
  // empty "query" wins over "q", so {"query":"","q":"plan"} sends no query at all. "search" works
  // as another name for the query.
  struct Case {
    std::string input;
    std::string sent;  // page_size and query presence
  } cases[] = {
      {R"({"limit":500})", "20 -"},
      {R"({"limit":"5","q":"  "})", "10 -"},
      {R"({"query":"","q":"plan"})", "10 -"},
      {R"({"search":"x","limit":3})", "3 x"},
  };
  for (const Case& c : cases) {
    // One reply is scripted for each turn, matching the one request that each turn makes.
    fake_.script("/v1/search", {200, "application/json", R"({"results":[]})"});
    auto result = run("document.search", workspace(), c.input);
    ASSERT_TRUE(result) << result.error().message;
    // The server keeps the requests of earlier turns, so back() is the one this turn sent.
    const bj::value body = parse_json(fake_.requests_to("/v1/search").back().body);
    const bj::value* query = body.as_object().if_contains("query");
    EXPECT_EQ(std::to_string(body.at("page_size").to_number<std::int64_t>()) + " " +
                  (query ? std::string(query->as_string()) : "-"),
              c.sent)
        << c.input;
    // Only the opening of the message is fixed here; the wording after it may change without
    // breaking the test.
    EXPECT_TRUE(result->message.starts_with("No Notion pages found."));
    EXPECT_EQ(result->detail_json.at("resultCount"), 0);
    EXPECT_EQ(result->output_json.at("hasMore"), false);
  }
}

// A refusal from Notion is one text: status, code and message, each with its fallback; a
// successful reply that is not JSON is kept as {"raw": ...}.
TEST_F(NotionBranchTest, ProviderRepliesBecomeOneTextOrTheirValue) {
  struct Case {
    OAuthScriptedReply reply;
    std::string error;  // empty: answered
  };
  // The fallbacks differ by field. A body that is not JSON becomes the message itself, and a code
  // or message that is no string gives way to the default text. An empty message is still a string
  // and is kept, so the 429 text ends in ": " with nothing after it.
  for (const Case& c : std::vector<Case>{
           {{404, "application/json", R"({"code":"object_not_found","message":"Page not found"})"},
            "Notion API 404 object_not_found: Page not found"},
           {{502, "text/plain", "bad gateway"}, "Notion API 502 notion_api_error: bad gateway"},
           {{400, "application/json", R"({"code":7,"message":["x"]})"},
            "Notion API 400 notion_api_error: unknown Notion API error"},
           {{429, "application/json", R"({"code":"rate_limited","message":""})"},
            "Notion API 429 rate_limited: "},
           {{200, "text/plain", "not json"}, ""},
       }) {
    fake_.script("/v1/search", c.reply);
    auto result = run("document.search", workspace(), R"({"query":"plan"})");
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().message, c.error);
    }
  }
  // The header is found under this spelling and, in the search test above, under lower case, so
  // lookups do not depend on case.
  EXPECT_EQ(fake_.requests_to("/v1/search").back().header("Notion-Version"), "2026-03-11");
  EXPECT_EQ(fake_.requests_to("/v1/search").back().header("Authorization"),
            "Bearer " + std::string(kNotionToken));
}

TEST_F(NotionBranchTest, RefusedBeforeAnyRequest) {
  // Same grants as workspace(), but not active. The refusal must come from the status, as the
  // capability is there.
  auto idle = workspace();
  idle.status = "disabled";
  // Some rows also fix which check comes first. Writing through the workspace with "{}" lacks both
  // a page resource and a text, and the resource is what gets reported.
  struct Case {
    std::string capability;
    std::optional<records::ResourceHandle> resource;
    std::string input;
    bool enabled;
    std::string expected;
  } cases[] = {
      {"document.search", std::nullopt, "{}", true, "document.search 需要 Notion 工作区"},
      {"document.search", idle, "{}", true, "Notion 资源不支持 document.search: res-1"},
      {"document.search", workspace(), "{}", false, "Notion connection 已禁用"},
      {"document.write", page(), R"({"text":"x"})", false, "Notion connection 已禁用"},
      {"document.write", std::nullopt, "{}", true,
       "document.write 需要明确的 Notion page resource"},
      {"document.write", workspace(), "{}", true,
       "Notion document.write 需要 notion.page resource: res-1"},
      {"document.write", page(), R"({"mode":"replace","text":"x"})", true,
       "document.write 当前只支持 mode=append。"},
      {"document.delete", page(), "{}", true, "Notion adapter 不支持执行 notion/document.delete"},
  };
  for (const Case& c : cases) {
    auto result = run(c.capability, c.resource, c.input, c.enabled);
    ASSERT_FALSE(result) << c.expected;
    EXPECT_EQ(result.error().message, c.expected);
  }
  // Checked after the loop, so it covers every row: none of the refusals may have reached the
  // server, not even to look something up.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(NotionBranchTest, WriteAppendsToTheGrantedPage) {
  const std::string path = "/v1/blocks/" + std::string(kPage) + "/children";
  // The middle result has no id. It is left out of appendedBlockIds instead of appearing as null
  // or failing the write.
  fake_.script(path, {200, "application/json", R"({"results":[{"id":"b1"},{"x":1},{"id":"b2"}]})"});
  // The input names another page, but the request has to go to the granted one. Only that path is
  // scripted and inspected.
  auto result = run("document.write", page(), R"({"pageId":"other","text":"one\ntwo"})");
  ASSERT_TRUE(result) << result.error().message;
  auto requests = fake_.requests_to(path);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(parse_json(requests[0].body).at("children").as_array().size(), 2u);
  EXPECT_EQ(json::write(result->output_json.at("appendedBlockIds")), R"(["b1","b2"])");
  // "one" and "two" give 3 + 3 = 6; the newline that splits them into two blocks is not counted.
  EXPECT_EQ(result->output_json.at("textLength"), 6);
  EXPECT_EQ(result->detail_json.at("endpoint"), "blocks.children.append");

  fake_.script(path, {400, "application/json",
                      R"({"code":"validation_error","message":"body failed validation"})"});
  auto refused = run("document.write", page(), R"({"text":"x"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Notion API 400 validation_error: body failed validation");
  // The error text goes back to the caller, so it must not contain the token that the request
  // carried.
  EXPECT_EQ(refused.error().message.find(kNotionToken), std::string::npos);
}

TEST_F(NotionBranchTest, ReadFollowsTheBlockCursor) {
  const std::string page_path = "/v1/pages/" + std::string(kPage);
  const std::string blocks_path = "/v1/blocks/" + std::string(kPage) + "/children";
  fake_.script(page_path, {200, "application/json",
                           R"({"id":"x","url":"https://n/p","created_time":"c","in_trash":false,
                               "properties":{"T":{"type":"title","title":[{"plain_text":"Doc"}]}}})"});
  // Two replies are scripted for the same path and served in the order given, so this is the first
  // page of blocks. The space in the cursor is there to show that the cursor is encoded when it is
  // sent back.
  fake_.script(blocks_path,
               {200, "application/json",
                R"({"results":[{"type":"heading_1","heading_1":{"rich_text":[{"plain_text":"H"}]}}],
                    "has_more":true,"next_cursor":"c 2"})"});
  fake_.script(
      blocks_path,
      {200, "application/json",
       R"({"results":[{"type":"divider","divider":{}},{"type":"image","image":{}}],"has_more":false})"});
  auto result = run("document.read", page(), "{}");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->message, "Notion document.read completed.");
  EXPECT_EQ(result->output_json.at("title"), "Doc");
  // The heading gives "H" and the divider gives "---". The image has no text, so it adds no line,
  // though it still counts as one of the 3 blocks.
  EXPECT_EQ(result->output_json.at("plainText"), "H\n---");
  EXPECT_EQ(result->output_json.at("content"), "H\n---");
  EXPECT_EQ(result->output_json.at("blockCount"), 3);
  // The types are listed in alphabetical order and not in reading order, where the heading comes
  // first.
  EXPECT_EQ(bj::serialize(result->output_json.at("blockTypes")),
            R"(["divider","heading_1","image"])");
  // serialize() keeps the order in which keys were inserted, while the texts made with json::write
  // in these tests have their keys sorted. An expected literal has to follow the writer that is
  // used.
  EXPECT_EQ(bj::serialize(result->output_json.at("blocks").at(2)),
            R"({"id":null,"type":"image","depth":0,"hasChildren":false,"plainText":null})");
  EXPECT_EQ(result->output_json.at("createdTime"), "c");
  // A field that the page reply does not have is reported as null, not left out.
  EXPECT_EQ(result->output_json.at("lastEditedTime"), nullptr);
  EXPECT_EQ(result->output_json.at("inTrash"), false);
  EXPECT_EQ(result->output_json.at("truncated"), false);
  EXPECT_EQ(result->detail_json.at("fetchedBlockPages"), 2);
  auto pages = fake_.requests_to(blocks_path);
  ASSERT_EQ(pages.size(), 2u);
  // The second request has to carry the cursor of the first reply, with "c 2" encoded as "c+2".
  EXPECT_NE(pages[1].target.find("start_cursor=c+2"), std::string::npos) << pages[1].target;
}

TEST_F(NotionBranchTest, ReadWalksChildrenBreadthFirstWithinItsLimits) {
  const std::string id(kPage);
  fake_.script("/v1/pages/" + id, {200, "application/json", R"({"properties":{}})"});
  // Builds one paragraph block as JSON. Braces are doubled because fmt reads single ones as
  // placeholders. The text goes in unescaped, so it must hold no quotes or backslashes.
  const auto para = [](std::string_view block_id, std::string_view text, bool children) {
    return fmt::format(
        R"({{"id":"{}","type":"paragraph","has_children":{},"paragraph":{{"rich_text":[{{"plain_text":"{}"}}]}}}})",
        block_id, children ? "true" : "false", text);
  };
  const auto children_of = [&](std::string_view block_id) {
    return "/v1/blocks/" + std::string(block_id) + "/children";
  };
  // The page: A (with children) then, on its second page, B (with children) and a blank line.
  fake_.script(children_of(id), {200, "application/json",
                                 R"({"results":[)" + para("a", "A", true) +
                                     R"(],"has_more":true,"next_cursor":"k"})"});
  // This reply has no has_more, which ends the paging of the page's own blocks; only then does the
  // walk go down to the children of A and B.
  fake_.script(children_of(id), {200, "application/json",
                                 R"({"results":[)" + para("b", "B", true) + "," +
                                     para("blank", "  ", false) + "]}"});
  fake_.script(children_of("a"),
               {200, "application/json", R"({"results":[)" + para("a1", "A1", true) + "]}"});
  fake_.script(children_of("b"),
               {200, "application/json", R"({"results":[)" + para("b1", "B1", false) + "]}"});
  // The page's children are depth 0; a4, read at depth 4, keeps its children unasked.
  fake_.script(children_of("a1"),
               {200, "application/json", R"({"results":[)" + para("a2", "A2", true) + "]}"});
  fake_.script(children_of("a2"),
               {200, "application/json", R"({"results":[)" + para("a3", "A3", true) + "]}"});
  fake_.script(children_of("a3"),
               {200, "application/json", R"({"results":[)" + para("a4", "A4", true) + "]}"});
  auto result = run("document.read", page(), "{}");
  ASSERT_TRUE(result) << result.error().message;
  // The blank paragraph is left out of the text, although it stays in the block list checked
  // below.
  EXPECT_EQ(result->output_json.at("plainText"), "A\nB\nA1\nB1\nA2\nA3\nA4");
  // Collects id and depth in output order. as_string() throws on anything but a string, which is
  // fine here because every block above has an id.
  std::string order;
  for (const bj::value& block : result->output_json.at("blocks").as_array()) {
    order += fmt::format("{}@{} ", block.at("id").as_string().c_str(),
                         block.at("depth").to_number<int>());
  }
  // A whole level comes before the next one: b1 is listed ahead of a2, although a2 lies under A. A
  // depth-first walk would give a, a1, a2 and so on before b.
  EXPECT_EQ(order, "a@0 b@0 blank@0 a1@1 b1@1 a2@2 a3@3 a4@4 ");
  // a4 says that it has children, so an empty list shows that the depth limit stopped the walk,
  // not a lack of blocks.
  EXPECT_TRUE(fake_.requests_to(children_of("a4")).empty());
  // Two requests for the page itself and one each for a, b, a1, a2 and a3 make 7.
  EXPECT_EQ(result->detail_json.at("fetchedBlockPages"), 7);
  EXPECT_EQ(result->detail_json.at("maxBlockDepth"), 4);
  // No title on the page: the page resource's label stands in.
  EXPECT_EQ(result->output_json.at("title"), "Granted");
}

TEST_F(NotionBranchTest, ReadStopsAtThirtyTwoBlockPages) {
  const std::string id(kPage);
  fake_.script("/v1/pages/" + id, {200, "application/json", R"({"url":"https://n/p"})"});
  // A standing reply, unlike the one-time scripted ones: every request gets the same page with
  // has_more set. The data therefore never ends the loop, and only the limit of 32 can.
  fake_.route(
      "/v1/blocks/" + id + "/children",
      {200, "application/json",
       R"({"results":[{"type":"divider","divider":{}}],"has_more":true,"next_cursor":"n"})"});
  auto result = run("document.read", workspace(), R"({"pageId":")" + id + "\"}");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->output_json.at("truncated"), true);
  EXPECT_EQ(result->output_json.at("blockCount"), 32);
  EXPECT_EQ(result->detail_json.at("fetchedBlockPages"), 32);
  // Counted on the server too, to show that no 33rd request was made and its reply dropped. One
  // divider arrives with each reply, hence also 32 blocks.
  EXPECT_EQ(fake_.requests_to("/v1/blocks/" + id + "/children").size(), 32u);
  // A workspace's label is no page title.
  EXPECT_EQ(result->output_json.at("title"), nullptr);
  EXPECT_EQ(result->output_json.at("url"), "https://n/p");
}

// The page and its first blocks read well, and only the children of "c" fail. The result must be
// an error and not a partial document, which a caller could take for the whole page.
TEST_F(NotionBranchTest, ReadFailsWholeOnABlockError) {
  const std::string id(kPage);
  fake_.script("/v1/pages/" + id, {200, "application/json", "{}"});
  fake_.script("/v1/blocks/" + id + "/children",
               {200, "application/json",
                R"({"results":[{"id":"c","type":"toggle","has_children":true,"toggle":{}}]})"});
  fake_.script("/v1/blocks/c/children", {500, "application/json", R"({"message":"boom"})"});
  EXPECT_FALSE(run("document.read", page(), "{}"));
}

TEST(NotionSearchSummaryTest, IdsTitlesAndSkippedResults) {
  // An id that is not 32 hex digits is passed on unchanged, and a missing title becomes
  // "Untitled".
  auto raw = notion_search_result_summary(parse_json(R"({"object":"page","id":"not-an-id"})"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(
      bj::serialize(*raw),
      R"({"pageId":"not-an-id","title":"Untitled","url":null,"lastEditedTime":null,"parent":null})");
  // There is no "object" field here, so the summary itself does not check for a page;
  // is_notion_page_object does that separately. Dashes are removed from the id, but its upper case
  // stays.
  auto strict = notion_search_result_summary(
      parse_json(R"({"id":"FEDCBA98-7654-3210-FEDC-BA9876543210","parent":"workspace"})"));
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->at("pageId"), "FEDCBA9876543210FEDCBA9876543210");
  EXPECT_TRUE(strict->at("parent").is_null()) << "a parent that is no object has no type";
  // An id that is no string, or a result that is no object, gives no summary rather than one with
  // a null id.
  EXPECT_FALSE(notion_search_result_summary(parse_json(R"({"object":"page","id":7})")));
  EXPECT_FALSE(notion_search_result_summary(parse_json("[]")));
  EXPECT_FALSE(is_notion_page_object(parse_json(R"({"object":["page"]})")));
  // A result without an id is skipped and leaves room under the limit for the next page.
  auto pages = notion_page_summaries(
      parse_json(R"({"results":[{"object":"page"},{"object":"database","id":"d"},
                     {"object":"page","id":"a","in_trash":true},{"object":"page","id":"b"},
                     {"object":"page","id":"c"}]})"),
      1);
  // The limit counts accepted pages, not results looked at: three results are passed over, "b"
  // fills the limit of 1, and "c" is cut.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].at("pageId"), "b");
  // Without a query the key is absent, not null or empty.
  EXPECT_FALSE(notion_search_request_body(std::nullopt, 5).as_object().contains("query"));
}

TEST(NotionKeepPageTest, OnlyLivePagesWithAnIdBecomeResources) {
  struct Case {
    const char* result;
    bool kept;
  };
  // Only the boolean true marks a page as trashed; the string "yes" does not, so that page is
  // kept. The id must be a string, but it need not look like a Notion id.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"object":"page","id":"fedcba98-7654-3210-fedc-ba9876543210"})", true},
           {R"({"object":"page","id":"p1","in_trash":false})", true},
           {R"({"object":"page","id":"p1","in_trash":"yes"})", true},
           {R"({"object":"page","id":"p1","in_trash":true})", false},
           {R"({"object":"database","id":"d1"})", false},
           {R"({"object":"page"})", false},
           {R"({"object":"page","id":7})", false},
           {R"(["page"])", false},
       }) {
    auto kept = keep_notion_page("app:notion", parse_json(c.result));
    EXPECT_EQ(kept.has_value(), c.kept) << c.result;
    // kept may be empty, so its fields are read only after this check.
    if (kept) {
      EXPECT_EQ(kept->instance_id, "app:notion") << c.result;
      EXPECT_EQ(kept->kind, "notion.page") << c.result;
    }
  }
}

TEST(NotionBlockTextTest, TableRowsAndSummaries) {
  // An empty cell keeps its place, which is why the text starts with " | ". A cell without
  // plain_text falls back to text.content, as "c" does.
  EXPECT_EQ(
      notion_block_plain_text(parse_json(
          R"({"type":"table_row","table_row":{"cells":[[],[{"plain_text":"b"}],[{"text":{"content":"c"}}]]}})")),
      " | b | c");
  // Having no text and having empty text are different results: a row without cells gives nullopt,
  // while a paragraph without a body gives "".
  EXPECT_EQ(notion_block_plain_text(parse_json(R"({"type":"table_row","table_row":{}})")),
            std::nullopt);
  EXPECT_EQ(notion_block_plain_text(parse_json(R"({"type":"paragraph"})")), "");
  // Values of the wrong type fall back rather than fail: the number 7 becomes "unknown", and "yes"
  // is not the boolean true.
  EXPECT_EQ(
      bj::serialize(notion_block_summary(parse_json(R"({"type":7,"has_children":"yes"})"), 2)),
      R"({"id":null,"type":"unknown","depth":2,"hasChildren":false,"plainText":null})");
}

TEST_F(NotionBranchTest, NamedConnectionsNeedTheirOwnCredential) {
  // The configured token is present and enabled in this call, so the refusal shows that a named
  // connection does not borrow it.
  auto route = test_route("notion", "document.search", workspace(), "app:notion:work");
  auto result = execute_notion_action(env_with_config(config()), action_input("document.search"),
                                      route, parse_json("{}"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Named Notion connection app:notion:work has no active OAuth credential.");

  // An entry whose token expired, or that was disconnected, speaks for nobody: the named
  // connection has no credential, and "app:notion" falls back to the configured token.
  namespace auth = domain::connectors::auth;
  auth::ConnectionSecretValue secret;
  secret.access_token = "stale-oauth-token";
  ASSERT_TRUE(store_test_connection("app:notion:work", "notion", secret, {},
                                    auth::ConnectionLifecycleState::kTokenExpired));
  ASSERT_TRUE(store_test_connection("app:notion", "notion", secret, {},
                                    auth::ConnectionLifecycleState::kDisconnected));
  // The same call as before, now with a stored but expired entry. The answer has to be the same as
  // with no entry at all.
  result = execute_notion_action(env_with_config(config()), action_input("document.search"), route,
                                 parse_json("{}"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Named Notion connection app:notion:work has no active OAuth credential.");
  fake_.script("/v1/search", {200, "application/json", R"({"results":[]})"});
  auto fallback = run("document.search", workspace(), "{}");
  ASSERT_TRUE(fallback) << fallback.error().message;
  auto searches = fake_.requests_to("/v1/search");
  // A count of one also shows that the two refused calls above sent nothing.
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].header("authorization"), "Bearer " + std::string(kNotionToken));
}

TEST_F(NotionBranchTest, ComposioConnectionsRelayThroughTheProxy) {
  namespace auth = domain::connectors::auth;
  auth::ConnectionSecretValue secret;
  secret.access_token = "composio-api-key";
  auth::ConnectionAuthSnapshot snapshot;
  // The transport entry is what sends this connection through the proxy, and the account id is
  // what the proxy receives as connected_account_id.
  snapshot.connection_config = {{"transport", "composio"}, {"connectedAccountId", "ca_123"}};
  ASSERT_TRUE(store_test_connection("app:notion:work", "notion", secret, snapshot));
  // Points the Composio endpoint at the same fake server, so direct and relayed requests are both
  // recorded there and can be told apart by path.
  env_.set("NUVRA_ENDPOINT_COMPOSIO_API", fake_.origin());
  auto route = test_route("notion", "document.search", workspace(), "app:notion:work");

  // The pilot variable is not set yet. A stored Composio connection alone is not enough, and the
  // call is refused instead of falling back to the configured token.
  auto disabled = execute_notion_action(env_with_config(config()), action_input("document.search"),
                                        route, parse_json("{}"));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message, "Composio Notion pilot is disabled.");

  env_.set("NUVRA_COMPOSIO_NOTION_PILOT", "1");
  // There are two statuses: the HTTP status of the proxy, and the "status" in its body, which is
  // Notion's own. The Notion reply sits under "data".
  fake_.script("/api/v3.1/tools/execute/proxy",
               {200, "application/json",
                R"({"status":200,"data":{"results":[{"object":"page","id":"p1"}]}})"});
  auto result = execute_notion_action(env_with_config(config()), action_input("document.search"),
                                      route, parse_json(R"({"q":"plan"})"));
  ASSERT_TRUE(result) << result.error().message;
  auto relayed = fake_.requests_to("/api/v3.1/tools/execute/proxy");
  ASSERT_EQ(relayed.size(), 1u);
  // The stored secret is the proxy's key and travels in x-api-key. The Notion path and method move
  // into the body.
  EXPECT_EQ(relayed[0].header("x-api-key"), "composio-api-key");
  const bj::value body = parse_json(relayed[0].body);
  EXPECT_EQ(body.at("connected_account_id"), "ca_123");
  EXPECT_EQ(body.at("endpoint"), "/v1/search");
  EXPECT_EQ(body.at("method"), "POST");
  EXPECT_EQ(body.at("body").at("query"), "plan");
  EXPECT_EQ(result->detail_json.at("credentialSource"), "composio");
  // Nothing may go to Notion directly as well, or the search would run twice.
  EXPECT_TRUE(fake_.requests_to("/v1/search").empty());

  // The proxy succeeds with 200 while Notion's own status is 404, so checking only the HTTP status
  // would take this for a success.
  fake_.script("/api/v3.1/tools/execute/proxy",
               {200, "application/json", R"({"status":404,"data":{"object":"error"}})"});
  auto refused = execute_notion_action(env_with_config(config()), action_input("document.search"),
                                       route, parse_json("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Notion through Composio returned HTTP 404.");
}

TEST_F(NotionBranchTest, ComposioProxyAnswersAndRefusedEndpoints) {
  env_.set("NUVRA_ENDPOINT_COMPOSIO_API", fake_.origin());
  env_.set("NUVRA_COMPOSIO_NOTION_PILOT", "1");
  NotionCredential credential;
  credential.token = "composio-api-key";
  credential.composio_account = "ca_";
  struct Case {
    OAuthScriptedReply reply;
    std::string expected;  // the data as JSON text, or the error
  };
  // Any missing or non-numeric inner status reads as 0, so the string "200" is refused, while 201
  // passes. An absent "data" is an error, but a null one is a valid answer. In the last row the
  // HTTP status 502 decides, although the body claims 200.
  const Case cases[] = {
      {{200, "application/json", R"({"status":201,"data":{}})"}, "{}"},
      {{200, "application/json", R"({"status":"200","data":{}})"},
       "Notion through Composio returned HTTP 0."},
      {{200, "application/json", R"({"data":{"a":1}})"},
       "Notion through Composio returned HTTP 0."},
      {{200, "application/json", R"({"status":200})"}, "Composio proxy response has no data."},
      {{200, "application/json", R"({"status":200,"data":null})"}, "null"},
      {{200, "text/html", "<html>"}, "Composio proxy response is invalid."},
      {{502, "application/json", R"({"status":200,"data":{}})"},
       "Composio proxy returned HTTP 502."},
  };
  for (const Case& c : cases) {
    fake_.script("/api/v3.1/tools/execute/proxy", c.reply);
    // The request is the same for every row; only the scripted reply changes. The first recorded
    // request can therefore stand for all of them below.
    auto got =
        notion_composio_proxy_request(credential, "GET", "/v1/blocks/b1/children",
                                      {{"page_size", "100"}, {"start_cursor", "c 1"}}, nullptr);
    EXPECT_EQ(got ? json::write(*got) : got.error().text(), c.expected) << c.reply.body;
  }
  const auto relayed = fake_.requests_to("/api/v3.1/tools/execute/proxy");
  ASSERT_FALSE(relayed.empty());
  const bj::value body = parse_json(relayed[0].body);
  // The query pairs are folded into the endpoint string and encoded there, so "c 1" becomes "c+1".
  EXPECT_EQ(body.at("endpoint"), "/v1/blocks/b1/children?page_size=100&start_cursor=c+1");
  EXPECT_EQ(body.at("method"), "GET");
  EXPECT_TRUE(body.at("body").is_null());

  // Nothing outside the public API's "/v1/" tree leaves, and nothing is sent for it.
  const std::size_t sent = relayed.size();
  // The last path does begin with "/v1/" but climbs out again through "..", so comparing the
  // prefix alone would not be enough.
  for (std::string_view path : {"/v2/search", "@evil.example/v1/search", "/v1/../v2/search"}) {
    auto refused = notion_composio_proxy_request(credential, "POST", path, {}, nullptr);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text(), "Invalid Notion API endpoint.") << path;
  }
  EXPECT_EQ(fake_.requests_to("/api/v3.1/tools/execute/proxy").size(), sent);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches

namespace nuvra::domain::connectors::service::branches {
namespace {

TEST_F(NotionBranchTest, DiscoverySearchTurnsPagesIntoResources) {
  // Five results, of which three become resources: the database and the page with the numeric id
  // do not.
  fake_.script(
      "/v1/search",
      {200, "application/json",
       R"({"results":[)"
       R"({"object":"page","id":"01234567-89ab-cdef-0123-456789abcdef","url":"https://n/p",)"
       R"("properties":{"Name":{"type":"title","title":[{"plain_text":" Plan "}]}}},)"
       R"({"object":"database","id":"db1"},{"object":"page","id":7},)"
       R"({"object":"page","id":"raw-id","name":"  Named  "},{"object":"page","id":"x2"}],)"
       R"("next_cursor":"c2","has_more":true})"});
  // Fields are set by position, so reordering them in the struct would silently mix up the strings
  // here.
  catalog::NotionCredential credential{std::string(kNotionToken), fake_.origin(), "2026-03-11",
                                       "config.apiToken", std::nullopt};
  catalog::ResourceDiscoveryRequest request;
  // The query and the page token come with spaces around them and must be sent without; the size
  // of 0 is raised to 1.
  request.query = "  plan  ";
  request.page_token = " c1 ";
  request.page_size = 0;
  auto out = search_notion_pages_for_discovery(credential, request, "app:notion");
  ASSERT_TRUE(out) << out.error().text();
  auto sent = fake_.requests_to("/v1/search");
  ASSERT_EQ(sent.size(), 1u);
  // Unlike the search action, discovery sends no sort, and it passes a cursor on.
  EXPECT_EQ(sent[0].body,
            R"({"filter":{"property":"object","value":"page"},"page_size":1,"query":"plan",)"
            R"("start_cursor":"c1"})");
  EXPECT_EQ(sent[0].header("notion-version"), "2026-03-11");
  ASSERT_EQ(out->resources.size(), 3u);
  // A title taken from the properties keeps its spaces, while the "name" used for the second
  // result is trimmed.
  EXPECT_EQ(out->resources[0].display_name, " Plan ");
  // Compared with what the catalog builds for the same id instead of a literal. The other entry is
  // given "t" and not " Plan ", so the reference must not depend on that text.
  EXPECT_EQ(out->resources[0].source_ref,
            catalog::notion_page_resource_entry(
                "app:notion", {"01234567-89ab-cdef-0123-456789abcdef", "t", "notion-search", {}})
                .source_ref);
  EXPECT_EQ(out->resources[1].display_name, "Named");
  EXPECT_EQ(out->resources[2].display_name, "Untitled Notion page");
  EXPECT_EQ(json::write(out->summary),
            R"({"apiVersion":"2026-03-11","endpoint":"search","hasMore":true,"nextCursor":"c2",)"
            R"("resultCount":5,"status":"success"})")
      << "every result counts, the database and the page without a text id too";

  fake_.script("/v1/search", {401, "application/json",
                              R"({"code":"unauthorized","message":"API token is invalid."})"});
  // An empty request has neither query nor cursor, and its page size is the default of 25, as the
  // body below shows.
  auto refused = search_notion_pages_for_discovery(credential, {}, "app:notion");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Notion API 401 unauthorized: API token is invalid.");
  EXPECT_EQ(fake_.requests_to("/v1/search").back().body,
            R"({"filter":{"property":"object","value":"page"},"page_size":25})");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches

namespace nuvra::domain::connectors::service::branches {
namespace {

TEST(NotionReadChecksTest, ResourcesAndPageReferences) {
  const std::string other = "fedcba9876543210fedcba9876543210";
  records::ResourceHandle ws =
      test_resource("notion", "notion.workspace", {"document.search", "document.read"},
                    "notion/workspace/default");
  records::ResourceHandle page = test_resource("notion", "notion.page", {"document.read"},
                                               "notion/page/Plan-" + std::string(kPage));
  // The refusal to read another page quotes this name, so the expected text below depends on it.
  page.display_name = "Plan";
  // A blank string in "pageId" still counts as given and hides "id", while a number is skipped and
  // "id" is used. 31 hex digits are one too few and are refused. A page resource supplies its own
  // id for "{}", and accepts the same id written with dashes or capitals, returned without dashes
  // but with its case unchanged.
  struct Case {
    const records::ResourceHandle* resource;
    const char* input;
    std::string expected;
  } cases[] = {
      {&ws, R"({"pageId":"https://www.notion.so/My-Page-fedcba9876543210fedcba9876543210"})",
       other},
      {&ws, "{}",
       "document.read 需要页面 id 或 Notion 链接；没有的话先用 document.search 找到页面"},
      {&ws, R"({"pageId":"  ","id":"fedcba9876543210fedcba9876543210"})",
       "document.read 需要页面 id 或 Notion 链接；没有的话先用 document.search 找到页面"},
      {&ws, R"({"pageId":7,"id":"fedcba9876543210fedcba9876543210"})", other},
      {&ws, R"({"pageId":"0123456789abcdef0123456789abcde"})",
       "不是有效的 Notion 页面 id 或链接: 0123456789abcdef0123456789abcde"},
      {&page, "{}", std::string(kPage)},
      {&page, R"({"pageId":"fedcba9876543210fedcba9876543210"})",
       "这个授权只允许读取页面 Plan，不能读取其他页面"},
      {&page, R"({"pageId":"01234567-89AB-CDEF-0123-456789ABCDEF"})",
       "0123456789ABCDEF0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    auto id = resolve_notion_read_page_id(*c.resource, parse_json(c.input));
    EXPECT_EQ(id ? *id : id.error().text(), c.expected) << c.input;
  }
  const std::string long_ref(300, 'z');
  // Also shows that "url" is accepted as a source of the reference. The message repeats only the
  // first 120 of the 300 characters, so a long input cannot swell the error.
  auto cut = resolve_notion_read_page_id(ws, bj::object{{"url", long_ref}});
  EXPECT_EQ(cut.error().text(), "不是有效的 Notion 页面 id 或链接: " + std::string(120, 'z'));

  EXPECT_EQ(check_notion_read_resource(std::nullopt).error().text(),
            "document.read 需要 Notion 工作区或页面");
  // Two copies that each break one condition, the status or the read capability. Both give the
  // same text, so the message does not say which one failed.
  records::ResourceHandle off = page;
  off.status = "disabled";
  records::ResourceHandle no_read = page;
  no_read.capability_ids = {"document.write"};
  for (const records::ResourceHandle* r : {&off, &no_read}) {
    EXPECT_EQ(check_notion_read_resource(*r).error().text(),
              "Notion 资源不支持 document.read: " + r->id);
  }
  EXPECT_TRUE(check_notion_read_resource(ws));
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches
