#include "http/config_centre/script.hpp"

namespace ostrivel::http {

std::string_view config_page_script() {
  static constexpr std::string_view kScript = R"JS(
(function () {
  const dataEl = document.getElementById('page-data');
  const page = dataEl ? JSON.parse(dataEl.textContent || '{}') : {};
  const pluginName = page.pluginName || '';
  const dbEnabled = page.dbEnabled === true;
  let currentConfig = page.currentConfig || {};
  let configSources = {};
  const sourceClasses = { struct_default: 'source-default', global_inherit: 'source-inherit', plugin_default: 'source-plugin',
                          file: 'source-file', database: 'source-database', environment: 'source-env', stream_path: 'source-stream' };
  const texts = {
    struct_default: ['默认值', 'Default'], global_inherit: ['全局继承', 'Global Inherit'], plugin_default: ['插件默认', 'Plugin Default'],
    file: ['配置文件', 'Config File'], database: ['数据库', 'Database'], environment: ['环境变量', 'Environment'],
    stream_path: ['流路径', 'Stream Path'], config_refreshed: ['✅ 配置已刷新', '✅ Config refreshed'],
    load_config_failed: ['加载配置失败: ', 'Failed to load config: '], config_saved: ['✅ 配置保存成功', '✅ Config saved successfully'],
    save_failed: ['❌ 保存失败: ', '❌ Save failed: '], config_validated: ['✅ 配置验证通过', '✅ Config validated'],
    validation_failed: ['❌ 验证失败: ', '❌ Validation failed: '], config_reset: ['✅ 已重置为默认配置，页面将刷新', '✅ Reset to default, page will refresh'],
    reset_failed: ['❌ 重置失败: ', '❌ Reset failed: '], env_locked: ['此字段由环境变量设置，修改无效', 'This field is set by environment variable, changes are ineffective'],
    db_unavailable: ['数据库未初始化，无法保存配置', 'Database not initialized, cannot save configuration'],
    nothing_changed: ['没有修改', 'Nothing changed'],
  };
  function t(key) { const e = texts[key]; return e ? (lang === 'en' ? e[1] : e[0]) : key; }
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
  function writeControl(el, value) {
    if (value === undefined) return;
    const type = el.dataset.type;
    if (type === 'boolean') el.checked = value === true;
    else if (type === 'json') el.value = value === null ? '' : JSON.stringify(value);
    else el.value = value === null ? '' : String(value);
  }
  function markSources() {
    for (const el of controls()) {
      const name = el.getAttribute('name');
      const group = el.closest('.form-group');
      const entry = configSources[name];
      if (!group || !entry) continue;
      let badge = group.querySelector('.source-badge');
      if (!badge) {
        badge = document.createElement('span');
        const label = group.querySelector('.form-label');
        (label || group).appendChild(badge);
      }
      badge.className = 'source-badge ' + (sourceClasses[entry.source] || 'source-unknown');
      badge.textContent = texts[entry.source] ? t(entry.source) : String(entry.source);
      badge.title = entry.source_detail || '';
      if (entry.source === 'environment') { el.disabled = true; group.title = t('env_locked'); }
    }
  }
  async function loadConfig(announce) {
    if (!document.getElementById('configForm')) return;
    const r = await send('GET', pageUrl());
    if (!r.ok || !r.body || !r.body.data) {
      showMessage(t('load_config_failed') + ((r.body && r.body.message) || r.status), false);
      return;
    }
    currentConfig = r.body.data.config || {};
    configSources = r.body.data.sources || {};
    for (const el of controls()) writeControl(el, getPath(currentConfig, el.getAttribute('name')));
    markSources();
    takeBaseline();
    changedFields();
    if (announce) showMessage(t('config_refreshed'), true);
  }
  window.saveConfig = async function () {
    if (!dbEnabled) { showMessage(t('db_unavailable'), false); return; }
    const c = changedFields();
    if (c.count === 0) { showMessage(t('nothing_changed'), true); return; }
    const r = await send('PUT', pageUrl(), c.fields);
    if (r.ok) {
      await loadConfig(false);
      showMessage(t('config_saved'), true);
    } else {
      showMessage(t('save_failed') + ((r.body && (r.body.message || r.body.error)) || ('HTTP ' + r.status)), false);
    }
  };
  window.validateConfig = async function () {
    const r = await send('POST', '/config/validate', { plugin: pluginName || 'global', config: allFields() });
    const ok = r.ok && r.body && r.body.data && r.body.data.valid === true;
    showMessage(ok ? t('config_validated') : t('validation_failed') + ((r.body && r.body.message) || 'HTTP ' + r.status), ok);
  };
  window.resetConfig = async function () {
    const r = await send('POST', '/config/reset/' + encodeURIComponent(pluginName || 'global'));
    if (r.ok) { showMessage(t('config_reset'), true); setTimeout(function () { location.reload(); }, 1500); }
    else showMessage(t('reset_failed') + ((r.body && r.body.message) || 'HTTP ' + r.status), false);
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
    loadConfig(false);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
)JS";
  return kScript;
}

}  // namespace ostrivel::http
