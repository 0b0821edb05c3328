// The OAuth2 provider gateway (argv[2], oauth2_provider_peer) with
// oauth2-mock-server as the outside provider, over TLS on 127.0.0.1 with a
// certificate made here. This script is the browser (its own cookie jar):
// the gateway's login path -> the mock's authorize endpoint -> back to the
// gateway's callback -> the cookie; then a private path passes with the
// cookie and is refused without it, and the gateway relays an API GET to
// the mock's userinfo endpoint with the provider's access token. With a
// Chromium path as argv[3] the same sign-in runs once more in headless
// Chromium, which follows the redirects and keeps the cookie itself.
// Exits 1 on any failure.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { OAuth2Server } from 'oauth2-mock-server';
import { chromium } from 'playwright-core';
import { check, failures, withTimeout } from './checks.mjs';

const peerPath = process.argv[2];
const chromiumPath = process.argv[3];
const dir = mkdtempSync(join(tmpdir(), 'nyx-oauth2-provider-'));
const keyFile = join(dir, 'key.pem');
const certFile = join(dir, 'cert.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
  '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', keyFile, '-out', certFile], { stdio: 'ignore' });
const ca = readFileSync(certFile);
// The certificate's key hash, so Chromium takes the certificate made here
// as valid.
const spki = execFileSync('sh', ['-c', `openssl x509 -in '${certFile}' -pubkey -noout | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64`]).toString().trim();

const mock = new OAuth2Server(keyFile, certFile);
await mock.issuer.keys.generate('RS256');
await mock.start(0, '127.0.0.1');
const issuer = `https://127.0.0.1:${mock.address().port}`;
mock.issuer.url = issuer;
const tokenRequests = [];
mock.service.on('beforeResponse', (response, req) => {
  tokenRequests.push({ body: req.body, token: response.body.access_token });
});
const userinfoAuth = [];
mock.service.on('beforeUserinfo', (response, req) => {
  userinfoAuth.push(req.headers.authorization);
  response.body = { sub: 'alice', seen: req.headers.authorization };
});

// The browser: one GET, no redirects followed, cookies from the jar.
const jar = new Map();
function get(url, { cookies = true } = {}) {
  const headers = {};
  if (cookies && jar.size) headers.cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
  return new Promise((resolve, reject) => {
    https.get(url, { ca, headers }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        for (const line of res.headers['set-cookie'] || []) {
          const [pair] = line.split(';');
          const at = pair.indexOf('=');
          jar.set(pair.slice(0, at).trim(), pair.slice(at + 1).trim());
        }
        resolve({ status: res.statusCode, headers: res.headers, body });
      });
    }).on('error', reject);
  });
}

async function inChromium(base) {
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true,
    args: ['--no-sandbox', `--ignore-certificate-errors-spki-list=${spki}`] });
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    const before = userinfoAuth.length;
    await page.goto(`${base}/login`);
    check('chromium: signed in after the redirects', page.url().startsWith(`${base}/login/callback?code=`) &&
      (await page.textContent('body')) === 'signed in at mock', page.url());
    const cookie = (await context.cookies(base)).find((c) => c.name === 'nyxOAuth2Token');
    check('chromium: cookie kept', cookie && /^[0-9a-f]{64}$/.test(cookie.value) && cookie.secure && cookie.httpOnly,
      JSON.stringify(cookie));
    const privatePage = await page.goto(`${base}/private`);
    check('chromium: private path', privatePage.status() === 200 && (await page.textContent('body')) === 'private ok',
      String(privatePage.status()));
    const me = await page.goto(`${base}/me`);
    const accessToken = tokenRequests[tokenRequests.length - 1]?.token;
    check('chromium: relay', me.status() === 200 && userinfoAuth.length === before + 1 &&
      userinfoAuth[before] === `Bearer ${accessToken}`, JSON.stringify(userinfoAuth));
    await context.clearCookies();
    check('chromium: refused once the cookie is gone', (await page.goto(`${base}/private`)).status() === 401);
  } finally {
    await browser.close();
  }
}

