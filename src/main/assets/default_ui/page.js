// What the page's sections share: the invoke bridge, fresh identifiers, the configuration last
// read, and the one plain sentence that an error is shown as.
const NuvraPage = (() => {
  'use strict';
  const bridge = window.__NUVRA__;
  const invoke = (cmd, args) =>
    bridge ? bridge.invoke(cmd, args)
           : Promise.reject('the invoke channel is not available on this page');
  const listen = (event, callback) => (bridge ? bridge.listen(event, callback) : () => {});
  const newId = (kind) =>
    kind + '-' + (crypto.randomUUID ? crypto.randomUUID()
                                    : Date.now().toString(36) + Math.random().toString(36).slice(2));
  const textOf = (error) => {
    if (typeof error === 'string') {
      // The worker's JSON-RPC error member arrives as its compact JSON text.
      if (error.startsWith('{')) {
        try {
          const member = JSON.parse(error);
          if (member && typeof member.message === 'string') return member.message;
        } catch (_) {
          // Not JSON after all: shown as the text it is.
        }
      }
      return error;
    }
    if (error && typeof error.message === 'string') return error.message;
    try {
      return JSON.stringify(error);
    } catch (_) {
      return String(error);
    }
  };

  // The AI configuration as get_ai_config answered it last; the providers' addresses come from
  // it, since failures name a provider but not where it lives.
  let config = null;
  const setConfig = (value) => {
    config = value;
  };
  const providers = () => (config && Array.isArray(config.configured_providers)
                               ? config.configured_providers : []);
  const primaryModel = () =>
    config && typeof config.primary_model === 'string' ? config.primary_model : '';
  const primaryProvider = () => {
    const primary = primaryModel();
    return providers().find((p) => primary.startsWith(p.name + '/')) || null;
  };

  const fallbackModels = () =>
      config && Array.isArray(config.fallback_models)
          ? config.fallback_models.filter((ref) => typeof ref === 'string') : [];
  // "<model> from <provider>", and where that provider lives when the configuration says.
  const modelLabel = (ref) => {
    const at = ref.indexOf('/');
    if (at < 0) return ref;
    const provider = providers().find((p) => p.name === ref.slice(0, at));
    return ref.slice(at + 1) + ' from ' + ref.slice(0, at) +
           (provider && provider.base_url ? ' at ' + provider.base_url : '');
  };

  const noProvider =
      'No model provider is set up yet: add one under Model provider above, then send again.';

  // The stored health of the configured routes as connection_list_route_health listed it last.
  // A route resting after an error when the agent runtime starts is left out until its cool-down
  // ends, so "no route" then means resting, not missing.
  let routeHealth = [];
  const setRouteHealth = (rows) => {
    routeHealth = Array.isArray(rows) ? rows : [];
  };
  // The program's route ids: "ai-provider:<provider>:model:<model>", each part cut to runs of
  // ASCII letters and digits joined by "-".
  const slug = (name) => name.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  const resting = (modelRef) => {
    const at = modelRef.indexOf('/');
    if (at <= 0) return null;
    const id = 'ai-provider:' + slug(modelRef.slice(0, at)) + ':model:' +
               slug(modelRef.slice(at + 1));
    return routeHealth.find((row) => row && row.resourceId === id &&
                                     (row.state === 'cooling_down' ||
                                      row.state === 'requires_action') &&
                                     typeof row.cooldownUntil === 'string') || null;
  };
  const twoDigits = (n) => String(n).padStart(2, '0');
  const clockTime = (date) => twoDigits(date.getHours()) + ':' + twoDigits(date.getMinutes()) +
                              ':' + twoDigits(date.getSeconds());
  const restedAfter = {server: 'a server error', network: 'a connection failure',
                       timeout: 'a time-out', rate_or_quota: 'rate limiting'};
  // "is resting after a server error (HTTP 500); Nuvra tries it again at 10:15:30" (or, once
  // that time has passed, "was resting ... and is being tried again"); nothing when the model's
  // route is not resting.
  const restingClause = (modelRef) => {
    const row = resting(modelRef);
    const until = row ? new Date(row.cooldownUntil) : null;
    if (!until || isNaN(until.getTime())) return '';
    const why = restedAfter[row.errorKind] || 'an error';
    const status = typeof row.httpStatus === 'number' ? ' (HTTP ' + row.httpStatus + ')' : '';
    return until.getTime() > Date.now()
               ? 'is resting after ' + why + status + '; Nuvra tries it again at ' +
                     clockTime(until)
               : 'was resting after ' + why + status + ' until ' + clockTime(until) +
                     ' and is being tried again';
  };

  // The fallbacks that rest now, each as "<model> from <provider> at <url> is resting after
  // ...; Nuvra tries it again at ...".
  const restingFallbacks = () =>
      fallbackModels()
          .map((ref) => ({ref, rest: restingClause(ref)}))
          .filter(({rest}) => rest.startsWith('is resting'))
          .map(({ref, rest}) => modelLabel(ref) + ' ' + rest);
  // What the fallbacks do while the primary model rests: a chat goes to one that does not rest,
  // or, when every one rests too, each says until when.
  const fallbackWhileResting = () => {
    const refs = fallbackModels();
    if (refs.length === 0) return '';
    const resting = restingFallbacks();
    if (resting.length < refs.length) return '; until then chats go to a fallback';
    return (refs.length === 1 ? '; its fallback ' : '; its fallbacks rest too: ') +
           resting.join('; ');
  };

  // One JSON value starting at `start` (an object or array, strings respected); the index just
  // after it, or -1.
  const endOfJson = (text, start) => {
    let depth = 0;
    let inString = false;
    for (let i = start; i < text.length; i++) {
      const c = text[i];
      if (inString) {
        if (c === '\\') i++;
        else if (c === '"') inString = false;
      } else if (c === '"') {
        inString = true;
      } else if (c === '{' || c === '[') {
        depth++;
      } else if (c === '}' || c === ']') {
        depth--;
        if (depth === 0) return i + 1;
      }
    }
    return -1;
  };

  // What a provider said in its error body: its message, else a short plain excerpt.
  const providerMessage = (body) => {
    const text = body.trim();
    if (text === '') return '';
    try {
      const value = JSON.parse(text);
      const error = value && value.error;
      for (const candidate of [error && error.message, error, value && value.message,
                               value && value.detail]) {
        if (typeof candidate === 'string' && candidate.trim() !== '') return candidate.trim();
      }
    } catch (_) {
      // A body cut at its 500th character, or not JSON at all.
      const quoted = text.match(/"message"\s*:\s*"((?:[^"\\]|\\.)*)"/);
      if (quoted) return quoted[1].replace(/\\(.)/g, '$1');
      if (text.startsWith('<')) return '';
    }
    return text.length > 200 ? text.slice(0, 200) + '…' : text;
  };

  const statusKind = (status) => {
    if (status >= 500) return 'server';
    return {401: 'authentication_expired', 402: 'billing', 403: 'entitlement_unavailable',
            404: 'route_unavailable', 408: 'timeout', 409: 'conflict',
            429: 'quota_exhausted'}[status] || 'provider_response_failed';
  };

  const phrases = {
    authentication_expired: 'did not accept the API key',
    entitlement_unavailable: 'refused access to this model',
    billing: 'reported a billing problem with the account',
    route_unavailable: 'does not offer this model at this address',
    quota_exhausted: 'is rate-limiting the account or its quota is used up',
    rate_or_quota: 'is rate-limiting the account or its quota is used up',
    suspended: 'has suspended access',
    conflict: 'refused the request as a conflict',
    server: 'had a server error',
    timeout: 'did not answer in time',
    context_length_exceeded: 'found the conversation too long for the model',
    prompt_too_long: 'found the conversation too long for the model',
    empty_response: 'sent an empty answer',
    incomplete_response: 'sent an answer that ended too early',
    output_truncated: 'cut the answer off at its length limit',
    connected_but_unsupported: 'does not support this kind of request',
    model_missing: 'does not know this model',
  };
  const unreachable = new Set(['transport_failed', 'network', 'stream_read_failed']);

  // What a failure was: whether the provider could not be reached, else what it did, with its
  // status and code in brackets and, after a colon, what it said.
  const failureWords = ({kind, status, code, message}) => {
    const details = [];
    if (status) details.push('HTTP ' + status);
    if (code) details.push('code ' + code);
    return {
      unreachable: unreachable.has(kind),
      phrase: phrases[kind] || 'could not answer',
      tail: (details.length ? ' (' + details.join(', ') + ')' : '') +
          (message ? ': ' + message.replace(/[\s.]+$/, '') : '')
    };
  };
  const reachHint = '; check the address and that the service is running.';

  // The model a failure is about, named as the provider section names it: the one given, else
  // the primary model when the failure is of its provider (or names none).
  const failedModel = (providerId, model) => {
    if (typeof providerId === 'string' && providerId !== '' && typeof model === 'string' &&
        model !== '') {
      return providerId + '/' + model;
    }
    const primary = primaryModel();
    const provider = primaryProvider();
    if (primary === '' || !provider) return '';
    return !providerId || providerId === provider.name ? primary : '';
  };

  // One sentence about a provider failure: which model, where, what, and what the provider said.
  const providerSentence = ({kind, providerId, model, status, code, message}) => {
    const ref = failedModel(providerId, model);
    const provider = providers().find((p) => p.name === providerId) || primaryProvider();
    const url = provider && provider.base_url ? provider.base_url : '';
    const name = providerId || (provider && provider.name) || '';
    const where = ref !== '' ? 'the model ' + modelLabel(ref) :
        url                  ? 'the model provider at ' + url :
        name                 ? 'the model provider ' + name :
                               'the model provider';
    const words = failureWords({kind, status, code, message});
    if (words.unreachable) return 'Nuvra could not reach ' + where + words.tail + reachHint;
    return where.charAt(0).toUpperCase() + where.slice(1) + ' ' + words.phrase + words.tail + '.';
  };

  // What happened to each model a turn went to, in the order they were tried, each named as the
  // provider section names it: "The model <model> from <provider> at <url> ...", then "Its
  // fallback <model> from <provider> at <url> failed too: ...". A model passed over because it
  // rests says so and until when.
  const storyLine = ({ref, attempt, rest}, i) => {
    const who = (i === 0 ? 'The model ' : 'Its fallback ') + modelLabel(ref);
    if (rest) return who + ' ' + rest + '.';
    const words = failureWords(
        {kind: attempt.errorKind, status: attempt.httpStatus, code: attempt.providerErrorCode});
    if (i > 0) {
      return who + ' failed too: ' +
          (words.unreachable ? 'Nuvra could not reach it' + words.tail + reachHint :
                               'it ' + words.phrase + words.tail + '.');
    }
    if (words.unreachable) {
      return 'Nuvra could not reach the model ' + modelLabel(ref) + words.tail + reachHint;
    }
    return who + ' ' + words.phrase + words.tail + '.';
  };
  const routeStory = (told) => told.map(storyLine).join(' ');

  // Which provider answered, when it was not the primary model: "Answered by <model> from
  // <provider>, a fallback: <why the primary did not>"; nothing when the primary answered.
  const answeredBy = (output) => {
    const provider = output && output.provider;
    if (!provider || typeof provider.providerId !== 'string' ||
        typeof provider.model !== 'string') {
      return '';
    }
    const primary = primaryModel();
    if (primary === '' || primary === provider.providerId + '/' + provider.model) return '';
    const failover = output.providerFailover;
    const attempts = failover && Array.isArray(failover.attempts) ? failover.attempts : [];
    const failed = attempts.find((a) => a && typeof a.errorKind === 'string');
    let why = '';
    if (failed) {
      why = providerSentence({
        kind: failed.errorKind,
        providerId: failed.providerId,
        model: failed.model,
        status: failed.httpStatus,
        code: failed.providerErrorCode
      });
    } else if (restingClause(primary) !== '') {
      why = 'The model ' + modelLabel(primary) + ' ' + restingClause(primary) + '.';
    }
    return 'Answered by ' + provider.model + ' from ' + provider.providerId + ', a fallback' +
           (why ? ': ' + why.replace(/^The /, 'the ') : '.');
  };

  // Refusals that arrive as a bare code, as people read them.
  const refusals = Object.freeze({
    workspace_project_manifest_conflict:
        'The project folder already belongs to another Nuvra project or installation (its ' +
        'project.nuvra.json names another project), so nothing was stored. Move that file ' +
        'away, or give this data directory a work folder of its own with NUVRA_WORK_ROOT.',
    workspace_project_manifest_invalid:
        'The project folder holds a project.nuvra.json that Nuvra cannot read, or is not a ' +
        'plain folder, so nothing was stored.',
    workspace_project_duplicate_owners:
        'Two projects claim the same project folder, so nothing was stored.',
  });

  // The plain sentence for an error of a command or of the worker. Nothing JSON-shaped is shown.
  const sentence = (error) => {
    const text = textOf(error).trim();
    if (text === '') return 'Something failed without saying why.';

    if (/could not be loaded\. errorKinds=route_unavailable/.test(text) ||
        text.startsWith('Nuvra Runtime text model requires NUVRA_RUNTIME_TEXT_MODEL_API_KEY') ||
        text === 'Nuvra Runtime text model is not configured') {
      const rest = restingClause(primaryModel());
      if (rest === '') return noProvider;
      const where = 'the model ' + modelLabel(primaryModel());
      // Nothing is sent only when no fallback could take the chat either: each says why.
      const others = restingFallbacks();
      const also = others.length === 0 ? ''
                   : (fallbackModels().length === 1 ? '; its fallback ' : '; its fallbacks: ') +
                         others.join('; ');
      return 'Nothing was sent: ' + where + ' ' + rest + also + '.';
    }
    const timedOut = text.match(/^Nuvra Runtime ACP request timed out after (\d+)ms\.$/);
    if (timedOut) {
      const seconds = Math.round(Number(timedOut[1]) / 1000);
      return seconds >= 120
                 ? 'The answer took longer than ' + Math.round(seconds / 60) +
                       ' minutes and was stopped.'
                 : 'The agent runtime did not answer within ' + seconds + ' seconds.';
    }
    if (text.startsWith('Nuvra Runtime worker is not warm yet')) {
      return 'The agent runtime is still starting; send again in a moment.';
    }
    if (text === 'Nuvra Runtime worker exited before responding.') {
      return 'The agent runtime stopped before it answered; send again.';
    }
    if (text === 'Nuvra Runtime worker was refreshed after provider changes.') {
      return 'The provider settings changed while the answer was running; send again.';
    }
    if (text === 'Nuvra Runtime model request cancelled') return 'The answer was stopped.';
    if (text === 'cloud_model_step_admission_failed') {
      return 'Nuvra stopped before calling the model because the step could not be admitted.';
    }
    if (Object.prototype.hasOwnProperty.call(refusals, text)) return refusals[text];
    // Any other bare code still reads as a sentence that names it.
    if (/^[a-z][a-z0-9]*(?:_[a-z0-9]+)+$/.test(text)) {
      return 'Nuvra refused this: ' + text.replace(/_/g, ' ') + '.';
    }

    // The runtime's summary of every route it tried. Its first words are written for another
    // interface; the attempts say what happened.
    const marker = text.indexOf(' modelFailure=');
    if (marker >= 0 && /errorKinds=/.test(text)) {
      if (text.includes('(credit_settlement_pending)')) {
        return 'The cloud is still settling earlier requests; wait a moment and send again.';
      }
      let failure = null;
      const start = marker + ' modelFailure='.length;
      const end = endOfJson(text, start);
      try {
        failure = JSON.parse(text.slice(start, end < 0 ? undefined : end));
      } catch (_) {
        failure = null;
      }
      const attempts = failure && Array.isArray(failure.attempts) ? failure.attempts : [];
      // Every model that was asked and failed, or passed over while it rests, in the order the
      // turn went to them.
      const told = [];
      for (const a of attempts) {
        if (!a || typeof a.providerId !== 'string' || typeof a.model !== 'string') continue;
        const ref = a.providerId + '/' + a.model;
        if (told.some((t) => t.ref === ref)) continue;
        if (typeof a.errorKind === 'string') {
          told.push({ref, attempt: a});
        } else if (a.admissionReason === 'cooldown_active') {
          const rest = restingClause(ref);
          told.push({ref, rest: rest !== '' ? rest : 'is resting after an error'});
        }
      }
      // A primary resting since before the turn is left out of the routes the turn was given.
      const primary = primaryModel();
      const primaryRest = primary !== '' ? restingClause(primary) : '';
      if (told.length > 0 && !told.some((t) => t.ref === primary) &&
          primaryRest.startsWith('is resting')) {
        told.unshift({ref: primary, rest: primaryRest});
      }
      if (told.length === 1 && told[0].attempt) {
        const a = told[0].attempt;
        return providerSentence({
          kind: a.errorKind,
          providerId: a.providerId,
          model: a.model,
          status: a.httpStatus,
          code: a.providerErrorCode
        });
      }
      if (told.some((t) => t.attempt)) return routeStory(told);
      const blocked = attempts.find((a) => a && a.admissionReason === 'requires_action');
      if (blocked) {
        return 'The model ' + blocked.providerId + '/' + blocked.model +
               ' needs attention (a balance or a new sign-in) and no other model can answer.';
      }
      const kinds = (text.match(/errorKinds=([a-z_,]+)/) || [])[1] || '';
      const requested = failure && failure.requested;
      return providerSentence({
        kind: kinds.split(',')[0],
        providerId: requested && requested.providerId,
        model: requested && requested.model
      });
    }

    // One provider's HTTP failure: its status, and its own message from the body excerpt.
    const http = text.match(/returned HTTP (\d{3}): /);
    if (http) {
      let rest = text.slice(http.index + http[0].length);
      let code = null;
      if (rest.startsWith('providerHttpFailure=')) {
        const start = 'providerHttpFailure='.length;
        const end = endOfJson(rest, start);
        if (end > 0) {
          try {
            code = JSON.parse(rest.slice(start, end)).providerErrorCode || null;
          } catch (_) {
            code = null;
          }
          rest = rest.slice(end);
        }
      }
      const status = Number(http[1]);
      return providerSentence({kind: statusKind(status), status, code,
                               message: providerMessage(rest)});
    }

    // A failure the runtime classified itself: "nuvra_model_failure:<stage>:<kind>|<detail>".
    const structured = text.match(/^nuvra_model_failure:[a-z_]+:([a-z_]+)\|/);
    if (structured) return providerSentence({kind: structured[1]});

    // "<code>: <sentence>" texts: the sentence is for people, the code for programs.
    const coded = text.match(/^[a-z][a-z0-9_]*: (\S[\s\S]*)$/);
    const plain = coded && /^[A-Z]/.test(coded[1]) ? coded[1] : text;
    const cut = plain.split(/ (?:modelFailure|providerHttpFailure)=/)[0].trim();
    return cut.length > 300 ? cut.slice(0, 300) + '…' : cut;
  };

  // The strip between the title and the chat scrolls when the window leaves it less room than it
  // needs. Whatever comes or goes in it (a notice beside the provider section, fallbacks, a rest
  // note, a smaller window), it keeps the provider section's heading, its form with Save and the
  // line under the form in view, the heading of a notice beside them too, scrolling only itself:
  // the title and the chat stay where they are.
  const strip = document.getElementById('top');
  const providerRow = document.getElementById('provider-row');
  const keepProviderInView = () => {
    if (!strip || !providerRow) return;
    const room = strip.getBoundingClientRect();
    const from = providerRow.getBoundingClientRect().top;
    const saved = document.getElementById('provider-status').getBoundingClientRect();
    const form = document.getElementById('provider-form').getBoundingClientRect();
    // The line under the form when it fits too, else the form up to Save.
    const to = saved.bottom - from <= room.height ? saved.bottom : form.bottom;
    if (from < room.top) {
      strip.scrollTop -= room.top - from;
    } else if (to > room.bottom) {
      strip.scrollTop += Math.min(to - room.bottom, from - room.top);
    }
  };
  if (strip && providerRow) {
    const watch = new ResizeObserver(keepProviderInView);
    watch.observe(strip);
    for (const part of strip.children) watch.observe(part);
    for (const part of providerRow.querySelectorAll('section')) watch.observe(part);
  }

  return Object.freeze({
    invoke,
    listen,
    newId,
    setConfig,
    providers,
    primaryModel,
    primaryProvider,
    sentence,
    noProvider,
    setRouteHealth,
    restingClause,
    answeredBy,
    fallbackWhileResting,
    keepProviderInView
  });
})();
