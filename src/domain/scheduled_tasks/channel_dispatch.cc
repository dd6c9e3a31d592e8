// The dispatch reservation and the daily send count.
#include "domain/scheduled_tasks/channel_dispatch.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "utils/text.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace json = boost::json;
using storage::Connection;
using storage::Statement;
using storage::StepResult;

constexpr std::string_view kBudgetZero = "计划任务 Channel dailySendBudget 必须大于零";

// The ledger-run and lease half of the owner-run condition, for the run row in scope as
// `scheduled_task_runs`; ?3 is the worker, ?4 the current time.
constexpr std::string_view kLiveOwnerRun =
    "EXISTS (SELECT 1 FROM execution_runs e JOIN execution_leases l ON l.run_id = e.id WHERE "
    "e.id = scheduled_task_runs.execution_run_id AND e.kind = 'scheduled_task' AND e.owner_kind "
    "= 'scheduled_task_run' AND e.owner_id = scheduled_task_runs.id AND e.state = 'running' AND "
    "l.worker_instance_id = ?3 AND datetime(l.expires_at) > datetime(?4))";

json::value parse_lenient(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return json::object();
  return v;
}

const json::value* at(const json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// What the count needs from one run's output: its delivery status and receipt, read in one
// pass of the JSON parser without building the document. A task keeps every run it ever had,
// and building each whole output made the count the bulk of a reservation. The parser and its
// options are json::parse's, and a key given twice keeps its last value as the document would,
// so a text counts exactly as its parsed document does; one that does not parse is an empty
// object.
struct DeliveryFacts {
  enum class Kind { kAbsent, kText, kObject, kOther };
  Kind status = Kind::kAbsent;
  std::string status_text;
  Kind receipt = Kind::kAbsent;
  Kind key = Kind::kAbsent;
  std::string key_text;
  Kind sent_at = Kind::kAbsent;
  std::string sent_at_text;
};

class DeliveryFactsHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  DeliveryFacts facts;

  // Ready for the next text, keeping what it has allocated.
  void restart() {
    facts.status = facts.receipt = facts.key = facts.sent_at = DeliveryFacts::Kind::kAbsent;
    facts.status_text.clear();
    facts.key_text.clear();
    facts.sent_at_text.clear();
    frames_.clear();
    next_ = Slot::kDocument;
    piece_.clear();
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    frames_.push_back(begin_value(DeliveryFacts::Kind::kObject));
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    begin_value(DeliveryFacts::Kind::kOther);
    frames_.push_back(Frame::kOther);
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
    piece_.append(part);
    return true;
  }
  bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
    // Most keys come whole and lie outside the path: neither is copied.
    if (piece_.empty()) {
      next_ = slot_of(frames_.back(), part);
      return true;
    }
    piece_.append(part);
    next_ = slot_of(frames_.back(), piece_);
    piece_.clear();
    return true;
  }
  bool on_string_part(std::string_view part, std::size_t, boost::system::error_code&) {
    if (wants_text()) piece_.append(part);
    return true;
  }
  bool on_string(std::string_view part, std::size_t, boost::system::error_code&) {
    const bool wanted = wants_text();
    if (wanted) piece_.append(part);
    const Slot slot = next_;
    begin_value(DeliveryFacts::Kind::kText);
    // Copied, not moved: each buffer keeps its room for the next run's text.
    if (wanted) {
      text_of(slot).assign(piece_);
      piece_.clear();
    }
    return true;
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_double(double, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(); }
  bool on_null(boost::system::error_code&) { return scalar(); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  // The objects along /loopContractV1/delivery/receipt; anything else is kOther.
  enum class Frame { kRoot, kContract, kDelivery, kReceipt, kOther };
  // Where the next value goes.
  enum class Slot { kDocument, kContract, kDelivery, kStatus, kReceipt, kKey, kSentAt, kNone };

  static Slot slot_of(Frame frame, std::string_view key) {
    switch (frame) {
      case Frame::kRoot:
        return key == "loopContractV1" ? Slot::kContract : Slot::kNone;
      case Frame::kContract:
        return key == "delivery" ? Slot::kDelivery : Slot::kNone;
      case Frame::kDelivery:
        if (key == "status") return Slot::kStatus;
        return key == "receipt" ? Slot::kReceipt : Slot::kNone;
      case Frame::kReceipt:
        if (key == "idempotencyKey") return Slot::kKey;
        return key == "sentAt" ? Slot::kSentAt : Slot::kNone;
      case Frame::kOther:
        return Slot::kNone;
    }
    return Slot::kNone;
  }

  bool wants_text() const {
    return next_ == Slot::kStatus || next_ == Slot::kKey || next_ == Slot::kSentAt;
  }
  std::string& text_of(Slot slot) {
    if (slot == Slot::kStatus) return facts.status_text;
    if (slot == Slot::kKey) return facts.key_text;
    return facts.sent_at_text;
  }

  // A value of `kind` starts in the pending slot: it replaces whatever an earlier value of the
  // same key left there (and below it). Returns the frame an object value opens.
  Frame begin_value(DeliveryFacts::Kind kind) {
    const Slot slot = next_;
    next_ = Slot::kNone;
    const bool object = kind == DeliveryFacts::Kind::kObject;
    switch (slot) {
      case Slot::kDocument:
        return object ? Frame::kRoot : Frame::kOther;
      case Slot::kContract:
        facts = DeliveryFacts{};
        return object ? Frame::kContract : Frame::kOther;
      case Slot::kDelivery:
        facts = DeliveryFacts{};
        return object ? Frame::kDelivery : Frame::kOther;
      case Slot::kStatus:
        facts.status = kind;
        facts.status_text.clear();
        return Frame::kOther;
      case Slot::kReceipt:
        facts.receipt = kind;
        facts.key = facts.sent_at = DeliveryFacts::Kind::kAbsent;
        facts.key_text.clear();
        facts.sent_at_text.clear();
        return object ? Frame::kReceipt : Frame::kOther;
      case Slot::kKey:
        facts.key = kind;
        facts.key_text.clear();
        return Frame::kOther;
      case Slot::kSentAt:
        facts.sent_at = kind;
        facts.sent_at_text.clear();
        return Frame::kOther;
      case Slot::kNone:
        return Frame::kOther;
    }
    return Frame::kOther;
  }
  bool scalar() {
    begin_value(DeliveryFacts::Kind::kOther);
    return true;
  }

  std::vector<Frame> frames_;
  Slot next_ = Slot::kDocument;
  std::string piece_;
};

// Reads the facts of one text after another as json::parse reads each; a text that does not
// parse gives none. One parser serves every run of a count, so the count allocates for the
// first texts only.
class DeliveryFactsReader {
 public:
  // Valid until the next read.
  const DeliveryFacts& read(std::string_view text) {
    parser_.reset();
    parser_.handler().restart();
    boost::system::error_code ec;
    const std::size_t used = parser_.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) parser_.handler().restart();
    return parser_.handler().facts;
  }

 private:
  json::basic_parser<DeliveryFactsHandler> parser_{json::parse_options{}};
};

