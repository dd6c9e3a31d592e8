// The neighbouring features' small routines: what each accepts and what it gives back.
#include "domain/shared_helpers/neighbour_routines.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

// EXPECT_TRUE records a failure without stopping, so broken JSON turns into a null value and the
// test carries on without reading an empty result.
bj::value routine_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(bj::value());
}

// The least obvious rows are those near the country rule. "x.y.abc.uk" has a two-letter ending but
// "abc" is not one of the listed second labels, so two labels remain. "x.y.co.uk." ends in a dot,
// which makes the last label empty; the rule does not apply and joining "uk" with the empty label
// gives "uk.".
TEST(NeighbourRoutinesTest, RegistrableDomains) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" www.www.Example.COM ", "example.com"},
      {"localhost", "localhost"},
      {"LOCALHOST", "localhost"},
      {"a.b.co.com", "co.com"},
      {"a.b.gov.uk", "b.gov.uk"},
      {"news.bbc.co.uk", "bbc.co.uk"},
      {"x.y.org.au", "y.org.au"},
      {"x.y.abc.uk", "abc.uk"},
      {"x.y.co.uk.", "uk."},
      {"chatgpt.com", "openai.com"},
      {"www.Chat.OpenAI.com", "openai.com"},
      {"api.openai.com", "openai.com"},
      {"deep.sub.example.org", "example.org"},
      {"", ""},
      {".", "."},
  };
  for (auto [host, want] : cases) EXPECT_EQ(registrable_domain_of_host(host), want) << host;
}

