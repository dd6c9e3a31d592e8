#include "desktop_lifecycle/tray_menu.h"

#include <array>

#include <boost/json/object.hpp>

#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/global_shortcut.h"
#include "desktop_lifecycle/lifecycle_tasks.h"
#include "desktop_lifecycle/owned_bridge.h"
#include "desktop_lifecycle/runtime_health.h"
#include "desktop_lifecycle/settings_apply.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {

namespace {

constexpr std::string_view kLog = "nuvra::desktop_lifecycle";

// In the order of AppLocale.
constexpr std::array<TrayMenuLabels, 9> kLabels = {{
    {"Nuvra 桌面助手",
     "Nuvra Work Bar 已就绪",
     "Nuvra Work Bar 有冲突",
     "Nuvra Work Bar 已关闭",
     "Nuvra Work Bar 未就绪",
     "新对话",
     "Ask Nuvra...",
     "打开对话",
     "打开 Nuvra Work Bar",
     "最近目标：当前对话",
     "快捷键...",
     "应用连接...",
     "检查更新...",
     "修复 Nuvra Work Bar 快捷键...",
     "在菜单栏中显示",
     "菜单栏图标：开",
     "菜单栏图标：关",
     "切换菜单栏图标",
     "开机启动：开",
     "开机启动：关",
     "后台运行：开",
     "后台运行：关",
     "打开 Nuvra",
     "退出 Nuvra"},  // zh
    {"Nuvra Desktop Assistant",
     "Nuvra Work Bar Ready",
     "Nuvra Work Bar Conflict",
     "Nuvra Work Bar Disabled",
     "Nuvra Work Bar Not Ready",
     "New Chat",
     "Ask Nuvra...",
     "Open Chat",
     "Open Nuvra Work Bar",
     "Recent Target: Current Chat Session",
     "Shortcuts...",
     "Connections...",
     "Check for Updates...",
     "Fix Nuvra Work Bar Shortcut...",
     "Show in Menu Bar",
     "Menu Bar Icon: On",
     "Menu Bar Icon: Off",
     "Toggle Menu Bar Icon",
     "Launch at Login: On",
     "Launch at Login: Off",
     "Run in Background: On",
     "Run in Background: Off",
     "Open Nuvra",
     "Quit Nuvra"},  // en
    {"Nuvra Desktop-Assistent",
     "Nuvra Work Bar bereit",
     "Nuvra Work Bar-Konflikt",
     "Nuvra Work Bar deaktiviert",
     "Nuvra Work Bar nicht bereit",
     "Neuer Chat",
     "Nuvra fragen...",
     "Chat öffnen",
     "Nuvra Work Bar öffnen",
     "Letztes Ziel: aktuelle Chat-Sitzung",
     "Kurzbefehle...",
     "App Connections...",
     "Nach Updates suchen...",
     "Nuvra Work Bar-Kurzbefehl reparieren...",
     "In der Menüleiste anzeigen",
     "Menüleisten-Symbol: an",
     "Menüleisten-Symbol: aus",
     "Menüleisten-Symbol umschalten",
     "Beim Anmelden starten: an",
     "Beim Anmelden starten: aus",
     "Im Hintergrund ausführen: an",
     "Im Hintergrund ausführen: aus",
     "Nuvra öffnen",
     "Nuvra beenden"},  // de
    {"Assistant desktop Nuvra",
     "Nuvra Work Bar prêt",
     "Conflit Nuvra Work Bar",
     "Nuvra Work Bar désactivé",
     "Nuvra Work Bar non prêt",
     "Nouveau Chat",
     "Demander à Nuvra...",
     "Ouvrir le Chat",
     "Ouvrir Nuvra Work Bar",
     "Cible récente : session Chat actuelle",
     "Raccourcis...",
     "App Connections...",
     "Rechercher des mises à jour...",
     "Réparer le raccourci Nuvra Work Bar...",
     "Afficher dans la barre de menus",
     "Icône de barre de menus : activée",
     "Icône de barre de menus : désactivée",
     "Basculer l’icône de barre de menus",
     "Lancement à la connexion : activé",
     "Lancement à la connexion : désactivé",
     "Exécution en arrière-plan : activée",
     "Exécution en arrière-plan : désactivée",
     "Ouvrir Nuvra",
     "Quitter Nuvra"},  // fr
    {"Asistente de escritorio Nuvra",
     "Nuvra Work Bar listo",
     "Conflicto en Nuvra Work Bar",
     "Nuvra Work Bar desactivado",
     "Nuvra Work Bar no está listo",
     "Nuevo Chat",
     "Preguntar a Nuvra...",
     "Abrir Chat",
     "Abrir Nuvra Work Bar",
     "Destino reciente: sesión actual de Chat",
     "Atajos...",
     "App Connections...",
     "Buscar actualizaciones...",
     "Reparar atajo de Nuvra Work Bar...",
     "Mostrar en la barra de menús",
     "Icono de barra de menús: activado",
     "Icono de barra de menús: desactivado",
     "Alternar icono de barra de menús",
     "Abrir al iniciar sesión: activado",
     "Abrir al iniciar sesión: desactivado",
     "Ejecutar en segundo plano: activado",
     "Ejecutar en segundo plano: desactivado",
     "Abrir Nuvra",
     "Salir de Nuvra"},  // es
    {"Nuvra デスクトップアシスタント",
     "Nuvra Work Bar は準備完了",
     "Nuvra Work Bar に競合があります",
     "Nuvra Work Bar はオフです",
     "Nuvra Work Bar は未準備です",
     "新しい Chat",
     "Nuvra に聞く...",
     "Chat を開く",
     "Nuvra Work Bar を開く",
     "最近の宛先: 現在の Chat セッション",
     "ショートカット...",
     "App Connections...",
     "アップデートを確認...",
     "Nuvra Work Bar ショートカットを修復...",
     "メニューバーに表示",
     "メニューバーアイコン: オン",
     "メニューバーアイコン: オフ",
     "メニューバーアイコンを切り替え",
     "ログイン時に起動: オン",
     "ログイン時に起動: オフ",
     "バックグラウンド実行: オン",
     "バックグラウンド実行: オフ",
     "Nuvra を開く",
     "Nuvra を終了"},  // ja
    {"Nuvra 데스크톱 어시스턴트",
     "Nuvra Work Bar 준비됨",
     "Nuvra Work Bar 충돌",
     "Nuvra Work Bar 꺼짐",
     "Nuvra Work Bar 준비 안 됨",
     "새 Chat",
     "Nuvra에 묻기...",
     "Chat 열기",
     "Nuvra Work Bar 열기",
     "최근 대상: 현재 Chat 세션",
     "단축키...",
     "App Connections...",
     "업데이트 확인...",
     "Nuvra Work Bar 단축키 복구...",
     "메뉴 막대에 표시",
     "메뉴 막대 아이콘: 켬",
     "메뉴 막대 아이콘: 끔",
     "메뉴 막대 아이콘 전환",
     "로그인 시 실행: 켬",
     "로그인 시 실행: 끔",
     "백그라운드 실행: 켬",
     "백그라운드 실행: 끔",
     "Nuvra 열기",
     "Nuvra 종료"},  // ko
    {"Assistente desktop Nuvra",
     "Nuvra Work Bar pronto",
     "Conflito no Nuvra Work Bar",
     "Nuvra Work Bar desativado",
     "Nuvra Work Bar não está pronto",
     "Novo Chat",
     "Perguntar ao Nuvra...",
     "Abrir Chat",
     "Abrir Nuvra Work Bar",
     "Destino recente: sessão atual do Chat",
     "Atalhos...",
     "App Connections...",
     "Verificar atualizações...",
     "Corrigir atalho do Nuvra Work Bar...",
     "Mostrar na barra de menus",
     "Ícone da barra de menus: ligado",
     "Ícone da barra de menus: desligado",
     "Alternar ícone da barra de menus",
     "Abrir ao iniciar sessão: ligado",
     "Abrir ao iniciar sessão: desligado",
     "Rodar em segundo plano: ligado",
     "Rodar em segundo plano: desligado",
     "Abrir Nuvra",
     "Sair do Nuvra"},  // pt
    {"Trợ lý desktop Nuvra",
     "Nuvra Work Bar đã sẵn sàng",
     "Nuvra Work Bar bị xung đột",
     "Nuvra Work Bar đã tắt",
     "Nuvra Work Bar chưa sẵn sàng",
     "Chat mới",
     "Hỏi Nuvra...",
     "Mở Chat",
     "Mở Nuvra Work Bar",
     "Đích gần đây: phiên Chat hiện tại",
     "Phím tắt...",
     "App Connections...",
     "Kiểm tra cập nhật...",
     "Sửa phím tắt Nuvra Work Bar...",
     "Hiện trên thanh menu",
     "Biểu tượng thanh menu: bật",
     "Biểu tượng thanh menu: tắt",
     "Bật/tắt biểu tượng thanh menu",
     "Mở khi đăng nhập: bật",
     "Mở khi đăng nhập: tắt",
     "Chạy nền: bật",
     "Chạy nền: tắt",
     "Mở Nuvra",
     "Thoát Nuvra"},  // vi
}};

MenuItem item(std::string id, std::string_view label, std::optional<std::string> accelerator = {},
              bool enabled = true) {
  return MenuItem{.kind = MenuItem::Kind::kItem,
                  .id = std::move(id),
                  .label = std::string(label),
                  .enabled = enabled,
                  .accelerator = std::move(accelerator)};
}

MenuItem separator() { return MenuItem{.kind = MenuItem::Kind::kSeparator}; }

NuvraWakeIntent tray_wake(NuvraWakeTarget target) {
  return NuvraWakeIntent{.source = NuvraWakeSource::kTrayMenu, .target = target, .focus = true};
}

}  // namespace

