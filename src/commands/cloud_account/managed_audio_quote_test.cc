// The audio quote against a loopback gateway speaking the catalogue and quote shapes: text
// limits and counts, a model not offered, wrapped and bare quotes, statuses, the body bound,
// and every rule of the quote, through the command table.
#include "commands/cloud_account/managed_audio_quote.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/managed_media_catalog.h"
#include "commands/config/managed_catalog_cache.h"
#include "platform/override.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;

std::string audio_offer(const char* model, const char* status) {
  return fmt::format(
      R"({{"offerId":"{0}","mediaSourceKind":"x","sourceId":"y","capabilityId":"audio.synthesize",)"
      R"("profileId":"audio_speech","providerId":"p","modelId":"{0}","label":"V",)"
      R"("pricing":{{"pricingModel":"credits","currency":"CREDIT","unitLabel":"clip"}},)"
      R"("supports":{{}},"availability":{{"status":"{1}"}}}})",
      model, status);
}

std::string audio_catalog() {
  return R"({"mediaSourceKind":"x","sourceId":"y","updatedAt":"2026-01-01T00:00:00+00:00",)"
         R"("capabilities":[{"capabilityId":"audio.synthesize","profiles":[{"profileId":"s",)"
         R"("title":"S","offers":[)" +
         audio_offer("voice", "available") + "," + audio_offer("voice-off", "disabled") + "]}]}]}";
}

const std::string kQuoteHash(64, 'a');

bj::object sample_quote(std::string_view model, std::size_t chars, std::size_t bytes) {
  return bj::object{{"amount", 0.5},
                    {"quotaAmount", 250},
                    {"model", model},
                    {"capabilityId", "audio.synthesize"},
                    {"pricingModel", "tiered_expr"},
                    {"currency", "NUVRA_CREDITS"},
                    {"inputCharacters", chars},
                    {"inputBytes", bytes},
                    {"priceVersion", "v1.2:a-b"},
                    {"creditPolicyVersion", "2026_01 a"},
                    {"expressionHash", kQuoteHash},
                    {"extra", "dropped"}};
}

class QuietRefresher : public ManagedCredentialRefresher {
 public:
  Status refresh() const override { return ok(); }
};

class ManagedAudioQuoteTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    config::reset_managed_catalog_cache_for_testing();
  }
  void sign_in() {
    CloudAccountSettings s;
    s.verified = true;
    s.api_key = std::string(cloud_api_key_prefix()) + "-account";
    s.cloud_base_url = "http://127.0.0.1:1";
    s.account_id = "acct_1";
    s.has_gateway = true;
    s.gateway_base_url = gateway_.base_url();
    s.gateway_token = "gw-token";
    ASSERT_TRUE(save_cloud_account_with_credentials(s));
  }
  testing::CommandOutcome ask(std::string_view model, std::string_view text) {
    return call("get_managed_audio_request_quote",
                bj::serialize(bj::object{{"modelId", model}, {"text", text}}));
  }
  testing::FakeModelServer gateway_;
  QuietRefresher refresher_;
  platform::ScopedOverride<const ManagedCredentialRefresher> use_refresher_{refresher_};
};

TEST_F(ManagedAudioQuoteTest, QuoteAddressFollowsTheCatalogue) {
  EXPECT_EQ(managed_audio_quote_url(" https://g.example/v1/ "),
            "https://g.example/v1/media/audio-quote");
  EXPECT_EQ(managed_audio_quote_url("https://g.example/capability-catalog"),
            "https://g.example/audio-quote/v1/media/audio-quote");
}

TEST_F(ManagedAudioQuoteTest, TextLimitsAreCheckedFirstAndTheTrimmedTextIsCounted) {
  sign_in();
  EXPECT_EQ(ask("voice", std::string(2001, 'x')).error(), "语音文本需为 1 至 2000 个字符");
  EXPECT_EQ(ask("voice", " \n\u3000 ").error(), "语音文本需为 1 至 2000 个字符");
  EXPECT_TRUE(gateway_.requests().empty());

  std::string chinese;
  for (int i = 0; i < 2000; ++i) chinese += "语";
  gateway_.push(testing::json_model_reply(200, audio_catalog()));
  gateway_.push(testing::json_model_reply(200, bj::serialize(bj::object{{"data", sample_quote("voice", 2000, 6000)}})));
  const auto quoted = ask("voice", "  " + chinese + "\n");
  ASSERT_TRUE(quoted.ok) << quoted.error() << " " << gateway_.requests().size() << " "
                         << (gateway_.requests().empty() ? "" : gateway_.requests()[0].target);
  ASSERT_EQ(gateway_.requests().size(), 2u);
  EXPECT_EQ(gateway_.requests()[1].target,
            "/v1/media/audio-quote?model=voice&input_characters=2000&input_bytes=6000");
  EXPECT_EQ(gateway_.requests()[1].header("authorization"), "Bearer gw-token");
  // Exactly the eleven members, in key order; others are dropped.
  EXPECT_EQ(quoted.json,
            R"({"amount":0.5,"capabilityId":"audio.synthesize","creditPolicyVersion":"2026_01 a",)"
            R"("currency":"NUVRA_CREDITS","expressionHash":")" + kQuoteHash +
                R"(","inputBytes":6000,"inputCharacters":2000,"model":"voice",)"
                R"("priceVersion":"v1.2:a-b","pricingModel":"tiered_expr","quotaAmount":250})");
}

