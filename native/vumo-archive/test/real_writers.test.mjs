// Archives made by real writers (GNU tar in each of its formats, bsdtar, python's tarfile) and a
// few made by hand for headers no writer here makes, each extracted by extractTarGz and by bsdtar
// as the same ordinary user; the two trees must agree.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { setChecksum, tarHeader } from '../../testing/tar_header.mjs';

const addonPath = path.join(process.env.VUMO_ADDON_DIR ?? '', 'vumo-archive.node');
const asRoot = process.getuid() === 0;
// Extractions run as a desktop user runs them: as root, through an ordinary account.
const userPrefix = asRoot ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];

// The system's python: a version manager's shim in front of it costs a second a call.
const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

function run(command, args, options = {}) {
  return execFileSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

function runAsUser(command, args, options = {}) {
  const [first, ...rest] = [...userPrefix, command, ...args];
  return run(first, rest, options);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vumo-archive-writers-'));
fs.chmodSync(work, 0o755);

after(() => run('rm', ['-rf', work]));

// The tree every writer archives. `extras` adds what only some formats can hold. Made once for
// each set of extras.
const sources = new Map();
function makeSource({ longNames = false, dates = false, sparse = false } = {}) {
  const key = `${longNames}-${dates}-${sparse}`;
  if (sources.has(key)) return sources.get(key);
  const root = path.join(work, `src-${key}`);
  sources.set(key, root);
  const put = (rel, data, mode = 0o644) => {
    const file = path.join(root, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, data);
    fs.chmodSync(file, mode);
  };
  put('top/plain.txt', 'plain\n');
  put('top/exec.sh', '#!/bin/sh\n', 0o755);
  put('top/private', 'secret', 0o600);
  put('top/empty', '');
  put('top/big.bin', crypto.createHash('sha512').update('x').digest().toString('hex').repeat(9000));
  put('top/nested/deeper/f.txt', 'deep');
  put('top/name with space.txt', 'space');
  put('top/ünïcödé.txt', 'utf-8');
  put('top/ro/inside.txt', 'inside a read-only folder');
  fs.chmodSync(path.join(root, 'top/ro'), 0o555);
  fs.mkdirSync(path.join(root, 'top/empty-dir'), { mode: 0o700 });
  fs.chmodSync(path.join(root, 'top/empty-dir'), 0o700);
  fs.symlinkSync('plain.txt', path.join(root, 'top/link'));
  fs.symlinkSync('nowhere', path.join(root, 'top/dangling'));
  fs.linkSync(path.join(root, 'top/plain.txt'), path.join(root, 'top/hard'));
  fs.utimesSync(path.join(root, 'top/plain.txt'), 1700000000.25, 1700000000.123456);
  if (longNames) {
    put(`top/${'L'.repeat(120)}.txt`, 'long name');
    put(`top/${'d'.repeat(60)}/${'e'.repeat(60)}/${'f'.repeat(60)}/${'g'.repeat(90)}.txt`, 'long');
    fs.symlinkSync(`${'t'.repeat(150)}`, path.join(root, 'top/long-link'));
  }
  if (dates) {
    put('top/old.txt', 'old');
    run('touch', ['-d', '@-86400000', path.join(root, 'top/old.txt')]);  // node refuses it
    put('top/future.txt', 'future');
    fs.utimesSync(path.join(root, 'top/future.txt'), 0, 9000000000);
  }
  if (sparse) {
    // More holes than an old GNU header holds, a few, and data only at the start.
    const holes = fs.openSync(path.join(root, 'top/holes'), 'w');
    for (let i = 0; i < 8; i++) fs.writeSync(holes, Buffer.alloc(1000, 65 + i), 0, 1000, i * 65536);
    fs.ftruncateSync(holes, 8 * 65536 + 4096);
    fs.closeSync(holes);
    const few = fs.openSync(path.join(root, 'top/few'), 'w');
    fs.writeSync(few, Buffer.alloc(10, 'y'), 0, 10, 100000);
    fs.ftruncateSync(few, 300000);
    fs.closeSync(few);
    const lead = fs.openSync(path.join(root, 'top/lead'), 'w');
    fs.writeSync(lead, Buffer.alloc(5000, 'z'));
    fs.ftruncateSync(lead, 200000);
    fs.closeSync(lead);
  }
  return root;
}

// A map of relative path to what both extractors must agree on.
function snapshot(root) {
  const out = new Map();
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(root, rel)).sort()) {
      const child = rel ? `${rel}/${name}` : name;
      const full = path.join(root, child);
      const st = fs.lstatSync(full, { bigint: true });
      const entry = { mode: Number(st.mode & 0o777n) };
      if (st.isDirectory()) {
        entry.type = 'dir';
        out.set(child, entry);
        walk(child);
        continue;
      }
      if (st.isSymbolicLink()) {
        entry.type = 'symlink';
        entry.target = fs.readlinkSync(full);
        delete entry.mode;
      } else if (st.isFile()) {
        entry.type = 'file';
        entry.size = Number(st.size);
        entry.sha = crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex');
        entry.mtimeNs = st.mtimeNs;
        entry.blocks = Number(st.blocks);
        if (st.nlink > 1n) entry.inode = st.ino;
      } else {
        entry.type = 'other';
      }
      out.set(child, entry);
    }
  };
  walk('');
  return out;
}

