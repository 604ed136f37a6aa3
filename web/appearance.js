// The appearance page of the table's own computer: the standby theme and
// the default scoreboard layout. A save sends back the revision this page
// read, so a choice made meanwhile in another window is never overwritten:
// the server refuses it and the page offers to reload.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const form = $("appearance-form");
  const message = $("message");
  const notice = $("notice");
  const save = $("save");

  // The revision of the settings this page shows; null until read.
  let revision = null;

  const THEME_NAMES = { technology: "Tecnología", club: "Club", modern: "Moderno", purple: "Morado" };
  const LAYOUT_NAMES = { video: "Video", featured: "Destacado", board: "Pizarra" };

  function render(status) {
    revision = status.revision;
    form.elements.standbyTheme.value = status.standbyTheme;
    form.elements.defaultScoreLayout.value = status.defaultScoreLayout;
    document.documentElement.dataset.theme = status.standbyTheme;
    $("state").textContent = status.configured
      ? `Guardado: ${THEME_NAMES[status.standbyTheme]} con marcador ${LAYOUT_NAMES[status.defaultScoreLayout]}.`
      : "Todavía no se eligió un diseño; la mesa usa Tecnología y el marcador Video.";
    save.disabled = false;
  }

  async function load() {
    save.disabled = true;
    try {
      render(await settingsUi.request("GET", "/api/v1/desktop/appearance"));
      return true;
    } catch (failure) {
      settingsUi.show(notice, "");
      settingsUi.report(message, failure);
      return false;
    }
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (revision === null) return;
    save.disabled = true;
    try {
      const saved = await settingsUi.request("POST", "/api/v1/desktop/appearance", {
        standbyTheme: form.elements.standbyTheme.value,
        defaultScoreLayout: form.elements.defaultScoreLayout.value,
        revision,
      });
      render(saved);
      settingsUi.show(message, "");
      settingsUi.show(notice, "Apariencia guardada.");
    } catch (failure) {
      settingsUi.show(notice, "");
      settingsUi.report(message, failure);
      save.disabled = false;
    }
  });

  $("reload").addEventListener("click", async () => {
    if (await load()) {
      settingsUi.show(message, "");
      settingsUi.show(notice, "Se cargó la configuración actual.");
    }
  });

  load();
})();
