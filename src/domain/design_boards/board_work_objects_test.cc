// Work objects through the board check: their members, texts, dates, memberships, walls,
// sketches and the work origin of media nodes.
#include "domain/design_boards/board_work_objects.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"

namespace nuvra::domain::design_boards {
namespace work_object_cases {
namespace {

namespace bj = boost::json;

// Builds a work node at the origin from raw JSON text for its data. bj::parse throws on malformed
// JSON, so a typo in a case ends the test with an exception and not with one of the compared
// messages.
bj::object work(std::string id, std::string data_json) {
  return bj::object{{"id", id},
                    {"type", "work"},
                    {"position", bj::object{{"x", 0}, {"y", 0}}},
                    {"data", bj::parse(data_json)}};
}

// The smallest ticket that passes. The empty members have to stay: the cases below show that
// dropping tags or description is refused, while empty values are accepted.
const char* kTicket =
    R"({"kind":"ticket","label":"T","assignee":"","description":"","tags":[],"dueDate":""})";

// Builds a media node with fixed job and artifact ids. The members of `extra` go into data, not
// onto the node itself, which is how the origin cases below attach workOrigin.
bj::object result(std::string id, bj::object extra = {}) {
  bj::object data{{"label", "R"}, {"jobId", "j"}, {"artifactId", "a"}};
  // operator[] inserts or overwrites, so an extra member with the same key as a default replaces
  // it.
  for (auto& m : extra) data[m.key()] = m.value();
  return bj::object{{"id", id},
                    {"type", "result"},
                    {"position", bj::object{{"x", 0}, {"y", 0}}},
                    {"data", std::move(data)}};
}

// Puts the nodes into a complete board document and turns the verdict into a string, so a passing
// and a failing case compare the same way. Cases that expect "ok" also show that this fixed
// envelope passes, so an error text in another case comes from its nodes.
std::string check(bj::array nodes) {
  const bj::value doc{{"id", "b"},
                      {"projectId", "p"},
                      {"schemaVersion", 4},
                      {"revision", 0},
                      {"viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                      {"nodes", std::move(nodes)},
                      {"edges", bj::array()}};
  // The second argument has to stay equal to the projectId written into the document above.
  auto r = validate_board_document(doc, "p");
  return r ? "ok" : r.error().text();
}

// Checks a board whose sole node is "w". It suits rules that one object can break alone; a
// reference to any other node could not resolve here, so the timelines passed in keep ticketIds
// empty.
std::string one(std::string data_json) { return check(bj::array{work("w", data_json)}); }

// Appends the unit's bytes n times; zero or a negative n gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Each row is one data object and the exact text expected for it. Since the check stops at its
// first failure, a new row should hold a single fault; with two, the expected text would depend on
// the order of the checks.
TEST(BoardWorkObjects, MembersTextsAndDatesFollowTheirKind) {
  // One character of four UTF-8 bytes, which separates the possible ways of counting. Against the
  // limit of 256, 128 of them make 256 units and pass, though they are 512 bytes; 129 make 258
  // units and fail, though they are only 129 code points.
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const struct {
    const char* name;
    std::string data;
    std::string expected;
  } cases[] = {
      {"heading", R"({"kind":"heading","label":"H"})", "ok"},
      {"capital kind", R"({"kind":"Table","label":"H"})", "Unknown work object kind"},
      {"kind not a string", R"({"kind":3,"label":"H"})", "Unknown work object kind"},
      {"foreign member", R"({"kind":"heading","label":"H","text":""})",
       "Unknown work object field"},
      {"ticket with empty members", kTicket, "ok"},
      {"ticket without tags",
       R"({"kind":"ticket","label":"T","assignee":"","description":"","dueDate":""})",
       "Invalid work object list"},
      {"ticket without description",
       R"({"kind":"ticket","label":"T","assignee":"","tags":[],"dueDate":""})",
       "Invalid work object text"},
      {"tags equal once trimmed",
       R"({"kind":"ticket","label":"T","assignee":"","description":"","tags":["a"," a "],"dueDate":""})",
       "Duplicate work tag"},
      {"tags differing in case",
       R"({"kind":"ticket","label":"T","assignee":"","description":"","tags":["a","A"],"dueDate":""})",
       "ok"},
      {"leap day",
       R"({"kind":"ticket","label":"T","assignee":"","description":"","tags":[],"dueDate":"2024-02-29"})",
       "ok"},
      {"not a leap day",
       R"({"kind":"ticket","label":"T","assignee":"","description":"","tags":[],"dueDate":"2023-02-29"})",
       "Invalid work date"},
      {"short date",
       R"({"kind":"ticket","label":"T","assignee":"","description":"","tags":[],"dueDate":"2024-2-9"})",
       "Invalid work date"},
      {"two-digit year",
       R"({"kind":"ticket","label":"T","assignee":"","description":"","tags":[],"dueDate":"24-02-09"})",
       "Invalid work date"},
      {"256 letters", R"({"kind":"heading","label":")" + std::string(256, 'a') + R"("})", "ok"},
      {"257 letters", R"({"kind":"heading","label":")" + std::string(257, 'a') + R"("})",
       "Invalid work object text"},
      {"128 emoji", R"({"kind":"heading","label":")" + repeat(emoji, 128) + R"("})", "ok"},
      {"129 emoji", R"({"kind":"heading","label":")" + repeat(emoji, 129) + R"("})",
       "Invalid work object text"},
      {"inline image", R"({"kind":"note","label":"N","text":"data:image/png;base64,iVBOR"})",
       "Invalid work object text"},
      {"upper-case inline image after spaces",
       R"({"kind":"note","label":"N","text":"  DATA:image/png;base64,iVBOR"})",
       "Invalid work object text"},
      {"prose after data", R"({"kind":"note","label":"N","text":"data: first, then more"})", "ok"},
      {"data in the middle", R"({"kind":"note","label":"N","text":"see data:x,y"})", "ok"},
      {"blank label", R"({"kind":"note","label":"  ","text":""})", "Invalid work object text"},
      {"phase ends first",
       R"({"kind":"timeline","label":"T","phases":[{"id":"p","label":"P","start":"2024-05-02","end":"2024-05-01","ticketIds":[]}]})",
       "Timeline phase ends before it starts"},
      {"phase of one day",
       R"({"kind":"timeline","label":"T","phases":[{"id":"p","label":"P","start":"2024-05-02","end":"2024-05-02","ticketIds":[]}]})",
       "ok"},
      {"phase open at one end",
       R"({"kind":"timeline","label":"T","phases":[{"id":"p","label":"P","start":"","end":"2024-05-02","ticketIds":[]}]})",
       "ok"},
      {"table cell of an unknown column",
       R"({"kind":"table","label":"T","columns":[{"id":"c","label":"C","type":"text"}],"rows":[{"id":"r","cells":{"x":""}}]})",
       "Invalid cell for this table column"},
      {"checkbox cell as text",
       R"({"kind":"table","label":"T","columns":[{"id":"c","label":"C","type":"checkbox"}],"rows":[{"id":"r","cells":{"c":"true"}}]})",
       "Invalid cell for this table column"},
      {"empty date cell",
       R"({"kind":"table","label":"T","columns":[{"id":"c","label":"C","type":"date"}],"rows":[{"id":"r","cells":{"c":""}}]})",
       "Invalid work date"},
      {"column without type",
       R"({"kind":"table","label":"T","columns":[{"id":"c","label":"C"}],"rows":[]})",
       "Missing table column type"},
      {"repeated column",
       R"({"kind":"table","label":"T","columns":[{"id":"c","label":"C","type":"text"},{"id":"c","label":"D","type":"date"}],"rows":[]})",
       "Invalid table column"},
      {"repeated row",
       R"({"kind":"table","label":"T","columns":[],"rows":[{"id":"r","cells":{}},{"id":"r","cells":{}}]})",
       "Duplicate table row"},
      {"stroke of one point",
       R"({"kind":"sketch","label":"S","elements":[{"kind":"stroke","id":"s","color":"#aAbB09","width":2,"points":[[0,0]]}]})",
       "A sketch stroke needs at least two points"},
      {"stroke to the corner",
       R"({"kind":"sketch","label":"S","elements":[{"kind":"stroke","id":"s","color":"#aAbB09","width":2,"points":[[0,0],[640,400]]}]})",
       "ok"},
      {"stroke past the edge",
       R"({"kind":"sketch","label":"S","elements":[{"kind":"stroke","id":"s","color":"#aAbB09","width":2,"points":[[0,0],[640.5,0]]}]})",
       "Sketch number outside its bounds"},
      {"point of three numbers",
       R"({"kind":"sketch","label":"S","elements":[{"kind":"stroke","id":"s","color":"#aAbB09","width":2,"points":[[0,0],[1,2,3]]}]})",
       "A sketch point needs two coordinates"},
      {"three-digit colour",
       R"({"kind":"sketch","label":"S","elements":[{"kind":"text","id":"t","color":"#abc","x":0,"y":0,"fontSize":8,"text":"T"}]})",
       "Invalid sketch color"},
      {"colour without hash",
       R"({"kind":"sketch","label":"S","elements":[{"kind":"text","id":"t","color":"aabbcc","x":0,"y":0,"fontSize":8,"text":"T"}]})",
       "Invalid sketch color"},
      {"font too small",
       R"({"kind":"sketch","label":"S","elements":[{"kind":"text","id":"t","color":"#aabbcc","x":0,"y":0,"fontSize":7.5,"text":"T"}]})",
       "Sketch number outside its bounds"},
      {"unknown element",
       R"({"kind":"sketch","label":"S","elements":[{"kind":"arrow","id":"t","color":"#aabbcc"}]})",
       "Unknown sketch element kind"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(one(c.data), c.expected) << c.name;
}

TEST(BoardWorkObjects, IdentifiersAndNodeMembersOfWorkNodes) {
  bj::object labelled = work("w", R"({"kind":"heading","label":"H"})");
  // The label goes beside data on the node itself. The same member is fine inside data, so this
  // shows that the node's own members are restricted too.
  labelled["label"] = "H";
  EXPECT_EQ(check(bj::array{labelled}), "Unknown work object field");
  // The data is the heading that passes under the id "w", so the id alone causes the refusal.
  EXPECT_EQ(check(bj::array{work("brief", R"({"kind":"heading","label":"H"})")}),
            "Reserved work object identifier");
  // A leading space makes the id invalid; it is not trimmed and then accepted.
  EXPECT_EQ(check(bj::array{work(" w", R"({"kind":"heading","label":"H"})")}),
            "Invalid work object identifier");
}

// Covers rules that need several nodes: which kinds may be referenced, how often, and whether
// walls may contain each other.
TEST(BoardWorkObjects, TicketsSelectsAndWallsKeepTheirMemberships) {
  // `tickets` is JSON array text spliced in as it stands, so callers pass the brackets and quotes
  // themselves.
  const auto kanban = [](std::string id, std::string tickets) {
    return work(id,
                R"({"kind":"kanban","label":"K","columns":[{"id":"c","label":"C","ticketIds":)" +
                    tickets + "}]}");
  };
  // The id is fixed, so a board can take one of these without repeating an id. Empty dates keep
  // the date order rule out of the way.
  const auto timeline = [](std::string tickets) {
    return work(
        "tl",
        R"({"kind":"timeline","label":"T","phases":[{"id":"p","label":"P","start":"","end":"","ticketIds":)" +
            tickets + "}]}");
  };
  // A ticket may sit in one kanban at most, even when the two kanbans are separate nodes.
  EXPECT_EQ(
      check(bj::array{work("t", kTicket), kanban("k1", R"(["t"])"), kanban("k2", R"(["t"])")}),
      "Invalid kanban ticket membership");
  // Kanban and timeline memberships are counted apart, so the same ticket may appear in one of
  // each.
  EXPECT_EQ(check(bj::array{work("t", kTicket), kanban("k1", R"(["t"])"), timeline(R"(["t"])")}),
            "ok");
  // Within a single phase, a repeated ticket is refused and not merged.
  EXPECT_EQ(check(bj::array{work("t", kTicket), timeline(R"(["t","t"])")}),
            "Invalid timeline ticket membership");
  // The id resolves, but to a note, so the answer is the membership error. The next case names no
  // node at all and gets the missing reference error instead.
  EXPECT_EQ(check(bj::array{work("n", R"({"kind":"note","label":"N","text":""})"),
                            kanban("k1", R"(["n"])")}),
            "Invalid kanban ticket membership");
  EXPECT_EQ(check(bj::array{kanban("k1", R"(["ghost"])")}), "Missing work object reference");

  const auto selects = [](std::string items) {
    return work("s", R"({"kind":"selects","label":"S","items":)" + items + "}");
  };
  // An empty verdict is accepted, as is an empty note.
  EXPECT_EQ(check(bj::array{result("r"), selects(R"([{"resultId":"r","verdict":"","note":""}])")}),
            "ok");
  // Verdicts are case-sensitive.
  EXPECT_EQ(
      check(bj::array{result("r"), selects(R"([{"resultId":"r","verdict":"Pick","note":""}])")}),
      "Invalid selects verdict");
  // Here the note is absent, not empty, and that is refused as invalid text.
  EXPECT_EQ(check(bj::array{result("r"), selects(R"([{"resultId":"r","verdict":"pick"}])")}),
            "Invalid work object text");
  // The two items agree on the verdict, yet listing one result twice is still an error.
  EXPECT_EQ(
      check(bj::array{
          result("r"),
          selects(
              R"([{"resultId":"r","verdict":"no","note":""},{"resultId":"r","verdict":"no","note":""}])")}),
      "Invalid selects result");

  const auto wall = [](std::string id, std::string members) {
    return work(id, R"({"kind":"wall","label":"W","memberIds":)" + members + "}");
  };
  // The shortest cycle is a wall that lists itself; the next case closes one over two walls, a to
  // b to a.
  EXPECT_EQ(check(bj::array{wall("a", R"(["a"])")}), "Wall membership contains a cycle");
  EXPECT_EQ(check(bj::array{wall("a", R"(["b"])"), wall("b", R"(["a"])")}),
            "Wall membership contains a cycle");
  // Nesting itself is allowed: a holds b, b holds n, and the path ends at a note.
  EXPECT_EQ(check(bj::array{wall("a", R"(["b"])"), wall("b", R"(["n"])"),
                            work("n", R"({"kind":"note","label":"N","text":""})")}),
            "ok");
  // Wall b exists and is empty, so neither a missing reference nor a cycle can be the cause, just
  // the repeat.
  EXPECT_EQ(check(bj::array{wall("a", R"(["b","b"])"), wall("b", "[]")}), "Duplicate wall member");
}

TEST(BoardWorkObjects, WorkOriginsPointAtWorkOnTheBoard) {
  // A row needs no columns to exist, so this is the least table that can be the source of a row.
  const bj::object table =
      work("tab", R"({"kind":"table","label":"T","columns":[],"rows":[{"id":"row1","cells":{}}]})");
  const bj::object ticket = work("tk", kTicket);
  // Wraps the origin as the `extra` argument of result(), which places it at data.workOrigin.
  const auto origin = [](bj::object o) { return bj::object{{"workOrigin", std::move(o)}}; };
  // Eight lower-case hex characters pass as a digest and seven fail. The 33-letter case uses a
  // valid character, so its length is what fails. In the last row the origin is an empty object
  // that is still attached, which differs from a node without one.
  const struct {
    const char* name;
    bj::object origin;
    std::string expected;
  } cases[] = {
      {"table row", {{"nodeId", "tab"}, {"rowId", "row1"}, {"sourceDigest", "0123abcd"}}, "ok"},
      {"row of a ticket",
       {{"nodeId", "tk"}, {"rowId", "row1"}},
       "Work origin row must exist in its source table"},
      {"missing row",
       {{"nodeId", "tab"}, {"rowId", "row2"}},
       "Work origin row must exist in its source table"},
      {"digest of 7",
       {{"nodeId", "tab"}, {"sourceDigest", "0123abc"}},
       "Invalid work origin digest"},
      {"digest of 33",
       {{"nodeId", "tab"}, {"sourceDigest", std::string(33, 'a')}},
       "Invalid work origin digest"},
      {"upper-case digest",
       {{"nodeId", "tab"}, {"sourceDigest", "0123ABCD"}},
       "Invalid work origin digest"},
      {"origin on a result",
       {{"nodeId", "r0"}},
       "Work origin must reference a work object on this board"},
      {"no node", {}, "Invalid Design Board id"},
  };
  // Table, ticket and r0 are on the board in every round, so the targets exist and just r changes.
  // An origin naming r0 therefore fails because r0 is a result, not because it is missing.
  for (const auto& c : cases) {
    EXPECT_EQ(check(bj::array{table, ticket, result("r0"), result("r", origin(c.origin))}),
              c.expected)
        << c.name;
  }
  // Starts from a result whose origin names the real table, then changes the type and adds a
  // context, so that the expected message is about the kind of node carrying the origin and not
  // about its target.
  bj::object brief_with_origin = result("x", origin({{"nodeId", "tab"}}));
  brief_with_origin["type"] = "brief";
  brief_with_origin["data"].as_object()["context"] = bj::parse(
      R"({"schemaVersion":1,"revision":1,"projectId":"p","goal":"g","request":{"capabilityId":"image.generate","prompt":"p"}})");
  EXPECT_EQ(check(bj::array{table, brief_with_origin}),
            "Work origin requires a media step or result");
}

}  // namespace
}  // namespace work_object_cases
}  // namespace nuvra::domain::design_boards
