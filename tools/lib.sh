# Shared helpers for the tools/ scripts.  Sourced, never run.
# shellcheck shell=bash

VESK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The kernel cache lives outside the tree; HOME may be unset under CI.
vesk_home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
VESK_CACHE="${VESK_CACHE:-${XDG_CACHE_HOME:-$vesk_home/.cache}/vesk}"
export VESK_ROOT VESK_CACHE

vesk_log() { printf '[vesk] %s\n' "$*" >&2; }
vesk_die() { printf '[vesk] error: %s\n' "$*" >&2; exit 1; }
# A script's --help: its header comment, which is its usage.
vesk_print_header() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$1"; }

# Root is needed only when something must be installed; a prepared machine
# lets an ordinary user build and test.
vesk_as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else vesk_die "need root to run: $*"
  fi
}

# The build and test presets: release unless --debug is given.
vesk_preset_from_args() {
  local preset=release
  for a in "$@"; do
    case $a in
      --debug) preset=debug ;;
      --release) preset=release ;;
    esac
  done
  printf '%s\n' "$preset"
}

# Configure and build one preset with warnings as errors.  -j2: the machine
# has two cores shared with other work.
vesk_build() {
  local preset=$1
  cmake --preset "$preset" -DVESK_WERROR=ON >&2
  cmake --build --preset "$preset" -j "${VESK_JOBS:-2}" >&2
}
