// The board patch and the reusable content rules at their edges.
#include "domain/design_boards/board_patch.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_content_rules.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

// The shared board has one annotation on each node and n3 without a target, so a test can tell by
// the surviving ids which targets were found.
bj::value document(int schema = 4) {
  return bj::parse(R"({"schemaVersion":)" + std::to_string(schema) + R"(,
    "nodes":[{"id":"a","type":"brief"},{"id":"b","type":"brief"}],
    "edges":[],
    "annotations":[{"id":"n1","targetId":"a"},{"id":"n2","targetId":"b"},{"id":"n3"}]})");
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a parse failure
// the test goes on with an empty patch, already marked as failed.
DesignBoardPatch read_patch(std::string_view text) {
  auto p = from_json_text<DesignBoardPatch>(text);
  EXPECT_TRUE(p) << text << ": " << p.error().text();
  return p ? *p : DesignBoardPatch{};
}

// Keeps the stored order, so comparisons check the sequence as well as the members. A missing key
// or a non-string id throws and fails the test.
std::vector<std::string> ids(const bj::value& doc, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& v : doc.at(key).as_array()) out.emplace_back(v.at("id").as_string());
  return out;
}

// The ids n0, n1 and so on are distinct and absent from the shared board, so each entry is
// appended and none replaces another.
bj::array nodes_patch(std::size_t n) {
  bj::array out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(bj::object{{"id", "n" + std::to_string(i)}});
  return out;
}

