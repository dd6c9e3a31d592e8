// Node data by kind through the whole board check, and the request, document list, storyboard
// and deliverable rules on their own.
#include "domain/design_boards/board_node_data.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"

namespace nuvra::domain::design_boards {
namespace node_data_cases {
namespace {

namespace bj = boost::json;

// Boost.JSON throws on malformed text, so a broken literal in a case ends the test with an
// exception and can't pass for an answer of the check.
bj::value parse(std::string_view text) { return bj::parse(text); }

// Wraps the data of one node in an otherwise valid board, so that the answer of
// validate_board_document depends on `type` and `data_json` alone. The text must be a JSON object,
// because as_object throws on other kinds.
bj::value board_of(std::string_view type, std::string_view data_json) {
  bj::object data = bj::parse(data_json).as_object();
  // The label is set here so the cases needn't repeat it; a label in the case's own text would be
  // overwritten. The accepted script case therefore also shows that a script node may carry a
  // label beside its rows.
  data["label"] = "Node";
  // The project id "p" is the one the test passes to the check and the one brief contexts must
  // repeat. The node id "n" is also the targetNodeId inside kCapture, so a change to either id has
  // to be made in both places.
  return bj::object{{"id", "b"},
                    {"projectId", "p"},
                    {"schemaVersion", 4},
                    {"revision", 0},
                    {"viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                    {"nodes", bj::array{bj::object{{"id", "n"},
                                                   {"type", type},
                                                   {"position", bj::object{{"x", 0}, {"y", 0}}},
                                                   {"data", std::move(data)}}}},
                    {"edges", bj::array()}};
}

// Folds success and failure into one string, so a table needs a single expected column. Failures
// are compared by their full text, which means rewording an error breaks the cases that name it.
std::string message(const Status& s) { return s ? "ok" : s.error().text(); }

// A complete request with a non-empty prompt, for places where an empty one is refused. A
// generation node's own request may have the prompt "", but the same prompt in a brief answers
// "Invalid Design Board generation prompt".
const std::string kImage = R"({"capabilityId":"image.generate","prompt":"p"})";
// A member without enclosing braces, so it can be spliced into an object: callers add the braces,
// and a comma when other members come before it. KIND is a placeholder that capture() fills in;
// the line breaks fall between JSON tokens, where whitespace is allowed.
const std::string kCapture =
    R"("previsSource":{"targetNodeId":"n","contextKey":"{}","capture":{"kind":"KIND","times":[0]},
    "scene":{"version":3,"revision":1,"aspectRatio":"16:9","actors":[],"props":[],"groups":[],
    "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
    "activeCameraId":"cam","timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}}})";

std::string capture(std::string kind) {
  // Works on a copy, because kCapture is shared by several cases and has to keep its placeholder.
  std::string s = kCapture;
  // The search is case-sensitive, so it passes over the "kind" key and stops at the placeholder,
  // whose length is the 4. Without a placeholder, find would return npos and replace would throw
  // std::out_of_range.
  s.replace(s.find("KIND"), 4, kind);
  return s;
}

// Runs each case through the whole board check, so it covers the choice of rule by node type as
// well as the rule itself. Where data breaks several rules, the expected text also fixes their
// order: a video request with a refinement that lacks both source and instruction still answers
// "Invalid Board image refinement".
TEST(BoardNodeData, KindChecksAnswerTheirFirstFailure) {
  // Left open after "request":, so a case appends the request and then closes the context and the
  // data. That is why the empty-prompt case ends in three closing braces: request, context, data.
  const std::string brief_context =
      R"("context":{"schemaVersion":1,"revision":1,"projectId":"p","goal":"g","request":)";
  // Limits are pinned at their edge where it matters: a video of 120 seconds passes and one of 121
  // is refused, while an image request with 500 passes because its duration isn't looked at.
  // Finishing depends on capability and mode: upscale passes for an image but not for speech, and
  // interpolate passes in motion-reference mode but not in first-frame mode.
  const struct {
    // Printed when the comparison fails, since the data alone can be long and hard to tell apart.
    const char* name;
    // Selects the rules the data meets. The same selection shape is judged differently by type:
    // one reference id is refused on a character_asset, while a product_asset needs 1 to 4
    // different ones.
    const char* type;
    // Written without the label, which board_of adds. It is a std::string because many cases join
    // raw literals with kImage, capture() or generated text.
    std::string data;
    // The first failure, not a list. A generation node with a previs source and no request answers
    // with the previs text, because the previs source is checked before the kind's own data.
    std::string expected;
  } cases[] = {
      {"empty prompt in the node's own request", "generation",
       R"({"request":{"capabilityId":"image.generate","prompt":""}})", "ok"},
      {"no request", "generation", "{}", "Invalid Design Board generation"},
      {"character usage on the request", "generation",
       R"({"request":{"capabilityId":"image.generate","prompt":"","characterUsage":{}}})",
       "Generation nodes must keep character usage on their input edge"},
      {"unknown capability", "generation",
       R"({"request":{"capabilityId":"text.chat","prompt":""}})",
       "Design Board generation must use a supported media capability"},
      {"video 120 seconds", "generation",
       R"({"request":{"capabilityId":"video.generate","prompt":"","durationSeconds":120}})", "ok"},
      {"video 121 seconds", "generation",
       R"({"request":{"capabilityId":"video.generate","prompt":"","durationSeconds":121}})",
       "Invalid Board video duration"},
      {"image duration not examined", "generation",
       R"({"request":{"capabilityId":"image.generate","prompt":"","durationSeconds":500}})", "ok"},
      {"unknown video mode", "generation",
       R"({"request":{"capabilityId":"video.generate","prompt":"","mode":"slow"}})",
       "Invalid Board video mode"},
      {"interpolate in first-frame mode", "generation",
       R"({"request":{"capabilityId":"video.generate","prompt":"","mode":"first-frame","finishing":"interpolate"}})",
       "Invalid Board finishing step"},
      {"interpolate in motion-reference mode", "generation",
       R"({"request":{"capabilityId":"video.generate","prompt":"","mode":"motion-reference","finishing":"interpolate"}})",
       "ok"},
      {"upscale an image", "generation",
       R"({"request":{"capabilityId":"image.generate","prompt":"","finishing":"upscale"}})", "ok"},
      {"upscale speech", "generation",
       R"({"request":{"capabilityId":"audio.synthesize","prompt":"","finishing":"upscale"}})",
       "Invalid Board finishing step"},
      {"shot previs on an image", "generation",
       R"({"request":{"capabilityId":"image.generate","prompt":"","shotPrevis":{}}})",
       "Shot previs requires video generation"},
      {"refinement of a video", "generation",
       R"({"request":{"capabilityId":"video.generate","prompt":""},"refinement":{"variable":"style"}})",
       "Invalid Board image refinement"},
      {"refinement without source", "generation",
       R"({"request":)" + kImage + R"(,"refinement":{"variable":"style","instruction":"x"}})",
       "Invalid refinement source"},
      {"refinement 1001 characters", "generation",
       R"({"request":)" + kImage +
           R"(,"refinement":{"variable":"lighting","sourceResultId":"r","instruction":")" +
           std::string(1001, 'a') + R"("}})",
       "Invalid Board refinement instruction"},
      {"refinement 1000 two-byte characters", "generation",
       R"({"request":)" + kImage +
           R"(,"refinement":{"variable":"lighting","sourceResultId":"r","instruction":")" +
           [] {
             // Builds 1000 two-byte characters, 2000 bytes in all. They are accepted while 1001
             // ASCII letters are refused, so the instruction limit of 1000 counts characters and
             // not bytes.
             std::string s;
             // The two bytes are the UTF-8 form of one accented letter. They must stay together,
             // since the JSON parser rejects invalid UTF-8.
             for (int i = 0; i < 1000; ++i) s += "\xC3\xA9";
             return s;
           }() +
           R"("}})",
       "ok"},
      {"five pending jobs", "generation",
       R"({"request":)" + kImage + R"(,"pendingJobIds":["a","b","c","d","e"]})",
       "Too many candidate jobs"},
      {"pending image request", "generation",
       R"({"request":)" + kImage + R"(,"pendingVideoRequests":{"j":)" + kImage + "}}",
       "Invalid pending video request"},
      {"pending video request with a blank prompt", "generation",
       R"({"request":)" + kImage +
           R"(,"pendingVideoRequests":{"j":{"capabilityId":"video.generate","prompt":" "}}})",
       "Invalid Design Board generation prompt"},
      {"brief request prompt empty", "brief",
       "{" + brief_context + R"({"capabilityId":"image.generate","prompt":""}}})",
       "Invalid Design Board generation prompt"},
      {"brief of another project", "brief",
       R"({"context":{"schemaVersion":1,"revision":1,"projectId":"q","goal":"g","request":)" +
           kImage + "}}",
       "Invalid Design Board brief"},
      {"brief revision 0", "brief",
       R"({"context":{"schemaVersion":1,"revision":0,"projectId":"p","goal":"g","request":)" +
           kImage + "}}",
       "Invalid Design Board brief"},
      {"brief without goal", "brief",
       R"({"context":{"schemaVersion":1,"revision":1,"projectId":"p","request":)" + kImage + "}}",
       "Invalid Design Board brief goal"},
      {"brief without context", "brief", "{}", "Invalid Design Board brief"},
      {"result without job", "result", R"({"artifactId":"a"})", "Invalid Design Board result job"},
      {"result without artifact", "result", R"({"jobId":"j"})",
       "Invalid Design Board result artifact"},
      {"image result with a submitted prompt", "result",
       R"({"mediaKind":"image","videoSubmittedPrompt":"x","jobId":"j","artifactId":"a"})",
       "Invalid submitted video prompt"},
      {"unknown media kind", "result", R"({"mediaKind":"gif","jobId":"j","artifactId":"a"})",
       "Invalid Board result media kind"},
      {"recipe name without recipe", "result",
       R"({"mediaKind":"video","savedRecipeName":"r","jobId":"j","artifactId":"a"})",
       "Missing video recipe source"},
      {"image recipe on a video", "result",
       R"({"mediaKind":"video","videoSourceRequest":)" + kImage +
           R"(,"jobId":"j","artifactId":"a"})",
       "Invalid video recipe source"},
      {"relative preview", "result", R"({"jobId":"j","artifactId":"a","previewPath":"out/a.png"})",
       "Design Board result preview must use a Nuvra-owned absolute path"},
      {"preview under this machine's root", "result",
       R"({"jobId":"j","artifactId":"a","previewPath":"/data/Artifacts/a.png"})", "ok"},
      {"document result without deliverable", "result",
       R"({"mediaKind":"document","jobId":"j","artifactId":"a"})", "Board deliverable is missing"},
      {"single backslash reference", "reference", R"({"path":"\\refs\\a.png"})",
       "Design Board references must use Nuvra-owned absolute paths"},
      {"drive reference with slashes", "reference", R"({"path":"C:/refs/a.png","kind":"image"})",
       "ok"},
      {"reference kind gif", "reference", R"({"path":"C:/a.gif","kind":"gif"})",
       "Invalid Design Board reference kind"},
      {"reference without path", "reference", "{}", "Invalid Design Board reference"},
      {"product twice the same image", "product_asset",
       R"({"materialSelection":{"setId":"s","revision":1,"referenceIds":["r","r"]}})",
       "Select 1 to 4 unique product reference images"},
      {"product with no image", "product_asset",
       R"({"materialSelection":{"setId":"s","revision":1,"referenceIds":[]}})",
       "Select 1 to 4 unique product reference images"},
      {"character with one reference", "character_asset",
       R"({"materialSelection":{"setId":"s","revision":1,"referenceIds":["r"]}})",
       "Character source must pin only its set and revision"},
      {"brand kit revision 0", "brand_kit",
       R"({"materialSelection":{"setId":"s","revision":0,"referenceIds":[]}})",
       "Invalid Design Board material revision"},
      {"brand kit without selection", "brand_kit", "{}", "Invalid Design Board material selection"},
      {"script with a known transition", "script",
       R"({"rows":[{"id":"r1","durationSeconds":4,"transition":"film-slip"}]})", "ok"},
      {"script with a capital transition", "script",
       R"({"rows":[{"id":"r1","durationSeconds":2,"transition":"Cut"}]})",
       "Invalid storyboard transition"},
      {"script with a foreign member", "script", R"({"rows":[],"notes":"x"})",
       "Invalid storyboard fields"},
      {"script row repeated", "script",
       R"({"rows":[{"id":"r","durationSeconds":1},{"id":"r","durationSeconds":1}]})",
       "Duplicate storyboard row id"},
      {"script row of 61 seconds", "script", R"({"rows":[{"id":"r","durationSeconds":61}]})",
       "Storyboard rows last 1 to 60 seconds"},
      {"scene asset data left to the scene rules", "scene_asset", "{}",
       "Invalid fixed Scene selection"},
      {"previs source on a brief", "brief", "{" + capture("keyframe") + "}",
       "Invalid shot previs source node"},
      {"previs source on a video generation", "generation",
       R"({"request":{"capabilityId":"video.generate","prompt":""},)" + capture("keyframe") + "}",
       "Invalid shot previs source node"},
      {"previs source on a generation without request", "generation",
       "{" + capture("keyframe") + "}", "Invalid shot previs source node"},
      {"inspection into an image generation", "generation",
       R"({"request":)" + kImage + "," + capture("inspection") + "}",
       "Previs capture requires image reference"},
      {"keyframe into an image generation", "generation",
       R"({"request":)" + kImage + "," + capture("keyframe") + "}", "ok"},
      {"keyframe held as an image reference", "reference",
       R"({"path":"C:/a.png","kind":"image",)" + capture("keyframe") + "}", "ok"},
      {"keyframe held as a video reference", "reference",
       R"({"path":"C:/a.mp4","kind":"video",)" + capture("keyframe") + "}",
       "Previs reference media mismatch"},
      {"previs source on a pdf reference", "reference",
       R"({"path":"C:/a.pdf","kind":"pdf",)" + capture("keyframe") + "}",
       "Invalid shot previs source node"},
  };
  // EXPECT_EQ records a failure and goes on, so one run reports every case that differs.
  for (const auto& c : cases) {
    // The second argument is the project the board is checked against. It equals the board's own
    // projectId, so the brief that names "q" fails on its context and not on the board.
    EXPECT_EQ(message(validate_board_document(board_of(c.type, c.data), "p")), c.expected)
        << c.name;
  }
}

