#include "http/config_centre/script.hpp"

namespace ostrivel::http {

std::string_view config_page_script() {
  static constexpr std::string_view kScript = R"JS(
(function () {
  const dataEl = document.getElementById('page-data');
  const page = dataEl ? JSON.parse(dataEl.textContent || '{}') : {};
  const pluginName = page.pluginName || '';
  let currentConfig = page.currentConfig || {};
  let lang = 'zh';
  const titles = { zh: 'Ostrivel 配置中心', en: 'Ostrivel Config Center' };

  function getPath(obj, path) {
    let cur = obj;
    for (const part of path.split('.')) {
      if (cur === null || typeof cur !== 'object' || !(part in cur)) return undefined;
      cur = cur[part];
    }
    return cur;
  }
  function setPath(obj, path, value) {
    const parts = path.split('.');
    let cur = obj;
    for (let i = 0; i < parts.length - 1; i++) {
      if (cur[parts[i]] === null || typeof cur[parts[i]] !== 'object') cur[parts[i]] = {};
      cur = cur[parts[i]];
    }
    cur[parts[parts.length - 1]] = value;
  }
  function readControl(el) {
    const type = el.dataset.type;
    if (type === 'boolean') return el.checked;
    if (type === 'integer') return el.value === '' ? null : parseInt(el.value, 10);
    if (type === 'number') return el.value === '' ? null : parseFloat(el.value);
    if (type === 'json') { try { return el.value.trim() === '' ? [] : JSON.parse(el.value); } catch (e) { return el.value; } }
    return el.value;
  }
  function controls() {
    return Array.from(document.querySelectorAll('[name][data-type]'));
  }
  // What each control showed when the page was built: a field counts as changed against that.
  const baseline = {};
  function takeBaseline() {
    for (const el of controls()) baseline[el.getAttribute('name')] = JSON.stringify(readControl(el));
  }
  function changedFields() {
    const out = {};
    let count = 0;
    for (const el of controls()) {
      const name = el.getAttribute('name');
      const value = readControl(el);
      const group = el.closest('.form-group');
      const changed = JSON.stringify(value) !== baseline[name];
      if (group) group.classList.toggle('modified', changed);
      if (changed) { setPath(out, name, value); count++; }
    }
    return { fields: out, count: count };
  }
  function allFields() {
    const out = JSON.parse(JSON.stringify(currentConfig || {}));
    for (const el of controls()) setPath(out, el.getAttribute('name'), readControl(el));
    return out;
  }
  function showMessage(text, ok) {
    const m = document.getElementById('message');
    if (!m) return;
    m.textContent = text;
    m.className = 'message ' + (ok ? 'success' : 'error');
  }
  function pageUrl() { return '/config/' + encodeURIComponent(pluginName || 'global').replace(/%2F/g, '/'); }
  async function send(method, url, body) {
    const r = await fetch(url, { method: method, headers: { 'Content-Type': 'application/json' },
                                 body: body === undefined ? undefined : JSON.stringify(body) });
    let j = null;
    try { j = await r.json(); } catch (e) { j = { message: r.statusText }; }
    return { ok: r.ok && j && (j.code === 0 || j.success === true), status: r.status, body: j };
  }
  window.saveConfig = async function () {
    const c = changedFields();
    if (c.count === 0) { showMessage(lang === 'en' ? 'Nothing changed' : '没有修改', true); return; }
    const r = await send('PUT', pageUrl(), c.fields);
    if (r.ok) {
      for (const el of controls()) setPath(currentConfig, el.getAttribute('name'), readControl(el));
      takeBaseline();
      changedFields();
      showMessage(lang === 'en' ? 'Saved' : '保存成功', true);
    } else {
      showMessage((r.body && (r.body.message || r.body.error)) || ('HTTP ' + r.status), false);
    }
  };
  window.validateConfig = async function () {
    const r = await send('POST', '/config/validate', { plugin: pluginName || 'global', config: allFields() });
    showMessage(r.ok ? (lang === 'en' ? 'Validation passed' : '验证通过') : ((r.body && r.body.message) || 'HTTP ' + r.status), r.ok);
  };
  window.resetConfig = async function () {
    const r = await send('POST', '/config/reset/' + encodeURIComponent(pluginName || 'global'));
    if (r.ok) { showMessage(lang === 'en' ? 'Reset to defaults' : '已重置为默认值', true); setTimeout(function () { location.reload(); }, 300); }
    else showMessage((r.body && r.body.message) || 'HTTP ' + r.status, false);
  };
  window.updateEnableValue = function () { changedFields(); };
  window.switchConfigTab = function (btn) {
    const tabs = document.getElementById(btn.dataset.tabs);
    const bar = btn.parentElement;
    if (!tabs || !bar) return;
    for (const b of bar.querySelectorAll('.tab-btn')) b.classList.toggle('active', b === btn);
    for (const c of tabs.children) c.classList.toggle('active', c.dataset.tabContent === btn.dataset.tab);
  };
  window.switchTab = function (name) {
    const panel = document.getElementById('content-' + name);
    const button = document.getElementById('tab-' + name);
    if (!panel || !button) return;
    for (const el of document.querySelectorAll('.tab-panel, .sidebar .tab-btn')) el.classList.remove('active');
    panel.classList.add('active');
    button.classList.add('active');
    const u = new URL(location.href);
    u.searchParams.set('plugin', name);
    history.replaceState(null, '', u.toString());
  };
  window.switchLanguage = function (l) {
    lang = l === 'en' ? 'en' : 'zh';
    try { localStorage.setItem('config-lang', lang); } catch (e) {}
    const u = new URL(location.href);
    u.searchParams.set('lang', lang);
    history.replaceState(null, '', u.toString());
    for (const el of document.querySelectorAll('[data-zh][data-en]')) el.textContent = lang === 'en' ? el.dataset.en : el.dataset.zh;
    if (typeof isMainPage !== 'undefined') document.title = titles[lang];
    for (const f of document.querySelectorAll('iframe.config-iframe')) {
      try { if (f.contentWindow && f.contentWindow.switchLanguage) { f.contentWindow.switchLanguage(lang); continue; } } catch (e) {}
    }
  };
  function init() {
    const params = new URLSearchParams(location.search);
    const plugin = params.get('plugin');
    if (plugin && document.getElementById('tab-' + plugin)) window.switchTab(plugin);
    let l = params.get('lang');
    if (l !== 'en' && l !== 'zh') { try { l = localStorage.getItem('config-lang'); } catch (e) { l = null; } }
    for (const f of document.querySelectorAll('iframe.config-iframe')) {
      f.addEventListener('load', function () { try { f.contentWindow.switchLanguage(lang); } catch (e) {} });
    }
    window.switchLanguage(l === 'en' ? 'en' : 'zh');
    takeBaseline();
    for (const el of controls()) el.addEventListener('input', changedFields);
    for (const el of controls()) el.addEventListener('change', changedFields);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
)JS";
  return kScript;
}

}  // namespace ostrivel::http
