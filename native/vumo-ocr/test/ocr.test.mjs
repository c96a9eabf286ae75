import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { deflateSync, inflateSync } from 'node:zlib';
import { loadAddon, loadTestkit } from '../../testing/addons.mjs';
import { assertSurvivesWorkerTermination, endTimesWithWorkInFlight } from '../../testing/host_survival.mjs';

const ocr = loadAddon('vumo-ocr');
const kit = loadTestkit();
const printedText = readFileSync(new URL('./fixtures/printed-text.png', import.meta.url));
const MiB64 = 64 * 1024 * 1024;

beforeEach(() => kit.resetDesktop());

function crc32(bytes) {
  let c = ~0;
  for (const byte of bytes) {
    c ^= byte;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const out = Buffer.alloc(data.length + 12);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), data.length + 8);
  return out;
}

// A page of dense 12 px text, 1500 px wide: the fixture's strip of twenty lines `times` over. The
// strip is 1-bit grey with every row unfiltered, so that its rows repeat as they are.
function densePage(times) {
  const strip = readFileSync(new URL('./fixtures/dense-text-strip.png', import.meta.url));
  let header = null;
  const data = [];
  for (let at = 8; at + 12 <= strip.length;) {
    const length = strip.readUInt32BE(at);
    const type = strip.toString('latin1', at + 4, at + 8);
    const body = strip.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') header = Buffer.from(body);
    if (type === 'IDAT') data.push(body);
    at += length + 12;
  }
  header.writeUInt32BE(header.readUInt32BE(4) * times, 4);
  const rows = inflateSync(Buffer.concat(data));
  return Buffer.concat([strip.subarray(0, 8), pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(Buffer.concat(Array(times).fill(rows)))), pngChunk('IEND', Buffer.alloc(0))]);
}

function throwsWith(fn, message, code) {
  assert.throws(fn, (e) => {
    if (message instanceof RegExp) assert.match(e.message, message);
    else assert.equal(e.message, message);
    if (code) assert.equal(e.code, code);
    return true;
  });
}

test('exports available and recognizeText, in that order', () => {
  assert.deepEqual(Object.keys(ocr), ['available', 'recognizeText']);
});

test('available tells whether the recognizer offers any language', () => {
  assert.equal(ocr.available(), true);
  kit.useSimulatedTextRecognizer({ supportedLanguages: [] });
  assert.equal(ocr.available(), false);
  kit.useSimulatedTextRecognizer({ supportedLanguages: null });
  assert.equal(ocr.available(), false);
  kit.useSimulatedTextRecognizer({ supportedLanguages: ['en-US'] });
  assert.equal(ocr.available(), true);
});

test('options are read in order and the first failing field decides', () => {
  const image = Buffer.from([1]);
  const cases = [
    [undefined, 'Failed to get property'],
    [null, 'Failed to get property'],
    [{}, 'Missing field `image`', 'InvalidArg'],
    [{ image: undefined, languages: 5 }, 'Missing field `image`', 'InvalidArg'],
    [{ image: 'png' }, 'Failed to create reference from Buffer on RecognizeOptions.image', 'InvalidArg'],
    [{ image: null }, 'Failed to create reference from Buffer on RecognizeOptions.image', 'InvalidArg'],
    [{ image: {} }, 'Failed to get Buffer pointer and length on RecognizeOptions.image', 'InvalidArg'],
    [{ image, languages: 'en' }, 'Failed to get Array length on RecognizeOptions.languages', 'ArrayExpected'],
    [{ image, languages: null }, 'Failed to get Array length on RecognizeOptions.languages', 'ArrayExpected'],
    [{ image, languages: ['en', 1] }, /^.* on RecognizeOptions\.languages$/, 'StringExpected'],
    [{ image, correctLanguage: 'yes' }, /^.* on RecognizeOptions\.correctLanguage$/, 'BooleanExpected'],
    [{ image, correctLanguage: null }, /^.* on RecognizeOptions\.correctLanguage$/, 'BooleanExpected'],
  ];
  for (const [options, message, code] of cases) throwsWith(() => ocr.recognizeText(options), message, code);

  const reads = [];
  const traced = new Proxy({ image, correctLanguage: 1 }, {
    get(target, key) { reads.push(key); return target[key]; },
  });
  throwsWith(() => ocr.recognizeText(traced), /on RecognizeOptions\.correctLanguage$/);
  assert.deepEqual(reads, ['image', 'languages', 'correctLanguage']);
});

