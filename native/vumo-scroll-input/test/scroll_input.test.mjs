import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadAddon, loadTestkit } from '../../testing/addons.mjs';

const kit = loadTestkit();
const addon = loadAddon('vumo-scroll-input');

function fresh(trusted) {
  kit.resetDesktop();
  kit.setAccessibilityTrusted(trusted);
}

test('exports, in registration order', () => {
  assert.deepEqual(Object.keys(addon), [
    'movePointer', 'postScrollWheel', 'restoreScrollOverlay', 'isScrollInputAvailable']);
});

// First posting test: no source may exist before trust is granted.
test('untrusted: unavailable, nothing posted, no source', () => {
  fresh(false);
  assert.equal(addon.isScrollInputAvailable(), false);
  assert.equal(addon.movePointer({ x: 1, y: 2, scaleFactor: 1 }), false);
  assert.equal(addon.postScrollWheel({ x: 1, y: 2, lines: 3 }), false);
  assert.deepEqual(kit.postedEvents(), []);
  assert.equal(kit.eventSourcesCreated(), 0);
});

test('option errors', () => {
  fresh(true);
  const cases = [
    [() => addon.movePointer(undefined), /^Failed to get property$/, undefined],
    [() => addon.postScrollWheel(null), /^Failed to get property$/, undefined],
    [() => addon.movePointer({ x: 1, y: 2 }), /^Missing field `scaleFactor`$/, 'InvalidArg'],
    [() => addon.postScrollWheel({ x: 1, y: 2 }), /^Missing field `lines`$/, 'InvalidArg'],
    [() => addon.movePointer({ x: '1', y: 2, scaleFactor: 1 }), / on PointerMoveOptions\.x$/, 'NumberExpected'],
    [() => addon.movePointer({ x: 1, y: null, scaleFactor: 1 }), / on PointerMoveOptions\.y$/, 'NumberExpected'],
    [() => addon.postScrollWheel({ x: 1, y: 2, lines: 'a' }), / on ScrollWheelOptions\.lines$/, 'NumberExpected'],
    [() => addon.postScrollWheel({ x: 1, y: 2, lines: 1, excludeHandle: 5 }), / on ScrollWheelOptions\.excludeHandle$/, undefined],
    // The first failing field decides, even when a later one would also fail.
    [() => addon.postScrollWheel({ y: 'a' }), /^Missing field `x`$/, 'InvalidArg'],
  ];
  for (const [call, message, code] of cases) {
    assert.throws(call, (e) => {
      assert.match(e.message, message);
      if (code) assert.equal(e.code, code);
      return true;
    });
  }
  assert.deepEqual(kit.postedEvents(), []);
});

test('value checks answer false without posting', () => {
  fresh(true);
  for (const scaleFactor of [0, -1, NaN, Infinity]) {
    assert.equal(addon.movePointer({ x: 1, y: 2, scaleFactor }), false, String(scaleFactor));
  }
  for (const [x, y] of [[NaN, 0], [0, Infinity], [-Infinity, 0]]) {
    assert.equal(addon.movePointer({ x, y, scaleFactor: 1 }), false);
    assert.equal(addon.postScrollWheel({ x, y, lines: 1 }), false);
  }
  assert.equal(addon.postScrollWheel({ x: 1, y: 2, lines: 0 }), false);
  // int32 conversion: 2^32 wraps to 0 and is refused like 0.
  assert.equal(addon.postScrollWheel({ x: 1, y: 2, lines: 2 ** 32 }), false);
  assert.deepEqual(kit.postedEvents(), []);
});

test('events posted at the point with one shared source', () => {
  fresh(true);
  assert.equal(addon.isScrollInputAvailable(), true);
  assert.equal(addon.movePointer({ x: 10.5, y: 20, scaleFactor: 2 }), true);
  assert.equal(addon.postScrollWheel({ x: 30, y: 40, lines: 3 }), true);
  assert.equal(addon.postScrollWheel({ x: 30, y: 40, lines: -(2 ** 31), excludeHandle: Buffer.alloc(8) }), true);
  assert.equal(addon.postScrollWheel({ x: 30, y: 40, lines: 2 ** 31 }), true); // wraps to -2^31
  const events = kit.postedEvents();
  assert.deepEqual(events.map((e) => [e.tap, e.type, e.x, e.y]), [
    [0, 5, 10.5, 20], [0, 22, 30, 40], [0, 22, 30, 40], [0, 22, 30, 40]]);
  assert.equal(events[0].mouseButton, 0);
  assert.deepEqual(events.slice(1).map((e) => [e.scrollUnits, e.wheelCount, e.wheel1]), [
    [1, 1, -3], [1, 1, 2147483647], [1, 1, 2147483647]]);
  const ids = new Set(events.map((e) => e.sourceId));
  assert.equal(ids.size, 1);
  assert.equal(kit.eventSourcesCreated(), 1);
  assert.deepEqual(kit.eventSource([...ids][0]), { stateId: 1, suppressionInterval: 0 });
});

test('event creation failure answers false', () => {
  fresh(true);
  kit.setEventCreationFails(true);
  assert.equal(addon.movePointer({ x: 1, y: 2, scaleFactor: 1 }), false);
  assert.equal(addon.postScrollWheel({ x: 1, y: 2, lines: 1 }), false);
  assert.deepEqual(kit.postedEvents(), []);
});

test('restoreScrollOverlay takes any Buffer and nothing else', () => {
  assert.equal(addon.restoreScrollOverlay(Buffer.alloc(0)), true);
  assert.equal(addon.restoreScrollOverlay(Buffer.alloc(16)), true);
  assert.throws(() => addon.restoreScrollOverlay(5), Error);
  assert.throws(() => addon.restoreScrollOverlay(), Error);
});
