// Before macOS 13 the requested languages are matched against the supported ones. The system
// version is read once per process, so this file runs in a process of its own.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { loadAddon, loadTestkit } from '../../testing/addons.mjs';

const ocr = loadAddon('vumo-ocr');
const kit = loadTestkit();
const image = Buffer.from([1, 2, 3]);

beforeEach(() => {
  kit.resetDesktop();
  kit.setOperatingSystemVersion(12, 6);
});

test('requested languages select supported ones; the first selected is the result language', async () => {
  const cases = [
    [['en-US', 'fr-FR', 'zh-Hans'], undefined, ['zh-Hans', 'en-US']],
    [['en-US', 'fr-FR'], ['EN'], ['en-US']],
    [['en-US'], ['en-GB', 'en-AU'], ['en-US']],
    [['fr-FR', 'en-US'], ['xx', 'en-us', 'fr'], ['en-US', 'fr-FR']],
  ];
  for (const [supportedLanguages, languages, selected] of cases) {
    kit.useSimulatedTextRecognizer({ supportedLanguages });
    const result = await ocr.recognizeText({ image, languages });
    assert.equal(result.language, selected[0]);
    assert.deepEqual(kit.lastTextRecognitionRequest().recognitionLanguages, selected);
    assert.equal(kit.lastTextRecognitionRequest().automaticallyDetectsLanguage, false);
  }
});

test('nothing supported rejects, and the version read first stays in force', async () => {
  kit.useSimulatedTextRecognizer({ supportedLanguages: ['en-US'] });
  await assert.rejects(ocr.recognizeText({ image, languages: ['xx', 'yy'] }),
    { message: 'no requested language is supported by Vision', code: 'GenericFailure' });
  kit.useSimulatedTextRecognizer({ supportedLanguages: null });
  await assert.rejects(ocr.recognizeText({ image }),
    { message: 'no requested language is supported by Vision' });

  kit.setOperatingSystemVersion(15, 0);
  kit.useSimulatedTextRecognizer({ supportedLanguages: ['en-US'] });
  assert.equal((await ocr.recognizeText({ image, languages: ['en'] })).language, 'en-US');
});

test('the real recognizer reads printed text with the selected language', async () => {
  const printedText = readFileSync(new URL('./fixtures/printed-text.png', import.meta.url));
  const result = await ocr.recognizeText({ image: printedText, languages: ['en'] });
  assert.equal(result.language, 'en-US');
  assert.equal(result.lines[0]?.text, 'Hello Vumo 2026');
});
