// rallyhost and rallyjoin as they are shipped, driven through the GUI
// layer's control channel (--gui-control: commands on stdin, the window's
// changes on stdout), with two chat pages in headless Chromium and node ws
// members:
// - the page is served, its Start button opens the socket, it shows
//   #connected and its welcome; rallyjoin connects and logs its welcome;
// - broadcasts sent from the rallyhost window with each of the four items of
//   its drop-down reach exactly the groups the item names, each member's
//   group read from its welcome;
// - a closed page is announced to its group only;
// - Stop in rallyhost closes every member and rallyjoin restores its buttons;
// - both programs quit when their standard input closes.
// Arguments after chromium's path go to rallyhost (--engine).
//
//   node rally_chat.mjs <rallyhost> <rallyjoin|-> [chromium [rallyhost arguments]]
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../node/package.json'));
const { chromium } = require('playwright-core');
const WebSocket = require('ws');

const [hostPath, joinArg, chromiumArg, ...hostArgs] = process.argv.slice(2);
const joinPath = joinArg && joinArg !== '-' ? joinArg : null;
const chromiumPath = chromiumArg || '/usr/bin/chromium';
if (!hostPath) {
  console.error('usage: node rally_chat.mjs <rallyhost> <rallyjoin|-> [chromium [rallyhost arguments]]');
  process.exit(2);
}

const STEP_MS = 15000;
const GROUPS = ['group', 'group/level', 'group/level/sub-level-1', 'group/level/sub-level-2'];
// The drop-down's items in order: the text each sends and the groups it reaches.
const ITEMS = [
  { text: 'Hello members group', groups: GROUPS },
  { text: 'Hello members group/*', groups: GROUPS.slice(1) },
  { text: 'Hello members group group/level/sub-level*', groups: GROUPS.slice(2) },
  { text: 'Hello members group sub-level-1', groups: [GROUPS[2]] },
];
const WELCOME = /^Welcome to new member: ([0-9A-F]{32})\. There are (\d+) members in (.+)\.$/;

const programs = [];
const sockets = [];
let browser = null;

const deadline = setTimeout(() => finish(new Error('timed out after 100 s')), 100000);

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok - ${what}`);
}

// Polls until fn() gives a value other than undefined/false.
async function until(fn, what, ms = STEP_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v !== undefined && v !== false) return v;
    if (Date.now() > end) throw new Error(`waited ${ms} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One of the demo programs on Qt's offscreen platform with its control channel.
