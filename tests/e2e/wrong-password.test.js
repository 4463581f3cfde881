// A config.toml with the wrong VNC password: the VNC server turns the browser
// away, noVNC says so, and pelmora (which never sees the password exchange)
// keeps serving; a page with the right password then gets in.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, waitFor } from './lib/services.js';
import { pageState, waitConnected, waitForScreenColour, waitStatus } from './lib/novnc.js';

const RIGHT = 'r1ght&pw';
const WRONG = 'wr0ng&pw';
const COLOUR = '#8fbc8f';

describe('wrong VNC password in config.toml', { timeout: 240000 }, () => {
  let h, vnc, pelmora, session, page;

  before(async () => {
    h = await Harness.create('wrong-password');
    await h.scenario('set-up', async () => {
      vnc = await h.startVncServer({ password: RIGHT, colour: COLOUR, desktop: 'pelmora-e2e-auth' });
      pelmora = await h.startPelmora({ vncServerAddr: `127.0.0.1:${vnc.port}`, password: WRONG });
    });
  }, { timeout: 60000 });
  after(async () => { await h?.close(); }, { timeout: 60000 });

  it('noVNC reports the authentication failure', () => h.scenario('auth-failure', async () => {
    ({ session, page } = await h.attachBrowser(pelmora));
    const state = await waitStatus(page, /rejected/i);
    assert.equal(state.statusError, true);
    assert.match(state.status, /rejected with reason: Authentication failure/);
    assert.equal(state.connected, false);
    assert.equal(state.credentialsDialogOpen, false, 'noVNC asked the user for a password');
    // The password reached the server and was refused there: the connection
    // through pelmora itself worked.
    await waitFor('Xvnc to log the refused authentication',
      () => /SConnection: AuthFailureException: Authentication failure/.test(vnc.xvnc.stderr), { timeout: 10000 });
  }));

  it('pelmora keeps serving and reports nothing of its own', () => h.scenario('still-serving', async () => {
    assert.equal(pelmora.proc.alive, true);
    const res = await fetch(`http://127.0.0.1:${pelmora.webPort}/index.html`);
    assert.equal(res.status, 200);
    assert.match(await res.text(), /noVNC/);
    assert.equal(pelmora.lines().length, 4, pelmora.lines().join('\n'));
  }));

  it('a second page with the right password connects', () => h.scenario('right-password', async () => {
    const second = await session.newPage();
    await second.goto(`${pelmora.origin}/index.html?autoconnect=true&password=${encodeURIComponent(RIGHT)}`);
    await waitConnected(second, vnc.desktop);
    await waitForScreenColour(second, COLOUR);
    assert.equal((await pageState(page)).connected, false, 'the refused page connected after all');
  }));
});
