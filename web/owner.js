// The owner page: creates the local administrator ADM once, logs it in with
// the password or the PIN, configures the PIN and logs out.
//
// The server keeps the session in the HttpOnly cookie `zivora_owner`; this
// page only asks the owner status and never keeps a password or PIN beyond
// the form that holds it.
"use strict";

(() => {
  const request = (method, action, body) => apiRequest(method, `/api/v1/owner/${action}`, { body });

  // Only a path of this server: never another site, whatever the link says.
  function returnTo() {
    const target = new URLSearchParams(window.location.search).get("returnTo");
    if (!target || !/^\/[A-Za-z0-9\-._~/]*$/.test(target) || target.startsWith("//")) return null;
    return target;
  }

  const $ = (id) => document.getElementById(id);
  const sections = ["create-section", "login-section", "pin-login-section", "session-section", "pin-section"];

  function show(id, text) {
    $(id).textContent = text || "";
    $(id).hidden = !text;
  }

  function render(status) {
    for (const id of sections) $(id).hidden = true;
    if (!status.enrolled) {
      $("create-section").hidden = false;
    } else if (!status.authenticated) {
      $("login-section").hidden = false;
      $("pin-login-section").hidden = !status.pinEnabled;
    } else {
      $("session-section").hidden = false;
      $("pin-section").hidden = false;
      $("session-detail").textContent =
        `Usuario ${status.username}. La sesión dura ${status.sessionMinutes} minutos desde que entraste.`;
      $("pin-state").textContent = status.pinEnabled
        ? "El PIN está activo. Puedes cambiarlo o desactivarlo."
        : "No hay PIN configurado. Entras solo con la contraseña local.";
      const target = returnTo();
      $("return-link").href = target || "/admin";
      $("return-link").textContent = target ? "Continuar" : "Ir a la administración";
    }
  }

  async function refresh() {
    render(await request("GET", "status"));
  }

  // After a login the browser goes back to the page that sent it here.
  async function loggedIn(notice) {
    const target = returnTo();
    if (target) {
      window.location.assign(target);
      return;
    }
    show("notice", notice);
    await refresh();
  }

  function clearSecrets(form) {
    for (const input of form.querySelectorAll('input[type="password"]')) input.value = "";
  }

  function submit(formId, work) {
    const form = $(formId);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const button = form.querySelector('button[type="submit"]');
      button.disabled = true;
      show("message", "");
      show("notice", "");
      try {
        await work(form.elements);
      } catch (failure) {
        show("message", failure.message);
      } finally {
        clearSecrets(form);
        button.disabled = false;
      }
    });
  }

  submit("create-form", async (fields) => {
    await request("POST", "create", { password: fields.password.value, confirmation: fields.confirmation.value });
    await loggedIn("Administrador creado. Ya estás dentro como ADM.");
  });

  submit("login-form", async (fields) => {
    await request("POST", "login", { username: fields.username.value, password: fields.password.value });
    await loggedIn("Sesión iniciada.");
  });

  submit("pin-login-form", async (fields) => {
    await request("POST", "pin-login", { pin: fields.pin.value });
    await loggedIn("Sesión iniciada con PIN.");
  });

  const pinForm = $("pin-form");
  function pinFields() {
    const enabled = pinForm.elements.enabled.checked;
    for (const label of pinForm.querySelectorAll("[data-pin-field]")) {
      label.hidden = !enabled;
      label.querySelector("input").required = enabled;
    }
    pinForm.querySelector('button[type="submit"]').textContent = enabled ? "Guardar PIN" : "Desactivar PIN";
  }
  pinForm.elements.enabled.addEventListener("change", pinFields);
  pinFields();

  submit("pin-form", async (fields) => {
    const enabled = fields.enabled.checked;
    const body = { enabled, password: fields.password.value };
    if (enabled) {
      body.pin = fields.pin.value;
      body.confirmation = fields.confirmation.value;
    }
    await request("POST", "pin-configure", body);
    show("notice", enabled ? "PIN guardado." : "PIN desactivado.");
    await refresh();
  });

  $("logout").addEventListener("click", async () => {
    show("message", "");
    try {
      await request("POST", "logout");
      show("notice", "Sesión cerrada.");
      await refresh();
    } catch (failure) {
      show("message", failure.message);
    }
  });

  refresh().catch((failure) => show("message", failure.message));
})();
