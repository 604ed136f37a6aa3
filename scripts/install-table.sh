#!/bin/bash
# Installs or updates the table program from a package folder laid out like
# the program folder, or removes it. Run as the table's user (a package's
# maintainer scripts call it so).
#
#   install-table.sh [--program DIR] [--config FILE] [--no-start] PACKAGE
#   install-table.sh [--program DIR] [--config FILE] --uninstall [--purge]
#
# An update first closes the running installation with the person's consent;
# a copy that fails or a power cut brings the old program back on the next
# run. An uninstall shows what it will delete and keeps the recordings unless
# --purge is given.
set -euo pipefail

readonly PRODUCT=KorvaneZivoraZ9Q
program_dir="$HOME/.local/opt/$PRODUCT"
state_base="${LOCALAPPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}"
config="$state_base/$PRODUCT/config.json"
start=1
uninstall=0
mode=reset
package=""

usage() {
  echo "uso: install-table.sh [--program DIR] [--config FILE] [--no-start] PAQUETE" >&2
  echo "     install-table.sh [--program DIR] [--config FILE] --uninstall [--purge]" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --program) [ $# -ge 2 ] || usage; program_dir="$2"; shift 2 ;;
    --config) [ $# -ge 2 ] || usage; config="$2"; shift 2 ;;
    --no-start) start=0; shift ;;
    --uninstall) uninstall=1; shift ;;
    --purge) mode=purge; shift ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) [ -z "$package" ] || usage; package="$1"; shift ;;
  esac
done

program_dir="$(realpath -m -- "$program_dir")"
config="$(realpath -m -- "$config")"
program="$program_dir/$PRODUCT"

# The marker's value of one key of [Owner], as this script writes it.
marker_value() {
  local marker="$program_dir/install-owner.ini"
  [ -f "$marker" ] || return 0
  sed -n '/^\[Owner\]/,/^\[/p' "$marker" | tr -d '\r' |
    sed -n "s/^$1[[:space:]]*=[[:space:]]*//Ip" | head -n 1
}

# The question on the controlling terminal; no terminal is a no.
ask() {
  local answer=""
  { printf '%s [s/N] ' "$1" >/dev/tty && read -r answer </dev/tty; } 2>/dev/null || return 1
  [ "$answer" = "s" ] || [ "$answer" = "S" ]
}

from_utf16() { iconv -f UTF-16 -t UTF-8 "$1"; }

# The marker names this product and this configuration.
owned() {
  local product marked
  product="$(marker_value Product)"
  marked="$(marker_value ConfigPath)"
  { [ "$product" = "$PRODUCT" ] || [ "$product" = "${PRODUCT}FieldPilot" ]; } &&
    [ -n "$marked" ] && [ "$(realpath -m -- "$marked")" = "$config" ]
}

# The program folder removed with the program and then its marker last, so
# that an uninstall cut off on the way finds what it needs to run again.
remove_program_folder() {
  local entry
  shopt -s dotglob nullglob
  for entry in "$program_dir"/*; do
    [ "$entry" = "$program" ] || [ "$entry" = "$program_dir/install-owner.ini" ] ||
      rm -rf -- "$entry"
  done
  rm -f -- "$program"
  rm -f -- "$program_dir/install-owner.ini"
  rmdir -- "$program_dir"
}

if [ "$uninstall" = 1 ]; then
  [ -z "$package" ] || usage
  if [ ! -x "$program" ] && [ -d "$program_dir" ]; then
    # An uninstall cut off once its cleanup was done and the program gone:
    # what is left of this installation's folder goes.
    if owned || [ -z "$(ls -A -- "$program_dir")" ]; then
      remove_program_folder
      exit 0
    fi
  fi
  [ -x "$program" ] || { echo "No hay un programa instalado en $program_dir." >&2; exit 1; }
  work="$(mktemp -d)"
  trap 'rm -rf -- "$work"' EXIT
  cleanup() {
    "$program" --service cleanup --config "$config" --plan "$work/plan.json" "$@" || {
      [ -f "$work/plan.error.txt" ] && from_utf16 "$work/plan.error.txt" >&2 && echo >&2
      exit 1
    }
  }
  cleanup --action prepare --mode "$mode"
  from_utf16 "$work/plan.txt"
  echo
  if ! ask "¿Eliminar estos archivos?"; then
    echo "Desinstalación cancelada; no se eliminó nada." >&2
    exit 1
  fi
  cleanup --action apply
  if owned; then remove_program_folder; fi
  exit 0
fi

[ -n "$package" ] || usage
found="$(realpath -e -- "$package" 2>/dev/null)" ||
  { echo "No se encontró el paquete $package." >&2; exit 1; }
package="$found"
[ -f "$package/$PRODUCT" ] && [ -x "$package/$PRODUCT" ] ||
  { echo "El paquete no contiene el programa." >&2; exit 1; }
native() { "$package/$PRODUCT" --service install-native --config "$config" "$@"; }

first=1
[ -f "$program" ] && first=0
if [ "$first" = 0 ]; then
  native --external-close --install-dir "$program_dir" >/dev/null
else
  # The marker goes first, whole, so that a run cut off after the program
  # went in leaves an installation the next run recognises.
  mkdir -p -- "$program_dir"
  rm -f -- "$program_dir"/.install-owner.ini.*.tmp
  marker_tmp="$program_dir/.install-owner.ini.$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n').tmp"
  printf '[Owner]\nProduct=%s\nConfigPath=%s\n' "$PRODUCT" "$config" >"$marker_tmp"
  # On disk before its name, and its name before anything that counts on it.
  sync -- "$marker_tmp"
  mv -f -- "$marker_tmp" "$program_dir/install-owner.ini"
  sync -- "$program_dir"
fi

errors="$(mktemp)"
trap 'rm -f -- "$errors"' EXIT
if ! line="$(native --stage "$package" --install-dir "$program_dir" 2>"$errors")"; then
  if grep -q '^Existe una instalación interrumpida\.' "$errors"; then
    native --restore-latest --install-dir "$program_dir" >/dev/null
    line="$(native --stage "$package" --install-dir "$program_dir")"
  else
    cat "$errors" >&2
    exit 1
  fi
fi

printf '%s\n' "$line"
if [ "$start" = 1 ]; then
  "$program" --service desktop --config "$config"
fi
