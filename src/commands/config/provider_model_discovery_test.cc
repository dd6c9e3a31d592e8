// Model discovery: the URL and listing rules as tables, then the command against a loopback
// model service (keys, refusals, redirects, the body limit).
#include "commands/config/provider_model_discovery.h"

#include <gtest/gtest.h>

#include "commands/config/app_config.h"
#include "commands/config/config_json.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;

TEST(ModelDiscoveryUrl, BuildsTheListingUrlOrRefuses) {
  struct Case {
    std::string_view base;
    ModelDiscoveryKind kind;
    std::string_view want;  // empty: refused
  } cases[] = {
      {"http://127.0.0.1:11434/v1", ModelDiscoveryKind::kOllama, "http://127.0.0.1:11434/api/tags"},
      {"https://h.example/v1/", ModelDiscoveryKind::kOpenAiCompatible, "https://h.example/v1/models"},
      {"https://h.example", ModelDiscoveryKind::kOpenAiCompatible, "https://h.example/v1/models"},
      {"https://h.example/", ModelDiscoveryKind::kOpenAiCompatible, "https://h.example/v1/models"},
      {"https://h.example///", ModelDiscoveryKind::kElevenLabs, "https://h.example/v1/models"},
      {"https://h.example/openai", ModelDiscoveryKind::kOpenAiCompatible,
       "https://h.example/openai/models"},
      {"  https://h.example:8443/v1  ", ModelDiscoveryKind::kOpenAiCompatible,
       "https://h.example:8443/v1/models"},
      {"ftp://h.example/v1", ModelDiscoveryKind::kOpenAiCompatible, ""},
      {"https://user@h.example/v1", ModelDiscoveryKind::kOpenAiCompatible, ""},
      {"https://user:pw@h.example/v1", ModelDiscoveryKind::kOpenAiCompatible, ""},
      {"https://h.example/v1?x=1", ModelDiscoveryKind::kOpenAiCompatible, ""},
      {"https://h.example/v1#top", ModelDiscoveryKind::kOpenAiCompatible, ""},
      {"h.example/v1", ModelDiscoveryKind::kOpenAiCompatible, ""},
      {"", ModelDiscoveryKind::kOllama, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> url = normalize_model_service_url(c.base, c.kind);
    if (c.want.empty()) {
      ASSERT_FALSE(url) << c.base;
      // A wrong scheme, user info, a query, a fragment, a missing scheme and empty input share
      // this one text, so a caller cannot tell the causes apart.
      EXPECT_EQ(url.error().text(), "Invalid model service URL");
    } else {
      // The streamed operands are evaluated only when the assertion fails, so url.error() is not
      // touched on a successful result.
      ASSERT_TRUE(url) << c.base << ": " << url.error().text();
      EXPECT_EQ(*url, c.want) << c.base;
    }
  }
}

// The provider name is looked at first and the API type second. Matching is case-sensitive:
// "ElevenLabs" is not "elevenlabs", so it falls through to the OpenAI-compatible kind.
TEST(ModelDiscoveryKindTest, NameWinsOverTypeAndComparisonsAreExact) {
  EXPECT_EQ(model_discovery_kind("elevenlabs", "openai-completions"),
            ModelDiscoveryKind::kElevenLabs);
  EXPECT_EQ(model_discovery_kind("ollama", "openai-completions"), ModelDiscoveryKind::kOllama);
  EXPECT_EQ(model_discovery_kind("mine", "ollama"), ModelDiscoveryKind::kOllama);
  EXPECT_EQ(model_discovery_kind("ElevenLabs", "openai-responses"),
            ModelDiscoveryKind::kOpenAiCompatible);
}

// Each kind reads its own field: "id" under "data", "name" under "models", or "model_id" in a bare
// array. Ids are trimmed before duplicates are dropped and the rest sorted, and entries without a
// usable text id are skipped without failing the list.
TEST(ModelListIds, KeepsUsableIdsSortedOnce) {
  // These sit on either side of the length limit: 512 bytes is kept and 513 is dropped. The long
  // id comes first in its body, which shows that reading goes on after a skipped entry.
  const std::string id512(512, 'm');
  const std::string id513(513, 'n');
  struct Case {
    std::string body;
    ModelDiscoveryKind kind;
    std::vector<std::string> want;
    // Kept apart from an empty want because an empty "data" array is a valid answer with no
    // models, while a null or absent list is an error.
    bool refused = false;
  } cases[] = {
      {R"({"data":[{"id":" b "},{"id":"a"},{"id":"a"},{"id":""},{"name":"c"},"d"]})",
       ModelDiscoveryKind::kOpenAiCompatible,
       {"a", "b"}},
      {R"({"models":[{"name":"llama3"}]})", ModelDiscoveryKind::kOllama, {"llama3"}},
      {R"({"data":[]})", ModelDiscoveryKind::kOllama, {}, true},
      {R"({"model_id":"x"})", ModelDiscoveryKind::kElevenLabs, {}, true},
      {R"([{"model_id":"eleven_v3"},{"model_id":7}])", ModelDiscoveryKind::kElevenLabs,
       {"eleven_v3"}},
      {R"({"data":null})", ModelDiscoveryKind::kOpenAiCompatible, {}, true},
      {R"({"data":[]})", ModelDiscoveryKind::kOpenAiCompatible, {}},
      {R"({"data":[{"id":")" + id513 + R"("},{"id":")" + id512 + R"("}]})",
       ModelDiscoveryKind::kOpenAiCompatible,
       {id512}},
  };
  for (const Case& c : cases) {
    // Parsing is a separate step here, since read_model_list_ids takes a parsed value. Text that
    // is not JSON has its own error, covered by the command test below.
    Result<bj::value> body = json::parse(c.body);
    ASSERT_TRUE(body);
    Result<std::vector<std::string>> ids = read_model_list_ids(*body, c.kind);
    if (c.refused) {
      ASSERT_FALSE(ids) << c.body;
      EXPECT_EQ(ids.error().text(), "Invalid model list response");
    } else {
      ASSERT_TRUE(ids) << c.body;
      EXPECT_EQ(*ids, c.want) << c.body;
    }
  }
}

// A missing key and a blank one give the same message. A key containing CR LF would end its header
// line and begin another, so it is refused; only the start of that message is pinned.
TEST(ElevenLabsHeaders, NeedAUsableKey) {
  EXPECT_EQ(elevenlabs_model_headers(std::nullopt).error().text(),
            "ElevenLabs provider 缺少 API Key");
  EXPECT_EQ(elevenlabs_model_headers(std::string("  ")).error().text(),
            "ElevenLabs provider 缺少 API Key");
  EXPECT_TRUE(elevenlabs_model_headers(std::string("k\r\nX-Evil: 1"))
                  .error()
                  .text()
                  .starts_with("无效的 ElevenLabs API Key: "));
  // The surrounding blanks must be gone from the header value, and the comparison also fixes the
  // order of the two headers.
  auto headers = elevenlabs_model_headers(std::string(" sk_1 "));
  ASSERT_TRUE(headers);
  EXPECT_EQ(*headers, (std::vector<std::pair<std::string, std::string>>{
                          {"Accept", "application/json"}, {"xi-api-key", "sk_1"}}));
}

// The content type is JSON even when the body is not, as in the "not json" case, so those tests
// depend on how the body itself is read.
FakeModelReply json_reply(int status, std::string body) {
  FakeModelReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.pieces = {std::move(body)};
  return reply;
}

class FetchProviderModelsTest : public testing::CommandTest {
 protected:
  // The extra text goes in just before the closing brace, so it has to begin with a comma. Nothing
  // is escaped: a quote or backslash in an argument would break the JSON. Doubled braces are fmt's
  // way of writing a single one.
  std::string args(std::string_view provider, std::string_view base, std::string_view api_type,
                   std::string_view extra = "") {
    return fmt::format(R"({{"providerName":"{}","baseUrl":"{}","apiType":"{}"{}}})", provider,
                       base, api_type, extra);
  }
  void save_provider_entry(std::string_view provider, std::string_view base,
                           std::string_view key) {
    bj::value document = *load_app_config(false);
    // This refers into document, so the assignment below changes the very value that is then
    // saved.
    bj::object& providers = child_object(child_object(make_object(document), "models"), "providers");
    providers[provider] = bj::object{{"baseUrl", base}, {"apiKey", key}, {"models", bj::array()}};
    // A fatal assertion leaves only this helper, not the test that called it; the test would go on
    // without the saved entry.
    ASSERT_TRUE(save_app_config(document));
  }
  // GoogleTest builds a new fixture for each test, so every test has its own server and can count
  // requests from zero.
  FakeModelServer server_;
};

// The expected texts also fix the order of the checks: an "ftp" base with "anthropic-messages"
// reports the unsupported service, so the API type is judged before the URL.
TEST_F(FetchProviderModelsTest, RefusalsBeforeAnyRequest) {
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {args("ollama", server_.base_url(), "OLLAMA"),
       "Model discovery requires an OpenAI-compatible service"},
      {args("mine", "ftp://h.example", "anthropic-messages"),
       "Model discovery requires an OpenAI-compatible service"},
      {args("mine", "ftp://h.example", "openai-completions"), "Invalid model service URL"},
      {args("mine", server_.base_url() + "?q=1", "openai-completions"),
       "Invalid model service URL"},
      {args("velkora", "https://gateway.velkora.ai/v1", "openai-completions"),
       "provider_managed_connection: Use the Nuvra account or official sign-in entry."},
      {R"({"providerName":"mine","baseUrl":"https://h.example"})",
       "command fetch_provider_models missing required key apiType"},
  };
  for (const Case& c : cases) {
    testing::CommandOutcome out = call("fetch_provider_models", c.args);
    ASSERT_FALSE(out.ok) << c.args;
    EXPECT_EQ(out.error(), c.error) << c.args;
  }
  // Two of the cases use this server's own address, so a request sent before the refusal would
  // show up here.
  EXPECT_TRUE(server_.requests().empty());
}

