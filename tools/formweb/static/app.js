// formweb: the document form (live lookups, computed values and totals,
// messages at the fields, reference suggestions, extra detail lines,
// saving through the JSON API so that no refusal loses what was typed),
// and small helps on the other pages. The pages work without it (the
// server checks and derives on save); nothing here builds HTML from
// values: texts are set with textContent.
'use strict';

(function () {
  const announcer = document.getElementById('announce');
  function announce(text) {
    if (!announcer) return;
    announcer.textContent = '';
    setTimeout(() => { announcer.textContent = text; }, 50);
  }

  // The document page: a print button.
  const printButton = document.getElementById('print');
  if (printButton) {
    printButton.hidden = false;
    printButton.addEventListener('click', () => window.print());
  }

  // The list page: a new page size applies at once.
  const limit = document.getElementById('limit');
  if (limit && limit.form) limit.addEventListener('change', () => limit.form.submit());

  const form = document.getElementById('doc');
  if (!form) return;
  const api = form.dataset.api;
  const mode = form.dataset.mode;  // "new" or "edit"
  const save = document.getElementById('save');
  const status = document.getElementById('status');
  const banner = document.getElementById('message');
  let timer = null;
  let sequence = 0;
  let dirty = false;
  let saving = false;
  let submitted = false;          // after a save was tried, every message shows
  const touched = new Set();      // fields left since they were changed
  const serverErrors = new Map(); // refusals of a save, until their field changes
  let live = { errors: [], warnings: [] };

  function inputs() {
    return Array.from(form.querySelectorAll('input[data-field]'));
  }

  function nameOf(el) {
    return el.dataset.line === undefined ? el.dataset.field : `${el.dataset.line}.${el.dataset.field}`;
  }

  function collect() {
    const body = { header: {}, lines: [] };
    const lines = new Map();
    for (const el of inputs()) {
      if (el.disabled) continue;
      const name = el.dataset.field;
      if (el.dataset.line === undefined) {
        body.header[name] = el.value;
      } else {
        const q = Number(el.dataset.line);
        if (!lines.has(q)) lines.set(q, {});
        lines.get(q)[name] = el.value;
      }
    }
    for (const [line, fields] of lines) body.lines.push({ line, fields });
    return body;
  }

  function fieldElement(name, line) {
    const where = line >= 0 ? `[data-line="${line}"]` : ':not([data-line])';
    return form.querySelector(`[data-field="${name}"]${where}`);
  }

  function keyOf(e) {
    return e.line === undefined || e.line < 0 ? e.field : `${e.line}.${e.field}`;
  }

  function showBanner(kind, text, extra) {
    banner.className = `banner ${kind}`;
    banner.setAttribute('role', kind === 'problem' ? 'alert' : 'status');
    banner.textContent = text;
    if (extra) banner.appendChild(extra);
    banner.hidden = false;
  }

  function hideBanner() {
    banner.hidden = true;
    banner.textContent = '';
  }

  // The messages at the fields: a save's refusals, then the rules' (once
  // the field was left, or a save was tried), then the warnings.
  function render() {
    const errors = new Map(), warnings = new Map();
    for (const e of live.errors) errors.set(keyOf(e), e.error);
    for (const w of live.warnings) warnings.set(keyOf(w), w.error);
    for (const el of inputs()) {
      const name = nameOf(el);
      const message = document.getElementById(`msg-${name}`);
      const words = el.getAttribute('aria-label') || name;
      const shown = submitted || touched.has(name);
      let text = '', kind = '';
      if (serverErrors.has(name)) {
        text = serverErrors.get(name);
        kind = 'err';
      } else if (shown && errors.has(name)) {
        text = `${words}: ${errors.get(name)}`;
        kind = 'err';
      } else if (shown && warnings.has(name)) {
        text = `${words}: ${warnings.get(name)}`;
        kind = 'warn';
      }
      el.classList.toggle('invalid', kind === 'err');
      el.classList.toggle('warned', kind === 'warn');
      if (kind === 'err') el.setAttribute('aria-invalid', 'true');
      else el.removeAttribute('aria-invalid');
      if (!message) continue;
      if (text) el.setAttribute('aria-describedby', message.id);
      else el.removeAttribute('aria-describedby');
      if (message.textContent !== text) {
        message.textContent = text;
        message.className = `msg ${kind}`;
        message.hidden = !text;
      }
    }
  }

  function firstInvalid() {
    return inputs().find((el) => el.classList.contains('invalid') && !el.closest('[hidden]'));
  }

  async function derive() {
    const mine = ++sequence;
    let out;
    try {
      const res = await fetch(`${api}/derive`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(collect()),
        credentials: 'same-origin',
      });
      if (!res.ok) {
        // Say so: the values are still checked when the form is saved.
        let why = `the server answered ${res.status}`;
        try {
          why = (await res.json()).error || why;
        } catch (err) { /* not JSON */ }
        if (!saving) status.textContent = `Lookups and checks while typing are refused: ${why}.`;
        return;
      }
      out = await res.json();
    } catch (err) {
      return;
    }
    if (mine !== sequence) return;
    if (!saving) status.textContent = '';
    // Only what is derived is shown from the answer: the key of an edited
    // document and the other stored fields stay as the page holds them.
    for (const el of form.querySelectorAll('span.ro.k-lookup[data-field], span.ro.k-computed[data-field]')) {
      let value;
      if (el.dataset.line === undefined) {
        value = out.header[el.dataset.field];
      } else {
        const line = out.lines.find((l) => l.line === Number(el.dataset.line));
        value = line ? line.fields[el.dataset.field] : '';
      }
      el.textContent = value === undefined ? '' : value.replace(/\s+$/, '');
    }
    for (const el of form.querySelectorAll('output[data-total]')) {
      const total = out.totals ? out.totals[el.dataset.total] : undefined;
      el.textContent = total === undefined ? '' : total;
    }
    live = { errors: out.errors || [], warnings: out.warnings || [] };
    render();
    form.dataset.derived = String(mine);
  }

  function later() {
    clearTimeout(timer);
    timer = setTimeout(derive, 150);
  }

  const suggestTimers = new WeakMap();
  async function suggest(el) {
    const list = document.getElementById(el.getAttribute('list'));
    if (!list) return;
    const url = `${api}/suggest/${el.dataset.field}?q=${encodeURIComponent(el.value)}`;
    try {
      const res = await fetch(url, { credentials: 'same-origin' });
      if (!res.ok) return;
      const items = await res.json();
      list.textContent = '';
      for (const item of items) {
        const option = document.createElement('option');
        option.value = item.key;
        option.label = item.data;
        list.appendChild(option);
      }
    } catch (err) {
      /* suggestions are a help only */
    }
  }

  form.addEventListener('input', (event) => {
    const el = event.target;
    if (!el.matches || !el.matches('input[data-field], #auto')) return;
    dirty = true;
    if (el.dataset.field) {
      serverErrors.delete(nameOf(el));
      if (el.matches('input[list]')) {
        clearTimeout(suggestTimers.get(el));
        suggestTimers.set(el, setTimeout(() => suggest(el), 150));
      }
    }
    later();
  });
  form.addEventListener('focusin', (event) => {
    const el = event.target;
    if (el.matches && el.matches('input[list]')) suggest(el);
  });
  // A field is checked when it is left, not while it is typed.
  form.addEventListener('change', (event) => {
    const el = event.target;
    if (!el.dataset || !el.dataset.field) return;
    if (el.classList.contains('k-date')) {
      // "5.12.2026" and "05/12/2026" are dates too.
      const m = /^(\d{1,2})[./-](\d{1,2})[./-](\d{4})$/.exec(el.value.trim());
      if (m) el.value = m[1].padStart(2, '0') + m[2].padStart(2, '0') + m[3];
    }
    touched.add(nameOf(el));
    later();
  });

  // Enter moves to the next field, as in the terminal editor; saving is
  // the Save button or Ctrl+S.
  function focusable() {
    return Array.from(form.querySelectorAll('input[data-field], #auto, #save, #add-line'))
      .filter((el) => !el.disabled && !el.closest('[hidden]'));
  }
  form.addEventListener('keydown', (event) => {
    const el = event.target;
    if (event.key !== 'Enter' || event.ctrlKey || event.metaKey || event.altKey) return;
    if (!el.matches || !el.matches('input')) return;
    event.preventDefault();
    const list = focusable();
    const i = list.indexOf(el);
    const next = list[i + 1];
    if (next) next.focus();
  });
  document.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && (event.key === 's' || event.key === 'S')) {
      event.preventDefault();
      saveDocument();
    }
  });

  const add = document.getElementById('add-line');
  if (add) {
    add.addEventListener('click', () => {
      const next = form.querySelector('.grid.lines .row[data-line][hidden]');
      if (!next) {
        add.disabled = true;
        return;
      }
      next.hidden = false;
      const first = next.querySelector('input');
      if (first) first.focus();
      if (!form.querySelector('.grid.lines .row[data-line][hidden]')) add.disabled = true;
    });
  }

  const auto = document.getElementById('auto');
  const key = mode === 'new' ? fieldElement('h00', -1) : null;
  if (auto && key) {
    const sync = () => {
      key.disabled = auto.checked;
      later();
    };
    auto.addEventListener('change', sync);
    sync();
  }

  // Dates: a double-click opens the browser's calendar; the day chosen is
  // written DDMMYYYY.
  for (const el of form.querySelectorAll('input.k-date')) {
    el.addEventListener('dblclick', () => {
      const picker = document.createElement('input');
      picker.type = 'date';
      picker.className = 'picker';
      picker.tabIndex = -1;
      picker.setAttribute('aria-hidden', 'true');
      const v = el.value;
      if (/^\d{8}$/.test(v)) picker.value = `${v.slice(4)}-${v.slice(2, 4)}-${v.slice(0, 2)}`;
      picker.addEventListener('change', () => {
        const [y, m, d] = picker.value.split('-');
        if (y && y.length === 4) {
          el.value = d + m + y;
          el.dispatchEvent(new Event('input', { bubbles: true }));
          el.dispatchEvent(new Event('change', { bubbles: true }));
        }
        picker.remove();
      });
      picker.addEventListener('blur', () => picker.remove());
      el.after(picker);
      if (picker.showPicker) picker.showPicker();
    });
  }

  // What the other user saved, beside what is typed here.
  function differences(current) {
    const list = document.createElement('ul');
    const input = current.input || { header: {}, lines: [] };
    const theirs = new Map();
    for (const [name, value] of Object.entries(input.header)) theirs.set(name, value);
    for (const line of input.lines)
      for (const [name, value] of Object.entries(line.fields)) theirs.set(`${line.line}.${name}`, value);
    for (const el of inputs()) {
      const name = nameOf(el);
      const their = theirs.has(name) ? theirs.get(name) : '';
      if (their === el.value) continue;
      const item = document.createElement('li');
      item.textContent = `${el.getAttribute('aria-label') || name}: saved now \u201c${their}\u201d, yours \u201c${el.value}\u201d`;
      list.appendChild(item);
    }
    return list;
  }

  function refuse(text, extra) {
    showBanner('problem', text, extra);
    announce(text);
    banner.focus();
  }

  async function saveDocument() {
    if (saving) return;
    saving = true;
    submitted = true;
    save.disabled = true;
    status.textContent = 'Saving\u2026';
    const body = collect();
    let url = `${api}/documents`, method = 'POST';
    if (mode === 'new') {
      if (auto && auto.checked) body.auto_number = true;
    } else {
      method = 'PUT';
      url = `${api}/documents/${encodeURIComponent(form.dataset.key)}`;
      body.version = form.elements.version.value;
    }
    let res, out;
    try {
      res = await fetch(url, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        credentials: 'same-origin',
      });
      try {
        out = await res.json();
      } catch (err) {
        out = {};
      }
    } catch (err) {
      saving = false;
      save.disabled = false;
      status.textContent = '';
      refuse('Not saved: the server cannot be reached (the network, or the server is down). Everything you typed ' +
             'is still here: press Save again when it is back.');
      return;
    }
    saving = false;
    save.disabled = false;
    status.textContent = '';
    if (res.status === 200 || res.status === 201) {
      dirty = false;
      window.location.assign(`${form.dataset.view}${encodeURIComponent(out.key)}?saved=1`);
      return;
    }
    if (res.status === 422 && Array.isArray(out.errors)) {
      for (const e of out.errors) {
        const el = fieldElement(e.field, e.line === undefined ? -1 : e.line);
        if (!el) continue;
        if (el.closest('[hidden]')) el.closest('[hidden]').hidden = false;
        serverErrors.set(keyOf(e), `${el.getAttribute('aria-label') || e.field}: ${e.error}`);
      }
      render();
      const n = out.errors.length;
      const text = `Not saved: ${n} ${n === 1 ? 'field needs' : 'fields need'} correcting; see the message at ${n === 1 ? 'it' : 'each'}.`;
      showBanner('problem', text);
      announce(text);
      const bad = firstInvalid();
      if (bad) bad.focus();
      return;
    }
    if (res.status === 409 && out.current) {
      // Someone saved the document since this page was opened.
      const extra = document.createElement('div');
      extra.appendChild(differences(out.current));
      const mine = document.createElement('button');
      mine.type = 'button';
      mine.id = 'overwrite';
      mine.textContent = 'Save mine over theirs';
      mine.addEventListener('click', () => {
        form.elements.version.value = out.current.version;
        hideBanner();
        saveDocument();
      });
      const theirs = document.createElement('a');
      theirs.href = `${form.dataset.view}${encodeURIComponent(form.dataset.key)}`;
      theirs.textContent = 'Leave mine and see theirs';
      extra.appendChild(mine);
      extra.appendChild(document.createTextNode(' '));
      extra.appendChild(theirs);
      refuse('Not saved: someone else saved this document after you opened it. Your values are still here. ' +
             'What differs:', extra);
      return;
    }
    if (res.status === 409 && out.field) {
      const el = fieldElement(out.field, -1);
      serverErrors.set(out.field, `${el ? el.getAttribute('aria-label') : out.field}: ${out.error}`);
      render();
      const text = `Not saved: ${out.error}. Change the number and save again.`;
      showBanner('problem', text);
      announce(text);
      if (el && !el.disabled) el.focus();
      return;
    }
    let why = out.error || `the server answered ${res.status}`;
    if (res.status === 401) why = 'you are not signed in (sign in again in another tab, then save here)';
    if (res.status === 404 && mode === 'edit') why = 'this document no longer exists';
    refuse(`Not saved: ${why}. Everything you typed is still here.`);
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    saveDocument();
  });

  // Leaving a changed form asks first.
  window.addEventListener('beforeunload', (event) => {
    if (!dirty) return;
    event.preventDefault();
    event.returnValue = '';
  });

  // Messages the server put on the page (a refused post) stay until their
  // field changes.
  for (const message of form.querySelectorAll('.msg.err:not([hidden])')) {
    serverErrors.set(message.dataset.for, message.textContent);
  }
  if (!banner.hidden) banner.focus();
  derive();
})();
