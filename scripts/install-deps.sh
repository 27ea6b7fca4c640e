#!/usr/bin/env bash
# Installs what building, running and testing need: Debian packages and the
# npm packages of the lock file. Idempotent; quick when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # build
  build-essential cmake pkg-config nodejs npm
  libwebkit2gtk-4.1-dev libgtk-3-dev libsqlite3-dev libhpdf-dev libzip-dev libsecret-1-dev
  libcurl4-openssl-dev libsodium-dev libbrotli-dev libboost-dev libnghttp2-dev nlohmann-json3-dev rapidjson-dev
  # run; the page's first font, and a font with the controls' symbols (ⓘ, ⬜)
  gnome-keyring dbus-x11 xdg-utils fonts-inter fonts-symbola
  # test
  clang-format libgtest-dev xvfb xauth webkit2gtk-driver poppler-utils imagemagick sqlite3 xdotool curl
  libreoffice-writer-nogui g++-mingw-w64-x86-64 wine64 clang libclang-rt-14-dev qpdf libxml2-dev
  # benchmarks
  nginx-light pandoc wrk
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  # node and npm may come from elsewhere than Debian's packages
  if [[ $p == nodejs && -x "$(command -v node)" ]] || [[ $p == npm && -x "$(command -v npm)" ]]; then
    continue
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# npm packages, from the lock file; skipped while node_modules matches it.
stamp=node_modules/.lumeq-lock-stamp
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
