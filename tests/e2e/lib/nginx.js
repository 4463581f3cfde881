// nginx in front of pelmoras, run with the server block that
// docs/reverse-proxy.md gives users: the block is read from the page, and only
// the example values a user replaces (addresses, port, certificate, password
// file) are swapped for this run's, so the page and the test cannot drift
// apart; the pelmoras' config.toml is read from the page the same way. nginx
// listens on loopback only, on a free unprivileged port, with a self-signed
// certificate made here; it is started and stopped by the harness
// like every other service (the browser is told to accept exactly that
// certificate: Harness.openBrowser's trustCert). Also here: raw HTTPS requests
// and WebSocket handshakes through nginx, and the reading of the page's blocks
// and swapping of their examples that lib/haproxy.js uses too.

import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import * as fs from 'node:fs/promises';
import * as https from 'node:https';
import * as os from 'node:os';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';
import { canConnect, freePort, waitFor } from './services.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REVERSE_PROXY_PAGE = path.resolve(here, '..', '..', '..', 'docs', 'reverse-proxy.md');
const NGINX = '/usr/sbin/nginx';

// The page's one block in `language` (nginx, haproxy), as a user copies it.
export async function documentedBlock(language) {
  const page = await fs.readFile(REVERSE_PROXY_PAGE, 'utf8');
  const blocks = [...page.matchAll(new RegExp(`^\`\`\`${language}\\n([\\s\\S]*?)^\`\`\`$`, 'gm'))].map((m) => m[1]);
  if (blocks.length !== 1) throw new Error(`${REVERSE_PROXY_PAGE} holds ${blocks.length} ${language} blocks, not one`);
  return blocks[0];
}

