// GLB models and PNG pictures made in the tests: a container around a given glTF document and
// BIN data, a small valid triangle model, and pictures of a chosen size.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::design_boards::testing {

inline void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The JSON text is padded with spaces and the BIN data with zeros to a multiple of 4.
inline std::string glb_container(std::string json, std::string bin) {
  while (json.size() % 4 != 0) json.push_back(' ');
  while (bin.size() % 4 != 0) bin.push_back('\0');
  std::string out = "glTF";
  put_le32(out, 2);
  put_le32(out, static_cast<std::uint32_t>(28 + json.size() + bin.size()));
  put_le32(out, static_cast<std::uint32_t>(json.size()));
  out += "JSON";
  out += json;
  put_le32(out, static_cast<std::uint32_t>(bin.size()));
  out += std::string_view("BIN\0", 4);
  out += bin;
  return out;
}

// One triangle: three VEC3 float positions in a 36-byte view.
inline boost::json::value triangle_document() {
  return boost::json::parse(R"({
    "asset": {"version": "2.0"},
    "buffers": [{"byteLength": 36}],
    "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 36}],
    "accessors": [{"bufferView": 0, "componentType": 5126, "type": "VEC3", "count": 3}],
    "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
    "nodes": [{"mesh": 0, "translation": [0, 1, 10000]}]
  })");
}

inline std::string glb_of(const boost::json::value& doc, std::string bin = std::string(36, '\0')) {
  return glb_container(boost::json::serialize(doc), std::move(bin));
}

inline std::string triangle_glb() { return glb_of(triangle_document()); }

// Flat colour compresses to almost nothing; noise (alpha too) keeps four bytes a pixel.
inline std::string png_of_size(std::uint32_t w, std::uint32_t h, bool noise = false) {
  image_codec::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 200)};
  if (noise) {
    std::mt19937 random(7);
    for (auto& b : image.pixels) b = static_cast<std::uint8_t>(random());
  }
  auto png = image_codec::encode_png(image);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

inline std::string jpeg_of_size(std::uint32_t w, std::uint32_t h) {
  image_codec::RgbImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 90)};
  return image_codec::encode_jpeg_rgb(image, 80).value_or("");
}

}  // namespace nuvra::domain::design_boards::testing
