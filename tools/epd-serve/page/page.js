"use strict";
const $ = (id) => document.getElementById(id);
let token = localStorage.getItem("epd-token") || "";
let shownId = null;
// The service's verbs: what each takes, its paths and its button.
const verbs = JSON.parse($("verbs").textContent);
const verb = (name) => verbs.find((v) => v.name === name);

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
    const later = s.next_refresh && new Date(s.next_refresh) > new Date();
    // A waiting picture is shown at next_refresh: past the interval, and the quiet hours.
    if (s.waiting)
      text += " Waiting: " + s.waiting.what + (later ? " until " + when(s.next_refresh) : "") + ".";
    else if (later) text += " Next refresh at " + when(s.next_refresh) + ".";
    if (s.last_error) text += " Last refresh failed: " + s.last_error;
    $("status").textContent = text;
    if (s.shown && s.shown.id !== shownId) {
      await showPng($("frame"), await call("/api/frame.png"));
      $("frame-none").hidden = true;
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
    await showPng($("preview"), await call(verb("picture").preview + "?" + pictureQuery(),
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
    const q = await (await call(verb("picture").path + "?" + pictureQuery(),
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
    await showPng($("text-preview"), await call(verb("text").preview, {
      method: "POST", headers: {"Content-Type": "application/json"}, body: textBody()}));
  } catch (e) {
    say(e.message, true);
  }
});

$("text-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  try {
    const q = await (await call(verb("text").path, {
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

// The playlists, when the service has a configuration (else /api/playlist is 404). Each entry
// is told in the service's own words ("about").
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
      li.textContent = e.about;
      entries.appendChild(li);
    }
    item.appendChild(entries);
    list.appendChild(item);
  }
}

// A button for each verb that takes nothing, in its section.
for (const v of verbs) {
  if (!v.button) continue;
  const button = document.createElement("button");
  button.id = v.button.id;
  button.type = "button";
  button.textContent = v.button.label;
  button.title = v.what;
  $(v.button.section + "-buttons").appendChild(button);
  button.addEventListener("click", async () => {
    try {
      const answer = await (await call(v.path, {method: "POST"})).json();
      say(answer.starts_at ? queuedText(answer)
          : v.name === "reload" ? "The configuration was read again." : "");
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
