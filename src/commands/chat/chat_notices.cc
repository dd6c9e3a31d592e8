/*
 * Builds the notice for a chat run and hands it to the desktop for delivery. A caller can map a
 * run's state to a kind; posting then drops the notice if the assistant panel already shows that
 * session. Otherwise the text is put together on the calling thread, with the chat's title read
 * from app.db, and a blocking task does nothing but deliver it.
 */
#include "commands/chat/chat_notices.h"

#include "desktop_lifecycle/assistant_panel.h"
#include "domain/chat_store/threads.h"
#include "storage/app_database.h"
#include "storage_plane/app_locale.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::chat {

namespace {

// The views point at string literals, so a copy owns nothing and stays valid. Each title is a
// prefix that ends in its own separator, because the chat's title is appended directly to it.
struct NoticeTexts {
  std::string_view title_en, body_en, title_zh, body_zh;
};

constexpr NoticeTexts texts_of(ChatNoticeKind kind) {
  switch (kind) {
    case ChatNoticeKind::Completed:
      return {"Nuvra finished: ", "Open Nuvra to see the result.", "Nuvra 已完成：",
              "打开 Nuvra 查看结果。"};
    case ChatNoticeKind::Failed:
      return {"Nuvra could not finish: ", "Open Nuvra to see why.", "Nuvra 未能完成：",
              "打开 Nuvra 查看原因。"};
    case ChatNoticeKind::Approval:
      // Leaves the switch for the shared return, so a value outside the enumerators also gets the
      // confirmation texts.
      break;
  }
  return {"Nuvra needs your confirmation: ", "Open Nuvra to continue.", "Nuvra 需要你确认：",
          "打开 Nuvra 处理这一步。"};
}

// A failed open, a failed read and an unknown thread all give the fallback name, so a notice is
// never lost for want of a title.
std::string thread_title(std::string_view chat_session_id) {
  auto c = storage::open_app_database();
  if (!c) return "Nuvra";
  auto thread = domain::chat_store::query_chat_thread_snapshot(*c, chat_session_id);
  if (!thread || !*thread) return "Nuvra";
  std::string_view title = trim((*thread)->title);
  // The trimmed view points into the loaded thread record, so it is copied before that record goes
  // away. A title of "  Plan " gives "Plan".
  return title.empty() ? std::string("Nuvra") : std::string(title);
}

}  // namespace

std::string_view chat_notice_kind_name(ChatNoticeKind kind) {
  switch (kind) {
    case ChatNoticeKind::Completed:
      return "Completed";
    case ChatNoticeKind::Failed:
      return "Failed";
    case ChatNoticeKind::Approval:
      return "Approval";
  }
  return "Approval";
}

// The match is exact and case-sensitive: "Completed", as the name function spells it, gives
// nothing. Approval does not come from any state, so a caller has to choose it itself.
std::optional<ChatNoticeKind> chat_notice_kind_for_state(std::string_view state) {
  if (state == "complete" || state == "completed") return ChatNoticeKind::Completed;
  if (state == "error" || state == "failed" || state == "blocked" || state == "interrupted")
    return ChatNoticeKind::Failed;
  return std::nullopt;
}

desktop_lifecycle::NoticeContent chat_notice_content(ChatNoticeKind kind,
                                                     std::string_view chat_session_id, bool zh) {
  const NoticeTexts t = texts_of(kind);
  const std::string title = thread_title(chat_session_id);
  return zh ? desktop_lifecycle::NoticeContent{std::string(t.title_zh) + title,
                                               std::string(t.body_zh)}
            : desktop_lifecycle::NoticeContent{std::string(t.title_en) + title,
                                               std::string(t.body_en)};
}

void post_chat_notice(invoke::AppHandle& app, ChatNoticeKind kind,
                      std::string_view chat_session_id) {
  // The user sees that chat in the assistant panel. The texts and places are fixed now, on the
  // committed state; only the hand-off waits, on the pool.
  if (desktop_lifecycle::assistant_panel_shows_session(app, chat_session_id)) return;
  // The session id is copied into a string because the caller's view may be gone by the time the
  // pool runs this.
  auto deliver =
      [shell = app.state<desktop_lifecycle::NoticeShell>(),
       places = desktop_lifecycle::NoticePlaces::current(),
       content = chat_notice_content(kind, chat_session_id, storage_plane::app_locale_is_chinese()),
       kind, session = std::string(chat_session_id)] {
        desktop_lifecycle::deliver_background_notice(
            shell, places, [&] { return content; }, "chat",
            boost::json::object{{"chatSessionId", session}}, chat_notice_kind_name(kind));
      };
  // The caller has returned by now, so a failed task can only be logged.
  run_blocking("chat_notice", std::move(deliver), [](BlockingResult<decltype(deliver)> r) {
    if (!r)
      NUVRA_LOG_WARN("nuvra::background_notice", "chat notice task failed: {}", r.error().text());
  });
}

}  // namespace nuvra::commands::chat
