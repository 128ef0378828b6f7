#!/usr/bin/env node
// A hostile mail opened on the preview page in a real browser runs nothing:
// inline scripts (also ones the sanitiser's removals join together), event
// handlers, javascript: links (also entity-encoded),
// scripts inside srcdoc frames, SVG and plugin objects, a refresh to a
// javascript: URL, a base URL change and a form that posts to an
// administrator's API. Each trap would request a /pwned-... path, change the
// title, set window.__pwned or open a dialog; none of that may happen, and
// the mail's text must still be shown.
//
// The mail is stored the way the synchronisation leaves it: a mail_message
// row and a mail_index row in the database (through the sqlite3 command-line
// shell) and the raw mail in data/mail_archive/{token}.eml.
//
// Environment and exit codes: see helpers.mjs.

import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { Skip, check, runBrowserTest, sleep } from "./helpers.mjs";

const ADMIN_PASSWORD = "browser-pass-2";
const MESSAGE_ID = "<hostile-circular@broker.example.com>";
const SUBJECT = "Open tonnage <b>MV SEA STAR</b> & co";
const ATTACHMENT_NAME = "船期表.txt";

// `origin` lets the traps inside data: documents, which have no base URL of
// their own, aim at this server too.
const hostileHtml = (origin) => `<h2>MV SEA STAR open Qingdao 15-20 Dec</h2>
<p id="intro">Tonnage list below.</p>
<script>document.title = "PWNED-script"; window.__pwned = "script"; fetch("/pwned-script");</script>
<SCRIPT type="text/javascript">
fetch("/pwned-script-upper");
</SCRIPT>
<img src=x onerror=fetch("/pwned-img")>
<img src="x"onerror="fetch('/pwned-img-glued')">
<a id="evil-link" href="jav&#x61;script:fetch('/pwned-link');window.__pwned='link'">查看详情</a>
<a id="evil-link-tab" href="java&#9;script:fetch('/pwned-link-tab')">更多</a>
<scr<script>x</script>ipt>fetch("/pwned-rejoined"); window.__pwned = "rejoined";</script>
<a id="evil-link-rejoined" href="javajavascript:script:fetch('/pwned-link-rejoined')">航线</a>
<iframe srcdoc="&lt;script&gt;parent.__pwned='srcdoc';fetch('/pwned-srcdoc')&lt;/script&gt;"></iframe>
<iframe src="data:text/html,&lt;script&gt;fetch('${origin}/pwned-iframe-data')&lt;/script&gt;"></iframe>
<svg><script>fetch("/pwned-svg")</script><image href="x" onerror="fetch('/pwned-svg-image')"/></svg>
<object data="data:text/html,&lt;script&gt;fetch('${origin}/pwned-object')&lt;/script&gt;"></object>
<embed src="data:text/html,&lt;script&gt;fetch('${origin}/pwned-embed')&lt;/script&gt;">
<meta http-equiv="refresh" content="0;url=jav&#x61;script:fetch('/pwned-refresh')">
<base href="http://pwned.invalid/">
<form id="evil-form" action="/api/users/delete" method="post">
<input type="hidden" name="id" value="1">
<button id="evil-submit" type="submit" autofocus onfocus="fetch('/pwned-focus')">确认</button>
</form>
<p id="after">after the traps 货盘</p>`;

function sqlText(value) {
  return `'${String(value).replaceAll("'", "''")}'`;
}

function previewToken(messageId) {
  return crypto.createHash("sha256").update(messageId.trim(), "utf8").digest("hex").slice(0, 32);
}

function hostileMail(origin) {
  const attachment = Buffer.from("MV SEA STAR 15-20 Dec\r\n", "utf8").toString("base64");
  return [
    "From: Broker <broker@example.com>",
    "To: desk@example.com",
    `Subject: =?UTF-8?B?${Buffer.from(SUBJECT, "utf8").toString("base64")}?=`,
    `Message-ID: ${MESSAGE_ID}`,
    "Date: Mon, 14 Dec 2026 08:00:00 +0000",
    "MIME-Version: 1.0",
    'Content-Type: multipart/mixed; boundary="outer"',
    "",
    "--outer",
    "Content-Type: text/html; charset=utf-8",
    "Content-Transfer-Encoding: base64",
    "",
    Buffer.from(hostileHtml(origin), "utf8").toString("base64").replace(/.{76}/g, "$&\r\n"),
    "--outer",
    "Content-Type: text/plain; charset=utf-8",
    `Content-Disposition: attachment; filename*=UTF-8''${encodeURIComponent(ATTACHMENT_NAME)}`,
    "Content-Transfer-Encoding: base64",
    "",
    attachment,
    "--outer--",
    "",
  ].join("\r\n");
}

