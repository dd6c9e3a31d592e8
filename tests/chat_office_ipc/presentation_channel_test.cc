// The presentation commands of head-less nuvra_desktop through its outside test channel: slide
// text read back by OCR, the visual review's admission and its model call, the structured text
// runner's routes against a loopback model provider, and the native PPTX export through a
// stand-in bridge script.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Sends presentation requests to a running desktop program and checks the replies, the files
// written and, where a model is involved, the exact request bodies it received. Model answers are
// queued on a loopback server before the call that consumes them, and the server's request list
// shows whether a call reached a model at all. Most failures come back as a normal reply with a
// "blocked" or "skipped" status and a reason code, while some make the command itself fail, so the
// tests choose between ok() and refused() accordingly.
class PresentationChannelTest : public testing::DesktopChannelTest {
 protected:
  PresentationChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // These commands take their arguments under a single "input" key, so requests are wrapped here
  // once.
  static bj::value in(bj::value input) { return bj::object{{"input", std::move(input)}}; }
  static bj::value slide(std::uint32_t index, const fs::path& path) {
    return bj::object{{"slideIndex", index}, {"path", path.string()}};
  }
  // The one real image of these tests. The OCR checks rely on it containing the texts "Invoice"
  // and "4721".
  const fs::path printed_ = NUVRA_OCR_FIXTURE;
};

TEST_F(PresentationChannelTest, RenderedSlidesAreReadBackByOcr) {
  start_desktop();
  // This path is never created, so slides that use it stand for a render that went missing.
  const fs::path gone = temp_path() / "gone.png";
  const bj::value checked =
      ok("presentation_render_ocr_quality_check",
         in(bj::object{{"slideImages", bj::array{slide(1, printed_), slide(2, gone)}},
                       {"maxRegionsPerSlide", 5},
                       {"recognitionLanguages", bj::array{" ", "en-US"}}}));
  // One slide was read and one was missing, which gives "degraded" rather than a failure of the
  // whole check.
  EXPECT_EQ(checked.at("status"), "degraded") << bj::serialize(checked);
  // The requested limit of 5 regions is raised to 16. The later call that asks for 500 gets 160,
  // so out-of-range values are clamped and not refused.
  EXPECT_EQ(checked.at("redaction"), (bj::object{{"rawImageReturned", false},
                                                 {"rawImagePersistedByOcr", false},
                                                 {"rawOcrPayloadIncluded", false},
                                                 {"maxRegionsPerSlide", 16}}));
  const bj::array& pages = checked.at("pages").as_array();
  // This has to stop the test, because the lines below index both pages.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].at("slideIndex"), 1);
  // The regions are searched as serialized text, so the check does not depend on which region
  // holds the number.
  EXPECT_NE(bj::serialize(pages[0].at("regions")).find("4721"), std::string::npos)
      << bj::serialize(pages[0]);
  EXPECT_TRUE(pages[0].at("reasonCode").is_null());
  EXPECT_EQ(pages[1].at("slideIndex"), 2);
  // The missing slide keeps its place in the reply with its own reason, so a caller can tell which
  // image was not read.
  EXPECT_EQ(pages[1].at("reasonCode"), "ocr_image_missing");

  const bj::value none =
      ok("presentation_render_ocr_quality_check",
         in(bj::object{{"slideImages", bj::array()}, {"maxRegionsPerSlide", 500}}));
  EXPECT_EQ(none.at("status"), "skipped");
  EXPECT_EQ(none.at("reasonCode"), "render_ocr_no_slide_images");
  EXPECT_EQ(none.at("message"), "Render OCR QA skipped because no slide images were provided.");
  EXPECT_EQ(none.at("redaction").at("maxRegionsPerSlide"), 160);
  const bj::value unreadable = ok("presentation_render_ocr_quality_check",
                                  in(bj::object{{"slideImages", bj::array{slide(4, gone)}}}));
  // With no readable image at all the status falls from "degraded" to "skipped". The reason
  // differs from that of an empty list, and the page is still reported.
  EXPECT_EQ(unreadable.at("status"), "skipped");
  EXPECT_EQ(unreadable.at("reasonCode"), "render_ocr_unavailable");
  EXPECT_EQ(unreadable.at("pages").as_array().size(), 1u);

  // The extraction itself, as the page asks for it.
  const bj::value extracted =
      ok("vision_ocr_extract",
         in(bj::object{{"sources", bj::array{bj::object{{"kind", "image_path"},
                                                        {"ref", printed_.string()},
                                                        {"mimeType", "image/png"}}}},
                       {"languages", bj::array{"en-US"}},
                       {"purpose", "test"}}));
  EXPECT_NE(bj::serialize(extracted).find("Invoice"), std::string::npos)
      << bj::serialize(extracted);
}

