// Kelvra documentation: code blocks, callouts, search, table-of-contents
// highlight, feedback, printing and the mobile menu. No dependencies.
(function () {
  "use strict";

  var COPIED_MS = 1400;
  var SEARCH_DELAY_MS = 160;
  var MAX_HITS = 8;
  var TOC_TOP_PX = 72;
  var FEEDBACK_PREFIX = "kelvra-docs-fb:";

  function esc(s) {
    return String(s).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
    });
  }

  // ---- code blocks: language label, copy button, light highlighting ----

  // Wraps the matches of `re` (with the class chosen by `kind(match)`) and
  // escapes everything else.
  function tokenize(text, re, kind) {
    var out = "";
    var last = 0;
    var m;
    re.lastIndex = 0;
    while ((m = re.exec(text)) !== null) {
      if (m[0] === "") { re.lastIndex++; continue; }
      out += esc(text.slice(last, m.index));
      var cls = kind(m);
      out += cls ? '<span class="tok-' + cls + '">' + esc(m[0]) + "</span>" : esc(m[0]);
      last = m.index + m[0].length;
    }
    return out + esc(text.slice(last));
  }

  function highlightJSON(text) {
    var re = /"(?:\\.|[^"\\\n])*"(?=\s*:)|"(?:\\.|[^"\\\n])*"|\b(?:true|false|null)\b|-?\b\d+(?:\.\d+)?(?:[eE][+-]?\d+)?\b/g;
    return tokenize(text, re, function (m) {
      var s = m[0];
      if (s.charAt(0) === '"') {
        var after = text.slice(m.index + s.length).match(/^\s*:/);
        return after ? "key" : "str";
      }
      if (s === "true" || s === "false" || s === "null") return "lit";
      return "num";
    });
  }

  function highlightShellLine(line) {
    // A comment: "#" at the start or after white space, outside quotes.
    var code = line;
    var comment = "";
    var quote = "";
    for (var i = 0; i < line.length; i++) {
      var c = line.charAt(i);
      if (quote) {
        if (c === "\\" && quote === '"') { i++; continue; }
        if (c === quote) quote = "";
      } else if (c === "'" || c === '"') {
        quote = c;
      } else if (c === "#" && (i === 0 || /\s/.test(line.charAt(i - 1)))) {
        code = line.slice(0, i);
        comment = line.slice(i);
        break;
      }
    }
    var first = true;
    var re = /'[^']*'|"(?:\\.|[^"\\])*"|\$\{[^}]*\}|\$\(|\$[A-Za-z_][A-Za-z0-9_]*|(?:^|\s)--?[A-Za-z][\w-]*(?:=)?|[^\s'"$]+/g;
    var html = tokenize(code, re, function (m) {
      var s = m[0];
      var c0 = s.charAt(0);
      if (c0 === "'" || c0 === '"') return "str";
      if (c0 === "$") return s === "$(" ? "" : "var";
      if (/^\s*--?[A-Za-z]/.test(s)) { first = false; return "flag"; }
      if (first) {
        first = false;
        if (/^[A-Za-z_][A-Za-z0-9_]*=/.test(s)) { first = true; return "var"; }
        return /^[\w.\/-]+$/.test(s) ? "cmd" : "";
      }
      if (s === "|" || s === "&&" || s === "||" || s === ";") first = true;
      return "";
    });
    return html + (comment ? '<span class="tok-com">' + esc(comment) + "</span>" : "");
  }

  function highlightShell(text) {
    return text.split("\n").map(highlightShellLine).join("\n");
  }

  function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text);
    }
    return new Promise(function (resolve, reject) {
      var ta = document.createElement("textarea");
      ta.value = text;
      ta.setAttribute("readonly", "");
      ta.style.position = "fixed";
      ta.style.opacity = "0";
      document.body.appendChild(ta);
      ta.select();
      var ok = false;
      try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
      document.body.removeChild(ta);
      if (ok) resolve(); else reject(new Error("copy failed"));
    });
  }

  function setupCodeBlocks(root) {
    var blocks = root.querySelectorAll("pre > code");
    Array.prototype.forEach.call(blocks, function (code) {
      var pre = code.parentNode;
      var lang = "";
      var m = /(?:^|\s)language-([\w+#.-]+)/.exec(code.className);
      if (m) lang = m[1].toLowerCase();
      var raw = code.textContent;
      if (lang === "json") code.innerHTML = highlightJSON(raw);
      else if (lang === "bash" || lang === "sh" || lang === "shell") code.innerHTML = highlightShell(raw);

      var wrap = document.createElement("div");
      wrap.className = "codeblock";
      pre.parentNode.insertBefore(wrap, pre);
      wrap.appendChild(pre);
      var head = document.createElement("div");
      head.className = "code-head";
      var label = document.createElement("span");
      label.className = "code-lang";
      label.textContent = lang || "text";
      var btn = document.createElement("button");
      btn.type = "button";
      btn.className = "code-copy";
      btn.textContent = "复制";
      btn.setAttribute("aria-label", "复制代码");
      var timer = 0;
      btn.addEventListener("click", function () {
        copyText(raw.replace(/\n$/, "")).then(function () {
          btn.classList.remove("failed");
          btn.classList.add("copied");
          btn.textContent = "已复制";
        }, function () {
          btn.classList.remove("copied");
          btn.classList.add("failed");
          btn.textContent = "复制失败";
        }).then(function () {
          clearTimeout(timer);
          timer = setTimeout(function () {
            btn.classList.remove("copied", "failed");
            btn.textContent = "复制";
          }, COPIED_MS);
        });
      });
      head.appendChild(label);
      head.appendChild(btn);
      wrap.insertBefore(head, pre);
    });
  }

  // ---- tables scroll on their own on narrow screens ----

  function setupTables(root) {
    Array.prototype.forEach.call(root.querySelectorAll("table"), function (t) {
      if (t.parentNode.classList.contains("table-wrap")) return;
      var wrap = document.createElement("div");
      wrap.className = "table-wrap";
      t.parentNode.insertBefore(wrap, t);
      wrap.appendChild(t);
    });
  }

  // ---- warning and tip quotes ----

  var WARN_RE = /^\s*(注意|警告|⚠)/;
  var TIP_RE = /^\s*(提示|说明|💡|Tip\b)/i;

  function setupCallouts(root) {
    Array.prototype.forEach.call(root.querySelectorAll("blockquote"), function (q) {
      var text = q.textContent;
      if (WARN_RE.test(text)) q.classList.add("callout-warn");
      else if (TIP_RE.test(text)) q.classList.add("callout-tip");
    });
  }

  // ---- search ----

  function setupSearch() {
    var box = document.getElementById("search");
    var input = document.getElementById("search-input");
    var panel = document.getElementById("search-results");
    if (!box || !input || !panel) return;
    var index = null;
    var loading = null;
    var hits = [];
    var selected = -1;
    var shown = "";  // the query whose hits the panel shows
    var timer = 0;

    function load() {
      if (index) return Promise.resolve(index);
      if (!loading) {
        loading = fetch("/docs/search-data.json", { headers: { Accept: "application/json" } })
          .then(function (r) { return r.ok ? r.json() : []; })
          .catch(function () { return []; })
          .then(function (data) {
            index = Array.isArray(data) ? data : [];
            return index;
          });
      }
      return loading;
    }

    function snippet(text, at, len) {
      if (at < 0) {
        return esc(text.slice(0, 60)) + (text.length > 60 ? "…" : "");
      }
      var from = Math.max(0, at - 24);
      var to = Math.min(text.length, at + len + 40);
      return (from > 0 ? "…" : "") + esc(text.slice(from, at)) + "<mark>" + esc(text.slice(at, at + len)) +
        "</mark>" + esc(text.slice(at + len, to)) + (to < text.length ? "…" : "");
    }

    function find(q) {
      var found = [];
      index.forEach(function (e, order) {
        var title = String(e.title || "");
        var text = String(e.text || "");
        var ti = title.toLowerCase().indexOf(q);
        var xi = text.toLowerCase().indexOf(q);
        if (ti < 0 && xi < 0) return;
        var score = (ti >= 0 ? 10 : 0) + (xi === 0 ? 3 : 0);
        found.push({ e: e, score: score, order: order, at: xi, title: title, text: text });
      });
      found.sort(function (a, b) { return b.score - a.score || a.order - b.order; });
      return found.slice(0, MAX_HITS);
    }

    function open(on) {
      panel.hidden = !on;
      input.setAttribute("aria-expanded", on ? "true" : "false");
    }

    function select(i) {
      var items = panel.querySelectorAll(".hit");
      if (!items.length) { selected = -1; return; }
      selected = (i + items.length) % items.length;
      Array.prototype.forEach.call(items, function (el, k) {
        var on = k === selected;
        el.classList.toggle("selected", on);
        el.setAttribute("aria-selected", on ? "true" : "false");
        if (on) {
          input.setAttribute("aria-activedescendant", el.id);
          el.scrollIntoView({ block: "nearest" });
        }
      });
    }

    function run() {
      var raw = input.value.trim();
      var q = raw.toLowerCase();
      if (!q) { hits = []; shown = ""; panel.innerHTML = ""; open(false); return; }
      load().then(function () {
        if (input.value.trim().toLowerCase() !== q) return;
        hits = find(q);
        shown = q;
        selected = -1;
        input.removeAttribute("aria-activedescendant");
        if (!hits.length) {
          panel.innerHTML = '<div class="search-empty">没有找到相关内容，换个关键词试试</div>';
        } else {
          panel.innerHTML = hits.map(function (h, k) {
            return '<a class="hit" role="option" aria-selected="false" id="hit-' + k + '" href="/docs/' +
              encodeURIComponent(h.e.slug) + '"><span class="hit-head"><span class="hit-title">' + esc(h.title) +
              '</span><span class="hit-group">' + esc(h.e.group || "") + '</span></span><span class="hit-snip">' +
              snippet(h.text, h.at, q.length) + "</span></a>";
          }).join("");
        }
        open(true);
      });
    }

    function schedule() {
      clearTimeout(timer);
      timer = setTimeout(run, SEARCH_DELAY_MS);
    }

    input.addEventListener("input", schedule);
    input.addEventListener("focus", function () { load(); schedule(); });
    input.addEventListener("keydown", function (ev) {
      if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
        ev.preventDefault();
        if (panel.hidden) { run(); return; }
        select(selected + (ev.key === "ArrowDown" ? 1 : -1));
      } else if (ev.key === "Enter") {
        ev.preventDefault();
        clearTimeout(timer);
        var q = input.value.trim().toLowerCase();
        if (!q) return;
        // Enter before the delayed search has run searches at once.
        load().then(function () {
          if (panel.hidden || shown !== q) { hits = find(q); selected = -1; }
          var h = hits[selected >= 0 ? selected : 0];
          if (h) window.location.href = "/docs/" + encodeURIComponent(h.e.slug);
        });
      } else if (ev.key === "Escape") {
        open(false);
        input.blur();
      }
    });
    document.addEventListener("click", function (ev) {
      if (!box.contains(ev.target)) open(false);
    });
    // "/" focuses the search box from anywhere but a text field.
    document.addEventListener("keydown", function (ev) {
      if (ev.key !== "/" || ev.ctrlKey || ev.metaKey || ev.altKey) return;
      var t = ev.target;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
      ev.preventDefault();
      input.focus();
    });
  }

  // ---- table-of-contents highlight ----

  function setupTOC() {
    var links = document.querySelectorAll(".toc-list a[data-id]");
    if (!links.length) return;
    var byId = {};
    var headings = [];
    Array.prototype.forEach.call(links, function (a) {
      var h = document.getElementById(a.getAttribute("data-id"));
      if (h) { byId[h.id] = a; headings.push(h); }
    });
    var current = null;
    function mark(id) {
      if (id === current) return;
      current = id;
      Array.prototype.forEach.call(links, function (a) {
        a.classList.toggle("active", a.getAttribute("data-id") === id);
      });
    }
    // The heading in view: the first one inside the band from 72 px below the
    // top to 30 % of the viewport height; above the band, the last heading
    // passed counts.
    function update() {
      var bottom = window.innerHeight * 0.3;
      var passed = null;
      for (var i = 0; i < headings.length; i++) {
        var top = headings[i].getBoundingClientRect().top;
        if (top >= TOC_TOP_PX - 1 && top <= Math.max(bottom, TOC_TOP_PX + 1)) { mark(headings[i].id); return; }
        if (top < TOC_TOP_PX) passed = headings[i].id;
      }
      if (passed) mark(passed);
      else if (window.scrollY < 10) mark(null);
    }
    var queued = false;
    window.addEventListener("scroll", function () {
      if (queued) return;
      queued = true;
      requestAnimationFrame(function () { queued = false; update(); });
    }, { passive: true });
    window.addEventListener("resize", update);
    update();
  }

  // ---- feedback, remembered per page ----

  function setupFeedback() {
    var box = document.getElementById("feedback");
    if (!box) return;
    var thanks = document.getElementById("fb-thanks");
    var key = FEEDBACK_PREFIX + window.location.pathname;
    var buttons = box.querySelectorAll(".fb-btn");
    function show(choice) {
      Array.prototype.forEach.call(buttons, function (b) {
        var on = b.getAttribute("data-fb") === choice;
        b.classList.toggle("chosen", on);
        b.setAttribute("aria-pressed", on ? "true" : "false");
      });
      if (thanks) thanks.hidden = !choice;
    }
    var saved = null;
    try { saved = window.localStorage.getItem(key); } catch (e) { saved = null; }
    if (saved === "yes" || saved === "no") show(saved);
    Array.prototype.forEach.call(buttons, function (b) {
      b.addEventListener("click", function () {
        var choice = b.getAttribute("data-fb");
        try { window.localStorage.setItem(key, choice); } catch (e) { /* storage off: this visit only */ }
        show(choice);
      });
    });
  }

  // ---- print and the mobile menu ----

  function setupPrint() {
    var btn = document.getElementById("print-btn");
    if (btn) btn.addEventListener("click", function () { window.print(); });
  }

  function setupMenu() {
    var btn = document.getElementById("menu-btn");
    var sidebar = document.getElementById("sidebar");
    if (!btn || !sidebar) return;
    function set(open) {
      document.body.classList.toggle("nav-open", open);
      btn.setAttribute("aria-expanded", open ? "true" : "false");
      btn.setAttribute("aria-label", open ? "关闭文档目录" : "打开文档目录");
    }
    btn.addEventListener("click", function (ev) {
      ev.stopPropagation();
      set(!document.body.classList.contains("nav-open"));
    });
    document.addEventListener("click", function (ev) {
      if (document.body.classList.contains("nav-open") && !sidebar.contains(ev.target) && !btn.contains(ev.target)) {
        set(false);
      }
    });
    document.addEventListener("keydown", function (ev) {
      if (ev.key === "Escape" && document.body.classList.contains("nav-open")) set(false);
    });
  }

  function init() {
    var content = document.querySelector(".content");
    if (content) {
      setupTables(content);
      setupCodeBlocks(content);
      setupCallouts(content);
    }
    setupSearch();
    setupTOC();
    setupFeedback();
    setupPrint();
    setupMenu();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
