// Pairs with tavrel, heartbeats with the shop tab, long-polls invocations and answers them:
// "browser.click" clicks the selector in the tab and reports it; "browser.type" is acknowledged
// and left open, so the desktop's time-out sweep or the end of its run has to close it. tavrel's
// port and pairing token come from config.json, written beside this file by the test.
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
let base = null;
let token = null;
let session = null;
// This worker's run: leases taken while it polls are bound to it.
const epoch = crypto.randomUUID();

async function request(method, path, body, headers = {}) {
  const all = { ...headers };
  if (session) all.authorization = `Bearer ${session}`;
  if (body !== undefined) all["content-type"] = "application/json";
  const answer = await fetch(base + path, {
    method,
    headers: all,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return answer.json();
}

async function shopTab() {
  const tabs = await chrome.tabs.query({ url: "https://shop.example/*" });
  return tabs[0];
}

async function answer(invocation) {
  const id = invocation.invocationId;
  await request("POST", `/extension/invocations/${id}/ack`, {});
  if (invocation.capabilityId !== "browser.click") return;
  const tab = await shopTab();
  const selector = invocation.requestJson.input.selector;
  const [ran] = await chrome.scripting.executeScript({
    target: { tabId: tab.id },
    func: (wanted) => {
      const element = document.querySelector(wanted);
      if (!element) return false;
      element.click();
      return true;
    },
    args: [selector],
  });
  await request("POST", `/extension/invocations/${id}/result`, {
    clicked: ran.result,
    selector,
    tabId: tab.id,
    url: tab.url,
  });
}

async function run() {
  const config = await (await fetch(chrome.runtime.getURL("config.json"))).json();
  base = `http://127.0.0.1:${config.port}`;
  token = config.pairingToken;
  const answered = new Set();
  for (;;) {
    try {
      if (!session) {
        const paired = await request("POST", "/extension/pair", {
          pairingToken: token,
          extensionVersion: "0.1.0",
          browserFamily: "chromium",
          extensionId: chrome.runtime.id,
        });
        session = paired.sessionId || null;
        if (!session) throw new Error(`pairing refused: ${JSON.stringify(paired)}`);
      }
      const tab = await shopTab();
      await request("POST", "/extension/heartbeat", {
        browserFamily: "chromium",
        currentTab: tab ? { tabId: tab.id, url: tab.url, title: tab.title } : undefined,
      });
      const polled = await request("GET", "/extension/invocations/poll", undefined, {
        "x-nuvra-poll-wait-ms": "1000",
        "x-nuvra-worker-epoch": epoch,
        "x-nuvra-poll-exclude-ids": JSON.stringify([...answered].slice(-100)),
      });
      // A call keeps the worker alive between polls.
      await chrome.storage.local.set({ lastPoll: Date.now() });
      if (polled.invocation) {
        answered.add(polled.invocation.invocationId);
        await answer(polled.invocation);
      }
    } catch (error) {
      console.log(`bridge loop: ${error}`);
      await sleep(200);
    }
  }
}

run();
