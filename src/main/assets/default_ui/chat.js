// The chat section: one turn at a time with the runtime worker. The run and both messages are
// stored before the worker is asked; the answer is shown chunk by chunk as it streams, then
// stored with the stream and the run's end.
(() => {
  'use strict';
  const bridge = window.__NUVRA__;
  const form = document.getElementById('chat-form');
  const input = document.getElementById('chat-input');
  const send = document.getElementById('chat-send');
  const answer = document.getElementById('chat-answer');
  const status = document.getElementById('chat-status');
  const acpEvent = 'nuvra-runtime-supervisor://acp-event';

  const describe = (error) =>
    typeof error === 'string' ? error : (error && error.message) || JSON.stringify(error);
  const newId = (kind) =>
    kind + '-' + (crypto.randomUUID ? crypto.randomUUID()
                                    : Date.now().toString(36) + Math.random().toString(36).slice(2));
  const show = (state, text) => {
    status.dataset.state = state;
    status.textContent = text;
  };

  // One thread for the page's life; its title is the first thing asked.
  const threadId = newId('thread');
  let threadTitle = null;

  const message = (messageId, role, status, parts, runId) => ({
    input: {
      messageId, threadId, runId, role, source: 'chat_v2', status,
      messageSchemaVersion: 1, protocolVersion: 1, partsJson: parts, metadataJson: {},
    },
  });

  const turn = async (text) => {
    if (threadTitle === null) threadTitle = text.slice(0, 80);
    await bridge.invoke('upsert_chat_thread', {
      input: {
        threadId, sourceSessionKey: threadId, source: 'chat_v2', title: threadTitle,
        pinned: false, status: 'active',
      },
    });
    const runId = newId('run');
    const assistantId = newId('assistant');
    await bridge.invoke('start_chat_run', {
      input: {
        runId, threadId, assistantMessageId: assistantId, source: 'chat_v2',
        runtimeFamily: 'nuvra', runtimeBackend: 'local', state: 'in_progress',
      },
    });
    // From here on the run exists: a failure ends it, so it never stays in progress.
    try {
      await bridge.invoke('append_chat_message',
                          message(newId('user'), 'user', 'complete', [{ type: 'text', text }]));
      await bridge.invoke('append_chat_message',
                          message(assistantId, 'assistant', 'streaming', [], runId));
      const meta = { threadId, runId, nuvraRunEnvelope: { run: { runId } } };
      const session = await bridge.invoke('nuvra_runtime_acp_request', {
        input: { method: 'session/new', params: { _meta: meta } },
      });
      const sessionId = session && session.sessionId;
      if (typeof sessionId !== 'string') throw 'the worker gave no session: ' + JSON.stringify(session);

      let streamed = '';
      const deltas = [];
      const stop = bridge.listen(acpEvent, ({ payload }) => {
        const params = payload && payload.params;
        const update = params && params.update;
        if (!update || params.sessionId !== sessionId) return;
        if (update.sessionUpdate !== 'agent_message_chunk') return;
        const content = update.content;
        if (!content || content.type !== 'text' || typeof content.text !== 'string') return;
        streamed += content.text;
        deltas.push(content.text);
        answer.textContent = streamed;
      });
      let result;
      try {
        result = await bridge.invoke('nuvra_runtime_acp_request', {
          input: {
            method: 'session/prompt',
            params: { sessionId, prompt: [{ type: 'text', text }], _meta: meta },
          },
        });
      } finally {
        stop();
      }
      // The worker's own account of the answer wins over what the events carried.
      const output = result && result.output;
      const reply = output && typeof output.text === 'string' ? output.text : streamed;
      answer.textContent = reply;

      await bridge.invoke('chat_v2_append_stream_events_batch', {
        inputs: deltas.map((delta) => ({
          sessionId: threadId, turnId: runId, messageId: assistantId,
          eventType: 'message_delta', payloadJson: { delta },
        })),
      });
      await bridge.invoke('append_chat_message',
                          message(assistantId, 'assistant', 'complete',
                                  [{ type: 'text', text: reply }], runId));
      await bridge.invoke('finish_chat_run',
                          { input: { runId, assistantMessageId: assistantId, state: 'complete' } });
    } catch (error) {
      const text = describe(error);
      await bridge.invoke('finish_chat_run', {
        input: {
          runId, assistantMessageId: assistantId, state: 'error',
          errorCode: 'chat_turn_failed', errorMessage: text,
        },
      }).catch(() => {});
      throw text;
    }
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const text = input.value.trim();
    if (text === '' || send.disabled) return;
    send.disabled = true;
    answer.textContent = '';
    show('running', 'Waiting for the answer…');
    try {
      if (!bridge) throw 'the invoke channel is not available on this page';
      await turn(text);
      input.value = '';
      show('done', '');
    } catch (error) {
      show('error', describe(error));
    } finally {
      send.disabled = false;
    }
  });
})();
