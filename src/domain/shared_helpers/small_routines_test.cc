// The shared small routines: texts, bounds, the OAuth contract rules, folder scans, pending
// markers, evaluation cases, ids, due times and project notes.
#include "domain/shared_helpers/small_routines.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A parse failure is recorded with its text but does not stop the test: the caller carries on with
// a JSON null.
bj::value routine_value(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(bj::value());
}

// The parent folders come first because a file stream does not create them. The stream is a
// temporary, so it is flushed and closed by the end of the statement and the file can be scanned
// at once.
void write_small_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SmallRoutinesTest, TextsAndErrors) {
  EXPECT_EQ(format_railway_deployment_line(std::string("https://x.up.railway.app")),
            " Railway: https://x.up.railway.app");
  // An empty address still gives a line with nothing after the label; only an absent one gives no
  // line.
  EXPECT_EQ(format_railway_deployment_line(std::string()), " Railway: ");
  EXPECT_FALSE(format_railway_deployment_line(std::nullopt));
  EXPECT_TRUE(pending_presentation_child_query_error(ok()));
  // The wrapper puts its own context in front and keeps the original error text whole.
  EXPECT_EQ(pending_presentation_child_query_error(fail("locked")).error().text(),
            "query pending Presentation child: locked");
  EXPECT_EQ(pending_presentation_child_decode_error(fail("bad row")).error().text(),
            "decode pending Presentation child: bad row");
}

TEST(SmallRoutinesTest, SketchNumberBounds) {
  // Both bounds are inclusive, integer and floating literals are accepted alike, and -0.0 compares
  // equal to the lower bound 0.
  for (std::string_view in : {"0", "10", "-0.0", "2.5", "10.0"}) {
    EXPECT_TRUE(check_sketch_number_bounds(routine_value(in), 0, 10)) << in;
  }
  // Values that are not numbers fail with the same text as numbers out of range; the string "5" is
  // not converted.
  for (std::string_view in : {"-1", "10.0001", "\"5\"", "null", "true", "[5]"}) {
    auto r = check_sketch_number_bounds(routine_value(in), 0, 10);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), "Sketch number outside its bounds");
  }
  // 2^64 - 1 does not fit a signed 64-bit integer, so this covers numbers the parser holds as
  // unsigned. Read as signed it would become -1 and fall below 0.
  EXPECT_TRUE(check_sketch_number_bounds(routine_value("18446744073709551615"), 0, 2e19));
}

TEST(SmallRoutinesTest, ManagedOAuthContracts) {
  // The valid production contract the cases start from: its default mode 1 is among the modes {0,
  // 1}, and it has an id and a scope.
  const ManagedOAuthContract good{{0, 1}, 1, false, "nuvra_broker_v1", {"scope"}};
  struct Case {
    std::string name;
    ManagedOAuthContract contract;
    std::optional<std::string> want;
  };
  const std::string kDefault = "managed_oauth_default_mode_invalid";
  const std::string kIncomplete = "managed_oauth_production_contract_incomplete";
  std::vector<Case> cases = {{"good", good, std::nullopt}};
  // Applies one change to a fresh copy of the good contract, so a case differs from it only by
  // what its lambda does and no case affects another.
  auto with = [&](std::string name, auto change, std::optional<std::string> want) {
    ManagedOAuthContract c = good;
    change(c);
    cases.push_back({std::move(name), c, want});
  };
  with(
      "no modes", [](auto& c) { c.modes.clear(); }, kDefault);
  with(
      "default outside", [](auto& c) { c.default_mode = 5; }, kDefault);
  // Being non-production does not excuse a default mode that is missing from the list.
  with(
      "default outside, non-production",
      [](auto& c) {
        c.default_mode = 5;
        c.non_production = true;
      },
      kDefault);
  // Mode 0, the id and the scopes are all missing, yet there is no error: those demands hold for
  // production only. The default stays inside the list so that the earlier rule is met.
  with(
      "non-production, incomplete",
      [](auto& c) {
        c.non_production = true;
        c.modes = {2};
        c.default_mode = 2;
        c.contract_id.reset();
        c.scopes.clear();
      },
      std::nullopt);
  // The default moves to 1 along with the list {1}; otherwise the default-mode error could hide
  // the one for the missing mode 0.
  with(
      "no mode 0",
      [](auto& c) {
        c.modes = {1};
        c.default_mode = 1;
      },
      kIncomplete);
  with(
      "no id", [](auto& c) { c.contract_id.reset(); }, kIncomplete);
  // An id that is present but empty counts as missing.
  with(
      "empty id", [](auto& c) { c.contract_id = ""; }, kIncomplete);
  with(
      "no second list", [](auto& c) { c.scopes.clear(); }, kIncomplete);
  for (const Case& c : cases) EXPECT_EQ(managed_oauth_contract_error(c.contract), c.want) << c.name;
}

