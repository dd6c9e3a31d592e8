// The Google Workspace actions against a scripted loopback Google: the frame's refusals before
// any request, the requests each action sends, what it reads of the answers, and the token
// refreshed from the stored refresh token when it expired.
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "domain/connectors/service/branches/branch_test_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/google_support.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service::branches {
namespace {

namespace bj = boost::json;
namespace auth = domain::connectors::auth;
using namespace branches::testing;
using nuvra::testing::FakeOAuthServer;
using nuvra::testing::OAuthScriptedReply;

// Stored by connect() and expected unchanged behind "Bearer". The refusal tests also search error
// texts for it, to show that it does not leak there.
constexpr std::string_view kGoogleToken = "ya29.stored-access-token";
// connect() stores the connection under this id and run() puts the same id in the route. If they
// differed, the Google actions would not find the stored token.
constexpr const char* kInstance = "app:google-drive";

OAuthScriptedReply json_reply(std::string body, int status = 200) {
  return {status, "application/json", std::move(body)};
}

// Points the Google endpoints at a loopback server, so a test scripts replies by path and then
// inspects the requests that arrived. A test that does not call connect() runs without a stored
// connection, which some use on purpose.
class GoogleBranchTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base class sets up the environment first; the overrides then go on top of it.
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", fake_.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_DOCS", fake_.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_SHEETS", fake_.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", fake_.origin() + "/token");
  }
  // By default the connection is live and expires far in the future, so no refresh happens.
  // Passing kTokenExpired leads to a refresh even with that distant date, because the stored state
  // counts too.
  void connect(auth::ConnectionLifecycleState state = auth::ConnectionLifecycleState::kConnected,
               std::string expires_at = "2999-01-01T00:00:00+00:00") {
    auth::ConnectionSecretValue secret;
    secret.access_token = std::string(kGoogleToken);
    secret.refresh_token = "1//stored-refresh-token";
    secret.oauth_client_id = "client-1.apps.googleusercontent.com";
    auth::ConnectionAuthSnapshot snapshot;
    snapshot.scopes = {"https://www.googleapis.com/auth/drive.readonly"};
    snapshot.expires_at = std::move(expires_at);
    // In a helper, ASSERT_TRUE leaves only the helper. The test records the failure but carries on
    // after connect().
    ASSERT_TRUE(store_test_connection(kInstance, "google", secret, snapshot, state));
  }
  // Goes through the public entry point, so each call passes the whole frame of checks and not
  // just the action under test.
  ExecutorOutcome run(const std::string& capability, records::ResourceHandle resource,
                      std::string_view input) {
    auto route = test_route("google", capability, std::move(resource), kInstance);
    return execute_google_action(env_with_config(bj::object()), action_input(capability), route,
                                 parse_json(input));
  }
  // The query at the end of the reference has to be cut off: the tests expect requests for the
  // plain id DOC1. Both document actions are granted unless a test narrows the list.
  static records::ResourceHandle doc(std::vector<std::string> caps = {"document.read",
                                                                      "document.write"}) {
    return test_resource("google", "google.document", std::move(caps), "google/docs/DOC1?x=1");
  }
  // Replies scripted for the same path are handed out in the order they were added, which the
  // tests with several requests to one path rely on.
  FakeOAuthServer fake_;
};

