/*
 * Turns rendered slide scenes into the XML, relationship and media parts of a PowerPoint package.
 * validate_authored_deck is meant to run before the writers, which do not repeat its limits on
 * sizes, colours and characters. write_notes_master edits the package-wide texts and adds the
 * notes master, and write_authored_slide adds the parts for one slide, whose notes refer to that
 * master. Object ids, picture names and relationship ids are derived from one number per element,
 * so those formulas have to change together.
 */
#include "domain/chat_office/authored_slides.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "domain/chat_office/office_text.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace {

constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
// Eight bytes in all: the hex escape ends before the P, which is not a hex digit.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Takes exactly six digits without a leading hash, the form that the `val` attribute of srgbClr
// needs.
bool is_hex_colour(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// NaN fails every range.
bool in_range(double v, double low, double high) { return v >= low && v <= high; }

// Offsets may be negative, down to -100000, so an object can start off the slide. Width and height
// must be at least 0.001, which also keeps the divisor in corner_radius_adjust above zero.
// Infinite values fail the upper bounds.
bool valid_frame(const Element& f) {
  return in_range(std::abs(f.x), 0, 100000) && in_range(std::abs(f.y), 0, 100000) &&
         in_range(f.width, 0.001, 100000) && in_range(f.height, 0.001, 100000) &&
         (!f.opacity || in_range(*f.opacity, 0, 1));
}

bool valid_object(const Element& element) {
  if (!valid_frame(element)) return false;
  return std::visit(
      [](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        // Text has to pass is_xml_text as well as the length limits, because escaping cannot make
        // a forbidden control character legal in XML 1.0.
        if constexpr (std::is_same_v<O, TextContent>) {
          return char_count(o.text) <= 65536 && char_count(o.font_family) <= 256 &&
                 is_xml_text(o.text) && is_xml_text(o.font_family) &&
                 in_range(o.font_size, 0.01, 4096) && in_range(std::abs(o.letter_spacing), 0, 4096) &&
                 is_hex_colour(o.color);
        } else if constexpr (std::is_same_v<O, ShapeContent>) {
          return (!o.fill || is_hex_colour(*o.fill)) && (!o.stroke || is_hex_colour(*o.stroke)) &&
                 (!o.stroke_width || in_range(*o.stroke_width, 0, 4096)) &&
                 (!o.radius || in_range(*o.radius, 0, 100000));
        } else {
          // Only the prefix is tested at this stage; decoding and the PNG header check wait for
          // embedded_png, so a deck can pass validation and still fail when written.
          return o.data_url.starts_with(kPngDataUrlPrefix);
        }
      },
      element.content);
}

// Counts bytes, unlike the character limits above. A picture is counted in its base64 form, about
// a third larger than the PNG, and a shape as zero.
std::uint64_t content_bytes(const Element& element) {
  if (const auto* text = std::get_if<TextContent>(&element.content)) {
    return text->text.size() + text->font_family.size();
  }
  if (const auto* image = std::get_if<ImageContent>(&element.content)) {
    return image->data_url.size();
  }
  return 0;
}

// Halves round away from zero, NaN gives 0, and values outside the 64-bit range stop at its ends.
std::int64_t rounded(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The constant is 2^63. The largest int64 has no exact double, so the test includes equality;
  // casting 2^63 itself would be undefined behaviour.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t clamped(std::int64_t v, std::int64_t low, std::int64_t high) {
  return v < low ? low : (v > high ? high : v);
}

std::string frame_xml(const Element& f) {
  return fmt::format("<a:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></a:xfrm>",
                     pixels_to_emu(f.x), pixels_to_emu(f.y), pixels_to_emu(f.width),
                     pixels_to_emu(f.height));
}

std::string solid_fill(std::string_view colour, std::int64_t alpha) {
  return fmt::format("<a:solidFill><a:srgbClr val=\"{}\"><a:alpha val=\"{}\"/></a:srgbClr>"
                     "</a:solidFill>",
                     xml_escape(colour), alpha);
}

// A text with n newlines gives n + 1 lines: "a\n" yields "a" and an empty line, and empty text
// yields one empty line. The callers rely on that, since a text body must hold at least one
// paragraph. The views point into the argument, which has to outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Running to i == text.size() lets the end of the text close the last line just as a newline
  // would.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

// Serves both the notes master, with empty text, and the notes slides. The matching placeholder
// type and index tie the two together, so they have to stay equal. Id 2 follows the 1 used by the
// enclosing group.
std::string speaker_notes_shape(std::string_view notes) {
  std::string paragraphs;
  for (std::string_view line : split_lines(notes)) {
    paragraphs += fmt::format("<a:p><a:r><a:rPr lang=\"en-US\"/><a:t>{}</a:t></a:r></a:p>",
                              xml_escape(line));
  }
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Speaker notes\"/><p:cNvSpPr txBox=\"1\"/>"
         "<p:nvPr><p:ph type=\"body\" idx=\"1\"/></p:nvPr></p:nvSpPr><p:spPr/><p:txBody>"
         "<a:bodyPr/><a:lstStyle/>" +
         paragraphs + "</p:txBody></p:sp>";
}

// Lines become separate paragraphs that repeat the full run formatting. With wrapping off, insets
// at zero and autofit disabled, the line breaks are those of the input text. Opacity goes into the
// colour's alpha.
std::string text_object(std::size_t k, const Element& e, const TextContent& t) {
  const std::int64_t alpha = opacity_to_alpha(e.opacity);
  // Escaped once, then named for Latin, East Asian and complex scripts, so mixed text keeps the
  // same typeface.
  const std::string font = xml_escape(t.font_family);
  std::string paragraphs;
  for (std::string_view line : split_lines(t.text)) {
    paragraphs += fmt::format(
        "<a:p><a:pPr><a:buNone/></a:pPr><a:r><a:rPr lang=\"en-US\" sz=\"{}\" b=\"{}\" i=\"{}\" "
        "u=\"{}\" spc=\"{}\">{}<a:latin typeface=\"{}\"/><a:ea typeface=\"{}\"/><a:cs "
        "typeface=\"{}\"/></a:rPr><a:t>{}</a:t></a:r></a:p>",
        font_size_to_hundredths(t.font_size), t.bold ? 1 : 0, t.italic ? 1 : 0,
        t.underline.value_or(false) ? "sng" : "none", letter_spacing_to_hundredths(t.letter_spacing),
        solid_fill(t.color, alpha), font, font, font, xml_escape(line));
  }
  return fmt::format(
      "<p:sp><p:nvSpPr><p:cNvPr id=\"{}\" name=\"Text {}\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/>"
      "</p:nvSpPr><p:spPr>{}<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/>"
      "</p:spPr><p:txBody><a:bodyPr wrap=\"none\" lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\" "
      "anchor=\"ctr\"><a:noAutofit/></a:bodyPr><a:lstStyle/>{}</p:txBody></p:sp>",
      k, k, frame_xml(e), paragraphs);
}

std::string shape_object(std::size_t k, const Element& e, const ShapeContent& s) {
  const std::int64_t alpha = opacity_to_alpha(e.opacity);
  std::string adjust;
  // A radius on any other kind of shape is ignored and leaves the adjustment list empty.
  if (s.shape == ShapeKind::kRoundRect && s.radius) {
    adjust = fmt::format("<a:gd name=\"adj\" fmla=\"val {}\"/>",
                         corner_radius_adjust(*s.radius, e.width, e.height));
  }
  const std::string fill = s.fill ? solid_fill(*s.fill, alpha) : "<a:noFill/>";
  const std::string stroke = s.stroke ? solid_fill(*s.stroke, alpha) : "<a:noFill/>";
  // Without a given width the outline is 9525 EMU, one pixel. It is written even when there is no
  // stroke, in which case noFill hides it.
  const std::int64_t width = s.stroke_width ? pixels_to_emu(*s.stroke_width) : 9525;
  return fmt::format(
      "<p:sp><p:nvSpPr><p:cNvPr id=\"{}\" name=\"Shape {}\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>"
      "<p:spPr>{}<a:prstGeom prst=\"{}\"><a:avLst>{}</a:avLst></a:prstGeom>{}<a:ln w=\"{}\">{}"
      "</a:ln></p:spPr></p:sp>",
      k, k, frame_xml(e), to_json_value(s.shape).as_string().c_str(), adjust, fill, width, stroke);
}

// The picture is embedded through `rId` k + 1, and write_authored_slide must create a relationship
// with that same id.
std::string picture_object(std::size_t k, const Element& e) {
  return fmt::format(
      "<p:pic><p:nvPicPr><p:cNvPr id=\"{}\" name=\"Image {}\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
      "<p:blipFill><a:blip r:embed=\"rId{}\"><a:alphaModFix amt=\"{}\"/></a:blip><a:stretch>"
      "<a:fillRect/></a:stretch></p:blipFill><p:spPr>{}<a:prstGeom prst=\"rect\"><a:avLst/>"
      "</a:prstGeom></p:spPr></p:pic>",
      k, k, k + 1, opacity_to_alpha(e.opacity), frame_xml(e));
}

Result<std::string> embedded_png(const ImageContent& image) {
  if (!image.data_url.starts_with(kPngDataUrlPrefix)) return fail("Expected an embedded PNG");
  auto bytes = base64_decode(std::string_view(image.data_url).substr(kPngDataUrlPrefix.size()));
  if (!bytes) return fail("Invalid embedded image encoding");
  // A PNG begins with the 8-byte signature, a 4-byte chunk length and the chunk type, so IHDR sits
  // at offset 12 and 16 bytes are the least that can be checked. Nothing after that is examined.
  if (bytes->size() < 16 || !bytes->starts_with(kPngSignature) ||
      bytes->compare(12, 4, "IHDR") != 0) {
    return fail("Invalid PNG in rendered slide");
  }
  return std::move(*bytes);
}

constexpr std::string_view kColourMap =
    "bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
    "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" "
    "hlink=\"hlink\" folHlink=\"folHlink\"";

// Changes the first occurrence and fails, leaving the text untouched, when the marker is absent.
// Callers that insert text repeat the marker in the replacement, or it would be lost.
Status replace_once(std::string& text, std::string_view marker, std::string_view with) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return fail("PPTX part has no {}", marker);
  text.replace(at, marker.size(), with);
  return ok();
}

}  // namespace

