// Two pelmoras, one per VNC server, behind nginx with TLS and a login, under
// /desk1/ and /desk2/ of one name: exactly the set-up docs/reverse-proxy.md
// gives users (lib/nginx.js runs the page's own nginx block and config.toml).
// The browser logs in through the proxy and works each desktop; the proxy
// keeps out requests without the login and pages of other sites; another
// machine on the network cannot reach a pelmora's own port around the proxy;
// a session left quiet for longer than nginx's default timeout is still
// alive; and a link that names another server in the page's address still
// leads to the desk. In each engine: the
// browser is started by the same stand-in as pelmora's, told to trust this
// run's certificate, and given the login when the proxy asks for it.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import * as fs from 'node:fs/promises';
import * as path from 'node:path';
import { Harness, waitFor } from './lib/services.js';
import { pageState, screenPoint, sendCredentials, waitConnected, waitForScreenColour } from './lib/novnc.js';
import { documentedConfig, request, startNginx } from './lib/nginx.js';
import { cannotMakeMachines, makeTwoMachines, SERVER_ADDRESS } from './lib/netns.js';
import { LOGIN, openDesk, openLoggedIn, pointerTo, sockets, startDesks, twoDesks } from './lib/desks.js';

const DESKS = twoDesks();
// Longer than nginx's default proxy_read_timeout of 60 s.
const IDLE_MS = 75000;

