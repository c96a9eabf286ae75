// Extraction throughput of vumo-archive with one and with two file writers, on an archive of
// many small files and a few large ones built here. Prints figures; never fails.
//   node bench/vumo-archive-extract.mjs [smallFiles=4000] [rounds=3]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { tarHeader } from '../native/testing/tar_header.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const addonDir = process.env.VUMO_ADDON_DIR ?? path.join(here, '..', 'build', 'dist', 'addons');
const smallFiles = Number(process.argv[2] ?? 4000);
const rounds = Number(process.argv[3] ?? 3);

function buildArchive() {
  const parts = [];
  let bytes = 0;
  const add = (name, size) => {
    const data = Buffer.alloc(size, name.length % 251);
    parts.push(tarHeader(name, { size }), data, Buffer.alloc((512 - (size % 512)) % 512));
    bytes += size;
  };
  for (let i = 0; i < smallFiles; i++) add(`src/dir${i % 40}/file${i}.js`, 512 + ((i * 7919) % 16384));
  for (let i = 0; i < 4; i++) add(`assets/large${i}.bin`, 8 * 1024 * 1024);
  parts.push(Buffer.alloc(1024));
  return { gz: zlib.gzipSync(Buffer.concat(parts), { level: 1 }), bytes };
}

async function main() {
  const require = createRequire(import.meta.url);
  const { extractTarGz } = require(path.join(addonDir, 'vumo-archive.node'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vumo-archive-bench-'));
  try {
    const { gz, bytes } = buildArchive();
    const archive = path.join(dir, 'bench.tar.gz');
    fs.writeFileSync(archive, gz);
    console.log(`archive: ${smallFiles} small files + 4 x 8 MiB, ` +
      `${(bytes / 1048576).toFixed(1)} MiB unpacked, ${(gz.length / 1048576).toFixed(1)} MiB gzip`);
    for (const fileWorkers of [1, 2]) {
      const times = [];
      for (let round = 0; round < rounds; round++) {
        const dest = path.join(dir, `out-${fileWorkers}-${round}`);
        const result = await extractTarGz(archive, dest, { fileWorkers });
        times.push(result.durationMs);
        fs.rmSync(dest, { recursive: true, force: true });
      }
      const best = Math.min(...times);
      console.log(`fileWorkers ${fileWorkers}: best ${best.toFixed(1)} ms ` +
        `(${(bytes / 1048576 / (best / 1000)).toFixed(0)} MiB/s), ` +
        `rounds ${times.map((t) => t.toFixed(1)).join(' ')} ms`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.log(`benchmark did not run: ${error.message}`);
});
