// Starts and stops what an end-to-end scenario needs: a TigerVNC server with
// its own X display, an X event watcher on that display, pelmora in a folder of
// its own, and the headless browser that pelmora opens through the xdg-open
// stand-in in ../bin: Chromium or Firefox, as PELMORA_E2E_BROWSER says
// (chromium when unset), each reached through its adapter in this folder.
// Everything runs on loopback and is torn down by close(), also when a
// scenario fails; a failing scenario leaves its screenshots and logs in an
// artefact folder that is printed.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import * as fs from 'node:fs/promises';
import * as net from 'node:net';
import * as os from 'node:os';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from './chromium.js';
import { firefox } from './firefox.js';
import { SCREEN, toXbm } from './screen.js';
import { parseXevEvents } from './xev.js';
import { ra2neMissing, ra2neXvncCommand, writeRsaKey } from './ra2ne-vnc.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const standInBin = path.resolve(here, '..', 'bin');

export const PELMORA = process.env.PELMORA_BIN ?? path.resolve(here, '..', '..', '..', 'build', 'pelmora');
const ARTIFACTS = process.env.PELMORA_E2E_ARTIFACTS ?? path.join(os.tmpdir(), 'pelmora-e2e-artifacts');

const ENGINES = { chromium, firefox };
export const ENGINE = ENGINES[process.env.PELMORA_E2E_BROWSER ?? 'chromium'];
if (!ENGINE) {
  throw new Error(`PELMORA_E2E_BROWSER=${process.env.PELMORA_E2E_BROWSER}: not one of ${Object.keys(ENGINES).join(', ')}`);
}

// Polls `probe` until it returns something other than undefined/false and
// returns that; on timeout throws with `what` and the last value or error seen.
// An error of the class `stopOn` ends the wait at once.
export async function waitFor(what, probe, { timeout = 15000, interval = 100, stopOn } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false && value !== null) return value;
      last = value;
    } catch (err) {
      if (stopOn && err instanceof stopOn) throw new Error(`waiting for ${what}: ${err.message}`);
      last = err;
    }
    if (Date.now() > deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeout} ms waiting for ${what} (last: ${detail})`);
    }
    await sleep(interval);
  }
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// A display number whose socket and lock file are both unused. Xvnc can still
// lose a race for it; startVncServer then tries the next one.
function freeDisplay(from) {
  for (let n = from; n < from + 200; n++) {
    if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return n;
  }
  throw new Error('no free X display number');
}

class Service {
  constructor(name, proc, logFile) {
    this.name = name;
    this.proc = proc;
    this.logFile = logFile;
    this.stdout = '';
    this.stderr = '';
    this.exit = new Promise((resolve) => {
      proc.once('exit', (code, signal) => { this.exited = { code, signal }; resolve(this.exited); });
      proc.once('error', (err) => { this.exited = { code: null, signal: null, error: err }; resolve(this.exited); });
    });
    proc.stdout?.setEncoding('utf8');
    proc.stderr?.setEncoding('utf8');
    proc.stdout?.on('data', (chunk) => { this.stdout += chunk; });
    proc.stderr?.on('data', (chunk) => { this.stderr += chunk; });
  }

  get pid() { return this.proc.pid; }
  get alive() { return this.exited === undefined; }

  stdoutLines() {
    const lines = this.stdout.split('\n');
    if (lines.at(-1) === '') lines.pop();
    return lines;
  }

  async saveLog() {
    await fs.writeFile(this.logFile,
      `# ${this.name}, pid ${this.pid}, ${this.alive ? 'still running' : `ended ${JSON.stringify(this.exited)}`}\n` +
      `## stdout\n${this.stdout}\n## stderr\n${this.stderr}\n`);
    return this.logFile;
  }

  async stop() {
    if (!this.alive) return;
    this.proc.kill('SIGTERM');
    const ended = await Promise.race([this.exit, sleep(3000, false, { ref: false })]);
    if (!ended) {
      this.proc.kill('SIGKILL');
      await this.exit;
    }
  }
}

