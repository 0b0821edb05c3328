// Headless Chromium submits an HTML form with files to the example file
// server: the page comes from the server's document root (a text field and
// one file input with "multiple", enctype multipart/form-data), the files set
// on the input have non-ASCII names, and after the submit every file lies in
// the upload folder byte for byte under its name and the answer lists the
// stored files and the field. Over HTTP/1.1 and over HTTP/2 (TLS with the
// test certificate, h2 by ALPN), each with a thread per connection and on
// the event engine.
//
//   node upload_form.mjs <file_server> <make_tls_test_certs.sh> [chromium]
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer as launch, stopServer as halt } from './server_process.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../node/package.json'));
const { chromium } = require('playwright-core');

const [serverPath, makeCerts, chromiumPath = '/usr/bin/chromium'] = process.argv.slice(2);
if (!serverPath || !makeCerts) {
  console.error('usage: node upload_form.mjs <file_server> <make_tls_test_certs.sh> [chromium]');
  process.exit(2);
}

const STEP_MS = 20000;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'upload_form.'));
let server = null;
let browser = null;
const failures = [];

// The whole run is bounded, whatever hangs.
const deadline = setTimeout(() => finish(new Error('timed out after 200 s')), 200000);

function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} - ${what}${condition || !detail ? '' : ` -- ${detail}`}`);
  if (!condition) failures.push(what);
}

async function startServer(args) {
  let port;
  ({ proc: server, port } = await launch(serverPath, ['--host', '127.0.0.1', '--port', '0', ...args]));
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
  fs.rmSync(work, { recursive: true, force: true });
  if (error) failures.push(error.stack || error.message);
  if (failures.length) {
    console.error(`FAIL: ${failures.join('; ')}`);
    process.exit(1);
  }
  console.log('upload form: all checks passed');
  process.exit(0);
}

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>upload</title></head><body>
<form action="/upload" method="post" enctype="multipart/form-data">
  <input type="text" name="note" id="note">
  <input type="file" name="files" id="files" multiple>
  <button type="submit" id="send">send</button>
</form>
</body></html>
`;

// Names the browser sends raw in UTF-8; contents that look like parts of a
// multipart body, random bytes over several reads, and an empty file.
const FILES = [
  { name: '\u00e9t\u00e9 \u65e5\u672c.txt', mimeType: 'text/plain',
    buffer: Buffer.from('line one\r\n--\r\n------WebKitFormBoundary\r\nGr\u00fc\u00dfe\n') },
  { name: 'donn\u00e9es \u00fc\u00df \ud83d\ude00.bin', mimeType: 'application/octet-stream',
    buffer: randomBytes(700000) },
  { name: '\u0436\u0443\u0440\u043d\u0430\u043b.empty', mimeType: 'application/octet-stream',
    buffer: Buffer.alloc(0) },
];
const NOTE = 'Gr\u00fc\u00dfe \u65e5\u672c & a=b';

// One submit of the form; every check is named after the configuration.
async function submit(label, serverArgs, scheme, wantProtocol) {
  const site = path.join(work, label.replace(/\W+/g, '_'));
  const up = path.join(site, 'up');
  fs.mkdirSync(up, { recursive: true });
  fs.writeFileSync(path.join(site, 'form.html'), PAGE);
  const port = await startServer(['--root', site, '--upload-dir', up, ...serverArgs]);
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const form = await page.goto(`${scheme}://127.0.0.1:${port}/form.html`);
    check(form && form.status() === 200, `${label}: the form page is served`);
    await page.fill('#note', NOTE);
    await page.setInputFiles('#files', FILES);
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/upload') && r.request().method() === 'POST'),
      page.click('#send'),
    ]);
    const body = await answer.text();
    const protocol = await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
    check(protocol === wantProtocol, `${label}: the browser spoke ${wantProtocol}`, protocol);
    check(answer.status() === 200, `${label}: the submit is answered 200`, `${answer.status()} ${body}`);
    const lines = body.split('\n');
    check(lines.includes(`field note=${NOTE}`), `${label}: the answer has the text field`, JSON.stringify(body));
    for (const f of FILES) {
      check(lines.includes(`stored ${f.name}`), `${label}: the answer names ${f.name}`, JSON.stringify(body));
      const target = path.join(up, f.name);
      check(fs.existsSync(target) && fs.readFileSync(target).equals(f.buffer),
            `${label}: ${f.name} (${f.buffer.length} bytes) stored byte for byte`, fs.readdirSync(up).join(', '));
    }
    const stored = fs.readdirSync(up).sort();
    check(stored.length === FILES.length, `${label}: nothing else in the upload folder`, stored.join(', '));
  } finally {
    await context.close();
    await stopServer();
  }
}

async function run() {
  execFileSync('bash', [makeCerts, path.join(work, 'certs')]);
  const tls = ['--tls', path.join(work, 'certs', 'server.pem'), path.join(work, 'certs', 'server.key'), '--http2'];
  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'], headless: true });
  const configurations = [
    ['HTTP/1.1', [], 'http', 'http/1.1'],
    ['HTTP/1.1 engine', ['--engine'], 'http', 'http/1.1'],
    ['HTTP/2', tls, 'https', 'h2'],
    ['HTTP/2 engine', [...tls, '--engine'], 'https', 'h2'],
  ];
  for (const [label, args, scheme, protocol] of configurations) await submit(label, args, scheme, protocol);
}

run().then(() => finish(), (e) => finish(e));
