// A byte relay between a listening address and a target address, each a loopback TCP port or a Unix socket. The
// tests run the gateway in a network namespace of its own; a Unix socket is reachable from both sides, so two
// relays (TCP in the namespace <- socket <- TCP on the machine's loopback) carry HTTP and WebSocket alike without
// any traffic beyond loopback. With a certificate and its key, the listening side speaks TLS and the relay is a
// TLS-terminating proxy in front of the gateway, as a reverse proxy with the user's own CA is (https and wss).
//
// Usage: node relay.mjs LISTEN TARGET [--port-file FILE] [--cert FILE --key FILE]
//   LISTEN, TARGET: tcp:127.0.0.1:PORT or unix:/path (a listening tcp port 0 takes any free port, written to FILE)
//   --cert, --key: PEM files of the certificate (and the chain it is sent with) and its private key
import net from 'node:net';
import fs from 'node:fs';
import tls from 'node:tls';
import { parseArgs } from 'node:util';

const { values: opts, positionals } = parseArgs({
  options: { 'port-file': { type: 'string' }, cert: { type: 'string' }, key: { type: 'string' } },
  allowPositionals: true,
});

function address(given) {
  const unix = /^unix:(.+)$/.exec(given ?? '');
  if (unix) return { path: unix[1] };
  const tcp = /^tcp:(127\.0\.0\.1|\[::1\]):(\d+)$/.exec(given ?? '');
  if (tcp) return { host: tcp[1].replace(/[[\]]/g, ''), port: Number(tcp[2]) };
  console.error(`relay: "${given}" is neither unix:/path nor a loopback tcp:127.0.0.1:PORT`);
  process.exit(2);
}

const [listenAt, target] = positionals.map(address);
if (!target) {
  console.error("usage: node relay.mjs LISTEN TARGET [--port-file FILE] [--cert FILE --key FILE]");
  process.exit(2);
}

if (!opts.cert !== !opts.key) {
  console.error('relay: --cert and --key go together');
  process.exit(2);
}

// Each side's end is passed on to the other (a half-closed HTTP request still gets its answer); an error on
// either side ends both. A TLS handshake the client gives up on (a certificate it refuses) ends the connection.
const relayTo = (client) => {
  const upstream = net.connect({ ...target, allowHalfOpen: true });
  const drop = () => { client.destroy(); upstream.destroy(); };
  client.on('error', drop);
  upstream.on('error', drop);
  client.on('close', () => upstream.destroy());
  upstream.on('close', () => client.destroy());
  client.pipe(upstream);
  upstream.pipe(client);
};
const server = opts.cert
  ? tls.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key), allowHalfOpen: true }, relayTo)
  : net.createServer({ allowHalfOpen: true }, relayTo);
server.on('tlsClientError', () => {});

if (listenAt.path) fs.rmSync(listenAt.path, { force: true });
server.listen(listenAt, () => {
  const where = listenAt.path ?? `${listenAt.host}:${server.address().port}`;
  if (opts['port-file'] && !listenAt.path) fs.writeFileSync(opts['port-file'], `${server.address().port}\n`);
  console.log(`relay ${where} -> ${target.path ?? `${target.host}:${target.port}`}`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
