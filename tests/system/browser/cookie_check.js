// Loads one URL of a web agent several times in the distribution's
// chromium, headless, and prints as one line of JSON, for each load, the
// Set-Cookie value of the answer and the cookie the page saw.
//   node cookie_check.js http://127.0.0.1:2301/sample/vars 3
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
  const [url, count] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vnlbrowser.'));
  const args = ['--headless', '--disable-background-networking', '--disable-component-update',
                '--no-first-run', '--disable-gpu', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: onPath('chromium'), headless: true, args, timeout: 30000,
  });
  const loads = [];
  try {
    const page = await context.newPage();
    for (let i = 0; i < Number(count); i++) {
      const answer = await page.goto(url, { timeout: 15000 });
      const text = await page.evaluate(() => document.body ? document.body.innerText : '');
      const seen = /HTTP_COOKIE=(.*)/.exec(text);
      loads.push({ status: answer.status(), setCookie: (await answer.headerValue('set-cookie')) || '',
                   pageCookie: seen ? seen[1] : '' });
    }
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(loads) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
