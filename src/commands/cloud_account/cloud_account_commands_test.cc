// The cloud account commands through the dispatcher against a loopback cloud: settings saves
// and clears, the sign-in cancel, quota and credits, companies, payer and organisation link,
// invite links and shares, with their exact answers and error texts.
#include <filesystem>

#include <gtest/gtest.h>

#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/cloud_requests.h"
#include "platform/override.h"
#include "storage/atomic_file.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"
#include "storage_plane/roots.h"
#include "domain/connectors/records/cloud_device_session.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace fs = std::filesystem;
using testing::FakeModelReply;

// The settings test takes the last write time of this file before and after a repeated save, which
// tells a save that wrote nothing from one that wrote the same text again.
fs::path storage_plane_settings() { return storage_plane::state_dir() / "cloud-account.json"; }

// Puts together a raw answer for the TLS cloud. Content-Length comes from the byte size of the
// body, so a body of `{}` announces 2; a hand-written length that drifted from the body would
// leave the client waiting or cut the text short.
std::string http_answer(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, body.size(), body);
}

// The prefix is taken from the program itself, so these keys pass the format check even if the
// prefix changes. Nothing is put between the two parts: callers pass the dash themselves, as in
// key("-new").
std::string key(std::string_view rest) { return std::string(cloud_api_key_prefix()) + std::string(rest); }

class CloudAccountCommandsTest : public testing::CommandTest {
 protected:
  // The commands' own follow-ups (a provider change refreshes the connections) open app.db, so
  // it has its tables as in every program.
  void SetUp() override {
    // The base set-up has to come first, since the registration works in the environment it
    // prepares. A failed ASSERT here also keeps the test body from running at all.
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // A verified account at the fake cloud (plain http: the reads take the stored origin as is).
  void sign_in(std::string credential = key("-account"), std::string workspace = "ws_1") {
    CloudAccountSettings s;
    s.verified = true;
    s.api_key = std::move(credential);
    s.cloud_base_url = cloud_.base_url().substr(0, cloud_.base_url().size() - 3);  // no "/v1"
    s.account_id = "acct_1";
    s.workspace_id = std::move(workspace);
    // In a helper, ASSERT leaves only the helper. The test that called it is marked failed but
    // goes on with its next line.
    ASSERT_TRUE(save_cloud_account_with_credentials(s));
  }
  std::string origin() const { return cloud_.base_url().substr(0, cloud_.base_url().size() - 3); }
  testing::FakeModelServer cloud_;
};

TEST_F(CloudAccountCommandsTest, SettingsSaveChecksOriginsAndKeyAndSignsOut) {
  struct Case {
    std::string settings;
    std::string error;  // empty: saved
  } cases[] = {
      {R"({"cloudBaseUrl":"http://c.example","portalBaseUrl":"https://p.example"})",
       "cloud_origin_invalid"},
      {R"({"cloudBaseUrl":"https://c.example/api","portalBaseUrl":"https://p.example"})",
       "cloud_origin_invalid"},
      {R"({"cloudBaseUrl":"https://u@c.example","portalBaseUrl":"https://p.example"})",
       "cloud_origin_invalid"},
      {R"({"cloudBaseUrl":"https://c.example?x=1","portalBaseUrl":"https://p.example"})",
       "cloud_origin_invalid"},
      {R"({"cloudBaseUrl":"https://c.example#f","portalBaseUrl":"https://p.example"})",
       "cloud_origin_invalid"},
      {R"({"apiKey":"zz-123","cloudBaseUrl":"https://c.example","portalBaseUrl":"https://p.example"})",
       "Invalid API key format"},
      {R"({"apiKey":"x","cloudBaseUrl":"https://c.example","portalBaseUrl":"https://p.example"})",
       "Invalid API key format"},
      {R"({"cloudBaseUrl":"https://c.example"})",
       "invalid args `settings` for command `save_cloud_account_settings`: missing field "
       "`portalBaseUrl`"},
  };
  // Signed in before the loop, so that each refused save has a verified account it could damage.
  sign_in();
  for (const Case& c : cases) {
    // The case text is spliced in as the value of `settings`, so it has to be a whole JSON object;
    // the missing-field row depends on the object itself being well formed.
    testing::CommandOutcome out =
        call("save_cloud_account_settings", R"({"settings":)" + c.settings + "}");
    // A hard stop, because the next line reads the error, which only a refused call has.
    ASSERT_FALSE(out.ok) << c.settings;
    EXPECT_EQ(out.error(), c.error) << c.settings;
    // Validation comes before any write: a refused origin or key must leave the earlier sign-in in
    // force. A save that goes through would have cleared `verified`, as the part after the loop
    // shows.
    EXPECT_TRUE(load_cloud_account_config().verified) << "nothing saved for " << c.settings;
  }

  // One call covers three normalisations: the key has two blanks on either side, the cloud origin
  // ends in a slash, and it names a port that is not the https default.
  testing::CommandOutcome out = call(
      "save_cloud_account_settings",
      R"({"settings":{"apiKey":"  )" + key("-new") +
          R"(  ","cloudBaseUrl":"https://c.example:8443/","portalBaseUrl":"https://p.example"}})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "\"Cloud account settings saved\"");
  const CloudAccountSettings saved = load_cloud_account_config();
  // Saving other origins or another key is a sign-out. The new key is stored, but the account it
  // might belong to is unknown until the next sign-in, so `verified` and the account id are both
  // reset.
  EXPECT_FALSE(saved.verified);
  EXPECT_EQ(saved.account_id, "");
  EXPECT_EQ(saved.api_key, key("-new"));
  EXPECT_EQ(saved.cloud_base_url, "https://c.example:8443");
  EXPECT_EQ(saved.portal_base_url, "https://p.example");

  // The same origins with a blank key write nothing.
  const auto before = fs::last_write_time(storage_plane_settings());
  out = call("save_cloud_account_settings",
             R"({"settings":{"apiKey":" ","cloudBaseUrl":"https://c.example:8443",)"
             R"("portalBaseUrl":"https://p.example/"}})");
  EXPECT_EQ(out.json, "\"Cloud account settings saved\"");
  EXPECT_EQ(fs::last_write_time(storage_plane_settings()), before);
  // A blank key means "keep the stored one", not "remove it". Removing the key is the job of the
  // clear command.
  EXPECT_EQ(load_cloud_account_config().api_key, key("-new"));
}