// Calls the two checks directly, without a board around the value, so the answers can't come from
// the node or board rules.
TEST(BoardNodeData, VideoDocumentsAndMaterialSelectionsHaveTheirLimits) {
  bj::array docs;
  // The 25 entries are identical on purpose: after one is removed the remaining 24 pass, which
  // shows that 24 is the limit and that repeated documents aren't refused.
  for (int i = 0; i < 25; ++i) {
    docs.push_back(bj::object{{"label", "D"}, {"path", "C:/d.md"}, {"kind", "markdown"}});
  }
  EXPECT_EQ(message(validate_video_documents(docs)), "Too many video documents");
  docs.pop_back();
  EXPECT_EQ(message(validate_video_documents(docs)), "ok");
  // The label and path are fine here, so the unknown kind "doc" is what gets refused. It has the
  // general text, whereas an absent path has its own.
  EXPECT_EQ(
      message(validate_video_documents(parse(R"([{"label":"D","path":"C:/d","kind":"doc"}])"))),
      "Invalid video document");
  EXPECT_EQ(message(validate_video_documents(parse(R"([{"label":"D","kind":"pdf"}])"))),
            "Invalid video document path");

  // The ids differ, r0 to r24, so the count is the one fault in the selection and a repeated id
  // can't be the cause of the refusal.
  bj::array ids;
  for (int i = 0; i < 25; ++i) ids.push_back(bj::value("r" + std::to_string(i)));
  bj::object selection{{"setId", "s"}, {"revision", 2}, {"referenceIds", ids}};
  EXPECT_EQ(message(validate_material_selection(selection)),
            "Design Board has too many material references");
  // The 25 references are still in place, yet the answer changes to the revision text, so the
  // revision is examined before the count. 1.5 is above the lowest accepted revision and fails for
  // not being a whole number.
  selection["revision"] = 1.5;
  EXPECT_EQ(message(validate_material_selection(selection)),
            "Invalid Design Board material revision");
}

