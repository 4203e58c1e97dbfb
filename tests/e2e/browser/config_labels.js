// The configuration centre's forms in headless Chromium: the RTMP page inside the main page shows
// its built-in bilingual labels and source labels in English and, after a switch, in Chinese (the
// source labels follow the language); an address with an out-of-range port is refused under its
// field and nothing changes; reset asks first and a dismissed question sends nothing; the WebRTC
// page edits its origin list row by row and the saved list reads back over the API; the global
// page has no buttons that could only fail. Screenshots of both languages go to the artefact dir.
const puppeteer = require('puppeteer-core');

const [base, artefacts, mode] = process.argv.slice(2);
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

function check(ok, what) { if (!ok) throw new Error(what); }

async function frameOf(page, name) {
  const el = await page.$('#content-' + name + ' iframe');
  const frame = await el.contentFrame();
  await frame.waitForSelector('.field .source-label', { timeout: 10000 });
  return frame;
}
const labelOf = (frame, name) => frame.$eval('[name="' + name + '"]', el => {
  const l = el.closest('.field').querySelector(':scope > label');
  return { text: l.firstChild.textContent, source: (l.querySelector('.source-label') || {}).textContent };
});

(async () => {
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: 'new', args });
  const dialogs = [];
  try {
    const page = await browser.newPage();
    page.on('dialog', async d => { dialogs.push(d.message()); await d.dismiss(); });
    await page.setViewport({ width: 1280, height: 1000 });
    if (mode === 'nodb') {
      // Without a configuration database, save and reset cannot work: disabled, and the page says why.
      await page.goto(base + '/config/page/rtmp?lang=en', { waitUntil: 'networkidle0', timeout: 20000 });
      const state = await page.evaluate(() => ({
        save: document.querySelector('.actions .btn-primary').disabled,
        reset: document.querySelector('.actions .btn-danger').disabled,
        validate: document.querySelector('.actions .btn-secondary').disabled,
        title: document.querySelector('.actions .btn-primary').title,
      }));
      check(state.save && state.reset && !state.validate, 'buttons without a database: ' + JSON.stringify(state));
      check(/Database not initialized/.test(state.title), 'no reason given: ' + JSON.stringify(state));
      console.log('browser ok');
      return;
    }
    await page.goto(base + '/config/page?plugin=rtmp&lang=en', { waitUntil: 'networkidle0', timeout: 20000 });
    let rtmp = await frameOf(page, 'rtmp');
    await new Promise(r => setTimeout(r, 300));
    let chunk = await labelOf(rtmp, 'chunk_size');
    check(chunk.text === 'Chunk Size', 'English label of chunk_size: ' + JSON.stringify(chunk));
    check(chunk.source === 'Default' || chunk.source === 'Config File', 'English source label: ' + JSON.stringify(chunk));
    const addr = await labelOf(rtmp, 'tcp.listen_addr');
    check(addr.text === 'TCP Listen Address' && addr.source === 'Config File', 'listen address label: ' + JSON.stringify(addr));
    await page.screenshot({ path: artefacts + '/config_centre_en.png', fullPage: true });

    // The main page switches the frames' language; the source labels follow.
    await page.click('.lang-btn[data-lang="zh"]');
    await new Promise(r => setTimeout(r, 300));
    chunk = await labelOf(rtmp, 'chunk_size');
    check(chunk.text === '块大小', 'Chinese label of chunk_size: ' + JSON.stringify(chunk));
    check(chunk.source === '默认值' || chunk.source === '配置文件', 'source label not redrawn in Chinese: ' + JSON.stringify(chunk));
    const max = await labelOf(rtmp, 'publish.max_count');
    check(max.text === '最大推流数', 'shared field label: ' + JSON.stringify(max));
    await page.screenshot({ path: artefacts + '/config_centre_zh.png', fullPage: true });

    // An address whose port is out of range: refused under the field, nothing stored.
    await rtmp.evaluate(() => {
      for (const b of document.querySelectorAll('.tab-btn')) if (b.dataset.tab === 'tcp') b.click();
      const el = document.querySelector('[name="tcp.listen_addr"]');
      el.value = '127.0.0.1:99999';
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await rtmp.click('.actions .btn-primary');
    await rtmp.waitForFunction(() => document.getElementById('message').classList.contains('error'), { timeout: 10000 });
    const err = await rtmp.$eval('[name="tcp.listen_addr"]', el => {
      const m = el.closest('.field').querySelector('.validation-msg');
      return m ? m.textContent : '';
    });
    check(err.includes('tcp.listen_addr'), 'no error under the field: ' + JSON.stringify(err));
    const api = await page.evaluate(async () => (await fetch('/api/config/rtmp')).json());
    check(api.config.tcp.listen_addr !== '127.0.0.1:99999', 'the refused address was stored');

    // Reset asks first; dismissed, it sends nothing.
    await rtmp.click('.actions .btn-danger');
    await new Promise(r => setTimeout(r, 300));
    check(dialogs.length === 1 && dialogs[0].includes('重置'), 'reset did not ask: ' + JSON.stringify(dialogs));

    // The WebRTC origin list is edited row by row, never as JSON text.
    await page.click('#tab-webrtc');
    const webrtc = await frameOf(page, 'webrtc');
    check(!(await webrtc.$('textarea[name="cors_origins"]')), 'the list is a text area');
    await webrtc.evaluate(() => {
      for (const b of document.querySelectorAll('.tab-btn')) if (b.dataset.tab === 'specific') b.click();
      document.querySelector('.array-field[data-name="cors_origins"] .btn-add').click();
      const inputs = document.querySelectorAll('.array-field[data-name="cors_origins"] .array-item input');
      const last = inputs[inputs.length - 1];
      last.value = 'http://127.0.0.1:9';
      last.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await webrtc.evaluate(() => { document.getElementById('message').textContent = ''; });
    await webrtc.click('.actions .btn-primary');
    await webrtc.waitForFunction(() => /保存成功|saved/.test(document.getElementById('message').textContent), { timeout: 10000 });
    const w = await page.evaluate(async () => (await fetch('/api/config/webrtc')).json());
    check(w.config, 'webrtc configuration not readable: ' + JSON.stringify(w));
    check(JSON.stringify(w.config.cors_origins) === JSON.stringify(['*', 'http://127.0.0.1:9']),
          'origin list read back as ' + JSON.stringify(w.config.cors_origins));

    // The global page is read-only.
    await page.click('#tab-global');
    const global = await (await page.$('#content-global iframe')).contentFrame();
    await global.waitForSelector('.readonly-note', { timeout: 10000 });
    check(!(await global.$('.actions')), 'the global page offers buttons');
    console.log('browser ok');
  } finally {
    await browser.close();
  }
})().catch(e => { console.error('browser test failed: ' + (e && e.stack || e)); process.exit(1); });
