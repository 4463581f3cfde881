// What the tests read off a noVNC page, and how they act on it as a user would:
// the connection state noVNC shows, its status line and dialogs, the pixels of
// the remote screen's canvas, and pointer positions on that canvas. `page` is
// an engine adapter's page (./chromium.js, ./firefox.js).

import { SCREEN } from './screen.js';
import { waitFor } from './services.js';

const CANVAS = '#noVNC_container canvas';

export function rgb(hex) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`);
  return m.slice(1).map((h) => parseInt(h, 16));
}

export async function pageState(page) {
  return page.evaluate(() => {
    const cls = document.documentElement.classList;
    const status = document.getElementById('noVNC_status');
    return {
      connected: cls.contains('noVNC_connected'),
      connecting: cls.contains('noVNC_connecting'),
      title: document.title,
      status: status?.textContent ?? '',
      statusShown: status?.classList.contains('noVNC_open') ?? false,
      statusError: status?.classList.contains('noVNC_status_error') ?? false,
      connectDialogOpen: open('noVNC_connect_dlg'),
      credentialsDialogOpen: open('noVNC_credentials_dlg'),
      // What the credentials dialog asks for: noVNC hides the fields the
      // server's security type does not need (a user name, for VNC
      // authentication).
      credentialsAsked: open('noVNC_credentials_dlg') ? {
        username: !document.getElementById('noVNC_username_block').classList.contains('noVNC_hidden'),
        password: !document.getElementById('noVNC_password_block').classList.contains('noVNC_hidden'),
      } : null,
      // Shown with the server's key fingerprint for a server that has one
      // (RealVNC's RA2 types) until the user accepts or refuses it.
      verifyServerDialogOpen: open('noVNC_verify_server_dlg'),
    };
    function open(id) {
      return document.getElementById(id)?.classList.contains('noVNC_open') ?? false;
    }
  });
}

// Answers noVNC's credentials dialog as a user does: waits for it, types into
// each field it shows and sends them. Returns which fields it showed; a field
// shown without a value to type fails.
export async function sendCredentials(page, { username, password }, timeout = 15000) {
  const asked = await waitFor('noVNC to ask for credentials', async () => (await pageState(page)).credentialsAsked || false, { timeout });
  // noVNC puts the cursor into the dialog's first field 100 ms after it opens
  // it (a timer set as it opens it): typing before that would lose keys to
  // the field it leaves. Its focus may also come to nothing: in Firefox, on
  // a page kept busy until that timer is due (a loaded machine), the
  // dialog's fade-in has not begun when it fires, and a field still hidden
  // takes no focus. So the test waits for that timer itself,
  // with a timer of its own set after the dialog was seen open, which
  // fires after noVNC's (timers of equal delay run in the order set), and
  // then clicks into each field as a user does.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
  for (const [field, value] of [['username', username], ['password', password]]) {
    if (!asked[field]) continue;
    if (value === undefined) throw new Error(`noVNC asks for a ${field}, and the test has none to give`);
    // noVNC keeps the user name of the last try in its field: start empty,
    // as a user who types it again.
    await page.evaluate((id) => { document.getElementById(id).value = ''; }, `noVNC_${field}_input`);
    await page.click(`#noVNC_${field}_input`);
    await page.keyboard.type(value);
  }
  await page.click('#noVNC_credentials_button');
  return asked;
}

// Waits until noVNC shows a session with the given desktop: it puts the
// desktop name, which only the VNC server knows, into the page title. A page
// that waits for the user instead (a credentials or verify-server dialog)
// fails at once, saying so.
export async function waitConnected(page, desktop, timeout = 20000) {
  return waitFor(`noVNC to show a session with ${desktop}`, async () => {
    const s = await pageState(page);
    if (s.credentialsDialogOpen || s.verifyServerDialogOpen) {
      throw new WaitingForUser(`noVNC waits for the user: ${JSON.stringify(s)}`);
    }
    return s.connected && s.title.includes(desktop) ? s : false;
  }, { timeout, stopOn: WaitingForUser });
}

class WaitingForUser extends Error {}

