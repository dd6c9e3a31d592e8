// Board connections: which kinds may feed a generation node, the per-connection attributes,
// character usage, input limits and cycles, each answered with its first failure.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"

namespace nuvra::domain::design_boards {
namespace connection_cases {
namespace {

namespace bj = boost::json;

// Node specs as "id:type[:detail]" with the details the connection rules read.
bj::object make_node(std::string_view spec) {
  // Splits at the first two colons: "v:reference:video" gives id v, type reference and detail
  // video, while "g:generation" leaves the detail empty. A spec needs at least one colon; without
  // it the whole text would become both id and type.
  const auto first = spec.find(':');
  const std::string id(spec.substr(0, first));
  std::string rest(spec.substr(first + 1));
  std::string detail;
  if (const auto second = rest.find(':'); second != std::string::npos) {
    detail = rest.substr(second + 1);
    rest = rest.substr(0, second);
  }
  const std::string type = rest;
  bj::object data{{"label", "L"}};
  if (type == "generation") {
    // The detail is used as the capability id as it stands, except for the two words below,
    // "motion" and "shot", which replace the whole request with a video one.
    bj::object request{{"capabilityId", detail.empty() ? "image.generate" : detail},
                       {"prompt", ""}};
    if (detail == "motion") {
      request = bj::object{
          {"capabilityId", "video.generate"}, {"prompt", ""}, {"mode", "motion-reference"}};
    }
    if (detail == "shot") {
      // The scene holds a single actor, "hero", the id that the previs binding tests refer to.
      request = bj::parse(R"({"capabilityId":"video.generate","prompt":"",
        "shotPrevis":{"version":3,"revision":1,"aspectRatio":"16:9",
        "actors":[{"id":"hero","name":"Hero","visible":true,"locked":false,
          "transform":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]},
          "modelId":"builtin:proxy-person","profileVersion":1,"modelDigest":"proxy-person-v1",
          "poseId":"standing","boneOverrides":{}}],
        "props":[],"groups":[],
        "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
        "activeCameraId":"cam",
        "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}}})")
                    .as_object();
    }
    data["request"] = std::move(request);
  } else if (type == "reference") {
    data["path"] = "C:/refs/r";
    // Without a detail the key is left out altogether, which gives the reference without a kind
    // that the purpose rule refuses.
    if (!detail.empty()) data["kind"] = detail;
  } else if (type == "result") {
    data["jobId"] = "j";
    data["artifactId"] = "a";
    data["mediaKind"] = detail.empty() ? "image" : detail;
    // A text result comes in two forms: "text" has a transcript, "bare-text" has the same media
    // kind but neither transcript nor preview path. Other details, or none, describe a media
    // result with a preview path.
    if (detail == "text") {
      data["transcript"] = "Words";
    } else if (detail != "bare-text") {
      data["previewPath"] = "C:/out/r";
    } else {
      data["mediaKind"] = "text";
    }
  } else if (type == "brief") {
    data["context"] = bj::parse(R"({"schemaVersion":1,"revision":1,"projectId":"p","goal":"g",
      "request":{"capabilityId":"image.generate","prompt":"p"}})");
  } else if (type == "product_asset") {
    data["materialSelection"] =
        bj::object{{"setId", "s"}, {"revision", 1}, {"referenceIds", bj::array{"r"}}};
  } else if (type == "brand_kit" || type == "character_asset") {
    // Set "s" at revision 2 is what usage() names as well. Change one without the other and the
    // edges meant to be valid no longer match their source.
    data["materialSelection"] =
        bj::object{{"setId", "s"}, {"revision", 2}, {"referenceIds", bj::array()}};
  }
  // A type without a branch above, such as scene_asset, carries only its label. That is why the
  // allowed scene connection still fails on its selection.
  return bj::object{{"id", id},
                    {"type", type},
                    {"position", bj::object{{"x", 0}, {"y", 0}}},
                    {"data", std::move(data)}};
}

// Builds a usage that fits the character nodes of make_node. The evidence entries get the ids
// ref0, ref1 and so on, so a larger count tests the limit without also running into the duplicate
// rule.
bj::value usage(int evidence = 1, std::string role = "reference_image") {
  bj::array entries;
  for (int i = 0; i < evidence; ++i) {
    entries.push_back(bj::object{
        {"referenceId", "ref" + std::to_string(i)}, {"purpose", "subject"}, {"inputRole", role}});
  }
  return bj::object{{"schemaVersion", 1},
                    {"usage", "character_subject"},
                    {"setId", "s"},
                    {"revision", 2},
                    {"evidence", std::move(entries)}};
}

// The default kind lets a plain pair such as {"a", "g"} stand for an input edge; extra holds the
// attributes to put on the edge.
struct Edge {
  std::string source, target, kind = "input";
  bj::object extra = {};
};

// Builds a whole board around the given nodes and edges and returns "ok" or the first error of
// validate_board_document. The board, the brief contexts and the call all use project "p", so the
// project does not get in the way of the connection rules.
std::string check(std::initializer_list<std::string_view> nodes, std::vector<Edge> edges) {
  bj::array node_array, edge_array;
  for (auto spec : nodes) node_array.push_back(make_node(spec));
  int n = 0;
  for (auto& e : edges) {
    // Numbering the edges e0, e1 and so on keeps their ids distinct even when a test repeats a
    // connection on purpose.
    bj::object edge{{"id", "e" + std::to_string(n++)},
                    {"source", e.source},
                    {"target", e.target},
                    {"kind", e.kind}};
    // Copied after the fixed fields, so an extra named like one of them would replace it.
    for (auto& m : e.extra) edge[m.key()] = m.value();
    edge_array.push_back(std::move(edge));
  }
  const bj::value doc{{"id", "b"},
                      {"projectId", "p"},
                      {"schemaVersion", 4},
                      {"revision", 0},
                      {"viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                      {"nodes", std::move(node_array)},
                      {"edges", std::move(edge_array)}};
  auto r = validate_board_document(doc, "p");
  return r ? "ok" : r.error().text();
}

TEST(BoardConnections, KindsAndRolesDecideWhatMayFeedAGeneration) {
  const bj::object video_role{{"inputRole", "reference_video"}};
  // No node is called zz, yet the answer is about the self-connection: that check comes before the
  // lookup of the edge's ends.
  EXPECT_EQ(check({"a:brief"}, {{"zz", "zz"}}), "Design Board cannot connect a node to itself");
  EXPECT_EQ(check({"v:reference:video", "g:generation"}, {{"v", "g"}}),
            "Invalid Board video reference role");
  // The role is now right, but an image generation still takes no video; the next case changes
  // only the target's mode and passes.
  EXPECT_EQ(check({"v:reference:video", "g:generation"}, {{"v", "g", "input", video_role}}),
            "Invalid Design Board connection");
  EXPECT_EQ(check({"v:reference:video", "g:generation:motion"}, {{"v", "g", "input", video_role}}),
            "ok");
  // The video role is tied to the source as well: an image reference may not claim it.
  EXPECT_EQ(check({"i:reference:image", "g:generation"}, {{"i", "g", "input", video_role}}),
            "Invalid Board video reference role");
  // The kind decides which way an edge may go: a result edge cannot start at a brief, and in the
  // next case an input edge cannot end at a result.
  EXPECT_EQ(check({"a:brief", "r:result"}, {{"a", "r", "result"}}),
            "Invalid Design Board connection");
  EXPECT_EQ(check({"a:brief", "r:result"}, {{"a", "r"}}), "Invalid Design Board connection");
  EXPECT_EQ(check({"a:brief", "g:generation"}, {{"a", "g", "feeds"}}),
            "Invalid Design Board connection");
  EXPECT_EQ(check({"s:scene_asset", "g:generation"}, {{"s", "g"}}),
            "Invalid Design Board connection");
  // Allowed here; the scene binding rules then judge the node and the edge.
  EXPECT_EQ(check({"s:scene_asset", "g:generation:video.generate"}, {{"s", "g"}}),
            "Invalid fixed Scene selection");
  EXPECT_EQ(check({"i:reference:image", "g:generation:audio.synthesize"}, {{"i", "g"}}),
            "Invalid Design Board connection");
  EXPECT_EQ(check({"s:reference:audio", "g:generation:audio.transcribe"}, {{"s", "g"}}), "ok");
  EXPECT_EQ(check({"d:reference:pdf", "g:generation"}, {{"d", "g"}}), "ok");
  EXPECT_EQ(check({"t:result:text", "g:generation:video.generate"}, {{"t", "g"}}), "ok");
  // Differs from the accepted case before it only in the missing transcript, so a text result can
  // feed a generation only when it has its words.
  EXPECT_EQ(check({"t:result:bare-text", "g:generation:video.generate"}, {{"t", "g"}}),
            "Invalid Design Board connection");
  EXPECT_EQ(check({"p:product_asset", "g:generation:audio.synthesize"}, {{"p", "g"}}),
            "Invalid Design Board connection");
  // The two edges have different ids, so the duplicate is recognised by what they connect and not
  // by id.
  EXPECT_EQ(check({"a:brief", "g:generation"}, {{"a", "g"}, {"a", "g"}}),
            "Design Board has duplicate connections");
}

TEST(BoardConnections, AttributesBelongToTheirConnections) {
  // Each row joins node i to node g with one input edge and varies the attributes on it. The order
  // rows mark the bound: 159 is the last value accepted and 160 the first refused. The purpose
  // rows show that the attribute needs both a source known to be an image and a suitable target.
  const struct {
    const char* name;
    std::initializer_list<std::string_view> nodes;
    bj::object extra;
    std::string expected;
  } cases[] = {
      {"order 159", {"i:reference:image", "g:generation"}, {{"referenceOrder", 159}}, "ok"},
      {"order 160",
       {"i:reference:image", "g:generation"},
       {{"referenceOrder", 160}},
       "Invalid Board reference order"},
      {"order from a product",
       {"i:product_asset", "g:generation"},
       {{"referenceOrder", 1}},
       "Invalid Board reference order"},
      {"purpose on an image",
       {"i:reference:image", "g:generation"},
       {{"referencePurpose", "style"}},
       "ok"},
      {"purpose from a kindless reference",
       {"i:reference", "g:generation"},
       {{"referencePurpose", "style"}},
       "Invalid Board image reference purpose"},
      {"purpose into a video",
       {"i:reference:image", "g:generation:video.generate"},
       {{"referencePurpose", "subject"}},
       "Invalid Board image reference purpose"},
      {"unknown role",
       {"i:reference:image", "g:generation"},
       {{"inputRole", "middle_frame"}},
       "Invalid Board video input role"},
      {"usage from a brief",
       {"i:brief", "g:generation"},
       {{"characterUsage", usage()}},
       "Only character input edges may store character usage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.nodes, {{"i", "g", "input", c.extra}}), c.expected) << c.name;
  }
  // The usage here is a bare number, yet the message is the same as for a well-formed one: the
  // source's type is judged before the content of the usage.
  EXPECT_EQ(check({"a:brief", "g:generation"}, {{"a", "g", "input", {{"characterUsage", 1}}}}),
            "Only character input edges may store character usage");
}

TEST(BoardConnections, CharacterEdgesCarryAMatchingUsage) {
  const auto with_usage = [](bj::value u) { return bj::object{{"characterUsage", std::move(u)}}; };
  // The character node is pinned to set "s", so a usage that is well formed but names "t" does not
  // match it.
  bj::value other_set = usage();
  other_set.as_object()["setId"] = "t";
  // The key alone is enough to be refused; its list is empty.
  bj::value extra_characters = usage();
  extra_characters.as_object()["additionalCharacters"] = bj::array();
  // Starts from ref0 and ref1 and renames the second, so the two entries clash only in their
  // reference id.
  bj::value repeated = usage(2);
  repeated.as_object()["evidence"].as_array()[1].as_object()["referenceId"] = "ref0";
  // The target varies because the rules depend on it: the role first_frame is refused for an image
  // generation and accepted for a video one. The evidence rows mark the limit, with 12 accepted
  // and 13 refused. A speech target gets the same message as a missing usage, even though its
  // usage is valid.
  const struct {
    const char* name;
    const char* target;
    bj::object extra;
    std::string expected;
  } cases[] = {
      {"no usage", "g:generation", {}, "Character input edge requires a valid character usage"},
      {"valid usage", "g:generation", with_usage(usage()), "ok"},
      {"into speech", "g:generation:audio.synthesize", with_usage(usage()),
       "Character input edge requires a valid character usage"},
      {"other set", "g:generation", with_usage(other_set),
       "Board character usage does not match its pinned source"},
      {"more characters", "g:generation", with_usage(extra_characters),
       "Invalid Board character usage contract"},
      {"13 evidence entries", "g:generation", with_usage(usage(13)),
       "Invalid Board character evidence count"},
      {"12 evidence entries", "g:generation", with_usage(usage(12)), "ok"},
      {"first frame into an image", "g:generation", with_usage(usage(1, "first_frame")),
       "Invalid Board character input role"},
      {"first frame into a video", "g:generation:video.generate",
       with_usage(usage(1, "first_frame")), "ok"},
      {"repeated evidence", "g:generation", with_usage(repeated),
       "Duplicate Board character evidence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check({"c:character_asset", c.target}, {{"c", "g", "input", c.extra}}), c.expected)
        << c.name;
  }
}

TEST(BoardConnections, PrevisActorsAreBoundOnce) {
  // Names the actor that the "shot" request contains, so this edge is valid by itself and the
  // cases below each break one condition.
  bj::object bound{{"characterUsage", usage()}, {"previsActorId", "hero"}};
  EXPECT_EQ(check({"c:character_asset", "g:generation:shot"}, {{"c", "g", "input", bound}}), "ok");
  // Each edge would pass alone; only the second use of "hero" within the same generation is wrong.
  EXPECT_EQ(check({"c:character_asset", "d:character_asset", "g:generation:shot"},
                  {{"c", "g", "input", bound}, {"d", "g", "input", bound}}),
            "Two characters are bound to one previs actor");
  bj::object stranger = bound;
  stranger["previsActorId"] = "villain";
  EXPECT_EQ(check({"c:character_asset", "g:generation:shot"}, {{"c", "g", "input", stranger}}),
            "Invalid Board previs actor binding");
  // This generation has no previs scene, so there is no actor for the binding to name.
  EXPECT_EQ(check({"c:character_asset", "g:generation"}, {{"c", "g", "input", bound}}),
            "Invalid Board previs actor binding");
}

TEST(BoardConnections, InputLimitsAndCyclesAreCheckedAfterEveryEdge) {
  // Two products already exceed the limit, though two inputs of another kind would not, as the
  // eight inputs accepted below show.
  EXPECT_EQ(check({"p:product_asset", "q:product_asset", "g:generation"}, {{"p", "g"}, {"q", "g"}}),
            "Design Board has too many generation inputs");
  // Four image inputs and four characters. The characters need a usage on their edges, or the
  // missing usage would be reported before the limit is reached.
  std::vector<Edge> eight;
  for (const char* s : {"r1", "r2", "r3", "r4"}) eight.push_back({s, "g"});
  for (const char* s : {"c1", "c2", "c3", "c4"}) {
    eight.push_back({s, "g", "input", {{"characterUsage", usage()}}});
  }
  // A named list keeps its backing array alive as long as the variable, so it can be passed to
  // check later on.
  const std::initializer_list<std::string_view> eight_nodes = {
      "r1:reference:image", "r2:reference:image", "r3:result",
      "r4:result",          "c1:character_asset", "c2:character_asset",
      "c3:character_asset", "c4:character_asset", "g:generation"};
  auto fixed = eight;
  fixed[2].source = "r3";
  fixed[3].source = "r4";
  // Eight inputs pass here while five references fail below, so characters do not use up the
  // places of the other images.
  EXPECT_EQ(check(eight_nodes, fixed), "ok");
  // One reference more than the four accepted above, with no characters, so only the count can be
  // at fault.
  std::vector<Edge> five;
  for (const char* s : {"r1", "r2", "r3", "r4", "r5"}) five.push_back({s, "g"});
  EXPECT_EQ(check({"r1:reference:image", "r2:reference:image", "r3:reference:image",
                   "r4:reference:image", "r5:reference:image", "g:generation"},
                  five),
            "Design Board has too many generation inputs");
  // The limit is counted after the last edge, so a later bad edge wins.
  five.push_back({"zz", "g"});
  EXPECT_EQ(check({"r1:reference:image", "r2:reference:image", "r3:reference:image",
                   "r4:reference:image", "r5:reference:image", "g:generation"},
                  five),
            "Invalid Design Board edge source");
  // Both edges are allowed on their own: g produces r, and r feeds g. The loop appears only when
  // the result edge is followed together with the input edge.
  EXPECT_EQ(check({"g:generation", "r:result"}, {{"g", "r", "result"}, {"r", "g"}}),
            "Design Board input graph contains a cycle");
}

}  // namespace
}  // namespace connection_cases
}  // namespace nuvra::domain::design_boards
