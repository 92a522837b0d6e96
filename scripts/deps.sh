#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the
# benchmarks need (gfortran and gcc also compile the demo packages'
# libraries), and the checks of the Debian packages (scripts/check-packages.sh:
# the validators, lintian, and xdotool and xwd to drive and photograph the
# installed graphical client; zsh and fish run their completions' tests).
# As root it runs apt-get; otherwise it prints the line to run.
set -euo pipefail

packages=(
  build-essential gfortran cmake pkg-config git
  nlohmann-json3-dev libssl-dev openssl libcurl4-openssl-dev curl
  libarchive-dev libarchive-tools libcpp-httplib-dev libcli11-dev libgtest-dev
  qt6-base-dev qt6-qpa-plugins libxcb1-dev xvfb xauth fonts-dejavu-core
  xdg-utils  # the opener of Open Folder, Homepage and Forgot Password
  libmicrohttpd-dev nginx-light
  zip unzip python3 clang libclang-rt-14-dev
  man-db groff-base bsdextrautils bash-completion zsh fish
  desktop-file-utils appstream lintian xdotool x11-apps
  lmod  # environment modules: the modulefiles of "cvpm modules" are tested with it
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
