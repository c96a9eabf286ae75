import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { loadAddon, loadTestkit } from '../../testing/addons.mjs';
import {
  assertSurvivesWorkerTermination, exitTimeWithHopsPending, resultWithoutThreads, runChild,
} from '../../testing/host_survival.mjs';

const capture = loadAddon('vumo-screen-capture');
const kit = loadTestkit();

// The default simulated display: id 1, 1440 x 900 points at scale 2.
const base = {
  displayId: 1, x: 0, y: 0, width: 4, height: 2,
  displayWidth: 2880, displayHeight: 1800, scaleFactor: 2, originX: 0, originY: 0,
};

function handle(view, length = 8) {
  const buf = Buffer.alloc(Math.max(length, 8));
  if (os.endianness() === 'LE') buf.writeBigUInt64LE(BigInt(view));
  else buf.writeBigUInt64BE(BigInt(view));
  return buf.subarray(0, length);
}

// 0xAARRGGBB of one pixel of a result's BGRA data.
function pixel(result, column, row) {
  const i = (row * result.width + column) * 4;
  const d = result.data;
  return ((d[i + 3] << 24) | (d[i + 2] << 16) | (d[i + 1] << 8) | d[i]) >>> 0;
}

beforeEach(() => {
  kit.resetDesktop();
  kit.setScreenCaptureAccess(true);
  delete process.env.VUMO_SCREEN_CAPTURE_BACKEND;
  delete process.env.VUMO_SCREEN_CAPTURE_DEBUG;
});

test('exports available and captureRect, in that order', () => {
  assert.deepEqual(Object.keys(capture), ['available', 'captureRect']);
});

test('available reports the backend from the exact variable, else the system version', () => {
  const cases = [
    [undefined, [14, 3], false], [undefined, [14, 4], true], ['sck', [14, 3], true],
    ['cgwindowlist', [15, 0], false], ['SCK', [14, 3], false], [' sck', [14, 3], false],
    ['', [14, 3], false], ['', [15, 0], true],
  ];
  for (const [variable, version, expected] of cases) {
    if (variable === undefined) delete process.env.VUMO_SCREEN_CAPTURE_BACKEND;
    else process.env.VUMO_SCREEN_CAPTURE_BACKEND = variable;
    kit.setOperatingSystemVersion(...version);
    assert.equal(capture.available(), expected, `${variable} on ${version.join('.')}`);
  }
});

test('a capture resolves with width, height and the BGRA bytes of the clamped rectangle', async () => {
  const result = await capture.captureRect({ ...base, x: 2870, y: 20, width: 30, height: 3 });
  assert.deepEqual(Object.keys(result), ['width', 'height', 'data']);
  for (const key of ['width', 'height', 'data']) {
    const d = Object.getOwnPropertyDescriptor(result, key);
    assert.ok(d.writable && d.enumerable && d.configurable, key);
  }
  assert.equal(result.width, 10);
  assert.equal(result.height, 3);
  assert.ok(Buffer.isBuffer(result.data));
  assert.equal(result.data.length, 10 * 3 * 4);
  for (let row = 0; row < 3; row++) {
    for (let column = 0; column < 10; column++) {
      assert.equal(pixel(result, column, row), kit.displayPatternPixel(1, 2870 + column, 20 + row));
    }
  }
});

