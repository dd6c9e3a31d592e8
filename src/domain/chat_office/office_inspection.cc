/*
 * Turns the bytes of a Word, Excel or PowerPoint package into readable text, a structured preview
 * and a short excerpt. inspect_office_content decodes base64 and passes on to
 * inspect_office_package, which picks a kind from name and MIME type, opens the archive and runs
 * one of three readers; each hands back a KindResult, whose text is then cut to length.
 * extract_deck_outline_text goes straight to the deck reader. The readers stop at fixed limits for
 * blocks, sheets, rows, columns or slides and record that in a truncated flag. Elements are
 * matched by local name, so the namespace prefix a writer chose does not matter.
 */
#include "domain/chat_office/office_inspection.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <pugixml.hpp>

#include "domain/chat_office/saved_workbook.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/xml_tree.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace {

namespace bj = boost::json;

// Gives "p" for both "w:p" and "p". The result is a view into the string passed in, here memory of
// the XML document, so it must not outlive that document.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  const std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool is_element(const pugi::xml_node& n, std::string_view name) {
  return n.type() == pugi::node_element && local_name(n.name()) == name;
}

// An attribute by its local name (r:id and id alike).
const char* attribute(const pugi::xml_node& node, std::string_view name) {
  // The first match in document order wins. On a node with both id and r:id the result depends on
  // which is written first, which is why inspect_deck looks for the prefixed one itself.
  for (pugi::xml_attribute a : node.attributes())
    if (local_name(a.name()) == name) return a.value();
  // Null means the attribute is absent; an attribute that is present but empty gives an empty
  // string.
  return nullptr;
}

// The same with the local name compared ignoring ASCII case.
const char* attribute_any_case(const pugi::xml_node& node, std::string_view name) {
  // Only the attribute's side is lowercased, so callers must pass the name in lower case.
  for (pugi::xml_attribute a : node.attributes())
    if (ascii_lowercase(local_name(a.name())) == name) return a.value();
  return nullptr;
}

// Visits every node below root in document order, parents before children, without root itself. It
// walks with sibling and parent links instead of recursion, so deep nesting does not use up the
// stack.
template <class Visit>
void each_descendant(const pugi::xml_node& root, Visit&& visit) {
  for (pugi::xml_node n = root.first_child(); n;) {
    visit(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling() && n != root) n = n.parent();
    // The climb has come back to root, so the subtree is done. Without this stop the walk would go
    // on into root's own siblings.
    if (!n || n == root) break;
    n = n.next_sibling();
  }
}

template <class Visit>
void each_element(const pugi::xml_node& root, std::string_view name, Visit&& visit) {
  each_descendant(root, [&](const pugi::xml_node& n) {
    if (is_element(n, name)) visit(n);
  });
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes)
    if (name.ends_with(s)) return true;
  return false;
}

// Chooses "word", "sheet" or "slides" from the MIME type and the ending, both compared in lower
// case.
Result<std::string> detect_kind(std::string_view name, const std::optional<std::string>& mime) {
  const std::string lower_name = ascii_lowercase(name);
  const std::string lower_mime = mime ? ascii_lowercase(*mime) : std::string();
  // A name shorter than four characters cannot carry a meaningful suffix.
  const std::string_view n = lower_name.size() < 4 ? std::string_view() : lower_name;
  const auto has = [&](std::string_view part) {
    return lower_mime.find(part) != std::string::npos;
  };
  // The order of the tests settles conflicts. A wordprocessingml type wins over any name, but a
  // name ending in .docx wins over a spreadsheetml type because the Word endings are tried before
  // it.
  if (has("wordprocessingml")) return std::string("word");
  if (ends_with_any(n, {".docx", ".doc", ".odt"})) return std::string("word");
  if (has("spreadsheetml") || ends_with_any(n, {".xlsx", ".xls", ".xlsm", ".csv", ".tsv"}))
    return std::string("sheet");
  if (has("presentationml") || ends_with_any(n, {".pptx", ".ppt", ".key"}))
    return std::string("slides");
  return fail("Unsupported Office file type: {}", name);
}