// Gives the folder tests data_dir(); each test works in a subfolder of its own below it.
class SmallRoutinesFolderTest : public nuvra::testing::TestEnvironment {};

TEST_F(SmallRoutinesFolderTest, VisibleEntries) {
  const fs::path dir = fs::path(data_dir()) / "scan";
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / ".hidden-dir");
  write_small_file(dir / "a.txt", "a");
  write_small_file(dir / ".hidden", "h");
  // The byte 0xff never occurs in valid UTF-8, so this is a visible regular file whose name is not
  // text. The scan is expected to pass over it.
  write_small_file(dir / std::string("bad\xff.txt"), "x");
  // Both links point at entries that are themselves accepted, so only their being links can keep
  // them out of the results.
  fs::create_directory_symlink(dir / "sub", dir / "link-dir");
  fs::create_symlink(dir / "a.txt", dir / "link-file");
  // Calls the scanner with the same iterator until it returns no name. The loop never increments
  // the iterator, so the scanner has to take it by reference and move it past each entry it
  // returns.
  auto collect = [&](auto next) {
    std::vector<std::string> out;
    fs::directory_iterator it(dir);
    while (auto name = next(it)) out.push_back(*name);
    // Directory iteration has no specified order, so the names are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(collect(next_visible_subdirectory), std::vector<std::string>{"sub"});
  EXPECT_EQ(collect(next_visible_file), std::vector<std::string>{"a.txt"});
}

TEST_F(SmallRoutinesFolderTest, RecentPendingMarkers) {
  const fs::path dir = fs::path(data_dir()) / "markers";
  // 64 characters is the longest id accepted here; the list below also holds one of 65.
  const std::string id64(64, 'a');
  // Only the first two names qualify, with hex digits and hyphens as the id. The others fail on a
  // 65th character, an underscore, a further suffix, an empty id, letters outside hex and a
  // different ending.
  for (const std::string& name : std::vector<std::string>{
           "0f8f-ad5b.pending.json", id64 + ".pending.json", id64 + "a.pending.json",
           "ab_c.pending.json", "abc.pending.json.bak", ".pending.json", "xyz.pending.json",
           "abc.done.json"}) {
    write_small_file(dir / name, "{}");
  }
  write_small_file(dir / "old.pending.json", "{}");
  // The name would pass as a marker, so this entry is left out only for being a folder.
  fs::create_directories(dir / "ddd.pending.json");
  write_small_file(dir / "a0.pending.json", "{}");
  // The id "a0" is valid too, so age alone must exclude this marker: five minutes is well past the
  // 60 seconds that returned markers are held to below.
  fs::last_write_time(dir / "a0.pending.json",
                      fs::file_time_type::clock::now() - std::chrono::minutes(5));
  std::vector<std::string> ids;
  for (const PendingMarker& m : recent_pending_markers(dir)) {
    ids.push_back(m.id);
    EXPECT_LE(m.age, std::chrono::seconds(60)) << m.id;
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"0f8f-ad5b", id64}));
  // A folder that does not exist gives an empty list and does not throw.
  EXPECT_TRUE(recent_pending_markers(dir / "missing").empty());
}

