// A local OpenID Connect provider for the OAuth2 provider tests, with a
// scripted browser that signs its test account in.
//
//   node oidc_peer.mjs --redirect http://127.0.0.1:9/callback
//
// Listens on a free port of 127.0.0.1 and prints one JSON line per event
// on standard output:
//   {"event":"listening","issuer":"http://127.0.0.1:N","port":N}   first, once
//   {"event":"code","code":"...","state":"...","location":"..."}  per authorize
//   {"event":"error","message":"..."}                              per failure
// Each line read on standard input is a command:
//   {"authorize":"<authorization URL>"}  plays the browser: follows the
//     provider's redirects with its own cookie jar, signs in as "alice" on
//     the login page, grants the consent and reports the code the provider
//     sends to the redirect URL (which is never requested).
// Clients, all with the secret "<name>-secret" and the one redirect URL:
//   "rs-client" (id_token RS256, credentials by Basic authentication),
//   "es-client" (ES256, credentials as form fields only),
//   "ed-client" (EdDSA, Basic). The provider stops when its standard input
//   closes or on SIGTERM.

import http from "node:http";
import readline from "node:readline";
import { generateKeyPairSync } from "node:crypto";
import Provider from "oidc-provider";

function option(name) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

const redirect = option("--redirect") ?? "http://127.0.0.1:9/callback";

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

// Standard output carries only the events; the provider's own notices go
// to standard error.
console.log = console.info = (...args) => process.stderr.write(args.join(" ") + "\n");

function signingKey(type, options, kid, alg) {
  const { privateKey } = generateKeyPairSync(type, options);
  return { ...privateKey.export({ format: "jwk" }), kid, alg, use: "sig" };
}

const keys = [
  signingKey("rsa", { modulusLength: 2048 }, "rsa-key", "RS256"),
  signingKey("ec", { namedCurve: "P-256" }, "ec-key", "ES256"),
  signingKey("ed25519", {}, "ed-key", "EdDSA"),
];

const accounts = {
  alice: {
    sub: "alice",
    email: "alice@example.com",
    email_verified: true,
    name: "Alice Example",
    preferred_username: "alice",
    picture: "https://img.example.com/alice.png",
  },
};

function client(id, alg, auth) {
  return {
    client_id: id,
    client_secret: `${id}-secret`,
    redirect_uris: [redirect],
    grant_types: ["authorization_code"],
    response_types: ["code"],
    id_token_signed_response_alg: alg,
    token_endpoint_auth_method: auth,
  };
}

const server = http.createServer();
server.listen(0, "127.0.0.1", () => {
  const { port } = server.address();
  const issuer = `http://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: [
      client("rs-client", "RS256", "client_secret_basic"),
      client("es-client", "ES256", "client_secret_post"),
      client("ed-client", "EdDSA", "client_secret_basic"),
    ],
    jwks: { keys },
    cookies: { keys: ["oidc-peer-cookie-key"] },
    findAccount: async (ctx, id) =>
      accounts[id] ? { accountId: id, claims: async () => accounts[id] } : undefined,
    claims: {
      openid: ["sub"],
      email: ["email", "email_verified"],
      profile: ["name", "preferred_username", "picture"],
    },
    conformIdTokenClaims: false,
    enabledJWA: { idTokenSigningAlgValues: ["RS256", "ES256", "EdDSA"] },
    pkce: { required: () => true },
    features: { devInteractions: { enabled: true } },
    ttl: { Interaction: 600, Session: 3600, Grant: 3600, AccessToken: 3600, AuthorizationCode: 60, IdToken: 3600 },
  });
  provider.on("server_error", (ctx, err) => emit({ event: "server_error", message: String(err) }));
  server.on("request", provider.callback());
  emit({ event: "listening", issuer, port });
});

// --- the browser ---------------------------------------------------------

class Browser {
  constructor() {
    this.cookies = new Map();
  }

  remember(res) {
    for (const line of res.headers.getSetCookie()) {
      const [pair] = line.split(";");
      const eq = pair.indexOf("=");
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      if (/expires=Thu, 01 Jan 1970/i.test(line) || value === "") this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
  }

  async request(url, init = {}) {
    const headers = { ...(init.headers ?? {}) };
    if (this.cookies.size > 0) {
      headers.cookie = [...this.cookies].map(([k, v]) => `${k}=${v}`).join("; ");
    }
    const res = await fetch(url, { ...init, headers, redirect: "manual", signal: AbortSignal.timeout(10000) });
    this.remember(res);
    return res;
  }

  // Follows the flow until the provider sends the browser to the redirect
  // URL; answers the login and consent pages on the way.
  async authorize(url) {
    let next = url;
    let method = "GET";
    let body;
    for (let step = 0; step < 20; step++) {
      const init = { method };
      if (body !== undefined) {
        init.body = body;
        init.headers = { "content-type": "application/x-www-form-urlencoded" };
      }
      const res = await this.request(next, init);
      method = "GET";
      body = undefined;
      if (res.status >= 300 && res.status < 400) {
        const location = new URL(res.headers.get("location"), next).toString();
        if (location.startsWith(redirect)) {
          const params = new URL(location).searchParams;
          if (params.get("error")) throw new Error(`${params.get("error")}: ${params.get("error_description")}`);
          return { code: params.get("code"), state: params.get("state"), location };
        }
        next = location;
        continue;
      }
      const page = await res.text();
      if (res.status !== 200) throw new Error(`unexpected ${res.status} at ${next}: ${page.slice(0, 300)}`);
      const action = /<form[^>]*action="([^"]+)"/.exec(page);
      const prompt = /name="prompt" value="([a-z]+)"/.exec(page);
      if (!action || !prompt) throw new Error(`no interaction form at ${next}: ${page.slice(0, 300)}`);
      next = new URL(action[1].replace(/&amp;/g, "&"), next).toString();
      method = "POST";
      body =
        prompt[1] === "login"
          ? new URLSearchParams({ prompt: "login", login: "alice", password: "any" }).toString()
          : new URLSearchParams({ prompt: prompt[1] }).toString();
    }
    throw new Error("too many steps");
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", async (line) => {
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    emit({ event: "error", message: "not a JSON command" });
    return;
  }
  if (command.authorize) {
    try {
      emit({ event: "code", ...(await new Browser().authorize(command.authorize)) });
    } catch (err) {
      emit({ event: "error", message: String(err?.message ?? err) });
    }
  }
});
lines.on("close", () => process.exit(0));
process.on("SIGTERM", () => process.exit(0));
