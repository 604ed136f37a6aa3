// The first-run setup at the table's touch screen: why the camera cannot
// change now, the camera choice (test video, USB camera with its modes, IP
// camera found on Ethernet, typed or kept), its test, the table's name, the
// legal documents with the installer's acceptance, the save and the
// recordings folder. The page accepts no legal document itself: it only
// shows them and the installer's acceptance. Every refusal is shown with the
// server's own text.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const form = $("setup-form");
  const message = $("message");
  const notice = $("notice");
  let status = null;
  let testId = null;

  const { show, report, done } = pageMessages(message, notice);

  const request = (method, path, options = {}) => apiRequest(method, path, options);
  // Every step reports its own refusal.
  const guarded = (action) => async (event) => {
    if (event) event.preventDefault();
    // An earlier refusal spoke of an earlier step.
    show(message, "");
    try {
      await action();
    } catch (error) {
      report(error);
    }
  };

  function kind() {
    const chosen = form.querySelector("input[name=type]:checked");
    return chosen ? chosen.value : "";
  }
  function ipMode() {
    const chosen = form.querySelector("input[name=ipMode]:checked");
    return chosen ? chosen.value : "ethernet";
  }

  // The camera choice as the server reads it; the password is sent only
  // with the request that needs it and never shown again.
  function choice() {
    const body = { type: kind(), tableId: $("table-id").value };
    if (body.type === "usb") {
      body.camera = $("usb-camera").value;
      body.profileId = $("usb-mode").value || "auto";
    } else if (body.type === "ip") {
      const mode = ipMode();
      if (mode === "ethernet") {
        body.ethernetPreset = $("ethernet-preset").value;
        body.ethernetAddress = $("ethernet-address").value.trim();
        body.ethernetUsername = $("ethernet-user").value;
        body.ethernetPassword = $("ethernet-password").value;
      } else if (mode === "address") {
        body.source = $("rtsp-source").value;
      } else {
        body.source = "";
        body.keepCurrentIp = true;
      }
    }
    if (testId) body.testId = testId;
    return body;
  }

  function showPanels() {
    $("usb-panel").hidden = kind() !== "usb";
    $("ip-panel").hidden = kind() !== "ip";
    $("ethernet-panel").hidden = ipMode() !== "ethernet";
    $("address-panel").hidden = ipMode() !== "address";
  }

  function fill(select, values, label) {
    const current = select.value;
    select.replaceChildren();
    for (const value of values) {
      const option = document.createElement("option");
      option.value = typeof value === "string" ? value : value.id;
      option.textContent = label ? label(value) : option.value;
      select.append(option);
    }
    if ([...select.options].some((o) => o.value === current)) select.value = current;
  }

  function showLegal(legal) {
    const list = $("legal-documents");
    list.replaceChildren();
    for (const entry of legal.documents) {
      const item = document.createElement("li");
      const open = document.createElement("button");
      open.type = "button";
      open.textContent = entry.title || entry.id;
      open.addEventListener("click", guarded(() => readDocument(entry.id)));
      item.append(open);
      list.append(item);
    }
    if (!legal.documents.length) {
      const item = document.createElement("li");
      item.textContent = "Esta versión no incluye documentos legales.";
      list.append(item);
    }
    $("legal-installation").textContent = legal.installation
      ? `Condiciones de instalación aceptadas por el instalador (${legal.installation.role}).`
      : "Sin aceptación del instalador registrada.";
    show($("legal-issue"), legal.issue);
    $("legal-client").textContent = `Aceptación del cliente: ${legal.clientAcceptanceMethod}`;
  }

  async function readDocument(id) {
    const documentAnswer = await request("POST", "/api/v1/desktop/legal-document", { body: { id } });
    $("legal-reader-title").textContent = documentAnswer.title || documentAnswer.id;
    $("legal-reader-text").textContent = documentAnswer.content;
    $("legal-reader").hidden = false;
  }

  async function load() {
    status = await request("GET", "/api/v1/desktop/setup");
    $("camera-current").textContent = status.cameraDisplay || "Cámara IP";
    show($("camera-reason"), status.cameraChangeReason);
    for (const control of form.querySelectorAll("#camera-kind input, #camera-test, #save")) {
      control.disabled = !status.canChangeCamera;
    }
    const radio = form.querySelector(`input[name=type][value="${status.sourceType}"]`);
    if (radio && !kind()) radio.checked = true;
    $("keep-option").hidden = status.sourceType !== "ip";
    if (status.sourceType === "ip" && !form.querySelector("input[name=ipMode]:checked:not([value=ethernet])")) {
      form.querySelector("input[name=ipMode][value=keep]").checked = true;
    }
    if (!$("table-id").value) $("table-id").value = status.tableId || "";
    showLegal(status.legal);
    showPanels();
  }

  async function listUsb() {
    const answer = await request("GET", "/api/v1/desktop/cameras");
    fill($("usb-camera"), answer.cameras);
    if (!answer.cameras.length) done("No se encontró ninguna cámara USB conectada.");
  }

  async function listModes() {
    const answer = await request("POST", "/api/v1/desktop/camera-capabilities", {
      body: { camera: $("usb-camera").value },
    });
    fill($("usb-mode"), ["auto", ...answer.profiles], (p) =>
      p === "auto" ? "Automático" : `${p.resolution} · ${PageNumber.decimal(p.fps, 2, { trim: true })} fps · ${p.codec}`,
    );
    done(answer.message);
  }

  async function searchEthernet() {
    show($("ethernet-message"), "Buscando…");
    const answer = await request("POST", "/api/v1/desktop/ethernet-cameras");
    show($("ethernet-message"), answer.message);
    const found = $("ethernet-found");
    found.replaceChildren();
    for (const camera of answer.cameras) {
      const pick = document.createElement("button");
      pick.type = "button";
      pick.textContent = camera.address;
      pick.addEventListener("click", () => {
        $("ethernet-address").value = camera.address;
        testId = null;
      });
      found.append(pick);
    }
    if (answer.cameras.length === 1) $("ethernet-address").value = answer.cameras[0].address;
  }

  async function testCamera() {
    testId = null;
    $("test-result").textContent = "Probando…";
    try {
      const answer = await request("POST", "/api/v1/desktop/camera-test", { body: choice() });
      testId = answer.testId;
      $("test-result").textContent = answer.message;
    } catch (error) {
      $("test-result").textContent = "";
      throw error;
    }
  }

  async function save() {
    const answer = await request("POST", "/api/v1/desktop/setup", { body: choice() });
    testId = null;
    $("ethernet-password").value = "";
    done(`Configuración guardada para la mesa ${answer.tableId}.`);
    await load();
  }

  form.addEventListener("change", (event) => {
    // Any change of the choice needs a new test.
    if (event.target.id !== "table-id") testId = null;
    showPanels();
    if (event.target.name === "type" && kind() === "usb") guarded(listUsb)();
  });
  form.addEventListener("submit", guarded(save));
  $("camera-test").addEventListener("click", guarded(testCamera));
  $("usb-refresh").addEventListener("click", guarded(listUsb));
  $("usb-modes").addEventListener("click", guarded(listModes));
  $("ethernet-search").addEventListener("click", guarded(searchEthernet));
  $("network-check").addEventListener(
    "click",
    guarded(async () => {
      await cameraNetwork.check(request);
      await cameraNetwork.propose(request, $("ethernet-address").value.trim());
    }),
  );
  $("network-apply").addEventListener(
    "click",
    guarded(async () => {
      const job = await cameraNetwork.apply(request);
      if (job && job.phase === "error") throw new Error(job.message);
    }),
  );
  $("open-recordings").addEventListener(
    "click",
    guarded(async () => {
      await request("POST", "/api/v1/desktop/open-recordings", { body: {} });
      done("Carpeta de grabaciones abierta en la pantalla de la mesa.");
    }),
  );
  $("legal-reader-close").addEventListener("click", () => {
    $("legal-reader").hidden = true;
  });

  // The on-screen keyboard unless the table has a physical one; a table
  // that cannot tell keeps it.
  async function keyboard() {
    try {
      const answer = await request("GET", "/api/v1/desktop/input-devices");
      if (answer && answer.physicalKeyboard === true) touchKeyboard.enabled = false;
    } catch {
      // The keyboard stays.
    }
  }

  (async () => {
    try {
      await request("POST", "/api/v1/panel/connect").catch(() => null);
      await Promise.all([load(), keyboard()]);
    } catch (error) {
      report(error);
    }
  })();
})();
