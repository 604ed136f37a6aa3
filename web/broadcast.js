// The viewer page of a grant: the link carries the grant's token after "#"
// (never sent to the server by the browser); the page presents it once to
// receive the grant cookie, then plays the table's live MPEG-TS stream,
// whose address carries the token itself.
(function () {
  "use strict";

  const RETRY_MS = 3000;
  const video = document.getElementById("live");
  const state = document.getElementById("broadcast-state");
  let player = null;
  let retry = null;

  function show(kind, text) {
    state.dataset.state = kind;
    state.textContent = text;
  }

  function tokenFromLink() {
    return decodeURIComponent(window.location.hash.replace(/^#/, ""));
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
      answer = await fetch("/api/v1/broadcast/connect", {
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
    show("refused", await refusal(answer));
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
    } else if (accepted === null) {
      schedule(token);
    }
  }

  const token = tokenFromLink();
  if (!token) {
    show("refused", "Abre el enlace completo de acceso a la transmisión");
  } else if (!window.mpegts || !mpegts.getFeatureList().mseLivePlayback) {
    show("refused", "Este navegador no puede reproducir video en vivo");
  } else {
    start(token);
  }
})();