TEST(GoogleIdsTest, TargetIdCandidates) {
  // The rows go from the resource's reference to its metadata and then to the input. A link of the
  // right shape on a host that is not Google's yields no id, so META is taken instead. "manual" is
  // no reference either, and the blank documentId is passed over for fileId.
  struct Case {
    std::optional<std::string> source_ref;
    std::string_view metadata;
    std::string_view input;
    std::optional<std::string> id;
  } cases[] = {
      {"google/docs/ABC?usp=1", "null", "{}", "ABC"},
      {"https://docs.google.com/document/d/XYZ/edit", "null", "{}", "XYZ"},
      {"https://drive.google.com/open?id=Q1", "null", "{}", "Q1"},
      {"https://example.com/d/EVIL/edit", R"({"fileId":"META"})", "{}", "META"},
      {"manual", "null", R"({"documentId":"   ","fileId":"F2"})", "F2"},
      {std::nullopt, "null", "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = test_resource("google", "document", {}, c.source_ref, parse_json(c.metadata));
    EXPECT_EQ(resolve_google_file_id(r, parse_json(c.input)), c.id) << c.source_ref.value_or("-");
  }
  // A calendar id looks like a mail address, and its "@" and dots must come through untouched.
  auto cal = test_resource("google", "calendar", {}, "google/calendars/team@group.calendar");
  EXPECT_EQ(resolve_google_calendar_id(cal, parse_json("{}")), "team@group.calendar");
  // The outer spaces go, letters are lowercased, and "!" and ":" turn into dashes. Text with
  // nothing left, like "--", becomes "unknown", so a receipt never ends in an empty part.
  EXPECT_EQ(slugify_identifier("  Sheet1!A1:B2  "), "sheet1-a1-b2");
  EXPECT_EQ(slugify_identifier("--"), "unknown");
}

TEST_F(GoogleBranchTest, FrameRefusesBeforeAnyRequest) {
  // Differs from an accepted kind only in its capital letter, which shows that the comparison is
  // case-sensitive.
  auto capital = test_resource("google", "Document", {"document.read"}, "google/docs/D");
  // A resource that is right in all but its status, so the refusal can only come from readiness.
  auto idle = doc();
  idle.status = "pending";
  // Passes the kind and readiness checks, but "manual" holds no document id, which leads to the
  // last check of the frame.
  auto no_id = test_resource("google", "document", {"document.read"}, "manual");
  // No connection is stored in this test. An action that got as far as its token would answer with
  // the OAuth text, so each expected text also proves that its check runs earlier. Some rows fix
  // edges: attendees is refused by its presence even when null, 20000 letters are already too
  // many, and "ALL" is not "all".
  struct Case {
    std::string capability;
    std::optional<records::ResourceHandle> resource;
    std::string input;
    std::string expected;
  } cases[] = {
      {"document.read", capital, "{}", "Google document.read 需要 google.document resource: res-1"},
      {"document.read", idle, "{}", "Google document resource 不支持 document.read: res-1"},
      {"document.read", doc({"document.write"}), "{}",
       "Google document resource 不支持 document.read: res-1"},
      {"document.read", no_id, "{}", "document.read 需要明确的 Google document id"},
      {"document.read", std::nullopt, "{}", "document.read 需要明确的 Google Docs resource"},
      {"document.write", doc(), R"({"mode":"replace","text":"x"})",
       "document.write S1 只支持 mode=append。"},
      {"document.write", doc(), R"({"paragraphs":["a",""]})",
       "document.write paragraphs 第 2 段必须是非空字符串。"},
      {"document.write", doc(), R"({"paragraphs":"x"})",
       "document.write 需要 inputJson.text 或 paragraphs。"},
      {"document.write", doc(), bj::serialize(bj::object{{"text", std::string(20000, 'a')}}),
       "document.write 单次最多追加 20000 个字符。"},
      {"calendar.event.create",
       test_resource("google", "calendar", {"calendar.event.create"}, "primary"),
       R"({"attendees":null,"summary":"x"})",
       "calendar.event.create S1 暂不支持 attendees，避免误发邀请；后续会单独加 invite policy。"},
      {"calendar.event.create",
       test_resource("google", "calendar", {"calendar.event.create"}, "primary"),
       R"({"summary":"x","start":"2025-03-01T09:00:00"})",
       "calendar.event.create 需要 inputJson.end，可为 RFC3339 字符串或 "
       "{dateTime,date,timeZone}。"},
      {"calendar.event.create",
       test_resource("google", "calendar", {"calendar.event.create"}, "primary"),
       R"({"summary":"x","start":"a","end":"b","sendUpdates":"ALL"})",
       "calendar.event.create sendUpdates 只支持 none、externalOnly 或 all。"},
      {"table.read", test_resource("google", "spreadsheet", {"table.read"}, "google/sheets/S"),
       "{}", "table.read 需要 inputJson.range 或 Google spreadsheet resource defaultRange"},
      {"table.write", test_resource("google", "spreadsheet", {"table.write"}, "google/sheets/S"),
       R"({"range":"A1","values":[[{"a":1}]]})",
       "table.write values 第 1 行第 1 列无效: 仅支持 null、boolean、number、string 单元格。"},
      {"table.write", test_resource("google", "spreadsheet", {"table.write"}, "google/sheets/S"),
       R"({"range":"A1","values":[[1]],"valueInputOption":"parsed"})",
       "table.write valueInputOption 只支持: RAW, USER_ENTERED"},
      {"gmail.search", doc(), "{}", "Google adapter 不支持执行 google/gmail.search"},
  };
  for (const Case& c : cases) {
    // Builds the route directly instead of calling run(), which needs a resource and could not
    // express the row without one.
    auto route = test_route("google", c.capability, c.resource, kInstance);
    auto result = execute_google_action(env_with_config(bj::object()), action_input(c.capability),
                                        route, parse_json(c.input));
    ASSERT_FALSE(result) << c.expected;
    EXPECT_EQ(result.error().message, c.expected);
  }
  // Covers all the rows at once: none of the refusals sent anything.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(GoogleBranchTest, NotConnectedGivesTheFamilyText) {
  // The two calls have valid input, so they get as far as the missing token. table.read and
  // calendar.event.read carry opposite values of workspace_token_text, and so the two sentences
  // are both seen.
  auto read = run("table.read", test_resource("google", "sheet", {"table.read"}, "google/sheets/S"),
                  R"({"range":"A1:B2"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "Google OAuth 未连接或 access token 已过期，请先连接或刷新 Google Drive。");
  auto cal = run("calendar.event.read",
                 test_resource("google", "calendar", {"calendar.event.read"}, "primary"), "{}");
  ASSERT_FALSE(cal);
  EXPECT_EQ(cal.error().message,
            "Google OAuth 未连接或 access token 已过期，请先连接或刷新 Google Workspace。");
}

TEST_F(GoogleBranchTest, DocsReadAndAppend) {
  // The first half reads a document whose title is blank and which has text in a header as well as
  // in its body. The second half appends to the same document with fresh replies.
  connect();
  fake_.script("/v1/documents/DOC1",
               json_reply(R"({"title":"  ","revisionId":"r1","body":{"content":[
                  {"paragraph":{"elements":[{"textRun":{"content":"  Hello "}}]}},
                  {"paragraph":{"elements":[{"textRun":{"content":"世界\n"}}]}}]},
                  "headers":{"h":{"content":[{"textRun":{"content":"Top"}}]}}})"));
  auto read = run("document.read", doc(), "{}");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(fake_.requests_to("/v1/documents/DOC1")[0].header("authorization"),
            "Bearer " + std::string(kGoogleToken));
  // The body comes first and the header text after it. The spaces at the start are trimmed, the
  // line break between the two is kept.
  EXPECT_EQ(read->output_json.at("content"), "Hello 世界\nTop");
  // "Granted" is the display name of the test resource, used because the title in the reply holds
  // only spaces.
  EXPECT_EQ(read->output_json.at("title"), "Granted");
  // Counts characters: five for Hello, one space, two for 世界, one line break and three for Top
  // make 12. The same text takes 16 bytes.
  EXPECT_EQ(read->output_json.at("charCount"), 12);
  // Only the two body paragraphs count; the header does not.
  EXPECT_EQ(read->detail_json.at("bodyElementCount"), 2);
  EXPECT_EQ(read->detail_json.at("nuvraCompletionSignal").at("method"), "response_contract");

  // The largest end index is 12, so the insert below must go to 11.
  fake_.script(
      "/v1/documents/DOC1",
      json_reply(R"({"title":"Plan","body":{"content":[{"endIndex":1},{"endIndex":12}]}})"));
  fake_.script("/v1/documents/DOC1:batchUpdate",
               json_reply(R"({"writeControl":{"requiredRevisionId":"Rev 9"},"replies":[{}]})"));
  // The mode is in capitals to show that its case does not matter. The text gains a line break on
  // the way, which is why the body below has "Hello\n" and the length is 6.
  auto write = run("document.write", doc(), R"({"mode":"APPEND","text":"Hello"})");
  ASSERT_TRUE(write) << write.error().message;
  // Holds the read of the first half as well, so the one made for the append is the last.
  auto reads = fake_.requests_to("/v1/documents/DOC1");
  EXPECT_NE(reads.back().target.find("fields=title%2CrevisionId%2Cbody%28content%28endIndex%29%29"),
            std::string::npos)
      << reads.back().target;
  EXPECT_EQ(fake_.requests_to("/v1/documents/DOC1:batchUpdate")[0].body,
            R"({"requests":[{"insertText":{"location":{"index":11},"text":"Hello\n"}}]})");
  EXPECT_EQ(write->output_json.at("textLength"), 6);
  EXPECT_EQ(write->output_json.at("title"), "Plan");
  // The revision "Rev 9" from the batchUpdate answer comes back as a slug, which ties the signal
  // to the write.
  EXPECT_EQ(json::write(write->detail_json.at("nuvraCompletionSignal").at("remoteRefs")),
            R"(["google_document_revision:rev-9"])");
}

