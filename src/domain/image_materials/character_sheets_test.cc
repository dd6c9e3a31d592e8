// Character sheets: the gutters and cell checks on drawn sheets, and the crops of a generated
// sheet previewed, accepted into a character set once, and refused when the sheet changed.
#include "domain/image_materials/character_sheets.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "domain/image_materials/material_test_fixture.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_writer.h"

namespace nuvra::domain::image_materials {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A white sheet with one dark figure in the middle of each cell.
struct Sheet {
  std::uint32_t width;
  std::uint32_t height;
  // Four bytes a pixel (red, green, blue, alpha), row after row, so pixel (x, y) starts at byte (y
  // * width + x) * 4.
  std::vector<std::uint8_t> rgba;

  Sheet(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255)
      : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 255) {
    // Alpha is the fourth byte of a pixel, hence the start at 3. With alpha 0 the colour bytes
    // stay 255, so the transparent case below is refused although its hidden colour is white.
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = alpha;
  }
  // Paints from (x0, y0) up to but not including (x1, y1). Nothing is clipped, so callers keep x1
  // within the width and y1 within the height. Alpha stays as constructed, so figures on a
  // transparent sheet are transparent too.
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
            std::uint8_t grey) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = p[1] = p[2] = grey;
      }
    }
  }
  // Figures of `fw` x `fh` centred in each of `columns` x `rows` cells.
  Sheet& figures(std::uint32_t columns, std::uint32_t rows, std::uint32_t fw, std::uint32_t fh) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        // The cell's start plus half a cell: on a 1000-pixel sheet of five, column 1 gives 200 +
        // 100 = 300.
        const std::uint32_t cx = c * width / columns + width / columns / 2;
        const std::uint32_t cy = r * height / rows + height / rows / 2;
        // The arithmetic is unsigned, so half a figure must not exceed its centre coordinate. A
        // width of 80 around 300 paints columns 260 to 339.
        fill(cx - fw / 2, cy - fh / 2, cx + fw / 2, cy + fh / 2, 40);
      }
    }
    // Lets a temporary sheet be drawn and then analysed or copied in one expression. Callers keep
    // a copy, since a reference to the temporary would dangle.
    return *this;
  }
  Result<std::vector<CharacterSheetGridCell>> analyse(CharacterSheetLayout layout) const {
    return analyse_character_sheet(layout, width, height, rgba);
  }
};

using L = CharacterSheetLayout;

TEST(CharacterSheetGridTest, ATurnaroundSplitsAtItsFourGutters) {
  // The figures cover columns 60 to 139, 260 to 339 and so on, which leaves 120 white columns
  // around each boundary.
  auto crops = Sheet(1000, 1024).figures(5, 1, 80, 600).analyse(L::kTurnaroundFive);
  ASSERT_TRUE(crops) << crops.error().text();
  // Boundaries at 200, 400, 600, 800; band 4 taken off each side of a gutter.
  const std::vector<CharacterSheetGridCell> expected = {{0, 0, 0, 0, 0, 196, 1024},
                                                        {1, 0, 1, 204, 0, 192, 1024},
                                                        {2, 0, 2, 404, 0, 192, 1024},
                                                        {3, 0, 3, 604, 0, 192, 1024},
                                                        {4, 0, 4, 804, 0, 196, 1024}};
  // The outer cells lose the band on one side only, 200 - 4 = 196 pixels; the inner ones lose it
  // on both, 200 - 8 = 192.
  EXPECT_EQ(*crops, expected);
}

