// The delegation request's normalisation, the draft's digest and token, and the draft check.
#include "domain/personal_agents/delegation_contract.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/hash.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace bj = boost::json;

// Gives a request that passes every rule, leaving thread ids and locale at their defaults, so a
// case that edits one field owes its outcome to that edit.
PersonalDelegationInput valid_input() {
  PersonalDelegationInput in;
  in.project_id = "proj-1";
  in.role_id = "role-1";
  in.account_email = "me@example.com";
  in.daily_time = "07:30";
  in.timezone = "Europe/Berlin";
  in.preference = "standard";
  in.gmail = {"app:gmail", "app:gmail:mailbox:me", "grant-g"};
  in.model = {"ai:main", "ai:main:model:x", "grant-m"};
  return in;
}

struct InputCase {
  const char* name;
  // A plain function pointer, so the table's lambdas must capture nothing; their auto parameter
  // takes its type from this signature.
  void (*edit)(PersonalDelegationInput&);
  bool accepted;
};

TEST(DelegationInput, RulesAcceptAndRefuseAsTheyShould) {
  // "@example.com" is 12 bytes, so 242 letters before it reach the limit of 254 and 243 go one
  // over. The duplicate pair differs in case alone and is refused just because ids are lower-cased
  // before they are compared.
  const InputCase cases[] = {
      {"padded capital address", [](auto& i) { i.account_email = "  Me@Example.COM \t"; }, true},
      {"two at signs", [](auto& i) { i.account_email = "a@b@c"; }, false},
      {"leading at", [](auto& i) { i.account_email = "@example.com"; }, false},
      {"trailing at", [](auto& i) { i.account_email = "me@"; }, false},
      {"blank inside", [](auto& i) { i.account_email = "m e@example.com"; }, false},
      {"address of 255 bytes",
       [](auto& i) { i.account_email = std::string(243, 'a') + "@example.com"; }, false},
      {"address of 254 bytes",
       [](auto& i) { i.account_email = std::string(242, 'a') + "@example.com"; }, true},
      {"six threads", [](auto& i) { i.thread_ids = {"1", "2", "3", "4", "5", "6"}; }, false},
      {"duplicate thread after lower-casing", [](auto& i) { i.thread_ids = {"ABC", "abc"}; },
       false},
      {"thread with g", [](auto& i) { i.thread_ids = {"12g"}; }, false},
      {"empty thread", [](auto& i) { i.thread_ids = {""}; }, false},
      {"preference concise", [](auto& i) { i.preference = "concise"; }, true},
      {"preference padded", [](auto& i) { i.preference = "concise "; }, false},
      {"time 23:59", [](auto& i) { i.daily_time = "23:59"; }, true},
      {"time 00:00", [](auto& i) { i.daily_time = "00:00"; }, true},
      {"time 24:00", [](auto& i) { i.daily_time = "24:00"; }, false},
      {"time 7:30", [](auto& i) { i.daily_time = "7:30"; }, false},
      {"time 07:60", [](auto& i) { i.daily_time = "07:60"; }, false},
      {"time 07-30", [](auto& i) { i.daily_time = "07-30"; }, false},
      {"locale zh-CN", [](auto& i) { i.locale = "zh-CN"; }, true},
      {"locale zh-cn", [](auto& i) { i.locale = "zh-cn"; }, false},
      {"zone Etc/GMT+8", [](auto& i) { i.timezone = "Etc/GMT+8"; }, true},
      {"zone UTC", [](auto& i) { i.timezone = "UTC"; }, true},
      {"zone doubled slash", [](auto& i) { i.timezone = "Europe//Berlin"; }, false},
      {"zone leading slash", [](auto& i) { i.timezone = "/UTC"; }, false},
      {"zone trailing slash", [](auto& i) { i.timezone = "UTC/"; }, false},
      {"zone dot-dot part", [](auto& i) { i.timezone = "Europe/../etc"; }, false},
      {"zone trailing blank", [](auto& i) { i.timezone = "UTC "; }, false},
      {"empty project", [](auto& i) { i.project_id = ""; }, false},
      {"role with blank", [](auto& i) { i.role_id = "role 1"; }, false},
      {"grant with control", [](auto& i) { i.model.grant_id = "g\x01"; }, false},
      {"instance of 257 bytes", [](auto& i) { i.gmail.instance_id = std::string(257, 'x'); },
       false},
  };
  for (const InputCase& c : cases) {
    // Each case starts from a new request, as both the edit and the normalising change it.
    PersonalDelegationInput in = valid_input();
    c.edit(in);
    const Status s = normalize_personal_delegation_input(in);
    EXPECT_EQ(s.has_value(), c.accepted) << c.name;
    if (!s) {
      // The code is spelled out instead of using the constant, so a change to the constant's text
      // shows up here.
      EXPECT_EQ(s.error().text(), "personal_delegation_invalid_input") << c.name;
    }
  }
}