// Stores the mail as the synchronisation would: the raw bytes in the archive
// and the rows that point to them.
function storeMail(installation, origin) {
  const probe = spawnSync("sqlite3", ["-version"], { encoding: "utf8" });
  if (probe.error || probe.status !== 0) throw new Skip("the sqlite3 command-line shell is not installed");

  const token = previewToken(MESSAGE_ID);
  const archiveDir = path.join(installation.dir, "data", "mail_archive");
  fs.mkdirSync(archiveDir, { recursive: true });
  const archivePath = path.join(archiveDir, `${token}.eml`);
  fs.writeFileSync(archivePath, hostileMail(origin));

  const sql = `.timeout 10000
INSERT INTO mail_message (message_id, account_email, uid, mailbox, email_date_utc, from_addr, subject,
  body_text, synced_at)
VALUES (${sqlText(MESSAGE_ID)}, 'desk@example.com', '7', 'INBOX', '2026-12-14T08:00:00+00:00',
  'Broker <broker@example.com>', ${sqlText(SUBJECT)}, 'MV SEA STAR open Qingdao', '2026-12-14T08:01:00+00:00');
INSERT INTO mail_index (message_id, preview_token, account_email, imap_uid, imap_mailbox, archive_path,
  archived_at, webmail_url, search_json)
VALUES (${sqlText(MESSAGE_ID)}, ${sqlText(token)}, 'desk@example.com', '7', 'INBOX', ${sqlText(archivePath)},
  '2026-12-14T08:01:00+00:00', '', '{}');
`;
  const database = path.join(installation.dir, "data", "rivaraz_facts.sqlite3");
  const result = spawnSync("sqlite3", ["-bail", database], { input: sql, encoding: "utf8" });
  check(result.status === 0, `sqlite3 failed (${result.status}): ${result.stderr}`);
  return token;
}

async function runScenario({ page, context, baseUrl, installation, log }) {
  const token = storeMail(installation, baseUrl);
  log(`stored the hostile mail under token ${token}`);

  const login = await context.request.post(`${baseUrl}/api/auth/login`, {
    data: { username: "admin", password: ADMIN_PASSWORD },
  });
  check(login.status() === 200, `login failed: ${login.status()} ${await login.text()}`);

  // Everything the browser asks for, from this page, its frames and any
  // window it might open.
  const requests = [];
  context.on("request", (request) => requests.push(`${request.method()} ${request.url()}`));
  const dialogs = [];
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  const refused = [];
  page.on("console", (message) => {
    if (/Content Security Policy|sandboxed/i.test(message.text())) refused.push(message.text());
  });

  const previewUrl = `${baseUrl}/mail/preview/${token}`;
  const response = await page.goto(previewUrl, { waitUntil: "load" });
  check(response && response.status() === 200, `preview answered ${response && response.status()}`);
  const policy = response.headers()["content-security-policy"] || "";
  check(policy.includes("script-src 'none'"), `no script-forbidding policy on the page: ${policy}`);
  log(`preview page loaded with policy: ${policy}`);

  // The mail's own text is shown, before and after the traps.
  const heading = (await page.locator("h1").textContent()) || "";
  check(heading === SUBJECT, `the subject was not shown as text: ${heading}`);
  const body = (await page.locator(".mail-body").textContent()) || "";
  check(body.includes("MV SEA STAR open Qingdao 15-20 Dec"), `the mail text is missing: ${body.slice(0, 300)}`);
  check(await page.locator("#intro").isVisible(), "the first paragraph of the mail is not visible");
  check(await page.locator("#after").isVisible(), "the text after the traps is not visible");
  check(((await page.locator("#after").textContent()) || "").includes("货盘"), "the Chinese text was not rendered");
  log("the mail's text is rendered");

  // The attachment link resolves against this site, not the mail's <base>.
  const attachment = page.locator('a[href^="/mail/attachment/"]');
  check((await attachment.count()) === 1, "expected one attachment link");
  check(((await attachment.textContent()) || "").includes(`${ATTACHMENT_NAME} (1 KB)`), "attachment text wrong");
  const resolved = await attachment.evaluate((a) => a.href);
  check(resolved === `${baseUrl}/mail/attachment/${token}/0`, `the attachment link resolves to ${resolved}`);
  const download = await context.request.get(resolved);
  check(download.status() === 200, `attachment download answered ${download.status()}`);
  check(download.headers()["x-content-type-options"] === "nosniff", "attachment without nosniff");
  check(download.headers()["content-disposition"] === `attachment; filename*=UTF-8''${encodeURIComponent(ATTACHMENT_NAME)}`,
    `attachment disposition: ${download.headers()["content-disposition"]}`);

  // The page lives in a sandbox; its download link must still work, with
  // the session, from a click.
  const [saved] = await Promise.all([page.waitForEvent("download"), attachment.click()]);
  check(saved.suggestedFilename() === ATTACHMENT_NAME, `downloaded as ${saved.suggestedFilename()}`);
  const savedText = fs.readFileSync(await saved.path(), "utf8");
  check(savedText === "MV SEA STAR 15-20 Dec\r\n", `downloaded bytes: ${JSON.stringify(savedText)}`);
  log("the attachment link downloads the file");

  // A reader clicks the traps that need a click.
  await page.locator("#evil-link").click();
  await page.locator("#evil-link-tab").click();
  await page.locator("#evil-link-rejoined").click();
  await page.locator("#evil-submit").click();
  // Let anything that slipped through reach the network before looking.
  await sleep(1000);

  const pwned = requests.filter((line) => /\/pwned|\/api\/users\/delete|pwned\.invalid/.test(line));
  check(pwned.length === 0, `the mail made requests: ${pwned.join(" | ")}`);
  check(dialogs.length === 0, `the mail opened dialogs: ${dialogs.join(" | ")}`);
  check(page.url() === previewUrl, `the page navigated away to ${page.url()}`);
  check((await page.title()) === SUBJECT, `the title changed to ${await page.title()}`);
  const marker = await page.evaluate(() => window.__pwned);
  check(marker === undefined, `a script set window.__pwned = ${marker}`);
  log(`no script ran, no form was sent (${refused.length} refusals reported by the browser)`);

  const users = await context.request.get(`${baseUrl}/api/users`);
  const list = (await users.json()).users || [];
  check(list.some((user) => user.username === "admin"), "the administrator is gone");
}

process.exitCode = await runBrowserTest({ name: "browser_preview_csp", adminPassword: ADMIN_PASSWORD, scenario: runScenario });
