// The office deck answers as the interface reads them: null where a value is none, left-out
// keys only where the answer says so, lists written also when empty.
#include <limits>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/chat_office/deck_exports.h"
#include "domain/chat_office/native_pptx_export.h"
#include "domain/chat_office/office_deck_package.h"

namespace nuvra::domain::chat_office {
namespace {

// Answers are compared as text rather than as parsed JSON, so the order of keys and the lack of
// blanks count as much as the values.
TEST(OfficeResultRecords, NoneIsNullOrLeftOutAsEachAnswerSays) {
  OfficeDeckRenderResult render{"a", "w", "/p", "/p/m.json", "/p/v.png", "/p/o.pptx"};
  render.render_status = "ready";
  render.slide_count = 3;
  // Both optional values are unset here, yet they come out differently: outlinePath is written as
  // null, while liveArtifact has no key at all. The empty warning list still appears as [].
  EXPECT_EQ(to_json_text(render),
            R"({"artifactId":"a","workspaceId":"w","packageDir":"/p","manifestPath":"/p/m.json",)"
            R"("previewPath":"/p/v.png","originalPath":"/p/o.pptx","outlinePath":null,)"
            R"("documentFormat":"office_deck_v1","renderStatus":"ready","slideCount":3,)"
            R"("warnings":[]})");
  // The live artifact record the caller adds keeps its own order.
  render.live_artifact = OrderedJson(boost::json::object{{"artifactId", "a"}, {"kind", "deck"}});
  EXPECT_TRUE(to_json_text(render).ends_with(
      R"("warnings":[],"liveArtifact":{"artifactId":"a","kind":"deck"}})"));

  ChatOfficeDeckResult deck{"/d.pptx", "file:///d.pptx", "d.pptx", std::string(kPptxMediaType)};
  // The largest 64-bit count must keep its 20 digits: a signed number would turn it into -1 and a
  // double would round it.
  deck.slide_count = std::numeric_limits<std::uint64_t>::max();
  // Five billion is above 4294967295, the 32-bit limit, so a byte count narrowed on its way to the
  // text would show.
  deck.bytes = 5'000'000'000;
  deck.source_runner = "fallback=ooxml";
  EXPECT_EQ(
      to_json_text(deck),
      R"({"absolutePath":"/d.pptx","uri":"file:///d.pptx","fileName":"d.pptx","mediaType":")" +
          std::string(kPptxMediaType) +
          R"(","slideCount":18446744073709551615,"bytes":5000000000,)"
          R"("sourceRunner":"fallback=ooxml","derivativeExports":[]})");

  NativePresentationPptxExportResult native;
  native.output_path = "/n.pptx";
  native.file_name = "n.pptx";
  native.editability = "native_shapes";
  native.source_runner = "r";
  native.report_path = "/r.json";
  native.svg_dir = "/svg";
  // The test sets neither status nor mediaType, so "ready" and the media type are defaults. Zero
  // counts and the empty evidence list are written, and the three unset values at the end are
  // null.
  EXPECT_EQ(to_json_text(native),
            R"({"status":"ready","outputPath":"/n.pptx","fileName":"n.pptx","mediaType":")" +
                std::string(kPptxMediaType) +
                R"(","bytes":0,"slideCount":0,"editability":"native_shapes","sourceRunner":"r",)"
                R"("reportPath":"/r.json","svgDir":"/svg","evidenceRefs":[],)"
                R"("redactionReport":null,"templateStatus":null,"templateLayoutCount":null})");
}

}  // namespace
}  // namespace nuvra::domain::chat_office
