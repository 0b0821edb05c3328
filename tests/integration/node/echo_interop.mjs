// Interop of the WebSocket connection classes with node's ws client.
//
// Starts the echo peer (argv[2]) on a port the system picks on 127.0.0.1 and
// runs ws clients against it: text, binary, fragments, an empty message,
// ping, 1 MiB, a server close with a code, a client close, and
// permessage-deflate with each parameter. Exits 1 on any failure.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { check, failures, withTimeout } from './checks.mjs';
import WebSocket from 'ws';

// A client whose next message, pong and close can be awaited in order.
function open(port, perMessageDeflate) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, { perMessageDeflate, maxPayload: 1 << 24 });
    const messages = [];
    let waiting = null;
    ws.on('message', (data, isBinary) => {
      const m = { data, isBinary };
      if (waiting) { const w = waiting; waiting = null; w(m); } else messages.push(m);
    });
    ws.next = (what) => withTimeout(new Promise((r) => {
      if (messages.length) r(messages.shift()); else waiting = r;
    }), 10000, what);
    ws.closed = new Promise((r) => ws.on('close', (code, reason) => r({ code, reason: reason.toString() })));
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

async function session(port, name, deflate) {
  const ws = await open(port, deflate);
  if (deflate) check(`${name}: negotiated`, ws.extensions.includes('permessage-deflate'));
  ws.send('Hello');
  let m = await ws.next('text');
  check(`${name}: text`, !m.isBinary && m.data.toString() === 'Hello');
  const utf = 'ü€𝄞'.repeat(1000);
  ws.send(utf);
  m = await ws.next('utf-8');
  check(`${name}: UTF-8 text`, m.data.toString() === utf);
  const bin = Buffer.alloc(256 * 300);
  for (let i = 0; i < bin.length; ++i) bin[i] = i & 0xff;
  ws.send(bin);
  m = await ws.next('binary');
  check(`${name}: binary`, m.isBinary && Buffer.compare(m.data, bin) === 0);
  ws.send('Hel', { fin: false });
  ws.send('lo ', { fin: false });
  ws.send('fragments', { fin: true });
  m = await ws.next('fragments');
  check(`${name}: fragments`, m.data.toString() === 'Hello fragments');
  ws.send(Buffer.alloc(0));
  m = await ws.next('empty');
  check(`${name}: empty binary`, m.isBinary && m.data.length === 0);
  const pong = new Promise((r) => ws.once('pong', (d) => r(d.toString())));
  ws.ping('are you there');
  check(`${name}: ping`, (await withTimeout(pong, 10000, 'pong')) === 'are you there');
  const big = 'x'.repeat(1 << 20);
  ws.send(big);
  m = await ws.next('1 MiB');
  check(`${name}: 1 MiB`, m.data.toString() === big);
  ws.send('close:4001');
  const closed = await withTimeout(ws.closed, 10000, 'server close');
  check(`${name}: server close 4001`, closed.code === 4001);
}

async function clientClose(port) {
  const ws = await open(port, false);
  ws.close(3003, 'bye');
  const closed = await withTimeout(ws.closed, 10000, 'client close');
  check('client close answered', closed.code === 1000);
}

async function main(port) {
  await session(port, 'plain', false);
  const offers = {
    'deflate default': {},
    'deflate clientNoContextTakeover': { clientNoContextTakeover: true },
    'deflate serverNoContextTakeover': { serverNoContextTakeover: true },
    'deflate clientMaxWindowBits=10': { clientMaxWindowBits: 10 },
    'deflate serverMaxWindowBits=10': { serverMaxWindowBits: 10 },
  };
  // Compress even the small messages, so every one goes through deflate.
  for (const [name, params] of Object.entries(offers)) await session(port, name, { threshold: 0, ...params });
  await clientClose(port);
}

const peer = spawn(process.argv[2], ['0', ...process.argv.slice(3)], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: peer.stdout });
const port = await withTimeout(new Promise((r) => lines.once('line', (l) => r(Number(l)))), 10000, 'peer port');
try {
  await withTimeout(main(port), 60000, 'the whole run');
} catch (e) {
  check(`run: ${e.message}`, false);
}
peer.stdin.end();
const exited = await Promise.race([
  new Promise((r) => peer.once('exit', () => r(true))),
  new Promise((r) => setTimeout(() => r(false), 10000)),
]);
if (!exited) peer.kill('SIGKILL');
process.exit(failures.length ? 1 : 0);
