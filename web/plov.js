// The link with a Plov till, on the table's own computer: what the till
// needs to find this table, a pairing code with its countdown, the linked
// tills with the revocation of the live one, the "Control desde Plov"
// switch and the point-of-sale observer's state. The server decides every
// refusal; the page shows its text.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const message = $("message");
  const notice = $("notice");
  const MODE_TEXT = {
    standalone: "Modo independiente: la pantalla de la mesa inicia y termina las grabaciones.",
    korvane: "Plov y Korvane abren y cierran las grabaciones de esta mesa.",
  };

  let countdownTimer = null;

  const { show, report, done } = pageMessages(message, notice);

  const request = (method, path, body) => apiRequest(method, path, { body });

  function renderLinks(links) {
    const list = $("links");
    $("links-empty").hidden = links.length > 0;
    list.replaceChildren(
      ...links.map((link) => {
        const item = document.createElement("li");
        item.dataset.id = link.id;
        const created = PageTime.dateTime(link.created);
        const state = link.revoked ? "desvinculada" : "vinculada";
        item.textContent = `${link.name} · sucursal ${link.branch_id} · mesa ${link.point_id} · ${created} · ${state} `;
        if (!link.revoked) {
          const revoke = document.createElement("button");
          revoke.type = "button";
          revoke.className = "revoke";
          revoke.textContent = "Desvincular";
          revoke.addEventListener("click", async () => {
            try {
              await request("POST", "/api/v1/plov-admin/revoke", { id: link.id });
              done("Caja desvinculada. La mesa vuelve al modo independiente.");
              await load();
            } catch (error) {
              report(error);
            }
          });
          item.append(revoke);
        }
        return item;
      }),
    );
  }

  function renderMode(mode) {
    $("control").checked = mode === "korvane";
    $("control-mode").textContent = MODE_TEXT[mode] ?? mode;
  }

  async function loadBridge() {
    const bridge = await request("GET", "/api/v1/integrations/korvane/bridge");
    $("bridge-phase").textContent = bridge.phase;
    $("bridge-message").textContent = bridge.message;
  }

  async function load() {
    const status = await request("GET", "/api/v1/plov-admin/status");
    $("server-id").textContent = status.serverId;
    $("table-id").textContent = status.tableId;
    $("address").textContent = status.address || "—";
    $("port").textContent = String(status.port);
    $("discovery-port").textContent = String(status.discoveryPort);
    renderLinks(status.links);
    renderMode(status.controlMode);
    await loadBridge();
  }

  function startCountdown(expires) {
    clearInterval(countdownTimer);
    const tick = () => {
      const left = Math.max(0, Math.round(expires - Date.now() / 1000));
      if (left === 0) {
        clearInterval(countdownTimer);
        show($("code"), "");
        show($("countdown"), "El código venció; genera uno nuevo.");
        return;
      }
      const minutes = Math.floor(left / 60);
      const seconds = String(left % 60).padStart(2, "0");
      show($("countdown"), `Vence en ${minutes}:${seconds}`);
    };
    tick();
    countdownTimer = setInterval(tick, 1000);
  }

  $("issue").addEventListener("click", async () => {
    try {
      const issued = await request("POST", "/api/v1/plov-admin/pairing");
      show($("code"), `${issued.code.slice(0, 4)} ${issued.code.slice(4)}`);
      startCountdown(issued.expires);
      done("");
    } catch (error) {
      report(error);
    }
  });

  $("control").addEventListener("change", async (event) => {
    const mode = event.target.checked ? "korvane" : "standalone";
    try {
      const changed = await request("POST", "/api/v1/plov-admin/control", { mode });
      renderMode(changed.mode);
      done(changed.mode === "korvane" ? "Control desde Plov activado." : "Modo independiente activado.");
      await loadBridge();
    } catch (error) {
      event.target.checked = !event.target.checked;
      report(error);
    }
  });

  (async () => {
    try {
      await request("POST", "/api/v1/panel/connect");
      await load();
    } catch (error) {
      report(error);
    }
    // The links and the observer change from outside (a till pairs, an
    // account opens): the page follows them.
    setInterval(() => load().catch(report), 3000);
  })();
})();