TEST_F(CloudAccountCommandsTest, ClearSucceedsEvenWhenThePayerFileCannotGo) {
  // No account has been stored yet in this test: clearing is repeatable and answers the same with
  // nothing to clear.
  testing::CommandOutcome out = call("clear_cloud_account");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "\"Cloud account cleared\"");

  sign_in();
  // A directory with content where the payer file would be: it cannot be removed.
  testing::write_file(cloud_payer_path() / "stuck", "x");
  // Removing a directory that still has an entry fails, so the payer step of this call cannot
  // succeed. The command still reports success, because the sign-out itself must not depend on
  // that file.
  out = call("clear_cloud_account");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "\"Cloud account cleared\"");
  // The account has to be gone in spite of the failed payer step, and the loader would bring a
  // remaining key back from the vault, so the key is checked as well as the flag.
  EXPECT_FALSE(load_cloud_account_config().verified);
  EXPECT_EQ(load_cloud_account_config().api_key, "");
}

TEST_F(CloudAccountCommandsTest, CancelledStatesAreKeptOnceAndOnlyTheNewest) {
  // The three calls pin both ends of the permitted length: an empty state and one of 257
  // characters are refused, and 256 is the longest accepted.
  EXPECT_EQ(call("cancel_device_auth", R"({"state":""})").error(),
            "cloud_device_auth_invalid_state");
  EXPECT_EQ(call("cancel_device_auth", R"({"state":")" + std::string(257, 's') + "\"}").error(),
            "cloud_device_auth_invalid_state");
  EXPECT_EQ(call("cancel_device_auth", R"({"state":")" + std::string(256, 's') + "\"}").json,
            "null");
  // With a limit of 32, the long state from above and st0 to st30 fill the list. Adding st31
  // pushes out the long state and st32 pushes out st0, which leaves st1 to st32.
  for (int i = 0; i < 33; ++i) {
    ASSERT_TRUE(call("cancel_device_auth", R"({"state":"st)" + std::to_string(i) + "\"}").ok);
  }
  // Cancelling st32 again must not add a second entry. If it did, st1 would be pushed out, and the
  // loop below would find it accepted.
  ASSERT_TRUE(call("cancel_device_auth", R"({"state":"st32"})").ok);
  // The 32 newest stay refused, once each: the oldest went and can begin again.
  for (std::string_view refused : {"st1", "st31", "st32"}) {
    // The cancel may arrive before the sign-in is registered. The remembered state is what makes
    // the later registration fail, so a late start cannot revive a sign-in the user has given up.
    auto begun = register_pending_device_auth(std::string(refused));
    ASSERT_FALSE(begun) << refused;
    EXPECT_EQ(begun.error().text(), "cloud_device_auth_cancelled") << refused;
  }
  // st0 was the entry pushed out, so nothing remembers its cancel and it registers like a new
  // state.
  EXPECT_TRUE(register_pending_device_auth("st0"));
}

