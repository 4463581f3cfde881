// Debian's firefox-esr, driven by puppeteer-core over WebDriver BiDi. The same
// surface as ./chromium.js (described there); where the two engines' drivers
// differ, the difference is kept here.

import { readFile } from 'node:fs/promises';
import * as path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const firefox = {
  name: 'firefox',
  executable: '/usr/bin/firefox-esr',
  debianPackage: 'firefox-esr',
  driver: 'puppeteer-core',
  log: 'firefox.log',
  trustTool: ['certutil', 'libnss3-tools'],

  // Firefox's remote agent has no HTTP endpoint to poll: it says on stderr
  // when it listens, and the stand-in sends stderr to the log.
  async ready(port, browserDir) {
    const log = await readFile(path.join(browserDir, this.log), 'utf8');
    return log.includes(`WebDriver BiDi listening on ws://127.0.0.1:${port}`);
  },

  async connect(port) {
    const { default: puppeteer } = await import('puppeteer-core');
    const browser = await puppeteer.connect({
      browserWSEndpoint: `ws://127.0.0.1:${port}/session`,
      protocol: 'webDriverBiDi',
      // Keep the window's own size, as in Chromium, rather than puppeteer's
      // 800x600 viewport.
      defaultViewport: null,
      protocolTimeout: 30000,
    });
    // Not browserContexts()[0]: Firefox's container tabs show up as contexts too.
    const context = browser.defaultBrowserContext();
    return {
      pages: async () => (await context.pages()).map(wrapPage),
      newPage: async () => wrapPage(await context.newPage()),
      // Leaves the browser running; the harness ends it with its process.
      close: () => browser.disconnect(),
    };
  },
};

// BiDi moves the pointer in whole CSS pixels only (puppeteer rounds what it is
// given), so a point given as a pixel's centre would land on the next pixel
// over: use the whole point inside that pixel.
const wholePoint = (c) => Math.ceil(c - 0.5);

function wrapPage(page) {
  return {
    url: () => page.url(),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    mouse: {
      move: (x, y, options) => page.mouse.move(wholePoint(x), wholePoint(y), options),
      click: (x, y, { button = 'left' } = {}) => page.mouse.click(wholePoint(x), wholePoint(y), { button }),
    },
    keyboard: {
      type: (text) => page.keyboard.type(text),
      press: (key) => page.keyboard.press(key),
    },
    goto: (url, { timeout = 20000 } = {}) => page.goto(url, { waitUntil: 'load', timeout }),
    click: (selector, { timeout = 10000 } = {}) => page.locator(selector).setTimeout(timeout).click(),
    boundingBox: async (selector) => {
      const element = await page.$(selector);
      if (!element) return null;
      try { return await element.boundingBox(); } finally { await element.dispose(); }
    },
    // puppeteer has no timeout of its own for a screenshot.
    screenshot: (file) => Promise.race([
      page.screenshot({ path: file }),
      sleep(5000, undefined, { ref: false }).then(() => { throw new Error('screenshot timed out'); }),
    ]),
    close: () => page.close(),
    authenticate: (credentials) => page.authenticate(credentials),
    watch: () => watch(page),
  };
}

// Runs in the page before its own scripts: records every WebSocket the page
// opens, with the messages it receives and sends and how it ends.
function recordSockets() {
  const sockets = [];
  Object.defineProperty(globalThis, '__pelmoraSockets', { value: sockets });
  const Native = globalThis.WebSocket;
  const send = Native.prototype.send;
  const records = new WeakMap();
  Native.prototype.send = function (data) {
    const s = records.get(this);
    if (s) { s.sent += 1; s.last = Date.now(); }
    return send.call(this, data);
  };
  globalThis.WebSocket = new Proxy(Native, {
    construct(target, args, newTarget) {
      const ws = Reflect.construct(target, args, newTarget);
      const s = { url: ws.url, received: 0, sent: 0, last: undefined, closed: false, errors: [] };
      records.set(ws, s);
      sockets.push(s);
      ws.addEventListener('message', () => { s.received += 1; s.last = Date.now(); });
      ws.addEventListener('error', () => { s.errors.push('error event'); });
      ws.addEventListener('close', (e) => { s.closed = true; s.closeCode = e.code; });
      return ws;
    },
  });
}

// What BiDi reports (failed requests, HTTP errors, uncaught exceptions,
// console errors), and the page's WebSockets as the page sees them: BiDi has
// no WebSocket events (its network module covers the handshake's HTTP
// request at most), so frames on the wire cannot be counted as in Chromium.
async function watch(page) {
  const seen = { problems: [], responses: [] };
  await page.evaluateOnNewDocument(recordSockets);
  page.on('requestfailed', (req) => seen.problems.push(`request failed: ${req.url()} (${req.failure()?.errorText})`));
  page.on('response', (res) => {
    // BiDi also reports what Chromium's driver leaves out, as no request to a
    // server or as no HTTP response of the page's own: data: URLs, and the
    // WebSocket handshakes that `sockets` covers.
    if (res.url().startsWith('data:') || res.status() === 101) return;
    seen.responses.push({ url: res.url(), status: res.status() });
    if (res.status() >= 400) seen.problems.push(`HTTP ${res.status()} for ${res.url()}`);
  });
  page.on('pageerror', (err) => seen.problems.push(`uncaught: ${err?.message ?? err}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') seen.problems.push(`console error: ${msg.text()}`);
  });
  return {
    report: async () => {
      const sockets = await page.evaluate(() => globalThis.__pelmoraSockets ?? null);
      if (sockets === null) return { ...seen, problems: [...seen.problems, 'the WebSocket recorder did not run'], sockets: [] };
      const problems = [...seen.problems];
      for (const s of sockets) for (const e of s.errors) problems.push(`websocket error: ${s.url} (${e})`);
      return { ...seen, problems, sockets };
    },
  };
}
