// The OAuth2 code grant with headless Chromium as the browser:
//   1. our client (oauth2_client_peer, mode browser) against our server
//      (oauth2_server_peer) over TLS: Chromium opens the authorization URL,
//      allows the app and signs in on our page (a wrong password first,
//      which must give no code), is sent to the client's redirect listener;
//      the client's token, and the one a refresh gives, open HTTP requests
//      and WebSockets the server guards, the replaced one no more. Our
//      server has no client-credentials grant: unsupported_grant_type.
//   2. our client (mode code) against oauth2-mock-server: Chromium follows
//      the authorization URL to the mock, which redirects to the listener.
// Servers listen on 127.0.0.1 on ports picked at run time.
//
//   node oauth2_browser_interop.mjs <client peer> <server peer> <make_tls_test_certs.sh> [chromium]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { OAuth2Server } from 'oauth2-mock-server';
import WebSocket from 'ws';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const [clientPeer, serverPeer, certScript, chromiumArg] = process.argv.slice(2);
const chromiumPath = chromiumArg || '/usr/bin/chromium';
if (!clientPeer || !serverPeer || !certScript) {
  console.error('usage: node oauth2_browser_interop.mjs <client peer> <server peer> <make_tls_test_certs.sh> [chromium]');
  process.exit(2);
}

const STEP_MS = 20000;
const SUCCESS_PAGE = 'The operation was successful, you can close your browser now.';
// HTML-special characters: the page must show the name as text.
const APP_NAME = 'Chromium <test> & "app"';
const failures = [];
function check(name, ok, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : ` (${detail})`}`);
  if (!ok) failures.push(name);
}

const programs = [];
// A peer program: its output lines, commands on its input.
class Program {
  constructor(name, file, args) {
    this.name = name;
    this.lines = [];
    this.proc = spawn(file, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve(code ?? signal)));
    this.proc.on('error', (e) => this.lines.push(`(spawn failed: ${e.message})`));
    this.proc.stdin.on('error', () => {});
    createInterface({ input: this.proc.stdout }).on('line', (l) => this.lines.push(l));
    createInterface({ input: this.proc.stderr }).on('line', (l) => console.error(`[${name}] ${l}`));
    programs.push(this);
  }

  running() { return this.proc.exitCode === null && this.proc.signalCode === null; }

  send(line) { this.proc.stdin.write(`${line}\n`); }

  // The nth line (from 1) that starts with prefix.
  async waitLine(prefix, nth = 1) {
    for (const end = Date.now() + STEP_MS; ;) {
      const found = this.lines.filter((l) => l.startsWith(prefix));
      if (found.length >= nth) return found[nth - 1];
      if (!this.running() || Date.now() > end) {
        throw new Error(`${this.name}: no line "${prefix}" #${nth}; output: ${this.lines.join(' | ')}`);
      }
      await sleep(20);
    }
  }

  // Closes its input and waits for its exit code (killed after 20 s).
  async quit() {
    if (this.running()) this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 20000);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}

const dir = mkdtempSync(join(tmpdir(), 'nyx-oauth2-browser-'));
execFileSync('bash', [certScript, dir]);
const caFile = join(dir, 'ca.pem');
const ca = readFileSync(caFile);

