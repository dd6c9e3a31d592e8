/*
 * Opens the workbook bytes as a zip archive and follows the chain from xl/workbook.xml through its
 * relationships to one worksheet part, then lays the cells of that sheet out by their addresses.
 * Sizes are limited twice: first by the sizes the archive declares, before any part is unpacked,
 * then by the bytes really read, with one budget passed through the part reads. Elements are
 * matched by local name, so a namespace prefix does not matter. The first bad row or cell fails
 * the whole sheet; no partial table is returned.
 */
#include "domain/chat_office/saved_workbook.h"

#include <zip.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "domain/chat_office/office_text.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace {

// Drops a namespace prefix: "x:row" gives "row", and a name without a colon comes back whole. The
// view points into the node's own text, so it lives only as long as the document.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  const std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// An attribute by name, without regard to ASCII case; its local name with `local`.
const char* attribute(const pugi::xml_node& node, std::string_view name, bool local = false) {
  for (pugi::xml_attribute a : node.attributes()) {
    const std::string_view n = local ? local_name(a.name()) : std::string_view(a.name());
    if (ascii_lowercase(n) == ascii_lowercase(name)) return a.value();
  }
  return nullptr;
}

// Looks at direct children only and returns the first match. Without one it returns a null node,
// which tests as false, so callers can use the result as a condition.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  }
  return {};
}

// Walks all descendants of root in document order without recursion, so deep nesting does not use
// up the stack. Root itself is not visited. The walk goes on into an element after visiting it, so
// a match nested in another match is visited too. The visitor has no way to end the walk.
template <class Visit>
void each_element(const pugi::xml_node& root, std::string_view name, Visit&& visit) {
  for (pugi::xml_node n = root.first_child(); n;) {
    if (n.type() == pugi::node_element && local_name(n.name()) == name) visit(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling() && n != root) n = n.parent();
    // The climb stops at root, which means that the last descendant has been handled. Without this
    // test the walk would go on into the siblings of root.
    if (!n || n == root) break;
    n = n.next_sibling();
  }
}

// A decimal number written as the whole text, one sign allowed: no white space around it, no
// hexadecimal form, and nothing that is not finite.
bool is_finite_decimal_number(std::string_view text) {
  // from_chars does not accept a leading plus, so it is removed here. A second sign must then be
  // refused by hand, or "+-5" would be read as -5.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && (text.front() == '+' || text.front() == '-'))) return false;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The end pointer must reach the end of the text, which turns down "1.5x". from_chars also
  // accepts "inf" and "nan", so the finite test is needed as well.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// Joins the text of every t element below the node, since rich text is split into runs: "be" and
// "ta" in two runs give "beta".
std::string all_text(const pugi::xml_node& node) {
  std::string out;
  each_element(node, "t", [&](const pugi::xml_node& t) { out += t.text().get(); });
  return out;
}

}  // namespace

// The archive reads from bytes_, so it has to go first. The destructor body runs before the
// members are destroyed, which gives that order.
OfficePackage::~OfficePackage() {
  if (archive_) zip_discard(archive_);
}

Result<std::unique_ptr<OfficePackage>> open_office_package(std::string_view bytes) {
  auto package = open_zip_package(bytes);
  if (!package) return fail("Failed to read Office archive: {}", package.error().text());
  return package;
}

Result<std::unique_ptr<OfficePackage>> open_zip_package(std::string_view bytes) {
  std::unique_ptr<OfficePackage> package(new OfficePackage());
  package->bytes_ = std::string(bytes);
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer in the ownership of bytes_. The source points into that copy, so
  // bytes_ must not change while the archive is open.
  zip_source_t* source =
      zip_source_buffer_create(package->bytes_.data(), package->bytes_.size(), 0, &error);
  if (source) package->archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!package->archive_) {
    std::string cause = zip_error_strerror(&error);
    // A successful open hands the source over to the archive. Only after a failed open does it
    // still have to be freed here.
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return fail(std::move(cause));
  }
  zip_error_fini(&error);
  return package;
}

Result<std::optional<std::string>> read_package_part_text(const OfficePackage& package,
                                                          std::string_view part,
                                                          std::uint64_t& budget) {
  zip_t* archive = package.archive();
  const std::string name(part);
  zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
  if (!file) {
    // A part that does not exist is a normal answer, not a failure, so the archive's error state
    // is cleared. Any other error is passed on.
    if (zip_error_code_zip(zip_get_error(archive)) == ZIP_ER_NOENT) {
      zip_error_clear(archive);
      return std::optional<std::string>();
    }
    return fail("{}", zip_strerror(archive));
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      // The text belongs to the file handle, so it is copied before the handle is closed.
      std::string cause = zip_file_strerror(file);
      zip_fclose(file);
      return fail("{}", cause);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one buffer of 65536 bytes is held beyond the budget.
    // The budget is reduced only once the part has been read to its end.
    if (out.size() > budget) {
      zip_fclose(file);
      return fail("Saved workbook exceeds unpacked export budget");
    }
  }
  zip_fclose(file);
  budget -= out.size();
  if (!is_valid_utf8(out)) return fail("invalid utf-8 sequence in {}", part);
  return std::optional<std::string>(std::move(out));
}