export async function waitStatus(page, pattern, timeout = 20000) {
  return waitFor(`noVNC's status to match ${pattern}`, async () => {
    const s = await pageState(page);
    return pattern.test(s.status) && s.statusShown ? s : false;
  }, { timeout });
}

// A grid over the whole screen, edges included.
export const SAMPLE_POINTS = (() => {
  const pts = [];
  for (const fx of [0, 0.25, 0.5, 0.75, 1]) {
    for (const fy of [0, 0.33, 0.66, 1]) {
      pts.push([Math.min(SCREEN.width - 1, Math.round(fx * SCREEN.width)), Math.min(SCREEN.height - 1, Math.round(fy * SCREEN.height))]);
    }
  }
  return pts;
})();

export async function canvasPixels(page, points = SAMPLE_POINTS) {
  return page.evaluate(({ selector, points }) => {
    const canvas = document.querySelector(selector);
    if (!canvas) return { missing: true };
    const ctx = canvas.getContext('2d');
    return {
      width: canvas.width,
      height: canvas.height,
      pixels: points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3))),
    };
  }, { selector: CANVAS, points });
}

// Waits until every sampled pixel of the remote screen shows `hex`.
export async function waitForScreenColour(page, hex, timeout = 15000) {
  const want = rgb(hex);
  let last;
  try {
    return await waitFor(`the remote screen to show ${hex}`, async () => {
      last = await canvasPixels(page);
      if (last.missing || last.width !== SCREEN.width || last.height !== SCREEN.height) return false;
      return last.pixels.every((p) => p.every((v, i) => v === want[i])) ? last : false;
    }, { timeout });
  } catch (err) {
    err.message += `; canvas ${last?.width}x${last?.height}, pixels ${JSON.stringify(last?.pixels)}`;
    throw err;
  }
}

// Waits until the whole remote screen shows the 1-bit image `bits` in `fg`
// and `bg`, pixel for pixel.
export async function waitForScreenBitmap(page, bits, fg, bg, timeout = 20000) {
  let last;
  try {
    return await waitFor('the remote screen to show the image', async () => {
      last = await page.evaluate(({ selector, bits, fg, bg }) => {
        const canvas = document.querySelector(selector);
        if (!canvas) return { missing: true };
        const { width, height } = canvas;
        const data = canvas.getContext('2d').getImageData(0, 0, width, height).data;
        let wrong = 0;
        let first;
        for (let y = 0; y < height; y++) {
          for (let x = 0; x < width; x++) {
            const set = (bits[y * (width / 8) + (x >> 3)] >> (x & 7)) & 1;
            const want = set ? fg : bg;
            const at = (y * width + x) * 4;
            if (data[at] !== want[0] || data[at + 1] !== want[1] || data[at + 2] !== want[2]) {
              wrong += 1;
              first ??= { x, y, got: [data[at], data[at + 1], data[at + 2]], want };
            }
          }
        }
        return { width, height, wrong, first };
      }, { selector: CANVAS, bits: Array.from(bits), fg: rgb(fg), bg: rgb(bg) });
      return !last.missing && last.width === SCREEN.width && last.height === SCREEN.height && last.wrong === 0 ? last : false;
    }, { timeout, interval: 250 });
  } catch (err) {
    err.message += `; ${JSON.stringify(last)}`;
    throw err;
  }
}

// The page coordinates of screen point (x, y), once nothing of noVNC's own
// (status line, control bar) lies over it.
export async function screenPoint(page, x, y) {
  const box = await page.boundingBox(CANVAS);
  if (!box || Math.round(box.width) !== SCREEN.width || Math.round(box.height) !== SCREEN.height) {
    throw new Error(`the screen is not shown unscaled: ${JSON.stringify(box)}`);
  }
  const px = box.x + x + 0.5;
  const py = box.y + y + 0.5;
  await waitFor(`screen point (${x},${y}) to be uncovered`, () => page.evaluate(({ selector, px, py }) =>
    document.elementFromPoint(px, py) === document.querySelector(selector), { selector: CANVAS, px, py }), { timeout: 10000 });
  return { px, py };
}
