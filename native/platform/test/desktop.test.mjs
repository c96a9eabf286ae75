import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadTestkit } from '../../testing/addons.mjs';

const kit = loadTestkit();

test('a synchronous hop from another thread runs on the JavaScript thread', async () => {
  const keepAlive = setInterval(() => {}, 1000);
  try {
    assert.deepEqual(await kit.hopToMainQueue(), { ran: true, onMainThread: true });
  } finally {
    clearInterval(keepAlive);
  }
});
