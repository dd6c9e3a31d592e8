// The audio voice store.
#include "domain/audio_assets/audio_voice_store.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::audio_assets {
namespace {

namespace bj = boost::json;

// The order here is a contract. map_audio_voice_row reads these columns by position, 0 to 16, and
// upsert_audio_voice lists its values in the same order, so a column added or moved must change in
// all three places.
constexpr std::string_view kColumns =
    "id, schema_version, connector_id, connection_id, provider_voice_id, display_name, status, "
    "language, gender_hint, provider_kind, supports_synthesis, supports_clone_source, "
    "supports_emotion_style, preview_asset_ref, metadata_json, created_at, updated_at";

// The where text is pasted into the SQL as it stands, so callers pass fixed clauses and hand the
// values over as a and b, bound to ?1 and ?2. Taking the connection by reference lets
// upsert_audio_voice run its lookups inside its open transaction.
Result<std::optional<AudioVoiceRecord>> select_one(storage::Connection& db, std::string_view where,
                                                   std::string_view a,
                                                   std::optional<std::string_view> b) {
  auto st = db.prepare(fmt::format("SELECT {} FROM audio_voices WHERE {}", kColumns, where));
  if (!st) return fail(st.error().with_prefix("读取 audio voice 失败: "));
  NUVRA_TRY(st->bind_text(1, a));
  if (b) NUVRA_TRY(st->bind_text(2, *b));
  auto step = st->step();
  if (!step) return fail(step.error().with_prefix("读取 audio voice 失败: "));
  // No matching row is a success holding an empty optional, which keeps "not there" apart from a
  // failed read. Each caller decides whether absence is an error.
  if (*step != storage::StepResult::kRow) return std::optional<AudioVoiceRecord>();
  auto mapped = map_audio_voice_row(*st);
  if (!mapped) return fail(mapped.error().with_prefix("读取 audio voice 失败: "));
  return std::optional<AudioVoiceRecord>(std::move(*mapped));
}

}  // namespace

// Reads the current row by kColumns position, counting from 0, while bound parameters count from
// 1. The first required column that can't be read ends the mapping with its error, so no
// half-filled record is returned.
Result<AudioVoiceRecord> map_audio_voice_row(const storage::Statement& st) {
  using storage::row_detail::read_int64;
  using storage::row_detail::read_text;
  AudioVoiceRecord r;
  NUVRA_TRY_ASSIGN(r.id, read_text(st, 0, "id"));
  NUVRA_TRY_ASSIGN(r.schema_version, read_int64(st, 1, "schema_version"));
  NUVRA_TRY_ASSIGN(r.connector_id, read_text(st, 2, "connector_id"));
  NUVRA_TRY_ASSIGN(r.connection_id, read_text(st, 3, "connection_id"));
  NUVRA_TRY_ASSIGN(r.provider_voice_id, read_text(st, 4, "provider_voice_id"));
  NUVRA_TRY_ASSIGN(r.display_name, read_text(st, 5, "display_name"));
  NUVRA_TRY_ASSIGN(r.status, read_text(st, 6, "status"));
  // Language, gender hint and preview asset may be missing, so they are read as optionals and
  // can't fail the row as the required columns do.
  r.language = storage::optional_text(st, 7);
  r.gender_hint = storage::optional_text(st, 8);
  NUVRA_TRY_ASSIGN(r.provider_kind, read_text(st, 9, "provider_kind"));
  NUVRA_TRY_LET(std::int64_t synthesis, read_int64(st, 10, "supports_synthesis"));
  NUVRA_TRY_LET(std::int64_t clone_source, read_int64(st, 11, "supports_clone_source"));
  NUVRA_TRY_LET(std::int64_t emotion_style, read_int64(st, 12, "supports_emotion_style"));
  // Flags are stored as integers and any nonzero value reads as true, though upsert_audio_voice
  // writes only 0 or 1.
  r.supports_synthesis = synthesis != 0;
  r.supports_clone_source = clone_source != 0;
  r.supports_emotion_style = emotion_style != 0;
  r.preview_asset_ref = storage::optional_text(st, 13);
  NUVRA_TRY_ASSIGN(r.metadata,
                   storage::row_detail::read_json_or_empty_object(st, 14, "metadata_json"));
  NUVRA_TRY_ASSIGN(r.created_at, read_text(st, 15, "created_at"));
  NUVRA_TRY_ASSIGN(r.updated_at, read_text(st, 16, "updated_at"));
  return r;
}

