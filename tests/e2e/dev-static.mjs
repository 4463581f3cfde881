import { Harness, freePort, waitFor } from './lib/services.js';
import { watchPage, pageState } from './lib/novnc.js';
import { spawn } from 'node:child_process';
import * as fs from 'node:fs/promises';
import * as path from 'node:path';
const T0 = Date.now(); const h = await Harness.create('dev');
try {
  const vnc = await h.startVncServer({ password: 'p&s #1%', colour: '#3a7bd5' });
  console.log("vnc", vnc.display, vnc.port, Date.now() - T0);
  const port = await freePort();
  const web = h.spawn('http', 'python3', ['-m', 'http.server', '-b', '127.0.0.1', String(port), '-d', '/tmp/novnc-e2e/usr/share/novnc']);
  await waitFor('http', async () => (await fetch(`http://127.0.0.1:${port}/vnc.html`)).ok);
  const bdir = path.join(h.dir, 'browser'); await fs.mkdir(bdir);
  const cdp = await freePort();
  const opener = h.spawn('opener', path.resolve('bin/xdg-open'), [`http://localhost:${port}/vnc.html?autoconnect=true&password=p%26s`], { env: h.env({ PELMORA_E2E_BROWSER_DIR: bdir, PELMORA_E2E_CDP_PORT: String(cdp) }) });
  const p = { browserDir: bdir, cdpPort: cdp, origin: `http://localhost:${port}` };
  const t0 = Date.now();
  const { page, context } = await h.attachBrowser(p);
  console.log('attached', Date.now() - t0, page.url());
  const p2 = await context.newPage();
  const seen = watchPage(p2);
  await p2.goto(`http://localhost:${port}/vnc.html?autoconnect=true`); console.log("goto", Date.now() - T0);
  await new Promise(r => setTimeout(r, 2000));
  console.log(await pageState(page));
  console.log(seen.problems, seen.responses.length, seen.sockets);
  await p2.screenshot({ path: '/tmp/dev/p2.png' });
  console.log(await fs.readFile(path.join(bdir, 'open-calls'), 'utf8'));
} finally {
  const c0 = Date.now(); await h.close(); console.log("close ms", Date.now() - c0, "total", Date.now() - T0);
}
