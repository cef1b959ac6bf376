// Loads one URL of a web agent several times in the distribution's
// chromium, headless, and prints as one line of JSON, for each load, the
// Set-Cookie value of the answer and the cookie the page saw.
//   node cookie_check.js http://127.0.0.1:2301/sample/vars 3
'use strict';
const { launch, run } = require('./chromium');

async function main() {
  const [url, count] = process.argv.slice(2);
  const { context, close } = await launch();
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
    await close();
  }
  return loads;
}

run(main);
