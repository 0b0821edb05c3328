// The built-in test page in headless Chromium against the example echo server:
// the page and the library load from the server itself, a text and a binary
// message come back echoed as text and as binary, the browser negotiated
// permessage-deflate, and the close is clean.
//
//   node builtin_page.mjs <ws_echo_server> [chromium]
//
// The server is started with "--port 0 --deflate"; it prints its port as the
// first line and runs until its standard input closes.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { startServer as launch, stopServer as halt } from './server_process.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../node/package.json'));
const { chromium } = require('playwright-core');

const serverPath = process.argv[2];
const chromiumPath = process.argv[3] || '/usr/bin/chromium';
// "--engine": the server runs its connections on the event engine.
const engine = process.argv.includes('--engine');
if (!serverPath) {
  console.error('usage: node builtin_page.mjs <ws_echo_server> [chromium]');
  process.exit(2);
}

const STEP_MS = 15000;
let server = null;
let browser = null;

// The whole run is bounded, whatever hangs.
const deadline = setTimeout(() => finish(new Error('timed out after 90 s')), 90000);

async function startServer() {
  let port;
  ({ proc: server, port } = await launch(serverPath, ['--port', '0', '--deflate', ...(engine ? ['--engine'] : [])]));
  return port;
}

const stopServer = () => halt(server);

let finishing = false;
async function finish(error) {
  if (finishing) return;
  finishing = true;
  clearTimeout(deadline);
  try {
    if (browser) await browser.close();
  } catch (e) {
    console.error('closing the browser:', e.message);
  }
  await stopServer();
  if (error) {
    console.error('FAIL:', error.stack || error.message);
    process.exit(1);
  }
  console.log('builtin page: all checks passed');
  process.exit(0);
}

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok - ${what}`);
}

// Waits until the page log holds an entry equal to text; returns the log.
async function waitForLog(page, text) {
  try {
    await page.waitForFunction(
      (t) => Array.from(document.querySelectorAll('#log li')).some((li) => li.textContent === t),
      text, { timeout: STEP_MS });
  } catch (e) {
    const log = await page.$$eval('#log li', (items) => items.map((li) => li.textContent));
    throw new Error(`no log entry ${JSON.stringify(text)}; log: ${JSON.stringify(log)}`);
  }
}

function hex(bytes) {
  return Array.from(bytes.slice(0, 16), (b) => b.toString(16).padStart(2, '0')).join(' ');
}

async function run() {
  const port = await startServer();
  console.log(`server on port ${port}`);

  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'], headless: true });
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_MS);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));

  // The upgrade's response headers as the browser saw them.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const handshakes = [];
  cdp.on('Network.webSocketHandshakeResponseReceived', (e) => handshakes.push(e.response));

  const origin = `http://127.0.0.1:${port}`;
  const response = await page.goto(`${origin}/nyxWebSockets.html`);
  check(response && response.status() === 200, 'the test page is served');
  check((response.headers()['content-type'] || '').startsWith('text/html'), 'as text/html');
  check(await page.title() === 'nyxWebSockets', 'its title is nyxWebSockets');
  check(await page.textContent('h1') === 'nyxWebSockets', 'its heading is nyxWebSockets');
  check(await page.evaluate(() => typeof nyxWebSocket === 'function'),
        'the library loaded from the filled-in script address');
  check(await page.inputValue('#url') === `ws://127.0.0.1:${port}`, 'the socket address is filled in');

  await page.click('#open');
  await waitForLog(page, '#connected');
  check(true, 'the socket opens');
  check(await page.getAttribute('#status', 'class') === 'online', 'the status line shows online');

  const text = 'Hello nyx \u00e9\u20ac \ud83d\ude00';
  await page.fill('#message', text);
  await page.click('#send');
  await waitForLog(page, `#received:${text}`);
  check(true, 'a text comes back as the same text');

  const bytes = new TextEncoder().encode(text);
  await page.click('#sendbin');
  await waitForLog(page, `#received:binary ${bytes.length} bytes: ${hex(bytes)}`);
  check(true, 'a binary message comes back as binary with the same bytes');

  // Long and repetitive: the compressed path in both directions.
  const long = 'nyxWebSockets '.repeat(5000);
  await page.fill('#message', long);
  await page.click('#send');
  await waitForLog(page, `#received:${long}`);
  check(true, 'a 70000-byte text comes back whole');

  const upgrade = handshakes.find((r) => r.status === 101);
  check(upgrade, 'the browser saw a 101 answer to its upgrade');
  const extensions = Object.entries(upgrade.headers)
    .filter(([name]) => name.toLowerCase() === 'sec-websocket-extensions')
    .map(([, value]) => value).join(', ');
  check(/^\s*permessage-deflate\b/i.test(extensions),
        `permessage-deflate negotiated (Sec-WebSocket-Extensions: ${extensions})`);

  await page.click('#close');
  await waitForLog(page, '#disconnected:true');
  check(true, 'the close is clean');
  check(await page.getAttribute('#status', 'class') === 'offline', 'the status line shows offline');
  check(pageErrors.length === 0, `no script errors on the page ${JSON.stringify(pageErrors)}`);
}

run().then(() => finish(), (e) => finish(e));