test('images must hold 1 byte to 64 MiB and languages must not be empty', async () => {
  const tooLarge = 'image must be non-empty and at most 64 MiB';
  throwsWith(() => ocr.recognizeText({ image: Buffer.alloc(0) }), tooLarge, 'GenericFailure');
  throwsWith(() => ocr.recognizeText({ image: Buffer.alloc(MiB64 + 1) }), tooLarge, 'GenericFailure');
  throwsWith(() => ocr.recognizeText({ image: Buffer.alloc(0), languages: [] }), tooLarge);
  throwsWith(() => ocr.recognizeText({ image: Buffer.from([1]), languages: [] }),
    'languages must be non-empty', 'GenericFailure');

  kit.useSimulatedTextRecognizer({ supportedLanguages: ['en-US'] });
  assert.deepEqual(await ocr.recognizeText({ image: Buffer.alloc(MiB64) }), { lines: [], language: 'auto' });
});

test('the result holds the lines with top-left boxes, and the language "auto"', async () => {
  kit.useSimulatedTextRecognizer({
    supportedLanguages: ['en-US'],
    observations: [
      { candidates: [{ string: 'top line', confidence: 0.75 }], x: 0.1, y: 0.75, width: 0.5, height: 0.25 },
      { candidates: [{ string: '', confidence: 1 }], x: 0, y: 0, width: 1, height: 1 },
      { candidates: [], x: 0, y: 0, width: 1, height: 1 },
      { candidates: [{ string: '中文', confidence: 0.5 }, { string: 'x', confidence: 1 }],
        x: 0, y: 0.25, width: 1, height: 0.5 },
    ],
  });
  const result = await ocr.recognizeText({ image: Buffer.from([1, 2]), languages: ['xx-unknown'] });
  assert.deepEqual(Object.keys(result), ['lines', 'language']);
  assert.equal(result.language, 'auto');
  assert.deepEqual(result.lines, [
    { text: 'top line', confidence: 0.75, x: 0.1, y: 0, width: 0.5, height: 0.25 },
    { text: '中文', confidence: 0.5, x: 0, y: 0.25, width: 1, height: 0.5 },
  ]);
  assert.deepEqual(Object.keys(result.lines[0]), ['text', 'confidence', 'x', 'y', 'width', 'height']);
  for (const object of [result, result.lines[0]]) {
    for (const key of Object.keys(object)) {
      const d = Object.getOwnPropertyDescriptor(object, key);
      assert.ok(d.writable && d.enumerable && d.configurable, key);
    }
  }
  const request = kit.lastTextRecognitionRequest();
  assert.equal(request.automaticallyDetectsLanguage, true);
  assert.equal(request.usesLanguageCorrection, true);
  assert.deepEqual(request.recognitionLanguages, []);

  await ocr.recognizeText({ image: Buffer.from([1]), correctLanguage: false });
  assert.equal(kit.lastTextRecognitionRequest().usesLanguageCorrection, false);
});

test('a failed request rejects with the recognizer description', async () => {
  kit.useSimulatedTextRecognizer({ supportedLanguages: ['en-US'], failure: 'no image here' });
  await assert.rejects(ocr.recognizeText({ image: Buffer.from([1]) }),
    { message: 'Vision request failed: no image here', code: 'GenericFailure' });
});

