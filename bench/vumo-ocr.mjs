// Text recognition of vumo-ocr against the `tesseract` command line on the printed-text images
// in bench/ocr/images (English and Chinese, each in colour and in 8-bit grey), and the resident
// memory the addon leaves behind.
// Prints figures; never fails. Run without any OpenMP variable set.
//   node bench/vumo-ocr.mjs [rounds=5] [idleSeconds=60] [--all-threads]
// The command line's cost per image is estimated from a run over a list of the same image
// repeated, less a run over one: (T(k) - T(1)) / (k - 1), its recognition alone, with one
// thread (OMP_THREAD_LIMIT=1) in wall and in processor time; with `--all-threads` also with all
// its threads, and its whole run, in wall time. A warm call is recognizeText on an addon that has
// recognized once already, its processor time the process's over the call. Sums are printed for
// the colour images and for the grey ones (named `-grey`).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const self = fileURLToPath(import.meta.url);
const addonDir = process.env.VUMO_ADDON_DIR ?? path.join(here, '..', 'build', 'dist', 'addons');
const imageDir = path.join(here, 'ocr', 'images');
const numbers = process.argv.slice(2).filter((arg) => !arg.startsWith('--'));
const rounds = Number(numbers[0] ?? 5);
const idleSeconds = Number(numbers[1] ?? 60);
// The command line with all its threads as well: slow to measure on a loaded machine, where its
// spinning threads wait for cores.
const allThreads = process.argv.includes('--all-threads');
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
function languages() {
  const tessdata = process.env.TESSDATA_PREFIX || '/usr/share/tesseract-ocr/5/tessdata';
  return ['eng', 'chi_sim'].filter((code) => fs.existsSync(path.join(tessdata, `${code}.traineddata`))).join('+');
}

// One run of the command line: wall and processor time (user and system) in ms, from the shell's
// own timing of the child. `threads` 1 holds its OpenMP threads to one.
function runCommandLine(input, langs, threads) {
  const env = { ...process.env };
  if (threads) env.OMP_THREAD_LIMIT = String(threads);
  const child = spawnSync('bash', ['-c', 'TIMEFORMAT="%3R %3U %3S"; { time tesseract "$@" >/dev/null 2>&1; } 2>&1',
    'bash', input, 'stdout', '-l', langs], { env, encoding: 'utf8' });
  const [real, user, system] = child.stdout.trim().split(/\s+/).map(Number);
  return { wall: real * 1000, cpu: (user + system) * 1000 };
}

// The warm calls run in a process of their own that starts no other: a process that forks has
// its memory write-protected for the child, and the recognitions after it take page faults that
// cost them a tenth more. It reads an image's path a line, recognizes it three times back to back
// and answers with the last two calls' costs and the text.
async function warmCalls() {
  const ocr = loadOcr();
  const lines = readline.createInterface({ input: process.stdin });
  let first = true;
  for await (const file of lines) {
    const image = fs.readFileSync(file);
    const start = performance.now();
    if (first) await ocr.recognizeText({ image });
    const startup = performance.now() - start;
    const answer = { startup: first ? startup : undefined, wall: [], cpu: [], text: '' };
    first = false;
    for (let call = 0; call < 3; call++) {
      const usage = process.cpuUsage();
      const begun = performance.now();
      const result = await ocr.recognizeText({ image });
      const wall = performance.now() - begun;
      const used = process.cpuUsage(usage);
      if (call > 0) {
        answer.wall.push(wall);
        answer.cpu.push((used.user + used.system) / 1000);
      }
      answer.text = result.lines.map((line) => line.text).join(' / ');
    }
    process.stdout.write(`${JSON.stringify(answer)}\n`);
  }
}