TEST_F(GoogleBranchTest, DriveReadExportsGoogleFormatsAndHoldsTheLimit) {
  // Follows a native spreadsheet through its export, then a stored image over the limit, and last
  // the two ways Google can refuse: at the download and at the metadata.
  connect();
  auto file = test_resource("google", "drive.file", {"drive.file.read"}, "google/drive/file/F1");
  fake_.script(
      "/drive/v3/files/F1",
      json_reply(R"({"name":"Budget","mimeType":"application/vnd.google-apps.spreadsheet"})"));
  // The export has a path of its own, so its reply cannot be mixed up with the metadata.
  fake_.script("/drive/v3/files/F1/export", {200, "text/csv", "a,b\n1,2\n"});
  auto result = run("drive.file.read", file, "{}");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(fake_.requests_to("/drive/v3/files/F1/export")[0].target.find("mimeType=text%2Fcsv"),
            std::string::npos);
  EXPECT_EQ(result->output_json.at("previewText"), "a,b\n1,2\n");
  // The eight exported bytes in base64, complete and not a shortened preview.
  EXPECT_EQ(result->output_json.at("dataBase64"), "YSxiCjEsMgo=");
  EXPECT_EQ(result->output_json.at("mimeType"), "application/vnd.google-apps.spreadsheet");

  // For a stored file, the metadata and the download share one path and differ only in the query.
  // The two replies must be scripted in the order they are asked for: metadata, then content.
  fake_.script("/drive/v3/files/F1", json_reply(R"({"name":"","mimeType":"image/png"})"));
  // Eleven bytes against a limit of ten, the smallest excess that has to be refused.
  fake_.script("/drive/v3/files/F1", {200, "image/png", std::string(11, '\xff')});
  auto big = run("drive.file.read", file, R"({"maxBytes":10})");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Google Drive file exceeds maxBytes: 11 > 10");

  // A refused download is told from the one reply, not asked again.
  const std::size_t before = fake_.requests_to("/drive/v3/files/F1").size();
  fake_.script("/drive/v3/files/F1", json_reply(R"({"name":"","mimeType":"image/png"})"));
  fake_.script("/drive/v3/files/F1",
               json_reply(R"({"error":{"message":"The user has not granted access."}})", 403));
  auto refused = run("drive.file.read", file, "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Google API 返回 HTTP 403 Forbidden: The user has not granted access.");
  // One request for the metadata and one for the download; a retry would make it three.
  EXPECT_EQ(fake_.requests_to("/drive/v3/files/F1").size(), before + 2);

  // Here the metadata request itself fails, so one reply is enough and no download follows.
  fake_.script("/drive/v3/files/F1",
               json_reply(R"({"error":{"message":"File not found: F1."}})", 404));
  auto missing = run("drive.file.read", file, "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Google API 返回 HTTP 404 Not Found: File not found: F1.");
}

