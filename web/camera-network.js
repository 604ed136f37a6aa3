// The wired network of an IP camera plugged straight into this computer:
// the adapters and their issues, a proposal for one adapter and the camera's
// address, the user's confirmation and the change's progress. Only the
// server changes the network, and only with a confirmed, fresh proposal.
"use strict";

const cameraNetwork = (() => {
  const $ = (id) => document.getElementById(id);
  const POLL_MS = 1000;
  let planToken = null;

  function show(element, text) {
    element.textContent = text || "";
    element.hidden = !text;
  }

  async function check(request) {
    const status = await request("GET", "/api/v1/desktop/camera-network");
    const select = $("network-interface");
    // A fresh list keeps the adapter the user chose while it is still there.
    const chosen = select.value;
    select.replaceChildren();
    for (const row of status.interfaces || []) {
      const option = document.createElement("option");
      option.value = row.id;
      const addresses = (row.addresses || []).map((a) => `${a.ip}/${a.prefix}`).join(", ");
      option.textContent = addresses ? `${row.name} (${addresses})` : row.name;
      select.append(option);
    }
    if ([...select.options].some((option) => option.value === chosen)) select.value = chosen;
    const issues = (status.issues || []).map((issue) => issue.message);
    show($("network-summary"), issues.join(" ") || "Ethernet conectado.");
    if (status.job) report(status.job);
    return status;
  }

  function report(job) {
    const text = job.phase === "preparing" ? job.message : job.message || "";
    show($("network-progress"), text);
  }

  async function propose(request, cameraIp) {
    planToken = null;
    show($("network-proposal"), "");
    $("network-apply").hidden = true;
    const answer = await request("POST", "/api/v1/desktop/camera-network/plan", {
      body: { interfaceId: $("network-interface").value, cameraIp },
    });
    show($("network-proposal"), answer.message);
    if (!answer.ready) {
      planToken = answer.planToken;
      $("network-apply").hidden = false;
    }
    return answer;
  }

  // Confirms the shown proposal, then follows the change until it ends.
  async function apply(request) {
    if (!planToken) return null;
    const token = planToken;
    planToken = null;
    $("network-apply").hidden = true;
    await request("POST", "/api/v1/desktop/camera-network/apply", {
      body: { confirmed: true, planToken: token },
    });
    for (;;) {
      const status = await request("GET", "/api/v1/desktop/camera-network");
      const job = status.job || { phase: "preparing", message: "" };
      report(job);
      if (job.phase !== "preparing") return job;
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
  }

  return { check, propose, apply };
})();
