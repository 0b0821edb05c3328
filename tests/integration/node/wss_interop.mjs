// WebSocket over TLS between our examples and node's ws.
//
// argv[2] is the ws_echo_server example, argv[3] the ws_echo_client example,
// argv[4] the test certificate script (tests/toolkit/make_tls_test_certs.sh).
// - a ws client over wss:// (trusting the test CA, name localhost) against
//   our echo server with --tls: text, binary, 1 MiB, permessage-deflate;
// - our echo client against a ws server on a node https server: it verifies
//   the server against the CA and echoes; it refuses a server of an unknown
//   CA. Exits 1 on any failure.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { check, failures, withTimeout } from './checks.mjs';
import WebSocket, { WebSocketServer } from 'ws';

const [echoServer, echoClient, certScript] = process.argv.slice(2);

async function nodeClient(port, ca, perMessageDeflate) {
  const ws = new WebSocket(`wss://localhost:${port}/`, { ca, perMessageDeflate, maxPayload: 1 << 24 });
  const queue = [];
  let waiting = null;
  ws.on('message', (data, isBinary) => {
    const m = { data, isBinary };
    if (waiting) { const w = waiting; waiting = null; w(m); } else queue.push(m);
  });
  const next = () => withTimeout(new Promise((r) => { if (queue.length) r(queue.shift()); else waiting = r; }),
    20000, 'echo');
  await withTimeout(new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); }), 20000,
    'open');
  const name = `node client, deflate ${perMessageDeflate ? 'on' : 'off'}`;
  if (perMessageDeflate) check(`${name}: negotiated`, ws.extensions.includes('permessage-deflate'));
  const bin = Buffer.alloc(70000);
  for (let i = 0; i < bin.length; ++i) bin[i] = (i * 7) & 0xff;
  for (const message of ['hello', 'ü€𝄞'.repeat(1000), bin, 'x'.repeat(1 << 20)]) {
    ws.send(message);
    const m = await next();
    const ok = typeof message === 'string' ? !m.isBinary && m.data.toString() === message
      : m.isBinary && Buffer.compare(m.data, message) === 0;
    check(`${name}: ${typeof message === 'string' ? 'text' : 'binary'} of ${message.length}`, ok);
  }
  ws.close();
}

async function withEchoServer(folder, deflate, body) {
  const args = ['--tls', join(folder, 'server.pem'), join(folder, 'server.key'), ...(deflate ? ['--deflate'] : [])];
  const server = spawn(echoServer, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: server.stdout });
  const port = await withTimeout(new Promise((r) => lines.once('line', (l) => r(Number(l)))), 10000, 'port');
  try {
    await body(port);
  } finally {
    const ended = new Promise((r) => server.on('exit', r));
    server.stdin.end();
    check(`echo server ends, deflate ${deflate}`, (await withTimeout(ended, 30000, 'server exit')) === 0);
  }
}

// A ws server on node https with cert/key; our client connects with args.
async function ourClient(folder, cert, key, args, expectEcho) {
  const https = createServer({ cert: readFileSync(join(folder, cert)), key: readFileSync(join(folder, key)) });
  const wss = new WebSocketServer({ server: https, maxPayload: 1 << 24 });
  const echoed = [];
  wss.on('connection', (ws) => {
    const messages = ['over tls', Buffer.from([...Array(200).keys()]), 'y'.repeat(100000)];
    const sendNext = () => {
      if (messages.length === 0) { ws.close(1000); return; }
      ws.send(messages[0]);
    };
    ws.on('message', (data) => {
      const sent = messages.shift();
      echoed.push(Buffer.compare(Buffer.from(data), Buffer.from(sent)) === 0);
      sendNext();
    });
    sendNext();
  });
  https.on('tlsClientError', () => {});
  await new Promise((r) => https.listen(0, '127.0.0.1', r));
  const port = https.address().port;
  const client = spawn(echoClient, [`wss://localhost:${port}/`, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  client.stderr.on('data', (d) => { err += d; });
  const code = await withTimeout(new Promise((r) => client.on('exit', r)), 30000, 'our client');
  wss.close();
  https.close();
  const name = `our client, ${cert}`;
  if (expectEcho) check(name, code === 0 && echoed.length === 3 && echoed.every(Boolean), `${code} ${echoed} ${err}`);
  else check(`${name}: refused`, code === 1 && echoed.length === 0 && err.includes('certificate verify failed'),
    `${code} ${err}`);
}

const folder = mkdtempSync(join(tmpdir(), 'nyx-wss-node-'));
try {
  execFileSync('bash', [certScript, folder]);
  const ca = readFileSync(join(folder, 'ca.pem'));
  await withTimeout((async () => {
    for (const deflate of [false, true]) await withEchoServer(folder, deflate, (port) => nodeClient(port, ca, deflate));
    await ourClient(folder, 'server.pem', 'server.key', ['--ca', join(folder, 'ca.pem')], true);
    await ourClient(folder, 'other-server.pem', 'other-server.key', ['--ca', join(folder, 'ca.pem')], false);
  })(), 120000, 'the whole run');
} catch (e) {
  check(`run: ${e.message}`, false);
} finally {
  rmSync(folder, { recursive: true, force: true });
}
console.log(`${failures.length} failure(s)`);
process.exit(failures.length ? 1 : 0);
