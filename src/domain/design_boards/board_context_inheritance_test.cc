// Context bindings and prompt mentions through the board check, including the inheritance
// links the input-graph cycle check sees.
#include "domain/design_boards/board_context_inheritance.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"

namespace nuvra::domain::design_boards {
namespace inheritance_cases {
namespace {

namespace bj = boost::json;

// Builds small boards as JSON and runs them through validate_board_document, comparing the
// resulting text with an exact string. node() makes a node with data for its type, binding() an
// acceptable binding, and changed() swaps one member, so that a case can differ from a passing
// board in a single point. check() wraps nodes in a document, and inherit() first adds the
// inheriting node "g". Since the whole board is checked, the fixed parts must stay acceptable or
// unrelated texts would appear.
bj::object node(std::string id, std::string type, bj::object extra = {}) {
  bj::object data{{"label", "L"}};
  if (type == "generation") {
    data["request"] = bj::object{{"capabilityId", "image.generate"}, {"prompt", ""}};
  } else if (type == "brief") {
    data["context"] = bj::parse(
        R"({"schemaVersion":1,"revision":1,"projectId":"p","goal":"g","request":{"capabilityId":"image.generate","prompt":"p"}})");
  } else if (type == "result") {
    data["jobId"] = "j";
    data["artifactId"] = "a";
  }
  // Applied last, so a member in `extra` replaces a default of the same name.
  for (auto& m : extra) data[m.key()] = m.value();
  return bj::object{{"id", id},
                    {"type", type},
                    {"position", bj::object{{"x", 0}, {"y", 0}}},
                    {"data", std::move(data)}};
}

// The id is built from the source, so bindings to different sources do not clash on id. "x" and
// "y" name no node or edge on these boards, and passing cases show that materialized ids are not
// looked up.
bj::object binding(std::string source, bj::array fields = {"text"}) {
  return bj::object{
      {"schemaVersion", 1},
      {"id", "b-" + source},
      {"mode", "follow"},
      {"sourceNodeId", source},
      {"sourceLabel", "Source"},
      {"fields", std::move(fields)},
      {"accepted",
       bj::object{{"sourceRevision", 3},
                  {"sourceDigest", std::string(64, 'a')},
                  {"materialized",
                   bj::array{bj::object{
                       {"nodeId", "x"}, {"edgeId", "y"}, {"digest", std::string(64, '0')}}}}}}};
}

// The edge list is empty, so a cycle in these tests comes from the bindings. `schema` can be
// varied because both members under test are tied to version 4.
std::string check(bj::array nodes, int schema = 4) {
  const bj::value doc{{"id", "b"},
                      {"projectId", "p"},
                      {"schemaVersion", schema},
                      {"revision", 0},
                      {"viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                      {"nodes", std::move(nodes)},
                      {"edges", bj::array()}};
  auto r = validate_board_document(doc, "p");
  return r ? "ok" : r.error().text();
}

std::string inherit(bj::value bindings, bj::array others = {}, int schema = 4) {
  // "g" is placed after the other nodes; a binding whose source is "g" is thus a link to itself.
  others.push_back(node("g", "generation", {{"contextInheritance", std::move(bindings)}}));
  return check(std::move(others), schema);
}

// `b` is a copy, so the caller's object stays intact. It reaches top-level members only; the
// nested `accepted` values are edited by hand below.
bj::object changed(bj::object b, std::string_view key, bj::value v) {
  b[key] = std::move(v);
  return b;
}

TEST(BoardContextInheritance, BindingsHaveTheirFormAndSources) {
  const bj::array source_gen{node("s", "generation")};
  bj::object accepted_upper = binding("s");
  // Still 64 characters, so only the letter case can cause the failure.
  accepted_upper["accepted"].as_object()["sourceDigest"] = std::string(64, 'A');
  bj::object no_materialized = binding("s");
  no_materialized["accepted"].as_object().erase("materialized");
  bj::object fractional = binding("s");
  // Positive, so the refusal comes from being a double, not from the sign.
  fractional["accepted"].as_object()["sourceRevision"] = 1.5;
  // Many rows expect the same general text, so a row shows that a value is refused but not which
  // test refused it. The five bindings have distinct ids and absent sources, leaving their number
  // as the one thing to refuse. The null row keeps the member present, so it fails rather than
  // being skipped as absent.
  const struct {
    const char* name;
    bj::value bindings;
    bj::array others;
    std::string expected;
  } cases[] = {
      {"empty list", bj::array(), {}, "ok"},
      {"null", nullptr, {}, "Invalid Board context bindings"},
      {"from a generation", bj::array{binding("s", {"text", "brand", "scene"})}, source_gen, "ok"},
      {"source not on the board", bj::array{binding("ghost")}, {}, "ok"},
      {"five bindings",
       bj::array{binding("a"), binding("b"), binding("c"), binding("d"), binding("e")},
       {},
       "Invalid Board context inheritance"},
      {"schema 2", bj::array{changed(binding("s"), "schemaVersion", 2)}, source_gen,
       "Invalid Board context inheritance"},
      {"schema 1.0", bj::array{changed(binding("s"), "schemaVersion", 1.0)}, source_gen,
       "Invalid Board context inheritance"},
      {"capital mode", bj::array{changed(binding("s"), "mode", "Follow")}, source_gen,
       "Invalid Board context inheritance"},
      {"itself", bj::array{binding("g")}, {}, "Board context inheritance cycle"},
      {"from a result",
       bj::array{binding("r")},
       {node("r", "result")},
       "Invalid Board context inheritance"},
      {"brief text", bj::array{binding("br")}, {node("br", "brief")}, "ok"},
      {"brief brand",
       bj::array{binding("br", {"text", "brand"})},
       {node("br", "brief")},
       "Invalid Board context inheritance"},
      {"no fields", bj::array{binding("s", {})}, source_gen, "Invalid Board context inheritance"},
      {"six fields",
       bj::array{binding("s", {"text", "brand", "scene", "character", "references", "text"})},
       source_gen, "Invalid Board context inheritance"},
      {"repeated field", bj::array{binding("s", {"text", "text"})}, source_gen,
       "Invalid Board context inheritance"},
      {"capital field", bj::array{binding("s", {"Text"})}, source_gen,
       "Invalid Board context inheritance"},
      {"numeric field", bj::array{binding("s", {1})}, source_gen, "Invalid context field"},
      {"fields not a list", bj::array{changed(binding("s"), "fields", "text")}, source_gen,
       "Invalid context fields"},
      {"label of 256",
       bj::array{changed(binding("s"), "sourceLabel", bj::value(std::string(256, 'l')))},
       source_gen, "ok"},
      {"label of 257",
       bj::array{changed(binding("s"), "sourceLabel", bj::value(std::string(257, 'l')))},
       source_gen, "Invalid Board context inheritance"},
      {"empty label", bj::array{changed(binding("s"), "sourceLabel", "")}, source_gen,
       "Invalid Board context inheritance"},
      {"label of spaces", bj::array{changed(binding("s"), "sourceLabel", "   ")}, source_gen, "ok"},
      {"label not text", bj::array{changed(binding("s"), "sourceLabel", 3)}, source_gen,
       "Invalid context source label"},
      {"no accepted", bj::array{changed(binding("s"), "accepted", nullptr)}, source_gen,
       "Invalid Board context inheritance"},
      {"upper-case digest", bj::array{accepted_upper}, source_gen,
       "Invalid Board context inheritance"},
      {"fractional revision", bj::array{fractional}, source_gen,
       "Invalid Board context inheritance"},
      {"no materialized", bj::array{no_materialized}, source_gen,
       "Invalid context materialization"},
  };
  for (const auto& c : cases) EXPECT_EQ(inherit(c.bindings, c.others), c.expected) << c.name;

  // The same empty list passes in schema 4, as the first row shows, so the version alone causes
  // this failure.
  EXPECT_EQ(inherit(bj::array(), {}, 3), "Invalid Board context inheritance");
  // Here the version is right and the node type is wrong.
  EXPECT_EQ(check(bj::array{node("br", "brief", {{"contextInheritance", bj::array()}})}),
            "Invalid Board context inheritance");
}

// Each binding is acceptable alone: validate_context_inheritance refuses only self-links, so the
// cycle text comes from the graph check over the edges b to a and a to b.
TEST(BoardContextInheritance, MutualInheritanceIsACycleOfTheInputGraph) {
  bj::object a = node("a", "generation", {{"contextInheritance", bj::array{binding("b")}}});
  bj::object b = node("b", "generation", {{"contextInheritance", bj::array{binding("a")}}});
  EXPECT_EQ(check(bj::array{a, b}), "Design Board input graph contains a cycle");
  // bj::array{a, b} copied both nodes, so b can be edited and used again. Only the edge from b to
  // a remains, which is no cycle.
  b["data"].as_object().erase("contextInheritance");
  EXPECT_EQ(check(bj::array{a, b}), "ok");
}

TEST(BoardPromptMentions, AliasesAndSourcesAreUniqueAndWellFormed) {
  const auto mention = [](std::string source, std::string alias) {
    return bj::object{{"sourceId", source}, {"alias", alias}};
  };
  // The board holds "g" alone, so passing rows also show that the source "s" need not exist.
  const auto with = [](bj::value mentions, int schema = 4) {
    return check(bj::array{node("g", "generation", {{"promptMentions", std::move(mentions)}})},
                 schema);
  };
  // The length rows count the "@": with 100 letters it makes 101 characters and passes, with 101
  // letters 102 and fails. The Greek and Han alias has 9 characters in 13 bytes and passes because
  // whole characters are decoded. The source " s " clashes with "s" although the aliases differ,
  // so ids are compared after trimming.
  const struct {
    const char* name;
    bj::value mentions;
    std::string expected;
  } cases[] = {
      {"empty", bj::array(), "ok"},
      {"null", nullptr, "Invalid Board mentions"},
      {"at alone", bj::array{mention("s", "@")}, "Invalid Board context inheritance"},
      {"one letter", bj::array{mention("s", "@a")}, "ok"},
      {"101 characters", bj::array{mention("s", "@" + std::string(100, 'a'))}, "ok"},
      {"102 characters", bj::array{mention("s", "@" + std::string(101, 'a'))},
       "Invalid Board context inheritance"},
      {"no at", bj::array{mention("s", "hero")}, "Invalid Board context inheritance"},
      {"a space", bj::array{mention("s", "@he ro")}, "Invalid Board context inheritance"},
      {"second at", bj::array{mention("s", "@he@ro")}, "Invalid Board context inheritance"},
      {"greek and han", bj::array{mention("s", "@\xCE\xB1\xCE\xB2_\xE5\xB1\xB1.1-x")}, "ok"},
      {"same alias", bj::array{mention("s", "@a"), mention("t", "@a")},
       "Invalid Board context inheritance"},
      {"aliases differing in case", bj::array{mention("s", "@a"), mention("t", "@A")}, "ok"},
      {"same source", bj::array{mention("s", "@a"), mention(" s ", "@b")},
       "Invalid Board context inheritance"},
      {"alias not text", bj::array{bj::object{{"sourceId", "s"}, {"alias", 1}}},
       "Invalid Board mention alias"},
      {"not an object", bj::array{1}, "Invalid Board mention"},
      {"owns false",
       bj::array{bj::object{{"sourceId", "s"}, {"alias", "@a"}, {"ownsConnection", false}}},
       "Invalid Board context inheritance"},
      {"owns true",
       bj::array{bj::object{{"sourceId", "s"}, {"alias", "@a"}, {"ownsConnection", true}}}, "ok"},
      {"extra member", bj::array{bj::object{{"sourceId", "s"}, {"alias", "@a"}, {"x", 1}}},
       "Invalid Board context inheritance"},
      {"bad source id", bj::array{mention("s/1", "@a")}, "Invalid Design Board id"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.mentions), c.expected) << c.name;
  // An empty list passes in schema 4, so schema 3 is the cause.
  EXPECT_EQ(with(bj::array(), 3), "Invalid Board context inheritance");
}

}  // namespace
}  // namespace inheritance_cases
}  // namespace nuvra::domain::design_boards
