// Loads one page of a web agent in the distribution's chromium, headless,
// and prints the values of script expressions evaluated in it as JSON.
//   node script_check.js http://127.0.0.1:2301/page.htm 'ManagementServers[0].HostName' ...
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
  const [url, ...expressions] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vnlbrowser.'));
  const args = ['--headless', '--disable-background-networking', '--disable-component-update',
                '--no-first-run', '--disable-gpu', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: onPath('chromium'), headless: true, args, timeout: 30000,
  });
  const seen = { errors: [] };
  try {
    const page = await context.newPage();
    page.on('pageerror', (error) => seen.errors.push(String(error)));
    const answer = await page.goto(url, { timeout: 15000 });
    seen.status = answer.status();
    seen.values = [];
    for (const expression of expressions) {
      seen.values.push(await page.evaluate((e) => {
        try {
          return eval(e);  // eslint-disable-line no-eval
        } catch (error) {
          return 'error: ' + String(error);
        }
      }, expression));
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