TEST(NeighbourRoutinesTest, BoardAndClipReads) {
  // The second value has clips that are not an array and the third is not an object; the walk has
  // to step over both to reach 3 and 4.
  const bj::value values = routine_json(R"([{"clips":[1,2]},{"clips":"x"},5,{"clips":[3,4]}])");
  // Declared as a JsonStep because the template deduces its result type from it, which a bare
  // lambda would not allow.
  JsonStep<std::int64_t> above_two = [](const bj::value& v) -> std::optional<std::int64_t> {
    if (v.is_number() && v.to_number<double>() > 2) return v.to_number<std::int64_t>();
    return std::nullopt;
  };
  // 1 and 2 are refused by the step, so 3 is the first result, and 4 is not reached.
  EXPECT_EQ(find_in_storyboard_clips(std::span(values.as_array().data(), values.as_array().size()),
                                     above_two),
            3);
  // A step that finds nothing forces the walk through every value to the end.
  JsonStep<std::int64_t> never = [](const bj::value&) { return std::optional<std::int64_t>(); };
  EXPECT_FALSE(find_in_storyboard_clips(
      std::span(values.as_array().data(), values.as_array().size()), never));

  // The third object has no segments and must be passed over without failing.
  const std::vector<bj::object> segments = {routine_json(R"({"segments":[5]})").as_object(),
                                            routine_json(R"({"segments":[7,9]})").as_object(),
                                            routine_json(R"({"other":[11]})").as_object()};
  // Skipping index 0 hides the 5, so the first hit is 7 and not the later 9.
  EXPECT_EQ(find_in_auto_edit_segments<std::int64_t>(segments, 0, above_two), 7);
  EXPECT_EQ(find_in_auto_edit_segments<std::int64_t>(segments, 1, above_two), 5);
  // An index past the end matches no object, so nothing is skipped.
  EXPECT_EQ(find_in_auto_edit_segments<std::int64_t>(segments, 9, above_two), 5);

  EXPECT_TRUE(is_composition_input_reference(
      routine_json(R"({"kind":"input","target":"n1","referencePurpose":"composition"})"), "n1"));
  // This case and the next change one member each, showing that the target and the purpose are
  // both compared.
  EXPECT_FALSE(is_composition_input_reference(
      routine_json(R"({"kind":"input","target":"n2","referencePurpose":"composition"})"), "n1"));
  EXPECT_FALSE(is_composition_input_reference(
      routine_json(R"({"kind":"input","target":"n1","referencePurpose":"style"})"), "n1"));
  EXPECT_FALSE(is_composition_input_reference(routine_json(R"({"target":"n1"})"), "n1"));

  // Kept in a named variable because the view borrows its texts and its node pointer from it.
  const bj::value node =
      routine_json(R"({"data":{"kind":"work","label":"  Cover  "},"position":{"x":-3,"y":2.5}})");
  auto view = read_board_canvas_node(node);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, "work");
  EXPECT_EQ(view->label, "Cover");
  EXPECT_EQ(view->x, -3.0);
  EXPECT_EQ(view->y, 2.5);
  // Comparing addresses shows that the view refers to the caller's value and not to a copy.
  EXPECT_EQ(view->node, &node);
  // The JSON here is a temporary that is gone after this statement. The label fell back to empty
  // text and x is a plain number, so these can still be read, but the kind and the node pointer
  // must not be.
  auto bare = read_board_canvas_node(
      routine_json(R"({"data":{"kind":"work","label":4},"position":{"x":"1"}})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->label, "");
  EXPECT_EQ(bare->x, 0.0);
  // A kind that is a number and data that is a string both reject the whole node, unlike the
  // wrongly typed label above.
  EXPECT_FALSE(read_board_canvas_node(routine_json(R"({"data":{"kind":1}})")));
  EXPECT_FALSE(read_board_canvas_node(routine_json(R"({"data":"work"})")));
}

TEST(NeighbourRoutinesTest, IdsNamesAndCatalogTexts) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(id_and_name_from_json(routine_json(R"({"id":" w1 ","name":" Team "})")),
            Pair("w1", "Team"));
  // A blank name and a numeric one both fall back to the id.
  EXPECT_EQ(id_and_name_from_json(routine_json(R"({"id":"w1","name":"  "})")), Pair("w1", "w1"));
  EXPECT_EQ(id_and_name_from_json(routine_json(R"({"id":"w1","name":3})")), Pair("w1", "w1"));
  // The fallback runs one way only: a usable name does not stand in for a blank id.
  EXPECT_FALSE(id_and_name_from_json(routine_json(R"({"id":"  ","name":"Team"})")));
  EXPECT_FALSE(id_and_name_from_json(routine_json(R"({"id":5})")));
  // The root is an array, and "id" is not an array index, so the pointer lookup finds nothing.
  EXPECT_FALSE(id_and_name_from_json(routine_json(R"(["w1"])")));

  // "a" is present but has no text, and "b" occurs twice so that the order of the search shows.
  const std::vector<std::pair<std::string, std::optional<std::string>>> entries = {
      {"a", std::nullopt}, {"b", "first"}, {"b", "second"}};
  EXPECT_EQ(entry_text_by_id("b", entries), "first");
  EXPECT_FALSE(entry_text_by_id("a", entries));
  // Ids are compared with their case kept.
  EXPECT_FALSE(entry_text_by_id("B", entries));
  EXPECT_FALSE(entry_text_by_id("b", {}));
}

