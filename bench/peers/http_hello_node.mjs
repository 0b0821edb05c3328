// HTTP/1.1 peer server on node's http module, the reference of
// bench/http_load_compare.py: answers every request with "hello" as
// text/plain on kept connections.
//
//   node http_hello_node.mjs --port 0
//
// Listens on 127.0.0.1, prints the port as the first line, runs until stdin
// closes or SIGTERM.
import http from 'node:http';
import { arg, stopWhenStdinCloses } from './peer_process.mjs';

const port = Number(arg('--port', 0));

const body = Buffer.from('hello');
const server = http.createServer({ keepAlive: true, noDelay: true }, (req, res) => {
  // The request body, if any, is drained so the connection can be reused.
  req.resume();
  res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': body.length });
  res.end(req.method === 'HEAD' ? undefined : body);
});
// No idle cut-off while a load run pauses between figures.
server.keepAliveTimeout = 0;
server.headersTimeout = 20000;
server.requestTimeout = 0;

server.listen({ host: '127.0.0.1', port, backlog: 4096 }, () => {
  process.stdout.write(`${server.address().port}\n`);
});

stopWhenStdinCloses(() => server.closeAllConnections(), (done) => server.close(done));