test('options are read in order and the first failing field decides', () => {
  const reads = [];
  const options = new Proxy({ ...base, width: 'wide' }, {
    get(target, key) { reads.push(key); return target[key]; },
  });
  assert.throws(() => capture.captureRect(options), (e) => {
    assert.match(e.message, / on CaptureRectOptions\.width$/);
    assert.equal(e.code, 'NumberExpected');
    return true;
  });
  assert.deepEqual(reads, ['displayId', 'x', 'y', 'width']);

  // Each required field, missing and of the wrong type, with every later field missing too: the
  // first failing field decides.
  const fields = Object.keys(base);
  fields.forEach((field, i) => {
    const before = Object.fromEntries(fields.slice(0, i).map((f) => [f, base[f]]));
    assert.throws(() => capture.captureRect(before),
      { message: `Missing field \`${field}\``, code: 'InvalidArg' }, field);
    assert.throws(() => capture.captureRect({ ...before, [field]: 'text' }), (e) => {
      assert.match(e.message, new RegExp(` on CaptureRectOptions\\.${field}$`));
      assert.equal(e.code, 'NumberExpected');
      return true;
    }, field);
  });

  const cases = [
    [undefined, 'Failed to get property'],
    [null, 'Failed to get property'],
    [{ displayId: 1 }, 'Missing field `x`', 'InvalidArg'],
    [{ ...base, scaleFactor: undefined }, 'Missing field `scaleFactor`', 'InvalidArg'],
    [{ ...base, originY: null }, /^.* on CaptureRectOptions\.originY$/, 'NumberExpected'],
    [{ ...base, excludeHandles: null },
      'Failed to get Array length on CaptureRectOptions.excludeHandles', 'ArrayExpected'],
    [{ ...base, excludeHandles: 'x' },
      'Failed to get Array length on CaptureRectOptions.excludeHandles', 'ArrayExpected'],
    [{ ...base, excludeHandles: [handle(1), {}] },
      'Failed to get Buffer pointer and length on CaptureRectOptions.excludeHandles', 'InvalidArg'],
    [{ ...base, excludeHandles: [7] },
      'Failed to create reference from Buffer on CaptureRectOptions.excludeHandles', 'InvalidArg'],
  ];
  for (const [value, message, code] of cases) {
    assert.throws(() => capture.captureRect(value), (e) => {
      if (message instanceof RegExp) assert.match(e.message, message);
      else assert.equal(e.message, message);
      if (code) assert.equal(e.code, code);
      return true;
    }, JSON.stringify(value));
  }
});

test('empty rectangles, bad scale factors and empty displays throw before any Promise', async () => {
  const cases = [
    [{ width: 0 }, 'capture rect must be non-empty'],
    [{ height: 0 }, 'capture rect must be non-empty'],
    [{ width: 0, scaleFactor: -1 }, 'capture rect must be non-empty'],
    [{ scaleFactor: -1 }, 'scale factor must be positive'],
    [{ scaleFactor: 0 }, 'scale factor must be positive'],
    [{ scaleFactor: -0 }, 'scale factor must be positive'],
    [{ scaleFactor: NaN, displayWidth: 0 }, 'scale factor must be positive'],
    [{ displayHeight: 0 }, 'display bounds must be non-empty'],
    [{ displayWidth: 2 ** 32 }, 'display bounds must be non-empty'],  // uint32 wraps to 0
  ];
  for (const [change, message] of cases) {
    assert.throws(() => capture.captureRect({ ...base, ...change }),
      { message, code: 'GenericFailure' }, JSON.stringify(change));
  }
  // Positive infinity is a positive scale factor.
  await assert.doesNotReject(capture.captureRect({ ...base, scaleFactor: Infinity }));
});

test('excluded handles keep the host windows out; short and null handles are skipped', async () => {
  // Window 5 covers the display's top-left 100 x 100 points.
  kit.addWindow({ number: 5, x: 0, y: 800, width: 100, height: 100 });
  kit.attachView(0x5000, 5);
  const shot = (excludeHandles) => capture.captureRect({ ...base, excludeHandles });

  for (const handles of [undefined, [], [handle(0x5000, 7), handle(0)]]) {
    assert.equal(pixel(await shot(handles), 0, 0), kit.windowPaintColor(5));
  }
  const wide = handle(0x5000, 16);
  wide.fill(0xff, 8);  // only the first 8 bytes count
  for (const handles of [[handle(0x5000)], [wide, handle(0x5000)], [handle(0x6000), wide]]) {
    assert.equal(pixel(await shot(handles), 0, 0), kit.displayPatternPixel(1, 0, 0));
  }

  // A later element's getter detaches an earlier handle and fills its old memory, now owned by
  // another ArrayBuffer: the emptied handle is skipped and that memory is not read.
  const detached = handle(0);
  const moved = [];
  const handles = [detached];
  Object.defineProperty(handles, 1, {
    enumerable: true,
    get() {
      const memory = structuredClone(detached.buffer, { transfer: [detached.buffer] });
      new Uint8Array(memory).set(handle(0x5000));
      moved.push(memory);
      return handle(0);
    },
  });
  assert.equal(pixel(await shot(handles), 0, 0), kit.windowPaintColor(5));
  assert.equal(detached.length, 0);
});

