// The update page of the table's own computer: the update status with its
// progress and release notes, the operations that the present phase offers,
// the update server's settings and ADM's consent to updates started from
// the local monitor. The server decides every operation; the page only
// leaves out buttons that would be refused anyway. No inline script or
// style.
"use strict";

(() => {
  const API = "/api/v1/desktop/updates";
  const OWNER_LOGIN_PAGE = "/propietario?returnTo=%2Factualizaciones";
  const EDITIONS = { "pilot-lan": "Piloto en red local", commercial: "Comercial", laboratory: "Laboratorio (QA)" };
  const OPERATIONS = ["check", "download", "apply", "install", "cancel"];
  // What each phase offers; a download also needs an offered version.
  const OFFERED = {
    idle: ["check", "apply"],
    current: ["check", "apply"],
    available: ["check", "download", "apply"],
    ready: ["check", "install"],
    waiting: ["cancel"],
    error: ["check", "download", "apply"],
  };
  // The settings save is refused while one of these runs.
  const SETTINGS_LOCKED = new Set(["checking", "downloading", "waiting", "installing"]);
  const NOTICES = {
    cancel: "Instalación pendiente cancelada.",
    install: "Instalación programada.",
  };

  const $ = (id) => document.getElementById(id);
  const form = $("settings-form");
  const consent = $("direct-updates");
  const { show, done } = pageMessages($("message"), $("notice"));

  let status = null;
  // An operation or a save waiting for its answer.
  let busy = false;
  // The settings form holds changes of its own, which a new status keeps.
  let edited = false;
  let timer = null;

  function report(failure) {
    show($("notice"), "");
    settingsUi.report($("message"), failure);
  }

  function render() {
    const phase = status.phase;
    updateStatus.render(status);
    $("edition").textContent = EDITIONS[status.edition] || status.edition || "—";
    const offered = status.configured ? OFFERED[phase] || [] : [];
    for (const operation of OPERATIONS) {
      const button = $(operation);
      button.hidden =
        !offered.includes(operation) || (operation === "download" && !status.availableVersion);
      button.disabled = busy;
    }
    const locked = busy || SETTINGS_LOCKED.has(phase) || status.edition === "laboratory";
    for (const field of form.elements) field.disabled = locked;
    if (!edited) {
      form.elements.manifestUrl.value = status.manifestUrl;
      form.elements.channel.value = status.channel;
      form.elements.automatic.checked = status.automatic === true;
    }
  }

  // Looks again soon while the status moves on by itself, now and then
  // otherwise: the automatic schedule works without this page.
  function later() {
    clearTimeout(timer);
    timer = setTimeout(load, status && updateStatus.moving(status.phase) ? 1000 : 5000);
  }

  async function load() {
    try {
      status = await settingsUi.request("GET", API);
      render();
    } catch (failure) {
      report(failure);
    }
    later();
  }

  async function run(work, notice) {
    busy = true;
    if (status) render();
    try {
      status = await work();
      done(notice);
    } catch (failure) {
      report(failure);
    } finally {
      busy = false;
      if (status) render();
      later();
    }
  }

  for (const operation of OPERATIONS) {
    $(operation).addEventListener("click", () =>
      run(() => settingsUi.request("POST", `${API}/${operation}`), NOTICES[operation] || ""),
    );
  }

  form.addEventListener("input", () => {
    edited = true;
  });

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    run(async () => {
      const saved = await settingsUi.request("POST", `${API}/configure`, {
        manifestUrl: form.elements.manifestUrl.value,
        channel: form.elements.channel.value,
        automatic: form.elements.automatic.checked,
      });
      edited = false;
      return saved;
    }, "Ajustes de actualización guardados.");
  });

  // --- ADM's consent to direct updates from the local monitor ------------

  function renderConsent(allowed) {
    consent.checked = allowed;
    consent.disabled = false;
    $("direct-state").textContent = allowed
      ? "El monitor de esta computadora puede buscar e instalar actualizaciones firmadas."
      : "El monitor de esta computadora solo muestra el estado de las actualizaciones.";
  }

  async function loadConsent() {
    try {
      renderConsent((await apiRequest("GET", "/api/v1/owner/status")).directUpdates === true);
    } catch (failure) {
      $("direct-state").textContent = failure.message;
    }
  }

  consent.addEventListener("change", async () => {
    const wanted = consent.checked;
    consent.disabled = true;
    try {
      const saved = await apiRequest("POST", "/api/v1/owner/updates-configure", { body: { enabled: wanted } });
      renderConsent(saved.directUpdates === true);
      done(
        saved.directUpdates
          ? "Actualizaciones directas autorizadas en esta computadora."
          : "Actualizaciones directas desactivadas en esta computadora.",
      );
    } catch (failure) {
      consent.checked = !wanted;
      consent.disabled = false;
      // Only a live ADM session may give or withdraw the consent.
      if (failure.status === 401) {
        window.location.assign(OWNER_LOGIN_PAGE);
        return;
      }
      report(failure);
    }
  });

  load();
  loadConsent();
})();