TEST(DesignBoardPatch, EmptyPatchOnlyPrunesOrphans) {
  bj::value doc = document();
  // n4 points at a node that does not exist and is the one annotation the empty patch should
  // remove.
  doc.at("annotations").as_array().push_back(bj::object{{"id", "n4"}, {"targetId", "gone"}});
  // doc is passed by copy and stays unchanged, which lets the nodes be compared with it
  // afterwards.
  auto got = apply_design_board_patch(
      doc, read_patch(R"({"nodes":{"upsert":[],"remove":[]},"edges":{"upsert":[],"remove":[]}})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ids(*got, "annotations"), (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(got->at("nodes"), doc.at("nodes"));
}

TEST(DesignBoardPatch, UpsertsReplaceInPlaceOrAppendAndRemovalsComeFirst) {
  // Removing b leaves a, and "zzz" matches nothing. " a " then replaces a in place, b is appended
  // anew, c is appended, and the second c replaces the first. b is back before pruning, so its
  // annotation n2 survives.
  auto got = apply_design_board_patch(document(), read_patch(R"({
    "nodes":{"upsert":[{"id":" a ","type":"result"},{"id":"b","v":1},{"id":"c"},{"id":"c","v":2}],
             "remove":["b","zzz"]},
    "edges":{"upsert":[],"remove":[]}})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(bj::serialize(got->at("nodes")),
            R"([{"id":" a ","type":"result"},{"id":"b","v":1},{"id":"c","v":2}])");
  // "a" was replaced by an entry whose stored id is " a ": its annotation now has no target.
  EXPECT_EQ(ids(*got, "annotations"), (std::vector<std::string>{"n2", "n3"}));
}

TEST(DesignBoardPatch, RefusalsAndLimits) {
  // Each refused upgrade breaks one condition: a name belonging to another step, 1 to 3 in one go,
  // a from that differs from the document's version, and 4 to 4. An entry without an id and one
  // that is no object give the same error.
  const struct {
    std::string patch;
    int schema;
    const char* error;  // nullptr: passes
  } cases[] = {
      {R"({"schemaUpgrade":{"from":2,"to":4,"migration":"context-inheritance-v1"}})", 2, nullptr},
      {R"({"schemaUpgrade":{"from":2,"to":4,"migration":"scene-asset-v1"}})", 2,
       "Unsupported Design Board schema upgrade"},
      {R"({"schemaUpgrade":{"from":1,"to":3,"migration":"scene-asset-v1"}})", 1,
       "Unsupported Design Board schema upgrade"},
      {R"({"schemaUpgrade":{"from":1,"to":2,"migration":"character-asset-v1"}})", 2,
       "Unsupported Design Board schema upgrade"},
      {R"({"schemaUpgrade":{"from":4,"to":4,"migration":"context-inheritance-v1"}})", 4,
       "Unsupported Design Board schema upgrade"},
      {R"({"nodes":{"upsert":[{"id":"a/b"}],"remove":[]}})", 4, "Invalid Design Board id"},
      {R"({"nodes":{"upsert":[{"type":"x"}],"remove":[]}})", 4, "Invalid patch id"},
      {R"({"nodes":{"upsert":[3],"remove":[]}})", 4, "Invalid patch id"},
      {R"({"groups":[]})", 4, nullptr},
  };
  for (const auto& c : cases) {
    bj::value patch = bj::parse(c.patch);
    auto& o = patch.as_object();
    // The patch record requires nodes and edges, so the rows leave them out and they are filled in
    // here; otherwise parsing would fail before the patch is applied.
    if (!o.contains("nodes"))
      o["nodes"] = bj::object{{"upsert", bj::array()}, {"remove", bj::array()}};
    o["edges"] = bj::object{{"upsert", bj::array()}, {"remove", bj::array()}};
    // The empty list in the row only marks the case; it becomes 24 entries, the most allowed.
    // Plain zeros do because the patch step counts groups without looking into them.
    if (o.contains("groups")) o["groups"] = bj::array(24, 0);
    auto got = apply_design_board_patch(document(c.schema), read_patch(bj::serialize(patch)));
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.patch << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.patch;
      EXPECT_EQ(got.error().text(), c.error) << c.patch;
    }
  }
  // The table judges only success or error text, so the version written by an upgrade is checked
  // separately.
  auto upgraded = apply_design_board_patch(
      document(2),
      read_patch(R"({"schemaUpgrade":{"from":2,"to":4,"migration":"context-inheritance-v1"},)"
                 R"("nodes":{"upsert":[],"remove":[]},"edges":{"upsert":[],"remove":[]}})"));
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->at("schemaVersion"), 4);

  // Each pair stands on both sides of a limit: 150 and 151 for nodes, 300 and 301 for edges.
  // Upserts and removals are counted separately.
  const struct {
    const char* collection;
    const char* list;
    std::size_t count;
    const char* error;
  } limits[] = {
      {"nodes", "upsert", 150, nullptr},
      {"nodes", "upsert", 151, "Design Board patch exceeds limits"},
      {"nodes", "remove", 150, nullptr},
      {"nodes", "remove", 151, "Design Board patch exceeds limits"},
      {"edges", "upsert", 300, nullptr},
      {"edges", "upsert", 301, "Design Board patch exceeds limits"},
  };
  for (const auto& l : limits) {
    bj::object items{{"upsert", bj::array()}, {"remove", bj::array()}};
    if (std::string_view(l.list) == "upsert") {
      items["upsert"] = nodes_patch(l.count);
    } else {
      // The same id repeated is enough, since the limit counts entries and not distinct ids. It
      // names no node, so the passing case removes nothing.
      items["remove"] = bj::array(l.count, "x");
    }
    bj::object patch{{"nodes", bj::object{{"upsert", bj::array()}, {"remove", bj::array()}}},
                     {"edges", bj::object{{"upsert", bj::array()}, {"remove", bj::array()}}}};
    // Only the collection under test is filled; the other keeps its empty lists and cannot cause
    // the refusal.
    patch[l.collection] = items;
    auto got = apply_design_board_patch(document(), read_patch(bj::serialize(patch)));
    if (l.error == nullptr) {
      EXPECT_TRUE(got) << l.collection << l.count << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), l.error);
    }
  }
  // 25 groups is one over the limit.
  bj::object patch{{"nodes", bj::object{{"upsert", bj::array()}, {"remove", bj::array()}}},
                   {"edges", bj::object{{"upsert", bj::array()}, {"remove", bj::array()}}},
                   {"groups", bj::array(25, 0)}};
  auto groups = apply_design_board_patch(document(), read_patch(bj::serialize(patch)));
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().text(), "Design Board has too many groups");
  // The patch is used again, and groups are judged before annotations, so they must go or their
  // error would hide the next one.
  patch.erase("groups");
  patch["annotations"] = bj::array(201, bj::object{});
  auto notes = apply_design_board_patch(document(), read_patch(bj::serialize(patch)));
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().text(), "Design Board has too many annotations");
  // Exactly 200 pass. The empty objects have no targetId, so pruning keeps them.
  patch["annotations"] = bj::array(200, bj::object{});
  EXPECT_TRUE(apply_design_board_patch(document(), read_patch(bj::serialize(patch))));

  // The edges array must exist even when the patch changes no edges: both its lists are empty
  // here, yet the missing collection is refused.
  bj::value no_edges = document();
  no_edges.as_object().erase("edges");
  patch.erase("annotations");
  auto collection = apply_design_board_patch(no_edges, read_patch(bj::serialize(patch)));
  ASSERT_FALSE(collection);
  EXPECT_EQ(collection.error().text(), "Invalid Design Board collection");

  // A document that is no object has no collections, but the limits are judged first.
  const struct {
    std::size_t upserts;
    const char* error;
  } shapeless[] = {{0, "Invalid Design Board collection"},
                   {151, "Design Board patch exceeds limits"}};
  for (const auto& c : shapeless) {
    bj::object p{{"nodes", bj::object{{"upsert", nodes_patch(c.upserts)}, {"remove", bj::array()}}},
                 {"edges", bj::object{{"upsert", bj::array()}, {"remove", bj::array()}}}};
    // An array stands in for the board. With no upserts the missing collection is reported; with
    // 151 the limit error comes first.
    auto got = apply_design_board_patch(bj::array{}, read_patch(bj::serialize(p)));
    ASSERT_FALSE(got) << c.upserts;
    EXPECT_EQ(got.error().text(), c.error) << c.upserts;
  }
}

