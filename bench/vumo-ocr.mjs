// Text recognition of vumo-ocr against the `tesseract` command line on the printed-text images
// in bench/ocr/images (English and Chinese, each in colour and in 8-bit grey), and the resident
// memory the addon leaves behind.
// Prints figures; never fails. Run without any OpenMP variable set.
//   node bench/vumo-ocr.mjs [rounds=5] [idleSeconds=60]
// The command line's cost per image is one whole run (`tesseract image stdout -l eng+chi_sim`);
// its recognition alone is estimated from a run over a list of the same image repeated, less a
// run over one: (T(k) - T(1)) / (k - 1). A warm call is recognizeText on an addon that has
// recognized once already. Sums are printed for the colour images and for the grey ones
// (named `-grey`).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const addonDir = process.env.VUMO_ADDON_DIR ?? path.join(here, '..', 'build', 'dist', 'addons');
const imageDir = path.join(here, 'ocr', 'images');
const rounds = Number(process.argv[2] ?? 5);
const idleSeconds = Number(process.argv[3] ?? 60);
const require = createRequire(import.meta.url);
const loadOcr = () => require(path.join(addonDir, 'vumo-ocr.node'));

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (value) => `${value.toFixed(0).padStart(7)} ms`;
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

function residentKiB() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

function images() {
  return fs.readdirSync(imageDir).filter((name) => /\.(png|jpg)$/.test(name)).sort()
    .map((name) => ({
      name, file: path.join(imageDir, name), bytes: fs.readFileSync(path.join(imageDir, name)), grey: name.includes('-grey'),
    }));
}

// The languages recognizeText uses when it detects the language itself: every installed one.
function languages(ocr) {
  const tessdata = process.env.TESSDATA_PREFIX || '/usr/share/tesseract-ocr/5/tessdata';
  return ['eng', 'chi_sim'].filter((code) => fs.existsSync(path.join(tessdata, `${code}.traineddata`))).join('+');
}

async function timing() {
  const environment = Object.keys(process.env).filter((name) => name.startsWith('OMP_'));
  if (environment.length) console.log(`warning: ${environment.join(', ')} set; the figures are not what ships`);
  let version = 'not installed';
  try {
    version = execFileSync('tesseract', ['--version'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).split('\n')[0];
  } catch {
    console.log('the `tesseract` command line is missing: apt-get install tesseract-ocr');
  }
  const ocr = loadOcr();
  const set = images();
  const langs = languages(ocr);
  console.log(`${set.length} images, ${rounds} rounds each, languages ${langs}, ${version}`);

  const first = performance.now();
  await ocr.recognizeText({ image: set[0].bytes });
  console.log(`first call of the process (engine start): ${ms(performance.now() - first)}`);

  const repeat = 6;
  const listDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vumo-ocr-bench-'));
  const run = (input) => {
    const start = performance.now();
    spawnSync('tesseract', [input, 'stdout', '-l', langs], { stdio: 'ignore' });
    return performance.now() - start;
  };
  const width = 22;
  console.log(`${'image'.padEnd(width)} ${'command line'.padStart(12)} ${'(recognition)'.padStart(13)} ` +
    `${'warm call'.padStart(12)}   ÷run  ÷recog  text`);
  const ratios = (w, c, r) => `${(w / c).toFixed(2).padStart(5)}  ${(w / r).toFixed(2).padStart(6)}`;
  const sums = { colour: { c: 0, r: 0, w: 0 }, grey: { c: 0, r: 0, w: 0 } };
  for (const image of set) {
    const cli = [];
    const listed = [];
    if (version !== 'not installed') {
      const list = path.join(listDir, `${image.name}.txt`);
      fs.writeFileSync(list, `${image.file}\n`.repeat(repeat));
      for (let i = 0; i < rounds; i++) {
        cli.push(run(image.file));
        listed.push(run(list));
      }
    }
    const warm = [];
    let text = '';
    for (let i = 0; i < rounds; i++) {
      const start = performance.now();
      const result = await ocr.recognizeText({ image: image.bytes });
      warm.push(performance.now() - start);
      text = result.lines.map((line) => line.text).join(' / ');
    }
    const c = cli.length ? median(cli) : NaN;
    const r = cli.length ? Math.max(0, (median(listed) - c) / (repeat - 1)) : NaN;
    const w = median(warm);
    const sum = sums[image.grey ? 'grey' : 'colour'];
    sum.c += c;
    sum.r += r;
    sum.w += w;
    console.log(`${image.name.padEnd(width)} ${ms(c).padStart(12)} ${ms(r).padStart(13)} ${ms(w).padStart(12)}  ` +
      `${ratios(w, c, r)}  ${text.slice(0, 40)}`);
  }
  for (const [group, sum] of Object.entries(sums)) {
    console.log(`${`sum, ${group}`.padEnd(width)} ${ms(sum.c).padStart(12)} ${ms(sum.r).padStart(13)} ` +
      `${ms(sum.w).padStart(12)}  ${ratios(sum.w, sum.c, sum.r)}`);
  }
  fs.rmSync(listDir, { recursive: true, force: true });
}

// In a process of its own, so that the baseline is the process's start.
async function memory() {
  const start = residentKiB();
  const ocr = loadOcr();
  const set = images();
  const calls = Array.from({ length: 16 }, (_, i) => ocr.recognizeText({ image: set[i % set.length].bytes }));
  await Promise.all(calls);
  const busy = residentKiB();
  await new Promise((resolve) => setTimeout(resolve, idleSeconds * 1000));
  const idle = residentKiB();
  console.log(`resident at start ${mib(start)}; after 16 concurrent calls +${mib(busy - start)}; ` +
    `after ${idleSeconds} s idle +${mib(idle - start)} (target: at most +150 MiB)`);
}

if (process.argv.includes('--memory')) {
  await memory();
} else {
  await timing();
  const child = spawnSync(process.execPath, [fileURLToPath(import.meta.url), String(rounds), String(idleSeconds), '--memory'],
    { stdio: 'inherit' });
  if (child.status !== 0) console.log(`memory run ended with status ${child.status}`);
}
