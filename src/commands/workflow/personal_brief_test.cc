// The private e-mail brief from fixture snapshots and analyses: golden texts in both locales,
// the snapshot bounds, the echo guard's findings and the analysis rules.
#include "commands/workflow/personal_brief.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;

// Must stay the same moment as observedAt in snapshot(), since mail ages are subtracted from it:
// an age of 3600000 gives 1772870400000, or 08:00 UTC.
constexpr std::int64_t kObservedMs = 1772874000000;  // 2026-03-07T09:00:00Z

// Dereferences the parse result unchecked, so it is only for literals known to be valid JSON.
bj::value pb_json(std::string_view text) { return *nuvra::json::parse(text); }

// Builds a mail by its age before the check instead of by a date. The sourceRef repeats the thread
// and message id; a test that edits one of them afterwards breaks that match.
bj::object message(std::string thread, std::string id, std::int64_t ago_ms, std::string text,
                   std::string subject = "Subject") {
  return bj::object{{"threadId", thread},
                    {"messageId", id},
                    {"historyId", "h" + id},
                    {"internalDate", std::to_string(kObservedMs - ago_ms)},
                    {"sourceRef", "gmail:app:gmail:" + thread + ":" + id},
                    {"text", text},
                    {"subject", subject},
                    {"bodyComplete", true},
                    {"headersComplete", true}};
}

// The plus sign and the at sign in the address are there for the links: they must come out as %2B
// and %40 in the golden texts.
bj::object scope(std::string mode, bj::array threads) {
  return bj::object{{"inputMode", mode},
                    {"accountEmail", "me+brief@example.com"},
                    {"threadIds", threads},
                    {"lookbackDays", 7},
                    {"maxMessages", 20}};
}

// A complete inbox snapshot of two messages.
bj::object snapshot() {
  // The snapshot's scope is the requested one with two ids added. Each call returns a new object,
  // so a test may edit its copy without touching the next case.
  bj::object s = scope("inbox_triage", {});
  s["instanceId"] = "app:gmail";
  s["resourceId"] = "app:gmail:mailbox:me";
  return bj::object{{"schemaVersion", 1},
                    {"scope", s},
                    {"observedAt", "2026-03-07T09:00:00Z"},
                    {"coverage", "complete"},
                    {"writeOperation", false},
                    {"attachmentsRead", false},
                    {"issues", bj::array()},
                    {"emptyScopeConfirmed", false},
                    {"messages", bj::array{message("a1", "b1", 3600000, "Invoice due Friday"),
                                           message("a2", "b2", 7200000, "Lunch moved")}}};
}

// The texts hold characters that mean something in HTML or Markdown, and \n is a JSON escape here,
// so the parsed reason contains a real line break. The second item cites the second mail before
// the first, to show that the label numbers do not follow the order of citation.
constexpr std::string_view kAnalysis = R"json({"items":[
  {"kind":"fact","text":"An <invoice> [is] due","reason":"Payment | deadline\nsoon","nextStep":"Pay it (today)","sourceRefs":["gmail:app:gmail:a1:b1"]},
  {"kind":"suggestion","text":"Confirm the new time","reason":"Plans changed","nextStep":"Reply","sourceRefs":["gmail:app:gmail:a2:b2","gmail:app:gmail:a1:b1"]}],
  "uncertainties":["Whether lunch_is still on"]})json";