TEST(CharacterSheetGridTest, NineExpressionsSplitInBothDirections) {
  auto crops = Sheet(768, 768).figures(3, 3, 120, 120).analyse(L::kExpressionNine);
  ASSERT_TRUE(crops) << crops.error().text();
  // Must hold before elements 4 and 8 are read. Cells are numbered along each row, so index 4 is
  // row 1, column 1, and spans 512 - 5 - 261 = 246 pixels each way.
  ASSERT_EQ(crops->size(), 9u);
  // Band 5 around the boundaries at 256 and 512.
  EXPECT_EQ((*crops)[4], (CharacterSheetGridCell{4, 1, 1, 261, 261, 246, 246}));
  // The last cell starts at 512 + 5 = 517 and runs to the sheet's edge, where no band is taken:
  // 768 - 517 = 251.
  EXPECT_EQ((*crops)[8], (CharacterSheetGridCell{8, 2, 2, 517, 517, 251, 251}));
}

TEST(CharacterSheetGridTest, SheetsThatCannotBeCutSayWhere) {
  struct Case {
    const char* name;
    // A recipe instead of a finished sheet, so a case's pixels exist only while that case runs.
    std::function<Sheet()> make;
    L layout;
    std::string error;
  };
  // Messages count gutters and cells from 1. The first case is one pixel short: 799 / 5 = 159,
  // below the minimum of 160, while its height of 1024 is enough.
  const std::vector<Case> cases = {
      {"narrow cells", [] { return Sheet(799, 1024).figures(5, 1, 60, 600); }, L::kTurnaroundFive,
       "Character sheet cells do not meet the 160\u00d7512 pixel minimum for this layout"},
      {"figures touching across the second boundary",
       [] {
         Sheet s(1000, 1024);
         s.figures(5, 1, 80, 600);
         // Overlaps the second figure (260 to 339) and the third (460 to 539), and so bridges the
         // boundary at 400. The one at 200 stays white, which is why gutter 2 is named.
         s.fill(330, 300, 470, 700, 40);
         return s;
       },
       L::kTurnaroundFive, "Character sheet vertical gutter 2 is not reliably separable"},
      {"a transparent background", [] { return Sheet(1000, 1024, 0).figures(5, 1, 80, 600); },
       L::kTurnaroundFive, "Character sheet vertical gutter 1 is not reliably separable"},
      {"each top figure joined to the one below",
       [] {
         Sheet s(768, 768);
         s.figures(3, 3, 120, 120);
         // Uses exactly the figures' own columns, 68 to 187 in the first cell, so the vertical
         // gutters stay clear. Rows 180 to 339 reach from the top figure (68 to 187) into the
         // middle one (324 to 443), across the boundary at 256.
         for (std::uint32_t c = 0; c < 3; ++c) s.fill(c * 256 + 68, 180, c * 256 + 188, 340, 40);
         return s;
       },
       L::kExpressionNine, "Character sheet horizontal gutter 1 is not reliably separable"},
      {"a figure standing on the third cell's edge",
       [] {
         Sheet s(1000, 1024);
         s.figures(5, 1, 80, 600);
         // As wide as the third crop, 404 to 595, and down to the last row. It stays out of both
         // gutter bands, so the gutters pass and the cell's edge check is what fails.
         s.fill(404, 1000, 596, 1024, 40);
         return s;
       },
       L::kTurnaroundFive, "Character sheet cell 3 touches its crop boundary"},
      {"an empty fourth cell",
       [] {
         Sheet s(1000, 1024);
         s.figures(5, 1, 80, 600);
         // Covers the fourth figure exactly in white: its centre is (700, 512), so it spans
         // columns 660 to 739 and rows 212 to 811.
         s.fill(660, 212, 740, 812, 255);
         return s;
       },
       L::kTurnaroundFive, "Character sheet cell 4 has no reliable foreground subject"},
      {"a cell filled to its white edges",
       [] {
         Sheet s(1000, 1024);
         s.figures(5, 1, 80, 600);
         // A one-pixel white frame keeps the edges clear; the rest is the figure.
         s.fill(1, 1, 195, 1023, 40);
         // The second cell is overfilled as well, inside its crop of 204 to 395, yet the expected
         // error names cell 1: the first failing cell is the one reported. Too much subject gives
         // the same message as none.
         s.fill(206, 1, 394, 1023, 40);
         return s;
       },
       L::kTurnaroundFive, "Character sheet cell 1 has no reliable foreground subject"},
  };
  for (const Case& c : cases) {
    auto crops = c.make().analyse(c.layout);
    // Fatal, because error() on the next line is only meaningful for a refusal. The case name
    // tells which sheet got through.
    ASSERT_FALSE(crops) << c.name;
    EXPECT_EQ(crops.error().text(), c.error) << c.name;
  }
}

