#!/usr/bin/env bash
# Builds the application and pagelift, then runs the application against the development
# backend on the headless platform until interrupted (Ctrl-C). The pages run in headless
# Chromium unless QV_WEB_VIEW says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF
cmake --build build/release -j "$(nproc)"
export QV_WEB_VIEW="${QV_WEB_VIEW:-chromium}"
exec build/release/native/app/quorvel