Result<std::unique_ptr<pugi::xml_document>> parse_xml_document(std::string_view text,
                                                               std::string_view part) {
  // Nodes are handles into the document, so the caller must keep this pointer for as long as it
  // uses any of them.
  auto doc = std::make_unique<pugi::xml_document>();
  // pugixml never reads a document type's declarations; parse_default keeps it that way.
  const pugi::xml_parse_result parsed = doc->load_buffer(text.data(), text.size());
  if (!parsed) return fail("Failed to parse {} XML: {}", part, parsed.description());
  return doc;
}

std::vector<std::string> read_shared_strings(const pugi::xml_document& doc) {
  std::vector<std::string> out;
  // Cells refer to these texts by position. An si without text therefore still adds an empty
  // entry, or the later indexes would shift.
  each_element(doc, "si", [&](const pugi::xml_node& si) { out.push_back(all_text(si)); });
  return out;
}

Result<std::string> saved_cell_text(const pugi::xml_node& cell,
                                    const std::vector<std::string>& shared) {
  const char* type_attr = attribute(cell, "t");
  const std::string type = type_attr ? type_attr : "n";
  const pugi::xml_node v = child_named(cell, "v");
  const std::string cached = v ? v.text().get() : "";
  // A formula of type "str" may have an empty result. For the other types an empty result is
  // refused here, and a filled one goes on to the same checks as a plain value.
  if (child_named(cell, "f")) {
    if (type == "str") return cached;
    if (cached.empty()) {
      return fail("Saved formula has no valid cached result; recalculate before export");
    }
  }
  if (type == "inlineStr") return all_text(cell);
  if (type == "str" || type == "d") return cached;
  if (type == "b") {
    if (cached == "0") return std::string("FALSE");
    if (cached == "1") return std::string("TRUE");
    return fail("Invalid saved boolean");
  }
  if (type == "e") return fail("Saved cell contains an error; repair before export");
  if (type == "n") {
    // A cell with no value is blank, not an error. Otherwise the text is returned as written, so
    // "1.50" keeps its last zero.
    if (cached.empty()) return cached;
    if (!is_finite_decimal_number(cached)) return fail("Invalid saved numeric cache");
    return cached;
  }
  if (type == "s") {
    auto index = parse_plus_decimal_u64(cached);
    if (!index || *index >= shared.size()) return fail("Invalid saved shared string");
    return shared[*index];
  }
  return fail("Unsupported saved cell type");
}

std::optional<std::size_t> column_index_from_letters(std::string_view letters) {
  if (letters.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : letters) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper < 'A' || upper > 'Z') return std::nullopt;
    // Counts in base 26 with digits from 1 to 26, so there is no zero digit. "AA" is 1 * 26 + 1 =
    // 27, and the final subtraction makes it index 26.
    value = value * 26 + static_cast<std::size_t>(upper - 'A' + 1);
  }
  return value - 1;
}

std::string resolve_sheet_part_path(std::string_view target) {
  // A leading slash means the path starts at the package root, and zip entry names have no such
  // slash. Other targets are taken relative to xl/ unless they already start with it.
  if (target.starts_with('/')) return std::string(target.substr(1));
  if (target.starts_with("xl/")) return std::string(target);
  return "xl/" + std::string(target);
}

std::string normalize_whitespace(std::string_view text) { return clip_text(text, std::nullopt); }