TEST(DelegationInput, NormalisesAddressAndThreadsInPlace) {
  PersonalDelegationInput in = valid_input();
  in.account_email = "  Me@Example.COM ";
  // In byte order "0F" sorts before "0a". Sorting before lower-casing would leave "0f" ahead of
  // "0a", so the expected list also pins the order of the two steps.
  in.thread_ids = {"0F", "0a", "ff1"};
  ASSERT_TRUE(normalize_personal_delegation_input(in));
  EXPECT_EQ(in.account_email, "me@example.com");
  EXPECT_EQ(in.thread_ids, (std::vector<std::string>{"0a", "0f", "ff1"}));
}

// Builds a draft as preparation would, with a lifetime of exactly 900 seconds. Tests that change a
// digested field must recompute the digest themselves if they want later checks to be reached.
PersonalDelegationDraft signed_draft(std::int64_t prepared_at = 1'000'000) {
  PersonalDelegationDraft d;
  d.input = valid_input();
  d.actor_ref = "user:u1";
  d.method_digest = "sha256:" + std::string(64, 'a');
  d.connections = bj::parse(R"({"gmail":{"grantId":"grant-g"},"model":{"grantId":"grant-m"}})");
  d.prepared_at = prepared_at;
  d.expires_at = prepared_at + 900;
  // The digest has to be stored before signing, because the token is made over the stored value.
  d.request_digest = personal_delegation_request_digest(d);
  // Dereferencing assumes that signing worked, which needs the process key to be available.
  d.confirmation_token = *sign_personal_delegation_draft(d);
  return d;
}

