// Headless Chromium showing the companion page (served on loopback with the host's policy), idle for as long as
// the host is given; prints the PSS in kB of the whole browser process tree.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM_BROWSER, launchBrowser, startPageServer } from '../../tests/page/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const idleMs = Number(process.argv[2] || 8000);
const server = await startPageServer();
const browser = await launchBrowser({ executablePath: CHROMIUM_BROWSER });
const page = await browser.newPage({ viewport: { width: 360, height: 640 } });
await page.goto(server.url);
await page.waitForLoadState('load');
await new Promise((r) => setTimeout(r, idleMs));
// Everything this node process started is the browser.
console.log(execFileSync(path.join(here, 'pss.sh'), ['--descendants', String(process.pid)], { encoding: 'utf8' }).trim());
await browser.close();
await server.close();
