// Requests of this server's own pages to its API: a GET, or a POST with a
// JSON body and the panel marker header from the same origin. A refusal
// becomes an ApiFailure carrying the server's own text.
"use strict";

class ApiFailure extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

async function apiRequest(method, path, { body, headers = {} } = {}) {
  const options = { method, credentials: "same-origin", cache: "no-store", headers: { ...headers } };
  if (method === "POST") {
    options.headers["X-Rur-Panel"] = "1";
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body || {});
  }
  let answer;
  try {
    answer = await fetch(path, options);
  } catch {
    throw new ApiFailure(0, "No hay conexión con el servidor de la mesa.");
  }
  const value = await answer.json().catch(() => null);
  if (!answer.ok) {
    const message = value && typeof value.error === "string" ? value.error : `Error ${answer.status}`;
    throw new ApiFailure(answer.status, message);
  }
  return value;
}