Result<SavedSheet> read_saved_workbook_sheet(std::string_view bytes,
                                             const std::optional<std::string>& sheet_name) {
  NUVRA_TRY_LET(std::unique_ptr<OfficePackage> package, open_office_package(bytes));
  std::uint64_t unpacked = 0;
  const zip_int64_t entries = zip_get_num_entries(package->archive(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    if (zip_stat_index(package->archive(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return fail("{}", zip_strerror(package->archive()));
    }
    // Compares by subtraction, because the sum itself would wrap around and could then pass the
    // budget test.
    if (unpacked > std::numeric_limits<std::uint64_t>::max() - st.size) {
      return fail("Saved workbook size overflow");
    }
    unpacked += st.size;
    if (unpacked > kSavedWorkbookBudget) {
      return fail("Saved workbook exceeds 64 MB unpacked export budget");
    }
  }
  std::uint64_t budget = kSavedWorkbookBudget;
  NUVRA_TRY_LET(auto workbook_text, read_package_part_text(*package, "xl/workbook.xml", budget));
  if (!workbook_text) return fail("Missing workbook");
  NUVRA_TRY_LET(auto rels_text,
                read_package_part_text(*package, "xl/_rels/workbook.xml.rels", budget));
  if (!rels_text) return fail("Missing workbook relationships");
  NUVRA_TRY_LET(auto shared_text, read_package_part_text(*package, "xl/sharedStrings.xml", budget));
  NUVRA_TRY_LET(auto workbook, parse_xml_document(*workbook_text, "xl/workbook.xml"));
  NUVRA_TRY_LET(auto rels, parse_xml_document(*rels_text, "xl/_rels/workbook.xml.rels"));
  std::vector<std::string> shared;
  // This part is optional. Without it the table is empty, and any cell of type "s" fails on its
  // index.
  if (shared_text) {
    NUVRA_TRY_LET(auto doc, parse_xml_document(*shared_text, "xl/sharedStrings.xml"));
    shared = read_shared_strings(*doc);
  }

  std::vector<pugi::xml_node> sheets;
  each_element(*workbook, "sheet", [&](const pugi::xml_node& s) { sheets.push_back(s); });
  pugi::xml_node sheet;
  if (sheet_name) {
    for (const pugi::xml_node& s : sheets) {
      const char* name = attribute(s, "name");
      if (name && *sheet_name == name) {
        sheet = s;
        break;
      }
    }
    if (!sheet) return fail("Saved export sheet does not exist");
  } else {
    // Zero sheets end up here too, so front() is called only on a list of exactly one.
    if (sheets.size() != 1)
      return fail("Saved export requires sheetName for a multi-sheet workbook");
    sheet = sheets.front();
  }
  SavedSheet out;
  if (const char* name = attribute(sheet, "name")) out.name = name;
  // The id carries a namespace prefix, hence the match by local name. The sheetId attribute does
  // not match, as its whole local name is compared.
  const char* rel_id = attribute(sheet, "id", true);
  std::optional<std::string> target;
  each_element(*rels, "Relationship", [&](const pugi::xml_node& r) {
    const char* id = attribute(r, "Id");
    const char* t = attribute(r, "Target");
    if (!target && id && t && rel_id && std::string_view(id) == rel_id) target = t;
  });
  if (!target) return fail("Saved export sheet relationship missing");
  const std::string part = resolve_sheet_part_path(*target);
  NUVRA_TRY_LET(auto sheet_text, read_package_part_text(*package, part, budget));
  if (!sheet_text) return fail("Missing worksheet");
  NUVRA_TRY_LET(auto sheet_doc, parse_xml_document(*sheet_text, part));

  // Since the walk cannot be ended from inside, the first failure is kept here and later rows
  // return at once.
  std::optional<Error> failure;
  each_element(*sheet_doc, "row", [&](const pugi::xml_node& row) {
    if (failure) return;
    const char* r_attr = attribute(row, "r");
    auto r = r_attr ? parse_plus_decimal_u64(r_attr) : std::nullopt;
    if (!r) {
      failure = Error("Saved row address missing");
      return;
    }
    // Row numbers must rise strictly. After row 2 the table has two rows, so another 2 or a 1 is
    // refused.
    if (*r < 1 || *r > kMaxSavedRows || *r <= out.rows.size()) {
      failure = Error("Saved row order or export budget invalid");
      return;
    }
    // Skipped rows become empty ones: a sheet that starts at row 3 gets two blank rows before it.
    out.rows.resize(static_cast<std::size_t>(*r));
    std::vector<std::string>& cells = out.rows.back();
    for (pugi::xml_node c : row.children()) {
      if (c.type() != pugi::node_element || local_name(c.name()) != "c") continue;
      const char* address = attribute(c, "r");
      if (!address) {
        failure = Error("Saved cell address missing");
        return;
      }
      const std::string_view a(address);
      const std::size_t digits = a.find_first_of("0123456789");
      const std::string_view letters = a.substr(0, std::min(digits, a.size()));
      auto number =
          digits == std::string_view::npos ? std::nullopt : parse_plus_decimal_u64(a.substr(digits));
      auto column = column_index_from_letters(letters);
      // The tests run in this order for a reason: an address without digits has no number and is
      // refused before substr, which would throw on that position.
      if (letters.empty() || letters.size() > 3 || !column || !number || *number != *r ||
          a.substr(digits).starts_with('+')) {
        failure = Error("Saved cell address invalid");
        return;
      }
      if (*column >= kMaxSavedColumns) {
        failure = Error("Saved export exceeds 128-column budget");
        return;
      }
      if (child_named(c, "f") && !child_named(c, "v")) {
        failure = Error("Saved formula has no cached result; recalculate before export");
        return;
      }
      // Cells may come in any order within a row, so the row only grows here. If an address occurs
      // twice, the later cell wins.
      if (cells.size() <= *column) cells.resize(*column + 1);
      auto text = saved_cell_text(c, shared);
      if (!text) {
        failure = std::move(text).error();
        return;
      }
      cells[*column] = std::move(*text);
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (out.rows.empty()) return fail("Saved sheet is empty");
  std::size_t width = 0;
  for (const auto& row : out.rows) width = std::max(width, row.size());
  // Pads each row to the widest one, which makes the table rectangular.
  for (auto& row : out.rows) row.resize(width);
  return out;
}

}  // namespace nuvra::domain::chat_office
