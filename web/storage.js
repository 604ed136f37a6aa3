// The media folder and the retention of recordings, on the table's own
// computer. A retention period that deletes recordings is saved only with
// the token of a fresh preview and the administrator's explicit
// confirmation; the server refuses anything else.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const message = $("message");
  const notice = $("notice");
  const folderForm = $("folder-form");
  const retentionForm = $("retention-form");
  const preview = $("preview");

  // The policy revision this page last read, and the preview being confirmed.
  let revision = 0;
  let previewToken = null;

  const { show, report, done } = pageMessages(message, notice);

  const request = (method, path, body) => apiRequest(method, path, { body });

  const days = (count) => (count === 1 ? "1 día" : `${count} días`);

  // --- media folder -------------------------------------------------------

  function renderFolder(status) {
    $("folder-current").textContent = status.directory;
    $("folder-available").textContent = status.available ? "Disponible" : "No disponible";
    show($("folder-reason"), status.canChange ? "" : status.reason);
    $("folder-save").disabled = !status.canChange;
    $("folder-choose").disabled = !status.canChange;
    const list = $("drives");
    list.replaceChildren(
      ...status.drives.map((drive) => {
        const item = document.createElement("li");
        item.textContent = `${drive.path}: ${byteSize(drive.freeBytes)} libres de ${byteSize(drive.totalBytes)}`;
        return item;
      }),
    );
  }

  async function loadFolder() {
    renderFolder(await request("GET", "/api/v1/desktop/storage"));
  }

  $("folder-choose").addEventListener("click", async () => {
    try {
      const chosen = await request("POST", "/api/v1/desktop/storage/folder");
      if (!chosen.cancelled) folderForm.elements.directory.value = chosen.directory;
    } catch (error) {
      report(error);
    }
  });

  folderForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      const saved = await request("POST", "/api/v1/desktop/storage/save", {
        directory: folderForm.elements.directory.value,
      });
      renderFolder(saved);
      folderForm.reset();
      done("Carpeta guardada. Las grabaciones nuevas se guardarán allí.");
      await loadRetention();
    } catch (error) {
      report(error);
    }
  });

  // --- retention --------------------------------------------------------------

  function proposal() {
    const fields = retentionForm.elements;
    const expire = fields.mode.value === "expire";
    return {
      enabled: expire,
      days: expire ? Number(fields.days.value) : null,
      dailyHours: Number(fields.dailyHours.value),
      revision,
    };
  }

  function forgetPreview() {
    previewToken = null;
    preview.hidden = true;
    retentionForm.elements.confirm.checked = false;
  }

  function renderSpace(status) {
    const r = status.recommendation;
    if (r.available === false) {
      for (const id of ["space-free", "space-total", "space-daily", "space-capacity", "space-suggested"]) {
        $(id).textContent = "—";
      }
    } else {
      $("space-free").textContent = byteSize(r.freeBytes);
      $("space-total").textContent = byteSize(r.totalBytes);
      $("space-daily").textContent = `${byteSize(r.estimatedBytesPerDay)} (${PageNumber.decimal(r.estimatedMbps, 1, { trim: true })} Mb/s, ${r.dailyHours} h)`;
      $("space-capacity").textContent = r.fitsOneDay ? days(r.capacityDays) : "Menos de un día";
      $("space-suggested").textContent = days(r.suggestedDays);
    }
    $("space-basis").textContent = r.basis;
    const last = status.lastCleanup;
    $("space-cleanup").textContent = last
      ? `${PageTime.dateTime(last.at)}: ${last.files} archivos, ${byteSize(last.bytes)}` +
        (last.errors ? `, ${last.errors} con error` : "")
      : "Todavía no";
    $("space-pending").textContent = String(status.pending);
  }

  function renderPolicy(policy) {
    revision = policy.revision;
    const fields = retentionForm.elements;
    fields.mode.value = policy.enabled ? "expire" : "keep";
    if (policy.days) fields.days.value = policy.days;
    if (policy.dailyHours) fields.dailyHours.value = policy.dailyHours;
    $("days-field").hidden = !policy.enabled;
    $("policy-state").textContent = !policy.configured
      ? "Todavía no se eligió la conservación: no se borra nada automáticamente."
      : policy.enabled
        ? `Se borran las grabaciones de más de ${days(policy.days)}.`
        : "Las grabaciones se conservan hasta que las borres.";
  }

  async function loadRetention() {
    const status = await request("GET", "/api/v1/desktop/retention");
    renderPolicy(status.policy);
    renderSpace(status);
  }

  retentionForm.addEventListener("change", async (event) => {
    const name = event.target.name;
    if (name === "confirm") return;
    forgetPreview();
    $("days-field").hidden = retentionForm.elements.mode.value !== "expire";
    if (name === "dailyHours") {
      try {
        renderSpace(
          await request("POST", "/api/v1/desktop/retention/estimate", {
            dailyHours: Number(retentionForm.elements.dailyHours.value),
          }),
        );
      } catch (error) {
        report(error);
      }
    }
  });

  $("retention-preview").addEventListener("click", async () => {
    forgetPreview();
    try {
      const answer = await request("POST", "/api/v1/desktop/retention/preview", proposal());
      previewToken = answer.previewToken;
      $("preview-summary").textContent = answer.enabled
        ? `Con este plazo se borrarán de forma permanente ${answer.sessions} sesiones y ${answer.clips} clips.`
        : "Con esta opción no se borra ninguna grabación.";
      preview.hidden = false;
      show(message, "");
    } catch (error) {
      report(error);
    }
  });

  retentionForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const body = proposal();
    if (body.enabled) {
      body.previewToken = previewToken;
      body.confirmPermanentDeletion = retentionForm.elements.confirm.checked;
    }
    try {
      const saved = await request("POST", "/api/v1/desktop/retention/save", body);
      forgetPreview();
      renderPolicy(saved);
      done("Conservación guardada.");
      renderSpace(await request("GET", "/api/v1/desktop/retention"));
    } catch (error) {
      report(error);
    }
  });

  (async () => {
    try {
      await request("POST", "/api/v1/panel/connect");
      await Promise.all([loadFolder(), loadRetention()]);
    } catch (error) {
      report(error);
    }
  })();
})();
