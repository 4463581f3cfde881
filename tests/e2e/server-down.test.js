// The VNC server is not running yet when the user starts pelmora: the page
// shows the failed connection, pelmora prints one line about it, and once the
// server is up the user's Connect gets through; when it goes away again the
// page shows that too.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { canConnect, freePort, Harness, waitFor } from './lib/services.js';
import { pageState, waitConnected, waitForScreenColour, waitStatus } from './lib/novnc.js';

const PASSWORD = 'late&pw';
const COLOUR = '#d2691e';

describe('VNC server not running at first', { timeout: 240000 }, () => {
  let h, pelmora, page, vncPort, target;

  before(async () => {
    h = await Harness.create('server-down');
    await h.scenario('set-up', async () => {
      vncPort = await freePort();
      target = `127.0.0.1:${vncPort}`;
      pelmora = await h.startPelmora({ vncServerAddr: target, password: PASSWORD });
    });
  }, { timeout: 60000 });
  after(async () => { await h?.close(); }, { timeout: 60000 });

  it('the page shows the failed connection', () => h.scenario('page-disconnected', async () => {
    assert.equal(await canConnect(vncPort), false, `something listens on ${target}`);
    ({ page } = await h.attachBrowser(pelmora));
    const state = await waitStatus(page, /failed to connect/i);
    assert.equal(state.statusError, true);
    assert.equal(state.connected, false);
    // noVNC offers to connect again.
    await waitFor('the connect dialog', async () => (await pageState(page)).connectDialogOpen, { timeout: 10000 });
  }));

  it('pelmora prints exactly one line about the failed connection', () => h.scenario('failure-line', async () => {
    const lines = await waitFor('the failure line', () => {
      const l = pelmora.lines();
      return l.length > 4 ? l : false;
    }, { timeout: 10000 });
    // Anything more would show after a short while; noVNC tried only once.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const extra = pelmora.lines().slice(4);
    assert.equal(extra.length, 1, `lines after start-up: ${JSON.stringify(extra)}`);
    const prefix = `连接到 VNC Server ${target} 失败: `;
    assert.ok(extra[0].startsWith(prefix) && extra[0].length > prefix.length,
      `not the failure line: ${JSON.stringify(extra[0])} (all: ${JSON.stringify(lines)})`);
    assert.equal(pelmora.proc.alive, true);
  }));

  it('after the server is started, Connect gets through', () => h.scenario('reconnect', async () => {
    const vnc = await h.startVncServer({ password: PASSWORD, colour: COLOUR, port: vncPort, desktop: 'pelmora-e2e-late' });
    await page.click('#noVNC_connect_button', { timeout: 10000 });
    await waitConnected(page, vnc.desktop);
    await waitForScreenColour(page, COLOUR);
    assert.equal(pelmora.lines().length, 5, `new lines: ${JSON.stringify(pelmora.lines().slice(5))}`);
  }));

  it('the server going away ends the session on the page too', () => h.scenario('server-gone', async () => {
    const [vnc] = h.vncServers;
    await vnc.xvnc.stop();
    const state = await waitFor('noVNC to show the end of the session', async () => {
      const s = await pageState(page);
      return !s.connected && !s.connecting && s.statusShown ? s : false;
    }, { timeout: 15000 });
    assert.match(state.status, /disconnected|closed/i);
    assert.equal(pelmora.proc.alive, true);
    assert.equal((await fetch(`http://127.0.0.1:${pelmora.webPort}/index.html`)).status, 200);
    assert.equal(pelmora.lines().length, 5, `new lines: ${JSON.stringify(pelmora.lines().slice(5))}`);
  }));
});