TEST(SmallRoutinesTest, GmailMessageIdsOfItems) {
  struct Case {
    const char* item;
    std::optional<std::string> id;
  };
  // The first three links show what is accepted: https, the exact host, the path /mail/, an
  // optional query, and a hex id after the last slash of the fragment or directly after "#".
  // Letter case is kept, as in "FFee01". The rest each break one part of that, down to a url that
  // is not a string and an item that is not an object.
  const Case cases[] = {
      {R"({"url":"https://mail.google.com/mail/#inbox/1a2b3c4d"})", "1a2b3c4d"},
      {R"({"url":"https://mail.google.com/mail/?authuser=a%40b.c#all/FFee01"})", "FFee01"},
      {R"({"url":"https://mail.google.com/mail/#abc123"})", "abc123"},
      {R"({"url":"http://mail.google.com/mail/#inbox/1a2b3c4d"})", std::nullopt},
      {R"({"url":"https://mail.google.com/mail/u/0/#inbox/1a2b3c4d"})", std::nullopt},
      {R"({"url":"https://mail.google.com/mail#inbox/1a2b3c4d"})", std::nullopt},
      {R"({"url":"https://mail.google.com.evil.test/mail/#inbox/1a2b"})", std::nullopt},
      {R"({"url":"https://mail.google.com/mail/#inbox/1a2b-3c4d"})", std::nullopt},
      {R"({"url":"https://mail.google.com/mail/#inbox/"})", std::nullopt},
      {R"({"url":"https://mail.google.com/mail/"})", std::nullopt},
      {R"({"url":7})", std::nullopt},
      {R"(["https://mail.google.com/mail/#inbox/1a2b"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gmail_message_id_of_item(routine_value(c.item)), c.id) << c.item;
  }
  // One character over the longest id accepted.
  const std::string long_id(129, 'a');
  EXPECT_EQ(gmail_message_id_of_item(routine_value(
                R"({"url":"https://mail.google.com/mail/#inbox/)" + long_id + R"("})")),
            std::nullopt);
  // Dropping one character leaves 128, which is still accepted, so the limit is inclusive.
  EXPECT_EQ(gmail_message_id_of_item(routine_value(
                R"({"url":"https://mail.google.com/mail/#inbox/)" + long_id.substr(1) + R"("})")),
            long_id.substr(1));
}

TEST(SmallRoutinesTest, EvalCasesAndIds) {
  // Only the first two values become cases. A query must be a string with something besides
  // spaces, while the id is optional; unusable values are dropped without an error.
  std::vector<bj::value> values = {
      routine_value(R"({"id":"c1","query":"what","expectedSourceId":"s"})"),
      routine_value(R"({"query":"  how  "})"),
      routine_value(R"({"id":"c3","query":"   "})"),
      routine_value(R"({"id":"c4"})"),
      routine_value(R"({"query":5})"),
      routine_value(R"("query")"),
  };
  auto cases = parse_knowledge_eval_cases(values);
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(cases[0].id, "c1");
  EXPECT_EQ(cases[0].expected_source_id, "s");
  EXPECT_FALSE(cases[1].id);
  // Spaces count only when deciding whether the query is blank; the query itself is kept
  // untrimmed.
  EXPECT_EQ(cases[1].query, "  how  ");

  const std::vector<bj::value> items = {
      routine_value(R"({"id":"a","keep":true})"), routine_value(R"({"keep":true})"),
      routine_value(R"({"id":"c","keep":false})"), routine_value(R"({"id":3,"keep":true})")};
  // at() throws on a missing key, so every item above carries "keep".
  auto ids = collect_matching_ids(
      items, [](const bj::value& v) { return v.as_object().at("keep").as_bool(); });
  // The result has one entry for each matching item, in order. A missing id leaves a null in its
  // place and the number 3 stays a number, while "c" is absent because its predicate is false.
  EXPECT_EQ(json::parse("[\"a\",null,3]").value(), bj::value_from(ids));
}

TEST(SmallRoutinesTest, MltGraphRefs) {
  // The same property name occurs under two parents and several times under one. An object and
  // invalid JSON stand before the last framing array, so finding its 3 shows that bad values are
  // skipped without ending the search.
  const std::string doc = R"(<mlt><producer id="p">
      <property name="nuvra_framing_graph_refs">["f1", {"n": 2}]</property>
      <property name="nuvra_composition_graph_refs">["c1"]</property>
    </producer><tractor>
      <property name="nuvra_framing_graph_refs">{"not": "an array"}</property>
      <property name="nuvra_framing_graph_refs">not json</property>
      <property name="other">["x"]</property>
      <property name="nuvra_framing_graph_refs">[3]</property>
    </tractor></mlt>)";
  // The arrays are joined in document order, and their elements keep their JSON types.
  EXPECT_EQ(bj::value_from(mlt_graph_refs(doc, MltGraphRefs::kFraming)),
            json::parse(R"(["f1",{"n":2},3])").value());
  EXPECT_EQ(bj::value_from(mlt_graph_refs(doc, MltGraphRefs::kComposition)),
            json::parse(R"(["c1"])").value());
  // XML that does not parse gives an empty list, not an error.
  EXPECT_TRUE(mlt_graph_refs("<mlt><unclosed>", MltGraphRefs::kFraming).empty());
}

TEST(SmallRoutinesTest, InboxItemDue) {
  auto reference = parse_rfc3339("2026-05-01T12:00:00Z").value();
  // With the flag set, an item counts as due even though its time is still twelve hours ahead.
  EXPECT_TRUE(inbox_item_is_due(std::string("2026-05-02T00:00:00Z"), true, reference));
  // An absent time counts as due, and so does one that cannot be read, as in the next line; such
  // items are not held back for good.
  EXPECT_TRUE(inbox_item_is_due(std::nullopt, false, reference));
  EXPECT_TRUE(inbox_item_is_due(std::string("tomorrow"), false, reference));
  // The comparison includes the reference moment itself: 12:00:00 is due and 12:00:01 is not.
  EXPECT_TRUE(inbox_item_is_due(std::string("2026-05-01T12:00:00Z"), false, reference));
  EXPECT_TRUE(inbox_item_is_due(std::string("2026-05-01T11:59:59Z"), false, reference));
  EXPECT_FALSE(inbox_item_is_due(std::string("2026-05-01T12:00:01Z"), false, reference));
}

TEST(SmallRoutinesTest, InboxDecisionIds) {
  EXPECT_EQ(inbox_item_decision_id(
                json::parse(R"({"id":"i1","payload":{"decision":{"id":"d1"}}})").value()),
            "d1");
  // A decision id that is not a string is ignored, and the item's own id is used instead.
  EXPECT_EQ(
      inbox_item_decision_id(json::parse(R"({"id":"i1","payload":{"decision":{"id":7}}})").value()),
      "i1");
  // With neither id the result is an empty string.
  EXPECT_EQ(inbox_item_decision_id(json::parse(R"({"payload":{}})").value()), "");
}

TEST(SmallRoutinesTest, NextInboxTriageEscalation) {
  const auto reference = parse_rfc3339("2026-05-01T12:00:00Z").value();
  // The stored answers say the decision outright: {action, status, time}.
  const bj::value answers = json::parse(R"({
      "d-record":{"action":"record","status":"open"},
      "d-accepted":{"action":"escalate","status":"accepted"},
      "d-later":{"action":"notify","status":"open","time":"2026-05-02T00:00:00Z"},
      "i-plain":{"action":"notify","status":"open"},
      "d-skip":{"action":"escalate","status":"open","ignored":true},
      "d-now":{"action":"escalate","status":"open","time":"2026-05-01T12:00:00Z"}})")
                                .value();
  // Returns a pointer into `answers`, which outlives the calls below, or null for an id with no
  // stored answer.
  auto answer_of = [&](std::string_view id) -> const bj::value* {
    return answers.as_object().if_contains(id);
  };
  int applied = 0;
  // Stands in for the step that turns a stored answer into a decision. It counts its calls, so the
  // test can tell which items got that far, and returning nothing makes the search pass over the
  // item.
  InboxTriageDecisionReader apply =
      [&](const bj::value&, const bj::value& answer) -> std::optional<InboxTriageDecision> {
    ++applied;
    if (answer.as_object().contains("ignored")) return std::nullopt;
    InboxTriageDecision d;
    d.action = answer.at("action").as_string();
    d.status = answer.at("status").as_string();
    if (const bj::value* t = answer.as_object().if_contains("time"))
      d.time = t->as_string().c_str();
    d.record = answer;
    return d;
  };
  // With an empty `decision` the payload is left out altogether, so the lookup has to fall back to
  // the item's own id.
  auto item = [](std::string id, std::string decision) {
    bj::object o{{"id", id}};
    if (!decision.empty()) o["payload"] = bj::object{{"decision", bj::object{{"id", decision}}}};
    return bj::value(o);
  };
  // The order matters. The five items before "i-plain" are each passed over for a different
  // reason: no answer, the action "record", a settled status, a time still ahead, and a reader
  // that returns nothing.
  const std::vector<bj::value> items{
      item("i0", "d-none"), item("i1", "d-record"), item("i2", "d-accepted"), item("i3", "d-later"),
      item("i4", "d-skip"), item("i-plain", ""),    item("i5", "d-now")};
  auto next = next_inbox_triage_escalation(items, answer_of, false, reference, apply);
  ASSERT_TRUE(next);
  // The item without a decision of its own is read under its own id.
  EXPECT_EQ(next->action, "notify");
  // "d-now" is due as well but carries a time, so an absent time shows that the earlier item won.
  EXPECT_EQ(next->time, std::nullopt);
  // The five calls are for i1, i2, i3, i4 and i-plain. i0 has no answer, and i5 is not reached
  // because the search ends at the first match.
  EXPECT_EQ(applied, 5) << "the item without a stored answer is not applied";

  // Including settled ones, the accepted escalation comes first.
  next = next_inbox_triage_escalation(items, answer_of, true, reference, apply);
  ASSERT_TRUE(next);
  // i1 comes earlier in the list but is still passed over, so the flag lets in settled statuses,
  // not the action "record".
  EXPECT_EQ(next->status, "accepted");

  // A later decision is not due yet; the one due exactly now is.
  const std::vector<bj::value> timed{item("i3", "d-later"), item("i5", "d-now")};
  next = next_inbox_triage_escalation(timed, answer_of, false, reference, apply);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->time, "2026-05-01T12:00:00Z");
  // When nothing in the list is due yet, the result is empty.
  EXPECT_FALSE(
      next_inbox_triage_escalation({item("i3", "d-later")}, answer_of, false, reference, apply));
}

TEST_F(SmallRoutinesFolderTest, ProjectNotes) {
  const fs::path root = fs::path(data_dir()) / "notes";
  // The heading has spaces on both sides and two marks, so the title "Quarter plan" below needs
  // both the marks and the spaces removed.
  write_small_file(root / "plans/q2.md", "  ## Quarter plan  \nbody\n");
  const NoteSource managed{"src1", "local"};
  // The spaces around the kind are deliberate: it must still be recognised as external.
  const NoteSource external{"src2", " external "};
  EXPECT_EQ(note_trust_surface_kind(managed), "nuvra_managed");
  EXPECT_EQ(note_trust_surface_kind(external), "internal_projection");
  // Letter case does count: "External" is not taken as external and falls into the managed kind.
  EXPECT_EQ(note_trust_surface_kind({"s", "External"}), "nuvra_managed");

  auto note = build_project_note_record(managed, root, "plans/q2.md");
  ASSERT_TRUE(note) << note.error().text();
  EXPECT_EQ(note->id, "src1:plans/q2.md");
  // A managed note is shown under "Notes/", an external one under "project-notes/" and its source
  // id. The note id above is built from the source id and the relative path.
  EXPECT_EQ(note->path, "Notes/plans/q2.md");
  EXPECT_EQ(note->title, "Quarter plan");
  EXPECT_TRUE(note->exists);
  EXPECT_TRUE(note->modified_at);

  // A missing file is no error: the record comes back with an empty title and `exists` false.
  auto projected = build_project_note_record(external, root, "missing.md");
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->path, "project-notes/src2/missing.md");
  EXPECT_EQ(projected->title, "");
  EXPECT_FALSE(projected->exists);

  // A folder with a note's name exists but cannot be read as a file, so unlike a missing note it
  // gives an error.
  fs::create_directories(root / "folder.md");
  auto unreadable = build_project_note_record(managed, root, "folder.md");
  ASSERT_FALSE(unreadable);
  // Only the fixed prefix is compared, since the reason that follows it comes from the failed
  // read.
  EXPECT_TRUE(unreadable.error().text().starts_with("读取项目笔记失败: "))
      << unreadable.error().text();
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
