// The hub descriptor's publisher: its strict form and the match against the answer's key; hub
// versions and public links; a signed release answer turned into an install plan, and each
// rule that refuses one.
#include "domain/plugins/hub_publisher.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include "domain/plugins/hub_answer_fixture.h"
#include "domain/plugins/hub_release.h"
#include "utils/hash.h"

namespace nuvra::domain::plugins {
namespace {

TEST(HubDescriptorPublisherRecord, StrictFormAndTheKeyMatch) {
  // Pairs a JSON text with a fragment of the error it must give; an empty fragment means the text
  // must read. The array form lists the fields in order and its length must match, while an object
  // refuses both a missing and an unknown name.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {R"({"publisherId":"p","keyId":"k"})", ""},
      {R"(["p","k"])", ""},
      {R"({"publisherId":"p","keyId":"k","displayName":"P"})", "unknown field `displayName`"},
      {R"({"publisherId":"p"})", "missing field `keyId`"},
      {R"({"publisherId":"p","keyId":null})", "invalid type: null"},
      {R"(["p"])", "invalid length 1"},
      {R"(["p","k","x"])", "trailing characters"},
  };
  for (const auto& [text, error] : reads) {
    auto got = from_json_text<HubDescriptorPublisher>(text);
    if (error.empty()) {
      ASSERT_TRUE(got) << text << ": " << got.error().text();
      EXPECT_EQ(to_json_text(*got), R"({"publisherId":"p","keyId":"k"})");
    } else {
      ASSERT_FALSE(got) << text;
      // A fragment is looked for, so the rest of the parser's message may change without breaking
      // this.
      EXPECT_NE(got.error().text().find(error), std::string::npos) << got.error().text();
    }
  }
  const HubDescriptorPublisher publisher{"acme", "key-1"};
  EXPECT_TRUE(check_hub_descriptor_publisher(publisher, "acme", {"acme", "key-1", "ed25519"}));
  // The facts start from the matching set above. "KEY-1" shows that letter case counts, and the
  // second and third rows show that the publisher is compared with the answer and with the key
  // separately.
  const std::vector<std::pair<std::string, HubPublisherKeyFacts>> mismatches = {
      {"acme", {"acme", "KEY-1", "ed25519"}},
      {"other", {"acme", "key-1", "ed25519"}},
      {"acme", {"other", "key-1", "ed25519"}},
      {"acme", {"acme", "key-1", "rsa"}},
  };
  for (const auto& [answer, key] : mismatches) {
    EXPECT_EQ(check_hub_descriptor_publisher(publisher, answer, key).error().text(),
              kHubPublisherKeyMismatch)
        << answer << " " << key.key_id << " " << key.algorithm;
  }
}

// A good key state passes first, so a refusal further down comes from the one thing its row
// alters.
TEST(HubPublisherKey, TheStatedKeyIsCheckedInOrder) {
  const HubKey hub;
  const HubDescriptorPublisher publisher{"pub-1", "key-1"};
  const Timestamp now = at("2026-06-01T00:00:00Z");
  auto good = verify_hub_publisher_key(publisher, "pub-1", hub.state(), now);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->fingerprint, hub.state().fingerprint);

