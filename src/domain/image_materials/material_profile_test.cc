// Profiles of product and character sets as read from a manifest and as a save fits them to
// the set, the roles of each kind of set, and the website address rule.
#include "domain/image_materials/material_profile.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/record_cases.h"

namespace nuvra::domain::image_materials {
namespace {

// Folds both outcomes into one string, so a single table can hold addresses and refusals. The
// "refused: " prefix keeps an error text from passing for a returned address.
std::string website(std::string_view typed) {
  auto r = normalize_public_https_website(typed);
  return r ? *r : "refused: " + r.error().text();
}

TEST(MaterialProfile, WebsiteAddresses) {
  const std::string refused = "refused: Enter a valid public HTTPS website";
  // A missing scheme is read as https, the fragment is dropped and the query kept. Port 443
  // disappears because it is the https default, while 8443 is refused, and so is a user name with
  // or without a password. The international row splits its literals after \xbc and \x9f because a
  // hex escape takes in every hex digit that follows: without the split, the c of "cher" and the e
  // of "e?q" would become part of the escape.
  const std::pair<std::string_view, std::string> cases[] = {
      {"  shop.Example.com ", "https://shop.example.com/"},
      {"https://example.com/a?b=1#top", "https://example.com/a?b=1"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"HTTPS://example.com", "https://example.com/"},
      {"http://example.com", refused},
      {"https://user@example.com", refused},
      {"https://user:pw@example.com", refused},
      {"https://example.com:8443", refused},
      {"ftp://example.com", refused},
      {"   ", refused},
      {"https://exa mple.com", refused},
      {"https://example.com/\x01", refused},
      {"https://example.com/\xc2\x85", refused},
      // Read as a browser reads them: international names in their ASCII form, other
      // characters percent-encoded, backslashes as slashes, dot segments resolved.
      {"B\xc3\xbc"
       "cher.Example/Stra\xc3\x9f"
       "e?q=\xc3\xa4 x#top",
       "https://xn--bcher-kva.example/Stra%C3%9Fe?q=%C3%A4%20x"},
      {"https://ex%41mple.com/a%2Fb", "https://example.com/a%2Fb"},
      {"example.com\\a\\b?c=\\", "https://example.com/a/b?c=%5C"},
      {"https://example.com/a/./b/../c/..", "https://example.com/a/"},
      {"https://example.com/#not part of it", "https://example.com/"},
      {"https://\xe2\x80\x8d.example/", refused},
      {"https://exa<mple.com/", refused},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(website(typed), expected) << typed;
  EXPECT_EQ(website("https://example.com/" + std::string(2020, 'a')),
            "https://example.com/" + std::string(2020, 'a'));
  // 20 + 2,029 makes 2,049 characters, which is too long; the two lengths bracket the limit
  // without fixing its exact value.
  EXPECT_EQ(website("https://example.com/" + std::string(2029, 'a')), refused);
}

TEST(MaterialProfile, ReadingTakesAliasesAndRefusesStrangers) {
  // The kind comes last in this input, so reading must find it wherever it stands among the keys.
  // The link uses the snake_case alias.
  auto product = from_json_text<ImageMaterialProfile>(
      R"({"price":"9","product_link":"x.example","kind":"product"})");
  ASSERT_TRUE(product) << product.error().text();
  const auto& p = std::get<ProductMaterialProfile>(*product);
  EXPECT_EQ(p.product_link, "x.example");
  // Writing does not repeat the input: the kind moves to the front, the alias becomes
  // `productLink`, and the link goes ahead of the price although it was read after it.
  const std::string written = to_json_text(*product);
  EXPECT_TRUE(written.starts_with(R"({"kind":"product","productLink":"x.example","price":"9")"))
      << written;
  // An unset brand is written as null, not left out.
  EXPECT_NE(written.find(R"("brand":null)"), std::string::npos) << written;

  // The kind alone is a complete character profile; the other fields fall back to empty texts and
  // lists.
  auto character = from_json_text<ImageMaterialProfile>(R"({"kind":"character"})");
  ASSERT_TRUE(character) << character.error().text();
  // Comparing the whole text fixes the order of the keys as well as their names, so reordering the
  // record's fields fails here.
  EXPECT_EQ(to_json_text(*character),
            R"({"kind":"character","identityType":"","storyRole":"","visualIdentity":"",)"
            R"("faceHairWardrobe":[],"signatureTraits":[],"personalityAndExpression":"",)"
            R"("immutableTraits":[],"permittedVariations":[],"generationGuidance":""})");

  // The errors are fragments to be found inside the full text, because a reader of JSON text may
  // add a position; the `sku` row stops just before the column number. Two spellings of one field
  // in the same object count as a duplicate, reported under the camelCase name. A brand without a
  // revision fails with the error of the nested record.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"price":"9"})", "missing field `kind`"},
      {R"({"kind":"brand"})", "unknown variant `brand`, expected one of `product`, `character`"},
      {R"({"kind":"product","sku":"1"})",
       "unknown field `sku`, expected one of `productLink`, `product_link`, `price`, `audience`, "
       "`brand`, `category`, `collection`, `sellingPoints`, `selling_points`, `materials`, "
       "`shapeAndDimensions`, `shape_and_dimensions`, `packaging`, `immutableDetails`, "
       "`immutable_details`, `permittedVariations`, `permitted_variations`, "
       "`generationGuidance`, `generation_guidance` at line 1 column"},
      {R"({"kind":"product","productLink":"a","product_link":"b"})",
       "duplicate field `productLink`"},
      {R"({"kind":"product","brand":{"setId":"s"}})", "missing field `revision`"},
  };
  for (const auto& [text, error] : refusals) {
    auto read = from_json_text<ImageMaterialProfile>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().text().find(error), std::string::npos)
        << text << ": " << read.error().text();
  }
}

TEST(MaterialProfile, BrandLinksAndKitsByTheSharedRules) {
  using nuvra::testing::expect_record_cases;
  // The revision must fit an unsigned 32-bit integer: 4294967296 is 2^32, one past the largest
  // value. Null is refused for `title`, a plain string that may only be left out, but accepted for
  // `brandKit`, which is optional. In the array form the values go by position and the tail may be
  // missing: two values cover the required set id and revision, one does not.
  expect_record_cases<ImageMaterialProductBrand>({
      {R"({"setId":"s","revision":3})", ""},
      {R"({"setId":"s"})", "missing field `revision`"},
      {R"({"revision":3})", "missing field `setId`"},
      {R"({"setId":"s","revision":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"setId":"s","revision":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"setId":"s","revision":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"setId":"s","revision":3,"title":null})", "invalid type: null, expected a string"},
      {R"({"setId":"s","revision":3,"brandKit":null})", ""},
      {R"({"setId":"s","revision":3,"brandKit":{"colors":["#fff"],"tone":"calm"}})", ""},
      {R"({"setId":"s","revision":3,"brandKit":{"colors":null}})",
       "invalid type: null, expected a sequence"},
      {R"(["s",3])", ""},
      {R"(["s",3,"t","d"])", ""},
      {R"(["s"])", "invalid length 1, expected struct ImageMaterialProductBrand with 5 elements"},
      {R"({"setId":"s","revision":3,"note":1})",
       "unknown field `note`, expected one of `setId`, `revision`, `title`, `description`, "
       "`brandKit`"},
  });
  // A kit has no required field, so an empty array will do. An entry of `colorRecords` is stricter
  // and must be whole: five values by position pass, while an object without `confirmed` is
  // refused.
  expect_record_cases<ImageMaterialBrandKit>({
      {"[]", ""},
      {R"({"website":"https://a.example","colorRecords":[["#000","light","site","e",true]]})",
       ""},
      {R"({"colorRecords":[{"value":"#000","mode":"light","source":"site","evidence":"e"}]})",
       "missing field `confirmed`"},
      {R"({"font":"x"})",
       "unknown field `font`, expected one of `website`, `colors`, `darkColors`, "
       "`colorRecords`, `fonts`, `tone`, `audience`, `guidance`"},
  });
  auto brand = from_json_text<ImageMaterialProductBrand>(R"({"setId":"s","revision":3})");
  ASSERT_TRUE(brand);
  EXPECT_EQ(to_json_text(*brand),
            R"({"setId":"s","revision":3,"title":"","description":"","brandKit":null})");
  // A profile can also be read from an array, whose first element names the kind; with nothing
  // after it the result equals a default character profile.
  auto character = from_json_value<ImageMaterialProfile>(boost::json::array{"character"});
  ASSERT_TRUE(character) << character.error().text();
  EXPECT_EQ(std::get<CharacterMaterialProfile>(*character), CharacterMaterialProfile{});
  // The snake_case aliases hold for character profiles too, and are likewise written back in
  // camelCase.
  auto role = from_json_text<ImageMaterialProfile>(R"({"kind":"character","story_role":"lead"})");
  ASSERT_TRUE(role);
  EXPECT_NE(to_json_text(*role).find(R"("storyRole":"lead")"), std::string::npos);
}

TEST(MaterialProfile, NormalisingChecksKindTextsAndLists) {
  ProductMaterialProfile product;
  product.product_link = " shop.example.com ";
  // 120 characters and four spaces make 124, so this price passes only if it is trimmed before it
  // is counted.
  product.price = "  " + std::string(120, 'p') + "  ";
  product.selling_points = {"  light  ", "warm"};
  auto normalized =
      normalize_material_profile(ImageMaterialKind::kProduct, ImageMaterialProfile(product));
  // The result wraps an optional profile, so success and presence are two separate checks, and
  // reaching the profile below takes two dereferences.
  ASSERT_TRUE(normalized && *normalized) << normalized.error().text();
  const auto& p = std::get<ProductMaterialProfile>(**normalized);
  EXPECT_EQ(p.product_link, "https://shop.example.com/");
  EXPECT_EQ(p.price, std::string(120, 'p'));
  EXPECT_EQ(p.selling_points, (std::vector<std::string>{"light", "warm"}));

  struct Case {
    std::string name;
    ImageMaterialKind kind;
    ImageMaterialProfile profile;
    std::string error;
  };
  // Each builder starts from a default profile and changes one thing, so a refusal can be traced
  // to that change.
  auto product_with = [](auto change) {
    ProductMaterialProfile p;
    change(p);
    return ImageMaterialProfile(p);
  };
  auto character_with = [](auto change) {
    CharacterMaterialProfile c;
    change(c);
    return ImageMaterialProfile(c);
  };
  // The limits are tried one step outside: 121 characters for 120, 13 entries for 12, 501 for 500.
  // The 13 selling points are blank as well, yet the count is what gets reported. In the blank
  // trait row the first entry is valid, so one bad entry is enough to refuse the list. Revision 0
  // does not count as a saved brand revision.
  const Case cases[] = {
      {"product on a brand", ImageMaterialKind::kBrand, ProductMaterialProfile{},
       "Material profile kind does not match the material set"},
      {"character on a product", ImageMaterialKind::kProduct, CharacterMaterialProfile{},
       "Material profile kind does not match the material set"},
      {"http link", ImageMaterialKind::kProduct,
       product_with([](auto& p) { p.product_link = "http://shop.example.com"; }),
       "Enter a valid public HTTPS website"},
      {"long price", ImageMaterialKind::kProduct,
       product_with([](auto& p) { p.price = std::string(121, 'p'); }),
       "Product price must contain at most 120 characters"},
      {"13 selling points", ImageMaterialKind::kProduct,
       product_with([](auto& p) { p.selling_points.assign(13, ""); }),
       "Material product selling points supports at most 12 entries"},
      {"brand revision 0", ImageMaterialKind::kProduct, product_with([](auto& p) {
         p.brand = ImageMaterialProductBrand{"brand-1", 0};
       }),
       "Choose a saved brand revision"},
      {"brand set id", ImageMaterialKind::kProduct, product_with([](auto& p) {
         p.brand = ImageMaterialProductBrand{"a b", 1};
       }),
       "Invalid material set id"},
      {"blank trait", ImageMaterialKind::kCharacter, character_with([](auto& c) {
         c.signature_traits = {"ok", "   "};
       }),
       "Material character signature traits entries must contain 1 to 500 characters"},
      {"long story role", ImageMaterialKind::kCharacter,
       character_with([](auto& c) { c.story_role = std::string(501, 'r'); }),
       "Character story role must contain at most 500 characters"},
  };
  for (const Case& c : cases) {
    auto refused = normalize_material_profile(c.kind, c.profile);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.error) << c.name;
  }
  // Guidance has a wider limit than the other texts: 4,000 characters pass here, while a story
  // role is refused at 501.
  auto guidance = normalize_material_profile(
      ImageMaterialKind::kCharacter,
      character_with([](auto& c) { c.generation_guidance = std::string(4000, 'g'); }));
  EXPECT_TRUE(guidance) << "4,000 characters of guidance pass";
  // A set without a profile is accepted. The single dereference reaches the optional inside the
  // result, so this line expects an empty optional, not a failed call.
  EXPECT_FALSE(*normalize_material_profile(ImageMaterialKind::kCustom, std::nullopt));
}

TEST(MaterialProfile, RolesOfEachKind) {
  // A role is trimmed before it is matched, and a missing or blank one becomes "reference".
  // Matching respects case, so "Hero" is refused, and the roles depend on the kind: "portrait"
  // suits a character but not a custom set.
  struct Case {
    ImageMaterialKind kind;
    std::optional<std::string> role;
    std::string expected;
  } cases[] = {
      {ImageMaterialKind::kCharacter, " portrait ", "portrait"},
      {ImageMaterialKind::kCharacter, std::nullopt, "reference"},
      {ImageMaterialKind::kCharacter, "  ", "reference"},
      {ImageMaterialKind::kCharacter, "hero", "Invalid Character material image role"},
      {ImageMaterialKind::kProduct, "in_use", "in_use"},
      {ImageMaterialKind::kProduct, "Hero", "Invalid Product material image role"},
      {ImageMaterialKind::kBrand, "reference", "reference"},
      {ImageMaterialKind::kBrand, "logo", "Invalid Brand material image role"},
      {ImageMaterialKind::kCustom, "portrait", "Invalid Custom material image role"},
  };
  for (const Case& c : cases) {
    // A label and an error text share the `expected` column, so each row needs just one text to
    // compare.
    auto label = material_reference_kind_label(c.kind, c.role);
    EXPECT_EQ(label ? *label : label.error().text(), c.expected) << c.role.value_or("<none>");
  }
}

}  // namespace
}  // namespace nuvra::domain::image_materials