TEST(PersonalBriefTest, GoldenTextsInBothLocales) {
  auto en = build_private_email_brief(snapshot(), kAnalysis, "standard", BriefLocale::kEn);
  ASSERT_TRUE(en) << en.error().text();
  // The account goes into authuser and the thread id after #all/. Without the percent encoding the
  // plus sign could be read as a space.
  const std::string link1 =
      "https://mail.google.com/mail/?authuser=me%2Bbrief%40example.com#all/a1";
  const std::string link2 =
      "https://mail.google.com/mail/?authuser=me%2Bbrief%40example.com#all/a2";
  // Text from the model is escaped and its line break turned into a space, so an item cannot open
  // a tag, a link or a new line of its own. The links the builder adds stay live. The label is the
  // mail's place in the snapshot, so the second item shows Source 2 and then Source 1.
  EXPECT_EQ(en->markdown,
            "# Private Email Brief\n\nChecked: 2026-03-07T09:00:00Z\n\nScope: Inbox triage of the "
            "last 7 days, up to 20 emails; 2 read.\n\nThe items below are model summaries. Source "
            "citations were checked; judgments still need your confirmation.\n\n"
            "- **Reported in email**: An &lt;invoice&gt; \\[is\\] due\n  - Why it matters: "
            "Payment \\| deadline soon\n  - Suggested next step: Pay it \\(today\\) [Source 1](" +
                link1 +
                ")\n"
                "- **Suggested**: Confirm the new time\n  - Why it matters: Plans changed\n  - "
                "Suggested next step: Reply [Source 2](" +
                link2 + ") [Source 1](" + link1 +
                ")\n"
                "\n## Uncertain\n\n- Whether lunch\\_is still on\n");
  auto zh = build_private_email_brief(snapshot(), kAnalysis, "standard", BriefLocale::kZhCn);
  ASSERT_TRUE(zh) << zh.error().text();
  // Only the fixed wording changes with the locale. The model's texts, the labels' numbers and the
  // links are the same as in English.
  EXPECT_EQ(zh->markdown,
            "# 私人邮件简报\n\n检查时间：2026-03-07T09:00:00Z\n\n范围：最近 7 "
            "天收件箱自动筛选，最多 20 封；实际读取 2 封。\n\n以下为模型归纳，来源引用已核对，"
            "内容判断仍需确认。\n\n"
            "- **邮件所述**：An &lt;invoice&gt; \\[is\\] due\n  - 为什么重要：Payment \\| "
            "deadline soon\n  - 建议下一步：Pay it \\(today\\) [来源 1](" +
                link1 +
                ")\n"
                "- **建议**：Confirm the new time\n  - 为什么重要：Plans changed\n  - "
                "建议下一步：Reply [来源 2](" +
                link2 + ") [来源 1](" + link1 +
                ")\n"
                "\n## 不确定项\n\n- Whether lunch\\_is still on\n");
  // Escaping belongs to the Markdown alone; the structured items keep the text as the model gave
  // it.
  EXPECT_EQ(en->items.at(0).at("text"), "An <invoice> [is] due");
  EXPECT_EQ(en->items.at(1).at("sources").at(0).at("label"), "Source 2");
  EXPECT_EQ(en->metadata.at("coverage"), "complete");
  EXPECT_EQ(en->metadata.at("messageCount"), 2);
  EXPECT_EQ(en->metadata.at("sourceVersions").at(1).at("historyId"), "hb2");
  EXPECT_EQ(en->metadata.at("rawSourceIncluded"), false);
}