// Stops at the first problem, numbering slides from 1 in its messages. An empty deck passes.
Status validate_authored_deck(const std::vector<ChatOfficeDeckSlideInput>& slides) {
  if (slides.size() > kMaxAuthoredSlides) {
    return fail("Authored PowerPoint decks support at most {} slides", kMaxAuthoredSlides);
  }
  std::uint64_t total = 0;
  for (std::size_t n = 1; n <= slides.size(); ++n) {
    const ChatOfficeDeckSlideInput& slide = slides[n - 1];
    if (!slide.visual) return fail("Missing rendered PowerPoint slide");
    const SlideScene& visual = *slide.visual;
    // The canvas must be exactly 1280 by 720, which pixels_to_emu turns into 12192000 by 6858000
    // EMU, a 16:9 slide.
    if (visual.width != 1280 || visual.height != 720 || !is_hex_colour(visual.background) ||
        visual.elements.size() > kMaxDrawnObjects) {
      return fail("Invalid rendered canvas on slide {}", n);
    }
    if (slide.notes && !is_xml_text(*slide.notes)) {
      return fail("Invalid character in speaker notes");
    }
    for (const Element& element : visual.elements) {
      if (!valid_object(element)) return fail("Invalid rendered object on slide {}", n);
    }
    if (slide.notes) total += slide.notes->size();
    for (const Element& element : visual.elements) total += content_bytes(element);
    // The total runs across slides and is tested after each one, so an oversized deck is refused
    // before the later slides are examined.
    if (total > kMaxAuthoredContentBytes) {
      return fail("Authored PowerPoint content exceeds 60 MiB");
    }
  }
  return ok();
}