const peer = spawn(peerPath, [certFile, keyFile, issuer, certFile], { stdio: ['pipe', 'pipe', 'inherit'] });
const peerExit = new Promise((resolve) => peer.on('close', resolve));
try {
  const port = await withTimeout(new Promise((resolve) => {
    createInterface({ input: peer.stdout }).once('line', (l) => resolve(l.trim()));
  }), 20000, 'peer port');
  const base = `https://127.0.0.1:${port}`;

  const login = await get(`${base}/login`);
  const authorize = new URL(login.headers.location || 'http://none/');
  const state = authorize.searchParams.get('state') || '';
  check('login: 302 to the provider', login.status === 302 &&
    authorize.origin + authorize.pathname === `${issuer}/authorize`, `${login.status} ${login.headers.location}`);
  check('login: parameters', authorize.searchParams.get('response_type') === 'code' &&
    authorize.searchParams.get('client_id') === 'nyx-gateway' &&
    authorize.searchParams.get('redirect_uri') === `${base}/login/callback` &&
    authorize.searchParams.get('scope') === 'openid profile' && /^[0-9A-F]{32}$/.test(state), authorize.href);

  const provider = await get(authorize.href);
  const back = new URL(provider.headers.location || 'http://none/');
  check('provider: back to the callback', provider.status === 302 &&
    back.origin + back.pathname === `${base}/login/callback` && back.searchParams.get('state') === state,
  provider.headers.location);

  check('private: refused before signing in', (await get(`${base}/private`)).status === 401);
  const callback = await get(back.href);
  const cookie = jar.get('nyxOAuth2Token') || '';
  check('callback: signed in', callback.status === 200 && callback.body === 'signed in at mock',
    `${callback.status} ${callback.body}`);
  check('callback: cookie', /^[0-9a-f]{64}$/.test(cookie) &&
    (callback.headers['set-cookie'] || [])[0] === `nyxOAuth2Token=${cookie}; Secure; HttpOnly; Path=/`,
  JSON.stringify(callback.headers['set-cookie']));
  const exchange = tokenRequests[0]?.body || {};
  check('callback: code exchanged', tokenRequests.length === 1 && exchange.grant_type === 'authorization_code' &&
    exchange.code === back.searchParams.get('code') && exchange.redirect_uri === `${base}/login/callback` &&
    exchange.client_id === 'nyx-gateway' && exchange.client_secret === 'gw&secret', JSON.stringify(exchange));

  const withCookie = await get(`${base}/private`);
  check('private: passes with the cookie', withCookie.status === 200 && withCookie.body === 'private ok',
    `${withCookie.status} ${withCookie.body}`);
  const without = await get(`${base}/private`, { cookies: false });
  check('private: refused without the cookie', without.status === 401, String(without.status));
  const bearer = await new Promise((resolve, reject) => {
    https.get(`${base}/private`, { ca, headers: { authorization: `Bearer ${cookie}` } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
  check('private: passes with the local id as bearer', bearer === 200, String(bearer));
  check('public: open to all', (await get(`${base}/public`, { cookies: false })).status === 200);

  const me = await get(`${base}/me`);
  const accessToken = tokenRequests[0]?.token;
  check('relay: userinfo answered', me.status === 200 && JSON.parse(me.body || '{}').sub === 'alice',
    `${me.status} ${me.body}`);
  check('relay: with the provider token', userinfoAuth.length === 1 && userinfoAuth[0] === `Bearer ${accessToken}`,
    JSON.stringify(userinfoAuth));

  // A second callback with the same state is no longer the gateway's.
  const again = await get(back.href, { cookies: false });
  check('callback: used once', again.status === 200 && again.body === 'public /login/callback',
    `${again.status} ${again.body}`);

  if (chromiumPath) await inChromium(base);
} catch (e) {
  check(`run: ${e?.stack || e}`, false);
}
peer.stdin.end();
const code = await withTimeout(peerExit, 20000, 'peer exit').catch(() => { peer.kill(); return -1; });
check('peer: ended cleanly', code === 0, String(code));
await mock.stop();
rmSync(dir, { recursive: true, force: true });
console.log(`${failures.length ? failures.length + ' failed' : 'all passed'}`);
process.exit(failures.length ? 1 : 0);
