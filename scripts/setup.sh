#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  ca-certificates cmake ninja-build g++ clang clang-format libclang-rt-14-dev lld pkg-config \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libssl-dev libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libicu-dev \
  libturbojpeg0-dev libpng-dev libcairo2-dev libqrencode-dev \
  libpoppler-private-dev libtesseract-dev libleptonica-dev tesseract-ocr tesseract-ocr-eng \
  libsoxr-dev libespeak-ng-dev espeak-ng-data chromium libacl1-dev \
  python3 python3-cryptography python3-websockets python3-aiortc poppler-utils zbar-tools nodejs fonts-dejavu-core bubblewrap strace