// Picks the first non-blank font in slide and element order. Slides without a scene are skipped,
// so this also works on a deck that has not been validated.
std::string authored_deck_font(const std::vector<ChatOfficeDeckSlideInput>& slides) {
  for (const ChatOfficeDeckSlideInput& slide : slides) {
    if (!slide.visual) continue;
    for (const Element& element : slide.visual->elements) {
      const auto* text = std::get_if<TextContent>(&element.content);
      if (text && !is_blank(text->font_family)) return text->font_family;
    }
  }
  return "Arial";
}

// At 96 pixels to the inch and 914400 EMU to the inch, one pixel is 9525 EMU; 1.5 pixels give
// 14287.5, rounded to 14288.
std::int64_t pixels_to_emu(double px) { return rounded(px * 9525); }

// Full opacity is 100000 and is also the default, so 0.5 becomes 50000.
std::int64_t opacity_to_alpha(std::optional<double> opacity) {
  return opacity ? rounded(*opacity * 100000) : 100000;
}

// A pixel is 0.75 point and the unit is a hundredth of a point, hence 75: 16 px gives 1200, or 12
// pt. Tiny sizes are raised to 100, so 0.01 px becomes one point.
std::int64_t font_size_to_hundredths(double px) { return clamped(rounded(px * 75), 100, 400000); }

