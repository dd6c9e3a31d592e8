// The GLB and background checks at their edges: framing, limits, accessors, transforms,
// primitives, skins and embedded images, each case with the message that must come first.
#include "domain/design_boards/previs_asset_inspection.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/previs_test_files.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;
using namespace design_boards::testing;

// Builds a GLB from the shared triangle document after one edit, so a case differs from a valid
// model in one known way. The edit runs on the root object before it is serialised. The BIN chunk
// stays 36 zero bytes unless given, and no declared length is adjusted to the edit, so cases can
// make the two disagree.
std::string with_doc(const std::function<void(bj::object&)>& edit,
                     std::string bin = std::string(36, '\0')) {
  // The default 36 bytes are the triangle's three positions, each of three 4-byte floats: 3 * 12 =
  // 36.
  bj::value doc = triangle_document();
  edit(doc.as_object());
  return glb_of(doc, std::move(bin));
}

// The parentheses matter: braces would build a two-element array holding n and v instead of n
// copies of v.
bj::array many(std::size_t n, const bj::value& v) { return bj::array(n, v); }

// A document with the given images, each PNG in its own view after the triangle's.
std::string with_images(const std::vector<std::string>& pictures) {
  bj::value doc = triangle_document();
  std::string bin(36, '\0');
  // The triangle has one view, so the first picture's view gets index 1 and the next index 2.
  auto& views = doc.as_object()["bufferViews"].as_array();
  bj::array images;
  for (const auto& p : pictures) {
    // The image is added before its view, while views.size() is still the index that the view is
    // about to take.
    images.push_back(bj::object{{"bufferView", views.size()}, {"mimeType", "image/png"}});
    // The offset is the BIN size before this picture is appended, and the length leaves out the
    // padding that follows. The padding to a multiple of four keeps the next picture's offset
    // aligned.
    views.push_back(
        bj::object{{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", p.size()}});
    bin += p;
    while (bin.size() % 4) bin.push_back('\0');
  }
  // Adding a key can move the object's members in memory, so this has to stay after the last use
  // of the views reference.
  doc.as_object()["images"] = std::move(images);
  // The buffer has to declare the grown BIN, padding included. With the triangle's old length the
  // model would be refused for its buffer before an image is looked at.
  doc.as_object()["buffers"] = bj::array{bj::object{{"byteLength", bin.size()}}};
  return glb_of(doc, bin);
}

TEST(GlbInspection, MeasuresAValidModel) {
  auto limits = inspect_glb_model(triangle_glb());
  ASSERT_TRUE(limits) << limits.error().text();
  // The expected record is the whole file's size, one triangle, no joints, and 36 decoded bytes
  // for three positions of 12 bytes.
  EXPECT_EQ(*limits, (PrevisAssetLimits{triangle_glb().size(), 1, 0, 36}));
}

TEST(GlbInspection, EdgeCasesGiveTheirFirstMessage) {
  const std::string good = triangle_glb();
  // Overwrites four bytes of the valid file with v, lowest byte first, as GLB stores its numbers.
  // Offset 4 is the version, 8 the total length and 12 the JSON chunk's length. The values used at
  // 12 isolate one rule each: 6 is not a multiple of four, while 2,097,156 is one, and is the
  // first such length above 2 MiB.
  auto patched = [&](std::size_t at, std::uint32_t v) {
    std::string b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  // Each row pairs a file with the message of its first failing check. Limits come in pairs, the
  // largest accepted value and the next one, such as 1024 and 1025 accessors or 512 and 513 nodes,
  // so a shifted comparison fails one of the two.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"19 bytes", good.substr(0, 19), "Invalid GLB header"},
      {"magic", "gltf" + good.substr(4), "Invalid GLB header"},
      {"version 1", patched(4, 1), "Invalid GLB header"},
      {"length off by one", patched(8, good.size() + 1), "Invalid GLB header"},
      {"json length 0", patched(12, 0), "Invalid GLB JSON chunk"},
      {"json length 6", patched(12, 6), "Invalid GLB JSON chunk"},
      {"json over 2 MiB", patched(12, 2'097'156), "Invalid GLB JSON chunk"},
      {"json of 2 MiB",
       glb_container(bj::serialize(triangle_document()) +
                         std::string(2'097'152 - bj::serialize(triangle_document()).size(), ' '),
                     std::string(36, '\0')),
       nullptr},
      {"extensionsRequired empty",
       with_doc([](bj::object& d) { d["extensionsRequired"] = bj::array(); }), nullptr},
      {"extensionsRequired",
       with_doc([](bj::object& d) { d["extensionsRequired"] = bj::array{"KHR_draco"}; }),
       "Unsupported GLB extension"},
      {"extensionsRequired not array",
       with_doc([](bj::object& d) { d["extensionsRequired"] = "x"; }), "Unsupported GLB extension"},
      {"asset version", with_doc([](bj::object& d) {
         d["asset"] = bj::object{{"version", "1.0"}};
       }),
       "Unsupported GLB extension"},
      {"no BIN",
       [] {
         // The file is put together by hand so that it ends after its JSON chunk. The header and
         // the chunk are otherwise well formed, which lets the check for the missing BIN be the
         // first to fail.
         std::string json = bj::serialize(triangle_document());
         while (json.size() % 4) json.push_back(' ');
         std::string out = "glTF";
         put_le32(out, 2);
         // The total is the 12-byte file header, the 8-byte chunk header and the padded JSON,
         // hence 20 plus its size.
         put_le32(out, 20 + json.size());
         put_le32(out, json.size());
         return out + "JSON" + json;
       }(),
       "GLB requires embedded BIN"},
      {"byte after BIN",
       [&] {
         std::string b = good + "x";
         // The total length is rewritten to count the extra byte. Otherwise the header check would
         // fail first and the trailing byte would not be reached.
         for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<char>((b.size() >> (8 * i)) & 0xff);
         return b;
       }(),
       "External or animated GLB is unsupported"},
      {"second buffer", with_doc([](bj::object& d) {
         d["buffers"].as_array().push_back(bj::object{{"byteLength", 1}});
       }),
       "External or animated GLB is unsupported"},
      {"buffer uri",
       with_doc([](bj::object& d) { d["buffers"].as_array()[0].as_object()["uri"] = "a.bin"; }),
       "External or animated GLB is unsupported"},
      {"bin three over",
       with_doc([](bj::object& d) { d["buffers"].as_array()[0].as_object()["byteLength"] = 33; }),
       nullptr},
      {"bin four over",
       with_doc([](bj::object& d) { d["buffers"].as_array()[0].as_object()["byteLength"] = 32; }),
       "External or animated GLB is unsupported"},
      {"animations", with_doc([](bj::object& d) { d["animations"] = bj::array{bj::object{}}; }),
       "External or animated GLB is unsupported"},
      {"1024 accessors",
       with_doc([](bj::object& d) { d["accessors"] = many(1024, d["accessors"].as_array()[0]); }),
       nullptr},
      {"1025 accessors",
       with_doc([](bj::object& d) { d["accessors"] = many(1025, d["accessors"].as_array()[0]); }),
       "GLB structure exceeds limits"},
      {"512 nodes", with_doc([](bj::object& d) { d["nodes"] = many(512, bj::object{}); }), nullptr},
      {"513 nodes", with_doc([](bj::object& d) { d["nodes"] = many(513, bj::object{}); }),
       "GLB structure exceeds limits"},
      {"view without length", with_doc([](bj::object& d) {
         // A view with no length is malformed and has its own message, apart from a view that is
         // well formed but reaches too far.
         d["bufferViews"].as_array()[0].as_object().erase("byteLength");
       }),
       "Invalid GLB buffer view"},
      {"view past BIN", with_doc([](bj::object& d) {
         // The view keeps its 36 bytes, so it would end at 4 + 36 = 40 in a BIN of 36.
         d["bufferViews"].as_array()[0].as_object()["byteOffset"] = 4;
       }),
       "GLB buffer view out of bounds"},
      {"view without buffer",
       with_doc([](bj::object& d) { d["bufferViews"].as_array()[0].as_object().erase("buffer"); }),
       "GLB buffer view out of bounds"},
      {"sparse", with_doc([](bj::object& d) {
         // An empty object is enough: the presence of the member is refused, whatever it holds.
         d["accessors"].as_array()[0].as_object()["sparse"] = bj::object{};
       }),
       "Sparse GLB accessor unsupported"},
      {"accessor view",
       with_doc([](bj::object& d) { d["accessors"].as_array()[0].as_object()["bufferView"] = 1; }),
       "Invalid GLB accessor view"},
      {"component 5124", with_doc([](bj::object& d) {
         d["accessors"].as_array()[0].as_object()["componentType"] = 5124;
       }),
       "Invalid GLB component"},
      {"accessor type",
       with_doc([](bj::object& d) { d["accessors"].as_array()[0].as_object()["type"] = "VEC5"; }),
       "Invalid GLB accessor type"},
      {"count 3.0",
       with_doc([](bj::object& d) { d["accessors"].as_array()[0].as_object()["count"] = 3.0; }),
       "Invalid GLB accessor count"},
      {"count 0 on empty view", with_doc([](bj::object& d) {
         // No elements in a view of no bytes is accepted. The meshes are emptied as well, so that
         // no primitive draws from the accessor that now has no positions.
         d["bufferViews"].as_array()[0].as_object()["byteLength"] = 0;
         d["accessors"].as_array()[0].as_object()["count"] = 0;
         d["meshes"] = bj::array();
       }),
       nullptr},
      {"stride 8 for VEC3 floats", with_doc([](bj::object& d) {
         // One position takes 12 bytes, so a stride of 8 would make neighbouring elements overlap.
         // It is reported as out of bounds although the data fits the view.
         d["bufferViews"].as_array()[0].as_object()["byteStride"] = 8;
       }),
       "GLB accessor out of bounds"},
      {"count past view",
       with_doc([](bj::object& d) { d["accessors"].as_array()[0].as_object()["count"] = 4; }),
       "GLB accessor out of bounds"},
      {"scale of two", with_doc([](bj::object& d) {
         // A scale needs three numbers. A wrong shape gives a different message from a well-formed
         // transform with a value that is too large, as in the next case.
         d["nodes"].as_array()[0].as_object()["scale"] = bj::array{1, 1};
       }),
       "Invalid GLB transform"},
      {"translation 10001", with_doc([](bj::object& d) {
         d["nodes"].as_array()[0].as_object()["translation"] = bj::array{0, 0, 10001};
       }),
       "GLB transform exceeds limits"},
      {"lines", with_doc([](bj::object& d) {
         d["meshes"].as_array()[0].as_object()["primitives"].as_array()[0].as_object()["mode"] = 1;
       }),
       "Unsupported GLB primitive"},
      {"primitive extensions", with_doc([](bj::object& d) {
         // As with sparse accessors, an empty extensions object already refuses the primitive.
         d["meshes"]
             .as_array()[0]
             .as_object()["primitives"]
             .as_array()[0]
             .as_object()["extensions"] = bj::object{};
       }),
       "Unsupported GLB primitive"},
      {"no positions", with_doc([](bj::object& d) {
         // Without indices the positions are the source of the count, so leaving them out is an
         // error. The indexed test further down passes with the same empty attributes.
         d["meshes"]
             .as_array()[0]
             .as_object()["primitives"]
             .as_array()[0]
             .as_object()["attributes"] = bj::object{};
       }),
       "GLB primitive has no positions"},
      {"indices beyond accessors", with_doc([](bj::object& d) {
         // The triangle document has a single accessor, index 0, so 3 points past the end.
         d["meshes"].as_array()[0].as_object()["primitives"].as_array()[0].as_object()["indices"] =
             3;
       }),
       "Invalid GLB accessor"},
      {"mesh not object", with_doc([](bj::object& d) { d["meshes"] = bj::array{1}; }),
       "Invalid GLB mesh"},
      {"skin without joints", with_doc([](bj::object& d) { d["skins"] = bj::array{bj::object{}}; }),
       "Invalid GLB skin"},
      {"128 joints", with_doc([](bj::object& d) {
         // The same node is listed 128 times and still passes, so this row tests the number of
         // entries, not distinct nodes. The next row adds one more and fails.
         d["skins"] = bj::array{bj::object{{"joints", many(128, 0)}}};
       }),
       nullptr},
      {"129 joints", with_doc([](bj::object& d) {
         d["skins"] = bj::array{bj::object{{"joints", many(129, 0)}}};
       }),
       "GLB geometry exceeds limits"},
      {"external image", with_doc([](bj::object& d) {
         d["images"] = bj::array{bj::object{{"uri", "a.png"}}};
       }),
       "External GLB image is unsupported"},
      {"image view", with_doc([](bj::object& d) {
         // An embedded image has to name an existing view, and the document has just one.
         d["images"] = bj::array{bj::object{{"bufferView", 5}}};
       }),
       "Invalid GLB image view"},
      {"4096 image", with_images({png_of_size(4096, 4096)}), nullptr},
      {"4097 image", with_images({png_of_size(4097, 1)}), "GLB texture exceeds 4096 px"},
      {"jpeg image", with_images({jpeg_of_size(8, 8)}), nullptr},
      {"other image", with_images({"GIF89a........"}), "Unsupported GLB image format"},
      {"two 4096 images", with_images({png_of_size(4096, 4096), png_of_size(4096, 4096)}),
       "GLB decoded memory exceeds limit"},
  };
  // A wrongly refused file is recorded and the loop goes on to the next row.
  for (const auto& c : cases) {
    auto got = inspect_glb_model(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      // This has to stop the test, since the next line reads an error that a successful result
      // does not have.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

TEST(GlbInspection, CountsTrianglesOfTheIndicesWhenGiven) {
  const std::string glb = with_doc([](bj::object& d) {
    auto& accessors = d["accessors"].as_array();
    // Two copies fill indices 1 and 2, so the accessor added after them is number 3, the one the
    // primitive names.
    accessors.push_back(accessors[0]);
    accessors.push_back(accessors[0]);
    // The 35 indices fit the 36-byte view at one byte each. They make 35 / 3 = 11 whole triangles
    // with two left over, so the expected 11 shows the count being rounded down and taken from the
    // indices.
    accessors.push_back(
        bj::object{{"bufferView", 0}, {"componentType", 5121}, {"type", "SCALAR"}, {"count", 35}});
    d["meshes"] = bj::array{bj::object{
        {"primitives", bj::array{bj::object{{"indices", 3}, {"attributes", bj::object{}}}}}}};
  });
  auto got = inspect_glb_model(glb);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->triangles, 11u);
}

TEST(BackgroundInspection, OnlyPngWithinTheSize) {
  auto big = inspect_previs_background_image(png_of_size(4096, 4096));
  ASSERT_TRUE(big) << big.error().text();
  // Decoded size is four bytes per pixel: 4096 * 4096 * 4 = 67,108,864, independent of how small
  // the PNG file is.
  EXPECT_EQ(big->decoded_bytes, 67'108'864u);
  EXPECT_EQ(big->triangles, 0u);
  // The rows separate three failures: data that is not a PNG, a PNG one pixel too wide, and a PNG
  // cut after 12 bytes. The last keeps its 8-byte signature, so it is recognised as PNG and then
  // fails as unreadable.
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {jpeg_of_size(4, 4), "Previs backgrounds require PNG"},
      {"not a picture", "Previs backgrounds require PNG"},
      {png_of_size(4097, 2), "Previs image exceeds 4096 px"},
      {png_of_size(4, 4).substr(0, 12), "Invalid previs image"},
  };
  for (const auto& c : cases) {
    auto got = inspect_previs_background_image(c.bytes);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace nuvra::domain::design_boards