const TrayMenuLabels& tray_menu_labels(storage_plane::AppLocale locale) {
  return kLabels[static_cast<std::size_t>(locale)];
}

std::vector<MenuItem> build_tray_menu(const TrayMenuLabels& l,
                                      const DesktopBackgroundSettings& settings,
                                      const GlobalShortcutStatus& status) {
  const QuickEntryStatusLabels status_labels{l.status_ready, l.status_conflict, l.status_disabled,
                                             l.status_not_ready};
  MenuItem submenu{.kind = MenuItem::Kind::kSubmenu, .label = std::string(l.submenu)};
  submenu.items = {
      item("show-menu-bar-status", settings.show_menu_bar_or_tray_icon
                                       ? l.show_menu_bar_status_on
                                       : l.show_menu_bar_status_off),
      item("toggle-show-menu-bar", l.toggle_show_menu_bar),
      item("toggle-launch-at-login",
           settings.launch_at_login ? l.toggle_launch_at_login_on : l.toggle_launch_at_login_off),
      item("toggle-run-in-background", settings.run_in_background ? l.toggle_run_in_background_on
                                                                  : l.toggle_run_in_background_off),
  };
  return {
      item("header-profile", l.header_profile, std::nullopt, false),
      item("header-status", quick_entry_shortcut_label(status_labels, settings, status),
           std::nullopt, false),
      separator(),
      item("new-chat", l.new_chat, "CmdOrCtrl+N"),
      item("ask-nuvra", l.ask_nuvra, "CmdOrCtrl+Shift+N"),
      item("open-chat", l.open_chat, "CmdOrCtrl+3"),
      item("open-quick", l.open_quick),
      item("open-recent-target", l.open_recent_target),
      separator(),
      item("open-shortcuts", l.open_shortcuts, "CmdOrCtrl+/"),
      item("open-connections", l.open_connections),
      item("check-for-updates", l.check_for_updates),
      item("fix-quick-entry-shortcut", l.fix_quick_entry_shortcut),
      std::move(submenu),
      separator(),
      item("open-main", l.open_main),
      separator(),
      item("quit-nuvra", l.quit_nuvra),
  };
}

