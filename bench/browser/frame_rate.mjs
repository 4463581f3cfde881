// The browser's frame rate: noVNC (vnc_lite.html) in headless Chromium,
// through a relay, fed by a VNC server of this script's own that answers
// each FramebufferUpdateRequest with a Raw update of one kind:
//   full   the whole 1920x1080 screen, 8.3 MB
//   half   the top half, 4.1 MB
//   small  480x270 at the corner, 518 KB
//   64     64x64 at the corner, 16 KB
//   tiles  the whole screen as 510 rectangles of at most 64x64
// noVNC asks for the next update only once it has drawn the last, so the
// incremental requests per second are the frames per second a user sees.
//
// Chromium is started here with a DevTools port; playwright-core connects
// only to load the page and, at the end, to check the picture pixel by pixel:
// a page with a driver attached reports every WebSocket message to it, and
// that alone costs most of the frame rate. Lanes:
//   pelmora         the built executable, without relay_chunk_size
//   pelmora-65536   the same with relay_chunk_size = 65536
//   websockify      Debian's websockify --web serving the same client tree
// Every lane has a page of its own, open all the time; only the measured
// lane's server answers, the others' pages wait for their next update.
// Rounds are interleaved (each round: every kind, every lane); the figures
// are medians over the rounds. A direct TCP client of the same server shows
// it is not the bottleneck.
//
// Prints a Markdown table to standard output, then a summary of each pelmora
// lane over websockify; progress to standard error.
// Run by scripts/bench --only browser-fps; uses the services of tests/e2e and
// the playwright-core installed there by scripts/install-e2e-deps.

import { spawn as spawnChild } from 'node:child_process';
import { createRequire } from 'node:module';
import * as fs from 'node:fs';
import * as net from 'node:net';
import * as os from 'node:os';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.resolve(here, '..', '..', 'tests', 'e2e');
const { values: options } = parseArgs({
  options: {
    pelmora: { type: 'string' },
    websockify: { type: 'string', default: '/usr/bin/websockify' },
    docroot: { type: 'string' },
    lanes: { type: 'string', default: 'pelmora,pelmora-65536,websockify' },
    kinds: { type: 'string', default: 'full,half,tiles,small,64' },
    seconds: { type: 'string', default: '4' },
    rounds: { type: 'string', default: '3' },
  },
});
// A misspelt kind would be drawn as tiles, and a misspelt lane started as websockify.
const KINDS = ['full', 'half', 'tiles', 'small', '64'];
for (const kind of options.kinds.split(',').filter(Boolean)) {
  if (!KINDS.includes(kind)) { process.stderr.write(`frame rate: unknown kind ${kind} (--kinds ${KINDS.join(',')})\n`); process.exit(2); }
}
for (const name of options.lanes.split(',').filter(Boolean)) {
  if (!/^(pelmora(-\d+)?|websockify)$/.test(name)) {
    process.stderr.write(`frame rate: unknown lane ${name} (--lanes pelmora,pelmora-CHUNK,websockify)\n`);
    process.exit(2);
  }
}
if (options.pelmora) process.env.PELMORA_BIN = path.resolve(options.pelmora);
const { Harness, canConnect, freePort, waitFor } = await import(path.join(e2e, 'lib', 'services.js'));
const { chromium: CHROMIUM_ENGINE } = await import(path.join(e2e, 'lib', 'chromium.js'));
const { chromium } = createRequire(path.join(e2e, 'package.json'))('playwright-core');

const W = 1920, H = 1080;
const seconds = Number(options.seconds);
const rounds = Number(options.rounds);
const TICK = 100; // clock ticks per second of /proc/PID/stat on Linux

function say(line) { process.stderr.write(`${line}\n`); }
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s.length ? s[(s.length - 1) >> 1] : NaN; };

// The rectangles of each kind.
function rectangles(kind) {
  if (kind === 'full') return [[0, 0, W, H]];
  if (kind === 'half') return [[0, 0, W, H / 2]];
  if (kind === 'small') return [[0, 0, 480, 270]];
  if (kind === '64') return [[0, 0, 64, 64]];
  const r = [];
  for (let y = 0; y < H; y += 64) for (let x = 0; x < W; x += 64) r.push([x, y, 64, Math.min(64, H - y)]);
  return r;
}

// One FramebufferUpdate, every pixel `rgb`, in the pixel format the client set.
function update(kind, rgb, format) {
  const rects = rectangles(kind);
  let size = 4;
  for (const [, , w, h] of rects) size += 12 + w * h * 4;
  const b = Buffer.alloc(size);
  b.writeUInt8(0, 0); b.writeUInt16BE(rects.length, 2);
  const pixel = ((rgb[0] << format.red) | (rgb[1] << format.green) | (rgb[2] << format.blue)) >>> 0;
  const p = Buffer.alloc(4);
  if (format.bigEndian) p.writeUInt32BE(pixel); else p.writeUInt32LE(pixel);
  let at = 4;
  for (const [x, y, w, h] of rects) {
    b.writeUInt16BE(x, at); b.writeUInt16BE(y, at + 2); b.writeUInt16BE(w, at + 4); b.writeUInt16BE(h, at + 6);
    b.writeInt32BE(0, at + 8);
    at += 12;
    b.fill(p, at, at + w * h * 4);
    at += w * h * 4;
  }
  return b;
}

