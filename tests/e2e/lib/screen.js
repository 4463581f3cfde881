// The VNC server's screen as the scenarios set it up and check it: its size,
// and the pictures they put on it.

// The screen is smaller than the browser's window, so noVNC shows it unscaled and
// canvas coordinates are the VNC server's coordinates.
export const SCREEN = { width: 640, height: 480 };

// A screen-sized image of random bits (rows of whole bytes, lowest bit
// leftmost, as X bitmaps have them), the same for the same seed.
export function randomBitmap(seed, width = SCREEN.width, height = SCREEN.height) {
  const bits = Buffer.alloc((width / 8) * height);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < bits.length; i++) {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    bits[i] = state & 0xff;
  }
  return bits;
}

export function toXbm(bits, width, height) {
  const hex = Array.from(bits, (b) => `0x${b.toString(16).padStart(2, '0')}`);
  const rows = [];
  for (let i = 0; i < hex.length; i += 16) rows.push(`  ${hex.slice(i, i + 16).join(', ')}`);
  return `#define root_width ${width}\n#define root_height ${height}\n` +
    `static unsigned char root_bits[] = {\n${rows.join(',\n')}\n};\n`;
}
