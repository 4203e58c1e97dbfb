// The configuration centre's pages show what is in force, and a cleared secret is saved as cleared.
// Usage: node config_centre_in_force.js <base> <user:password> <step>
//   rtmp: the RTMP page shows chunk_size 2048 (the file's ChunkSize) with the file as its source and
//         the subscribe.iframe_only box ticked (a stored IFrameOnly: true); the source view names
//         each of the two fields once.
//   srt-clear: the SRT page's passphrase is cleared and saved.
// Prints "<step> ok".
const puppeteer = require('puppeteer-core');

const [base, auth, step] = process.argv.slice(2);
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

async function openPage(page, name) {
  const view = '/config/' + name;
  const loaded = page.waitForResponse(r => r.request().method() === 'GET' && new URL(r.url()).pathname === view,
                                      { timeout: 10000 });
  await page.goto(base + '/config/page/' + name + '?lang=en', { waitUntil: 'domcontentloaded', timeout: 20000 });
  const source = await (await loaded).json();
  await page.waitForFunction(() => document.getElementById('message').textContent !== '', { timeout: 5000 });
  await page.waitForSelector('.actions .btn-primary:not([disabled])', { timeout: 10000 });
  return source;
}

(async () => {
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: 'new', args });
  try {
    const page = await browser.newPage();
    await page.authenticate({ username: auth.slice(0, auth.indexOf(':')), password: auth.slice(auth.indexOf(':') + 1) });
    page.on('dialog', async d => { await d.dismiss(); });
    if (step === 'rtmp') {
      const source = await openPage(page, 'rtmp');
      const shown = await page.$eval('input[name="chunk_size"]', el => ({
        value: el.value,
        label: (el.closest('.field').querySelector('.source-label') || {}).className || '',
      }));
      if (shown.value !== '2048') throw new Error('chunk_size shows ' + JSON.stringify(shown));
      if (!/source-file/.test(shown.label)) throw new Error('chunk_size source shown as ' + JSON.stringify(shown));
      const ticked = await page.$eval('input[name="subscribe.iframe_only"]', el => el.checked);
      if (!ticked) throw new Error('subscribe.iframe_only is not ticked');
      const names = Object.keys(source.data.sources);
      for (const alias of ['ChunkSize', 'subscribe.IFrameOnly'])
        if (names.includes(alias)) throw new Error('the source view lists ' + alias + ': ' + names.join(','));
      if (source.data.sources['subscribe.iframe_only'].source !== 'database' ||
          source.data.sources['subscribe.iframe_only'].value !== true)
        throw new Error('subscribe.iframe_only: ' + JSON.stringify(source.data.sources['subscribe.iframe_only']));
    } else if (step === 'srt-clear') {
      await openPage(page, 'srt');
      await page.$eval('input[name="passphrase"]', el => {
        el.value = '';
        el.dispatchEvent(new Event('input', { bubbles: true }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
      });
      const reply = page.waitForResponse(r => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/config/srt',
                                         { timeout: 10000 });
      await page.click('.actions .btn-primary');
      const r = await (await reply).json();
      if (r.code !== 0) throw new Error('clearing the passphrase was refused: ' + JSON.stringify(r));
    } else {
      throw new Error('unknown step ' + step);
    }
    console.log(step + ' ok');
  } finally {
    await browser.close();
  }
})().catch(e => { console.error('browser test failed: ' + (e && e.stack || e)); process.exit(1); });