  const std::string der = hub.spki();
  std::string other_prefix = der;
  // Index 8 holds the 0x70 that ends the algorithm identifier in the 12-byte Ed25519 prefix; the
  // length stays 44, so the size rule still passes.
  other_prefix[8] = 0x71;  // an X448-like algorithm byte
  // `change` edits a copy of the key state, `answer_publisher` and `now` are the other inputs, and
  // `error` is the code expected. The rows go from names and algorithm through the creation time
  // and the decoding to the key bytes, as verify_hub_publisher_key does.
  const struct {
    const char* name;
    std::function<void(HubPublisherKeyState&)> change;
    std::string_view answer_publisher;
    Timestamp now;
    std::string_view error;
  } cases[] = {
      {"answer names another publisher", [](auto&) {}, "pub-2", now, kHubPublisherKeyMismatch},
      {"key of another publisher", [](auto& k) { k.publisher_id = "pub-2"; }, "pub-1", now,
       kHubPublisherKeyMismatch},
      {"key id in other letter case", [](auto& k) { k.key_id = "KEY-1"; }, "pub-1", now,
       kHubPublisherKeyMismatch},
      {"other algorithm", [](auto& k) { k.algorithm = "ed448"; }, "pub-1", now,
       kHubPublisherKeyMismatch},
      {"created a second from now", [](auto&) {}, "pub-1", at("2025-12-31T23:59:59Z"),
       kHubPublisherKeyMismatch},
      {"unreadable creation time", [](auto& k) { k.created_at = "yesterday"; }, "pub-1", now,
       kHubDescriptorInvalid},
      {"padded key text", [](auto& k) { k.public_key_spki += "="; }, "pub-1", now,
       kHubDescriptorInvalid},
      {"key of another prefix",
       [&](auto& k) {
         k.public_key_spki = url_text(other_prefix);
         // The fingerprint is made anew for the changed bytes; with the old one the fingerprint
         // rule would refuse too and the prefix rule would go untested.
         k.fingerprint = "sha256:" + sha256_hex_of_bytes(other_prefix);
       },
       "pub-1", now, kHubPublisherKeyInvalid},
      {"short key",
       [&](auto& k) {
         // 43 bytes is one short of the 44 needed, again with a fingerprint that fits, so the
         // refusal is owed to the length.
         k.public_key_spki = url_text(der.substr(0, 43));
         k.fingerprint = "sha256:" + sha256_hex_of_bytes(der.substr(0, 43));
       },
       "pub-1", now, kHubPublisherKeyInvalid},
      {"another fingerprint", [](auto& k) { k.fingerprint = "sha256:" + std::string(64, '0'); },
       "pub-1", now, kHubPublisherKeyInvalid},
  };
  for (const auto& c : cases) {
    HubPublisherKeyState key = hub.state();
    c.change(key);
    auto got = verify_hub_publisher_key(publisher, c.answer_publisher, key, c.now);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  // Created exactly now is in force.
  EXPECT_TRUE(
      verify_hub_publisher_key(publisher, "pub-1", hub.state(), at("2026-01-01T00:00:00Z")));
}

// `hub` signs and `stranger` is a second key pair, used to show that a well-formed signature of
// the right bytes still fails under another key.
TEST(HubPublisherKey, TheSignatureCoversTheBytesUnderThatKey) {
  const HubKey hub;
  const HubKey stranger;
  auto key = verify_hub_publisher_key({"pub-1", "key-1"}, "pub-1", hub.state(),
                                      at("2026-06-01T00:00:00Z"));
  ASSERT_TRUE(key) << key.error().text();
  const std::string bytes = R"({"kind":"plugin_bundle"})";
  EXPECT_TRUE(verify_hub_descriptor_signature(*key, bytes, hub.sign(bytes)));
  // In order: other bytes, another key, one character too many, a value that decodes to 3 bytes
  // where 64 are needed, and padding that the unpadded decoder refuses. The caller gets one code
  // for all of them, whether decoding or verifying failed.
  for (const std::string& bad : {hub.sign(bytes + " "), stranger.sign(bytes), hub.sign(bytes) + "A",
                                 std::string("AAAA"), hub.sign(bytes) + "=="}) {
    auto got = verify_hub_descriptor_signature(*key, bytes, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), kHubSignatureInvalid);
  }
}

TEST(HubPublisherKey, TheKeyStateReadsFromTheAnswer) {
  // Left without its closing brace so that a check can add "revokedAt" or leave it out before
  // closing the object.
  const std::string fields =
      R"({"id":"r","publisherId":"p","keyId":"k","algorithm":"ed25519","publicKeySpki":"x",)"
      R"("fingerprint":"f","status":"active","createdAt":"2026-01-01T00:00:00Z")";
  // "revokedAt" must be there; null is a key that is not revoked.
  auto key = from_json_text<HubPublisherKeyState>(fields + R"(,"revokedAt":null})");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->revoked_at, std::nullopt);
  // The same text with "revokedAt" absent. The member is optional in C++ but required in the JSON,
  // so a missing key is not read as a key still in force.
  EXPECT_FALSE(from_json_text<HubPublisherKeyState>(fields + "}"));
  EXPECT_FALSE(from_json_text<HubPublisherKeyState>(R"({"id":"r"})"));
}

