// Halvarin request inspector page.
//
// Everything captured comes from the public internet, so it is only ever put
// into the page as text (textContent, text nodes, attribute values); only http
// and https URLs become links. No markup is built from strings.
(function () {
  'use strict';

  const PREVIEW_BYTES = 2048;
  const PRETTY_COLOUR_LIMIT = 400000;
  const CACHE_SIZE = 40;
  const RECONNECT_MS = 3000;
  const POLL_MS = 5000;
  const TOAST_MS = 2600;
  const TOAST_ERROR_MS = 5000;
  const FLASH_MS = 1200;
  const FLASH_MAX = 12;

  const TABS = [
    { key: 'summary', label: 'Summary' },
    { key: 'reqHeaders', label: 'Request headers' },
    { key: 'reqBody', label: 'Request body' },
    { key: 'respHeaders', label: 'Response headers' },
    { key: 'respBody', label: 'Response body' },
  ];

  const COMPARE_TAB = { key: 'compare', label: 'Compare with original' };

  const S = {
    items: [],            // summaries, newest first
    index: new Map(),     // id -> { s, row, hay }
    selected: null,       // selected id
    selectedRow: null,
    hint: null,           // summary shown for a selection that is not listed
    tab: 'summary',
    filterText: '',
    tokens: [],
    detail: null,         // the detail currently shown
    cache: new Map(),     // id -> detail, oldest first
    loadSeq: 0,
    maxRequests: 200,
    maxBody: 1048576,
    tunnels: [],
    tunnelsSig: '',
    bodyViews: new Map(), // part + view set -> chosen view
    refreshing: false,
    refreshAgain: false,
    buffered: null,
    source: null,
    live: 'connecting',
    retriedOnce: false,
    replaying: false,
    loaded: false,
    unavailable: false,
    scrolled: false,
    flashes: [],          // start times of the running row highlights
    revealed: new Set(),  // secret header values shown in the current view ("side\nname\nindex")
    revealedFor: null,    // the id the revealed values belong to
    editing: null,        // the detail the edit dialog was opened for
  };

  const $ = (id) => document.getElementById(id);
  let ui = null;
  let rowSeq = 0;
  const rowIds = new WeakMap();

  // ---------------------------------------------------------------- helpers

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function str(v) {
    return typeof v === 'string' ? v : (v === undefined || v === null ? '' : String(v));
  }

  function httpURL(u) {
    if (typeof u !== 'string' || !/^https?:\/\//i.test(u)) return null;
    try {
      const p = new URL(u);
      return p.protocol === 'http:' || p.protocol === 'https:' ? p.href : null;
    } catch (e) {
      return null;
    }
  }

  // A link only for http and https URLs; anything else stays text.
  function linkOrText(url, text, cls) {
    const href = httpURL(url);
    if (!href) return el('span', cls, text);
    const a = el('a', cls, text);
    a.href = href;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    return a;
  }

  function headerValues(h, name) {
    if (!h || typeof h !== 'object') return [];
    const want = name.toLowerCase();
    const out = [];
    for (const k of Object.keys(h)) {
      if (k.toLowerCase() !== want) continue;
      const v = h[k];
      if (Array.isArray(v)) for (const x of v) out.push(str(x));
      else out.push(str(v));
    }
    return out;
  }

  function headerFirst(h, name) {
    const v = headerValues(h, name);
    return v.length ? v[0] : '';
  }

  function headerCount(h) {
    if (!h || typeof h !== 'object') return 0;
    let n = 0;
    for (const k of Object.keys(h)) n += Array.isArray(h[k]) ? h[k].length : 1;
    return n;
  }

  // ------------------------------------------------------------- formatting

  function fmtDuration(ms) {
    if (typeof ms !== 'number' || !isFinite(ms)) return '—';
    if (ms < 1) return Math.max(1, Math.round(ms * 1000)) + ' µs';
    if (ms < 10) return ms.toFixed(1) + ' ms';
    if (ms < 1000) return Math.round(ms) + ' ms';
    if (ms < 60000) {
      const s = ms / 1000;
      return (s < 10 ? s.toFixed(2) : s.toFixed(1)) + ' s';
    }
    if (ms < 3600000) {
      const total = Math.round(ms / 1000);
      return Math.floor(total / 60) + 'm ' + (total % 60) + 's';
    }
    const h = Math.floor(ms / 3600000);
    return h + 'h ' + Math.floor((ms - h * 3600000) / 60000) + 'm';
  }

  function fmtSize(n) {
    if (typeof n !== 'number' || !isFinite(n) || n < 0) return '—';
    if (n < 1024) return n + ' B';
    const units = ['KiB', 'MiB', 'GiB', 'TiB'];
    let v = n / 1024;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    const num = v < 10 ? v.toFixed(1).replace(/\.0$/, '') : String(Math.round(v));
    return num + ' ' + units[u];
  }

  // Formatters are costly to make, so each is made once.
  let dateFmt = null;
  let dateTimeFmt = null;
  function localDate(d) {
    if (!dateFmt) dateFmt = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'numeric', day: 'numeric' });
    return dateFmt.format(d);
  }
  function localDateTime(d) {
    if (!dateTimeFmt) {
      dateTimeFmt = new Intl.DateTimeFormat(undefined, {
        year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
      });
    }
    return dateTimeFmt.format(d);
  }

  function parseTime(t) {
    const d = new Date(t);
    return isNaN(d.getTime()) ? null : d;
  }

  function fmtAge(t, now) {
    const d = parseTime(t);
    if (!d) return '—';
    const diff = (now === undefined ? Date.now() : now) - d.getTime();
    if (diff < 5000) return 'just now';
    if (diff < 60000) return Math.floor(diff / 1000) + 's ago';
    if (diff < 3600000) return Math.floor(diff / 60000) + 'm ago';
    if (diff < 86400000) return Math.floor(diff / 3600000) + 'h ago';
    return localDate(d);
  }

  function fmtClock(t) {
    const d = parseTime(t);
    if (!d) return '—';
    const p2 = (n) => String(n).padStart(2, '0');
    return p2(d.getHours()) + ':' + p2(d.getMinutes()) + ':' + p2(d.getSeconds()) + '.' +
      String(d.getMilliseconds()).padStart(3, '0');
  }

  function fmtDateTime(t) {
    const d = parseTime(t);
    return d ? localDateTime(d) : '—';
  }

  function statusLabel(s) {
    if (s.status) return String(s.status);
    if (s.open) return 'open';
    if (s.error) return 'ERR';
    return '—';
  }

  function statusClass(s) {
    const st = Number(s.status) || 0;
    if (st >= 100 && st < 600) return 'status s' + Math.floor(st / 100) + 'xx';
    if (s.error) return 'status s5xx';
    return 'status s0';
  }

  function statusWithText(s) {
    if (s.status) return s.status_text ? s.status + ' ' + s.status_text : String(s.status);
    if (s.open) return 'open';
    return '—';
  }

  function fullURL(s) {
    return (s.scheme || 'http') + '://' + str(s.host) + str(s.url);
  }

  function methodBadge(method, cls) {
    const m = str(method);
    const known = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'];
    const kind = known.indexOf(m.toUpperCase()) >= 0 ? m.toLowerCase() : 'other';
    const b = el('span', 'method m-' + kind + (cls ? ' ' + cls : ''), m || '—');
    return b;
  }

  // ---------------------------------------------------------------- filter

  function haystack(s) {
    const parts = [s.method, s.url, s.status ? s.status : '', s.status_text, s.host, s.tunnel, s.remote_addr];
    let h = parts.map(str).join(' ').toLowerCase();
    if (s.replay_of) h += ' replay';
    if (s.upgraded) h += ' websocket ws upgrade';
    if (s.error) h += ' error';
    return h;
  }

  function setFilter(text) {
    S.filterText = text;
    S.tokens = text.toLowerCase().split(/\s+/).filter(Boolean);
    for (const s of S.items) {
      const rec = S.index.get(s.id);
      if (rec) rec.row.hidden = !matches(rec);
    }
    updateCounts();
  }

  function matches(rec) {
    for (const tok of S.tokens) {
      const m = /^([1-5])xx$/.exec(tok);
      if (m) {
        if (!rec.s.status || String(rec.s.status)[0] !== m[1]) return false;
      } else if (rec.hay.indexOf(tok) < 0) {
        return false;
      }
    }
    return true;
  }

  // ------------------------------------------------------------------ rows

  function tagsFor(s) {
    const tags = [];
    if (s.replay_of) tags.push(['replay', 'tag-replay']);
    if (s.upgraded) tags.push([s.open ? 'ws · open' : 'ws', 'tag-ws']);
    else if (s.hijacked) tags.push(['hijacked', 'tag-ws']);
    if (s.error) tags.push(['error', 'tag-error']);
    return tags;
  }

  function buildRow(s) {
    const li = el('li', 'row');
    li.id = 'row-' + (++rowSeq);
    li.setAttribute('role', 'option');
    li.setAttribute('aria-selected', 'false');
    li.dataset.id = s.id;
    rowIds.set(li, s.id);

    const top = el('div', 'row-top');
    top.appendChild(methodBadge(s.method));
    const url = el('span', 'row-url', s.url);
    url.title = fullURL(s);
    top.appendChild(url);
    top.appendChild(el('span', 'row-dur', s.open ? 'open' : fmtDuration(s.duration_ms)));
    const st = el('span', statusClass(s), statusLabel(s));
    st.title = statusWithText(s);
    top.appendChild(st);

    const bottom = el('div', 'row-bottom');
    for (const [text, cls] of tagsFor(s)) bottom.appendChild(el('span', 'tag ' + cls, text));
    const where = [str(s.host), str(s.tunnel)].filter(Boolean).join(' · ');
    bottom.appendChild(el('span', 'row-where', where));
    const age = el('span', 'row-age', fmtAge(s.time));
    age.title = fmtDateTime(s.time);
    bottom.appendChild(age);

    li.appendChild(top);
    li.appendChild(bottom);
    return li;
  }

  function makeRecord(s) {
    const rec = { s: s, row: buildRow(s), hay: haystack(s), sig: JSON.stringify(s) };
    rec.row.hidden = !matches(rec);
    return rec;
  }

  function validSummary(s) {
    return s && typeof s === 'object' && typeof s.id === 'string' && s.id !== '';
  }

  function markSelected(row, on) {
    if (!row) return;
    row.classList.toggle('selected', on);
    row.setAttribute('aria-selected', on ? 'true' : 'false');
  }

  function refreshSelectionMark() {
    const rec = S.selected ? S.index.get(S.selected) : null;
    const row = rec ? rec.row : null;
    if (S.selectedRow !== row) {
      markSelected(S.selectedRow, false);
      S.selectedRow = row;
    }
    markSelected(row, true);
    if (row) ui.list.setAttribute('aria-activedescendant', row.id);
    else ui.list.removeAttribute('aria-activedescendant');
  }

  // New rows flash briefly; during a burst only the first few do, so that a
  // flood of requests does not turn into a flood of animations.
  function flashAllowed() {
    const now = performance.now();
    while (S.flashes.length && now - S.flashes[0] > FLASH_MS) S.flashes.shift();
    if (S.flashes.length >= FLASH_MAX) return false;
    S.flashes.push(now);
    return true;
  }

  // A new summary at the top of the list ("request" event).
  function insertSummary(s, flash) {
    if (S.index.has(s.id)) {
      replaceSummary(s);
      return;
    }
    const wasEmpty = S.items.length === 0;
    const rec = makeRecord(s);
    if (flash && flashAllowed()) rec.row.classList.add('fresh');
    S.index.set(s.id, rec);
    S.items.unshift(s);
    const list = ui.list;
    // Keep the rows the user is looking at in place when scrolled down.
    const keep = S.scrolled && !rec.row.hidden;
    const before = keep ? list.scrollTop : 0;
    list.insertBefore(rec.row, list.firstChild);
    if (keep) list.scrollTop = before + rec.row.offsetHeight;
    trimList();
    if (s.id === S.selected) {
      // A selection made before its row arrived (a replay answered first).
      S.hint = null;
      refreshSelectionMark();
    }
    updateCounts();
    if (wasEmpty && !S.selected) renderEmptyState();
  }

  function trimList() {
    while (S.items.length > S.maxRequests) {
      const s = S.items.pop();
      const rec = S.index.get(s.id);
      if (rec) {
        rec.row.remove();
        S.index.delete(s.id);
        if (S.selectedRow === rec.row) S.selectedRow = null;
      }
    }
  }

  // A changed summary ("update" event): the row is replaced in place.
  function replaceSummary(s) {
    const old = S.index.get(s.id);
    if (!old) return false;
    if (old.sig === JSON.stringify(s)) return true; // the same event applied again after a refresh
    const rec = makeRecord(s);
    old.row.replaceWith(rec.row);
    S.index.set(s.id, rec);
    const i = S.items.findIndex((x) => x.id === s.id);
    if (i >= 0) S.items[i] = s;
    S.cache.delete(s.id);
    if (S.selected === s.id) {
      S.selectedRow = null;
      refreshSelectionMark();
      const shown = !!(S.detail && S.detail.id === s.id);
      if (!shown) renderHead(s);
      loadDetail(s.id, shown);
    }
    updateCounts();
    return true;
  }

  // The whole list from the server, reusing rows whose summary did not change.
  function replaceList(list) {
    const items = [];
    const index = new Map();
    const frag = document.createDocumentFragment();
    for (const s of list) {
      if (!validSummary(s) || index.has(s.id)) continue;
      if (items.length >= S.maxRequests) break;
      const sig = JSON.stringify(s);
      let rec = S.index.get(s.id);
      if (!rec || rec.sig !== sig) rec = makeRecord(s);
      else rec.row.hidden = !matches(rec);
      rec.row.classList.remove('fresh');
      index.set(s.id, rec);
      items.push(s);
      frag.appendChild(rec.row);
    }
    // Reading the scroll position forces a layout: only when there is one to keep.
    const scroll = S.scrolled ? ui.list.scrollTop : 0;
    S.items = items;
    S.index = index;
    S.selectedRow = null;
    ui.list.replaceChildren(frag);
    if (scroll) ui.list.scrollTop = scroll;
    refreshSelectionMark();
    updateCounts();
  }

  function clearAll() {
    S.items = [];
    S.index = new Map();
    S.cache.clear();
    S.selectedRow = null;
    ui.list.replaceChildren();
    deselect();
    updateCounts();
  }

  function updateCounts() {
    const total = S.items.length;
    let shown = 0;
    for (const s of S.items) {
      const rec = S.index.get(s.id);
      if (rec && !rec.row.hidden) shown++;
    }
    const noun = total === 1 ? ' request' : ' requests';
    if (!S.loaded && total === 0) ui.count.textContent = '';
    else if (S.tokens.length) ui.count.textContent = shown + ' of ' + total + noun;
    else ui.count.textContent = total + noun;

    let note = '';
    if (total === 0) {
      if (S.loaded || S.live === 'live') note = S.live === 'live' ? 'No requests yet.' : 'No requests captured.';
    } else if (shown === 0) {
      note = 'No requests match “' + S.filterText.trim() + '”.';
    }
    ui.note.textContent = note;
    ui.note.hidden = note === '';
  }

  function refreshAges() {
    const now = Date.now();
    for (const s of S.items) {
      const rec = S.index.get(s.id);
      if (!rec) continue;
      const age = rec.row.querySelector('.row-age');
      const text = fmtAge(s.time, now);
      if (age && age.textContent !== text) age.textContent = text;
    }
  }

  // -------------------------------------------------------------- selection

  function visibleIds() {
    const out = [];
    for (const s of S.items) {
      const rec = S.index.get(s.id);
      if (rec && !rec.row.hidden) out.push(s.id);
    }
    return out;
  }

  function moveSelection(delta) {
    const ids = visibleIds();
    if (!ids.length) return;
    let i = S.selected ? ids.indexOf(S.selected) : -1;
    if (i < 0) {
      if (S.selected && S.index.has(S.selected)) {
        // The selected row is hidden by the filter: go to the nearest visible one.
        const pos = S.items.findIndex((s) => s.id === S.selected);
        const after = ids.findIndex((id) => S.items.findIndex((s) => s.id === id) > pos);
        i = delta > 0 ? (after < 0 ? ids.length - 1 : after) : (after <= 0 ? 0 : after - 1);
      } else {
        i = 0;
      }
    } else {
      i = Math.max(0, Math.min(ids.length - 1, i + delta));
    }
    select(ids[i]);
  }

  function select(id, hint) {
    if (!id) return;
    const rec = S.index.get(id);
    if (S.selected === id) {
      if (rec) rec.row.scrollIntoView({ block: 'nearest' });
      return;
    }
    S.selected = id;
    S.unavailable = false;
    S.hint = !rec && validSummary(hint) ? hint : null;
    refreshSelectionMark();
    if (rec) rec.row.scrollIntoView({ block: 'nearest' });
    ui.emptyState.hidden = true;
    ui.detail.hidden = false;
    const cached = S.cache.get(id);
    if (cached) {
      S.loadSeq++;
      showDetail(cached);
      return;
    }
    S.detail = null;
    renderHead(rec ? rec.s : (S.hint || { id: id }));
    renderTabs(null);
    panelNotice('loading', 'Loading…');
    loadDetail(id, false);
  }

  function deselect() {
    S.selected = null;
    S.detail = null;
    S.hint = null;
    S.loadSeq++;
    refreshSelectionMark();
    ui.detail.hidden = true;
    ui.emptyState.hidden = false;
    renderEmptyState();
  }

  function dropStaleSelection() {
    if (S.selected && !S.index.has(S.selected) && !S.cache.has(S.selected)) deselect();
  }

  // ---------------------------------------------------------------- network

  async function errorText(resp) {
    let msg = '';
    try {
      const body = await resp.json();
      if (body && typeof body.error === 'string') msg = body.error;
    } catch (e) { /* not JSON */ }
    return msg || (resp.status + ' ' + resp.statusText).trim();
  }

  async function api(method, path) {
    const resp = await fetch(path, { method: method, headers: { Accept: 'application/json' }, cache: 'no-store' });
    if (!resp.ok) {
      const err = new Error(await errorText(resp));
      err.status = resp.status;
      throw err;
    }
    if (resp.status === 204) return null;
    const text = await resp.text();
    return text ? JSON.parse(text) : null;
  }

  function idPath(id) {
    return '/api/requests/' + encodeURIComponent(id);
  }

  // ---------------------------------------------------------------- refresh

  async function refresh() {
    if (S.refreshing) {
      S.refreshAgain = true;
      return;
    }
    S.refreshing = true;
    S.buffered = [];
    try {
      const data = await api('GET', '/api/requests');
      const buffered = S.buffered || [];
      S.buffered = null;
      if (data && typeof data === 'object') {
        if (Number.isInteger(data.max_requests) && data.max_requests > 0) S.maxRequests = data.max_requests;
        if (typeof data.max_body_bytes === 'number' && data.max_body_bytes > 0) S.maxBody = data.max_body_bytes;
      }
      S.loaded = true;
      replaceList(data && Array.isArray(data.requests) ? data.requests : []);
      for (const ev of buffered) {
        if (ev.type === 'request') insertSummary(ev.s, false);
        else if (S.index.has(ev.s.id)) replaceSummary(ev.s);
      }
      dropStaleSelection();
      if (!S.selected) renderEmptyState();
      updateCounts();
    } catch (e) {
      S.buffered = null;
    } finally {
      S.refreshing = false;
      if (S.refreshAgain) {
        S.refreshAgain = false;
        refresh();
      }
    }
  }

  // ----------------------------------------------------------------- detail

  function cachePut(id, d) {
    S.cache.delete(id);
    S.cache.set(id, d);
    while (S.cache.size > CACHE_SIZE) S.cache.delete(S.cache.keys().next().value);
  }

  async function loadDetail(id, quiet) {
    const seq = ++S.loadSeq;
    try {
      const d = await api('GET', idPath(id));
      if (seq !== S.loadSeq || S.selected !== id) return;
      if (!d || typeof d !== 'object' || d.id !== id) throw new Error('unexpected answer');
      cachePut(id, d);
      showDetail(d);
    } catch (e) {
      if (seq !== S.loadSeq || S.selected !== id) return;
      if (quiet && e.status !== 404) return;
      S.detail = null;
      if (e.status === 404) {
        S.unavailable = true;
        updateButtons();
        renderTabs(null);
        panelNotice('gone', 'This request is no longer available',
          'It was evicted from the inspector buffer or cleared.');
      } else {
        updateButtons();
        panelNotice('error', 'Could not load this request', e.message);
      }
    }
  }

  function showDetail(d) {
    if (S.revealedFor !== d.id) {
      S.revealed.clear();
      S.revealedFor = d.id;
    }
    if (S.tab === 'compare' && !d.replay_of) S.tab = 'summary';
    S.detail = d;
    S.unavailable = false;
    renderHead(d);
    renderTabs(d);
    renderPanel();
  }

  function currentSummary() {
    if (S.detail) return S.detail;
    const rec = S.selected ? S.index.get(S.selected) : null;
    return rec ? rec.s : S.hint;
  }

  function updateButtons() {
    const s = currentSummary();
    const shownOK = !S.unavailable && s && s.id === S.selected;
    const replayable = !!(shownOK && s.replayable);
    ui.replay.disabled = !replayable || S.replaying;
    ui.edit.disabled = !replayable || S.replaying || !(S.detail && S.detail.id === S.selected);
    ui.curl.disabled = !(S.detail && !S.unavailable && S.detail.id === S.selected);
    let note = '';
    if (shownOK && !s.replayable) note = s.replay_note || 'Not replayable';
    ui.replay.title = note || 'Send this request to your local app again';
    ui.replayNote.textContent = note;
    ui.replayNote.hidden = note === '';
  }

  function renderHead(s) {
    const m = ui.dMethod;
    m.textContent = str(s.method) || '—';
    m.className = methodBadge(s.method).className;
    const url = ui.dURL;
    url.replaceChildren();
    if (s.host || s.url) {
      url.appendChild(el('span', 'muted', (s.scheme || 'http') + '://' + str(s.host)));
      url.appendChild(document.createTextNode(str(s.url)));
      url.title = fullURL(s);
    } else {
      url.appendChild(el('span', 'muted', 'Request ' + str(s.id)));
      url.title = '';
    }

    const meta = ui.dMeta;
    meta.replaceChildren();
    if (s.method !== undefined) {
      const st = el('span', statusClass(s), statusLabel(s));
      const stItem = el('span', 'meta-item');
      stItem.appendChild(st);
      if (s.status && s.status_text) stItem.appendChild(el('span', 'meta-value', s.status_text));
      meta.appendChild(stItem);
      const metaItem = (label, value) => {
        const it = el('span', 'meta-item');
        it.appendChild(el('span', 'meta-label', label));
        it.appendChild(el('span', 'meta-value', value));
        meta.appendChild(it);
      };
      metaItem('Duration', (s.open ? 'open · ' : '') + fmtDuration(s.duration_ms));
      metaItem('Time', fmtClock(s.time));
      metaItem('From', str(s.remote_addr) || '—');
      metaItem('Response', fmtSize(s.response_size));
      if (s.tunnel) metaItem('Tunnel', s.tunnel);
    }
    updateButtons();
  }

  function renderTabs(d) {
    const tabs = ui.tabs;
    tabs.replaceChildren();
    for (const t of tabsFor(d)) {
      const b = el('button', 'tab');
      b.type = 'button';
      b.setAttribute('role', 'tab');
      b.dataset.tab = t.key;
      b.setAttribute('aria-selected', S.tab === t.key ? 'true' : 'false');
      b.tabIndex = S.tab === t.key ? 0 : -1;
      b.appendChild(document.createTextNode(t.label));
      let count = '';
      if (d) {
        if (t.key === 'reqHeaders') count = String(headerCount(d.request_headers));
        if (t.key === 'respHeaders') count = String(headerCount(d.response_headers));
        if (t.key === 'reqBody' && d.request_body && d.request_body.size > 0) count = fmtSize(d.request_body.size);
        if (t.key === 'respBody' && d.response_body && d.response_body.size > 0) count = fmtSize(d.response_body.size);
      }
      if (count) b.appendChild(el('span', 'tab-count', count));
      tabs.appendChild(b);
    }
    // The last tab may sit beyond a narrow bar's edge.
    if (S.tab === 'compare') tabs.scrollLeft = tabs.scrollWidth;
  }

  function tabsFor(d) {
    const cur = d || S.detail || currentSummary();
    return cur && cur.replay_of ? TABS.concat([COMPARE_TAB]) : TABS;
  }

  function setTab(key) {
    if (!tabsFor(null).some((t) => t.key === key)) return;
    S.tab = key;
    for (const b of ui.tabs.children) {
      const on = b.dataset.tab === key;
      b.setAttribute('aria-selected', on ? 'true' : 'false');
      b.tabIndex = on ? 0 : -1;
    }
    if (S.detail) renderPanel();
  }

  function panelNotice(kind, title, text) {
    const box = el('div', 'panel-notice notice-' + kind);
    box.appendChild(el('div', 'notice-title', title));
    if (text) box.appendChild(el('div', 'notice-text', text));
    ui.panel.replaceChildren(box);
  }

  function renderPanel() {
    const d = S.detail;
    if (!d) return;
    const panel = ui.panel;
    panel.scrollTop = 0;
    let content;
    switch (S.tab) {
      case 'reqHeaders': content = headersView(d.request_headers, 'request', d); break;
      case 'respHeaders': content = headersView(d.response_headers, 'response', d); break;
      case 'reqBody': content = bodyView(d, 'request'); break;
      case 'respBody': content = bodyView(d, 'response'); break;
      case 'compare': content = compareView(d); break;
      default: content = summaryView(d);
    }
    panel.replaceChildren(content);
  }

  // ---------------------------------------------------------------- summary

  function kvSection(title, rows) {
    const sec = el('section', 'kv-section');
    sec.appendChild(el('h3', 'kv-title', title));
    const dl = el('dl', 'kv');
    for (const [k, v] of rows) {
      dl.appendChild(el('dt', null, k));
      const dd = el('dd');
      if (v instanceof Node) dd.appendChild(v);
      else dd.textContent = v === '' || v === undefined || v === null ? '—' : String(v);
      dl.appendChild(dd);
    }
    sec.appendChild(dl);
    return sec;
  }

  function bodySizeText(b) {
    if (!b) return '—';
    let t = fmtSize(b.size);
    if (b.truncated) t += ' (captured ' + fmtSize(b.captured) + ')';
    if (b.incomplete) t += ' (not fully received)';
    return t;
  }

  function summaryView(d) {
    const wrap = el('div', 'summary');
    const full = fullURL(d);
    const general = [
      ['URL', linkOrText(full, full, 'summary-url')],
      ['Method', str(d.method)],
      ['Status', statusWithText(d)],
      ['Duration', (d.open ? 'open · ' : '') + fmtDuration(d.duration_ms)],
      ['Time', parseTime(d.time) ? fmtDateTime(d.time) + ' (' + fmtAge(d.time) + ')' : '—'],
      ['Remote address', str(d.remote_addr)],
      ['Tunnel', str(d.tunnel)],
      ['Protocol', str(d.proto)],
    ];
    if (d.replay_of) {
      const a = el('a', 'replay-link', d.replay_of);
      a.href = '#';
      a.addEventListener('click', (ev) => {
        ev.preventDefault();
        select(d.replay_of);
      });
      general.push(['Replay of', a]);
    }
    if (d.replay_of && Array.isArray(d.edited) && d.edited.length) general.push(['Edited', d.edited.map(str).join(', ')]);
    if (d.upgraded) general.push(['Connection', d.open ? 'Upgraded (WebSocket) — open' : 'Upgraded (WebSocket) — closed']);
    else if (d.hijacked) general.push(['Connection', 'Hijacked by the handler']);
    if (d.error) general.push(['Error', d.error]);
    if (!d.replayable) general.push(['Replay', d.replay_note || 'Not replayable']);
    wrap.appendChild(kvSection('General', general));

    wrap.appendChild(kvSection('Request', [
      ['Content type', headerFirst(d.request_headers, 'Content-Type')],
      ['Body size', bodySizeText(d.request_body)],
      ['User agent', headerFirst(d.request_headers, 'User-Agent')],
    ]));
    const rb = d.response_body || {};
    wrap.appendChild(kvSection('Response', [
      ['Content type', headerFirst(d.response_headers, 'Content-Type') || rb.content_type || d.content_type || ''],
      ['Content encoding', headerFirst(d.response_headers, 'Content-Encoding')],
      ['Body size', bodySizeText(d.response_body)],
    ]));
    return wrap;
  }

  // ---------------------------------------------------------------- headers

  function headersView(h, side, d) {
    const names = h && typeof h === 'object' ? Object.keys(h) : [];
    const rows = [];
    names.sort((a, b) => {
      const x = a.toLowerCase();
      const y = b.toLowerCase();
      return x < y ? -1 : x > y ? 1 : (a < b ? -1 : a > b ? 1 : 0);
    });
    for (const n of names) {
      const vals = Array.isArray(h[n]) ? h[n] : [h[n]];
      vals.forEach((v, k) => rows.push([n, secretCell(side, n, k, str(v))]));
    }
    if (!rows.length) {
      let text = 'No request headers.';
      if (side === 'response') text = d.open ? 'Response headers will be available shortly.' : 'No response headers.';
      return el('p', 'panel-empty', text);
    }
    return pairTable(rows, 'headers', null);
  }

  // A two-column table of name/value pairs, with optional column headings.
  function pairTable(rows, cls, headings) {
    const table = el('table', cls);
    if (headings) {
      const head = el('thead');
      const hr = el('tr');
      for (const h of headings) hr.appendChild(el('th', null, h));
      head.appendChild(hr);
      table.appendChild(head);
    }
    const body = el('tbody');
    for (const [n, v] of rows) {
      const tr = el('tr');
      tr.appendChild(el('th', null, n));
      const td = el('td');
      if (v instanceof Node) td.appendChild(v);
      else td.textContent = v;
      tr.appendChild(td);
      body.appendChild(tr);
    }
    table.appendChild(body);
    return table;
  }

  // ------------------------------------------------------------------ bodies

  function isJSONType(ct) {
    return /(^|[\/+])json\b/i.test(str(ct).trim());
  }

  function isFormType(ct) {
    return str(ct).split(';')[0].trim().toLowerCase() === 'application/x-www-form-urlencoded';
  }

  function viewsFor(b) {
    const text = str(b.text);
    const ct = b.content_type;
    const lead = text.trimStart();
    if (isJSONType(ct) || lead.startsWith('{') || lead.startsWith('[')) {
      try {
        JSON.parse(text); // validation only: the pretty view works on the source text
        return ['pretty', 'raw'];
      } catch (e) { /* not JSON after all */ }
    }
    if (isFormType(ct)) return ['table', 'raw'];
    return ['raw'];
  }

  const VIEW_LABELS = { pretty: 'Pretty', raw: 'Raw', table: 'Table' };

  function bodyChips(b) {
    const chips = el('div', 'chips');
    const chip = (text, cls) => chips.appendChild(el('span', 'chip' + (cls ? ' ' + cls : ''), text));
    if (b.content_type) chip(b.content_type);
    chip(fmtSize(b.size));
    if (b.decoded) chip((b.encoding || 'gzip') + ' · decoded ' + fmtSize(b.display_size));
    else if (b.encoding) chip(b.encoding);
    if (b.truncated) chip('Truncated — first ' + fmtSize(b.captured) + ' captured', 'chip-warn');
    if (b.incomplete) chip('Not fully received', 'chip-warn');
    if (b.decode_error) chip(b.decode_error, 'chip-error');
    return chips;
  }

  function downloadLink(id, part) {
    const a = el('a', 'btn btn-small', 'Download');
    a.href = idPath(id) + '/body/' + part;
    a.download = id + '-' + part + '.bin';
    a.title = 'Download the captured raw bytes';
    return a;
  }

  function bodyView(d, part) {
    const b = (part === 'request' ? d.request_body : d.response_body) || { kind: 'empty', size: 0 };
    const wrap = el('div', 'body');
    const bar = el('div', 'body-bar');
    bar.appendChild(bodyChips(b));
    wrap.appendChild(bar);

    if (b.kind === 'binary') {
      const actions = el('div', 'body-actions');
      actions.appendChild(downloadLink(d.id, part));
      bar.appendChild(actions);
      const shown = typeof b.display_size === 'number' ? b.display_size : b.captured;
      let text = fmtSize(shown);
      if (b.content_type) text += ' of ' + b.content_type;
      text += ' — showing a hex preview of the first ' + fmtSize(Math.min(shown, PREVIEW_BYTES)) + '.';
      const note = el('div', 'body-notice');
      note.appendChild(el('strong', null, 'Binary content'));
      note.appendChild(el('span', null, text));
      wrap.appendChild(note);
      wrap.appendChild(el('pre', 'code hex', hexDump(base64Bytes(b.preview_base64).subarray(0, PREVIEW_BYTES))));
      return wrap;
    }

    if (b.kind !== 'text') {
      let text = 'No body.';
      if (part === 'response' && d.upgraded) text = 'The connection was upgraded (WebSocket); frames are not captured.';
      else if (part === 'response' && d.hijacked) text = 'The connection was hijacked; raw bytes are not captured.';
      else if (b.size > 0) text = 'Body was not captured.';
      wrap.appendChild(el('p', 'panel-empty', text));
      return wrap;
    }

    const text = str(b.text);
    const views = viewsFor(b);
    const key = part + ':' + views.join('/');
    let view = S.bodyViews.get(key);
    if (views.indexOf(view) < 0) view = views[0];

    const actions = el('div', 'body-actions');
    if (views.length > 1) {
      const seg = el('div', 'segmented');
      seg.setAttribute('role', 'group');
      seg.setAttribute('aria-label', 'Body view');
      for (const v of views) {
        const btn = el('button', 'seg', VIEW_LABELS[v]);
        btn.type = 'button';
        btn.setAttribute('aria-pressed', v === view ? 'true' : 'false');
        btn.addEventListener('click', () => {
          S.bodyViews.set(key, v);
          renderPanel();
        });
        seg.appendChild(btn);
      }
      actions.appendChild(seg);
    }
    const copy = el('button', 'btn btn-small', 'Copy');
    copy.type = 'button';
    copy.addEventListener('click', () => {
      const out = view === 'pretty' ? prettyText(text) : text;
      copyText(out).then(
        () => toast('Body copied to clipboard'),
        () => toast('Copy failed', true));
    });
    actions.appendChild(copy);
    actions.appendChild(downloadLink(d.id, part));
    bar.appendChild(actions);

    if (view === 'pretty') {
      wrap.appendChild(prettyBlock(text));
    } else if (view === 'table') {
      const pairs = formPairs(text);
      if (pairs.length) wrap.appendChild(pairTable(pairs, 'headers form', ['Name', 'Value']));
      else wrap.appendChild(el('pre', 'code', text));
    } else {
      wrap.appendChild(el('pre', 'code raw', text));
    }
    return wrap;
  }

  function formPairs(text) {
    const out = [];
    try {
      for (const [k, v] of new URLSearchParams(text)) out.push([k, v]);
    } catch (e) { /* leave it raw */ }
    return out;
  }

  function base64Bytes(b64) {
    try {
      const bin = atob(str(b64));
      const out = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out;
    } catch (e) {
      return new Uint8Array(0);
    }
  }

  function hex2(n) {
    return (n < 16 ? '0' : '') + n.toString(16);
  }

  // hexdump -C style: offset, 16 bytes in two groups of eight, printable ASCII.
  function hexDump(bytes) {
    const lines = [];
    for (let off = 0; off < bytes.length; off += 16) {
      let line = off.toString(16).padStart(8, '0') + '  ';
      let ascii = '';
      for (let i = 0; i < 16; i++) {
        if (off + i < bytes.length) {
          const c = bytes[off + i];
          line += hex2(c) + ' ';
          ascii += c >= 32 && c <= 126 ? String.fromCharCode(c) : '.';
        } else {
          line += '   ';
        }
        if (i === 7) line += ' ';
      }
      lines.push(line + ' |' + ascii + '|');
    }
    return lines.join('\n');
  }

  // ------------------------------------------------------------ pretty JSON

  function isWS(c) {
    return c === ' ' || c === '\n' || c === '\r' || c === '\t';
  }

  // Re-indents JSON source text token by token, so numbers, escapes and key
  // order stay exactly as sent. Returns [class, text] pairs; class '' is layout.
  function prettyTokens(src) {
    const out = [];
    const pads = [''];
    const pad = (n) => {
      while (pads.length <= n) pads.push(pads[pads.length - 1] + '  ');
      return pads[n];
    };
    let depth = 0;
    const n = src.length;
    let i = 0;
    while (i < n) {
      const c = src[i];
      if (isWS(c)) { i++; continue; }
      if (c === '{' || c === '[') {
        const close = c === '{' ? '}' : ']';
        let j = i + 1;
        while (j < n && isWS(src[j])) j++;
        if (src[j] === close) {
          out.push(['', c + close]);
          i = j + 1;
        } else {
          depth++;
          out.push(['', c + '\n' + pad(depth)]);
          i++;
        }
        continue;
      }
      if (c === '}' || c === ']') {
        depth = Math.max(0, depth - 1);
        out.push(['', '\n' + pad(depth) + c]);
        i++;
        continue;
      }
      if (c === ',') { out.push(['', ',\n' + pad(depth)]); i++; continue; }
      if (c === ':') { out.push(['', ': ']); i++; continue; }
      if (c === '"') {
        let j = i + 1;
        while (j < n && src[j] !== '"') j += src[j] === '\\' ? 2 : 1;
        j = Math.min(j + 1, n);
        let k = j;
        while (k < n && isWS(src[k])) k++;
        out.push([src[k] === ':' ? 'j-key' : 'j-str', src.slice(i, j)]);
        i = j;
        continue;
      }
      let j = i;
      while (j < n && !isWS(src[j]) && ',:[]{}"'.indexOf(src[j]) < 0) j++;
      if (j === i) j = i + 1;
      const word = src.slice(i, j);
      const cls = word === 'true' || word === 'false' ? 'j-bool' : word === 'null' ? 'j-null' : 'j-num';
      out.push([cls, word]);
      i = j;
    }
    return out;
  }

  function prettyText(src) {
    return prettyTokens(src).map((t) => t[1]).join('');
  }

  function prettyBlock(src) {
    const pre = el('pre', 'code pretty');
    const tokens = prettyTokens(src);
    if (src.length > PRETTY_COLOUR_LIMIT) {
      pre.textContent = tokens.map((t) => t[1]).join('');
      return pre;
    }
    const frag = document.createDocumentFragment();
    let plain = '';
    for (const [cls, text] of tokens) {
      if (!cls) { plain += text; continue; }
      if (plain) { frag.appendChild(document.createTextNode(plain)); plain = ''; }
      frag.appendChild(el('span', cls, text));
    }
    if (plain) frag.appendChild(document.createTextNode(plain));
    pre.appendChild(frag);
    return pre;
  }

  // -------------------------------------------------------------- clipboard

  function copyText(text) {
    if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(() => copyWithField(text));
    }
    return copyWithField(text);
  }

  function copyWithField(text) {
    return new Promise((resolve, reject) => {
      const field = el('textarea', 'copy-field');
      field.value = text;
      field.setAttribute('readonly', '');
      field.setAttribute('aria-hidden', 'true');
      document.body.appendChild(field);
      const active = document.activeElement;
      field.select();
      let ok = false;
      try {
        ok = document.execCommand('copy');
      } catch (e) {
        ok = false;
      }
      field.remove();
      if (active && active.focus) active.focus();
      if (ok) resolve(); else reject(new Error('copy failed'));
    });
  }

  // ------------------------------------------------------------------- cURL

  const CURL_SKIP = new Set(['host', 'content-length', 'connection', 'keep-alive', 'proxy-connection',
    'transfer-encoding', 'te', 'trailer', 'upgrade', 'x-forwarded-for', 'x-forwarded-host',
    'x-forwarded-proto', 'x-forwarded-port', 'x-real-ip']);

  function shellQuote(s) {
    return "'" + str(s).replace(/'/g, "'\\''") + "'";
  }

  function curlCommand(d) {
    const parts = ['curl'];
    let warning = '';
    const method = str(d.method);
    const b = d.request_body || {};
    const hasBody = b.kind && b.kind !== 'empty' && b.size > 0;
    if (method === 'HEAD') {
      parts.push('-I');
    } else if (method !== (hasBody ? 'POST' : 'GET')) {
      parts.push('-X ' + (/^[A-Z]+$/.test(method) ? method : shellQuote(method)));
    }
    parts.push(shellQuote(fullURL(d)));

    const h = d.request_headers && typeof d.request_headers === 'object' ? d.request_headers : {};
    let compressed = false;
    for (const name of Object.keys(h).sort()) {
      const lower = name.toLowerCase();
      const vals = Array.isArray(h[name]) ? h[name] : [h[name]];
      if (lower === 'accept-encoding') {
        if (vals.some((v) => /\b(gzip|deflate|br|zstd)\b/i.test(str(v)))) compressed = true;
        continue;
      }
      if (CURL_SKIP.has(lower)) continue;
      vals.forEach((v, k) => parts.push('-H ' + shellQuote(name + ': ' + shownValue('request', name, k, str(v), d.id))));
    }
    if (compressed) parts.push('--compressed');

    if (hasBody) {
      if (b.kind === 'text' && !b.decoded) {
        parts.push('--data-raw ' + shellQuote(str(b.text)));
      } else {
        parts.push('--data-binary @' + d.id + '-request.bin');
        warning = 'The request body is binary: download it from the Request body tab next to the command.';
      }
      if (b.truncated) warning = 'The request body was truncated, so the copied body is incomplete.';
    }
    return { command: parts.join(' \\\n  '), warning: warning };
  }

  function copyCurl() {
    const d = S.detail;
    if (!d || d.id !== S.selected) return;
    const c = curlCommand(d);
    copyText(c.command).then(
      () => {
        if (c.warning) toast('cURL copied. ' + c.warning, true);
        else toast('cURL command copied to clipboard');
      },
      () => toast('Could not copy to the clipboard', true));
  }

  // ----------------------------------------------------------------- replay

  async function replay() {
    const s = currentSummary();
    if (!s || S.replaying || !s.replayable || s.id !== S.selected) return;
    await sendReplay(s.id, null);
  }

  // POST the replay (with edits when given); true when a new entry was made.
  async function sendReplay(id, edits) {
    S.replaying = true;
    updateButtons();
    try {
      const init = { method: 'POST', headers: { Accept: 'application/json' }, cache: 'no-store' };
      if (edits) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(edits);
      }
      const resp = await fetch(idPath(id) + '/replay', init);
      let body = null;
      try { body = JSON.parse(await resp.text()); } catch (e) { body = null; }
      if (!body || typeof body !== 'object' || typeof body.id !== 'string' || !body.id) {
        const msg = body && typeof body.error === 'string' && body.error ? body.error
          : (resp.status + ' ' + resp.statusText).trim();
        toast('Replay failed: ' + msg, true);
        return false;
      }
      const r = validSummary(body.request) ? body.request : { id: body.id };
      if (body.error) {
        toast(str(body.error), true);
      } else {
        let msg = 'Replayed → ' + (r.status ? statusWithText(r) : 'done');
        if (typeof r.duration_ms === 'number' && isFinite(r.duration_ms)) msg += ' in ' + fmtDuration(r.duration_ms);
        toast(msg);
      }
      if (S.live !== 'live') refresh();
      if (edits) S.tab = 'compare';
      select(body.id, r);
      return true;
    } catch (e) {
      toast('Replay failed: ' + e.message, true);
      return false;
    } finally {
      S.replaying = false;
      updateButtons();
    }
  }

  // ------------------------------------------------------------------ clear

  async function clearRequests() {
    try {
      await api('DELETE', '/api/requests');
      clearAll();
    } catch (e) {
      toast('Clear failed: ' + e.message, true);
    }
  }

  // ---------------------------------------------------------------- tunnels

  function normaliseTunnels(data) {
    let list;
    if (Array.isArray(data)) list = data;
    else if (data && typeof data === 'object') list = Array.isArray(data.tunnels) ? data.tunnels : Object.values(data);
    else return null;
    const out = [];
    for (const t of list) {
      if (!t || typeof t !== 'object') continue;
      const m = {};
      for (const k of Object.keys(t)) m[k.toLowerCase().replace(/[_-]/g, '')] = t[k];
      const err = str(m.err || m.error);
      out.push({
        name: str(m.name),
        url: str(m.publicurl !== undefined && m.publicurl !== null && m.publicurl !== '' ? m.publicurl : m.url),
        local: str(m.localaddr !== undefined && m.localaddr !== null && m.localaddr !== '' ? m.localaddr : m.addr),
        up: m.up !== false && !err,
        err: err,
      });
    }
    return out;
  }

  async function loadTunnels() {
    let data;
    try {
      data = await api('GET', '/api/tunnels');
    } catch (e) {
      return;
    }
    const list = normaliseTunnels(data);
    if (!list) return;
    const sig = JSON.stringify(list);
    if (sig === S.tunnelsSig) return;
    S.tunnelsSig = sig;
    S.tunnels = list;
    renderTunnelStrip();
    if (!S.selected) renderEmptyState();
  }

  function tunnelURLNode(t, cls) {
    if (!t.url) return el('span', cls + ' muted', 'starting…');
    const href = httpURL(t.url);
    const shown = href ? t.url.replace(/^https?:\/\//i, '') : t.url;
    return linkOrText(t.url, shown, cls);
  }

  function renderTunnelStrip() {
    const strip = ui.strip;
    strip.replaceChildren();
    for (const t of S.tunnels) {
      const pill = el('span', 'pill' + (t.up ? ' up' : ' down'));
      pill.title = t.err ? t.err : t.name + ': ' + t.url + ' → ' + t.local;
      pill.appendChild(el('span', 'dot'));
      pill.appendChild(el('span', 'pill-name', t.name));
      pill.appendChild(tunnelURLNode(t, 'pill-url'));
      pill.appendChild(el('span', 'pill-local', '→ ' + t.local));
      strip.appendChild(pill);
    }
  }

  // ------------------------------------------------------------ empty state

  function renderEmptyState() {
    const box = ui.emptyState;
    box.replaceChildren();
    const icon = el('div', 'empty-icon');
    icon.setAttribute('aria-hidden', 'true');
    box.appendChild(icon);
    if (S.items.length) {
      box.appendChild(el('h2', 'empty-title', 'Select a request'));
      box.appendChild(el('p', 'empty-text',
        'Choose a request on the left to see its headers, body and timing. Use ↑ ↓ (or j / k) to move and / to filter.'));
      return;
    }
    box.appendChild(el('h2', 'empty-title', 'Waiting for requests'));
    box.appendChild(el('p', 'empty-text',
      'Every HTTP request that reaches your tunnel shows up here in real time — headers, bodies, timing — and can be replayed against your local app.'));
    const steps = el('ol', 'steps');
    const step = (bold, ...rest) => {
      const li = el('li', 'step');
      li.appendChild(el('strong', null, bold));
      for (const r of rest) li.appendChild(typeof r === 'string' ? document.createTextNode(r) : r);
      steps.appendChild(li);
    };
    const cmd = el('code', 'shell');
    cmd.appendChild(el('span', 'muted', '$ '));
    cmd.appendChild(document.createTextNode('halvarin http 3000'));
    step('Start a tunnel', ' to your local app:', cmd);
    step('Open the forwarding URL', ' printed in your terminal (or listed above) and make a request.');
    step('Inspect & replay', ' it here. Use ', el('kbd', null, '↑'), ' and ', el('kbd', null, '↓'),
      ' to move between requests.');
    box.appendChild(steps);

    if (S.tunnels.length) {
      const ul = el('ul', 'empty-tunnels');
      ul.setAttribute('aria-label', 'Tunnels');
      for (const t of S.tunnels) {
        const li = el('li', 'empty-tunnel' + (t.up ? ' up' : ' down'));
        li.appendChild(el('span', 'dot'));
        li.appendChild(el('span', 'pill-name', t.name));
        li.appendChild(tunnelURLNode(t, 'pill-url'));
        li.appendChild(el('span', 'arrow', '→'));
        li.appendChild(el('span', 'pill-local', t.local));
        if (t.err) li.appendChild(el('span', 'tunnel-err', t.err));
        ul.appendChild(li);
      }
      box.appendChild(ul);
    }
  }

  // ---------------------------------------------------------------- live

  function setLive(state) {
    S.live = state;
    const labels = {
      connecting: 'Connecting…', live: 'Live', reconnecting: 'Reconnecting…', offline: 'Disconnected',
    };
    ui.live.className = 'live live-' + state;
    ui.liveLabel.textContent = labels[state];
    ui.live.title = state === 'offline' ? 'Lost connection to the halvarin agent. Is it still running?' : 'Live updates';
    updateCounts();
  }

  function parseEvent(ev, needID) {
    let v;
    try {
      v = JSON.parse(ev.data);
    } catch (e) {
      return null;
    }
    if (!v || typeof v !== 'object') return null;
    if (needID && !validSummary(v)) return null;
    return v;
  }

  function connect() {
    if (typeof window.EventSource !== 'function') {
      setLive('offline');
      return;
    }
    const es = new EventSource('/api/events');
    S.source = es;
    es.onopen = () => {
      if (S.source !== es) return;
      S.retriedOnce = false;
      setLive('live');
      refresh();
      loadTunnels();
    };
    es.onerror = () => {
      if (S.source !== es) return;
      // The browser retries by itself after an interrupted stream; when that
      // retry fails as well (or the browser gives up) the agent is gone: start
      // over with a new event source every few seconds.
      if (es.readyState === EventSource.CONNECTING && !S.retriedOnce && S.live === 'live') {
        S.retriedOnce = true;
        setLive('reconnecting');
        return;
      }
      es.close();
      S.source = null;
      setLive('offline');
      setTimeout(connect, RECONNECT_MS);
    };
    es.addEventListener('request', (ev) => {
      const s = parseEvent(ev, true);
      if (!s) return;
      insertSummary(s, true);
      if (S.buffered) S.buffered.push({ type: 'request', s: s });
    });
    es.addEventListener('update', (ev) => {
      const s = parseEvent(ev, true);
      if (!s) return;
      replaceSummary(s);
      if (S.buffered) S.buffered.push({ type: 'update', s: s });
    });
    es.addEventListener('clear', (ev) => {
      if (!parseEvent(ev, false)) return;
      clearAll();
      if (S.refreshing) {
        S.buffered = [];
        S.refreshAgain = true;
      }
    });
    es.addEventListener('resync', (ev) => {
      if (!parseEvent(ev, false)) return;
      refresh();
    });
  }

  // ------------------------------------------------------------------ toast

  let toastTimer = 0;
  function toast(message, isError) {
    const t = ui.toast;
    t.textContent = message;
    t.classList.toggle('toast-error', !!isError);
    t.hidden = false;
    t.classList.remove('show');
    void t.offsetWidth; // restart the entry animation
    t.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      t.hidden = true;
      t.classList.remove('show');
    }, isError ? TOAST_ERROR_MS : TOAST_MS);
  }

  // ---------------------------------------------------------------- secrets

  // Values of these headers are shown as a fixed mask with their length until
  // revealed; the inspector's settings may name more of them.
  const MASK = '••••••••';
  const SECRET = {
    names: new Set(['authorization', 'proxy-authorization', 'cookie', 'set-cookie']),
    suffixes: ['-token', '-api-key', '-secret'],
  };

  function isSecret(name) {
    const n = str(name).trim().toLowerCase();
    if (SECRET.names.has(n)) return true;
    return SECRET.suffixes.some((x) => n.length > x.length && n.endsWith(x));
  }

  function byteLength(v) {
    return new TextEncoder().encode(str(v)).length;
  }

  function maskValue(v) {
    return MASK + ' (' + byteLength(v) + ' bytes)';
  }

  function revealKey(side, name, k) {
    return side + '\n' + str(name).toLowerCase() + '\n' + k;
  }

  // The value as this view shows it: masked unless revealed here.
  function shownValue(side, name, k, v, id) {
    if (!isSecret(name)) return v;
    if (id !== undefined && S.revealedFor === id && S.revealed.has(revealKey(side, name, k))) return v;
    return maskValue(v);
  }

  function secretCell(side, name, k, v) {
    if (!isSecret(name) || S.revealed.has(revealKey(side, name, k))) return v;
    const wrap = el('span', 'secret');
    const shown = el('span', 'secret-mask', maskValue(v));
    const b = el('button', 'btn btn-quiet btn-small btn-reveal', 'Reveal');
    b.type = 'button';
    b.title = 'Show the real value (in this view only)';
    b.addEventListener('click', () => {
      S.revealed.add(revealKey(side, name, k));
      wrap.replaceWith(document.createTextNode(v));
    });
    wrap.appendChild(shown);
    wrap.appendChild(b);
    return wrap;
  }

  async function loadSettings() {
    let s = null;
    try {
      s = await api('GET', '/api/settings');
    } catch (e) {
      return; // the built-in names stay in force
    }
    if (!s || typeof s !== 'object') return;
    let more = false;
    if (Array.isArray(s.secret_headers)) {
      for (const n of s.secret_headers) {
        const v = str(n).trim().toLowerCase();
        if (v && !SECRET.names.has(v)) {
          SECRET.names.add(v);
          more = true;
        }
      }
    }
    if (more && S.detail) renderPanel();
  }

  // -------------------------------------------------------------- HAR export

  function harHref(withSecrets) {
    const q = [];
    if (S.filterText.trim()) q.push('filter=' + encodeURIComponent(S.filterText));
    if (withSecrets) q.push('secrets=include');
    return '/api/requests.har' + (q.length ? '?' + q.join('&') : '');
  }

  function updateHarLink() {
    const on = ui.harSecrets.checked;
    ui.harDownload.href = harHref(on);
    ui.harWarning.hidden = !on;
    ui.harMasked.hidden = on;
    ui.harDownload.textContent = on ? 'Download with secrets' : 'Download HAR';
  }

  function openHarMenu() {
    let shown = 0;
    for (const s of S.items) {
      const rec = S.index.get(s.id);
      if (rec && !rec.row.hidden) shown++;
    }
    const total = S.items.length;
    const noun = (n) => n + (n === 1 ? ' request' : ' requests');
    ui.harScope.textContent = S.filterText.trim()
      ? 'Exports the ' + noun(shown) + ' matching “' + S.filterText.trim() + '” as a HAR file.'
      : 'Exports all ' + noun(total) + ' as a HAR file.';
    ui.harSecrets.checked = false; // every export starts masked
    updateHarLink();
    ui.harMenu.hidden = false;
    ui.harButton.setAttribute('aria-expanded', 'true');
    ui.harDownload.focus();
  }

  function closeHarMenu() {
    ui.harMenu.hidden = true;
    ui.harSecrets.checked = false;
    ui.harButton.setAttribute('aria-expanded', 'false');
  }

  // --------------------------------------------------------- edit and replay

  function editableBody(b) {
    if (!b || b.kind === 'empty' || !(b.size > 0)) return { text: '' };
    if (b.kind === 'text' && !b.decoded && !b.truncated) return { text: str(b.text) };
    return null;
  }

  function openEditor() {
    const d = S.detail;
    if (!d || d.id !== S.selected || !d.replayable || S.replaying) return;
    S.editing = d;
    ui.editMethod.value = str(d.method);
    ui.editTarget.value = str(d.url);
    const h = d.request_headers && typeof d.request_headers === 'object' ? d.request_headers : {};
    const lines = [];
    for (const name of Object.keys(h)) {
      const vals = Array.isArray(h[name]) ? h[name] : [h[name]];
      vals.forEach((v, k) => lines.push(name + ': ' + shownValue('request', name, k, str(v), d.id)));
    }
    ui.editHeaders.value = lines.join('\n');
    const body = editableBody(d.request_body);
    ui.editBody.disabled = !body;
    ui.editBody.value = body ? body.text : '';
    ui.editNote.textContent = body ? 'Masked values are sent as captured.'
      : 'Masked values are sent as captured. The body is not text, so it is sent as captured.';
    ui.editDialog.showModal();
    ui.editBody.disabled ? ui.editTarget.focus() : ui.editBody.focus();
  }

  // "Name: value" lines back to pairs; a masked value that matches one of the
  // captured values of that header becomes that value again.
  function parseHeaderLines(text, original) {
    const used = new Set();
    const out = [];
    const lines = text.split(/\r?\n/);
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      if (!line.trim()) continue;
      const c = line.indexOf(':');
      if (c <= 0) throw new Error('Header line ' + (i + 1) + ' needs a name and a colon');
      const name = line.slice(0, c).trim();
      let value = line.slice(c + 1).trim();
      if (value.startsWith(MASK)) {
        const vals = headerValues(original, name);
        for (let k = 0; k < vals.length; k++) {
          const key = name.toLowerCase() + '\n' + k;
          if (!used.has(key) && maskValue(vals[k]) === value) {
            used.add(key);
            value = vals[k];
            break;
          }
        }
      }
      out.push([name, value]);
    }
    return out;
  }

  async function sendEdited() {
    const d = S.editing;
    if (!d || S.replaying) return;
    let headers;
    try {
      headers = parseHeaderLines(ui.editHeaders.value, d.request_headers);
    } catch (e) {
      toast(e.message, true);
      return;
    }
    const edits = { method: ui.editMethod.value.trim(), target: ui.editTarget.value.trim(), headers: headers };
    if (!ui.editBody.disabled) edits.body = ui.editBody.value;
    ui.editSend.disabled = true;
    try {
      if (await sendReplay(d.id, edits)) ui.editDialog.close();
    } finally {
      ui.editSend.disabled = false;
    }
  }

  // ---------------------------------------------------------------- compare

  // Line diff by longest common subsequence after the common ends are cut;
  // very large middles are shown as replaced whole.
  function lineDiff(a, b) {
    let pre = 0;
    while (pre < a.length && pre < b.length && a[pre] === b[pre]) pre++;
    let suf = 0;
    while (suf < a.length - pre && suf < b.length - pre && a[a.length - 1 - suf] === b[b.length - 1 - suf]) suf++;
    const ops = [];
    for (let i = 0; i < pre; i++) ops.push(['=', a[i], b[i]]);
    const A = a.slice(pre, a.length - suf);
    const B = b.slice(pre, b.length - suf);
    if (A.length * B.length > 4000000) {
      for (const x of A) ops.push(['-', x, null]);
      for (const y of B) ops.push(['+', null, y]);
    } else {
      const n = A.length;
      const m = B.length;
      const L = new Array(n + 1);
      for (let i = 0; i <= n; i++) L[i] = new Uint32Array(m + 1);
      for (let i = n - 1; i >= 0; i--) {
        for (let j = m - 1; j >= 0; j--) {
          L[i][j] = A[i] === B[j] ? L[i + 1][j + 1] + 1 : Math.max(L[i + 1][j], L[i][j + 1]);
        }
      }
      let i = 0;
      let j = 0;
      while (i < n || j < m) {
        if (i < n && j < m && A[i] === B[j]) { ops.push(['=', A[i], B[j]]); i++; j++; }
        else if (i < n && (j === m || L[i + 1][j] >= L[i][j + 1])) { ops.push(['-', A[i], null]); i++; }
        else { ops.push(['+', null, B[j]]); j++; }
      }
    }
    for (let k = suf; k > 0; k--) ops.push(['=', a[a.length - k], b[b.length - k]]);
    return ops;
  }

  const SHA_K = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2]);

  // SHA-256 of the bytes as lower-case hex (the page may not be a secure
  // context, where the browser's own digest is missing).
  function sha256Hex(bytes) {
    const len = bytes.length;
    const total = Math.ceil((len + 9) / 64) * 64;
    const buf = new Uint8Array(total);
    buf.set(bytes);
    buf[len] = 0x80;
    const dv = new DataView(buf.buffer);
    dv.setUint32(total - 8, Math.floor(len / 0x20000000));
    dv.setUint32(total - 4, (len * 8) >>> 0);
    const H = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    const W = new Uint32Array(64);
    const rot = (x, n) => (x >>> n) | (x << (32 - n));
    for (let off = 0; off < total; off += 64) {
      for (let t = 0; t < 16; t++) W[t] = dv.getUint32(off + t * 4);
      for (let t = 16; t < 64; t++) {
        const s0 = rot(W[t - 15], 7) ^ rot(W[t - 15], 18) ^ (W[t - 15] >>> 3);
        const s1 = rot(W[t - 2], 17) ^ rot(W[t - 2], 19) ^ (W[t - 2] >>> 10);
        W[t] = (W[t - 16] + s0 + W[t - 7] + s1) >>> 0;
      }
      let [a, b, c, d, e, f, g, h] = H;
      for (let t = 0; t < 64; t++) {
        const t1 = (h + (rot(e, 6) ^ rot(e, 11) ^ rot(e, 25)) + ((e & f) ^ (~e & g)) + SHA_K[t] + W[t]) >>> 0;
        const t2 = ((rot(a, 2) ^ rot(a, 13) ^ rot(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
        h = g; g = f; f = e; e = (d + t1) >>> 0; d = c; c = b; b = a; a = (t1 + t2) >>> 0;
      }
      H[0] += a; H[1] += b; H[2] += c; H[3] += d; H[4] += e; H[5] += f; H[6] += g; H[7] += h;
    }
    return Array.from(H, (x) => x.toString(16).padStart(8, '0')).join('');
  }

  function statusLine(d) {
    if (!d.status) return statusWithText(d);
    return (str(d.proto) || 'HTTP/1.1') + ' ' + statusWithText(d);
  }

  // The response body as lines for the diff: pretty-printed JSON first.
  function bodyLines(b) {
    if (!b || b.kind !== 'text') return null;
    const text = str(b.text);
    const views = viewsFor(b);
    const shown = views[0] === 'pretty' ? prettyText(text) : text;
    return shown.split(/\r?\n/);
  }

  function compareHeaders(a, b) {
    const norm = (h) => {
      const m = new Map();
      if (!h || typeof h !== 'object') return m;
      for (const k of Object.keys(h)) {
        const vals = Array.isArray(h[k]) ? h[k] : [h[k]];
        m.set(k.toLowerCase(), { name: k, vals: vals.map(str) });
      }
      return m;
    };
    const A = norm(a);
    const B = norm(b);
    const keys = Array.from(new Set([...A.keys(), ...B.keys()])).sort();
    const rows = [];
    let same = 0;
    for (const k of keys) {
      const x = A.get(k);
      const y = B.get(k);
      const show = (e) => (e ? e.vals.map((v, i) => shownValue('compare', e.name, i, v)).join('\n') : '');
      if (!x) rows.push(['added', y.name, '', show(y)]);
      else if (!y) rows.push(['removed', x.name, show(x), '']);
      else if (x.vals.join('\n') !== y.vals.join('\n')) rows.push(['changed', y.name, show(x), show(y)]);
      else same++;
    }
    return { rows: rows, same: same };
  }

  function compareSection(title, node) {
    const sec = el('section', 'compare-section');
    sec.appendChild(el('h3', 'kv-title', title));
    sec.appendChild(node);
    return sec;
  }

  function diffTable(ops) {
    const table = el('table', 'diff');
    const body = el('tbody');
    let ln = 0;
    let rn = 0;
    const cell = (cls, n, text) => {
      const num = el('td', 'diff-n', n === null ? '' : String(n));
      const td = el('td', 'diff-t ' + cls, text === null ? '' : text);
      return [num, td];
    };
    const row = (left, right, cls) => {
      const tr = el('tr', cls);
      for (const c of left.concat(right)) tr.appendChild(c);
      body.appendChild(tr);
    };
    const CONTEXT = 3;
    let k = 0;
    while (k < ops.length) {
      if (ops[k][0] === '=') {
        let e = k;
        while (e < ops.length && ops[e][0] === '=') e++;
        const run = e - k;
        const keepHead = k === 0 ? 0 : CONTEXT;
        const keepTail = e === ops.length ? 0 : CONTEXT;
        for (let i = k; i < e; i++) {
          ln++; rn++;
          const inHead = i - k < keepHead;
          const inTail = e - i <= keepTail;
          if (run <= keepHead + keepTail + 1 || inHead || inTail) {
            row(cell('', ln, ops[i][1]), cell('', rn, ops[i][2]), 'diff-same');
          } else if (i - k === keepHead) {
            const skipped = run - keepHead - keepTail;
            const tr = el('tr', 'diff-skip');
            const td = el('td', null, '… ' + skipped + ' unchanged line' + (skipped === 1 ? '' : 's') + ' …');
            td.colSpan = 4;
            tr.appendChild(td);
            body.appendChild(tr);
          }
        }
        k = e;
        continue;
      }
      const dels = [];
      const adds = [];
      while (k < ops.length && ops[k][0] !== '=') {
        if (ops[k][0] === '-') dels.push(ops[k][1]); else adds.push(ops[k][2]);
        k++;
      }
      for (let i = 0; i < Math.max(dels.length, adds.length); i++) {
        const left = i < dels.length ? cell('diff-del', ++ln, dels[i]) : cell('diff-none', null, null);
        const right = i < adds.length ? cell('diff-add', ++rn, adds[i]) : cell('diff-none', null, null);
        row(left, right, 'diff-change');
      }
    }
    table.appendChild(body);
    return table;
  }

  async function rawHash(id) {
    const resp = await fetch(idPath(id) + '/body/response', { cache: 'no-store' });
    if (!resp.ok) throw new Error(await errorText(resp));
    return sha256Hex(new Uint8Array(await resp.arrayBuffer()));
  }

  function compareBodies(orig, rep, wrap) {
    const a = orig.response_body || {};
    const b = rep.response_body || {};
    const la = bodyLines(a);
    const lb = bodyLines(b);
    if (la && lb) {
      const ops = lineDiff(la, lb);
      const changed = ops.filter((o) => o[0] !== '=').length;
      const note = changed === 0 ? 'The bodies are the same.'
        : ops.filter((o) => o[0] === '-').length + ' line(s) removed, ' + ops.filter((o) => o[0] === '+').length + ' added.';
      const box = el('div', 'compare-body');
      box.appendChild(el('p', 'compare-note', note + (a.truncated || b.truncated ? ' Only the captured part is compared.' : '')));
      if (changed) box.appendChild(diffTable(ops));
      wrap.appendChild(compareSection('Response body', box));
      return;
    }
    const table = el('table', 'compare-table');
    const head = el('tr');
    for (const t of ['', 'Original', 'Replay']) head.appendChild(el('th', null, t));
    table.appendChild(head);
    const sizeRow = el('tr', a.size === b.size ? 'cmp-same' : 'cmp-changed');
    sizeRow.appendChild(el('th', null, 'Size'));
    sizeRow.appendChild(el('td', null, fmtSize(a.size) + ' (' + (a.size || 0) + ' bytes)'));
    sizeRow.appendChild(el('td', null, fmtSize(b.size) + ' (' + (b.size || 0) + ' bytes)'));
    table.appendChild(sizeRow);
    const hashRow = el('tr');
    hashRow.appendChild(el('th', null, 'SHA-256'));
    const ha = el('td', 'hash', '…');
    const hb = el('td', 'hash', '…');
    hashRow.appendChild(ha);
    hashRow.appendChild(hb);
    table.appendChild(hashRow);
    const box = el('div', 'compare-body');
    box.appendChild(el('p', 'compare-note', 'The bodies are compared by size and hash of the captured bytes.'));
    box.appendChild(table);
    wrap.appendChild(compareSection('Response body', box));
    Promise.all([rawHash(orig.id), rawHash(rep.id)]).then(([x, y]) => {
      ha.textContent = x;
      hb.textContent = y;
      hashRow.className = x === y ? 'cmp-same' : 'cmp-changed';
    }, (e) => {
      ha.textContent = hb.textContent = 'unavailable: ' + e.message;
    });
  }

  function renderCompare(orig, rep) {
    const wrap = el('div', 'compare');
    const heads = el('div', 'compare-heads');
    const left = el('div', 'compare-head');
    left.appendChild(el('span', 'meta-label', 'Original'));
    const link = el('a', 'replay-link', orig.id);
    link.href = '#';
    link.addEventListener('click', (ev) => { ev.preventDefault(); select(orig.id); });
    left.appendChild(link);
    const right = el('div', 'compare-head');
    right.appendChild(el('span', 'meta-label', 'Replay'));
    right.appendChild(el('span', null, rep.id));
    if (Array.isArray(rep.edited) && rep.edited.length) right.appendChild(el('span', 'tag tag-replay', 'edited: ' + rep.edited.join(', ')));
    heads.appendChild(left);
    heads.appendChild(right);
    wrap.appendChild(heads);

    const st = el('table', 'compare-table');
    const sr = el('tr', statusLine(orig) === statusLine(rep) ? 'cmp-same' : 'cmp-changed');
    sr.appendChild(el('th', null, 'Status line'));
    for (const d of [orig, rep]) {
      const td = el('td');
      td.appendChild(el('span', statusClass(d), statusLabel(d)));
      td.appendChild(document.createTextNode(' ' + statusLine(d)));
      sr.appendChild(td);
    }
    st.appendChild(sr);
    wrap.appendChild(compareSection('Status', st));

    const hd = compareHeaders(orig.response_headers, rep.response_headers);
    const hbox = el('div');
    if (hd.rows.length) {
      const t = el('table', 'compare-table');
      const hr = el('tr');
      for (const x of ['Header', 'Original', 'Replay', '']) hr.appendChild(el('th', null, x));
      t.appendChild(hr);
      for (const [kind, name, a, b] of hd.rows) {
        const tr = el('tr', 'cmp-' + kind);
        tr.appendChild(el('th', null, name));
        tr.appendChild(el('td', 'cmp-value', a || '—'));
        tr.appendChild(el('td', 'cmp-value', b || '—'));
        tr.appendChild(el('td', 'cmp-kind', kind));
        t.appendChild(tr);
      }
      hbox.appendChild(t);
    }
    hbox.appendChild(el('p', 'compare-note', hd.same + ' header' + (hd.same === 1 ? '' : 's') + ' unchanged' +
      (hd.rows.length ? '' : '; none added, removed or changed') + '.'));
    wrap.appendChild(compareSection('Response headers', hbox));
    compareBodies(orig, rep, wrap);
    return wrap;
  }

  function compareView(d) {
    const holder = el('div', 'compare-holder');
    const show = (orig) => {
      if (S.detail !== d || S.tab !== 'compare') return;
      holder.replaceChildren(renderCompare(orig, d));
    };
    const cached = S.cache.get(d.replay_of);
    if (cached) {
      show(cached);
      return holder;
    }
    const box = el('div', 'panel-notice notice-loading');
    box.appendChild(el('div', 'notice-title', 'Loading…'));
    holder.appendChild(box);
    api('GET', idPath(d.replay_of)).then((orig) => {
      if (!orig || orig.id !== d.replay_of) throw new Error('unexpected answer');
      show(orig);
    }).catch((e) => {
      if (S.detail !== d || S.tab !== 'compare') return;
      const n = el('div', 'panel-notice notice-' + (e.status === 404 ? 'gone' : 'error'));
      n.appendChild(el('div', 'notice-title', e.status === 404 ? 'The original request is no longer available'
        : 'Could not load the original request'));
      n.appendChild(el('div', 'notice-text', e.status === 404 ? 'It was evicted from the inspector buffer or cleared.' : e.message));
      holder.replaceChildren(n);
    });
    return holder;
  }

  // ------------------------------------------------------------------- keys

  function isTextField(t) {
    if (!t || !t.tagName) return false;
    if (t.isContentEditable) return true;
    const tag = t.tagName.toLowerCase();
    if (tag === 'textarea' || tag === 'select') return true;
    if (tag !== 'input') return false;
    const type = (t.getAttribute('type') || 'text').toLowerCase();
    return ['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file'].indexOf(type) < 0;
  }

  function onKey(ev) {
    if (ev.ctrlKey || ev.altKey || ev.metaKey) return;
    if (ui.editDialog.open || !ui.harMenu.hidden) {
      if (ev.key === 'Escape' && !ui.harMenu.hidden) closeHarMenu();
      return;
    }
    const t = ev.target;
    if (t === ui.filter) {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ui.filter.value = '';
        setFilter('');
        ui.filter.blur();
        ui.list.focus();
      } else if (ev.key === 'ArrowDown') {
        ev.preventDefault();
        ui.list.focus();
        moveSelection(1);
      }
      return;
    }
    if (isTextField(t)) return;
    switch (ev.key) {
      case 'ArrowDown':
      case 'j':
        ev.preventDefault();
        moveSelection(1);
        break;
      case 'ArrowUp':
      case 'k':
        ev.preventDefault();
        moveSelection(-1);
        break;
      case '/':
        ev.preventDefault();
        ui.filter.focus();
        ui.filter.select();
        break;
      case 'Escape':
        if (S.selected) {
          ev.preventDefault();
          deselect();
        }
        break;
      default:
        break;
    }
  }

  // ------------------------------------------------------------------ start

  function start() {
    ui = {
      list: $('list'), count: $('count'), note: $('list-note'), filter: $('filter'),
      strip: $('tunnel-strip'), live: $('live'), liveLabel: $('live-label'), clear: $('clear'),
      emptyState: $('empty-state'), detail: $('detail'), dMethod: $('d-method'), dURL: $('d-url'),
      dMeta: $('d-meta'), replay: $('d-replay'), curl: $('d-curl'), replayNote: $('d-replay-note'),
      tabs: $('d-tabs'), panel: $('d-panel'), toast: $('toast'),
      edit: $('d-edit'), editDialog: $('edit-dialog'), editMethod: $('edit-method'), editTarget: $('edit-target'),
      editHeaders: $('edit-headers'), editBody: $('edit-body'), editNote: $('edit-note'), editSend: $('edit-send'),
      editCancel: $('edit-cancel'), harButton: $('export-har'), harMenu: $('har-menu'), harScope: $('har-scope'),
      harSecrets: $('har-secrets'), harWarning: $('har-warning'), harDownload: $('har-download'),
      harMasked: $('har-masked'),
    };
    ui.list.addEventListener('click', (ev) => {
      const row = ev.target.closest ? ev.target.closest('li.row') : null;
      if (row && rowIds.has(row)) select(rowIds.get(row));
    });
    ui.tabs.addEventListener('click', (ev) => {
      const b = ev.target.closest ? ev.target.closest('.tab') : null;
      if (b) setTab(b.dataset.tab);
    });
    ui.list.addEventListener('scroll', () => { S.scrolled = ui.list.scrollTop > 0; }, { passive: true });
    ui.filter.addEventListener('input', () => setFilter(ui.filter.value));
    ui.replay.addEventListener('click', replay);
    ui.curl.addEventListener('click', copyCurl);
    ui.clear.addEventListener('click', clearRequests);
    ui.edit.addEventListener('click', openEditor);
    ui.editSend.addEventListener('click', sendEdited);
    ui.editCancel.addEventListener('click', () => ui.editDialog.close());
    ui.editDialog.addEventListener('close', () => { S.editing = null; });
    ui.harButton.addEventListener('click', () => (ui.harMenu.hidden ? openHarMenu() : closeHarMenu()));
    ui.harSecrets.addEventListener('change', updateHarLink);
    ui.harDownload.addEventListener('click', () => setTimeout(closeHarMenu, 0));
    document.addEventListener('click', (ev) => {
      if (!ui.harMenu.hidden && !ui.harMenu.contains(ev.target) && !ui.harButton.contains(ev.target)) closeHarMenu();
    });
    ui.toast.addEventListener('click', () => { ui.toast.hidden = true; });
    document.addEventListener('keydown', onKey);

    setLive('connecting');
    updateCounts();
    renderEmptyState();
    refresh();
    loadTunnels();
    loadSettings();
    connect();
    setInterval(refreshAges, POLL_MS);
    setInterval(loadTunnels, POLL_MS);
  }

  // Pure helpers, reachable from the browser tests.
  window.halvarinInspector = {
    fmtDuration, fmtSize, fmtAge, fmtClock, hexDump, prettyText, curlCommand, normaliseTunnels, lineDiff, sha256Hex,
    maskValue, isSecret, matchesFilter:
      (s, text) => {
        const tokens = S.tokens;
        S.tokens = str(text).toLowerCase().split(/\s+/).filter(Boolean);
        const ok = matches({ s: s, hay: haystack(s) });
        S.tokens = tokens;
        return ok;
      },
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