// Gives each test a project with one saved character set, and helpers that store a drawn sheet as
// a finished job and build the matching acceptance.
class CharacterSheetCropTest : public MaterialProjectTest {
 protected:
  void SetUp() override {
    MaterialProjectTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    // The saved set is revision 1 with three pictures; the revision numbers, image positions and
    // limits checked below count from there.
    save_character(picture_beside("seed", "seed.png"), set_);
  }
  // A ready image job whose output is the sheet, as PNG.
  DirectJobOutputSource job(const std::string& id, const Sheet& sheet) {
    auto png = image_codec::encode_png({sheet.width, sheet.height, sheet.rgba});
    // EXPECT and not ASSERT throughout this helper: a fatal assertion needs a function that
    // returns void.
    EXPECT_TRUE(png);
    const std::string path =
        picture_beside("job-outputs", id + ".png", std::string(png->begin(), png->end()));
    // The row is bound to the test's project and marked ready, with the artifact id and file path
    // that the returned source repeats, so source and stored job agree.
    auto s = db_.prepare(
        "INSERT INTO media_jobs(id,capability_id,kind,status,display_state,prompt,project_id,"
        "artifact_id,storage_json,metadata_json,created_at,updated_at) VALUES(?1,'image.generate',"
        "'image','ready','ready','p',?2,?3,?4,'{}','2026-01-01T00:00:00Z',"
        "'2026-01-01T00:00:00Z')");
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->bind_text(1, id));
    EXPECT_TRUE(s->bind_text(2, project_));
    EXPECT_TRUE(s->bind_text(3, "art-" + id));
    // Written as JSON by the library, so that a path with quotes or backslashes stays valid.
    EXPECT_TRUE(s->bind_text(4, json::write(bj::object{{"absolutePath", path}})));
    EXPECT_TRUE(s->run());
    return {id, "art-" + id, path};
  }
  AcceptCharacterSheetCropsInput acceptance(const DirectJobOutputSource& source,
                                            const std::string& digest) const {
    // Values follow the struct's field order. The operation id is fixed, so two calls with the
    // same source and digest describe the same operation.
    return {"sheet-op",         project_, set_.id,      set_.revision, source,
            L::kTurnaroundFive, digest,   "turnaround", "turn"};
  }
  // Counts the revisions of all sets, so a stray write to another set would show too.
  std::size_t revisions() {
    return static_cast<std::size_t>(count("SELECT COUNT(*) FROM image_material_set_revisions"));
  }

  // Stays as SetUp saved it; its revision does not move when an acceptance adds one.
  ImageMaterialSet set_;
};