TEST_F(GoogleBranchTest, SheetsReadNamesColumnsAndWriteAppends) {
  connect();
  // The default range quotes a title that holds a space and an apostrophe, the hardest case for
  // both the URL and the title taken from it.
  auto sheet =
      test_resource("google", "google.spreadsheet", {"table.read", "table.write"},
                    "google/sheets/S1", parse_json(R"({"defaultRange":"'Q1 ''24'!A1:C9"})"));
  // The space of the range is form-encoded as "+", which a path keeps.
  fake_.script(
      "/v4/spreadsheets/S1/values/'Q1+''24'!A1:C9",
      json_reply(
          R"({"range":"'Q1 ''24'!A1:C3","values":[["Name","Name",""],["a",1],"x",["b",2,true]]})"));
  // The call gives no range, so the resource's default is used. The lowercase option must reach
  // the detail as "COLUMNS".
  auto read = run("table.read", sheet, R"({"majorDimension":"columns"})");
  ASSERT_TRUE(read) << read.error().message;
  // The header row has a repeated name and an empty one. The repeat gets a number, the empty one
  // is named after its position.
  EXPECT_EQ(json::write(read->output_json.at("columns")), R"(["Name","Name 2","Column 3"])");
  // The element "x" is not a row and is gone. The row ["a",1] is one cell short and gets null. The
  // keys are expected in sorted order, not in column order.
  EXPECT_EQ(json::write(read->output_json.at("rows")),
            R"([{"Column 3":null,"Name":"a","Name 2":1},{"Column 3":true,"Name":"b","Name 2":2}])");
  // Taken from the range in the reply, with its quotes undone.
  EXPECT_EQ(read->output_json.at("sheetTitle"), "Q1 '24");
  EXPECT_EQ(read->detail_json.at("majorDimension"), "COLUMNS");

  fake_.script(
      "/v4/spreadsheets/S1/values/A1:B1:append",
      json_reply(
          R"({"tableRange":"Sheet1!A1:B4","updates":{"updatedRange":"Sheet1!A5:B5","updatedRows":1,"updatedColumns":2,"updatedCells":2}})"));
  auto write = run("table.write", sheet, R"({"range":"A1:B1","values":[["x",3]]})");
  ASSERT_TRUE(write) << write.error().message;
  // The reply was scripted under the decoded path, but the recorded request is looked up as it was
  // sent, with the colon of the range as %3A. The colon before append is part of the method name
  // and stays plain.
  auto sent = fake_.requests_to("/v4/spreadsheets/S1/values/A1%3AB1:append");
  ASSERT_EQ(sent.size(), 1u);
  // The keys are expected in sorted order although the action fills in range first.
  EXPECT_EQ(sent[0].body, R"({"majorDimension":"ROWS","range":"A1:B1","values":[["x",3]]})");
  EXPECT_NE(sent[0].target.find(
                "valueInputOption=USER_ENTERED&includeValuesInResponse=true&"
                "responseValueRenderOption=FORMATTED_VALUE&"
                "responseDateTimeRenderOption=SERIAL_NUMBER&insertDataOption=INSERT_ROWS"),
            std::string::npos)
      << sent[0].target;
  EXPECT_EQ(write->output_json.at("updatedCells"), 2);
  EXPECT_EQ(write->output_json.at("sheetTitle"), "Sheet1");
  // Made from the returned A5:B5, where the row was put, and not from the requested A1:B1.
  EXPECT_EQ(json::write(write->detail_json.at("nuvraCompletionSignal").at("remoteRefs")),
            R"(["google_sheet_range:s1:sheet1-a5-b5"])");
  EXPECT_EQ(write->output_json.at("tableRange"), "Sheet1!A1:B4");

  // An update whose reply names no range and no table: the requested range, nothing vouched.
  fake_.script("/v4/spreadsheets/S1/values/A1:B1",
               json_reply(R"({"tableRange":{"a":1},"updatedRows":"1","updatedCells":-2})"));
  // The reply gives each field a wrong type or sign: an object for tableRange, text for
  // updatedRows and a negative updatedCells. The update still succeeds, with null or 0 in their
  // place. "Update" with a capital also shows that the mode is lowercased.
  auto update = run("table.write", sheet, R"({"range":"A1:B1","mode":"Update","values":[[1]]})");
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_EQ(update->output_json.at("updatedRange"), "A1:B1");
  EXPECT_EQ(update->output_json.at("tableRange"), nullptr);
  EXPECT_EQ(update->output_json.at("updatedRows"), 0);
  EXPECT_EQ(update->output_json.at("updatedCells"), 0);
  // An update inserts no rows, so the option is reported as null and not as its default.
  EXPECT_EQ(update->detail_json.at("insertDataOption"), nullptr);
  // No updatedRange came back, so there is no receipt, and the signal says so although the action
  // completed.
  EXPECT_EQ(update->detail_json.at("nuvraCompletionSignal").at("status"), "unverifiable");
}