TEST_F(CloudAccountCommandsTest, ReadsRefuseWithoutAConnectedAccount) {
  for (std::string_view command :
       {"get_cloud_quota", "get_cloud_credit_activity", "get_cloud_invite_link",
        "sync_cloud_device_state"}) {
    EXPECT_EQ(call(std::string(command)).error(), "Cloud account is not connected") << command;
  }
  // This command refuses with a code where the ones above give a sentence. A caller that matches
  // on the text has to know both forms.
  EXPECT_EQ(call("cloud_share_request",
                 R"({"request":{"operation":"handoff","body":{"nextUrl":"https://x.example"}}})")
                .error(),
            "cloud_account_not_connected");
  // For the company list, having no account is not an error: the answer is an empty list, the same
  // as for an account without companies.
  EXPECT_EQ(call("cloud_companies_list").json, "[]");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudAccountCommandsTest, QuotaAnswersAndBillingRules) {
  sign_in();
  // The rows start with the outer rules. Code 0 without data gives zeros and nulls; any other code
  // is an error, even with a data object beside it. Billing that carries nothing but its two
  // flags, both true, comes back as null, while the quota numbers next to it are kept.
  struct Case {
    // Three rows concern the allowance. One has 4 used and 5 remaining against a quota of 10, with
    // null allocations; another lists the scope "llm" twice. Both lose the whole allowance and get
    // the state "unavailable", even where the cloud said "ok". With one "llm" and one "media"
    // share of 5 each, used 4 and remaining 6 of 10, it passes through and the state stays null.
    std::string answer;
    std::string want;  // JSON or, for a refusal, "!" + text
  } cases[] = {
      {R"({"code":0})",
       R"({"remainQuota":0.0,"usedQuota":0.0,"expiredAt":null,"billing":null,"credits":null})"},
      {R"({"code":7,"data":{}})", "!Failed to query quota: service code 7"},
      {R"({"code":0,"data":{"remainQuota":1.5,"usedQuota":2,"billing":{"available":true,)"
       R"("creditPurchaseAvailable":true}}})",
       R"({"remainQuota":1.5,"usedQuota":2.0,"expiredAt":null,"billing":null,"credits":null})"},
      {R"({"code":0,"data":{"expiredAt":99,"billing":{"available":false,"subscription":null,)"
       R"("creditPurchaseAvailable":false,"allowanceState":"ok","allowance":{"quota":10,)"
       R"("usedQuota":4,"remainingQuota":5,"usableQuota":1,"startTime":1,"endTime":2,)"
       R"("status":"active","allocations":null}}}})",
       R"({"remainQuota":0.0,"usedQuota":0.0,"expiredAt":99,"billing":{"available":false,)"
       R"("subscription":null,"creditPurchaseAvailable":false,"allowanceState":"unavailable",)"
       R"("allowance":null},"credits":null})"},
      {R"({"code":0,"data":{"billing":{"available":false,"creditPurchaseAvailable":false,)"
       R"("allowance":{"quota":10,"usedQuota":4,"remainingQuota":6,"usableQuota":6,)"
       R"("startTime":1,"endTime":2,"status":"active","allocations":[)"
       R"({"scope":"llm","quota":5,"usedQuota":2,"remainingQuota":3,"usableQuota":3},)"
       R"({"scope":"llm","quota":5,"usedQuota":2,"remainingQuota":3,"usableQuota":3}]}}}})",
       R"({"remainQuota":0.0,"usedQuota":0.0,"expiredAt":null,"billing":{"available":false,)"
       R"("subscription":null,"creditPurchaseAvailable":false,"allowanceState":"unavailable",)"
       R"("allowance":null},"credits":null})"},
      {R"({"code":0,"data":{"billing":{"available":false,"creditPurchaseAvailable":false,)"
       R"("allowance":{"quota":10,"usedQuota":4,"remainingQuota":6,"usableQuota":6,)"
       R"("startTime":1,"endTime":2,"status":"active","allocations":[)"
       R"({"scope":"llm","quota":5,"usedQuota":2,"remainingQuota":3,"usableQuota":3},)"
       R"({"scope":"media","quota":5,"usedQuota":2,"remainingQuota":3,"usableQuota":3}]}}}})",
       R"({"remainQuota":0.0,"usedQuota":0.0,"expiredAt":null,"billing":{"available":false,)"
       R"("subscription":null,"creditPurchaseAvailable":false,"allowanceState":null,)"
       R"("allowance":{"quota":10,"usedQuota":4,"remainingQuota":6,"usableQuota":6,)"
       R"("startTime":1,"endTime":2,"status":"active","allocations":[)"
       R"({"scope":"llm","quota":5,"usedQuota":2,"remainingQuota":3,"usableQuota":3},)"
       R"({"scope":"media","quota":5,"usedQuota":2,"remainingQuota":3,"usableQuota":3}]}},)"
       R"("credits":null})"},
      {"not json", "!Failed to parse quota data: "},
  };
  for (const Case& c : cases) {
    // The reply is queued right before the call it belongs to, so a case that sent no request
    // would leave its reply behind and upset the next one.
    cloud_.push(testing::json_model_reply(200, c.answer));
    testing::CommandOutcome out = call("get_cloud_quota");
    if (c.want.starts_with('!')) {
      // Only the beginning is compared: for the body that is not JSON, the text goes on with the
      // parser's own message after the colon.
      EXPECT_TRUE(out.error().starts_with(c.want.substr(1))) << out.json;
    } else {
      EXPECT_EQ(out.json, c.want) << c.answer;
    }
  }
  EXPECT_EQ(cloud_.requests()[0].target, "/api/cloud/quota");
  EXPECT_EQ(cloud_.requests()[0].method, "GET");
  // The key was handed to the vault when the account was saved, so this header also proves that
  // the command got it back from there.
  EXPECT_EQ(cloud_.requests()[0].header("authorization"), "Bearer " + key("-account"));
  cloud_.push(testing::json_model_reply(502, "{}"));
  // The status decides before the body does: `{}` is valid JSON, yet the answer names HTTP 502 and
  // not a parse error.
  EXPECT_EQ(call("get_cloud_quota").error(), "Failed to query quota: HTTP 502");
}

TEST_F(CloudAccountCommandsTest, CreditActivityAnswers) {
  sign_in();
  // The same text stands in the cloud's answer and in the expected result, so the record must pass
  // through with its key order, its nulls and its amount as a string ("5", not 5).
  const std::string record =
      R"({"id":"c1","kind":"grant","source":"plan","amount":"5","version":null,)"
      R"("direction":"in","occurredAt":"2026-01-01T00:00:00Z","status":"done","reference":null})";
  // Code 0 without data is an error here, while the quota command answers it with zeros. An answer
  // with no code at all is "invalid" and is not read as code 0.
  struct Case {
    FakeModelReply reply;
    std::string want;
  } cases[] = {
      {testing::json_model_reply(200, R"({"code":0,"data":{"records":[)" + record +
                           R"(],"usageAvailable":true,"scope":"personal"}})"),
       R"({"records":[)" + record + R"(],"usageAvailable":true,"scope":"personal"})"},
      {testing::json_model_reply(200, R"({"code":0})"), "!Credit activity missing"},
      {testing::json_model_reply(200, R"({"code":1,"data":null})"), "!Credit activity unavailable"},
      {testing::json_model_reply(200, R"({"data":{}})"), "!Invalid credit activity response"},
      {testing::json_model_reply(503, "{}"), "!Failed to query credit activity: HTTP 503"},
  };
  for (const Case& c : cases) {
    cloud_.push(c.reply);
    testing::CommandOutcome out = call("get_cloud_credit_activity");
    if (c.want.starts_with('!')) {
      // The whole text is compared, since none of these errors ends in a message of the parser.
      EXPECT_EQ(out.error(), c.want.substr(1));
    } else {
      EXPECT_EQ(out.json, c.want);
    }
  }
  // The query string is sent on every read and has no argument behind it; without it the cloud
  // would be asked a different question.
  EXPECT_EQ(cloud_.requests()[0].target, "/api/cloud/credits?include=reservation-release");
}

TEST_F(CloudAccountCommandsTest, InviteLinkScopeAndAnswers) {
  sign_in();
  // Returned to the caller unchanged, nulls included, so its key order here must be the order in
  // which the command writes.
  const std::string info =
      R"({"inviteCode":"AB","inviteCodeDisplay":null,"inviteUrl":"https://i.example/AB",)"
      R"("scope":"team","registeredCount":1,"activatedCount":0,"qualifiedCount":0,"reward":null})";
  cloud_.push(testing::json_model_reply(200, R"({"code":0,"data":)" + info + "}"));
  // The blanks around the scope are trimmed before it is compared, so this request goes out with
  // scope=team.
  testing::CommandOutcome out = call("get_cloud_invite_link", R"({"scope":" team "})");
  EXPECT_EQ(out.json, info);
  cloud_.push(testing::json_model_reply(200, R"({"code":3})"));
  // The scope is compared with its case: "TEAM" is not "team" and falls back to personal, as the
  // second recorded target shows. The error ends after the colon because the cloud sent a code but
  // no message.
  EXPECT_EQ(call("get_cloud_invite_link", R"({"scope":"TEAM"})").error(),
            "Failed to create invite link: ");
  cloud_.push(testing::json_model_reply(200, R"({"code":0})"));
  // No scope also means personal. Here code 0 without data is an error, since there is no link to
  // show.
  EXPECT_EQ(call("get_cloud_invite_link").error(), "Invite link response data is empty");
  // The count is a hard check because the lines below index three requests; it also shows that
  // each call sent exactly one.
  ASSERT_EQ(cloud_.requests().size(), 3u);
  EXPECT_EQ(cloud_.requests()[0].target, "/api/invite/link?scope=team");
  EXPECT_EQ(cloud_.requests()[1].target, "/api/invite/link?scope=personal");
  EXPECT_EQ(cloud_.requests()[2].target, "/api/invite/link?scope=personal");
}

TEST_F(CloudAccountCommandsTest, PayerChoiceIsCheckedAndWrittenWhole) {
  // The id has a permitted form, so the missing sign-in is the only reason left for this refusal.
  // The same text is used for a malformed id.
  EXPECT_EQ(call("cloud_payer_set", R"({"organizationId":"org_abcdefgh"})").error(),
            "cloud_payer_invalid");  // not signed in
  sign_in();
  // The shortest permitted id is "org_" and eight characters, 12 in all. This one has seven after
  // the prefix; the next call adds the eighth and passes.
  EXPECT_EQ(call("cloud_payer_set", R"({"organizationId":"org_1234567"})").error(),
            "cloud_payer_invalid");  // 11 characters
  // Fifteen characters go in and twelve remain after trimming. The trimmed id is both answered and
  // stored, so the length has to be measured after the trim.
  testing::CommandOutcome out = call("cloud_payer_set", R"({"organizationId":"  org_12345678 "})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, R"({"organizationId":"org_12345678"})");
  // The account id is stored beside the choice, which ties the payer to the account that made it.
  EXPECT_EQ(storage::read_file_if_exists(cloud_payer_path())->value_or(""),
            R"({"accountId":"acct_1","organizationId":"org_12345678"})");
  out = call("cloud_payer_set", R"({"organizationId":null})");
  EXPECT_EQ(out.json, R"({"organizationId":null})");
  // Going back to no payer removes the file; no file with a null in it is left behind.
  EXPECT_FALSE(fs::exists(cloud_payer_path()));
  // Leaving the argument out means the same as null, and it works although the file is already
  // gone.
  EXPECT_EQ(call("cloud_payer_set").json, R"({"organizationId":null})");
  // The same holds for the organisation link: with none stored, removing it still answers null.
  EXPECT_EQ(call("cloud_organization_link_remove").json, "null");
}

TEST_F(CloudAccountCommandsTest, ShareCallsAreBuiltAndCheckedBeforeAnyRequest) {
  using bj = boost::json::value;
  // Builds the outgoing call without sending it, for an account in workspace ws_1. The parse
  // result is dereferenced unchecked, so every text given here must be readable as a request; the
  // refusals below come from the route function and not from the parser.
  auto call_of = [](std::string_view request) {
    return cloud_share_request_route(*from_json_text<CloudShareRequest>(request), "ws_1");
  };
  Result<CloudShareCall> publish =
      call_of(R"({"operation":"publish","body":{"title":"t","workspaceId":"other"}})");
  ASSERT_TRUE(publish);
  EXPECT_EQ(publish->path, "/api/share/publish");
  // The workspace named by the caller is overwritten with the account's own. Without that, a
  // caller could publish into "other" simply by writing it in the body.
  EXPECT_EQ(json::write(publish->body), R"({"title":"t","workspaceId":"ws_1"})");
  // The body has to be an object, because the workspace id is set as one of its fields.
  EXPECT_EQ(call_of(R"({"operation":"publish","body":[1]})").error().text(),
            "cloud_share_invalid_body");
  // Letters, digits, underscore and hyphen are accepted in an id. It is placed in the path as it
  // is, so a character with a meaning in a path must not get this far.
  EXPECT_EQ(call_of(R"({"operation":"revoke","shareId":"a_b-9","body":{}})")->path,
            "/api/share/a_b-9/revoke");
  for (std::string_view bad :
       {R"({"operation":"revoke","shareId":"a.b","body":{}})",
        R"({"operation":"revoke","shareId":"","body":{}})",
        R"({"operation":"revoke","shareId":"ok","body":{"x":1}})"}) {
    // Three different reasons share one error text: a dot in the id, an empty id, and a body that
    // is not empty although the id is good.
    EXPECT_EQ(call_of(bad).error().text(), "cloud_share_invalid_id") << bad;
  }
  // All 201 characters are permitted ones, so only the length can be the reason for the refusal.
  const std::string long_id(201, 'a');
  EXPECT_EQ(call_of(R"({"operation":"revoke","body":{},"shareId":")" + long_id + "\"}").error().text(),
            "cloud_share_invalid_id");
  Result<CloudShareCall> handoff = call_of(R"({"operation":"handoff","body":{"nextUrl":"/x"}})");
  EXPECT_EQ(handoff->path, "/api/auth/handoff/create");
  // A handoff body goes out as given: no workspace id is added to it, unlike publish, and a
  // relative address is accepted by this step.
  EXPECT_EQ(json::write(handoff->body), R"({"nextUrl":"/x"})");
  (void)sizeof(bj);
  EXPECT_FALSE(call("cloud_share_request", R"({"request":{"operation":"delete"}})").ok);
}

// Companies and shares speak to the cloud's https origin only: a loopback TLS cloud.
class CloudHttpsCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The fake cloud uses a certificate that no public authority signed, so the client has to be
    // told to trust it; without this the requests would fail in the TLS handshake.
    utils::http_client::use_ca_bundle_for_testing(tls_.certificate_file().string());
  }
  // The trust was set through a free function and not on the fixture, so it would otherwise still
  // point at this test's certificate when the next test starts.
  void TearDown() override { utils::http_client::use_ca_bundle_for_testing(""); }
  void sign_in_device() {
    namespace rec = domain::connectors::records;
    CloudAccountSettings s;
    s.verified = true;
    s.api_key = std::string(rec::cloud_device_api_key_prefix()) + "device-key";
    // Both expiry times lie far ahead, so no token comes up for renewal during the test and the
    // only requests are those of the commands.
    s.device_session = rec::CloudDeviceSession{
        std::string(rec::cloud_device_refresh_token_prefix()) + "refresh-tok",
        "2099-01-01T00:00:00+00:00", "2099-06-01T00:00:00+00:00", std::nullopt};
    // The address is already https and is stored as it is; the plain-http fixture above has to cut
    // its suffix first.
    s.cloud_base_url = tls_.url();
    s.account_id = "acct_1";
    s.workspace_id = "ws_1";
    ASSERT_TRUE(save_cloud_account_with_credentials(s));
  }
  testing::TlsServer tls_;
};

