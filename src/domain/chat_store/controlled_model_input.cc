// One file per distinct body under the run's folder; the same body recorded twice is the
// same file.
#include "domain/chat_store/controlled_model_input.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/stream_ledger.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Lines of texts that look like a secret assignment are replaced; the count is returned.
std::size_t mask_secret_lines(bj::value& v) {
  std::size_t masked = 0;
  if (v.is_string()) {
    const std::string_view text = v.as_string();
    if (!contains_secret_assignment(text)) return 0;
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view line = text.substr(start, end - start);
      if (contains_secret_assignment(line)) {
        out += kRedacted;
        ++masked;
      } else {
        out += line;
      }
      if (end == text.size()) break;
      out += '\n';
      start = end + 1;
    }
    v = bj::string(out);
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) masked += mask_secret_lines(e);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.as_object()) masked += mask_secret_lines(e);
  }
  return masked;
}

}  // namespace

Result<bj::value> record_controlled_model_input(storage::Connection& c, std::string_view thread_id,
                                                std::string_view run_id, const bj::value& body) {
  const bj::value* model = body.is_object() ? body.as_object().if_contains("model") : nullptr;
  if (model == nullptr || !model->is_string()) {
    return fail("model_input_journal_failed: input field rejected");
  }
  if (json_serialized_len(body) > kControlledInputLimit) {
    return fail("model_input_journal_failed: input size exceeded");
  }
  NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, run_id));
  if (!run || run->thread_id != thread_id) return fail("chat_runs 不存在: {}", run_id);
  bj::value stored = body;
  const std::size_t masked = mask_secret_lines(stored);
  const std::string text = json::write(stored);
  const std::string digest = "sha256:" + sha256_hex_of_bytes(json::write(body));
  const auto dir = chat_ledger_dir() / "inputs" / storage_slug(thread_id) / storage_slug(run_id);
  const std::string name = sha256_hex_of_bytes(text) + ".json";
  NUVRA_TRY(write_projection_file(dir / name, text));
  bj::array fields;
  for (const auto& [key, value] : body.as_object()) fields.push_back(bj::string(key));
  std::sort(fields.begin(), fields.end(),
            [](const bj::value& a, const bj::value& b) { return a.as_string() < b.as_string(); });
  return bj::value(bj::object{{"assemblyVersion", kProviderInputAssembly},
                              {"bodyRef", name},
                              {"sessionDir", dir.string()},
                              {"bodyDigest", digest},
                              {"fields", std::move(fields)},
                              {"maskedLines", masked}});
}

}  // namespace nuvra::domain::chat_store