// Images are admitted before any model is asked; an admitted set reaches the visual model, of
// which this machine has none configured.
TEST_F(PresentationChannelTest, TheVisualReviewAdmitsItsImagesFirst) {
  start_desktop();
  const fs::path gif = temp_path() / "fake.png";
  // GIF header bytes under a .png name. The path checks accept the name, so only a look at the
  // content can refuse this file.
  testing::write_file(gif, "GIF89a\x01\x00\x01\x00");
  const fs::path folder = temp_path() / "folder.png";
  // A directory with an image extension exists and has an acceptable name, so it gets past the
  // path and existence checks and is refused at the size check.
  fs::create_directories(folder);
  // A blocked review is still a successful command, so ok() fits the refused cases as well; the
  // outcome is read from the status field.
  const auto review = [&](bj::array slides, std::string brief) {
    return ok("presentation_visual_review",
              in(bj::object{{"slideImages", std::move(slides)}, {"brief", std::move(brief)}}));
  };
  struct Case {
    bj::array slides;
    std::string brief;
    std::string reason;
  };
  // The cases run from the request as a whole (no slides, a blank brief, a repeated slide) to the
  // path, then existence, size and content. The path with ".." is absolute and ends in .png, yet
  // it is refused for its form before anyone looks whether the file exists.
  const Case cases[] = {
      {{}, "data", "visual_review_input_budget_invalid"},
      {{slide(1, printed_)}, "   ", "visual_review_input_budget_invalid"},
      {{slide(2, printed_), slide(2, printed_)}, "data", "visual_review_duplicate_slide"},
      {{slide(1, "relative.png")}, "data", "visual_review_image_path_invalid"},
      {{slide(1, temp_path() / "x" / ".." / "a.png")}, "data", "visual_review_image_path_invalid"},
      {{slide(1, temp_path() / "a.gif")}, "data", "visual_review_image_path_invalid"},
      {{slide(1, temp_path() / "gone.png")}, "data", "visual_review_image_missing"},
      {{slide(1, folder)}, "data", "visual_review_image_budget_invalid"},
      {{slide(1, gif)}, "data", "visual_review_image_invalid"},
  };
  for (const Case& c : cases) {
    const bj::value out = review(c.slides, c.brief);
    EXPECT_EQ(out.at("status"), "blocked") << bj::serialize(c.slides);
    EXPECT_EQ(out.at("reasonCode"), c.reason.c_str()) << bj::serialize(c.slides);
    // Empty attempts show that no model call was tried, and empty evidence that no image of a
    // refused set is reported as used.
    EXPECT_EQ(out.at("attempts"), bj::array()) << bj::serialize(c.slides);
    EXPECT_EQ(out.at("imageEvidence"), bj::array()) << bj::serialize(c.slides);
  }
  const bj::value asked = review({slide(3, printed_)}, "Invoice 4721");
  EXPECT_EQ(asked.at("status"), "blocked");
  EXPECT_EQ(asked.at("reasonCode"), "visual_review_model_not_configured") << bj::serialize(asked);
  // Here the images were admitted, so one attempt is recorded even though no model is configured.
  // That is the difference from the cases above, where the list stays empty.
  EXPECT_EQ(asked.at("attempts").as_array().size(), 1u);
  const bj::value& evidence = asked.at("imageEvidence").at(0);
  EXPECT_EQ(evidence.at("slideIndex"), 3);
  EXPECT_EQ(evidence.at("role"), "slide");
  // The evidence describes the image by size and role; the redaction flags below state that the
  // image itself is not returned.
  EXPECT_EQ(evidence.at("byteLength"), fs::file_size(printed_));
  EXPECT_EQ(asked.at("redaction"),
            (bj::object{{"rawImageReturned", false}, {"rawProviderPayloadIncluded", false}}));
}