// Builds the SQL and its values side by side without touching the database. The nth question mark
// belongs to the nth parameter, so both must be appended together. With language "en" and
// supports_synthesis false, the clauses are language = ?, supports_synthesis = ? and LIMIT ?, and
// the parameters are "en", 0 and 200.
AudioVoiceListStatement audio_voice_list_statement(const AudioVoiceListQuery& q) {
  AudioVoiceListStatement out;
  // The always true 1=1 lets every filter start with AND, whichever of them comes first, and keeps
  // the SQL valid when none is set.
  out.sql = fmt::format("SELECT {} FROM audio_voices WHERE 1=1", kColumns);
  const auto text_filter = [&](const std::optional<std::string>& v, std::string_view clause) {
    // A blank filter counts as no filter. A value that isn't blank is bound as given, without
    // trimming.
    if (v && !is_blank(*v)) {
      out.sql += clause;
      out.parameters.emplace_back(*v);
    }
  };
  text_filter(q.connector_id, " AND connector_id = ?");
  text_filter(q.connection_id, " AND connection_id = ?");
  text_filter(q.language, " AND language = ?");
  text_filter(q.provider_kind, " AND provider_kind = ?");
  // This tests whether the filter is present, not its value: false narrows the list to rows
  // holding 0, and only an unset filter lets both kinds through.
  if (q.supports_synthesis) {
    out.sql += " AND supports_synthesis = ?";
    out.parameters.emplace_back(std::int64_t{*q.supports_synthesis ? 1 : 0});
  }
  if (q.supports_clone_source) {
    out.sql += " AND supports_clone_source = ?";
    out.parameters.emplace_back(std::int64_t{*q.supports_clone_source ? 1 : 0});
  }
  out.sql += " ORDER BY display_name ASC LIMIT ?";
  // The limit stays within 1 to 1000: unset gives 200, 0 becomes 1 and 5000 becomes 1000.
  out.parameters.emplace_back(
      std::int64_t{std::clamp<std::uint32_t>(q.limit.value_or(200), 1, 1000)});
  return out;
}

// Fills only the five text fields; everything else, status and support flags included, keeps the
// defaults of AudioVoiceUpsert.
AudioVoiceUpsert ready_voice_upsert(std::string connector_id, std::string connection_id,
                                    std::string provider_voice_id, std::string display_name,
                                    std::string provider_kind) {
  AudioVoiceUpsert u;
  u.connector_id = std::move(connector_id);
  u.connection_id = std::move(connection_id);
  u.provider_voice_id = std::move(provider_voice_id);
  u.display_name = std::move(display_name);
  u.provider_kind = std::move(provider_kind);
  return u;
}

// Derives an id from the connector and the provider's voice id, replacing slash, space, dot and
// colon in the latter only: "c1" with "en/v.1" gives voice_c1_en_v_1. Different voice ids can meet
// in one result, as "a.b" and "a:b" do, so the id has to be looked up before it is used for a new
// row.
std::string audio_voice_fallback_id(std::string_view connector_id,
                                    std::string_view provider_voice_id) {
  std::string out = fmt::format("voice_{}_", connector_id);
  for (char c : provider_voice_id) out += (c == '/' || c == ' ' || c == '.' || c == ':') ? '_' : c;
  return out;
}

