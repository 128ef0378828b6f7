// Shared plumbing of the browser tests: a fresh installation of the velmaro
// executable in a temp dir, the server started on a free loopback port, the
// system Chromium driven through playwright-core, and the run of one scenario
// with a watchdog, cleanup and a failure report.
//
// Environment:
//   VELMARO_BINARY     the velmaro executable (required)
//   VELMARO_TEMPLATES  the templates directory (default: ../../templates from here)
//   VELMARO_CHROMIUM   the browser (default: /usr/bin/chromium)
//
// Exit codes of runBrowserTest: 0 passed, 1 failed, 77 skipped (browser or a
// needed package missing).

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const SKIP = 77;
export const STEP_TIMEOUT_MS = 15000;
const HERE = path.dirname(fileURLToPath(import.meta.url));
const START_TIMEOUT_MS = 60000;
const DEFAULT_WHOLE_TEST_TIMEOUT_MS = 110000;

const BROWSER_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

// Thrown when something the test needs is not installed: the test is
// skipped, not failed.
export class Skip extends Error {}

export function makeLogger(name) {
  return (message) => process.stdout.write(`[${name}] ${message}\n`);
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function httpStatus(url) {
  return new Promise((resolve) => {
    const request = http.get(url, { timeout: 2000 }, (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.on("timeout", () => request.destroy());
    request.on("error", () => resolve(0));
  });
}

// Installs the executable, its pages and a config beside each other, the
// way an operator would.
export function prepareInstallation(adminPassword) {
  const binary = process.env.VELMARO_BINARY;
  check(binary, "VELMARO_BINARY is not set (path of the velmaro executable)");
  check(fs.existsSync(binary), `VELMARO_BINARY does not exist: ${binary}`);
  const templates = process.env.VELMARO_TEMPLATES || path.resolve(HERE, "../../templates");
  for (const page of ["index.html", "login.html", "private_deployment.html"]) {
    check(fs.existsSync(path.join(templates, page)), `missing template ${page} in ${templates}`);
  }

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmaro-browser-"));
  const executable = path.join(dir, "velmaro");
  fs.copyFileSync(binary, executable);
  fs.chmodSync(executable, 0o755);
  fs.cpSync(templates, path.join(dir, "templates"), { recursive: true });
  fs.writeFileSync(
    path.join(dir, "config.json"),
    JSON.stringify({ auth: { admin_password: adminPassword }, ip_geo_lookup_enabled: false }, null, 2) + "\n"
  );
  return { dir, executable };
}

// Settings from the caller's environment would override config.json; the
// server must see only this installation's configuration.
function serverEnvironment(port) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (/^(RIVARAZ_|QUAYLON_|LLM_|VELMARO_|CORVANEL_)/.test(key)) continue;
    env[key] = value;
  }
  env.VELMARO_HOST = "127.0.0.1";
  env.VELMARO_PORT = String(port);
  return env;
}

function startServer(installation, port) {
  const output = [];
  const child = spawn(installation.executable, [], {
    cwd: installation.dir,
    env: serverEnvironment(port),
    stdio: ["ignore", "pipe", "pipe"],
  });
  const keep = (chunk) => {
    output.push(chunk.toString("utf8"));
    if (output.length > 400) output.shift();
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, output, exited, done: false };
}

async function waitForServer(server, baseUrl) {
  let finished = null;
  server.exited.then((result) => { finished = result; });
  const deadline = Date.now() + START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (finished) {
      throw new Error(`the server exited before answering (code ${finished.code}, signal ${finished.signal})`);
    }
    const status = await httpStatus(`${baseUrl}/login`);
    if (status) return status;
    await sleep(200);
  }
  throw new Error(`the server did not answer on ${baseUrl} within ${START_TIMEOUT_MS / 1000} s`);
}

async function stopServer(server) {
  if (!server || server.child.exitCode !== null || server.child.signalCode !== null) return;
  server.child.kill("SIGTERM");
  const gone = await Promise.race([server.exited.then(() => true), sleep(5000).then(() => false)]);
  if (!gone) {
    server.child.kill("SIGKILL");
    await Promise.race([server.exited, sleep(5000)]);
  }
}

async function loadPlaywright() {
  const browserPath = process.env.VELMARO_CHROMIUM || "/usr/bin/chromium";
  if (!fs.existsSync(browserPath)) {
    throw new Skip(`no browser at ${browserPath} (apt-get install chromium, or set VELMARO_CHROMIUM)`);
  }
  try {
    const { chromium } = await import("playwright-core");
    return { chromium, browserPath };
  } catch (error) {
    throw new Skip(`playwright-core is not installed (run npm install in the project root): ${error.message}`);
  }
}

export function pathWithQuery(url) {
  const parsed = new URL(url);
  return parsed.pathname + parsed.search;
}

// Runs `scenario({ page, context, baseUrl, installation, log })` against a
// fresh installation and answers the exit code. Script errors in the pages
// fail the test.
export async function runBrowserTest({ name, adminPassword, scenario, wholeTestTimeoutMs = DEFAULT_WHOLE_TEST_TIMEOUT_MS }) {
  const log = makeLogger(name);
  let installation = null;
  let server = null;
  let browser = null;
  let page = null;
  const pageErrors = [];
  const watchdog = setTimeout(() => {
    process.stderr.write(`[${name}] FAILED: the test took longer than ${wholeTestTimeoutMs / 1000} s\n`);
    if (server) server.child.kill("SIGKILL");
    if (installation) fs.rmSync(installation.dir, { recursive: true, force: true });
    process.exit(1);
  }, wholeTestTimeoutMs);
  watchdog.unref();

  try {
    const { chromium, browserPath } = await loadPlaywright();
    installation = prepareInstallation(adminPassword);
    const port = await freePort();
    const baseUrl = `http://127.0.0.1:${port}`;
    server = startServer(installation, port);
    await waitForServer(server, baseUrl);
    log(`server answering on ${baseUrl}`);

    browser = await chromium.launch({ executablePath: browserPath, headless: true, args: BROWSER_ARGS });
    const context = await browser.newContext({ locale: "zh-CN" });
    context.setDefaultTimeout(STEP_TIMEOUT_MS);
    page = await context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error.message));

    await scenario({ page, context, baseUrl, installation, log });
    check(pageErrors.length === 0, `script errors in the pages: ${pageErrors.join(" | ")}`);
    log("PASSED");
    return 0;
  } catch (error) {
    if (error instanceof Skip) {
      log(`SKIPPED: ${error.message}`);
      return SKIP;
    }
    process.stderr.write(`[${name}] FAILED: ${error && error.stack ? error.stack : error}\n`);
    if (page) {
      try { process.stderr.write(`[${name}] page at failure: ${page.url()}\n`); } catch { /* closed */ }
    }
    if (pageErrors.length) process.stderr.write(`[${name}] page script errors: ${pageErrors.join(" | ")}\n`);
    if (server && server.output.length) {
      process.stderr.write(`[${name}] server output (last lines):\n${server.output.join("").slice(-6000)}\n`);
    }
    return 1;
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stopServer(server).catch(() => {});
    if (installation) fs.rmSync(installation.dir, { recursive: true, force: true });
    clearTimeout(watchdog);
  }
}
