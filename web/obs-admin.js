// The OBS laptops and venue Centers of this table, on the table's own
// computer: a one-use code for a laptop or a Center (the Center's may let
// it start the table's recording, and, where the table has the central
// link, map it centrally), and the table's accesses with their Center
// recording switch and revocation. The server decides every refusal; the
// page shows its text.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const message = $("message");
  const notice = $("notice");
  const NAMES = { laptop: "Laptop de transmisión", center: "Centro" };

  function show(element, text) {
    element.textContent = text;
    element.hidden = !text;
  }
  function report(error) {
    show(notice, "");
    show(message, error.message);
  }
  function done(text) {
    show(message, "");
    show(notice, text);
  }
  const request = (method, path, body) => apiRequest(method, path, { body });

  let centralAvailable = false;
  // Recording switches whose answer is awaited: the listing is not redrawn
  // under them.
  let switching = 0;

  function renderTarget() {
    const center = $("target").value === "center";
    $("center-recording-choice").hidden = !center;
    $("central-mapping-choice").hidden = !center || !centralAvailable;
    const name = $("name");
    if (Object.values(NAMES).includes(name.value)) name.value = NAMES[$("target").value];
  }

  function cell(row, content) {
    const td = document.createElement("td");
    if (typeof content === "string") td.textContent = content;
    else if (content) td.append(content);
    row.append(td);
  }

  function renderGrants(grants) {
    $("grants-empty").hidden = grants.length > 0;
    $("grants-table").hidden = grants.length === 0;
    $("grants").replaceChildren(
      ...grants.map((grant) => {
        const row = document.createElement("tr");
        row.dataset.id = grant.id;
        const live = !grant.revoked && grant.expires * 1000 > Date.now();
        cell(row, grant.name);
        cell(row, grant.table_id);
        cell(row, grant.revoked ? "Revocado" : live ? PageTime.dateTime(grant.expires) : "Vencido");
        const recording = document.createElement("input");
        recording.type = "checkbox";
        recording.className = "center-recording";
        recording.checked = Boolean(grant.centerRecording);
        recording.disabled = !live;
        recording.setAttribute("aria-label", `Grabación desde el Centro para ${grant.name}`);
        recording.addEventListener("change", async () => {
          const allowed = recording.checked;
          // Withdrawing the permission first closes a recording the Center
          // started, which takes some seconds: the switch waits, and says so.
          recording.disabled = true;
          row.setAttribute("aria-busy", "true");
          switching += 1;
          done(allowed ? "Guardando el permiso del Centro…" : "Cerrando la grabación del Centro…");
          try {
            await request("POST", "/api/v1/desktop/obs-recording", { id: grant.id, allowed });
            done(allowed ? "El Centro puede iniciar la grabación." : "El Centro ya no inicia la grabación.");
          } catch (error) {
            recording.checked = !allowed;
            report(error);
          } finally {
            switching -= 1;
            recording.disabled = false;
            row.removeAttribute("aria-busy");
          }
        });
        // The label makes the switch a fingertip's target.
        const toggle = document.createElement("label");
        toggle.append(recording);
        cell(row, toggle);
        if (live) {
          const revoke = document.createElement("button");
          revoke.type = "button";
          revoke.className = "revoke danger";
          revoke.textContent = "Revocar";
          revoke.addEventListener("click", async () => {
            try {
              await request("POST", "/api/v1/desktop/obs-revoke", { id: grant.id });
              done(`Acceso de ${grant.name} revocado.`);
              await loadGrants();
            } catch (error) {
              report(error);
            }
          });
          cell(row, revoke);
        } else {
          cell(row, "");
        }
        return row;
      }),
    );
  }

  async function loadGrants() {
    const grants = await request("GET", "/api/v1/desktop/obs-grants");
    if (!switching) renderGrants(grants);
  }

  $("target").addEventListener("change", renderTarget);

  $("issue").addEventListener("submit", async (event) => {
    event.preventDefault();
    const center = $("target").value === "center";
    const body = { name: $("name").value, hours: Number($("hours").value) };
    if (center) {
      body.centerRecording = $("center-recording").checked;
      if (centralAvailable) body.centralMapping = $("central-mapping").checked;
    }
    try {
      const issued = await request("POST", "/api/v1/desktop/obs-codes", body);
      $("code").textContent = `${issued.code.slice(0, 4)} ${issued.code.slice(4)}`;
      $("issued-expires").textContent = `Vence a las ${PageTime.time(issued.expires)}.`;
      $("install-url").textContent = issued.installUrl;
      $("server-id").textContent = issued.serverId;
      $("address").textContent = issued.address || "—";
      $("issued-laptop").hidden = center;
      $("issued-center").hidden = !center;
      $("issued").hidden = false;
      done("");
    } catch (error) {
      report(error);
    }
  });

  (async () => {
    try {
      await request("POST", "/api/v1/panel/connect");
      centralAvailable = (await request("GET", "/api/v1/desktop/obs-central")).available === true;
      renderTarget();
      await loadGrants();
    } catch (error) {
      report(error);
    }
    // Laptops and Centers pair from elsewhere: the list follows them.
    setInterval(() => loadGrants().catch(report), 5000);
  })();
})();
