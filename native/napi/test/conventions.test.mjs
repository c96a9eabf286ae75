import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadTestAddon } from '../../testing/addons.mjs';
import { assertSurvivesWorkerTermination } from '../../testing/host_survival.mjs';

const addon = loadTestAddon('vumo-napi-conventions-test');

// The host's worker pool, sized as libuv sizes it: UV_THREADPOOL_SIZE read as an unsigned
// integer, 4 when unset, at least 1 and at most 1024.
function workerPoolSize() {
  const setting = process.env.UV_THREADPOOL_SIZE;
  if (setting === undefined) return 4;
  return Math.min(Math.max(Number.parseInt(setting, 10) >>> 0, 1), 1024);
}

test('option objects are read field by field', () => {
  assert.deepEqual(addon.readOptions({ count: 3 }), { count: 3 });
  assert.deepEqual(addon.readOptions({ count: 2 ** 32 + 5, scale: 1.5, label: 'x' }),
    { count: 5, scale: 1.5, label: 'x' });
  assert.deepEqual(addon.readOptions({ count: Infinity, scale: undefined }), { count: 0 });
  const cases = [
    [undefined, 'Failed to get property', 'ObjectExpected'],
    [null, 'Failed to get property', 'ObjectExpected'],
    [{}, 'Missing field `count`', 'InvalidArg'],
    [{ count: undefined }, 'Missing field `count`', 'InvalidArg'],
    [{ count: 'a' }, 'cannot convert a JavaScript string to uint32 on TestOptions.count', 'NumberExpected'],
    [{ count: null }, 'cannot convert a JavaScript null to uint32 on TestOptions.count', 'NumberExpected'],
    [{ count: 1, scale: null }, 'cannot convert a JavaScript null to double on TestOptions.scale', 'NumberExpected'],
    // The first failing field decides.
    [{ count: 'a', label: 5 }, 'cannot convert a JavaScript string to uint32 on TestOptions.count', 'NumberExpected'],
    [{ count: 1, label: 5 }, 'cannot convert a JavaScript number to string on TestOptions.label', 'StringExpected'],
  ];
  for (const [value, message, code] of cases) {
    assert.throws(() => addon.readOptions(value), (e) => e instanceof Error && e.message === message && e.code === code,
      `options ${JSON.stringify(value)}`);
  }
});

test('string enums are frozen members and refuse unknown values', () => {
  assert.equal(addon.Color.Red, 'red');
  assert.equal(addon.Color.DarkBlue, 'darkBlue');
  assert.deepEqual(Object.keys(addon.Color), []);
  const d = Object.getOwnPropertyDescriptor(addon.Color, 'Red');
  assert.equal(d.writable, false);
  assert.equal(d.enumerable, false);
  assert.equal(d.configurable, false);
  assert.equal(addon.readColor('darkBlue'), 1);
  assert.throws(() => addon.readColor('blue'),
    { message: 'value `blue` does not match any variant of enum `Color`', code: 'InvalidArg' });
  assert.throws(() => addon.readColor(7),
    { message: 'Failed to convert napi value into enum `Color`. cannot convert a JavaScript number to string', code: 'StringExpected' });
});

test('classes without a constructor are created only by the addon', () => {
  assert.throws(() => new addon.Thing(), { message: 'Class contains no `constructor`, can not new it!' });
  const thing = addon.makeThing();
  assert.ok(thing instanceof addon.Thing);
  assert.equal(thing.poke(), 1);
  assert.equal(thing.poke(), 2);
  const d = Object.getOwnPropertyDescriptor(addon.Thing.prototype, 'poke');
  assert.equal(d.writable && d.enumerable && d.configurable, true);
  assert.throws(() => addon.Thing.prototype.poke.call({}),
    { message: 'Failed to unwrap exclusive reference of `Thing` type from napi value' });
  assert.throws(() => addon.Thing.prototype.poke.call(addon.makeImpostor()),
    { message: 'Value is not an instance of class `Thing`', code: 'InvalidArg' });
  assert.throws(() => new addon.Thing(), (e) => e.code === undefined);
  assert.throws(() => thing.poke(() => thing.poke()),
    { message: 'The same native value cannot be borrowed mutably while another borrow is active' });
  assert.equal(thing.poke(), 5 - 1, 'the refused inner call did not count and the borrow ended');
  // A refused construction names the class by its full type name.
  assert.throws(() => addon.makeThing(true),
    { message: 'Failed to construct class `conventions::Thing`', code: 'PendingException' });
});