// Owns the opened archive and reads its entries as text or XML. The unique_ptr makes it movable
// but not copyable, so the archive has a single owner.
class Package {
 public:
  static Result<Package> open(std::string_view bytes) {
    NUVRA_TRY_LET(std::unique_ptr<OfficePackage> package, open_office_package(bytes));
    return Package(std::move(package));
  }

  // None when the entry does not exist; `optional` decides whether that is a failure.
  Result<std::optional<std::string>> read(std::string_view entry, bool optional) const {
    // libzip needs a terminated C string, which a string_view does not promise.
    const std::string name(entry);
    zip_file_t* file = zip_fopen(archive(), name.c_str(), 0);
    if (!file) {
      // The code and the message are taken before the clear below, since both come from the
      // archive's error state.
      const int code = zip_error_code_zip(zip_get_error(archive()));
      std::string cause = zip_strerror(archive());
      // Clearing keeps an expected miss of an optional entry from lingering in the archive's error
      // state.
      zip_error_clear(archive());
      if (code == ZIP_ER_NOENT && optional) return std::optional<std::string>();
      return fail("Failed to read {}: {}", entry, cause);
    }
    std::string out;
    char buffer[65536];
    for (;;) {
      const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
      if (n < 0) {
        // The message belongs to the open entry, so it is copied before the entry is closed.
        std::string cause = zip_file_strerror(file);
        zip_fclose(file);
        return fail("Failed to read {}: {}", entry, cause);
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    // Checked once here, so the text passed on to the XML parser is valid UTF-8. An entry stored
    // as UTF-16 with a byte order mark is refused by this check.
    if (!is_valid_utf8(out)) return fail("Failed to parse {}: invalid utf-8 sequence", entry);
    return std::optional<std::string>(std::move(out));
  }

  // For a missing optional entry it succeeds with an empty document and sets `present` to false,
  // so callers must look at the flag to tell it from an entry without content. The document is
  // held by pointer and must outlive the nodes taken from it, which are mere handles into its
  // memory.
  Result<std::unique_ptr<pugi::xml_document>> parse(std::string_view entry, bool optional,
                                                    bool& present) const {
    NUVRA_TRY_LET(std::optional<std::string> text, read(entry, optional));
    present = text.has_value();
    auto doc = std::make_unique<pugi::xml_document>();
    if (!text) return doc;
    // load_buffer works on its own copy, so `text` may go away when this method returns.
    const pugi::xml_parse_result parsed = doc->load_buffer(text->data(), text->size());
    if (!parsed) return fail("Failed to parse {}: {}", entry, parsed.description());
    return doc;
  }
  Result<std::unique_ptr<pugi::xml_document>> parse(std::string_view entry) const {
    bool present = false;
    return parse(entry, false, present);
  }

  // The names come in archive order, which need not be slide order.
  std::vector<std::string> entry_names() const {
    std::vector<std::string> out;
    const zip_int64_t count = zip_get_num_entries(archive(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* n = zip_get_name(archive(), static_cast<zip_uint64_t>(i), 0);
      if (n) out.emplace_back(n);
    }
    return out;
  }

 private:
  explicit Package(std::unique_ptr<OfficePackage> package) : package_(std::move(package)) {}
  zip_t* archive() const { return package_->archive(); }
  std::unique_ptr<OfficePackage> package_;
};

// Lines split at line feeds, each collapsed and trimmed, empty ones dropped.
std::string tidy_lines(std::string_view raw) {
  std::string out;
  std::size_t start = 0;
  // The bound includes raw.size(), so the piece after the last line feed is handled too. For " a
  // \n\n b" the pieces are " a ", "" and " b", and the result is "a\nb".
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string line = normalize_whitespace(raw.substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

// Collects the text of a Word or a drawing paragraph, since both name their runs "t" and their
// breaks "br". Tab stops declared in a Word paragraph's properties match "tab" as well, but they
// stand before the text and tidy_lines trims them away.
std::string paragraph_text(const pugi::xml_node& p) {
  std::string raw;
  each_descendant(p, [&](const pugi::xml_node& n) {
    if (n.type() != pugi::node_element) return;
    const std::string_view name = local_name(n.name());
    if (name == "t") {
      raw += n.text().get();
    } else if (name == "tab") {
      raw += '\t';
    } else if (name == "br" || name == "cr") {
      raw += '\n';
    }
  });
  return tidy_lines(raw);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// What a reader returns. Each reader sets the one preview of its own kind and leaves the other two
// empty.
struct KindResult {
  std::string text;
  std::optional<DocumentPreview> document;
  std::optional<WorkbookPreview> workbook;
  std::optional<SlidesPreview> slides;
  bool truncated = false;
};

}  // namespace

// Gives one line of text for a block, or none when nothing would show. A row with cells "a" and
// "b" becomes "a | b"; other blocks give their trimmed text.
std::optional<std::string> table_row_text(const DocumentBlock& block) {
  std::string line = block.type == "tableRow" ? join(block.cells, " | ")
                                              : std::string(trim(block.text.value_or("")));
  if (is_blank(line)) return std::nullopt;
  return line;
}

namespace {

// Reads the direct children of the body in order: a paragraph becomes one block, a table one block
// per row.
Result<KindResult> inspect_document(const Package& package) {
  NUVRA_TRY_LET(auto doc, package.parse("word/document.xml"));
  pugi::xml_node body;
  each_element(*doc, "body", [&](const pugi::xml_node& b) {
    // An empty node is false, so this keeps the first body found and ignores later ones.
    if (!body) body = b;
  });
  if (!body) return fail("DOCX body node is missing");
  DocumentPreview preview;
  for (pugi::xml_node child : body.children()) {
    if (is_element(child, "tbl")) {
      for (pugi::xml_node tr : child.children()) {
        if (!is_element(tr, "tr")) continue;
        DocumentBlock block{"tableRow", std::nullopt, {}};
        for (pugi::xml_node tc : tr.children())
          if (is_element(tc, "tc")) {
            std::vector<std::string> paragraphs;
            // Searches the whole cell, so the paragraphs of a table nested inside it end up in the
            // outer cell's text.
            each_element(tc, "p", [&](const pugi::xml_node& p) {
              if (auto t = paragraph_text(p); !t.empty()) paragraphs.push_back(std::move(t));
            });
            // An empty cell is kept as an empty string, otherwise the cells after it would move
            // one column to the left.
            block.cells.push_back(join(paragraphs, "\n"));
          }
        if (!block.cells.empty()) preview.blocks.push_back(std::move(block));
      }
    } else if (is_element(child, "p")) {
      if (auto t = paragraph_text(child); !t.empty())
        preview.blocks.push_back({"paragraph", std::move(t), {}});
    }
    // Checked after a whole child, so a table is not split and its rows may carry the count past
    // the limit.
    if (preview.blocks.size() >= kInspectionMaxBlocks) {
      preview.truncated = true;
      break;
    }
  }
  std::vector<std::string> entries;
  for (const DocumentBlock& b : preview.blocks) {
    if (auto line = table_row_text(b)) entries.push_back(std::move(*line));
  }
  // The note goes into the text alone; the preview has its own flag.
  if (preview.truncated) entries.emplace_back("... (body truncated)");
  KindResult out;
  out.text = join(entries, "\n\n");
  out.truncated = preview.truncated;
  out.document = std::move(preview);
  return out;
}

// Gives the shown text of a cell according to its type attribute. A missing type counts as a plain
// value, so a number appears as it is stored in the file, without its number format.
std::string cell_text(const pugi::xml_node& c, const std::vector<std::string>& shared) {
  const char* type_attr = attribute(c, "t");
  const std::string_view type = type_attr ? type_attr : "";
  pugi::xml_node v, f, is;
  for (pugi::xml_node n : c.children()) {
    if (is_element(n, "v") && !v) v = n;
    if (is_element(n, "f") && !f) f = n;
    if (is_element(n, "is") && !is) is = n;
  }
  const std::string value = v ? v.text().get() : "";
  std::string raw;
  if (type == "b") {
    raw = trim(value) == "1" ? "TRUE" : "FALSE";
  } else if (type == "s") {
    std::size_t index = 0;
    const std::string_view t = trim(value);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), index);
    // The index must be a whole number within the table. "2" with three strings gives the third
    // one, while "x", "2a" or 3 leaves the cell empty instead of failing the workbook.
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty() && index < shared.size())
      raw = shared[index];
  } else if (type == "inlineStr") {
    each_element(c, "t", [&](const pugi::xml_node& t) { raw += t.text().get(); });
  } else if (value.empty() && f) {
    // A formula is shown just when no calculated value was saved with it: SUM(A1:A3) without a
    // value appears as "=SUM(A1:A3)".
    raw = "=" + std::string(f.text().get());
  } else {
    raw = value;
  }
  return normalize_whitespace(raw);
}

// "B12" -> 1; none when the reference has no column letters.
std::optional<std::size_t> reference_column(std::string_view reference) {
  std::size_t letters = 0;
  while (letters < reference.size() && ((reference[letters] >= 'A' && reference[letters] <= 'Z') ||
                                        (reference[letters] >= 'a' && reference[letters] <= 'z')))
    ++letters;
  // For "B12" the loop stops at the 1, so just "B" is converted.
  return column_index_from_letters(reference.substr(0, letters));
}

// The workbook and its relationships are required, shared strings are optional because a workbook
// may have none. A sheet is found in two steps: its relationship id leads to a target, and the
// target to the part.
Result<KindResult> inspect_workbook(const Package& package) {
  NUVRA_TRY_LET(auto workbook, package.parse("xl/workbook.xml"));
  NUVRA_TRY_LET(auto rels, package.parse("xl/_rels/workbook.xml.rels"));
  bool shared_present = false;
  NUVRA_TRY_LET(auto shared_doc, package.parse("xl/sharedStrings.xml", true, shared_present));
  std::vector<std::string> shared;
  if (shared_present) {
    each_element(*shared_doc, "si", [&](const pugi::xml_node& si) {
      std::string s;
      each_element(si, "t", [&](const pugi::xml_node& t) { s += t.text().get(); });
      // Empty strings are stored too, because cells refer to shared strings by position. A string
      // split into several formatted runs is joined first.
      shared.push_back(std::move(s));
    });
  }
  std::map<std::string, std::string, std::less<>> targets;
  each_element(*rels, "Relationship", [&](const pugi::xml_node& r) {
    const char* id = attribute(r, "Id");
    const char* target = attribute(r, "Target");
    // emplace keeps the first target when an id occurs twice.
    if (id && target) targets.emplace(id, target);
  });
  struct SheetEntry {
    std::string name;
    std::string rel_id;
  };
  std::vector<SheetEntry> entries;
  each_element(*workbook, "sheet", [&](const pugi::xml_node& s) {
    // Attribute names are matched as workbook writers spell them, in any case.
    const char* name = attribute_any_case(s, "name");
    const char* id = attribute_any_case(s, "id");
    // A sheet without a relationship id gets an empty one, which normally matches no target, so
    // its name is listed but its content is skipped below.
    entries.push_back({name ? name : "Sheet", id ? id : ""});
  });
  KindResult out;
  WorkbookPreview preview;
  // The names cover all sheets, including those beyond the limit or without a part.
  for (const auto& e : entries) preview.sheet_names.push_back(e.name);
  out.truncated = entries.size() > kInspectionMaxSheets;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < entries.size() && i < kInspectionMaxSheets; ++i) {
    auto target = targets.find(entries[i].rel_id);
    if (target == targets.end()) continue;
    const std::string part = resolve_sheet_part_path(target->second);
    NUVRA_TRY_LET(auto sheet_doc, package.parse(part));
    SheetPreview sheet;
    sheet.name = entries[i].name;
    std::size_t row_count = 0;
    each_element(*sheet_doc, "row", [&](const pugi::xml_node& row) {
      // Rows past the limit are still counted but not read; the count is what sets truncated_rows
      // afterwards.
      if (++row_count > kInspectionMaxRows) return;
      SheetPreviewRow r;
      if (const char* ra = attribute(row, "r")) {
        const std::string_view t(ra);
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec == std::errc() && end == t.data() + t.size()) r.index = n;
      }
      bool any_cell = false;
      for (pugi::xml_node c : row.children()) {
        if (!is_element(c, "c")) continue;
        any_cell = true;
        std::size_t position = r.cells.size();
        // A reference can move a cell to the right but not back. After A1 a cell C1 goes to
        // position 2, and a later B1 in that row would go to 3 instead of overwriting anything.
        if (const char* ref = attribute(c, "r"))
          if (auto col = reference_column(ref)) position = std::max(*col, r.cells.size());
        // Such a cell is dropped and the loop goes on, as a later cell without a reference may
        // still fit.
        if (position >= kInspectionMaxColumns) {
          out.truncated = true;
          continue;
        }
        // Fills the gap with empty strings and cannot shorten the row, since position is at least
        // its size. With A1 and C1 the row becomes the text of A1, an empty cell and the text of
        // C1.
        r.cells.resize(position);
        r.cells.push_back(cell_text(c, shared));
      }
      // A row element without cells is left out of the preview, though it has counted towards the
      // row limit.
      if (any_cell) sheet.rows.push_back(std::move(r));
    });
    sheet.truncated_rows = row_count > kInspectionMaxRows;
    out.truncated = out.truncated || sheet.truncated_rows;
    std::size_t width = 0;
    for (const auto& r : sheet.rows) width = std::max(width, r.cells.size());
    if (!sheet.rows.empty()) {
      // The lower bound matters when all cells of the kept rows lay beyond the column limit: the
      // rows are then empty, and one label still gives the table a column.
      width = std::clamp<std::size_t>(width, 1, kInspectionMaxColumns);
      for (std::size_t c = 0; c < width; ++c) sheet.column_labels.push_back(column_letters(c));
    }
    // Must follow the column labels, which it prints, and precede the move of the sheet on the
    // next line.
    texts.push_back(render_sheet_markdown(sheet));
    preview.sheets.push_back(std::move(sheet));
  }
  out.text = join(texts, "\n\n");
  out.workbook = std::move(preview);
  return out;
}

// Turns a relationship target into an entry name, which has no leading slash. "slides/slide1.xml"
// gives "ppt/slides/slide1.xml", "/ppt/slides/slide1.xml" gives the same, and "../media/a.xml"
// gives "media/a.xml".
Result<std::string> resolve_slide_target(std::string_view target) {
  std::vector<std::string> segments;
  if (!target.starts_with('/')) segments.emplace_back("ppt");
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view seg = target.substr(start, end - start);
    if (seg == "..") {
      // Climbing above the package root is an error: "../../x" removes "ppt" and then has nothing
      // left to remove.
      if (segments.empty()) return fail("Invalid slide target");
      segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.emplace_back(seg);
    }
    start = end + 1;
  }
  return join(segments, "/");
}

