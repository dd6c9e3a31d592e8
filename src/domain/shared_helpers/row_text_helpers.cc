// Letters and digits are judged by the C library's Unicode tables (the C.UTF-8 locale), not by
// the process locale, so a word's weight does not depend on how the program was started.
#include "domain/shared_helpers/row_text_helpers.h"

#include <locale.h>
#include <wctype.h>

#include <boost/json.hpp>

#include "storage/sqlite.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace bj = boost::json;

// Turns single words, rows, references and roles into the small values that lists are built from.
// Most functions take a whole list and return one result per element in the same order; the search
// for a knowledge base stops at its first hit. Missing data mostly ends in a stand-by value: a
// weight of 1, an empty cell, or the role's id as its label. Only the role labels touch the
// database, and only the format check returns an error.
std::int64_t word_weight(std::string_view word) {
  // Created on the first call and kept for the life of the process. If the locale cannot be had,
  // the handle is 0 and ASCII letters and digits alone are counted.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::int64_t count = 0;
  for (std::size_t i = 0; i < word.size();) {
    // The loop has no step of its own: this call has to move `i` past the character it reads.
    const char32_t c = next_utf8_scalar(word, i);
    const bool ascii_alnum =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ascii_alnum || (c >= 0x80 && utf8 != static_cast<locale_t>(0) &&
                        iswalnum_l(static_cast<wint_t>(c), utf8) != 0)) {
      ++count;
    }
  }
  // "don't" weighs 4, as the apostrophe is not counted; an empty word or one of pure punctuation
  // still weighs 1.
  return count == 0 ? 1 : count;
}

std::vector<std::array<std::string, 3>> deepseek_harness_module_rows(
    const std::vector<std::string>& modules) {
  std::vector<std::array<std::string, 3>> out;
  out.reserve(modules.size());
  for (const std::string& m : modules) out.push_back({"cordis_module", m, "DeepSeek Harness"});
  return out;
}

std::vector<std::string> csv_row_cells(const bj::value& row, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    std::string text;
    // A row that is no object gives an empty cell for each key, so the number of columns stays the
    // same.
    const bj::value* v = row.is_object() ? row.as_object().if_contains(key) : nullptr;
    if (v && v->is_string()) {
      text = std::string(v->as_string());
    } else if (v && !v->is_null()) {
      text = json::write(*v);
    }
    // Runs on the finished text, so JSON values are covered too: [1,2] holds a comma and gets
    // quotes. The text a"b becomes "a""b".
    if (text.find_first_of(",\"\n\r") != std::string::npos) {
      std::string quoted = "\"";
      for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
      }
      text = quoted + "\"";
    }
    out.push_back(std::move(text));
  }
  return out;
}

std::optional<std::string> first_knowledge_base_ref(const std::vector<std::string>& refs) {
  for (const std::string& raw : refs) {
    std::string_view ref = trim(raw);
    if (ref.starts_with("nuvra:knowledge:")) {
      ref.remove_prefix(std::string_view("nuvra:knowledge:").size());
    } else if (ref.starts_with("knowledge:")) {
      ref.remove_prefix(std::string_view("knowledge:").size());
    }
    // A reference that is blank or just a prefix is empty by now and the search goes on. At most
    // one prefix is taken off: "nuvra:knowledge:knowledge:x" gives "knowledge:x".
    if (!ref.empty()) return std::string(ref);
  }
  return std::nullopt;
}

std::vector<std::string> trimmed_copies(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  // Blank texts stay as empty strings, so positions match the input.
  for (const std::string& t : texts) out.emplace_back(trim(t));
  return out;
}

std::vector<std::pair<std::string, std::string>> role_title_labels(
    storage::Connection& connection, const std::vector<std::string>& role_ids) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& id : role_ids) {
    // The label starts as the id, so a failed prepare, bind or step, a missing row and a null
    // title all leave it that way; an empty title does replace it.
    std::string label = id;
    auto s = connection.prepare("SELECT title, config_json FROM company_roles WHERE id = ?1");
    if (s && s->bind_text(1, id)) {
      auto step = s->step();
      if (step && *step == storage::StepResult::kRow && !s->column_is_null(0)) {
        label = s->column_text(0);
      }
    }
    out.emplace_back(id, std::move(label));
  }
  return out;
}

// Lets a caller pass a yes-or-no match on as a `Result`; the number itself is not examined.
Result<double> require_code_component_format_match(bool matched, double value) {
  if (!matched) return fail("render-code-component-format-mismatch");
  return value;
}

}  // namespace nuvra::domain::shared_helpers