Result<std::vector<AudioVoiceRecord>> list_audio_voices(const AudioVoiceListQuery& q) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  const AudioVoiceListStatement statement = audio_voice_list_statement(q);
  auto st = db.prepare(statement.sql);
  if (!st) return fail(st.error().with_prefix("准备 audio voices 列表查询失败: "));
  // SQLite numbers parameters from 1, and walking the list in order matches each value to its
  // question mark.
  int index = 1;
  for (const auto& parameter : statement.parameters) {
    if (const auto* text = std::get_if<std::string>(&parameter)) {
      NUVRA_TRY(st->bind_text(index++, *text));
    } else {
      NUVRA_TRY(st->bind_int64(index++, std::get<std::int64_t>(parameter)));
    }
  }
  return storage::collect_rows(*st, map_audio_voice_row, "执行 audio voices 列表查询失败: ",
                               "执行 audio voices 列表查询失败: ");
}

// Keeps one row per pair of connection_id and provider_voice_id, inserting it or updating it in
// place. Input is checked before the database is opened, and the returned record is read back from
// the table.
Result<AudioVoiceRecord> upsert_audio_voice(const AudioVoiceUpsert& in) {
  if (is_blank(in.connection_id)) return fail("audio voice 必须提供 connection_id");
  if (is_blank(in.provider_voice_id)) return fail("audio voice 必须提供 provider_voice_id");
  static constexpr std::string_view kStatuses[] = {"ready", "preparing", "disabled", "error"};
  // The match is exact, so "Ready" is refused.
  if (std::find(std::begin(kStatuses), std::end(kStatuses), in.status) == std::end(kStatuses)) {
    return fail("不支持的 audio voice status: {}", in.status);
  }
  if (in.provider_kind != "cloud" && in.provider_kind != "local-runtime") {
    return fail("不支持的 audio provider_kind: {}", in.provider_kind);
  }
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  const std::string now = now_rfc3339();
  // The lookup and the insert in one transaction: two saves of one new voice agree on its row.
  auto tx = db.begin(storage::TransactionMode::kImmediate);
  if (!tx) return fail(tx.error().with_prefix("写入 audio voice 失败: "));
  auto existing = select_one(db, "connection_id = ?1 AND provider_voice_id = ?2", in.connection_id,
                             in.provider_voice_id);
  if (!existing) return fail(existing.error().with_prefix("查询 audio voice 失败: "));
  // The id of an existing row wins even over one the caller gave. The update below leaves the id
  // column alone, so the read-back at the end would miss the row under any other id. Only a new
  // voice takes the caller's id or, if that is blank or unset, the derived one.
  std::string id = *existing ? (*existing)->id
                   : in.id && !is_blank(*in.id)
                       ? *in.id
                       : audio_voice_fallback_id(in.connector_id, in.provider_voice_id);
  if (!*existing && !(in.id && !is_blank(*in.id))) {
    // Two connections of one provider may offer the same voice: the second one's row gets an id
    // that names its connection instead of failing on the first one's.
    auto taken = select_one(db, "id = ?1", id, std::nullopt);
    if (!taken) return fail(taken.error().with_prefix("查询 audio voice 失败: "));
    if (*taken) {
      // The colon turns into an underscore like the others. For connector "c1", connection "k2"
      // and voice "v.1", a taken voice_c1_v_1 becomes voice_c1_k2_v_1.
      id = audio_voice_fallback_id(in.connector_id, in.connection_id + ":" + in.provider_voice_id);
    }
  }
  // Unset metadata is stored as an empty object, and on an update it replaces what the row held.
  const std::string metadata = json::write(in.metadata ? *in.metadata : bj::value(bj::object()));
  // ?16 fills both created_at and updated_at on insert. On conflict, id, schema_version and
  // created_at are not in the SET list and keep their first values. A null language or gender hint
  // overwrites the stored one, but COALESCE keeps the stored preview when the new one is null.
  auto st = db.prepare(fmt::format(
      "INSERT INTO audio_voices ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
      "?13, ?14, ?15, ?16, ?16) ON CONFLICT(connection_id, provider_voice_id) DO UPDATE SET "
      "connector_id = excluded.connector_id, display_name = excluded.display_name, "
      "status = excluded.status, language = excluded.language, gender_hint = excluded.gender_hint, "
      "provider_kind = excluded.provider_kind, supports_synthesis = excluded.supports_synthesis, "
      "supports_clone_source = excluded.supports_clone_source, "
      "supports_emotion_style = excluded.supports_emotion_style, "
      "preview_asset_ref = COALESCE(excluded.preview_asset_ref, audio_voices.preview_asset_ref), "
      "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at",
      kColumns));
  if (!st) return fail(st.error().with_prefix("写入 audio voice 失败: "));
  NUVRA_TRY(st->bind_text(1, id));
  NUVRA_TRY(st->bind_int64(2, 1));
  NUVRA_TRY(st->bind_text(3, in.connector_id));
  NUVRA_TRY(st->bind_text(4, in.connection_id));
  NUVRA_TRY(st->bind_text(5, in.provider_voice_id));
  NUVRA_TRY(st->bind_text(6, in.display_name));
  NUVRA_TRY(st->bind_text(7, in.status));
  NUVRA_TRY(storage::bind_optional_text(*st, 8, in.language));
  NUVRA_TRY(storage::bind_optional_text(*st, 9, in.gender_hint));
  NUVRA_TRY(st->bind_text(10, in.provider_kind));
  NUVRA_TRY(st->bind_int64(11, in.supports_synthesis ? 1 : 0));
  NUVRA_TRY(st->bind_int64(12, in.supports_clone_source ? 1 : 0));
  NUVRA_TRY(st->bind_int64(13, in.supports_emotion_style ? 1 : 0));
  NUVRA_TRY(storage::bind_optional_text(*st, 14, in.preview_asset_ref));
  NUVRA_TRY(st->bind_text(15, metadata));
  NUVRA_TRY(st->bind_text(16, now));
  if (auto done = st->step(); !done)
    return fail(done.error().with_prefix("写入 audio voice 失败: "));
  if (auto committed = tx->commit(); !committed) {
    return fail(committed.error().with_prefix("写入 audio voice 失败: "));
  }
  // Reading the row back matters after an update, since created_at and the preview may come from
  // the earlier row and not from the input.
  NUVRA_TRY_LET(std::optional<AudioVoiceRecord> stored,
                select_one(db, "id = ?1", id, std::nullopt));
  if (!stored) return fail("audio voice 写入后无法读取: {}", id);
  return std::move(*stored);
}

