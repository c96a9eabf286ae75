import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { loadAddon } from '../../testing/addons.mjs';
import { assertSurvivesWorkerTermination } from '../../testing/host_survival.mjs';

const addon = loadAddon('vumo-file-access-permissions');
const addonPath = path.join(process.env.VUMO_ADDON_DIR, 'vumo-file-access-permissions.node');
const PREFIX = 'cannot preserve file access permissions: ';

const tempDirs = [];
after(() => {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vumo-fap-js-'));
  tempDirs.push(dir);
  return dir;
}

test('exports in registration order', () => {
  assert.deepEqual(Object.keys(addon), ['prepareReplacementPermissions', 'tryLockHistoryOwner', 'HistoryOwnerLock']);
});

test('prepareReplacementPermissions copies owner, mode and ACL and resolves with undefined', async () => {
  const dir = tempDir();
  const original = path.join(dir, 'a');
  const replacement = path.join(dir, 'b');
  fs.writeFileSync(original, 'old');
  fs.writeFileSync(replacement, 'new');
  fs.chownSync(original, 4321, 8765);
  fs.chmodSync(original, 0o2750);
  execFileSync('setfacl', ['-m', 'u:4321:r,g:8765:rw', original]);
  assert.equal(await addon.prepareReplacementPermissions(original, replacement), undefined);
  const st = fs.statSync(replacement);
  assert.equal(st.uid, 4321);
  assert.equal(st.gid, 8765);
  assert.equal(st.mode & 0o7777, fs.statSync(original).mode & 0o7777);
  const acl = (p) => execFileSync('getfacl', ['-cn', p]).toString();
  assert.equal(acl(replacement), acl(original));
  assert.equal(fs.readFileSync(replacement, 'utf8'), 'new');
});

test('prepareReplacementPermissions rejections carry the code and the message', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'x');
  fs.symlinkSync(file, path.join(dir, 'link'));
  fs.linkSync(file, path.join(dir, 'hard'));
  execFileSync('mkfifo', [path.join(dir, 'fifo')]);
  const cases = [
    [path.join(dir, 'missing'), file, 'ENOENT', 'No such file or directory (os error 2)'],
    [file, path.join(dir, 'missing'), 'ENOENT', 'No such file or directory (os error 2)'],
    ['', '', 'ENOENT', 'No such file or directory (os error 2)'],
    [path.join(dir, 'link'), file, 'GenericFailure', 'Too many levels of symbolic links (os error 40)'],
    [file, path.join(dir, 'hard'), 'GenericFailure', 'replacement must be a different regular file'],
    [dir, file, 'GenericFailure', 'replacement must be a different regular file'],
    [path.join(dir, 'fifo'), file, 'GenericFailure', 'replacement must be a different regular file'],
  ];
  for (const [a, b, code, text] of cases) {
    await assert.rejects(addon.prepareReplacementPermissions(a, b), (e) => {
      assert.ok(e instanceof Error);
      assert.equal(e.code, code, `${a} -> ${b}`);
      assert.equal(e.message, PREFIX + text, `${a} -> ${b}`);
      return true;
    });
  }
  assert.throws(() => addon.prepareReplacementPermissions(1, file), { code: 'StringExpected' });
  assert.throws(() => addon.prepareReplacementPermissions(file), { code: 'StringExpected' });
});

test('many calls at once on several pool threads all verify ACLs whose ids name accounts', () => {
  // Ids 1 to 8 are system accounts and groups with names on Debian (daemon, bin, sys, ...); the
  // ACL of each original differs from its neighbours'.
  const dir = tempDir();
  const perms = ['r', 'w', 'x', 'rw', 'rx', 'wx', 'rwx'];
  const pairs = [];
  for (let i = 0; i < 32; i++) {
    const original = path.join(dir, `a${i}`);
    const replacement = path.join(dir, `b${i}`);
    fs.writeFileSync(original, 'old');
    fs.writeFileSync(replacement, 'new');
    const entries = [];
    for (let id = 1; id <= 8; id++) {
      entries.push(`u:${id}:${perms[(i + id) % 7]}`, `g:${id}:${perms[(i + 2 * id) % 7]}`);
    }
    execFileSync('setfacl', ['-m', entries.join(','), original]);
    pairs.push([original, replacement]);
  }
  const rounds = 8;
  const script = `const addon = require(${JSON.stringify(addonPath)});
    const pairs = ${JSON.stringify(pairs)};
    (async () => {
      const rejected = [];
      for (let round = 0; round < ${rounds}; round++) {
        const results = await Promise.allSettled(
          pairs.map(([a, b]) => addon.prepareReplacementPermissions(a, b)));
        for (const r of results) if (r.status === 'rejected') rejected.push(r.reason.message);
      }
      console.log(JSON.stringify(rejected));
    })();`;
  const out = execFileSync(process.execPath, ['-e', script], {
    env: { ...process.env, UV_THREADPOOL_SIZE: '4' },
    timeout: 120000,
  });
  const rejected = JSON.parse(out.toString());
  assert.equal(rejected.length, 0,
    `${rejected.length} of ${rounds * pairs.length} calls rejected, e.g. ${rejected[0]}`);
  const acl = (p) => execFileSync('getfacl', ['-cn', p]).toString();
  for (const [original, replacement] of pairs) assert.equal(acl(replacement), acl(original));
});

