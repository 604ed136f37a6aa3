// Player flags for the score views: a country's Spanish name, its flag
// image and a country chooser. Needs countries.js before it; the empty code
// means no flag ("Sin bandera"), the only other choice the server accepts.
"use strict";

const PlayerFlags = (() => {
  const NO_FLAG = "Sin bandera";
  // The servers draw flags only for codes of this form.
  const FLAG_CODE = /^[a-z]{2}(?:-[a-z]{3})?$/;
  const byCode = new Map(COUNTRIES.map((country) => [country.code, country]));

  const isCountry = (code) => byCode.has(code);
  const countryName = (code) => (byCode.has(code) ? byCode.get(code).name : "");

  // An <img class="player-flag"> for a listed code, null otherwise. `alt`
  // defaults to the country's name; pass "" where the name stands beside it.
  function flagImage(code, { alt } = {}) {
    if (!byCode.has(code) || !FLAG_CODE.test(code)) return null;
    const image = document.createElement("img");
    image.className = "player-flag";
    image.src = `/flags/${code}.svg`;
    image.alt = alt === undefined ? countryName(code) : alt;
    image.title = countryName(code);
    image.decoding = "async";
    return image;
  }

  // Fills a <select> with "Sin bandera" and every country in name order,
  // choosing `selected` when it is listed and no flag otherwise.
  function fillCountrySelect(select, selected = "") {
    const options = [new Option(NO_FLAG, "")];
    for (const { code, name } of COUNTRIES) options.push(new Option(name, code));
    select.replaceChildren(...options);
    select.value = byCode.has(selected) ? selected : "";
  }

  return Object.freeze({ NO_FLAG, isCountry, countryName, flagImage, fillCountrySelect });
})();