// Changes only the preview and updated_at of a voice that must already exist. A blank reference is
// refused, so this call can't be used to clear a preview.
Result<AudioVoiceRecord> set_audio_voice_preview(std::string_view id,
                                                 std::string_view preview_asset_ref) {
  if (is_blank(preview_asset_ref)) return fail("audio voice preview asset_ref 不能为空");
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  auto st =
      db.prepare("UPDATE audio_voices SET preview_asset_ref = ?1, updated_at = ?2 WHERE id = ?3");
  if (!st) return fail(st.error().with_prefix("更新 audio voice preview asset 失败: "));
  NUVRA_TRY(st->bind_text(1, preview_asset_ref));
  NUVRA_TRY(st->bind_text(2, now_rfc3339()));
  NUVRA_TRY(st->bind_text(3, id));
  if (auto done = st->step(); !done) {
    return fail(done.error().with_prefix("更新 audio voice preview asset 失败: "));
  }
  // An UPDATE that matches no row still succeeds in SQLite, so the change count is what reveals an
  // unknown id. It must be read before another write on this connection replaces it.
  if (db.changes() == 0) return fail("未找到 audio voice: {}", id);
  NUVRA_TRY_LET(std::optional<AudioVoiceRecord> stored,
                select_one(db, "id = ?1", id, std::nullopt));
  if (!stored) return fail("更新后无法读取 audio voice: {}", id);
  return std::move(*stored);
}

// An unknown id gives an empty optional here, where set_audio_voice_preview reports an error.
Result<std::optional<AudioVoiceRecord>> get_audio_voice(std::string_view id) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return select_one(db, "id = ?1", id, std::nullopt);
}

bj::value audio_voice_to_json(const AudioVoiceRecord& r) { return to_json_value(r); }

}  // namespace nuvra::domain::audio_assets
