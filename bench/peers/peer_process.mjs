// What the node peers share: their command-line options and their ending.
// A peer runs until its stdin closes (the compare scripts hold it open) or
// SIGTERM.

const args = process.argv.slice(2);

// The value after `name`, or `fallback`.
export function arg(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
}

export function flag(name) {
  return args.includes(name);
}

// On stdin's end or SIGTERM: drop the open connections, close the server
// and exit, at the latest half a second later.
export function stopWhenStdinCloses(dropConnections, closeServer) {
  function stop() {
    dropConnections();
    closeServer(() => process.exit(0));
    setTimeout(() => process.exit(0), 500).unref();
  }
  process.on('SIGTERM', stop);
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.resume();
}
