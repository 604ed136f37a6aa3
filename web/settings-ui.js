// What the settings pages of the table's own computer share: requests to
// the administration API as the local panel (through app.js's apiRequest,
// which the page loads first) and the messages they show. No inline script
// or style.
"use strict";

const settingsUi = (() => {
  const NOT_LOCAL = "Esta página solo se usa en la computadora de la mesa.";

  const send = (method, path, body) => apiRequest(method, path, { body });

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
      throw failure.status === 403 ? new ApiFailure(403, NOT_LOCAL) : failure;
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

  return { request, show, report };
})();
