#!/usr/bin/env bash
# Builds libBrenmoor and a minimal host, and shows one replay (about 40 s).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENMOOR_TESTS=OFF -DBRENMOOR_BENCH=OFF > /dev/null
cmake --build build-demo -j"$(nproc)" --target replay_demo Brenmoor > /dev/null
exec build-demo/bin/replay_demo
