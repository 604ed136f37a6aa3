// The support page of the table's own touch monitor: the consent mode and
// the outbox of support reports. A report is prepared from a category, a
// description and, if the person wishes, a screenshot with a consent of its
// own; it is then reviewed here and saved as a ZIP, authorized for support
// or deleted, each only after a confirmation.
//
// Only the local monitor may use it: every call goes to the monitor's
// support API with the display's marker header. Changing the mode also
// needs the ADM login; that refusal leads to the owner page and back. Every
// other refusal is shown in the server's own words. No inline script or
// style.
"use strict";

(() => {
  const API = "/api/v1/device/desktop/support";
  const OWNER_LOGIN = "Entra como ADM para cambiar el consentimiento automático.";
  const LOGIN_PAGE = "/propietario?returnTo=%2Fsoporte";
  const SCREENSHOT_BYTES = 2097152;
  const SCREENSHOT_TOO_LARGE = "La captura debe ocupar como máximo 2 MB.";
  const MODES = { manual: "Manual", ask: "Preguntar", automatic: "Automático" };
  const PHASES = {
    draft: "Preparado, sin enviar",
    queued: "Autorizado, en espera de envío",
    sent: "Recibido por soporte",
    "consent-revoked": "Consentimiento retirado",
  };

  const $ = (id) => document.getElementById(id);
  const modeForm = $("mode-form");
  const prepareForm = $("prepare-form");
  const { show, report: showFailure, done } = pageMessages($("message"), $("notice"));

  // The report under review, as the server last described it.
  let reviewed = null;

  const ask = (method, action = "", body) => apiRequest(method, `${API}${action}`, { body, screen: true });

  function report(failure) {
    if (failure.status === 401 && failure.message === OWNER_LOGIN) {
      window.location.assign(LOGIN_PAGE);
      return;
    }
    showFailure(failure);
  }

  function folioOf(entry) {
    return entry.receipt || `LOCAL-${entry.id.slice(0, 12).toUpperCase()}`;
  }

  function archiveName(id) {
    return `Diagnostico-Zivora-${id.slice(0, 12)}.zip`;
  }

  // --- confirmations ---------------------------------------------------------
  // One question at a time, on the page itself (the kiosk offers no dialog
  // windows); a new question cancels the one still open.

  let pending = null;

  function confirmed(question) {
    if (pending) pending(false);
    $("confirm-text").textContent = question;
    $("confirm").hidden = false;
    $("confirm-yes").focus();
    return new Promise((resolve) => {
      pending = (answer) => {
        pending = null;
        $("confirm").hidden = true;
        resolve(answer);
      };
    });
  }

  $("confirm-yes").addEventListener("click", () => pending && pending(true));
  $("confirm-cancel").addEventListener("click", () => pending && pending(false));

  // Runs one confirmed change with `buttons` disabled meanwhile; the page
  // shows its result and reads the outbox again.
  async function change(question, work, buttons = []) {
    if (!(await confirmed(question))) return;
    buttons.forEach((each) => (each.disabled = true));
    try {
      done(await work());
      await load();
    } catch (failure) {
      report(failure);
    } finally {
      buttons.forEach((each) => (each.disabled = false));
    }
  }

  // --- consent mode ------------------------------------------------------------

  function chosenMode() {
    const checked = modeForm.querySelector('input[name="mode"]:checked');
    return checked ? checked.value : null;
  }

  function showConsent() {
    $("automatic-consent").hidden = chosenMode() !== "automatic";
  }

  function renderSettings(settings) {
    for (const radio of modeForm.querySelectorAll('input[name="mode"]')) radio.checked = radio.value === settings.mode;
    modeForm.elements.consent.checked = false;
    showConsent();
    show(
      $("transport-note"),
      settings.transportConfigured
        ? "Los reportes autorizados se envían a soporte por una conexión verificada y se sigue su atención."
        : "Esta instalación no tiene conexión con soporte: los reportes autorizados esperan en esta " +
            "computadora y puedes entregarlos guardando el ZIP.",
    );
  }

  modeForm.addEventListener("change", showConsent);
  modeForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const mode = chosenMode();
    if (!mode) return;
    change(
      `¿Cambiar la modalidad de consentimiento a «${MODES[mode]}»?`,
      async () => {
        const settings = await ask("POST", "/settings", { mode, consent: modeForm.elements.consent.checked });
        return `Modalidad guardada: ${MODES[settings.mode] || settings.mode}.`;
      },
      [$("mode-save")],
    );
  });

  // --- preparing a report ------------------------------------------------------

  function readBase64(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
      reader.onerror = () => reject(new ApiFailure(0, "No se pudo leer la captura elegida."));
      reader.readAsDataURL(file);
    });
  }

  prepareForm.elements.screenshot.addEventListener("change", () => {
    const chosen = prepareForm.elements.screenshot.files.length > 0;
    $("screenshot-consent").hidden = !chosen;
    prepareForm.elements.screenshotConsent.checked = false;
  });

  prepareForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const button = $("prepare");
    button.disabled = true;
    try {
      const body = { kind: prepareForm.elements.kind.value, description: prepareForm.elements.description.value };
      const [file] = prepareForm.elements.screenshot.files;
      if (file) {
        // Refused here rather than after sending a body the server would cut off.
        if (file.size > SCREENSHOT_BYTES) throw new ApiFailure(422, SCREENSHOT_TOO_LARGE);
        body.screenshot = await readBase64(file);
        body.screenshotConsent = prepareForm.elements.screenshotConsent.checked;
      }
      const preview = await ask("POST", "/prepare", body);
      prepareForm.reset();
      $("screenshot-consent").hidden = true;
      review(preview);
      done(`${preview.message} Folio ${preview.folio}.`);
      await load();
    } catch (failure) {
      report(failure);
    } finally {
      button.disabled = false;
    }
  });

  // --- review ------------------------------------------------------------------

  function review(preview) {
    reviewed = preview;
    $("preview").hidden = false;
    $("preview-folio").textContent = preview.folio;
    $("preview-message").textContent = preview.message;
    $("preview-bytes").textContent = byteSize(preview.bytes);
    $("preview-central").textContent = preview.centralState || "Sin seguimiento todavía";
    $("preview-error").textContent = preview.lastError
      ? `${preview.lastError} (${preview.lastErrorCode})`
      : preview.lastErrorCode || "Ninguno";
    $("preview-files").replaceChildren(
      ...preview.files.map((file) => {
        const item = document.createElement("li");
        item.dataset.file = file.name;
        item.textContent = `${file.name} · ${byteSize(file.bytes)} · SHA-256 ${file.sha256}`;
        return item;
      }),
    );
    $("preview-summary").textContent = JSON.stringify(preview.summary, null, 2);
    // Only a report still waiting for its person's consent is authorized here.
    $("authorize").hidden = preview.phase !== "draft";
  }

  async function openReport(id) {
    try {
      review(await ask("GET", `/reports/${id}`));
      $("preview").scrollIntoView();
    } catch (failure) {
      report(failure);
    }
  }

  async function download(id) {
    await apiDownload(`${API}/reports/${id}/download`, { consent: true }, archiveName(id));
    return `Se guardó ${archiveName(id)} con el diagnóstico revisado.`;
  }

  const reviewButtons = () => ["download", "authorize", "delete"].map($);

  $("download").addEventListener("click", () => {
    const { id } = reviewed;
    change(
      "¿Guardar el diagnóstico revisado como ZIP en esta computadora?",
      () => download(id),
      reviewButtons(),
    );
  });

  $("authorize").addEventListener("click", () => {
    const { id, folio } = reviewed;
    change(
      `¿Autorizar el envío del reporte ${folio} a soporte? Hazlo solo después de revisar su contenido.`,
      async () => {
        const preview = await ask("POST", `/reports/${id}/authorize`, { consent: true });
        review(preview);
        return preview.message;
      },
      reviewButtons(),
    );
  });

  $("delete").addEventListener("click", () => {
    const { id, folio } = reviewed;
    change(
      `¿Eliminar el reporte ${folio}? No se podrá recuperar.`,
      async () => {
        await ask("POST", `/reports/${id}/delete`);
        closeReview();
        return `Reporte ${folio} eliminado.`;
      },
      reviewButtons(),
    );
  });

  function closeReview() {
    reviewed = null;
    $("preview").hidden = true;
  }

  $("preview-close").addEventListener("click", closeReview);

  // --- outbox ------------------------------------------------------------------

  function renderOutbox(reports) {
    $("outbox-empty").hidden = reports.length > 0;
    $("outbox").replaceChildren(
      ...reports.map((entry) => {
        const item = document.createElement("li");
        item.dataset.report = entry.id;
        const parts = [
          ["report-folio", folioOf(entry)],
          ["report-phase", PHASES[entry.phase] || entry.phase],
          ["report-created", PageTime.dateTime(entry.created)],
          ["report-size", byteSize(entry.bytes)],
        ];
        if (entry.central_state) parts.push(["report-central", `Soporte: ${entry.central_state}`]);
        const heading = document.createElement("div");
        heading.className = "report-heading";
        for (const [name, text] of parts) {
          const part = document.createElement("span");
          part.className = name;
          part.textContent = text;
          heading.append(part);
        }
        const reviewButton = document.createElement("button");
        reviewButton.type = "button";
        reviewButton.textContent = "Revisar";
        reviewButton.addEventListener("click", () => openReport(entry.id));
        item.append(heading, reviewButton);
        return item;
      }),
    );
  }

  async function load() {
    const overview = await ask("GET");
    renderSettings(overview.settings);
    renderOutbox(overview.reports);
  }

  // A monitor with a physical keyboard needs no keyboard on the screen.
  apiRequest("GET", "/api/v1/device/desktop/input-devices", { screen: true })
    .then((answer) => {
      if (answer && answer.physicalKeyboard === true) touchKeyboard.enabled = false;
    })
    .catch(() => {});

  load().catch(report);
})();