// The API type says "openai-completions", yet the provider name "ollama" decides both the path and
// the shape of the expected list.
TEST_F(FetchProviderModelsTest, OllamaIsAskedForItsTagsOnTheSameHost) {
  server_.push(json_reply(200, R"({"models":[{"name":"llama3"},{"name":"qwen3"}]})"));
  testing::CommandOutcome out =
      call("fetch_provider_models", args("ollama", server_.base_url(), "openai-completions"));
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, R"(["llama3","qwen3"])");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");
  EXPECT_EQ(server_.requests()[0].target, "/api/tags");
  // No key is typed or saved here, and header() gives an empty text for a header that was not
  // sent.
  EXPECT_EQ(server_.requests()[0].header("authorization"), "");
}

TEST_F(FetchProviderModelsTest, TypedSavedAndClearedKeys) {
  save_provider_entry("mine", server_.base_url(), "saved-key");
  // One reply is queued for the four calls in the loop, so the test relies on the fake server
  // repeating it.
  server_.push(json_reply(200, R"({"data":[{"id":"m1"}]})"));
  // The saved key goes with the saved endpoint, a typed one wins, a cleared field sends none.
  struct Case {
    // Spliced in after the fixed fields. A null key with a false clear flag counts as untyped,
    // which is why the fourth case expects the saved key again.
    std::string extra;
    std::string authorization;
  } cases[] = {
      {"", "Bearer saved-key"},
      {R"(,"apiKey":"typed")", "Bearer typed"},
      {R"(,"apiKey":"  ","clearApiKey":true)", ""},
      {R"(,"apiKey":null,"clearApiKey":false)", "Bearer saved-key"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    testing::CommandOutcome out = call(
        "fetch_provider_models", args("mine", server_.base_url(), "openai-responses", cases[i].extra));
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(out.json, R"(["m1"])");
    // One request per call keeps the indexes in step, so requests()[i] belongs to case i.
    ASSERT_EQ(server_.requests().size(), i + 1);
    EXPECT_EQ(server_.requests()[i].target, "/v1/models");
    EXPECT_EQ(server_.requests()[i].header("authorization"), cases[i].authorization)
        << cases[i].extra;
  }
  // Another endpoint for a saved custom provider is a separate provider.
  testing::CommandOutcome other = call(
      "fetch_provider_models", args("mine", "https://other.example/v1", "openai-completions"));
  // "mine" is not in the policy and its saved address differs from the requested one, so it is
  // refused before its key could go to another host.
  EXPECT_EQ(other.error(),
            "provider_endpoint_not_supported: Create a separate custom provider for a different "
            "endpoint.");
}

TEST_F(FetchProviderModelsTest, StatusesRedirectsAndElevenLabsRefusals) {
  // The policy lists a different address for "elevenlabs", and a listed provider is accepted at an
  // unlisted address only if the configuration already names it. "mine" needs no entry, because an
  // unlisted id may use any http(s) URL.
  save_provider_entry("elevenlabs", server_.base_url(), "sk_saved");
  struct Case {
    std::string provider;
    FakeModelReply reply;
    // Only ElevenLabs turns a missing "models_read" permission into its own code. "mine" answers
    // the same kind of body with the plain HTTP status text.
    std::string error;
  } cases[] = {
      {"elevenlabs",
       json_reply(401, R"({"detail":{"status":"missing_permissions",)"
                       R"("message":"The API key is missing the permission models_read"}})"),
       "elevenlabs_models_read_required"},
      {"elevenlabs", json_reply(403, R"({"detail":{"status":"invalid_api_key"}})"),
       "Model discovery returned HTTP 403"},
      {"elevenlabs", json_reply(401, "not json"), "Model discovery returned HTTP 401"},
      {"mine",
       json_reply(401, R"({"detail":{"status":"missing_permissions","message":"models_read"}})"),
       "Model discovery returned HTTP 401"},
      {"mine", json_reply(404, "{}"), "Model discovery returned HTTP 404"},
      {"mine", json_reply(200, "{not json"), "Invalid model list JSON"},
      {"elevenlabs", json_reply(200, R"({"models":[]})"), "Invalid model list response"},
  };
  FakeModelReply redirect = json_reply(302, "{}");
  // The target is this same server, so following the redirect would add a second request to the
  // count checked below.
  redirect.headers = {{"Location", server_.base_url() + "/elsewhere"}};
  for (const Case& c : cases) {
    server_.push(c.reply);
    testing::CommandOutcome out = call(
        "fetch_provider_models", args(c.provider, server_.base_url(), "openai-completions"));
    ASSERT_FALSE(out.ok) << out.json;
    EXPECT_EQ(out.error(), c.error);
  }
  // The first case is an ElevenLabs one, so the front request shows its key travelling in
  // "xi-api-key".
  EXPECT_EQ(server_.requests().front().header("xi-api-key"), "sk_saved");
  EXPECT_EQ(server_.requests().front().target, "/v1/models");

  const std::size_t before = server_.requests().size();
  server_.push(redirect);
  testing::CommandOutcome out =
      call("fetch_provider_models", args("mine", server_.base_url(), "openai-completions"));
  EXPECT_EQ(out.error(), "Model discovery returned HTTP 302");
  EXPECT_EQ(server_.requests().size(), before + 1);  // the Location was not followed
}

TEST_F(FetchProviderModelsTest, TheBodyLimitIsTwoMebibytesExactly) {
  constexpr std::size_t kLimit = 2 * 1024 * 1024;
  const std::string head = R"({"data":[{"id":"big"}],"pad":")";
  const std::string tail = R"("})";
  // The head is 30 bytes and the tail 2, so the filler is 2097152 - 32 = 2097120 bytes and the
  // body lands exactly on the limit.
  const std::string exact = head + std::string(kLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kLimit);
  server_.push(json_reply(200, exact));
  testing::CommandOutcome out =
      call("fetch_provider_models", args("mine", server_.base_url(), "openai-completions"));
  ASSERT_TRUE(out.ok) << out.json.substr(0, 200);
  EXPECT_EQ(out.json, R"(["big"])");

  std::string over = exact;
  // The extra byte goes inside the "pad" text, so the body stays valid JSON and size is the only
  // thing that can fail.
  over.insert(head.size(), "x");
  server_.push(json_reply(200, over));
  out = call("fetch_provider_models", args("mine", server_.base_url(), "openai-completions"));
  EXPECT_EQ(out.error(), "Model list exceeds size limit");
}

}  // namespace
}  // namespace nuvra::commands::config