TEST_F(CloudHttpsCommandsTest, CompaniesKeepTwentyValidOnesAndTheLinkFollowsItsName) {
  sign_in_device();
  // The list opens with an entry whose id lacks the "org_" prefix. It must be skipped without
  // spoiling the rest of the answer.
  std::string companies =
      R"({"data":{"companies":[{"organizationId":"bad_id_000000","name":"x","role":"m"})";
  // Each entry brings its own leading comma, which is why the list needs the entry above. The
  // doubled braces are literal ones for fmt, and {:08} pads the number, so 3 gives org_00000003.
  for (int i = 0; i < 25; ++i) {
    companies += fmt::format(R"(,{{"organizationId":"org_{:08}","name":"Co {}","role":"owner"}})",
                             i, i);
  }
  companies += "]}}";
  tls_.set_answer(http_answer(200, companies));
  // A stored link of this account whose organisation was renamed at the cloud.
  ASSERT_TRUE(domain::app_capsules::save_organization_link(
      domain::app_capsules::organization_link_path(),
      domain::app_capsules::CloudOrganizationLink{"acct_1", "org_00000003", "c1", "Old", "Local"}));

  // This one call has two results: the list it returns and, further down, the new name in the
  // stored link.
  testing::CommandOutcome out = call("cloud_companies_list");
  ASSERT_TRUE(out.ok) << out.json;
  Result<boost::json::value> list = json::parse(out.json);
  // Of 26 entries sent, one is invalid and 25 are good, and the list stops at 20.
  ASSERT_EQ(list->as_array().size(), 20u);
  EXPECT_EQ(list->as_array()[0].at("organizationId"), "org_00000000");
  // The skipped entry does not use up a place. If it did, the last one would be org_00000018 and
  // not org_00000019.
  EXPECT_EQ(list->as_array()[19].at("organizationId"), "org_00000019");
  EXPECT_NE(tls_.requests().back().find("GET /api/cloud/companies"), std::string::npos);
  EXPECT_NE(tls_.requests().back().find("Bearer " + std::string(
                domain::connectors::records::cloud_device_api_key_prefix()) + "device-key"),
            std::string::npos);
  // The link is found by its organisation id: org_00000003 is now called "Co 3", so "Old" is
  // replaced in the file although the caller only asked for the list.
  auto link = storage::read_file_if_exists(domain::app_capsules::organization_link_path());
  EXPECT_NE(link->value_or("").find(R"("name":"Co 3")"), std::string::npos);

  // Only a listed organisation can be linked; the 21st is beyond the list.
  EXPECT_EQ(call("cloud_organization_link_set",
                 R"({"localCompanyId":"c1","organizationId":"org_00000022"})")
                .error(),
            "cloud_organization_not_listed");

  tls_.set_answer(http_answer(500, "{}"));
  EXPECT_EQ(call("cloud_companies_list").error(), "cloud_companies_http_500");
  // The list stands in the data object under "companies", and nowhere else.
  for (std::string_view body :
       {R"({"items":[]})", R"({"data":[]})", R"({"data":null})", R"({"data":{"companies":{}}})"}) {
    // Each of these bodies is valid JSON with status 200, so the refusal concerns the shape alone.
    tls_.set_answer(http_answer(200, std::string(body)));
    EXPECT_EQ(call("cloud_companies_list").error(), "cloud_companies_invalid") << body;
  }
  tls_.set_answer(http_answer(200, R"({"data":{"companies":[]}})"));
  // An empty array in the right place is a valid answer, unlike a missing one, and must not be
  // reported as an error.
  EXPECT_EQ(call("cloud_companies_list").json, "[]");
}

