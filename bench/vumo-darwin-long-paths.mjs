// How long the synchronous exports of vumo-darwin that take a path or a text answer when given
// one of 100 MiB, by its shape: one long name, many short names, only slashes, a long name of
// two-byte characters. Each figure is the median of the runs, in milliseconds; the string is
// made flat once before it is timed, as the host's strings usually are.
//
//   node bench/vumo-darwin-long-paths.mjs [mebibytes=100] [runs=5]
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const addons = process.env.VUMO_ADDON_DIR ?? path.join(root, 'build/dist/addons');
const darwin = require(path.join(addons, 'vumo-darwin.node'));

const size = Number(process.argv[2] ?? 100) * 1024 * 1024;
const runs = Number(process.argv[3] ?? 5);

const shapes = {
  'one name': '/' + 'a'.repeat(size - 1),
  'many names': '/' + 'a/'.repeat(size / 2 - 1) + 'a',
  'slashes': '/'.repeat(size),
  'two-byte name': '/' + '\u00e9'.repeat(size / 2),  // UTF-8: 2 bytes each
};

const exports = {
  'fileType.conformsTo': (p) => darwin.fileType.conformsTo(p, 'public.item'),
  'appIcon.dataUrl': (p) => darwin.appIcon.dataUrl(p),
  'folderIcon.setIconForFile': (p) => darwin.folderIcon.setIconForFile(p, Buffer.alloc(4)),
  'statusBar.styleElectronItem': (p) => darwin.statusBar.styleElectronItem(p, 12),
};

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

console.log(`${runs} runs each, ${size / 1024 / 1024} MiB, median ms (answer)`);
for (const [shape, text] of Object.entries(shapes)) {
  text.charCodeAt(text.length >> 1);  // flattens the rope the repeat made
  for (const [name, call] of Object.entries(exports)) {
    const times = [];
    let answer;
    for (let i = 0; i < runs; i++) {
      const start = process.hrtime.bigint();
      try {
        const value = call(text);
        answer = typeof value === 'string' ? `string of ${value.length}` : String(value);
      } catch (error) {
        answer = `throws ${error.code}, message of ${error.message.length}`;
      }
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    console.log(`${shape.padEnd(14)} ${name.padEnd(28)} ${median(times).toFixed(0).padStart(6)}  (${answer})`);
  }
}
