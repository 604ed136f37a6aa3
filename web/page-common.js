// What every page of the table, its replay service and the Center shares,
// whichever of them serves it: requests that give up when no answer comes,
// and the one way the pages write a moment.
"use strict";

// A page's request with one deadline for the whole call, the answer's body
// included. A server that is stopped or cut off accepts the connection and
// never answers; without the deadline the page would go on showing what it
// read last, and every later reading would wait behind the hung one. A
// request that gets no whole answer in time fails as one that found no
// server does.
const PageRequest = (() => {
  // A reading (GET, HEAD) that has had no answer by then finds the server
  // gone: the pages read every second or two, and a server at work answers
  // them in milliseconds.
  const READ_MS = 6000;
  // Work that the request waits for (a recording that closes, a report
  // that is prepared, a review window cut): a page that knows its request
  // waits longer (a folder chosen in a dialog) gives its own limit.
  const WORK_MS = 120000;

  // An order sent with an idempotency key that got no whole answer (its
  // connection refused, or reset as a server closed it for room while the
  // order went out) is sent again with the same key, which the server
  // answers with what the first one did, if it came: the player never loses
  // a clip to a connection. The pauses between the sendings double from the
  // first; a server still unreachable after the last is reported within a
  // few seconds, as before. All within the request's one deadline.
  const RESEND_PAUSES_MS = [250, 500, 1000, 2000];

  // No whole answer in time, or none at all.
  class NoAnswer extends Error {}

  const EMPTY_STATUSES = new Set([101, 204, 205, 304]);

  function defaultLimit(options) {
    const method = (options.method || "GET").toUpperCase();
    return method === "GET" || method === "HEAD" ? READ_MS : WORK_MS;
  }

  function idempotent(options) {
    return new Headers(options.headers || {}).has("Idempotency-Key");
  }

  function pause(ms, signal) {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      const cut = () => {
        clearTimeout(timer);
        resolve();
      };
      signal.addEventListener("abort", cut, { once: true });
    });
  }

  // fetch(path, options), its body read whole, all within `limit` ms; the
  // answer is a Response of what came, so that no part of the call outlives
  // the deadline (nor its timer the call). An order with an idempotency key
  // that got no whole answer is sent again (RESEND_PAUSES_MS). Fails with
  // NoAnswer.
  async function send(path, options = {}, limit = defaultLimit(options)) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), limit);
    const pauses = idempotent(options) ? [...RESEND_PAUSES_MS] : [];
    try {
      for (;;) {
        try {
          const answer = await fetch(path, { ...options, signal: controller.signal });
          const body = EMPTY_STATUSES.has(answer.status) ? null : await answer.arrayBuffer();
          return new Response(body, { status: answer.status, statusText: answer.statusText, headers: answer.headers });
        } catch {
          if (controller.signal.aborted || !pauses.length) throw new NoAnswer("Sin respuesta");
        }
        await pause(pauses.shift(), controller.signal);
      }
    } finally {
      clearTimeout(timer);
    }
  }

  // send, with the body read as JSON: {status, ok, statusText, value}, the
  // value null when the body is empty or not JSON.
  async function json(path, options = {}, limit = defaultLimit(options)) {
    const answer = await send(path, options, limit);
    const text = await answer.text();
    let value = null;
    try {
      value = text ? JSON.parse(text) : null;
    } catch {
      value = null;
    }
    return { status: answer.status, ok: answer.ok, statusText: answer.statusText, value };
  }

  return { NoAnswer, READ_MS, WORK_MS, send, json };
})();

// A moment as every page writes it, in this computer's time zone: the day,
// month and year, then the time to the second on the 24-hour clock
// ("29/12/2026, 14:26:37"), or that time alone ("14:26:37").
const PageTime = (() => {
  const TIME = { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" };
  const dateAndTime = new Intl.DateTimeFormat("es-MX", { day: "2-digit", month: "2-digit", year: "numeric", ...TIME });
  const timeOnly = new Intl.DateTimeFormat("es-MX", TIME);

  // `value`: Unix seconds, ISO text or a Date. `absent` stands in for no
  // value at all; a value that is no moment is shown as it came.
  function written(format, value, absent) {
    if (value === null || value === undefined || value === "") return absent;
    const date = value instanceof Date ? value : new Date(typeof value === "number" ? value * 1000 : value);
    return Number.isNaN(date.getTime()) ? String(value) : format.format(date);
  }

  const dateTime = (value, absent = "—") => written(dateAndTime, value, absent);
  const time = (value, absent = "—") => written(timeOnly, value, absent);

  return { dateTime, time };
})();

// A number as every page writes it for a person, in Spanish: the decimal
// comma ("5,0 s", "12,4 KB", "0,25×") and no grouping of thousands, with
// `digits` decimals, or with `trim` at most that many ("12 KB").
const PageNumber = (() => {
  function decimal(value, digits, { trim = false } = {}) {
    return Number(value).toLocaleString("es", {
      minimumFractionDigits: trim ? 0 : digits,
      maximumFractionDigits: digits,
      useGrouping: false,
    });
  }
  return { decimal };
})();

// What the table's screens (its page, the kiosk, a paired screen), which
// the players read, say of the error that the table stored for their
// recording: the players' words, never the staff's, as a detail of what
// happened and at most one thing to do about it (`hint`). A recording that
// its video drive stopped goes on by itself once there is room again or the
// drive is back, which the hint says in the same words as the Center's tile;
// one that a restart of the table stopped waits for the staff, unless a
// Center's lease started it. A closed recording says nothing of what
// stopped it before its close; an error the table's words do not cover is
// shown as it came.
const RecordingNote = (() => {
  const NOTES = new Map([
    [
      "Disco insuficiente",
      () => ({
        detail: "Disco insuficiente",
        hint: "Libera espacio en el disco de videos de la mesa; la grabación seguirá sola",
      }),
    ],
    [
      "Unidad de videos no disponible; reconéctala para recuperar la grabación",
      () => ({
        detail: "Unidad de videos no disponible",
        hint: "Reconecta la unidad de videos de la mesa; la grabación seguirá sola",
      }),
    ],
    [
      "Cámara o motor detenido; consulta registro local",
      () => ({
        detail: "La cámara o el grabador se detuvo",
        hint: "La mesa intenta reanudar la grabación sola; si no vuelve, avisa al personal",
      }),
    ],
    [
      "Servidor reiniciado: revisar cobertura antes de reanudar",
      (session) => ({
        detail: "La grabación se detuvo al reiniciarse la mesa",
        hint:
          session.centerCapture === true
            ? "El Centro la retomará; la grabación seguirá sola"
            : "Avisa al personal para que la reanude",
      }),
    ],
  ]);
  return (session) => {
    if (!session || !session.error || session.status === "closed") return { detail: "", hint: "" };
    const note = session.status === "interrupted" ? NOTES.get(session.error) : undefined;
    return note ? note(session) : { detail: session.error, hint: "" };
  };
})();
