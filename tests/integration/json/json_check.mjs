// Node's side of json_interop.py: each case's text, as the JSON model wrote
// it, must parse to the same values as the expected text.
import { readFileSync } from 'node:fs';
import { isDeepStrictEqual } from 'node:util';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
let failures = 0;
for (const { name, ours, expected } of cases) {
  let got;
  try {
    got = JSON.parse(ours);
  } catch (e) {
    console.log(`FAIL ${name}: node cannot read ${JSON.stringify(ours)}: ${e.message}`);
    failures++;
    continue;
  }
  if (!isDeepStrictEqual(got, JSON.parse(expected))) {
    console.log(`FAIL ${name}: node reads ${JSON.stringify(got)} from ${JSON.stringify(ours)}`);
    failures++;
  }
}
console.log(`node: ${cases.length} texts, ${failures} failures`);
process.exit(failures ? 1 : 0);