// A VNC server (RFB 3.8, no authentication, 32-bit true colour) that answers
// every FramebufferUpdateRequest while `answering`, with `kind` updates in
// two alternating colours, and counts the incremental requests.
function vncServer() {
  const s = { answering: false, kind: 'full', requests: 0, colour: null, last: null, cache: new Map(), pending: null };
  s.send = (socket, format, rgb) => {
    const key = `${s.kind}/${rgb}`;
    if (!s.cache.has(key)) s.cache.set(key, update(s.kind, rgb, format));
    s.last = { kind: s.kind, rgb };
    socket.write(s.cache.get(key));
  };
  s.server = net.createServer((socket) => {
    socket.setNoDelay(true);
    let stage = 'version', buffered = Buffer.alloc(0), frame = 0;
    let format = { red: 0, green: 8, blue: 16, bigEndian: false };
    const answer = () => {
      if (s.colour) { s.send(socket, format, s.colour); s.colour = null; return; }
      frame += 1;
      s.send(socket, format, frame % 2 ? [200, 40, 10] : [10, 40, 200]);
    };
    s.wake = () => { if (s.pending) { const p = s.pending; s.pending = null; p(); } };
    socket.write('RFB 003.008\n');
    socket.on('data', (data) => {
      buffered = Buffer.concat([buffered, data]);
      for (;;) {
        if (stage === 'version') {
          if (buffered.length < 12) return;
          buffered = buffered.subarray(12); stage = 'security'; socket.write(Buffer.from([1, 1]));
        } else if (stage === 'security') {
          if (buffered.length < 1) return;
          buffered = buffered.subarray(1); stage = 'init'; socket.write(Buffer.from([0, 0, 0, 0]));
        } else if (stage === 'init') {
          if (buffered.length < 1) return;
          buffered = buffered.subarray(1); stage = 'normal';
          const name = Buffer.from('frame-rate');
          const init = Buffer.alloc(24 + name.length);
          init.writeUInt16BE(W, 0); init.writeUInt16BE(H, 2);
          Buffer.from([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0]).copy(init, 4);
          init.writeUInt32BE(name.length, 20); name.copy(init, 24);
          socket.write(init);
          format = { red: 16, green: 8, blue: 0, bigEndian: false };
        } else {
          if (buffered.length < 1) return;
          const type = buffered[0];
          const need = type === 0 ? 20 : type === 2 ? (buffered.length >= 4 ? 4 + 4 * buffered.readUInt16BE(2) : Infinity)
            : type === 3 ? 10 : type === 4 ? 8 : type === 5 ? 6
            : type === 6 ? (buffered.length >= 8 ? 8 + buffered.readUInt32BE(4) : Infinity) : 1;
          if (buffered.length < need) return;
          const m = buffered.subarray(0, need);
          buffered = buffered.subarray(need);
          if (type === 0) format = { red: m[14], green: m[15], blue: m[16], bigEndian: m[6] !== 0 };
          if (type === 3) {
            if (m[1]) s.requests += 1;
            if (s.answering) answer(); else s.pending = answer;
          }
        }
      }
    });
    socket.on('error', () => {});
  });
  return s;
}

async function listen(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server.address().port;
}

// The CPU time (seconds) of `pid` and every process below it.
function treeCpu(pid) {
  const parent = new Map(), cpu = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(entry), Number(f[1]));
      cpu.set(Number(entry), (Number(f[11]) + Number(f[12])) / TICK);
    } catch { /* gone */ }
  }
  let total = 0;
  for (const [p] of cpu) {
    for (let q = p; q > 1; q = parent.get(q)) if (q === pid) { total += cpu.get(p); break; }
  }
  return total;
}

// A direct client: handshake, then one incremental request after each whole
// update, as fast as it goes.
async function directRate(server, port, kind) {
  server.kind = kind; server.answering = true;
  const bytes = update(kind, [0, 0, 0], { red: 0, green: 8, blue: 16 }).length;
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let stage = 0, got = 0, frames = 0, start = 0;
    const request = () => socket.write(Buffer.from([3, 1, 0, 0, 0, 0, W >> 8, W & 255, H >> 8, H & 255]));
    socket.on('data', (d) => {
      if (stage === 0) { socket.write('RFB 003.008\n'); stage = 1; return; }
      if (stage === 1) { socket.write(Buffer.from([1])); stage = 2; return; }
      if (stage === 2) { stage = 3; socket.write(Buffer.from([1])); return; } // SecurityResult
      if (stage === 3) { stage = 4; got = d.length - 34; start = performance.now(); request(); return; }
      got += d.length;
      while (got >= bytes) {
        got -= bytes; frames += 1;
        if (performance.now() - start > 2000) {
          socket.destroy(); server.answering = false;
          resolve(frames / ((performance.now() - start) / 1000));
          return;
        }
        request();
      }
    });
  });
}

