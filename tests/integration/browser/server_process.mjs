// An example server as the browser tests run it: it prints its port on its
// first line and ends when its standard input closes.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

// Starts the program; resolves to { proc, port } once the port is printed.
export function startServer(program, args) {
  return new Promise((resolve, reject) => {
    const proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    proc.on('error', reject);
    proc.on('exit', (code, signal) => reject(new Error(`server ended early (${code ?? signal})`)));
    const lines = createInterface({ input: proc.stdout });
    lines.once('line', (line) => {
      const port = Number.parseInt(line.trim(), 10);
      if (!(port > 0 && port < 65536)) reject(new Error(`no port in the server's first line: ${line}`));
      else resolve({ proc, port });
    });
    // Keep reading so the server never blocks on a full pipe.
    lines.on('line', () => {});
  });
}

// Closes its input and waits for the end; kills it after 5 s.
export async function stopServer(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  proc.removeAllListeners('exit');
  const ended = new Promise((resolve) => proc.once('exit', resolve));
  proc.stdin.end();
  const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
  await ended;
  clearTimeout(timer);
}
