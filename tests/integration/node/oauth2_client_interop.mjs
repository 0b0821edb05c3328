// The OAuth2 client (argv[2], oauth2_client_peer) against oauth2-mock-server
// over TLS on 127.0.0.1 with a certificate made here. This script is the
// browser: it follows the authorization URL the peer would open and the
// mock's redirect to the peer's local listener. Checks client credentials,
// the code grant, refresh (answered with expires_in 1, so the peer's timer
// refreshes a second later), a spoiled state, and the token sent by
// TnyxIdHTTP and the WebSocket client. Exits 1 on any failure.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { OAuth2Server } from 'oauth2-mock-server';
import { WebSocketServer } from 'ws';

const peer = process.argv[2];
const failures = [];
function check(name, ok, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : ` (${detail})`}`);
  if (!ok) failures.push(name);
}

const dir = mkdtempSync(join(tmpdir(), 'nyx-oauth2-'));
const keyFile = join(dir, 'key.pem');
const certFile = join(dir, 'cert.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
  '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', keyFile, '-out', certFile], { stdio: 'ignore' });
const ca = readFileSync(certFile);

const mock = new OAuth2Server(keyFile, certFile);
await mock.issuer.keys.generate('RS256');
await mock.start(0, '127.0.0.1');
const issuer = `https://127.0.0.1:${mock.address().port}`;
mock.issuer.url = issuer;
// Each token request: its form and the access token given.
let requests = [];
mock.service.on('beforeResponse', (response, req) => {
  if (req.body.grant_type === 'refresh_token') response.body.expires_in = 1;
  requests.push({ body: req.body, token: response.body.access_token, refresh: response.body.refresh_token });
});

function get(url, options = {}) {
  return new Promise((resolve, reject) => {
    const lib = url.startsWith('https:') ? https : http;
    lib.get(url, { ca, ...options }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    }).on('error', reject);
  });
}

// Runs the peer; onLine may answer its lines (as the browser).
function runPeer(args, onLine = async () => {}) {
  return new Promise((resolve) => {
    const child = spawn(peer, [args[0], issuer, certFile, ...args.slice(1)]);
    const lines = [];
    const pending = [];
    createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line);
      pending.push(onLine(line).catch((e) => check(`browser step: ${e}`, false)));
    });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill(), 60000);
    child.on('close', async (code) => {
      clearTimeout(timer);
      await Promise.all(pending);
      resolve({ code, lines, out: lines.join('\n') + err });
    });
  });
}

const line = (lines, prefix) => lines.find((l) => l.startsWith(prefix)) || '';

// Follows the authorization URL; aSpoil changes the state in the redirect.
async function playBrowser(openLine, spoil) {
  const url = new URL(openLine.slice(5));
  const state = url.searchParams.get('state') || '';
  const authorize = await get(url.href);
  const target = new URL(authorize.headers.location);
  if (spoil) target.searchParams.set('state', 'F'.repeat(32));
  const page = await get(target.href);
  return { url, state, authorize, target, page };
}

async function clientCredentials() {
  requests = [];
  const { code, lines, out } = await runPeer(['cc']);
  check('client credentials: exit', code === 0, out);
  check('client credentials: one request', requests.length === 1, JSON.stringify(requests));
  const r = requests[0] || { body: {} };
  check('client credentials: form', r.body.grant_type === 'client_credentials' && r.body.scope === 'read write' &&
    r.body.client_id === 'nyx-client' && r.body.client_secret === 's&cret=1', JSON.stringify(r.body));
  check('client credentials: token reported', line(lines, 'token ') === `token Bearer ${r.token}`, out);
}