void handle_tray_menu_event(invoke::AppHandle& app, std::string_view id) {
  std::shared_ptr<invoke::AppHandle> handle = app.weak_from_this().lock();
  auto wake = [&](NuvraWakeIntent intent) { spawn_background_wake(handle, std::move(intent)); };
  if (id == "new-chat") {
    // The chat opens on a new conversation, not on the one left open.
    NuvraWakeIntent intent = tray_wake(NuvraWakeTarget::kChat);
    intent.payload = boost::json::object{{"composerMode", "new"}, {"source", "tray-new-chat"}};
    wake(std::move(intent));
  } else if (id == "open-chat" || id == "open-recent-target") {
    wake(tray_wake(NuvraWakeTarget::kChat));
  } else if (id == "ask-nuvra") {
    NuvraWakeIntent intent = tray_wake(NuvraWakeTarget::kChat);
    intent.payload = boost::json::object{{"composerMode", "focus"}, {"source", "tray-ask-nuvra"}};
    wake(std::move(intent));
  } else if (id == "open-quick") {
    wake(tray_wake(NuvraWakeTarget::kQuickEntry));
  } else if (id == "open-shortcuts" || id == "fix-quick-entry-shortcut") {
    NuvraWakeIntent intent = tray_wake(NuvraWakeTarget::kWorkspace);
    intent.page = "settings";
    intent.tab = "shortcuts";
    wake(std::move(intent));
  } else if (id == "open-connections") {
    NuvraWakeIntent intent = tray_wake(NuvraWakeTarget::kWorkspace);
    intent.page = "appConnections";
    wake(std::move(intent));
  } else if (id == "check-for-updates") {
    NuvraWakeIntent intent = tray_wake(NuvraWakeTarget::kWorkspace);
    intent.page = "settings";
    intent.tab = "about";
    wake(std::move(intent));
  } else if (id == "open-main") {
    wake(tray_wake(NuvraWakeTarget::kMain));
  } else if (id == "toggle-show-menu-bar") {
    spawn_settings_toggle(handle, SettingsToggle::kShowMenuBarOrTrayIcon);
  } else if (id == "toggle-launch-at-login") {
    spawn_settings_toggle(handle, SettingsToggle::kLaunchAtLogin);
  } else if (id == "toggle-run-in-background") {
    spawn_settings_toggle(handle, SettingsToggle::kRunInBackground);
  } else if (id == "quit-nuvra") {
    spawn_background_quit(handle);
  }
}