describe('behind nginx, as docs/reverse-proxy.md sets it up', { timeout: 280000 }, () => {
  let h, config, nginx, session;

  before(async () => {
    h = await Harness.create('reverse-proxy');
    await h.scenario('set-up', async () => {
      config = await documentedConfig();
      const upstreams = await startDesks(h, DESKS, config);
      nginx = await startNginx(h, {
        upstreams,
        users: [LOGIN],
      });
      session = await h.openBrowser({ trustCert: nginx.cert });
    });
  }, { timeout: 90000 });
  after(async () => { await h?.close(); }, { timeout: 60000 });

  it('desk1: the login, then the VNC password typed into the page, shows the desktop', () => h.scenario('desk1-login', async () => {
    const [desk1] = DESKS;
    await openDesk(session, desk1, `${nginx.origin}/desk1/`);
    assert.equal(desk1.page.url(), `${nginx.origin}/desk1/`);
    await desk1.page.click('#noVNC_connect_button');
    // VNC authentication asks for a password only.
    const asked = await sendCredentials(desk1.page, { password: desk1.password });
    assert.deepEqual(asked, { username: false, password: true });
    await waitConnected(desk1.page, desk1.vnc.desktop);
    await waitForScreenColour(desk1.page, desk1.colours[0]);
    assert.deepEqual((await sockets(desk1)).map((s) => s.url), [`wss://localhost:${nginx.port}/desk1/websockify`]);
  }));

  it('desk1: mouse and keyboard reach its display through the proxy', () => h.scenario('desk1-input', async () => {
    const [desk1] = DESKS;
    await pointerTo(desk1, 123, 234);
    const before = desk1.vnc.inputEvents().length;
    const { px, py } = await screenPoint(desk1.page, 321, 123);
    await desk1.page.mouse.click(px, py);
    await desk1.page.keyboard.type('Proxy OK!');
    const events = await waitFor('the click and the typed keys on desk1', () => {
      const evs = desk1.vnc.inputEvents().slice(before);
      const text = evs.filter((e) => e.type === 'KeyPress').map((e) => e.text).join('');
      return text === 'Proxy OK!' ? evs : false;
    }, { timeout: 15000 });
    assert.deepEqual(events.filter((e) => e.type.startsWith('Button')).map(({ type, button, x, y }) => ({ type, button, x, y })), [
      { type: 'ButtonPress', button: 1, x: 321, y: 123 },
      { type: 'ButtonRelease', button: 1, x: 321, y: 123 },
    ]);
  }));

  it('desk2: the other path reaches the other VNC server, and only it', () => h.scenario('desk2', async () => {
    const [desk1, desk2] = DESKS;
    assert.notEqual(desk1.vnc.display, desk2.vnc.display);
    await openDesk(session, desk2, `${nginx.origin}/desk2/index.html?autoconnect=true&password=${encodeURIComponent(desk2.password)}`);
    await waitConnected(desk2.page, desk2.vnc.desktop);
    await waitForScreenColour(desk2.page, desk2.colours[0]);
    assert.deepEqual((await sockets(desk2)).map((s) => s.url), [`wss://localhost:${nginx.port}/desk2/websockify`]);
    const desk1Pointer = desk1.vnc.pointer();
    await pointerTo(desk2, 400, 300);
    assert.deepEqual(desk1.vnc.pointer(), desk1Pointer, 'desk2\'s pointer moved desk1\'s');
    // One VNC client each: the page on each path went to its own server.
    for (const desk of DESKS) assert.equal(desk.vnc.connections().accepted.length, 1, `${desk.name}: ${desk.vnc.connections().accepted}`);
    assert.equal((await pageState(desk1.page)).title.includes(desk1.vnc.desktop), true);
  }));

  it('a desk\'s name without its slash: nginx\'s own redirect, to the path alone', () => h.scenario('redirect', async () => {
    const res = await request(nginx, '/desk1', { auth: LOGIN });
    assert.equal(res.status, 301);
    assert.equal(res.headers.location, '/desk1/');
  }));

  describe('the proxy keeps out', () => {
    const wrong = { user: LOGIN.user, password: 'wrong' };
    const cases = [
      { what: 'the page without a login', target: '/desk1/index.html' },
      { what: 'the page with a wrong password', target: '/desk2/index.html', auth: wrong },
      { what: 'a handshake without a login', target: '/desk1/websockify', websocket: true },
      { what: 'a handshake with a wrong password', target: '/desk2/websockify', websocket: true, auth: wrong },
    ];
    for (const { what, target, auth, websocket } of cases) {
      it(`${what}: 401`, () => h.scenario(`401-${target}`, async () => {
        const res = await request(nginx, target, { auth, websocket, origin: websocket ? nginx.origin : undefined });
        assert.equal(res.status, 401);
        assert.match(res.headers['www-authenticate'] ?? '', /^Basic realm="pelmora"/);
      }));
    }
    it('nothing without a login reached a VNC server', () => {
      for (const desk of DESKS) assert.equal(desk.vnc.connections().accepted.length, 1, `${desk.name}: ${desk.vnc.connections().accepted}`);
    });

    it('a handshake from another site\'s page: 403, while one from the proxied page is taken', () => h.scenario('foreign-origin', async () => {
      const [desk1] = DESKS;
      const refused = await request(nginx, '/desk1/websockify', { auth: LOGIN, websocket: true, origin: 'https://evil.example' });
      assert.equal(refused.status, 403);
      assert.equal(desk1.vnc.connections().accepted.length, 1);
      // The same handshake from the page's own origin is the control: only
      // the Origin made the difference.
      const taken = await request(nginx, '/desk1/websockify', { auth: LOGIN, websocket: true, origin: nginx.origin });
      assert.equal(taken.status, 101);
      await waitFor('desk1 to see the second client come and go', () => desk1.vnc.connections().closed.length === 1, { timeout: 10000 });
    }));
  });

  it('a pelmora set up as the page says: its port refused to another machine, open to this one',
    { skip: cannotMakeMachines() }, () => h.scenario('reach', async () => {
      // The page's config.toml as it stands, in a machine of the test's own
      // with another one beside it on its network; without its
      // listen_address, as the control that the other machine gets through.
      const machines = makeTwoMachines(h);
      const documentedPort = Number(config.match(/^web_port = (\d+)$/m)[1]);
      const withoutListenAddress = config.replace(/^listen_address = .*\n/m, '');
      assert.notEqual(withoutListenAddress, config, 'the page sets no listen_address');
      const ok = 'HTTP/1.0 200 OK';
      const cases = [
        { what: 'as the page says', text: config, fromTheOtherMachine: '' },
        { what: 'without its listen_address', text: withoutListenAddress, fromTheOtherMachine: ok },
      ];
      for (const [i, { what, text, fromTheOtherMachine }] of cases.entries()) {
        const cwd = path.join(h.dir, `machine-pelmora-${i + 1}`);
        await fs.mkdir(cwd);
        await fs.writeFile(path.join(cwd, 'config.toml'), text);
        const pelmora = await machines.startPelmora(`machine-pelmora-${i + 1}`, machines.server, cwd, documentedPort);
        assert.equal(machines.statusFrom(machines.client, SERVER_ADDRESS, documentedPort), fromTheOtherMachine, what);
        await pelmora.stop();
      }
    }));

  it(`desk2: a session quiet for ${IDLE_MS / 1000} s is still alive`, { timeout: IDLE_MS + 60000 }, () => h.scenario('idle', async () => {
    const [, desk2] = DESKS;
    const [socket] = await sockets(desk2);
    // Quiet since its last message; the scenarios above ran on desk1 meanwhile.
    const quietSince = socket.last;
    await sleep(Math.max(0, quietSince + IDLE_MS - Date.now()));
    const [later] = await sockets(desk2);
    assert.deepEqual([later.received, later.sent, later.last], [socket.received, socket.sent, socket.last],
      'messages passed while the session should have been quiet');
    assert.ok(Date.now() - quietSince >= IDLE_MS);
    assert.equal(later.closed, false, 'the WebSocket was closed');
    assert.equal(desk2.vnc.connections().closed.length, 0, desk2.vnc.connections().closed.join('\n'));
    // And it still works both ways.
    desk2.vnc.setColour(desk2.colours[1]);
    await waitForScreenColour(desk2.page, desk2.colours[1]);
    await pointerTo(desk2, 77, 88);
  }));

  it('desk1: a link that names another server in the page\'s address still leads to desk1', () => h.scenario('elsewhere', async () => {
    // Over https, with encrypt=0 asking for ws:, under the proxy's path.
    const [desk1] = DESKS;
    const bystander = await h.startBystander();
    const before = desk1.vnc.connections().accepted.length;
    const { page, watcher } = await openLoggedIn(session, `${nginx.origin}/desk1/index.html?autoconnect=true&password=${encodeURIComponent(desk1.password)}` +
      `&host=127.0.0.1&port=${bystander.port}&path=elsewhere/websockify&encrypt=0`);
    await waitConnected(page, desk1.vnc.desktop);
    assert.deepEqual((await watcher.report()).sockets.map((s) => s.url), [`wss://localhost:${nginx.port}/desk1/websockify`]);
    assert.equal(desk1.vnc.connections().accepted.length, before + 1);
    assert.equal(bystander.connections(), 0, 'the other server was reached');
    await page.close();
  }));
});
