// The model input journal: the run's ledger binding, one attempt journal per HTTP attempt
// (what was sent, as digests only, and how the attempt ended) and the chat store functions it
// writes through. A request whose journal cannot be written is never sent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kJournalFailedPrefix = "model_input_journal_failed: ";
inline constexpr std::string_view kControlledInputUnavailable =
    "model_input_journal_failed: controlled input unavailable";
inline constexpr std::size_t kJournalIdLimit = 512;

// Every failure to reach a run's canonical journal (unreadable, missing, not the request's,
// the new entry not written) reads the same; the cause is dropped.
std::string model_journal_unavailable_error();

// Where a run's model calls are journaled: the chat session (the thread), run and turn.
struct ModelJournalBinding {
  std::string session_id;
  std::string run_id;
  std::string turn_id;
};

// The envelope's `modelJournal`; none when the run is not journaled. A thin chat path without
// a binding is refused, since its calls could not be traced back to a durable parent.
Result<std::optional<ModelJournalBinding>> read_model_journal_binding(
    const boost::json::value& envelope);

// "sha256:" and the hex SHA-256 of the value's compact JSON text (keys in ascending order).
std::string json_content_digest(const boost::json::value& value);

// The chat run a binding names, as the chat store keeps it.
struct JournalChatRun {
  std::string thread_id;
  std::string source;
};
struct JournalLedgerEntry {
  std::string session_id;
  std::string run_id;
  std::string turn_id;
  std::string source_id;
  std::string event_type;
  boost::json::value payload;
};
// The chat store sits above this library; the program installs its functions. Until then
// every journaled request fails before it is sent.
struct ModelJournalStore {
  Result<std::optional<JournalChatRun>> (*find_chat_run)(std::string_view run_id) = nullptr;
  Result<boost::json::value> (*record_controlled_model_input)(
      std::string_view thread_id, std::string_view run_id,
      const boost::json::value& body) = nullptr;
  Status (*append_session_ledger_entry)(const JournalLedgerEntry& entry) = nullptr;
};
void install_model_journal_store(ModelJournalStore store);

// The chat store's provenance of the stored input; its three refusals pass through, any
// other failure is "controlled input unavailable".
Result<boost::json::value> record_controlled_input(std::string_view thread_id,
                                                   std::string_view run_id,
                                                   const boost::json::value& body);
// Appends to the ledger of the bound run, which must belong to the bound session.
Status append_model_journal_event(const ModelJournalBinding& binding,
                                  const boost::json::value& entry);

// One HTTP attempt. Released unfinished (an abandoned attempt), it records "interrupted".
class ModelAttemptJournal {
 public:
  ModelAttemptJournal(ModelJournalBinding binding, std::string attempt_id)
      : binding_(std::move(binding)), attempt_id_(std::move(attempt_id)) {}
  ~ModelAttemptJournal();
  ModelAttemptJournal(const ModelAttemptJournal&) = delete;
  ModelAttemptJournal& operator=(const ModelAttemptJournal&) = delete;

  const ModelJournalBinding& binding() const { return binding_; }
  const std::string& attempt_id() const { return attempt_id_; }
  bool finished() const { return finished_; }

 private:
  friend Status record_model_attempt_finished(ModelAttemptJournal& journal,
                                              std::string_view outcome);
  ModelJournalBinding binding_;
  std::string attempt_id_;
  bool finished_ = false;
};

// Records the controlled input and appends "model.input.recorded" right before the attempt.
Result<std::unique_ptr<ModelAttemptJournal>> build_model_journal_entry(
    const ModelJournalBinding& binding, const boost::json::object& body, bool credit_billed);

// "completed", "failed", "cancelled" or "interrupted"; a finished journal records nothing
// more, a failed append leaves it unfinished.
Status record_model_attempt_finished(ModelAttemptJournal& journal, std::string_view outcome);

}  // namespace nuvra::runtime::nuvra_runtime