void handle_tray_icon_event(invoke::AppHandle& app, const TrayIconEvent& event) {
  if (event.kind != TrayIconEvent::Kind::kClick || event.button != MouseButton::kLeft ||
      event.state != ButtonState::kUp) {
    return;
  }
  spawn_background_wake(app.weak_from_this().lock(), tray_wake(NuvraWakeTarget::kQuickEntry));
}

Status setup_desktop_lifecycle(invoke::AppHandle& app, bool launched_at_login) {
  start_tavrel_bridge_supervisor();
  DesktopBackgroundSettings settings;
  if (auto read = read_desktop_background_settings()) {
    settings = *read;
  } else {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] {}; using the defaults", read.error());
  }
  set_cached_desktop_background_settings(settings);
  (void)configure_global_shortcut(app, settings, false);

  std::shared_ptr<invoke::AppHandle> handle = app.weak_from_this().lock();
  if (settings.show_menu_bar_or_tray_icon) {
    auto shell = app.state<DesktopShell>();
    if (!shell) return fail("the tray cannot be built without the desktop shell");
    TraySpec spec{
        .id = std::string(kTrayIconId),
        .tooltip = "Nuvra",
        .menu = build_tray_menu(tray_menu_labels(storage_plane::resolve_app_locale()), settings,
                                cached_global_shortcut_status()),
        .menu_on_left_click = false,
    };
    std::weak_ptr<invoke::AppHandle> weak = handle;
    NUVRA_TRY(shell->create_tray(
        spec,
        [weak](const std::string& id) {
          if (auto a = weak.lock()) handle_tray_menu_event(*a, id);
        },
        [weak](const TrayIconEvent& event) {
          if (auto a = weak.lock()) handle_tray_icon_event(*a, event);
        }));
  }
  spawn_work_bar_startup(handle, settings);
  if (launched_at_login) {
    if (settings.launch_at_login_mode == LaunchAtLoginMode::kMainWindow) {
      spawn_background_wake(handle, NuvraWakeIntent{.source = NuvraWakeSource::kLaunchAtLogin,
                                                    .target = NuvraWakeTarget::kMain,
                                                    .focus = true});
    } else if (Status hidden = hide_main_window_to_background(app); !hidden) {
      NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] failed to enter background after login launch: {}",
                     hidden.error());
    }
  }
  emit_runtime_health_changed(app);
  return ok();
}

}  // namespace nuvra::desktop_lifecycle