std::int64_t letter_spacing_to_hundredths(double px) {
  return clamped(rounded(px * 75), -400000, 400000);
}

// Expresses the radius as a share of the shorter side: 12 on a 200 by 60 box gives 20000. The cap
// of 50000 is half that side, where the two corners meet.
std::int64_t corner_radius_adjust(double radius, double width, double height) {
  const double shorter = std::min(width, height);
  return clamped(rounded(radius / shorter * 100000), 0, 50000);
}

std::string_view presentation_namespaces() {
  return "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
}

// The root group takes id 1, which is why drawn objects are numbered from 2.
std::string_view empty_group_properties() {
  return "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
         "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" "
         "y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>";
}

std::string slide_layout_relationships() {
  return fmt::format(
      "{}<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/slideLayout\" "
      "Target=\"../slideLayouts/slideLayout1.xml\"/></Relationships>",
      kXmlDeclaration, kPkgRelNs, kRelNs);
}

// Here n is the number of slides, and one content type override is written for each notes slide,
// so write_authored_slide has to run for 1 to n. The PNG default added here also covers the slide
// pictures.
Status write_notes_master(OoxmlPackage& package, std::size_t n, PresentationTexts& texts) {
  std::string types =
      "<Default Extension=\"png\" ContentType=\"image/png\"/><Override "
      "PartName=\"/ppt/notesMasters/notesMaster1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.notesMaster+"
      "xml\"/>";
  for (std::size_t i = 1; i <= n; ++i) {
    types += fmt::format(
        "<Override PartName=\"/ppt/notesSlides/notesSlide{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.notesSlide+"
        "xml\"/>",
        i);
  }
  NUVRA_TRY(replace_once(texts.content_types, "</Types>", types + "</Types>"));
  // The notes master list has to stand before the slide list in the presentation schema. Its id,
  // `rId9` for three slides, must equal the one in the relationship added next and must not be
  // taken by another entry there.
  NUVRA_TRY(replace_once(
      texts.presentation, "<p:sldIdLst>",
      fmt::format("<p:notesMasterIdLst><p:notesMasterId r:id=\"rId{}\"/></p:notesMasterIdLst>"
                  "<p:sldIdLst>",
                  n + 6)));
  NUVRA_TRY(replace_once(
      texts.presentation_relationships, "</Relationships>",
      fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/notesMaster\" "
                  "Target=\"notesMasters/notesMaster1.xml\"/></Relationships>",
                  n + 6, kRelNs)));
  NUVRA_TRY(package.add(
      "ppt/notesMasters/notesMaster1.xml",
      fmt::format("<p:notesMaster {}><p:cSld><p:spTree>{}{}</p:spTree></p:cSld><p:clrMap {}/>"
                  "<p:notesStyle/></p:notesMaster>",
                  presentation_namespaces(), empty_group_properties(), speaker_notes_shape(""),
                  kColourMap)));
  return package.add(
      "ppt/notesMasters/_rels/notesMaster1.xml.rels",
      fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/theme\" "
                  "Target=\"../theme/theme1.xml\"/></Relationships>",
                  kPkgRelNs, kRelNs));
}

