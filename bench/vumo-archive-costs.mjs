// What costly archive shapes cost extractTarGz and bsdtar, side by side in one run: a member
// named by a 100,000-byte path, chains of nested folders, folders with long names, and 100,000
// empty files, links and folders. Each extraction runs in a process of its own under
// /usr/bin/time (wall time, peak resident memory); as root, both run as an ordinary account.
// Prints medians; never fails. A run is stopped after LIMIT_SECONDS (default 600); BSDTAR=0
// leaves bsdtar out (to measure another build, given by VUMO_ADDON_DIR, alone).
//   node bench/vumo-archive-costs.mjs [rounds=3] [rowFilter]
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { tarHeader } from '../native/testing/tar_header.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const rounds = Number(process.argv[2] ?? 3);
const filter = new RegExp(process.argv[3] ?? '.');
const candidate = path.join(here, 'archive-candidate.mjs');
const limitSeconds = Number(process.env.LIMIT_SECONDS ?? 600);
const withBsdtar = process.env.BSDTAR !== '0';
const asUser = process.getuid() === 0
  ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];

// Blocks of a tar stream.
const pad = (bytes) => Buffer.alloc((512 - (bytes.length % 512)) % 512);
// A member of any name length: a GNU long-name record first when the header cannot hold it.
function member(name, options = {}) {
  const parts = [];
  if (Buffer.byteLength(name) > 99) {
    const bytes = Buffer.from(name + '\u0000');
    parts.push(tarHeader('././@LongLink', { type: 'L', size: bytes.length, gnu: true }), bytes,
      pad(bytes));
  }
  const data = Buffer.from(options.data ?? '');
  parts.push(tarHeader(name.slice(0, 99), { ...options, size: data.length }), data, pad(data));
  return parts;
}
const end = Buffer.alloc(1024);
const gzip = (parts) => zlib.gzipSync(Buffer.concat(parts), { level: 1 });

// A folder member named `head` + `shared` + `tail`, as gzip members of its own around the shared
// part, compressed once: names of a mebibyte each cost little to make.
function longFolder(head, shared, gzShared, tail) {
  const name = head + shared + tail;
  const bytes = Buffer.from(name + '\u0000');
  const record = tarHeader('././@LongLink', { type: 'L', size: bytes.length, gnu: true });
  return [
    zlib.gzipSync(Buffer.concat([record, Buffer.from(head)])),
    gzShared,
    zlib.gzipSync(Buffer.concat([Buffer.from(tail + '\u0000'), pad(bytes),
      tarHeader(name.slice(0, 99), { type: '5', mode: 0o755 })])),
  ];
}
const component = 'c'.repeat(255);
const mebibytePrefix = `${component}/`.repeat(4095);

const rows = [
  ['one member, 100,000-byte name', () => {
    const name = 'a/'.repeat(49999) + 'f';
    return gzip([...member(name, { data: 'deep' }), end]);
  }],
  // bsdtar takes minutes over these: it runs once.
  ...[5000, 10000].map((n) => [`${n} nested folder members`, () => {
    const parts = [];
    let name = '';
    for (let i = 0; i < n; i++) {
      name += 'd/';
      parts.push(...member(name, { type: '5', mode: 0o755 }));
    }
    return gzip([...parts, end]);
  }, { bsdtarRounds: 1 }]),
  ...[50000, 100000].map((n) => [`${n} folder members, 250-byte names`, () => {
    const parts = [];
    for (let i = 0; i < n; i++) {
      parts.push(...member(`${i}-`.padEnd(250, 'n') + '/', { type: '5', mode: 0o755 }));
    }
    return gzip([...parts, end]);
  }]),
  ...[100, 200].map((n) => [`${n} folder members, 1 MiB names sharing a prefix`, () => {
    const gzShared = zlib.gzipSync(Buffer.from(mebibytePrefix));
    const parts = [];
    for (let i = 0; i < n; i++) parts.push(...longFolder('', mebibytePrefix, gzShared, `x${i}/`));
    return Buffer.concat([...parts, zlib.gzipSync(end)]);
  }]),
  ['800 folder members, distinct 1 MiB names', () => {
    const gzShared = zlib.gzipSync(Buffer.from(mebibytePrefix));
    const parts = [];
    for (let i = 0; i < 800; i++) parts.push(...longFolder(`y${i}/`, mebibytePrefix, gzShared, ''));
    return Buffer.concat([...parts, zlib.gzipSync(end)]);
  }, { bsdtarRounds: 0 }],
  ['100,000 empty files', () => {
    const parts = [];
    for (let i = 0; i < 100000; i++) parts.push(tarHeader(`d${i % 100}/f${i}`));
    return gzip([...parts, end]);
  }],
  ['100,000 symbolic links', () => {
    const parts = [];
    for (let i = 0; i < 100000; i++) parts.push(tarHeader(`d${i % 100}/l${i}`, { type: '2', link: 'target' }));
    return gzip([...parts, end]);
  }],
  // A file system holds at most 65,000 links to one file: 100 to each of 1,000 files.
  ['100,000 hard links', () => {
    const parts = [];
    for (let i = 0; i < 1000; i++) parts.push(tarHeader(`f${i}`));
    for (let i = 0; i < 100000; i++) {
      parts.push(tarHeader(`d${i % 100}/h${i}`, { type: '1', link: `f${i % 1000}` }));
    }
    return gzip([...parts, end]);
  }],
  ['100,000 folder members', () => {
    const parts = [];
    for (let i = 0; i < 100000; i++) parts.push(tarHeader(`d${i % 100}/s${i}/`, { type: '5', mode: 0o755 }));
    return gzip([...parts, end]);
  }],
];

