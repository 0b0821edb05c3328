// TLS peer server on node's tls module, the reference of
// bench/tls_load_compare.py: TLS 1.3 only, echoes every byte it gets.
//
//   node tls_echo_node.mjs --cert FILE --key FILE --port 0
//
// Listens on 127.0.0.1, prints the port as the first line, runs until stdin
// closes or SIGTERM.
import fs from 'node:fs';
import tls from 'node:tls';
import { arg, stopWhenStdinCloses } from './peer_process.mjs';

const sockets = new Set();
const server = tls.createServer({
  cert: fs.readFileSync(arg('--cert')),
  key: fs.readFileSync(arg('--key')),
  minVersion: 'TLSv1.3',
  maxVersion: 'TLSv1.3',
}, (socket) => {
  sockets.add(socket);
  socket.setNoDelay(true);
  socket.on('error', () => {});
  socket.on('close', () => sockets.delete(socket));
  socket.pipe(socket);
});
// A client that drops its connection mid-handshake is not fatal.
server.on('tlsClientError', () => {});

server.listen({ host: '127.0.0.1', port: Number(arg('--port', 0)), backlog: 4096 }, () => {
  process.stdout.write(`${server.address().port}\n`);
});

stopWhenStdinCloses(() => {
  for (const s of sockets) s.destroy();
}, (done) => server.close(done));