// The page's config.toml for desk1, as a user copies it.
export async function documentedConfig() {
  const page = await fs.readFile(REVERSE_PROXY_PAGE, 'utf8');
  const block = page.match(/^    # \/var\/lib\/pelmora\/desk1\/config\.toml\n((?:    .*\n)+)/m);
  if (!block) throw new Error(`${REVERSE_PROXY_PAGE} holds no config.toml for desk1`);
  return block[0].replace(/^    /gm, '');
}

// That file for a desk of this run: its port and VNC server in place of
// the page's; every other line as the page has it.
export function localConfig(documented, { webPort, vncServerAddr }) {
  const swaps = [['web_port = 6081\n', `web_port = ${webPort}\n`], ['"127.0.0.1:5901"', JSON.stringify(vncServerAddr)]];
  let out = documented;
  for (const [from, to] of swaps) {
    if (!out.includes(from)) throw new Error(`desk1's config.toml in ${REVERSE_PROXY_PAGE} no longer holds "${from}"`);
    out = out.replace(from, to);
  }
  return out;
}

// Each pelmora's documented address in a proxy's block to this run's.
export function upstreamSwaps(upstreams) {
  return Object.entries(upstreams).map(([documented, actual]) => [`127.0.0.1:${documented}`, `127.0.0.1:${actual}`]);
}

// Every `from` of `swaps` replaced by its `to` in the page's `language`
// block; one no longer there is an error, so the page and the test stay one.
export function swapEach(block, swaps, language) {
  let out = block;
  for (const [from, to] of swaps) {
    if (!out.includes(from)) throw new Error(`the ${language} block in ${REVERSE_PROXY_PAGE} no longer holds "${from}"`);
    out = out.split(from).join(to);
  }
  return out;
}

// What a user replaces in the documented block, and what this run puts there.
// Each must still be in the block; nothing of the examples may be left after.
function localise(block, { port, cert, key, htpasswd, upstreams }) {
  // A machine without IPv6 has no ::1 to listen on.
  const ipv6 = hasIpv6Loopback();
  const swaps = [
    ['listen 443 ssl;', `listen 127.0.0.1:${port} ssl;`],
    ['listen [::]:443 ssl;', ipv6 ? `listen [::1]:${port} ssl;` : '# no IPv6 loopback here'],
    ['server_name desk.example.org;', 'server_name localhost;'],
    ['/etc/ssl/certs/desk.example.org.pem', cert],
    ['/etc/ssl/private/desk.example.org.key', key],
    ['/etc/nginx/pelmora.htpasswd', htpasswd],
    ...upstreamSwaps(upstreams),
  ];
  const out = swapEach(block, swaps, 'nginx');
  const left = out.match(/example\.org|\/etc\/|:443\b/);
  if (left) throw new Error(`the localised nginx block still holds "${left[0]}":\n${out}`);
  return out;
}

export function run(cmd, args, input) {
  const r = spawnSync(cmd, args, { input, encoding: 'utf8', timeout: 30000 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.stderr || r.error}`);
  return r.stdout;
}

// A self-signed certificate for localhost, 127.0.0.1 and ::1 in `dir`: its
// file, its key's file and its PEM text.
export async function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  // Not a CA certificate (openssl's default): Firefox takes a server's own
  // certificate as a trust anchor only when it is not one.
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1', '-addext', 'basicConstraints=critical,CA:FALSE',
    '-keyout', key, '-out', cert]);
  return { cert, key, certPem: await fs.readFile(cert, 'utf8') };
}

// Whether this machine has an IPv6 loopback to listen on.
export function hasIpv6Loopback() {
  return Object.values(os.networkInterfaces()).flat().some((a) => a.address === '::1');
}

// Starts nginx with the documented block. `upstreams` maps each documented
// pelmora port (6081, 6082) to this run's; `users` are the logins it accepts.
// `adjust`, when given, changes the localised block before nginx reads it;
// `certificate`, one from makeCertificate, is used instead of a new one.
export async function startNginx(h, { upstreams, users, adjust = (block) => block, certificate }) {
  for (const [cmd, pkg] of [[NGINX, 'nginx-light'], ['/usr/bin/openssl', 'openssl']]) {
    if (!existsSync(cmd)) throw new Error(`${cmd} is missing (Debian package ${pkg}); scripts/install-e2e-deps installs it`);
  }
  const dir = path.join(h.dir, 'nginx');
  await fs.mkdir(dir, { recursive: true });
  // nginx's workers run as an unprivileged user and read the password file
  // on every request: they must be able to reach it.
  await fs.chmod(h.dir, 0o711);
  await fs.chmod(dir, 0o755);

  const { cert, key, certPem } = certificate ?? await makeCertificate(dir);

  const htpasswd = path.join(dir, 'htpasswd');
  const lines = users.map(({ user, password }) => `${user}:${run('openssl', ['passwd', '-apr1', '-stdin'], `${password}\n`).trim()}\n`);
  await fs.writeFile(htpasswd, lines.join(''), { mode: 0o644 });

  const port = await freePort();
  const block = adjust(localise(await documentedBlock('nginx'), { port, cert, key, htpasswd, upstreams }));
  const conf = path.join(dir, 'nginx.conf');
  await fs.writeFile(conf,
    'worker_processes 1;\n' +
    `pid ${path.join(dir, 'nginx.pid')};\n` +
    'error_log stderr info;\n' +
    // Keeps the harness's marker in the workers' environment, so that a run
    // cut short still finds and ends them.
    'env PELMORA_E2E_RUN;\n' +
    'events { worker_connections 256; }\n' +
    'http {\n' +
    `  access_log ${path.join(dir, 'access.log')};\n` +
    `${block}\n` +
    '}\n');
  const proc = h.spawn('nginx', NGINX, ['-p', `${dir}/`, '-c', conf, '-e', 'stderr', '-g', 'daemon off;']);
  await waitFor(`nginx on 127.0.0.1:${port}`, async () => {
    if (!proc.alive) throw new Error(`nginx ended ${JSON.stringify(proc.exited)}: ${proc.stderr}`);
    return canConnect(port);
  }, { timeout: 10000 });
  return { port, origin: `https://localhost:${port}`, cert, ca: certPem, block, proc };
}

export function basicAuth({ user, password }) {
  return `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;
}

// One request through nginx as a browser at `nginx.origin` would send it.
// Resolves with the status and headers; an upgraded connection is closed at
// once. With `websocket`, the request is a WebSocket handshake.
export function request(nginx, target, { auth, origin, websocket = false } = {}) {
  const headers = { Host: `localhost:${nginx.port}` };
  if (auth) headers.Authorization = basicAuth(auth);
  if (origin) headers.Origin = origin;
  if (websocket) {
    Object.assign(headers, {
      Upgrade: 'websocket', Connection: 'Upgrade',
      'Sec-WebSocket-Key': randomBytes(16).toString('base64'), 'Sec-WebSocket-Version': '13',
    });
  }
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port: nginx.port, servername: 'localhost', ca: nginx.ca, agent: false,
      path: target, headers, timeout: 10000,
    });
    req.once('response', (res) => {
      res.resume();
      res.once('end', () => resolve({ status: res.statusCode, headers: res.headers }));
    });
    req.once('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, headers: res.headers });
    });
    req.once('timeout', () => req.destroy(new Error(`no answer to ${target} within 10 s`)));
    req.once('error', reject);
    req.end();
  });
}
