// What a user feels: headless Chromium on the client page, through a relay,
// to a TigerVNC server. The page moves the pointer every --interval-ms for
// --seconds; the X server stamps each motion event it receives with its own
// clock (xev on the root window), and the gaps between those stamps are how
// smoothly the pointer moves on the remote desktop. Each relay in --lanes is
// measured in turn with the same Xvnc and the same browser:
//   pelmora     the built executable, serving its compiled-in client;
//   websockify  Debian's websockify --web serving the same client tree.
//
// Prints one line per lane for pelmora_bench:
//   RESULT lane=NAME dispatched=N sent=N arrived=N gap_p50=MS gap_p99=MS gap_max=MS dispatch_gap_p99=MS
// or RESULT lane=NAME problem=TEXT. Progress goes to standard error.
//
// Run by pelmora_bench (scripts/bench); uses the services of tests/e2e and
// the playwright-core installed there by scripts/install-e2e-deps.

import { createRequire } from 'node:module';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.resolve(here, '..', '..', 'tests', 'e2e');
const { values: options } = parseArgs({
  options: {
    pelmora: { type: 'string' },
    websockify: { type: 'string', default: 'websockify' },
    docroot: { type: 'string' },
    lanes: { type: 'string', default: 'pelmora,websockify' },
    seconds: { type: 'string', default: '10' },
    'interval-ms': { type: 'string', default: '16' },
  },
});
// The services module finds pelmora through this, and checks it is there.
if (options.pelmora) process.env.PELMORA_BIN = path.resolve(options.pelmora);
const { Harness, canConnect, freePort, waitFor } = await import(path.join(e2e, 'lib', 'services.js'));
const { SCREEN } = await import(path.join(e2e, 'lib', 'screen.js'));
const { chromium: CHROMIUM_ENGINE } = await import(path.join(e2e, 'lib', 'chromium.js'));
const CHROMIUM = CHROMIUM_ENGINE.executable;
const { screenPoint, waitConnected } = await import(path.join(e2e, 'lib', 'novnc.js'));
const { chromium } = createRequire(path.join(e2e, 'package.json'))('playwright-core');

const PASSWORD = 'bench-pw';
const seconds = Number(options.seconds);
const intervalMs = Number(options['interval-ms']);

function say(line) { process.stderr.write(`${line}\n`); }

function quantile(values, q) {
  if (values.length === 0) return NaN;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length, Math.max(1, Math.ceil(q * v.length))) - 1];
}

function gaps(times) {
  const g = [];
  for (let i = 1; i < times.length; i++) g.push(times[i] - times[i - 1]);
  return g;
}

// The X server's time stamps (milliseconds) of the pointer motion xev saw,
// complete events only.
function motionTimes(xevText) {
  const times = [];
  for (const block of xevText.split(/\n\s*\n/)) {
    if (!/^\s*MotionNotify event/.test(block) || !/same_screen \w+/.test(block)) continue;
    const t = block.match(/time (\d+)/);
    if (t) times.push(Number(t[1]));
  }
  return times;
}

// Counts the RFB PointerEvent messages (type 5, six bytes) the page writes to
// its WebSocket, so that moves the client itself merged are told apart from
// moves lost on the way.
function countPointerSends() {
  window.__pointerSends = 0;
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    let bytes = null;
    if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
    else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (bytes) for (let i = 0; i + 6 <= bytes.length && bytes[i] === 5; i += 6) window.__pointerSends += 1;
    return send.call(this, data);
  };
}

async function startRelay(h, lane, vnc) {
  if (lane === 'pelmora') {
    const p = await h.startPelmora({ vncServerAddr: `127.0.0.1:${vnc.port}`, password: '', autoOpenBrowser: false });
    return { url: `${p.origin}/index.html`, stop: () => p.proc.stop() };
  }
  if (lane === 'websockify') {
    if (!options.docroot) throw new Error('websockify needs --docroot, the client tree to serve');
    const port = await freePort();
    const ws = h.spawn('websockify', options.websockify,
      ['--web', options.docroot, `127.0.0.1:${port}`, `127.0.0.1:${vnc.port}`]);
    await waitFor(`websockify on port ${port}`, async () => {
      if (!ws.alive) throw new Error(`websockify ended: ${ws.stderr}`);
      return canConnect(port);
    }, { timeout: 10000 });
    // noVNC's page connects to the path "websockify"; websockify relays any path.
    return { url: `http://127.0.0.1:${port}/vnc.html`, stop: () => ws.stop() };
  }
  throw new Error(`unknown lane ${lane}`);
}