TEST_F(CharacterSheetCropTest, PreviewedCropsJoinTheSetOnce) {
  // A temporary folder of this test's own: other tests stage their crops meanwhile.
  const fs::path tmp = temp_path() / "tmp";
  fs::create_directories(tmp);
  // Set before the acceptance, so the scan at the end of the test looks at a folder no other test
  // shares.
  env_.set("TMPDIR", tmp.string());
  const Sheet sheet = Sheet(1000, 1024).figures(5, 1, 80, 600);
  const DirectJobOutputSource source = job("sheet-1", sheet);
  auto preview =
      preview_character_sheet_grid(db_, project_, {project_, source, L::kTurnaroundFive});
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(preview->source_width, 1000u);
  EXPECT_EQ(preview->crops.size(), 5u);
  EXPECT_EQ(preview->validation_digest.size(), 64u);
  auto again = preview_character_sheet_grid(db_, project_, {project_, source, L::kTurnaroundFive});
  ASSERT_TRUE(again);
  // An unchanged sheet must give the same digest again, or no preview could ever be accepted.
  EXPECT_EQ(again->validation_digest, preview->validation_digest);

  auto receipt = accept_character_sheet_crops(db_, project_, project_dir_,
                                              acceptance(source, preview->validation_digest));
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->revision, 2u);
  ASSERT_EQ(receipt->added_reference_ids.size(), 5u);
  // Client keys are the prefix, a dash and the cell's number from 1, so crop index 0 answers to
  // "turn-1".
  EXPECT_EQ(receipt->client_key_mapping.at("turn-1"), receipt->added_reference_ids[0]);
  auto grown = load_latest_image_material_revision(db_, project_, project_dir_, set_.id);
  ASSERT_TRUE(grown) << grown.error().text();
  // Three pictures from SetUp plus five crops; the crops are appended, so they occupy positions 3
  // to 7.
  ASSERT_EQ(grown->images.size(), 8u);
  const ImageMaterialReference& front = grown->images[3];
  EXPECT_EQ(front.id, receipt->added_reference_ids[0]);
  EXPECT_EQ(front.role, "turnaround");
  // The brackets hold x, y, width and height in the sheet, as in the first cell of the grid test.
  EXPECT_EQ(front.purpose, "Auto-cropped turnaround cell 1 from [0,0,196,1024] [tag:front]");
  EXPECT_EQ(front.source_job_id, "sheet-1");
  EXPECT_EQ(front.source_artifact_id, "art-sheet-1");
  EXPECT_EQ(grown->images[7].purpose,
            "Auto-cropped turnaround cell 5 from [804,0,196,1024] [tag:back]");
  // The crop keeps the sheet's pixels.
  auto file = read_reference_image_file(front.path);
  ASSERT_TRUE(file) << file.error().text();
  std::vector<std::uint8_t> bytes(file->bytes.begin(), file->bytes.end());
  auto cut = image_codec::decode_rgba(bytes, [](auto, auto) { return true; });
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, 196u);
  EXPECT_EQ(cut->height, 1024u);
  // Row 512, column 98 of a crop 196 wide. This crop starts at (0, 0), so the point has the same
  // place in the sheet, inside the figure's columns 60 to 139.
  const std::size_t middle = (static_cast<std::size_t>(512) * 196 + 98) * 4;
  EXPECT_EQ(cut->pixels[middle], 40);
  EXPECT_EQ(cut->pixels[0], 255);

  // The repeat answers the receipt without a further revision.
  const std::size_t before = revisions();
  // Still sends expected revision 1 although the set is now at 2. The known operation id must
  // answer before a stale revision can refuse the call.
  auto repeat = accept_character_sheet_crops(db_, project_, project_dir_,
                                             acceptance(source, preview->validation_digest));
  ASSERT_TRUE(repeat) << repeat.error().text();
  EXPECT_EQ(repeat->added_reference_ids, receipt->added_reference_ids);
  EXPECT_EQ(revisions(), before);
  // Runs after both acceptances, so a staged crop left behind by either would be found.
  for (const auto& entry : fs::directory_iterator(tmp)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".character-sheet-crop-"))
        << entry.path();
  }
}