TEST_F(GoogleBranchTest, CalendarListsAndCreates) {
  connect();
  // Listing and creating use one path, told apart by the method. The tests below therefore script
  // each reply just before the call that takes it.
  auto cal =
      test_resource("google", "google.calendar", {"calendar.event.read", "calendar.event.create"},
                    "google/calendar/primary");
  fake_.script(
      "/calendar/v3/calendars/primary/events",
      json_reply(
          R"({"summary":"Team","items":[{"id":"e1","summary":"Sync","start":{"date":"2025-01-02"}}],"nextPageToken":"n2"})"));
  // Gives only a lower bound and asks for 500 events. The request must carry an upper bound seven
  // days later in the same +08:00 offset, and a maximum of 50.
  auto read = run(
      "calendar.event.read", cal,
      R"({"timeMin":"2025-01-01T00:00:00+08:00","maxResults":500,"singleEvents":false,"q":"sync"})");
  ASSERT_TRUE(read) << read.error().message;
  const std::string target = fake_.requests_to("/calendar/v3/calendars/primary/events")[0].target;
  EXPECT_NE(
      target.find(
          "timeMin=2025-01-01T00%3A00%3A00%2B08%3A00&timeMax=2025-01-08T00%3A00%3A00%2B08%3A00"
          "&maxResults=50&singleEvents=false&showDeleted=false&q=sync"),
      std::string::npos)
      << target;
  // Goes with singleEvents=false in the input: ordering by start time may be sent only when
  // recurring events are expanded.
  EXPECT_EQ(target.find("orderBy"), std::string::npos);
  EXPECT_EQ(read->output_json.at("calendarName"), "Team");
  EXPECT_EQ(read->output_json.at("eventCount"), 1);

  fake_.script("/calendar/v3/calendars/primary/events",
               json_reply(R"({"id":"Evt_1","status":"confirmed","htmlLink":"https://c/e"})"));
  // Uses the looser forms of the input: title for summary, a time without an offset plus a time
  // zone, an all-day endDate, and a location with spaces around it. The body below shows each in
  // Google's form, with the zone on the timed start only.
  auto create = run("calendar.event.create", cal,
                    R"({"title":"Review","start":"2025-03-01T09:00:00","timeZone":"Asia/Shanghai",
                        "endDate":"2025-03-02","location":" Room 1 "})");
  ASSERT_TRUE(create) << create.error().message;
  // The listing above went to the same path, so the creation is the last entry.
  auto posted = fake_.requests_to("/calendar/v3/calendars/primary/events").back();
  EXPECT_EQ(posted.method, "POST");
  EXPECT_NE(posted.target.find("sendUpdates=none"), std::string::npos);
  EXPECT_EQ(
      posted.body,
      R"({"end":{"date":"2025-03-02"},"location":"Room 1","start":{"dateTime":"2025-03-01T09:00:00","timeZone":"Asia/Shanghai"},"summary":"Review"})");
  EXPECT_EQ(create->output_json.at("eventId"), "Evt_1");
  // The reply has no summary, so this is the one that was sent.
  EXPECT_EQ(create->output_json.at("summary"), "Review");
  EXPECT_EQ(json::write(create->detail_json.at("nuvraCompletionSignal").at("remoteRefs")),
            R"(["google_calendar_event:evt_1"])");

  // A reply without an event id completes, but nothing vouches for the write.
  fake_.script("/calendar/v3/calendars/primary/events", json_reply(R"({"status":"confirmed"})"));
  auto unreceipted = run("calendar.event.create", cal,
                         R"({"summary":"S","start":"2025-03-01T09:00:00Z",)"
                         R"("end":"2025-03-01T10:00:00Z"})");
  ASSERT_TRUE(unreceipted) << unreceipted.error().message;
  EXPECT_EQ(unreceipted->output_json.at("eventId"), "");
  // Without an id there is no receipt. The create is reported as done, but its signal cannot point
  // to an event.
  EXPECT_EQ(unreceipted->detail_json.at("nuvraCompletionSignal").at("status"), "unverifiable");
}

// Fractions and negative numbers are passed over: of 1, 12.5 and 9 the largest usable end is 9,
// which gives 8. An end of 1 leaves no valid place to insert and is an error. An end given as text
// does not count, so that document is treated like one without an end index.
TEST(GoogleDocsAppendIndex, TheLargestIntegerEndBeforeTheFinalNewline) {
  // A row with an index expects success and ignores error; a row without one expects that exact
  // text.
  const struct {
    const char* document;
    std::optional<std::int64_t> index;
    const char* error;
  } cases[] = {
      {R"({"body":{"content":[{"endIndex":1},{"endIndex":12.5},{"endIndex":9}]}})", 8, ""},
      {R"({"body":{"content":[{"startIndex":0},{"endIndex":-4},{"endIndex":3}]}})", 2, ""},
      // Past the signed range: the end still, and no exception out of the reader.
      {R"({"body":{"content":[{"endIndex":18446744073709551615}]}})",
       std::numeric_limits<std::int64_t>::max() - 1, ""},
      {R"({"body":{"content":[{"endIndex":1}]}})", std::nullopt,
       "Google Docs 文档 endIndex 无效，无法追加文本。"},
      {R"({"body":{"content":[{"endIndex":"12"}]}})", std::nullopt,
       "Google Docs 文档结构缺少 body.content.endIndex，无法追加文本。"},
      {R"({"body":{}})", std::nullopt,
       "Google Docs 文档结构缺少 body.content.endIndex，无法追加文本。"},
  };
  for (const auto& c : cases) {
    // Uses boost's parser directly, so the number beyond the signed range reaches the function as
    // an unsigned value.
    const auto index = google_docs_append_index(bj::parse(c.document));
    if (c.index) {
      ASSERT_TRUE(index) << c.document << ": " << index.error().text();
      EXPECT_EQ(*index, *c.index) << c.document;
    } else {
      ASSERT_FALSE(index) << c.document;
      EXPECT_EQ(index.error().text(), c.error) << c.document;
    }
  }
}

TEST(GoogleDocsPlainText, RunsJoinedAndTrimmedAtBothEnds) {
  // Trimming is applied to the joined text and not to each run. Otherwise the space between "Hello
  // " and "world" would be lost. The last row shows that the no-break and the ideographic space
  // are trimmed as well.
  struct Case {
    const char* runs;  // the text runs' contents, as a JSON array
    const char* text;
  };
  const Case cases[] = {
      {R"([" \n Hello ", "world\n\n"])", "Hello world"},
      {R"(["  ", "\n"])", ""},
      {R"([])", ""},
      {R"(["a", " b "])", "a b"},
      {R"(["\u00a0x\u3000"])", "x"},
  };
  for (const Case& c : cases) {
    bj::array content;
    const bj::value runs = bj::parse(c.runs);
    // Puts each run in a paragraph of its own, so the rows also show that nothing is added between
    // paragraphs.
    for (const bj::value& run : runs.as_array()) {
      content.emplace_back(bj::object{
          {"paragraph",
           bj::object{
               {"elements", bj::array{bj::object{{"textRun", bj::object{{"content", run}}}}}}}}});
    }
    const bj::value doc = bj::object{{"body", bj::object{{"content", std::move(content)}}}};
    EXPECT_EQ(docs_plain_text(doc), c.text) << c.runs;
  }
}

TEST(ProviderBody, ReadsJsonAndKeepsAnythingElseAsRaw) {
  // The body of a provider's reply always becomes a JSON value: text that does not parse is
  // wrapped as "raw", even when it is empty. A reply that is no JSON can thus be reported like any
  // other.
  struct Case {
    std::string bytes;
    const char* value;  // the value, as compact JSON
  };
  const Case cases[] = {
      {R"({"a":[1,"x"]})", R"({"a":[1,"x"]})"},
      // Invalid UTF-8 in a string is replaced, not refused.
      {"{\"a\":\"x\xff\"}", R"({"a":"x\ufffd"})"},
      {"not json", R"({"raw":"not json"})"},
      {"bad \xff", R"({"raw":"bad \ufffd"})"},
      {"", R"({"raw":""})"},
  };
  for (const Case& c : cases) {
    // The expected text is parsed and written again, so both sides have the same spacing and
    // escapes and only the values are compared.
    EXPECT_EQ(bj::serialize(parse_provider_body(c.bytes)), bj::serialize(bj::parse(c.value)))
        << c.bytes;
  }
}

TEST(GoogleCalendarWindow, TheEndKeepsTheStartsOffset) {
  // Seven days are added without moving to UTC. The output form is fixed: ".5" becomes ".500", and
  // "Z" becomes "+00:00".
  EXPECT_EQ(google_calendar_time_max("2025-01-01T00:00:00+08:00"), "2025-01-08T00:00:00+08:00");
  EXPECT_EQ(google_calendar_time_max("2025-01-01T00:00:00.5-05:30"),
            "2025-01-08T00:00:00.500-05:30");
  EXPECT_EQ(google_calendar_time_max("2025-01-01T00:00:00Z"), "2025-01-08T00:00:00+00:00");
}

TEST_F(GoogleBranchTest, ExpiredTokenIsRefreshedOnceAndStored) {
  connect(auth::ConnectionLifecycleState::kTokenExpired);
  fake_.script(
      "/token",
      json_reply(R"({"access_token":"ya29.fresh","expires_in":3600,"token_type":"Bearer"})"));
  // Scripted twice, once for each of the two reads below. The token endpoint gets a single reply,
  // so a second refresh would have none.
  fake_.script("/v1/documents/DOC1", json_reply(R"({"title":"T"})"));
  fake_.script("/v1/documents/DOC1", json_reply(R"({"title":"T"})"));
  ASSERT_TRUE(run("document.read", doc(), "{}"));
  ASSERT_TRUE(run("document.read", doc(), "{}"));
  // Two reads and one exchange: the second read must have found the new token in the store.
  EXPECT_EQ(fake_.requests_to("/token").size(), 1u);
  for (const auto& r : fake_.requests_to("/v1/documents/DOC1")) {
    EXPECT_EQ(r.header("authorization"), "Bearer ya29.fresh");
  }
}

TEST_F(GoogleBranchTest, RefusedRefreshKeepsTokensOutOfTheText) {
  // The reply refuses the refresh for good. The text that reaches the caller may quote Google, but
  // not either of the stored tokens.
  connect(auth::ConnectionLifecycleState::kTokenExpired);
  fake_.script(
      "/token",
      json_reply(R"({"error":"invalid_grant","error_description":"Token has been revoked."})",
                 400));
  auto result = run("document.read", doc(), "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.find("stored-refresh-token"), std::string::npos);
  EXPECT_EQ(result.error().message.find(kGoogleToken), std::string::npos);
  // With no usable token the document is never asked for.
  EXPECT_TRUE(fake_.requests_to("/v1/documents/DOC1").empty());
}

// Loads the registry again on each call, so it shows what an action has stored and not what the
// test set up. A snapshot taken before another run() must be fetched anew.
auth::ConnectionAuthState google_entry() {
  auto registry =
      auth::load_connection_auth_registry(auth::resolve_connection_auth_registry_path());
  EXPECT_TRUE(registry);
  return registry->connections.at(kInstance);
}

TEST_F(GoogleBranchTest, RefreshFailuresCountAndAPermanentOneEndsRefreshing) {
  // Three uses of one expired connection: a server error, a permanent refusal, and a use after
  // that. The first may be tried again, the second may not.
  connect(auth::ConnectionLifecycleState::kTokenExpired, "2026-01-01T00:00:00+00:00");
  fake_.script("/token", json_reply(R"({"error":"backend"})", 500));
  auto first = run("document.read", doc(), "{}");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            R"(Google OAuth token 失败: HTTP 500 Internal Server Error {"error":"backend"})");
  const auto tokens = fake_.requests_to("/token");
  ASSERT_EQ(tokens.size(), 1u);
  // The stored client id goes along with the refresh token, whose slashes must be encoded in the
  // form body.
  EXPECT_EQ(tokens[0].body,
            "grant_type=refresh_token&client_id=client-1.apps.googleusercontent.com&refresh_token="
            "1%2F%2Fstored-refresh-token");
  auth::ConnectionAuthState after = google_entry();
  // A server error is counted, but leaves the connection expired and not exhausted, so the next
  // use tries again.
  EXPECT_EQ(after.auth->refresh_attempts, 1u);
  EXPECT_FALSE(after.auth->refresh_exhausted_at);
  EXPECT_EQ(after.lifecycle_state, auth::ConnectionLifecycleState::kTokenExpired);

  fake_.script(
      "/token",
      json_reply(R"({"error":"invalid_grant","error_description":"Token has been revoked."})",
                 400));
  ASSERT_FALSE(run("document.read", doc(), "{}"));
  after = google_entry();
  // invalid_grant means the refresh token itself is no longer good. The state becomes an error,
  // and the time at which refreshing ended is recorded beside the second attempt.
  EXPECT_EQ(after.lifecycle_state, auth::ConnectionLifecycleState::kError);
  EXPECT_EQ(after.auth->refresh_attempts, 2u);
  EXPECT_TRUE(after.auth->refresh_exhausted_at);

  // Exhausted: no further request reaches the token endpoint.
  ASSERT_FALSE(run("document.read", doc(), "{}"));
  EXPECT_EQ(fake_.requests_to("/token").size(), 2u);
  EXPECT_TRUE(fake_.requests_to("/v1/documents/DOC1").empty());
}

// The stored state says that a refresh is running, yet nobody will finish it. The next use must
// start an exchange of its own, or the connection would stay blocked.
TEST_F(GoogleBranchTest, ARefreshLeftOpenByAKilledProcessIsTakenOverAtTheNextUse) {
  // Marked refreshing long ago, as a process killed mid-exchange leaves it.
  connect(auth::ConnectionLifecycleState::kRefreshing);
  fake_.script(
      "/token",
      json_reply(
          R"({"access_token":"ya29.after-kill","expires_in":3600,"refresh_token":"1//new"})"));
  fake_.script("/v1/documents/DOC1", json_reply(R"({"title":"T"})"));
  auto read = run("document.read", doc(), "{}");
  ASSERT_TRUE(read) << read.error().message;
  // The read goes on with the token of the exchange that took over, within the same call.
  EXPECT_EQ(fake_.requests_to("/v1/documents/DOC1").at(0).header("authorization"),
            "Bearer ya29.after-kill");
  const auth::ConnectionAuthState after = google_entry();
  EXPECT_EQ(after.lifecycle_state, auth::ConnectionLifecycleState::kConnected);
  // A success clears the count of attempts, so earlier failures do not weigh on a later refresh.
  EXPECT_FALSE(after.auth->refresh_attempts);
  EXPECT_EQ(after.generation, 2u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches

namespace nuvra::domain::connectors::service::branches {
namespace {

TEST_F(GoogleBranchTest, GmailSearchReadsSubjectsAndSnippets) {
  // The stored connection is the Google Drive one, while the route below names app:gmail. The
  // search still succeeds, so the token does not depend on a connection stored under the route's
  // own instance.
  connect();
  auto mailbox = test_resource("gmail", "mailbox", {"message.search"}, "gmail/mailbox/me");
  // The second entry has no id and cannot be fetched, but it takes up one of the three places.
  // With a limit of 3, m1 and m2 are read and m3 is not.
  fake_.script("/gmail/v1/users/me/messages",
               json_reply(R"({"messages":[{"id":"m1"},{"nope":1},{"id":"m2"},{"id":"m3"}]})"));
  // The header name is in capitals, and the subject must be found all the same.
  fake_.script("/gmail/v1/users/me/messages/m1",
               json_reply(R"({"id":"m1","threadId":"t1","snippet":"See you",
                              "payload":{"headers":[{"name":"SUBJECT","value":"Hi"}]}})"));
  fake_.script("/gmail/v1/users/me/messages/m2", json_reply(R"({"id":"m2"})"));
  auto route = test_route("gmail", "message.search", mailbox, "app:gmail");
  // The query holds only spaces, so the search text comes from q.
  auto result =
      execute_gmail_search(env_with_config(bj::object()), action_input("message.search"), route,
                           parse_json(R"({"query":"  ","q":"from:me","limit":3})"));
  ASSERT_TRUE(result) << result.error().message;
  auto list = fake_.requests_to("/gmail/v1/users/me/messages");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0].target.find("q=from%3Ame&maxResults=3"), std::string::npos) << list[0].target;
  // The third listed entry is past the limit: elements without an id still count.
  EXPECT_TRUE(fake_.requests_to("/gmail/v1/users/me/messages/m3").empty());
  EXPECT_EQ(result->message, "Gmail message.search returned 2 message(s).");
  // Every listed item gives its block: one without a subject or snippet lists "" as its
  // snippet and still gives its heading.
  EXPECT_EQ(result->output_json.at("content"), "## Hi\nSee you\n\n## Gmail message\n");
  // A message without a subject header gets this fixed heading.
  EXPECT_EQ(result->output_json.at("messages").as_array()[1].at("subject"), "Gmail message");

  // Failures at the two stages, the listing and the fetch of one message. The text names the stage
  // and the status. It takes the message out of a JSON error and quotes a body that is not JSON.
  struct Case {
    std::string input;
    OAuthScriptedReply list;
    std::optional<OAuthScriptedReply> get;
    std::string expected;
  } cases[] = {
      {"{}", json_reply(R"({"error":{"message":"Invalid Credentials"}})", 401), std::nullopt,
       "Gmail message.search HTTP 401: Invalid Credentials"},
      {"{}", json_reply(R"({"messages":[{"id":"m1"}]})"),
       OAuthScriptedReply{404, "text/html", "<html>gone</html>"},
       "Gmail message.get HTTP 404: <html>gone</html>"},
  };
  for (const Case& c : cases) {
    fake_.script("/gmail/v1/users/me/messages", c.list);
    // Only the second row gets as far as a single message, so only that one scripts a reply for
    // it.
    if (c.get) fake_.script("/gmail/v1/users/me/messages/m1", *c.get);
    auto failed = execute_gmail_search(env_with_config(bj::object()),
                                       action_input("message.search"), route, parse_json(c.input));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.expected);
  }
  fake_.script("/gmail/v1/users/me/messages", json_reply("{}"));
  // A limit given as text is not read as a number, and the maxResults beside it does not step in:
  // the request asks for 8. Without a query the search covers the last 30 days. An empty reply is
  // a success with empty content.
  auto empty = execute_gmail_search(env_with_config(bj::object()), action_input("message.search"),
                                    route, parse_json(R"({"limit":"5","maxResults":5})"));
  ASSERT_TRUE(empty);
  EXPECT_NE(fake_.requests_to("/gmail/v1/users/me/messages")
                .back()
                .target.find("q=newer_than%3A30d&maxResults=8"),
            std::string::npos);
  EXPECT_EQ(empty->output_json.at("content"), "");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches

namespace nuvra::domain::connectors::service::branches {
namespace {

// Two uses of one expired token: the first refreshes, the second, arriving while the exchange
// is out, is refused at begin; one request reaches the token endpoint.
TEST_F(GoogleBranchTest, TwoUsesOfAnExpiredTokenSendOneRefresh) {
  connect(auth::ConnectionLifecycleState::kTokenExpired);
  OAuthScriptedReply slow =
      json_reply(R"({"access_token":"ya29.once","expires_in":3600,"token_type":"Bearer"})");
  // Holds the first exchange open long enough for the second use to arrive while it is still
  // running.
  slow.delay = std::chrono::seconds(5);
  fake_.script("/token", slow);
  const auto env = env_with_config(bj::object());
  // Written by the thread below and read only after join(), so it needs no lock. It starts as a
  // success without a token, which the later checks would not accept.
  Result<std::optional<std::string>> first = std::optional<std::string>();
  std::thread user([&] { first = ensure_google_access_token(env, kInstance); });
  // Wait (generously) until the first refresh's exchange is out.
  for (int i = 0; i < 600 && fake_.requests_to("/token").empty(); ++i) {
    // Up to 600 waits of 50 milliseconds, about 30 seconds in all. The loop normally ends as soon
    // as the request is recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(fake_.requests_to("/token").size(), 1u);
  // Comes back with an error and does not wait for the running exchange; the caller is told that a
  // refresh is under way.
  auto second = ensure_google_access_token(env, kInstance);
  // Must come before first is read, as the thread is still writing to it until then.
  user.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "connection app:google-drive 正在刷新中");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "ya29.once");
  // Checked again after both uses have ended, so a late second exchange would show up here.
  EXPECT_EQ(fake_.requests_to("/token").size(), 1u);
  // Afterwards the refreshed token serves without another exchange.
  EXPECT_EQ(*ensure_google_access_token(env, kInstance), "ya29.once");
  EXPECT_EQ(fake_.requests_to("/token").size(), 1u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches
