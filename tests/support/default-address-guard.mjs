// Stands on the gateway's default address (127.0.0.1:18789) while the host's tests run, to prove that no Mireo the
// suite starts knocks on the gateway a developer may have running there: every test gives Mireo an address of its
// own, and this listener counts whatever connects anyway.
//
//   node default-address-guard.mjs start STATE_FILE   binds the address in a process of its own, then returns
//   node default-address-guard.mjs check STATE_FILE   stops that process; fails when anything connected, and exits
//                                                     77 (a skip) when the address was taken by another program
// The listener never outlives the run that started it (the process that ran `start`: CTest, or make test's script):
// a run ended early, before its check, would otherwise leave it holding the gateway's address.
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import net from 'node:net';

const HOST = '127.0.0.1';
const PORT = 18789;
const TAKEN = 77;

const [, script, command, stateFile, ownerArg] = process.argv;
// How often the listener looks whether its run is still there.
const OWNER_POLL_MS = 1000;
// How long a connection may take to say who it is before it is closed.
const PEEK_MS = 500;
if (!stateFile) {
  console.error('usage: default-address-guard.mjs start|check STATE_FILE');
  process.exit(2);
}
const readState = () => (existsSync(stateFile) ? JSON.parse(readFileSync(stateFile, 'utf8')) : null);
const writeState = (state) => writeFileSync(stateFile, JSON.stringify(state));

if (command === 'listen') {
  const state = { pid: process.pid, state: 'starting', accepts: 0, peers: [] };
  const server = net.createServer((socket) => {
    state.accepts += 1;
    const peer = state.peers.push(`${socket.remotePort} at ${new Date().toISOString()}`) - 1;
    writeState(state);
    // Who knocked, for the failure's text: the request line and the client's name, when it says them soon.
    let head = '';
    const noted = () => {
      const lines = head.split('\r\n');
      const agent = lines.find((l) => /^user-agent:/i.test(l));
      if (lines[0]) state.peers[peer] += ` (${[lines[0], agent].filter(Boolean).join(', ').slice(0, 300)})`;
      writeState(state);
      socket.destroy();
    };
    const timer = setTimeout(noted, PEEK_MS);
    socket.on('data', (chunk) => {
      head += chunk.toString('latin1');
      if (head.includes('\r\n\r\n') || head.length > 2048) {
        clearTimeout(timer);
        noted();
      }
    });
    socket.on('error', () => {});
  });
  server.on('error', (e) => {
    writeState({ ...state, state: 'taken', why: e.code || String(e) });
    process.exit(0);
  });
  server.listen(PORT, HOST, () => {
    state.state = 'listening';
    writeState(state);
  });
  process.on('SIGTERM', () => process.exit(0));
  const owner = Number(ownerArg);
  if (Number.isInteger(owner) && owner > 1) {
    setInterval(() => {
      try {
        process.kill(owner, 0);
      } catch {
        process.exit(0);
      }
    }, OWNER_POLL_MS);
  }
} else if (command === 'start') {
  rmSync(stateFile, { force: true });
  const child = spawn(process.execPath, [script, 'listen', stateFile, String(process.ppid)], { detached: true, stdio: 'ignore' });
  child.unref();
  // Bounded: the listener says within a few seconds whether it got the address.
  const deadline = Date.now() + 20000;
  const poll = () => {
    const state = readState();
    if (state && state.state !== 'starting') {
      console.log(state.state === 'listening' ? `listening on ${HOST}:${PORT}` : `${HOST}:${PORT} is taken (${state.why})`);
      process.exit(0);
    }
    if (Date.now() > deadline) {
      console.error('the listener did not start');
      process.exit(1);
    }
    setTimeout(poll, 50);
  };
  poll();
} else if (command === 'check') {
  let state = readState();
  if (!state) {
    console.error('the listener was never started');
    process.exit(1);
  }
  if (state.state === 'listening') {
    try {
      process.kill(state.pid, 'SIGTERM');
      // The address is free again once the listener is gone (bounded: it closes at once).
      const deadline = Date.now() + 10000;
      while (Date.now() < deadline) {
        process.kill(state.pid, 0);
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
      }
    } catch {
      // gone
    }
    // What it counted up to its end, a connection in its last moments included.
    state = readState();
  }
  if (state.state === 'taken') {
    console.log(`SKIPPED: ${HOST}:${PORT} was taken by another program (${state.why}), so whether the tests reached it is unknown`);
    process.exit(TAKEN);
  }
  if (state.accepts > 0) {
    console.error(`${state.accepts} connection(s) reached ${HOST}:${PORT} during the tests: ${state.peers.join(', ')}`);
    process.exit(1);
  }
  console.log(`no connection reached ${HOST}:${PORT}`);
} else {
  console.error(`unknown command ${command}`);
  process.exit(2);
}
