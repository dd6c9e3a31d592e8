// A slide the interface drew itself: a 1280 × 720 pixel canvas of positioned text boxes, shapes
// and PNG pictures in drawing order (the first is the lowest). Elements are only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::chat_office {

// What an element shows, told by its "kind"; the members beside the kind are the variant's.
struct TextContent {
  std::string text;
  std::string font_family;
  double font_size = 0;
  bool bold = false;
  bool italic = false;
  std::optional<bool> underline;
  std::string color;
  double letter_spacing = 0;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};
NUVRA_RECORD(TextContent, "Text", field("text", &T::text), field("fontFamily", &T::font_family),
             field("fontSize", &T::font_size), field("bold", &T::bold), field("italic", &T::italic),
             field("underline", &T::underline), field("color", &T::color),
             field("letterSpacing", &T::letter_spacing))

enum class ShapeKind : std::uint8_t { kRect, kRoundRect, kEllipse };
NUVRA_STRING_ENUM(ShapeKind, "ShapeKind", value(ShapeKind::kRect, "rect"),
                  value(ShapeKind::kRoundRect, "roundRect"), value(ShapeKind::kEllipse, "ellipse"))

struct ShapeContent {
  ShapeKind shape = ShapeKind::kRect;
  std::optional<std::string> fill;
  std::optional<std::string> stroke;
  std::optional<double> stroke_width;
  std::optional<double> radius;
  friend bool operator==(const ShapeContent&, const ShapeContent&) = default;
};
NUVRA_RECORD(ShapeContent, "Shape", field("shape", &T::shape), field("fill", &T::fill),
             field("stroke", &T::stroke), field("strokeWidth", &T::stroke_width),
             field("radius", &T::radius))

struct ImageContent {
  std::string data_url;  // "data:image/png;base64,..."
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};
NUVRA_RECORD(ImageContent, "Image", field("dataUrl", &T::data_url))

using Content = std::variant<TextContent, ShapeContent, ImageContent>;
NUVRA_ENUM(Content, "Content", internally_tagged("kind"), struct_variant<TextContent>("text"),
           struct_variant<ShapeContent>("shape"), struct_variant<ImageContent>("image"))

// A positioned box: its own five keys are read first (the four edges checked in this order),
// every other key of the same object goes to its content.
struct Element {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<double> opacity;
  Content content;
  friend bool operator==(const Element&, const Element&) = default;
};
NUVRA_RECORD(Element, "Element", field("x", &T::x), field("y", &T::y), field("width", &T::width),
             field("height", &T::height), field("opacity", &T::opacity),
             field("content", &T::content).flatten())

struct SlideScene {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string background;  // six hexadecimal digits, no "#"
  std::vector<Element> elements;
  friend bool operator==(const SlideScene&, const SlideScene&) = default;
};
NUVRA_RECORD(SlideScene, "SlideScene", field("width", &T::width), field("height", &T::height),
             field("background", &T::background), field("elements", &T::elements))

}  // namespace nuvra::domain::chat_office
