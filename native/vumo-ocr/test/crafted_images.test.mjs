import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';

// A little-endian RGB TIFF of one strip compressed as JBIG, whose bi-level image header claims
// `width` x `height`: the JBIG decoder ends the process when it cannot allocate that much.
function tiffJbig(width, height) {
  const jbig = Buffer.alloc(20);
  jbig[2] = 1;  // one bit plane
  jbig.writeUInt32BE(width, 4);
  jbig.writeUInt32BE(height, 8);
  jbig.writeUInt32BE(128, 12);  // lines per stripe
  const bits = Buffer.from([8, 0, 8, 0, 8, 0]);
  const entries = [  // tag, type (3 short, 4 long), count, value or offset
    [256, 4, 1, 16], [257, 4, 1, 16], [258, 3, 3, 8 + 20], [259, 3, 1, 34661], [262, 3, 1, 2],
    [273, 4, 1, 8], [277, 3, 1, 3], [278, 4, 1, 16], [279, 4, 1, 20],
  ];
  const directory = Buffer.alloc(2 + 12 * entries.length + 4);
  directory.writeUInt16LE(entries.length, 0);
  entries.forEach(([tag, type, count, value], i) => {
    directory.writeUInt16LE(tag, 2 + 12 * i);
    directory.writeUInt16LE(type, 4 + 12 * i);
    directory.writeUInt32LE(count, 6 + 12 * i);
    directory.writeUInt32LE(value, 10 + 12 * i);
  });
  const header = Buffer.from([0x49, 0x49, 42, 0, 0, 0, 0, 0]);
  header.writeUInt32LE(8 + jbig.length + bits.length, 4);
  return Buffer.concat([header, jbig, bits, directory]);
}

// In a fresh host, as an abort would take the test runner with it: sixteen recognitions at once
// of an image whose codec would end the process each reject as an undecodable image does, and
// the host lives on to read an ordinary image.
test('an image whose decoder would end the process is refused, and the host lives on', () => {
  const script = `
    const ocr = require(${JSON.stringify(path.join(process.env.VUMO_ADDON_DIR, 'vumo-ocr.node'))});
    const image = Buffer.from(${JSON.stringify(tiffJbig(2 ** 31, 2 ** 31).toString('base64'))}, 'base64');
    const printed = require('node:fs').readFileSync(${JSON.stringify(new URL('./fixtures/printed-text.png', import.meta.url).pathname)});
    Promise.allSettled(Array.from({ length: 16 }, () => ocr.recognizeText({ image })))
      .then((outcomes) => {
        for (const o of new Set(outcomes.map((o) => o.status + ' ' + (o.reason && o.reason.message)))) console.log(o);
        return ocr.recognizeText({ image: printed });
      })
      .then((result) => console.log(result.lines[0].text));
  `;
  const child = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8', timeout: 120_000, killSignal: 'SIGKILL', env: { ...process.env, UV_THREADPOOL_SIZE: '16' },
  });
  const report = `status ${child.status}, signal ${child.signal}\n${child.stderr}`;
  assert.equal(child.signal, null, report);
  assert.equal(child.status, 0, report);
  assert.equal(child.stdout,
    'rejected Vision request failed: The image data could not be decoded\nHello Vumo 2026\n');
});