test('worker failures reject with GenericFailure and their texts', async () => {
  kit.setScreenCaptureAccess(false);
  await assert.rejects(capture.captureRect(base), (e) => {
    assert.match(e.message,
      /^shareable content failed \(screen recording permission\?\): No shareable content available: /);
    assert.equal(e.code, 'GenericFailure');
    return true;
  });
  process.env.VUMO_SCREEN_CAPTURE_BACKEND = 'cgwindowlist';
  await assert.rejects(capture.captureRect(base),
    { message: 'cgwindowlist capture failed (screen recording permission?)', code: 'GenericFailure' });

  kit.setScreenCaptureAccess(true);
  process.env.VUMO_SCREEN_CAPTURE_BACKEND = 'sck';
  kit.setOperatingSystemVersion(14, 3);
  assert.equal(capture.available(), true);
  await assert.rejects(capture.captureRect(base),
    { message: 'screencapturekit requires macOS 14.4+', code: 'GenericFailure' });

  kit.setOperatingSystemVersion(15, 0);
  await assert.rejects(capture.captureRect({ ...base, displayId: 4242 }),
    { message: 'display 4242 not found' });
  kit.setScreenshotImageSize(99, 50);
  await assert.rejects(capture.captureRect({ ...base, width: 100, height: 50 }),
    { message: 'capture frame mismatch: image 99x50, want 100x50' });
  assert.equal(kit.liveImageCount(), 0);
});

test('the window-list backend shows the host windows and ignores displayId', async () => {
  process.env.VUMO_SCREEN_CAPTURE_BACKEND = 'cgwindowlist';
  kit.setDisplays([
    { displayId: 1, x: 0, y: 0, width: 1440, height: 900, scaleFactor: 2 },
    { displayId: 2, x: 1440, y: 0, width: 800, height: 600, scaleFactor: 1 },
  ]);
  kit.addWindow({ number: 5, x: 0, y: 800, width: 100, height: 100 });
  kit.attachView(0x5000, 5);
  const own = await capture.captureRect({ ...base, displayId: 4242, excludeHandles: [handle(0x5000)] });
  assert.equal(pixel(own, 0, 0), kit.windowPaintColor(5));
  const second = await capture.captureRect({
    ...base, x: 30, y: 40, displayWidth: 800, displayHeight: 600, scaleFactor: 1, originX: 1440,
  });
  assert.equal(pixel(second, 3, 1), kit.displayPatternPixel(2, 33, 41));
});

test('timing lines go to standard error only while the debug variable is present', () => {
  const addons = fileURLToPath(new URL('../../testing/addons.mjs', import.meta.url));
  const script = `
    import { loadAddon, loadTestkit } from ${JSON.stringify(addons)};
    const kit = loadTestkit();
    kit.setScreenCaptureAccess(true);
    await loadAddon('vumo-screen-capture').captureRect(${JSON.stringify(base)});`;
  const run = (env) => spawnSync(process.execPath, ['--input-type=module', '-e', script], {
    env: { ...process.env, ...env }, encoding: 'utf8',
  });
  const quiet = run({});
  assert.equal(quiet.status, 0, quiet.stderr);
  assert.equal(quiet.stderr, '');

  const sck = run({ VUMO_SCREEN_CAPTURE_DEBUG: '' });
  assert.equal(sck.status, 0, sck.stderr);
  const labels = sck.stderr.trimEnd().split('\n').map((line) => {
    const m = /^\[vumo-screen-capture\] ([a-z-]+) \+\d+ms$/.exec(line);
    assert.ok(m, line);
    return m[1];
  });
  assert.deepEqual(labels, ['shareable-content', 'filter', 'capture-image', 'bgra-readback', 'done']);

  const windowList = run({ VUMO_SCREEN_CAPTURE_DEBUG: '1', VUMO_SCREEN_CAPTURE_BACKEND: 'cgwindowlist' });
  assert.equal(windowList.status, 0, windowList.stderr);
  assert.equal(windowList.stderr.trimEnd().split('\n').length, 3);
});

test('a worker terminated with captures in flight leaves the process running', () => {
  for (const backend of ['sck', 'cgwindowlist']) {
    assertSurvivesWorkerTermination(`
      process.env.VUMO_SCREEN_CAPTURE_BACKEND = '${backend}';
      const kit = testAddon('vumo-platform-testkit');
      kit.setScreenCaptureAccess(true);
      const { captureRect } = addon('vumo-screen-capture');
      for (let i = 0; i < 4; i++) captureRect(${JSON.stringify(base)});
    `);
  }
});

