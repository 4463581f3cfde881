// Two pelmoras, one per VNC server, behind HAProxy with TLS and a login,
// under /desk1/ and /desk2/ of one name: exactly the set-up that
// docs/reverse-proxy.md gives under "HAProxy instead of nginx" (lib/haproxy.js
// runs the page's own block; the pelmoras' config.toml is the page's too).
// The browser logs in through the proxy and works each desktop; the proxy
// keeps out requests without the login and pages of other sites, and
// redirects a desk's name without its slash. In each engine, as
// reverse-proxy.test.js does for nginx.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, waitFor } from './lib/services.js';
import { waitConnected, waitForScreenColour } from './lib/novnc.js';
import { documentedConfig, request } from './lib/nginx.js';
import { startHaproxy } from './lib/haproxy.js';
import { LOGIN, openDesk, pointerTo, sockets, startDesks, twoDesks } from './lib/desks.js';

const DESKS = twoDesks();

describe('behind HAProxy, as docs/reverse-proxy.md sets it up', { timeout: 200000 }, () => {
  let h, proxy, session;

  before(async () => {
    h = await Harness.create('haproxy');
    await h.scenario('set-up', async () => {
      const upstreams = await startDesks(h, DESKS, await documentedConfig());
      proxy = await startHaproxy(h, {
        upstreams,
        users: [LOGIN],
      });
      session = await h.openBrowser({ trustCert: proxy.cert });
    });
  }, { timeout: 90000 });
  after(async () => { await h?.close(); }, { timeout: 60000 });

  // The typed VNC password is reverse-proxy.test.js's (the dialog is the
  // page's own, whatever the proxy); here the page's connect button, after
  // the proxy's login, with the password from the page's address.
  it('desk1: the login, then the connect button, shows the desktop and takes input', () => h.scenario('desk1', async () => {
    const [desk1] = DESKS;
    await openDesk(session, desk1, `${proxy.origin}/desk1/index.html?password=${encodeURIComponent(desk1.password)}`);
    await desk1.page.click('#noVNC_connect_button');
    await waitConnected(desk1.page, desk1.vnc.desktop);
    await waitForScreenColour(desk1.page, desk1.colours[0]);
    assert.deepEqual((await sockets(desk1)).map((s) => s.url), [`wss://localhost:${proxy.port}/desk1/websockify`]);
    await pointerTo(desk1, 123, 234);
    const before = desk1.vnc.inputEvents().length;
    await desk1.page.keyboard.type('HAProxy OK!');
    await waitFor('the typed keys on desk1', () => desk1.vnc.inputEvents().slice(before)
      .filter((e) => e.type === 'KeyPress').map((e) => e.text).join('') === 'HAProxy OK!', { timeout: 15000 });
    desk1.vnc.setColour(desk1.colours[1]);
    await waitForScreenColour(desk1.page, desk1.colours[1]);
  }));

  it('desk2: the other path reaches the other VNC server, and only it', () => h.scenario('desk2', async () => {
    const [desk1, desk2] = DESKS;
    await openDesk(session, desk2, `${proxy.origin}/desk2/index.html?autoconnect=true&password=${encodeURIComponent(desk2.password)}`);
    await waitConnected(desk2.page, desk2.vnc.desktop);
    await waitForScreenColour(desk2.page, desk2.colours[0]);
    assert.deepEqual((await sockets(desk2)).map((s) => s.url), [`wss://localhost:${proxy.port}/desk2/websockify`]);
    const desk1Pointer = desk1.vnc.pointer();
    await pointerTo(desk2, 400, 300);
    assert.deepEqual(desk1.vnc.pointer(), desk1Pointer, 'desk2\'s pointer moved desk1\'s');
    for (const desk of DESKS) assert.equal(desk.vnc.connections().accepted.length, 1, `${desk.name}: ${desk.vnc.connections().accepted}`);
  }));

  it('a desk\'s name without its slash: redirected to the path alone', () => h.scenario('redirect', async () => {
    const res = await request(proxy, '/desk1', { auth: LOGIN });
    assert.equal(res.status, 301);
    assert.equal(res.headers.location, '/desk1/');
  }));

  describe('the proxy keeps out', () => {
    const wrong = { user: LOGIN.user, password: 'wrong' };
    const cases = [
      { what: 'the page without a login', target: '/desk1/index.html', status: 401 },
      { what: 'the page with a wrong password', target: '/desk2/index.html', auth: wrong, status: 401 },
      { what: 'a handshake without a login', target: '/desk1/websockify', websocket: true, status: 401 },
      { what: 'a handshake with a wrong password', target: '/desk2/websockify', websocket: true, auth: wrong, status: 401 },
      { what: 'a path of neither desk, logged in', target: '/websockify', websocket: true, auth: LOGIN, status: 404 },
    ];
    for (const { what, target, auth, websocket, status } of cases) {
      it(`${what}: ${status}`, () => h.scenario(`${status}-${target}`, async () => {
        const res = await request(proxy, target, { auth, websocket, origin: websocket ? proxy.origin : undefined });
        assert.equal(res.status, status);
        if (status === 401) assert.match(res.headers['www-authenticate'] ?? '', /^Basic realm="pelmora"/);
      }));
    }
    it('nothing kept out reached a VNC server', () => {
      for (const desk of DESKS) assert.equal(desk.vnc.connections().accepted.length, 1, `${desk.name}: ${desk.vnc.connections().accepted}`);
    });

    it('a handshake from another site\'s page: 403, while one from the proxied page is taken', () => h.scenario('foreign-origin', async () => {
      const [desk1] = DESKS;
      const refused = await request(proxy, '/desk1/websockify', { auth: LOGIN, websocket: true, origin: 'https://evil.example' });
      assert.equal(refused.status, 403);
      assert.equal(desk1.vnc.connections().accepted.length, 1);
      const taken = await request(proxy, '/desk1/websockify', { auth: LOGIN, websocket: true, origin: proxy.origin });
      assert.equal(taken.status, 101);
      await waitFor('desk1 to see the second client come and go', () => desk1.vnc.connections().closed.length === 1, { timeout: 10000 });
    }));
  });
});
