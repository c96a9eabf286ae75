// The JavaScript contract of vumo-archive: exports, argument errors, the result object and the
// rejection error. Archives are built here, in memory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import zlib from 'node:zlib';
import { loadAddon } from '../../testing/addons.mjs';
import { tarHeader } from '../../testing/tar_header.mjs';
import {
  assertSurvivesWorkerTermination,
  exitTimeWithHopsPending,
} from '../../testing/host_survival.mjs';

const addon = loadAddon('vumo-archive');

// A tar of the given members ({ name, data, type, mode }), with or without its end blocks.
function tar(members, { end = true } = {}) {
  const parts = [];
  for (const member of members) {
    const data = Buffer.from(member.data ?? '');
    parts.push(tarHeader(member.name, { ...member, size: data.length }));
    parts.push(data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  if (end) parts.push(Buffer.alloc(1024));
  return Buffer.concat(parts);
}

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vumo-archive-js-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function writeArchive(dir, bytes) {
  const file = path.join(dir, 'a.tar.gz');
  fs.writeFileSync(file, zlib.gzipSync(bytes));
  return file;
}

test('exports extractTarGz and ExtractTask, in that order', () => {
  assert.deepEqual(Object.keys(addon), ['extractTarGz', 'ExtractTask']);
  assert.equal(typeof addon.extractTarGz, 'function');
  assert.equal(typeof addon.ExtractTask, 'function');
  assert.throws(() => new addon.ExtractTask(), {
    message: 'Class contains no `constructor`, can not new it!',
  });
  assert.deepEqual(Object.getOwnPropertyNames(addon.ExtractTask.prototype), ['constructor']);
});

test('argument errors are thrown synchronously', () => {
  const { extractTarGz } = addon;
  const cases = [
    [[1, 'd'], { code: 'StringExpected' }],
    [['a', undefined], { code: 'StringExpected' }],
    [['a', 'd', { fileWorkers: 0 }], { code: 'InvalidArg', message: 'fileWorkers must be 1 or 2' }],
    [['a', 'd', { fileWorkers: 3 }], { code: 'InvalidArg', message: 'fileWorkers must be 1 or 2' }],
    [['a', 'd', { fileWorkers: 1.5 }], { code: 'InvalidArg', message: 'fileWorkers must be 1 or 2' }],
    [['a', 'd', { fileWorkers: NaN }], { code: 'InvalidArg', message: 'fileWorkers must be 1 or 2' }],
    [['a', 'd', { fileWorkers: '2' }], { code: 'NumberExpected', message: / on ExtractOptions\.fileWorkers$/ }],
    [['a', 'd', { fileWorkers: null }], { code: 'NumberExpected', message: / on ExtractOptions\.fileWorkers$/ }],
    // The worker count is checked before the paths' lengths.
    [['', '', { fileWorkers: 5 }], { code: 'InvalidArg', message: 'fileWorkers must be 1 or 2' }],
    [['', 'd'], { code: 'InvalidArg', message: 'archive and destination must be non-empty paths' }],
    [['a', ''], { code: 'InvalidArg', message: 'archive and destination must be non-empty paths' }],
  ];
  for (const [args, expected] of cases) {
    assert.throws(() => extractTarGz(...args), expected, JSON.stringify(args));
  }
  const getterFails = {
    get fileWorkers() {
      throw new Error('boom');
    },
  };
  assert.throws(() => extractTarGz('a', 'd', getterFails), { message: 'Failed to get property' });
});

test('options default to two workers and accept one', async (t) => {
  const dir = tempDir(t);
  const archive = writeArchive(dir, tar([{ name: 'f.txt', data: 'x' }]));
  const optionsList = [undefined, null, {}, { fileWorkers: undefined }, { fileWorkers: 1 },
    { fileWorkers: 2 }, 7, 'text'];
  for (const [i, options] of optionsList.entries()) {
    const dest = path.join(dir, `out${i}`);
    const result = await addon.extractTarGz(archive, dest, options);
    assert.equal(result.entries, 1);
    assert.equal(fs.readFileSync(path.join(dest, 'f.txt'), 'utf8'), 'x');
  }
  // Without a third argument at all.
  const result = await addon.extractTarGz(archive, path.join(dir, 'plain'));
  assert.equal(result.entries, 1);
});

test('resolves with durationMs then entries, as plain data properties', async (t) => {
  const dir = tempDir(t);
  const archive = writeArchive(dir, tar([
    { name: 'd/', type: '5', mode: 0o755 },
    { name: 'd/f.txt', data: 'hello' },
  ]));
  const dest = path.join(dir, 'nested', 'out');
  const promise = addon.extractTarGz(archive, dest);
  assert.ok(promise instanceof Promise);
  const result = await promise;
  assert.deepEqual(Object.keys(result), ['durationMs', 'entries']);
  assert.equal(result.entries, 2);
  assert.equal(typeof result.durationMs, 'number');
  assert.ok(result.durationMs >= 0);
  for (const key of ['durationMs', 'entries']) {
    const descriptor = Object.getOwnPropertyDescriptor(result, key);
    assert.equal(descriptor.writable, true);
    assert.equal(descriptor.enumerable, true);
    assert.equal(descriptor.configurable, true);
  }
  assert.equal(fs.readFileSync(path.join(dest, 'd', 'f.txt'), 'utf8'), 'hello');
});

test('a path of one blank passes the argument checks', async (t) => {
  const dir = tempDir(t);
  const archive = writeArchive(dir, tar([{ name: 'f', data: 'x' }]));
  const cwd = process.cwd();
  process.chdir(dir);
  t.after(() => process.chdir(cwd));
  const result = await addon.extractTarGz(archive, ' ');
  assert.equal(result.entries, 1);
  assert.equal(fs.readFileSync(path.join(dir, ' ', 'f'), 'utf8'), 'x');
});

test('rejections carry ArchiveExtractionFailed, ioKind and osCode', async (t) => {
  const dir = tempDir(t);
  const missing = addon.extractTarGz(path.join(dir, 'missing.tar.gz'), path.join(dir, 'out'));
  await assert.rejects(missing, (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.code, 'ArchiveExtractionFailed');
    assert.equal(error.ioKind, 'NotFound');
    assert.equal(error.osCode, 2);
    assert.match(error.message, / \(os error 2\)$/);
    const own = Object.keys(error);
    assert.deepEqual(own.slice(own.indexOf('code')), ['code', 'ioKind', 'osCode']);
    return true;
  });

  // The tar data ends inside a member; the gzip stream is whole.
  const cut = tar([{ name: 'a', data: 'y'.repeat(3000) }], { end: false }).subarray(0, 1024);
  const truncated = addon.extractTarGz(writeArchive(dir, cut), path.join(dir, 'out2'));
  await assert.rejects(truncated, (error) => {
    assert.equal(error.code, 'ArchiveExtractionFailed');
    assert.equal(error.ioKind, 'UnexpectedEof');
    assert.equal(error.message, 'truncated tar entry');
    assert.equal('osCode' in error, false);
    return true;
  });

  // A file standing where a directory is needed: the unpacker's message, the OS error's kind.
  const blocked = path.join(dir, 'blocked');
  fs.mkdirSync(blocked);
  fs.writeFileSync(path.join(blocked, 'x'), 'file');
  const archive = writeArchive(dir, tar([{ name: 'x/y', data: 'z' }]));
  await assert.rejects(addon.extractTarGz(archive, blocked), (error) => {
    assert.equal(error.code, 'ArchiveExtractionFailed');
    assert.equal(error.ioKind, 'NotADirectory');
    assert.equal(typeof error.osCode, 'number');
    assert.match(error.message, /^failed to unpack `/);
    return true;
  });

  // A FIFO as the archive is refused at once rather than holding a pool thread for ever.
  const fifo = path.join(dir, 'fifo.tar.gz');
  execFileSync('mkfifo', [fifo]);
  await assert.rejects(addon.extractTarGz(fifo, path.join(dir, 'out4')),
    { code: 'ArchiveExtractionFailed', ioKind: 'InvalidInput', osCode: 22 });

  // Not gzip at all.
  const plain = path.join(dir, 'plain.tar.gz');
  fs.writeFileSync(plain, tar([{ name: 'f', data: 'x' }]));
  await assert.rejects(addon.extractTarGz(plain, path.join(dir, 'out3'), { fileWorkers: 1 }),
    { code: 'ArchiveExtractionFailed', ioKind: 'InvalidInput' });
});

test('concurrent extractions settle independently', async (t) => {
  const dir = tempDir(t);
  const members = [];
  for (let i = 0; i < 50; i++) members.push({ name: `f${i}.txt`, data: String(i).repeat(100) });
  const archive = writeArchive(dir, tar(members));
  const results = await Promise.all([1, 2, 1, 2].map((workers, i) =>
    addon.extractTarGz(archive, path.join(dir, `out${i}`), { fileWorkers: workers })));
  for (const [i, result] of results.entries()) {
    assert.equal(result.entries, 50);
    assert.equal(fs.readdirSync(path.join(dir, `out${i}`)).length, 50);
  }
});

test('a worker terminated with extractions in flight leaves the process running', (t) => {
  const dir = tempDir(t);
  const archive = writeArchive(dir, tar([{ name: 'f.txt', data: 'x' }, { name: 'g.txt', data: 'y' }]));
  assertSurvivesWorkerTermination(`
    const { extractTarGz } = addon('vumo-archive');
    for (let i = 0; i < 4; i++) extractTarGz(${JSON.stringify(archive)}, ${JSON.stringify(dir)} + '/out' + Math.random());
  `);
});

test('a worker ended during its extraction leaves the host running', async (t) => {
  const dir = tempDir(t);
  const members = [];
  for (let i = 0; i < 400; i++) members.push({ name: `d${i % 7}/f${i}.txt`, data: 'w'.repeat(5000) });
  members.splice(2, 0, { name: 'link', type: '2', link: 'd0' });
  const archive = writeArchive(dir, tar(members));
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const { extractTarGz } = require(workerData.addon);
    for (let i = 0; i < 4; i++) extractTarGz(workerData.archive, workerData.dest + i);
    parentPort.postMessage('started');
  `, { eval: true, workerData: {
    addon: path.join(process.env.VUMO_ADDON_DIR, 'vumo-archive.node'),
    archive,
    dest: path.join(dir, 'worker'),
  } });
  await once(worker, 'message');
  await worker.terminate();
  const result = await addon.extractTarGz(archive, path.join(dir, 'after'));
  assert.equal(result.entries, 401);
});

// 60,000 empty files in 60 folders: an extraction long enough that stopping early shows.
const manyFiles = 60000;
function manyFilesArchive(dir) {
  const parts = [];
  for (let i = 0; i < manyFiles; i++) parts.push(tarHeader(`d${i % 60}/f${i}`));
  parts.push(Buffer.alloc(1024));
  return writeArchive(dir, Buffer.concat(parts));
}
function filesWritten(dest) {
  let count = 0;
  for (const folder of fs.readdirSync(dest)) count += fs.readdirSync(path.join(dest, folder)).length;
  return count;
}
// Source for a host that starts the extraction and calls `then` once the first files are there.
function startWriting(archive, dest, then) {
  return `
    const fs = require('node:fs');
    extractTarGz(${JSON.stringify(archive)}, ${JSON.stringify(dest)}).catch(() => {});
    const poll = setInterval(() => {
      if (fs.existsSync(${JSON.stringify(path.join(dest, 'd0', 'f0'))})) {
        clearInterval(poll);
        ${then}
      }
    }, 5);`;
}

test('process.exit() during an extraction stops it', (t) => {
  const dir = tempDir(t);
  const archive = manyFilesArchive(dir);
  const dest = path.join(dir, 'out');
  const elapsed = exitTimeWithHopsPending(`
    const { extractTarGz } = addon('vumo-archive');
    ${startWriting(archive, dest, 'exitWithHopsPending();')}`);
  const written = filesWritten(dest);
  console.log(`process.exit() ended the host in ${elapsed} ms, ${written} files written`);
  assert.ok(written < manyFiles, `${written} files written`);
});

test('worker.terminate() during an extraction stops it', async (t) => {
  const dir = tempDir(t);
  const archive = manyFilesArchive(dir);
  const dest = path.join(dir, 'out');
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const { extractTarGz } = require(${JSON.stringify(path.join(process.env.VUMO_ADDON_DIR, 'vumo-archive.node'))});
    ${startWriting(archive, dest, "parentPort.postMessage('writing');")}`, { eval: true });
  await once(worker, 'message');
  const asked = Date.now();
  await worker.terminate();
  const elapsed = Date.now() - asked;
  const written = filesWritten(dest);
  console.log(`worker.terminate() took ${elapsed} ms, ${written} files written`);
  assert.ok(written < manyFiles, `${written} files written`);
  assert.ok(elapsed < 10_000, `terminate took ${elapsed} ms`);
});