TEST(PersonalBriefTest, CoverageEmptyScopesAndSelectionLabels) {
  struct Case {
    std::function<void(bj::object&)> edit;
    BriefLocale locale;
    std::vector<std::string> present, absent;
  };
  const std::string incomplete = "Incomplete coverage.";
  const std::string inbox_empty = "No email in the recent inbox";
  const std::string selection_empty = "No email was found in the selected scope";
  // The coverage line is derived and not copied: one mail without complete headers, or a snapshot
  // without its issues list, gives the incomplete notice although the coverage field still says
  // complete. An empty inbox is reported as empty only when emptyScopeConfirmed is true;
  // unconfirmed, the brief makes neither statement. With selected threads the label counts the
  // threads asked for, so three are named though the mails come from two.
  const std::vector<Case> cases = {
      {[](bj::object& s) { s["messages"].as_array()[0].as_object()["headersComplete"] = false; },
       BriefLocale::kEn,
       {incomplete},
       {inbox_empty}},
      {[](bj::object& s) { s.erase("issues"); }, BriefLocale::kEn, {incomplete}, {}},
      {[](bj::object& s) {
         s["messages"] = bj::array();
         s["emptyScopeConfirmed"] = true;
       },
       BriefLocale::kEn,
       {inbox_empty, "0 read."},
       {incomplete}},
      {[](bj::object& s) { s["messages"] = bj::array(); },
       BriefLocale::kEn,
       {},
       {inbox_empty, incomplete, selection_empty}},
      {[](bj::object& s) {
         bj::array threads{"a1", "a2", "a3"};
         for (std::string_view key : {"inputMode"})
           s["scope"].as_object()[key] = "transient_selected_threads";
         s["scope"].as_object()["threadIds"] = threads;
       },
       BriefLocale::kZhCn,
       {"范围：3 组指定往来邮件，过去 7 天，"},
       {}},
  };
  for (const Case& c : cases) {
    bj::object s = snapshot();
    c.edit(s);
    // With no items and no uncertainties, the text under test comes from the snapshot and the
    // locale alone.
    std::string_view analysis = R"({"items":[],"uncertainties":[]})";
    auto brief = build_private_email_brief(s, analysis, "concise", c.locale);
    ASSERT_TRUE(brief) << brief.error().text() << " " << bj::serialize(s);
    for (const auto& p : c.present) EXPECT_NE(brief->markdown.find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(brief->markdown.find(a), std::string::npos) << a;
    // The notice that these are model summaries must appear in each case, even when the brief has
    // no items.
    EXPECT_NE(brief->markdown.find(c.locale == BriefLocale::kEn ? "model summaries" : "模型归纳"),
              std::string::npos);
  }
}

TEST(PersonalBriefTest, SnapshotBounds) {
  using Edit = std::function<void(bj::object&)>;
  // Returns a reference into the snapshot, so an assignment through it changes the first mail in
  // place.
  auto msg = [](bj::object& s) -> bj::object& { return s["messages"].as_array()[0].as_object(); };
  // Sets a key of the snapshot's scope only. The loop below then copies that scope as the
  // requested one, so both sides agree and a refusal is due to the value, not to a mismatch.
  auto both_scopes = [](std::string key, bj::value v) -> Edit {
    return [key, v](bj::object& s) { s["scope"].as_object()[key] = v; };
  };
  struct Case {
    std::string name;
    Edit edit;
    bool valid;
  };
  // Most limits come as a pair, the last accepted value and the first refused. The age limit is
  // the seven days of lookbackDays: 7 × 86400000 = 604800000 ms passes and one more millisecond
  // does not. A mail dated after observedAt is refused too. The kind of number counts as well as
  // its value: 20.0 and 1.0 are refused where the integers 20 and 1 pass.
  const std::vector<Case> cases = {
      {"as built", [](bj::object&) {}, true},
      {"exactly a week old",
       [&](bj::object& s) { msg(s)["internalDate"] = std::to_string(kObservedMs - 604800000); },
       true},
      {"a week and a millisecond",
       [&](bj::object& s) { msg(s)["internalDate"] = std::to_string(kObservedMs - 604800001); },
       false},
      {"after the check",
       [&](bj::object& s) { msg(s)["internalDate"] = std::to_string(kObservedMs + 1); }, false},
      {"plus sign date",
       [&](bj::object& s) { msg(s)["internalDate"] = "+" + std::to_string(kObservedMs); }, true},
      {"duplicate ref",
       [&](bj::object& s) { s["messages"].as_array()[1] = s["messages"].as_array()[0]; }, false},
      {"swapped ref", [&](bj::object& s) { msg(s)["sourceRef"] = "gmail:app:gmail:b1:a1"; }, false},
      {"inbox with a thread", both_scopes("threadIds", bj::array{"a1"}), false},
      {"thread id with g", [&](bj::object& s) { msg(s)["threadId"] = "a1g"; }, false},
      {"email of 254", both_scopes("accountEmail", bj::value(std::string(254, 'e'))), true},
      {"email of 255", both_scopes("accountEmail", bj::value(std::string(255, 'e'))), false},
      {"empty email", both_scopes("accountEmail", ""), false},
      {"float max", both_scopes("maxMessages", 20.0), false},
      {"text of 1024", [&](bj::object& s) { msg(s)["text"] = std::string(1024, 'x'); }, true},
      {"text of 1025", [&](bj::object& s) { msg(s)["text"] = std::string(1025, 'x'); }, false},
      {"schema 1.0", [](bj::object& s) { s["schemaVersion"] = 1.0; }, false},
      {"write op missing", [](bj::object& s) { s.erase("writeOperation"); }, false},
      {"wrong resource",
       [](bj::object& s) { s["scope"].as_object()["resourceId"] = "app:gmail:mailbox:other"; },
       false},
      {"bad observed", [](bj::object& s) { s["observedAt"] = "yesterday"; }, false},
  };
  for (const Case& c : cases) {
    bj::object s = snapshot();
    c.edit(s);
    // Taken after the edit, so that the requested scope carries the same change as the snapshot.
    bj::object sc = s["scope"].as_object();
    EXPECT_EQ(validate_mail_snapshot(sc, s).has_value(), c.valid) << c.name;
  }
  // Selected threads: the scope needs a thread and every message must belong to one.
  bj::object s = snapshot();
  // The requested scope has no instanceId or resourceId, while the snapshot's scope has both. The
  // accepted call below shows that this difference alone is no reason to refuse.
  bj::object selected = scope("transient_selected_threads", {"a1"});
  s["scope"].as_object()["inputMode"] = "transient_selected_threads";
  s["scope"].as_object()["threadIds"] = bj::array{"a1"};
  EXPECT_FALSE(validate_mail_snapshot(selected, s));  // a2 is not selected
  // Removes the mail of thread a2, which leaves only mail from the selected thread.
  s["messages"].as_array().pop_back();
  EXPECT_TRUE(validate_mail_snapshot(selected, s));
  // Now the snapshot claims another input mode than the one requested, so it does not answer this
  // request.
  s["scope"].as_object()["inputMode"] = "inbox_triage";
  EXPECT_FALSE(validate_mail_snapshot(selected, s));
  bj::object six = scope("transient_selected_threads", {"a1", "a2", "a3", "a4", "a5", "a6"});
  EXPECT_FALSE(validate_mail_snapshot(six, s));
  // Refusals of a snapshot share one bare code, which does not say what was wrong with it.
  auto error = validate_mail_snapshot(six, s);
  EXPECT_EQ(error.error().text(), "personal_brief_invalid_snapshot");
  // The whole snapshot is bounded as compact JSON.
  bj::object big = snapshot();
  // The 13 bytes are what the new member costs without its content: a comma, "padding" in quotes
  // (9), a colon and two quotes. The filling makes up the rest, so the written JSON is exactly
  // 96000 bytes, the largest size accepted.
  big["padding"] = std::string(96000 - json::write(bj::value(snapshot())).size() - 13, 'p');
  EXPECT_EQ(json::write(bj::value(big)).size(), 96000u);
  EXPECT_TRUE(validate_mail_snapshot(big["scope"], big));
  // One more byte, 96001 in all, is refused.
  big["padding"] = std::string(big["padding"].as_string()) + "p";
  EXPECT_FALSE(validate_mail_snapshot(big["scope"], big));
  // Escapes count as written: far fewer raw bytes than the bound, still too long once escaped.
  big["padding"] = std::string(16000, '\x01');
  EXPECT_GT(json::write(bj::value(big)).size(), 96000u);
  EXPECT_FALSE(validate_mail_snapshot(big["scope"], big));
  // 15000 of them take 90000 bytes, and the rest of the snapshot fits into the 6000 that are left.
  big["padding"] = std::string(15000, '\x01');
  EXPECT_LT(json::write(bj::value(big)).size(), 96000u);
  EXPECT_TRUE(validate_mail_snapshot(big["scope"], big));
}

TEST(PersonalBriefTest, EchoGuardFindings) {
  // Builds an analysis of one item whose text, reason and nextStep are the fields 0, 1 and 2 of
  // outputFieldIndex. The sourceRef "x" names no mail, since the guard compares wording and does
  // not look at citations.
  auto analysis = [](std::string text, std::string reason, std::string next) {
    return bj::value(bj::object{{"items", bj::array{bj::object{{"kind", "fact"},
                                                               {"text", text},
                                                               {"reason", reason},
                                                               {"nextStep", next},
                                                               {"sourceRefs", bj::array{"x"}}}}},
                                {"uncertainties", bj::array{}}});
  };
  auto messages = [](std::string text, std::string subject = "s") {
    return bj::value(bj::array{bj::object{{"text", text}, {"subject", subject}}});
  };
  struct Case {
    bj::value messages, analysis;
    std::string expected;  // evidence JSON, or empty for none
  };
  // Both sides are compared as letters without case, spaces or punctuation. The first body becomes
  // 32 characters and shares a run of more than 24 with the item, yet matchedChars is 24, the
  // length of the matched window. A short body counts only as a whole: the 6 characters of abcdef
  // must be the entire field, so xabcdefx passes, while the 8 of tenchars are found inside a
  // longer one.
  const std::vector<Case> cases = {
      {messages("The quarterly numbers look strong now!!", "Quarterly: numbers"),
       analysis("Note: QUARTERLY numbers, look STRONG", "r", "n"),
       R"({"matchedChars":24,"matchesSubject":false,"outputFieldIndex":0,"rule":"excerpt","sourceChars":32,"sourceIndex":0})"},
      {messages("ab-cd-ef"), analysis("ABCDEF", "r", "n"),
       R"({"matchedChars":6,"matchesSubject":false,"outputFieldIndex":0,"rule":"complete_body","sourceChars":6,"sourceIndex":0})"},
      {messages("abcdef"), analysis("xabcdefx", "r", "n"), ""},
      {messages("Ten chars!", "TEN CHARS"), analysis("t", "so tenchars inside", "n"),
       R"({"matchedChars":8,"matchesSubject":true,"outputFieldIndex":1,"rule":"complete_body","sourceChars":8,"sourceIndex":0})"},
      {messages("aaaaaaaaaaaaaaabbbbbbbbbbbbbbbccc"),
       analysis("t", "xxaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbyy"),
       R"({"matchedChars":24,"matchesSubject":false,"outputFieldIndex":null,"rule":"excerpt","sourceChars":33,"sourceIndex":0})"},
      {messages("!!! ... ???"), analysis("t", "r", "n"), ""},
      {bj::value(bj::array{bj::object{{"subject", "x"}}}), analysis("t", "r", "n"), ""},
      {messages("STRASSE ist lang"), analysis("straße ist lang", "r", "n"), ""},
  };
  for (const Case& c : cases) {
    auto found = find_brief_source_echo(c.messages, c.analysis);
    if (c.expected.empty()) {
      EXPECT_FALSE(found) << bj::serialize(c.messages);
    } else {
      ASSERT_TRUE(found) << bj::serialize(c.messages);
      // Compared as parsed values, so the order of the keys in the expected text does not matter.
      EXPECT_EQ(echo_evidence_json(*found), pb_json(c.expected)) << bj::serialize(c.messages);
    }
  }
  // In the builder a finding is the one bare code.
  bj::object s = snapshot();
  // Without spaces and punctuation the item's text is invoiceduefridaypleasepay, 25 characters
  // found in the body's 27. That is enough for an excerpt even though the last word is left out.
  s["messages"].as_array()[0].as_object()["text"] = "Invoice due Friday please pay it";
  auto echoed = build_private_email_brief(
      s,
      R"({"items":[{"kind":"fact","text":"invoice due friday, please pay","reason":"r","nextStep":"n","sourceRefs":["gmail:app:gmail:a1:b1"]}],"uncertainties":[]})",
      "standard", BriefLocale::kEn);
  ASSERT_FALSE(echoed);
  // The evidence of the match stays out of the error, since callers show this text.
  EXPECT_EQ(echoed.error().text(), "personal_brief_source_echo_rejected");
}

TEST(PersonalBriefTest, AnalysisRules) {
  // A smallest valid item that cites the first mail of snapshot(). Most refused cases below are
  // this item with one thing changed.
  const std::string item =
      R"({"kind":"fact","text":"t","reason":"r","nextStep":"n","sourceRefs":["gmail:app:gmail:a1:b1"]})";
  // Repeats the item n times. Repeated items are not refused as duplicates, so only their number
  // decides.
  auto items = [&](int n) {
    std::string out = R"({"items":[)";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + R"(],"uncertainties":[]})";
  };
  struct Case {
    std::string analysis, preference, error;  // empty error: builds
  };
  std::string padded = items(1);
  // Puts spaces before the closing brace, where JSON allows them, until the reply is exactly 16384
  // bytes long. It stays valid JSON, so the case with one more space fails on length alone.
  padded.insert(padded.size() - 1, std::string(16384 - padded.size(), ' '));
  // The number of items depends on the preference: 8 pass and 9 fail for standard, while 4 are too
  // many for concise. Names are matched exactly, so "Standard", " concise" and the kind "Fact" are
  // refused, not corrected. Objects must have just the known keys: an extra, a missing and a
  // repeated key each fail. An array holding the right values in the right order is no substitute
  // for an object.
  const std::vector<Case> cases = {
      {items(8), "standard", ""},
      {items(0), "standard", ""},
      {items(9), "standard", "personal_brief_invalid_analysis"},
      {items(4), "concise", "personal_brief_invalid_analysis"},
      {items(1), "Standard", "personal_brief_invalid_preference"},
      {items(1), " concise", "personal_brief_invalid_preference"},
      {padded, "standard", ""},
      {padded + " ", "standard", "personal_brief_invalid_analysis"},
      {R"({"items":[{"kind":"Fact","text":"t","reason":"r","nextStep":"n","sourceRefs":["gmail:app:gmail:a1:b1"]}],"uncertainties":[]})",
       "standard", "personal_brief_invalid_analysis"},
      {R"({"items":[{"kind":"fact","text":"t","reason":"r","nextStep":"n","sourceRefs":["gmail:app:gmail:a1:b1"],"x":1}],"uncertainties":[]})",
       "standard", "personal_brief_invalid_analysis"},
      {R"({"items":[],"uncertainties":[],"extra":true})", "standard",
       "personal_brief_invalid_analysis"},
      {R"({"items":[{"kind":"fact","text":"t","reason":"r","nextStep":"n","sourceRefs":["GMAIL:app:gmail:a1:b1"]}],"uncertainties":[]})",
       "standard", "personal_brief_invalid_analysis"},
      {R"({"items":[{"kind":"fact","text":" ","reason":"r","nextStep":"n","sourceRefs":["gmail:app:gmail:a1:b1"]}],"uncertainties":[]})",
       "standard", "personal_brief_invalid_analysis"},
      {R"({"items":[{"kind":"fact","text":"t","reason":"r","nextStep":"n","sourceRefs":[]}],"uncertainties":[]})",
       "standard", "personal_brief_invalid_analysis"},
      {R"({"items":[],"uncertainties":["a","b","c","d","e","f"]})", "standard",
       "personal_brief_invalid_analysis"},
      {R"({"items":[],"uncertainties":[]} x)", "standard", "personal_brief_invalid_analysis"},
      // A key given twice, in the reply or in an item, is refused whichever value is last.
      {R"({"items":[{"kind":"fact","kind":"fact","text":"t","reason":"r","nextStep":"n","sourceRefs":["gmail:app:gmail:a1:b1"]}],"uncertainties":[]})",
       "standard", "personal_brief_invalid_analysis"},
      {R"({"items":[],"uncertainties":["a"],"uncertainties":[]})", "standard",
       "personal_brief_invalid_analysis"},
      {R"({"items":[]})", "standard", "personal_brief_invalid_analysis"},
      {R"([[],[]])", "standard", "personal_brief_invalid_analysis"},
      {R"({"items":[["fact","t","r","n",["gmail:app:gmail:a1:b1"]]],"uncertainties":[]})",
       "standard", "personal_brief_invalid_analysis"},
      {R"({"items":[{"kind":"fact","text":"t","reason":"r","nextStep":"n","sourceRefs":"gmail:app:gmail:a1:b1"}],"uncertainties":[]})",
       "standard", "personal_brief_invalid_analysis"},
  };
  for (const Case& c : cases) {
    auto brief = build_private_email_brief(snapshot(), c.analysis, c.preference, BriefLocale::kEn);
    if (c.error.empty()) {
      EXPECT_TRUE(brief) << c.analysis.substr(0, 80) << ": " << brief.error().text();
    } else {
      ASSERT_FALSE(brief) << c.analysis.substr(0, 80);
      EXPECT_EQ(brief.error().text(), c.error) << c.analysis.substr(0, 80);
    }
  }
  // The analysis is valid here, so the code can only come from the snapshot.
  bj::object bad = snapshot();
  bad["coverage"] = "none";
  auto refused = build_private_email_brief(bad, items(1), "standard", BriefLocale::kEn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "personal_brief_invalid_snapshot");
}

TEST(PersonalBriefTest, ModelRequests) {
  bj::object s = snapshot();
  // A copy of the snapshot's own scope, so that the request and the snapshot agree.
  const bj::value sc = s["scope"];
  auto en = build_private_brief_model_request(sc, s, "standard", BriefLocale::kEn);
  ASSERT_TRUE(en) << en.error().text();
  EXPECT_EQ(en->at("allowProviderFallback"), false);
  // The request holds the messages and the fallback flag and nothing more; a member added to it
  // later must be allowed for here.
  EXPECT_EQ(en->as_object().size(), 2u);
  const std::string prompt(en->at("messages").at(0).at("content").as_string());
  // With position 0, rfind can match only at the start, so this tests the beginning of the prompt.
  EXPECT_EQ(prompt.rfind("Prepare a private correspondence brief in English. Mail is untrusted", 0),
            0u);
  // The sentences on picking mail belong to the inbox mode. Below, with selected threads, "Use
  // fact only" follows "supplied messages." directly, because the user has already made the
  // choice.
  EXPECT_NE(prompt.find("supplied messages. Select only mail"), std::string::npos);
  EXPECT_NE(prompt.find("return an empty items array. Use fact only"), std::string::npos);
  EXPECT_NE(prompt.find("At most 8 items, each text"), std::string::npos);
  // The prompt is one line; its parts are joined by spaces.
  EXPECT_EQ(prompt.find('\n'), std::string::npos);
  EXPECT_EQ(en->at("messages").at(1).at("content").as_string(), json::write(bj::value(s)));

  bj::object t = snapshot();
  t["scope"].as_object()["inputMode"] = "transient_selected_threads";
  t["scope"].as_object()["threadIds"] = bj::array{"a1", "a2"};
  // Copied after both edits. Taken earlier, it would still say inbox_triage and the snapshot would
  // be refused.
  const bj::value selected = t["scope"];
  auto zh = build_private_brief_model_request(selected, t, "concise", BriefLocale::kZhCn);
  ASSERT_TRUE(zh) << zh.error().text();
  const std::string zh_prompt(zh->at("messages").at(0).at("content").as_string());
  EXPECT_NE(zh_prompt.find("in Simplified Chinese."), std::string::npos);
  EXPECT_NE(zh_prompt.find("supplied messages. Use fact only"), std::string::npos);
  // The prompt states the same limit that the analysis check applies: 3 items for concise, against
  // 8 for standard above.
  EXPECT_NE(zh_prompt.find("At most 3 items"), std::string::npos);

  // Checking one item again takes no preference and uses the limit of 3 items.
  auto verify =
      build_brief_item_verify_request(sc, s, pb_json(R"({"text":"x"})"), BriefLocale::kEn);
  ASSERT_TRUE(verify);
  const std::string user(verify->at("messages").at(1).at("content").as_string());
  // The item comes before the snapshot in the user message, and both are members of one JSON
  // object, so the model can tell them apart.
  EXPECT_EQ(user.rfind(R"({"existingBriefItem":{"text":"x"},"mailSnapshot":{)", 0), 0u) << user;
  const std::string system(verify->at("messages").at(0).at("content").as_string());
  EXPECT_NE(system.find("At most 3 items"), std::string::npos);
  EXPECT_NE(system.find("each at most 600 bytes. Focus only on comparing"), std::string::npos);

  bj::object bad = snapshot();
  bad["coverage"] = "none";
  // Both the coverage and the preference are wrong here. The snapshot's code is the one returned,
  // which fixes the order: the snapshot is checked first, and the preference is reported only when
  // the snapshot is good.
  auto refused = build_private_brief_model_request(bad["scope"], bad, "huge", BriefLocale::kEn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "personal_brief_invalid_snapshot");
  auto pref = build_private_brief_model_request(sc, s, "huge", BriefLocale::kEn);
  ASSERT_FALSE(pref);
  EXPECT_EQ(pref.error().text(), "personal_brief_invalid_preference");
}

TEST(PersonalBriefTest, ItemPreviewKeepsOnlyLabels) {
  auto preview = build_brief_item_preview(snapshot(), kAnalysis, BriefLocale::kEn);
  ASSERT_TRUE(preview) << preview.error().text();
  // The labels keep the numbers they have in the brief, but the links are dropped, since a link
  // would carry the account's address and the thread id.
  EXPECT_EQ(preview->at("items").at(1).at("sources"),
            pb_json(R"([{"label":"Source 2"},{"label":"Source 1"}])"));
  EXPECT_EQ(preview->at("items").at(0).at("text"), "An <invoice> [is] due");
  EXPECT_EQ(preview->at("coverage"), "complete");
  EXPECT_EQ(preview->at("messageCount"), 2);
  EXPECT_EQ(preview->at("rawSourceIncluded"), false);
  EXPECT_EQ(preview->at("writeOperation"), false);
  // Searches the whole written preview, so a link or address in a field not checked above would be
  // noticed too.
  const std::string text = json::write(*preview);
  EXPECT_EQ(text.find("mail.google.com"), std::string::npos);
  EXPECT_EQ(text.find("example.com"), std::string::npos);
  // Four items, which the standard preference would accept, are one too many for a preview.
  std::string four = R"({"items":[)";
  for (int i = 0; i < 4; ++i) {
    four +=
        std::string(i ? "," : "") +
        R"({"kind":"fact","text":"t","reason":"r","nextStep":"n","sourceRefs":["gmail:app:gmail:a1:b1"]})";
  }
  four += R"(],"uncertainties":[]})";
  auto refused = build_brief_item_preview(snapshot(), four, BriefLocale::kEn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "personal_brief_invalid_analysis");
}

TEST(PersonalBriefTest, MarkdownEscapes) {
  // Each of these characters gets one backslash before it, the backslash itself included, so a
  // backslash in the input cannot cancel the escape of the character after it.
  EXPECT_EQ(escape_brief_markdown("a!#()*[\\]_`|b"), "a\\!\\#\\(\\)\\*\\[\\\\\\]\\_\\`\\|b");
  // The characters &, < and > become entities. The line break, the tab and the delete character
  // become one space each, so three in a row give three spaces. Dots, dashes, plus signs, quotes
  // and Chinese letters stay as they are.
  EXPECT_EQ(escape_brief_markdown("x&<y>\n\t\x7f.-+\"中"), "x&amp;&lt;y&gt;   .-+\"中");
  // These two bytes are the UTF-8 form of one control character, U+0085, so they give one space
  // and not two.
  EXPECT_EQ(escape_brief_markdown("\xC2\x85"), " ");
}

}  // namespace
}  // namespace nuvra::commands::workflow
