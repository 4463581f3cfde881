// A browser on another machine that once opened the page over plain http
// while pelmora had `https = true` was sent on to https; when https is turned
// off again, the same browser (the same profile, with whatever it kept) must
// load the page over plain http, not go to https by itself and meet a server
// that no longer speaks TLS. pelmora runs on a machine of the test's own beside
// this one (./lib/netns.js), so the browser's requests come from an address
// that is not loopback, the only ones pelmora sends to https.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import * as fs from 'node:fs/promises';
import * as path from 'node:path';
import { freePort, Harness } from './lib/services.js';
import { cannotMakeMachines, makeMachineBeside } from './lib/netns.js';

const config = (webPort, https) =>
  `web_port = ${webPort}\n` +
  // Nothing listens there: the page loads without a VNC server.
  'vnc_server_addr = "127.0.0.1:9"\n' +
  'auto_open_browser = false\n' +
  'vnc_password = ""\n' +
  'language = "en"\n' +
  `https = ${https}\n`;

describe('plain http from another machine, with https on and then off', { timeout: 120000, skip: cannotMakeMachines() }, () => {
  let h, machine, cwd, webPort, pelmora, session;

  before(async () => {
    h = await Harness.create('redirect');
    await h.scenario('set-up', async () => {
      machine = makeMachineBeside(h);
      webPort = await freePort();
      cwd = path.join(h.dir, 'pelmora');
      await fs.mkdir(cwd);
      await fs.writeFile(path.join(cwd, 'config.toml'), config(webPort, true));
      pelmora = await machine.startPelmora('pelmora-https', machine.server, cwd, webPort);
      // Trusting pelmora's authority lets the https page load, so that the
      // browser is seen to have followed the redirect all the way.
      session = await h.openBrowser({ trustAuthority: path.join(cwd, 'pelmora-ca.crt') });
    });
  }, { timeout: 60000 });
  after(async () => { await h?.close(); }, { timeout: 60000 });

  const plain = () => `http://${machine.address}:${webPort}/`;

  // Opens `url` in a new page of the one session; the page, what it was
  // answered and where it ended.
  async function open(url) {
    const page = await session.newPage();
    const watcher = await page.watch();
    await page.goto(url);
    const { responses, problems } = await watcher.report();
    const novnc = await page.evaluate(() => document.getElementById('noVNC_connect_button') !== null);
    return { page, responses, problems, novnc, url: page.url() };
  }

  it('with https on: sent on to https at the same address and port', () => h.scenario('https-on', async () => {
    const { page, responses, novnc, url } = await open(plain());
    // Either status that keeps the method; whether the browser keeps it is
    // what the next step finds out.
    const [redirect, landed] = responses;
    assert.equal(redirect.url, plain());
    assert.ok([307, 308].includes(redirect.status), `answered ${redirect.status}`);
    assert.deepEqual(landed, { url: `https://${machine.address}:${webPort}/`, status: 200 });
    assert.equal(url, `https://${machine.address}:${webPort}/`);
    assert.equal(novnc, true);
    await page.close();
  }));

  it('started again without https: the same browser loads the page over plain http', () => h.scenario('https-off', async () => {
    await pelmora.stop();
    await fs.writeFile(path.join(cwd, 'config.toml'), config(webPort, false));
    pelmora = await machine.startPelmora('pelmora-plain', machine.server, cwd, webPort);
    // A browser that kept the redirect goes to https itself and fails on a
    // server that answers in plain text: goto throws.
    const { page, responses, problems, novnc, url } = await open(plain());
    assert.deepEqual(responses[0], { url: plain(), status: 200 });
    assert.equal(url, plain());
    assert.equal(novnc, true);
    assert.deepEqual(problems, []);
    await page.close();
  }));
});
