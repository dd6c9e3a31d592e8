// Cell texts come from the workbook, so they are set as plain text (never pango markup),
// stripped of control characters and cut before they are measured.
#include "domain/live_artifacts/sheet_images.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Turns the workbook stored in a package's data.json into one PNG per sheet. The JSON is first
// read into plain grids; each grid is then measured on a throwaway surface, because the picture's
// size must be known before the real surface can be created. Drawing repeats the same fonts and
// paddings, the pixels are converted to RGBA and encoded, and the files gather in a staging folder
// that replaces the old picture folder once the last one is written. The measuring and drawing
// halves share these constants, so a change to one value must suit both.
constexpr int kPadding = 16;
// Applied on both sides of a cell's text, so a column of 48 pixels leaves 32 for the text.
constexpr int kCellPaddingX = 8;
constexpr int kMinColumnWidth = 48;
// At this width 264 pixels remain for text, and longer text is drawn with an ellipsis.
constexpr int kMaxColumnWidth = 280;
// Limits each side before any pixels are allocated. At 4 bytes a pixel, a picture at the limit on
// both sides would take 1 GiB.
constexpr int kMaxSide = 16384;
constexpr std::size_t kMaxCellChars = 256;
constexpr const char* kCellFont = "Sans 10";
constexpr const char* kTitleFont = "Sans Bold 12";

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
// A layout is a GObject and is released by dropping a reference, while a font description is a
// plain structure with its own free function.
struct LayoutFree {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
struct FontFree {
  void operator()(PangoFontDescription* f) const { pango_font_description_free(f); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;
using Layout = std::unique_ptr<PangoLayout, LayoutFree>;
using Font = std::unique_ptr<PangoFontDescription, FontFree>;

// One line of at most kMaxCellChars characters: control characters and line breaks become
// spaces.
std::string display_line(std::string_view text) {
  // The loop counts characters and not bytes, and relies on the decoder moving i forward. Each
  // control character becomes one space, so "a\r\nb" turns into "a", two spaces and "b".
  std::string out;
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < kMaxCellChars; ++chars) {
    char32_t c = next_utf8_scalar(text, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) c = U' ';
    append_utf8(out, c);
  }
  // Bytes left over mean that the limit cut the text. A text of exactly 256 characters ends with i
  // at its size and gets no ellipsis, while a longer one comes out as 256 characters plus the
  // ellipsis.
  if (i < text.size()) out += "…";
  return out;
}

// Decides alignment and nothing else, so it can be loose. "-1,234.50%" and the date "2025-03-01"
// count as numeric; "1e5" and "$5" do not, because of the letter and the currency sign.
bool looks_numeric(std::string_view text) {
  text = trim(text);
  if (text.empty()) return false;
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (std::string_view("+-.,%").find(c) == std::string_view::npos) {
      return false;
    }
  }
  // Signs alone, such as "-" or "...", pass the loop without a digit and stay left-aligned.
  return digit;
}

// Keeps one Pango layout for one font and reuses it for each text. Both methods set the text and
// the width themselves, because the layout remembers what the previous call left in it.
class TextSetter {
 public:
  TextSetter(cairo_t* cr, const char* font)
      : layout_(pango_cairo_create_layout(cr)), font_(pango_font_description_from_string(font)) {
    pango_layout_set_font_description(layout_.get(), font_.get());
    // Keeps the layout from starting a new line at a paragraph separator, so the measured height
    // is that of one line.
    pango_layout_set_single_paragraph_mode(layout_.get(), TRUE);
  }
  // Width and height in pixels of the text on one unbounded line.
  std::pair<int, int> measure(const std::string& text) {
    // A width of -1 means no limit in Pango, which also switches ellipsizing off, so the natural
    // size is measured.
    pango_layout_set_width(layout_.get(), -1);
    pango_layout_set_text(layout_.get(), text.data(), static_cast<int>(text.size()));
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout_.get(), &w, &h);
    return {w, h};
  }
  // The text inside `width` pixels from (x, y), cut with an ellipsis where it does not fit.
  void show(cairo_t* cr, const std::string& text, int x, int y, int width, bool right) {
    pango_layout_set_text(layout_.get(), text.data(), static_cast<int>(text.size()));
    // Pango counts in 1/1024 pixel, so 32 pixels become 32768 units. The lower bound of 1 keeps a
    // negative width from being read as no limit.
    pango_layout_set_width(layout_.get(), std::max(width, 1) * PANGO_SCALE);
    pango_layout_set_ellipsize(layout_.get(), PANGO_ELLIPSIZE_END);
    // Alignment works inside the width just set, so x is the left edge of the box for
    // right-aligned text too.
    pango_layout_set_alignment(layout_.get(), right ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout_.get());
  }

