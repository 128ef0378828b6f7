#!/usr/bin/env node
// End-to-end check of the login page and the main page in a real browser:
// a fresh installation in a temp dir, the system Chromium driven through
// playwright-core, and the whole path from the redirect to the login page,
// a refused password, a login, creating a user and logging out.
//
// Environment and exit codes: see helpers.mjs.

import { STEP_TIMEOUT_MS, check, pathWithQuery, runBrowserTest } from "./helpers.mjs";

const ADMIN_PASSWORD = "browser-pass-1";

async function runScenario({ page, baseUrl, log }) {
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

process.exitCode = await runBrowserTest({ name: "browser_login", adminPassword: ADMIN_PASSWORD, scenario: runScenario });
