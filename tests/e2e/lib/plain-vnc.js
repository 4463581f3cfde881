// A VNC server of the few lines it takes to log a user in by name and
// password: RFB 3.8 with VeNCrypt's Plain type only (what servers with system
// accounts offer, and what no TigerVNC server on Debian 12 does without a PAM
// user of its own). It records every log-in it is sent, takes the ones in
// `users`, refuses the others with `REFUSAL`, and once a client is in sends
// the desktop's name and size and nothing more: enough for the page to count
// as connected. Runs in the test's own process, on loopback.

import * as net from 'node:net';

export const REFUSAL = 'user name or password not accepted';

const VENCRYPT = 19;
const PLAIN = 256;

export async function startPlainVncServer({ users, desktop, width = 320, height = 200 }) {
  const logins = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    serve(socket).catch(() => socket.destroy());
  });

  async function serve(socket) {
    const read = reader(socket);
    socket.write('RFB 003.008\n');
    await read(12);
    socket.write(Buffer.from([1, VENCRYPT]));
    if ((await read(1))[0] !== VENCRYPT) throw new Error('not VeNCrypt');
    socket.write(Buffer.from([0, 2]));
    await read(2);
    const subtypes = Buffer.alloc(6);
    subtypes.writeUInt8(0, 0); // the version is taken
    subtypes.writeUInt8(1, 1);
    subtypes.writeUInt32BE(PLAIN, 2);
    socket.write(subtypes);
    if ((await read(4)).readUInt32BE(0) !== PLAIN) throw new Error('not Plain');
    const lengths = await read(8);
    const username = (await read(lengths.readUInt32BE(0))).toString('utf8');
    const password = (await read(lengths.readUInt32BE(4))).toString('utf8');
    logins.push({ username, password });
    if (users[username] !== password) {
      const reason = Buffer.from(REFUSAL);
      const refusal = Buffer.alloc(8);
      refusal.writeUInt32BE(1, 0);
      refusal.writeUInt32BE(reason.length, 4);
      socket.end(Buffer.concat([refusal, reason]));
      return;
    }
    socket.write(Buffer.alloc(4)); // SecurityResult: OK
    await read(1); // ClientInit
    const name = Buffer.from(desktop);
    const init = Buffer.alloc(24);
    init.writeUInt16BE(width, 0);
    init.writeUInt16BE(height, 2);
    // 32 bits per pixel, depth 24, little-endian, true colour, 8 bits each.
    Buffer.from([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0]).copy(init, 4);
    init.writeUInt32BE(name.length, 20);
    socket.write(Buffer.concat([init, name]));
    // Whatever the client asks for from here on is left unanswered.
    socket.resume();
  }

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    desktop,
    logins: () => [...logins],
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    }),
  };
}

// read(n) resolves with the next n bytes the socket receives.
function reader(socket) {
  let buffered = Buffer.alloc(0);
  let waiting = null;
  socket.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    waiting?.();
  });
  socket.on('close', () => waiting?.(new Error('closed')));
  return (n) => new Promise((resolve, reject) => {
    const take = (err) => {
      if (err) { waiting = null; reject(err); return; }
      if (buffered.length < n) return;
      waiting = null;
      const out = buffered.subarray(0, n);
      buffered = buffered.subarray(n);
      resolve(out);
    };
    waiting = take;
    take();
  });
}