 private:
  Layout layout_;
  Font font_;
};

// Takes a colour as 0xRRGGBB and scales each byte to the 0 to 1 range: in 0xf1f5f9 the red byte is
// 241, which gives about 0.945.
void set_rgb(cairo_t* cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
}

// The measured sheet, handed from layout to drawing. Labels, widths and each line of cells have
// the same number of entries, and numbers and cells have one entry per drawn row, so drawing can
// index them without further checks.
struct Geometry {
  std::vector<std::string> labels;
  std::vector<std::string> numbers;
  std::vector<std::vector<std::string>> cells;
  std::vector<int> column_widths;
  int number_width = 0;
  int row_height = 0;
  int title_height = 0;
  int note_height = 0;
  int width = 0;
  int height = 0;
};

Geometry lay_out(const SheetGrid& sheet, const std::string& title, const std::string& note) {
  // Pango needs a context to measure text, and one pixel is enough because nothing is drawn on it.
  Surface probe(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
  Context cr(cairo_create(probe.get()));
  TextSetter cell(cr.get(), kCellFont);
  TextSetter heading(cr.get(), kTitleFont);
  Geometry g;
  const std::size_t rows = std::min(sheet.rows.size(), kSheetImageMaxRows);
  std::size_t columns = std::min(sheet.column_labels.size(), kSheetImageMaxColumns);
  for (std::size_t r = 0; r < rows; ++r) {
    // The widest row can add columns beyond the labels: three labels and a row of five cells give
    // five columns, the last two with blank labels. Rows beyond the row limit do not count.
    columns = std::max(columns, std::min(sheet.rows[r].cells.size(), kSheetImageMaxColumns));
  }
  for (std::size_t c = 0; c < columns; ++c) {
    g.labels.push_back(c < sheet.column_labels.size() ? display_line(sheet.column_labels[c])
                                                      : std::string());
  }
  g.column_widths.assign(columns, kMinColumnWidth);
  const int line_height = cell.measure("Ag").second;
  // The 10 extra pixels match the offset of 5 used when drawing, which leaves the same space above
  // and below the text.
  g.row_height = line_height + 10;
  // Widths grow and never shrink. Text 20 pixels wide needs 36 and leaves the column at 48, text
  // of 100 gives 116, and text of 400 is held at 280.
  const auto widen = [&](std::size_t c, const std::string& text) {
    const int w = cell.measure(text).first + 2 * kCellPaddingX;
    g.column_widths[c] =
        std::clamp(std::max(g.column_widths[c], w), kMinColumnWidth, kMaxColumnWidth);
  };
  for (std::size_t c = 0; c < columns; ++c) widen(c, g.labels[c]);
  g.number_width = 40;
  for (std::size_t r = 0; r < rows; ++r) {
    const SheetGridRow& row = sheet.rows[r];
    g.numbers.push_back(std::to_string(row.index));
    // The row-number column starts at 40 pixels and has no upper limit, so large row numbers are
    // not cut.
    g.number_width =
        std::max(g.number_width, cell.measure(g.numbers.back()).first + 2 * kCellPaddingX);
    std::vector<std::string> line;
    for (std::size_t c = 0; c < columns; ++c) {
      // Short rows are filled up with empty cells so that each line matches the column count.
      line.push_back(c < row.cells.size() ? display_line(row.cells[c]) : std::string());
      widen(c, line.back());
    }
    g.cells.push_back(std::move(line));
  }
  const auto [title_w, title_h] = heading.measure(title);
  g.title_height = title_h + 10;
  int grid_width = 0;
  if (columns > 0) {
    grid_width = g.number_width;
    for (int w : g.column_widths) grid_width += w;
  }
  int note_width = 0;
  if (!note.empty()) {
    const auto [w, h] = cell.measure(note);
    note_width = w;
    g.note_height = h + 8;
  }
  // The title can widen the picture to 1120 pixels of content at most and is cut beyond that. The
  // floor of 160 makes the narrowest picture 192 pixels wide with its padding.
  g.width = 2 * kPadding +
            std::max({grid_width, std::min(title_w, kMaxColumnWidth * 4), note_width, 160});
  // One row more than the data, for the header. With no columns the grid takes no height, and the
  // drawing code skips it under the same condition.
  const int grid_height = columns > 0 ? g.row_height * static_cast<int>(rows + 1) : 0;
  g.height = 2 * kPadding + g.title_height + grid_height + g.note_height;
  return g;
}

image_codec::RgbaImage surface_pixels(cairo_surface_t* surface) {
  // Cairo requires a flush before the pixel memory is read directly, since drawing may still be
  // pending.
  cairo_surface_flush(surface);
  image_codec::RgbaImage image;
  image.width = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
  image.height = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
  // Rows are stepped by the stride and not by width times 4, because cairo may pad each row.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  std::uint8_t* out = image.pixels.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // An RGB24 pixel is a 32-bit number in native byte order with red in bits 16 to 23, so
    // shifting gives the right bytes on any machine. The top byte is unused, and alpha is
    // therefore written as 0xff.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint32_t p = row[x];
      *out++ = static_cast<std::uint8_t>(p >> 16);
      *out++ = static_cast<std::uint8_t>(p >> 8);
      *out++ = static_cast<std::uint8_t>(p);
      *out++ = 0xff;
    }
  }
  return image;
}

