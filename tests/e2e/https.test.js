// From another device on the network: the page opened by this machine's LAN
// name, against a VNC server that offers only RealVNC's RA2ne, whose log-in
// needs Web Crypto and so a secure context. pelmora runs with `https = true`
// and the certificates it makes itself; the browser trusts pelmora's
// authority (pelmora-ca.crt) and nothing else of it, as a user does once:
// imported into the NSS database the browser reads, as Firefox's
// Authorities, Import and Chromium's Manage certificates put it there, with
// no switch of the browser's. Over https the page is a secure context and
// shows the desktop; over plain http by the same name it is not, and the
// log-in stops before noVNC can even show the server's identity. A name
// added to allowed_hosts and a restart later, the page by that name is
// trusted with no new import; another pelmora's authority is not.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fs } from 'node:fs';
import * as path from 'node:path';
import { Harness, waitFor } from './lib/services.js';
import { pageState, sendCredentials, waitConnected, waitForScreenColour } from './lib/novnc.js';

// Made up, and known to the browser alone: neither localhost nor an address,
// so nothing but the scheme can make the page a secure context.
const LAN_NAME = 'pelmora-e2e.lan';
// The name a user adds later, as pelmora's console hint tells them to.
const NEW_NAME = 'pelmora-e2e-new.lan';
const PASSWORD = 'ra2&pw';
const COLOUR = '#2e8b57';
const INSECURE = /^Running without HTTPS is not recommended, crashes or other issues are likely\.$/;

const config = (vncServerAddr, names = [LAN_NAME]) => (webPort) =>
  `web_port = ${webPort}\n` +
  `vnc_server_addr = "${vncServerAddr}"\n` +
  'auto_open_browser = false\n' +
  'vnc_password = ""\n' +
  'language = "en"\n' +
  'https = true\n' +
  `allowed_hosts = ${JSON.stringify(names)}\n`;

