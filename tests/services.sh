#!/usr/bin/env bash
# Installs what the tests need that a fresh machine may lack. It starts
# nothing: the tests start their own services on loopback ports.
set -euo pipefail

# Redis: broker and result backend of the remote-worker tests.
if ! command -v redis-server >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "services.sh: redis-server is missing; install it as root (apt-get install redis-server)" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends redis-server
fi
