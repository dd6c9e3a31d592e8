// Brand kits as read and as a save checks them: empty kits dropped, limits, the colour records
// rebuilt to one per listed colour, a brand set saved with its kit and no pictures, and the
// products that link to it.
#include "domain/image_materials/brand_kit.h"

#include <gtest/gtest.h>

#include <functional>

#include "domain/company/company_service.h"
#include "domain/image_materials/material_set_store.h"
#include "domain/image_materials/material_test_fixture.h"

namespace nuvra::domain::image_materials {
namespace {

using Record = ImageMaterialBrandColorRecord;

// Missing members read as their defaults and are all written out again, in the order of the
// record.
TEST(BrandKit, ReadingAndEmptyKits) {
  auto empty = from_json_text<ImageMaterialBrandKit>("{}");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(to_json_text(*empty),
            R"({"website":"","colors":[],"darkColors":[],"colorRecords":[],"fonts":[],)"
            R"("tone":"","audience":"","guidance":""})");
  // Null in place of a text, a member the record does not know, and a colour record without
  // "confirmed": that field has no default in reading, though the struct starts it as false.
  for (const char* bad : {R"({"website":null})", R"({"logo":"x"})",
                          R"({"colorRecords":[{"value":"#fff","mode":"light","source":"manual",)"
                          R"("evidence":"e"}]})"}) {
    EXPECT_FALSE(from_json_text<ImageMaterialBrandKit>(bad)) << bad;
  }
  // Records with no listed colour leave the kit empty. The drop comes before the check of the
  // kind, so the character set gets the same answer as the brand set and no error.
  ImageMaterialBrandKit records_only;
  records_only.color_records = {{"#fff", "light", "manual", "e", true},
                                {"#000", "dark", "manual", "e", true}};
  for (auto kind : {ImageMaterialKind::kBrand, ImageMaterialKind::kCharacter}) {
    auto dropped = validate_brand_kit(kind, records_only);
    ASSERT_TRUE(dropped) << dropped.error().text();
    EXPECT_FALSE(*dropped);
  }
  // Trimming empties the tone, so the kit is dropped. Were the blanks kept, a character set would
  // be refused for having brand details.
  ImageMaterialBrandKit blank_tone;
  blank_tone.tone = "   ";
  EXPECT_FALSE(*validate_brand_kit(ImageMaterialKind::kCharacter, blank_tone));
}

// Four records go in and three come out, one for each of the two light colours and the one dark
// colour, in that order.
TEST(BrandKit, ColourRecordsAreRebuiltPerListedColour) {
  ImageMaterialBrandKit kit;
  kit.website = " brand.example.com ";
  kit.colors = {" #FFAA00 ", "#111111"};
  kit.dark_colors = {"#ffaa00"};
  kit.fonts = {"Inter"};
  // Each record tries one rule. The first matches once case and blanks are ignored; the second has
  // a mode that does not match; the third is a second light record for the same colour and loses
  // to the first; the fourth is unconfirmed, but its colour is not listed, so it causes no
  // refusal.
  kit.color_records = {{" #ffaa00", "light", " website_theme_color ", " meta tag ", true},
                       {"#111111", "Light", "manual", "typed", true},
                       {"#ffaa00", "light", "manual", "not listed dark", true},
                       {"#999999", "light", "manual", "unlisted", false}};
  auto checked = validate_brand_kit(ImageMaterialKind::kBrand, kit);
  ASSERT_TRUE(checked && *checked) << checked.error().text();
  const ImageMaterialBrandKit& k = **checked;
  // An address without a scheme gets https and the root path, and its outer blanks are gone.
  EXPECT_EQ(k.website, "https://brand.example.com/");
  EXPECT_EQ(k.colors, (std::vector<std::string>{"#FFAA00", "#111111"}));
  ASSERT_EQ(k.color_records.size(), 3u);
  EXPECT_EQ(k.color_records[0],
            (Record{"#FFAA00", "light", "website_theme_color", "meta tag", true}));
  EXPECT_EQ(k.color_records[1],
            (Record{"#111111", "light", "legacy", "Imported from a legacy brand kit", true}))
      << "a record whose mode is written otherwise serves no colour";
  // Both records for this colour are light, so the dark entry finds none and gets the legacy one.
  EXPECT_EQ(k.color_records[2],
            (Record{"#ffaa00", "dark", "legacy", "Imported from a legacy brand kit", true}));
}

// Each case alters an empty kit to break one rule and compares the whole error text, so a check
// that answered in place of the expected one would show.
TEST(BrandKit, Refusals) {
  struct Case {
    std::string name;
    ImageMaterialKind kind;
    std::function<void(ImageMaterialBrandKit&)> change;
    std::string error;
  };
  // A record that passes every check; the record cases below spoil one field of a copy.
  const Record ok{"#fff", "light", "manual", "typed", true};
  for (const Case& c : std::vector<Case>{
           {"tone on a character", ImageMaterialKind::kCharacter, [](auto& k) { k.tone = "calm"; },
            "Brand details require a brand material set"},
           {"http website", ImageMaterialKind::kBrand,
            [](auto& k) { k.website = "http://brand.example.com"; },
            "Enter a valid public HTTPS website"},
           {"long tone", ImageMaterialKind::kBrand, [](auto& k) { k.tone = std::string(501, 't'); },
            "Brand tone must contain at most 500 characters"},
           {"nine colours", ImageMaterialKind::kBrand, [](auto& k) { k.colors.assign(9, "#fff"); },
            "Brand colors support at most 8 entries"},
           {"blank font", ImageMaterialKind::kBrand, [](auto& k) { k.fonts = {"  "}; },
            "Brand fonts must contain 1 to 120 characters per entry"},
           {"17 records", ImageMaterialKind::kBrand,
            [&](auto& k) {
              // The tone keeps the kit from counting as empty. With records alone it would be
              // dropped with success before they are counted.
              k.tone = "calm";
              k.color_records.assign(17, ok);
            },
            "Brand colors support at most 16 source records"},
           {"unconfirmed", ImageMaterialKind::kBrand,
            [&](auto& k) {
              // The colour has to be listed for its record to be checked at all, here and in the
              // two cases below.
              k.colors = {"#fff"};
              k.color_records = {ok};
              k.color_records[0].confirmed = false;
            },
            "Brand colors must be confirmed before saving"},
           {"source", ImageMaterialKind::kBrand,
            [&](auto& k) {
              k.colors = {"#fff"};
              k.color_records = {ok};
              // Only the full names are accepted, so the beginning of "website_css_token" is not
              // enough.
              k.color_records[0].source = "website";
            },
            "Brand color source is invalid"},
           {"evidence", ImageMaterialKind::kBrand,
            [&](auto& k) {
              k.colors = {"#fff"};
              k.color_records = {ok};
              // Two blanks are trimmed to nothing before the length is tested, so this counts as 0
              // characters.
              k.color_records[0].evidence = "  ";
            },
            "Brand color evidence must contain 1 to 240 characters"},
       }) {
    ImageMaterialBrandKit kit;
    c.change(kit);
    auto refused = validate_brand_kit(c.kind, kit);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.error) << c.name;
  }
  ImageMaterialBrandKit tone;
  // The limit itself is allowed, while the 501 characters in the table are refused.
  tone.tone = std::string(500, 't');
  EXPECT_TRUE(validate_brand_kit(ImageMaterialKind::kBrand, tone)) << "500 characters pass";
}

// Takes the database and the project directory from the base and adds only a suite name.
class BrandKitSaveTest : public MaterialProjectTest {};

TEST_F(BrandKitSaveTest, ABrandSetIsSavedWithItsCheckedKitAndProductsLinkToIt) {
  MaterialSetDraft d;
  d.kind = "brand";
  d.title = "Acme";
  // The kit goes in as raw JSON, so the save has to parse it as well as check it; the last step of
  // this test relies on that for an unknown member.
  d.brand_kit = RawJson{R"({"colors":[" #123456 "],"fonts":["Inter","Lora"]})"};
  auto saved = save_image_material_revision(db_, project_, project_dir_, d, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_TRUE(saved->set.brand_kit);
  const auto& kit = saved->set.brand_kit;
  EXPECT_EQ(kit->colors, std::vector<std::string>{"#123456"});
  // The JSON lists no colour records, so this one was made by the rebuild for the single colour.
  ASSERT_EQ(kit->color_records.size(), 1u);
  EXPECT_EQ(kit->color_records[0].source, "legacy");
  // The stored preview has the colour without its blanks, so it comes from the checked kit and not
  // from the draft's text.
  EXPECT_EQ(storage::first_column_text(
                db_, "SELECT brand_preview_json FROM image_material_set_summaries"),
            R"({"primaryColor":"#123456","fontCount":2})");

  // A product linking to that brand takes its title, description and checked kit.
  const std::string png = picture_beside("brand", "front.png");
  // Set id and revision are spliced into the profile JSON, so the same draft serves a good link, a
  // link to the wrong kind and a link to a revision that does not exist.
  auto product_linking = [&](const std::string& set_id, std::uint32_t revision) {
    MaterialSetDraft p;
    p.kind = "product";
    p.title = "Kettle";
    p.images.push_back({"k", png, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    p.profile = RawJson{R"({"kind":"product","brand":{"setId":")" + set_id + R"(","revision":)" +
                        std::to_string(revision) + "}}"};
    return save_image_material_revision(db_, project_, project_dir_, p, std::nullopt);
  };
  auto product = product_linking(saved->set.id, 1);
  ASSERT_TRUE(product) << product.error().text();
  const auto& profile = product->set.profile;
  ASSERT_TRUE(profile);
  const auto& link = *std::get<ProductMaterialProfile>(*profile).brand;
  EXPECT_EQ(link.title, "Acme");
  ASSERT_TRUE(link.brand_kit);
  EXPECT_EQ(link.brand_kit->fonts.size(), 2u);
  // The linked set exists in the same project, so only its kind can be the reason for the refusal.
  auto to_product = product_linking(product->set.id, 1);
  ASSERT_FALSE(to_product);
  EXPECT_EQ(to_product.error().text(), "A product must link to a brand kit in the same project");
  // The set is a brand but was saved once, so revision 9 is not there.
  auto missing = product_linking(saved->set.id, 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Material revision not found in this project");

  // The tone alone would pass. The error must name the unknown member; the rest of its text is
  // left open.
  d.brand_kit = RawJson{R"({"tone":"calm","slogan":"x"})"};
  auto unknown = save_image_material_revision(db_, project_, project_dir_, d, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("slogan"), std::string::npos) << unknown.error().text();
}

}  // namespace
}  // namespace nuvra::domain::image_materials
