// Two machines on one network, of the test's own: two network namespaces
// joined by a veth pair, "server" at 198.18.0.1 and "client" at 198.18.0.2
// (the range kept for benchmarks; nothing outside the two namespaces has
// these addresses or can reach them). Made with ip, so it needs root; the
// harness removes both when it closes. Also here: what a browser on one of
// them would get from a web server.

import { existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';

const IP = '/usr/sbin/ip';
export const SERVER_ADDRESS = '198.18.0.1';

// Why two machines cannot be made here; undefined when they can.
export function cannotMakeMachines() {
  if (process.getuid?.() !== 0) return 'needs root for network namespaces of its own';
  if (!existsSync(IP)) return `needs ${IP} (Debian package iproute2)`;
  return undefined;
}

function ip(...args) {
  const r = spawnSync(IP, args, { encoding: 'utf8', timeout: 10000 });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')} failed: ${r.stderr || r.error}`);
}

// Asked in a process of its own inside the namespace: the status line of
// GET /index.html, or nothing when no connection is taken.
const ASK = `
const [host, port] = process.argv.slice(1);
const socket = require('node:net').connect({ host, port: Number(port) });
let got = '';
socket.setTimeout(5000, () => socket.destroy());
socket.on('connect', () => socket.write('GET /index.html HTTP/1.0\\r\\n\\r\\n'));
socket.on('data', (piece) => {
  got += piece;
  if (got.includes('\\r\\n')) { process.stdout.write(got.split('\\r\\n')[0]); process.exit(0); }
});
socket.on('error', () => process.exit(0));
socket.on('close', () => process.exit(0));
`;

export function makeTwoMachines(h) {
  const tag = `pelmora-e2e-${process.pid}`;
  const machines = { server: `${tag}-server`, client: `${tag}-client` };
  h.onClose(() => {
    for (const ns of Object.values(machines)) spawnSync(IP, ['netns', 'del', ns], { timeout: 10000 });
  });
  for (const ns of Object.values(machines)) {
    ip('netns', 'add', ns);
    ip('-n', ns, 'link', 'set', 'lo', 'up');
  }
  ip('link', 'add', 'veth-s', 'netns', machines.server, 'type', 'veth', 'peer', 'name', 'veth-c', 'netns', machines.client);
  ip('-n', machines.server, 'addr', 'add', `${SERVER_ADDRESS}/24`, 'dev', 'veth-s');
  ip('-n', machines.client, 'addr', 'add', '198.18.0.2/24', 'dev', 'veth-c');
  ip('-n', machines.server, 'link', 'set', 'veth-s', 'up');
  ip('-n', machines.client, 'link', 'set', 'veth-c', 'up');
  return {
    ...machines,
    // `cmd` with `args`, run by the harness on `ns`.
    spawn: (name, ns, cmd, args, options) => h.spawn(name, IP, ['netns', 'exec', ns, cmd, ...args], options),
    statusFrom: (ns, host, port) => {
      const r = spawnSync(IP, ['netns', 'exec', ns, process.execPath, '-e', ASK, host, String(port)],
        { encoding: 'utf8', timeout: 15000 });
      if (r.status !== 0) throw new Error(`asking ${host}:${port} from ${ns} failed: ${r.stderr || r.error}`);
      return r.stdout;
    },
  };
}
