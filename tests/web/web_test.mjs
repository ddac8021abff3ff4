// The web player end to end in Debian's Chromium, headless, driven as a user
// would drive it: F6 on a fresh page ("Still precalculating...", then
// "Playing..." no earlier than eight seconds after the page started, and the
// play bar moves), then on another fresh page: rendering reaches 100, F7
// downloads the same bytes as corvanelle-render writes, and a second F7 (or
// an F6) changes nothing. Prints the render speed as a multiple of real time.
//
//   node web_test.mjs URL REFERENCE.wav OUTDIR
import { chromium } from 'playwright-core';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, referencePath, outDir] = process.argv.slice(2);
const kSongSeconds = 9927936 / 44100;
const kRenderTimeoutMs = 30 * 60 * 1000;  // generous: a busy machine renders slowly

let passed = 0;
let failed = 0;
function check(ok, what, detail = '') {
  if (ok) {
    passed += 1;
    console.log(`ok - ${what}`);
  } else {
    failed += 1;
    console.log(`FAIL - ${what}${detail ? `: ${detail}` : ''}`);
  }
}

const profile = mkdtempSync(join(tmpdir(), 'corvanelle-chromium-'));
// Without these flags Chromium tries the network at start-up, which this
// machine does not have; audio goes to a fake output device.
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  acceptDownloads: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required', '--use-fake-device-for-media-stream',
  ],
});

const status = (page) => page.locator('#status').textContent();
const bar = (page, id) => page.locator(id).evaluate((e) => e.value);

try {
  // F6 three seconds or less after the page started.
  {
    const page = await context.newPage();
    page.on('pageerror', (error) => console.log(`page error: ${error.message}`));
    const started = Date.now();
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById('status').textContent !== '');
    check((await status(page)) === 'Precalculating...', 'the status starts as "Precalculating..."', await status(page));
    const info = await page.locator('#info').textContent();
    check(info.startsWith('Corvanelle\n~~ by zembrot\n') && info.includes('- Press F6 to play'), 'the information text', info);
    await page.keyboard.press('F6');
    check((await status(page)) === 'Still precalculating...', 'F6 shows "Still precalculating..."', await status(page));
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Playing...', null,
                               { timeout: 30000 });
    const waited = Date.now() - started;
    check(waited >= 8000, 'playback starts no earlier than eight seconds after the page', `${waited} ms`);
    await page.waitForFunction(() => document.getElementById('play-bar').value >= 1, null, { timeout: 30000 })
      .catch(() => {});
    const first = await bar(page, '#play-bar');
    await page.waitForTimeout(4600);
    const later = await bar(page, '#play-bar');
    check(first >= 1 && later > first, 'the play bar moves', `${first} then ${later}`);
    await page.keyboard.press('F7');
    await page.waitForTimeout(300);
    check((await status(page)) === 'Playing...', 'F7 after F6 does nothing', await status(page));
    await page.close();
  }

  // F7 once rendering has finished.
  {
    const page = await context.newPage();
    page.on('pageerror', (error) => console.log(`page error: ${error.message}`));
    await page.setViewportSize({ width: 640, height: 480 });
    await page.goto(url);
    await page.waitForFunction(() => document.body.dataset.renderSeconds !== undefined, null,
                               { timeout: kRenderTimeoutMs, polling: 500 });
    const seconds = Number(await page.evaluate(() => document.body.dataset.renderSeconds));
    check((await bar(page, '#render-bar')) === 100, 'rendering reaches 100');
    console.log(`render: ${kSongSeconds.toFixed(1)} s of audio in ${seconds.toFixed(2)} s, ` +
                `${(kSongSeconds / seconds).toFixed(2)}x real time`);
    check((await status(page)) === 'Precalculating...', 'the end of rendering changes no text', await status(page));
    await page.screenshot({ path: join(outDir, 'screenshot-web.png') });

    const download = page.waitForEvent('download', { timeout: 120000 });
    await page.keyboard.press('F7');
    const file = await download;
    check(file.suggestedFilename() === 'zembrot-Corvanelle.wav', 'the download is named zembrot-Corvanelle.wav',
          file.suggestedFilename());
    const saved = join(outDir, 'web.wav');
    await file.saveAs(saved);
    const same = readFileSync(saved).equals(readFileSync(referencePath));
    check(same, 'F7 downloads byte for byte what corvanelle-render writes');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'WAV writing complete.', null,
                               { timeout: 30000 }).catch(() => {});
    check((await status(page)) === 'WAV writing complete.', 'the status reads "WAV writing complete."', await status(page));

    let second = false;
    page.on('download', () => { second = true; });
    await page.keyboard.press('F7');
    await page.keyboard.press('F6');
    await page.waitForTimeout(2000);
    check(!second && (await status(page)) === 'WAV writing complete.', 'a second F7 (or an F6) does nothing',
          second ? 'a second download' : await status(page));
    await page.close();
  }
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

console.log(`web: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
