// Logs in through the web agent's login page in the distribution's
// chromium, headless, and prints as one line of JSON what each step saw.
//   node login_check.js http://127.0.0.1:2301 administrator quillfeathers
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

// Fills in the login form and waits for a new page or the message.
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

async function main() {
  const [base, user, password] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vnlbrowser.'));
  const args = ['--headless', '--disable-background-networking', '--disable-component-update',
                '--no-first-run', '--disable-gpu', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: onPath('chromium'), headless: true, args, timeout: 30000,
  });
  const seen = {};
  try {
    const page = await context.newPage();
    const rights = async () => {
      await page.goto(base + '/sample/vars', { timeout: 15000 });
      const m = /rights=([0-9A-F]+)/.exec(await page.evaluate(() => document.body.innerText));
      return m ? m[1] : '';
    };
    await page.goto(base + '/vnllogin.htm?RedirectUrl=/sample/vars', { timeout: 15000 });
    seen.wrong = await submit(page, user, password + 'x');
    await page.goto(base + '/vnllogin.htm?RedirectUrl=/sample/vars', { timeout: 15000 });
    seen.right = await submit(page, user, password);
    seen.loggedIn = await rights();
    await page.goto(base + '/vnllogout.htm', { timeout: 15000 });
    seen.loggedOut = await rights();
    seen.elsewhere = [];
    for (const target of ['//x', 'http://x', '/\\x']) {
      await page.goto(base + '/vnllogin.htm?RedirectUrl=' + encodeURIComponent(target), { timeout: 15000 });
      seen.elsewhere.push((await submit(page, user, password)).url);
    }
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