// Hard links as groups of paths that share an inode.
function linkGroups(tree) {
  const groups = new Map();
  for (const [rel, entry] of tree) {
    if (entry.inode === undefined) continue;
    groups.set(entry.inode, [...(groups.get(entry.inode) ?? []), rel]);
  }
  return [...groups.values()].map((g) => g.sort().join(' = ')).sort();
}

function assertSameTree(ours, theirs, label) {
  assert.deepEqual([...ours.keys()], [...theirs.keys()], `${label}: paths`);
  for (const [rel, expected] of theirs) {
    const actual = ours.get(rel);
    const { blocks: ourBlocks, inode: _a, ...ourRest } = actual;
    const { blocks: theirBlocks, inode: _b, ...theirRest } = expected;
    assert.deepEqual(ourRest, theirRest, `${label}: ${rel}`);
    if (expected.type === 'file' && theirBlocks * 512 < expected.size / 2) {
      // A sparse file keeps its holes.
      assert.ok(ourBlocks <= theirBlocks + 8, `${label}: ${rel} has ${ourBlocks} blocks, ${theirBlocks} expected`);
    }
  }
  assert.deepEqual(linkGroups(ours), linkGroups(theirs), `${label}: hard links`);
}

// Each case's archive is made first, then extracted by bsdtar and by extractTarGz as the
// ordinary user, all of them by one node process; the tests compare the trees.
const cases = [];
const results = new Map();

function addCase(label, write, options = {}) {
  const slug = label.replace(/[^a-z0-9]+/gi, '-');
  cases.push({ label, slug, write, archive: path.join(work, `${slug}.tar.gz`), ...options });
}

// Members as python's tarfile lists them, for each archive.
function memberCounts(archives) {
  const script = `import sys, tarfile
for name in sys.argv[1:]:
    print(len(tarfile.open(name).getmembers()))`;
  return run(python, ['-c', script, ...archives]).toString().trim().split('\n').map(Number);
}

// Runs once, when the first test asks: every case has been added by then.
let prepared = false;
function prepare() {
  if (prepared) return;
  prepared = true;
  for (const c of cases) {
    c.write(c.archive, c.slug);
    fs.chmodSync(c.archive, 0o644);
  }
  const counted = cases.filter((c) => c.entries === undefined);
  memberCounts(counted.map((c) => c.archive)).forEach((n, i) => { counted[i].entries = n; });
  const jobs = [];
  let bsdtar = 'set -e';
  for (const c of cases) {
    const base = path.join(work, `out-${c.slug}`);
    fs.mkdirSync(base);
    if (asRoot) fs.chownSync(base, 65534, 65534);
    c.ours = path.join(base, 'ours');
    c.theirs = path.join(base, 'bsdtar');
    // -p: modes as stored, without the umask, as extractTarGz applies them.
    bsdtar += `; mkdir '${c.theirs}'; bsdtar -xpzf '${c.archive}' -C '${c.theirs}'`;
    jobs.push([c.archive, c.ours]);
  }
  runAsUser('sh', ['-c', bsdtar]);
  const script = `const { extractTarGz } = require(${JSON.stringify(addonPath)});
    (async () => {
      const out = [];
      for (const [archive, dest] of ${JSON.stringify(jobs)}) {
        out.push(await extractTarGz(archive, dest).catch((e) => ({ error: e.message })));
      }
      console.log(JSON.stringify(out));
    })();`;
  const out = JSON.parse(runAsUser(process.execPath, ['-e', script]).toString());
  cases.forEach((c, i) => results.set(c.slug, out[i]));
}

