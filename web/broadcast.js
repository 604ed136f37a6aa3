// The viewer page of a grant: the link carries the grant's token after "#"
// (never sent to the server by the browser); the page presents it once to
// receive the grant cookie, then plays the table's live MPEG-TS stream,
// whose address carries the token itself, and lists the table's clips from
// the grant's catalog to play or download.
(function () {
  "use strict";

  const RETRY_MS = 3000;
  const CATALOG_MS = 5000;
  const ACCESS = "Abre el enlace completo de acceso a la transmisión";
  const video = document.getElementById("live");
  const state = document.getElementById("broadcast-state");
  const title = document.getElementById("grant-name");
  const clips = document.getElementById("clips");
  const clipTable = document.getElementById("clip-table");
  const clipRows = document.getElementById("clip-rows");
  const clipsEmpty = document.getElementById("clips-empty");
  const clipPlayer = document.getElementById("clip-player");
  let player = null;
  let retry = null;
  let catalogTimer = null;
  // The ids of the clips on screen, so that a catalog read that brings
  // nothing new leaves the rows (and a click on them) alone.
  let listed = null;

  function show(kind, text) {
    state.dataset.state = kind;
    state.textContent = text;
  }

  // The server's refusal text, or a general one when the answer has none.
  async function refusal(answer) {
    try {
      const body = await answer.json();
      if (body && typeof body.error === "string") return body.error;
    } catch (error) {
      // Not JSON: fall through to the general text.
    }
    return "No se pudo conectar con la mesa (" + answer.status + ")";
  }

  // true when the grant is accepted; otherwise the reason is shown.
  async function connect(token) {
    let answer;
    try {
      answer = await PageRequest.send("/api/v1/broadcast/connect", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json", "X-Rur-Broadcast": "1" },
        body: JSON.stringify({ token: token }),
      });
    } catch (error) {
      show("offline", "La mesa no responde; reintentando…");
      return null;
    }
    if (answer.ok) return true;
    // A refused token needs a new link.
    const reason = await refusal(answer);
    show("refused", answer.status === 401 ? `${reason}. ${ACCESS}` : reason);
    return answer.status >= 500 ? null : false;
  }

  function stopPlayer() {
    if (!player) return;
    player.destroy();
    player = null;
  }

  function schedule(token) {
    clearTimeout(retry);
    retry = setTimeout(() => start(token), RETRY_MS);
  }

  // A catalog address keeps only its path: the files then come from the
  // server that served this page, whatever address the catalog names it by,
  // and the browser honours the download name only for its own origin.
  function clipRow(clip) {
    const address = new URL(new URL(clip.url, window.location.href).pathname, window.location.href).href;
    const row = document.createElement("tr");
    row.dataset.clip = clip.id;
    const name = document.createElement("td");
    name.textContent = "Jugada " + PageTime.dateTime(clip.created);
    const length = document.createElement("td");
    length.textContent = `${PageNumber.decimal(clip.end - clip.start, 1, { trim: true })} s`;
    const actions = document.createElement("td");
    const play = document.createElement("button");
    play.type = "button";
    play.textContent = "Reproducir";
    play.addEventListener("click", () => {
      clipPlayer.hidden = false;
      clipPlayer.src = address;
      // A refused start leaves the player's own controls to the viewer.
      clipPlayer.play().catch(() => {});
    });
    const download = document.createElement("a");
    download.href = address;
    download.download = "jugada-" + clip.id.slice(0, 8) + ".mp4";
    download.textContent = "Descargar";
    actions.append(play, " ", download);
    row.append(name, length, actions);
    return row;
  }

  function showClips(list) {
    clips.hidden = false;
    const ids = list.map((clip) => clip.id).join(",");
    if (ids === listed) return;
    listed = ids;
    clipRows.replaceChildren(...list.map(clipRow));
    clipTable.hidden = list.length === 0;
    clipsEmpty.hidden = list.length > 0;
  }

  function hideClips() {
    clearInterval(catalogTimer);
    catalogTimer = null;
    listed = null;
    clips.hidden = true;
    clipRows.replaceChildren();
    clipPlayer.pause();
    clipPlayer.removeAttribute("src");
  }

  // A read that fails for the network or the server keeps the list shown:
  // the live stream's own reconnection tells the viewer what is wrong.
  async function loadCatalog() {
    let answer;
    try {
      answer = await PageRequest.json("/api/v1/broadcast/catalog", { credentials: "same-origin", cache: "no-store" });
    } catch (error) {
      return;
    }
    if (answer.status === 401) {
      hideClips();
      return;
    }
    const catalog = answer.ok ? answer.value : null;
    if (!catalog || !Array.isArray(catalog.clips)) return;
    title.textContent = "Transmisión en vivo · " + (catalog.tableName || catalog.tableId);
    showClips(catalog.clips);
  }

  function play(token) {
    stopPlayer();
    player = mpegts.createPlayer(
      {
        type: "mpegts",
        isLive: true,
        url: new URL("/broadcast-media/" + encodeURIComponent(token) + "/live.ts", window.location.href).href,
      },
      { enableStashBuffer: false, liveBufferLatencyChasing: true },
    );
    player.attachMediaElement(video);
    // A live stream that ends or breaks means the camera stopped, the table
    // restarted or the grant was revoked; asking again tells which.
    const ended = () => {
      stopPlayer();
      show("connecting", "Reconectando…");
      schedule(token);
    };
    player.on(mpegts.Events.ERROR, ended);
    player.on(mpegts.Events.LOADING_COMPLETE, ended);
    player.load();
    const playing = video.play();
    if (playing) playing.catch(() => show("paused", "Toca el video para reproducir"));
    video.addEventListener("playing", () => show("playing", "En vivo"), { once: true });
  }

  async function start(token) {
    const accepted = await connect(token);
    if (accepted === true) {
      show("connecting", "Cargando video…");
      play(token);
      loadCatalog();
      if (!catalogTimer) catalogTimer = setInterval(loadCatalog, CATALOG_MS);
    } else if (accepted === null) {
      schedule(token);
    } else {
      hideClips();
    }
  }

  const token = AccessLink.token();
  if (!token) {
    show("refused", ACCESS);
  } else if (!window.mpegts || !mpegts.getFeatureList().mseLivePlayback) {
    show("refused", "Este navegador no puede reproducir video en vivo");
  } else {
    start(token);
  }
})();