describe('from another device by a LAN name, to a VNC server that offers only RA2ne', { timeout: 240000 }, () => {
  let h, vnc, pelmora, session;

  before(async () => {
    h = await Harness.create('https');
    await h.scenario('set-up', async () => {
      vnc = await h.startVncServer({ password: PASSWORD, colour: COLOUR, desktop: 'pelmora-e2e-https', security: 'RA2ne' });
      pelmora = await h.startPelmora({ configText: config(`127.0.0.1:${vnc.port}`) });
      session = await h.openBrowser({ trustAuthority: path.join(pelmora.cwd, 'pelmora-ca.crt'), lanName: `${LAN_NAME},${NEW_NAME}` });
    });
  }, { timeout: 90000 });
  after(async () => { await h?.close(); }, { timeout: 60000 });

  // What a user does on either scheme: opens the page and clicks Connect.
  // Returns the page, its watcher and what the page was before Connect.
  async function openAndConnect(origin) {
    const page = await session.newPage();
    const watcher = await page.watch();
    await page.goto(`${origin}/`);
    const loaded = await page.evaluate(() => ({ secure: window.isSecureContext, subtle: globalThis.crypto?.subtle !== undefined }));
    // noVNC puts its warning up before it ends its start.
    await waitFor('noVNC to start', () => page.evaluate(() => !document.documentElement.classList.contains('noVNC_loading')));
    loaded.state = await pageState(page);
    await page.click('#noVNC_connect_button');
    return { page, watcher, loaded };
  }

  it('over https: a secure context, the server\'s identity and the password asked for, the desktop shown', () => h.scenario('https', async () => {
    const origin = `https://${LAN_NAME}:${pelmora.webPort}`;
    const { page, watcher, loaded } = await openAndConnect(origin);
    assert.equal(page.url(), `${origin}/`);
    assert.deepEqual({ secure: loaded.secure, subtle: loaded.subtle }, { secure: true, subtle: true });
    assert.equal(loaded.state.statusShown, false, `noVNC warned: ${loaded.state.status}`);
    // RA2ne first shows the server's RSA key for the user to approve, then
    // asks for the password alone (no user name).
    await waitFor('noVNC to show the server\'s identity', async () => (await pageState(page)).verifyServerDialogOpen);
    await page.click('#noVNC_approve_server_button');
    assert.deepEqual(await sendCredentials(page, { password: PASSWORD }), { username: false, password: true });
    await waitConnected(page, vnc.desktop);
    await waitForScreenColour(page, COLOUR);
    const seen = await watcher.report();
    assert.deepEqual(seen.sockets.map((s) => s.url), [`wss://${LAN_NAME}:${pelmora.webPort}/websockify`]);
    assert.deepEqual(seen.problems, []);
    assert.equal(vnc.connections().accepted.length, 1);
  }));

  // The browser reaches the name at loopback, so pelmora serves plain http
  // here as it does for this machine, rather than sending it on to https as
  // it would for another device: the page loads, and only its name, which is
  // not localhost, keeps it from being a secure context. That is the page a
  // user on another device got before pelmora spoke TLS.
  it('over plain http by the same name: no secure context, and the log-in stops before the server\'s identity', () => h.scenario('http', async () => {
    const origin = `http://${LAN_NAME}:${pelmora.webPort}`;
    const before = vnc.connections().accepted.length;
    const { page, watcher, loaded } = await openAndConnect(origin);
    assert.equal(page.url(), `${origin}/`);
    assert.deepEqual({ secure: loaded.secure, subtle: loaded.subtle }, { secure: false, subtle: false });
    assert.match(loaded.state.status, INSECURE);
    assert.equal(loaded.state.statusError, true);
    // noVNC takes the fingerprint of the server's key with Web Crypto, which
    // is not there: its handler throws and the dialog never opens, so the
    // log-in waits for an approval the user cannot give.
    const problems = await waitFor('the page to fail on the missing Web Crypto', async () => {
      const seen = await watcher.report();
      return seen.problems.some((p) => p.startsWith('uncaught: ') && /digest|subtle/.test(p)) ? seen.problems : false;
    }, { timeout: 15000 });
    assert.ok(problems.includes('console error: noVNC requires a secure context (TLS). Expect crashes!'), problems.join('\n'));
    const state = await pageState(page);
    assert.deepEqual({ connected: state.connected, verify: state.verifyServerDialogOpen, credentials: state.credentialsDialogOpen },
      { connected: false, verify: false, credentials: false });
    const { sockets } = await watcher.report();
    assert.deepEqual(sockets.map((s) => s.url), [`ws://${LAN_NAME}:${pelmora.webPort}/websockify`]);
    // The relay worked: the VNC server got the client, which offered RA2ne.
    assert.equal(vnc.connections().accepted.length, before + 1);
  }));

  // What `goto` gives for a page the browser refuses: the engine's word for why.
  async function refusal(url) {
    const page = await session.newPage();
    try {
      return await page.goto(url).then(() => 'loaded', (err) => err.message);
    } finally {
      await page.close();
    }
  }

  it('a name added to allowed_hosts and pelmora started again: that name trusted with no new import', () => h.scenario('new-name', async () => {
    // Before: the certificate does not carry the name.
    assert.match(await refusal(`https://${NEW_NAME}:${pelmora.webPort}/`),
      /ERR_CERT_COMMON_NAME_INVALID|SSL_ERROR_BAD_CERT_DOMAIN/);
    const authority = await fs.readFile(path.join(pelmora.cwd, 'pelmora-ca.crt'), 'utf8');
    await h.restartPelmora(pelmora, { configText: config(`127.0.0.1:${vnc.port}`, [LAN_NAME, NEW_NAME]) });
    assert.ok(pelmora.lines().some((l) => l.startsWith('Certificate pelmora-tls.crt made anew (the names or addresses changed)')),
      pelmora.lines().join('\n'));
    assert.equal(await fs.readFile(path.join(pelmora.cwd, 'pelmora-ca.crt'), 'utf8'), authority);
    const page = await session.newPage();
    await page.goto(`https://${NEW_NAME}:${pelmora.webPort}/`);
    assert.equal(page.url(), `https://${NEW_NAME}:${pelmora.webPort}/`);
    assert.equal(await page.evaluate(() => window.isSecureContext), true);
    await page.close();
  }));

  // The control that the browser trusts pelmora's authority and no other: a
  // second pelmora in a folder of its own makes its own, for the same name.
  it('another pelmora\'s authority for the same name is refused', () => h.scenario('other-authority', async () => {
    const other = await h.startPelmora({ configText: config(`127.0.0.1:${vnc.port}`) });
    assert.match(await refusal(`https://${LAN_NAME}:${other.webPort}/`), /ERR_CERT_AUTHORITY_INVALID|SEC_ERROR_UNKNOWN_ISSUER/);
  }));
});
