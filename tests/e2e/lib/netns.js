// Machines on one network, of the test's own, in the range kept for
// benchmarks. Two machines: two network namespaces joined by a veth pair,
// "server" at 198.18.0.1 and "client" at 198.18.0.2 (nothing outside the two
// namespaces has these addresses or can reach them). One machine beside this
// one: a namespace joined to this machine's own network by a veth pair, on a
// /30 of 198.19.0.0/16 picked by the test's pid, so that a browser here
// reaches a server there by an address that is not loopback, and the server
// sees it come from one. Made with ip, so they need root; the harness
// removes them when it closes. Also here: what a browser on one of them
// would get from a web server, and pelmora started on one.

import { existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { PELMORA, waitFor } from './services.js';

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

// What both kinds of machine offer, `h` the harness.
function onMachines(h) {
  const statusFrom = (ns, host, port) => {
    const r = spawnSync(IP, ['netns', 'exec', ns, process.execPath, '-e', ASK, host, String(port)],
      { encoding: 'utf8', timeout: 15000 });
    if (r.status !== 0) throw new Error(`asking ${host}:${port} from ${ns} failed: ${r.stderr || r.error}`);
    return r.stdout;
  };
  const spawn = (name, ns, cmd, args, options) => h.spawn(name, IP, ['netns', 'exec', ns, cmd, ...args], options);
  return {
    // `cmd` with `args`, run by the harness on `ns`.
    spawn,
    statusFrom,
    // pelmora started on `ns` in the folder `cwd` (its config.toml written
    // already), once it serves the page on `port` to its own machine.
    startPelmora: async (name, ns, cwd, port) => {
      const pelmora = spawn(name, ns, PELMORA, [], { cwd });
      await waitFor(`${name} to answer on its own machine`, () => {
        if (!pelmora.alive) throw new Error(`${name} ended ${JSON.stringify(pelmora.exited)}: ${pelmora.stderr}`);
        return statusFrom(ns, '127.0.0.1', port) === 'HTTP/1.0 200 OK';
      }, { timeout: 10000 });
      return pelmora;
    },
  };
}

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
  return { ...machines, ...onMachines(h) };
}

// The machine beside this one: `server` its namespace, `address` where this
// machine reaches it. Deleting the namespace takes the pair's end here too.
export function makeMachineBeside(h) {
  const server = `pelmora-e2e-${process.pid}-beside`;
  const net = `198.19.${process.pid % 256}`;
  const base = (Math.floor(process.pid / 256) % 64) * 4;
  const address = `${net}.${base + 1}`;
  // Interface names hold 15 bytes.
  const here = `pe2e${process.pid}`.slice(0, 15);
  h.onClose(() => { spawnSync(IP, ['netns', 'del', server], { timeout: 10000 }); });
  ip('netns', 'add', server);
  ip('-n', server, 'link', 'set', 'lo', 'up');
  ip('link', 'add', here, 'type', 'veth', 'peer', 'name', 'veth-s', 'netns', server);
  // No IPv6 link-local address either end: one would come a second or so
  // after the link is up, once its duplicate check ends, and a browser here
  // takes that for a change of network and fails the loads it has under way
  // (ERR_NETWORK_CHANGED in Chromium).
  ip('link', 'set', here, 'addrgenmode', 'none');
  ip('-n', server, 'link', 'set', 'veth-s', 'addrgenmode', 'none');
  ip('-n', server, 'addr', 'add', `${address}/30`, 'dev', 'veth-s');
  ip('addr', 'add', `${net}.${base + 2}/30`, 'dev', here);
  ip('-n', server, 'link', 'set', 'veth-s', 'up');
  ip('link', 'set', here, 'up');
  return { server, address, ...onMachines(h) };
}
