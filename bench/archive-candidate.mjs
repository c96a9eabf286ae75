// Extracts one archive with vumo-archive, as a candidate of the shared extraction benchmark:
//   node bench/archive-candidate.mjs ARCHIVE.tar.gz OUTDIR
// FILE_WORKERS (1 or 2, default 2) sets `fileWorkers`; VUMO_ADDON_DIR overrides where the
// built addon is looked for. Exits non-zero when the extraction fails.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const addonDir = process.env.VUMO_ADDON_DIR ?? path.join(here, '..', 'build', 'dist', 'addons');
const [archive, outDir] = process.argv.slice(2);
if (!archive || !outDir) {
  console.error('usage: node bench/archive-candidate.mjs ARCHIVE.tar.gz OUTDIR');
  process.exit(2);
}
const fileWorkers = Number(process.env.FILE_WORKERS ?? 2);
const { extractTarGz } = createRequire(import.meta.url)(path.join(addonDir, 'vumo-archive.node'));
try {
  await extractTarGz(archive, outDir, { fileWorkers });
} catch (error) {
  console.error(`${error.code} ${error.ioKind}: ${error.message}`);
  process.exit(1);
}
