'use strict';
function nuvraApplyDefaultModelSidecar(cfg, env = process.env) {
		const marker = "NUVRA_DEFAULT_MODEL_SIDECAR_PATCH_V1";
		void marker;
		if (!cfg || typeof cfg !== "object") return cfg;
		return cfg;
}
module.exports = { nuvraApplyDefaultModelSidecar };
