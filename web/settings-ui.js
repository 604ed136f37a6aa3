// What the settings pages of the table's own computer share: requests to
// the administration API as the local panel and the messages they show. No
// inline script or style.
"use strict";

const settingsUi = (() => {
  class Failure extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  const OFFLINE = "No hay conexión con el programa de la mesa. Comprueba que esté abierto y vuelve a intentarlo.";
  const NOT_LOCAL = "Esta página solo se usa en la computadora de la mesa.";

  async function send(method, path, body) {
    const options = { method, credentials: "same-origin", cache: "no-store", headers: {} };
    if (method === "POST") {
      // A page of another site can neither set this header nor forge the origin.
      options.headers["X-Rur-Panel"] = "1";
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body || {});
    }
    let answer;
    try {
      answer = await fetch(path, options);
    } catch {
      throw new Failure(0, OFFLINE);
    }
    const value = await answer.json().catch(() => null);
    if (!answer.ok) {
      const text = value && typeof value.error === "string" ? value.error : `Error ${answer.status}`;
      throw new Failure(answer.status, text);
    }
    return value;
  }

  // The panel cookie lasts eight hours: a refusal for want of it connects
  // this browser again, once, and repeats the request.
  let connecting = null;
  async function request(method, path, body) {
    try {
      return await send(method, path, body);
    } catch (failure) {
      if (failure.status !== 401 || failure.message !== "Credencial requerida") throw failure;
    }
    if (!connecting) {
      connecting = send("POST", "/api/v1/panel/connect").finally(() => {
        connecting = null;
      });
    }
    try {
      await connecting;
    } catch (failure) {
      throw failure.status === 403 ? new Failure(403, NOT_LOCAL) : failure;
    }
    return send(method, path, body);
  }

  function show(element, text) {
    element.textContent = text || "";
    element.hidden = !text;
  }

  // A refusal in the page's message box; one that asks for the owner's
  // login links to it and brings the browser back here.
  function report(element, failure) {
    show(element, failure.message);
    if (failure.status === 401 && /\/propietario/.test(failure.message)) {
      const link = document.createElement("a");
      link.href = `/propietario?returnTo=${encodeURIComponent(window.location.pathname)}`;
      link.textContent = "Entrar como ADM";
      element.append(" ", link);
    }
  }

  return { Failure, request, show, report };
})();
