// WebSocket peer server on node's ws, the reference the load driver
// (bench/ws_load.cpp) compares against.
//
//   node ws_echo_node.mjs --port 0 [--deflate] [--broadcast]
//
// Listens on 127.0.0.1, prints the port as the first line, runs until stdin
// closes or SIGTERM. Echoes each message with its own type, or with
// --broadcast sends it to every connected client, the sender included.
// Reuses the ws package of the node integration tests.
import { WebSocketServer } from '../../tests/integration/node/node_modules/ws/wrapper.mjs';
import { arg, flag, stopWhenStdinCloses } from './peer_process.mjs';

const port = Number(arg('--port', 0));
const deflate = flag('--deflate');
const broadcast = flag('--broadcast');

const wss = new WebSocketServer({
  host: '127.0.0.1',
  port,
  backlog: 4096,
  perMessageDeflate: deflate,
  maxPayload: 64 << 20,
});

wss.on('connection', (ws) => {
  ws.on('error', () => {});
  if (broadcast) {
    ws.on('message', (data, isBinary) => {
      for (const c of wss.clients) {
        if (c.readyState === 1) c.send(data, { binary: isBinary });
      }
    });
  } else {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  }
});

wss.on('listening', () => {
  process.stdout.write(`${wss.address().port}\n`);
});

stopWhenStdinCloses(() => {
  for (const c of wss.clients) c.terminate();
}, (done) => wss.close(done));