// Names are matched exactly, so "Cut" is refused although "cut" is known. An absent kind is no
// transition either; a storyboard row may still leave it out, because the row check accepts rows
// without that member.
TEST(BoardNodeData, StoryboardTransitionsAreTheTimelineKinds) {
  EXPECT_TRUE(is_storyboard_transition("cut"));
  EXPECT_TRUE(is_storyboard_transition("dip-to-black"));
  EXPECT_TRUE(is_storyboard_transition("film-slip"));
  EXPECT_TRUE(is_storyboard_transition("blur-dissolve"));
  EXPECT_FALSE(is_storyboard_transition("Cut"));
  EXPECT_FALSE(is_storyboard_transition("wipe"));
  EXPECT_FALSE(is_storyboard_transition(std::nullopt));
}

TEST(BoardNodeData, DeliverablesBelongToDocumentResults) {
  // A valid deliverable as a bare member, to be joined with different surrounding members. The
  // cases that use it can then fail only through the media kind, preview or work origin beside it.
  const std::string good =
      R"("deliverable":{"format":"deck","artifactKind":"slides","sources":[{"nodeId":"n1","digest":"0a1b2c3d"}]})";
  // Order matters in several cases: the deliverable with "extra" also lacks artifactKind and
  // sources, but the unknown field is reported first. In the two-source case " n" is trimmed to
  // "n" and so repeats the first node, which is refused.
  const struct {
    std::string data;
    std::string expected;
  } cases[] = {
      {R"({"mediaKind":"document",)" + good + "}", "ok"},
      {R"({"mediaKind":"image",)" + good + "}", "Board deliverable needs mediaKind document"},
      {R"({"mediaKind":"document","previewPath":"C:/p.png",)" + good + "}",
       "Board deliverable cannot carry a media preview or work origin"},
      {R"({"mediaKind":"document","deliverable":[]})", "Invalid Board deliverable"},
      {R"({"mediaKind":"document","deliverable":{"format":"deck","extra":1}})",
       "Unknown Board deliverable field"},
      {R"({"mediaKind":"document","deliverable":{"format":"book","artifactKind":"a","sources":[]}})",
       "Invalid Board deliverable format"},
      {R"({"mediaKind":"document","deliverable":{"format":"page","artifactKind":"a","sourcePath":"rel/x","sources":[]}})",
       "Invalid Board deliverable sourcePath"},
      {R"({"mediaKind":"document","deliverable":{"format":"page","artifactKind":"a","manifestPath":"/m.json","sources":[]}})",
       "ok"},
      {R"({"mediaKind":"document","deliverable":{"format":"page","artifactKind":"a","sources":[{"nodeId":"n","digest":"0A1B2C3D"}]}})",
       "Invalid Board deliverable source digest"},
      {R"({"mediaKind":"document","deliverable":{"format":"page","artifactKind":"a","sources":[{"nodeId":"n","digest":"00000000"},{"nodeId":" n","digest":"00000000"}]}})",
       "Invalid Board deliverable source node"},
      {R"({"mediaKind":"document","deliverable":{"format":"page","artifactKind":"a","sources":[{"nodeId":"n","digest":"00000000","x":1}]}})",
       "Invalid Board deliverable source"},
  };
  for (const auto& c : cases) {
    // The data itself is printed on failure, as these cases have no name.
    EXPECT_EQ(message(validate_board_deliverable(parse(c.data).as_object())), c.expected) << c.data;
  }
  // Members of the deliverable itself, each put into an otherwise good one.
  const auto with = [](std::string members) {
    // Supplies the format and a comma, so `members` must hold at least one member and must not end
    // in a comma. The two closing braces end the deliverable and the data around it.
    return R"({"mediaKind":"document","deliverable":{"format":"deck",)" + members + "}}";
  };
  // Ends in a comma and so has to be followed by another member, while `none` has no comma and has
  // to come last.
  const std::string kind = R"("artifactKind":"slides",)";
  const std::string none = R"("sources":[])";
  // Most texts are trimmed before they are judged: "  slides  " and " 0a1b2c3d " pass, and "n1 "
  // counts as a repeat of "n1". The format is the exception, as " deck " is refused. Paths must
  // start with a slash or with a drive and separator: "d:\x" and "/tmp/a" pass, but "C:", a
  // relative path and a network share don't. primaryPreview is merely non-empty text, so " cover "
  // passes.
  const std::pair<std::string, std::string> members[] = {
      {with(R"("artifactKind":"   ",)" + none), "Invalid Board deliverable artifact kind"},
      {with(R"("artifactKind":"  slides  ",)" + none), "ok"},
      {with(R"("artifactKind":")" + std::string(65, 'k') + R"(",)" + none),
       "Invalid Board deliverable artifact kind"},
      {with(none), "Invalid Board deliverable artifact kind"},
      {R"({"mediaKind":"document","deliverable":{"format":" deck ","artifactKind":"a","sources":[]}})",
       "Invalid Board deliverable format"},
      {with(kind + R"("primaryPreview":"",)" + none), "Invalid Board deliverable preview"},
      {with(kind + R"("primaryPreview":" cover ",)" + none), "ok"},
      {with(kind + R"("manifestPath":"C:/out/a.pptx",)" + none), "ok"},
      {with(kind + R"("manifestPath":"d:\\x",)" + none), "ok"},
      {with(kind + R"("previewPath":"  /tmp/a  ",)" + none), "ok"},
      {with(kind + R"("previewPath":"out/a.pptx",)" + none),
       "Invalid Board deliverable previewPath"},
      {with(kind + R"("sourcePath":"\\\\server\\share\\a",)" + none),
       "Invalid Board deliverable sourcePath"},
      {with(kind + R"("sourcePath":"C:",)" + none), "Invalid Board deliverable sourcePath"},
      {with(kind + R"("sources":[{"nodeId":" n1 ","digest":" 0a1b2c3d "}])"), "ok"},
      {with(
           kind +
           R"("sources":[{"nodeId":"n1","digest":"0a1b2c3d"},{"nodeId":"n1 ","digest":"0a1b2c3d"}])"),
       "Invalid Board deliverable source node"},
      {with(kind + R"("sources":[{"nodeId":"n/1","digest":"0a1b2c3d"}])"),
       "Invalid Board deliverable source node"},
      {with(kind + R"("sources":[{"digest":"0a1b2c3d"}])"),
       "Invalid Board deliverable source node"},
      {with(kind + R"("sources":[{"nodeId":"n1","digest":"0a1b2c3"}])"),
       "Invalid Board deliverable source digest"},
      {with(kind + R"("sources":{})"), "Invalid Board deliverable sources"},
  };
  for (const auto& [data, expected] : members) {
    EXPECT_EQ(message(validate_board_deliverable(parse(data).as_object())), expected) << data;
  }
  // A work origin counts by its presence.
  EXPECT_EQ(message(validate_board_deliverable(
                parse(R"({"mediaKind":"document","workOrigin":null,)" + good + "}").as_object())),
            "Board deliverable cannot carry a media preview or work origin");
  bj::array sources;
  // Each source gets its own node id, since a repeated node is refused and would hide the count
  // being tested.
  for (int i = 0; i < 201; ++i) {
    sources.push_back(bj::object{{"nodeId", "n" + std::to_string(i)}, {"digest", "0a1b2c3d"}});
  }
  bj::object many = parse(with(kind + R"("sources":[])")).as_object();
  // Assigns a copy into the parsed object, replacing the empty list that was there to make the
  // text complete.
  many["deliverable"].as_object()["sources"] = sources;
  EXPECT_EQ(message(validate_board_deliverable(many)), "Too many Board deliverable sources");
  // Going from 201 to 200 sources turns the refusal into "ok", which places the limit at 200.
  many["deliverable"].as_object()["sources"].as_array().pop_back();
  EXPECT_EQ(message(validate_board_deliverable(many)), "ok");
  // Looks for unknown members and nothing else: the second object has no digest and still answers
  // false. A source without a digest is for validate_board_deliverable to refuse.
  EXPECT_TRUE(has_foreign_deliverable_source_field(parse(R"({"nodeId":"n","x":1})").as_object()));
  EXPECT_FALSE(has_foreign_deliverable_source_field(parse(R"({"nodeId":"n"})").as_object()));
}

