# Shared by scripts/demo, scripts/test and scripts/bench: installs what is
# missing (Debian packages by name), then configures and builds with Ninja and
# ccache. Fast when nothing changed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${MAVREL_BUILD_DIR:-$ROOT/build}"

PACKAGES=(cmake ninja-build ccache g++ pkg-config libgtest-dev libgmock-dev libtbb-dev
          libbenchmark-dev python3-dev python3-pytest libjpeg-turbo-progs imagemagick libtiff-tools
          gifsicle webp
          # The font engine's tests: fontTools makes and reads test fonts (run
          # as a program, never linked); real fonts from Debian's packages.
          python3-fonttools fonts-dejavu-core fonts-liberation2 fonts-droid-fallback fonts-noto-mono
          fonts-inter-variable fonts-noto-color-emoji)

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

build_all() {
  ensure_packages "${PACKAGES[@]}" "$@"
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  # Paths inside the tree are hashed relative to it, so that clones and
  # worktrees in other folders reuse each other's objects.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  local extra=()
  [ -n "${MAVREL_CMAKE_ARGS:-}" ] && read -r -a extra <<<"$MAVREL_CMAKE_ARGS"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 "${extra[@]}"
  elif [ ${#extra[@]} -gt 0 ]; then
    cmake "$BUILD_DIR" "${extra[@]}" >/dev/null
  fi
  # MAVREL_TARGETS: the targets to build (space separated); default: all.
  # MAVREL_JOBS: parallel compile jobs; default: one per processor.
  local targets=()
  [ -n "${MAVREL_TARGETS:-}" ] && read -r -a targets <<<"$MAVREL_TARGETS"
  cmake --build "$BUILD_DIR" -j "${MAVREL_JOBS:-$(nproc)}" ${targets[@]+--target "${targets[@]}"}
}
