// A local SMTP server for the mail-client tests.
//
//   node smtp_peer.mjs [--host 127.0.0.1] [--user NAME --pass SECRET] [--starttls]
//
// Listens on a free port of the given loopback address and prints one JSON
// line per event on standard output:
//   {"event":"listening","port":N}                          first, once
//   {"event":"auth","method":"PLAIN","username":"..."}      each AUTH attempt
//   {"event":"message","envelope":{...},"from":...,...}     each accepted mail
//   {"event":"close"}                                       each closed connection
// With --user, AUTH PLAIN and LOGIN are offered and only that user with that
// password is accepted (over plain connections too, so that local tests need
// no certificate); without it the server offers no AUTH. With --starttls it
// announces STARTTLS with its built-in self-signed certificate for
// localhost; otherwise it does not announce it. It stops on SIGTERM or when
// its standard input closes.

import { SMTPServer } from "smtp-server";
import { simpleParser } from "mailparser";

function option(name) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

const host = option("--host") ?? "127.0.0.1";
const user = option("--user");
const pass = option("--pass");
const starttls = process.argv.includes("--starttls");

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

function addresses(field) {
  if (!field) return [];
  const list = Array.isArray(field) ? field : [field];
  return list.flatMap((a) => a.value.map((v) => ({ name: v.name, address: v.address })));
}

const server = new SMTPServer({
  logger: false,
  banner: "test peer",
  authOptional: !user,
  allowInsecureAuth: true,
  authMethods: ["PLAIN", "LOGIN"],
  disabledCommands: [...(user ? [] : ["AUTH"]), ...(starttls ? [] : ["STARTTLS"])],
  onAuth(auth, session, callback) {
    emit({ event: "auth", method: auth.method, username: auth.username, secure: session.secure });
    if (auth.username === user && auth.password === pass) {
      callback(null, { user: auth.username });
    } else {
      callback(new Error("Invalid username or password"));
    }
  },
  onClose() {
    emit({ event: "close" });
  },
  onData(stream, session, callback) {
    const chunks = [];
    stream.on("data", (c) => chunks.push(c));
    stream.on("end", async () => {
      const raw = Buffer.concat(chunks);
      try {
        const mail = await simpleParser(raw);
        emit({
          event: "message",
          envelope: {
            mailFrom: session.envelope.mailFrom ? session.envelope.mailFrom.address : null,
            rcptTo: session.envelope.rcptTo.map((r) => r.address),
          },
          clientHostname: session.hostNameAppearsAs,
          user: session.user ?? null,
          secure: session.secure,
          from: addresses(mail.from),
          to: addresses(mail.to),
          cc: addresses(mail.cc),
          subject: mail.subject ?? null,
          messageId: mail.messageId ?? null,
          text: mail.text ?? null,
          html: mail.html === false ? null : mail.html,
          headers: Object.fromEntries(mail.headerLines.map((h) => [h.key, h.line])),
          attachments: mail.attachments.map((a) => ({
            filename: a.filename ?? null,
            contentType: a.contentType,
            contentDisposition: a.contentDisposition,
            contentId: a.contentId ?? null,
            content: a.content.toString("base64"),
          })),
          raw: raw.toString("utf8"),
        });
        callback();
      } catch (err) {
        callback(err);
      }
    });
  },
});

server.on("error", (err) => process.stderr.write(`smtp peer: ${err.message}\n`));
server.listen(0, host, () => emit({ event: "listening", port: server.server.address().port }));

function stop() {
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 1000).unref();
}
process.on("SIGTERM", stop);
process.stdin.on("end", stop);
process.stdin.resume();