// Calls the storyboard check on bare data. No label is set here, so the passing cases show that
// the check doesn't ask for one.
TEST(BoardNodeData, StoryboardRowsHoldTheirLimits) {
  const auto row = [](std::string members) {
    // Puts the given members into a single row, so a failure belongs to that row and not to a
    // clash with another.
    return bj::object{{"rows", bj::array{parse("{" + members + "}")}}};
  };
  // Ends in a comma, so at least one more member must follow; cases that test the id itself write
  // their own.
  const std::string id = R"("id":"r1",)";
  const auto chars = [](std::size_t n) {
    // 2000 of these characters take 6000 bytes and are accepted as narration, while 2001 are
    // refused. The limit is therefore in characters, and a byte count would wrongly reject long
    // Chinese text.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\u5b57";  // one Chinese character, 3 bytes
    return out;
  };
  // A duration must be a whole number from 1 to 60; 0, 61, 5.5, the string "5" and no duration
  // share one text. Row ids end at 64 characters, but the image and video node ids follow a limit
  // of 128 and reuse the row id text. The over-long style sits beside the rows and still answers
  // with the row text. In the last case the absent rows are reported, not the numeric label.
  const std::pair<bj::object, std::string> cases[] = {
      {row(id + R"("durationSeconds":60)"), "ok"},
      {row(id + R"("durationSeconds":61)"), "Storyboard rows last 1 to 60 seconds"},
      {row(id + R"("durationSeconds":0)"), "Storyboard rows last 1 to 60 seconds"},
      {row(id + R"("durationSeconds":5.5)"), "Storyboard rows last 1 to 60 seconds"},
      {row(id + R"("durationSeconds":"5")"), "Storyboard rows last 1 to 60 seconds"},
      {row(R"("id":"r1")"), "Storyboard rows last 1 to 60 seconds"},
      {row(R"("id":")" + std::string(64, 'a') + R"(","durationSeconds":1)"), "ok"},
      {row(R"("id":")" + std::string(65, 'a') + R"(","durationSeconds":1)"),
       "Invalid storyboard row id"},
      {row(R"("id":null,"durationSeconds":1)"), "Invalid storyboard row id"},
      {row(id + R"("durationSeconds":1,"imageNodeId":")" + std::string(128, 'i') + "\""), "ok"},
      {row(id + R"("durationSeconds":1,"videoNodeId":")" + std::string(129, 'v') + "\""),
       "Invalid storyboard row id"},
      {row(id + R"("durationSeconds":1,"narration":")" + chars(2000) + "\""), "ok"},
      {row(id + R"("durationSeconds":1,"narration":")" + chars(2001) + "\""),
       "Invalid storyboard row text"},
      {row(id + R"("durationSeconds":1,"camera":")" + std::string(121, 'c') + "\""),
       "Invalid storyboard row text"},
      {row(id + R"("durationSeconds":1,"copy":"")"), "ok"},
      {bj::object{{"rows", bj::array{}}, {"style", std::string(2001, 's')}},
       "Invalid storyboard row text"},
      {bj::object{{"rows", bj::array{1}}}, "Invalid storyboard row"},
      {bj::object{{"label", 7}}, "Invalid storyboard rows"},
  };
  // The data is held as a parsed object, so it is serialized to be readable in the failure output.
  for (const auto& [data, expected] : cases) {
    EXPECT_EQ(message(validate_storyboard(data)), expected) << bj::serialize(data);
  }
  // Sixty-one rows are refused before any row is looked at.
  bj::array rows(60, parse(R"({"id":"same","durationSeconds":1})"));
  // Sixty rows are within the limit, so the check reaches the rows and stops at the second "same".
  EXPECT_EQ(message(validate_storyboard(bj::object{{"rows", rows}})),
            "Duplicate storyboard row id");
  // The added row is invalid too, and the ids still repeat, so the count text can only appear if
  // the count is checked ahead of both.
  rows.push_back(parse("{}"));
  EXPECT_EQ(message(validate_storyboard(bj::object{{"rows", rows}})),
            "A storyboard holds at most 60 rows");
}

}  // namespace
}  // namespace node_data_cases
}  // namespace nuvra::domain::design_boards
