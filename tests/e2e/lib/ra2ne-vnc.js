// TigerVNC 1.15's Xvnc, the first TigerVNC in Debian (13, trixie) with
// RealVNC's RSA-AES security types, from the Debian 13 tree that
// scripts/install-e2e-deps makes under .deps/trixie. It runs through that
// tree's own dynamic loader and libraries, with no chroot and no root, so
// that it shares this machine's /tmp/.X11-unix with xsetroot and xev (and the
// keymap compiler xkbcomp and its data are this machine's, as for Debian 12's
// Xvnc).
//
// How TigerVNC 1.15 authenticates RA2ne (RSA-AES with the RFB stream itself
// left unencrypted after the log-in, security type 6):
// - `-SecurityTypes RA2ne` offers it alone;
// - `-RSAKey FILE` names the server's RSA private key, PEM (PKCS#1 or
//   PKCS#8). It is required: without it each client is dropped with "Failed
//   to open key file";
// - by default the client sends a password only, checked against the VNC
//   password file of `-rfbauth`/`-PasswordFile` (made by `vncpasswd -f`, its
//   first 8 characters count, as for VncAuth);
// - with `-RequireUsername` it sends a user name and a password, checked
//   through PAM (service `-PAMService`, default vnc) for the users listed in
//   `-PlainUsers`, which would need PAM set up for that service.

import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import * as fs from 'node:fs/promises';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const TRIXIE_TREE = process.env.PELMORA_TRIXIE_TREE ??
  path.resolve(here, '..', '..', '..', '.deps', 'trixie');
const MARKER = 'debootstrap minbase trixie: tigervnc-standalone-server tigervnc-tools';

// What is missing for an RA2ne server, as the one line the prerequisites
// check lists, or nothing.
export function ra2neMissing() {
  const made = existsSync(path.join(TRIXIE_TREE, '.made')) &&
    readFileSync(path.join(TRIXIE_TREE, '.made'), 'utf8').trim() === MARKER;
  return made ? undefined : `the Debian 13 tree with TigerVNC 1.15 at ${TRIXIE_TREE}`;
}

// The command and leading arguments that run the tree's Xvnc.
export function ra2neXvncCommand() {
  const loader = path.join(TRIXIE_TREE, 'usr', 'lib64', 'ld-linux-x86-64.so.2');
  const libraries = path.join(TRIXIE_TREE, 'usr', 'lib', 'x86_64-linux-gnu');
  return { cmd: loader, args: ['--library-path', libraries, path.join(TRIXIE_TREE, 'usr', 'bin', 'Xtigervnc')] };
}

// Writes a new 2048-bit RSA key for -RSAKey to `file`.
export async function writeRsaKey(file) {
  const made = spawnSync('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048'],
    { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`openssl genpkey failed: ${made.stderr}`);
  await fs.writeFile(file, made.stdout, { mode: 0o600 });
}