// A saved model that reads images reviews the slide: an answer that fails validation is asked
// for once more, and a low score turns "passed" into "needs_revision".
TEST_F(PresentationChannelTest, TheVisualReviewRetriesAnAnswerThatFailsValidation) {
  // The server must be up before the provider is saved, because its address goes into the
  // provider's settings.
  testing::FakeModelServer model;
  start_desktop();
  // The "image" entry in the model's input list is what marks it as able to review slides.
  ok("save_provider",
     bj::object{{"providerName", "fake"},
                {"baseUrl", model.base_url()},
                {"apiKey", "sk-vision-1"},
                {"apiType", "openai-completions"},
                {"models", bj::array{bj::object{{"id", "vision-1"},
                                                {"name", "Vision"},
                                                {"input", bj::array{"text", "image"}}}}}});
  // The answer claims "passed" with a score of 7.5 and an open issue. The final review below must
  // say "needs_revision" instead, while the score itself stays as the model gave it.
  const bj::object review{
      {"status", "passed"},
      {"summary", "One crowded line"},
      {"slides", bj::array{bj::object{{"slideIndex", 3},
                                      {"observedLayout", "Title over one paragraph"},
                                      {"score", 7.5},
                                      {"issues", bj::array{"Bottom line touches the edge"}},
                                      {"revisionInstructions", "Shorten the paragraph"},
                                      {"reduceTextDensity", true}}}}};
  // Replies are handed out in the order they are pushed. Plain prose comes first and fails to
  // parse as JSON, then a valid review follows inside a Markdown code fence, which the parser has
  // to strip.
  model.push(testing::FakeModelServer::chat_text("Looks fine to me."));
  model.push(testing::FakeModelServer::chat_text("```json\n" + bj::serialize(review) + "\n```"));
  const bj::value out =
      ok("presentation_visual_review", in(bj::object{{"slideImages", bj::array{slide(3, printed_)}},
                                                     {"brief", "Invoice 4721"},
                                                     {"providerId", "fake"},
                                                     {"model", "vision-1"}}));
  EXPECT_EQ(out.at("status"), "ready") << bj::serialize(out);
  EXPECT_EQ(out.at("providerId"), "fake");
  EXPECT_EQ(out.at("model"), "vision-1");
  EXPECT_EQ(out.at("review").at("status"), "needs_revision");
  EXPECT_EQ(out.at("review").at("slides").at(0).at("score"), 7.5);
  const bj::array& attempts = out.at("attempts").as_array();
  // Both tries are kept in order: the failed one with its reason, the good one with none. The
  // overall status follows the last.
  ASSERT_EQ(attempts.size(), 2u);
  // Only the start of the reason is fixed here, as the rest describes the parse error in detail.
  EXPECT_TRUE(std::string(attempts[0].at("reasonCode").as_string())
                  .starts_with("visual_review_response_invalid:json=Syntax"))
      << bj::serialize(attempts[0]);
  EXPECT_EQ(attempts[0].at("status"), "blocked");
  EXPECT_TRUE(attempts[1].at("reasonCode").is_null());
  EXPECT_EQ(attempts[1].at("status"), "ready");
  ASSERT_EQ(model.requests().size(), 2u);
  const std::string first = model.requests()[0].body;
  // The only slide sent has index 3, so the prompt must demand exactly [3] and not a position
  // counted from 0 or 1.
  EXPECT_NE(first.find("Images are ordered: slide 3. The slideIndex values MUST be exactly [3]"),
            std::string::npos)
      << first.substr(0, 400);
  EXPECT_NE(first.find("Brief data: Invoice 4721"), std::string::npos);
  // The second request carries the reason the first answer was refused, so the model can correct
  // it.
  EXPECT_NE(model.requests()[1].body.find("The previous answer failed validation: "
                                          "visual_review_response_invalid:json=Syntax"),
            std::string::npos);

  // The structured runner's visual route with references alone: the deck follows their craft.
  model.push(testing::FakeModelServer::chat_text(R"({"slides":[]})"));
  // The same image is sent twice on purpose: repeated references are accepted, whereas a repeated
  // slide blocks a visual review.
  const bj::value reference = bj::object{{"path", printed_.string()}, {"label", "house style"}};
  const bj::value revised =
      ok("presentation_structured_text",
         in(bj::object{
             {"prompt", "Plan the deck."},
             {"runnerKind", "deck"},
             {"visualContext", bj::object{{"slideImages", bj::array()},
                                          {"referenceImages", bj::array{reference, reference}},
                                          {"brief", "Invoice 4721"},
                                          {"providerId", "fake"},
                                          {"model", "vision-1"}}}}));
  EXPECT_EQ(revised.at("status"), "ready") << bj::serialize(revised);
  EXPECT_EQ(revised.at("text"), R"({"slides":[]})");
  // With the slide list empty, the evidence must name reference images as its coverage, so that
  // nobody reads it as a check of rendered slides.
  EXPECT_EQ(revised.at("visualEvidence").at("coverage"), "reference_images");
  ASSERT_EQ(revised.at("visualEvidence").at("images").as_array().size(), 2u);
  EXPECT_EQ(revised.at("visualEvidence").at("images").at(1).at("role"), "reference");
  // A reference belongs to no slide, so its index is null rather than 0.
  EXPECT_TRUE(revised.at("visualEvidence").at("images").at(1).at("slideIndex").is_null());
  // The earlier review requests are still in the server's list, so the newest one has to be taken
  // from the end.
  EXPECT_NE(model.requests().back().body.find("Attached images are user-selected craft references"),
            std::string::npos);
}