// Finds the slide parts in one of two ways and then reads them alike. With a presentation part its
// slide list sets the order; without one, the numbers in the entry names do.
Result<KindResult> inspect_deck(const Package& package) {
  bool present = false;
  NUVRA_TRY_LET(auto presentation, package.parse("ppt/presentation.xml", true, present));
  std::vector<std::string> parts;
  if (present) {
    NUVRA_TRY_LET(auto rels, package.parse("ppt/_rels/presentation.xml.rels"));
    // Only the package's own slide relationships: a slide entry naming a layout, a master or an
    // external target has no slide part behind it.
    std::map<std::string, std::string, std::less<>> targets;
    for (auto& [id, target] :
         spreadsheet_ooxml::presentation_slide_relationships(rels->document_element()))
      targets.emplace(std::move(id), std::move(target));
    std::vector<pugi::xml_node> ids;
    each_element(*presentation, "sldIdLst", [&](const pugi::xml_node& list) {
      for (pugi::xml_node s : list.children())
        if (is_element(s, "sldId")) ids.push_back(s);
    });
    for (const pugi::xml_node& s : ids) {
      // The plain "id" of a sldId is its slide number; the relationship is the prefixed one.
      const char* id = nullptr;
      for (pugi::xml_attribute a : s.attributes()) {
        const std::string_view n(a.name());
        if (n.find(':') != std::string_view::npos && local_name(a.name()) == "id") id = a.value();
      }
      if (!id) return fail("Slide entry has no relationship ID");
      auto t = targets.find(id);
      // A broken slide link fails the whole deck, unlike a sheet without a target, which is
      // skipped.
      if (t == targets.end()) return fail("Missing slide relationship {}", id);
      NUVRA_TRY_LET(std::string part, resolve_slide_target(t->second));
      parts.push_back(std::move(part));
    }
  } else {
    std::vector<std::pair<std::uint64_t, std::string>> numbered;
    for (std::string& name : package.entry_names()) {
      std::string_view n(name);
      if (!n.starts_with("ppt/slides/slide") || !n.ends_with(".xml")) continue;
      // The prefix is 16 characters and ".xml" is 4, so "ppt/slides/slide12.xml" with its 22
      // characters leaves "12". The length cannot go below zero because prefix and ending do not
      // overlap; "ppt/slides/slide.xml" leaves an empty text and is passed over below.
      const std::string_view digits = n.substr(16, n.size() - 16 - 4);
      std::uint64_t number = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) continue;
      numbered.emplace_back(number, std::move(name));
    }
    // Sorted by number, since by name slide10 would come before slide2. Equal numbers, as in
    // slide1 and slide01, keep their archive order.
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, name] : numbered) parts.push_back(std::move(name));
  }
  KindResult out;
  out.truncated = parts.size() > kInspectionMaxSlides;
  SlidesPreview deck;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < parts.size() && i < kInspectionMaxSlides; ++i) {
    NUVRA_TRY_LET(auto slide, package.parse(parts[i]));
    std::vector<std::string> paragraphs;
    each_element(*slide, "p", [&](const pugi::xml_node& p) {
      if (auto t = paragraph_text(p); !t.empty()) paragraphs.push_back(std::move(t));
    });
    // The index is the position in the deck, not the number in the part's name.
    SlidePreview shown{.index = i + 1};
    if (!paragraphs.empty()) {
      // The first paragraph with text serves as the title, whatever placeholder it comes from. A
      // slide without text keeps an empty title and still takes its place in the numbering.
      shown.title = paragraphs.front();
      shown.content.assign(paragraphs.begin() + 1, paragraphs.end());
    }
    texts.push_back(render_slide_markdown(shown));
    deck.slides.push_back(std::move(shown));
  }
  deck.truncated = out.truncated;
  out.slides = std::move(deck);
  if (out.truncated) texts.emplace_back("... (slides truncated)");
  out.text = join(texts, "\n\n");
  return out;
}

}  // namespace

