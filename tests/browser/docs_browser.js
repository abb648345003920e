// Drives the documentation and the product site in headless Chromium against a
// running kelvra server. Usage: node docs_browser.js BASE_URL SCREENSHOT_DIR
// Prints one line per check, "PASS name" or "FAIL name: reason", and exits 1
// when any check failed. CHROMIUM names the browser (default /usr/bin/chromium).
"use strict";

const path = require("path");
const { chromium } = require("playwright-core");

const base = process.argv[2];
const shots = process.argv[3];
if (!base || !shots) {
  console.error("usage: node docs_browser.js BASE_URL SCREENSHOT_DIR");
  process.exit(2);
}

const checks = [];
function check(name, fn) {
  checks.push({ name, fn });
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// Search: a word from one chapter's text finds it, Enter opens it; nothing
// found says so; Escape closes the panel.
check("search_enter_opens_chapter", async (browser) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(5000);
  await page.goto(base + "/docs/intro");
  await page.click("#search-input");
  await page.keyboard.type("跳板机");
  await page.waitForSelector("#search-results .hit", { timeout: 5000 });
  const first = await page.textContent("#search-results .hit .hit-title");
  assert(first === "新建连接", "first hit is " + JSON.stringify(first));
  const snip = await page.textContent("#search-results .hit .hit-snip mark");
  assert(snip === "跳板机", "the snippet marks the match, got " + JSON.stringify(snip));
  await page.keyboard.press("Enter");
  await page.waitForURL(base + "/docs/connect", { timeout: 5000 });
  assert((await page.textContent("h1")) === "新建连接", "Enter opened the chapter");

  await page.fill("#search-input", "");
  await page.click("#search-input");
  await page.keyboard.type("zzqqxx-no-such-word");
  await page.waitForSelector("#search-results .search-empty", { timeout: 5000 });
  const empty = await page.textContent("#search-results .search-empty");
  assert(empty === "没有找到相关内容，换个关键词试试", "empty text: " + empty);
  await page.keyboard.press("Escape");
  assert(await page.isHidden("#search-results"), "Escape closes the panel");
  await page.close();
});

// Arrow keys move the selection and Enter opens the selected hit.
check("search_arrow_keys_select", async (browser) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(5000);
  await page.goto(base + "/docs/intro");
  await page.click("#search-input");
  await page.keyboard.type("redis");
  await page.waitForSelector("#search-results .hit", { timeout: 5000 });
  const hits = await page.$$eval("#search-results .hit", (els) => els.map((e) => e.getAttribute("href")));
  assert(hits.length >= 2 && hits.length <= 8, "hits: " + hits.length);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  const sel = await page.getAttribute("#search-results .hit.selected", "href");
  assert(sel === hits[1], "second hit selected, got " + sel);
  await page.keyboard.press("Enter");
  await page.waitForURL(base + hits[1], { timeout: 5000 });
  await page.close();
});

// The table-of-contents link of the heading in view is highlighted.
check("toc_highlights_heading_in_view", async (browser) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(5000);
  await page.goto(base + "/docs/connect");
  const ids = await page.$$eval(".toc-list a[data-id]", (els) => els.map((e) => e.dataset.id));
  assert(ids.length >= 5, "toc entries: " + ids.length);
  for (const id of [ids[3], ids[ids.length - 2]]) {
    await page.evaluate((hid) => {
      const h = document.getElementById(hid);
      window.scrollTo(0, h.getBoundingClientRect().top + window.scrollY - 80);
    }, id);
    await page.waitForFunction(
      (hid) => {
        const a = document.querySelector(".toc-list a.active");
        return a && a.dataset.id === hid;
      },
      id,
      { timeout: 3000 }
    ).catch(async () => {
      const got = await page.evaluate(() => {
        const a = document.querySelector(".toc-list a.active");
        return a ? a.dataset.id : "none";
      });
      throw new Error("after scrolling to " + id + " the active link is " + got);
    });
  }
  await page.close();
});