// The slide number s starts at 1 and goes into the part names. On an error the parts added so far
// remain in the package, so the caller should not use it further.
Status write_authored_slide(OoxmlPackage& package, std::size_t s,
                            const ChatOfficeDeckSlideInput& slide) {
  if (!slide.visual) return fail("Missing rendered PowerPoint slide");
  const SlideScene& visual = *slide.visual;
  std::string objects;
  std::string picture_relationships;
  for (std::size_t i = 0; i < visual.elements.size(); ++i) {
    // Ids start at 2 and count elements of every kind. If the third element is a picture, i is 2
    // and k is 4: it is stored as `image-s-4.png` with s filled in, and referenced as `rId5`. The
    // first possible picture gets `rId3`, clear of the layout and notes ids.
    const std::size_t k = i + 2;
    const Element& element = visual.elements[i];
    if (const auto* text = std::get_if<TextContent>(&element.content)) {
      objects += text_object(k, element, *text);
    } else if (const auto* shape = std::get_if<ShapeContent>(&element.content)) {
      objects += shape_object(k, element, *shape);
    } else {
      const auto& image = std::get<ImageContent>(element.content);
      NUVRA_TRY_LET(std::string png, embedded_png(image));
      NUVRA_TRY(package.add(fmt::format("ppt/media/image-{}-{}.png", s, k), std::move(png)));
      picture_relationships += fmt::format(
          "<Relationship Id=\"rId{}\" Type=\"{}/image\" Target=\"../media/image-{}-{}.png\"/>",
          k + 1, kRelNs, s, k);
      objects += picture_object(k, element);
    }
  }
  // Objects keep the order of the scene, so later elements are drawn over earlier ones. The
  // background is written fully opaque.
  NUVRA_TRY(package.add(
      fmt::format("ppt/slides/slide{}.xml", s),
      fmt::format("<p:sld {}><p:cSld><p:bg><p:bgPr>{}<a:effectLst/></p:bgPr></p:bg><p:spTree>{}{}"
                  "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>",
                  presentation_namespaces(), solid_fill(visual.background, 100000),
                  empty_group_properties(), objects)));
  std::string relationships = slide_layout_relationships();
  // Adds the notes link and the collected picture links by replacing the closing tag of the layout
  // relationships, which already use `rId1`.
  NUVRA_TRY(replace_once(
      relationships, "</Relationships>",
      fmt::format("<Relationship Id=\"rId2\" Type=\"{}/notesSlide\" "
                  "Target=\"../notesSlides/notesSlide{}.xml\"/>{}</Relationships>",
                  kRelNs, s, picture_relationships)));
  NUVRA_TRY(package.add(fmt::format("ppt/slides/_rels/slide{}.xml.rels", s), relationships));
  // A slide without notes still gets a notes part with one empty paragraph, because the slide's
  // relationships and the content types refer to it either way.
  NUVRA_TRY(package.add(
      fmt::format("ppt/notesSlides/notesSlide{}.xml", s),
      fmt::format("<p:notes {}><p:cSld><p:spTree>{}{}</p:spTree></p:cSld><p:clrMapOvr>"
                  "<a:masterClrMapping/></p:clrMapOvr></p:notes>",
                  presentation_namespaces(), empty_group_properties(),
                  speaker_notes_shape(slide.notes.value_or("")))));
  // The link runs both ways: the slide names its notes part as `rId2`, and the notes name the
  // slide as their own `rId2`, next to the shared master.
  return package.add(
      fmt::format("ppt/notesSlides/_rels/notesSlide{}.xml.rels", s),
      fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/notesMaster\" "
                  "Target=\"../notesMasters/notesMaster1.xml\"/><Relationship Id=\"rId2\" "
                  "Type=\"{}/slide\" Target=\"../slides/slide{}.xml\"/></Relationships>",
                  kPkgRelNs, kRelNs, kRelNs, s));
}

}  // namespace nuvra::domain::chat_office