TEST(NeighbourRoutinesTest, HexColours) {
  // Outer blanks are trimmed and the letters keep their case. "#1234" and "#abcdefa" have 4 and 7
  // digits, lengths that are refused, while "#ggg" has a valid length and fails on its characters.
  // In "# abc" the inner blank counts as a character, making four.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"  #aBc12F \t", "#aBc12F"}, {"#abc", "#abc"},        {"#AABBCCDD", "#AABBCCDD"},
      {"aBc12F", std::nullopt},    {"#1234", std::nullopt}, {"#ggg", std::nullopt},
      {"#", std::nullopt},         {"# abc", std::nullopt}, {"#abcdefa", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(hex_colour_text(text), want) << text;
}

TEST(NeighbourRoutinesTest, MediaAssetReferences) {
  // The blanks around "url" must be trimmed before the source type is compared, or the source
  // would be dropped. The blank name and the numeric artifact id should both come out empty.
  auto ref = media_asset_reference_from_json(routine_json(
      R"({"kind":" image ","role":"cover","sourceType":" url ","source":" https://x/y.png ",
          "mediaType":"image/png","name":"  ","sourceJobId":"j1","sourceArtifactId":7})"));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->kind, "image");
  EXPECT_EQ(ref->url, "https://x/y.png");
  EXPECT_FALSE(ref->path);
  EXPECT_FALSE(ref->id);
  EXPECT_EQ(ref->role, "cover");
  EXPECT_EQ(ref->media_type, "image/png");
  EXPECT_FALSE(ref->name);
  EXPECT_EQ(ref->source_job_id, "j1");
  EXPECT_FALSE(ref->source_artifact_id);

  // The expected fields stand in the order id, url, path, which the rows below rely on.
  struct Case {
    std::string_view json;
    std::optional<std::string> id, url, path;
  };
  // A blank source leaves the url empty, "ID" is not taken for "id", and an id of the object's own
  // beats the source.
  const Case cases[] = {
      {R"({"kind":"a","sourceType":"url","source":"  "})", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"kind":"a","sourceType":"ID","source":"s"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"kind":"a","sourceType":"id","source":"s"})", "s", std::nullopt, std::nullopt},
      {R"({"kind":"a","id":"own","sourceType":"id","source":"s"})", "own", std::nullopt,
       std::nullopt},
      {R"({"kind":"a","sourceType":"path","source":"/p"})", std::nullopt, std::nullopt, "/p"},
  };
  for (const Case& c : cases) {
    auto r = media_asset_reference_from_json(routine_json(c.json));
    ASSERT_TRUE(r) << c.json;
    // Comparing optionals also checks absence: an empty expectation is met only by an empty field.
    EXPECT_EQ(r->id, c.id) << c.json;
    EXPECT_EQ(r->url, c.url) << c.json;
    EXPECT_EQ(r->path, c.path) << c.json;
  }
  // The kind is the one field that must be there; a number in its place counts as missing.
  EXPECT_FALSE(media_asset_reference_from_json(routine_json(R"({"kind":5})")));
  EXPECT_FALSE(media_asset_reference_from_json(routine_json(R"({"source":"s"})")));

  EXPECT_EQ(trimmed_text_of_key(routine_json(R"({"path":" a.png "})"), "path"), "a.png");
  EXPECT_FALSE(trimmed_text_of_key(routine_json(R"({"path":"  "})"), "path"));
  EXPECT_FALSE(trimmed_text_of_key(routine_json(R"({"path":1})"), "path"));
  // A bare JSON string is not an object, so it has no member to read.
  EXPECT_FALSE(trimmed_text_of_key(routine_json(R"("a.png")"), "path"));
}

TEST(NeighbourRoutinesTest, PendingChatRestoreTasks) {
  // The full match comes first, and each later copy changes a single field, so a failure points at
  // one condition.
  inbox::InboxTask task;
  task.source = "chat_restore";
  task.status = "waiting_approval";
  task.source_session_key = "s";
  task.source_message_id = "m";
  EXPECT_TRUE(is_pending_chat_restore_task(task, "s", "m"));
  EXPECT_FALSE(is_pending_chat_restore_task(task, "s", "m2"));
  // The session key is compared with its case kept.
  EXPECT_FALSE(is_pending_chat_restore_task(task, "S", "m"));
  inbox::InboxTask open = task;
  open.status = "open";
  EXPECT_FALSE(is_pending_chat_restore_task(open, "s", "m"));
  inbox::InboxTask other = task;
  other.source = "chat";
  EXPECT_FALSE(is_pending_chat_restore_task(other, "s", "m"));
  // Asking with empty text shows that an absent message id is not treated as an empty one.
  inbox::InboxTask no_message = task;
  no_message.source_message_id.reset();
  EXPECT_FALSE(is_pending_chat_restore_task(no_message, "s", ""));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