test('exiting while captures wait on their hop to the main queue ends the process promptly', (t) => {
  // The JavaScript thread is kept busy so that the hops stay queued until the exit.
  const elapsed = exitTimeWithHopsPending(`
    process.env.VUMO_SCREEN_CAPTURE_BACKEND = 'sck';  // the backend that asks for window numbers
    const kit = testAddon('vumo-platform-testkit');
    kit.setScreenCaptureAccess(true);
    const { captureRect } = addon('vumo-screen-capture');
    // Every non-zero handle is asked for its window on the main thread.
    for (let i = 0; i < 4; i++) captureRect({ ...${JSON.stringify(base)}, excludeHandles: [handle(1)] });
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 300);
    exitWithHopsPending();
  `);
  t.diagnostic(`exit took ${elapsed} ms`);
});

test('a scale factor that would size the window-list image past any display rejects', async () => {
  process.env.VUMO_SCREEN_CAPTURE_BACKEND = 'cgwindowlist';
  await assert.rejects(capture.captureRect({ ...base, scaleFactor: 1e-9 }),
    { message: 'cgwindowlist capture failed (screen recording permission?)', code: 'GenericFailure' });
});

// Script text of a list of [name, backend, options], keeping numbers that JSON cannot hold
// (Infinity, NaN).
function casesSource(cases) {
  const value = (v) => (typeof v === 'number' ? String(v) : JSON.stringify(v));
  const options = (o) => `{ ${Object.entries(o).map(([k, v]) => `${k}: ${value(v)}`).join(', ')} }`;
  return `[${cases.map(([name, backend, o]) => `[${value(name)}, ${value(backend)}, ${options(o)}]`)}]`;
}

// Runs each capture of `cases` ([name, backend, options]) in turn in a child process, as the host
// would; prints one JSON line per settled capture. `setup` runs first (with `kit` defined).
function settleInChild(cases, setup = '') {
  const { child, report } = runChild(`
    const kit = testAddon('vumo-platform-testkit');
    kit.setScreenCaptureAccess(true);
    const { captureRect } = addon('vumo-screen-capture');
    ${setup}
    for (const [name, backend, options] of ${casesSource(cases)}) {
      process.env.VUMO_SCREEN_CAPTURE_BACKEND = backend;
      const started = Date.now();
      const outcome = await captureRect(options).then(
        (r) => ({ resolved: [r.width, r.height, r.data.length] }),
        (e) => ({ rejected: e.message, code: e.code }));
      console.log(JSON.stringify({ name, backend, ms: Date.now() - started, ...outcome }));
    }
  `, 300_000);
  const lines = child.stdout.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
  return { child, report, lines };
}

test('no display bounds, rectangle or scale factor ends the host; each capture settles', (t) => {
  const M = 2 ** 32 - 1;
  const big = (fields) => ({ ...base, ...fields });
  const mismatch = (w, h, ww, wh) => `capture frame mismatch: image ${w}x${h}, want ${ww}x${wh}`;
  const refused = 'cgwindowlist capture failed (screen recording permission?)';
  const tooLarge = /^screenshot failed: Screenshot capture failed: .*too large/;
  // [name, options, ScreenCaptureKit outcome, window-list outcome]: a string or pattern is the
  // rejection's message, an array the resolved width and height. The simulated display is 1440 x
  // 900 points at scale 2: only the part of a rectangle that lies on it is captured.
  const cases = [
    ['a 100,000-pixel square on a display said to be 200,000 wide',
      big({ width: 1e5, height: 1e5, displayWidth: 2e5, displayHeight: 2e5 }),
      mismatch(2880, 1800, 1e5, 1e5), refused],
    ['the same at scale 1', big({ width: 1e5, height: 1e5, displayWidth: 2e5, displayHeight: 2e5, scaleFactor: 1 }),
      mismatch(1440, 900, 1e5, 1e5), refused],
    ['a 10,000-pixel square on a display said to be 20,000 wide',
      big({ width: 1e4, height: 1e4, displayWidth: 2e4, displayHeight: 2e4 }),
      mismatch(2880, 1800, 1e4, 1e4), [2880, 1800]],
    ['a rectangle that runs off the display\'s right edge',
      big({ x: 2000, width: 2000, displayWidth: 1e4 }), mismatch(880, 2, 2000, 2), [880, 2]],
    ['2^32 - 1 for the rectangle and the display',
      big({ width: M, height: M, displayWidth: M, displayHeight: M }), mismatch(2880, 1800, M, M), refused],
    ['2^32 - 1 everywhere but the display id',
      big({ x: M, y: M, width: M, height: M, displayWidth: M, displayHeight: M, scaleFactor: M,
        originX: M, originY: M }), tooLarge, refused],
    ['2^32 - 1 everywhere', Object.fromEntries(Object.keys(base).map((k) => [k, M])),
      `display ${M} not found`, refused],
    ['an infinite scale factor', big({ width: M, height: M, displayWidth: M, displayHeight: M, scaleFactor: Infinity }),
      tooLarge, refused],
    ['a vanishing scale factor', big({ width: M, height: M, displayWidth: M, displayHeight: M, scaleFactor: 1e-300 }),
      mismatch(1, 1, M, M), refused],
    ['a far origin', big({ originX: -1e308, originY: NaN }), [4, 2], refused],
  ];
  const runs = cases.flatMap(([name, options]) =>
    ['sck', 'cgwindowlist'].map((backend) => [name, backend, options]));
  const { child, report, lines } = settleInChild(runs);
  assert.equal(child.signal, null, report);
  assert.equal(child.status, 0, report);
  assert.equal(lines.length, runs.length, report);
  lines.forEach((line, i) => {
    const [, , sck, windowList] = cases[Math.floor(i / 2)];
    const expected = line.backend === 'sck' ? sck : windowList;
    const label = `${line.name} (${line.backend}): ${JSON.stringify(line)}`;
    if (Array.isArray(expected)) {
      assert.deepEqual(line.resolved, [...expected, expected[0] * expected[1] * 4], label);
    } else {
      assert.equal(line.code, 'GenericFailure', label);
      if (expected instanceof RegExp) assert.match(line.rejected, expected, label);
      else assert.equal(line.rejected, expected, label);
    }
  });
  for (const l of lines) t.diagnostic(`${l.backend} ${l.ms} ms: ${l.name}`);
});

