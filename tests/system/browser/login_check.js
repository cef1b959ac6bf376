// Logs in through the web agent's login page in the distribution's
// chromium, headless, and prints as one line of JSON what each step saw.
//   node login_check.js http://127.0.0.1:2301 administrator quillfeathers
'use strict';
const { launch, submit, run } = require('./chromium');

async function main() {
  const [base, user, password] = process.argv.slice(2);
  const { context, close } = await launch();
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
    await close();
  }
  return seen;
}

run(main);
