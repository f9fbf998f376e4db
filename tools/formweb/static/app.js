// formweb: live lookups and computed values, field messages, reference
// suggestions and extra detail lines on the document form. The page works
// without it (the server checks and derives on save); nothing here builds
// HTML from values: texts are set with textContent.
'use strict';

(function () {
  const form = document.getElementById('doc');
  if (!form) return;
  const api = form.dataset.api;
  const save = document.getElementById('save');
  const status = document.getElementById('status');
  let timer = null;
  let sequence = 0;

  function inputs() {
    return form.querySelectorAll('input[data-field]');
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

  function showErrors(errors) {
    for (const el of form.querySelectorAll('.invalid')) {
      el.classList.remove('invalid');
      el.removeAttribute('title');
      el.removeAttribute('aria-invalid');
    }
    for (const box of form.querySelectorAll('.errs')) box.textContent = '';
    for (const e of errors) {
      const line = e.line === undefined ? -1 : e.line;
      const el = fieldElement(e.field, line);
      if (!el) continue;
      el.classList.add('invalid');
      el.title = e.error;
      el.setAttribute('aria-invalid', 'true');
      const box = el.closest('.row').nextElementSibling;
      const span = document.createElement('span');
      span.className = 'err';
      span.textContent = (line >= 0 ? `line ${line}, ` : '') + `${e.field}: ${e.error}`;
      box.appendChild(span);
    }
    save.disabled = errors.length > 0;
    status.textContent = errors.length > 0 ? 'Correct the marked fields to save.' : '';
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
      if (!res.ok) return;
      out = await res.json();
    } catch (err) {
      return;
    }
    if (mine !== sequence) return;
    for (const el of form.querySelectorAll('span.ro[data-field]')) {
      let value;
      if (el.dataset.line === undefined) {
        value = out.header[el.dataset.field];
      } else {
        const line = out.lines.find((l) => l.line === Number(el.dataset.line));
        value = line ? line.fields[el.dataset.field] : '';
      }
      el.textContent = value === undefined ? '' : value;
    }
    showErrors(out.errors);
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
    if (el.matches && el.matches('input[list]')) {
      clearTimeout(suggestTimers.get(el));
      suggestTimers.set(el, setTimeout(() => suggest(el), 150));
    }
    later();
  });
  form.addEventListener('focusin', (event) => {
    const el = event.target;
    if (el.matches && el.matches('input[list]')) suggest(el);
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
      next.nextElementSibling.hidden = false;
      const first = next.querySelector('input');
      if (first) first.focus();
      if (!form.querySelector('.grid.lines .row[data-line][hidden]')) add.disabled = true;
    });
  }

  const auto = document.getElementById('auto');
  const key = fieldElement('h00', -1);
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
      const v = el.value;
      if (/^\d{8}$/.test(v)) picker.value = `${v.slice(4)}-${v.slice(2, 4)}-${v.slice(0, 2)}`;
      picker.addEventListener('change', () => {
        const [y, m, d] = picker.value.split('-');
        if (y && y.length === 4) {
          el.value = d + m + y;
          el.dispatchEvent(new Event('input', { bubbles: true }));
        }
        picker.remove();
      });
      picker.addEventListener('blur', () => picker.remove());
      el.after(picker);
      if (picker.showPicker) picker.showPicker();
    });
  }

  form.addEventListener('submit', (event) => {
    if (save.disabled) event.preventDefault();
  });
  derive();
})();
