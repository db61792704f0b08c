// A local S3-compatible server for the object storage tests.
//
//   node --openssl-legacy-provider s3_peer.mjs DIRECTORY [BUCKET ...]
//
// (The server makes its listing continuation tokens with DES, which Node's
// OpenSSL 3 offers only through the legacy provider.)
//
// Serves path-style requests on a free port of 127.0.0.1, with the given
// buckets created in DIRECTORY. Requests must carry a well-formed
// Signature V4 authorization for the access key "S3RVER" (secret "S3RVER");
// the signature itself is not recomputed by this server. Prints one JSON
// line, {"event":"listening","port":N}, once it listens. It stops on
// SIGTERM or when its standard input closes. With S3_PEER_VERBOSE set it
// logs every request on standard error.

import S3rver from "s3rver";

const [directory, ...buckets] = process.argv.slice(2);
if (!directory) {
  process.stderr.write("usage: node s3_peer.mjs DIRECTORY [BUCKET ...]\n");
  process.exit(2);
}

const server = new S3rver({
  address: "127.0.0.1",
  port: 0,
  silent: !process.env.S3_PEER_VERBOSE,
  directory,
  vhostBuckets: false,
  configureBuckets: buckets.map((name) => ({ name, configs: [] })),
});

const { port } = await server.run();

// S3 decodes the whole x-amz-copy-source header ("bucket%2Fkey" included);
// this server decodes it with decodeURI, which leaves "%2F" and the other
// reserved escapes as they are. Hand it the header in the form it reads.
server.httpServer.prependListener("request", (req) => {
  const source = req.headers["x-amz-copy-source"];
  if (typeof source === "string") {
    try {
      req.headers["x-amz-copy-source"] = encodeURI(decodeURIComponent(source));
    } catch {
      // left as sent: the server answers it as it would
    }
  }
});
process.stdout.write(JSON.stringify({ event: "listening", port }) + "\n");

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  await server.close();
  process.exit(0);
}
process.on("SIGTERM", stop);
process.stdin.on("end", stop);
process.stdin.resume();
