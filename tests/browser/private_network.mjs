// A network of the test's own for a page test: imported first, it runs the
// whole test file again inside new user and network namespaces
// (`unshare -rn`, this account mapped to root there), where the test may
// build interfaces without touching the computer's network. There, loopback
// is up and carries multicast (224.0.0.0/4), and a virtual cable joins the
// table's Ethernet ETHERNET/24 to the camera CAMERA/24. The test exits 77
// (skipped) with the reason when the system allows no such namespace or no
// such cable.
import { writeFileSync } from "node:fs";
import { enterPrivateNetwork, ip, must, skip } from "./network_commands.mjs";

export const ETHERNET = "192.168.50.1";
export const CAMERA = "192.168.50.64";

enterPrivateNetwork("ZIVORA_PRIVATE_NETWORK");

must("link", "set", "lo", "up", "multicast", "on");
must("route", "add", "224.0.0.0/4", "dev", "lo");
// A veth pair is a cable with an end for each side; where the kernel has
// none, one dummy interface holds both addresses.
if (ip("link", "add", "eth0", "type", "veth", "peer", "name", "cam0").status === 0) {
  must("address", "add", `${ETHERNET}/24`, "dev", "eth0");
  must("address", "add", `${CAMERA}/24`, "dev", "cam0");
  // Both ends lie in this one namespace: the camera's end must take
  // packets from an address of the table's side.
  writeFileSync("/proc/sys/net/ipv4/conf/cam0/accept_local", "1");
  must("link", "set", "eth0", "up");
  must("link", "set", "cam0", "up");
} else {
  const dummy = ip("link", "add", "eth0", "type", "dummy");
  if (dummy.status !== 0) skip(`no virtual Ethernet interface can be made here (${dummy.stderr.trim()})`);
  must("address", "add", `${ETHERNET}/24`, "dev", "eth0");
  must("address", "add", `${CAMERA}/24`, "dev", "eth0");
  must("link", "set", "eth0", "up", "multicast", "on");
}