// Strings come out without quotes, null as empty, and other values as compact JSON, so 5 prints as
// "5" and true as "true".
std::string text_of(const bj::value& v) {
  if (const bj::string* s = v.if_string()) return std::string(*s);
  if (v.is_null()) return {};
  return json::write(v, json::Style::kCompact);
}

// A missing key and a value of another type both give null, so callers treat them alike.
const bj::array* array_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v ? v->if_array() : nullptr;
}

}  // namespace

Result<SheetPicture> draw_sheet_png(const SheetGrid& sheet) {
  const std::string title = display_line(sheet.name);
  std::string note;
  // An empty sheet gets its own note first, even when it is also marked as truncated.
  if (sheet.rows.empty()) {
    note = "(empty sheet)";
  } else if (sheet.truncated_rows || sheet.rows.size() > kSheetImageMaxRows) {
    note = "More rows follow in the workbook.";
  }
  const Geometry g = lay_out(sheet, title, note);
  if (g.width > kMaxSide || g.height > kMaxSide) {
    return fail("sheet picture of {}x{} pixels is too large", g.width, g.height);
  }
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.width, g.height));
  // Cairo hands back a surface in an error state and not a null pointer, so failure shows up in
  // the status.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return fail("cannot allocate a {}x{} picture", g.width, g.height);
  }
  Context cr(cairo_create(surface.get()));
  // A new RGB24 surface starts out black, so the background has to be painted before anything
  // else.
  set_rgb(cr.get(), 0xffffff);
  cairo_paint(cr.get());
  TextSetter cell(cr.get(), kCellFont);
  TextSetter heading(cr.get(), kTitleFont);

  set_rgb(cr.get(), 0x111827);
  heading.show(cr.get(), title, kPadding, kPadding, g.width - 2 * kPadding, false);
  const int top = kPadding + g.title_height;
  const std::size_t columns = g.column_widths.size();
  const int rows = static_cast<int>(g.cells.size());
  if (columns > 0) {
    int grid_right = kPadding + g.number_width;
    for (int w : g.column_widths) grid_right += w;
    const int grid_bottom = top + g.row_height * (rows + 1);
    // Header row and row-number column.
    set_rgb(cr.get(), 0xf1f5f9);
    cairo_rectangle(cr.get(), kPadding, top, grid_right - kPadding, g.row_height);
    // Starts one row down, because the header strip above already covers the corner. Both
    // rectangles are filled as one path.
    cairo_rectangle(cr.get(), kPadding, top + g.row_height, g.number_width,
                    grid_bottom - top - g.row_height);
    cairo_fill(cr.get());

    const int text_dy = 5;
    set_rgb(cr.get(), 0x475569);
    int x = kPadding + g.number_width;
    for (std::size_t c = 0; c < columns; ++c) {
      cell.show(cr.get(), g.labels[c], x + kCellPaddingX, top + text_dy,
                g.column_widths[c] - 2 * kCellPaddingX, false);
      x += g.column_widths[c];
    }
    for (int r = 0; r < rows; ++r) {
      const int y = top + g.row_height * (r + 1);
      set_rgb(cr.get(), 0x475569);
      cell.show(cr.get(), g.numbers[r], kPadding + kCellPaddingX, y + text_dy,
                g.number_width - 2 * kCellPaddingX, true);
      set_rgb(cr.get(), 0x1f2937);
      x = kPadding + g.number_width;
      for (std::size_t c = 0; c < columns; ++c) {
        const std::string& text = g.cells[r][c];
        if (!text.empty()) {
          cell.show(cr.get(), text, x + kCellPaddingX, y + text_dy,
                    g.column_widths[c] - 2 * kCellPaddingX, looks_numeric(text));
        }
        x += g.column_widths[c];
      }
    }
    // Grid lines on pixel centres, so each is one pixel wide.
    set_rgb(cr.get(), 0xd0d7de);
    cairo_set_line_width(cr.get(), 1);
    // Runs one past the header and data rows to include the bottom edge: three rows need five
    // lines.
    for (int r = 0; r <= rows + 1; ++r) {
      const double y = top + g.row_height * r + 0.5;
      cairo_move_to(cr.get(), kPadding, y);
      cairo_line_to(cr.get(), grid_right, y);
    }
    x = kPadding;
    for (std::size_t c = 0; c <= columns; ++c) {
      cairo_move_to(cr.get(), x + 0.5, top);
      cairo_line_to(cr.get(), x + 0.5, grid_bottom);
      x += c == 0 ? g.number_width : g.column_widths[c - 1];
    }
    cairo_stroke(cr.get());
  }
  if (!note.empty()) {
    set_rgb(cr.get(), 0x64748b);
    // The note's height includes 8 spare pixels, and the 4 here puts half of them above the text.
    const int y = g.height - kPadding - g.note_height + 4;
    cell.show(cr.get(), note, kPadding, y, g.width - 2 * kPadding, false);
  }
  // A cairo context keeps its first error and ignores later drawing, so one check here covers the
  // calls above.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    return fail("cannot draw the sheet: {}", cairo_status_to_string(cairo_status(cr.get())));
  }
  cr.reset();
  const image_codec::RgbaImage pixels = surface_pixels(surface.get());
  NUVRA_TRY_LET(std::vector<std::uint8_t> png, image_codec::encode_png(pixels));
  return SheetPicture{std::move(png), pixels.width, pixels.height};
}

