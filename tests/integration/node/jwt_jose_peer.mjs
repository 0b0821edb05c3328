// node jose as a JWT peer: reads a JSON list of tasks on stdin and writes
// one result per task as a JSON list.
//   {"op":"sign","alg":A,"key":PEM-or-secret,"claims":{...}} -> token
//   {"op":"verify","alg":A,"key":PEM-or-secret,"token":T} -> true | "reason"
//   {"op":"bench","alg":A,"key":K,"token":T,"seconds":S} -> verifications per second
// jose comes from this folder's node_modules (package.json), or NYX_JOSE_MODULE names it.
const jose = await import(process.env.NYX_JOSE_MODULE || 'jose');

async function key(alg, text, forSigning) {
  if (alg.startsWith('HS')) return new TextEncoder().encode(text);
  return forSigning ? jose.importPKCS8(text, alg) : jose.importSPKI(text, alg);
}

async function run(task) {
  if (task.op === 'sign') {
    return new jose.SignJWT(task.claims).setProtectedHeader({ alg: task.alg, typ: 'JWT' })
      .sign(await key(task.alg, task.key, true));
  }
  if (task.op === 'verify') {
    try {
      await jose.jwtVerify(task.token, await key(task.alg, task.key, false), { algorithms: [task.alg] });
      return true;
    } catch (e) {
      return String(e.code || e.message);
    }
  }
  if (task.op === 'bench') {
    const k = await key(task.alg, task.key, false);
    const end = performance.now() + task.seconds * 1000;
    let n = 0;
    while (performance.now() < end) {
      for (let i = 0; i < 50; ++i) await jose.jwtVerify(task.token, k, { algorithms: [task.alg] });
      n += 50;
    }
    return n / task.seconds;
  }
  throw new Error('unknown op ' + task.op);
}

let input = '';
for await (const chunk of process.stdin) input += chunk;
const results = [];
for (const task of JSON.parse(input)) {
  try {
    results.push(await run(task));
  } catch (e) {
    results.push({ error: String(e.message) });
  }
}
process.stdout.write(JSON.stringify(results));