function checkCase(c) {
  prepare();
  const result = results.get(c.slug);
  const ours = snapshot(c.ours);
  assert.equal(result.error, undefined, `${c.label}: ${result.error}`);
  assert.equal(result.entries, c.entries, `${c.label}: entries`);
  assertSameTree(ours, snapshot(c.theirs), c.label);
  return ours;
}

const gnuTar = (format, extra = []) => (source, archive) =>
  run('tar', [`--format=${format}`, ...extra, '-czf', archive, '-C', source, 'top']);
const bsdTar = (format) => (source, archive) =>
  run('bsdtar', [`--format=${format}`, '-czf', archive, '-C', source, 'top']);
const pythonTar = (format) => (source, archive) =>
  run(python, ['-c', `import sys, tarfile
with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.${format}) as t:
    t.add(sys.argv[2] + '/top', arcname='top')`, archive, source]);

// The tar stream cut in three at odd places, each piece its own gzip member.
const multiMember = (source, archive) => {
  const tar = run('tar', ['--format=posix', '-cf', '-', '-C', source, 'top'], { maxBuffer: 1 << 26 });
  const cuts = [0, 1234, Math.floor(tar.length / 2) + 7, tar.length];
  const members = cuts.slice(1).map((end, i) => zlib.gzipSync(tar.subarray(cuts[i], end)));
  fs.writeFileSync(archive, Buffer.concat(members));
};

const writers = [
  ['gnu tar, gnu', gnuTar('gnu'), { longNames: true, dates: true }],
  ['gnu tar, gnu, sparse', gnuTar('gnu', ['-S']), { longNames: true, sparse: true }],
  ['gnu tar, oldgnu', gnuTar('oldgnu'), { longNames: true, dates: true }],
  ['gnu tar, oldgnu, sparse', gnuTar('oldgnu', ['-S']), { sparse: true }],
  ['gnu tar, posix', gnuTar('posix'), { longNames: true, dates: true }],
  ['gnu tar, posix, sparse 0.0', gnuTar('posix', ['-S', '--sparse-version=0.0']), { sparse: true }],
  ['gnu tar, posix, sparse 0.1', gnuTar('posix', ['-S', '--sparse-version=0.1']), { sparse: true }],
  ['gnu tar, posix, sparse 1.0', gnuTar('posix', ['-S', '--sparse-version=1.0']), { sparse: true }],
  ['gnu tar, ustar', gnuTar('ustar'), {}],
  ['gnu tar, v7', gnuTar('v7'), {}],
  ['bsdtar, pax', bsdTar('pax'), { longNames: true, dates: true, sparse: true }],
  ['bsdtar, gnutar', bsdTar('gnutar'), { longNames: true }],
  ['bsdtar, ustar', bsdTar('ustar'), {}],
  ['python, gnu', pythonTar('GNU_FORMAT'), { longNames: true, dates: true }],
  ['python, pax', pythonTar('PAX_FORMAT'), { longNames: true, dates: true }],
  ['python, ustar', pythonTar('USTAR_FORMAT'), {}],
  ['several gzip members', multiMember, { longNames: true, dates: true }],
];
for (const [label, write, extras] of writers) {
  addCase(label, (archive) => write(makeSource(extras), archive), { extras });
}
addCase('GNU tar incremental dump', (archive) => {
  run('tar', ['--listed-incremental', path.join(work, 'snapshot'), '-czf', archive, '-C',
    makeSource(), 'top']);
}, { extras: {} });
addCase('GNU tar volume label', (archive) => {
  run('tar', ['-V', 'Backup volume', '-czf', archive, '-C', makeSource(), 'top']);
}, { extras: {} });

test('real writers: the same tree as bsdtar', () => {
  for (const c of cases.filter((c) => c.extras)) {
    const ours = checkCase(c);
    // What each archive holds is written, not only what bsdtar also wrote.
    assert.equal(ours.get('top/ro').mode, 0o555, c.label);
    assert.equal(ours.get('top/plain.txt').sha, ours.get('top/hard').sha, c.label);
    if (c.extras.sparse) assert.equal(ours.get('top/holes').size, 8 * 65536 + 4096, c.label);
    if (c.extras.dates) {
      assert.equal(ours.get('top/old.txt').mtimeNs, -86400000n * 1000000000n, c.label);
    }
  }
});