test('an image that cannot be allocated rejects the capture; the host goes on', () => {
  // The child limits its own address space to what it uses now and 256 MiB more, then asks for
  // captures of 11,000 x 11,000 pixels (484 MB): the ScreenCaptureKit one from a display at a
  // large scale, the window-list one from a display that large.
  const limit = `
    const { readFileSync } = await import('node:fs');
    const { spawnSync } = await import('node:child_process');
    const size = Number(/VmSize:\\s+(\\d+) kB/.exec(readFileSync('/proc/self/status', 'utf8'))[1]);
    const bytes = (size + 256 * 1024) * 1024;
    const set = spawnSync('prlimit', ['--pid', String(process.pid), '--as=' + bytes + ':' + bytes]);
    if (set.status !== 0) throw new Error('prlimit failed: ' + set.stderr);
  `;
  const side = 11000;
  const { child, report, lines } = settleInChild([
    ['large scale', 'sck', { ...base, width: side, height: side, displayWidth: side, displayHeight: side,
      scaleFactor: 16 }],
    ['large display', 'cgwindowlist', { ...base, width: side, height: side, displayWidth: side,
      displayHeight: side, scaleFactor: 1, originX: 1440 }],
    ['then a small one', 'sck', base],
  ], `kit.setDisplays([{ displayId: 1, x: 0, y: 0, width: 1440, height: 900, scaleFactor: 2 },
      { displayId: 2, x: 1440, y: 0, width: ${side}, height: ${side}, scaleFactor: 1 }]);
    ${limit}`);
  assert.equal(child.signal, null, report);
  assert.equal(child.status, 0, report);
  assert.equal(lines.length, 3, report);
  assert.match(lines[0].rejected ?? '', /^screenshot failed: Screenshot capture failed: .*allocate/, report);
  assert.equal(lines[1].rejected, 'cgwindowlist capture failed (screen recording permission?)', report);
  assert.deepEqual(lines[2].resolved, [4, 2, 32], report);
});

test('with no thread for the framework, captures reject with the shareable-content text', () => {
  const messages = resultWithoutThreads(`
    process.env.VUMO_SCREEN_CAPTURE_BACKEND = 'sck';
    const kit = testAddon('vumo-platform-testkit');
    kit.setScreenCaptureAccess(true);
    const { captureRect } = addon('vumo-screen-capture');
    const outcomes = [];
    for (let i = 0; i < 50; i++) outcomes.push(captureRect(${JSON.stringify(base)}).then(() => 'resolved', (e) => e.code + ' ' + e.message));
    return [...new Set(await Promise.all(outcomes))];
  `);
  assert.deepEqual(messages, ['GenericFailure shareable content failed (screen recording permission?): ' +
    'No shareable content available: Content unavailable: Resource temporarily unavailable']);
});