class Program {
  constructor(name, file, args) {
    this.name = name;
    this.lines = [];
    this.proc = spawn(file, ['--gui-control', ...args], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' },
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.proc.on('error', (e) => this.lines.push(`(spawn failed: ${e.message})`));
    this.proc.stdin.on('error', () => {});
    createInterface({ input: this.proc.stdout }).on('line', (l) => this.lines.push(l));
    createInterface({ input: this.proc.stderr }).on('line', (l) => console.error(`[${name}] ${l}`));
    programs.push(this);
  }

  running() { return this.proc.exitCode === null && this.proc.signalCode === null; }

  // The index of the first line from `from` on that test accepts.
  waitLine(test, what, from = 0) {
    return until(() => {
      const i = this.lines.findIndex((l, n) => n >= from && test(l));
      if (i >= 0) return i;
      if (!this.running()) throw new Error(`${this.name} ended while waiting for ${what}`);
      return undefined;
    }, `${this.name}: ${what}`);
  }

  // Sends a command and waits for its answer, which must be "done".
  async command(cmd) {
    const from = this.lines.length;
    this.proc.stdin.write(`${cmd}\n`);
    const i = await this.waitLine((l) => l.startsWith('control: '), `the answer to "${cmd}"`, from);
    if (this.lines[i] !== `control: done ${cmd}`) throw new Error(`${this.name}: "${cmd}" answered ${this.lines[i]}`);
  }

  // Closes stdin: the program must quit by itself, with exit code 0.
  async quit() {
    if (!this.running()) return this.exited;
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

let finishing = false;
async function finish(error) {
  if (finishing) return;
  finishing = true;
  clearTimeout(deadline);
  for (const s of sockets) s.terminate();
  try {
    if (browser) await browser.close();
  } catch (e) {
    console.error('closing the browser:', e.message);
  }
  for (const p of programs) {
    const { code, signal } = await p.quit();
    if (!error && (code !== 0 || signal)) error = new Error(`${p.name} ended with ${code ?? signal} after its stdin closed`);
  }
  if (error) {
    for (const p of programs) console.error(`--- ${p.name}, last lines:\n${p.lines.slice(-30).join('\n')}`);
    console.error('FAIL:', error.stack || error.message);
    process.exit(1);
  }
  console.log('rally chat: all checks passed');
  process.exit(0);
}

// A member's own welcome: its group and its connection's GUID.
function parseWelcome(text, who) {
  const m = WELCOME.exec(text || '');
  if (!m) throw new Error(`${who}: no welcome line: ${JSON.stringify(text)}`);
  check(GROUPS.includes(m[3]), `${who} is welcomed into group ${m[3]} (${m[2]} members)`);
  return { group: m[3], guid: m[1] };
}

// A member: a chat page, rallyjoin or a node ws client, and what it received.
async function openPage(origin, name) {
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_MS);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const response = await page.goto(`${origin}/`);
  check(response && response.status() === 200, `${name}: the chat page is served`);
  // As served: jQuery Mobile renames the document after the page's header.
  check((await response.text()).includes('<title>Host Rally  Demo</title>'),
        `${name}: its title is "Host Rally  Demo"`);
  check(await page.evaluate(() => typeof nyxWebSocket === 'function' && typeof jQuery === 'function' &&
                                   typeof jQuery.mobile === 'object'),
        `${name}: the client library, jQuery and jQuery Mobile loaded`);
  await page.click('a:text-is("Start")');
  const entries = () => page.$$eval('#log li', (items) => items.map((li) => li.textContent).reverse());
  const log = await until(async () => {
    const l = await entries();
    return l.length >= 2 ? l : undefined;
  }, `${name}: #connected and a welcome`);
  check(log[0] === '#connected', `${name}: shows #connected`);
  const welcome = parseWelcome(log[1], name);
  check(errors.length === 0, `${name}: no script errors ${JSON.stringify(errors)}`);
  return { name, ...welcome, page, received: async () => (await entries()).slice(2) };
}

async function openJoin(port) {
  const join = new Program('rallyjoin', joinPath, []);
  await join.waitLine((l) => l === 'window "Rally Join" shown', 'its window');
  await join.command(`text txtPort ${port}`);
  const from = join.lines.length;
  await join.command('click btnConnect');
  const logLine = (l) => /^Log: line "/.test(l);
  const i = await join.waitLine(logLine, 'a line in its log', from);
  const welcome = parseWelcome(join.lines[i].slice('Log: line "'.length, -1), 'rallyjoin');
  check(join.lines.slice(from).includes('btnConnect: disabled') &&
        join.lines.slice(from).includes('btnDisconnect: enabled'), 'rallyjoin: Connect disabled, Disconnect enabled');
  return {
    name: 'rallyjoin', ...welcome, join,
    received: async () => join.lines.slice(i + 1).filter(logLine).map((l) => l.slice('Log: line "'.length, -1)),
  };
}

function openSocket(url, name) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    sockets.push(ws);
    const texts = [];
    ws.on('error', reject);
    ws.on('message', (data) => {
      texts.push(data.toString());
      if (texts.length === 1) {
        try {
          resolve({ name, ...parseWelcome(texts[0], name), ws, received: async () => texts.slice(1) });
        } catch (e) { reject(e); }
      }
    });
  });
}

