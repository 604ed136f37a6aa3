// The update page of the table's touch monitor on its own computer: the
// reduced update status and the four operations the monitor may start,
// once ADM has allowed direct updates on this computer. Nothing here names
// an update server: the operations use the signed publication that the
// table is configured for. Every call goes to the monitor's update API with
// the display's marker header. No inline script or style.
"use strict";

(() => {
  const API = "/api/v1/device/desktop/updates";
  const OPERATIONS = ["check", "apply", "install", "cancel"];
  const OFFERED = {
    idle: ["check", "apply"],
    current: ["check", "apply"],
    available: ["check", "apply"],
    ready: ["check", "install"],
    waiting: ["cancel"],
    error: ["check", "apply"],
  };
  const NOTICES = {
    cancel: "Instalación pendiente cancelada.",
    install: "Instalación programada.",
  };

  const $ = (id) => document.getElementById(id);
  const { done, report } = pageMessages($("message"), $("notice"));

  let status = null;
  let busy = false;
  let timer = null;

  function render() {
    updateStatus.render(status);
    const allowed = status.directUpdates === true;
    $("consent").hidden = allowed;
    const offered = allowed && status.configured ? OFFERED[status.phase] || [] : [];
    for (const operation of OPERATIONS) {
      $(operation).hidden = !offered.includes(operation);
      $(operation).disabled = busy;
    }
  }

  function later() {
    clearTimeout(timer);
    timer = setTimeout(load, status && updateStatus.moving(status.phase) ? 1000 : 5000);
  }

  async function load() {
    try {
      status = await apiRequest("GET", API);
      render();
    } catch (failure) {
      report(failure);
    }
    later();
  }

  for (const operation of OPERATIONS) {
    $(operation).addEventListener("click", async () => {
      busy = true;
      render();
      try {
        await apiRequest("POST", `${API}/${operation}`, { screen: true });
        done(NOTICES[operation] || "");
      } catch (failure) {
        report(failure);
      } finally {
        busy = false;
        if (status) render();
      }
      // The operation answers the full report; this page shows the reduced one.
      await load();
    });
  }

  load();
})();
