// Loads pages of a web agent in the distribution's chromium, headless, and
// prints what the browser saw as one line of JSON.
//   node browser_check.js http://127.0.0.1:2301 /missing.htm [/translated.htm]
'use strict';
const { launch, run } = require('./chromium');

async function main() {
  const [base, missing, translated] = process.argv.slice(2);
  const { context, close } = await launch();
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
    await close();
  }
  return seen;
}

run(main);