TEST_F(CloudHttpsCommandsTest, ShareRequestsAnswerTheirFields) {
  sign_in_device();
  // The answer keeps only known fields, in its own order: "extra" is dropped, and shareId comes
  // before url although the cloud sent them the other way round. No data gives `{}`. A code of 0.0
  // is refused like a code of 2, because the code has to be an integer zero. A body that is not
  // JSON and a status of 409 have texts of their own.
  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {http_answer(200, R"({"code":0,"data":{"url":"https://s.example/1","shareId":"s1",)"
                        R"("extra":1,"ok":true}})"),
       R"({"shareId":"s1","url":"https://s.example/1","ok":true})"},
      {http_answer(200, R"({"code":0})"), "{}"},
      {http_answer(200, R"({"code":0.0,"data":{}})"), "!cloud_share_request_rejected"},
      {http_answer(200, R"({"code":2})"), "!cloud_share_request_rejected"},
      {http_answer(200, "<html>"), "!cloud_share_response_invalid"},
      {http_answer(409, "{}"), "!Share request failed (409)"},
  };
  for (const Case& c : cases) {
    tls_.set_answer(c.answer);
    testing::CommandOutcome out = call(
        "cloud_share_request",
        R"({"request":{"operation":"publish","body":{"title":"t","workspaceId":"mine"}}})");
    if (c.want.starts_with('!')) {
      EXPECT_EQ(out.error(), c.want.substr(1));
    } else {
      EXPECT_EQ(out.json, c.want);
    }
  }
  // The first recorded request belongs to the first case. All cases send the same body, so one of
  // them is enough to look at.
  const std::string sent = tls_.requests().front();
  EXPECT_NE(sent.find("POST /api/share/publish"), std::string::npos);
  // The caller wrote "mine"; what went over the wire is the account's workspace, so the
  // replacement holds for the whole command and not only for the function that builds the call.
  EXPECT_NE(sent.find(R"({"title":"t","workspaceId":"ws_1"})"), std::string::npos) << sent;
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
