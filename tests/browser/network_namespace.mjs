// The computer's network as a page test chooses it with ZIVORA_NETWORK:
// imported first, it runs the whole test file again inside new user and
// network namespaces (`unshare -rn`, this account mapped to root there),
// with only loopback ("loopback": a table PC whose network is down) or with
// loopback and an Ethernet interface at LAN_ADDRESS/24 that carries the
// default route ("lan"). Without ZIVORA_NETWORK the test runs on the
// computer's own network. The test exits 77 (skipped) with the reason when
// the system allows no such namespace or interface.
import { enterPrivateNetwork, ip, must, skip } from "./network_commands.mjs";

export const LAN_ADDRESS = "192.168.60.10";
const network = process.env.ZIVORA_NETWORK;

if (network && !["loopback", "lan"].includes(network)) {
  console.error(`ZIVORA_NETWORK must be "loopback" or "lan", not "${network}"`);
  process.exit(1);
}

if (network) {
  enterPrivateNetwork("ZIVORA_NETWORK_INSIDE");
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
