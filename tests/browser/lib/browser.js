// Debian's Chromium under playwright-core, with every console error, page
// error and content-security-policy violation collected for the suite to check.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.HALVARIN_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.HALVARIN_SHOTS ||
  path.resolve(__dirname, '../../../build/browser-shots');

async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// A fresh browser context for `origin`; `problems` collects what must never happen.
async function openPage(browser, origin, opts) {
  const o = opts || {};
  const context = await browser.newContext({
    viewport: o.viewport || { width: 1280, height: 800 },
    colorScheme: o.colorScheme || 'dark',
    reducedMotion: o.reducedMotion || 'reduce',
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: origin });
  const problems = [];
  const page = await context.newPage();
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push('console error: ' + msg.text());
  });
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  // Any script that runs because of captured data records itself here.
  await page.exposeFunction('__halvarinPwned', (what) => problems.push('injected code ran: ' + what));
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  page.problems = problems;
  // The browser logs every failed HTTP answer as a console error. A test that
  // provokes one on purpose names it here; every other failure counts.
  page.allowed = [];
  page.allowNetworkError = (re) => page.allowed.push(re);
  page.checkClean = async function () {
    const csp = await page.evaluate(() => window.__csp || []).catch(() => []);
    const network = /^console error: Failed to load resource: (.*)$/;
    return problems.filter((p) => {
      const m = network.exec(p);
      return !m || !page.allowed.some((re) => re.test(m[1]));
    }).concat(csp.map((c) => 'CSP violation: ' + c));
  };
  return { context, page, problems };
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

module.exports = { launch, openPage, shot, SHOTS };
