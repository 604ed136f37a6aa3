// Applies the table's chosen look to the page. Until the server names one
// (or when it cannot be asked) the page keeps the theme its markup declares.
"use strict";

(() => {
  const KNOWN = new Set(["technology", "club", "modern", "purple"]);
  PageRequest.json("/api/v1/theme", { credentials: "same-origin", cache: "no-store" })
    .then((answer) => {
      const value = answer.ok ? answer.value : null;
      if (value && KNOWN.has(value.theme)) document.documentElement.dataset.theme = value.theme;
    })
    .catch(() => {});
})();
