// The chat section: the threads kept in this data directory, one thread's messages, and one
// turn at a time with the runtime worker. A turn's run and both messages are stored before the
// worker is asked; the earlier turns of the thread go to the model with the question as a
// ready-made request; the answer's words are stored as they stream, and the whole answer with
// the run's end.
(() => {
  'use strict';
  const {invoke, listen, newId, sentence, answeredBy} = NuvraPage;
  const el = (id) => document.getElementById(id);
  const form = el('chat-form');
  const input = el('chat-input');
  const send = el('chat-send');
  const stop = el('chat-stop');
  const elapsed = el('chat-elapsed');
  const status = el('chat-status');
  const messages = el('messages');
  const threadList = el('thread-list');
  const threadTitle = el('thread-title');
  const newChat = el('thread-new');

  const acpEvent = 'nuvra-runtime-supervisor://acp-event';
  const wakeEvent = 'desktop://wake-requested';
  const source = 'chat_v2';
  // The longest a prompt may run; an answer still streaming then is stopped.
  const promptTimeoutMs = 300000;
  const historyLimit = 400;

  let threads = [];  // {id, title}, the thread id being its session key too
  let current = null;  // the open thread; null for a new chat not stored yet
  const workerSessions = new Map();  // thread id -> the worker's session for it
  let running = null;  // the turn in progress: {threadId, runId, sessionId, stopRequested}

  const show = (state, text) => {
    status.dataset.state = state;
    status.textContent = text;
  };

  // The newest message stays in view while the user has not scrolled up to read: whatever
  // makes the conversation taller (more words, a failure's reason, which fallback answered) or
  // its room smaller (a panel opened above it, a smaller window, a longer status line) scrolls
  // it back to its end. Only the user's own scrolling (wheel, touch, keys, the scroll bar) lets
  // go of the end, and scrolling back to it takes it again; a scroll event alone cannot tell,
  // since it comes a frame after the move, when the room may have changed once more.
  let followEnd = true;
  let userInputAt = 0;
  const atEnd = () => messages.scrollTop + messages.clientHeight >= messages.scrollHeight - 8;
  const keepEnd = () => {
    if (followEnd && !atEnd()) messages.scrollTop = messages.scrollHeight;
  };
  const byUser = () => {
    userInputAt = Date.now();
  };
  for (const type of ['wheel', 'touchmove', 'pointerdown', 'keydown']) {
    messages.addEventListener(type, byUser, {passive: true});
  }
  messages.addEventListener('pointermove', (event) => {
    if (event.buttons !== 0) byUser();
  }, {passive: true});
  messages.addEventListener('scroll', () => {
    if (atEnd()) {
      followEnd = true;
    } else if (Date.now() - userInputAt < 1000) {
      followEnd = false;
    } else {
      // Moved without the user, as when a larger room and then a smaller one came between two
      // frames: back to the end.
      keepEnd();
    }
  });
  new ResizeObserver(keepEnd).observe(messages);
  new MutationObserver(keepEnd).observe(messages,
                                        {childList: true, subtree: true, characterData: true});

  const syncControls = () => {
    send.hidden = running !== null;
    stop.hidden = running === null;
    stop.disabled = running !== null && running.stopRequested;
    send.disabled = running !== null || input.value.trim() === '';
    newChat.disabled = running !== null;
    for (const button of threadList.querySelectorAll('button')) button.disabled = running !== null;
  };

  const textOfParts = (parts) =>
    (Array.isArray(parts) ? parts : [])
        .filter((p) => p && p.type === 'text' && typeof p.text === 'string')
        .map((p) => p.text)
        .join('');

  const notes = {cancelled: 'Stopped.', error: 'This answer failed.'};
  const workerExited = 'Nuvra Runtime worker exited before responding.';
  const stoppedWhileAnswering =
      'The agent runtime stopped while it was answering; the words above are all it sent. ' +
      'Send again for a whole answer.';
  // The page's own reason, else the one the run ended with: an answer whose process died is
  // ended at the next start, and its run says why.
  const storedReason = (metadata) => {
    if (!metadata || typeof metadata !== 'object') return '';
    if (typeof metadata.statusReason === 'string') return metadata.statusReason;
    const run = metadata.nuvra && metadata.nuvra.run;
    return run && typeof run.errorMessage === 'string' ? run.errorMessage : '';
  };
  const storedVia = (metadata) =>
    metadata && typeof metadata === 'object' && typeof metadata.answeredBy === 'string'
        ? metadata.answeredBy : '';
  // Why an answer failed or was stopped stays with it, here and in its stored metadata, and so
  // does which fallback answered when the primary model did not.
  const bubble = (role, text, state, reason = '', answered = '') => {
    const item = document.createElement('div');
    item.className = 'message';
    item.dataset.role = role;
    const body = document.createElement('div');
    body.className = 'text';
    item.append(body);
    const note = document.createElement('div');
    note.className = 'note';
    item.append(note);
    const why = document.createElement('div');
    why.className = 'reason';
    item.append(why);
    const via = document.createElement('div');
    via.className = 'via';
    item.append(via);
    const set = (value, nextState, nextReason, nextVia) => {
      body.textContent = value;
      item.dataset.status = nextState;
      note.textContent = notes[nextState] || '';
      why.textContent = notes[nextState] ? nextReason : '';
      via.textContent = nextVia;
    };
    set(text, state, reason, answered);
    messages.append(item);
    followEnd = true;
    keepEnd();
    return {
      set: (value, nextState = item.dataset.status, nextReason = '', nextVia = '') => {
        set(value, nextState, nextReason, nextVia);
      },
    };
  };

  const renderThreads = () => {
    threadList.replaceChildren();
    for (const thread of threads) {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = thread.title;
      button.dataset.threadId = thread.id;
      if (thread.id === current) button.setAttribute('aria-current', 'true');
      button.addEventListener('click', () => {
        openThread(thread.id).catch((error) => show('error', sentence(error)));
      });
      item.append(button);
      threadList.append(item);
    }
    const open = threads.find((t) => t.id === current);
    threadTitle.textContent = open ? open.title : 'New chat';
    syncControls();
  };

  // The snapshot row keeps the page's list of threads and which one is open; the admission
  // load brings both back after a relaunch.
  const saveState = () =>
    invoke('chat_v2_save_snapshot', {
      input: {
        activeSessionId: current,
        nextId: 1,
        snapshotJson: {
          sessions: threads.map((t) => ({
            session: {id: t.id, title: t.title, sourceId: 'nuvra_runtime', sourceLocked: true,
                      titleSource: 'auto', titleRefined: false, pinned: false},
            messages: [], supportTraces: [], selectedContextRefs: [],
          })),
        },
      },
    });

  const listMessages = (threadId) =>
    invoke('list_chat_messages', {sourceSessionKey: threadId, limit: historyLimit});

  const openThread = async (threadId) => {
    if (running) return;
    current = threadId;
    renderThreads();
    messages.replaceChildren();
    show('loading', 'Loading the conversation…');
    const stored = await listMessages(threadId);
    if (current !== threadId) return;
    for (const m of stored) {
      if (m.role !== 'user' && m.role !== 'assistant') continue;
      bubble(m.role, textOfParts(m.partsJson), m.status, storedReason(m.metadataJson),
             storedVia(m.metadataJson));
    }
    show('idle', '');
    invoke('chat_v2_set_active_session_id', {activeSessionId: threadId}).catch(() => {});
  };

  const startNewChat = () => {
    if (running) return;
    current = null;
    messages.replaceChildren();
    renderThreads();
    show('idle', '');
    input.focus();
  };

  const load = async () => {
    const record = await invoke('chat_v2_load_snapshot_admission', {});
    const saved = record && record.snapshotJson;
    const sessions = saved && Array.isArray(saved.sessions) ? saved.sessions : [];
    threads = [];
    for (const state of sessions) {
      const session = state && state.session;
      if (!session || typeof session.id !== 'string' || threads.some((t) => t.id === session.id)) {
        continue;
      }
      const title = typeof session.title === 'string' && session.title.trim() !== ''
                        ? session.title : 'Untitled chat';
      threads.push({id: session.id, title});
    }
    const active = saved && saved.activeSessionId;
    if (threads.some((t) => t.id === active)) {
      await openThread(active);
    } else {
      startNewChat();
    }
  };

  // The worker is started with the desktop and again after provider changes; a turn waits for
  // it instead of failing while it starts.
  const ensureWorker = async () => {
    const until = Date.now() + 60000;
    let snapshot = await invoke('nuvra_runtime_warm_status', {});
    let starts = 0;
    while (snapshot.worker !== 'warm') {
      if (Date.now() > until) {
        throw snapshot.lastError ? 'The agent runtime could not start: ' + sentence(snapshot.lastError)
                                 : 'The agent runtime did not start within a minute.';
      }
      if (snapshot.worker !== 'warming' && starts < 3) {
        starts++;
        snapshot = await invoke('nuvra_runtime_warm_start', {reason: 'chat-page'});
        continue;
      }
      await new Promise((resolve) => setTimeout(resolve, 200));
      snapshot = await invoke('nuvra_runtime_warm_status', {});
    }
  };

  const acp = (method, params, timeoutMs) =>
    invoke('nuvra_runtime_acp_request',
           {input: timeoutMs ? {method, params, timeoutMs} : {method, params}});

  // An answer carries its run, so the run's end (also one made after a crash) is written on it.
  const message = (messageId, threadId, role, state, text, runId, reason = '', via = '') => {
    const metadataJson = reason === '' ? {} : {statusReason: reason};
    if (via !== '') metadataJson.answeredBy = via;
    if (role === 'assistant') metadataJson.nuvra = {run: {runId, state}};
    return {
      input: {
        messageId, threadId, runId, role, source, status: state, messageSchemaVersion: 1,
        protocolVersion: 1,
        partsJson: text === '' && role === 'assistant' ? [] : [{type: 'text', text}],
        metadataJson,
      },
    };
  };

  // The earlier turns of the thread as chat messages, oldest first.
  const history = async (threadId) => {
    const stored = await listMessages(threadId);
    const earlier = [];
    for (const m of stored) {
      if (m.role !== 'user' && m.role !== 'assistant') continue;
      const text = textOfParts(m.partsJson);
      if (text.trim() !== '') earlier.push({role: m.role, content: text});
    }
    return earlier;
  };

  // The text of one relayed provider chunk ("data: {...}" of a chat completions stream).
  const deltaOf = (data) => {
    if (typeof data !== 'string') return '';
    const line = data.trim();
    if (!line.startsWith('data:')) return '';
    const body = line.slice(5).trim();
    if (body === '' || body === '[DONE]') return '';
    try {
      const chunk = JSON.parse(body);
      const choice = chunk && Array.isArray(chunk.choices) ? chunk.choices[0] : null;
      const content = choice && choice.delta ? choice.delta.content : null;
      return typeof content === 'string' ? content : '';
    } catch (_) {
      return '';
    }
  };

  const titleOf = (text) => {
    const flat = text.replace(/\s+/g, ' ').trim();
    return flat.length > 80 ? flat.slice(0, 79) + '…' : flat;
  };

  const ensureThread = async (text) => {
    if (current !== null) return current;
    const thread = {id: newId('thread'), title: titleOf(text)};
    await invoke('upsert_chat_thread', {
      input: {
        threadId: thread.id, sourceSessionKey: thread.id, source, title: thread.title,
        pinned: false, status: 'active',
      },
    });
    threads.unshift(thread);
    current = thread.id;
    renderThreads();
    await saveState();
    return thread.id;
  };

  const turn = async (text) => {
    const threadId = await ensureThread(text);
    const earlier = await history(threadId);
    bubble('user', text, 'complete');
    const answer = bubble('assistant', '', 'streaming');

    const runId = newId('run');
    const assistantId = newId('assistant');
    running.runId = runId;
    let userStored = false;
    try {
      await invoke('start_chat_run', {
        input: {
          runId, threadId, assistantMessageId: assistantId, source, runtimeFamily: 'nuvra',
          runtimeBackend: 'local', state: 'in_progress',
        },
      });
    } catch (error) {
      // No run, so nothing is stored: the reason is only on the page.
      const shown = sentence(error);
      answer.set('', 'error', shown);
      return {state: 'error', shown, onAnswer: true, userStored};
    }
    // From here on the run exists: every way out ends it, so it never stays in progress.
    let streamed = '';
    const deltas = [];
    // The words are stored while they stream, a few at a time, so an answer whose program is
    // killed keeps what was shown; the run's end stores the rest.
    const storeDeltas = (batch) => invoke('chat_v2_append_stream_events_batch', {
      inputs: batch.map((delta) => ({
        sessionId: threadId, turnId: runId, messageId: assistantId,
        eventType: 'message_delta', payloadJson: {delta},
      })),
    });
    let kept = 0;
    let keeping = Promise.resolve();
    let keepTimer = null;
    const keepDeltas = () => {
      keepTimer = null;
      keeping = keeping.then(async () => {
        const batch = deltas.slice(kept);
        if (batch.length === 0) return;
        await storeDeltas(batch);
        kept += batch.length;
      }).catch(() => {});
      return keeping;
    };
    let outcome = {state: 'error', shown: ''};
    try {
      await invoke('append_chat_message', message(newId('user'), threadId, 'user', 'complete', text));
      userStored = true;
      await invoke('append_chat_message',
                   message(assistantId, threadId, 'assistant', 'streaming', '', runId));
      await ensureWorker();
      const meta = {threadId, runId, nuvraRunEnvelope: {run: {runId, threadId, runtimeBackend: 'local'}}};
      let sessionId = workerSessions.get(threadId);
      if (!sessionId) {
        const session = await acp('session/new', {_meta: meta});
        sessionId = session && session.sessionId;
        if (typeof sessionId !== 'string') throw 'The agent runtime gave no session for this chat.';
        workerSessions.set(threadId, sessionId);
      }
      running.sessionId = sessionId;
      if (running.stopRequested) {
        outcome = {state: 'cancelled', reason: 'user_stop', shown: 'Stopped.'};
      } else {
        const stopListening = listen(acpEvent, ({payload}) => {
          const params = payload && payload.params;
          if (!payload || payload.method !== 'nuvra/modelStreamChunk' || !params ||
              params.sessionId !== sessionId) {
            return;
          }
          const delta = deltaOf(params.data);
          if (delta === '') return;
          streamed += delta;
          deltas.push(delta);
          answer.set(streamed);
          if (keepTimer === null) keepTimer = setTimeout(keepDeltas, 250);
        });
        let result;
        try {
          // The earlier turns reach the model as the messages of a ready-made request.
          result = await acp('session/prompt', {
            sessionId, prompt: [{type: 'text', text}],
            _meta: {
              ...meta,
              adapterEnvironment: {
                modelRequest: {messages: [...earlier, {role: 'user', content: text}]},
              },
            },
          }, promptTimeoutMs);
        } catch (error) {
          const raw = typeof error === 'string' ? error : String(error && error.message || error);
          if (running.stopRequested) {
            outcome = {state: 'cancelled', reason: 'user_stop', shown: 'Stopped.'};
          } else if (/^Nuvra Runtime ACP request timed out after \d+ms\.$/.test(raw)) {
            // The supervisor has stopped the worker's prompt; the answer so far is kept.
            outcome = {state: 'cancelled', reason: 'timeout', shown: sentence(error)};
          } else if (streamed.trim() !== '' && raw === workerExited) {
            // Words came before the worker went away: it stopped in the middle of its answer.
            outcome = {state: 'error', shown: stoppedWhileAnswering};
          } else {
            outcome = {state: 'error', shown: sentence(error)};
          }
        } finally {
          stopListening();
        }
        if (result !== undefined) {
          if (result && result.stopReason === 'cancelled') {
            outcome = {state: 'cancelled', reason: 'user_stop', shown: 'Stopped.'};
          } else {
            // The worker's own account of the answer wins over what the stream carried.
            const output = result && result.output;
            if (output && typeof output.text === 'string') streamed = output.text;
            outcome = {state: 'complete', shown: '', via: answeredBy(output)};
          }
        }
      }
    } catch (error) {
      outcome = {state: 'error', shown: sentence(error)};
    }

    const messageState = outcome.state === 'complete' ? 'complete' : outcome.state;
    const reason = outcome.state === 'complete' || outcome.reason === 'user_stop' ? '' : outcome.shown;
    const via = outcome.via || '';
    answer.set(streamed, messageState, reason, via);
    if (keepTimer !== null) clearTimeout(keepTimer);
    await keepDeltas();
    try {
      if (kept < deltas.length) await storeDeltas(deltas.slice(kept));
      await invoke('append_chat_message', message(assistantId, threadId, 'assistant', messageState,
                                                   streamed, runId, reason, via));
    } catch (error) {
      if (outcome.state === 'complete') {
        outcome = {state: 'error', shown: sentence(error)};
        answer.set(streamed, 'error', outcome.shown, via);
      }
    }
    const end = {runId, assistantMessageId: assistantId, state: outcome.state};
    if (outcome.state === 'error') {
      end.errorCode = 'chat_turn_failed';
      end.errorMessage = outcome.shown;
    } else if (outcome.state === 'cancelled') {
      end.abortReason = outcome.reason;
    }
    await invoke('finish_chat_run', {input: end}).catch(() => {});
    // A route that failed in this turn now rests; the provider section says so.
    document.dispatchEvent(new Event('nuvra-turn-ended'));
    return {...outcome, onAnswer: true, userStored};
  };

  const formatElapsed = (ms) => {
    const seconds = Math.floor(ms / 1000);
    if (seconds < 60) return seconds + ' s';
    return Math.floor(seconds / 60) + ' min ' + String(seconds % 60).padStart(2, '0') + ' s';
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const text = input.value.trim();
    if (text === '' || running) return;
    running = {threadId: current, runId: null, sessionId: null, stopRequested: false};
    input.value = '';
    syncControls();
    const started = Date.now();
    elapsed.textContent = formatElapsed(0);
    const ticker = setInterval(() => {
      elapsed.textContent = formatElapsed(Date.now() - started);
    }, 1000);
    show('running', 'Answering…');
    let outcome;
    try {
      outcome = await turn(text);
    } catch (error) {
      outcome = {state: 'error', shown: sentence(error)};
    } finally {
      clearInterval(ticker);
      elapsed.textContent = '';
      running = null;
      syncControls();
    }
    // A question that was not stored goes back into the box, so a refusal never loses it.
    if (!outcome.userStored && input.value.trim() === '') {
      input.value = text;
      syncControls();
    }
    // What the answer itself says (its "Stopped." or its failure and why) is not said again.
    if (outcome.state === 'complete') show('done', '');
    else show(outcome.state, outcome.onAnswer || outcome.reason === 'user_stop' ? '' : outcome.shown);
    if (composeAfterTurn !== null) {
      const text = composeAfterTurn;
      composeAfterTurn = null;
      composeNew(text);
    }
  });

  stop.addEventListener('click', () => {
    if (!running || running.stopRequested) return;
    running.stopRequested = true;
    syncControls();
    show('running', 'Stopping…');
    // Before the prompt went out there is nothing to cancel; the turn sees the flag. A cancel
    // that reaches the worker just before the prompt finds nothing yet and is sent again.
    const stopping = running;
    (async () => {
      for (let tries = 0; tries < 20 && running === stopping; tries++) {
        if (stopping.sessionId !== null) {
          const answer = await acp('session/cancel',
                                   {sessionId: stopping.sessionId, runId: stopping.runId})
                             .catch(() => null);
          if (answer && answer.cancelled === true) return;
        }
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
    })();
  });

  // Enter sends; Shift+Enter starts a new line.
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    if (!send.disabled) form.requestSubmit();
  });
  input.addEventListener('input', syncControls);
  newChat.addEventListener('click', startNewChat);

  // Text handed over for a new chat; while an answer runs it waits for that turn's end.
  let composeAfterTurn = null;
  const composeNew = (text) => {
    if (running) {
      composeAfterTurn = text;
      return;
    }
    startNewChat();
    input.value = text;
    syncControls();
  };

  // The tray's "New Chat" and "Ask Nuvra" wake the window with what the composer should do;
  // the work bar's hand-off (personalAgent, mode compose) brings text for a new chat's box.
  const applyWake = (intent) => {
    if (!intent) return;
    if (intent.target === 'workspace' && intent.page === 'personalAgent' &&
        intent.mode === 'compose' && typeof intent.text === 'string' && intent.text.trim() !== '') {
      composeNew(intent.text);
      return;
    }
    const mode = intent.target === 'chat' && intent.payload ? intent.payload.composerMode : null;
    if (mode === 'new') startNewChat();
    else if (mode === 'focus') input.focus();
  };
  // The program also keeps the last wake for a page that was not listening yet; one that
  // arrives here is taken, so a reload does not apply it twice.
  const takePendingWake = () => invoke('take_pending_desktop_wake_intent', {}).catch(() => null);
  // A wake that comes while the stored chats load waits for them: opening the last thread
  // afterwards would put its text into the wrong chat.
  let loading = true;
  let heldWake = null;
  listen(wakeEvent, ({payload}) => {
    takePendingWake();
    if (loading) heldWake = payload;
    else applyWake(payload);
  });

  syncControls();
  load().catch((error) => {
    startNewChat();
    show('error', 'The stored chats could not be loaded: ' + sentence(error));
  }).then(takePendingWake).then((pending) => {
    loading = false;
    applyWake(pending || heldWake);
  });
})();
