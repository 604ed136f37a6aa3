// The replay service's install pages. On "/instalar" a broadcast laptop
// types its install code and a name, and then sees its enrolment: the
// control page to add as an OBS dock, the output page, and the two files to
// download. The laptop's cookie keeps it enrolled in this browser. On
// "/instalar/admin" the table's own computer connects as administration,
// issues codes and revokes accesses. The server decides every refusal; the
// page shows its text.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const message = $("message");

  function show(element, text) {
    element.textContent = text;
    element.hidden = !text;
  }
  const report = (error) => show(message, error.message);

  // A GET, or a POST of a JSON body with the install marker; a refusal
  // becomes an Error with the server's own text.
  async function request(method, path, body) {
    const options = { method, credentials: "same-origin", cache: "no-store", headers: {} };
    if (method === "POST") {
      options.headers["X-Rur-Install"] = "1";
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body || {});
    }
    let answer;
    try {
      answer = await PageRequest.json(path, options);
    } catch {
      throw new Error("No hay conexión con la mesa.");
    }
    const { value } = answer;
    if (!answer.ok) {
      const error = new Error(value && typeof value.error === "string" ? value.error : `Error ${answer.status}`);
      error.status = answer.status;
      throw error;
    }
    return value;
  }

  function laptopPage() {
    function enrolled(laptop) {
      $("pair").hidden = true;
      $("enrolment").hidden = false;
      $("laptop-name").textContent = laptop.name;
      $("table-id").textContent = laptop.tableId;
      $("expires").textContent = PageTime.dateTime(laptop.expires);
      $("control-url").value = laptop.controlUrl;
      $("output-url").value = laptop.outputUrl;
    }

    document.querySelectorAll("[data-copy]").forEach((button) => {
      button.addEventListener("click", async () => {
        const field = $(button.dataset.copy);
        field.select();
        try {
          await navigator.clipboard.writeText(field.value);
        } catch {
          document.execCommand("copy");
        }
        show($("notice"), "Enlace copiado.");
      });
    });

    $("pair").addEventListener("submit", async (event) => {
      event.preventDefault();
      const button = $("pair-button");
      button.disabled = true;
      try {
        const laptop = await request("POST", "/api/install/pair", { code: $("code").value, name: $("name").value });
        show(message, "");
        enrolled(laptop);
      } catch (error) {
        report(error);
      } finally {
        button.disabled = false;
      }
    });

    (async () => {
      try {
        enrolled(await request("GET", "/api/install/me"));
      } catch (error) {
        // Without an enrolment the laptop pairs; a lapsed one says so.
        $("pair").hidden = false;
        if (error.status !== 401 || error.message !== "Acceso de transmisión requerido") report(error);
      }
    })();
  }

  function adminPage() {
    function renderGrants(grants) {
      $("grants-empty").hidden = grants.length > 0;
      $("grants").replaceChildren(
        ...grants.map((grant) => {
          const item = document.createElement("li");
          item.dataset.id = grant.id;
          const lapsed = grant.expires * 1000 <= Date.now();
          const state = grant.revoked ? "revocado" : lapsed ? "vencido" : `vence ${PageTime.dateTime(grant.expires)}`;
          item.textContent = `${grant.name} · ${grant.table_id} · ${state} `;
          if (!grant.revoked && !lapsed) {
            const revoke = document.createElement("button");
            revoke.type = "button";
            revoke.className = "revoke";
            revoke.textContent = "Revocar";
            revoke.addEventListener("click", async () => {
              try {
                await request("POST", `/api/install-admin/grants/${encodeURIComponent(grant.id)}/revoke`);
                show($("notice"), `Acceso de ${grant.name} revocado.`);
                await loadGrants();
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

    async function loadGrants() {
      renderGrants(await request("GET", "/api/install-admin/grants"));
    }

    function connected() {
      $("connect-section").hidden = true;
      $("codes").hidden = false;
      $("grants-section").hidden = false;
      show(message, "");
    }

    $("connect").addEventListener("click", async () => {
      try {
        await request("POST", "/api/install-admin/connect");
        connected();
        await loadGrants();
      } catch (error) {
        report(error);
      }
    });

    $("issue").addEventListener("submit", async (event) => {
      event.preventDefault();
      try {
        const issued = await request("POST", "/api/install-admin/codes", {
          name: $("code-name").value,
          hours: Number($("code-hours").value),
        });
        show($("code"), `${issued.code.slice(0, 4)} ${issued.code.slice(4)}`);
        show(
          $("code-details"),
          `Abre ${issued.installUrl} en la laptop y escribe este código antes de ${PageTime.dateTime(issued.expires)}.`,
        );
        show(message, "");
        await loadGrants();
      } catch (error) {
        report(error);
      }
    });

    // An administration cookie from an earlier connection still works.
    loadGrants().then(connected, () => {});
  }

  if (document.body.dataset.page === "admin") adminPage();
  else laptopPage();
})();
