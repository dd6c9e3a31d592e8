// The ordered board document check: which message wins when a document breaks several rules.
#include "domain/design_boards/board_document_check.h"

#include <cstdint>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

// Starts from a label and adds the data its type needs, so a case fails only for what it changes.
// Types without a branch here, such as character_asset and the unknown sticker, get the label
// alone. No size is set, so the size cases add their own.
bj::object node(std::string id, std::string type = "brief") {
  bj::object data{{"label", "L"}};
  if (type == "reference") data["path"] = "C:/refs/a.png";
  if (type == "generation") {
    // The duplicate connection and cycle cases expect an edge message from boards holding this
    // node, so an empty prompt has to get through the node checks.
    data["request"] = bj::object{{"capabilityId", "image.generate"}, {"prompt", ""}};
  }
  if (type == "result") {
    data["mediaKind"] = "image";
    data["previewPath"] = "C:/out/r.png";
    data["jobId"] = "job";
    data["artifactId"] = "artifact";
  }
  // The project id in the context matches the one in board() and the default of check(), so no
  // case trips over a mismatch it did not ask for.
  if (type == "brief")
    data["context"] = bj::object{
        {"schemaVersion", 1},
        {"revision", 1},
        {"projectId", "p"},
        {"goal", "Goal"},
        {"request", bj::object{{"capabilityId", "image.generate"}, {"prompt", "A still"}}}};
  return bj::object{{"id", id},
                    {"type", type},
                    {"position", bj::object{{"x", 0}, {"y", 0}}},
                    {"data", std::move(data)}};
}

