// The entry page's one call to the program: the operations system mode. Only a mode that stops
// changes from being saved is worth a line; the usual one shows nothing.
(async () => {
  'use strict';
  const bridge = window.__NUVRA__;
  const describe = (error) =>
    typeof error === 'string' ? error : (error && error.message) || JSON.stringify(error);

  let line;
  try {
    if (!bridge) throw 'the invoke channel is not available on this page';
    const mode = await bridge.invoke('operations_get_system_mode', {});
    if (!mode || typeof mode.readOnly !== 'boolean') {
      throw 'unexpected answer ' + JSON.stringify(mode);
    }
    line = mode.readOnly
               ? 'Nuvra is in read-only mode: chats and provider settings cannot be saved now.'
               : '';
  } catch (error) {
    // A mode that could not be read is not passed off as the usual one.
    line = 'Nuvra could not tell whether it may save changes (' + describe(error) + ').';
  }
  document.getElementById('system-mode').textContent = line;

  // Tells listeners in the program what the page now shows. Nothing on the page depends on
  // it, so a program without a listener for the event changes nothing here.
  if (bridge) {
    bridge.invoke('plugin:event|emit', { event: 'nuvra://entry-page-shown', payload: { line } })
      .catch(() => {});
  }
})();