// A sent run stops counting only with a usable receipt of an earlier day.
bool counts_against_budget(const DeliveryFacts& f, Timestamp day_start) {
  using Kind = DeliveryFacts::Kind;
  if (f.status != Kind::kText) return false;
  const std::string_view s = f.status_text;
  if (s == "dispatching" || s == "delivery_ambiguous" || s == "delivery_receipt_mismatch") {
    return true;
  }
  if (s != "sent") return false;
  if (f.receipt != Kind::kObject) return true;
  if (f.key != Kind::kText || is_blank(f.key_text)) return true;
  if (f.sent_at != Kind::kText) return true;
  auto when = parse_rfc3339(f.sent_at_text);
  if (!when) return true;
  return *when >= day_start;
}

Status commit_or(storage::Transaction& tx, std::string_view prefix) {
  if (Status s = tx.commit(); !s) return fail("{}{}", prefix, s.error());
  return ok();
}

}  // namespace

Timestamp utc_day_start(Timestamp now) {
  return Timestamp(std::chrono::floor<std::chrono::days>(now).time_since_epoch());
}

Result<std::uint32_t> count_reserved_or_dispatched_sends(Connection& c, std::string_view task_id,
                                                         Timestamp day_start) {
  // Every run of the task, whatever its status and age: a reservation left from another day
  // still counts, and only the output says which do.
  auto st = c.prepare("SELECT output_json FROM scheduled_task_runs WHERE task_id = ?1");
  if (!st) return fail("准备计划任务 Channel dispatch 预算查询失败: {}", st.error());
  if (Status b = st->bind_text(1, trim(task_id)); !b) {
    return fail("查询计划任务 Channel dispatch 预算失败: {}", b.error());
  }
  std::uint32_t count = 0;
  DeliveryFactsReader reader;
  while (true) {
    auto step = st->step();
    if (!step) return fail("查询计划任务 Channel dispatch 预算失败: {}", step.error());
    if (*step != StepResult::kRow) break;
    // Read in place: the text lives until the next step, and a task's outputs add up.
    sqlite3_stmt* row = st->handle();
    if (sqlite3_column_type(row, 0) == SQLITE_NULL) continue;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
    const std::string_view text(bytes == nullptr ? "" : bytes,
                                static_cast<std::size_t>(sqlite3_column_bytes(row, 0)));
    if (counts_against_budget(reader.read(text), day_start) &&
        count < std::numeric_limits<std::uint32_t>::max()) {
      ++count;
    }
  }
  return count;
}