TEST(DesignBoardPatch, ThePatchRecordRefusesUnknownAndMissingMembers) {
  // The first text lacks edges, the second adds an unknown title; either must fail at parsing,
  // before a patch exists to apply.
  EXPECT_FALSE(from_json_text<DesignBoardPatch>(R"({"nodes":{"upsert":[],"remove":[]}})"));
  EXPECT_FALSE(from_json_text<DesignBoardPatch>(
      R"({"nodes":{"upsert":[],"remove":[]},"edges":{"upsert":[],"remove":[]},"title":"x"})"));
}

TEST(DesignBoardRules, Annotations) {
  // The offsets lie exactly on the bounds, 5000 and -5000, and must pass; the 5000.5 case below
  // steps just outside.
  const bj::object good{{"id", "n1"},
                        {"targetId", "a"},
                        {"text", "look here"},
                        {"offset", bj::object{{"x", 5000}, {"y", -5000}}}};
  // Holds only "a", which makes the target "b" unknown in the case below.
  const std::set<std::string, std::less<>> nodes{"a"};
  // Blanks around the text are not counted: two, 280 letters and one more make 283 characters and
  // pass, while 281 letters fail. The 201 entries are numbers, each invalid by itself, so the
  // count error shows that the count is judged first.
  const struct {
    const char* name;
    // Edits receive the whole list and not one annotation, so a case can duplicate an element,
    // replace it or swap the list.
    std::function<void(bj::array&)> edit;
    const char* error;
  } cases[] = {
      {"good", [](bj::array&) {}, nullptr},
      {"arrow false", [](bj::array& a) { a[0].as_object()["arrow"] = false; }, nullptr},
      {"arrow true", [](bj::array& a) { a[0].as_object()["arrow"] = true; },
       "Invalid Design Board annotation arrow"},
      {"280 chars with blanks",
       [](bj::array& a) { a[0].as_object()["text"] = "  " + std::string(280, 'x') + " "; },
       nullptr},
      {"281 chars", [](bj::array& a) { a[0].as_object()["text"] = std::string(281, 'x'); },
       "Invalid Design Board annotation text"},
      {"blank", [](bj::array& a) { a[0].as_object()["text"] = "   "; },
       "Invalid Design Board annotation text"},
      {"offset 5000.5",
       [](bj::array& a) {
         a[0].as_object()["offset"] = bj::object{{"x", 5000.5}, {"y", 0}};
       },
       "Invalid Design Board annotation offset"},
      {"offset x only",
       [](bj::array& a) {
         // An offset needs both x and y and accepts nothing else: this case lacks y, and the next
         // adds z.
         a[0].as_object()["offset"] = bj::object{{"x", 1}};
       },
       "Invalid Design Board annotation offset"},
      {"offset third",
       [](bj::array& a) {
         a[0].as_object()["offset"] = bj::object{{"x", 1}, {"y", 1}, {"z", 1}};
       },
       "Invalid Design Board annotation offset"},
      {"duplicate", [](bj::array& a) { a.push_back(a[0]); },
       "Design Board has duplicate annotation ids"},
      {"unknown node", [](bj::array& a) { a[0].as_object()["targetId"] = "b"; },
       "Design Board annotation names an unknown node"},
      {"extra field", [](bj::array& a) { a[0].as_object()["colour"] = "x"; },
       "Invalid Design Board annotation fields"},
      {"201 before any element", [](bj::array& a) { a = bj::array(201, 1); },
       "Design Board has too many annotations"},
      {"not an object", [](bj::array& a) { a[0] = 1; }, "Invalid Design Board annotation"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the good annotation, so only its own edit can cause
    // the refusal.
    bj::array list{good};
    c.edit(list);
    const bj::object doc{{"annotations", list}};
    auto got = check_design_board_annotations(doc, nodes);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
  // A document without an annotations member is valid.
  EXPECT_TRUE(check_design_board_annotations(bj::object{}, nodes));
}

TEST(DesignBoardRules, WorkflowNodeData) {
  // Parses a new object on each call, so one case's edit cannot leak into the next. The key in
  // inputs matches the slot id brief_1, a link that the cases must keep unless they test it.
  auto base = [] {
    return bj::parse(R"({"workflowId":"wf-1","version":1,
      "slots":[{"id":"brief_1","title":"Brief","table":{"nodeId":"n1","media":"image"}}],
      "inputs":{"brief_1":"text"}})")
        .as_object();
  };
  // A version of 1.0 is refused although it equals 1, because the JSON value holds a double. The
  // 25 empty slots also leave the input brief_1 without its slot, yet the count error is the one
  // reported.
  const struct {
    const char* name;
    std::function<void(bj::object&)> edit;
    const char* error;
  } cases[] = {
      {"good", [](bj::object&) {}, nullptr},
      {"empty inputs", [](bj::object& d) { d["inputs"] = bj::object{}; }, nullptr},
      {"version 1.0", [](bj::object& d) { d["version"] = 1.0; }, "Invalid workflow node version"},
      {"version 0", [](bj::object& d) { d["version"] = 0; }, "Invalid workflow node version"},
      {"slot id with -", [](bj::object& d) { d["slots"].as_array()[0].as_object()["id"] = "a-b"; },
       "Invalid workflow slot id"},
      {"25 slots", [](bj::object& d) { d["slots"] = bj::array(25, bj::object{}); },
       "Too many workflow inputs"},
      {"input without slot",
       [](bj::object& d) {
         // No slot has the id "other", so the input has nowhere to go.
         d["inputs"] = bj::object{{"other", "x"}};
       },
       "Workflow input has no slot"},
      {"run state", [](bj::object& d) { d["runState"] = "done"; }, "Invalid workflow run state"},
      {"25 outputs", [](bj::object& d) { d["outputNodeIds"] = bj::array(25, "n"); },
       "Too many workflow outputs"},
      {"unknown field", [](bj::object& d) { d["colour"] = "sky"; }, "Invalid workflow node fields"},
      {"table media",
       [](bj::object& d) {
         d["slots"].as_array()[0].as_object()["table"] =
             bj::object{{"nodeId", "n"}, {"media", "pdf"}};
       },
       "Invalid workflow slot table"},
      {"table node id",
       [](bj::object& d) {
         // The media is valid here, so the missing nodeId alone causes the error.
         d["slots"].as_array()[0].as_object()["table"] = bj::object{{"media", "image"}};
       },
       "Invalid workflow node id"},
      {"run error of 501", [](bj::object& d) { d["runError"] = std::string(501, 'e'); },
       "Invalid workflow node text"},
  };
  for (const auto& c : cases) {
    bj::object data = base();
    c.edit(data);
    auto got = check_workflow_node_data(data);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

TEST(DesignBoardRules, ColoursAndTexts) {
  // An absent colour passes. Names must match in letter case, while hex digits may mix cases;
  // there must be six of them, so five digits or a g are refused, as is a number.
  const struct {
    std::optional<bj::value> colour;
    bool ok;
  } colours[] = {{std::nullopt, true},         {bj::value("sky"), true},
                 {bj::value("Sky"), false},    {bj::value("#aBc0F9"), true},
                 {bj::value("#abc0f"), false}, {bj::value("#abc0fg"), false},
                 {bj::value(3), false}};
  for (const auto& c : colours) {
    // A null pointer stands for the absent member, which differs from a member holding some other
    // value.
    EXPECT_EQ(is_board_node_color(c.colour ? &*c.colour : nullptr), c.ok)
        << (c.colour ? bj::serialize(*c.colour) : "absent");
  }
  // One blank, 78 letters and one blank make exactly 80 characters, the limit passed in.
  const bj::value eighty(" " + std::string(78, 'l') + " ");
  EXPECT_TRUE(check_design_board_text(&eighty, "group label", 80));
  // 81 characters fail although only 79 remain without the blanks: the limit here applies to the
  // untrimmed text, unlike that of annotation text.
  const bj::value eighty_one(" " + std::string(79, 'l') + " ");
  auto over = check_design_board_text(&eighty_one, "group label", 80);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Invalid Design Board group label");
  // Three blanks are well within the length, so the refusal comes from the text being blank.
  const bj::value blank("   ");
  EXPECT_FALSE(check_design_board_text(&blank, "group label", 80));
}

}  // namespace
}  // namespace nuvra::domain::design_boards