// Removes a tree however deep: each folder's subfolders move up beside it first, so every path
// stays short.
function removeTree(root) {
  if (!fs.existsSync(root)) return;
  let moved = 0;
  const pending = [];
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    if (entry.isDirectory()) pending.push(entry.name);
    else fs.unlinkSync(path.join(root, entry.name));
  }
  while (pending.length > 0) {
    const name = pending.pop();
    const dir = path.join(root, name);
    fs.chmodSync(dir, 0o700);
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      if (!entry.isDirectory()) {
        fs.unlinkSync(path.join(dir, entry.name));
        continue;
      }
      const up = `.removing-${moved++}`;
      fs.renameSync(path.join(dir, entry.name), path.join(root, up));
      pending.push(up);
    }
    fs.rmdirSync(dir);
  }
  fs.rmSync(root, { recursive: true, force: true });
}

// One extraction in a process of its own: wall seconds, peak resident KiB, whether it succeeded.
function measure(command, args, out) {
  fs.mkdirSync(out);
  if (asUser.length) fs.chownSync(out, 65534, 65534);
  const timing = `${out}.time`;
  const started = process.hrtime.bigint();
  const child = spawnSync('/usr/bin/time', ['-f', '%M', '-o', timing,
    'timeout', '-s', 'KILL', String(limitSeconds), ...asUser, command, ...args, out],
  { encoding: 'utf8' });
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  const stopped = child.status === 128 + 9;
  const rssKiB = Number(fs.readFileSync(timing, 'utf8').trim().split('\n').pop());
  fs.rmSync(timing);
  removeTree(out);
  // The first words of the message: a path in it may be as long as the archive allows.
  const error = stopped ? `stopped after ${limitSeconds} s`
    : child.stderr.trim().split('\n')[0].slice(0, 100);
  return { wall, rssKiB, ok: child.status === 0, error };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vumo-archive-costs-'));
  fs.chmodSync(work, 0o755);
  try {
    // What node costs before any extraction: an archive holding nothing.
    const empty = path.join(work, 'empty.tar.gz');
    fs.writeFileSync(empty, zlib.gzipSync(end));
    fs.chmodSync(empty, 0o644);
    const base = median(Array.from({ length: rounds }, (_, i) =>
      measure(process.execPath, [candidate, empty], path.join(work, `base${i}`)).rssKiB));
    console.log(`node with the addon, empty archive: ${(base / 1024).toFixed(0)} MiB peak\n`);
    console.log('| archive | gzip | extractTarGz | bsdtar | ratio |');
    console.log('|---|---|---|---|---|');
    for (const [label, build, options = {}] of rows) {
      if (!filter.test(label)) continue;
      const archive = path.join(work, 'a.tar.gz');
      const bytes = build();
      fs.writeFileSync(archive, bytes);
      fs.chmodSync(archive, 0o644);
      const ours = [], theirs = [];
      for (let round = 0; round < rounds; round++) {
        ours.push(measure(process.execPath, [candidate, archive], path.join(work, `ours${round}`)));
        if (withBsdtar && round < (options.bsdtarRounds ?? rounds)) {
          theirs.push(measure('bsdtar', ['-xpzf', archive, '-C'], path.join(work, `theirs${round}`)));
        }
      }
      const show = (runs) => {
        if (runs.length === 0) return 'not run';
        const state = runs.every((r) => r.ok) ? '' : ` (failed: ${runs.find((r) => !r.ok).error})`;
        return `${median(runs.map((r) => r.wall)).toFixed(2)} s, ` +
          `${(median(runs.map((r) => r.rssKiB)) / 1024).toFixed(0)} MiB${state}`;
      };
      const ratio = theirs.length
        ? (median(ours.map((r) => r.wall)) / median(theirs.map((r) => r.wall))).toFixed(2) : '';
      console.log(`| ${label} | ${(bytes.length / 1024).toFixed(0)} KiB | ${show(ours)} | ` +
        `${show(theirs)} | ${ratio} |`);
    }
  } finally {
    removeTree(work);
  }
}

try {
  if (!fs.existsSync('/usr/bin/time')) throw new Error('needs /usr/bin/time (apt-get install time)');
  execFileSync('bsdtar', ['--version']);
  main();
} catch (error) {
  console.log(`benchmark did not run: ${error.message}`);
}