Result<ChannelDispatchReservation> reserve_channel_dispatch(std::string_view task_id,
                                                            std::string_view run_id,
                                                            std::uint32_t daily_send_budget,
                                                            const json::value& contract) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  if (daily_send_budget == 0) return fail(kBudgetZero);
  const Timestamp now = nuvra::now();
  const Timestamp day_start = utc_day_start(now);
  const std::string now_text = format_rfc3339(now);
  const std::string run(trim(run_id));
  const std::string task(trim(task_id));
  const std::string worker = scheduled_run_worker_identity(run);
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("打开计划任务 Channel dispatch 预留事务失败: {}", tx.error());

  auto read = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(Statement st,
                  c.prepare(fmt::format("SELECT output_json FROM scheduled_task_runs WHERE id = "
                                        "?1 AND task_id = ?2 AND status = 'running' AND {}",
                                        kLiveOwnerRun)));
    NUVRA_TRY(st.bind_text(1, run));
    NUVRA_TRY(st.bind_text(2, task));
    NUVRA_TRY(st.bind_text(3, worker));
    NUVRA_TRY(st.bind_text(4, now_text));
    NUVRA_TRY_LET(StepResult step, st.step());
    if (step != StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(st.column_is_null(0) ? std::string() : st.column_text(0));
  }();
  if (!read) return fail("读取计划任务 Channel dispatch 预留状态失败: {}", read.error());
  if (!*read) return fail("计划任务 Channel dispatch owner run 不可预留: {}", run);

  const json::value stored = parse_lenient(**read);
  if (const json::value* status = at(stored, "/loopContractV1/delivery/status");
      status && status->is_string() && !is_blank(status->get_string())) {
    NUVRA_TRY(commit_or(*tx, "提交计划任务 Channel dispatch 已预留事务失败: "));
    return ChannelDispatchReservation::kConflict;
  }
  NUVRA_TRY_LET(std::uint32_t count, count_reserved_or_dispatched_sends(c, task, day_start));
  if (count >= daily_send_budget) {
    NUVRA_TRY(commit_or(*tx, "提交计划任务 Channel dispatch 预算事务失败: "));
    return ChannelDispatchReservation::kBudgetExhausted;
  }
  json::value reserved = contract;
  boost::system::error_code ec;
  json::value* delivery = reserved.find_pointer("/loopContractV1/delivery", ec);
  if (!delivery || !delivery->is_object()) {
    return fail("计划任务 Channel dispatch checkpoint 缺少 delivery 对象");
  }
  delivery->get_object()["reservedAt"] = now_text;
  NUVRA_TRY_LET(std::string text, scheduled_run_output_text(reserved));

  auto write = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(
        Statement st,
        c.prepare(fmt::format(
            "UPDATE scheduled_task_runs SET output_json = ?5 WHERE id = ?1 AND task_id = ?2 AND "
            "status = 'running' AND (CASE WHEN json_valid(output_json) THEN "
            "json_extract(output_json, '$.loopContractV1.delivery.status') ELSE NULL END) IS "
            "NULL AND {}",
            kLiveOwnerRun)));
    NUVRA_TRY(st.bind_text(1, run));
    NUVRA_TRY(st.bind_text(2, task));
    NUVRA_TRY(st.bind_text(3, worker));
    NUVRA_TRY(st.bind_text(4, now_text));
    NUVRA_TRY(st.bind_text(5, text));
    NUVRA_TRY(st.run());
    return c.changes();
  }();
  if (!write) return fail("写入计划任务 Channel dispatch 预留失败: {}", write.error());
  if (*write == 1) {
    NUVRA_TRY(commit_or(*tx, "提交计划任务 Channel dispatch 预留事务失败: "));
    return ChannelDispatchReservation::kReserved;
  }
  NUVRA_TRY(commit_or(*tx, "提交计划任务 Channel dispatch 冲突事务失败: "));
  return ChannelDispatchReservation::kConflict;
}

Result<ChannelSendBudgetUsage> read_channel_daily_send_budget(std::string_view task_id,
                                                              std::uint32_t daily_send_budget) {
  if (daily_send_budget == 0) return fail(kBudgetZero);
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  NUVRA_TRY_LET(std::uint32_t count,
                count_reserved_or_dispatched_sends(c, task_id, utc_day_start(nuvra::now())));
  return ChannelSendBudgetUsage{
      .daily_send_budget = daily_send_budget,
      .reserved_or_dispatched = count,
      .remaining_send_budget = count >= daily_send_budget ? 0 : daily_send_budget - count};
}

}  // namespace nuvra::domain::scheduled_tasks
