// The Shopify executor's endpoint templates and every callback check in its order, the replay
// window ends, the signed text and the constant-time comparison's case rule.
#include "domain/connectors/oauth/custom_oauth_executors.h"

#include <gtest/gtest.h>

namespace nuvra::domain::connectors::oauth {
namespace {

// A fixed clock, so the window tests do not depend on when they run.
constexpr std::int64_t kNow = 1'800'000'000;

// Turns a map into the callback's pair form. A map holds one value per key, so callbacks made this
// way have no repeated keys.
OAuthCallbackPairs pairs_of(const OAuthParameters& p) { return {p.begin(), p.end()}; }

OAuthParameters signed_callback(std::int64_t timestamp, std::string_view secret = "s3cret") {
  // The shop is in mixed case on purpose: the digest covers the value as given, while the shop
  // comparison normalises it.
  OAuthParameters p{{"code", "abc"},
                    {"shop", "Demo.myshopify.com"},
                    {"state", "st"},
                    {"timestamp", std::to_string(timestamp)}};
  // Signed once the other parameters are in place. A test that changes one of them later leaves
  // the old digest behind.
  p["hmac"] = shopify_callback_hmac(pairs_of(p), secret);
  p["signature"] = "ignored";  // not part of the signed text
  return p;
}

TEST(ShopifyOAuth, OnlyTheSignatureParametersStayOutOfTheSignedMessage) {
  // The near misses "HMAC" and "hmac " and the empty name show that names are matched exactly,
  // without folding case or trimming.
  const std::pair<const char*, bool> cases[] = {
      {"signature", false}, {"hmac", false}, {"shop", true},   {"code", true},
      {"HMAC", true},       {"hmac ", true}, {"timestamp", true}, {"", true},
  };
  for (const auto& [name, signed_part] : cases) {
    EXPECT_EQ(is_signed_query_parameter(name), signed_part) << name;
  }
  // A changed "signature" leaves the digest as it was; any other parameter changes it.
  OAuthParameters p{{"code", "c"}, {"shop", "s.myshopify.com"}, {"timestamp", "1"}};
  const std::string base = shopify_callback_hmac(pairs_of(p), "k");
  p["signature"] = "anything";
  EXPECT_EQ(shopify_callback_hmac(pairs_of(p), "k"), base);
  p["state"] = "x";
  EXPECT_NE(shopify_callback_hmac(pairs_of(p), "k"), base);
}

TEST(ShopifyOAuth, CallbackChecksInOrder) {
  // The requested shop is in its normalised form, which is what the callback's shop is compared
  // with.
  const OAuthParameters pending{{"shopDomain", "demo.myshopify.com"}};
  const std::optional<std::string> secret = "s3cret";
  // Turns the outcome into one text, "ok" or the error, so that a case can be checked with a
  // single comparison.
  auto check = [&](const OAuthParameters& cb) {
    auto s = verify_shopify_callback(pairs_of(cb), secret, pending, kNow);
    return s ? std::string("ok") : s.error().text();
  };
  EXPECT_EQ(check(signed_callback(kNow)), "ok");
  // The oldest and the newest timestamp still accepted, 300 seconds back and 60 ahead. The cases
  // of 301 and 61 below are one second outside.
  EXPECT_EQ(check(signed_callback(kNow - 300)), "ok");
  EXPECT_EQ(check(signed_callback(kNow + 60)), "ok");
  const std::string window =
      "[provider_shopify_timestamp_invalid] Shopify callback timestamp is outside the allowed "
      "replay window.";
  EXPECT_EQ(check(signed_callback(kNow - 301)), window);
  EXPECT_EQ(check(signed_callback(kNow + 61)), window);
  const std::string invalid =
      "[provider_shopify_timestamp_invalid] Shopify callback timestamp is missing or invalid.";
  // Zero lies far outside the window too, but the number check comes first and calls it invalid.
  EXPECT_EQ(check(signed_callback(0)), invalid);
  auto words = signed_callback(kNow);
  // Changed after signing, so the digest no longer fits either. The timestamp's message shows that
  // its check comes before the signature's.
  words["timestamp"] = "soon";
  EXPECT_EQ(check(words), invalid);

  auto upper = signed_callback(kNow);
  // The expected digest is lower-case hex and the comparison is by bytes, so the same digest in
  // upper case is refused.
  for (char& c : upper["hmac"]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check(upper),
            "[provider_shopify_hmac_invalid] Shopify callback HMAC verification failed.");
  auto no_hmac = signed_callback(kNow);
  no_hmac.erase("hmac");
  EXPECT_EQ(check(no_hmac), "[provider_shopify_hmac_missing] Shopify callback is missing hmac.");
  auto other_shop = signed_callback(kNow);
  // This also breaks the signature, but the shop is compared earlier and its message is the one
  // returned.
  other_shop["shop"] = "other.myshopify.com";
  EXPECT_EQ(check(other_shop),
            "[provider_shopify_shop_invalid] Shopify callback shop does not "
            "match the requested shop.");
  auto no_shop = signed_callback(kNow);
  no_shop.erase("shop");
  EXPECT_EQ(check(no_shop), "[provider_shopify_shop_invalid] Shopify callback is missing shop.");
  // The callback is otherwise good; without a client secret it is refused before its parameters
  // are read.
  EXPECT_EQ(verify_shopify_callback(pairs_of(signed_callback(kNow)), std::nullopt, pending, kNow)
                .error()
                .text(),
            "[provider_oauth_app_credentials_missing] Shopify requires an OAuth client secret.");
  // Empty pending parameters: with no requested shop there is nothing to compare the callback's
  // shop with.
  EXPECT_EQ(
      verify_shopify_callback(pairs_of(signed_callback(kNow)), secret, {}, kNow).error().text(),
      "[provider_shopify_shop_missing] Shopify pending connection has no shop domain.");
  // A changed parameter breaks the signature.
  auto tampered = signed_callback(kNow);
  // The shop and timestamp checks do not look at the code, so this change is left for the
  // signature check to catch.
  tampered["code"] = "xyz";
  EXPECT_FALSE(verify_shopify_callback(pairs_of(tampered), secret, pending, kNow));
}

TEST(ShopifyOAuth, ExecutorsAndEndpoints) {
  const OAuthParameters pending{{"shopDomain", "demo.myshopify.com"}};
  auto resolved = resolve_custom_oauth_endpoints(
      kShopifyOAuthExecutor, "Shopify", "https://{shopDomain}/admin/oauth/authorize",
      "https://{shopDomain}/admin/oauth/access_token", pending);
  ASSERT_TRUE(resolved);
  // The placeholder is replaced by the host alone; the scheme and path come from the template.
  EXPECT_EQ(resolved->authorization_url, "https://demo.myshopify.com/admin/oauth/authorize");
  EXPECT_EQ(resolved->token_url, "https://demo.myshopify.com/admin/oauth/access_token");
  // The shop as the user typed it is normalised before it fills the templates.
  auto typed = resolve_custom_oauth_endpoints(
      kShopifyOAuthExecutor, "Shopify", "https://{shopDomain}/admin/oauth/authorize",
      "https://{shopDomain}/admin/oauth/access_token", {{"shopDomain", " Demo.myshopify.com/ "}});
  ASSERT_TRUE(typed) << typed.error().text();
  EXPECT_EQ(typed->authorization_url, "https://demo.myshopify.com/admin/oauth/authorize");
  EXPECT_EQ(typed->shop_domain, "demo.myshopify.com");
  for (const char* other : {"evil.example.com", "a@evil.test", "x y"}) {
    EXPECT_FALSE(resolve_custom_oauth_endpoints(kShopifyOAuthExecutor, "Shopify",
                                                "https://{shopDomain}/a", "https://{shopDomain}/t",
                                                {{"shopDomain", other}}))
        << other;
  }
  // The known executor gets past the first check, so the missing shop is reported, under the
  // provider name passed in.
  EXPECT_EQ(
      resolve_custom_oauth_endpoints(kShopifyOAuthExecutor, "My Shop", "a", "b", {}).error().text(),
      "[provider_shopify_shop_missing] My Shop requires a Shopify store domain.");
  const std::string other =
      "[provider_oauth_custom_executor_required] Custom OAuth executor etsy_v1 is not registered.";
  // The shop is present here, so the refusal is due to the executor id alone. The callback check
  // below gives the same sentence.
  EXPECT_EQ(resolve_custom_oauth_endpoints("etsy_v1", "E", "a", "b", pending).error().text(),
            other);
  EXPECT_EQ(verify_custom_oauth_callback("etsy_v1", {}, std::nullopt, {}, kNow).error().text(),
            other);
  // No executor id means no custom check, so even an empty callback passes.
  EXPECT_TRUE(verify_custom_oauth_callback(std::nullopt, {}, std::nullopt, {}, kNow));

  // Each shop value and what it normalises to, or the refusal's sentence.
  const std::string domain = "Shopify shop must be a *.myshopify.com domain.";
  const std::string origin = "Shopify shop must be an HTTPS myshopify.com origin.";
  const struct {
    std::string_view shop;
    std::string want;
  } cases[] = {
      {" Demo-1.MyShopify.com// ", "demo-1.myshopify.com"},
      {"https://Demo.myshopify.com/", "demo.myshopify.com"},
      {"https://demo.myshopify.com:443", "demo.myshopify.com"},
      {"demo", domain},
      {"", domain},
      {".myshopify.com", domain},
      {"a.b.myshopify.com", domain},
      {"demo.myshopify.com/admin", domain},
      {"demo.myshopify.com:443", domain},
      {"evil.com/x.myshopify.com", domain},
      {"https://", domain},
      {"https://demo.myshopify.com/admin", origin},
      {"http://demo.myshopify.com", origin},
      {"https://demo.myshopify.com:8443", origin},
      {"https://u:p@demo.myshopify.com", origin},
      {"https://demo.myshopify.com?x=1", origin},
      {"https://demo.myshopify.com#top", origin},
      {" https:///admin", origin},
      {"http://?shop=x", origin},
      {"https://evil.example.com", domain},
      {"https://:443", "Shopify shop host is missing."},
      {"https://de mo.myshopify.com", "Shopify shop URL is invalid."},
  };
  for (const auto& c : cases) {
    auto got = normalize_shopify_shop(c.shop);
    // Tells accepted rows from refused ones by their ending. The sentences mention the domain too
    // but end in a full stop, so a new row's sentence must not end in ".com".
    if (c.want.ends_with(".com")) {
      EXPECT_EQ(got.value_or("refused"), c.want) << c.shop;
    } else {
      ASSERT_FALSE(got) << c.shop;
      EXPECT_EQ(got.error().text(), "[provider_shopify_shop_invalid] " + c.want) << c.shop;
    }
  }
  EXPECT_EQ(shopify_shop_host(std::string("a.myshopify.com")).value_or(""), "a.myshopify.com");
}

}  // namespace
}  // namespace nuvra::domain::connectors::oauth