async function run() {
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const host = new Program('rallyhost', hostPath, ['--bind', '127.0.0.1', '--port', String(port), ...hostArgs]);
  await host.waitLine((l) => l === `chat page: ${origin}/`, 'its chat page address');
  check(host.lines.includes('btnStart: disabled') && host.lines.includes('btnStop: enabled'),
        'rallyhost started its server at once: Start disabled, Stop enabled');
  check(host.lines.includes(`listening on 127.0.0.1:${port}`), 'rallyhost prints the address it listens on');

  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'], headless: true });
  const members = [await openPage(origin, 'page 1'), await openPage(origin, 'page 2')];
  if (joinPath) members.push(await openJoin(port));
  else console.log('# rallyjoin not built: pages and ws members only');
  // More members until every group has one, so each item is seen to reach
  // and to miss the groups it should.
  for (let n = 1; n <= 80 && GROUPS.some((g) => !members.some((m) => m.group === g)); ++n)
    members.push(await openSocket(`ws://127.0.0.1:${port}/`, `ws ${n}`));
  check(GROUPS.every((g) => members.some((m) => m.group === g)), `${members.length} members fill all four groups`);

  // Item 0 last: once everybody has its text, everything before it arrived.
  for (const item of [1, 2, 3, 0]) {
    await host.command(`select cboBroadcast ${item}`);
    await host.command('click btnBroadcast');
  }
  for (const m of members) {
    const got = await until(async () => {
      const texts = (await m.received()).filter((t) => t.startsWith('Hello '));
      return texts.includes(ITEMS[0].text) ? texts : undefined;
    }, `${m.name}: the last broadcast`);
    const expected = [1, 2, 3, 0].filter((i) => ITEMS[i].groups.includes(m.group)).map((i) => ITEMS[i].text);
    check(JSON.stringify(got) === JSON.stringify(expected),
          `${m.name} in ${m.group} receives ${JSON.stringify(got)}`);
  }

  // A text with markup is shown as it is, never made into elements.
  const markup = '<img src="x" onerror="window.injected = 1"><b>bold</b> & more';
  const shown = await members[1].page.evaluate((text) => {
    socket._fire('message', text);
    const li = document.querySelector('#log li');
    return { text: li.textContent, elements: li.children.length, injected: window.injected === 1 };
  }, markup);
  check(shown.text === markup && shown.elements === 0 && !shown.injected, 'the chat page shows markup as text');

  // Closing page 1 is announced to the rest of its group, with the count left.
  const leaving = members[0];
  const stay = members.filter((m) => m !== leaving && m.group === leaving.group);
  await leaving.page.close();
  members.splice(0, 1);
  const departure = `Member ${leaving.guid} has disconnected.There are ${stay.length} members in ${leaving.group}.`;
  for (const m of stay) {
    await until(async () => (await m.received()).includes(departure), `${m.name}: ${departure}`);
    check(true, `${m.name} hears that ${leaving.name} left ${leaving.group}`);
  }
  for (const m of members.filter((x) => x.group !== leaving.group))
    check(!(await m.received()).some((t) => t.startsWith('Member ')), `${m.name} in another group hears no departure`);

  // Stop: every member is closed, rallyjoin gives its buttons back.
  const hostFrom = host.lines.length;
  const join = members.find((m) => m.join);
  const joinFrom = join ? join.join.lines.length : 0;
  await host.command('click btnStop');
  await host.waitLine((l) => l === 'btnStart: enabled', 'Start enabled again', hostFrom);
  check(host.lines.slice(hostFrom).includes('btnStop: disabled'), 'rallyhost stopped: Start enabled, Stop disabled');
  for (const m of members.filter((x) => x.page)) {
    await m.page.waitForFunction(() => document.querySelector('#log li').textContent === '#closed');
    check(true, `${m.name} shows #closed`);
  }
  for (const m of members.filter((x) => x.ws)) {
    await until(() => m.ws.readyState === WebSocket.CLOSED, `${m.name} closed`);
  }
  check(true, 'every ws member is closed');
  if (join) {
    await join.join.waitLine((l) => l === 'btnConnect: enabled', 'Connect enabled again', joinFrom);
    await join.join.waitLine((l) => l === 'btnDisconnect: disabled', 'Disconnect disabled again', joinFrom);
    check(true, 'rallyjoin restores its buttons when rallyhost stops');
  }
  // A click on the disabled Stop does nothing.
  host.proc.stdin.write('click btnStop\n');
  await host.waitLine((l) => l === 'control: ignored click btnStop (disabled)', 'the disabled Stop ignored',
                      hostFrom);
  check(true, 'a click on the disabled Stop is ignored');
}

run().then(() => finish(), (e) => finish(e));
