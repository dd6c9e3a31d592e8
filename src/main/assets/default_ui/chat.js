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

  // The thread's stored messages shown; the bubbles by message id, null when another thread was
  // opened meanwhile.
  const openThread = async (threadId) => {
    if (running) return null;
    current = threadId;
    renderThreads();
    messages.replaceChildren();
    show('loading', 'Loading the conversation…');
    const stored = await listMessages(threadId);
    if (current !== threadId) return null;
    const shown = new Map();
    for (const m of stored) {
      if (m.role !== 'user' && m.role !== 'assistant') continue;
      const shownBubble = bubble(
          m.role, textOfParts(m.partsJson), m.status, storedReason(m.metadataJson),
          storedVia(m.metadataJson));
      if (typeof m.messageId === 'string') shown.set(m.messageId, {bubble: shownBubble, stored: m});
    }
    show('idle', '');
    invoke('chat_v2_set_active_session_id', {activeSessionId: threadId}).catch(() => {});
    return shown;
  };

  // A turn that the page before this one left in flight: taken over while its answer still
  // streams, else (that page got as far as storing the end) its run ended as its answer says.
  const resume = async (flight) => {
    const shown = await openThread(flight.threadId);
    const held = shown && shown.get(flight.assistantId);
    if (!held) {
      dropInFlight();
      return;
    }
    if (held.stored.status === 'streaming') {
      workerSessions.set(flight.threadId, flight.sessionId);
      held.bubble.set(flight.deltas.join(''));
      takeOver(flight, held.bubble);
      return;
    }
    dropInFlight();
    const told = await restoreDescriptor(flight);
    if (!told || !told.run || told.run.state !== 'in_progress') return;
    const state = held.stored.status;
    const reason = storedReason(held.stored.metadataJson);
    await finishRun(
        flight.runId, flight.assistantId,
        {state, shown: reason, reason: state === 'cancelled' ? 'user_stop' : ''});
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
    const flight = readInFlight();
    if (flight && threads.some((t) => t.id === flight.threadId)) {
      await resume(flight);
      if (running) return;
    } else if (flight) {
      dropInFlight();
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

  // A turn in flight outlives the page it started in: the page loaded in its place (the web
  // view reloaded it, or anything else did) finds it here, shows it running with its Stop and its
  // words as they come, and ends it as the first page would have. Kept for the life of the
  // window only; after a relaunch the program has ended the run itself.
  const inFlightKey = 'nuvra.chat.turnInFlight';
  // The run of a turn in flight as the store restores it; null when it cannot be read.
  const restoreDescriptor = (flight) => invoke('get_chat_run_restore_descriptor', {
                                          threadId: flight.threadId,
                                          turnId: flight.runId
                                        }).catch(() => null);
  const readInFlight = () => {
    try {
      const flight = JSON.parse(sessionStorage.getItem(inFlightKey) || 'null');
      return flight && typeof flight === 'object' && typeof flight.threadId === 'string' &&
              typeof flight.runId === 'string' && typeof flight.assistantId === 'string' &&
              typeof flight.sessionId === 'string' && Array.isArray(flight.deltas) ?
          flight :
          null;
    } catch (_) {
      return null;
    }
  };
  const keepInFlight = (flight) => {
    try {
      sessionStorage.setItem(inFlightKey, JSON.stringify(flight));
    } catch (_) {
      // No storage: a reload then loses sight of the turn, as before.
    }
  };
  const dropInFlight = () => {
    try {
      sessionStorage.removeItem(inFlightKey);
    } catch (_) {
      // Nothing was kept.
    }
  };

  // The words of an answer whose end came while no page listened are those that reached a
  // page: the last of them may be missing, and the answer says so rather than pass for whole.
  const missedEnd = 'The end of this answer came while the window was loading the page again; ' +
      'the words above may not be all of it. Send again for a whole answer.';
  // How the run of a turn ended, as its ledger holds it, for a page that came after the end's
  // notice went out: null while nothing says it ended.
  const endInLedger = async (flight) => {
    const told = await restoreDescriptor(flight);
    const events = told && Array.isArray(told.events) ? told.events : [];
    const end = events.find((e) => e && e.eventType === 'turn.completed');
    if (!end) return null;
    const payload = end.payloadJson && typeof end.payloadJson === 'object' ? end.payloadJson : {};
    const stopReason = typeof payload.stopReason === 'string' ? payload.stopReason : 'end_turn';
    if (payload.reason === 'error') {
      return {failed: true, error: typeof payload.error === 'string' ? payload.error : ''};
    }
    if (stopReason === 'cancelled') return {failed: false, result: {stopReason}};
    return {failed: true, error: missedEnd};
  };

  // Follows the prompt of `flight` to its end: its words as they stream, then its outcome on the
  // answer and its run. `send` hands the prompt to the worker; a page that took the turn over
  // from the page before it has nothing to send and only waits for the end.
  const follow = async (flight, answer, send) => {
    const {threadId, runId, assistantId, sessionId} = flight;
    const deltas = flight.deltas;
    let streamed = deltas.join('');
    // The words are stored while they stream, a few at a time, so an answer whose program is
    // killed keeps what was shown; the run's end stores the rest.
    const storeDeltas = (batch) => invoke('chat_v2_append_stream_events_batch', {
      inputs: batch.map((delta) => ({
                          sessionId: threadId,
                          turnId: runId,
                          messageId: assistantId,
                          eventType: 'message_delta',
                          payloadJson: {delta},
                        })),
    });
    let keeping = Promise.resolve();
    let keepTimer = null;
    const keepDeltas = () => {
      keepTimer = null;
      keeping = keeping
                    .then(async () => {
                      const batch = deltas.slice(flight.kept);
                      if (batch.length === 0) return;
                      // Counted as kept before the store answers: a page that takes over never
                      // stores a batch twice.
                      flight.kept += batch.length;
                      keepInFlight(flight);
                      await storeDeltas(batch);
                    })
                    .catch(() => {});
      return keeping;
    };

    // The prompt's end reaches every page as a notice; one that comes before the worker's
    // acceptance is held until the request it answers is known.
    const ends = [];
    let ended = null;
    const finished = new Promise((resolve) => {
      ended = resolve;
    });
    const settle = () => {
      const end = ends.find((e) => flight.requestId == null || e.requestId === flight.requestId);
      if (end) ended(end);
    };
    const stopListening = listen(acpEvent, ({payload}) => {
      const params = payload && payload.params;
      if (!payload || !params || params.sessionId !== sessionId) return;
      if (payload.method === 'nuvra/sessionPromptCompleted') {
        ends.push(params);
        if (send === null || flight.requestId != null) settle();
        return;
      }
      if (payload.method !== 'nuvra/modelStreamChunk') return;
      const delta = deltaOf(params.data);
      if (delta === '') return;
      streamed += delta;
      deltas.push(delta);
      keepInFlight(flight);
      answer.set(streamed);
      if (keepTimer === null) keepTimer = setTimeout(keepDeltas, 250);
    });

    let outcome = {state: 'error', shown: ''};
    let result;
    let deadline = null;
    try {
      if (send !== null) {
        const accepted = await send();
        if (!accepted || accepted.accepted !== true) {
          throw 'The agent runtime did not take the question.';
        }
        flight.requestId = accepted.requestId;
        keepInFlight(flight);
        settle();
      } else {
        // The end may have come while no page listened: the run's ledger then holds it. A
        // failure leaves no trace there, so the wait is bounded by the prompt's own limit.
        // The ledger holds the end a moment before its notice goes out: a notice still on its
        // way is given that moment.
        const late = await endInLedger(flight);
        if (late) setTimeout(() => ended(late), 2000);
        const left = flight.started + promptTimeoutMs + 15000 - Date.now();
        deadline = setTimeout(async () => {
          ended((await endInLedger(flight)) || {
            failed: true,
            error: 'The end of this answer did not reach the window; the ' +
                'words above are what arrived.'
          });
        }, Math.max(left, 0));
      }
      const end = await finished;
      if (end.failed) throw end.error;
      result = end.result;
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
      if (deadline !== null) clearTimeout(deadline);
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

    const messageState = outcome.state;
    const reason = outcome.state === 'complete' || outcome.reason === 'user_stop' ? '' : outcome.shown;
    const via = outcome.via || '';
    answer.set(streamed, messageState, reason, via);
    if (keepTimer !== null) clearTimeout(keepTimer);
    await keepDeltas();
    try {
      if (flight.kept < deltas.length) await storeDeltas(deltas.slice(flight.kept));
      await invoke('append_chat_message', message(assistantId, threadId, 'assistant', messageState,
                                                   streamed, runId, reason, via));
    } catch (error) {
      if (outcome.state === 'complete') {
        outcome = {state: 'error', shown: sentence(error)};
        answer.set(streamed, 'error', outcome.shown, via);
      }
    }
    await finishRun(runId, assistantId, outcome);
    dropInFlight();
    // A route that failed in this turn now rests; the provider section says so.
    document.dispatchEvent(new Event('nuvra-turn-ended'));
    return {...outcome, onAnswer: true};
  };

  const finishRun = (runId, assistantId, outcome) => {
    const end = {runId, assistantMessageId: assistantId, state: outcome.state};
    if (outcome.state === 'error') {
      end.errorCode = 'chat_turn_failed';
      end.errorMessage = outcome.shown;
    } else if (outcome.state === 'cancelled') {
      end.abortReason = outcome.reason;
    }
    return invoke('finish_chat_run', {input: end}).catch(() => {});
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
          runId,
          threadId,
          assistantMessageId: assistantId,
          source,
          runtimeFamily: 'nuvra',
          runtimeBackend: 'local',
          state: 'in_progress',
        },
      });
    } catch (error) {
      // No run, so nothing is stored: the reason is only on the page.
      const shown = sentence(error);
      answer.set('', 'error', shown);
      return {state: 'error', shown, onAnswer: true, userStored};
    }
    // From here on the run exists: every way out ends it, so it never stays in progress.
    let outcome;
    try {
      await invoke(
          'append_chat_message', message(newId('user'), threadId, 'user', 'complete', text));
      userStored = true;
      await invoke(
          'append_chat_message',
          message(assistantId, threadId, 'assistant', 'streaming', '', runId));
      await ensureWorker();
      const meta = {
        threadId,
        runId,
        nuvraRunEnvelope: {run: {runId, threadId, runtimeBackend: 'local'}}
      };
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
        const flight = {
          threadId,
          runId,
          assistantId,
          sessionId,
          started: running.started,
          requestId: null,
          deltas: [],
          kept: 0
        };
        keepInFlight(flight);
        // The earlier turns reach the model as the messages of a ready-made request. The
        // worker answers at once that it took the prompt; its end comes as a notice.
        const send = () => invoke('nuvra_runtime_acp_request', {
          input: {
            method: 'session/prompt',
            params: {
              sessionId,
              prompt: [{type: 'text', text}],
              _meta: {
                ...meta,
                adapterEnvironment: {
                  modelRequest: {messages: [...earlier, {role: 'user', content: text}]},
                },
              },
            },
            timeoutMs: promptTimeoutMs,
            background: true,
          },
        });
        return {...(await follow(flight, answer, send)), userStored};
      }
    } catch (error) {
      outcome = {state: 'error', shown: sentence(error)};
    }
    // Ended before the prompt went out.
    const reason = outcome.reason === 'user_stop' ? '' : outcome.shown;
    answer.set('', outcome.state, reason);
    await invoke(
        'append_chat_message',
        message(assistantId, threadId, 'assistant', outcome.state, '', runId, reason))
        .catch(() => {});
    await finishRun(runId, assistantId, outcome);
    document.dispatchEvent(new Event('nuvra-turn-ended'));
    return {...outcome, onAnswer: true, userStored};
  };

  const formatElapsed = (ms) => {
    const seconds = Math.floor(ms / 1000);
    if (seconds < 60) return seconds + ' s';
    return Math.floor(seconds / 60) + ' min ' + String(seconds % 60).padStart(2, '0') + ' s';
  };

  // A turn while it runs: Stop in place of Send, the time it has taken, "Answering…"; then what
  // its end leaves to say.
  const during = async (state, work) => {
    running = state;
    syncControls();
    const tick = () => {
      elapsed.textContent = formatElapsed(Date.now() - state.started);
    };
    tick();
    const ticker = setInterval(tick, 1000);
    show('running', state.stopRequested ? 'Stopping…' : 'Answering…');
    let outcome;
    try {
      outcome = await work();
    } catch (error) {
      outcome = {state: 'error', shown: sentence(error)};
    } finally {
      clearInterval(ticker);
      elapsed.textContent = '';
      running = null;
      syncControls();
    }
    // What the answer itself says (its "Stopped." or its failure and why) is not said again.
    if (outcome.state === 'complete')
      show('done', '');
    else
      show(outcome.state, outcome.onAnswer || outcome.reason === 'user_stop' ? '' : outcome.shown);
    return outcome;
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const text = input.value.trim();
    if (text === '' || running) return;
    input.value = '';
    const outcome = await during(
        {
          threadId: current,
          runId: null,
          sessionId: null,
          stopRequested: false,
          started: Date.now()
        },
        () => turn(text));
    // A question that was not stored goes back into the box, so a refusal never loses it.
    if (!outcome.userStored && input.value.trim() === '') {
      input.value = text;
      syncControls();
    }
    composeWaiting();
  });

  // The turn a page before this one left running, shown as it goes on and ended here.
  const takeOver = (flight, answer) => during(
                                           {
                                             threadId: flight.threadId,
                                             runId: flight.runId,
                                             sessionId: flight.sessionId,
                                             stopRequested: false,
                                             started: flight.started
                                           },
                                           () => follow(flight, answer, null))
                                           .then(composeWaiting);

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
  function composeWaiting() {
    if (composeAfterTurn === null) return;
    const text = composeAfterTurn;
    composeAfterTurn = null;
    composeNew(text);
  }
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
