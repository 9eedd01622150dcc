// Small helpers that read and drive the inspector page the way a user sees it.
'use strict';

// Records when the list first holds 200 rows and when that frame was drawn, and
// watches frame gaps on demand.
async function instrumentReady(page) {
  await page.addInitScript(() => {
    window.__listInsertedAt = 0;
    window.__listReadyAt = 0;
    const watch = () => {
      const list = document.getElementById('list');
      if (!list) return void requestAnimationFrame(watch);
      const obs = new MutationObserver(() => {
        if (!window.__listInsertedAt && list.childElementCount >= 200) {
          window.__listInsertedAt = performance.now();
          obs.disconnect();
          // The frame after the insertion is the one that shows it.
          requestAnimationFrame(() => setTimeout(() => { window.__listReadyAt = performance.now(); }, 0));
        }
      });
      obs.observe(list, { childList: true });
    };
    document.addEventListener('DOMContentLoaded', watch);
    let state = null;
    window.P_startFrameWatch = () => {
      state = { frames: 0, maxGap: 0, longFrames: 0, last: performance.now(), on: true };
      const tick = (t) => {
        if (!state.on) return;
        const gap = t - state.last;
        state.last = t;
        state.frames++;
        if (gap > state.maxGap) state.maxGap = gap;
        if (gap > 50) state.longFrames++;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    };
    window.P_stopFrameWatch = () => {
      state.on = false;
      return { frames: state.frames, maxGap: state.maxGap, longFrames: state.longFrames };
    };
  });
}

function waitLive(page) {
  return page.waitForFunction(() => document.getElementById('live-label').textContent === 'Live', null, { timeout: 15000 });
}

function text(page, selector) {
  return page.$eval(selector, (e) => e.textContent);
}

// The list rows as the user reads them; only the visible ones when asked.
function rows(page, visibleOnly) {
  return page.$$eval('#list .row', (lis, vis) => lis.filter((li) => !vis || !li.hidden).map((li) => ({
    method: li.querySelector('.method').textContent,
    url: li.querySelector('.row-url').textContent,
    status: li.querySelector('.status').textContent,
    tags: [...li.querySelectorAll('.tag')].map((t) => t.textContent),
    selected: li.getAttribute('aria-selected') === 'true',
  })), !!visibleOnly);
}

function waitTopRow(page, method, url) {
  return page.waitForFunction(([m, u]) => {
    const top = document.querySelector('#list .row');
    return top && top.querySelector('.method').textContent === m && top.querySelector('.row-url').textContent === u;
  }, [method, url], { timeout: 10000 });
}

async function setFilter(page, value) {
  await page.fill('#filter', value);
}

function selectedURL(page) {
  return page.evaluate(() => {
    const r = document.querySelector('#list .row[aria-selected="true"]');
    return r ? r.querySelector('.row-url').textContent : null;
  });
}

function selectedID(page) {
  return page.evaluate(() => {
    const sel = document.querySelector('#list .row[aria-selected="true"]');
    return sel ? sel.dataset.id : null;
  });
}

async function selectRow(page, method, url) {
  const handle = await page.evaluateHandle(([m, u]) => [...document.querySelectorAll('#list .row')].find((li) =>
    li.querySelector('.method').textContent === m && li.querySelector('.row-url').textContent === u), [method, url]);
  const row = handle.asElement();
  if (!row) throw new Error('no row ' + method + ' ' + url);
  await row.click();
  await page.waitForFunction(() => !document.querySelector('#d-panel .notice-loading'));
}

async function openTab(page, label) {
  await page.click('#d-tabs .tab:has-text("' + label + '")');
  await page.waitForFunction((l) => {
    const t = document.querySelector('#d-tabs .tab[aria-selected="true"]');
    return t && t.firstChild.textContent === l;
  }, label);
}

// The Summary tab as a flat name → value map.
function summary(page) {
  return page.$$eval('#d-panel dl.kv', (dls) => {
    const out = {};
    for (const dl of dls) {
      const dts = dl.querySelectorAll('dt');
      for (const dt of dts) {
        const key = dt.textContent;
        if (!(key in out)) out[key] = dt.nextElementSibling.textContent;
      }
    }
    return out;
  });
}

module.exports = {
  instrumentReady, waitLive, text, rows, waitTopRow, setFilter, selectedURL, selectedID, selectRow, openTab,
  summary,
};
