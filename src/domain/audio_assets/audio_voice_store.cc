// The audio voice store.
#include "domain/audio_assets/audio_voice_store.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::audio_assets {
namespace {

namespace bj = boost::json;

constexpr std::string_view kColumns =
    "id, schema_version, connector_id, connection_id, provider_voice_id, display_name, status, "
    "language, gender_hint, provider_kind, supports_synthesis, supports_clone_source, "
    "supports_emotion_style, preview_asset_ref, metadata_json, created_at, updated_at";

std::optional<std::string> optional_text(storage::Statement& st, int column) {
  if (st.column_is_null(column)) return std::nullopt;
  return st.column_text(column);
}

AudioVoiceRecord read_row(storage::Statement& st) {
  AudioVoiceRecord r;
  r.id = st.column_text(0);
  r.schema_version = st.column_int64(1);
  r.connector_id = st.column_text(2);
  r.connection_id = st.column_text(3);
  r.provider_voice_id = st.column_text(4);
  r.display_name = st.column_text(5);
  r.status = st.column_text(6);
  r.language = optional_text(st, 7);
  r.gender_hint = optional_text(st, 8);
  r.provider_kind = st.column_text(9);
  r.supports_synthesis = st.column_int64(10) != 0;
  r.supports_clone_source = st.column_int64(11) != 0;
  r.supports_emotion_style = st.column_int64(12) != 0;
  r.preview_asset_ref = optional_text(st, 13);
  auto metadata = json::parse(st.column_text(14));
  r.metadata = metadata && metadata->is_object() ? std::move(*metadata) : bj::value(bj::object());
  r.created_at = st.column_text(15);
  r.updated_at = st.column_text(16);
  return r;
}

Result<std::optional<AudioVoiceRecord>> select_one(storage::Connection& db, std::string_view where,
                                                   std::string_view a,
                                                   std::optional<std::string_view> b) {
  auto st = db.prepare(fmt::format("SELECT {} FROM audio_voices WHERE {}", kColumns, where));
  if (!st) return fail(st.error().with_prefix("读取 audio voice 失败: "));
  NUVRA_TRY(st->bind_text(1, a));
  if (b) NUVRA_TRY(st->bind_text(2, *b));
  auto step = st->step();
  if (!step) return fail(step.error().with_prefix("读取 audio voice 失败: "));
  if (*step != storage::StepResult::kRow) return std::optional<AudioVoiceRecord>();
  return std::optional<AudioVoiceRecord>(read_row(*st));
}

}  // namespace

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

std::string audio_voice_id(std::string_view connector_id, std::string_view provider_voice_id) {
  std::string out = fmt::format("voice_{}_", connector_id);
  for (char c : provider_voice_id) out += (c == '/' || c == ' ' || c == '.' || c == ':') ? '_' : c;
  return out;
}

Result<std::vector<AudioVoiceRecord>> list_audio_voices(const AudioVoiceListQuery& q) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  std::string sql = fmt::format("SELECT {} FROM audio_voices WHERE 1=1", kColumns);
  std::vector<const std::string*> texts;
  const auto text_filter = [&](const std::optional<std::string>& v, std::string_view clause) {
    if (v && !is_blank(*v)) {
      sql += clause;
      texts.push_back(&*v);
    }
  };
  text_filter(q.connector_id, " AND connector_id = ?");
  text_filter(q.connection_id, " AND connection_id = ?");
  text_filter(q.language, " AND language = ?");
  text_filter(q.provider_kind, " AND provider_kind = ?");
  text_filter(q.status, " AND status = ?");
  std::vector<bool> flags;
  if (q.supports_synthesis) {
    sql += " AND supports_synthesis = ?";
    flags.push_back(*q.supports_synthesis);
  }
  if (q.supports_clone_source) {
    sql += " AND supports_clone_source = ?";
    flags.push_back(*q.supports_clone_source);
  }
  sql += " ORDER BY display_name ASC LIMIT ?";
  const std::uint32_t limit = std::clamp<std::uint32_t>(q.limit.value_or(200), 1, 1000);
  auto st = db.prepare(sql);
  if (!st) return fail(st.error().with_prefix("准备 audio voices 列表查询失败: "));
  int index = 1;
  for (const std::string* t : texts) NUVRA_TRY(st->bind_text(index++, *t));
  for (bool f : flags) NUVRA_TRY(st->bind_int64(index++, f ? 1 : 0));
  NUVRA_TRY(st->bind_int64(index, limit));
  std::vector<AudioVoiceRecord> out;
  while (true) {
    auto step = st->step();
    if (!step) return fail(step.error().with_prefix("执行 audio voices 列表查询失败: "));
    if (*step != storage::StepResult::kRow) break;
    out.push_back(read_row(*st));
  }
  return out;
}

