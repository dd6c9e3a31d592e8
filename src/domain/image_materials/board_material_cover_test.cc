// A board node's material cover against a real data directory: the kinds each node type
// shows, selections that name nothing, and one read per revision in a scan.
#include "domain/image_materials/board_material_cover.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/image_materials/material_set_store.h"
#include "domain/image_materials/material_test_fixture.h"

namespace nuvra::domain::image_materials {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Both memos live as long as one test, so all calls through cover() act as a single scan.
class BoardMaterialCoverTest : public MaterialProjectTest {
 protected:
  // Saves a new set with one picture, whose revision is 1, the number the tests select. A failed
  // save is reported and gives an empty set.
  ImageMaterialSet make(std::string kind) {
    const std::string png = picture_beside("board", "board.png");
    MaterialSetDraft d;
    d.kind = std::move(kind);
    d.title = "Board " + d.kind;
    d.images.push_back({"k", png, "Front", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    auto saved = save_image_material_revision(db_, project_, project_dir_, d, std::nullopt);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->set : ImageMaterialSet{};
  }
  // An empty type leaves the member out altogether, which is how the tests build a node without a
  // type.
  static bj::value node(std::string_view type, bj::value set_id, bj::value revision) {
    bj::object n{{"data", bj::object{{"materialSelection",
                                      bj::object{{"setId", set_id}, {"revision", revision}}}}}};
    if (!type.empty()) n["type"] = type;
    return n;
  }
  std::optional<std::string> cover(const bj::value& n) {
    return board_node_material_cover(n, roots_, project_, covers_, db_);
  }

  BoardRootMemo roots_;
  BoardCoverMemo covers_;
};

TEST_F(BoardMaterialCoverTest, EachNodeTypeShowsItsKindOnly) {
  const ImageMaterialSet brand = make("brand");
  const ImageMaterialSet character = make("character");
  const ImageMaterialSet product = make("product");
  const std::string brand_cover = brand.images[0].path;
  // Each kind is tried with a node type that shows it and with one that does not. A missing type
  // and "scene" both expect a character set, so the first shows one and the second refuses a
  // product.
  struct Case {
    std::string type;
    const ImageMaterialSet* set;
    bool shown;
  } cases[] = {
      {"brand_kit", &brand, true},
      {"brand_kit", &product, false},
      {"product_asset", &product, true},
      {"product_asset", &character, false},
      {"character_asset", &character, true},
      {"character_asset", &brand, false},
      {"", &character, true},
      {"scene", &product, false},
  };
  for (const Case& c : cases) {
    auto found = cover(node(c.type, bj::value(c.set->id), bj::value(1)));
    EXPECT_EQ(found.has_value(), c.shown) << c.type << " " << kind_text(c.set->kind);
    if (found) {
      EXPECT_EQ(*found, c.set->images[0].path) << c.type;
    }
  }
  // By now the brand revision has been looked up for a brand_kit node and refused to a
  // character_asset node; the refusal must not have changed the remembered entry.
  EXPECT_EQ(cover(node("brand_kit", bj::value(brand.id), bj::value(1))), brand_cover);
}

TEST_F(BoardMaterialCoverTest, SelectionsThatNameNothingGiveNothingAndReadsAreRemembered) {
  const ImageMaterialSet set = make("character");
  // The first four fail in selected_revision: one past the 32-bit range, negative, a double and a
  // string. Revision 2 is well formed and gets as far as the store, where it fails and is
  // remembered under its own key, apart from revision 1. The last two have no selection to read.
  const bj::value bad[] = {
      node("", bj::value(set.id), bj::value(std::uint64_t{1} << 32)),
      node("", bj::value(set.id), bj::value(-1)),
      node("", bj::value(set.id), bj::value(1.0)),
      node("", bj::value(set.id), bj::value("1")),
      node("", bj::value(7), bj::value(1)),
      node("", bj::value(set.id), bj::value(2)),
      bj::object{{"data", bj::object{}}},
      bj::value("node"),
  };
  for (const bj::value& n : bad) EXPECT_FALSE(cover(n)) << bj::serialize(n);

  ASSERT_TRUE(cover(node("", bj::value(set.id), bj::value(1))));
  // The scan read the revision once: a changed manifest is not read again.
  std::ofstream(*project_materials_images_dir(project_dir_, set.id, 1) / "manifest.json",
                std::ios::app)
      << " ";
  // Another node type than in the call above, but with the same expected kind and the same key, so
  // the remembered entry answers.
  EXPECT_TRUE(cover(node("character_asset", bj::value(set.id), bj::value(1))));
  // The appended space leaves the manifest valid JSON, so only a check of its exact bytes can
  // refuse it.
  BoardRootMemo fresh_roots;
  BoardCoverMemo fresh_covers;
  EXPECT_FALSE(board_node_material_cover(node("", bj::value(set.id), bj::value(1)), fresh_roots,
                                         project_, fresh_covers, db_))
      << "a new scan reads the changed manifest and finds it broken";
  // Called directly, the load gives the error text that the cover lookup drops.
  auto read = load_image_material_revision_for_read(db_, project_, project_dir_, set.id, 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Material manifest integrity check failed");
  // A project without a root is remembered as absent.
  EXPECT_FALSE(board_node_material_cover(node("", bj::value(set.id), bj::value(1)), fresh_roots,
                                         "project-none", fresh_covers, db_));
  // The key is present with an empty value, which tells a remembered failure from a project that
  // was not asked for.
  EXPECT_TRUE(fresh_roots.contains("project-none"));
  EXPECT_FALSE(fresh_roots.at("project-none"));
}

}  // namespace
}  // namespace nuvra::domain::image_materials