// Strict about the outer shape and lenient inside it: a sheet that is no object fails the whole
// read, a row that is no object is skipped, and missing labels, rows or cells are left empty.
Result<std::vector<SheetGrid>> sheet_grids_from_workbook(const bj::value& workbook) {
  const bj::object* o = workbook.if_object();
  if (o == nullptr) return fail("data.json holds no workbook");
  const bj::array* sheets = array_member(*o, "sheets");
  if (sheets == nullptr) return fail("data.json's workbook holds no sheets");
  std::vector<SheetGrid> out;
  for (const bj::value& item : *sheets) {
    const bj::object* s = item.if_object();
    // The count of finished grids is also this sheet's position, as each earlier one added exactly
    // one grid.
    if (s == nullptr) return fail("data.json's workbook sheet {} is not an object", out.size());
    SheetGrid grid;
    if (const bj::value* name = s->if_contains("name")) grid.name = text_of(*name);
    if (const bj::array* labels = array_member(*s, "columnLabels")) {
      for (const bj::value& l : *labels) grid.column_labels.push_back(text_of(l));
    }
    if (const bj::array* rows = array_member(*s, "rows")) {
      for (const bj::value& r : *rows) {
        const bj::object* row = r.if_object();
        if (row == nullptr) continue;
        SheetGridRow line;
        // Boost.JSON parses a non-negative number that fits as int64 and uses uint64 for larger
        // ones, so both kinds are accepted. A negative or fractional index is ignored and the row
        // keeps its default.
        if (const bj::value* index = row->if_contains("index"); index && index->is_uint64()) {
          line.index = index->as_uint64();
        } else if (index && index->is_int64() && index->as_int64() >= 0) {
          line.index = static_cast<std::uint64_t>(index->as_int64());
        }
        if (const bj::array* cells = array_member(*row, "cells")) {
          for (const bj::value& c : *cells) line.cells.push_back(text_of(c));
        }
        grid.rows.push_back(std::move(line));
      }
    }
    if (const bj::value* t = s->if_contains("truncatedRows"); t && t->is_bool()) {
      grid.truncated_rows = t->as_bool();
    }
    out.push_back(std::move(grid));
  }
  return out;
}

