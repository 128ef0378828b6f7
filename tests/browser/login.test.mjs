#!/usr/bin/env node
// End-to-end check of the login page and the main page in a real browser:
// a fresh installation in a temp dir, the system Chromium driven through
// playwright-core, and the whole path from the redirect to the login page,
// a refused password, a login, creating a user and logging out.
//
// Environment:
//   VELMARO_BINARY     the velmaro executable (required)
//   VELMARO_TEMPLATES  the templates directory (default: ../../templates from here)
//   VELMARO_CHROMIUM   the browser (default: /usr/bin/chromium)
//
// Exit codes: 0 passed, 1 failed, 77 skipped (browser or playwright-core missing).

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SKIP = 77;
const HERE = path.dirname(fileURLToPath(import.meta.url));
const ADMIN_PASSWORD = "browser-pass-1";
const STEP_TIMEOUT_MS = 15000;
const START_TIMEOUT_MS = 60000;
const WHOLE_TEST_TIMEOUT_MS = 110000;

const BROWSER_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

class Skip extends Error {}

function log(message) {
  process.stdout.write(`[browser_login] ${message}\n`);
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function freePort() {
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

function sleep(ms) {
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
function prepareInstallation() {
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
    JSON.stringify({ auth: { admin_password: ADMIN_PASSWORD }, ip_geo_lookup_enabled: false }, null, 2) + "\n"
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

function pathWithQuery(url) {
  const parsed = new URL(url);
  return parsed.pathname + parsed.search;
}

async function runScenario(page, baseUrl) {
  // 1. Without a session the main page sends the browser to the login page.
  await page.goto(`${baseUrl}/`, { waitUntil: "domcontentloaded" });
  check(pathWithQuery(page.url()) === "/login?next=%2F",
    `expected to land on /login?next=%2F, got ${page.url()}`);
  await page.locator("#login-form").waitFor({ state: "visible" });
  log("redirected to the login page");

  // 2. A wrong password shows the server's own message.
  await page.fill("#login-username", "admin");
  await page.fill("#login-password", "not-the-password");
  await page.click("#login-submit");
  const error = page.locator("#login-error");
  await error.waitFor({ state: "visible" });
  await page.waitForFunction(
    () => (document.getElementById("login-error").textContent || "").includes("用户名或密码不正确"),
    null, { timeout: STEP_TIMEOUT_MS });
  check(pathWithQuery(page.url()) === "/login?next=%2F", `a refused login left the login page: ${page.url()}`);
  log("wrong password refused with 用户名或密码不正确");

  // 3. The right password leads to the main page, which names the user.
  await page.fill("#login-username", "admin");
  await page.fill("#login-password", ADMIN_PASSWORD);
  await Promise.all([
    page.waitForURL((url) => url.pathname === "/" && url.origin === baseUrl, { timeout: STEP_TIMEOUT_MS }),
    page.click("#login-submit"),
  ]);
  await page.waitForFunction(
    () => (document.getElementById("current-user").textContent || "").includes("admin"),
    null, { timeout: STEP_TIMEOUT_MS });
  await page.locator("#users-table").waitFor({ state: "visible" });
  await page.locator('#users-table tr[data-username="admin"]').waitFor({ state: "visible" });
  log("logged in as admin; the users panel lists admin");

  // The login log already holds both attempts of this run.
  await page.waitForFunction(
    () => (document.getElementById("login-logs-table").textContent || "").includes("用户名或密码不正确"),
    null, { timeout: STEP_TIMEOUT_MS });
  log("the login log shows the refused attempt");

  // 4. A user created through the form appears in the table; markup in a
  // display name stays text.
  const displayName = "<b>经纪人</b> & Co";
  await page.fill("#user-create-username", "broker1");
  await page.fill("#user-create-password", "broker-pass-1");
  await page.fill("#user-create-display-name", displayName);
  await page.fill("#user-create-email", "broker1@example.com");
  await page.selectOption("#user-create-role", "user");
  await page.click("#user-create-submit");
  const row = page.locator('#users-table tr[data-username="broker1"]');
  await row.waitFor({ state: "visible" });
  const rowText = await row.textContent();
  check(rowText.includes("broker1"), `the new row does not show broker1: ${rowText}`);
  check(rowText.includes(displayName), `the display name was not shown as text: ${rowText}`);
  check((await row.locator("b").count()) === 0, "a display name was inserted as markup");
  const createError = await page.locator("#user-create-error").isVisible();
  check(!createError, `creating broker1 showed an error: ${await page.locator("#user-create-error").textContent()}`);
  log("created broker1 through the form");

  // 5. Logging out returns to the login page, and the session is gone.
  await Promise.all([
    page.waitForURL((url) => url.pathname === "/login", { timeout: STEP_TIMEOUT_MS }),
    page.click("#logout"),
  ]);
  await page.locator("#login-form").waitFor({ state: "visible" });
  const me = await page.evaluate(async () => (await fetch("/api/auth/me")).json());
  check(me && me.authenticated === false, `still authenticated after logout: ${JSON.stringify(me)}`);
  log("logged out and back on the login page");
}

async function main() {
  let installation = null;
  let server = null;
  let browser = null;
  let page = null;
  const pageErrors = [];
  const watchdog = setTimeout(() => {
    process.stderr.write(`[browser_login] FAILED: the test took longer than ${WHOLE_TEST_TIMEOUT_MS / 1000} s\n`);
    if (server) server.child.kill("SIGKILL");
    if (installation) fs.rmSync(installation.dir, { recursive: true, force: true });
    process.exit(1);
  }, WHOLE_TEST_TIMEOUT_MS);
  watchdog.unref();

  try {
    const { chromium, browserPath } = await loadPlaywright();
    installation = prepareInstallation();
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

    await runScenario(page, baseUrl);
    check(pageErrors.length === 0, `script errors in the pages: ${pageErrors.join(" | ")}`);
    log("PASSED");
    return 0;
  } catch (error) {
    if (error instanceof Skip) {
      log(`SKIPPED: ${error.message}`);
      return SKIP;
    }
    process.stderr.write(`[browser_login] FAILED: ${error && error.stack ? error.stack : error}\n`);
    if (page) {
      try { process.stderr.write(`[browser_login] page at failure: ${page.url()}\n`); } catch { /* closed */ }
    }
    if (pageErrors.length) process.stderr.write(`[browser_login] page script errors: ${pageErrors.join(" | ")}\n`);
    if (server && server.output.length) {
      process.stderr.write(`[browser_login] server output (last lines):\n${server.output.join("").slice(-6000)}\n`);
    }
    return 1;
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stopServer(server).catch(() => {});
    if (installation) fs.rmSync(installation.dir, { recursive: true, force: true });
    clearTimeout(watchdog);
  }
}

process.exitCode = await main();
