/*
 * Provides one browser script that serves both the tabbed main page and the configuration forms,
 * picking its behaviour at run time from the page-data JSON and from the elements it finds. On a
 * form, load fetches the values with their sources, fills the controls and copies the result into
 * snapshot. Edits then go into currentConfig, and track compares the two to keep modifiedFields,
 * from which saveConfig builds its request. A successful save loads again, so the form ends up
 * showing what the server reports. On the global page the controls are locked after loading, and
 * save, validate and reset return at once.
 */
#include "http/config_centre/script.hpp"

namespace ostrivel::http {

// Hands out the same text for each page, so nothing specific to a page may be written into it: the
// plugin name, the database flag and the starting values come from the page-data element. That
// element and configForm are looked up as soon as the script runs, before init waits for
// DOMContentLoaded, so both must stand ahead of the script in the markup. Placed earlier, the
// script would take the plugin name as empty and the page as one without a form, and would never
// load. The view points at static storage, so callers may keep it without owning or freeing
// anything.
std::string_view config_page_script() {
  // The raw literal passes backslashes through unchanged, so patterns such as \d reach the browser
  // as written, and the text must never contain the closing sequence of its JS delimiter. In
  // saveConfig, changing a.b from 1 to 2 sends {"a":{"b":2}}, since only leaves under a modified
  // name that differ from snapshot are copied. A removed map entry has no leaf to compare, so an
  // edited map goes whole: {"x":1,"y":2} without y is sent as {"x":1}. Paths into maps are key
  // lists because a user's key may hold dots. With no changed leaf or edited map, all values are
  // sent.
  static constexpr std::string_view kScript = R"JS(
(function () {
  const dataEl = document.getElementById('page-data');
  const page = dataEl ? JSON.parse(dataEl.textContent || '{}') : {};
  const pluginName = page.pluginName || '';
  const dbEnabled = page.dbEnabled === true;
  const isConfigPage = !!document.getElementById('configForm');
  const isGlobalPage = isConfigPage && pluginName === '';
  let currentConfig = page.currentConfig || {};
  let configSources = {};
  let inheritedValues = {};
  let snapshot = {};
  const modifiedFields = new Set();
  let lang = 'zh';
  const texts = {
    struct_default: ['默认值', 'Default'], global_inherit: ['全局继承', 'Global Inherit'], plugin_default: ['插件默认', 'Plugin Default'],
    file: ['配置文件', 'Config File'], database: ['数据库', 'Database'], environment: ['环境变量', 'Environment'],
    stream_path: ['流路径', 'Stream Path'], default: ['默认值（原值未读取）', 'Default (not read)'], config_refreshed: ['✅ 配置已刷新', '✅ Config refreshed'],
    load_config_failed: ['加载配置失败: ', 'Failed to load config: '], unknown_error: ['未知错误', 'Unknown error'],
    saving: ['保存中...', 'Saving...'], config_saved: ['✅ 配置保存成功', '✅ Config saved successfully'],
    nothing_changed: ['未作更改，无需保存', 'Nothing changed, nothing was stored'],
    save_failed: ['❌ 保存失败: ', '❌ Save failed: '], config_validated: ['✅ 配置验证通过', '✅ Config validated'],
    validation_failed: ['❌ 验证失败: ', '❌ Validation failed: '], validation_error: ['❌ 验证错误: ', '❌ Validation error: '],
    reset_confirm: ['确定要重置为默认配置吗？当前配置将丢失。', 'Reset to default config? Current config will be lost.'],
    config_reset: ['✅ 已重置为默认配置，页面将刷新', '✅ Reset to default, page will refresh'],
    reset_failed: ['❌ 重置失败: ', '❌ Reset failed: '], reset_error: ['❌ 重置错误: ', '❌ Reset error: '],
    env_locked: ['此字段由环境变量设置，修改无效', 'This field is set by environment variable, changes are ineffective'],
    env_lock_title: ['环境变量锁定', 'Environment Locked'],
    db_unavailable: ['数据库未初始化，无法保存配置', 'Database not initialized, cannot save configuration'],
    field_override: ['字段有覆盖值。来源: ', 'Field has override. Source: '], key: ['键', 'Key'], value: ['值', 'Value'],
    delete: ['删除', 'Delete'], pattern_mismatch: ['输入格式不正确', 'Invalid format'],
    validation_failed_save: ['请修正格式错误后再保存', 'Please fix format errors before saving'],
    config_center: ['配置中心', 'Config Center'], plugin_list: ['插件列表', 'Plugins'], global_config: ['🌐 全局配置', '🌐 Global Config'],
  };
  function t(key) { const e = texts[key]; if (!e) return key; return (lang === 'en' ? e[1] : e[0]) || e[0] || key; }
  const sourceClasses = { struct_default: 'source-default', global_inherit: 'source-inherit', plugin_default: 'source-plugin',
                          file: 'source-file', database: 'source-database', environment: 'source-env', stream_path: 'source-stream',
                          default: 'source-fallback' };

  function clone(v) { return v === undefined ? undefined : JSON.parse(JSON.stringify(v)); }
  function camel(s) { return s.replace(/_([a-z0-9])/g, function (m, c) { return c.toUpperCase(); }); }
  function lookupKey(obj, part) {
    if (obj === null || typeof obj !== 'object') return undefined;
    for (const k of [part, part.replace(/_/g, ''), camel(part)]) if (Object.prototype.hasOwnProperty.call(obj, k)) return obj[k];
    return undefined;
  }
  // A form field's name is a dotted path of the plugin's own fields; the keys of a map's entries
  // are the user's text and may hold dots, so paths that reach into them are lists of keys.
  function getAt(obj, keys) {
    let cur = obj;
    for (const part of keys) { cur = lookupKey(cur, part); if (cur === undefined) return undefined; }
    return cur;
  }
  function getPath(obj, path) { return getAt(obj, path.split('.')); }
  function setAt(obj, parts, value) {
    let cur = obj;
    for (let i = 0; i < parts.length - 1; i++) {
      if (cur[parts[i]] === null || typeof cur[parts[i]] !== 'object' || Array.isArray(cur[parts[i]])) cur[parts[i]] = {};
      cur = cur[parts[i]];
    }
    cur[parts[parts.length - 1]] = value;
  }
  function setNestedValue(obj, path, value) { setAt(obj, path.split('.'), value); }
  window.setNestedValue = setNestedValue;
  const form = () => document.getElementById('configForm');
  // Controls edited by name; those of list items and map entries belong to their editor.
  function namedControls() {
    const f = form();
    if (!f) return [];
    return Array.from(f.querySelectorAll('input[name], select[name], textarea[name]')).filter(function (el) {
      return el.name.indexOf('[') < 0 && !el.closest('.array-field') && !el.closest('.map-field');
    });
  }
  function readControl(el) {
    if (el.type === 'checkbox') return el.checked;
    if (el.type === 'number') return el.value === '' ? null : Number(el.value);
    return el.value;
  }
  function fieldOf(name) {
    const el = document.querySelector('[name="' + CSS.escape(name) + '"]') ||
               document.querySelector('.array-field[data-name="' + CSS.escape(name) + '"], .map-field[data-name="' + CSS.escape(name) + '"]');
    return el ? el.closest('.field') : null;
  }
  function track(path) {
    const now = JSON.stringify(getPath(currentConfig, path));
    const before = JSON.stringify(getPath(snapshot, path));
    if (now !== before) modifiedFields.add(path); else modifiedFields.delete(path);
    const f = fieldOf(path);
    if (f) f.classList.toggle('field-modified', modifiedFields.has(path));
  }
  function showMessage(text, type, answer) {
    if (isGlobalPage) {
      const f = form();
      for (const m of f.querySelectorAll('.message')) m.remove();
      const d = document.createElement('div');
      d.className = 'message ' + type;
      d.textContent = text;
      f.insertBefore(d, f.firstChild);
      setTimeout(function () { d.remove(); }, 3000);
      return;
    }
    const m = document.getElementById('message');
    if (!m) return;
    m.textContent = text;
    m.className = 'message ' + type;
    // The reply to a button is shown where the button is when the message above the form is out
    // of sight (a long page scrolled down to its buttons).
    const near = document.getElementById('action-message');
    if (near) {
      near.textContent = '';
      near.className = 'message';
      if (answer && !inView(m)) {
        near.textContent = text;
        near.className = 'message ' + type;
        near.scrollIntoView({ block: 'nearest' });
      }
    }
    clearTimeout(showMessage.timer);
    showMessage.timer = setTimeout(function () { m.className = 'message'; if (near) near.className = 'message'; }, 5000);
  }
  function inView(el) {
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= (window.innerHeight || document.documentElement.clientHeight);
  }
  // The answer to Save, Validate or Reset.
  function reply(text, type) { showMessage(text, type, true); }
  // A change taken, with what the next start will not do of it (a listener another program
  // holds): said as information rather than as a plain success.
  function replyTaken(text, warnings) {
    const w = Array.isArray(warnings) ? warnings.filter(function (x) { return typeof x === 'string' && x; }) : [];
    if (w.length) reply(text + ' (' + w.join('; ') + ')', 'info');
    else reply(text, 'success');
  }
  function sourceOf(name) {
    const pascal = camel(name).replace(/^./, function (c) { return c.toUpperCase(); });
    return configSources[name] || configSources[camel(name)] || configSources[pascal] || configSources[name.replace(/_/g, '')];
  }
  function labelSource(field, name, control, isSwitch) {
    const label = isSwitch ? field : (field.querySelector(':scope > label') || field);
    for (const old of field.querySelectorAll('.source-label, .field-lock-icon')) old.remove();
    if (control) control.classList.remove('field-readonly');
    const entry = sourceOf(name);
    if (!entry) return;
    const span = document.createElement('span');
    span.className = 'source-label ' + (sourceClasses[entry.source] || 'source-unknown');
    span.textContent = sourceClasses[entry.source] ? t(entry.source) : String(entry.source);
    span.title = entry.source_detail || '';
    if (entry.source === 'database') {
      span.style.cursor = 'pointer';
      span.onclick = function () {
        const inh = inheritedValues[name];
        if (inh && inh.has_override) reply(t('field_override') + (entry.source_display || entry.source), 'info');
      };
    }
    if (entry.source === 'environment') {
      if (control) { control.classList.add('field-readonly'); if (isSwitch) control.disabled = true; }
      span.title = t('env_locked');
      const lock = document.createElement('span');
      lock.className = 'field-lock-icon';
      lock.textContent = '🔒';
      lock.title = t('env_lock_title');
      label.appendChild(lock);
    }
    label.appendChild(span);
    // A layer's value that does not read: its text beside the default in force.
    if (entry.source === 'default' && entry.unread) {
      const note = document.createElement('span');
      note.className = 'source-label unread-note';
      note.textContent = entry.unread;
      label.appendChild(note);
    }
  }
  function markSources() {
    const f = form();
    if (!f) return;
    for (const field of f.querySelectorAll('.field')) {
      if (field.parentElement && field.parentElement.closest('.array-field')) continue;
      const control = field.querySelector('[name]');
      const editor = field.querySelector('.array-field, .map-field, .object-field');
      const name = editor && editor.dataset.name ? editor.dataset.name : control ? control.name : null;
      if (name) labelSource(field, name, control, false);
    }
    const sw = document.querySelector('.header-enable input[name="enable"]');
    if (sw) labelSource(sw.closest('.header-enable'), 'enable', sw, true);
  }
  function fillForm() {
    for (const el of namedControls()) {
      let v = getPath(currentConfig, el.name);
      if (v === undefined || v === null) { const e = sourceOf(el.name); if (e) v = e.value; }
      if (el.type === 'checkbox') el.checked = !!v;
      else if (v !== undefined && v !== null) el.value = (typeof v === 'object') ? JSON.stringify(v) : String(v);
    }
    const sw = document.querySelector('.header-enable input[name="enable"]');
    // A switch the start decides shows that decision as the page was served.
    if (sw && !sw.dataset.switched) { const v = getPath(currentConfig, 'enable'); sw.checked = v !== false; }
    rebuildEditors();
    markSources();
  }
  function send(method, url, body) {
    const opts = { method: method, headers: {} };
    if (body !== undefined) { opts.headers['Content-Type'] = 'application/json'; opts.body = JSON.stringify(body); }
    return fetch(url, opts).then(function (r) { return r.json(); });
  }
  function savePath() { return '/config/' + (isGlobalPage ? 'global' : encodeURIComponent(pluginName)); }
  function loadPath() { return savePath() + '?view=source'; }
  function load() {
    return send('GET', loadPath()).then(function (result) {
      if (result.code === 0 && result.data) {
        const d = result.data;
        if (d.config) {
          currentConfig = d.config;
          configSources = d.sources || {};
          inheritedValues = d.inherited || {};
          for (const p of Object.keys(configSources)) {
            const e = configSources[p];
            if (!e || e.value === null || e.value === undefined || !p) continue;
            // A source's dotted name is read as a path only where it leads to a field of the
            // configuration; one inside a map entry whose key holds a dot is not guessed at.
            const dot = p.lastIndexOf('.');
            const parent = dot < 0 ? currentConfig : getPath(currentConfig, p.slice(0, dot));
            if (parent === null || typeof parent !== 'object' || Array.isArray(parent)) continue;
            if (getPath(currentConfig, p) === undefined || getPath(currentConfig, p) === null)
              setNestedValue(currentConfig, p, clone(e.value));
          }
        } else { currentConfig = d; configSources = {}; inheritedValues = {}; }
        snapshot = clone(currentConfig);
        modifiedFields.clear();
        for (const el of document.querySelectorAll('.field-modified')) el.classList.remove('field-modified');
        fillForm();
        if (isGlobalPage) lockGlobalPage();
        showMessage(t('config_refreshed'), 'success');
      } else {
        showMessage(t('load_config_failed') + (result.message || t('unknown_error')), 'error');
      }
    }).catch(function (e) { showMessage(t('load_config_failed') + e.message, 'error'); });
  }
  function collect() {
    const out = clone(currentConfig) || {};
    for (const el of namedControls()) setNestedValue(out, el.name, readControl(el));
    return out;
  }
  // The pattern of one input; an empty text and an invalid expression pass.
  function checkPattern(input) {
    const p = input.getAttribute('pattern');
    if (!p) return true;
    const field = input.closest('.field') || input.parentElement;
    for (const m of field.querySelectorAll('.validation-msg')) m.remove();
    if (input.value === '') return true;
    let re;
    try { re = new RegExp(p); } catch (e) { return true; }
    if (re.test(input.value)) return true;
    fieldError(field, t('pattern_mismatch'));
    return false;
  }
  function fieldError(field, text) {
    const d = document.createElement('div');
    d.className = 'validation-msg';
    d.style.color = '#DC2626'; d.style.fontSize = '12px'; d.style.marginTop = '2px';
    d.textContent = text;
    field.appendChild(d);
  }
  // The server names a refused field in backticks: the message goes under that field as well.
  function markRefusedField(message) {
    for (const m of document.querySelectorAll('.validation-msg.server')) m.remove();
    const found = /`([^`]+)`/.exec(message || '');
    if (!found) return;
    const field = fieldOf(found[1]) || fieldOf(found[1].split('.')[0]);
    if (!field) return;
    fieldError(field, message);
    field.lastChild.classList.add('server');
  }
  // Every leaf with its path as a list of keys (an empty map is a leaf of its own).
  function leaves(obj, prefix, out) {
    if (obj !== null && typeof obj === 'object' && !Array.isArray(obj) && Object.keys(obj).length > 0) {
      for (const k of Object.keys(obj)) leaves(obj[k], prefix.concat([k]), out);
    } else if (prefix.length) out.push([prefix, obj]);
    return out;
  }
  function within(keys, name) {
    const parts = name.split('.');
    if (parts.length > keys.length) return false;
    for (let i = 0; i < parts.length; i++) if (parts[i] !== keys[i]) return false;
    return true;
  }
  window.saveConfig = function () {
    if (isGlobalPage || !dbEnabled) return;
    let ok = true;
    for (const input of document.querySelectorAll('input[pattern]')) if (!checkPattern(input)) ok = false;
    if (!ok) { reply(t('validation_failed_save'), 'error'); return; }
    const btn = document.querySelector('.actions .btn-primary');
    const label = btn.textContent;
    btn.textContent = t('saving');
    btn.disabled = true;
    const values = collect();
    const payload = {};
    const deleted = [];
    for (const [keys, v] of leaves(values, [], [])) {
      let tracked = false;
      for (const m of modifiedFields) if (within(keys, m)) tracked = true;
      if (!tracked) continue;
      if (JSON.stringify(v) !== JSON.stringify(getAt(snapshot, keys))) setAt(payload, keys, v);
      else { const e = sourceOf(keys.join('.')); if (e && e.source === 'database') deleted.push(keys.join('.')); }
    }
    // A map the page edits is sent whole, so that an entry removed on the page leaves the store.
    for (const m of modifiedFields) {
      if (!editor('map-field', m)) continue;
      const now = getPath(values, m);
      if (now !== undefined) setNestedValue(payload, m, clone(now));
    }
    if (deleted.length) payload._deleted = deleted;
    const keys = Object.keys(payload);
    const body = keys.length === 0 || (keys.length === 1 && keys[0] === '_deleted') ? values : payload;
    send('PUT', savePath(), body).then(function (result) {
      if (result.code === 0) {
        for (const m of document.querySelectorAll('.validation-msg.server')) m.remove();
        currentConfig = values;
        snapshot = clone(values);
        modifiedFields.clear();
        // A page with nothing to store says so rather than reporting a save.
        const said = result.data && result.data.message === 'Nothing changed' ? t('nothing_changed') : t('config_saved');
        const warnings = result.data && result.data.warnings;
        replyTaken(said, warnings);
        return load().then(function () { replyTaken(said, warnings); });
      }
      reply(t('save_failed') + (result.message || t('unknown_error')), 'error');
      markRefusedField(result.message);
    }).catch(function (e) { reply(t('save_failed') + e.message, 'error'); })
      .finally(function () { btn.textContent = label; btn.disabled = !dbEnabled; });
  };
  window.validateConfig = function () {
    if (isGlobalPage) return;
    send('POST', '/config/validate', { plugin: pluginName, config: collect() }).then(function (result) {
      if (result.code === 0 && result.data && result.data.valid === true) replyTaken(t('config_validated'), result.data.warnings);
      else reply(t('validation_failed') + (result.message || t('unknown_error')), 'error');
    }).catch(function (e) { reply(t('validation_error') + e.message, 'error'); });
  };
  window.resetConfig = function () {
    if (isGlobalPage || !dbEnabled) return;
    if (!window.confirm(t('reset_confirm'))) return;
    send('POST', '/config/reset/' + encodeURIComponent(pluginName)).then(function (result) {
      if (result.code === 0) {
        const base = 'Configuration reset to defaults; ';
        const m = typeof result.message === 'string' && result.message.startsWith(base) ? [result.message.slice(base.length)] : [];
        replyTaken(t('config_reset'), m);
        setTimeout(function () { location.reload(); }, m.length ? 6000 : 1500);
      }
      else reply(t('reset_failed') + (result.message || t('unknown_error')), 'error');
    }).catch(function (e) { reply(t('reset_error') + e.message, 'error'); });
  };
  window.updateEnableValue = function (input) { setNestedValue(currentConfig, 'enable', input.checked); track('enable'); };

  // Lists and maps: the editors keep currentConfig at their name and track it.
  function editor(cls, name) {
    for (const el of document.querySelectorAll('.' + cls)) if (el.dataset.name === name) return el;
    return null;
  }
  function itemType(container) {
    try { return JSON.parse(container.dataset.itemType); } catch (e) { return 'string'; }
  }
  function scalarOf(text, kind) {
    if ((kind === 'integer' || kind === 'number') && text.trim() !== '' && !isNaN(Number(text))) return Number(text);
    if (kind === 'boolean') return text === 'true';
    return text;
  }
  function removeButton(onclick) {
    const b = document.createElement('button');
    b.type = 'button'; b.className = 'btn-remove'; b.title = t('delete'); b.textContent = '✕';
    b.onclick = onclick;
    return b;
  }
  function renumber(container) {
    Array.from(container.querySelectorAll(':scope > .array-items > .array-item, :scope > .map-entries > .map-entry')).forEach(function (it, i) {
      it.dataset.index = String(i);
      const title = it.querySelector('.object-item-title');
      if (title) title.textContent = title.textContent.replace(/#\d+$/, '#' + (i + 1));
      for (const c of it.querySelectorAll('[name]')) c.name = c.name.replace(/\[\d+\]\./, '[' + i + '].');
    });
  }
  function syncArray(name) {
    const c = editor('array-field', name);
    if (!c) return;
    const type = itemType(c);
    const kind = typeof type === 'object' && type ? type.type : type;
    let list;
    if (kind === 'object') {
      list = Array.from(c.querySelectorAll(':scope > .array-items > .object-item')).map(function (it) {
        const o = {};
        for (const el of it.querySelectorAll('[name]')) {
          const sub = el.name.slice(el.name.indexOf('].') + 2);
          // An empty field of an item (a number, a choice, a text) is left out: the reader then takes
          // the field's default.
          if (el.type !== 'checkbox' && el.value === '') continue;
          o[sub] = el.type === 'checkbox' ? el.checked : el.type === 'number' ? Number(el.value) : el.value;
        }
        return o;
      });
    } else {
      list = Array.from(c.querySelectorAll(':scope > .array-items > .array-item input')).map(function (i) { return i.value; })
        .filter(function (v) { return v !== ''; }).map(function (v) { return scalarOf(v, kind); });
    }
    setNestedValue(currentConfig, name, list);
    track(name);
  }
  window.addArrayItem = function (name) {
    const c = editor('array-field', name);
    if (!c) return;
    const items = c.querySelector('.array-items');
    const row = document.createElement('div');
    row.className = 'array-item';
    row.dataset.index = String(items.children.length);
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'array-input';
    input.onchange = function () { window.updateArrayItem(name, Number(row.dataset.index), input.value); };
    row.appendChild(input);
    row.appendChild(removeButton(function () { window.removeArrayItem(name, Number(row.dataset.index)); }));
    items.appendChild(row);
    input.focus();
  };
  window.removeArrayItem = function (name, index) {
    const c = editor('array-field', name);
    if (!c) return;
    const it = c.querySelectorAll(':scope > .array-items > .array-item')[index];
    if (it) it.remove();
    renumber(c);
    syncArray(name);
  };
  window.updateArrayItem = function (name) { syncArray(name); };
  window.addObjectArrayItem = function (name) {
    const c = editor('array-field', name);
    if (!c) return;
    let type = itemType(c);
    if (typeof type !== 'object' || !type) type = { type: 'string' };
    const items = c.querySelector('.array-items');
    const index = items.children.length;
    const row = document.createElement('div');
    row.className = 'array-item object-item';
    row.dataset.index = String(index);
    const head = document.createElement('div');
    head.className = 'object-item-header';
    const title = document.createElement('span');
    title.className = 'object-item-title';
    title.textContent = '#' + (index + 1);
    head.appendChild(title);
    head.appendChild(removeButton(function () { window.removeObjectArrayItem(name, Number(row.dataset.index)); }));
    row.appendChild(head);
    const content = document.createElement('div');
    content.className = 'object-item-content';
    for (const f of (type.fields || [])) {
      const field = document.createElement('div');
      field.className = 'field';
      const label = document.createElement('label');
      label.textContent = f.label || f.name;
      field.appendChild(label);
      let el;
      if (f.type === 'select') {
        el = document.createElement('select');
        for (const o of (f.options || [])) { const op = document.createElement('option'); op.value = o.value; op.textContent = o.label || o.value; el.appendChild(op); }
      } else {
        el = document.createElement('input');
        el.type = f.type === 'boolean' ? 'checkbox' : (f.type === 'integer' || f.type === 'number') ? 'number' : 'text';
      }
      el.name = name + '[' + index + '].' + f.name;
      el.onchange = function () { window.updateObjectArrayField(name); };
      field.appendChild(el);
      content.appendChild(field);
    }
    row.appendChild(content);
    items.appendChild(row);
    const list = Array.isArray(getPath(currentConfig, name)) ? getPath(currentConfig, name) : [];
    list.push({});
    setNestedValue(currentConfig, name, list);
    track(name);
  };
  window.removeObjectArrayItem = function (name, index) { window.removeArrayItem(name, index); };
  window.updateObjectArrayField = function (name) { syncArray(name); };
  function syncMap(name) {
    const c = editor('map-field', name);
    if (!c) return;
    const kind = c.dataset.valueType || 'string';
    const out = {};
    for (const e of c.querySelectorAll('.map-entry')) {
      const k = e.querySelector('.map-key').value;
      if (k === '') continue;
      const text = e.querySelector('.map-value').value;
      // Entries that are records or lists are edited as their JSON text.
      if (kind === 'object' || kind === 'array') {
        try { out[k] = JSON.parse(text); } catch (err) { out[k] = text; }
      } else out[k] = scalarOf(text, kind);
    }
    setNestedValue(currentConfig, name, out);
    track(name);
  }
  window.addMapEntry = function (name) {
    const c = editor('map-field', name);
    if (!c) return;
    const entries = c.querySelector('.map-entries');
    const row = document.createElement('div');
    row.className = 'map-entry';
    row.dataset.index = String(entries.children.length);
    const key = document.createElement('input');
    key.type = 'text'; key.className = 'map-key'; key.placeholder = t('key');
    const sep = document.createElement('span');
    sep.className = 'map-separator'; sep.textContent = ':';
    const val = document.createElement('input');
    val.type = 'text'; val.className = 'map-value'; val.placeholder = t('value');
    key.onchange = val.onchange = function () { window.updateMapEntry(name, Number(row.dataset.index), this, this === key ? 'key' : 'value'); };
    row.appendChild(key); row.appendChild(sep); row.appendChild(val);
    row.appendChild(removeButton(function () { window.removeMapEntry(name, Number(row.dataset.index)); }));
    entries.appendChild(row);
  };
  window.removeMapEntry = function (name, index) {
    const c = editor('map-field', name);
    if (!c) return;
    const e = c.querySelectorAll('.map-entry')[index];
    if (e) e.remove();
    renumber(c);
    syncMap(name);
  };
  window.updateMapEntry = function (name) { syncMap(name); };
  // After a load the editors show the loaded lists and maps.
  function rebuildEditors() {
    for (const c of document.querySelectorAll('.array-field')) {
      const name = c.dataset.name;
      const type = itemType(c);
      const kind = typeof type === 'object' && type ? type.type : type;
      const list = getPath(currentConfig, name);
      if (kind === 'object' || !Array.isArray(list)) continue;
      c.querySelector('.array-items').innerHTML = '';
      for (const v of list) {
        window.addArrayItem(name);
        const inputs = c.querySelectorAll('.array-item input');
        inputs[inputs.length - 1].value = typeof v === 'string' ? v : JSON.stringify(v);
      }
    }
    for (const c of document.querySelectorAll('.map-field')) {
      const name = c.dataset.name;
      const map = getPath(currentConfig, name);
      if (!map || typeof map !== 'object' || Array.isArray(map)) continue;
      c.querySelector('.map-entries').innerHTML = '';
      for (const k of Object.keys(map).sort()) {
        window.addMapEntry(name);
        const rows = c.querySelectorAll('.map-entry');
        const row = rows[rows.length - 1];
        row.querySelector('.map-key').value = k;
        const v = map[k];
        row.querySelector('.map-value').value = typeof v === 'string' ? v : JSON.stringify(v);
      }
    }
    if (document.activeElement && document.activeElement.blur) document.activeElement.blur();
  }
  function lockGlobalPage() {
    for (const el of form().querySelectorAll('input, select, textarea, button.btn-add, button.btn-remove')) el.disabled = true;
  }

  window.switchConfigTab = function (btn, containerId) {
    const bar = btn.parentElement;
    for (const b of bar.querySelectorAll('.tab-btn')) b.classList.toggle('active', b === btn);
    const box = document.getElementById(containerId);
    if (!box) return;
    for (const c of box.querySelectorAll(':scope > .tab-content')) c.classList.toggle('active', c.dataset.tabContent === btn.dataset.tab);
  };
  window.switchTab = function (name) {
    for (const el of document.querySelectorAll('.tab-panel, .sidebar .tab-btn')) el.classList.remove('active');
    const panel = document.getElementById('content-' + name);
    const button = document.getElementById('tab-' + name);
    if (panel) panel.classList.add('active');
    if (button) button.classList.add('active');
    const u = new URL(location.href);
    u.searchParams.set('plugin', name);
    history.replaceState(null, '', u.toString());
  };
  function frameLanguage(f) {
    try { if (f.contentWindow && typeof f.contentWindow.switchLanguage === 'function') { f.contentWindow.switchLanguage(lang); return; } } catch (e) {}
    try {
      const u = new URL(f.getAttribute('src'), location.origin);
      if (u.searchParams.get('lang') !== lang) { u.searchParams.set('lang', lang); f.src = u.pathname + u.search; }
    } catch (e) {}
  }
  window.switchLanguage = function (l) {
    lang = l === 'en' ? 'en' : 'zh';
    try { localStorage.setItem('config-lang', lang); } catch (e) {}
    try { const u = new URL(location.href); u.searchParams.set('lang', lang); history.replaceState(null, '', u.toString()); } catch (e) {}
    for (const el of document.querySelectorAll('[data-zh][data-en]')) {
      const text = lang === 'en' ? el.dataset.en : el.dataset.zh;
      if (el.tagName === 'LABEL') {
        // The label keeps its required mark and its source label; only its own text changes.
        const first = el.firstChild;
        if (first && first.nodeType === Node.TEXT_NODE) first.textContent = text; else el.insertBefore(document.createTextNode(text), first);
      } else {
        el.textContent = text;
      }
    }
    markSources();
    for (const b of document.querySelectorAll('.lang-btn')) b.classList.toggle('active', b.dataset.lang === lang);
    if (document.getElementById('content-global')) document.title = lang === 'en' ? 'Ostrivel Config Center' : 'Ostrivel 配置中心';
    else document.title = lang === 'en' ? document.title.replace(' - Ostrivel 配置', ' - Ostrivel Config') : document.title.replace(' - Ostrivel Config', ' - Ostrivel 配置');
    for (const f of document.querySelectorAll('iframe.config-iframe')) frameLanguage(f);
  };
  function startLanguage() {
    const params = new URLSearchParams(location.search);
    let l = params.get('lang');
    if (l !== 'en' && l !== 'zh') { try { l = localStorage.getItem('config-lang'); } catch (e) { l = null; } }
    return l === 'en' ? 'en' : 'zh';
  }
  function init() {
    const params = new URLSearchParams(location.search);
    const plugin = params.get('plugin');
    if (plugin && document.getElementById('tab-' + plugin)) window.switchTab(plugin);
    lang = startLanguage();
    for (const f of document.querySelectorAll('iframe.config-iframe')) {
      f.addEventListener('load', function () {
        try { if (typeof f.contentWindow.switchLanguage === 'function') f.contentWindow.switchLanguage(lang); } catch (e) {}
      });
    }
    if (isConfigPage) {
      for (const el of namedControls()) setNestedValue(currentConfig, el.name, el.type === 'checkbox' ? el.checked : el.value);
      if (!dbEnabled && !isGlobalPage) {
        for (const b of document.querySelectorAll('.actions .btn-primary, .actions .btn-danger')) {
          b.disabled = true; b.title = t('db_unavailable'); b.style.opacity = '0.5'; b.style.cursor = 'not-allowed';
        }
      }
      snapshot = clone(currentConfig);
      form().addEventListener('change', function (ev) {
        const el = ev.target;
        const list = el.closest('.array-field');
        // Controls of object-list items rebuild their list.
        if (list && el.name && el.name.indexOf('[') >= 0) { window.updateObjectArrayField(list.dataset.name); return; }
        if (!el.name || el.name.indexOf('[') >= 0 || list || el.closest('.map-field')) return;
        setNestedValue(currentConfig, el.name, el.type === 'checkbox' ? el.checked : (el.type === 'number' && el.value !== '') ? Number(el.value) : el.value);
        track(el.name);
        if (el.hasAttribute('pattern')) checkPattern(el);
      });
      load().then(function () { if (!dbEnabled && !isGlobalPage) showMessage(t('db_unavailable'), 'error'); });
    }
    window.switchLanguage(lang);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
)JS";
  // Copies only a pointer and a length, counted in bytes rather than characters because the text
  // holds Chinese labels and symbols. The order inside init, which ends the text, matters: the
  // language is chosen before load, with the address winning over the stored choice and zh as the
  // fallback, so messages appear in the right one. The controls seed currentConfig and snapshot is
  // cloned from it before the change listener is attached, so an edit made before the server
  // answers is compared with the served values. When the answer arrives, load replaces both and
  // clears modifiedFields, which drops such an early edit.
  return kScript;
}

}  // namespace ostrivel::http
