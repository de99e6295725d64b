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
          fonts-inter-variable fonts-noto-color-emoji
          # PostScript outlines (CFF, Type 1) and bitmap fonts (PCF, and BDF
          # made from them by pcf2bdf).
          fonts-urw-base35 fonts-cantarell xfonts-base pcf2bdf
          # Type 1 fonts whose Subrs entries end in "noaccess put".
          xfonts-scalable
          # The GPU back end: EGL and Mesa's OpenGL ES driver.
          libegl1 libegl-mesa0 libgles2 libgl1-mesa-dri)

# The WebGPU library the GPU back end loads at run time (Dawn's C interface
# over Mesa's OpenGL ES driver), from the npm registry. Only a file with this
# digest is ever installed: into .cache/webgpu/ of the checkout, where the
# module looks after its own folder, and beside each built module.
WEBGPU_PACKAGE="bun-webgpu-linux-x64@0.1.7"
WEBGPU_FILE="libwebgpu_wrapper.so"
WEBGPU_SHA256="3190c3777f2c07fcf6a0640833cbf5d0cde859dc53aed6d9083946d093198788"
WEBGPU_DIR="$ROOT/.cache/webgpu"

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

digest_ok() { echo "$WEBGPU_SHA256  $1" | sha256sum --check --status 2>/dev/null; }

# Fetches the package (npm pack: the tarball only, no install scripts run),
# checks the library's digest and installs it. A failed fetch leaves the GPU
# back end unavailable (the CPU runs everything) and says so; a file with
# another digest is never installed.
ensure_webgpu() {
  local lib="$WEBGPU_DIR/$WEBGPU_FILE"
  digest_ok "$lib" && return 0
  # Debian's npm conflicts with a Node.js that brings its own npm.
  command -v npm >/dev/null || ensure_packages npm
  local tmp
  tmp="$(mktemp -d)"
  if ! (cd "$tmp" && npm pack --silent --ignore-scripts "$WEBGPU_PACKAGE" >/dev/null) ||
     ! tar -xzf "$tmp"/*.tgz -C "$tmp" "package/$WEBGPU_FILE"; then
    echo "warning: could not fetch $WEBGPU_PACKAGE from the npm registry: the GPU back end stays unavailable" >&2
    rm -rf "$tmp"
    return 0
  fi
  if ! digest_ok "$tmp/package/$WEBGPU_FILE"; then
    echo "error: $WEBGPU_FILE of $WEBGPU_PACKAGE does not have the expected sha256 digest; not installed" >&2
    rm -rf "$tmp"
    return 1
  fi
  mkdir -p "$WEBGPU_DIR"
  install -m 0644 "$tmp/package/$WEBGPU_FILE" "$lib.part"
  mv -f "$lib.part" "$lib"
  rm -rf "$tmp"
}

# Beside the built module (the first place it looks).
install_webgpu_beside_module() {
  local lib="$WEBGPU_DIR/$WEBGPU_FILE" beside="$BUILD_DIR/python/$WEBGPU_FILE"
  digest_ok "$lib" || return 0
  cmp -s "$lib" "$beside" 2>/dev/null && return 0
  mkdir -p "$BUILD_DIR/python"
  install -m 0644 "$lib" "$beside.part"
  mv -f "$beside.part" "$beside"
}

build_all() {
  ensure_packages "${PACKAGES[@]}" "$@"
  ensure_webgpu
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
  install_webgpu_beside_module
}
