// The element steps other features run over their lists: which elements pass, what they turn
// into, and which end the pass.
#include "domain/shared_helpers/json_list_steps.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

bj::value list_step_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(bj::value());
}

TEST(JsonListStepsTest, CompactUuids) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"  0F8FAD5B-D9CB-469F-A165-70867728950E \n", "0f8fad5bd9cb469fa16570867728950e"},
      {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5bd9cb469fa16570867728950e"},
      {"--0f8fad5b-d9cb469fa16570867728950e--", "0f8fad5bd9cb469fa16570867728950e"},
      {"0f8fad5bd9cb469fa16570867728950", std::nullopt},    // 31 digits
      {"0f8fad5bd9cb469fa16570867728950e0", std::nullopt},  // 33 digits
      {"0f8fad5bd9cb469fa16570867728950g", std::nullopt},   // beyond "f"
      {"0f8fad5b d9cb469fa16570867728950e", std::nullopt},  // inner blank
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_uuid(c.text), c.want) << c.text;

  auto all = collect_compact_uuids(
      list_step_json(
          R"(["0F8FAD5B-D9CB-469F-A165-70867728950E","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])")
          .as_array());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"0f8fad5bd9cb469fa16570867728950e",
                                            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}));
  EXPECT_FALSE(collect_compact_uuids(
      list_step_json(R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","nope"])").as_array()));
  EXPECT_FALSE(collect_compact_uuids(
      list_step_json(R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",7])").as_array()));
  EXPECT_EQ(collect_compact_uuids(bj::array()), std::vector<std::string>());
}

TEST(JsonListStepsTest, AsrBeatEvidence) {
  struct Case {
    std::string_view json;
    std::optional<std::string> beat;
  };
  const Case cases[] = {
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","id":"postflight-asr:beat-1"})",
       "beat-1"},
      {R"({"status":"pass","scriptMatchRate":0.0,"verificationMode":"bounded_context_retry","id":"postflight-asr:b.2:x_y"})",
       "b.2:x_y"},
      {R"({"status":"pass","scriptMatchRate":1.01,"verificationMode":"exact","id":"postflight-asr:b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":-0.1,"verificationMode":"exact","id":"postflight-asr:b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":"1","verificationMode":"exact","id":"postflight-asr:b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","id":"postflight-asr:"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","id":"postflight-asr:-b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","id":"asr:b"})",
       std::nullopt},
      {R"({"status":"fail","scriptMatchRate":1,"verificationMode":"exact","id":"postflight-asr:b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"fuzzy","id":"postflight-asr:b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","id":"postflight-asr:b","x":1})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","ID":"postflight-asr:b"})",
       std::nullopt},
      {R"("postflight-asr:b")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = check_asr_beat_evidence(list_step_json(c.json));
    if (c.beat) {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(*r, *c.beat);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().text(), "video_project_asr_producer_invalid");
    }
  }
  const std::string long_beat(240, 'a');
  EXPECT_TRUE(check_asr_beat_evidence(bj::object{{"status", "pass"},
                                                 {"scriptMatchRate", 0.5},
                                                 {"verificationMode", "exact"},
                                                 {"id", "postflight-asr:" + long_beat}}));
  EXPECT_FALSE(check_asr_beat_evidence(bj::object{{"status", "pass"},
                                                  {"scriptMatchRate", 0.5},
                                                  {"verificationMode", "exact"},
                                                  {"id", "postflight-asr:" + long_beat + "a"}}));
}

