// What the window itself does: how closing and quitting work (Quit and Ctrl+Q end the program),
// and the tray's items that have no section of their own on this page: the update check runs
// here and shows its result, the shortcuts are listed, and connections say where they live.
(() => {
  'use strict';
  const {invoke, listen, sentence} = NuvraPage;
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
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey &&
        event.key.toLowerCase() === 'q') {
      event.preventDefault();
      quit();
    }
  });

  // The close button follows the desktop settings; the page's own sentence is the default's.
  invoke('get_desktop_background_settings', {}).then((settings) => {
    if (!settings || typeof settings !== 'object') return;
    if (settings.runInBackground === false || settings.closeButtonBehavior !== 'hide-to-background') {
      closeNote.textContent = 'Closing the window quits Nuvra, as Quit Nuvra (Ctrl+Q) does.';
    }
  }).catch(() => {});

  const paragraph = (text, state) => {
    const p = document.createElement('p');
    p.textContent = text;
    if (state) p.dataset.state = state;
    return p;
  };

  const open = (heading, children) => {
    title.textContent = heading;
    body.replaceChildren(...children);
    panel.hidden = false;
    panel.scrollIntoView({block: 'nearest'});
  };
  el('window-panel-close').addEventListener('click', () => {
    panel.hidden = true;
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
    } else if (status && typeof status.shortcut === 'string' && status.shortcut !== '') {
      add(status.shortcut, describeShortcut(status).replace(/\.$/, ''));
    } else {
      children.push(paragraph(describeShortcut(status)));
    }
    open('Keyboard shortcuts', children);
  };

  const showConnections = () => {
    open('Connections', [
      paragraph('Connections to other services are not part of this window. The one connection ' +
                'this chat uses is its model provider, set under Model provider below.'),
    ]);
    el('provider-name').focus();
  };

  // Tray items and links that open a part of Nuvra other than the chat.
  listen('desktop://wake-requested', ({payload}) => {
    if (!payload || payload.target !== 'workspace') return;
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
