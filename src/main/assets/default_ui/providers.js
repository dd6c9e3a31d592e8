// The provider section: the primary model as the configuration holds it (the key only as
// get_ai_config masks it), and a form that saves an OpenAI-compatible provider with one model
// and makes that model the primary one.
(() => {
  'use strict';
  const {invoke, setConfig, providers, primaryModel, primaryProvider, sentence} = NuvraPage;
  const el = (id) => document.getElementById(id);
  const form = el('provider-form');
  const name = el('provider-name');
  const baseUrl = el('provider-base-url');
  const apiKey = el('provider-api-key');
  const model = el('provider-model');
  const save = el('provider-save');
  const current = el('provider-current');
  const status = el('provider-status');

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

  const render = () => {
    const provider = primaryProvider();
    const primary = primaryModel();
    if (!provider || primary === '') {
      current.dataset.state = 'none';
      current.textContent = 'No model provider is set up yet. Add an OpenAI-compatible one below.';
      apiKey.placeholder = 'API key';
      return;
    }
    const modelId = primary.slice(provider.name.length + 1);
    const key = provider.has_api_key ? 'key ' + (provider.api_key_masked || '****') : 'no key';
    current.dataset.state = 'set';
    current.textContent =
        'Chats use ' + modelId + ' from ' + provider.name + ' at ' + provider.base_url + ' (' + key +
        ').';
    // An empty form starts from what is saved; the key field stays empty and keeps the key.
    if (name.value === '' && baseUrl.value === '' && model.value === '') showInUse();
    // An empty field keeps the saved key.
    apiKey.placeholder = provider.has_api_key
                             ? (provider.api_key_masked || '****') + ' (kept if empty)'
                             : 'API key';
  };

  const refresh = async () => {
    const config = await invoke('get_ai_config', {});
    setConfig(config);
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
    // A model reference is "<provider>/<model>": the name must not hold the separator.
    if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(providerName)) {
      show('error', 'The provider name may hold only letters, digits, ".", "_" and "-".');
      return;
    }
    if (url === '' || modelId === '') {
      show('error', 'Give the provider\'s base URL and the model to use.');
      return;
    }
    save.disabled = true;
    show('saving', 'Saving…');
    try {
      const config = await invoke('get_ai_config', {});
      await invoke('save_provider', {
        providerName, baseUrl: url, apiKey: key === '' ? null : key,
        apiType: 'openai-completions', models: modelsFor(config, providerName, modelId),
        clearApiKey: false, extraConfig: null,
      });
      await invoke('set_primary_model', {modelId: providerName + '/' + modelId});
      // The key is never kept on the page once saved.
      apiKey.value = '';
      await refresh();
      show('done', 'Saved: chats now use ' + modelId + ' from ' + providerName + '.');
    } catch (error) {
      const kept = refusedAddress(error, providerName, url);
      if (kept) showInUse();
      show('error', kept || sentence(error));
    } finally {
      save.disabled = false;
    }
  });

  refresh().catch((error) => {
    current.dataset.state = 'error';
    current.textContent = 'The model configuration could not be read: ' + sentence(error);
  });
})();