test('the real recognizer reads printed text from a copy of the image', async () => {
  const image = Buffer.from(printedText);
  const pending = ocr.recognizeText({ image });
  image.fill(0);  // the call took its own copy
  const result = await pending;
  assert.equal(result.language, 'auto');
  assert.deepEqual(result.lines.map((line) => line.text), ['Hello Vumo 2026', 'Screen text']);
  const [first, second] = result.lines;
  assert.ok(first.confidence > 0.5 && first.confidence <= 1, String(first.confidence));
  assert.ok(Math.abs(first.x - 30 / 720) < 0.02, String(first.x));
  assert.ok(first.y < 0.12 && second.y > first.y + first.height - 0.05, `${first.y} ${second.y}`);
  for (const line of result.lines) {
    assert.ok(line.x + line.width <= 1 && line.y + line.height <= 1 + 1e-9);
  }

  // Concurrent requests each get an engine of their own.
  const again = await Promise.all([1, 2, 3].map(() => ocr.recognizeText({ image: printedText })));
  for (const r of again) assert.equal(r.lines[0].text, 'Hello Vumo 2026');

  const chinese = readFileSync(new URL('./fixtures/printed-chinese.png', import.meta.url));
  assert.deepEqual((await ocr.recognizeText({ image: chinese })).lines.map((line) => line.text),
    ['屏幕文字识别', '你好世界']);

  await assert.rejects(ocr.recognizeText({ image: Buffer.from('plain words, not a picture') }),
    (e) => e.message.startsWith('Vision request failed: ') && e.code === 'GenericFailure');
});

test('a worker terminated with recognitions in flight leaves the process running', () => {
  assertSurvivesWorkerTermination(`
    const kit = testAddon('vumo-platform-testkit');
    kit.useSimulatedTextRecognizer({
      supportedLanguages: ['en-US'],
      observations: [{ candidates: [{ string: 'line', confidence: 0.5 }], x: 0, y: 0, width: 1, height: 1 }],
    });
    const { recognizeText } = addon('vumo-ocr');
    for (let i = 0; i < 4; i++) recognizeText({ image: Buffer.alloc(16) });
  `);
});

test('recognitions still running when their environment ends stop there, and the end does not wait', (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'vumo-ocr-end-'));
  try {
    // Some 190 lines of small text: left alone, each recognition takes tens of seconds.
    const page = path.join(dir, 'page.png');
    writeFileSync(page, densePage(8));
    const { termination, exit } = endTimesWithWorkInFlight(`
      const image = (await import('node:fs')).readFileSync(${JSON.stringify(page)});
      const { recognizeText } = addon('vumo-ocr');
      for (let i = 0; i < 2; i++) recognizeText({ image });
    `, { limitMs: 10_000, settleMs: 1000 });
    t.diagnostic(`worker terminated in ${termination} ms, process exited in ${exit} ms`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the engines\' threads and the idle-engine thread end with the worker that alone loaded the addon', () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const { readdirSync, readFileSync } = require('node:fs');
    const threads = (name) => readdirSync('/proc/self/task').filter((id) => {
      try { return readFileSync('/proc/self/task/' + id + '/comm', 'utf8').trim() === name; }
      catch { return false; }
    }).length;
    const counts = () => 'idle ' + threads('vumo-ocr-idle') + ', engines ' + Math.min(threads('vumo-ocr-engine'), 2);
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const ocr = require(${JSON.stringify(path.join(process.env.VUMO_ADDON_DIR, 'vumo-ocr.node'))});
      const image = require('node:fs').readFileSync(${JSON.stringify(new URL('./fixtures/printed-text.png', import.meta.url).pathname)});
      // Calls that overlap leave more engines than the one kept warm: the idle thread starts.
      parentPort.on('message', () => Promise.all([1, 2, 3, 4, 5, 6, 7, 8].map(() => ocr.recognizeText({ image })))
        .then(() => parentPort.postMessage('done')));
    \`, { eval: true });
    let rounds = 0;
    worker.on('message', () => {
      if (threads('vumo-ocr-idle') === 0 && ++rounds < 10) return worker.postMessage('again');
      console.log('while the worker lives: ' + counts());
      worker.terminate();
    });
    worker.on('exit', () => console.log('after it ended: ' + counts()));
    worker.postMessage('go');
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 300000 });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'while the worker lives: idle 1, engines 2\nafter it ended: idle 0, engines 0\n');
});
