#!/usr/bin/env bash
# Installs what building, testing and running Tallyport needs on Debian, and
# registers the ODBC drivers. Idempotent; needs root (or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config ccache git
          libsqlite3-dev sqlite3 libssl-dev
          googletest libgtest-dev libgmock-dev libbenchmark-dev
          unixodbc unixodbc-dev odbcinst tdsodbc libsqliteodbc
          time clang libclang-rt-14-dev)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

. scripts/lib.sh
install_packages setup "${packages[@]}"

if [ -x scripts/odbc-setup.sh ]; then
  $SUDO bash scripts/odbc-setup.sh
fi