Result<AudioVoiceRecord> upsert_audio_voice(const AudioVoiceUpsert& in) {
  static constexpr std::string_view kStatuses[] = {"ready", "preparing", "disabled", "error"};
  if (std::find(std::begin(kStatuses), std::end(kStatuses), in.status) == std::end(kStatuses)) {
    return fail("不支持的 audio voice status: {}", in.status);
  }
  if (in.provider_kind != "cloud" && in.provider_kind != "local-runtime") {
    return fail("不支持的 audio provider_kind: {}", in.provider_kind);
  }
  if (is_blank(in.connection_id)) return fail("audio voice 必须提供 connection_id");
  if (is_blank(in.provider_voice_id)) return fail("audio voice 必须提供 provider_voice_id");
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  const std::string now = now_rfc3339();
  // The lookup and the insert in one transaction: two saves of one new voice agree on its row.
  auto tx = db.begin(storage::TransactionMode::kImmediate);
  if (!tx) return fail(tx.error().with_prefix("写入 audio voice 失败: "));
  auto existing = select_one(db, "connection_id = ?1 AND provider_voice_id = ?2", in.connection_id,
                             in.provider_voice_id);
  if (!existing) return fail(existing.error().with_prefix("查询 audio voice 失败: "));
  std::string id = *existing ? (*existing)->id
                   : in.id && !is_blank(*in.id)
                       ? *in.id
                       : audio_voice_id(in.connector_id, in.provider_voice_id);
  if (!*existing && !(in.id && !is_blank(*in.id))) {
    // Two connections of one provider may offer the same voice: the second one's row gets an id
    // that names its connection instead of failing on the first one's.
    auto taken = select_one(db, "id = ?1", id, std::nullopt);
    if (!taken) return fail(taken.error().with_prefix("查询 audio voice 失败: "));
    if (*taken) id = audio_voice_id(in.connector_id, in.connection_id + ":" + in.provider_voice_id);
  }
  const std::string metadata = json::write(in.metadata ? *in.metadata : bj::value(bj::object()));
  auto st = db.prepare(fmt::format(
      "INSERT INTO audio_voices ({}) VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
      "?13, ?14, ?15, ?15) ON CONFLICT(connection_id, provider_voice_id) DO UPDATE SET "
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
  NUVRA_TRY(st->bind_text(2, in.connector_id));
  NUVRA_TRY(st->bind_text(3, in.connection_id));
  NUVRA_TRY(st->bind_text(4, in.provider_voice_id));
  NUVRA_TRY(st->bind_text(5, in.display_name));
  NUVRA_TRY(st->bind_text(6, in.status));
  NUVRA_TRY(storage::bind_optional_text(*st, 7, in.language));
  NUVRA_TRY(storage::bind_optional_text(*st, 8, in.gender_hint));
  NUVRA_TRY(st->bind_text(9, in.provider_kind));
  NUVRA_TRY(st->bind_int64(10, in.supports_synthesis ? 1 : 0));
  NUVRA_TRY(st->bind_int64(11, in.supports_clone_source ? 1 : 0));
  NUVRA_TRY(st->bind_int64(12, in.supports_emotion_style ? 1 : 0));
  NUVRA_TRY(storage::bind_optional_text(*st, 13, in.preview_asset_ref));
  NUVRA_TRY(st->bind_text(14, metadata));
  NUVRA_TRY(st->bind_text(15, now));
  if (auto done = st->step(); !done)
    return fail(done.error().with_prefix("写入 audio voice 失败: "));
  if (auto committed = tx->commit(); !committed) {
    return fail(committed.error().with_prefix("写入 audio voice 失败: "));
  }
  NUVRA_TRY_LET(std::optional<AudioVoiceRecord> stored,
                select_one(db, "id = ?1", id, std::nullopt));
  if (!stored) return fail("audio voice 写入后无法读取: {}", id);
  return std::move(*stored);
}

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
  if (db.changes() == 0) return fail("未找到 audio voice: {}", id);
  NUVRA_TRY_LET(std::optional<AudioVoiceRecord> stored,
                select_one(db, "id = ?1", id, std::nullopt));
  if (!stored) return fail("更新后无法读取 audio voice: {}", id);
  return std::move(*stored);
}

Result<std::optional<AudioVoiceRecord>> get_audio_voice(std::string_view id) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return select_one(db, "id = ?1", id, std::nullopt);
}

bj::value audio_voice_to_json(const AudioVoiceRecord& r) {
  const auto optional = [](const std::optional<std::string>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  return bj::object{{"id", r.id},
                    {"schemaVersion", r.schema_version},
                    {"connectorId", r.connector_id},
                    {"connectionId", r.connection_id},
                    {"providerVoiceId", r.provider_voice_id},
                    {"displayName", r.display_name},
                    {"status", r.status},
                    {"language", optional(r.language)},
                    {"genderHint", optional(r.gender_hint)},
                    {"providerKind", r.provider_kind},
                    {"supportsSynthesis", r.supports_synthesis},
                    {"supportsCloneSource", r.supports_clone_source},
                    {"supportsEmotionStyle", r.supports_emotion_style},
                    {"previewAssetRef", optional(r.preview_asset_ref)},
                    {"metadata", r.metadata},
                    {"createdAt", r.created_at},
                    {"updatedAt", r.updated_at}};
}

}  // namespace nuvra::domain::audio_assets
