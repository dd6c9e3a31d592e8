// Text-model endpoints from the provider configuration: the trims, the API kind's sources, and
// the candidates that are not text models.
#include "domain/shared_helpers/text_model_endpoints.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

// "acme" carries the spaces and slashes to be trimmed, and its models vary in where they state API
// and inputs. The other providers cover a slash in the name, an image API and a missing key.
const bj::value kConfig = bj::parse(R"({"models":{"providers":{
  "acme":{"baseUrl":" https://api.acme.test/v1// ","apiKey":" k1 ","models":[
    {"id":"chat-1","api":" ","apiType":"openai-responses"},
    {"id":"pics","input":["image"]},
    {"id":"reader","inputs":["Image","Text"]},
    {"id":"plain"}]},
  "org/unit":{"baseUrl":"http://u.test","apiKey":"k2","api":"anthropic-messages"},
  "img":{"baseUrl":"http://i.test","apiKey":"k3","api":"openai-image"},
  "keyless":{"baseUrl":"http://n.test"}}}})");

TEST(TextModelEndpointTest, Resolution) {
  struct Case {
    std::string provider;
    std::string model;
    std::optional<std::string> api;  // none: dropped
  };
  // "chat-1" has a blank "api", so its "apiType" is used. "not-listed" resolves with the default
  // kind, while "Whisper-AUDIO" and "video-gen", also unlisted, are dropped for their ids alone.
  // "reader" passes because one of its inputs is text.
  const Case cases[] = {
      {"acme", " chat-1 ", "openai-responses"},
      {"acme", "plain", "openai-completions"},
      {"acme", "not-listed", "openai-completions"},
      {"acme", "pics", std::nullopt},
      {"acme", "reader", "openai-completions"},
      {"acme", "Whisper-AUDIO", std::nullopt},
      {"acme", "video-gen", std::nullopt},
      {"org/unit", "m", "anthropic-messages"},
      {"img", "m", std::nullopt},
      {"keyless", "m", std::nullopt},
      {"missing", "m", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = resolve_gateway_text_model(kConfig, {c.provider, c.model});
    // An empty result maps to nullopt, so one comparison checks both whether the candidate was
    // dropped and its API kind.
    EXPECT_EQ(got ? std::optional<std::string>(got->api_kind) : std::nullopt, c.api)
        << c.provider << "/" << c.model;
  }
  auto acme = resolve_gateway_text_model(kConfig, {"acme", "plain"});
  ASSERT_TRUE(acme);
  // The outer spaces and both trailing slashes are gone.
  EXPECT_EQ(acme->base_url, "https://api.acme.test/v1");
  EXPECT_EQ(acme->api_key, "k1");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
