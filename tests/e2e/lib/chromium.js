// Debian's Chromium, driven by playwright-core over the Chrome DevTools
// Protocol. One of the two engine adapters (the other is ./firefox.js): each
// gives the scenarios the same small surface, so a scenario is written once.
//
// A session: pages(), newPage(), close(). A page: url(), evaluate(fn, arg),
// mouse.move(x, y, {steps}), mouse.click(x, y, {button}), keyboard.type(text),
// keyboard.press(key), goto(url, {timeout}) (resolves on the load event),
// click(selector, {timeout}), boundingBox(selector), screenshot(file), close(),
// authenticate({username, password}), which answers the HTTP logins the page
// is asked for from then on, and watch(), which resolves once it records what
// goes wrong while the page loads and runs (call it before goto); its report()
// resolves to { problems, responses, sockets }: a response { url, status } for
// each HTTP request the page made (WebSocket handshakes are in sockets), a
// socket { url, received, sent, last, closed, errors } (counts of messages,
// and the time of the last one, in ms since the epoch).

export const chromium = {
  name: 'chromium',
  executable: '/usr/bin/chromium',
  debianPackage: 'chromium',
  driver: 'playwright-core',
  // Written by the xdg-open stand-in next to the profile.
  log: 'chromium.log',
  // What the stand-in takes a certificate to trust with.
  trustTool: ['openssl', 'openssl'],

  // Whether the browser at `port` takes a debugging connection yet.
  async ready(port) {
    return (await fetch(`http://127.0.0.1:${port}/json/version`)).ok;
  },

  async connect(port) {
    const { chromium: driver } = await import('playwright-core');
    const browser = await driver.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 20000 });
    const context = browser.contexts()[0];
    return {
      pages: async () => context.pages().map(wrapPage),
      newPage: async () => wrapPage(await context.newPage()),
      close: () => browser.close(),
    };
  },
};

function wrapPage(page) {
  return {
    url: () => page.url(),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    mouse: {
      move: (x, y, options) => page.mouse.move(x, y, options),
      click: (x, y, options) => page.mouse.click(x, y, options),
    },
    keyboard: {
      type: (text) => page.keyboard.type(text),
      press: (key) => page.keyboard.press(key),
    },
    goto: (url, { timeout = 20000 } = {}) => page.goto(url, { waitUntil: 'load', timeout }),
    click: (selector, { timeout = 10000 } = {}) => page.locator(selector).click({ timeout }),
    boundingBox: (selector) => page.locator(selector).boundingBox(),
    screenshot: (file) => page.screenshot({ path: file, timeout: 5000 }),
    close: () => page.close(),
    // Playwright keeps logins per context, and a session has the one.
    authenticate: (credentials) => page.context().setHTTPCredentials(credentials),
    watch: () => watch(page),
  };
}

// What the browser itself reports: failed requests, HTTP errors, uncaught
// exceptions, console errors, and each WebSocket's frames as they cross the
// network.
async function watch(page) {
  const seen = { problems: [], responses: [], sockets: [] };
  page.on('requestfailed', (req) => seen.problems.push(`request failed: ${req.url()} (${req.failure()?.errorText})`));
  page.on('response', (res) => {
    seen.responses.push({ url: res.url(), status: res.status() });
    if (res.status() >= 400) seen.problems.push(`HTTP ${res.status()} for ${res.url()}`);
  });
  page.on('pageerror', (err) => seen.problems.push(`uncaught: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') seen.problems.push(`console error: ${msg.text()}`);
  });
  page.on('websocket', (ws) => {
    const s = { url: ws.url(), received: 0, sent: 0, last: undefined, closed: false, errors: [] };
    seen.sockets.push(s);
    ws.on('framereceived', () => { s.received += 1; s.last = Date.now(); });
    ws.on('framesent', () => { s.sent += 1; s.last = Date.now(); });
    ws.on('socketerror', (e) => { s.errors.push(String(e)); seen.problems.push(`websocket error: ${e}`); });
    ws.on('close', () => { s.closed = true; });
  });
  return { report: async () => seen };
}