async function codeGrant() {
  requests = [];
  let browser = null;
  const { code, lines, out } = await runPeer(['code'], async (l) => {
    if (l.startsWith('open ')) browser = await playBrowser(l, false);
  });
  check('code grant: exit', code === 0, out);
  check('code grant: browser opened', browser !== null, out);
  if (!browser) return;
  const redirect = browser.url.searchParams.get('redirect_uri') || '';
  check('code grant: authorization URL', browser.url.origin + browser.url.pathname === `${issuer}/authorize` &&
    browser.url.searchParams.get('response_type') === 'code' && browser.url.searchParams.get('client_id') === 'nyx-client' &&
    browser.url.searchParams.get('scope') === 'read write' && /^[0-9A-F]{32}$/.test(browser.state) &&
    /^http:\/\/127\.0\.0\.1:\d+$/.test(redirect), browser.url.href);
  check('code grant: mock redirected to the listener', browser.authorize.status === 302 &&
    browser.target.origin === redirect && browser.target.searchParams.get('state') === browser.state,
  browser.authorize.headers.location);
  check('code grant: browser page', browser.page.status === 200 &&
    browser.page.body === 'The operation was successful, you can close your browser now.', JSON.stringify(browser.page));
  const grants = requests.map((r) => r.body.grant_type);
  check('code grant: code, refresh, timer refresh',
    JSON.stringify(grants) === JSON.stringify(['authorization_code', 'refresh_token', 'refresh_token']), grants.join());
  const first = requests[0] || { body: {} };
  check('code grant: token form', first.body.code === browser.target.searchParams.get('code') &&
    first.body.redirect_uri === redirect && first.body.client_secret === 's&cret=1', JSON.stringify(first.body));
  check('code grant: token reported', line(lines, 'token ') === `token Bearer ${first.token}`, out);
  const refreshed = lines.filter((l) => l.startsWith('refreshed '));
  check('refresh: both reported', refreshed.length === 2 && refreshed[1] === `refreshed Bearer 1 ${requests[2]?.token}`,
    out);
  check('refresh: each used the refresh token last given', requests[1]?.body.refresh_token === first.refresh &&
    requests[2]?.body.refresh_token === (requests[1]?.refresh || first.refresh), JSON.stringify(requests));
  check('stop: timer and listener ended', lines.includes('stopped timer 0 listener off'), out);
}

async function spoiledState() {
  requests = [];
  let browser = null;
  const { code, lines, out } = await runPeer(['badstate'], async (l) => {
    if (l.startsWith('open ')) browser = await playBrowser(l, true);
  });
  check('wrong state: exit', code === 0, out);
  check('wrong state: page 500', browser?.page.status === 500, JSON.stringify(browser?.page));
  check('wrong state: reported', line(lines, 'autherror ') ===
    `autherror |State Value ${'F'.repeat(32)} is different from request ${browser?.state}`, out);
  check('wrong state: consumer failed', line(lines, 'waiterror ').startsWith('waiterror Error . State Value'), out);
  check('wrong state: no token request', requests.length === 0, JSON.stringify(requests));
  check('wrong state: listener stopped', lines.includes('listener off'), out);
}

async function bearer() {
  requests = [];
  const seen = [];
  const web = http.createServer((req, res) => {
    seen.push(`http ${req.headers.authorization}`);
    res.end(req.headers.authorization || 'none');
  });
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((r) => wss.on('listening', r));
  wss.on('connection', (ws, req) => { seen.push(`ws ${req.headers.authorization}`); });
  const { code, lines, out } = await runPeer(['bearer', `http://127.0.0.1:${web.address().port}/api`,
    String(wss.address().port)]);
  check('bearer: exit', code === 0, out);
  const tokens = requests.map((r) => r.token);
  check('bearer: TnyxIdHTTP sent the token', line(lines, 'http ') === `http Bearer ${tokens[0]}` &&
    seen[0] === `http Bearer ${tokens[0]}`, `${out} ${JSON.stringify(seen)}`);
  const wsSeen = seen.find((s) => s.startsWith('ws ')) || '';
  check('bearer: WebSocket client sent the token', tokens.length === 2 && wsSeen === `ws Bearer ${tokens[1]}`,
    `${out} ${JSON.stringify(seen)}`);
  await new Promise((r) => web.close(r));
  await new Promise((r) => wss.close(r));
}

try {
  await clientCredentials();
  await codeGrant();
  await spoiledState();
  await bearer();
} catch (e) {
  check(`run: ${e?.stack || e}`, false);
}
await mock.stop();
rmSync(dir, { recursive: true, force: true });
console.log(`${failures.length ? failures.length + ' failed' : 'all passed'}`);
process.exit(failures.length ? 1 : 0);
