#!/usr/bin/env bash
# What the main job needs: building the library, the tool and the dialog.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-install.sh \
  build-essential cmake ninja-build pkg-config \
  libgmp-dev libtinyxml-dev libsqlite3-dev nettle-dev libpq-dev \
  qt6-base-dev libcli11-dev nlohmann-json3-dev