// A bare pipe would end the table cell and a line feed would end the row, so both are replaced.
std::string escape_markdown_cell(std::string_view cell) {
  std::string out;
  out.reserve(cell.size());
  for (char c : cell) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += "<br/>";
    } else {
      out += c;
    }
  }
  return out;
}

// A slide without text still yields its heading, so the text of a deck is empty only when it has
// no slides.
std::string render_slide_markdown(const SlidePreview& slide) {
  std::vector<std::string> lines{fmt::format("## Slide {}", slide.index)};
  if (!trim(slide.title).empty()) lines.push_back("- " + slide.title);
  for (const std::string& text : slide.content) lines.push_back("- " + text);
  return join(lines, "\n");
}

// Expects column_labels to be filled already. Rows are not padded to the width of the header, so a
// short row simply ends early.
std::string render_sheet_markdown(const SheetPreview& sheet) {
  if (sheet.rows.empty()) return "## " + sheet.name + "\n\n(empty sheet)";
  std::vector<std::string> lines{"## " + sheet.name, ""};
  lines.push_back("| Row | " + join(sheet.column_labels, " | ") + " |");
  lines.push_back("| --- | " +
                  join(std::vector<std::string>(sheet.column_labels.size(), "---"), " | ") + " |");
  for (const auto& r : sheet.rows) {
    std::vector<std::string> cells;
    cells.reserve(r.cells.size());
    for (const std::string& cell : r.cells) cells.push_back(escape_markdown_cell(cell));
    // The first column is the row number from the sheet, not a running count, so gaps between rows
    // stay visible. Row 3 with cells "a" and "b" gives "| 3 | a | b |".
    lines.push_back(fmt::format("| {} | {} |", r.index, join(cells, " | ")));
  }
  if (sheet.truncated_rows) {
    lines.emplace_back("");
    lines.emplace_back("... (rows truncated)");
  }
  return join(lines, "\n");
}


