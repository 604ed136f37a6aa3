// What the page tests that run in a network of their own share: running the
// whole test file again inside new user and network namespaces (`unshare
// -rn`, this account mapped to root there), where it may build interfaces
// without touching the computer's network, and the `ip` commands that build
// them. A test that cannot have such a namespace or interface exits 77
// (skipped) with the reason.
import { spawnSync } from "node:child_process";

export function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(77);
}

export function ip(...args) {
  const result = spawnSync("ip", args, { encoding: "utf8" });
  if (result.error) {
    console.error(`ip cannot run (${result.error.message}); scripts/install-deps.sh installs iproute2.`);
    process.exit(1);
  }
  return result;
}

export function must(...args) {
  const result = ip(...args);
  if (result.status !== 0) throw new Error(`ip ${args.join(" ")}: ${result.stderr}`);
}

// Outside the namespaces, runs this test file again inside them and ends
// with its status; inside (marked by the variable `inside`), returns.
export function enterPrivateNetwork(inside) {
  if (process.env[inside]) return;
  const probe = spawnSync("unshare", ["-rn", "true"], { encoding: "utf8" });
  if (probe.error || probe.status !== 0) {
    skip(`no private network namespace here (unshare -rn: ${probe.error?.message ?? probe.stderr.trim()})`);
  }
  const run = spawnSync("unshare", ["-rn", process.execPath, ...process.argv.slice(1)], {
    stdio: "inherit",
    env: { ...process.env, [inside]: "1" },
  });
  process.exit(run.status ?? 1);
}