test('os errors display their description and number', () => {
  assert.equal(addon.osError(2), 'No such file or directory (os error 2)');
});

test('promise tasks resolve, reject with a code, and reject cancelled work with AbortError', async () => {
  assert.equal(await addon.echoLater('hi'), 'hi!');
  await assert.rejects(addon.echoLater('hi', true), { message: 'echo failed', code: 'ENOENT' });
  // A failure while the settlement is built rejects instead of leaving the Promise pending.
  await assert.rejects(addon.failInComplete(), { message: 'settling failed', code: 'InvalidArg' });
  // With every pool thread held, the next task stays queued until it is cancelled.
  const blockers = addon.blockPool(workerPoolSize());
  try {
    const err = await addon.queueAndCancel().then(() => null, (e) => e);
    assert.ok(err instanceof Error);
    assert.equal(err.message, 'AbortError');
    assert.equal(err.code, 'Cancelled');
    assert.equal(err.name, 'AbortError');
  } finally {
    addon.unblockPool();
  }
  await Promise.all(blockers);
});

test('task work settles with a plain object whose properties are an object literal\'s', async () => {
  const result = await addon.measureLater('héllo');
  assert.deepEqual(Object.keys(result), ['text', 'length']);
  assert.deepEqual(result, { text: 'héllo', length: 6 });
  assert.deepEqual(Object.getOwnPropertyDescriptor(result, 'length'),
    { value: 6, writable: true, enumerable: true, configurable: true });
});

test('thread-safe callbacks run with this undefined and throw into uncaught handling', async () => {
  // The functions are unreferenced: only this timer keeps the loop alive while the thread calls.
  const keepAlive = setInterval(() => {}, 1000);
  try {
  const seen = await new Promise((resolve) => addon.callLater(function (text) { resolve([this, text]); }, 'ping'));
  assert.deepEqual(seen, [undefined, 'ping']);
  const listeners = process.listeners('uncaughtException');
  process.removeAllListeners('uncaughtException');
  try {
    const caught = await new Promise((resolve) => {
      process.once('uncaughtException', resolve);
      addon.callLater(() => { throw new Error('boom'); }, 'x');
    });
    assert.equal(caught.message, 'boom');
  } finally {
    for (const l of listeners) process.on('uncaughtException', l);
  }
  assert.throws(() => addon.callLater(42, 'x'), (e) => typeof e.code === 'string');
  } finally {
    clearInterval(keepAlive);
  }
});

test('a thread-safe call that fails without an exception is reported as uncaught', async () => {
  const keepAlive = setInterval(() => {}, 1000);
  const listeners = process.listeners('uncaughtException');
  process.removeAllListeners('uncaughtException');
  try {
    const caught = await new Promise((resolve) => {
      process.once('uncaughtException', resolve);
      addon.callNonFunctionLater();
    });
    assert.ok(caught instanceof Error);
    assert.equal(caught.message, 'Call JavaScript callback failed in threadsafe function');
  } finally {
    for (const l of listeners) process.on('uncaughtException', l);
    clearInterval(keepAlive);
  }
});

test('threads that call back outlive no worker that alone loaded the addon', () => {
  assertSurvivesWorkerTermination(`
    const conventions = testAddon('vumo-napi-conventions-test');
    for (let i = 0; i < 4; i++) conventions.callLater(() => {}, 'x');
  `);
});