async function startLane(h, lane, vncPort) {
  if (lane.startsWith('pelmora')) {
    const chunk = lane.split('-')[1];
    const p = await h.startPelmora({
      configText: (webPort) => `web_port = ${webPort}\nvnc_server_addr = "127.0.0.1:${vncPort}"\n` +
        `auto_open_browser = false\nvnc_password = ""\nlanguage = "en"\n` +
        (chunk ? `relay_chunk_size = ${chunk}\n` : ''),
    });
    return { url: `http://127.0.0.1:${p.webPort}/vnc_lite.html`, pid: p.proc.pid };
  }
  const port = await freePort();
  const ws = h.spawn('websockify', options.websockify,
    ['--web', path.resolve(options.docroot), `127.0.0.1:${port}`, `127.0.0.1:${vncPort}`]);
  await waitFor(`websockify on port ${port}`, async () => {
    if (!ws.alive) throw new Error(`websockify ended: ${ws.stderr}`);
    return canConnect(port);
  }, { timeout: 10000 });
  return { url: `http://127.0.0.1:${port}/vnc_lite.html`, pid: ws.pid };
}

// Every pixel of the last update's rectangles is its colour, read back from
// noVNC's canvas.
async function pictureRight(page, last) {
  const [r, g, b] = last.rgb;
  const boxes = rectangles(last.kind);
  const x1 = Math.max(...boxes.map(([x, , w]) => x + w)), y1 = Math.max(...boxes.map(([, y, , h]) => y + h));
  return page.evaluate(({ x1, y1, r, g, b }) => {
    const canvas = document.querySelector('canvas');
    const data = canvas.getContext('2d').getImageData(0, 0, x1, y1).data;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i] !== r || data[i + 1] !== g || data[i + 2] !== b) return false;
    }
    return true;
  }, { x1, y1, r, g, b });
}