// Headers that old or unusual writers make, built here block by block.
function tar(blocks) {
  return Buffer.concat([...blocks, Buffer.alloc(1024)]);
}
function member(name, data = '', options = {}) {
  const bytes = Buffer.from(data);
  return Buffer.concat([tarHeader(name, { size: bytes.length, ...options }),
    bytes, Buffer.alloc((512 - (bytes.length % 512)) % 512)]);
}
function paxRecords(records) {
  let text = '';
  for (const [key, value] of records) {
    const body = ` ${key}=${value}\n`;
    let length = body.length + 1;
    while (String(length).length + Buffer.byteLength(body) !== length) {
      length = String(length).length + Buffer.byteLength(body);
    }
    text += length + body;
  }
  return member('PaxHeaders/x', text, { type: 'x' });
}
function gnuLongName(name) {
  const block = tarHeader('././@LongLink', { type: 'L', size: name.length + 1, gnu: true });
  return Buffer.concat([block, Buffer.from(name + '\u0000'),
    Buffer.alloc((512 - ((name.length + 1) % 512)) % 512)]);
}
function v7(block) {
  block.fill(0, 257, 265);
  return setChecksum(block);
}
const oneByte = Buffer.from('1'.padEnd(512, '\0'));
const hidden = member('hidden.txt', 'written by both');
const sizeOf = (bytes) => ({ size: bytes.length });
const crafted = [
  // A folder or a link whose size field is not zero has no data: what follows is a member.
  ['folder with a size', 3, [tarHeader('d/', { type: '5', mode: 0o755, ...sizeOf(hidden) }),
    hidden, member('after.txt', 'ok')]],
  ['hard link with a size', 3, [member('f.txt', 'abc'),
    tarHeader('h.txt', { type: '1', link: 'f.txt', ...sizeOf(hidden) }), hidden]],
  ['symbolic link with a size', 2, [tarHeader('s', { type: '2', link: 'f.txt', ...sizeOf(hidden) }),
    hidden]],
  // A pax path wins over a GNU long name.
  ['pax path, then a GNU long name', 1, [paxRecords([['path', 'pax-path.txt']]),
    gnuLongName('gnu-name.txt'), member('header.txt', '1')]],
  // Old writers summed the header as signed bytes.
  ['signed checksum', 1, [setChecksum(tarHeader('é-name.txt', { size: 1 }), { signed: true }),
    oneByte]],
  // A v7 folder is a regular member whose name ends in '/'; it gets its mode last.
  ['v7 folder', 2, [v7(tarHeader('vd/', { mode: 0o555 })), v7(tarHeader('vd/f.txt', { size: 1 })),
    oneByte]],
  ['hard link to a dangling symbolic link', 2, [tarHeader('sl', { type: '2', link: 'nowhere' }),
    tarHeader('hl', { type: '1', link: 'sl' })]],
];
for (const [label, entries, blocks] of crafted) {
  addCase(label, (archive) => fs.writeFileSync(archive, zlib.gzipSync(tar(blocks))),
    { entries, crafted: true });
}
addCase('pax times', (archive) => fs.writeFileSync(archive, zlib.gzipSync(tar([
  paxRecords([['mtime', '-1.5']]), member('neg.txt', 'n'),
  paxRecords([['mtime', '9999999999.25']]), member('late.txt', 'l'),
  paxRecords([['mtime', '1700000000.123456789']]), member('frac.txt', 'f'),
  paxRecords([['mtime', 'bad']]), member('kept.txt', 'k')]))), { entries: 4 });

test('headers of old and unusual writers: the same tree as bsdtar', () => {
  for (const c of cases.filter((c) => c.crafted)) checkCase(c);
});

test('pax times before 1970, after 2242 and with a fraction', () => {
  // bsdtar reads "-1.5" as -0.5 s; GNU tar and the arithmetic say -1.5 s. A malformed time
  // leaves the header's.
  prepare();
  const c = cases.find((c) => c.label === 'pax times');
  assert.equal(results.get(c.slug).entries, 4);
  const ours = snapshot(c.ours);
  assert.equal(ours.get('neg.txt').mtimeNs, -1500000000n);
  assert.equal(ours.get('late.txt').mtimeNs, 9999999999250000000n);
  assert.equal(ours.get('frac.txt').mtimeNs, 1700000000123456789n);
  assert.equal(ours.get('kept.txt').mtimeNs, 1700000000000000000n);
});
