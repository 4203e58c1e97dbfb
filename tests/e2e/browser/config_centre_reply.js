// The reply to Save, Validate and Reset shows where the user is: on each long page of the
// configuration centre (Save below the first 800 px of a 1280x800 window), Save is clicked where it
// is, and its reply must then be shown within the window (an element holding the reply's text whose
// bounding box lies inside the viewport). Validate is clicked the same way on the first page, and
// Reset (dismissed at its question, so nothing is reset) on the second. On the MP4 page the file's
// after_duration that does not read shows its default with the unread text beside it. Pages named
// on the command line; prints one line per page and "reply ok".
const puppeteer = require('puppeteer-core');
const [base, ...pages] = process.argv.slice(2);
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', '--window-size=1280,800'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

(async () => {
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: 'new', args });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    let dialogs = 0;
    page.on('dialog', async d => { dialogs++; await d.dismiss(); });
    // Where a text is shown: the box of each visible message element holding it, and the window's height.
    const shown = text => page.evaluate(text => {
      const boxes = [];
      for (const el of document.querySelectorAll('.message')) {
        const style = getComputedStyle(el);
        if (style.display === 'none' || style.visibility === 'hidden' || !el.textContent.includes(text)) continue;
        const r = el.getBoundingClientRect();
        boxes.push({ id: el.id, top: r.top, bottom: r.bottom, height: r.height });
      }
      return { boxes, height: window.innerHeight, scroll: window.scrollY };
    }, text);
    const inView = s => s.boxes.some(b => b.height > 0 && b.top >= 0 && b.bottom <= s.height);
    for (const [i, name] of pages.entries()) {
      const view = '/config/' + encodeURIComponent(name);
      const loaded = page.waitForResponse(r => r.request().method() === 'GET' && new URL(r.url()).pathname === view,
                                          { timeout: 10000 });
      await page.goto(base + '/config/page/' + encodeURIComponent(name) + '?lang=en', { waitUntil: 'domcontentloaded', timeout: 20000 });
      await loaded;
      await page.waitForSelector('.actions .btn-primary:not([disabled])', { timeout: 10000 });
      if (name === 'mp4') {
        // The file's after_duration does not read: the form holds the default in force, and the
        // unread text stands beside the field.
        await page.waitForSelector('.unread-note', { timeout: 10000 });
        const field = await page.$eval('input[name="after_duration"]', el => ({
          value: el.value, note: (el.closest('.field').querySelector('.unread-note') || {}).textContent || '' }));
        if (field.value !== '10' || field.note !== "the file's `ten` does not read")
          throw new Error('mp4: after_duration shows ' + JSON.stringify(field));
        console.log('mp4: after_duration shows 10 beside "' + field.note + '"');
      }
      const top = await page.$eval('.actions .btn-primary', b => b.getBoundingClientRect().top + window.scrollY);
      if (top < 800) throw new Error(name + ': Save is at ' + Math.round(top) + ' px, not a long page');
      // click <selector> <request test>: the reply's message once the server has answered.
      const click = async (selector, asked, what) => {
        await page.evaluate(() => { for (const m of document.querySelectorAll('.message')) m.textContent = ''; });
        const reply = asked ? page.waitForResponse(asked, { timeout: 15000 }) : null;
        await page.click(selector);  // scrolls the button into view, as a user would
        const r = reply ? await (await reply).json() : null;
        await page.waitForFunction(() => document.getElementById('message').textContent !== '', { timeout: 10000 });
        const text = await page.$eval('#message', e => e.textContent);
        const s = await shown(text);
        if (!inView(s))
          throw new Error(name + ': the reply to ' + what + ' (' + JSON.stringify(text) + ') is out of the window: ' + JSON.stringify(s));
        return { r, text };
      };
      const saved = await click('.actions .btn-primary',
                                r => r.request().method() === 'PUT' && new URL(r.url()).pathname === view, 'Save');
      if (saved.r.code !== 0) throw new Error(name + ': save refused: ' + JSON.stringify(saved.r).slice(0, 300));
      console.log(name + ': Save at ' + Math.round(top) + ' px, reply in view: ' + saved.text);
      if (i === 0) {
        const checked = await click('button[onclick="validateConfig()"]',
                                    r => r.request().method() === 'POST' && new URL(r.url()).pathname === '/config/validate', 'Validate');
        console.log(name + ': Validate reply in view: ' + checked.text);
      }
      if (i === 1) {
        // Reset asks first; dismissed, nothing is sent and nothing is reset.
        await page.click('.actions .btn-danger');
        if (dialogs !== 1) throw new Error(name + ': Reset did not ask');
      }
      if (i === 0) {
        // The reply is cleared after 5 s, wherever it was shown.
        await new Promise(r => setTimeout(r, 5500));
        const later = await page.evaluate(() => Array.from(document.querySelectorAll('.message')).filter(
          el => getComputedStyle(el).display !== 'none').map(el => el.textContent));
        if (later.length) throw new Error(name + ': the reply is still shown after 5 s: ' + JSON.stringify(later));
      }
    }
    console.log('reply ok');
  } finally {
    await browser.close();
  }
})().catch(e => { console.error('browser test failed: ' + (e && e.stack || e)); process.exit(1); });
