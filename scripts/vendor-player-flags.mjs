#!/usr/bin/env node
// Regenerates the player flag files of the `web` folder from two npm
// packages: the flag images of flag-icons and the Spanish country names of
// i18n-iso-countries. The committed files are what the servers use; run this
// only to move to other package versions, then review the diff and commit.
//
// Writes web/countries.json, web/countries.js, web/flags/<code>.svg and the
// licence, README and digest files of both packages in web/vendor.
//
// Usage: node scripts/vendor-player-flags.mjs
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const FLAG_ICONS = "flag-icons@7.5.0";
const COUNTRY_NAMES = "i18n-iso-countries@7.14.0";

// Billiard federations enter the home nations of the United Kingdom on their
// own; flag-icons draws them, the ISO list does not name them.
const HOME_NATIONS = {
  "gb-eng": "Inglaterra",
  "gb-nir": "Irlanda del Norte",
  "gb-sct": "Escocia",
  "gb-wls": "Gales",
};

// The only codes the servers give flags for (see src/shared/player_flags/player_flags.h).
const FLAG_CODE = /^[a-z]{2}(?:-[a-z]{3})?$/;

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const web = join(root, "web");
const vendor = join(web, "vendor");

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// The published package, unpacked: its folder and the SHA-256 of its tarball.
function unpack(wanted, into) {
  const tarball = execFileSync("npm", ["pack", wanted, "--silent", "--pack-destination", into], {
    encoding: "utf8",
  }).trim();
  const folder = join(into, wanted.replace(/[@/]/g, "_"));
  mkdirSync(folder);
  execFileSync("tar", ["-xzf", join(into, tarball), "-C", folder]);
  return { folder: join(folder, "package"), digest: sha256(readFileSync(join(into, tarball))) };
}

const work = mkdtempSync(join(tmpdir(), "player-flags-"));
try {
  const flags = unpack(FLAG_ICONS, work);
  const names = unpack(COUNTRY_NAMES, work);
  const images = join(flags.folder, "flags", "4x3");

  const spanish = JSON.parse(readFileSync(join(names.folder, "langs", "es.json"), "utf8")).countries;
  const countries = Object.entries(spanish).map(([code, name]) => ({
    code: code.toLowerCase(),
    // Where the package offers several names, the first is its usual one.
    name: Array.isArray(name) ? name[0] : name,
  }));
  for (const [code, name] of Object.entries(HOME_NATIONS)) countries.push({ code, name });
  countries.sort((a, b) => new Intl.Collator("es").compare(a.name, b.name));

  for (const { code, name } of countries) {
    if (!FLAG_CODE.test(code) || !name) throw new Error(`unusable country ${code} ${name}`);
    const svg = readFileSync(join(images, `${code}.svg`), "utf8");
    // Served from the servers' own origins: an image must stay a picture.
    if (/<script|<foreignObject|javascript:|\son[a-z]+\s*=/i.test(svg)) {
      throw new Error(`${code}.svg holds active content`);
    }
  }

  const listing = `[\n${countries.map((country) => `  ${JSON.stringify(country)}`).join(",\n")}\n]`;
  writeFileSync(join(web, "countries.json"), `${listing}\n`);
  writeFileSync(
    join(web, "countries.js"),
    `// The countries a player can stand for, with their Spanish names, in the
// order of those names. Written by scripts/vendor-player-flags.mjs from the
// same list as countries.json; do not edit by hand.
"use strict";

const COUNTRIES = Object.freeze(
${listing}.map(Object.freeze),
);
`,
  );

  const flagFolder = join(web, "flags");
  rmSync(flagFolder, { recursive: true, force: true });
  mkdirSync(flagFolder);
  const sums = [];
  for (const { code } of countries) {
    copyFileSync(join(images, `${code}.svg`), join(flagFolder, `${code}.svg`));
    sums.push(`${sha256(readFileSync(join(flagFolder, `${code}.svg`)))}  ${code}.svg`);
  }
  writeFileSync(join(vendor, "flag-icons.SHA256SUMS"), `${sums.join("\n")}\n`);

  copyFileSync(join(flags.folder, "LICENSE"), join(vendor, "flag-icons.LICENSE"));
  copyFileSync(join(names.folder, "LICENSE"), join(vendor, "i18n-iso-countries.LICENSE"));
  const [flagName, flagVersion] = FLAG_ICONS.split("@");
  const [namesName, namesVersion] = COUNTRY_NAMES.split("@");
  writeFileSync(
    join(vendor, "flag-icons.README"),
    `flag-icons ${flagVersion} (npm package "${flagName}", MIT, flag-icons.LICENSE).
The 4:3 images of package/flags/4x3, as published, unchanged, copied to
web/flags for the ${countries.length} countries of web/countries.json only.
SHA-256 of the package tarball: ${flags.digest}
SHA-256 of each copied image: flag-icons.SHA256SUMS ("sha256sum -c" in web/flags).
To update: change the version in scripts/vendor-player-flags.mjs, run it,
and review and commit what it writes.
`,
  );
  writeFileSync(
    join(vendor, "i18n-iso-countries.README"),
    `i18n-iso-countries ${namesVersion} (npm package "${namesName}", MIT, i18n-iso-countries.LICENSE).
The Spanish names of package/langs/es.json (the first where it gives
several) with lowercased codes, ordered by name, plus the four home nations
of the United Kingdom named by hand, written into web/countries.json and
web/countries.js by scripts/vendor-player-flags.mjs.
SHA-256 of the package tarball: ${names.digest}
SHA-256 of langs/es.json: ${sha256(readFileSync(join(names.folder, "langs", "es.json")))}
To update: change the version in the script, run it, and review and commit
what it writes.
`,
  );
  console.log(`${countries.length} countries and flags written`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
