// Loads pages of a web agent in the distribution's chromium, headless, and
// prints what the browser saw as one line of JSON.
//   node browser_check.js http://127.0.0.1:2301 /missing.htm [/translated.htm]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (e) {
      // not here
    }
  }
  throw new Error(name + ' is not on the path');
}

async function main() {
  const [base, missing, translated] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vnlbrowser.'));
  const args = ['--headless', '--disable-background-networking', '--disable-component-update',
                '--no-first-run', '--disable-gpu', '--disable-dev-shm-usage'];
  // chromium's sandbox needs user namespaces that a root test run does not give it.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: onPath('chromium'), headless: true, args, timeout: 30000,
  });
  const seen = {};
  try {
    const page = await context.newPage();
    const home = await page.goto(base + '/', { timeout: 15000 });
    seen.homeStatus = home.status();
    seen.title = await page.title();
    seen.gifWidth = await page.evaluate((url) => new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve(image.naturalWidth);
      image.onerror = () => resolve(-1);
      image.src = url;
    }), base + '/webbum.gif');
    const gone = await page.goto(base + missing, { timeout: 15000 });
    seen.missingStatus = gone.status();
    seen.missingText = await page.evaluate(() => document.body ? document.body.innerText : '');
    if (translated) {
      // The same page in each language the browser asks for.
      seen.translated = {};
      for (const language of ['fr', 'en']) {
        await page.setExtraHTTPHeaders({ 'Accept-Language': language });
        await page.goto(base + translated, { timeout: 15000 });
        seen.translated[language] = await page.evaluate(() => document.body.innerText.trim());
      }
    }
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + '\n');
  process.exit(1);
});