async function measure(h, browser, vnc, xev, lane) {
  const relay = await startRelay(h, lane, vnc);
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  try {
    await context.addInitScript(countPointerSends);
    const page = await context.newPage();
    await page.goto(`${relay.url}?autoconnect=true&password=${encodeURIComponent(PASSWORD)}`);
    // The e2e helpers take the engine adapters' page surface; these two
    // calls are all they need of it here.
    const surface = { evaluate: (fn, arg) => page.evaluate(fn, arg), boundingBox: (s) => page.locator(s).boundingBox() };
    await waitConnected(surface, vnc.desktop);
    const origin = await screenPoint(surface, 0, 0);
    const at = (i) => ({
      x: origin.px + 20 + ((i * 7) % (SCREEN.width - 40)),
      y: origin.py + 20 + ((i * 3) % (SCREEN.height - 40)),
    });
    // Straight through the DevTools protocol: one message per move, without
    // playwright's own bookkeeping between the schedule and the browser.
    const cdp = await context.newCDPSession(page);
    const move = ({ x, y }) => cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    // A short warm-up, then the counts start from what has settled.
    for (let i = 0; i < 10; i++) { await move(at(1000 + i)); await sleep(intervalMs); }
    await sleep(500);
    const xevBefore = xev.stdout.length;
    await page.evaluate(() => { window.__pointerSends = 0; });

    const count = Math.round((seconds * 1000) / intervalMs);
    const dispatchedAt = [];
    const start = performance.now() + 50;
    for (let i = 0; i < count; i++) {
      const wait = start + i * intervalMs - performance.now();
      if (wait > 0) await sleep(wait);
      dispatchedAt.push(performance.now());
      await move(at(i));
    }
    // The last move leaves noVNC at most one throttle interval later.
    await sleep(1000);
    const sent = await page.evaluate(() => window.__pointerSends);
    const times = motionTimes(xev.stdout.slice(xevBefore));
    const g = gaps(times);
    return {
      dispatched: count, sent, arrived: times.length,
      gap_p50: quantile(g, 0.5), gap_p99: quantile(g, 0.99), gap_max: quantile(g, 1),
      dispatch_gap_p99: quantile(gaps(dispatchedAt), 0.99),
    };
  } finally {
    await context.close().catch(() => {});
    await relay.stop();
  }
}

const h = await Harness.create('bench-pointer');
let status = 0;
try {
  const vnc = await h.startVncServer({ password: PASSWORD, colour: '#204060', desktop: 'pelmora-bench-pointer' });
  // Only one client may take the root window's button events, which "mouse"
  // includes: the key and button watcher of the e2e services makes way.
  await vnc.xev.stop();
  const xev = h.spawn('xev-motion', 'xev', ['-display', `:${vnc.display}`, '-root', '-event', 'mouse']);
  await sleep(200);
  if (!xev.alive) throw new Error(`xev ended: ${xev.stderr}`);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', '--password-store=basic'],
    env: h.env(),
  });
  try {
    for (const lane of options.lanes.split(',').filter(Boolean)) {
      try {
        say(`browser ${lane}: moving the pointer every ${intervalMs} ms for ${seconds} s`);
        const r = await measure(h, browser, vnc, xev, lane);
        const line = Object.entries(r).map(([k, v]) => `${k}=${Number.isInteger(v) ? v : v.toFixed(2)}`).join(' ');
        say(`browser ${lane}: ${line}`);
        console.log(`RESULT lane=${lane} ${line}`);
      } catch (err) {
        say(`browser ${lane}: ${err.stack}`);
        console.log(`RESULT lane=${lane} problem=${String(err.message).split('\n')[0].replace(/\s+/g, '_')}`);
        status = 1;
      }
    }
  } finally {
    await browser.close().catch(() => {});
  }
} catch (err) {
  say(`browser: ${err.stack}`);
  status = 1;
} finally {
  await h.close();
}
process.exit(status);
