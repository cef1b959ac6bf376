// Loads one page of a web agent in the distribution's chromium, headless,
// and prints the values of script expressions evaluated in it as JSON.
//   node script_check.js http://127.0.0.1:2301/page.htm 'ManagementServers[0].HostName' ...
'use strict';
const { launch, run } = require('./chromium');

async function main() {
  const [url, ...expressions] = process.argv.slice(2);
  const { context, close } = await launch();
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
    await close();
  }
  return seen;
}

run(main);