TEST(JsonListStepsTest, NarrationBeatsAndAlignmentRefs) {
  const std::set<std::string, std::less<>> known = {"intro", "beat:2"};
  EXPECT_EQ(check_narration_beat_ids(bj::value("intro"), known).value_or(""), "intro");
  EXPECT_EQ(check_narration_beat_ids(bj::value("beat:2"), known).value_or(""), "beat:2");
  EXPECT_FALSE(check_narration_beat_ids(bj::value("outro"), known));
  EXPECT_FALSE(check_narration_beat_ids(bj::value(2), known));
  const std::set<std::string, std::less<>> odd = {" intro"};
  EXPECT_FALSE(check_narration_beat_ids(bj::value(" intro"), odd));

  EXPECT_EQ(check_alignment_refs(bj::value("audio-synthesis:intro")).value_or(""),
            "audio-synthesis:intro");
  EXPECT_EQ(check_alignment_refs(bj::value("audio-transcription:intro")).value_or(""),
            "audio-transcription:intro");
  for (std::string_view bad :
       {"audio-synth:intro", "video-synthesis:intro", "intro", "audio-synthesis:in tro"}) {
    auto r = check_alignment_refs(bj::value(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "video_project_asr_producer_invalid");
  }
}

TEST(JsonListStepsTest, ChatExportArtifactsKeepTheFirstOfEachKey) {
  const bj::value items = list_step_json(R"([
      {"manifestPath":"a/m.json","n":1},
      {"manifestPath":"a/m.json","n":2},
      {"artifactId":"a/m.json","n":3},
      {"artifactId":7,"n":4,"previewPath":"p.html"},
      {"previewPath":"p.html","n":5},
      {"n":6},
      "text",
      {"artifactId":"x","manifestPath":"a/m.json","n":8}])");
  EXPECT_EQ(
      json::write(bj::value_from(dedupe_chat_export_artifacts(items.as_array()))),
      R"([{"manifestPath":"a/m.json","n":1},{"artifactId":7,"n":4,"previewPath":"p.html"},{"n":6},{"artifactId":"x","manifestPath":"a/m.json","n":8}])");
}

