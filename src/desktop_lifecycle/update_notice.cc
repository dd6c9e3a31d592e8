/*
 * Builds the title and body of the update notification and submits it as a toast carrying the
 * route a click opens. A main window in front ends the call before any text is built; otherwise
 * the application's language and the presence of a portable root pick one of four wordings.
 */
#include "desktop_lifecycle/update_notice.h"

#include <string>

#include "desktop_lifecycle/background_notice.h"
#include "platform/notification_sink.h"
#include "storage_plane/app_locale.h"
#include "storage_plane/data_dir.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {

UpdateNoticeText update_notice_text(std::string_view version, bool chinese, bool portable) {
  const std::string v(version);
  if (portable) {
    return chinese ? UpdateNoticeText{"Nuvra " + v + " 可更新",
                                      "打开 Nuvra 下载新版便携包，手动替换即可更新。"}
                   : UpdateNoticeText{"Nuvra " + v + " is available",
                                      "Open Nuvra to download the latest portable package and "
                                      "replace it manually."};
  }
  return chinese ? UpdateNoticeText{"Nuvra " + v + " 已准备好",
                                    "更新已下载并校验。打开 Nuvra，选择“重启并更新”即可安装。"}
                 : UpdateNoticeText{"Nuvra " + v + " is ready",
                                    "Update downloaded and verified. Open Nuvra and choose "
                                    "Restart and update."};
}

Result<bool> submit_update_notice(invoke::AppHandle& app, std::string_view version) {
  // Calling an empty std::function would throw, so the callback is tested first. Without a shell
  // or a callback the window counts as not in front, and the notice goes out.
  if (auto shell = app.state<NoticeShell>();
      shell && shell->main_window_visible_and_focused && shell->main_window_visible_and_focused()) {
    return false;
  }
  const UpdateNoticeText text =
      update_notice_text(version, storage_plane::app_locale_is_chinese(),
                         storage_plane::portable_root().has_value());
  // A refused toast returns its error from here, so the log line and the true below stand for a
  // submitted one.
  NUVRA_TRY(platform::show_protocol_toast(platform::notification_sink_dir(), "com.nuvra.app",
                                          text.title, text.body, kUpdateNoticeRoute));
  NUVRA_LOG_INFO("nuvra::desktop_lifecycle::background_notice",
                 "[AppUpdate] submitted Windows protocol notice version={} route={}", version,
                 kUpdateNoticeRoute);
  return true;
}

}  // namespace nuvra::desktop_lifecycle
