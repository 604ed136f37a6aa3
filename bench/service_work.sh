# Sourced by the benchmarks that start a service of the build: a work folder
# of their own, removed at the end once the service they started ($pid) has
# ended, and a token of the form the configuration takes.
work=$(mktemp -d)
pid=
# Ends the service started last, if it still runs.
stop_service() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" || true
  fi
  pid=
}
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT
token=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')