TEST(HubRelease, VersionsAndPrecedence) {
  // Reasons in turn: leading zero, too few numbers, too many, empty text, empty pre-release, empty
  // part between dots, and a letter where a number belongs.
  for (std::string_view bad : {"01.2.3", "1.2", "1.2.3.4", "", "1.2.3-", "1.2.3-a..b", "x.1.2"}) {
    EXPECT_EQ(parse_hub_version(bad).error().text(), kHubVersionInvalid) << bad;
  }
  const auto v = [](std::string_view t) { return parse_hub_version(t).value(); };
  EXPECT_TRUE(parse_hub_version("1.2.3-rc.1+build.7"));
  EXPECT_EQ(compare_hub_versions(v("1.2.3"), v("1.2.3-rc.1")), std::strong_ordering::greater);
  // Digits compare by value, so 2 is below 10 although "2" sorts after "10" as text.
  EXPECT_EQ(compare_hub_versions(v("1.2.3-alpha.2"), v("1.2.3-alpha.10")),
            std::strong_ordering::less);
  // With equal leading parts the longer list is the higher version.
  EXPECT_EQ(compare_hub_versions(v("1.2.3-alpha"), v("1.2.3-alpha.1")), std::strong_ordering::less);
  EXPECT_EQ(compare_hub_versions(v("1.2.3-1"), v("1.2.3-a")), std::strong_ordering::less);
  // Pre-release parts may have leading zeros, unlike the three main numbers, and the zeros do not
  // count.
  EXPECT_EQ(compare_hub_versions(v("1.2.3-rc.01"), v("1.2.3-rc.1")), std::strong_ordering::equal);
  // Build text takes no part in the order.
  EXPECT_EQ(compare_hub_versions(v("1.2.3+a"), v("1.2.3+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare_hub_versions(v("2.9.30"), v("2.10.0")), std::strong_ordering::less);
}

TEST(HubRelease, PublicLinksAndTexts) {
  // Pairs a link with whether it is accepted. The refused rows cover, in turn, the scheme, an
  // internal name, a private address, localhost with a trailing dot, a query, a user name, the
  // documentation range, the loopback and .local. The two public addresses show that a literal IP
  // is not refused as such.
  const std::vector<std::pair<std::string, bool>> links = {
      {"https://plugins.example.com/p/1.zip", true},
      {"http://plugins.example.com/p", false},
      {"https://svc.internal/p", false},
      {"https://10.1.2.3/p", false},
      {"https://localhost./p", false},
      {"https://example.com/p?x=1", false},
      {"https://user@example.com/p", false},
      {"https://8.8.8.8/p", true},
      {"https://[2001:db8::1]/p", false},
      {"https://[2606:4700::1]/p", true},
      {"https://[::1]/p", false},
      {"https://printer.local/", false},
  };
  for (const auto& [link, ok] : links) EXPECT_EQ(is_public_https_link(link), ok) << link;
  EXPECT_TRUE(check_hub_text(std::string(2048, 'a')));
  std::string astral;
  // This character is 4 bytes in UTF-8 and 2 units in UTF-16, so 1025 of them make 2050 units,
  // over the limit of 2048, though they are just 1025 characters.
  for (int i = 0; i < 1025; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(check_hub_text(astral));
  EXPECT_FALSE(check_hub_text(""));
}

TEST(HubRelease, ASignedAnswerGivesTheInstallPlan) {
  HubKey key;
  HubAnswer answer(key);
  auto plan =
      prepare_hub_plugin_release_install(answer.body(), "2.9.30", at("2026-03-01T00:00:00Z"));
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->release_id, "rel-1");
  EXPECT_EQ(plan->plugin_id, "acme.notes");
  EXPECT_EQ(plan->publisher_key_fingerprint, key.state().fingerprint);
  EXPECT_EQ(plan->expected_size_bytes, 2048u);
  EXPECT_EQ(plan->resulting_lifecycle, "needs-review");
  EXPECT_EQ(plan->permission_summary, std::vector<std::string>{"Reads notes"});
  // The same body must also pass with the product's own version in place of "2.9.30".
  EXPECT_TRUE(verify_hub_plugin_release_descriptor(answer.body(), at("2026-03-01T00:00:00Z")));

  // Key order does not change the digest; the signature's key id does.
  const std::string canonical = descriptor_canonical_bytes(answer.descriptor_);
  // Sorted keys put "artifact" first, and "manifestDigest" first inside it, whatever order the
  // record declares.
  EXPECT_TRUE(canonical.starts_with(R"({"artifact":{"manifestDigest":")")) << canonical;
  EXPECT_EQ(canonical.find("\"value\""), std::string::npos);
  HubPluginReleaseDescriptor other = answer.descriptor_;
  other.signature.key_id = "key-2";
  EXPECT_NE(descriptor_canonical_bytes(other), canonical);
}

TEST(HubRelease, EachRuleRefusesWithItsCode) {
  HubKey key;
  // Its key state replaces the signer's in the "stranger key" row. That state is sound in itself
  // and carries the same ids, so the key checks pass and the signature check is what refuses it.
  HubKey stranger;
  using Edit = std::function<void(HubAnswer&)>;
  // Wraps an edit of the answer's data object that is applied after the descriptor has been
  // digested and signed. Rows that edit descriptor_ instead change it before that, which is why
  // "rc passes" and "largest artifact" can still give a plan.
  const auto data_edit = [](std::function<void(boost::json::object&)> f) {
    return [f](HubAnswer& a) { a.after = f; };
  };
  struct Case {
    std::string name;
    Edit edit;
    std::string_view error;
    // The rows leave this at its default, so the minimum versions 2.9.31 and 2.9.30-rc.1 are
    // measured against 2.9.30.
    std::string app_version = "2.9.30";
  };
  // An empty code means a plan is expected. Several values sit right at the limits: 33 list
  // entries against 32, an artifact of 0 bytes and one of exactly 10485760, and a release
  // published one second after the test's now.
  const std::vector<Case> cases = {
      {"max-age", data_edit([](auto& d) { d["cacheControl"] = "public, max-age=60"; }),
       kHubReleaseNotPublic},
      {"blocked", data_edit([](auto& d) { d["block"] = boost::json::object{}; }),
       kHubReleaseNotPublic},
      {"future release",
       data_edit([](auto& d) { d["release"].as_object()["publishedAt"] = "2026-03-01T00:00:01Z"; }),
       kHubReleaseNotPublic},
      {"unknown key", data_edit([](auto& d) {
         // The record refuses unknown fields, so this fails while the body is read, before the
         // digest is compared.
         d["descriptor"].as_object()["publisher"].as_object()["displayName"] = "x";
       }),
       kHubDescriptorInvalid},
      {"bad version", [](HubAnswer& a) { a.descriptor_.plugin.version = "1.4"; },
       kHubVersionInvalid},
      {"private issues",
       [](HubAnswer& a) { a.descriptor_.plugin.issues_url = "https://10.0.0.1/i"; },
       kHubArtifactUrlInvalid},
      {"too new",
       [](HubAnswer& a) { a.descriptor_.compatibility.minimum_nuvra_version = "2.9.31"; },
       kHubReleaseIncompatible},
      {"rc passes",
       [](HubAnswer& a) { a.descriptor_.compatibility.minimum_nuvra_version = "2.9.30-rc.1"; }, ""},
      {"linux only", [](HubAnswer& a) { a.descriptor_.compatibility.platforms = {"linux"}; },
       kHubReleaseIncompatible},
      {"long list", [](HubAnswer& a) { a.descriptor_.projection.capability_ids.assign(33, "c"); },
       kHubProjectionInvalid},
      {"empty artifact", [](HubAnswer& a) { a.descriptor_.artifact.size_bytes = 0; },
       kHubDescriptorInvalid},
      {"largest artifact", [](HubAnswer& a) { a.descriptor_.artifact.size_bytes = 10485760; }, ""},
      {"bare etag", data_edit([](auto& d) {
         // Takes the surrounding double quotes off: the digest inside is still right, but the etag
         // has to be the quoted form.
         std::string etag(d["etag"].as_string());
         d["etag"] = etag.substr(1, etag.size() - 2);
       }),
       kHubDescriptorDigestMismatch},
      {"edited after signing", data_edit([](auto& d) {
         // The text is still valid, so the field checks pass and the changed digest is what
         // refuses it.
         d["descriptor"].as_object()["plugin"].as_object()["summary"] = "changed";
       }),
       kHubDescriptorDigestMismatch},
      {"release version", data_edit([](auto& d) { d["release"].as_object()["version"] = "1.5.0"; }),
       kHubPublisherKeyMismatch},
      {"stranger key",
       data_edit([&](auto& d) { d["publisherKey"] = to_json_value(stranger.state()); }),
       kHubSignatureInvalid},
  };
  for (const Case& c : cases) {
    // Built anew per row so that edits do not pile up; `key` is shared, which keeps the signer the
    // same.
    HubAnswer answer(key);
    c.edit(answer);
    auto plan = prepare_hub_plugin_release_install(answer.body(), c.app_version,
                                                   at("2026-03-01T00:00:00Z"));
    // Turns a plan into the empty text so that one comparison serves accepted and refused rows.
    EXPECT_EQ(plan ? std::string_view() : std::string_view(plan.error().text()), c.error) << c.name;
  }
  EXPECT_EQ(
      prepare_hub_plugin_release_install("", "2.9.30", at("2026-03-01T00:00:00Z")).error().text(),
      kHubDescriptorInvalid);
  EXPECT_EQ(prepare_hub_plugin_release_install(std::string(98305, ' '), "2.9.30",
                                               at("2026-03-01T00:00:00Z"))
                .error()
                .text(),
            kHubDescriptorInvalid);
}

// The descriptor is hashed as the Hub wrote it: an absent security or support link leaves no
// key (a null would change the digest), a null one refuses the answer, and so does a key the
// reply records do not know.
TEST(HubRelease, AbsentLinksLeaveNoKeyAndUnknownKeysRefuse) {
  HubKey key;
  HubAnswer answer(key);
  const std::string canonical = descriptor_canonical_bytes(answer.descriptor_);
  EXPECT_EQ(canonical.find("securityUrl"), std::string::npos) << canonical;
  EXPECT_EQ(canonical.find("supportUrl"), std::string::npos) << canonical;
  // Set before body() is called, so the new link is digested and signed with the rest and the
  // answer still installs.
  answer.descriptor_.plugin.support_url = "https://code.example.com/support";
  EXPECT_NE(descriptor_canonical_bytes(answer.descriptor_).find(R"("supportUrl":"https://code.example.com/support")"),
            std::string::npos);
  const Timestamp now = at("2026-03-01T00:00:00Z");
  // Shows that the answer installs as it stands, so the refusals below come from the edits.
  ASSERT_TRUE(prepare_hub_plugin_release_install(answer.body(), "2.9.30", now));
  using Edit = std::function<void(boost::json::object&)>;
  const std::pair<const char*, Edit> refusals[] = {
      {"null link", [](boost::json::object& d) { d["descriptor"].as_object()["plugin"].as_object()["securityUrl"] = nullptr; }},
      {"extra data key", [](boost::json::object& d) { d["extra"] = 1; }},
      {"extra release key", [](boost::json::object& d) { d["release"].as_object()["extra"] = 1; }},
      {"extra key state key", [](boost::json::object& d) { d["publisherKey"].as_object()["extra"] = 1; }},
  };
  for (const auto& [name, edit] : refusals) {
    answer.after = edit;
    auto plan = prepare_hub_plugin_release_install(answer.body(), "2.9.30", now);
    ASSERT_FALSE(plan) << name;
    EXPECT_EQ(plan.error().text(), "hub_plugin_descriptor_invalid") << name;
  }
}

// The Hub's envelope read strictly: "code" a number (0 and "message" "ok" for a release that
// installs), every key of the data present ("block" null for none), sizes whole and unsigned.
TEST(HubRelease, TheEnvelopeIsReadAsTheHubWritesIt) {
  HubKey key;
  HubAnswer answer(key);
  const Timestamp now = at("2026-03-01T00:00:00Z");
  using Edit = std::function<void(boost::json::object&)>;
  const auto data = [](boost::json::object& top) -> boost::json::object& {
    return top["data"].as_object();
  };
  struct Case {
    const char* what;
    Edit edit;
    std::string_view error;  // empty: a plan
  } cases[] = {
      {"as the Hub writes it", [](boost::json::object&) {}, ""},
      {"code as text", [](boost::json::object& t) { t["code"] = "0"; }, kHubDescriptorInvalid},
      {"another code", [](boost::json::object& t) { t["code"] = 7; }, kHubReleaseNotPublic},
      {"another message", [](boost::json::object& t) { t["message"] = "busy"; },
       kHubReleaseNotPublic},
      {"no message", [](boost::json::object& t) { t.erase("message"); }, kHubDescriptorInvalid},
      {"no data", [](boost::json::object& t) { t.erase("data"); }, kHubDescriptorInvalid},
      {"a key beside data", [](boost::json::object& t) { t["extra"] = 1; },
       kHubDescriptorInvalid},
      {"no block key", [&](boost::json::object& t) { data(t).erase("block"); },
       kHubDescriptorInvalid},
      {"an empty block", [&](boost::json::object& t) { data(t)["block"] = boost::json::object{}; },
       kHubReleaseNotPublic},
      {"no etag", [&](boost::json::object& t) { data(t).erase("etag"); }, kHubDescriptorInvalid},
      {"null cache control", [&](boost::json::object& t) { data(t)["cacheControl"] = nullptr; },
       kHubDescriptorInvalid},
      {"no revokedAt",
       [&](boost::json::object& t) { data(t)["publisherKey"].as_object().erase("revokedAt"); },
       kHubDescriptorInvalid},
      {"null publishedAt",
       [&](boost::json::object& t) { data(t)["release"].as_object()["publishedAt"] = nullptr; },
       kHubDescriptorInvalid},
      {"negative size",
       [&](boost::json::object& t) {
         data(t)["descriptor"].as_object()["artifact"].as_object()["sizeBytes"] = -1;
       },
       kHubDescriptorInvalid},
      {"fractional size",
       [&](boost::json::object& t) {
         data(t)["descriptor"].as_object()["artifact"].as_object()["sizeBytes"] = 1.5;
       },
       kHubDescriptorInvalid},
  };
  for (const Case& c : cases) {
    // Parsed again per row, so edits made to one copy do not reach the next.
    boost::json::value top = boost::json::parse(answer.body());
    c.edit(top.as_object());
    auto plan = prepare_hub_plugin_release_install(boost::json::serialize(top), "2.9.30", now);
    if (c.error.empty()) {
      EXPECT_TRUE(plan) << c.what << ": " << plan.error().text();
    } else {
      ASSERT_FALSE(plan) << c.what;
      EXPECT_EQ(plan.error().text(), c.error) << c.what;
    }
  }
  // Without a publication time the release reads, and the verifier cannot date it.
  boost::json::value top = boost::json::parse(answer.body());
  top.as_object()["data"].as_object()["release"].as_object().erase("publishedAt");
  // Stops at reading the record; prepare_hub_plugin_release_install would refuse this answer with
  // kHubDescriptorInvalid, as it needs a date to compare with its `now`.
  auto read = from_json_text<HubDescriptorResponse>(boost::json::serialize(top));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->data.release.published_at, std::nullopt);
  EXPECT_EQ(read->data.block, std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::plugins
