// Idle sessions behind proxies with a short idle timeout: nginx with
// `proxy_read_timeout 20s` and HAProxy with `timeout tunnel 20s`, each running
// the block docs/reverse-proxy.md gives users with only that changed, in
// front of two pelmoras as that page sets them up: desk1 as it stands, desk2
// with `keepalive_seconds = 10`. A minute with a still screen and no input
// cuts desk1's sessions through both proxies, the failure users see as
// "Disconnected", and leaves desk2's up; desk2's pages then still draw the
// next update.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, waitFor } from './lib/services.js';
import { pageState, waitConnected, waitForScreenColour } from './lib/novnc.js';
import * as fs from 'node:fs/promises';
import * as path from 'node:path';
import { documentedConfig, makeCertificate, startNginx } from './lib/nginx.js';
import { startHaproxy } from './lib/haproxy.js';
import { LOGIN, openLoggedIn, startDesks, twoDesks } from './lib/desks.js';

const DESKS = twoDesks().map((desk) => ({ ...desk, keepalive: desk.name === 'desk2' ? 'keepalive_seconds = 10\n' : '' }));
// Three of the proxies' 20 s.
const IDLE_MS = 60000;

// One change to a documented block: `from` must be there.
function changed(block, from, to) {
  if (!block.includes(from)) throw new Error(`the documented block no longer holds "${from}":\n${block}`);
  return block.split(from).join(to);
}

describe('idle sessions behind proxies with a 20 s idle timeout', { timeout: 280000 }, () => {
  let h, session;
  const proxies = [];

  before(async () => {
    h = await Harness.create('idle');
    await h.scenario('set-up', async () => {
      const upstreams = await startDesks(h, DESKS, await documentedConfig(), { configTail: (desk) => desk.keepalive });
      // One certificate for both: the browser trusts exactly one.
      const certDir = path.join(h.dir, 'certificate');
      await fs.mkdir(certDir, { recursive: true });
      await fs.chmod(certDir, 0o755);
      const certificate = await makeCertificate(certDir);
      proxies.push({ name: 'nginx', ...await startNginx(h, {
        upstreams, users: [LOGIN], certificate, adjust: (b) => changed(b, 'proxy_read_timeout 1d;', 'proxy_read_timeout 20s;'),
      }) });
      proxies.push({ name: 'haproxy', ...await startHaproxy(h, {
        upstreams, users: [LOGIN], certificate, adjust: (b) => changed(b, 'timeout tunnel 1d', 'timeout tunnel 20s'),
      }) });
      session = await h.openBrowser({ trustCert: certificate.cert });
    });
  }, { timeout: 90000 });
  after(async () => { await h?.close(); }, { timeout: 60000 });

  it(`a minute idle: cut without the key, up with keepalive_seconds, then an update drawn`, { timeout: IDLE_MS + 120000 }, () => h.scenario('idle', async () => {
    const pages = [];
    for (const proxy of proxies) {
      for (const desk of DESKS) {
        const { page, watcher } = await openLoggedIn(session, `${proxy.origin}/${desk.name}/index.html?autoconnect=true&password=${encodeURIComponent(desk.password)}`);
        await waitConnected(page, desk.vnc.desktop);
        await waitForScreenColour(page, desk.colours[0]);
        pages.push({ proxy, desk, page, watcher, what: `${desk.name} through ${proxy.name}` });
      }
    }
    for (const desk of DESKS) assert.equal(desk.vnc.connections().accepted.length, proxies.length, desk.name);

    await sleep(IDLE_MS);

    for (const { desk, page, watcher, what } of pages) {
      const [socket] = (await watcher.report()).sockets;
      const state = await pageState(page);
      if (desk.keepalive) {
        assert.equal(socket.closed, false, `${what}: the WebSocket was closed`);
        assert.equal(state.connected, true, `${what}: ${JSON.stringify(state)}`);
      } else {
        assert.equal(socket.closed, true, `${what}: the WebSocket outlived the proxy's timeout`);
        assert.equal(state.connected, false, `${what}: ${JSON.stringify(state)}`);
      }
    }
    // desk1's VNC server saw both of its clients go; desk2's none.
    const [desk1, desk2] = DESKS;
    await waitFor('desk1\'s VNC server to see its clients go', () => desk1.vnc.connections().closed.length === proxies.length, { timeout: 10000 });
    assert.equal(desk2.vnc.connections().closed.length, 0, desk2.vnc.connections().closed.join('\n'));

    desk2.vnc.setColour(desk2.colours[1]);
    for (const { desk, page } of pages) {
      if (desk === desk2) await waitForScreenColour(page, desk2.colours[1]);
    }
  }));
});
