// The venue Center's output, the page that OBS Studio loads from the output
// link: the tables the operator chose, live, alone or in a grid, in the
// chosen look with their scoreboards, and a table's replay clip while the
// operator runs one. All video comes from the Center's "/media/" route with
// the output token, which the link carries in its fragment. The page never
// reloads itself: a revoked link leaves a message and silence.
"use strict";

(() => {
  const TOKEN_KEY = "center-output";
  const POLL_MS = 500;
  const STALE_MS = 3000;
  const RETRY_MS = 3000;
  const FRAME_MS = 2000;
  // A live stream that failed is attached again after LIVE_RETRY_MS; one
  // whose time stands still is too: for STALL_MS once it has played, for
  // START_MS after its attachment while it has not yet.
  const LIVE_RETRY_MS = 1000;
  const STALL_MS = 4000;
  const START_MS = 8000;
  const WATCH_MS = 1000;
  // A replay clip is fetched whole before it plays: more than a reading.
  const CLIP_MS = 60000;
  const ID = /^[a-f0-9-]{36}$/;
  const THEMES = ["technology", "club", "modern"];
  const CONNECTING = "Conectando mesa";
  const NO_SIGNAL = "Sin señal";
  const REVOKED =
    "Este enlace de la salida ya no es válido. Copia el enlace nuevo desde el Centro de transmisión y pégalo en OBS.";

  // The token leaves the address bar at once and stays with this source's
  // tab, so that OBS refreshing the source keeps working.
  const token = AccessLink.take(sessionStorage, TOKEN_KEY);

  const stage = document.getElementById("stage");
  // The stage is laid out at 1920×1080 and scaled to the browser source's
  // size, whole.
  function fitStage() {
    stage.style.setProperty("--scale", String(Math.min(innerWidth / 1920, innerHeight / 1080)));
  }
  addEventListener("resize", fitStage);
  fitStage();
  const access = document.getElementById("access");
  const tiles = new Map();
  let revoked = false;
  let view = null;
  let viewAt = 0;

  class Revoked extends Error {}

  // A request with the output token, within PageRequest's deadline or
  // `limit` ms; a 401 ends the page's work for good.
  async function call(path, body, limit) {
    if (revoked) throw new Revoked();
    const options = { cache: "no-store", headers: { Authorization: `Bearer ${token}` } };
    if (body) {
      options.method = "POST";
      options.headers["X-Zivora-Center"] = "1";
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const answer = await PageRequest.send(path, options, limit);
    if (answer.status === 401) {
      revoke();
      throw new Revoked();
    }
    return answer;
  }

  function revoke() {
    if (revoked) return;
    revoked = true;
    for (const tile of tiles.values()) tile.destroy();
    tiles.clear();
    stage.replaceChildren();
    access.textContent = REVOKED;
    access.hidden = false;
  }

  function element(tag, className) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    return made;
  }

  // The scoreboard the table reports: each player's name and score, the
  // player at the table marked.
  function drawBoard(board, target) {
    target.replaceChildren();
    if (!board || typeof board !== "object" || !Array.isArray(board.scores)) return false;
    const names = Array.isArray(board.names) ? board.names : [];
    board.scores.forEach((score, index) => {
      const row = element("div", "player");
      if (index === board.turn) row.classList.add("turn");
      const name = element("span", "player-name");
      name.textContent = typeof names[index] === "string" && names[index] ? names[index] : `Jugador ${index + 1}`;
      const points = element("span", "player-score");
      points.textContent = typeof score === "number" ? String(score) : "–";
      row.append(name, points);
      target.append(row);
    });
    // A target of 0 is a game without one.
    if (typeof board.target === "number" && board.target > 0) {
      const goal = element("div", "board-target");
      goal.textContent = `a ${board.target}`;
      target.append(goal);
    }
    return true;
  }

  // One table on the output: its live video, a still until the video plays,
  // its replay clip, its scoreboard, and a slate with the table's name and a
  // word for viewers while there is no picture. Viewers see the output:
  // why a table shows none, and what staff should do, stays on the control
  // page.
  class Tile {
    constructor(id) {
      this.id = id;
      this.element = element("section", "tile");
      this.element.dataset.id = id;
      this.still = element("img", "still");
      this.still.alt = "";
      this.live = element("video", "live");
      this.clip = element("video", "clip");
      for (const video of [this.live, this.clip]) {
        video.muted = true;
        video.playsInline = true;
      }
      this.clip.hidden = true;
      this.board = element("div", "scoreboard");
      this.board.hidden = true;
      this.slate = element("div", "slate");
      this.slateName = element("p", "slate-name");
      this.message = element("p", "tile-message");
      this.slate.append(this.slateName, this.message);
      this.element.append(this.still, this.live, this.clip, this.board, this.slate);

      this.hls = null;
      this.playing = false;
      this.timers = new Set();
      this.stillUrl = null;
      this.clipId = null;
      this.clipUrl = null;
      this.clipReady = false;
      this.clipFailedAt = 0;
      this.instanceId = null;
      this.revision = null;
      this.boardText = "";
      this.live.addEventListener("playing", () => {
        this.playing = true;
        this.element.classList.add("playing");
        this.showMessage();
      });
      this.liveTime = 0;
      this.liveMovedAt = Date.now();
      this.startLive();
      this.refreshStill();
      this.later(() => this.watchLive(), WATCH_MS);
    }

    later(work, ms) {
      const timer = setTimeout(() => {
        this.timers.delete(timer);
        if (!this.gone && !revoked) work();
      }, ms);
      this.timers.add(timer);
    }

    startLive() {
      if (!window.Hls || !window.Hls.isSupported()) return;
      this.liveMovedAt = Date.now();
      // No worker: the page's policy allows no worker from a blob.
      const hls = new window.Hls({
        enableWorker: false,
        liveSyncDurationCount: 2,
        xhrSetup: (xhr) => xhr.setRequestHeader("Authorization", `Bearer ${token}`),
      });
      hls.on(window.Hls.Events.ERROR, (event, data) => {
        if (this.hls !== hls) return;
        if (data.response && data.response.code === 401) {
          revoke();
          return;
        }
        if (!data.fatal) return;
        this.stopLive();
        this.later(() => this.startLive(), LIVE_RETRY_MS);
      });
      hls.on(window.Hls.Events.MANIFEST_PARSED, () => this.live.play().catch(() => {}));
      this.hls = hls;
      hls.loadSource(`/media/${this.id}/live/live.m3u8`);
      hls.attachMedia(this.live);
    }

    // A live stream that stands still, or has ended, is attached afresh.
    // After the Center or the table was away, hls.js may hold on to a
    // stream that no longer moves without ever calling it failed, and the
    // picture would stay frozen until someone reloads the page; a fresh
    // attachment plays what the Center relays now.
    watchLive() {
      const now = Date.now();
      if (this.live.currentTime !== this.liveTime) {
        this.liveTime = this.live.currentTime;
        this.liveMovedAt = now;
      }
      const patience = this.playing ? STALL_MS : START_MS;
      if (this.hls && (this.live.ended || now - this.liveMovedAt >= patience)) {
        this.stopLive();
        this.startLive();
      }
      this.later(() => this.watchLive(), WATCH_MS);
    }

    stopLive() {
      if (this.hls) this.hls.destroy();
      this.hls = null;
      if (this.playing) {
        this.playing = false;
        this.element.classList.remove("playing");
        this.refreshStill();
      }
    }

    // The table's current frame, fetched again every few seconds until the
    // live video plays.
    async refreshStill() {
      if (this.playing || this.gone || this.fetchingStill) return;
      this.fetchingStill = true;
      try {
        const answer = await call(`/media/${this.id}/frame.jpg`);
        if (answer.ok && !this.gone) {
          const url = URL.createObjectURL(await answer.blob());
          if (this.stillUrl) URL.revokeObjectURL(this.stillUrl);
          this.stillUrl = url;
          this.still.src = url;
        }
      } catch {
        // The message says what is missing; the next try comes anyway.
      } finally {
        this.fetchingStill = false;
      }
      if (!this.playing) this.later(() => this.refreshStill(), FRAME_MS);
    }

    // The replay clip the table's state names, fetched whole and reported
    // ready once it can play.
    async loadClip(clipId) {
      try {
        const answer = await call(`/media/${this.id}/${clipId}.webm`, undefined, CLIP_MS);
        if (!answer.ok) throw new Error(`clip ${answer.status}`);
        const blob = await answer.blob();
        if (this.clipId !== clipId || this.gone) return;
        this.clipUrl = URL.createObjectURL(blob);
        this.clip.addEventListener(
          "canplay",
          () => {
            if (this.clipId !== clipId) return;
            this.clipReady = true;
            call("/api/ready", { id: this.id, clipId }).catch(() => {});
            this.follow(this.replayState);
          },
          { once: true },
        );
        this.clip.src = this.clipUrl;
      } catch {
        if (this.clipId === clipId) {
          this.clipId = null;
          this.clipFailedAt = Date.now();
        }
      }
    }

    dropClip() {
      this.clip.pause();
      this.clip.removeAttribute("src");
      this.clip.load();
      if (this.clipUrl) URL.revokeObjectURL(this.clipUrl);
      this.clipUrl = null;
      this.clipId = null;
      this.clipReady = false;
      this.revision = null;
    }

    // Follows the replay the state describes (the table's, or the Center's
    // own while it plays from its copy): its clip, pause, rate and position.
    follow(state) {
      this.replayState = state;
      // Another instance's clip ids and revisions mean nothing here.
      const instance = state && typeof state.instanceId === "string" ? state.instanceId : null;
      if (instance !== this.instanceId) {
        this.instanceId = instance;
        this.dropClip();
        this.clipFailedAt = 0;
      }
      const wanted =
        state && state.mode === "clip" && typeof state.clipId === "string" && ID.test(state.clipId)
          ? state.clipId
          : null;
      if (wanted !== this.clipId) {
        this.dropClip();
        if (wanted && Date.now() - this.clipFailedAt >= RETRY_MS) {
          this.clipId = wanted;
          this.loadClip(wanted);
        }
      }
      const replaying = Boolean(this.clipId && this.clipReady);
      this.clip.hidden = !replaying;
      this.element.classList.toggle("replaying", replaying);
      if (!replaying) return;
      const rate = [0.25, 0.5, 1, 2].includes(state.rate) ? state.rate : 1;
      if (this.clip.playbackRate !== rate) this.clip.playbackRate = rate;
      // A new revision is a command (a seek, even a short one, a pause or a
      // play) whose position holds; between commands only a drift is mended.
      const commanded = state.revision !== this.revision;
      this.revision = state.revision;
      if (
        typeof state.position === "number" &&
        (commanded || Math.abs(this.clip.currentTime - state.position) > 1.5)
      ) {
        this.clip.currentTime = state.position;
      }
      if (state.paused) {
        if (!this.clip.paused) this.clip.pause();
      } else if (this.clip.paused && !this.clip.ended) {
        this.clip.play().catch(() => {});
      }
    }

    // `text` is a viewers' word (NO_SIGNAL) that shows whatever plays, or
    // "" for a table that answers; without a picture the slate shows in any
    // case, with `this.waiting` (CONNECTING until the table says it does
    // not record).
    showMessage(text) {
      if (text !== undefined) this.text = text;
      const picture = this.playing || this.clipReady;
      const shown = this.text || (picture ? "" : this.waiting || CONNECTING);
      this.message.textContent = shown;
      this.message.hidden = !shown;
      this.slate.hidden = !shown;
    }

    // One record of the Center's state, or none while it has not come or
    // has gone stale, and the table's name as the operator gave it.
    update(record, name, showBoard, stale) {
      this.slateName.textContent = name;
      if (stale) {
        this.showMessage(NO_SIGNAL);
        return;
      }
      if (!record) {
        this.showMessage(CONNECTING);
        return;
      }
      if (!record.ok) {
        this.showMessage(NO_SIGNAL);
        this.follow(null);
        this.board.hidden = true;
        return;
      }
      const state = record.state && typeof record.state === "object" ? record.state : {};
      const recording = state.recording && typeof state.recording === "object" ? state.recording : {};
      this.waiting = recording.active === true ? CONNECTING : NO_SIGNAL;
      this.showMessage("");
      this.follow(state);
      const boardText = JSON.stringify(state.scoreboard ?? null);
      if (boardText !== this.boardText) {
        this.boardText = boardText;
        this.hasBoard = drawBoard(state.scoreboard, this.board);
      }
      this.board.hidden = !(showBoard && this.hasBoard);
    }

    destroy() {
      this.gone = true;
      for (const timer of this.timers) clearTimeout(timer);
      this.timers.clear();
      if (this.hls) this.hls.destroy();
      this.hls = null;
      this.dropClip();
      if (this.stillUrl) URL.revokeObjectURL(this.stillUrl);
      this.element.remove();
    }
  }

  // Columns and rows of a grid of `count` tiles, each 16:9 on a 16:9 stage.
  function grid(count) {
    if (count <= 1) return [1, 1];
    if (count === 2) return [2, 1];
    if (count <= 4) return [2, 2];
    if (count <= 6) return [3, 2];
    if (count <= 9) return [3, 3];
    return [4, 3];
  }

  function render(state, stale) {
    const theme = THEMES.includes(state.theme) ? state.theme : "technology";
    document.documentElement.dataset.theme = theme;
    const layout = state.layout === "grid" ? "grid" : "single";
    const ids = (Array.isArray(state.selected) ? state.selected : []).filter(
      (id, index, all) => typeof id === "string" && ID.test(id) && all.indexOf(id) === index,
    );
    const shown = layout === "single" ? ids.slice(0, 1) : ids;
    stage.dataset.layout = layout;
    const [columns, rows] = grid(shown.length);
    stage.style.setProperty("--columns", String(columns));
    stage.style.setProperty("--rows", String(rows));

    for (const [id, tile] of tiles) {
      if (!shown.includes(id)) {
        tile.destroy();
        tiles.delete(id);
      }
    }
    const records = new Map();
    for (const record of Array.isArray(state.states) ? state.states : []) {
      if (record && typeof record.id === "string") records.set(record.id, record);
    }
    const names = new Map();
    for (const source of Array.isArray(state.sources) ? state.sources : []) {
      if (source && typeof source.id === "string" && typeof source.name === "string") names.set(source.id, source.name);
    }
    for (const id of shown) {
      let tile = tiles.get(id);
      if (!tile) {
        tile = new Tile(id);
        tiles.set(id, tile);
      }
      stage.append(tile.element);
      tile.update(records.get(id), names.get(id) || "", state.showScoreboard !== false, stale);
    }
  }

  async function poll() {
    if (revoked) return;
    try {
      const answer = await call("/api/state");
      if (answer.ok) {
        view = await answer.json();
        viewAt = Date.now();
      }
    } catch (error) {
      if (error instanceof Revoked) return;
    }
    if (view) render(view, Date.now() - viewAt > STALE_MS);
    setTimeout(poll, POLL_MS);
  }

  if (!token) {
    revoke();
    return;
  }
  poll();
})();