TEST(JsonListStepsTest, FieldPicksAndNoteSummaries) {
  EXPECT_EQ(json_id_field(list_step_json(R"({"id":"a","text":"t"})")), "a");
  EXPECT_FALSE(json_id_field(list_step_json(R"({"id":1})")));
  EXPECT_FALSE(json_id_field(list_step_json(R"(["id"])")));
  EXPECT_EQ(json_text_field(list_step_json(R"({"text":""})")), "");
  EXPECT_FALSE(json_text_field(list_step_json(R"({"label":"x"})")));
  EXPECT_EQ(json_label_field(list_step_json(R"({"label":"Inbox"})")), "Inbox");
  EXPECT_FALSE(json_label_field(list_step_json(R"({"label":null})")));
  EXPECT_EQ(json_dedupe_key(list_step_json(R"({"dedupeKey":"gmail:1"})")), "gmail:1");
  EXPECT_FALSE(json_dedupe_key(list_step_json(R"({"dedupeKey":7})")));
  EXPECT_FALSE(json_dedupe_key(list_step_json(R"("dedupeKey")")));

  auto note = note_summary_projection(list_step_json(
      R"({"kind":"web","id":"n1","title":"T","summary":null,"body":"secret","url":"u","extra":1})"));
  ASSERT_TRUE(note);
  EXPECT_EQ(
      json::write(*note),
      R"({"id":"n1","kind":"web","rawContentIncluded":false,"summary":null,"title":"T","url":"u"})");
  EXPECT_EQ(json::write(*note_summary_projection(bj::object())), R"({"rawContentIncluded":false})");
  EXPECT_FALSE(note_summary_projection(bj::value("n1")));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers

namespace nuvra::domain::shared_helpers {
namespace {

TEST(JsonListStepsTest, RedactedTextExcerpts) {
  const std::string long_text = std::string(259, 'a') + "éz";
  const boost::json::array items{" first ", 7,       "   ", "Authorization: Bearer x",
                                 long_text, "after", "more"};
  EXPECT_EQ(
      redacted_text_excerpts(items, 4),
      (std::vector<std::string>{"first", "[redacted]", std::string(259, 'a') + "é", "after"}));
  EXPECT_TRUE(redacted_text_excerpts(items, 0).empty());
  EXPECT_EQ(redacted_text_excerpts(items, 50).size(), 5u);
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers

namespace nuvra::domain::shared_helpers {
namespace {

TEST(JsonListStepsTest, RowsWithJsonValue) {
  nuvra::testing::TempDir dir;
  auto db = storage::Connection::open(dir.path() / "rows.db");
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(
      db->exec("CREATE TABLE t (n INTEGER, name, config);"
               "INSERT INTO t VALUES (1, 'a', '{\"x\":1}'), (2, 'b', 'not json'), (3, NULL, '[]'),"
               "(4, 'd', NULL), (5, 7, '{}'), (6, 'f', '[1,2]')"));
  auto statement = db->prepare("SELECT name, config FROM t ORDER BY n");
  ASSERT_TRUE(statement);
  const auto rows = rows_with_json_value(*statement);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, "a");
  EXPECT_EQ(rows[0].second, json::parse(R"({"x":1})").value());
  EXPECT_EQ(rows[1].first, "b");
  EXPECT_TRUE(rows[1].second.is_null());
  EXPECT_EQ(rows[2].first, "d");
  EXPECT_TRUE(rows[2].second.is_null());
  EXPECT_EQ(rows[3].first, "f");
  EXPECT_EQ(rows[3].second, json::parse("[1,2]").value());
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers

namespace nuvra::domain::shared_helpers {
namespace {

TEST(JsonListStepsTest, RedactJsonArray) {
  const auto items =
      json::parse(R"(["plain","use token=abc",["api_key=1",2,"ok"],{"k":"v"},null])");
  ASSERT_TRUE(items);
  EXPECT_EQ(bj::value(redact_json_array(items->as_array())),
            json::parse(R"(["plain","[redacted]",["[redacted]",2,"ok"],{"k":"v"},null])").value());
  EXPECT_EQ(redact_json_value_secrets(bj::value("Bearer x")), bj::value("[redacted]"));
  EXPECT_TRUE(redact_json_array(bj::array()).empty());
}

TEST(DisplayProjections, MailLinesSheetsLabelsAndKeyShapes) {
  const std::pair<const char*, const char*> mails[] = {
      {R"({"subject":"Hi","from":"a@x","snippet":"s"})", "## Hi\nFrom: a@x\ns"},
      {R"({"from":"a@x"})", "## Email\nFrom: a@x\n"},
      {R"({"subject":"","snippet":"  padded "})", "## \nFrom: \n  padded "},
      {R"({"subject":7})", "## Email\nFrom: \n"},
      {R"("text")", "## Email\nFrom: \n"},
  };
  for (const auto& [message, line] : mails) {
    EXPECT_EQ(mail_summary_line(boost::json::parse(message)), line) << message;
  }
  struct Sheet {
    const char* sheet;
    SheetPreviewSummary summary;
  };
  const Sheet sheets[] = {
      {R"({"name":"S","columns":[],"rows":[[1,2,3,4,5]]})", {"S", 1, 0}},
      {R"({"rows":[[1,2,3],[1,2,3,4,5,6,7],"x",[1,2,3,4,5]]})", {"", 4, 7}},
      {R"({"name":"O","rows":{"a":1}})", {"O", 0, 0}},
      {R"({"columns":["a","b"]})", {"", 0, 2}},
      {"[1]", {"", 0, 0}},
  };
  for (const Sheet& c : sheets) {
    EXPECT_EQ(sheet_preview_summary(boost::json::parse(c.sheet)), c.summary) << c.sheet;
  }
  EXPECT_EQ(item_label(boost::json::parse(R"({"label":" L "})")), " L ");
  EXPECT_EQ(item_label(boost::json::parse(R"({"label":3})")), "");
  const boost::json::value payload = boost::json::parse(
      R"({"project_root":null,"b":true,"n":1.5,"i":-2,"s":"","a":[],"o":{}})");
  const std::pair<const char*, const char*> shapes[] = {
      {"project_root", "project_root=null"}, {"b", "b=bool"},   {"n", "n=number"},
      {"i", "i=number"},                     {"s", "s=string"}, {"a", "a=array"},
      {"o", "o=object"},                     {"x", "x=missing"},
  };
  for (const auto& [key, shape] : shapes) EXPECT_EQ(json_key_shape(payload, key), shape);
  EXPECT_EQ(json_key_shape(boost::json::parse("[]"), "project_root"), "project_root=missing");
}

TEST(DisplayProjections, ResidentRoleEntries) {
  const std::string long_headline(130, 'h');
  auto entry = resident_role_entry(boost::json::parse(
      R"({"roleId":" r1 ","displayName":"   ","title":"Analyst","kind":7,"lastOutcome":{"headline":")" +
      long_headline + R"("}})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (ResidentRoleEntry{"r1", "Analyst", "resident", "teal", "idle", "",
                                       std::string(120, 'h')}));
  auto full = resident_role_entry(boost::json::parse(
      R"({"roleId":"r2","displayName":"Mia","title":"T","kind":"team","color":"blue",)"
      R"("state":"working","lastActivityAt":"t1","lastOutcome":{"headline":"  "}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ResidentRoleEntry{"r2", "Mia", "team", "blue", "working", "t1", std::nullopt}));
  for (const char* skipped : {R"({"displayName":"Mia"})", R"({"roleId":"r","title":" "})",
                              R"({"roleId":" ","title":"T"})", R"("r")"}) {
    EXPECT_FALSE(resident_role_entry(boost::json::parse(skipped))) << skipped;
  }
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
