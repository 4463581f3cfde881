// A VNC server that logs users in by name and password: the page's
// credentials dialog asks for both, what the user types there reaches the
// server exactly as typed (pelmora passes the log-in through untouched), a
// refusal shows the server's reason, and the right log-in gets in.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './lib/services.js';
import { sendCredentials, waitConnected, waitStatus } from './lib/novnc.js';
import { REFUSAL, startPlainVncServer } from './lib/plain-vnc.js';

const USER = 'alice';
const PASSWORD = 'c0rrect h0rse & b@ttery';

describe('log-in with a user name and a password', { timeout: 240000 }, () => {
  let h, vnc, pelmora, page;

  before(async () => {
    h = await Harness.create('credentials');
    await h.scenario('set-up', async () => {
      vnc = await startPlainVncServer({ users: { [USER]: PASSWORD }, desktop: 'pelmora-e2e-plain' });
      pelmora = await h.startPelmora({ vncServerAddr: `127.0.0.1:${vnc.port}`, password: '' });
    });
  }, { timeout: 60000 });
  after(async () => { await h?.close(); await vnc?.close(); }, { timeout: 60000 });

  it('a wrong password: the dialog asked for both, the server\'s reason is shown', () => h.scenario('refused', async () => {
    ({ page } = await h.attachBrowser(pelmora));
    const asked = await sendCredentials(page, { username: USER, password: 'wrong' });
    assert.deepEqual(asked, { username: true, password: true });
    const state = await waitStatus(page, /rejected/i);
    assert.equal(state.statusError, true);
    assert.ok(state.status.endsWith(REFUSAL), state.status);
    assert.equal(state.connected, false);
    assert.deepEqual(vnc.logins(), [{ username: USER, password: 'wrong' }]);
  }));

  it('then the right one, typed into the same page, gets in', () => h.scenario('accepted', async () => {
    await page.click('#noVNC_connect_button');
    await sendCredentials(page, { username: USER, password: PASSWORD });
    const state = await waitConnected(page, vnc.desktop);
    assert.equal(state.credentialsDialogOpen, false);
    assert.deepEqual(vnc.logins().at(-1), { username: USER, password: PASSWORD });
    assert.equal(vnc.logins().length, 2);
    assert.equal(pelmora.lines().length, 4, pelmora.lines().join('\n'));
  }));
});