// Indexes here start at 0 and the shared helper counts from 1, so index 1, the column of "B12", is
// passed on as 2.
std::string column_letters(std::size_t index) {
  return spreadsheet_ooxml::column_letters_text(index + 1);
}

// Reads the bytes as a deck without looking at a name. The slide limit still applies, but the text
// is not cut to length and may be empty without an error.
Result<std::string> extract_deck_outline_text(std::string_view bytes) {
  NUVRA_TRY_LET(Package package, Package::open(bytes));
  NUVRA_TRY_LET(KindResult read, inspect_deck(package));
  return std::move(read.text);
}

Result<OfficeInspection> inspect_office_package(std::string_view name,
                                                const std::optional<std::string>& mime_type,
                                                std::string_view bytes) {
  // Decided before the archive is opened, so an unsupported name fails without any reading.
  NUVRA_TRY_LET(std::string kind, detect_kind(name, mime_type));
  NUVRA_TRY_LET(Package package, Package::open(bytes));
  Result<KindResult> read = kind == "word"    ? inspect_document(package)
                            : kind == "sheet" ? inspect_workbook(package)
                                              : inspect_deck(package);
  if (!read) return std::unexpected(std::move(read.error()));
  OfficeInspection out;
  out.kind = std::move(kind);
  out.text = std::move(read->text);
  out.truncated = read->truncated;
  // Counted in characters, not bytes, so the cut does not split a UTF-8 sequence. The note is
  // added after the cut, so the final text is slightly longer than the limit. The previews are not
  // shortened here.
  if (char_count(out.text) > kInspectionMaxTextChars) {
    out.text =
        std::string(truncate_chars(out.text, kInspectionMaxTextChars)) + "\n\n... (truncated)";
    out.truncated = true;
  }
  // Reached by a document without text, a deck without slides or a workbook in which no sheet led
  // to a part. An empty sheet does not end here, as it prints a note.
  if (out.text.empty()) return fail("No displayable content was extracted from {}", name);
  std::string excerpt = normalize_whitespace(out.text);
  if (char_count(excerpt) > kInspectionExcerptChars) {
    // Trailing blanks are removed so that the ellipsis follows the last word directly; the excerpt
    // may be one character longer than its limit.
    excerpt = std::string(trim_end(truncate_chars(excerpt, kInspectionExcerptChars))) + "\u2026";
  }
  out.excerpt = std::move(excerpt);
  out.document = std::move(read->document);
  out.workbook = std::move(read->workbook);
  out.slides = std::move(read->slides);
  return out;
}

