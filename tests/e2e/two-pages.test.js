// Two browser pages on one pelmora: each gets a VNC connection of its own,
// and closing one leaves the other one working.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, waitFor } from './lib/services.js';
import { pageState, screenPoint, waitConnected, waitForScreenColour } from './lib/novnc.js';

const PASSWORD = 'tw0~pgs';
const COLOURS = ['#4682b4', '#b8860b', '#6b8e23'];

describe('two pages at once', { timeout: 240000 }, () => {
  let h, vnc, pelmora, first, second;

  before(async () => {
    h = await Harness.create('two-pages');
    await h.scenario('set-up', async () => {
      vnc = await h.startVncServer({ password: PASSWORD, colour: COLOURS[0], desktop: 'pelmora-e2e-shared' });
      pelmora = await h.startPelmora({ vncServerAddr: `127.0.0.1:${vnc.port}`, password: PASSWORD });
    });
  }, { timeout: 60000 });
  after(async () => { await h?.close(); }, { timeout: 60000 });

  async function pointerFrom(page, x, y) {
    assert.notDeepEqual(vnc.pointer(), { x, y }, 'the pointer is there already');
    const { px, py } = await screenPoint(page, x, y);
    await page.mouse.move(px, py, { steps: 2 });
    await waitFor(`the server's pointer at (${x},${y})`, () => {
      const p = vnc.pointer();
      return p.x === x && p.y === y;
    }, { timeout: 10000 });
  }

  it('both pages are connected, each through a VNC connection of its own', () => h.scenario('both-connected', async () => {
    let session;
    ({ session, page: first } = await h.attachBrowser(pelmora));
    await waitConnected(first, vnc.desktop);
    second = await session.newPage();
    await second.goto((await pelmora.openCalls())[0][0]);
    await waitConnected(second, vnc.desktop);
    for (const page of [first, second]) await waitForScreenColour(page, COLOURS[0]);
    const { accepted, closed } = vnc.connections();
    assert.equal(accepted.length, 2, accepted.join('\n'));
    assert.notEqual(accepted[0], accepted[1], 'both logged from the same client address');
    assert.equal(closed.length, 0, closed.join('\n'));
  }));

  it('both pages see a change of the screen and both can move the pointer', () => h.scenario('both-working', async () => {
    vnc.setColour(COLOURS[1]);
    for (const page of [first, second]) await waitForScreenColour(page, COLOURS[1]);
    await pointerFrom(first, 111, 122);
    await pointerFrom(second, 433, 344);
    await pointerFrom(first, 50, 400);
  }));

  it('closing one page leaves the other working', () => h.scenario('close-one', async () => {
    await first.close();
    await waitFor('Xvnc to see one client leave', () => vnc.connections().closed.length === 1, { timeout: 10000 });
    assert.equal(vnc.connections().closed.length, 1);
    assert.equal((await pageState(second)).connected, true);
    vnc.setColour(COLOURS[2]);
    await waitForScreenColour(second, COLOURS[2]);
    await pointerFrom(second, 222, 111);
    assert.equal(vnc.connections().closed.length, 1);
    assert.equal(pelmora.lines().length, 4, pelmora.lines().join('\n'));
  }));
});