// The runtime route asks the saved text model inside the runner's contract; the other routes
// refuse what they cannot serve, each with its own reason.
TEST_F(PresentationChannelTest, StructuredTextFollowsItsRoutes) {
  testing::FakeModelServer model;
  start_desktop();
  ok("save_provider", bj::object{{"providerName", "fake"},
                                 {"baseUrl", model.base_url()},
                                 {"apiKey", "sk-deck-1"},
                                 {"apiType", "openai-completions"},
                                 {"models", bj::array{bj::object{{"id", "m1"}, {"name", "M1"}}}}});
  // The model is chosen as "provider/model". The reply further down names it without the prefix,
  // as "m1".
  ok("set_primary_model", bj::object{{"modelId", "fake/m1"}});
  // The structured request streams its answer.
  const bj::object chunk{
      {"choices", bj::array{bj::object{{"index", 0},
                                       {"delta", bj::object{{"content", R"({"slides":[]})"}}}}}}};
  // The stream is one content chunk, a finish with reason "stop" and the end marker.
  model.push(testing::FakeModelReply{.pieces = {testing::FakeModelServer::sse(bj::serialize(chunk)),
                                                testing::FakeModelServer::chat_finish("stop"),
                                                testing::FakeModelServer::sse_done()}});
  // No runner kind, turn or slide is given, so the contract text in the request must show the
  // defaults for all three.
  const bj::value ready =
      ok("presentation_structured_text", in(bj::object{{"prompt", "  Plan the deck.  "}}));
  EXPECT_EQ(ready.at("status"), "ready") << bj::serialize(ready);
  EXPECT_EQ(ready.at("text"), R"({"slides":[]})");
  EXPECT_EQ(ready.at("model"), "m1");
  EXPECT_TRUE(ready.at("providerId").is_string()) << bj::serialize(ready);
  // The field is left out entirely, not set to null.
  EXPECT_FALSE(ready.as_object().contains("usage"));
  ASSERT_EQ(model.requests().size(), 1u);
  const std::string sent = model.requests()[0].body;
  EXPECT_NE(sent.find("Nuvra Presentation Structured Runner Contract:"), std::string::npos);
  // The body is JSON text, where a line break is written as a backslash and an n. The raw string
  // matches those two characters.
  EXPECT_NE(sent.find(R"(runnerKind: presentation_runner\nturnId: unknown\nslideIndex: n/a)"),
            std::string::npos)
      << sent;
  // The closing quote right after "deck." proves that the blanks around the prompt were trimmed
  // and that nothing follows it in the message.
  EXPECT_NE(sent.find(R"(Runner prompt:\nPlan the deck.")"), std::string::npos) << sent;

  struct Case {
    bj::value input;
    std::string reason;
  };
  // Each entry breaks one rule. For example, the "slide" runner asks for slide 4 while the only
  // image shows slide 3. The last entry finds no model although a primary text model is saved, so
  // that route does not fall back to it.
  const Case cases[] = {
      {bj::object{{"prompt", std::string(120001, 'x')}}, "prompt_too_large"},
      {bj::object{{"prompt", "p"},
                  {"modelSelection", bj::object{{"providerId", "x"}, {"model", "y"}}}},
       "review_model_selection_invalid"},
      {bj::object{{"prompt", "p"},
                  {"runnerKind", "content_review"},
                  {"visualContext",
                   bj::object{{"slideImages", bj::array{slide(1, printed_)}}, {"brief", "b"}}}},
       "visual_revision_context_invalid"},
      {bj::object{{"prompt", "p"},
                  {"runnerKind", "slide"},
                  {"slideIndex", 4},
                  {"visualContext",
                   bj::object{{"slideImages", bj::array{slide(3, printed_)}}, {"brief", "b"}}}},
       "visual_revision_context_invalid"},
      {bj::object{{"prompt", "p"}, {"runnerKind", "source_program"}},
       "visual_review_model_not_configured"},
  };
  for (const Case& c : cases) {
    // These refusals are normal replies with status "blocked" and a null text. Only the blank
    // prompt after the loop makes the command fail.
    const bj::value out = ok("presentation_structured_text", in(c.input));
    EXPECT_EQ(out.at("status"), "blocked");
    EXPECT_EQ(out.at("reasonCode"), c.reason.c_str()) << bj::serialize(out);
    EXPECT_TRUE(out.at("text").is_null());
  }
  EXPECT_EQ(refused("presentation_structured_text", in(bj::object{{"prompt", " \n "}})),
            "prompt is required");
  // Still the single request of the first call, so none of the refused inputs reached the model.
  // This check must stay last to cover them all.
  EXPECT_EQ(model.requests().size(), 1u);
}

// The export prepares the bridge's inputs, runs it under Node and reads its report; a bridge
// that fails, or a template that is not there when one is required, ends the export.
TEST_F(PresentationChannelTest, TheNativeExportRunsTheBridgeAndReadsItsReport) {
  const fs::path bridge = temp_path() / "bridge.mjs";
  // The script finds its arguments by name, so their order does not matter. It fails when the
  // prepared input has "fail" set; otherwise it writes nine bytes as the output file and prints
  // its report on standard output.
  testing::write_file(bridge, R"(
import fs from "node:fs";
const arg = (k) => process.argv[process.argv.indexOf(k) + 1];
if (JSON.parse(fs.readFileSync(arg("--input"), "utf8")).fail) {
  console.error("the bridge  could not\n draw");
  process.exit(1);
}
fs.writeFileSync(arg("--out"), "PK-native");
console.log(JSON.stringify({slideCount: 2, editability: 7}));
)");
  // The program gets its environment when it starts, so the bridge path must be set before
  // start_desktop().
  env_.set("NUVRA_PRESENTATION_NATIVE_PPTX_BRIDGE", bridge.string());
  start_desktop();
  const auto request = [](bj::object extra) {
    bj::object input{{"sessionKey", "s-7"},
                     {"artifactId", "deck/Q3 plan"},
                     {"policyId", "policy-1"},
                     {"deckSource", bj::object{{"title", "  Quarterly   plan "}}}};
    // An extra key replaces the whole top-level value, it does not merge. The failing case
    // therefore sends a deckSource that holds only "fail" and no title.
    for (auto& kv : extra) input[kv.key()] = kv.value();
    return in(std::move(input));
  };
  const bj::value done = ok("create_native_presentation_pptx_export", request({}));
  EXPECT_EQ(done.at("status"), "ready") << bj::serialize(done);
  // The title is trimmed and inner runs of blanks shrink to one before it becomes the file name.
  EXPECT_EQ(done.at("fileName"), "Quarterly plan.pptx");
  // The length of "PK-native", so the size is that of the file the bridge wrote.
  EXPECT_EQ(done.at("bytes"), 9);
  EXPECT_EQ(done.at("slideCount"), 2);
  // The script reports the number 7 here, yet the reply still says "native_shapes"; an unexpected
  // value in the report does not reach the caller.
  EXPECT_EQ(done.at("editability"), "native_shapes");
  EXPECT_EQ(done.at("sourceRunner"), "nuvra-native-svg-drawingml");
  // The slash and the space in "deck/Q3 plan" each become a dash, so the id cannot add a path
  // level.
  EXPECT_EQ(done.at("evidenceRefs"),
            (bj::array{"#private:presentation-native-export:deck-Q3-plan"}));
  EXPECT_EQ(done.at("redactionReport"),
            (bj::object{{"publicOutput", "manifest_and_diagnostics_only"},
                        {"rawPptxPayloadStored", false},
                        {"rawSourceBodyStored", false}}));
  const fs::path output(std::string(done.at("outputPath").as_string()));
  EXPECT_EQ(testing::read_file(output), "PK-native");
  // The session key names the folder two levels above the file; the folder between them is not
  // pinned.
  EXPECT_EQ(output.parent_path().parent_path().filename(), "s-7");
  // The input prepared for the bridge stays beside the output after a successful run.
  EXPECT_TRUE(fs::exists(output.parent_path() / "native-pptx" / "native-deck-source.json"));

  // A directory with the right extension and a regular file with the wrong one, so each breaks
  // just one of the two template rules.
  const fs::path folder = temp_path() / "Brand.pptx";
  fs::create_directories(folder);
  const fs::path old = temp_path() / "Brand.ppt";
  testing::write_file(old, "x");
  // The first entry has both ids blank and expects the policyId message, which fixes the order of
  // the two checks. The last shows that the bridge's error output reaches the caller on one line,
  // with its double blank and line break reduced to single blanks.
  const std::pair<bj::object, std::string> refusals[] = {
      {{{"policyId", " "}, {"artifactId", " "}},
       "presentation.native_pptx.export requires policyId."},
      {{{"artifactId", ""}}, "presentation.native_pptx.export requires artifactId."},
      {{{"requireTemplate", true}}, "presentation.template.fill requires templateRef."},
      {{{"requireTemplate", true}, {"templateRef", folder.string()}},
       "Presentation template is unavailable or is not a file."},
      {{{"requireTemplate", true}, {"templateRef", old.string()}},
       "Presentation template must be a PPTX or POTX file."},
      {{{"deckSource", bj::object{{"fail", true}}}},
       "Native presentation PPTX bridge failed: the bridge could not draw"},
  };
  for (const auto& [extra, error] : refusals)
    EXPECT_EQ(refused("create_native_presentation_pptx_export", request(extra)), error)
        << bj::serialize(extra);
}

}  // namespace
}  // namespace nuvra
