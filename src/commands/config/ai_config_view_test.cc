// get_ai_config through the dispatcher on a small document, and the masking rule.
#include "commands/config/ai_config_view.h"

#include <fstream>

#include <gtest/gtest.h>

#include "commands/config/config_paths.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"

namespace nuvra::commands::config {
namespace {

// Checks how configured secrets and providers appear to the interface. The first test runs the
// masking rule over a table, including the step from eight to nine bytes, where the ends start to
// show. The second writes a small configuration to the runtime state directory, calls the command
// by name and compares the whole reply as text. The file must be in place before the call, since
// the command reads it from there.
TEST(MaskSecret, ShortValuesHideEverythingLongOnesKeepTheirEnds) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", "****"},
      {"12345678", "****"},
      {"123456789", "1234...6789"},
      {"sk-abcdefghijkl", "sk-a...ijkl"},
      // Never half a character: the cut moves to the character's edge.
      {"abc\xC3\xA9"
       "defgh\xC3\xA9xyz",
       "abc\xC3\xA9...\xC3\xA9xyz"},
  };
  for (const auto& [value, masked] : table) EXPECT_EQ(mask_secret(value), masked) << value;
}

class AiConfigViewTest : public testing::CommandTest {};

TEST_F(AiConfigViewTest, OverviewOfProvidersRoutingAndFields) {
  // An output file stream does not create directories, so this has to come first.
  std::filesystem::create_directories(runtime_state_dir());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command reads the file. The document mixes usable and unusable input: a "password"
  // profile, a numeric and a blank field, a model without an id, and fallbacks that repeat, name
  // the primary or are not registered.
  std::ofstream(nuvra_runtime_config_file()) << R"({
    "auth": {"profiles": {"p1": {"provider": " oa ", "mode": " OAuth "},
                          "p2": {"provider": "pw", "mode": "password"}}},
    "models": {"providers": {
      "a": {"apiKey": "sk-abcdefghijkl", "baseUrl": "https://a", "api": "openai-completions",
            "accessToken": "short", "region": "eastus", "n": 5, "blank": "  ",
            "media": {"video": {"modelId": "v", "api": "video-api"}},
            "models": [{"id": "x", "contextWindow": 8192, "reasoning": true},
                       {"id": "v", "api": "own", "contextWindow": -1, "maxTokens": 1.5},
                       {"name": "no id"}]},
      "oa": {"apiKey": ""},
      "pw": {},
      "velkora": {"hasCredentials": true}}},
    "agents": {"defaults": {"workspace": "/w",
      "models": {"a/x": {}, "a/v": {}, "b/y": {}},
      "model": {"primary": " b/y ", "fallbacks": ["a/x", "a/x", "b/y", "c/z"]}}}})";
  testing::CommandOutcome a = call("get_ai_config");
  ASSERT_TRUE(a.ok) << a.json;
  // Comparing text also fixes key order and explicit nulls. "n" and "blank" yield no field state,
  // and the limits -1 and 1.5 become null. "oa" has an empty key but an OAuth profile, so it shows
  // "OAuth", while "pw" shows no credentials because its mode is not accepted. The fallback a/x
  // appears twice because repeats are kept; b/y is the primary and c/z is not registered, so both
  // drop out.
  EXPECT_EQ(
      a.json,
      R"({"model_defaults":{},"primary_model":"b/y","fallback_models":["a/x","a/x"],)"
      R"("configured_providers":[{"name":"a","base_url":"https://a",)"
      R"("api_key_masked":"sk-a...ijkl","has_api_key":true,"models":[)"
      R"({"capability_type":"llm","default_capability_id":null,"full_id":"a/x","id":"x",)"
      R"("name":"x","api_type":"openai-completions","context_window":8192,"max_tokens":null,)"
      R"("reasoning":true,"is_primary":false},)"
      // The video protocol in the name text makes "v" a video model.
      R"({"capability_type":"video","default_capability_id":"video.generate","full_id":"a/v",)"
      R"("id":"v",)"
      R"("name":"v","api_type":"video-api","context_window":null,"max_tokens":null,)"
      R"("reasoning":null,"is_primary":false}],"field_states":[)"
      R"({"key":"accessToken","masked":"****","configured":true,"value":null},)"
      R"({"key":"region","masked":null,"configured":true,"value":"eastus"}]},)"
      R"({"name":"oa","base_url":"","api_key_masked":"OAuth","has_api_key":true,"models":[],)"
      R"("field_states":[]},)"
      R"({"name":"pw","base_url":"","api_key_masked":null,"has_api_key":false,"models":[],)"
      R"("field_states":[]},)"
      R"({"name":"velkora","base_url":"","api_key_masked":"****","has_api_key":true,)"
      R"("models":[],"field_states":[]}],"available_models":["a/v","a/x","b/y"]})");
}

}  // namespace
}  // namespace nuvra::commands::config