const h = await Harness.create('bench-frame-rate');
let status = 0;
let chrome = null;
try {
  const lanes = options.lanes.split(',').filter(Boolean);
  const kinds = options.kinds.split(',').filter(Boolean);
  const debugPort = await freePort();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'frame-rate-'));
  chrome = spawnChild(CHROMIUM_ENGINE.executable, ['--headless', `--remote-debugging-port=${debugPort}`,
    `--user-data-dir=${profile}`, '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
    '--disable-backgrounding-occluded-windows', `--window-size=${W},${H}`, 'about:blank'],
  { stdio: 'ignore', env: h.env() });
  await waitFor('Chromium\'s DevTools port', () => CHROMIUM_ENGINE.ready(debugPort).catch(() => false), { timeout: 20000 });

  const lane = {};
  for (const name of lanes) {
    const server = vncServer();
    const vncPort = await listen(server.server);
    lane[name] = { server, vncPort, relay: await startLane(h, name, vncPort), fps: {}, relayCpu: {}, chromeCpu: {} };
  }
  // The pages, loaded through the driver, which then lets go of the browser.
  {
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`);
    const context = browser.contexts()[0];
    for (const name of lanes) {
      const page = await context.newPage();
      await page.setViewportSize({ width: W, height: H });
      lane[name].server.answering = true;
      await page.goto(lane[name].relay.url);
      await waitFor(`${name}'s page to take updates`, () => lane[name].server.requests > 3, { timeout: 20000 });
      lane[name].server.answering = false;
    }
    await browser.close();
  }

  const direct = {};
  const probe = vncServer();
  const probePort = await listen(probe.server);
  for (const kind of kinds) direct[kind] = await directRate(probe, probePort, kind);
  probe.server.close();

  for (let round = 1; round <= rounds; round++) {
    for (const kind of kinds) {
      for (const name of lanes) {
        const l = lane[name], s = l.server;
        s.kind = kind; s.answering = true; s.wake();
        await sleep(300); // the first updates of a new kind are not counted
        const r0 = s.requests, t0 = performance.now(), c0 = treeCpu(chrome.pid), p0 = treeCpu(l.relay.pid);
        await sleep(seconds * 1000);
        const frames = s.requests - r0, t = (performance.now() - t0) / 1000;
        const chromeCpu = treeCpu(chrome.pid) - c0, relayCpu = treeCpu(l.relay.pid) - p0;
        s.answering = false;
        for (const [map, v] of [[l.fps, frames / t], [l.relayCpu, relayCpu * 1000 / frames],
          [l.chromeCpu, chromeCpu * 1000 / frames]]) (map[kind] ??= []).push(v);
        say(`round ${round} ${kind} ${name}: ${(frames / t).toFixed(1)} fps, relay ${(relayCpu * 1000 / frames).toFixed(2)} ms/frame, ` +
          `chromium ${(chromeCpu * 1000 / frames).toFixed(2)} ms/frame`);
        await sleep(200);
      }
    }
  }

  // The picture: one more update of each kind in a colour of its own, drawn
  // (noVNC asked again), then read back.
  const checks = {};
  {
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`);
    const pages = browser.contexts()[0].pages().filter((p) => p.url().includes('vnc_lite'));
    for (const name of lanes) {
      const page = pages.find((p) => p.url().startsWith(lane[name].relay.url));
      const s = lane[name].server;
      checks[name] = true;
      for (const kind of kinds) {
        s.kind = kind;
        s.colour = [20 + kinds.indexOf(kind) * 30, 180, 90];
        const before = s.requests;
        s.wake();
        await waitFor(`${name} to draw ${kind}`, () => s.requests > before, { timeout: 10000 });
        if (!(await pictureRight(page, s.last))) { checks[name] = false; say(`picture wrong: ${name} ${kind}`); }
      }
    }
    await browser.close();
  }

  console.log(`Frame rate, medians of ${rounds} interleaved round${rounds === 1 ? '' : 's'} of ${seconds} s (fps; CPU ms per frame of the relay ` +
    `and of all Chromium processes):\n`);
  // Each pelmora lane against websockify in the same round, so that a load
  // that comes and goes between rounds cancels out of the ratio.
  const baseline = 'websockify';
  const compared = lanes.includes(baseline) ? lanes.filter((n) => n !== baseline) : [];
  // The median over the rounds of each round's ratio of one figure.
  const perRound = (name, figure, kind) =>
    median(lane[name][figure][kind].map((v, i) => v / lane[baseline][figure][kind][i]));
  const ratio = (name, kind) => perRound(name, 'fps', kind).toFixed(2);
  console.log(`| update | direct TCP fps | ${lanes.map((n) => `${n} fps`).join(' | ')} | ` +
    `${compared.map((n) => `${n} ÷ ${baseline}, per round`).join(' | ')} | ${lanes.map((n) => `${n} relay / Chromium ms`).join(' | ')} |`);
  console.log(`|---|---:|${lanes.map(() => '---:').join('|')}|${compared.map(() => '---:').join('|')}|${lanes.map(() => '---:').join('|')}|`);
  for (const kind of kinds) {
    console.log(`| ${kind} | ${direct[kind].toFixed(0)} | ${lanes.map((n) => median(lane[n].fps[kind]).toFixed(1)).join(' | ')} | ` +
      `${compared.map((n) => ratio(n, kind)).join(' | ')} | ` +
      `${lanes.map((n) => `${median(lane[n].relayCpu[kind]).toFixed(2)} / ${median(lane[n].chromeCpu[kind]).toFixed(2)}`).join(' | ')} |`);
  }
  console.log(`\nPicture checked pixel by pixel after the rounds: ${lanes.map((n) => `${n} ${checks[n] ? 'right' : 'WRONG'}`).join(', ')}`);
  // The summary, in the shape of the tool's: each pelmora lane's figures
  // over websockify's, one column per pelmora.
  if (compared.length) {
    const label = (n) => (n.includes('-') ? `pelmora (\`relay_chunk_size = ${n.split('-')[1]}\`)` : 'pelmora (default)');
    console.log(`\nSummary: pelmora's figure ÷ websockify's, the median over the rounds of each round's ratio; below ` +
      `1.0 is pelmora's gain where lower is better, above 1.0 where higher is.\n`);
    console.log(`| figure | better | ${compared.map((n) => `${label(n)} ÷ websockify`).join(' | ')} |`);
    console.log(`|---|---|${compared.map(() => '---:').join('|')}|`);
    for (const [figure, name, better] of [['fps', 'frames per s', 'higher'], ['relayCpu', 'relay CPU ms per frame', 'lower'],
      ['chromeCpu', 'Chromium CPU ms per frame', 'lower']]) {
      for (const kind of kinds) {
        console.log(`| ${kind}: ${name} | ${better} | ${compared.map((n) => `${perRound(n, figure, kind).toFixed(2)}×`).join(' | ')} |`);
      }
    }
  }
  if (!Object.values(checks).every(Boolean)) status = 1;
} catch (err) {
  say(`frame rate: ${err.stack}`);
  status = 1;
} finally {
  if (chrome) chrome.kill('SIGTERM');
  await h.close();
}
process.exit(status);
