// The provider section: the primary model as the configuration holds it (the key only as
// get_ai_config masks it) and whether it is resting after an error, the models chats fall back
// to with a way to take each out, and a form that saves an OpenAI-compatible provider with one
// model and makes that model the primary one.
(() => {
  'use strict';
  const {invoke, setConfig, providers, primaryModel, primaryProvider, sentence, setRouteHealth,
         restingClause, fallbackWhileResting} = NuvraPage;
  const el = (id) => document.getElementById(id);
  const form = el('provider-form');
  const name = el('provider-name');
  const baseUrl = el('provider-base-url');
  const apiKey = el('provider-api-key');
  const model = el('provider-model');
  const save = el('provider-save');
  const current = el('provider-current');
  const status = el('provider-status');
  // Making another model the primary one keeps the one before as the first fallback.
  const fallbacks = document.createElement('div');
  fallbacks.id = 'provider-fallbacks';
  current.after(fallbacks);

  const show = (state, text) => {
    status.dataset.state = state;
    status.textContent = text;
  };

  // The form shows the provider and model chats use, the key field empty.
  const showInUse = () => {
    const provider = primaryProvider();
    const primary = provider ? primaryModel() : '';
    name.value = provider ? provider.name : '';
    baseUrl.value = provider ? provider.base_url : '';
    model.value = provider ? primary.slice(provider.name.length + 1) : '';
    apiKey.value = '';
  };

  // The program keeps a saved provider at its address: another address is another provider.
  const addressKept =
      'provider_endpoint_not_supported: Create a separate custom provider for a different endpoint.';
  const refusedAddress = (error, providerName, url) => {
    const saved = providers().find((p) => p.name === providerName);
    if (typeof error !== 'string' || !error.startsWith(addressKept) || !saved) return null;
    return 'The provider ' + providerName + ' stays at ' + saved.base_url +
           ': a saved provider keeps its address. To use ' + url +
           ', enter it with a new provider name and save again.';
  };

  // The configuration as get_ai_config answered it last.
  let config = null;

  // "<provider>/<model>" as the list says it: "<model> from <provider>".
  const refLabel = (ref) => {
    const at = ref.indexOf('/');
    return at < 0 ? ref : ref.slice(at + 1) + ' from ' + ref.slice(0, at);
  };

  const takeOut = async (ref) => {
    const kept = (config && Array.isArray(config.fallback_models) ? config.fallback_models : [])
                     .filter((other) => other !== ref);
    show('saving', 'Taking ' + refLabel(ref) + ' out of the fallbacks…');
    try {
      await invoke('save_model_routing', {primaryModel: primaryModel() || null,
                                          fallbackModels: kept});
      await refresh();
      show('done', 'Chats no longer fall back to ' + refLabel(ref) + '.');
    } catch (error) {
      show('error', sentence(error));
    }
  };

  const renderFallbacks = () => {
    const refs = config && Array.isArray(config.fallback_models) ? config.fallback_models : [];
    fallbacks.replaceChildren();
    if (refs.length === 0) return;
    const line = document.createElement('p');
    line.textContent = 'When it fails, chats fall back to, in this order:';
    const list = document.createElement('ul');
    for (const ref of refs) {
      const at = ref.indexOf('/');
      const provider = providers().find((p) => p.name === ref.slice(0, at));
      const label = document.createElement('span');
      label.textContent =
          refLabel(ref) + (provider && provider.base_url ? ' at ' + provider.base_url : '');
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Take out';
      button.dataset.model = ref;
      button.addEventListener('click', () => takeOut(ref));
      const item = document.createElement('li');
      item.append(label, ' ', button);
      list.append(item);
    }
    fallbacks.append(line, list);
  };

  // While the primary model rests, its line is read again each second until the rest is over.
  let restTimer = null;
  const renderLater = () => {
    if (restTimer !== null) clearTimeout(restTimer);
    restTimer = setTimeout(() => {
      restTimer = null;
      renderCurrent();
    }, 1000);
  };

  const renderCurrent = () => {
    const provider = primaryProvider();
    const primary = primaryModel();
    if (!provider || primary === '') {
      current.dataset.state = 'none';
      current.textContent =
          'No model provider is set up yet. Add an OpenAI-compatible one with the form above.';
      renderKeyField();
      return;
    }
    const modelId = primary.slice(provider.name.length + 1);
    const key = provider.has_api_key ? 'key ' + (provider.api_key_masked || '****') : 'no key';
    const rest = restingClause(primary);
    const restingNow = rest.startsWith('is resting');
    current.dataset.state = restingNow ? 'resting' : 'set';
    current.textContent =
        'Chats use ' + modelId + ' from ' + provider.name + ' at ' + provider.base_url + ' (' + key +
        ').' + (restingNow ? ' It ' + rest + fallbackWhileResting() + '.' : '');
    if (restingNow) renderLater();
    // An empty form starts from what is saved; the key field stays empty and keeps the key.
    if (name.value === '' && baseUrl.value === '' && model.value === '') showInUse();
    renderKeyField();
  };

  // Where the program lets a provider go without a key: its own machine, or Ollama.
  const keyless = (providerName, url) => {
    const address = url.trim().toLowerCase();
    return providerName.trim().toLowerCase() === 'ollama' || [
      'http://127.0.0.1', 'http://localhost', 'https://127.0.0.1', 'https://localhost'
    ].some((local) => address.startsWith(local));
  };

  // An empty field keeps the key saved under the name in the form; a new name has none to keep,
  // and needs one unless its address is one a provider may answer without a key.
  const renderKeyField = () => {
    const saved = providers().find((p) => p.name === name.value.trim());
    const masked = saved && saved.has_api_key ? saved.api_key_masked || '****' : '';
    // Short enough for the field beside a notice; the whole sentence is its tooltip.
    if (masked) {
      apiKey.placeholder = masked + ' (kept)';
      apiKey.title = 'Left empty, the saved key ' + masked + ' is kept.';
    } else if (saved) {
      apiKey.placeholder = 'API key';
      apiKey.title = 'The provider ' + saved.name + ' has no saved key.';
    } else if (keyless(name.value, baseUrl.value)) {
      apiKey.placeholder = 'API key (optional)';
      apiKey.title = 'A provider on this computer, or Ollama, may be saved without a key.';
    } else {
      apiKey.placeholder = 'API key (required)';
      apiKey.title = 'A new provider at this address needs its API key.';
    }
  };
  name.addEventListener('input', renderKeyField);
  baseUrl.addEventListener('input', renderKeyField);
  // What a save or a take-out said is about that one: once the fields change it goes, so it is
  // never read as the answer to the next save.
  for (const field of [name, baseUrl, apiKey, model]) {
    field.addEventListener('input', () => {
      if (status.dataset.state === 'done') show('idle', '');
    });
  }

  const webAddress = (text) => {
    try {
      const parsed = new URL(text);
      return (parsed.protocol === 'http:' || parsed.protocol === 'https:') && parsed.host !== '';
    } catch (_) {
      return false;
    }
  };

  const render = () => {
    renderFallbacks();
    renderCurrent();
  };

  const refresh = async () => {
    config = await invoke('get_ai_config', {});
    setConfig(config);
    // The agent runtime plans its routes when it starts and after changes such as this one.
    try {
      setRouteHealth(await invoke('connection_list_route_health', {}));
    } catch (_) {
      setRouteHealth([]);
    }
    render();
    return config;
  };

  // The provider's other models stay as they are; the form's model is added or kept.
  const modelsFor = (config, providerName, modelId) => {
    const existing = (config && Array.isArray(config.configured_providers)
                          ? config.configured_providers : [])
                         .find((p) => p.name === providerName);
    const models = [];
    for (const m of existing && Array.isArray(existing.models) ? existing.models : []) {
      if (!m || typeof m.id !== 'string' || m.id === modelId) continue;
      const kept = {id: m.id, name: typeof m.name === 'string' && m.name !== '' ? m.name : m.id};
      if (typeof m.api_type === 'string') kept.api = m.api_type;
      if (typeof m.context_window === 'number') kept.contextWindow = m.context_window;
      if (typeof m.max_tokens === 'number') kept.maxTokens = m.max_tokens;
      if (typeof m.reasoning === 'boolean') kept.reasoning = m.reasoning;
      models.push(kept);
    }
    models.push({id: modelId, name: modelId});
    return models;
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const providerName = name.value.trim();
    const url = baseUrl.value.trim();
    const key = apiKey.value.trim();
    const modelId = model.value.trim();
    renderKeyField();
    // A model reference is "<provider>/<model>": the name must not hold the separator.
    if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(providerName)) {
      show('error', 'The provider name may hold only letters, digits, ".", "_" and "-".');
      return;
    }
    if (url === '' || modelId === '') {
      show('error', 'Give the provider\'s base URL and the model to use.');
      return;
    }
    // An address that is no URL at all is said as such, before the program weighs which
    // services it may reach.
    if (!webAddress(url)) {
      show('error', 'The base URL ' + url + ' is not a URL: give the provider\'s whole address, ' +
                    'starting with http:// or https:// (for example https://api.openai.com/v1).');
      baseUrl.focus();
      return;
    }
    // "Kept if empty" keeps a saved key; under a new name there is none, and the save would
    // leave a provider that cannot answer.
    if (key === '' && !providers().some((p) => p.name === providerName) &&
        !keyless(providerName, url)) {
      show('error', 'Give the API key of ' + providerName + ': it is a new provider, so there ' +
                    'is no saved key to keep.');
      apiKey.focus();
      return;
    }
    save.disabled = true;
    show('saving', 'Saving…');
    try {
      const latest = await invoke('get_ai_config', {});
      await invoke('save_provider', {
        providerName, baseUrl: url, apiKey: key === '' ? null : key,
        apiType: 'openai-completions', models: modelsFor(latest, providerName, modelId),
        clearApiKey: false, extraConfig: null,
      });
      await invoke('set_primary_model', {modelId: providerName + '/' + modelId});
      // The key is never kept on the page once saved.
      apiKey.value = '';
      await refresh();
      show('done', 'Saved: chats now use ' + modelId + ' from ' + providerName + '.');
    } catch (error) {
      // The form keeps what was typed, the key too: a new name is all the advice asks for.
      show('error', refusedAddress(error, providerName, url) || sentence(error));
    } finally {
      save.disabled = false;
    }
  });

  document.addEventListener('nuvra-turn-ended', () => refresh().catch(() => {}));

  refresh().catch((error) => {
    current.dataset.state = 'error';
    current.textContent = 'The model configuration could not be read: ' + sentence(error);
  });
})();
