// Walks every plugin's page of the configuration centre in headless Chromium: the page validates and
// saves its configuration unchanged, then saves it with one number field changed, and the change is
// read back over the configuration API. A plugin whose page offers no number that may change
// harmlessly is saved unchanged only. Then an out-of-range value on the RTMP page: Validate answers
// what Save answers, with Save's own message shown. Prints one line per plugin and "every plugin ok".
// With E2E_UNCHANGED set to a file, every page is saved unchanged only: each save must store
// nothing ("Nothing changed") and leave what the API reads as before, and the configurations read
// are written to that file. E2E_AUTH ("user:password") logs in.
const puppeteer = require('puppeteer-core');
const unchangedOnly = process.env.E2E_UNCHANGED || '';
const auth = process.env.E2E_AUTH || '';

// known: "plugin=refusal" pairs of changed saves known to be refused; each must still be refused
// with that text (so the pair is removed once the fault is mended).
const [base, skipTab, known = ''] = process.argv.slice(2);
const knownRefusals = new Map(known.split(';').filter(Boolean).map(p => [p.slice(0, p.indexOf('=')), p.slice(p.indexOf('=') + 1)]));
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

// Fields whose change would open a port, send probes or switch something on are left alone.
const CHANGEABLE = '(max|timeout|size|count|limit|buffer|history|days|length|retry|ttl)';
const LEFT_ALONE = '(port|interval|discover|enable|addr)';

function at(config, dotted) {
  let v = config;
  for (const k of dotted.split('.')) {
    if (v === null || typeof v !== 'object') return undefined;
    v = v[k];
  }
  return v;
}