test('a user who may not give the replacement away is refused with EACCES', () => {
  const dir = tempDir();
  fs.chmodSync(dir, 0o777);
  const original = path.join(dir, 'a');
  const replacement = path.join(dir, 'b');
  fs.writeFileSync(original, 'old');
  fs.writeFileSync(replacement, 'new');
  fs.chownSync(replacement, 65534, 65534);
  const script = `require(${JSON.stringify(addonPath)}).prepareReplacementPermissions(
      ${JSON.stringify(original)}, ${JSON.stringify(replacement)})
    .then(() => console.log('resolved'), (e) => console.log(e.code + ' ' + e.message));`;
  const out = execFileSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups',
    process.execPath, '-e', script]).toString().trim();
  assert.match(out, /^EACCES cannot preserve file access permissions: Operation not permitted \(os error 1\)$/);
});

test('the history owner lock is exclusive until released', () => {
  const dir = tempDir();
  const lockPath = path.join(dir, 'history.lock');
  const first = addon.tryLockHistoryOwner(lockPath);
  assert.ok(first instanceof addon.HistoryOwnerLock);
  assert.equal(fs.readFileSync(lockPath, 'utf8'), '');
  assert.equal(addon.tryLockHistoryOwner(lockPath), null);
  assert.equal(first.release(), undefined);
  assert.equal(first.release(), undefined, 'releasing twice does nothing');
  const second = addon.tryLockHistoryOwner(lockPath);
  assert.ok(second);
  second.release();

  fs.writeFileSync(lockPath, 'owner data');
  addon.tryLockHistoryOwner(lockPath).release();
  assert.equal(fs.readFileSync(lockPath, 'utf8'), 'owner data', 'content is never touched');

  const d = Object.getOwnPropertyDescriptor(addon.HistoryOwnerLock.prototype, 'release');
  assert.ok(d.writable && d.enumerable && d.configurable);
});

test('the lock excludes another process', async () => {
  const dir = tempDir();
  const lockPath = path.join(dir, 'history.lock');
  const child = spawn(process.execPath, ['-e', `
    const lock = require(${JSON.stringify(addonPath)}).tryLockHistoryOwner(${JSON.stringify(lockPath)});
    console.log(lock ? 'locked' : 'null');
    process.stdin.on('data', () => process.exit(0));`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [line] = await Promise.all([new Promise((r) => child.stdout.once('data', (d) => r(d.toString().trim())))]);
  assert.equal(line, 'locked');
  assert.equal(addon.tryLockHistoryOwner(lockPath), null);
  child.stdin.write('x');
  await new Promise((r) => child.on('exit', r));
  const mine = addon.tryLockHistoryOwner(lockPath);
  assert.ok(mine, 'process exit released the lock');
  mine.release();
});

test('garbage collection of an unreleased lock releases it', async () => {
  const lockPath = path.join(tempDir(), 'history.lock');
  (() => { addon.tryLockHistoryOwner(lockPath); })();
  let again = null;
  for (let i = 0; i < 20 && again === null; i++) {
    globalThis.gc();
    await new Promise((r) => setImmediate(r));
    again = addon.tryLockHistoryOwner(lockPath);
  }
  assert.ok(again, 'the finalizer closed the first descriptor');
  again.release();
});

test('lock errors and misuse', () => {
  assert.throws(() => addon.tryLockHistoryOwner(path.join(tempDir(), 'no', 'such', 'lock')), {
    code: 'GenericFailure',
    message: 'cannot open history owner lock: No such file or directory (os error 2)',
  });
  // Cut at the NUL, the path would name an existing directory's file.
  const dir = tempDir();
  assert.throws(() => addon.tryLockHistoryOwner(path.join(dir, 'history.lock\0x')), {
    code: 'GenericFailure',
    message: 'cannot open history owner lock: path contains a NUL byte',
  });
  assert.deepEqual(fs.readdirSync(dir), []);
  assert.throws(() => addon.tryLockHistoryOwner(42), { code: 'StringExpected' });
  assert.throws(() => new addon.HistoryOwnerLock(), { message: 'Class contains no `constructor`, can not new it!' });
  assert.throws(() => addon.HistoryOwnerLock.prototype.release.call({}), {
    message: 'Failed to unwrap exclusive reference of `HistoryOwnerLock` type from napi value',
  });
});

test('a worker terminated with calls in flight or looping leaves the process running', () => {
  assertSurvivesWorkerTermination(`
    const fap = addon('vumo-file-access-permissions');
    for (let i = 0; i < 4; i++) fap.prepareReplacementPermissions('/nonexistent/a', '/nonexistent/b');
  `);
  // A synchronous call that throws while the worker is being torn down.
  assertSurvivesWorkerTermination(`
    const fap = addon('vumo-file-access-permissions');
    parentPort.postMessage('started');
    for (;;) { try { fap.tryLockHistoryOwner(42); } catch {} }
  `);
});
