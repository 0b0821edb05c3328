// Syntax check of the inline scripts of an HTML page (node --check covers
// only whole .js files): each <script> without src must compile.
//
//   node check_page_scripts.mjs <page.html>...
import fs from 'node:fs';
import vm from 'node:vm';

let failed = 0;
for (const file of process.argv.slice(2)) {
  const html = fs.readFileSync(file, 'latin1');
  const scripts = [...html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script\s*>/gi)]
    .filter((m) => !/\ssrc\s*=/i.test(m[1] || ''));
  if (scripts.length === 0) {
    console.error(`${file}: no inline script found`);
    failed++;
  }
  for (const m of scripts) {
    const line = html.slice(0, m.index).split('\n').length;
    try {
      new vm.Script(m[2], { filename: `${file}:${line}` });
      console.log(`ok - ${file}: script at line ${line}`);
    } catch (e) {
      console.error(`${file}: script at line ${line}: ${e.message}`);
      failed++;
    }
  }
}
process.exit(failed ? 1 : 0);