// The copy button puts the code block's text on the clipboard.
check("copy_button_copies_code", async (browser) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  await page.goto(base + "/docs/quickstart");
  const block = page.locator(".codeblock").first();
  const want = (await block.locator("code").textContent()).replace(/\n$/, "");
  const lang = await block.locator(".code-lang").textContent();
  assert(lang === "bash", "language label: " + lang);
  assert((await block.locator(".tok-cmd").count()) > 0, "shell highlighting");
  await block.locator(".code-copy").click();
  await page.waitForFunction(() => document.querySelector(".code-copy").textContent === "已复制", null, {
    timeout: 3000,
  });
  const got = await page.evaluate(() => navigator.clipboard.readText());
  assert(got === want, "clipboard holds " + JSON.stringify(got.slice(0, 80)));
  await page.waitForFunction(() => document.querySelector(".code-copy").textContent === "复制", null, {
    timeout: 4000,
  });
  await context.close();
});

// At 800 px the sidebar is a slide-in panel: the menu button opens it and a
// click outside closes it.
check("menu_opens_sidebar_at_800px", async (browser) => {
  const page = await browser.newPage({ viewport: { width: 800, height: 900 } });
  page.setDefaultTimeout(5000);
  await page.goto(base + "/docs/workbench");
  const left = () => page.evaluate(() => document.getElementById("sidebar").getBoundingClientRect().left);
  assert(await page.isVisible("#menu-btn"), "menu button shown");
  assert(await page.isHidden("#sidebar"), "sidebar closed at first");
  assert(await page.isHidden(".version"), "version badge hidden");
  await page.click("#menu-btn");
  await page.waitForFunction(() => {
    const r = document.getElementById("sidebar").getBoundingClientRect();
    return r.left >= 0 && getComputedStyle(document.getElementById("sidebar")).visibility === "visible";
  }, null, { timeout: 3000 });
  assert((await page.getAttribute("#menu-btn", "aria-expanded")) === "true", "aria-expanded");
  await page.click(".sidebar .nav-group-title");
  assert(await page.isVisible("#sidebar"), "a click inside keeps it open");
  await page.mouse.click(700, 500);
  await page.waitForFunction(() => !document.body.classList.contains("nav-open"), null, { timeout: 3000 });
  await page.waitForTimeout(300);
  assert((await left()) < 0, "closed again after a click outside");
  await page.close();
});

// The feedback choice is remembered per page.
check("feedback_remembered", async (browser) => {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  await page.goto(base + "/docs/faq");
  await page.click('.fb-btn[data-fb="yes"]');
  assert(await page.isVisible("#fb-thanks"), "thanks shown");
  await page.reload();
  assert(
    (await page.getAttribute('.fb-btn[data-fb="yes"]', "class")).includes("chosen"),
    "choice marked after reload"
  );
  const stored = await page.evaluate(() => localStorage.getItem("kelvra-docs-fb:/docs/faq"));
  assert(stored === "yes", "stored " + stored);
  await page.goto(base + "/docs/ai");
  assert(!(await page.getAttribute('.fb-btn[data-fb="yes"]', "class")).includes("chosen"), "other pages unmarked");
  await context.close();
});

// Screenshots for the developer to look at, and a check that no page element
// is wider than the viewport.
check("screenshots", async (browser) => {
  const targets = [
    ["docs-1280.png", "/docs/connect", 1280, 900],
    ["docs-400.png", "/docs/connect", 400, 860],
    ["site-1280.png", "/", 1280, 900],
    ["site-400.png", "/", 400, 860],
  ];
  for (const [file, url, width, height] of targets) {
    const page = await browser.newPage({ viewport: { width, height } });
    page.setDefaultTimeout(5000);
    await page.goto(base + url);
    await page.evaluate(() => document.fonts && document.fonts.ready);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert(overflow <= 0, url + " at " + width + " px scrolls sideways by " + overflow + " px");
    await page.screenshot({ path: path.join(shots, file), fullPage: url === "/" });
    await page.close();
  }
});

(async () => {
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args,
  });
  let failed = 0;
  for (const c of checks) {
    try {
      await c.fn(browser);
      console.log("PASS " + c.name);
    } catch (e) {
      failed++;
      console.log("FAIL " + c.name + ": " + String(e && e.message ? e.message : e).split("\n")[0]);
    }
  }
  await browser.close();
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.log("FAIL browser: " + (e && e.message ? e.message : e));
  process.exit(1);
});
