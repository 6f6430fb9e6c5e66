#!/usr/bin/env bash
# Installs what QuorvelBot needs to build (and, with --test, to test) on a Debian 12 machine,
# then configures and builds. Idempotent: apt-get runs only when a package is missing.
#   scripts/setup.sh            build dependencies + the default build
#   scripts/setup.sh --test     also test tools (browser, SOCKS5 proxy) and npm test packages
set -euo pipefail
cd "$(dirname "$0")/.."

want_tests=0
[[ "${1:-}" == "--test" ]] && want_tests=1

packages=(build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libx11-dev libxext-dev libxi-dev libxtst-dev libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev
  portaudio19-dev libasound2-plugins libwebrtc-audio-processing-dev libspeexdsp-dev
  libturbojpeg0-dev libpng-dev libdeflate-dev liburing-dev libsqlite3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev fonts-noto-color-emoji
  nodejs npm)
# The app's own window left out of captures: Composite and RENDER.
packages+=(libxcb-composite0-dev libxcb-render0-dev)
if ((want_tests)); then
  packages+=(ccache libgtest-dev libgmock-dev libbenchmark-dev chromium microsocks clang-14 libclang-rt-14-dev
    xvfb x11-xkb-utils openbox xdotool xclip wmctrl x11-utils x11-xserver-utils xauth
    pulseaudio pulseaudio-utils alsa-utils espeak-ng sox)
  # Compositing window managers for the own-window capture tests.
  packages+=(picom xcompmgr)
  # The Debian package's test: dpkg-shlibdeps (dpkg-dev), strip (binutils), lintian.
  packages+=(dpkg-dev binutils lintian)
fi

# The text of a profile's PDF (CV, job description).
packages+=(libpoppler-cpp-dev)
# GDBus, for the screenshot portal of Wayland desktops (also comes with GTK's headers).
packages+=(libglib2.0-dev)
# The Wayland rig: installed without recommends, or apt brings pipewire-pulse, which conflicts
# with the PulseAudio of the audio rig.
wayland_packages=()
if ((want_tests)); then
  wayland_packages=(sway xwayland swaybg pipewire xdg-desktop-portal xdg-desktop-portal-wlr grim
    wl-clipboard foot dbus-daemon libglib2.0-bin)
  # GNOME headless with its portal backend (the permission store comes with xdg-desktop-portal).
  wayland_packages+=(gnome-shell xdg-desktop-portal-gnome)
  # KDE Plasma headless with its portal backend; the backend builds its (never shown) dialog from
  # Plasma's QML even for a picture taken without one, and runs as a Qt Wayland client.
  wayland_packages+=(kwin-wayland xdg-desktop-portal-kde plasma-workspace qtwayland5
    qml-module-org-kde-kirigami2 qml-module-qtquick-controls2)
fi

missing=()
for p in "${packages[@]}"; do
  # npm ships with some Node.js builds; a working npm is as good as the package.
  if [[ "$p" == npm ]] && command -v npm >/dev/null 2>&1; then continue; fi
  if [[ "$p" == nodejs ]] && command -v node >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
missing_wayland=()
for p in "${wayland_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing_wayland+=("$p")
done
if ((${#missing_wayland[@]})); then
  echo "Installing: ${missing_wayland[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing_wayland[@]}"
fi
# sway refuses to run as root and the screenshot portal refuses a root caller, so tests run as
# root start the Wayland rig, and the service they test there, as this user.
if ((want_tests)) && [[ $(id -u) -eq 0 ]] && ! id -u quorvel-rig >/dev/null 2>&1; then
  useradd --system --user-group --create-home --home-dir /var/lib/quorvel-rig \
    --shell /usr/sbin/nologin quorvel-rig
fi

# npm packages: the page's libraries, and the test tools.
npm_ci() {
  local dir=$1
  if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$dir/node_modules"
  fi
}
[[ -f web/package-lock.json ]] && npm_ci web
if ((want_tests)) && [[ -f tests/package-lock.json ]]; then npm_ci tests; fi

source scripts/compiler-cache.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
