// node's built-in fetch (undici) fetching one URL again and again: the peer
// of http_client_load, with the same arguments and JSON line:
//   node http_fetch_node.mjs URL REQUESTS CONNECTIONS [SIZE]
// CONNECTIONS loops share REQUESTS GETs through the global keep-alive agent,
// which keeps one connection per loop busy.
const [url, total, loops, size] = process.argv.slice(2).map((v, i) => (i ? Number(v) : v));
if (!url || !(total > 0) || !(loops > 0)) {
  console.error('usage: node http_fetch_node.mjs URL REQUESTS CONNECTIONS [SIZE]');
  process.exit(2);
}
let next = 0;
async function loop() {
  while (next++ < total) {
    const res = await fetch(url);
    const body = await res.arrayBuffer();
    if (res.status !== 200 || (size !== undefined && body.byteLength !== size))
      throw new Error(`status ${res.status}, ${body.byteLength} bytes`);
  }
}
const start = process.hrtime.bigint();
try {
  await Promise.all(Array.from({ length: loops }, loop));
} catch (e) {
  console.error(e.message);
  process.exit(1);
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(JSON.stringify({ rps: Math.round(total / seconds), seconds: +seconds.toFixed(3), requests: total }));
