// The client component (argv[2], ws_client_component_peer) against node's ws
// echo server on 127.0.0.1, permessage-deflate off and on: the peer checks
// its echoes and exits 0; here the offer, the answer and the path are
// checked. Exits 1 on any failure.
import { spawn } from 'node:child_process';
import { WebSocketServer } from 'ws';

const peer = process.argv[2];
const failures = [];
function check(name, ok, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : ` (${detail})`}`);
  if (!ok) failures.push(name);
}

function runPeer(port, args) {
  return new Promise((resolve) => {
    const child = spawn(peer, ['127.0.0.1', String(port), ...args]);
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const timer = setTimeout(() => child.kill(), 30000);
    child.on('close', (code) => { clearTimeout(timer); resolve({ code, out }); });
  });
}

async function session(deflate) {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: deflate, maxPayload: 1 << 24 });
  await new Promise((r) => server.on('listening', r));
  const seen = [];
  server.on('connection', (ws, req) => {
    seen.push({ path: req.url, offer: req.headers['sec-websocket-extensions'] || '' });
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
  const name = `node ws${deflate ? ' deflate' : ''}`;
  const { code, out } = await runPeer(server.address().port, ['/chat?room=1', '--deflate']);
  const first = out.split('\n')[0] || '';
  check(`${name}: exchange`, code === 0, out);
  check(`${name}: path`, seen.length === 1 && seen[0].path === '/chat?room=1', JSON.stringify(seen));
  check(`${name}: offered`, seen.length === 1 && seen[0].offer.includes('permessage-deflate'), JSON.stringify(seen));
  check(`${name}: negotiated`, first.includes('permessage-deflate') === deflate, first);
  await new Promise((r) => server.close(r));
}

try {
  await session(false);
  await session(true);
} catch (e) {
  check(`run: ${e}`, false);
}
process.exit(failures.length ? 1 : 0);
