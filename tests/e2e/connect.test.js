// A user's first run: pelmora opens the browser by itself, noVNC connects
// through pelmora to the VNC server with the configured password, shows the
// remote screen, and the user's mouse and keyboard reach the server. Also the
// page loads cleanly: every request it makes is answered 200, the console
// shows no error. The browser prefers Chinese, pelmora's other language, so
// the page fetches its translation too.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBitmap, SCREEN } from './lib/screen.js';
import { Harness, waitFor } from './lib/services.js';
import { pageState, screenPoint, waitConnected, waitForScreenBitmap, waitForScreenColour } from './lib/novnc.js';

// Needs encoding in a URL three ways over ('&' ends the parameter, '#' starts
// the fragment, '%' starts an escape) and a blank; 7 bytes, so all of it counts
// (VNC authentication uses the first 8 bytes of a password).
const PASSWORD = 'p&s #1%';
const COLOUR = '#3a7bd5';

describe('first run with auto_open_browser', { timeout: 240000 }, () => {
  let h, vnc, pelmora, session, page;

  before(async () => {
    h = await Harness.create('connect');
    await h.scenario('set-up', async () => {
      vnc = await h.startVncServer({ password: PASSWORD, colour: COLOUR, desktop: 'pelmora-e2e-connect' });
      pelmora = await h.startPelmora({ vncServerAddr: `127.0.0.1:${vnc.port}`, password: PASSWORD, browserLanguage: 'zh-CN' });
    });
  }, { timeout: 60000 });
  after(async () => { await h?.close(); }, { timeout: 60000 });

  it('opens the browser once on the start URL, the password percent-encoded', () => h.scenario('start-url', async () => {
    assert.deepEqual(pelmora.lines(), [
      '=== pelmora: Web VNC Relayer ===',
      `Web service started at: http://localhost:${pelmora.webPort}`,
      `Target VNC address: 127.0.0.1:${vnc.port}`,
      'Config file loaded: config.toml',
    ]);
    const calls = await waitFor('pelmora to call xdg-open', async () => {
      const c = await pelmora.openCalls();
      return c.length > 0 ? c : false;
    }, { timeout: 10000 });
    assert.deepEqual(calls, [[`http://localhost:${pelmora.webPort}/index.html?autoconnect=true&password=p%26s%20%231%25`]]);
  }));

  it('shows the remote screen without the user typing anything', () => h.scenario('autoconnect', async () => {
    ({ session, page } = await h.attachBrowser(pelmora));
    const state = await waitConnected(page, vnc.desktop);
    assert.equal(state.credentialsDialogOpen, false, 'noVNC asked for a password');
    await waitForScreenColour(page, COLOUR);
    assert.equal(vnc.connections().accepted.length, 1);
  }));

  it('a screen full of detail arrives pixel for pixel', () => h.scenario('busy-screen', async () => {
    // Random bits do not compress: tens of kilobytes in many WebSocket
    // messages, where a lost, doubled or reordered chunk shows as wrong pixels.
    const bits = randomBitmap(0x5eed);
    await vnc.setBitmap(bits, '#ffd700', '#191970');
    await waitForScreenBitmap(page, bits, '#ffd700', '#191970');
    vnc.setColour(COLOUR);
    await waitForScreenColour(page, COLOUR);
  }));

  describe('input from the page reaches the VNC server', () => {
    // Corners, edges and the middle of the screen; noVNC shows the screen
    // unscaled, so a point on the canvas is the same point on the display.
    const points = [
      { x: 7, y: 5 },
      { x: SCREEN.width / 2, y: SCREEN.height / 2 },
      { x: SCREEN.width - 3, y: 11 },
      { x: 13, y: SCREEN.height - 2 },
      { x: 517, y: 389 },
    ];
    for (const { x, y } of points) {
      it(`pointer moved to (${x},${y})`, () => h.scenario(`move-${x}-${y}`, async () => {
        assert.notDeepEqual(vnc.pointer(), { x, y }, 'the pointer is there already');
        const { px, py } = await screenPoint(page, x, y);
        await page.mouse.move(px, py, { steps: 3 });
        const at = await waitFor(`the server's pointer at (${x},${y})`, () => {
          const p = vnc.pointer();
          return p.x === x && p.y === y ? p : false;
        }, { timeout: 10000 }).catch((err) => { err.message += `; server pointer ${JSON.stringify(vnc.pointer())}`; throw err; });
        assert.deepEqual(at, { x, y });
      }));
    }

    const clicks = [
      { button: 'left', x11: 1, x: 101, y: 203 },
      { button: 'middle', x11: 2, x: 333, y: 77 },
      { button: 'right', x11: 3, x: 600, y: 444 },
    ];
    for (const { button, x11, x, y } of clicks) {
      it(`${button} click at (${x},${y})`, () => h.scenario(`click-${button}`, async () => {
        const before = vnc.inputEvents().length;
        const { px, py } = await screenPoint(page, x, y);
        await page.mouse.click(px, py, { button });
        const events = await waitFor(`button ${x11} press and release on the display`, () => {
          const evs = vnc.inputEvents().slice(before).filter((e) => e.type.startsWith('Button'));
          return evs.length >= 2 ? evs : false;
        }, { timeout: 10000 });
        assert.deepEqual(events.map(({ type, button: b, x: ex, y: ey }) => ({ type, button: b, x: ex, y: ey })), [
          { type: 'ButtonPress', button: x11, x, y },
          { type: 'ButtonRelease', button: x11, x, y },
        ]);
      }));
    }

    it('typed text arrives as the same characters', () => h.scenario('typing', async () => {
      // Upper case and symbols need Shift on the server's keyboard, so this also
      // shows the modifier state travels with the keys.
      const text = 'Hello, VNC! 42 #%&_~';
      const before = vnc.inputEvents().length;
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
      const presses = await waitFor('the typed keys on the display', () => {
        const evs = vnc.inputEvents().slice(before).filter((e) => e.type === 'KeyPress');
        return evs.some((e) => e.keysym === 'Return') ? evs : false;
      }, { timeout: 15000 });
      assert.equal(presses.map((e) => e.text).join(''), `${text}\r`);
      // Every key that went down came up again: nothing stays stuck.
      await waitFor('every key released', () => {
        const evs = vnc.inputEvents().slice(before).filter((e) => e.type.startsWith('Key'));
        return evs.filter((e) => e.type === 'KeyRelease').length === evs.filter((e) => e.type === 'KeyPress').length;
      }, { timeout: 5000 });
    }));
  });

  describe('where the page opens its WebSocket: "websockify" beside its own address', () => {
    const query = `?autoconnect=true&password=${encodeURIComponent(PASSWORD)}`;
    const cases = [
      { page: `/index.html${query}`, socket: '/websockify', connects: true },
      { page: `/${query}`, socket: '/websockify', connects: true },
      // The same page, but "websockify" beside "//" is "//websockify": no
      // relay there, only a 404.
      { page: `//${query}`, socket: '//websockify', connects: false },
    ];
    for (const { page: at, socket, connects } of cases) {
      it(`the page at ${at.split('?')[0]} connects to ${socket}`, () => h.scenario(`socket-from-${at.split('?')[0]}`, async () => {
        const before = vnc.connections().accepted.length;
        const other = await session.newPage();
        const watch = await other.watch();
        await other.goto(`${pelmora.origin}${at}`);
        if (connects) {
          await waitConnected(other, vnc.desktop);
        } else {
          const state = await waitFor('the page to give up', async () => {
            const s = await pageState(other);
            return s.statusShown && !s.connecting ? s : false;
          }, { timeout: 15000 });
          assert.equal(state.statusError, true);
          assert.equal(state.connected, false);
        }
        const { sockets } = await watch.report();
        assert.deepEqual(sockets.map((s) => new URL(s.url).pathname), [socket]);
        assert.equal(vnc.connections().accepted.length, before + (connects ? 1 : 0));
        await other.close();
      }));
    }
  });

  describe('an address that names another server: the page connects to its own all the same', () => {
    // What a link of anyone's making could put in the page's address, in the
    // query or in the fragment, which the page reads first.
    const password = encodeURIComponent(PASSWORD);
    const cases = [
      { page: '/index.html', where: 'the query',
        address: (port) => `?autoconnect=true&password=${password}&host=127.0.0.1&port=${port}&path=elsewhere&encrypt=0` },
      { page: '/', where: 'the fragment',
        address: (port) => `?autoconnect=true&password=${password}#host=localhost&port=${port}&path=websockify&encrypt=1` },
    ];
    for (const { page: at, where, address } of cases) {
      it(`the page at ${at} with host, port, path and encrypt in ${where}`, () => h.scenario(`elsewhere-in-${where.split(' ')[1]}`, async () => {
        const bystander = await h.startBystander();
        const before = vnc.connections().accepted.length;
        const other = await session.newPage();
        const watch = await other.watch();
        await other.goto(`${pelmora.origin}${at}${address(bystander.port)}`);
        await waitConnected(other, vnc.desktop);
        const { sockets } = await watch.report();
        assert.deepEqual(sockets.map((s) => s.url), [`ws://localhost:${pelmora.webPort}/websockify`]);
        assert.equal(vnc.connections().accepted.length, before + 1);
        assert.equal(bystander.connections(), 0, 'the other server was reached');
        await other.close();
      }));
    }
  });

  describe('vnc_lite.html, which takes host, port and path from its address alone', () => {
    // Its status line, which names the desktop once connected.
    const liteStatus = (page) => page.evaluate(() => document.getElementById('status')?.textContent ?? '');
    const password = encodeURIComponent(PASSWORD);

    it('with none of them in its address, it connects to its own server', () => h.scenario('lite-own', async () => {
      const before = vnc.connections().accepted.length;
      const lite = await session.newPage();
      await lite.goto(`${pelmora.origin}/vnc_lite.html?password=${password}`);
      await waitFor('vnc_lite.html to show the session', async () => (await liteStatus(lite)).includes(vnc.desktop));
      assert.equal(vnc.connections().accepted.length, before + 1);
      await lite.close();
    }));

    it('with another server in its address, it reaches neither', () => h.scenario('lite-elsewhere', async () => {
      const bystander = await h.startBystander();
      const before = vnc.connections().accepted.length;
      const lite = await session.newPage();
      await lite.goto(`${pelmora.origin}/vnc_lite.html?password=${password}&host=127.0.0.1&port=${bystander.port}`);
      await waitFor('vnc_lite.html to start connecting', async () => (await liteStatus(lite)) !== 'Loading');
      // The same socket again, from the page itself: the browser refuses it
      // at once (a throw or an error event), where a socket it let through
      // would reach the other server and wait there for an answer.
      const outcome = await lite.evaluate((url) => new Promise((resolve) => {
        setTimeout(() => resolve('still connecting'), 5000);
        try {
          const ws = new WebSocket(url);
          ws.onerror = () => resolve('error');
          ws.onopen = () => resolve('open');
        } catch (e) {
          resolve(`threw ${e.name}`);
        }
      }), `ws://127.0.0.1:${bystander.port}/websockify`);
      assert.match(outcome, /^(error|threw )/);
      assert.equal(bystander.connections(), 0, 'the other server was reached');
      assert.equal(vnc.connections().accepted.length, before);
      await lite.close();
    }));
  });

  it('a fresh load of the page: every request answered 200, no console error', () => h.scenario('clean-load', async () => {
    const [url] = (await pelmora.openCalls())[0];
    const fresh = await session.newPage();
    const watch = await fresh.watch();
    await fresh.goto(url, { timeout: 20000 });
    await waitConnected(fresh, vnc.desktop);
    await waitForScreenColour(fresh, COLOUR);
    // Late requests (images, translations) and errors after the connect.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const seen = await watch.report();
    assert.deepEqual(seen.problems, []);
    const others = seen.responses.filter((r) => r.status !== 200);
    assert.deepEqual(others, [], 'answered other than 200');
    const loaded = new Set(seen.responses.map((r) => new URL(r.url).pathname));
    for (const p of [
      '/index.html', '/app/error-handler.js', '/app/ui.js', '/core/rfb.js', '/core/ra2.js', '/core/decoders/h264.js',
      '/vendor/pako/lib/zlib/inflate.js', '/app/styles/constants.css', '/app/styles/base.css', '/app/styles/input.css',
      '/app/images/connect.svg', '/app/images/info.svg', '/package.json', '/defaults.json', '/mandatory.json',
      '/app/locale/zh_CN.json',
    ]) {
      assert.ok(loaded.has(p), `${p} was not loaded`);
    }
    // And the page made use of them: its texts in the browser's language, its
    // version from package.json.
    const served = async (p) => (await fetch(`${pelmora.origin}${p}`)).json();
    const shown = await fresh.evaluate(() => ({
      connect: document.getElementById('noVNC_connect_button').textContent.trim(),
      version: document.querySelector('.noVNC_version').textContent,
    }));
    assert.deepEqual(shown, { connect: (await served('/app/locale/zh_CN.json')).Connect, version: (await served('/package.json')).version });
    // Chromium counts the frames on the wire; Firefox's driver has no WebSocket
    // events, so there the page's own WebSocket is watched (lib/firefox.js).
    assert.equal(seen.sockets.length, 1);
    assert.equal(new URL(seen.sockets[0].url).pathname, '/websockify');
    assert.ok(seen.sockets[0].received > 0 && seen.sockets[0].sent > 0, JSON.stringify(seen.sockets[0]));
    assert.equal(seen.sockets[0].closed, false);
    await fresh.close();
    // The first page is untouched by the second coming and going.
    assert.equal((await pageState(page)).connected, true);
    await waitForScreenColour(page, COLOUR);
  }));
});
