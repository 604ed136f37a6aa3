// The owner's business account on the table's own computer: sign in, choose
// the business and, in the second connection type, the table this computer
// serves; the table then binds itself to that business. Refusals are shown
// as the table sends them.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const form = $("login-form");
  const { show, report, done } = pageMessages($("message"), $("notice"));
  const request = (method, path, body) => apiRequest(method, path, { body });
  const BASE = "/api/v1/desktop/field-owner";

  // An edition without the business binding: the table says so on the page
  // itself, which then shows that line alone and asks nothing.
  const unavailable = document.documentElement.dataset.unavailable;
  if (unavailable) {
    for (const section of document.querySelectorAll("main > section")) section.hidden = true;
    show($("message"), unavailable);
    return;
  }

  function options(select, choices) {
    select.replaceChildren(
      ...choices.map((choice) => {
        const option = document.createElement("option");
        option.value = choice.id;
        option.textContent = choice.name || choice.id;
        return option;
      }),
    );
  }

  function render(state) {
    $("state-bound").textContent = state.bindingPrepared ? "Vinculada" : "Sin vincular";
    $("state-business").textContent = state.businessName || "—";
    $("state-tables").textContent = state.tableIds.length ? state.tableIds.join(", ") : "—";
    show($("binding-error"), state.bindingError || "");
    $("restart").hidden = !state.restartRequired;
    form.elements.wireVersion.value = String(state.wireVersion);
    const choosingBusiness = state.needsBusinessSelection || state.needsTableSelection;
    $("business-choice").hidden = !choosingBusiness;
    // The table step sends back the business it is for, also the one the
    // table chose itself for an account with a single business.
    if (state.needsBusinessSelection) options(form.elements.pilotId, state.businessChoices);
    else if (state.chosenBusiness) options(form.elements.pilotId, [state.chosenBusiness]);
    $("table-choice").hidden = !state.needsTableSelection;
    options(form.elements.tableId, state.needsTableSelection ? state.tableChoices : []);
    form.elements.pilotId.disabled = !state.needsBusinessSelection && !state.needsTableSelection;
    form.elements.tableId.disabled = !state.needsTableSelection;
    $("logout").disabled = !state.loggedIn;
  }

  function body() {
    const fields = form.elements;
    const answer = {
      wireVersion: Number(fields.wireVersion.value),
      email: fields.email.value,
      protection: fields.protection.value,
      acceptWindows: fields.acceptWindows.checked,
    };
    if (fields.password.value) answer.password = fields.password.value;
    if (!fields.pilotId.disabled && fields.pilotId.value) answer.pilotId = fields.pilotId.value;
    if (!fields.tableId.disabled && fields.tableId.value) answer.tableId = fields.tableId.value;
    return answer;
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      const state = await request("POST", `${BASE}/login`, body());
      form.elements.password.value = "";
      render(state);
      if (state.restartRequired) done("Mesa vinculada al negocio.");
      else show($("message"), "");
    } catch (error) {
      report(error);
    }
  });

  $("logout").addEventListener("click", async () => {
    try {
      render(await request("POST", `${BASE}/logout`));
      done("Sesión de la cuenta cerrada.");
    } catch (error) {
      report(error);
    }
  });

  (async () => {
    try {
      await request("POST", "/api/v1/panel/connect");
      render(await request("GET", BASE));
    } catch (error) {
      report(error);
    }
  })();
})();
