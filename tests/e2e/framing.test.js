// A page of another site that frames the client page: the browser refuses
// to show pelmora's page inside it, so that site cannot lay itself
// invisibly over a live desktop and take the user's clicks and keys. The
// framed page would have pelmora's own origin, so the WebSocket's Origin
// test alone would let it through; a VNC server with a password the start
// address carries would let it in.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import * as http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { freePort, Harness, waitFor } from './lib/services.js';

const PASSWORD = 'fr4m3d';

describe('another site framing the client page', { timeout: 240000 }, () => {
  let h, vnc, pelmora, session, site, siteOrigin, clientUrl;

  before(async () => {
    h = await Harness.create('framing');
    await h.scenario('set-up', async () => {
      vnc = await h.startVncServer({ password: PASSWORD, colour: '#2e8b57', desktop: 'pelmora-e2e-framed' });
      pelmora = await h.startPelmora({ vncServerAddr: `127.0.0.1:${vnc.port}`, password: PASSWORD, autoOpenBrowser: false });
      clientUrl = `${pelmora.origin}/index.html?autoconnect=true&password=${encodeURIComponent(PASSWORD)}`;
      // The other site: 127.0.0.1 on a port of its own, another origin than
      // pelmora's localhost. Its /other page is framed from yet another
      // origin (localhost on its port), to show that a page of a foreign
      // origin does load in a frame here.
      const port = await freePort();
      siteOrigin = `http://127.0.0.1:${port}`;
      site = http.createServer((req, res) => {
        res.writeHead(200, { 'content-type': 'text/html' });
        if (req.url === '/other') {
          res.end('<!doctype html><script>parent.postMessage("other page loaded", "*")</script>');
          return;
        }
        res.end('<!doctype html><title>another site</title>' +
          '<script>window.seen = []; addEventListener("message", (e) => seen.push(e.data));</script>' +
          `<iframe id="other" src="http://localhost:${port}/other"></iframe>` +
          `<iframe id="client" src="${clientUrl}" width="1024" height="768"></iframe>`);
      });
      await new Promise((resolve) => site.listen(port, '127.0.0.1', resolve));
      session = await h.openBrowser();
    });
  }, { timeout: 90000 });
  after(async () => {
    site?.close();
    await h?.close();
  }, { timeout: 60000 });

  it('shows nothing of the client page in its frame: no VNC connection is made', () => h.scenario('framed', async () => {
    const page = await session.newPage();
    await page.goto(`${siteOrigin}/`);
    await waitFor('the page of a foreign origin in the other frame', () =>
      page.evaluate(() => window.seen.includes('other page loaded')), { timeout: 10000 });
    // A framed client page would have connected and logged in by now.
    await sleep(5000);
    assert.deepEqual(vnc.connections().accepted, [], 'the framed client page reached the VNC server');
  }));

  it('the same address as a page of its own connects', () => h.scenario('own-page', async () => {
    const before = vnc.connections().accepted.length;
    const page = await session.newPage();
    await page.goto(clientUrl);
    await waitFor('Xvnc to accept the client', () => vnc.connections().accepted.length === before + 1, { timeout: 15000 });
  }));
});