(async () => {
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: 'new', args });
  try {
    const page = await browser.newPage();
    if (auth) await page.authenticate({ username: auth.slice(0, auth.indexOf(':')), password: auth.slice(auth.indexOf(':') + 1) });
    page.on('dialog', async d => { await d.dismiss(); });
    const apiConfig = async n => (await page.evaluate(async n => (await fetch('/api/config/' + encodeURIComponent(n))).json(), n)).config;
    const inForce = {};
    await page.goto(base + '/config/page?lang=en', { waitUntil: 'networkidle0', timeout: 20000 });
    const names = await page.$$eval('.tab-panel[id^="content-"]', els => els.map(e => e.id.slice('content-'.length)));
    const plugins = names.filter(n => n !== 'global' && n !== skipTab);
    if (plugins.length < 20) throw new Error('only ' + plugins.length + ' plugin pages: ' + plugins.join(','));
    // The reply to a save from the page; a refusal is an error unless it is the plugin's known one.
    const save = async name => {
      const path = '/config/' + encodeURIComponent(name);
      const reply = page.waitForResponse(r => r.request().method() === 'PUT' && new URL(r.url()).pathname === path,
                                         { timeout: 10000 });
      await page.evaluate(() => { document.getElementById('message').textContent = ''; });
      await page.click('.actions .btn-primary');
      const answered = await reply;
      const r = await answered.json();
      if (r.code === 0 && unchangedOnly && (r.data.message !== 'Nothing changed' || r.data.requires_restart.length))
        throw new Error(name + ': an unchanged save stored something: ' + JSON.stringify(r.data).slice(0, 400) +
                        ' (sent ' + String(answered.request().postData()).slice(0, 400) + ')');
      if (r.code !== 0) {
        const known = knownRefusals.get(name);
        if (known !== undefined && String(r.message).includes(known)) return false;
        throw new Error(name + ': save refused: ' + JSON.stringify(r).slice(0, 400) + ' (sent ' + String(answered.request().postData()).slice(0, 400) + ')');
      }
      // A save that stored nothing says so on the page.
      const said = unchangedOnly || r.data.message === 'Nothing changed' ? 'Nothing changed' : 'saved';
      await page.waitForFunction(s => document.getElementById('message').textContent.includes(s), { timeout: 10000 }, said);
      return true;
    };
    // Validate from the page: the reply, and the page's message once it is shown.
    const validate = async name => {
      const reply = page.waitForResponse(r => r.request().method() === 'POST' && new URL(r.url()).pathname === '/config/validate',
                                         { timeout: 10000 });
      await page.evaluate(() => { document.getElementById('message').textContent = ''; });
      await page.click('button[onclick="validateConfig()"]');
      const r = await (await reply).json();
      await page.waitForFunction(() => document.getElementById('message').textContent !== '', { timeout: 10000 });
      return { reply: r, shown: await page.$eval('#message', e => e.textContent) };
    };
    const refusedAsKnown = [];
    for (const name of plugins) {
      // The page has loaded its values once the source view has answered and the page has said so.
      const view = '/config/' + encodeURIComponent(name);
      const loaded = page.waitForResponse(r => r.request().method() === 'GET' && new URL(r.url()).pathname === view,
                                          { timeout: 10000 });
      await page.goto(base + '/config/page/' + encodeURIComponent(name) + '?lang=en', { waitUntil: 'domcontentloaded', timeout: 20000 });
      await loaded;
      await page.waitForFunction(() => document.getElementById('message').textContent !== '', { timeout: 5000 });
      await page.waitForSelector('.actions .btn-primary:not([disabled])', { timeout: 10000 });
      const checked = await validate(name);
      if (!(checked.reply.data && checked.reply.data.valid === true) || !/validated/.test(checked.shown))
        throw new Error(name + ': the unchanged page does not validate: ' + JSON.stringify(checked.reply).slice(0, 400));
      const before = unchangedOnly ? await apiConfig(name) : null;
      if (!(await save(name))) {
        console.log(name + ': unchanged save refused (known): ' + knownRefusals.get(name));
        refusedAsKnown.push(name);
        continue;
      }
      if (unchangedOnly) {
        const after = await apiConfig(name);
        if (JSON.stringify(after) !== JSON.stringify(before))
          throw new Error(name + ': an unchanged save changed ' + JSON.stringify(before) + ' into ' + JSON.stringify(after));
        inForce[name] = after === undefined ? null : after;
        console.log(name + ': saved unchanged, nothing stored');
        continue;
      }
      const changed = await page.$$eval('input[type="number"][name]', (els, pattern) => {
        const ok = new RegExp(pattern[0]), bad = new RegExp(pattern[1]);
        for (const el of els) {
          if (!ok.test(el.name) || bad.test(el.name) || el.value === '' || el.readOnly || el.disabled) continue;
          const v = Number(el.value);
          for (const next of [v + 1, v - 1]) {
            el.value = String(next);
            if (el.checkValidity() && next >= 0) {
              el.dispatchEvent(new Event('input', { bubbles: true }));
              el.dispatchEvent(new Event('change', { bubbles: true }));
              return { name: el.name, value: next };
            }
          }
          el.value = String(v);
        }
        return null;
      }, [CHANGEABLE, LEFT_ALONE]);
      if (!changed) {
        console.log(name + ': saved unchanged (no number to change)');
        continue;
      }
      if (!(await save(name))) {
        console.log(name + ': saved unchanged; changing ' + changed.name + ' refused (known): ' + knownRefusals.get(name));
        refusedAsKnown.push(name);
        continue;
      }
      const api = await page.evaluate(async n => (await fetch('/api/config/' + encodeURIComponent(n))).json(), name);
      const got = at(api.config, changed.name);
      if (Number(got) !== changed.value)
        throw new Error(name + ': ' + changed.name + ' read back as ' + JSON.stringify(got) + ', saved ' + changed.value);
      console.log(name + ': saved unchanged, then ' + changed.name + '=' + changed.value);
    }
    if (unchangedOnly) require('fs').writeFileSync(unchangedOnly, JSON.stringify(inForce));
    // A value out of its field's range: Validate says what Save says.
    if (!unchangedOnly) {
      const name = 'rtmp';
      const view = '/config/' + name;
      const loaded = page.waitForResponse(r => r.request().method() === 'GET' && new URL(r.url()).pathname === view,
                                          { timeout: 10000 });
      await page.goto(base + '/config/page/' + name + '?lang=en', { waitUntil: 'domcontentloaded', timeout: 20000 });
      await loaded;
      await page.waitForSelector('.actions .btn-primary:not([disabled])', { timeout: 10000 });
      const set = await page.$$eval('input[type="number"][name="chunk_size"]', els => {
        if (!els.length) return false;
        els[0].value = '99999999999';
        els[0].dispatchEvent(new Event('input', { bubbles: true }));
        els[0].dispatchEvent(new Event('change', { bubbles: true }));
        return true;
      });
      if (!set) throw new Error('rtmp: no chunk_size field');
      const checked = await validate(name);
      const path = '/config/' + name;
      const reply = page.waitForResponse(r => r.request().method() === 'PUT' && new URL(r.url()).pathname === path,
                                         { timeout: 10000 });
      await page.click('.actions .btn-primary');
      const saved = await (await reply).json();
      if (saved.code === 0) throw new Error('rtmp: an out-of-range chunk_size was saved: ' + JSON.stringify(saved));
      if (!checked.reply.data || checked.reply.data.valid !== false)
        throw new Error('rtmp: an out-of-range chunk_size validates: ' + JSON.stringify(checked.reply));
      if (checked.reply.message !== saved.message || !checked.shown.includes(saved.message))
        throw new Error('rtmp: Validate said ' + JSON.stringify(checked.shown) + ', Save said ' + JSON.stringify(saved.message));
      console.log('rtmp: out of range, Validate and Save both: ' + saved.message);
    }
    // A known refusal that no longer happens is news: the pair is to be removed.
    for (const name of knownRefusals.keys())
      if (!refusedAsKnown.includes(name)) throw new Error(name + ': the known refusal "' + knownRefusals.get(name) + '" is gone');
    console.log('every plugin ok');
  } finally {
    await browser.close();
  }
})().catch(e => { console.error('browser test failed: ' + (e && e.stack || e)); process.exit(1); });
