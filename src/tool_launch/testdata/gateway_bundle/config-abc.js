'use strict';
const JSON5 = JSON;
function applyConfigOverrides(cfg) {
	return cfg;
}
function parseConfigJson5(raw, json5 = JSON5) {
	return json5.parse(raw);
}
function loadConfig(raw, deps) {
	const cfgWithOwnerDisplaySecret = parseConfigJson5(raw);
	{
		{
			return applyConfigOverrides(cfgWithOwnerDisplaySecret);
		}
	}
}
module.exports = { loadConfig };
