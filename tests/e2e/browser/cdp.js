// Drives a headless browser started by start_chromium (lib.sh) over its debugging protocol.
const sleep = ms => new Promise(r => setTimeout(r, ms));

// Opens `page` in a new tab; resolves to `call(method, params)` and `evaluate(expression)`.
async function open(cdp, page) {
  let target;
  for (let i = 0; i < 100 && !target; i++) {
    try { target = await (await fetch(`http://127.0.0.1:${cdp}/json/new?${page}`, {method: 'PUT'})).json(); }
    catch (e) { await sleep(200); }
  }
  if (!target) throw new Error('no browser');
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((ok, bad) => { ws.onopen = ok; ws.onerror = bad; });
  let id = 0; const waiting = new Map();
  ws.onmessage = m => { const d = JSON.parse(m.data); if (waiting.has(d.id)) { waiting.get(d.id)(d); waiting.delete(d.id); } };
  const call = (method, params = {}) => new Promise(r => { waiting.set(++id, r); ws.send(JSON.stringify({id, method, params})); });
  const evaluate = async expression =>
    (await call('Runtime.evaluate', {returnByValue: true, expression})).result.result.value;
  return {call, evaluate};
}

// Waits until the page's window.__state says it is playing and `progress` (an expression) has
// advanced by `need` from where playing began; then saves a screenshot to `shot`.
async function watchPlaying(cdp, page, shot, progress, need) {
  const {call, evaluate} = await open(cdp, page);
  const state = () => evaluate(`JSON.stringify({s: window.__state || null, t: (${progress}) || 0})`);
  let first = null;
  for (let i = 0; i < 90; i++) {
    await sleep(500);
    const st = JSON.parse(await state() || '{}');
    if (st.s && st.s.error) { console.log('error ' + st.s.error); process.exit(1); }
    if (st.s && st.s.playing) {
      if (first === null) first = st.t;
      if (st.t - first >= need) {
        const pic = await call('Page.captureScreenshot', {format: 'png'});
        require('fs').writeFileSync(shot, Buffer.from(pic.result.data, 'base64'));
        console.log(`playing from ${first} to ${st.t}`);
        process.exit(0);
      }
    }
  }
  console.log('timeout ' + (await state()));
  process.exit(1);
}

module.exports = {open, sleep, watchPlaying};
