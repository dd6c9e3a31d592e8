'use strict';
function createAgentEventHandler({ broadcast, broadcastToConnIds, nodeSendToSession, agentRunSeq, chatRunState, resolveSessionKeyForRun, clearAgentRunContext, toolEventRecipients }) {
	return (evt) => {
		const sessionKey = resolveSessionKeyForRun(evt.runId);
		const clientRunId = evt.runId;
		agentRunSeq.set(evt.runId, evt.seq);
	};
}
module.exports = { createAgentEventHandler };
