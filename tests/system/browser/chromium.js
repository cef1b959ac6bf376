// The distribution's chromium, headless, on a fresh profile: what every
// browser check starts from.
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

// A browser context on a profile of its own; close() ends it and removes the profile.
async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vnlbrowser.'));
  const args = ['--headless', '--disable-background-networking', '--disable-component-update',
                '--no-first-run', '--disable-gpu', '--disable-dev-shm-usage'];
  // chromium's sandbox needs user namespaces that a root test run does not give it.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: onPath('chromium'), headless: true, args, timeout: 30000,
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Fills in the login page's form and waits for a new page or the message.
async function submit(page, user, password) {
  await page.fill('#user', user);
  await page.fill('#password', password);
  const before = page.url();
  await page.click('#submit');
  await page.waitForFunction(
    (start) => window.location.href !== start || document.getElementById('message')?.textContent,
    before, { timeout: 15000 });
  await page.waitForLoadState('load');
  const message = await page.evaluate(() => document.getElementById('message')?.textContent || '');
  return { url: page.url(), message, text: await page.evaluate(() => document.body ? document.body.innerText : '') };
}

// Runs a check's main(): its result as one line of JSON, or the error and exit status 1.
function run(main) {
  main().then((result) => process.stdout.write(JSON.stringify(result) + '\n')).catch((error) => {
    process.stderr.write(String(error && error.stack || error) + '\n');
    process.exit(1);
  });
}

module.exports = { launch, submit, run };
