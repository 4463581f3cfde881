// HAProxy in front of pelmoras, run with the block that docs/reverse-proxy.md
// gives users under "HAProxy instead of nginx": the block is read from the
// page and only what a user replaces (the listening address, the certificate,
// the login's hash, the pelmoras' ports) is swapped for this run's, as
// lib/nginx.js does for the nginx block. HAProxy listens on loopback only, on
// a free unprivileged port, in the foreground, started and stopped by the
// harness like every other service.

import { existsSync } from 'node:fs';
import * as fs from 'node:fs/promises';
import * as path from 'node:path';
import { canConnect, freePort, waitFor } from './services.js';
import { REVERSE_PROXY_PAGE, documentedBlock, hasIpv6Loopback, makeCertificate, run, swapEach, upstreamSwaps } from './nginx.js';

const HAPROXY = '/usr/sbin/haproxy';

function localise(block, { port, pem, userLines, upstreams }) {
  const ipv6 = hasIpv6Loopback();
  const swaps = [
    ['bind :443 ', `bind 127.0.0.1:${port} `],
    ['bind :::443 v6only ', ipv6 ? `bind ::1:${port} v6only ` : '# no IPv6 loopback here: '],
    ['/etc/haproxy/desk.example.org.pem', pem],
    ...upstreamSwaps(upstreams),
  ];
  let out = swapEach(block, swaps, 'haproxy');
  const example = /^ *user alice password \S*example\S*$/m;
  if (!example.test(out)) throw new Error(`the haproxy block in ${REVERSE_PROXY_PAGE} no longer holds alice's example hash`);
  out = out.replace(example, userLines);
  const left = out.match(/example|\/etc\/|:443\b/);
  if (left) throw new Error(`the localised haproxy block still holds "${left[0]}":\n${out}`);
  return out;
}

// Starts HAProxy with the documented block. `upstreams` maps each documented
// pelmora port (6081, 6082) to this run's; `users` are the logins it accepts;
// `adjust`, when given, changes the localised block before HAProxy reads it;
// `certificate`, one from makeCertificate, is used instead of a new one.
export async function startHaproxy(h, { upstreams, users, adjust = (block) => block, certificate }) {
  for (const [cmd, pkg] of [[HAPROXY, 'haproxy'], ['/usr/bin/openssl', 'openssl']]) {
    if (!existsSync(cmd)) throw new Error(`${cmd} is missing (Debian package ${pkg}); scripts/install-e2e-deps installs it`);
  }
  const dir = path.join(h.dir, 'haproxy');
  await fs.mkdir(dir, { recursive: true });
  const { cert, key, certPem } = certificate ?? await makeCertificate(dir);
  // HAProxy takes the certificate and its key from one file.
  const pem = path.join(dir, 'desk.pem');
  await fs.writeFile(pem, certPem + await fs.readFile(key, 'utf8'), { mode: 0o600 });
  const userLines = users.map(({ user, password }) =>
    `    user ${user} password ${run('openssl', ['passwd', '-6', '-stdin'], `${password}\n`).trim()}`).join('\n');

  const port = await freePort();
  const block = adjust(localise(await documentedBlock('haproxy'), { port, pem, userLines, upstreams }));
  const conf = path.join(dir, 'haproxy.cfg');
  // What Debian's own haproxy.cfg has above the block, less what needs root.
  await fs.writeFile(conf, 'global\n    log stderr format short local0 info\n    maxconn 256\n\n' + block);
  const proc = h.spawn('haproxy', HAPROXY, ['-db', '-f', conf]);
  await waitFor(`haproxy on 127.0.0.1:${port}`, async () => {
    if (!proc.alive) throw new Error(`haproxy ended ${JSON.stringify(proc.exited)}: ${proc.stderr}`);
    return canConnect(port);
  }, { timeout: 10000 });
  return { port, origin: `https://localhost:${port}`, cert, ca: certPem, block, proc };
}
