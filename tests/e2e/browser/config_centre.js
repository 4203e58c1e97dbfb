// Drives the configuration centre in headless Chromium: switch to the RTMP tab, change chunk_size,
// save, and read the value back over the configuration API; the same on the live tab for
// max_audience, whose field's bound is the largest unsigned 64-bit number; open the page of a plugin whose name
// carries an apostrophe and "</script>" and check that no dialog opened. Keeps a screenshot.
const puppeteer = require('puppeteer-core');

const [base, shot, hostileTab] = process.argv.slice(2);
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

(async () => {
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: 'new', args });
  const dialogs = [];
  try {
    const page = await browser.newPage();
    page.on('dialog', async d => { dialogs.push(d.message()); await d.dismiss(); });
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(base + '/config/page?lang=en', { waitUntil: 'networkidle0', timeout: 20000 });
    await page.click('#tab-rtmp');
    const frameEl = await page.$('#content-rtmp iframe');
    const frame = await frameEl.contentFrame();
    await frame.waitForSelector('input[name="chunk_size"]', { timeout: 10000 });
    // The page has loaded the values and their sources from the source view.
    await frame.waitForSelector('.field .source-label', { timeout: 10000 });
    await frame.$eval('input[name="chunk_size"]', el => {
      el.value = '8192';
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    // The load left its own success notice ("Config refreshed") on the page for a few seconds: the
    // save is awaited by its request and its own notice, or the read-back could come before it.
    const saved = page.waitForResponse(r => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/config/rtmp',
                                       { timeout: 10000 });
    await frame.evaluate(() => { document.getElementById('message').textContent = ''; });
    await frame.click('button.btn-primary');
    const reply = await (await saved).json();
    if (reply.code !== 0) throw new Error('save refused: ' + JSON.stringify(reply));
    await frame.waitForFunction(() => /saved|Nothing changed/.test(document.getElementById('message').textContent), { timeout: 10000 });
    const api = await page.evaluate(async () => (await fetch('/api/config/rtmp')).json());
    if (api.config.chunk_size !== 8192) throw new Error('chunk_size read back as ' + JSON.stringify(api.config));
    await page.screenshot({ path: shot, fullPage: true });

    // A field bounded by 2^64-1 takes what the save takes.
    await page.click('#tab-live');
    const liveFrame = await (await page.$('#content-live iframe')).contentFrame();
    await liveFrame.waitForSelector('input[name="max_audience"]', { timeout: 10000 });
    await liveFrame.waitForSelector('.field .source-label', { timeout: 10000 });
    const valid = await liveFrame.$eval('input[name="max_audience"]', el => {
      el.value = '500';
      el.dispatchEvent(new Event('change', { bubbles: true }));
      return { ok: el.checkValidity(), min: el.min, max: el.max };
    });
    if (!valid.ok) throw new Error('the browser refuses max_audience 500: ' + JSON.stringify(valid));
    // Every number the page shows (what the save took) is one its input accepts.
    const refused = await liveFrame.$$eval('input[type="number"]', els => els.filter(e => !e.checkValidity()).map(e => e.name + '=' + e.value));
    if (refused.length) throw new Error('inputs refuse their own values: ' + refused.join(', '));
    const liveSaved = page.waitForResponse(r => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/config/live',
                                           { timeout: 10000 });
    await liveFrame.evaluate(() => { document.getElementById('message').textContent = ''; });
    await liveFrame.click('button.btn-primary');
    const liveReply = await (await liveSaved).json();
    if (liveReply.code !== 0) throw new Error('live save refused: ' + JSON.stringify(liveReply));
    const live = await page.evaluate(async () => (await fetch('/api/config/live')).json());
    if (live.config.max_audience !== 500) throw new Error('max_audience read back as ' + JSON.stringify(live.config));

    // The hostile plugin: its tab and its own page load as text, with no script of its name running.
    const tab = await page.$('[id="tab-' + hostileTab + '"]');
    if (!tab) throw new Error('no tab for the hostile plugin');
    await tab.click();
    const label = await page.evaluate(el => el.textContent, tab);
    if (label !== hostileTab) throw new Error('hostile name shown as ' + JSON.stringify(label));
    await page.goto(base + '/config/page/' + encodeURIComponent(hostileTab), { waitUntil: 'networkidle0' });
    await new Promise(r => setTimeout(r, 500));
    if (dialogs.length) throw new Error('a dialog opened: ' + dialogs.join(', '));
    console.log('browser ok');
  } finally {
    await browser.close();
  }
})().catch(e => { console.error('browser test failed: ' + (e && e.stack || e)); process.exit(1); });