TEST_F(ManagedAudioQuoteTest, ModelsNotOfferedAndNoAccountSendNoQuote) {
  EXPECT_EQ(ask("voice", "hi").error(), "请先登录 Nuvra Cloud");
  sign_in();
  for (const char* model : {"voice-off", "Voice", "other"}) {
    gateway_.push(testing::json_model_reply(200, audio_catalog()));
    EXPECT_EQ(ask(model, "hi").error(), "当前语音模型不可用，请刷新模型目录") << model;
  }
  for (const auto& r : gateway_.requests()) {
    EXPECT_EQ(r.target, "/v1/media/capability-catalog");
  }
  gateway_.push(testing::json_model_reply(500, "{}"));
  EXPECT_EQ(ask("voice", "hi").error(), "音频模型目录不可用，请刷新或检查账户");
}

TEST_F(ManagedAudioQuoteTest, GatewayAnswersBareWrappedFailedAndTooLarge) {
  sign_in();
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: quoted
  };
  const std::string bare = bj::serialize(sample_quote("voice", 2, 2));
  std::string padded = bare;
  padded.append(kMaxQuoteBodyBytes - bare.size(), ' ');
  const std::vector<Case> cases = {
      {200, bare, ""},
      {200, bj::serialize(bj::object{{"data", sample_quote("voice", 2, 2)}}), ""},
      {200, padded, ""},  // 65,536 bytes
      {200, padded + " ", "音频报价响应过大"},
      {401, bare, "音频报价暂不可用，请检查账户或稍后重新查看"},
      {500, bare, "音频报价暂不可用，请检查账户或稍后重新查看"},
      {200, "{not json", "音频报价格式无效"},
      {200, bj::serialize(sample_quote("voice", 3, 3)), "音频报价与当前文本不匹配，请重新查看预计积分"},
  };
  for (const Case& c : cases) {
    gateway_.push(testing::json_model_reply(200, audio_catalog()));
    gateway_.push(testing::json_model_reply(c.status, c.body));
    const auto answer = ask("voice", " hi ");
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << c.body.size() << ": " << answer.json;
    } else {
      EXPECT_EQ(answer.error(), c.error) << c.status << " " << c.body.size();
    }
  }
}

TEST_F(ManagedAudioQuoteTest, ABodyCutShortIsAReadFailure) {
  sign_in();
  gateway_.push(testing::json_model_reply(200, audio_catalog()));
  FakeModelReply cut = testing::json_model_reply(200, R"({"amount":)");
  cut.reset = true;
  gateway_.push(cut);
  EXPECT_EQ(ask("voice", "hi").error(), "读取音频报价失败");
}

TEST(ManagedAudioQuoteRulesTest, EveryRuleInItsOrder) {
  struct Case {
    std::string key;
    std::string value;  // JSON text; empty: the member removed
    bool passes;
  };
  const auto text = [](std::string s) { return "\"" + s + "\""; };
  const std::vector<Case> cases = {
      {"amount", "0.6", false},
      {"amount", "0", false},
      {"amount", text("0.5"), false},
      {"quotaAmount", "0", false},
      {"quotaAmount", "-250", false},
      {"quotaAmount", "2.5", false},
      {"quotaAmount", "250.0", false},
      {"quotaAmount", "2147483648", false},
      {"currency", "", false},
      {"pricingModel", text("flat"), false},
      {"capabilityId", text("audio.transcribe"), false},
      {"model", text("Voice"), false},
      {"inputBytes", "7", false},
      {"inputCharacters", "4", false},
      {"priceVersion", text("a/b"), false},
      {"priceVersion", text(""), false},
      {"priceVersion", text(std::string(80, 'v')), true},
      {"priceVersion", text(std::string(81, 'v')), false},
      {"creditPolicyVersion", text("Az09-_: ."), true},
      {"creditPolicyVersion", "null", false},
      {"expressionHash", text(std::string(63, 'a')), false},
      {"expressionHash", text(std::string(65, 'a')), false},
      {"expressionHash", text(std::string(63, 'A') + "g"), false},
      {"expressionHash", text(std::string(64, 'F')), true},
  };
  for (const Case& c : cases) {
    bj::object q = sample_quote("voice", 5, 6);
    if (c.value.empty()) {
      q.erase(c.key);
    } else {
      q[c.key] = *json::parse(c.value);
    }
    auto checked = validate_managed_audio_quote(q, "voice", 5, 6);
    EXPECT_EQ(checked.has_value(), c.passes) << c.key << " = " << c.value;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "音频报价与当前文本不匹配，请重新查看预计积分");
    }
  }
  EXPECT_FALSE(validate_managed_audio_quote(bj::array{}, "voice", 5, 6));
  // A quota of exactly 1 and the largest one pass with the matching amount.
  bj::object high = sample_quote("voice", 5, 6);
  high["quotaAmount"] = 2147483647;
  high["amount"] = 2147483647.0 / 500.0;
  EXPECT_TRUE(validate_managed_audio_quote(high, "voice", 5, 6));
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
