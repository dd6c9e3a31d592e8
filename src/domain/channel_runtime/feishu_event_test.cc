// Feishu deliveries: decryption with the app's key, the verification token and where it came
// from, the URL verification reply, and the event read as a message with its media.
#include "domain/channel_runtime/feishu_event.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

bj::value feishu_json(std::string_view text) { return json::parse(text).value(); }

// What the Feishu platform sends: base64 of the IV and the PKCS#7-padded AES-256-CBC text.
std::string seal(std::string_view key, std::string_view plain) {
  const Sha256Digest digest = sha256_digest(key);
  const std::string iv = "0123456789abcdef";
  std::string out(plain.size() + 32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, digest.data(),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return base64_encode(iv + out);
}

const bj::value kConfig = feishu_json(
    R"({"channels":{"feishu":{"verificationToken":" vt ","encryptKey":"ek","dmPolicy":"open"}}})");

std::string error_of(const Result<ChannelInboundMessage>& r) {
  return r ? std::string("<read>") : r.error().text();
}

TEST(FeishuDeliveryTest, TokensKeysAndTheirRefusals) {
  const std::string event = R"("event":{"message":{"message_id":"m","chat_id":"c"}})";
  struct Case {
    std::string payload;
    std::optional<std::string> supplied;
    std::string outcome;  // the token's source, or the error text
  } cases[] = {
      {R"({"header":{"token":"vt"},)" + event + "}", std::nullopt, "payload"},
      {R"({"header":{"token":"vt"},)" + event + "}", "other",
       "Feishu webhook verification token is invalid."},
      {R"({"token":"vt",)" + event + "}", "   ", "payload"},
      {R"({"token":"vt",)" + event + "}", " vt ", "x-nuvra-channel-secret-token"},
      {"{" + event + "}", std::nullopt, "Feishu webhook verification token is missing."},
      {R"({"encrypt":"  "})", std::nullopt, "Feishu webhook encrypted payload is empty."},
      {R"({"encrypt":"%%%"})", std::nullopt, "base64"},
      {R"({"encrypt":"AAAA"})", std::nullopt, "Feishu encrypted webhook payload decrypt failed."},
      {R"({"encrypt":")" + seal("ek", R"({"token":"vt",)" + event + "}") + R"("})", std::nullopt,
       "payload"},
      {R"({"encrypt":")" + seal("other key", "{}") + R"("})", std::nullopt,
       "Feishu encrypted webhook payload"},
  };
  for (const Case& c : cases) {
    auto read = read_feishu_delivery(feishu_json(c.payload), c.supplied, kConfig);
    if (read) {
      EXPECT_EQ(read->metadata.at("security").at("verificationTokenSource"), bj::value(c.outcome))
          << c.payload;
    } else {
      EXPECT_NE(read.error().text().find(c.outcome), std::string::npos)
          << c.payload << ": " << read.error().text();
    }
  }
  auto sealed = read_feishu_delivery(feishu_json(cases[8].payload), std::nullopt, kConfig);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->metadata.at("security").at("encrypted"), bj::value(true));
  EXPECT_EQ(
      error_of(read_feishu_delivery(feishu_json(R"({"encrypt":"x"})"), std::nullopt, bj::object())),
      "Feishu encrypted webhook payload requires appConnections.feishu.webhook.encryptKey "
      "or channels.feishu.encryptKey.");
  // Without a configured token any token passes, and the message says none was checked.
  auto open = read_feishu_delivery(feishu_json(R"({"token":"wrong",)" + event + "}"), std::nullopt,
                                   bj::object());
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(open->metadata.at("security").at("verificationTokenConfigured"), bj::value(false));
}

