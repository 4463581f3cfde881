// The two desks that docs/reverse-proxy.md sets up behind one proxy name
// (/desk1/ and /desk2/, each its own VNC server and pelmora with the page's
// config.toml), the login the proxies ask for, and the page helpers the proxy
// scenarios work them with: a page that logs in when asked, its WebSockets
// watched, and a pointer moved to a VNC server's own coordinates.

import { waitFor } from './services.js';
import { screenPoint } from './novnc.js';
import { localConfig } from './nginx.js';

export const LOGIN = { user: 'alice', password: 'c0rrect h0rse' };

// Fresh records each call: a scenario file fills in its desks' servers and pages.
export function twoDesks() {
  return [
    { name: 'desk1', documentedPort: 6081, password: 'd1~pass', colours: ['#2e8b57', '#cd5c5c'] },
    { name: 'desk2', documentedPort: 6082, password: 'd2&pass', colours: ['#6a5acd', '#daa520'] },
  ];
}

// Starts each desk's VNC server and pelmora with `config` (the page's
// config.toml) localised; `configTail(desk)` is appended to a desk's file.
// Returns the proxies' `upstreams`: each documented port to this run's.
export async function startDesks(h, desks, config, { configTail = () => '' } = {}) {
  for (const desk of desks) {
    desk.vnc = await h.startVncServer({ password: desk.password, colour: desk.colours[0], desktop: `pelmora-e2e-${desk.name}` });
    const vncServerAddr = `127.0.0.1:${desk.vnc.port}`;
    desk.pelmora = await h.startPelmora({ configText: (webPort) => localConfig(config, { webPort, vncServerAddr }) + configTail(desk) });
  }
  return Object.fromEntries(desks.map((d) => [d.documentedPort, d.pelmora.webPort]));
}

// A page that logs in to the proxy when asked, its WebSockets watched, at `url`.
export async function openLoggedIn(session, url) {
  const page = await session.newPage();
  await page.authenticate({ username: LOGIN.user, password: LOGIN.password });
  const watcher = await page.watch();
  await page.goto(url);
  return { page, watcher };
}

// The same, kept as the desk's own page.
export async function openDesk(session, desk, url) {
  Object.assign(desk, await openLoggedIn(session, url));
}

export const sockets = async (desk) => (await desk.watcher.report()).sockets;

// Moves the mouse on the desk's page to (x, y) of its screen and waits for
// its VNC server to see the pointer there.
export async function pointerTo(desk, x, y) {
  const { px, py } = await screenPoint(desk.page, x, y);
  await desk.page.mouse.move(px, py, { steps: 3 });
  await waitFor(`${desk.name}'s pointer at (${x},${y})`, () => {
    const p = desk.vnc.pointer();
    return p.x === x && p.y === y;
  }, { timeout: 10000 });
}
