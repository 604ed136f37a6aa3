// The computer's network as a page test chooses it with ZIVORA_NETWORK:
// imported first, it runs the whole test file again inside new user and
// network namespaces (`unshare -rn`, this account mapped to root there),
// with only loopback ("loopback": a table PC whose network is down) or with
// loopback and an Ethernet interface at LAN_ADDRESS/24 that carries the
// default route ("lan"). Without ZIVORA_NETWORK the test runs on the
// computer's own network. The test exits 77 (skipped) with the reason when
// the system allows no such namespace or interface.
import { spawnSync } from "node:child_process";

export const LAN_ADDRESS = "192.168.60.10";
const INSIDE = "ZIVORA_NETWORK_INSIDE";
const network = process.env.ZIVORA_NETWORK;

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(77);
}

function ip(...args) {
  const result = spawnSync("ip", args, { encoding: "utf8" });
  if (result.error) {
    console.error(`ip cannot run (${result.error.message}); scripts/install-deps.sh installs iproute2.`);
    process.exit(1);
  }
  return result;
}

function must(...args) {
  const result = ip(...args);
  if (result.status !== 0) throw new Error(`ip ${args.join(" ")}: ${result.stderr}`);
}

if (network && !["loopback", "lan"].includes(network)) {
  console.error(`ZIVORA_NETWORK must be "loopback" or "lan", not "${network}"`);
  process.exit(1);
}

if (network && !process.env[INSIDE]) {
  const probe = spawnSync("unshare", ["-rn", "true"], { encoding: "utf8" });
  if (probe.error || probe.status !== 0) {
    skip(`no private network namespace here (unshare -rn: ${probe.error?.message ?? probe.stderr.trim()})`);
  }
  const inside = spawnSync("unshare", ["-rn", process.execPath, ...process.argv.slice(1)], {
    stdio: "inherit",
    env: { ...process.env, [INSIDE]: "1" },
  });
  process.exit(inside.status ?? 1);
}

if (network) {
  must("link", "set", "lo", "up");
  if (network === "lan") {
    // A veth pair is a cable whose other end nobody holds; where the kernel
    // has none, a dummy interface stands for it.
    let made = ip("link", "add", "eth0", "type", "veth", "peer", "name", "lan0");
    if (made.status === 0) {
      must("link", "set", "lan0", "up");
    } else {
      made = ip("link", "add", "eth0", "type", "dummy");
      if (made.status !== 0) skip(`no virtual Ethernet interface can be made here (${made.stderr.trim()})`);
    }
    must("address", "add", `${LAN_ADDRESS}/24`, "dev", "eth0");
    must("link", "set", "eth0", "up");
    must("route", "add", "default", "dev", "eth0");
  }
}
