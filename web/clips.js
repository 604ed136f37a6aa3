// "Clip of the last seconds" on the table page: exports the last 15 seconds
// recorded in the table's current session, shows the export's progress, and
// once the clip is ready shows its share link with the QR code that a phone
// on the venue's Wi-Fi scans.
"use strict";

(() => {
  const CLIP_SECONDS = 15;
  const POLL_MS = 1000;

  const button = document.getElementById("clip-last");
  if (!button) return;
  const progress = document.getElementById("clip-progress");
  const state = document.getElementById("clip-state");
  const share = document.getElementById("clip-share");
  const qr = document.getElementById("clip-qr");
  const link = document.getElementById("clip-link");
  const note = document.getElementById("clip-note");

  const request = apiRequest;

  function randomKey() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // The table's session with recorded video: the live one, else the latest.
  async function currentSession() {
    await request("POST", "/api/v1/panel/connect");
    const tables = await request("GET", "/api/v1/tables");
    const tableId = tables.length ? tables[0].id : null;
    const sessions = (await request("GET", "/api/v1/sessions")).filter((s) => s.table_id === tableId);
    const live = sessions.find((s) => ["starting", "recording", "closing", "interrupted"].includes(s.status));
    return live || sessions[0] || null;
  }

  function showProgress(text) {
    progress.hidden = false;
    state.textContent = text;
  }

  async function waitUntilExported(sid, cid) {
    const started = Date.now();
    for (;;) {
      const clips = await request("GET", `/api/v1/sessions/${encodeURIComponent(sid)}/clips`);
      const clip = clips.find((c) => c.id === cid);
      if (clip && clip.status !== "exporting") return clip;
      showProgress(`Exportando clip… ${Math.round((Date.now() - started) / 1000)} s`);
      await sleep(POLL_MS);
    }
  }

  async function clipLastSeconds() {
    share.hidden = true;
    showProgress("Preparando clip…");
    const session = await currentSession();
    if (!session) throw new Error("No hay grabación de esta mesa.");
    const base = `/api/v1/sessions/${encodeURIComponent(session.id)}`;
    const { segments } = await request("GET", `${base}/timeline`);
    if (!segments.length) throw new Error("Todavía no hay video grabado.");
    const end = segments[segments.length - 1].end;
    const start = Math.max(segments[0].start, end - CLIP_SECONDS);
    const clip = await request("POST", `${base}/clips`, {
      headers: { "Idempotency-Key": randomKey() },
      body: { start, end },
    });
    const done = clip.status === "exporting" ? await waitUntilExported(session.id, clip.id) : clip;
    if (done.status !== "ready") throw new Error(done.error || "No se pudo exportar el video.");

    const answer = await request("POST", `/api/v1/clips/${encodeURIComponent(clip.id)}/share`);
    qr.src = answer.qrPath;
    link.href = answer.url;
    link.textContent = answer.url;
    note.textContent = answer.localOnly
      ? "Este enlace solo abre en esta computadora: configura la dirección de red para compartir con celulares."
      : "Escanea el código con el celular conectado al Wi-Fi del local.";
    share.hidden = false;
    state.textContent = "Clip listo";
  }

  button.disabled = false;
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      await clipLastSeconds();
    } catch (failure) {
      state.textContent = failure.message;
    } finally {
      progress.hidden = true;
      button.disabled = false;
    }
  });
})();
