#include "page.h"

namespace epdserve {

const char* const kPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>e-paper panel</title>
<style>
  :root { font-family: system-ui, sans-serif; color: #222; background: #f4f1ea; }
  body { margin: 0 auto; max-width: 40rem; padding: 1rem; }
  h1 { font-size: 1.3rem; margin: 0 0 .5rem; }
  h2 { font-size: 1.05rem; margin: 0 0 .5rem; }
  section { background: #fff; border-radius: .5rem; padding: .8rem; margin-bottom: 1rem;
            box-shadow: 0 1px 3px #0002; }
  .pictures { display: flex; gap: 1rem; flex-wrap: wrap; align-items: flex-start; }
  figure { margin: 0; }
  figcaption { font-size: .85rem; color: #666; }
  img { image-rendering: pixelated; max-width: 100%; border: 1px solid #ccc; background: #eee; }
  #frame { min-width: 84px; min-height: 84px; }
  label { display: block; margin: .4rem 0; }
  select, input, textarea, button { font: inherit; }
  textarea { width: 100%; box-sizing: border-box; }
  button { padding: .5rem 1rem; margin: .3rem .3rem 0 0; border-radius: .4rem;
           border: 1px solid #888; background: #fafafa; }
  button.main { background: #222; color: #fff; border-color: #222; }
  #message { min-height: 1.2em; }
  .error { color: #b00; }
  #token-box[hidden] { display: none; }
</style>
</head>
<body>
<h1>The e-paper panel</h1>

<section id="token-box" hidden>
  <h2>Token</h2>
  <p>This service wants its token.</p>
  <label>Token <input id="token" type="password" autocomplete="current-password"></label>
  <button id="save-token" type="button">Use it</button>
</section>

<section>
  <h2>Now</h2>
  <div class="pictures">
    <figure>
      <img id="frame" alt="what the panel shows">
      <figcaption id="shown">Nothing shown yet.</figcaption>
    </figure>
    <div id="status">Asking...</div>
  </div>
</section>

<section id="playlists" hidden>
  <h2>Playlists</h2>
  <p id="playlist-next"></p>
  <ul id="playlist-list"></ul>
  <button id="playlist-step" type="button">Next</button>
  <button id="playlist-pause" type="button">Pause</button>
  <button id="playlist-resume" type="button">Resume</button>
  <button id="playlist-reload" type="button">Read the configuration again</button>
</section>

<section>
  <h2>Send a picture</h2>
  <form id="picture-form">
    <label>Picture (PNG, JPEG or WebP) <input id="picture-file" type="file" accept="image/*"></label>
    <label>Fit <select id="fit" name="fit">
      <option value="pad">the whole picture, on white</option>
      <option value="crop">fill the panel, cut the rest</option></select></label>
    <label>Way up <select id="orientation" name="orientation">
      <option value="auto">as the picture is</option>
      <option value="portrait">portrait</option>
      <option value="landscape">landscape</option></select></label>
    <label>Dither <select id="dither" name="dither">
      <option value="search">search (best)</option>
      <option value="floyd-steinberg">Floyd-Steinberg</option>
      <option value="atkinson">Atkinson</option>
      <option value="none">none</option></select></label>
    <figure><img id="preview" alt="preview" hidden><figcaption id="preview-note"></figcaption>
    </figure>
    <button id="send-picture" class="main" type="submit" disabled>Show on the panel</button>
  </form>
</section>

<section>
  <h2>Send a text</h2>
  <form id="text-form">
    <label>Text, a line each <textarea id="text" rows="3"></textarea></label>
    <label>Ink <select id="color">
      <option>black</option><option>red</option><option>yellow</option><option>white</option>
    </select></label>
    <label>Paper <select id="background">
      <option>white</option><option>black</option><option>red</option><option>yellow</option>
    </select></label>
    <label>Size in pixels <input id="size" type="number" min="1" max="1024"
           placeholder="as large as fits"></label>
    <label><input id="landscape" type="checkbox"> landscape</label>
    <button id="preview-text" type="button">Preview</button>
    <button id="send-text" class="main" type="submit">Show on the panel</button>
    <figure><img id="text-preview" alt="preview" hidden></figure>
  </form>
</section>

<p id="message" role="status"></p>

<script>
"use strict";
const $ = (id) => document.getElementById(id);
let token = localStorage.getItem("epd-token") || "";
let shownId = null;

function headers(extra) {
  const h = Object.assign({}, extra || {});
  if (token) h["Authorization"] = "Bearer " + token;
  return h;
}

function say(text, isError) {
  $("message").textContent = text;
  $("message").className = isError ? "error" : "";
}

async function call(path, options) {
  options = options || {};
  options.headers = headers(options.headers);
  const res = await fetch(path, options);
  if (res.status === 401) {
    $("token-box").hidden = false;
    throw new Error("the token is missing or wrong");
  }
  if (!res.ok) {
    let reason = res.status + " " + res.statusText;
    try { reason = (await res.json()).error || reason; } catch (e) {}
    throw new Error(reason);
  }
  return res;
}

async function showPng(img, res) {
  const url = URL.createObjectURL(await res.blob());
  if (img.src.startsWith("blob:")) URL.revokeObjectURL(img.src);
  img.src = url;
  img.hidden = false;
}

function when(iso) {
  return iso ? new Date(iso).toLocaleString() : "";
}

async function refresh() {
  try {
    const s = await (await call("/api/status")).json();
    let text = "State: " + s.state + ".";
    if (s.waiting) text += " Waiting: " + s.waiting.what + ".";
    if (s.next_refresh && new Date(s.next_refresh) > new Date())
      text += " Next refresh from " + when(s.next_refresh) + ".";
    if (s.last_error) text += " Last refresh failed: " + s.last_error;
    $("status").textContent = text;
    if (s.shown && s.shown.id !== shownId) {
      await showPng($("frame"), await call("/api/frame.png"));
      shownId = s.shown.id;
      $("frame").dataset.shownId = String(shownId);
    }
    if (s.shown) $("shown").textContent = s.shown.what + ", since " + when(s.shown.since);
  } catch (e) {
    $("status").textContent = "No answer: " + e.message;
  }
}

// The picture goes as a form, as a browser's own form would send it.
function pictureForm(file) {
  const form = new FormData();
  form.append("file", file);
  return form;
}

function pictureQuery() {
  const q = new URLSearchParams();
  for (const id of ["fit", "orientation", "dither"]) q.set(id, $(id).value);
  return q.toString();
}

async function previewPicture() {
  const file = $("picture-file").files[0];
  $("send-picture").disabled = true;
  if (!file) return;
  $("preview-note").textContent = "Converting...";
  try {
    await showPng($("preview"), await call("/api/preview?" + pictureQuery(),
                                           {method: "POST", body: pictureForm(file)}));
    $("preview-note").textContent = "What the panel will show.";
    $("send-picture").disabled = false;
  } catch (e) {
    $("preview").hidden = true;
    $("preview-note").textContent = "";
    say(e.message, true);
  }
}

function queuedText(q) {
  let text = "Taken as " + q.id + "; its refresh starts from " + when(q.starts_at) + ".";
  if (q.dropped) text += " It replaces " + q.dropped + ", which was waiting.";
  return text;
}

$("picture-file").addEventListener("change", previewPicture);
for (const id of ["fit", "orientation", "dither"])
  $(id).addEventListener("change", previewPicture);

$("picture-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const file = $("picture-file").files[0];
  if (!file) return;
  say("Sending...");
  try {
    const q = await (await call("/api/picture?" + pictureQuery(),
                                {method: "POST", body: pictureForm(file)})).json();
    say(queuedText(q));
    refresh();
  } catch (e) {
    say(e.message, true);
  }
});

function textBody() {
  const body = {text: $("text").value, color: $("color").value,
                background: $("background").value, landscape: $("landscape").checked};
  if ($("size").value) body.size = Number($("size").value);
  return JSON.stringify(body);
}

$("preview-text").addEventListener("click", async () => {
  try {
    await showPng($("text-preview"), await call("/api/text/preview", {
      method: "POST", headers: {"Content-Type": "application/json"}, body: textBody()}));
  } catch (e) {
    say(e.message, true);
  }
});

$("text-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  try {
    const q = await (await call("/api/text", {
      method: "POST", headers: {"Content-Type": "application/json"}, body: textBody()})).json();
    say(queuedText(q));
    refresh();
  } catch (e) {
    say(e.message, true);
  }
});

$("save-token").addEventListener("click", () => {
  token = $("token").value.trim();
  localStorage.setItem("epd-token", token);
  $("token-box").hidden = true;
  refresh();
});

// The playlists, when the service has a configuration (else /api/playlist is 404).
function entryText(e) {
  if (e.kind === "folder") {
    let t = "folder " + e.folder + " (" + e.pictures + " pictures, " + e.order + " order";
    if (e.next) t += ", next " + e.next;
    t += ")";
    if (e.skipped && e.skipped.length) t += "; skipped: " + e.skipped.join("; ");
    return t;
  }
  if (e.kind === "text") return "text: " + e.text.join(" / ");
  return e.kind + " " + (e.url || e.page);
}

async function refreshPlaylists() {
  let p;
  try {
    const res = await fetch("/api/playlist", {headers: headers()});
    if (!res.ok) return;
    p = await res.json();
  } catch (e) {
    return;
  }
  $("playlists").hidden = false;
  let text = p.paused ? "Paused."
           : p.next_change ? "Next change: " + when(p.next_change) + "."
           : "Nothing planned.";
  if (p.entry) text += " Showing " + p.entry + " from " + p.playlist + ".";
  if (p.hold_until) text += " A picture sent here holds until " + when(p.hold_until) + ".";
  if (p.quiet) text += " Quiet hours " + p.quiet + ".";
  if (p.last_error) text += " Last error: " + p.last_error;
  $("playlist-next").textContent = text;
  const list = $("playlist-list");
  list.replaceChildren();
  for (const l of p.playlists) {
    const item = document.createElement("li");
    item.textContent = l.name + ", " + l.schedule +
      (l.next_at ? ", next at " + when(l.next_at) : "") + ": entry " + l.next_entry + " of " +
      l.entries.length + " comes next.";
    const entries = document.createElement("ol");
    for (const e of l.entries) {
      const li = document.createElement("li");
      li.textContent = entryText(e);
      entries.appendChild(li);
    }
    item.appendChild(entries);
    list.appendChild(item);
  }
}

for (const [id, path] of [["playlist-step", "next"], ["playlist-pause", "pause"],
                          ["playlist-resume", "resume"], ["playlist-reload", "reload"]]) {
  $(id).addEventListener("click", async () => {
    try {
      await call("/api/playlist/" + path, {method: "POST"});
      say(path === "reload" ? "The configuration was read again." : "");
    } catch (e) {
      say(e.message, true);
    }
    refreshPlaylists();
    refresh();
  });
}

refresh();
refreshPlaylists();
setInterval(refresh, 3000);
setInterval(refreshPlaylists, 3000);
</script>
</body>
</html>
)page";

}  // namespace epdserve
