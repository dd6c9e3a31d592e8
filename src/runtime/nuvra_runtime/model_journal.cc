// The attempt journal entries and the binding check; the store functions are installed.
#include "runtime/nuvra_runtime/model_journal.h"

#include <boost/json/array.hpp>

#include <mutex>

#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/installed_hooks.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

constexpr std::string_view kInvalidBinding = "model_input_journal_failed: invalid run binding";

std::mutex g_store_mutex;
ModelJournalStore g_store;

ModelJournalStore store() {
  std::lock_guard lock(g_store_mutex);
  return g_store;
}

std::optional<std::string> binding_id(const bj::object& binding, std::string_view key) {
  const bj::value* v = binding.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view text = v->as_string();
  if (text.size() > kJournalIdLimit || is_blank(text)) return std::nullopt;
  return std::string(trim(text));
}

bj::object entry_head(std::string_view type, std::string_view turn_id,
                      std::string_view attempt_id) {
  return bj::object{{"type", type},      {"schemaVersion", 1},      {"stage", "provider_http"},
                    {"turnId", turn_id}, {"attemptId", attempt_id}, {"ts", now_epoch_millis()}};
}

}  // namespace

void install_model_journal_store(ModelJournalStore installed) {
  std::lock_guard lock(g_store_mutex);
  g_store = installed;
  if (installed.find_chat_run != nullptr) note_hook_installed("model_journal_store");
}

Result<std::optional<ModelJournalBinding>> read_model_journal_binding(const bj::value& envelope) {
  if (envelope.is_object()) {
    if (const bj::value* journal = envelope.as_object().if_contains("modelJournal")) {
      if (!journal->is_object()) return fail(std::string(kInvalidBinding));
      const auto session = binding_id(journal->as_object(), "sessionId");
      const auto run = binding_id(journal->as_object(), "runId");
      const auto turn = binding_id(journal->as_object(), "turnId");
      if (!session || !run || !turn) return fail(std::string(kInvalidBinding));
      return std::optional<ModelJournalBinding>(ModelJournalBinding{*session, *run, *turn});
    }
  }
  const bj::value* trigger = json_at(envelope, "/run/trigger");
  if (trigger != nullptr && trigger->is_string() && trigger->as_string() == "chat_thin_path") {
    return fail("model_input_journal_failed: Chat model request requires a durable parent binding");
  }
  return std::optional<ModelJournalBinding>();
}

std::string json_content_digest(const bj::value& value) {
  return "sha256:" + sha256_hex_of_bytes(json::write(value));
}

Result<bj::value> record_controlled_input(std::string_view thread_id, std::string_view run_id,
                                          const bj::value& body) {
  const auto record = store().record_controlled_model_input;
  if (record == nullptr) return fail(std::string(kControlledInputUnavailable));
  auto provenance = record(thread_id, run_id, body);
  if (provenance) return provenance;
  const std::string& e = provenance.error().text();
  if (e == "model_input_journal_failed: input field rejected" ||
      e == "model_input_journal_failed: input content rejected" ||
      e == "model_input_journal_failed: input size exceeded") {
    return provenance;
  }
  return fail(std::string(kControlledInputUnavailable));
}

std::string model_journal_unavailable_error() {
  return "model_input_journal_failed: canonical journal unavailable";
}

Status append_model_journal_event(const ModelJournalBinding& binding, const bj::value& entry) {
  const ModelJournalStore s = store();
  if (s.find_chat_run == nullptr || s.append_session_ledger_entry == nullptr) {
    return fail(model_journal_unavailable_error());
  }
  auto run = s.find_chat_run(binding.run_id);
  if (!run || !*run || (*run)->thread_id != binding.session_id) {
    return fail(model_journal_unavailable_error());
  }
  JournalLedgerEntry ledger;
  ledger.session_id = binding.session_id;
  ledger.run_id = binding.run_id;
  ledger.turn_id = binding.turn_id;
  ledger.source_id = (*run)->source;
  if (const bj::value* type = json_at(entry, "/type"); type != nullptr && type->is_string()) {
    ledger.event_type = std::string(type->as_string());
  }
  ledger.payload = entry;
  if (!s.append_session_ledger_entry(ledger)) return fail(model_journal_unavailable_error());
  return {};
}

Result<std::unique_ptr<ModelAttemptJournal>> build_model_journal_entry(
    const ModelJournalBinding& binding, const bj::object& body, bool credit_billed) {
  std::string attempt_id = new_uuid_v4();
  const bj::value whole(body);
  NUVRA_TRY_LET(auto provenance,
                record_controlled_input(binding.session_id, binding.run_id, whole));
  const bj::value* prompt = body.if_contains("messages");
  if (prompt == nullptr) prompt = body.if_contains("input");
  bj::array parts;
  if (prompt != nullptr && prompt->is_array()) {
    std::size_t position = 0;
    for (const auto& element : prompt->as_array()) {
      parts.push_back(
          bj::object{{"position", position++}, {"digest", json_content_digest(element)}});
    }
  }
  const bj::value* tools = body.if_contains("tools");
  bj::object entry = entry_head("model.input.recorded", binding.turn_id, attempt_id);
  entry["requestDigest"] = json_content_digest(whole);
  entry["promptParts"] = std::move(parts);
  entry["toolsDigest"] = json_content_digest(tools != nullptr ? *tools : bj::value(nullptr));
  entry["redaction"] = bj::object{
      {"rawTextIncluded", false}, {"rawAdapterPayloadIncluded", false}, {"secretsIncluded", false}};
  entry["provenance"] = std::move(provenance);
  if (credit_billed) entry["creditBilled"] = true;
  NUVRA_TRY(append_model_journal_event(binding, entry));
  // The journal exists only once its input entry does, so a failed append leaves nothing to
  // close.
  return std::make_unique<ModelAttemptJournal>(binding, std::move(attempt_id));
}

Status record_model_attempt_finished(ModelAttemptJournal& journal, std::string_view outcome) {
  if (journal.finished_) return {};
  const bj::object entry =
      entry_head("model.attempt.finished", journal.binding_.turn_id, journal.attempt_id_);
  bj::object with_outcome = entry;
  with_outcome["outcome"] = outcome;
  NUVRA_TRY(append_model_journal_event(journal.binding_, with_outcome));
  journal.finished_ = true;
  return {};
}

ModelAttemptJournal::~ModelAttemptJournal() {
  if (!finished_) (void)record_model_attempt_finished(*this, "interrupted");
}

}  // namespace nuvra::runtime::nuvra_runtime
