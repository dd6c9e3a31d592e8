// Test and benchmark support: a configuration with something for most catalog adapters.
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace nuvra::domain::connectors::catalog::testing {

// Model providers (the Codex one with three models on its managed routes, another with
// `models`), `items` Google documents and Slack channels, a Telegram chat and two more channel
// runtimes; the bot tokens end in `tag`.
inline boost::json::value catalog_sample_config(int models, int items, std::string_view tag) {
  namespace bj = boost::json;
  bj::array codex_models;
  for (int i = 0; i < 3; ++i) {
    codex_models.push_back(
        bj::object{{"id", "gpt-codex-" + std::to_string(i)}, {"api", "openai-codex-responses"}});
  }
  bj::array model_list;
  for (int i = 0; i < models; ++i) {
    model_list.push_back(
        bj::object{{"id", "model-" + std::to_string(i)}, {"input", {"text", "image"}}});
  }
  bj::array documents;
  bj::array slack_channels;
  for (int i = 0; i < items; ++i) {
    documents.push_back(bj::object{{"id", "doc-" + std::to_string(i)}, {"name", "Doc"}});
    slack_channels.emplace_back("C0" + std::to_string(100 + i));
  }
  const std::string tag_text(tag);
  return bj::object{
      {"models",
       bj::object{{"providers",
                   bj::object{{"openai-codex", bj::object{{"baseUrl", "https://chatgpt.example/"},
                                                          {"models", std::move(codex_models)}}},
                              {"example", bj::object{{"baseUrl", "https://api.example/v1"},
                                                     {"api", "openai-completions"},
                                                     {"models", std::move(model_list)}}}}}}},
      {"appConnections", bj::object{{"google", bj::object{{"clientId", "client.apps.example"},
                                                          {"documents", std::move(documents)}}}}},
      {"channels",
       bj::object{
           {"slack", bj::object{{"enabled", true},
                                {"botToken", "xoxb-" + tag_text},
                                {"channels", std::move(slack_channels)}}},
           {"telegram",
            bj::object{{"enabled", true}, {"botToken", "1:" + tag_text}, {"chatId", "1001"}}},
           {"discord", bj::object{{"enabled", true}, {"token", "d"}}},
           {"qqbot", bj::object{{"appId", "q"}}}}}};
}

}  // namespace nuvra::domain::connectors::catalog::testing
