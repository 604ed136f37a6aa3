// The publisher's stand-in for the update pages' tests: started on the port
// its anchors name, so that the update flavour of the program trusts it.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startProcess } from "./support.mjs";

const STANDIN = process.env.ZIVORA_UPDATE_STANDIN;
const FIXTURES = process.env.ZIVORA_UPDATE_FIXTURES;
if (!STANDIN || !FIXTURES) {
  console.error("ZIVORA_UPDATE_STANDIN and ZIVORA_UPDATE_FIXTURES name no stand-in.");
  process.exit(2);
}

export const anchors = JSON.parse(readFileSync(join(FIXTURES, "test-update-anchors.json"), "utf8"));

// The running stand-in and the origin of its control port.
export async function startUpdateStandIn() {
  const process = startProcess(STANDIN, ["--fixtures", FIXTURES, "--port", String(anchors.port)], "controlPort");
  const ports = JSON.parse((await process.ready).trim().split("\n").pop());
  return { process, control: `http://127.0.0.1:${ports.controlPort}` };
}
