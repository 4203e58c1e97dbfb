// A plugin page of the configuration centre with one field changed: Validate, then Save, as the
// operator clicks them. Prints one JSON line {"validate": <reply>, "save": {"status": n, "body": <reply>}}.
// Usage: node config_centre_listeners.js <base> <user:password> <plugin> <field> <value>
const puppeteer = require('puppeteer-core');

const [base, auth, plugin, field, value] = process.argv.slice(2);
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

(async () => {
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: 'new', args });
  try {
    const page = await browser.newPage();
    await page.authenticate({ username: auth.slice(0, auth.indexOf(':')), password: auth.slice(auth.indexOf(':') + 1) });
    page.on('dialog', async d => { await d.dismiss(); });
    const view = '/config/' + plugin;
    const loaded = page.waitForResponse(r => r.request().method() === 'GET' && new URL(r.url()).pathname === view,
                                        { timeout: 10000 });
    await page.goto(base + '/config/page/' + plugin + '?lang=en', { waitUntil: 'domcontentloaded', timeout: 20000 });
    await loaded;
    await page.waitForSelector('.actions .btn-primary:not([disabled])', { timeout: 10000 });
    await page.waitForSelector(`input[name="${field}"]`, { timeout: 10000 });
    await page.$eval(`input[name="${field}"]`, (el, v) => {
      el.value = v;
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    }, value);
    const validated = page.waitForResponse(r => r.request().method() === 'POST' && new URL(r.url()).pathname === '/config/validate',
                                           { timeout: 10000 });
    await page.click('.actions .btn-secondary');
    const validate = await (await validated).json();
    const saved = page.waitForResponse(r => r.request().method() === 'PUT' && new URL(r.url()).pathname === view,
                                       { timeout: 10000 });
    await page.click('.actions .btn-primary');
    const s = await saved;
    console.log(JSON.stringify({ validate, save: { status: s.status(), body: await s.json() } }));
  } finally {
    await browser.close();
  }
})().catch(e => { console.error('browser test failed: ' + (e && e.stack || e)); process.exit(1); });
