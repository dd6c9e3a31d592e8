// A slide the interface drew itself: a 1280 × 720 pixel canvas of positioned text boxes, shapes
// and PNG pictures, tagged by "kind", in drawing order (the first is the lowest).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::chat_office {

struct DrawnFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<double> opacity;
  friend bool operator==(const DrawnFrame&, const DrawnFrame&) = default;
};
NUVRA_RECORD(DrawnFrame, "DrawnFrame", field("x", &T::x), field("y", &T::y),
             field("width", &T::width), field("height", &T::height),
             field("opacity", &T::opacity))

struct DrawnText {
  DrawnFrame frame;
  std::string text;
  std::string font_family;
  double font_size = 0;
  bool bold = false;
  bool italic = false;
  std::optional<bool> underline;
  std::string color;
  double letter_spacing = 0;
  friend bool operator==(const DrawnText&, const DrawnText&) = default;
};
NUVRA_RECORD(DrawnText, "DrawnText", field("frame", &T::frame).flatten(), field("text", &T::text),
             field("fontFamily", &T::font_family), field("fontSize", &T::font_size),
             field("bold", &T::bold), field("italic", &T::italic),
             field("underline", &T::underline), field("color", &T::color),
             field("letterSpacing", &T::letter_spacing))

enum class DrawnShapeKind : std::uint8_t { kRect, kRoundRect, kEllipse };
NUVRA_STRING_ENUM(DrawnShapeKind, "DrawnShapeKind", value(DrawnShapeKind::kRect, "rect"),
                  value(DrawnShapeKind::kRoundRect, "roundRect"),
                  value(DrawnShapeKind::kEllipse, "ellipse"))

struct DrawnShape {
  DrawnFrame frame;
  DrawnShapeKind shape = DrawnShapeKind::kRect;
  std::optional<std::string> fill;
  std::optional<std::string> stroke;
  std::optional<double> stroke_width;
  std::optional<double> radius;
  friend bool operator==(const DrawnShape&, const DrawnShape&) = default;
};
NUVRA_RECORD(DrawnShape, "DrawnShape", field("frame", &T::frame).flatten(),
             field("shape", &T::shape), field("fill", &T::fill), field("stroke", &T::stroke),
             field("strokeWidth", &T::stroke_width), field("radius", &T::radius))

struct DrawnImage {
  DrawnFrame frame;
  std::string data_url;  // "data:image/png;base64,..."
  friend bool operator==(const DrawnImage&, const DrawnImage&) = default;
};
NUVRA_RECORD(DrawnImage, "DrawnImage", field("frame", &T::frame).flatten(),
             field("dataUrl", &T::data_url))

using DrawnObject = std::variant<DrawnText, DrawnShape, DrawnImage>;
NUVRA_ENUM(DrawnObject, "DrawnObject", internally_tagged("kind"),
           struct_variant<DrawnText>("text"), struct_variant<DrawnShape>("shape"),
           struct_variant<DrawnImage>("image"))

struct SlideScene {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string background;  // six hexadecimal digits, no "#"
  std::vector<DrawnObject> elements;
  friend bool operator==(const SlideScene&, const SlideScene&) = default;
};
NUVRA_RECORD(SlideScene, "SlideScene", field("width", &T::width), field("height", &T::height),
             field("background", &T::background), field("elements", &T::elements))

}  // namespace nuvra::domain::chat_office