// An empty node list stands for the default node n1, so this helper cannot build a board without
// nodes. The group cases rely on n1 being there, and a case that passes {} for its nodes still
// gets one.
bj::object board(bj::array nodes = {}, bj::array edges = {}) {
  if (nodes.empty()) nodes.push_back(node("n1"));
  // Version 4 is accepted while the cases refuse 0 and 5, and revision 0 is a valid starting
  // value. The unchanged board passes, which lets every case alter just the part it tests.
  return bj::object{{"id", "b"},
                    {"projectId", "p"},
                    {"schemaVersion", 4},
                    {"revision", 0},
                    {"viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                    {"nodes", std::move(nodes)},
                    {"edges", std::move(edges)}};
}

// Turns the status into text: an empty string means the document was accepted, which is why
// passing cases expect "". A failure that carried an empty message would look like a pass here.
std::string check(const bj::value& doc, std::string_view project = "p") {
  auto r = validate_board_document(doc, project);
  return r ? "" : r.error().text();
}

// Takes the document by value, so the caller's copy stays as it was. The key is overwritten when
// present and inserted when missing, which covers both schemaVersion, which board() sets, and
// prompt, note or groups, which it does not.
bj::value with(bj::object doc, std::string_view key, bj::value v) {
  doc[key] = std::move(v);
  return doc;
}

// The given node becomes the only one, because a list that is not empty keeps board() from adding
// n1.
bj::value with_node(bj::object n) { return board(bj::array{std::move(n)}); }

// Returns an object rather than a value so that calls can nest: the case with the label on the
// node only first replaces data with an empty object, then adds a label beside it.
bj::object node_with(bj::object n, std::string_view key, bj::value v) {
  n[key] = std::move(v);
  return n;
}

bj::object edge(std::string id, std::string s, std::string t, std::string kind = "input") {
  return bj::object{{"id", id}, {"source", s}, {"target", t}, {"kind", kind}};
}

// Ids run from n0 to n(n-1), so many_nodes(2) supplies the n0 used by the self edge and the edge
// to nothing.
bj::array many_nodes(std::size_t n) {
  bj::array out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(node("n" + std::to_string(i)));
  return out;
}

// The id is always g, so a test that needs several groups must set its own ids. The good group
// case shows that this size and position are accepted.
bj::object group(bj::array members) {
  return bj::object{{"id", "g"},
                    {"label", "G"},
                    {"position", bj::object{{"x", 0}, {"y", 0}}},
                    {"size", bj::object{{"width", 180}, {"height", 120}}},
                    {"nodeIds", std::move(members)}};
}

TEST(BoardDocumentCheck, ReturnsTheFirstFailureInItsOrder) {
  // Breaks two rules at once: a private key nested inside the viewport and a missing schema
  // version. The private payload message is expected, so the scan has to reach nested objects and
  // run before the schema check.
  bj::object private_viewport = board();
  private_viewport["viewport"].as_object()["token"] = "x";
  private_viewport.erase("schemaVersion");
  // The data is the number 5 and the schema is version 1, both wrong for this node. Expecting the
  // schema message pins that the version is judged before the data is read.
  bj::object character_v1 = board(bj::array{node_with(node("c", "character_asset"), "data", 5)});
  character_v1["schemaVersion"] = 1;
  // Each of the 301 edges is an empty object without id, source or target. The size message must
  // still win, so the count is compared before an edge is looked into.
  bj::array edges_301;
  for (int i = 0; i < 301; ++i) edges_301.push_back(bj::object{});
  // Limits come in pairs that sit on both sides of the boundary: 150 and 151 nodes, 32000 and
  // 32001 bytes, zoom 4 and 4.01, and the largest signed 64-bit revision against that number plus
  // one. Keep both halves when a limit moves, or the test no longer shows where it lies.
  const struct {
    const char* name;
    bj::value doc;
    std::string expected;
  } cases[] = {
      {"not an object", bj::value(bj::array()), "Invalid Design Board document"},
      {"no schema",
       [] {
         // The helpers only set keys, so removing one takes a local copy edited in place.
         auto b = board();
         b.erase("schemaVersion");
         return bj::value(b);
       }(),
       "Unsupported Design Board schema"},
      {"schema 0", with(board(), "schemaVersion", 0), "Unsupported Design Board schema"},
      {"schema 5", with(board(), "schemaVersion", 5), "Unsupported Design Board schema"},
      {"schema 2.0", with(board(), "schemaVersion", 2.0), "Unsupported Design Board schema"},
      {"schema text", with(board(), "schemaVersion", "2"), "Unsupported Design Board schema"},
      {"largest signed revision", with(board(), "revision", std::int64_t{INT64_MAX}), ""},
      {"revision past the signed range",
       with(board(), "revision", std::uint64_t{9223372036854775808ull}),
       "Invalid Design Board revision"},
      {"negative revision", with(board(), "revision", -1), "Invalid Design Board revision"},
      {"fractional revision", with(board(), "revision", 1.5), "Invalid Design Board revision"},
      {"private key before schema", private_viewport, "Design Board cannot store private payloads"},
      {"prose prompt", with(board(), "prompt", "data: a picture of"), ""},
      {"data uri prompt", with(board(), "prompt", "data:image/png;base64,AAAA"),
       "Design Board cannot store raw media data"},
      {"bare data: prompt", with(board(), "prompt", "data:"),
       "Design Board cannot store raw media data"},
      {"upper case after spaces", with(board(), "note", "  DATA: x"),
       "Design Board cannot store raw media data"},
      {"prose inside an array", with(board(), "prompt", bj::array{"data: x"}),
       "Design Board cannot store raw media data"},
      {"32000 bytes", with(board(), "note", bj::value(std::string(32000, 'x'))), ""},
      {"32001 bytes", with(board(), "note", bj::value(std::string(32001, 'x'))),
       "Design Board cannot store raw media data"},
      {"project with a space", with(board(), "projectId", " p"),
       "Design Board project does not match"},
      {"zoom 0.1", with(board(), "viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 0.1}}), ""},
      {"zoom 4", with(board(), "viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 4}}), ""},
      {"zoom 4.01", with(board(), "viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 4.01}}),
       "Invalid Design Board viewport"},
      {"viewport without x", with(board(), "viewport", bj::object{{"y", 0}, {"zoom", 1}}),
       "Invalid Design Board viewport"},
      {"150 nodes", board(many_nodes(150)), ""},
      {"151 nodes", board(many_nodes(151)), "Design Board is too large"},
      {"301 edges before any edge is read", board({}, edges_301), "Design Board is too large"},
      {"ids equal once trimmed", board(bj::array{node("a"), node(" a ")}),
       "Design Board has duplicate node ids"},
      {"unknown kind", with_node(node("a", "sticker")), "Invalid Design Board node type"},
      {"reference 16x16",
       with_node(
           node_with(node("a", "reference"), "size", bj::object{{"width", 16}, {"height", 16}})),
       ""},
      {"brief 179x80",
       with_node(node_with(node("a"), "size", bj::object{{"width", 179}, {"height", 80}})),
       "Invalid Design Board node size"},
      {"size without height", with_node(node_with(node("a"), "size", bj::object{{"width", 200}})),
       "Invalid Design Board node size"},
      {"label on the node only",
       with_node(node_with(node_with(node("a"), "data", bj::object{}), "label", "L")),
       "Invalid Design Board node label"},
      {"257-byte label",
       with_node(
           node_with(node("a"), "data", bj::object{{"label", bj::value(std::string(257, 'l'))}})),
       "Invalid Design Board node label"},
      {"schema before the asset data", character_v1,
       "Character and product assets require Design Board schema v2"},
      {"capital palette name", with_node(node_with(node("a"), "color", "Sky")),
       "Invalid Design Board node color"},
      {"mixed case hex colour", with_node(node_with(node("a"), "color", "#aBcDeF")), ""},
      {"three digit colour", with_node(node_with(node("a"), "color", "#abc")),
       "Invalid Design Board node color"},
      {"no position", with_node([] {
         auto n = node("a");
         n.erase("position");
         return n;
       }()),
       "Invalid Design Board position"},
      {"private key inside a node", with_node(node_with(node("a"), "secret", "s")),
       "Design Board cannot store private payloads"},
      {"group naming no node", with(board(), "groups", bj::array{group(bj::array{"zz"})}),
       "Invalid Design Board group nodes"},
      {"empty group", with(board(), "groups", bj::array{group(bj::array{})}),
       "Invalid Design Board group nodes"},
      {"good group", with(board(), "groups", bj::array{group(bj::array{"n1"})}), ""},
      {"self edge", board(many_nodes(2), bj::array{edge("e", "n0", "n0")}),
       "Design Board cannot connect a node to itself"},
      {"edge to nothing", board(many_nodes(2), bj::array{edge("e", "n0", "zz")}),
       "Invalid Design Board edge target"},
      {"duplicate connection",
       board(bj::array{node("n0"), node("g", "generation")},
             bj::array{edge("e1", "n0", "g"), edge("e2", "n0", "g")}),
       "Design Board has duplicate connections"},
      {"cycle",
       board(bj::array{node("g", "generation"), node("r", "result")},
             bj::array{edge("e1", "g", "r", "result"), edge("e2", "r", "g")}),
       "Design Board input graph contains a cycle"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(check(c.doc), c.expected) << c.name;
}

TEST(BoardDocumentCheck, TwentyFourGroupsPassAndTwentyFiveDoNot) {
  bj::array groups;
  for (int i = 0; i < 25; ++i) {
    auto g = group(bj::array{"n1"});
    // Gives the groups ids g0 to g24 in place of the fixed one, so the count is the only thing
    // that can be refused. All of them hold n1, so the passing half also shows that groups may
    // share a node.
    g["id"] = "g" + std::to_string(i);
    groups.push_back(g);
  }
  EXPECT_EQ(check(with(board(), "groups", groups)), "Design Board has too many groups");
  // Dropping the last group leaves 24 that are otherwise unchanged, which proves the count alone
  // caused the failure above.
  groups.pop_back();
  EXPECT_EQ(check(with(board(), "groups", groups)), "");
}

TEST(BoardDocumentCheck, BoardPathsAreAbsoluteInTheWindowsSenseOrThisMachines) {
  for (const char* yes :
       {"C:\\x", "c:/x", "\\\\server\\share", "\\\\?\\C:\\x", "/x", "/home/u/a.png"}) {
    // A drive letter counts only with a slash of either kind after the colon, and its case does
    // not matter. Two leading backslashes are enough without a drive.
    EXPECT_TRUE(is_absolute_board_path(yes)) << yes;
  }
  // On Windows, C:x is relative to the current directory of that drive and \x to the current
  // drive, so neither names a fixed place. The empty string is refused too.
  for (const char* no : {"\\x", "C:x", "x\\y", "x/y", "./x", ""}) {
    EXPECT_FALSE(is_absolute_board_path(no)) << no;
  }
}

}  // namespace
}  // namespace nuvra::domain::design_boards