TEST(FeishuDeliveryTest, UrlVerificationIsAnsweredOnlyWithTheRightToken) {
  const std::string plain = R"({"type":"url_verification","challenge":" c1 ","token":"vt"})";
  auto reply =
      feishu_challenge_reply(feishu_json(R"({"encrypt":")" + seal("ek", plain) + R"("})"), kConfig);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("challenge"), bj::value(" c1 "));
  EXPECT_EQ(reply->at("appConnection").at("instanceId"), bj::value("channel:feishu"));
  EXPECT_FALSE(feishu_challenge_reply(
      feishu_json(R"({"type":"url_verification","challenge":"c","token":"no"})"), kConfig));
  EXPECT_FALSE(
      feishu_challenge_reply(feishu_json(R"({"type":"event_callback","token":"vt"})"), kConfig));
}

TEST(FeishuDeliveryTest, EventsBecomeMessagesWithTheirMedia) {
  struct Case {
    std::string message;
    std::string text;  // the body's line after the blank one
    std::string conversation;
  } cases[] = {
      {R"({"message_id":1,"chat_id":"c","message_type":"text","content":"{\"text\":\" hi \"}"})",
       "hi", "feishu/chat/c"},
      {R"({"message_id":1,"chat_id":"c","message_type":"text","content":{"text":"hi"}})", "hi",
       "feishu/chat/c"},
      {R"({"message_id":1,"chat_id":"c","message_type":"text","content":"not json"})",
       "Feishu/Lark message received without text content.", "feishu/chat/c"},
      {R"({"message_id":1,"chat_id":"c","thread_id":" ","root_id":"r","message_type":"post",)"
       R"("content":{"zh_cn":{"title":"T","content":[[{"tag":"text","text":"a"}],[[{"tag":"md",)"
       R"("content":"b"},{"tag":"img","image_key":"k"}]]]},"en_us":{"title":"E"}}})",
       "T\na\nb", "feishu/chat/c"},
      {R"({"message_id":1,"chat_id":"c","thread_id":"t","message_type":"file",)"
       R"("content":{"file_key":"k","file_name":"Report.PDF"}})",
       "Feishu/Lark message received without text content.", "feishu/chat/c/thread/t"},
  };
  for (const Case& c : cases) {
    auto m = parse_feishu_event(
        feishu_json(R"({"header":{"event_id":"e"},"event":{"message":)" + c.message + "}}"),
        FeishuSecurityCheck{}, kConfig);
    ASSERT_TRUE(m) << c.message << m.error().text();
    EXPECT_NE(m->body.find("\n\n" + c.text), std::string::npos) << m->body;
    EXPECT_EQ(m->source_session_key, c.conversation) << c.message;
    EXPECT_EQ(m->source_message_id, "feishu/event/e/message/1");
    EXPECT_NE(m->body.find("DM policy: open"), std::string::npos);
  }
  auto post = parse_feishu_event(feishu_json(R"({"event":{"message":)" + cases[3].message + "}}"),
                                 FeishuSecurityCheck{}, kConfig);
  EXPECT_EQ(json::write(post->metadata.at("mediaPlaceholders").at(0).at("mimeType")),
            R"("image/*")");
  auto file = parse_feishu_event(feishu_json(R"({"event":{"message":)" + cases[4].message + "}}"),
                                 FeishuSecurityCheck{}, kConfig);
  EXPECT_EQ(file->metadata.at("mediaPlaceholders").at(0).at("mimeType"),
            bj::value("application/pdf"));
  EXPECT_TRUE(
      file->body.ends_with("Media placeholders: 1 item(s), not downloaded yet.\n"
                           "- file \u00b7 Report.PDF"))
      << file->body;
  struct Refusal {
    std::string payload;
    std::string text;
  } refusals[] = {
      {R"({"event":5})", "Feishu webhook event is missing."},
      {R"({"header":{"event_type":" im.chat.updated "},"event":{}})",
       "Feishu webhook event is not supported by Nuvra Channel Runtime v1: im.chat.updated"},
      {R"({"event":{"message":[]}})", "Feishu event message is missing."},
      {R"({"event":{"message":{"chat_id":"c"}}})", "Feishu message_id is missing."},
      {R"({"event":{"message":{"message_id":"m","chat_id":"  "}}})", "Feishu chat_id is missing."},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(error_of(parse_feishu_event(feishu_json(r.payload), FeishuSecurityCheck{}, kConfig)),
              r.text);
  }
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
