// Opens Debian's Chromium through Playwright with the test extension loaded unpacked, and a tab
// on https://shop.example/ whose page is served here, never from the network. Lines on standard
// output: "ready" once the extension's worker runs and the page shows, "page <text>" for what the
// page logs. Runs until it is terminated, closing the browser with it.
// Arguments: <playwright module dir> <extension dir> <profile dir>.
import { createRequire } from "node:module";

const [modules, extension, profile] = process.argv.slice(2);
const { chromium } = createRequire(`${modules}/`)("playwright");

const args = [
  "--headless=new",
  `--disable-extensions-except=${extension}`,
  `--load-extension=${extension}`,
];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: false,
  handleSIGTERM: false,
  args,
});
process.on("SIGTERM", async () => {
  await context.close();
  process.exit(0);
});
await context.route("https://shop.example/**", (route) =>
  route.fulfill({
    contentType: "text/html",
    body:
      "<html><head><title>Loopback Shop</title></head><body>" +
      "<button id='buy' onclick=\"console.log('buy pressed')\">Buy</button></body></html>",
  }),
);
const page = await context.newPage();
page.on("console", (message) => console.log(`page ${message.text()}`));
await page.goto("https://shop.example/");
if (context.serviceWorkers().length === 0) await context.waitForEvent("serviceworker");
const worker = context.serviceWorkers()[0];
worker.on("console", (message) => console.log(`worker ${message.text()}`));
console.log("ready");
setInterval(() => {}, 1000);
