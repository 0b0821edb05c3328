// The chat page for scripts/screenshots.sh: opens it in headless Chromium,
// presses Start, prints "joined" once the welcome shows, waits for a
// broadcast ("Hello members group"), writes the screenshot and prints
// "written"; the page stays a member until standard input closes.
//
//   node screenshot_chat.mjs <page address> <png file>
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/integration/node/package.json'));
const { chromium } = require('playwright-core');

const [address, file] = process.argv.slice(2);
const deadline = setTimeout(() => { console.error('timed out'); process.exit(1); }, 60000);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'], headless: true });
try {
  const page = await browser.newPage({ viewport: { width: 480, height: 520 } });
  page.setDefaultTimeout(30000);
  await page.goto(address);
  await page.click('a:text-is("Start")');
  const has = (prefix) => page.waitForFunction(
    (p) => Array.from(document.querySelectorAll('#log li')).some((li) => li.textContent.startsWith(p)), prefix);
  await has('Welcome to new member: ');
  console.log('joined');
  await has('Hello members group');
  await page.screenshot({ path: file });
  console.log('written');
  clearTimeout(deadline);
  process.stdin.resume();
  await new Promise((resolve) => process.stdin.on('end', resolve).on('error', resolve));
} finally {
  clearTimeout(deadline);
  await browser.close();
}
