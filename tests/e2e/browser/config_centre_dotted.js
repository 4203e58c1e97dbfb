// Opens the transcode page of the configuration centre in headless Chromium, waits until it has
// loaded the values and their sources, and presses Save with nothing changed. Prints the reply.
const puppeteer = require('puppeteer-core');

const [base] = process.argv.slice(2);
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

(async () => {
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: 'new', args });
  try {
    const page = await browser.newPage();
    await page.goto(base + '/config/page/transcode?lang=en', { waitUntil: 'networkidle0', timeout: 20000 });
    await page.waitForSelector('.field .source-label', { timeout: 10000 });
    const saved = page.waitForResponse(r => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/config/transcode',
                                       { timeout: 10000 });
    await page.evaluate(() => { document.getElementById('message').textContent = ''; });
    await page.click('button.btn-primary');
    const reply = await (await saved).json();
    if (reply.code !== 0) throw new Error('save refused: ' + JSON.stringify(reply));
    await page.waitForFunction(() => /saved|Nothing changed/.test(document.getElementById('message').textContent), { timeout: 10000 });
    console.log('browser ok ' + JSON.stringify(reply));
  } finally {
    await browser.close();
  }
})().catch(e => { console.error('browser test failed: ' + (e && e.stack || e)); process.exit(1); });
