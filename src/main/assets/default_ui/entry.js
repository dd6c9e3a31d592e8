// The entry page's one call to the program: the operations system mode, shown as a line.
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
    line = 'Read-only mode: ' + (mode.readOnly ? 'on' : 'off');
  } catch (error) {
    // A mode that could not be read is not shown as "off".
    line = 'Read-only mode: unknown (' + describe(error) + ')';
  }
  document.getElementById('system-mode').textContent = line;
  document.title = 'Nuvra - ' + line;

  // Tells listeners in the program what the page now shows. Nothing on the page depends on
  // it, so a program without a listener for the event changes nothing here.
  if (bridge) {
    bridge.invoke('plugin:event|emit', { event: 'nuvra://entry-page-shown', payload: { line } })
      .catch(() => {});
  }
})();
