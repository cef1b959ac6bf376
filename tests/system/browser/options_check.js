// Logs in to a web agent in the distribution's chromium, headless, changes
// options on the options page, reads the home and device pages (following
// the home page's extension link), then sets operator's password on the
// options page and logs in as operator with it.
//   node options_check.js http://127.0.0.1:2301 administrator PASSWORD
'use strict';
const { launch, submit, run } = require('./chromium');

async function main() {
  const [base, user, password] = process.argv.slice(2);
  const { context, close } = await launch();
  const seen = { errors: [] };
  try {
    const page = await context.newPage();
    page.on('pageerror', (error) => seen.errors.push(String(error)));
    await page.goto(base + '/vnllogin.htm?RedirectUrl=/', { timeout: 15000 });
    seen.login = (await submit(page, user, password)).url;
    await page.goto(base + '/vnlopts.htm', { timeout: 15000 });
    seen.loggingBefore = await page.isChecked('input[name=boxRequestLogging]');
    await page.check('input[name=boxRequestLogging]');
    await page.fill('input[name=ReleaseFreeMemoryMinutes]', '5');
    await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click('input[name=apply]')]);
    seen.loggingAfter = await page.isChecked('input[name=boxRequestLogging]');
    seen.minutesAfter = await page.inputValue('input[name=ReleaseFreeMemoryMinutes]');
    await page.goto(base + '/', { timeout: 15000 });
    seen.system = await page.evaluate(() => document.getElementById('system').textContent);
    await page.waitForFunction(() => document.querySelectorAll('.state').length > 0 &&
      [...document.querySelectorAll('.state')].every((e) => e.textContent !== ''), null, { timeout: 15000 });
    seen.extensions = await page.evaluate(() => document.getElementById('extensions').innerText);
    seen.home = await page.evaluate(() => document.body.innerText);
    seen.links = await page.evaluate(() => [...document.querySelectorAll('#extensions a')].map((a) => a.getAttribute('href')));
    await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click('#extensions a')]);
    seen.extensionPage = await page.evaluate(() => document.getElementById('sample')?.textContent || '');
    await page.goto(base + '/vnldev.htm', { timeout: 15000 });
    seen.servers = await page.evaluate(() => document.getElementById('servers').innerText);
    // The administrator sets operator's password to "newpw"; operator logs in with it.
    await page.goto(base + '/vnlopts.htm', { timeout: 15000 });
    seen.passwordShown = await page.isVisible('#pwChange');
    await page.fill('#pwAccount', 'operator');
    await page.fill('#pwOwn', password);
    await page.fill('#pwNew', 'newpw');
    await page.click('#pwChange');
    await page.waitForFunction(() => document.getElementById('pwMessage').textContent !== '', null, { timeout: 15000 });
    seen.passwordMessage = await page.evaluate(() => document.getElementById('pwMessage').textContent);
    await context.clearCookies();
    await page.goto(base + '/vnllogin.htm?RedirectUrl=/vnlopts.htm', { timeout: 15000 });
    const operator = await submit(page, 'operator', 'newpw');
    seen.operatorLogin = operator.url;
    seen.operatorMessage = operator.message;
    seen.operatorPasswordShown = await page.isVisible('#pwChange');
  } finally {
    await close();
  }
  return seen;
}

run(main);
