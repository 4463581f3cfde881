// What the X server saw: the key and button events `xev -root` prints.

// Parses what `xev -root` prints into its key and button events. An event
// still being written (its last line not out yet) is left for the next look.
export function parseXevEvents(text) {
  const events = [];
  for (const block of text.split(/\n\s*\n/)) {
    const head = block.match(/^\s*(KeyPress|KeyRelease|ButtonPress|ButtonRelease) event/);
    if (!head) continue;
    if (!(head[1].startsWith('Key') ? /XFilterEvent returns: \w+\s*$/ : /same_screen \w+\s*$/).test(block)) continue;
    const type = head[1];
    const root = block.match(/root:\((-?\d+),(-?\d+)\)/);
    const event = { type, x: root ? Number(root[1]) : undefined, y: root ? Number(root[2]) : undefined };
    if (type.startsWith('Key')) {
      const keysym = block.match(/\(keysym 0x[0-9a-f]+, ([^)]+)\)/);
      event.keysym = keysym ? keysym[1] : undefined;
      const text = block.match(/XLookupString gives (\d+) bytes: (?:\(([0-9a-f ]+)\))?/);
      event.text = text && text[2]
        ? Buffer.from(text[2].trim().split(/\s+/).map((h) => parseInt(h, 16))).toString('latin1')
        : '';
    } else {
      const button = block.match(/button (\d+)/);
      event.button = button ? Number(button[1]) : undefined;
    }
    events.push(event);
  }
  return events;
}
