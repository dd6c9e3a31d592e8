// What the window itself does: how closing and quitting work (Quit and Ctrl+Q end the program),
// the tray's keys, the tray icon offered back when it is off, and the tray's items that have
// no section of their own on this page: the update check runs here and shows its result, the
// shortcuts are listed and the work bar's shortcut can be fixed, and connections say where they
// live.
(() => {
  'use strict';
  const {invoke, listen, sentence, keepProviderInView} = NuvraPage;
  const el = (id) => document.getElementById(id);
  const panel = el('window-panel');
  const title = el('window-panel-title');
  const body = el('window-panel-body');
  const closeNote = el('close-note');

  const quit = () => {
    invoke('quit_nuvra', {}).catch((error) => {
      open('Quit Nuvra', [paragraph('Nuvra could not quit: ' + sentence(error), 'error')]);
    });
  };
  el('quit').addEventListener('click', quit);

  // The keys the tray menu shows beside its items do here what those items do: the same wake
  // goes to this window, so the chat and this panel answer it as they answer the tray.
  const trayWake = (rest) => ({source: 'tray-menu', focus: true, ...rest});
  const trayKeys = [
    {key: 'n', shift: false, wake: trayWake({target: 'chat', payload: {composerMode: 'new',
                                                                        source: 'tray-new-chat'}})},
    {key: 'n', shift: true, wake: trayWake({target: 'chat', payload: {composerMode: 'focus',
                                                                       source: 'tray-ask-nuvra'}})},
    {key: '3', shift: false, wake: trayWake({target: 'chat'})},
    {key: '/', shift: false, wake: trayWake({target: 'workspace', page: 'settings',
                                             tab: 'shortcuts'})},
  ];
  document.addEventListener('keydown', (event) => {
    if (!event.ctrlKey || event.altKey || event.metaKey || event.isComposing) return;
    const key = event.key.toLowerCase();
    if (key === 'q' && !event.shiftKey) {
      event.preventDefault();
      quit();
      return;
    }
    const bound = trayKeys.find((k) => k.key === key && k.shift === event.shiftKey);
    if (!bound) return;
    event.preventDefault();
    invoke('show_main_window', {wakeIntent: bound.wake}).catch((error) => {
      open('Keyboard shortcuts', [paragraph('That key did nothing: ' + sentence(error), 'error')]);
    });
  });

  // The close button follows the desktop settings; the page's own sentence is the default's.
  // With the tray icon turned off the page offers it back, since nothing else can; the work bar
  // keeps an icon of its own while it runs, and a line sent from it opens this window.
  const defaultCloseNote = closeNote.textContent;
  const trayNote = el('tray-note');
  const trayNoteText = el('tray-note-text');
  const showTray = el('tray-show');
  const trayOffAlone = trayNoteText.textContent;
  const trayOffWithWorkBar =
      'The tray icon is off, so no menu offers Open Nuvra: starting Nuvra again brings this ' +
      'window back from the background, and so does a line sent from the work bar (its own ' +
      'icon stays), which opens here in a new chat.';
  const applyHealth = (health) => {
    const services = health && Array.isArray(health.services) ? health.services : [];
    const bar = services.find((s) => s && s.id === 'windows-work-bar-native');
    trayNoteText.textContent = bar && bar.status === 'ready' ? trayOffWithWorkBar : trayOffAlone;
  };
  invoke('get_runtime_health_snapshot', {}).then(applyHealth).catch(() => {});
  listen('desktop://runtime-health-changed', ({payload}) => applyHealth(payload));
  let settingsInForce = null;
  const applySettings = (settings) => {
    if (!settings || typeof settings !== 'object') return;
    settingsInForce = settings;
    const trayOff = settings.showMenuBarOrTrayIcon === false;
    if (settings.runInBackground === false ||
        settings.closeButtonBehavior !== 'hide-to-background') {
      closeNote.textContent = 'Closing the window quits Nuvra, as Quit Nuvra (Ctrl+Q) does.';
    } else if (trayOff) {
      // Without the tray icon its menu is gone too: the note below says what brings it back.
      closeNote.textContent =
          'Closing the window keeps Nuvra running in the background; Quit Nuvra (Ctrl+Q) ends it.';
    } else {
      closeNote.textContent = defaultCloseNote;
    }
    trayNote.hidden = !trayOff;
  };
  invoke('get_desktop_background_settings', {}).then(applySettings).catch(() => {});
  listen('desktop://background-settings-changed', ({payload}) => applySettings(payload));
  showTray.addEventListener('click', () => {
    if (!settingsInForce) return;
    showTray.disabled = true;
    invoke('save_desktop_background_settings',
           {settings: {...settingsInForce, showMenuBarOrTrayIcon: true}})
        .then((saved) => {
          applySettings(saved);
          open('Tray icon', [paragraph('The tray icon is on again. If Nuvra started with it off, ' +
                                       'it comes back when Nuvra starts next.')]);
        })
        .catch((error) => {
          open('Tray icon', [paragraph('The tray icon could not be turned on: ' + sentence(error),
                                       'error')]);
        })
        .finally(() => {
          showTray.disabled = false;
        });
  });

  const paragraph = (text, state) => {
    const p = document.createElement('p');
    p.textContent = text;
    if (state) p.dataset.state = state;
    return p;
  };

  // The panel opens beside the provider section, which keeps its form in view.
  const room = el('window-panel-room');
  const row = el('provider-row');
  const showPanel = (shown) => {
    panel.hidden = !shown;
    room.hidden = !shown;
    row.classList.toggle('with-panel', shown);
  };
  const open = (heading, children) => {
    title.textContent = heading;
    body.replaceChildren(...children);
    body.scrollTop = 0;
    showPanel(true);
    keepProviderInView();
  };
  el('window-panel-close').addEventListener('click', () => {
    showPanel(false);
    body.replaceChildren();
  });

  let checking = false;
  const checkForUpdates = async () => {
    if (checking) return;
    checking = true;
    open('Updates', [paragraph('Checking for a newer version of Nuvra…', 'checking')]);
    let lines;
    try {
      const info = await invoke('check_app_self_update', {reason: 'manual'});
      const state = await invoke('get_app_self_update_state', {});
      const running = info && info.currentVersion ? info.currentVersion : 'this version';
      const failed = (info && info.error) || (state && state.checkError);
      if (info && info.updateAvailable && info.latestVersion) {
        lines = [paragraph('Nuvra ' + info.latestVersion + ' is available; this is Nuvra ' +
                           running + '.', 'available')];
        if (info.releaseNotes) lines.push(paragraph(info.releaseNotes));
        if (info.downloadUrl) lines.push(paragraph('It can be downloaded from ' + info.downloadUrl + '.'));
      } else if (failed) {
        // The check's own sentence says what went wrong and what to try.
        lines = [paragraph(failed, 'error')];
      } else if (info && info.configured) {
        lines = [paragraph('Nuvra ' + running + ' is the latest version.', 'current')];
      } else {
        lines = [paragraph('The update check did not get an answer for Nuvra ' + running + '.',
                           'error')];
      }
      if (info && info.actionHint) lines.push(paragraph(info.actionHint));
    } catch (error) {
      lines = [paragraph('The update check failed: ' + sentence(error), 'error')];
    } finally {
      checking = false;
    }
    open('Updates', lines);
  };

  const describeShortcut = (status) => {
    if (!status || typeof status.shortcut !== 'string' || status.shortcut === '') {
      return 'No system-wide shortcut is set.';
    }
    if (status.registered) return 'opens the work bar from anywhere on the desktop.';
    if (status.conflict) return 'is taken by another program, so it does nothing here.';
    return 'does not work now' + (status.error ? ': ' + status.error.replace(/[\s.]+$/, '') : '') +
           '.';
  };

  const showShortcuts = async () => {
    const keys = [
      ['Enter', 'sends the message'],
      ['Shift+Enter', 'starts a new line in the message'],
      ['Ctrl+N', 'starts a new chat'],
      ['Ctrl+Shift+N', 'puts the cursor in the message box'],
      ['Ctrl+3', 'brings the chat forward'],
      ['Ctrl+/', 'lists these keys'],
      ['Ctrl+Q', 'quits Nuvra'],
    ];
    let status = null;
    let unread = '';
    try {
      status = await invoke('get_global_shortcut_status', {});
    } catch (error) {
      unread = sentence(error);
    }
    const list = document.createElement('dl');
    const add = (key, what) => {
      const term = document.createElement('dt');
      const kbd = document.createElement('kbd');
      kbd.textContent = key;
      term.append(kbd);
      const description = document.createElement('dd');
      description.textContent = what;
      list.append(term, description);
    };
    for (const [key, what] of keys) add(key, what);
    const children = [list];
    if (unread) {
      children.push(paragraph('The system-wide shortcut could not be read: ' + unread, 'error'));
    } else {
      // The work bar's row follows the key in force, also once another one is taken below.
      const row = {term: document.createElement('dt'), kbd: document.createElement('kbd'),
                   description: document.createElement('dd'), none: paragraph('')};
      row.term.append(row.kbd);
      list.append(row.term, row.description);
      children.push(row.none);
      workBarRow = row;
      showWorkBarRow(status);
    }
    children.push(workBarShortcutForm(status));
    open('Keyboard shortcuts', children);
  };

  // The list's row of the work bar's key, while the list is open.
  let workBarRow = null;
  const showWorkBarRow = (status) => {
    const row = workBarRow;
    if (!row) return;
    const set = status && typeof status.shortcut === 'string' && status.shortcut !== '';
    row.term.hidden = !set;
    row.description.hidden = !set;
    row.kbd.textContent = set ? status.shortcut : '';
    row.description.textContent = set ? describeShortcut(status).replace(/\.$/, '') : '';
    row.none.textContent = set ? '' : describeShortcut(status);
  };
  listen('desktop://global-shortcut-status-changed', ({payload}) => showWorkBarRow(payload));

  // The tray's "Fix Nuvra Work Bar Shortcut..." comes here too: a shortcut that does not work
  // is registered again, or another key is taken in its place.
  const workBarShortcutForm = (status) => {
    const current = status && typeof status.shortcut === 'string' ? status.shortcut : '';
    const working = Boolean(status && status.registered);
    const form = document.createElement('form');
    form.id = 'work-bar-shortcut-form';
    const field = document.createElement('input');
    field.id = 'work-bar-shortcut';
    field.value = current || 'Ctrl+Shift+Space';
    field.setAttribute('aria-label', 'Work bar shortcut');
    const button = document.createElement('button');
    button.id = 'work-bar-shortcut-use';
    button.type = 'submit';
    const said = paragraph(working
        ? 'To open the work bar with another key, type it here (for example Ctrl+Alt+Space).'
        : 'To fix the work bar shortcut, try it again, or type another key (for example ' +
              'Ctrl+Alt+Space) and use it.');
    said.id = 'work-bar-shortcut-status';
    const label = () => {
      button.textContent = field.value.trim() === current ? 'Try again' : 'Use this key';
    };
    label();
    field.addEventListener('input', label);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const wanted = field.value.trim();
      if (wanted === '') return;
      button.disabled = true;
      said.dataset.state = 'saving';
      said.textContent = 'Registering ' + wanted + '…';
      try {
        const now = await invoke('set_global_shortcut', {shortcut: wanted});
        showWorkBarRow(now);
        said.dataset.state = now && now.registered ? 'done' : 'error';
        said.textContent = wanted + ' ' + describeShortcut(now);
      } catch (error) {
        said.dataset.state = 'error';
        const text = sentence(error);
        said.textContent = /^global_shortcut_conflict/.test(String(error)) || /conflict/.test(text)
            ? wanted + ' is taken by another program too; type another key and use it.'
            : wanted + ' could not be used: ' + text;
      } finally {
        button.disabled = false;
      }
    });
    form.append(field, ' ', button);
    const box = document.createElement('div');
    box.append(said, form);
    return box;
  };

  const showConnections = () => {
    open('Connections', [
      paragraph(
          'Connections to other services are not part of this window. The one connection ' +
          'this chat uses is its model provider, set in the Model provider section to ' +
          'the left of this note.'),
    ]);
    el('provider-name').focus();
  };

  // Tray items and links that open a part of Nuvra other than the chat.
  // A wake for the chat, and the work bar's hand-off of text for its box, leave the box in view.
  const chatBox = el('chat-input');
  listen('desktop://wake-requested', ({payload}) => {
    if (!payload) return;
    const handOff = payload.target === 'workspace' && payload.page === 'personalAgent' &&
                    payload.mode === 'compose';
    if (payload.target === 'chat' || handOff) {
      chatBox.scrollIntoView({block: 'nearest'});
      return;
    }
    if (payload.target !== 'workspace') return;
    if (payload.page === 'settings' && payload.tab === 'about') {
      checkForUpdates();
    } else if (payload.page === 'settings' && payload.tab === 'shortcuts') {
      showShortcuts();
    } else if (payload.page === 'appConnections') {
      showConnections();
    } else {
      open('Not in this window', [
        paragraph('That part of Nuvra is not in this window, which holds only the chat and its ' +
                  'model provider.'),
      ]);
    }
  });
})();