// Until pelmora `p` has printed its four start-up lines and serves its port.
async function servingAgain(p) {
  const pelmora = p.proc;
  await waitFor('pelmora\'s four start-up lines', () => {
    if (!pelmora.alive) throw new Error(`pelmora ended ${JSON.stringify(pelmora.exited)}: ${pelmora.stderr}`);
    return p.lines().length >= 4;
  }, { timeout: 10000 });
  await waitFor(`pelmora to serve on port ${p.webPort}`, async () => {
    if (!pelmora.alive) throw new Error(`pelmora ended ${JSON.stringify(pelmora.exited)}: ${pelmora.stderr}`);
    return (await fetch(`http://127.0.0.1:${p.webPort}/index.html`)).ok;
  }, { timeout: 10000 });
}

function pidAlive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

async function stopPid(pid) {
  if (!pidAlive(pid)) return;
  try { process.kill(pid, 'SIGTERM'); } catch { return; }
  const deadline = Date.now() + 3000;
  while (pidAlive(pid) && Date.now() < deadline) await sleep(50);
  if (pidAlive(pid)) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
}

// Processes whose environment carries this run's marker: everything started
// here, and everything those started (the browser's helpers included).
function markedPids(marker) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(marker)) found.push(Number(entry));
    } catch { /* ended meanwhile, or not ours to read */ }
  }
  return found;
}

const liveHarnesses = new Set();
function killAllNow() {
  for (const h of liveHarnesses) {
    for (const pid of markedPids(h.marker)) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
  }
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => { killAllNow(); process.exit(128 + os.constants.signals[signal]); });
}
process.once('exit', killAllNow);

// Every outside program the scenarios use, and the package it comes in.
const TOOLS = [
  ['Xvnc', 'tigervnc-standalone-server'], ['vncpasswd', 'tigervnc-tools'], ['xsetroot', 'x11-xserver-utils'],
  ['xev', 'x11-utils'], ['xdotool', 'xdotool'], ['setpriv', 'util-linux'], [ENGINE.executable, ENGINE.debianPackage],
];

function onPath(cmd) {
  if (cmd.includes('/')) return existsSync(cmd);
  return (process.env.PATH ?? '').split(':').some((d) => d && existsSync(path.join(d, cmd)));
}

// Says in one message everything that is missing, rather than letting the
// first scenario time out on it.
async function checkPrerequisites() {
  const missing = TOOLS.filter(([cmd]) => !onPath(cmd)).map(([cmd, pkg]) => `${cmd} (Debian package ${pkg})`);
  if (!existsSync(PELMORA)) missing.push(`pelmora at ${PELMORA} (build it, or set PELMORA_BIN)`);
  try {
    await import(ENGINE.driver);
  } catch {
    missing.push(`${ENGINE.driver} in tests/e2e/node_modules`);
  }
  if (missing.length > 0) {
    throw new Error(`the end-to-end tests cannot run; missing: ${missing.join(', ')}. scripts/install-e2e-deps installs them.`);
  }
}

export class Harness {
  // `name` is the scenario group; its folders and artefacts carry the engine's
  // name too, so the two engines' runs never mix.
  static async create(group) {
    await checkPrerequisites();
    const name = `${ENGINE.name}-${group}`;
    // What an earlier run left would be mistaken for this run's failures.
    for (const old of await fs.readdir(ARTIFACTS).catch(() => [])) {
      if (old.startsWith(`${name}--`)) await fs.rm(path.join(ARTIFACTS, old), { recursive: true, force: true });
    }
    const h = new Harness();
    h.name = name;
    h.dir = await fs.mkdtemp(path.join(os.tmpdir(), `pelmora-e2e-${name}-`));
    h.marker = `PELMORA_E2E_RUN=${h.dir}`;
    h.services = [];
    h.vncServers = [];
    h.pelmoras = [];
    h.browserPids = [];
    h.sessions = [];
    h.closers = [];
    liveHarnesses.add(h);
    return h;
  }