TEST_F(CharacterSheetCropTest, AcceptancesThatAreRefusedWriteNothing) {
  const DirectJobOutputSource source = job("sheet-1", Sheet(1000, 1024).figures(5, 1, 80, 600));
  const DirectJobOutputSource other = job("sheet-2", Sheet(1000, 1024).figures(5, 1, 60, 500));
  auto preview = preview_character_sheet_grid(db_, project_, {project_, other, L::kTurnaroundFive});
  ASSERT_TRUE(preview) << preview.error().text();
  // Pairs the first sheet with the digest of the second, so this input is refused even unaltered;
  // the last case relies on that.
  auto good = acceptance(source, preview->validation_digest);
  struct Case {
    const char* name;
    std::function<void(AcceptCharacterSheetCropsInput&)> change;
    std::string error;
  };
  // Each change spoils one more field while the digest stays wrong. The expected messages
  // therefore also fix the order: identity, role, prefix and source are checked before the digest.
  const std::vector<Case> cases = {
      {"another project", [](auto& in) { in.project_id = "other"; },
       "Character sheet acceptance identity is invalid"},
      {"a blank operation", [](auto& in) { in.operation_id = "  "; },
       "Character sheet acceptance identity is invalid"},
      {"the role in other letters", [](auto& in) { in.target_role = "Turnaround"; },
       "Character sheet layout does not match the target role"},
      {"the other layout's role", [](auto& in) { in.target_role = "expression"; },
       "Character sheet layout does not match the target role"},
      {"a blank prefix", [](auto& in) { in.client_key_prefix = " "; },
       "Character sheet client key prefix is invalid"},
      {"a long prefix", [](auto& in) { in.client_key_prefix = std::string(101, 'k'); },
       "Character sheet client key prefix is invalid"},
      {"an earlier revision's picture",
       [this](auto& in) {
         in.source = MaterialRevisionEvidenceSource{set_.id, 1, set_.images[0].id};
       },
       "Character sheet auto-crop requires a generated image job"},
      {"a digest of another sheet", [](auto&) {},
       "Character sheet changed after crop preview; preview it again"},
  };
  const std::size_t before = revisions();
  for (const Case& c : cases) {
    // A fresh copy, so one case's change does not leak into the next.
    AcceptCharacterSheetCropsInput in = good;
    c.change(in);
    auto receipt = accept_character_sheet_crops(db_, project_, project_dir_, in);
    ASSERT_FALSE(receipt) << c.name;
    EXPECT_EQ(receipt.error().text(), c.error) << c.name;
  }
  EXPECT_EQ(revisions(), before);
  // The project in the input must equal the one passed beside it, even for a preview.
  EXPECT_EQ(preview_character_sheet_grid(db_, project_, {"other", source, L::kTurnaroundFive})
                .error()
                .text(),
            "Character sheet project owner mismatch");

  // Nine expressions and twelve pictures already: the save's limit of twenty refuses them.
  const DirectJobOutputSource faces = job("faces", Sheet(768, 768).figures(3, 3, 120, 120));
  auto faces_preview =
      preview_character_sheet_grid(db_, project_, {project_, faces, L::kExpressionNine});
  ASSERT_TRUE(faces_preview) << faces_preview.error().text();
  MaterialSetDraft more = next_character_draft(set_, {});
  more.expected_revision = set_.revision;
  // Three pictures and nine more make twelve; the nine crops would bring the set to 21, one over
  // the limit.
  for (int i = 0; i < 9; ++i) {
    more.images.push_back({"extra-" + std::to_string(i), picture_beside("seed", "seed.png"),
                           "extra", std::string("outfit"), std::nullopt, std::nullopt,
                           std::nullopt});
  }
  auto twelve = save_image_material_revision(db_, project_, project_dir_, more, std::nullopt);
  ASSERT_TRUE(twelve) << twelve.error().text();
  // Names the revision just saved, not the one in set_, so that the picture limit and not a stale
  // revision causes the refusal.
  AcceptCharacterSheetCropsInput in{"faces-op",
                                    project_,
                                    set_.id,
                                    twelve->set.revision,
                                    faces,
                                    L::kExpressionNine,
                                    faces_preview->validation_digest,
                                    "expression",
                                    "face"};
  auto full = accept_character_sheet_crops(db_, project_, project_dir_, in);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(),
            "Material sets require 1 to 20 images; brand kits may be saved without image "
            "references");
}

}  // namespace
}  // namespace nuvra::domain::image_materials