function request(url, token) {
  return new Promise((resolve, reject) => {
    const headers = token ? { Authorization: `Bearer ${token}` } : {};
    https.get(url, { ca, headers }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

// "echo <text>" when the upgrade with the token was taken and a text came
// back, else "refused <status or error>".
function socket(url, token) {
  return new Promise((resolve) => {
    const headers = token ? { Authorization: `Bearer ${token}` } : {};
    const ws = new WebSocket(url, { ca, headers });
    const timer = setTimeout(() => { ws.terminate(); resolve('refused (timeout)'); }, STEP_MS);
    const done = (result) => { clearTimeout(timer); resolve(result); };
    ws.on('open', () => ws.send('hello nyx'));
    ws.on('message', (data) => { done(`echo ${data}`); ws.close(); });
    ws.on('unexpected-response', (req, res) => { done(`refused ${res.statusCode}`); req.destroy(); });
    ws.on('error', (e) => done(`refused ${e.message}`));
  });
}

// Allows the app on the authorization page and posts the sign-in form;
// returns the answer to the post.
async function signIn(page, user, password) {
  await page.click('#allow');
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', password);
  const posted = page.waitForResponse((r) => r.request().method() === 'POST');
  await page.click('form button[type=submit]');
  return posted;
}

async function ourServer(browser) {
  const server = new Program('server', serverPeer,
    [join(dir, 'server.pem'), join(dir, 'server.key'), '-', '/authorize', '/token']);
  const port = Number.parseInt(await server.waitLine(''), 10);
  const base = `https://127.0.0.1:${port}`;
  const client = new Program('client', clientPeer, ['browser', base, caFile]);
  const listen = (await client.waitLine('listen ')).slice(7);
  check('our server: the listener is on loopback', /^http:\/\/127\.0\.0\.1:\d+$/.test(listen), listen);
  server.send(`register ${listen} ${APP_NAME}`);
  const [, id, secret] = (await server.waitLine('app ')).split(' ');
  client.send(`${id} ${secret}`);
  const authorizationURL = (await client.waitLine('open ')).slice(5);
  check('our server: the client opens our authorization endpoint',
    authorizationURL.startsWith(`${base}/authorize?response_type=code&client_id=${id}&`), authorizationURL);

  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const scriptErrors = [];
  context.on('page', (p) => p.on('pageerror', (e) => scriptErrors.push(e.message)));
  let page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  let shown = await page.goto(authorizationURL);
  check('our server: Chromium shows the authorization page',
    shown.status() === 200 && await page.title() === 'OAuth2 Authorization', `${shown.status()}`);
  const about = await page.textContent('.authorize');
  check('our server: the page names the app as text and the scopes',
    about.includes(`The app ${APP_NAME} would like`) && about.includes('Scopes: read write'), about);
  // Allow slides the sign-in form into view, Go Back slides it out.
  const slid = async () => page.$eval('#container', (c) => c.classList.contains('right-panel-active'));
  await page.click('#allow');
  const allowed = await slid();
  await page.click('#goBack');
  check('our page: Allow and Go Back move the panels', allowed && !await slid());

  // Every address Chromium asks for.
  const asked = [];
  context.on('request', (r) => asked.push(r.url()));
  const wrong = await signIn(page, 'alice', 'guess');
  check('wrong password: refused', wrong.status() === 404 && wrong.url().startsWith(`${base}/authorize?`),
    `${wrong.status()} ${wrong.url()}`);
  check('wrong password: Chromium never went to the listener', !asked.some((u) => u.startsWith(listen)),
    asked.join(' '));
  check('wrong password: no code reached the client', !client.lines.some((l) => /^(code|access|autherror) /.test(l)),
    client.lines.join(' | '));

  // A new authorization with the same URL in a new tab, now with the right
  // password (the old tab may still be showing Chromium's error page).
  await page.close();
  page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  shown = await page.goto(authorizationURL);
  check('our server: the page is served again', shown.status() === 200);
  const signed = await signIn(page, 'alice', 'wonder land');
  const location = signed.headers().location || '';
  check('sign-in: redirected to the listener with a code', signed.status() === 302 &&
    location.startsWith(`${listen}?code=`), `${signed.status()} ${location}`);
  await page.waitForURL((u) => u.origin === listen);
  await page.waitForLoadState();
  check('sign-in: Chromium shows the client\'s page', (await page.textContent('body')).trim() === SUCCESS_PAGE,
    await page.content());
  const code = new URL(location || 'http://x').searchParams.get('code');
  check('sign-in: the client took that code', await client.waitLine('code ') === `code ${code}` &&
    client.lines.filter((l) => l.startsWith('code ')).length === 1, client.lines.join(' | '));
  const access = await client.waitLine('access ');
  const token = (await client.waitLine('token ')).split(' ')[2];
  check('token: a bearer token with a lifetime and a refresh token',
    /^access Bearer \d+ refresh [0-9a-f]{64}$/.test(access) && access.endsWith(` ${token}`), access);
  check('our page: no script errors', scriptErrors.length === 0, scriptErrors.join(' | '));
  await context.close();

  const data = `${base}/data`;
  const ws = `wss://127.0.0.1:${port}/chat`;
  check('token: opens a guarded HTTP request', JSON.stringify(await request(data, token)) ===
    JSON.stringify({ status: 200, body: 'data at /data' }));
  check('token: none is refused', (await request(data)).status === 401);
  check('token: opens a WebSocket', await socket(ws, token) === 'echo hello nyx');
  check('token: no WebSocket without it', (await socket(ws)).startsWith('refused'));

  client.send('refresh');
  const refreshed = await client.waitLine('refreshed ');
  const fresh = refreshed.split(' ')[3];
  check('refresh: a new token', /^refreshed Bearer \d+ [0-9a-f]{64}$/.test(refreshed) && fresh !== token, refreshed);
  check('refresh: the new token opens HTTP and a WebSocket', (await request(data, fresh)).status === 200 &&
    await socket(ws, fresh) === 'echo hello nyx');
  check('refresh: the replaced token is refused', (await request(data, token)).status === 401 &&
    (await socket(ws, token)).startsWith('refused'));
  client.send('refresh');
  const again = (await client.waitLine('refreshed ', 2)).split(' ')[3];
  check('refresh: again, from the same refresh token', again !== fresh && (await request(data, again)).status === 200);

  check('our server: the client ends cleanly', await client.quit() === 0, client.lines.join(' | '));
  check('our server: stop ends the timer and the listener', client.lines.includes('stopped timer 0 listener off'),
    client.lines.join(' | '));

  // Only the code and refresh grants exist here.
  const cc = new Program('client cc', clientPeer, ['cc', base, caFile]);
  check('client credentials: refused', await cc.quit() === 1 &&
    cc.lines.includes('tokenerror unsupported_grant_type|Unsupported grant_type'), cc.lines.join(' | '));
  check('our server: ends cleanly', await server.quit() === 0);
}

async function mockServer(browser) {
  const mock = new OAuth2Server(join(dir, 'server.key'), join(dir, 'server.pem'));
  await mock.issuer.keys.generate('RS256');
  await mock.start(0, '127.0.0.1');
  const issuer = `https://127.0.0.1:${mock.address().port}`;
  mock.issuer.url = issuer;
  const grants = [];
  // A refresh answered with expires_in 1 makes the client's timer refresh too.
  mock.service.on('beforeResponse', (response, req) => {
    if (req.body.grant_type === 'refresh_token') response.body.expires_in = 1;
    grants.push({ grant: req.body.grant_type, token: response.body.access_token });
  });
  try {
    const client = new Program('client code', clientPeer, ['code', issuer, caFile]);
    const url = new URL((await client.waitLine('open ')).slice(5));
    const redirect = url.searchParams.get('redirect_uri');
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const landed = await page.goto(url.href);
    check('mock: Chromium lands on the listener', new URL(page.url()).origin === redirect &&
      landed.status() === 200 && (await page.textContent('body')).trim() === SUCCESS_PAGE, page.url());
    check('mock: the state came back', new URL(page.url()).searchParams.get('state') === url.searchParams.get('state'));
    await context.close();
    check('mock: the client ends cleanly', await client.quit() === 0, client.lines.join(' | '));
    check('mock: code, refresh, timer refresh', JSON.stringify(grants.map((g) => g.grant)) ===
      JSON.stringify(['authorization_code', 'refresh_token', 'refresh_token']), JSON.stringify(grants));
    check('mock: the token reported', client.lines.includes(`token Bearer ${grants[0]?.token}`), client.lines.join(' | '));
  } finally {
    await mock.stop();
  }
}

let browser = null;
const deadline = setTimeout(() => {
  console.log('FAIL timed out');
  for (const p of programs) p.proc.kill('SIGKILL');
  process.exit(1);
}, 180000);
try {
  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'], headless: true });
  await ourServer(browser);
  await mockServer(browser);
} catch (e) {
  check(`run: ${e?.stack || e}`, false);
}
if (browser) await browser.close().catch(() => {});
for (const p of programs) if (p.running()) p.proc.kill('SIGKILL');
rmSync(dir, { recursive: true, force: true });
clearTimeout(deadline);
console.log(failures.length ? `${failures.length} failed` : 'all passed');
process.exit(failures.length ? 1 : 0);