function startWarmCalls() {
  const child = spawn(process.execPath, [self, '--warm'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const answers = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async recognize(file) {
      child.stdin.write(`${file}\n`);
      const { value, done } = await answers.next();
      if (done) throw new Error('the warm-call process ended');
      return JSON.parse(value);
    },
    end() { child.stdin.end(); },
  };
}

// Per round: the command line over the image and over the list, then the warm calls, so that
// the machine's load, which shifts from minute to minute, weighs on both alike. Each cost per
// image is the median over the rounds.
async function costs(warm, image, list, repeat, langs, measureCommandLine) {
  const runs = { single: [], listed: [], singleAll: [], listedAll: [] };
  const calls = { wall: [], cpu: [] };
  let text = '';
  for (let i = 0; i < rounds; i++) {
    if (measureCommandLine) {
      runs.single.push(runCommandLine(image.file, langs, 1));
      runs.listed.push(runCommandLine(list, langs, 1));
      if (allThreads) {
        runs.singleAll.push(runCommandLine(image.file, langs, 0));
        runs.listedAll.push(runCommandLine(list, langs, 0));
      }
    }
    const answer = await warm.recognize(image.file);
    calls.wall.push(...answer.wall);
    calls.cpu.push(...answer.cpu);
    text = answer.text;
  }
  const of = (values, key) => (values.length ? median(values.map((r) => r[key])) : NaN);
  const per = (single, listed, key) => Math.max(0, (of(listed, key) - of(single, key)) / (repeat - 1));
  return {
    row: {
      run: of(runs.singleAll, 'wall'),
      recog: per(runs.singleAll, runs.listedAll, 'wall'),
      wall1: per(runs.single, runs.listed, 'wall'),
      cpu1: per(runs.single, runs.listed, 'cpu'),
      warmWall: median(calls.wall),
      warmCpu: median(calls.cpu),
    },
    text,
  };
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
  const set = images();
  const langs = languages();
  const load = () => os.loadavg().map((value) => value.toFixed(1)).join(' ');
  console.log(`${set.length} images, ${rounds} rounds each, languages ${langs}, ${version}, ` +
    `${os.cpus().length} cores, load ${load()}`);

  const warm = startWarmCalls();
  const first = await warm.recognize(set[0].file);
  console.log(`first call of the process (engine start): ${ms(first.startup)}`);

  const repeat = 11;
  const listDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vumo-ocr-bench-'));
  const width = 24;
  const column = (text, size = 9) => String(text).padStart(size);
  const n = (value) => column(Number.isNaN(value) ? '-' : value.toFixed(0));
  console.log('ms per image; cli: the command line (all threads: whole run, recognition alone; one ' +
    'thread: recognition alone), warm: a warm recognizeText; cpu: user + system time');
  console.log(`${'image'.padEnd(width)} ${column('cli run')} ${column('cli recog')} ${column('1t wall')} ` +
    `${column('1t cpu')} ${column('warm wall')} ${column('warm cpu')} ${column('cpu÷1t', 7)}  text`);
  const keys = ['run', 'recog', 'wall1', 'cpu1', 'warmWall', 'warmCpu'];
  const sums = { colour: {}, grey: {} };
  for (const sum of Object.values(sums)) for (const key of keys) sum[key] = 0;
  const over = [];
  for (const image of set) {
    const list = path.join(listDir, `${image.name}.txt`);
    fs.writeFileSync(list, `${image.file}\n`.repeat(repeat));
    const { row, text } = await costs(warm, image, list, repeat, langs, version !== 'not installed');
    const sum = sums[image.grey ? 'grey' : 'colour'];
    for (const key of keys) sum[key] += row[key];
    const ratio = row.warmCpu / row.cpu1;
    if (ratio > 1) over.push(`${image.name} ${ratio.toFixed(2)}`);
    console.log(`${image.name.padEnd(width)} ${keys.map((key) => n(row[key])).join(' ')} ` +
      `${column(ratio.toFixed(2), 7)}  ${text.slice(0, 48)}`);
  }
  warm.end();
  for (const [group, sum] of Object.entries(sums)) {
    console.log(`${`sum, ${group}`.padEnd(width)} ${keys.map((key) => n(sum[key])).join(' ')} ` +
      `${column((sum.warmCpu / sum.cpu1).toFixed(2), 7)}`);
  }
  console.log(`warm call over the one-thread command line in processor time: ${over.length ? over.join(', ') : 'none'}`);
  console.log(`load at the end ${load()}`);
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
} else if (process.argv.includes('--warm')) {
  await warmCalls();
} else {
  await timing();
  const child = spawnSync(process.execPath, [self, String(rounds), String(idleSeconds), '--memory'], { stdio: 'inherit' });
  if (child.status !== 0) console.log(`memory run ended with status ${child.status}`);
}