// Draws the sheets first and replaces the folder last, so an error on any sheet returns before the
// existing pictures are touched. The result lists each picture with its path, size and place in
// the workbook.
Result<bj::value> render_workbook_sheet_images(const fs::path& package) {
  NUVRA_TRY_LET(std::optional<std::string> text,
                storage::read_file_if_exists(package / "data.json"));
  if (!text) return fail("data.json is missing from {}", package.string());
  auto data = json::parse(*text);
  if (!data) return fail("data.json does not parse: {}", data.error().text());
  const bj::object* o = data->if_object();
  const bj::value* workbook = o ? o->if_contains("workbook") : nullptr;
  if (workbook == nullptr) return fail("data.json holds no workbook");
  NUVRA_TRY_LET(std::vector<SheetGrid> grids, sheet_grids_from_workbook(*workbook));
  if (grids.empty()) return fail("the workbook has no sheets to draw");
  // Sheets past the limit are dropped without an error.
  if (grids.size() > kSheetImageMaxSheets) grids.resize(kSheetImageMaxSheets);

  // The workbook's own sheet order gives each picture its index; a name that cannot be found
  // there keeps its place in the preview.
  std::vector<std::string> names;
  // as_object cannot throw here, because reading the grids above already refused a workbook that
  // is no object.
  if (const bj::array* listed = array_member(workbook->as_object(), "sheetNames")) {
    for (const bj::value& n : *listed) names.push_back(text_of(n));
  }
  // Marks names already matched, so two sheets both called "A" get the first and second positions
  // and not the first one twice.
  std::vector<bool> taken(names.size(), false);

  const fs::path target = package / std::string(kSheetImageFolder);
  // Placed beside the target so that it sits under the same parent for the swap, with a fresh id
  // so that two runs do not write into one folder.
  const fs::path staging = target.parent_path() / (".sheets-" + new_uuid_v4());
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail("create {} failed: {}", staging.string(), ec.message());
  const storage::FolderRemovedOnExit cleanup(staging);

  bj::array sheets;
  for (std::size_t n = 0; n < grids.size(); ++n) {
    SheetGrid& grid = grids[n];
    // The substitute name is set before drawing, so the picture's title, the error prefix and the
    // returned entry agree on it.
    if (is_blank(grid.name)) grid.name = fmt::format("Sheet {}", n + 1);
    auto picture = draw_sheet_png(grid);
    if (!picture) return fail(picture.error().with_prefix(fmt::format("sheet {}: ", grid.name)));
    const std::string file = fmt::format("sheet-{}.png", n + 1);
    const std::string_view bytes(reinterpret_cast<const char*>(picture->png.data()),
                                 picture->png.size());
    NUVRA_TRY(storage::write_file_atomic(staging / file, bytes));
    // With sheetNames of "Cover" and "Data" and a preview that holds just "Data", the file is
    // sheet-1.png but the index is 1. A name not found in the list keeps n, its place in the
    // preview.
    std::uint64_t index = n;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!taken[i] && names[i] == grid.name) {
        taken[i] = true;
        index = i;
        break;
      }
    }
    // The path names the final folder and not the staging one, so it becomes valid with the swap
    // below.
    sheets.push_back(bj::object{{"imagePath", fmt::format("{}/{}", kSheetImageFolder, file)},
                                {"name", grid.name},
                                {"index", index},
                                {"width", picture->width},
                                {"height", picture->height}});
  }
  if (Status placed = storage::swap_folder_into_place(staging, target); !placed) {
    return fail("place {} failed: {}", target.string(), placed.error().text());
  }
  return bj::value(bj::object{{"sheets", std::move(sheets)}});
}

}  // namespace nuvra::domain::live_artifacts