// For callers that hold the file as base64. A decoding error is returned before name and type are
// looked at.
Result<OfficeInspection> inspect_office_content(std::string_view name,
                                                const std::optional<std::string>& mime_type,
                                                std::string_view base64_content) {
  auto bytes = base64_decode(base64_content);
  if (!bytes) return fail("Failed to parse Office file content: {}", bytes.error().text());
  return inspect_office_package(name, mime_type, *bytes);
}

// Written by hand with the members index, title and content for each slide, so a new field of
// SlidePreview does not appear here by itself.
bj::value slides_preview_to_json(const SlidesPreview& preview) {
  bj::array slides;
  for (const SlidePreview& s : preview.slides) {
    bj::array content;
    for (const std::string& line : s.content) content.emplace_back(line);
    slides.push_back(bj::object{{"index", s.index}, {"title", s.title}, {"content", content}});
  }
  return bj::object{{"slides", std::move(slides)}, {"truncated", preview.truncated}};
}

// There may be more names than sheets, so a reader of this JSON should match them by name rather
// than by position.
bj::value workbook_preview_to_json(const WorkbookPreview& preview) {
  bj::array names;
  for (const auto& n : preview.sheet_names) names.emplace_back(n);
  return bj::object{{"sheetNames", std::move(names)}, {"sheets", to_json_value(preview.sheets)}};
}

bj::value document_preview_to_json(const DocumentPreview& preview) {
  return bj::object{{"blocks", to_json_value(preview.blocks)}, {"truncated", preview.truncated}};
}

}  // namespace nuvra::domain::chat_office