TEST(DelegationDraft, DigestCoversContentButNotTimesOrToken) {
  // The two drafts differ in their times alone, so equal digests with unequal tokens show which of
  // the two covers the times.
  const PersonalDelegationDraft a = signed_draft(1'000);
  const PersonalDelegationDraft b = signed_draft(5'000);
  EXPECT_EQ(a.request_digest, b.request_digest);
  EXPECT_NE(a.confirmation_token, b.confirmation_token);
  EXPECT_TRUE(is_sha256_digest_text(a.request_digest));
  PersonalDelegationDraft other = a;
  // Counterpart to the equal digests above: a change in one input field must show in the digest.
  other.input.daily_time = "08:00";
  EXPECT_NE(personal_delegation_request_digest(other), a.request_digest);
  // Keys of nested objects are taken in ascending order, whatever order they were built in.
  other = a;
  other.connections = bj::parse(R"({"model":{"grantId":"grant-m"},"gmail":{"grantId":"grant-g"}})");
  EXPECT_EQ(personal_delegation_request_digest(other), a.request_digest);
}

TEST(DelegationDraft, TokenVerifiesOnlyWhatThisProcessSigned) {
  PersonalDelegationDraft d = signed_draft();
  EXPECT_TRUE(verify_personal_delegation_token(d));
  PersonalDelegationDraft upper = d;
  // Digits stay as they are and a to f become A to F, which decode to the same 32 bytes.
  for (char& ch : upper.confirmation_token) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(verify_personal_delegation_token(upper));
  // Takes a copy and asks for both a failure and the exact error code, so a refusal for some other
  // reason would not count.
  const auto refused = [](PersonalDelegationDraft x) {
    const Status s = verify_personal_delegation_token(x);
    return !s && s.error().text() == "personal_delegation_reprepare_required";
  };
  PersonalDelegationDraft shorter = d;
  // With 63 digits the token fails the length test before any decoding.
  shorter.confirmation_token.pop_back();
  EXPECT_TRUE(refused(shorter));
  PersonalDelegationDraft longer_life = d;
  // The token is unchanged, but the tag is computed again over the later expiry and no longer
  // matches.
  longer_life.expires_at += 60;
  EXPECT_TRUE(refused(longer_life));
  PersonalDelegationDraft foreign = d;
  // Has the right length and valid digits, so it gets through the format test and is refused by
  // the comparison of bytes.
  foreign.confirmation_token = std::string(64, '0');
  EXPECT_TRUE(refused(foreign));
  PersonalDelegationDraft bad_hex = d;
  // The length is still 64, which leaves the digit test to refuse it.
  bad_hex.confirmation_token[10] = 'z';
  EXPECT_TRUE(refused(bad_hex));
}

TEST(DelegationDraft, CheckRefusesStaleChangedOrUnnormalisedDrafts) {
  const PersonalDelegationDraft d = signed_draft(1'000);
  // Holds actor, method and connections to those of the signed draft, so the outcome depends on
  // the draft passed in and the time alone.
  const auto check = [&](const PersonalDelegationDraft& x, std::int64_t now) {
    const Status s = check_personal_delegation_draft(x, now, "user:u1", d.method_digest,
                                                     d.connections);
    return s ? std::string("ok") : s.error().text();
  };
  // The draft is prepared at 1000 and expires at 1900. The first second counts and the last does
  // not: 1000 and 1899 pass, 999 and 1900 are refused.
  EXPECT_EQ(check(d, 1'000), "ok");
  EXPECT_EQ(check(d, 1'899), "ok");
  EXPECT_EQ(check(d, 1'900), "personal_delegation_reprepare_required");
  EXPECT_EQ(check(d, 999), "personal_delegation_reprepare_required");
  // Nothing in the draft changes here; it is refused because the caller names another actor.
  EXPECT_EQ(check_personal_delegation_draft(d, 1'000, "user:u2", d.method_digest, d.connections)
                .error()
                .text(),
            "personal_delegation_reprepare_required");
  EXPECT_FALSE(check_personal_delegation_draft(d, 1'000, "user:u1", d.method_digest,
                                               bj::parse(R"({"gmail":{}})")));

  PersonalDelegationDraft altered = d;
  // Well formed as a digest, but not the one computed from the content.
  altered.request_digest = "sha256:" + std::string(64, 'b');
  EXPECT_EQ(check(altered, 1'000), "personal_delegation_reprepare_required");

  // Upper-case thread ids with a matching digest still are not the normalised form.
  PersonalDelegationDraft upper = d;
  upper.input.thread_ids = {"ABC"};
  // Without a new digest the draft would be refused for the mismatch, and the comparison of
  // normalised forms would not be reached.
  upper.request_digest = personal_delegation_request_digest(upper);
  EXPECT_EQ(check(upper, 1'000), "personal_delegation_reprepare_required");

  PersonalDelegationDraft invalid = d;
  invalid.input.daily_time = "25:00";
  invalid.request_digest = personal_delegation_request_digest(invalid);
  // The input is normalised before the other checks, so the caller gets the input error and not
  // the request to prepare again.
  EXPECT_EQ(check(invalid, 1'000), "personal_delegation_invalid_input");

  PersonalDelegationDraft overflow = d;
  // These times pass the freshness test, since 1000 lies between them, and the digest still
  // matches because it leaves times out. The refusal rests on the lifetime, whose difference does
  // not fit in 64 signed bits.
  overflow.prepared_at = std::numeric_limits<std::int64_t>::min();
  overflow.expires_at = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(check(overflow, 1'000), "personal_delegation_reprepare_required");
}

TEST(DelegationDraft, RecordRefusesUnknownKeysAndFloatTimes) {
  bj::value v = to_json_value(signed_draft());
  // Reading the unedited value first shows that the refusals below come from the edits.
  EXPECT_TRUE(from_json_value<PersonalDelegationDraft>(v));
  bj::value extra = v;
  extra.as_object()["note"] = "x";
  EXPECT_FALSE(from_json_value<PersonalDelegationDraft>(extra));
  bj::value nested = v;
  // The rule on unknown keys has to hold inside nested records too, not just at the top level.
  nested.as_object()["input"].as_object()["gmail"].as_object()["scope"] = "x";
  EXPECT_FALSE(from_json_value<PersonalDelegationDraft>(nested));
  bj::value floaty = v;
  // The number is whole, but JSON holds it as a double, and an integer field does not accept that
  // kind.
  floaty.as_object()["preparedAt"] = 1000.0;
  EXPECT_FALSE(from_json_value<PersonalDelegationDraft>(floaty));
  bj::value no_locale = v;
  // A null locale reads as no locale, and writing the input again leaves the key out instead of
  // writing null. Both forms therefore lead to the same digest text.
  no_locale.as_object()["input"].as_object()["locale"] = nullptr;
  auto read = from_json_value<PersonalDelegationDraft>(no_locale);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->input.locale);
  // A plain text search is enough, as no other key or value in this input contains the word.
  EXPECT_EQ(to_json_text(read->input).find("locale"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