  env(extra = {}) {
    const env = { ...process.env, ...extra, PELMORA_E2E_RUN: this.dir };
    delete env.DISPLAY;
    return env;
  }

  // What the xdg-open stand-in needs to start the browser (and what it passes
  // on to it), for a user whose home is `home`.
  browserEnv(home, browserDir, debugPort, extra = {}) {
    return this.env({
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      PELMORA_E2E_BROWSER: ENGINE.name,
      PELMORA_E2E_BROWSER_DIR: browserDir,
      PELMORA_E2E_DEBUG_PORT: String(debugPort),
      ...extra,
    });
  }

  // Starts `cmd` so that it dies with this process even when the test is killed
  // (the parent-death signal), with stdout and stderr kept for the logs.
  spawn(name, cmd, args, { cwd = this.dir, env = this.env() } = {}) {
    const proc = spawn('setpriv', ['--pdeathsig', 'KILL', '--', cmd, ...args],
      { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const service = new Service(name, proc, path.join(this.dir, `${name}.log`));
    this.services.push(service);
    return service;
  }

  // A TigerVNC server with VNC password authentication on its own display and
  // RFB port (a given `port` is used as is), its root window painted `colour`,
  // and an xev watching the root window for the key and button events that
  // reach it (the pointer has no window to enter, so they all land there).
  // `security` 'RA2ne' makes it Debian 13's TigerVNC offering RealVNC's RA2ne
  // alone, with the same password (./ra2ne-vnc.js); else it is Debian 12's,
  // offering VncAuth.
  async startVncServer({ password, colour, port, desktop = `pelmora-e2e-${this.vncServers.length + 1}`,
    security = 'VncAuth' }) {
    const index = this.vncServers.length + 1;
    const passwdFile = path.join(this.dir, `vnc-${index}.passwd`);
    const obfuscated = spawnSync('vncpasswd', ['-f'], { input: `${password}\n` });
    if (obfuscated.status !== 0) throw new Error(`vncpasswd -f failed: ${obfuscated.stderr}`);
    await fs.writeFile(passwdFile, obfuscated.stdout, { mode: 0o600 });
    let xvncCommand = { cmd: 'Xvnc', args: [] };
    const securityArgs = ['-SecurityTypes', security];
    if (security === 'RA2ne') {
      const missing = ra2neMissing();
      if (missing) throw new Error(`an RA2ne server needs ${missing}; scripts/install-e2e-deps makes it.`);
      xvncCommand = ra2neXvncCommand();
      const rsaKey = path.join(this.dir, `vnc-${index}-rsa.pem`);
      await writeRsaKey(rsaKey);
      securityArgs.push('-RSAKey', rsaKey);
    } else if (security !== 'VncAuth') {
      throw new Error(`startVncServer: security ${security} is neither VncAuth nor RA2ne`);
    }

    let display = 50 + Math.floor(Math.random() * 400);
    for (let attempt = 0; attempt < 5; attempt++) {
      display = freeDisplay(display);
      const rfbPort = port ?? await freePort();
      const xvnc = this.spawn(`xvnc-${index}`, xvncCommand.cmd, [...xvncCommand.args,
        `:${display}`, '-rfbport', String(rfbPort), '-rfbauth', passwdFile,
        ...securityArgs, '-localhost', '-interface', '127.0.0.1', '-nolisten', 'tcp',
        '-geometry', `${SCREEN.width}x${SCREEN.height}`, '-depth', '24', '-desktop', desktop]);
      const up = await waitFor(`Xvnc on :${display} port ${rfbPort}`, async () => {
        if (!xvnc.alive) return 'ended';
        // Its own word rather than a probe connection, which it would log as a
        // client and so skew the count of connections the scenarios check.
        return (existsSync(`/tmp/.X11-unix/X${display}`) &&
          xvnc.stderr.includes(`Listening for VNC connections on local interface(s), port ${rfbPort}`)) ? 'up' : false;
      }, { timeout: 10000 });
      if (up === 'ended') {
        if (attempt === 4) throw new Error(`Xvnc did not start:\n${xvnc.stderr}`);
        display += 1;
        continue;
      }
      const server = { index, display, port: rfbPort, desktop, password, xvnc };
      server.x = (cmd, ...args) => {
        const r = spawnSync(cmd, ['-display', `:${display}`, ...args], { encoding: 'utf8', timeout: 10000 });
        if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} on :${display} failed: ${r.stderr || r.error}`);
        return r.stdout;
      };
      server.setColour = (c) => { server.colour = c; server.x('xsetroot', '-solid', c); };
      // Tiles the root window with a screen-sized 1-bit image: bit set, `fg`.
      server.setBitmap = async (bits, fg, bg) => {
        const file = path.join(this.dir, `vnc-${index}-root.xbm`);
        await fs.writeFile(file, toXbm(bits, SCREEN.width, SCREEN.height));
        server.x('xsetroot', '-bitmap', file, '-fg', fg, '-bg', bg);
      };
      await waitFor(`xsetroot on :${display}`, () => { server.setColour(colour); return true; }, { timeout: 5000 });
      server.pointer = () => {
        const out = spawnSync('xdotool', ['getmouselocation', '--shell'],
          { encoding: 'utf8', env: { ...process.env, DISPLAY: `:${display}` }, timeout: 10000 });
        if (out.status !== 0) throw new Error(`xdotool getmouselocation: ${out.stderr}`);
        return { x: Number(out.stdout.match(/^X=(\d+)/m)[1]), y: Number(out.stdout.match(/^Y=(\d+)/m)[1]) };
      };
      server.xev = this.spawn(`xev-${index}`, 'xev', ['-display', `:${display}`, '-root', '-event', 'keyboard', '-event', 'button']);
      // xev says nothing when it is ready; the first input a scenario sends
      // comes seconds later, after a browser has connected.
      await sleep(200);
      if (!server.xev.alive) throw new Error(`xev ended: ${server.xev.stderr}`);
      server.inputEvents = () => parseXevEvents(server.xev.stdout);
      // What Xvnc logs for each VNC client that comes and goes (TigerVNC
      // 1.15 writes "Accepted" and "Closed", 1.12 "accepted" and "closed").
      server.connections = () => ({
        accepted: (xvnc.stderr.match(/Connections: accepted: .*/gi) ?? []),
        closed: (xvnc.stderr.match(/Connections: closed: .*/gi) ?? []),
      });
      this.vncServers.push(server);
      return server;
    }
    throw new Error('could not start Xvnc on a free display');
  }

  // pelmora in a folder of its own with the given config.toml values (or the
  // text `configText(webPort)` gives, for a file of another's making); the
  // xdg-open stand-in comes first on its PATH, and the browser it starts
  // prefers `browserLanguage` (the browser's own default when not given).
  // Resolves once the four start-up lines are out and the web port answers.
  async startPelmora({ vncServerAddr, password, autoOpenBrowser = true, language = 'en', browserLanguage, configText }) {
    const index = this.pelmoras.length + 1;
    const cwd = path.join(this.dir, `pelmora-${index}`);
    const browserDir = path.join(cwd, 'browser');
    await fs.mkdir(browserDir, { recursive: true });
    const webPort = await freePort();
    const debugPort = await freePort();
    const toml = (s) => JSON.stringify(s); // a JSON string is a valid TOML basic string
    await fs.writeFile(path.join(cwd, 'config.toml'), configText ? configText(webPort) :
      `web_port = ${webPort}\n` +
      `vnc_server_addr = ${toml(vncServerAddr)}\n` +
      `auto_open_browser = ${autoOpenBrowser}\n` +
      `vnc_password = ${toml(password)}\n` +
      `language = ${toml(language)}\n`);
    const env = this.browserEnv(cwd, browserDir, debugPort, {
      PATH: `${standInBin}:${process.env.PATH}`,
      ...(browserLanguage ? { PELMORA_E2E_BROWSER_LANGUAGE: browserLanguage } : {}),
    });
    const pelmora = this.spawn(`pelmora-${index}`, PELMORA, [], { cwd, env });
    const p = { index, cwd, browserDir, webPort, debugPort, vncServerAddr, password, proc: pelmora, env, starts: 1 };
    p.origin = `http://localhost:${webPort}`;
    p.lines = () => p.proc.stdoutLines();
    p.openCalls = async () => {
      try {
        const text = await fs.readFile(path.join(browserDir, 'open-calls'), 'utf8');
        return text.split('\n').filter(Boolean).map((line) => line.split('\t').slice(1));
      } catch { return []; }
    };
    await servingAgain(p);
    this.pelmoras.push(p);
    return p;
  }

  // pelmora `p` ended and started again in its folder, on its port, as a
  // user does after editing config.toml; `configText(webPort)` is written
  // first when given.
  async restartPelmora(p, { configText } = {}) {
    await p.proc.stop();
    if (configText) await fs.writeFile(path.join(p.cwd, 'config.toml'), configText(p.webPort));
    p.starts += 1;
    p.proc = this.spawn(`pelmora-${p.index}-start-${p.starts}`, PELMORA, [], { cwd: p.cwd, env: p.env });
    await servingAgain(p);
    return p;
  }

  // A TCP listener of the test's own on a free loopback port that takes
  // connections and answers nothing: the server a page sent elsewhere would
  // reach. `connections()` counts what it was given.
  async startBystander() {
    let connections = 0;
    const sockets = new Set();
    const server = net.createServer((socket) => {
      connections += 1;
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => {});
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, '127.0.0.1', resolve);
    });
    this.onClose(() => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    }));
    return { port: server.address().port, connections: () => connections };
  }

  // `undo` runs when the harness closes, after everything it started has
  // ended, the last one given first.
  onClose(undo) {
    this.closers.push(undo);
  }

  // Attaches to the browser that pelmora's launch started and returns the
  // session (see ./chromium.js for what it offers) with the page it opened.
  async attachBrowser(p) {
    const session = await this.#attach(`pelmora-${p.index}`, p.browserDir, p.debugPort);
    const page = await waitFor('the page pelmora opened', async () =>
      (await session.pages()).find((pg) => pg.url().startsWith(`${p.origin}/`)), { timeout: 15000 });
    return { session, page };
  }

  // A browser of its own, for pages pelmora does not open (behind a reverse
  // proxy, or by another name than localhost), started by the same stand-in
  // on an empty page; `trustCert` is a self-signed certificate (PEM file) it
  // is to accept, `trustAuthority` a certificate authority (PEM file) it is
  // to trust as a user does, in the NSS database the browser reads (its
  // profile's for Firefox, $HOME/.pki/nssdb for Chromium), and `lanName` a
  // host name, or several with commas between, it resolves to loopback, as
  // the browser of another device would resolve this machine's name.
  // Returns the session.
  async openBrowser({ trustCert, trustAuthority, lanName } = {}) {
    const label = `browser-${this.browserPids.filter((b) => b.label.startsWith('browser-')).length + 1}`;
    const home = path.join(this.dir, label);
    const browserDir = path.join(home, 'browser');
    await fs.mkdir(browserDir, { recursive: true });
    const debugPort = await freePort();
    if (trustCert && !onPath(ENGINE.trustTool[0])) {
      throw new Error(`${ENGINE.trustTool[0]} (Debian package ${ENGINE.trustTool[1]}) is missing; scripts/install-e2e-deps installs it`);
    }
    if (trustAuthority && !onPath('certutil')) {
      throw new Error('certutil (Debian package libnss3-tools) is missing; scripts/install-e2e-deps installs it');
    }
    const extra = {
      ...(trustCert ? { PELMORA_E2E_TRUST_CERT: trustCert } : {}),
      ...(trustAuthority ? { PELMORA_E2E_TRUST_AUTHORITY: trustAuthority } : {}),
      ...(lanName ? { PELMORA_E2E_LAN_NAME: lanName } : {}),
    };
    const opener = this.spawn(`${label}-xdg-open`, path.join(standInBin, 'xdg-open'), ['about:blank'],
      { cwd: home, env: this.browserEnv(home, browserDir, debugPort, extra) });
    return this.#attach(label, browserDir, debugPort, opener);
  }

  // `opener` is the stand-in when this harness started it (it becomes the
  // browser), so that its end is reported rather than waited out.
  async #attach(label, browserDir, debugPort, opener) {
    const openerEnded = () => {
      if (opener && !opener.alive) throw new Error(`the xdg-open stand-in ended ${JSON.stringify(opener.exited)}: ${opener.stderr}`);
    };
    const pid = await waitFor(`the xdg-open stand-in to start ${ENGINE.name}`, async () => {
      openerEnded();
      try { return Number(await fs.readFile(path.join(browserDir, 'browser.pid'), 'utf8')); } catch { return false; }
    }, { timeout: 10000 });
    this.browserPids.push({ pid, dir: browserDir, label });
    await waitFor(`${ENGINE.name}'s debugging port ${debugPort}`, () => { openerEnded(); return ENGINE.ready(debugPort, browserDir); }, { timeout: 30000 });
    const session = await ENGINE.connect(debugPort);
    this.sessions.push(session);
    return session;
  }

  // Runs one scenario; when it fails, keeps a screenshot of every open page and
  // every service's output in the artefact folder and says where.
  async scenario(name, body) {
    try {
      await body();
    } catch (err) {
      const where = await this.saveArtefacts(name).catch((e) => `(saving the artefacts failed: ${e.message})`);
      console.error(`\n[e2e] ${this.name} / ${name} failed; screenshots and logs are in ${where}\n`);
      throw err;
    }
  }

  async saveArtefacts(name) {
    const dest = path.join(ARTIFACTS, `${this.name}--${name.replace(/[^A-Za-z0-9]+/g, '-')}`);
    await fs.rm(dest, { recursive: true, force: true });
    await fs.mkdir(dest, { recursive: true });
    let n = 0;
    for (const session of this.sessions) {
      for (const page of await session.pages().catch(() => [])) {
        n += 1;
        await page.screenshot(path.join(dest, `page-${n}.png`)).catch(() => {});
        const state = await page.evaluate(() => ({
          url: location.href,
          title: document.title,
          classes: document.documentElement.className,
          status: document.getElementById('noVNC_status')?.textContent,
        })).catch((e) => ({ error: e.message }));
        await fs.writeFile(path.join(dest, `page-${n}.json`), JSON.stringify(state, null, 2));
      }
    }
    for (const service of this.services) {
      await service.saveLog();
      await fs.copyFile(service.logFile, path.join(dest, path.basename(service.logFile)));
    }
    for (const p of this.pelmoras) {
      for (const f of ['config.toml', 'browser/open-calls']) {
        await fs.copyFile(path.join(p.cwd, f), path.join(dest, `pelmora-${p.index}-${path.basename(f)}`)).catch(() => {});
      }
    }
    for (const { dir, label } of this.browserPids) {
      await fs.copyFile(path.join(dir, ENGINE.log), path.join(dest, `${label}-${ENGINE.log}`)).catch(() => {});
    }
    return dest;
  }

  async close() {
    liveHarnesses.delete(this);
    for (const session of this.sessions) await session.close().catch(() => {});
    for (const { pid } of this.browserPids) await stopPid(pid);
    for (const service of [...this.services].reverse()) await service.stop();
    // Whatever is left (a browser that was started but never attached, its
    // helpers) carries the marker in its environment.
    for (let round = 0; round < 3; round++) {
      const left = markedPids(this.marker);
      if (left.length === 0) break;
      for (const pid of left) await stopPid(pid);
    }
    for (const undo of this.closers.reverse()) await Promise.resolve().then(undo).catch(() => {});
    await fs.rm(this.dir, { recursive: true, force: true }).catch(() => {});
  }
}
